#pragma once

// The native audio pump: feeds the per-source PCM frames of one recording,
// in order and one at a time, into an external consumer (a
// `DefaultRecordingEngineNativeAudioSink`) and brings that consumer to a
// terminal receipt when the recording stops. The engine builds one only when
// it is given a sink; the application as built gives none.
//
// An actor serving one recording at a time:
//   idle --begin(g)--> collecting(g) --activate--> activating(g)
//   activating --sink started (or start requires finalization)--> active(g)
//   activating --sink failed otherwise--> activationFailedBeforeCore(g)
//   collecting / activationFailedBeforeCore --finish--> finishedWithoutCoreStart(g)
//   active --finish--> finishing(g) --drain ended, receipt--> finished(g)
//   collecting / activationFailedBeforeCore --abandonUnstarted(g)--> idle
//   finished / finishedWithoutCoreStart --release(g)--> idle
//
// Invariants:
// - at most `maxPendingFrames` (≥ 1) frames wait for the sink; the frame that
//   would exceed it fails the recording's frame path for good
//   (`appendFailure`), and so does a failed sink append;
// - each lane numbers its frames from 1 without gaps for accepted frames;
// - at most one drain task runs, and frames reach the sink in the order they
//   were appended;
// - the activation signal, once resolved, stays resolved;
// - `finish` in `finished` answers the stored receipt without calling the
//   sink; a `finish` that failed may be tried again.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/ports/clock.hpp"
#include "norvalis/rt/actor.hpp"
#include "norvalis/rt/one_shot.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::recording_engine {

enum class DefaultRecordingEngineNativeAudioLane { microphone, systemAudio };

}  // namespace norvalis::app::recording_engine

namespace norvalis::app {

template <>
struct EnumWords<recording_engine::DefaultRecordingEngineNativeAudioLane> {
    using E = recording_engine::DefaultRecordingEngineNativeAudioLane;
    static constexpr std::string_view typeName = "DefaultRecordingEngineNativeAudioLane";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::microphone, "microphone"},
        {E::systemAudio, "systemAudio"},
    }};
};

}  // namespace norvalis::app

namespace norvalis::app::recording_engine {

struct DefaultRecordingEngineNativeAudioFrame {
    DefaultRecordingEngineNativeAudioLane lane = DefaultRecordingEngineNativeAudioLane::microphone;
    std::uint64_t sequence = 0;
    RecordingPCM pcm16LE;
    friend bool operator==(const DefaultRecordingEngineNativeAudioFrame&,
                           const DefaultRecordingEngineNativeAudioFrame&) = default;
};

struct DefaultRecordingEngineNativeAudioStart {
    RecordingStartContext context;
    std::string artifactURL;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    bool systemAudioEnabled = false;
    friend bool operator==(const DefaultRecordingEngineNativeAudioStart&,
                           const DefaultRecordingEngineNativeAudioStart&) = default;
};

enum class DefaultRecordingEngineNativeAudioCompleteness { complete, partial };

}  // namespace norvalis::app::recording_engine

namespace norvalis::app {

template <>
struct EnumWords<recording_engine::DefaultRecordingEngineNativeAudioCompleteness> {
    using E = recording_engine::DefaultRecordingEngineNativeAudioCompleteness;
    static constexpr std::string_view typeName = "DefaultRecordingEngineNativeAudioCompleteness";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::complete, "complete"},
        {E::partial, "partial"},
    }};
};

}  // namespace norvalis::app

namespace norvalis::app::recording_engine {

enum class DefaultRecordingEngineNativeAudioTerminal { hostAttestedFinalized, noCapturedArtifact, partialCapturedArtifact };

}  // namespace norvalis::app::recording_engine

namespace norvalis::app {

template <>
struct EnumWords<recording_engine::DefaultRecordingEngineNativeAudioTerminal> {
    using E = recording_engine::DefaultRecordingEngineNativeAudioTerminal;
    static constexpr std::string_view typeName = "DefaultRecordingEngineNativeAudioTerminal";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::hostAttestedFinalized, "hostAttestedFinalized"},
        {E::noCapturedArtifact, "noCapturedArtifact"},
        {E::partialCapturedArtifact, "partialCapturedArtifact"},
    }};
};

}  // namespace norvalis::app

namespace norvalis::app::recording_engine {

struct DefaultRecordingEngineNativeAudioReceipt {
    std::optional<std::string> artifactURL;
    std::string receiptURL;
    std::int64_t pcmBytes = 0;
    std::int64_t wavBytes = 0;
    std::int64_t durationMs = 0;
    std::optional<std::string> sha256Hex;
    std::uint64_t microphoneFrameCount = 0;
    std::uint64_t systemAudioFrameCount = 0;
    bool sinkCommitted = false;
    DefaultRecordingEngineNativeAudioCompleteness completeness = DefaultRecordingEngineNativeAudioCompleteness::complete;
    DefaultRecordingEngineNativeAudioTerminal terminal = DefaultRecordingEngineNativeAudioTerminal::hostAttestedFinalized;
    friend bool operator==(const DefaultRecordingEngineNativeAudioReceipt&,
                           const DefaultRecordingEngineNativeAudioReceipt&) = default;
};

enum class DefaultRecordingEngineNativeAudioFinalization { attestFinalizedSink, terminateWithoutFinalizedSink };

// A sink's start failed but left state that must still be brought to a
// terminal receipt; `canDrainQueuedFrames` tells whether the frames queued
// so far may still be handed to it.
struct DefaultRecordingEngineNativeAudioStartRequiresFinalization {
    std::string detail;
    bool canDrainQueuedFrames = false;
    friend bool operator==(const DefaultRecordingEngineNativeAudioStartRequiresFinalization&,
                           const DefaultRecordingEngineNativeAudioStartRequiresFinalization&) = default;
};

using DefaultRecordingEngineNativeAudioStartFailure =
    std::variant<support::NorvalisError, DefaultRecordingEngineNativeAudioStartRequiresFinalization>;

struct DefaultRecordingEngineNativeAudioFinishOutcome {
    struct terminal {
        DefaultRecordingEngineNativeAudioReceipt receipt;
        friend bool operator==(const terminal&, const terminal&) = default;
    };
    struct notStarted {
        friend bool operator==(const notStarted&, const notStarted&) = default;
    };
    std::variant<terminal, notStarted> value;
    friend bool operator==(const DefaultRecordingEngineNativeAudioFinishOutcome&,
                           const DefaultRecordingEngineNativeAudioFinishOutcome&) = default;
};

// The external consumer of a recording's frames.
class DefaultRecordingEngineNativeAudioSink {
public:
    virtual ~DefaultRecordingEngineNativeAudioSink() = default;

