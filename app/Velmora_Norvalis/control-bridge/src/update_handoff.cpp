// The update hand-off's admission: the quiet-enough test, the shared
// registration probe, the one leader that fences capture admission while the
// capture service and the headless runtime agree, the claim release and the
// hand-off the bridge starts by itself. Every await may let other main-thread
// work run, so the leader reads ownership and the claim again after each one.

#include "bootstrap_recovery_owner.hpp"
#include "bridge_components.hpp"
#include "update_handoff.hpp"

#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "permission_flow.hpp"
#include "recording_overlay.hpp"

namespace norvalis::app::control_bridge {

namespace {

rt::Async<bool> probeRegistration(std::function<rt::Async<bool>()> probe) {
    // Without a probe nothing can vouch for the registration, so the answer is no and the hand-off
    // is refused.
    if (!probe) co_return false;
    auto probing = probe();
    co_return co_await std::move(probing);
}

rt::Async<std::optional<std::string>> headlessBlocker(std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    // A missing runtime has no objection here, while headlessClaimsAndConfirms answers false for
    // it. The leader can therefore pass without a headless runtime, but a hand-off the bridge
    // starts by itself cannot be confirmed.
    if (!runtime) co_return std::nullopt;
    co_return co_await runtime->isolated([](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.handoff().updateHandoffBlocker(); });
}

rt::Async<bool> headlessClaimsAndConfirms(std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    if (!runtime) co_return false;
    co_return co_await runtime->isolated([](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.handoff().claimUpdateHandoff(); });
}

// Raises a bridge flag (the admission fence, the leader) and lowers it on
// every way out, a cancelled task's included.
struct RaisedFlag {
    // The destructor writes false rather than the earlier value, so a flag must be down when it is
    // raised: a nested guard would lower it while the outer one still counts on it. The flag's
    // owner has to outlive the guard.
    bool* flag;
    explicit RaisedFlag(bool* f) : flag(f) { *flag = true; }
    ~RaisedFlag() { *flag = false; }
    RaisedFlag(const RaisedFlag&) = delete;
    RaisedFlag& operator=(const RaisedFlag&) = delete;
};

rt::Async<void> autonomousUpdateCheck(std::weak_ptr<Bridge> weak) {
    // The strong reference stays in this frame for the whole check, which keeps the bridge and its
    // hand-off part alive across every await inside.
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto running = UpdateHandoff::of(*bridge).runAutonomousCheck();
    co_await std::move(running);
}

}  // namespace

UpdateHandoff::UpdateHandoff(Bridge& bridge, BootstrapRecoveryOwner& recoveryOwner, HandoffHolds& holds,
                             const WorkInFlight& work)
    : bridge_(bridge), recoveryOwner_(recoveryOwner), holds_(holds), work_(work) {}

UpdateHandoff& UpdateHandoff::of(Bridge& bridge) { return *bridge.parts_->handoff; }

// The pending mark goes first, so that a check ending after the stop does not start another one.
void UpdateHandoff::stop() {
    autonomousCheckPending_ = false;
    if (autonomousCheckTask_) autonomousCheckTask_->cancel();
    autonomousCheckTask_.reset();
    if (registrationTask_) registrationTask_->task.cancel();
    registrationTask_.reset();
    // A claim whose termination is armed stays: commit still compares the owner with its claim and
    // would roll back without it.
    if (claimOwner_ && !terminationScheduled_) claimOwner_.reset();
}

// The argument is the value the admission flag is expected to have: false before a signal
// admission begins, true while it is being confirmed. The other conditions are the same both
// times, so anything that came up in between shows at the confirmation.
bool UpdateHandoff::signalAdmissionConditionsHold(bool admissionHeld) {
    return bridge_.isRunning() && bridge_.ownsDescriptor() && admissionInFlight_ == admissionHeld &&
           !leaderInFlight_ && !claimOwner_ && !registrationTask_ && !terminationScheduled_ &&
           work_.overlayActions == 0 && !work_.permissionSetup;
}

// Raises the same fence as a leader does, and the returned token is what confirms or releases it.
// There is no await between the test and the raising, so two callers on the main executor cannot
// both get in; the second receives an empty result.
std::optional<std::string> UpdateHandoff::beginSignalAdmission() {
    if (signalAdmissionOwner_ || !signalAdmissionConditionsHold(false)) return std::nullopt;
    std::string token = support::randomUUIDText();
    signalAdmissionOwner_ = token;
    admissionInFlight_ = true;
    return token;
}

bool UpdateHandoff::confirmSignalAdmission(const std::optional<std::string>& token) {
    return signalAdmissionOwner_ == token && signalAdmissionConditionsHold(true);
}

void UpdateHandoff::releaseSignalAdmission(const std::optional<std::string>& token) {
    // A token that is not the current owner's changes nothing, so a late release cannot lower the
    // fence of a newer admission.
    if (signalAdmissionOwner_ != token) return;
    signalAdmissionOwner_.reset();
    admissionInFlight_ = false;
}

void UpdateHandoff::scheduleAutonomousCheck() {
    if (bridge_.captureRuntimeMode() == capture_state::CaptureRuntimeMode::isolatedDeterministicCore || !bridge_.isRunning() ||
        terminationScheduled_) {
        return;
    }
    // While a check, a claim, a leader or an admission is held the check is
    // only remembered; the claim release or the running check's end starts it.
    if (autonomousCheckTask_ || claimOwner_ || leaderInFlight_ || admissionInFlight_) {
        // One mark covers any number of requests: three calls during a running check lead to a
        // single further check.
        autonomousCheckPending_ = true;
        return;
    }
    autonomousCheckTask_ = rt::spawn(bridge_.environment_.main, autonomousUpdateCheck(bridge_.weak_from_this()));
}

// An unowned hand-off is open to every claim, an owned one only to its owner. With no owner, claim
// A passes; with owner A it still passes; with owner B it fails, as does an empty claim. An armed
// termination fails them all.
bool UpdateHandoff::isClaimCurrent(const std::optional<std::string>& claim) const {
    if (!bridge_.isRunning() || terminationScheduled_) return false;
    return !claimOwner_ || (claim && *claimOwner_ == *claim);
}

// What counts as ready depends on the case: a bootstrap recovery needs startup to be blocked by
// the SQLite failure, the ordinary case needs a startup without attention or one that can be
// retried. Anything else leaves it false.
rt::Async<bool> UpdateHandoff::admissible(capture_state::CaptureSnapshot snapshot, bool bootstrapRecovery) {
    bool ready = false;
    if (bootstrapRecovery) {
        auto asking = bridge_.service_->isStartupBlockedBySQLiteFailure();
        ready = co_await std::move(asking);
    } else if (snapshot.startupRecovery.isReadyWithoutAttention()) {
        ready = true;
    } else if (bridge_.service_->isAwaitingSQLiteBootstrap()) {
        auto asking = bridge_.service_->canRetryStartupRecovery();
        ready = co_await std::move(asking);
    }
    auto verifying = bridge_.verifyDescriptorOwnership();
    const bool owned = co_await std::move(verifying);
    // Evaluated after the last await, so the work counters and the owner are read live, whereas
    // the status and the fence come from the snapshot passed in. Since any owner fails the test,
    // it has to run before the leader records its claim.
    co_return owned && snapshot.status == recording_contract::RecordingNativeStatus::idle && ready && !snapshot.admissionFenced &&
        !work_.permissionSetup && work_.overlayActions == 0 && !claimOwner_;
}

rt::Async<bool> UpdateHandoff::verifyRegistration() {
    if (registrationTask_) {
        // A probe under way answers every caller alike.
        rt::Task<bool> running = registrationTask_->task;
        // The task was copied out of the slot first, because the slot may be emptied while this
        // caller waits.
        auto joining = running.value();
        co_return co_await std::move(joining);
    }
    const std::string token = support::randomUUIDText();
    rt::Task<bool> task = rt::spawn(bridge_.environment_.main, probeRegistration(bridge_.hooks_.updateHandoffRegistrationProbe));
    // Stored before the await, so a caller arriving in the meantime joins this probe instead of
    // starting a second one.
    registrationTask_ = RegistrationProbe{token, task};
    auto waiting = task.value();
    const bool verified = co_await std::move(waiting);
    // A stop may have emptied the slot and a later call refilled it. The token lets this caller
    // clear only its own probe.
    if (registrationTask_ && registrationTask_->token == token) {
        registrationTask_.reset();
    }
    co_return verified && !bridge_.isStopped();
}

// Callers raise the leader flag first. The admission is tested before and after the successor
// check, then the fence goes up, the capture service is asked for the claim, the headless runtime
// for a blocker, and only then is the owner recorded. An empty result means that no claim was
// recorded.
rt::Async<std::optional<capture_state::CaptureSnapshot>> UpdateHandoff::leadAdmission(std::string claim, bool bootstrapRecovery) {
    {
        auto verifying = bridge_.verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || !isClaimCurrent(claim)) co_return std::nullopt;
    }
    {
        auto snapshotting = bridge_.service_->snapshot();
        capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
        auto testing = admissible(std::move(snapshot), bootstrapRecovery);
        const bool admissible = co_await std::move(testing);
        if (!admissible) co_return std::nullopt;
    }
    bool successor = false;
    if (bootstrapRecovery) {
        // In a bootstrap recovery, current ownership of the recovery stands in for the
        // registration probe.
        auto checking = recoveryOwner_.isCurrent();
        successor = co_await std::move(checking);
    } else {
        auto checking = verifyRegistration();
        successor = co_await std::move(checking);
    }
    if (!successor) {
        auto logging = logRefusal(
            "registration", bootstrapRecovery ? "bootstrap-owner-unavailable" : "no-verified-successor");
        co_await std::move(logging);
        co_return std::nullopt;
    }
    {
        // The successor check may have taken long enough for a recording to start, so a fresh
        // snapshot is tested rather than the earlier one.
        auto snapshotting = bridge_.service_->snapshot();
        capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
        auto testing = admissible(std::move(snapshot), bootstrapRecovery);
        const bool admissible = co_await std::move(testing);
        if (!admissible) co_return std::nullopt;
    }

