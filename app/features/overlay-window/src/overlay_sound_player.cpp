/*
 * Plays sound effects one at a time on a serial queue, with a single waiting slot in which a newer
 * request replaces an older one. A request goes from play() into the slot, then through
 * drainSounds to the queue; its result is posted back to the main executor, which clears the
 * running flag and drains again. That flag and the slot have no lock, so the player has to be used
 * on the main executor. A request's cancel flag is read on the queue as well, and so has its own
 * mutex.
 */
#include "norvalis/app/overlay_window/overlay_sound_player.hpp"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>

namespace norvalis::app::overlay_window {

std::string_view recordingOverlaySoundAssetName(RecordingOverlaySoundEffect effect) {
    switch (effect) {
        case RecordingOverlaySoundEffect::started: return "TolvaneStart";
        case RecordingOverlaySoundEffect::stopped: return "TolvaneStop";
        case RecordingOverlaySoundEffect::attention: return "TolvaneError";
    }
    return "TolvaneError";
}

// The deadline is fixed here, so time spent waiting behind another sound counts against it.
RecordingOverlaySoundRequest::RecordingOverlaySoundRequest(RecordingOverlaySoundEffect effect,
                                                           std::chrono::nanoseconds delay,
                                                           std::function<bool()> isEligible, const ports::Clock& clock)
    : effect_(effect), clock_(clock), deadline_(clock.continuous() + delay), isEligible_(std::move(isEligible)) {}

bool RecordingOverlaySoundRequest::isWithinDeadline() const {
    {
        std::lock_guard guard(lock_);
        if (cancelled_) return false;
    }
    // The comparison is strict: with a delay of 2 s, a request made at 10 s is good at 11.9 s and
    // expired at exactly 12 s.
    return clock_.continuous() < deadline_;
}

// The callback runs after the lock is released, so it may call cancel() without deadlock.
// drainSounds calls this before queueing; the queue work checks only isWithinDeadline and leaves
// the callback alone.
bool RecordingOverlaySoundRequest::shouldPlay() const { return isWithinDeadline() && (!isEligible_ || isEligible_()); }

void RecordingOverlaySoundRequest::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

bool MacRecordingOverlaySoundPlayer::NativePlayback::play(const RecordingOverlaySoundRequest& request) const {
    if (!request.isWithinDeadline()) return false;
    auto name = recordingOverlaySoundAssetName(request.effect());
    // Captures the request by reference, so the predicate is valid only during the call below. It
    // lets playback notice a cancel or an expiry that comes after the first check.
    auto stillWanted = [&request] { return request.isWithinDeadline(); };
    return sounds_.play(name, stillWanted);
}

struct MacRecordingOverlaySoundPlayer::State {
    struct Pending {
        std::shared_ptr<RecordingOverlaySoundRequest> request;
        Completion completion;
    };

    State(std::shared_ptr<const Playback> playbackFunction, boost::asio::any_io_executor mainExecutor,
          boost::asio::any_io_executor queuePool)
        : playback(std::move(playbackFunction)),
          main(std::move(mainExecutor)),
          queue(std::string(queueLabel), runtime::SerialQueue::Kind::blocking, std::move(queuePool)) {}

    // Shared with the work on the queue, which may outlive the player.
    std::shared_ptr<const Playback> playback;
    boost::asio::any_io_executor main;
    runtime::SerialQueue queue;
    bool isRunning = false;
    std::optional<Pending> pending;
};

namespace {

void drainSounds(const std::shared_ptr<MacRecordingOverlaySoundPlayer::State>& state);

}  // namespace

MacRecordingOverlaySoundPlayer::MacRecordingOverlaySoundPlayer(ports::SoundPlayback& sounds,
                                                               boost::asio::any_io_executor mainExecutor,
                                                               boost::asio::any_io_executor queuePool)
    : MacRecordingOverlaySoundPlayer([native = NativePlayback(sounds)](
                                         const RecordingOverlaySoundRequest& request) { return native.play(request); },
                                     std::move(mainExecutor), std::move(queuePool)) {}

MacRecordingOverlaySoundPlayer::MacRecordingOverlaySoundPlayer(Playback playback,
                                                               boost::asio::any_io_executor mainExecutor,
                                                               boost::asio::any_io_executor queuePool)
    : state_(std::make_shared<State>(std::make_shared<const Playback>(std::move(playback)), std::move(mainExecutor),
                                     std::move(queuePool))) {}

MacRecordingOverlaySoundPlayer::~MacRecordingOverlaySoundPlayer() {
    // The waiting request will never get its turn: it is answered now, on
    // the main executor like every completion.
    if (!state_->pending) return;
    // A sound already on the queue is not cancelled here: its completion still runs, and its weak
    // pointer then finds no state to drain.
    auto pending = std::move(*state_->pending);
    state_->pending.reset();
    pending.request->cancel();
    boost::asio::post(state_->main, [completion = std::move(pending.completion)] { completion(false); });
}

void MacRecordingOverlaySoundPlayer::play(std::shared_ptr<RecordingOverlaySoundRequest> request,
                                          Completion completion) {
    // The new request takes the slot before the old completion runs, so a callback that looks at
    // the player sees the new one. If A is playing and B waits, a call with C answers B with false
    // and leaves C waiting.
    auto previous = std::move(state_->pending);
    state_->pending = State::Pending{std::move(request), std::move(completion)};
    if (previous) {
        previous->request->cancel();
        previous->completion(false);
    }
    drainSounds(state_);
}

bool MacRecordingOverlaySoundPlayer::isRunning() const { return state_->isRunning; }
bool MacRecordingOverlaySoundPlayer::hasPending() const { return state_->pending.has_value(); }

namespace {

void drainSounds(const std::shared_ptr<MacRecordingOverlaySoundPlayer::State>& state) {
    if (state->isRunning || !state->pending) return;
    // The slot is emptied before any callback, so a completion that calls play() finds it free.
    auto entry = std::move(*state->pending);
    state->pending.reset();
    if (!entry.request->shouldPlay()) {
        entry.request->cancel();
        entry.completion(false);
        return;
    }
    state->isRunning = true;
    // The state owns the queue, so a strong pointer held by the queue's own task would keep both
    // alive after the player is gone.
    std::weak_ptr<MacRecordingOverlaySoundPlayer::State> weak = state;
    auto main = state->main;
    state->queue.post([playback = state->playback, main, weak, request = std::move(entry.request),
                       completion = std::move(entry.completion)]() mutable {
        // Checked again because the request may have expired or been cancelled between posting and
        // running.
        bool played = request->isWithinDeadline() && (*playback)(*request);
        boost::asio::post(main, [weak, played, completion = std::move(completion)] {
            // Runs while isRunning is still true: a play() made inside the completion only fills
            // the slot, and the drain below starts it.
            completion(played);
            if (auto player = weak.lock()) {
                player->isRunning = false;
                drainSounds(player);
            }
        });
    });
}

}  // namespace

}  // namespace norvalis::app::overlay_window
