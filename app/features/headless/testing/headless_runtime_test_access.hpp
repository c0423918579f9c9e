/*
 * Gives tests two ways into a runtime: a view over its core that reads state and components, and
 * static functions that set state or start a single step. Both reach the core through
 * `HeadlessRuntimeTestSeam::core`. Functions that take a shared pointer mostly hop through
 * `isolated` and hand back the awaitable, while those that take a `Runtime&` act at once on the
 * caller's thread. Several wrappers read the generations before the hop, so their step runs with
 * the numbers of the moment of the call. The views own nothing, so the runtime has to outlive
 * them.
 */
#pragma once

// Test seams of the headless runtime: they set what a real run's widget host
// would set, read the state its tests check, and name the runtime's own steps
// (and its components' steps) that a test drives one at a time. Call them on
// the runtime's actor (through `isolated`) unless they hop there themselves.
// Only the module's tests link this.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "account_scope_loss.hpp"
#include "authority_confirmation.hpp"
#include "device_calendars.hpp"
#include "feature_flag_notice.hpp"
#include "handoff_and_shutdown.hpp"
#include "meeting_notes_sync.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "note_detail_scope_checks.hpp"
#include "private_note_detail.hpp"
#include "published_state.hpp"
#include "recurring_sync.hpp"
#include "reminder_availability.hpp"
#include "runtime_core.hpp"
#include "settings_changes.hpp"
#include "signin_authority.hpp"
#include "signin_outage.hpp"
#include "signin_readiness.hpp"
#include "upcoming_reminders.hpp"
#include "widget_clear.hpp"
#include "widget_publication.hpp"
#include "widget_publication_fence.hpp"

namespace norvalis::app::headless {

// The runtime's core as the module's tests read it: its components, the
// state they share, and the shared steps (run them on the actor).
class RuntimeInternals {
public:
    using Runtime = VelmoraNorvalisHeadlessRuntime;
    // Stores a reference, so the view must not outlive the core. Copying a view is cheap and gives
    // another window on the same state, not a snapshot.
    explicit RuntimeInternals(headless::RuntimeCore& core) : core_(core) {}

    // The component accessors dereference their entry in `parts` without a check, so the part must
    // exist by the time of the call. They are const yet return mutable references, because
    // constness covers the view and not the core behind it.
    headless::HandoffAndShutdown& handoffAndShutdown() const { return *core_.parts.handoffAndShutdown; }
    headless::MeetingNotesSync& meetingNotesSync() const { return *core_.parts.meetingNotesSync; }
    headless::RecurringSync& recurringSync() const { return *core_.parts.recurringSync; }
    headless::SettingsChanges& settingsChanges() const { return *core_.parts.settingsChanges; }
    headless::PublishedState& publishedState() const { return *core_.parts.publishedState; }
    headless::DeviceCalendars& deviceCalendars() const { return *core_.parts.deviceCalendars; }
    headless::FeatureFlagNotice& featureFlagNotice() const { return *core_.parts.featureFlagNotice; }
    headless::AccountScopeLoss& accountScopeLoss() const { return *core_.parts.accountScopeLoss; }
    headless::ReminderAvailability& reminderAvailability() const { return *core_.parts.reminderAvailability; }
    headless::UpcomingReminders& upcomingReminders() const { return *core_.parts.upcomingReminders; }
    headless::SigninReadiness& signinReadiness() const { return *core_.parts.signinReadiness; }
    headless::SigninAuthority& signinAuthority() const { return *core_.parts.signinAuthority; }
    headless::AuthorityConfirmation& authorityConfirmation() const { return *core_.parts.authorityConfirmation; }
    headless::WidgetPublication& widgetPublication() const { return *core_.parts.widgetPublication; }
    headless::SigninOutage& signinOutage() const { return *core_.parts.signinOutage; }
    headless::WidgetClear& widgetClear() const { return *core_.parts.widgetClear; }
    headless::PrivateNoteDetail& privateNoteDetail() const { return *core_.parts.privateNoteDetail; }
    headless::NoteDetailScopeChecks& noteDetailScopeChecks() const { return *core_.parts.noteDetailScopeChecks; }

