/*
 * Keeps three simulated times and a list of suspended sleepers in one State, guarded by one mutex.
 * A sleep coroutine parks its completion handler in that list, and the handler leaves it by a due
 * deadline in advance(), by suspend(), by a cancel or with the clock's destruction. Whoever
 * removes the entry under the lock owns the handler, so it cannot be answered twice. Handlers are
 * completed or destroyed after unlocking, because the code they resume may call back into the
 * clock, whose mutex is not recursive.
 */
#include "norvalis/app/testing/virtual_clock.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>

#include "norvalis/app/runtime/detail/pending.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::testing {

using std::chrono::nanoseconds;

struct VirtualClock::State {
    struct Sleeper {
        nanoseconds deadline;  // on continuous time when `continuous`
        std::uint64_t order;
        runtime::detail::Pending<bool> waiter;
        bool continuous = false;
    };

    // The sleeper's deadline on uptime, with the current offset between the
    // two clocks (which only a suspend changes).
    nanoseconds uptimeDeadline(const Sleeper& sleeper) const {
        // With the default readings the offset is 2h - 1h = 1h, so a continuous sleep of 10
        // minutes has the deadline 2h10m, which is 1h10m on uptime. A suspend of 5 minutes makes
        // the offset 1h5m and the same sleeper due at uptime 1h5m.
        return sleeper.continuous ? sleeper.deadline - (continuous - uptime) : sleeper.deadline;
    }

    mutable std::mutex mutex;
    nanoseconds uptime;
    nanoseconds continuous;
    std::chrono::system_clock::time_point wall;
    std::uint64_t nextOrder = 1;
    std::vector<Sleeper> sleepers;
    bool gone = false;  // the clock was destroyed

    // Removes and answers the sleeper that began as `order`.
    std::optional<runtime::detail::Pending<bool>> take(std::uint64_t order) {
        std::lock_guard lock(mutex);
        auto it =
            std::find_if(sleepers.begin(), sleepers.end(), [order](const Sleeper& s) { return s.order == order; });
        // Already released another way, so the canceller has nothing to answer.
        if (it == sleepers.end()) return std::nullopt;
        std::optional<runtime::detail::Pending<bool>> waiter(std::move(it->waiter));
        sleepers.erase(it);
        return waiter;
    }

    // Removes the earliest sleeper due by `limit`.
    std::optional<runtime::detail::Pending<bool>> takeDue(nanoseconds limit, nanoseconds& deadline) {
        std::lock_guard lock(mutex);
        auto it = std::min_element(sleepers.begin(), sleepers.end(), [this](const Sleeper& a, const Sleeper& b) {
            const nanoseconds da = uptimeDeadline(a);
            const nanoseconds db = uptimeDeadline(b);
            return da != db ? da < db : a.order < b.order;
        });
        // The end check comes first because an empty list gives end(). The deadline is written
        // only when a sleeper is returned.
        if (it == sleepers.end() || uptimeDeadline(*it) > limit) return std::nullopt;
        deadline = uptimeDeadline(*it);
        std::optional<runtime::detail::Pending<bool>> waiter(std::move(it->waiter));
        sleepers.erase(it);
        return waiter;
    }
};

namespace {

runtime::Async<bool> sleepOn(std::shared_ptr<VirtualClock::State> state, nanoseconds duration, bool continuous) {
    if (runtime::isCancelled()) co_return false;
    auto initiation = [state, duration, continuous](auto handler) {
        runtime::detail::Pending<bool> waiter(std::move(handler));
        std::unique_lock lock(state->mutex);
        // A zero or negative sleep finishes at once with true, unless the clock is gone.
        if (duration <= nanoseconds::zero() || state->gone) {
            const bool slept = !state->gone;
            lock.unlock();
            std::move(waiter).complete(slept);
            return;
        }
        const std::uint64_t order = state->nextOrder++;
        // A strong pointer here could keep State alive through a waiter that State itself stores.
        std::weak_ptr<VirtualClock::State> weak = state;
        // Set while the mutex is held: a cancel from another thread waits in take() until the
        // sleeper is listed below, so it cannot miss it.
        waiter.onTerminalCancel([weak, order] {
            if (auto self = weak.lock()) {
                if (auto taken = self->take(order)) std::move(*taken).complete(false);
            }
        });
        const nanoseconds base = continuous ? state->continuous : state->uptime;
        state->sleepers.push_back({base + duration, order, std::move(waiter), continuous});
    };
    const bool slept = co_await boost::asio::async_initiate<decltype(runtime::useAsync), void(bool)>(
        std::move(initiation), runtime::useAsync);
    // A cancel that lands after the release but before the task resumes still turns the answer to
    // false.
    co_return slept && !runtime::isCancelled();
}

}  // namespace

