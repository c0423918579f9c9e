#pragma once

// The entry points every part of the application reports through: the start
// of crash reporting, the telemetry user, failures, breadcrumbs, counters and
// the named domain counters, the once-a-day memory report, the owner-ready
// event, runtime resource samples and the flush before the process ends.
//
// Every entry point is fire-and-forget: it never throws and never waits for
// the network or the disk. It tests its gates first and does nothing when one
// fails; otherwise it builds a request record and hands it to the telemetry
// emitter, which answers at once whether it took it. Only the client user,
// the native-bootstrap breadcrumb and the store-bootstrap recovery event talk
// to the client on the caller's thread.
//
// Gates:
//   S  reporting has started (`start` got as far as starting the client);
//   E  the client reports itself enabled (a usable DSN);
//   I  the process is not isolated: `NorvalisVexilLaunchContext::isE2EIsolated`
//      over a fresh snapshot of the process environment, on every call.
//
//   start                         once; main executor (see below)
//   setAuthenticatedUser          none (E and I only for the client's user)
//   clearAuthenticatedUser        none
//   captureFailure                S, I                       -> accepted
//   addBreadcrumb                 S, E, I
//   reportMemoryHigh              S, I, not disabled
//   recordOwnerReady              S, E, I, not yet accepted once
//   recordRuntimeResourceSample   S, I, not disabled
//   flush                         S, I, a positive finite time-out (at most 5 s)
//   incrementCounter and the named counters   S, E, I
//   recordNotificationPresented, recordUpdateDeferred: the failure first
//                                 (S, I), the counter only when it was accepted
//   recordStoreBootstrapRecovery  E, I                       -> captured
//   recordNativeBootstrapStep     E, I
//
// `start(endpoint, disabled)` does nothing when disabled, already started, or
// without a non-empty endpoint. It makes the manual cache directory under the
// caches folder (`<XDG cache folder>/velmora-norvalis`, created 0700 when
// missing); when that fails reporting stays not started and a later `start`
// may try again. Otherwise it fills the options (endpoint, environment,
// release, distribution unless the build is "unknown", the fixed switches and
// hooks of `configureCrashReportOptions`, an HTTPS delegate refusing
// redirects), marks reporting started, starts the client and sets the scope
// tag "sessionId" to `processSessionID()`. Reporting is never stopped again.
//
// A `CrashReportMonitor` is one set of this state with its own emitters; the
// process has one, installed at start-up (`crash_report_monitoring::install`),
// which the free functions of `crash_report_monitoring` and
// `velmora_norvalis_telemetry` use. Before it is installed every entry point
// does nothing (answers false), except that the user identifier is still
// stored. Tests make their own monitors.
//
// Threads: every entry point may be called from any thread, except `start`
// (main executor) and the awaiting of `flush` (resumed on the awaiting task's
// executor; the emitter's flush itself is asked on the main executor, which
// must be running). The started and owner-ready flags are atomic; the user
// identifier lives under the lock of its `CrashReportAuthenticatedUserState`;
// queueing is the emitter's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/observability/telemetry_emitter.hpp"
#include "norvalis/app/observability/telemetry_filters.hpp"
#include "norvalis/app/observability/telemetry_metrics.hpp"
#include "norvalis/app/observability/telemetry_requests.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"
#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/user_defaults.hpp"
#include "norvalis/app/ports/user_folders.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/support/app_configuration.hpp"

namespace norvalis::app::observability {

// What the entry points are given once, at start-up. Every member is
// required except `clock` (none: the system's wall clock).
struct CrashReportMonitoringServices {
    std::shared_ptr<ports::CrashReportClient> client;
    support::InformationDictionary information;
    std::shared_ptr<const ports::ProcessEnvironment> environment;
    std::shared_ptr<const ports::UserFolders> folders;
    // The standard user defaults: the installation identifier and the day of
    // the last memory report.
    std::shared_ptr<ports::UserDefaults> standardDefaults;
    std::shared_ptr<const ports::Clock> clock;
    // Where `start`, the runtime emitter and flush completions run.
    boost::asio::any_io_executor main;
    // Where the emitters' work reaches the client.
    boost::asio::any_io_executor blocking;
};

inline constexpr double maximumFlushSeconds = 5;
inline constexpr std::string_view nativeBootstrapBreadcrumbPrefix = "velmora-norvalis-native-bootstrap:";

class CrashReportMonitor {
public:
    using AttachUserPredicate = std::function<bool()>;

