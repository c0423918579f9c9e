// The engine's start and audio routing, driven by scripted sources that keep
// the handlers the engine gives them so that a test can deliver chunks with
// host times (CLOCK_MONOTONIC nanoseconds at 24000 Hz), on the manual
// executor and the virtual clock.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "default_recording_engine_test_access.hpp"
#include "engine_test_support.hpp"
#include "engine_values.hpp"
#include "idle_sleep_hold.hpp"
#include "norvalis/app/fakes/fake_audio_input.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_idle_sleep_inhibitor.hpp"
#include "norvalis/app/fakes/fake_process_launcher.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;
namespace nt = norvalis::app::testing;
namespace fakes = norvalis::app::fakes;
using app::recording_engine::DefaultRecordingEngine;
using app::recording_engine::RecordingAudioSource;
using app::recording_engine::capture::TestAccess;
using norvalis::app::recording_engine::engine_test::launch;

using namespace std::chrono_literals;

// The tests add offsets to this base to make host times: 5 s on the host clock stands for the
// first sample. It is unrelated to the virtual clock; a test that needs the two in step advances
// the clock by the same amounts as its offsets.
constexpr std::uint64_t startHostTime = 5'000'000'000;

// What the scripted sources, the hook, the retry sleep and the logger did,
// in one order.
struct StartJournal {
    std::vector<std::string> lines;
    void note(std::string line) { lines.push_back(std::move(line)); }
};

class JournalLogger final : public app::observability::Logger {
public:
    explicit JournalLogger(std::shared_ptr<StartJournal> journal) : journal_(std::move(journal)) {}

    rt::Async<void> log(app::observability::LogLevel level, std::string message,
                        std::optional<app::observability::LogMetadata> metadata) override {
        // The journal takes its copy first because the next line moves `message` away; swapped,
        // the journal would record a moved-from string.
        journal_->note(message);
        // A message logged without metadata is stored with an empty map, so comparisons need not
        // tell absent from empty.
        entries.push_back({level, std::move(message), metadata.value_or(app::observability::LogMetadata{})});
        co_return;
    }

    // Gives the metadata of each entry whose message matches exactly, in log order. The result's
    // size therefore also tells how often the event was logged, and an empty result means it never
    // was.
    std::vector<app::observability::LogMetadata> metadataOf(const std::string& message) const {
        std::vector<app::observability::LogMetadata> found;
        for (const auto& entry : entries)
            if (entry.message == message) found.push_back(entry.metadata);
        return found;
    }

    std::vector<app::observability::CollectingLogger::Entry> entries;

private:
    std::shared_ptr<StartJournal> journal_;
};

// The scripted behaviour of every source instance the factories make: start
// outcomes are taken from the queues (success when empty), and the handlers
// of the latest start are kept.
struct SourceScript {
    std::shared_ptr<StartJournal> journal;
    std::deque<app::recording_engine::CaptureSourceStartFailure> microphoneFailures;
    std::deque<app::recording_engine::CaptureSourceStartFailure> systemFailures;
    // Not consumed by a start, unlike the failure queues: once set, it applies to each later
    // system-audio start until a test replaces it.
    std::optional<app::audio::SystemAudioStreamExit> exitDuringSystemStart;
    app::recording_engine::CaptureSourceChunkHandler microphoneChunk;
    app::recording_engine::CaptureSourceChunkHandler systemChunk;
};

class ScriptedMicrophoneSource final : public app::recording_engine::DefaultRecordingEngineMicrophoneCapture {
public:
    explicit ScriptedMicrophoneSource(std::shared_ptr<SourceScript> script) : script_(std::move(script)) {}

    rt::Async<app::recording_engine::CaptureSourceStartResult> start(
        app::recording_engine::CaptureSourceChunkHandler onChunk) override {
        // Noted before the outcome is chosen, so that failed attempts show up in the journal too.
        script_->journal->note("microphone start");
        if (!script_->microphoneFailures.empty()) {
            // The failure is copied out before the pop, which destroys the queue's front element.
            auto failure = script_->microphoneFailures.front();
            script_->microphoneFailures.pop_front();
            co_return std::unexpected(failure);
        }
        // Reached on success alone. A failed attempt drops the new handler and leaves the one from
        // an earlier successful start in place.
        script_->microphoneChunk = std::move(onChunk);
        co_return app::recording_engine::CaptureSourceStartResult{};
    }
    rt::Async<void> stop() override {
        script_->journal->note("microphone stop");
        co_return;
    }
    rt::Async<void> setMicrophoneAuthorizationLatched(bool) override { co_return; }

private:
    std::shared_ptr<SourceScript> script_;
};

class ScriptedSystemAudioSource final : public app::recording_engine::DefaultRecordingEngineSystemAudioCapture {
public:
    explicit ScriptedSystemAudioSource(std::shared_ptr<SourceScript> script) : script_(std::move(script)) {}

    rt::Async<app::recording_engine::CaptureSourceStartResult> start(
        app::recording_engine::CaptureSourceChunkHandler onChunk, HealthHandler, ExitHandler onExit) override {
        script_->journal->note("system-audio start");
        if (!script_->systemFailures.empty()) {
            auto failure = script_->systemFailures.front();
            script_->systemFailures.pop_front();
            co_return std::unexpected(failure);
        }
        // The exit is reported from inside start(), and the start still returns success
        // afterwards. The engine thus has to notice the exit itself; the returned result does not
        // show it.
        if (script_->exitDuringSystemStart) onExit(*script_->exitDuringSystemStart);
        script_->systemChunk = std::move(onChunk);
        co_return app::recording_engine::CaptureSourceStartResult{};
    }
    rt::Async<void> stop() override {
        script_->journal->note("system-audio stop");
        co_return;
    }

private:
    std::shared_ptr<SourceScript> script_;
};

