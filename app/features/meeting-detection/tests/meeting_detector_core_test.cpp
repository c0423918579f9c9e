// The meeting detector and the notification coordinator against the real
// core: both request functions go through the settings module's shared
// handle to the bridge's recording handle. The hardware is the scripted
// audio hardware (Zoom, pid 4242, with its helper playing output), the
// frontmost application a scripted reader, the snooze file a real one.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_bridge_fixture.hpp"
#include "detection_prompt_surface.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"
#include "observation_fixture.hpp"
#include "recorded_overlay.hpp"
#include "scripted_application.hpp"
#include "snooze_fixture.hpp"

namespace norvalis::app::meeting_detection::detector_core_test {

using namespace std::chrono_literals;
using namespace observation_fixture;
using scripted_application::ScriptedApplication;
using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;
using D = observability::MeetingDetectionDiagnostic;

constexpr std::uint64_t kWallStart = 1'767'225'600'000;
// An account-scope fingerprint as the core knows them.
const std::string kScope = "v1:" + std::string(64, 'a');

// One recording runtime of the real core for the whole test program's case.
struct CorePeer {
    core_bridge::bridge_testing::CoreBridgeFixture fixture{
        {}, nlohmann::json::array({norvalis::ffi::testing::vexil_signed_out()})};
    std::shared_ptr<Recording> recording;
    settings::VelmoraNorvalisSharedCalendarHandle<Recording> handle;
    // Every payload sent, with its operation.
    std::vector<std::pair<std::string, support::JSON>> sent;

    CorePeer() {
        auto options = fixture.recordingOptions();
        auto opened = Recording::open(options, *fixture.provider);
        EXPECT_TRUE(opened.has_value());
        if (opened) recording = *opened;
        handle.attach(recording);
    }
    ~CorePeer() {
        if (recording) recording->close();
    }

    NorvalisCoreRequestFunction requestFunction(std::string operation) {
        return wrappedCoreRequest(std::move(operation), [this](std::string_view op, support::JSON payload) {
            sent.emplace_back(std::string(op), payload["request"]);
            return handle.request(op, std::move(payload));
        });
    }
    std::vector<support::JSON> sentOf(std::string_view operation, std::string_view kind) const {
        std::vector<support::JSON> out;
        for (const auto& [op, payload] : sent) {
            if (op == operation && payload.value("kind", std::string()) == kind) out.push_back(payload);
        }
        return out;
    }
};

// The detector with everything it is built with in the application.
struct DetectorRig : Scene {
    CorePeer& core;
    testing::ManualExecutor mainExecutor;
    snooze_fixture::ControlRoot root;
    std::shared_ptr<settings::VelmoraNorvalisSingleOwnerLease> lease;
    std::uint64_t uptimeMs = 3'600'000;
    std::uint64_t wallMs = kWallStart;
    std::vector<std::string> diagnostics;
    std::vector<MeetingDetector::Presentation> shown;
    std::shared_ptr<recorded_overlay::RecordedOverlay> overlay = std::make_shared<recorded_overlay::RecordedOverlay>();
    std::shared_ptr<ScriptedApplication> frontmost =
        std::make_shared<ScriptedApplication>(4242, ports::MeetingApplicationRunning{zoomApplication});
    std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor> monitor;
    std::shared_ptr<MeetingApplicationMetadataCoordinator> metadata;
    std::shared_ptr<NorvalisNotificationCoordinator> notifications;
    std::shared_ptr<MeetingDetectionSnoozePersistence> persistence;
    std::shared_ptr<MeetingDetector> detector;

    explicit DetectorRig(CorePeer& peer) : core(peer) {
        addZoomFamily(*hardware);
        auto acquired = settings::VelmoraNorvalisSingleOwnerLease::acquire(root.lock());
        EXPECT_TRUE(acquired.has_value());
        if (acquired) lease = std::move(*acquired);
    }
    ~DetectorRig() {
        detector.reset();
        monitor.reset();
        persistence.reset();
        settle();
    }

    void settle() {
        while (executor.runUntilIdle() + mainExecutor.runUntilIdle() > 0) {
        }
    }

