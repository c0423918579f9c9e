#include "capture_uploads.hpp"

#include <cassert>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {
namespace {

using UploadBridgeError = core_bridge::velmora_norvalis_core_bridge::BridgeError;

// A request whose texts are not UTF-8 cannot be written as JSON; it is
// refused before anything reaches the core.
std::expected<std::string, UploadBridgeError> writeUploadRequest(const support::JSON& request) {
    try {
        return request.dump();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(UploadBridgeError{UploadBridgeError::ffiRejected{}});
    }
}

Uploads::RequestError uploadRuntimeUnavailable() {
    return support::NorvalisError{support::NorvalisError::invalidState{"Recording runtime unavailable"}};
}

// Off the actor: the bridge call blocks until the core answers.
runtime::Async<std::expected<std::string, UploadBridgeError>> sendUploadRetry(
    std::shared_ptr<Uploads::Recording> runtime, std::function<void()> beforeRetry, support::JSON request) {
    if (beforeRetry) beforeRetry();
    const auto document = writeUploadRequest(request);
    if (!document) co_return std::unexpected(document.error());
    co_return runtime->request(*document);
}

using UploadReportPredicate = NorvalisCaptureDiagnosticsLogger::Predicate;

// Report tasks hold only what they were started with: the logger, the
// authority reader and the authority the failure was seen under.
runtime::Async<void> sendUploadFailureReport(std::shared_ptr<NorvalisCaptureDiagnosticsLogger> logger,
                                             observability::LogMetadata metadata, bool needsAttention,
                                             UploadReportPredicate stillCurrent) {
    auto reported = logger->reportStreamFailure(std::move(metadata), needsAttention, std::move(stillCurrent));
    co_await std::move(reported);
}

runtime::Async<void> sendStreamDiagnosticReport(std::shared_ptr<NorvalisCaptureDiagnosticsLogger> logger,
                                                boost::asio::any_io_executor main,
                                                CaptureUploadFailureReports::Stream stream,
                                                UploadReportPredicate stillCurrent) {
    const observability::TelemetryTags& tags = stream.diagnostic.tags();
    std::optional<observability::LogMetadata> metadata = observability::LogMetadata(tags.begin(), tags.end());
    auto logged = logger->log(observability::LogLevel::error,
                              std::string(NorvalisCaptureDiagnosticsLogger::streamFailureEvent), std::move(metadata));
    co_await std::move(logged);
    boost::asio::post(main, [logger, stream = std::move(stream), stillCurrent = std::move(stillCurrent)] {
        logger->reportStreamDiagnostic(stillCurrent, stream.diagnostic, stream.delta, stream.milestone);
    });
}

}  // namespace

Uploads::Uploads(Needs needs) : needs_(std::move(needs)) {
    if (!needs_.currentAuthority) needs_.currentAuthority = [] { return std::optional<Authority>(); };
}

bool Uploads::isProjectedFrom(const std::string& answer, const std::optional<Authority>& authority) const {
    if (!projectedFrom_ || (lastRecording_ && lastRecording_->uploadIntentID)) return false;
    return projectedFrom_->answer == answer && projectedFrom_->authority == authority &&
           projectedFrom_->lastRecording == lastRecording_;
}

bool Uploads::project(const std::shared_ptr<Recording>& runtime) {
    if (!runtime) return false;
    static const std::string uploadSnapshotRequest = support::JSON{{"operation", "upload_snapshot"}}.dump();
    const auto authorityBefore = needs_.currentAuthority();
    const auto answer = runtime->request(uploadSnapshotRequest);
    if (!answer) return false;
    if (isProjectedFrom(*answer, authorityBefore)) {
        assert([&] {
            const auto parsed = support::parseJSON(*answer);
            return parsed ? projectedFrom_->document == *parsed : !projectedFrom_->document;
        }());
        if (needs_.encryptionIntake && projectedFrom_->document) needs_.encryptionIntake(*projectedFrom_->document);
        return true;
    }
    projectedFrom_.reset();
    auto result = projector_.project(
        *answer, lastRecording_,
        [&runtime](const std::string& intentID) -> std::optional<std::string> {
            auto recording =
                runtime->request(support::JSON{{"operation", "snapshot"}, {"recording_id", intentID}}.dump());
            if (!recording) return std::nullopt;
            return std::move(*recording);
        },
        needs_.currentAuthority, std::chrono::system_clock::now());
    if (!result) return false;

    if (needs_.audioCleanupReporter) {
        for (const auto& cleanup : result->audioCleanups) needs_.audioCleanupReporter(cleanup);
    }
    std::optional<support::JSON> document;
    if (auto parsed = support::parseJSON(*answer)) document = std::move(*parsed);
    if (needs_.encryptionIntake && document) needs_.encryptionIntake(*document);
    startFailureReports(result->reportAuthority, std::move(result->failureReports));

    // A projection begun under another account must not be shown.
    if (needs_.currentAuthority() != authorityBefore) return false;

    hasVolatilePendingRecordings_ = result->hasVolatilePendingRecordings;
    lastRecording_ = std::move(result->lastRecording);
    status_ = std::move(result->status);
    observationAvailable_ = true;
    projectedFrom_ = ProjectedFrom{*answer, authorityBefore, lastRecording_, std::move(document)};
    if (result->notifyDurableReceipt && needs_.onDurableReceipt) {
        boost::asio::post(needs_.blockingPool, needs_.onDurableReceipt);
    }
    return true;
}

