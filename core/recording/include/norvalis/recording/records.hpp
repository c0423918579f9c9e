#pragma once

// The records the recording runtime answers with and the C interface writes
// out as documents. The runtime fills them; nothing outside the runtime
// builds them except to write them. Their fields come in the order of the
// documents that carry them.
//
// DeliveryFailure: one classified failure of delivering a recording.
//   `has_status` says whether `status` (an HTTP status) is meaningful; with
//   it false `status` is 0. A classified failure's `retryable` is the
//   opposite of its `permanent`. Stages and kinds are numbered in the order
//   of their enums.
//
// StreamFailureRecord: one delivery failure the runtime remembers for
//   diagnostics. Its `failure` has `permanent` cleared while `retryable`
//   keeps what the classification said; `occurrences` is at least 1 and
//   saturates; `current_delivery_phase`, when present, is the delivery
//   phase word of the recording's stream state ("waiting_for_auth" ...
//   "blocked"), filled in only when a snapshot is answered.
//
// ActivityReport: the answer of an activity tick or lid observation: the
//   policy's decision, twice the larger lane sample count (all bits set when
//   it does not fit), whether the paused recording may resume, the running
//   countdown (absent when none runs) and the policy's evidence for the exit
//   reminder (absent when there is none).
//
// HostedCalendarSnapshot: the hosted calendar refresher's state. `phase` is
//   "idle", "ready", "unavailable" or "auth-unavailable"; `generation` means
//   something only while `has_result` is true. Its one writer is
//   write_snapshot_json, one compact object with its keys in this order:
//   "phase", "scopeFingerprint" (text or null), "accountGeneration" (the
//   generation while a result is held, else null), "refreshedAtMs",
//   "generatedAt" (text or null), "revision", "events" (the hosted calendar's
//   event objects), "policy" {"featureEnabled", "autoRecordPopupsAllowed",
//   "meetingDetectionAllowed"}, "stale", "truncated". The refresher sizes
//   what it keeps by this text, so the answer and the stored snapshot never
//   disagree about what fits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/audio/inactivity.hpp"
#include "norvalis/network/hosted_calendar.hpp"
#include "norvalis/network/record_stream_transport.hpp"

