// The engine over a whole recording: stop and its pending finalization, the
// stall watchdog and restarts behind circuit breakers, system-audio exits and
// health reports, pause and resume, and fallback-silence events. The sources are scripted test doubles of the
// capture-source interfaces, on the manual executor and the virtual clock.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "default_recording_engine_test_access.hpp"
#include "engine_test_support.hpp"
#include "engine_values.hpp"
#include "norvalis/app/fakes/fake_audio_input.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_idle_sleep_inhibitor.hpp"
#include "norvalis/app/fakes/fake_process_launcher.hpp"
#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

// Named, not anonymous: the module's tests are built as one unit.
namespace engine_lifecycle_test {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;
namespace nt = norvalis::app::testing;
namespace fakes = norvalis::app::fakes;
using app::recording_engine::DefaultRecordingEngine;
using app::recording_engine::RecordingAudioSource;
using app::recording_engine::capture::TestAccess;
using norvalis::app::recording_engine::engine_test::launch;

using namespace std::chrono_literals;

using Signal = app::recording_engine::DefaultRecordingEngineCompletionSignal;

// What every source instance made by the factories does, shared by all of
// them. Instances are numbered from 1 in the order the factories made them.
struct SourceBoard {
    // Lines have the exact form "microphone 1 start" or "system-audio 2 stopped". Tests count them
    // by whole-line equality, so a changed wording here silently turns counts into 0.
    std::vector<std::string> journal;
    int microphonesMade = 0;
    int systemSourcesMade = 0;
    // One entry is used up by each microphone start, from the front; an empty queue means that
    // starts succeed. Three entries therefore fail three starts and let the fourth through.
    std::deque<app::recording_engine::CaptureSourceStartFailure> microphoneFailures;
    // Unlike the microphone's queue, this stays in force for every system-audio start until a test
    // changes it.
    bool systemStartsFail = false;
    // Reported from inside the start, which then still succeeds. It stays set for later starts
    // until a test resets it.
    std::optional<app::audio::SystemAudioStreamExit> exitDuringSystemStart;
    std::shared_ptr<Signal> systemStopGate;       // a stop of system audio waits for it
    std::shared_ptr<Signal> microphoneStartGate;  // a start of the microphone waits for it
    // Kept by instance number, so a test can still deliver through a microphone that was stopped
    // or replaced. The system-audio handlers below are single and belong to the latest successful
    // start.
    std::map<int, app::recording_engine::CaptureSourceChunkHandler> microphoneChunk;
    app::recording_engine::CaptureSourceChunkHandler systemChunk;
    app::recording_engine::DefaultRecordingEngineSystemAudioCapture::HealthHandler systemHealth;
    app::recording_engine::DefaultRecordingEngineSystemAudioCapture::ExitHandler systemExit;
    // The latch values each microphone instance was told, in order, so a test can tell a value
    // given at the start from a later change.
    std::map<int, std::vector<bool>> latches;

    int count(const std::string& line) const {
        return static_cast<int>(std::count(journal.begin(), journal.end(), line));
    }
};

class BoardMicrophone final : public app::recording_engine::DefaultRecordingEngineMicrophoneCapture {
public:
    BoardMicrophone(std::shared_ptr<SourceBoard> board, int number) : board_(std::move(board)), number_(number) {}

    rt::Async<app::recording_engine::CaptureSourceStartResult> start(
        app::recording_engine::CaptureSourceChunkHandler onChunk) override {
        board_->journal.push_back("microphone " + std::to_string(number_) + " start");
        // The gate is copied into a local, so it outlives the suspension even if a test replaces
        // the board's pointer. A finished gate lets later starts through at once. The wait's
        // result is ignored, so a cancelled wait goes on just like a finished one.
        if (auto gate = board_->microphoneStartGate) co_await gate->wait();
        if (!board_->microphoneFailures.empty()) {
            auto failure = board_->microphoneFailures.front();
            board_->microphoneFailures.pop_front();
            co_return std::unexpected(failure);
        }
        // The handler is stored after the failure check, so a failed start leaves what the
        // instance had before. Stop does not erase it, which lets tests send chunks from a stopped
        // microphone and check that the engine drops them.
        board_->microphoneChunk[number_] = std::move(onChunk);
        co_return app::recording_engine::CaptureSourceStartResult{};
    }
    rt::Async<void> stop() override {
        board_->journal.push_back("microphone " + std::to_string(number_) + " stop");
        co_return;
    }
    rt::Async<void> setMicrophoneAuthorizationLatched(bool latched) override {
        board_->latches[number_].push_back(latched);
        co_return;
    }

private:
    std::shared_ptr<SourceBoard> board_;
    int number_;
};

class BoardSystemAudio final : public app::recording_engine::DefaultRecordingEngineSystemAudioCapture {
public:
    BoardSystemAudio(std::shared_ptr<SourceBoard> board, int number) : board_(std::move(board)), number_(number) {}

    rt::Async<app::recording_engine::CaptureSourceStartResult> start(
        app::recording_engine::CaptureSourceChunkHandler onChunk, HealthHandler onHealth, ExitHandler onExit) override {
        // Written before the outcome is decided, so failed starts are counted as well.
        board_->journal.push_back("system-audio " + std::to_string(number_) + " start");
        if (board_->systemStartsFail) {
            co_return std::unexpected(app::recording_engine::CaptureSourceStartFailure{
                app::support::NorvalisError{app::support::NorvalisError::preconditionFailed{"no helper"}}});
        }
        // The exit must be reported before the handler is moved onto the board below. The start
        // then returns success, so the engine has to notice the exit itself before it activates
        // the new sources.
        if (board_->exitDuringSystemStart) onExit(*board_->exitDuringSystemStart);
        board_->systemChunk = std::move(onChunk);
        board_->systemHealth = std::move(onHealth);
        board_->systemExit = std::move(onExit);
        co_return app::recording_engine::CaptureSourceStartResult{};
    }
    rt::Async<void> stop() override {
        // Two lines frame the gate: "stop" when the stop is asked for and "stopped" when it has
        // completed. A hanging stop shows the first without the second.
        board_->journal.push_back("system-audio " + std::to_string(number_) + " stop");
        if (auto gate = board_->systemStopGate) co_await gate->wait();
        board_->journal.push_back("system-audio " + std::to_string(number_) + " stopped");
        co_return;
    }

private:
    std::shared_ptr<SourceBoard> board_;
    int number_;
};

// Keeps every entry with the milliseconds since the test began.
class TimedLogger final : public app::observability::Logger {
public:
    struct Entry {
        std::int64_t atMs;
        app::observability::LogLevel level;
        std::string message;
        app::observability::LogMetadata metadata;
    };
    explicit TimedLogger(std::shared_ptr<nt::VirtualClock> clock) : clock_(std::move(clock)), origin_(clock_->wall()) {}

    rt::Async<void> log(app::observability::LogLevel level, std::string message,
                        std::optional<app::observability::LogMetadata> metadata) override {
        // Times come from the virtual clock and are cut to whole milliseconds, so tests can
        // compare them exactly. The origin is the clock's time when the logger was made.
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall() - origin_).count();
        entries.push_back({at, level, std::move(message), metadata.value_or(app::observability::LogMetadata{})});
        co_return;
    }

