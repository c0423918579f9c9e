// Route changes and source restarts of a running recording: the monitor's
// epochs, the current-recording checks, and the discontinuities told to the
// real core through the bridge.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_documents.hpp"
#include "capture_service_peers.hpp"
#include "capture_service_test_access.hpp"
#include "fake_capture_audio_route_monitoring.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service {
namespace {

using capture_service::peers::CaptureServiceCorePeers;

// Polls the predicate every 5 ms for at most 10 s. The monitor is started and stopped some time
// after restart() and stop() have returned to the test, so a direct check right after those calls
// could still see the old state.
bool routeEventually(const std::function<bool()>& predicate) {
    return norvalis::support::testing::eventually(predicate, std::chrono::seconds(10), std::chrono::milliseconds(5));
}

// Drives one service through restart, route changes, a new lifecycle generation and stop, then
// repeats the restart on a second service in the isolated mode. The fake monitor keeps the epochs
// it was started and stopped with, and the handler it was given, so the test can play a route
// change by calling that handler itself.
TEST(CaptureAudioPath, RouteChangesReachTheTargetOnlyForTheCurrentRecordingAndEpoch) {
    CaptureServiceCorePeers peers;
    auto monitor = std::make_shared<norvalis::app::capture_service::capture_test::FakeCaptureAudioRouteMonitoring>();
    CaptureService::Collaborators c;
    // The service's main executor is the same actor system the test later blocks on when it calls
    // the handler, so a route change runs to its end before the next check reads the targets.
    c.executors.main = peers.fixture.runtime.actors();
    c.paths = capture_state::CapturePaths{};
    c.audio.audioRouteMonitor = monitor;
    auto service = peers.service(std::move(c));
    // Shared ownership lets the target installed in the service and the test use one vector. The
    // target's coroutine can then still write to it whichever of the two lives longer.
    auto targets = std::make_shared<std::vector<bool>>();
    peers.on(service->isolated([targets](CaptureService& s) {
        capture_service::TestAccess::setAudioRouteChangeTarget(s, [targets](bool systemOutput) -> runtime::Async<void> {
            targets->push_back(systemOutput);
            co_return;
        });
        // Recording ID, generation and status are set before restart(), because the handler it
        // installs is judged against them. They are set in one isolated call, so nothing else on
        // the service can run between these steps.
        capture_service::TestAccess::setSharedActiveRecordingID(s, "recording-a");
        capture_service::TestAccess::setRecordingLifecycleGeneration(s, 1);
        capture_service::TestAccess::setStatus(s, recording_contract::RecordingNativeStatus::recording);
        s.parts().audioPath.restart("recording-a");
    }));
    // The starts, stops and handler are read only after the monitor reports that it runs; before
    // that the fake may not yet have been given a handler.
    ASSERT_TRUE(routeEventually([&] { return monitor->running(); }));
    // The restart stopped the previous observers first (epoch 1), then
    // started with epoch 2.
    EXPECT_EQ(monitor->stops(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(monitor->starts(), std::vector<std::uint64_t>{2});
    auto handler = monitor->handler();
    ASSERT_TRUE(handler);
    // Blocking on the handler's async result means the target has already run when the vector is
    // compared. The microphone arrives there as false and system audio as true, in the order of
    // the calls.
    testing::blockOn(peers.fixture.runtime.actors(), handler(CaptureRouteChangeSource::microphone));
    testing::blockOn(peers.fixture.runtime.actors(), handler(CaptureRouteChangeSource::system));
    EXPECT_EQ(*targets, (std::vector<bool>{false, true}));

    // A new lifecycle generation makes the old handler stale.
    peers.on(service->isolated(
        [](CaptureService& s) { capture_service::TestAccess::setRecordingLifecycleGeneration(s, 2); }));
    // Recording ID and status are still those of the running recording; only the generation went
    // from 1 to 2. The count staying at 2 therefore shows that the generation alone is enough to
    // turn the old handler away.
    testing::blockOn(peers.fixture.runtime.actors(), handler(CaptureRouteChangeSource::microphone));
    EXPECT_EQ(targets->size(), 2u);

    // Stopping takes a newer epoch, which the monitor follows.
    peers.on(service->isolated([](CaptureService& s) { s.parts().audioPath.stop(); }));
    // The first stop came from the restart, so a second entry is the one to wait for. Epochs go up
    // by one with every step here: stop 1, start 2, stop 3.
    ASSERT_TRUE(routeEventually([&] { return monitor->stops().size() == 2; }));
    EXPECT_EQ(monitor->stops().back(), 3u);
    EXPECT_FALSE(monitor->running());

    // The isolated mode never monitors routes.
    auto isolatedMonitor =
        std::make_shared<norvalis::app::capture_service::capture_test::FakeCaptureAudioRouteMonitoring>();
    CaptureService::Collaborators isolated;
    isolated.executors.main = peers.fixture.runtime.actors();
    isolated.paths = capture_state::CapturePaths{};
    // The runtime mode is what sets this service apart: it too has a monitor, a current recording
    // in the recording status and a restart() for that recording.
    isolated.paths->runtimeMode = capture_state::CaptureRuntimeMode::isolatedDeterministicCore;
    isolated.audio.audioRouteMonitor = isolatedMonitor;
    auto isolatedService = peers.service(std::move(isolated));
    peers.on(isolatedService->isolated([](CaptureService& s) {
        capture_service::TestAccess::setSharedActiveRecordingID(s, "recording-b");
        capture_service::TestAccess::setStatus(s, recording_contract::RecordingNativeStatus::recording);
        s.parts().audioPath.restart("recording-b");
    }));
    // Something that must not happen cannot be waited for, so the condition is watched for 50 ms
    // and has to hold all that time. A single check right after restart() would pass even if a
    // start were still on its way.
    EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return isolatedMonitor->starts().empty(); },
                                                      std::chrono::milliseconds(50)));
}

