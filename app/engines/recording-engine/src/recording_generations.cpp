/*
 * Decides by number whether an asynchronous step still belongs to the live recording. A start
 * takes a new number and stays current until it finishes, is abandoned or is superseded, and the
 * capture checks then compare against the same number. A stop moves the number on but remembers
 * the old one, so late callbacks are still taken.
 */
#include "recording_generations.hpp"

#include "engine_errors.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine::capture {

std::uint64_t Generations::beginStartup() {
    lifecycle_ += 1;  // wraps
    const std::uint64_t generation = lifecycle_;
    startup_ = generation;
    startupOperations_[generation] = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    startupFailure_.reset();
    return generation;
}

bool Generations::isStartupCurrent(std::uint64_t generation) const {
    // Both tests count: after a finished start the number still matches, but no start is in
    // progress.
    return generation == lifecycle_ && startup_ == generation;
}

std::expected<void, support::NorvalisError> Generations::checkStartupNotCancelled(std::uint64_t generation) const {
    if (isStartupCurrent(generation)) {
        if (startupFailure_ && startupFailure_->first == generation) return std::unexpected(startupFailure_->second);
        return {};
    }
    return std::unexpected(invalidState("Recording engine start cancelled"));
}

void Generations::recordStartupFailure(std::uint64_t generation, support::NorvalisError error) {
    startupFailure_ = std::make_pair(generation, std::move(error));
}

void Generations::finishStartup(std::uint64_t generation) {
    if (!isStartupCurrent(generation)) return;
    abandonStartup();
}

void Generations::abandonStartup() {
    startup_.reset();
    startupFailure_.reset();
}

void Generations::completeStartupOperation(std::uint64_t generation) {
    auto found = startupOperations_.find(generation);
    if (found == startupOperations_.end()) return;
    // The signal leaves the map before it is finished, so a repeated call finds nothing and a
    // woken waiter no longer sees the operation.
    auto signal = std::move(found->second);
    startupOperations_.erase(found);
    if (signal) signal->finish();
}

std::shared_ptr<DefaultRecordingEngineCompletionSignal> Generations::startupOperation(std::uint64_t generation) const {
    auto found = startupOperations_.find(generation);
    return found == startupOperations_.end() ? nullptr : found->second;
}

void Generations::supersedeForStop() {
    // With generation 4 current, draining becomes 4 and the lifecycle 5: callbacks of 4 are still
    // accepted, while its capture and startup checks fail.
    draining_ = lifecycle_;
    lifecycle_ += 1;  // wraps
    startup_.reset();
}

void Generations::finishDraining(std::optional<std::uint64_t> generation) {
    if (generation && draining_ == generation) draining_.reset();
}

bool Generations::isCaptureCurrent(std::uint64_t generation) const {
    return running_ && !startup_ && generation == lifecycle_;
}

bool Generations::isActiveCapture(std::uint64_t generation) const {
    return isCaptureCurrent(generation) && !paused_ && !pausing_;
}

bool Generations::acceptsCallbacks(std::uint64_t generation) const {
    // A pausing generation still delivers its last callbacks here, although isActiveCapture
    // already refuses it.
    return (running_ && !paused_ && generation == lifecycle_) || pausing_ == generation || draining_ == generation;
}

void Generations::endPausing(std::uint64_t generation) {
    if (pausing_ == generation) pausing_.reset();
}

}  // namespace norvalis::app::recording_engine::capture
