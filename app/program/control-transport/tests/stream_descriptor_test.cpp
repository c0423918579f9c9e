// Publishing the endpoint: the control directories, the stream descriptor a
// real client finds the application by, the endpoint check and the
// ownership checks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "coordinator_fixture.hpp"
#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "norvalis/support/hash.hpp"

namespace norvalis::app::control_transport::transport_test {

namespace {

namespace utilities = control_transport::norvalis_capture_control_utilities;
using namespace std::chrono_literals;

// Publishes a stream descriptor on a real file system and checks its directories, contents and
// refusals, and which endpoint paths are accepted. The order matters: prepareControlDirectories
// makes the directories, the coordinator then listens inside them, and writeStreamDescriptor
// records the endpoint and the executable's identity. What the writer returns is kept, since the
// ownership checks later compare it with the file on disk. A real client process started from
// nothing but the descriptor's path shows that the contents are enough to connect.
std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bridge's measurement, as a test stand-in: digest, device and inode.
std::optional<utilities::ExecutableIdentity> measure(const std::string& path) {
    struct stat status {};
    // stat follows links, so device and inode belong to the file whose bytes are hashed. A path
    // that cannot be examined gives no identity instead of a partial one.
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return utilities::ExecutableIdentity{norvalis::support::sha256_hex(contentsOf(path)),
                                         static_cast<std::uint64_t>(status.st_dev),
                                         static_cast<std::uint64_t>(status.st_ino)};
}

// Does not follow links. For a missing path the zeroed status remains and the result is 0, which
// fails the type and permission checks.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode;
}

std::string lowered(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

class StreamDescriptorTest : public CoordinatorFixture {
protected:
    // A small stand-in for the application's executable.
    std::string selfExecutable() {
        const std::string path = directory + "/velmora-norvalis";
        // Written only when absent, so every measurement within a test refers to the same file.
        if (::access(path.c_str(), F_OK) != 0) {
            std::ofstream out(path, std::ios::binary);
            out << "#!/bin/sh\nexit 0\n";
        }
        return path;
    }

    utilities::DescriptorInputs inputs(const std::string& epoch) {
        utilities::DescriptorInputs in;
        // With a coordinator the endpoint is the one it really listens on. Without one it is
        // derived from the epoch, which lets the writer be tested with no listener.
        in.endpoint = coordinator ? coordinator->endpoint() : Coordinator::controlSocketURL(epoch, root);
        in.descriptorPath = controlRoot + "/stream-descriptor.json";
        // The result is dereferenced unchecked, so prepareControlDirectories must have succeeded
        // before inputs is called.
        in.rootIdentity = *support::norvalis_private_filesystem::controlDirectoryIdentity(controlRoot);
        in.ownerEpoch = epoch;
        in.executablePath = selfExecutable();
        in.measureExecutable = measure;
        in.companionVersion = "1.0.0";
        return in;
    }

    // Built from the base fixture's directory, which exists by now because base classes are
    // constructed first.
    std::string controlRoot = directory + "/control/root";
};

TEST_F(StreamDescriptorTest, AClientFindsTheApplicationThroughTheDescriptor) {
    const std::string epoch = utilities::makeOwnerEpoch();
    ASSERT_EQ(epoch.size(), 36u);
    // The epoch must equal its own upper-case form. The endpoint check relies on this too, as it
    // refuses a lower-case epoch directory.
    EXPECT_EQ(epoch, [&] {
        std::string upper = epoch;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }());
    EXPECT_NE(epoch, utilities::makeOwnerEpoch()) << "fresh per call";
    ASSERT_TRUE(utilities::prepareControlDirectories(controlRoot, epoch, root).has_value());
    EXPECT_FALSE(utilities::prepareControlDirectories(controlRoot, epoch, root).has_value())
        << "the epoch's socket directory must be new";

    // The listener needs the directory prepared above; the fixture makes none.
    make(epoch);
    startCoordinator();
    // The returned value identifies the file just written and is needed again by the ownership
    // checks at the end.
    const auto written = utilities::writeStreamDescriptor(inputs(epoch));
    ASSERT_TRUE(written.has_value());
    const std::string path = controlRoot + "/stream-descriptor.json";
    const std::string bytes = contentsOf(path);

    // An ordered document keeps the keys as they stand in the file, so the list below checks the
    // order written and not only the names.
    const auto document = support::OrderedJSON::parse(bytes);
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "companionVersion", "endpoint", "executableIdentity",
                                              "maxFrameBytes", "ownerEpoch", "pid", "platform", "protocolVersion",
                                              "requestTTLMillis", "transport"}));
    EXPECT_EQ(document["protocolVersion"], 2);
    EXPECT_EQ(document["requestTTLMillis"], 5000);
    EXPECT_EQ(document["maxFrameBytes"], 1048576);
    EXPECT_EQ(document["transport"], "unix-domain-socket");
    EXPECT_EQ(document["architecture"], "x64");
    EXPECT_EQ(document["platform"], "macos");
    EXPECT_EQ(document["pid"], ::getpid());
    EXPECT_EQ(document["ownerEpoch"], epoch);
    EXPECT_EQ(document["endpoint"], coordinator->endpoint());
    EXPECT_EQ(document["companionVersion"], "1.0.0");
    const auto self = measure(selfExecutable());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(
        document["executableIdentity"],
        (support::OrderedJSON{
            {"device", self->device}, {"inode", self->inode}, {"path", selfExecutable()}, {"sha256", self->sha256}}));
    // Searched in the raw bytes because a parser turns "\/" back into "/" and would hide the
    // difference.
    EXPECT_NE(bytes.find("\"endpoint\":\"" + coordinator->endpoint() + "\""), std::string::npos) << "\"/\" unescaped";

    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    // The mask 07777 also covers the set-id and sticky bits, so none of them may be set either.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_nlink, 1u);
    const std::string socket = coordinator->endpoint();
    // Cutting at the last slash leaves the socket's directory, which must be open to its owner
    // alone.
    EXPECT_EQ(modeOf(socket.substr(0, socket.rfind('/'))) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(modeOf(socket)));
    EXPECT_EQ(modeOf(socket) & 07777, 0600u);

    // A real companion: reads the descriptor, connects, initializes, asks.
    const std::string meta = request("companion.getState", support::JSON::object(), 1);
    support::JSON getState = support::JSON::parse(meta);
    // The request helper was given no epoch, so the one in use is put into its meta before
    // sending.
    getState["meta"]["ownerEpoch"] = epoch;
    ClientProcess companion("descriptor:" + path, directory + "/companion-output",
                            {writeStep(framed(initializeRequest("client-0001", allCapabilities()))), "f:1",
                             writeStep(framed(getState.dump())), "f:2", "hold"});
    // The count shows that the core was reached; the short pump after it lets the answer be
    // written before the coordinator stops.
    ASSERT_TRUE(pumpUntil([&] { return script->count("execute:companion.getState") == 1; }));
    pumpFor(50ms);
    coordinator->stop();
    const auto messages = messagesOf(companion);
    // Exactly two messages: the answers to initialize and to getState.
    ASSERT_EQ(messages.size(), 2u);
    const support::JSON* state = answerTo(messages, "req-00000001");
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->contains("result")) << state->dump();

    // Ownership: ours until the file is touched, even with the same bytes.
    auto verifier = std::make_shared<control_transport::NorvalisCaptureDescriptorOwnershipVerifier>(manual.executor());
    const auto rootIdentity = *support::norvalis_private_filesystem::controlDirectoryIdentity(controlRoot);
    // Asks the verifier through its executor. The direct call below does the same comparison but
    // also takes a callback for the process lease.
    auto owned = [&] { return drive(verifier->verify(path, rootIdentity, *written)); };
    EXPECT_TRUE(owned());
    EXPECT_TRUE(utilities::descriptorStillOwned([] { return true; }, path, rootIdentity, *written));
    // The file is untouched here, so the lease callback alone turns the answer to false.
    EXPECT_FALSE(utilities::descriptorStillOwned([] { return false; }, path, rootIdentity, *written))
        << "no longer the owner of the process lease";
    // Truncating keeps the inode and the bytes will be the same, so the file's times are what can
    // differ. The pause makes sure that they do.
    std::this_thread::sleep_for(10ms);
    {
        // The inner block closes the stream, so the bytes are on file before they are read back.
        std::ofstream rewrite(path, std::ios::binary | std::ios::trunc);
        rewrite << bytes;
    }
    EXPECT_EQ(contentsOf(path), bytes);
    EXPECT_FALSE(owned());
    EXPECT_FALSE(utilities::descriptorStillOwned([] { return true; }, path, rootIdentity, *written));
}

