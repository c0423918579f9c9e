#include "startup_waits.hpp"

#include <cassert>
#include <cstdio>
#include <mutex>
#include <utility>

namespace norvalis::app::lifecycle {

struct SecretServiceWait::State {
    Probe probe;
    std::shared_ptr<observability::Logger> logger;
    std::shared_ptr<ports::Clock> clock;
    std::chrono::nanoseconds started{};
    std::mutex mutex;
    // Cleared by `end`: a wait told after the open returned would be untrue.
    bool opening = true;
    // What the log said start-up waits for.
    std::optional<std::string> told;
};

namespace {

std::string secretServiceWaitedFor(const std::string& service) {
    return "the secret service that keeps the audio key (" + service + ")";
}

std::string waitSeconds(std::chrono::nanoseconds elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(elapsed).count());
    return text;
}

}  // namespace

SecretServiceWait::SecretServiceWait(Probe probe, std::shared_ptr<observability::Logger> logger,
                                     std::shared_ptr<ports::Clock> clock)
    : state_(std::make_shared<State>()) {
    state_->probe = std::move(probe);
    state_->logger = std::move(logger);
    state_->clock = std::move(clock);
}

void SecretServiceWait::begin(runtime::asio::any_io_executor where) {
    assert(!announcing_);
    state_->started = state_->clock ? state_->clock->uptime() : std::chrono::nanoseconds{};
    if (!state_->probe || !state_->logger) return;
    announcing_.emplace(runtime::spawnDetached(std::move(where), announce(state_)));
}

runtime::Async<void> SecretServiceWait::announce(std::shared_ptr<State> state) {
    const auto service = state->probe();
    if (!service) co_return;
    {
        const std::lock_guard lock(state->mutex);
        if (!state->opening) co_return;
        state->told = *service;
    }
    observability::LogMetadata metadata;
    metadata["for"] = secretServiceWaitedFor(*service);
    metadata["step"] = "the recording store's open";
    co_await state->logger->info("velmora-norvalis:startup:waiting", std::move(metadata));
}

runtime::Async<void> SecretServiceWait::end(std::shared_ptr<UnavailableParts> parts) {
    {
        const std::lock_guard lock(state_->mutex);
        state_->opening = false;
    }
    // The question is bounded: its answer (and its line) is not left behind.
    if (announcing_) co_await announcing_->value();
    std::optional<std::string> told;
    {
        const std::lock_guard lock(state_->mutex);
        told = state_->told;
    }
    if (!told) co_return;
    const auto elapsed = state_->clock ? state_->clock->uptime() - state_->started : std::chrono::nanoseconds{};
    const bool stillNotRunning = state_->probe().has_value();
    observability::LogMetadata metadata;
    metadata["for"] = secretServiceWaitedFor(*told);
    metadata["seconds"] = waitSeconds(elapsed);
    metadata["outcome"] = stillNotRunning ? "it did not come up" : "it answered";
    co_await state_->logger->info("velmora-norvalis:startup:waited", std::move(metadata));
    if (stillNotRunning && parts) {
        parts->set(UnavailableParts::Part::secretService, "the secret service that keeps the audio key: " + *told +
                                                              "; it did not come up while start-up waited for it");
    }
}

}  // namespace norvalis::app::lifecycle
