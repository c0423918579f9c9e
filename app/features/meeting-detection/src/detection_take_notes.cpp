/*
 * Runs the take-notes action of a detected prompt: it confirms that the meeting is still current,
 * claims the prompt with the coordinator, records, and reports the outcome. Confirmation makes two
 * refreshes in a row and waits on a one-shot that success, failure, time-out or cancellation
 * resumes through finish. pending_ holds the one confirmation under way, and its id keeps late
 * callbacks from ending a newer one. One action runs at a time, from start until ended.
 */
#include "detection_take_notes.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "detection_prompt_surface.hpp"
#include "norvalis/app/runtime/one_shot.hpp"

namespace norvalis::app::meeting_detection {

DetectionTakeNotes::DetectionTakeNotes(Options options, DetectionPromptSurface& prompt, Hooks hooks)
    : options_(std::move(options)), prompt_(prompt), hooks_(std::move(hooks)) {}

runtime::Async<void> DetectionTakeNotes::launch(std::weak_ptr<void> owner, DetectionTakeNotes* self,
                                                std::uint64_t token) {
    auto keep = owner.lock();
    if (!keep) co_return;
    // The strong reference is moved, not copied, so that run holds the only one taken here and can
    // release it while recording.
    auto running = self->run(std::move(keep), token);
    co_await std::move(running);
}

// The confirmation's time-out: one second of continuous time.
runtime::Async<void> DetectionTakeNotes::timeout(std::weak_ptr<void> owner, DetectionTakeNotes* self,
                                                 std::shared_ptr<ports::Clock> clock, MeetingDetectionUUID id) {
    const bool slept = co_await clock->sleepForContinuous(std::chrono::seconds(1));
    if (!slept || runtime::isCancelled()) co_return;
    // The id makes a late time-out harmless to a later confirmation.
    if (auto keep = owner.lock()) self->finish(false, id);
}

void DetectionTakeNotes::start(std::uint64_t token) {
    if (running_) return;
    running_ = true;
    task_ = runtime::spawn(options_.main, launch(owner_, this, token));
}

void DetectionTakeNotes::ended() {
    if (owner_.lock()) {
        running_ = false;
        task_.reset();
    }
}

runtime::Async<void> DetectionTakeNotes::run(std::shared_ptr<void> keep, std::uint64_t token) {
    std::weak_ptr<void> owner = owner_;
    auto confirming = confirm(token);
    const bool current = co_await std::move(confirming);
    // Nothing has been claimed or told at this point, so an outdated prompt leaves no trace with
    // the coordinator or in the usage events.
    if (!current || runtime::isCancelled()) {
        ended();
        co_return;
    }
    const std::string key = detectionPromptKey(token);
    // A refused claim ends the action with the usage episode still open. Without a coordinator the
    // action goes on unclaimed.
    if (options_.coordinator && !options_.coordinator->beginPromptAction(key)) {
        ended();
        co_return;
    }
    // The click is the episode's closing event. The recording's outcome is told further down only
    // if this closed an open episode.
    const bool episodeWasOpen = prompt_.endEpisode(observability::VelmoraNorvalisReminderEvent{
        observability::reminder_event::Clicked{observability::VelmoraNorvalisReminderAction::takeNotes}});
    auto record = options_.record;
    // This value stands when there is no record callback, so the action is then completed as
    // failed.
    auto result = overlay::UpcomingAutoRecordNotificationActionResult::failed;
    if (record) {
        // Recording may take long and must not keep the owner alive. `record` is a local copy for
        // that reason, and the owner is locked again afterwards; if it is gone, no member may be
        // touched, so not even ended() is called.
        keep.reset();
        auto recording = record(token);
        result = co_await std::move(recording);
        keep = owner.lock();
        if (!keep) co_return;
    }
    using R = overlay::UpcomingAutoRecordNotificationActionResult;
    // Only `started` counts as success; cancelled, notReady and failed all complete the claim with
    // false.
    if (options_.coordinator) options_.coordinator->completePromptAction(key, result == R::started);
    if (episodeWasOpen) {
        auto outcome = MeetingDetector::ClosingEvent::recordingFailed;
        switch (result) {
            case R::started: outcome = MeetingDetector::ClosingEvent::recordingStarted; break;
            case R::cancelled: outcome = MeetingDetector::ClosingEvent::recordingCancelled; break;
            case R::notReady: outcome = MeetingDetector::ClosingEvent::recordingNotReady; break;
            case R::failed: outcome = MeetingDetector::ClosingEvent::recordingFailed; break;
        }
        prompt_.tell(observability::VelmoraNorvalisReminderEvent{outcome});
    }
    hooks_.settle(token, result == R::started);
    ended();
}

runtime::Async<bool> DetectionTakeNotes::confirm(std::uint64_t token) {
    // A second confirmation would overwrite the pending one and leave its waiter without an
    // answer.
    if (pending_) co_return false;
    if (runtime::isCancelled()) co_return false;
    const MeetingDetectionUUID id = MeetingDetectionUUID::random();
    std::weak_ptr<void> owner = owner_;
    auto main = options_.main;
    auto checking = runtime::withCancellationHandler(isCurrent(token, id), [owner, self = this, main, id] {
        // The handler posts to the main executor instead of calling finish directly, so pending_
        // is not touched from wherever the cancellation was raised.
        boost::asio::post(main, [owner, self, id] {
            if (owner.lock()) self->finish(false, id);
        });
    });
    const bool confirmed = co_await std::move(checking);
    // Checked again because the state can change between the one-shot's resumption and this
    // coroutine running on.
    co_return confirmed && !runtime::isCancelled() && hooks_.stillCurrent(token);
}

runtime::Async<bool> DetectionTakeNotes::isCurrent(std::uint64_t token, MeetingDetectionUUID id) {
    if (runtime::isCancelled()) co_return false;
    runtime::OneShot<bool> done;
    std::optional<runtime::Task<void>> timer;
    // Started once, so its one second covers both refreshes together. Without a clock there is no
    // time-out.
    if (options_.clock) timer = runtime::spawn(options_.main, timeout(owner_, this, options_.clock, id));
    // Set before the refresh is asked, because firstStage ignores an answer that finds no pending
    // confirmation with its id.
    pending_ = Pending{id, [done, timer](bool result) {
                           if (timer) timer->cancel();
                           done.resume(result);
                       }};
    std::weak_ptr<void> owner = owner_;
    hooks_.refresh(true, id, [owner, self = this, token, id](bool ok) {
        if (owner.lock()) self->firstStage(token, id, ok);
    });
    auto waiting = done.value();
    co_return co_await std::move(waiting);
}

void DetectionTakeNotes::firstStage(std::uint64_t token, MeetingDetectionUUID id, bool ok) {
    // If the time-out has already called finish, pending_ is empty or holds another id, and the
    // late answer stops here.
    if (!pending_ || pending_->id != id) return;
    if (!ok) {
        finish(false, id);
        return;
    }
    std::weak_ptr<void> owner = owner_;
    // The second refresh reuses the id, so the single forget in finish drops whichever waiter is
    // left.
    hooks_.refresh(false, id, [owner, self = this, token, id](bool secondOk) {
        if (owner.lock()) self->secondStage(token, id, secondOk);
    });
}

void DetectionTakeNotes::secondStage(std::uint64_t token, MeetingDetectionUUID id, bool ok) {
    if (!pending_ || pending_->id != id) return;
    // A successful refresh is not enough: the token must also still be the current one after it.
    finish(ok && hooks_.stillCurrent(token), id);
}

// The first caller wins, and later ones find pending_ empty. Without an id it ends whichever
// confirmation is pending.
void DetectionTakeNotes::finish(bool result, std::optional<MeetingDetectionUUID> id) {
    if (!pending_ || (id && *id != pending_->id)) return;
    Pending pending = std::move(*pending_);
    // The slot is emptied and the waiter forgotten before resuming, so code run by the resumption
    // can begin a new confirmation.
    pending_.reset();
    hooks_.forget(pending.id);
    pending.resume(result);
}

}  // namespace norvalis::app::meeting_detection
