/*
 * The recording core's C interface: the only way into the core.
 *
 * Contract, shared by every function:
 * - Byte arguments are a pointer and a uint64_t length; no terminating zero
 *   is read. A null pointer is a null argument whatever the length.
 * - Functions that can fail return a uint32_t status, 0 meaning success. The
 *   checks run in a fixed order: a null out-pointer gives 1 and nothing is
 *   written; then the outputs are initialised (responses zeroed, out handles
 *   0, recording out flags 1, timing records to the defaults); then the byte
 *   arguments are checked; then the handle is looked up (0 or unknown: 2);
 *   then the body runs.
 * - No C++ exception crosses this interface. An internal failure is caught
 *   and answered with the family's status (recording 6, engine_retire_v3 8,
 *   companion 5, policy 10, auth 12); the few functions documented as having
 *   no catch terminate the process instead.
 * - A CoreResponse is either all zero or holds 1 <= length <= capacity bytes
 *   of compact UTF-8 JSON (for companion_control_encode: one control frame,
 *   a 4-byte little-endian length then the JSON). The core owns the bytes
 *   until the caller hands the buffer to the free function of the same
 *   family; the caller must not change the three words.
 * - Handles are issued per registry from 1 upward and never reused in a
 *   process. Closing removes a handle at once; calls in flight finish on the
 *   still-living object, and close never waits for them.
 *
 * C11 and C++. The layouts are pinned below: changing one breaks every caller.
 */
#ifndef NORVALIS_FFI_NORVALIS_CORE_H
#define NORVALIS_FFI_NORVALIS_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define NORVALIS_NOEXCEPT noexcept
#define NORVALIS_STATIC_ASSERT static_assert
#else
#define NORVALIS_NOEXCEPT
#define NORVALIS_STATIC_ASSERT _Static_assert
#endif

typedef struct CoreResponse {
    uint8_t* ptr;
    uint64_t len;
    uint64_t cap;
} CoreResponse;

/* The first buffer is always empty; the second holds the reduction. */
typedef struct PolicyReduction {
    CoreResponse first;
    CoreResponse second;
} PolicyReduction;

/* Sixteen timing values in seconds. */
typedef struct AutomationTimingV1 {
    uint64_t consent_countdown;
    uint64_t calendar_refresh_interval;
    uint64_t calendar_reminder_lead;
    uint64_t calendar_reminder_late;
    uint64_t calendar_missing_end;
    uint64_t detection_native_active;
    uint64_t detection_browser_active;
    uint64_t detection_quiet;
    uint64_t detection_cooldown;
    uint64_t detection_presentation;
    uint64_t silence_initial;
    uint64_t silence_reminder_hold;
    uint64_t silence_stop_countdown;
    uint64_t calendar_end_quiet;
    uint64_t recording_limit_warning;
    uint64_t recording_limit;
} AutomationTimingV1;

/* Fixed millisecond values: 60000, 600000, 300000, 5000 (activity prompt
 * lifetime), 180000 (record-now timeout of a reminder). */
typedef struct NotificationTimingV1 {
    uint64_t first_ms;
    uint64_t second_ms;
    uint64_t third_ms;
    uint64_t activity_prompt_lifetime_ms;
    uint64_t reminder_record_now_timeout_ms;
} NotificationTimingV1;

typedef struct CalendarReminderWindow {
    int64_t end_ms;
    int64_t next_change_ms; /* 0 unless has_next_change */
    uint8_t has_next_change;
    uint8_t in_window;
} CalendarReminderWindow;

typedef struct StorageRecoverySnapshot {
    uint64_t token;
    uint32_t kind; /* 0: no recovery pending */
    uint32_t detail;
    uint32_t cleared;
} StorageRecoverySnapshot;

NORVALIS_STATIC_ASSERT(sizeof(CoreResponse) == 24, "CoreResponse is three 64-bit words");
NORVALIS_STATIC_ASSERT(sizeof(PolicyReduction) == 48, "PolicyReduction is two CoreResponse buffers");
NORVALIS_STATIC_ASSERT(sizeof(AutomationTimingV1) == 128, "AutomationTimingV1 is sixteen 64-bit values");
NORVALIS_STATIC_ASSERT(sizeof(NotificationTimingV1) == 40, "NotificationTimingV1 is five 64-bit values");
NORVALIS_STATIC_ASSERT(sizeof(StorageRecoverySnapshot) == 24, "StorageRecoverySnapshot is {u64, u32, u32, u32} padded");