    // The counters and flags are returned by value. A number kept across an await or a run of the
    // executor can therefore be older than the runtime's own, which is what before-and-after
    // comparisons rely on.
    std::uint64_t syncLifecycleGeneration() const { return core_.syncLifecycleGeneration_; }
    bool shutdownRequested() const { return core_.shutdownRequested_; }
    bool updateHandoffClaimed() const { return core_.updateHandoffClaimed_; }
    std::uint64_t settingsMutationGeneration() const { return core_.settingsMutationGeneration_; }
    std::uint64_t widgetGeneration() const { return core_.widgetGeneration_; }
    // Returned by reference, as are the probe flight and the generation fence below: a caller that
    // binds a reference sees later changes, so comparing an earlier value needs a copy.
    const std::optional<std::string>& widgetScopeFingerprint() const { return core_.widgetScopeFingerprint_; }
    const std::shared_ptr<settings::VelmoraNorvalisNoteDetailScopeProbeFlight>& noteDetailScopeProbeFlight() const {
        return core_.noteDetailScopeProbeFlight_;
    }
    const std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence>& settingsGenerationFence() const {
        return core_.settingsGenerationFence_;
    }
    const Runtime::FailureReporter& failureReporter() const { return core_.failureReporter_; }

    bool isLifecycleCurrent(std::uint64_t generation) const { return core_.isLifecycleCurrent(generation); }
    // Takes the diagnostic by value and moves it on, so a caller that still needs its own copy
    // must keep one.
    runtime::Async<void> reportFailure(Runtime::Failure failure, Runtime::Diagnostic diagnostic) const {
        return core_.reportFailure(failure, std::move(diagnostic));
    }
    void logTransition(settings::VelmoraNorvalisHeadlessTransition kind,
                       VelmoraNorvalisHeadlessTransitionBucket bucket) const {
        core_.logTransition(kind, bucket);
    }
    // Acts on the core even though the method is const, so calling it through a const view still
    // affects the runtime that other views show.
    std::uint64_t advanceSettingsMutationGeneration() const { return core_.advanceSettingsMutationGeneration(); }
    bool localCalendarOwnerAuthorized(const settings::VelmoraNorvalisSettings& settings,
                                      const std::optional<std::string>& expectedOwner) const {
        return core_.localCalendarOwnerAuthorized(settings, expectedOwner);
    }

private:
    headless::RuntimeCore& core_;
};

// Declared ahead of the seam because the seam's member functions call it, and defined after the
// seam because the definition needs `HeadlessRuntimeTestSeam::core`.
RuntimeInternals internals(const VelmoraNorvalisHeadlessRuntime& runtime);
RuntimeInternals internals(const std::shared_ptr<VelmoraNorvalisHeadlessRuntime>& runtime);

// The runtime's test-only seam: what a widget host would set in a real run,
// and the runtime's own steps that other work of the runtime calls.
struct HeadlessRuntimeTestSeam {
    using Runtime = VelmoraNorvalisHeadlessRuntime;
    // The single place in this header that reads `core_` from a runtime. It turns even a const
    // runtime into a mutable core, which lets the readers and the setters share it.
    static headless::RuntimeCore& core(const Runtime& runtime) { return *runtime.core_; }
    // Changes the epoch alone: the session revision and the publication generation keep their
    // values. A ticket built afterwards carries the new epoch beside the old revision, and an
    // empty optional leaves no session.
    static void setWidgetSessionEpoch(Runtime& runtime, std::optional<std::string> epoch) {
        core(runtime).parts.widgetFence->setWidgetSessionEpoch(std::move(epoch));
    }
    // Replaces the scope string directly. The widget generation does not move and no note-detail
    // access is granted, so a test that needs either one must arrange it separately.
    static void setWidgetScopeFingerprint(Runtime& runtime, std::optional<std::string> scope) {
        core(runtime).widgetScopeFingerprint_ = std::move(scope);
    }
    // Goes through the outage component's own pair of calls rather than writing a flag, true owing
    // the sync and false forgiving it.
    static void setAuthRecoverySyncPending(Runtime& runtime, bool pending) {
        if (pending) {
            core(runtime).parts.signinOutage->oweSync();
        } else {
            core(runtime).parts.signinOutage->forgiveSync();
        }
    }
    // Each answers the hop onto the actor.
    static runtime::Async<bool> applyAuthScopeLoss(const std::shared_ptr<Runtime>& runtime, bool signedOut,
                                                   bool preserveWidgetScope, std::optional<std::string> replacement) {
        // The values travel as arguments of `isolated` instead of captures, which keeps the lambda
        // free of state and lets the scope be moved into the step.
        return runtime->isolated(
            [](Runtime& r, bool out, bool preserve, std::optional<std::string> scope) {
                // The braces fill the loss description by position, signed out first and preserve
                // second. Both are bools, so a swap would still compile: `false, true` means a
                // loss that is not a sign-out and that keeps the widget scope.
                return core(r).parts.accountScopeLoss->applyAuthScopeLoss({out, preserve}, std::move(scope));
            },
            signedOut, preserveWidgetScope, std::move(replacement));
    }
    static runtime::Async<void> openAuthUnavailableEpisode(const std::shared_ptr<Runtime>& runtime) {
        return runtime->isolated([](Runtime& r) { core(r).parts.signinOutage->openEpisode(); });
    }
    // The answer arrives once the scheduling call has returned, not once a recovery has run, since
    // the step awaits nothing. Run the executor further to see what follows.
    static runtime::Async<void> scheduleAuthRecovery(const std::shared_ptr<Runtime>& runtime) {
        return runtime->isolated([](Runtime& r) { core(r).parts.signinOutage->scheduleRecovery(); });
    }
    static runtime::Async<void> resetAuthRecovery(const std::shared_ptr<Runtime>& runtime) {
        return runtime->isolated([](Runtime& r) { core(r).parts.signinOutage->reset(); });
    }
    static runtime::Async<void> startAuthRecoverySyncReplayIfNeeded(const std::shared_ptr<Runtime>& runtime) {
        // Both generations are captured before the hop. If the lifecycle or the auth probe moves
        // on before the actor takes its turn, the step still receives the older pair, which lets a
        // test drive a replay that was decided earlier.
        return runtime->isolated([L = internals(runtime).syncLifecycleGeneration(),
                                  G = internals(runtime).signinReadiness().authProbeGeneration()](Runtime& r) {
            core(r).parts.signinOutage->startSyncReplayIfNeeded(L, G);
        });
    }

