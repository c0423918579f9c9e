// The start-up recovery gate, the core's storage recovery (the message after
// a failed open, the storage-recovery offer with its reset admission token,
// the dismissal and the reset itself) and the idle update hand-off.

#include <utility>

#include "capture_storage_recovery.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::capture_service {
namespace {

// Off the actor: the reset may take long and uses the handle outside the
// bridge's gate.
rt::Async<std::uint32_t> runStorageResetOffActor(std::function<void()> beforeReset, std::uint64_t handle,
                                                 std::uint64_t token, bool confirmed) {
    if (beforeReset) beforeReset();
    co_return core_bridge::VelmoraNorvalisCoreBridge::Recording::resetStorageForRecovery(handle, token, confirmed);
}

rt::Async<void> deliverUpdateDeferredReport(std::function<void()> reporter) {
    reporter();
    co_return;
}

}  // namespace


rt::Async<CaptureStartupRecoveryCompletion> StorageRecovery::completeStartup(bool coreRecoveryFailed) {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{peers_.transitions};
    if (!peers_.recovery.startup().isRecovering() || peers_.state.shutdownRequested || peers_.state.updateHandoffClaimed) {
        co_return CaptureStartupRecoveryCompletion::unchanged;
    }
    if (coreRecoveryFailed || !peers_.state.runtime) {
        peers_.recovery.setStartup({recording_contract::RecordingStartupRecovery::blocked,
                                     capture_state::CaptureStartupRecoveryFailed{{capture_state::CaptureStartupRecoveryFailure::Stage::coreReport}}});
        peers_.state.message = support::NorvalisL10n::string("recording.recovery.attention_needed_status");
        if (const auto diagnostics = peers_.collaborators.diagnostics.captureDiagnosticsLogger) {
            std::optional<observability::LogMetadata> metadata = observability::LogMetadata{{"stage", "core-report"}, {"outcome", "threw"}};
            co_await diagnostics->log(observability::LogLevel::error, "velmora-norvalis-capture:startup-recovery-blocked", metadata);
        }
        co_return CaptureStartupRecoveryCompletion::blocked;
    }
    peers_.uploads.project(peers_.state.runtime);
    peers_.recovery.setStartup({recording_contract::RecordingStartupRecovery::ready, std::nullopt});
    peers_.state.message = support::NorvalisL10n::string("capture.status.ready_to_set_up_recording");
    co_return CaptureStartupRecoveryCompletion::ready;
}

void StorageRecovery::recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew) {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{peers_.transitions};
    const auto& startup = peers_.recovery.startup();
    if (peers_.state.runtime || startup.isReady() || startup.isRecovering()) return;
    const bool wasFailed = peers_.recovery.recordSQLiteTerminalFailure(databaseTooNew);
    if (!wasFailed && !rt::isCancelled() && !peers_.state.shutdownRequested && !peers_.state.updateHandoffClaimed && reason != 21 &&
        peers_.collaborators.diagnostics.startupFailureReporter) {
        peers_.collaborators.diagnostics.startupFailureReporter(reason);
    }
}

bool StorageRecovery::canRetryStartup() const {
    return !peers_.state.runtime && !peers_.recovery.startup().isReady() &&
           peers_.state.status == recording_contract::RecordingNativeStatus::idle && !peers_.state.engine && !peers_.state.activeRecordingID &&
           peers_.state.permissionRequestsInFlight == 0 && !peers_.state.shutdownRequested && !peers_.state.updateHandoffClaimed;
}

bool StorageRecovery::beginStartupRetry() {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{peers_.transitions};
    const auto& startup = peers_.recovery.startup();
    if (peers_.state.runtime || startup.isReady() || startup.isRecovering() ||
        peers_.state.status != recording_contract::RecordingNativeStatus::idle || peers_.state.engine || peers_.state.activeRecordingID || peers_.state.shutdownRequested ||
        peers_.state.updateHandoffClaimed || rt::isCancelled()) {
        return false;
    }
    peers_.recovery.clearSQLiteTerminalFailure();
    peers_.recovery.setStartup({recording_contract::RecordingStartupRecovery::recovering, std::nullopt});
    peers_.state.message = support::NorvalisL10n::string("capture.recovery.recovering_local_storage");
    return true;
}

void StorageRecovery::markIncomplete() {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{peers_.transitions};
    if (peers_.state.runtime || peers_.recovery.startup().isReady()) return;
    peers_.state.message = support::NorvalisL10n::string("storage_recovery.incomplete");
}

bool StorageRecovery::isStartupBlockedBySQLiteFailure() const {
    return peers_.recovery.sqliteTerminalFailure() && !peers_.recovery.startup().isRecovering() &&
           canRetryStartup();
}

