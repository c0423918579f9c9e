/*
 * Builds the recording engine from its component objects and passes the caller's calls on to them
 * on the engine's actor. Construction goes bottom up: limits, the two source lanes, the shared
 * state, the audio path, the supervision, then pause, stop and start. The later parts work on the
 * same lanes, generations, current recording and handlers as the earlier ones, handed over by
 * dereferencing the engine's pointers. Chunks run from a lane's capture through the lane sources
 * into the routing, which hands them to the caller's handlers. The public methods hold little
 * logic of their own: most go through `isolated` to a component or to a field that the components
 * share.
 */
#include "norvalis/app/recording_engine/default_recording_engine.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "audio_routing.hpp"
#include "caller_handlers.hpp"
#include "current_recording.hpp"
#include "drain_waits.hpp"
#include "engine_actor.hpp"
#include "engine_errors.hpp"
#include "engine_values.hpp"
#include "idle_sleep_hold.hpp"
#include "lane_sources.hpp"
#include "norvalis/app/audio/pcm.hpp"
#include "operations_in_flight.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "recording_pausing.hpp"
#include "recording_start.hpp"
#include "recording_stop.hpp"
#include "silence_events.hpp"
#include "source_restarts.hpp"
#include "source_supervision.hpp"
#include "source_timeline.hpp"
#include "zero_chunks.hpp"

namespace norvalis::app::recording_engine {

namespace {

constexpr std::uint64_t nanosecondsPerMillisecond = 1'000'000;

// The engine's actor as its components see it.
class ActorOfEngine final : public capture::EngineActor {
public:
    // Stores only the reference, so it can be built from `*this` while the engine's constructor is
    // still in its initialiser list. The engine owns this object, so the reference does not
    // outlive its target.
    explicit ActorOfEngine(DefaultRecordingEngine& owner) : owner_(owner) {}

