// The update hand-off's admission: the quiet-enough test, the shared
// registration probe, the one leader that fences capture admission while the
// capture service and the headless runtime agree, the claim release and the
// hand-off the bridge starts by itself. Every await may let other main-thread
// work run, so the leader reads ownership and the claim again after each one.

#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/headless_runtime.hpp"
#include "norvalis/app/random_uuid.hpp"

namespace norvalis::app {

namespace {

using Bridge = NorvalisCaptureControlBridge;

rt::Async<bool> probeRegistration(std::function<rt::Async<bool>()> probe) {
    if (!probe) co_return false;
    auto probing = probe();
    co_return co_await std::move(probing);
}

rt::Async<std::optional<std::string>> headlessBlocker(std::shared_ptr<VelmoraNorvalisHeadlessRuntime> runtime) {
    if (!runtime) co_return std::nullopt;
    co_return co_await runtime->isolated(&VelmoraNorvalisHeadlessRuntime::updateHandoffBlocker);
}

rt::Async<bool> headlessClaimsAndConfirms(std::shared_ptr<VelmoraNorvalisHeadlessRuntime> runtime) {
    if (!runtime) co_return false;
    co_return co_await runtime->isolated(&VelmoraNorvalisHeadlessRuntime::claimUpdateHandoff);
}

// Raises a bridge flag (the admission fence, the leader) and lowers it on
// every way out, a cancelled task's included.
struct RaisedFlag {
    bool* flag;
    explicit RaisedFlag(bool* f) : flag(f) { *flag = true; }
    ~RaisedFlag() { *flag = false; }
    RaisedFlag(const RaisedFlag&) = delete;
    RaisedFlag& operator=(const RaisedFlag&) = delete;
};

}  // namespace

bool Bridge::isUpdateHandoffClaimCurrent(const std::optional<std::string>& claim) const {
    if (!isRunning() || updateTerminationScheduled_) return false;
    return !updateHandoffClaimOwner_ || (claim && *updateHandoffClaimOwner_ == *claim);
}

rt::Async<bool> Bridge::updateHandoffAdmissible(CaptureSnapshot snapshot, bool bootstrapRecovery) {
    bool ready = false;
    if (bootstrapRecovery) {
        auto asking = service_->isStartupBlockedBySQLiteFailure();
        ready = co_await std::move(asking);
    } else if (snapshot.startupRecovery.isReadyWithoutAttention()) {
        ready = true;
    } else if (service_->isAwaitingSQLiteBootstrap()) {
        auto asking = service_->canRetryStartupRecovery();
        ready = co_await std::move(asking);
    }
    auto verifying = verifyDescriptorOwnership();
    const bool owned = co_await std::move(verifying);
    co_return owned && snapshot.status == RecordingNativeStatus::idle && ready && !snapshot.admissionFenced &&
        !permissionSetupTask_ && recordingOverlayActionTasks_.empty() && !updateHandoffClaimOwner_;
}

rt::Async<bool> Bridge::verifyUpdateHandoffRegistration() {
    if (updateHandoffRegistrationTask_) {
        // A probe under way answers every caller alike.
        rt::Task<bool> running = updateHandoffRegistrationTask_->task;
        auto joining = running.value();
        co_return co_await std::move(joining);
    }
    const std::string token = randomUUIDText();
    rt::Task<bool> task = rt::spawn(environment_.main, probeRegistration(hooks_.updateHandoffRegistrationProbe));
    updateHandoffRegistrationTask_ = RegistrationProbe{token, task};
    auto waiting = task.value();
    const bool verified = co_await std::move(waiting);
    if (updateHandoffRegistrationTask_ && updateHandoffRegistrationTask_->token == token) {
        updateHandoffRegistrationTask_.reset();
    }
    co_return verified && !stopped_;
}

rt::Async<std::optional<CaptureSnapshot>> Bridge::leadUpdateHandoffAdmission(std::string claim,
                                                                             bool bootstrapRecovery) {
    {
        auto verifying = verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || !isUpdateHandoffClaimCurrent(claim)) co_return std::nullopt;
    }
    {
        auto snapshotting = service_->snapshot();
        CaptureSnapshot snapshot = co_await std::move(snapshotting);
        auto testing = updateHandoffAdmissible(std::move(snapshot), bootstrapRecovery);
        const bool admissible = co_await std::move(testing);
        if (!admissible) co_return std::nullopt;
    }
    bool successor = false;
    if (bootstrapRecovery) {
        auto checking = isBootstrapRecoveryOwnerCurrent();
        successor = co_await std::move(checking);
    } else {
        auto checking = verifyUpdateHandoffRegistration();
        successor = co_await std::move(checking);
    }
    if (!successor) {
        auto logging = logUpdateHandoffRefusal(
            "registration", bootstrapRecovery ? "bootstrap-owner-unavailable" : "no-verified-successor");
        co_await std::move(logging);
        co_return std::nullopt;
    }
    {
        auto snapshotting = service_->snapshot();
        CaptureSnapshot snapshot = co_await std::move(snapshotting);
        auto testing = updateHandoffAdmissible(std::move(snapshot), bootstrapRecovery);
        const bool admissible = co_await std::move(testing);
        if (!admissible) co_return std::nullopt;
    }

