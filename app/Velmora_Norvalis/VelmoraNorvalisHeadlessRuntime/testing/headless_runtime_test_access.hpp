/*
 * Forwards each call to a component held in the runtime's private core, or reads or writes one of
 * its fields. Most asynchronous helpers hop onto the actor through `isolated`, while the plain
 * setters and readers act at once on the caller's thread. Where a step takes generations, the
 * helpers usually read them before the hop, so the step sees the numbers of the moment of the call
 * and a test can let them go stale. The free functions use the runtime's public accessors instead
 * and take the runtime by reference, and the shutdown seam reaches the core through the first one.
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
#include "device_calendars.hpp"
#include "feature_flag_notice.hpp"
#include "handoff_and_shutdown.hpp"
#include "meeting_notes_sync.hpp"
#include "note_detail_scope_checks.hpp"
#include "recurring_sync.hpp"
#include "upcoming_reminders.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/rt/task.hpp"
#include "private_note_detail.hpp"
#include "settings_changes.hpp"
#include "signin_outage.hpp"
#include "signin_readiness.hpp"
#include "widget_publication.hpp"
#include "widget_clear.hpp"
#include "runtime_core.hpp"

namespace norvalis::app {

// The runtime's test-only seam: what a widget host would set in a real run,
// and the runtime's own steps that other work of the runtime calls.
struct HeadlessRuntimeTestSeam {
    using Runtime = VelmoraNorvalisHeadlessRuntime;
    // A const runtime still gives a mutable core, because constness stops at the pointer `core_`.
    // That lets the readers and the setters below share this one way in.
    static headless::RuntimeCore& core(const Runtime& runtime) { return *runtime.core_; }
    static void setWidgetSessionEpoch(Runtime& runtime, std::optional<std::string> epoch) {
        // Only the epoch changes; the session revision stays as it was, so a ticket built next
        // pairs the new epoch with the old revision. An empty optional leaves the same state as
        // `endWidgetSession`.
        core(runtime).parts.widgetPublication->widgetSessionEpoch_ = std::move(epoch);
    }
    static void setWidgetScopeFingerprint(Runtime& runtime, std::optional<std::string> scope) {
        // A bare assignment: it moves no generation and asks for no widget clear, so work already
        // under way notices the change only if it compares scopes itself.
        core(runtime).widgetScopeFingerprint_ = std::move(scope);
    }
    static void setAuthRecoverySyncPending(Runtime& runtime, bool pending) {
        if (pending) {
            // The debt is changed through the outage component's own pair of calls, not by writing
            // a flag, so whatever else they keep in step stays so.
            core(runtime).parts.signinOutage->oweSync();
        } else {
            core(runtime).parts.signinOutage->forgiveSync();
        }
    }
    // Each answers the hop onto the actor.
    static rt::Async<bool> applyAuthScopeLoss(const std::shared_ptr<Runtime>& runtime, bool signedOut,
                                              bool preserveWidgetScope, std::optional<std::string> replacement) {
        // The lambda captures nothing; its arguments travel beside it. `replacement` is moved into
        // the hop and from there into the step, and the step's own bool comes back as the answer.
        return runtime->isolated(
            [](Runtime& r, bool out, bool preserve, std::optional<std::string> scope) {
                return core(r).parts.accountScopeLoss->applyAuthScopeLoss(out, preserve, std::move(scope));
            },
            signedOut, preserveWidgetScope, std::move(replacement));
    }
    static rt::Async<void> openAuthUnavailableEpisode(const std::shared_ptr<Runtime>& runtime) {
        return runtime->isolated([](Runtime& r) { core(r).parts.signinOutage->openEpisode(); });
    }
    static rt::Async<void> scheduleAuthRecovery(const std::shared_ptr<Runtime>& runtime) {
        // The lambda returns nothing, so the end of this task tells only that `scheduleRecovery`
        // has returned, not that a recovery has run. The same holds for opening an episode and for
        // the reset.
        return runtime->isolated([](Runtime& r) { core(r).parts.signinOutage->scheduleRecovery(); });
    }
    static rt::Async<void> resetAuthRecovery(const std::shared_ptr<Runtime>& runtime) {
        return runtime->isolated([](Runtime& r) { core(r).parts.signinOutage->reset(); });
    }
    static rt::Async<void> startAuthRecoverySyncReplayIfNeeded(const std::shared_ptr<Runtime>& runtime) {
        // Both generations are captured when this function is called, not when the actor gets to
        // the step. Called at L = 3 and G = 5, it still passes 3 and 5 if a new probe has moved G
        // to 6 in between, which is how a test can offer a stale replay.
        return runtime->isolated([L = runtime->syncLifecycleGeneration(), G = runtime->signinReadiness().authProbeGeneration()](
                                     Runtime& r) { core(r).parts.signinOutage->startSyncReplayIfNeeded(L, G); });
    }

    static rt::Async<bool> disconnectLocalCalendarsUnlessOwnedBy(const std::shared_ptr<Runtime>& runtime,
                                                                 std::optional<std::string> scope) {
        return runtime->isolated(
            [](Runtime& r, std::optional<std::string> s) { return core(r).parts.deviceCalendars->disconnectUnlessOwnedBy(std::move(s)); },
            std::move(scope));
    }

    // ---- widget publication and the mandatory widget clear
    // A publication under a ticket of the runtime's current generations,
    // session and `scope`, as the sync attempt would build it.
    static rt::Async<bool> publishWidgetSnapshot(const std::shared_ptr<Runtime>& runtime, std::string scope,
                                                 std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> decision) {
        // Filled by position, so the order must follow the fields of `SyncPublicationTicket`. The
        // values are read here, before the hop and before the returned task is awaited; a session
        // or generation that changes after this point leaves the publication with an outdated
        // ticket, which it answers with false.
        headless::SyncPublicationTicket ticket{std::move(scope),
                                               core(*runtime).parts.widgetPublication->widgetSessionEpoch_,
                                               core(*runtime).parts.widgetPublication->widgetSessionRevision_,
                                               core(*runtime).syncLifecycleGeneration_,
                                               runtime->meetingNotesSync().syncAttemptGeneration(),
                                               core(*runtime).settingsMutationGeneration_};
        return runtime->isolated(
            [](Runtime& r, headless::SyncPublicationTicket t,
               std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> d) {
                return core(r).parts.widgetPublication->publishWidgetSnapshot(std::move(t), std::move(d));
            },
            std::move(ticket), std::move(decision));
    }
    // A clear for the current widget generation and lifecycle.
    static rt::Async<void> requestMandatoryWidgetClear(const std::shared_ptr<Runtime>& runtime,
                                                       VelmoraNorvalisWidgetSnapshotState state,
                                                       std::optional<std::uint64_t> authEpisode = std::nullopt) {
        // The generations are evaluated as arguments on the calling side, so the request is for
        // the widget generation and lifecycle at the call. If either moves before the actor runs
        // the lambda, the component receives the older number.
        return runtime->isolated(
            [](Runtime& r, VelmoraNorvalisWidgetSnapshotState s, std::uint64_t W, std::uint64_t L,
               std::optional<std::uint64_t> episode) { return core(r).parts.widgetClear->request(s, W, L, episode); },
            state, core(*runtime).widgetGeneration_, core(*runtime).syncLifecycleGeneration_, authEpisode);
    }
    // Two equal requests in one step of the actor, before the clear task
    // can make its first attempt. Spawn it on the runtime's executor.
    static rt::Async<void> requestMandatoryWidgetClearTwice(std::shared_ptr<Runtime> runtime,
                                                            VelmoraNorvalisWidgetSnapshotState state) {
        // Both numbers are read once, ahead of the loop, so the second request equals the first
        // even if something moves a generation meanwhile. This function is itself a coroutine, so
        // it takes the shared pointer by value: its frame then keeps the runtime alive across the
        // awaits, which a reference to a caller's temporary would not.
        const std::uint64_t widgetGeneration = core(*runtime).widgetGeneration_;
        const std::uint64_t lifecycleGeneration = core(*runtime).syncLifecycleGeneration_;
        for (int request = 0; request < 2; ++request) {
            auto requesting =
                core(*runtime).parts.widgetClear->request(state, widgetGeneration, lifecycleGeneration, std::nullopt);
            // The second request is created only after the first has ended, so they reach the
            // component one after the other and never side by side.
            co_await std::move(requesting);
        }
    }
    static rt::Async<void> clearWidgetForScopeWithdrawal(const std::shared_ptr<Runtime>& runtime,
                                                         VelmoraNorvalisWidgetSnapshotState state) {
        // The second argument is always empty here; a test that needs a value there has to call
        // the component itself.
        return runtime->isolated(
            [](Runtime& r, VelmoraNorvalisWidgetSnapshotState s) {
                return core(r).parts.accountScopeLoss->clearWidgetForScopeWithdrawal(s, std::nullopt);
            },
            state);
    }
    static rt::Async<void> cancelMandatoryWidgetClear(const std::shared_ptr<Runtime>& runtime) {
        return runtime->isolated([](Runtime& r) { core(r).parts.widgetClear->cancel(); });
    }
    // Reads without a hop and returns by value, so the caller holds the state of this moment and
    // must ask again after running the actor.
    static std::optional<headless::WidgetClearIntent> mandatoryWidgetClearIntent(const Runtime& runtime) {
        return runtime.widgetClear().intent();
    }
    static std::optional<std::string> mandatoryWidgetClearTaskID(const Runtime& runtime) {
        return runtime.widgetClear().taskID();
    }
    static bool widgetClearFailureReported(const Runtime& runtime) { return runtime.widgetClear().failureReported(); }
    // Private note detail: the scope validations under the current
    // generations, and the widget generation moved as a sync start moves it.
    static rt::Async<std::optional<std::string>> resolveSyncScope(const std::shared_ptr<Runtime>& runtime) {
        // The widget and lifecycle generations are pinned at the call. To test a validation that
        // is overtaken, take the task from here first and move a generation before the actor runs
        // it.
        return runtime->isolated(
            [W = runtime->widgetGeneration(), L = runtime->syncLifecycleGeneration()](Runtime& self) {
                return core(self).parts.noteDetailScopeChecks->resolveSyncScope(W, L);
            });
    }
    static rt::Async<bool> validateWidgetScopeBinding(const std::shared_ptr<Runtime>& runtime, std::string scope) {
        return runtime->isolated(
            [S = std::move(scope), W = runtime->widgetGeneration(), L = runtime->syncLifecycleGeneration()](
                Runtime& self) { return core(self).parts.noteDetailScopeChecks->validateWidgetScopeBinding(S, W, L); });
    }
    static rt::Async<std::optional<std::string>> revalidateWidgetScopeIfDue(const std::shared_ptr<Runtime>& runtime) {
        // Unlike the two validations above, this step is given no generations, so nothing is
        // pinned at the call.
        return runtime->isolated(
            [](Runtime& self) { return core(self).parts.noteDetailScopeChecks->revalidateWidgetScopeIfDue(); });
    }
    static rt::Async<void> revalidateStatsigNoticeScope(const std::shared_ptr<Runtime>& runtime,
                                                        std::optional<std::string> expectedScope) {
        return runtime->isolated([E = std::move(expectedScope)](Runtime& self) {
            return core(self).parts.noteDetailScopeChecks->revalidateStatsigNoticeScope(E);
        });
    }
    // Moves the number and nothing else, and does not hop, so it belongs on the actor. If
    // `resolveSyncScope` was called at generation 4, this makes the current one 5 while that
    // validation still carries 4.
    static void advanceWidgetGeneration(Runtime& runtime) { ++core(runtime).widgetGeneration_; }

    // ---- the feature-flag notice: what the runtime's own work asks of it
    static rt::Async<void> refreshFeatureFlagNotice(const std::shared_ptr<Runtime>& runtime, bool force) {
        // The component's task is returned from the lambda, so awaiting this waits for the refresh
        // itself. `resetForScopeChange` below is merely called, and its helper ends when that call
        // returns.
        return runtime->isolated([](Runtime& r, bool f) { return core(r).parts.featureFlagNotice->refresh(f); }, force);
    }
    static rt::Async<void> resetFeatureFlagNoticeForScopeChange(const std::shared_ptr<Runtime>& runtime) {
        return runtime->isolated([](Runtime& r) { core(r).parts.featureFlagNotice->resetForScopeChange(); });
    }
};

// Sign-in readiness's own steps, each run on the actor through `isolated`.
namespace signin_readiness_steps {
using Runtime = VelmoraNorvalisHeadlessRuntime;
// The runtime comes first, by reference, which is the shape `isolated` calls its steps with. A
// test can therefore pass this function itself, followed by the trigger and the flag, without
// wrapping it in a lambda.
inline bool startAuthProbe(Runtime& r, VelmoraNorvalisSyncTrigger trigger, bool forceRefresh) {
    return r.signinReadiness().startAuthProbe(trigger, forceRefresh);
}
inline std::optional<VelmoraNorvalisCommittedRecordingAuthTicket> committedRecordingAuthTicket(Runtime& r) {
    return r.signinReadiness().committedRecordingAuthTicket();
}
inline bool isCompositeAuthorityCurrent(Runtime& r) { return r.signinReadiness().isCompositeAuthorityCurrent(); }
// `isCompositeAuthorityCurrent` answers on the spot, while this one gives a task whose answer is
// there only once it has been awaited.
inline rt::Async<bool> ensureAuthorityCurrent(Runtime& r) { return r.signinReadiness().ensureAuthorityCurrent(); }
// The beginning and the end of a transition each name a probe generation. A test can begin with
// one number and end with another, and the bool from the end step tells how the component took it.
inline void beginRecordingAuthIdentityTransition(Runtime& r, std::uint64_t probeGeneration) {
    r.signinReadiness().beginRecordingAuthIdentityTransition(probeGeneration);
}
inline bool endRecordingAuthIdentityTransition(Runtime& r, std::uint64_t probeGeneration) {
    return r.signinReadiness().endRecordingAuthIdentityTransition(probeGeneration);
}
inline void completeAcceptedLocalAuthProof(Runtime& r, std::uint64_t generation) {
    r.signinReadiness().completeAcceptedLocalAuthProof(generation);
}
// Deferring and resuming name no generation, unlike completing a proof: they act on what the
// component itself holds at that moment.
inline void deferAcceptedLocalAuthProofCompletion(Runtime& r) { r.signinReadiness().deferAcceptedLocalAuthProofCompletion(); }
inline void resumeAcceptedLocalAuthProofCompletion(Runtime& r) {
    r.signinReadiness().resumeAcceptedLocalAuthProofCompletion();
}
}  // namespace signin_readiness_steps

// The settings update's own entries, each run on the actor through
// `isolated`.
namespace settings_change_steps {
inline rt::Async<std::expected<void, VelmoraNorvalisSettingsUpdateError>> disableMeetingDetection(
    VelmoraNorvalisHeadlessRuntime& r) {
    // A refusal comes back as the error inside the `expected`, so a test has to look at the
    // result; awaiting the task does not bring it out.
    return r.settingsChanges().disableMeetingDetection();
}
}  // namespace settings_change_steps

// The feature-flag notice's gates, each read on the actor through
// `isolated`.
namespace feature_flag_gates {
inline bool rolloutAllowed(VelmoraNorvalisHeadlessRuntime& r) { return r.featureFlagNotice().rolloutAllowed(); }
// This scope has its own fingerprint type, while `scopeFingerprint` gives a plain string, so the
// two cannot be swapped unnoticed. Both can be empty.
inline std::optional<VelmoraAuthScopeFingerprint> policyMeetingDetectionScope(VelmoraNorvalisHeadlessRuntime& r) {
    return r.featureFlagNotice().policyMeetingDetectionScope();
}
inline std::optional<std::string> scopeFingerprint(VelmoraNorvalisHeadlessRuntime& r) {
    return r.featureFlagNotice().scopeFingerprint();
}
// Returned by value, so the notice stays readable off the actor but does not follow later
// refreshes.
inline feature_flags::VelmoraNorvalisStatsigNotice snapshotNotice(VelmoraNorvalisHeadlessRuntime& r) {
    return r.featureFlagNotice().snapshotNotice();
}
}  // namespace feature_flag_gates

// Reads and sets what a widget clear leaves behind, by field name only.
struct HeadlessShutdownTestSeam {
    using Runtime = VelmoraNorvalisHeadlessRuntime;
    static headless::RuntimeCore& core(const Runtime& runtime) { return HeadlessRuntimeTestSeam::core(runtime); }
    static bool sinkInstalled(const Runtime& runtime) {
        return runtime.upcomingReminders().sinkInstalled();
    }
    // The three markers put in default-built values. Their content carries no meaning, since
    // `widgetClearLeft` asks only whether each is present, and no clear task is started by them.
    static void markWidgetClearIntent(Runtime& runtime) { core(runtime).parts.widgetClear->intent_.emplace(); }
    static void markWidgetClearTask(Runtime& runtime) { core(runtime).parts.widgetClear->taskID_.emplace(); }
    static void markWidgetClearInFlight(Runtime& runtime) { core(runtime).parts.widgetClear->inFlightTaskID_.emplace(); }
    static bool widgetClearLeft(const Runtime& runtime) {
        // A single leftover is enough: after `markWidgetClearInFlight` alone the first three
        // checks are false and the fourth makes the answer true. False therefore means that all
        // four fields are empty.
        const auto& clear = *core(runtime).parts.widgetClear;
        return clear.task_.has_value() || clear.taskID_.has_value() || clear.intent_.has_value() ||
               clear.inFlightTaskID_.has_value();
    }
    static rt::Async<void> requestWidgetClear(const std::shared_ptr<Runtime>& runtime) {
        // This lambda is a coroutine and captures nothing, so it does not depend on the closure
        // living as long as its frame. It reads the generations on the actor, so they are current
        // when the request is made, unlike in `requestMandatoryWidgetClear`, which reads them
        // before the hop.
        return runtime->isolated(
            [](Runtime& r) -> rt::Async<void> {
                co_await core(r).parts.widgetClear->request(VelmoraNorvalisWidgetSnapshotState::error, r.widgetGeneration(),
                                                 r.syncLifecycleGeneration(), std::nullopt);
            });
    }
    static void setWidgetSessionEpoch(Runtime& runtime, std::string epoch) {
        // Takes a plain string, so this can start or replace a session but not end one; the other
        // seam's setter accepts an empty optional for that.
        core(runtime).parts.widgetPublication->widgetSessionEpoch_ = std::move(epoch);
    }
};

}  // namespace norvalis::app
