/*
 * Exercises reading, writing and removing small JSON documents in a private control directory on a
 * real filesystem. A write goes to a hidden temporary file that is then renamed over the
 * destination, so the tests look at the outcome, at the bytes and at which names are left behind.
 * Identities of directories and files tie a call to the object it was meant for. Refusals are
 * checked for their error and for having changed nothing, and the last test kills a writer at
 * random moments.
 */
#include "norvalis/app/support/control_files.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <thread>

#include "private_filesystem_fixture.hpp"

namespace norvalis::app::support::testing {
namespace {

namespace pfs = norvalis_private_filesystem;
using pfs::ControlJSONReadError;
using pfs::ControlJSONWriteError;
using pfs::ControlJSONWriteOutcome;

class ControlFilesTest : public PrivateFilesystemTest {
public:
    // The base fixture is set up before the directory is prepared below it. The identity is read
    // back here so that tests can pass directory_ and bind a call to this very directory. A fatal
    // failure in SetUp makes GoogleTest skip the test body, so no test runs with an unset
    // identity.
    void SetUp() override {
        PrivateFilesystemTest::SetUp();
        ASSERT_TRUE(pfs::prepareControlDirectory(path("control")).has_value());
        const auto identity = pfs::controlDirectoryIdentity(path("control"));
        ASSERT_TRUE(identity.has_value());
        directory_ = *identity;
    }

    std::string file(const std::string& name) const { return path("control/" + name); }

    // Finds names of the form a write uses while it is under way, such as ".health-support.json."
    // followed by a UUID and ".tmp". An empty result means that no write left its temporary file
    // behind.
    std::vector<std::string> temporaryNames() const {
        std::vector<std::string> found;
        for (const std::string& name : namesIn("control")) {
            if (name.starts_with(".") && name.ends_with(".tmp")) {
                found.push_back(name);
            }
        }
        return found;
    }

    pfs::ControlDirectoryIdentity directory_;
};

const nlohmann::json ownerDocument = {{"version", 1}, {"ownerEpoch", "e-1"}, {"pid", 4242}};
// The exact bytes expected on disk: compact, with the keys in sorted order, although the document
// above names version first.
const std::string ownerBytes = R"({"ownerEpoch":"e-1","pid":4242,"version":1})";

TEST_F(ControlFilesTest, WriteThenReadBack) {
    const auto written = pfs::writeControlJSON(ownerDocument, file("stream-descriptor.json"), 1048576, directory_);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, ControlJSONWriteOutcome::visible);
    EXPECT_EQ(readFile("control/stream-descriptor.json"), ownerBytes);
    EXPECT_EQ(modeOf("control/stream-descriptor.json"), 0600u);
    EXPECT_TRUE(temporaryNames().empty());

    const auto snapshot = pfs::readControlData(file("stream-descriptor.json"), 1048576, directory_);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->data, ownerBytes);
    // Nothing writes between the two calls, so the identity looked up by path must equal the one
    // that came with the data.
    EXPECT_EQ(pfs::controlFileIdentity(file("stream-descriptor.json"), directory_), snapshot->identity);
    EXPECT_EQ(snapshot->identity.byteCount(), ownerBytes.size());

    const auto object = pfs::readControlJSON(file("stream-descriptor.json"), 1048576, directory_);
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(*object, ownerDocument);