    // From here capture admission is fenced until the leader returns.
    RaisedFlag fence(&admissionInFlight_);
    {
        auto verifying = bridge_.verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || !isClaimCurrent(claim)) co_return std::nullopt;
    }
    std::optional<capture_state::CaptureSnapshot> claimed;
    if (bootstrapRecovery) {
        auto claiming = bridge_.service_->retryAfterSQLiteFailure();
        claimed = co_await std::move(claiming);
    } else {
        auto claiming = bridge_.service_->claimIdleUpdateHandoff();
        claimed = co_await std::move(claiming);
    }
    // The service granted nothing, so this way out skips the refresh. After a grant, each refusal
    // below refreshes the upload status before it returns.
    if (!claimed) co_return std::nullopt;
    {
        auto verifying = bridge_.verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned) {
            auto refreshing = refreshCaptureUploadStatus();
            co_await std::move(refreshing);
            co_return std::nullopt;
        }
    }
    {
        auto asking = headlessBlocker(bridge_.headlessRuntime_);
        const std::optional<std::string> blocker = co_await std::move(asking);
        if (blocker) {
            auto refreshing = refreshCaptureUploadStatus();
            co_await std::move(refreshing);
            auto logging = logRefusal("headless", *blocker);
            co_await std::move(logging);
            co_return std::nullopt;
        }
    }
    {
        auto verifying = bridge_.verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        // The last test before the claim is recorded. No await lies between it and the assignment,
        // so no other main-thread work can change the answer in between.
        if (!owned || work_.permissionSetup || work_.overlayActions != 0 ||
            !isClaimCurrent(claim)) {
            auto refreshing = refreshCaptureUploadStatus();
            co_await std::move(refreshing);
            co_return std::nullopt;
        }
    }
    claimOwner_ = claim;
    // This second mark makes commit ask again whether the recovery is still owned here before it
    // goes on.
    if (bootstrapRecovery) bootstrapRecoveryClaimOwner_ = claim;
    co_return claimed;
}

