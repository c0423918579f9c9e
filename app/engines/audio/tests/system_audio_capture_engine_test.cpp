/*
 * Exercises SystemAudioCaptureEngine against real child processes: the fixture writes small shell
 * scripts as helpers, and the tests start, stop or probe them through the engine and check what
 * reached the handlers and the log. Helper stdout carries PCM in a stream run and JSON in a probe,
 * while stderr carries log lines from which the engine also takes the format and the timeline.
 * Results come from other threads, so tests wait for a condition before they read them. One test
 * drives the throttle for helper log lines alone, with made-up times.
 */
#include "norvalis/app/audio/system_audio_capture_engine.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "helper_log_throttle.hpp"
#include "norvalis/app/audio/pcm.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/observability/diagnostics_policy.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace {

namespace app = norvalis::app;
namespace rt = norvalis::app::runtime;
using namespace std::chrono_literals;
using Engine = app::audio::SystemAudioCaptureEngine;
using SystemAudioEnvironment = norvalis::app::ports::EnvironmentMap;

// Handlers and log entries can arrive after an awaited call has returned, so tests wait here
// instead of asserting at once.
bool systemAudioEventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return norvalis::support::testing::eventually(condition, limit, 2ms);
}

// A process id that has been reaped (or at least is no zombie of ours).
bool isGoneOrNotDefunct(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // No stat file means the kernel no longer knows the pid, so it was reaped.
    if (!stat) return true;
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name in parentheses, and the name may itself contain a
    // parenthesis, so the last one is searched. In "42 (perl) Z 1" it is at index 8 and the state
    // at 10.
    const auto close = all.rfind(')');
    // Only state Z, a child that ended but was not waited for, gives false; a process still
    // running gives true.
    return close == std::string::npos || all.size() < close + 3 || all[close + 2] != 'Z';
}

// What one run hands to its handlers.
struct SystemAudioRun {
    // Guards the vectors below, which handlers fill while the test thread reads.
    std::mutex mutex;
    std::vector<Engine::Bytes> chunks;
    std::vector<std::optional<std::uint64_t>> hostTimes;
    std::vector<app::audio::SystemAudioStreamExit> exits;

    // Chunk and host time are pushed under one lock, so index i names the same delivery in both
    // vectors. The lambda holds a plain this, so the run must outlive its use by the engine.
    Engine::TimedChunkHandler timed() {
        return [this](Engine::Bytes pcm, std::optional<std::uint64_t> hostTime) {
            std::lock_guard lock(mutex);
            chunks.push_back(std::move(pcm));
            hostTimes.push_back(hostTime);
        };
    }
    Engine::ChunkHandler untimed() {
        return [this](Engine::Bytes pcm) {
            std::lock_guard lock(mutex);
            chunks.push_back(std::move(pcm));
        };
    }
    Engine::ExitHandler exit() {
        return [this](app::audio::SystemAudioStreamExit e) {
            std::lock_guard lock(mutex);
            exits.push_back(e);
        };
    }
    // Takes the mutex itself, which is not recursive: call it before locking run.mutex, never
    // while holding it.
    std::size_t exitCount() {
        std::lock_guard lock(mutex);
        return exits.size();
    }
};

// Real sleeps, but an uptime that stands still: the engine's throughput
// estimate needs a second of uptime between reads, which a slow machine can
// otherwise reach and then resample what a test expects to pass unchanged.
class StillUptimeClock final : public norvalis::app::ports::Clock {
public:
    // Constant, so the uptime between any two reads is zero and no rate can be measured.
    std::chrono::nanoseconds uptime() const override { return std::chrono::nanoseconds{1}; }
    std::chrono::nanoseconds continuous() const override { return real_.continuous(); }
    std::chrono::system_clock::time_point wall() const override { return real_.wall(); }
    // Sleeps stay real, so timers such as the wait for a timeline still expire.
    rt::Async<bool> sleepFor(std::chrono::nanoseconds duration) override { return real_.sleepFor(duration); }
    rt::Async<bool> sleepForContinuous(std::chrono::nanoseconds duration) override {
        return real_.sleepForContinuous(duration);
    }

private:
    norvalis::app::linux_clock::SystemClock real_;
};

class SystemAudioEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/norvalis-system-audio-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
        const std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement. The text is then written out,
        // and no open writer makes the kernel refuse to execute the file.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Reads clock and checkLimit at the time of the call, so a test changes them before it builds
    // an engine.
    Engine::Services services(SystemAudioEnvironment environment = {}) {
        Engine::Services s;
        s.actors = runtime.actors();
        s.io = runtime.io();
        s.blocking = runtime.blocking();
        s.processLauncher = std::make_shared<norvalis::app::linux_proc::PosixProcessLauncher>(runtime.io());
        s.clock = clock;
        s.environment = std::make_shared<norvalis::app::fakes::FakeProcessEnvironment>(std::move(environment));
        s.installedHelperPath = std::nullopt;
        s.checkTimeLimit = checkLimit;
        return s;
    }

    // The target rate is 24000 Hz, so without a declared or measured rate PCM passes unchanged.
    std::shared_ptr<Engine> makeEngine(std::optional<std::string> helperPath, SystemAudioEnvironment environment = {}) {
        return std::make_shared<Engine>(services(std::move(environment)), Engine::Config{std::move(helperPath), 24000},
                                        log);
    }

    template <class T>
    T await(rt::Async<T> body) {
        return norvalis::app::testing::blockOn(runtime.actors(), std::move(body));
    }

    // Declared first and so destroyed last of these members, after the clock and the log that were
    // handed to engines using it.
    rt::Runtime runtime;
    std::shared_ptr<norvalis::app::ports::Clock> clock = std::make_shared<norvalis::app::linux_clock::SystemClock>();
    std::shared_ptr<app::observability::CollectingLogger> log =
        std::make_shared<app::observability::CollectingLogger>();
    std::string dir;
    // Limit for a permission probe; the test with a hanging helper lowers it so that the limit is
    // reached sooner.
    std::chrono::nanoseconds checkLimit = 5s;
};