    // Keys sorted at every level, "/" as it is; a document of exactly the
    // limit is written and read.
    const nlohmann::json nested = {{"z", {{"b", "a/b"}, {"a", nullptr}}}, {"a", {1.5, true}}};
    const std::string nestedBytes = R"({"a":[1.5,true],"z":{"a":null,"b":"a/b"}})";
    // The text is 41 bytes long, so a limit of 41 lets both the write and the read through, while
    // 40 makes both fail. The limit is therefore inclusive and counts the encoded bytes.
    const auto limit = static_cast<std::int64_t>(nestedBytes.size());
    ASSERT_TRUE(pfs::writeControlJSON(nested, file("nested.json"), limit).has_value());
    EXPECT_EQ(readFile("control/nested.json"), nestedBytes);
    EXPECT_TRUE(pfs::readControlData(file("nested.json"), limit).has_value());
    EXPECT_EQ(pfs::readControlData(file("nested.json"), limit - 1).error(), ControlJSONReadError::maximumSizeExceeded);
    EXPECT_EQ(pfs::writeControlJSON(nested, file("nested.json"), limit - 1).error(),
              pfs::ControlJSONWriteFailure(ControlJSONWriteError::maximumSizeExceeded));

    // Missing directories on the way are made private.
    ASSERT_TRUE(pfs::writeControlJSON(ownerDocument, path("made/here/doc.json"), 4096).has_value());
    EXPECT_EQ(modeOf("made/here"), 0700u);
}

// Each document here holds the same valid bytes, so a refusal comes from the size limit, the
// file's metadata, the directory or the path, and not from the content.
TEST_F(ControlFilesTest, ReadRefusals) {
    writeFile("control/big.json", ownerBytes);
    writeFile("control/shared.json", ownerBytes, 0640);
    writeFile("control/twice.json", ownerBytes);
    // A second hard link raises the link count to two. The same file could then be changed through
    // a name outside the caller's view, so it is refused even though its mode is private.
    ASSERT_EQ(::link(file("twice.json").c_str(), file("twice-2.json").c_str()), 0);
    writeFile("control/theirs.json", ownerBytes);
    chownTo("control/theirs.json", otherUser);
    ASSERT_EQ(::symlink(file("big.json").c_str(), file("link.json").c_str()), 0);
    // Only the directory is open to everyone here. The document inside is written in the same way
    // as big.json, which shows that a private file does not make up for its parent.
    makeDirectory("open", 0777);
    writeFile("open/doc.json", ownerBytes);
    struct Case {
        std::string path;
        std::int64_t limit;
        std::optional<pfs::ControlDirectoryIdentity> directory;
        ControlJSONReadError error;
    };
    // The same device with another inode number stands for a directory that was replaced after its
    // identity was taken.
    const pfs::ControlDirectoryIdentity elsewhere{directory_.device, directory_.inode + 1};
    // The document is 43 bytes, so a limit of 10 is too small, and a negative limit gives the same
    // error. A missing file is reported as permissionsRejected, so a caller cannot tell absence
    // from refusal by this error. The explicit length 3 keeps the NUL inside "a\0b"; without it
    // the string would end after "a".
    const std::vector<Case> cases = {
        {file("big.json"), 10, std::nullopt, ControlJSONReadError::maximumSizeExceeded},
        {file("big.json"), -1, std::nullopt, ControlJSONReadError::maximumSizeExceeded},
        {file("shared.json"), 4096, std::nullopt, ControlJSONReadError::permissionsRejected},
        {file("twice.json"), 4096, std::nullopt, ControlJSONReadError::permissionsRejected},
        {file("theirs.json"), 4096, std::nullopt, ControlJSONReadError::permissionsRejected},
        {file("link.json"), 4096, std::nullopt, ControlJSONReadError::permissionsRejected},
        {file("missing.json"), 4096, std::nullopt, ControlJSONReadError::permissionsRejected},
        {file("big.json"), 4096, elsewhere, ControlJSONReadError::permissionsRejected},
        {path("open/doc.json"), 4096, std::nullopt, ControlJSONReadError::permissionsRejected},
        {file("a\\b.json"), 4096, std::nullopt, ControlJSONReadError::permissionsRejected},
        {file(std::string("a\0b", 3)), 4096, std::nullopt, ControlJSONReadError::permissionsRejected},
        {file(".."), 4096, std::nullopt, ControlJSONReadError::permissionsRejected},
    };
    for (const Case& c : cases) {
        const auto result = pfs::readControlData(c.path, c.limit, c.directory);
        // The check is fatal because the next line reads the error, which is there only when the
        // result holds no value.
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error(), c.error) << c.path;
    }
    EXPECT_EQ(pfs::description(ControlJSONReadError::maximumSizeExceeded), "control JSON exceeds maximum size");
    EXPECT_EQ(pfs::description(ControlJSONReadError::permissionsRejected), "control file permissions rejected");
    // Looking up an identity applies the mode check and the directory check as well, so it cannot
    // be used to get round a refused read.
    EXPECT_FALSE(pfs::controlFileIdentity(file("shared.json")).has_value());
    EXPECT_FALSE(pfs::controlFileIdentity(file("big.json"), elsewhere).has_value());
}

