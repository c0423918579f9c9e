// The update hand-off's admission: the quiet-enough test, the shared
// registration probe, the one leader that fences capture admission while the
// capture service and the headless runtime agree, the claim release and the
// hand-off the bridge starts by itself. Every await may let other main-thread
// work run, so the leader reads ownership and the claim again after each one.

#include "update_handoff.hpp"

#include <cassert>

#include "bootstrap_recovery_owner.hpp"
#include "descriptor_ownership.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::control_bridge {

namespace {

// The probe is taken by value, so the callable lives in this coroutine's frame while the work it
// returned is awaited. With no probe installed the answer is false, which makes an ordinary
// admission end as "no-verified-successor".
runtime::Async<bool> probeRegistration(std::function<runtime::Async<bool>()> probe) {
    if (!probe) co_return false;
    auto probing = probe();
    co_return co_await std::move(probing);
}

// An empty answer means nothing blocks, and a bridge without a headless runtime gets that same
// empty answer.
runtime::Async<std::optional<std::string>> headlessBlocker(
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    if (!runtime) co_return std::nullopt;
    co_return co_await runtime->isolated(
        [](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.handoff().updateHandoffBlocker(); });
}

// Unlike the blocker query, a missing runtime counts as a refusal here. Without one, an autonomous
// attempt can pass the blocker test inside leadAdmission() and still fail at this last step, after
// which it gives its claim back.
runtime::Async<bool> headlessClaimsAndConfirms(std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    if (!runtime) co_return false;
    co_return co_await runtime->isolated(
        [](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.handoff().claimUpdateHandoff(); });
}

// Raises a bridge flag (the admission fence, the leader) and lowers it on
// every way out, a cancelled task's included.
struct RaisedFlag {
    bool* flag;
    // Raises the flag without looking at its old value, and the destructor lowers it
    // unconditionally, so two guards on one flag must not overlap. Callers test the leader flag
    // before raising it; the fence is raised under a leader, while beginSignalAdmission() refuses
    // to take the same flag.
    explicit RaisedFlag(bool* f) : flag(f) { *flag = true; }
    ~RaisedFlag() { *flag = false; }
    // A copy would lower the flag when it died, while the original still counted on it being up.
    RaisedFlag(const RaisedFlag&) = delete;
    RaisedFlag& operator=(const RaisedFlag&) = delete;
};

// The lock stays in a local across the await, and the raw pointer is used after locking succeeded.
// A check that first runs when the bridge is gone ends without touching it.
runtime::Async<void> autonomousUpdateCheck(std::weak_ptr<void> weak, UpdateHandoff* handoff) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto running = handoff->runAutonomousCheck();
    co_await std::move(running);
}

}  // namespace

UpdateHandoff::UpdateHandoff(const BridgeBasis& basis, Parts parts, Listener listener)
    : basis_(basis),
      descriptor_(parts.descriptor),
      recoveryOwner_(parts.recoveryOwner),
      listener_(std::move(listener)),
      holds_(parts.holds),
      work_(parts.work) {}

// The pending mark goes first, so nothing ending later finds a check to restart. Dropping the
// registration slot also tells a waiting verifyRegistration() that the slot is no longer its own.
void UpdateHandoff::stop() {
    assert(onMainExecutor());
    autonomousCheckPending_ = false;
    if (autonomousCheckTask_) autonomousCheckTask_->cancel();
    autonomousCheckTask_.reset();
    if (registrationTask_) registrationTask_->task.cancel();
    registrationTask_.reset();
    // An unstaged claim is dropped at once, without the status refresh of releaseClaim(), which
    // then finds no matching owner and returns. A staged one stays, because commit() needs both
    // the owner and the armed termination.
    if (claimOwner_ && !terminationScheduled_) claimOwner_.reset();
}

// The argument is the value the admission flag should have: false before taking the admission,
// true when its holder confirms, since the holder's own raised flag would otherwise count against
// it.
bool UpdateHandoff::signalAdmissionConditionsHold(bool admissionHeld) {
    return basis_.isRunning() && descriptor_.owns() && admissionInFlight_ == admissionHeld && !leaderInFlight_ &&
           !claimOwner_ && !registrationTask_ && !terminationScheduled_ && !work_.any();
}