    // Matches the whole message, so asking for "...:restart" does not return "...:restart:ok". The
    // entries are copies and stay valid while the log grows.
    std::vector<Entry> named(const std::string& message) const {
        std::vector<Entry> found;
        for (const auto& entry : entries)
            if (entry.message == message) found.push_back(entry);
        return found;
    }
    std::vector<std::int64_t> timesOf(const std::string& message) const {
        std::vector<std::int64_t> times;
        for (const auto& entry : named(message)) times.push_back(entry.atMs);
        return times;
    }

    std::vector<Entry> entries;

private:
    std::shared_ptr<nt::VirtualClock> clock_;
    std::chrono::system_clock::time_point origin_;
};

// The capture service's side of the runtime events.
class StatusBoard final : public app::recording_engine::RecordingRuntimeEventPublishing {
public:
    rt::Async<void> publishState(app::recording_engine::RecordingRuntimeState state) override {
        states.push_back(std::move(state));
        co_return;
    }
    rt::Async<void> publishMessage(std::string message) override {
        messages.push_back(std::move(message));
        co_return;
    }
    std::vector<app::recording_engine::RecordingRuntimeState> states;
    std::vector<std::string> messages;
};

// One delivery to a lane, reduced to what the tests compare: the source, the size and whether it
// was fallback silence. The samples themselves are not kept.
struct LaneChunk {
    RecordingAudioSource source;
    std::size_t bytes;
    bool fallback;
    friend bool operator==(const LaneChunk&, const LaneChunk&) = default;
};

std::ostream& operator<<(std::ostream& out, const LaneChunk& chunk) {
    return out << "(" << app::support::rawValue(chunk.source) << ", " << chunk.bytes
               << (chunk.fallback ? ", fallback" : "") << ")";
}

// The failure is a variant. A NorvalisError in it is returned as it is; any other failure becomes
// an "unsupported" error carrying its description, so a comparison that fails prints a readable
// reason.
app::support::NorvalisError errorOf(const app::recording_engine::RecordingEngineFailure& failure) {
    if (const auto* error = std::get_if<app::support::NorvalisError>(&failure)) return *error;
    return app::support::NorvalisError{
        app::support::NorvalisError::unsupported{app::recording_engine::describeRecordingEngineFailure(failure)}};
}

class RecordingEngineLifecycleTest : public ::testing::Test {
protected:
    // Read when makeEngine builds the engine, so a test that wants other limits must change it
    // before that call.
    DefaultRecordingEngine::Config config =
        norvalis::app::recording_engine::engine_test::testEngineConfig(true, true, 1500);

    std::shared_ptr<DefaultRecordingEngine> makeEngine() {
        DefaultRecordingEngine::Services services{executor.executor(),
                                                  clock,
                                                  layer,
                                                  app::audio::SystemAudioCaptureEngine::Services{
                                                      executor.executor(), executor.executor(), executor.executor(),
                                                      launcher, clock, environment, std::string("/nonexistent/ostrel")},
                                                  inhibitor,
                                                  {}};
        // Returns success at once, so retries during start-up take no virtual time and a start can
        // end without the clock being advanced.
        app::recording_engine::StartupRetrySleep sleep =
            [](std::uint64_t) -> rt::Async<std::expected<void, app::support::NorvalisError>> {
            co_return std::expected<void, app::support::NorvalisError>{};
        };
        // The factories share ownership of the board that is current now. A test may then put a
        // new board in the fixture for its next case, and an engine made earlier keeps writing to
        // its own.
        auto sharedBoard = board;
        app::recording_engine::MicrophoneCaptureFactory microphones = [sharedBoard] {
            return std::make_shared<BoardMicrophone>(sharedBoard, ++sharedBoard->microphonesMade);
        };
        app::recording_engine::SystemAudioCaptureFactory systemSources = [sharedBoard] {
            return std::make_shared<BoardSystemAudio>(sharedBoard, ++sharedBoard->systemSourcesMade);
        };
        // The constructor makes one instance of each that no start uses.
        auto engine = std::make_shared<DefaultRecordingEngine>(services, artifacts, logger, status, config, microphones,
                                                               systemSources, sleep);
        // Sets the numbering back after the constructor's unused instances, so the first start
        // gets microphone 1 and system audio 1, the numbers the tests expect.
        board->microphonesMade = 0;
        board->systemSourcesMade = 0;
        return engine;
    }

    app::recording_engine::SourceAudioChunkHandler laneRecorder() {
        return [this](RecordingAudioSource source, app::recording_engine::RecordingPCM pcm, bool fallback) {
            lanes.push_back({source, pcm.size(), fallback});
        };
    }

    std::shared_ptr<std::optional<app::recording_engine::RecordingEngine::Result>> launchStart(
        const std::shared_ptr<DefaultRecordingEngine>& engine) {
        // The callback that gets no source is a no-op; the tests look at what reaches the separate
        // lanes. The start is launched but not driven, so a test can hold it at a gate.
        return launch(executor, engine->start(
                                    context, std::nullopt, [](app::recording_engine::RecordingPCM) {}, laneRecorder()));
    }

    void start(const std::shared_ptr<DefaultRecordingEngine>& engine) {
        auto started = launchStart(engine);
        executor.runUntilIdle();
        // The first check is that the start has ended, the second that it succeeded. A failed
        // ASSERT here leaves only this helper, and the test body goes on.
        ASSERT_TRUE(started->has_value());
        ASSERT_TRUE(**started);
    }

    template <class T>
    T call(rt::Async<T> body) {
        // For calls that can end without time moving: the executor runs until idle and the result
        // is taken straight out of the slot. A call that has to wait for a gate or a time-out is
        // launched separately, so that the test can advance the clock in between.
        auto slot = launch(executor, std::move(body));
        executor.runUntilIdle();
        EXPECT_TRUE(slot->has_value()) << "the call did not end";
        return std::move(**slot);
    }
    void call(rt::Async<void> body) {
        auto slot = launch(executor, std::move(body));
        executor.runUntilIdle();
        EXPECT_TRUE(slot->has_value()) << "the call did not end";
    }

    template <class F>
    auto read(const std::shared_ptr<DefaultRecordingEngine>& engine, F member) {
        using R = std::decay_t<std::invoke_result_t<F, DefaultRecordingEngine&>>;
        // Runs inside the engine's isolation, as its own work does, and returns the decayed type,
        // so the test gets a copy and not a reference into engine state that may change later.
        return call(engine->isolated([member](DefaultRecordingEngine& e) -> R { return std::invoke(member, e); }));
    }

    void microphoneChunk(int instance, std::size_t bytes = 2400) {
        // An instance that has not started successfully has no handler. Stopping here keeps the
        // lookup below from inserting an empty one and calling it.
        ASSERT_TRUE(board->microphoneChunk.contains(instance));
        board->microphoneChunk[instance](app::recording_engine::RecordingPCM(bytes, 1), std::nullopt);
        executor.runUntilIdle();
    }

    // Moves time on in 100 ms steps, the microphone delivering at each.
    void runWithMicrophone(std::chrono::milliseconds total, int instance = 1) {
        // The chunk follows the advance, so the microphone is never silent for longer than 100 ms
        // here. A total that is no multiple of 100 ms is rounded up: 250 ms would take three
        // steps.
        for (auto done = 0ms; done < total; done += 100ms) {
            clock->advance(100ms);
            microphoneChunk(instance);
        }
    }

