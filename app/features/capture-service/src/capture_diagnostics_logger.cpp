/*
 * Filters capture log events before they reach the downstream logger, and turns some of them into
 * breadcrumbs, failure reports and stream metrics. The two coroutines, log and
 * reportStreamFailure, await the downstream write first, then ask the shared runtime failure gate,
 * and last post the telemetry work to the main executor, so a log line precedes its report.
 * reportStreamDiagnostic takes neither the log nor the gate and calls the telemetry directly. The
 * default reporters bind all this to the process-wide observability functions.
 */
#include "norvalis/app/capture_service/capture_diagnostics_logger.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "norvalis/app/observability/diagnostics_policy.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/app/runtime/one_shot.hpp"

namespace norvalis::app::capture_service {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Metadata of exactly the two keys whose joined pair is one of `pairs`.
template <std::size_t N>
bool isAcceptedPair(const std::optional<observability::LogMetadata>& metadata, std::string_view first,
                    std::string_view second, const std::array<std::string_view, N>& pairs) {
    // The size test and both lookups together refuse extra keys: metadata with the two keys and a
    // third one is rejected whole, not trimmed.
    if (!metadata || metadata->size() != 2) return false;
    const auto a = metadata->find(std::string(first));
    const auto b = metadata->find(std::string(second));
    if (a == metadata->end() || b == metadata->end()) return false;
    // The two values are checked as a pair. Values "a" and "b" pass only if "a|b" is listed, even
    // when each occurs in some other listed pair.
    return listed(pairs, a->second + "|" + b->second);
}

bool isReceiptCategory(std::string_view category) {
    return listed(NorvalisCaptureDiagnosticsLogger::receiptFailureCategories, category);
}

}  // namespace

// After an engine start the first failure gets true and later ones false, until the next start:
// start, fail, fail, start, fail answers false, true, false, false, true. The lock makes the test
// and the set one step, so two concurrent failures cannot both get true.
bool NorvalisCaptureRuntimeFailureGate::shouldReport(std::string_view event, bool isFailure) {
    std::lock_guard guard(lock_);
    // The reset depends on callers passing ordinary events here too, not just failures. It comes
    // before the failure test, so a failing start event would count as the first failure of the
    // new run.
    if (event == NorvalisCaptureDiagnosticsLogger::engineStartEvent) hasReportedFailure_ = false;
    if (isFailure && !hasReportedFailure_) {
        hasReportedFailure_ = true;
        return true;
    }
    return false;
}

NorvalisCaptureTelemetry NorvalisCaptureTelemetry::processDefaults() {
    NorvalisCaptureTelemetry telemetry;
    telemetry.addBreadcrumb = [](std::string_view category, observability::LogLevel level, std::string_view event,
                                 const observability::LogMetadata& metadata) {
        observability::crash_report_monitoring::addBreadcrumb(category, level, event, metadata);
    };
    telemetry.failureReporter =
        [](observability::CrashReportVelmoraNorvalisFailure failure,
           const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic,
           const Predicate& shouldReport) {
            observability::crash_report_monitoring::captureFailure(failure, observability::currentCrashReportPlatform,
                                                                   diagnostic, shouldReport);
        };
    telemetry.streamMetricReporter = [](const observability::CrashReportVelmoraNorvalisStreamDiagnostic& diagnostic,
                                        std::uint64_t occurrences) {
        observability::velmora_norvalis_telemetry::recordDeliveryFailure(diagnostic, occurrences);
    };
    return telemetry;
}

namespace {

// Answers "not taken" when the last copy of the posted record goes unrun: at
// shutdown the main loop drops its queue, and a waiter never answered would
// stay suspended holding whoever spawned it.
struct NotTakenUnlessAnswered {
    runtime::OneShot<bool> accepted;
    // This also runs after a record that did answer, so it relies on OneShot keeping its first
    // value and ignoring the later false.
    ~NotTakenUnlessAnswered() { accepted.resume(false); }
};

runtime::Async<bool> recordEncryptionOnMain(boost::asio::any_io_executor main,
                                            observability::CrashReportNorvalisEncryptionMetric metric) {
    runtime::OneShot<bool> accepted;
    // The guard sits behind a shared pointer because the handler may be copied or moved on its way
    // into the queue. Held by value, the destructor of a passing copy would answer false before
    // the record ran.
    auto record = [answer = std::make_shared<NotTakenUnlessAnswered>(accepted), metric = std::move(metric)] {
        answer->accepted.resume(observability::velmora_norvalis_telemetry::recordEncryptionOperation(metric));
    };
    // The move matters: a copy left in this coroutine's frame would keep the guard alive, so a
    // dropped queue would not trigger its destructor and the await below would never end.
    boost::asio::post(main, std::move(record));
    co_return co_await accepted.value();
}

}  // namespace

