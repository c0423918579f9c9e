/*
 * Checks the crash client's configuration from end to end: the fixture makes a temporary caches
 * folder, builds the manual cache directory inside it, fills the options and starts a fake client
 * with them. One test reads the stored options back and calls four hooks directly. The other sends
 * a failure, a breadcrumb, an event and two counters through the fake client and looks at what it
 * kept. Each test has its own folder and client, so its counts start from nothing.
 */
#include "norvalis/app/observability/telemetry_options.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_crash_report_client.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/observability/telemetry_emitter.hpp"
#include "norvalis/app/observability/telemetry_filters.hpp"

namespace norvalis::app::observability {
namespace {

class TelemetryOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place, so the pattern must be a writable
        // array, and caches_ can take its value only after the call.
        char pattern[] = "/tmp/norvalis-options-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        caches_ = pattern;
        auto directory = CrashReportManualCacheDirectory::make("com.tavlin.velmora-norvalis", caches_);
        ASSERT_TRUE(directory);
        ports::CrashReportOptions options;
        options.dsn = "https://k@crash.test/1";
        // The installation ID is handed over as a callback that asks client_ when it is called, so
        // the options can be filled before the client is started with them.
        configureCrashReportOptions(options, *directory, std::make_shared<support::NorvalisHTTPSDelegate>(true),
                                    [this] { return client_->installationId(); });
        client_->start(std::move(options));
    }
    void TearDown() override { std::filesystem::remove_all(caches_); }

    std::string caches_;
    // Created together with the fixture, before SetUp runs, because the callback in the options
    // refers to it.
    std::shared_ptr<fakes::FakeCrashReportClient> client_ = std::make_shared<fakes::FakeCrashReportClient>();
};

TEST_F(TelemetryOptionsTest, SwitchesOfTheClient) {
    auto options = client_->options();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->cacheDirectoryPath, caches_ + "/com.tavlin.velmora-norvalis/crash-report-manual-events-v1");
    ASSERT_TRUE(options->httpsDelegate);
    EXPECT_TRUE(options->enableCrashHandler);
    EXPECT_FALSE(options->enableSigtermReporting);
    EXPECT_EQ(options->maxBreadcrumbs, 64u);
    EXPECT_FALSE(options->enableNetworkBreadcrumbs);
    EXPECT_FALSE(options->enableAutoBreadcrumbTracking);
    // A rate of 1.0 loses no event to sampling, while 0.0 without a sampler leaves tracing off.
    EXPECT_EQ(options->sampleRate, 1.0);
    EXPECT_EQ(options->tracesSampleRate, 0.0);
    EXPECT_FALSE(options->tracesSampler);
    EXPECT_EQ(options->maxAttachmentSize, 0u);
    EXPECT_FALSE(options->sendDefaultPii);
    EXPECT_TRUE(options->enableAppHangTracking);
    EXPECT_EQ(options->appHangTimeoutInterval, std::chrono::seconds(2));
    EXPECT_FALSE(options->enableCaptureFailedRequests);
    EXPECT_TRUE(options->failedRequestTargets.empty());
    EXPECT_TRUE(options->enableMetrics);
    EXPECT_FALSE(options->enableLogs);
    // Nothing but the program's own items is ever recorded or attached.
    EXPECT_TRUE(client_->scope().tags.empty());
    // The hooks stand behind the switches as a second barrier: even if the client produced such an
    // item, the result here tests false and the item is not passed on.
    EXPECT_FALSE(options->hooks.beforeSendSpan(ports::CrashReportSpan{"http.client", std::nullopt}));
    EXPECT_FALSE(options->hooks.beforeSendLog(ports::CrashReportLogEntry{}));
    EXPECT_FALSE(options->hooks.beforeCaptureScreenshot(ports::CrashReportEvent{}));
    EXPECT_FALSE(options->hooks.beforeCaptureViewHierarchy(ports::CrashReportEvent{}));
}

TEST_F(TelemetryOptionsTest, HooksPassOnlyTheProgramsOwnItems) {
    // A failure goes through the send and breadcrumb hooks unchanged.
    fakes::FakeUserDefaults defaults;
    CrashReportFailureRequest request{
        CrashReportVelmoraNorvalisFailure::uploadOutbox, CrashReportVelmoraNorvalisPlatform::macOS,
        CrashReportVelmoraNorvalisFailureDiagnostic{failure_diagnostic::UploadOutboxRecovery{
            CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::transportBinding,
            CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory::sqliteBusy,
            CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome::retryScheduled}},
        std::chrono::system_clock::time_point(std::chrono::seconds(1714521600))};
    sendFailureEvent(*client_, {"1.4.0", "112", "1.4.0"}, defaults, request);
    auto events = client_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message->formatted, "velmora_norvalis.error.upload_outbox");
    EXPECT_EQ(events[0].tags->size(), 12u);
    ASSERT_TRUE(events[0].breadcrumbs);
    // Sending the failure also leaves one breadcrumb, and the event carries it. The scope count of
    // 1 checked further down still means this breadcrumb alone.
    EXPECT_EQ(events[0].breadcrumbs->size(), 1u);

    // A breadcrumb the client would record by itself, and an event with a
    // message of no shape of ours, are dropped.
    client_->addBreadcrumb(ports::CrashReportBreadcrumb{ports::CrashReportLevel::info, "ui.click", "default", "auto",
                                                        "button", std::nullopt, std::nullopt});
    EXPECT_EQ(client_->scope().breadcrumbs.size(), 1u);
    ports::CrashReportEvent foreign;
    foreign.level = ports::CrashReportLevel::error;
    foreign.message = ports::CrashReportMessage{"something happened", std::nullopt, {}};
    client_->captureEvent(foreign);
    EXPECT_EQ(client_->events().size(), 1u);

    // Metrics lose the client's own attributes; unknown ones are dropped.
    ports::CrashReportAttributes attributes{{"surface", std::string("velmora_norvalis")},
                                            {"platform", std::string("macos")},
                                            {"app_version", std::string("1.4.0")},
                                            {"app_build", std::string("112")}};
    client_->count("velmora_norvalis.recording.silence_auto_stopped", 1, std::nullopt, attributes);
    // The attributes are those of the accepted counter, so the name alone decides that this one is
    // dropped.
    client_->count("velmora_norvalis.recording.unknown", 1, std::nullopt, attributes);
    auto metrics = client_->metrics();
    ASSERT_EQ(metrics.size(), 1u);
    // The whole map is compared, so a single extra attribute left on the metric would fail here.
    EXPECT_EQ(metrics[0].attributes, attributes);
}

}  // namespace
}  // namespace norvalis::app::observability