    // Members are initialised in declaration order, and the clock, the launcher and the logger
    // below are built from earlier ones, so the order matters.
    nt::ManualExecutor executor;
    // The clock is given the executor, so work that falls due inside an advance runs at its own
    // time. That is why a restart can be logged at 1620 ms although the tests move in steps of 100
    // ms.
    std::shared_ptr<nt::VirtualClock> clock = std::make_shared<nt::VirtualClock>(&executor);
    std::shared_ptr<fakes::FakeAudioInputLayer> layer = std::make_shared<fakes::FakeAudioInputLayer>();
    std::shared_ptr<fakes::FakeProcessLauncher> launcher =
        std::make_shared<fakes::FakeProcessLauncher>(executor.executor());
    std::shared_ptr<fakes::FakeProcessEnvironment> environment = std::make_shared<fakes::FakeProcessEnvironment>();
    std::shared_ptr<fakes::FakeIdleSleepInhibitor> inhibitor = std::make_shared<fakes::FakeIdleSleepInhibitor>();
    std::shared_ptr<SourceBoard> board = std::make_shared<SourceBoard>();
    std::shared_ptr<TimedLogger> logger = std::make_shared<TimedLogger>(clock);
    std::shared_ptr<StatusBoard> status = std::make_shared<StatusBoard>();
    std::string artifacts = ::testing::TempDir() + "norvalis-engine-lifecycle";
    const app::recording_engine::RecordingStartContext context{"meeting-1", "session-1", "trace-1",
                                                               "2024-01-02T03:04:05.678Z"};
    // Grows over the whole test; tests clear it before the phase they want to look at.
    std::vector<LaneChunk> lanes;
};

// ---------------------------------------------------------------------------
// Stop

TEST_F(RecordingEngineLifecycleTest, StopEndsTheRecordingAndTheEngineCanStartAgain) {
    auto engine = makeEngine();
    start(engine);
    auto stopped = call(engine->stop());
    ASSERT_TRUE(stopped);
    // The sources delivered nothing here, and stop returns the empty artifacts value, the same one
    // that the repeated stop below returns.
    EXPECT_EQ(*stopped, app::recording_engine::RecordingStopArtifacts::empty());
    EXPECT_EQ(board->count("microphone 1 stop"), 1);
    EXPECT_EQ(board->count("system-audio 1 stopped"), 1);
    EXPECT_FALSE(read(engine, TestAccess::running));
    EXPECT_EQ(read(engine, TestAccess::activeContext), std::nullopt);
    EXPECT_EQ(call(engine->pendingFinalizationContext()), std::nullopt);
    EXPECT_EQ(logger->named("recording-engine:power-save:stopped").size(), 1u);
    EXPECT_EQ(logger->named("recording-engine:power-save:stopped")[0].metadata,
              (app::observability::LogMetadata{{"reason", "recording-stop"}}));
    EXPECT_EQ(call(engine->stop()), app::recording_engine::RecordingStopArtifacts::empty())
        << "a second stop finds nothing";

    // A chunk the old microphone still delivers reaches nobody.
    const auto before = lanes.size();
    microphoneChunk(1);
    EXPECT_EQ(lanes.size(), before);

    start(engine);
    // The numbering was set back when the engine was made, so 2 means one microphone for each of
    // the two starts: a new recording does not reuse the stopped instance.
    EXPECT_EQ(board->microphonesMade, 2);
    EXPECT_TRUE(call(engine->stop()));
}

TEST_F(RecordingEngineLifecycleTest, AStartStillRunningIsSupersededByAStop) {
    auto engine = makeEngine();
    // Must be in place before the start is launched, so that the start is caught halfway, waiting
    // for its microphone.
    board->microphoneStartGate = std::make_shared<Signal>();
    auto started = launchStart(engine);
    executor.runUntilIdle();
    ASSERT_FALSE(started->has_value()) << "the microphone start is held";

    auto stopped = launch(executor, engine->stop());
    // Lets the stop run while the start is still held; only then is the gate opened. The resumed
    // start has to find that it was superseded, although its microphone now starts without an
    // error. System audio comes after the microphone, so a count of 0 shows how far it got.
    executor.runUntilIdle();
    board->microphoneStartGate->finish();
    executor.runUntilIdle();

    ASSERT_TRUE(started->has_value());
    ASSERT_FALSE(**started);
    EXPECT_EQ(
        errorOf((*started)->error()),
        (app::support::NorvalisError{app::support::NorvalisError::invalidState{"Recording engine start cancelled"}}));
    ASSERT_TRUE(stopped->has_value());
    EXPECT_EQ(**stopped, app::recording_engine::RecordingStopArtifacts::empty());
    EXPECT_EQ(board->count("system-audio 1 start"), 0) << "the superseded start went no further";
    EXPECT_FALSE(read(engine, TestAccess::running));
    EXPECT_EQ(call(engine->pendingFinalizationContext()), std::nullopt);
}

TEST_F(RecordingEngineLifecycleTest, AHangingSourceStopLeavesAFinalizationThatTheNextStopCompletes) {
    config.shutdownDrainTimeoutMs = 2000;
    auto engine = makeEngine();
    start(engine);
    // Set after the start, so it holds up only the coming stop.
    board->systemStopGate = std::make_shared<Signal>();

    auto stopping = launch(executor, engine->stop());
    executor.runUntilIdle();
    ASSERT_FALSE(stopping->has_value()) << "the stop waits for the shutdown drain";
    // This one is refused at once instead of queueing behind the first: call() moves no time, so a
    // waiting stop would not have ended here.
    auto second = call(engine->stop());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (app::support::NorvalisError{app::support::NorvalisError::invalidState{
                                  "Recording engine stop already in progress"}}));

    // Exactly the configured drain time-out. The held system-audio stop and the callback drain
    // both miss it, and the error names both, joined by a comma, in the same order as the two
    // warnings in the log.
    clock->advance(2000ms);
    executor.runUntilIdle();
    ASSERT_TRUE(stopping->has_value());
    ASSERT_FALSE(**stopping);
    EXPECT_EQ((*stopping)->error(), (app::support::NorvalisError{app::support::NorvalisError::persistenceFailed{
                                        "Recording shutdown still pending: system-audio-stop,callback-drain"}}));
    std::vector<app::observability::LogMetadata> drains;
    for (const auto& entry : logger->named("recording-engine:shutdown-drain-timeout")) {
        EXPECT_EQ(entry.level, app::observability::LogLevel::warn);
        drains.push_back(entry.metadata);
    }
    EXPECT_EQ(drains, (std::vector<app::observability::LogMetadata>{{{"kind", "system-audio-stop"}},
                                                                    {{"kind", "callback-drain"}}}));
    // Power save is released by the first stop even though that stop failed, so an unfinished
    // shutdown does not keep the machine awake.
    EXPECT_EQ(logger->named("recording-engine:power-save:stopped").size(), 1u);
    EXPECT_EQ(call(engine->pendingFinalizationContext()), context);

    // Nothing new begins while the finalization is owed.
    auto restarted = call(engine->start(
        context, std::nullopt, [](app::recording_engine::RecordingPCM) {}, laneRecorder()));
    ASSERT_FALSE(restarted);
    EXPECT_EQ(
        errorOf(restarted.error()),
        (app::support::NorvalisError{app::support::NorvalisError::invalidState{"Recording engine already running"}}));
    auto paused = call(engine->pause());
    ASSERT_FALSE(paused);
    EXPECT_EQ(errorOf(paused.error()), (app::support::NorvalisError{app::support::NorvalisError::invalidState{
                                           "Recording engine cannot pause right now"}}));

    // Once the source stop can complete, the next stop call settles what is owed and clears the
    // pending context. A start is refused until then.
    board->systemStopGate->finish();
    executor.runUntilIdle();
    EXPECT_EQ(call(engine->stop()), app::recording_engine::RecordingStopArtifacts::empty());
    EXPECT_EQ(call(engine->pendingFinalizationContext()), std::nullopt);
    EXPECT_EQ(logger->named("recording-engine:power-save:stopped").size(), 1u) << "the retry leaves power save alone";
    EXPECT_EQ(logger->named("recording-engine:power-save:started").size(), 1u);
}