// Test and raise run without an await between them, so no other main-thread work can slip in.
// While the token is held, admit() refuses and an autonomous check is only remembered.
std::optional<std::string> UpdateHandoff::beginSignalAdmission() {
    assert(onMainExecutor());
    if (signalAdmissionOwner_ || !signalAdmissionConditionsHold(false)) return std::nullopt;
    std::string token = support::randomUUIDText();
    signalAdmissionOwner_ = token;
    admissionInFlight_ = true;
    return token;
}

// The conditions are tested again because work or a stop may have come since the token was issued.
// An empty token equals an empty owner but still fails: with no signal owner, the flag is up only
// under a leader, and the leader flag refuses.
bool UpdateHandoff::confirmSignalAdmission(const std::optional<std::string>& token) {
    assert(onMainExecutor());
    return signalAdmissionOwner_ == token && signalAdmissionConditionsHold(true);
}

void UpdateHandoff::releaseSignalAdmission(const std::optional<std::string>& token) {
    assert(onMainExecutor());
    if (signalAdmissionOwner_ != token) return;
    signalAdmissionOwner_.reset();
    admissionInFlight_ = false;
}

void UpdateHandoff::scheduleAutonomousCheck() {
    assert(onMainExecutor());
    // These cases drop the request altogether; it is not remembered for later.
    if (basis_.captureRuntimeMode == capture_state::CaptureRuntimeMode::isolatedDeterministicCore ||
        !basis_.isRunning() || terminationScheduled_) {
        return;
    }
    // While a check, a claim, a leader or an admission is held the check is
    // only remembered; the claim release or the running check's end starts it.
    if (autonomousCheckTask_ || claimOwner_ || leaderInFlight_ || admissionInFlight_) {
        autonomousCheckPending_ = true;
        return;
    }
    autonomousCheckTask_ = runtime::spawn(basis_.environment.main, autonomousUpdateCheck(basis_.lifetime, this));
}

// With no owner yet, any claim passes, which lets a leader test its claim before it is recorded.
// For example, claim "A" passes while the owner is empty or "A", and fails once the owner is "B";
// no claim at all fails against any owner. A stopped bridge or an armed termination fails them
// all.
bool UpdateHandoff::isClaimCurrent(const std::optional<std::string>& claim) const {
    if (!basis_.isRunning() || terminationScheduled_) return false;
    return !claimOwner_ || (claim && *claimOwner_ == *claim);
}

// Readiness has separate routes: a bootstrap recovery needs startup to be blocked by the SQLite
// failure, while an ordinary hand-off needs startup recovery settled, or a bootstrap still awaited
// that can be retried. If none applies, ready stays false.
runtime::Async<bool> UpdateHandoff::admissible(capture_state::CaptureSnapshot snapshot, bool bootstrapRecovery) {
    bool ready = false;
    if (bootstrapRecovery) {
        auto asking = basis_.service->isStartupBlockedBySQLiteFailure();
        ready = co_await std::move(asking);
    } else if (snapshot.startupRecovery.isReadyWithoutAttention()) {
        ready = true;
    } else if (basis_.service->isAwaitingSQLiteBootstrap()) {
        auto asking = basis_.service->canRetryStartupRecovery();
        ready = co_await std::move(asking);
    }
    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    // Work and owner are read after the last await and so are current, whereas the snapshot is as
    // old as the caller's request for it. Callers therefore fetch a new one before each test.
    co_return owned&& snapshot.status == recording_contract::RecordingNativeStatus::idle&& ready &&
        !snapshot.admissionFenced && !work_.any() && !claimOwner_;
}

runtime::Async<bool> UpdateHandoff::verifyRegistration() {
    if (registrationTask_) {
        // A probe under way answers every caller alike.
        runtime::Task<bool> running = registrationTask_->task;
        auto joining = running.value();
        co_return co_await std::move(joining);
    }
    // The token marks this probe's slot. After the wait the slot may have been emptied by stop()
    // or filled by a newer probe, and a newer one must not be cleared.
    const std::string token = support::randomUUIDText();
    runtime::Task<bool> task =
        runtime::spawn(basis_.environment.main, probeRegistration(basis_.hooks.updateHandoffRegistrationProbe));
    registrationTask_ = RegistrationProbe{token, task};
    auto waiting = task.value();
    const bool verified = co_await std::move(waiting);
    if (registrationTask_ && registrationTask_->token == token) {
        registrationTask_.reset();
    }
    co_return verified && !basis_.stopped;
}

