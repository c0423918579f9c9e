// The faces onto the uploads and encryption metrics (`Uploads`,
// `EncryptionMetricsReporting`), the start-up and storage recovery
// (`RecoveryState`, `StorageRecovery`) and the update hand-off with the
// shutdown fences and transition waiters.

#include <cassert>
#include <utility>
#include <vector>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/capture_service/capture_upload_requests.hpp"

namespace norvalis::app::capture_service {

// Lends the runtime as a bare pointer for the length of this call; the pointer is null while no
// runtime is attached.
std::expected<std::string, CaptureUploadRequests::RequestError> CaptureUploadRequests::uploadQueueSnapshot(
    std::string accountScopeFingerprint, std::uint64_t offset) {
    assert(actor_.isCurrent());
    return uploads_.queuePage(state_.runtime.get(), std::move(accountScopeFingerprint), offset);
}

runtime::Async<std::expected<std::string, CaptureUploadRequests::RequestError>> CaptureUploadRequests::retryUpload(
    std::string recordingID, std::string accountScopeFingerprint) {
    assert(actor_.isCurrent());
    // A strong reference of its own keeps this runtime alive across the wait, even if the state
    // lets go of it meanwhile.
    const std::shared_ptr<CaptureService::Recording> runtime = state_.runtime;
    // Admission is asked again later rather than decided once. It turns false when shutdown is
    // requested or the state holds a different runtime than the one the retry began with.
    auto stillAdmitted = [&state = state_, runtime] { return state.runtime == runtime && !state.shutdownRequested; };
    co_return co_await uploads_.retry(runtime, std::move(recordingID), std::move(accountScopeFingerprint),
                                      std::move(stillAdmitted));
}

void CaptureUploadRequests::wakeAllUploads() {
    assert(actor_.isCurrent());
    uploads_.wakeAll(state_.runtime);
}

std::optional<capture_state::CaptureRecordingReceipt> CaptureUploadRequests::lastRecording() const {
    assert(actor_.isCurrent());
    return uploads_.lastRecording();
}

runtime::Async<void> CaptureUploadRequests::reportEncryptionMetrics() {
    assert(actor_.isCurrent());
    // The local pointer keeps the metrics object alive while the report is suspended,
    // independently of this face.
    const auto metrics = encryptionMetrics_;
    co_await metrics->reportCurrent();
}

capture_state::CaptureStartupRecoveryState CaptureStorageRecovery::startupRecovery() const {
    assert(actor_.isCurrent());
    return recovery_.startup();
}

// Writes the startup state directly, without the steps of completeStartupRecovery. Both
// beginConsentStart and attachSharedRecordingRuntime decide by this state.
void CaptureStorageRecovery::setStartupRecovery(capture_state::CaptureStartupRecoveryState state) {
    assert(actor_.isCurrent());
    recovery_.setStartup(std::move(state));
}

// An ordinary function that returns the component's coroutine, so the assert checks the thread of
// the call itself, not that of a later await. The other forwarding methods here without co_await
// or co_return work the same way.
runtime::Async<CaptureStorageRecovery::Completion> CaptureStorageRecovery::completeStartupRecovery(
    bool coreRecoveryFailed) {
    assert(actor_.isCurrent());
    return storageRecovery_.completeStartup(coreRecoveryFailed);
}

void CaptureStorageRecovery::recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew) {
    assert(actor_.isCurrent());
    storageRecovery_.recordSQLiteBootstrapFailure(reason, databaseTooNew);
}

bool CaptureStorageRecovery::canRetryStartupRecovery() const {
    assert(actor_.isCurrent());
    return storageRecovery_.canRetryStartup();
}

bool CaptureStorageRecovery::isStartupBlockedBySQLiteFailure() const {
    assert(actor_.isCurrent());
    return storageRecovery_.isStartupBlockedBySQLiteFailure();
}

runtime::Async<std::optional<capture_state::CaptureSnapshot>> CaptureStorageRecovery::retryAfterSQLiteFailure() {
    assert(actor_.isCurrent());
    return storageRecovery_.retryAfterSQLiteFailure();
}

void CaptureStorageRecovery::markStorageRecoveryIncomplete() {
    assert(actor_.isCurrent());
    storageRecovery_.markIncomplete();
}

// Has three outcomes for the caller to tell apart: a bridge error, success with no snapshot, and a
// snapshot.
std::expected<std::optional<::StorageRecoverySnapshot>, core_bridge::velmora_norvalis_core_bridge::BridgeError>
CaptureStorageRecovery::storageRecoverySnapshot(bool forced) {
    assert(actor_.isCurrent());
    return storageRecovery_.snapshot(forced);
}

bool CaptureStorageRecovery::dismissStorageRecovery(std::uint64_t token) {
    assert(actor_.isCurrent());
    return storageRecovery_.dismiss(token);
}

runtime::Async<std::optional<std::uint32_t>> CaptureStorageRecovery::resetStorage(std::uint64_t token, bool confirmed) {
    assert(actor_.isCurrent());
    return storageRecovery_.reset(token, confirmed);
}

// While this is true, a consent start is refused with the same error as during an active
// recording.
bool CaptureStorageRecovery::isStorageResetPending() const {
    assert(actor_.isCurrent());
    return storageRecovery_.isResetPending();
}

runtime::Async<std::optional<capture_state::CaptureSnapshot>> CaptureUpdateHandoff::claimIdleUpdateHandoff() {
    assert(fronted_.actor.isCurrent());
    return fronted_.storageRecovery.claimIdleUpdateHandoff();
}

// The refresh completes without suspending; the coroutine form only gives callers something to
// await.
runtime::Async<void> CaptureUpdateHandoff::refreshUploadStatus() {
    assert(fronted_.actor.isCurrent());
    fronted_.storageRecovery.refreshUploadStatus();
    co_return;
}

// A claimed hand-off also keeps attachSharedRecordingRuntime from adopting a runtime.
bool CaptureUpdateHandoff::isUpdateHandoffClaimed() const {
    assert(fronted_.actor.isCurrent());
    return fronted_.state.updateHandoffClaimed;
}

// Raises a fence and stops nothing by itself. From then on new consent starts and runtime adoption
// are refused, confirmations are ignored and a waiting upload retry loses its admission. Running
// work has to be ended separately.
void CaptureUpdateHandoff::setShutdownRequested() {
    assert(fronted_.actor.isCurrent());
    fronted_.state.shutdownRequested = true;
}

bool CaptureUpdateHandoff::isShutdownRequested() const {
    assert(fronted_.actor.isCurrent());
    return fronted_.state.shutdownRequested;
}

runtime::Async<void> CaptureUpdateHandoff::endTasks() {
    assert(fronted_.actor.isCurrent());
    // The tasks are taken out of their owners before the first wait, so the list is complete and
    // stays in this frame whatever other steps do while this one is suspended.
    std::vector<runtime::Task<void>> ending = fronted_.audioPath.releaseTasks();
    if (auto lid = fronted_.lid.releaseTask()) ending.push_back(std::move(*lid));
    const auto metrics = fronted_.encryptionMetrics;
    co_await metrics->end();
    // Waiting one after another is enough, since the method may return only when the last has
    // ended; the order does not change that.
    for (const runtime::Task<void>& task : ending) co_await task.value();
}

// Forwards to the same transitions object that the recording and storage recovery components were
// built with.
runtime::Async<bool> CaptureUpdateHandoff::waitForTransition() {
    assert(fronted_.actor.isCurrent());
    return fronted_.transitions.wait();
}

}  // namespace norvalis::app::capture_service