    // From here capture admission is fenced until the leader returns.
    RaisedFlag fence(&updateHandoffAdmissionInFlight_);
    {
        auto verifying = verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || !isUpdateHandoffClaimCurrent(claim)) co_return std::nullopt;
    }
    std::optional<CaptureSnapshot> claimed;
    if (bootstrapRecovery) {
        auto claiming = service_->retryAfterSQLiteFailure();
        claimed = co_await std::move(claiming);
    } else {
        auto claiming = service_->claimIdleUpdateHandoff();
        claimed = co_await std::move(claiming);
    }
    if (!claimed) co_return std::nullopt;
    {
        auto verifying = verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned) {
            auto refreshing = refreshCaptureUploadStatus();
            co_await std::move(refreshing);
            co_return std::nullopt;
        }
    }
    {
        auto asking = headlessBlocker(headlessRuntime_);
        const std::optional<std::string> blocker = co_await std::move(asking);
        if (blocker) {
            auto refreshing = refreshCaptureUploadStatus();
            co_await std::move(refreshing);
            auto logging = logUpdateHandoffRefusal("headless", *blocker);
            co_await std::move(logging);
            co_return std::nullopt;
        }
    }
    {
        auto verifying = verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || permissionSetupTask_ || !recordingOverlayActionTasks_.empty() ||
            !isUpdateHandoffClaimCurrent(claim)) {
            auto refreshing = refreshCaptureUploadStatus();
            co_await std::move(refreshing);
            co_return std::nullopt;
        }
    }
    updateHandoffClaimOwner_ = claim;
    if (bootstrapRecovery) bootstrapRecoveryClaimOwner_ = claim;
    co_return claimed;
}

rt::Async<bool> Bridge::admitUpdateHandoff(std::string claim, bool bootstrapRecovery) {
    if (updateHandoffLeaderInFlight_ || updateHandoffAdmissionInFlight_ || updateHandoffClaimOwner_) co_return false;
    std::optional<CaptureSnapshot> led;
    {
        RaisedFlag leader(&updateHandoffLeaderInFlight_);
        auto leading = leadUpdateHandoffAdmission(std::move(claim), bootstrapRecovery);
        led = co_await std::move(leading);
    }
    resumeDeferredAutonomousUpdateCheck();
    co_return led.has_value();
}

rt::Async<void> Bridge::releaseUpdateHandoffClaim(std::string claimIdentifier) {
    // Frozen once the termination is armed; a claim that never became the
    // owner has nothing to give back.
    if (updateHandoffClaimOwner_ != claimIdentifier || updateTerminationScheduled_) co_return;
    updateHandoffClaimOwner_.reset();
    if (bootstrapRecoveryClaimOwner_ == claimIdentifier) bootstrapRecoveryClaimOwner_.reset();
    auto refreshing = refreshCaptureUploadStatus();
    co_await std::move(refreshing);
    resumeDeferredAutonomousUpdateCheck();
}

