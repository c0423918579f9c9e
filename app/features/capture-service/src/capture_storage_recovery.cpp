// The start-up recovery gate, the core's storage recovery (the message after
// a failed open, the storage-recovery offer with its reset admission token,
// the dismissal and the reset itself) and the idle update hand-off.

#include "capture_storage_recovery.hpp"

#include <utility>

#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::capture_service {
namespace {

// Off the actor: the reset may take long and uses the handle outside the
// bridge's gate.
runtime::Async<std::uint32_t> runStorageResetOffActor(std::function<void()> beforeReset, std::uint64_t handle,
                                                      std::uint64_t token, bool confirmed) {
    // The hook runs on the same executor as the reset, directly before it, so slow work in it does
    // not hold the actor. It may be empty.
    if (beforeReset) beforeReset();
    co_return core_bridge::velmora_norvalis_core_bridge::Recording::resetStorageForRecovery(handle, token, confirmed);
}

// Wraps a plain callback in a coroutine so that it can be spawned on the blocking pool. The
// reporter is held by value, as the spawning caller does not wait for it.
runtime::Async<void> deliverUpdateDeferredReport(std::function<void()> reporter) {
    reporter();
    co_return;
}

}  // namespace

// Moves the start-up gate out of recovering, to ready or blocked. It acts only while recovering,
// so a second completion answers unchanged and cannot overturn the first.
runtime::Async<CaptureStartupRecoveryCompletion> StorageRecovery::completeStartup(bool coreRecoveryFailed) {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{needs_.transitions};
    if (!needs_.recovery.startup().isRecovering() || needs_.state.shutdownRequested ||
        needs_.state.updateHandoffClaimed) {
        co_return CaptureStartupRecoveryCompletion::unchanged;
    }
    // A missing runtime blocks the start-up even when no failure was reported, because the ready
    // path below hands the runtime to the uploads.
    if (coreRecoveryFailed || !needs_.state.runtime) {
        needs_.recovery.setStartup({recording_contract::RecordingStartupRecovery::blocked,
                                    capture_state::CaptureStartupRecoveryFailed{
                                        {capture_state::CaptureStartupRecoveryFailure::Stage::coreReport}}});
        needs_.state.message = support::norvalis_l10n::string("recording.recovery.attention_needed_status");
        if (const auto diagnostics = needs_.collaborators.diagnostics.captureDiagnosticsLogger) {
            std::optional<observability::LogMetadata> metadata =
                observability::LogMetadata{{"stage", "core-report"}, {"outcome", "threw"}};
            co_await diagnostics->log(observability::LogLevel::error,
                                      "velmora-norvalis-capture:startup-recovery-blocked", metadata);
        }
        co_return CaptureStartupRecoveryCompletion::blocked;
    }
    // Uploads, gate and message change without a suspension between them, so nothing else on the
    // actor sees the gate ready with the old upload status.
    needs_.uploads.project(needs_.state.runtime);
    needs_.recovery.setStartup({recording_contract::RecordingStartupRecovery::ready, std::nullopt});
    needs_.state.message = support::norvalis_l10n::string("capture.status.ready_to_set_up_recording");
    co_return CaptureStartupRecoveryCompletion::ready;
}

// Records a failed open only when there is no runtime and the gate is neither ready nor
// recovering. A failure that arrives during a recovery is dropped here, so the gate must have left
// that state first.
void StorageRecovery::recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew) {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{needs_.transitions};
    const auto& startup = needs_.recovery.startup();
    if (needs_.state.runtime || startup.isReady() || startup.isRecovering()) return;
    const bool wasFailed = needs_.recovery.recordSQLiteTerminalFailure(databaseTooNew);
    // `wasFailed` limits the report to the first failure: a second one is recorded but not
    // reported, until `beginStartupRetry` clears the mark. Reason 21 is recorded without a report
    // too.
    if (!wasFailed && !runtime::isCancelled() && !needs_.state.shutdownRequested &&
        !needs_.state.updateHandoffClaimed && reason != 21 && needs_.collaborators.diagnostics.startupFailureReporter) {
        needs_.collaborators.diagnostics.startupFailureReporter(reason);
    }
}

