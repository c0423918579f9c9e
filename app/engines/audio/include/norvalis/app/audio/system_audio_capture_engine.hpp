#pragma once

// Captures what the system plays by running the helper `ostrel --stream` as
// a child and turning its standard output (mono PCM16 little-endian at the
// tap's rate) into PCM16 little-endian mono chunks at
// `config.targetSampleRate`. Its standard error carries "[ostrel] " lines:
// the declared format, the capture timeline, diagnostics and failures.
//
// An actor. Every callback of a run (pipe chunks, termination, stop, drain,
// the first-PCM timer) carries the run's scope (stream generation, process
// identity) and acts only while the engine is running that same run.
//
// start (untimed or timed):
// - while running: invalidState "System audio capture already running";
// - the helper is resolved: the configured path (trimmed; blank means none;
//   not executable is preconditionFailed "Configured system audio helper is
//   not executable: <path>"), then NORVALIS_SYSTEM_AUDIO_HELPER when it is an
//   absolute executable path, then the installed helper; else
//   preconditionFailed "System audio helper not found. Set
//   NORVALIS_SYSTEM_AUDIO_HELPER to an executable helper path.";
// - the child is launched with "--stream"; a launch failure is a
//   `RetryableAudioStartupError` (EAGAIN, EBUSY) or invalidState "Failed to
//   start system audio helper at <path>: <description>";
// - "system-audio:start" (info, helperPath) is logged.
// Chunks: even-sized, never empty, in capture order, called on the engine
// (handlers must not block). A timed run holds its first PCM until the
// "captureTimeline hostTime=" line (at most 10 ms after its first bytes, and
// at most 16384 bytes); chunks then carry the host time (CLOCK_MONOTONIC ns)
// of their first sample. Health events report windows whose measured rate is
// low. The exit handler is called once when the child ends without a stop,
// with its status and, for a non-zero status, the failure kind read from a
// "[ostrel] stream failed: " line.
//
// stop(): never fails; SIGTERM, up to 500 ms, SIGKILL, up to 250 ms, then an
// unbounded wait: the child is always reaped, its remaining output is
// delivered, and the run state is reset before it returns. Concurrent stops
// share one sequence. A stop calls no exit handler.
//
// probePermission(request): runs the helper once with "--check" (limit 5 s)
// or "--request" (120 s) and reads its one JSON line; a helper that outlives
// the limit is terminated (SIGKILL 500 ms later) and the probe answers
// `Cancelled`, as it does when the calling task is cancelled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/audio/band_limited_sinc_resampler.hpp"
#include "norvalis/app/audio/retryable_audio_startup_error.hpp"
#include "norvalis/app/audio/sample_rate_monitor.hpp"
#include "norvalis/app/audio/system_audio_values.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/process_launcher.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::audio {

class StreamProcessControlling;
class StreamPipeReadPump;
class StreamLogPump;
class HelperLogThrottle;
class StreamProcessExitWaiter;
class SystemAudioPcmIntake;
class HelperStderrLines;

// Where the installed helper lies: lib/velmora-norvalis/native/ostrel beside
// the executable's bin/ directory (the build tree has the same layout).
std::optional<std::string> installedSystemAudioHelperPath();

class SystemAudioCaptureEngine : public runtime::Actor<SystemAudioCaptureEngine> {
public:
    using Config = SystemAudioCaptureConfig;
    using FailureKind = SystemAudioFailureKind;
    using PermissionProbeResult = SystemAudioPermissionProbeResult;
    using StreamExit = SystemAudioStreamExit;
    using HealthEvent = SystemAudioHealthEvent;
    using Bytes = std::vector<std::uint8_t>;

    using ChunkHandler = std::function<void(Bytes pcm)>;
    using TimedChunkHandler = std::function<void(Bytes pcm, std::optional<std::uint64_t> hostTime)>;
    using HealthHandler = std::function<void(HealthEvent event)>;
    using ExitHandler = std::function<void(StreamExit exit)>;

    using StartFailure = std::variant<support::NorvalisError, RetryableAudioStartupError>;
    using StartResult = std::expected<void, StartFailure>;

    // The probe ran out of time or its task was cancelled.
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    using ProbeFailure = std::variant<support::NorvalisError, Cancelled>;
    using ProbeResult = std::expected<PermissionProbeResult, ProbeFailure>;

    // Makes (does not start) the child of a run.
    using StreamProcessLauncher =
        std::function<std::expected<std::shared_ptr<StreamProcessControlling>, support::NorvalisError>(
            std::string path, std::vector<std::string> arguments)>;

    struct Services {
        runtime::asio::any_io_executor actors;
        runtime::asio::any_io_executor io;
        runtime::asio::any_io_executor blocking;
        std::shared_ptr<ports::ProcessLauncher> processLauncher;
        std::shared_ptr<ports::Clock> clock;
        // Read for NORVALIS_SYSTEM_AUDIO_HELPER; none skips that step.
        std::shared_ptr<ports::ProcessEnvironment> environment;
        std::optional<std::string> installedHelperPath = installedSystemAudioHelperPath();
        std::chrono::nanoseconds checkTimeLimit = std::chrono::seconds(5);
        std::chrono::nanoseconds requestTimeLimit = std::chrono::seconds(120);
    };