// ---------------------------------------------------------------------------
// Stall watchdog, restarts and circuit breakers

TEST_F(RecordingEngineLifecycleTest, ASystemSourceThatKeepsFailingOpensItsBreakerAndTheMicrophoneContinues) {
    auto engine = makeEngine();
    start(engine);
    // Set after the start, so the recording begins with a working system source and only its
    // restarts fail.
    board->systemStartsFail = true;
    std::vector<std::string> phases;
    app::recording_engine::CaptureDiscontinuityHandler onDiscontinuity =
        [&phases](RecordingAudioSource source,
                  app::recording_engine::RecordingSourceRestartPhase phase) -> rt::Async<void> {
        phases.push_back(std::string(app::support::rawValue(source)) + " " +
                         std::string(app::support::rawValue(phase)));
        co_return;
    };
    call(engine->setCaptureDiscontinuityHandler(onDiscontinuity));

    // The stall is found at 1500 ms and the first restart follows 120 ms later, at 1620. Each
    // failure leads to another try 2000 ms on, so the sixth fails at 1620 + 5 x 2000 = 11620. The
    // 14000 ms leave room to see that no more follow.
    runWithMicrophone(14000ms);

    // The first tick one interval after the threshold finds the stall.
    const auto stalls = logger->named("recording-engine:system-audio:stall-detected");
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(stalls[0].atMs, 1500);
    EXPECT_EQ(stalls[0].metadata, (app::observability::LogMetadata{
                                      {"stalledMs", "1500"}, {"source", "system"}, {"trigger", "source-stall"}}));
    EXPECT_EQ(logger->timesOf("recording-engine:system-audio:restart:failed"),
              (std::vector<std::int64_t>{1620, 3620, 5620, 7620, 9620, 11620}));
    const auto failures = logger->named("recording-engine:system-audio:restart:failed");
    EXPECT_EQ(failures[0].metadata.at("reason"), "stall-detected");
    // A retry carries the first reason behind "restart-failed:", while its trigger still names the
    // stall that began the series.
    EXPECT_EQ(failures[1].metadata.at("reason"), "restart-failed:stall-detected");
    EXPECT_EQ(failures[1].metadata.at("trigger"), "source-stall");

    const auto opened = logger->named("recording-engine:system-audio:restart:circuit-open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].atMs, 11620);
    // Six restarts ran and failed. The sixth failure asks for a seventh at once, and the breaker
    // refuses it, hence 7 attempts and the same time as the last failure.
    EXPECT_EQ(opened[0].metadata.at("attempts"), "7");
    EXPECT_EQ(opened[0].metadata.at("cooldownMs"), "60000");
    const auto disabled = logger->named("recording-engine:system-audio:disabled-for-session");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].metadata.at("action"), "continueMicOnly");
    EXPECT_EQ(disabled[0].metadata.at("cooldownMs"), "60000");
    ASSERT_EQ(status->states.size(), 1u);
    EXPECT_EQ(status->states[0].status, app::recording_engine::RecordingRuntimeStatus::degraded);
    EXPECT_EQ(status->states[0].message,
              app::support::norvalis_l10n::string("native.capture.system_audio_failed_microphone_continues"));
    EXPECT_FALSE(read(engine, TestAccess::systemAudioActive));
    // Six restarts with two phases each. The refused seventh tells the caller nothing.
    EXPECT_EQ(phases.size(), 12u) << "each restart is told starting and finished";
    EXPECT_EQ(phases.front(), "system-audio starting");
    EXPECT_EQ(phases.back(), "system-audio finished");

    // From now on the system lane carries silence equal to each microphone
    // chunk, and nothing restarts it.
    const int startsBefore = board->count("system-audio 1 start");
    lanes.clear();
    // The run ends at 14000 + 60000 = 74000 ms, beyond the end of the cool-down at 11620 + 60000 =
    // 71620. The system source therefore stays off even after its breaker could close again.
    runWithMicrophone(60000ms);
    EXPECT_EQ(board->count("system-audio 1 start"), startsBefore);
    ASSERT_FALSE(lanes.empty());
    // Each microphone chunk gives two entries, the silence for the system lane first. The bound i
    // + 1 keeps the second lookup inside the list.
    for (std::size_t i = 0; i + 1 < lanes.size(); i += 2) {
        EXPECT_EQ(lanes[i], (LaneChunk{RecordingAudioSource::systemAudio, 2400, true}));
        EXPECT_EQ(lanes[i + 1], (LaneChunk{RecordingAudioSource::microphone, 2400, false}));
    }
    EXPECT_TRUE(call(engine->stop()));
}