rt::Async<std::optional<capture_state::CaptureSnapshot>> StorageRecovery::retryAfterSQLiteFailure() {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{peers_.transitions};
    if (!isStartupBlockedBySQLiteFailure()) co_return std::nullopt;
    co_return co_await claimIdleUpdateHandoff();
}

std::expected<std::optional<::StorageRecoverySnapshot>, core_bridge::VelmoraNorvalisCoreBridge::BridgeError>
StorageRecovery::snapshot(bool forced) {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{peers_.transitions};
    if (peers_.state.shutdownRequested || peers_.state.updateHandoffClaimed) return std::nullopt;
    const bool busy = forced || peers_.state.permissionRequestsInFlight > 0 || peers_.consent.pending.has_value();
    std::optional<::StorageRecoverySnapshot> snapshot;
    if (peers_.state.runtime) {
        auto offered = peers_.state.runtime->storageRecoverySnapshot(busy);
        if (!offered) return std::unexpected(offered.error());
        snapshot = *offered;
    }
    peers_.recovery.admitAfter(snapshot);
    return snapshot;
}

bool StorageRecovery::dismiss(std::uint64_t token) {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{peers_.transitions};
    if (!peers_.state.runtime) return false;
    if (!peers_.state.runtime->dismissStorageRecovery(token)) return false;
    peers_.recovery.forgetResetToken();
    return true;
}

rt::Async<std::optional<std::uint32_t>> StorageRecovery::reset(std::uint64_t token, bool confirmed) {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{peers_.transitions};
    if (peers_.recovery.isResetInFlight() || peers_.state.shutdownRequested || peers_.state.updateHandoffClaimed || rt::isCancelled() ||
        peers_.state.status != recording_contract::RecordingNativeStatus::idle || peers_.state.engine || peers_.state.activeRecordingID || peers_.consent.pending ||
        peers_.state.permissionRequestsInFlight != 0 || !peers_.state.runtime) {
        co_return std::nullopt;
    }
    const auto handle = peers_.state.runtime->checkOpen();
    if (!handle) co_return std::nullopt;

    peers_.recovery.beginReset(token);
    const rt::Task<std::uint32_t> reset = rt::spawnDetached(
        peers_.collaborators.executors.blockingPool,
        runStorageResetOffActor(peers_.collaborators.uploads.beforeStorageReset, *handle, token, confirmed));
    const std::uint32_t status = co_await reset.value();
    peers_.recovery.finishResetRun(token, status);
    co_await peers_.encryptionMetrics->reportCurrent();
    peers_.recovery.endReset();
    co_return status;
}

bool StorageRecovery::isResetPending() const {
    return (peers_.state.runtime && peers_.state.runtime->requiresStorageReset()) ||
           peers_.recovery.resetToken().has_value();
}

rt::Async<std::optional<capture_state::CaptureSnapshot>> StorageRecovery::claimIdleUpdateHandoff() {
    const bool recoverySettled = peers_.recovery.startup().isReady() || canRetryStartup();
    if (!recoverySettled || peers_.state.permissionRequestsInFlight != 0 || peers_.state.status != recording_contract::RecordingNativeStatus::idle ||
        peers_.state.engine || peers_.state.activeRecordingID || peers_.state.shutdownRequested || peers_.state.updateHandoffClaimed) {
        co_return std::nullopt;
    }
    if (peers_.state.runtime) {
        // A core that cannot say is treated as holding audio in memory.
        const auto answer = peers_.state.runtime->request(R"({"operation":"can_release_volatile_recordings"})");
        std::optional<JSON> parsed;
        if (answer) {
            if (auto document = parseJSON(*answer)) parsed = std::move(*document);
        }
        const bool canRelease = parsed && parsed->is_object() && parsed->contains("canRelease") &&
                                (*parsed)["canRelease"].is_boolean() && (*parsed)["canRelease"].get<bool>();
        if (!canRelease) {
            if (peers_.collaborators.diagnostics.updateDeferredReporter) {
                rt::spawnDetached(peers_.collaborators.executors.blockingPool,
                                  deliverUpdateDeferredReport(peers_.collaborators.diagnostics.updateDeferredReporter));
            }
            co_return std::nullopt;
        }
    }
    peers_.state.updateHandoffClaimed = true;
    peers_.state.shutdownRequested = true;
    peers_.uploads.project(peers_.state.runtime);
    co_return peers_.snapshots.current();
}

void StorageRecovery::refreshUploadStatus() {
    if (peers_.state.updateHandoffClaimed) {
        peers_.state.updateHandoffClaimed = false;
        peers_.state.shutdownRequested = false;
    }
    peers_.uploads.project(peers_.state.runtime);
}

}  // namespace norvalis::app::capture_service
