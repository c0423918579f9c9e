#include "writer_wake.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace ostrel {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

long futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value, const timespec* timeout,
           std::uint32_t bits = 0) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, timeout, nullptr, bits);
}

std::uint64_t wakeClockNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

WriterWake::WriterWake(std::chrono::microseconds slack)
    : slackNanoseconds_(static_cast<std::uint64_t>(std::chrono::nanoseconds(slack).count())) {}

void WriterWake::sleep(std::uint32_t micros) {
    // The wait ends at an absolute time on the clock `wake` compares with,
    // so the deadline it publishes is the one the kernel keeps.
    const std::uint64_t until = wakeClockNanoseconds() + std::uint64_t{micros} * 1000;
    sleepsUntil_.store(until);
    const timespec deadline{static_cast<time_t>(until / 1'000'000'000ULL), static_cast<long>(until % 1'000'000'000ULL)};
    // Returns at once when the count moved since `seen_` (the kernel compares
    // the word under its own lock), so a wake that came meanwhile ends it.
    futex(wakes_, FUTEX_WAIT_BITSET_PRIVATE, seen_, &deadline, FUTEX_BITSET_MATCH_ANY);
    sleepsUntil_.store(0);
    seen_ = wakes_.load();
}

void WriterWake::wake() {
    wakes_.fetch_add(1);
    const std::uint64_t until = sleepsUntil_.load();
    if (until == 0) return;
    if (slackNanoseconds_ != 0 && until <= wakeClockNanoseconds() + slackNanoseconds_) return;
    futex(wakes_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

}  // namespace ostrel
