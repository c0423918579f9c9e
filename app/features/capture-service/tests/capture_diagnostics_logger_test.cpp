// The capture diagnostics logger: what reaches the application's log, what is
// breadcrumbed, and when a failure is reported. The caller's work and the
// main executor are two manual executors, so each test sees that telemetry
// runs later, on the main executor, never inside the caller's log call.

#include "norvalis/app/capture_service/capture_diagnostics_logger.hpp"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_crash_report_client.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::capture_service {
namespace {

using Failure = observability::CrashReportVelmoraNorvalisFailure;
using Diagnostic = observability::CrashReportVelmoraNorvalisFailureDiagnostic;

using LoggedEntry = observability::CollectingLogger::Entry;

// Compared as a whole through the defaulted equality, so a test notices a wrong level or a
// leftover metadata key as well as a wrong event.
struct Breadcrumb {
    std::string category;
    observability::LogLevel level;
    std::string event;
    observability::LogMetadata metadata;
    friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
};

struct FailureReport {
    Failure failure;
    std::optional<Diagnostic> diagnostic;
    // Only the presence of a predicate is noted. Runtime failures are reported without one; stream
    // failures hand theirs on to the reporter.
    bool hasPredicate;
    friend bool operator==(const FailureReport&, const FailureReport&) = default;
};

// Reduced to the failure category and the count, the two values that vary or matter in the tests
// that read it.
struct StreamMetric {
    std::string category;
    std::uint64_t occurrences;
    friend bool operator==(const StreamMetric&, const StreamMetric&) = default;
};

// What the crash reporting received, and on which executor.
struct TelemetryRecord {
    std::vector<Breadcrumb> breadcrumbs;
    std::vector<FailureReport> failures;
    std::vector<StreamMetric> metrics;
};

// Builds a full diagnostic in which only failure_category differs between callers. The other tags
// are one fixed combination that create() is expected to accept together with that category, so a
// rejection shows up here under the category's name.
observability::CrashReportVelmoraNorvalisStreamDiagnostic streamDiagnostic(const std::string& category) {
    observability::TelemetryTags tags{
        {"failure_stage", "audio-delivery"},
        {"failure_category", category},
        {"http_status", "503"},
        {"recovery_outcome", "retry-scheduled"},
        {"failure_origin", "observed"},
        {"failure_detail", "unknown"},
        {"socket_failure_stage", "send"},
        {"socket_failure_category", "unknown"},
        {"socket_error_kind", "unknown"},
        {"socket_close_initiator", "unknown"},
        {"stream_http_fallback_used", "unknown"},
        {"websocket_durable_ack_observed", "unknown"},
        {"recording_stopped", "false"},
        {"full_audio_fallback_selected", "true"},
        {"fallback_selection_reason", "stream-recovery"},
    };
    auto diagnostic =
        observability::CrashReportVelmoraNorvalisStreamDiagnostic::create(std::move(tags), {{"attempt", 2}}, {});
    EXPECT_TRUE(diagnostic) << category;
    return *diagnostic;
}

// Stands in for the two sides of the logger: `work_` runs the caller's log coroutines and `main_`
// runs the telemetry they post. Nothing moves on either until a test drives it, so a test can look
// at the state between the two.
class CaptureDiagnosticsLoggerTest : public ::testing::Test {
protected:
    CaptureDiagnosticsLoggerTest()
        : log_(std::make_shared<observability::CollectingLogger>()),
          logger_(log_, std::make_shared<NorvalisCaptureRuntimeFailureGate>(), main_.executor(), telemetry()) {}