/* Called with the handle the observer was registered under. */
typedef void (*AuthChangeObserver)(uint64_t handle, uint64_t account_generation, uint8_t revoked);
typedef void (*AuthDiagnosticObserver)(uint64_t handle, uint8_t stage, uint8_t category);
/* After every exchange with the Vexil tool, the rule of the screening of its
 * files that refused them, 0 when none did (they passed, or the exchange ended
 * for another reason): 1 the executable's path breaks the location rules,
 * 2 nothing there, 3 a symbolic link, 4 not a regular file, 5 no execute bit,
 * 6 under 2 bytes or over 1 GiB, 7 owned by another user (neither the
 * super-user nor this one), 8 writable by group or others; its folder: 9 no
 * directory (or not examinable), 10 owned by another user, 11 writable by
 * group or others; 12 a symbolic link on the way, 13 cannot be opened,
 * 14 another file than the one checked; the CLI home: 15 its path breaks the
 * location rules, 16 no directory, 17 a symbolic link on the way; its
 * "auth.json": 18 not a regular file, 19 owned by another user, 20 writable by
 * group or others, 21 its attributes unreadable. */
typedef void (*AuthScreeningObserver)(uint64_t handle, uint8_t rule);

/* Account credentials. Responses are released with auth_response_free. */
uint8_t auth_supports_app_server(const uint8_t* executable, uint64_t executable_len, const uint8_t* home,
                                 uint64_t home_len) NORVALIS_NOEXCEPT;
uint32_t auth_open(const uint8_t* executable, uint64_t executable_len, const uint8_t* home, uint64_t home_len,
                   uint64_t* out_handle) NORVALIS_NOEXCEPT;
uint32_t auth_credential(uint64_t handle, uint32_t mode, uint64_t timeout_ms, CoreResponse* out) NORVALIS_NOEXCEPT;
uint32_t auth_response_free(CoreResponse* buffer) NORVALIS_NOEXCEPT;
uint32_t auth_account_lifecycle(uint64_t handle, CoreResponse* out) NORVALIS_NOEXCEPT;
uint32_t auth_claim_account_cleanup(uint64_t handle, CoreResponse* out) NORVALIS_NOEXCEPT;
uint32_t auth_complete_account_cleanup(uint64_t handle, uint64_t account_generation, uint32_t attempt,
                                       uint32_t outcome) NORVALIS_NOEXCEPT;
uint32_t auth_invalidate(uint64_t handle) NORVALIS_NOEXCEPT;
uint32_t auth_set_observer(uint64_t handle, AuthChangeObserver observer) NORVALIS_NOEXCEPT;
uint32_t auth_set_diagnostic_observer(uint64_t handle, AuthDiagnosticObserver observer) NORVALIS_NOEXCEPT;
uint32_t auth_set_screening_observer(uint64_t handle, AuthScreeningObserver observer) NORVALIS_NOEXCEPT;
uint32_t auth_close(uint64_t handle) NORVALIS_NOEXCEPT;

/* How each TLS handshake of the core's network conversations ended, for the
 * application's log. Called on the network thread that made the connection;
 * it must return quickly. conversation: 1 the record stream (its sessions,
 * replay, end and WebSocket), 2 the hosted calendar, settings and notes.
 * refusal: 0 the server was accepted; 1 its certificate failed verification,
 * verify_result holding OpenSSL's verification result (X509_V_ERR_*); 2 it
 * offers no TLS version from 1.2 on (verify_result 0). A handshake that
 * failed for another reason (the peer went away, a timeout) is not told.
 * Process-wide: one observer at a time, a later call replacing it for later
 * handshakes; null for none. */
typedef void (*NetworkTlsPeerObserver)(uint8_t conversation, uint8_t refusal, int64_t verify_result);
void network_set_tls_peer_observer(NetworkTlsPeerObserver observer) NORVALIS_NOEXCEPT;

/* Timing and policy: pure functions, no handle. */
AutomationTimingV1 automation_timing_default_v1(void) NORVALIS_NOEXCEPT;
uint32_t automation_timing_parse_v1(const uint8_t* json, uint64_t len, AutomationTimingV1* out) NORVALIS_NOEXCEPT;
NotificationTimingV1 notification_timing_v1(void) NORVALIS_NOEXCEPT;
CalendarReminderWindow notification_calendar_window_v2(int64_t start_ms, int64_t end_ms, uint8_t end_present,
                                                       int64_t now_ms, AutomationTimingV1 timing) NORVALIS_NOEXCEPT;
uint32_t client_policy_json_validate_v1(const uint8_t* json, uint64_t len) NORVALIS_NOEXCEPT;
uint32_t client_policy_evaluate_v1(const uint8_t* json, uint64_t len, PolicyReduction* out) NORVALIS_NOEXCEPT;
uint32_t statsig_cache_action_v1(uint32_t authoritative, uint32_t action) NORVALIS_NOEXCEPT;
uint32_t update_json_validate_v1(const uint8_t* json, uint64_t len) NORVALIS_NOEXCEPT;
uint32_t update_generation_validate_v1(const uint8_t* channel, uint64_t channel_len, const uint8_t* platform,
                                       uint64_t platform_len, const uint8_t* generation, uint64_t generation_len,
                                       const uint8_t* manifest, uint64_t manifest_len) NORVALIS_NOEXCEPT;