// One delivery to the lane handler reduced to what the tests compare: lane, size, and whether it
// was filled in by the engine. Sample values are not kept, so a test cannot tell two captured
// chunks of equal size apart.
struct LaneChunk {
    RecordingAudioSource source;
    std::size_t bytes;
    bool fallback;
    // Set for fallback chunks whose bytes are all zero. A fallback chunk with any other byte has
    // `fallback` true and `zero` false, which equals neither captured() nor silence() and so fails
    // the comparison.
    bool zero;
    friend bool operator==(const LaneChunk&, const LaneChunk&) = default;
};

// GoogleTest finds this operator through the type's namespace and uses it to print lanes in
// failure messages instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const LaneChunk& chunk) {
    return out << "(" << app::support::rawValue(chunk.source) << ", " << chunk.bytes
               << (chunk.fallback ? ", fallback" : "") << (chunk.zero ? ", zero" : "") << ")";
}

LaneChunk captured(RecordingAudioSource source, std::size_t bytes) { return {source, bytes, false, false}; }
LaneChunk silence(RecordingAudioSource source, std::size_t bytes) { return {source, bytes, true, true}; }

// Fills the buffer with one repeated 16-bit sample, low byte first: 1000 is 0x03E8 and becomes E8
// 03. The loop condition leaves the last byte of an odd size unwritten instead of running past the
// end. A constant signal has an RMS equal to its peak, which the silence test relies on.
app::recording_engine::RecordingPCM samplesOf(std::size_t bytes, std::int16_t value) {
    app::recording_engine::RecordingPCM pcm(bytes);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        pcm[i] = static_cast<std::uint8_t>(value & 0xFF);
        pcm[i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    }
    return pcm;
}

class RecordingEngineStartTest : public ::testing::Test {
protected:
    static DefaultRecordingEngine::Config startConfig(bool microphone = true, bool systemAudio = true) {
        return norvalis::app::recording_engine::engine_test::testEngineConfig(microphone, systemAudio, 5000);
    }

    // The engine gets the same manual executor wherever one is needed, so nothing runs until a
    // test drains it, and the order of work is repeatable. The fakes and the script belong to the
    // fixture; engines made one after another in a test share them.
    std::shared_ptr<DefaultRecordingEngine> makeEngine(DefaultRecordingEngine::Config config) {
        DefaultRecordingEngine::Services services{executor.executor(),
                                                  clock,
                                                  layer,
                                                  app::audio::SystemAudioCaptureEngine::Services{
                                                      executor.executor(), executor.executor(), executor.executor(),
                                                      launcher, clock, environment, std::string("/nonexistent/ostrel")},
                                                  inhibitor,
                                                  {}};
        auto journalRef = journal;
        // The retry sleep returns at once and just notes its length, so a start with a retry ends
        // without the clock being advanced. The coroutine reads `journalRef` through its closure
        // object, which therefore has to live until the coroutine ends; the shared pointer keeps
        // the journal itself alive.
        app::recording_engine::StartupRetrySleep sleep =
            [journalRef](std::uint64_t ns) -> rt::Async<std::expected<void, app::support::NorvalisError>> {
            journalRef->note("sleep " + std::to_string(ns));
            co_return std::expected<void, app::support::NorvalisError>{};
        };
        auto sharedScript = script;
        // Each call makes a new source object, as the engine asks for one, but all of them act on
        // the same script.
        app::recording_engine::MicrophoneCaptureFactory microphones = [sharedScript] {
            return std::make_shared<ScriptedMicrophoneSource>(sharedScript);
        };
        app::recording_engine::SystemAudioCaptureFactory systemSources = [sharedScript] {
            return std::make_shared<ScriptedSystemAudioSource>(sharedScript);
        };
        return std::make_shared<DefaultRecordingEngine>(services, artifacts, logger, nullptr, config, microphones,
                                                        systemSources, sleep);
    }

    app::recording_engine::SourceAudioChunkHandler laneRecorder() {
        return [this](RecordingAudioSource source, app::recording_engine::RecordingPCM pcm, bool fallback) {
            bool zero = true;
            for (auto byte : pcm) zero = zero && byte == 0;
            // `zero` is tied to `fallback`: a captured chunk that happens to be all zeros, as in
            // the silence test, is still recorded as captured and not as silence.
            lanes.push_back({source, pcm.size(), fallback, zero && fallback});
        };
    }

    // The engine calls this hook before each source it starts, retries included, so "hook" lines
    // mark the attempts in the journal.
    app::recording_engine::BeforeSourcesStartHook journalHook() {
        auto journalRef = journal;
        return [journalRef]() -> rt::Async<std::expected<void, app::support::NorvalisError>> {
            journalRef->note("hook");
            co_return std::expected<void, app::support::NorvalisError>{};
        };
    }

    // Starts the engine and drains the executor, so the start has to end without virtual time
    // passing. A start that waits on the clock, as in the slow-hook test, must be launched by hand
    // instead.
    app::recording_engine::RecordingEngine::Result startEngine(const std::shared_ptr<DefaultRecordingEngine>& engine) {
        auto slot =
            launch(executor, engine->start(
                                 context, journalHook(), [](app::recording_engine::RecordingPCM) {}, laneRecorder()));
        executor.runUntilIdle();
        // A non-fatal expectation, because GoogleTest's ASSERT macros cannot be used in a function
        // that returns a value. The default result below merely lets the test go on after the
        // failure is recorded.
        EXPECT_TRUE(slot->has_value()) << "the start did not end";
        return slot->value_or(app::recording_engine::RecordingEngine::Result{});
    }

