/*
 * Reads the kernel clocks for the time queries and runs both sleeps as free coroutines that take
 * nothing but a duration. A sleep answers true only if its wait completed without error and the
 * task is not cancelled when it resumes. The boot-time sleep falls back to the steady timer when
 * the kernel refuses a timerfd.
 */
#include "norvalis/app/linux_clock/system_clock.hpp"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::linux_clock {
namespace {

std::chrono::nanoseconds read(clockid_t id) {
    timespec now{};
    ::clock_gettime(id, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The sleeps keep nothing of the clock: they may outlive it.
runtime::Async<bool> sleepOnTimer(std::chrono::nanoseconds duration) {
    // Tested before the duration, so a cancelled task gets false even for a zero sleep.
    if (runtime::isCancelled()) co_return false;
    if (duration <= std::chrono::nanoseconds::zero()) co_return true;
    runtime::TaskExecutor here = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(here.inner(), duration);
    auto [error] = co_await timer.async_wait(runtime::useAsyncTuple);
    // The second test catches a cancel that comes after the timer fired but before this coroutine
    // resumed.
    co_return !error && !runtime::isCancelled();
}

runtime::Async<bool> sleepOnBootTime(std::chrono::nanoseconds duration) {
    if (runtime::isCancelled()) co_return false;
    if (duration <= std::chrono::nanoseconds::zero()) co_return true;
    const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) co_return co_await sleepOnTimer(duration);
    itimerspec when{};
    // Split because tv_nsec must stay below one second: 1.5 s gives 1 and 500'000'000. The
    // duration is positive here, so the pair is never all zero, which would disarm the timer.
    when.it_value.tv_sec = time_t(duration.count() / 1'000'000'000);
    when.it_value.tv_nsec = long(duration.count() % 1'000'000'000);
    if (::timerfd_settime(fd, 0, &when, nullptr) != 0) {
        ::close(fd);
        co_return co_await sleepOnTimer(duration);
    }
    runtime::TaskExecutor here = co_await boost::asio::this_coro::executor;
    // The descriptor owns fd from here on and closes it when the coroutine ends.
    boost::asio::posix::stream_descriptor timer(here.inner(), fd);
    auto [error] = co_await timer.async_wait(boost::asio::posix::stream_descriptor::wait_read, runtime::useAsyncTuple);
    co_return !error && !runtime::isCancelled();
}

}  // namespace

std::chrono::nanoseconds SystemClock::uptime() const { return read(CLOCK_MONOTONIC); }
std::chrono::nanoseconds SystemClock::continuous() const { return read(CLOCK_BOOTTIME); }
std::chrono::system_clock::time_point SystemClock::wall() const { return std::chrono::system_clock::now(); }

runtime::Async<bool> SystemClock::sleepFor(std::chrono::nanoseconds duration) { return sleepOnTimer(duration); }

runtime::Async<bool> SystemClock::sleepForContinuous(std::chrono::nanoseconds duration) {
    return sleepOnBootTime(duration);
}

}  // namespace norvalis::app::linux_clock