    static runtime::Async<bool> disconnectLocalCalendarsUnlessOwnedBy(const std::shared_ptr<Runtime>& runtime,
                                                                      std::optional<std::string> scope) {
        return runtime->isolated(
            [](Runtime& r, std::optional<std::string> s) {
                return core(r).parts.deviceCalendars->disconnectUnlessOwnedBy(std::move(s));
            },
            std::move(scope));
    }

    // ---- widget publication and the mandatory widget clear
    // A publication under a ticket of the runtime's current generations,
    // session and `scope`, as the sync attempt would build it.
    static runtime::Async<bool> publishWidgetSnapshot(
        const std::shared_ptr<Runtime>& runtime, std::string scope,
        std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> decision) {
        // The ticket is filled by position: scope, session epoch, session revision, lifecycle,
        // sync attempt and settings generation. The revision, lifecycle and settings numbers are
        // all 64-bit counters, so swapping two would compile and yield a ticket that does not
        // match the runtime. It is built before the hop, with no await between the reads, so its
        // parts belong to one moment; a change made before the step runs leaves the ticket behind.
        headless::SyncPublicationTicket ticket{std::move(scope),
                                               core(*runtime).parts.widgetFence->widgetSessionEpoch(),
                                               core(*runtime).parts.widgetFence->widgetSessionRevision(),
                                               core(*runtime).syncLifecycleGeneration_,
                                               internals(runtime).meetingNotesSync().attempt().generation,
                                               core(*runtime).settingsMutationGeneration_};
        return runtime->isolated(
            [](Runtime& r, headless::SyncPublicationTicket t,
               std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> d) {
                // The proof is fetched on the actor from the same sync component whose attempt
                // generation went into the ticket, and is passed by reference, whereas the ticket
                // and the decision are moved in.
                return core(r).parts.widgetPublication->publishWidgetSnapshot(
                    core(r).parts.meetingNotesSync->publicationProof(), std::move(t), std::move(d));
            },
            std::move(ticket), std::move(decision));
    }
    // A clear for the current widget generation and lifecycle.
    static runtime::Async<void> requestMandatoryWidgetClear(const std::shared_ptr<Runtime>& runtime,
                                                            settings::VelmoraNorvalisWidgetSnapshotState state,
                                                            std::optional<std::uint64_t> authEpisode = std::nullopt) {
        // The two generations are evaluated along with the other arguments, before the hop, and
        // the step uses them even if a counter has moved by then.
        // `HeadlessShutdownTestSeam::requestWidgetClear` differs in reading them inside the step.
        return runtime->isolated(
            [](Runtime& r, settings::VelmoraNorvalisWidgetSnapshotState s, std::uint64_t W, std::uint64_t L,
               std::optional<std::uint64_t> episode) { return core(r).parts.widgetClear->request(s, W, L, episode); },
            state, core(*runtime).widgetGeneration_, core(*runtime).syncLifecycleGeneration_, authEpisode);
    }
    // Two equal requests in one step of the actor, before the clear task
    // can make its first attempt. Spawn it on the runtime's executor.
    static runtime::Async<void> requestMandatoryWidgetClearTwice(std::shared_ptr<Runtime> runtime,
                                                                 settings::VelmoraNorvalisWidgetSnapshotState state) {
        // Read once and reused for both requests, so they stay equal even if something moves a
        // counter after the first. The runtime is held by value in this coroutine's frame, which
        // keeps it alive until the second request has returned.
        const std::uint64_t widgetGeneration = core(*runtime).widgetGeneration_;
        const std::uint64_t lifecycleGeneration = core(*runtime).syncLifecycleGeneration_;
        for (int request = 0; request < 2; ++request) {
            // Calls the component directly instead of through `isolated`, because two separate
            // hops would give the clear task a chance to run between the requests.
            auto requesting =
                core(*runtime).parts.widgetClear->request(state, widgetGeneration, lifecycleGeneration, std::nullopt);
            co_await std::move(requesting);
        }
    }
    static runtime::Async<void> clearWidgetForScopeWithdrawal(const std::shared_ptr<Runtime>& runtime,
                                                              settings::VelmoraNorvalisWidgetSnapshotState state) {
        // Enters through the account-scope loss component rather than the clear itself, so the
        // test covers that component's own path to a clear. The second argument is left empty.
        return runtime->isolated(
            [](Runtime& r, settings::VelmoraNorvalisWidgetSnapshotState s) {
                return core(r).parts.accountScopeLoss->clearWidgetForScopeWithdrawal(s, std::nullopt);
            },
            state);
    }
    static runtime::Async<void> cancelMandatoryWidgetClear(const std::shared_ptr<Runtime>& runtime) {
        return runtime->isolated([](Runtime& r) { core(r).parts.widgetClear->cancel(); });
    }
    // Read at once, without a hop, and returned by value: the copy stays as it was when the clear
    // later finishes or is cancelled. Call it while the actor is idle, or from the actor.
    static std::optional<headless::WidgetClearIntent> mandatoryWidgetClearIntent(const Runtime& runtime) {
        return internals(runtime).widgetClear().intent();
    }
    static std::optional<std::string> mandatoryWidgetClearTaskID(const Runtime& runtime) {
        return internals(runtime).widgetClear().taskID();
    }
    static bool widgetClearFailureReported(const Runtime& runtime) {
        return internals(runtime).widgetClear().failureReported();
    }
    // Private note detail: the scope validations under the current
    // generations, and the widget generation moved as a sync start moves it.
    static runtime::Async<std::optional<std::string>> resolveSyncScope(const std::shared_ptr<Runtime>& runtime) {
        // W and L are the widget and lifecycle generations at the time of the call. A test can
        // hold the hop back, call `advanceWidgetGeneration`, and so make the check run with a
        // number older than the runtime's.
        return runtime->isolated([W = internals(runtime).widgetGeneration(),
                                  L = internals(runtime).syncLifecycleGeneration()](Runtime& self) {
            return core(self).parts.noteDetailScopeChecks->resolveSyncScope(W, L);
        });
    }
    static runtime::Async<bool> validateWidgetScopeBinding(const std::shared_ptr<Runtime>& runtime, std::string scope) {
        // The scope lives in the closure as S next to the two generations. The lambda is not
        // mutable, so S is handed over from the closure and not moved out of it.
        return runtime->isolated([S = std::move(scope), W = internals(runtime).widgetGeneration(),
                                  L = internals(runtime).syncLifecycleGeneration()](Runtime& self) {
            return core(self).parts.noteDetailScopeChecks->validateWidgetScopeBinding(S, W, L);
        });
    }
    static runtime::Async<std::optional<std::string>> revalidateWidgetScopeIfDue(
        const std::shared_ptr<Runtime>& runtime) {
        // Hands over no captured generations, unlike the two checks above, so the step starts from
        // the runtime's state as it is after the hop.
        return runtime->isolated(
            [](Runtime& self) { return core(self).parts.noteDetailScopeChecks->revalidateWidgetScopeIfDue(); });
    }
    static runtime::Async<void> revalidateStatsigNoticeScope(const std::shared_ptr<Runtime>& runtime,
                                                             std::optional<std::string> expectedScope) {
        // E may be empty and is passed on as it is, so a test can also expect that there is no
        // scope.
        return runtime->isolated([E = std::move(expectedScope)](Runtime& self) {
            return core(self).parts.noteDetailScopeChecks->revalidateStatsigNoticeScope(E);
        });
    }
    // Moves the core's widget counter and nothing else: no clear is requested, and the publication
    // generation held by the widget fence is a separate number that stays put. A check that
    // captured 4 before this call then meets a runtime at 5.
    static void advanceWidgetGeneration(Runtime& runtime) { ++core(runtime).widgetGeneration_; }

