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

// Passes calls on upload requests, storage recovery and the update hand-off to the components that
// do the work, adding little beyond the current runtime and the shutdown flag. Uploads get the
// runtime from the shared state at the time of the call, so they follow a runtime that is
// replaced. The hand-off part also holds the shutdown steps: one method raises the flag, and
// another collects the background tasks and waits for them to end.
std::expected<std::string, CaptureUploadRequests::RequestError> CaptureUploadRequests::uploadQueueSnapshot(
    std::string accountScopeFingerprint, std::uint64_t offset) {
    return uploads_.queuePage(state_.runtime.get(), std::move(accountScopeFingerprint), offset);
}

// The retry stays tied to the runtime that was current when it began. `stillAdmitted` turns false
// once the state holds a different runtime or shutdown is requested, which lets the retry notice a
// change that happened while it was suspended.
rt::Async<std::expected<std::string, CaptureUploadRequests::RequestError>> CaptureUploadRequests::retryUpload(
    std::string recordingID, std::string accountScopeFingerprint) {
    const std::shared_ptr<CaptureService::Recording> runtime = state_.runtime;
    auto stillAdmitted = [&state = state_, runtime] { return state.runtime == runtime && !state.shutdownRequested; };
    co_return co_await uploads_.retry(runtime, std::move(recordingID), std::move(accountScopeFingerprint),
                                           std::move(stillAdmitted));
}

void CaptureUploadRequests::wakeAllUploads() { uploads_.wakeAll(state_.runtime); }

std::optional<capture_state::CaptureRecordingReceipt> CaptureUploadRequests::lastRecording() const {
    return uploads_.lastRecording();
}

rt::Async<void> CaptureUploadRequests::reportEncryptionMetrics() {
    // Copied into the coroutine's frame, so the report does not go back to the member after it
    // suspends.
    const auto metrics = encryptionMetrics_;
    co_await metrics->reportCurrent();
}

capture_state::CaptureStartupRecoveryState CaptureStorageRecovery::startupRecovery() const {
    return recovery_.startup();
}

void CaptureStorageRecovery::setStartupRecovery(capture_state::CaptureStartupRecoveryState state) {
    recovery_.setStartup(std::move(state));
}

rt::Async<CaptureStorageRecovery::Completion> CaptureStorageRecovery::completeStartupRecovery(bool coreRecoveryFailed) {
    return storageRecovery_.completeStartup(coreRecoveryFailed);
}

void CaptureStorageRecovery::recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew) {
    storageRecovery_.recordSQLiteBootstrapFailure(reason, databaseTooNew);
}

bool CaptureStorageRecovery::canRetryStartupRecovery() const {
    return storageRecovery_.canRetryStartup();
}

bool CaptureStorageRecovery::isStartupBlockedBySQLiteFailure() const {
    return storageRecovery_.isStartupBlockedBySQLiteFailure();
}

rt::Async<std::optional<capture_state::CaptureSnapshot>> CaptureStorageRecovery::retryAfterSQLiteFailure() {
    return storageRecovery_.retryAfterSQLiteFailure();
}

void CaptureStorageRecovery::markStorageRecoveryIncomplete() { storageRecovery_.markIncomplete(); }

std::expected<std::optional<::StorageRecoverySnapshot>, core_bridge::VelmoraNorvalisCoreBridge::BridgeError>
CaptureStorageRecovery::storageRecoverySnapshot(bool forced) {
    return storageRecovery_.snapshot(forced);
}

bool CaptureStorageRecovery::dismissStorageRecovery(std::uint64_t token) {
    return storageRecovery_.dismiss(token);
}

rt::Async<std::optional<std::uint32_t>> CaptureStorageRecovery::resetStorage(std::uint64_t token, bool confirmed) {
    return storageRecovery_.reset(token, confirmed);
}

bool CaptureStorageRecovery::isStorageResetPending() const { return storageRecovery_.isResetPending(); }

rt::Async<std::optional<capture_state::CaptureSnapshot>> CaptureUpdateHandoff::claimIdleUpdateHandoff() {
    return fronted_.storageRecovery.claimIdleUpdateHandoff();
}

// The refresh is a plain call without suspension; the coroutine form only gives callers something
// to await.
rt::Async<void> CaptureUpdateHandoff::refreshUploadStatus() {
    fronted_.storageRecovery.refreshUploadStatus();
    co_return;
}

bool CaptureUpdateHandoff::isUpdateHandoffClaimed() const { return fronted_.state.updateHandoffClaimed; }

// Goes one way: nothing in this face clears the flag again.
void CaptureUpdateHandoff::setShutdownRequested() { fronted_.state.shutdownRequested = true; }

bool CaptureUpdateHandoff::isShutdownRequested() const { return fronted_.state.shutdownRequested; }

// Returns only after the metrics and each collected task have ended, so one slow task delays the
// whole call.
rt::Async<void> CaptureUpdateHandoff::endTasks() {
    // The handles are taken from their owners before the first await, so the set to wait for is
    // fixed here and a task started later is not part of it.
    std::vector<rt::Task<void>> ending = fronted_.audioPath.releaseTasks();
    if (auto lid = fronted_.lid.releaseTask()) ending.push_back(std::move(*lid));
    const auto metrics = fronted_.encryptionMetrics;
    co_await metrics->end();
    // Waits for one task after another; they run independently, so the order affects only which
    // one is waited for first.
    for (const rt::Task<void>& task : ending) co_await task.value();
}

rt::Async<bool> CaptureUpdateHandoff::waitForTransition() { return fronted_.transitions.wait(); }

}  // namespace norvalis::app::capture_service