std::expected<std::string, Uploads::RequestError> Uploads::queuePage(Recording* runtime,
                                                                     std::string accountScopeFingerprint,
                                                                     std::uint64_t offset) {
    if (!runtime) return std::unexpected(uploadRuntimeUnavailable());
    const auto document =
        writeUploadRequest(support::JSON{{"operation", "upload_queue_snapshot"},
                                         {"account_scope_fingerprint", std::move(accountScopeFingerprint)},
                                         {"offset", offset}});
    if (!document) return std::unexpected(document.error());
    auto answer = runtime->request(*document);
    if (!answer) return std::unexpected(answer.error());
    return std::move(*answer);
}

runtime::Async<std::expected<std::string, Uploads::RequestError>> Uploads::retry(std::shared_ptr<Recording> runtime,
                                                                                 std::string recordingID,
                                                                                 std::string accountScopeFingerprint,
                                                                                 std::function<bool()> stillAdmitted) {
    if (!runtime) co_return std::unexpected(uploadRuntimeUnavailable());
    const auto authorityBefore = needs_.currentAuthority();
    support::JSON request{{"operation", "retry_upload"},
                          {"recording_id", std::move(recordingID)},
                          {"account_scope_fingerprint", std::move(accountScopeFingerprint)}};
    const runtime::Task<std::expected<std::string, UploadBridgeError>> retry =
        runtime::spawnDetached(needs_.blockingPool, sendUploadRetry(runtime, needs_.beforeRetry, std::move(request)));
    auto answer = co_await retry.value();
    if (!answer) co_return std::unexpected(answer.error());

    // Other calls ran on the actor meanwhile: the answer belongs to the
    // caller only while nothing it was asked under has changed.
    if (!stillAdmitted() || needs_.currentAuthority() != authorityBefore || runtime::isCancelled()) {
        co_return std::unexpected(
            support::NorvalisError{support::NorvalisError::invalidState{"Recording retry authority changed"}});
    }
    project(runtime);
    co_return std::move(*answer);
}

void Uploads::wakeAll(const std::shared_ptr<Recording>& runtime) {
    if (!runtime) return;
    // The wake's answer says nothing the projection does not read anew.
    if (const auto document = writeUploadRequest(support::JSON{{"operation", "wake_all"}}))
        (void)runtime->request(*document);
    project(runtime);
}

void Uploads::startFailureReports(const std::optional<Authority>& authority, CaptureUploadFailureReports reports) {
    const auto logger = needs_.diagnosticsLogger;
    if (!authority || !logger || !needs_.main) return;
    UploadReportPredicate stillCurrent = [current = needs_.currentAuthority, epoch = *authority] {
        return current() == epoch;
    };
    if (reports.needsAttention) {
        runtime::spawnDetached(needs_.blockingPool,
                               sendUploadFailureReport(logger, observability::LogMetadata{}, true, stillCurrent));
    }
    for (CaptureUploadFailureReports::Stream& stream : reports.streams) {
        runtime::spawnDetached(needs_.blockingPool,
                               sendStreamDiagnosticReport(logger, needs_.main, std::move(stream), stillCurrent));
    }
    for (CaptureUploadFailureReports::Failure& failure : reports.failures) {
        runtime::spawnDetached(needs_.blockingPool,
                               sendUploadFailureReport(logger, std::move(failure.metadata), false, stillCurrent));
    }
}

bool Uploads::isAuthorityCurrent(const Authority& authority) const { return needs_.currentAuthority() == authority; }

}  // namespace norvalis::app::capture_service