    // ---- the feature-flag notice: what the runtime's own work asks of it
    static runtime::Async<void> refreshFeatureFlagNotice(const std::shared_ptr<Runtime>& runtime, bool force) {
        // `force` goes in as an argument, and the component's own task is returned from the step,
        // so awaiting the result covers the refresh and not just the hop.
        return runtime->isolated([](Runtime& r, bool f) { return core(r).parts.featureFlagNotice->refresh(f); }, force);
    }
    static runtime::Async<void> resetFeatureFlagNoticeForScopeChange(const std::shared_ptr<Runtime>& runtime) {
        return runtime->isolated([](Runtime& r) { core(r).parts.featureFlagNotice->resetForScopeChange(); });
    }
};

// Inline because several test sources may include this header; ordinary definitions would clash
// when they are linked together.
inline RuntimeInternals internals(const VelmoraNorvalisHeadlessRuntime& runtime) {
    return RuntimeInternals(HeadlessRuntimeTestSeam::core(runtime));
}
inline RuntimeInternals internals(const std::shared_ptr<VelmoraNorvalisHeadlessRuntime>& runtime) {
    // Dereferences the pointer, so it must not be null. The returned view does not share
    // ownership: a caller that drops its last pointer is left with a dangling view.
    return internals(*runtime);
}

// Sign-in readiness's own steps, each run on the actor through `isolated`.
namespace signin_readiness_steps {
using Runtime = VelmoraNorvalisHeadlessRuntime;
// A free function that takes the runtime first has the shape `isolated` calls, so a test can pass
// the function itself followed by the trigger and the refresh flag. The steps below follow the
// same pattern.
inline bool startAuthProbe(Runtime& r, VelmoraNorvalisSyncTrigger trigger, bool forceRefresh) {
    return internals(r).signinReadiness().startAuthProbe(trigger, forceRefresh);
}
inline std::optional<VelmoraNorvalisCommittedRecordingAuthTicket> committedRecordingAuthTicket(Runtime& r) {
    return internals(r).signinReadiness().committedRecordingAuthTicket();
}
inline bool isCompositeAuthorityCurrent(Runtime& r) {
    return internals(r).signinReadiness().isCompositeAuthorityCurrent();
}
// Answered by the authority confirmation component, as a task, whereas
// `isCompositeAuthorityCurrent` above is a plain read of sign-in readiness.
inline runtime::Async<bool> ensureAuthorityCurrent(Runtime& r) {
    return internals(r).authorityConfirmation().ensureAuthorityCurrent();
}
// Begin and end both take the probe generation from the test instead of reading the current one,
// so a test can also end a transition under a different number from the one it began with.
inline void beginRecordingAuthIdentityTransition(Runtime& r, std::uint64_t probeGeneration) {
    internals(r).signinAuthority().beginRecordingAuthIdentityTransition(probeGeneration);
}
inline bool endRecordingAuthIdentityTransition(Runtime& r, std::uint64_t probeGeneration) {
    return internals(r).signinAuthority().endRecordingAuthIdentityTransition(probeGeneration);
}
// The generation is again the test's choice, which allows a completion to arrive with an outdated
// number.
inline void completeAcceptedLocalAuthProof(Runtime& r, std::uint64_t generation) {
    internals(r).authorityConfirmation().completeAcceptedLocalAuthProof(generation);
}
// Deferring and resuming are separate steps, so a test can put other work on the actor between
// them.
inline void deferAcceptedLocalAuthProofCompletion(Runtime& r) {
    internals(r).authorityConfirmation().deferAcceptedLocalAuthProofCompletion();
}
inline void resumeAcceptedLocalAuthProofCompletion(Runtime& r) {
    internals(r).authorityConfirmation().resumeAcceptedLocalAuthProofCompletion();
}
}  // namespace signin_readiness_steps

// The settings update's own entries, each run on the actor through
// `isolated`.
namespace settings_change_steps {
// The outcome reaches the test as a value inside the task: an empty success, or the update error
// to compare.
inline runtime::Async<std::expected<void, VelmoraNorvalisSettingsUpdateError>> disableMeetingDetection(
    VelmoraNorvalisHeadlessRuntime& r) {
    return internals(r).settingsChanges().disableMeetingDetection();
}
}  // namespace settings_change_steps

// The feature-flag notice's gates, each read on the actor through
// `isolated`.
namespace feature_flag_gates {
// The gates return values and not references, so a result can leave the actor and be compared
// later. Two reads made in separate hops may differ if the notice changed in between.
inline bool rolloutAllowed(VelmoraNorvalisHeadlessRuntime& r) {
    return internals(r).featureFlagNotice().rolloutAllowed();
}
// Gives the account contract's fingerprint type, while `scopeFingerprint` below gives a plain
// string. Both are optional, so a test must check for presence before it reads the value.
inline std::optional<account_contract::VelmoraAuthScopeFingerprint> policyMeetingDetectionScope(
    VelmoraNorvalisHeadlessRuntime& r) {
    return internals(r).featureFlagNotice().policyMeetingDetectionScope();
}
inline std::optional<std::string> scopeFingerprint(VelmoraNorvalisHeadlessRuntime& r) {
    return internals(r).featureFlagNotice().scopeFingerprint();
}
inline feature_flags::VelmoraNorvalisStatsigNotice snapshotNotice(VelmoraNorvalisHeadlessRuntime& r) {
    return internals(r).featureFlagNotice().snapshotNotice();
}
}  // namespace feature_flag_gates

// Reads and sets what a widget clear leaves behind, by field name only.
struct HeadlessShutdownTestSeam {
    using Runtime = VelmoraNorvalisHeadlessRuntime;
    static headless::RuntimeCore& core(const Runtime& runtime) { return HeadlessRuntimeTestSeam::core(runtime); }
    static bool sinkInstalled(const Runtime& runtime) { return internals(runtime).upcomingReminders().sinkInstalled(); }
    // `emplace()` puts a value-initialised object into the optional, so only its presence carries
    // meaning. The three mark functions start no task and make no request; they imitate leftovers
    // that `widgetClearLeft` then finds.
    static void markWidgetClearIntent(Runtime& runtime) { core(runtime).parts.widgetClear->intent_.emplace(); }
    static void markWidgetClearTask(Runtime& runtime) { core(runtime).parts.widgetClear->taskID_.emplace(); }
    static void markWidgetClearInFlight(Runtime& runtime) {
        core(runtime).parts.widgetClear->inFlightTaskID_.emplace();
    }
    static bool widgetClearLeft(const Runtime& runtime) {
        // True as soon as one of the four fields is set, and false only when all four are empty.
        // After `markWidgetClearIntent` alone the answer is already true, so a shutdown that drops
        // the task but keeps the intent is still noticed.
        const auto& clear = *core(runtime).parts.widgetClear;
        return clear.task_.has_value() || clear.taskID_.has_value() || clear.intent_.has_value() ||
               clear.inFlightTaskID_.has_value();
    }
    static runtime::Async<void> requestWidgetClear(const std::shared_ptr<Runtime>& runtime) {
        // This lambda is itself a coroutine, so it must stay free of captures: they would live in
        // the closure object, which may be gone when the body resumes, whereas parameters live in
        // the coroutine's frame.
        return runtime->isolated([](Runtime& r) -> runtime::Async<void> {
            // The generations are read inside the step, so the request carries the numbers that
            // are current on the actor at that moment.
            co_await core(r).parts.widgetClear->request(settings::VelmoraNorvalisWidgetSnapshotState::error,
                                                        internals(r).widgetGeneration(),
                                                        internals(r).syncLifecycleGeneration(), std::nullopt);
        });
    }
    // Takes a plain string, so this version can set an epoch but not remove one.
    static void setWidgetSessionEpoch(Runtime& runtime, std::string epoch) {
        core(runtime).parts.widgetFence->setWidgetSessionEpoch(std::move(epoch));
    }
};

}  // namespace norvalis::app::headless
