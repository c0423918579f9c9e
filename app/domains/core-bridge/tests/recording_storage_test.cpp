// The recording handle's calls that need no open runtime: the pending-reset
// check and the counters against the real core on temporary storage, the
// reset predicate, the reset on a handle the core does not know, and the
// engine holder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_bridge_fixture.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {
namespace recording_storage_test {

namespace fs = std::filesystem;

// Runs against the real core, with the fixture's temporary storage standing in for an
// installation. Refusals come back as the unexpected side carrying the core's status number, so a
// caller can tell "no reset pending" (false) from "could not ask".
TEST(RecordingStorageResetPending, AsksTheCoreWithoutAnOpenRuntime) {
    bridge_testing::CoreBridgeStorage storage;
    // The slash counts too: 1 + 4,096 gives the 4,097 bytes named in the case below.
    const fs::path tooLong = "/" + std::string(4096, 'p');
    struct Case {
        const char* name;
        fs::path database;
        fs::path recordings;
        std::expected<bool, BridgeError> expected;
    };
    // The two bad paths must keep different statuses, 1 for the empty one and 3 for the long one.
    // Comparing the whole expected value catches a mix-up that a has_value check would miss.
    const std::vector<Case> cases = {
        {"fresh storage has no marker", storage.databasePath(), storage.recordingsPath(), false},
        {"an empty path goes as a null pointer", "", storage.recordingsPath(),
         std::unexpected(BridgeError{BridgeError::recordingStatus{1}})},
        {"a path of 4,097 bytes", tooLong, storage.recordingsPath(),
         std::unexpected(BridgeError{BridgeError::recordingStatus{3}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Recording::storageResetPending(c.database, c.recordings), c.expected) << c.name;
    }
    // Asking created nothing the open would then find.
    EXPECT_TRUE(fs::is_empty(storage.recordingsPath()));
}

struct PendingScript {
    static inline int calls = 0;
    // Reports success yet leaves the output flag untouched, which leaves the bridge with whatever
    // it put there before the call.
    static std::uint32_t answerWithoutWriting(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                                              std::uint8_t*) noexcept {
        ++calls;
        return 0;
    }
};

TEST(RecordingStorageResetPending, AFlagTheCoreLeavesAloneReadsAsPending) {
    CoreFunctions core;
    core.recording_storage_reset_pending = &PendingScript::answerWithoutWriting;
    // The true can't come from the stub, so it rests on the bridge starting its flag as pending.
    // Starting it at false would turn an unanswered question into "nothing to reset".
    EXPECT_EQ(Recording::storageResetPending("/d", "/r", core), true);
    EXPECT_EQ(PendingScript::calls, 1);
}

TEST(RecordingStorageRecovery, OnlyPhasesFourAndFiveAdmitAReset) {
    const auto phase = [](std::uint32_t kind) {
        // Only the second field varies between cases; 42 and the two ones are fixed filler, so a
        // changed answer can come only from the phase.
        return std::optional<::StorageRecoverySnapshot>(::StorageRecoverySnapshot{42, kind, 1, 1});
    };
    struct Case {
        std::optional<::StorageRecoverySnapshot> snapshot;
        bool admits;
    };
    // Phase 6 is listed so that a test for "4 or higher" would fail, and the missing snapshot so
    // that absence counts as a refusal.
    const std::vector<Case> cases = {
        {std::nullopt, false}, {phase(1), false}, {phase(2), false}, {phase(3), false},
        {phase(4), true},      {phase(5), true},  {phase(6), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Recording::storageRecoveryAdmitsReset(c.snapshot), c.admits)
            << (c.snapshot ? std::to_string(c.snapshot->kind) : "none");
    }
}

// The status arrives as a plain number, not wrapped in an expected value. A large unknown handle
// and handle 0 both give 5, with either value of the last argument.
TEST(RecordingStorageRecovery, AResetOnAHandleTheCoreDoesNotKnowReturnsItsStatus) {
    EXPECT_EQ(Recording::resetStorageForRecovery(987654321, 1, true), 5u);
    EXPECT_EQ(Recording::resetStorageForRecovery(0, 1, false), 5u);
}

TEST(RecordingEncryptionMetrics, TheCoreAnswersItsCountersAsAList) {
    const auto metrics = Recording::encryptionMetrics();
    ASSERT_TRUE(metrics.has_value());
    EXPECT_TRUE(nlohmann::json::parse(*metrics).is_array()) << *metrics;
}

// A response the core could not produce: the test owns the bytes and counts
// every time the bridge gives the buffer back.
struct ResponseScript {
    // The state is static because the core's table holds plain function pointers, which can't
    // carry an object along.
    static inline std::vector<std::uint8_t> bytes;
    static inline bool nullPointer = false;
    static inline std::uint64_t length = 0;
    static inline int frees = 0;
    static inline std::uint32_t status = 0;

    static void reset(std::uint64_t len, bool null = false, std::uint32_t answer = 0) {
        // A length of 0 still keeps one byte, so data() points at real storage and the zero-length
        // case differs from the null-pointer case.
        bytes.assign(len == 0 ? 1 : len, '1');
        nullPointer = null;
        length = len;
        frees = 0;
        status = answer;
    }
    // Fills the response whatever the status, as the bridge must cope with a refusal that also
    // leaves a buffer behind.
    static std::uint32_t fill(CoreResponse* out) noexcept {
        *out = CoreResponse{nullPointer ? nullptr : bytes.data(), length, bytes.size()};
        return status;
    }
    // Clears only the descriptor. The vector keeps owning the bytes, so releasing them here would
    // free them twice.
    static std::uint32_t free(CoreResponse* buffer) noexcept {
        ++frees;
        *buffer = CoreResponse{};
        return 0;
    }
};

// The accepted window is 1 to 1,048,576 bytes, both ends included. In the refusal case the pointer
// is null and the length 0, which alone would give invalidResponse; expecting status 4 fixes that
// the status is judged before the buffer.
TEST(RecordingEncryptionMetrics, AResponseOutsideItsWindowIsRefusedAndStillGivenBack) {
    CoreFunctions core;
    core.recording_encryption_metrics = &ResponseScript::fill;
    core.recording_response_free = &ResponseScript::free;
    const BridgeError invalid{BridgeError::invalidResponse{}};
    struct Case {
        const char* name;
        std::uint64_t length;
        bool nullPointer;
        std::uint32_t status;
        std::optional<BridgeError> error;
    };
    const std::vector<Case> cases = {
        {"one byte", 1, false, 0, std::nullopt},
        {"1,048,576 bytes", 1048576, false, 0, std::nullopt},
        {"0 bytes", 0, false, 0, invalid},
        {"a null pointer", 8, true, 0, invalid},
        {"1,048,577 bytes", 1048577, false, 0, invalid},
        {"a refusal", 0, true, 4, BridgeError{BridgeError::recordingStatus{4}}},
    };
    for (const auto& c : cases) {
        // Also sets the free count back to 0, so the check for one free at the end of the loop
        // counts this case alone.
        ResponseScript::reset(c.length, c.nullPointer, c.status);
        const auto taken = Recording::encryptionMetrics(core);
        if (c.error) {
            EXPECT_EQ(taken, std::unexpected(*c.error)) << c.name;
        } else {
            ASSERT_TRUE(taken.has_value()) << c.name;
            EXPECT_EQ(taken->size(), c.length) << c.name;
        }
        // Holds on every path: zero frees would leak the core's buffer, two would release it
        // twice.
        EXPECT_EQ(ResponseScript::frees, 1) << c.name;
    }
}

struct RetireScript {
    static inline std::vector<std::uint64_t> retired;
    static std::uint32_t retire(std::uint64_t handle) noexcept {
        retired.push_back(handle);
        // A nonzero status, so the test also covers a retire call that doesn't report success; the
        // holder still calls it just once.
        return 8;
    }
};

// The inner braces matter: each holder is destroyed at its closing brace, and retiring happens
// there. The list is never cleared, so the empty check for handle 0 has to come before handle 7 is
// held.
TEST(RecordingEngineHolder, RetiresAHeldHandleOnceAndNoneOtherwise) {
    CoreFunctions core;
    core.engine_retire_v3 = &RetireScript::retire;
    { Engine none(0, core); }
    EXPECT_TRUE(RetireScript::retired.empty());
    { Engine held(7, core); }
    EXPECT_EQ(RetireScript::retired, std::vector<std::uint64_t>{7});
    // The real core registers no engine: retiring an unknown one is harmless.
    { Engine unknown(5); }
}

}  // namespace recording_storage_test
}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
