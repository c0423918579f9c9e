/*
 * Runs a recording's microphone and system audio lanes on one actor: the public methods hop onto
 * it through isolated, so the state they share is changed there. Each start takes a new lifecycle
 * generation, and later work carries that number so that results of an earlier run can be
 * recognised and dropped. Mixed audio is cut into small chunks, buffered in a bounded stream and
 * handed to the caller's handler by a pump task. Stopping relies on order: close the entrance,
 * wait for what is under way, and only then clear the shared state.
 */
#include "norvalis/app/default_recording_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "caller_handlers.hpp"
#include "engine_errors.hpp"
#include "idle_sleep_hold.hpp"
#include "norvalis/app/pcm.hpp"
#include "recording_lane.hpp"
#include "recording_metrics.hpp"

namespace norvalis::app {

namespace {

constexpr std::uint64_t nanosecondsPerMillisecond = 1'000'000;

// Size of 240 frames of 16-bit samples: 480 bytes for one channel, 960 for two. The floor of 2
// keeps the result positive for zero channels, because it is used both as a divisor and as a loop
// step.
std::int64_t mixedChunkBytes(std::int64_t channels) { return std::max<std::int64_t>(2, channels * 240 * 2); }

}  // namespace

// Builds a name from ASCII letters, digits, "_" and "-" of the session ID, so a path separator in
// the ID cannot get into the name. The ID "a/é1" with start time "10:20:30.5" gives
// "session-a--1-10-20-30-5.wav". The start time has just its colons and dots replaced, so its
// other characters pass through unchanged.
std::string DefaultRecordingEngine::artifactFileName(const RecordingStartContext& context) {
    std::string name = "session-";
    for (std::size_t i = 0; i < context.sessionID.size(); ++i) {
        const auto byte = static_cast<unsigned char>(context.sessionID[i]);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                          byte == '_' || byte == '-';
        if (kept) {
            name += static_cast<char>(byte);
        } else if ((byte & 0xC0) != 0x80) {
            // One "-" per character: the continuation bytes of a multi-byte
            // character add none.
            name += '-';
        }
    }
    name += '-';
    for (char c : context.startedAt) name += (c == ':' || c == '.') ? '-' : c;
    name += ".wav";
    return name;
}

// Settings for the default microphone engine; a capture factory passed to the constructor does not
// receive them. The gate opens at a higher level than it closes at, so a signal hovering around
// one threshold does not make it flutter, and a closed gate lowers the sound to the floor gain
// instead of muting it.
MicrophoneCaptureEngine::Config DefaultRecordingEngine::microphoneConfig(std::int64_t sampleRate) {
    MicrophoneCaptureEngine::Config config;
    config.sampleRate = static_cast<double>(sampleRate);
    config.tapBufferSize = 1024;
    config.enableInputConditioning = true;
    config.inputHighPassCutoffHz = 85;
    config.inputGateOpenRMS = 0.011f;
    config.inputGateCloseRMS = 0.007f;
    config.inputGateFloorGain = 0.22f;
    config.inputGateAttackMs = 12;
    config.inputGateReleaseMs = 190;
    return config;
}

DefaultRecordingEngine::DefaultRecordingEngine(Services services, std::string artifactsDirectory,
                                               std::shared_ptr<Logger> logger,
                                               std::shared_ptr<RecordingRuntimeEventPublishing> eventBus, Config config,
                                               DefaultRecordingEngineDurability durability,
                                               std::optional<MicrophoneCaptureFactory> microphoneCaptureFactory,
                                               std::optional<SystemAudioCaptureFactory> systemAudioCaptureFactory,
                                               StartupRetrySleep startupRetrySleep)
    : Actor(services.actors),
      services_(std::move(services)),
      config_(std::move(config)),
      logger_(std::move(logger)),
      eventBus_(std::move(eventBus)),
      artifactsDirectory_(std::move(artifactsDirectory)),
      startupRetrySleep_(std::move(startupRetrySleep)) {
    microphoneAuthorizationLatched_ = config_.microphoneAuthorizationLatched;
    // The lower bounds hold even when the configuration says 0: a stall threshold of 250 ms, a
    // watchdog interval of 100 ms and drain timeouts of 1 ms. Without them a zero interval or
    // timeout would leave no time to wait at all.
    sourceStallThresholdMs_ = static_cast<std::int64_t>(std::max<std::uint64_t>(config_.sourceStallThresholdMs, 250));
    sourceWatchdogIntervalNs_ = std::max<std::uint64_t>(config_.sourceWatchdogIntervalMs, 100) * nanosecondsPerMillisecond;
    cancellationDrainTimeoutNs_ =
        std::max<std::uint64_t>(config_.cancellationDrainTimeoutMs, 1) * nanosecondsPerMillisecond;
    shutdownDrainTimeoutNs_ = std::max<std::uint64_t>(config_.shutdownDrainTimeoutMs, 1) * nanosecondsPerMillisecond;

    // The buffer holds about five seconds, counted in chunks and not in sample frames. At 48000 Hz
    // and one channel that is 480000 / 480 = 1000 chunks. Taking the larger of the two byte counts
    // makes the quotient at least 1 for a very low sample rate.
    const std::int64_t chunkBytes = mixedChunkBytes(config_.channels);
    const std::int64_t fiveSecondBytes = config_.sampleRate * config_.channels * 2 * 5;
    mixedAudioBufferCapacityFrames_ = std::max(fiveSecondBytes, chunkBytes) / chunkBytes;

    handlers_ = std::make_unique<capture::CallerHandlers>();
    idleSleep_ = std::make_unique<capture::IdleSleepHold>(services_.actors, services_.idleSleepInhibitor, logger_);
    metrics_ = std::make_unique<capture::RecordingMetrics>(config_.qualityThresholds, config_.sampleRate, logger_,
                                                           config_.enableMicrophone, config_.enableSystemAudio);

    // The default factories build fresh capture engines; constructing one
    // launches no helper and opens no audio server connection.
    {
        // The factories capture copies instead of this, so a stored factory does not depend on the
        // engine's address or lifetime.
        auto actors = services_.actors;
        auto layer = services_.audioInputLayer;
        auto micConfig = microphoneConfig(config_.sampleRate);
        auto log = logger_;
        bool latched = config_.microphoneAuthorizationLatched;
        microphoneCaptureFactory_ = [actors, layer, micConfig, log,
                                     latched]() -> std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> {
            return std::make_shared<MicrophoneCaptureEngineSource>(
                std::make_shared<MicrophoneCaptureEngine>(actors, micConfig, log, latched, layer));
        };
        auto systemServices = services_.systemAudio;
        SystemAudioCaptureConfig systemConfig{config_.systemAudioHelperPath, static_cast<double>(config_.sampleRate)};
        systemAudioCaptureFactory_ = [systemServices, systemConfig,
                                      log]() -> std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> {
            return std::make_shared<SystemAudioCaptureEngineSource>(
                std::make_shared<SystemAudioCaptureEngine>(systemServices, systemConfig, log));
        };
    }

    // A core-bound durability brings its own sink, so the engine creates the native pump that
    // feeds it. In the other case no pump exists, and the flag records that an external consumer
    // of source audio is required.
    if (auto* bound = std::get_if<DefaultRecordingEngineDurability::coreBound>(&durability.value)) {
        nativeAudioPump_ = std::make_shared<DefaultRecordingEngineSerializedNativeAudioPump>(
            services_.actors, services_.clock, bound->sink, nativeAudioPumpPendingFrames);
        requiresExternalSourceAudioConsumer_ = false;
    } else {
        requiresExternalSourceAudioConsumer_ = true;
    }

    // Both lanes must exist before the overrides below, which replace the capture inside a lane
    // and not the lane itself. An injected factory is also kept as the member, so later captures
    // come from it too.
    microphone_ = std::make_unique<capture::Lane<DefaultRecordingEngineMicrophoneCapture>>(microphoneCaptureFactory_());
    systemAudio_ = std::make_unique<capture::Lane<DefaultRecordingEngineSystemAudioCapture>>(systemAudioCaptureFactory_());

    if (microphoneCaptureFactory) {
        microphoneCaptureFactory_ = std::move(*microphoneCaptureFactory);
        microphone_->capture = microphoneCaptureFactory_();
    }
    if (systemAudioCaptureFactory) {
        systemAudioCaptureFactory_ = std::move(*systemAudioCaptureFactory);
        systemAudio_->capture = systemAudioCaptureFactory_();
    }
}

// Defined here, where the lane, handler, metrics and sleep-hold headers are included, because
// destroying the unique_ptr members needs their complete types.
DefaultRecordingEngine::~DefaultRecordingEngine() = default;

const std::shared_ptr<DefaultRecordingEngineMicrophoneCapture>& DefaultRecordingEngine::microphoneCapture() const {
    return microphone_->capture;
}

const std::shared_ptr<DefaultRecordingEngineSystemAudioCapture>& DefaultRecordingEngine::systemAudioCapture() const {
    return systemAudio_->capture;
}

std::pair<std::int64_t, std::int64_t> DefaultRecordingEngine::pendingNativeSamples() const {
    return {microphone_->pendingNativeSamples, systemAudio_->pendingNativeSamples};
}

bool DefaultRecordingEngine::systemAudioRestartScheduled() const { return systemAudio_->restartTask.has_value(); }

bool DefaultRecordingEngine::microphoneRestartScheduled() const { return microphone_->restartTask.has_value(); }

// Wall-clock time rounded to the nearest millisecond, so 1500.6 ms becomes 1501. It follows
// adjustments of the system clock, so the difference between two readings can be negative.
std::int64_t DefaultRecordingEngine::nowMs() const {
    const auto sinceEpoch = services_.clock->wall().time_since_epoch();
    const double ms = std::chrono::duration<double, std::milli>(sinceEpoch).count();
    return static_cast<std::int64_t>(std::llround(ms));
}

// ---------------------------------------------------------------------------
// RecordingEngine

rt::Async<RecordingEngine::Result> DefaultRecordingEngine::start(RecordingStartContext context,
                                                                 MixedAudioChunkHandler onMixedAudioChunk) {
    // The start overloads all lead to commonStart and differ just in which optional hooks they
    // fill in. Here both the hook before the sources start and the source audio handler are
    // absent.
    return isolated(&DefaultRecordingEngine::commonStart, std::move(context), std::optional<BeforeSourcesStartHook>{},
                    std::move(onMixedAudioChunk), std::optional<SourceAudioChunkHandler>{});
}

rt::Async<RecordingEngine::Result> DefaultRecordingEngine::start(
    RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
    MixedAudioChunkHandler onMixedAudioChunk) {
    return isolated(&DefaultRecordingEngine::commonStart, std::move(context), std::move(beforeSourcesStart),
                    std::move(onMixedAudioChunk), std::optional<SourceAudioChunkHandler>{});
}

rt::Async<RecordingEngine::Result> DefaultRecordingEngine::start(
    RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
    MixedAudioChunkHandler onMixedAudioChunk, ShortSourceAudioChunkHandler onSourceAudioChunk) {
    // Adapts the handler without the flag to the longer signature by dropping the bool. The
    // wrapper itself is never empty, so commonStart sees a source handler even when the caller
    // passed an empty one; the check inside keeps that call harmless.
    SourceAudioChunkHandler wrapped = [handler = std::move(onSourceAudioChunk)](
                                          RecordingAudioSource source, RecordingPCM pcm, bool) {
        if (handler) handler(source, std::move(pcm));
    };
    return isolated(&DefaultRecordingEngine::commonStart, std::move(context), std::move(beforeSourcesStart),
                    std::move(onMixedAudioChunk), std::optional<SourceAudioChunkHandler>(std::move(wrapped)));
}

rt::Async<RecordingEngine::Result> DefaultRecordingEngine::start(
    RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
    MixedAudioChunkHandler onMixedAudioChunk, SourceAudioChunkHandler onSourceAudioChunk) {
    return isolated(&DefaultRecordingEngine::commonStart, std::move(context), std::move(beforeSourcesStart),
                    std::move(onMixedAudioChunk), std::optional<SourceAudioChunkHandler>(std::move(onSourceAudioChunk)));
}

rt::Async<std::expected<RecordingStopArtifacts, NorvalisError>> DefaultRecordingEngine::stop() {
    return isolated(&DefaultRecordingEngine::stopOnActor);
}

rt::Async<std::optional<RecordingStartContext>> DefaultRecordingEngine::pendingFinalizationContext() {
    return isolated(&DefaultRecordingEngine::pendingFinalizationContextOnActor);
}

// The active context is returned just while finalization is pending. During an ordinary recording
// the answer is nullopt even though a context may be set.
std::optional<RecordingStartContext> DefaultRecordingEngine::pendingFinalizationContextOnActor() const {
    if (pendingFinalization_) return activeContext_;
    return std::nullopt;
}

rt::Async<void> DefaultRecordingEngine::setCapturePersistenceStateHandler(
    std::optional<CapturePersistenceStateHandler> handler) {
    return isolated(&DefaultRecordingEngine::storeCapturePersistenceStateHandler, std::move(handler));
}

void DefaultRecordingEngine::storeCapturePersistenceStateHandler(std::optional<CapturePersistenceStateHandler> handler) {
    // Replaces the stored handler, and nullopt removes it. The other handler setters work the same
    // way: they run on the actor, so a swap cannot overlap with actor code that is using the old
    // handler.
    handlers_->capturePersistenceState = std::move(handler);
}

rt::Async<void> DefaultRecordingEngine::setMicrophoneAuthorizationLatched(bool latched) {
    return isolated(&DefaultRecordingEngine::storeMicrophoneAuthorizationLatched, latched);
}

rt::Async<void> DefaultRecordingEngine::storeMicrophoneAuthorizationLatched(bool latched) {
    microphoneAuthorizationLatched_ = latched;
    // The local copy keeps this capture alive across the suspension, even if the lane is given
    // another one meanwhile. The member is set first, so actor code that runs during the wait
    // already sees the new value.
    auto capture = microphone_->capture;
    if (capture) {
        auto setting = capture->setMicrophoneAuthorizationLatched(latched);
        co_await std::move(setting);
    }
}

rt::Async<RecordingActivityObservation> DefaultRecordingEngine::activityObservation() {
    return isolated(&DefaultRecordingEngine::makeActivityObservation);
}

// Reports whether the engine is idle at this moment, plus a check the caller can run later. Being
// current needs no pending timeline bytes, no restart in flight, and a tracker that accepts
// callbacks with none pending. The later check compares against the admission revision seen here,
// so the caller can ask again without returning to the actor. Without a tracker the observation is
// never current.
RecordingActivityObservation DefaultRecordingEngine::makeActivityObservation() const {
    auto tracker = callbackTracker_;
    if (!tracker) return RecordingActivityObservation{false, [] { return true; }};
    const auto snapshot = tracker->snapshot();
    const bool current = pendingSourceTimelineBytes_ == 0 && sourceRestartOperationsInFlight_.empty() &&
                         snapshot.accepting && snapshot.pendingOperations == 0 &&
                         snapshot.admissionRevision < std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t revision = snapshot.admissionRevision;
    // The closure shares ownership of the tracker, so it stays usable after the engine has dropped
    // its own reference.
    return RecordingActivityObservation{current, [tracker, revision] { return tracker->isQuiescent(revision); }};
}

rt::Async<void> DefaultRecordingEngine::setCaptureDiscontinuityHandler(std::optional<CaptureDiscontinuityHandler> handler) {
    return isolated(&DefaultRecordingEngine::storeCaptureDiscontinuityHandler, std::move(handler));
}

void DefaultRecordingEngine::storeCaptureDiscontinuityHandler(std::optional<CaptureDiscontinuityHandler> handler) {
    handlers_->captureDiscontinuity = std::move(handler);
}

rt::Async<void> DefaultRecordingEngine::setSystemAudioPermissionHandlers(
    std::optional<SystemAudioPermissionDeniedHandler> denied,
    std::optional<SystemAudioPermissionRecoveredHandler> recovered) {
    return isolated(&DefaultRecordingEngine::storeSystemAudioPermissionHandlers, std::move(denied), std::move(recovered));
}

void DefaultRecordingEngine::storeSystemAudioPermissionHandlers(
    std::optional<SystemAudioPermissionDeniedHandler> denied,
    std::optional<SystemAudioPermissionRecoveredHandler> recovered) {
    handlers_->systemAudioPermissionDenied = std::move(denied);
    handlers_->systemAudioPermissionRecovered = std::move(recovered);
}

rt::Async<void> DefaultRecordingEngine::setSystemAudioActivityHandler(std::optional<SystemAudioActivityHandler> handler) {
    return isolated(&DefaultRecordingEngine::storeSystemAudioActivityHandler, std::move(handler));
}

void DefaultRecordingEngine::storeSystemAudioActivityHandler(std::optional<SystemAudioActivityHandler> handler) {
    handlers_->systemAudioActivity = std::move(handler);
}

rt::Async<void> DefaultRecordingEngine::handleAudioRouteChange(bool systemOutput) {
    return isolated(&DefaultRecordingEngine::recordAudioRouteChange, systemOutput);
}

// Route changes count just while capture is active: during startup, a pause or pausing they are
// neither recorded nor acted on. The generation is read once and passed along, so the scheduled
// restart belongs to the capture that saw the change.
rt::Async<void> DefaultRecordingEngine::recordAudioRouteChange(bool systemOutput) {
    const std::uint64_t g = lifecycleGeneration_;
    if (!isActiveCaptureGeneration(g)) co_return;
    recordedRouteChanges_.push_back(systemOutput);
    if (!systemOutput) {
        auto scheduling = scheduleMicrophoneRestart(0, "audio-route-changed", std::nullopt, g);
        co_await std::move(scheduling);
    } else if (config_.enableSystemAudio) {
        auto scheduling = scheduleSystemAudioRestart(0, "audio-route-changed", std::nullopt, g);
        co_await std::move(scheduling);
    }
}

// ---------------------------------------------------------------------------
// Generations

std::uint64_t DefaultRecordingEngine::beginStartupGeneration() {
    lifecycleGeneration_ += 1;  // wraps
    const std::uint64_t generation = lifecycleGeneration_;
    startupGeneration_ = generation;
    startupOperationsInFlight_.insert(generation);
    startupOperationCompletions_[generation] = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    // The map is emptied before the tasks are cancelled, so anything that runs because of a
    // cancellation finds no old entries, and the loop walks a map nobody else can change.
    auto operations = std::exchange(sourceRestartOperationsInFlight_, {});
    for (auto& [id, operation] : operations) operation.task.cancel();
    microphone_->restartTask.reset();
    microphone_->restartOperationID.reset();
    systemAudio_->restartTask.reset();
    systemAudio_->restartOperationID.reset();
    startupFailure_.reset();
    pendingSystemAudioRestartAfterStartup_.reset();
    pendingSystemAudioRestartAfterCurrent_.reset();
    return generation;
}

// Both parts matter: the lifecycle number alone still matches after startup has finished, when
// startupGeneration_ has been cleared.
bool DefaultRecordingEngine::isStartupGenerationCurrent(std::uint64_t generation) const {
    return generation == lifecycleGeneration_ && startupGeneration_ == generation;
}

// Meant to be asked again after a suspension during startup. A failure recorded for this
// generation is returned as it is; a generation that is no longer the current startup gets the
// cancelled error instead. A failure recorded for another generation is ignored.
std::expected<void, NorvalisError> DefaultRecordingEngine::checkStartupNotCancelled(std::uint64_t generation) const {
    if (isStartupGenerationCurrent(generation)) {
        if (startupFailure_ && startupFailure_->first == generation) return std::unexpected(startupFailure_->second);
        return {};
    }
    return std::unexpected(invalidState("Recording engine start cancelled"));
}

bool DefaultRecordingEngine::isCaptureGenerationCurrent(std::uint64_t generation) const {
    // False during startup even if running_ is already set, because startupGeneration_ must be
    // empty.
    return running_ && !startupGeneration_ && generation == lifecycleGeneration_;
}

bool DefaultRecordingEngine::isActiveCaptureGeneration(std::uint64_t generation) const {
    // Stricter than the check above: a capture that is paused or on its way into a pause is still
    // current but not active, so it starts no restarts.
    return isCaptureGenerationCurrent(generation) && !paused_ && !pausingCaptureGeneration_;
}

// Wider than the active check on purpose. Audio that arrives while a pause or a stop is draining
// still belongs to the recording, so generation 7 is accepted while it is the pausing or draining
// one, even if running_ is already false.
bool DefaultRecordingEngine::acceptsCallbacks(std::uint64_t generation) const {
    return (running_ && !paused_ && generation == lifecycleGeneration_) || pausingCaptureGeneration_ == generation ||
           drainingCaptureGeneration_ == generation;
}

void DefaultRecordingEngine::finishStartupGeneration(std::uint64_t generation) {
    // A startup that was overtaken must not clear the state of its successor.
    if (!isStartupGenerationCurrent(generation)) return;
    startupGeneration_.reset();
    startupFailure_.reset();
}

// Erases the generation from the in-flight set before finishing the signal, so a waiter that wakes
// up finds the operation gone. The signal is moved out of the map first, which keeps it alive
// after its entry is erased. A second call for the same generation finds no entry and does
// nothing.
void DefaultRecordingEngine::completeStartupOperation(std::uint64_t generation) {
    startupOperationsInFlight_.erase(generation);
    auto found = startupOperationCompletions_.find(generation);
    if (found == startupOperationCompletions_.end()) return;
    auto signal = std::move(found->second);
    startupOperationCompletions_.erase(found);
    if (signal) signal->finish();
}

void DefaultRecordingEngine::recordStartupFailure(std::uint64_t generation, NorvalisError error) {
    startupFailure_ = std::make_pair(generation, std::move(error));
}

// Returns true when nothing is left to wait for: the caller asked to skip, the generation is not
// in flight, or it has no signal. False means the drain timeout passed and the startup is still
// running.
rt::Async<bool> DefaultRecordingEngine::waitForStartupOperation(std::uint64_t generation, bool skip) {
    if (skip || !startupOperationsInFlight_.contains(generation)) co_return true;
    auto found = startupOperationCompletions_.find(generation);
    if (found == startupOperationCompletions_.end() || !found->second) co_return true;
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> signals{found->second};
    auto waiting = waitForCompletionSignals(std::move(signals), cancellationDrainTimeoutNs_);
    const bool finished = co_await std::move(waiting);
    // The set is checked again because the startup may complete just as the timeout fires; that
    // counts as finished and logs nothing.
    if (!finished && startupOperationsInFlight_.contains(generation)) {
        logDrainTimeout("startup");
        co_return false;
    }
    co_return true;
}

rt::Async<bool> DefaultRecordingEngine::waitForCompletionSignals(
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> signals, std::uint64_t timeoutNs) {
    co_return co_await app::waitForCompletionSignals(std::move(signals), timeoutNs, services_.actors, services_.clock);
}

// Gets the logger by value, so the coroutine frame holds it and the detached task reads no engine
// member while it waits.
rt::Async<void> DefaultRecordingEngine::logTask(std::shared_ptr<Logger> logger, std::string kind) {
    auto logged = logger->warn("recording-engine:shutdown-drain-timeout", LogMetadata{{"kind", std::move(kind)}});
    co_await std::move(logged);
}

void DefaultRecordingEngine::logDrainTimeout(std::string kind) {
    // Runs as a task of its own, so a slow logger does not lengthen a shutdown that has already
    // timed out.
    rt::spawn(services_.actors, logTask(logger_, std::move(kind)));
}

// ---------------------------------------------------------------------------
// Callbacks and restarts

void DefaultRecordingEngine::installCallbackTracker(std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker) {
    callbackTracker_ = std::move(tracker);
}

// Closes the tracker to new callbacks before waiting; the other way round, callbacks could keep
// arriving and the wait might not end.
rt::Async<void> DefaultRecordingEngine::drainCallbackTracker() {
    auto tracker = callbackTracker_;
    if (!tracker) co_return;
    tracker->stopAccepting();
    co_await tracker->waitForCurrentOperations();
    // Another tracker may have been installed during the wait. Clearing the member without this
    // comparison would discard the new one.
    if (callbackTracker_ == tracker) callbackTracker_.reset();
}

// Waits for the callbacks under way but leaves the tracker open, unlike the drain above, so
// capture can carry on afterwards.
rt::Async<void> DefaultRecordingEngine::waitForCallbacks() {
    auto tracker = callbackTracker_;
    if (!tracker) co_return;
    co_await tracker->waitForCurrentOperations();
}

void DefaultRecordingEngine::registerSourceRestartOperation(DefaultRecordingEngineSourceRestartOperation operation) {
    sourceRestartOperationsInFlight_.emplace(++nextOperationID_, std::move(operation));
}

rt::Async<void> DefaultRecordingEngine::waitForSourceRestartOperations() {
    // The tasks are copied because the map can change while this coroutine is suspended, which
    // would invalidate an iterator into it. Restarts registered after the copy are not waited for.
    std::vector<rt::Task<void>> tasks;
    for (const auto& [id, operation] : sourceRestartOperationsInFlight_) tasks.push_back(operation.task);
    for (const auto& task : tasks) {
        try {
            co_await task.value();
        } catch (...) {
            // A failed restart has ended all the same.
        }
    }
}

// ---------------------------------------------------------------------------
// Mixed-audio stream

void DefaultRecordingEngine::startMixedAudioPump(std::uint64_t generation) {
    // When the handler falls behind, the stream gives up its oldest chunks, so memory stays
    // bounded and the caller gets recent audio. The lower bound of 1 keeps the conversion to
    // size_t from seeing zero or a negative number.
    auto [stream, continuation] =
        rt::AsyncStream<RecordingPCM>::make(rt::StreamBuffering::newest(static_cast<std::size_t>(
            std::max<std::int64_t>(mixedAudioBufferCapacityFrames_, 1))));
    // Set before the pump is spawned, because deliverMixedChunk drops a chunk whose generation
    // does not match.
    acceptingMixedAudioGeneration_ = generation;
    mixedAudioContinuation_ = continuation;
    mixedAudioPumpTask_ = rt::spawn(services_.actors, mixedAudioPumpTask(weak_from_this(), stream, generation));
}

// Holds the engine weakly while waiting for a chunk, so an idle pump does not keep it alive. The
// strong reference lasts for one delivery, and the loop ends when the stream finishes or the
// engine is gone.
rt::Async<void> DefaultRecordingEngine::mixedAudioPumpTask(std::weak_ptr<DefaultRecordingEngine> weak,
                                                           rt::AsyncStream<RecordingPCM> stream,
                                                           std::uint64_t generation) {
    while (auto chunk = co_await stream.next()) {
        auto engine = weak.lock();
        if (!engine) co_return;
        auto delivering = engine->isolated(&DefaultRecordingEngine::deliverMixedChunk, std::move(*chunk), generation);
        co_await std::move(delivering);
    }
}

// A chunk from an earlier pump is dropped here before it reaches the metrics or the caller. The
// size is read and the samples are decoded first, because the chunk is then moved into the
// handler. Without a handler the chunk still counts in the metrics.
void DefaultRecordingEngine::deliverMixedChunk(RecordingPCM chunk, std::uint64_t generation) {
    if (acceptingMixedAudioGeneration_ != generation) return;
    const auto bytes = static_cast<std::int64_t>(chunk.size());
    metrics_->decodeMixed(chunk);
    if (handlers_->mixedAudio && *handlers_->mixedAudio) (*handlers_->mixedAudio)(std::move(chunk));
    metrics_->countMixed(bytes);
    updateMetrics();
}

// Delivers at once, without the stream and its splitting, but with the same generation check as
// the pump.
rt::Async<void> DefaultRecordingEngine::handleMixedAudioChunk(RecordingPCM pcm, std::uint64_t generation) {
    deliverMixedChunk(std::move(pcm), generation);
    co_return;
}

// Cuts a buffer into pieces of the fixed chunk size, and the last one may be shorter: 1000 bytes
// at one channel become 480, 480 and 40. An empty buffer yields nothing, and without a running
// pump the audio is ignored.
void DefaultRecordingEngine::yieldMixedAudio(const RecordingPCM& buffer) {
    if (!mixedAudioContinuation_) return;
    const std::size_t piece = static_cast<std::size_t>(mixedChunkBytes(config_.channels));
    for (std::size_t offset = 0; offset < buffer.size(); offset += piece) {
        const std::size_t end = std::min(buffer.size(), offset + piece);
        // A dropped element or a finished stream is fine: the stream keeps
        // the newest chunks.
        mixedAudioContinuation_->yield(RecordingPCM(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                                                    buffer.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

// Finishes the stream first, since the pump task ends through its stream and waiting before that
// could last forever. The accepting generation stays set during the wait, so chunks the pump still
// delivers reach the caller.
rt::Async<void> DefaultRecordingEngine::stopMixedAudioPump() {
    if (mixedAudioContinuation_) {
        mixedAudioContinuation_->finish();
        mixedAudioContinuation_.reset();
    }
    // Taking the task out of the member lets the check at the end tell whether a new pump was
    // started during the wait; if so, its generation must stay.
    auto task = std::exchange(mixedAudioPumpTask_, std::nullopt);
    if (task) {
        try {
            co_await task->value();
        } catch (...) {
        }
    }
    if (!mixedAudioPumpTask_) acceptingMixedAudioGeneration_.reset();
}

}  // namespace norvalis::app
