/*
 * Drives the C interface with arguments it must refuse and pins the exact status of each refusal.
 * A case holds a ready-made call and its expected number, so an input with several faults shows
 * which check runs first. The later tests look at what a refused call leaves in its output, and at
 * how the release functions treat empty and inconsistent buffers. Status numbers belong to each
 * function: an unknown handle is 2 for many calls, yet 5 for the recovery reset.
 */
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norvalis/ffi/norvalis_core.h>

namespace {

// Seven characters plus the terminator. A length of 7 passes the whole object, which names no
// operation; a length of 1 passes only the opening brace, which is not a readable document; a
// length of 0 gives an empty argument with a non-null pointer.
const uint8_t kBytes[] = "{\"x\":1}";
// A request that recording_request can read, so on handle 0 it gets as far as the handle check and
// returns 2. Callers pass sizeof minus 1 to keep the terminator out of the document.
const uint8_t kRecordings[] = "{\"operation\":\"recordings\"}";

struct FrameCase {
    const char* name;
    // Takes no arguments: each row binds its own inputs, so functions with different signatures
    // fit in one table.
    std::function<uint32_t()> call;
    uint32_t status;
};

// One row per check order the frame must keep: out-pointer first, then the
// byte arguments in order, then the handle.
TEST(CallFrame, AnswersEachCheckInItsOrder) {
    // Shared by the rows that need a response buffer. No row succeeds, so it must still be empty
    // after every call.
    CoreResponse out{};
    // Gives the open calls a non-null place to write, so their rows get past the out-pointer
    // check. Its value is not examined in this test.
    uint64_t handle = 7;
    uint8_t flag = 0;
    // One byte more than 65536. The row using it expects 3 although handle 99 is unknown, so size
    // is checked before the handle is looked up.
    const std::vector<uint8_t> request_over(65537, ' ');
    // Passing 3 bytes makes an odd count, which cannot be whole 16-bit samples; passing 2 makes
    // one valid sample.
    const uint8_t pcm[3] = {};
    // The order differs between functions, and the rows fix that. recording_request reads the
    // document first: on handle 0, kBytes gives 3 but kRecordings gives 2.
    // companion_control_request looks up the handle before parsing, so an unreadable document on
    // handle 99 gives 2, though a null message still gives 1. Rows that capture by reference
    // depend on the locals above, which outlive the loop.
    const std::vector<FrameCase> cases = {
        {"auth_open null out", [] { return auth_open(kBytes, 1, kBytes, 1, nullptr); }, 1},
        {"auth_credential null out", [] { return auth_credential(1, 0, 1, nullptr); }, 1},
        {"auth_account_lifecycle null out", [] { return auth_account_lifecycle(1, nullptr); }, 1},
        {"auth_claim_account_cleanup null out", [] { return auth_claim_account_cleanup(1, nullptr); }, 1},
        {"automation_timing_parse_v1 null out", [] { return automation_timing_parse_v1(kBytes, 1, nullptr); }, 1},
        {"client_policy_evaluate_v1 null out", [] { return client_policy_evaluate_v1(kBytes, 1, nullptr); }, 1},
        {"audio source policy null out", [] { return companion_audio_source_policy_v1(kBytes, 1, nullptr); }, 1},
        {"companion_control_open null out", [] { return companion_control_open(kBytes, 1, nullptr); }, 1},
        {"companion_control_request null out", [] { return companion_control_request(1, kBytes, 1, nullptr); }, 1},
        {"companion_control_push null out", [] { return companion_control_push(1, 1, kBytes, 1, nullptr); }, 1},
        {"companion_control_encode null out", [] { return companion_control_encode(1, kBytes, 1, nullptr); }, 1},
        {"recording_open null out",
         [] { return recording_open_with_policy(1, kBytes, 1, kBytes, 1, nullptr, 0, 0, 0, nullptr); }, 1},
        {"recording_open with key null out",
         [] {
             return recording_open_with_policy_and_audio_key(1, kBytes, 1, kBytes, 1, nullptr, 0, 0, 0, nullptr, 0,
                                                             nullptr);
         },
         1},
        {"recording_request null out", [] { return recording_request(1, kBytes, 1, nullptr); }, 1},
        {"recording_requires_storage_reset null out", [] { return recording_requires_storage_reset(1, nullptr); }, 1},
        {"recording_storage_reset_pending null out",
         [] { return recording_storage_reset_pending(kBytes, 1, kBytes, 1, nullptr); }, 1},
        {"recording_storage_recovery_snapshot null out",
         [] { return recording_storage_recovery_snapshot(1, 0, nullptr); }, 1},
        {"recording_encryption_metrics null out", [] { return recording_encryption_metrics(nullptr); }, 1},

        {"auth_open null path", [&] { return auth_open(nullptr, 5, kBytes, 1, &handle); }, 3},
        {"auth_open empty home", [&] { return auth_open(kBytes, 1, kBytes, 0, &handle); }, 3},
        {"reset pending null root", [&] { return recording_storage_reset_pending(nullptr, 1, kBytes, 1, &flag); }, 1},
        {"odd PCM on unknown handle", [&] { return recording_ingest_pcm16le(99, kBytes, 1, 1, pcm, 3, 1, 0); }, 3},
        {"lane 3 on unknown handle", [&] { return recording_ingest_pcm16le(99, kBytes, 1, 3, pcm, 2, 1, 0); }, 3},
        {"generation 0 on unknown handle", [&] { return recording_ingest_pcm16le(99, kBytes, 1, 1, pcm, 2, 0, 0); }, 3},
        {"valid PCM on unknown handle", [&] { return recording_ingest_pcm16le(99, kBytes, 1, 1, pcm, 2, 1, 0); }, 2},
        {"request over its ceiling on unknown handle",
         [&] { return recording_request(99, request_over.data(), request_over.size(), &out); }, 3},
        {"valid request on handle 0", [&] { return recording_request(0, kRecordings, sizeof kRecordings - 1, &out); },
         2},
        {"unreadable request on handle 0", [&] { return recording_request(0, kBytes, 7, &out); }, 3},
        {"encode: unknown handle before null message", [&] { return companion_control_encode(99, nullptr, 0, &out); },
         2},
        {"request: null message before unknown handle", [&] { return companion_control_request(99, nullptr, 0, &out); },
         1},
        {"request: unreadable document on unknown handle",
         [&] { return companion_control_request(99, kBytes, 1, &out); }, 2},
        {"push: empty bytes before unknown handle", [&] { return companion_control_push(99, 1, kBytes, 0, &out); }, 3},
        {"client policy over its ceiling with null bytes",
         [] { return client_policy_json_validate_v1(nullptr, 16777217); }, 2},
        {"update document over its ceiling", [] { return update_json_validate_v1(nullptr, 1048577); }, 2},
        {"update document empty", [] { return update_json_validate_v1(kBytes, 0); }, 4},
        {"generation: empty channel",
         [] { return update_generation_validate_v1(kBytes, 0, kBytes, 1, kBytes, 1, kBytes, 1); }, 6},
        {"generation: null manifest",
         [] { return update_generation_validate_v1(kBytes, 1, kBytes, 1, kBytes, 1, nullptr, 1); }, 1},
        {"recovery reset on handle 0", [] { return recording_storage_recovery_reset(0, 1, 0); }, 5},
        {"recovery snapshot on handle 0",
         [] {
             // A real output structure gets the call past the null check, so the 2 comes from
             // handle 0.
             StorageRecoverySnapshot snapshot{};
             return recording_storage_recovery_snapshot(0, 0, &snapshot);
         },
         2},
        {"engine_retire_v3 on 0", [] { return engine_retire_v3(0); }, 2},
        {"engine_retire_v3 on 1", [] { return engine_retire_v3(1); }, 2},
        {"cleanup outcome 2 on handle 0", [] { return auth_complete_account_cleanup(0, 1, 1, 2); }, 4},
        {"cleanup outcome 1 on handle 0", [] { return auth_complete_account_cleanup(0, 1, 1, 1); }, 2},
        {"auth mode 3 on unknown handle", [&] { return auth_credential(99, 3, 5000, &out); }, 2},
        {"recording_close unknown", [] { return recording_close(99); }, 2},
        {"companion_control_close unknown", [] { return companion_control_close(99); }, 2},
        {"auth_close unknown", [] { return auth_close(99); }, 2},
        {"auth_invalidate on 0", [] { return auth_invalidate(0); }, 2},
        {"open with a relative root",
         [&] {
             // Two bytes without a leading slash: the path is refused with 3.
             return recording_open_with_policy(1, reinterpret_cast<const uint8_t*>("db"), 2, kBytes, 1, nullptr, 0, 0,
                                               0, &handle);
         },
         3},
        {"open with flags but no fingerprint",
         [&] {
             // "/a" is absolute, so the path check passes and the non-zero flag without a
             // fingerprint is what gets refused.
             const auto* path = reinterpret_cast<const uint8_t*>("/a");
             return recording_open_with_policy(1, path, 2, path, 2, nullptr, 0, 1, 0, &handle);
         },
         3},
        {"open with a null 32-byte key",
         [&] {
             // A null pointer with a non-zero length answers 1, whereas a readable key of the
             // wrong length answers 3 in the next row.
             const auto* path = reinterpret_cast<const uint8_t*>("/a");
             return recording_open_with_policy_and_audio_key(1, path, 2, path, 2, nullptr, 0, 0, 0, nullptr, 32,
                                                             &handle);
         },
         1},
        {"open with a 16-byte key",
         [&] {
             const auto* path = reinterpret_cast<const uint8_t*>("/a");
             const uint8_t key[16] = {};
             return recording_open_with_policy_and_audio_key(1, path, 2, path, 2, nullptr, 0, 0, 0, key, 16, &handle);
         },
         3},
        {"open with an unknown credential source",
         [&] {
             // Everything but the credential handle is acceptable here, which isolates the lookup
             // of handle 99 as the source of the 2.
             const auto* path = reinterpret_cast<const uint8_t*>("/a");
             return recording_open_with_policy(99, path, 2, path, 2, nullptr, 0, 0, 0, &handle);
         },
         2},
    };
    // Expectations do not stop the loop, so one run reports every row that differs, labelled by
    // its name.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.status) << c.name;
        EXPECT_EQ(out.ptr, nullptr) << c.name;
    }
}

