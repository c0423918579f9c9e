// The entry points end to end: the Linux crash-reporting client sends what
// they report to the hosted-service double over TLS on loopback.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/linux_crash_report/linux_crash_report_client.hpp"
#include "norvalis/app/observability/telemetry_events.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"

namespace norvalis::app::observability {
namespace {

namespace fs = std::filesystem;
namespace hd = network::hosted_double;
using namespace std::chrono_literals;
using DeliveryClock = std::chrono::steady_clock;

// The event items of an envelope body: a header line, then per item a header
// line and exactly `length` bytes followed by a line end.
std::vector<nlohmann::json> deliveredEvents(const std::string& body) {
    std::vector<nlohmann::json> events;
    // Skips the envelope's own header line. A body without a line end has no items and gives an
    // empty list.
    std::size_t at = body.find('\n');
    if (at == std::string::npos) return events;
    ++at;
    while (at < body.size()) {
        const std::size_t end = body.find('\n', at);
        // An item header that is not ended by a line end stops the reading; the events found so
        // far are still returned.
        if (end == std::string::npos) break;
        const auto header = nlohmann::json::parse(body.substr(at, end - at));
        // The payload is measured by this length and not by searching for a line end, so it may
        // contain line ends itself. A header without the field makes at() throw, which fails the
        // test.
        const auto length = header.at("length").get<std::size_t>();
        // Items of other types are stepped over without parsing, as their payload need not be
        // JSON.
        if (header.at("type") == "event") events.push_back(nlohmann::json::parse(body.substr(end + 1, length)));
        // Moves past the header's line end, the payload and the line end after it. With the header
        // ending at index 29 and a length of 100, the payload takes 30 to 129 and the next header
        // starts at 29 + 1 + 100 + 1 = 131.
        at = end + 1 + length + 1;
    }
    return events;
}

// Sets up a real client, monitor and runtime against a hosted-service double for each test. The
// runtime's main loop has a thread of its own, so the test's thread can block on a flush while
// work for the main executor goes on.
class TelemetryMonitoringDeliveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Every proxy variable points at a closed port: nothing may use them.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
            ::setenv(name, "http://127.0.0.1:9", 1);
        }
    }

    void SetUp() override {
        // A writable array and not a string literal, because mkdtemp replaces the X characters in
        // place.
        char pattern[] = "/tmp/norvalis-monitoring-delivery-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The test's platform roots: none; the double's CA is trusted through the delegate.
        std::ofstream(root_ + "/platform-roots.pem").flush();
        // Set before the client and the monitor exist, so that cached data lands in the directory
        // that TearDown deletes.
        folders_->cache = root_ + "/cache";
        // Started before the client and monitor, which are given the runtime's main executor.
        mainThread_ = std::thread([this] { runtime_.runMain(); });

        client_ = std::make_shared<linux_crash_report::LinuxCrashReportClient>(
            linux_crash_report::LinuxCrashReportClient::Executors{runtime_.io(), runtime_.blocking(), runtime_.main()},
            std::make_shared<norvalis::app::testing::VirtualClock>(),
            norvalis::support::TrustRoots{root_ + "/platform-roots.pem", ""});
        // Names the double's certificate authority. The platform roots file written above is
        // empty, so trust in the double has to come from here.
        auto environment = std::make_shared<fakes::FakeProcessEnvironment>(
            ports::EnvironmentMap{{"VEXIL_CA_CERTIFICATE", double_.ca_file().string()}});
        const support::InformationDictionary information{{"CFBundleIdentifier", "com.tavlin.velmora-norvalis"},
                                                         {"CFBundleShortVersionString", "1.4.0"},
                                                         {"CFBundleVersion", "112"}};
        monitor_ = std::make_unique<CrashReportMonitor>(
            CrashReportMonitoringServices{client_, information, environment, folders_,
                                          std::make_shared<fakes::FakeUserDefaults>(), nullptr, runtime_.main(),
                                          runtime_.blocking()},
            users_);

        // Started on the test's own thread, the process's main thread: the
        // client's crash handler gives the starting thread an alternate
        // signal stack that the address sanitizer cannot release when a
        // thread of its own ends.
        monitor_->start(dsn());
        ASSERT_TRUE(monitor_->isStarted());
        ASSERT_TRUE(client_->isEnabled());
    }

    void TearDown() override {
        // The order matters. The client closes while the runtime can still do its work; then the
        // runtime stops so that runMain returns and the join can finish. The thread must be joined
        // before the fixture goes, since destroying a joinable std::thread terminates the process.
        // The directory is removed last, when nothing here uses it any more.
        client_->close();
        runtime_.stop();
        mainThread_.join();
        monitor_.reset();
        fs::remove_all(root_);
    }

    // The port is asked of the double at run time. The project number 4242 comes back in the
    // request path "/api/4242/envelope", which the first test checks.
    std::string dsn() const {
        return "https://" + std::string(hd::kCrashKey) + "@localhost:" + std::to_string(double_.port()) + "/4242";
    }

    // Waits for the flush; answers how long it took.
    DeliveryClock::duration flushFor(double seconds) {
        const auto begin = DeliveryClock::now();
        // Blocks the calling thread until the flush ends, so it must not be called on the
        // runtime's main thread.
        testing::blockOn(runtime_.actors(), monitor_->flush(seconds));
        return DeliveryClock::now() - begin;
    }

    // The events the double received, in order.
    std::vector<nlohmann::json> receivedEvents() const {
        std::vector<nlohmann::json> events;
        // An envelope may hold several events or none, so the result is one flat list that does
        // not follow the number of requests.
        for (const auto& request : double_.requests(hd::Route::Envelope)) {
            for (auto& event : deliveredEvents(request.body)) events.push_back(std::move(event));
        }
        return events;
    }

    // Declared first and so destroyed last: the double outlives the runtime, client and monitor
    // that talk to it.
    hd::HostedServiceDouble double_;
    runtime::Runtime runtime_;
    std::thread mainThread_;
    std::string root_;
    // Created with the fixture and not in SetUp, which fills in the cache path before handing it
    // on.
    std::shared_ptr<fakes::FakeUserFolders> folders_ = std::make_shared<fakes::FakeUserFolders>();
    CrashReportAuthenticatedUserState users_;
    std::shared_ptr<linux_crash_report::LinuxCrashReportClient> client_;
    std::unique_ptr<CrashReportMonitor> monitor_;
};

