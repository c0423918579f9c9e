// The listening socket on a real file system: where it may be made, what it
// leaves behind, and what the probe sees.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "transport_fixture.hpp"

namespace norvalis::app::control_transport::transport_test {

namespace {

// Starts a real control stream server on paths under /tmp and checks which endpoints it accepts,
// what file it leaves there and how its health probe reacts when that file changes. Servers come
// from makeServer; start and stop run through onQueue, while probes and listener replacement are
// run to their result by drive. Reports gather in the fixture until takeReports empties them, so
// an exact comparison covers just what happened since the previous call. The tests look at the
// disk themselves with lstat instead of relying on the server's answers alone.
std::string pathOfLength(const std::string& directory, std::size_t length) {
    return directory + "/" + std::string(length - directory.size() - 1, 's');
}

// lstat does not follow links, so a dangling link counts as existing. The leftover rows depend on
// that.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Binds a socket file of our own at the path (a stranger's socket).
void bindForeignSocket(const std::string& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed structure and the one byte held back keep the copied path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // A failed ASSERT in a helper leaves only the helper, not the test that called it. Closing the
    // descriptor afterwards does not remove the socket file, so the path stays occupied.
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(descriptor);
}

}  // namespace

class ListenerTest : public TransportFixture {};

TEST_F(ListenerTest, WhereAListenerMayBeMade) {
    using E = control_transport::DarwinControlStreamServerError;
    // Giving a directory to another user needs root, so the last row depends on who runs the test.
    const bool root = ::geteuid() == 0;
    struct Row {
        const char* name;
        std::function<std::string(const std::string&)> prepare;  // gives the endpoint
        std::optional<E> error;
        // True only for rows whose prepare step puts something at the endpoint itself; the server
        // must leave that entry alone.
        bool leftoverStays = false;
    };
    // On macOS sun_path holds 104 bytes with the terminating zero, so 103 characters is the
    // longest path that fits. The temporary directory's name has 18 characters, so pathOfLength
    // adds a slash and 84 letters for 103, or 85 for 104.
    const std::vector<Row> rows = {
        {"a 103-byte path", [](const std::string& d) { return pathOfLength(d, 103); }, std::nullopt},
        {"a 104-byte path", [](const std::string& d) { return pathOfLength(d, 104); }, E::endpointIsTooLong},
        {"a leftover file",
         [](const std::string& d) {
             const std::string path = d + "/control.sock";
             ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
             return path;
         },
         E::endpointExists, true},
        {"a dangling link",
         [](const std::string& d) {
             const std::string path = d + "/control.sock";
             // The target is never created. A check that followed the link would find nothing and
             // miss that the name is taken.
             EXPECT_EQ(::symlink((d + "/nowhere").c_str(), path.c_str()), 0);
             return path;
         },
         E::endpointExists, true},
        {"a 0755 directory",
         [](const std::string& d) {
             ::chmod(d.c_str(), 0755);
             return d + "/control.sock";
         },
         E::endpointProtectionFailed},
        {"a path through a link",
         [](const std::string& d) {
             ::mkdir((d + "/real").c_str(), 0700);
             ::symlink((d + "/real").c_str(), (d + "/via").c_str());
             // The directory behind the link has mode 0700, so the link is the only thing left to
             // refuse.
             return d + "/via/control.sock";
         },
         E::endpointProtectionFailed},
        {"a foreign-owned directory",
         [root](const std::string& d) {
             if (root) {
                 EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
             }
             return d + "/control.sock";
         },
         root ? std::optional<E>(E::endpointProtectionFailed) : std::nullopt},
    };
    for (const auto& row : rows) {
        if (std::string(row.name) == "a foreign-owned directory" && !root) continue;
        // mkdtemp writes the chosen name into this array, so it must be writable and be set up
        // afresh for each row.
        char pattern[] = "/tmp/vn-ctl-XXXXXX";
        const std::string place = ::mkdtemp(pattern);
        // Counted before prepare and the server open anything, as the level to return to at the
        // end of the row.
        const std::size_t before = openDescriptorCount();
        const std::string endpoint = row.prepare(place);
        auto server = makeServer(endpoint);
        const auto started = onQueue([server] { return server->start(); });
        if (row.error) {
            ASSERT_FALSE(started.has_value()) << row.name;
            EXPECT_EQ(started.error(), *row.error) << row.name;
            // For the two leftover rows this shows that the refused start did not delete what it
            // found.
            EXPECT_EQ(exists(endpoint), row.leftoverStays) << row.name;
            EXPECT_EQ(takeReports(), std::vector<Report>{}) << row.name;
        } else {
            ASSERT_TRUE(started.has_value()) << row.name;
            struct stat status {};
            ASSERT_EQ(::lstat(endpoint.c_str(), &status), 0) << row.name;
            EXPECT_TRUE(S_ISSOCK(status.st_mode)) << row.name;
            // The mode is compared exactly: any permission for group or others fails the row.
            EXPECT_EQ(status.st_mode & 0777, 0600u) << row.name;
            EXPECT_EQ(status.st_nlink, 1u) << row.name;
            EXPECT_EQ(takeReports(), (std::vector<Report>{{"listener", "ready", std::nullopt, std::nullopt}}))
                << row.name;
            EXPECT_EQ(drive(server->listenerHealth()), Server::ListenerHealth::responsive) << row.name;
        }
        // Stop is also called after a refused start, where it must not remove the leftover.
        onQueue([server] { server->stop(); });
        // The fixture's list and the local pointer are both let go, so that neither keeps the
        // server alive while its descriptors are counted.
        servers.clear();
        server.reset();
        pumpFor(std::chrono::milliseconds(20));
        EXPECT_FALSE(exists(endpoint) && !row.leftoverStays) << row.name << ": stop removes its own socket";
        // Descriptors may close a little later than stop returns, so the count is polled for up to
        // two seconds.
        EXPECT_TRUE(pumpUntil([&] { return openDescriptorCount() == before; }, std::chrono::milliseconds(2000)))
            << row.name << ": " << openDescriptorCount() << " descriptors, " << before << " before";
        // Throws away what stop reported; otherwise the next row's exact comparison would see it.
        takeReports();
        ::chmod(place.c_str(), 0700);
        std::filesystem::remove_all(place);
    }
}

TEST_F(ListenerTest, TheProbeSeesTheSocketFileChange) {
    using H = Server::ListenerHealth;
    struct Row {
        const char* name;
        // Applied after a successful start, so it alters the file of a server that is already
        // listening.
        std::function<void(const std::string&)> change;
        H expected;
    };
    const std::vector<Row> rows = {
        {"untouched", [](const std::string&) {}, H::responsive},
        {"removed", [](const std::string& p) { ::unlink(p.c_str()); }, H::endpointUnavailable},
        {"replaced by another socket",
         [](const std::string& p) {
             ::unlink(p.c_str());
             // The path holds a socket again, but not the one this server bound, so finding some
             // socket there is not enough for the probe.
             bindForeignSocket(p);
         },
         H::endpointUnavailable},
        {"hard-linked", [](const std::string& p) { ::link(p.c_str(), (p + ".second").c_str()); },
         H::endpointUnavailable},
        {"re-moded", [](const std::string& p) { ::chmod(p.c_str(), 0660); }, H::endpointUnavailable},
    };
    for (const auto& row : rows) {
        const std::string endpoint = directory + "/control.sock";
        auto server = makeServer(endpoint);
        ASSERT_TRUE(onQueue([server] { return server->start(); }).has_value()) << row.name;
        row.change(endpoint);
        EXPECT_EQ(drive(server->listenerHealth()), row.expected) << row.name;
        onQueue([server] { server->stop(); });
        EXPECT_EQ(drive(server->listenerHealth()), H::endpointUnavailable) << row.name << ": after stop";
        // Only an entry that is still exactly our socket is removed.
        const bool stays = row.expected != H::responsive && std::string(row.name) != "removed";
        // Worked through: "untouched" expects responsive, so the file must go; "re-moded" expects
        // endpointUnavailable, so it stays; "removed" is excepted because the change already
        // deleted it.
        EXPECT_EQ(exists(endpoint), stays) << row.name;
        // The directory goes with our socket when nothing else is left in it.
        EXPECT_EQ(exists(directory), stays) << row.name;
        servers.clear();
        // All rows share the fixture's directory. Stop may already have removed it, which
        // remove_all accepts without an error, and it is then made anew for the next row.
        std::filesystem::remove_all(directory);
        ::mkdir(directory.c_str(), 0700);
    }
}

TEST_F(ListenerTest, StoppedIsReportedOnceAlsoBeforeStart) {
    const std::string endpoint = directory + "/control.sock";
    auto unstarted = makeServer(endpoint);
    onQueue([unstarted] { unstarted->stop(); });
    onQueue([unstarted] { unstarted->stop(); });
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"listener", "stopped", std::nullopt, std::nullopt}}));
    // Success from start is therefore no proof of a listener: after stop it returns a value but
    // makes no socket file.
    EXPECT_TRUE(onQueue([unstarted] { return unstarted->start(); }).has_value()) << "a stopped server does nothing";
    EXPECT_FALSE(exists(endpoint));

    auto server = makeServer(endpoint);
    ASSERT_TRUE(onQueue([server] { return server->start(); }).has_value());
    onQueue([server] { server->stop(); });
    servers.clear();
    server.reset();
    // The earlier takeReports emptied the list, so these two entries belong to the second server
    // alone. Dropping it after stop adds no further "stopped".
    EXPECT_EQ(takeReports(), (std::vector<Report>{{"listener", "ready", std::nullopt, std::nullopt},
                                                  {"listener", "stopped", std::nullopt, std::nullopt}}));
}

