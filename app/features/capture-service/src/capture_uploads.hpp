#pragma once

// The upload side of the capture service: the upload status projected from
// the core's answers, the last recording's receipt, whether the core still
// holds recordings only in memory, and the upload requests the control
// bridge forwards (a page of the queue, the retry of one upload, the wake-up
// of every delivery).
//
// Projection: the status is replaced only when the core's answer is usable,
// and only when the upload authority read before the requests is still the
// current one afterwards, so a projection begun under a previous account is
// never published. The failure reports a projection finds are started under
// the authority it found them under, each on a task of its own off the
// actor, and dropped at send time when that authority is no longer current.
//
// The runtime is the service's: every call is given the one attached (none
// fails the requests with invalidState "Recording runtime unavailable").
// Every member runs on the service's actor.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/capture_service/capture_diagnostics_logger.hpp"
#include "norvalis/app/capture_service/capture_service_values.hpp"
#include "norvalis/app/capture_service/capture_upload_projection.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

class Uploads {
public:
    using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;
    using Authority = core_bridge::VelmoraNorvalisCompositeAuthorityEpoch;
    using RequestError = CaptureRequestError;

    // Where the uploads run and the hooks they tell; no other component.
    struct Needs {
        boost::asio::any_io_executor blockingPool;
        // Where the stream diagnostics' telemetry runs.
        boost::asio::any_io_executor main;
        std::function<std::optional<Authority>()> currentAuthority;
        // Told once per delivered last recording and account generation.
        std::function<void()> onDurableReceipt;
        // Run on the retry task before the core is asked to retry.
        std::function<void()> beforeRetry;
        std::function<void(const observability::CrashReportVelmoraNorvalisAudioCleanupDiagnostic&)>
            audioCleanupReporter;
        std::shared_ptr<NorvalisCaptureDiagnosticsLogger> diagnosticsLogger;
        // Every usable upload answer is also the core's latest encryption
        // metrics.
        std::function<void(const support::JSON& answer)> encryptionIntake;
    };

    explicit Uploads(Needs needs);

    // True when the status shows the core's answer: replaced, or already
    // made of the same answer. An answer byte for byte the one the status
    // was last made of, under the same authority and for the same last
    // recording without an upload intent (whose recording the core moves on
    // by itself), projects to what is shown already and is not projected
    // again; its encryption metrics are still taken in, since an earlier
    // report of them may have been refused or cut short.
    bool project(const std::shared_ptr<Recording>& runtime);
    std::expected<std::string, RequestError> queuePage(Recording* runtime, std::string accountScopeFingerprint,
                                                       std::uint64_t offset);
    // Sends the retry on a detached task off the actor. The answer is the
    // caller's only while `stillAdmitted` holds and the upload authority is
    // the one the retry began under (else invalidState "Recording retry
    // authority changed", although the retry itself was sent); then the
    // status is projected again.
    runtime::Async<std::expected<std::string, RequestError>> retry(std::shared_ptr<Recording> runtime,
                                                                   std::string recordingID,
                                                                   std::string accountScopeFingerprint,
                                                                   std::function<bool()> stillAdmitted);
    // Ignores the core's answer and projects again.
    void wakeAll(const std::shared_ptr<Recording>& runtime);

    bool isAuthorityCurrent(const Authority& authority) const;
    std::optional<Authority> currentAuthority() const { return needs_.currentAuthority(); }
    void startFailureReports(const std::optional<Authority>& authority, CaptureUploadFailureReports reports);

    const capture_state::CaptureUploadStatus& status() const { return status_; }
    bool observationAvailable() const { return observationAvailable_; }
    const std::optional<capture_state::CaptureRecordingReceipt>& lastRecording() const { return lastRecording_; }
    void setLastRecording(std::optional<capture_state::CaptureRecordingReceipt> receipt) {
        lastRecording_ = std::move(receipt);
    }
    // Until a projection said otherwise the core may hold recordings only
    // in memory.
    bool hasVolatilePendingRecordings() const { return hasVolatilePendingRecordings_; }

private:
    // What the status was last made of (see `project`), with the answer as
    // read: an unchanged answer, asked for on every companion request, hands
    // its encryption metrics on without being read again. Invariant:
    // `document` is what `answer` parses to.
    struct ProjectedFrom {
        std::string answer;
        std::optional<Authority> authority;
        std::optional<capture_state::CaptureRecordingReceipt> lastRecording;
        std::optional<support::JSON> document;  // none when the answer does not parse
    };
    bool isProjectedFrom(const std::string& answer, const std::optional<Authority>& authority) const;

    Needs needs_;
    CaptureUploadProjector projector_;
    std::optional<ProjectedFrom> projectedFrom_;
    capture_state::CaptureUploadStatus status_;
    bool observationAvailable_ = false;
    std::optional<capture_state::CaptureRecordingReceipt> lastRecording_;
    bool hasVolatilePendingRecordings_ = true;
};

}  // namespace norvalis::app::capture_service
