#pragma once

// One bounded wait: a waiting task and a sleeping task race, the first that
// decides wins, the other is cancelled, and the caller resumes exactly once
// with the winning outcome. A task that ends without deciding (its wait or
// sleep was cancelled) leaves the decision to the other; when both end so,
// the caller gets `undecided`.
//
// Tasks registered after the decision are cancelled at once. No lock is held
// while a task is cancelled or the caller resumed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::recording_engine::detail {

template <class Outcome>
class TimeoutRace : public std::enable_shared_from_this<TimeoutRace<Outcome>> {
public:
    explicit TimeoutRace(Outcome undecided) : undecided_(std::move(undecided)) {}

    void decide(Outcome outcome) {
        std::vector<runtime::Task<void>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (decided_) return;
            decided_ = true;
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task.cancel();
        continuation_.resume(std::move(outcome));
    }

    void endWithoutDeciding() {
        bool bothEnded = false;
        {
            std::lock_guard lock(mutex_);
            bothEnded = ++undecidedEnds_ == 2;
        }
        if (bothEnded) decide(undecided_);
    }

    void registerTask(runtime::Task<void> task) {
        {
            std::lock_guard lock(mutex_);
            if (!decided_) {
                tasks_.push_back(std::move(task));
                return;
            }
        }
        task.cancel();
    }

    runtime::Async<Outcome> outcome() { return continuation_.value(); }

private:
    std::mutex mutex_;
    bool decided_ = false;
    int undecidedEnds_ = 0;
    std::vector<runtime::Task<void>> tasks_;
    runtime::OneShot<Outcome> continuation_;
    const Outcome undecided_;
};

template <class Outcome>
runtime::Async<void> raceWaitingSide(std::shared_ptr<TimeoutRace<Outcome>> race,
                                     runtime::Async<std::optional<Outcome>> wait) {
    std::optional<Outcome> outcome = co_await std::move(wait);
    if (outcome) {
        race->decide(std::move(*outcome));
    } else {
        race->endWithoutDeciding();
    }
}

template <class Outcome>
runtime::Async<void> raceSleepingSide(std::shared_ptr<TimeoutRace<Outcome>> race, std::shared_ptr<ports::Clock> clock,
                                      std::uint64_t timeoutNs, std::optional<Outcome> onTimeout,
                                      std::optional<Outcome> onInterrupted) {
    auto duration = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(timeoutNs, static_cast<std::uint64_t>(INT64_MAX))));
    bool slept = co_await clock->sleepFor(duration);
    std::optional<Outcome> outcome = slept ? onTimeout : onInterrupted;
    if (outcome) {
        race->decide(std::move(*outcome));
    } else {
        race->endWithoutDeciding();
    }
}

// Starts both sides on `where` and answers the first decision.
template <class Outcome>
runtime::Async<Outcome> runTimeoutRace(runtime::asio::any_io_executor where, std::shared_ptr<ports::Clock> clock,
                                       runtime::Async<std::optional<Outcome>> wait, std::uint64_t timeoutNs,
                                       std::optional<Outcome> onTimeout, std::optional<Outcome> onInterrupted,
                                       Outcome undecided) {
    auto race = std::make_shared<TimeoutRace<Outcome>>(undecided);
    auto waiting = raceWaitingSide<Outcome>(race, std::move(wait));
    race->registerTask(runtime::spawn(where, std::move(waiting)));
    auto sleeping =
        raceSleepingSide<Outcome>(race, std::move(clock), timeoutNs, std::move(onTimeout), std::move(onInterrupted));
    race->registerTask(runtime::spawn(where, std::move(sleeping)));
    co_return co_await race->outcome();
}

}  // namespace norvalis::app::recording_engine::detail
