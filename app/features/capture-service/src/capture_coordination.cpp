/*
 * Provides the small pieces that capture code on different threads coordinates through: a gate
 * that is resolved once, a meter that turns audio chunks into activity levels, a bootstrap flag,
 * and the default clock and sleep of the consent countdown. The meter's submitters only store the
 * newest values under a lock and wake a single drain coroutine, which measures them and awaits the
 * consumer. Gate and meter share one pattern: state changes under the lock, and waiters are
 * resumed after it is released. The drain holds the meter weakly, so a waiting drain does not keep
 * it alive.
 */
#include "norvalis/app/capture_service/capture_coordination.hpp"

#include <time.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

namespace {

constexpr std::int64_t largestByteCount = std::numeric_limits<std::int64_t>::max();

// Compares against the room left, so the sum itself never overflows: with 5 left and 10 added the
// result is the maximum. Both values must be non-negative.
std::int64_t saturatingAdd(std::int64_t total, std::int64_t added) {
    return added > largestByteCount - total ? largestByteCount : total + added;
}

}  // namespace

// ---------------------------------------------------------------- wait gate

runtime::Async<bool> NorvalisTransitionWaitGate::wait() {
    runtime::OneShot<bool> continuation;
    {
        std::lock_guard guard(lock_);
        // A gate resolved before anyone waits answers at once, and keeps giving the same value.
        if (resolvedValue_) co_return *resolvedValue_;
        assert(!continuation_ && "one waiter per gate");
        // Stored under the same lock as the check above, so a resolve can't slip in between and
        // leave the waiter asleep.
        continuation_ = continuation;
    }
    // Only the shared continuation is touched from here on.
    co_return co_await continuation.value();
}

void NorvalisTransitionWaitGate::resolve(bool value) {
    std::optional<runtime::OneShot<bool>> waiter;
    {
        std::lock_guard guard(lock_);
        // The first value wins; later calls change nothing and wake nobody.
        if (resolvedValue_) return;
        resolvedValue_ = value;
        // Moved out so that the waiter is resumed without the lock held.
        waiter.swap(continuation_);
    }
    if (waiter) waiter->resume(value);
}

// ------------------------------------------------------------ activity meter

double captureChunkLevel(std::span<const std::uint8_t> chunk) {
    // Two bytes make a sample; an odd last byte is ignored.
    const std::size_t samples = chunk.size() / 2;
    if (samples == 0) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        // Low byte first: 0x00 0x40 becomes 0x4000, or 16384, which scales to about 0.5. A chunk
        // made only of such samples has the level 0.5.
        const auto raw = static_cast<std::uint16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
        const double sample = static_cast<std::int16_t>(raw) / 32767.0;
        sum += sample * sample;
    }
    // The root mean square can slightly exceed 1, since -32768 divided by 32767 lies just below
    // -1; the clamp catches that.
    return std::clamp(std::sqrt(sum / static_cast<double>(samples)), 0.0, 1.0);
}

// The meter must be owned by a shared pointer, because starting the drain takes a weak reference
// to it.
std::shared_ptr<CaptureActivityMeter> CaptureActivityMeter::make(boost::asio::any_io_executor where, Consumer consumer,
                                                                 WallNow now) {
    if (!now) now = [] { return std::chrono::system_clock::now(); };
    return std::shared_ptr<CaptureActivityMeter>(
        new CaptureActivityMeter(std::move(where), std::move(consumer), std::move(now)));
}

CaptureActivityMeter::CaptureActivityMeter(boost::asio::any_io_executor where, Consumer consumer, WallNow now)
    : where_(std::move(where)), consumer_(std::move(consumer)), now_(std::move(now)) {}

CaptureActivityMeter::~CaptureActivityMeter() {
    // A drain waiting for the next submission ends.
    if (drainWaiter_) drainWaiter_->resume(false);
}

// The caller holds the lock. A parked drain is handed out to be resumed, one that is busy will
// find the new values on its next pass, and only the first submission starts one. The scheduled
// mark stays set, so a meter has a single drain.
CaptureActivityMeter::Drain CaptureActivityMeter::claimDrainLocked(std::optional<runtime::OneShot<bool>>& waiting) {
    if (drainWaiter_) {
        waiting.swap(drainWaiter_);
        return Drain::resume;
    }
    if (drainScheduled_) return Drain::running;
    drainScheduled_ = true;
    return Drain::start;
}

void CaptureActivityMeter::startDrain() { runtime::spawnDetached(where_, drain(weak_from_this())); }

// Called after the lock is released, with the decision made under it.
void CaptureActivityMeter::scheduleDrain(Drain drain, std::optional<runtime::OneShot<bool>>& waiting) {
    if (drain == Drain::start) startDrain();
    if (drain == Drain::resume && waiting) waiting->resume(true);
}

void CaptureActivityMeter::submitChunk(std::vector<std::uint8_t> chunk) {
    // The size is read before the chunk is moved away.
    const auto bytes = static_cast<std::int64_t>(std::min<std::size_t>(chunk.size(), largestByteCount));
    std::optional<runtime::OneShot<bool>> waiting;
    Drain drain = Drain::running;
    {
        std::lock_guard guard(lock_);
        // Replaces a chunk not yet taken, while the byte total still counts it: two chunks of 3200
        // bytes before a drain pass give one measured level and a total of 6400.
        pendingChunk_ = std::move(chunk);
        pendingAudioBytes_ = saturatingAdd(pendingAudioBytes_, bytes);
        submittedAudioBytes_ = saturatingAdd(submittedAudioBytes_, bytes);
        drain = claimDrainLocked(waiting);
    }
    scheduleDrain(drain, waiting);
}