rt::Async<bool> UpdateHandoff::admit(std::string claim, bool bootstrapRecovery) {
    // A competing admission is refused at once instead of waiting its turn.
    if (leaderInFlight_ || admissionInFlight_ || claimOwner_) co_return false;
    std::optional<capture_state::CaptureSnapshot> led;
    {
        RaisedFlag leader(&leaderInFlight_);
        auto leading = leadAdmission(std::move(claim), bootstrapRecovery);
        led = co_await std::move(leading);
    }
    // The leader flag must be down by now, or the deferred check would only be put off again.
    // After a successful admission the claim has an owner, so the check does go back to pending
    // and waits for the claim's release.
    resumeDeferredAutonomousCheck();
    co_return led.has_value();
}

rt::Async<void> UpdateHandoff::releaseClaim(std::string claimIdentifier) {
    // Frozen once the termination is armed; a claim that never became the
    // owner has nothing to give back.
    if (claimOwner_ != claimIdentifier || terminationScheduled_) co_return;
    // The rollback lowers the termination flag before it calls here; in the other order the guard
    // above would return and the claim would stay owned.
    claimOwner_.reset();
    if (bootstrapRecoveryClaimOwner_ == claimIdentifier) bootstrapRecoveryClaimOwner_.reset();
    auto refreshing = refreshCaptureUploadStatus();
    co_await std::move(refreshing);
    resumeDeferredAutonomousCheck();
}

