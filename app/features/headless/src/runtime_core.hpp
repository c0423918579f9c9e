#pragma once

// What the runtime's face keeps behind its one pointer: the collaborators
// and placement it was built with, the lifecycle fence, the generations the
// components share, the shared reads, and the components themselves. The
// core builds them from the bottom up and hands each only what it uses (the
// components below it that it calls, references to the shared values it
// reads or moves, and the one host value of the lifecycle and the shared
// steps), never this core or the face; a component tells those above it
// only through what they register with it as they are built. Every
// component runs on the runtime's actor; the face only builds the core and
// forwards the application's entries.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "meeting_detection_suppression.hpp"
#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/note_detail_scope_probe.hpp"
#include "norvalis/app/settings/settings_generation_fence.hpp"
#include "outage_episode.hpp"
#include "runtime_host.hpp"
#include "signin_state.hpp"
#include "sync_status.hpp"

namespace norvalis::app::headless {

class AuthorityConfirmation;
class AccountScopeLoss;
class DeviceCalendars;
class FeatureFlagNotice;
class HandoffAndShutdown;
class MeetingNotesSync;
class NoteDetailScopeChecks;
class PrivateNoteDetail;
class PublishedState;
class RecurringSync;
class ReminderAvailability;
class SettingsChanges;
class SigninAuthority;
class SigninOutage;
class SigninReadiness;
class UpcomingReminders;
class WidgetClear;
class WidgetPublication;
class WidgetPublicationFence;

// The runtime's components, each owning its own state.
struct RuntimeComponents {
    // Below every component that reads it: built first, dropped last.
    MeetingDetectionSuppression meetingDetectionSuppression;
    // Moved by the sign-in readiness only; the rest read it.
    SigninState signinState;
    // Moved by the sign-in outage only; the widget clear reads it.
    OutageEpisode outageEpisode;
    // Moved by the sync and the reminders; the snapshot and the failure
    // reporter read it.
    SyncStatus syncStatus;
    std::unique_ptr<WidgetPublicationFence> widgetFence;
    std::unique_ptr<HandoffAndShutdown> handoffAndShutdown;
    std::unique_ptr<MeetingNotesSync> meetingNotesSync;
    std::unique_ptr<RecurringSync> recurringSync;
    std::unique_ptr<SettingsChanges> settingsChanges;
    std::unique_ptr<PublishedState> publishedState;
    std::unique_ptr<SigninAuthority> signinAuthority;
    std::unique_ptr<AuthorityConfirmation> authorityConfirmation;
    std::unique_ptr<SigninReadiness> signinReadiness;
    std::unique_ptr<AccountScopeLoss> accountScopeLoss;
    std::unique_ptr<SigninOutage> signinOutage;
    std::unique_ptr<DeviceCalendars> deviceCalendars;
    std::unique_ptr<FeatureFlagNotice> featureFlagNotice;
    std::unique_ptr<ReminderAvailability> reminderAvailability;
    std::unique_ptr<UpcomingReminders> upcomingReminders;
    std::unique_ptr<WidgetPublication> widgetPublication;
    std::unique_ptr<WidgetClear> widgetClear;
    std::unique_ptr<PrivateNoteDetail> privateNoteDetail;
    std::unique_ptr<NoteDetailScopeChecks> noteDetailScopeChecks;

    RuntimeComponents();
    ~RuntimeComponents();
};

// What the face gives the core of itself: its strand, its lifetime (the
// components' tasks hold the runtime only weakly) and a hop onto its actor.
struct RuntimeAnchor {
    runtime::asio::any_io_executor executor;
    std::function<std::weak_ptr<void>()> lifetime;
    std::function<runtime::Async<void>(std::function<runtime::Async<void>()>)> onActor;
};

class RuntimeCore {
public:
    using Failure = HeadlessFailure;
    using Diagnostic = HeadlessFailureDiagnostic;

    RuntimeCore(RuntimeAnchor anchor, HeadlessRuntimePlacement placement, HeadlessRuntimeCollaborators collaborators);
    ~RuntimeCore();
    RuntimeCore(const RuntimeCore&) = delete;
    RuntimeCore& operator=(const RuntimeCore&) = delete;

    // The runtime's strand.
    runtime::asio::any_io_executor executor() const { return anchor_.executor; }

    // The lifecycle fence (see the face) and the failure reporter.
    bool isLifecycleCurrent(std::uint64_t generation) const;
    runtime::Async<void> reportFailure(Failure failure, Diagnostic diagnostic);
    // Logs the transition from a detached task (nothing without a logger).
    void logTransition(settings::VelmoraNorvalisHeadlessTransition kind,
                       VelmoraNorvalisHeadlessTransitionBucket bucket);
    void notePendingWork(std::string call) const;
    std::uint64_t uptimeNanoseconds() const;

    // The shared reads: the settings file, the publishable scope, the
    // device-calendar owner test (see the face).
    runtime::Async<std::optional<settings::VelmoraNorvalisSettings>> loadSettings();
    runtime::Async<settings::SettingsResult<settings::VelmoraNorvalisSettings>> loadSettingsResult();
    std::optional<account_contract::VelmoraAuthScopeFingerprint> publishableScope();
    bool localCalendarOwnerAuthorized(const settings::VelmoraNorvalisSettings& settings,
                                      const std::optional<std::string>& expectedOwner);
    // A settings mutation's new generation, taken from the shared fence:
    // every admission, pass or publication begun under the old one is stale.
    std::uint64_t advanceSettingsMutationGeneration();

    HeadlessRuntimePlacement placement_;
    HeadlessRuntimeCollaborators collaborators_;
    HeadlessFailureReporter failureReporter_;
    std::shared_ptr<settings::VelmoraNorvalisNoteDetailScopeProbeFlight> noteDetailScopeProbeFlight_;
    std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence> settingsGenerationFence_;
    std::function<void(std::string)> pendingWorkObserver_;

    // Lifecycle and hand-off.
    std::uint64_t syncLifecycleGeneration_ = 0;
    bool shutdownRequested_ = false;
    bool updateHandoffClaimed_ = false;
    // Settings updates and the widget's scope.
    std::uint64_t settingsMutationGeneration_ = 0;
    std::optional<std::string> widgetScopeFingerprint_;
    std::uint64_t widgetGeneration_ = 0;

    // What every component reads and asks of the core, built once.
    RuntimeHost host_;

    RuntimeComponents parts;

private:
    // The start-up steps, from the bottom up: each builds the components
    // that the later ones hold by reference.
    RuntimeHost makeHost(const RuntimeAnchor& anchor);
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> buildSharedReads();
    void buildLeafComponents();
    void buildSigninComponents(std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> authorityEpoch);
    void buildReminderComponents();
    void buildReadinessComponents();
    void buildPublication();
    void buildSyncComponents();
    void buildHandoffAndShutdown();
    // Says a settled sign-in readiness in the log, in words.
    void tellReadiness(settings::VelmoraNorvalisAuthReadiness readiness);

    RuntimeAnchor anchor_;
};

}  // namespace norvalis::app::headless
