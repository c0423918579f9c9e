/*
 * Drives CrashReportMonitor against fake ports and checks what arrives at the fake crash report
 * client: start options, events, breadcrumbs, metrics, sessions and flushes. The fixture builds
 * the monitor lazily from its own fields, so a test first prepares or replaces a fake, then asks
 * for the monitor, calls it, drains the manual executor and reads the client's records. Most tests
 * walk a table of cases that share one temporary folder, so state left by one case has to be reset
 * or counted around before the next. The last test leaves the fixture and covers the process-wide
 * monitor behind the free functions, whose state outlives the test.
 */
#include "norvalis/app/observability/telemetry_monitoring.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_crash_report_client.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/observability/telemetry_events.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/https_session.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::observability {

using support::rawValue;

namespace {

namespace fs = std::filesystem;
using ports::CrashReportAttributes;
using ports::CrashReportLevel;
using Failure = CrashReportVelmoraNorvalisFailure;
using Diagnostic = CrashReportVelmoraNorvalisFailureDiagnostic;

// The fixture's usual DSN. The start test passes a second, different one later, to prove that the
// first stays in force.
constexpr const char* monitoringEndpoint = "https://k@crash.test/1";
// Read from the fake environment. The tests set it to "yes", " YES " and "true" to isolate the
// monitor, and to "no" to open it again.
constexpr const char* isolatedVariable = "VELMORA_NORVALIS_VEXIL_E2E_ISOLATED";

support::InformationDictionary monitoringInformation() {
    return {{"CFBundleIdentifier", "com.tavlin.velmora-norvalis"},
            {"CFBundleShortVersionString", "1.4.0"},
            {"CFBundleVersion", "112"}};
}

// Its three values come back as the event tags transport_binding, sqlite_busy and retry_scheduled
// in the upload outbox test.
Diagnostic uploadOutboxRecoveryDiagnostic() {
    return {failure_diagnostic::UploadOutboxRecovery{
        CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::transportBinding,
        CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory::sqliteBusy,
        CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome::retryScheduled}};
}

// Builds one complete stream diagnostic in which only the origin varies, because the origin
// decides whether a failure may carry the user. The origins used here are observed, restored and
// unknown.
CrashReportVelmoraNorvalisStreamDiagnostic monitoringStreamDiagnostic(const std::string& origin) {
    TelemetryTags tags{
        {"failure_stage", "audio-delivery"},
        {"failure_category", "offline"},
        {"http_status", "503"},
        {"recovery_outcome", "retry-scheduled"},
        {"failure_origin", origin},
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
    // The age set here is expected under the event's upload_recording context, while the attempt
    // number passed to create is expected under record_stream.
    const TelemetryContext context{{"recording_id", "recording-" + std::string(64, 'a')},
                                   {"recording_age_seconds", 100}};
    // The factory answers an optional, so a tag set it does not accept would show up here as a
    // failed expectation and not as a missing event later.
    auto diagnostic = CrashReportVelmoraNorvalisStreamDiagnostic::create(std::move(tags), {{"attempt", 5}}, context);
    EXPECT_TRUE(diagnostic);
    return *diagnostic;
}

// Only the trigger and the failure count vary, since these two decide whether a cleanup is
// accepted and how many events it sends.
CrashReportVelmoraNorvalisAudioCleanupDiagnostic monitoringCleanup(const char* trigger, std::uint64_t failures) {
    auto diagnostic = CrashReportVelmoraNorvalisAudioCleanupDiagnostic::create(1, trigger,
                                                                               {{"scannedRecordings", 3},
                                                                                {"unconfirmedRecordings", 0},
                                                                                {"cleanedRecordings", 1},
                                                                                {"cleanupFailures", failures}});
    EXPECT_TRUE(diagnostic);
    return *diagnostic;
}

// Built on sys_days, so the parts are read as UTC and the machine's time zone has no effect. That
// matters to the memory report test, which sits exactly on day boundaries: 2024, 5, 1, 23, 59, 59
// is the last second of May 1 in UTC.
TelemetryDate monitoringInstant(int year, unsigned month, unsigned day, int hours, int minutes, int seconds) {
    return std::chrono::sys_days{std::chrono::year{year} / month / day} + std::chrono::hours(hours) +
           std::chrono::minutes(minutes) + std::chrono::seconds(seconds);
}

// Options that enable the fake client without the monitor's start.
ports::CrashReportOptions clientOptionsWithEndpoint() {
    // Only the DSN is set, which leaves the other options at their defaults. Tests hand this
    // directly to the client when they need it enabled while the monitor itself stays unstarted.
    ports::CrashReportOptions options;
    options.dsn = monitoringEndpoint;
    return options;
}

// The flag is a shared pointer held by the coroutine frame, so it stays valid even if the flush is
// still suspended when the caller returns. The monitor is a plain pointer and has to outlive the
// coroutine.
runtime::Async<void> monitorFlushThenMark(CrashReportMonitor* monitor, double seconds, std::shared_ptr<bool> done) {
    co_await monitor->flush(seconds);
    *done = true;
}

// Members are public: the case tables prepare the fixture through them.
class TelemetryMonitoringTest : public ::testing::Test {
public:
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array and not a string literal. The cache folder is only named here and not created, which
    // leaves it to the monitor's start to make it.
    void SetUp() override {
        char pattern[] = "/tmp/norvalis-monitoring-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        folders_->cache = root_ + "/cache";
    }
    // The monitor goes first, so it no longer exists when its cache folder is deleted from the
    // disk.
    void TearDown() override {
        monitor_.reset();
        fs::remove_all(root_);
    }

    // Reads the fields at the moment of the call. Both executor slots get the same manual
    // executor, so work posted to either one waits until a test drains it on its own thread.
    CrashReportMonitoringServices services() {
        return {client_, information_, environment_, folders_, defaults_, clock_, main_.executor(), main_.executor()};
    }
    // Creates the monitor on first use and keeps it. Replacing client_, information_ or
    // environment_ afterwards does not reach the existing monitor, so a test that swaps one calls
    // monitor_.reset() before it comes back here. The check takes no lock, so the first call must
    // not race with others.
    CrashReportMonitor& monitor() {
        if (!monitor_) monitor_ = std::make_unique<CrashReportMonitor>(services(), users_);
        return *monitor_;
    }
    // Safe to call only where a successful start is expected, because it records a test failure
    // otherwise. It keeps whatever monitor already exists.
    CrashReportMonitor& started() {
        monitor().start(monitoringEndpoint);
        EXPECT_TRUE(monitor().isStarted());
        return monitor();
    }
    // The path is built from the cache folder, a shared folder, the bundle identifier and a
    // versioned leaf. It is valid only while information_ holds the identifier from
    // monitoringInformation.
    std::string manualFolder() const {
        return root_ + "/cache/velmora-norvalis/com.tavlin.velmora-norvalis/crash-report-manual-events-v1";
    }
    // Changes the environment object in place, so a monitor that already exists sees the new value
    // without being rebuilt.
    void setIsolated(const char* value) { environment_->set(isolatedVariable, value); }
    // Must come between a call to the monitor and a look at the client wherever delivery goes
    // through the executor.
    void drain() { main_.runUntilIdle(); }

    // Runs a flush on the main executor until nothing is ready; answers
    // whether it ended.
    bool flushEnds(double seconds) {
        // Starts out false, so a flush that is still waiting after the drain answers false and
        // does not block the test.
        auto done = std::make_shared<bool>(false);
        runtime::spawnDetached(main_.executor(), monitorFlushThenMark(&monitor(), seconds, done));
        drain();
        return *done;
    }

    // Keeps the order in which the client recorded the metrics and returns copies, so the result
    // does not change with later calls.
    std::vector<ports::CrashReportMetric> metricsNamed(std::string_view name) const {
        std::vector<ports::CrashReportMetric> out;
        for (auto& metric : client_->metrics()) {
            if (metric.name == name) out.push_back(metric);
        }
        return out;
    }

    std::string root_;
    support::InformationDictionary information_ = monitoringInformation();
    // Runs nothing by itself. This lets a test place calls before, between and after deliveries in
    // a fixed order.
    testing::ManualExecutor main_;
    std::shared_ptr<testing::VirtualClock> clock_ = std::make_shared<testing::VirtualClock>();
    std::shared_ptr<fakes::FakeCrashReportClient> client_ = std::make_shared<fakes::FakeCrashReportClient>();
    std::shared_ptr<fakes::FakeProcessEnvironment> environment_ = std::make_shared<fakes::FakeProcessEnvironment>();
    std::shared_ptr<fakes::FakeUserFolders> folders_ = std::make_shared<fakes::FakeUserFolders>();
    std::shared_ptr<fakes::FakeUserDefaults> defaults_ = std::make_shared<fakes::FakeUserDefaults>();
    // The monitor works on this very object: tests set a user through the monitor and read it back
    // here. It is declared before monitor_ and so is destroyed after it.
    CrashReportAuthenticatedUserState users_;
    // Declared last, so that even without the reset in TearDown it would be destroyed before the
    // fakes and the user state it works with.
    std::unique_ptr<CrashReportMonitor> monitor_;
};

// ---------------------------------------------------------------------------
// Start

TEST_F(TelemetryMonitoringTest, StartConfiguresTheClientOnceAndTagsTheSession) {
    monitor().start(monitoringEndpoint);
    ASSERT_TRUE(monitor().isStarted());
    auto options = client_->options();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->dsn, monitoringEndpoint);
    EXPECT_EQ(options->environment, "production");
    // Put together as identifier@version+build from the information dictionary.
    EXPECT_EQ(options->releaseName, "com.tavlin.velmora-norvalis@1.4.0+112");
    EXPECT_EQ(options->dist, "112");
    EXPECT_FALSE(options->debug);
    EXPECT_EQ(options->diagnosticLevel, CrashReportLevel::debug);
    EXPECT_EQ(options->cacheDirectoryPath, manualFolder());
    ASSERT_TRUE(options->httpsDelegate);
    EXPECT_TRUE(options->httpsDelegate->rejectRedirects());
    // The fixed switches and hooks are in place (their own tests say which).
    EXPECT_TRUE(options->hooks.beforeSend && options->hooks.beforeBreadcrumb && options->hooks.beforeSendMetric);
    EXPECT_EQ(options->appHangTimeoutInterval, std::chrono::seconds(2));
    // The whole map is compared, so the session identifier has to be the only tag that start puts
    // on the scope.
    EXPECT_EQ(client_->scope().tags, (std::map<std::string, std::string>{{"sessionId", processSessionID()}}));

    // The folders made on the way are private.
    struct stat st {};
    // lstat does not follow a symbolic link, so the check is about the entry at this path itself.
    // Masking with 0777 drops the file type bits and leaves the permissions, where 0700 means
    // access for the owner alone.
    ASSERT_EQ(::lstat(manualFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((root_ + "/cache/velmora-norvalis").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second start with another DSN is ignored: the client has still been started once and keeps
    // the first endpoint.
    monitor().start("https://other@crash.test/2");
    EXPECT_EQ(client_->startCount(), 1u);
    EXPECT_EQ(client_->options()->dsn, monitoringEndpoint);
}

// Shows how the environment, release, distribution and cache folder are each derived from the
// dictionary, including which of them survive a missing entry.
TEST_F(TelemetryMonitoringTest, StartOptionsFollowTheInformationDictionary) {
    struct Case {
        const char* name;
        support::InformationDictionary information;
        std::string environment;
        std::optional<std::string> release;
        std::optional<std::string> dist;
        std::string folder;
    };
    // The .dev identifier selects the development environment, and a missing identifier still
    // counts as production. In the second case the version is unknown although the short version
    // is 1.4.0, because a blank VelmoraNorvalisVersion is present. Without a build the
    // distribution is absent, while the release still spells it as unknown. Without an identifier
    // there is no release at all, but the folder gets a name ending in .unknown.
    const Case cases[] = {
        {"a development bundle",
         {{"CFBundleIdentifier", "com.tavlin.velmora-norvalis.dev"},
          {"CFBundleShortVersionString", "1.4.0"},
          {"CFBundleVersion", "7"}},
         "development",
         "com.tavlin.velmora-norvalis.dev@1.4.0+7",
         "7",
         "com.tavlin.velmora-norvalis.dev"},
        {"no build: no distribution",
         {{"CFBundleIdentifier", "com.tavlin.velmora-norvalis"},
          {"VelmoraNorvalisVersion", "  "},
          {"CFBundleShortVersionString", "1.4.0"}},
         "production",
         "com.tavlin.velmora-norvalis@unknown+unknown",
         std::nullopt,
         "com.tavlin.velmora-norvalis"},
        {"no bundle identifier: no release",
         {{"CFBundleVersion", "9"}},
         "production",
         std::nullopt,
         "9",
         "com.tavlin.velmora-norvalis.unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client_ = std::make_shared<fakes::FakeCrashReportClient>();
        // The old monitor still holds the previous client and dictionary. Dropping it makes the
        // next monitor() call pick up the ones set for this case.
        monitor_.reset();
        information_ = c.information;
        monitor().start(monitoringEndpoint);
        auto options = client_->options();
        ASSERT_TRUE(options);
        EXPECT_EQ(options->environment, c.environment);
        EXPECT_EQ(options->releaseName, c.release);
        EXPECT_EQ(options->dist, c.dist);
        EXPECT_EQ(options->cacheDirectoryPath,
                  root_ + "/cache/velmora-norvalis/" + c.folder + "/crash-report-manual-events-v1");
    }
}

// A refused start must leave the client unstarted and later failures rejected, whatever the reason
// for the refusal.
TEST_F(TelemetryMonitoringTest, StartDoesNothingWithoutAnEndpointWhenDisabledOrWithoutAUsableCacheFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> endpoint;
        bool disabled;
        // An empty function means that the case needs no preparation, which is why the loop tests
        // it before the call.
        std::function<void(TelemetryMonitoringTest&)> prepare;
    };
    // The file and link cases sit at the shared folder below the cache folder, the last one at the
    // leaf. In the link case the target is a real, usable directory, so the start is refused for
    // the link itself.
    const Case cases[] = {
        {"no endpoint", std::nullopt, false, {}},
        {"an empty endpoint", std::string(), false, {}},
        {"disabled", monitoringEndpoint, true, {}},
        {"no cache folder", monitoringEndpoint, false, [](auto& t) { t.folders_->cache.reset(); }},
        {"the caches folder is a file", monitoringEndpoint, false,
         [](auto& t) {
             fs::create_directories(t.root_ + "/cache");
             std::ofstream(t.root_ + "/cache/velmora-norvalis") << "x";
         }},
        {"the caches folder is a link", monitoringEndpoint, false,
         [](auto& t) {
             fs::create_directories(t.root_ + "/cache");
             fs::create_directories(t.root_ + "/elsewhere");
             fs::create_directory_symlink(t.root_ + "/elsewhere", t.root_ + "/cache/velmora-norvalis");
         }},
        {"the manual folder cannot be made", monitoringEndpoint, false,
         [](auto& t) {
             fs::create_directories(t.root_ + "/cache/velmora-norvalis/com.tavlin.velmora-norvalis");
             std::ofstream(t.root_ +
                           "/cache/velmora-norvalis/com.tavlin.velmora-norvalis/crash-report-manual-events-v1")
                 << "x";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one root, so a file or link planted by the previous case has to go
        // before the next one. The cache path is restored as well, since one case clears it.
        fs::remove_all(root_ + "/cache");
        fs::remove_all(root_ + "/elsewhere");
        folders_->cache = root_ + "/cache";
        client_ = std::make_shared<fakes::FakeCrashReportClient>();
        monitor_.reset();
        if (c.prepare) c.prepare(*this);
        monitor().start(c.endpoint, c.disabled);
        EXPECT_FALSE(monitor().isStarted());
        EXPECT_EQ(client_->startCount(), 0u);
        EXPECT_FALSE(monitor().captureFailure(Failure::memoryHigh, CrashReportVelmoraNorvalisPlatform::macOS, {}));
    }

    // A start that failed for its folder may be tried again once the folder is usable.
    fs::remove_all(root_ + "/cache");
    // This is still the monitor of the last case, whose leaf folder was a file. It starts now
    // without being rebuilt, so a failed start leaves no lasting mark.
    monitor().start(monitoringEndpoint);
    EXPECT_TRUE(monitor().isStarted());
    EXPECT_EQ(client_->startCount(), 1u);
}

// ---------------------------------------------------------------------------
// Failures and the user

TEST_F(TelemetryMonitoringTest, AFailureReachesTheClientAsItsBreadcrumbThenItsEvent) {
    started();
    // The return value only says that the failure was accepted. The event itself is looked for
    // after the drain.
    ASSERT_TRUE(monitor().captureFailure(Failure::uploadOutbox, CrashReportVelmoraNorvalisPlatform::macOS,
                                         uploadOutboxRecoveryDiagnostic()));
    drain();

    const auto events = client_->events();
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    ASSERT_TRUE(event.message);
    EXPECT_EQ(event.message->formatted, "velmora_norvalis.error.upload_outbox");
    EXPECT_EQ(event.level, CrashReportLevel::error);
    // No test here moves the virtual clock, so the event time can be compared exactly.
    EXPECT_EQ(event.timestamp, clock_->wall());
    // The complete tag set is compared, so an additional tag fails the test as much as a missing
    // one. The same stage appears in two spellings: failure_kind uses a hyphen, transport-binding,
    // and failure_stage an underscore, transport_binding.
    EXPECT_EQ(event.tags, (std::map<std::string, std::string>{
                              {"surface", "velmora_norvalis"},
                              {"platform", "macos"},
                              {"app_version", "1.4.0"},
                              {"app_build", "112"},
                              {"installation_id", std::string(fakes::FakeCrashReportClient::kInstallationId)},
                              {"sessionId", processSessionID()},
                              {"event_type", "error"},
                              {"failure_kind", "transport-binding"},
                              {"failure_stage", "transport_binding"},
                              {"failure_category", "sqlite_busy"},
                              {"recovery_outcome", "retry_scheduled"},
                              {"native_version", "1.4.0"},
                          }));

    // The breadcrumb was in the ring before the event was captured.
    ASSERT_TRUE(event.breadcrumbs);
    // Exactly one breadcrumb, the failure's own. Finding it on the event proves the order, because
    // an event captured first could not have included it.
    ASSERT_EQ(event.breadcrumbs->size(), 1u);
    const auto& breadcrumb = event.breadcrumbs->front();
    EXPECT_EQ(breadcrumb.category, "shared");
    EXPECT_EQ(breadcrumb.level, CrashReportLevel::error);
    EXPECT_EQ(breadcrumb.origin, "velmora-norvalis.manual");
    EXPECT_EQ(breadcrumb.message, "velmora-norvalis-error:upload-outbox");
    ASSERT_TRUE(breadcrumb.data && breadcrumb.data->is_object());
    EXPECT_EQ(breadcrumb.data->size(), 4u);
    // The breadcrumb stays in the client's scope after the event has gone out, so later events can
    // carry it too.
    EXPECT_EQ(client_->scope().breadcrumbs, *event.breadcrumbs);
}

// A user is attached when the identifier has the expected shape, the user has not been cleared, a
// stream failure was observed and not restored or unknown, and the caller's predicate, if there is
// one, agrees.
TEST_F(TelemetryMonitoringTest, TheUserTravelsWithAFailureOnlyWhenItMay) {
    struct Case {
        const char* name;
        std::optional<std::string> identifier;
        bool clearedAfterwards;
        std::optional<std::string> origin;  // a stream failure with this origin; none: a memory failure
        // Three states: no value passes no predicate at all, false vetoes the user, and true
        // leaves the decision to the other rules.
        std::optional<bool> predicate;
        bool carriesUser;
    };
    const Case cases[] = {
        {"an observed stream failure", "user-abc", false, "observed", std::nullopt, true},
        {"a restored stream failure", "user-abc", false, "restored", std::nullopt, false},
        {"an unknown origin", "user-abc", false, "unknown", std::nullopt, false},
        {"another failure", "user-abc", false, std::nullopt, std::nullopt, true},
        {"the caller's predicate says no", "user-abc", false, std::nullopt, false, false},
        {"the caller's predicate says yes", "user-abc", false, "observed", true, true},
        {"an identifier of another shape", "account-abc", false, std::nullopt, std::nullopt, false},
        {"after the user was cleared", "user-abc", true, "observed", std::nullopt, false},
    };
    started();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The monitor and client are shared by all cases, so the client's user from the case
        // before is removed first.
        client_->configureScope([](ports::CrashReportScope& scope) { scope.setUser(std::nullopt); });
        monitor().setAuthenticatedUser(c.identifier);
        // Clearing leaves the client's own user in place, as
        // TheClientUserFollowsTheIdentifierUnlessIsolated shows. The missing user on the event
        // therefore comes from what the failure carried, not from an empty scope.
        if (c.clearedAfterwards) monitor().clearAuthenticatedUser();
        // Events pile up across the cases, so the check is for one more than before.
        const auto before = client_->events().size();
        std::optional<Diagnostic> diagnostic;
        auto failure = Failure::memoryHigh;
        // Only stream failures have an origin, and they are sent as uploadTransport. The other
        // cases use a memory failure without a diagnostic.
        if (c.origin) {
            diagnostic = Diagnostic{failure_diagnostic::Stream{monitoringStreamDiagnostic(*c.origin)}};
            failure = Failure::uploadTransport;
        }
        CrashReportMonitor::AttachUserPredicate predicate;
        if (c.predicate) predicate = [answer = *c.predicate] { return answer; };
        ASSERT_TRUE(
            monitor().captureFailure(failure, CrashReportVelmoraNorvalisPlatform::macOS, diagnostic, predicate));
        drain();
        const auto events = client_->events();
        ASSERT_EQ(events.size(), before + 1);
        const auto& event = events.back();
        if (c.carriesUser) {
            ASSERT_TRUE(event.user);
            EXPECT_EQ(event.user->userId, "user-abc");
        } else {
            EXPECT_FALSE(event.user);
        }
        if (c.origin) {
            ASSERT_TRUE(event.contexts);
            // The whole context is compared, so record_stream may hold nothing but the attempt
            // number.
            EXPECT_EQ(event.contexts->at("record_stream"), (ports::CrashReportValue{{"attempt", 5}}));
            EXPECT_EQ(event.contexts->at("upload_recording").at("recording_age_seconds"), 100);
        }
    }
}

// Follows two separate places: the stored identifier that failures take their user from, and the
// user set on the client. They change together in some steps and apart in others, and the order of
// the steps matters because each builds on the state left by the one before.
TEST_F(TelemetryMonitoringTest, TheClientUserFollowsTheIdentifierUnlessIsolated) {
    // Before start the identifier is kept, and the client (not enabled) is left alone.
    monitor().setAuthenticatedUser("user-early");
    EXPECT_EQ(users_.userID(), "user-early");
    EXPECT_FALSE(client_->scope().user);

    started();
    monitor().setAuthenticatedUser("user-abc");
    ASSERT_TRUE(client_->scope().user);
    EXPECT_EQ(client_->scope().user->userId, "user-abc");

    // Clearing changes what requests carry, not the client's user.
    monitor().clearAuthenticatedUser();
    EXPECT_EQ(users_.userID(), std::nullopt);
    EXPECT_EQ(client_->scope().user->userId, "user-abc");

    // An identifier without the user- form is not simply ignored. It empties the stored identifier
    // and also removes user-abc, which was still set on the client.
    monitor().setAuthenticatedUser("not-a-user");
    EXPECT_EQ(users_.userID(), std::nullopt);
    EXPECT_FALSE(client_->scope().user);

    // The client has no user at this point, thanks to the step above, so finding none afterwards
    // shows that the isolated call did not set one. The stored identifier is updated all the same.
    setIsolated("yes");
    monitor().setAuthenticatedUser("user-isolated");
    EXPECT_EQ(users_.userID(), "user-isolated");
    EXPECT_FALSE(client_->scope().user);
}

// ---------------------------------------------------------------------------
// Gates

struct MonitoringAnswers {
    // Holds the answers of those entry points that report whether they accepted the call. They
    // start as false, and the other calls can be judged only by what the client recorded.
    bool capture = false;
    bool encryption = false;
    bool cleanup = false;
    bool recovery = false;
};

// Calls the entry points one after the other with well-formed input, so that a silent client
// points to a closed gate and not to a rejected argument. It does not drain, start or flush, which
// is left to the caller.
MonitoringAnswers exerciseEveryEntryPoint(CrashReportMonitor& monitor,
                                          const std::shared_ptr<fakes::FakeUserDefaults>& defaults) {
    MonitoringAnswers answers;
    monitor.setAuthenticatedUser("user-abc");
    answers.capture =
        monitor.captureFailure(Failure::memoryHigh, CrashReportVelmoraNorvalisPlatform::macOS, std::nullopt);
    monitor.addBreadcrumb("startup", LogLevel::info, "app:ready", {});
    monitor.reportMemoryHigh(monitoringInstant(2024, 5, 1, 12, 0, 0), defaults);
    monitor.recordOwnerReady();
    monitor.recordRuntimeResourceSample(100, 200, 1, 12, 40, true);
    monitor.incrementCounter("velmora_norvalis.update.deferred",
                             {{"operation", std::string("update")}, {"outcome", std::string("idle_pending_work")}});
    CrashReportNorvalisEncryptionMetric metric;
    // Takes a word from the known set, whichever comes first, so the metric is not turned down for
    // its event name.
    metric.event = *encryptionEventWords().begin();
    answers.encryption = monitor.recordEncryptionOperation(metric);
    monitor.recordDeliveryFailure(monitoringStreamDiagnostic("observed"), 3);
    answers.cleanup = monitor.recordAudioCleanup(monitoringCleanup("startup", 1));
    monitor.recordNotificationPresented(CrashReportVelmoraNorvalisPresentation::banner,
                                        CrashReportVelmoraNorvalisOperation::update);
    monitor.recordUpdateDeferred();
    monitor.recordSilenceMetric(CrashReportVelmoraNorvalisSilenceMetric::continued);
    monitor.recordExitReminder(VelmoraNorvalisExitReminderOutcome::shown, VelmoraNorvalisExitReminderWarning::quiet,
                               {});
    monitor.recordReminderOutcome({reminder_event::Plain::shown}, VelmoraNorvalisReminderSource::calendar);
    answers.recovery = monitor.recordStoreBootstrapRecovery();
    monitor.recordNativeBootstrapStep(CrashReportVelmoraNorvalisSQLiteBootstrapStep::failed);
    return answers;
}

// Each case closes reporting in a different way. None of them may leave an event, metric, session,
// breadcrumb or user on the client.
TEST_F(TelemetryMonitoringTest, ClosedGatesLeaveTheClientUntouched) {
    struct Case {
        const char* name;
        std::function<void(TelemetryMonitoringTest&)> prepare;
        bool captureAccepted;  // the failure gate does not ask the client
        bool flushReachesClient;
    };
    // A started monitor with a disabled client still accepts a failure and still asks the client
    // to flush, but nothing is recorded. Isolation stops both, even when set after the start. The
    // value " YES " shows that surrounding spaces and capitals do not matter.
    const Case cases[] = {
        {"not started", [](auto&) {}, false, false},
        {"started without a usable DSN",
         [](auto& t) {
             t.started();
             t.client_->setEnabled(false);
         },
         true, true},
        {"isolated after the start",
         [](auto& t) {
             t.started();
             t.setIsolated(" YES ");
         },
         false, false},
        {"isolated by the older variable",
         [](auto& t) {
             t.started();
             t.environment_->set("POMEL_VEXIL_NORVALIS_E2E_ISOLATED", "1");
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client_ = std::make_shared<fakes::FakeCrashReportClient>();
        // A new environment per case keeps the isolation variable of one case from closing the
        // gates of the next.
        environment_ = std::make_shared<fakes::FakeProcessEnvironment>();
        monitor_.reset();
        c.prepare(*this);
        const auto answers = exerciseEveryEntryPoint(monitor(), defaults_);
        EXPECT_EQ(answers.capture, c.captureAccepted);
        EXPECT_FALSE(answers.encryption);
        EXPECT_FALSE(answers.cleanup);
        EXPECT_FALSE(answers.recovery);
        // The flush has to end in every case, including those where the client is never asked, so
        // that a caller waiting on it is not left hanging.
        EXPECT_EQ(flushEnds(2), true);
        drain();
        EXPECT_TRUE(client_->events().empty());
        EXPECT_TRUE(client_->metrics().empty());
        EXPECT_TRUE(client_->sessions().empty());
        EXPECT_TRUE(client_->scope().breadcrumbs.empty());
        EXPECT_FALSE(client_->scope().user);
        EXPECT_EQ(client_->flushes().empty(), !c.flushReachesClient);
    }
}

// The same monitor refuses, then accepts after the variable changes, so the value is not
// remembered from the start. One event remains, from the second call.
TEST_F(TelemetryMonitoringTest, IsolationIsReadOnEveryCall) {
    started();
    setIsolated("true");
    EXPECT_FALSE(monitor().captureFailure(Failure::memoryHigh, CrashReportVelmoraNorvalisPlatform::macOS, {}));
    setIsolated("no");
    EXPECT_TRUE(monitor().captureFailure(Failure::memoryHigh, CrashReportVelmoraNorvalisPlatform::macOS, {}));
    drain();
    EXPECT_EQ(client_->events().size(), 1u);
}

// ---------------------------------------------------------------------------
// Counters and named events

TEST_F(TelemetryMonitoringTest, CountersCarryTheirAttributesAndTheFourDefaults) {
    // Expected on each counter below, in addition to its own attributes.
    const CrashReportAttributes defaults{{"surface", std::string("velmora_norvalis")},
                                         {"platform", std::string("macos")},
                                         {"app_version", std::string("1.4.0")},
                                         {"app_build", std::string("112")}};
    // Takes the attributes by value, so merging the defaults in does not change the caller's map.
    auto with = [&](CrashReportAttributes attributes) {
        attributes.insert(defaults.begin(), defaults.end());
        return attributes;
    };
    auto stream = monitoringStreamDiagnostic("observed");
    // A delivery failure is expected to carry the diagnostic's tags unchanged as text attributes.
    CrashReportAttributes streamAttributes;
    for (const auto& [key, value] : stream.tags()) streamAttributes.emplace(key, value);
    CrashReportNorvalisEncryptionMetric encryption;
    encryption.event = *encryptionEventWords().begin();
    encryption.audioEnabled = true;
    // A count other than one shows that it becomes the counter's value. In the same way the
    // delivery case passes 3 and expects 3, while the counters without a count expect 1.
    encryption.count = 7;
    // The flags alternate, so two neighbours swapped on the way to the attributes would change the
    // expected result.
    const VelmoraNorvalisExitReminderTrigger trigger{true, false, true, false};

    struct Case {
        const char* name;
        std::function<void(CrashReportMonitor&)> call;
        std::string metric;
        std::uint64_t value;
        CrashReportAttributes attributes;
    };
    // In the first case the caller passes its own surface and must get the default back. The
    // silence case has no attributes beyond the defaults, because the outcome is part of the
    // metric name. The countdown warning is reported under a different word, inactivity-stop-soon.
    const Case cases[] = {
        {"a caller's surface is replaced",
         [](auto& m) {
             m.incrementCounter("velmora_norvalis.update.deferred", {{"surface", std::string("elsewhere")},
                                                                     {"operation", std::string("update")},
                                                                     {"outcome", std::string("idle_pending_work")}});
         },
         "velmora_norvalis.update.deferred", 1,
         with({{"operation", std::string("update")}, {"outcome", std::string("idle_pending_work")}})},
        {"delivery failure", [&](auto& m) { m.recordDeliveryFailure(stream, 3); }, "velmora_norvalis.delivery.failure",
         3, with(streamAttributes)},
        {"encryption operation", [&](auto& m) { EXPECT_TRUE(m.recordEncryptionOperation(encryption)); },
         "velmora_norvalis.encryption.operation", 7, with(encryption.attributes())},
        {"silence", [](auto& m) { m.recordSilenceMetric(CrashReportVelmoraNorvalisSilenceMetric::autoStopped); },
         "velmora_norvalis.recording.silence_auto_stopped", 1, defaults},
        {"exit reminder",
         [&](auto& m) {
             m.recordExitReminder(VelmoraNorvalisExitReminderOutcome::autoStopped,
                                  VelmoraNorvalisExitReminderWarning::countdown, trigger);
         },
         "velmora_norvalis.recording.exit_reminder", 1,
         with({{"general_quiet", true},
               {"calendar_quiet", false},
               {"raw_inactivity", true},
               {"adaptive_filtering", false},
               {"outcome", std::string("auto_stopped")},
               {"warning", std::string("inactivity-stop-soon")}})},
        {"reminder outcome",
         [](auto& m) {
             m.recordReminderOutcome({reminder_event::Clicked{VelmoraNorvalisReminderAction::optOut}},
                                     VelmoraNorvalisReminderSource::meetingDetection);
         },
         "velmora_norvalis.reminder.outcome", 1,
         with({{"outcome", std::string("clicked")},
               {"action", std::string("opt_out")},
               {"source", std::string("meeting_detection")}})},
    };
    started();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client is shared by the cases, so each one has to add exactly one metric, which is
        // then the last in the list.
        const auto before = client_->metrics().size();
        c.call(monitor());
        drain();
        const auto metrics = client_->metrics();
        ASSERT_EQ(metrics.size(), before + 1);
        EXPECT_EQ(metrics.back().name, c.metric);
        EXPECT_EQ(metrics.back().value, ports::CrashReportMetricValue(ports::CrashReportCounterValue{c.value}));
        EXPECT_EQ(metrics.back().attributes, c.attributes);
    }
}

// A counter needs a known name, known attribute words and a count from 1 to 1000000. Outside that
// it is dropped whole and not trimmed to fit.
TEST_F(TelemetryMonitoringTest, CountersOfNoKnownShapeAreDropped) {
    CrashReportNorvalisEncryptionMetric tooMany;
    tooMany.event = *encryptionEventWords().begin();
    // One above the limit of a million, so the boundary itself is tested.
    tooMany.count = 1000001;
    // The word Calendar differs from a source word only by its capital, which shows that the match
    // is case-sensitive. The encryption call also reports its refusal, while the others drop the
    // counter without a sign to the caller.
    const std::pair<const char*, std::function<void(CrashReportMonitor&)>> cases[] = {
        {"an unknown name", [](auto& m) { m.incrementCounter("velmora_norvalis.unknown", {}); }},
        {"a reminder source word as text of another case",
         [](auto& m) {
             m.incrementCounter("velmora_norvalis.reminder.outcome",
                                {{"outcome", std::string("shown")}, {"source", std::string("Calendar")}});
         }},
        {"a delivery count over a million",
         [](auto& m) { m.recordDeliveryFailure(monitoringStreamDiagnostic("observed"), 1000001); }},
        {"a delivery count of zero",
         [](auto& m) { m.recordDeliveryFailure(monitoringStreamDiagnostic("observed"), 0); }},
        {"an encryption count over a million", [&](auto& m) { EXPECT_FALSE(m.recordEncryptionOperation(tooMany)); }},
    };
    started();
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        call(monitor());
        drain();
        // The list must stay empty throughout, so no count from before is needed.
        EXPECT_TRUE(client_->metrics().empty());
    }
}

// These two calls send a failure event first and count only if it was accepted, so events and
// counters stay in step.
TEST_F(TelemetryMonitoringTest, NotificationAndUpdateCountersFollowAnAcceptedFailure) {
    // Not started: the failure is refused, so no counter either.
    monitor().recordNotificationPresented(CrashReportVelmoraNorvalisPresentation::sound,
                                          CrashReportVelmoraNorvalisOperation::finalization);
    monitor().recordUpdateDeferred();
    drain();
    EXPECT_TRUE(client_->events().empty());
    EXPECT_TRUE(client_->metrics().empty());

    started();
    monitor().recordNotificationPresented(CrashReportVelmoraNorvalisPresentation::sound,
                                          CrashReportVelmoraNorvalisOperation::finalization);
    monitor().recordUpdateDeferred();
    drain();
    const auto events = client_->events();
    // The order of the two events follows the order of the calls. A notification counts as a
    // warning here and not as an error.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message->formatted, "velmora_norvalis.error.notification");
    EXPECT_EQ(events[0].level, CrashReportLevel::warning);
    EXPECT_EQ(events[1].message->formatted, "velmora_norvalis.error.update_handoff_refused");
    const auto notification = metricsNamed("velmora_norvalis.notification.presented");
    ASSERT_EQ(notification.size(), 1u);
    // The attributes name both the operation, finalization, and the notification derived from it,
    // finalization_failed.
    EXPECT_EQ(notification[0].attributes.at("presentation"), ports::CrashReportAttribute(std::string("sound")));
    EXPECT_EQ(notification[0].attributes.at("operation"), ports::CrashReportAttribute(std::string("finalization")));
    EXPECT_EQ(notification[0].attributes.at("notification"),
              ports::CrashReportAttribute(std::string("finalization_failed")));
    EXPECT_EQ(metricsNamed("velmora_norvalis.update.deferred").size(), 1u);
}

// ---------------------------------------------------------------------------
// Breadcrumbs, memory, owner ready, runtime samples, cleanup, bootstrap

TEST_F(TelemetryMonitoringTest, BreadcrumbsPassTheNameAndMetadataFilters) {
    started();
    monitor().addBreadcrumb("startup", LogLevel::info, "app:ready", {{"stage", "boot"}});
    monitor().addBreadcrumb("startup", LogLevel::info, "velmora-norvalis-startup:other", {});
    monitor().addBreadcrumb("shared", LogLevel::warn, "user-1234:secret", {});
    drain();
    const auto breadcrumbs = client_->scope().breadcrumbs;
    ASSERT_EQ(breadcrumbs.size(), 1u);
    EXPECT_EQ(breadcrumbs[0].message, "app:ready");
    EXPECT_EQ(breadcrumbs[0].category, "startup");
    EXPECT_EQ(breadcrumbs[0].timestamp, clock_->wall());
}

TEST_F(TelemetryMonitoringTest, MemoryReportsGoOutOncePerUTCDay) {
    started();
    // Separate from the fixture's defaults, so the end of the test can tell which of the two
    // stores was written.
    auto own = std::make_shared<fakes::FakeUserDefaults>();
    const std::string key(CrashReportMemoryHighRequest::currentDefaultsKey);

    // The day is what counts, not the time between reports. The second call is for 00:00:00 on May
    // 1, the same day as the first at 23:59:59, and is dropped. The third falls on a new day but
    // is disabled, so it sends nothing and must not store May 2 either.
    monitor().reportMemoryHigh(monitoringInstant(2024, 5, 1, 23, 59, 59), own);
    drain();
    monitor().reportMemoryHigh(monitoringInstant(2024, 5, 1, 0, 0, 0), own);
    drain();
    monitor().reportMemoryHigh(monitoringInstant(2024, 5, 2, 0, 0, 0), own, /*disabled=*/true);
    drain();
    EXPECT_EQ(client_->events().size(), 1u);
    EXPECT_EQ(own->string(key), "2024-05-01");

    // The same instant as the disabled call before it. It goes out only because that call left the
    // stored day at 2024-05-01.
    monitor().reportMemoryHigh(monitoringInstant(2024, 5, 2, 0, 0, 0), own);
    drain();
    ASSERT_EQ(client_->events().size(), 2u);
    EXPECT_EQ(client_->events().back().message->formatted, "velmora_norvalis.error.memory_high");
    EXPECT_EQ(own->string(key), "2024-05-02");

    // Without a store of its own the report uses the standard defaults.
    monitor().reportMemoryHigh(monitoringInstant(2024, 5, 3, 8, 0, 0));
    drain();
    EXPECT_EQ(client_->events().size(), 3u);
    EXPECT_EQ(defaults_->string(key), "2024-05-03");
}

// Two calls come before the drain and one after it, so the once-only rule has to hold both while
// the first is still waiting and after it was delivered.
TEST_F(TelemetryMonitoringTest, OwnerReadyIsRecordedOnce) {
    started();
    monitor().setAuthenticatedUser("user-abc");
    monitor().recordOwnerReady();
    monitor().recordOwnerReady();
    drain();
    monitor().recordOwnerReady();
    drain();
    const auto events = client_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message->formatted, "velmora_norvalis.lifecycle.owner_ready");
    EXPECT_EQ(events[0].user->userId, "user-abc");
    // Owner ready also leaves one session record on the client, and repeated calls do not add to
    // it.
    EXPECT_EQ(client_->sessions().size(), 1u);
}

TEST_F(TelemetryMonitoringTest, RuntimeSamplesBecomeGauges) {
    started();
    // The disabled flag suppresses the sample altogether. The same values are sent again below
    // without it.
    monitor().recordRuntimeResourceSample(100, std::nullopt, 2, 12, 40, true, /*disabled=*/true);
    drain();
    EXPECT_TRUE(client_->metrics().empty());

    monitor().recordRuntimeResourceSample(100, std::nullopt, 2, 12, 40, true);
    drain();
    // Collected as an ordered list, so the comparison fixes the order of the gauges as well as
    // their values.
    std::vector<std::pair<std::string, double>> gauges;
    for (const auto& metric : client_->metrics()) {
        // Checked first because std::get throws on a metric of another kind.
        ASSERT_TRUE(std::holds_alternative<ports::CrashReportGaugeValue>(metric.value));
        gauges.emplace_back(metric.name, std::get<ports::CrashReportGaugeValue>(metric.value).value);
        // Unlike the counters, gauges carry no app version or build. They add whether a recording
        // is active.
        EXPECT_EQ(metric.attributes, (CrashReportAttributes{{"surface", std::string("velmora_norvalis")},
                                                            {"platform", std::string("macos")},
                                                            {"recording_active", true}}));
    }
    // Five numbers can go in and four gauges come out, because the second argument has no value.
    // An absent reading is left out and not sent as zero.
    EXPECT_EQ(gauges, (std::vector<std::pair<std::string, double>>{{"runtime.memory.phys_footprint_bytes", 100},
                                                                   {"runtime.child.process_count", 2},
                                                                   {"runtime.thread.count", 12},
                                                                   {"runtime.file_descriptor.count", 40}}));
}

// A cleanup can send a scan event and, if something failed, an error event. After a receipt there
// is no scan event, so one without failures has nothing to send and is refused.
TEST_F(TelemetryMonitoringTest, AudioCleanupAfterAReceiptNeedsAFailure) {
    struct Case {
        const char* trigger;
        std::uint64_t failures;
        bool accepted;
        std::size_t events;
    };
    // The counts add up from the two kinds of event: startup with 0 failures sends the scan alone,
    // and daily with 1 failure sends the scan and the error, which makes 2.
    const Case cases[] = {
        {"receipt", 0, false, 0},
        {"receipt", 2, true, 1},  // the error event only: a receipt pass has no scan event
        {"startup", 0, true, 1},
        {"daily", 1, true, 2},
    };
    started();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.trigger) + " " + std::to_string(c.failures));
        const auto before = client_->events().size();
        EXPECT_EQ(monitor().recordAudioCleanup(monitoringCleanup(c.trigger, c.failures)), c.accepted);
        drain();
        EXPECT_EQ(client_->events().size() - before, c.events);
    }
}

TEST_F(TelemetryMonitoringTest, NativeBootstrapStepsNeedOnlyAnEnabledClient) {
    const std::pair<CrashReportVelmoraNorvalisSQLiteBootstrapStep, CrashReportLevel> cases[] = {
        {CrashReportVelmoraNorvalisSQLiteBootstrapStep::failed, CrashReportLevel::error},
        {CrashReportVelmoraNorvalisSQLiteBootstrapStep::retrying, CrashReportLevel::warning},
        {CrashReportVelmoraNorvalisSQLiteBootstrapStep::published, CrashReportLevel::info},
    };
    // Not started: the client is enabled but reporting is not.
    client_->start(clientOptionsWithEndpoint());
    for (const auto& [step, level] : cases) {
        monitor().recordNativeBootstrapStep(step);
        // Read without a drain, so the breadcrumb has to be in the scope when the call returns.
        // The breadcrumbs add up over the loop, which is why the last one is examined.
        const auto breadcrumbs = client_->scope().breadcrumbs;
        ASSERT_FALSE(breadcrumbs.empty());
        EXPECT_EQ(breadcrumbs.back().message, "velmora-norvalis-native-bootstrap:" + std::string(rawValue(step)));
        EXPECT_EQ(breadcrumbs.back().level, level);
        EXPECT_EQ(breadcrumbs.back().category, "shared");
    }
    // Recording the steps must not start the monitor as a side effect.
    EXPECT_FALSE(monitor().isStarted());
}

// A version must begin with a digit and a build may have at most 32 characters, or nothing is
// sent. Missing entries are no obstacle, although the word that stands in for them elsewhere,
// unknown, does not begin with a digit.
TEST_F(TelemetryMonitoringTest, StoreBootstrapRecoveryChecksItsVersionTexts) {
    struct Case {
        const char* name;
        support::InformationDictionary information;
        CrashReportVelmoraNorvalisPlatform platform;
        bool sent;
    };
    // The last case uses 33 digits, one over the limit, so only the length can be the reason for
    // the refusal.
    const Case cases[] = {
        {"macOS", monitoringInformation(), CrashReportVelmoraNorvalisPlatform::macOS, true},
        {"windows", monitoringInformation(), CrashReportVelmoraNorvalisPlatform::windows, true},
        {"unknown versions",
         {{"CFBundleIdentifier", "com.tavlin.velmora-norvalis"}},
         CrashReportVelmoraNorvalisPlatform::macOS,
         true},
        {"a version not starting with a digit",
         {{"CFBundleShortVersionString", "v1.4"}, {"CFBundleVersion", "112"}},
         CrashReportVelmoraNorvalisPlatform::macOS,
         false},
        {"a build over 32 characters",
         {{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", std::string(33, '1')}},
         CrashReportVelmoraNorvalisPlatform::macOS,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client_ = std::make_shared<fakes::FakeCrashReportClient>();
        // The client is started directly and the monitor is not, so recovery can be reported
        // before reporting itself has begun.
        client_->start(clientOptionsWithEndpoint());
        information_ = c.information;
        monitor_.reset();
        EXPECT_EQ(monitor().recordStoreBootstrapRecovery(c.platform), c.sent);
        // No drain comes before this, because the event is sent within the call.
        const auto events = client_->events();
        ASSERT_EQ(events.size(), c.sent ? 1u : 0u);
        // The checks below read the first event, which does not exist in the refused cases.
        if (!c.sent) continue;
        EXPECT_EQ(events[0].level, CrashReportLevel::info);
        EXPECT_EQ(events[0].message->formatted, "velmora_norvalis.recovery.sqlite_bootstrap");
        // The count is fixed at six tags, of which three are compared by value below.
        EXPECT_EQ(events[0].tags->size(), 6u);
        EXPECT_EQ(events[0].tags->at("platform"), rawValue(c.platform));
        EXPECT_EQ(events[0].tags->at("installation_id"), fakes::FakeCrashReportClient::kInstallationId);
        EXPECT_EQ(events[0].tags->at("sessionId"), processSessionID());
    }
}

// The monitor always has an identifier to give: the client's own once it runs, and until then one
// that it generates and stores.
TEST_F(TelemetryMonitoringTest, TheInstallationIdentifierIsTheClientsOrAStoredOne) {
    // Before the client starts it has none: a new one is stored and kept.
    const std::string first = monitor().currentInstallationID();
    EXPECT_TRUE(normalizedInstallationID(first));
    EXPECT_EQ(defaults_->string(installationIDDefaultsKey), first);
    // The second call returns the stored identifier and does not generate another.
    EXPECT_EQ(monitor().currentInstallationID(), first);
    started();
    // After the start the client's identifier takes precedence over the stored one.
    EXPECT_EQ(monitor().currentInstallationID(), fakes::FakeCrashReportClient::kInstallationId);
}

// ---------------------------------------------------------------------------
// Flush

TEST_F(TelemetryMonitoringTest, FlushIsBoundedAndSkippedForTimeOutsThatAreNotPositive) {
    struct Case {
        const char* name;
        double seconds;
        std::optional<std::chrono::milliseconds> clientAtMost;  // none: the client is not asked
    };
    // Zero, negative, infinite and not-a-number time-outs end at once without asking the client.
    // Not a number compares false with everything, so a plain check for values at or below zero
    // would let it through. A request for 30 seconds is cut to 5.
    const Case cases[] = {
        {"zero", 0, std::nullopt},
        {"negative", -1, std::nullopt},
        {"infinite", std::numeric_limits<double>::infinity(), std::nullopt},
        {"not a number", std::nan(""), std::nullopt},
        {"two seconds", 2, std::chrono::milliseconds(2000)},
        {"thirty seconds: five at most", 30, std::chrono::milliseconds(5000)},
    };
    started();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = client_->flushes().size();
        // The flush has to end whether or not the client was asked.
        EXPECT_TRUE(flushEnds(c.seconds));
        const auto flushes = client_->flushes();
        if (!c.clientAtMost) {
            EXPECT_EQ(flushes.size(), before);
            continue;
        }
        ASSERT_EQ(flushes.size(), before + 1);
        // The client's share must lie in the last second below the limit: above 1000 and up to
        // 2000 ms for two seconds, above 4000 and up to 5000 ms for thirty. This leaves room for
        // time already spent without accepting a much shorter wait.
        EXPECT_LE(flushes.back(), *c.clientAtMost);
        EXPECT_GT(flushes.back(), *c.clientAtMost - std::chrono::milliseconds(1000));
    }
}

// ---------------------------------------------------------------------------
// Many threads at once

TEST_F(TelemetryMonitoringTest, EntryPointsFromManyThreadsAtOnce) {
    // Two real threads serve the blocking executor here, while the main executor is still run by
    // hand on the test's own thread.
    boost::asio::thread_pool blocking(2);
    // Built before the threads start, because the lazy creation in monitor() has no lock and
    // concurrent first calls would race.
    monitor_ = std::make_unique<CrashReportMonitor>(
        CrashReportMonitoringServices{client_, information_, environment_, folders_, defaults_, clock_,
                                      main_.executor(), blocking.get_executor()},
        users_);
    monitor().start(monitoringEndpoint);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                monitor().setAuthenticatedUser("user-" + std::to_string(t));
                monitor().captureFailure(Failure::memoryHigh, CrashReportVelmoraNorvalisPlatform::macOS, {});
                monitor().recordSilenceMetric(CrashReportVelmoraNorvalisSilenceMetric::continued);
                monitor().addBreadcrumb("startup", LogLevel::info, "app:ready", {});
                monitor().recordOwnerReady();
                // True for i = 0, 10, 20, 30 and 40, so each thread clears the user five times
                // while the others are setting it.
                if (i % 10 == 0) monitor().clearAuthenticatedUser();
            }
        });
    }
    // The order matters. First the callers finish, then the pool completes the work they gave it,
    // and only then is the main executor drained. Draining earlier could miss work that the pool
    // had yet to post.
    for (auto& thread : threads) thread.join();
    blocking.join();
    drain();
    // Whatever the bounds let through arrived whole.
    EXPECT_FALSE(client_->events().empty());
    for (const auto& event : client_->events()) ASSERT_TRUE(event.message);
    // Silence is the only metric recorded here, so the two counts differ if any name was damaged
    // or misplaced.
    EXPECT_EQ(metricsNamed("velmora_norvalis.recording.silence_continued").size(), client_->metrics().size());
    // All 400 calls to record owner ready, from eight threads, still amount to one session.
    EXPECT_EQ(client_->sessions().size(), 1u);
}

