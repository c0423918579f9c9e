#pragma once

// Whether a default input device (microphone) and a default output device
// (system audio) exist at all, asked without ever making the caller wait on
// the audio server.
//
// `CaptureAudioDeviceProbe::snapshot()` runs the reader on the probe's own
// serial queue (label "com.tavlin.velmora-norvalis.audio-devices", on the
// blocking pool given) and bounds it by the time-out, measured on the given
// clock: whichever comes first, the reader's answer or the time-out's
// {unknown, unknown}, is the caller's answer, given once. Only one read runs
// at a time: while one is in flight (also after its caller has timed out)
// every other call answers {unknown, unknown} at once without reading. A
// time-out beyond what the clock can express never fires.
//
// `captureAudioDevices(names)` maps the audio server's default source and
// sink names to presences: a non-empty name is a present device, an empty
// one absent, an unanswered read (none) unknown for both. The server's
// default sink is also its default system output.
//
// Threads: `snapshot` may be called from any task; the in-flight flag lives
// under the probe's lock, which is never held while the reader runs or a
// caller is resumed. The probe must outlive its calls; work it queues holds
// it shared.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"

namespace norvalis::app::capture_service {

enum class CaptureAudioDevicePresence { present, absent, unknown };

constexpr std::string_view rawValue(CaptureAudioDevicePresence presence) {
    switch (presence) {
        case CaptureAudioDevicePresence::present: return "present";
        case CaptureAudioDevicePresence::absent: return "absent";
        case CaptureAudioDevicePresence::unknown: break;
    }
    return "unknown";
}

struct CaptureAudioDevices {
    CaptureAudioDevicePresence microphone = CaptureAudioDevicePresence::unknown;
    CaptureAudioDevicePresence systemAudio = CaptureAudioDevicePresence::unknown;

    static constexpr CaptureAudioDevices unknown() { return {}; }
    friend bool operator==(const CaptureAudioDevices&, const CaptureAudioDevices&) = default;
};

// The audio server's default device names, as a reader answers them.
struct CaptureDefaultDeviceNames {
    std::string source;
    std::string sink;
};

CaptureAudioDevices captureAudioDevices(const std::optional<CaptureDefaultDeviceNames>& names);

class CaptureAudioDeviceProbe : public std::enable_shared_from_this<CaptureAudioDeviceProbe> {
public:
    using Reader = std::function<CaptureAudioDevices()>;

    static constexpr std::string_view queueLabel = "com.tavlin.velmora-norvalis.audio-devices";

    // `blockingPool`: where the reader runs (it may block). `timers`: where
    // the time-out waits on `clock`.
    static std::shared_ptr<CaptureAudioDeviceProbe> make(std::uint64_t timeoutMilliseconds, Reader reader,
                                                         boost::asio::any_io_executor blockingPool,
                                                         boost::asio::any_io_executor timers,
                                                         std::shared_ptr<ports::Clock> clock);

    runtime::Async<CaptureAudioDevices> snapshot();

    const runtime::SerialQueue& queue() const noexcept { return queue_; }
    std::uint64_t timeoutMilliseconds() const noexcept { return timeoutMilliseconds_; }

private:
    CaptureAudioDeviceProbe(std::uint64_t timeoutMilliseconds, Reader reader, boost::asio::any_io_executor blockingPool,
                            boost::asio::any_io_executor timers, std::shared_ptr<ports::Clock> clock);

    const runtime::SerialQueue queue_;
    const boost::asio::any_io_executor timers_;
    const std::shared_ptr<ports::Clock> clock_;
    const Reader reader_;
    const std::uint64_t timeoutMilliseconds_;

    std::mutex lock_;
    bool inFlight_ = false;
};

}  // namespace norvalis::app::capture_service
