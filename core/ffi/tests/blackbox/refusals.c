/* Refused arguments, for every function of the interface that takes one:
 * null pointers, empty and oversized lengths, text that is not UTF-8, and
 * handles that are 0, unknown or closed. Each call answers its status and
 * leaves its outputs as the interface promises for a failure: responses
 * empty, out handles 0, recording flags 1, timings at their defaults. */
#include <string.h>

#include "blackbox.h"

/* Runs a table of deliberately bad calls against the interface and checks both the status and the
   outputs of each. A row pairs a small function that takes no arguments with the status it must
   return and the one output it hands over. check_refusals fills the shared statics below, then for
   each row arms the outputs, makes the call, compares the status and has outputs_hold compare the
   outputs. Because the row functions reach handles, buffers and outputs through these statics,
   none of them may run before check_refusals has set up g_h and g_huge. A failing row is reported
   and the loop goes on; the process exits with 1 only after the last row. */
static struct RefusalHandles g_h;

/* The outputs the rows write to; a row names the one it hands over. */
enum Output { OUT_NONE, OUT_RESPONSE, OUT_REDUCTION, OUT_HANDLE, OUT_FLAG, OUT_SNAPSHOT, OUT_TIMING };

/* These six outputs are shared by all rows and keep whatever the last call wrote, so each row
   depends on arm_outputs having run just before it. */
static CoreResponse g_out;
/* Holds two response buffers, first and second; a refusal has to empty both. */
static PolicyReduction g_reduction;
static uint64_t g_handle;
static uint8_t g_flag;
static StorageRecoverySnapshot g_snapshot;
static AutomationTimingV1 g_timing;

/* 0xC3 opens a two-byte UTF-8 sequence and must be followed by a byte from 0x80 to 0xBF. 0x28 is
   outside that range, so the pair is invalid although its length of 2 is acceptable. */
static const uint8_t kBad[] = {0xC3, 0x28};
/* Four bytes are two 16-bit samples. Rows claim 4, 3 or 0 of them, so the length argument alone
   makes the audio good or bad. */
static const uint8_t kPcm[4] = {0};
/* A well-formed request, so that a row using it is refused for its handle, its null output or its
   claimed length and not for its text. */
static const char kRecordings[] = "{\"operation\":\"recordings\"}";
/* The two paths are proper text of ordinary length, which leaves another argument as the reason
   for the refusal in rows that pass them whole. */
static const char kDatabase[] = "/tmp/norvalis-blackbox-refused/Core/core.db";
static const char kRecordingsDir[] = "/tmp/norvalis-blackbox-refused/Recordings";
/* Passed whole by the recovery policy rows that test the handle. policy_empty passes the same
   pointer with length 0, so there only the length is at fault. */
static const char kFingerprint[] = "v1:0000000000000000000000000000000000000000000000000000000000000000";
/* C fills the 31 bytes after the first with zero, giving 32 readable bytes. keyed_short_key claims
   31 of them, so the claimed length is wrong while the memory is not. */
static const uint8_t kKey[32] = {1};
/* Stands for a handle that was never issued. The unknown-handle rows rely on the interface not
   having given out this number during the run. */
static const uint64_t kUnknown = 987654321;

/* One buffer past every ceiling of the interface (16 MiB + 1), so that an
 * oversized length always points at readable bytes. */
enum { kHuge = 16777217 };
/* NULL until check_refusals allocates it and NULL again afterwards. It holds only the letter a and
   has no terminator, so it is valid UTF-8 at whatever length a row claims, up to kHuge. */
static uint8_t* g_huge;

/* Takes the terminating zero off the array size: kRecordings occupies 27 bytes, so LEN gives 26.
   It works on arrays only; given a pointer, sizeof would measure the pointer and the length would
   be wrong without an error. */
#define LEN(text) (sizeof(text) - 1)

/* Credentials. */
static uint32_t supports_null_executable(void) { return auth_supports_app_server(NULL, 4, U8("/h"), 2); }
/* The pointer is good and the length is 0, which is how the empty rows throughout are built. The
   four app-server rows expect 0 because this call answers a question, and a bad argument has to
   come out as no. */
static uint32_t supports_empty_home(void) { return auth_supports_app_server(U8("/x"), 2, U8("/h"), 0); }
/* 4097 is 4096 + 1, the length the path rows use for too long. The bytes behind it are readable
   plain letters, so length is the only thing wrong with them. */
static uint32_t supports_long_executable(void) { return auth_supports_app_server(g_huge, 4097, U8("/h"), 2); }
static uint32_t supports_bad_home(void) { return auth_supports_app_server(U8("/x"), 2, kBad, sizeof kBad); }
/* With no output handed over, the row is marked OUT_NONE and every armed output has to stay as it
   was. */
static uint32_t auth_open_null_out(void) { return auth_open(U8("/x"), 2, U8("/h"), 2, NULL); }
/* A null path is expected to give 3 here, the same as an empty, overlong or badly encoded one.
   recording_open_with_policy gives 1 for a null path, so the codes cannot be carried over from one
   function to another. */
static uint32_t auth_open_null_executable(void) { return auth_open(NULL, 2, U8("/h"), 2, &g_handle); }
static uint32_t auth_open_empty_home(void) { return auth_open(U8("/x"), 2, U8("/h"), 0, &g_handle); }
static uint32_t auth_open_long_home(void) { return auth_open(U8("/x"), 2, g_huge, 4097, &g_handle); }
static uint32_t auth_open_bad_executable(void) { return auth_open(kBad, sizeof kBad, U8("/h"), 2, &g_handle); }
/* The handle is live, so the missing output is what gets refused; the status is 1 and not the 2 of
   a bad handle. */
static uint32_t credential_null_out(void) { return auth_credential(g_h.auth, 0, 1000, NULL); }
static uint32_t credential_zero(void) { return auth_credential(0, 0, 1000, &g_out); }
static uint32_t credential_unknown(void) { return auth_credential(kUnknown, 0, 1000, &g_out); }
/* Relies on the caller having closed this source already. A closed handle must be answered like
   one that never existed, with 2. */
static uint32_t credential_closed(void) { return auth_credential(g_h.closed_auth, 0, 1000, &g_out); }
/* The handle is live, so the mode is the argument at fault and the status is 4. */
static uint32_t credential_mode_3(void) { return auth_credential(g_h.auth, 3, 1000, &g_out); }
/* Two faults at once, to pin the order of the checks: mode 3 alone gives 4, but with handle 0 the
   answer must be 2, so the handle is judged before the mode. */
static uint32_t credential_mode_3_zero(void) { return auth_credential(0, 3, 1000, &g_out); }
static uint32_t auth_free_null(void) { return auth_response_free(NULL); }
/* A null pointer with length and capacity 5 contradicts itself and is refused with 5. Unlike the
   companion and recording releases, this one must set both words to 0 even while refusing. */