// Callers raise the leader flag first. A returned snapshot means the claim is now recorded as
// owner; an empty result means it was not. Checks that claim nothing come first, then the fence
// goes up, then the capture service claims, and the headless runtime is asked last.
runtime::Async<std::optional<capture_state::CaptureSnapshot>> UpdateHandoff::leadAdmission(std::string claim,
                                                                                           bool bootstrapRecovery) {
    {
        auto verifying = descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        if (!owned || !isClaimCurrent(claim)) co_return std::nullopt;
    }
    {
        auto snapshotting = basis_.service->snapshot();
        capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
        auto testing = admissible(std::move(snapshot), bootstrapRecovery);
        const bool admissible = co_await std::move(testing);
        if (!admissible) co_return std::nullopt;
    }
    bool successor = false;
    // A bootstrap recovery needs no registration probe; owning the recovery takes its place.
    if (bootstrapRecovery) {
        auto checking = recoveryOwner_.isCurrent();
        successor = co_await std::move(checking);
    } else {
        auto checking = verifyRegistration();
        successor = co_await std::move(checking);
    }
    if (!successor) {
        auto logging =
            logRefusal("registration", bootstrapRecovery ? "bootstrap-owner-unavailable" : "no-verified-successor");
        co_await std::move(logging);
        co_return std::nullopt;
    }
    {
        // Waiting for the successor may have let a recording or other work begin, so idleness is
        // tested again on a new snapshot.
        auto snapshotting = basis_.service->snapshot();
        capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
        auto testing = admissible(std::move(snapshot), bootstrapRecovery);
        const bool admissible = co_await std::move(testing);
        if (!admissible) co_return std::nullopt;
    }

    // From here capture admission is fenced until the leader returns.
    RaisedFlag fence(&admissionInFlight_);
    {
        auto verifying = descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        if (!owned || !isClaimCurrent(claim)) co_return std::nullopt;
    }
    std::optional<capture_state::CaptureSnapshot> claimed;
    if (bootstrapRecovery) {
        auto claiming = basis_.service->retryAfterSQLiteFailure();
        claimed = co_await std::move(claiming);
    } else {
        auto claiming = basis_.service->claimIdleUpdateHandoff();
        claimed = co_await std::move(claiming);
    }
    // The service granted nothing, so this exit skips the status refresh that the later refusals
    // make.
    if (!claimed) co_return std::nullopt;
    {
        auto verifying = descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        if (!owned) {
            auto refreshing = refreshCaptureUploadStatus();
            co_await std::move(refreshing);
            co_return std::nullopt;
        }
    }
    {
        auto asking = headlessBlocker(basis_.headlessRuntime);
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
        auto verifying = descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        if (!owned || work_.any() || !isClaimCurrent(claim)) {
            auto refreshing = refreshCaptureUploadStatus();
            co_await std::move(refreshing);
            co_return std::nullopt;
        }
    }
    // No await separates the last test from this assignment, so nothing can claim in between. The
    // fence falls on return, and the recorded owner then keeps admit(), admissible() and signal
    // admission refusing.
    claimOwner_ = claim;
    // Recorded separately so that commit() knows to check the recovery ownership once more.
    if (bootstrapRecovery) bootstrapRecoveryClaimOwner_ = claim;
    co_return claimed;
}

runtime::Async<bool> UpdateHandoff::admit(std::string claim, bool bootstrapRecovery) {
    assert(onMainExecutor());
    // Tested and followed by raising the leader flag without an await, so two overlapping calls
    // cannot both lead.
    if (leaderInFlight_ || admissionInFlight_ || claimOwner_) co_return false;
    std::optional<capture_state::CaptureSnapshot> led;
    {
        RaisedFlag leader(&leaderInFlight_);
        auto leading = leadAdmission(std::move(claim), bootstrapRecovery);
        led = co_await std::move(leading);
    }
    // Must follow the scope above: with the leader flag still up, the check would merely be
    // remembered again. After a successful admission the recorded owner defers it until the claim
    // is released.
    resumeDeferredAutonomousCheck();
    co_return led.has_value();
}

runtime::Async<void> UpdateHandoff::releaseClaim(std::string claimIdentifier) {
    assert(onMainExecutor());
    // Frozen once the termination is armed; a claim that never became the
    // owner has nothing to give back.
    if (claimOwner_ != claimIdentifier || terminationScheduled_) co_return;
    // Cleared before the await, so a second release of the same claim during the refresh returns
    // early.
    claimOwner_.reset();
    if (bootstrapRecoveryClaimOwner_ == claimIdentifier) bootstrapRecoveryClaimOwner_.reset();
    auto refreshing = refreshCaptureUploadStatus();
    co_await std::move(refreshing);
    resumeDeferredAutonomousCheck();
}