TEST_F(StreamDescriptorTest, TheExecutableIdentityAndTheWritersRefusals) {
    const std::string epoch = utilities::makeOwnerEpoch();
    ASSERT_TRUE(utilities::prepareControlDirectories(controlRoot, epoch, root).has_value());
    const auto self = measure(selfExecutable());
    ASSERT_TRUE(self.has_value());
    // Differs from the measured digest, so each row shows which of the two was written.
    const std::string digest(64, 'c');
    struct Row {
        const char* name;
        std::function<void(utilities::DescriptorInputs&)> change;
        // Compared as a whole object, so a field that should be left out fails the row just as a
        // wrong value does.
        std::optional<support::JSON> identity;  // none: the writer refuses
    };
    // A startup digest replaces the measured one. If it comes without device and inode, both are
    // left out and not filled in from the measurement, so values from two sources are not mixed in
    // that case.
    const std::vector<Row> rows = {
        {"measured", [](utilities::DescriptorInputs&) {},
         support::JSON{
             {"device", self->device}, {"inode", self->inode}, {"path", selfExecutable()}, {"sha256", self->sha256}}},
        {"a startup digest without device and inode",
         [&](utilities::DescriptorInputs& in) { in.startup.sha256 = digest; },
         support::JSON{{"path", selfExecutable()}, {"sha256", digest}}},
        {"a startup digest with device and inode",
         [&](utilities::DescriptorInputs& in) {
             in.startup = {digest, 7, 9};
         },
         support::JSON{{"device", 7}, {"inode", 9}, {"path", selfExecutable()}, {"sha256", digest}}},
        {"startup device and inode over a measured digest",
         [&](utilities::DescriptorInputs& in) {
             // The reverse case: 7 and 9 come from startup, while the missing digest is taken from
             // the measurement.
             in.startup = {std::nullopt, 7, 9};
         },
         support::JSON{{"device", 7}, {"inode", 9}, {"path", selfExecutable()}, {"sha256", self->sha256}}},
        {"no executable path", [](utilities::DescriptorInputs& in) { in.executablePath.reset(); }, std::nullopt},
        {"the executable cannot be measured",
         [](utilities::DescriptorInputs& in) {
             // With no startup digest to fall back on, a failed measurement leaves no identity and
             // the writer must refuse.
             in.measureExecutable = [](const std::string&) { return std::nullopt; };
         },
         std::nullopt},
    };
    const std::string path = controlRoot + "/stream-descriptor.json";
    for (const auto& row : rows) {
        ::unlink(path.c_str());
        // Fresh inputs for every row, so that one row's change does not reach the next. The old
        // descriptor is deleted first, or the "nothing published" check could find an earlier
        // row's file.
        auto in = inputs(epoch);
        row.change(in);
        const auto written = utilities::writeStreamDescriptor(in);
        if (!row.identity) {
            // Both refusals give the same publication error, so a caller cannot tell from it which
            // input was missing.
            EXPECT_EQ(written, std::unexpected(utilities::DescriptorWriteError{
                                   control_transport::NorvalisCaptureDescriptorPublicationError{}}))
                << row.name;
            EXPECT_EQ(::access(path.c_str(), F_OK), -1) << row.name << ": nothing published";
            continue;
        }
        ASSERT_TRUE(written.has_value()) << row.name;
        EXPECT_EQ(support::JSON::parse(contentsOf(path))["executableIdentity"], *row.identity) << row.name;
    }
}