static uint32_t auth_free_malformed(void) {
    /* Words are cleared even so: the buffer is not the caller's to reuse. */
    CoreResponse buffer = {NULL, 5, 5};
    const uint32_t status = auth_response_free(&buffer);
    /* 99 is not an expected status in the table, so words left uncleared turn up as a status
       mismatch in the report. */
    return buffer.len == 0 && buffer.cap == 0 ? status : 99;
}
static uint32_t lifecycle_null_out(void) { return auth_account_lifecycle(g_h.auth, NULL); }
static uint32_t lifecycle_zero(void) { return auth_account_lifecycle(0, &g_out); }
static uint32_t lifecycle_unknown(void) { return auth_account_lifecycle(kUnknown, &g_out); }
static uint32_t lifecycle_closed(void) { return auth_account_lifecycle(g_h.closed_auth, &g_out); }
static uint32_t claim_null_out(void) { return auth_claim_account_cleanup(g_h.auth, NULL); }
static uint32_t claim_zero(void) { return auth_claim_account_cleanup(0, &g_out); }
static uint32_t claim_closed(void) { return auth_claim_account_cleanup(g_h.closed_auth, &g_out); }
/* Handle 0 and outcome 2 are both bad, and 4 is expected, so the outcome is judged before the
   handle. This is the reverse of auth_credential, where the handle comes first. */
static uint32_t complete_outcome_2(void) { return auth_complete_account_cleanup(0, 1, 1, 2); }
/* The same call with outcome 0 leaves the handle as the fault, and the status becomes 2. Read
   together with the row above it, this shows that the 4 came from the outcome. */
static uint32_t complete_zero(void) { return auth_complete_account_cleanup(0, 1, 1, 0); }
static uint32_t complete_closed(void) { return auth_complete_account_cleanup(g_h.closed_auth, 1, 1, 0); }
static uint32_t invalidate_zero(void) { return auth_invalidate(0); }
static uint32_t invalidate_closed(void) { return auth_invalidate(g_h.closed_auth); }
/* The observer is null as well, yet the status must be 2, the one for a bad handle. */
static uint32_t observer_zero(void) { return auth_set_observer(0, NULL); }
static uint32_t observer_closed(void) { return auth_set_observer(g_h.closed_auth, NULL); }
static uint32_t diagnostic_observer_unknown(void) { return auth_set_diagnostic_observer(kUnknown, NULL); }
static uint32_t diagnostic_observer_closed(void) { return auth_set_diagnostic_observer(g_h.closed_auth, NULL); }
static uint32_t auth_close_zero(void) { return auth_close(0); }
/* Closing twice is an error and not a quiet success: the second close gets 2, as handle 0 does. */
static uint32_t auth_close_closed(void) { return auth_close(g_h.closed_auth); }

/* Timing and policy. */
static uint32_t timing_null_out(void) { return automation_timing_parse_v1(U8("{}"), 2, NULL); }
/* Even with null input the output record must be written: outputs_hold wants the values of
   automation_timing_default_v1 in it after each refusal that was handed the record. */
static uint32_t timing_null_json(void) { return automation_timing_parse_v1(NULL, 2, &g_timing); }
/* 65537 is 64 KiB + 1. The letters are no JSON document either, but 2 is expected and not the 4 of
   bad text, so the size is judged before the content. */
static uint32_t timing_oversized(void) { return automation_timing_parse_v1(g_huge, 65537, &g_timing); }
/* Zero bytes behind a good pointer count as a bad document, status 4, and not as a missing one,
   status 1. */
static uint32_t timing_empty(void) { return automation_timing_parse_v1(U8("{}"), 0, &g_timing); }
static uint32_t timing_bad(void) { return automation_timing_parse_v1(kBad, sizeof kBad, &g_timing); }
static uint32_t client_validate_null(void) { return client_policy_json_validate_v1(NULL, 2); }
/* Here the whole of g_huge is claimed, which is why the buffer has to be this large; the other
   oversized rows claim less of it. */
static uint32_t client_validate_oversized(void) { return client_policy_json_validate_v1(g_huge, kHuge); }
/* Null and oversized together must give 2, while null with length 2 gives 1. The size is therefore
   judged before the pointer. */
static uint32_t client_validate_oversized_null(void) { return client_policy_json_validate_v1(NULL, kHuge); }
static uint32_t client_validate_empty(void) { return client_policy_json_validate_v1(U8("{}"), 0); }
static uint32_t client_validate_bad(void) { return client_policy_json_validate_v1(kBad, sizeof kBad); }
static uint32_t evaluate_null_out(void) { return client_policy_evaluate_v1(U8("{}"), 2, NULL); }
static uint32_t evaluate_null_json(void) { return client_policy_evaluate_v1(NULL, 2, &g_reduction); }
/* Evaluation already refuses 65537 bytes, while the row for client_policy_json_validate_v1 goes up
   to 16 MiB + 1. The two functions take the same kind of text under different ceilings. */
static uint32_t evaluate_oversized(void) { return client_policy_evaluate_v1(g_huge, 65537, &g_reduction); }
static uint32_t evaluate_empty(void) { return client_policy_evaluate_v1(U8("{}"), 0, &g_reduction); }
static uint32_t evaluate_bad(void) { return client_policy_evaluate_v1(kBad, sizeof kBad, &g_reduction); }
static uint32_t update_null(void) { return update_json_validate_v1(NULL, 2); }
/* 1048577 is 1 MiB + 1, the ceiling for update documents plus one byte. */
static uint32_t update_oversized(void) { return update_json_validate_v1(g_huge, 1048577); }
static uint32_t update_oversized_null(void) { return update_json_validate_v1(NULL, 1048577); }
static uint32_t update_empty(void) { return update_json_validate_v1(U8("{}"), 0); }
static uint32_t update_bad(void) { return update_json_validate_v1(kBad, sizeof kBad); }
/* Passes its arguments straight on and exists to keep the rows short. The four pointer and length
   pairs have identical types, so swapping two of them would compile without complaint; the order
   is channel, platform, active generation, manifest. */
static uint32_t generation(const uint8_t* channel, uint64_t channel_len, const uint8_t* platform, uint64_t platform_len,
                           const uint8_t* active, uint64_t active_len, const uint8_t* manifest, uint64_t manifest_len) {
    return update_generation_validate_v1(channel, channel_len, platform, platform_len, active, active_len, manifest,
                                         manifest_len);
}
/* Only the first pair is oversized. The next row puts its fault in the last pair, so between them
   both ends of the argument list are covered. */
static uint32_t generation_oversized_channel(void) {
    return generation(g_huge, 1048577, U8("p"), 1, U8("{}"), 2, U8("{}"), 2);
}
/* The manifest is null and too long at once, and the status must be 2 and not 1: as in
   update_json_validate_v1, size goes before the null check. */
static uint32_t generation_oversized_null_manifest(void) {
    return generation(U8("c"), 1, U8("p"), 1, U8("{}"), 2, NULL, 1048577);
}
static uint32_t generation_null_platform(void) { return generation(U8("c"), 1, NULL, 1, U8("{}"), 2, U8("{}"), 2); }
static uint32_t generation_null_active(void) { return generation(U8("c"), 1, U8("p"), 1, NULL, 2, U8("{}"), 2); }
/* An empty channel or platform gives 6, whereas an empty active generation or manifest gives 4,
   the status that empty documents also get from update_json_validate_v1. */