// Requires that nothing is running or fenced off. It does not exclude a recovery in progress, so
// callers that care, such as `isStartupBlockedBySQLiteFailure`, test that themselves.
bool StorageRecovery::canRetryStartup() const {
    return !needs_.state.runtime && !needs_.recovery.startup().isReady() &&
           needs_.state.status == recording_contract::RecordingNativeStatus::idle && !needs_.state.engine &&
           !needs_.state.activeRecordingID && needs_.state.permissionRequestsInFlight == 0 &&
           !needs_.state.shutdownRequested && !needs_.state.updateHandoffClaimed;
}

// Check and change happen in one step on the actor, so of two callers only the first gets true;
// the second finds the gate recovering. The old failure mark goes before the new attempt, so that
// a fresh failure can be reported.
bool StorageRecovery::beginStartupRetry() {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{needs_.transitions};
    const auto& startup = needs_.recovery.startup();
    if (needs_.state.runtime || startup.isReady() || startup.isRecovering() ||
        needs_.state.status != recording_contract::RecordingNativeStatus::idle || needs_.state.engine ||
        needs_.state.activeRecordingID || needs_.state.shutdownRequested || needs_.state.updateHandoffClaimed ||
        runtime::isCancelled()) {
        return false;
    }
    needs_.recovery.clearSQLiteTerminalFailure();
    needs_.recovery.setStartup({recording_contract::RecordingStartupRecovery::recovering, std::nullopt});
    needs_.state.message = support::norvalis_l10n::string("capture.recovery.recovering_local_storage");
    return true;
}

void StorageRecovery::markIncomplete() {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{needs_.transitions};
    // Once a runtime exists or the gate is ready, a late call must not replace the message of a
    // working service.
    if (needs_.state.runtime || needs_.recovery.startup().isReady()) return;
    needs_.state.message = support::norvalis_l10n::string("storage_recovery.incomplete");
}

bool StorageRecovery::isStartupBlockedBySQLiteFailure() const {
    return needs_.recovery.sqliteTerminalFailure() && !needs_.recovery.startup().isRecovering() && canRetryStartup();
}

// Offers the hand-off as the way out of a failed open. `canRetryStartup` has already established
// that there is no runtime, so the claim does not have to ask the core about audio held in memory.
runtime::Async<std::optional<capture_state::CaptureSnapshot>> StorageRecovery::retryAfterSQLiteFailure() {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{needs_.transitions};
    if (!isStartupBlockedBySQLiteFailure()) co_return std::nullopt;
    co_return co_await claimIdleUpdateHandoff();
}

// An empty value means fenced off, or that there is nothing to offer; an error means the core
// could not answer, and then the reset admission stays as it was. Otherwise `admitAfter` sees
// every answer, an empty one included.
std::expected<std::optional<::StorageRecoverySnapshot>, core_bridge::velmora_norvalis_core_bridge::BridgeError>
StorageRecovery::snapshot(bool forced) {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{needs_.transitions};
    if (needs_.state.shutdownRequested || needs_.state.updateHandoffClaimed) return std::nullopt;
    const bool busy = forced || needs_.state.permissionRequestsInFlight > 0 || needs_.consent.pending.has_value();
    std::optional<::StorageRecoverySnapshot> snapshot;
    if (needs_.state.runtime) {
        auto offered = needs_.state.runtime->storageRecoverySnapshot(busy);
        if (!offered) return std::unexpected(offered.error());
        snapshot = *offered;
    }
    needs_.recovery.admitAfter(snapshot);
    return snapshot;
}

bool StorageRecovery::dismiss(std::uint64_t token) {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{needs_.transitions};
    if (!needs_.state.runtime) return false;
    // The reset token is forgotten only after the core accepted the dismissal; a refused one
    // leaves the pending reset in place.
    if (!needs_.state.runtime->dismissStorageRecovery(token)) return false;
    needs_.recovery.forgetResetToken();
    return true;
}