TEST_F(ListenerTest, AReusedEndpointTakesTheReplacementListener) {
    const std::string endpoint = directory + "/control.sock";
    auto server = makeServer(endpoint);
    ASSERT_TRUE(onQueue([server] { return server->start(); }).has_value());
    // The inode is kept to tell the first socket file from its replacement at the same path.
    struct stat first {};
    ASSERT_EQ(::lstat(endpoint.c_str(), &first), 0);

    // Yields the path and a second value that replaceListener needs. Asking already has an effect,
    // since the socket file is gone afterwards.
    const auto reusable = drive(server->reusableEndpoint());
    ASSERT_TRUE(reusable.has_value());
    EXPECT_EQ(reusable->first, endpoint);
    EXPECT_FALSE(exists(endpoint)) << "our socket file is freed for the new listener";

    // The callback decides whether the caller still owns the endpoint; its rejection must come
    // back unchanged as the error.
    const auto refused = drive(server->replaceListener(endpoint, reusable->second, [] {
        return std::expected<void, control_transport::ListenerOwnerRejected>(
            std::unexpect, control_transport::ListenerOwnerRejected{"not the owner"});
    }));
    EXPECT_EQ(refused, (std::expected<void, Server::ReplaceError>(
                           std::unexpect, control_transport::ListenerOwnerRejected{"not the owner"})));
    EXPECT_FALSE(exists(endpoint)) << "the refused listener's socket is removed";

    // The same second value is accepted again, so a refused attempt does not use it up.
    const auto replaced = drive(server->replaceListener(
        endpoint, reusable->second, [] { return std::expected<void, control_transport::ListenerOwnerRejected>{}; }));
    EXPECT_TRUE(replaced.has_value());
    struct stat second {};
    ASSERT_EQ(::lstat(endpoint.c_str(), &second), 0);
    EXPECT_NE(second.st_ino, first.st_ino);
    EXPECT_EQ(drive(server->listenerHealth()), Server::ListenerHealth::responsive);

    // A stranger's file where our socket was: nothing is reclaimed or removed.
    ::unlink(endpoint.c_str());
    ::close(::open(endpoint.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(drive(server->reusableEndpoint()), std::nullopt);
    onQueue([server] { server->stop(); });
    EXPECT_TRUE(exists(endpoint));
    // The path is free and the callback would agree, so only the stopped state can cause this
    // refusal.
    const auto afterStop = drive(server->replaceListener(directory + "/other.sock", reusable->second, [] {
        return std::expected<void, control_transport::ListenerOwnerRejected>{};
    }));
    EXPECT_EQ(afterStop, (std::expected<void, Server::ReplaceError>(
                             std::unexpect, control_transport::DarwinControlStreamServerError::listenerUnavailable)));
    EXPECT_FALSE(exists(directory + "/other.sock"));
}

}  // namespace norvalis::app::control_transport::transport_test