static uint32_t generation_empty_channel(void) { return generation(U8("c"), 0, U8("p"), 1, U8("{}"), 2, U8("{}"), 2); }
static uint32_t generation_empty_platform(void) { return generation(U8("c"), 1, U8("p"), 0, U8("{}"), 2, U8("{}"), 2); }
static uint32_t generation_empty_active(void) { return generation(U8("c"), 1, U8("p"), 1, U8("{}"), 0, U8("{}"), 2); }
static uint32_t generation_empty_manifest(void) { return generation(U8("c"), 1, U8("p"), 1, U8("{}"), 2, U8("{}"), 0); }
/* Invalid UTF-8 in the channel or platform has its own status, 3, apart from the 6 for an empty
   one. The literal 2 is the size of kBad. */
static uint32_t generation_bad_channel(void) { return generation(kBad, 2, U8("p"), 1, U8("{}"), 2, U8("{}"), 2); }
static uint32_t generation_bad_platform(void) { return generation(U8("c"), 1, kBad, 2, U8("{}"), 2, U8("{}"), 2); }
static uint32_t reduction_free_null(void) { return reduction_free_v1(NULL); }
/* The first buffer is left all zero and only the second contradicts itself, with a null pointer
   and length 3. The expected 9 thus shows that the release looks at both halves. */
static uint32_t reduction_free_malformed(void) {
    PolicyReduction buffer;
    memset(&buffer, 0, sizeof buffer);
    buffer.second.len = 3;
    const uint32_t status = reduction_free_v1(&buffer);
    /* The refused pair has to keep its length of 3; if the call cleared it, the row would return
       99 and fail. */
    return buffer.second.len == 3 ? status : 99;
}
static uint32_t sources_null_out(void) { return companion_audio_source_policy_v1(U8("{}"), 2, NULL); }
static uint32_t sources_null_json(void) { return companion_audio_source_policy_v1(NULL, 2, &g_out); }
static uint32_t sources_empty(void) { return companion_audio_source_policy_v1(U8("{}"), 0, &g_out); }
/* 1025 is 1024 + 1. Too long and empty share status 3 here and bad encoding gives 4, unlike the
   timing parser, where too long is 2 and empty is 4. */
static uint32_t sources_oversized(void) { return companion_audio_source_policy_v1(g_huge, 1025, &g_out); }
static uint32_t sources_bad(void) { return companion_audio_source_policy_v1(kBad, sizeof kBad, &g_out); }

/* Companion control. */
static const char kOffer[] =
    "{\"ownerEpoch\":\"epoch-0003\",\"companionVersion\":\"1.0.0\",\"capabilities\":[\"recording.control.v2\"]}";
/* Valid text for the rows that test the handle or the null output. owner_request_empty uses the
   same pointer with length 0. */
static const char kOpenConnection[] = "{\"operation\":\"open_connection\"}";
static const char kMessage[] = "{\"id\":\"1\",\"jsonrpc\":\"2.0\",\"result\":{}}";
/* The offer is complete and well formed, leaving the null out handle as the fault. */
static uint32_t owner_open_null_out(void) { return companion_control_open(U8(kOffer), LEN(kOffer), NULL); }
static uint32_t owner_open_null(void) { return companion_control_open(NULL, 2, &g_handle); }
static uint32_t owner_open_empty(void) { return companion_control_open(U8(kOffer), 0, &g_handle); }
/* 16385 is 16 KiB + 1, a far lower ceiling than the 2 MiB that applies to requests on an opened
   owner. */
static uint32_t owner_open_oversized(void) { return companion_control_open(g_huge, 16385, &g_handle); }
static uint32_t owner_open_bad(void) { return companion_control_open(kBad, sizeof kBad, &g_handle); }
static uint32_t owner_request_null_out(void) {
    return companion_control_request(g_h.companion, U8(kOpenConnection), LEN(kOpenConnection), NULL);
}
static uint32_t owner_request_null(void) { return companion_control_request(g_h.companion, NULL, 2, &g_out); }
static uint32_t owner_request_empty(void) {
    return companion_control_request(g_h.companion, U8(kOpenConnection), 0, &g_out);
}
/* The handle is unknown and the length is 2 MiB + 1. Status 3 instead of 2 shows that the length
   is judged before the handle is looked up. */
static uint32_t owner_request_oversized_unknown(void) {
    return companion_control_request(kUnknown, g_huge, 2097153, &g_out);
}
/* Uses the live owner, so status 3 comes from the text; a bad handle would have given 2. */
static uint32_t owner_request_bad(void) { return companion_control_request(g_h.companion, kBad, sizeof kBad, &g_out); }
static uint32_t owner_request_zero(void) {
    return companion_control_request(0, U8(kOpenConnection), LEN(kOpenConnection), &g_out);
}
static uint32_t owner_request_unknown(void) {
    return companion_control_request(kUnknown, U8(kOpenConnection), LEN(kOpenConnection), &g_out);
}
static uint32_t owner_request_closed(void) {
    return companion_control_request(g_h.closed_companion, U8(kOpenConnection), LEN(kOpenConnection), &g_out);
}
static uint32_t push_null_out(void) { return companion_control_push(g_h.companion, 1, U8("x"), 1, NULL); }
static uint32_t push_null(void) { return companion_control_push(g_h.companion, 1, NULL, 1, &g_out); }
static uint32_t push_empty(void) { return companion_control_push(g_h.companion, 1, U8("x"), 0, &g_out); }
/* Pins the same order as for requests, at 1 MiB + 1: the length is refused with 3 before the
   unknown handle can give 2. */
static uint32_t push_oversized_unknown(void) { return companion_control_push(kUnknown, 1, g_huge, 1048577, &g_out); }
static uint32_t push_zero(void) { return companion_control_push(0, 1, U8("x"), 1, &g_out); }
static uint32_t push_closed(void) { return companion_control_push(g_h.closed_companion, 1, U8("x"), 1, &g_out); }
static uint32_t encode_null_out(void) {
    return companion_control_encode(g_h.companion, U8(kMessage), LEN(kMessage), NULL);
}
static uint32_t encode_null(void) { return companion_control_encode(g_h.companion, NULL, 2, &g_out); }
static uint32_t encode_empty(void) { return companion_control_encode(g_h.companion, U8(kMessage), 0, &g_out); }
/* Sent to the live owner, because encode looks at the handle first; an unknown handle would hide
   the length fault behind status 2. */
static uint32_t encode_oversized(void) { return companion_control_encode(g_h.companion, g_huge, 1048577, &g_out); }
static uint32_t encode_bad(void) { return companion_control_encode(g_h.companion, kBad, sizeof kBad, &g_out); }
/* Zero bytes on the live owner give 3, but on handle 0 the answer must be 2. Encode therefore
   checks the handle before the length, the opposite of companion_control_request and
   companion_control_push. */
static uint32_t encode_zero_empty(void) { return companion_control_encode(0, U8(kMessage), 0, &g_out); }
static uint32_t encode_closed(void) {
    return companion_control_encode(g_h.closed_companion, U8(kMessage), LEN(kMessage), &g_out);
}
static uint32_t owner_close_zero(void) { return companion_control_close(0); }
static uint32_t owner_close_unknown(void) { return companion_control_close(kUnknown); }
static uint32_t owner_close_closed(void) { return companion_control_close(g_h.closed_companion); }
static uint32_t companion_free_null(void) { return companion_control_response_free(NULL); }
/* Here the refused buffer must come back unchanged, with both words still 5. That is the opposite
   of auth_response_free, which clears them. */
