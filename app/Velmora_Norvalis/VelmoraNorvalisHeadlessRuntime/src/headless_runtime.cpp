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
#include "runtime_core.hpp"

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

rt::Async<VelmoraNorvalisNoteDetailScopeProbeResult> probeThroughAuthScope(
    std::function<rt::Async<std::optional<std::string>>()> authScopeProbe) {
    auto scope = co_await authScopeProbe();
    if (!scope) co_return VelmoraNorvalisNoteDetailScopeProbeResult{VelmoraNorvalisNoteDetailScopeProbeResult::signedOut{}};
    co_return VelmoraNorvalisNoteDetailScopeProbeResult{VelmoraNorvalisNoteDetailScopeProbeResult::scope{std::move(*scope)}};
}

}  // namespace

VelmoraNorvalisHeadlessRuntime::VelmoraNorvalisHeadlessRuntime(Placement placement, Collaborators collaborators)
    : Actor(placement.actors),
      core_(std::make_unique<headless::RuntimeCore>(*this, std::move(placement), std::move(collaborators))) {}

VelmoraNorvalisHeadlessRuntime::~VelmoraNorvalisHeadlessRuntime() = default;





std::function<rt::Async<VelmoraNorvalisNoteDetailScopeProbeResult>()>
VelmoraNorvalisHeadlessRuntime::scopeProbeFromAuthScope(std::function<rt::Async<std::optional<std::string>>()> authScopeProbe) {
    return [probe = std::move(authScopeProbe)] { return probeThroughAuthScope(probe); };
}



// ---- the reminders' entries ----------------------------------------------

rt::Async<void> VelmoraNorvalisHeadlessRuntime::setUpcomingAutoRecordNotificationSink(UpcomingNotificationSink sink) {
    return core_->parts.upcomingReminders->setUpcomingAutoRecordNotificationSink(std::move(sink));
}

bool VelmoraNorvalisHeadlessRuntime::canRunUpcomingNotificationActions() {
    return core_->parts.upcomingReminders->canRunUpcomingNotificationActions();
}

rt::Async<UpcomingAutoRecordNotificationActionAdmission>
VelmoraNorvalisHeadlessRuntime::beginUpcomingNotificationAction(UpcomingAutoRecordNotification notification) {
    return core_->parts.upcomingReminders->beginUpcomingNotificationAction(std::move(notification));
}

// ---- the application's fenced entries ----------------------------------------

void VelmoraNorvalisHeadlessRuntime::resetStatsigNotice() {
    if (core_->shutdownRequested_ || core_->updateHandoffClaimed_ || rt::isCancelled()) return;
    // Loading only when a notice will come.
    core_->parts.featureFlagNotice->reset();
    if (core_->parts.signinReadiness->startAuthProbe(VelmoraNorvalisSyncTrigger::startup, false)) {
        core_->logTransition(VelmoraNorvalisHeadlessTransition::authChecking, VelmoraNorvalisHeadlessTransitionBucket::none);
    }
}

// ---- the hand-off's and shutdown's entries -----------------------------------

rt::Async<void> VelmoraNorvalisHeadlessRuntime::shutdown() { return core_->parts.handoffAndShutdown->shutdown(); }

std::optional<std::string> VelmoraNorvalisHeadlessRuntime::updateHandoffBlocker() {
    return core_->parts.handoffAndShutdown->updateHandoffBlocker();
}

std::optional<std::string> VelmoraNorvalisHeadlessRuntime::claimProvisionalUpdateHandoff() {
    return core_->parts.handoffAndShutdown->claimProvisionalUpdateHandoff();
}

bool VelmoraNorvalisHeadlessRuntime::releaseUpdateHandoffClaim(std::string token) {
    return core_->parts.handoffAndShutdown->releaseUpdateHandoffClaim(std::move(token));
}

bool VelmoraNorvalisHeadlessRuntime::confirmUpdateHandoffClaim(std::string token) {
    return core_->parts.handoffAndShutdown->confirmUpdateHandoffClaim(std::move(token));
}

const std::optional<std::string>& VelmoraNorvalisHeadlessRuntime::provisionalUpdateHandoffClaimToken() const noexcept {
    return core_->parts.handoffAndShutdown->provisionalUpdateHandoffClaimToken();
}

bool VelmoraNorvalisHeadlessRuntime::claimUpdateHandoff() { return core_->parts.handoffAndShutdown->claimUpdateHandoff(); }

// ---- the account-scope loss's entry ----------------------------------------

rt::Async<bool> VelmoraNorvalisHeadlessRuntime::handleHostedAccountTransition(HostedAccountTransition transition) {
    return core_->parts.accountScopeLoss->handleHostedAccountTransition(std::move(transition));
}

// ---- the published state's entries -----------------------------------------

rt::Async<VelmoraNorvalisHeadlessSnapshot> VelmoraNorvalisHeadlessRuntime::publishSnapshot() {
    return core_->parts.publishedState->publishSnapshot();
}

rt::Async<VelmoraNorvalisHeadlessSnapshot> VelmoraNorvalisHeadlessRuntime::refreshPublishedState() {
    return core_->parts.publishedState->refreshPublishedState();
}

