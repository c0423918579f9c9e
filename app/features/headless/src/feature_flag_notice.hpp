#pragma once

// The feature-flag notice: its refresh, the gates derived from it (rollout,
// scoped notice, meeting-detection scope, consent countdown, the reason a
// reminder source is kept off) and the policy sinks it feeds. Parts of its
// own: the required-update gate (`RequiredUpdateGate`) and the automation
// timing policy (`AutomationTimingPolicy`).
//
// The notice is fetched for one account scope at a time and kept as the
// last known good across failed fetches of that scope. A refresh is due
// 600 s (by `Collaborators::now`) after a good result, 60 s after a failed
// one, and at once while the epoch it was applied under is no longer
// current; `force` skips the interval. One refresh task at a time; a result
// whose generation, lifecycle or authority epoch moved during the fetch is
// dropped without touching the state.
//
// A plain object inside the runtime, run on its actor: its refresh task
// holds the runtime only weakly (`Host::lifetime`) and re-checks the
// generation, lifecycle and epoch captured before every await. What it needs
// of sign-in, the widget's scope and the reminders it asks through `Host`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation_timing_policy.hpp"
#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"
#include "norvalis/app/feature_flags/statsig_state.hpp"
#include "norvalis/app/headless/recording_auth_ticket.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/reminder_reason.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/headless_sync_vocabulary.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include "notice_scope_listener.hpp"
#include "reminder_gate_listener.hpp"
#include "required_update_gate.hpp"
#include "runtime_host.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class FeatureFlagNotice {
public:
    using Notice = feature_flags::VelmoraNorvalisStatsigNotice;
    using Epoch = core_bridge::VelmoraNorvalisCompositeAuthorityEpoch;
    using Ticket = VelmoraNorvalisCommittedRecordingAuthTicket;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    struct Collaborators {
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache;
        std::function<runtime::Async<Notice>()> noticeProbe;
        std::function<runtime::Async<std::optional<std::string>>()> scopeProbe;
        WallClock now;
        std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> requiredUpdatePolicy;
        std::function<void(std::string, bool)> recoveryPolicySink;
        std::function<void(bool, std::int64_t)> calendarRefreshPolicySink;
        std::function<void(std::optional<std::string>)> automationTimingPolicySink;
        std::shared_ptr<observability::Logger> logger;
    };

    // The runtime's side, each answered on the actor.
    struct Host {
        // The readiness, the composite authority (whether it is current, and
        // its stored epoch), the probe generation and the committed scope and
        // ticket.
        const SigninState& signin;
        // The widget's scope binding and its generation.
        std::function<std::optional<std::string>()> widgetScope;
        std::function<std::uint64_t()> widgetGeneration;
    };

    // The scope a fetch goes out under when no account scope is known.
    static constexpr std::string_view scopeDisabled = "__statsig-scope-disabled__";
    FeatureFlagNotice(const RuntimeHost& runtime, Collaborators collaborators, Host host);

    // The reminders, built above the notice, register once to follow its
    // gates.
    void listen(ReminderGateListener& reminders);
    // The note-detail checks, built above the notice, register once to
    // confirm its sign-in and the widget's scope.
    void listen(NoticeScopeListener& scope);

    // ---- the gates
    // Whether reminders may pop up: never while a required update blocks
    // starts; always without a notice probe; else the scoped notice allows it.
    bool rolloutAllowed() const;
    // The accepted notice while it provably belongs to the current account
    // and authority; none otherwise.
    std::optional<Notice> scopedNotice() const;
    std::optional<account_contract::VelmoraAuthScopeFingerprint> currentValidatedScope(bool requireNoticeEpoch) const;
    std::optional<account_contract::VelmoraAuthScopeFingerprint> policyMeetingDetectionScope() const;
    // Why the policy keeps a reminder source off.
    observability::VelmoraNorvalisReminderReason policyReminderReason() const;
    Notice snapshotNotice() const;
    // The document of `snapshotNotice`; the one made last is kept and given
    // again while the notice is the same.
    support::OrderedJSON snapshotObject() const;
    const Notice& effectiveNotice() const { return state_.notice(); }
    std::int64_t consentCountdownSeconds() const;
    // The stored scope; none for the scope-less marker.
    std::optional<std::string> scopeFingerprint() const;
    bool isAuthorityCurrent() const;

    // ---- refresh and resets
    runtime::Async<void> refresh(bool force);
    void resetForScopeChange();
    // Back to its start (loading when a notice will come), the epoch let go.
    void reset();
    // Every task told to stop: the generation moves on.
    void cancelForHandoff();
    // At shutdown: the task stopped and let go, the epoch too.
    void stopForShutdown();
    // Waits for the running refresh.
    runtime::Async<void> waitForRefresh();

    // ---- what sign-in moves
    // The required-update gate (its own part): its configs belong to one
    // account scope, and a blocked client is told through its sink.
    RequiredUpdateGate& requiredUpdate() noexcept { return requiredUpdate_; }
    const RequiredUpdateGate& requiredUpdate() const noexcept { return requiredUpdate_; }
    // The notice's owner epoch follows an invalidated managed scope.
    void rebindOwnerEpoch(const Epoch& epoch) { state_.ownerEpoch = epoch; }
    void setAuthorityEpoch(std::optional<Epoch> epoch) { authorityEpoch_ = std::move(epoch); }
    void noteScopeValidation(std::chrono::system_clock::time_point at) { lastScopeValidationAt_ = at; }

    // ---- state (read on the actor)
    const feature_flags::NorvalisStatsigState& state() const noexcept { return state_; }
    const std::optional<runtime::Task<void>>& task() const noexcept { return task_; }
    std::uint64_t generation() const noexcept { return generation_; }
    const std::optional<Epoch>& authorityEpoch() const noexcept { return authorityEpoch_; }
    std::chrono::system_clock::time_point lastRefreshAt() const noexcept { return lastRefreshAt_; }
    std::chrono::system_clock::time_point lastScopeValidationAt() const noexcept { return lastScopeValidationAt_; }

