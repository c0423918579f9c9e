#pragma once

// The start-up recovery, the core's storage recovery and the idle update
// hand-off, as the capture service runs them: completing and retrying the
// start-up recovery gate, a SQLite bootstrap failure and the way out of it,
// the storage-recovery offer with its reset admission token, the dismissal
// and the reset, and claiming and giving back the idle update hand-off.
// The values are `RecoveryState`'s and the shared state's; this decides
// when they change. Every operation that can settle the status releases
// the transition waiters on every exit. Every member runs on the service's
// actor.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "capture_recording_state.hpp"
#include "capture_recovery_state.hpp"
#include "capture_service_state.hpp"
#include "capture_snapshots.hpp"
#include "capture_uploads.hpp"
#include "encryption_metrics_reporting.hpp"
#include "norvalis/app/capture_service/capture_service_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "transition_waiters.hpp"

namespace norvalis::app::capture_service {

class StorageRecovery {
public:
    // The components below the start-up recovery that it drives, and what
    // it reads.
    struct Needs {
        const CaptureServiceCollaborators& collaborators;
        ServiceState& state;
        const ConsentAttempts& consent;
        RecoveryState& recovery;
        TransitionWaiters& transitions;
        Uploads& uploads;
        std::shared_ptr<EncryptionMetricsReporting> encryptionMetrics;
        const Snapshots& snapshots;
    };
    explicit StorageRecovery(Needs needs) : needs_(std::move(needs)) {}

    runtime::Async<CaptureStartupRecoveryCompletion> completeStartup(bool coreRecoveryFailed);
    void recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew);
    bool canRetryStartup() const;
    bool beginStartupRetry();

    void markIncomplete();
    bool isStartupBlockedBySQLiteFailure() const;
    runtime::Async<std::optional<capture_state::CaptureSnapshot>> retryAfterSQLiteFailure();
    std::expected<std::optional<::StorageRecoverySnapshot>, core_bridge::velmora_norvalis_core_bridge::BridgeError>
    snapshot(bool forced);
    bool dismiss(std::uint64_t token);
    runtime::Async<std::optional<std::uint32_t>> reset(std::uint64_t token, bool confirmed);
    bool isResetPending() const;

    runtime::Async<std::optional<capture_state::CaptureSnapshot>> claimIdleUpdateHandoff();
    // Gives a claim back, then projects the upload status again.
    void refreshUploadStatus();

private:
    Needs needs_;
};

}  // namespace norvalis::app::capture_service
