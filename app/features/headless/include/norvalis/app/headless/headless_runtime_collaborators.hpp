#pragma once

// What the runtime is handed at its construction, grouped by topic, and where
// it runs. The runtime names each group as a member type too; its components
// read these from here, below the runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"
#include "norvalis/app/headless/device_calendar_collaborators.hpp"
#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/headless/headless_value_types.hpp"
#include "norvalis/app/headless/settings_change_collaborators.hpp"
#include "norvalis/app/headless/signin_outage_collaborators.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/onboarding/hosted_onboarding.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/headless_sync_vocabulary.hpp"
#include "norvalis/app/settings/note_detail_scope_probe.hpp"
#include "norvalis/app/settings/settings_store.hpp"
#include "norvalis/app/settings/widget_snapshot_store.hpp"

namespace norvalis::app::headless {

using HeadlessFailure = observability::CrashReportVelmoraNorvalisFailure;
using HeadlessFailureDiagnostic = std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>;
using HeadlessHook = std::function<runtime::Async<void>()>;
using HeadlessSleep = std::function<runtime::Async<void>(std::uint64_t nanoseconds)>;
using HeadlessWallClock = std::function<std::chrono::system_clock::time_point()>;
using HeadlessFailureReporter = std::function<runtime::Async<void>(HeadlessFailure, HeadlessFailureDiagnostic)>;
// The crash-report client's capture, run on the main executor.
using HeadlessMainCapture = std::function<void(HeadlessFailure, const HeadlessFailureDiagnostic&)>;
// The reminder presenter's sink.
using HeadlessReminderSink =
    std::function<runtime::Async<void>(overlay_presenting::UpcomingAutoRecordNotificationPresentation)>;

// The constructor's collaborators, grouped by topic. An empty function or
// a null pointer is an absent collaborator.

// Sign-in: the readiness probes, the local proof and the account scope,
// and what runs when an account's scope is lost or revoked.
struct HeadlessAuthCollaborators {
    std::function<runtime::Async<settings::VelmoraNorvalisAuthReadiness>()> authStatusProbe;
    std::function<runtime::Async<accounts::AuthStatusProbeOutcome>(bool)> typedAuthStatusProbe;
    std::function<runtime::Async<bool>()> refreshLocalAuthScope;
    std::function<void(std::uint64_t)> acceptedLocalAuthProofCompletion;
    std::function<runtime::Async<std::optional<std::string>>()> authScopeProbe;
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;
    std::function<runtime::Async<bool>()> authScopeLossRevocationHook;
    std::function<runtime::Async<bool>(accounts::HostedAccountEpoch)> hostedAccountRevocationHook;
    std::function<runtime::Async<std::optional<std::uint64_t>>(VelmoraNorvalisAuthScopeCacheObservation, std::uint64_t,
                                                               std::int64_t)>
        authScopeCacheUpdateHook;
};
// The note detail: its scope probe, its source, and the private detail's
// validation clock and lease timing.
struct HeadlessNoteDetailCollaborators {
    std::function<runtime::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult>()> noteDetailScopeProbe;
    std::function<runtime::Async<VelmoraNorvalisHostedNoteDetail>(std::string, std::string)> noteDetailSource;
    HeadlessWallClock privateNoteDetailValidationNow;
    HeadlessSleep privateNoteDetailLeaseSleepHook;
    std::function<std::uint64_t()> privateNoteDetailLeaseNowNanoseconds;
};
// The feature-flag notice and the required-update policy it feeds.
struct HeadlessStatsigNoticeCollaborators {
    std::function<runtime::Async<feature_flags::VelmoraNorvalisStatsigNotice>()> statsigNoticeProbe;
    HeadlessWallClock statsigNoticeNow;
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> requiredUpdatePolicy;
};
// Where the notice's policies are handed on.
struct HeadlessPolicySinks {
    std::function<void(std::string, bool)> recoveryPolicySink;
    std::function<void(bool, std::int64_t)> calendarRefreshPolicySink;
    std::function<void(std::optional<std::string>)> automationTimingPolicySink;
};
// The calendar sync: the sync itself, its pauses, and the hooks at its
// settings reads and deferred replays.
struct HeadlessSyncCollaborators {
    std::function<runtime::Async<settings::VelmoraNorvalisHeadlessSyncResult>(settings::VelmoraNorvalisSettings)>
        syncHook;
    std::function<runtime::Async<settings::VelmoraNorvalisHeadlessSyncResult>(settings::VelmoraNorvalisSettings, bool,
                                                                              HeadlessHook)>
        earlyPublishingSyncHook;
    HeadlessHook syncCancellationHook;
    HeadlessSleep sleepHook;
    HeadlessHook automaticSyncSettingsReadHook;
    HeadlessHook recurringSyncSettingsReadHook;
    HeadlessHook deferredSettingsSyncReplayClaimHook;
    HeadlessHook deferredExplicitRefreshSyncClaimHook;
    HeadlessHook deferredSettingsSyncReplaySettlementHook;
};
// The upcoming auto-record reminders and their usage events.
struct HeadlessReminderCollaborators {
    std::function<void(observability::VelmoraNorvalisReminderSource, observability::VelmoraNorvalisReminderEvent)>
        reminderUsage;
    std::function<runtime::Async<std::vector<overlay_presenting::UpcomingAutoRecordNotification>>(
        overlay_presenting::CalendarReminderAutomationPolicy)>
        upcomingAutoRecordNotificationRefresh;
    std::function<void()> upcomingAutoRecordNotificationWillPublishHook;
};
// The widget's snapshot store and source, and the mandatory clear.
struct HeadlessWidgetCollaborators {
    std::shared_ptr<settings::VelmoraNorvalisWidgetSnapshotStore> widgetSnapshotStore;
    std::function<runtime::Async<VelmoraNorvalisWidgetSnapshotSource>()> widgetSource;
    HeadlessHook mandatoryWidgetClearAttemptHook;
};
// The transition log and the failure reports.
struct HeadlessDiagnosticsCollaborators {
    std::shared_ptr<observability::Logger> logger;
    std::function<runtime::Async<void>(HeadlessFailure)> failureCapture;
    HeadlessFailureReporter failureReporter;
};

struct HeadlessRuntimeCollaborators {
    std::shared_ptr<settings::VelmoraNorvalisSettingsStore> settingsStore;
    std::function<runtime::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision>(bool)> hostedOnboardingProbe;
    HeadlessAuthCollaborators auth;
    HeadlessNoteDetailCollaborators noteDetail;
    HeadlessStatsigNoticeCollaborators statsigNotice;
    HeadlessPolicySinks policySinks;
    HeadlessSyncCollaborators sync;
    HeadlessReminderCollaborators reminders;
    HeadlessWidgetCollaborators widget;
    HeadlessDiagnosticsCollaborators diagnostics;
    // What each component of the runtime is handed for itself.
    SigninOutageCollaborators signinOutage;
    DeviceCalendarCollaborators deviceCalendars;
    SettingsChangeCollaborators settingsChanges;
};

// Where the runtime runs: the actor pool, the main executor (the crash
// report fallback hops there) and the capture it runs there, and the
// blocking pool that takes the settings store's file work (a file lock,
// writes, fsync) off the actor pool. The note-detail snapshot waits block
// a thread: they run on `noteDetailWaits` (none: `blocking`).
struct HeadlessRuntimePlacement {
    runtime::asio::any_io_executor actors;
    runtime::asio::any_io_executor main;
    HeadlessMainCapture mainCapture;  // empty: crash_report_monitoring.captureFailure
    runtime::asio::any_io_executor blocking{};
    runtime::asio::any_io_executor noteDetailWaits{};
};

}  // namespace norvalis::app::headless