static uint32_t companion_free_malformed(void) {
    CoreResponse buffer = {NULL, 5, 5};
    const uint32_t status = companion_control_response_free(&buffer);
    return buffer.len == 5 && buffer.cap == 5 ? status : 99;
}

/* Recording engines. */
static uint32_t open_keyless(uint64_t auth, const uint8_t* database, uint64_t database_len, const uint8_t* recordings,
                             uint64_t recordings_len, const uint8_t* fingerprint, uint64_t fingerprint_len,
                             uint64_t* out) {
    /* The two zeros are the same for every row and are not under test. All rows but
       open_long_fingerprint also pass a null fingerprint of length 0, and each still expects the
       status that belongs to its other argument. */
    return recording_open_with_policy(auth, database, database_len, recordings, recordings_len, fingerprint,
                                      fingerprint_len, 0, 0, out);
}
static uint32_t open_null_out(void) {
    return open_keyless(g_h.auth, U8(kDatabase), LEN(kDatabase), U8(kRecordingsDir), LEN(kRecordingsDir), NULL, 0,
                        NULL);
}
static uint32_t open_null_database(void) {
    /* The claimed length of 4 matters: a null pointer with a nonzero length is the missing
       argument, status 1, while a good pointer with length 0 is the empty one, status 3. */
    return open_keyless(g_h.auth, NULL, 4, U8(kRecordingsDir), LEN(kRecordingsDir), NULL, 0, &g_handle);
}
static uint32_t open_empty_database(void) {
    return open_keyless(g_h.auth, U8(kDatabase), 0, U8(kRecordingsDir), LEN(kRecordingsDir), NULL, 0, &g_handle);
}
static uint32_t open_long_database(void) {
    return open_keyless(g_h.auth, g_huge, 4097, U8(kRecordingsDir), LEN(kRecordingsDir), NULL, 0, &g_handle);
}
static uint32_t open_bad_database(void) {
    return open_keyless(g_h.auth, kBad, sizeof kBad, U8(kRecordingsDir), LEN(kRecordingsDir), NULL, 0, &g_handle);
}
static uint32_t open_null_recordings(void) {
    return open_keyless(g_h.auth, U8(kDatabase), LEN(kDatabase), NULL, 4, NULL, 0, &g_handle);
}
static uint32_t open_bad_recordings(void) {
    return open_keyless(g_h.auth, U8(kDatabase), LEN(kDatabase), kBad, sizeof kBad, NULL, 0, &g_handle);
}
static uint32_t open_long_fingerprint(void) {
    /* 68 is one more than the 67 bytes that policy_null claims for a fingerprint. Both paths and
       the source are good, so the fingerprint is what gets refused. */
    return open_keyless(g_h.auth, U8(kDatabase), LEN(kDatabase), U8(kRecordingsDir), LEN(kRecordingsDir), g_huge, 68,
                        &g_handle);
}
static uint32_t open_auth_zero(void) {
    /* Both paths are acceptable, so the refusal with 2 comes from the credential source the engine
       was to be opened over. */
    return open_keyless(0, U8(kDatabase), LEN(kDatabase), U8(kRecordingsDir), LEN(kRecordingsDir), NULL, 0, &g_handle);
}
static uint32_t open_auth_unknown(void) {
    return open_keyless(kUnknown, U8(kDatabase), LEN(kDatabase), U8(kRecordingsDir), LEN(kRecordingsDir), NULL, 0,
                        &g_handle);
}
static uint32_t open_auth_closed(void) {
    return open_keyless(g_h.closed_auth, U8(kDatabase), LEN(kDatabase), U8(kRecordingsDir), LEN(kRecordingsDir), NULL,
                        0, &g_handle);
}
/* The source is fixed to the live one so that the rows vary only the key and the output. For that
   reason keyed_auth_closed cannot use this helper and spells out the full call. */
static uint32_t open_keyed(const uint8_t* key, uint64_t key_len, uint64_t* out) {
    return recording_open_with_policy_and_audio_key(g_h.auth, U8(kDatabase), LEN(kDatabase), U8(kRecordingsDir),
                                                    LEN(kRecordingsDir), NULL, 0, 0, 0, key, key_len, out);
}
static uint32_t keyed_null_out(void) { return open_keyed(kKey, sizeof kKey, NULL); }
static uint32_t keyed_null_key(void) { return open_keyed(NULL, 32, &g_handle); }
/* One byte short of 32 is refused with 3, while a null key claiming the full 32 gives 1. */
static uint32_t keyed_short_key(void) { return open_keyed(kKey, 31, &g_handle); }
static uint32_t keyed_auth_closed(void) {
    return recording_open_with_policy_and_audio_key(g_h.closed_auth, U8(kDatabase), LEN(kDatabase), U8(kRecordingsDir),
                                                    LEN(kRecordingsDir), NULL, 0, 0, 0, kKey, sizeof kKey, &g_handle);
}
static uint32_t request_null_out(void) {
    return recording_request(g_h.engine, U8(kRecordings), LEN(kRecordings), NULL);
}
static uint32_t request_closed(void) {
    return recording_request(g_h.closed_engine, U8(kRecordings), LEN(kRecordings), &g_out);
}
static uint32_t request_zero(void) { return recording_request(0, U8(kRecordings), LEN(kRecordings), &g_out); }
static uint32_t request_unknown(void) { return recording_request(kUnknown, U8(kRecordings), LEN(kRecordings), &g_out); }
static uint32_t request_null(void) { return recording_request(g_h.engine, NULL, 5, &g_out); }
static uint32_t request_empty(void) { return recording_request(g_h.engine, U8(kRecordings), 0, &g_out); }
/* With 64 KiB + 1 bytes on an unknown handle the answer must be 3, so the length is judged before
   the handle, as it is for companion requests. */
static uint32_t request_oversized_unknown(void) { return recording_request(kUnknown, g_huge, 65537, &g_out); }
static uint32_t request_bad_utf8(void) { return recording_request(g_h.engine, kBad, sizeof kBad, &g_out); }
/* After the handle come the id and its length, the lane, the audio and its length, and the capture
   generation. The values used here, lane 1, 4 bytes and generation 1, are the ones the other
   ingest rows start from, each changing one or two of them. */
static uint32_t ingest_closed(void) {
    return recording_ingest_pcm16le(g_h.closed_engine, U8("r"), 1, 1, kPcm, 4, 1, 0);
}
static uint32_t ingest_zero(void) { return recording_ingest_pcm16le(0, U8("r"), 1, 1, kPcm, 4, 1, 0); }
static uint32_t ingest_unknown(void) { return recording_ingest_pcm16le(kUnknown, U8("r"), 1, 1, kPcm, 4, 1, 0); }
static uint32_t ingest_null_id(void) { return recording_ingest_pcm16le(g_h.engine, NULL, 1, 1, kPcm, 4, 1, 0); }
static uint32_t ingest_bad_id(void) {
    return recording_ingest_pcm16le(g_h.engine, kBad, sizeof kBad, 1, kPcm, 4, 1, 0);
}
static uint32_t ingest_empty_id(void) { return recording_ingest_pcm16le(g_h.engine, U8("r"), 0, 1, kPcm, 4, 1, 0); }
/* 129 is 128 + 1, the first id length that is too long. */
static uint32_t ingest_long_id(void) { return recording_ingest_pcm16le(g_h.engine, g_huge, 129, 1, kPcm, 4, 1, 0); }
static uint32_t ingest_null_pcm(void) { return recording_ingest_pcm16le(g_h.engine, U8("r"), 1, 1, NULL, 4, 1, 0); }
static uint32_t ingest_empty_pcm(void) { return recording_ingest_pcm16le(g_h.engine, U8("r"), 1, 1, kPcm, 0, 1, 0); }
/* Three bytes are one and a half 16-bit samples. The buffer holds four, so the claimed length
   stays within readable memory. */