    explicit CrashReportMonitor(CrashReportMonitoringServices services,
                                CrashReportAuthenticatedUserState& users = CrashReportAuthenticatedUserState::shared());
    ~CrashReportMonitor();
    CrashReportMonitor(const CrashReportMonitor&) = delete;
    CrashReportMonitor& operator=(const CrashReportMonitor&) = delete;

    // ---- crash_report_monitoring
    void start(const std::optional<std::string>& endpoint, bool disabled = false);
    bool isStarted() const noexcept { return started_.load(); }

    void setAuthenticatedUser(const std::optional<std::string>& identifier);
    void clearAuthenticatedUser();

    bool captureFailure(CrashReportVelmoraNorvalisFailure failure, CrashReportVelmoraNorvalisPlatform platform,
                        const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic,
                        const AttachUserPredicate& attachUser = {});
    void addBreadcrumb(std::string_view category, LogLevel level, std::string_view event, const LogMetadata& metadata);
    // No defaults store: the standard user defaults.
    void reportMemoryHigh(TelemetryDate now, std::shared_ptr<ports::UserDefaults> defaults = nullptr,
                          bool disabled = false);
    void recordOwnerReady();
    void recordRuntimeResourceSample(std::optional<std::uint64_t> residentBytes,
                                     std::optional<std::uint64_t> childResidentBytes,
                                     std::optional<std::int64_t> childProcessCount,
                                     std::optional<std::int64_t> threadCount,
                                     std::optional<std::int64_t> openFileDescriptorCount, bool recordingActive,
                                     bool disabled = false);
    // Waits for the work queued before it and the client's flush, for at most
    // min(timeout, 5 s); at once when a gate fails or the time-out is not a
    // positive finite number.
    runtime::Async<void> flush(double timeoutSeconds);

    // `resolveInstallationID` with the client's identifier and the standard
    // user defaults.
    std::string currentInstallationID();

    // ---- velmora_norvalis_telemetry
    // The four default attributes ("surface", "platform", "app_version",
    // "app_build") replace the caller's under the same keys; a counter of no
    // known shape is dropped.
    void incrementCounter(std::string_view name, ports::CrashReportAttributes attributes);
    bool recordEncryptionOperation(const CrashReportNorvalisEncryptionMetric& metric);
    void recordDeliveryFailure(const CrashReportVelmoraNorvalisStreamDiagnostic& diagnostic, std::uint64_t count);
    bool recordAudioCleanup(const CrashReportVelmoraNorvalisAudioCleanupDiagnostic& diagnostic);
    void recordNotificationPresented(CrashReportVelmoraNorvalisPresentation presentation,
                                     CrashReportVelmoraNorvalisOperation operation);
    void recordUpdateDeferred();
    void recordSilenceMetric(CrashReportVelmoraNorvalisSilenceMetric metric);
    void recordExitReminder(VelmoraNorvalisExitReminderOutcome outcome, VelmoraNorvalisExitReminderWarning warning,
                            const VelmoraNorvalisExitReminderTrigger& trigger);
    void recordReminderOutcome(const VelmoraNorvalisReminderEvent& event, VelmoraNorvalisReminderSource source);
    bool recordStoreBootstrapRecovery(
        CrashReportVelmoraNorvalisPlatform platform = CrashReportVelmoraNorvalisPlatform::macOS);
    void recordNativeBootstrapStep(CrashReportVelmoraNorvalisSQLiteBootstrapStep step);

private:
    bool isIsolated() const;
    bool isClientEnabled() const;
    TelemetryDate now() const;
    ports::CrashReportAttributes withDefaultAttributes(ports::CrashReportAttributes attributes) const;
    bool enqueueCounter(std::string_view name, const ports::CrashReportAttributes& attributes, std::uint64_t value);

