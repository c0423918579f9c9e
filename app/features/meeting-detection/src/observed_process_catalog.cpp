/*
 * Keeps the audio processes of one application in step with the system's process list and folds
 * their running flags into one answer per direction: true, false or absent. A rebuild compares the
 * fresh list with the objects already known, drops what is gone, and attributes and listens to
 * newcomers only, while a plain read refreshes flags and leaves listeners alone. Listener calls
 * carry the stamp of the observation they were installed for, so a late call can be told from a
 * current one. An object that could not be attributed stays out of the known set, and the next
 * rebuild tries it again.
 */
#include "observed_process_catalog.hpp"

#include <utility>

namespace norvalis::app::meeting_detection {

namespace sel = ports::selectors;
using ports::AudioObjectID;
using ports::AudioSelector;

void cancelAllListeners(std::vector<ports::ListenerCancellation>& cancellations) {
    for (auto& cancel : cancellations) cancel();
    cancellations.clear();
}

ObservedProcessCatalog::ObservedProcessCatalog(std::shared_ptr<ports::MeetingAudioProcessObserving> source)
    : source_(std::move(source)) {}

// An object ID dropped and later observed again gets a new stamp, so a call made under the old one
// yields false here although the ID is present.
bool ObservedProcessCatalog::isBound(AudioObjectID objectID, std::uint64_t binding) const {
    const auto found = processes_.find(objectID);
    return found != processes_.end() && found->second.binding == binding;
}

// One true flag decides at once, even while the list is incomplete. False needs certainty: {false,
// absent} gives absent, and {false, false} gives false only after a rebuild that resolved every
// object.
std::optional<bool> ObservedProcessCatalog::aggregate(bool input) const {
    bool someUndetermined = false;
    for (const auto& [id, observed] : processes_) {
        const std::optional<bool>& flag = input ? observed.activity : observed.output;
        if (flag == true) return true;
        if (!flag) someUndetermined = true;
    }
    if (!complete_) return std::nullopt;
    // With nothing observed, false means the family was seen since the last clear and has gone;
    // absent means it was never seen.
    if (processes_.empty()) return hasObservedFamily_ ? std::optional<bool>(false) : std::nullopt;
    if (someUndetermined) return std::nullopt;
    return false;
}

bool ObservedProcessCatalog::hasUndeterminedFlag() const {
    for (const auto& [id, observed] : processes_) {
        if (!observed.activity || !observed.output) return true;
    }
    return false;
}

void ObservedProcessCatalog::rebuild(const MeetingDetectionApplication& application, const runtime::SerialQueue& queue,
                                     const FlagListener& listener) {
    using Worker = MeetingMicrophoneObservationWorker;
    issue_.reset();
    const std::optional<std::vector<AudioObjectID>> listed = source_->processObjectIDs();
    if (!listed) {
        issue_ = observability::MeetingDetectionDiagnostic::catalogUnavailable;
        reset();
        return;
    }
    if (listed->size() > Worker::listedProcessLimit) {
        issue_ = observability::MeetingDetectionDiagnostic::processLimitExceeded;
        reset();
        return;
    }
    const std::set<AudioObjectID> current(listed->begin(), listed->end());
    for (const AudioObjectID id : knownObjects_) {
        if (current.contains(id)) continue;
        if (auto found = processes_.find(id); found != processes_.end()) {
            cancelAllListeners(found->second.cancel);
            processes_.erase(found);
        }
    }
    std::set<AudioObjectID> unresolved;
    for (const AudioObjectID id : current) {
        // A known object keeps its attribution, listeners and stamp, so its listener calls stay
        // valid across rebuilds.
        if (knownObjects_.contains(id)) continue;
        const std::optional<MeetingAudioProcess> process = source_->process(id);
        if (!process) {
            unresolved.insert(id);
            continue;
        }
        const std::optional<bool> belongs = owns(application, *process);
        if (!belongs) {
            unresolved.insert(id);
            continue;
        }
        // An object of another application counts as resolved: it enters the known set below and
        // is not asked about again while it stays listed.
        if (!*belongs) continue;
        if (processes_.size() >= Worker::observedProcessLimit) {
            issue_ = observability::MeetingDetectionDiagnostic::processLimitExceeded;
            reset();
            return;
        }
        const std::uint64_t binding = ++bindingGeneration_;
        ObservedProcess observed{*process, binding, {}, std::nullopt, std::nullopt};
        // Listeners go in before the flags are read below, so a change between the two steps is
        // not missed.
        for (const AudioSelector selector : {sel::runningInput, sel::runningOutput}) {
            auto cancellation = source_->addListener(
                id, selector, queue, [listener, id, binding, selector] { listener(id, binding, selector); });
            // This entry is not in the map yet, so reset() would not reach a listener it already
            // holds; it is cancelled here first.
            if (!cancellation) {
                cancelAllListeners(observed.cancel);
                issue_ = observability::MeetingDetectionDiagnostic::inputListenerUnavailable;
                reset();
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
    complete_ = unresolved.empty();
    if (!complete_) issue_ = observability::MeetingDetectionDiagnostic::attributionUnavailable;
}

void ObservedProcessCatalog::read(const std::optional<std::set<AudioObjectID>>& targets) {
    for (auto& [id, observed] : processes_) {
        if (targets && !targets->contains(id)) continue;
        observed.activity = source_->runningState(observed.process, sel::runningInput);
        observed.output = source_->runningState(observed.process, sel::runningOutput);
    }
}

void ObservedProcessCatalog::dropUndetermined() {
    for (auto it = processes_.begin(); it != processes_.end();) {
        if (!it->second.activity || !it->second.output) {
            cancelAllListeners(it->second.cancel);
            // Leaving the known set makes the next rebuild treat the object as new, with fresh
            // listeners and a fresh stamp.
            knownObjects_.erase(it->first);
            it = processes_.erase(it);
        } else {
            ++it;
        }
    }
}

// Leaves the issue in place, because rebuild sets it just before calling this and it has to
// outlast the reset.
void ObservedProcessCatalog::reset() {
    ++bindingGeneration_;
    for (auto& [id, observed] : processes_) cancelAllListeners(observed.cancel);
    processes_.clear();
    knownObjects_.clear();
    complete_ = false;
}

void ObservedProcessCatalog::clear() {
    issue_.reset();
    reset();
    hasObservedFamily_ = false;
}

}  // namespace norvalis::app::meeting_detection
