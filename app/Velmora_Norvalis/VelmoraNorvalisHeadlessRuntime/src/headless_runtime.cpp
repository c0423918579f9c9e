#include "note_detail_scope_checks.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "upcoming_reminders.hpp"

#include "device_calendars.hpp"
#include "feature_flag_notice.hpp"
#include "meeting_notes_sync.hpp"
#include "recurring_sync.hpp"
#include "upcoming_reminders.hpp"
#include "private_note_detail.hpp"
#include "reminder_availability.hpp"
#include "signin_outage.hpp"
#include "handoff_and_shutdown.hpp"
#include "published_state.hpp"
#include "settings_changes.hpp"
#include "signin_readiness.hpp"
#include "widget_clear.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/support/random_uuid.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "widget_publication.hpp"
#include "account_scope_loss.hpp"

namespace norvalis::app {

void checkedInFlight(std::int64_t& counter, std::int64_t delta, std::int64_t floor) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(counter, delta, &sum) || sum < floor) std::abort();
    counter = sum;
}

std::string_view syncTriggerWord(VelmoraNorvalisSyncTrigger trigger) {
    switch (trigger) {
        case VelmoraNorvalisSyncTrigger::startup: return "startup";
        case VelmoraNorvalisSyncTrigger::wakeRecovery: return "wakeRecovery";
        case VelmoraNorvalisSyncTrigger::explicitRefresh: return "explicitRefresh";
        case VelmoraNorvalisSyncTrigger::recurring: return "recurring";
        case VelmoraNorvalisSyncTrigger::durableReceipt: return "durableReceipt";
        case VelmoraNorvalisSyncTrigger::settingsReplay: return "settingsReplay";
        case VelmoraNorvalisSyncTrigger::authRecovery: return "authRecovery";
    }
    return "unknown";
}

std::optional<std::string_view> bucketWord(VelmoraNorvalisHeadlessTransitionBucket bucket) {
    switch (bucket) {
        case VelmoraNorvalisHeadlessTransitionBucket::short_: return "short";
        case VelmoraNorvalisHeadlessTransitionBucket::standard: return "standard";
        case VelmoraNorvalisHeadlessTransitionBucket::long_: return "long";
        case VelmoraNorvalisHeadlessTransitionBucket::none: return std::nullopt;
    }
    return std::nullopt;
}

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;

constexpr std::string_view transitionEvent = "velmora-norvalis-headless:transition";

rt::Async<void> writeTransition(std::shared_ptr<Logger> logger, LogMetadata metadata) {
    co_await logger->info(std::string(transitionEvent), std::move(metadata));
}

// Parameters are copies held by the coroutine frames.
rt::Async<void> reportWithoutDiagnostic(std::function<rt::Async<void>(Runtime::Failure)> capture,
                                        Runtime::Failure failure) {
    co_await capture(failure);
}

rt::Async<void> postCapture(rt::asio::any_io_executor main, Runtime::MainCapture capture, Runtime::Failure failure,
                            Runtime::Diagnostic diagnostic) {
    rt::asio::post(main, [capture = std::move(capture), failure, diagnostic = std::move(diagnostic)] {
        capture(failure, diagnostic);
    });
    co_return;
}

Runtime::FailureReporter makeFailureReporter(const Runtime::Collaborators& c, const Runtime::Placement& placement) {
    if (c.failureReporter) return c.failureReporter;
    if (c.failureCapture) {
        return [capture = c.failureCapture](Runtime::Failure failure, Runtime::Diagnostic) {
            return reportWithoutDiagnostic(capture, failure);
        };
    }
    Runtime::MainCapture capture = placement.mainCapture;
    if (!capture) {
        capture = [](Runtime::Failure failure, const Runtime::Diagnostic& diagnostic) {
            (void)CrashReportMonitoring::captureFailure(failure, currentCrashReportPlatform, diagnostic);
        };
    }
    return [main = placement.main, capture = std::move(capture)](Runtime::Failure failure,
                                                                  Runtime::Diagnostic diagnostic) {
        return postCapture(main, capture, failure, std::move(diagnostic));
    };
}