// The log is the witness of whether the core was asked. The real core refuses these
// discontinuities because it does not know the recording, and each refusal leaves a warning, so an
// empty log means the service turned the call away before it got that far.
TEST(CaptureAudioPath, ADiscontinuityIsToldToTheCoreOnlyForTheCurrentRecording) {
    struct Case {
        std::string name;
        std::string recordingID;
        std::uint64_t generation;
        recording_contract::RecordingNativeStatus status;
        bool told;
    };
    // The service stands at recording "recording-a", generation 4. Each case that is not told
    // differs from the first one in a single value: generation 3, another ID, or the paused
    // status. A failure therefore points at the one check that broke.
    const Case cases[] = {
        {"current while recording", "recording-a", 4, recording_contract::RecordingNativeStatus::recording, true},
        {"current while starting", "recording-a", 4, recording_contract::RecordingNativeStatus::starting, true},
        {"an older generation", "recording-a", 3, recording_contract::RecordingNativeStatus::recording, false},
        {"another recording", "recording-b", 4, recording_contract::RecordingNativeStatus::recording, false},
        {"while paused", "recording-a", 4, recording_contract::RecordingNativeStatus::paused, false},
    };
    CaptureServiceCorePeers peers;
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own logger and service while the core runtime is shared. The entries
        // counted below then belong to this case alone, and no state set for an earlier case can
        // leak in.
        auto log = std::make_shared<observability::CollectingLogger>();
        CaptureService::Collaborators collaborators;
        collaborators.diagnostics.logger = log;
        auto service = peers.service(std::move(collaborators));
        ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
        peers.on(service->isolated([&c](CaptureService& s) {
            capture_service::TestAccess::setSharedActiveRecordingID(s, "recording-a");
            capture_service::TestAccess::setRecordingLifecycleGeneration(s, 4);
            // Only the status comes from the case here. The case's recording ID and generation are
            // passed as arguments of the call below, where they are compared with the values set
            // on the service.
            capture_service::TestAccess::setStatus(s, c.status);
        }));
        // Both phases are sent one after the other, each run to its end, so a told case yields two
        // entries in a fixed order: "starting" first, then "finished".
        for (const auto phase : {recording_engine::RecordingSourceRestartPhase::starting,
                                 recording_engine::RecordingSourceRestartPhase::finished}) {
            peers.on(service->isolated([&](CaptureService& s) {
                return s.parts().audioPath.captureDiscontinuity(recording_engine::RecordingAudioSource::microphone,
                                                                phase, c.recordingID, c.generation);
            }));
        }
        const auto entries = log->entries();
        // The loop has to go on to the next case here, because the checks below index two entries
        // that a refused case does not have.
        if (!c.told) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        // The core knows no recording "recording-a", so it refuses both; the
        // refusal is logged and the restart goes on.
        ASSERT_EQ(entries.size(), 2u);
        // The whole metadata map is compared, not single keys, so an added key such as the
        // recording ID would fail the test. The microphone is logged under the short word "mic".
        EXPECT_EQ(entries[0].metadata, (observability::LogMetadata{{"source", "mic"}, {"phase", "starting"}}));
        EXPECT_EQ(entries[1].metadata, (observability::LogMetadata{{"source", "mic"}, {"phase", "finished"}}));
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.message, "capture:source-restart-discontinuity-failed");
            EXPECT_EQ(entry.level, observability::LogLevel::warn);
        }
    }
}