// Follows a timed run end to end. The helper declares 48000 Hz, so its 48,000 little-endian 16-bit
// samples (96,000 bytes) are resampled 2:1 to 24,000 samples (48,000 bytes). The timeline line
// arrives half a second before the PCM, so the first chunk already has a stamp.
TEST_F(SystemAudioEngineTest, ATimedRunOfA48kHzHelperDeliversExactly24kHzChunksStampedFromTheTimeline) {
    const auto helper = script("helper", R"(
printf '[ostrel] format sampleRate=48000.0 channels=2 interleaved=true decoder=raw-float-pcm minFrames=128 maxFrames=512 queueCapacity=256\n' >&2
printf '[ostrel] captureTimeline hostTime=1000000\n' >&2
sleep 0.5
perl -e 'print pack("s<", 8192) x 48000'
sleep 0.2
exit 0)");
    auto engine = makeEngine(helper);
    SystemAudioRun run;
    ASSERT_TRUE(await(engine->startTimed(run.timed(), {}, run.exit())));
    ASSERT_TRUE(systemAudioEventually([&] { return run.exitCount() == 1; }));
    // Waits for the log entry too, since it may follow the exit handler.
    ASSERT_TRUE(systemAudioEventually([&] { return log->named("system-audio:terminated").size() == 1; }));

    std::lock_guard lock(run.mutex);
    EXPECT_EQ(run.exits[0], (app::audio::SystemAudioStreamExit{0, std::nullopt}));
    std::size_t total = 0;
    std::vector<float> samples;
    for (std::size_t i = 0; i < run.chunks.size(); ++i) {
        const auto& chunk = run.chunks[i];
        EXPECT_FALSE(chunk.empty());
        EXPECT_EQ(chunk.size() % 2, 0u);
        // Two bytes make a sample. Stamps derive from the count already delivered: after 2,400
        // samples the next chunk is due at 1,000,000 + 2,400 x 1e9 / 24000 = 101,000,000 ns.
        // Counting from the start keeps rounding errors from adding up.
        const std::uint64_t before = total / 2;
        ASSERT_TRUE(run.hostTimes[i].has_value()) << i;
        EXPECT_EQ(*run.hostTimes[i], 1'000'000 + static_cast<std::uint64_t>(std::llround(before * 1e9 / 24000))) << i;
        total += chunk.size();
        const auto decoded = app::audio::pcm::decodeFloats(chunk);
        samples.insert(samples.end(), decoded.begin(), decoded.end());
    }
    // Exactly half the input, so the samples a resampler holds back for its window were flushed at
    // the end of the run.
    EXPECT_EQ(total, 48'000u);
    ASSERT_EQ(samples.size(), 24'000u);
    // The edges see the silence before and after the run.
    for (std::size_t i = 32; i + 32 < samples.size(); ++i) {
        ASSERT_NEAR(static_cast<int>(app::audio::pcm::encodeSample(samples[i])), 8192, 1) << i;
    }

    ASSERT_TRUE(systemAudioEventually([&] { return log->named("system-audio:sample-rate").size() == 1; }));
    const auto rate = log->named("system-audio:sample-rate");
    EXPECT_EQ(rate[0].metadata, (app::observability::LogMetadata{{"inputRate", "48000.0"},
                                                                 {"targetRate", "24000.0"},
                                                                 {"reason", "helper-log"},
                                                                 {"sampleRateSource", "declared-format"},
                                                                 {"sampleRateLocked", "true"}}));
    // The timeline line is used for stamps and kept out of the log, which leaves the format line
    // as the one helper-log entry.
    for (const auto& e : log->named("system-audio:helper-log")) {
        EXPECT_EQ(e.metadata.at("message").find("captureTimeline"), std::string::npos);
    }
    EXPECT_EQ(log->named("system-audio:helper-log").size(), 1u);
    const auto terminated = log->named("system-audio:terminated");
    // The helper ended without a stop, so even code 0 counts as unexpected and is logged as a
    // warning.
    EXPECT_EQ(terminated[0].level, app::observability::LogLevel::warn);
    EXPECT_EQ(terminated[0].metadata, (app::observability::LogMetadata{{"code", "0"}, {"expected", "false"}}));
    EXPECT_EQ(log->named("system-audio:start")[0].metadata, (app::observability::LogMetadata{{"helperPath", helper}}));
}

// The exit carries a failure kind only if two things agree: a process-tap line with this
// particular code, and a status other than 0. Code -50 with status 1, and the matching line with
// status 0, both give no kind.
TEST_F(SystemAudioEngineTest, OnlyARefusedPermissionLineWithAFailureStatusReachesTheExitHandler) {
    const struct {
        std::string line;
        int status;
        std::optional<app::audio::SystemAudioFailureKind> kind;
    } cases[] = {
        {"[ostrel] stream failed: AudioHardwareCreateProcessTap failed: 560492391", 1,
         app::audio::SystemAudioFailureKind::authorizationOrDeviceAccess},
        {"[ostrel] stream failed: AudioHardwareCreateProcessTap failed: -50", 1, std::nullopt},
        {"[ostrel] stream failed: Unsupported system audio stream format", 1, std::nullopt},
        {"[ostrel] stream failed: AudioHardwareCreateProcessTap failed: 560492391", 0, std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto helper = script("failing-" + std::to_string(index++),
                                   "printf '%s\\n' '" + c.line + "' >&2\nexit " + std::to_string(c.status));
        auto engine = makeEngine(helper);
        SystemAudioRun run;
        ASSERT_TRUE(await(engine->start(run.untimed(), {}, run.exit())));
        ASSERT_TRUE(systemAudioEventually([&] { return run.exitCount() == 1; })) << c.line;
        EXPECT_EQ(run.exits[0], (app::audio::SystemAudioStreamExit{c.status, c.kind})) << c.line << " " << c.status;
        // The log collects over all cases, so the search goes by message and not by count.
        ASSERT_TRUE(systemAudioEventually([&] {
            for (const auto& e : log->named("system-audio:helper-log")) {
                if (e.metadata.at("message") == c.line) return true;
            }
            return false;
        })) << c.line;
    }
}

// The three bytes hold one whole sample, {1, 2}, which is delivered; the third is half a sample
// and is only reported, as bytes 1.
TEST_F(SystemAudioEngineTest, AnExitDeliversWholeSamplesReportsTheOddByteAndCutsAnOverlongLine) {
    const auto helper = script("partial", R"(
printf '\001\002\003'
perl -e 'print STDERR "[ostrel] " . ("x" x 69991) . "\n"'
exit 0)");
    auto engine = makeEngine(helper);
    SystemAudioRun run;
    ASSERT_TRUE(await(engine->start(run.untimed(), {}, run.exit())));
    ASSERT_TRUE(systemAudioEventually([&] { return run.exitCount() == 1; }));
    {
        std::lock_guard lock(run.mutex);
        ASSERT_EQ(run.chunks.size(), 1u);
        EXPECT_EQ(run.chunks[0], (Engine::Bytes{1, 2}));
    }
    const auto partial = log->named("system-audio:terminal-partial-pcm");
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].level, app::observability::LogLevel::warn);
    EXPECT_EQ(partial[0].metadata, (app::observability::LogMetadata{{"bytes", "1"}}));

    ASSERT_TRUE(systemAudioEventually([&] { return !log->named("system-audio:helper-log").empty(); }));
    // An overlong line must not be logged in pieces: the wait shows that the remaining 4,464
    // characters give no second entry.
    EXPECT_TRUE(norvalis::support::testing::holds_for(
        [&] { return log->named("system-audio:helper-log").size() == 1u; }, 50ms));
    const auto lines = log->named("system-audio:helper-log");
    ASSERT_EQ(lines.size(), 1u);
    // The prefix is 9 characters, so the line has 70,000; the first 65,536 are kept and the marker
    // is added after them.
    const std::string expected = ("[ostrel] " + std::string(69991, 'x')).substr(0, 65536) + " [truncated]";
    EXPECT_EQ(lines[0].metadata.at("message"), expected);
}

TEST_F(SystemAudioEngineTest, HelperLinesAreLoggedByKindAndRepeatsAreCountedNotWritten) {
    // Speech with pauses: the helper reports every return of sound, with
    // blank lines between, faster than anyone could read.
    const auto helper = script("chatty", R"(
i=0
while [ $i -lt 300 ]; do
  printf '[ostrel] signalRestored silentCallbackStreak=3 rms=0.10000000 peak=0.20000000\n\n   \n' >&2
  i=$((i+1))
done
printf '[ostrel] callbackStats count=200 avgFrames=480.00\n' >&2
printf '[ostrel] callbackWork callbacks=1 workerWrites=1 workerIdleWakeups=0 failure=0\n' >&2
exit 0)");
    auto engine = makeEngine(helper);
    SystemAudioRun run;
    ASSERT_TRUE(await(engine->start(run.untimed(), {}, run.exit())));
    ASSERT_TRUE(systemAudioEventually([&] { return run.exitCount() == 1; }));
    // The count of held-back lines is written when the run ends and may follow the exit handler,
    // so its presence is awaited.
    const auto heldBackReported = [&] {
        for (const auto& e : log->named("system-audio:helper-log")) {
            if (e.metadata.contains("repeats")) return true;
        }
        return false;
    };
    ASSERT_TRUE(systemAudioEventually(heldBackReported));

    std::map<std::string, std::vector<app::observability::LogMetadata>> byKind;
    for (const auto& e : log->named("system-audio:helper-log")) {
        // What the log file keeps of the event says which line it was.
        const auto kept =
            app::observability::VelmoraNorvalisDiagnosticsPolicy::capture().sanitizedMetadata(e.message, e.metadata);
        ASSERT_TRUE(kept.contains("helperLine")) << e.metadata.at("message");
        EXPECT_EQ(kept.at("helperLine"), e.metadata.at("helperLine"));
        byKind[e.metadata.at("helperLine")].push_back(kept);
    }
    // The first return of sound, then the 299 held back, counted at the end of the run.
    ASSERT_EQ(byKind["signalRestored"].size(), 2u);
    EXPECT_FALSE(byKind["signalRestored"][0].contains("repeats"));
    EXPECT_EQ(byKind["signalRestored"][1].at("repeats"), "299");
    EXPECT_EQ(byKind["callbackStats"].size(), 1u);
    EXPECT_EQ(byKind["callbackWork"].size(), 1u);
    // Blank and whitespace-only lines produced no kind of their own. The lookups above use three
    // distinct keys, so they cannot hide a fourth.
    EXPECT_EQ(byKind.size(), 3u);
}

// The kind is the first word after the prefix if it is a known one, and the two words "stream
// failed" become streamFailed. The joined spelling in the input falls to other, like unknown words
// and lines without the prefix.
TEST(HelperLogThrottle, KindsAreTheHelpersWordsAndRepeatsPassOncePerWindow) {
    using Throttle = app::audio::HelperLogThrottle;
    EXPECT_EQ(Throttle::kindOf("[ostrel] format sampleRate=48000.0 channels=2"), "format");
    EXPECT_EQ(Throttle::kindOf("[ostrel] decoder=raw-float-pcm reason=x"), "decoder");
    EXPECT_EQ(Throttle::kindOf("[ostrel] stream failed: System audio server was lost: 11"), "streamFailed");
    EXPECT_EQ(Throttle::kindOf("[ostrel] streamFailed"), "other");
    EXPECT_EQ(Throttle::kindOf("[ostrel] somethingNew x=1"), "other");
    EXPECT_EQ(Throttle::kindOf("not the helper"), "other");

    Throttle throttle;
    const std::string line = "[ostrel] signalRestored silentCallbackStreak=1";
    EXPECT_TRUE(throttle.admit(line, 0s));
    EXPECT_FALSE(throttle.admit(line, 1s));
    EXPECT_FALSE(throttle.admit(line, 9s));
    // Ten seconds after the last admitted line the window is over; the lines refused at 1 s and 9
    // s are reported with this one.
    const auto next = throttle.admit(line, 10s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->repeats, 2u);
    // Failures and the closing line are never held back.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(throttle.admit("[ostrel] stream failed: x", 11s));
        EXPECT_TRUE(throttle.admit("[ostrel] callbackWork callbacks=1", 11s));
    }
    // Only 2 s after the line admitted at 10 s, so it is held back and left for takeHeldBack,
    // which clears the count as it reports it.
    EXPECT_FALSE(throttle.admit(line, 12s));
    const auto held = throttle.takeHeldBack();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].repeats, 1u);
    EXPECT_EQ(held[0].lastLine, line);
    EXPECT_TRUE(throttle.takeHeldBack().empty());
}