void CaptureActivityMeter::submitSystemAudioLevel(double level) {
    // Dropped before clamping, since a NaN would pass through the clamp unchanged.
    if (!std::isfinite(level)) return;
    std::optional<runtime::OneShot<bool>> waiting;
    Drain drain = Drain::running;
    {
        std::lock_guard guard(lock_);
        pendingSystemAudioLevel_ = std::clamp(level, 0.0, 1.0);
        drain = claimDrainLocked(waiting);
    }
    scheduleDrain(drain, waiting);
}

void CaptureActivityMeter::markFirstCapturedAudio() {
    std::lock_guard guard(lock_);
    if (!firstCapturedAudioAt_) firstCapturedAudioAt_ = now_();
}

std::optional<std::chrono::system_clock::time_point> CaptureActivityMeter::firstCapturedAudioAt() const {
    std::lock_guard guard(lock_);
    return firstCapturedAudioAt_;
}

std::int64_t CaptureActivityMeter::submittedAudioBytes() const {
    std::lock_guard guard(lock_);
    return submittedAudioBytes_;
}

std::optional<CaptureActivityMeter::Taken> CaptureActivityMeter::takePending(
    std::optional<runtime::OneShot<bool>>& next) {
    std::lock_guard guard(lock_);
    // The emptiness check and the parking of the waiter share one lock, so a submission is either
    // seen here or finds the waiter to resume.
    if (!pendingChunk_ && !pendingSystemAudioLevel_) {
        next.emplace();
        drainWaiter_ = *next;
        return std::nullopt;
    }
    Taken taken;
    taken.chunk.swap(pendingChunk_);
    taken.systemAudioLevel.swap(pendingSystemAudioLevel_);
    pendingAudioBytes_ = 0;
    // The running total since the meter was made, not the bytes of this chunk.
    taken.submittedAudioBytes = submittedAudioBytes_;
    return taken;
}

runtime::Async<void> CaptureActivityMeter::drain(std::weak_ptr<CaptureActivityMeter> weakMeter) {
    for (;;) {
        Consumer consumer;
        std::optional<Taken> taken;
        std::optional<runtime::OneShot<bool>> next;
        {
            // The strong reference lives only in this block, so neither waiting nor the consumer
            // prolongs the meter's life. The consumer is copied for the same reason.
            auto meter = weakMeter.lock();
            if (!meter) co_return;
            taken = meter->takePending(next);
            if (taken) consumer = meter->consumer_;
        }
        if (!taken) {
            // Held weakly while it waits: a meter released ends it.
            if (!co_await next->value()) co_return;
            continue;
        }
        // Measured outside the lock; the meter is not held while the
        // consumer runs.
        std::optional<double> activityLevel;
        // Stays empty when only a system-audio level came in, so the consumer can tell no chunk
        // from silence.
        if (taken->chunk) activityLevel = captureChunkLevel(*taken->chunk);
        auto delivery = consumer(taken->submittedAudioBytes, activityLevel, taken->systemAudioLevel);
        // Awaited before the next take, so a slow consumer gets merged updates instead of a
        // growing queue.
        co_await std::move(delivery);
    }
}

// ------------------------------------------------------------ bootstrap phase

bool CaptureSQLiteBootstrapControlPhase::isAwaitingBootstrap() const {
    std::lock_guard guard(lock_);
    return isAwaitingBootstrap_;
}

void CaptureSQLiteBootstrapControlPhase::finishBootstrap() {
    std::lock_guard guard(lock_);
    // Goes one way; nothing here sets it back, and repeated calls do no harm.
    isAwaitingBootstrap_ = false;
}

// ------------------------------------------------------------ consent clock

std::uint64_t defaultConsentMonotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole milliseconds, rounded down: 5 s and 1,999,999 ns give 5001.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

// True only when the full time passed without cancellation; callers treat false as a cancelled
// start.
runtime::Async<bool> defaultConsentSleep(std::uint64_t nanoseconds) {
    if (runtime::isCancelled()) co_return false;
    if (nanoseconds == 0) co_return true;
    // The steady clock is CLOCK_MONOTONIC; a longer sleep than it can express
    // is as good as forever.
    const auto longest = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
    // Limited before the cast, because a larger unsigned value would turn into a negative duration
    // and end the sleep at once.
    const std::chrono::nanoseconds duration(static_cast<std::int64_t>(std::min(nanoseconds, longest)));
    runtime::TaskExecutor here = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(here.inner());
    timer.expires_after(std::chrono::duration_cast<boost::asio::steady_timer::duration>(duration));
    auto [error] = co_await timer.async_wait(runtime::useAsyncTuple);
    // Cancellation is checked again, since it may arrive just as the timer expires without an
    // error.
    co_return !error && !runtime::isCancelled();
}

}  // namespace norvalis::app::capture_service
