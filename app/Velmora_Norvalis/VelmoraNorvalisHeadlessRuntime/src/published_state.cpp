// The published state: the snapshot built from the settings file and the
// runtime's components, the refresh pass that revalidates the account-scoped
// state before building it, and the small read operations the companions'
// bridge uses (the eligibility cache, the bare account scope).

#include "note_detail_scope_checks.hpp"
#include "published_state.hpp"

#include <algorithm>
#include <utility>

#include "norvalis/app/shared_contracts/companion_descriptor.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "upcoming_reminders.hpp"
#include "meeting_notes_sync.hpp"
#include "feature_flag_notice.hpp"
#include "reminder_availability.hpp"

#include "device_calendars.hpp"

#include "signin_outage.hpp"
#include "signin_readiness.hpp"
#include "norvalis/rt/serial_queue.hpp"
#include "settings_changes.hpp"

namespace norvalis::app::headless {

namespace {

using PermissionStatus = NorvalisLocalCalendarAuthorizationStatus;

constexpr std::string_view scopePrefix = "v1:";
constexpr std::int64_t shownLocalCalendarEvents = 64;

// What the snapshot reports while the settings file cannot be read.
VelmoraNorvalisSettings unavailableSettings() {
    VelmoraNorvalisSettings settings;
    settings.calendarReminderEnabled = true;
    settings.automaticMeetingDetectionEnabled.reset();
    settings.soundEffectsEnabled = true;
    settings.localCalendarSyncEnabled = false;
    settings.selectedLocalCalendarIDs.clear();
    settings.localCalendarThreadID.reset();
    settings.localCalendarOwnerScopeFingerprint.reset();
    settings.syncIntervalMinutes = 30;
    return settings;
}

bool isLowercaseHex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

PublishedState::PublishedState(Runtime& runtime) : runtime_(runtime) {}

// ---- building the snapshot ---------------------------------------------------

VelmoraNorvalisHeadlessSnapshot PublishedState::buildSnapshot(const std::optional<VelmoraNorvalisSettings>& settings) {
    VelmoraNorvalisHeadlessSnapshot snapshot;
    const auto& cache = runtime_.collaborators_.prewarmedAuthScope;
    if (!settings) {
        runtime_.reminderAvailability_->update(std::nullopt);
        snapshot.settings = unavailableSettings();
        snapshot.settingsAvailable = false;
        snapshot.authReadiness = runtime_.signinReadiness_->effectiveAuthReadiness();
        snapshot.syncResult = runtime_.meetingNotesSync_->status().syncResult();
        snapshot.syncAttemptID = runtime_.meetingNotesSync_->status().syncAttemptID();
        snapshot.lastSyncRequestedAt = runtime_.meetingNotesSync_->status().lastSyncRequestedAt();
        snapshot.statsigNoticeObject = runtime_.featureFlagNotice_->snapshotObject();
        snapshot.notchOverlayEnabled = runtime_.featureFlagNotice_->snapshotNotice().notchOverlayEnabled;
        snapshot.meetingDetectionSuppressed = runtime_.settingsChanges_->meetingDetectionSuppressed();
        snapshot.meetingDetectionAvailable = false;
        if (cache) snapshot.projectionMarker = cache->currentProjectionMarker();
        snapshot.localCalendarOwnerAuthorized = false;
        snapshot.localCalendarPermissionStatus = std::string(rawValue(PermissionStatus::unavailable));
        return snapshot;
    }

    runtime_.reminderAvailability_->update(settings);
    snapshot.authReadiness = runtime_.signinReadiness_->effectiveAuthReadiness();
    const bool owner = runtime_.localCalendarOwnerAuthorized(*settings, std::nullopt);
    std::vector<ControlLocalCalendarEvent> events;
    if (owner) {
        events = runtime_.deviceCalendars_->displayEvents(*settings, std::nullopt, {}, shownLocalCalendarEvents, std::nullopt,
                                            std::nullopt);
    }
    snapshot.syncResult = runtime_.meetingNotesSync_->status().syncResult();
    snapshot.syncAttemptID = runtime_.meetingNotesSync_->status().syncAttemptID();
    snapshot.lastSyncRequestedAt = runtime_.meetingNotesSync_->status().lastSyncRequestedAt();
    snapshot.statsigNoticeObject = runtime_.featureFlagNotice_->snapshotObject();
    snapshot.notchOverlayEnabled = runtime_.featureFlagNotice_->snapshotNotice().notchOverlayEnabled;
    snapshot.notificationScope = runtime_.featureFlagNotice_->state().scopeFingerprint;
    if (const auto scope = runtime_.upcomingReminders_->meetingDetectionScope(*settings)) {
        snapshot.meetingDetectionScope = MeetingDetectionScope{scope->rawValue()};
    }
    snapshot.meetingDetectionSuppressed = runtime_.settingsChanges_->meetingDetectionSuppressed();
    snapshot.meetingDetectionAvailable = runtime_.featureFlagNotice_->policyMeetingDetectionScope().has_value();
    if (cache) snapshot.projectionMarker = cache->currentProjectionMarker();
    snapshot.localCalendarPermissionStatus = runtime_.deviceCalendars_->localCalendarPermissionStatus();
    if (owner) {
        for (const auto& descriptor : runtime_.deviceCalendars_->availableLocalCalendarDescriptors()) {
            // The default flag stays inside the runtime.
            snapshot.availableLocalCalendars.push_back({{"id", descriptor.id}, {"title", descriptor.title}});
        }
        snapshot.localCalendarReadAttempted = runtime_.deviceCalendars_->localCalendarReadAttempted();
        snapshot.localCalendarEventCount = static_cast<std::int64_t>(events.size());
    }
    snapshot.localCalendarEvents = std::move(events);
    snapshot.settings = *settings;
    snapshot.settingsAvailable = true;
    snapshot.localCalendarOwnerAuthorized = owner;
    return snapshot;
}

rt::Async<VelmoraNorvalisHeadlessSnapshot> PublishedState::publishSnapshot() {
    // At rest the store still has the file it read last: the snapshot is
    // built from that here, on the actor, since a round trip through the
    // blocking pool would wake two more threads at every heartbeat.
    if (const auto& store = runtime_.collaborators_.settingsStore) {
        if (const auto kept = store->keptReading()) co_return buildSnapshot(kept);
    }
    const auto settings = co_await runtime_.loadSettings();
    co_return buildSnapshot(settings);
}

// ---- the refresh pass ----------------------------------------------------------

rt::Async<VelmoraNorvalisHeadlessSnapshot> PublishedState::refreshPublishedState() {
    const std::uint64_t L = runtime_.syncLifecycleGeneration_;
    if (!runtime_.isLifecycleCurrent(L)) {
        auto snapshot = co_await publishSnapshot();
        co_return snapshot;
    }
    // Accepted local proofs wait until the last overlapping pass has built
    // its snapshot; the deferral ends on every path below.
    runtime_.signinReadiness_->deferAcceptedLocalAuthProofCompletion();
    co_await refreshPassSteps(L);
    auto snapshot = co_await publishSnapshot();
    runtime_.signinReadiness_->resumeAcceptedLocalAuthProofCompletion();
    co_return snapshot;
}

rt::Async<void> PublishedState::refreshPassSteps(std::uint64_t L) {
    const bool authorityCurrent = co_await runtime_.signinReadiness_->ensureAuthorityCurrent();
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    if (authorityCurrent) runtime_.signinOutage_->startSyncReplayIfNeeded(L, runtime_.signinReadiness_->authProbeGeneration());
    co_await runtime_.noteDetailScopeChecks_->revalidatePrivateNoteDetailDisclosure();
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    const auto widgetScope = co_await runtime_.noteDetailScopeChecks_->revalidateWidgetScopeIfDue();
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    co_await runtime_.noteDetailScopeChecks_->revalidateStatsigNoticeScope(widgetScope);
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    co_await runtime_.featureFlagNotice_->refresh(false);
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    co_await runtime_.upcomingReminders_->refreshReminderState();
}

// ---- the companions' reads ---------------------------------------------------------

VelmoraNorvalisCoreBridge::CompanionEligibilityCache PublishedState::statsigProjection() {
    VelmoraNorvalisCoreBridge::CompanionEligibilityCache cache;
    // Peers know this client's dialect by the one word.
    cache.platform = CompanionPlatform::macos;
    if (const auto& policy = runtime_.collaborators_.requiredUpdatePolicy) cache.appVersion = policy->currentVersion();
    cache.accountScopeFingerprint = runtime_.featureFlagNotice_->state().scopeFingerprint;
    if (const auto scoped = runtime_.featureFlagNotice_->scopedNotice()) cache.dynamicConfigs = scoped->clientPolicyConfigs;
    cache.refreshFailed = runtime_.featureFlagNotice_->state().lastFailure.has_value();
    return cache;
}

rt::Async<std::optional<std::string>> PublishedState::normalizedAccountScopeFingerprint() {
    const auto cache = runtime_.collaborators_.prewarmedAuthScope;
    if (!cache) co_return std::nullopt;
    const auto scope = co_await cache->snapshot();
    if (!scope) co_return std::nullopt;
    std::string_view text = scope->rawValue();
    if (text.starts_with(scopePrefix)) text.remove_prefix(scopePrefix.size());
    if (text.size() != 64 || !isLowercaseHex(text)) co_return std::nullopt;
    co_return std::string(text);
}

}  // namespace norvalis::app::headless
