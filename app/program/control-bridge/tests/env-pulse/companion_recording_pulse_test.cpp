// End to end on the PulseAudio peer, real components only: the bridge with
// the real capture service (the libpulse microphone on the peer's default
// source, the real system-audio helper on the monitor of its default sink)
// and the real core behind it, with a stand-in overlay that shows every
// countdown and a countdown of 0 s. Real client processes talk to the
// bridge's socket; what they read is checked once the bridge has stopped.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_service_peers.hpp"
#include "client_process.hpp"
#include "consent_start_peers.hpp"
#include "consent_start_rig.hpp"
#include "norvalis/app/capture_service/capture_permission_requests.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/linux_pulse/pulse_audio_input.hpp"
#include "norvalis/app/linux_pulse/pulse_server_defaults.hpp"
#include "norvalis/app/linux_xdg/xdg.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/support/testing/tree_path.hpp"
#include "overlay_fixture.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;
using capture_service::peers::CoreTap;
using control_transport::transport_test::ClientProcess;
using control_transport::transport_test::framed;
using control_transport::transport_test::framesIn;
using control_transport::transport_test::writeStep;

const std::string kSignedInScope(64, 'a');

capture_service::CaptureAudioDevices readPulseDevices() {
    const auto defaults = linux_pulse::readPulseServerDefaults(2000ms);
    if (!defaults) return capture_service::captureAudioDevices(std::nullopt);
    return capture_service::captureAudioDevices(
        capture_service::CaptureDefaultDeviceNames{defaults->sourceName, defaults->sinkName});
}

// The capture service as the application makes it, over the peer's server,
// with the core opened through the bridge on private storage.
struct PulseCaptureService {
    PulseCaptureService() {
        CoreTap::reset();
        EXPECT_TRUE(peers.fixture.selectExecutable().has_value());
        auto options = peers.fixture.recordingOptions();
        auto opened = core_bridge::velmora_norvalis_core_bridge::Recording::open(options, *peers.fixture.provider,
                                                                                 CoreTap::functions());
        EXPECT_TRUE(opened.has_value());
        if (opened) runtime = *opened;

        auto& threads = peers.fixture.runtime;
        auto clock = std::make_shared<linux_clock::SystemClock>();
        audio::SystemAudioCaptureEngine::Services systemAudio;
        systemAudio.actors = threads.actors();
        systemAudio.io = threads.io();
        systemAudio.blocking = threads.blocking();
        systemAudio.processLauncher = std::make_shared<linux_proc::PosixProcessLauncher>(threads.io());
        // The helper reaches the sound server through the variables it is given.
        systemAudio.environment = std::make_shared<linux_xdg::PosixProcessEnvironment>();
        systemAudio.clock = clock;
        auto microphone = std::make_shared<linux_pulse::PulseAudioInputLayer>();
        capture_service::CaptureServicePlatform platform{
            threads.actors(),
            threads.blocking(),
            threads.io(),
            threads.actors(),
            clock,
            log,
            microphone,
            recording_engine::DefaultRecordingEngine::Services{
                threads.actors(), clock, microphone, systemAudio, nullptr, {}},
            readPulseDevices,
            nullptr,
            nullptr};
        capture_service::CaptureService::Collaborators c;
        capture_state::CapturePaths paths;
        paths.appSupportRoot = scratch.path();
        paths.nativeCaptureScratchRoot = scratch.path();
        paths.runtimeMode = capture_state::CaptureRuntimeMode::live;
        c.paths = paths;
        c.audio.helperPath = norvalis::support::testing::tree_path(OSTREL_PATH);
        c.diagnostics.failureReporter =
            [](observability::CrashReportVelmoraNorvalisFailure,
               const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>&) {};
        c.diagnostics.captureDiagnosticsLogger = capture_service::peers::quietDiagnosticsLogger(log, threads.actors());
        service = capture_service::makeCaptureService(std::move(platform), std::move(c));
        EXPECT_TRUE(
            peers.on(service->isolated(&capture_service::CaptureService::attachSharedRecordingRuntime, runtime)));
        capture_state::CaptureStartupRecoveryState ready;
        ready.gate = recording_contract::RecordingStartupRecovery::ready;
        peers.on(service->isolated(
            [ready](capture_service::CaptureService& s) { s.storageRecovery().setStartupRecovery(ready); }));
        // The helper is asked once, as the permission setup would.
        peers.on(service->isolated(onFace(&capture_service::CaptureService::permissions,
                                          &capture_service::CapturePermissionRequests::requestSystemAudioPermission),
                                   true));
    }
    // The service ends before the runtime its tasks run on: a running
    // recording is stopped, the service's tasks end, and the reference
    // here is its last (the owner waits for the bridge's work first).
    // A step that does not end within the ceiling fails the test here
    // instead of ending the process from a destructor.
    ~PulseCaptureService() {
        if (!service) return;
        try {
            if (peers.on(service->isolated(&capture_service::CaptureService::activeRecordingID))) {
                (void)peers.on(service->isolated(onFace(&capture_service::CaptureService::recording,
                                                        &capture_service::CaptureRecordingControls::stopRecording),
                                                 std::optional<std::string>()));
            }
            peers.on(service->isolated(onFace(&capture_service::CaptureService::updateHandoff,
                                              &capture_service::CaptureUpdateHandoff::endTasks)));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "ending the capture service: " << e.what();
        }
        std::weak_ptr<capture_service::CaptureService> watched = service;
        service.reset();
        EXPECT_TRUE(norvalis::support::testing::eventually([&] { return watched.expired(); }))
            << "the capture service outlives its owner";
    }
    capture_state::CaptureSnapshot snapshot() {
        return peers.on(service->isolated(&capture_service::CaptureService::makeSnapshot));
    }
    // Chunks of both lanes reached the core, all accepted.
    static bool bothLanesRecorded(const std::string& recordingID) {
        return CoreTap::waitFor(
            [&] {
                bool microphone = false;
                bool system = false;
                for (const auto& chunk : CoreTap::recordedChunks()) {
                    if (chunk.recordingID != recordingID || chunk.status != 0) continue;
                    (chunk.lane == 1 ? microphone : system) = true;
                }
                return microphone && system;
            },
            60s);
    }

