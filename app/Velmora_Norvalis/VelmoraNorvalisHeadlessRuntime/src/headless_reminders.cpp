// Reminder availability and the upcoming-meeting reminders: the per-source
// verdict with its usage events and log line, the refresh loop and its
// passes, publication to the presenter, the re-publication after an auth
// renewal, and the admission of reminder actions. Everything runs on the
// runtime's actor, which is re-entrant at every await; each await is
// followed by the re-checks of what was captured before it.

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/headless/headless_runtime.hpp"
#include "feature_flag_notice.hpp"
#include "reminder_availability.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/rt/one_shot.hpp"
#include "norvalis/rt/serial_queue.hpp"

namespace norvalis::app {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using Source = VelmoraNorvalisReminderSource;
using Reason = VelmoraNorvalisReminderReason;
using Settings = VelmoraNorvalisSettings;
using Readiness = VelmoraNorvalisAuthReadiness;
using OnboardingState = VelmoraNorvalisHostedOnboardingState;

constexpr std::string_view publicationBlockedEvent = "calendar:headless-sync:reminder-publication-blocked";
constexpr std::string_view setupCannotBeVerifiedKey = "native.setup.cannot_verify_enabled";

constexpr std::uint64_t reminderPassIntervalNs = 60'000'000'000;
constexpr std::uint64_t reminderMinimumPauseNs = 5'000'000'000;

rt::Async<void> writeReminderWarning(std::shared_ptr<Logger> logger, std::string event, LogMetadata metadata) {
    co_await logger->warn(std::move(event), std::move(metadata));
}

rt::Async<void> deliverReminderPresentation(Runtime::UpcomingNotificationSink sink, UpcomingAutoRecordNotificationPresentation presentation) {
    co_await sink(std::move(presentation));
}

bool meetingDetectionSwitchedOff(const Settings& settings, bool suppressed) {
    return suppressed || settings.automaticMeetingDetectionEnabled == false;
}

// The time until the next pass: a minute after the previous pass began,
// never less than the minimum pause, a full minute when the clock went back.
std::uint64_t reminderPauseAfterPass(std::uint64_t start, std::uint64_t now) {
    if (now < start) return reminderPassIntervalNs;
    const std::uint64_t elapsed = now - start;
    if (elapsed >= reminderPassIntervalNs) return reminderMinimumPauseNs;
    return std::max(reminderPassIntervalNs - elapsed, reminderMinimumPauseNs);
}

// Resumes the waiter once the probe task ended.
rt::Async<void> signalWhenProbeEnded(rt::Task<void> task, rt::OneShot<bool> ended) {
    co_await task.value();
    ended.resume(true);
}

}  // namespace

// ---- settings ---------------------------------------------------------------

rt::Async<std::optional<VelmoraNorvalisSettings>> Runtime::loadSettings() {
    const auto store = collaborators_.settingsStore;
    if (!store) co_return std::nullopt;
    // The store does its file work under its own lock, off the actor: other
    // calls of the runtime may run meanwhile, so every caller re-checks its
    // generations after the read.
    auto read = [store] { return store->load(); };
    auto loaded = co_await rt::runBlocking(placement_.blocking, std::move(read));
    if (!loaded) co_return std::nullopt;
    co_return std::move(*loaded);
}

std::uint64_t Runtime::advanceSettingsMutationGeneration() {
    const std::uint64_t generation = settingsGenerationFence_->advance();
    settingsMutationGeneration_ = generation;
    widgetPublicationGeneration_ = generation;
    return generation;
}

// ---- availability -------------------------------------------------------------

std::optional<VelmoraAuthScopeFingerprint> Runtime::meetingDetectionScope(const VelmoraNorvalisSettings& settings) {
    if (meetingDetectionSwitchedOff(settings, meetingDetectionSuppressed_)) return std::nullopt;
    return featureFlagNotice_->policyMeetingDetectionScope();
}

rt::Async<std::optional<VelmoraAuthScopeFingerprint>> Runtime::refreshMeetingDetectionScope() {
    const auto settings = co_await loadSettings();
    reminderAvailability_->update(settings);
    if (!settings) co_return std::nullopt;
    co_return meetingDetectionScope(*settings);
}

