/*
 * Handles the time in which the account cannot be confirmed. An episode opens with an 85-second
 * deadline, and recovery probes are started after growing pauses; a reset closes the episode. If
 * the deadline passes first, the readiness is lowered, the account state withdrawn and recovery
 * scheduled again. A sync owed behind a running attempt is kept as a debt that a replay task pays
 * once the sync is free and the sign-in ready. Sleeping tasks hold the runtime weakly and
 * recognise themselves as outdated by episode number, probe generation, serial or id. The three
 * listeners must register before any step that calls them.
 */
#include "signin_outage.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <utility>

#include "norvalis/app/headless/in_flight.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "task_steps.hpp"

namespace norvalis::app::headless {

namespace {

constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;
// How long the account has to come back before its state is withdrawn.
constexpr std::uint64_t outageDeadlineNanoseconds = 85 * nanosecondsPerSecond;
// The pause before each recovery probe; the last one repeats.
constexpr std::array<std::uint64_t, 4> recoveryBackoffSeconds{2, 8, 30, 300};
// The last valid index, not the count: four pauses give 3.
constexpr std::int64_t lastBackoffIndex = static_cast<std::int64_t>(recoveryBackoffSeconds.size()) - 1;

// A wrapped sum would be a small number, and the deadline would seem to have passed already; the
// maximum keeps it in the future.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

}  // namespace

SigninOutage::SigninOutage(const RuntimeHost& runtime, SigninOutageCollaborators collaborators, Host host,
                           OutageEpisode& episode)
    : runtime_(runtime), collaborators_(std::move(collaborators)), host_(std::move(host)), episode_(episode) {}

// Only a pointer is kept, so the listener must outlive its use here. The other two overloads work
// the same way.
void SigninOutage::listen(OutageSyncListener& sync) {
    assert(!sync_ && "the sync registers once");
    sync_ = &sync;
}

OutageSyncListener& SigninOutage::sync() const {
    assert(sync_ && "the outage owes a sync before the sync registered");
    return *sync_;
}

void SigninOutage::listen(OutageReadinessListener& readiness) {
    assert(!readiness_ && "the sign-in readiness registers once");
    readiness_ = &readiness;
}

OutageReadinessListener& SigninOutage::readiness() const {
    assert(readiness_ && "the outage moved the readiness before the readiness registered");
    return *readiness_;
}

void SigninOutage::listen(OutageHandoffListener& handoff) {
    assert(!handoff_ && "the hand-off registers once");
    handoff_ = &handoff;
}

OutageHandoffListener& SigninOutage::handoff() const {
    assert(handoff_ && "the outage asked for the hand-off's claim before the hand-off registered");
    return *handoff_;
}

// ---- the episode ----------------------------------------------------------

void SigninOutage::openEpisode() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    runtime_.notePendingWork("openAuthUnavailableEpisode");
    // Further failures within an open episode return here, so they cannot push the deadline back.
    if (episode_.firstUnavailableAt) return;
    episode_.firstUnavailableAt = std::chrono::system_clock::now();
    // The number moves on opening and on reset. An episode opened as 1 is reset to 2 and the next
    // opens as 3, so a task left from the first never matches again.
    const std::uint64_t episode = ++episode_.number;
    // The deadline is kept as an uptime value besides the timer, so it can be checked without the
    // timer and re-armed with the time that is left.
    deadlineNanoseconds_ = saturatingAdd(host_.uptimeNanoseconds(), outageDeadlineNanoseconds);
    armDeadline(episode, outageDeadlineNanoseconds);
}

void SigninOutage::armDeadline(std::uint64_t episode, std::uint64_t delayNanoseconds) {
    // Without a sleep there is no timer, but settleDeadlineIfPassed can still settle the deadline
    // from the stored uptime.
    if (!collaborators_.authRecoverySleep) return;
    // An earlier task that still wakes finds its episode outdated.
    if (deadlineTask_) deadlineTask_->cancel();
    // Parameters are copies held by the frame; the runtime is not held
    // while sleeping.
    auto body = [](std::weak_ptr<void> life, SigninOutage* self, SigninOutageCollaborators::Sleep sleep,
                   std::uint64_t e, std::uint64_t pause) -> runtime::Async<void> {
        co_await afterSpawningStep();
        co_await sleep(pause);
        if (runtime::isCancelled()) co_return;
        // Passes false because this code runs inside the deadline task, which must not cancel
        // itself before the withdrawal.
        if (auto keep = life.lock()) co_await self->settleDeadline(e, false);
    };
    deadlineTask_ = runtime::spawn(runtime_.executor, body(runtime_.lifetime(), this, collaborators_.authRecoverySleep,
                                                           episode, delayNanoseconds));
}