namespace norvalis::recording {

enum class FailureStage : std::uint8_t { Create, Resume, Audio, Finalize, Upload, Receipt, Recovery };

// The kinds of failure, in the order of their codes.
enum class FailureKind : std::uint8_t {
    Request,
    Credential,
    Authority,
    Buffer,
    Closed,
    Offline,
    Timeout,
    Tls,
    Http,
    Response,
    Protocol,
    Cancelled,
    Internal,
    KeyMissing,
    Decrypt,
    DatabaseTooNew,
    Missing,
    Corrupt,
    Unsafe,
    Receipt,
    Ack,
    Unknown,
};

inline constexpr std::uint8_t kFailureStages = 7;
inline constexpr std::uint8_t kFailureKinds = 22;

struct DeliveryFailure {
    bool has_status = false;
    std::uint16_t status = 0;  // 0 when there is none
    std::uint32_t attempt = 0;
    bool retryable = true;  // the opposite of `permanent` when classified
    FailureStage stage = FailureStage::Create;
    FailureKind kind = FailureKind::Unknown;
    bool permanent = false;
    friend bool operator==(const DeliveryFailure&, const DeliveryFailure&) = default;
};

// The detail word of a failure, in this order.
enum class StreamFailureDetail : std::uint8_t {
    Unknown,
    CompletedStreamConflict,
    EndIntentConflict,
    KnownSessionNotFound,
    RecordFeatureDisabled,
    PaidPlanRequired,
    QuorumVerificationRequired,
    ViewAsAccessDenied,
    WorkspaceBoundaryDenied,
    ProcessingPartial,
    ProcessingFailed,
    ProcessingSessionMissing,
    ProcessingProtocolViolation,
};

inline constexpr std::uint8_t kStreamFailureDetails = 13;

// Where a remembered failure came from, by number: 0 unknown, 1 observed
// (recorded in this process), 2 restored.
enum class FailureOrigin : std::uint8_t { Unknown = 0, Observed = 1, Restored = 2 };

// One remembered failure.
struct StreamFailureRecord {
    std::string recording_id;  // the public id
    std::string recording_started_at;
    std::optional<std::string> current_delivery_phase;  // filled in by the upload snapshot
    DeliveryFailure failure;                            // `permanent` always false here
    FailureOrigin origin = FailureOrigin::Observed;
    StreamFailureDetail detail = StreamFailureDetail::Unknown;
    std::uint64_t occurrences = 1;
    bool recording_stopped = false;
    bool full_audio_fallback_selected = false;
    std::optional<std::uint64_t> stopped_ack_wait_ms;
    std::optional<network::record_stream::ConnectionMetricsReport> transport;
};

// The outcome of one cleanup pass over finished recordings.
struct AudioCleanupReport {
    std::uint64_t sequence = 0;
    std::string trigger;  // "startup", "daily", ...
    std::uint64_t scanned_recordings = 0;
    std::uint64_t unconfirmed_recordings = 0;
    std::uint64_t cleaned_recordings = 0;
    std::uint64_t cleanup_failures = 0;
};

// The upload phase words, by number: "idle", "uploading", "uploaded",
// "needs-sign-in", "failed".
enum class UploadPhase : std::uint8_t { Idle = 0, Uploading = 1, Uploaded = 2, NeedsSignIn = 3, Failed = 4 };

// A stored failure code as the upload status shows it.
struct FailureClassification {
    FailureStage stage = FailureStage::Create;
    FailureKind category = FailureKind::Unknown;
    std::optional<std::uint16_t> http_status;
    std::uint32_t attempt = 0;
    bool retryable = true;
    friend bool operator==(const FailureClassification&, const FailureClassification&) = default;
};

// One recording of the upload queue.
struct UploadQueueItem {
    std::string recording_id;  // the public id
    UploadPhase phase = UploadPhase::Idle;
    std::string created_at;
    std::uint64_t audio_duration_ms = 0;
    std::uint64_t audio_bytes = 0;
    bool can_retry = false;
    std::optional<FailureClassification> failure;
    bool memory_only = false;  // written only when true
};

// One page (at most 24 items) of one account scope's upload queue.
// `revision` is 64 lower-case hex digits over the whole queue, not the page;
// `history_failure` is present only while the store is unavailable.
struct UploadQueueSnapshot {
    std::vector<UploadQueueItem> items;
    std::uint64_t total_count = 0;
    std::optional<std::uint64_t> next_offset;
    std::string revision;
    bool has_failed_uploads = false;
    bool has_uploads_needing_sign_in = false;
    std::optional<FailureClassification> history_failure;
};

// The whole upload picture. `encryption_metrics` is the encryption
// counters document as JSON text, embedded whole by the writer.
struct UploadSnapshot {
    UploadPhase phase = UploadPhase::Idle;
    std::string message;
    std::uint64_t pending_count = 0;
    bool has_durable_receipt = false;
    bool has_failed_uploads = false;
    bool has_volatile_pending_recordings = false;
    UploadQueueSnapshot queue;
    std::vector<StreamFailureRecord> recent_failures;
    std::vector<AudioCleanupReport> audio_cleanup;
    std::string encryption_metrics;
};

struct ActivityReport {
    audio::activity::Decision decision = audio::activity::Decision::None;
    std::uint64_t source_pcm_bytes = 0;
    bool can_resume = false;
    std::optional<std::uint64_t> inactivity_remaining_ms;
    std::optional<audio::activity::InactivityEvidence> exit_reminder_trigger;
};

}  // namespace norvalis::recording

namespace norvalis::recording::hosted_calendar {

// The refresher's names stand beside the hosted calendar's, whose events,
// policy and requests it keeps and makes.
using namespace network::hosted_calendar;

struct HostedCalendarSnapshot {
    bool has_result = false;
    std::uint64_t generation = 0;
    std::vector<HostedCalendarEvent> events;
    std::optional<std::string> scope_fingerprint;
    std::optional<std::string> generated_at;
    std::string phase = "idle";
    std::uint64_t refreshed_at_ms = 0;
    std::uint64_t revision = 0;
    HostedCalendarPolicy policy;
    bool stale = false;
    bool truncated = false;
    friend bool operator==(const HostedCalendarSnapshot&, const HostedCalendarSnapshot&) = default;
};

std::string write_snapshot_json(const HostedCalendarSnapshot& snapshot);

}  // namespace norvalis::recording::hosted_calendar
