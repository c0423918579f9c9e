/*
 * Runs a helper process that captures system audio and turns its output into callbacks: standard
 * output carries PCM, standard error carries text lines with sample rates, a capture host time and
 * failures. startStream launches the helper and gives the run a scope; pumps then feed both pipes
 * into the actor, where the intake takes the PCM. Stopping and unexpected exit both drain the
 * pipes before reset, and share one drain. Since the actor can take other work at a co_await, run
 * handlers compare their scope through matches before they touch state. Permission probes use
 * separate short-lived processes and no run state.
 */
#include "norvalis/app/audio/system_audio_capture_engine.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "helper_log_throttle.hpp"
#include "helper_process.hpp"
#include "helper_stderr_lines.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/child_environment.hpp"
#include "norvalis/support/json.hpp"
#include "system_audio_pcm_intake.hpp"

namespace norvalis::app::audio {

using support::member;
using support::rawValue;

namespace {

using Engine = SystemAudioCaptureEngine;
using Bytes = SystemAudioCaptureEngine::Bytes;
using namespace std::chrono_literals;

// The two pump limits are 1 MiB for PCM and 128 KiB for text. The one-shot limit applies to each
// of a probe's two output streams, and the 10 ms fallback bounds how long early PCM is held for
// the helper's capture time line.
constexpr std::size_t kStdoutPumpLimit = 1'048'576;
constexpr std::size_t kStderrPumpLimit = 131'072;
constexpr std::size_t kOneShotOutputLimit = 65'536;
constexpr std::size_t kLogPumpCapacity = 32;
constexpr auto kCaptureTimelineFallback = 10ms;

std::string flagText(bool value) { return value ? "true" : "false"; }

std::string sampleRateText(double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", rate);
    return text;
}

support::NorvalisError invalidStateError(std::string message) {
    return support::NorvalisError{support::NorvalisError::invalidState{std::move(message)}};
}

support::NorvalisError preconditionFailed(std::string message) {
    return support::NorvalisError{support::NorvalisError::preconditionFailed{std::move(message)}};
}

// A regular file that this process may execute.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    // A directory with search permission also passes X_OK, so the file type is tested first.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// Returns an empty string rather than broken text when the bytes are not valid UTF-8, so the
// result can go into messages, logs and the JSON parser.
std::string textOrEmpty(const Bytes& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!norvalis::support::is_valid_utf8(text)) return {};
    return std::string(trimmedText(text));
}

// Accepts a whole decimal token with at most one leading plus: "+42" gives 42, while "42x", "-1",
// "0" and a number too large for 64 bits give nullopt. Zero counts as no time at all.
std::optional<std::uint64_t> parseHostTime(std::string_view token) {
    if (token.starts_with('+')) token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [rest, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc{} || rest != token.data() + token.size() || value == 0) return std::nullopt;
    return value;
}

// What the helper reads of its environment besides every child's variables:
// how it finds the sound server (libpulse's variables and its client.conf
// under XDG_CONFIG_HOME) and the sanitizers' options, which only a sanitizer
// build reads.
constexpr auto kHelperVariables = norvalis::support::joined_variables(
    norvalis::support::kChildBaseVariables,
    std::array<const char*, 12>{"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_COOKIE",
                                "PULSE_CLIENTCONFIG", "PULSE_PROP", "PULSE_SINK", "PULSE_SOURCE", "PULSE_LATENCY_MSEC",
                                "XDG_CONFIG_HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"});

// The helper's whole environment: the allowed variables the program has.
ports::EnvironmentMap helperEnvironment(const std::shared_ptr<ports::ProcessEnvironment>& environment) {
    ports::EnvironmentMap out;
    if (!environment) return out;
    const auto all = environment->snapshot();
    for (const char* name : kHelperVariables) {
        if (const auto found = all.find(name); found != all.end()) out.insert(*found);
    }
    return out;
}

Engine::StreamProcessLauncher foundationLauncher(std::shared_ptr<ports::ProcessLauncher> launcher,
                                                 runtime::asio::any_io_executor pool,
                                                 std::shared_ptr<ports::ProcessEnvironment> environment) {
    // Builds the process object only; nothing runs until startStream calls launch on it, after the
    // termination handler is set. The captures are copies of shared pointers and an executor, so
    // the launcher can outlive the call that made it.
    return [launcher, pool, environment](std::string path, std::vector<std::string> arguments)
               -> std::expected<std::shared_ptr<StreamProcessControlling>, support::NorvalisError> {
        ports::LaunchRequest request{std::move(path), std::move(arguments), false};
        request.environment = helperEnvironment(environment);
        return std::make_shared<FoundationStreamProcess>(launcher, std::move(request), pool);
    };
}

}  // namespace

// Derives the path from the running program's real location: a program in /opt/x/bin looks under
// /opt/x/lib. The ".." is folded as text, and nothing here checks that the file exists. An
// unreadable link gives nullopt.
std::optional<std::string> installedSystemAudioHelperPath() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return (executable.parent_path() / ".." / "lib" / "velmora-norvalis" / "native" / "ostrel")
        .lexically_normal()
        .string();
}

