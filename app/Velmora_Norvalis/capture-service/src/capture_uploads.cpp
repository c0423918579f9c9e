// The upload requests the control bridge forwards to the core through the
// capture service: one page of the upload queue, the retry of one upload and
// the wake-up of every delivery.

#include <boost/asio/post.hpp>

#include <utility>

#include "norvalis/app/capture_service.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app {
namespace {

using UploadBridgeError = VelmoraNorvalisCoreBridge::BridgeError;

// A request whose texts are not UTF-8 cannot be written as JSON; it is
// refused before anything reaches the core.
std::expected<std::string, UploadBridgeError> writeUploadRequest(const JSON& request) {
    try {
        return request.dump();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(UploadBridgeError{UploadBridgeError::ffiRejected{}});
    }
}

CaptureService::RequestError uploadRuntimeUnavailable() {
    return NorvalisError{NorvalisError::invalidState{"Recording runtime unavailable"}};
}

// Off the actor: the bridge call blocks until the core answers.
rt::Async<std::expected<std::string, UploadBridgeError>> sendUploadRetry(
    std::shared_ptr<VelmoraNorvalisCoreBridge::Recording> runtime, std::function<void()> beforeRetry,
    JSON request) {
    if (beforeRetry) beforeRetry();
    const auto document = writeUploadRequest(request);
    if (!document) co_return std::unexpected(document.error());
    co_return runtime->request(*document);
}

using UploadReportPredicate = NorvalisCaptureDiagnosticsLogger::Predicate;

// Report tasks hold only what they were started with: the logger, the
// authority reader and the authority the failure was seen under.
rt::Async<void> sendUploadFailureReport(std::shared_ptr<NorvalisCaptureDiagnosticsLogger> logger,
                                        LogMetadata metadata, bool needsAttention,
                                        UploadReportPredicate stillCurrent) {
    auto reported = logger->reportStreamFailure(std::move(metadata), needsAttention, std::move(stillCurrent));
    co_await std::move(reported);
}

rt::Async<void> sendStreamDiagnosticReport(std::shared_ptr<NorvalisCaptureDiagnosticsLogger> logger,
                                           boost::asio::any_io_executor main,
                                           CaptureUploadFailureReports::Stream stream,
                                           UploadReportPredicate stillCurrent) {
    const TelemetryTags& tags = stream.diagnostic.tags();
    std::optional<LogMetadata> metadata = LogMetadata(tags.begin(), tags.end());
    auto logged = logger->log(LogLevel::error, std::string(NorvalisCaptureDiagnosticsLogger::streamFailureEvent),
                              std::move(metadata));
    co_await std::move(logged);
    boost::asio::post(main, [logger, stream = std::move(stream), stillCurrent = std::move(stillCurrent)] {
        logger->reportStreamDiagnostic(stillCurrent, stream.diagnostic, stream.delta, stream.milestone);
    });
}

}  // namespace

std::expected<std::string, CaptureService::RequestError> CaptureService::uploadQueueSnapshot(
    std::string accountScopeFingerprint, std::uint64_t offset) {
    if (!sharedRecordingRuntime_) return std::unexpected(uploadRuntimeUnavailable());
    const auto document = writeUploadRequest(JSON{{"operation", "upload_queue_snapshot"},
                                                  {"account_scope_fingerprint", std::move(accountScopeFingerprint)},
                                                  {"offset", offset}});
    if (!document) return std::unexpected(document.error());
    auto answer = sharedRecordingRuntime_->request(*document);
    if (!answer) return std::unexpected(answer.error());
    return std::move(*answer);
}

rt::Async<std::expected<std::string, CaptureService::RequestError>> CaptureService::retryUpload(
    std::string recordingID, std::string accountScopeFingerprint) {
    if (!sharedRecordingRuntime_) co_return std::unexpected(uploadRuntimeUnavailable());
    const auto authorityBefore = collaborators_.currentUploadAuthority();
    const std::shared_ptr<Recording> runtime = sharedRecordingRuntime_;
    JSON request{{"operation", "retry_upload"},
                 {"recording_id", std::move(recordingID)},
                 {"account_scope_fingerprint", std::move(accountScopeFingerprint)}};
    const rt::Task<std::expected<std::string, UploadBridgeError>> retry = rt::spawnDetached(
        collaborators_.blockingPool, sendUploadRetry(runtime, collaborators_.beforeRetryUpload, std::move(request)));
    auto answer = co_await retry.value();
    if (!answer) co_return std::unexpected(answer.error());

    // Other calls ran on the actor meanwhile: the answer belongs to the
    // caller only while nothing it was asked under has changed.
    if (sharedRecordingRuntime_ != runtime || collaborators_.currentUploadAuthority() != authorityBefore ||
        shutdownRequested_ || rt::isCancelled()) {
        co_return std::unexpected(NorvalisError{NorvalisError::invalidState{"Recording retry authority changed"}});
    }
    computeUploadStatus();
    co_return std::move(*answer);
}

void CaptureService::wakeAllUploads() {
    const std::shared_ptr<Recording> runtime = sharedRecordingRuntime_;
    if (!runtime) return;
    // The wake's answer says nothing the projection does not read anew.
    if (const auto document = writeUploadRequest(JSON{{"operation", "wake_all"}})) (void)runtime->request(*document);
    computeUploadStatus();
}

void CaptureService::startUploadFailureReports(
    const std::optional<VelmoraNorvalisCompositeAuthorityEpoch>& authority, CaptureUploadFailureReports reports) {
    const auto logger = collaborators_.captureDiagnosticsLogger;
    if (!authority || !logger || !collaborators_.main) return;
    UploadReportPredicate stillCurrent = [current = collaborators_.currentUploadAuthority, epoch = *authority] {
        return current() == epoch;
    };
    if (reports.needsAttention) {
        rt::spawnDetached(collaborators_.blockingPool, sendUploadFailureReport(logger, LogMetadata{}, true, stillCurrent));
    }
    for (CaptureUploadFailureReports::Stream& stream : reports.streams) {
        rt::spawnDetached(collaborators_.blockingPool,
                          sendStreamDiagnosticReport(logger, collaborators_.main, std::move(stream), stillCurrent));
    }
    for (CaptureUploadFailureReports::Failure& failure : reports.failures) {
        rt::spawnDetached(collaborators_.blockingPool,
                          sendUploadFailureReport(logger, std::move(failure.metadata), false, stillCurrent));
    }
}

bool CaptureService::isUploadAuthorityCurrent(const VelmoraNorvalisCompositeAuthorityEpoch& authority) const {
    return collaborators_.currentUploadAuthority() == authority;
}

}  // namespace norvalis::app
