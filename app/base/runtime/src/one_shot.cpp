/*
 * Suspends a coroutine until a OneShotSignal is resumed, or completes it at once if that has
 * already happened.
 */
#include "norvalis/app/runtime/one_shot.hpp"

namespace norvalis::app::runtime::detail {

Async<void> awaitOneShotSignal(std::shared_ptr<OneShotSignal> signal) {
    auto initiation = [signal](auto handler) {
        Pending<> waiter(std::move(handler));
        std::unique_lock lock(signal->mutex);
        assert(!signal->awaited && "a OneShot is awaited once");
        signal->awaited = true;
        if (!signal->resumed) {
            signal->waiter.emplace(std::move(waiter));
            return;
        }
        // The waiter is completed outside the lock, so what it runs may take the signal's mutex.
        lock.unlock();
        std::move(waiter).complete();
    };
    co_await asio::async_initiate<decltype(useAsync), void()>(std::move(initiation), useAsync);
}

}  // namespace norvalis::app::runtime::detail
