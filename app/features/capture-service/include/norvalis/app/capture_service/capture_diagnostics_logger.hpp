#pragma once

// The one logger every diagnostic of the capture service and of the recording
// engine it drives goes through. It decides what may be written at all,
// writes it to the application's log, turns it into a crash-report
// breadcrumb and reports at most one recording-runtime failure per engine
// start.
//
// What `log` forwards to the downstream logger:
//   - "velmora-norvalis-capture:startup-recovery-blocked" unchanged only with
//     exactly the keys {"stage", "outcome"} and a pair of
//     `startupRecoveryBlockedPairs`; "...:startup-recovery-retry" unchanged
//     only with exactly {"attempt", "outcome"} and a pair of
//     `startupRecoveryRetryPairs`;
//   - any other event of the capture allowlist
//     (`VelmoraNorvalisDiagnosticsPolicy::capture()`) with its metadata
//     sanitized for that event (none when nothing is left);
//   - everything else as "recording-engine:diagnostic-redacted" with
//     {"kind": "unrecognized-event"}, at the caller's level.
// Unless the forwarded event is one of the quiet events, the runtime-failure
// gate is asked (a failure is a runtime failure event at warn or error level)
// and a report is posted to the main executor without waiting for it: a
// breadcrumb (category "capture") and, when the gate answered true, a
// `recordingRuntime` failure. "recording-engine:start" re-arms the gate.
//
// `reportStreamFailure` logs "velmora-norvalis-upload:stream-failure" at
// error level with the metadata sanitized by the capture policy (no allowlist
// step); its report breadcrumbs and reports only when the predicate answers
// true on the main executor, as `uploadReceipt` for the receipt categories
// ("invalid-response", "invalid-receipt") and `uploadTransport` otherwise,
// with `uploadNeedsAttention` as the diagnostic when asked.
//
// `reportStreamDiagnostic` runs on the main executor: nothing unless the
// predicate answers true; then the delivery-failure metric, and for a
// milestone the failure report with the stream diagnostic.
//
// Threads: `log` and `reportStreamFailure` await only the downstream log, in
// the caller's task; every telemetry call runs later on the main executor.
// Copies of the logger share one gate, the only state it keeps; the gate
// never calls out while holding its lock.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"

namespace norvalis::app::capture_service {

class NorvalisCaptureRuntimeFailureGate {
public:
    // "recording-engine:start" re-arms the gate first; then a failure is
    // reported (true) only while none has been since the last start.
    bool shouldReport(std::string_view event, bool isFailure);

private:
    std::mutex lock_;
    bool hasReportedFailure_ = false;
};

// The telemetry the logger reports through; every member is called on the
// main executor. `processDefaults()` reaches the process's installed crash
// reporting (`crash_report_monitoring`, `velmora_norvalis_telemetry`).
struct NorvalisCaptureTelemetry {
    using Predicate = std::function<bool()>;
    using BreadcrumbRecorder = std::function<void(std::string_view category, observability::LogLevel level,
                                                  std::string_view event, const observability::LogMetadata&)>;
    using FailureReporter =
        std::function<void(observability::CrashReportVelmoraNorvalisFailure failure,
                           const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic,
                           const Predicate& shouldReport)>;
    using StreamMetricReporter = std::function<void(
        const observability::CrashReportVelmoraNorvalisStreamDiagnostic& diagnostic, std::uint64_t occurrences)>;

    BreadcrumbRecorder addBreadcrumb;
    FailureReporter failureReporter;
    StreamMetricReporter streamMetricReporter;

    static NorvalisCaptureTelemetry processDefaults();
};

// The capture service's reporters of recording metrics. The defaults hop to
// the main executor and call the process's telemetry there; only
// `encryptionMetricReporter` is awaited, answering whether the telemetry took
// the report. The others return at once.
struct NorvalisCaptureMetricReporters {
    // true: the silence-continued event; false: the silence-auto-stopped one.
    std::function<void(bool continued)> silenceMetricReporter;
    std::function<void(const observability::CrashReportVelmoraNorvalisAudioCleanupDiagnostic&)> audioCleanupReporter;
    std::function<void(observability::VelmoraNorvalisExitReminderOutcome,
                       observability::VelmoraNorvalisExitReminderWarning,
                       const observability::VelmoraNorvalisExitReminderTrigger&)>
        exitReminderMetricReporter;
    std::function<runtime::Async<bool>(const observability::CrashReportNorvalisEncryptionMetric&)>
        encryptionMetricReporter;
    // False while crash reporting could take no encryption report (not
    // installed or not started); any thread may ask.
    std::function<bool()> encryptionMetricReportsPossible;