TEST(CallFrame, InitialisesOutputsBeforeRefusing) {
    // Starts with non-zero junk so that zeros afterwards can only have been written by the refused
    // call. The address 1 is a marker and must never be dereferenced or released.
    CoreResponse out{reinterpret_cast<uint8_t*>(1), 1, 1};
    EXPECT_EQ(recording_request(0, nullptr, 0, &out), 1u);
    EXPECT_EQ(out.ptr, nullptr);
    EXPECT_EQ(out.len, 0u);
    EXPECT_EQ(out.cap, 0u);

    // Starts at 7, so reading 0 proves that a failed open overwrites the caller's old handle.
    uint64_t handle = 7;
    EXPECT_EQ(auth_open(nullptr, 0, nullptr, 0, &handle), 3u);
    EXPECT_EQ(handle, 0u);

    // Starts at the opposite of the expected value, so the 1 must come from the call itself.
    uint8_t flag = 0;
    EXPECT_EQ(recording_storage_reset_pending(nullptr, 0, nullptr, 0, &flag), 1u);
    EXPECT_EQ(flag, 1u);  // pessimistic: reads as reset pending

    StorageRecoverySnapshot snapshot{5, 5, 5, 5};
    EXPECT_EQ(recording_storage_recovery_snapshot(0, 0, &snapshot), 2u);
    EXPECT_EQ(snapshot.token, 0u);
    EXPECT_EQ(snapshot.cleared, 0u);

    // Both buffers hold junk and the second is the one inspected, showing that clearing goes
    // beyond the first.
    PolicyReduction reduction{{reinterpret_cast<uint8_t*>(1), 1, 1}, {reinterpret_cast<uint8_t*>(1), 1, 1}};
    EXPECT_EQ(client_policy_evaluate_v1(nullptr, 0, &reduction), 1u);
    EXPECT_EQ(reduction.second.ptr, nullptr);
}

