#pragma once

// The observation worker's catalog of the process objects that belong to the
// meeting application's family: the objects known (resolved as the family's
// or not), the observed ones with their running-input and running-output
// listeners and flags, each under a binding stamp that every rebuild or reset
// makes stale, and the issue the last rebuild met. Touched on the worker's
// queue only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "norvalis/app/meeting_detection/meeting_microphone_observation_worker.hpp"

namespace norvalis::app::meeting_detection {

class ObservedProcessCatalog {
public:
    // A running flag of an observed process changed.
    using FlagListener = std::function<void(ports::AudioObjectID, std::uint64_t binding, ports::AudioSelector)>;

    explicit ObservedProcessCatalog(std::shared_ptr<ports::MeetingAudioProcessObserving> source);
    ObservedProcessCatalog(const ObservedProcessCatalog&) = delete;
    ObservedProcessCatalog& operator=(const ObservedProcessCatalog&) = delete;

    const std::optional<observability::MeetingDetectionDiagnostic>& issue() const noexcept { return issue_; }
    bool isBound(ports::AudioObjectID objectID, std::uint64_t binding) const;
    // Microphone (input) or output activity over the observed processes;
    // absent while undetermined.
    std::optional<bool> aggregate(bool input) const;
    // Some observed process has an undetermined flag.
    bool hasUndeterminedFlag() const;

    // Lists the processes again: drops the ones gone, resolves and observes
    // the family's new ones.
    void rebuild(const MeetingDetectionApplication& application, const runtime::SerialQueue& queue,
                 const FlagListener& listener);
    // Reads the flags of the given observed processes again (all without).
    void read(const std::optional<std::set<ports::AudioObjectID>>& targets);
    // Forgets the processes with an undetermined flag, to resolve them anew.
    void dropUndetermined();
    void reset();
    // Also forgets the issue and that the family was ever observed.
    void clear();

private:
    struct ObservedProcess {
        MeetingAudioProcess process;
        std::uint64_t binding = 0;
        std::vector<ports::ListenerCancellation> cancel;
        std::optional<bool> activity;
        std::optional<bool> output;
    };

    std::shared_ptr<ports::MeetingAudioProcessObserving> source_;
    std::map<ports::AudioObjectID, ObservedProcess> processes_;
    std::set<ports::AudioObjectID> knownObjects_;
    bool complete_ = false;
    bool hasObservedFamily_ = false;
    std::uint64_t bindingGeneration_ = 0;
    std::optional<observability::MeetingDetectionDiagnostic> issue_;
};

// Cancels every listener and forgets them.
void cancelAllListeners(std::vector<ports::ListenerCancellation>& cancellations);

}  // namespace norvalis::app::meeting_detection
