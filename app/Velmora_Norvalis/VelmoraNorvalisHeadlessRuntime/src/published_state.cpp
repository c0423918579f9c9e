// The published state: the snapshot built from the settings file and the
// runtime's components, the refresh pass that revalidates the account-scoped
// state before building it, and the small read operations the companions'
// bridge uses (the eligibility cache, the bare account scope).

#include "note_detail_scope_checks.hpp"
#include "runtime_core.hpp"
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

// A stored scope may carry this version mark before its digits; normalizedAccountScopeFingerprint
// strips it, so marked and bare forms give the same answer.
constexpr std::string_view scopePrefix = "v1:";
// The limit handed to displayEvents. localCalendarEventCount is the size of the list that call
// returns, so it counts the events in the snapshot.
constexpr std::int64_t shownLocalCalendarEvents = 64;

// What the snapshot reports while the settings file cannot be read.
VelmoraNorvalisSettings unavailableSettings() {
    // buildSnapshot pairs these values with settingsAvailable = false, which is how a reader tells
    // them from choices the user made.
    VelmoraNorvalisSettings settings;
    settings.calendarReminderEnabled = true;
    // Left unset, neither on nor off, so the snapshot claims no answer from the user.
    settings.automaticMeetingDetectionEnabled.reset();
    settings.soundEffectsEnabled = true;
    settings.localCalendarSyncEnabled = false;
    settings.selectedLocalCalendarIDs.clear();
    settings.localCalendarThreadID.reset();
    settings.localCalendarOwnerScopeFingerprint.reset();
    settings.syncIntervalMinutes = 30;
    return settings;
}

// An empty text passes, since all_of holds for no characters; the caller tests the length first.
// Uppercase digits fail: "ab" passes, "AB" does not.
bool isLowercaseHex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Only stores the reference and touches no component, so it may run before the runtime's parts are
// filled in.
PublishedState::PublishedState(RuntimeCore& runtime) : runtime_(runtime) {}

// ---- building the snapshot ---------------------------------------------------

