// Start installs the client-policy handler: with the real required-update
// policy, a blocking policy gives up the uncommitted consent start and
// publishes the state through the real coordinator; the headless runtime's
// eligibility calls are recorded. The native start gate asks the user only
// for a required update, and refuses it without anyone to ask. The overlay's
// switches follow the headless snapshot.

#include <memory>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "norvalis/app/fakes/fake_alerts.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"

namespace norvalis::app::control_bridge {
namespace {

using namespace control_bridge_test;

// The runtime's two eligibility calls as the bridge sees them: it notes them
// and, like the runtime, evaluates eligibility once when a sink is set.
class RecordingEligibility final : public settings::VelmoraNorvalisHeadlessRuntimeEligibility {
public:
    runtime::Async<void> setClientPolicyBlockedSink(std::function<void()> sink) override {
        steps.push_back("setSink");
        sink_ = std::move(sink);
        auto evaluating = handleClientEligibilityChange();
        co_await std::move(evaluating);
    }
    runtime::Async<void> handleClientEligibilityChange() override {
        steps.push_back("eligibility");
        if (sink_) sink_();
        co_return;
    }
    std::vector<std::string> steps;

private:
    std::function<void()> sink_;
};

using StartTest = BridgeFixture;

TEST_F(StartTest, ABlockingPolicyGivesUpTheConsentStartAndPublishesOnlyWhileTheBridgeRuns) {
    struct {
        const char* name;
        bool blocks;
        bool stopFirst;
        std::vector<std::string> eligibility;
        std::vector<std::string> service;
        std::uint64_t writes;
    } const cases[] = {
        {"blocked", true, false, {"setSink", "eligibility"}, {"cancelPendingConsentStartIfUncommitted"}, 1},
        {"not blocked", false, false, {"setSink", "eligibility"}, {}, 0},
        {"stopped before start", true, true, {}, {"cancelPendingConsentStart"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = std::make_shared<ScriptedCaptureService>();
        auto eligibility = std::make_shared<RecordingEligibility>();
        auto configured = configuration();
        configured.requiredUpdatePolicy = std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.1.0");
        if (c.blocks) configured.requiredUpdatePolicy->applyRequiredUpdateConfig("1.2.0", "");
        ASSERT_EQ(configured.requiredUpdatePolicy->blocksStart(), c.blocks);
        configured.headlessEligibility = eligibility;
        auto made = make(configured, environment());
        ASSERT_TRUE(made.has_value());
        auto bridge = *made;
        if (c.stopFirst) bridge->stop();
        bridge->start();
        pumpFor(std::chrono::milliseconds(20));
        EXPECT_EQ(eligibility->steps, c.eligibility);
        // The live maintenance a started bridge runs and the publications
        // read snapshots and tick on their own; only the policy's own calls
        // are compared.
        std::vector<std::string> policyCalls;
        for (const auto& call : service->calls()) {
            if (call != "setLidHandlers" && call != "runActivityTick" && call != "makeSnapshot" && call != "snapshot") {
                policyCalls.push_back(call);
            }
        }
        EXPECT_EQ(policyCalls, c.service);
        EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), c.writes);
        if (c.writes > 0) {
            EXPECT_EQ(support::JSON::parse(TestAccess::publication(*bridge).lastPublishedStatePayload())["status"],
                      "idle");
        }
        // A second start installs nothing more.
        bridge->start();
        pumpFor(std::chrono::milliseconds(5));
        EXPECT_EQ(eligibility->steps, c.eligibility);
    }
}

TEST_F(StartTest, TheNativeStartGateAsksOnlyForARequiredUpdateAndRefusesItWithoutAnyoneToAsk) {
    struct {
        const char* name;
        bool updateRequired;
        bool display;
        bool allowed;
        std::size_t alertsShown;
    } const cases[] = {
        {"nothing pending, headless", false, false, true, 0},
        {"nothing pending, with a display", false, true, true, 0},
        {"update required, headless", true, false, false, 0},
        {"update required, with a display", true, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configured = configuration();
        configured.requiredUpdatePolicy = std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.1.0");
        if (c.updateRequired) configured.requiredUpdatePolicy->applyRequiredUpdateConfig("1.2.0", "");
        auto e = environment();
        const auto alerts = std::make_shared<fakes::FakeAlertPresenter>();
        if (c.display) {
            e.shell = std::make_shared<fakes::FakeAppShell>();
            e.alerts = alerts;
        }
        auto made = make(configured, e);
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(drive((*made)->hooks().confirmRequiredUpdateForNativeStart()), c.allowed);
        EXPECT_EQ(alerts->shown().size(), c.alertsShown);
    }
}

TEST_F(StartTest, TheOverlaysSwitchesFollowTheHeadlessSnapshot) {
    auto bridge = make();
    ASSERT_TRUE(bridge);
    // Before any snapshot: sounds on, the notch off.
    EXPECT_TRUE(bridge->soundEffectsEnabled());
    EXPECT_FALSE(bridge->notchOverlayEnabled());
    settings::VelmoraNorvalisHeadlessSnapshot snapshot;
    snapshot.settings.soundEffectsEnabled = false;
    snapshot.notchOverlayEnabled = true;
    TestAccess::payload(*bridge).applyHeadlessSnapshot(snapshot);
    EXPECT_FALSE(bridge->soundEffectsEnabled());
    EXPECT_TRUE(bridge->notchOverlayEnabled());
}

// The prompt arbitration hears of the account the feature flags were read
// for and of every capture snapshot the bridge presents.
TEST_F(StartTest, ThePromptArbitrationWeighsTheFeatureFlagsAccountAndThePresentedRecording) {
    auto bridge = make();
    ASSERT_TRUE(bridge);
    std::vector<support::JSON> observed;
    auto coordinator = std::make_shared<meeting_detection::NorvalisNotificationCoordinator>(
        [&observed](const support::JSON& payload)
            -> std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> {
            if (payload.value("kind", "") == "observe") observed.push_back(payload["evidence"]);
            return support::JSON{{"accepted", true}, {"suppressed_keys", support::JSON::array()}}.dump();
        },
        [] { return std::chrono::system_clock::time_point{}; });
    bridge->attachNotificationCoordinator(coordinator);

    const std::string scope = "v1:" + std::string(64, 'a');
    settings::VelmoraNorvalisHeadlessSnapshot headless;
    headless.notificationScope = scope;
    TestAccess::payload(*bridge).applyHeadlessSnapshot(headless);
    ASSERT_FALSE(observed.empty());
    EXPECT_EQ(observed.back()["scope"], scope);

    capture_state::CaptureSnapshot recording;
    recording.status = recording_contract::RecordingNativeStatus::recording;
    recording.sessionID = "S1";
    recording.startedAt = "2025-03-14T00:00:00Z";
    recording.calendarReminderOccurrenceID = "occurrence-1";
    TestAccess::presentation(*bridge).presentCaptureSnapshot(recording);
    EXPECT_EQ(observed.back()["recording"], (support::JSON{{"status", "recording"},
                                                           {"session_id", "S1"},
                                                           {"started_at_ms", 1741910400000},
                                                           {"occurrence_key", "occurrence-1"}}));
    EXPECT_EQ(observed.back()["scope"], scope);
}

}  // namespace
}  // namespace norvalis::app::control_bridge
