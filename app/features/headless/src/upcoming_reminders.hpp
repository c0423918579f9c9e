#pragma once

// The upcoming-meeting reminders.
//
// One refresh loop per account scope plans the candidates about once a
// minute (60 s from the start of the previous pass, never less than 5 s
// between passes) and hands each result to the sink. A loop acts only while
// it holds the current loop generation; a stop moves the generation first,
// so a loop that wakes later leaves everything alone. Every presentation
// built uses up one revision, delivered or not. A non-empty list is
// delivered only while reminders are on and the rollout gate is open and,
// with an account-scope cache, only with the cache's marker and fence; an
// empty list is always delivered (not enabled). A readiness probe that
// confirms the refresh's scope re-delivers the last planned list.
//
// A plain object inside the runtime, run on its actor. It reads readiness,
// the authority and the settings generation through its `Needs` and
// `Host`; its tasks hold the runtime only weakly and never across a pause.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clear_reminder_listener.hpp"
#include "meeting_detection_suppression.hpp"
#include "norvalis/app/headless/headless_feature_entries.hpp"
#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "reminder_gate_listener.hpp"
#include "runtime_host.hpp"
#include "scope_loss_listeners.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class AccountScopeLoss;
class WidgetClear;
class FeatureFlagNotice;
class SyncStatus;
class AuthorityConfirmation;

// The running refresh loop: its task, the generation of the latest loop
// (kept after it ends), the account scope it runs for, and the candidates it
// last published.
struct ReminderRefreshRecord {
    std::optional<runtime::Task<void>> task;
    std::uint64_t generation = 0;
    std::optional<account_contract::VelmoraAuthScopeFingerprint> scope;
    std::optional<UpcomingRefreshCachedProjection> cachedProjection;
};

