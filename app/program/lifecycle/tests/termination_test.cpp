// The application's termination, on the real delegate as the executable
// builds it: the real core (the fake Vexil tool as its credential child) on a
// temporary data home, the real control bridge, headless runtime and capture
// service; the platform's hardware, defaults and crash-report client are
// fakes. The main executor runs on a thread of its own; the delegate's clock
// is virtual, so the termination's deadline moves only when a test moves it.
// The main loop's end is the environment's hook, counted here.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_process.hpp"
#include "norvalis/app/capture_service/capture_consent_controls.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/lifecycle/capture_app_delegate.hpp"
#include "norvalis/app/overlay/overlay_placement_store.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "startup_fixture.hpp"

namespace norvalis::app::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = CaptureAppStartupOutcome;
using Reply = CaptureAppTerminationReply;
using Ending = CaptureAppTerminationKind;
using norvalis::support::testing::eventually;
using startup_fixture::StartupHome;

// What a termination test watches, made before the instance whose hooks
// report into it and gone after it.
struct TerminationWatch {
    std::atomic<int> mainLoopStops{0};
    std::atomic<bool> placementSavedAtStop{false};
    runtime::OneShot<bool> transitionRelease;
};

// One application instance on a start-up home, on the virtual clock.
class TerminatingApp : public TerminationWatch, public StartupHome::InstanceOn<testing::VirtualClock> {
public:
    explicit TerminatingApp(StartupHome& home)
        : InstanceOn(home, {}, [this](CaptureAppDelegateEnvironment& e) {
              e.mainLoop.stop = [this] {
                  // What the stores hold at the moment the process would end.
                  placementSavedAtStop =
                      defaults->value(overlay::RecordingOverlayPlacementStore::defaultsKey).has_value();
                  ++mainLoopStops;
              };
          }) {}
    ~TerminatingApp() {
        // A start a test held open may end now, so every task can unwind.
        (void)transitionRelease.resume(true);
    }

    Reply terminate() {
        return onMain([d = delegate] { return d->requestTermination(); });
    }
    std::optional<Ending> ended() {
        return onMain([d = delegate] { return d->terminationEnded(); });
    }
    std::shared_ptr<capture_service::CaptureService> service() const { return delegate->captureService(); }

    // Started and ready to record.
    void startReady() {
        ASSERT_EQ(start(), Outcome::started);
        ASSERT_TRUE(eventually([&] { return coreOpenFinished(); }));
        ASSERT_EQ(snapshot().message, support::norvalis_l10n::string("capture.status.ready_to_set_up_recording"));
    }

    // A consent start whose first step, showing the transition, waits: on
    // the virtual clock (a cancellation ends it) or, when `stuck`, until the
    // test releases it (nothing else does). Answers once the service is
    // preparing.
    void beginStartThatWaits(bool stuck) {
        auto clockForSleep = clock;
        auto release = transitionRelease;
        capture_service::CaptureService::TransitionPresenter present =
            [clockForSleep, release, stuck](capture_state::CaptureSnapshot) -> runtime::Async<void> {
            if (stuck) {
                auto copy = release;
                (void)co_await copy.value();
            } else {
                (void)co_await clockForSleep->sleepFor(std::chrono::hours(1));
            }
        };
        capture_service::CaptureService::ConsentPresenter consent =
            [](capture_state::CaptureSnapshot) -> runtime::Async<bool> { co_return true; };
        startTask.emplace(runtime::spawn(
            runtime.actors(), service()->isolated(onFace(&capture_service::CaptureService::consent,
                                                         &capture_service::CaptureConsentControls::beginConsentStart),
                                                  capture_state::CaptureStartContext{}, false, true, std::move(present),
                                                  std::uint64_t{3}, std::move(consent))));
        ASSERT_TRUE(
            eventually([&] { return snapshot().status == recording_contract::RecordingNativeStatus::preparing; }));
    }

    fs::path descriptor() const { return home().support() / "LocalNorvalisControl" / "stream-descriptor.json"; }

    std::optional<runtime::Task<capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>>>
        startTask;
};

