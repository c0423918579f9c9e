/*
 * Reads the names of the default audio devices on a blocking queue and turns them into presence
 * values, answering unknown when the read outlasts its time-out. A snapshot starts a timer and
 * posts the read, both holding the same completion, then waits on that completion. One flag under
 * the lock admits a single read at a time. The read clears it, not the time-out, so while a slow
 * read is still out, later snapshots answer unknown at once instead of queueing behind it.
 */
#include "norvalis/app/capture_service/audio_device_probe.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

namespace {

using Presence = CaptureAudioDevicePresence;

Presence presenceOfName(const std::string& name) { return name.empty() ? Presence::absent : Presence::present; }

// Answers the caller with {unknown, unknown} once the time-out has passed,
// unless the read has answered (and cancelled this task) first.
runtime::Async<void> expireProbe(std::shared_ptr<ports::Clock> clock, std::chrono::nanoseconds timeout,
                                 runtime::OneShot<CaptureAudioDevices> completion) {
    const bool elapsed = co_await clock->sleepFor(timeout);
    if (elapsed) completion.resume(CaptureAudioDevices::unknown());
}

}  // namespace

// Missing names mean unknown, while an empty name means absent: a source "mic" with an empty sink
// gives present and absent.
CaptureAudioDevices captureAudioDevices(const std::optional<CaptureDefaultDeviceNames>& names) {
    if (!names) return CaptureAudioDevices::unknown();
    return {presenceOfName(names->source), presenceOfName(names->sink)};
}

std::shared_ptr<CaptureAudioDeviceProbe> CaptureAudioDeviceProbe::make(std::uint64_t timeoutMilliseconds, Reader reader,
                                                                       boost::asio::any_io_executor blockingPool,
                                                                       boost::asio::any_io_executor timers,
                                                                       std::shared_ptr<ports::Clock> clock) {
    // snapshot() calls shared_from_this(), which needs a shared_ptr that already owns the probe.
    return std::shared_ptr<CaptureAudioDeviceProbe>(new CaptureAudioDeviceProbe(
        timeoutMilliseconds, std::move(reader), std::move(blockingPool), std::move(timers), std::move(clock)));
}

CaptureAudioDeviceProbe::CaptureAudioDeviceProbe(std::uint64_t timeoutMilliseconds, Reader reader,
                                                 boost::asio::any_io_executor blockingPool,
                                                 boost::asio::any_io_executor timers,
                                                 std::shared_ptr<ports::Clock> clock)
    : queue_(std::string(queueLabel), runtime::SerialQueue::Kind::blocking, std::move(blockingPool)),
      timers_(std::move(timers)),
      clock_(std::move(clock)),
      reader_(std::move(reader)),
      timeoutMilliseconds_(timeoutMilliseconds) {}

runtime::Async<CaptureAudioDevices> CaptureAudioDeviceProbe::snapshot() {
    {
        std::lock_guard guard(lock_);
        if (inFlight_) co_return CaptureAudioDevices::unknown();
        inFlight_ = true;
    }
    runtime::OneShot<CaptureAudioDevices> completion;

    std::optional<runtime::Task<void>> timeout;
    // The largest millisecond count that still fits in nanoseconds, 9223372036854 for a 64-bit
    // count. A longer time-out would overflow the conversion, so it gets no timer and the caller
    // waits for the read alone.
    constexpr std::uint64_t longestTimeout =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000);
    if (timeoutMilliseconds_ <= longestTimeout) {
        const std::chrono::nanoseconds limit = std::chrono::milliseconds(timeoutMilliseconds_);
        timeout = runtime::spawnDetached(timers_, expireProbe(clock_, limit, completion));
    }

    auto read = [self = shared_from_this(), completion, timeout] {
        const CaptureAudioDevices devices = self->reader_();
        {
            std::lock_guard guard(self->lock_);
            // Cleared before the caller is answered, so a caller that asks again straight away is
            // not turned down by its own finished read.
            self->inFlight_ = false;
        }
        completion.resume(devices);
        if (timeout) timeout->cancel();
    };
    queue_.post(std::move(read));

    co_return co_await completion.value();
}

}  // namespace norvalis::app::capture_service