// services is copied into the delegated call, not moved, because foundationLauncher reads its
// members in the same argument list and the order of evaluation there is not fixed.
SystemAudioCaptureEngine::SystemAudioCaptureEngine(Services services, Config config,
                                                   std::shared_ptr<observability::Logger> logger)
    : SystemAudioCaptureEngine(services, std::move(config), std::move(logger),
                               foundationLauncher(services.processLauncher, services.actors, services.environment)) {}

// The log pump is built from logger_ and services_, so the class must declare both before
// streamLogPump_; members are initialised in declaration order whatever this list says. The base
// reads services.actors before services is moved from.
SystemAudioCaptureEngine::SystemAudioCaptureEngine(Services services, Config config,
                                                   std::shared_ptr<observability::Logger> logger,
                                                   StreamProcessLauncher launcher)
    : Actor(services.actors),
      services_(std::move(services)),
      config_(std::move(config)),
      logger_(std::move(logger)),
      streamLogPump_(std::make_unique<StreamLogPump>(logger_, kLogPumpCapacity, services_.actors)),
      streamProcessLauncher_(std::move(launcher)) {
    helperLogThrottle_ = std::make_unique<HelperLogThrottle>();
    stderrLines_ = std::make_unique<HelperStderrLines>();
    // uptimeNs reads services_.clock without a null check, so services must carry a clock from
    // construction on.
    intake_ = std::make_unique<SystemAudioPcmIntake>(config_.targetSampleRate, uptimeNs());
}

// A destructor cannot await, so it only closes the pumps and cancels the timer. Callbacks that
// arrive later hold a weak pointer, fail to lock it and return.
SystemAudioCaptureEngine::~SystemAudioCaptureEngine() {
    if (stdoutReadPump_) stdoutReadPump_->close();
    if (stderrReadPump_) stderrReadPump_->close();
    if (captureTimelineFallbackTask_) captureTimelineFallbackTask_->cancel();
}

// ---------------------------------------------------------------------------
// Public entries: each hops onto the actor.

runtime::Async<Engine::StartResult> SystemAudioCaptureEngine::start(ChunkHandler onChunk, HealthHandler onHealth,
                                                                    ExitHandler onExit) {
    // start and startTimed differ only in which of the two chunk handlers is set; the other is
    // passed empty.
    return isolated(&Engine::startStream, std::move(onChunk), TimedChunkHandler{}, std::move(onHealth),
                    std::move(onExit));
}

runtime::Async<Engine::StartResult> SystemAudioCaptureEngine::startTimed(TimedChunkHandler onChunk,
                                                                         HealthHandler onHealth, ExitHandler onExit) {
    return isolated(&Engine::startStream, ChunkHandler{}, std::move(onChunk), std::move(onHealth), std::move(onExit));
}

runtime::Async<void> SystemAudioCaptureEngine::stop() { return isolated(&Engine::stopStream); }

runtime::Async<Engine::ProbeResult> SystemAudioCaptureEngine::probePermission(bool request) {
    return isolated(&Engine::runProbe, request);
}

runtime::Async<std::expected<std::string, support::NorvalisError>> SystemAudioCaptureEngine::resolveHelperPath() {
    return isolated(&Engine::resolveHelperPathNow);
}

// ---------------------------------------------------------------------------
// Helper resolution.

std::expected<std::string, support::NorvalisError> SystemAudioCaptureEngine::resolveHelperPathNow() const {
    // The first usable source wins: configuration, environment, installed path. A configured path
    // that is not blank is final, so a wrong one is reported instead of being hidden by a
    // fallback.
    if (config_.helperPath) {
        const std::string configured(trimmedText(*config_.helperPath));
        if (!configured.empty()) {
            if (isExecutableFile(configured)) return configured;
            return std::unexpected(
                preconditionFailed("Configured system audio helper is not executable: " + configured));
        }
    }
    if (services_.environment) {
        const auto environment = services_.environment->snapshot();
        if (const auto found = environment.find("NORVALIS_SYSTEM_AUDIO_HELPER"); found != environment.end()) {
            // Only an absolute path: a relative one would depend on whatever
            // the working directory happens to be.
            const std::string fromEnvironment(trimmedText(found->second));
            // An unusable value here is passed over in silence and the installed path is tried
            // next.
            if (fromEnvironment.starts_with('/') && isExecutableFile(fromEnvironment)) return fromEnvironment;
        }
    }
    if (services_.installedHelperPath && isExecutableFile(*services_.installedHelperPath)) {
        return *services_.installedHelperPath;
    }
    return std::unexpected(preconditionFailed(
        "System audio helper not found. Set NORVALIS_SYSTEM_AUDIO_HELPER to an executable helper path."));
}

// ---------------------------------------------------------------------------
// Start.

