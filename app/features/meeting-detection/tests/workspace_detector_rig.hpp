/*
 * Wires a complete meeting detector and offers the steps a test is written in: bring an
 * application to the front, start a call, offer a prompt, let time pass. Each of these steps ends
 * in `settle`, which drains both executors, so a test sees the finished effect. Requests to the
 * core are answered from `core.byKind` and kept in `core.sent`, which `sentOf` and `kindsSince`
 * read back. Usage events and record calls are gathered in plain vectors for comparison.
 */
#pragma once

// The meeting detector as the application builds it, over test doubles of
// what lies outside the application: the fake workspace (Zoom, pid 4242, in
// front), the scripted audio hardware behind the real microphone monitor, a
// scripted core answering by request kind, the recorded overlay and a record
// function the test ends. The metadata worker runs on the scene's executor,
// so a test can hold metadata back by running only `mainExecutor`.

#include <memory>
#include <string>
#include <vector>

#include "detection_prompt_surface.hpp"
#include "detection_recheck_timer.hpp"
#include "norvalis/app/fakes/fake_text_measurer.hpp"
#include "norvalis/app/fakes/fake_workspace.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "observation_fixture.hpp"
#include "recorded_overlay.hpp"
#include "scripted_application.hpp"
#include "scripted_core.hpp"

namespace norvalis::app::meeting_detection::workspace_rig {

using namespace observation_fixture;
using scripted_application::ScriptedApplication;
using RecordResult = overlay::UpcomingAutoRecordNotificationActionResult;

inline const MeetingDetectionApplication terminalApplication{5151, "org.gnome.Terminal", std::nullopt, std::nullopt};
inline const MeetingDetectionApplication teamsApplication{6161, "com.microsoft.teams", std::nullopt, std::nullopt};

// The one-shot is taken by value, so the coroutine frame holds its own while the recording is
// still running.
inline runtime::Async<RecordResult> awaitRecording(runtime::OneShot<RecordResult> outcome) {
    auto waiting = outcome.value();
    co_return co_await std::move(waiting);
}

// Token 7 gives {"token":7,"provider":1,"duration_ms":300000}, a duration of five minutes.
inline std::string presentationJSON(std::uint64_t token, int provider = 1) {
    return R"({"token":)" + std::to_string(token) + R"(,"provider":)" + std::to_string(provider) +
           R"(,"duration_ms":300000})";
}

// The detector's callbacks capture `this`, so a rig must stay where it was built; a copy's
// detector would still report to the first rig. Scene, being the base, is built before the members
// here and destroyed after them.
struct WorkspaceDetectorRig : Scene {
    testing::ManualExecutor mainExecutor;
    scripted_core::ScriptedCore core;
    std::shared_ptr<fakes::FakeWorkspace> workspace = std::make_shared<fakes::FakeWorkspace>();
    std::shared_ptr<recorded_overlay::RecordedOverlay> overlay = std::make_shared<recorded_overlay::RecordedOverlay>();
    std::shared_ptr<ScriptedApplication> zoom =
        std::make_shared<ScriptedApplication>(4242, ports::MeetingApplicationRunning{zoomApplication});
    // The detector's uptime, kept apart from the virtual clock; change it through `advance` so
    // that the two move together.
    std::uint64_t uptimeMs = 10'000;
    std::vector<std::string> usage;
    std::vector<std::uint64_t> recordCalls;
    // Every record call waits on this same outcome.
    runtime::OneShot<RecordResult> recording;
    std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor> monitor;
    std::shared_ptr<MeetingApplicationMetadataCoordinator> metadata;
    std::shared_ptr<MeetingDetector> detector;