static uint32_t ingest_odd_pcm(void) { return recording_ingest_pcm16le(g_h.engine, U8("r"), 1, 1, kPcm, 3, 1, 0); }
static uint32_t ingest_oversized_unknown(void) {
    /* The size is 1 MiB + 2 and not + 1 because 1048577 is odd and would be refused for that
       reason alone. The even 1048578 leaves the ceiling as the fault, and status 3 on an unknown
       handle shows it is judged first. */
    return recording_ingest_pcm16le(kUnknown, U8("r"), 1, 1, g_huge, 1048578, 1, 0);
}
static uint32_t ingest_generation_0(void) { return recording_ingest_pcm16le(g_h.engine, U8("r"), 1, 1, kPcm, 4, 0, 0); }
/* Lanes 0 and 3 are the values just outside 1 and 2, so the two rows mark both ends of the range. */
static uint32_t ingest_lane_0(void) { return recording_ingest_pcm16le(g_h.engine, U8("r"), 1, 0, kPcm, 4, 1, 0); }
static uint32_t ingest_lane_3(void) { return recording_ingest_pcm16le(g_h.engine, U8("r"), 1, 3, kPcm, 4, 1, 0); }
static uint32_t policy_null(void) { return recording_set_recovery_policy(g_h.engine, NULL, 67, 0, 0); }
static uint32_t policy_empty(void) { return recording_set_recovery_policy(g_h.engine, U8(kFingerprint), 0, 0, 0); }
/* The first 68 bytes of g_huge are valid text, so the encoding is not what is refused. */
static uint32_t policy_long(void) { return recording_set_recovery_policy(g_h.engine, g_huge, 68, 0, 0); }
static uint32_t policy_bad_utf8(void) { return recording_set_recovery_policy(g_h.engine, kBad, sizeof kBad, 0, 0); }
static uint32_t policy_zero(void) {
    return recording_set_recovery_policy(0, U8(kFingerprint), LEN(kFingerprint), 0, 0);
}
static uint32_t policy_unknown(void) {
    return recording_set_recovery_policy(kUnknown, U8(kFingerprint), LEN(kFingerprint), 0, 0);
}
static uint32_t policy_closed(void) {
    return recording_set_recovery_policy(g_h.closed_engine, U8(kFingerprint), LEN(kFingerprint), 0, 0);
}
static uint32_t requires_null_out(void) { return recording_requires_storage_reset(g_h.engine, NULL); }
/* On failure the flag must become 1 and not 0. A caller that overlooks the status then reads that
   a reset is required instead of that storage is fine. */
static uint32_t requires_zero(void) { return recording_requires_storage_reset(0, &g_flag); }
static uint32_t requires_unknown(void) { return recording_requires_storage_reset(kUnknown, &g_flag); }
static uint32_t requires_closed(void) { return recording_requires_storage_reset(g_h.closed_engine, &g_flag); }
/* Takes two paths and no handle, so these rows need no open engine. Like generation, it only
   passes its arguments on. */
static uint32_t pending(const uint8_t* database, uint64_t database_len, const uint8_t* recordings,
                        uint64_t recordings_len, uint8_t* out) {
    return recording_storage_reset_pending(database, database_len, recordings, recordings_len, out);
}
static uint32_t pending_null_out(void) { return pending(U8("/a"), 2, U8("/b"), 2, NULL); }
static uint32_t pending_null_database(void) { return pending(NULL, 2, U8("/b"), 2, &g_flag); }
/* The path rules match those for opening an engine: null gives 1, while empty, overlong or badly
   encoded gives 3. */
static uint32_t pending_empty_database(void) { return pending(U8("/a"), 0, U8("/b"), 2, &g_flag); }
static uint32_t pending_long_database(void) { return pending(g_huge, 4097, U8("/b"), 2, &g_flag); }
static uint32_t pending_bad_database(void) { return pending(kBad, sizeof kBad, U8("/b"), 2, &g_flag); }
static uint32_t pending_null_recordings(void) { return pending(U8("/a"), 2, NULL, 2, &g_flag); }
static uint32_t pending_empty_recordings(void) { return pending(U8("/a"), 2, U8("/b"), 0, &g_flag); }
static uint32_t pending_bad_recordings(void) { return pending(U8("/a"), 2, kBad, sizeof kBad, &g_flag); }
static uint32_t snapshot_null_out(void) { return recording_storage_recovery_snapshot(g_h.engine, 0, NULL); }
/* The record handed over must come back as all zero bytes, which outputs_hold checks over its full
   size. */
static uint32_t snapshot_zero(void) { return recording_storage_recovery_snapshot(0, 0, &g_snapshot); }
static uint32_t snapshot_unknown(void) { return recording_storage_recovery_snapshot(kUnknown, 0, &g_snapshot); }
static uint32_t snapshot_closed(void) { return recording_storage_recovery_snapshot(g_h.closed_engine, 0, &g_snapshot); }
static uint32_t dismiss_zero(void) { return recording_storage_recovery_dismiss(0, 1); }
static uint32_t dismiss_unknown(void) { return recording_storage_recovery_dismiss(kUnknown, 1); }
static uint32_t dismiss_closed(void) { return recording_storage_recovery_dismiss(g_h.closed_engine, 1); }
/* The three reset rows expect 5 for a bad handle, where the dismissal and snapshot calls give 2.
   Code that handles these statuses cannot treat the recovery functions alike. */
static uint32_t reset_zero(void) { return recording_storage_recovery_reset(0, 1, 0); }
static uint32_t reset_unknown(void) { return recording_storage_recovery_reset(kUnknown, 1, 0); }
static uint32_t reset_closed(void) { return recording_storage_recovery_reset(g_h.closed_engine, 1, 0); }
/* The output is the only argument, so passing null is the one refusal there is to provoke. */
static uint32_t metrics_null_out(void) { return recording_encryption_metrics(NULL); }
static uint32_t retire_zero(void) { return engine_retire_v3(0); }
/* The handle is live but belongs to a recording engine. It must get the same 2 as handle 0, so
   being open is not enough for engine_retire_v3. */
static uint32_t retire_recording_handle(void) { return engine_retire_v3(g_h.engine); }
static uint32_t recording_free_null(void) { return recording_response_free(NULL); }
/* Follows the companion release and not the credential one: status 3, with length and capacity
   left at 5. */
