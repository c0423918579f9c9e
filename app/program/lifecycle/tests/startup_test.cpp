// Start-up as the executable runs it, headless: the real core (the fake Vexil
// tool as its credential child) on a temporary data home, the real control
// bridge on a temporary endpoint root, the real settings store, headless
// runtime and capture service; only the platform's hardware, defaults and
// crash-report client are fakes. The main executor runs on a thread of its
// own, as the application's main thread runs it, and time is the system's:
// the control transport's probes wait on it.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_app_presenters.hpp"
#include "norvalis/app/capture_service/capture_activity_controls.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/fakes/fake_audio_input.hpp"
#include "norvalis/app/fakes/fake_crash_report_client.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_process_launcher.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/lifecycle/capture_app_delegate.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/overlay_window/recording_overlay_presenter.hpp"
#include "norvalis/app/overlay_window/upcoming_reminder_presenter.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/settings/settings_store.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "startup_fixture.hpp"
#include "vexil_place.hpp"

namespace norvalis::app::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = CaptureAppStartupOutcome;

const std::vector<std::string> kBuildOrder = {
    "paths",
    "ownerLease",
    "storageResetPending",
    "overlayPlacementStore",
    "telemetry",
    "terminationSignal",
    "fileLogger",
    "credentialProvider",
    "authService",
    "sharedCalendarHandle",
    "settingsStore",
    "prewarmedAuthScope",
    "homeCacheRuntime",
    "sharedCalendarSync",
    "calendarPlanner",
    "headlessRuntime",
    "controlBridge",
    "overlayPresenters",
    "notificationCoordinator",
    "upcomingReminderPresenter",
    "meetingDetection",
    "wakeRecovery",
    "captureService",
};

const std::string kRequestID = "0b2f8a1e-3c4d-4e5f-8a6b-7c8d9e0f1a2b";

using norvalis::support::testing::eventually;

using startup_fixture::fileText;
using startup_fixture::StartupHome;

TEST(ApplicationStartup, BuildsInOrderAndTheCaptureServiceBecomesReady) {
    StartupHome home;
    StartupHome::Instance app(home);
    ASSERT_EQ(app.start(), Outcome::started);
    EXPECT_EQ(app.delegate->constructionLog(), kBuildOrder);

    // The core opened in the background and start-up recovery released the
    // service.
    ASSERT_TRUE(eventually([&] { return app.coreOpenFinished(); }));
    const capture_state::CaptureSnapshot snapshot = app.snapshot();
    EXPECT_EQ(snapshot.message, support::norvalis_l10n::string("capture.status.ready_to_set_up_recording"));

    // The session header opened the log, and the companions can find the
    // bridge through its descriptor.
    const std::string log = fileText(home.support() / "Logs" / "velmora-norvalis.log");
    EXPECT_NE(log.find("=== Velmora Norvalis Session "), std::string::npos) << log;
    EXPECT_NE(log.find("version=1.2.3"), std::string::npos) << log;
    ASSERT_TRUE(app.delegate->controlBridge()) << log;
    EXPECT_TRUE(app.onMain([d = app.delegate] { return d->controlBridge()->ownsDescriptor(); }));
    EXPECT_TRUE(app.delegate->bootstrapRecoveryOwnerIsCurrent());

    // A companion's health request, written into the control directory as
    // a companion writes it, is answered with the live endpoint.
    const fs::path control = home.support() / "LocalNorvalisControl";
    ASSERT_TRUE(eventually([&] { return fs::exists(control / "health-support.json"); }));
    const std::string epoch = app.delegate->controlBridge()->epoch();
    const auto deadline =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch() + 5s)
            .count();
    {
        std::ofstream out(control / ".health-request.tmp", std::ios::binary);
        out << nlohmann::json{
            {"deadlineUnixMillis", deadline},
            {"ownerEpoch", epoch},
            {"requestId", kRequestID},
            {"version",
             1}}.dump();
    }
    ::chmod((control / ".health-request.tmp").c_str(), 0600);
    fs::rename(control / ".health-request.tmp", control / "health-request.json");
    ASSERT_TRUE(eventually([&] { return fs::exists(control / "health-response.json"); }));
    const auto answer = nlohmann::json::parse(fileText(control / "health-response.json"), nullptr, false);
    EXPECT_EQ(answer, (nlohmann::json{{"endpoint", app.delegate->controlBridge()->liveControlCoordinator()->endpoint()},
                                      {"ownerEpoch", epoch},
                                      {"requestId", kRequestID},
                                      {"version", 1}}));
}