rt::Async<void> UpdateHandoff::refreshCaptureUploadStatus() {
    auto refreshing = bridge_.service_->refreshUploadStatus();
    co_await std::move(refreshing);
}

void UpdateHandoff::resumeDeferredAutonomousCheck() {
    if (!autonomousCheckPending_) return;
    // Cleared before scheduling, because scheduling may set it again when something is still held.
    autonomousCheckPending_ = false;
    scheduleAutonomousCheck();
}

rt::Async<void> UpdateHandoff::runAutonomousCheck() {
    {
        auto attempting = attemptAutonomous();
        co_await std::move(attempting);
    }
    // Read before the mark is cleared. The task slot must also be empty before the next check is
    // scheduled, since a filled slot would merely set the mark once more.
    const bool again = autonomousCheckPending_ && bridge_.isRunning();
    autonomousCheckPending_ = false;
    autonomousCheckTask_.reset();
    if (again && !terminationScheduled_) scheduleAutonomousCheck();
}

// Runs the whole hand-off without a coordinator: preliminary tests, the leader, a second round of
// confirmation, then the termination. It returns true only once the termination is armed.
rt::Async<bool> UpdateHandoff::attemptAutonomous() {
    if (bridge_.captureRuntimeMode() != capture_state::CaptureRuntimeMode::live) co_return false;
    const auto busy = [this] {
        return terminationScheduled_ || leaderInFlight_ || admissionInFlight_ ||
               claimOwner_.has_value();
    };
    {
        // These tests come before the leader flag is raised, so a check that has no chance does
        // not block other admissions.
        auto verifying = bridge_.verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || busy()) co_return false;
    }
    {
        auto snapshotting = bridge_.service_->snapshot();
        capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
        auto testing = admissible(std::move(snapshot), false);
        const bool admissible = co_await std::move(testing);
        if (!admissible) co_return false;
    }
    {
        auto verifying = bridge_.verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || leaderInFlight_ || admissionInFlight_ || claimOwner_) {
            co_return false;
        }
    }
    // Held until the method returns, through the confirmation and a possible release. A deferred
    // check resumed by that release is therefore marked pending again, and runAutonomousCheck
    // starts it once this attempt has ended.
    RaisedFlag leader(&leaderInFlight_);
    const std::string claim = support::randomUUIDText();
    std::optional<capture_state::CaptureSnapshot> led;
    {
        auto leading = leadAdmission(claim, false);
        led = co_await std::move(leading);
    }
    if (!led) co_return false;

    bool confirmed = false;
    if (bridge_.hooks_.beforeUpdateHandoffTermination) {
        auto observing = bridge_.hooks_.beforeUpdateHandoffTermination();
        co_await std::move(observing);
    }
    {
        auto verifying = bridge_.verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        // The observer hook and the awaits may have let a stop or a release through, so the claim
        // has to be the recorded owner still. The registration is probed a second time because the
        // leader's answer predates the fence.
        if (owned && claimOwner_ == claim) {
            auto registering = verifyRegistration();
            const bool registered = co_await std::move(registering);
            if (registered) {
                auto again = bridge_.verifyDescriptorOwnership();
                const bool stillOwned = co_await std::move(again);
                if (stillOwned && isClaimCurrent(claim) && !work_.permissionSetup &&
                    work_.overlayActions == 0) {
                    // The headless runtime is claimed last, when every other condition has held,
                    // so the earlier failures leave no claim there to give back.
                    auto claiming = headlessClaimsAndConfirms(bridge_.headlessRuntime_);
                    confirmed = co_await std::move(claiming);
                }
            }
        }
    }
    if (!confirmed) {
        // Works because the termination flag is still down; releaseClaim ignores a claim once it
        // is armed.
        auto releasing = releaseClaim(claim);
        co_await std::move(releasing);
        co_return false;
    }
    // With the flag up, later claims, signal admissions and scheduled checks are refused even
    // though the owner is cleared right after.
    terminationScheduled_ = true;
    claimOwner_.reset();
    if (bridge_.hooks_.requestApplicationTermination) bridge_.hooks_.requestApplicationTermination();
    co_return true;
}

rt::Async<void> UpdateHandoff::logRefusal(std::string stage, std::string reason) {
    auto logger = bridge_.hooks_.overlayDiagnosticsLogger;
    // Logging is optional: without a logger the refusal itself still stands.
    if (!logger) co_return;
    auto logging = logger->info("velmora-norvalis-update-handoff:refused",
                                observability::LogMetadata{{"stage", std::move(stage)}, {"reason", std::move(reason)}});
    co_await std::move(logging);
}

}  // namespace norvalis::app::control_bridge