void SigninOutage::rearmDeadlineIfDropped() {
    // An armed timer is left alone. Once the deadline has been settled its value is empty, so the
    // same episode is not armed again.
    if (!episode_.firstUnavailableAt || deadlineTask_ || !deadlineNanoseconds_) return;
    const std::uint64_t now = host_.uptimeNanoseconds();
    const std::uint64_t deadline = *deadlineNanoseconds_;
    // Deadline at 100 s and now 70 s leaves 30 s; at 120 s the pause is 0 and it settles at once.
    // The comparison matters because the unsigned subtraction would wrap.
    armDeadline(episode_.number, deadline > now ? deadline - now : 0);
}

bool SigninOutage::deadlinePassed() const {
    return episode_.firstUnavailableAt && deadlineNanoseconds_ && host_.uptimeNanoseconds() >= *deadlineNanoseconds_;
}

// Closes the episode and sets the pause back to the first step, 2 seconds. The owed sync and the
// count of settlements in flight are not touched.
void SigninOutage::reset() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    runtime_.notePendingWork("resetAuthRecovery");
    cancelRecovery();
    if (deadlineTask_) deadlineTask_->cancel();
    deadlineTask_.reset();
    attempt_ = 0;
    episode_.firstUnavailableAt.reset();
    deadlineNanoseconds_.reset();
    deadlineClearEpisode_.reset();
    // A settlement still on its way finds a newer episode.
    ++episode_.number;
}

// ---- recovery attempts ----------------------------------------------------

void SigninOutage::clearRecoveryTask() {
    recoveryTask_.reset();
    recoveryTaskOwner_.reset();
}

// The backoff step is kept, so cancelling does not shorten the next pause.
void SigninOutage::cancelRecovery() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    if (recoveryTask_) recoveryTask_->cancel();
    clearRecoveryTask();
}

void SigninOutage::scheduleRecovery() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    runtime_.notePendingWork("scheduleAuthRecovery");
    // A stored handle means an attempt is already waiting; a second call neither adds one nor
    // advances the pause.
    if (recoveryTask_ || host_.recoveryBlocked()) return;
    if (!collaborators_.authRecoverySleep) return;
    const std::int64_t attempt = attempt_;
    // Steps 0, 1, 2 and 3 give 2, 8, 30 and 300 seconds; the clamp keeps the index inside the
    // table.
    const std::uint64_t delay =
        recoveryBackoffSeconds[static_cast<std::size_t>(std::clamp<std::int64_t>(attempt, 0, lastBackoffIndex))] *
        nanosecondsPerSecond;
    // Advanced when the attempt is scheduled, not when it runs, so a cancelled attempt counts too.
    // At 3 it stays: min(4, 3) = 3.
    attempt_ = std::min(attempt + 1, lastBackoffIndex);
    // Remembered so that the attempt is void if another probe generation begins during the pause.
    const std::uint64_t probeGeneration = host_.signin.probeGeneration;

    // The owner is recorded before the task exists, as for the probe.
    const std::uint64_t serial = ++recoveryTaskSerial_;
    recoveryTaskOwner_ = serial;
    auto body = [](std::weak_ptr<void> life, SigninOutage* self, SigninOutageCollaborators::Sleep sleep,
                   std::uint64_t pause, std::uint64_t s, std::uint64_t g) -> runtime::Async<void> {
        co_await afterSpawningStep();
        co_await sleep(pause);
        if (runtime::isCancelled()) co_return;
        if (auto keep = life.lock()) self->runRecoveryAttempt(s, g);
    };
    auto task = runtime::spawn(runtime_.executor, body(runtime_.lifetime(), this, collaborators_.authRecoverySleep,
                                                       delay, serial, probeGeneration));
    // If the body has already ended, the owner is empty. Storing its handle then would make every
    // later scheduleRecovery return early.
    if (recoveryTaskOwner_ == serial) recoveryTask_ = std::move(task);
}

