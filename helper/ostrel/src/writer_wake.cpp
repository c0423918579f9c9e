#include "writer_wake.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace ostrel {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

long futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, timeout, nullptr, 0);
}

}  // namespace

void WriterWake::sleep(std::uint32_t micros) {
    sleeping_.store(true);
    // Returns at once when the count moved since `seen_` (the kernel compares
    // the word under its own lock), so a wake that came meanwhile ends it.
    const timespec timeout{static_cast<time_t>(micros / 1'000'000), static_cast<long>(micros % 1'000'000) * 1000};
    futex(wakes_, FUTEX_WAIT_PRIVATE, seen_, &timeout);
    sleeping_.store(false);
    seen_ = wakes_.load();
}

void WriterWake::wake() {
    wakes_.fetch_add(1);
    if (sleeping_.load()) futex(wakes_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

}  // namespace ostrel