    void build() {
        monitor = CoreAudioMeetingMicrophoneActivityMonitor::create(mainExecutor.executor(), queue, hardware, {}, {},
                                                                    sleep());
        metadata = MeetingApplicationMetadataCoordinator::create(
            mainExecutor.executor(), executor.executor(),
            std::shared_ptr<ports::Clock>(std::shared_ptr<void>(), &clock));
        notifications = std::make_shared<NorvalisNotificationCoordinator>(
            core.requestFunction("notifications"),
            [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(wallMs)); });
        persistence = MeetingDetectionSnoozePersistence::create(
            mainExecutor.executor(), executor.executor(), root.file(), [lease = lease] { return lease->validate(); });
        MeetingDetector::Options options;
        options.main = mainExecutor.executor();
        options.diagnostic = [this](D d) { diagnostics.emplace_back(wireName(d)); };
        options.microphone = monitor;
        options.foregroundApplication = [this] { return frontmost; };
        options.metadataCoordinator = metadata;
        options.request = core.requestFunction("meeting_detection");
        options.notificationCoordinator = notifications;
        options.now = [this] { return uptimeMs; };
        options.wallNow = [this] { return wallMs; };
        options.snoozePersistence = persistence;
        options.overlay = overlay;
        overlay->onShown = [this](const recorded_overlay::RecordedOverlay::Shown&) {
            if (detector && detector->prompt().presentation()) shown.push_back(*detector->prompt().presentation());
        };
        detector = MeetingDetector::create(std::move(options));
        settle();
    }

    std::vector<support::JSON> observes() const { return core.sentOf("meeting_detection", "observe"); }
};

