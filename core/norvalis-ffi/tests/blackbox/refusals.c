/* Refused arguments, on live, unknown and closed handles: each call answers
 * its status and leaves the caller's buffer empty. */
#include "refusals.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The cases in kCases are plain function pointers without parameters, so the handles reach them
   through these file-level variables. check_refusals must set them before the first call. */
static uint64_t g_auth;
static uint64_t g_engine;         /* open */
static uint64_t g_closed_engine;  /* opened, then closed */
static uint64_t g_closed_auth;    /* opened, then closed */
/* Shared by the request, credential and lifecycle cases. It is zeroed before each call, so a field
   found set afterwards was written during that call. */
static CoreResponse g_out;

/* 0xC3 opens a two-byte UTF-8 sequence, but 0x28 lies outside the continuation range 0x80 to 0xBF,
   so the pair is not valid UTF-8. */
static const uint8_t kBad[] = {0xC3, 0x28};
/* Two 16-bit samples. ingest_odd_pcm passes only 3 of the 4 bytes, which is one sample and a half. */
static const uint8_t kPcm[4] = {0};
static const char kRecordings[] = "{\"operation\":\"recordings\"}";

#define U8(text) ((const uint8_t*)(text))

static uint32_t request_closed(void) { return recording_request(g_closed_engine, U8(kRecordings), sizeof kRecordings - 1, &g_out); }
static uint32_t request_zero(void) { return recording_request(0, U8(kRecordings), sizeof kRecordings - 1, &g_out); }
/* Works only while no open handle in the process has this number. */
static uint32_t request_unknown(void) { return recording_request(987654321, U8(kRecordings), sizeof kRecordings - 1, &g_out); }
/* The length of 5 is not zero, so this asks about the null pointer alone. It must answer 1,
   whereas a valid pointer with length 0 must answer 3. */
static uint32_t request_null(void) { return recording_request(g_engine, NULL, 5, &g_out); }
static uint32_t request_empty(void) { return recording_request(g_engine, U8(kRecordings), 0, &g_out); }
static uint32_t request_bad_utf8(void) { return recording_request(g_engine, kBad, sizeof kBad, &g_out); }
static uint32_t ingest_closed(void) { return recording_ingest_pcm16le(g_closed_engine, U8("r"), 1, 1, kPcm, 4, 1, 0); }
static uint32_t ingest_bad_id(void) { return recording_ingest_pcm16le(g_engine, kBad, sizeof kBad, 1, kPcm, 4, 1, 0); }
static uint32_t ingest_empty_id(void) { return recording_ingest_pcm16le(g_engine, U8("r"), 0, 1, kPcm, 4, 1, 0); }
/* The bytes are all plain ASCII, so the id is valid UTF-8 and differs from the accepted form only
   in its length of 129. */
static uint32_t ingest_long_id(void) {
    static uint8_t id[129];
    memset(id, 'r', sizeof id);
    return recording_ingest_pcm16le(g_engine, id, sizeof id, 1, kPcm, 4, 1, 0);
}
static uint32_t ingest_null_pcm(void) { return recording_ingest_pcm16le(g_engine, U8("r"), 1, 1, NULL, 4, 1, 0); }
static uint32_t ingest_odd_pcm(void) { return recording_ingest_pcm16le(g_engine, U8("r"), 1, 1, kPcm, 3, 1, 0); }
static uint32_t ingest_lane_3(void) { return recording_ingest_pcm16le(g_engine, U8("r"), 1, 3, kPcm, 4, 1, 0); }
static uint32_t policy_bad_utf8(void) { return recording_set_recovery_policy(g_engine, kBad, sizeof kBad, 0, 0); }
/* "v1:" and 64 zeros make 67 characters, which with the terminator fill the 68 bytes exactly. A
   smaller array would make snprintf cut the text, and strlen would then pass a shorter
   fingerprint. */
