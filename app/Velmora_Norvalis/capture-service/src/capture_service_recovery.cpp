// The capture service's side of the core's storage recovery: the message
// after a failed open, the storage-recovery offer with its reset admission
// token, the dismissal and the reset itself.

#include <utility>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app {
namespace {

// Off the actor: the reset may take long and uses the handle outside the
// bridge's gate.
rt::Async<std::uint32_t> runStorageResetOffActor(std::function<void()> beforeReset, std::uint64_t handle,
                                                 std::uint64_t token, bool confirmed) {
    if (beforeReset) beforeReset();
    co_return VelmoraNorvalisCoreBridge::Recording::resetStorageForRecovery(handle, token, confirmed);
}

}  // namespace

void CaptureService::markStorageRecoveryIncomplete() {
    const capture_service::TransitionWaiters::ReleasedOnExit releaseOnExit{parts_->transitions};
    if (parts_->state.runtime || parts_->recovery.startup().isReady()) return;
    parts_->state.message = NorvalisL10n::string("storage_recovery.incomplete");
}

bool CaptureService::isStartupBlockedBySQLiteFailure() const {
    return parts_->recovery.sqliteTerminalFailure() && !parts_->recovery.startup().isRecovering() &&
           canRetryStartupRecovery();
}

rt::Async<std::optional<CaptureSnapshot>> CaptureService::retryAfterSQLiteFailure() {
    const capture_service::TransitionWaiters::ReleasedOnExit releaseOnExit{parts_->transitions};
    if (!isStartupBlockedBySQLiteFailure()) co_return std::nullopt;
    co_return co_await claimIdleUpdateHandoff();
}

std::expected<std::optional<::StorageRecoverySnapshot>, VelmoraNorvalisCoreBridge::BridgeError>
CaptureService::storageRecoverySnapshot(bool forced) {
    const capture_service::TransitionWaiters::ReleasedOnExit releaseOnExit{parts_->transitions};
    if (parts_->state.shutdownRequested || parts_->state.updateHandoffClaimed) return std::nullopt;
    const bool busy = forced || parts_->state.permissionRequestsInFlight > 0 || parts_->consent.pending.has_value();
    std::optional<::StorageRecoverySnapshot> snapshot;
    if (parts_->state.runtime) {
        auto offered = parts_->state.runtime->storageRecoverySnapshot(busy);
        if (!offered) return std::unexpected(offered.error());
        snapshot = *offered;
    }
    parts_->recovery.admitAfter(snapshot);
    return snapshot;
}

bool CaptureService::dismissStorageRecovery(std::uint64_t token) {
    const capture_service::TransitionWaiters::ReleasedOnExit releaseOnExit{parts_->transitions};
    if (!parts_->state.runtime) return false;
    if (!parts_->state.runtime->dismissStorageRecovery(token)) return false;
    parts_->recovery.forgetResetToken();
    return true;
}

rt::Async<std::optional<std::uint32_t>> CaptureService::resetStorage(std::uint64_t token, bool confirmed) {
    const capture_service::TransitionWaiters::ReleasedOnExit releaseOnExit{parts_->transitions};
    if (parts_->recovery.isResetInFlight() || parts_->state.shutdownRequested || parts_->state.updateHandoffClaimed || rt::isCancelled() ||
        parts_->state.status != RecordingNativeStatus::idle || parts_->state.engine || parts_->state.activeRecordingID || parts_->consent.pending ||
        parts_->state.permissionRequestsInFlight != 0 || !parts_->state.runtime) {
        co_return std::nullopt;
    }
    const auto handle = parts_->state.runtime->checkOpen();
    if (!handle) co_return std::nullopt;

    parts_->recovery.beginReset(token);
    const rt::Task<std::uint32_t> reset = rt::spawnDetached(
        collaborators_.blockingPool,
        runStorageResetOffActor(collaborators_.beforeStorageReset, *handle, token, confirmed));
    const std::uint32_t status = co_await reset.value();
    parts_->recovery.finishResetRun(token, status);
    co_await reportEncryptionMetrics();
    parts_->recovery.endReset();
    co_return status;
}

}  // namespace norvalis::app