// exec replaces the shell, so the process that the engine signals is perl itself, which ignores
// TERM. Stop must therefore go on to a kill, and its log entry must report the child as reaped.
TEST_F(SystemAudioEngineTest, StopKillsAChildThatIgnoresTerminationAndReapsIt) {
    // The pid file appears only once the TERM handler is set: a loaded machine
    // can take far longer than any fixed wait to start perl.
    const auto helper = script("stubborn", "exec perl -e '$SIG{TERM}=\"IGNORE\"; open(my $f, \">\", \"" + dir +
                                               "/pid.tmp\"); print $f $$; close($f); rename(\"" + dir +
                                               "/pid.tmp\", \"" + dir + "/pid\"); sleep 100'");
    auto engine = makeEngine(helper);
    SystemAudioRun run;
    ASSERT_TRUE(await(engine->start(run.untimed(), {}, run.exit())));
    // The pid is written under another name and renamed after closing, so once this path exists it
    // holds the whole number.
    ASSERT_TRUE(systemAudioEventually([&] { return std::filesystem::exists(dir + "/pid"); }, 60s));
    pid_t pid = 0;
    std::ifstream(dir + "/pid") >> pid;
    ASSERT_GT(pid, 0);

    await(engine->stop());
    const auto entries = log->entries();
    std::vector<std::string> names;
    for (const auto& e : entries) {
        if (e.message.starts_with("system-audio:stop")) names.push_back(e.message);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"system-audio:stop:forced", "system-audio:stop"}));
    EXPECT_EQ(log->named("system-audio:stop:forced")[0].metadata,
              (app::observability::LogMetadata{{"exited", "true"}, {"signalSent", "true"}}));
    EXPECT_EQ(log->named("system-audio:stop")[0].metadata, (app::observability::LogMetadata{{"reaped", "true"}}));
    EXPECT_TRUE(systemAudioEventually([&] { return isGoneOrNotDefunct(pid); }));
    // A requested stop does not call the exit handler.
    EXPECT_EQ(run.exitCount(), 0u);
}