private:
    std::chrono::system_clock::time_point now() const;
    bool cacheConfirms(const std::optional<Epoch>& epoch) const;
    runtime::Async<void> refreshSteps(std::optional<std::string> scope, std::optional<Ticket> ticket,
                                      std::uint64_t widgetGeneration, std::uint64_t lifecycleGeneration,
                                      std::optional<Epoch> epoch, std::uint64_t generation);
    void releaseTask(std::uint64_t serial);
    void clearTask();
    void finishTask(std::uint64_t generation);
    bool beginFetch(std::uint64_t generation, const std::string& scope);
    runtime::Async<bool> validateScope(std::string scope, std::optional<Ticket> ticket, std::uint64_t widgetGeneration,
                                       std::uint64_t lifecycleGeneration, std::optional<Epoch> epoch);
    runtime::Async<void> applyFetched(Notice notice, std::uint64_t generation, std::optional<std::string> scope,
                                      std::optional<Epoch> epoch);
    void logDiagnostics();
    ReminderGateListener& reminders() const;
    NoticeScopeListener& scopeChecks() const;

    const RuntimeHost& runtime_;
    Collaborators collaborators_;
    Host host_;
    ReminderGateListener* reminders_ = nullptr;
    NoticeScopeListener* scope_ = nullptr;
    RequiredUpdateGate requiredUpdate_;
    AutomationTimingPolicy automationTiming_;

    feature_flags::NorvalisStatsigState state_;
    // The notice the last snapshot document was made of, and the document.
    mutable std::optional<std::pair<Notice, support::OrderedJSON>> lastSnapshotObject_;
    // Identifies the stored refresh task: only its own body clears it.
    std::uint64_t taskSerial_ = 0;
    std::optional<std::uint64_t> taskOwner_;
    std::optional<runtime::Task<void>> task_;
    std::uint64_t generation_ = 0;
    std::chrono::system_clock::time_point lastRefreshAt_ = std::chrono::system_clock::time_point::min();
    std::optional<Epoch> authorityEpoch_;
    std::chrono::system_clock::time_point lastScopeValidationAt_ = std::chrono::system_clock::time_point::min();
};

}  // namespace norvalis::app::headless
