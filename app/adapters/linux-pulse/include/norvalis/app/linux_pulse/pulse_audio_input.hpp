#pragma once

// `norvalis::app::ports::AudioInputLayer` on a PulseAudio server (or pipewire-pulse).
//
// - Every connection is made without autospawn, so PULSE_SERVER and the
//   client configuration are honoured; connecting and connecting a stream
//   each give up after 5 seconds. The connection is awaited on a deadline
//   of the caller's own: libpulse may block its loop's thread (reading a
//   cookie file that never answers), and such a loop is never locked,
//   stopped or freed again.
// - Authorization: Linux has no capture permission. A server that accepts
//   the client reads authorized, one that refuses it (PA_ERR_ACCESS)
//   denied; without a server that answers nothing is decided
//   (notDetermined). The first ask connects one client of the layer's own
//   (waiting for it within the connection limit); it stays connected, and
//   every later ask answers at once from its state. A lost or refused
//   connection is tried again after 1 s, then after twice as long each time
//   up to 8 s, so a server that comes back (or starts accepting) is seen
//   without waking more than once a second.
// - An engine owns one threaded mainloop and one context. Its input format
//   is the default source's sample spec (its rate and channel count, as
//   32-bit float). Starting connects a FLOAT32LE record stream on that source
//   at that rate and channel map; the read callback, on the mainloop thread,
//   joins or cuts the server's fragments into buffers of exactly the tap's
//   frame count (a hole becomes silence) and hands each to the tap block.
// - Host time = CLOCK_MONOTONIC nanoseconds of the buffer's first frame,
//   always flagged valid and always increasing: the stream's frame position
//   over its rate from an anchor, the capture time of frame 0. Each wake-up
//   estimates the anchor as the wake-up time minus the stream's latency when
//   the server reports it (else minus the duration of the readable data),
//   minus the frames read before; the anchor moves by a sixteenth of each
//   estimate's difference, so jitter in the reports does not reach the times
//   and a slow drift between the device's clock and the system's is followed.
// - Errors: PA_ERR_CONNECTIONREFUSED and PA_ERR_TIMEOUT are POSIX EAGAIN,
//   PA_ERR_BUSY is POSIX EBUSY; any other failure keeps the PulseAudio
//   domain and error number. The description is the server library's text.
// - `removeTap` waits for a tap call in progress; it must not be called from
//   the tap block itself.

#include <memory>
#include <mutex>

#include "norvalis/app/ports/audio_input.hpp"

namespace norvalis::app::linux_pulse {

class PulseCaptureAuthorization;

class PulseAudioInputLayer final : public ports::AudioInputLayer {
public:
    PulseAudioInputLayer();
    ~PulseAudioInputLayer() override;
    PulseAudioInputLayer(const PulseAudioInputLayer&) = delete;
    PulseAudioInputLayer& operator=(const PulseAudioInputLayer&) = delete;

    ports::AudioCaptureAuthorization authorizationStatus() override;
    std::unique_ptr<ports::AudioInputEngine> makeEngine() override;

private:
    std::mutex mutex_;
    std::unique_ptr<PulseCaptureAuthorization> authorization_;  // made on the first ask
};

// The error record of a PulseAudio error number (0 counts as unknown).
ports::AudioError pulseAudioError(int error);

}  // namespace norvalis::app::linux_pulse
