/*
 * Queues PCM frames from two lanes on an actor and feeds them one at a time, in arrival order, to
 * a sink that is started, appended to and finally terminalized. A recording runs from begin
 * through activate, append and finish to release, and each step checks the generation given to
 * begin against the one held in the state. Frames may arrive before the sink has started; they
 * wait in the queue until activation allows the drain task to run. Finish waits for activation and
 * for the drain before it asks the sink for a terminal receipt. Append failures are sticky and
 * change how the recording is terminalized.
 */
#include "norvalis/app/recording_engine/default_recording_engine_native_audio_pump.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

#include <algorithm>
#include <utility>

#include "engine_errors.hpp"
#include "timeout_race.hpp"

namespace norvalis::app::recording_engine {

namespace {

using Kind = DefaultRecordingEngineSerializedNativeAudioPump::State::Kind;

}  // namespace

// ---------------------------------------------------------------------------
// Activation signal

void DefaultRecordingEngineNativeAudioActivationSignal::resolve() {
    // The waiters are moved out under the lock and resumed after it is released, so a resumed
    // waiter that calls back into this signal can't deadlock on the mutex.
    std::map<std::uint64_t, rt::OneShot<bool>> waiters;
    {
        std::lock_guard lock(lock_);
        // Resolving is one-way and idempotent: a second call finds the flag set and wakes nobody.
        if (resolved_) return;
        resolved_ = true;
        waiters.swap(waiters_);
    }
    for (auto& [id, waiter] : waiters) waiter.resume(true);
}

bool DefaultRecordingEngineNativeAudioActivationSignal::isResolved() const {
    std::lock_guard lock(lock_);
    return resolved_;
}

// Returns true once the signal is resolved, at once if it already was, and false if the waiting
// task is cancelled first.
rt::Async<bool> DefaultRecordingEngineNativeAudioActivationSignal::wait() {
    rt::OneShot<bool> waiter;
    std::uint64_t id = 0;
    {
        // The flag check and the registration share one critical section. Were they split, a
        // resolve in between would swap out the map without this waiter, which would then never be
        // woken.
        std::lock_guard lock(lock_);
        if (resolved_) co_return true;
        id = ++nextWaiter_;
        waiters_.emplace(id, waiter);
    }
    // Cancellation removes the entry before resuming with false, so the map doesn't keep waiters
    // that nobody awaits. The handler captures this, so the signal must outlive the wait;
    // waitForActivation ensures that by holding a shared pointer in its coroutine.
    auto onCancel = [this, id, waiter] {
        {
            std::lock_guard lock(lock_);
            waiters_.erase(id);
        }
        waiter.resume(false);
    };
    co_return co_await rt::withCancellationHandler(waiter.value(), std::move(onCancel));
}

// ---------------------------------------------------------------------------
// Pump

DefaultRecordingEngineSerializedNativeAudioPump::DefaultRecordingEngineSerializedNativeAudioPump(
    rt::asio::any_io_executor actors, std::shared_ptr<ports::Clock> clock,
    std::shared_ptr<DefaultRecordingEngineNativeAudioSink> sink, std::int64_t maxPendingFrames)
    : Actor(std::move(actors)),
      clock_(std::move(clock)),
      sink_(std::move(sink)),
      maxPendingFrames_(std::max<std::int64_t>(maxPendingFrames, 1)) {}

// Resets only the per-recording queue and failure flags. The receipt, the activation signal and
// the sequence counters are handled by the callers, since abandonUnstarted and release treat them
// differently.
void DefaultRecordingEngineSerializedNativeAudioPump::clearRecording() {
    pendingFrames_.clear();
    appendFailure_.reset();
    requiresUnattestedTerminal_ = false;
    canDrainQueuedFramesAfterStartFailure_ = true;
}

rt::Async<DefaultRecordingEngineSerializedNativeAudioPump::Result> DefaultRecordingEngineSerializedNativeAudioPump::begin(
    std::uint64_t generation) {
    // Only an idle pump can begin, so a finished recording has to be released, or an unstarted one
    // abandoned, before the next one is admitted.
    if (state_.kind != Kind::idle) co_return std::unexpected(invalidState("Native audio pump already owns a recording"));
    state_ = State{Kind::collecting, generation};
    nextMicrophoneSequence_ = 1;
    nextSystemAudioSequence_ = 1;
    clearRecording();
    terminalReceipt_.reset();
    activationSignal_ = std::make_shared<DefaultRecordingEngineNativeAudioActivationSignal>();
    co_return Result{};
}

rt::Async<void> DefaultRecordingEngineSerializedNativeAudioPump::setMixedAudioHandler(
    std::optional<MixedAudioChunkHandler> handler) {
    auto passing = sink_->setMixedAudioHandler(std::move(handler));
    co_await std::move(passing);
}

// Starts the sink and ends in one of three ways: active with a normal drain, active but needing an
// unattested terminal, or failed before the core started. The sink's own result is returned
// unchanged in each case.
rt::Async<std::expected<void, DefaultRecordingEngineNativeAudioStartFailure>>
DefaultRecordingEngineSerializedNativeAudioPump::activate(DefaultRecordingEngineNativeAudioStart start,
                                                          std::uint64_t generation) {
    if (state_ != State{Kind::collecting, generation}) {
        co_return std::unexpected(invalidState("Native audio pump is not ready to activate"));
    }
    // While the state is activating no other method changes it: finish only waits, and begin,
    // abandonUnstarted and release refuse. That is why the state can be overwritten after the
    // await without another check.
    state_ = State{Kind::activating, generation};
    auto signal = activationSignal_;
    auto starting = sink_->start(std::move(start));
    auto started = co_await std::move(starting);
    if (started) {
        // The state changes before the signal resolves because a finish woken by the signal loops
        // and reads the state again; in the opposite order it could still see activating.
        state_ = State{Kind::active, generation};
        if (signal) signal->resolve();
        startDrainIfNeeded();
        co_return started;
    }
    if (const auto* requires_ =
            std::get_if<DefaultRecordingEngineNativeAudioStartRequiresFinalization>(&started.error())) {
        // The start failed, yet the sink still needs terminalizing, so the pump becomes active and
        // finish takes the terminal path. Queued frames are kept; if they can't be drained yet,
        // they wait for finish to recover the start.
        requiresUnattestedTerminal_ = true;
        canDrainQueuedFramesAfterStartFailure_ = requires_->canDrainQueuedFrames;
        state_ = State{Kind::active, generation};
        if (signal) signal->resolve();
        if (canDrainQueuedFramesAfterStartFailure_) startDrainIfNeeded();
        co_return started;
    }
    // Nothing was started, so the queued frames have no destination and are dropped. Finish will
    // then report notStarted.
    state_ = State{Kind::activationFailedBeforeCore, generation};
    pendingFrames_.clear();
    if (signal) signal->resolve();
    co_return started;
}

// Queues one frame and returns an error only when the recording's audio is already incomplete.
// Frames for another generation, or arriving once the recording is finishing, are ignored without
// an error, so late source callbacks are harmless to the caller.
rt::Async<std::optional<support::NorvalisError>> DefaultRecordingEngineSerializedNativeAudioPump::append(
    DefaultRecordingEngineNativeAudioLane lane, RecordingPCM pcm16LE, std::uint64_t generation) {
    const bool accepting =
        state_.kind == Kind::collecting || state_.kind == Kind::activating || state_.kind == Kind::active;
    if (!accepting || state_.generation != generation) co_return std::nullopt;
    // The first failure is kept and returned for each later frame, so the stream never continues
    // after a gap.
    if (appendFailure_) co_return appendFailure_;
    // Counts waiting frames only; the one being appended to the sink has already left the queue.
    // With a limit of 2, two waiting frames are accepted and a third sets the failure, while the
    // two already queued still drain.
    if (static_cast<std::int64_t>(pendingFrames_.size()) >= maxPendingFrames_) {
        appendFailure_ = persistenceFailed("Native audio pump backpressure reached its safe limit");
        co_return appendFailure_;
    }
    // Each lane numbers its own frames from 1: microphone, microphone, system audio gives 1, 2, 1.
    // A refused frame returns earlier and uses up no number.
    std::uint64_t& counter =
        lane == DefaultRecordingEngineNativeAudioLane::microphone ? nextMicrophoneSequence_ : nextSystemAudioSequence_;
    pendingFrames_.push_back(DefaultRecordingEngineNativeAudioFrame{lane, counter, std::move(pcm16LE)});
    counter += 1;
    if (state_.kind == Kind::active && (!requiresUnattestedTerminal_ || canDrainQueuedFramesAfterStartFailure_)) {
        startDrainIfNeeded();
    }
    co_return std::nullopt;
}

void DefaultRecordingEngineSerializedNativeAudioPump::startDrainIfNeeded() {
    if (draining_ || pendingFrames_.empty()) return;
    // Set here rather than in the task, so that a second call before the task runs doesn't spawn
    // another drain, and a waitForDrain right after this call does wait. Two drains at once could
    // reorder frames.
    draining_ = true;
    rt::spawn(executor(), drainTask(this->weak_from_this()));
}

rt::Async<void> DefaultRecordingEngineSerializedNativeAudioPump::drainTask(
    std::weak_ptr<DefaultRecordingEngineSerializedNativeAudioPump> weak) {
    // The spawned task holds the pump weakly until it runs, then strongly until the drain ends. A
    // pump destroyed before that simply isn't drained.
    auto pump = weak.lock();
    if (!pump) co_return;
    auto draining = pump->isolated(&DefaultRecordingEngineSerializedNativeAudioPump::drain);
    co_await std::move(draining);
}

rt::Async<void> DefaultRecordingEngineSerializedNativeAudioPump::drain() {
    // The queue is checked again after each append, so frames queued while the sink was busy are
    // handled by this same pass.
    while (!pendingFrames_.empty()) {
        DefaultRecordingEngineNativeAudioFrame frame = std::move(pendingFrames_.front());
        pendingFrames_.erase(pendingFrames_.begin());
        auto appending = sink_->append(std::move(frame));
        auto appended = co_await std::move(appending);
        if (!appended) {
            // One failed append ends the drain and discards the rest, since later frames would
            // follow a hole. The failure makes append refuse further audio and makes terminalStep
            // choose the unattested ending.
            appendFailure_ = persistenceFailed("Native audio pump append failed: " + appended.error().message());
            pendingFrames_.clear();
            break;
        }
    }
    // The flag is cleared before the waiters resume, and they resume after a failure too, so
    // finish can't hang on a broken sink.
    draining_ = false;
    std::vector<rt::OneShot<bool>> waiters;
    waiters.swap(drainWaiters_);
    for (auto& waiter : waiters) waiter.resume(true);
}

rt::Async<void> DefaultRecordingEngineSerializedNativeAudioPump::waitForDrain() {
    if (!draining_) co_return;
    rt::OneShot<bool> waiter;
    drainWaiters_.push_back(waiter);
    co_await waiter.value();
}

// Races the signal against the timeout; finish takes false to mean that the start is still
// unresolved.
rt::Async<bool> DefaultRecordingEngineSerializedNativeAudioPump::waitForActivation(
    std::shared_ptr<DefaultRecordingEngineNativeAudioActivationSignal> signal, std::uint64_t timeoutNs) {
    auto waiting = [](std::shared_ptr<DefaultRecordingEngineNativeAudioActivationSignal> s) -> rt::Async<std::optional<bool>> {
        co_return co_await s->wait();
    }(std::move(signal));
    co_return co_await detail::runTimeoutRace<bool>(executor(), clock_, std::move(waiting), timeoutNs, false, false,
                                                   false);
}

// Can be called again after an error: the state stays where the failed step left it, so a retry
// resumes from there, and a finished recording returns its stored receipt.
rt::Async<DefaultRecordingEngineSerializedNativeAudioPump::FinishResult>
DefaultRecordingEngineSerializedNativeAudioPump::finish(std::uint64_t generation, std::uint64_t activationTimeoutNs) {
    while (true) {
        if (state_.kind == Kind::idle || state_.generation != generation) {
            co_return std::unexpected(invalidState("Native audio pump is not active"));
        }
        switch (state_.kind) {
            case Kind::collecting:
                state_ = State{Kind::finishedWithoutCoreStart, generation};
                pendingFrames_.clear();
                if (activationSignal_) activationSignal_->resolve();
                co_return DefaultRecordingEngineNativeAudioFinishOutcome{
                    DefaultRecordingEngineNativeAudioFinishOutcome::notStarted{}};
            case Kind::activating: {
                bool resolved = false;
                if (auto signal = activationSignal_) {
                    resolved = co_await waitForActivation(std::move(signal), activationTimeoutNs);
                }
                // Loops to read the state afresh, since the start may have ended as active or as
                // failed before the core. On a timeout the state is still activating and a later
                // finish can wait again.
                if (resolved) continue;
                co_return std::unexpected(persistenceFailed(
                    "Native audio Start is still resolving; retry Stop before admitting another meeting"));
            }
            case Kind::activationFailedBeforeCore:
                state_ = State{Kind::finishedWithoutCoreStart, generation};
                co_return DefaultRecordingEngineNativeAudioFinishOutcome{
                    DefaultRecordingEngineNativeAudioFinishOutcome::notStarted{}};
            case Kind::active: {
                // Frames held back by the failed start can be drained only after the sink recovers
                // it. If recovery fails, the state stays active with the queue intact, so the next
                // finish tries recovery again.
                if (requiresUnattestedTerminal_ && !canDrainQueuedFramesAfterStartFailure_ && !pendingFrames_.empty()) {
                    auto recovering = sink_->recoverStart();
                    auto recovered = co_await std::move(recovering);
                    if (!recovered) {
                        co_return std::unexpected(persistenceFailed(
                            "Native audio Start recovery failed before queued PCM terminalization: " +
                            recovered.error().message()));
                    }
                    canDrainQueuedFramesAfterStartFailure_ = true;
                }
                // The drain is started before the state becomes finishing, after which append
                // accepts no more frames; the queue can then only shrink while waitForDrain is
                // suspended.
                startDrainIfNeeded();
                state_ = State{Kind::finishing, generation};
                co_await waitForDrain();
                co_return co_await terminalStep();
            }
            case Kind::finishing:
                co_await waitForDrain();
                co_return co_await terminalStep();
            case Kind::finished:
                if (!terminalReceipt_) {
                    co_return std::unexpected(persistenceFailed("Native audio terminal receipt is missing"));
                }
                co_return DefaultRecordingEngineNativeAudioFinishOutcome{
                    DefaultRecordingEngineNativeAudioFinishOutcome::terminal{*terminalReceipt_}};
            case Kind::finishedWithoutCoreStart:
                co_return DefaultRecordingEngineNativeAudioFinishOutcome{
                    DefaultRecordingEngineNativeAudioFinishOutcome::notStarted{}};
            case Kind::idle:
                break;
        }
        co_return std::unexpected(invalidState("Native audio pump is not active"));
    }
}

// Expects the drain to be over. If the sink fails to terminalize, the state stays finishing and a
// repeated finish comes straight back here.
rt::Async<DefaultRecordingEngineSerializedNativeAudioPump::FinishResult>
DefaultRecordingEngineSerializedNativeAudioPump::terminalStep() {
    const std::uint64_t generation = state_.generation;
    if (terminalReceipt_) {
        state_ = State{Kind::finished, generation};
        co_return DefaultRecordingEngineNativeAudioFinishOutcome{
            DefaultRecordingEngineNativeAudioFinishOutcome::terminal{*terminalReceipt_}};
    }
    // The sink is attested only if no frame was lost to a failure and the start succeeded. A
    // recovered start still ends unattested, because recovery leaves requiresUnattestedTerminal_
    // set.
    const auto finalization = (appendFailure_ || requiresUnattestedTerminal_)
                                  ? DefaultRecordingEngineNativeAudioFinalization::terminateWithoutFinalizedSink
                                  : DefaultRecordingEngineNativeAudioFinalization::attestFinalizedSink;
    auto terminalizing = sink_->terminalize(finalization);
    auto receipt = co_await std::move(terminalizing);
    if (!receipt) {
        co_return std::unexpected(
            persistenceFailed("Native audio pump terminalization failed: " + receipt.error().message()));
    }
    terminalReceipt_ = *receipt;
    state_ = State{Kind::finished, generation};
    co_return DefaultRecordingEngineNativeAudioFinishOutcome{
        DefaultRecordingEngineNativeAudioFinishOutcome::terminal{*receipt}};
}

// Gives up a recording whose core never started and returns the pump to idle. Returns false,
// changing nothing, while activating, once active, or for another generation.
rt::Async<bool> DefaultRecordingEngineSerializedNativeAudioPump::abandonUnstarted(std::uint64_t generation) {
    if ((state_.kind != Kind::collecting && state_.kind != Kind::activationFailedBeforeCore) ||
        state_.generation != generation) {
        co_return false;
    }
    state_ = State{};
    clearRecording();
    if (auto signal = std::exchange(activationSignal_, nullptr)) signal->resolve();
    auto clearing = sink_->setMixedAudioHandler(std::nullopt);
    co_await std::move(clearing);
    co_return true;
}

// Makes the pump idle again after finish has reached an end state. In another state it does
// nothing, so an unterminalized recording can't be discarded here; the stored receipt is gone
// afterwards.
rt::Async<void> DefaultRecordingEngineSerializedNativeAudioPump::release(std::uint64_t generation) {
    if ((state_.kind != Kind::finished && state_.kind != Kind::finishedWithoutCoreStart) ||
        state_.generation != generation) {
        co_return;
    }
    state_ = State{};
    clearRecording();
    terminalReceipt_.reset();
    activationSignal_.reset();
    auto clearing = sink_->setMixedAudioHandler(std::nullopt);
    co_await std::move(clearing);
}

}  // namespace norvalis::app::recording_engine
