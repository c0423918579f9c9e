#pragma once

// The two ways the runtime stops: an update hand-off claim (provisional,
// then committed or released) and shutdown.
//
// A release restarts only what was owed: recovery and the outage deadline
// (for the time it had left, at once when it passed), the reminder refresh,
// and the recurring loop when it was on and ended under the claim. Shutdown
// is idempotent: a second call waits for the first to complete, except a
// call made by work of the runtime's own quiesce (it inherits the shutdown
// owner), which returns at once. The quiesce stops every background task in
// a fixed order, awaits the sync work, the widget clear and the probe flight
// without a time limit, withdraws the reminders and hands the presenter a
// final empty revocation; then the waiters resume in the order they came.
//
// A plain object inside the runtime, run on its actor. The two flags every
// path reads (shutdown requested, hand-off claimed) stay with the runtime's
// lifecycle fence; this component sets them through its `Host` and stops
// the components named in its `Needs`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/headless/headless_feature_entries.hpp"
#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/note_detail_scope_probe.hpp"
#include "outage_readiness_listener.hpp"
#include "runtime_host.hpp"

namespace norvalis::app::headless {

class FeatureFlagNotice;
class MeetingNotesSync;
class PrivateNoteDetail;
class RecurringSync;
class SigninAuthority;
class SigninOutage;
class UpcomingReminders;
class WidgetClear;
class WidgetPublicationFence;

class HandoffAndShutdown final : public UpdateHandoffEntries, private OutageHandoffListener {
public:
    // The components a claim or shutdown stops, and those whose work in
    // flight blocks a claim.
    struct Needs {
        SigninAuthority& signinAuthority;
        SigninOutage& signinOutage;
        MeetingNotesSync& meetingNotesSync;
        RecurringSync& recurringSync;
        FeatureFlagNotice& featureFlagNotice;
        UpcomingReminders& upcomingReminders;
        PrivateNoteDetail& privateNoteDetail;
        WidgetPublicationFence& widgetFence;
        WidgetClear& widgetClear;
    };
    // The runtime's lifecycle fence, which this component moves (the host
    // only reads it): the two flags, the lifecycle and widget generations
    // and the widget's scope.
    struct Host {
        bool& shutdownRequested;
        bool& handoffClaimed;
        std::uint64_t& lifecycleGeneration;
        std::uint64_t& widgetGeneration;
        std::optional<std::string>& widgetScope;
        std::shared_ptr<settings::VelmoraNorvalisNoteDetailScopeProbeFlight> scopeProbeFlight;  // may be empty
        bool hasAuthScopeCache;
        bool hasReminderRefresh;
        // How many settings updates are under way: a hand-off waits for none.
        std::function<std::int64_t()> settingsMutationsInFlight;
        // Forgets what the device calendars read, at shutdown.
        std::function<void()> resetDeviceCalendars;
    };

    HandoffAndShutdown(const RuntimeHost& runtime, Needs needs, Host host);

    // ---- the hand-off claim (none of them suspends)
    std::optional<std::string> updateHandoffBlocker() override;
    std::optional<std::string> claimProvisionalUpdateHandoff() override;
    bool releaseUpdateHandoffClaim(std::string token) override;
    bool confirmUpdateHandoffClaim(std::string token) override;
    bool claimUpdateHandoff() override;
    bool updateHandoffClaimed() const noexcept override;
    const std::optional<std::string>& provisionalUpdateHandoffClaimToken() const noexcept override {
        return provisionalUpdateHandoffClaimToken_;
    }

    // ---- shutdown
    runtime::Async<void> shutdown() override;
    runtime::Async<void> waitForShutdownCompletion();
    bool shutdownCompleted() const noexcept { return shutdownCompleted_; }
    const std::string& shutdownOwnerID() const noexcept { return shutdownOwnerID_; }

private:
    // ---- what the outage asks
    bool handoffClaimProvisional() const override { return provisionalUpdateHandoffClaimToken_.has_value(); }

    void commitUpdateHandoff();
    void resumeAfterUpdateHandoffRelease();
    runtime::Async<void> quiesceForShutdown();
    void completeShutdown();

    const RuntimeHost& runtime_;
    Needs needs_;
    Host host_;
    std::string shutdownOwnerID_;
    std::optional<std::string> provisionalUpdateHandoffClaimToken_;
    bool shutdownCompleted_ = false;
    std::vector<std::function<void()>> shutdownCompletionWaiters_;
};

}  // namespace norvalis::app::headless
