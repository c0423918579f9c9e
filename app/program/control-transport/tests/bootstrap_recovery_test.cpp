// The bootstrap recovery record over the core's real companion-control owner
// (the bridge's authority over the C interface), in a private temporary
// control directory beside a real descriptor file. The core wire below notes
// every document sent, can run a step while the core is being asked, and can
// rewrite the core's answer for the answers the core itself never gives.

#include "norvalis/app/control_transport/bootstrap_recovery.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/ffi/norvalis_core.h"

namespace norvalis::app::control_transport {
namespace bootstrap_recovery_test {

namespace u = norvalis_capture_control_utilities;
namespace pf = support::norvalis_private_filesystem;
using Authority = core_bridge::velmora_norvalis_core_bridge::CompanionControlV2Authority;

// As long as a SHA-256 in hexadecimal digits; no file is hashed to get it.
const std::string kDigest(64, 'a');

// The functions handed to the core bridge capture nothing, so everything they share with a test
// has to be static. functions() resets the requests and the hooks, which means a test sets its own
// hooks only after the fixture has opened the authority.
struct BootstrapWire {
    static inline std::mutex lock;
    static inline std::vector<support::JSON> budgetRequests;
    // Runs inside the core call, before its answer comes back.
    static inline std::function<void()> duringCall;
    // Rewrites the core's answer to "bootstrap_recovery_budget".
    static inline std::function<void(support::JSON&)> rewrite;
    // Backs the rewritten answer handed to the caller. It has to outlive the call, until the
    // matching free function has been called.
    static inline std::string rewritten;

    static core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions() {
        budgetRequests.clear();
        duringCall = {};
        rewrite = {};
        core_bridge::velmora_norvalis_core_bridge::CoreFunctions f;
        f.companion_control_request = [](std::uint64_t handle, const std::uint8_t* bytes, std::uint64_t length,
                                         CoreResponse* out) noexcept -> std::uint32_t {
            support::JSON document = support::JSON::parse(std::string(reinterpret_cast<const char*>(bytes), length));
            const bool budget = document["operation"] == "bootstrap_recovery_budget";
            if (budget) {
                std::lock_guard hold(lock);
                // Noted before the core is asked, so a request counts even when the core turns it
                // down.
                budgetRequests.push_back(document);
            }
            const std::uint32_t status = ::companion_control_request(handle, bytes, length, out);
            // Other operations pass through with the core's own answer untouched.
            if (!budget) return status;
            // The core has answered but the caller has not yet seen it, so whatever changes here
            // is what the caller finds when it goes on.
            if (duringCall) duringCall();
            if (status != 0 || !rewrite) return status;
            // Parsed into a value of its own first, because the core's buffer is freed next and
            // out is then pointed at rewritten.
            support::JSON answer = support::JSON::parse(std::string(reinterpret_cast<const char*>(out->ptr), out->len));
            ::companion_control_response_free(out);
            rewrite(answer);
            rewritten = answer.dump();
            *out = CoreResponse{reinterpret_cast<std::uint8_t*>(rewritten.data()), rewritten.size(), rewritten.size()};
            return 0;
        };
        f.companion_control_response_free = [](CoreResponse* buffer) noexcept -> std::uint32_t {
            // The address tells whose buffer this is. The rewritten answer belongs to a
            // std::string, so it is only cleared here and must not reach the core's free function.
            if (buffer->ptr == reinterpret_cast<std::uint8_t*>(rewritten.data())) {
                *buffer = CoreResponse{};
                return 0;
            }
            return ::companion_control_response_free(buffer);
        };
        return f;
    }
};

class BootstrapRecoveryTest : public ::testing::Test {
protected:
    BootstrapRecoveryTest() {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
        char pattern[] = "/tmp/vn-br-XXXXXX";
        directory = ::mkdtemp(pattern);
        descriptorPath = directory + "/stream-descriptor.json";
        recordPath = directory + "/bootstrap-recovery.json";
        // Has to come before publishDescriptor, which passes this identity to the writer.
        directoryIdentity = *pf::controlDirectoryIdentity(directory);
        publishDescriptor();
        auto opened =
            Authority::open("epoch-0001", "1.0.0", companion_contract::companion_control_v2_contract::capabilities(),
                            BootstrapWire::functions());
        EXPECT_TRUE(opened.has_value());
        authority = *opened;
    }
    ~BootstrapRecoveryTest() override {
        // The hooks are static and may refer to the fixture or to a test's locals, so they are
        // dropped before the fixture goes.
        BootstrapWire::duringCall = {};
        BootstrapWire::rewrite = {};
        authority->close();
        std::filesystem::remove_all(directory);
    }