// The four recording reporters each hold their own copy of the executor and do their recording on
// it, so the caller's thread does not touch the telemetry. Only the encryption reporter returns
// something to await; the others are fire and forget.
NorvalisCaptureMetricReporters NorvalisCaptureMetricReporters::processDefaults(boost::asio::any_io_executor main) {
    NorvalisCaptureMetricReporters reporters;
    reporters.silenceMetricReporter = [main](bool continued) {
        boost::asio::post(main, [continued] {
            observability::velmora_norvalis_telemetry::recordSilenceMetric(
                continued ? observability::CrashReportVelmoraNorvalisSilenceMetric::continued
                          : observability::CrashReportVelmoraNorvalisSilenceMetric::autoStopped);
        });
    };
    reporters.audioCleanupReporter =
        [main](const observability::CrashReportVelmoraNorvalisAudioCleanupDiagnostic& diagnostic) {
            // The diagnostic is captured by value, since the caller's reference may be gone when
            // the handler runs.
            boost::asio::post(
                main, [diagnostic] { observability::velmora_norvalis_telemetry::recordAudioCleanup(diagnostic); });
        };
    reporters.exitReminderMetricReporter = [main](observability::VelmoraNorvalisExitReminderOutcome outcome,
                                                  observability::VelmoraNorvalisExitReminderWarning warning,
                                                  const observability::VelmoraNorvalisExitReminderTrigger& trigger) {
        boost::asio::post(main, [outcome, warning, trigger] {
            observability::velmora_norvalis_telemetry::recordExitReminder(outcome, warning, trigger);
        });
    };
    reporters.encryptionMetricReporter = [main](const observability::CrashReportNorvalisEncryptionMetric& metric) {
        return recordEncryptionOnMain(main, metric);
    };
    // Unlike the reporters above, this asks on the calling thread and answers at once.
    reporters.encryptionMetricReportsPossible = [] { return observability::velmora_norvalis_telemetry::mayRecord(); };
    return reporters;
}

NorvalisCaptureDiagnosticsLogger::NorvalisCaptureDiagnosticsLogger(
    std::shared_ptr<observability::Logger> downstream,
    std::shared_ptr<NorvalisCaptureRuntimeFailureGate> runtimeFailureGate, boost::asio::any_io_executor main,
    NorvalisCaptureTelemetry telemetry)
    : downstream_(std::move(downstream)),
      runtimeFailureGate_(std::move(runtimeFailureGate)),
      main_(std::move(main)),
      telemetry_(std::make_shared<const NorvalisCaptureTelemetry>(std::move(telemetry))) {}

// Text that matches no accepted event is replaced, not forwarded. The two startup events keep
// their metadata unchanged because both values were matched against a list; policy events get
// theirs sanitized. The logger must outlive this coroutine, which uses its members after the
// await.
runtime::Async<void> NorvalisCaptureDiagnosticsLogger::log(observability::LogLevel level, std::string message,
                                                           std::optional<observability::LogMetadata> metadata) {
    std::string event;
    std::optional<observability::LogMetadata> forwarded;
    if (message == startupRecoveryBlockedEvent) {
        // An unlisted pair costs the event its name as well: it ends up as the redacted event. A
        // policy event with unacceptable metadata keeps its name and loses only the metadata.
        if (isAcceptedPair(metadata, "stage", "outcome", startupRecoveryBlockedPairs)) {
            event = std::move(message);
            forwarded = std::move(metadata);
        }
    } else if (message == startupRecoveryRetryEvent) {
        if (isAcceptedPair(metadata, "attempt", "outcome", startupRecoveryRetryPairs)) {
            event = std::move(message);
            forwarded = std::move(metadata);
        }
    } else {
        const auto& policy = observability::VelmoraNorvalisDiagnosticsPolicy::capture();
        if (policy.events.contains(message)) {
            // Sanitizing reads the message, so it has to come before the message is moved into
            // event.
            observability::LogMetadata sanitized = policy.sanitizedMetadata(message, metadata);
            if (!sanitized.empty()) forwarded = std::move(sanitized);
            event = std::move(message);
        }
    }
    // An empty event is the mark of rejection by any branch above, and an empty message lands here
    // too.
    if (event.empty()) {
        event = std::string(redactedEvent);
        forwarded = observability::LogMetadata{{"kind", "unrecognized-event"}};
    }

    auto written = downstream_->log(level, event, forwarded);
    // If the write throws, the coroutine ends here, and the gate's single report for this run is
    // not used up.
    co_await std::move(written);

    // Quiet events leave before the gate, so they produce no breadcrumb and can neither reset nor
    // use up the gate.
    if (listed(quietEvents, event)) co_return;
    // A listed runtime failure event logged at info level does not count as a failure.
    const bool isFailure = level != observability::LogLevel::info && listed(runtimeFailureEvents, event);
    const bool report = runtimeFailureGate_->shouldReport(event, isFailure);
    scheduleReport(level, std::move(event), std::move(forwarded), report, {}, std::nullopt);
}