rt::Async<void> awaitIgnoringAnswer(rt::Async<bool> step) { (void)co_await std::move(step); }

rt::Async<VelmoraNorvalisNoteDetailScopeProbeResult> probeThroughAuthScope(
    std::function<rt::Async<std::optional<std::string>>()> authScopeProbe) {
    auto scope = co_await authScopeProbe();
    if (!scope) co_return VelmoraNorvalisNoteDetailScopeProbeResult{VelmoraNorvalisNoteDetailScopeProbeResult::signedOut{}};
    co_return VelmoraNorvalisNoteDetailScopeProbeResult{VelmoraNorvalisNoteDetailScopeProbeResult::scope{std::move(*scope)}};
}

}  // namespace

VelmoraNorvalisHeadlessRuntime::VelmoraNorvalisHeadlessRuntime(Placement placement, Collaborators collaborators)
    : Actor(placement.actors), placement_(std::move(placement)), collaborators_(std::move(collaborators)) {
    assert(placement_.blocking && "the settings store's file work needs the blocking pool");
    auto& c = collaborators_;
    // The probe flight: the full-result probe, else the scope-text probe.
    if (c.noteDetailScopeProbe) {
        noteDetailScopeProbeFlight_ =
            std::make_shared<VelmoraNorvalisNoteDetailScopeProbeFlight>(placement_.actors, c.noteDetailScopeProbe);
    } else if (c.authScopeProbe) {
        noteDetailScopeProbeFlight_ = std::make_shared<VelmoraNorvalisNoteDetailScopeProbeFlight>(
            placement_.actors, scopeProbeFromAuthScope(c.authScopeProbe));
    }
    failureReporter_ = makeFailureReporter(c, placement_);

    // One fence shared with the widget store when there is one.
    settingsGenerationFence_ = c.widgetSnapshotStore ? c.widgetSnapshotStore->settingsGenerationFence()
                                                     : std::make_shared<VelmoraNorvalisSettingsGenerationFence>();
    std::optional<VelmoraNorvalisCompositeAuthorityEpoch> authorityEpoch;
    if (c.prewarmedAuthScope) {
        authorityEpoch = c.prewarmedAuthScope->bindWidgetPublicationFence(settingsGenerationFence_);
    }
    signinReadiness_ = std::make_unique<headless::SigninReadiness>(*this, authorityEpoch);
    accountScopeLoss_ = std::make_unique<headless::AccountScopeLoss>(*this);
    settingsMutationGeneration_ = settingsGenerationFence_->current();
    widgetPublication_ = std::make_unique<headless::WidgetPublication>(*this, settingsMutationGeneration_);
    settingsChanges_ = std::make_unique<headless::SettingsChanges>(*this, c.settingsChanges);
    publishedState_ = std::make_unique<headless::PublishedState>(*this);

    privateNoteDetail_ = std::make_unique<headless::PrivateNoteDetail>(
        c.prewarmedAuthScope,
        std::make_shared<VelmoraNorvalisNoteDetailAccessState>(
            c.privateNoteDetailLeaseNowNanoseconds,
            rt::SerialQueue("com.tavlin.velmora-norvalis.note-detail-snapshot", rt::SerialQueue::Kind::blocking,
                            placement_.noteDetailWaits ? placement_.noteDetailWaits : placement_.blocking)),
        c.privateNoteDetailValidationNow);
    noteDetailScopeChecks_ = std::make_unique<headless::NoteDetailScopeChecks>(*this);
    handoffAndShutdown_ = std::make_unique<headless::HandoffAndShutdown>(*this);
    meetingNotesSync_ = std::make_unique<headless::MeetingNotesSync>(*this);
    recurringSync_ = std::make_unique<headless::RecurringSync>(*this);
    upcomingReminders_ = std::make_unique<headless::UpcomingReminders>(*this);

    // The outage reads and moves the rest of the runtime only through these.
    headless::SigninOutage::Host outageHost{
        .executor = executor(),
        .lifetime = [this] { return std::weak_ptr<void>(weak_from_this()); },
        .notePendingWork = [this](std::string call) { notePendingWork(std::move(call)); },
        .uptimeNanoseconds = [this] { return uptimeNanoseconds(); },
        .lifecycleGeneration = [this] { return syncLifecycleGeneration_; },
        .isLifecycleCurrent = [this](std::uint64_t generation) { return isLifecycleCurrent(generation); },
        .recoveryBlocked = [this] { return signinReadiness_->authProbeTask() || shutdownRequested_ || updateHandoffClaimed_; },
        .handoffClaimed = [this] { return updateHandoffClaimed_; },
        .handoffClaimProvisional =
            [this] { return handoffAndShutdown_->provisionalUpdateHandoffClaimToken().has_value(); },
        .probeGeneration = [this] { return signinReadiness_->authProbeGeneration(); },
        .startRecoveryProbe = [this] { signinReadiness_->startAuthProbe(VelmoraNorvalisSyncTrigger::wakeRecovery, false); },
        .readinessLostAtDeadline =
            [this] {
                signinReadiness_->setAuthReadiness(VelmoraNorvalisAuthReadiness::unavailable);
                logTransition(VelmoraNorvalisHeadlessTransition::authUnavailable,
                              VelmoraNorvalisHeadlessTransitionBucket::none);
            },
        .readinessUnavailable = [this] { return signinReadiness_->authReadiness() == VelmoraNorvalisAuthReadiness::unavailable; },
        .readyUnderCurrentAuthority =
            [this] {
                return signinReadiness_->authReadiness() == VelmoraNorvalisAuthReadiness::ready &&
                       signinReadiness_->isCompositeAuthorityCurrent();
            },
        .withdrawAccountState = [this](std::uint64_t L, std::uint64_t episode) { return withdrawAtDeadline(L, episode); },
        .reportTerminalFailure = [this] { return reportFailure(Failure::authUnavailableTerminal, std::nullopt); },
        .syncBusy = [this] { return meetingNotesSync_->busy(); },
        .enqueueRecoverySync = [this] { return enqueueRecoverySync(); },
    };
    signinOutage_ = std::make_unique<headless::SigninOutage>(c.signinOutage, std::move(outageHost));

    headless::DeviceCalendars::Host calendarHost{
        .executor = executor(),
        .blocking = placement_.blocking,
        .lifetime = [this] { return std::weak_ptr<void>(weak_from_this()); },
        .lifecycleGeneration = [this] { return syncLifecycleGeneration_; },
        .isLifecycleCurrent = [this](std::uint64_t generation) { return isLifecycleCurrent(generation); },
        .loadSettings = [this] { return loadSettings(); },
        .ownerAuthorized = [this](const VelmoraNorvalisSettings& settings,
                                  const std::optional<std::string>& owner) {
            return localCalendarOwnerAuthorized(settings, owner);
        },
        .ownerCleared =
            [this] {
                const std::uint64_t generation = settingsGenerationFence_->advance();
                settingsMutationGeneration_ = generation;
                widgetPublication_->setWidgetPublicationGeneration(generation);
            },
    };
    featureFlagNotice_ = std::make_unique<headless::FeatureFlagNotice>(
        headless::FeatureFlagNotice::Collaborators{
            .cache = c.prewarmedAuthScope,
            .noticeProbe = c.statsigNoticeProbe,
            .scopeProbe = c.authScopeProbe,
            .now = c.statsigNoticeNow,
            .requiredUpdatePolicy = c.requiredUpdatePolicy,
            .recoveryPolicySink = c.recoveryPolicySink,
            .calendarRefreshPolicySink = c.calendarRefreshPolicySink,
            .automationTimingPolicySink = c.automationTimingPolicySink,
            .logger = c.logger,
        },
        headless::FeatureFlagNotice::Host{
            .executor = executor(),
            .lifetime = [this] { return std::weak_ptr<void>(weak_from_this()); },
            .notePendingWork = [this](std::string call) { notePendingWork(std::move(call)); },
            .shutdownRequested = [this] { return shutdownRequested_; },
            .handoffClaimed = [this] { return updateHandoffClaimed_; },
            .isLifecycleCurrent = [this](std::uint64_t generation) { return isLifecycleCurrent(generation); },
            .lifecycleGeneration = [this] { return syncLifecycleGeneration_; },
            .readiness = [this] { return signinReadiness_->authReadiness(); },
            .authorityCurrent = [this] { return signinReadiness_->isCompositeAuthorityCurrent(); },
            .ensureAuthorityCurrent = [this] { return signinReadiness_->ensureAuthorityCurrent(); },
            .authorityEpoch = [this] { return signinReadiness_->compositeAuthorityEpoch(); },
            .committedTicket = [this] { return signinReadiness_->committedRecordingAuthTicket(); },
            .committedScope = [this] { return signinReadiness_->lastCommittedValidatedAuthScope(); },
            .widgetScope = [this] { return widgetScopeFingerprint_; },
            .widgetGeneration = [this] { return widgetGeneration_; },
            .validateWidgetScope =
                [this](std::string scope, std::uint64_t W, std::uint64_t L) {
                    return noteDetailScopeChecks_->validateWidgetScopeBinding(std::move(scope), W, L);
                },
            .markAuthUnavailable =
                [this] { return signinReadiness_->markAuthUnavailable(signinReadiness_->authProbeGeneration()); },
            .stopReminderRefresh = [this] { upcomingReminders_->stopUpcomingAutoRecordNotificationRefresh(); },
            .revokeReminders =
                [this] {
                    return awaitIgnoringAnswer(upcomingReminders_->publishUpcomingAutoRecordNotifications({}, true));
                },
            .withdrawReminders = [this] { (void)upcomingReminders_->withdrawUpcomingAutoRecordNotifications(); },
            .refreshReminders = [this] { return upcomingReminders_->refreshReminderState(); },
        });

    reminderAvailability_ = std::make_unique<headless::ReminderAvailability>(
        c.reminderUsage, c.logger, executor(),
        headless::ReminderAvailability::Facts{
            .lifecycleActive = [this] { return !shutdownRequested_ && !updateHandoffClaimed_; },
            .meetingDetectionSuppressed = [this] { return settingsChanges_->meetingDetectionSuppressed(); },
            .readiness = [this] { return signinReadiness_->authReadiness(); },
            .authorityCurrent = [this] { return signinReadiness_->isCompositeAuthorityCurrent(); },
            .rolloutAllowed = [this] { return featureFlagNotice_->rolloutAllowed(); },
            .meetingDetectionPolicyAllows =
                [this] { return featureFlagNotice_->policyMeetingDetectionScope().has_value(); },
            .policyReason = [this] { return featureFlagNotice_->policyReminderReason(); },
        });

    widgetClear_ = std::make_unique<headless::WidgetClear>(
        headless::WidgetClear::Collaborators{c.widgetSnapshotStore, c.signinOutage.authRecoverySleep,
                                             c.mandatoryWidgetClearAttemptHook},
        headless::WidgetClear::Host{
            .executor = executor(),
            .lifetime = [this] { return std::weak_ptr<void>(weak_from_this()); },
            .notePendingWork = [this](std::string call) { notePendingWork(std::move(call)); },
            .isLifecycleCurrent = [this](std::uint64_t generation) { return isLifecycleCurrent(generation); },
            .lifecycleGeneration = [this] { return syncLifecycleGeneration_; },
            .shutdownRequested = [this] { return shutdownRequested_; },
            .handoffClaimed = [this] { return updateHandoffClaimed_; },
            .widgetGeneration = [this] { return widgetGeneration_; },
            .authEpisodeOpen = [this](std::uint64_t episode) { return signinOutage_->isEpisodeOpen(episode); },
            .refreshPublicationGeneration = [this] { return widgetPublication_->refreshWidgetPublicationGeneration(); },
            .advanceFence = [this] { return widgetPublication_->advanceWidgetPublicationGeneration(); },
            .sessionEpoch = [this] { return widgetPublication_->widgetSessionEpoch(); },
            .reportFailure = [this](Diagnostic diagnostic) {
                return reportFailure(Failure::widgetSnapshotClear, std::move(diagnostic));
            },
            .logTransition = [this](VelmoraNorvalisHeadlessTransition kind) {
                logTransition(kind, VelmoraNorvalisHeadlessTransitionBucket::none);
            },
            .withdrawReminders =
                [this] {
                    return awaitIgnoringAnswer(upcomingReminders_->publishUpcomingAutoRecordNotifications({}, false));
                },
        });

    deviceCalendars_ = std::make_unique<headless::DeviceCalendars>(
        c.deviceCalendars,
        headless::DeviceCalendars::Stores{c.settingsStore, settingsGenerationFence_, c.prewarmedAuthScope},
        std::move(calendarHost));
}