    SystemAudioCaptureEngine(Services services, Config config, std::shared_ptr<observability::Logger> logger);
    SystemAudioCaptureEngine(Services services, Config config, std::shared_ptr<observability::Logger> logger,
                             StreamProcessLauncher launcher);
    ~SystemAudioCaptureEngine();

    runtime::Async<StartResult> start(ChunkHandler onChunk, HealthHandler onHealth = {}, ExitHandler onExit = {});
    runtime::Async<StartResult> startTimed(TimedChunkHandler onChunk, HealthHandler onHealth = {},
                                           ExitHandler onExit = {});
    runtime::Async<void> stop();
    runtime::Async<ProbeResult> probePermission(bool request);
    runtime::Async<std::expected<std::string, support::NorvalisError>> resolveHelperPath();

    const Config& config() const noexcept { return config_; }

private:
    struct Operation {
        StreamCallbackScope scope;
        runtime::Task<void> task;
    };
    struct OneShotOutput {
        std::string standardOutput;
        std::string standardError;
        int status = 0;
    };
    using OneShotResult = std::expected<OneShotOutput, ProbeFailure>;

    runtime::Async<StartResult> startStream(ChunkHandler onChunk, TimedChunkHandler onTimed, HealthHandler onHealth,
                                            ExitHandler onExit);
    runtime::Async<void> stopStream();
    runtime::Async<ProbeResult> runProbe(bool request);
    std::expected<std::string, support::NorvalisError> resolveHelperPathNow() const;

    bool matches(const StreamCallbackScope& scope) const;
    runtime::Async<void> runStopSequence(StreamCallbackScope scope, std::shared_ptr<StreamProcessControlling> process,
                                         std::shared_ptr<StreamProcessExitWaiter> waiter);
    runtime::Async<void> finishRun(StreamCallbackScope scope);
    runtime::Async<void> drainPipes(StreamCallbackScope scope);
    runtime::Async<void> drainBody(StreamCallbackScope scope);
    runtime::Async<void> handleTermination(int status, StreamCallbackScope scope);
    void reset();
    std::uint64_t uptimeNs() const;

    // Standard output.
    void handleStdoutBytes(Bytes data, StreamCallbackScope scope, bool measureRate);
    void releaseCaptureTimelinePendingPCM(StreamCallbackScope scope, bool measureRate);
    void consumeStdout(const Bytes& data, StreamCallbackScope scope, bool measureRate);

    // Standard error.
    void handleStderrBytes(Bytes data, StreamCallbackScope scope);
    void handleStderrLine(const std::string& line);

    static runtime::Async<void> forwardStdout(std::weak_ptr<SystemAudioCaptureEngine> weak, StreamCallbackScope scope,
                                              Bytes chunk);
    static runtime::Async<void> forwardStderr(std::weak_ptr<SystemAudioCaptureEngine> weak, StreamCallbackScope scope,
                                              Bytes chunk);
    static runtime::Async<void> stopSequenceTask(std::weak_ptr<SystemAudioCaptureEngine> weak,
                                                 StreamCallbackScope scope,
                                                 std::shared_ptr<StreamProcessControlling> process,
                                                 std::shared_ptr<StreamProcessExitWaiter> waiter);
    static runtime::Async<void> drainTask(std::weak_ptr<SystemAudioCaptureEngine> weak, StreamCallbackScope scope);
    static runtime::Async<void> captureTimelineFallback(std::weak_ptr<SystemAudioCaptureEngine> weak,
                                                        StreamCallbackScope scope, std::shared_ptr<ports::Clock> clock);
    static runtime::Async<OneShotResult> runOneShotHelper(Services services, std::string path,
                                                          std::vector<std::string> arguments, bool allowNonZeroExit,
                                                          std::chrono::nanoseconds timeLimit);

    const Services services_;
    const Config config_;
    const std::shared_ptr<observability::Logger> logger_;
    std::unique_ptr<StreamLogPump> streamLogPump_;
    StreamProcessLauncher streamProcessLauncher_;

    std::shared_ptr<StreamProcessControlling> process_;
    std::uint64_t streamGeneration_ = 0;
    std::optional<StreamCallbackScope> activeStreamScope_;
    std::optional<Operation> stopOperation_;
    std::optional<Operation> pipeDrainOperation_;
    std::shared_ptr<StreamPipeReadPump> stdoutReadPump_;
    std::shared_ptr<StreamPipeReadPump> stderrReadPump_;
    // The helper's standard error: its lines, the throttle of their log
    // and the failure kind a line reported.
    std::unique_ptr<HelperStderrLines> stderrLines_;
    std::unique_ptr<HelperLogThrottle> helperLogThrottle_;
    std::optional<FailureKind> streamFailureKind_;
    bool running_ = false;
    ExitHandler onExitEvent_;
    // The PCM path of standard output (its handlers, rate and capture
    // timeline), and the timer that stops waiting for the timeline.
    std::unique_ptr<SystemAudioPcmIntake> intake_;
    std::optional<runtime::Task<void>> captureTimelineFallbackTask_;
};

}  // namespace norvalis::app::audio
