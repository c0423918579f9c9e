// The socket directories under the endpoint root, against real directories,
// locks and sockets: the start-up removal takes only this user's directories
// whose owner is gone, and leaves everything else as it was.

#include "norvalis/app/control_transport/endpoint_directories.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/testing/temporary_directory.hpp"

namespace norvalis::app::control_transport::endpoint_directories_test {
namespace {

namespace fs = std::filesystem;

// What a test keeps open while the removal runs: a held lock, a listener.
struct Held {
    std::optional<EndpointDirectoryOwnership> ownership;
    support::UniqueFd listener;
};

std::string socketDirectoryName(const char* uuid) {
    return "velmora-norvalis-" + std::to_string(::geteuid()) + "-" + uuid;
}

// A socket bound at the path; listening when asked, else closed again, as
// a killed process leaves it.
support::UniqueFd bindSocket(const fs::path& path, bool listening) {
    support::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
    if (listening) {
        EXPECT_EQ(::listen(socket.get(), 4), 0);
        return socket;
    }
    return {};
}

void privateDirectory(const fs::path& path) {
    fs::create_directory(path);
    ::chmod(path.c_str(), 0700);
}

TEST(EndpointDirectories, OnlyThisUsersDirectoriesWhoseOwnerIsGoneAreRemoved) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& directory, const fs::path& root, Held& held)> plant;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"a killed process's directory: its lock is free",
         [](const fs::path& directory, const fs::path&, Held&) {
             ASSERT_TRUE(createEndpointDirectory(directory).has_value());
             bindSocket(directory / "control.sock", false);
         },
         true},
        {"one killed before its socket was made",
         [](const fs::path& directory, const fs::path&, Held&) {
             ASSERT_TRUE(createEndpointDirectory(directory).has_value());
         },
         true},
        {"a running process's directory: its lock is held",
         [](const fs::path& directory, const fs::path&, Held& held) {
             auto made = createEndpointDirectory(directory);
             ASSERT_TRUE(made.has_value());
             held.ownership.emplace(std::move(*made));
             bindSocket(directory / "control.sock", false);
         },
         false},
        {"made before the lock existed, no one listening",
         [](const fs::path& directory, const fs::path&, Held&) {
             privateDirectory(directory);
             bindSocket(directory / "control.sock", false);
         },
         true},
        {"made before the lock existed, still listening",
         [](const fs::path& directory, const fs::path&, Held& held) {
             privateDirectory(directory);
             held.listener = bindSocket(directory / "control.sock", true);
         },
         false},
        {"neither lock nor socket: a process may be about to lock it",
         [](const fs::path& directory, const fs::path&, Held&) { privateDirectory(directory); }, false},
        {"a free lock beside something else",
         [](const fs::path& directory, const fs::path&, Held&) {
             ASSERT_TRUE(createEndpointDirectory(directory).has_value());
             std::ofstream(directory / "notes.txt") << "kept";
         },
         false},
        {"open to the group",
         [](const fs::path& directory, const fs::path&, Held&) {
             ASSERT_TRUE(createEndpointDirectory(directory).has_value());
             ::chmod(directory.c_str(), 0750);
         },
         false},
        {"a link to a directory elsewhere",
         [](const fs::path& directory, const fs::path& root, Held&) {
             ASSERT_TRUE(createEndpointDirectory(root / "elsewhere").has_value());
             fs::create_directory_symlink(root / "elsewhere", directory);
         },
         false},
        {"another user's directory",
         [](const fs::path& directory, const fs::path&, Held&) {
             ASSERT_TRUE(createEndpointDirectory(directory).has_value());
             ASSERT_EQ(::chown((directory / "owner.lock").c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "another user's directory" && ::geteuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": giving a directory to another user needs root\n";
            continue;
        }
        norvalis::app::testing::TemporaryDirectory temporary("norvalis-endpoints");
        const fs::path root = temporary.path();
        ::chmod(root.c_str(), 0700);
        const fs::path directory = root / socketDirectoryName("0F5C29A1-3B7D-4E8F-9A6B-1C2D3E4F5A6B");
        Held held;
        c.plant(directory, root, held);
        if (HasFatalFailure()) return;
        // Names that are no socket directory of this user are never looked
        // into, whatever they hold.
        const fs::path lowerCase = root / socketDirectoryName("0f5c29a1-3b7d-4e8f-9a6b-1c2d3e4f5a6b");
        ASSERT_TRUE(createEndpointDirectory(lowerCase).has_value());

        EXPECT_EQ(removeOwnerlessEndpointDirectories(root.string()), c.removed ? 1u : 0u);
        std::error_code ignored;
        EXPECT_EQ(fs::symlink_status(directory, ignored).type() == fs::file_type::not_found, c.removed);
        EXPECT_TRUE(fs::exists(lowerCase / "owner.lock"));
        if (fs::exists(root / "elsewhere")) {
            EXPECT_TRUE(fs::exists(root / "elsewhere" / "owner.lock"));
        }
        if (fs::is_directory(directory) && fs::exists(directory / "notes.txt")) {
            std::ifstream in(directory / "notes.txt");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
        }
        // A live owner still reaches what it holds.
        if (held.listener) {
            EXPECT_TRUE(fs::exists(directory / "control.sock"));
        }
    }
}

// The lock a process takes with its directory is its own for as long as it
// holds it: the removal meanwhile leaves it alone, and takes it once it is
// let go, as when the process ends.
TEST(EndpointDirectories, ADirectoryGoesOnceItsOwnerLetsGo) {
    norvalis::app::testing::TemporaryDirectory temporary("norvalis-endpoints");
    const fs::path root = temporary.path();
    const fs::path directory = root / socketDirectoryName("7A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    auto made = createEndpointDirectory(directory);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->held());
    struct stat status {};
    ASSERT_EQ(::lstat((directory / "owner.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(createEndpointDirectory(directory).has_value()) << "a directory is made fresh, never taken over";

    EXPECT_EQ(removeOwnerlessEndpointDirectories(root.string()), 0u);
    EXPECT_TRUE(fs::exists(directory / "owner.lock"));
    *made = EndpointDirectoryOwnership();
    EXPECT_EQ(removeOwnerlessEndpointDirectories(root.string()), 1u);
    EXPECT_FALSE(fs::exists(directory));
}

}  // namespace
}  // namespace norvalis::app::control_transport::endpoint_directories_test