// Two threads stop one running child at once. sleep ends on TERM, so no forced step may appear,
// and both calls must return.
TEST_F(SystemAudioEngineTest, ConcurrentStopsOfAnObedientChildShareOneQuietSequence) {
    const auto helper = script("obedient", "exec sleep 100");
    auto engine = makeEngine(helper);
    SystemAudioRun run;
    ASSERT_TRUE(await(engine->start(run.untimed(), {}, run.exit())));
    std::thread other([&] { await(engine->stop()); });
    await(engine->stop());
    other.join();

    EXPECT_TRUE(
        norvalis::support::testing::holds_for([&] { return log->named("system-audio:stop:forced").empty(); }, 100ms));
    // The second stop either joins the running sequence or, when the child
    // was already reaped, finds the engine idle: never a second sequence.
    const auto stops = log->named("system-audio:stop");
    ASSERT_GE(stops.size(), 1u);
    ASSERT_LE(stops.size(), 2u);
    EXPECT_EQ(stops[0].metadata, (app::observability::LogMetadata{{"reaped", "true"}}));
    if (stops.size() == 2) {
        EXPECT_TRUE(stops[1].metadata.empty());
    }
    const auto terminated = log->named("system-audio:terminated");
    // The terminated entry may be absent, but if present it must be quiet: level info and marked
    // expected, unlike an exit without a stop.
    EXPECT_LE(terminated.size(), 1u);
    for (const auto& e : terminated) {
        EXPECT_EQ(e.level, app::observability::LogLevel::info);
        EXPECT_EQ(e.metadata.at("expected"), "true");
    }
    EXPECT_EQ(run.exitCount(), 0u);

    // The engine runs again, and an idle stop says so without metadata.
    ASSERT_TRUE(await(engine->start(run.untimed(), {}, run.exit())));
    await(engine->stop());
    await(engine->stop());
    const auto later = log->named("system-audio:stop");
    // Offsets start at stops.size(), because the first round may have left one entry or two: the
    // running child's stop comes next, then the idle one.
    ASSERT_EQ(later.size(), stops.size() + 2);
    EXPECT_EQ(later[stops.size()].metadata, (app::observability::LogMetadata{{"reaped", "true"}}));
    EXPECT_TRUE(later.back().metadata.empty());
}

