/*
 * Tracks whether one application's audio processes use input or output, as an optional bool in
 * which nullopt stands for not known. Listener callbacks do little more than mark what changed and
 * queue a drain. The drain rebuilds or rereads the catalog, publishes the result and reconciles
 * the current issue, which may arm a delayed retry. Callbacks hold weak pointers and carry a stamp
 * or binding number, so those that outlive their start are dropped. start, stop and refresh must
 * run on the queue.
 */
#include "norvalis/app/meeting_detection/meeting_microphone_observation_worker.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "activity_publication.hpp"
#include "observation_recovery.hpp"
#include "observed_process_catalog.hpp"

namespace norvalis::app::meeting_detection {

namespace {

using ports::AudioObjectID;
using ports::AudioSelector;
namespace sel = ports::selectors;

// Keeps only a weak pointer across the sleep, so a waiting retry does not hold the worker alive.
// The arguments are taken by value because the coroutine outlives the call that spawned it.
runtime::Async<void> waitThenRecover(std::weak_ptr<MeetingMicrophoneObservationWorker> weak,
                                     MeetingMicrophoneObservationWorker::Sleep sleep, std::uint64_t delay,
                                     std::function<void()> recover) {
    const bool slept = co_await sleep(delay);
    if (!slept || runtime::isCancelled() || weak.expired()) co_return;
    recover();
}

}  // namespace

MeetingMicrophoneObservationWorker::Sleep MeetingMicrophoneObservationWorker::continuousSleep(
    std::shared_ptr<ports::Clock> clock) {
    return [clock = std::move(clock)](std::uint64_t milliseconds) {
        // The longest delay in whole milliseconds that still fits into signed 64-bit nanoseconds:
        // 9,223,372,036,854. A larger request is cut to it, since converting it to nanoseconds
        // would overflow.
        constexpr std::uint64_t limit = std::uint64_t(std::chrono::nanoseconds::max().count() / 1'000'000);
        return clock->sleepForContinuous(std::chrono::milliseconds(std::min(milliseconds, limit)));
    };
}

// The worker has to be owned by a shared_ptr: its callbacks come from weak_from_this, which is
// empty for an object owned in any other way.
std::shared_ptr<MeetingMicrophoneObservationWorker> MeetingMicrophoneObservationWorker::create(
    runtime::SerialQueue queue, std::shared_ptr<ports::MeetingAudioProcessObserving> source, Sleep sleep) {
    return std::shared_ptr<MeetingMicrophoneObservationWorker>(
        new MeetingMicrophoneObservationWorker(std::move(queue), std::move(source), std::move(sleep)));
}

// The catalog takes the member source_, since the parameter has been moved from by then. Members
// are initialized in the order of their declaration, so source_ has to stay declared ahead of
// catalog_.
MeetingMicrophoneObservationWorker::MeetingMicrophoneObservationWorker(
    runtime::SerialQueue queue, std::shared_ptr<ports::MeetingAudioProcessObserving> source, Sleep sleep)
    : source_(std::move(source)),
      sleep_(std::move(sleep)),
      catalog_(std::make_unique<ObservedProcessCatalog>(source_)),
      recovery_(std::make_unique<ObservationRecovery>()),
      publication_(std::make_unique<ActivityPublication>()),
      queue_(std::move(queue)) {}

MeetingMicrophoneObservationWorker::~MeetingMicrophoneObservationWorker() { recovery_->cancel(); }

void MeetingMicrophoneObservationWorker::start(const MeetingDetectionApplication& application, Handler handler) {
    assert(queue_.isCurrent());
    // A second start while a handler is set is ignored, even for another application; stop has to
    // come first.
    if (activityHandler_) return;
    application_ = application;
    activityHandler_ = std::move(handler);
    ++generation_;
    bind();
}

// Raising generation_ retires listener callbacks and posted recoveries, raising
// topologyGeneration_ a posted drain. What is already on the queue still runs, but finds its stamp
// outdated.
void MeetingMicrophoneObservationWorker::stop() {
    assert(queue_.isCurrent());
    recovery_->reset();
    ++generation_;
    ++topologyGeneration_;
    topologyPending_ = false;
    drainScheduled_ = false;
    dirtyInputs_.clear();
    dirtyOutputs_.clear();
    catalog_->clear();
    cancelAllListeners(topologyListeners_);
    application_.reset();
    activityHandler_ = nullptr;
    publication_->reset();
}

// Reads everything at once and hands the value back instead of emitting it; taken tells the
// publication what the caller now knows. Diagnostics may still be emitted by reconcileIssue. A
// nullopt means either not started or not known.
std::optional<bool> MeetingMicrophoneObservationWorker::refresh() {
    assert(queue_.isCurrent());
    if (!activityHandler_) return std::nullopt;
    const std::optional<bool> activity = drain(true);
    publication_->taken(activity, outputActivity());
    reconcileIssue();
    return activity;
}

std::optional<bool> MeetingMicrophoneObservationWorker::microphoneActivity() const { return catalog_->aggregate(true); }
std::optional<bool> MeetingMicrophoneObservationWorker::outputActivity() const { return catalog_->aggregate(false); }

std::uint64_t MeetingMicrophoneObservationWorker::continuityRevision() const {
    return publication_->continuityRevision();
}

std::uint64_t MeetingMicrophoneObservationWorker::outputContinuityRevision() const {
    return publication_->outputContinuityRevision();
}

void MeetingMicrophoneObservationWorker::bind() {
    const std::uint64_t stamp = generation_;
    // A retry may find the topology listeners in place. They keep working, because recover leaves
    // generation_ as it was, and just the catalog is rebuilt.
    if (topologyListeners_.empty()) {
        for (const AudioSelector selector : {sel::processList, sel::serviceRestarted}) {
            std::weak_ptr<MeetingMicrophoneObservationWorker> weak = weak_from_this();
            auto cancellation =
                source_->addListener(ports::audioSystemObject, selector, queue_, [weak, stamp, selector] {
                    if (auto self = weak.lock()) self->topologyChanged(stamp, selector);
                });
            if (!cancellation) {
                // Both listeners or none: if the second fails, the first is cancelled too. The new
                // generation comes first, so that a callback already queued by it is dropped and
                // the retry armed by reconcileIssue carries the valid stamp.
                ++generation_;
                cancelAllListeners(topologyListeners_);
                publish(std::nullopt, false);
                reconcileIssue();
                return;
            }
            topologyListeners_.push_back(std::move(*cancellation));
        }
    }
    rebuildCatalog();
    publish(microphoneActivity(), false);
    reconcileIssue();
}

void MeetingMicrophoneObservationWorker::rebuildCatalog() {
    if (!application_ || !activityHandler_) return;
    std::weak_ptr<MeetingMicrophoneObservationWorker> weak = weak_from_this();
    catalog_->rebuild(*application_, queue_, [weak](AudioObjectID id, std::uint64_t binding, AudioSelector selector) {
        if (auto self = weak.lock()) self->processFlagChanged(id, binding, selector);
    });
}

void MeetingMicrophoneObservationWorker::publish(std::optional<bool> activity, bool force) {
    if (auto next = publication_->next(activity, outputActivity(), force)) emit(*next);
}

void MeetingMicrophoneObservationWorker::processFlagChanged(AudioObjectID objectID, std::uint64_t binding,
                                                            AudioSelector selector) {
    if (!catalog_->isBound(objectID, binding)) return;
    const bool input = selector == sel::runningInput;
    std::set<AudioObjectID>& dirty = input ? dirtyInputs_ : dirtyOutputs_;
    // Continuity is broken once per direction between two drains: ten input changes in a row count
    // as one break.
    if (dirty.empty()) publication_->breakContinuity(input);
    dirty.insert(objectID);
    scheduleDrain();
}

// Folds a burst of changes into one posted drain. If that has stamp 8 and refresh drains first,
// the counter goes to 9; a later change posts stamp 10, and the closure with 8 returns without
// reading.
void MeetingMicrophoneObservationWorker::scheduleDrain() {
    if (drainScheduled_) return;
    drainScheduled_ = true;
    const std::uint64_t stamp = ++topologyGeneration_;
    std::weak_ptr<MeetingMicrophoneObservationWorker> weak = weak_from_this();
    queue_.post([weak, stamp] {
        if (auto self = weak.lock()) self->drainIfCurrent(stamp);
    });
}

void MeetingMicrophoneObservationWorker::drainIfCurrent(std::uint64_t stamp) {
    if (!drainScheduled_ || topologyGeneration_ != stamp) return;
    // Taken before drain, which empties both sets. A flag that flipped and flipped back reads as
    // before, yet its change still forces the publication.
    const bool forced = !dirtyInputs_.empty() || !dirtyOutputs_.empty();
    const std::optional<bool> activity = drain(false);
    publish(activity, forced);
    reconcileIssue();
}

// The rebuild precedes the read, so the read works on the new set of processes. A full drain
// passes nullopt as targets; one caused by topology alone passes an empty set, which is not the
// same.
std::optional<bool> MeetingMicrophoneObservationWorker::drain(bool full) {
    drainScheduled_ = false;
    ++topologyGeneration_;
    if (topologyPending_) {
        topologyPending_ = false;
        rebuildCatalog();
    }
    std::optional<std::set<AudioObjectID>> targets;
    if (!full) {
        targets = dirtyInputs_;
        targets->insert(dirtyOutputs_.begin(), dirtyOutputs_.end());
    }
    dirtyInputs_.clear();
    dirtyOutputs_.clear();
    catalog_->read(targets);
    return microphoneActivity();
}

void MeetingMicrophoneObservationWorker::topologyChanged(std::uint64_t stamp, AudioSelector selector) {
    if (stamp != generation_) return;
    if (selector == sel::serviceRestarted && application_ && activityHandler_) {
        emit(observability::MeetingDetectionDiagnostic::halRestarted);
        publish(std::nullopt, false);
        // The handler ran during the two calls above and may have stopped or restarted the worker;
        // then this restart is no longer due.
        if (generation_ == stamp && activityHandler_) {
            // Copies, because stop clears both members before start needs them.
            const MeetingDetectionApplication application = *application_;
            Handler handler = activityHandler_;
            stop();
            start(application, std::move(handler));
        }
        return;
    }
    topologyPending_ = true;
    scheduleDrain();
}

void MeetingMicrophoneObservationWorker::reconcileIssue() {
    if (!activityHandler_) return;
    std::optional<observability::MeetingDetectionDiagnostic> issue;
    // The most basic failure wins: without topology listeners, the state of the catalog says
    // nothing current.
    if (topologyListeners_.empty()) {
        issue = observability::MeetingDetectionDiagnostic::topologyUnavailable;
    } else if (catalog_->issue()) {
        issue = catalog_->issue();
    } else if (catalog_->hasUndeterminedFlag()) {
        issue = observability::MeetingDetectionDiagnostic::inputUnavailable;
    }
    std::weak_ptr<MeetingMicrophoneObservationWorker> weak = weak_from_this();
    recovery_->reconcile(
        issue, [this](const Event& event) { emit(event); },
        [this, weak](std::uint64_t delay) {
            runtime::SerialQueue queue = queue_;
            const std::uint64_t stamp = generation_;
            // The sleep may end elsewhere, so the attempt is posted back to the queue. Its stamp
            // is that of the moment of arming, which makes it void after a stop.
            std::function<void()> recover = [weak, queue, stamp] {
                queue.post([weak, stamp] {
                    if (auto self = weak.lock()) self->recover(stamp);
                });
            };
            return runtime::spawnDetached(queue_.executor(), waitThenRecover(weak, sleep_, delay, std::move(recover)));
        });
}

void MeetingMicrophoneObservationWorker::recover(std::uint64_t stamp) {
    if (stamp != generation_ || !activityHandler_) return;
    // Must precede bind: while a task is still held, reconcile returns early and would not arm the
    // next attempt.
    recovery_->attempting();
    catalog_->dropUndetermined();
    bind();
}

void MeetingMicrophoneObservationWorker::emit(const Event& event) {
    if (activityHandler_) activityHandler_(event);
}

}  // namespace norvalis::app::meeting_detection