// Runs a reset only when the service is entirely idle. None means the reset was not started; a
// number is the core's own status and may still stand for a reset that did not succeed.
runtime::Async<std::optional<std::uint32_t>> StorageRecovery::reset(std::uint64_t token, bool confirmed) {
    const TransitionWaiters::ReleasedOnExit releaseOnExit{needs_.transitions};
    if (needs_.recovery.isResetInFlight() || needs_.state.shutdownRequested || needs_.state.updateHandoffClaimed ||
        runtime::isCancelled() || needs_.state.status != recording_contract::RecordingNativeStatus::idle ||
        needs_.state.engine || needs_.state.activeRecordingID || needs_.consent.pending ||
        needs_.state.permissionRequestsInFlight != 0 || !needs_.state.runtime) {
        co_return std::nullopt;
    }
    const auto handle = needs_.state.runtime->checkOpen();
    if (!handle) co_return std::nullopt;

    // Marked in flight before the first await, because the actor is free while the pool works and
    // a second call must find `isResetInFlight` true.
    needs_.recovery.beginReset(token);
    const runtime::Task<std::uint32_t> reset = runtime::spawnDetached(
        needs_.collaborators.executors.blockingPool,
        runStorageResetOffActor(needs_.collaborators.uploads.beforeStorageReset, *handle, token, confirmed));
    const std::uint32_t status = co_await reset.value();
    needs_.recovery.finishResetRun(token, status);
    // The reset still counts as in flight while the metrics are reported; `endReset` comes last,
    // so no other reset can begin between the run and its report.
    co_await needs_.encryptionMetrics->reportCurrent();
    needs_.recovery.endReset();
    co_return status;
}

// Either sign is enough: the core demands a reset, or a reset token is still held. The permission
// requests pass this answer to `admits` and are refused while it is true.
bool StorageRecovery::isResetPending() const {
    return (needs_.state.runtime && needs_.state.runtime->requiresStorageReset()) ||
           needs_.recovery.resetToken().has_value();
}

runtime::Async<std::optional<capture_state::CaptureSnapshot>> StorageRecovery::claimIdleUpdateHandoff() {
    // An open that failed counts as settled too, provided a retry would be possible, so an update
    // can still be installed when the storage never opened.
    const bool recoverySettled = needs_.recovery.startup().isReady() || canRetryStartup();
    if (!recoverySettled || needs_.state.permissionRequestsInFlight != 0 ||
        needs_.state.status != recording_contract::RecordingNativeStatus::idle || needs_.state.engine ||
        needs_.state.activeRecordingID || needs_.state.shutdownRequested || needs_.state.updateHandoffClaimed) {
        co_return std::nullopt;
    }
    if (needs_.state.runtime) {
        // A core that cannot say is treated as holding audio in memory.
        const auto answer = needs_.state.runtime->request(R"({"operation":"can_release_volatile_recordings"})");
        std::optional<support::JSON> parsed;
        if (answer) {
            if (auto document = support::parseJSON(*answer)) parsed = std::move(*document);
        }
        // Only a JSON object with a boolean true passes. `{"canRelease":true}` allows the
        // hand-off, while `{"canRelease":"true"}`, a missing key, unreadable text or a failed
        // request refuses it.
        const bool canRelease = parsed && parsed->is_object() && parsed->contains("canRelease") &&
                                (*parsed)["canRelease"].is_boolean() && (*parsed)["canRelease"].get<bool>();
        if (!canRelease) {
            if (needs_.collaborators.diagnostics.updateDeferredReporter) {
                // Spawned and not awaited, so the refusal returns without waiting for the
                // reporter.
                runtime::spawnDetached(
                    needs_.collaborators.executors.blockingPool,
                    deliverUpdateDeferredReport(needs_.collaborators.diagnostics.updateDeferredReporter));
            }
            co_return std::nullopt;
        }
    }
    // Nothing suspends between the checks above and these flags, so no start can slip in. The
    // snapshot is taken afterwards and therefore already carries `admissionFenced`.
    needs_.state.updateHandoffClaimed = true;
    needs_.state.shutdownRequested = true;
    needs_.uploads.project(needs_.state.runtime);
    co_return needs_.snapshots.current();
}

// Also withdraws a claimed hand-off. `claimIdleUpdateHandoff` raised both flags together, so both
// are lowered together; leaving `shutdownRequested` up would keep refusing permission requests and
// resets. Without a claim the flags are not touched.
void StorageRecovery::refreshUploadStatus() {
    if (needs_.state.updateHandoffClaimed) {
        needs_.state.updateHandoffClaimed = false;
        needs_.state.shutdownRequested = false;
    }
    needs_.uploads.project(needs_.state.runtime);
}

}  // namespace norvalis::app::capture_service