static uint32_t recording_free_malformed(void) {
    CoreResponse buffer = {NULL, 5, 5};
    const uint32_t status = recording_response_free(&buffer);
    return buffer.len == 5 && buffer.cap == 5 ? status : 99;
}
static uint32_t close_engine_zero(void) { return recording_close(0); }
static uint32_t close_engine_unknown(void) { return recording_close(kUnknown); }
static uint32_t close_closed_engine(void) { return recording_close(g_h.closed_engine); }

/* One row of the table. The call takes no arguments so that functions of very different signatures
   fit one pointer type; what it needs it reads from the statics. */
struct RefusalCase {
    const char* name;
    uint32_t (*call)(void);
    /* The numbers have no common meaning across the interface: an oversized input is 2 for the
       timing parser but 3 for a recording request. Take the value from the rows of the same
       function. */
    uint32_t expected;
    enum Output output; /* the output the call is handed, OUT_NONE if null or none */
};

/* Rows do not build on each other's outputs, because these are armed again before each call. A new
   case needs both a function and a row here; the loop takes its count from the array size. A wrong
   output label makes a row fail even if its status is right. */
static const struct RefusalCase kCases[] = {
    {"app-server question with a null executable", supports_null_executable, 0, OUT_NONE},
    {"app-server question with an empty home", supports_empty_home, 0, OUT_NONE},
    {"app-server question with a 4097-byte executable", supports_long_executable, 0, OUT_NONE},
    {"app-server question with an invalid UTF-8 home", supports_bad_home, 0, OUT_NONE},
    {"credential open without an out handle", auth_open_null_out, 1, OUT_NONE},
    {"credential open of a null executable", auth_open_null_executable, 3, OUT_HANDLE},
    {"credential open of an empty home", auth_open_empty_home, 3, OUT_HANDLE},
    {"credential open of a 4097-byte home", auth_open_long_home, 3, OUT_HANDLE},
    {"credential open of an invalid UTF-8 path", auth_open_bad_executable, 3, OUT_HANDLE},
    {"credential without an out buffer", credential_null_out, 1, OUT_NONE},
    {"credential of source 0", credential_zero, 2, OUT_RESPONSE},
    {"credential of an unknown source", credential_unknown, 2, OUT_RESPONSE},
    {"credential of a closed source", credential_closed, 2, OUT_RESPONSE},
    {"credential in mode 3", credential_mode_3, 4, OUT_RESPONSE},
    {"credential in mode 3 of source 0", credential_mode_3_zero, 2, OUT_RESPONSE},
    {"credential release of null", auth_free_null, 1, OUT_NONE},
    {"credential release of a malformed buffer", auth_free_malformed, 5, OUT_NONE},
    {"lifecycle without an out buffer", lifecycle_null_out, 1, OUT_NONE},
    {"lifecycle of source 0", lifecycle_zero, 2, OUT_RESPONSE},
    {"lifecycle of an unknown source", lifecycle_unknown, 2, OUT_RESPONSE},
    {"lifecycle of a closed source", lifecycle_closed, 2, OUT_RESPONSE},
    {"cleanup claim without an out buffer", claim_null_out, 1, OUT_NONE},
    {"cleanup claim of source 0", claim_zero, 2, OUT_RESPONSE},
    {"cleanup claim of a closed source", claim_closed, 2, OUT_RESPONSE},
    {"cleanup outcome 2, before the handle", complete_outcome_2, 4, OUT_NONE},
    {"cleanup completion of source 0", complete_zero, 2, OUT_NONE},
    {"cleanup completion of a closed source", complete_closed, 2, OUT_NONE},
    {"invalidation of source 0", invalidate_zero, 2, OUT_NONE},
    {"invalidation of a closed source", invalidate_closed, 2, OUT_NONE},
    {"observer of source 0", observer_zero, 2, OUT_NONE},
    {"observer of a closed source", observer_closed, 2, OUT_NONE},
    {"diagnostic observer of an unknown source", diagnostic_observer_unknown, 2, OUT_NONE},
    {"diagnostic observer of a closed source", diagnostic_observer_closed, 2, OUT_NONE},
    {"close of source 0", auth_close_zero, 2, OUT_NONE},
    {"second close of a source", auth_close_closed, 2, OUT_NONE},

    {"timing without an out record", timing_null_out, 1, OUT_NONE},
    {"timing of null bytes", timing_null_json, 1, OUT_TIMING},
    {"timing of 65537 bytes", timing_oversized, 2, OUT_TIMING},
    {"timing of zero bytes", timing_empty, 4, OUT_TIMING},
    {"timing of invalid UTF-8", timing_bad, 4, OUT_TIMING},
    {"client policy check of null bytes", client_validate_null, 1, OUT_NONE},
    {"client policy check of 16 MiB + 1 bytes", client_validate_oversized, 2, OUT_NONE},
    {"client policy check of null, oversized", client_validate_oversized_null, 2, OUT_NONE},
    {"client policy check of zero bytes", client_validate_empty, 4, OUT_NONE},
    {"client policy check of invalid UTF-8", client_validate_bad, 4, OUT_NONE},
    {"client policy without an out pair", evaluate_null_out, 1, OUT_NONE},
    {"client policy of null bytes", evaluate_null_json, 1, OUT_REDUCTION},
    {"client policy of 65537 bytes", evaluate_oversized, 2, OUT_REDUCTION},
    {"client policy of zero bytes", evaluate_empty, 4, OUT_REDUCTION},
    {"client policy of invalid UTF-8", evaluate_bad, 4, OUT_REDUCTION},
    {"update document of null bytes", update_null, 1, OUT_NONE},
    {"update document of 1048577 bytes", update_oversized, 2, OUT_NONE},
    {"update document of null, oversized", update_oversized_null, 2, OUT_NONE},
    {"update document of zero bytes", update_empty, 4, OUT_NONE},
    {"update document of invalid UTF-8", update_bad, 4, OUT_NONE},
    {"generation with a 1048577-byte channel", generation_oversized_channel, 2, OUT_NONE},
    {"generation with a null, oversized manifest", generation_oversized_null_manifest, 2, OUT_NONE},
    {"generation with a null platform", generation_null_platform, 1, OUT_NONE},
    {"generation with a null active generation", generation_null_active, 1, OUT_NONE},
    {"generation with an empty channel", generation_empty_channel, 6, OUT_NONE},
    {"generation with an empty platform", generation_empty_platform, 6, OUT_NONE},
    {"generation with an empty active generation", generation_empty_active, 4, OUT_NONE},
    {"generation with an empty manifest", generation_empty_manifest, 4, OUT_NONE},
    {"generation with an invalid UTF-8 channel", generation_bad_channel, 3, OUT_NONE},
    {"generation with an invalid UTF-8 platform", generation_bad_platform, 3, OUT_NONE},
    {"reduction release of null", reduction_free_null, 1, OUT_NONE},
    {"reduction release of a malformed pair", reduction_free_malformed, 9, OUT_NONE},
    {"audio sources without an out buffer", sources_null_out, 1, OUT_NONE},
    {"audio sources of null bytes", sources_null_json, 1, OUT_RESPONSE},
    {"audio sources of zero bytes", sources_empty, 3, OUT_RESPONSE},
    {"audio sources of 1025 bytes", sources_oversized, 3, OUT_RESPONSE},
    {"audio sources of invalid UTF-8", sources_bad, 4, OUT_RESPONSE},

    {"owner open without an out handle", owner_open_null_out, 1, OUT_NONE},
    {"owner open of null bytes", owner_open_null, 1, OUT_HANDLE},
    {"owner open of zero bytes", owner_open_empty, 3, OUT_HANDLE},
    {"owner open of 16385 bytes", owner_open_oversized, 3, OUT_HANDLE},
    {"owner open of invalid UTF-8", owner_open_bad, 3, OUT_HANDLE},
    {"owner request without an out buffer", owner_request_null_out, 1, OUT_NONE},
    {"owner request of null bytes", owner_request_null, 1, OUT_RESPONSE},
    {"owner request of zero bytes", owner_request_empty, 3, OUT_RESPONSE},
    {"owner request of 2097153 bytes, before the handle", owner_request_oversized_unknown, 3, OUT_RESPONSE},
    {"owner request of invalid UTF-8", owner_request_bad, 3, OUT_RESPONSE},
    {"owner request on handle 0", owner_request_zero, 2, OUT_RESPONSE},
    {"owner request on an unknown handle", owner_request_unknown, 2, OUT_RESPONSE},
    {"owner request on a closed owner", owner_request_closed, 2, OUT_RESPONSE},
    {"push without an out buffer", push_null_out, 1, OUT_NONE},
    {"push of null bytes", push_null, 1, OUT_RESPONSE},
    {"push of zero bytes", push_empty, 3, OUT_RESPONSE},
    {"push of 1048577 bytes, before the handle", push_oversized_unknown, 3, OUT_RESPONSE},
    {"push on handle 0", push_zero, 2, OUT_RESPONSE},
    {"push on a closed owner", push_closed, 2, OUT_RESPONSE},
    {"encode without an out buffer", encode_null_out, 1, OUT_NONE},
    {"encode of null bytes", encode_null, 1, OUT_RESPONSE},
    {"encode of zero bytes", encode_empty, 3, OUT_RESPONSE},
    {"encode of 1048577 bytes", encode_oversized, 3, OUT_RESPONSE},
    {"encode of invalid UTF-8", encode_bad, 3, OUT_RESPONSE},
    {"encode of zero bytes on handle 0, the handle first", encode_zero_empty, 2, OUT_RESPONSE},
    {"encode on a closed owner", encode_closed, 2, OUT_RESPONSE},
    {"owner close of handle 0", owner_close_zero, 2, OUT_NONE},
    {"owner close of an unknown handle", owner_close_unknown, 2, OUT_NONE},
    {"second close of an owner", owner_close_closed, 2, OUT_NONE},
    {"companion release of null", companion_free_null, 1, OUT_NONE},
    {"companion release of a malformed buffer", companion_free_malformed, 3, OUT_NONE},

    {"engine open without an out handle", open_null_out, 1, OUT_NONE},
    {"engine open of a null database path", open_null_database, 1, OUT_HANDLE},
    {"engine open of an empty database path", open_empty_database, 3, OUT_HANDLE},
    {"engine open of a 4097-byte database path", open_long_database, 3, OUT_HANDLE},
    {"engine open of an invalid UTF-8 database path", open_bad_database, 3, OUT_HANDLE},
    {"engine open of a null recordings path", open_null_recordings, 1, OUT_HANDLE},
    {"engine open of an invalid UTF-8 recordings path", open_bad_recordings, 3, OUT_HANDLE},
    {"engine open with a 68-byte fingerprint", open_long_fingerprint, 3, OUT_HANDLE},
    {"engine open over source 0", open_auth_zero, 2, OUT_HANDLE},
    {"engine open over an unknown source", open_auth_unknown, 2, OUT_HANDLE},
    {"engine open over a closed source", open_auth_closed, 2, OUT_HANDLE},
    {"keyed open without an out handle", keyed_null_out, 1, OUT_NONE},
    {"keyed open of a null key", keyed_null_key, 1, OUT_HANDLE},
    {"keyed open of a 31-byte key", keyed_short_key, 3, OUT_HANDLE},
    {"keyed open over a closed source", keyed_auth_closed, 2, OUT_HANDLE},
    {"request without an out buffer", request_null_out, 1, OUT_NONE},
    {"request on a closed engine", request_closed, 2, OUT_RESPONSE},
    {"request on handle 0", request_zero, 2, OUT_RESPONSE},
    {"request on an unknown handle", request_unknown, 2, OUT_RESPONSE},
    {"request with null bytes", request_null, 1, OUT_RESPONSE},
    {"request of zero bytes", request_empty, 3, OUT_RESPONSE},
    {"request of 65537 bytes, before the handle", request_oversized_unknown, 3, OUT_RESPONSE},
    {"request of invalid UTF-8", request_bad_utf8, 3, OUT_RESPONSE},
    {"ingest on a closed engine", ingest_closed, 2, OUT_NONE},
    {"ingest on handle 0", ingest_zero, 2, OUT_NONE},
    {"ingest on an unknown handle", ingest_unknown, 2, OUT_NONE},
    {"ingest with a null id", ingest_null_id, 1, OUT_NONE},
    {"ingest with an invalid UTF-8 id", ingest_bad_id, 3, OUT_NONE},
    {"ingest with an empty id", ingest_empty_id, 3, OUT_NONE},
    {"ingest with a 129-byte id", ingest_long_id, 3, OUT_NONE},
    {"ingest of null PCM", ingest_null_pcm, 1, OUT_NONE},
    {"ingest of zero bytes", ingest_empty_pcm, 3, OUT_NONE},
    {"ingest of an odd length", ingest_odd_pcm, 3, OUT_NONE},
    {"ingest of 1048578 bytes, before the handle", ingest_oversized_unknown, 3, OUT_NONE},
    {"ingest of capture generation 0", ingest_generation_0, 3, OUT_NONE},
    {"ingest on lane 0", ingest_lane_0, 3, OUT_NONE},
    {"ingest on lane 3", ingest_lane_3, 3, OUT_NONE},
    {"recovery policy of a null fingerprint", policy_null, 1, OUT_NONE},
    {"recovery policy of an empty fingerprint", policy_empty, 3, OUT_NONE},
    {"recovery policy of a 68-byte fingerprint", policy_long, 3, OUT_NONE},
    {"recovery policy of invalid UTF-8", policy_bad_utf8, 3, OUT_NONE},
    {"recovery policy on handle 0", policy_zero, 2, OUT_NONE},
    {"recovery policy on an unknown handle", policy_unknown, 2, OUT_NONE},
    {"recovery policy on a closed engine", policy_closed, 2, OUT_NONE},
    {"storage reset question without an out flag", requires_null_out, 1, OUT_NONE},
    {"storage reset question on handle 0", requires_zero, 2, OUT_FLAG},
    {"storage reset question on an unknown handle", requires_unknown, 2, OUT_FLAG},
    {"storage reset question on a closed engine", requires_closed, 2, OUT_FLAG},
    {"reset pending without an out flag", pending_null_out, 1, OUT_NONE},
    {"reset pending of a null database path", pending_null_database, 1, OUT_FLAG},
    {"reset pending of an empty database path", pending_empty_database, 3, OUT_FLAG},
    {"reset pending of a 4097-byte database path", pending_long_database, 3, OUT_FLAG},
    {"reset pending of an invalid UTF-8 database path", pending_bad_database, 3, OUT_FLAG},
    {"reset pending of a null recordings path", pending_null_recordings, 1, OUT_FLAG},
    {"reset pending of an empty recordings path", pending_empty_recordings, 3, OUT_FLAG},
    {"reset pending of an invalid UTF-8 recordings path", pending_bad_recordings, 3, OUT_FLAG},
    {"recovery snapshot without an out record", snapshot_null_out, 1, OUT_NONE},
    {"recovery snapshot on handle 0", snapshot_zero, 2, OUT_SNAPSHOT},
    {"recovery snapshot on an unknown handle", snapshot_unknown, 2, OUT_SNAPSHOT},
    {"recovery snapshot on a closed engine", snapshot_closed, 2, OUT_SNAPSHOT},
    {"recovery dismissal on handle 0", dismiss_zero, 2, OUT_NONE},
    {"recovery dismissal on an unknown handle", dismiss_unknown, 2, OUT_NONE},
    {"recovery dismissal on a closed engine", dismiss_closed, 2, OUT_NONE},
    {"recovery reset on handle 0", reset_zero, 5, OUT_NONE},
    {"recovery reset on an unknown handle", reset_unknown, 5, OUT_NONE},
    {"recovery reset on a closed engine", reset_closed, 5, OUT_NONE},
    {"encryption metrics without an out buffer", metrics_null_out, 1, OUT_NONE},
    {"retire of handle 0", retire_zero, 2, OUT_NONE},
    {"retire of a recording handle", retire_recording_handle, 2, OUT_NONE},
    {"recording release of null", recording_free_null, 1, OUT_NONE},
    {"recording release of a malformed buffer", recording_free_malformed, 3, OUT_NONE},
    {"close of engine 0", close_engine_zero, 2, OUT_NONE},
    {"close of an unknown engine", close_engine_unknown, 2, OUT_NONE},
    {"second close of an engine", close_closed_engine, 2, OUT_NONE},
};

