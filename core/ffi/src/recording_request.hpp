#pragma once

// The request document of `recording_request`: one JSON object whose member
// "operation" (anywhere among its keys, a string only) names the operation
// and whose other members are its fields; or an array of the operation's
// name followed by its field values in field order.
//
// Read by the same strict tagged-record reader as the companion owner's
// operations: no unknown or repeated key, required fields present and never
// null, optional fields absent or null, defaulted fields absent but never
// null, integers within their width and never given as fractions, exponents
// or strings. An operation without fields ignores every other member of its
// object, but its array form holds nothing after the name. In the array form
// only optional and defaulted fields may be left off the end, except
// `config`, `closed`, `awake_external_display` and `notes_source`, whose
// element must be there (null allowed). `reason` and `notes_source` are their
// exact word, or an object whose only member is named by the word and holds
// null or {}. Nesting is bounded at 127 levels, the outermost counted.
//
// The operations and their fields, in order (? optional, = default):
//   set_automation_timing {config any?}      notifications {request NotificationRequest}
//   consent_countdown {request ConsentCountdownRequest}
//   meeting_detection {request DetectionRequest}
//   start {recording_id, recording_epoch, journal_name, recording_started_at, title?, device_platform?,
//          calendar_event_id?, calendar_occurrence_start?, expected_calendar_scope_fingerprint?, now_ms u64}
//   stop {recording_id, recording_ended_at, now_ms u64}   checkpoint {recording_id, now_ms u64}
//   activity_reset {recording_id, generation u64, audio_capture_plan {microphone bool, systemAudio bool}?}
//   activity_tick {recording_id, generation u64, active_capture_ms u64, calendar_end_elapsed_ms u64?,
//                  calendar_end_delta_ms i64?, observations_current bool = true}
//   activity_retry_pause {recording_id, generation u64}
//   activity_lid_observation {recording_id, generation u64, registration_epoch u64, revision u64,
//                             closed bool?, awake_external_display bool?}
//   activity_defer_inactivity_stop, activity_capture_discontinuity, activity_dismiss_warning,
//   activity_continue_recording, activity_use_fast_test_profile {recording_id, generation u64}
//   snapshot, aec_diagnostics {recording_id}
//   aec_capture_discontinuity {recording_id, reason "microphone_device_changed"|"output_device_changed"}
//   recordings, recording_summary, can_release_volatile_recordings, upload_snapshot {}
//   upload_queue_snapshot {account_scope_fingerprint, offset u64 = 0}
//   retry_upload {recording_id, account_scope_fingerprint}
//   calendar_reminder_plan {request CalendarReminderPlanRequest}   recording_durability {recording_id}
//   calendar_snapshot {}   calendar_refresh {force bool = false}
//   calendar_refresh_policy {enabled bool, seconds u64}
//   home_cache_start {path, session_epoch, utc_offset_seconds i32}   home_cache_refresh {}
//   home_cache_snapshot {account_scope_fingerprint, notes_source "meetings"|"private-notes"?}
//   home_cache_changes {account_scope_fingerprint}
//   home_cache_revoke, home_cache_stop, wake_all, recover {}
// Unmarked fields are strings (any content, the empty one included).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "consent_detection_documents.hpp"
#include "norvalis/recording/engine.hpp"
#include <norvalis/domain/notification_arbiter.hpp>
#include <norvalis/support/json.hpp>