runtime::Async<Engine::StartResult> SystemAudioCaptureEngine::startStream(ChunkHandler onChunk,
                                                                          TimedChunkHandler onTimed,
                                                                          HealthHandler onHealth, ExitHandler onExit) {
    // No co_await stands between this check and running_ = true, so two starts cannot both pass.
    // running_ also stays true through a stop until the child has exited and its pipes are
    // drained, so a start during that time is refused.
    if (running_) co_return std::unexpected(invalidStateError("System audio capture already running"));

    auto path = resolveHelperPathNow();
    if (!path) co_return std::unexpected(path.error());

    std::vector<std::string> arguments;
    arguments.emplace_back("--stream");
    auto made = streamProcessLauncher_(*path, std::move(arguments));
    if (!made) co_return std::unexpected(made.error());
    std::shared_ptr<StreamProcessControlling> process = *made;

    // The generation separates runs even if a process identity were to repeat: work left over from
    // run 1 carries generation 1 and fails matches once run 2 is active.
    ++streamGeneration_;
    const StreamCallbackScope scope{streamGeneration_, process->identity()};
    std::weak_ptr<Engine> weak = weak_from_this();

    auto actors = services_.actors;
    // The engine keeps the process and the process keeps this handler, so the handler holds the
    // engine weakly to avoid a cycle. It hops onto the actor; a child that exits at once is
    // therefore handled only after this function first suspends, when the run state is set.
    process->setTerminationHandler([weak, scope, actors](int status) {
        if (auto engine = weak.lock()) {
            runtime::spawnDetached(actors, engine->isolated(&Engine::handleTermination, status, scope));
        }
    });

    if (auto launched = process->launch(); !launched) {
        // The launch failed, so the handler is taken off again. No run state has to be undone;
        // only the generation has moved on.
        process->setTerminationHandler(nullptr);
        const ports::LaunchError& error = launched.error();
        // Recorded as a posix error so that classify can sort it: EAGAIN or EBUSY comes back as
        // retryable, ENOENT as a plain invalid state.
        ports::AudioError record{ports::AudioErrorDomain::posix, error.code, std::strerror(error.code), nullptr};
        if (auto retryable = RetryableAudioStartupError::classify(record)) co_return std::unexpected(*retryable);
        co_return std::unexpected(
            invalidStateError("Failed to start system audio helper at " + *path + ": " + record.description));
    }

    // The pumps read the pipes the launch made; reading begins only once
    // the child runs and the run state is in place.
    auto child = process->process();
    // The lambda is not a coroutine itself: it hands copies to a static one, whose frame owns
    // them, so a suspended chunk does not depend on the lambda's captures staying alive.
    StreamPipeReadPump::Consume consumeStdout = [weak, scope](Bytes chunk) {
        return forwardStdout(weak, scope, std::move(chunk));
    };
    StreamPipeReadPump::Consume consumeStderr = [weak, scope](Bytes chunk) {
        return forwardStderr(weak, scope, std::move(chunk));
    };
    // The consumers run as this actor: the bytes they hand in are handled
    // in place, with no hop onto the actor and back per read.
    auto stdoutPump = StreamPipeReadPump::make(child->standardOutput(), std::move(consumeStdout), kStdoutPumpLimit,
                                               services_.io, executor());
    auto stderrPump = StreamPipeReadPump::make(child->standardError(), std::move(consumeStderr), kStderrPumpLimit,
                                               services_.io, executor());

    process_ = process;
    activeStreamScope_ = scope;
    stdoutReadPump_ = stdoutPump;
    stderrReadPump_ = stderrPump;
    stderrLines_->clear();
    helperLogThrottle_->reset();
    streamFailureKind_.reset();
    if (captureTimelineFallbackTask_) captureTimelineFallbackTask_->cancel();
    captureTimelineFallbackTask_.reset();
    intake_->begin(std::move(onChunk), std::move(onTimed), std::move(onHealth), uptimeNs());
    onExitEvent_ = std::move(onExit);
    running_ = true;
    stdoutPump->start();
    stderrPump->start();
    {
        auto logged = logger_->info("system-audio:start", observability::LogMetadata{{"helperPath", *path}});
        co_await std::move(logged);
    }
    co_return StartResult{};
}

runtime::Async<void> SystemAudioCaptureEngine::forwardStdout(std::weak_ptr<Engine> weak, StreamCallbackScope scope,
                                                             Bytes chunk) {
    auto engine = weak.lock();
    if (!engine) co_return;
    co_await engine->isolated(&Engine::handleStdoutBytes, std::move(chunk), scope, true);
}

runtime::Async<void> SystemAudioCaptureEngine::forwardStderr(std::weak_ptr<Engine> weak, StreamCallbackScope scope,
                                                             Bytes chunk) {
    auto engine = weak.lock();
    if (!engine) co_return;
    co_await engine->isolated(&Engine::handleStderrBytes, std::move(chunk), scope);
}

std::uint64_t SystemAudioCaptureEngine::uptimeNs() const {
    return static_cast<std::uint64_t>(services_.clock->uptime().count());
}

