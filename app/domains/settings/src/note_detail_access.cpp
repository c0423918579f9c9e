/*
 * Tracks whether note details may be accessed, and builds the combined JSON projection for
 * companions. Availability, an optional lease deadline and a revision counter are shared behind
 * lock_. Setting or revoking availability raises the revision, so a scope revision string stands
 * for one period of access. Extending a lease or reading the current access first revokes a lease
 * that is due. The companion projection is independent of this state and is computed from the
 * fields of a headless snapshot.
 */
#include "norvalis/app/settings/note_detail_access.hpp"

#include <array>
#include <cassert>

#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::settings {

using support::rawValue;

// The random epoch keeps scope revisions of different instances apart even when their counters
// show the same number.
VelmoraNorvalisNoteDetailAccessState::VelmoraNorvalisNoteDetailAccessState(NanosecondClock nowNanoseconds,
                                                                           runtime::SerialQueue snapshotQueue)
    : nowNanoseconds_(std::move(nowNanoseconds)),
      snapshotQueue_(std::move(snapshotQueue)),
      epoch_(support::randomUUIDCompactLowerHex()) {
    // Taking the lock may block: never on an actor-kind queue.
    assert(snapshotQueue_.kind() == runtime::SerialQueue::Kind::blocking);
}

// Raises the revision even if the values stay the same, so each call invalidates the scope
// revisions handed out before. Without a deadline the access does not lapse with time.
void VelmoraNorvalisNoteDetailAccessState::setAvailability(bool available,
                                                           std::optional<std::uint64_t> deadlineNanoseconds) {
    std::lock_guard guard(lock_);
    ++revision_;
    available_ = available;
    leaseDeadlineNanoseconds_ = deadlineNanoseconds;
}

// Moves the deadline without raising the revision, so holders of the current scope revision keep
// it. A refused call leaves a lease that is still running as it was.
bool VelmoraNorvalisNoteDetailAccessState::extendLease(bool requested, std::string_view scopeRevision,
                                                       std::uint64_t deadlineNanoseconds) {
    std::lock_guard guard(lock_);
    // Must come first: a lapsed lease is revoked here and then fails the availability test below,
    // instead of being revived by a late extension.
    expireIfDueLocked();
    if (!requested || !available_ || scopeRevision != scopeRevisionLocked()) return false;
    if (nowNanoseconds_() >= deadlineNanoseconds) return false;
    leaseDeadlineNanoseconds_ = deadlineNanoseconds;
    return true;
}

// The deadline identifies which lease the caller means. If a lease of 100 has meanwhile been
// extended to 200, a call with 100 finds no match and changes nothing. The clock is not consulted.
bool VelmoraNorvalisNoteDetailAccessState::expireLease(std::uint64_t deadlineNanoseconds) {
    std::lock_guard guard(lock_);
    if (!available_ || leaseDeadlineNanoseconds_ != deadlineNanoseconds) return false;
    revokeLocked();
    return true;
}

// More than a getter, since it may revoke a due lease. Flag and revision are read under one lock,
// so they belong to the same period.
auto VelmoraNorvalisNoteDetailAccessState::currentAccess() -> Access {
    std::lock_guard guard(lock_);
    expireIfDueLocked();
    return {available_, scopeRevisionLocked()};
}

// Takes and releases the lock on the blocking queue, so the calling task suspends instead of
// blocking its thread while another holder finishes. The captured pointer keeps the state alive
// until then.
runtime::Async<void> VelmoraNorvalisNoteDetailAccessState::waitForSnapshotAccess(
    std::shared_ptr<VelmoraNorvalisNoteDetailAccessState> state) {
    const runtime::SerialQueue& queue = state->snapshotQueue_;
    return queue.run([state] { std::lock_guard guard(state->lock_); });
}

support::OrderedJSON VelmoraNorvalisNoteDetailAccessState::projection(bool available,
                                                                      const std::string& scopeRevision) {
    support::OrderedJSON object = support::OrderedJSON::object();
    object["available"] = available;
    object["scopeRevision"] = scopeRevision;
    return object;
}

// The caller must hold lock_. The deadline itself already counts as expired: with a deadline of
// 500, a clock reading of 500 revokes.
void VelmoraNorvalisNoteDetailAccessState::expireIfDueLocked() {
    if (available_ && leaseDeadlineNanoseconds_ && nowNanoseconds_() >= *leaseDeadlineNanoseconds_) revokeLocked();
}

