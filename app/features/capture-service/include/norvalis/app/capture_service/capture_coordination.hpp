#pragma once

// Small lock-protected objects through which the capture service coordinates
// with work outside it without blocking. Each holds one lock and never holds
// it while calling out or resuming a waiter.
//
// `NorvalisTransitionWaitGate`: a one-shot gate. `resolve(v)` stores v the
// first time and resumes the waiter, if any, with it; later resolves change
// nothing. `wait()` answers the stored value at once, or suspends until the
// first resolve. One waiter per gate: callers make a gate for each waiter.
//
// `CaptureActivityMeter`: batches the audio readings of a running capture
// into few consumer calls. `submitChunk` keeps only the newest chunk (its
// level is measured later) and counts its bytes; `submitSystemAudioLevel`
// keeps the newest finite level, clamped to [0, 1]. Either schedules a drain
// task on the meter's executor unless one is scheduled or running; the drain
// hands the consumer (bytes submitted since creation, level of the newest
// chunk or none, system-audio level or none), one call at a time, while
// anything is pending. Once nothing is, the drain waits for the next
// submission instead of ending, so a running capture's readings start no
// task each. At most one drain task exists per meter; a reading submitted
// while it drains or waits is never lost (except a chunk replaced by a newer
// one). The drain holds the meter weakly: a meter released while draining
// stops calling its consumer, and one released while the drain waits ends
// it. Byte counts saturate at the largest signed 64-bit value.
//
// `captureChunkLevel`: the root mean square of little-endian signed 16-bit
// samples divided by 32767, clamped to [0, 1]; a trailing odd byte is
// ignored, fewer than 2 bytes give 0.
//
// `CaptureSQLiteBootstrapControlPhase`: whether the core's database
// bootstrap is still awaited; `finishBootstrap` ends the wait for good.
//
// The consent countdown's default time sources: `defaultConsentMonotonicNow`
// is CLOCK_MONOTONIC in whole milliseconds; `defaultConsentSleep` sleeps on
// the same clock inside the calling task, answering true when the time has
// passed and false when the task is (or gets) cancelled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/one_shot.hpp"

namespace norvalis::app::capture_service {

class NorvalisTransitionWaitGate {
public:
    // The gate must outlive the call only until it suspends.
    runtime::Async<bool> wait();
    void resolve(bool value);

private:
    std::mutex lock_;
    std::optional<runtime::OneShot<bool>> continuation_;
    std::optional<bool> resolvedValue_;
};

double captureChunkLevel(std::span<const std::uint8_t> chunk);

class CaptureActivityMeter : public std::enable_shared_from_this<CaptureActivityMeter> {
public:
    using Consumer = std::function<runtime::Async<void>(
        std::int64_t submittedAudioBytes, std::optional<double> activityLevel, std::optional<double> systemAudioLevel)>;
    using WallNow = std::function<std::chrono::system_clock::time_point()>;

    // `where`: the executor drain tasks run on (a utility pool). `now`: the
    // time `markFirstCapturedAudio` records (the wall clock by default).
    static std::shared_ptr<CaptureActivityMeter> make(boost::asio::any_io_executor where, Consumer consumer,
                                                      WallNow now = {});
    ~CaptureActivityMeter();

    void submitChunk(std::vector<std::uint8_t> chunk);
    void submitSystemAudioLevel(double level);
    void markFirstCapturedAudio();

    std::optional<std::chrono::system_clock::time_point> firstCapturedAudioAt() const;
    std::int64_t submittedAudioBytes() const;

private:
    struct Taken {
        std::optional<std::vector<std::uint8_t>> chunk;
        std::optional<double> systemAudioLevel;
        std::int64_t submittedAudioBytes = 0;
    };

    CaptureActivityMeter(boost::asio::any_io_executor where, Consumer consumer, WallNow now);
    // Under the lock: marks a drain scheduled and answers what the caller
    // does about it: nothing (one is draining), start it, or resume the
    // waiting one.
    enum class Drain { running, start, resume };
    Drain claimDrainLocked(std::optional<runtime::OneShot<bool>>& waiting);
    void startDrain();
    void scheduleDrain(Drain drain, std::optional<runtime::OneShot<bool>>& waiting);
    // The pending readings, or none (and the drain then waits on `next`).
    std::optional<Taken> takePending(std::optional<runtime::OneShot<bool>>& next);
    static runtime::Async<void> drain(std::weak_ptr<CaptureActivityMeter> meter);

    const boost::asio::any_io_executor where_;
    const Consumer consumer_;
    const WallNow now_;

    mutable std::mutex lock_;
    std::optional<std::vector<std::uint8_t>> pendingChunk_;
    std::optional<double> pendingSystemAudioLevel_;
    std::int64_t pendingAudioBytes_ = 0;
    std::int64_t submittedAudioBytes_ = 0;
    std::optional<std::chrono::system_clock::time_point> firstCapturedAudioAt_;
    bool drainScheduled_ = false;
    // Set while the drain waits for the next submission.
    std::optional<runtime::OneShot<bool>> drainWaiter_;
};

class CaptureSQLiteBootstrapControlPhase {
public:
    explicit CaptureSQLiteBootstrapControlPhase(bool isAwaitingBootstrap) : isAwaitingBootstrap_(isAwaitingBootstrap) {}

    bool isAwaitingBootstrap() const;
    void finishBootstrap();

private:
    mutable std::mutex lock_;
    bool isAwaitingBootstrap_;
};

using ConsentMonotonicNow = std::function<std::uint64_t()>;
using ConsentSleep = std::function<runtime::Async<bool>(std::uint64_t nanoseconds)>;

std::uint64_t defaultConsentMonotonicNow();
runtime::Async<bool> defaultConsentSleep(std::uint64_t nanoseconds);

}  // namespace norvalis::app::capture_service