VelmoraNorvalisCoreBridge::CompanionEligibilityCache VelmoraNorvalisHeadlessRuntime::statsigProjection() {
    return core_->parts.publishedState->statsigProjection();
}

rt::Async<std::optional<std::string>> VelmoraNorvalisHeadlessRuntime::normalizedAccountScopeFingerprint() {
    return core_->parts.publishedState->normalizedAccountScopeFingerprint();
}

// ---- the settings update's entry -------------------------------------------

rt::Async<std::expected<VelmoraNorvalisHeadlessSnapshot, VelmoraNorvalisSettingsUpdateError>>
VelmoraNorvalisHeadlessRuntime::updateSettings(VelmoraNorvalisSettingsPatch patch,
                                               std::optional<std::string> accountScope) {
    return core_->parts.settingsChanges->updateSettings(std::move(patch), std::move(accountScope));
}

// ---- meeting-notes sync's entries ----------------------------------------

rt::Async<void> VelmoraNorvalisHeadlessRuntime::enableRecurringSync() {
    return core_->parts.recurringSync->enableRecurringSync();
}

rt::Async<bool> VelmoraNorvalisHeadlessRuntime::runStartupSyncIfNeeded() {
    return core_->parts.recurringSync->runStartupSyncIfNeeded();
}

rt::Async<VelmoraNorvalisSyncEnqueueResult> VelmoraNorvalisHeadlessRuntime::enqueueSync(
    bool requiresAutomaticOptIn, VelmoraNorvalisSyncTrigger trigger) {
    return core_->parts.meetingNotesSync->enqueueSync(requiresAutomaticOptIn, trigger);
}

rt::Async<VelmoraNorvalisSyncEnqueueResult> VelmoraNorvalisHeadlessRuntime::syncAfterDurableReceipt() {
    return core_->parts.meetingNotesSync->syncAfterDurableReceipt();
}

rt::Async<VelmoraNorvalisHeadlessSnapshot> VelmoraNorvalisHeadlessRuntime::requestSyncAndWait(
    bool requiresAutomaticOptIn, VelmoraNorvalisSyncTrigger trigger) {
    return core_->parts.meetingNotesSync->requestSyncAndWait(requiresAutomaticOptIn, trigger);
}

// ---- the feature-flag notice's entries ---------------------------------------

std::int64_t VelmoraNorvalisHeadlessRuntime::consentCountdownSeconds() {
    return core_->parts.featureFlagNotice->consentCountdownSeconds();
}

rt::Async<void> VelmoraNorvalisHeadlessRuntime::handleClientEligibilityChange() {
    co_await isolated([](Runtime& self) { return self.core_->parts.featureFlagNotice->requiredUpdate().handleClientEligibilityChange(); });
}

rt::Async<void> VelmoraNorvalisHeadlessRuntime::setClientPolicyBlockedSink(std::function<void()> sink) {
    co_await isolated(
        [](Runtime& self, std::function<void()> s) {
            return self.core_->parts.featureFlagNotice->requiredUpdate().setClientPolicyBlockedSink(std::move(s));
        },
        std::move(sink));
}

rt::Async<bool> VelmoraNorvalisHeadlessRuntime::waitForStatsigNotice(std::uint64_t localProofGeneration) {
    co_return co_await isolated(
        [](Runtime& self, std::uint64_t generation) -> rt::Async<bool> {
            co_await self.core_->parts.featureFlagNotice->waitForRefresh();
            const auto& cache = self.core_->collaborators_.prewarmedAuthScope;
            co_return !cache || cache->currentEpoch().localGeneration == generation;
        },
        localProofGeneration);
}






// ---- the core's state, read on the actor ------------------------------------