    // Writes the descriptor (again): a new file identity, the same bytes.
    void publishDescriptor() {
        const auto written =
            pf::writeControlJSON(support::JSON{{"ownerEpoch", "E"}}, descriptorPath, 4096, directoryIdentity);
        ASSERT_TRUE(written.has_value());
        // The member follows the newest file, so a later record() passes as the rightful owner. A
        // test that wants a stale identity must copy it first.
        descriptorIdentity = *pf::controlFileIdentity(descriptorPath, directoryIdentity);
    }

    // Runs one action with the current descriptor identity; unless a predicate is given, the
    // caller is the owner at every check.
    std::expected<companion_contract::CompanionBootstrapRecoveryStatus, u::BootstrapRecoveryError> record(
        const std::string& action, std::function<bool()> ownerIsCurrent = [] { return true; }) {
        return u::recordBootstrapRecovery(action, kDigest, descriptorPath, directoryIdentity, descriptorIdentity,
                                          ownerIsCurrent, *authority);
    }

    std::optional<std::string> recordBytes() const {
        std::ifstream in(recordPath, std::ios::binary);
        // A missing file gives nullopt, which keeps it apart from a file that is there but empty.
        if (!in) return std::nullopt;
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    void storeRecord(const std::string& bytes) const {
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the mode is set.
        std::ofstream(recordPath, std::ios::binary | std::ios::trunc) << bytes;
        ::chmod(recordPath.c_str(), 0600);
    }

    std::string directory;
    std::string descriptorPath;
    std::string recordPath;
    pf::ControlDirectoryIdentity directoryIdentity;
    pf::ControlFileIdentity descriptorIdentity;
    std::shared_ptr<Authority> authority;
};

// Another kind of error gives nullopt and so never equals an expected message.
std::optional<std::string> controlMessage(const u::BootstrapRecoveryError& error) {
    if (const auto* control = std::get_if<ControlError>(&error)) return control->message;
    return std::nullopt;
}

// Follows one budget through its states: reserve spends it, inspect then reports it exhausted
// without writing, and ready makes it restartable again.
TEST_F(BootstrapRecoveryTest, ReserveWritesTheCoresRecordAndInspectLeavesIt) {
    ASSERT_FALSE(recordBytes());
    const auto reserved = record("reserve");
    ASSERT_TRUE(reserved.has_value());
    EXPECT_EQ(*reserved, companion_contract::CompanionBootstrapRecoveryStatus::restarting);
    ASSERT_EQ(BootstrapWire::budgetRequests.size(), 1u);
    // A reference into the vector, good only until the next request is added, so its checks come
    // before the inspect below.
    const support::JSON& first = BootstrapWire::budgetRequests[0];
    EXPECT_EQ(first["action"], "reserve");
    EXPECT_EQ(first["executable_sha256"], kDigest);
    // Checked separately because reading an absent key from a const JSON object is undefined; a
    // null value and a missing key are different things here.
    ASSERT_TRUE(first.contains("previous"));
    EXPECT_EQ(first["previous"], nullptr) << "no file sends null";

    const auto bytes = recordBytes();
    ASSERT_TRUE(bytes);
    // The order of keys has to be checked on the raw text, since the parsed object lists its keys
    // sorted whatever the file held.
    EXPECT_EQ(bytes->rfind(R"({"attempted":)", 0), 0u) << *bytes;
    const support::JSON stored = support::JSON::parse(*bytes);
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"attempted", "executableSHA256", "schemaVersion"}));
    EXPECT_EQ(stored["executableSHA256"], kDigest);
    EXPECT_EQ(*bytes, stored.dump()) << "compact with sorted keys";
    struct stat before {};
    ASSERT_EQ(::stat(recordPath.c_str(), &before), 0);
    // The mask drops the file type and keeps the permission and special bits, so a stray setuid
    // bit would show too.
    EXPECT_EQ(before.st_mode & 07777, 0600u);