// The breaker's limits are the configuration's: two restarts allowed, the
// third opens it for the configured cool-down.
TEST_F(RecordingEngineLifecycleTest, TheRestartBreakerKeepsToTheConfiguredLimits) {
    config.restartCircuitMaxAttempts = 2;
    config.restartCircuitCooldownMs = 5000;
    auto engine = makeEngine();
    start(engine);
    board->systemStartsFail = true;
    // With two attempts allowed, the restarts at 1620 and 3620 run and the third is refused at
    // 3620. The cool-down ends at 8620, well within the 14000 ms, and still no further restart is
    // logged.
    runWithMicrophone(14000ms);

    EXPECT_EQ(logger->timesOf("recording-engine:system-audio:restart:failed"), (std::vector<std::int64_t>{1620, 3620}));
    const auto opened = logger->named("recording-engine:system-audio:restart:circuit-open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].atMs, 3620);
    EXPECT_EQ(opened[0].metadata.at("attempts"), "3");
    EXPECT_EQ(opened[0].metadata.at("cooldownMs"), "5000");
    EXPECT_FALSE(read(engine, TestAccess::systemAudioActive));
    EXPECT_TRUE(call(engine->stop()));
}

TEST_F(RecordingEngineLifecycleTest, AStalledMicrophoneIsRestartedUnlessItDeliveredMeanwhile) {
    auto engine = makeEngine();
    start(engine);
    // The system audio delivers throughout; the microphone stays silent.
    auto systemAudio = [this] {
        board->systemChunk(app::recording_engine::RecordingPCM(2400, 1), std::nullopt);
        executor.runUntilIdle();
    };
    // Fifteen steps of 100 ms reach 1500 ms, where the watchdog finds the silent microphone. The
    // system source delivers at every step, so it does not stall as well.
    for (int i = 0; i < 15; ++i) {
        clock->advance(100ms);
        systemAudio();
    }
    ASSERT_EQ(logger->timesOf("recording-engine:microphone:stall-detected"), (std::vector<std::int64_t>{1500}));
    clock->advance(120ms);
    executor.runUntilIdle();
    EXPECT_EQ(logger->timesOf("recording-engine:microphone:restart:ok"), (std::vector<std::int64_t>{1620}));
    EXPECT_EQ(board->count("microphone 1 stop"), 1);
    // A restart stops and starts the same instance, so the second start is again that of
    // microphone 1. New instances come with a new recording or a resume.
    EXPECT_EQ(board->count("microphone 1 start"), 2);

    // Stalled again, but a chunk arrives within the 120 ms: no restart.
    for (int i = 0; i < 40 && logger->named("recording-engine:microphone:stall-detected").size() < 2; ++i) {
        clock->advance(100ms);
        systemAudio();
    }
    ASSERT_EQ(logger->named("recording-engine:microphone:stall-detected").size(), 2u);
    microphoneChunk(1);
    clock->advance(120ms);
    executor.runUntilIdle();
    EXPECT_EQ(board->count("microphone 1 stop"), 1);
    // The "restart" entry was written for both stalls, but the second restart was dropped when the
    // chunk arrived, so the microphone was stopped only once.
    EXPECT_EQ(logger->named("recording-engine:microphone:restart").size(), 2u);
    EXPECT_TRUE(call(engine->stop()));
}

TEST_F(RecordingEngineLifecycleTest, ABlockedRestartIsLoggedAtMostEvery15Seconds) {
    auto engine = makeEngine();
    struct Case {
        std::int64_t atMs;
        bool logged;
    };
    // The limit runs from the last logged refusal: 34999 is 14999 ms after 20000 and stays quiet,
    // 35000 is exactly 15000 ms after it and is logged. The silent refusal at 30000 does not
    // extend the wait. The logged cool-down is what remains, for example 80000 - 35000 = 45000.
    const std::vector<Case> cases{{20000, true}, {30000, false}, {34999, false}, {35000, true}, {49999, false}};
    for (const auto& c : cases) {
        const auto before = logger->entries.size();
        call(engine->isolated(TestAccess::logRestartCircuitBlocked, std::string("system-audio"),
                              std::string("stall-detected"), std::int64_t{80000}, c.atMs));
        EXPECT_EQ(logger->entries.size() - before, c.logged ? 1u : 0u) << "at " << c.atMs;
        if (c.logged) {
            EXPECT_EQ(logger->entries.back().message, "recording-engine:system-audio:restart:circuit-blocked");
            EXPECT_EQ(logger->entries.back().metadata,
                      (app::observability::LogMetadata{{"reason", "stall-detected"},
                                                       {"cooldownMs", std::to_string(80000 - c.atMs)}}));
        }
    }
    // The microphone's refusals are limited on their own.
    call(engine->isolated(TestAccess::logRestartCircuitBlocked, std::string("microphone"),
                          std::string("stall-detected"), std::int64_t{80000}, std::int64_t{36000}));
    EXPECT_EQ(logger->entries.back().message, "recording-engine:microphone:restart:circuit-blocked");
}

TEST_F(RecordingEngineLifecycleTest, ARouteChangeRestartsTheSourceItConcernsAtOnce) {
    auto engine = makeEngine();
    start(engine);
    // False concerns the microphone and true the system audio. No time is advanced between the
    // request and the check, so this restart skips the 120 ms that a stall restart waits.
    call(engine->handleAudioRouteChange(false));
    EXPECT_EQ(board->count("microphone 1 start"), 2);
    EXPECT_EQ(board->count("system-audio 1 start"), 1);
    EXPECT_EQ(logger->named("recording-engine:microphone:restart:ok").at(0).metadata,
              (app::observability::LogMetadata{{"reason", "audio-route-changed"}}));
    call(engine->handleAudioRouteChange(true));
    EXPECT_EQ(board->count("system-audio 1 start"), 2);
    EXPECT_EQ(logger->named("recording-engine:system-audio:restart:ok").at(0).metadata.at("trigger"), "requested");

    ASSERT_TRUE(call(engine->pause()));
    call(engine->handleAudioRouteChange(false));
    EXPECT_EQ(board->count("microphone 1 start"), 2) << "a paused recording restarts nothing";
    EXPECT_TRUE(call(engine->stop()));
}

// A lost sound server: the system-audio helper ends at once after every
// restart and the microphone goes silent, its restarts failing until the
// server is back. The caller hears each lane restarting, the system audio
// given up when its breaker opens, and the microphone delivering again once
// a restart succeeded and a chunk came.
TEST_F(RecordingEngineLifecycleTest, TheCallerIsToldWhenALaneRestartsIsGivenUpOrDeliversAgain) {
    auto engine = makeEngine();
    const auto origin = clock->wall();
    std::vector<std::string> told;
    app::recording_engine::SourceConditionHandler onCondition =
        [&](RecordingAudioSource source, app::recording_engine::RecordingSourceCondition condition) -> rt::Async<void> {
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall() - origin).count();
        // Indexed by the numeric value of the condition, so the words must keep the order of the
        // enumerators.
        static constexpr const char* words[] = {"delivering", "restarting", "ended"};
        told.push_back(std::to_string(at) + " " + std::string(app::support::rawValue(source)) + " " +
                       words[static_cast<int>(condition)]);
        co_return;
    };
    start(engine);
    call(engine->setSourceConditionHandler(onCondition));
    // Three failures cover the restarts at 1620, 3620 and 5620 ms; the fourth, at 7620, succeeds.
    for (int i = 0; i < 3; ++i) {
        board->microphoneFailures.push_back(
            app::support::NorvalisError{app::support::NorvalisError::preconditionFailed{"Connection refused"}});
    }

    // Every helper the engine starts ends at once, until the breaker opens.
    const auto exitOnceStarted = [this](int& startsSeen) {
        // Compares the number of starts with the last one handled, so every started helper exits
        // exactly once. The counter begins at 0, which makes the first call end the helper of the
        // original start.
        const int starts = board->count("system-audio 1 start");
        if (starts == startsSeen) return;
        startsSeen = starts;
        board->systemExit(app::audio::SystemAudioStreamExit{1, std::nullopt});
        executor.runUntilIdle();
    };
    int startsSeen = 0;
    exitOnceStarted(startsSeen);
    // 80 steps of 50 ms make 4000 ms. Each exit brings a restart 350 ms later, at 350, 700 and so
    // on up to 2100, the sixth. Its exit asks for a seventh, which the breaker refuses at 2100.
    // Since 350 is a multiple of 50, the exits are reported without delay.
    for (int step = 0; step < 80; ++step) {
        clock->advance(50ms);
        executor.runUntilIdle();
        exitOnceStarted(startsSeen);
    }
    ASSERT_EQ(logger->timesOf("recording-engine:system-audio:disabled-for-session"), (std::vector<std::int64_t>{2100}));
    ASSERT_EQ(logger->timesOf("recording-engine:microphone:restart:failed"), (std::vector<std::int64_t>{1620, 3620}));

    // The server is back before the microphone's breaker opens.
    for (int step = 0; step < 120 && logger->named("recording-engine:microphone:restart:ok").empty(); ++step) {
        clock->advance(50ms);
        executor.runUntilIdle();
    }
    EXPECT_EQ(logger->timesOf("recording-engine:microphone:restart:failed"),
              (std::vector<std::int64_t>{1620, 3620, 5620}));
    EXPECT_EQ(logger->timesOf("recording-engine:microphone:restart:ok"), (std::vector<std::int64_t>{7620}));
    // The successful restart at 7620 is not announced: a started microphone counts as delivering
    // only when a chunk arrives.
    EXPECT_EQ(told, (std::vector<std::string>{"0 system-audio restarting", "1500 microphone restarting",
                                              "2100 system-audio ended"}))
        << "nothing is told before the restarted microphone delivers";
    lanes.clear();
    // Read from the clock, because the loop above stops at the end of the 50 ms step that contains
    // 7620, not at 7620 itself.
    const auto deliveredAt = std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall() - origin).count();
    microphoneChunk(1);
    microphoneChunk(1);
    EXPECT_EQ(told.back(), std::to_string(deliveredAt) + " microphone delivering");
    EXPECT_EQ(told.size(), 4u) << "a lane that keeps delivering is told once";
    EXPECT_EQ(lanes.back(), (LaneChunk{RecordingAudioSource::microphone, 2400, false}))
        << "the recording goes on with the microphone";

    // A new recording starts with both lanes delivering and tells again
    // only what changes.
    EXPECT_TRUE(call(engine->stop()));
    // The list starts empty, so both expected entries belong to the second recording: the exit,
    // and the first chunk after the restart that follows 350 ms later.
    told.clear();
    start(engine);
    call(engine->setSourceConditionHandler(onCondition));
    board->systemExit(app::audio::SystemAudioStreamExit{1, std::nullopt});
    executor.runUntilIdle();
    clock->advance(350ms);
    executor.runUntilIdle();
    board->systemChunk(app::recording_engine::RecordingPCM(2400, 1), std::nullopt);
    executor.runUntilIdle();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].ends_with("system-audio restarting"));
    EXPECT_TRUE(told[1].ends_with("system-audio delivering"));
    EXPECT_TRUE(call(engine->stop()));
}