    bool isCurrent() const override { return owner_.isCurrent(); }
    // Gives out a weak reference, so work waiting to enter the actor does not keep the engine
    // alive. `weak_from_this` is empty until a `shared_ptr` owns the engine, so an entry taken
    // during the engine's constructor would lead nowhere.
    capture::ActorEntry entry() const override {
        return capture::ActorEntry::of(std::weak_ptr<DefaultRecordingEngine>(owner_.weak_from_this()));
    }
    runtime::asio::any_io_executor executor() const override { return owner_.executor(); }

private:
    DefaultRecordingEngine& owner_;
};

}  // namespace

// The base is initialised before the members, so `services.actors` is read before `services` is
// moved into `services_`; from there on only `services_` may be used. The order of the make steps
// in the body is binding, because each dereferences pointers that an earlier step filled: a step
// moved up would bind a reference through a null pointer.
DefaultRecordingEngine::DefaultRecordingEngine(Services services, std::string artifactsDirectory,
                                               std::shared_ptr<observability::Logger> logger,
                                               std::shared_ptr<RecordingRuntimeEventPublishing> eventBus, Config config,
                                               std::optional<MicrophoneCaptureFactory> microphoneCaptureFactory,
                                               std::optional<SystemAudioCaptureFactory> systemAudioCaptureFactory,
                                               StartupRetrySleep startupRetrySleep)
    : Actor(services.actors),
      services_(std::move(services)),
      actor_(std::make_unique<ActorOfEngine>(*this)),
      config_(std::move(config)),
      logger_(std::move(logger)),
      eventBus_(std::move(eventBus)),
      artifactsDirectory_(std::move(artifactsDirectory)) {
    microphoneAuthorizationLatched_ = config_.microphoneAuthorizationLatched;
    // Must come before the audio path, the supervision and the operations, which copy their
    // thresholds and timeouts out of `limits_`.
    limits_ = limitsFrom(config_);
    makeLanes(std::move(microphoneCaptureFactory), std::move(systemAudioCaptureFactory));
    makeSharedState();
    makeAudioPath();
    makeSupervision();
    // Comes last because pause, stop and start need everything made above. The retry sleep is
    // moved through to the start, its one user, and the engine keeps no copy.
    makeOperations(std::move(startupRetrySleep));
}

// Raises settings that are too small to a floor and turns all but the stall threshold into
// nanoseconds. `config_` keeps the raw numbers, so a component that needs one of these values must
// take it from `limits_`, or it would work with a different value from the others.
DefaultRecordingEngine::Limits DefaultRecordingEngine::limitsFrom(const Config& config) {
    Limits limits;
    // The maximum is taken while the value is still unsigned and only then cast to signed
    // milliseconds. A setting of 100 gives 250; one of 3000 stays 3000.
    limits.stallThresholdMs = static_cast<std::int64_t>(std::max<std::uint64_t>(config.sourceStallThresholdMs, 250));
    // The floor applies in milliseconds, before the conversion: a setting of 0 becomes 100 ms,
    // that is 100,000,000 ns, so the watchdog never gets a zero interval.
    limits.watchdogIntervalNs =
        std::max<std::uint64_t>(config.sourceWatchdogIntervalMs, 100) * nanosecondsPerMillisecond;
    // A setting of 0 becomes 1 ms, 1,000,000 ns, so 0 means the shortest wait here, neither no
    // wait nor an endless one. The shutdown timeout below follows the same rule.
    limits.cancellationDrainTimeoutNs =
        std::max<std::uint64_t>(config.cancellationDrainTimeoutMs, 1) * nanosecondsPerMillisecond;
    limits.shutdownDrainTimeoutNs =
        std::max<std::uint64_t>(config.shutdownDrainTimeoutMs, 1) * nanosecondsPerMillisecond;
    return limits;
}

// Makes each lane with a default factory and then swaps in the caller's factory if one was given.
// The default factories capture copies of what they need instead of `this`, so running one later
// does not reach back into the engine. The restart limits and the enabled flags belong to the
// lane, so they hold whichever factory is in use.
void DefaultRecordingEngine::makeLanes(std::optional<MicrophoneCaptureFactory> microphoneCaptureFactory,
                                       std::optional<SystemAudioCaptureFactory> systemAudioCaptureFactory) {
    // The default factories build fresh capture engines; constructing one
    // launches no helper and opens no audio server connection.
    auto actors = services_.actors;
    auto layer = services_.audioInputLayer;
    auto micConfig = capture::microphoneConfig(config_.sampleRate);
    auto log = logger_;
    bool latched = config_.microphoneAuthorizationLatched;
    const RestartCircuitBreaker restartLimits(config_.restartCircuitMaxAttempts, config_.restartCircuitWindowMs,
                                              config_.restartCircuitCooldownMs);
    // The microphone's chunks enter with the system audio's.
    auto handoff = std::make_shared<CaptureChunkHandoff>();
    // Each run of this factory makes a new capture engine, but the `handoff` pointer it captures
    // is the same one that the system-audio factory holds. Sources made after a restart therefore
    // still share one handoff with the other lane; making it inside the lambda would give each
    // source its own.
    microphone_ = std::make_unique<capture::SourceLane<DefaultRecordingEngineMicrophoneCapture>>(
        capture::Lane::Kind::microphone, config_.enableMicrophone, restartLimits,
        [actors, layer, micConfig, log, latched,
         handoff]() -> std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> {
            return std::make_shared<MicrophoneCaptureEngineSource>(
                std::make_shared<audio::MicrophoneCaptureEngine>(actors, micConfig, log, latched, layer), handoff);
        });
    auto systemServices = services_.systemAudio;
    // The rate is cast explicitly because brace initialisation refuses an implicit narrowing from
    // a run-time integer to `double`.
    audio::SystemAudioCaptureConfig systemConfig{config_.systemAudioHelperPath,
                                                 static_cast<double>(config_.sampleRate)};
    systemAudio_ = std::make_unique<capture::SourceLane<DefaultRecordingEngineSystemAudioCapture>>(
        capture::Lane::Kind::systemAudio, config_.enableSystemAudio, restartLimits,
        [systemServices, systemConfig, log, handoff]() -> std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> {
            return std::make_shared<SystemAudioCaptureEngineSource>(
                std::make_shared<audio::SystemAudioCaptureEngine>(systemServices, systemConfig, log), handoff);
        });
    // An absent factory leaves the default in place. A given one receives neither the shared
    // handoff nor the capture configurations built above; whatever its sources need, it must bring
    // along itself.
    if (microphoneCaptureFactory) microphone_->replaceFactory(std::move(*microphoneCaptureFactory));
    if (systemAudioCaptureFactory) systemAudio_->replaceFactory(std::move(*systemAudioCaptureFactory));
}

// The state the components below share: the drain waits, the generations,
// the current recording, the caller's handlers, the operations in flight, the
// idle-sleep hold and the silence events.
void DefaultRecordingEngine::makeSharedState() {
    // These objects are held by pointer, so their addresses stay fixed while the components below
    // keep references to them. They are to be changed in place: assigning a new object to one of
    // these pointers later would leave every component that holds the old reference dangling.
    drains_ = std::make_unique<capture::DrainWaits>(services_.actors, services_.clock, logger_);
    generations_ = std::make_unique<capture::Generations>();
    recording_ = std::make_unique<capture::CurrentRecording>();
    handlers_ = std::make_unique<capture::CallerHandlers>();
    operations_ = std::make_unique<capture::OperationsInFlight>();
    idleSleep_ = std::make_unique<capture::IdleSleepHold>(services_.actors, services_.idleSleepInhibitor, logger_);
    // Takes the configured enabled flags, the same ones the lanes were made with, so both agree on
    // which sources take part.
    silenceEvents_ = std::make_unique<capture::SilenceEvents>(config_.qualityThresholds, config_.sampleRate, logger_,
                                                              config_.enableMicrophone, config_.enableSystemAudio);
}

// Where the lanes' chunks go, and what starts and stops the lanes' sources
// and hands their chunks on to it.
void DefaultRecordingEngine::makeAudioPath() {
    // The routing has to exist before the lane sources, whose chunk callbacks refer to it. The two
    // host-time callables hold their own copies of the timebase service and the sample rate, so
    // calling them does not touch the engine.
    routing_ = std::make_unique<capture::AudioRouting>(capture::AudioRouting::Needs{
        .actor = *actor_,
        .actors = services_.actors,
        .clock = services_.clock,
        .sampleRate = config_.sampleRate,
        .microphoneEnabled = config_.enableMicrophone,
        .systemAudioEnabled = config_.enableSystemAudio,
        .stallThresholdMs = limits_.stallThresholdMs,
        .alignmentOffset =
            [timebase = services_.hostTimebase, sampleRate = config_.sampleRate](std::uint64_t microphone,
                                                                                 std::uint64_t systemAudio) {
                // Two different cases: with no timebase service a default `HostTimebase` is used,
                // while a service that answers none passes that none on to the conversion. The
                // service is asked on each call, so no earlier answer is reused.
                const auto read = timebase ? timebase() : std::optional<HostTimebase>(HostTimebase{});
                return capture::hostTimeOffsetSamples(microphone, systemAudio, sampleRate, read);
            },
        .hostNanoseconds =
            [timebase = services_.hostTimebase](std::uint64_t hostTime) {
                // Uses the same fallback as the alignment above, so a single host time and an
                // offset between two host times are worked out on the same timebase.
                const auto read = timebase ? timebase() : std::optional<HostTimebase>(HostTimebase{});
                return capture::hostTimeNanoseconds(hostTime, read);
            },
        .generations = *generations_,
        .microphone = *microphone_,
        .systemAudio = *systemAudio_,
        .recording = *recording_,
        .handlers = *handlers_,
        .silenceEvents = *silenceEvents_,
    });
    // Both chunk callbacks capture the routing object itself, not `this` or the `routing_`
    // pointer, so that object must live as long as the sources can deliver. They return the
    // routing's own task, which leaves it to the sources to wait until a chunk has been handled.
    sources_ = std::make_unique<capture::LaneSources>(capture::LaneSources::Needs{
        .actor = *actor_,
        .clock = services_.clock,
        .logger = logger_,
        .generations = *generations_,
        .microphone = *microphone_,
        .systemAudio = *systemAudio_,
        .recording = *recording_,
        .chunks = {
            .microphoneChunk =
                [&routing = *routing_](RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                                       std::uint64_t generation) {
                    return routing.handleMicrophoneChunk(std::move(pcm), hostTime, generation);
                },
            .systemAudioChunk =
                [&routing = *routing_](RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                                       std::uint64_t generation, capture::LaneSources::InstanceToken token) {
                    // The final `false` is `bypassTimeline`: system audio straight from a source
                    // goes by way of the start timeline, where it can be held until the lanes are
                    // lined up.
                    return routing.handleSystemAudioChunk(std::move(pcm), hostTime, generation, std::move(token),
                                                          false);
                },
        },
    });
}

void DefaultRecordingEngine::makeSupervision() {
    // Needs the lane sources and the drain waits, so it can only be made after both. The stall
    // threshold given here is the same raised value the routing got, so the two judge a stalled
    // lane by one number.
    supervision_ = std::make_unique<capture::SourceSupervision>(capture::SourceSupervision::Needs{
        .actor = *actor_,
        .actors = services_.actors,
        .clock = services_.clock,
        .logger = logger_,
        .eventBus = eventBus_,
        .microphoneEnabled = config_.enableMicrophone,
        .systemAudioEnabled = config_.enableSystemAudio,
        .stallThresholdMs = limits_.stallThresholdMs,
        .watchdogIntervalNs = limits_.watchdogIntervalNs,
        .cancellationDrainTimeoutNs = limits_.cancellationDrainTimeoutNs,
        .generations = *generations_,
        .microphone = *microphone_,
        .systemAudio = *systemAudio_,
        .sources = *sources_,
        .drains = *drains_,
        .recording = *recording_,
        .handlers = *handlers_,
    });
}

// The pause and resume, the stop and the start, each over the parts above.
void DefaultRecordingEngine::makeOperations(StartupRetrySleep startupRetrySleep) {
    // The authorisation flag is passed as a callable because it can change after construction; a
    // plain `bool` would freeze the configured value. The callable captures `this`, so it may only
    // run while the engine exists. The start below reads the flag in the same way.
    pausing_ = std::make_unique<capture::Pausing>(capture::Pausing::Needs{
        .actor = *actor_,
        .actors = services_.actors,
        .clock = services_.clock,
        .logger = logger_,
        .microphoneEnabled = config_.enableMicrophone,
        .systemAudioEnabled = config_.enableSystemAudio,
        .microphoneAuthorizationLatched = [this] { return microphoneAuthorizationLatched_; },
        .generations = *generations_,
        .microphone = *microphone_,
        .systemAudio = *systemAudio_,
        .recording = *recording_,
        .operations = *operations_,
        .sources = *sources_,
        .supervision = *supervision_,
        .routing = *routing_,
    });
    // Works on the same `operations_`, `recording_` and idle-sleep hold as the start, which is how
    // one operation sees what the other has left behind. Separate copies would let a stop overlook
    // a start in progress.
    stopping_ = std::make_unique<capture::RecordingStop>(capture::RecordingStop::Needs{
        .actor = *actor_,
        .actors = services_.actors,
        .cancellationDrainTimeoutNs = limits_.cancellationDrainTimeoutNs,
        .shutdownDrainTimeoutNs = limits_.shutdownDrainTimeoutNs,
        .generations = *generations_,
        .microphone = *microphone_,
        .systemAudio = *systemAudio_,
        .recording = *recording_,
        .handlers = *handlers_,
        .operations = *operations_,
        .drains = *drains_,
        .supervision = *supervision_,
        .routing = *routing_,
        .silenceEvents = *silenceEvents_,
        .idleSleep = *idleSleep_,
    });
    starting_ = std::make_unique<capture::RecordingStart>(capture::RecordingStart::Needs{
        .actor = *actor_,
        .actors = services_.actors,
        .clock = services_.clock,
        .logger = logger_,
        .artifactsDirectory = artifactsDirectory_,
        .sampleRate = config_.sampleRate,
        .channels = config_.channels,
        .microphoneEnabled = config_.enableMicrophone,
        .systemAudioEnabled = config_.enableSystemAudio,
        .microphoneAuthorizationLatched = [this] { return microphoneAuthorizationLatched_; },
        .retrySleep = std::move(startupRetrySleep),
        .generations = *generations_,
        .microphone = *microphone_,
        .systemAudio = *systemAudio_,
        .recording = *recording_,
        .handlers = *handlers_,
        .operations = *operations_,
        .sources = *sources_,
        .supervision = *supervision_,
        .routing = *routing_,
        .silenceEvents = *silenceEvents_,
        .idleSleep = *idleSleep_,
    });
}

// Defaulted here and not in a header, because deleting through a `unique_ptr` needs the complete
// component types, which the includes above provide.
DefaultRecordingEngine::~DefaultRecordingEngine() = default;

// Answers a reference to the lane's own pointer, read without going through the actor. It follows
// the lane when its capture is replaced and may be null, so a caller that waits in between should
// copy the pointer first.
const std::shared_ptr<DefaultRecordingEngineMicrophoneCapture>& DefaultRecordingEngine::microphoneCapture() const {
    return microphone_->capture;
}

const std::shared_ptr<DefaultRecordingEngineSystemAudioCapture>& DefaultRecordingEngine::systemAudioCapture() const {
    return systemAudio_->capture;
}

// ---------------------------------------------------------------------------
// RecordingEngine

// The engine keeps no mixed stream, so the mixed-audio handler of every form
// is never called; the forms without a source-audio handler are refused.
runtime::Async<RecordingEngine::Result> DefaultRecordingEngine::start(RecordingStartContext context,
                                                                      MixedAudioChunkHandler) {
    // The missing hook and the missing source-audio handler go on as empty optionals, so all four
    // forms meet in one actor method and differ only in which optionals are filled.
    return isolated(&DefaultRecordingEngine::startOnActor, std::move(context), std::optional<BeforeSourcesStartHook>{},
                    std::optional<SourceAudioChunkHandler>{});
}

runtime::Async<RecordingEngine::Result> DefaultRecordingEngine::start(
    RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart, MixedAudioChunkHandler) {
    return isolated(&DefaultRecordingEngine::startOnActor, std::move(context), std::move(beforeSourcesStart),
                    std::optional<SourceAudioChunkHandler>{});
}

runtime::Async<RecordingEngine::Result> DefaultRecordingEngine::start(
    RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart, MixedAudioChunkHandler,
    ShortSourceAudioChunkHandler onSourceAudioChunk) {
    // Adapts the two-argument handler to the three-argument one by dropping the flag that marks
    // filled-in silence, so such a caller gets silence blocks looking like any other chunk. An
    // empty handler is checked for on each chunk, and the chunk is then dropped.
    SourceAudioChunkHandler wrapped = [handler = std::move(onSourceAudioChunk)](RecordingAudioSource source,
                                                                                RecordingPCM pcm, bool) {
        if (handler) handler(source, std::move(pcm));
    };
    return isolated(&DefaultRecordingEngine::startOnActor, std::move(context), std::move(beforeSourcesStart),
                    std::optional<SourceAudioChunkHandler>(std::move(wrapped)));
}

runtime::Async<RecordingEngine::Result> DefaultRecordingEngine::start(
    RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart, MixedAudioChunkHandler,
    SourceAudioChunkHandler onSourceAudioChunk) {
    return isolated(&DefaultRecordingEngine::startOnActor, std::move(context), std::move(beforeSourcesStart),
                    std::optional<SourceAudioChunkHandler>(std::move(onSourceAudioChunk)));
}

// Not a coroutine itself: it moves the arguments on and returns the task of the start component,
// which carries out the whole operation.
runtime::Async<RecordingEngine::Result> DefaultRecordingEngine::startOnActor(
    RecordingStartContext context, std::optional<BeforeSourcesStartHook> beforeSourcesStart,
    std::optional<SourceAudioChunkHandler> onSourceAudioChunk) {
    return starting_->start(std::move(context), std::move(beforeSourcesStart), std::move(onSourceAudioChunk));
}

runtime::Async<std::optional<RecordingStartContext>> DefaultRecordingEngine::pendingFinalizationContext() {
    return isolated(&DefaultRecordingEngine::pendingFinalizationContextOnActor);
}

// A context alone is not enough: while a recording simply runs, `pendingFinalization` is unset and
// the answer is none. The answer is a copy, so it stays valid after a stop clears the recording.
std::optional<RecordingStartContext> DefaultRecordingEngine::pendingFinalizationContextOnActor() const {
    if (operations_->pendingFinalization) return recording_->context;
    return std::nullopt;
}

runtime::Async<void> DefaultRecordingEngine::setMicrophoneAuthorizationLatched(bool latched) {
    return isolated(&DefaultRecordingEngine::storeMicrophoneAuthorizationLatched, latched);
}

// Sets the flag before waiting for the capture, so a start or resume that reads it in the meantime
// already sees the new value. With no capture present only the flag changes.
runtime::Async<void> DefaultRecordingEngine::storeMicrophoneAuthorizationLatched(bool latched) {
    microphoneAuthorizationLatched_ = latched;
    // The local copy of the pointer keeps this capture alive across the wait, even if the lane
    // drops or replaces it meanwhile.
    auto capture = microphone_->capture;
    if (capture) {
        auto setting = capture->setMicrophoneAuthorizationLatched(latched);
        co_await std::move(setting);
    }
}

runtime::Async<RecordingActivityObservation> DefaultRecordingEngine::activityObservation() {
    return isolated(&DefaultRecordingEngine::makeActivityObservation);
}

// Answers whether the recording is at rest now, together with a check the caller can run later to
// learn whether that still holds. The check uses the tracker alone and does not return to the
// actor, so it does not look again at the timeline or the restarts.
RecordingActivityObservation DefaultRecordingEngine::makeActivityObservation() const {
    auto tracker = recording_->callbackTracker;
    // Without a recording there is nothing to observe: the observation is not current, and its
    // check has nothing that could have changed, so it answers true.
    if (!tracker) return RecordingActivityObservation{false, [] { return true; }};
    const auto snapshot = tracker->snapshot();
    // One busy sign is enough to make this false. With no bytes held and restarts idle, for
    // example, a single pending callback still gives false. A revision at the largest 64-bit value
    // also counts as not current, since no higher number is left to tell a later admission apart.
    const bool current = routing_->timeline().heldBytes() == 0 && supervision_->restarts().idle() &&
                         snapshot.accepting && snapshot.pendingOperations == 0 &&
                         snapshot.admissionRevision < std::numeric_limits<std::uint64_t>::max();
    // Taken from the snapshot judged above and not read anew; a fresh read could include a chunk
    // admitted in between, and the later check would then miss it.
    const std::uint64_t revision = snapshot.admissionRevision;
    // The check holds the tracker by shared pointer, so it can still be asked after a stop has
    // cleared the recording.
    return RecordingActivityObservation{current, [tracker, revision] { return tracker->isQuiescent(revision); }};
}

runtime::Async<void> DefaultRecordingEngine::setCaptureDiscontinuityHandler(
    std::optional<CaptureDiscontinuityHandler> handler) {
    // The lambda captures nothing and gets the engine as an argument, so the handler is written on
    // the actor, where the components read it. They share `handlers_` by reference, so a new
    // handler counts from their next read, even during a recording; none removes the old one.
    return isolated(
        [](DefaultRecordingEngine& e, std::optional<CaptureDiscontinuityHandler> given) {
            e.handlers_->captureDiscontinuity = std::move(given);
        },
        std::move(handler));
}

runtime::Async<void> DefaultRecordingEngine::setSystemAudioPermissionHandlers(
    std::optional<SystemAudioPermissionDeniedHandler> denied,
    std::optional<SystemAudioPermissionRecoveredHandler> recovered) {
    // Both handlers are replaced in one step without a wait between them, so no component sees a
    // new one paired with an old one. Passing none for either clears it and does not keep the
    // earlier one.
    return isolated(
        [](DefaultRecordingEngine& e, std::optional<SystemAudioPermissionDeniedHandler> onDenied,
           std::optional<SystemAudioPermissionRecoveredHandler> onRecovered) {
            e.handlers_->systemAudioPermissionDenied = std::move(onDenied);
            e.handlers_->systemAudioPermissionRecovered = std::move(onRecovered);
        },
        std::move(denied), std::move(recovered));
}

runtime::Async<void> DefaultRecordingEngine::setSystemAudioActivityHandler(
    std::optional<SystemAudioActivityHandler> handler) {
    // The end of a recording clears this handler, as it does the permission and condition
    // handlers, so it has to be set again for the next one.
    return isolated(
        [](DefaultRecordingEngine& e, std::optional<SystemAudioActivityHandler> given) {
            e.handlers_->systemAudioActivity = std::move(given);
        },
        std::move(handler));
}

runtime::Async<void> DefaultRecordingEngine::setSourceConditionHandler(std::optional<SourceConditionHandler> handler) {
    return isolated(
        [](DefaultRecordingEngine& e, std::optional<SourceConditionHandler> given) {
            e.handlers_->sourceCondition = std::move(given);
        },
        std::move(handler));
}

runtime::Async<void> DefaultRecordingEngine::handleAudioRouteChange(bool systemOutput) {
    // The engine records nothing about the route itself; the supervision, which holds both lanes
    // and their sources, decides what the change calls for.
    return isolated(
        [](DefaultRecordingEngine& e, bool systemOutput) { return e.supervision_->routeChanged(systemOutput); },
        systemOutput);
}

}  // namespace norvalis::app::recording_engine
