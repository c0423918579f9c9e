// The runtime's core: the wiring of its components, the lifecycle fence,
// the failure reporter and the reads the components share.

#include "runtime_core.hpp"

#include <cassert>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "account_scope_loss.hpp"
#include "auth_scope_probe.hpp"
#include "authority_confirmation.hpp"
#include "device_calendars.hpp"
#include "feature_flag_notice.hpp"
#include "handoff_and_shutdown.hpp"
#include "meeting_notes_sync.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "note_detail_scope_checks.hpp"
#include "private_note_detail.hpp"
#include "published_state.hpp"
#include "recurring_sync.hpp"
#include "reminder_availability.hpp"
#include "settings_changes.hpp"
#include "signin_authority.hpp"
#include "signin_outage.hpp"
#include "signin_readiness.hpp"
#include "upcoming_reminders.hpp"
#include "widget_clear.hpp"
#include "widget_publication.hpp"
#include "widget_publication_fence.hpp"

namespace norvalis::app::headless {

using support::rawValue;

// Both special members are defined in this file because the component headers are included here: a
// std::unique_ptr can destroy its object only where the type is complete. A component added to the
// struct needs its header among the includes above.
RuntimeComponents::RuntimeComponents() = default;
RuntimeComponents::~RuntimeComponents() = default;

namespace {

constexpr std::string_view transitionEvent = "velmora-norvalis-headless:transition";

// logTransition starts this detached and returns at once. The frame therefore owns the metadata
// and a share of the logger, and neither may become a reference to something in the caller.
runtime::Async<void> writeTransition(std::shared_ptr<observability::Logger> logger,
                                     observability::LogMetadata metadata) {
    co_await logger->info(std::string(transitionEvent), std::move(metadata));
}

constexpr std::string_view signInEvent = "velmora-norvalis:sign-in";

// What a user reads in the log about the account the program records for.
std::string_view signInWords(settings::VelmoraNorvalisAuthReadiness readiness) {
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // here when a readiness is added. A value outside the four cases falls through to the generic
    // text after the switch.
    switch (readiness) {
        case settings::VelmoraNorvalisAuthReadiness::checking: return "checking the sign-in";
        case settings::VelmoraNorvalisAuthReadiness::ready: return "signed in";
        case settings::VelmoraNorvalisAuthReadiness::signedOut: return "not signed in: run `vexil login`";
        case settings::VelmoraNorvalisAuthReadiness::unavailable:
            return "sign-in unavailable: the Vexil tool's account cannot be determined or used at present";
    }
    return "sign-in unavailable";
}

// The same ownership rule as writeTransition: tellReadiness has usually returned by the time the
// line is written, so the arguments must live in this frame.
runtime::Async<void> writeSignIn(std::shared_ptr<observability::Logger> logger, observability::LogMetadata metadata) {
    co_await logger->info(std::string(signInEvent), std::move(metadata));
}

// Parameters are copies held by the coroutine frames.
runtime::Async<void> reportWithoutDiagnostic(std::function<runtime::Async<void>(HeadlessFailure)> capture,
                                             HeadlessFailure failure) {
    // The failure is the only thing passed on, since a capture of this shape has no parameter for
    // the diagnostic. The coroutine finishes when the capture does, so awaiting the reporter waits
    // for the capture itself.
    co_await capture(failure);
}

// Awaiting this waits only until the capture is queued on the main executor, not until it has run.
// That differs from reportWithoutDiagnostic, so a caller must not take completion as proof that
// the failure was recorded.
runtime::Async<void> postCapture(runtime::asio::any_io_executor main, HeadlessMainCapture capture,
                                 HeadlessFailure failure, HeadlessFailureDiagnostic diagnostic) {
    // asio's post does not run the handler inside the call, even when the caller is already on
    // that executor. The handler owns the capture and the diagnostic because this frame is gone,
    // or may be, by the time it runs.
    runtime::asio::post(main, [capture = std::move(capture), failure, diagnostic = std::move(diagnostic)] {
        capture(failure, diagnostic);
    });
    co_return;
}

// Picks one route, first match wins: a complete reporter, then a capture without diagnostics, then
// the placement's main capture, then crash-report monitoring. For example, with both
// failureReporter and mainCapture set, mainCapture is not used. The returned function captures
// copies, so it does not depend on the two reference parameters after this call.
HeadlessFailureReporter makeFailureReporter(const HeadlessRuntimeCollaborators& c,
                                            const HeadlessRuntimePlacement& placement) {
    if (c.diagnostics.failureReporter) return c.diagnostics.failureReporter;
    if (c.diagnostics.failureCapture) {
        return [capture = c.diagnostics.failureCapture](HeadlessFailure failure, HeadlessFailureDiagnostic) {
            return reportWithoutDiagnostic(capture, failure);
        };
    }
    HeadlessMainCapture capture = placement.mainCapture;
    // Only the innermost function is replaced by the default. Crash reporting therefore takes the
    // same path through postCapture and runs on the main executor just as a supplied capture
    // would.
    if (!capture) {
        capture = [](HeadlessFailure failure, const HeadlessFailureDiagnostic& diagnostic) {
            (void)observability::crash_report_monitoring::captureFailure(
                failure, observability::currentCrashReportPlatform, diagnostic);
        };
    }
    // The reporter can be called many times, so the stored capture is copied into each postCapture
    // call and not moved out; a move would leave later failures with an empty function.
    return [main = placement.main, capture = std::move(capture)](HeadlessFailure failure,
                                                                 HeadlessFailureDiagnostic diagnostic) {
        return postCapture(main, capture, failure, std::move(diagnostic));
    };
}

}  // namespace

RuntimeCore::RuntimeCore(RuntimeAnchor anchor, HeadlessRuntimePlacement placement,
                         HeadlessRuntimeCollaborators collaborators)
    : placement_(std::move(placement)),
      collaborators_(std::move(collaborators)),
      // Read from the anchor before the anchor, declared after it, moves in.
      host_(makeHost(anchor)),
      anchor_(std::move(anchor)) {
    assert(placement_.blocking && "the settings store's file work needs the blocking pool");
    // The order of the build steps is a dependency order: each step dereferences parts made by the
    // earlier ones to form references, so moving a step up would dereference a null pointer. The
    // shared reads come first because the leaf components need the settings fence, and the epoch
    // they return is handed to the sign-in step.
    const auto authorityEpoch = buildSharedReads();
    buildLeafComponents();
    buildSigninComponents(authorityEpoch);
    buildReminderComponents();
    buildReadinessComponents();
    buildPublication();
    buildSyncComponents();
    buildHandoffAndShutdown();
}

// Runs in the member initialiser list, before any component exists. The callbacks therefore
// capture only `this` and look up parts, failureReporter_ and the flags when they are called. They
// also hold this object's address, so the core must stay in place for as long as a component can
// call them.
RuntimeHost RuntimeCore::makeHost(const RuntimeAnchor& anchor) {
    return RuntimeHost{
        .executor = anchor.executor,
        .lifetime = anchor.lifetime,
        .lifecycleGeneration = syncLifecycleGeneration_,
        .shutdownRequested = shutdownRequested_,
        .handoffClaimed = updateHandoffClaimed_,
        .isLifecycleCurrent = [this](std::uint64_t generation) { return isLifecycleCurrent(generation); },
        .loadSettings = [this] { return loadSettings(); },
        .notePendingWork = [this](std::string call) { notePendingWork(std::move(call)); },
        .logTransition = [this](settings::VelmoraNorvalisHeadlessTransition kind,
                                VelmoraNorvalisHeadlessTransitionBucket bucket) { logTransition(kind, bucket); },
        .reportFailure = [this](Failure failure,
                                Diagnostic diagnostic) { return reportFailure(failure, std::move(diagnostic)); },
    };
}

// Sets up what several components share and returns the authority epoch, which is empty when there
// is no prewarmed scope cache. The epoch is returned and not stored here because
// buildSigninComponents moves it into the SigninAuthority.
std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> RuntimeCore::buildSharedReads() {
    auto& c = collaborators_;
    // The probe flight: the full-result probe, else the scope-text probe.
    if (c.noteDetail.noteDetailScopeProbe) {
        // At most one flight is made. With both probes supplied authScopeProbe is not wrapped
        // here, and with neither the pointer is not assigned, so the components that receive it
        // must cope with a null flight.
        noteDetailScopeProbeFlight_ = std::make_shared<settings::VelmoraNorvalisNoteDetailScopeProbeFlight>(
            placement_.actors, c.noteDetail.noteDetailScopeProbe);
    } else if (c.auth.authScopeProbe) {
        noteDetailScopeProbeFlight_ = std::make_shared<settings::VelmoraNorvalisNoteDetailScopeProbeFlight>(
            placement_.actors, scopeProbeFromAuthScope(c.auth.authScopeProbe));
    }
    // Assigned in the first build step because reportFailure, reachable through host_ by every
    // component built later, calls it without checking that it is set.
    failureReporter_ = makeFailureReporter(c, placement_);

    // One fence shared with the widget store when there is one.
    settingsGenerationFence_ = c.widget.widgetSnapshotStore
                                   ? c.widget.widgetSnapshotStore->settingsGenerationFence()
                                   : std::make_shared<settings::VelmoraNorvalisSettingsGenerationFence>();
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> authorityEpoch;
    if (c.auth.prewarmedAuthScope) {
        // Binding has to follow the choice of fence above: the cache must be tied to the same
        // fence that the widget store and advanceSettingsMutationGeneration use, or the two would
        // count generations separately.
        authorityEpoch = c.auth.prewarmedAuthScope->bindWidgetPublicationFence(settingsGenerationFence_);
    }
    // Starts from the fence's present value and not from zero, because a fence taken from the
    // widget store may already have moved. If it stands at 7, the core starts at 7 and its first
    // generation comparison agrees with the store's.
    settingsMutationGeneration_ = settingsGenerationFence_->current();
    // The sign-in state gets the same cache object that was just bound to the fence, so its
    // readers and the components given prewarmedAuthScope directly look at one cache. It is null
    // when none was supplied.
    parts.signinState.cache = c.auth.prewarmedAuthScope;
    return authorityEpoch;
}

void RuntimeCore::buildLeafComponents() {
    auto& c = collaborators_;
    // The private note detail and the widget's publication fence call no
    // other component: they are built first, and the components above them
    // hold them by reference.
    parts.widgetFence = std::make_unique<WidgetPublicationFence>(settingsGenerationFence_, settingsMutationGeneration_);
    // The snapshot queue prefers the executor reserved for note-detail waits and falls back to the
    // general blocking one. The queue is of the blocking kind, so without a separate placement its
    // work shares threads with the settings store's reads.
    parts.privateNoteDetail = std::make_unique<PrivateNoteDetail>(
        c.auth.prewarmedAuthScope,
        std::make_shared<settings::VelmoraNorvalisNoteDetailAccessState>(
            c.noteDetail.privateNoteDetailLeaseNowNanoseconds,
            runtime::SerialQueue("com.tavlin.velmora-norvalis.note-detail-snapshot",
                                 runtime::SerialQueue::Kind::blocking,
                                 placement_.noteDetailWaits ? placement_.noteDetailWaits : placement_.blocking)),
        c.noteDetail.privateNoteDetailValidationNow);
    // The device calendars call no other component: they read the shared
    // values and the sign-in state, and move the widget's fence.
    parts.deviceCalendars = std::make_unique<DeviceCalendars>(
        host_, c.deviceCalendars,
        DeviceCalendars::Stores{c.settingsStore, settingsGenerationFence_, c.auth.prewarmedAuthScope},
        DeviceCalendars::Host{
            .blocking = placement_.blocking,
            .ownerAuthorized =
                [this](const settings::VelmoraNorvalisSettings& settings, const std::optional<std::string>& owner) {
                    // Evaluated when the calendars ask, so the answer follows the readiness and
                    // scope of that moment. The neighbouring ownerCleared callback advances the
                    // settings generation, which reaches into parts.widgetFence; this is one
                    // reason the fence is built before the calendars.
                    return localCalendarOwnerAuthorized(settings, owner);
                },
            .ownerCleared = [this] { (void)advanceSettingsMutationGeneration(); },
        });
    // The widget clear and the notice call no other component: the
    // components above them hold them by reference.
    parts.widgetClear = std::make_unique<WidgetClear>(
        host_,
        WidgetClear::Collaborators{c.widget.widgetSnapshotStore, c.signinOutage.authRecoverySleep,
                                   c.widget.mandatoryWidgetClearAttemptHook},
        WidgetClear::Host{.widgetGeneration = [this] { return widgetGeneration_; }}, *parts.widgetFence,
        parts.outageEpisode);
    // The notice sits below the reminders: they register with it as they
    // are built.
    parts.featureFlagNotice =
        std::make_unique<FeatureFlagNotice>(host_,
                                            FeatureFlagNotice::Collaborators{
                                                .cache = c.auth.prewarmedAuthScope,
                                                .noticeProbe = c.statsigNotice.statsigNoticeProbe,
                                                .scopeProbe = c.auth.authScopeProbe,
                                                .now = c.statsigNotice.statsigNoticeNow,
                                                .requiredUpdatePolicy = c.statsigNotice.requiredUpdatePolicy,
                                                .recoveryPolicySink = c.policySinks.recoveryPolicySink,
                                                .calendarRefreshPolicySink = c.policySinks.calendarRefreshPolicySink,
                                                .automationTimingPolicySink = c.policySinks.automationTimingPolicySink,
                                                .logger = c.diagnostics.logger,
                                            },
                                            FeatureFlagNotice::Host{
                                                .signin = parts.signinState,
                                                .widgetScope = [this] { return widgetScopeFingerprint_; },
                                                .widgetGeneration = [this] { return widgetGeneration_; },
                                            });
}

// Builds upward: outage, authority, loss of the account scope, confirmation. The loss takes
// references to the first two, and the confirmation takes one to the loss, so these cannot be
// reordered. The outage's recoveryBlocked is true while a sign-in probe task exists and after
// shutdown or a hand-off claim; it is a callback so that recovery sees the current state.
// parts.outageEpisode is given to the outage here and was given to the widget clear earlier, so
// both work on the one episode.
void RuntimeCore::buildSigninComponents(
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> authorityEpoch) {
    auto& c = collaborators_;
    // The outage reads and moves the rest of the runtime only through these.
    parts.signinOutage = std::make_unique<SigninOutage>(
        host_, c.signinOutage,
        SigninOutage::Host{
            .uptimeNanoseconds = [this] { return uptimeNanoseconds(); },
            .recoveryBlocked =
                [this] { return parts.signinState.probeTask || shutdownRequested_ || updateHandoffClaimed_; },
            .signin = parts.signinState,
            .reportTerminalFailure = [this] { return reportFailure(Failure::authUnavailableTerminal, std::nullopt); },
        },
        parts.outageEpisode);
    // The sign-in's authority calls no other component: the loss of the
    // account scope and the readiness above it both move it.
    parts.signinAuthority = std::make_unique<SigninAuthority>(
        host_,
        SigninAuthority::Host{
            .prewarmedAuthScope = c.auth.prewarmedAuthScope,
            .authScopeCacheUpdateHook = c.auth.authScopeCacheUpdateHook,
            .tellReadiness = [this](settings::VelmoraNorvalisAuthReadiness readiness) { tellReadiness(readiness); },
        },
        parts.signinState, std::move(authorityEpoch));
    // Besides the authority and the outage, this takes the notice, the device calendars, the
    // private note detail and both widget parts, all made by buildLeafComponents. A new component
    // that must react to a lost account scope either has to be built before this and added to
    // Needs, or register with the loss later, as the reminders do.
    parts.accountScopeLoss =
        std::make_unique<AccountScopeLoss>(host_,
                                           AccountScopeLoss::Needs{
                                               .authority = *parts.signinAuthority,
                                               .signin = parts.signinState,
                                               .signinOutage = *parts.signinOutage,
                                               .featureFlagNotice = *parts.featureFlagNotice,
                                               .deviceCalendars = *parts.deviceCalendars,
                                               .privateNoteDetail = *parts.privateNoteDetail,
                                               .widgetFence = *parts.widgetFence,
                                               .widgetClear = *parts.widgetClear,
                                           },
                                           AccountScopeLoss::Host{
                                               .widgetScope = widgetScopeFingerprint_,
                                               .widgetGeneration = widgetGeneration_,
                                               .scopeProbeFlight = noteDetailScopeProbeFlight_,
                                               .authScopeLossRevocationHook = c.auth.authScopeLossRevocationHook,
                                               .hostedAccountRevocationHook = c.auth.hostedAccountRevocationHook,
                                           });
    // The confirmation sits below every component that confirms the
    // authority; the readiness registers with it as it is built.
    parts.authorityConfirmation = std::make_unique<AuthorityConfirmation>(
        host_,
        AuthorityConfirmation::Needs{
            .authority = *parts.signinAuthority,
            .signin = parts.signinState,
            .accountScopeLoss = *parts.accountScopeLoss,
            .featureFlagNotice = *parts.featureFlagNotice,
            .widgetFence = *parts.widgetFence,
        },
        AuthorityConfirmation::Host{
            .widgetScope = widgetScopeFingerprint_,
            .prewarmedAuthScope = c.auth.prewarmedAuthScope,
            .refreshLocalAuthScope = c.auth.refreshLocalAuthScope,
            .acceptedLocalAuthProofCompletion = c.auth.acceptedLocalAuthProofCompletion,
        });
}

// lifecycleActive is a weaker test than isLifecycleCurrent: it looks at the shutdown and hand-off
// flags but compares no generation and ignores cancellation. Availability describes the runtime as
// a whole, so there is no single operation whose generation could be checked.
void RuntimeCore::buildReminderComponents() {
    auto& c = collaborators_;
    parts.reminderAvailability = std::make_unique<ReminderAvailability>(
        c.reminders.reminderUsage, c.diagnostics.logger, executor(),
        ReminderAvailability::Facts{
            .lifecycleActive = [this] { return !shutdownRequested_ && !updateHandoffClaimed_; },
            .meetingDetection = parts.meetingDetectionSuppression,
            .signin = parts.signinState,
            .notice = *parts.featureFlagNotice,
        });
    // The reminders register with the notice and the loss below them.
    parts.upcomingReminders = std::make_unique<UpcomingReminders>(
        host_,
        UpcomingReminders::Needs{
            .authorityConfirmation = *parts.authorityConfirmation,
            .signin = parts.signinState,
            .featureFlagNotice = *parts.featureFlagNotice,
            .accountScopeLoss = *parts.accountScopeLoss,
            .widgetClear = *parts.widgetClear,
            .syncStatus = parts.syncStatus,
        },
        UpcomingReminders::Host{
            .settingsGeneration = settingsMutationGeneration_,
            .meetingDetection = parts.meetingDetectionSuppression,
            .prewarmedAuthScope = c.auth.prewarmedAuthScope,
            .logger = c.diagnostics.logger,
            .upcomingAutoRecordNotificationRefresh = c.reminders.upcomingAutoRecordNotificationRefresh,
            .upcomingAutoRecordNotificationWillPublishHook = c.reminders.upcomingAutoRecordNotificationWillPublishHook,
            .hostedOnboardingProbe = c.hostedOnboardingProbe,
            .sleepHook = c.sync.sleepHook,
            .privateNoteDetailLeaseNowNanoseconds = c.noteDetail.privateNoteDetailLeaseNowNanoseconds,
            .updateReminderAvailability =
                [this](const std::optional<settings::VelmoraNorvalisSettings>& settings) {
                    // Looks up the availability on each call instead of holding a reference, and
                    // so depends only on the part existing when an update is made. PublishedState
                    // gets an equivalent callback, and both end in the same object, which compares
                    // against the reasons it last stored.
                    parts.reminderAvailability->update(settings);
                },
        });
}

// The readiness comes first because the note-detail checks can call it through
// markAuthUnavailable. It needs the reminders as well as the sign-in parts, which is why it is not
// built in buildSigninComponents.
void RuntimeCore::buildReadinessComponents() {
    auto& c = collaborators_;
    // The readiness registers with the loss and the confirmation below it as
    // it is built.
    parts.signinReadiness =
        std::make_unique<SigninReadiness>(host_,
                                          SigninReadiness::Needs{
                                              .authority = *parts.signinAuthority,
                                              .confirmation = *parts.authorityConfirmation,
                                              .signinOutage = *parts.signinOutage,
                                              .accountScopeLoss = *parts.accountScopeLoss,
                                              .featureFlagNotice = *parts.featureFlagNotice,
                                              .upcomingReminders = *parts.upcomingReminders,
                                              .privateNoteDetail = *parts.privateNoteDetail,
                                              .widgetFence = *parts.widgetFence,
                                              .widgetClear = *parts.widgetClear,
                                          },
                                          SigninReadiness::Host{
                                              .widgetScope = widgetScopeFingerprint_,
                                              .widgetGeneration = widgetGeneration_,
                                              .authStatusProbe = c.auth.authStatusProbe,
                                              .typedAuthStatusProbe = c.auth.typedAuthStatusProbe,
                                              .prewarmedAuthScope = c.auth.prewarmedAuthScope,
                                              .authScopeLossRevocationHook = c.auth.authScopeLossRevocationHook,
                                          },
                                          parts.signinState);
    // widgetSessionEpoch is asked of the fence while the Host is being filled in, so
    // parts.widgetFence must already exist here. The authority check and the unavailable mark are
    // callbacks instead and are resolved at the time of the call.
    parts.noteDetailScopeChecks = std::make_unique<NoteDetailScopeChecks>(
        host_,
        NoteDetailScopeChecks::Needs{
            .privateNoteDetail = *parts.privateNoteDetail,
            .featureFlagNotice = *parts.featureFlagNotice,
            .signin = parts.signinState,
            .signinOutage = *parts.signinOutage,
            .accountScopeLoss = *parts.accountScopeLoss,
        },
        NoteDetailScopeChecks::Host{
            .scopeProbeFlight = noteDetailScopeProbeFlight_,
            .widgetSnapshotStore = c.widget.widgetSnapshotStore,
            .widgetScope = widgetScopeFingerprint_,
            .widgetGeneration = widgetGeneration_,
            .widgetSessionEpoch = parts.widgetFence->widgetSessionEpoch(),
            .ensureAuthorityCurrent = [this] { return parts.authorityConfirmation->ensureAuthorityCurrent(); },
            .markAuthUnavailable =
                [this](std::uint64_t probeGeneration) {
                    // The probe generation is handed through unchanged, so the readiness judges
                    // the mark by the generation the check started with and not by whichever is
                    // current when the call arrives.
                    return parts.signinReadiness->markAuthUnavailable(probeGeneration);
                },
        });
}

// Both components made here need the note-detail checks and the reminders, so this step follows
// the readiness step. Neither refers to the other; the sync step below connects them by taking the
// published state by reference and reaching the widget publication through a callback.
void RuntimeCore::buildPublication() {
    auto& c = collaborators_;
    // The published state reads the reminders, their availability and the
    // notice below it.
    parts.publishedState = std::make_unique<PublishedState>(
        host_,
        PublishedState::Needs{
            .authorityConfirmation = *parts.authorityConfirmation,
            .signin = parts.signinState,
            .syncStatus = parts.syncStatus,
            .featureFlagNotice = *parts.featureFlagNotice,
            .deviceCalendars = *parts.deviceCalendars,
            .upcomingReminders = *parts.upcomingReminders,
            .noteDetailScopeChecks = *parts.noteDetailScopeChecks,
        },
        PublishedState::Host{
            .settingsStore = c.settingsStore,
            .prewarmedAuthScope = c.auth.prewarmedAuthScope,
            .requiredUpdatePolicy = c.statsigNotice.requiredUpdatePolicy,
            .meetingDetection = parts.meetingDetectionSuppression,
            .localCalendarOwnerAuthorized =
                [this](const settings::VelmoraNorvalisSettings& settings, const std::optional<std::string>& owner) {
                    // DeviceCalendars, PublishedState and SettingsChanges all receive this same
                    // check. A change to the ownership rule belongs in
                    // localCalendarOwnerAuthorized, so that what is synced, shown and edited keeps
                    // agreeing.
                    return localCalendarOwnerAuthorized(settings, owner);
                },
            .updateReminderAvailability =
                [this](const std::optional<settings::VelmoraNorvalisSettings>& settings) {
                    parts.reminderAvailability->update(settings);
                },
            .startOwedSyncReplay =
                [this](std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration) {
                    // Carries two separate counters, the lifecycle generation first and the probe
                    // generation second. Both are std::uint64_t, so the compiler would not notice
                    // if they were swapped.
                    parts.signinOutage->startSyncReplayIfNeeded(lifecycleGeneration, probeGeneration);
                },
        });
    // The widget publication proves its tickets through the proof the sync
    // hands it.
    parts.widgetPublication = std::make_unique<WidgetPublication>(
        host_,
        WidgetPublication::Needs{
            .noteDetailScopeChecks = *parts.noteDetailScopeChecks,
            .privateNoteDetail = *parts.privateNoteDetail,
            .signin = parts.signinState,
            .upcomingReminders = *parts.upcomingReminders,
            .widgetClear = *parts.widgetClear,
            .widgetFence = *parts.widgetFence,
        },
        WidgetPublication::Host{
            .widgetSnapshotStore = c.widget.widgetSnapshotStore,
            .widgetSource = c.widget.widgetSource,
            .prewarmedAuthScope = c.auth.prewarmedAuthScope,
            .hostedOnboardingProbe = c.hostedOnboardingProbe,
            .scopeProbeFlight = noteDetailScopeProbeFlight_,
            .widgetScope = widgetScopeFingerprint_,
            .rolloutAllowed = [this] { return parts.featureFlagNotice->rolloutAllowed(); },
        });
}

// MeetingNotesSync must come first, since the other two take a reference to it, and
// SettingsChanges also needs RecurringSync. parts.syncStatus goes to the sync here and was given
// to the reminders and the published state earlier; reportFailure reads the same object to decide
// whether a calendar failure opens an episode.
void RuntimeCore::buildSyncComponents() {
    auto& c = collaborators_;
    // The sync registers with the outage, the loss and the readiness below it.
    parts.meetingNotesSync = std::make_unique<MeetingNotesSync>(
        host_,
        MeetingNotesSync::Needs{
            .signinReadiness = *parts.signinReadiness,
            .authorityConfirmation = *parts.authorityConfirmation,
            .signin = parts.signinState,
            .accountScopeLoss = *parts.accountScopeLoss,
            .signinOutage = *parts.signinOutage,
            .featureFlagNotice = *parts.featureFlagNotice,
            .widgetFence = *parts.widgetFence,
            .upcomingReminders = *parts.upcomingReminders,
            .publishedState = *parts.publishedState,
        },
        MeetingNotesSync::Host{
            .onActor = anchor_.onActor,
            .settingsGeneration = settingsMutationGeneration_,
            .widgetScope = widgetScopeFingerprint_,
            .widgetGeneration = widgetGeneration_,
            .syncHook = c.sync.syncHook,
            .earlyPublishingSyncHook = c.sync.earlyPublishingSyncHook,
            .syncCancellationHook = c.sync.syncCancellationHook,
            .automaticSyncSettingsReadHook = c.sync.automaticSyncSettingsReadHook,
            .deferredExplicitRefreshSyncClaimHook = c.sync.deferredExplicitRefreshSyncClaimHook,
            .deferredSettingsSyncReplayClaimHook = c.sync.deferredSettingsSyncReplayClaimHook,
            .deferredSettingsSyncReplaySettlementHook = c.sync.deferredSettingsSyncReplaySettlementHook,
            .hostedOnboardingProbe = c.hostedOnboardingProbe,
            .resolveSyncScope =
                [this](std::uint64_t widgetGeneration, std::uint64_t lifecycleGeneration) {
                    // The arguments are the widget generation and then the lifecycle generation,
                    // the reverse of neither being checked by type: both are plain 64-bit
                    // integers, so keep this order when changing the callback.
                    return parts.noteDetailScopeChecks->resolveSyncScope(widgetGeneration, lifecycleGeneration);
                },
            .publishWidgetSnapshot =
                [this](SyncPublicationProof& proof, SyncPublicationTicket ticket, MeetingNotesSync::Decision decision) {
                    // The proof is passed by reference and remains the caller's, so it has to stay
                    // alive until the publication has finished with it. The ticket and the
                    // decision arrive by value and are moved on, leaving nothing usable in this
                    // lambda.
                    return parts.widgetPublication->publishWidgetSnapshot(proof, std::move(ticket),
                                                                          std::move(decision));
                },
            .clearWidgetToError =
                [this](std::uint64_t widgetGeneration, std::uint64_t lifecycleGeneration) {
                    // Asks for the widget's error state under the generations the sync supplies,
                    // not the current ones, so the request stays tied to the run that failed. The
                    // last argument is left empty.
                    return parts.widgetClear->request(settings::VelmoraNorvalisWidgetSnapshotState::error,
                                                      widgetGeneration, lifecycleGeneration, std::nullopt);
                },
        },
        parts.syncStatus);
    // The sleep hook is the same one given to the reminders, so replacing it changes the waiting
    // of both. The settings read hook is separate from the automatic sync's own read hook.
    parts.recurringSync = std::make_unique<RecurringSync>(
        host_, RecurringSync::Host{.settingsReadHook = c.sync.recurringSyncSettingsReadHook, .sleep = c.sync.sleepHook},
        *parts.meetingNotesSync);
    // This component both reads and writes settings, so it gets the store and the blocking
    // executor as well as the core's reads. It is handed loadSettingsResult, which keeps the
    // error, where the other components use loadSettings through host_ and see only a missing
    // value.
    parts.settingsChanges = std::make_unique<SettingsChanges>(
        host_,
        SettingsChanges::Needs{
            .signin = parts.signinState,
            .featureFlagNotice = *parts.featureFlagNotice,
            .meetingNotesSync = *parts.meetingNotesSync,
            .deviceCalendars = *parts.deviceCalendars,
            .upcomingReminders = *parts.upcomingReminders,
            .recurringSync = *parts.recurringSync,
            .publishedState = *parts.publishedState,
        },
        SettingsChanges::Host{
            .settingsStore = c.settingsStore,
            .blocking = placement_.blocking,
            .prewarmedAuthScope = c.auth.prewarmedAuthScope,
            .settingsGeneration = settingsMutationGeneration_,
            .meetingDetection = parts.meetingDetectionSuppression,
            .advanceSettingsMutationGeneration = [this] { return advanceSettingsMutationGeneration(); },
            .publishableScope = [this] { return publishableScope(); },
            .loadSettingsResult = [this] { return loadSettingsResult(); },
            .localCalendarOwnerAuthorized =
                [this](const settings::VelmoraNorvalisSettings& settings, const std::optional<std::string>& owner) {
                    // Reads the stored sign-in readiness and the scope at the time of the call. An
                    // answer obtained before a suspension may therefore be out of date after it.
                    return localCalendarOwnerAuthorized(settings, owner);
                },
        },
        c.settingsChanges);
}

// Built last so that it can refer to every part it stops. It is also given the shutdown and
// hand-off flags and the lifecycle generation, the three values isLifecycleCurrent tests.
// hasAuthScopeCache and hasReminderRefresh are worked out once, here, while the number of settings
// changes in flight is asked for through a callback because it varies.
void RuntimeCore::buildHandoffAndShutdown() {
    auto& c = collaborators_;
    // The hand-off and shutdown stop every component below it.
    parts.handoffAndShutdown = std::make_unique<HandoffAndShutdown>(
        host_,
        HandoffAndShutdown::Needs{
            .signinAuthority = *parts.signinAuthority,
            .signinOutage = *parts.signinOutage,
            .meetingNotesSync = *parts.meetingNotesSync,
            .recurringSync = *parts.recurringSync,
            .featureFlagNotice = *parts.featureFlagNotice,
            .upcomingReminders = *parts.upcomingReminders,
            .privateNoteDetail = *parts.privateNoteDetail,
            .widgetFence = *parts.widgetFence,
            .widgetClear = *parts.widgetClear,
        },
        HandoffAndShutdown::Host{
            .shutdownRequested = shutdownRequested_,
            .handoffClaimed = updateHandoffClaimed_,
            .lifecycleGeneration = syncLifecycleGeneration_,
            .widgetGeneration = widgetGeneration_,
            .widgetScope = widgetScopeFingerprint_,
            .scopeProbeFlight = noteDetailScopeProbeFlight_,
            .hasAuthScopeCache = c.auth.prewarmedAuthScope != nullptr,
            .hasReminderRefresh = static_cast<bool>(c.reminders.upcomingAutoRecordNotificationRefresh),
            .settingsMutationsInFlight = [this] { return parts.settingsChanges->settingsMutationsInFlight(); },
            .resetDeviceCalendars = [this] { parts.deviceCalendars->reset(); },
        });
}

// Defined here for the same reason as the RuntimeComponents destructor: members may own types that
// are complete only in this file.
RuntimeCore::~RuntimeCore() = default;

// Writes one line with two forms of the same value: the raw word for tools and a sentence for
// people. For signedOut, the state reads "not signed in: run `vexil login`". SigninAuthority calls
// it through its Host; with no logger nothing is spawned.
void RuntimeCore::tellReadiness(settings::VelmoraNorvalisAuthReadiness readiness) {
    if (!collaborators_.diagnostics.logger) return;
    observability::LogMetadata metadata{{"readiness", std::string(rawValue(readiness))},
                                        {"state", std::string(signInWords(readiness))}};
    // On the actor, after the transitions logged before it.
    runtime::spawnDetached(executor(), writeSignIn(collaborators_.diagnostics.logger, std::move(metadata)));
}

void RuntimeCore::logTransition(settings::VelmoraNorvalisHeadlessTransition kind,
                                VelmoraNorvalisHeadlessTransitionBucket bucket) {
    if (!collaborators_.diagnostics.logger) return;
    observability::LogMetadata metadata{{"domain", std::string(domain(kind))}, {"phase", std::string(phaseWord(kind))}};
    // The key is left out when the bucket has no word, so a line carries either two keys or three.
    // A reader of the log must treat a missing bucket as normal and not expect an empty string.
    if (const auto word = bucketWord(bucket)) metadata.emplace("bucket", std::string(*word));
    // On the actor: lines leave in the order the transitions happened.
    runtime::spawnDetached(executor(), writeTransition(collaborators_.diagnostics.logger, std::move(metadata)));
}

// Gives a monotonic reading for measuring intervals, not a time of day: steady_clock has an
// unspecified starting point, so only differences mean anything. Half a second apart is
// 500,000,000. The clock is the one the note-detail lease and the reminders are given, so a
// supplied clock drives the outage's timing along with theirs.
std::uint64_t RuntimeCore::uptimeNanoseconds() const {
    if (collaborators_.noteDetail.privateNoteDetailLeaseNowNanoseconds)
        return collaborators_.noteDetail.privateNoteDetailLeaseNowNanoseconds();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Tells whether work begun under a generation may still take effect. Shutdown, a hand-off claim or
// cancellation refuse it even when the numbers match. Otherwise the generation must be equal: work
// that started at 4 is refused once the counter stands at 5. The answer holds only until the
// caller next suspends, so it has to be asked again after each await.
bool RuntimeCore::isLifecycleCurrent(std::uint64_t generation) const {
    if (shutdownRequested_) return false;
    if (updateHandoffClaimed_) return false;
    if (runtime::isCancelled()) return false;
    return generation == syncLifecycleGeneration_;
}

runtime::Async<void> RuntimeCore::reportFailure(Failure failure, Diagnostic diagnostic) {
    // A failing calendar sync is one report per episode, however many syncs
    // fail in a row.
    if (failure == Failure::calendarSync) {
        // A false result means the episode is already open, and the failure ends here without
        // reaching the reporter. Other kinds of failure skip this test and are reported each time.
        if (!parts.syncStatus.openFailureEpisode(failure)) co_return;
    }
    // How long this takes depends on the route chosen in makeFailureReporter: the posting route
    // returns once the capture is queued, while a supplied reporter or capture is awaited to its
    // end.
    co_await failureReporter_(failure, std::move(diagnostic));
}

runtime::Async<settings::SettingsResult<settings::VelmoraNorvalisSettings>> RuntimeCore::loadSettingsResult() {
    // The shared pointer is copied before the suspension, and the lambda below takes its own copy.
    // The store thus stays alive for the blocking read without the pool thread touching `this`.
    const auto store = collaborators_.settingsStore;
    // A missing store is reported as unsafeStore, so the caller always receives a result and
    // handles this like any other failed load.
    if (!store)
        co_return settings::SettingsResult<settings::VelmoraNorvalisSettings>(
            std::unexpect, settings::VelmoraNorvalisSettingsError::unsafeStore);
    auto read = [store] { return store->load(); };
    auto loaded = co_await runtime::runBlocking(placement_.blocking, std::move(read));
    co_return loaded;
}

// Empty in two cases that callers cannot tell apart: there is no cache, or the cache has no scope
// it will publish. Both mean that no account may be assumed.
std::optional<account_contract::VelmoraAuthScopeFingerprint> RuntimeCore::publishableScope() {
    const auto& cache = collaborators_.auth.prewarmedAuthScope;
    if (!cache) return std::nullopt;
    return cache->publishableScope();
}

// Every condition must hold, and a missing value counts as a refusal. The owner stored in the
// settings has to equal the scope publishable now, and so does the expected owner when one is
// given. With stored owner "a" and current scope "a", no expectation or "a" gives true and "b"
// gives false; if the current scope becomes "b", the result is false whatever is expected.
bool RuntimeCore::localCalendarOwnerAuthorized(const settings::VelmoraNorvalisSettings& settings,
                                               const std::optional<std::string>& expectedOwner) {
    if (!settings.localCalendarSyncEnabled) return false;
    // The stored readiness: a stale authority is the projection's concern.
    if (parts.signinState.readiness != settings::VelmoraNorvalisAuthReadiness::ready) return false;
    // This test and the one on scope below come before the comparison because both optionals are
    // dereferenced there. An unset owner is refused, not treated as matching any account.
    if (!settings.localCalendarOwnerScopeFingerprint) return false;
    const auto scope = publishableScope();
    if (!scope) return false;
    if (*settings.localCalendarOwnerScopeFingerprint != scope->rawValue()) return false;
    return !expectedOwner || *expectedOwner == scope->rawValue();
}

void RuntimeCore::notePendingWork(std::string call) const {
    // The observer is optional, and calling an empty std::function would throw
    // std::bad_function_call, hence the test.
    if (pendingWorkObserver_) pendingWorkObserver_(std::move(call));
}

runtime::Async<std::optional<settings::VelmoraNorvalisSettings>> RuntimeCore::loadSettings() {
    // Copied for the same reason as in loadSettingsResult: the member is not read again once the
    // coroutine has suspended.
    const auto store = collaborators_.settingsStore;
    if (!store) co_return std::nullopt;
    // The store does its file work under its own lock, off the actor: other
    // calls of the runtime may run meanwhile, so every caller re-checks its
    // generations after the read.
    auto read = [store] { return store->load(); };
    auto loaded = co_await runtime::runBlocking(placement_.blocking, std::move(read));
    // The error is dropped, so an absent store and a failed load look the same to the caller. An
    // empty result therefore means "unknown", not "default settings"; code that needs the cause
    // must use loadSettingsResult.
    if (!loaded) co_return std::nullopt;
    // The explicit move is needed because `*loaded` is an lvalue inside the result; without it the
    // whole settings value would be copied.
    co_return std::move(*loaded);
}

// Moves three holders to one number: the shared fence first, since it issues the value, then the
// core's copy, then the widget's publication generation. If the fence returns 8, all three stand
// at 8 afterwards. Nothing suspends between the steps, so other work on the actor does not see
// them disagree. A new path that changes the settings generation should go through here and not
// advance the fence directly, or the two copies would fall behind.
std::uint64_t RuntimeCore::advanceSettingsMutationGeneration() {
    const std::uint64_t generation = settingsGenerationFence_->advance();
    settingsMutationGeneration_ = generation;
    parts.widgetFence->setWidgetPublicationGeneration(generation);
    return generation;
}

}  // namespace norvalis::app::headless
