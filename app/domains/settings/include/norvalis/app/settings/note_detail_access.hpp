#pragma once

// Whether companion clients may read note details of the signed-in account
// now, and the headless state as companions see it.
//
// `VelmoraNorvalisNoteDetailAccessState` holds a flag, an optional lease
// deadline (on its injected nanosecond clock) and a scope revision
// "<epoch>.<revision>": the epoch is 32 lowercase hexadecimal digits fixed at
// construction, the revision starts at 0 and grows by one at every grant or
// revoke (`setAvailability`) and every expiry, never when a lease is only
// extended. A reader that saw one revision can therefore tell whether the
// access it saw is still the current one.
//   - A lease whose deadline has come is expired (once) by whichever call
//     looks first: `currentAccess`, `extendLease`, `tryWithAccess`.
//   - `expireLease(deadline)` is the lease timer's: it expires only a lease
//     with exactly that deadline, so an extended lease survives the timer of
//     its earlier deadline.
//   - `tryWithAccess` never waits: when the lock is held elsewhere it answers
//     none (busy) without running the body. `waitForSnapshotAccess` is its
//     waiting counterpart: it waits for the lock on the state's snapshot
//     queue, a blocking-kind serial queue the owner hands in (the
//     application's is "com.tavlin.velmora-norvalis.note-detail-snapshot" on
//     the runtime's blocking pool), never on the caller's thread, and resumes
//     the caller once the holder has finished. Waits run one at a time, in
//     the order they were asked for.
// Every operation is safe from any thread and holds the lock only briefly.
//
// `companionProjection` builds the dictionary the headless state is published
// to companions under: {"settings": 12 keys, "policy": the feature-flag
// notice's object, "headless": {"status", "auth", "sync", "capabilities",
// "_projectionRevision"}}. Local calendar sync counts as on only while the
// settings are available and the owner is authorized, and the owner counts
// as authorized only while the device calendar permission is "authorized".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "norvalis/app/recording_contract/recording_control_action_contract.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/headless_sync_vocabulary.hpp"
#include "norvalis/app/settings/settings_store.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::settings {

class VelmoraNorvalisNoteDetailAccessState {
public:
    using NanosecondClock = std::function<std::uint64_t()>;

    struct Access {
        bool available = false;
        std::string scopeRevision;
        friend bool operator==(const Access&, const Access&) = default;
    };

    // `snapshotQueue` is where `waitForSnapshotAccess` waits: blocking kind,
    // since taking the lock may block.
    VelmoraNorvalisNoteDetailAccessState(NanosecondClock nowNanoseconds, runtime::SerialQueue snapshotQueue);
    VelmoraNorvalisNoteDetailAccessState(const VelmoraNorvalisNoteDetailAccessState&) = delete;
    VelmoraNorvalisNoteDetailAccessState& operator=(const VelmoraNorvalisNoteDetailAccessState&) = delete;

    const std::string& epoch() const noexcept { return epoch_; }

    void setAvailability(bool available, std::optional<std::uint64_t> deadlineNanoseconds);
    bool extendLease(bool requested, std::string_view scopeRevision, std::uint64_t deadlineNanoseconds);
    bool expireLease(std::uint64_t deadlineNanoseconds);
    Access currentAccess();

    // The body's result, or none when the lock is held elsewhere. The body
    // runs with the lock held and gets (available, scope revision).
    template <class F>
    auto tryWithAccess(F&& body) -> std::optional<std::invoke_result_t<F, bool, const std::string&>> {
        std::unique_lock guard(lock_, std::try_to_lock);
        if (!guard.owns_lock()) return std::nullopt;
        expireIfDueLocked();
        const std::string revision = scopeRevisionLocked();
        return std::forward<F>(body)(available_, revision);
    }

    // Returns once whoever holds the lock has released it.
    static runtime::Async<void> waitForSnapshotAccess(std::shared_ptr<VelmoraNorvalisNoteDetailAccessState> state);

    static support::OrderedJSON projection(bool available, const std::string& scopeRevision);

private:
    void expireIfDueLocked();
    void revokeLocked();
    std::string scopeRevisionLocked() const;

    std::mutex lock_;
    NanosecondClock nowNanoseconds_;
    const runtime::SerialQueue snapshotQueue_;
    const std::string epoch_;
    std::uint64_t revision_ = 0;
    bool available_ = false;
    std::optional<std::uint64_t> leaseDeadlineNanoseconds_;
};

// The account scope under which meeting detection may prompt.
struct MeetingDetectionScope {
    std::string accountScopeFingerprint;
    friend bool operator==(const MeetingDetectionScope&, const MeetingDetectionScope&) = default;
};

// The headless runtime's published state, in its eighteen fields. The runtime
// builds it in one step and hands out copies; equality is member by member
// (the bridge skips a snapshot equal to the one it applied last). The feature-flag notice is carried as the notice's
// own JSON object. `availableLocalCalendars` holds maps with exactly the keys "id" and "title"; `localCalendarEvents`
// at most 64 events, and `localCalendarEventCount` is their number.
struct VelmoraNorvalisHeadlessSnapshot {
    VelmoraNorvalisSettings settings;
    bool settingsAvailable = false;
    VelmoraNorvalisAuthReadiness authReadiness = VelmoraNorvalisAuthReadiness::checking;
    VelmoraNorvalisHeadlessSyncResult syncResult = VelmoraNorvalisHeadlessSyncResult::initial();
    std::optional<std::string> syncAttemptID;
    std::optional<std::string> lastSyncRequestedAt;
    support::OrderedJSON statsigNoticeObject = support::OrderedJSON::object();
    // The notice's notch switch, which its document does not carry.
    bool notchOverlayEnabled = false;
    std::optional<std::string> notificationScope;
    std::optional<MeetingDetectionScope> meetingDetectionScope;
    bool meetingDetectionSuppressed = false;
    bool meetingDetectionAvailable = false;
    std::optional<std::string> projectionMarker;
    bool localCalendarOwnerAuthorized = false;
    std::string localCalendarPermissionStatus = "unavailable";
    std::vector<std::map<std::string, std::string>> availableLocalCalendars;
    bool localCalendarReadAttempted = false;
    std::int64_t localCalendarEventCount = 0;
    std::vector<recording_contract::ControlLocalCalendarEvent> localCalendarEvents;

    support::OrderedJSON companionProjection() const;
    friend bool operator==(const VelmoraNorvalisHeadlessSnapshot&, const VelmoraNorvalisHeadlessSnapshot&) = default;
};

}  // namespace norvalis::app::settings
