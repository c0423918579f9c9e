// The bootstrap recovery owner on a bridge with the real coordinator and the
// core's owner behind it: the owner check against the executable file on
// disk, the restart budget's record in the control directory, and the status
// the control facts carry.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridge_fixture.hpp"

namespace norvalis::app::control_bridge {

using support::rawValue;

namespace {

using namespace control_bridge_test;
using Budget = Bridge::BootstrapRecoveryBudgetResult;

// What a budget call answered: the status word, the `ControlError`'s text,
// or "passed through" for an error of the core, the parser or the disk.
std::string outcomeOf(const Budget& answer) {
    if (answer) return std::string(rawValue(*answer));
    if (const auto* control = std::get_if<control_transport::ControlError>(&answer.error())) return control->message;
    return "passed through";
}

constexpr const char* kOwnerUnavailable = "bootstrap recovery owner unavailable";
constexpr const char* kBudgetUnavailable = "bootstrap recovery budget unavailable";

class BootstrapRecoveryOwnerTest : public BridgeFixture {
protected:
    // A bridge measuring the fixture's executable copy, whose owner hook
    // answers `hookAnswer` for each call (counted).
    std::shared_ptr<Bridge> makeOwner() {
        auto configured = configuration();
        configured.hooks.bootstrapRecoveryOwnerIsCurrent = [this] {
            const int call = ++hookCalls;
            return hookAnswer(call);
        };
        auto made = make(configured, environment());
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }
    std::string recordPath() const { return controlRoot() + "/bootstrap-recovery.json"; }
    Budget budget(const std::shared_ptr<Bridge>& bridge, const char* action) {
        return drive(TestAccess::recoveryOwner(*bridge).budget(action));
    }
    bool ownerIsCurrent(const std::shared_ptr<Bridge>& bridge) {
        return drive(TestAccess::recoveryOwner(*bridge).isCurrent());
    }
    // Puts new bytes (or the same ones) in place under the same name, as an
    // installer does: a new file renamed over the old one.
    void replaceFile(const std::string& path, const std::string& bytes) {
        const std::string staged = path + ".staged";
        writeFile(staged, bytes);
        ::chmod(staged.c_str(), 0700);
        ASSERT_EQ(std::rename(staged.c_str(), path.c_str()), 0);
    }
    // A stored record the core accepts, padded with trailing white space
    // (still the same JSON object) to exactly `size` bytes.
    std::string paddedRecord(bool attempted, std::size_t size, const std::string& digest) {
        std::string text =
            support::JSON{{"attempted", attempted}, {"executableSHA256", digest}, {"schemaVersion", 1}}.dump();
        if (text.size() < size) text.append(size - text.size(), ' ');
        return text;
    }

