// The whole detection path on a desktop: a copy of pacat named "zoom"
// records from the PulseAudio peer's "nv_mic" and owns the active window on
// the Xvfb peer; the Linux workspace, the libpulse source, the real core
// through the bridge's recording handle, a real snooze file. The overlay and
// the record function are recorded. The detector's uptime and wall clocks
// are virtual, so the core's thresholds are passed by advancing them.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_bridge_fixture.hpp"
#include "detection_prompt_surface.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/fakes/fake_text_measurer.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_pulse/pulse_meeting_audio_source.hpp"
#include "norvalis/app/linux_workspace/linux_workspace.hpp"
#include "norvalis/app/linux_workspace_testing/x11_test_window.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"
#include "norvalis/app/testing/pulse_clients.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "recorded_overlay.hpp"
#include "snooze_fixture.hpp"

namespace norvalis::app::meeting_detection::desktop_test {

using namespace std::chrono_literals;
using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;

// In milliseconds, as the wall clock of the detector expects. It stands still unless a test
// advances it, so stored times can be compared exactly.
constexpr std::uint64_t kWallStart = 1'767'225'600'000;
// Shared by the detector before and after the restart, so both run under the same scope and the
// restored snooze is tested against a matching one.
const std::string kScope = "v1:" + std::string(64, 'b');

// Finishes without suspending, so the answer to a record request is there as soon as it is
// awaited.
runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult> answerRecording(
    overlay::UpcomingAutoRecordNotificationActionResult result) {
    co_return result;
}

// Wires a real detector to the desktop peers and runs its main executor on a thread of its own.
// The test body stays on the gtest thread and reaches the detector, the overlay and the recorded
// lists through onMain. Only the two clock values are atomic, since the test advances them
// directly while the main thread may be reading them.
struct Desktop {
    core_bridge::bridge_testing::CoreBridgeFixture fixture{
        {}, nlohmann::json::array({norvalis::ffi::testing::vexil_signed_out()})};
    std::shared_ptr<Recording> recording;
    settings::VelmoraNorvalisSharedCalendarHandle<Recording> handle;
    runtime::Runtime runtime;
    // Starts during construction, so the runtime it uses has to be declared above it.
    std::thread mainThread{[this] { runtime.runMain(); }};
    snooze_fixture::ControlRoot root;
    std::shared_ptr<settings::VelmoraNorvalisSingleOwnerLease> lease;
    std::shared_ptr<linux_pulse::PulseMeetingAudioSource> source =
        std::make_shared<linux_pulse::PulseMeetingAudioSource>();
    std::shared_ptr<linux_clock::SystemClock> clock = std::make_shared<linux_clock::SystemClock>();
    std::shared_ptr<recorded_overlay::RecordedOverlay> overlay = std::make_shared<recorded_overlay::RecordedOverlay>();
    // One hour in milliseconds. Tests add 6'000 to it, which makes six seconds pass for the
    // detector without waiting for them.
    std::atomic<std::uint64_t> uptimeMs{3'600'000};
    std::atomic<std::uint64_t> wallMs{kWallStart};
    // Main thread only.
    std::vector<std::pair<std::string, support::JSON>> sent;
    std::vector<std::string> usage;
    std::vector<std::uint64_t> recordCalls;
    overlay::UpcomingAutoRecordNotificationActionResult recordAnswer =
        overlay::UpcomingAutoRecordNotificationActionResult::started;
    std::shared_ptr<linux_workspace::LinuxWorkspace> workspace;
    std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor> monitor;
    std::shared_ptr<MeetingDetector> detector;
    runtime::SerialQueue observation =
        runtime.serialQueue("com.tavlin.norvalis.microphone-observation", runtime::SerialQueue::Kind::actor);

    // Failures are reported with EXPECT because ASSERT returns a value-less return that a
    // constructor does not allow; the checks on opened and acquired keep an empty result from
    // being dereferenced.
    Desktop() {
        auto options = fixture.recordingOptions();
        auto opened = Recording::open(options, *fixture.provider);
        EXPECT_TRUE(opened.has_value());
        if (opened) recording = *opened;
        handle.attach(recording);
        auto acquired = settings::VelmoraNorvalisSingleOwnerLease::acquire(root.lock());
        EXPECT_TRUE(acquired.has_value());
        if (acquired) lease = std::move(*acquired);
    }
    // The order matters: the detector and monitor are released on the main thread while it still
    // runs, then the workspace goes, then the runtime stops and the thread is joined. The
    // recording closes last, when no main-thread work can send it a request any more.
    ~Desktop() {
        onMain([&] {
            detector.reset();
            monitor.reset();
        });
        workspace.reset();
        runtime.stop();
        mainThread.join();
        if (recording) recording->close();
    }