// The refusal must come back as an error value without touching the running child; the later stop
// still finds and reaps it.
TEST_F(SystemAudioEngineTest, AStartWhileRunningIsRefusedAndLeavesTheRunAlone) {
    auto engine = makeEngine(script("running", "exec sleep 100"));
    SystemAudioRun run;
    ASSERT_TRUE(await(engine->start(run.untimed())));
    const auto second = await(engine->start(run.untimed()));
    ASSERT_FALSE(second);
    EXPECT_EQ(std::get<app::support::NorvalisError>(second.error()),
              (app::support::NorvalisError{
                  app::support::NorvalisError::invalidState{"System audio capture already running"}}));
    await(engine->stop());
    EXPECT_EQ(log->named("system-audio:stop")[0].metadata, (app::observability::LogMetadata{{"reaped", "true"}}));
}

// With no timeline line, the first 50 samples are held until a timer releases them. The 0.4 s
// pause puts that release before the second write, which gives two chunks of 100 bytes and not one
// of 200. No rate is declared either, so the bytes pass through.
TEST_F(SystemAudioEngineTest, WithoutATimelineTheHeldFirstPCMGoesOutUntimedAndBytesPassUnchanged) {
    const auto helper = script("untimed", R"(
perl -e 'print pack("s<", 1000) x 50'
sleep 0.4
perl -e 'print pack("s<", -1000) x 50'
sleep 0.1
exit 0)");
    clock = std::make_shared<StillUptimeClock>();
    auto engine = makeEngine(helper);
    SystemAudioRun run;
    ASSERT_TRUE(await(engine->startTimed(run.timed(), {}, run.exit())));
    ASSERT_TRUE(systemAudioEventually([&] { return run.exitCount() == 1; }));
    std::lock_guard lock(run.mutex);
    // The first PCM is released by the timer, before the second write.
    ASSERT_EQ(run.chunks.size(), 2u) << [&] {
        std::string sizes;
        for (const auto& c : run.chunks) sizes += std::to_string(c.size()) + " ";
        return sizes;
    }();
    EXPECT_EQ(run.chunks[0].size(), 100u);
    EXPECT_EQ(run.chunks[1].size(), 100u);
    // Little-endian bytes 232 and 3: 232 + 3 x 256 = 1000.
    EXPECT_EQ(run.chunks[0][0] | (run.chunks[0][1] << 8), 1000);
    EXPECT_EQ(run.hostTimes, (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt}));
}