/* Gives the armed buffers a non-null address that can be recognised later. It is static memory and
   not from the heap, so it must never reach a release function; the malformed-release rows use
   buffers of their own. */
static uint8_t g_sentinel[4] = {1, 2, 3, 4};

/* Every output set to values a call must overwrite when it is handed it,
 * and that must stay when it is not. */
static void arm_outputs(void) {
    g_out.ptr = g_sentinel;
    /* Both words become 4, the size of the sentinel array, so a call that clears just one of the
       three words is still noticed. */
    g_out.len = g_out.cap = sizeof g_sentinel;
    /* Both halves copy the buffer armed above and so share its pointer; g_out has to be filled
       first. */
    g_reduction.first = g_out;
    g_reduction.second = g_out;
    g_handle = 77;
    /* 7 is neither 0 nor 1, so a refusal that leaves the flag alone and one that writes 0 both
       differ from the required 1. */
    g_flag = 7;
    /* Fills the whole object, padding included, because outputs_hold later compares it byte by
       byte. */
    memset(&g_snapshot, 0xab, sizeof g_snapshot);
    memset(&g_timing, 0xab, sizeof g_timing);
}

/* All three words have to be zero; a null pointer with a leftover length does not count as empty. */
static int is_empty(const CoreResponse* buffer) { return buffer->ptr == NULL && buffer->len == 0 && buffer->cap == 0; }
/* Compares the address and not the bytes behind it, so a new buffer with the same length and
   content would still count as changed. */