// The error line is written whatever shouldReport would say; the predicate is only carried along
// here and first asked on the main executor. needsAttention merely selects the diagnostic attached
// to the report.
runtime::Async<void> NorvalisCaptureDiagnosticsLogger::reportStreamFailure(observability::LogMetadata metadata,
                                                                           bool needsAttention,
                                                                           Predicate shouldReport) {
    observability::LogMetadata sanitized =
        observability::VelmoraNorvalisDiagnosticsPolicy::capture().sanitizedMetadata(std::nullopt, metadata);
    std::optional<observability::LogMetadata> forwarded;
    if (!sanitized.empty()) forwarded = std::move(sanitized);
    std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic;
    if (needsAttention)
        diagnostic = observability::CrashReportVelmoraNorvalisFailureDiagnostic{
            observability::failure_diagnostic::UploadNeedsAttention{}};

    auto written = downstream_->log(observability::LogLevel::error, std::string(streamFailureEvent), forwarded);
    co_await std::move(written);

    // Neither quiet nor a runtime failure: the gate is asked, and answers
    // false, as for any other event.
    const bool report = runtimeFailureGate_->shouldReport(streamFailureEvent, false);
    scheduleReport(observability::LogLevel::error, std::string(streamFailureEvent), std::move(forwarded), report,
                   std::move(shouldReport), std::move(diagnostic));
}

// Posts one body that leaves a breadcrumb and then sends at most one failure report. An ordinary
// event with report false gets the breadcrumb alone, with report true also a recordingRuntime
// failure; a wanted stream failure gets an upload failure.
void NorvalisCaptureDiagnosticsLogger::scheduleReport(
    observability::LogLevel level, std::string event, std::optional<observability::LogMetadata> metadata, bool report,
    Predicate shouldReport,
    std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic) const {
    // The body captures this shared pointer and not the logger, so it can still run after the
    // logger is destroyed.
    auto telemetry = telemetry_;
    auto body = [telemetry, level, event = std::move(event), metadata = std::move(metadata), report,
                 shouldReport = std::move(shouldReport), diagnostic = std::move(diagnostic)] {
        // A stream failure is breadcrumbed and reported only when its owner
        // still wants it; without a predicate (logged like any other event)
        // not at all.
        const bool streamFailure = event == streamFailureEvent;
        // Asked when the body runs, not when it was posted, so an owner that loses interest while
        // the body is queued suppresses both breadcrumb and report.
        if (streamFailure && (!shouldReport || !shouldReport())) return;
        const observability::LogMetadata details = metadata.value_or(observability::LogMetadata{});
        telemetry->addBreadcrumb("capture", level, event, details);
        if (report) {
            telemetry->failureReporter(observability::CrashReportVelmoraNorvalisFailure::recordingRuntime, std::nullopt,
                                       {});
            return;
        }
        // Past this point there are only stream failures above info level; other events stop at
        // their breadcrumb.
        if (level == observability::LogLevel::info || !streamFailure) return;
        const auto category = details.find("category");
        // A missing category, including one removed by sanitizing, counts as transport.
        const bool receipt = category != details.end() && isReceiptCategory(category->second);
        // The predicate goes along so that the reporter can ask it again.
        telemetry->failureReporter(receipt ? observability::CrashReportVelmoraNorvalisFailure::uploadReceipt
                                           : observability::CrashReportVelmoraNorvalisFailure::uploadTransport,
                                   diagnostic, shouldReport);
    };
    boost::asio::post(main_, std::move(body));
}

// Runs wholly on the caller's thread. Each wanted call updates the metric with its occurrences,
// while a failure report is sent only for a milestone.
void NorvalisCaptureDiagnosticsLogger::reportStreamDiagnostic(
    const Predicate& shouldReport, const observability::CrashReportVelmoraNorvalisStreamDiagnostic& diagnostic,
    std::uint64_t occurrences, bool milestone) const {
    // An empty predicate counts as a refusal, as it does for stream failures in scheduleReport.
    if (!shouldReport || !shouldReport()) return;
    telemetry_->streamMetricReporter(diagnostic, occurrences);
    if (!milestone) return;
    const auto& tags = diagnostic.tags();
    // The tag is named "failure_category" here, whereas the log metadata read in scheduleReport
    // uses "category".
    const auto category = tags.find("failure_category");
    const bool receipt = category != tags.end() && isReceiptCategory(category->second);
    telemetry_->failureReporter(receipt ? observability::CrashReportVelmoraNorvalisFailure::uploadReceipt
                                        : observability::CrashReportVelmoraNorvalisFailure::uploadTransport,
                                observability::CrashReportVelmoraNorvalisFailureDiagnostic{
                                    observability::failure_diagnostic::Stream{diagnostic}},
                                shouldReport);
}

}  // namespace norvalis::app::capture_service