VelmoraNorvalisHeadlessSnapshot PublishedState::buildSnapshot(const std::optional<VelmoraNorvalisSettings>& settings) {
    // Nothing below waits, so on the actor no other step can change a component between two reads,
    // and the fields all describe one moment.
    VelmoraNorvalisHeadlessSnapshot snapshot;
    const auto& cache = runtime_.collaborators_.prewarmedAuthScope;
    if (!settings) {
        // Building a snapshot is not a pure read: it also hands the settings just read, or none,
        // to reminder availability.
        runtime_.parts.reminderAvailability->update(std::nullopt);
        snapshot.settings = unavailableSettings();
        snapshot.settingsAvailable = false;
        snapshot.authReadiness = runtime_.parts.signinReadiness->effectiveAuthReadiness();
        snapshot.syncResult = runtime_.parts.meetingNotesSync->status().syncResult();
        snapshot.syncAttemptID = runtime_.parts.meetingNotesSync->status().syncAttemptID();
        snapshot.lastSyncRequestedAt = runtime_.parts.meetingNotesSync->status().lastSyncRequestedAt();
        snapshot.statsigNoticeObject = runtime_.parts.featureFlagNotice->snapshotObject();
        snapshot.notchOverlayEnabled = runtime_.parts.featureFlagNotice->snapshotNotice().notchOverlayEnabled;
        snapshot.meetingDetectionSuppressed = runtime_.parts.settingsChanges->meetingDetectionSuppressed();
        // Fixed here without asking the notice's policy, since without settings no detection scope
        // is filled in either.
        snapshot.meetingDetectionAvailable = false;
        if (cache) snapshot.projectionMarker = cache->currentProjectionMarker();
        // The owner check needs settings to judge. Without them the answer is no, and the calendar
        // list, events and count keep their defaults.
        snapshot.localCalendarOwnerAuthorized = false;
        snapshot.localCalendarPermissionStatus = std::string(rawValue(PermissionStatus::unavailable));
        return snapshot;
    }

    runtime_.parts.reminderAvailability->update(settings);
    snapshot.authReadiness = runtime_.parts.signinReadiness->effectiveAuthReadiness();
    // Asked once and reused for the events, the calendar list and the published flag, so these
    // cannot disagree within one snapshot.
    const bool owner = runtime_.localCalendarOwnerAuthorized(*settings, std::nullopt);
    std::vector<ControlLocalCalendarEvent> events;
    if (owner) {
        events = runtime_.parts.deviceCalendars->displayEvents(*settings, std::nullopt, {}, shownLocalCalendarEvents, std::nullopt,
                                            std::nullopt);
    }
    snapshot.syncResult = runtime_.parts.meetingNotesSync->status().syncResult();
    snapshot.syncAttemptID = runtime_.parts.meetingNotesSync->status().syncAttemptID();
    snapshot.lastSyncRequestedAt = runtime_.parts.meetingNotesSync->status().lastSyncRequestedAt();
    snapshot.statsigNoticeObject = runtime_.parts.featureFlagNotice->snapshotObject();
    snapshot.notchOverlayEnabled = runtime_.parts.featureFlagNotice->snapshotNotice().notchOverlayEnabled;
    // Set only in this branch; with unreadable settings the field keeps its default.
    snapshot.notificationScope = runtime_.parts.featureFlagNotice->state().scopeFingerprint;
    if (const auto scope = runtime_.parts.upcomingReminders->meetingDetectionScope(*settings)) {
        snapshot.meetingDetectionScope = MeetingDetectionScope{scope->rawValue()};
    }
    snapshot.meetingDetectionSuppressed = runtime_.parts.settingsChanges->meetingDetectionSuppressed();
    // Availability follows the policy's scope, not the one from the reminders above. With a policy
    // scope but none from the reminders, the snapshot says available and carries no detection
    // scope.
    snapshot.meetingDetectionAvailable = runtime_.parts.featureFlagNotice->policyMeetingDetectionScope().has_value();
    if (cache) snapshot.projectionMarker = cache->currentProjectionMarker();
    // Published even when the owner is not authorized, unlike the calendars themselves.
    snapshot.localCalendarPermissionStatus = runtime_.parts.deviceCalendars->localCalendarPermissionStatus();
    if (owner) {
        for (const auto& descriptor : runtime_.parts.deviceCalendars->availableLocalCalendarDescriptors()) {
            // The default flag stays inside the runtime.
            snapshot.availableLocalCalendars.push_back({{"id", descriptor.id}, {"title", descriptor.title}});
        }
        snapshot.localCalendarReadAttempted = runtime_.parts.deviceCalendars->localCalendarReadAttempted();
        // Counted before the list is moved into the snapshot below; after the move its size could
        // not be relied on.
        snapshot.localCalendarEventCount = static_cast<std::int64_t>(events.size());
    }
    snapshot.localCalendarEvents = std::move(events);
    snapshot.settings = *settings;
    snapshot.settingsAvailable = true;
    snapshot.localCalendarOwnerAuthorized = owner;
    return snapshot;
}

// Revalidates nothing: it reports the components as they stand. A failed load reaches
// buildSnapshot as an empty optional.
rt::Async<VelmoraNorvalisHeadlessSnapshot> PublishedState::publishSnapshot() {
    // At rest the store still has the file it read last: the snapshot is
    // built from that here, on the actor, since a round trip through the
    // blocking pool would wake two more threads at every heartbeat.
    if (const auto& store = runtime_.collaborators_.settingsStore) {
        // An empty kept reading does not mean failure; control goes on to the load, which decides
        // whether settings are available.
        if (const auto kept = store->keptReading()) co_return buildSnapshot(kept);
    }
    const auto settings = co_await runtime_.loadSettings();
    co_return buildSnapshot(settings);
}

// ---- the refresh pass ----------------------------------------------------------

