#pragma once

// The user-visible upload status projected from the core's answers. The
// projector works on answer documents only: the capture service sends the
// requests and hands the answers (or their absence when a request failed)
// here, so every rule is decided in one place and testable by documents.
//
// Reading the upload snapshot: an object with a "phase" that is an upload
// phase word, else the whole projection is refused and nothing changes (not
// even the diagnostics). Every other key is read leniently: a key counts only
// with its expected JSON type (integers exactly signed 64-bit, Booleans never
// numbers), else its default: "hasVolatilePendingRecordings" true, "message"
// the localized ready text, "pendingCount" 0, "hasDurableReceipt" false,
// "queue" → "items" empty. Queue items need "recordingId", "phase" (an upload
// phase word) and "createdAt"; the two sizes default to 0.
//
// The last recording: its upload intent's recording snapshot decides the
// phase ("delivered" uploaded, "waiting_for_auth" needs sign-in, "blocked"
// failed, anything else uploading). Delivered under a current authority
// marks the receipt streamed (not only saved locally) and asks for one
// durable-receipt notice per (intent, hosted account generation); delivered
// without an authority shows the completion as revoked. When the snapshot
// cannot be had, a receipt shown as streamed goes back to saved locally.
//
// Reports ride on the same answer and never change the projection:
// audio-cleanup passes (at most 8 entries, each sequence once, ascending);
// upload failures under a present authority, remembered per authority and
// pruned to what the answer still carries: the needs-attention flag once,
// occurrence-counted failures with their delta and power-of-two milestones,
// the rest once per failure key.
//
// Not thread-safe: the capture service's actor owns one projector.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"

namespace norvalis::app::capture_service {

struct CaptureUploadFailureReports {
    struct Stream {
        observability::CrashReportVelmoraNorvalisStreamDiagnostic diagnostic;
        std::uint64_t delta = 0;
        bool milestone = false;
    };
    // The once-per-key failure metadata ({"stage", "category", "attempt",
    // "outcome"} and "httpStatus" when known).
    struct Failure {
        observability::LogMetadata metadata;
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    bool needsAttention = false;
    std::vector<Stream> streams;
    std::vector<Failure> failures;
};

struct CaptureUploadProjectionResult {
    capture_state::CaptureUploadStatus status;
    bool hasVolatilePendingRecordings = true;
    // The last recording as the projection leaves it.
    std::optional<capture_state::CaptureRecordingReceipt> lastRecording;
    // Set when the delivered last recording's notice is due.
    bool notifyDurableReceipt = false;
    std::vector<observability::CrashReportVelmoraNorvalisAudioCleanupDiagnostic> audioCleanups;
    // Reports found under this authority; absent authority reports nothing.
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> reportAuthority;
    CaptureUploadFailureReports failureReports;
};

class CaptureUploadProjector {
public:
    using AuthorityReader = std::function<std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch>()>;
    // The answer of the recording snapshot request for an upload intent, or
    // none when the request failed.
    using RecordingSnapshotReader = std::function<std::optional<std::string>(const std::string& intentID)>;

    static std::optional<capture_state::CaptureUploadQueueItem> makeUploadQueueItem(const support::JSON& item);

    // None when the upload snapshot answer is unusable; nothing is remembered
    // then. `authority` is asked first, and again once a delivery is seen.
    std::optional<CaptureUploadProjectionResult> project(
        std::string_view uploadSnapshotAnswer,
        const std::optional<capture_state::CaptureRecordingReceipt>& lastRecording,
        const RecordingSnapshotReader& recordingSnapshot, const AuthorityReader& authority,
        std::chrono::system_clock::time_point now);

    std::uint64_t reportedAudioCleanupSequence() const { return reportedAudioCleanupSequence_; }

private:
    std::vector<observability::CrashReportVelmoraNorvalisAudioCleanupDiagnostic> audioCleanups(
        const support::JSON& answer);
    CaptureUploadFailureReports failureReports(
        const support::JSON& answer,
        const std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch>& authority,
        std::chrono::system_clock::time_point now);

    std::optional<std::string> lastNotifiedDurableReceipt_;
    std::set<std::string> reportedSharedUploadFailures_;
    std::map<std::string, std::uint64_t> reportedSharedUploadOccurrences_;
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> reportedSharedUploadAuthority_;
    std::uint64_t reportedAudioCleanupSequence_ = 0;
};

}  // namespace norvalis::app::capture_service