    static NorvalisCaptureMetricReporters processDefaults(boost::asio::any_io_executor main);
};

class NorvalisCaptureDiagnosticsLogger final : public observability::Logger {
public:
    using Predicate = NorvalisCaptureTelemetry::Predicate;

    static constexpr std::string_view startupRecoveryBlockedEvent = "velmora-norvalis-capture:startup-recovery-blocked";
    static constexpr std::string_view startupRecoveryRetryEvent = "velmora-norvalis-capture:startup-recovery-retry";
    static constexpr std::string_view redactedEvent = "recording-engine:diagnostic-redacted";
    static constexpr std::string_view streamFailureEvent = "velmora-norvalis-upload:stream-failure";
    static constexpr std::string_view engineStartEvent = "recording-engine:start";

    static constexpr std::array<std::string_view, 4> startupRecoveryBlockedPairs{
        "outbox|returned-false", "core-report|returned-false", "core-report|threw", "native-scratch|threw"};
    static constexpr std::array<std::string_view, 6> startupRecoveryRetryPairs{
        "one|succeeded", "one|blocked", "two|succeeded", "two|blocked", "three|succeeded", "three|blocked"};
    // Logged, but never breadcrumbed or reported.
    static constexpr std::array<std::string_view, 10> quietEvents{
        "capture:activity-meter",
        "capture:aec:diagnostics",
        "capture:aec:route-changed",
        "capture:aec:route-change-failed",
        "recording-engine:metrics",
        "system-audio:helper-log",
        "recording-engine:system-audio:restart:circuit-blocked",
        "recording-engine:system-audio:fallback-silence",
        "recording-engine:microphone:restart:circuit-blocked",
        "recording-engine:microphone:fallback-silence",
    };
    static constexpr std::array<std::string_view, 11> runtimeFailureEvents{
        "recording-engine:system-audio:unexpected-exit",
        "recording-engine:system-audio:stall-detected",
        "recording-engine:system-audio:restart:circuit-open",
        "recording-engine:system-audio:restart:failed",
        "recording-engine:system-audio:disabled-for-session",
        "recording-engine:microphone:stall-detected",
        "recording-engine:microphone:restart:terminal",
        "recording-engine:microphone:restart:circuit-open",
        "recording-engine:microphone:restart:failed",
        "recording-engine:quality-report:write-failed",
        "capture:activity-policy-failed",
    };
    static constexpr std::array<std::string_view, 2> receiptFailureCategories{"invalid-response", "invalid-receipt"};

    // `downstream` must outlive every call in progress; `main` is where the
    // telemetry runs.
    NorvalisCaptureDiagnosticsLogger(std::shared_ptr<observability::Logger> downstream,
                                     std::shared_ptr<NorvalisCaptureRuntimeFailureGate> runtimeFailureGate,
                                     boost::asio::any_io_executor main,
                                     NorvalisCaptureTelemetry telemetry = NorvalisCaptureTelemetry::processDefaults());

    runtime::Async<void> log(observability::LogLevel level, std::string message,
                             std::optional<observability::LogMetadata> metadata) override;

    runtime::Async<void> reportStreamFailure(observability::LogMetadata metadata, bool needsAttention,
                                             Predicate shouldReport);

    // On the main executor.
    void reportStreamDiagnostic(const Predicate& shouldReport,
                                const observability::CrashReportVelmoraNorvalisStreamDiagnostic& diagnostic,
                                std::uint64_t occurrences, bool milestone) const;

private:
    // Posts the breadcrumb and failure report of one forwarded event to the
    // main executor.
    void scheduleReport(observability::LogLevel level, std::string event,
                        std::optional<observability::LogMetadata> metadata, bool report, Predicate shouldReport,
                        std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic) const;

    std::shared_ptr<observability::Logger> downstream_;
    std::shared_ptr<NorvalisCaptureRuntimeFailureGate> runtimeFailureGate_;
    boost::asio::any_io_executor main_;
    std::shared_ptr<const NorvalisCaptureTelemetry> telemetry_;
};

}  // namespace norvalis::app::capture_service