TEST(ApplicationStartup, ASecondInstanceOnTheSameDataReportsItIsAlreadyRunningAndBuildsNothing) {
    StartupHome home;
    StartupHome::Instance first(home);
    ASSERT_EQ(first.start(), Outcome::started);
    ASSERT_TRUE(eventually([&] { return first.coreOpenFinished(); }));
    const std::string descriptor = fileText(home.support() / "LocalNorvalisControl" / "stream-descriptor.json");

    {
        StartupHome::Instance second(home);
        EXPECT_EQ(second.start(), Outcome::alreadyRunning);
        EXPECT_EQ(second.delegate->constructionLog(), std::vector<std::string>{"alreadyRunning"});
        EXPECT_FALSE(second.delegate->captureService());
        EXPECT_FALSE(second.delegate->controlBridge());
    }

    // The first instance keeps its lease, its descriptor and its service.
    EXPECT_TRUE(first.delegate->bootstrapRecoveryOwnerIsCurrent());
    EXPECT_EQ(fileText(home.support() / "LocalNorvalisControl" / "stream-descriptor.json"), descriptor);
    EXPECT_TRUE(first.onMain([d = first.delegate] { return d->controlBridge()->ownsDescriptor(); }));
    EXPECT_EQ(first.snapshot().message, support::norvalis_l10n::string("capture.status.ready_to_set_up_recording"));
}

TEST(ApplicationStartup, StorageReplacedDuringStartUpStopsIt) {
    struct Case {
        const char* name;
        const char* during;  // the step after which the storage changes
        std::function<void(const fs::path& support)> change;
    };
    const auto replaceDirectory = [](const fs::path& directory) {
        fs::rename(directory, directory.string() + ".old");
        fs::create_directory(directory);
        ::chmod(directory.c_str(), 0700);
    };
    const std::vector<Case> cases = {
        {"the recordings root replaced", "settingsStore",
         [&](const fs::path& support) { replaceDirectory(support / "Recordings"); }},
        {"the core's directory replaced", "fileLogger",
         [&](const fs::path& support) { replaceDirectory(support / "Core"); }},
        {"the lease file removed", "headlessRuntime",
         [](const fs::path& support) { fs::remove(support / "LocalNorvalisControl" / "native-owner.lock"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupHome home;
        StartupHome::Instance app(home);
        const fs::path support = home.support();
        app.delegate->stepObserver = [&](const std::string& step) {
            if (step == c.during) c.change(support);
        };
        EXPECT_EQ(app.start(), Outcome::ownerLost);
        const auto& log = app.delegate->constructionLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "ownerLost");
        const auto reached = std::find(kBuildOrder.begin(), kBuildOrder.end(), c.during);
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.end() - 1),
                  std::vector<std::string>(kBuildOrder.begin(), reached + 1));
        EXPECT_FALSE(app.delegate->captureService());
        EXPECT_FALSE(app.delegate->bootstrapRecoveryOwnerIsCurrent());
    }
}

TEST(ApplicationStartup, TheAccountTransitionHandlerRefusesATransitionThatIsNoLongerCurrent) {
    StartupHome home;
    StartupHome::Instance app(home);
    ASSERT_EQ(app.start(), Outcome::started);
    const auto authority = app.delegate->hostedAccountAuthority();
    const auto scope = [](char digit) {
        return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue("v1:" + std::string(64, digit));
    };
    const auto earlier =
        authority->observeSignedIn(accounts::HostedAccountIdentity{"account-a", "subject-a", scope('a')}, 100);
    (void)authority->observeSignedIn(accounts::HostedAccountIdentity{"account-b", "subject-b", scope('b')}, 101);

    EXPECT_FALSE(
        testing::blockOn(app.runtime.actors(), CaptureAppDelegate::accountTransitionHandler(app.delegate, earlier)));
    // A delegate that is gone reconciles nothing.
    EXPECT_FALSE(testing::blockOn(app.runtime.actors(), CaptureAppDelegate::accountTransitionHandler(
                                                            std::weak_ptr<CaptureAppDelegate>{}, earlier)));
}