    // Needs an earlier successful microphone start, which supplies the handler. The handler is
    // called directly, as a capture thread would, and draining the executor afterwards lets the
    // engine finish with the chunk before the test looks at the lanes. A failed ASSERT here leaves
    // this helper but not the calling test.
    void microphoneChunk(std::size_t bytes, std::optional<std::uint64_t> hostTime, std::int16_t value = 100) {
        ASSERT_TRUE(script->microphoneChunk);
        script->microphoneChunk(samplesOf(bytes, value), hostTime);
        executor.runUntilIdle();
    }
    void systemChunk(std::size_t bytes, std::optional<std::uint64_t> hostTime, std::int16_t value = 100) {
        ASSERT_TRUE(script->systemChunk);
        script->systemChunk(samplesOf(bytes, value), hostTime);
        executor.runUntilIdle();
    }

    // A value read on the engine's actor.
    template <class F>
    auto read(const std::shared_ptr<DefaultRecordingEngine>& engine, F member) {
        using R = std::decay_t<std::invoke_result_t<F, DefaultRecordingEngine&>>;
        auto slot = launch(
            executor, engine->isolated([member](DefaultRecordingEngine& e) -> R { return std::invoke(member, e); }));
        executor.runUntilIdle();
        // The first dereference reaches the slot, the second its value. It depends on the isolated
        // call having finished in the drain above, so `member` must not wait for anything.
        return **slot;
    }
    std::string timelineStatus(const std::shared_ptr<DefaultRecordingEngine>& engine) {
        return read(engine, TestAccess::sourceTimelineStatus);
    }

    // Members are built in declaration order, and later ones use earlier ones: `launcher` needs
    // `executor`, while `logger` and `script` need `journal`. Moving `journal` below them would
    // hand them an unset pointer.
    nt::ManualExecutor executor;
    std::shared_ptr<nt::VirtualClock> clock = std::make_shared<nt::VirtualClock>();
    std::shared_ptr<fakes::FakeAudioInputLayer> layer = std::make_shared<fakes::FakeAudioInputLayer>();
    std::shared_ptr<fakes::FakeProcessLauncher> launcher =
        std::make_shared<fakes::FakeProcessLauncher>(executor.executor());
    std::shared_ptr<fakes::FakeProcessEnvironment> environment = std::make_shared<fakes::FakeProcessEnvironment>();
    std::shared_ptr<fakes::FakeIdleSleepInhibitor> inhibitor = std::make_shared<fakes::FakeIdleSleepInhibitor>();
    std::shared_ptr<StartJournal> journal = std::make_shared<StartJournal>();
    std::shared_ptr<JournalLogger> logger = std::make_shared<JournalLogger>(journal);
    std::shared_ptr<SourceScript> script = std::make_shared<SourceScript>(SourceScript{journal, {}, {}, {}, {}, {}});
    std::string artifacts = ::testing::TempDir() + "norvalis-engine-start";
    const app::recording_engine::RecordingStartContext context{"meeting-1", "a/b c", "trace-1",
                                                               "2024-01-02T03:04:05.678Z"};
    std::vector<LaneChunk> lanes;
};