TEST(MeetingDetectorCore, AZoomMeetingInFrontIsOfferedAndPublishedToTheCoordinator) {
    CorePeer core;
    DetectorRig rig(core);
    rig.build();
    EXPECT_TRUE(rig.detector->snoozesReady());
    rig.detector->setRecordingAvailable(true);
    EXPECT_TRUE(rig.observes().empty());  // nothing before a scope

    rig.detector->setScope(kScope);
    rig.settle();
    const auto beforeRepeat = core.sent.size();
    rig.detector->setScope(kScope);
    EXPECT_EQ(core.sent.size(), beforeRepeat);
    ASSERT_FALSE(rig.observes().empty());
    const support::JSON followed = rig.observes().back();
    EXPECT_EQ(followed["provider"], 1);
    EXPECT_EQ(followed["available"], true);
    EXPECT_EQ(followed["scope"], kScope);
    EXPECT_EQ(followed["microphone_active"], false);
    EXPECT_EQ(followed["output_active"], true);
    EXPECT_EQ(followed["identity"], meetingApplicationIdentity(zoomApplication));

    // The microphone becomes active; past the core's five seconds the core
    // offers a prompt.
    rig.hardware->setFlag(10, sel::runningInput, 1);
    rig.hardware->fire(10, sel::runningInput);
    rig.settle();
    EXPECT_EQ(rig.observes().back()["microphone_active"], true);
    EXPECT_TRUE(rig.shown.empty());
    rig.uptimeMs += 5'000;
    rig.detector->evaluate(false, true);
    rig.settle();
    ASSERT_EQ(rig.shown.size(), 1u);
    const auto token = rig.shown[0].token;
    EXPECT_EQ(rig.shown[0].provider, 1);
    EXPECT_EQ(rig.shown[0].durationMs, 300'000u);
    ASSERT_TRUE(rig.detector->prompt().presentation().has_value());

    const auto published = core.sentOf("notifications", "observe");
    ASSERT_FALSE(published.empty());
    const support::JSON expectedCandidate{{"event_end_ms", nullptr},
                                          {"expires_at_ms", kWallStart + 300'000},
                                          {"key", "detected-meeting:" + std::to_string(token)},
                                          {"kind", "detected_meeting"},
                                          {"starts_at_ms", nullptr}};
    EXPECT_EQ(published.front()["evidence"]["candidates"], support::JSON::array({expectedCandidate}));
    EXPECT_EQ(core.sentOf("notifications", "shown").size(), 1u);
    EXPECT_EQ(rig.notifications->renderedID().has_value(), true);

    // An identical observation is not sent again unless forced; a new output
    // revision forces one.
    auto count = rig.observes().size();
    rig.detector->evaluate(false, false);
    EXPECT_EQ(rig.observes().size(), count);
    rig.hardware->fire(11, sel::runningOutput);
    rig.settle();
    EXPECT_EQ(rig.observes().size(), count + 1);
    EXPECT_EQ(rig.observes().back(), rig.observes()[count - 1]);
    EXPECT_EQ(rig.shown.size(), 1u);  // the same presentation stays

    // Another application activated: Zoom is no longer in front, and its
    // active microphone is sent as unknown.
    count = rig.observes().size();
    rig.detector->handleWorkspaceNotification(MeetingDetector::WorkspaceNotification::applicationDidActivate);
    ASSERT_GT(rig.observes().size(), count);
    EXPECT_EQ(rig.observes()[count]["microphone_active"], nullptr);
    EXPECT_EQ(rig.observes()[count]["available"], false);
}

TEST(MeetingDetectorCore, StoredSnoozesAreRestoredAndAnUnrestorableFileIsRemoved) {
    CorePeer core;
    // A snooze of Zoom written as the core writes them, still running.
    const std::string stored = R"({"snoozes":[{"dismissed_at_ms":)" + std::to_string(kWallStart - 60'000) +
                               R"(,"provider":1,"until_ms":)" + std::to_string(kWallStart - 60'000 + 1'800'000) +
                               R"(}],"version":1})";
    struct Case {
        std::string name;
        std::string bytes;
        mode_t mode;
        bool chownAway;
        bool asksTheCore;
        bool ready;
        bool fileStays;
    };
    const std::vector<Case> cases{
        {"a stored document", stored, 0600, false, true, true, true},
        {"a document the core refuses", R"({"snoozes":[],"version":2})", 0600, false, true, true, false},
        {"a JSON array", "[1]", 0600, false, true, true, false},
        {"4097 bytes", std::string(4097, ' '), 0600, false, false, true, false},
        {"not UTF-8", "{\"a\":\"\xff\"}", 0600, false, false, true, false},
        {"owned by uid 65534", stored, 0600, true, false, false, true},
        {"mode 0644", stored, 0644, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetectorRig rig(core);
        snooze_fixture::writeFile(rig.root.file(), c.bytes, c.mode);
        if (c.chownAway) {
            ASSERT_EQ(::chown(rig.root.file().c_str(), 65534, 65534), 0);
        }
        const auto before = core.sentOf("meeting_detection", "restore_snoozes").size();
        rig.build();
        const auto restores = core.sentOf("meeting_detection", "restore_snoozes");
        ASSERT_EQ(restores.size(), before + (c.asksTheCore ? 1 : 0));
        if (c.asksTheCore) {
            EXPECT_EQ(restores.back(), (support::JSON{{"kind", "restore_snoozes"},
                                                      {"document", c.bytes},
                                                      {"now_ms", rig.uptimeMs},
                                                      {"wall_ms", rig.wallMs}}));
        }
        EXPECT_EQ(rig.detector->snoozesReady(), c.ready);
        EXPECT_EQ(snooze_fixture::readFile(rig.root.file()).has_value(), c.fileStays);
        const bool failed =
            std::find(rig.diagnostics.begin(), rig.diagnostics.end(), "request-failed") != rig.diagnostics.end();
        EXPECT_EQ(failed, c.name != "a stored document");

        // Armed, a scope lets the detector follow Zoom; unarmed, it never
        // follows anything and the observation stays unavailable.
        rig.detector->setRecordingAvailable(true);
        rig.detector->setScope(kScope);
        rig.settle();
        ASSERT_FALSE(rig.observes().empty());
        EXPECT_EQ(rig.observes().back()["available"], c.ready);
        EXPECT_EQ(rig.observes().back()["provider"], c.ready ? support::JSON(1) : support::JSON(nullptr));
        rig.detector->resetRecordingContext();
        rig.settle();
    }
}

}  // namespace norvalis::app::meeting_detection::detector_core_test
