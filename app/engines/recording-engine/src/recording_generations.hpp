#pragma once

// Which recording a step of the engine belongs to, and whether that
// recording still takes it. Every start and every stop advances the
// lifecycle generation; an asynchronous step re-checks the generation it
// belongs to after each await and drops its results when it is no longer
// current. Besides the generation itself this holds the phase that the
// checks read: a start in progress (with its failure and its clean-up
// operation), running, paused, a pause in progress, and the generation whose
// callbacks a stop still drains. A plain object on the engine's actor.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine::capture {

class Generations {
public:
    // A new start: advances the generation (it wraps), makes it the start in
    // progress with a clean-up operation in flight, and forgets any earlier
    // start's failure. Answers the new generation.
    std::uint64_t beginStartup();
    bool isStartupCurrent(std::uint64_t generation) const;
    // The one source of "Recording engine start cancelled"; while the start
    // is current, its recorded failure instead.
    std::expected<void, support::NorvalisError> checkStartupNotCancelled(std::uint64_t generation) const;
    // Records that a start failed; the check above re-raises it while that
    // start is current.
    void recordStartupFailure(std::uint64_t generation, support::NorvalisError error);
    // The start completed: the generation becomes the running capture's.
    void finishStartup(std::uint64_t generation);
    // Forgets the start in progress (a failed start rolled back).
    void abandonStartup();
    // The start's clean-up ended; wakes whoever waits for it.
    void completeStartupOperation(std::uint64_t generation);
    // The clean-up signal of a start still in flight, or none.
    std::shared_ptr<DefaultRecordingEngineCompletionSignal> startupOperation(std::uint64_t generation) const;

    // A stop: the current generation's callbacks are still drained while the
    // generation advances past it and past any start in progress.
    void supersedeForStop();
    void finishDraining(std::optional<std::uint64_t> generation);

    bool isCaptureCurrent(std::uint64_t generation) const;
    bool isActiveCapture(std::uint64_t generation) const;
    bool acceptsCallbacks(std::uint64_t generation) const;

    // A pause in progress of `generation`; ending it only when it is still
    // that one.
    void beginPausing(std::uint64_t generation) { pausing_ = generation; }
    void endPausing(std::uint64_t generation);

    std::uint64_t current() const { return lifecycle_; }
    std::optional<std::uint64_t> startup() const { return startup_; }
    std::optional<std::uint64_t> pausing() const { return pausing_; }
    std::optional<std::uint64_t> draining() const { return draining_; }
    bool running() const { return running_; }
    bool paused() const { return paused_; }
    void setRunning(bool running) { running_ = running; }
    void setPaused(bool paused) { paused_ = paused; }
    void setDraining(std::optional<std::uint64_t> generation) { draining_ = generation; }
    void clearPausing() { pausing_.reset(); }

private:
    std::uint64_t lifecycle_ = 0;
    std::optional<std::uint64_t> startup_;
    std::optional<std::pair<std::uint64_t, support::NorvalisError>> startupFailure_;
    std::map<std::uint64_t, std::shared_ptr<DefaultRecordingEngineCompletionSignal>> startupOperations_;
    bool running_ = false;
    bool paused_ = false;
    std::optional<std::uint64_t> pausing_;
    std::optional<std::uint64_t> draining_;
};

}  // namespace norvalis::app::recording_engine::capture