uint32_t reduction_free_v1(PolicyReduction* buffer) NORVALIS_NOEXCEPT;
uint64_t companion_audio_source_probe_timeout_millis_v1(void) NORVALIS_NOEXCEPT;
/* Companion family statuses; released with companion_control_response_free. */
uint32_t companion_audio_source_policy_v1(const uint8_t* json, uint64_t len, CoreResponse* out) NORVALIS_NOEXCEPT;

/* Companion control. */
uint32_t companion_control_open(const uint8_t* json, uint64_t len, uint64_t* out_handle) NORVALIS_NOEXCEPT;
uint32_t companion_control_request(uint64_t handle, const uint8_t* json, uint64_t len,
                                   CoreResponse* out) NORVALIS_NOEXCEPT;
uint32_t companion_control_push(uint64_t handle, uint64_t connection_id, const uint8_t* bytes, uint64_t len,
                                CoreResponse* out) NORVALIS_NOEXCEPT;
uint32_t companion_control_encode(uint64_t handle, const uint8_t* json, uint64_t len,
                                  CoreResponse* out) NORVALIS_NOEXCEPT;
uint32_t companion_control_close(uint64_t handle) NORVALIS_NOEXCEPT;
uint32_t companion_control_response_free(CoreResponse* buffer) NORVALIS_NOEXCEPT;

/* Recording engine. Responses are released with recording_response_free. */
uint32_t recording_open_with_policy(uint64_t auth_handle, const uint8_t* root, uint64_t root_len,
                                    const uint8_t* database_dir, uint64_t database_dir_len, const uint8_t* fingerprint,
                                    uint64_t fingerprint_len, uint32_t recovery_flag, uint32_t reserved_flag,
                                    uint64_t* out_handle) NORVALIS_NOEXCEPT;
uint32_t recording_open_with_policy_and_audio_key(uint64_t auth_handle, const uint8_t* root, uint64_t root_len,
                                                  const uint8_t* database_dir, uint64_t database_dir_len,
                                                  const uint8_t* fingerprint, uint64_t fingerprint_len,
                                                  uint32_t recovery_flag, uint32_t reserved_flag, const uint8_t* key,
                                                  uint64_t key_len, uint64_t* out_handle) NORVALIS_NOEXCEPT;
uint32_t recording_request(uint64_t handle, const uint8_t* json, uint64_t len, CoreResponse* out) NORVALIS_NOEXCEPT;
uint32_t recording_ingest_pcm16le(uint64_t handle, const uint8_t* recording_id, uint64_t recording_id_len, uint8_t lane,
                                  const uint8_t* pcm, uint64_t pcm_len, uint64_t capture_generation,
                                  uint8_t silence) NORVALIS_NOEXCEPT;
uint32_t recording_set_recovery_policy(uint64_t handle, const uint8_t* fingerprint, uint64_t fingerprint_len,
                                       uint8_t recovery_flag, uint8_t reserved_flag) NORVALIS_NOEXCEPT;
uint32_t recording_requires_storage_reset(uint64_t handle, uint8_t* out) NORVALIS_NOEXCEPT;
uint32_t recording_storage_reset_pending(const uint8_t* root, uint64_t root_len, const uint8_t* database_dir,
                                         uint64_t database_dir_len, uint8_t* out) NORVALIS_NOEXCEPT;
uint32_t recording_storage_recovery_snapshot(uint64_t handle, uint8_t flag,
                                             StorageRecoverySnapshot* out) NORVALIS_NOEXCEPT;
uint32_t recording_storage_recovery_dismiss(uint64_t handle, uint64_t token) NORVALIS_NOEXCEPT;
uint32_t recording_storage_recovery_reset(uint64_t handle, uint64_t token, uint8_t flag) NORVALIS_NOEXCEPT;
uint32_t recording_encryption_metrics(CoreResponse* out) NORVALIS_NOEXCEPT;
uint32_t engine_retire_v3(uint64_t handle) NORVALIS_NOEXCEPT;
uint32_t recording_response_free(CoreResponse* buffer) NORVALIS_NOEXCEPT;
uint32_t recording_close(uint64_t handle) NORVALIS_NOEXCEPT;

#ifdef __cplusplus
}
#endif
#undef NORVALIS_NOEXCEPT
#undef NORVALIS_STATIC_ASSERT

#endif
