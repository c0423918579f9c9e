#include "norvalis/app/meeting_detection/meeting_microphone_observation_worker.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

namespace norvalis::app {

namespace {

using ports::AudioObjectID;
using ports::AudioSelector;
namespace sel = ports::selectors;

void cancelAll(std::vector<ports::ListenerCancellation>& cancellations) {
    for (auto& cancel : cancellations) cancel();
    cancellations.clear();
}

rt::Async<void> waitThenRecover(std::weak_ptr<MeetingMicrophoneObservationWorker> weak,
                                MeetingMicrophoneObservationWorker::Sleep sleep, std::uint64_t delay,
                                std::function<void()> recover) {
    const bool slept = co_await sleep(delay);
    if (!slept || rt::isCancelled() || weak.expired()) co_return;
    recover();
}

}  // namespace

MeetingMicrophoneObservationWorker::Sleep MeetingMicrophoneObservationWorker::continuousSleep(
    std::shared_ptr<ports::Clock> clock) {
    return [clock = std::move(clock)](std::uint64_t milliseconds) {
        constexpr std::uint64_t limit = std::uint64_t(std::chrono::nanoseconds::max().count() / 1'000'000);
        return clock->sleepForContinuous(std::chrono::milliseconds(std::min(milliseconds, limit)));
    };
}

std::shared_ptr<MeetingMicrophoneObservationWorker> MeetingMicrophoneObservationWorker::create(
    rt::SerialQueue queue, std::shared_ptr<ports::MeetingAudioProcessObserving> source, Sleep sleep) {
    return std::shared_ptr<MeetingMicrophoneObservationWorker>(
        new MeetingMicrophoneObservationWorker(std::move(queue), std::move(source), std::move(sleep)));
}

MeetingMicrophoneObservationWorker::MeetingMicrophoneObservationWorker(
    rt::SerialQueue queue, std::shared_ptr<ports::MeetingAudioProcessObserving> source, Sleep sleep)
    : source_(std::move(source)), sleep_(std::move(sleep)), queue_(std::move(queue)) {}

MeetingMicrophoneObservationWorker::~MeetingMicrophoneObservationWorker() { cancelRecovery(); }

void MeetingMicrophoneObservationWorker::start(const MeetingDetectionApplication& application, Handler handler) {
    assert(queue_.isCurrent());
    if (activityHandler_) return;
    application_ = application;
    activityHandler_ = std::move(handler);
    ++generation_;
    bind();
}

void MeetingMicrophoneObservationWorker::stop() {
    assert(queue_.isCurrent());
    cancelRecovery();
    recoveryAttempt_ = 0;
    recoveryExhausted_ = false;
    bindingIssue_.reset();
    lastIssue_.reset();
    ++generation_;
    ++topologyGeneration_;
    topologyPending_ = false;
    drainScheduled_ = false;
    dirtyInputs_.clear();
    dirtyOutputs_.clear();
    resetCatalog();
    cancelAll(topologyListeners_);
    application_.reset();
    activityHandler_ = nullptr;
    hasObservedFamily_ = false;
    hasPublishedActivity_ = false;
    lastActivity_.reset();
}

std::optional<bool> MeetingMicrophoneObservationWorker::refresh() {
    assert(queue_.isCurrent());
    if (!activityHandler_) return std::nullopt;
    const std::optional<bool> activity = drain(true);
    lastActivity_ = activity;
    lastOutput_ = outputActivity();
    hasPublishedActivity_ = true;
    reconcileIssue();
    return activity;
}

std::optional<bool> MeetingMicrophoneObservationWorker::microphoneActivity() const { return aggregate(true); }
std::optional<bool> MeetingMicrophoneObservationWorker::outputActivity() const { return aggregate(false); }

void MeetingMicrophoneObservationWorker::bind() {
    const std::uint64_t stamp = generation_;
    if (topologyListeners_.empty()) {
        for (const AudioSelector selector : {sel::processList, sel::serviceRestarted}) {
            std::weak_ptr<MeetingMicrophoneObservationWorker> weak = weak_from_this();
            auto cancellation = source_->addListener(ports::audioSystemObject, selector, queue_, [weak, stamp, selector] {
                if (auto self = weak.lock()) self->topologyChanged(stamp, selector);
            });
            if (!cancellation) {
                ++generation_;
                cancelAll(topologyListeners_);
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
    bindingIssue_.reset();
    const std::optional<std::vector<AudioObjectID>> listed = source_->processObjectIDs();
    if (!listed) {
        bindingIssue_ = MeetingDetectionDiagnostic::catalogUnavailable;
        resetCatalog();
        return;
    }
    if (listed->size() > listedProcessLimit) {
        bindingIssue_ = MeetingDetectionDiagnostic::processLimitExceeded;
        resetCatalog();
        return;
    }
    const std::set<AudioObjectID> current(listed->begin(), listed->end());
    for (const AudioObjectID id : knownObjects_) {
        if (current.contains(id)) continue;
        if (auto found = processes_.find(id); found != processes_.end()) {
            cancelAll(found->second.cancel);
            processes_.erase(found);
        }
    }
    std::set<AudioObjectID> unresolved;
    for (const AudioObjectID id : current) {
        if (knownObjects_.contains(id)) continue;
        const std::optional<MeetingAudioProcess> process = source_->process(id);
        if (!process) {
            unresolved.insert(id);
            continue;
        }
        const std::optional<bool> belongs = owns(*application_, *process);
        if (!belongs) {
            unresolved.insert(id);
            continue;
        }
        if (!*belongs) continue;
        if (processes_.size() >= observedProcessLimit) {
            bindingIssue_ = MeetingDetectionDiagnostic::processLimitExceeded;
            resetCatalog();
            return;
        }
        const std::uint64_t binding = ++bindingGeneration_;
        ObservedProcess observed{*process, binding, {}, std::nullopt, std::nullopt};
        for (const AudioSelector selector : {sel::runningInput, sel::runningOutput}) {
            std::weak_ptr<MeetingMicrophoneObservationWorker> weak = weak_from_this();
            auto cancellation = source_->addListener(id, selector, queue_, [weak, id, binding, selector] {
                if (auto self = weak.lock()) self->processFlagChanged(id, binding, selector);
            });
            if (!cancellation) {
                cancelAll(observed.cancel);
                bindingIssue_ = MeetingDetectionDiagnostic::inputListenerUnavailable;
                resetCatalog();
                return;
            }
            observed.cancel.push_back(std::move(*cancellation));
        }
        observed.activity = source_->runningState(*process, sel::runningInput);
        observed.output = source_->runningState(*process, sel::runningOutput);
        processes_.insert_or_assign(id, std::move(observed));
        hasObservedFamily_ = true;
    }
    knownObjects_.clear();
    for (const AudioObjectID id : current) {
        if (!unresolved.contains(id)) knownObjects_.insert(id);
    }
    catalogComplete_ = unresolved.empty();
    if (!catalogComplete_) bindingIssue_ = MeetingDetectionDiagnostic::attributionUnavailable;
}

void MeetingMicrophoneObservationWorker::resetCatalog() {
    ++bindingGeneration_;
    for (auto& [id, observed] : processes_) cancelAll(observed.cancel);
    processes_.clear();
    knownObjects_.clear();
    catalogComplete_ = false;
}

std::optional<bool> MeetingMicrophoneObservationWorker::aggregate(bool input) const {
    bool someUndetermined = false;
    for (const auto& [id, observed] : processes_) {
        const std::optional<bool>& flag = input ? observed.activity : observed.output;
        if (flag == true) return true;
        if (!flag) someUndetermined = true;
    }
    if (!catalogComplete_) return std::nullopt;
    if (processes_.empty()) return hasObservedFamily_ ? std::optional<bool>(false) : std::nullopt;
    if (someUndetermined) return std::nullopt;
    return false;
}

void MeetingMicrophoneObservationWorker::publish(std::optional<bool> activity, bool force) {
    const std::optional<bool> output = outputActivity();
    if (!force && hasPublishedActivity_ && activity == lastActivity_ && output == lastOutput_) return;
    hasPublishedActivity_ = true;
    lastActivity_ = activity;
    lastOutput_ = output;
    emit(Activity{activity, output, continuityRevision_, outputContinuityRevision_});
}

void MeetingMicrophoneObservationWorker::processFlagChanged(AudioObjectID objectID, std::uint64_t binding,
                                                            AudioSelector selector) {
    const auto found = processes_.find(objectID);
    if (found == processes_.end() || found->second.binding != binding) return;
    const bool input = selector == sel::runningInput;
    std::set<AudioObjectID>& dirty = input ? dirtyInputs_ : dirtyOutputs_;
    if (dirty.empty()) ++(input ? continuityRevision_ : outputContinuityRevision_);
    dirty.insert(objectID);
    scheduleDrain();
}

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
    const bool forced = !dirtyInputs_.empty() || !dirtyOutputs_.empty();
    const std::optional<bool> activity = drain(false);
    publish(activity, forced);
    reconcileIssue();
}

std::optional<bool> MeetingMicrophoneObservationWorker::drain(bool full) {
    drainScheduled_ = false;
    ++topologyGeneration_;
    if (topologyPending_) {
        topologyPending_ = false;
        rebuildCatalog();
    }
    std::set<AudioObjectID> targets;
    if (full) {
        for (const auto& [id, observed] : processes_) targets.insert(id);
    } else {
        targets = dirtyInputs_;
        targets.insert(dirtyOutputs_.begin(), dirtyOutputs_.end());
    }
    dirtyInputs_.clear();
    dirtyOutputs_.clear();
    for (const AudioObjectID id : targets) {
        const auto found = processes_.find(id);
        if (found == processes_.end()) continue;
        found->second.activity = source_->runningState(found->second.process, sel::runningInput);
        found->second.output = source_->runningState(found->second.process, sel::runningOutput);
    }
    return microphoneActivity();
}

void MeetingMicrophoneObservationWorker::topologyChanged(std::uint64_t stamp, AudioSelector selector) {
    if (stamp != generation_) return;
    if (selector == sel::serviceRestarted && application_ && activityHandler_) {
        emit(MeetingDetectionDiagnostic::halRestarted);
        publish(std::nullopt, false);
        if (generation_ == stamp && activityHandler_) {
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
    std::optional<MeetingDetectionDiagnostic> issue;
    if (topologyListeners_.empty()) {
        issue = MeetingDetectionDiagnostic::topologyUnavailable;
    } else if (bindingIssue_) {
        issue = bindingIssue_;
    } else {
        for (const auto& [id, observed] : processes_) {
            if (!observed.activity || !observed.output) issue = MeetingDetectionDiagnostic::inputUnavailable;
        }
    }
    if (!issue) {
        if (lastIssue_) {
            if (const auto reason = reminderReason(*lastIssue_)) emit(VelmoraNorvalisReminderEvent{reminder_event::Recovered{*reason}});
            emit(MeetingDetectionDiagnostic::observationRecovered);
        }
        lastIssue_.reset();
        recoveryAttempt_ = 0;
        recoveryExhausted_ = false;
        cancelRecovery();
        return;
    }
    if (issue != lastIssue_) {
        emit(*issue);
        lastIssue_ = issue;
        if (const auto reason = reminderReason(*issue)) emit(VelmoraNorvalisReminderEvent{reminder_event::Unavailable{*reason}});
    }
    if (recoveryTask_) return;
    if (recoveryAttempt_ < std::int64_t(recoveryDelaysMilliseconds.size())) {
        const std::uint64_t delay = recoveryDelaysMilliseconds[std::size_t(recoveryAttempt_)];
        ++recoveryAttempt_;
        scheduleRecovery(delay, generation_);
    } else if (!recoveryExhausted_) {
        emit(MeetingDetectionDiagnostic::recoveryExhausted);
        recoveryExhausted_ = true;
    }
}

void MeetingMicrophoneObservationWorker::scheduleRecovery(std::uint64_t delay, std::uint64_t stamp) {
    std::weak_ptr<MeetingMicrophoneObservationWorker> weak = weak_from_this();
    rt::SerialQueue queue = queue_;
    std::function<void()> recover = [weak, queue, stamp] {
        queue.post([weak, stamp] {
            if (auto self = weak.lock()) self->recover(stamp);
        });
    };
    recoveryTask_ = rt::spawnDetached(queue_.executor(), waitThenRecover(weak, sleep_, delay, std::move(recover)));
}

void MeetingMicrophoneObservationWorker::recover(std::uint64_t stamp) {
    if (stamp != generation_ || !activityHandler_) return;
    recoveryTask_.reset();
    for (auto it = processes_.begin(); it != processes_.end();) {
        if (!it->second.activity || !it->second.output) {
            cancelAll(it->second.cancel);
            knownObjects_.erase(it->first);
            it = processes_.erase(it);
        } else {
            ++it;
        }
    }
    bind();
}

void MeetingMicrophoneObservationWorker::cancelRecovery() {
    if (recoveryTask_) {
        recoveryTask_->cancel();
        recoveryTask_.reset();
    }
}

void MeetingMicrophoneObservationWorker::emit(const Event& event) {
    if (activityHandler_) activityHandler_(event);
}

}  // namespace norvalis::app