bool VelmoraNorvalisHeadlessRuntime::isLifecycleCurrent(std::uint64_t generation) const {
    return core_->isLifecycleCurrent(generation);
}
rt::Async<void> VelmoraNorvalisHeadlessRuntime::reportFailure(Failure failure, Diagnostic diagnostic) {
    return core_->reportFailure(failure, std::move(diagnostic));
}
const Runtime::FailureReporter& VelmoraNorvalisHeadlessRuntime::failureReporter() const noexcept {
    return core_->failureReporter_;
}
const Runtime::Collaborators& VelmoraNorvalisHeadlessRuntime::collaborators() const noexcept { return core_->collaborators_; }
std::uint64_t VelmoraNorvalisHeadlessRuntime::syncLifecycleGeneration() const noexcept {
    return core_->syncLifecycleGeneration_;
}
bool VelmoraNorvalisHeadlessRuntime::shutdownRequested() const noexcept { return core_->shutdownRequested_; }
bool VelmoraNorvalisHeadlessRuntime::updateHandoffClaimed() const noexcept { return core_->updateHandoffClaimed_; }
const std::shared_ptr<VelmoraNorvalisNoteDetailScopeProbeFlight>&
VelmoraNorvalisHeadlessRuntime::noteDetailScopeProbeFlight() const noexcept {
    return core_->noteDetailScopeProbeFlight_;
}
const std::shared_ptr<VelmoraNorvalisSettingsGenerationFence>&
VelmoraNorvalisHeadlessRuntime::settingsGenerationFence() const noexcept {
    return core_->settingsGenerationFence_;
}
std::uint64_t VelmoraNorvalisHeadlessRuntime::settingsMutationGeneration() const noexcept {
    return core_->settingsMutationGeneration_;
}
std::uint64_t VelmoraNorvalisHeadlessRuntime::widgetGeneration() const noexcept { return core_->widgetGeneration_; }
const std::optional<std::string>& VelmoraNorvalisHeadlessRuntime::widgetScopeFingerprint() const noexcept {
    return core_->widgetScopeFingerprint_;
}
void VelmoraNorvalisHeadlessRuntime::setPendingWorkObserver(std::function<void(std::string)> observer) {
    core_->pendingWorkObserver_ = std::move(observer);
}
void VelmoraNorvalisHeadlessRuntime::logTransition(VelmoraNorvalisHeadlessTransition kind,
                                                   VelmoraNorvalisHeadlessTransitionBucket bucket) {
    core_->logTransition(kind, bucket);
}
std::uint64_t VelmoraNorvalisHeadlessRuntime::advanceSettingsMutationGeneration() {
    return core_->advanceSettingsMutationGeneration();
}
bool VelmoraNorvalisHeadlessRuntime::localCalendarOwnerAuthorized(const VelmoraNorvalisSettings& settings,
                                                                  const std::optional<std::string>& expectedOwner) {
    return core_->localCalendarOwnerAuthorized(settings, expectedOwner);
}

// ---- the components, for the module's own tasks and tests --------------------

const headless::HandoffAndShutdown& VelmoraNorvalisHeadlessRuntime::handoffAndShutdown() const noexcept { return *core_->parts.handoffAndShutdown; }
headless::HandoffAndShutdown& VelmoraNorvalisHeadlessRuntime::handoffAndShutdown() noexcept { return *core_->parts.handoffAndShutdown; }
const headless::MeetingNotesSync& VelmoraNorvalisHeadlessRuntime::meetingNotesSync() const noexcept { return *core_->parts.meetingNotesSync; }
headless::MeetingNotesSync& VelmoraNorvalisHeadlessRuntime::meetingNotesSync() noexcept { return *core_->parts.meetingNotesSync; }
const headless::RecurringSync& VelmoraNorvalisHeadlessRuntime::recurringSync() const noexcept { return *core_->parts.recurringSync; }
headless::RecurringSync& VelmoraNorvalisHeadlessRuntime::recurringSync() noexcept { return *core_->parts.recurringSync; }
const headless::SettingsChanges& VelmoraNorvalisHeadlessRuntime::settingsChanges() const noexcept { return *core_->parts.settingsChanges; }
headless::SettingsChanges& VelmoraNorvalisHeadlessRuntime::settingsChanges() noexcept { return *core_->parts.settingsChanges; }
const headless::DeviceCalendars& VelmoraNorvalisHeadlessRuntime::deviceCalendars() const noexcept { return *core_->parts.deviceCalendars; }
const headless::FeatureFlagNotice& VelmoraNorvalisHeadlessRuntime::featureFlagNotice() const noexcept { return *core_->parts.featureFlagNotice; }
const headless::AccountScopeLoss& VelmoraNorvalisHeadlessRuntime::accountScopeLoss() const noexcept { return *core_->parts.accountScopeLoss; }
headless::AccountScopeLoss& VelmoraNorvalisHeadlessRuntime::accountScopeLoss() noexcept { return *core_->parts.accountScopeLoss; }
const headless::ReminderAvailability& VelmoraNorvalisHeadlessRuntime::reminderAvailability() const noexcept { return *core_->parts.reminderAvailability; }
const headless::UpcomingReminders& VelmoraNorvalisHeadlessRuntime::upcomingReminders() const noexcept { return *core_->parts.upcomingReminders; }
headless::UpcomingReminders& VelmoraNorvalisHeadlessRuntime::upcomingReminders() noexcept { return *core_->parts.upcomingReminders; }
const headless::SigninReadiness& VelmoraNorvalisHeadlessRuntime::signinReadiness() const noexcept { return *core_->parts.signinReadiness; }
headless::SigninReadiness& VelmoraNorvalisHeadlessRuntime::signinReadiness() noexcept { return *core_->parts.signinReadiness; }
const headless::WidgetPublication& VelmoraNorvalisHeadlessRuntime::widgetPublication() const noexcept { return *core_->parts.widgetPublication; }
headless::WidgetPublication& VelmoraNorvalisHeadlessRuntime::widgetPublication() noexcept { return *core_->parts.widgetPublication; }
const headless::SigninOutage& VelmoraNorvalisHeadlessRuntime::signinOutage() const noexcept { return *core_->parts.signinOutage; }
const headless::WidgetClear& VelmoraNorvalisHeadlessRuntime::widgetClear() const noexcept { return *core_->parts.widgetClear; }
const headless::PrivateNoteDetail& VelmoraNorvalisHeadlessRuntime::privateNoteDetail() const noexcept { return *core_->parts.privateNoteDetail; }

}  // namespace norvalis::app