rt::Async<void> Bridge::refreshCaptureUploadStatus() {
    auto refreshing = service_->refreshUploadStatus();
    co_await std::move(refreshing);
}

void Bridge::resumeDeferredAutonomousUpdateCheck() {
    if (!autonomousUpdateCheckPending_) return;
    autonomousUpdateCheckPending_ = false;
    scheduleAutonomousUpdateCheck();
}

rt::Async<void> Bridge::runAutonomousUpdateCheck() {
    {
        auto attempting = attemptAutonomousUpdateHandoff();
        co_await std::move(attempting);
    }
    const bool again = autonomousUpdateCheckPending_ && isRunning();
    autonomousUpdateCheckPending_ = false;
    autonomousUpdateCheckTask_.reset();
    if (again && !updateTerminationScheduled_) scheduleAutonomousUpdateCheck();
}

rt::Async<bool> Bridge::attemptAutonomousUpdateHandoff() {
    if (captureRuntimeMode_ != CaptureRuntimeMode::live) co_return false;
    const auto busy = [this] {
        return updateTerminationScheduled_ || updateHandoffLeaderInFlight_ || updateHandoffAdmissionInFlight_ ||
               updateHandoffClaimOwner_.has_value();
    };
    {
        auto verifying = verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || busy()) co_return false;
    }
    {
        auto snapshotting = service_->snapshot();
        CaptureSnapshot snapshot = co_await std::move(snapshotting);
        auto testing = updateHandoffAdmissible(std::move(snapshot), false);
        const bool admissible = co_await std::move(testing);
        if (!admissible) co_return false;
    }
    {
        auto verifying = verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || updateHandoffLeaderInFlight_ || updateHandoffAdmissionInFlight_ || updateHandoffClaimOwner_) {
            co_return false;
        }
    }
    RaisedFlag leader(&updateHandoffLeaderInFlight_);
    const std::string claim = randomUUIDText();
    std::optional<CaptureSnapshot> led;
    {
        auto leading = leadUpdateHandoffAdmission(claim, false);
        led = co_await std::move(leading);
    }
    if (!led) co_return false;

    bool confirmed = false;
    if (hooks_.beforeUpdateHandoffTermination) {
        auto observing = hooks_.beforeUpdateHandoffTermination();
        co_await std::move(observing);
    }
    {
        auto verifying = verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (owned && updateHandoffClaimOwner_ == claim) {
            auto registering = verifyUpdateHandoffRegistration();
            const bool registered = co_await std::move(registering);
            if (registered) {
                auto again = verifyDescriptorOwnership();
                const bool stillOwned = co_await std::move(again);
                if (stillOwned && isUpdateHandoffClaimCurrent(claim) && !permissionSetupTask_ &&
                    recordingOverlayActionTasks_.empty()) {
                    auto claiming = headlessClaimsAndConfirms(headlessRuntime_);
                    confirmed = co_await std::move(claiming);
                }
            }
        }
    }
    if (!confirmed) {
        auto releasing = releaseUpdateHandoffClaim(claim);
        co_await std::move(releasing);
        co_return false;
    }
    updateTerminationScheduled_ = true;
    updateHandoffClaimOwner_.reset();
    if (hooks_.requestApplicationTermination) hooks_.requestApplicationTermination();
    co_return true;
}

rt::Async<void> Bridge::logUpdateHandoffRefusal(std::string stage, std::string reason) {
    auto logger = hooks_.overlayDiagnosticsLogger;
    if (!logger) co_return;
    auto logging = logger->info("velmora-norvalis-update-handoff:refused",
                                LogMetadata{{"stage", std::move(stage)}, {"reason", std::move(reason)}});
    co_await std::move(logging);
}

}  // namespace norvalis::app