// The file exists and is executable, so the path check passes and the failure comes from the
// launch: the kernel cannot find the interpreter named in the first line.
TEST_F(SystemAudioEngineTest, AHelperThatCannotBeStartedFailsTheStartAndAnotherStartMayFollow) {
    const std::string path = dir + "/broken";
    std::ofstream(path) << "#!" << dir << "/missing-interpreter\n";
    ::chmod(path.c_str(), 0755);
    auto engine = makeEngine(path);
    const auto started = await(engine->start([](Engine::Bytes) {}));
    ASSERT_FALSE(started);
    EXPECT_EQ(std::get<app::support::NorvalisError>(started.error()),
              (app::support::NorvalisError{app::support::NorvalisError::invalidState{
                  "Failed to start system audio helper at " + path + ": No such file or directory"}}));
    const auto again = await(engine->start([](Engine::Bytes) {}));
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::holds_alternative<app::support::NorvalisError>(again.error()));
    EXPECT_TRUE(log->entries().empty());
}

// A nonzero status still gives a result if stdout holds a JSON object. Wrong types and absent
// fields fall back: the string "true" is not a grant, and a missing requested reads as true. Empty
// output and the array [1,2] are errors, the latter because valid JSON alone is not enough.
TEST_F(SystemAudioEngineTest, TheProbeReadsTheHelpersJsonLine) {
    const std::string refusal =
        R"({"failureKind":"authorization-or-device-access","granted":false,"message":"System audio access is not allowed: 560492391","requested":false})";
    const struct {
        std::string body;
        std::optional<app::audio::SystemAudioPermissionProbeResult> result;
        std::string error;
    } cases[] = {
        {"printf '{\"granted\":true,\"requested\":false}\\n'\nexit 0",
         app::audio::SystemAudioPermissionProbeResult{true, false, "", "", 0, std::nullopt}, ""},
        {"printf '%s\\n' '" + refusal + "'\necho 'tap refused' >&2\nexit 1",
         app::audio::SystemAudioPermissionProbeResult{false, false, "System audio access is not allowed: 560492391", "",
                                                      1,
                                                      app::audio::SystemAudioFailureKind::authorizationOrDeviceAccess},
         ""},
        {"printf '{\"granted\":\"true\",\"failureKind\":\"capture-setup\"}'\nexit 0",
         app::audio::SystemAudioPermissionProbeResult{false, true, "", "", 0,
                                                      app::audio::SystemAudioFailureKind::captureSetup},
         ""},
        {"exit 0", std::nullopt, "System audio helper returned non-JSON response: "},
        {"printf '[1,2]'\nexit 0", std::nullopt, "System audio helper returned non-JSON response: [1,2]"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto helper = script("probe-" + std::to_string(index++), c.body);
        auto engine = makeEngine(helper);
        const auto answer = await(engine->probePermission(false));
        if (c.result) {
            ASSERT_TRUE(answer) << c.body;
            auto expected = *c.result;
            expected.helperPath = helper;
            EXPECT_EQ(*answer, expected) << c.body;
        } else {
            ASSERT_FALSE(answer) << c.body;
            EXPECT_EQ(std::get<app::support::NorvalisError>(answer.error()),
                      (app::support::NorvalisError{app::support::NorvalisError::invalidState{c.error}}));
        }
    }
    const auto results = log->named("system-audio:permission:result");
    // Five probes but three entries: an unreadable answer is not logged as a result.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].metadata, (app::observability::LogMetadata{{"granted", "true"},
                                                                    {"requested", "false"},
                                                                    {"helperPath", dir + "/probe-0"},
                                                                    {"exitCode", "0"},
                                                                    {"failureKind", ""},
                                                                    {"message", ""},
                                                                    {"helperDiagnostics", ""}}));
    EXPECT_EQ(results[1].metadata.at("failureKind"), "authorization-or-device-access");
    EXPECT_EQ(results[1].metadata.at("exitCode"), "1");
    // What the helper wrote to stderr, without the newline that echo adds.
    EXPECT_EQ(results[1].metadata.at("helperDiagnostics"), "tap refused");
}

