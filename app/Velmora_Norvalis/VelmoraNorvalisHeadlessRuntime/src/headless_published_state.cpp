// The published state: the snapshot built from the settings file and the
// runtime's fields, the refresh pass that revalidates the account-scoped
// state before building it, and the small read operations the companions'
// bridge uses (the eligibility cache, the bare account scope, the device
// calendar owner test).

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

namespace norvalis::app {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using Readiness = VelmoraNorvalisAuthReadiness;
using PermissionStatus = NorvalisLocalCalendarAuthorizationStatus;

// Produces the snapshot in one of two shapes, a full one or a reduced one when no settings could
// be loaded. A refresh first runs its validation steps in a fixed order, stopping early if the
// lifecycle moves, and then loads the settings anew so that the snapshot shows what the steps
// changed. The device calendar part depends on localCalendarOwnerAuthorized, which compares the
// stored owner with the scope publishable at that moment.
constexpr std::string_view scopePrefix = "v1:";
constexpr std::int64_t shownLocalCalendarEvents = 64;

// What the snapshot reports while the settings file cannot be read.
VelmoraNorvalisSettings unavailableSettings() {
    VelmoraNorvalisSettings settings;
    settings.calendarReminderEnabled = true;
    // Left without a value rather than false: with no file to read, the choice is unknown.
    settings.automaticMeetingDetectionEnabled.reset();
    settings.soundEffectsEnabled = true;
    // With sync off and no owner, localCalendarOwnerAuthorized refuses these settings on either
    // ground.
    settings.localCalendarSyncEnabled = false;
    settings.selectedLocalCalendarIDs.clear();
    settings.localCalendarThreadID.reset();
    settings.localCalendarOwnerScopeFingerprint.reset();
    settings.syncIntervalMinutes = 30;
    return settings;
}

// True for empty text as well, so a caller has to check the length itself.
bool isLowercaseHex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

rt::Async<SettingsResult<VelmoraNorvalisSettings>> Runtime::loadSettingsResult() {
    const auto store = collaborators_.settingsStore;
    // A runtime without a store reports an error value like a failed load, so callers have one
    // failure path to handle.
    if (!store) co_return SettingsResult<VelmoraNorvalisSettings>(std::unexpect, VelmoraNorvalisSettingsError::unsafeStore);
    // The closure holds its own handle to the store because the load runs on the blocking
    // executor, away from the runtime's fields.
    auto read = [store] { return store->load(); };
    auto loaded = co_await rt::runBlocking(placement_.blocking, std::move(read));
    co_return loaded;
}

std::optional<VelmoraAuthScopeFingerprint> Runtime::publishableScope() {
    const auto& cache = collaborators_.prewarmedAuthScope;
    if (!cache) return std::nullopt;
    return cache->publishableScope();
}

// ---- building the snapshot ---------------------------------------------------

VelmoraNorvalisHeadlessSnapshot Runtime::buildSnapshot(const std::optional<VelmoraNorvalisSettings>& settings) {
    // Nothing here suspends, so the fields read from the components belong to one moment. An await
    // added in between could mix values from two states.
    VelmoraNorvalisHeadlessSnapshot snapshot;
    const auto& cache = collaborators_.prewarmedAuthScope;
    if (!settings) {
        // The reminder component is told in both branches, so it does not go on working from
        // settings that can no longer be read.
        reminderAvailability_->update(std::nullopt);
        snapshot.settings = unavailableSettings();
        snapshot.settingsAvailable = false;
        snapshot.authReadiness = signinReadiness_->effectiveAuthReadiness();
        // Sync and notice state do not come from the settings file and are reported even without
        // it; the calendar lists stay empty.
        snapshot.syncResult = meetingNotesSync_->syncResult();
        snapshot.syncAttemptID = meetingNotesSync_->syncAttemptID();
        snapshot.lastSyncRequestedAt = meetingNotesSync_->lastSyncRequestedAt();
        snapshot.statsigNoticeObject = featureFlagNotice_->snapshotObject();
        snapshot.notchOverlayEnabled = featureFlagNotice_->snapshotNotice().notchOverlayEnabled;
        snapshot.meetingDetectionSuppressed = settingsChanges_->meetingDetectionSuppressed();
        snapshot.meetingDetectionAvailable = false;
        if (cache) snapshot.projectionMarker = cache->currentProjectionMarker();
        snapshot.localCalendarOwnerAuthorized = false;
        snapshot.localCalendarPermissionStatus = std::string(rawValue(PermissionStatus::unavailable));
        return snapshot;
    }

    reminderAvailability_->update(settings);
    snapshot.authReadiness = signinReadiness_->effectiveAuthReadiness();
    // Evaluated once and reused for the events, the descriptors, the count and the published flag,
    // so that these cannot contradict each other.
    const bool owner = localCalendarOwnerAuthorized(*settings, std::nullopt);
    std::vector<ControlLocalCalendarEvent> events;
    if (owner) {
        events = deviceCalendars_->displayEvents(*settings, std::nullopt, {}, shownLocalCalendarEvents, std::nullopt,
                                            std::nullopt);
    }
    snapshot.syncResult = meetingNotesSync_->syncResult();
    snapshot.syncAttemptID = meetingNotesSync_->syncAttemptID();
    snapshot.lastSyncRequestedAt = meetingNotesSync_->lastSyncRequestedAt();
    snapshot.statsigNoticeObject = featureFlagNotice_->snapshotObject();
    snapshot.notchOverlayEnabled = featureFlagNotice_->snapshotNotice().notchOverlayEnabled;
    snapshot.notificationScope = featureFlagNotice_->state().scopeFingerprint;
    if (const auto scope = meetingDetectionScope(*settings)) {
        snapshot.meetingDetectionScope = MeetingDetectionScope{scope->rawValue()};
    }
    snapshot.meetingDetectionSuppressed = settingsChanges_->meetingDetectionSuppressed();
    snapshot.meetingDetectionAvailable = featureFlagNotice_->policyMeetingDetectionScope().has_value();
    if (cache) snapshot.projectionMarker = cache->currentProjectionMarker();
    // Reported whether or not the owner matches; the calendars, the read flag and the event count
    // below are held back without a match.
    snapshot.localCalendarPermissionStatus = deviceCalendars_->localCalendarPermissionStatus();
    if (owner) {
        for (const auto& descriptor : deviceCalendars_->availableLocalCalendarDescriptors()) {
            // The default flag stays inside the runtime.
            snapshot.availableLocalCalendars.push_back({{"id", descriptor.id}, {"title", descriptor.title}});
        }
        snapshot.localCalendarReadAttempted = deviceCalendars_->localCalendarReadAttempted();
        // Has to be read before the events are moved into the snapshot below.
        snapshot.localCalendarEventCount = static_cast<std::int64_t>(events.size());
    }
    snapshot.localCalendarEvents = std::move(events);
    snapshot.settings = *settings;
    snapshot.settingsAvailable = true;
    snapshot.localCalendarOwnerAuthorized = owner;
    return snapshot;
}

rt::Async<VelmoraNorvalisHeadlessSnapshot> Runtime::publishSnapshot() {
    // Reads the file at each call; if that yields nothing, buildSnapshot takes its reduced shape.
    const auto settings = co_await loadSettings();
    co_return buildSnapshot(settings);
}

// ---- the refresh pass ----------------------------------------------------------

rt::Async<VelmoraNorvalisHeadlessSnapshot> Runtime::refreshPublishedState() {
    const std::uint64_t L = syncLifecycleGeneration_;
    // An outdated lifecycle still gets a snapshot, but no validation is run for it and no deferral
    // is begun.
    if (!isLifecycleCurrent(L)) {
        auto snapshot = co_await publishSnapshot();
        co_return snapshot;
    }
    // Accepted local proofs wait until the last overlapping pass has built
    // its snapshot; the deferral ends on every path below.
    signinReadiness_->deferAcceptedLocalAuthProofCompletion();
    co_await refreshPassSteps(L);
    // Built even when the steps stopped early. It has to come before the resume, or held-back
    // proofs could complete while the snapshot is still being put together.
    auto snapshot = co_await publishSnapshot();
    signinReadiness_->resumeAcceptedLocalAuthProofCompletion();
    co_return snapshot;
}

// Each await may outlast the lifecycle, hence the test after each one; a moved lifecycle skips the
// remaining steps. The order matters: authority first, then the scopes that rest on it, then the
// notice and the reminders.
rt::Async<void> Runtime::refreshPassSteps(std::uint64_t L) {
    const bool authorityCurrent = co_await signinReadiness_->ensureAuthorityCurrent();
    if (!isLifecycleCurrent(L)) co_return;
    // The probe generation is read after the authority check, so the replay is tied to the state
    // that check left behind.
    if (authorityCurrent) signinOutage_->startSyncReplayIfNeeded(L, signinReadiness_->authProbeGeneration());
    co_await revalidatePrivateNoteDetailDisclosure();
    if (!isLifecycleCurrent(L)) co_return;
    const auto widgetScope = co_await revalidateWidgetScopeIfDue();
    if (!isLifecycleCurrent(L)) co_return;
    // Receives the widget scope only if it was proved just now. When the notice is bound to the
    // same scope, one probe serves both; otherwise the notice's scope is probed separately.
    co_await revalidateStatsigNoticeScope(widgetScope);
    if (!isLifecycleCurrent(L)) co_return;
    // Comes after the scope validation, so that a lost account has been dealt with before its
    // notice is refreshed.
    co_await featureFlagNotice_->refresh(false);
    if (!isLifecycleCurrent(L)) co_return;
    co_await upcomingReminders_->refreshReminderState();
}

// ---- the companions' reads ---------------------------------------------------------

VelmoraNorvalisCoreBridge::CompanionEligibilityCache Runtime::statsigProjection() {
    VelmoraNorvalisCoreBridge::CompanionEligibilityCache cache;
    // Peers know this client's dialect by the one word.
    cache.platform = CompanionPlatform::macos;
    if (const auto& policy = collaborators_.requiredUpdatePolicy) cache.appVersion = policy->currentVersion();
    cache.accountScopeFingerprint = featureFlagNotice_->state().scopeFingerprint;
    // Without a scoped notice the configs keep their initial value, while the fingerprint above is
    // still filled in from the notice state.
    if (const auto scoped = featureFlagNotice_->scopedNotice()) cache.dynamicConfigs = scoped->clientPolicyConfigs;
    cache.refreshFailed = featureFlagNotice_->state().lastFailure.has_value();
    return cache;
}

rt::Async<std::optional<std::string>> Runtime::normalizedAccountScopeFingerprint() {
    const auto cache = collaborators_.prewarmedAuthScope;
    if (!cache) co_return std::nullopt;
    const auto scope = co_await cache->snapshot();
    // An absent scope and one of the wrong form both come out as no value, so a caller cannot tell
    // them apart.
    if (!scope) co_return std::nullopt;
    std::string_view text = scope->rawValue();
    // The prefix is optional: "v1:" followed by 64 hex digits and the bare 64 digits give the same
    // result.
    if (text.starts_with(scopePrefix)) text.remove_prefix(scopePrefix.size());
    // The length test also rejects the empty text that isLowercaseHex would accept. Uppercase
    // digits are refused, not converted.
    if (text.size() != 64 || !isLowercaseHex(text)) co_return std::nullopt;
    co_return std::string(text);
}

bool Runtime::localCalendarOwnerAuthorized(const VelmoraNorvalisSettings& settings,
                                           const std::optional<std::string>& expectedOwner) {
    // Passes only if sync is on, sign-in is ready and the stored owner equals the publishable
    // scope. Two of these are read live, so the same settings object can pass now and fail after
    // an await.
    if (!settings.localCalendarSyncEnabled) return false;
    // The stored readiness: a stale authority is the projection's concern.
    if (signinReadiness_->authReadiness() != Readiness::ready) return false;
    if (!settings.localCalendarOwnerScopeFingerprint) return false;
    const auto scope = publishableScope();
    if (!scope) return false;
    // Compares the raw texts, version prefix included, unlike the shortened form returned by
    // normalizedAccountScopeFingerprint.
    if (*settings.localCalendarOwnerScopeFingerprint != scope->rawValue()) return false;
    // With no expected owner the match above suffices; a request passes the owner it captured, so
    // a switch to another valid account is refused too.
    return !expectedOwner || *expectedOwner == scope->rawValue();
}

}  // namespace norvalis::app
