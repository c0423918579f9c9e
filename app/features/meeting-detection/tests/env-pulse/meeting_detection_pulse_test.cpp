/*
 * Runs the microphone and route monitors against a real PulseAudio server, with separate client
 * processes that record or play. The monitors are created, called and released on the main
 * executor, and their callbacks append text lines to a log guarded by a mutex. The test thread
 * polls that log for the latest line of a kind. Before observing a process, a test waits until the
 * server lists its stream, because the first answer would otherwise depend on timing.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_pulse/pulse_meeting_audio_source.hpp"
#include "norvalis/app/linux_pulse_testing/corkable_recorder.hpp"
#include "norvalis/app/meeting_detection/capture_audio_route_monitor.hpp"
#include "norvalis/app/meeting_detection/meeting_microphone_activity_monitor.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/pulse_clients.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::meeting_detection::pulse_detection_test {

using support::rawValue;

using namespace std::chrono_literals;
using linux_pulse_testing::CorkableRecorder;
using testing::NamedPulseClient;

// Waits until the sound server lists a stream of process `pid` among its
// `streams` ("source-outputs" or "sink-inputs"): observing before then may
// find no stream of it.
bool pulseListsAStreamOf(pid_t pid, const std::string& streams) {
    const std::string command = "pactl list " + streams + " 2>/dev/null";
    // The closing quote is part of the search text, so process 12 does not match an entry for 123.
    const std::string wanted = "application.process.id = \"" + std::to_string(pid) + "\"";
    return norvalis::support::testing::eventually(
        [&] {
            FILE* pipe = ::popen(command.c_str(), "r");
            // A command that cannot be started counts as "not listed yet" and is tried again until
            // the ten seconds are over.
            if (!pipe) return false;
            std::string out;
            std::array<char, 4096> buffer{};
            while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
                out.append(buffer.data(), n);
            ::pclose(pipe);
            return out.find(wanted) != std::string::npos;
        },
        10s, 20ms);
}

// The application's threads: a main executor on a thread of its own.
struct Application {
    // Declared first because the queues below are made from it and the main thread runs it;
    // members are destroyed in reverse order, so it also goes last.
    runtime::Runtime runtime;
    // The thread starts while later members are still being constructed, so its body may touch
    // only `runtime`.
    std::thread mainThread{[this] { runtime.runMain(); }};
    runtime::SerialQueue observation =
        runtime.serialQueue("com.tavlin.norvalis.microphone-observation", runtime::SerialQueue::Kind::actor);
    runtime::SerialQueue route =
        runtime.serialQueue("com.tavlin.norvalis.capture-route", runtime::SerialQueue::Kind::actor);
    std::shared_ptr<linux_pulse::PulseMeetingAudioSource> source =
        std::make_shared<linux_pulse::PulseMeetingAudioSource>();
    std::shared_ptr<linux_clock::SystemClock> clock = std::make_shared<linux_clock::SystemClock>();

    // Guards `log`, which is written from the callbacks and read from the test thread.
    std::mutex mutex;
    std::vector<std::string> log;

    ~Application() {
        // The order matters: runMain() has to be told to return before the join, which would
        // otherwise wait forever. Destroying the thread without joining it would terminate the
        // program.
        runtime.stop();
        mainThread.join();
    }

    template <class F>
    void onMain(F body) {
        // Waiting for the promise is what allows the body and the locals it uses to be captured by
        // reference. Calling this from the main executor itself would deadlock, since the posted
        // task could never run.
        std::promise<void> done;
        boost::asio::post(runtime.main(), [&] {
            body();
            done.set_value();
        });
        done.get_future().wait();
    }
    void note(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    // Waits until the latest line of the same kind ("microphone ...",
    // "route ...") is `line`.
    bool waitFor(const std::string& line, std::chrono::milliseconds limit = 5s) {
        // The kind is the first word with its space: "microphone true" gives "microphone ". A
        // "route microphone" line has the kind "route " and is therefore not mistaken for a
        // microphone state.
        const std::string kind = line.substr(0, line.find(' ') + 1);
        return norvalis::support::testing::eventually(
            [&] {
                std::lock_guard lock(mutex);
                // Going backwards, the first line of the kind decides. After "microphone true" and
                // then "microphone false", waiting for true keeps polling, however many diagnostic
                // lines lie in between.
                for (const auto& entry : std::views::reverse(log)) {
                    if (entry.starts_with(kind)) return entry == line;
                }
                return false;
            },
            limit, 20ms);
    }
    // Returns a copy made under the lock, so callers can search or print it while callbacks go on
    // writing.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return log;
    }

    std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor> makeMonitor() {
        std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor> monitor;
        // The sleep function holds its own reference to the clock, so it does not reach through
        // this object as the two note callbacks do.
        auto sleeper = clock;
        onMain([&] {
            monitor = CoreAudioMeetingMicrophoneActivityMonitor::create(
                runtime.main(), observation, source,
                [this](observability::MeetingDetectionDiagnostic d) { note("diagnostic " + std::string(wireName(d))); },
                [this](const observability::VelmoraNorvalisReminderEvent& e) {
                    note("usage " + e.outcomeAttributes().at("outcome"));
                },
                [sleeper](std::uint64_t ms) { return sleeper->sleepFor(std::chrono::milliseconds(ms)); });
        });
        return monitor;
    }
    void observe(const std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor>& monitor, pid_t pid) {
        onMain([&] {
            monitor->observe(
                MeetingDetectionApplication{pid, "us.zoom.xos", std::nullopt, std::nullopt},
                [this](std::optional<bool> active) {
                    // The answer has three states; an empty optional is written as "undetermined",
                    // so waiting for "false" does not accept it.
                    note(std::string("microphone ") + (active ? (*active ? "true" : "false") : "undetermined"));
                });
        });
    }
    void release(std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor>& monitor) {
        // Takes the caller's pointer by reference and empties it, so that if it is the last owner
        // the monitor is destroyed on the main executor.
        onMain([&] { monitor.reset(); });
    }
};

TEST(MeetingDetectionOnPulse, TheFollowedApplicationsRecordingIsMicrophoneUse) {
    Application app;
    auto monitor = app.makeMonitor();
    NamedPulseClient zoom("zoom", {"--record", "--device=nv_mic", "--raw"});
    ASSERT_TRUE(zoom.running());
    ASSERT_TRUE(pulseListsAStreamOf(zoom.pid(), "source-outputs"));
    app.observe(monitor, zoom.pid());
    EXPECT_TRUE(app.waitFor("microphone true")) << ::testing::PrintToString(app.lines());
    // Killing the client removes its stream from the server, and the monitor has to report that
    // without being asked again.
    zoom.kill();
    EXPECT_TRUE(app.waitFor("microphone false")) << ::testing::PrintToString(app.lines());
    app.release(monitor);
}

TEST(MeetingDetectionOnPulse, CorkingTheStreamEndsMicrophoneUseAndOutputIsSeparate) {
    Application app;
    auto monitor = app.makeMonitor();
    // The process only plays at first, so its microphone state must be false while its output is
    // active.
    NamedPulseClient zoom("zoom", {"--playback", "--device=nv_speakers", "--raw"});
    ASSERT_TRUE(zoom.running());
    ASSERT_TRUE(pulseListsAStreamOf(zoom.pid(), "sink-inputs"));
    app.observe(monitor, zoom.pid());
    EXPECT_TRUE(app.waitFor("microphone false"));
    std::optional<bool> output;
    (void)norvalis::support::testing::eventually(
        [&] {
            // The output state is read on the main executor, like the other calls on the monitor,
            // and polled because it may turn true later than the microphone answer.
            app.onMain([&] { output = monitor->outputActive(); });
            return output == true;
        },
        5s, 20ms);
    EXPECT_EQ(output, true);

    {
        // The recorder is given the observed process's id, so its stream counts as that process's
        // recording.
        CorkableRecorder recorder(zoom.pid(), "nv_mic");
        ASSERT_TRUE(recorder.recording());
        EXPECT_TRUE(app.waitFor("microphone true")) << ::testing::PrintToString(app.lines());
        // Corking pauses the stream but leaves it on the server, so the mere existence of a
        // recording stream must not count as microphone use.
        recorder.cork(true);
        EXPECT_TRUE(app.waitFor("microphone false")) << ::testing::PrintToString(app.lines());
        recorder.cork(false);
        EXPECT_TRUE(app.waitFor("microphone true")) << ::testing::PrintToString(app.lines());
    }
    // The recorder went out of scope while uncorked, so this change comes from the stream's
    // disappearance.
    EXPECT_TRUE(app.waitFor("microphone false")) << ::testing::PrintToString(app.lines());
    app.release(monitor);
}

TEST(MeetingDetectionOnPulse, RecordingWhatIsPlayedIsNotMicrophoneUse) {
    Application app;
    auto monitor = app.makeMonitor();
    // In PulseAudio a sink's ".monitor" source delivers what that sink plays. The client shows up
    // among the source outputs like a microphone user, and only the device tells them apart.
    NamedPulseClient zoom("zoom", {"--record", "--device=nv_speakers.monitor", "--raw"});
    ASSERT_TRUE(zoom.running());
    ASSERT_TRUE(pulseListsAStreamOf(zoom.pid(), "source-outputs"));
    app.observe(monitor, zoom.pid());
    EXPECT_TRUE(app.waitFor("microphone false"));
    // Starts as true so that the false expected below can only come from the callback; an
    // undetermined answer would fail as well.
    std::optional<bool> refreshed = true;
    std::promise<void> done;
    app.onMain([&] {
        monitor->refresh([&](std::optional<bool> value) {
            refreshed = value;
            done.set_value();
        });
    });
    // The wait is outside onMain() because the answer may arrive in a later main-executor task,
    // which could not run while that thread was blocked.
    done.get_future().wait();
    EXPECT_EQ(refreshed, false);
    app.release(monitor);
}

TEST(MeetingDetectionOnPulse, DefaultSourceChangesAndRestartsOnAPrivateDaemon) {
    // Declared before the application, so the daemon is up when the audio source is created and is
    // destroyed after it.
    testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    Application app;
    std::shared_ptr<CaptureAudioRouteMonitor> route;
    app.onMain([&] { route = CaptureAudioRouteMonitor::create(app.runtime.main(), app.route, app.source); });
    std::promise<bool> started;
    auto handler = [&app](CaptureAudioRouteSource source) -> runtime::Async<void> {
        app.note("route " + std::string(rawValue(source)));
        co_return;
    };
    // This coroutine captures nothing and takes what it needs as parameters, which are kept in its
    // frame and stay valid across the co_await.
    auto begin = [](std::shared_ptr<CaptureAudioRouteMonitor> monitor, CaptureAudioRouteMonitor::Handler handler,
                    std::promise<bool>* out) -> runtime::Async<void> {
        out->set_value(co_await monitor->start(1, std::move(handler)));
    };
    runtime::spawnDetached(app.runtime.main(), begin(route, handler, &started));
    // Blocks until start() has finished on the main executor, so the change of default source
    // cannot come before the monitor is listening.
    ASSERT_TRUE(started.get_future().get());
    ASSERT_EQ(daemon.pactl({"set-default-source", "nv_speakers.monitor"}), 0);
    EXPECT_TRUE(app.waitFor("route microphone")) << ::testing::PrintToString(app.lines());

    NamedPulseClient zoom("zoom", {"--playback", "--device=nv_speakers", "--raw"});
    ASSERT_TRUE(zoom.running());
    ASSERT_TRUE(pulseListsAStreamOf(zoom.pid(), "sink-inputs"));
    auto monitor = app.makeMonitor();
    app.observe(monitor, zoom.pid());
    // Waiting for a first answer makes sure the observation is established before the daemon goes
    // away.
    EXPECT_TRUE(app.waitFor("microphone false"));
    zoom.kill();
    ASSERT_TRUE(daemon.stop());
    ASSERT_TRUE(daemon.start());
    // Searches the whole log, not just the latest diagnostic, because others may be written after
    // the restart.
    const bool restarted = norvalis::support::testing::eventually(
        [&] {
            const auto lines = app.lines();
            return std::find(lines.begin(), lines.end(), "diagnostic hal-restarted") != lines.end();
        },
        10s, 50ms);
    EXPECT_TRUE(restarted) << ::testing::PrintToString(app.lines());
    // Both monitors are released while the runtime still runs; once the application's destructor
    // has stopped it, a task posted by onMain() would not be carried out.
    app.release(monitor);
    app.onMain([&] {
        route->stop(2);
        route.reset();
    });
}

}  // namespace norvalis::app::meeting_detection::pulse_detection_test