    // Runs body on the main thread and blocks until it has finished, which is why capturing locals
    // by reference is fine. It must not be called from the main thread, which would then wait for
    // itself. A failing ASSERT inside body leaves only body, and the test goes on after the call.
    template <class F>
    void onMain(F body) {
        std::promise<void> done;
        boost::asio::post(runtime.main(), [&] {
            body();
            done.set_value();
        });
        done.get_future().wait();
    }
    NorvalisCoreRequestFunction requestFunction(std::string operation) {
        return wrappedCoreRequest(std::move(operation), [this](std::string_view op, support::JSON payload) {
            // The request is copied into the log before the payload is moved on to the core. Both
            // operations share one log, so tests can check the order of detection and notification
            // requests against each other.
            sent.emplace_back(std::string(op), payload["request"]);
            return handle.request(op, std::move(payload));
        });
    }
    // A fresh detector over the same files and core, as after a restart.
    void rebuild(const std::string& display) {
        // Releases in the same order as the destructor. The logs, the overlay, the clocks and the
        // snooze file carry over, so a test has to count from a baseline taken before the rebuild.
        onMain([&] {
            detector.reset();
            monitor.reset();
        });
        workspace.reset();
        build(display);
    }
    // The workspace is created on the calling thread; the monitor, the detector and their helpers
    // are created on the main thread, where they are also released.
    void build(const std::string& display) {
        workspace = linux_workspace::LinuxWorkspace::create({display, false, false, std::nullopt});
        onMain([&] {
            auto sleeper = clock;
            monitor = CoreAudioMeetingMicrophoneActivityMonitor::create(
                runtime.main(), observation, source, {}, {},
                [sleeper](std::uint64_t ms) { return sleeper->sleepFor(std::chrono::milliseconds(ms)); });
            auto notifications = std::make_shared<NorvalisNotificationCoordinator>(
                requestFunction("notifications"),
                [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(wallMs.load())); });
            MeetingDetector::Options options;
            options.main = runtime.main();
            // Joins the outcome and, where there is one, the action: a click on the record button
            // gives "clicked take_notes", a plain display gives "shown".
            options.usage = [this](const observability::VelmoraNorvalisReminderEvent& event) {
                auto attributes = event.outcomeAttributes();
                usage.push_back(attributes["outcome"] + (attributes.count("action") ? " " + attributes["action"] : ""));
            };
            options.microphone = monitor;
            options.workspace = workspace;
            options.metadataCoordinator =
                MeetingApplicationMetadataCoordinator::create(runtime.main(), runtime.blocking(), clock);
            options.request = requestFunction("meeting_detection");
            options.notificationCoordinator = notifications;
            options.now = [this] { return uptimeMs.load(); };
            options.wallNow = [this] { return wallMs.load(); };
            // The callback holds its own share of the lease, so the lease lives as long as the
            // persistence may still validate it.
            options.snoozePersistence = MeetingDetectionSnoozePersistence::create(
                runtime.main(), runtime.blocking(), root.file(), [lease = lease] { return lease->validate(); });
            options.overlay = overlay;
            options.measurer = std::make_shared<fakes::FixedAdvanceTextMeasurer>();
            options.clock = clock;
            // The answer is read when the record request comes in, so a test has to set
            // recordAnswer before it presses the button.
            options.record = [this](std::uint64_t token) {
                recordCalls.push_back(token);
                return answerRecording(recordAnswer);
            };
            detector = MeetingDetector::create(std::move(options));
        });
    }
    // Polls on the main thread until `check` holds, for up to ten seconds.
    template <class F>
    bool waitUntil(F check) {
        // The check already runs inside onMain, so it must not call onMain or kindsSince itself;
        // the main thread would wait for its own next task.
        return norvalis::support::testing::eventually(
            [&] {
                bool held = false;
                onMain([&] { held = check(); });
                return held;
            },
            10s, 20ms);
    }
    // Lists the requests from index start on as a prefix and a kind, such as "d:presented" or
    // "n:shown". The size of kindsSince(0) is therefore the baseline for what comes next.
    std::vector<std::string> kindsSince(std::size_t start) {
        std::vector<std::string> out;
        onMain([&] {
            for (std::size_t i = start; i < sent.size(); ++i) {
                out.push_back((sent[i].first == "notifications" ? "n:" : "d:") +
                              sent[i].second.value("kind", std::string()));
            }
        });
        return out;
    }
};