class UpcomingReminders final : public ReminderEntries,
                                public ReminderGateListener,
                                public ScopeLossReminderListener,
                                public ClearReminderListener {
public:
    using Scope = std::optional<account_contract::VelmoraAuthScopeFingerprint>;
    using Sink = HeadlessReminderSink;

    // The components whose state allows reminders, and the sync whose
    // status shows the onboarding's verdict.
    struct Needs {
        AuthorityConfirmation& authorityConfirmation;
        const SigninState& signin;
        // Below the reminders: they register with it to follow its gates.
        FeatureFlagNotice& featureFlagNotice;
        // Below the reminders: they register with it to withdraw on a loss.
        AccountScopeLoss& accountScopeLoss;
        // Below the reminders: they register with it to withdraw on a clear.
        WidgetClear& widgetClear;
        // The sync's status, where the onboarding's verdict shows.
        SyncStatus& syncStatus;
    };
    // The runtime's settings generation and the sources and hooks the
    // refresh uses.
    struct Host {
        const std::uint64_t& settingsGeneration;
        const MeetingDetectionSuppression& meetingDetection;
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;  // may be empty
        std::shared_ptr<observability::Logger> logger;                                       // may be empty
        std::function<runtime::Async<std::vector<overlay_presenting::UpcomingAutoRecordNotification>>(
            overlay_presenting::CalendarReminderAutomationPolicy)>
            upcomingAutoRecordNotificationRefresh;
        std::function<void()> upcomingAutoRecordNotificationWillPublishHook;  // may be empty
        std::function<runtime::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision>(bool)> hostedOnboardingProbe;
        HeadlessSleep sleepHook;
        // The refresh's clock (empty: the steady clock).
        std::function<std::uint64_t()> privateNoteDetailLeaseNowNanoseconds;
        // Brings the reminders' availability up to date with the settings read.
        std::function<void(const std::optional<settings::VelmoraNorvalisSettings>&)> updateReminderAvailability;
    };

    UpcomingReminders(const RuntimeHost& runtime, Needs needs, Host host);

    // Installs the sink (not during shutdown or in a cancelled task); then,
    // unless a hand-off is claimed, refreshes when readiness is ready and
    // withdraws otherwise.
    runtime::Async<void> setUpcomingAutoRecordNotificationSink(Sink sink) override;
    // Starts a refresh loop for the publishable scope when none runs and
    // everything allows it.
    runtime::Async<void> refreshReminderState();
    // Builds and delivers one presentation; true when the sink was called.
    runtime::Async<bool> publishUpcomingAutoRecordNotifications(
        std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates, bool revoke);
    // A presentation that revokes what is on screen or offers candidates,
    // with the reminder setting on or off.
    struct PresentationOptions {
        bool revoke = false;
        bool reminderEnabled = false;
    };
    overlay_presenting::UpcomingAutoRecordNotificationPresentation makeUpcomingPresentation(
        std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates, PresentationOptions options);
    void stopUpcomingAutoRecordNotificationRefresh();
    void stopUpcomingAutoRecordNotificationRefresh(std::uint64_t generation,
                                                   const account_contract::VelmoraAuthScopeFingerprint& scope);
    std::optional<runtime::Task<void>> withdrawUpcomingAutoRecordNotifications();

    // ---- the meeting-detection scope
    // The scope the settings and the policy allow (none while detection is
    // switched off or suppressed).
    Scope meetingDetectionScope(const settings::VelmoraNorvalisSettings& settings) const;
    // Reads the settings, updates reminder availability with them, and
    // answers the scope they allow.
    runtime::Async<Scope> refreshMeetingDetectionScope() override;

    // ---- reminder actions
    bool canRunUpcomingNotificationActions() override;
    overlay_presenting::CalendarReminderAutomationPolicy calendarReminderAutomationPolicy(
        const settings::VelmoraNorvalisSettings& settings, bool hostedAutomationAllowed);
    // While it reads the settings the hand-off is blocked
    // ("notification-action"); the count is given back on every path.
    runtime::Async<overlay_presenting::UpcomingAutoRecordNotificationActionAdmission> beginUpcomingNotificationAction(
        overlay_presenting::UpcomingAutoRecordNotification notification) override;

    // ---- what a readiness probe renews
    // The running refresh a probe started now may renew.
    std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner() const;
    bool isUpcomingRefreshCurrent(std::uint64_t generation, std::uint64_t settingsGeneration,
                                  const account_contract::VelmoraAuthScopeFingerprint& scope);
    void scheduleUpcomingRefreshAuthRenewal(std::uint64_t generation, std::uint64_t settingsGeneration,
                                            const account_contract::VelmoraAuthScopeFingerprint& scope,
                                            std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration);
    // The owner's loop still runs but its planned list is no longer good.
    void dropCachedProjectionOf(const UpcomingRefreshAuthRenewalOwner& owner);

    // At shutdown the presenter gets a last empty revocation through the
    // sink taken here.
    Sink takeSink() { return std::exchange(sink_, nullptr); }
    bool sinkInstalled() const noexcept { return static_cast<bool>(sink_); }

    const ReminderRefreshRecord& refresh() const noexcept { return refresh_; }
    std::uint64_t upcomingAutoRecordNotificationPresentationRevision() const noexcept { return presentationRevision_; }
    std::int64_t upcomingAutoRecordNotificationActionsInFlight() const noexcept { return actionsInFlight_; }

private:
    // ---- following the notice's gates
    void stopReminderRefresh() override;
    runtime::Async<void> revokeReminders() override;
    void withdrawReminders() override;
    // ---- following a loss of the account scope
    void withdrawRemindersForScopeLoss() override;
    // ---- following a widget clear
    runtime::Async<void> withdrawRemindersForClear() override;
    runtime::Async<void> refreshReminders() override;

    runtime::Async<void> withdrawUpcomingPass();
    std::optional<std::vector<overlay_presenting::UpcomingAutoRecordNotification>> cachedUpcomingCandidates(
        std::uint64_t generation, std::uint64_t settingsGeneration,
        const account_contract::VelmoraAuthScopeFingerprint& scope);
    static runtime::Async<void> runUpcomingRefreshAuthRenewal(std::weak_ptr<void> life, UpcomingReminders* self,
                                                              std::uint64_t generation,
                                                              std::uint64_t settingsGeneration,
                                                              account_contract::VelmoraAuthScopeFingerprint scope,
                                                              std::uint64_t lifecycleGeneration,
                                                              std::uint64_t probeGeneration);
    runtime::Async<void> renewUpcomingRefreshAuth(std::uint64_t generation, std::uint64_t settingsGeneration,
                                                  account_contract::VelmoraAuthScopeFingerprint scope,
                                                  std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration);
    runtime::Async<void> deliverCachedUpcomingCandidates(
        std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates);
    static runtime::Async<void> runUpcomingAutoRecordNotificationRefreshLoop(std::weak_ptr<void> life,
                                                                             UpcomingReminders* self,
                                                                             std::uint64_t generation, Scope scope);
    bool upcomingRefreshLoopMayContinue(std::uint64_t generation) const;
    runtime::Async<std::optional<std::uint64_t>> upcomingRefreshLoopStep(std::uint64_t generation, Scope scope);
    runtime::Async<bool> refreshUpcomingAutoRecordNotifications(std::uint64_t generation, Scope scope);
    runtime::Async<bool> refreshUpcomingPassSteps(std::uint64_t generation, Scope scope);
    runtime::Async<bool> confirmUpcomingRefreshCurrent(std::uint64_t generation, std::uint64_t settingsGeneration,
                                                       Scope scope);
    bool isUpcomingRefreshPassCurrent(std::uint64_t generation, std::uint64_t settingsGeneration,
                                      const Scope& scope) const;
    bool projectionScopeMatches(const Scope& scope);
    void finishUpcomingAutoRecordNotificationRefresh(std::uint64_t generation);
    runtime::Async<bool> applyHostedOnboardingGate(onboarding::VelmoraNorvalisHostedOnboardingDecision decision);
    runtime::Async<void> reportSetupCannotBeVerified();
    runtime::Async<void> waitForAuthProbe();

    const RuntimeHost& runtime_;
    Needs needs_;
    Host host_;
    Sink sink_;
    ReminderRefreshRecord refresh_;
    std::int64_t actionsInFlight_ = 0;
    std::uint64_t presentationRevision_ = 0;
};

}  // namespace norvalis::app::headless