struct FreeCase {
    const char* name;
    std::function<uint32_t(CoreResponse*)> release;
    uint32_t malformed_status;
    // Whether a refused release also empties the caller's buffer. Only the auth row does; the
    // other two must leave pointer and length as they were.
    bool clears_malformed;
};

TEST(ResponseFree, TreatsEmptyWellFormedAndMalformedBuffers) {
    const std::vector<FreeCase> cases = {
        {"recording", recording_response_free, 3, false},
        {"companion", companion_control_response_free, 3, false},
        {"auth", auth_response_free, 5, true},
    };
    // Lives on the stack, so a release function that tried to free it instead of refusing would
    // corrupt the process.
    uint8_t byte = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.release(nullptr), 1u) << c.name;
        // An all-zero response is valid to release, which lets a caller release unconditionally
        // after a call that produced nothing.
        CoreResponse empty{};
        EXPECT_EQ(c.release(&empty), 0u) << c.name;

        // Length 10 exceeds capacity 5, which no real allocation can have.
        CoreResponse malformed{&byte, 10, 5};
        EXPECT_EQ(c.release(&malformed), c.malformed_status) << c.name;
        if (c.clears_malformed) {
            EXPECT_EQ(malformed.ptr, nullptr) << c.name;
            EXPECT_EQ(malformed.len, 0u) << c.name;
        } else {
            EXPECT_EQ(malformed.ptr, &byte) << c.name;
            EXPECT_EQ(malformed.len, 10u) << c.name;
        }
        // A capacity of 4 with no pointer is inconsistent too. Only a non-zero status is required,
        // not a particular one.
        CoreResponse no_pointer{nullptr, 0, 4};
        EXPECT_NE(c.release(&no_pointer), 0u) << c.name;
    }

    EXPECT_EQ(reduction_free_v1(nullptr), 1u);
    PolicyReduction empty{};
    EXPECT_EQ(reduction_free_v1(&empty), 0u);
    // The first buffer is empty and acceptable, so the 9 shows that the second is checked as well;
    // its pointer must survive the refusal.
    PolicyReduction malformed{{}, {&byte, 10, 5}};
    EXPECT_EQ(reduction_free_v1(&malformed), 9u);
    EXPECT_EQ(malformed.second.ptr, &byte);
}

}  // namespace