bool SystemAudioCaptureEngine::matches(const StreamCallbackScope& scope) const {
    // True only while the run that scope names is still the active one. Call it again after a
    // co_await: a stop or exit may have reset the engine, or a new run may have begun, while the
    // caller was suspended.
    return running_ && activeStreamScope_ == scope && process_ && process_->identity() == scope.processIdentity;
}

// ---------------------------------------------------------------------------
// Stop, drain, termination, reset.

runtime::Async<void> SystemAudioCaptureEngine::stopStream() {
    // Later callers join the stop already under way. The task is copied first because reset clears
    // stopOperation_ before they resume.
    if (stopOperation_) {
        auto task = stopOperation_->task;
        co_await task.value();
        co_return;
    }
    if (!process_ || !activeStreamScope_) {
        reset();
        {
            auto logged = logger_->info("system-audio:stop");
            co_await std::move(logged);
        }
        co_return;
    }
    const StreamCallbackScope scope = *activeStreamScope_;
    auto process = process_;
    auto waiter = std::make_shared<StreamProcessExitWaiter>(process->process(), services_.actors, services_.blocking);
    auto task = runtime::spawn(services_.actors, stopSequenceTask(weak_from_this(), scope, process, waiter));
    // Set before this function suspends, so the sequence, which has to enter the actor first, and
    // a termination callback both find it and treat the exit as expected.
    stopOperation_ = Operation{scope, task};
    co_await task.value();
}

runtime::Async<void> SystemAudioCaptureEngine::runStopSequence(StreamCallbackScope scope,
                                                               std::shared_ptr<StreamProcessControlling> process,
                                                               std::shared_ptr<StreamProcessExitWaiter> waiter) {
    if (!matches(scope)) co_return;
    auto child = process->process();
    // SIGTERM lets the helper end by itself; the waiter gets one limit for that and a second for a
    // forced end. A helper that has already exited gets no signal.
    if (child && child->isRunning()) child->signal(SIGTERM);
    const auto outcome = co_await waiter->waitForStop(kStreamStopGracefulTimeout, kStreamStopForcedTimeout);
    if (outcome.forceTerminationRequested) {
        {
            auto logged = logger_->warn("system-audio:stop:forced",
                                        observability::LogMetadata{{"exited", flagText(outcome.exited)},
                                                                   {"signalSent", flagText(outcome.forceSignalSent)}});
            co_await std::move(logged);
        }
    }
    if (outcome.exited) {
        co_await finishRun(scope);
        {
            auto logged = logger_->info("system-audio:stop", observability::LogMetadata{{"reaped", "true"}});
            co_await std::move(logged);
        }
        co_return;
    }
    {
        auto logged = logger_->warn("system-audio:stop:reap-timeout",
                                    observability::LogMetadata{{"forceSignalSent", flagText(outcome.forceSignalSent)}});
        co_await std::move(logged);
    }
    // This wait has no limit. Until the child is gone the run stays active, so start is refused
    // and callers of stop keep waiting, rather than a second helper running beside the first.
    co_await waiter->waitUntilExit();
    co_await finishRun(scope);
    {
        auto logged = logger_->info("system-audio:stop",
                                    observability::LogMetadata{{"reaped", "true"}, {"afterTimeout", "true"}});
        co_await std::move(logged);
    }
}

runtime::Async<void> SystemAudioCaptureEngine::finishRun(StreamCallbackScope scope) {
    if (!matches(scope)) co_return;
    co_await drainPipes(scope);
    // handleTermination may have finished this run while the drain was awaited, and a second reset
    // could wipe a newer one.
    if (matches(scope)) reset();
}

runtime::Async<void> SystemAudioCaptureEngine::drainPipes(StreamCallbackScope scope) {
    // Stop and unexpected exit can both want the drain; the second joins the first one's task, so
    // the pipes are read to the end once.
    if (pipeDrainOperation_ && pipeDrainOperation_->scope == scope) {
        auto task = pipeDrainOperation_->task;
        co_await task.value();
    } else {
        if (!matches(scope)) co_return;
        auto task = runtime::spawn(services_.actors, drainTask(weak_from_this(), scope));
        pipeDrainOperation_ = Operation{scope, task};
        co_await task.value();
    }
    // Whichever caller resumes first clears the entry. The scope test keeps it from clearing the
    // drain of a later run.
    if (pipeDrainOperation_ && pipeDrainOperation_->scope == scope) pipeDrainOperation_.reset();
}