// The shell records its pid and then becomes perl, which keeps that pid. perl notes TERM in a file
// and goes on sleeping, so terminating is not enough and the probe must kill it.
TEST_F(SystemAudioEngineTest, AProbeThatOutlivesItsLimitIsCancelledTerminatedKilledAndReaped) {
    // Long enough for perl to have set its TERM handler on a loaded machine.
    checkLimit = 2s;
    const auto helper =
        script("hanging", "echo $$ > " + dir + "/pid\nexec perl -e '$SIG{TERM}=sub { open(my $f, \">>\", \"" + dir +
                              "/signals\"); print $f \"TERM\\n\"; close($f) }; sleep 1 while 1'");
    auto engine = makeEngine(helper);
    const auto started = std::chrono::steady_clock::now();
    const auto answer = await(engine->probePermission(false));
    // Only a lower bound: it shows the limit was waited out, and a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(answer);
    // Running out of time has its own error type, distinct from the NorvalisError of a bad answer.
    EXPECT_TRUE(std::holds_alternative<Engine::Cancelled>(answer.error()));
    pid_t pid = 0;
    std::ifstream(dir + "/pid") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(systemAudioEventually([&] { return isGoneOrNotDefunct(pid); }));
    std::string signals;
    // Extraction stops at whitespace, so this reads the first recorded line.
    std::ifstream(dir + "/signals") >> signals;
    EXPECT_EQ(signals, "TERM");
    EXPECT_TRUE(log->named("system-audio:permission:result").empty());
}

// A configured path is trimmed and then final: if it is not executable the lookup fails even with
// good candidates behind it. A blank one counts as absent. The environment's path is treated more
// leniently, and is passed over if it is not executable or is a bare name; the installed path
// comes last.
TEST_F(SystemAudioEngineTest, TheHelperIsTheConfiguredOneThenTheEnvironmentsThenTheInstalledOne) {
    const auto executable = script("ostrel", "exit 0");
    const auto notExecutable = script("plain", "exit 0", 0644);
    const std::string notFound =
        "System audio helper not found. Set NORVALIS_SYSTEM_AUDIO_HELPER to an executable helper path.";
    const struct {
        std::optional<std::string> configured;
        // Empty means that the variable is not set; a single space sets it to a blank value.
        std::string environment;
        // One case puts a directory here, which has execute permission but is no file to run.
        std::optional<std::string> installed;
        std::string expectedPath;
        std::string expectedError;
    } cases[] = {
        {executable, "", std::nullopt, executable, ""},
        {"  " + executable + "\n", "", std::nullopt, executable, ""},
        {" \t\n", executable, std::nullopt, executable, ""},
        {notExecutable, executable, executable, "",
         "Configured system audio helper is not executable: " + notExecutable},
        {std::nullopt, notExecutable, executable, executable, ""},
        {std::nullopt, "ostrel", executable, executable, ""},
        {std::nullopt, "", executable, executable, ""},
        {std::nullopt, " ", std::nullopt, "", notFound},
        {std::nullopt, "", dir, "", notFound},
    };
    for (const auto& c : cases) {
        auto s =
            services(c.environment.empty() ? SystemAudioEnvironment{}
                                           : SystemAudioEnvironment{{"NORVALIS_SYSTEM_AUDIO_HELPER", c.environment}});
        s.installedHelperPath = c.installed;
        auto engine = std::make_shared<Engine>(s, Engine::Config{c.configured, 24000}, log);
        const auto resolved = await(engine->resolveHelperPath());
        if (c.expectedError.empty()) {
            ASSERT_TRUE(resolved) << c.configured.value_or("(none)") << " | " << c.environment;
            EXPECT_EQ(*resolved, c.expectedPath);
        } else {
            ASSERT_FALSE(resolved) << c.configured.value_or("(none)") << " | " << c.environment;
            EXPECT_EQ(resolved.error(),
                      (app::support::NorvalisError{app::support::NorvalisError::preconditionFailed{c.expectedError}}));
        }
    }
    // The start reports the same error before anything is launched.
    auto engine = makeEngine(notExecutable);
    const auto started = await(engine->start([](Engine::Bytes) {}));
    ASSERT_FALSE(started);
    EXPECT_EQ(std::get<app::support::NorvalisError>(started.error()).message(),
              "Configured system audio helper is not executable: " + notExecutable);
    // The start entry is not written before the path is resolved, so a failed lookup logs nothing.
    EXPECT_TRUE(log->entries().empty());
}

}  // namespace