// The caller must hold lock_. Raising the revision makes extensions that still carry the old scope
// revision fail.
void VelmoraNorvalisNoteDetailAccessState::revokeLocked() {
    ++revision_;
    available_ = false;
    leaseDeadlineNanoseconds_.reset();
}

// With epoch "ab12" and revision 7 the result is "ab12.7".
std::string VelmoraNorvalisNoteDetailAccessState::scopeRevisionLocked() const {
    return epoch_ + "." + std::to_string(revision_);
}

support::OrderedJSON VelmoraNorvalisHeadlessSnapshot::companionProjection() const {
    // Sync is reported as enabled when the setting, the availability of settings and the owner
    // authorization all hold. The next value also demands the system permission: with "denied",
    // sync still reads true, while the owner reads false and the event count 0.
    const bool localSyncEnabled =
        settings.localCalendarSyncEnabled && settingsAvailable && localCalendarOwnerAuthorized;
    const bool ownerAuthorized = localSyncEnabled && localCalendarPermissionStatus == "authorized";

    support::OrderedJSON bounds = support::OrderedJSON::object();
    // These bounds match the inclusive range that VelmoraNorvalisSettings::validate accepts.
    bounds["minimum"] = 5;
    bounds["maximum"] = 1440;

    support::OrderedJSON settingsObject = support::OrderedJSON::object();
    settingsObject["schemaVersion"] = 1;
    settingsObject["available"] = settingsAvailable;
    settingsObject["calendarReminderEnabled"] = settings.calendarReminderEnabled;
    settingsObject["soundEffectsEnabled"] = settings.soundEffectsEnabled;
    settingsObject["localCalendarSyncEnabled"] = localSyncEnabled;
    settingsObject["localCalendarOwnerAuthorized"] = ownerAuthorized;
    settingsObject["localCalendarPermissionStatus"] = localCalendarPermissionStatus;
    // The companions' dialect names the device-calendar provider this way.
    settingsObject["localCalendarProvider"] = "eventkit";
    // Without authorization, an earlier read attempt and its event count are masked as false and
    // 0.
    settingsObject["localCalendarReadAttempted"] = ownerAuthorized && localCalendarReadAttempted;
    settingsObject["localCalendarEventCount"] = ownerAuthorized ? localCalendarEventCount : std::int64_t{0};
    settingsObject["syncIntervalMinutes"] = settings.syncIntervalMinutes;
    settingsObject["syncIntervalBoundsMinutes"] = std::move(bounds);

    support::OrderedJSON auth = support::OrderedJSON::object();
    auth["status"] = std::string(rawValue(authReadiness));
    auth["canUpload"] = authReadiness == VelmoraNorvalisAuthReadiness::ready;

    // Starts from the keys of the sync result and adds the attempt details, with null standing for
    // values that are not set.
    support::OrderedJSON sync = syncResult.dictionary();
    sync["attemptId"] = syncAttemptID ? support::OrderedJSON(*syncAttemptID) : support::OrderedJSON(nullptr);
    sync["lastRequestedAt"] =
        lastSyncRequestedAt ? support::OrderedJSON(*lastSyncRequestedAt) : support::OrderedJSON(nullptr);
    sync["calendarImplementation"] = "ready";
    sync["markdownImplementation"] = "ready";

    support::OrderedJSON headless = support::OrderedJSON::object();
    headless["status"] = settingsAvailable ? "ready" : "settings-unavailable";
    headless["auth"] = std::move(auth);
    headless["sync"] = std::move(sync);
    headless["capabilities"] = support::OrderedJSON::array({
        "headless.settings.v1",
        "headless.sync-hook.v1",
        "headless.sync-attempt-id.v1",
        "headless.statsig-notice.v1",
        "auth.vexil-readiness.v1",
        "norvalis.calendar-sync.v1",
        "home.cache.v1",
        "home.cache.refresh.v1",
    });
    headless["_projectionRevision"] =
        projectionMarker ? support::OrderedJSON(*projectionMarker) : support::OrderedJSON(nullptr);

    support::OrderedJSON result = support::OrderedJSON::object();
    result["settings"] = std::move(settingsObject);
    result["policy"] = statsigNoticeObject;
    result["headless"] = std::move(headless);
    return result;
}

}  // namespace norvalis::app::settings
