/*
 * Runs one microphone capture at a time as an actor. Starting checks permission, builds an input
 * engine with a converter and optional conditioner, and installs a tap that hands finished chunks
 * to the caller's handler. The engine is stored only after it has started; a failure to read the
 * input format or to start goes through failStart(), which tears it down and picks the error. The
 * latched grant is shared by these paths: it feeds the permission check, a successful start sets
 * it and a blocked permission clears it.
 */
#include "norvalis/app/audio/microphone_capture_engine.hpp"

#include <cmath>
#include <cstdio>

#include "norvalis/app/audio/microphone_permission.hpp"
#include "norvalis/app/audio/microphone_tap_pipeline.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::audio {

namespace {

using StartResult = MicrophoneCaptureEngine::StartResult;

const std::string kPermissionNotEnabled = "Microphone permission is not enabled";

StartResult invalidState(std::string message) {
    return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{std::move(message)}});
}

StartResult permissionNotEnabled() {
    return std::unexpected(support::NorvalisError{support::NorvalisError::preconditionFailed{kPermissionNotEnabled}});
}

std::string boolText(bool value) { return value ? "true" : "false"; }

// A rate in decimal with exactly one digit after the point.
std::string rateText(double rate) {
    char text[64];
    // 48000 becomes "48000.0"; snprintf cuts text that would not fit rather than overrunning the
    // buffer.
    std::snprintf(text, sizeof text, "%.1f", rate);
    return text;
}

}  // namespace

MicrophoneCaptureEngine::MicrophoneCaptureEngine(runtime::asio::any_io_executor actors, Config config,
                                                 std::shared_ptr<observability::Logger> logger,
                                                 bool latchedAuthorizationGrant,
                                                 std::shared_ptr<ports::AudioInputLayer> layer)
    : Actor(std::move(actors)),
      config_(config),
      logger_(std::move(logger)),
      layer_(std::move(layer)),
      latchedAuthorizationGrant_(latchedAuthorizationGrant) {}

MicrophoneCaptureEngine::~MicrophoneCaptureEngine() = default;

runtime::Async<StartResult> MicrophoneCaptureEngine::start(ChunkHandler onChunk) {
    return isolated(&MicrophoneCaptureEngine::startCapture, std::move(onChunk), true);
}

// Differs from start() only in the gate flag; when conditioning is configured, the conditioner is
// still built.
runtime::Async<StartResult> MicrophoneCaptureEngine::startWithoutInputGate(ChunkHandler onChunk) {
    return isolated(&MicrophoneCaptureEngine::startCapture, std::move(onChunk), false);
}

runtime::Async<void> MicrophoneCaptureEngine::stop() { return isolated(&MicrophoneCaptureEngine::stopCapture); }

runtime::Async<void> MicrophoneCaptureEngine::setLatchedAuthorizationGrant(bool granted) {
    return isolated(&MicrophoneCaptureEngine::storeLatchedAuthorizationGrant, granted);
}

// Affects the permission check of later starts; a capture already running is left alone.
void MicrophoneCaptureEngine::storeLatchedAuthorizationGrant(bool granted) { latchedAuthorizationGrant_ = granted; }