// With 16-bit mono audio at 24000 Hz, 4800 bytes are 2400 samples or 100 ms. When the first chunks
// of both lanes have host times, the later lane gets silence for the difference: 41'666'667 ns
// times 24000 per second rounds to 1000 samples, hence 2000 bytes. The earlier lane's chunk comes
// out first, unpadded.
TEST_F(RecordingEngineStartTest, TheLanesAreLinedUpByTheirFirstHostTimes) {
    struct Delivery {
        RecordingAudioSource source;
        std::size_t bytes;
        std::optional<std::int64_t> hostOffsetNs;  // from startHostTime; none: no host time
    };
    const auto mic = RecordingAudioSource::microphone;
    const auto sys = RecordingAudioSource::systemAudio;
    struct Case {
        const char* name;
        std::vector<Delivery> deliveries;
        std::vector<LaneChunk> expected;
        const char* status;
    };
    // Two seconds are 48000 samples or 96000 bytes. Leading silence comes in blocks of at most
    // 16384 bytes: five full blocks make 81920, and the remaining 14080 follow in a sixth.
    std::vector<LaneChunk> twoSecondsLate{captured(sys, 4800)};
    for (int i = 0; i < 5; ++i) twoSecondsLate.push_back(silence(mic, 16384));
    twoSecondsLate.push_back(silence(mic, 14080));
    twoSecondsLate.push_back(captured(mic, 4800));
    // The limits are tested from both sides. 48000 samples apart is still aligned, while 48001
    // gives up and passes both chunks on without silence. For held system audio, 4800 + 4800 +
    // 6784 is exactly 16384 bytes and stays held; two more bytes exceed the limit and release all
    // four chunks, unmerged.
    const std::vector<Case> cases{
        {"system first, microphone 1000 samples later",
         {{sys, 4800, 0}, {mic, 4800, 41'666'667}},
         {captured(sys, 4800), silence(mic, 2000), captured(mic, 4800)},
         "aligned"},
        {"microphone first by 100 ms",
         {{mic, 4800, 0}, {sys, 4800, 100'000'000}},
         {captured(mic, 4800), silence(sys, 4800), captured(sys, 4800)},
         "aligned"},
        {"exactly 48000 samples apart", {{sys, 4800, 0}, {mic, 4800, 2'000'000'000}}, twoSecondsLate, "aligned"},
        {"48001 samples apart abandons alignment",
         {{sys, 4800, 0}, {mic, 4800, 2'000'041'667}},
         {captured(sys, 4800), captured(mic, 4800)},
         "unavailable"},
        {"a system chunk without host time",
         {{sys, 4800, std::nullopt}, {mic, 4800, 0}},
         {captured(sys, 4800), captured(mic, 4800)},
         "unavailable"},
        {"held chunks up to 16384 bytes stay held; the next releases all in order",
         {{sys, 4800, 0}, {sys, 4800, 100'000'000}, {sys, 6784, 200'000'000}, {sys, 2, 300'000'000}},
         {captured(sys, 4800), captured(sys, 4800), captured(sys, 6784), captured(sys, 2)},
         "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lanes.clear();
        // Alignment is decided once per recording, so each case needs a fresh engine. Its start
        // also replaces the handlers in the shared script, which is why the chunk helpers reach
        // the new engine.
        auto engine = makeEngine(startConfig());
        ASSERT_TRUE(startEngine(engine));
        for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
            const auto& d = c.deliveries[i];
            std::optional<std::uint64_t> host;
            if (d.hostOffsetNs) host = startHostTime + static_cast<std::uint64_t>(*d.hostOffsetNs);
            if (d.source == mic) {
                microphoneChunk(d.bytes, host);
            } else {
                systemChunk(d.bytes, host);
            }
            // This check is switched on by the case's name: a holding case whose name does not
            // begin with "held" would skip it. The last delivery is left out because it is the one
            // that causes the release.
            if (i + 1 < c.deliveries.size() && std::string(c.name).starts_with("held")) {
                EXPECT_TRUE(lanes.empty()) << "released after " << i + 1 << " chunks";
            }
        }
        EXPECT_EQ(lanes, c.expected);
        EXPECT_EQ(timelineStatus(engine), c.status);
    }
}

// While the microphone is active but has delivered nothing, the first system chunk waits for its
// host time. The wait is bounded: at 34 ms the chunk is still held, at 35 ms it goes out unchanged
// and alignment is given up, so a silent microphone cannot hold back system audio for longer.
TEST_F(RecordingEngineStartTest, HeldSystemAudioIsReleasedAfter35Milliseconds) {
    auto engine = makeEngine(startConfig());
    ASSERT_TRUE(startEngine(engine));
    systemChunk(4800, startHostTime);
    clock->advance(34ms);
    executor.runUntilIdle();
    EXPECT_TRUE(lanes.empty());
    clock->advance(1ms);
    executor.runUntilIdle();
    EXPECT_EQ(lanes, std::vector<LaneChunk>{captured(RecordingAudioSource::systemAudio, 4800)});
    EXPECT_EQ(timelineStatus(engine), "unavailable");
}

// With one lane not running there is nothing to align, so chunks pass at once. Each is preceded by
// silence of its own size on the other lane, which keeps the two lanes equally long after every
// chunk.
TEST_F(RecordingEngineStartTest, ADisabledOrInactiveLaneIsFilledWithEqualSilence) {
    const auto mic = RecordingAudioSource::microphone;
    const auto sys = RecordingAudioSource::systemAudio;
    struct Case {
        const char* name;
        bool microphone, systemAudio;
        RecordingAudioSource delivered;
    };
    const std::vector<Case> cases{
        {"microphone disabled", false, true, sys},
        {"system audio inactive", true, false, mic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lanes.clear();
        auto engine = makeEngine(startConfig(c.microphone, c.systemAudio));
        ASSERT_TRUE(startEngine(engine));
        const auto other = c.delivered == mic ? sys : mic;
        for (int i = 0; i < 3; ++i) {
            if (c.delivered == mic) {
                microphoneChunk(4800, startHostTime + i * 100'000'000ull);
            } else {
                systemChunk(4800, startHostTime + i * 100'000'000ull);
            }
        }
        std::vector<LaneChunk> expected;
        for (int i = 0; i < 3; ++i) {
            expected.push_back(silence(other, 4800));
            expected.push_back(captured(c.delivered, 4800));
        }
        EXPECT_EQ(lanes, expected);
        // The filled silence counts as samples of its lane, so neither lane has a lead left over:
        // three times 2400 samples on both sides cancel out.
        EXPECT_EQ(read(engine, TestAccess::pendingSamples), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    }
}

// Until system audio is active each microphone chunk already gets equal
// system silence, and the first system chunk then adds leading silence for its
// whole host-time offset: the system lane ends up longer by that offset.
TEST_F(RecordingEngineStartTest, MicrophoneAudioDuringASlowHookIsPaddedTwiceOnTheSystemLane) {
    auto engine = makeEngine(startConfig());
    int hookCalls = 0;
    auto clockRef = clock;
    app::recording_engine::BeforeSourcesStartHook slowSecondHook =
        [&hookCalls, clockRef]() -> rt::Async<std::expected<void, app::support::NorvalisError>> {
        // The first call is for the microphone and returns at once; the second is for system audio
        // and sleeps. That opens a span in which the microphone runs and system audio does not.
        if (++hookCalls == 2) {
            auto sleeping = clockRef->sleepFor(100ms);
            co_await std::move(sleeping);
        }
        co_return std::expected<void, app::support::NorvalisError>{};
    };
    auto started =
        launch(executor, engine->start(
                             context, slowSecondHook, [](app::recording_engine::RecordingPCM) {}, laneRecorder()));
    executor.runUntilIdle();
    // Guards the setup: had the start already ended, the microphone chunk below would meet an
    // active system lane and the test would cover a different path.
    ASSERT_FALSE(started->has_value()) << "the start waits in its second hook";
    microphoneChunk(4800, startHostTime);
    // Wakes the second hook, after which system audio starts and the start ends. The system chunk
    // may be delivered only after this, since its handler does not exist before.
    clock->advance(100ms);
    executor.runUntilIdle();
    ASSERT_TRUE(started->has_value());
    ASSERT_TRUE(**started);
    // This chunk's host time is 100 ms after the microphone's, so 4800 bytes of leading silence go
    // before it, although the microphone chunk has already brought 4800 bytes of silence to this
    // lane.
    systemChunk(4800, startHostTime + 100'000'000);

    const auto mic = RecordingAudioSource::microphone;
    const auto sys = RecordingAudioSource::systemAudio;
    EXPECT_EQ(lanes, (std::vector<LaneChunk>{silence(sys, 4800), captured(mic, 4800), silence(sys, 4800),
                                             captured(sys, 4800)}));
    EXPECT_EQ(timelineStatus(engine), "aligned");
}

// Both lanes deliver 100 ms chunks at their pace, with host times on the
// clock; the microphone then delivers nothing for 2 s (its audio lost, say a
// sound server that dropped it) and goes on at its pace. Its fourth chunk
// after that shows the jump: the 2 s it lost are silence on its lane before
// that chunk, the lanes are as long as each other again, the
// capture service hears of the discontinuity as of a restart's, and the
// silence is logged as the lane's fallback silence.
TEST_F(RecordingEngineStartTest, AMicrophoneThatLostAudioIsFilledWhereItsCaptureJumped) {
    auto engine = makeEngine(startConfig());
    std::vector<std::string> phases;
    app::recording_engine::CaptureDiscontinuityHandler onDiscontinuity =
        [&phases](RecordingAudioSource source,
                  app::recording_engine::RecordingSourceRestartPhase phase) -> rt::Async<void> {
        phases.push_back(std::string(app::support::rawValue(source)) + " " +
                         std::string(app::support::rawValue(phase)));
        co_return;
    };
    // Launched ahead of the start, so that the drain in startEngine runs both and the handler is
    // in place before any chunk arrives.
    launch(executor, engine->setCaptureDiscontinuityHandler(onDiscontinuity));
    ASSERT_TRUE(startEngine(engine));
    // Chunks are delivered before the clock moves, so in step i the virtual clock has advanced by
    // i times 100 ms, the same as the host-time offset. The system chunk goes first and is held in
    // step 0 until the microphone chunk of the same host time shows an offset of zero.
    const auto step = [&](int i, bool microphone) {
        const std::uint64_t host = startHostTime + static_cast<std::uint64_t>(i) * 100'000'000ull;
        systemChunk(4800, host);
        if (microphone) microphoneChunk(4800, host);
        clock->advance(100ms);
        executor.runUntilIdle();
    };
    for (int i = 0; i < 10; ++i) step(i, true);
    // Twenty steps without the microphone are the 2 s of lost audio. The system lane goes on, so
    // its host times and length keep growing meanwhile.
    for (int i = 10; i < 30; ++i) step(i, false);
    for (int i = 30; i < 40; ++i) step(i, true);

    const auto mic = RecordingAudioSource::microphone;
    std::vector<LaneChunk> microphoneLane;
    std::size_t microphoneBytes = 0, systemBytes = 0;
    for (const auto& chunk : lanes) {
        (chunk.source == mic ? microphoneBytes : systemBytes) += chunk.bytes;
        if (chunk.source == mic) microphoneLane.push_back(chunk);
    }
    // Thirteen chunks are the ten before the loss and the first three after it, which pass before
    // the jump is acted on. Here the silence arrives as one 96000-byte chunk, not in 16384-byte
    // blocks like leading silence. In total the microphone lane has 20 times 4800 plus 96000, or
    // 192000 bytes, equal to the 40 system chunks.
    std::vector<LaneChunk> expected(13, captured(mic, 4800));
    expected.push_back(silence(mic, 96000));
    expected.insert(expected.end(), 7, captured(mic, 4800));
    EXPECT_EQ(microphoneLane, expected);
    EXPECT_EQ(microphoneBytes, systemBytes);
    EXPECT_EQ(phases, (std::vector<std::string>{"microphone starting", "microphone finished"}));
    // 96000 bytes at 48000 bytes per second are the 2000 ms given as `stalledMs`; the single entry
    // also shows that the gap was filled once.
    EXPECT_EQ(logger->metadataOf("recording-engine:microphone:fallback-silence"),
              (std::vector<app::observability::LogMetadata>{{{"stalledMs", "2000"}, {"bytes", "96000"}}}));
}

// A pause closes the lanes over the paused span: the first chunks after the
// resume carry host times 10 s later, and no silence goes before them.
TEST_F(RecordingEngineStartTest, ThePausedSpanIsNoGap) {
    auto engine = makeEngine(startConfig());
    ASSERT_TRUE(startEngine(engine));
    const auto step = [&](int i) {
        const std::uint64_t host = startHostTime + static_cast<std::uint64_t>(i) * 100'000'000ull;
        systemChunk(4800, host);
        microphoneChunk(4800, host);
        clock->advance(100ms);
        executor.runUntilIdle();
    };
    for (int i = 0; i < 5; ++i) step(i);
    auto paused = launch(executor, engine->pause());
    executor.runUntilIdle();
    ASSERT_TRUE(paused->has_value() && **paused);
    // The clock moves by the whole pause while the engine is paused, so the engine sees the time
    // pass but gets no chunks for it.
    clock->advance(10s);
    executor.runUntilIdle();
    auto resumed = launch(executor, engine->resume());
    executor.runUntilIdle();
    ASSERT_TRUE(resumed->has_value() && **resumed);
    lanes.clear();
    // Five steps before the pause brought the clock to 0.5 s and the pause to 10.5 s. Step 105 has
    // a host-time offset of 10.5 s, so clock and host times agree again after the resume.
    for (int i = 105; i < 110; ++i) step(i);

    std::vector<LaneChunk> expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back(captured(RecordingAudioSource::systemAudio, 4800));
        expected.push_back(captured(RecordingAudioSource::microphone, 4800));
    }
    // Any silence for the 10 s, on either lane, would show up as an extra entry here; `lanes` was
    // cleared after the resume, so it holds just these five pairs.
    EXPECT_EQ(lanes, expected);
}

// Covers both kinds of failure in one start. "busy" is retryable: the microphone is stopped, 250
// ms are slept and the sequence begins again with the hook. "boom" is not retryable, so the
// microphone that had started by then is stopped along with system audio, and the start fails.
TEST_F(RecordingEngineStartTest, OneRetryPerStartThenTheFailedStartRollsBack) {
    script->microphoneFailures.push_back(app::audio::RetryableAudioStartupError{"busy"});
    script->systemFailures.push_back(
        app::support::NorvalisError{app::support::NorvalisError::preconditionFailed{"boom"}});
    auto engine = makeEngine(startConfig());
    const auto failed = startEngine(engine);
    ASSERT_FALSE(failed);
    // The returned failure has a prefix naming the source, while the metadata of the ":disabled"
    // event below carries the bare reason "boom".
    EXPECT_EQ(failed.error(),
              app::recording_engine::RecordingEngineFailure{app::support::NorvalisError{
                  app::support::NorvalisError::preconditionFailed{"System audio capture failed to start: boom"}}});

    // Power-save messages are left out of the order and checked by their metadata further down, so
    // this test does not fix where they fall between the source calls.
    std::vector<std::string> order;
    for (const auto& line : journal->lines)
        if (!line.starts_with("recording-engine:power-save")) order.push_back(line);
    EXPECT_EQ(order, (std::vector<std::string>{"hook", "microphone start", "recording-engine:microphone:disabled",
                                               "microphone stop", "sleep 250000000", "hook", "microphone start", "hook",
                                               "system-audio start", "recording-engine:system-audio:disabled",
                                               "microphone stop", "system-audio stop"}));
    EXPECT_EQ(logger->metadataOf("recording-engine:microphone:disabled"),
              (std::vector<app::observability::LogMetadata>{{{"reason", "busy"}, {"source", "start"}}}));
    EXPECT_EQ(logger->metadataOf("recording-engine:system-audio:disabled"),
              (std::vector<app::observability::LogMetadata>{{{"reason", "boom"}, {"source", "start"}}}));
    EXPECT_EQ(logger->metadataOf("recording-engine:power-save:started"),
              (std::vector<app::observability::LogMetadata>{{{"mode", "idle-system-sleep-disabled"}}}));
    EXPECT_EQ(logger->metadataOf("recording-engine:power-save:stopped"),
              (std::vector<app::observability::LogMetadata>{{{"reason", "recording-start-failed"}}}));
    // The rollback has to release the sleep hold as well; a token left here would keep the system
    // awake with no recording running.
    EXPECT_TRUE(inhibitor->heldTokens().empty());
    // The start event is logged for a successful start alone. The later check in this test can
    // therefore expect exactly one entry, although two starts were made.
    EXPECT_TRUE(logger->metadataOf("recording-engine:start").empty());

    EXPECT_FALSE(read(engine, TestAccess::running));
    EXPECT_EQ(read(engine, TestAccess::startupGeneration), std::nullopt);
    EXPECT_FALSE(read(engine, TestAccess::activeContext).has_value());

    // A second retryable failure in the next start is retried once more: the
    // retry belongs to the start.
    script->systemFailures.push_back(app::audio::RetryableAudioStartupError{"again"});
    ASSERT_TRUE(startEngine(engine));
    EXPECT_TRUE(read(engine, TestAccess::running));
    EXPECT_EQ(read(engine, TestAccess::activeContext), context);
    EXPECT_EQ(logger->metadataOf("recording-engine:start"),
              (std::vector<app::observability::LogMetadata>{{{"meetingID", "meeting-1"},
                                                             {"sessionID", "a/b c"},
                                                             {"traceID", "trace-1"},
                                                             {"sampleRate", "24000"},
                                                             {"channels", "1"},
                                                             {"systemAudioActive", "true"},
                                                             {"durability", "source-only"}}}));
    // The hold of the failed start was released, so the one token here belongs to the recording
    // that is now running.
    EXPECT_EQ(inhibitor->heldTokens().size(), 1u);
}

// The microphone's failure uses up the start's one retry, so a retryable failure of the other
// source ends the start. The retryable error is handed back as it is, without the prefix that a
// NorvalisError gets, and the count of one shows that system audio was not tried again.
TEST_F(RecordingEngineStartTest, ASecondRetryableFailureInOneStartIsNotRetried) {
    script->microphoneFailures.push_back(app::audio::RetryableAudioStartupError{"busy"});
    script->systemFailures.push_back(app::audio::RetryableAudioStartupError{"still busy"});
    auto engine = makeEngine(startConfig());
    const auto failed = startEngine(engine);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              app::recording_engine::RecordingEngineFailure{app::audio::RetryableAudioStartupError{"still busy"}});
    EXPECT_EQ(std::count(journal->lines.begin(), journal->lines.end(), "system-audio start"), 1);
}

// A system source can exit while its start reports success, and the start must fail all the same.
// An authorization or device-access exit is returned unchanged so that a caller can recognise its
// kind; another kind, or none, becomes a general error that carries the exit code in its text.
TEST_F(RecordingEngineStartTest, ASystemAudioExitDuringStartupFailsTheStart) {
    struct Case {
        std::optional<app::audio::SystemAudioFailureKind> kind;
        app::recording_engine::RecordingEngineFailure expected;
    };
    const app::audio::SystemAudioStreamExit denied{1, app::audio::SystemAudioFailureKind::authorizationOrDeviceAccess};
    const std::vector<Case> cases{
        {app::audio::SystemAudioFailureKind::authorizationOrDeviceAccess, denied},
        {app::audio::SystemAudioFailureKind::captureSetup,
         app::support::NorvalisError{app::support::NorvalisError::preconditionFailed{
             "System audio capture exited during startup with code 1"}}},
        {std::nullopt, app::support::NorvalisError{app::support::NorvalisError::preconditionFailed{
                           "System audio capture exited during startup with code 1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind ? std::string(app::support::rawValue(*c.kind)) : "no kind");
        // Replaces the script's exit for each case, since a start does not consume it.
        script->exitDuringSystemStart = app::audio::SystemAudioStreamExit{1, c.kind};
        auto engine = makeEngine(startConfig());
        const auto failed = startEngine(engine);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), c.expected);
        EXPECT_FALSE(read(engine, TestAccess::running));
    }
}

// The microphone is disabled so that system chunks are not held for alignment. A sample value of
// 1000 is 1000 / 32768 = 0.030518 of full scale, printed as "0.03052" for both RMS and peak. The
// 80 zero chunks of 100 ms each add up to the 8000 ms reported.
TEST_F(RecordingEngineStartTest, SystemAudioSilenceIsReportedWithFiveDecimals) {
    auto engine = makeEngine(startConfig(false, true));
    ASSERT_TRUE(startEngine(engine));
    systemChunk(4800, std::nullopt, 1000);
    for (int i = 0; i < 80; ++i) systemChunk(4800, std::nullopt, 0);
    systemChunk(4800, std::nullopt, 1000);

    std::vector<std::pair<std::string, app::observability::LogMetadata>> silenceEvents;
    // The prefix also matches the ":disabled" event, which concerns starting the source and not
    // its signal, so it is filtered out.
    for (const auto& entry : logger->entries)
        if (entry.message.starts_with("recording-engine:system-audio:") && !entry.message.ends_with(":disabled"))
            silenceEvents.emplace_back(entry.message, entry.metadata);
    // Exact equality also fixes the number of events: one for the first signal, one warning during
    // the silence and one when the signal returns. The warning is not repeated for each quiet
    // chunk.
    const std::vector<std::pair<std::string, app::observability::LogMetadata>> expected{
        {"recording-engine:system-audio:signal-observed",
         {{"sessionID", "a/b c"}, {"systemRMS", "0.03052"}, {"systemPeak", "0.03052"}}},
        {"recording-engine:system-audio:silent",
         {{"diagnosis", "system-source-streaming-near-silence"},
          {"consecutiveMs", "8000"},
          {"warningEvents", "1"},
          {"systemRMS", "0.00000"},
          {"systemPeak", "0.00000"},
          {"silenceThresholdRMS", "0.00010"},
          {"action", "if-remote-audio-is-playing-check-system-audio-permission-or-output-source"}}},
        {"recording-engine:system-audio:signal-restored",
         {{"previousSilentMs", "8000"}, {"warningEvents", "1"}, {"systemRMS", "0.03052"}, {"systemPeak", "0.03052"}}},
    };
    EXPECT_EQ(silenceEvents, expected);
}

// Uses the hold directly, without an engine. Begin and end are both idempotent: the second begin
// takes no further token and the second end releases and logs nothing. All four calls are made
// before the executor runs, so the pairing must hold even when the work is still queued.
TEST_F(RecordingEngineStartTest, PowerSaveIsBegunOnceAndEndedOnce) {
    app::recording_engine::capture::IdleSleepHold hold(executor.executor(), inhibitor, logger);
    hold.begin();
    hold.begin();
    hold.end("recording-stop");
    hold.end("recording-stop");
    executor.runUntilIdle();
    EXPECT_EQ(inhibitor->beginReasons(), std::vector<std::string>{"Velmora Norvalis active recording"});
    EXPECT_EQ(inhibitor->endedTokens(), std::vector<fakes::FakeIdleSleepInhibitor::Token>{1});
    EXPECT_EQ(logger->metadataOf("recording-engine:power-save:started").size(), 1u);
    EXPECT_EQ(logger->metadataOf("recording-engine:power-save:stopped"),
              (std::vector<app::observability::LogMetadata>{{{"reason", "recording-stop"}}}));
}

TEST_F(RecordingEngineStartTest, AStoppedSystemAudioSourceDeliversNothingAndItsLaneIsFilled) {
    auto engine = makeEngine(startConfig());
    ASSERT_TRUE(startEngine(engine));
    // Keeps the handler given to the source before it is stopped, to play a chunk that was already
    // on its way when the stop happened.
    auto stale = script->systemChunk;
    launch(executor,
           engine->isolated(TestAccess::stopSystemAudio,
                            std::shared_ptr<app::recording_engine::DefaultRecordingEngineSystemAudioCapture>{}));
    executor.runUntilIdle();
    EXPECT_FALSE(read(engine, TestAccess::systemAudioActive));
    lanes.clear();
    // The chunk is well formed and would be delivered if the source were still active. The engine
    // must drop it because of the stop, not because of its content.
    stale(samplesOf(4800, 100), startHostTime);
    executor.runUntilIdle();
    EXPECT_TRUE(lanes.empty()) << "a chunk of a stopped source reached the handler";
    // With system audio inactive the microphone lane carries on alone, and silence of the same
    // size goes to the system lane before each of its chunks.
    microphoneChunk(4800, startHostTime);
    EXPECT_EQ(lanes, (std::vector<LaneChunk>{silence(RecordingAudioSource::systemAudio, 4800),
                                             captured(RecordingAudioSource::microphone, 4800)}));
}

// The flag follows the sources that are running. The first case also fixes that a start with both
// sources switched off succeeds and starts none of them.
TEST_F(RecordingEngineStartTest, TheStartEventTellsWhetherSystemAudioIsActive) {
    struct Case {
        bool microphone, systemAudio;
        const char* active;
        std::vector<std::string> sourceStarts;
    };
    const std::vector<Case> cases{
        {false, false, "false", {}},
        {true, false, "false", {"microphone start"}},
        {false, true, "true", {"system-audio start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.microphone) + "/" + std::to_string(c.systemAudio));
        // Journal and logger belong to the fixture and would otherwise still hold the previous
        // case's lines, breaking the check for exactly one start event.
        journal->lines.clear();
        logger->entries.clear();
        auto engine = makeEngine(startConfig(c.microphone, c.systemAudio));
        ASSERT_TRUE(startEngine(engine));
        const auto events = logger->metadataOf("recording-engine:start");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at("systemAudioActive"), c.active);
        std::vector<std::string> starts;
        for (const auto& line : journal->lines)
            if (line.ends_with(" start")) starts.push_back(line);
        EXPECT_EQ(starts, c.sourceStarts);
    }
}

// Matched samples are removed from both lanes in whole blocks of 240. After 1000 microphone and
// 700 system samples, 700 match, of which 480 go, leaving 520 and 220. Another 300 system samples
// make it 520 to 520: again 480 go and 40 stay on each side.
TEST_F(RecordingEngineStartTest, PendingSamplesKeepOnlyTheLeadCappedAtSixSeconds) {
    using Lane = RecordingAudioSource;
    struct Step {
        Lane lane;
        std::int64_t samples;
        std::pair<std::int64_t, std::int64_t> pending;  // microphone, system audio
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"matched samples go in multiples of 240",
         {{Lane::microphone, 1000, {1000, 0}},
          {Lane::systemAudio, 700, {520, 220}},
          {Lane::systemAudio, 300, {40, 40}}}},
        {"a lane leads by at most six seconds",
         {{Lane::systemAudio, 200'000, {0, 144'000}}, {Lane::systemAudio, 1, {0, 144'000}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine is not started: the samples are recorded straight through the test access, so
        // the counts come from these steps alone.
        auto engine = makeEngine(startConfig());
        for (const auto& step : c.steps) {
            // Recording and reading happen in one isolated call, so no other work of the engine
            // can change the counts in between.
            const auto pending = read(engine, [step](DefaultRecordingEngine& e) {
                std::invoke(TestAccess::recordLaneSamples, e, step.samples, step.lane);
                return TestAccess::pendingSamples(e);
            });
            EXPECT_EQ(pending, step.pending);
        }
    }
}

// Asks for 70 small sizes, 2 to 140 bytes, then the full 16384-byte block and a negative size. All
// get a buffer of the requested length, the negative one an empty buffer, but the cache stops at
// 64 entries. Sizes beyond the bound are still served, just not kept.
TEST_F(RecordingEngineStartTest, ZeroBuffersAreServedAlwaysButCachedBoundedly) {
    auto engine = makeEngine(startConfig());
    const auto served = read(engine, [](DefaultRecordingEngine& e) {
        std::vector<std::size_t> sizes;
        for (std::int64_t bytes = 2; bytes <= 2 * 70; bytes += 2)
            sizes.push_back(std::invoke(TestAccess::zeroChunk, e, bytes).size());
        sizes.push_back(std::invoke(TestAccess::zeroChunk, e, 16384).size());
        sizes.push_back(std::invoke(TestAccess::zeroChunk, e, -4).size());
        return std::make_pair(sizes, TestAccess::zeroChunkCacheSize(e));
    });
    std::vector<std::size_t> expected;
    for (std::size_t bytes = 2; bytes <= 2 * 70; bytes += 2) expected.push_back(bytes);
    expected.push_back(16384);
    expected.push_back(0);
    EXPECT_EQ(served.first, expected);
    // The full block has its place among the 64 although it was requested after more than 63 other
    // sizes.
    EXPECT_EQ(served.second, 64u) << "63 other sizes and the full block";
}

// The offset is the absolute difference of two host times, scaled by the timebase to nanoseconds
// and then to samples. It has no sign, so a caller has to compare the times itself to learn which
// came first. None is returned when no meaningful count exists, which a caller must not take for
// an offset of zero.
TEST(RecordingEngineHostTimeTest, OffsetsAreRoundedAndAnUnusableTimebaseGivesNone) {
    struct Case {
        const char* name;
        std::uint64_t a, b;
        std::int64_t rate;
        std::optional<app::recording_engine::HostTimebase> timebase;
        std::optional<std::int64_t> expected;
    };
    // Rounding is tried at the half: 62'500 ns at 8000 Hz is exactly 0.5 and gives 1, while 62'499
    // gives 0. With a 125/3 timebase, 3'000'000 ticks are 125 ms or 3000 samples. In the last case
    // about 1.8e19 ns at 2e9 Hz make some 3.7e19 samples, more than a signed 64-bit count can
    // hold.
    const std::vector<Case> cases{
        {"41.666667 ms at 24000 Hz", 41'666'667, 0, 24000, app::recording_engine::HostTimebase{}, 1000},
        {"either order", 0, 41'666'667, 24000, app::recording_engine::HostTimebase{}, 1000},
        {"half a sample rounds away from zero", 62'500, 0, 8000, app::recording_engine::HostTimebase{}, 1},
        {"just under half rounds down", 62'499, 0, 8000, app::recording_engine::HostTimebase{}, 0},
        {"a 125/3 timebase", 3'000'000, 0, 24000, app::recording_engine::HostTimebase{125, 3}, 3000},
        {"no timebase", 1'000'000, 0, 24000, std::nullopt, std::nullopt},
        {"zero numerator", 1'000'000, 0, 24000, app::recording_engine::HostTimebase{0, 1}, std::nullopt},
        {"zero denominator", 1'000'000, 0, 24000, app::recording_engine::HostTimebase{1, 0}, std::nullopt},
        {"no rate", 1'000'000, 0, 0, app::recording_engine::HostTimebase{}, std::nullopt},
        {"beyond 2^63 samples", ~0ull, 0, 2'000'000'000, app::recording_engine::HostTimebase{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::recording_engine::capture::hostTimeOffsetSamples(c.a, c.b, c.rate, c.timebase), c.expected);
    }
}

}  // namespace
