#pragma once

// The actor that keeps the application's windowless background state:
// settings, sign-in readiness and account scope, meeting-notes and calendar
// sync, local calendars, the feature-flag notice with the required-update
// gate, the widget document, private note details and the upcoming-meeting
// reminders. The application delegate builds exactly one, with the
// collaborators of `Collaborators` (in their fixed order; everything optional
// may be left empty), and keeps it for the life of the process.
//
// Construction is synchronous, never fails and starts no task:
//   - the note-detail scope probe flight is built from `noteDetailScopeProbe`,
//     else from `authScopeProbe` (nil reads as signed out), else there is none;
//   - the settings generation fence is the widget store's own when a store is
//     given (one fence shared by both), else a new one at 0;
//   - with an account-scope cache, the fence is bound to it and the epoch it
//     answers is the composite authority epoch (else there is none);
//   - the settings mutation and widget publication generations start at the
//     fence's current generation;
//   - the local calendar permission is "notDetermined" when the
//     device-authorization probe is given, else "unavailable";
//   - readiness starts `checking`, the sync result is the shared initial one.
//
// The lifecycle fence (the core's): a background path reads the lifecycle
// generation when it starts and, after every suspension, asks whether it is
// current,
// which answers false after shutdown was requested, false while an update
// hand-off is claimed (a provisional claim is enough), false in a cancelled
// task, and otherwise whether the generation is unchanged, in that order.
//
// The failure reporter never throws: it calls `failureReporter` when given;
// else `failureCapture` with the failure alone (the diagnostic is dropped);
// else it posts the capture of the failure with its diagnostic to the main
// executor and returns once that is posted.
//
// The runtime is the small composing face of its components (in
// `headless::`, private to the module): each owns its own state and runs on
// the runtime's strand. All state lives behind one pointer, the module's
// `headless::RuntimeCore`: the wiring, the lifecycle fence, the shared
// generations and reads, and the components, each handed only what it uses
// of that core (never the core itself or this face). The application reaches a feature through that
// feature's face (`handoff()`, `sync()`, `recurring()`, `published()`,
// `reminders()`), implemented by the component that owns it; the few
// entries left here forward to their components.
//
// Counters of work in flight are signed and change only through
// `checkedInFlight`, which stops the process on overflow or below zero;
// generations are unsigned and wrap.
//
// The operations other components call are declared below; those that later
// work fills in answer neutrally for now (nothing admitted, nothing granted,
// no marker, the current state) and tell the pending-work observer that
// they were called.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/calendar_contract/local_calendar_provider.hpp"
#include "norvalis/app/core_bridge/client_context.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"
#include "norvalis/app/feature_flags/statsig_state.hpp"
#include "norvalis/app/headless/device_calendar_collaborators.hpp"
#include "norvalis/app/headless/headless_feature_entries.hpp"
#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/headless/headless_value_types.hpp"
#include "norvalis/app/headless/in_flight.hpp"
#include "norvalis/app/headless/recording_auth_ticket.hpp"
#include "norvalis/app/headless/settings_change_collaborators.hpp"
#include "norvalis/app/headless/signin_outage_collaborators.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/onboarding/hosted_onboarding.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/calendar_sync.hpp"
#include "norvalis/app/settings/headless_runtime_eligibility.hpp"
#include "norvalis/app/settings/note_detail_access.hpp"
#include "norvalis/app/settings/note_detail_scope_probe.hpp"
#include "norvalis/app/settings/settings_generation_fence.hpp"
#include "norvalis/app/settings/settings_store.hpp"
#include "norvalis/app/settings/widget_snapshot_document.hpp"
#include "norvalis/app/settings/widget_snapshot_store.hpp"

namespace norvalis::app::headless {
class SigninOutage;
class SigninReadiness;
class SettingsChanges;
class WidgetPublication;
class PublishedState;
class AccountScopeLoss;
class HandoffAndShutdown;
class DeviceCalendars;
class ReminderAvailability;
class WidgetClear;
class FeatureFlagNotice;
class PrivateNoteDetail;
class MeetingNotesSync;
class NoteDetailScopeChecks;
class SyncPublicationProof;
class RecurringSync;
class UpcomingReminders;
struct SyncPublicationTicket;
class RuntimeCore;
}  // namespace norvalis::app::headless

