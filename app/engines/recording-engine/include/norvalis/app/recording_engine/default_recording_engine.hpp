#pragma once

// The recording engine: drives the microphone and the system-audio source
// for one recording at a time, as an actor.
//
// Construction derives its working values from `Config` and starts nothing:
// - the stall threshold is at least 250 ms, the watchdog interval at least
//   100 ms, the cancellation and shutdown drain time-outs at least 1 ms (the
//   last three held in nanoseconds);
// - every start requires a source-audio handler: the engine hands each lane's
//   chunks to it and keeps no audio of its own (the caller feeds the core),
//   so the mixed-audio handler of the start forms is never called;
// - the current sources are new capture engines (which launch nothing until
//   started), replaced by the products of the factory overrides when given.
//
// Generations: the lifecycle generation advances on every start and every
// stop; every asynchronous step re-checks the generation it belongs to after
// each await and drops its results when it is no longer current. A start's
// cancellation check is the one source of "Recording engine start
// cancelled".
//
// Audio callbacks reach the engine only through the current callback
// tracker; `activityObservation` tells whether none is in flight, with a
// validator that fails once another callback has been admitted.
//
// The clock (`nowMs`: wall-clock milliseconds since 1970, rounded) and every
// sleep come from the injected `norvalis::app::ports::Clock`.
//
// Start claims a generation, installs the handlers, then starts the
// microphone and the system audio, each after the caller's hook; one
// retryable start-up failure per start is retried after 250 ms. A failed
// start rolls everything back.
//
// Routing: every source chunk enters through the callback tracker and, after
// each await, is dropped unless its generation is still accepted (and, for
// system audio, its instance token is current and valid and system audio is
// active). The lanes are lined up by capture host time (CLOCK_MONOTONIC
// nanoseconds, read through the injected timebase): up to 16384 bytes of
// system audio are held for at most 35 ms until the microphone's first host
// time is known, and the later lane gets leading silence for the offset (at
// most 48000 samples; beyond that alignment is abandoned). A disabled or
// stalled lane is filled with zero blocks of at most 8192 samples so that both
// lanes keep the same length; silence is flagged `isFallbackSilence`.
//
// While a recording runs the engine holds an idle-sleep inhibition.
//
// Stop advances the generation, stops both sources and drains their callbacks
// as three shutdown operations ("microphone-stop", "system-audio-stop",
// "callback-drain") and waits for them at most the shutdown drain time-out;
// when they do not finish it fails with persistenceFailed "Recording shutdown
// still pending: <kinds>" and leaves a pending finalization (its context is
// `pendingFinalizationContext`) that the next stop waits for again. A stop
// that completes answers the empty artifacts: the audio lives in the core.
// The idle-sleep inhibition ends with the first stop either way.
//
// While recording, a watchdog ticks every interval: a source silent for the
// stall threshold is restarted; restarts pass a per-source circuit breaker
// (`Config::restartCircuit…`). A system source whose breaker opens is
// given up for the recording (the microphone continues); a microphone whose
// breaker opens is declared terminal (the caller has to stop). An exit of the
// system-audio helper for lack of authorization ends system audio for the
// recording and tells the permission-denied handler.
//
// Pause stops both sources and keeps the generation; resume starts new
// instances from the factories, and a failed resume returns to paused.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/audio_input.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/idle_sleep_inhibitor.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_capture_sources.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/recording_engine/recording_quality.hpp"
#include "norvalis/app/recording_engine/recording_runtime_state.hpp"
#include "norvalis/app/recording_engine/source_health.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine {

// The engine's parts, private to this module.
namespace capture {
class DrainWaits;
class EngineActor;
struct OperationsInFlight;
class Lane;
class LaneSources;
template <class Source>
class SourceLane;
class SilenceEvents;
class IdleSleepHold;
struct CallerHandlers;
class Generations;
struct CurrentRecording;
class SourceTimeline;
class ZeroChunks;
class SourceRestarts;
class Pausing;
class AudioRouting;
class SourceSupervision;
class RecordingStop;
class RecordingStart;
struct TestAccess;
}  // namespace capture