// ---- starting the refresh ------------------------------------------------------

rt::Async<void> Runtime::refreshReminderState() {
    notePendingWork("refreshReminderState");
    if (!co_await ensureAuthorityCurrent()) co_return;
    const std::uint64_t g = settingsMutationGeneration_;
    const auto settings = co_await loadSettings();
    reminderAvailability_->update(settings);
    if (!settings) co_return;

    if (settingsMutationGeneration_ != g || !featureFlagNotice_->rolloutAllowed() ||
        !settings->calendarReminderEnabled ||
        authReadiness_ != Readiness::ready || !isCompositeAuthorityCurrent() ||
        upcomingAutoRecordNotificationRefreshTask_ || !upcomingAutoRecordNotificationSink_ ||
        !collaborators_.upcomingAutoRecordNotificationRefresh || shutdownRequested_ || updateHandoffClaimed_) {
        co_return;
    }
    Scope scope;
    if (const auto& cache = collaborators_.prewarmedAuthScope) {
        scope = cache->publishableScope();
        if (!scope) co_return;
    }
    const std::uint64_t G = ++upcomingAutoRecordNotificationRefreshGeneration_;
    upcomingAutoRecordNotificationRefreshScope_ = scope;
    upcomingAutoRecordNotificationCachedProjection_.reset();
    upcomingAutoRecordNotificationRefreshTask_ =
        rt::spawn(executor(), runUpcomingAutoRecordNotificationRefreshLoop(weak_from_this(), G, scope));
}

rt::Async<void> Runtime::setUpcomingAutoRecordNotificationSink(UpcomingNotificationSink sink) {
    if (shutdownRequested_ || rt::isCancelled()) co_return;
    upcomingAutoRecordNotificationSink_ = std::move(sink);
    if (updateHandoffClaimed_) co_return;
    if (authReadiness_ == Readiness::ready) {
        co_await refreshReminderState();
    } else {
        withdrawUpcomingAutoRecordNotifications();
    }
}

// ---- the loop -------------------------------------------------------------------

rt::Async<void> Runtime::runUpcomingAutoRecordNotificationRefreshLoop(std::weak_ptr<Runtime> weak, std::uint64_t G,
                                                                      Scope scope) {
    // The loop runs after the step that started it, never inside it.
    co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync);
    for (;;) {
        Sleep sleep;
        std::uint64_t pause = 0;
        {
            // The runtime is held only while a pass runs, never across the
            // pause.
            auto self = weak.lock();
            if (!self) co_return;
            const auto next = co_await self->upcomingRefreshLoopStep(G, scope);
            if (!next) co_return;
            pause = *next;
            sleep = self->collaborators_.sleepHook;
        }
        co_await sleep(pause);
    }
}

bool Runtime::upcomingRefreshLoopMayContinue(std::uint64_t G) const {
    return !rt::isCancelled() && upcomingAutoRecordNotificationRefreshGeneration_ == G && !shutdownRequested_ &&
           !updateHandoffClaimed_;
}

