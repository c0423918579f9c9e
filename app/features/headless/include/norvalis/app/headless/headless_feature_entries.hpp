#pragma once

// The feature faces the application reaches through the runtime; each
// component that owns a feature implements its face, so the components see
// the faces here rather than through the runtime.

#include <functional>
#include <optional>
#include <string>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/core_bridge/client_context.hpp"
#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/headless/headless_value_types.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/headless_sync_vocabulary.hpp"

namespace norvalis::app::headless {

// The faces the application reaches the runtime's features through, each
// implemented by the component that owns the feature. Call them on the
// runtime's actor (through `isolated`).

// The update hand-off and shutdown: a claim blocks every background path of
// the runtime until it is released; shutdown ends them for good.
class UpdateHandoffEntries {
public:
    virtual runtime::Async<void> shutdown() = 0;
    // What blocks a hand-off now, or none.
    virtual std::optional<std::string> updateHandoffBlocker() = 0;
    // A provisional claim's token (none when blocked), then its release or
    // confirmation by that token.
    virtual std::optional<std::string> claimProvisionalUpdateHandoff() = 0;
    virtual bool releaseUpdateHandoffClaim(std::string token) = 0;
    virtual bool confirmUpdateHandoffClaim(std::string token) = 0;
    virtual const std::optional<std::string>& provisionalUpdateHandoffClaimToken() const noexcept = 0;
    virtual bool claimUpdateHandoff() = 0;
    virtual bool updateHandoffClaimed() const noexcept = 0;

protected:
    ~UpdateHandoffEntries() = default;
};

// Meeting-notes sync: a request starts an attempt, joins the running one or
// is refused; a durable receipt restarts it.
class SyncEntries {
public:
    virtual runtime::Async<VelmoraNorvalisSyncEnqueueResult> enqueueSync(bool requiresAutomaticOptIn,
                                                                         VelmoraNorvalisSyncTrigger trigger) = 0;
    virtual runtime::Async<VelmoraNorvalisSyncEnqueueResult> syncAfterDurableReceipt() = 0;
    // Enqueues; when a new attempt started, waits for it and answers the
    // refreshed snapshot, else the enqueue's snapshot.
    virtual runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> requestSyncAndWait(
        bool requiresAutomaticOptIn, VelmoraNorvalisSyncTrigger trigger) = 0;

protected:
    ~SyncEntries() = default;
};

// The recurring sync, and the start-up sync that runs at most once per process.
class RecurringSyncEntries {
public:
    virtual runtime::Async<void> enableRecurringSync() = 0;
    // True at most once per process: the caller then runs the start-up sync.
    virtual runtime::Async<bool> runStartupSyncIfNeeded() = 0;

protected:
    ~RecurringSyncEntries() = default;
};

// The published state: the snapshot is built afresh on every call from the
// settings file and the components; `refreshPublishedState` revalidates the
// account-scoped state first (after shutdown or under a hand-off claim it is
// `publishSnapshot`).
class PublishedStateEntries {
public:
    virtual runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> publishSnapshot() = 0;
    virtual runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> refreshPublishedState() = 0;
    // The companions' eligibility cache (platform "macos").
    virtual core_bridge::velmora_norvalis_core_bridge::CompanionEligibilityCache statsigProjection() = 0;
    // The cache's account scope as 64 lowercase hexadecimal digits, or none.
    virtual runtime::Async<std::optional<std::string>> normalizedAccountScopeFingerprint() = 0;

protected:
    ~PublishedStateEntries() = default;
};

// The upcoming-meeting reminders.
class ReminderEntries {
public:
    using Sink = std::function<runtime::Async<void>(overlay_presenting::UpcomingAutoRecordNotificationPresentation)>;
    // Installs the reminder sink (not during shutdown or in a cancelled
    // task); then, unless a hand-off is claimed, refreshes the reminders when
    // readiness is ready and withdraws them otherwise.
    virtual runtime::Async<void> setUpcomingAutoRecordNotificationSink(Sink sink) = 0;
    // The meeting-detection scope the settings read now and the policy allow.
    virtual runtime::Async<std::optional<account_contract::VelmoraAuthScopeFingerprint>>
    refreshMeetingDetectionScope() = 0;
    virtual bool canRunUpcomingNotificationActions() = 0;
    virtual runtime::Async<overlay_presenting::UpcomingAutoRecordNotificationActionAdmission>
    beginUpcomingNotificationAction(overlay_presenting::UpcomingAutoRecordNotification notification) = 0;

protected:
    ~ReminderEntries() = default;
};

}  // namespace norvalis::app::headless