    // Makes reporters that write into `record_` in place of real crash reporting. They capture the
    // fixture, so it has to outlive each logger given them, copies included.
    NorvalisCaptureTelemetry telemetry() {
        NorvalisCaptureTelemetry t;
        t.addBreadcrumb = [this](std::string_view category, observability::LogLevel level, std::string_view event,
                                 const observability::LogMetadata& metadata) {
            EXPECT_TRUE(onMain_) << "breadcrumb outside the main executor";
            // Category and event arrive as views and are copied into strings, since the record is
            // read long after the call has returned.
            record_.breadcrumbs.push_back({std::string(category), level, std::string(event), metadata});
        };
        t.failureReporter = [this](Failure failure, const std::optional<Diagnostic>& diagnostic,
                                   const NorvalisCaptureTelemetry::Predicate& predicate) {
            EXPECT_TRUE(onMain_) << "failure report outside the main executor";
            record_.failures.push_back({failure, diagnostic, bool(predicate)});
        };
        t.streamMetricReporter = [this](const observability::CrashReportVelmoraNorvalisStreamDiagnostic& diagnostic,
                                        std::uint64_t occurrences) {
            // This reporter does not check the executor flag, unlike the two above.
            record_.metrics.push_back({diagnostic.tags().at("failure_category"), occurrences});
        };
        return t;
    }

    // Logs one entry: the caller's task runs to its end before the main
    // executor runs anything.
    void log(observability::LogLevel level, const std::string& event,
             std::optional<observability::LogMetadata> metadata) {
        // `event` is held by reference in this function, which is enough because the task finishes
        // inside the idle run below, before the function returns.
        runtime::spawnDetached(work_.executor(), logger_.log(level, event, std::move(metadata)));
        work_.runUntilIdle();
        runMain();
    }

    // The only place where the main executor runs. The flag is up just for that time, so a
    // callback reached while `work_` is running finds it down and fails the test.
    void runMain() {
        onMain_ = true;
        main_.runUntilIdle();
        onMain_ = false;
    }

    // Drops diagnostics and predicates, for tests that care only about which failures were
    // reported and in what order.
    std::vector<Failure> reportedFailures() const {
        std::vector<Failure> failures;
        for (const auto& report : record_.failures) failures.push_back(report.failure);
        return failures;
    }

