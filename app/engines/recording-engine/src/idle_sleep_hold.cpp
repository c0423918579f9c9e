/*
 * Pairs one begin of the platform's sleep inhibition with one end, using a flag that makes
 * repeated calls do nothing, and logs each change from a spawned task so that neither call waits
 * for the logger.
 */
#include "idle_sleep_hold.hpp"

#include <utility>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::recording_engine::capture {

namespace {

constexpr const char* holdReason = "Velmora Norvalis active recording";

// Takes its arguments by value, so the spawned coroutine owns the logger and text even if the hold
// is gone before it runs.
runtime::Async<void> logInfo(std::shared_ptr<observability::Logger> logger, std::string message,
                             observability::LogMetadata metadata) {
    auto logged = logger->info(std::move(message), std::move(metadata));
    co_await std::move(logged);
}

}  // namespace

IdleSleepHold::IdleSleepHold(runtime::asio::any_io_executor logExecutor,
                             std::shared_ptr<ports::IdleSleepInhibitor> inhibitor,
                             std::shared_ptr<observability::Logger> logger)
    : logExecutor_(std::move(logExecutor)), inhibitor_(std::move(inhibitor)), logger_(std::move(logger)) {}

void IdleSleepHold::begin() {
    // The flag decides, not the token, because a begun hold may carry the empty token.
    if (held_) return;
    token_ = inhibitor_ ? inhibitor_->begin(holdReason) : ports::IdleSleepInhibitor::emptyToken;
    held_ = true;
    runtime::spawn(logExecutor_, logInfo(logger_, "recording-engine:power-save:started",
                                         observability::LogMetadata{{"mode", "idle-system-sleep-disabled"}}));
}

void IdleSleepHold::end(std::string reason) {
    if (!held_) return;
    // The token must be handed back before the next line clears it.
    if (inhibitor_) inhibitor_->end(token_);
    token_ = ports::IdleSleepInhibitor::emptyToken;
    held_ = false;
    runtime::spawn(logExecutor_, logInfo(logger_, "recording-engine:power-save:stopped",
                                         observability::LogMetadata{{"reason", std::move(reason)}}));
}

}  // namespace norvalis::app::recording_engine::capture