    virtual rt::Async<std::expected<void, DefaultRecordingEngineNativeAudioStartFailure>> start(
        DefaultRecordingEngineNativeAudioStart start) = 0;
    virtual rt::Async<void> setMixedAudioHandler(std::optional<MixedAudioChunkHandler> handler) = 0;
    virtual rt::Async<std::expected<void, support::NorvalisError>> recoverStart() = 0;
    virtual rt::Async<std::expected<void, support::NorvalisError>> append(DefaultRecordingEngineNativeAudioFrame frame) = 0;
    virtual rt::Async<std::expected<DefaultRecordingEngineNativeAudioReceipt, support::NorvalisError>> terminalize(
        DefaultRecordingEngineNativeAudioFinalization finalization) = 0;
};

// Resolved once the sink's start has ended, either way; shared with the
// tasks waiting for it.
class DefaultRecordingEngineNativeAudioActivationSignal {
public:
    void resolve();
    // True when resolved (at once if it is already); false when the waiting
    // task is cancelled first.
    rt::Async<bool> wait();
    bool isResolved() const;

private:
    mutable std::mutex lock_;
    bool resolved_ = false;
    std::uint64_t nextWaiter_ = 0;
    std::map<std::uint64_t, rt::OneShot<bool>> waiters_;
};

class DefaultRecordingEngineSerializedNativeAudioPump
    : public rt::Actor<DefaultRecordingEngineSerializedNativeAudioPump> {
public:
    struct State {
        enum class Kind {
            collecting,
            activating,
            activationFailedBeforeCore,
            active,
            finishing,
            finished,
            finishedWithoutCoreStart,
            idle
        };
        Kind kind = Kind::idle;
        std::uint64_t generation = 0;  // 0 and unused for idle
        friend bool operator==(const State&, const State&) = default;
    };

    using Result = std::expected<void, support::NorvalisError>;
    using FinishResult = std::expected<DefaultRecordingEngineNativeAudioFinishOutcome, support::NorvalisError>;

    // `clock` times the wait for a start still resolving in `finish`.
    DefaultRecordingEngineSerializedNativeAudioPump(rt::asio::any_io_executor actors,
                                                    std::shared_ptr<ports::Clock> clock,
                                                    std::shared_ptr<DefaultRecordingEngineNativeAudioSink> sink,
                                                    std::int64_t maxPendingFrames);

    rt::Async<Result> begin(std::uint64_t generation);
    rt::Async<void> setMixedAudioHandler(std::optional<MixedAudioChunkHandler> handler);
    rt::Async<std::expected<void, DefaultRecordingEngineNativeAudioStartFailure>> activate(
        DefaultRecordingEngineNativeAudioStart start, std::uint64_t generation);
    rt::Async<std::optional<support::NorvalisError>> append(DefaultRecordingEngineNativeAudioLane lane, RecordingPCM pcm16LE,
                                                   std::uint64_t generation);
    rt::Async<FinishResult> finish(std::uint64_t generation, std::uint64_t activationTimeoutNs);
    rt::Async<bool> abandonUnstarted(std::uint64_t generation);
    rt::Async<void> release(std::uint64_t generation);

    // Read on the actor.
    State state() const { return state_; }
    std::int64_t maxPendingFrames() const { return maxPendingFrames_; }
    std::size_t pendingFrameCount() const { return pendingFrames_.size(); }

private:
    void startDrainIfNeeded();
    rt::Async<void> drain();
    rt::Async<void> waitForDrain();
    rt::Async<bool> waitForActivation(std::shared_ptr<DefaultRecordingEngineNativeAudioActivationSignal> signal,
                                      std::uint64_t timeoutNs);
    rt::Async<FinishResult> terminalStep();
    void clearRecording();
    static rt::Async<void> drainTask(std::weak_ptr<DefaultRecordingEngineSerializedNativeAudioPump> weak);

    const std::shared_ptr<ports::Clock> clock_;
    const std::shared_ptr<DefaultRecordingEngineNativeAudioSink> sink_;
    const std::int64_t maxPendingFrames_;
    State state_;
    std::uint64_t nextMicrophoneSequence_ = 1;
    std::uint64_t nextSystemAudioSequence_ = 1;
    std::vector<DefaultRecordingEngineNativeAudioFrame> pendingFrames_;
    bool draining_ = false;
    std::vector<rt::OneShot<bool>> drainWaiters_;
    std::optional<support::NorvalisError> appendFailure_;
    bool requiresUnattestedTerminal_ = false;
    bool canDrainQueuedFramesAfterStartFailure_ = true;
    std::optional<DefaultRecordingEngineNativeAudioReceipt> terminalReceipt_;
    std::shared_ptr<DefaultRecordingEngineNativeAudioActivationSignal> activationSignal_;
};

}  // namespace norvalis::app::recording_engine