// A file that cannot be opened gives an empty string, which then fails in the JSON parser or the
// comparison of the caller.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Follows one call from detection to prompt, dismissal, stored snooze and restart. Each stage
// builds on the state the previous one left, so the ASSERTs end the test where going on would have
// no meaning.
TEST(MeetingDetectionDesktop, AZoomCallInFrontIsOfferedShownAndSnoozed) {
    const auto display = linux_workspace_testing::X11TestWindows::displayFromPeer();
    ASSERT_TRUE(display.has_value());
    auto windows = linux_workspace_testing::X11TestWindows::open(*display);
    ASSERT_NE(windows, nullptr);
    testing::NamedPulseClient zoom("zoom", {"--record", "--device=nv_mic", "--raw"});
    ASSERT_TRUE(zoom.running());
    // The window carries the process ID of the recording client, which ties the active window and
    // the microphone use to the same process.
    windows->activate(windows->createWindow(zoom.pid()));

    // Declared after the window and the client and so destroyed before them: the detector is gone
    // before what it observes disappears.
    Desktop desktop;
    desktop.build(*display);
    ASSERT_TRUE(desktop.waitUntil([&] { return desktop.detector->snoozesReady(); }));
    desktop.onMain([&] {
        desktop.detector->setRecordingAvailable(true);
        desktop.detector->setScope(kScope);
    });
    // Zoom is followed with its microphone in use.
    ASSERT_TRUE(desktop.waitUntil([&] {
        const auto& last = desktop.detector->lastObservation();
        return last && last->provider == 1 && last->microphoneActive == true && last->available;
    }));
    const auto before = desktop.kindsSince(0).size();
    // The uptime moves only here, so it has to be advanced before evaluate for the detector to see
    // the six seconds as passed.
    desktop.uptimeMs += 6'000;
    desktop.onMain([&] { desktop.detector->evaluate(false, true); });
    ASSERT_TRUE(desktop.waitUntil([&] { return !desktop.overlay->shown.empty(); }));

    std::uint64_t token = 0;
    desktop.onMain([&] { token = desktop.detector->prompt().presentation()->token; });
    const auto kinds = desktop.kindsSince(before);
    const std::vector<std::string> expectedStart{"d:observe", "n:observe"};
    // The first two requests are compared exactly. Later ones are searched for, each from the
    // position of the one before, so other requests may lie between them but the order is still
    // checked.
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 2), expectedStart);
    const auto presented = std::find(kinds.begin(), kinds.end(), "d:presented");
    ASSERT_NE(presented, kinds.end());
    EXPECT_NE(std::find(presented, kinds.end(), "n:shown"), kinds.end());
    desktop.onMain([&] {
        const auto& shown = desktop.overlay->shown[0];
        EXPECT_EQ(shown.view.content(), (DetectedMeetingReminderContent{"In a meeting?", "Take notes", "Zoom"}));
        EXPECT_EQ(shown.height, 36);
        EXPECT_EQ(desktop.usage, (std::vector<std::string>{"shown"}));
        // Checks the token of whatever presented requests there are; that there is at least one
        // was asserted above.
        for (const auto& [op, payload] : desktop.sent) {
            if (payload.value("kind", std::string()) == "presented") {
                EXPECT_EQ(payload["token"], token);
            }
        }
    });

    // Close: the core snoozes Zoom and the document is kept as it wrote it.
    const auto beforeClose = desktop.kindsSince(0).size();
    // No polling follows: the snooze, the dismissal and the snooze document must all have been
    // requested by the time the main thread runs the body posted by kindsSince.
    desktop.onMain([&] { desktop.overlay->shown[0].view.pressDismiss(); });
    const auto closing = desktop.kindsSince(beforeClose);
    const auto snooze = std::find(closing.begin(), closing.end(), "d:snooze");
    ASSERT_NE(snooze, closing.end());
    const auto dismiss = std::find(snooze, closing.end(), "n:dismiss");
    ASSERT_NE(dismiss, closing.end());
    const auto document = std::find(dismiss, closing.end(), "d:snooze_document");
    ASSERT_NE(document, closing.end());
    bool flushed = false;
    desktop.onMain([&] {
        // The lambda is a temporary, gone before the coroutine may resume, so it captures nothing.
        // The detector and the flag go in as parameters, which the coroutine keeps in its own
        // frame.
        runtime::spawnDetached(desktop.runtime.main(),
                               [](std::shared_ptr<MeetingDetector> detector, bool* done) -> runtime::Async<void> {
                                   co_await detector->flush();
                                   *done = true;
                               }(desktop.detector, &flushed));
    });
    // The file is read only after the flush has finished, so the parser sees the completed write.
    ASSERT_TRUE(desktop.waitUntil([&] { return flushed; }));
    const auto stored = nlohmann::json::parse(fileText(desktop.root.file()));
    EXPECT_EQ(stored["version"], 1);
    ASSERT_EQ(stored["snoozes"].size(), 1u);
    EXPECT_EQ(stored["snoozes"][0]["provider"], 1);
    // The wall clock has not moved yet, so the dismissal time is exactly kWallStart. The snooze
    // ends 1'800'000 ms, or 30 minutes, later, at 1'767'227'400'000.
    EXPECT_EQ(stored["snoozes"][0]["dismissed_at_ms"], kWallStart);
    EXPECT_EQ(stored["snoozes"][0]["until_ms"], kWallStart + 1'800'000);
    struct stat info {};
    ASSERT_EQ(::stat(desktop.root.file().c_str(), &info), 0);
    // The mask strips the file type bits, leaving the permissions: read and write for the owner
    // and nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    desktop.onMain([&] { EXPECT_EQ(desktop.usage, (std::vector<std::string>{"shown", "dismissed"})); });

    // After a restart the stored snoozes are restored, and Zoom is not
    // offered again before they end.
    const auto beforeRestart = desktop.kindsSince(0).size();
    const auto shownBefore = desktop.overlay->shown.size();
    desktop.rebuild(*display);
    ASSERT_TRUE(desktop.waitUntil([&] { return desktop.detector->snoozesReady(); }));
    desktop.onMain([&] {
        // The restarted detector must hand the core one restore request, with the text of the file
        // unchanged rather than a parsed and rewritten form.
        std::vector<support::JSON> restores;
        for (std::size_t i = beforeRestart; i < desktop.sent.size(); ++i) {
            if (desktop.sent[i].second.value("kind", std::string()) == "restore_snoozes")
                restores.push_back(desktop.sent[i].second);
        }
        ASSERT_EQ(restores.size(), 1u);
        EXPECT_EQ(restores[0]["document"], fileText(desktop.root.file()));
        desktop.detector->setRecordingAvailable(true);
        desktop.detector->setScope(kScope);
    });
    ASSERT_TRUE(desktop.waitUntil([&] {
        const auto& last = desktop.detector->lastObservation();
        return last && last->provider == 1 && last->microphoneActive == true && last->available;
    }));
    desktop.uptimeMs += 6'000;
    // The uptime passes the same six seconds that led to a prompt before, while the wall clock
    // stops 1'000 ms short of the snooze's end. The snooze is thus what keeps the prompt away.
    desktop.wallMs += 1'799'000;
    desktop.onMain([&] { desktop.detector->evaluate(false, true); });
    // Something that must not happen cannot be waited for, so the count is polled for 200 ms and
    // has to stay the same throughout.
    EXPECT_TRUE(norvalis::support::testing::holds_for(
        [&] {
            std::size_t shown = 0;
            desktop.onMain([&] { shown = desktop.overlay->shown.size(); });
            return shown == shownBefore;
        },
        200ms, 20ms));
    desktop.onMain([&] { EXPECT_EQ(desktop.overlay->shown.size(), shownBefore); });
    windows->activate(0);
}

