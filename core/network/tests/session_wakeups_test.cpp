// The delivery task's two waits, without a session around them: the inbox
// and the cancellation token each end a task's wait when another thread
// sends, wakes, closes or cancels, and a task that nothing wakes stays
// asleep (it does not look again on its own).

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "live_session.hpp"

namespace {

namespace asio = boost::asio;
namespace rs = norvalis::network::record_stream;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Runs the io context's ready work; true once `done` holds, with a bound.
bool runUntil(asio::io_context& io, const std::atomic<bool>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done.load() && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_one_for(10ms);
    }
    return done.load();
}

TEST(SessionWakeups, TheInboxWakesItsTaskForEachKindOfNews) {
    struct Case {
        const char* name;
        std::function<void(rs::SessionInbox&)> news;
    };
    const Case cases[] = {
        {"a wake-up", [](rs::SessionInbox& inbox) { inbox.wake(); }},
        {"a request", [](rs::SessionInbox& inbox) { inbox.send(rs::SessionRequest{}); }},
        {"the close", [](rs::SessionInbox& inbox) { inbox.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        rs::SessionInbox inbox;
        std::atomic<bool> woke{false};
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await inbox.changed();
                woke = true;
            },
            asio::detached);
        io.poll();  // the task is now asleep in its wait
        EXPECT_FALSE(woke.load());
        std::thread other([&] { c.news(inbox); });
        other.join();
        EXPECT_TRUE(runUntil(io, woke));
    }
}

TEST(SessionWakeups, NewsThatCameBeforeTheWaitEndsItAtOnce) {
    asio::io_context io;
    rs::SessionInbox inbox;
    inbox.wake();
    std::atomic<bool> woke{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await inbox.changed();
            woke = true;
        },
        asio::detached);
    io.poll();
    EXPECT_TRUE(woke.load());
    EXPECT_TRUE(inbox.take_wake());
}

TEST(SessionWakeups, ATokenEndsEveryWaitOnItAndALostRaceLeavesNoWaiterBehind) {
    asio::io_context io;
    rs::CancellationToken token;
    std::atomic<int> ended{0};
    std::atomic<bool> all{false};
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(
            io,
            [&, copy = token]() -> asio::awaitable<void> {
                co_await copy.wait();
                if (++ended == 2) all = true;
            },
            asio::detached);
    }
    // A wait that loses a race to a timer is cancelled, not left waiting.
    std::atomic<bool> raced{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(1ms);
            co_await (token.wait() || timer.async_wait(asio::use_awaitable));
            raced = true;
        },
        asio::detached);
    EXPECT_TRUE(runUntil(io, raced));
    io.poll();
    EXPECT_EQ(ended.load(), 0);
    std::thread other([&] { token.cancel(); });
    other.join();
    EXPECT_TRUE(runUntil(io, all));
    EXPECT_TRUE(token.cancelled());
}

}  // namespace