class DefaultRecordingEngine final : public RecordingEngine, public runtime::Actor<DefaultRecordingEngine> {
public:
    struct Config {
        std::int64_t sampleRate = 0;
        std::int64_t channels = 0;
        bool enableMicrophone = false;
        bool enableSystemAudio = false;
        std::optional<std::string> systemAudioHelperPath;
        bool microphoneAuthorizationLatched = false;
        std::uint64_t sourceStallThresholdMs = 0;
        std::uint64_t sourceWatchdogIntervalMs = 0;
        std::uint64_t cancellationDrainTimeoutMs = 0;
        std::uint64_t shutdownDrainTimeoutMs = 0;
        RecordingQualityThresholds qualityThresholds;
        // Each source's restart breaker: at most this many restarts in a
        // window of this length, then open (every restart refused) for the
        // cool-down.
        std::int64_t restartCircuitMaxAttempts = 6;
        std::int64_t restartCircuitWindowMs = 30000;
        std::int64_t restartCircuitCooldownMs = 60000;
        friend bool operator==(const Config&, const Config&) = default;
    };

    // What the engine runs on: the actor pool (its own strand and its tasks),
    // the clock, the audio input layer of the microphone engines, what the
    // system-audio engines need, the idle-sleep inhibitor (none: nothing is
    // inhibited) and the host timebase (none: 1/1).
    struct Services {
        runtime::asio::any_io_executor actors;
        std::shared_ptr<ports::Clock> clock;
        std::shared_ptr<ports::AudioInputLayer> audioInputLayer;
        audio::SystemAudioCaptureEngine::Services systemAudio;
        std::shared_ptr<ports::IdleSleepInhibitor> idleSleepInhibitor;
        HostTimebaseReader hostTimebase;
    };

    DefaultRecordingEngine(Services services, std::string artifactsDirectory,
                           std::shared_ptr<observability::Logger> logger,
                           std::shared_ptr<RecordingRuntimeEventPublishing> eventBus, Config config,
                           std::optional<MicrophoneCaptureFactory> microphoneCaptureFactory,
                           std::optional<SystemAudioCaptureFactory> systemAudioCaptureFactory,
                           StartupRetrySleep startupRetrySleep);
    ~DefaultRecordingEngine() override;

    // RecordingEngine. Every operation hops onto the actor. The engine keeps
    // no capture state of its own to persist, so it takes the interface's
    // persistence-state setter, which keeps no handler.
    using RecordingEngine::start;
    runtime::Async<Result> start(RecordingStartContext context, MixedAudioChunkHandler onMixedAudioChunk) override;
    runtime::Async<Result> start(RecordingStartContext context,
                                 std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                 MixedAudioChunkHandler onMixedAudioChunk) override;
    runtime::Async<Result> start(RecordingStartContext context,
                                 std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                 MixedAudioChunkHandler onMixedAudioChunk,
                                 ShortSourceAudioChunkHandler onSourceAudioChunk) override;
    runtime::Async<Result> start(RecordingStartContext context,
                                 std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                 MixedAudioChunkHandler onMixedAudioChunk,
                                 SourceAudioChunkHandler onSourceAudioChunk) override;
    runtime::Async<std::expected<RecordingStopArtifacts, support::NorvalisError>> stop() override;
    runtime::Async<Result> pause() override;
    runtime::Async<Result> resume() override;
    runtime::Async<std::optional<RecordingStartContext>> pendingFinalizationContext() override;
    runtime::Async<void> setMicrophoneAuthorizationLatched(bool latched) override;
    runtime::Async<RecordingActivityObservation> activityObservation() override;
    runtime::Async<void> setCaptureDiscontinuityHandler(std::optional<CaptureDiscontinuityHandler> handler) override;

    // Setters the capture service calls on this engine (they hop too).
    runtime::Async<void> setSystemAudioPermissionHandlers(
        std::optional<SystemAudioPermissionDeniedHandler> denied,
        std::optional<SystemAudioPermissionRecoveredHandler> recovered);
    runtime::Async<void> setSystemAudioActivityHandler(std::optional<SystemAudioActivityHandler> handler);
    // Told of every change of a source's condition during the recording it
    // was set for.
    runtime::Async<void> setSourceConditionHandler(std::optional<SourceConditionHandler> handler);
    runtime::Async<void> handleAudioRouteChange(bool systemOutput);