TEST(StreamDescriptorEndpoint, OnlyThePathsOfAnEpochAreAccepted) {
    const std::string root = "/private/tmp";
    const std::string epoch = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // A second epoch in the same form. Its socket path is accepted although the epoch passed in is
    // the first one.
    const std::string repaired = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    // The user's number is part of the directory name, which is how another user's directory is
    // told apart.
    const std::string euid = std::to_string(::geteuid());
    struct Row {
        const char* name;
        std::string path;
        std::string epoch;
        // The path itself when it is accepted, empty when it must be refused.
        std::optional<std::string> accepted;
    };
    // The two malformed epochs come with paths built from themselves, so a mismatch is not the
    // reason for refusal. "ABCDEFG" has seven characters; "ABCD.EFGH" has nine, so there it is the
    // dot that counts and not the length.
    const std::vector<Row> rows = {
        {"the epoch's in-use path", Coordinator::controlSocketURL(epoch, root), epoch,
         Coordinator::controlSocketURL(epoch, root)},
        {"the epoch's named path", Coordinator::namedSocketURL(epoch, root), epoch,
         Coordinator::namedSocketURL(epoch, root)},
        {"a repaired endpoint", Coordinator::controlSocketURL(repaired, root), epoch,
         Coordinator::controlSocketURL(repaired, root)},
        {"a repaired endpoint in lower case", Coordinator::controlSocketURL(lowered(repaired), root), epoch,
         std::nullopt},
        {"a repaired endpoint under another root", Coordinator::controlSocketURL(repaired, "/tmp"), epoch,
         std::nullopt},
        {"a repaired directory with another file", root + "/velmora-norvalis-" + euid + "-" + repaired + "/other.sock",
         epoch, std::nullopt},
        {"a 7-character epoch", Coordinator::controlSocketURL("ABCDEFG", root), "ABCDEFG", std::nullopt},
        {"an epoch with a dot", Coordinator::controlSocketURL("ABCD.EFGH", root), "ABCD.EFGH", std::nullopt},
        {"another user's directory",
         root + "/velmora-norvalis-" + std::to_string(::geteuid() + 1) + "-" + repaired + "/control.sock", epoch,
         std::nullopt},
        {"a path outside any endpoint directory", "/private/tmp/control.sock", epoch, std::nullopt},
    };
    for (const auto& row : rows) {
        // An accepted path comes back unchanged, so a spelling that was quietly corrected would
        // fail as well.
        EXPECT_EQ(utilities::endpointURL(row.path, row.epoch, root), row.accepted) << row.name;
    }
}

}  // namespace norvalis::app::control_transport::transport_test
