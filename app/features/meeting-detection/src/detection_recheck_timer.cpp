/*
 * Arms a single delayed check as a spawned task and lets the owner confirm, when it fires, that it
 * is still the wanted one. arm passes the current generation to the task, the task hands it to
 * `fire`, and the owner gives it to take.
 */
#include "detection_recheck_timer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace norvalis::app::meeting_detection {

namespace {

// The body of the one armed re-check: `fire` is the owner's, which checks
// that the owner is still there.
runtime::Async<void> armedDetectionCheck(DetectionRecheckTimer::Sleep sleep, std::uint64_t delay,
                                         std::uint64_t generation, std::function<void(std::uint64_t)> fire) {
    // The parameters are held by value in the coroutine frame, so the callables outlive the
    // suspension.
    auto sleeping = sleep(delay);
    const bool slept = co_await std::move(sleeping);
    if (!slept || runtime::isCancelled()) co_return;
    fire(generation);
}

}  // namespace

DetectionRecheckTimer::~DetectionRecheckTimer() {
    if (task_) task_->cancel();
}

std::chrono::nanoseconds DetectionRecheckTimer::sleepDuration(std::uint64_t milliseconds) {
    constexpr std::uint64_t largest = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t capped = std::min(milliseconds, largest);
    // Compared before multiplying, since signed overflow is undefined: 1500 ms gives 1,500,000,000
    // ns, while 9,223,372,036,855 ms would no longer fit and saturates.
    if (capped > largest / 1'000'000) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(std::int64_t(capped) * 1'000'000);
}

void DetectionRecheckTimer::arm(runtime::asio::any_io_executor main, const Sleep& sleep, std::uint64_t at,
                                std::uint64_t delay, std::function<void(std::uint64_t)> fire) {
    // This bumps the generation before it is passed on below: re-arming moves 4 to 5, and a late
    // fire(4) is refused by take.
    cancel();
    scheduledAt_ = at;
    if (!sleep) return;
    task_ = runtime::spawn(std::move(main), armedDetectionCheck(sleep, delay, generation_, std::move(fire)));
}

void DetectionRecheckTimer::cancel() {
    // Cancelling the task alone is not enough, because a sleep may already have ended with its
    // `fire` still to come.
    ++generation_;
    if (task_) task_->cancel();
    task_.reset();
    scheduledAt_.reset();
}

bool DetectionRecheckTimer::take(std::uint64_t generation) {
    if (generation != generation_) return false;
    // The handle is dropped without cancelling, as the caller may be running inside this very
    // task.
    task_.reset();
    scheduledAt_.reset();
    return true;
}

}  // namespace norvalis::app::meeting_detection
