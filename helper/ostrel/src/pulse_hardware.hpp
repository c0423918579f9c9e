#pragma once

// The audio-hardware layer on a PulseAudio server (or pipewire-pulse).
//
// - One threaded mainloop and one context per run, connected on first use
//   without autospawn, so PULSE_SERVER is honoured.
// - Devices are sinks: id = sink index + 1; 'dOut' is the server's default
//   sink, 'sOut' the sink with the lowest index; UID = sink name, name = sink
//   description.
// - The process tap is a FLOAT32LE record stream on the sink's monitor source
//   at the sink's rate and channel map, connected corked with 20 ms fragments;
//   tap id = its source-output index + 1. Its format is the stream's sample
//   spec as an interleaved packed float stream description.
// - The aggregate device is the tap itself (same id; creating it cannot
//   fail); registering the IO procedure installs the read callback, starting
//   the device uncorks the stream, stopping it corks it. The buffer-frame
//   range is fixed, 128 to 4096 frames.
// - The description read is the tap's source-output info; the description
//   write replaces the stream's property list with itself, a server round trip
//   that a refused client fails.
// - Statuses are PulseAudio error numbers, PA_ERR_ACCESS written as the
//   device-permissions status 560492391.
// - Every wait for the server has a deadline of 5 s (PA_ERR_TIMEOUT); the
//   stop's cork gives up sooner, once the server has sent no frames for
//   750 ms (frozen), while a slow server that still streams is waited for.
//   Once one request went unanswered, the waits of other threads and every
//   later one give up at once. The device-lost listener hears of a tap
//   stream that fails while the IO procedure is installed (the server died
//   or dropped the client) and of a stop that the server did not confirm.
//
// The read callback runs on the mainloop thread and stands in for the
// realtime IO thread: each wake-up gathers what is readable and passes it on
// in callbacks of at most 4096 frames (a hole is passed as silence) with one
// interleaved input buffer and an empty output list. The server sends each
// fragment period's frames in packets cut at its memory blocks, not at
// fragments, so a callback goes out once at least a fragment is staged; the
// rest waits for the next period. Frames staged for two fragment periods (a
// stalled stream) or when the device stops go out as they are. Sample time = frames delivered before the callback; host
// time of its first frame = CLOCK_MONOTONIC nanoseconds at the wake-up that brought it minus the stream's latency
// (asked once after each timing report of the server; when none came since, or the answer is negative, minus the
// duration of the readable frames), plus the frame's offset in that wake-up.

#include <memory>

#include "audio_hardware.hpp"

namespace ostrel {

class PulseAudioHardware final : public AudioHardware {
public:
    PulseAudioHardware();
    ~PulseAudioHardware() override;

    OSStatus getPropertyData(AudioObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t* dataSize, void* data) override;
    OSStatus setPropertyData(AudioObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t dataSize, const void* data) override;
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID* tap) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* device) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID* procID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;
    void setDeviceLostListener(std::function<void(OSStatus)> listener) override;
    void setCycleListener(std::function<void()> listener) override;

    static constexpr std::uint32_t kMinimumFrames = 128;
    static constexpr std::uint32_t kMaximumFrames = 4096;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace ostrel