TEST(RecordingEngineRestartTriggerTest, TheFirstMatchingRuleNamesTheTrigger) {
    // The order of the rules shows where a reason holds two marks. A stall wins over
    // "restart-failed", so a retried stall is still "source-stall", but "restart-failed" wins over
    // "unexpected-exit". Reasons that match none become "requested".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"stall-detected", "source-stall"},
        {"restart-failed:stall-detected", "source-stall"},
        {"unexpected-exit:start", "unexpected-exit"},
        {"restart-failed:unexpected-exit:start", "restart-failed"},
        {"health-low-effective-sample-rate:start", "requested"},
        {"audio-route-changed", "requested"},
    };
    for (const auto& [reason, trigger] : cases)
        EXPECT_EQ(app::recording_engine::capture::restartTrigger(reason), trigger) << reason;
}

// ---------------------------------------------------------------------------
// Source failures and health

TEST_F(RecordingEngineLifecycleTest, AnAuthorizationExitEndsSystemAudioForTheRecordingWithoutARestart) {
    auto engine = makeEngine();
    int denied = 0;
    app::recording_engine::SystemAudioPermissionDeniedHandler onDenied = [&denied]() -> rt::Async<void> {
        ++denied;
        co_return;
    };
    start(engine);
    call(engine->setSystemAudioPermissionHandlers(onDenied, std::nullopt));
    // The failure kind decides the path: this one calls the permission handler and gives up the
    // lane, while an exit with another kind or none leads to a restart.
    board->systemExit(
        app::audio::SystemAudioStreamExit{1, app::audio::SystemAudioFailureKind::authorizationOrDeviceAccess});
    executor.runUntilIdle();

    EXPECT_EQ(denied, 1);
    const auto exits = logger->named("recording-engine:system-audio:unexpected-exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].metadata, (app::observability::LogMetadata{{"code", "1"}, {"reason", "start"}}));
    ASSERT_EQ(status->states.size(), 1u);
    EXPECT_EQ(status->states[0].message,
              app::support::norvalis_l10n::string("permissions.system_audio.setup_needed_status"));

    // 10000 ms is far beyond both the 350 ms exit restart and the 1500 ms stall threshold, so
    // either would have shown by now. The watchdog no longer counts the abandoned lane as stalled.
    runWithMicrophone(10000ms);
    EXPECT_EQ(board->count("system-audio 1 start"), 1) << "no restart of any kind";
    EXPECT_TRUE(logger->named("recording-engine:system-audio:stall-detected").empty());
    EXPECT_TRUE(call(engine->stop()));
}

TEST_F(RecordingEngineLifecycleTest, AnExitWhileRecordingRestartsAfter350MillisecondsOnce) {
    auto engine = makeEngine();
    start(engine);
    // Keeps the handler of the first start, because a restart puts a new one on the board. Both
    // reports must come from the same start for the second to be ignored.
    auto onExit = board->systemExit;
    onExit(app::audio::SystemAudioStreamExit{9, app::audio::SystemAudioFailureKind::captureSetup});
    onExit(app::audio::SystemAudioStreamExit{9, app::audio::SystemAudioFailureKind::captureSetup});
    executor.runUntilIdle();
    EXPECT_EQ(logger->named("recording-engine:system-audio:unexpected-exit").size(), 1u)
        << "the second report of the same start is ignored";

    // 349 ms is one short of the delay; the next millisecond makes 350 and the restart runs.
    clock->advance(349ms);
    executor.runUntilIdle();
    EXPECT_EQ(board->count("system-audio 1 start"), 1);
    clock->advance(1ms);
    executor.runUntilIdle();
    EXPECT_EQ(board->count("system-audio 1 start"), 2);
    const auto restarts = logger->named("recording-engine:system-audio:restart:ok");
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].metadata,
              (app::observability::LogMetadata{
                  {"reason", "unexpected-exit:start"}, {"source", "system"}, {"trigger", "unexpected-exit"}}));
    EXPECT_TRUE(read(engine, TestAccess::systemAudioActive));
    EXPECT_TRUE(call(engine->stop()));
}