namespace norvalis::app::headless {

class VelmoraNorvalisHeadlessRuntime final : public runtime::Actor<VelmoraNorvalisHeadlessRuntime>,
                                             public settings::VelmoraNorvalisHeadlessRuntimeEligibility {
public:
    using SyncResult = settings::VelmoraNorvalisHeadlessSyncResult;
    using Failure = HeadlessFailure;
    using Diagnostic = HeadlessFailureDiagnostic;
    using Hook = HeadlessHook;
    using Sleep = HeadlessSleep;
    using WallClock = HeadlessWallClock;
    using FailureReporter = HeadlessFailureReporter;
    using MainCapture = HeadlessMainCapture;
    using UpcomingNotificationSink = HeadlessReminderSink;

    // The constructor's collaborators, grouped by topic, and where the
    // runtime runs.
    using AuthCollaborators = HeadlessAuthCollaborators;
    using NoteDetailCollaborators = HeadlessNoteDetailCollaborators;
    using StatsigNoticeCollaborators = HeadlessStatsigNoticeCollaborators;
    using PolicySinks = HeadlessPolicySinks;
    using SyncCollaborators = HeadlessSyncCollaborators;
    using ReminderCollaborators = HeadlessReminderCollaborators;
    using WidgetCollaborators = HeadlessWidgetCollaborators;
    using DiagnosticsCollaborators = HeadlessDiagnosticsCollaborators;
    using Collaborators = HeadlessRuntimeCollaborators;
    using Placement = HeadlessRuntimePlacement;

    VelmoraNorvalisHeadlessRuntime(Placement placement, Collaborators collaborators);
    ~VelmoraNorvalisHeadlessRuntime();

    // The flight's probe when only the scope-text probe is given: the text
    // as the scope, nil as signed out.
    static std::function<runtime::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult>()> scopeProbeFromAuthScope(
        std::function<runtime::Async<std::optional<std::string>>()> authScopeProbe);

    // ---- the features' faces, each implemented by its own component
    headless::UpdateHandoffEntries& handoff() noexcept;
    headless::SyncEntries& sync() noexcept;
    headless::RecurringSyncEntries& recurring() noexcept;
    headless::PublishedStateEntries& published() noexcept;
    headless::ReminderEntries& reminders() noexcept;

    // The collaborators the runtime was built with.
    const Collaborators& collaborators() const noexcept;

    // What `published().normalizedAccountScopeFingerprint()` answers, for a
    // caller on any executor without a visit to the runtime's strand: it
    // reads only the account-scope cache the runtime was built with, which
    // orders its own reads.
    runtime::Async<std::optional<std::string>> normalizedAccountScopeFingerprint() const;

    // Starts a sign-in check and resets the feature-flag notice (not after
    // shutdown, under a hand-off claim or in a cancelled task).
    void resetStatsigNotice();

    // ---- settings updates (their own component)
    //
    // An update checked against `accountScope` (the 64-digit scope without
    // "v1:" the caller believes in). Sync work started on the old settings
    // owes one replay (`queued` while an attempt runs).
    runtime::Async<std::expected<settings::VelmoraNorvalisHeadlessSnapshot, VelmoraNorvalisSettingsUpdateError>>
    updateSettings(settings::VelmoraNorvalisSettingsPatch patch, std::optional<std::string> accountScope);

    // ---- the feature-flag notice and the gates it feeds (its own component)
    std::int64_t consentCountdownSeconds();
    // Waits for the running notice refresh; then whether the local proof is
    // still the one of `localProofGeneration` (always true without a cache).
    runtime::Async<bool> waitForStatsigNotice(std::uint64_t localProofGeneration);
    // Both hop onto the actor. A blocked client stops and revokes the
    // reminders before the sink hears of it; an unblocked one changes nothing.
    runtime::Async<void> setClientPolicyBlockedSink(std::function<void()> sink) override;
    runtime::Async<void> handleClientEligibilityChange() override;

    // ---- note-detail access for the companions' bridge
    //
    // The projection marker while `expectedEpoch` is still the cache's
    // current epoch (none without a cache); the wait for the access store's
    // lock to be free. Both may be called off the actor.
    runtime::Async<std::optional<std::string>> projectionMarker(
        std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> expectedEpoch);
    runtime::Async<void> waitForProjectionAccess();
    // What the bridge's step is shown: whether `projectionRevision` is the
    // current marker under a valid managed scope (always true without a
    // cache), the detail access and its revision, the publishable scope.
    using NoteDetailAccessFacts = core_bridge::VelmoraNorvalisPrewarmedAuthScope::ProjectionAccessFacts;
    using NoteDetailStep = std::function<bool(const NoteDetailAccessFacts&)>;
    static constexpr int noteDetailAccessBusy = 2;
    // Synchronous, from any thread, never on the actor and never waiting:
    // the access store's lock is tried once, and `noteDetailAccessBusy`
    // answers at once when another holder has it. Otherwise the step runs
    // under that lock (an expired lease dropped first) and its answer is
    // given as 0 or 1; what the step throws passes on with the lock
    // released. The step must not call back into the runtime, the cache or
    // a generation fence (the fence's lock comes before the cache's).
    int acquireNoteDetailAccess(std::optional<std::string> projectionRevision, const NoteDetailStep& step);
    int noteDetailAccessAllowed(std::optional<std::string> projectionRevision, const NoteDetailStep& step);

    // ---- the account-scope loss (its own component)
    //
    // An account that signed in or stayed the same changes nothing (false).
    // A changed account or a sign-out first lets `hostedAccountRevocationHook`
    // revoke the previous account's data (false stops here, nothing
    // touched), then loses the account scope. True only when that ran to its
    // end and no newer scope change, probe or shutdown overtook it.
    runtime::Async<bool> handleHostedAccountTransition(accounts::HostedAccountTransition transition);

    // The widget's publication and clear tell this observer their name and
    // arguments ("publishWidgetSnapshot", "requestMandatoryWidgetClear(state)"),
    // and so does every call of `enqueueSync` ("enqueueSync(authRecovery)"),
    // `resetInFlightSync`, `refreshStatsigNotice`, `refreshReminderState`,
    // `publishUpcomingAutoRecordNotifications` ("(count,revoke|keep)"), of
    // the reminder refresh's stop and withdrawal, and of the outage steps
    // ("openAuthUnavailableEpisode", "scheduleAuthRecovery",
    // "resetAuthRecovery", "startAuthRecoverySyncReplayIfNeeded",
    // "cancelAuthRecoverySyncReplay", "applyAuthScopeLoss(signedOut,
    // preserve,scope|nil)").
    void setPendingWorkObserver(std::function<void(std::string)> observer);

private:
    // The module's test seam reaches the core: it sets what no production
    // caller sets (the widget session epoch comes from a widget host the
    // application lacks) and drives the components one step at a time.
    friend struct HeadlessRuntimeTestSeam;

    std::unique_ptr<headless::RuntimeCore> core_;
};

}  // namespace norvalis::app::headless
