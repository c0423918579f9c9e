// The sign-in outage: the episode opened when readiness is lost for a reason
// other than a sign-out, the recovery probes on their back-off, the 85 s
// deadline that withdraws the account-scoped state, and the sync owed while
// sign-in was missing. Everything runs on the runtime's actor; the tasks
// hold the runtime weakly and re-check their episode, probe generation or
// replay identity after every suspension, because the actor is re-entrant.

#include "norvalis/app/headless_runtime.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/random_uuid.hpp"

namespace norvalis::app {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using Readiness = VelmoraNorvalisAuthReadiness;

constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;
// How long the account has to come back before its state is withdrawn.
constexpr std::uint64_t outageDeadlineNanoseconds = 85 * nanosecondsPerSecond;
// The pause before each recovery probe; the last one repeats.
constexpr std::array<std::uint64_t, 4> recoveryBackoffSeconds{2, 8, 30, 300};
constexpr std::int64_t lastBackoffIndex = static_cast<std::int64_t>(recoveryBackoffSeconds.size()) - 1;

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// Starts only after the step that spawned it, so that its handle is stored
// before the body looks at it.
rt::Async<void> afterSpawningStep() { co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync); }

rt::Async<void> terminalReport(std::weak_ptr<Runtime> weak) {
    if (auto self = weak.lock()) {
        co_await self->reportFailure(CrashReportVelmoraNorvalisFailure::authUnavailableTerminal, std::nullopt);
    }
}

rt::Async<void> runHook(Runtime::Hook hook) { co_await hook(); }

}  // namespace