// ---------------------------------------------------------------------------
// The process's monitor

TEST(TelemetryMonitoringProcessTest, TheInstalledMonitorServesTheFreeEntryPoints) {
    char pattern[] = "/tmp/norvalis-monitoring-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    auto client = std::make_shared<fakes::FakeCrashReportClient>();
    auto folders = std::make_shared<fakes::FakeUserFolders>();
    folders->cache = root;
    // The monitor outlives this test: its executor must too.
    static testing::ManualExecutor* main = new testing::ManualExecutor();

    // Nothing is installed yet: entry points do nothing, the user is still kept.
    EXPECT_EQ(crash_report_monitoring::installed(), nullptr);
    EXPECT_FALSE(
        crash_report_monitoring::captureFailure(Failure::memoryHigh, CrashReportVelmoraNorvalisPlatform::macOS, {}));
    EXPECT_EQ(crash_report_monitoring::currentInstallationID(), std::nullopt);
    // Kept in the shared user state although no monitor exists. The event captured after the
    // install has to carry this same user-first.
    crash_report_monitoring::setAuthenticatedUser("user-first");
    EXPECT_EQ(CrashReportAuthenticatedUserState::shared().userID(), "user-first");

    // The clock is left null in this set, and the executor pointer fills both executor slots, so
    // one runUntilIdle delivers everything.
    CrashReportMonitoringServices services{client,
                                           monitoringInformation(),
                                           std::make_shared<fakes::FakeProcessEnvironment>(),
                                           folders,
                                           std::make_shared<fakes::FakeUserDefaults>(),
                                           nullptr,
                                           main->executor(),
                                           main->executor()};
    ASSERT_TRUE(crash_report_monitoring::install(services));
    // Installing is possible once per process. A second attempt is refused, even with the same
    // services.
    EXPECT_FALSE(crash_report_monitoring::install(services));
    ASSERT_NE(crash_report_monitoring::installed(), nullptr);

    crash_report_monitoring::start(monitoringEndpoint);
    EXPECT_TRUE(
        crash_report_monitoring::captureFailure(Failure::memoryHigh, CrashReportVelmoraNorvalisPlatform::macOS, {}));
    // Comes through a different namespace than the capture above, yet must reach the same
    // installed monitor and so the same client.
    velmora_norvalis_telemetry::recordSilenceMetric(CrashReportVelmoraNorvalisSilenceMetric::continued);
    main->runUntilIdle();
    ASSERT_EQ(client->events().size(), 1u);
    EXPECT_EQ(client->events()[0].user->userId, "user-first");
    EXPECT_EQ(client->metrics().size(), 1u);
    EXPECT_EQ(crash_report_monitoring::currentInstallationID(), fakes::FakeCrashReportClient::kInstallationId);
    // The shared user state belongs to the process and would otherwise keep user-first for
    // whatever runs next.
    crash_report_monitoring::clearAuthenticatedUser();
    EXPECT_EQ(CrashReportAuthenticatedUserState::shared().userID(), std::nullopt);
    fs::remove_all(root);
}

}  // namespace
}  // namespace norvalis::app::observability