static uint32_t policy_closed(void) {
    static char fingerprint[68];
    snprintf(fingerprint, sizeof fingerprint, "v1:%064d", 0);
    return recording_set_recovery_policy(g_closed_engine, U8(fingerprint), strlen(fingerprint), 0, 0);
}
static uint32_t reset_closed(void) {
    uint8_t flag = 0;
    return recording_requires_storage_reset(g_closed_engine, &flag);
}
static uint32_t snapshot_closed(void) {
    StorageRecoverySnapshot snapshot;
    memset(&snapshot, 0, sizeof snapshot);
    return recording_storage_recovery_snapshot(g_closed_engine, 0, &snapshot);
}
static uint32_t close_closed_engine(void) { return recording_close(g_closed_engine); }
static uint32_t close_engine_zero(void) { return recording_close(0); }
static uint32_t pending_bad_utf8(void) {
    uint8_t flag = 0;
    return recording_storage_reset_pending(kBad, sizeof kBad, U8("/a"), 2, &flag);
}
static uint32_t auth_open_bad_utf8(void) {
    uint64_t handle = 0;
    return auth_open(kBad, sizeof kBad, U8("/h"), 2, &handle);
}
static uint32_t auth_credential_closed(void) { return auth_credential(g_closed_auth, 0, 1000, &g_out); }
static uint32_t auth_credential_zero(void) { return auth_credential(0, 0, 1000, &g_out); }
static uint32_t auth_lifecycle_closed(void) { return auth_account_lifecycle(g_closed_auth, &g_out); }
static uint32_t auth_close_closed(void) { return auth_close(g_closed_auth); }
/* The local handle is dropped, as the case expects no engine to be opened. Only the status is
   compared. */
static uint32_t open_on_closed_auth(void) {
    uint64_t handle = 0;
    return recording_open_with_policy(g_closed_auth, U8("/a"), 2, U8("/a"), 2, NULL, 0, 0, 0, &handle);
}
static uint32_t companion_request_zero(void) { return companion_control_request(0, U8("{}"), 2, &g_out); }
static uint32_t companion_close_zero(void) { return companion_control_close(0); }

/* One row of the table. The expected status is 1 for a null pointer, 2 for a handle that is zero,
   unknown or closed, and 3 for content, a length or a lane that is refused. */
struct RefusalCase {
    const char* name;
    uint32_t (*call)(void);
    uint32_t expected;
};

/* The rows run in this order in one process and share the same live engine, so a refused call must
   leave that engine usable for the rows after it. The loop takes its count from the array, so a
   new row needs no other change. */
static const struct RefusalCase kCases[] = {
    {"request on a closed engine", request_closed, 2},
    {"request on handle 0", request_zero, 2},
    {"request on an unknown handle", request_unknown, 2},
    {"request with null bytes", request_null, 1},
    {"request of zero bytes", request_empty, 3},
    {"request of invalid UTF-8", request_bad_utf8, 3},
    {"ingest on a closed engine", ingest_closed, 2},
    {"ingest with an invalid UTF-8 id", ingest_bad_id, 3},
    {"ingest with an empty id", ingest_empty_id, 3},
    {"ingest with a 129-byte id", ingest_long_id, 3},
    {"ingest of null PCM", ingest_null_pcm, 1},
    {"ingest of an odd length", ingest_odd_pcm, 3},
    {"ingest on lane 3", ingest_lane_3, 3},
    {"recovery policy of invalid UTF-8", policy_bad_utf8, 3},
    {"recovery policy on a closed engine", policy_closed, 2},
    {"storage reset question on a closed engine", reset_closed, 2},
    {"recovery snapshot on a closed engine", snapshot_closed, 2},
    {"second close of an engine", close_closed_engine, 2},
    {"close of engine 0", close_engine_zero, 2},
    {"reset pending of an invalid UTF-8 root", pending_bad_utf8, 3},
    {"credential open of an invalid UTF-8 path", auth_open_bad_utf8, 3},
    {"credential of a closed source", auth_credential_closed, 2},
    {"credential of source 0", auth_credential_zero, 2},
    {"lifecycle of a closed source", auth_lifecycle_closed, 2},
    {"second close of a source", auth_close_closed, 2},
    {"engine open over a closed source", open_on_closed_auth, 2},
    {"companion request on handle 0", companion_request_zero, 2},
    {"companion close of handle 0", companion_close_zero, 2},
};

/* The caller must pass an engine that is open, and an engine and a source that it has already
   closed; the two "second close" rows depend on that. */
void check_refusals(uint64_t auth, uint64_t engine, uint64_t closed_engine, uint64_t closed_auth) {
    g_auth = auth;
    g_engine = engine;
    g_closed_engine = closed_engine;
    g_closed_auth = closed_auth;
    int failed = 0;
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        memset(&g_out, 0, sizeof g_out);
        const uint32_t got = kCases[i].call();
        if (got != kCases[i].expected) {
            fprintf(stderr, "refusal \"%s\" gave %u, expected %u\n", kCases[i].name, (unsigned)got,
                    (unsigned)kCases[i].expected);
            failed = 1;
        }
        /* Checked for all rows. Those that never pass g_out meet it trivially, since it was just
           zeroed. */
        if (g_out.ptr != NULL || g_out.len != 0 || g_out.cap != 0) {
            fprintf(stderr, "refusal \"%s\" wrote its buffer\n", kCases[i].name);
            failed = 1;
        }
    }
    /* Exits only after the loop, so one run reports every mismatch. */
    if (failed) exit(1);
}
