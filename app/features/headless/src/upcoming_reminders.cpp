// The upcoming-meeting reminders: the refresh loop and its passes,
// publication to the presenter, the re-publication after an auth renewal,
// and the admission of reminder actions. Everything runs on the runtime's
// actor, which is re-entrant at every await; each await is followed by the
// re-checks of what was captured before it.

#include "upcoming_reminders.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "account_scope_loss.hpp"
#include "authority_confirmation.hpp"
#include "feature_flag_notice.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "sync_status.hpp"
#include "widget_clear.hpp"

namespace norvalis::app::headless {

namespace {
namespace upcoming_reminders {
using Source = observability::VelmoraNorvalisReminderSource;
using Reason = observability::VelmoraNorvalisReminderReason;
using Settings = settings::VelmoraNorvalisSettings;
using Readiness = settings::VelmoraNorvalisAuthReadiness;
using OnboardingState = onboarding::VelmoraNorvalisHostedOnboardingState;

constexpr std::string_view publicationBlockedEvent = "calendar:headless-sync:reminder-publication-blocked";
constexpr std::string_view setupCannotBeVerifiedKey = "native.setup.cannot_verify_enabled";

constexpr std::uint64_t reminderPassIntervalNs = 60'000'000'000;
constexpr std::uint64_t reminderMinimumPauseNs = 5'000'000'000;

// Takes its arguments by value because it runs detached: the coroutine frame owns them after the
// step that spawned it has returned.
runtime::Async<void> writeReminderWarning(std::shared_ptr<observability::Logger> logger, std::string event,
                                          observability::LogMetadata metadata) {
    co_await logger->warn(std::move(event), std::move(metadata));
}

// The frame holds its own copy of the sink, so a delivery under way still reaches the sink it was
// made for when another one is installed meanwhile.
runtime::Async<void> deliverReminderPresentation(
    HeadlessReminderSink sink, overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation) {
    co_await sink(std::move(presentation));
}

// The time until the next pass: a minute after the previous pass began,
// never less than the minimum pause, a full minute when the clock went back.
std::uint64_t reminderPauseAfterPass(std::uint64_t start, std::uint64_t now) {
    if (now < start) return reminderPassIntervalNs;
    // The early return for a long pass keeps the unsigned subtraction below from wrapping. A pass
    // of 20 s leaves a pause of 40 s; one of 57 s would leave 3 s and gets 5 s; one of 75 s gets 5
    // s as well.
    const std::uint64_t elapsed = now - start;
    if (elapsed >= reminderPassIntervalNs) return reminderMinimumPauseNs;
    return std::max(reminderPassIntervalNs - elapsed, reminderMinimumPauseNs);
}

// Resumes the waiter once the probe task ended.
runtime::Async<void> signalWhenProbeEnded(runtime::Task<void> task, runtime::OneShot<bool> ended) {
    co_await task.value();
    ended.resume(true);
}

}  // namespace upcoming_reminders
}  // namespace

using namespace upcoming_reminders;

UpcomingReminders::UpcomingReminders(const RuntimeHost& runtime, Needs needs, Host host)
    : runtime_(runtime), needs_(std::move(needs)), host_(std::move(host)) {
    // Registered last, when needs and host are in place, so that a listener call finds a complete
    // object.
    needs_.featureFlagNotice.listen(*this);
    needs_.accountScopeLoss.listen(*this);
    needs_.widgetClear.listen(*this);
}

void UpcomingReminders::stopReminderRefresh() { stopUpcomingAutoRecordNotificationRefresh(); }

// Revokes what is shown and waits for the delivery, but leaves the refresh loop running. The two
// withdraw methods below it stop the loop as well and do not wait.
runtime::Async<void> UpcomingReminders::revokeReminders() {
    (void)co_await publishUpcomingAutoRecordNotifications({}, true);
}

void UpcomingReminders::withdrawReminders() { (void)withdrawUpcomingAutoRecordNotifications(); }

void UpcomingReminders::withdrawRemindersForScopeLoss() { (void)withdrawUpcomingAutoRecordNotifications(); }

// Sends an empty candidate list instead of a revocation: the presenter gets the `candidates` mode
// with nothing in it.
runtime::Async<void> UpcomingReminders::withdrawRemindersForClear() {
    (void)co_await publishUpcomingAutoRecordNotifications({}, false);
}

runtime::Async<void> UpcomingReminders::refreshReminders() { return refreshReminderState(); }

// ---- starting the refresh ------------------------------------------------------

runtime::Async<void> UpcomingReminders::refreshReminderState() {
    runtime_.notePendingWork("refreshReminderState");
    if (!co_await needs_.authorityConfirmation.ensureAuthorityCurrent()) co_return;
    // Taken before the settings are read. If they change during the read, the generation differs
    // afterwards and the copy just read is not used to start a loop.
    const std::uint64_t g = host_.settingsGeneration;
    const auto settings = co_await runtime_.loadSettings();
    // Told before the null test, so that unreadable settings reach the availability too.
    host_.updateReminderAvailability(settings);
    if (!settings) co_return;

    // A stored task means a loop already owns the refresh fields. From this test to the storing of
    // the new task there is no await, so two overlapping calls cannot both start a loop; keep it
    // that way.
    if (host_.settingsGeneration != g || !needs_.featureFlagNotice.rolloutAllowed() ||
        !settings->calendarReminderEnabled || needs_.signin.readiness != Readiness::ready ||
        !needs_.signin.isCompositeAuthorityCurrent() || refresh_.task || !sink_ ||
        !host_.upcomingAutoRecordNotificationRefresh || runtime_.shutdownRequested || runtime_.handoffClaimed) {
        co_return;
    }
    Scope scope;
    // With a cache, a loop is bound to the scope that is publishable now, and without such a scope
    // none starts. Without a cache the scope stays empty, which projectionScopeMatches accepts in
    // that case alone.
    if (const auto& cache = host_.prewarmedAuthScope) {
        scope = cache->publishableScope();
        if (!scope) co_return;
    }
    // The new generation makes an earlier loop stale before this one exists. The loop's first pass
    // requires the task and scope stored here, and it finds them because its body first posts
    // itself behind this step.
    const std::uint64_t G = ++refresh_.generation;
    refresh_.scope = scope;
    refresh_.cachedProjection.reset();
    refresh_.task = runtime::spawn(runtime_.executor,
                                   runUpcomingAutoRecordNotificationRefreshLoop(runtime_.lifetime(), this, G, scope));
}

runtime::Async<void> UpcomingReminders::setUpcomingAutoRecordNotificationSink(Sink sink) {
    if (runtime_.shutdownRequested || runtime::isCancelled()) co_return;
    // Stored even under a hand-off claim, though nothing is then shown through it. A loop that
    // already runs needs no restart, since each publication reads the sink anew.
    sink_ = std::move(sink);
    if (runtime_.handoffClaimed) co_return;
    if (needs_.signin.readiness == Readiness::ready) {
        co_await refreshReminderState();
    } else {
        // Readiness may have been lost before this sink was installed, so the new sink is told to
        // revoke instead of being left with whatever it shows.
        withdrawUpcomingAutoRecordNotifications();
    }
}

// ---- the loop -------------------------------------------------------------------

runtime::Async<void> UpcomingReminders::runUpcomingAutoRecordNotificationRefreshLoop(std::weak_ptr<void> life,
                                                                                     UpcomingReminders* self,
                                                                                     std::uint64_t G, Scope scope) {
    // The loop runs after the step that started it, never inside it.
    co_await runtime::asio::post(co_await runtime::asio::this_coro::executor, runtime::useAsync);
    for (;;) {
        HeadlessSleep sleep;
        std::uint64_t pause = 0;
        {
            // The runtime is held only while a pass runs, never across the
            // pause.
            const auto keep = life.lock();
            // The component lives inside the runtime, so `self` may be used only while this lock
            // is held. A failed lock ends the loop without touching any field.
            if (!keep) co_return;
            const auto next = co_await self->upcomingRefreshLoopStep(G, scope);
            if (!next) co_return;
            pause = *next;
            // Copied out because the runtime may be gone during the pause, and the hook inside it
            // with it.
            sleep = self->host_.sleepHook;
        }
        co_await sleep(pause);
    }
}

bool UpcomingReminders::upcomingRefreshLoopMayContinue(std::uint64_t G) const {
    return !runtime::isCancelled() && refresh_.generation == G && !runtime_.shutdownRequested &&
           !runtime_.handoffClaimed;
}

// Runs one pass and gives the pause before the next, or nothing when the loop must end. On each
// ending path the fields are cleared first, so that refreshReminderState can start a new loop.
runtime::Async<std::optional<std::uint64_t>> UpcomingReminders::upcomingRefreshLoopStep(std::uint64_t G, Scope scope) {
    // Without a sleep function the loop could not pause: it ends.
    if (!upcomingRefreshLoopMayContinue(G) || !host_.sleepHook) {
        finishUpcomingAutoRecordNotificationRefresh(G);
        co_return std::nullopt;
    }
    // One copy of the clock serves both readings, so start and end are measured on the same scale
    // even if the hook is replaced during the pass. Without a hook the steady clock is used.
    const auto clock = host_.privateNoteDetailLeaseNowNanoseconds;
    const auto now = [&clock] {
        if (clock) return clock();
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    const std::uint64_t start = now();
    // False ends the loop; a pass that merely had nothing to show gives true and is repeated after
    // the pause.
    if (!co_await refreshUpcomingAutoRecordNotifications(G, scope)) {
        finishUpcomingAutoRecordNotificationRefresh(G);
        co_return std::nullopt;
    }
    co_return reminderPauseAfterPass(start, now());
}

void UpcomingReminders::finishUpcomingAutoRecordNotificationRefresh(std::uint64_t G) {
    // A newer loop owns the fields.
    if (refresh_.generation != G) return;
    refresh_.task.reset();
    refresh_.scope.reset();
    refresh_.cachedProjection.reset();
}

// ---- one pass -------------------------------------------------------------------

runtime::Async<bool> UpcomingReminders::refreshUpcomingAutoRecordNotifications(std::uint64_t G, Scope scope) {
    if (runtime_.handoffClaimed) co_return false;
    // Completions of accepted local proofs wait for the end of the pass.
    needs_.authorityConfirmation.deferAcceptedLocalAuthProofCompletion();
    // The steps are a coroutine of their own so that each of their many co_return paths comes back
    // here and reaches the resume. A new early exit belongs in there, not between the two calls.
    const bool keepLooping = co_await refreshUpcomingPassSteps(G, scope);
    needs_.authorityConfirmation.resumeAcceptedLocalAuthProofCompletion();
    co_return keepLooping;
}

runtime::Async<void> UpcomingReminders::withdrawUpcomingPass() {
    // Dropped before the await: an auth renewal that runs while the sink is busy would otherwise
    // find the old candidates and show them again.
    refresh_.cachedProjection.reset();
    co_await publishUpcomingAutoRecordNotifications({}, true);
}

// The result tells whether the loop goes on, not whether anything was shown. A reminder setting
// found off at the start, or a closed onboarding gate, withdraws and gives true; a stale
// generation, scope or authority gives false.
runtime::Async<bool> UpcomingReminders::refreshUpcomingPassSteps(std::uint64_t G, Scope scope) {
    // `gen` is a reference and follows a stop or restart during the awaits, while `sg` is a copy
    // of the settings generation this pass began with. Making `gen` a copy would let a stopped
    // loop pass stillCurrent.
    const auto& gen = refresh_.generation;
    const std::uint64_t sg = host_.settingsGeneration;
    if (!co_await confirmUpcomingRefreshCurrent(G, sg, scope)) co_return false;

    const auto settings = co_await runtime_.loadSettings();
    const auto stillCurrent = [&](std::uint64_t settingsGeneration) {
        return !runtime::isCancelled() && gen == G && host_.settingsGeneration == settingsGeneration &&
               !runtime_.shutdownRequested;
    };
    if (!settings) {
        // Unreadable settings withdraw what is shown; the next pass tries again.
        if (!stillCurrent(sg) || !needs_.signin.isCompositeAuthorityCurrent()) co_return false;
        co_await withdrawUpcomingPass();
        co_return true;
    }
    if (!stillCurrent(sg) || !needs_.signin.isCompositeAuthorityCurrent()) co_return false;
    // The loop goes on here, so reminders that are switched on again are picked up by a later pass
    // without a new start.
    if (!needs_.featureFlagNotice.rolloutAllowed() || !settings->calendarReminderEnabled) {
        co_await withdrawUpcomingPass();
        co_return true;
    }
    // A local copy stays callable across the awaits below, whatever happens to the host's hook
    // meanwhile.
    const auto refresh = host_.upcomingAutoRecordNotificationRefresh;
    if (!refresh) co_return false;

    const auto probe = host_.hostedOnboardingProbe;
    // Remembers the epoch the onboarding decision is asked under; a decision that returns under
    // another epoch is not applied.
    const auto E1 = needs_.signin.compositeAuthorityEpoch;
    if (probe) {
        const auto decision = co_await probe(false);
        if (!stillCurrent(sg) || needs_.signin.compositeAuthorityEpoch != E1 ||
            !needs_.signin.isCompositeAuthorityCurrent()) {
            co_return false;
        }
        // A closed gate has already withdrawn the reminders. The loop stays alive and asks again
        // in the next pass.
        if (!co_await applyHostedOnboardingGate(decision)) co_return true;
    }

    // Hosted automation can be passed as allowed because the gate was open or there is no
    // onboarding probe.
    const auto policy = calendarReminderAutomationPolicy(*settings, true);
    auto candidates = co_await refresh(policy);
    if (!co_await confirmUpcomingRefreshCurrent(G, sg, scope)) co_return false;

    // Planning the candidates may take long, so the settings are read a second time and checked
    // against a generation taken just before that read. From here on the pass is tied to `sg2`.
    const std::uint64_t sg2 = host_.settingsGeneration;
    const auto reread = co_await runtime_.loadSettings();
    if (!co_await confirmUpcomingRefreshCurrent(G, sg2, scope)) co_return false;
    // Unreadable settings count as switched off at this point and end the loop, unlike at the
    // first read, where the loop goes on.
    if (!reread || !needs_.featureFlagNotice.rolloutAllowed() || !reread->calendarReminderEnabled) {
        // Switched off while the candidates were planned: withdraw and stop.
        co_await withdrawUpcomingPass();
        co_return false;
    }

    const auto E2 = needs_.signin.compositeAuthorityEpoch;
    // The confirmations above prove that the stored epoch is current, not that it is still the one
    // from before the planning. If a renewal moved it from A to B, the decision obtained under A
    // says nothing about B, so the probe is asked again.
    if (probe && E2 != E1) {
        const auto decision = co_await probe(false);
        if (!stillCurrent(sg2) || needs_.signin.compositeAuthorityEpoch != E2 ||
            !needs_.signin.isCompositeAuthorityCurrent() || !projectionScopeMatches(scope)) {
            co_return false;
        }
        if (!co_await applyHostedOnboardingGate(decision)) co_return true;
    }

    // Kept before publishing, so that an auth renewal can show the same candidates without
    // planning them again. The owner ties them to this loop, settings generation and scope;
    // without a scope there is nothing to tie them to. The list is copied here because the
    // publication below moves it away.
    if (scope) {
        refresh_.cachedProjection =
            UpcomingRefreshCachedProjection{UpcomingRefreshAuthRenewalOwner{G, sg2, *scope}, candidates};
    } else {
        refresh_.cachedProjection.reset();
    }
    if (host_.upcomingAutoRecordNotificationWillPublishHook) {
        host_.upcomingAutoRecordNotificationWillPublishHook();
    }
    const bool published = co_await publishUpcomingAutoRecordNotifications(std::move(candidates), false);
    // A refused publication need not end a scoped loop: if the authority marker was missing for a
    // moment, for instance, the loop goes on as long as the pass can still be confirmed. Without a
    // scope a refusal ends it.
    if (published || !scope) co_return published;
    co_return co_await confirmUpcomingRefreshCurrent(G, sg2, scope);
}

// ---- currency -----------------------------------------------------------------

bool UpcomingReminders::isUpcomingRefreshPassCurrent(std::uint64_t G, std::uint64_t sg, const Scope& scope) const {
    // Meant for the loop's own task, since the cancellation test looks at the task that is
    // running. A renewal runs in another task and uses isUpcomingRefreshCurrent instead.
    return !runtime::isCancelled() && refresh_.generation == G && host_.settingsGeneration == sg &&
           refresh_.task.has_value() && refresh_.scope == scope && !runtime_.shutdownRequested;
}

bool UpcomingReminders::projectionScopeMatches(const Scope& scope) {
    const auto& cache = host_.prewarmedAuthScope;
    // Cache and scope must be present or absent together: an empty scope matches only when there
    // is no cache, and fails as soon as there is one.
    if (!cache) return !scope;
    if (!scope) return false;
    const auto publishable = cache->publishableScope();
    return publishable && *publishable == *scope;
}

runtime::Async<void> UpcomingReminders::waitForAuthProbe() {
    if (!needs_.signin.probeTask) co_return;
    // Ends early when this task is cancelled.
    runtime::OneShot<bool> ended;
    // A detached helper waits for the probe while this task waits for the one-shot. Cancelling
    // this task therefore ends its own wait without ending the probe, which others may depend on.
    // The value is ignored; callers test cancellation and currency themselves.
    runtime::spawnDetached(runtime_.executor, signalWhenProbeEnded(*needs_.signin.probeTask, ended));
    auto onCancel = [ended] { ended.resume(false); };
    co_await runtime::withCancellationHandler(ended.value(), std::move(onCancel));
}

// Tries the authority at most twice, with the wait for a running probe in between. A positive
// answer still has to pass `confirmed`, because generation, scope and epoch can all move during
// the await; the second try is pointless for a pass that is already stale, so that is tested
// first.
runtime::Async<bool> UpcomingReminders::confirmUpcomingRefreshCurrent(std::uint64_t G, std::uint64_t sg, Scope scope) {
    if (!isUpcomingRefreshPassCurrent(G, sg, scope)) co_return false;
    const auto confirmed = [&] {
        return isUpcomingRefreshPassCurrent(G, sg, scope) && projectionScopeMatches(scope) &&
               needs_.signin.isCompositeAuthorityCurrent();
    };
    if (co_await needs_.authorityConfirmation.ensureAuthorityCurrent()) co_return confirmed();
    if (!isUpcomingRefreshPassCurrent(G, sg, scope)) co_return false;
    if (needs_.signin.probeTask) {
        co_await waitForAuthProbe();
        if (runtime::isCancelled() || !isUpcomingRefreshPassCurrent(G, sg, scope)) co_return false;
    }
    // One more try, after the probe that was running (or at once).
    if (co_await needs_.authorityConfirmation.ensureAuthorityCurrent()) co_return confirmed();
    co_return false;
}

// ---- the onboarding gate --------------------------------------------------------

runtime::Async<void> UpcomingReminders::reportSetupCannotBeVerified() {
    auto& status = needs_.syncStatus;
    // Keeps the calendar detail of the previous result, unlike SyncStatus::show, which clears it.
    status.setSyncResult(settings::VelmoraNorvalisHeadlessSyncResult{
        recording_contract::RecordingHeadlessSyncStatus::needsAttention,
        support::norvalis_l10n::string(std::string(setupCannotBeVerifiedKey)), status.syncResult().calendar,
        std::nullopt});
    runtime_.logTransition(settings::VelmoraNorvalisHeadlessTransition::syncNeedsAttention,
                           VelmoraNorvalisHeadlessTransitionBucket::none);
    co_await runtime_.reportFailure(observability::CrashReportVelmoraNorvalisFailure::calendarSync, std::nullopt);
}

// Gives true only for an enabled state. Any other state withdraws the reminders, with a revocation
// when onboarding is disabled and with an empty candidate list otherwise, so an `unavailable`
// answer does not revoke.
runtime::Async<bool> UpcomingReminders::applyHostedOnboardingGate(
    onboarding::VelmoraNorvalisHostedOnboardingDecision decision) {
    if (isEnabled(decision.state)) {
        needs_.syncStatus.setSyncResult(needs_.syncStatus.syncResult().normalized());
        co_return true;
    }
    // Cleared before the await, so that a renewal running meanwhile cannot bring the candidates
    // back.
    refresh_.cachedProjection.reset();
    co_await publishUpcomingAutoRecordNotifications({}, decision.state == OnboardingState::disabled);
    if (decision.shouldPresentNotice && decision.state == OnboardingState::unavailable) {
        co_await reportSetupCannotBeVerified();
    } else if (decision.state == OnboardingState::disabled) {
        needs_.syncStatus.setSyncResult(needs_.syncStatus.syncResult().normalized());
        // Disabled onboarding is a settled answer and not a failure; with the episode ended, a
        // later calendar sync failure opens a new one.
        needs_.syncStatus.endFailureEpisode(observability::CrashReportVelmoraNorvalisFailure::calendarSync);
    }
    co_return false;
}

// ---- publication ----------------------------------------------------------------

overlay_presenting::UpcomingAutoRecordNotificationPresentation UpcomingReminders::makeUpcomingPresentation(
    std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates, PresentationOptions options) {
    overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation;
    // Counted up for each presentation built, not for each delivered. If revision 5 is refused for
    // want of a marker, the presenter sees 4 and then 6, so gaps are normal and only the order
    // carries meaning.
    presentation.revision = ++presentationRevision_;
    const bool revoke = options.revoke;
    presentation.mode = revoke
                            ? overlay_presenting::UpcomingAutoRecordNotificationPresentationMode::revokeResidentSnapshot
                            : overlay_presenting::UpcomingAutoRecordNotificationPresentationMode::candidates;
    presentation.reminderEnabled = options.reminderEnabled;
    const auto& cache = host_.prewarmedAuthScope;
    if (cache && !candidates.empty()) {
        // No marker once the epoch the runtime holds is no longer current.
        presentation.authorityMarker = cache->projectionMarkerIfCurrent(needs_.signin.compositeAuthorityEpoch);
        // The fence is made even when the marker came back empty, so its presence alone proves
        // nothing. Callers that publish candidates have to test the marker too.
        presentation.authorityFence =
            std::make_shared<const overlay_presenting::UpcomingAutoRecordNotificationAuthorityFence>(
                cache, presentation.authorityMarker);
    }
    presentation.candidates = std::move(candidates);
    return presentation;
}

// True means that a sink was handed the presentation and its call returned; false means nothing
// was delivered. The lifecycle generation is taken at entry and tested again after the settings
// are read.
runtime::Async<bool> UpcomingReminders::publishUpcomingAutoRecordNotifications(
    std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates, bool revoke) {
    runtime_.notePendingWork("publishUpcomingAutoRecordNotifications(" + std::to_string(candidates.size()) + "," +
                             (revoke ? "revoke" : "keep") + ")");
    const std::uint64_t L = runtime_.lifecycleGeneration;
    if (!runtime_.isLifecycleCurrent(L) || !sink_) co_return false;
    // An empty list skips the rollout and settings tests, so a withdrawal goes through even when
    // the settings are unreadable or reminders are switched off.
    if (candidates.empty()) {
        auto presentation = makeUpcomingPresentation({}, {.revoke = revoke});
        // Called through a copy because setUpcomingAutoRecordNotificationSink may replace the
        // member while the call is suspended.
        const auto sink = sink_;
        co_await sink(std::move(presentation));
        co_return true;
    }

    if (!needs_.featureFlagNotice.rolloutAllowed()) co_return false;
    const auto settings = co_await runtime_.loadSettings();
    if (!settings || !runtime_.isLifecycleCurrent(L) || !settings->calendarReminderEnabled ||
        !needs_.featureFlagNotice.rolloutAllowed()) {
        co_return false;
    }
    // Counted now because the next statement moves the candidates away, and the warning below
    // needs the number.
    const std::size_t count = candidates.size();
    auto presentation = makeUpcomingPresentation(std::move(candidates), {.revoke = revoke, .reminderEnabled = true});
    // With a cache, candidates go out only with proof of the epoch they belong to. Without a cache
    // there is no epoch to prove and the test does not apply.
    if (host_.prewarmedAuthScope && (!presentation.authorityMarker || !presentation.authorityFence)) {
        if (host_.logger) {
            // Logged in a detached task, so that the refusal does not wait for the logger.
            runtime::spawnDetached(
                runtime_.executor,
                writeReminderWarning(host_.logger, std::string(publicationBlockedEvent),
                                     observability::LogMetadata{{"candidateCount", std::to_string(count)}}));
        }
        co_return false;
    }
    const auto sink = sink_;
    if (!runtime_.isLifecycleCurrent(L) || !sink) co_return false;
    co_await sink(std::move(presentation));
    co_return true;
}

// ---- stopping and withdrawing ---------------------------------------------------

void UpcomingReminders::stopUpcomingAutoRecordNotificationRefresh() {
    runtime_.notePendingWork("stopUpcomingAutoRecordNotificationRefresh");
    // The generation moves first: a loop that wakes later finds itself stale
    // and leaves the fields alone.
    ++refresh_.generation;
    if (refresh_.task) refresh_.task->cancel();
    refresh_.task.reset();
    refresh_.scope.reset();
    refresh_.cachedProjection.reset();
}

void UpcomingReminders::stopUpcomingAutoRecordNotificationRefresh(
    std::uint64_t G, const account_contract::VelmoraAuthScopeFingerprint& scope) {
    // Stops the loop only if it is still the one the caller means. A caller that was suspended
    // while a newer loop started leaves that loop alone.
    if (refresh_.generation != G || !refresh_.task || refresh_.scope != scope) {
        return;
    }
    stopUpcomingAutoRecordNotificationRefresh();
}

std::optional<runtime::Task<void>> UpcomingReminders::withdrawUpcomingAutoRecordNotifications() {
    runtime_.notePendingWork("withdrawUpcomingAutoRecordNotifications");
    stopUpcomingAutoRecordNotificationRefresh();
    if (!sink_) return std::nullopt;
    // Delivered without the lifecycle test: what is on screen goes whatever
    // happens next.
    auto presentation = makeUpcomingPresentation({}, {.revoke = true});
    // The presentation, with its revision, is built before the spawn, so one built later has a
    // higher revision even if the delivery runs late. The returned handle lets a caller wait for
    // the delivery; without a sink there is none.
    return runtime::spawn(runtime_.executor, deliverReminderPresentation(sink_, std::move(presentation)));
}

// ---- re-publication after an auth renewal ----------------------------------------

bool UpcomingReminders::isUpcomingRefreshCurrent(std::uint64_t G, std::uint64_t sg,
                                                 const account_contract::VelmoraAuthScopeFingerprint& scope) {
    if (runtime_.shutdownRequested) return false;
    // Leaves out cancellation, because the renewal that asks is not the loop's task.
    return G == refresh_.generation && sg == host_.settingsGeneration && refresh_.task && refresh_.scope == scope;
}

std::optional<std::vector<overlay_presenting::UpcomingAutoRecordNotification>>
UpcomingReminders::cachedUpcomingCandidates(std::uint64_t G, std::uint64_t sg,
                                            const account_contract::VelmoraAuthScopeFingerprint& scope) {
    const auto& cached = refresh_.cachedProjection;
    // All three parts of the owner must match. Candidates planned under settings generation 7 are
    // not given out once the caller asks for 8, even if loop and scope are the same.
    if (!cached || cached->owner != UpcomingRefreshAuthRenewalOwner{G, sg, scope}) return std::nullopt;
    return cached->candidates;
}

void UpcomingReminders::scheduleUpcomingRefreshAuthRenewal(std::uint64_t G, std::uint64_t sg,
                                                           const account_contract::VelmoraAuthScopeFingerprint& scope,
                                                           std::uint64_t L, std::uint64_t P) {
    runtime::spawn(runtime_.executor, runUpcomingRefreshAuthRenewal(runtime_.lifetime(), this, G, sg, scope, L, P));
}

runtime::Async<void> UpcomingReminders::runUpcomingRefreshAuthRenewal(
    std::weak_ptr<void> life, UpcomingReminders* self, std::uint64_t G, std::uint64_t sg,
    account_contract::VelmoraAuthScopeFingerprint scope, std::uint64_t L, std::uint64_t P) {
    // Lets the scheduling step finish first. The renewal requires that no probe task is stored,
    // which could not hold yet if it began inside a probe's own step.
    co_await runtime::asio::post(co_await runtime::asio::this_coro::executor, runtime::useAsync);
    if (runtime::isCancelled()) co_return;
    // Held for the whole renewal, including its awaits, because `self` points into the runtime.
    const auto keep = life.lock();
    if (!keep) co_return;
    co_await self->renewUpcomingRefreshAuth(G, sg, std::move(scope), L, P);
}

runtime::Async<void> UpcomingReminders::deliverCachedUpcomingCandidates(
    std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates) {
    if (!sink_) co_return;
    const bool empty = candidates.empty();
    auto presentation =
        makeUpcomingPresentation(std::move(candidates), {.reminderEnabled = needs_.featureFlagNotice.rolloutAllowed()});
    // Candidates without marker or fence are dropped silently; an empty list needs neither.
    if (!empty && (!presentation.authorityMarker || !presentation.authorityFence)) co_return;
    const auto sink = sink_;
    co_await sink(std::move(presentation));
}

runtime::Async<void> UpcomingReminders::renewUpcomingRefreshAuth(std::uint64_t G, std::uint64_t sg,
                                                                 account_contract::VelmoraAuthScopeFingerprint scope,
                                                                 std::uint64_t L, std::uint64_t P) {
    const auto& cache = host_.prewarmedAuthScope;
    // Holds while the probe generation is still P, no probe is running and the loop that owns the
    // candidates is unchanged. A newer probe makes this renewal stale, and its own result decides
    // instead. Tested again after each await below.
    const auto renewalHolds = [&] {
        return runtime_.isLifecycleCurrent(L) && needs_.signin.probeGeneration == P && !needs_.signin.probeTask &&
               needs_.signin.readiness == Readiness::ready && isUpcomingRefreshCurrent(G, sg, scope);
    };
    const auto publishableIsScope = [&] {
        if (!cache) return false;
        const auto publishable = cache->publishableScope();
        return publishable && *publishable == scope;
    };
    if (!renewalHolds()) co_return;
    const auto cached = cachedUpcomingCandidates(G, sg, scope);
    if (!cached || !needs_.signin.isCompositeAuthorityCurrent() || !publishableIsScope()) co_return;
    const bool rollout = needs_.featureFlagNotice.rolloutAllowed();

    const auto settings = co_await runtime_.loadSettings();
    if (!settings) {
        // Unreadable settings withdraw nothing here; that is left to the loop's next pass. The
        // candidates are dropped only if they still belong to this loop.
        if (isUpcomingRefreshCurrent(G, sg, scope)) refresh_.cachedProjection.reset();
        co_return;
    }
    const bool enabled = settings->calendarReminderEnabled;
    const bool rolloutNow = needs_.featureFlagNotice.rolloutAllowed();
    // Comparing the cached list itself catches a pass that stored other candidates during the
    // read: the owner could be equal while the list is not.
    const bool unchanged = renewalHolds() && rolloutNow && enabled && rolloutNow == rollout &&
                           needs_.signin.isCompositeAuthorityCurrent() && publishableIsScope() &&
                           cachedUpcomingCandidates(G, sg, scope) == cached;
    if (!unchanged) {
        // A reminder setting or rollout that is off stops the loop. Any other change, such as
        // newer candidates or a moved epoch, merely abandons this renewal and leaves the loop to
        // go on.
        if (isUpcomingRefreshCurrent(G, sg, scope) &&
            !(rollout && enabled && needs_.featureFlagNotice.rolloutAllowed())) {
            stopUpcomingAutoRecordNotificationRefresh(G, scope);
        }
        co_return;
    }
    const auto probe = host_.hostedOnboardingProbe;
    if (!probe) {
        co_await deliverCachedUpcomingCandidates(*cached);
        co_return;
    }

    const auto decision = co_await probe(false);
    if (!renewalHolds() || !needs_.signin.isCompositeAuthorityCurrent() || !publishableIsScope()) co_return;
    if (isEnabled(decision.state)) {
        needs_.syncStatus.setSyncResult(needs_.syncStatus.syncResult().normalized());
        // Looked up again instead of using the copy from before the probe: a pass may have stored
        // newer candidates meanwhile, and those are the ones to show, or none if they were
        // dropped.
        if (const auto current = cachedUpcomingCandidates(G, sg, scope)) {
            co_await deliverCachedUpcomingCandidates(*current);
        }
        co_return;
    }
    // Makes the candidates unavailable to a further renewal but sends nothing to the sink, unlike
    // applyHostedOnboardingGate, which withdraws them when a pass meets the same decision.
    refresh_.cachedProjection.reset();
    if (decision.shouldPresentNotice && decision.state == OnboardingState::unavailable) {
        co_await reportSetupCannotBeVerified();
    } else if (decision.state == OnboardingState::disabled) {
        needs_.syncStatus.setSyncResult(needs_.syncStatus.syncResult().normalized());
        needs_.syncStatus.endFailureEpisode(observability::CrashReportVelmoraNorvalisFailure::calendarSync);
    }
}

// ---- reminder actions --------------------------------------------------------------

bool UpcomingReminders::canRunUpcomingNotificationActions() {
    if (runtime_.handoffClaimed) return false;
    return needs_.featureFlagNotice.rolloutAllowed();
}

overlay_presenting::CalendarReminderAutomationPolicy UpcomingReminders::calendarReminderAutomationPolicy(
    const settings::VelmoraNorvalisSettings& settings, bool hostedAutomationAllowed) {
    // Without a scoped notice the timing stays empty, while the other fields are still filled in
    // from readiness, settings and rollout.
    const auto scoped = needs_.featureFlagNotice.scopedNotice();
    return overlay_presenting::CalendarReminderAutomationPolicy{
        .localSetupComplete = needs_.signin.readiness == Readiness::ready,
        .hostedAutomationAllowed = hostedAutomationAllowed,
        .autoRecordPopupsAllowed = settings.calendarReminderEnabled && needs_.featureFlagNotice.rolloutAllowed(),
        .automationTimingJSON = scoped ? scoped->automationTimingJSON : std::nullopt,
    };
}

runtime::Async<overlay_presenting::UpcomingAutoRecordNotificationActionAdmission>
UpcomingReminders::beginUpcomingNotificationAction(overlay_presenting::UpcomingAutoRecordNotification notification) {
    const overlay_presenting::UpcomingAutoRecordNotificationActionAdmission refused{false, std::nullopt};
    if (runtime_.handoffClaimed || !canRunUpcomingNotificationActions()) co_return refused;

    std::optional<settings::VelmoraNorvalisSettings> settings;
    // Taken before the read; a change during it refuses the action, since the user may just have
    // switched reminders off.
    const std::uint64_t sg = host_.settingsGeneration;
    {
        // While the read runs the hand-off waits; the count is given back
        // however the read ends, also when this frame is torn down.
        struct InFlight {
            std::int64_t& counter;
            explicit InFlight(std::int64_t& c) : counter(c) { checkedInFlight(counter, 1); }
            ~InFlight() { checkedInFlight(counter, -1); }
            // A copy would run the destructor twice for one count. Two overlapping reads move the
            // counter to 2, then to 1 and 0 as they end; a copied guard would take it below zero.
            InFlight(const InFlight&) = delete;
            InFlight& operator=(const InFlight&) = delete;
        } inFlight(actionsInFlight_);
        settings = co_await runtime_.loadSettings();
    }
    // Everything is tested after the read, without a further await, so the admission rests on the
    // state at the moment it is given. The calendar occurrence is handed over only with an
    // admission.
    const bool allowed = settings && host_.settingsGeneration == sg && settings->calendarReminderEnabled &&
                         needs_.featureFlagNotice.rolloutAllowed() && needs_.signin.readiness == Readiness::ready &&
                         needs_.signin.isCompositeAuthorityCurrent() && !runtime_.shutdownRequested &&
                         canRunUpcomingNotificationActions();
    if (!allowed) co_return refused;
    co_return overlay_presenting::UpcomingAutoRecordNotificationActionAdmission{true, notification.calendarOccurrence};
}

// ---- what the runtime's other work asks --------------------------------------------

std::optional<UpcomingRefreshAuthRenewalOwner> UpcomingReminders::renewalOwner() const {
    if (!refresh_.task || !refresh_.scope) return std::nullopt;
    // Carries the live settings generation, not the one the candidates were stored under. If the
    // settings changed since, say from 7 to 8, the owner no longer matches the cached projection
    // and a renewal made from it finds nothing to show.
    return UpcomingRefreshAuthRenewalOwner{refresh_.generation, host_.settingsGeneration, *refresh_.scope};
}

void UpcomingReminders::dropCachedProjectionOf(const UpcomingRefreshAuthRenewalOwner& owner) {
    // The settings generation is left out on purpose of this match: candidates of the same loop
    // and scope are dropped whichever settings they were planned under.
    if (refresh_.generation == owner.generation && refresh_.task && refresh_.scope == owner.scope) {
        refresh_.cachedProjection.reset();
    }
}

// ---- the meeting-detection scope -----------------------------------------------------

UpcomingReminders::Scope UpcomingReminders::meetingDetectionScope(
    const settings::VelmoraNorvalisSettings& settings) const {
    // Suppression or a switched-off setting gives an empty scope before the policy is consulted.
    if (host_.meetingDetection.suppressed() || settings.automaticMeetingDetectionEnabled == false) {
        return std::nullopt;
    }
    return needs_.featureFlagNotice.policyMeetingDetectionScope();
}

runtime::Async<UpcomingReminders::Scope> UpcomingReminders::refreshMeetingDetectionScope() {
    const auto settings = co_await runtime_.loadSettings();
    // Passed on even when the read failed, as in refreshReminderState; the scope is then empty.
    host_.updateReminderAvailability(settings);
    if (!settings) co_return std::nullopt;
    co_return meetingDetectionScope(*settings);
}

}  // namespace norvalis::app::headless
