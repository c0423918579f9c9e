// The faces onto the uploads and encryption metrics (`Uploads`,
// `EncryptionMetricsReporting`), the start-up and storage recovery
// (`RecoveryState`, `StorageRecovery`) and the update hand-off with the
// shutdown fences and transition waiters.

#include <utility>
#include <vector>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/capture_service/capture_upload_requests.hpp"

namespace norvalis::app::capture_service {

std::expected<std::string, CaptureUploadRequests::RequestError> CaptureUploadRequests::uploadQueueSnapshot(
    std::string accountScopeFingerprint, std::uint64_t offset) {
    auto& parts = service_.parts();
    return parts.uploads.queuePage(parts.state.runtime.get(), std::move(accountScopeFingerprint), offset);
}

rt::Async<std::expected<std::string, CaptureUploadRequests::RequestError>> CaptureUploadRequests::retryUpload(
    std::string recordingID, std::string accountScopeFingerprint) {
    auto& parts = service_.parts();
    const std::shared_ptr<CaptureService::Recording> runtime = parts.state.runtime;
    auto stillAdmitted = [&parts, runtime] { return parts.state.runtime == runtime && !parts.state.shutdownRequested; };
    co_return co_await parts.uploads.retry(runtime, std::move(recordingID), std::move(accountScopeFingerprint),
                                           std::move(stillAdmitted));
}

void CaptureUploadRequests::wakeAllUploads() { service_.parts().uploads.wakeAll(service_.parts().state.runtime); }

std::optional<capture_state::CaptureRecordingReceipt> CaptureUploadRequests::lastRecording() const {
    return service_.parts().uploads.lastRecording();
}

rt::Async<void> CaptureUploadRequests::reportEncryptionMetrics() {
    const auto metrics = service_.parts().encryptionMetrics;
    co_await metrics->reportCurrent();
}

capture_state::CaptureStartupRecoveryState CaptureStorageRecovery::startupRecovery() const {
    return service_.parts().recovery.startup();
}

void CaptureStorageRecovery::setStartupRecovery(capture_state::CaptureStartupRecoveryState state) {
    service_.parts().recovery.setStartup(std::move(state));
}

rt::Async<CaptureStorageRecovery::Completion> CaptureStorageRecovery::completeStartupRecovery(bool coreRecoveryFailed) {
    return service_.parts().storageRecovery.completeStartup(coreRecoveryFailed);
}

void CaptureStorageRecovery::recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew) {
    service_.parts().storageRecovery.recordSQLiteBootstrapFailure(reason, databaseTooNew);
}

bool CaptureStorageRecovery::canRetryStartupRecovery() const {
    return service_.parts().storageRecovery.canRetryStartup();
}

bool CaptureStorageRecovery::isStartupBlockedBySQLiteFailure() const {
    return service_.parts().storageRecovery.isStartupBlockedBySQLiteFailure();
}

rt::Async<std::optional<capture_state::CaptureSnapshot>> CaptureStorageRecovery::retryAfterSQLiteFailure() {
    return service_.parts().storageRecovery.retryAfterSQLiteFailure();
}

void CaptureStorageRecovery::markStorageRecoveryIncomplete() { service_.parts().storageRecovery.markIncomplete(); }

std::expected<std::optional<::StorageRecoverySnapshot>, core_bridge::VelmoraNorvalisCoreBridge::BridgeError>
CaptureStorageRecovery::storageRecoverySnapshot(bool forced) {
    return service_.parts().storageRecovery.snapshot(forced);
}

bool CaptureStorageRecovery::dismissStorageRecovery(std::uint64_t token) {
    return service_.parts().storageRecovery.dismiss(token);
}

rt::Async<std::optional<std::uint32_t>> CaptureStorageRecovery::resetStorage(std::uint64_t token, bool confirmed) {
    return service_.parts().storageRecovery.reset(token, confirmed);
}

bool CaptureStorageRecovery::isStorageResetPending() const { return service_.parts().storageRecovery.isResetPending(); }

rt::Async<std::optional<capture_state::CaptureSnapshot>> CaptureUpdateHandoff::claimIdleUpdateHandoff() {
    return service_.parts().storageRecovery.claimIdleUpdateHandoff();
}

rt::Async<void> CaptureUpdateHandoff::refreshUploadStatus() {
    service_.parts().storageRecovery.refreshUploadStatus();
    co_return;
}

bool CaptureUpdateHandoff::isUpdateHandoffClaimed() const { return service_.parts().state.updateHandoffClaimed; }

void CaptureUpdateHandoff::setShutdownRequested() { service_.parts().state.shutdownRequested = true; }

bool CaptureUpdateHandoff::isShutdownRequested() const { return service_.parts().state.shutdownRequested; }

rt::Async<void> CaptureUpdateHandoff::endTasks() {
    Parts& parts = service_.parts();
    std::vector<rt::Task<void>> ending = parts.audioPath.releaseTasks();
    if (auto lid = parts.lid.releaseTask()) ending.push_back(std::move(*lid));
    const auto metrics = parts.encryptionMetrics;
    co_await metrics->end();
    for (const rt::Task<void>& task : ending) co_await task.value();
}

rt::Async<bool> CaptureUpdateHandoff::waitForTransition() { return service_.parts().transitions.wait(); }

}  // namespace norvalis::app::capture_service