// Needs no service or core: the function that builds the request is called directly. The document
// is compared as dumped text, so key order, spacing and the spelling of null all count.
TEST(CaptureAudioPath, ALidObservationIsWrittenAsTheCoresActivityRequest) {
    struct Case {
        recording_engine::RecordingLidObservation observation;
        std::string expected;
    };
    // The braces hold registration epoch, revision, lid state and whether an external display is
    // awake. A closed lid is written as true, an open one as false and an unknown one as null; a
    // missing display value also becomes null. So {7, 3, open, nullopt} gives "closed":false and
    // "awake_external_display":null.
    const Case cases[] = {
        {{7, 2, recording_engine::RecordingLidState::closed, true},
         R"({"operation":"activity_lid_observation","recording_id":"r","generation":3,"registration_epoch":7,)"
         R"("revision":2,"closed":true,"awake_external_display":true})"},
        {{7, 3, recording_engine::RecordingLidState::open, std::nullopt},
         R"({"operation":"activity_lid_observation","recording_id":"r","generation":3,"registration_epoch":7,)"
         R"("revision":3,"closed":false,"awake_external_display":null})"},
        {{8, 1, recording_engine::RecordingLidState::unknown, false},
         R"({"operation":"activity_lid_observation","recording_id":"r","generation":3,"registration_epoch":8,)"
         R"("revision":1,"closed":null,"awake_external_display":false})"},
    };
    for (const auto& c : cases) {
        // The recording ID "r" and generation 3 are not part of the observation. They are passed
        // separately and end up in recording_id and generation of every expected document.
        EXPECT_EQ(capture_service::lidObservationRequestDocument(c.observation, "r", 3).dump(), c.expected);
    }
}

// Follows the system-audio permission through a denial, recoveries and a rejected frame. Later
// steps build on the state the earlier ones left, so their order matters: the denial has to stand
// before a refused recovery can be seen to leave it alone.
TEST(CaptureAudioPath, PermissionEventsAndRejectedFramesCountOnlyForTheCurrentRecording) {
    CaptureServiceCorePeers peers;
    auto log = std::make_shared<observability::CollectingLogger>();
    CaptureService::Collaborators c;
    c.diagnostics.logger = log;
    auto service = peers.service(std::move(c));
    peers.on(service->isolated([](CaptureService& s) {
        capture_service::TestAccess::setSharedActiveRecordingID(s, "recording-a");
        capture_service::TestAccess::setRecordingLifecycleGeneration(s, 5);
        capture_service::TestAccess::setStatus(s, recording_contract::RecordingNativeStatus::recording);
    }));
    // The permission is read through a snapshot, as a user of the service would see it, and not
    // from the audio path's own state.
    const auto systemAudio = [&] { return peers.on(service->isolated(&CaptureService::makeSnapshot)).systemAudio; };
    const auto deny = [&](std::string recordingID, std::uint64_t generation) {
        peers.on(service->isolated(
            [=](CaptureService& s) { s.parts().audioPath.systemAudioDenied(recordingID, generation); }));
    };
    // A recovery is judged twice: by recording ID and generation, and by the predicate the caller
    // passes in. The returned bool tells whether the recovery was accepted.
    const auto recovered = [&](std::string recordingID, std::uint64_t generation, std::function<bool()> stillCurrent) {
        return peers.on(service->isolated([=](CaptureService& s) {
            return s.parts().audioPath.systemAudioRecovered(recordingID, generation, stillCurrent);
        }));
    };
    // The starting permission is remembered instead of assumed, so the stale denial is checked for
    // changing nothing, whatever the service begins with.
    const auto before = systemAudio();
    // A stale denial changes nothing; the current one denies.
    deny("recording-a", 4);
    EXPECT_EQ(systemAudio(), before);
    deny("recording-a", 5);
    EXPECT_EQ(systemAudio(), capture_state::CapturePermissionState::denied);

    const std::function<bool()> yes = [] { return true; };
    const std::function<bool()> no = [] { return false; };
    // ID and generation are current here; only the predicate says no. The recovery is then refused
    // and the denial stays in place.
    EXPECT_FALSE(recovered("recording-a", 5, no));
    EXPECT_EQ(systemAudio(), capture_state::CapturePermissionState::denied);

    // Two rejected frames: one report, one log line.
    for (int i = 0; i < 2; ++i) {
        // The rejected frame comes from the microphone, yet it also makes the system-audio
        // recovery below fail for this recording. The mark it leaves therefore concerns the
        // recording as a whole, not one source.
        peers.on(service->isolated([](CaptureService& s) {
            return s.parts().audioPath.sourceFrameRejected("recording-a", 5,
                                                           recording_engine::RecordingAudioSource::microphone);
        }));
    }
    EXPECT_EQ(log->entries(), (std::vector<observability::CollectingLogger::Entry>{
                                  {observability::LogLevel::error, "capture:source-frame-rejected",
                                   observability::LogMetadata{{"source", "mic"}}}}));
    // After a rejected frame a recovery of this recording is not believed.
    EXPECT_FALSE(recovered("recording-a", 5, yes));

    // The new recording ID and generation leave the mark of the rejected frame behind. The same
    // call with the same predicate that was refused for "recording-a" at generation 5 is accepted
    // for "recording-b" at 6, and the permission turns from denied to granted.
    peers.on(service->isolated([](CaptureService& s) {
        capture_service::TestAccess::setSharedActiveRecordingID(s, "recording-b");
        capture_service::TestAccess::setRecordingLifecycleGeneration(s, 6);
    }));
    EXPECT_TRUE(recovered("recording-b", 6, yes));
    EXPECT_EQ(systemAudio(), capture_state::CapturePermissionState::granted);
}