    std::function<bool(int call)> hookAnswer = [](int) { return true; };
    std::atomic<int> hookCalls{0};
};

TEST_F(BootstrapRecoveryOwnerTest, TheOwnerIsTheDescriptorsPublisherRunningItsStartupExecutableWithTheHooksConsent) {
    struct Case {
        const char* name;
        std::function<bool(int)> hook;
        // Changes the world after construction.
        std::function<void(Bridge&)> change;
        bool owner;
        // What "reserve" answers afterwards: the budget itself looks at the
        // hook and the descriptor, not at the executable.
        const char* reserve;
    };
    const auto always = [](int) { return true; };
    const Case cases[] = {
        {"nothing changed", always, {}, true, "restarting"},
        {"the hook refuses", [](int) { return false; }, {}, false, kOwnerUnavailable},
        // The lease lost while the executable was being measured.
        {"the hook refuses its second call", [](int call) { return call != 2; }, {}, false, "restarting"},
        {"the executable replaced by a copy with the same bytes", always,
         [this](Bridge&) {
             const std::string path = executableCopy();
             replaceFile(path, readFile(path));
         },
         false, "restarting"},
        {"the executable rewritten in place", always,
         [this](Bridge&) {
             std::FILE* file = std::fopen(executableCopy().c_str(), "ab");
             ASSERT_NE(file, nullptr);
             std::fputc('x', file);
             std::fclose(file);
         },
         false, "restarting"},
        {"the executable removed", always, [this](Bridge&) { ::unlink(executableCopy().c_str()); }, false,
         "restarting"},
        {"the descriptor rewritten with the same bytes", always,
         [this](Bridge& bridge) { replaceFile(bridge.descriptorURL(), readFile(bridge.descriptorURL())); }, false,
         kOwnerUnavailable},
        {"the bridge stopped", always, [](Bridge& bridge) { bridge.stop(); }, false, kOwnerUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hookAnswer = c.hook;
        auto bridge = makeOwner();
        ASSERT_TRUE(bridge);
        ASSERT_TRUE(TestAccess::descriptor(*bridge).startupExecutable().sha256.has_value());
        if (c.change) c.change(*bridge);
        hookCalls = 0;
        EXPECT_EQ(ownerIsCurrent(bridge), c.owner);
        // Asked before and after the measurement; a refusal ends it at once.
        if (c.owner) {
            EXPECT_EQ(hookCalls.load(), 2);
        }
        hookCalls = 10;
        EXPECT_EQ(outcomeOf(budget(bridge, "reserve")), c.reserve);
        bridge->stop();
        // A descriptor no longer its own is left behind by the stop.
        ::unlink(bridge->descriptorURL().c_str());
        ::unlink(recordPath().c_str());
        ::unlink(executableCopy().c_str());
    }
}

TEST_F(BootstrapRecoveryOwnerTest, TheCoresBudgetIsKeptOnDiskAndInspectingNeverWrites) {
    auto bridge = makeOwner();
    ASSERT_TRUE(bridge);
    const std::string digest = *TestAccess::descriptor(*bridge).startupExecutable().sha256;
    const std::string spent = R"({"attempted":true,"executableSHA256":")" + digest + R"(","schemaVersion":1})";
    const std::string fresh = R"({"attempted":false,"executableSHA256":")" + digest + R"(","schemaVersion":1})";

    EXPECT_EQ(outcomeOf(budget(bridge, "inspect")), "restartable");
    EXPECT_FALSE(exists(recordPath()));

    // Taking the restart stores the core's record, compact with sorted keys,
    // private and on its own.
    EXPECT_EQ(outcomeOf(budget(bridge, "reserve")), "restarting");
    EXPECT_EQ(readFile(recordPath()), spent);
    struct stat status {};
    ASSERT_EQ(::lstat(recordPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_nlink, 1u);

    // The spent budget is read back; inspecting leaves the file as it was.
    const auto before = status;
    EXPECT_EQ(outcomeOf(budget(bridge, "inspect")), "exhausted");
    ASSERT_EQ(::lstat(recordPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_ino, before.st_ino);
    EXPECT_EQ(status.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // A second restart is the core's to refuse; the record stays.
    EXPECT_EQ(outcomeOf(budget(bridge, "reserve")), "passed through");
    EXPECT_EQ(readFile(recordPath()), spent);

    // Coming up ready gives the budget back.
    EXPECT_EQ(outcomeOf(budget(bridge, "ready")), "restartable");
    EXPECT_EQ(readFile(recordPath()), fresh);
    EXPECT_EQ(outcomeOf(budget(bridge, "inspect")), "restartable");
}

TEST_F(BootstrapRecoveryOwnerTest, AnUnusableStoredRecordStopsTheBudgetAndStaysAsItWas) {
    struct Case {
        const char* name;
        // The stored record, given the executable's digest; none: a link.
        std::function<std::optional<std::string>(const std::string& digest)> stored;
        const char* inspect;
        const char* reserve;
    };
    const Case cases[] = {
        {"4096 bytes", [this](const std::string& d) { return paddedRecord(true, 4096, d); }, "exhausted",
         "passed through"},
        {"4097 bytes", [this](const std::string& d) { return paddedRecord(false, 4097, d); }, kBudgetUnavailable,
         kBudgetUnavailable},
        {"a JSON array", [](const std::string&) { return std::string("[]"); }, kBudgetUnavailable, kBudgetUnavailable},
        {"not JSON", [](const std::string&) { return std::string("{\"attempted\":"); }, "passed through",
         "passed through"},
        {"a link to a good record", [](const std::string&) { return std::nullopt; }, kBudgetUnavailable,
         kBudgetUnavailable},
    };
    auto bridge = makeOwner();
    ASSERT_TRUE(bridge);
    const std::string digest = *TestAccess::descriptor(*bridge).startupExecutable().sha256;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(recordPath().c_str());
        auto bytes = c.stored(digest);
        if (bytes) {
            writeFile(recordPath(), *bytes);
        } else {
            const std::string target = root / "elsewhere.json";
            writeFile(target, paddedRecord(false, 0, digest));
            ASSERT_EQ(::symlink(target.c_str(), recordPath().c_str()), 0);
        }
        const std::string was = readFile(recordPath());
        EXPECT_EQ(outcomeOf(budget(bridge, "inspect")), c.inspect);
        EXPECT_EQ(outcomeOf(budget(bridge, "reserve")), c.reserve);
        EXPECT_EQ(readFile(recordPath()), was);
    }
}

TEST_F(BootstrapRecoveryOwnerTest, TheFactsCarryTheBudgetOnlyWhileStartupIsHeldByTheStoreAndNothingElseIsBusy) {
    struct Case {
        const char* name;
        bool blocked;
        bool hook;
        bool admissionFenced;
        // The stored record, given the digest; none: no file.
        std::function<std::optional<std::string>(const std::string&)> stored;
        // The "bootstrapRecovery" fact's status; none: no such fact.
        std::optional<std::string> status;
    };
    const auto noRecord = [](const std::string&) { return std::optional<std::string>(); };
    const Case cases[] = {
        {"held by the store", true, true, false, noRecord, "restartable"},
        {"not held by the store", false, true, false, noRecord, std::nullopt},
        {"the hook refuses", true, false, false, noRecord, std::nullopt},
        {"the capture admission fenced", true, true, true, noRecord, std::nullopt},
        {"the budget spent", true, true, false,
         [this](const std::string& d) { return std::optional<std::string>(paddedRecord(true, 0, d)); }, "exhausted"},
        // A failed inspection counts as no restart left.
        {"a record of 4097 bytes", true, true, false,
         [this](const std::string& d) { return std::optional<std::string>(paddedRecord(false, 4097, d)); },
         "exhausted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->startupBlocked = c.blocked;
        hookAnswer = [answer = c.hook](int) { return answer; };
        auto bridge = makeOwner();
        ASSERT_TRUE(bridge);
        const auto stored = c.stored(*TestAccess::descriptor(*bridge).startupExecutable().sha256);
        if (stored) writeFile(recordPath(), *stored);

        // Idle and not ready, as a start-up held by its store is.
        capture_state::CaptureSnapshot snapshot;
        snapshot.startupRecovery.gate = recording_contract::RecordingStartupRecovery::blocked;
        snapshot.admissionFenced = c.admissionFenced;
        const auto facts = drive(TestAccess::facts(*bridge).controlFacts(snapshot));
        ASSERT_TRUE(facts.has_value()) << facts.error().message;
        if (c.status) {
            EXPECT_EQ(facts->value("bootstrapRecovery", support::JSON()), (support::JSON{{"status", *c.status}}));
        } else {
            EXPECT_FALSE(facts->contains("bootstrapRecovery")) << facts->dump();
        }
        // Publishing inspects only.
        EXPECT_EQ(exists(recordPath()), stored.has_value());
        if (stored) {
            EXPECT_EQ(readFile(recordPath()), *stored);
        }

        // The companions see what the core projects from those facts.
        const auto projected = drive(TestAccess::facts(*bridge).companionStateProjection(snapshot));
        ASSERT_TRUE(projected.has_value()) << projected.error().message;
        const support::JSON* lifecycle = projected->contains("lifecycle") ? &(*projected)["lifecycle"] : nullptr;
        if (c.status) {
            ASSERT_NE(lifecycle, nullptr) << projected->dump();
            EXPECT_EQ(lifecycle->value("bootstrapRecovery", support::JSON()), (support::JSON{{"status", *c.status}}));
        } else if (lifecycle) {
            EXPECT_FALSE(lifecycle->contains("bootstrapRecovery")) << projected->dump();
        }
        bridge->stop();
        ::unlink(recordPath().c_str());
    }
}

// Start-up tells the budget "ready" only for a capture service that came up
// (recovery ready, its store no longer awaited, admission open) while this
// process is still the owner; a spent budget is then given back.
TEST_F(BootstrapRecoveryOwnerTest, ACaptureServiceThatCameUpGivesTheSpentBudgetBack) {
    struct Case {
        const char* name;
        recording_contract::RecordingStartupRecovery gate;
        bool awaitingBootstrap;
        bool admissionFenced;
        bool hook;
        bool givenBack;
    };
    const Case cases[] = {
        {"came up", recording_contract::RecordingStartupRecovery::ready, false, false, true, true},
        {"still recovering", recording_contract::RecordingStartupRecovery::recovering, false, false, true, false},
        {"the store still awaited", recording_contract::RecordingStartupRecovery::ready, true, false, true, false},
        {"admission fenced", recording_contract::RecordingStartupRecovery::ready, false, true, true, false},
        {"no longer the owner", recording_contract::RecordingStartupRecovery::ready, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hookAnswer = [](int) { return true; };
        auto bridge = makeOwner();
        ASSERT_TRUE(bridge);
        const std::string digest = *TestAccess::descriptor(*bridge).startupExecutable().sha256;
        // A restart was taken before this start.
        ASSERT_EQ(outcomeOf(budget(bridge, "reserve")), "restarting");
        const std::string spent = readFile(recordPath());
        ASSERT_EQ(spent, paddedRecord(true, 0, digest));
        service->nextSnapshot = capture_state::CaptureSnapshot{};
        service->nextSnapshot.startupRecovery.gate = c.gate;
        service->nextSnapshot.admissionFenced = c.admissionFenced;
        service->awaitingBootstrap = c.awaitingBootstrap;
        hookAnswer = [answer = c.hook](int) { return answer; };

        driveVoid(bridge->markBootstrapRecoveryReady());
        if (c.givenBack) {
            EXPECT_EQ(readFile(recordPath()), paddedRecord(false, 0, digest));
        } else {
            EXPECT_EQ(readFile(recordPath()), spent);
        }
        bridge->stop();
        ::unlink(recordPath().c_str());
    }
}

}  // namespace
}  // namespace norvalis::app::control_bridge