runtime::Async<void> SystemAudioCaptureEngine::drainBody(StreamCallbackScope scope) {
    if (!matches(scope)) co_return;
    // Local copies keep the pumps alive across the waits below even if reset drops the members.
    auto stdoutPump = stdoutReadPump_;
    auto stderrPump = stderrReadPump_;
    if (stdoutPump) stdoutPump->close();
    if (stderrPump) stderrPump->close();
    // The pumps' consumers come back into this actor while these wait: the
    // wait suspends, it never blocks the actor's thread.
    if (stdoutPump) co_await stdoutPump->closeAndWait();
    if (stderrPump) co_await stderrPump->closeAndWait();

    // What the pumps left in the pipes is read through runBlocking, because reading to the end may
    // have to wait and must not hold up the actor. The lambda owns the pumps through its captured
    // pointers.
    auto readRests = [stdoutPump, stderrPump] {
        std::pair<Bytes, Bytes> rests;
        if (stdoutPump) rests.first = stdoutPump->readToEnd();
        if (stderrPump) rests.second = stderrPump->readToEnd();
        return rests;
    };
    auto reading = runtime::runBlocking(services_.blocking, std::move(readRests));
    auto rests = co_await std::move(reading);
    Bytes stdoutRest = std::move(rests.first);
    Bytes stderrRest = std::move(rests.second);

    // Standard error goes first: a capture time or declared rate in its last lines is then known
    // before the remaining PCM is handled below.
    if (!stderrRest.empty()) handleStderrBytes(std::move(stderrRest), scope);
    if (auto line = stderrLines_->finish()) handleStderrLine(*line);
    // The run's last word on the lines it held back: how many, and the last one.
    for (auto& held : helperLogThrottle_->takeHeldBack()) {
        streamLogPump_->emit(observability::LogLevel::info, "system-audio:helper-log",
                             observability::LogMetadata{{"message", std::move(held.lastLine)},
                                                        {"helperLine", std::string(held.kind)},
                                                        {"repeats", std::to_string(held.repeats)}});
    }
    if (!stdoutRest.empty()) handleStdoutBytes(std::move(stdoutRest), scope, false);
    // PCM still held for a capture time is let go now, ahead of the flush and of the reset that
    // follows the drain.
    releaseCaptureTimelinePendingPCM(scope, false);
    if (intake_->partialBytes() > 0) {
        {
            auto logged = logger_->warn("system-audio:terminal-partial-pcm",
                                        observability::LogMetadata{{"bytes", std::to_string(intake_->partialBytes())}});
            co_await std::move(logged);
        }
    }
    intake_->flush();
}

runtime::Async<void> SystemAudioCaptureEngine::handleTermination(int status, StreamCallbackScope scope) {
    // The stop sequence owns the ending here: it drains and resets, and onExit is not called for
    // an exit that was asked for.
    if (stopOperation_ && stopOperation_->scope == scope) {
        {
            auto logged =
                logger_->info("system-audio:terminated",
                              observability::LogMetadata{{"code", std::to_string(status)}, {"expected", "true"}});
            co_await std::move(logged);
        }
        co_return;
    }
    if (!matches(scope)) co_return;
    auto exitHandler = onExitEvent_;
    // A failure line still in the pipe is parsed before the kind is read.
    co_await drainPipes(scope);
    // A stop that began during the drain may have reset the run first; the exit then counts as
    // requested and no handler is called.
    if (!matches(scope)) co_return;
    // A helper that logs an access failure but exits with 0 reports no failure kind.
    const std::optional<FailureKind> kind = status != 0 ? streamFailureKind_ : std::nullopt;
    // Reset comes before the callback, so that the handler finds the engine idle and may start a
    // new run. It also clears onExitEvent_, which is why the handler was copied earlier.
    reset();
    if (exitHandler) exitHandler(StreamExit{status, kind});
    {
        auto logged =
            logger_->warn("system-audio:terminated",
                          observability::LogMetadata{{"code", std::to_string(status)}, {"expected", "false"}});
        co_await std::move(logged);
    }
}

// Returns the run state to idle; matches fails for the old scope from here on. It leaves
// pipeDrainOperation_ to drainPipes, and it neither signals the child nor reads its pipes, so an
// active run has to be drained first.
void SystemAudioCaptureEngine::reset() {
    running_ = false;
    if (stdoutReadPump_) stdoutReadPump_->close();
    if (stderrReadPump_) stderrReadPump_->close();
    stdoutReadPump_.reset();
    stderrReadPump_.reset();
    process_.reset();
    activeStreamScope_.reset();
    stopOperation_.reset();
    stderrLines_->clear();
    helperLogThrottle_->reset();
    streamFailureKind_.reset();
    if (captureTimelineFallbackTask_) captureTimelineFallbackTask_->cancel();
    captureTimelineFallbackTask_.reset();
    intake_->reset(uptimeNs());
    onExitEvent_ = nullptr;
}

// A task that starts after the engine is gone simply ends. Once it has locked the pointer, the
// engine lives until the sequence is over.
runtime::Async<void> SystemAudioCaptureEngine::stopSequenceTask(std::weak_ptr<Engine> weak, StreamCallbackScope scope,
                                                                std::shared_ptr<StreamProcessControlling> process,
                                                                std::shared_ptr<StreamProcessExitWaiter> waiter) {
    auto engine = weak.lock();
    if (!engine) co_return;
    co_await engine->isolated(&Engine::runStopSequence, scope, std::move(process), std::move(waiter));
}