void SigninOutage::runRecoveryAttempt(std::uint64_t serial, std::uint64_t probeGeneration) {
    if (host_.signin.probeGeneration != probeGeneration) {
        // Readiness changed meanwhile: the attempt is void, but a handle
        // left behind would refuse every later attempt.
        if (recoveryTaskOwner_ == serial) clearRecoveryTask();
        return;
    }
    // Cleared before the probe starts, so a scheduleRecovery reached from it is not refused
    // because of this finished attempt.
    clearRecoveryTask();
    // For example, the attempt that waited 8 seconds left the step at 2; given back under a
    // provisional claim, it is 1 again and the next pause is 8 seconds.
    if (!runtime_.handoffClaimed) {
        readiness().startRecoveryProbe();
        return;
    }
    // Under a provisional claim the step is given back, so that the same
    // pause is used when the claim is released; a committed claim ends it.
    if (handoff().handoffClaimProvisional()) attempt_ = std::max<std::int64_t>(attempt_ - 1, 0);
}

// ---- the deadline ---------------------------------------------------------

runtime::Async<void> SigninOutage::settleDeadlineIfPassed() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    // Settles within the caller's own await. It passes true because the timer may still be
    // sleeping and is no longer needed.
    if (deadlinePassed()) co_await settleDeadline(episode_.number, true);
}

runtime::Async<void> SigninOutage::settleDeadline(std::uint64_t episode, bool cancelDeadlineTask) {
    // A timer or caller from an episode that was reset ends here before it touches the current
    // one.
    if (episode_.number != episode) co_return;
    if (cancelDeadlineTask && deadlineTask_) deadlineTask_->cancel();
    // The handle goes even when the settlement stops below, since rearmDeadlineIfDropped arms only
    // when none is stored. The deadline value is still set at that point, which the re-arming
    // needs.
    deadlineTask_.reset();
    // The claim's release re-arms it.
    if (runtime_.handoffClaimed) co_return;
    if (!episode_.firstUnavailableAt || !deadlineNanoseconds_) co_return;

    const std::uint64_t L = runtime_.lifecycleGeneration;
    // Raised before the first suspension and lowered at the end, with no return in between, so the
    // count covers the hook and the withdrawal.
    checkedInFlight(settlementsInFlight_, 1);
    // Emptying the value marks the deadline as settled: a second call for this episode returns at
    // the check above, and deadlinePassed answers false.
    deadlineNanoseconds_.reset();
    cancelRecovery();
    deadlineClearEpisode_ = episode;
    // Called before anything suspends, so other work on the actor does not run between the settled
    // deadline and the lowered readiness.
    readiness().readinessLostAtDeadline();

    if (collaborators_.authRecoveryDeadlineSettlementHook) {
        auto hook = collaborators_.authRecoveryDeadlineSettlementHook;
        co_await hook();
    }
    // The withdrawal runs even when the episode closed meanwhile: the data
    // was gathered under a sign-in that could not be confirmed.
    co_await readiness().withdrawAccountState(L, episode);

    // The hook and the withdrawal both suspend, so episode, readiness and lifecycle may have
    // changed. Recovery and the report go ahead only if all three still hold.
    if (isEpisodeOpen(episode) && host_.signin.readiness == settings::VelmoraNorvalisAuthReadiness::unavailable &&
        runtime_.isLifecycleCurrent(L)) {
        scheduleRecovery();
        // The report runs as its own task, so the settlement does not wait for it. Its handle is
        // not stored, and the cancel methods here do not reach it.
        auto report = [](std::weak_ptr<void> life, SigninOutage* self) -> runtime::Async<void> {
            if (auto keep = life.lock()) co_await self->host_.reportTerminalFailure();
        };
        (void)runtime::spawn(runtime_.executor, report(runtime_.lifetime(), this));
    }
    checkedInFlight(settlementsInFlight_, -1);
}

// ---- the owed sync --------------------------------------------------------

runtime::Async<void> SigninOutage::oweSyncBehindRunningAttempt() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    // Set before the hook suspends, so work that runs meanwhile already sees the debt. The hook
    // gets true here and false when a replay is about to run.
    syncPending_ = true;
    if (collaborators_.authRecoverySyncReplayHook) co_await collaborators_.authRecoverySyncReplayHook(true);
}