    // Inspect hands the stored record back and writes nothing.
    const auto inspected = record("inspect");
    ASSERT_TRUE(inspected.has_value());
    // Exhausted because the reserve above has already used the one attempt.
    EXPECT_EQ(*inspected, companion_contract::CompanionBootstrapRecoveryStatus::exhausted);
    ASSERT_EQ(BootstrapWire::budgetRequests.size(), 2u);
    EXPECT_EQ(BootstrapWire::budgetRequests[1]["previous"], stored);
    struct stat after {};
    ASSERT_EQ(::stat(recordPath.c_str(), &after), 0);
    EXPECT_EQ(recordBytes(), bytes);
    // The same inode rules out a replaced file; the modification time below rules out the same
    // bytes written again in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // "ready" replaces the record with the core's next one.
    const auto ready = record("ready");
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, companion_contract::CompanionBootstrapRecoveryStatus::restartable);
    EXPECT_EQ(support::JSON::parse(*recordBytes())["attempted"], false);
}

// Checks the size limit from both sides and the kinds of stored record that must stop the action.
// In the refused cases the core must not be asked at all.
TEST_F(BootstrapRecoveryTest, StoredRecordBounds) {
    ASSERT_TRUE(record("reserve").has_value());
    const std::string compact = *recordBytes();
    BootstrapWire::budgetRequests.clear();

    // Exactly 4096 bytes (the record padded with white space) is read.
    storeRecord(compact + std::string(4096 - compact.size(), ' '));
    // White space after a JSON value is allowed, so the padding changes the size and not the
    // content: a record of 100 bytes would get 3996 spaces.
    ASSERT_TRUE(record("inspect").has_value());
    ASSERT_EQ(BootstrapWire::budgetRequests.size(), 1u);
    EXPECT_EQ(BootstrapWire::budgetRequests[0]["previous"], support::JSON::parse(compact));

    struct Case {
        std::string name;
        std::function<void()> prepare;
        // Selects the kind of error expected: the parser's own for broken text, the budget message
        // for the rest.
        bool parserError;
    };
    const std::vector<Case> cases{
        {"4097 bytes", [&] { storeRecord(compact + std::string(4097 - compact.size(), ' ')); }, false},
        {"an array", [&] { storeRecord("[1]"); }, false},
        {"not JSON", [&] { storeRecord("{\"attempted\":"); }, true},
        {"a link",
         [&] {
             // The target holds a good record, so the link itself is the only thing left to
             // refuse.
             std::filesystem::remove(recordPath);
             std::ofstream(directory + "/elsewhere.json") << compact;
             std::filesystem::create_symlink(directory + "/elsewhere.json", recordPath);
         },
         false},
        {"a directory",
         [&] {
             std::filesystem::remove(recordPath);
             std::filesystem::create_directory(recordPath);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(recordPath);
        c.prepare();
        BootstrapWire::budgetRequests.clear();
        // A bad record must not pass for an absent one. Absence would send a null "previous" and
        // could be granted, as in the test above.
        const auto outcome = record("reserve");
        ASSERT_FALSE(outcome.has_value());
        if (c.parserError) {
            EXPECT_TRUE(std::holds_alternative<norvalis::support::JsonError>(outcome.error()));
        } else {
            EXPECT_EQ(controlMessage(outcome.error()), "bootstrap recovery budget unavailable");
        }
        EXPECT_TRUE(BootstrapWire::budgetRequests.empty()) << "the core is not asked";
        // Applied to the link, this removes the link and not its target.
        std::filesystem::remove_all(recordPath);
    }
}

// Drives one action per case through a changed core answer, a replaced descriptor or a lost owner,
// then compares the message, whether the core was asked and whether the file changed.
TEST_F(BootstrapRecoveryTest, AnswersAndOwnershipCheckpoints) {
    // An unspent budget on disk, so that every "reserve" below is granted.
    ASSERT_TRUE(record("reserve").has_value());
    ASSERT_TRUE(record("ready").has_value());
    // The unspent record. A granted reserve stores a spent one, so any difference from these bytes
    // shows that a write took place.
    const std::string original = *recordBytes();

    struct Case {
        std::string name;
        std::string action;
        std::function<void(support::JSON&)> rewrite;
        std::function<void()> duringCall;
        // Replaces the descriptor on this call of the owner predicate (1:
        // before reading, 2: after the answer, 3: before writing, 4: after
        // synchronizing); 0 never.
        int replaceOnCheck;
        // The predicate refuses on this call; 0 never.
        int refuseOnCheck;
        std::optional<std::string> message;  // none: success
        bool coreAsked;
        // Can be true for a failed action: at the fourth check the new record is already on disk,
        // and the error does not bring the old one back.
        bool recordChanged;
    };
    // The word is captured by value, since the returned function is called long after withStatus
    // has ended.
    const auto withStatus = [](std::string word) { return [word](support::JSON& answer) { answer["status"] = word; }; };
    const auto bigRecord = [](support::JSON& answer) {
        // An empty padding is added first so that its key and quotes are in the measured size.
        // Each 'p' then adds one byte: a size of 120 takes 3977 of them to reach 4097.
        answer["record"]["padding"] = "";
        const std::size_t size = answer["record"].dump().size();
        answer["record"]["padding"] = std::string(4097 - size, 'p');
    };
    // The same filling to exactly 4096 bytes, the largest record still accepted.
    const auto fittingRecord = [](support::JSON& answer) {
        answer["record"]["padding"] = "";
        const std::size_t size = answer["record"].dump().size();
        answer["record"]["padding"] = std::string(4096 - size, 'p');
    };
    // The message tells how far the action came. Trouble with ownership or status up to the answer
    // gives the owner message; a missing or oversized record and failures at the two later checks
    // give the budget message.
    const std::string owner = "bootstrap recovery owner unavailable";
    const std::string budget = "bootstrap recovery budget unavailable";
    const std::vector<Case> cases{
        {"status paused", "reserve", withStatus("paused"), {}, 0, 0, owner, true, false},
        {"status of another kind", "inspect", [](support::JSON& a) { a["status"] = 1; }, {}, 0, 0, owner, true, false},
        {"an empty answer",
         "reserve",
         [](support::JSON& a) { a = support::JSON::object(); },
         {},
         0,
         0,
         owner,
         true,
         false},
        {"no record for reserve",
         "reserve",
         [](support::JSON& a) { a.erase("record"); },
         {},
         0,
         0,
         budget,
         true,
         false},
        {"no record is fine for inspect",
         "inspect",
         [](support::JSON& a) { a.erase("record"); },
         {},
         0,
         0,
         std::nullopt,
         true,
         false},
        {"a new record of 4097 bytes", "reserve", bigRecord, {}, 0, 0, budget, true, false},
        {"a new record of 4096 bytes", "reserve", fittingRecord, {}, 0, 0, std::nullopt, true, true},
        {"not the owner at the start", "reserve", {}, {}, 0, 1, owner, false, false},
        {"descriptor replaced before the answer",
         "reserve",
         {},
         [this] { publishDescriptor(); },
         0,
         0,
         owner,
         true,
         false},
        {"descriptor replaced before writing", "reserve", {}, {}, 3, 0, budget, true, false},
        {"descriptor replaced after synchronizing", "reserve", {}, {}, 4, 0, budget, true, true},
        {"owner lost after synchronizing", "reserve", {}, {}, 0, 4, budget, true, true},
        {"granted", "reserve", {}, {}, 0, 0, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases may have spent the budget or replaced the descriptor, so each case starts
        // again from the unspent record and a fresh descriptor.
        storeRecord(original);
        publishDescriptor();
        BootstrapWire::budgetRequests.clear();
        BootstrapWire::rewrite = c.rewrite;
        BootstrapWire::duringCall = c.duringCall;
        int checks = 0;
        auto predicate = [&] {
            // Counted before comparing, so the first call is 1 and a 0 in the table never matches.
            ++checks;
            // The predicate still says yes after the replacement, so only the comparison of file
            // identities can notice it.
            if (checks == c.replaceOnCheck) publishDescriptor();
            return checks != c.refuseOnCheck;
        };
        // The recorded identity is the one before any replacement.
        const auto recorded = descriptorIdentity;
        // recorded is a copy. The member is overwritten by publishDescriptor, so passing that
        // instead would make a replaced descriptor look like the recorded one.
        const auto outcome = u::recordBootstrapRecovery(c.action, kDigest, descriptorPath, directoryIdentity, recorded,
                                                        predicate, *authority);
        // Cleared before the assertions, because a failed ASSERT leaves the test at once and would
        // skip this.
        BootstrapWire::rewrite = {};
        BootstrapWire::duringCall = {};
        if (c.message) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(controlMessage(outcome.error()), c.message);
        } else {
            EXPECT_TRUE(outcome.has_value());
        }
        // Only the refusal at the first check ends before the core is asked; every other case
        // sends exactly one request.
        EXPECT_EQ(BootstrapWire::budgetRequests.size(), c.coreAsked ? 1u : 0u);
        EXPECT_EQ(*recordBytes() != original, c.recordChanged);
    }
}

}  // namespace bootstrap_recovery_test
}  // namespace norvalis::app::control_transport