VirtualClock::VirtualClock(ManualExecutor* driver) : VirtualClock(driver, Readings{}) {}

VirtualClock::VirtualClock(ManualExecutor* driver, Readings start)
    : state_(std::make_shared<State>()), driver_(driver) {
    state_->uptime = start.uptime;
    state_->continuous = start.continuous;
    state_->wall = start.wall;
}

VirtualClock::~VirtualClock() {
    // Sleepers still waiting hold the clock's state through their frames:
    // destroy them (and the tasks suspended in them) with the clock.
    std::vector<State::Sleeper> sleepers;
    {
        std::lock_guard lock(state_->mutex);
        // Set in the same locked step as the swap, so a sleep that starts later sees the flag
        // instead of joining a list nobody empties. The swapped entries die after the unlock, at
        // the end of the body.
        state_->gone = true;
        sleepers.swap(state_->sleepers);
    }
}

nanoseconds VirtualClock::uptime() const {
    std::lock_guard lock(state_->mutex);
    return state_->uptime;
}

nanoseconds VirtualClock::continuous() const {
    std::lock_guard lock(state_->mutex);
    return state_->continuous;
}

std::chrono::system_clock::time_point VirtualClock::wall() const {
    std::lock_guard lock(state_->mutex);
    return state_->wall;
}

runtime::Async<bool> VirtualClock::sleepFor(nanoseconds duration) { return sleepOn(state_, duration, false); }

runtime::Async<bool> VirtualClock::sleepForContinuous(nanoseconds duration) { return sleepOn(state_, duration, true); }

void VirtualClock::advance(nanoseconds duration) {
    nanoseconds target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->uptime + duration;
    }
    // Example: from uptime 1h, advance(10s) with sleepers at +3s and +7s stops at 1h3s and 1h7s
    // and ends at 1h10s. The search starts anew each round, so with a driver a 2s sleep begun by
    // the first task is found at +5s, between the two.
    for (;;) {
        nanoseconds deadline{};
        auto waiter = state_->takeDue(target, deadline);
        if (!waiter) break;
        {
            std::lock_guard lock(state_->mutex);
            // Keeps time from stepping back when the clock already stands at or past this
            // deadline.
            if (deadline > state_->uptime) {
                const nanoseconds step = deadline - state_->uptime;
                state_->uptime += step;
                state_->continuous += step;
                state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
            }
        }
        std::move(*waiter).complete(true);
        if (driver_) driver_->runUntilIdle();
    }
    {
        std::lock_guard lock(state_->mutex);
        const nanoseconds step = target - state_->uptime;
        state_->uptime += step;
        state_->continuous += step;
        state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    }
    // Also runs when no sleeper was due, so work already queued sees the final time.
    if (driver_) driver_->runUntilIdle();
}

void VirtualClock::suspend(nanoseconds duration) {
    std::vector<runtime::detail::Pending<bool>> due;
    {
        std::lock_guard lock(state_->mutex);
        state_->continuous += duration;
        state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        std::vector<State::Sleeper*> ready;
        for (auto& sleeper : state_->sleepers) {
            if (sleeper.continuous && sleeper.deadline <= state_->continuous) ready.push_back(&sleeper);
        }
        std::sort(ready.begin(), ready.end(), [](const State::Sleeper* a, const State::Sleeper* b) {
            return a->deadline != b->deadline ? a->deadline < b->deadline : a->order < b->order;
        });
        // Erasing shifts the vector and spoils the pointers in the ready list, so the release
        // order is first copied out as order numbers.
        std::vector<std::uint64_t> orders;
        for (auto* sleeper : ready) orders.push_back(sleeper->order);
        for (const std::uint64_t order : orders) {
            auto it = std::find_if(state_->sleepers.begin(), state_->sleepers.end(),
                                   [order](const State::Sleeper& s) { return s.order == order; });
            due.push_back(std::move(it->waiter));
            state_->sleepers.erase(it);
        }
    }
    // Unlike in advance(), the time has already jumped in full, so these tasks see the end of the
    // suspend and not their own deadlines.
    for (auto& waiter : due) std::move(waiter).complete(true);
    if (driver_ && !due.empty()) driver_->runUntilIdle();
}

void VirtualClock::setWall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(state_->mutex);
    state_->wall = wall;
}

std::size_t VirtualClock::sleeperCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

std::optional<nanoseconds> VirtualClock::nextDeadline() const {
    std::lock_guard lock(state_->mutex);
    std::optional<nanoseconds> earliest;
    for (const auto& sleeper : state_->sleepers) {
        const nanoseconds deadline = state_->uptimeDeadline(sleeper);
        if (!earliest || deadline < *earliest) earliest = deadline;
    }
    return earliest;
}

}  // namespace norvalis::app::testing