TEST_F(ControlFilesTest, JsonReading) {
    writeFile("control/array.json", "[1,2]");
    writeFile("control/scalar.json", "42");
    writeFile("control/broken.json", R"({"a":)");
    writeFile("control/repeated.json", R"({"a":1,"a":2})");
    // The error type holds one of two kinds. An array parses but is not an object, which gives the
    // control error expectedObject, while the texts below end in a JsonError from the parser.
    EXPECT_EQ(pfs::readControlJSON(file("array.json"), 4096).error(),
              pfs::ControlJSONReadFailure(ControlJSONReadError::expectedObject));
    // A bare 42 counts as a parse error here, not as a wrong type. The repeated key is refused
    // outright instead of letting the last value win.
    for (const char* name : {"scalar.json", "broken.json", "repeated.json"}) {
        const auto result = pfs::readControlJSON(file(name), 4096);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_TRUE(std::holds_alternative<norvalis::support::JsonError>(result.error())) << name;
    }
}

TEST_F(ControlFilesTest, WriteRefusalsLeaveTheDestinationAndNoTemporaryFile) {
    makeDirectory("control/dir.json");
    writeFile("control/target.json", "target");
    ASSERT_EQ(::symlink(file("target.json").c_str(), file("link.json").c_str()), 0);
    writeFile("control/open.json", "open", 0644);
    // A directory, a symbolic link and a file with mode 0644 are each refused as a destination. A
    // bare rename would have replaced the link and the open file without complaint, so the
    // existing entry has to be examined first.
    for (const char* name : {"dir.json", "link.json", "open.json"}) {
        const auto result = pfs::writeControlJSON(ownerDocument, file(name), 4096, directory_);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error(), pfs::ControlJSONWriteFailure(ControlJSONWriteError::permissionsRejected)) << name;
    }
    // The link must neither be followed, which would change target.json, nor be replaced, which
    // the check of the entry kind rules out.
    EXPECT_EQ(readFile("control/target.json"), "target");
    EXPECT_EQ(readFile("control/open.json"), "open");
    EXPECT_EQ(pfs::entryKind(file("link.json")), pfs::EntryKind::symbolicLink);
    EXPECT_TRUE(temporaryNames().empty());

    // JSON has no form for NaN or infinity. nlohmann's own dump would write null for them, so they
    // must be found beforehand, also when they are nested in an array as in the second document.
    // The third document is finite but is an array and not an object.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    for (const nlohmann::json& invalid :
         {nlohmann::json{{"x", nan}}, nlohmann::json{{"x", {1, -infinity}}}, nlohmann::json::array({1})}) {
        EXPECT_EQ(pfs::writeControlJSON(invalid, file("n.json"), 4096).error(),
                  pfs::ControlJSONWriteFailure(ControlJSONWriteError::invalid));
    }
    // Each of these would name a directory or carries a backslash or a NUL, so none is taken as a
    // plain file name. Removal applies the same rule and answers false.
    for (const std::string& name : std::vector<std::string>{".", "..", "a\\b", std::string("a\0b", 3)}) {
        EXPECT_EQ(pfs::writeControlJSON(ownerDocument, file(name), 4096).error(),
                  pfs::ControlJSONWriteFailure(ControlJSONWriteError::invalid));
        EXPECT_FALSE(pfs::removeControlFile(name, path("control")));
    }
    EXPECT_EQ(pfs::writeControlJSON(ownerDocument, file("x.json"), 4096, pfs::ControlDirectoryIdentity{0, 1}).error(),
              pfs::ControlJSONWriteFailure(ControlJSONWriteError::permissionsRejected));
    makeDirectory("open-dir", 0777);
    // The directory x does not exist yet and would have to be made below a parent open to
    // everyone. The refusal must come before it is made, which is why x is looked for afterwards.
    const auto refused = pfs::writeControlJSON(ownerDocument, path("open-dir/x/doc.json"), 4096);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(pfs::failureReason(refused.error()), pfs::FailureReason::mode);
    EXPECT_FALSE(pfs::entryExists(path("open-dir/x")));
    // The full listing shows that n.json and x.json never appeared and that the four entries made
    // above are still there.
    EXPECT_EQ(namesIn("control"), (std::vector<std::string>{"dir.json", "link.json", "open.json", "target.json"}));
}