namespace norvalis::ffi {

namespace recording_op {

struct SetAutomationTiming {
    std::optional<nlohmann::json> config;
};
struct Notifications {
    domain::notifications::NotificationRequest request;
};
struct ConsentCountdown {
    ConsentCountdownRequest request;
};
struct MeetingDetection {
    DetectionRequest request;
};
using Start = recording::engine::StartFields;
struct Stop {
    std::string recording_id;
    std::string recording_ended_at;
    std::uint64_t now_ms = 0;
};
struct Checkpoint {
    std::string recording_id;
    std::uint64_t now_ms = 0;
};
struct CapturePlan {
    bool microphone = false;
    bool system_audio = false;
};
struct ActivityReset {
    std::string recording_id;
    std::uint64_t generation = 0;
    std::optional<CapturePlan> audio_capture_plan;
};
struct ActivityTick {
    std::string recording_id;
    std::uint64_t generation = 0;
    std::uint64_t active_capture_ms = 0;
    std::optional<std::uint64_t> calendar_end_elapsed_ms;
    std::optional<std::int64_t> calendar_end_delta_ms;
    bool observations_current = true;
};
// The operations that name only a recording and its activity generation,
// one type each.
template <int Which>
struct ActivityTarget {
    std::string recording_id;
    std::uint64_t generation = 0;
};
using ActivityRetryPause = ActivityTarget<0>;
struct ActivityLidObservation {
    std::string recording_id;
    std::uint64_t generation = 0;
    std::uint64_t registration_epoch = 0;
    std::uint64_t revision = 0;
    std::optional<bool> closed;
    std::optional<bool> awake_external_display;
};
using ActivityDeferInactivityStop = ActivityTarget<1>;
using ActivityCaptureDiscontinuity = ActivityTarget<2>;
using ActivityDismissWarning = ActivityTarget<3>;
using ActivityContinueRecording = ActivityTarget<4>;
using ActivityUseFastTestProfile = ActivityTarget<5>;
struct Snapshot {
    std::string recording_id;
};
struct AecDiagnostics {
    std::string recording_id;
};
enum class AecDiscontinuityReason : std::uint8_t { MicrophoneDeviceChanged, OutputDeviceChanged };
struct AecCaptureDiscontinuity {
    std::string recording_id;
    AecDiscontinuityReason reason = AecDiscontinuityReason::MicrophoneDeviceChanged;
};
struct Recordings {};
struct RecordingSummary {};
struct CanReleaseVolatileRecordings {};
struct UploadSnapshot {};
struct UploadQueueSnapshot {
    std::string account_scope_fingerprint;
    std::uint64_t offset = 0;
};
struct RetryUpload {
    std::string recording_id;
    std::string account_scope_fingerprint;
};
// The planner reads the request again from this compact text; the reader
// has already checked that it reads.
struct CalendarReminderPlan {
    std::string request;
};
struct RecordingDurability {
    std::string recording_id;
};
struct CalendarSnapshot {};
struct CalendarRefresh {
    bool force = false;
};
struct CalendarRefreshPolicy {
    bool enabled = false;
    std::uint64_t seconds = 0;
};
struct HomeCacheStart {
    std::string path;
    std::string session_epoch;
    std::int32_t utc_offset_seconds = 0;
};
struct HomeCacheRefresh {};
enum class NotesSource : std::uint8_t { Meetings, PrivateNotes };
struct HomeCacheSnapshot {
    std::string account_scope_fingerprint;
    std::optional<NotesSource> notes_source;
};
struct HomeCacheChanges {
    std::string account_scope_fingerprint;
};
struct HomeCacheRevoke {};
struct HomeCacheStop {};
struct WakeAll {};
struct Recover {};

}  // namespace recording_op

using RecordingRequest =
    std::variant<recording_op::SetAutomationTiming, recording_op::Notifications, recording_op::ConsentCountdown,
                 recording_op::MeetingDetection, recording_op::Start, recording_op::Stop, recording_op::Checkpoint,
                 recording_op::ActivityReset, recording_op::ActivityTick, recording_op::ActivityRetryPause,
                 recording_op::ActivityLidObservation, recording_op::ActivityDeferInactivityStop,
                 recording_op::ActivityCaptureDiscontinuity, recording_op::ActivityDismissWarning,
                 recording_op::ActivityContinueRecording, recording_op::ActivityUseFastTestProfile,
                 recording_op::Snapshot, recording_op::AecDiagnostics, recording_op::AecCaptureDiscontinuity,
                 recording_op::Recordings, recording_op::RecordingSummary, recording_op::CanReleaseVolatileRecordings,
                 recording_op::UploadSnapshot, recording_op::UploadQueueSnapshot, recording_op::RetryUpload,
                 recording_op::CalendarReminderPlan, recording_op::RecordingDurability, recording_op::CalendarSnapshot,
                 recording_op::CalendarRefresh, recording_op::CalendarRefreshPolicy, recording_op::HomeCacheStart,
                 recording_op::HomeCacheRefresh, recording_op::HomeCacheSnapshot, recording_op::HomeCacheChanges,
                 recording_op::HomeCacheRevoke, recording_op::HomeCacheStop, recording_op::WakeAll,
                 recording_op::Recover>;

// The request, or nothing when the bytes are no readable request; a failure
// carries nothing the caller uses.
std::optional<RecordingRequest> read_recording_request(std::string_view text);

}  // namespace norvalis::ffi