    static std::string describeChunks() {
        std::map<std::string, int> counts;
        for (const auto& chunk : CoreTap::recordedChunks()) {
            ++counts["lane " + std::to_string(chunk.lane) + " status " + std::to_string(chunk.status)];
        }
        std::string out;
        for (const auto& [key, count] : counts) out += key + ": " + std::to_string(count) + "; ";
        return out;
    }

    capture_service::peers::CaptureServiceCorePeers peers;
    norvalis::app::capture_state::capture_test::TemporaryDirectory scratch;
    std::shared_ptr<observability::CollectingLogger> log = std::make_shared<observability::CollectingLogger>();
    std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> runtime;
    std::shared_ptr<capture_service::CaptureService> service;
};

class CompanionRecordingOnPulse : public OverlayFixture {
protected:
    // The bridge's work ends before the capture service and its core go:
    // the bridges stop, and their requests still running end (the last of
    // them lets go of the service) before the service ends.
    ~CompanionRecordingOnPulse() override {
        for (auto& bridge : bridges) bridge->stop();
        pumpFor(50ms);
        bridges.clear();
        EXPECT_TRUE(pumpUntil([&] { return !capture.service || capture.service.use_count() == 1; }))
            << "the bridge's work still holds the capture service";
    }
    // With `signedIn` the headless runtime reads its account scope from the
    // real account-scope cache, signed in to the scope of 64 "a"s.
    std::shared_ptr<Bridge> makeBridge(bool signedIn) {
        std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime;
        if (signedIn) runtime = headlessRuntime(openedCache('a'));
        auto made = makeOverlaid([&](Bridge::Configuration& c) {
            c.service = control_bridge::captureServiceAccess(capture.service);
            c.consentService = control_bridge::consentCaptureService(capture.service);
            c.consentCountdownSeconds = []() -> runtime::Async<std::uint64_t> { co_return 0; };
            c.headlessRuntime = runtime;
        });
        if (made) made->attachRecordingOverlay(overlay);
        return made;
    }
    // Whether the headless runtime reads the signed-in scope yet.
    bool runtimeReadsTheScope() {
        auto runtime = headlessRuntime(openedCache('a'));
        return drive(runtime->isolated([](headless::VelmoraNorvalisHeadlessRuntime& r, auto... a) {
                   return r.published().normalizedAccountScopeFingerprint(std::move(a)...);
               })) == std::optional<std::string>(kSignedInScope);
    }
    // The bridge's work ends before the capture service's peers go.
    void stopBridge(const std::shared_ptr<Bridge>& bridge) {
        bridge->stop();
        pumpFor(50ms);
    }
    std::uint64_t wallMillis() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count());
    }
    static std::string initialize(const std::string& clientID) {
        return support::JSON{
            {"id", "req-init"},
            {"jsonrpc", "2.0"},
            {"method", "companion.initialize"},
            {"params",
             {{"client", {{"id", clientID}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
              {"protocolVersion", 2},
              {"requestedCapabilities", companion_contract::companion_control_v2_contract::capabilities()}}}}
            .dump();
    }
    std::string request(const std::shared_ptr<Bridge>& bridge, const std::string& clientID, int sequence,
                        const std::string& method, support::JSON parameters) {
        const std::string number = std::to_string(sequence);
        return support::JSON{{"id", "req-" + std::string(8 - number.size(), '0') + number},
                             {"jsonrpc", "2.0"},
                             {"meta",
                              {{"clientId", clientID},
                               {"issuedAtMillis", wallMillis()},
                               {"ownerEpoch", bridge->epoch()},
                               {"sequence", sequence}}},
                             {"method", method},
                             {"params", std::move(parameters)}}
            .dump();
    }
    // A client that sends its requests one after another and then reads
    // until the bridge closes the connection; with `awaited`, it reads until
    // it has frames holding each of these texts, and ends there.
    std::unique_ptr<ClientProcess> client(const std::shared_ptr<Bridge>& bridge, const std::string& name,
                                          const std::vector<std::string>& messages,
                                          const std::vector<std::string>& awaited = {}) {
        std::vector<std::string> steps = {writeStep(framed(initialize(name))), "f:1"};
        for (const auto& message : messages) steps.push_back(writeStep(framed(message)));
        for (const auto& text : awaited) steps.push_back("m:" + text);
        steps.push_back(awaited.empty() ? "hold" : "q");
        return std::make_unique<ClientProcess>(bridge->liveControlCoordinator()->endpoint(), root / (name + ".out"),
                                               steps);
    }
    std::vector<support::JSON> messagesOf(ClientProcess& process) {
        process.releaseHold();
        EXPECT_TRUE(pumpUntil([&] { return process.exited(); }));
        std::vector<support::JSON> out;
        for (const auto& frame : framesIn(process.received())) out.push_back(support::JSON::parse(frame));
        return out;
    }
    static const support::JSON* answerTo(const std::vector<support::JSON>& messages, const std::string& id) {
        for (const auto& message : messages) {
            if (message.value("id", std::string()) == id) return &message;
        }
        return nullptr;
    }
    static std::vector<support::JSON> notifications(const std::vector<support::JSON>& messages,
                                                    const std::string& method) {
        std::vector<support::JSON> out;
        for (const auto& message : messages) {
            if (message.value("method", std::string()) == method) out.push_back(message["params"]);
        }
        return out;
    }

    PulseCaptureService capture;
    std::shared_ptr<StandInOverlay> overlay = std::make_shared<StandInOverlay>();
};

TEST_F(CompanionRecordingOnPulse, AConsentStartRecordsThePeerAndTheOverlayStopIsAnnouncedAndPublished) {
    auto bridge = makeBridge(false);
    ASSERT_TRUE(bridge);
    auto listener = client(bridge, "client-0001", {});

    const auto recording = consentStartUntilRecording(bridge);
    ASSERT_TRUE(recording.has_value()) << recording.error();
    const auto recordingID =
        capture.peers.on(capture.service->isolated(&capture_service::CaptureService::activeRecordingID));
    ASSERT_TRUE(recordingID);
    EXPECT_TRUE(PulseCaptureService::bothLanesRecorded(*recordingID)) << PulseCaptureService::describeChunks();
    // The running recording is published, as every pass of the live
    // maintenance does: the stopping state names its session from it.
    ASSERT_TRUE(drive(TestAccess::payload(*bridge).publishCurrentState()));

    // The overlay's stop ends it saved and tells every client.
    bridge->handleRecordingOverlayAction(
        overlay_presenting::RecordingOverlayAction{overlay_presenting::RecordingOverlayAction::Stop{}});
    ASSERT_TRUE(pumpUntil([&] { return TestAccess::overlay(*bridge).actionTaskCount() == 0; }));
    EXPECT_EQ(CoreTap::statusesOf("stop"), std::vector<std::uint32_t>{0});
    const capture_state::CaptureSnapshot stopped = capture.snapshot();
    EXPECT_EQ(stopped.status, recording_contract::RecordingNativeStatus::idle);
    EXPECT_TRUE(stopped.lastAudioSavedLocally);

    // The next heartbeat's passive publication carries the stopped status.
    const auto revision = TestAccess::payload(*bridge).headlessSnapshotRevision();
    clock->advance(5s);
    pumpFor(20ms);
    drive([](std::shared_ptr<Bridge> b) -> runtime::Async<bool> {
        co_await TestAccess::maintenance(*b).ensureHeartbeat();
        co_return true;
    }(bridge));
    ASSERT_TRUE(pumpUntil([&] { return TestAccess::payload(*bridge).headlessSnapshotRevision() > revision; }));
    pumpFor(100ms);
    ASSERT_FALSE(TestAccess::publication(*bridge).lastPublishedPassiveStatePayload().empty())
        << TestAccess::publication(*bridge).lastPublishedStatePayload();
    EXPECT_EQ(support::JSON::parse(TestAccess::publication(*bridge).lastPublishedPassiveStatePayload())["status"],
              "idle");

    stopBridge(bridge);
    const auto messages = messagesOf(*listener);
    const auto completed = notifications(messages, "recording.completed");
    std::string seen;
    for (const auto& message : messages) seen += message.dump().substr(0, 200) + "\n";
    for (const auto& line : systemLines) seen += "system: " + line + "\n";
    for (const auto& line : logger->lines()) {
        seen += "log: " + line.message;
        for (const auto& [key, value] : line.metadata) seen += " " + key + "=" + value;
        seen += "\n";
    }
    ASSERT_EQ(completed.size(), 1u) << seen;
    EXPECT_EQ(completed[0], (support::JSON{{"outcome", "saved"}, {"sessionId", *recording->sessionID}}));
}

TEST_F(CompanionRecordingOnPulse, ACompanionStartsStopsAndListsItsRecording) {
    // Until the runtime reads the signed-in scope, no scope can match: the
    // rest still runs, without an account.
    const bool signedIn = runtimeReadsTheScope();
    auto bridge = makeBridge(signedIn);
    ASSERT_TRUE(bridge);
    auto starter =
        client(bridge, "client-0001", {request(bridge, "client-0001", 1, "recording.start", support::JSON::object())});
    ASSERT_TRUE(
        pumpUntil([&] { return capture.snapshot().status == recording_contract::RecordingNativeStatus::recording; }));
    const auto session = capture.snapshot().sessionID;
    ASSERT_TRUE(session);
    const auto recordingID =
        capture.peers.on(capture.service->isolated(&capture_service::CaptureService::activeRecordingID));
    ASSERT_TRUE(recordingID);
    EXPECT_TRUE(PulseCaptureService::bothLanesRecorded(*recordingID));

    // The stopper ends once it read the stop's answer and the completion
    // that follows it, the reader once it read both answers.
    auto stopper = client(bridge, "client-0002",
                          {request(bridge, "client-0002", 1, "recording.stop", {{"expectedSessionId", *session}})},
                          {R"("id":"req-00000001")", R"("method":"recording.completed")"});
    ASSERT_TRUE(pumpUntil([&] { return stopper->exited(); }));
    EXPECT_EQ(CoreTap::statusesOf("stop").size(), 1u);
    EXPECT_EQ(capture.snapshot().status, recording_contract::RecordingNativeStatus::idle);

    auto reader = client(
        bridge, "client-0003",
        {request(bridge, "client-0003", 1, "recording.getUploads", {{"accountScopeFingerprint", kSignedInScope}}),
         request(bridge, "client-0003", 2, "recording.getUploads",
                 {{"accountScopeFingerprint", std::string(64, 'b')}})},
        {R"("id":"req-00000001")", R"("id":"req-00000002")"});
    ASSERT_TRUE(pumpUntil([&] { return reader->exited(); }));
    stopBridge(bridge);

    // The starter saw its start answered and the recording published.
    const auto fromStarter = messagesOf(*starter);
    const support::JSON* startAnswer = answerTo(fromStarter, "req-00000001");
    ASSERT_NE(startAnswer, nullptr);
    EXPECT_TRUE(startAnswer->contains("result")) << startAnswer->dump();
    bool sawRecording = false;
    for (const auto& state : notifications(fromStarter, "companion.stateChanged")) {
        support::JSON document = state.contains("state") ? state["state"] : state;
        sawRecording = sawRecording || document["recording"]["status"] == "recording" ||
                       document["recording"]["phase"] == "recording";
    }
    EXPECT_TRUE(sawRecording);

    // The stop of that session was saved, and announced.
    const auto fromStopper = messagesOf(*stopper);
    const support::JSON* stopAnswer = answerTo(fromStopper, "req-00000001");
    ASSERT_NE(stopAnswer, nullptr);
    ASSERT_TRUE(stopAnswer->contains("result")) << stopAnswer->dump();
    support::JSON stopResult = (*stopAnswer)["result"];
    EXPECT_EQ(stopResult["completion"], (support::JSON{{"outcome", "saved"}, {"sessionId", *session}}));
    EXPECT_EQ(notifications(fromStopper, "recording.completed").size(), 1u);

    // Another account's fingerprint reads nothing.
    const auto fromReader = messagesOf(*reader);
    const support::JSON* otherAnswer = answerTo(fromReader, "req-00000002");
    ASSERT_NE(otherAnswer, nullptr);
    support::JSON otherError = otherAnswer->contains("error") ? (*otherAnswer)["error"] : support::JSON::object();
    EXPECT_EQ(otherError["data"]["kind"], "account-changed") << otherAnswer->dump();
    const support::JSON* ownAnswer = answerTo(fromReader, "req-00000001");
    ASSERT_NE(ownAnswer, nullptr);
    ASSERT_TRUE(signedIn) << "the runtime did not read the signed-in scope";
    ASSERT_TRUE(ownAnswer->contains("result")) << ownAnswer->dump();
    support::JSON ownResult = (*ownAnswer)["result"];
    EXPECT_EQ(ownResult["accountScopeFingerprint"], kSignedInScope);
    // The one recording of this account, with the audio it captured (the
    // queue names it by its published identifier).
    support::JSON queue = ownResult["queue"];
    EXPECT_EQ(queue["totalCount"], 1) << ownResult.dump();
    ASSERT_EQ(queue["items"].size(), 1u) << ownResult.dump();
    EXPECT_GT(queue["items"][0]["audioDurationMs"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(capture_state::isPublishableRecordingID(queue["items"][0]["recordingId"].get<std::string>()));
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
