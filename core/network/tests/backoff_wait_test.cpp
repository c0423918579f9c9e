// Waiting out a server back-off inside a task: on a manual clock for the
// steps of the wait, on the system clock for what a worker thread does
// meanwhile and for cancellation.

#include "backoff_wait.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "norvalis/support/clock.hpp"

using namespace std::chrono_literals;

namespace backoff_wait_test {

namespace asio = boost::asio;
namespace sb = norvalis::network::server_backoff;
using std::chrono::nanoseconds;

// Runs the wait alone on a one-thread io_context; its result.
std::optional<bool> run_wait(sb::BoundKey key, const sb::AsyncSleep& sleep) {
    asio::io_context io(1);
    std::optional<bool> result;
    asio::co_spawn(io, sb::wait_until_clear_async(key, sleep), [&](std::exception_ptr error, bool clear) {
        if (!error) result = clear;
    });
    io.run();
    return result;
}

}  // namespace backoff_wait_test

namespace bwt = backoff_wait_test;

TEST(BackoffWaitAsync, StepsOnAManualClock) {
    using namespace backoff_wait_test;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> seconds;         // recorded before the wait
        std::optional<std::uint64_t> extend_at_step;  // a longer back-off recorded during this sleep
        std::vector<std::chrono::seconds> sleeps;
    };
    const Case cases[] = {
        {"no back-off: no wait", std::nullopt, std::nullopt, {}},
        {"120 s in one wait", 120, std::nullopt, {120s}},
        {"200,000 s in steps of at most a day", 200'000, std::nullopt, {86'400s, 86'400s, 27'200s}},
        {"extended meanwhile: the rest waited too", 100, 0, {100s, 200s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvalis::support::ManualClock clock(1'700'000'000'000);
        sb::ServerBackoff table(clock);
        const auto key = sb::endpoint_key("v1:scope", "https://localhost/backend-api/x", table);
        if (c.seconds) table.record(key.key, std::chrono::seconds(*c.seconds));
        std::vector<nanoseconds> slept;
        const sb::AsyncSleep sleep = [&](nanoseconds duration) -> bwt::asio::awaitable<bool> {
            // Extended 50 s before the end of the first wait: 250 s from then.
            if (c.extend_at_step && slept.size() == *c.extend_at_step) {
                clock.advance(duration - 50s);
                table.record(key.key, 250s);
                clock.advance(50s);
            } else {
                clock.advance(duration);
            }
            slept.push_back(duration);
            co_return true;
        };
        EXPECT_EQ(bwt::run_wait(key, sleep), true);
        EXPECT_EQ(slept, std::vector<nanoseconds>(c.sleeps.begin(), c.sleeps.end()));
        EXPECT_FALSE(sb::remaining(key));
    }
}

// On the system clock: the task is suspended, not its thread, and a
// cancelled wait ends at once with false.
TEST(BackoffWaitAsync, SuspendsTheTaskAndCanBeCancelled) {
    using namespace backoff_wait_test;
    sb::ServerBackoff table(norvalis::support::system_clock());
    const auto short_key = sb::endpoint_key("v1:scope", "https://localhost/short", table);
    const auto long_key = sb::endpoint_key("v1:scope", "https://localhost/long", table);
    table.record(short_key.key, 300ms);
    table.record(long_key.key, 3600s);

    bwt::asio::io_context io(1);
    std::vector<std::string> finished;
    std::optional<bool> short_result;
    std::optional<bool> long_result;
    bwt::asio::cancellation_signal cancel;
    bwt::asio::co_spawn(io, sb::wait_until_clear_async(short_key), [&](std::exception_ptr, bool clear) {
        short_result = clear;
        finished.push_back("short wait");
    });
    bwt::asio::co_spawn(io, sb::wait_until_clear_async(long_key),
                        bwt::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, bool clear) {
                            long_result = clear;
                            finished.push_back("long wait");
                        }));
    // Other work on the same single thread goes on meanwhile.
    bwt::asio::co_spawn(
        io,
        [&]() -> bwt::asio::awaitable<void> {
            bwt::asio::steady_timer timer(co_await bwt::asio::this_coro::executor, 20ms);
            co_await timer.async_wait(bwt::asio::use_awaitable);
            finished.push_back("other work");
            timer.expires_after(500ms);
            co_await timer.async_wait(bwt::asio::use_awaitable);
            cancel.emit(bwt::asio::cancellation_type::terminal);
        },
        [](std::exception_ptr) {});
    io.run();
    EXPECT_EQ(finished, (std::vector<std::string>{"other work", "short wait", "long wait"}));
    EXPECT_EQ(short_result, true);
    EXPECT_EQ(long_result, false);
    EXPECT_FALSE(sb::remaining(short_key));
    EXPECT_TRUE(sb::remaining(long_key));
}