runtime::Async<void> UpdateHandoff::refreshCaptureUploadStatus() {
    auto refreshing = basis_.service->refreshUploadStatus();
    co_await std::move(refreshing);
}

void UpdateHandoff::resumeDeferredAutonomousCheck() {
    if (!autonomousCheckPending_) return;
    // Cleared before scheduling, because scheduleAutonomousCheck() may set it again when something
    // is still held.
    autonomousCheckPending_ = false;
    scheduleAutonomousCheck();
}

runtime::Async<void> UpdateHandoff::runAutonomousCheck() {
    {
        auto attempting = attemptAutonomous();
        co_await std::move(attempting);
    }
    // Requests that arrived during the attempt collapse into one further run. A failed attempt's
    // releaseClaim() can also leave the mark set, since this task still occupies the slot at that
    // point.
    const bool again = autonomousCheckPending_ && basis_.isRunning();
    autonomousCheckPending_ = false;
    // Emptied before rescheduling; otherwise the scheduler would see a check under way and only
    // remember the new one, with nobody left to start it.
    autonomousCheckTask_.reset();
    if (again && !terminationScheduled_) scheduleAutonomousCheck();
}

runtime::Async<bool> UpdateHandoff::attemptAutonomous() {
    assert(onMainExecutor());
    if (basis_.captureRuntimeMode != capture_state::CaptureRuntimeMode::live) co_return false;
    const auto busy = [this] {
        return terminationScheduled_ || leaderInFlight_ || admissionInFlight_ || claimOwner_.has_value();
    };
    {
        auto verifying = descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        if (!owned || busy()) co_return false;
    }
    {
        auto snapshotting = basis_.service->snapshot();
        capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
        auto testing = admissible(std::move(snapshot), false);
        const bool admissible = co_await std::move(testing);
        if (!admissible) co_return false;
    }
    {
        auto verifying = descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        if (!owned || leaderInFlight_ || admissionInFlight_ || claimOwner_) {
            co_return false;
        }
    }
    // Held to the end of the attempt, through the confirmation and any release, whereas admit()
    // lowers it as soon as leading is over.
    RaisedFlag leader(&leaderInFlight_);
    const std::string claim = support::randomUUIDText();
    std::optional<capture_state::CaptureSnapshot> led;
    {
        auto leading = leadAdmission(claim, false);
        led = co_await std::move(leading);
    }
    if (!led) co_return false;

    bool confirmed = false;
    if (basis_.hooks.beforeUpdateHandoffTermination) {
        auto observing = basis_.hooks.beforeUpdateHandoffTermination();
        co_await std::move(observing);
    }
    {
        auto verifying = descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        // The hook and the ownership check both waited, and stop() may have dropped the claim
        // meanwhile.
        if (owned && claimOwner_ == claim) {
            auto registering = verifyRegistration();
            const bool registered = co_await std::move(registering);
            if (registered) {
                auto again = descriptor_.verify();
                const bool stillOwned = co_await std::move(again);
                // The registration probe can take time, so ownership, claim and running work are
                // read again before the headless runtime is asked to claim.
                if (stillOwned && isClaimCurrent(claim) && !work_.any()) {
                    auto claiming = headlessClaimsAndConfirms(basis_.headlessRuntime);
                    confirmed = co_await std::move(claiming);
                }
            }
        }
    }
    if (!confirmed) {
        auto releasing = releaseClaim(claim);
        co_await std::move(releasing);
        co_return false;
    }
    // Armed before the owner is cleared. From here isClaimCurrent() refuses any claim and no
    // further check is scheduled, so the empty owner does not reopen admission.
    terminationScheduled_ = true;
    claimOwner_.reset();
    if (basis_.hooks.requestApplicationTermination) basis_.hooks.requestApplicationTermination();
    co_return true;
}

// Stage and reason are taken by value, so they stay valid while the log call is awaited. Without a
// logger the refusal goes unrecorded and the outcome is unchanged.
runtime::Async<void> UpdateHandoff::logRefusal(std::string stage, std::string reason) {
    auto logger = basis_.hooks.overlayDiagnosticsLogger;
    if (!logger) co_return;
    auto logging = logger->info("velmora-norvalis-update-handoff:refused",
                                observability::LogMetadata{{"stage", std::move(stage)}, {"reason", std::move(reason)}});
    co_await std::move(logging);
}

}  // namespace norvalis::app::control_bridge