runtime::Async<StartResult> MicrophoneCaptureEngine::startCapture(ChunkHandler onChunk, bool inputGateEnabled) {
    // Refusing here keeps a second start from replacing the stored engine, which has to go through
    // stopCapture() to have its tap removed.
    if (running_) co_return invalidState("Microphone capture already running");

    const auto statusBefore = microphonePermissionState(layer_->authorizationStatus());
    // The latch is passed along with the fresh status, so the policy weighs both rather than the
    // status alone.
    if (!microphone_permission_policy::captureAllowed(statusBefore, latchedAuthorizationGrant_)) {
        co_return permissionNotEnabled();
    }
    const std::string statusBeforeLabel(microphone_permission_policy::label(statusBefore));

    auto engine = layer_->makeEngine();
    auto format = engine->inputFormat();
    if (!format) {
        // No tap is installed yet at this point, but failStart() still runs so that the permission
        // is read again and the failure is logged.
        auto failed = failStart(std::move(engine), std::move(format.error()), statusBeforeLabel);
        co_return co_await std::move(failed);
    }
    // Rejects NaN, infinity, zero and negative rates before they reach the converter. This return
    // and the next one simply release the unstarted engine, with no log entry and no change to the
    // latch.
    if (!std::isfinite(config_.sampleRate) || !(config_.sampleRate > 0)) {
        co_return invalidState("Failed to construct capture output format");
    }
    auto converter = MicrophoneConverter::make(*format, config_.sampleRate);
    if (!converter) co_return invalidState("Failed to create audio converter");
    std::optional<InputConditioner> conditioner;
    if (config_.enableInputConditioning) {
        conditioner.emplace(InputConditioner::Settings{config_.inputHighPassCutoffHz, config_.inputGateOpenRMS,
                                                       config_.inputGateCloseRMS, config_.inputGateFloorGain,
                                                       config_.inputGateAttackMs, config_.inputGateReleaseMs},
                            config_.sampleRate);
    }

    // Everything the tap touches is its own: the pipeline and the handler.
    auto pipeline =
        std::make_shared<MicrophoneTapPipeline>(std::move(converter), std::move(conditioner), inputGateEnabled);
    // The closure shares ownership of the pipeline and holds the handler itself. It does not
    // capture the actor, so handling a buffer needs neither a turn on the actor nor its fields.
    ports::AudioTapBlock tap = [pipeline, onChunk = std::move(onChunk)](const ports::AudioTapBuffer& buffer,
                                                                        const ports::AudioTimeStamp& when) {
        auto chunk = pipeline->chunkFor(buffer);
        if (!chunk) return;
        std::optional<std::uint64_t> hostTime;
        // A timestamp without a valid host time is passed on as an empty optional, so the handler
        // can tell it from a real time of zero.
        if (when.hostTimeValid) hostTime = when.hostTime;
        onChunk(std::move(*chunk), hostTime);
    };
    // The tap goes in before the engine starts, so it is in place for the first buffers; if the
    // start fails, failStart() takes it out again.
    engine->installTap(config_.tapBufferSize, *format, std::move(tap));

    auto started = engine->start();
    if (!started) {
        auto failed = failStart(std::move(engine), std::move(started.error()), statusBeforeLabel);
        co_return co_await std::move(failed);
    }

    // The state is complete before the log call is awaited. A stop that runs on the actor during
    // that wait finds the engine and can end it, and another start is refused.
    audioEngine_ = std::move(engine);
    running_ = true;
    latchedAuthorizationGrant_ = true;
    // The gate is reported as enabled only when conditioning is on too: with conditioning off and
    // the flag true, the entry says "false".
    observability::LogMetadata metadata{
        {"inputSampleRate", rateText(format->sampleRate)},
        {"targetSampleRate", rateText(config_.sampleRate)},
        {"tapBufferSize", std::to_string(config_.tapBufferSize)},
        {"inputConditioning", boolText(config_.enableInputConditioning)},
        {"inputGateEnabled", boolText(config_.enableInputConditioning && inputGateEnabled)},
    };
    auto logged = logger_->info("microphone-capture:start", std::move(metadata));
    co_await std::move(logged);
    co_return StartResult{};
}

// Takes ownership of the engine, so the failed one is stopped and destroyed here, before the first
// await, and never reaches audioEngine_.
runtime::Async<StartResult> MicrophoneCaptureEngine::failStart(std::unique_ptr<ports::AudioInputEngine> engine,
                                                               ports::AudioError error, std::string statusBefore) {
    engine->removeTap();
    engine->stop();
    engine.reset();
    // The permission is read again because it may have changed since the check at the beginning;
    // both labels go into the log entry.
    const auto statusAfter = microphonePermissionState(layer_->authorizationStatus());
    observability::LogMetadata metadata{
        {"statusBefore", statusBefore},
        {"statusAfter", std::string(microphone_permission_policy::label(statusAfter))},
        {"error", error.description},
    };
    // The outcome is decided before the await, so a call that runs on the
    // actor meanwhile sees the latch as this failure leaves it.
    StartResult outcome;
    // A blocked permission takes precedence over the engine's own error and clears the latch, so
    // the next start cannot rely on an old grant. Otherwise an error that classify() recognises is
    // returned as retryable, and the rest become an invalid state carrying the description.
    if (microphone_permission_policy::isBlocked(statusAfter)) {
        latchedAuthorizationGrant_ = false;
        outcome = permissionNotEnabled();
    } else if (auto retryable = RetryableAudioStartupError::classify(error)) {
        outcome = std::unexpected(StartFailure{std::move(*retryable)});
    } else {
        outcome = invalidState("Failed to start microphone capture: " + error.description);
    }
    auto logged = logger_->warn("microphone-capture:start-failed", std::move(metadata));
    co_await std::move(logged);
    co_return outcome;
}

// Does nothing when no capture is running, so repeated stops are harmless. The fields are reset
// before the log call is awaited, which lets a start that runs during that wait go ahead.
runtime::Async<void> MicrophoneCaptureEngine::stopCapture() {
    if (!running_ || !audioEngine_) co_return;
    audioEngine_->removeTap();
    audioEngine_->stop();
    audioEngine_.reset();
    running_ = false;
    auto logged = logger_->info("microphone-capture:stop");
    co_await std::move(logged);
}

}  // namespace norvalis::app::audio