std::uint64_t Runtime::uptimeNanoseconds() const {
    if (collaborators_.privateNoteDetailLeaseNowNanoseconds) return collaborators_.privateNoteDetailLeaseNowNanoseconds();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// ---- the episode ----------------------------------------------------------

void Runtime::openAuthUnavailableEpisode() {
    notePendingWork("openAuthUnavailableEpisode");
    // An open episode keeps its date and its deadline.
    if (firstAuthUnavailableAt_) return;
    firstAuthUnavailableAt_ = std::chrono::system_clock::now();
    const std::uint64_t episode = ++authRecoveryEpisode_;
    authRecoveryDeadlineNanoseconds_ = saturatingAdd(uptimeNanoseconds(), outageDeadlineNanoseconds);
    armAuthRecoveryDeadline(episode, outageDeadlineNanoseconds);
}

void Runtime::armAuthRecoveryDeadline(std::uint64_t episode, std::uint64_t delayNanoseconds) {
    if (!collaborators_.authRecoverySleep) return;
    // An earlier task that still wakes finds its episode outdated.
    if (authRecoveryDeadlineTask_) authRecoveryDeadlineTask_->cancel();
    // Parameters are copies held by the frame; the runtime is not held
    // while sleeping.
    auto body = [](std::weak_ptr<Runtime> weak, Sleep sleep, std::uint64_t e, std::uint64_t pause) -> rt::Async<void> {
        co_await afterSpawningStep();
        co_await sleep(pause);
        if (rt::isCancelled()) co_return;
        if (auto self = weak.lock()) co_await self->settleAuthRecoveryDeadline(e, false);
    };
    authRecoveryDeadlineTask_ =
        rt::spawn(executor(), body(weak_from_this(), collaborators_.authRecoverySleep, episode, delayNanoseconds));
}

void Runtime::rearmAuthRecoveryDeadlineIfDropped() {
    if (!firstAuthUnavailableAt_ || authRecoveryDeadlineTask_ || !authRecoveryDeadlineNanoseconds_) return;
    const std::uint64_t now = uptimeNanoseconds();
    const std::uint64_t deadline = *authRecoveryDeadlineNanoseconds_;
    armAuthRecoveryDeadline(authRecoveryEpisode_, deadline > now ? deadline - now : 0);
}

bool Runtime::isAuthRecoveryDeadlinePassed() {
    return firstAuthUnavailableAt_ && authRecoveryDeadlineNanoseconds_ &&
           uptimeNanoseconds() >= *authRecoveryDeadlineNanoseconds_;
}

void Runtime::resetAuthRecovery() {
    notePendingWork("resetAuthRecovery");
    if (authRecoveryTask_) authRecoveryTask_->cancel();
    clearAuthRecoveryTask();
    if (authRecoveryDeadlineTask_) authRecoveryDeadlineTask_->cancel();
    authRecoveryDeadlineTask_.reset();
    authRecoveryAttempt_ = 0;
    firstAuthUnavailableAt_.reset();
    authRecoveryDeadlineNanoseconds_.reset();
    deadlineClearEpisode_.reset();
    // A settlement still on its way finds a newer episode.
    ++authRecoveryEpisode_;
}

// ---- recovery attempts ----------------------------------------------------

void Runtime::clearAuthRecoveryTask() {
    authRecoveryTask_.reset();
    authRecoveryTaskOwner_.reset();
}

void Runtime::scheduleAuthRecovery() {
    notePendingWork("scheduleAuthRecovery");
    if (authRecoveryTask_ || authProbeTask_ || shutdownRequested_ || updateHandoffClaimed_) return;
    if (!collaborators_.authRecoverySleep) return;
    const std::int64_t attempt = authRecoveryAttempt_;
    const std::uint64_t delay =
        recoveryBackoffSeconds[static_cast<std::size_t>(std::clamp<std::int64_t>(attempt, 0, lastBackoffIndex))] *
        nanosecondsPerSecond;
    authRecoveryAttempt_ = std::min(attempt + 1, lastBackoffIndex);
    const std::uint64_t probeGeneration = authProbeGeneration_;

    // The owner is recorded before the task exists, as for the probe.
    const std::uint64_t serial = ++authRecoveryTaskSerial_;
    authRecoveryTaskOwner_ = serial;
    auto body = [](std::weak_ptr<Runtime> weak, Sleep sleep, std::uint64_t pause, std::uint64_t s,
                   std::uint64_t g) -> rt::Async<void> {
        co_await afterSpawningStep();
        co_await sleep(pause);
        if (rt::isCancelled()) co_return;
        if (auto self = weak.lock()) self->runAuthRecoveryAttempt(s, g);
    };
    auto task = rt::spawn(executor(), body(weak_from_this(), collaborators_.authRecoverySleep, delay, serial,
                                           probeGeneration));
    if (authRecoveryTaskOwner_ == serial) authRecoveryTask_ = std::move(task);
}

void Runtime::runAuthRecoveryAttempt(std::uint64_t serial, std::uint64_t probeGeneration) {
    if (authProbeGeneration_ != probeGeneration) {
        // Readiness changed meanwhile: the attempt is void, but a handle
        // left behind would refuse every later attempt.
        if (authRecoveryTaskOwner_ == serial) clearAuthRecoveryTask();
        return;
    }
    clearAuthRecoveryTask();
    if (!updateHandoffClaimed_) {
        startAuthProbe(VelmoraNorvalisSyncTrigger::wakeRecovery, false);
        return;
    }
    // Under a provisional claim the step is given back, so that the same
    // pause is used when the claim is released; a committed claim ends it.
    if (provisionalUpdateHandoffClaimToken_) authRecoveryAttempt_ = std::max<std::int64_t>(authRecoveryAttempt_ - 1, 0);
}

// ---- the deadline ---------------------------------------------------------

rt::Async<void> Runtime::settleAuthRecoveryDeadline(std::uint64_t episode, bool cancelDeadlineTask) {
    if (authRecoveryEpisode_ != episode) co_return;
    if (cancelDeadlineTask && authRecoveryDeadlineTask_) authRecoveryDeadlineTask_->cancel();
    authRecoveryDeadlineTask_.reset();
    // The claim's release re-arms it.
    if (updateHandoffClaimed_) co_return;
    if (!firstAuthUnavailableAt_ || !authRecoveryDeadlineNanoseconds_) co_return;

    const std::uint64_t L = syncLifecycleGeneration_;
    checkedInFlight(authRecoveryDeadlineSettlementInFlight_, 1);
    authRecoveryDeadlineNanoseconds_.reset();
    if (authRecoveryTask_) authRecoveryTask_->cancel();
    clearAuthRecoveryTask();
    deadlineClearEpisode_ = episode;
    authReadiness_ = Readiness::unavailable;
    logTransition(VelmoraNorvalisHeadlessTransition::authUnavailable, VelmoraNorvalisHeadlessTransitionBucket::none);

    if (collaborators_.authRecoveryDeadlineSettlementHook) {
        auto hook = collaborators_.authRecoveryDeadlineSettlementHook;
        co_await hook();
    }
    // The withdrawal runs even when the episode closed meanwhile: the data
    // was gathered under a sign-in that could not be confirmed.
    const std::uint64_t W = co_await clearNoteDetailAndWidgetScope(false);
    co_await requestMandatoryWidgetClear(VelmoraNorvalisWidgetSnapshotState::error, W, L, episode);

    if (authRecoveryEpisode_ == episode && firstAuthUnavailableAt_ && authReadiness_ == Readiness::unavailable &&
        isLifecycleCurrent(L)) {
        scheduleAuthRecovery();
        if (collaborators_.authUnavailableTerminalFailureReporterForTesting) {
            (void)rt::spawn(executor(), runHook(collaborators_.authUnavailableTerminalFailureReporterForTesting));
        } else {
            (void)rt::spawn(executor(), terminalReport(weak_from_this()));
        }
    }
    checkedInFlight(authRecoveryDeadlineSettlementInFlight_, -1);
}

// ---- the owed sync --------------------------------------------------------

void Runtime::startAuthRecoverySyncReplayIfNeeded(std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration) {
    notePendingWork("startAuthRecoverySyncReplayIfNeeded");
    if (!authRecoverySyncPending_) return;
    if (syncInFlight_ || durableReceiptCancellationTask_) return;
    if (authRecoverySyncReplayTask_) return;
    if (!isLifecycleCurrent(lifecycleGeneration)) return;
    if (probeGeneration != authProbeGeneration_) return;
    if (authReadiness_ != Readiness::ready) return;
    if (!isCompositeAuthorityCurrent()) return;

    authRecoverySyncReplayGeneration_ = probeGeneration;
    const std::string id = randomUUIDText();
    authRecoverySyncReplayTaskID_ = id;
    auto body = [](std::weak_ptr<Runtime> weak, std::uint64_t L, std::uint64_t G, std::string own) -> rt::Async<void> {
        co_await afterSpawningStep();
        if (auto self = weak.lock()) {
            auto replay = self->runAuthRecoverySyncReplay(L, G, std::move(own));
            co_await std::move(replay);
        }
    };
    authRecoverySyncReplayTask_ = rt::spawn(executor(), body(weak_from_this(), lifecycleGeneration, probeGeneration, id));
}

rt::Async<void> Runtime::runAuthRecoverySyncReplay(std::uint64_t L, std::uint64_t G, std::string id) {
    if (authRecoverySyncReplayTaskID_ != id) co_return;
    if (!authRecoverySyncReplayGeneration_ || *authRecoverySyncReplayGeneration_ != G) co_return;
    if (collaborators_.authRecoverySyncReplayHook) {
        auto hook = collaborators_.authRecoverySyncReplayHook;
        co_await hook(false);
    }
    if (!rt::isCancelled()) {
        if (authRecoverySyncReplayTaskID_ != id) co_return;
        if (authRecoverySyncPending_ && isLifecycleCurrent(L) && authProbeGeneration_ == G &&
            authReadiness_ == Readiness::ready && isCompositeAuthorityCurrent()) {
            // Admitted, it pays the debt; joining a running sync keeps it.
            (void)co_await enqueueSync(false, VelmoraNorvalisSyncTrigger::authRecovery);
        }
    }
    finishAuthRecoverySyncReplay(L, G, id);
}

void Runtime::finishAuthRecoverySyncReplay(std::uint64_t L, std::uint64_t G, const std::string& id) {
    if (authRecoverySyncReplayTaskID_ != id) return;
    authRecoverySyncReplayTask_.reset();
    authRecoverySyncReplayTaskID_.reset();
    authRecoverySyncReplayGeneration_.reset();
    // A debt that survived is paid once the running sync is gone.
    startAuthRecoverySyncReplayIfNeeded(L, G);
}

void Runtime::cancelAuthRecoverySyncReplay() {
    notePendingWork("cancelAuthRecoverySyncReplay");
    if (authRecoverySyncReplayTask_) authRecoverySyncReplayTask_->cancel();
    authRecoverySyncReplayTask_.reset();
    authRecoverySyncReplayTaskID_.reset();
    authRecoverySyncReplayGeneration_.reset();
}

}  // namespace norvalis::app