// Presses the record button and follows the requests up to the end of the action. The result of
// the record function decides the last one: started ends in a dismiss, cancelled in a retry.
TEST(MeetingDetectionDesktop, TakingNotesRecordsThroughTheCoresConfirmation) {
    using R = overlay::UpcomingAutoRecordNotificationActionResult;
    struct Case {
        std::string name;
        R result;
        std::string finalKind;
        std::string outcome;
    };
    const std::vector<Case> cases{{"started", R::started, "d:dismiss", "recording_started"},
                                  {"cancelled in the countdown", R::cancelled, "d:retry", "recording_cancelled"}};
    const auto display = linux_workspace_testing::X11TestWindows::displayFromPeer();
    ASSERT_TRUE(display.has_value());
    // Each round builds its own window, client and Desktop and destroys them at its end, so no
    // prompt, log entry or snooze reaches the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto windows = linux_workspace_testing::X11TestWindows::open(*display);
        ASSERT_NE(windows, nullptr);
        testing::NamedPulseClient zoom("zoom", {"--record", "--device=nv_mic", "--raw"});
        ASSERT_TRUE(zoom.running());
        windows->activate(windows->createWindow(zoom.pid()));
        Desktop desktop;
        // Set before build, while no detector exists that could read it from the main thread.
        desktop.recordAnswer = c.result;
        desktop.build(*display);
        ASSERT_TRUE(desktop.waitUntil([&] { return desktop.detector->snoozesReady(); }));
        desktop.onMain([&] {
            desktop.detector->setRecordingAvailable(true);
            desktop.detector->setScope(kScope);
        });
        ASSERT_TRUE(desktop.waitUntil([&] {
            const auto& last = desktop.detector->lastObservation();
            return last && last->provider == 1 && last->microphoneActive == true && last->available;
        }));
        desktop.uptimeMs += 6'000;
        desktop.onMain([&] { desktop.detector->evaluate(false, true); });
        ASSERT_TRUE(desktop.waitUntil([&] { return !desktop.overlay->shown.empty(); }));
        std::uint64_t token = 0;
        desktop.onMain([&] { token = desktop.detector->prompt().presentation()->token; });

        const auto before = desktop.kindsSince(0).size();
        desktop.onMain([&] { desktop.overlay->shown[0].view.pressRecord(); });
        // The third usage event is the outcome, after "shown" and "clicked take_notes", so by then
        // the record function has answered.
        ASSERT_TRUE(desktop.waitUntil([&] { return desktop.usage.size() >= 3; }));
        const auto kinds = desktop.kindsSince(before);
        auto at = std::find(kinds.begin(), kinds.end(), "d:current");
        ASSERT_NE(at, kinds.end());
        // Each search starts at the previous hit, so the chain from d:current to the final kind
        // must appear in this order, with other requests allowed in between.
        for (const std::string& next : std::vector<std::string>{"n:begin_action", "n:finish_action", c.finalKind}) {
            at = std::find(at, kinds.end(), next);
            ASSERT_NE(at, kinds.end()) << next;
        }
        desktop.onMain([&] {
            // Exactly one call is expected, carrying the token of the prompt whose button was
            // pressed.
            EXPECT_EQ(desktop.recordCalls, (std::vector<std::uint64_t>{token}));
            // After "retry" the core may offer the prompt again at once.
            ASSERT_GE(desktop.usage.size(), 3u);
            EXPECT_EQ(std::vector<std::string>(desktop.usage.begin(), desktop.usage.begin() + 3),
                      (std::vector<std::string>{"shown", "clicked take_notes", c.outcome}));
            for (std::size_t i = before; i < desktop.sent.size(); ++i) {
                const auto& [op, payload] = desktop.sent[i];
                const auto kind = payload.value("kind", std::string());
                if (op == "notifications" && kind == "finish_action") {
                    // A cancelled countdown still finishes the action, but with completed false.
                    EXPECT_EQ(payload["completed"], c.result == R::started);
                }
                if (op == "meeting_detection" && (kind == "current" || kind == "dismiss" || kind == "retry")) {
                    EXPECT_EQ(payload["token"], token);
                }
            }
        });
        windows->activate(0);
    }
}

}  // namespace norvalis::app::meeting_detection::desktop_test