static int is_armed(const CoreResponse* buffer) {
    return buffer->ptr == g_sentinel && buffer->len == sizeof g_sentinel && buffer->cap == sizeof g_sentinel;
}

/* The outputs after a refused call: the one handed over holds the failure's
 * values, the others are as armed. */
static int outputs_hold(enum Output output) {
    StorageRecoverySnapshot armed_snapshot;
    /* The pattern must be the one arm_outputs uses, for the snapshot and for the timing alike.
       Changing it in one place only would make every row that leaves the record alone fail. */
    memset(&armed_snapshot, 0xab, sizeof armed_snapshot);
    StorageRecoverySnapshot empty_snapshot;
    memset(&empty_snapshot, 0, sizeof empty_snapshot);
    AutomationTimingV1 armed_timing;
    memset(&armed_timing, 0xab, sizeof armed_timing);
    /* Asks the interface for its defaults instead of listing them here, so a changed default needs
       no change in this check. */
    const AutomationTimingV1 defaults = automation_timing_default_v1();
    int ok = 1;
    /* Each check yields 0 or 1, so combining them with a bitwise and keeps ok at 1 only if all of
       them hold. */
    ok &= output == OUT_RESPONSE ? is_empty(&g_out) : is_armed(&g_out);
    ok &= output == OUT_REDUCTION ? is_empty(&g_reduction.first) && is_empty(&g_reduction.second)
                                  : is_armed(&g_reduction.first) && is_armed(&g_reduction.second);
    ok &= g_handle == (output == OUT_HANDLE ? 0u : 77u);
    ok &= g_flag == (output == OUT_FLAG ? 1u : 7u);
    /* The comparison covers the full size of the record, so fields added later are checked without
       a change here. */
    ok &= memcmp(&g_snapshot, output == OUT_SNAPSHOT ? &empty_snapshot : &armed_snapshot, sizeof g_snapshot) == 0;
    ok &= memcmp(&g_timing, output == OUT_TIMING ? &defaults : &armed_timing, sizeof g_timing) == 0;
    return ok;
}

/* The caller must pass live auth, companion and engine handles, and closed_ handles that were
   issued and then closed. No row closes a live handle successfully, so the caller still owns the
   live ones and has to close them. The function returns only if all rows passed. */
void check_refusals(const struct RefusalHandles* handles) {
    /* Copied because the row functions take no arguments and can reach the handles only through
       g_h. */
    g_h = *handles;
    /* Has to come before the loop, since the oversized rows pass this pointer and their refusals
       should come from the length and not from a null pointer. */
    g_huge = malloc(kHuge);
    EXPECT_TRUE(g_huge != NULL);
    /* Plain ASCII letters keep the buffer valid UTF-8, so an oversized row cannot be refused for
       its encoding instead. */
    memset(g_huge, 'a', kHuge);
    int failed = 0;
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        /* Needed before every row: a flag row leaves 1 in g_flag, and the next row, if it does not
           hand the flag over, would fail for not finding 7. */
        arm_outputs();
        const uint32_t got = kCases[i].call();
        /* A wrong status does not skip the output check below, so one row can print two messages. */
        if (got != kCases[i].expected) {
            fprintf(stderr, "refusal \"%s\" gave %u, expected %u\n", kCases[i].name, (unsigned)got,
                    (unsigned)kCases[i].expected);
            failed = 1;
        }
        if (!outputs_hold(kCases[i].output)) {
            fprintf(stderr, "refusal \"%s\" left its outputs wrong\n", kCases[i].name);
            failed = 1;
        }
    }
    free(g_huge);
    /* Returns the pointer to its state before the call, so that no static is left pointing at
       freed memory. */
    g_huge = NULL;
    /* Delayed until here so that one run reports every failing row and not just the first. */
    if (failed) exit(1);
}