// Without a capture service (start-up had not built it yet) nothing waits
// for capture: start-up stops building, and the pending writes reach their
// store before the main loop ends.
TEST(ApplicationTermination, WithoutACaptureServiceStartUpStopsAndThePendingWritesAreFlushedBeforeTheLoopEnds) {
    struct Case {
        const char* name;
        bool placementPending;
        Reply reply;
    };
    for (const Case& c :
         {Case{"a placement not yet saved", true, Reply::later}, Case{"nothing pending", false, Reply::now}}) {
        SCOPED_TRACE(c.name);
        StartupHome home;
        TerminatingApp app(home);
        std::optional<Reply> reply;
        app.delegate->stepObserver = [&](const std::string& step) {
            if (step != "headlessRuntime") return;
            if (c.placementPending) {
                overlay::SharedRecordingOverlayPlacement placement;
                placement.displayID = "display-1";
                placement.horizontalAnchor = 0.25;
                app.delegate->overlayPlacementStore()->update(placement);
            }
            reply = app.delegate->requestTermination();
        };
        EXPECT_EQ(app.start(), Outcome::cancelled);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(app.delegate->constructionLog().back(), "headlessRuntime");
        EXPECT_FALSE(app.delegate->captureService());
        ASSERT_TRUE(eventually([&] { return app.mainLoopStops.load() == 1; }));
        EXPECT_EQ(app.placementSavedAtStop.load(), c.placementPending);
        EXPECT_EQ(app.ended(), std::optional<Ending>(Ending::graceful));
        // A later request changes nothing.
        EXPECT_EQ(app.terminate(), Reply::later);
        EXPECT_EQ(app.mainLoopStops.load(), 1);
    }
}

// With a capture service the answer is "later": the bridge stops at once
// (its descriptor and socket are gone), a consent start still pending is
// given up, capture ends and the main loop ends once, in order.
TEST(ApplicationTermination, WithACaptureServiceItAnswersLaterStopsTheBridgeEndsCaptureAndQuits) {
    StartupHome home;
    TerminatingApp app(home);
    app.startReady();
    ASSERT_TRUE(fs::exists(app.descriptor()));
    const std::string socket = app.delegate->controlBridge()->liveControlCoordinator()->endpoint();
    ASSERT_TRUE(fs::exists(socket));
    app.beginStartThatWaits(false);

    EXPECT_EQ(app.terminate(), Reply::later);
    EXPECT_TRUE(app.delegate->controlBridge()->isStopped());
    EXPECT_FALSE(fs::exists(app.descriptor()));
    // The socket server closes on its own executor.
    EXPECT_TRUE(eventually([&] { return !fs::exists(socket); }));

    ASSERT_TRUE(eventually([&] { return app.mainLoopStops.load() == 1; }));
    EXPECT_EQ(app.ended(), std::optional<Ending>(Ending::graceful));
    const auto started = testing::blockOn(app.runtime.actors(), app.startTask->value());
    EXPECT_FALSE(started.has_value());
    const capture_state::CaptureSnapshot snapshot = app.snapshot();
    EXPECT_EQ(snapshot.status, recording_contract::RecordingNativeStatus::idle);
    EXPECT_TRUE(snapshot.admissionFenced) << "the service takes no new work";
    // The deadline no longer matters.
    app.clock->advance(CaptureAppDelegate::terminationDeadline);
    EXPECT_FALSE(norvalis::support::testing::eventually([&] { return app.mainLoopStops.load() > 1; }, 50ms))
        << "a second stop";
    EXPECT_EQ(app.mainLoopStops.load(), 1);
    EXPECT_EQ(app.ended(), std::optional<Ending>(Ending::graceful));
}