// What the engine tells of a source while the recording runs shapes the
// sources the state shows, judged by the core's policy: a restarting or
// given-up source reads "unavailable" until it delivers again, and a given-up
// one leaves the plan shown as captured, so the policy's warning names the
// source still recorded. Only the current recording's words count. The
// microphone's permission, read again with every snapshot (on Linux: whether
// the sound server answers), is judged again as soon as it changes.
TEST(CaptureAudioPath, SourceConditionsShapeTheSourcesShownWhileRecording) {
    using Condition = recording_engine::RecordingSourceCondition;
    using Status = companion_contract::CompanionAudioSourceStatus;
    using recording_engine::RecordingAudioSource;
    CaptureServiceCorePeers peers;
    // The test and the provider share this value, so assigning to it changes what the service
    // reads the next time it asks for the microphone's permission.
    auto microphonePermission =
        std::make_shared<capture_state::CapturePermissionState>(capture_state::CapturePermissionState::granted);
    CaptureService::Collaborators collaborators;
    collaborators.permissions.microphoneStatusProvider = [microphonePermission] { return *microphonePermission; };
    auto service = peers.service(std::move(collaborators));
    peers.on(service->isolated([](CaptureService& s) {
        capture_service::TestAccess::setSharedActiveRecordingID(s, "recording-a");
        capture_service::TestAccess::setRecordingLifecycleGeneration(s, 5);
        capture_service::TestAccess::setStatus(s, recording_contract::RecordingNativeStatus::recording);
        // Permissions, devices and plan are all in place before refreshPolicy() runs, so the
        // policy judges them together. The result is the baseline of the steps below: both sources
        // ready, no warning, and both in the plan.
        auto& audio = s.parts().audio;
        audio.setMicrophone(capture_state::CapturePermissionState::granted);
        audio.systemAudioGranted();
        audio.setDevices(CaptureAudioDevices{CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present});
        audio.setActivePlan(AudioSources::Plan{true, true});
        audio.refreshPolicy();
    }));
    // The generation is fixed at 5, the current one, so in the steps below only the recording ID
    // can make a word stale.
    const auto tell = [&](std::string recordingID, RecordingAudioSource source, Condition condition) {
        peers.on(service->isolated(
            [=](CaptureService& s) { s.parts().audioPath.sourceCondition(recordingID, 5, source, condition); }));
    };
    struct Shown {
        Status microphone;
        Status systemAudio;
        std::optional<std::string> warning;
        std::optional<capture_state::CaptureAudioCapturePlan> plan;
        bool operator==(const Shown&) const = default;
    };
    const auto shown = [&] {
        const auto snapshot = peers.on(service->isolated(&CaptureService::makeSnapshot));
        // A lambda that returns a value cannot use ASSERT_TRUE, so a missing value is reported
        // here and replaced with a default on the next line instead of being dereferenced.
        EXPECT_TRUE(snapshot.audioSources.has_value());
        const auto sources = snapshot.audioSources.value_or(companion_contract::CompanionAudioSources{});
        return Shown{sources.microphone, sources.systemAudio, sources.warning, snapshot.activeAudioCapturePlan};
    };
    const std::string onlyMicrophone = "No output audio device found. Only microphone audio will be recorded.";
    const capture_state::CaptureAudioCapturePlan both{true, true}, microphoneOnly{true, false};

    struct Step {
        const char* name;
        std::string recordingID;
        RecordingAudioSource source;
        Condition condition;
        Shown expected;
    };
    // The steps are cumulative: each starts from what the one before left. System audio starts
    // restarting in the second step, so it is still unavailable in the third, where only the
    // microphone is told. Restarting leaves the plan whole, while ended removes the source. Once
    // both have ended there is no plan, and no warning either, as no recorded source is left to
    // name.
    const std::vector<Step> steps{
        {"another recording's word",
         "recording-b",
         RecordingAudioSource::microphone,
         Condition::restarting,
         {Status::ready, Status::ready, std::nullopt, both}},
        {"system audio restarting",
         "recording-a",
         RecordingAudioSource::systemAudio,
         Condition::restarting,
         {Status::ready, Status::unavailable, std::nullopt, both}},
        {"microphone restarting",
         "recording-a",
         RecordingAudioSource::microphone,
         Condition::restarting,
         {Status::unavailable, Status::unavailable, std::nullopt, both}},
        {"system audio given up",
         "recording-a",
         RecordingAudioSource::systemAudio,
         Condition::ended,
         {Status::unavailable, Status::unavailable, onlyMicrophone, microphoneOnly}},
        {"microphone delivering again",
         "recording-a",
         RecordingAudioSource::microphone,
         Condition::delivering,
         {Status::ready, Status::unavailable, onlyMicrophone, microphoneOnly}},
        {"microphone given up too",
         "recording-a",
         RecordingAudioSource::microphone,
         Condition::ended,
         {Status::unavailable, Status::unavailable, std::nullopt, std::nullopt}},
    };
    for (const auto& step : steps) {
        tell(step.recordingID, step.source, step.condition);
        // One snapshot serves all four checks, so they describe the same moment. The fields are
        // compared one by one so that a failure shows which of them is off in the named step.
        const Shown now = shown();
        EXPECT_EQ(now.microphone, step.expected.microphone) << step.name;
        EXPECT_EQ(now.systemAudio, step.expected.systemAudio) << step.name;
        EXPECT_EQ(now.warning, step.expected.warning) << step.name;
        EXPECT_EQ(now.plan, step.expected.plan) << step.name;
    }

    // The next recording's plan starts with both sources delivering.
    peers.on(service->isolated([](CaptureService& s) {
        s.parts().audio.setActivePlan(AudioSources::Plan{true, true});
        s.parts().audio.refreshPolicy();
    }));
    EXPECT_EQ(shown(), (Shown{Status::ready, Status::ready, std::nullopt, both}));

    // Uses snapshot(), not the makeSnapshot() of the steps above, because this part is about the
    // permission being read again. The fallback is unavailable, which neither check below expects,
    // so a snapshot without sources cannot pass by accident.
    const auto snapshotMicrophone = [&](capture_state::CapturePermissionState permission) {
        *microphonePermission = permission;
        const auto snapshot = peers.on(service->isolated(&CaptureService::snapshot));
        return snapshot.audioSources ? snapshot.audioSources->microphone : Status::unavailable;
    };
    // Neither call is preceded by refreshPolicy(). The changed permission alone has to bring about
    // the new judgement, first away from granted and then back.
    EXPECT_EQ(snapshotMicrophone(capture_state::CapturePermissionState::notDetermined), Status::permissionRequired);
    EXPECT_EQ(snapshotMicrophone(capture_state::CapturePermissionState::granted), Status::ready);
}

}  // namespace
}  // namespace norvalis::app::capture_service