TEST_F(RecordingEngineLifecycleTest, LowRateReportsAreCountedAndRestartAtMostEvery8Seconds) {
    struct Case {
        const char* name;
        int streak;
        std::optional<std::int64_t> lastHealthRestartAgoMs;  // none: never
        bool restarts;
    };
    const std::vector<Case> cases{
        {"a streak of one only counts", 1, std::nullopt, false},
        {"a streak of two five seconds after the last health restart", 2, 5000, false},
        {"a streak of two eight seconds after it", 2, 8000, true},
        {"a first streak of two", 2, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board gives each case its own start counts. It has to be replaced before
        // makeEngine, whose factories take hold of the current one.
        board = std::make_shared<SourceBoard>();
        auto engine = makeEngine();
        start(engine);
        if (c.lastHealthRestartAgoMs) {
            const auto now = read(engine, TestAccess::nowMs);
            // Places the last health restart in the past without moving the clock. With 5000 ms
            // the 8000 ms limit still holds; with exactly 8000 ms a restart is allowed again.
            call(engine->isolated(TestAccess::setSystemAudioLastHealthRestartAtMs, now - *c.lastHealthRestartAgoMs));
        }
        board->systemHealth(app::audio::SystemAudioHealthEvent{
            app::audio::SystemAudioHealthEventKind::effectiveSampleRateLow, 20000, 24000, c.streak});
        executor.runUntilIdle();
        // A health restart waits the same 350 ms as one after an exit, so the count is checked
        // after that delay.
        clock->advance(350ms);
        executor.runUntilIdle();
        EXPECT_EQ(board->count("system-audio 1 start"), c.restarts ? 2 : 1);
        if (c.restarts) {
            EXPECT_EQ(logger->named("recording-engine:system-audio:restart:ok").at(0).metadata.at("reason"),
                      "health-low-effective-sample-rate:start");
        }
        EXPECT_TRUE(call(engine->stop()));
    }
}

TEST_F(RecordingEngineLifecycleTest, SourceHealthIsLoggedOnlyOnTransitions) {
    auto engine = makeEngine();
    start(engine);
    auto both = [this] {
        board->systemChunk(app::recording_engine::RecordingPCM(2400, 1), std::nullopt);
        board->microphoneChunk[1](app::recording_engine::RecordingPCM(2400, 1), std::nullopt);
        executor.runUntilIdle();
    };
    for (int i = 0; i < 10; ++i) {
        clock->advance(100ms);
        both();
    }
    EXPECT_TRUE(logger->named("recording-engine:source-health:transition").empty()) << "stable stays quiet";
    // The microphone stalls until the tick at 2500 ms, then both deliver.
    for (int i = 0; i < 15; ++i) {
        clock->advance(100ms);
        board->systemChunk(app::recording_engine::RecordingPCM(2400, 1), std::nullopt);
        executor.runUntilIdle();
    }
    for (int i = 0; i < 20; ++i) {
        clock->advance(100ms);
        both();
    }
    std::vector<std::pair<std::string, app::observability::LogLevel>> transitions;
    for (const auto& entry : logger->named("recording-engine:source-health:transition")) {
        transitions.emplace_back(entry.metadata.at("state"), entry.level);
    }
    // Three entries for 45 steps: one each on entering degraded, recovering and stable again. Only
    // the change for the worse is a warning.
    EXPECT_EQ(transitions, (std::vector<std::pair<std::string, app::observability::LogLevel>>{
                               {"degraded", app::observability::LogLevel::warn},
                               {"recovering", app::observability::LogLevel::info},
                               {"stable", app::observability::LogLevel::info}}));
    const auto degraded = logger->named("recording-engine:source-health:transition").at(0);
    EXPECT_EQ(degraded.metadata.at("micStalled"), "true");
    EXPECT_EQ(degraded.metadata.at("systemStalled"), "false");
    EXPECT_EQ(degraded.metadata.at("systemAudioActive"), "true");
    EXPECT_TRUE(call(engine->stop()));
}

// ---------------------------------------------------------------------------
// Pause and resume

TEST_F(RecordingEngineLifecycleTest, ResumeStartsNewSourcesUnderTheSameGeneration) {
    auto engine = makeEngine();
    start(engine);
    microphoneChunk(1);
    ASSERT_TRUE(call(engine->pause()));
    EXPECT_TRUE(read(engine, TestAccess::paused));
    EXPECT_EQ(board->count("microphone 1 stop"), 1);
    EXPECT_EQ(board->count("system-audio 1 stopped"), 1);

    lanes.clear();
    // The board still holds the handler of the stopped microphone, so this chunk does reach the
    // engine, which has to discard it.
    microphoneChunk(1);
    EXPECT_TRUE(lanes.empty()) << "the paused microphone's chunk is dropped";
    auto paused = call(engine->pause());
    ASSERT_FALSE(paused);
    EXPECT_EQ(errorOf(paused.error()), (app::support::NorvalisError{app::support::NorvalisError::invalidState{
                                           "Recording engine cannot pause right now"}}));

    // Twenty times the stall threshold passes with no chunk from either source.
    clock->advance(30000ms);
    executor.runUntilIdle();
    EXPECT_TRUE(logger->named("recording-engine:microphone:stall-detected").empty()) << "no watchdog while paused";

    ASSERT_TRUE(call(engine->resume()));
    EXPECT_EQ(board->microphonesMade, 2);
    EXPECT_EQ(board->systemSourcesMade, 2);
    EXPECT_EQ(board->count("microphone 2 start"), 1);
    EXPECT_EQ(board->count("system-audio 2 start"), 1);
    const auto pauseEvents = logger->named("recording-engine:pause");
    const auto resumeEvents = logger->named("recording-engine:resume");
    ASSERT_EQ(pauseEvents.size(), 1u);
    ASSERT_EQ(resumeEvents.size(), 1u);
    // A pause keeps the recording's generation; a resume brings new source instances but no new
    // generation.
    EXPECT_EQ(pauseEvents[0].metadata.at("generation"), resumeEvents[0].metadata.at("generation"));
    EXPECT_EQ(resumeEvents[0].metadata.at("sessionID"), "session-1");

    microphoneChunk(1);
    EXPECT_TRUE(lanes.empty()) << "the old microphone stays cut off";
    microphoneChunk(2);
    EXPECT_EQ(lanes.back(), (LaneChunk{RecordingAudioSource::microphone, 2400, false}));
    // The stall clocks read the resume time: the watchdog restarts a source
    // only a threshold after it.
    runWithMicrophone(1400ms, 2);
    EXPECT_TRUE(logger->named("recording-engine:system-audio:stall-detected").empty());
    runWithMicrophone(200ms, 2);
    EXPECT_EQ(logger->named("recording-engine:system-audio:stall-detected").size(), 1u);
    EXPECT_TRUE(call(engine->stop()));
}

TEST_F(RecordingEngineLifecycleTest, AFailedResumeStaysPausedAndALaterOneWorks) {
    struct Case {
        const char* name;
        std::function<void(SourceBoard&)> arrange;
        app::support::NorvalisError expected;
        // The microphone starts before the system audio, so a microphone failure leaves 0 system
        // starts, while an exit reported during the system start leaves 1.
        int systemAudioStarts;  // of the failed resume
    };
    const std::vector<Case> cases{
        {"the microphone fails to start",
         [](SourceBoard& b) {
             b.microphoneFailures.push_back(
                 app::support::NorvalisError{app::support::NorvalisError::preconditionFailed{"mic busy"}});
         },
         app::support::NorvalisError{app::support::NorvalisError::preconditionFailed{"mic busy"}}, 0},
        {"the helper exits before activation",
         [](SourceBoard& b) {
             b.exitDuringSystemStart = app::audio::SystemAudioStreamExit{1, std::nullopt};
         },
         app::support::NorvalisError{
             app::support::NorvalisError::preconditionFailed{"System audio capture exited during resume with code 1"}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board = std::make_shared<SourceBoard>();
        auto engine = makeEngine();
        start(engine);
        ASSERT_TRUE(call(engine->pause()));
        // Applied after the pause, so the first start is untouched and only the resume meets the
        // trouble.
        c.arrange(*board);
        auto resumed = call(engine->resume());
        ASSERT_FALSE(resumed);
        EXPECT_EQ(errorOf(resumed.error()), c.expected);
        // A failed resume goes back to the paused state in full: still running, same context, so
        // that another resume or a stop remains possible.
        EXPECT_TRUE(read(engine, TestAccess::paused));
        EXPECT_TRUE(read(engine, TestAccess::running));
        EXPECT_EQ(read(engine, TestAccess::activeContext), context);
        EXPECT_EQ(board->count("microphone 2 stop"), 1) << "the new instances are stopped again";
        EXPECT_EQ(board->count("system-audio 2 start"), c.systemAudioStarts);

        // The scripted exit would otherwise repeat on the next start. The queued microphone
        // failure needs no reset, as the failed resume has used it up.
        board->exitDuringSystemStart.reset();
        ASSERT_TRUE(call(engine->resume()));
        EXPECT_FALSE(read(engine, TestAccess::paused));
        // Number 3, because the failed resume's instance was thrown away and not tried again.
        EXPECT_EQ(board->count("microphone 3 start"), 1);
        EXPECT_TRUE(call(engine->stop()));
    }
}

TEST_F(RecordingEngineLifecycleTest, APauseWhileAResumeIsStartingIsRefused) {
    auto engine = makeEngine();
    start(engine);
    ASSERT_TRUE(call(engine->pause()));
    // Set once the recording is paused, so it holds the resume's microphone start and not the
    // first one.
    board->microphoneStartGate = std::make_shared<Signal>();
    auto resumed = launch(executor, engine->resume());
    executor.runUntilIdle();
    ASSERT_FALSE(resumed->has_value());
    auto paused = call(engine->pause());
    ASSERT_FALSE(paused);
    EXPECT_EQ(errorOf(paused.error()), (app::support::NorvalisError{app::support::NorvalisError::invalidState{
                                           "Recording engine cannot pause right now"}}));
    board->microphoneStartGate->finish();
    executor.runUntilIdle();
    ASSERT_TRUE(resumed->has_value());
    // The refused pause leaves the resume undisturbed: it completes as soon as the gate opens.
    EXPECT_TRUE(**resumed);
    EXPECT_TRUE(call(engine->stop()));
}

TEST_F(RecordingEngineLifecycleTest, TheMicrophoneLatchReachesTheNextResumesMicrophone) {
    auto engine = makeEngine();
    start(engine);
    ASSERT_TRUE(call(engine->pause()));
    call(engine->setMicrophoneAuthorizationLatched(true));
    EXPECT_EQ(board->latches[1], (std::vector<bool>{false, true})) << "the stopped instance is told too";
    ASSERT_TRUE(call(engine->resume()));
    // The new microphone is told only true, the value in force when it is made, so a latch set
    // during a pause is not lost.
    EXPECT_EQ(board->latches[2], std::vector<bool>{true});
    EXPECT_TRUE(call(engine->stop()));
}

TEST_F(RecordingEngineLifecycleTest, AStopOvertakesAPauseWaitingForASourceStop) {
    config.cancellationDrainTimeoutMs = 1000;
    auto engine = makeEngine();
    start(engine);
    board->systemStopGate = std::make_shared<Signal>();
    // The pause hangs in the gated system-audio stop, so the stop launched next meets a pause that
    // is still under way.
    auto paused = launch(executor, engine->pause());
    executor.runUntilIdle();
    ASSERT_FALSE(paused->has_value());
    auto stopped = launch(executor, engine->stop());
    executor.runUntilIdle();
    // The stop gives the pause the configured 1000 ms to end and then logs the time-out under the
    // kind "pause". Both calls end after the gate opens: the pause with an error, the stop
    // normally.
    clock->advance(1000ms);
    executor.runUntilIdle();
    EXPECT_EQ(logger->named("recording-engine:shutdown-drain-timeout").at(0).metadata,
              (app::observability::LogMetadata{{"kind", "pause"}}));
    board->systemStopGate->finish();
    executor.runUntilIdle();
    ASSERT_TRUE(paused->has_value());
    ASSERT_FALSE(**paused);
    EXPECT_EQ(errorOf((*paused)->error()), (app::support::NorvalisError{app::support::NorvalisError::invalidState{
                                               "Recording engine pause superseded by stop"}}));
    ASSERT_TRUE(stopped->has_value());
    EXPECT_EQ(**stopped, app::recording_engine::RecordingStopArtifacts::empty());
}

// ---------------------------------------------------------------------------
// Fallback-silence events

TEST_F(RecordingEngineLifecycleTest, FallbackSilenceEventsAreLimitedPerLane) {
    // Must be set before the engine is made. The last case then shows that a lane outside the
    // recording logs nothing, even on its first event.
    config.enableSystemAudio = false;
    auto engine = makeEngine();
    struct Case {
        const char* lane;
        std::int64_t advanceMs;
        const char* event;  // none: not logged
    };
    const std::vector<Case> cases{
        {"microphone", 0, "recording-engine:microphone:fallback-silence"},
        {"microphone", 1999, nullptr},
        {"microphone", 1, "recording-engine:microphone:fallback-silence"},
        {"system", 0, nullptr},  // system audio is not part of this recording
    };
    for (const auto& c : cases) {
        clock->advance(std::chrono::milliseconds(c.advanceMs));
        const auto before = logger->entries.size();
        // The stalled time passed in is -5 and the entry says "0": negative values are clamped.
        // The limit is 2000 ms from the last logged event, so 1999 ms stay quiet and 1 ms more is
        // enough.
        call(engine->isolated(TestAccess::logFallbackSilence, std::string(c.lane), std::int64_t{-5},
                              std::int64_t{4800}));
        if (!c.event) {
            EXPECT_EQ(logger->entries.size(), before) << c.lane << " +" << c.advanceMs;
            continue;
        }
        ASSERT_EQ(logger->entries.size(), before + 1);
        EXPECT_EQ(logger->entries.back().message, c.event);
        EXPECT_EQ(logger->entries.back().metadata,
                  (app::observability::LogMetadata{{"stalledMs", "0"}, {"bytes", "4800"}}));
    }
}

TEST_F(RecordingEngineLifecycleTest, TheSystemLanesFallbackEventUsesTheSystemAudioArea) {
    auto engine = makeEngine();
    // The lane is called "system" here, but its event is logged under "system-audio". The
    // microphone's event follows at the same instant and is logged too.
    call(engine->isolated(TestAccess::logFallbackSilence, std::string("system"), std::int64_t{3000},
                          std::int64_t{2400}));
    call(engine->isolated(TestAccess::logFallbackSilence, std::string("microphone"), std::int64_t{3000},
                          std::int64_t{2400}));
    ASSERT_EQ(logger->entries.size(), 2u) << "the lanes are limited apart";
    EXPECT_EQ(logger->entries[0].message, "recording-engine:system-audio:fallback-silence");
}

}  // namespace engine_lifecycle_test