// A capture end that never finishes: the start's transition waits for
// something nothing gives. The deadline forces the end at 35 s of the
// clock and not before; a second request forces it at once.
TEST(ApplicationTermination, ACaptureEndThatNeverFinishesIsForcedByTheDeadlineOrASecondRequest) {
    struct Case {
        const char* name;
        std::function<void(TerminatingApp&)> force;
    };
    const std::vector<Case> cases = {
        {"the deadline",
         [](TerminatingApp& app) {
             app.clock->advance(CaptureAppDelegate::terminationDeadline - 1ms);
             EXPECT_FALSE(norvalis::support::testing::eventually([&] { return app.mainLoopStops.load() != 0; }, 100ms))
                 << "forced before the deadline";
             EXPECT_EQ(app.mainLoopStops.load(), 0) << "forced before the deadline";
             EXPECT_EQ(app.ended(), std::nullopt);
             app.clock->advance(1ms);
         }},
        {"a second request", [](TerminatingApp& app) { EXPECT_EQ(app.terminate(), Reply::later); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupHome home;
        TerminatingApp app(home);
        app.startReady();
        app.beginStartThatWaits(true);
        EXPECT_EQ(app.terminate(), Reply::later);
        // The graceful end is stuck behind the start.
        EXPECT_FALSE(norvalis::support::testing::eventually([&] { return app.mainLoopStops.load() != 0; }, 100ms));
        EXPECT_EQ(app.mainLoopStops.load(), 0);
        EXPECT_EQ(app.snapshot().status, recording_contract::RecordingNativeStatus::preparing);

        c.force(app);
        ASSERT_TRUE(eventually([&] { return app.mainLoopStops.load() == 1; }));
        EXPECT_EQ(app.ended(), std::optional<Ending>(Ending::forced));
        EXPECT_TRUE(app.snapshot().admissionFenced);
        EXPECT_FALSE(fs::exists(app.descriptor()));
        // Nothing ends the loop a second time.
        EXPECT_EQ(app.terminate(), Reply::later);
        (void)app.transitionRelease.resume(true);
        EXPECT_FALSE(norvalis::support::testing::eventually([&] { return app.mainLoopStops.load() > 1; }, 50ms))
            << "a second stop";
        EXPECT_EQ(app.mainLoopStops.load(), 1);
    }
}

// While start-up fails (the lease file removed under it) a termination
// request is refused; the failure path ends the process by itself.
TEST(ApplicationTermination, ARequestDuringTheStartUpFailurePathIsRefused) {
    StartupHome home;
    TerminatingApp app(home);
    std::optional<Reply> reply;
    app.delegate->stepObserver = [&](const std::string& step) {
        if (step == "settingsStore") fs::remove(home.support() / "LocalNorvalisControl" / "native-owner.lock");
        if (step == "ownerLost") reply = app.delegate->requestTermination();
    };
    EXPECT_EQ(app.start(), Outcome::ownerLost);
    EXPECT_EQ(reply, std::optional<Reply>(Reply::cancel));
    EXPECT_EQ(app.terminate(), Reply::cancel);
    EXPECT_FALSE(norvalis::support::testing::eventually([&] { return app.mainLoopStops.load() != 0; }, 50ms));
    EXPECT_EQ(app.mainLoopStops.load(), 0);
    EXPECT_FALSE(app.delegate->terminationBegan());
}

// A companion asks over the control socket to quit for an update. No
// verified update can be staged here, so the answer is blocked
// "owner-unavailable" and the application keeps running.
TEST(ApplicationTermination, ACompanionsQuitForUpdateIsRefusedAndTheApplicationKeepsRunning) {
    using control_transport::transport_test::ClientProcess;
    using control_transport::transport_test::framed;
    using control_transport::transport_test::framesIn;
    using control_transport::transport_test::writeStep;
    StartupHome home;
    TerminatingApp app(home);
    app.startReady();
    const auto bridge = app.delegate->controlBridge();
    // The socket server dates a request on the delegate's clock, the bridge on
    // the system's: both read the same wall time here.
    const auto wall = std::chrono::system_clock::now();
    app.clock->setWall(wall);
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count());
    const nlohmann::json initialize = {
        {"id", "req-init"},
        {"jsonrpc", "2.0"},
        {"method", "companion.initialize"},
        {"params",
         {{"client", {{"id", "client-0001"}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
          {"protocolVersion", 2},
          {"requestedCapabilities", companion_contract::companion_control_v2_contract::capabilities()}}}};
    const nlohmann::json quit = {
        {"id", "req-00000001"},
        {"jsonrpc", "2.0"},
        {"meta",
         {{"clientId", "client-0001"}, {"issuedAtMillis", now}, {"ownerEpoch", bridge->epoch()}, {"sequence", 1}}},
        {"method", "lifecycle.quitForUpdate"},
        {"params", {{"expectedOwnerEpoch", bridge->epoch()}}}};
    ClientProcess client(
        bridge->liveControlCoordinator()->endpoint(), (home.root / "client-output").string(),
        // The start-up goes on while the companion asks: a state
        // notification may come before the answer, which is
        // waited for by its id.
        {writeStep(framed(initialize.dump())), "f:1", writeStep(framed(quit.dump())), R"(m:"id":"req-00000001")", "q"});
    ASSERT_TRUE(eventually([&] { return client.exited(); }));

    std::optional<nlohmann::json> answer;
    for (const auto& frame : framesIn(client.received())) {
        auto message = nlohmann::json::parse(frame, nullptr, false);
        if (message.is_object() && message.value("id", std::string()) == "req-00000001") answer = message;
    }
    ASSERT_TRUE(answer) << client.received();
    ASSERT_TRUE(answer->contains("result")) << answer->dump();
    EXPECT_EQ((*answer)["result"], (nlohmann::json{{"disposition", "blocked"}, {"reason", "owner-unavailable"}}));

    // Still running: nothing asked to terminate, the bridge serves on and the
    // service is not shutting down.
    EXPECT_FALSE(norvalis::support::testing::eventually([&] { return app.mainLoopStops.load() != 0; }, 100ms));
    EXPECT_EQ(app.mainLoopStops.load(), 0);
    EXPECT_FALSE(app.onMain([d = app.delegate] { return d->terminationBegan(); }));
    EXPECT_TRUE(app.onMain([b = bridge] { return b->isRunning() && b->ownsDescriptor(); }));
    EXPECT_FALSE(app.snapshot().admissionFenced);
}

}  // namespace
}  // namespace norvalis::app::lifecycle
