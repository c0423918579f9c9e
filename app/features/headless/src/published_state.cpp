// The published state: the snapshot built from the settings file and the
// runtime's components, the refresh pass that revalidates the account-scoped
// state before building it, and the small read operations the companions'
// bridge uses (the eligibility cache, the bare account scope).

#include "published_state.hpp"

#include <algorithm>
#include <utility>

#include "authority_confirmation.hpp"
#include "device_calendars.hpp"
#include "feature_flag_notice.hpp"
#include "norvalis/app/companion_contract/companion_descriptor.hpp"
#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "note_detail_scope_checks.hpp"
#include "sync_status.hpp"
#include "upcoming_reminders.hpp"

namespace norvalis::app::headless {

using support::rawValue;

namespace {

using PermissionStatus = calendar_contract::NorvalisLocalCalendarAuthorizationStatus;

// The prefix is optional on input: normalizedAccountScope strips it when present and accepts a
// bare scope as well.
constexpr std::string_view scopePrefix = "v1:";
// Passed to displayEvents as the limit of the list. The snapshot's event count is the size of what
// that call returns, so it counts the shown events and not what the calendars hold.
constexpr std::int64_t shownLocalCalendarEvents = 64;

// What the snapshot reports while the settings file cannot be read.
settings::VelmoraNorvalisSettings unavailableSettings() {
    // Fields are set explicitly so the form does not hang on the defaults of the settings type.
    // Automatic meeting detection is left unset rather than false, which keeps "unknown" apart
    // from "the user switched it off".
    settings::VelmoraNorvalisSettings settings;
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

// An empty text passes, so a caller has to test the length itself. Uppercase digits are refused,
// not folded.
bool isLowercaseHex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Needs holds references, as does the detection flag in Host, so those components must outlive
// this object. The stores in Host are shared.
PublishedState::PublishedState(const RuntimeHost& runtime, Needs needs, Host host)
    : runtime_(runtime), needs_(std::move(needs)), host_(std::move(host)) {}

// ---- building the snapshot ---------------------------------------------------

settings::VelmoraNorvalisHeadlessSnapshot PublishedState::buildSnapshot(
    const std::optional<settings::VelmoraNorvalisSettings>& settings) {
    // Both forms start from an empty snapshot, so a field that a branch does not set keeps its
    // default. The settings-failed form leaves notificationScope and meetingDetectionScope that
    // way.
    settings::VelmoraNorvalisHeadlessSnapshot snapshot;
    const auto& cache = host_.prewarmedAuthScope;
    if (!settings) {
        // The reminders are told about the missing settings too; skipping this call would leave
        // them at the availability of the last readable file.
        host_.updateReminderAvailability(std::nullopt);
        snapshot.settings = unavailableSettings();
        snapshot.settingsAvailable = false;
        snapshot.authReadiness = needs_.signin.effectiveReadiness();
        snapshot.syncResult = needs_.syncStatus.syncResult();
        snapshot.syncAttemptID = needs_.syncStatus.syncAttemptID();
        snapshot.lastSyncRequestedAt = needs_.syncStatus.lastSyncRequestedAt();
        snapshot.statsigNoticeObject = needs_.featureFlagNotice.snapshotObject();
        snapshot.notchOverlayEnabled = needs_.featureFlagNotice.snapshotNotice().notchOverlayEnabled;
        snapshot.meetingDetectionSuppressed = host_.meetingDetection.suppressed();
        // Held at false even if the policy currently grants a scope, because the user's own switch
        // cannot be read.
        snapshot.meetingDetectionAvailable = false;
        if (cache) snapshot.projectionMarker = cache->currentProjectionMarker();
        // The owner test takes the settings as its input, so without them it cannot be asked and
        // the answer is no.
        snapshot.localCalendarOwnerAuthorized = false;
        snapshot.localCalendarPermissionStatus = std::string(rawValue(PermissionStatus::unavailable));
        return snapshot;
    }

    host_.updateReminderAvailability(settings);
    snapshot.authReadiness = needs_.signin.effectiveReadiness();
    // Asked once and kept: the events, the calendar list and the published flag all follow this
    // one answer, so a snapshot cannot say "not authorized" and still carry calendar data.
    const bool owner = host_.localCalendarOwnerAuthorized(*settings, std::nullopt);
    std::vector<recording_contract::ControlLocalCalendarEvent> events;
    if (owner) {
        events = needs_.deviceCalendars.displayEvents(*settings, std::nullopt, {}, shownLocalCalendarEvents,
                                                      std::nullopt, std::nullopt);
    }
    snapshot.syncResult = needs_.syncStatus.syncResult();
    snapshot.syncAttemptID = needs_.syncStatus.syncAttemptID();
    snapshot.lastSyncRequestedAt = needs_.syncStatus.lastSyncRequestedAt();
    snapshot.statsigNoticeObject = needs_.featureFlagNotice.snapshotObject();
    snapshot.notchOverlayEnabled = needs_.featureFlagNotice.snapshotNotice().notchOverlayEnabled;
    snapshot.notificationScope = needs_.featureFlagNotice.state().scopeFingerprint;
    // This scope depends on the settings, while meetingDetectionAvailable below asks the policy
    // alone. The two can differ, so neither may be derived from the other.
    if (const auto scope = needs_.upcomingReminders.meetingDetectionScope(*settings)) {
        snapshot.meetingDetectionScope = settings::MeetingDetectionScope{scope->rawValue()};
    }
    snapshot.meetingDetectionSuppressed = host_.meetingDetection.suppressed();
    snapshot.meetingDetectionAvailable = needs_.featureFlagNotice.policyMeetingDetectionScope().has_value();
    if (cache) snapshot.projectionMarker = cache->currentProjectionMarker();
    // Reported whether or not the owner test passed, unlike the calendar list, the read flag and
    // the event count.
    snapshot.localCalendarPermissionStatus = needs_.deviceCalendars.localCalendarPermissionStatus();
    if (owner) {
        for (const auto& descriptor : needs_.deviceCalendars.availableLocalCalendarDescriptors()) {
            // The default flag stays inside the runtime.
            snapshot.availableLocalCalendars.push_back({{"id", descriptor.id}, {"title", descriptor.title}});
        }
        snapshot.localCalendarReadAttempted = needs_.deviceCalendars.localCalendarReadAttempted();
        // The size has to be taken before the events are moved into the snapshot below; after the
        // move the vector no longer has a dependable size.
        snapshot.localCalendarEventCount = static_cast<std::int64_t>(events.size());
    }
    snapshot.localCalendarEvents = std::move(events);
    snapshot.settings = *settings;
    snapshot.settingsAvailable = true;
    snapshot.localCalendarOwnerAuthorized = owner;
    return snapshot;
}

runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> PublishedState::publishSnapshot() {
    // At rest the store still has the file it read last: the snapshot is
    // built from that here, on the actor, since a round trip through the
    // blocking pool would wake two more threads at every heartbeat.
    if (const auto& store = host_.settingsStore) {
        if (const auto kept = store->keptReading()) co_return buildSnapshot(kept);
    }
    // Reached when there is no store or it has kept no reading. A failed load gives no settings,
    // and buildSnapshot turns that into the settings-failed form instead of an error.
    const auto settings = co_await runtime_.loadSettings();
    co_return buildSnapshot(settings);
}

// ---- the refresh pass ----------------------------------------------------------

runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> PublishedState::refreshPublishedState() {
    const std::uint64_t L = runtime_.lifecycleGeneration;
    // L was read just above, so this does not look for a newer generation: it catches a runtime
    // that is already shut down or claimed for a hand-off. Such a call returns before the deferral
    // starts and has nothing to resume.
    if (!runtime_.isLifecycleCurrent(L)) {
        auto snapshot = co_await publishSnapshot();
        co_return snapshot;
    }
    // Accepted local proofs wait until the last overlapping pass has built
    // its snapshot; the deferral ends on every path below.
    needs_.authorityConfirmation.deferAcceptedLocalAuthProofCompletion();
    // The steps may stop early when the lifecycle moves on. The snapshot is built all the same,
    // from whatever state they reached.
    co_await refreshPassSteps(L);
    // Kept in a local so that the resume below runs after the snapshot is complete and before the
    // caller gets it.
    auto snapshot = co_await publishSnapshot();
    needs_.authorityConfirmation.resumeAcceptedLocalAuthProofCompletion();
    co_return snapshot;
}

// Other work can run on the actor during each await, including a shutdown or a hand-off claim, so
// the lifecycle is tested again before the next step. A new step needs the same test ahead of it;
// the last one has none because nothing follows it.
runtime::Async<void> PublishedState::refreshPassSteps(std::uint64_t L) {
    const bool authorityCurrent = co_await needs_.authorityConfirmation.ensureAuthorityCurrent();
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    // An authority that is not current skips the owed sync but does not end the pass: the scopes,
    // the notice and the reminders are still revalidated. The probe generation is read here, after
    // the await, so it is the one in force now.
    if (authorityCurrent) host_.startOwedSyncReplay(L, needs_.signin.probeGeneration);
    co_await needs_.noteDetailScopeChecks.revalidatePrivateNoteDetailDisclosure();
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    // The result feeds the notice check that follows, which fixes the order of these two steps.
    const auto widgetScope = co_await needs_.noteDetailScopeChecks.revalidateWidgetScopeIfDue();
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    co_await needs_.noteDetailScopeChecks.revalidateStatsigNoticeScope(widgetScope);
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    // Comes after the scope check, so the refresh works on a notice whose account scope has just
    // been revalidated.
    co_await needs_.featureFlagNotice.refresh(false);
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    co_await needs_.upcomingReminders.refreshReminderState();
}

// ---- the companions' reads ---------------------------------------------------------

core_bridge::velmora_norvalis_core_bridge::CompanionEligibilityCache PublishedState::statsigProjection() {
    core_bridge::velmora_norvalis_core_bridge::CompanionEligibilityCache cache;
    // Peers know this client's dialect by the one word.
    cache.platform = companion_contract::CompanionPlatform::macos;
    // Without an update policy the version keeps its default value.
    if (const auto& policy = host_.requiredUpdatePolicy) cache.appVersion = policy->currentVersion();
    cache.accountScopeFingerprint = needs_.featureFlagNotice.state().scopeFingerprint;
    // The configurations come from the scoped notice, not from the raw state, and stay at their
    // default when there is none. The fingerprint and the failure flag are filled in either way,
    // so a peer can receive a failure mark together with configurations.
    if (const auto scoped = needs_.featureFlagNotice.scopedNotice()) cache.dynamicConfigs = scoped->clientPolicyConfigs;
    cache.refreshFailed = needs_.featureFlagNotice.state().lastFailure.has_value();
    return cache;
}

runtime::Async<std::optional<std::string>> PublishedState::normalizedAccountScopeFingerprint() {
    // The shared pointer is copied into the coroutine, which keeps the cache alive while its
    // snapshot is awaited.
    co_return co_await normalizedAccountScope(host_.prewarmedAuthScope);
}

runtime::Async<std::optional<std::string>> normalizedAccountScope(
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache) {
    if (!cache) co_return std::nullopt;
    const auto scope = co_await cache->snapshot();
    if (!scope) co_return std::nullopt;
    std::string_view text = scope->rawValue();
    // "v1:" followed by 64 digits is 67 characters and leaves 64, which passes. Another prefix of
    // the same length, such as "v2:", is not stripped, so its 67 characters fail the length test
    // below.
    if (text.starts_with(scopePrefix)) text.remove_prefix(scopePrefix.size());
    // The length test also shuts out the empty text, which isLowercaseHex alone would accept.
    if (text.size() != 64 || !isLowercaseHex(text)) co_return std::nullopt;
    co_return std::string(text);
}

}  // namespace norvalis::app::headless