// Each early return leaves the debt as it is, so a later call can try again under its own
// generations.
void SigninOutage::startSyncReplayIfNeeded(std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration) {
    runtime_.notePendingWork("startAuthRecoverySyncReplayIfNeeded");
    if (!syncPending_) return;
    if (sync().syncBusy()) return;
    if (replayTask_) return;
    if (!runtime_.isLifecycleCurrent(lifecycleGeneration)) return;
    if (probeGeneration != host_.signin.probeGeneration) return;
    if (!host_.signin.readyUnderCurrentAuthority()) return;

    replayGeneration_ = probeGeneration;
    // The generations alone would not do: a replay cancelled and started again under the same
    // probe generation differs from the old one only by its id.
    const std::string id = support::randomUUIDText();
    replayTaskID_ = id;
    auto body = [](std::weak_ptr<void> life, SigninOutage* self, std::uint64_t L, std::uint64_t G,
                   std::string own) -> runtime::Async<void> {
        co_await afterSpawningStep();
        if (auto keep = life.lock()) {
            auto replay = self->runSyncReplay(L, G, std::move(own));
            co_await std::move(replay);
        }
    };
    replayTask_ =
        runtime::spawn(runtime_.executor, body(runtime_.lifetime(), this, lifecycleGeneration, probeGeneration, id));
}

runtime::Async<void> SigninOutage::runSyncReplay(std::uint64_t L, std::uint64_t G, std::string id) {
    if (replayTaskID_ != id) co_return;
    if (!replayGeneration_ || *replayGeneration_ != G) co_return;
    if (collaborators_.authRecoverySyncReplayHook) {
        auto hook = collaborators_.authRecoverySyncReplayHook;
        co_await hook(false);
    }
    // A cancelled replay skips the sync but still reaches finishSyncReplay, which does nothing
    // once cancelSyncReplay has cleared the id.
    if (!runtime::isCancelled()) {
        if (replayTaskID_ != id) co_return;
        // The hook may have suspended, so the conditions of the start are checked again before a
        // sync is requested.
        if (syncPending_ && runtime_.isLifecycleCurrent(L) && host_.signin.probeGeneration == G &&
            host_.signin.readyUnderCurrentAuthority()) {
            // Admitted, it pays the debt; joining a running sync keeps it.
            co_await sync().enqueueRecoverySync();
        }
    }
    finishSyncReplay(L, G, id);
}

void SigninOutage::finishSyncReplay(std::uint64_t L, std::uint64_t G, const std::string& id) {
    if (replayTaskID_ != id) return;
    // The handle must be gone before the restart below, which returns while one is stored.
    replayTask_.reset();
    replayTaskID_.reset();
    replayGeneration_.reset();
    // A debt that survived is paid once the running sync is gone.
    startSyncReplayIfNeeded(L, G);
}

// Drops the task but not the debt: syncPending_ stays, and a later start can pay it.
void SigninOutage::cancelSyncReplay() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    runtime_.notePendingWork("cancelAuthRecoverySyncReplay");
    if (replayTask_) replayTask_->cancel();
    replayTask_.reset();
    replayTaskID_.reset();
    replayGeneration_.reset();
}

// ---- hand-off and shutdown ------------------------------------------------

void SigninOutage::resumeAfterHandoffRelease() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    if (!episode_.firstUnavailableAt) return;
    scheduleRecovery();
    // Arms a timer only if the claim made the earlier one drop out; one still sleeping keeps
    // running.
    rearmDeadlineIfDropped();
}

// The recovery and deadline handles stay stored after the cancel, so scheduleRecovery and
// rearmDeadlineIfDropped start nothing new until they are cleared. The replay's handle is dropped.
void SigninOutage::cancelTasks() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    for (auto* task : {&recoveryTask_, &deadlineTask_}) {
        if (*task) (*task)->cancel();
    }
    cancelSyncReplay();
}

// The episode and its deadline value stay, so rearmDeadlineIfDropped can still arm the time that
// is left.
void SigninOutage::stopRecoveryAndDeadline() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    cancelRecovery();
    if (deadlineTask_) deadlineTask_->cancel();
    deadlineTask_.reset();
}

// Without the deadline value neither a waking timer nor settleDeadlineIfPassed settles anything.
// The debt is cleared along with the replay that would pay it.
void SigninOutage::dropOwedWork() {
    assert(runsOnActor(runtime_.executor) && "the sign-in outage runs on the runtime's actor");
    deadlineClearEpisode_.reset();
    deadlineNanoseconds_.reset();
    syncPending_ = false;
    cancelSyncReplay();
}

}  // namespace norvalis::app::headless