TEST_F(ControlFilesTest, ShouldPublishIsAskedBeforeAndAfterTheRename) {
    int asked = 0;
    std::vector<std::string> whileAsked;
    // On the first call the directory holds the temporary file alone, so the question is asked
    // before the rename. Answering false ends the write there: the callback is not asked again,
    // the temporary file is removed and the outcome is notVisible.
    const auto no = pfs::writeControlJSON(ownerDocument, file("health-support.json"), 2048, directory_, [&] {
        ++asked;
        whileAsked = namesIn("control");
        return false;
    });
    // The check is fatal because the first element is read next. The pattern that follows accepts
    // an upper-case version 4 UUID between the document's name and ".tmp".
    ASSERT_EQ(whileAsked.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        whileAsked[0],
        std::regex(
            R"(\.health-support\.json\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\.tmp)")))
        << whileAsked[0];
    ASSERT_TRUE(no.has_value());
    EXPECT_EQ(*no, ControlJSONWriteOutcome::notVisible);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(namesIn("control").empty());

    asked = 0;
    const auto late = pfs::writeControlJSON(ownerDocument, file("health-support.json"), 2048, directory_,
                                            [&asked] { return ++asked == 1; });
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, ControlJSONWriteOutcome::visibleThenRemoved);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(namesIn("control").empty());
}