    testing::ManualExecutor work_;
    testing::ManualExecutor main_;
    bool onMain_ = false;
    TelemetryRecord record_;
    std::shared_ptr<observability::CollectingLogger> log_;
    // Declared last because its constructor arguments use `log_` and `main_`, which have to exist
    // by then. Being last, it is also destroyed first, before the record its callbacks point into.
    NorvalisCaptureDiagnosticsLogger logger_;
};

// The whole metadata of a redacted entry. No key or value of the rejected event survives next to
// it.
const observability::LogMetadata unrecognized{{"kind", "unrecognized-event"}};

TEST_F(CaptureDiagnosticsLoggerTest, ForwardsCheckedEventsAndRedactsTheRest) {
    struct Case {
        const char* name;
        observability::LogLevel level;
        std::string event;
        std::optional<observability::LogMetadata> metadata;
        // The entry expected in the application's log. A breadcrumb, where there is one, has to
        // carry this same checked form and not what the caller passed in.
        LoggedEntry written;
        // False for the two quiet events, fallback silence and metrics: they are still logged, but
        // leave no breadcrumb, not even at warn level.
        bool breadcrumbed;
    };
    // The two startup-recovery events are all or nothing. Metadata that is missing, has an extra
    // key or holds a pair outside the list costs the entry its name as well. The recording-engine
    // events further down keep their name and lose only the unfit keys.
    const std::string blocked = "velmora-norvalis-capture:startup-recovery-blocked";
    const std::string retry = "velmora-norvalis-capture:startup-recovery-retry";
    const std::string redacted = "recording-engine:diagnostic-redacted";
    // Redaction changes event and metadata but keeps the level, so an error stays an error.
    // Sanitizing removes unknown keys such as path and blurs counts: previousSilentMs "1200"
    // becomes "positive". If no key is left, the entry carries an empty map and not an absent one,
    // as the "recording-engine:stop" case shows.
    const Case cases[] = {
        {"blocked pair",
         observability::LogLevel::warn,
         blocked,
         observability::LogMetadata{{"stage", "core-report"}, {"outcome", "threw"}},
         {observability::LogLevel::warn, blocked,
          observability::LogMetadata{{"stage", "core-report"}, {"outcome", "threw"}}},
         true},
        {"blocked with an extra key",
         observability::LogLevel::warn,
         blocked,
         observability::LogMetadata{{"stage", "core-report"}, {"outcome", "threw"}, {"x", "1"}},
         {observability::LogLevel::warn, redacted, unrecognized},
         true},
        {"blocked pair outside the list",
         observability::LogLevel::warn,
         blocked,
         observability::LogMetadata{{"stage", "outbox"}, {"outcome", "threw"}},
         {observability::LogLevel::warn, redacted, unrecognized},
         true},
        {"blocked without metadata",
         observability::LogLevel::error,
         blocked,
         std::nullopt,
         {observability::LogLevel::error, redacted, unrecognized},
         true},
        {"retry pair",
         observability::LogLevel::info,
         retry,
         observability::LogMetadata{{"attempt", "three"}, {"outcome", "succeeded"}},
         {observability::LogLevel::info, retry,
          observability::LogMetadata{{"attempt", "three"}, {"outcome", "succeeded"}}},
         true},
        {"retry keys of the blocked event",
         observability::LogLevel::info,
         retry,
         observability::LogMetadata{{"stage", "outbox"}, {"outcome", "returned-false"}},
         {observability::LogLevel::info, redacted, unrecognized},
         true},
        {"event outside the allowlist",
         observability::LogLevel::info,
         "capture:secret-path",
         observability::LogMetadata{{"path", "/home/a"}},
         {observability::LogLevel::info, redacted, unrecognized},
         true},
        {"allowlisted event, metadata sanitized",
         observability::LogLevel::warn,
         "recording-engine:system-audio:silent",
         observability::LogMetadata{{"previousSilentMs", "1200"}, {"path", "/home/a"}},
         {observability::LogLevel::warn, "recording-engine:system-audio:silent",
          observability::LogMetadata{{"previousSilentMs", "positive"}}},
         true},
        {"nothing left after sanitizing",
         observability::LogLevel::info,
         "recording-engine:stop",
         observability::LogMetadata{{"path", "/home/a"}},
         {observability::LogLevel::info, "recording-engine:stop", observability::LogMetadata{}},
         true},
        {"quiet fallback silence",
         observability::LogLevel::info,
         "recording-engine:system-audio:fallback-silence",
         observability::LogMetadata{{"source", "system"}},
         {observability::LogLevel::info, "recording-engine:system-audio:fallback-silence",
          observability::LogMetadata{{"source", "system"}}},
         false},
        {"quiet metrics at warn",
         observability::LogLevel::warn,
         "recording-engine:metrics",
         observability::LogMetadata{{"micChunks", "3"}},
         {observability::LogLevel::warn, "recording-engine:metrics",
          observability::LogMetadata{{"micChunks", "positive"}}},
         false},
        {"restart discontinuity",
         observability::LogLevel::info,
         "capture:source-restart-discontinuity",
         observability::LogMetadata{{"source", "mic"}, {"phase", "finished"}},
         {observability::LogLevel::info, "capture:source-restart-discontinuity",
          observability::LogMetadata{{"source", "mic"}, {"phase", "finished"}}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Log and record grow across the cases, so each case is judged by what it adds to the
        // sizes taken here.
        const std::size_t before = log_->entries().size();
        const std::size_t crumbsBefore = record_.breadcrumbs.size();
        log(c.level, c.event, c.metadata);
        const auto entries = log_->entries();
        // Exactly one entry per call, and a stop if there is none, because back() on an empty list
        // would be undefined.
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries.back(), c.written);
        if (c.breadcrumbed) {
            ASSERT_EQ(record_.breadcrumbs.size(), crumbsBefore + 1);
            EXPECT_EQ(record_.breadcrumbs.back(),
                      (Breadcrumb{"capture", c.written.level, c.written.message, c.written.metadata}));
        } else {
            EXPECT_EQ(record_.breadcrumbs.size(), crumbsBefore);
        }
    }
    // Warn and error entries went through above, redacted ones among them. Level alone does not
    // make an entry a runtime failure.
    EXPECT_TRUE(record_.failures.empty());
}

TEST_F(CaptureDiagnosticsLoggerTest, ReportsOneRuntimeFailurePerEngineStart) {
    struct Step {
        observability::LogLevel level;
        const char* event;
        // Running total of failure reports after the step, not the number the step adds.
        std::size_t reportsAfter;
    };
    // The first warn stall uses up the gate and brings the total to 1. The repeat and the
    // different failure after it add nothing. The second engine start arms the gate again, so the
    // next stall makes it 2, and the last step finds the gate used up once more.
    const Step steps[] = {
        {observability::LogLevel::info, "recording-engine:start", 0},
        // At info level a failure event is only breadcrumbed, and the gate
        // stays armed for the first real failure.
        {observability::LogLevel::info, "recording-engine:microphone:stall-detected", 0},
        {observability::LogLevel::warn, "recording-engine:microphone:stall-detected", 1},
        {observability::LogLevel::warn, "recording-engine:microphone:stall-detected", 1},
        {observability::LogLevel::error, "recording-engine:system-audio:unexpected-exit", 1},
        // Not a runtime failure event, whatever its level.
        {observability::LogLevel::error, "recording-engine:stop", 1},
        {observability::LogLevel::info, "recording-engine:start", 1},
        {observability::LogLevel::warn, "recording-engine:microphone:stall-detected", 2},
        {observability::LogLevel::error, "capture:activity-policy-failed", 2},
    };
    // No metadata is given, so the level and the event name alone decide about a report.
    for (const auto& step : steps) {
        log(step.level, step.event, std::nullopt);
        EXPECT_EQ(record_.failures.size(), step.reportsAfter) << step.event;
    }
    EXPECT_EQ(reportedFailures(), (std::vector<Failure>{Failure::recordingRuntime, Failure::recordingRuntime}));
    // A runtime failure goes out bare: no diagnostic explains it, and no owner is asked whether it
    // is still wanted.
    for (const auto& report : record_.failures) {
        EXPECT_EQ(report.diagnostic, std::nullopt);
        EXPECT_FALSE(report.hasPredicate);
    }
    // The gate holds back reports only. Each of the nine steps leaves its breadcrumb, also those
    // whose failure was not reported.
    EXPECT_EQ(record_.breadcrumbs.size(), std::size(steps));
}

TEST_F(CaptureDiagnosticsLoggerTest, CopiesOfTheLoggerShareOneGate) {
    // The gate was handed to the logger as a shared pointer, so the copy has to consult the same
    // one. Separate gates would yield two reports below.
    NorvalisCaptureDiagnosticsLogger copy = logger_;
    // No engine start comes first, yet this failure is reported: a new gate is already armed.
    log(observability::LogLevel::warn, "recording-engine:microphone:restart:failed", std::nullopt);
    // The log() helper goes through `logger_`, so the copy's coroutine is spawned and run by hand.
    runtime::spawnDetached(work_.executor(),
                           copy.log(observability::LogLevel::warn, "recording-engine:microphone:restart:failed", {}));
    work_.runUntilIdle();
    runMain();
    EXPECT_EQ(reportedFailures(), (std::vector<Failure>{Failure::recordingRuntime}));
}

TEST_F(CaptureDiagnosticsLoggerTest, StreamFailureIsReportedOnlyWhileItsOwnerWantsIt) {
    struct Case {
        const char* name;
        observability::LogMetadata metadata;
        // Makes the report carry the needs-attention diagnostic. It has no influence on which
        // failure is chosen or on what is logged.
        bool needsAttention;
        bool wanted;
        observability::LogMetadata written;
        std::optional<Failure> failure;
    };
    // The category picks the failure: invalid-receipt and invalid-response count as receipt
    // failures, and offline or no category at all as transport failures. httpStatus is written
    // through as "502", while path is removed as it is for ordinary events.
    const Case cases[] = {
        {"not wanted",
         {{"category", "offline"}},
         false,
         false,
         observability::LogMetadata{{"category", "offline"}},
         std::nullopt},
        {"receipt category",
         {{"category", "invalid-receipt"}},
         false,
         true,
         observability::LogMetadata{{"category", "invalid-receipt"}},
         Failure::uploadReceipt},
        {"invalid response",
         {{"category", "invalid-response"}, {"httpStatus", "502"}},
         true,
         true,
         observability::LogMetadata{{"category", "invalid-response"}, {"httpStatus", "502"}},
         Failure::uploadReceipt},
        {"transport category",
         {{"category", "offline"}, {"path", "/x"}},
         true,
         true,
         observability::LogMetadata{{"category", "offline"}},
         Failure::uploadTransport},
        {"no category", {{"path", "/x"}}, false, true, observability::LogMetadata{}, Failure::uploadTransport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so the checks below can compare the whole record.
        record_ = {};
        const bool wanted = c.wanted;
        int asked = 0;
        // `asked` is captured by reference. That holds because the main executor is run to idle
        // within the same pass of the loop, before the counter goes out of scope.
        auto predicate = [wanted, &asked, this] {
            EXPECT_TRUE(onMain_) << "predicate asked outside the main executor";
            ++asked;
            return wanted;
        };
        runtime::spawnDetached(work_.executor(), logger_.reportStreamFailure(c.metadata, c.needsAttention, predicate));
        work_.runUntilIdle();
        // The log entry is already written at this point, but the owner has not been asked yet.
        // Asking is left to the main executor, so the answer is the one that holds when the report
        // would go out.
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(log_->entries().back(),
                  (LoggedEntry{observability::LogLevel::error, "velmora-norvalis-upload:stream-failure", c.written}));
        runMain();
        // At least once, not exactly once: the predicate may be asked again before the report is
        // made.
        EXPECT_GE(asked, 1);
        // An unwanted failure leaves no breadcrumb either. Only the log entry checked above
        // remains.
        if (!c.failure) {
            EXPECT_TRUE(record_.breadcrumbs.empty());
            EXPECT_TRUE(record_.failures.empty());
            continue;
        }
        ASSERT_EQ(record_.breadcrumbs.size(), 1u);
        EXPECT_EQ(record_.breadcrumbs[0], (Breadcrumb{"capture", observability::LogLevel::error,
                                                      "velmora-norvalis-upload:stream-failure", c.written}));
        std::optional<Diagnostic> diagnostic;
        if (c.needsAttention) diagnostic = Diagnostic{observability::failure_diagnostic::UploadNeedsAttention{}};
        // The final true shows that the predicate is handed on, so the reporter can ask the owner
        // again later.
        EXPECT_EQ(record_.failures, (std::vector<FailureReport>{{*c.failure, diagnostic, true}}));
    }
}

TEST_F(CaptureDiagnosticsLoggerTest, StreamFailureLoggedAsAnOrdinaryEventIsNeverReported) {
    // The plain log call has no predicate to ask, so this event may go no further than the
    // application's log. Even the breadcrumb that other error entries leave is withheld.
    log(observability::LogLevel::error, "velmora-norvalis-upload:stream-failure",
        observability::LogMetadata{{"category", "offline"}});
    EXPECT_EQ(log_->entries().back(),
              (LoggedEntry{observability::LogLevel::error, "velmora-norvalis-upload:stream-failure",
                           observability::LogMetadata{{"category", "offline"}}}));
    EXPECT_TRUE(record_.breadcrumbs.empty());
    EXPECT_TRUE(record_.failures.empty());
}

TEST_F(CaptureDiagnosticsLoggerTest, StreamDiagnosticRecordsTheMetricAndReportsMilestones) {
    struct Case {
        const char* name;
        std::string category;
        bool wanted;
        // Decides about the failure report only. The metric is recorded for each wanted
        // diagnostic, milestone or not.
        bool milestone;
        std::vector<StreamMetric> metrics;
        std::optional<Failure> failure;
    };
    // An owner that does not want the diagnostic stops both metric and report, even at a
    // milestone. When wanted, the 3 occurrences passed below arrive unchanged in the metric. The
    // split into receipt and transport failures is the same as for plain stream failures.
    const Case cases[] = {
        {"not wanted", "offline", false, true, {}, std::nullopt},
        {"no milestone", "offline", true, false, {{"offline", 3}}, std::nullopt},
        {"transport milestone", "timeout", true, true, {{"timeout", 3}}, Failure::uploadTransport},
        {"receipt milestone", "invalid-receipt", true, true, {{"invalid-receipt", 3}}, Failure::uploadReceipt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_ = {};
        const auto diagnostic = streamDiagnostic(c.category);
        const bool wanted = c.wanted;
        // This call is no coroutine and posts nothing: it reaches the reporters before it returns,
        // and the checks follow without running an executor. The flag is raised by hand because
        // the caller is expected to be on the main executor already.
        onMain_ = true;
        logger_.reportStreamDiagnostic([wanted] { return wanted; }, diagnostic, 3, c.milestone);
        onMain_ = false;
        EXPECT_EQ(record_.metrics, c.metrics);
        if (c.failure) {
            // A milestone report carries the full stream diagnostic, and again the owner's
            // predicate along with it.
            EXPECT_EQ(record_.failures,
                      (std::vector<FailureReport>{
                          {*c.failure, Diagnostic{observability::failure_diagnostic::Stream{diagnostic}}, true}}));
        } else {
            EXPECT_TRUE(record_.failures.empty());
        }
    }
}

// Writes the answer into a shared optional, which stays empty for as long as the report is
// unanswered. The reporters are a plain pointer and have to live until the task has finished.
runtime::Async<void> noteEncryptionAnswer(NorvalisCaptureMetricReporters* reporters,
                                          observability::CrashReportNorvalisEncryptionMetric metric,
                                          std::shared_ptr<std::optional<bool>> seen) {
    auto reported = reporters->encryptionMetricReporter(metric);
    *seen = co_await std::move(reported);
}

// At shutdown the main loop drops what it has not run. An encryption report
// dropped that way was not taken, and its waiting task must hear so: left
// suspended, it would hold the capture service that spawned it for ever.
TEST(CaptureTelemetryDefaultsTest, AnEncryptionReportTheMainLoopDropsUnrunIsAnsweredNotTaken) {
    testing::ManualExecutor work;
    // Held in an optional so that the test can destroy it halfway through, while `work` lives on
    // to run the task that is waiting.
    auto main = std::make_optional<testing::ManualExecutor>();
    auto reporters = NorvalisCaptureMetricReporters::processDefaults(main->executor());
    observability::CrashReportNorvalisEncryptionMetric encryption;
    // One of the known event words will do, since this test is about the answer and not about the
    // event.
    encryption.event = *observability::encryptionEventWords().begin();
    encryption.count = 1;
    auto accepted = std::make_shared<std::optional<bool>>();
    runtime::spawnDetached(work.executor(), noteEncryptionAnswer(&reporters, encryption, accepted));
    work.runUntilIdle();
    // The report has been handed to the main executor and is waiting there unrun. Without this
    // check, an early answer could pass for the one that the drop has to cause.
    ASSERT_EQ(*accepted, std::nullopt);
    // Destroying the executor discards its queue. The waiter is woken by that but resumes on
    // `work`, which therefore needs another run before the answer can be seen.
    main.reset();
    work.runUntilIdle();
    // An empty optional is not equal to false, so this fails as well if the task is still
    // suspended.
    EXPECT_EQ(*accepted, false);
}

// The defaults reach the process's crash reporting: here a monitor over the
// fake crash-report client, installed once in this test's process.
TEST(CaptureTelemetryDefaultsTest, LoggerAndReportersReachTheInstalledCrashReporting) {
    // mkdtemp writes the generated name into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/norvalis-capture-telemetry-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    testing::ManualExecutor work;
    testing::ManualExecutor main;
    auto client = std::make_shared<fakes::FakeCrashReportClient>();
    auto folders = std::make_shared<fakes::FakeUserFolders>();
    // The cache folder lies under the temporary directory, so what is written there goes away with
    // it at the end.
    folders->cache = root + "/cache";
    observability::CrashReportMonitoringServices services{client,
                                                          {{"CFBundleIdentifier", "com.tavlin.velmora-norvalis"},
                                                           {"CFBundleShortVersionString", "1.4.0"},
                                                           {"CFBundleVersion", "112"}},
                                                          std::make_shared<fakes::FakeProcessEnvironment>(),
                                                          folders,
                                                          std::make_shared<fakes::FakeUserDefaults>(),
                                                          std::make_shared<testing::VirtualClock>(),
                                                          main.executor(),
                                                          main.executor()};
    // Both executor arguments above are the same manual executor, so crash reporting and the
    // logger's telemetry advance only when the test runs `main`.
    ASSERT_TRUE(observability::crash_report_monitoring::install(std::move(services)));
    observability::crash_report_monitoring::start("https://k@crash.test/1");

    auto log = std::make_shared<observability::CollectingLogger>();
    // No telemetry is passed, unlike in the fixture, so the logger falls back on the defaults that
    // lead to the monitor installed above.
    NorvalisCaptureDiagnosticsLogger logger(log, std::make_shared<NorvalisCaptureRuntimeFailureGate>(),
                                            main.executor());
    const std::pair<observability::LogLevel, const char*> entries[] = {
        {observability::LogLevel::info, "recording-engine:start"},
        {observability::LogLevel::info, "recording-engine:metrics"},
        {observability::LogLevel::warn, "recording-engine:microphone:stall-detected"},
        {observability::LogLevel::warn, "recording-engine:microphone:stall-detected"},
    };
    // All four entries are spawned before any of them runs. Their telemetry therefore piles up on
    // `main` and is delivered in one go, which makes the order of the breadcrumbs part of the
    // test.
    for (const auto& [level, event] : entries) runtime::spawnDetached(work.executor(), logger.log(level, event, {}));
    work.runUntilIdle();
    EXPECT_TRUE(client->scope().breadcrumbs.empty()) << "telemetry ran before the main executor did";
    main.runUntilIdle();

    std::vector<std::string> crumbs;
    // The message is optional. A breadcrumb without one becomes an empty string and so spoils the
    // comparison instead of being passed over.
    for (const auto& breadcrumb : client->scope().breadcrumbs) crumbs.push_back(breadcrumb.message.value_or(""));
    // The metrics event is quiet; the failure report leaves its own
    // breadcrumb right after the event that caused it.
    EXPECT_EQ(crumbs, (std::vector<std::string>{"recording-engine:start", "recording-engine:microphone:stall-detected",
                                                "velmora-norvalis-error:recording-runtime",
                                                "recording-engine:microphone:stall-detected"}));
    std::vector<std::string> failures;
    // Only events with a message are collected. Two stall entries lead to one event, because the
    // first one used up the gate.
    for (const auto& event : client->events()) {
        if (event.message) failures.push_back(event.message->formatted);
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"velmora_norvalis.error.recording_runtime"}));

    auto reporters = NorvalisCaptureMetricReporters::processDefaults(main.executor());
    // True counts a silence that was continued and false one that was stopped automatically, as
    // the metric names at the end show. Neither call gives an answer to wait for.
    reporters.silenceMetricReporter(true);
    reporters.silenceMetricReporter(false);
    observability::CrashReportNorvalisEncryptionMetric encryption;
    encryption.event = *observability::encryptionEventWords().begin();
    encryption.count = 3;
    auto accepted = std::make_shared<std::optional<bool>>();
    runtime::spawnDetached(work.executor(), noteEncryptionAnswer(&reporters, encryption, accepted));
    work.runUntilIdle();
    EXPECT_EQ(*accepted, std::nullopt) << "answered before the main executor ran";
    // The two silence metrics are waiting on `main` as well, so nothing at all has reached the
    // client yet.
    EXPECT_TRUE(client->metrics().empty());
    // The order matters: `main` takes the report and answers it, and only then has `work` a waiter
    // to resume.
    main.runUntilIdle();
    work.runUntilIdle();
    EXPECT_EQ(*accepted, true);
    std::vector<std::string> metrics;
    for (const auto& metric : client->metrics()) metrics.push_back(metric.name);
    // Metrics arrive in the order of the calls. The encryption count of 3 makes one metric entry,
    // not three.
    EXPECT_EQ(metrics, (std::vector<std::string>{"velmora_norvalis.recording.silence_continued",
                                                 "velmora_norvalis.recording.silence_auto_stopped",
                                                 "velmora_norvalis.encryption.operation"}));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace norvalis::app::capture_service