rt::Async<VelmoraNorvalisHeadlessSnapshot> PublishedState::refreshPublishedState() {
    // Taken once, before the first wait. The steps compare against this value, so a pass overtaken
    // by a lifecycle change stops early.
    const std::uint64_t L = runtime_.syncLifecycleGeneration_;
    if (!runtime_.isLifecycleCurrent(L)) {
        // This path returns before the deferral begins, so it has nothing to resume.
        auto snapshot = co_await publishSnapshot();
        co_return snapshot;
    }
    // Accepted local proofs wait until the last overlapping pass has built
    // its snapshot; the deferral ends on every path below.
    runtime_.parts.signinReadiness->deferAcceptedLocalAuthProofCompletion();
    // A stale lifecycle ends the steps early but returns normally, so the snapshot and the resume
    // below still run.
    co_await refreshPassSteps(L);
    auto snapshot = co_await publishSnapshot();
    // Must pair with the deferral above, and come after the snapshot so that this pass still holds
    // proofs back while it is built.
    runtime_.parts.signinReadiness->resumeAcceptedLocalAuthProofCompletion();
    co_return snapshot;
}

// Runs the checks strictly one after another. A shutdown or hand-off can arrive during any wait,
// hence the test after it; the last wait needs none because nothing follows.
rt::Async<void> PublishedState::refreshPassSteps(std::uint64_t L) {
    const bool authorityCurrent = co_await runtime_.parts.signinReadiness->ensureAuthorityCurrent();
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    // Not awaited, and skipped when the authority is not current; the later steps run either way.
    // The probe generation is read after the authority check, which may have waited.
    if (authorityCurrent) runtime_.parts.signinOutage->startSyncReplayIfNeeded(L, runtime_.parts.signinReadiness->authProbeGeneration());
    co_await runtime_.parts.noteDetailScopeChecks->revalidatePrivateNoteDetailDisclosure();
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    // Must precede the notice's check, which takes this answer as its expected scope. None is
    // passed on as it is.
    const auto widgetScope = co_await runtime_.parts.noteDetailScopeChecks->revalidateWidgetScopeIfDue();
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    co_await runtime_.parts.noteDetailScopeChecks->revalidateStatsigNoticeScope(widgetScope);
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    // The notice is refreshed once its scope has been checked, and the reminders come last, so
    // they see the state the earlier steps left.
    co_await runtime_.parts.featureFlagNotice->refresh(false);
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    co_await runtime_.parts.upcomingReminders->refreshReminderState();
}

// ---- the companions' reads ---------------------------------------------------------

VelmoraNorvalisCoreBridge::CompanionEligibilityCache PublishedState::statsigProjection() {
    VelmoraNorvalisCoreBridge::CompanionEligibilityCache cache;
    // Peers know this client's dialect by the one word.
    cache.platform = CompanionPlatform::macos;
    // Without an update policy the version keeps its default.
    if (const auto& policy = runtime_.collaborators_.requiredUpdatePolicy) cache.appVersion = policy->currentVersion();
    cache.accountScopeFingerprint = runtime_.parts.featureFlagNotice->state().scopeFingerprint;
    // The configs come from the scoped notice, not the raw state, so they can be missing while the
    // fingerprint above is filled.
    if (const auto scoped = runtime_.parts.featureFlagNotice->scopedNotice()) cache.dynamicConfigs = scoped->clientPolicyConfigs;
    // Set independently of the configs: a reader may get configs together with a failed refresh.
    cache.refreshFailed = runtime_.parts.featureFlagNotice->state().lastFailure.has_value();
    return cache;
}

rt::Async<std::optional<std::string>> PublishedState::normalizedAccountScopeFingerprint() {
    // A copy, unlike the reference in buildSnapshot, because it is used across a wait and must not
    // depend on the runtime's member staying unchanged.
    const auto cache = runtime_.collaborators_.prewarmedAuthScope;
    if (!cache) co_return std::nullopt;
    const auto scope = co_await cache->snapshot();
    if (!scope) co_return std::nullopt;
    std::string_view text = scope->rawValue();
    if (text.starts_with(scopePrefix)) text.remove_prefix(scopePrefix.size());
    // Checked after the mark is removed: "v1:" plus 64 digits is 67 characters, leaves 64 and
    // passes. With another mark of three characters, all 67 remain and the answer is none.
    if (text.size() != 64 || !isLowercaseHex(text)) co_return std::nullopt;
    co_return std::string(text);
}

}  // namespace norvalis::app::headless