    WorkspaceDetectorRig() {
        addZoomFamily(*hardware);
        workspace->frontmost = zoom;
        core.standing = std::string("null");
        // Answers are JSON text, so "true" is the boolean. A test changes one by assigning to
        // `core.byKind`, as `offer` does for "observe".
        for (const char* kind : {"presented", "current", "snooze", "dismiss", "interrupt_quiet"}) {
            core.byKind[kind] = std::string("true");
        }
        core.byKind["needs_quiet"] = std::string("false");
        core.byKind["retry"] = std::string("false");
        core.byKind["snooze_document"] = std::string(R"({"snoozes":[],"version":1})");

        monitor = CoreAudioMeetingMicrophoneActivityMonitor::create(mainExecutor.executor(), queue, hardware, {}, {},
                                                                    sleep());
        // Aliasing an empty owner gives a shared_ptr that points at `clock` but never deletes it.
        // It keeps nothing alive either, so `clock` has to outlast everyone holding this pointer.
        auto clockPointer = std::shared_ptr<ports::Clock>(std::shared_ptr<void>(), &clock);
        metadata =
            MeetingApplicationMetadataCoordinator::create(mainExecutor.executor(), executor.executor(), clockPointer);
        MeetingDetector::Options options;
        options.main = mainExecutor.executor();
        options.usage = [this](const observability::VelmoraNorvalisReminderEvent& event) {
            // Taken as a copy that can be indexed; `count` comes first because indexing a missing
            // key would add an empty entry. An event with a reason but no action reads "outcome
            // reason".
            auto attributes = event.outcomeAttributes();
            std::string text = attributes["outcome"];
            if (attributes.count("action")) text += " " + attributes["action"];
            if (attributes.count("reason")) text += " " + attributes["reason"];
            usage.push_back(text);
        };
        options.microphone = monitor;
        options.workspace = workspace;
        options.metadataCoordinator = metadata;
        options.request = core.function();
        options.now = [this] { return uptimeMs; };
        // Wall time stands still: `advance` moves the uptime and the virtual clock but not this
        // value.
        options.wallNow = [] { return std::uint64_t(1'767'225'600'000); };
        options.overlay = overlay;
        options.measurer = std::make_shared<fakes::FixedAdvanceTextMeasurer>();
        options.clock = clockPointer;
        options.record = [this](std::uint64_t token) {
            recordCalls.push_back(token);
            return awaitRecording(recording);
        };
        detector = MeetingDetector::create(std::move(options));
        detector->restoreSnoozes(std::optional<std::string>());  // no stored snoozes
        detector->setRecordingAvailable(true);
    }
    ~WorkspaceDetectorRig() {
        // Detector and monitor go first, then the queues are drained while `core`, `usage` and the
        // other members still exist, since members are destroyed only after this body and leftover
        // handlers may use them.
        detector.reset();
        monitor.reset();
        settle();
    }

    void settle() {
        // The sum always runs both executors, where || could skip the second. Work on one may post
        // to the other, so rounds repeat until neither ran anything: counts of 2, 1 and 0 end the
        // loop in the third round.
        while (executor.runUntilIdle() + mainExecutor.runUntilIdle() > 0) {
        }
    }
    // Time passes on the detector's clock and the virtual one alike.
    void advance(std::uint64_t milliseconds) {
        // Raised before the clock moves, so handlers woken by it read the new uptime. From 10000,
        // advance(5000) shows 15000 even to a timer due after 2000 ms.
        uptimeMs += milliseconds;
        clock.advance(std::chrono::milliseconds(milliseconds));
        settle();
    }
    void bringToFront(std::shared_ptr<ports::MeetingApplicationMetadataReading> application) {
        // Set before the notification, so whoever reacts to it finds the new application in front.
        workspace->frontmost = std::move(application);
        workspace->post(ports::WorkspaceNotification::applicationDidActivate);
        settle();
    }
    // Starts following Zoom with the microphone in use.
    void followZoomInACall() {
        // The input is already running when the scope is set, so following begins with the call
        // under way.
        hardware->setFlag(10, sel::runningInput, 1);
        detector->setScope("s");
        settle();
    }
    // The core offers a prompt at the next observation.
    void offer(std::uint64_t token) {
        // The answer must be in place before `evaluate`, which leads to the request it answers.
        core.byKind["observe"] = presentationJSON(token);
        detector->evaluate(false, true);
        settle();
    }
    std::vector<support::JSON> sentOf(std::string_view kind) const {
        std::vector<support::JSON> out;
        for (const auto& payload : core.sent) {
            // A payload without a kind counts as "" and so matches no named kind.
            if (payload.value("kind", std::string()) == kind) out.push_back(payload);
        }
        return out;
    }
    std::vector<std::string> kindsSince(std::size_t start) const {
        std::vector<std::string> out;
        // Pass the size of `core.sent` noted before a step to get only what that step sent: with 5
        // payloads and start 3, those at 3 and 4. A start at or past the end gives an empty list.
        for (std::size_t i = start; i < core.sent.size(); ++i) out.push_back(core.sent[i].value("kind", std::string()));
        return out;
    }
};

}  // namespace norvalis::app::meeting_detection::workspace_rig