    // Values derived from `Config` at construction.
    std::int64_t sourceStallThresholdMs() const { return limits_.stallThresholdMs; }
    std::uint64_t sourceWatchdogIntervalNs() const { return limits_.watchdogIntervalNs; }
    // The current source instances (on the actor).
    const std::shared_ptr<DefaultRecordingEngineMicrophoneCapture>& microphoneCapture() const;
    const std::shared_ptr<DefaultRecordingEngineSystemAudioCapture>& systemAudioCapture() const;

private:
    // The module's tests reach the engine's state and steps through this.
    friend struct capture::TestAccess;

    // Everything below runs on the actor's strand.

    // Every start form's start (none: the form has no source-audio handler).
    runtime::Async<Result> startOnActor(RecordingStartContext context,
                                        std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                        std::optional<SourceAudioChunkHandler> onSourceAudioChunk);

    std::optional<RecordingStartContext> pendingFinalizationContextOnActor() const;
    runtime::Async<void> storeMicrophoneAuthorizationLatched(bool latched);
    RecordingActivityObservation makeActivityObservation() const;

    // Construction, one group of components at a time, each over the groups
    // built before it.
    struct Limits;
    static Limits limitsFrom(const Config& config);
    void makeLanes(std::optional<MicrophoneCaptureFactory> microphoneCaptureFactory,
                   std::optional<SystemAudioCaptureFactory> systemAudioCaptureFactory);
    void makeSharedState();
    void makeAudioPath();
    void makeSupervision();
    void makeOperations(StartupRetrySleep startupRetrySleep);

    // Configuration and collaborators.
    const Services services_;
    // The view of this actor that the components get.
    const std::unique_ptr<capture::EngineActor> actor_;
    // The bounded waits for work the engine cancelled or stopped.
    std::unique_ptr<capture::DrainWaits> drains_;
    const Config config_;
    const std::shared_ptr<observability::Logger> logger_;
    const std::shared_ptr<RecordingRuntimeEventPublishing> eventBus_;
    const std::string artifactsDirectory_;
    // The two capture lanes (each its source and factory, restarts, clocks,
    // lead and, for system audio, activity and instance token).
    std::unique_ptr<capture::SourceLane<DefaultRecordingEngineMicrophoneCapture>> microphone_;
    std::unique_ptr<capture::SourceLane<DefaultRecordingEngineSystemAudioCapture>> systemAudio_;
    // What starts and stops the lanes' sources and hands their callbacks on.
    std::unique_ptr<capture::LaneSources> sources_;
    // The working values derived from `Config` at construction.
    struct Limits {
        std::int64_t stallThresholdMs = 0;
        std::uint64_t watchdogIntervalNs = 0;
        std::uint64_t cancellationDrainTimeoutNs = 0;
        std::uint64_t shutdownDrainTimeoutNs = 0;
    };
    Limits limits_;

    // The current recording, with the callback tracker and generation token
    // of its sources.
    std::unique_ptr<capture::CurrentRecording> recording_;

    // Handlers given by the caller.
    std::unique_ptr<capture::CallerHandlers> handlers_;

    // The microphone authorization latch the microphone sources get.
    bool microphoneAuthorizationLatched_ = false;

    // The care for the sources while recording: the watchdog, restarts and
    // the helper's reports.
    std::unique_ptr<capture::SourceSupervision> supervision_;

    // Generations and operations in flight.
    std::unique_ptr<capture::Generations> generations_;

    // Where source audio goes: the lanes' timeline, fallback silence and the
    // source-audio handler.
    std::unique_ptr<capture::AudioRouting> routing_;

    // The start, pause and resume, and the stop with its finalization, and
    // what each of them reads of the others.
    std::unique_ptr<capture::OperationsInFlight> operations_;
    std::unique_ptr<capture::RecordingStart> starting_;
    std::unique_ptr<capture::Pausing> pausing_;
    std::unique_ptr<capture::RecordingStop> stopping_;

    // The idle-sleep inhibition held while recording.
    std::unique_ptr<capture::IdleSleepHold> idleSleep_;

    // The fallback-silence and system-audio silence events of the recording.
    std::unique_ptr<capture::SilenceEvents> silenceEvents_;
};

}  // namespace norvalis::app::recording_engine