runtime::Async<void> SystemAudioCaptureEngine::drainTask(std::weak_ptr<Engine> weak, StreamCallbackScope scope) {
    auto engine = weak.lock();
    if (!engine) co_return;
    co_await engine->isolated(&Engine::drainBody, scope);
}

runtime::Async<void> SystemAudioCaptureEngine::captureTimelineFallback(std::weak_ptr<Engine> weak,
                                                                       StreamCallbackScope scope,
                                                                       std::shared_ptr<ports::Clock> clock) {
    // The engine is locked only after the sleep, so a pending timer does not keep it alive. A
    // cancelled sleep leaves the held PCM to whoever cancelled it.
    const bool slept = co_await clock->sleepFor(kCaptureTimelineFallback);
    if (!slept || runtime::isCancelled()) co_return;
    auto engine = weak.lock();
    if (!engine) co_return;
    co_await engine->isolated(&Engine::releaseCaptureTimelinePendingPCM, scope, true);
}

// ---------------------------------------------------------------------------
// Standard output: the PCM path.

void SystemAudioCaptureEngine::handleStdoutBytes(Bytes data, StreamCallbackScope scope, bool measureRate) {
    if (!matches(scope)) return;
    if (intake_->awaitingCaptureTimeline()) {
        // While the capture time is awaited, chunks gather in the intake and the first one starts
        // a single 10 ms timer. When hold refuses a chunk, the earlier ones are released before
        // it, which keeps the PCM in order.
        if (intake_->hold(data)) {
            if (!captureTimelineFallbackTask_) {
                captureTimelineFallbackTask_ =
                    runtime::spawn(services_.actors, captureTimelineFallback(weak_from_this(), scope, services_.clock));
            }
            return;
        }
        releaseCaptureTimelinePendingPCM(scope, measureRate);
    }
    consumeStdout(data, scope, measureRate);
}

void SystemAudioCaptureEngine::releaseCaptureTimelinePendingPCM(StreamCallbackScope scope, bool measureRate) {
    // Reached from the capture time line, the timer, a refused hold and the drain. Once one of
    // them has ended the hold, the awaiting test turns the rest away.
    if (!matches(scope) || !intake_->awaitingCaptureTimeline()) return;
    if (captureTimelineFallbackTask_) captureTimelineFallbackTask_->cancel();
    captureTimelineFallbackTask_.reset();
    Bytes held = intake_->endHold();
    if (!held.empty()) consumeStdout(held, scope, measureRate);
}

void SystemAudioCaptureEngine::consumeStdout(const Bytes& data, StreamCallbackScope scope, bool measureRate) {
    if (!matches(scope)) return;
    // Bytes read while the run stops are delivered but not measured.
    const bool stopping = (stopOperation_ && stopOperation_->scope == scope) ||
                          (pipeDrainOperation_ && pipeDrainOperation_->scope == scope);
    std::optional<std::uint64_t> measuredAt;
    // Otherwise the intake gets nullopt as the time. A backlog read in one go while stopping says
    // nothing about the real rate.
    if (measureRate && !stopping) measuredAt = uptimeNs();
    if (const auto effectiveRate = intake_->consume(data, measuredAt)) {
        streamLogPump_->emit(observability::LogLevel::info, "system-audio:sample-rate",
                             observability::LogMetadata{{"inputRate", sampleRateText(*effectiveRate)},
                                                        {"targetRate", sampleRateText(config_.targetSampleRate)},
                                                        {"reason", "effective-rate"},
                                                        {"sampleRateSource", "throughput-estimate"},
                                                        {"sampleRateLocked", "false"}});
    }
}

// ---------------------------------------------------------------------------
// Standard error: the helper's diagnostics lines.

void SystemAudioCaptureEngine::handleStderrBytes(Bytes data, StreamCallbackScope scope) {
    if (!matches(scope)) return;
    for (const auto& line : stderrLines_->take(data)) handleStderrLine(line);
}