rt::Async<std::optional<std::uint64_t>> Runtime::upcomingRefreshLoopStep(std::uint64_t G, Scope scope) {
    // Without a sleep function the loop could not pause: it ends.
    if (!upcomingRefreshLoopMayContinue(G) || !collaborators_.sleepHook) {
        finishUpcomingAutoRecordNotificationRefresh(G);
        co_return std::nullopt;
    }
    const auto clock = collaborators_.privateNoteDetailLeaseNowNanoseconds;
    const auto now = [&clock] {
        if (clock) return clock();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    const std::uint64_t start = now();
    if (!co_await refreshUpcomingAutoRecordNotifications(G, scope)) {
        finishUpcomingAutoRecordNotificationRefresh(G);
        co_return std::nullopt;
    }
    co_return reminderPauseAfterPass(start, now());
}

void Runtime::finishUpcomingAutoRecordNotificationRefresh(std::uint64_t G) {
    // A newer loop owns the fields.
    if (upcomingAutoRecordNotificationRefreshGeneration_ != G) return;
    upcomingAutoRecordNotificationRefreshTask_.reset();
    upcomingAutoRecordNotificationRefreshScope_.reset();
    upcomingAutoRecordNotificationCachedProjection_.reset();
}

// ---- one pass -------------------------------------------------------------------

rt::Async<bool> Runtime::refreshUpcomingAutoRecordNotifications(std::uint64_t G, Scope scope) {
    if (updateHandoffClaimed_) co_return false;
    // Completions of accepted local proofs wait for the end of the pass.
    deferAcceptedLocalAuthProofCompletion();
    const bool keepLooping = co_await refreshUpcomingPassSteps(G, scope);
    resumeAcceptedLocalAuthProofCompletion();
    co_return keepLooping;
}

rt::Async<void> Runtime::withdrawUpcomingPass() {
    upcomingAutoRecordNotificationCachedProjection_.reset();
    co_await publishUpcomingAutoRecordNotifications({}, true);
}

rt::Async<bool> Runtime::refreshUpcomingPassSteps(std::uint64_t G, Scope scope) {
    const auto& gen = upcomingAutoRecordNotificationRefreshGeneration_;
    const std::uint64_t sg = settingsMutationGeneration_;
    if (!co_await confirmUpcomingRefreshCurrent(G, sg, scope)) co_return false;

    const auto settings = co_await loadSettings();
    const auto stillCurrent = [&](std::uint64_t settingsGeneration) {
        return !rt::isCancelled() && gen == G && settingsMutationGeneration_ == settingsGeneration &&
               !shutdownRequested_;
    };
    if (!settings) {
        // Unreadable settings withdraw what is shown; the next pass tries again.
        if (!stillCurrent(sg) || !isCompositeAuthorityCurrent()) co_return false;
        co_await withdrawUpcomingPass();
        co_return true;
    }
    if (!stillCurrent(sg) || !isCompositeAuthorityCurrent()) co_return false;
    if (!featureFlagNotice_->rolloutAllowed() || !settings->calendarReminderEnabled) {
        co_await withdrawUpcomingPass();
        co_return true;
    }
    const auto refresh = collaborators_.upcomingAutoRecordNotificationRefresh;
    if (!refresh) co_return false;

    const auto probe = collaborators_.hostedOnboardingProbe;
    const auto E1 = compositeAuthorityEpoch_;
    if (probe) {
        const auto decision = co_await probe(false);
        if (!stillCurrent(sg) || compositeAuthorityEpoch_ != E1 || !isCompositeAuthorityCurrent()) co_return false;
        if (!co_await applyHostedOnboardingGate(decision)) co_return true;
    }

    const auto policy = calendarReminderAutomationPolicy(*settings, true);
    auto candidates = co_await refresh(policy);
    if (!co_await confirmUpcomingRefreshCurrent(G, sg, scope)) co_return false;

    const std::uint64_t sg2 = settingsMutationGeneration_;
    const auto reread = co_await loadSettings();
    if (!co_await confirmUpcomingRefreshCurrent(G, sg2, scope)) co_return false;
    if (!reread || !featureFlagNotice_->rolloutAllowed() || !reread->calendarReminderEnabled) {
        // Switched off while the candidates were planned: withdraw and stop.
        co_await withdrawUpcomingPass();
        co_return false;
    }

    const auto E2 = compositeAuthorityEpoch_;
    if (probe && E2 != E1) {
        const auto decision = co_await probe(false);
        if (!stillCurrent(sg2) || compositeAuthorityEpoch_ != E2 || !isCompositeAuthorityCurrent() ||
            !projectionScopeMatches(scope)) {
            co_return false;
        }
        if (!co_await applyHostedOnboardingGate(decision)) co_return true;
    }

    if (scope) {
        upcomingAutoRecordNotificationCachedProjection_ =
            UpcomingRefreshCachedProjection{UpcomingRefreshAuthRenewalOwner{G, sg2, *scope}, candidates};
    } else {
        upcomingAutoRecordNotificationCachedProjection_.reset();
    }
    if (collaborators_.upcomingAutoRecordNotificationWillPublishHook) {
        collaborators_.upcomingAutoRecordNotificationWillPublishHook();
    }
    const bool published = co_await publishUpcomingAutoRecordNotifications(std::move(candidates), false);
    if (published || !scope) co_return published;
    co_return co_await confirmUpcomingRefreshCurrent(G, sg2, scope);
}

// ---- currency -----------------------------------------------------------------

bool Runtime::isUpcomingRefreshPassCurrent(std::uint64_t G, std::uint64_t sg, const Scope& scope) const {
    return !rt::isCancelled() && upcomingAutoRecordNotificationRefreshGeneration_ == G &&
           settingsMutationGeneration_ == sg && upcomingAutoRecordNotificationRefreshTask_.has_value() &&
           upcomingAutoRecordNotificationRefreshScope_ == scope && !shutdownRequested_;
}

bool Runtime::projectionScopeMatches(const Scope& scope) {
    const auto& cache = collaborators_.prewarmedAuthScope;
    if (!cache) return !scope;
    if (!scope) return false;
    const auto publishable = cache->publishableScope();
    return publishable && *publishable == *scope;
}

rt::Async<void> Runtime::waitForAuthProbe() {
    if (!authProbeTask_) co_return;
    // Ends early when this task is cancelled.
    rt::OneShot<bool> ended;
    rt::spawnDetached(executor(), signalWhenProbeEnded(*authProbeTask_, ended));
    auto onCancel = [ended] { ended.resume(false); };
    co_await rt::withCancellationHandler(ended.value(), std::move(onCancel));
}

rt::Async<bool> Runtime::confirmUpcomingRefreshCurrent(std::uint64_t G, std::uint64_t sg, Scope scope) {
    if (!isUpcomingRefreshPassCurrent(G, sg, scope)) co_return false;
    const auto confirmed = [&] {
        return isUpcomingRefreshPassCurrent(G, sg, scope) && projectionScopeMatches(scope) &&
               isCompositeAuthorityCurrent();
    };
    if (co_await ensureAuthorityCurrent()) co_return confirmed();
    if (!isUpcomingRefreshPassCurrent(G, sg, scope)) co_return false;
    if (authProbeTask_) {
        co_await waitForAuthProbe();
        if (rt::isCancelled() || !isUpcomingRefreshPassCurrent(G, sg, scope)) co_return false;
    }
    // One more try, after the probe that was running (or at once).
    if (co_await ensureAuthorityCurrent()) co_return confirmed();
    co_return false;
}

// ---- the onboarding gate --------------------------------------------------------

rt::Async<void> Runtime::reportSetupCannotBeVerified() {
    syncResult_ = SyncResult{RecordingHeadlessSyncStatus::needsAttention,
                             NorvalisL10n::string(std::string(setupCannotBeVerifiedKey)), syncResult_.calendar,
                             std::nullopt};
    logTransition(VelmoraNorvalisHeadlessTransition::syncNeedsAttention, VelmoraNorvalisHeadlessTransitionBucket::none);
    co_await reportFailure(Failure::calendarSync, std::nullopt);
}

rt::Async<bool> Runtime::applyHostedOnboardingGate(VelmoraNorvalisHostedOnboardingDecision decision) {
    if (isEnabled(decision.state)) {
        syncResult_ = syncResult_.normalized();
        co_return true;
    }
    upcomingAutoRecordNotificationCachedProjection_.reset();
    co_await publishUpcomingAutoRecordNotifications({}, decision.state == OnboardingState::disabled);
    if (decision.shouldPresentNotice && decision.state == OnboardingState::unavailable) {
        co_await reportSetupCannotBeVerified();
    } else if (decision.state == OnboardingState::disabled) {
        syncResult_ = syncResult_.normalized();
        std::erase(activeSyncFailureEpisodes_, Failure::calendarSync);
    }
    co_return false;
}

// ---- publication ----------------------------------------------------------------

UpcomingAutoRecordNotificationPresentation Runtime::makeUpcomingPresentation(
    std::vector<UpcomingAutoRecordNotification> candidates, bool revoke, bool reminderEnabled) {
    UpcomingAutoRecordNotificationPresentation presentation;
    presentation.revision = ++upcomingAutoRecordNotificationPresentationRevision_;
    presentation.mode = revoke ? UpcomingAutoRecordNotificationPresentationMode::revokeResidentSnapshot
                               : UpcomingAutoRecordNotificationPresentationMode::candidates;
    presentation.reminderEnabled = reminderEnabled;
    const auto& cache = collaborators_.prewarmedAuthScope;
    if (cache && !candidates.empty()) {
        // No marker once the epoch the runtime holds is no longer current.
        presentation.authorityMarker = cache->projectionMarkerIfCurrent(compositeAuthorityEpoch_);
        presentation.authorityFence =
            std::make_shared<const UpcomingAutoRecordNotificationAuthorityFence>(cache, presentation.authorityMarker);
    }
    presentation.candidates = std::move(candidates);
    return presentation;
}

rt::Async<bool> Runtime::publishUpcomingAutoRecordNotifications(std::vector<UpcomingAutoRecordNotification> candidates,
                                                                bool revoke) {
    notePendingWork("publishUpcomingAutoRecordNotifications(" + std::to_string(candidates.size()) + "," +
                    (revoke ? "revoke" : "keep") + ")");
    const std::uint64_t L = syncLifecycleGeneration_;
    if (!isLifecycleCurrent(L) || !upcomingAutoRecordNotificationSink_) co_return false;
    if (candidates.empty()) {
        auto presentation = makeUpcomingPresentation({}, revoke, false);
        const auto sink = upcomingAutoRecordNotificationSink_;
        co_await sink(std::move(presentation));
        co_return true;
    }

    if (!featureFlagNotice_->rolloutAllowed()) co_return false;
    const auto settings = co_await loadSettings();
    if (!settings || !isLifecycleCurrent(L) || !settings->calendarReminderEnabled ||
        !featureFlagNotice_->rolloutAllowed()) {
        co_return false;
    }
    const std::size_t count = candidates.size();
    auto presentation = makeUpcomingPresentation(std::move(candidates), revoke, true);
    if (collaborators_.prewarmedAuthScope && (!presentation.authorityMarker || !presentation.authorityFence)) {
        if (collaborators_.logger) {
            rt::spawnDetached(executor(), writeReminderWarning(collaborators_.logger, std::string(publicationBlockedEvent),
                                                       LogMetadata{{"candidateCount", std::to_string(count)}}));
        }
        co_return false;
    }
    const auto sink = upcomingAutoRecordNotificationSink_;
    if (!isLifecycleCurrent(L) || !sink) co_return false;
    co_await sink(std::move(presentation));
    co_return true;
}

// ---- stopping and withdrawing ---------------------------------------------------

void Runtime::stopUpcomingAutoRecordNotificationRefresh() {
    notePendingWork("stopUpcomingAutoRecordNotificationRefresh");
    // The generation moves first: a loop that wakes later finds itself stale
    // and leaves the fields alone.
    ++upcomingAutoRecordNotificationRefreshGeneration_;
    if (upcomingAutoRecordNotificationRefreshTask_) upcomingAutoRecordNotificationRefreshTask_->cancel();
    upcomingAutoRecordNotificationRefreshTask_.reset();
    upcomingAutoRecordNotificationRefreshScope_.reset();
    upcomingAutoRecordNotificationCachedProjection_.reset();
}

void Runtime::stopUpcomingAutoRecordNotificationRefresh(std::uint64_t G, const VelmoraAuthScopeFingerprint& scope) {
    if (upcomingAutoRecordNotificationRefreshGeneration_ != G || !upcomingAutoRecordNotificationRefreshTask_ ||
        upcomingAutoRecordNotificationRefreshScope_ != scope) {
        return;
    }
    stopUpcomingAutoRecordNotificationRefresh();
}

std::optional<rt::Task<void>> Runtime::withdrawUpcomingAutoRecordNotifications() {
    notePendingWork("withdrawUpcomingAutoRecordNotifications");
    stopUpcomingAutoRecordNotificationRefresh();
    if (!upcomingAutoRecordNotificationSink_) return std::nullopt;
    // Delivered without the lifecycle test: what is on screen goes whatever
    // happens next.
    auto presentation = makeUpcomingPresentation({}, true, false);
    return rt::spawn(executor(), deliverReminderPresentation(upcomingAutoRecordNotificationSink_, std::move(presentation)));
}

// ---- re-publication after an auth renewal ----------------------------------------

bool Runtime::isUpcomingRefreshCurrent(std::uint64_t G, std::uint64_t sg, const VelmoraAuthScopeFingerprint& scope) {
    if (shutdownRequested_) return false;
    return G == upcomingAutoRecordNotificationRefreshGeneration_ && sg == settingsMutationGeneration_ &&
           upcomingAutoRecordNotificationRefreshTask_ && upcomingAutoRecordNotificationRefreshScope_ == scope;
}

std::optional<std::vector<UpcomingAutoRecordNotification>> Runtime::cachedUpcomingCandidates(
    std::uint64_t G, std::uint64_t sg, const VelmoraAuthScopeFingerprint& scope) {
    const auto& cached = upcomingAutoRecordNotificationCachedProjection_;
    if (!cached || cached->owner != UpcomingRefreshAuthRenewalOwner{G, sg, scope}) return std::nullopt;
    return cached->candidates;
}

void Runtime::scheduleUpcomingRefreshAuthRenewal(std::uint64_t G, std::uint64_t sg,
                                                 const VelmoraAuthScopeFingerprint& scope, std::uint64_t L,
                                                 std::uint64_t P) {
    rt::spawn(executor(), runUpcomingRefreshAuthRenewal(weak_from_this(), G, sg, scope, L, P));
}

rt::Async<void> Runtime::runUpcomingRefreshAuthRenewal(std::weak_ptr<Runtime> weak, std::uint64_t G, std::uint64_t sg,
                                                       VelmoraAuthScopeFingerprint scope, std::uint64_t L,
                                                       std::uint64_t P) {
    co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync);
    if (rt::isCancelled()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->renewUpcomingRefreshAuth(G, sg, std::move(scope), L, P);
}

rt::Async<void> Runtime::deliverCachedUpcomingCandidates(std::vector<UpcomingAutoRecordNotification> candidates) {
    if (!upcomingAutoRecordNotificationSink_) co_return;
    const bool empty = candidates.empty();
    auto presentation = makeUpcomingPresentation(std::move(candidates), false, featureFlagNotice_->rolloutAllowed());
    if (!empty && (!presentation.authorityMarker || !presentation.authorityFence)) co_return;
    const auto sink = upcomingAutoRecordNotificationSink_;
    co_await sink(std::move(presentation));
}

rt::Async<void> Runtime::renewUpcomingRefreshAuth(std::uint64_t G, std::uint64_t sg, VelmoraAuthScopeFingerprint scope,
                                                  std::uint64_t L, std::uint64_t P) {
    const auto& cache = collaborators_.prewarmedAuthScope;
    const auto renewalHolds = [&] {
        return isLifecycleCurrent(L) && authProbeGeneration_ == P && !authProbeTask_ &&
               authReadiness_ == Readiness::ready && isUpcomingRefreshCurrent(G, sg, scope);
    };
    const auto publishableIsScope = [&] {
        if (!cache) return false;
        const auto publishable = cache->publishableScope();
        return publishable && *publishable == scope;
    };
    if (!renewalHolds()) co_return;
    const auto cached = cachedUpcomingCandidates(G, sg, scope);
    if (!cached || !isCompositeAuthorityCurrent() || !publishableIsScope()) co_return;
    const bool rollout = featureFlagNotice_->rolloutAllowed();

    const auto settings = co_await loadSettings();
    if (!settings) {
        if (isUpcomingRefreshCurrent(G, sg, scope)) upcomingAutoRecordNotificationCachedProjection_.reset();
        co_return;
    }
    const bool enabled = settings->calendarReminderEnabled;
    const bool rolloutNow = featureFlagNotice_->rolloutAllowed();
    const bool unchanged = renewalHolds() && rolloutNow && enabled && rolloutNow == rollout &&
                           isCompositeAuthorityCurrent() && publishableIsScope() &&
                           cachedUpcomingCandidates(G, sg, scope) == cached;
    if (!unchanged) {
        if (isUpcomingRefreshCurrent(G, sg, scope) && !(rollout && enabled && featureFlagNotice_->rolloutAllowed())) {
            stopUpcomingAutoRecordNotificationRefresh(G, scope);
        }
        co_return;
    }
    const auto probe = collaborators_.hostedOnboardingProbe;
    if (!probe) {
        co_await deliverCachedUpcomingCandidates(*cached);
        co_return;
    }

    const auto decision = co_await probe(false);
    if (!renewalHolds() || !isCompositeAuthorityCurrent() || !publishableIsScope()) co_return;
    if (isEnabled(decision.state)) {
        syncResult_ = syncResult_.normalized();
        if (const auto current = cachedUpcomingCandidates(G, sg, scope)) {
            co_await deliverCachedUpcomingCandidates(*current);
        }
        co_return;
    }
    upcomingAutoRecordNotificationCachedProjection_.reset();
    if (decision.shouldPresentNotice && decision.state == OnboardingState::unavailable) {
        co_await reportSetupCannotBeVerified();
    } else if (decision.state == OnboardingState::disabled) {
        syncResult_ = syncResult_.normalized();
        std::erase(activeSyncFailureEpisodes_, Failure::calendarSync);
    }
}

// ---- reminder actions --------------------------------------------------------------

bool Runtime::canRunUpcomingNotificationActions() {
    if (updateHandoffClaimed_) return false;
    return featureFlagNotice_->rolloutAllowed();
}

CalendarReminderAutomationPolicy Runtime::calendarReminderAutomationPolicy(const VelmoraNorvalisSettings& settings,
                                                                            bool hostedAutomationAllowed) {
    const auto scoped = featureFlagNotice_->scopedNotice();
    return CalendarReminderAutomationPolicy{
        .localSetupComplete = authReadiness_ == Readiness::ready,
        .hostedAutomationAllowed = hostedAutomationAllowed,
        .autoRecordPopupsAllowed = settings.calendarReminderEnabled && featureFlagNotice_->rolloutAllowed(),
        .automationTimingJSON = scoped ? scoped->automationTimingJSON : std::nullopt,
    };
}

rt::Async<UpcomingAutoRecordNotificationActionAdmission> Runtime::beginUpcomingNotificationAction(
    UpcomingAutoRecordNotification notification) {
    const UpcomingAutoRecordNotificationActionAdmission refused{false, std::nullopt};
    if (updateHandoffClaimed_ || !canRunUpcomingNotificationActions()) co_return refused;

    std::optional<VelmoraNorvalisSettings> settings;
    const std::uint64_t sg = settingsMutationGeneration_;
    {
        // While the read runs the hand-off waits; the count is given back
        // however the read ends, also when this frame is torn down.
        struct InFlight {
            std::int64_t& counter;
            explicit InFlight(std::int64_t& c) : counter(c) { checkedInFlight(counter, 1); }
            ~InFlight() { checkedInFlight(counter, -1); }
            InFlight(const InFlight&) = delete;
            InFlight& operator=(const InFlight&) = delete;
        } inFlight(upcomingAutoRecordNotificationActionsInFlight_);
        settings = co_await loadSettings();
    }
    const bool allowed = settings && settingsMutationGeneration_ == sg && settings->calendarReminderEnabled &&
                         featureFlagNotice_->rolloutAllowed() && authReadiness_ == Readiness::ready &&
                         isCompositeAuthorityCurrent() &&
                         !shutdownRequested_ && canRunUpcomingNotificationActions();
    if (!allowed) co_return refused;
    co_return UpcomingAutoRecordNotificationActionAdmission{true, notification.calendarOccurrence};
}

}  // namespace norvalis::app