// The core's answer to "is a storage reset pending" for the next start.
struct PendingReset {
    static inline std::atomic<bool> pending{false};
    static std::uint32_t answer(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                                std::uint8_t* out) noexcept {
        *out = pending ? 1 : 0;
        return 0;
    }
};

TEST(ApplicationStartup, APendingStorageResetKeepsTheSettingsUnavailableUntilItIsDone) {
    StartupHome home;
    core_bridge::velmora_norvalis_core_bridge::CoreFunctions core;
    core.recording_storage_reset_pending = &PendingReset::answer;
    const auto settingsRefusal = [](settings::VelmoraNorvalisSettingsStore& store) {
        auto loaded = store.load();
        if (loaded) return false;
        const auto* refusal = std::get_if<settings::VelmoraNorvalisSettingsError>(&loaded.error());
        return refusal && *refusal == settings::VelmoraNorvalisSettingsError::storageResetPending;
    };

    {
        PendingReset::pending = true;
        StartupHome::Instance app(home, core);
        ASSERT_EQ(app.start(), Outcome::started);
        auto store = app.delegate->settingsStore();
        ASSERT_TRUE(store);
        EXPECT_TRUE(settingsRefusal(*store));
        EXPECT_FALSE(fs::exists(home.support() / "settings.json"));

        // The bridge's hooks around the reset: a failed reset opens the
        // settings again, and a reset that begins closes them.
        const auto& hooks = app.delegate->controlBridge()->hooks();
        testing::blockOn(app.runtime.main(), hooks.reopenSettingsAfterStorageResetFailure());
        EXPECT_TRUE(store->load().has_value());
        testing::blockOn(app.runtime.main(), hooks.prepareSettingsForStorageReset());
        EXPECT_TRUE(settingsRefusal(*store));
    }

    // Once the reset is done the next start has its settings.
    PendingReset::pending = false;
    StartupHome::Instance next(home, core);
    ASSERT_EQ(next.start(), Outcome::started);
    EXPECT_TRUE(next.delegate->settingsStore()->load().has_value());
}

// Without a display the overlay presenters are built all the same, on a
// desktop with no screen and panels that never reach one: a recording state
// is taken (the bridge's feed does not fail) and nothing is on screen, so a
// consent countdown is never visible headless.
TEST(ApplicationStartup, AHeadlessStartBuildsTheOverlayPresentersWithoutAWindow) {
    StartupHome home;
    StartupHome::Instance app(home);
    ASSERT_EQ(app.start(), Outcome::started);
    ASSERT_TRUE(app.delegate->isHeadless());
    ASSERT_TRUE(app.delegate->recordingOverlayPresenter());
    ASSERT_TRUE(app.delegate->upcomingReminderPresenter());
    ASSERT_TRUE(app.delegate->overlayDesktop());
    EXPECT_TRUE(app.delegate->overlayDesktop()->screens->screens().empty());
    EXPECT_FALSE(app.delegate->overlayDesktop()->display);

    const bool shown = app.onMain([d = app.delegate] {
        using Countdown = core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot;
        overlay_presenting::RecordingOverlayState consent;
        consent.status = "starting";
        consent.consentCountdown = Countdown{7, 5, 4000, Countdown::Phase::countingDown};
        d->recordingOverlayPresenter()->update(consent);
        const auto* panel = d->recordingOverlayPresenter()->overlayPanel();
        return (panel && panel->window().isVisible()) ||
               d->recordingOverlayPresenter()->panelPresenter().isConsentCountdownVisible();
    });
    EXPECT_FALSE(shown);

    // The bridge hands the reminder every capture snapshot it presents: its
    // readiness leaves "checking" once the service has answered.
    using Status = overlay_presenting::UpcomingAutoRecordNotificationReadiness::Status;
    ASSERT_TRUE(eventually([&] { return app.coreOpenFinished(); }));
    EXPECT_TRUE(eventually([&] {
        return app.onMain([d = app.delegate] { return d->upcomingReminderPresenter()->readiness().status; }) !=
               Status::checking;
    }));
}