// Another writer's file renamed over ours after our rename is not ours to
// take back.
TEST_F(ControlFilesTest, TakeBackRemovesOnlyTheFileItWrote) {
    writeFile("other.json", "other");
    int asked = 0;
    const auto result = pfs::writeControlJSON(ownerDocument, file("health-response.json"), 2048, directory_, [&] {
        // The second call comes after the rename, so this puts a foreign file where ours has just
        // been placed. The callback still returns true, which means the write itself has to notice
        // the change. The outcome says visibleThenRemoved because our document is gone, while the
        // other file must stay.
        if (++asked == 2) {
            EXPECT_EQ(::rename(path("other.json").c_str(), file("health-response.json").c_str()), 0);
        }
        return true;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, ControlJSONWriteOutcome::visibleThenRemoved);
    EXPECT_EQ(readFile("control/health-response.json"), "other");
    EXPECT_TRUE(temporaryNames().empty());
}

TEST_F(ControlFilesTest, RemoveChecksTheIdentityItIsGiven) {
    ASSERT_TRUE(pfs::writeControlJSON(ownerDocument, file("stream-descriptor.json"), 4096).has_value());
    const auto before = pfs::controlFileIdentity(file("stream-descriptor.json"));
    ASSERT_TRUE(before.has_value());
    // The second write puts a new file under the same name, so the identity in `before` no longer
    // fits, although the path is unchanged.
    ASSERT_TRUE(pfs::writeControlJSON({{"version", 2}}, file("stream-descriptor.json"), 4096).has_value());

    EXPECT_FALSE(pfs::removeControlFile("stream-descriptor.json", path("control"), directory_, before));
    EXPECT_EQ(readFile("control/stream-descriptor.json"), R"({"version":2})");
    // No file identity is given here, so the directory's identity alone must stop the removal.
    EXPECT_FALSE(pfs::removeControlFile("stream-descriptor.json", path("control"),
                                        pfs::ControlDirectoryIdentity{directory_.device, directory_.inode + 1}));
    EXPECT_TRUE(pfs::entryExists(file("stream-descriptor.json")));

    const auto current = pfs::controlFileIdentity(file("stream-descriptor.json"));
    EXPECT_TRUE(pfs::removeControlFile("stream-descriptor.json", path("control"), directory_, current));
    EXPECT_FALSE(pfs::entryExists(file("stream-descriptor.json")));
    // Removing a name that does not exist counts as success, so a caller may repeat a removal.
    EXPECT_TRUE(pfs::removeControlFile("never-there.json", path("control")));
}

TEST_F(ControlFilesTest, WriteAllBytes) {
    const std::vector<std::uint8_t> bytes(100000, 'b');
    {
        UniqueFd out(::open(file("raw").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(out);
        ASSERT_TRUE(pfs::writeAllBytes(bytes, out.get()).has_value());
        // An empty write succeeds and adds nothing, as the exact length read back below confirms.
        EXPECT_TRUE(pfs::writeAllBytes({}, out.get()).has_value());
    }
    EXPECT_EQ(readFile("control/raw"), std::string(100000, 'b'));
    // A failed write keeps its errno: a full disk reads as one.
    UniqueFd readOnly(::open(file("raw").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly);
    // Writing to a descriptor opened only for reading fails with EBADF.
    EXPECT_EQ(pfs::writeAllBytes(bytes, readOnly.get()).error(), pfs::posixError(EBADF));
    // On Linux every write to /dev/full fails with ENOSPC, so a full disk can be tested without
    // filling one.
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    EXPECT_EQ(pfs::writeAllBytes(bytes, full.get()).error(), pfs::posixError(ENOSPC));
}

// A writer killed at any point leaves the old or the new document whole.
TEST_F(ControlFilesTest, AKilledWriterLeavesOneWholeDocument) {
    const nlohmann::json small = {{"n", "small"}};
    // The two documents differ widely in length and content, so a cut or mixed file would match
    // neither of the byte strings below.
    const nlohmann::json large = {{"n", std::string(60000, 'L')}};
    const std::string smallBytes = *norvalis::support::dump_compact(small);
    const std::string largeBytes = *norvalis::support::dump_compact(large);
    // The first document is in place before any child starts. Even a child killed before its first
    // rename therefore leaves something whole to read.
    ASSERT_TRUE(pfs::writeControlJSON(small, file("doc.json"), 1048576).has_value());
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child loops until it is killed and must never leave this block, or a second copy
            // of the test program would carry on with the remaining tests.
            for (int i = 0;; ++i) {
                (void)pfs::writeControlJSON(i % 2 == 0 ? large : small, file("doc.json"), 1048576);
            }
        }
        // The pause is between 0 and 29999 microseconds, so the kill falls at a different point of
        // the write from round to round.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // The child must be gone before the file is read; otherwise a late rename could still
        // change what is being checked.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const auto snapshot = pfs::readControlData(file("doc.json"), 1048576);
        ASSERT_TRUE(snapshot.has_value()) << "round " << round;
        EXPECT_TRUE(snapshot->data == smallBytes || snapshot->data == largeBytes) << "round " << round;
        // A killed writer cannot clean up, so a temporary file may remain and is no failure here.
        // It is removed to keep leftovers from piling up over the rounds.
        for (const std::string& leftover : temporaryNames()) {
            ::unlink(file(leftover).c_str());
        }
    }
}

}  // namespace
}  // namespace norvalis::app::support::testing