void SystemAudioCaptureEngine::handleStderrLine(const std::string& line) {
    const std::string trimmed(trimmedText(line));
    if (trimmed.empty()) return;

    constexpr std::string_view failurePrefix = "[ostrel] stream failed: ";
    if (std::string_view(line).starts_with(failurePrefix)) {
        // The text after the prefix is passed as the message to judge. Only an access failure is
        // kept, and a later line of another kind does not erase it; handleTermination reports it
        // if the status is not 0.
        const auto kind = normalizedFailureKind("authorization-or-device-access",
                                                std::string_view(line).substr(failurePrefix.size()));
        if (kind == SystemAudioFailureKind::authorizationOrDeviceAccess) streamFailureKind_ = kind;
    }

    if (trimmed.find("] captureTimeline hostTime=") != std::string::npos) {
        // Cuts out the token up to the next space: "hostTime=123 x" gives "123". A token that
        // parseHostTime rejects passes on nullopt, yet the held PCM is released all the same. The
        // time is stored before that release, so the bytes are consumed with it known.
        const std::size_t at = trimmed.find("hostTime=") + std::string_view("hostTime=").size();
        std::size_t end = at;
        while (end < trimmed.size() && !std::isspace(static_cast<unsigned char>(trimmed[end]))) ++end;
        intake_->setCaptureTimelineHostTime(parseHostTime(std::string_view(trimmed).substr(at, end - at)));
        if (activeStreamScope_) releaseCaptureTimelinePendingPCM(*activeStreamScope_, true);
        return;
    }

    // The rate is applied before the throttle is asked, so a repeated line that is held back from
    // the log still takes effect.
    std::optional<double> appliedRate;
    if (const auto declared = parseDeclaredSampleRate(trimmed))
        appliedRate = intake_->applyDeclaredRate(*declared, uptimeNs());

    std::string event = "system-audio:helper-log";
    observability::LogLevel level = observability::LogLevel::info;
    if (trimmed.find("sustainedSilence") != std::string::npos) {
        event = "system-audio:helper:sustained-silence";
        level = observability::LogLevel::warn;
    } else if (trimmed.find("] alternateOutputSignal selected=") != std::string::npos) {
        event = "system-audio:helper:alternate-output-signal";
        level = observability::LogLevel::warn;
    }
    // The line's kind is what survives the diagnostics policy (its text does
    // not), and repeats of a kind are held back and counted.
    if (const auto logged = helperLogThrottle_->admit(trimmed, services_.clock->uptime())) {
        observability::LogMetadata metadata{{"message", trimmed}, {"helperLine", std::string(logged->kind)}};
        if (logged->repeats > 0) metadata.emplace("repeats", std::to_string(logged->repeats));
        streamLogPump_->emit(level, std::move(event), std::move(metadata));
    }

    // Not subject to the throttle, so an applied rate is logged even when its line was held back.
    if (appliedRate) {
        streamLogPump_->emit(observability::LogLevel::info, "system-audio:sample-rate",
                             observability::LogMetadata{{"inputRate", sampleRateText(*appliedRate)},
                                                        {"targetRate", sampleRateText(config_.targetSampleRate)},
                                                        {"reason", "helper-log"},
                                                        {"sampleRateSource", "declared-format"},
                                                        {"sampleRateLocked", "true"}});
    }
}

// ---------------------------------------------------------------------------
// Permission probe.

namespace {

runtime::Async<void> cancelAfter(std::shared_ptr<OneShotHelperProcessCancellation> cancellation,
                                 std::shared_ptr<ports::Clock> clock, std::chrono::nanoseconds limit) {
    // A sleep cut short, as when runOneShotHelper cancels the timer after the body has ended,
    // leaves the helper alone.
    const bool elapsed = co_await clock->sleepFor(limit);
    if (elapsed) cancellation->cancel();
    co_return;
}

// Second step after SIGTERM: a child still running after 500 ms is killed. The weak pointer means
// this timer does not keep the process object of a child that ended sooner.
runtime::Async<void> killAfterGrace(std::weak_ptr<ports::Process> weak, std::shared_ptr<ports::Clock> clock) {
    co_await clock->sleepFor(500ms);
    if (auto process = weak.lock(); process && process->isRunning()) process->signal(SIGKILL);
}

struct OneShotBodyOutput {
    std::string standardOutput;
    std::string standardError;
    int status = 0;
};
using OneShotBodyResult = std::expected<OneShotBodyOutput, Engine::ProbeFailure>;

runtime::Async<OneShotBodyResult> oneShotBody(Engine::Services services, std::string path,
                                              std::vector<std::string> arguments, bool allowNonZeroExit,
                                              std::shared_ptr<OneShotHelperProcessCancellation> cancellation) {
    // Cancellation is checked three times, before launching, when registering and after the exit,
    // so a cancelled run reports Cancelled and not the failure of a child that was ended early.
    if (cancellation->isCancelled()) co_return std::unexpected(Engine::Cancelled{});
    ports::LaunchRequest request{path, std::move(arguments), false};
    request.environment = helperEnvironment(services.environment);
    auto launched = services.processLauncher->launch(request);
    if (!launched) {
        co_return std::unexpected(invalidStateError("Failed to run system audio helper at " + path + ": " +
                                                    std::strerror(launched.error().code)));
    }
    std::shared_ptr<ports::Process> process = *launched;
    BoundedPipeOutputCollector stdoutCollector(process->standardOutput(), kOneShotOutputLimit);
    BoundedPipeOutputCollector stderrCollector(process->standardError(), kOneShotOutputLimit);
    // The collectors start before the wait, because a child that fills an unread pipe would block
    // and never exit.
    stdoutCollector.start(services.blocking);
    stderrCollector.start(services.blocking);

    // Cancellation can arrive between the first check and this registration, when it had no
    // process yet to stop. The child is then ended here, and still waited for before Cancelled is
    // returned.
    if (!cancellation->registerProcess(process)) {
        if (process->isRunning()) {
            process->signal(SIGTERM);
            runtime::spawnDetached(services.actors, killAfterGrace(process, services.clock));
        }
        co_await process->wait();
        co_await stdoutCollector.output();
        co_await stderrCollector.output();
        co_return std::unexpected(Engine::Cancelled{});
    }
    const auto termination = co_await process->wait();
    cancellation->unregisterProcess(process);
    if (cancellation->isCancelled()) co_return std::unexpected(Engine::Cancelled{});
    const Bytes out = co_await stdoutCollector.output();
    const Bytes err = co_await stderrCollector.output();

    OneShotBodyOutput output{textOrEmpty(out), textOrEmpty(err), termination ? termination->status : -1};
    if (output.status == 0 || allowNonZeroExit) co_return output;
    co_return std::unexpected(
        invalidStateError("System audio helper failed (" + std::to_string(output.status) +
                          "): " + (!output.standardError.empty() ? output.standardError : output.standardOutput)));
}

}  // namespace