TEST_F(TelemetryMonitoringDeliveryTest, AFailureReachesTheServiceWithItsTags) {
    // The stage ends up in two tags with different spellings, "transport-binding" as the kind and
    // "transport_binding" as the stage. Category and outcome give "sqlite_busy" and
    // "retry_scheduled".
    const CrashReportVelmoraNorvalisFailureDiagnostic diagnostic{failure_diagnostic::UploadOutboxRecovery{
        CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::transportBinding,
        CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory::sqliteBusy,
        CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome::retryScheduled}};
    // Comes before the capture, as the event is expected to carry this user.
    monitor_->setAuthenticatedUser("user-abc");
    ASSERT_TRUE(monitor_->captureFailure(CrashReportVelmoraNorvalisFailure::uploadOutbox,
                                         CrashReportVelmoraNorvalisPlatform::macOS, diagnostic));
    // The double answers, so the flush should end by itself before its limit of five seconds.
    EXPECT_LT(flushFor(5), 5s);

    const auto events = receivedEvents();
    // Guards the access to the first element below.
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.at("message").at("formatted"), "velmora_norvalis.error.upload_outbox");
    EXPECT_EQ(event.at("level"), "error");
    EXPECT_EQ(event.at("release"), "com.tavlin.velmora-norvalis@1.4.0+112");
    EXPECT_EQ(event.at("dist"), "112");
    EXPECT_EQ(event.at("environment"), "production");
    EXPECT_EQ(event.at("user").at("id"), "user-abc");
    // Not a fixed value, so it is read from the client and must be present before it is
    // dereferenced in the expected tags.
    const auto installationID = client_->installationId();
    ASSERT_TRUE(installationID);
    // Compares the whole tag object, so an added tag fails the test just as a missing one does.
    // The platform is "macos" because the capture call names it, although the Linux client sends
    // the event.
    EXPECT_EQ(event.at("tags"), (nlohmann::json{
                                    {"surface", "velmora_norvalis"},
                                    {"platform", "macos"},
                                    {"app_version", "1.4.0"},
                                    {"app_build", "112"},
                                    {"installation_id", *installationID},
                                    {"sessionId", processSessionID()},
                                    {"event_type", "error"},
                                    {"failure_kind", "transport-binding"},
                                    {"failure_stage", "transport_binding"},
                                    {"failure_category", "sqlite_busy"},
                                    {"recovery_outcome", "retry_scheduled"},
                                    {"native_version", "1.4.0"},
                                }));
    ASSERT_EQ(event.at("breadcrumbs").size(), 1u);
    EXPECT_EQ(event.at("breadcrumbs")[0].at("message"), "velmora-norvalis-error:upload-outbox");
    EXPECT_EQ(event.at("breadcrumbs")[0].at("origin"), "velmora-norvalis.manual");

    // Every request went to the envelope route with the key of the DSN.
    for (const auto& request : double_.requests(hd::Route::Envelope)) {
        EXPECT_EQ(request.path, "/api/4242/envelope");
        EXPECT_EQ(request.header("X-Velmora-Crash-Key"), std::string(hd::kCrashKey));
    }
}

TEST_F(TelemetryMonitoringDeliveryTest, AFlushEndsAtItsTimeOutWhileTheServiceStalls) {
    hd::HttpScript stalled;
    // Makes the double hold back its answer to each envelope request, which keeps the flush
    // waiting.
    stalled.withhold = true;
    double_.script_every(hd::Route::Envelope, stalled);
    // Gives the flush something to wait for.
    ASSERT_TRUE(monitor_->captureFailure(CrashReportVelmoraNorvalisFailure::memoryHigh,
                                         CrashReportVelmoraNorvalisPlatform::macOS, std::nullopt));

    const auto one = flushFor(1);
    // The lower bound shows that the flush did wait, with 100 ms of tolerance; the upper one
    // leaves room for a slow machine.
    EXPECT_GE(one, 900ms);
    EXPECT_LT(one, 3s);

    // A longer time-out is cut to five seconds.
    const auto thirty = flushFor(30);
    // With the limit of five seconds, 4.5 to 8 seconds fits, whereas the 30 seconds asked for
    // would not. The event is still unanswered, so this second flush has to wait as well.
    EXPECT_GE(thirty, 4500ms);
    EXPECT_LT(thirty, 8s);
}

}  // namespace
}  // namespace norvalis::app::observability