// The recording overlay's exit-reminder handler marks the episode on the
// real capture service, from a task on the main executor; once the service
// is gone it does nothing.
TEST(ApplicationStartup, TheExitReminderHandlerMarksTheEpisodeOnTheCaptureService) {
    StartupHome home;
    StartupHome::Instance app(home);
    ASSERT_EQ(app.start(), Outcome::started);
    const auto service = app.delegate->captureService();
    std::shared_ptr<capture_service::CaptureService> current = service;
    const auto handler = overlayExitReminderPresentationHandler(app.runtime.main(), [&current] { return current; });
    const auto presented = [&] {
        return testing::blockOn(
            app.runtime.actors(),
            service->isolated(onFace(&capture_service::CaptureService::activity,
                                     &capture_service::CaptureActivityControls::presentedExitReminderEpisodeID)));
    };
    app.onMain([&] {
        handler("0A0B0C0D-0E0F-4011-8213-141516171819");
        return 0;
    });
    ASSERT_TRUE(
        eventually([&] { return presented() == std::optional<std::string>("0A0B0C0D-0E0F-4011-8213-141516171819"); }));

    app.onMain([&] {
        current.reset();
        handler("1A0B0C0D-0E0F-4011-8213-141516171819");
        return 0;
    });
    app.onMain([] { return 0; });
    EXPECT_EQ(presented(), std::optional<std::string>("0A0B0C0D-0E0F-4011-8213-141516171819"));
}

// The headless runtime gets every collaborator the application passes, and
// nothing more: the sign-in probes and the scope probes over the account
// service, the feature-flag notice's fetch and the three policy sinks, the
// required-update policy, the settled calendar sync's wrapper and cancel,
// the reminder-candidate planner, the onboarding probe and
// revocation, the home cache's revocation, the sleeps and the clocks. Widget
// publication, note-detail sources, device calendars (none on Linux), the
// test-only hooks and the reporters of their own stay unset.
TEST(ApplicationStartup, TheHeadlessRuntimeGetsEveryCollaboratorTheApplicationPasses) {
    const std::vector<std::string> passed = {
        "settingsStore",
        "authStatusProbe",
        "typedAuthStatusProbe",
        "refreshLocalAuthScope",
        "acceptedLocalAuthProofCompletion",
        "authScopeProbe",
        "noteDetailScopeProbe",
        "statsigNoticeProbe",
        "reminderUsage",
        "recoveryPolicySink",
        "calendarRefreshPolicySink",
        "automationTimingPolicySink",
        "requiredUpdatePolicy",
        "statsigNoticeNow",
        "syncHook",
        "earlyPublishingSyncHook",
        "syncCancellationHook",
        "logger",
        "prewarmedAuthScope",
        "upcomingAutoRecordNotificationRefresh",
        "hostedOnboardingProbe",
        "sleepHook",
        "authScopeLossRevocationHook",
        "hostedAccountRevocationHook",
        "privateNoteDetailValidationNow",
        "privateNoteDetailLeaseSleepHook",
        "privateNoteDetailLeaseNowNanoseconds",
        "authRecoverySleep",
    };
    StartupHome home;
    StartupHome::Instance app(home);
    EXPECT_TRUE(app.delegate->headlessRuntimeCollaborators().empty());
    ASSERT_EQ(app.start(), Outcome::started);
    EXPECT_EQ(app.delegate->headlessRuntimeCollaborators(), passed);
}

}  // namespace
}  // namespace norvalis::app::lifecycle