runtime::Async<Engine::OneShotResult> SystemAudioCaptureEngine::runOneShotHelper(Services services, std::string path,
                                                                                 std::vector<std::string> arguments,
                                                                                 bool allowNonZeroExit,
                                                                                 std::chrono::nanoseconds timeLimit) {
    // The time limit and the caller's own cancellation meet in one cancellation object, and both
    // come back as Cancelled. A check that overruns its limit thus looks the same to the caller as
    // one it cancelled.
    auto cancellation = std::make_shared<OneShotHelperProcessCancellation>(services.clock, services.actors);
    auto timer = runtime::spawnDetached(services.actors, cancelAfter(cancellation, services.clock, timeLimit));
    // The child's waits run in a task of their own on the blocking pool; the
    // caller's cancellation reaches the child through the cancellation.
    auto body = runtime::spawn(services.blocking,
                               oneShotBody(services, path, std::move(arguments), allowNonZeroExit, cancellation));
    auto onCancel = [cancellation] { cancellation->cancel(); };
    auto bodyValue = body.value();
    auto result = co_await runtime::withCancellationHandler(std::move(bodyValue), std::move(onCancel));
    timer.cancel();
    if (!result) co_return std::unexpected(result.error());
    // The body runs as a separate task and can succeed although the caller has been cancelled; its
    // output is dropped then.
    if (runtime::isCancelled()) co_return std::unexpected(Cancelled{});
    co_return OneShotOutput{std::move(result->standardOutput), std::move(result->standardError), result->status};
}

runtime::Async<Engine::ProbeResult> SystemAudioCaptureEngine::runProbe(bool request) {
    auto path = resolveHelperPathNow();
    if (!path) co_return std::unexpected(ProbeFailure(path.error()));
    std::vector<std::string> arguments;
    arguments.emplace_back(request ? "--request" : "--check");
    const auto limit = request ? services_.requestTimeLimit : services_.checkTimeLimit;
    // The true accepts a nonzero exit, because the JSON answer is read in that case too and the
    // status is kept in exitCode.
    auto output = co_await runOneShotHelper(services_, *path, std::move(arguments), true, limit);
    if (!output) co_return std::unexpected(output.error());

    // With exceptions turned off, bad input yields a discarded value. Output that is empty, or
    // that textOrEmpty emptied, ends here as well.
    const auto document = nlohmann::json::parse(output->standardOutput, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        co_return std::unexpected(ProbeFailure(
            invalidStateError("System audio helper returned non-JSON response: " + output->standardOutput)));
    }
    const auto member = [&document](const char* key) -> const nlohmann::json* {
        const auto found = document.find(key);
        return found == document.end() ? nullptr : &*found;
    };
    const auto* granted = member("granted");
    const auto* requested = member("requested");
    const auto* message = member("message");
    const auto* failureKind = member("failureKind");
    PermissionProbeResult result;
    // get throws on a wrong type, so each type is tested first. Missing or mistyped values default
    // to not granted, requested and an empty message: an answer of {} reads as a request that was
    // not granted.
    result.granted = granted && granted->is_boolean() ? granted->get<bool>() : false;
    result.requested = requested && requested->is_boolean() ? requested->get<bool>() : true;
    result.message = message && message->is_string() ? message->get<std::string>() : std::string();
    std::optional<std::string> rawKind;
    if (failureKind && failureKind->is_string()) rawKind = failureKind->get<std::string>();
    result.failureKind =
        normalizedFailureKind(rawKind ? std::optional<std::string_view>(*rawKind) : std::nullopt, result.message);
    result.helperPath = *path;
    result.exitCode = output->status;

    {
        auto logged = logger_->info(
            "system-audio:permission:result",
            observability::LogMetadata{
                {"granted", flagText(result.granted)},
                {"requested", flagText(result.requested)},
                {"helperPath", result.helperPath},
                {"exitCode", std::to_string(output->status)},
                {"failureKind", result.failureKind ? std::string(rawValue(*result.failureKind)) : std::string()},
                {"message", result.message},
                {"helperDiagnostics", output->standardError}});
        co_await std::move(logged);
    }
    co_return result;
}

}  // namespace norvalis::app::audio
