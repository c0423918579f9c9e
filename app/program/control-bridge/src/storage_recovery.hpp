#pragma once

// The storage-recovery alert of the control bridge. Each presented capture
// snapshot starts one observation (none while one runs or the bridge does
// not run). It asks the capture service for the storage-recovery snapshot,
// as busy while the screen or the capture is taken (a modal window, the
// permission flow, a consent countdown, a required update or start block,
// the update hand-off, a rendered prompt), and then: a finished reset
// restarts the application; settings closed for a token the core no longer
// resets are reopened; a put-off token still offered is dismissed again in
// the core; an offer awaiting the user is shown when the screen is free; any
// other state hides the alert. The alert occupies the prompt arbiter's
// screen while it is up. Main executor only; the tasks hold the bridge
// weakly.

#include <cstdint>
#include <memory>
#include <optional>

#include "bridge_basis.hpp"
#include "detection_links.hpp"
#include "handoff_holds.hpp"
#include "settings_hold.hpp"

namespace norvalis::app::control_bridge {

class UpdateHandoff;

class DescriptorOwnership;
class PermissionFlow;
class StorageRecovery {
public:
    StorageRecovery(const BridgeBasis& basis, DescriptorOwnership& descriptor, PermissionFlow& permissions,
                    SettingsHold& settings, const HandoffHolds& handoff, UpdateHandoff& updateHandoff,
                    const DetectionLinks& links, std::shared_ptr<NorvalisStorageRecoveryPresenting> presenter);

    void startObservation(const capture_state::CaptureSnapshot& snapshot);
    // The alert's answer: reset starts the reset (one at a time); otherwise
    // the token is remembered as put off and the core told.
    void handleDecision(std::uint64_t token, bool reset);
    // The bridge's stop: the alert goes, and with it its hold on the screen;
    // both tasks are cancelled.
    void stop();

    // Storage recovery holds the settings while its token is set; permission
    // requests are refused meanwhile.
    const std::optional<std::uint64_t>& settingsToken() const noexcept { return settingsToken_; }
    void setSettingsToken(std::optional<std::uint64_t> token) { settingsToken_ = token; }
    const std::optional<std::uint64_t>& dismissedToken() const noexcept { return dismissedToken_; }
    bool hasObservation() const noexcept { return observationTask_.has_value(); }
    bool hasResetTask() const noexcept { return actionTask_.has_value(); }
    static constexpr double resetTelemetryFlushSeconds = 1.0;

private:
    using Weak = WeakComponent<StorageRecovery>;
    Weak weakSelf() { return Weak(basis_.lifetime, this); }

    struct Task {
        std::uint64_t generation = 0;
        runtime::Task<void> task;
    };
    bool screenTaken() const;
    bool notificationPromptRendered() const;
    void present(const NorvalisStorageRecoverySnapshot& snapshot);
    void hideAlert();
    void endTask(bool reset, std::uint64_t generation);
    static runtime::Async<void> runObservation(Weak weak, bool busy, std::uint64_t generation);
    static runtime::Async<void> runReset(Weak weak, std::uint64_t token, std::uint64_t generation);
    static runtime::Async<std::shared_ptr<NorvalisCaptureRecoveryAccess>> prepareReset(Weak weak, std::uint64_t token);
    static runtime::Async<void> restartAfterReset(Weak weak);
    static runtime::Async<void> reopenSettingsIfResetAbandoned(Weak weak);
    static runtime::Async<void> forwardDismissal(Weak weak, std::uint64_t token);

    const BridgeBasis& basis_;
    DescriptorOwnership& descriptor_;
    PermissionFlow& permissions_;
    const DetectionLinks& links_;
    const HandoffHolds& handoff_;
    UpdateHandoff& updateHandoff_;
    std::shared_ptr<NorvalisStorageRecoveryPresenting> presenter_;
    std::optional<Task> observationTask_;
    std::optional<Task> actionTask_;
    std::uint64_t taskGeneration_ = 0;
    std::optional<std::uint64_t> dismissedToken_;
    std::optional<std::uint64_t>& settingsToken_;
};

}  // namespace norvalis::app::control_bridge