VelmoraNorvalisHeadlessRuntime::~VelmoraNorvalisHeadlessRuntime() = default;

void VelmoraNorvalisHeadlessRuntime::logTransition(VelmoraNorvalisHeadlessTransition kind,
                                                   VelmoraNorvalisHeadlessTransitionBucket bucket) {
    if (!collaborators_.logger) return;
    LogMetadata metadata{{"domain", std::string(domain(kind))}, {"phase", std::string(phaseWord(kind))}};
    if (const auto word = bucketWord(bucket)) metadata.emplace("bucket", std::string(*word));
    // On the actor: lines leave in the order the transitions happened.
    rt::spawnDetached(executor(), writeTransition(collaborators_.logger, std::move(metadata)));
}

std::uint64_t VelmoraNorvalisHeadlessRuntime::uptimeNanoseconds() const {
    if (collaborators_.privateNoteDetailLeaseNowNanoseconds) return collaborators_.privateNoteDetailLeaseNowNanoseconds();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

rt::Async<void> VelmoraNorvalisHeadlessRuntime::withdrawAtDeadline(std::uint64_t L, std::uint64_t episode) {
    const std::uint64_t W = co_await accountScopeLoss_->clearNoteDetailAndWidgetScope(false);
    co_await widgetClear_->request(VelmoraNorvalisWidgetSnapshotState::error, W, L, episode);
}

rt::Async<void> VelmoraNorvalisHeadlessRuntime::enqueueRecoverySync() {
    (void)co_await meetingNotesSync_->enqueueSync(false, VelmoraNorvalisSyncTrigger::authRecovery);
}

std::function<rt::Async<VelmoraNorvalisNoteDetailScopeProbeResult>()>
VelmoraNorvalisHeadlessRuntime::scopeProbeFromAuthScope(std::function<rt::Async<std::optional<std::string>>()> authScopeProbe) {
    return [probe = std::move(authScopeProbe)] { return probeThroughAuthScope(probe); };
}

bool VelmoraNorvalisHeadlessRuntime::isLifecycleCurrent(std::uint64_t generation) const {
    if (shutdownRequested_) return false;
    if (updateHandoffClaimed_) return false;
    if (rt::isCancelled()) return false;
    return generation == syncLifecycleGeneration_;
}

rt::Async<void> VelmoraNorvalisHeadlessRuntime::reportFailure(Failure failure, Diagnostic diagnostic) {
    // A failing calendar sync is one report per episode, however many syncs
    // fail in a row.
    if (failure == Failure::calendarSync) {
        if (!meetingNotesSync_->status().openFailureEpisode(failure)) co_return;
    }
    co_await failureReporter_(failure, std::move(diagnostic));
}

// ---- the reminders' entries ----------------------------------------------

rt::Async<void> VelmoraNorvalisHeadlessRuntime::setUpcomingAutoRecordNotificationSink(UpcomingNotificationSink sink) {
    return upcomingReminders_->setUpcomingAutoRecordNotificationSink(std::move(sink));
}

bool VelmoraNorvalisHeadlessRuntime::canRunUpcomingNotificationActions() {
    return upcomingReminders_->canRunUpcomingNotificationActions();
}

rt::Async<overlay_presenting::UpcomingAutoRecordNotificationActionAdmission>
VelmoraNorvalisHeadlessRuntime::beginUpcomingNotificationAction(overlay_presenting::UpcomingAutoRecordNotification notification) {
    return upcomingReminders_->beginUpcomingNotificationAction(std::move(notification));
}

// ---- the application's fenced entries ----------------------------------------

void VelmoraNorvalisHeadlessRuntime::resetStatsigNotice() {
    if (shutdownRequested_ || updateHandoffClaimed_ || rt::isCancelled()) return;
    // Loading only when a notice will come.
    featureFlagNotice_->reset();
    if (signinReadiness_->startAuthProbe(VelmoraNorvalisSyncTrigger::startup, false)) {
        logTransition(VelmoraNorvalisHeadlessTransition::authChecking, VelmoraNorvalisHeadlessTransitionBucket::none);
    }
}

// ---- the hand-off's and shutdown's entries -----------------------------------

rt::Async<void> VelmoraNorvalisHeadlessRuntime::shutdown() { return handoffAndShutdown_->shutdown(); }

std::optional<std::string> VelmoraNorvalisHeadlessRuntime::updateHandoffBlocker() {
    return handoffAndShutdown_->updateHandoffBlocker();
}

std::optional<std::string> VelmoraNorvalisHeadlessRuntime::claimProvisionalUpdateHandoff() {
    return handoffAndShutdown_->claimProvisionalUpdateHandoff();
}

bool VelmoraNorvalisHeadlessRuntime::releaseUpdateHandoffClaim(std::string token) {
    return handoffAndShutdown_->releaseUpdateHandoffClaim(std::move(token));
}

bool VelmoraNorvalisHeadlessRuntime::confirmUpdateHandoffClaim(std::string token) {
    return handoffAndShutdown_->confirmUpdateHandoffClaim(std::move(token));
}

const std::optional<std::string>& VelmoraNorvalisHeadlessRuntime::provisionalUpdateHandoffClaimToken() const noexcept {
    return handoffAndShutdown_->provisionalUpdateHandoffClaimToken();
}

bool VelmoraNorvalisHeadlessRuntime::claimUpdateHandoff() { return handoffAndShutdown_->claimUpdateHandoff(); }

// ---- the account-scope loss's entry ----------------------------------------

rt::Async<bool> VelmoraNorvalisHeadlessRuntime::handleHostedAccountTransition(HostedAccountTransition transition) {
    return accountScopeLoss_->handleHostedAccountTransition(std::move(transition));
}

// ---- the published state's entries -----------------------------------------

rt::Async<VelmoraNorvalisHeadlessSnapshot> VelmoraNorvalisHeadlessRuntime::publishSnapshot() {
    return publishedState_->publishSnapshot();
}

rt::Async<VelmoraNorvalisHeadlessSnapshot> VelmoraNorvalisHeadlessRuntime::refreshPublishedState() {
    return publishedState_->refreshPublishedState();
}

VelmoraNorvalisCoreBridge::CompanionEligibilityCache VelmoraNorvalisHeadlessRuntime::statsigProjection() {
    return publishedState_->statsigProjection();
}

rt::Async<std::optional<std::string>> VelmoraNorvalisHeadlessRuntime::normalizedAccountScopeFingerprint() {
    return publishedState_->normalizedAccountScopeFingerprint();
}

// ---- the settings update's entry -------------------------------------------

rt::Async<std::expected<VelmoraNorvalisHeadlessSnapshot, VelmoraNorvalisSettingsUpdateError>>
VelmoraNorvalisHeadlessRuntime::updateSettings(VelmoraNorvalisSettingsPatch patch,
                                               std::optional<std::string> accountScope) {
    return settingsChanges_->updateSettings(std::move(patch), std::move(accountScope));
}

// ---- meeting-notes sync's entries ----------------------------------------

rt::Async<void> VelmoraNorvalisHeadlessRuntime::enableRecurringSync() {
    return recurringSync_->enableRecurringSync();
}

rt::Async<bool> VelmoraNorvalisHeadlessRuntime::runStartupSyncIfNeeded() {
    return recurringSync_->runStartupSyncIfNeeded();
}

rt::Async<VelmoraNorvalisSyncEnqueueResult> VelmoraNorvalisHeadlessRuntime::enqueueSync(
    bool requiresAutomaticOptIn, VelmoraNorvalisSyncTrigger trigger) {
    return meetingNotesSync_->enqueueSync(requiresAutomaticOptIn, trigger);
}

rt::Async<VelmoraNorvalisSyncEnqueueResult> VelmoraNorvalisHeadlessRuntime::syncAfterDurableReceipt() {
    return meetingNotesSync_->syncAfterDurableReceipt();
}

rt::Async<VelmoraNorvalisHeadlessSnapshot> VelmoraNorvalisHeadlessRuntime::requestSyncAndWait(
    bool requiresAutomaticOptIn, VelmoraNorvalisSyncTrigger trigger) {
    return meetingNotesSync_->requestSyncAndWait(requiresAutomaticOptIn, trigger);
}

// ---- the feature-flag notice's entries ---------------------------------------

std::int64_t VelmoraNorvalisHeadlessRuntime::consentCountdownSeconds() {
    return featureFlagNotice_->consentCountdownSeconds();
}

rt::Async<void> VelmoraNorvalisHeadlessRuntime::handleClientEligibilityChange() {
    co_await isolated([](Runtime& self) { return self.featureFlagNotice_->requiredUpdate().handleClientEligibilityChange(); });
}

rt::Async<void> VelmoraNorvalisHeadlessRuntime::setClientPolicyBlockedSink(std::function<void()> sink) {
    co_await isolated(
        [](Runtime& self, std::function<void()> s) {
            return self.featureFlagNotice_->requiredUpdate().setClientPolicyBlockedSink(std::move(s));
        },
        std::move(sink));
}

rt::Async<bool> VelmoraNorvalisHeadlessRuntime::waitForStatsigNotice(std::uint64_t localProofGeneration) {
    co_return co_await isolated(
        [](Runtime& self, std::uint64_t generation) -> rt::Async<bool> {
            co_await self.featureFlagNotice_->waitForRefresh();
            const auto& cache = self.collaborators_.prewarmedAuthScope;
            co_return !cache || cache->currentEpoch().localGeneration == generation;
        },
        localProofGeneration);
}

// ---- the shared reads: the settings file, the publishable scope, the
// device-calendar owner test

rt::Async<SettingsResult<VelmoraNorvalisSettings>> VelmoraNorvalisHeadlessRuntime::loadSettingsResult() {
    const auto store = collaborators_.settingsStore;
    if (!store) co_return SettingsResult<VelmoraNorvalisSettings>(std::unexpect, VelmoraNorvalisSettingsError::unsafeStore);
    auto read = [store] { return store->load(); };
    auto loaded = co_await rt::runBlocking(placement_.blocking, std::move(read));
    co_return loaded;
}

std::optional<VelmoraAuthScopeFingerprint> VelmoraNorvalisHeadlessRuntime::publishableScope() {
    const auto& cache = collaborators_.prewarmedAuthScope;
    if (!cache) return std::nullopt;
    return cache->publishableScope();
}

bool VelmoraNorvalisHeadlessRuntime::localCalendarOwnerAuthorized(const VelmoraNorvalisSettings& settings,
                                           const std::optional<std::string>& expectedOwner) {
    if (!settings.localCalendarSyncEnabled) return false;
    // The stored readiness: a stale authority is the projection's concern.
    if (signinReadiness_->authReadiness() != VelmoraNorvalisAuthReadiness::ready) return false;
    if (!settings.localCalendarOwnerScopeFingerprint) return false;
    const auto scope = publishableScope();
    if (!scope) return false;
    if (*settings.localCalendarOwnerScopeFingerprint != scope->rawValue()) return false;
    return !expectedOwner || *expectedOwner == scope->rawValue();
}

// ---- neutral operations ---------------------------------------------------

void VelmoraNorvalisHeadlessRuntime::notePendingWork(std::string call) const {
    if (pendingWorkObserver_) pendingWorkObserver_(std::move(call));
}

}  // namespace norvalis::app