    const CrashReportMonitoringServices services_;
    CrashReportAuthenticatedUserState& users_;
    const std::string version_;
    const std::string build_;
    std::shared_ptr<CrashReportTelemetryEmitter> emitter_;
    std::shared_ptr<CrashReportRuntimeResourceEmitter> runtimeEmitter_;
    std::atomic<bool> started_{false};
    std::atomic<bool> ownerReadyRecorded_{false};
};

// The process's entry points, over the installed monitor.
namespace crash_report_monitoring {

// The first call installs the process's monitor (living as long as the
// process) and answers true; later calls change nothing and answer false.
bool install(CrashReportMonitoringServices services);
// The installed monitor, or null.
CrashReportMonitor* installed() noexcept;

void start(const std::optional<std::string>& endpoint, bool disabled = false);
void setAuthenticatedUser(const std::optional<std::string>& identifier);
void clearAuthenticatedUser();
bool captureFailure(CrashReportVelmoraNorvalisFailure failure, CrashReportVelmoraNorvalisPlatform platform,
                    const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic,
                    const CrashReportMonitor::AttachUserPredicate& attachUser = {});
void addBreadcrumb(std::string_view category, LogLevel level, std::string_view event, const LogMetadata& metadata);
void reportMemoryHigh(TelemetryDate now, std::shared_ptr<ports::UserDefaults> defaults = nullptr,
                      bool disabled = false);
void recordOwnerReady();
void recordRuntimeResourceSample(std::optional<std::uint64_t> residentBytes,
                                 std::optional<std::uint64_t> childResidentBytes,
                                 std::optional<std::int64_t> childProcessCount, std::optional<std::int64_t> threadCount,
                                 std::optional<std::int64_t> openFileDescriptorCount, bool recordingActive,
                                 bool disabled = false);
runtime::Async<void> flush(double timeoutSeconds);
// None before a monitor is installed.
std::optional<std::string> currentInstallationID();

}  // namespace crash_report_monitoring

namespace velmora_norvalis_telemetry {

void incrementCounter(std::string_view name, ports::CrashReportAttributes attributes);
// False when no record can be taken now: no monitor installed, or reporting
// not started. Reads only atomics, so any thread may ask before it starts
// work that would only end in a record; true does not promise that one is
// taken.
bool mayRecord() noexcept;
bool recordEncryptionOperation(const CrashReportNorvalisEncryptionMetric& metric);
void recordDeliveryFailure(const CrashReportVelmoraNorvalisStreamDiagnostic& diagnostic, std::uint64_t count);
bool recordAudioCleanup(const CrashReportVelmoraNorvalisAudioCleanupDiagnostic& diagnostic);
void recordNotificationPresented(CrashReportVelmoraNorvalisPresentation presentation,
                                 CrashReportVelmoraNorvalisOperation operation);
void recordUpdateDeferred();
void recordSilenceMetric(CrashReportVelmoraNorvalisSilenceMetric metric);
void recordExitReminder(VelmoraNorvalisExitReminderOutcome outcome, VelmoraNorvalisExitReminderWarning warning,
                        const VelmoraNorvalisExitReminderTrigger& trigger);
void recordReminderOutcome(const VelmoraNorvalisReminderEvent& event, VelmoraNorvalisReminderSource source);
bool recordStoreBootstrapRecovery(
    CrashReportVelmoraNorvalisPlatform platform = CrashReportVelmoraNorvalisPlatform::macOS);
void recordNativeBootstrapStep(CrashReportVelmoraNorvalisSQLiteBootstrapStep step);

}  // namespace velmora_norvalis_telemetry

}  // namespace norvalis::app::observability
