#pragma once

// `SystemAudioCapture` owns what the helper hears the system through: a
// process tap on the default output device, a private aggregate device that
// holds it, and an IO procedure on that device. Calling order: `prepareTap`,
// optionally `runDeviceIO`, then `teardown` (also the only clean-up after a
// failure of either). `stream` is the streaming session built on them.
//
// Every failure is a `CaptureFailure` whose message is part of the helper's
// contract with the application, which classifies failures from the text.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "audio_hardware.hpp"
#include "capture_failure.hpp"
#include "handoff.hpp"
#include "json_line.hpp"
#include "writer_wake.hpp"

namespace ostrel {

// Answers whether the process that started the helper is still its parent.
struct ParentLivenessMonitor {
    pid_t expectedParentPID;
    bool isAlive() const { return expectedParentPID >= 2 && ::getppid() == expectedParentPID; }
};

// Writes one whole diagnostic line (standard error by default).
using LineWriter = std::function<void(std::string_view line)>;
void writeLineToStandardError(std::string_view line);

class SystemAudioCapture {
public:
    explicit SystemAudioCapture(AudioHardware& hardware, LineWriter diagnostics = writeLineToStandardError);
    ~SystemAudioCapture();

    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

    AudioObjectID readOutputDeviceID(std::uint32_t selector);
    void prepareTap();
    void runDeviceIO(void* clientData);
    void teardown();

    // Streams until SIGTERM, SIGINT, the parent's exit, a hand-off failure or
    // the loss of the device; a lost device is thrown as a capture-setup
    // failure "System audio server was lost: <status>" once the writer drained.
    void stream();
    // The single stop step: the first caller stops the device and the hand-off.
    void requestStreamStop();

    AudioObjectID processTapID = 0;
    AudioObjectID aggregateDeviceID = 0;
    std::optional<AudioDeviceIOProcID> deviceProcID;
    std::optional<TapStreamFormat> tapFormat;

    AudioHardware& hardware() { return hardware_; }

private:
    AudioHardware& hardware_;
    LineWriter diagnostics_;
    std::unique_ptr<std::atomic<std::int32_t>> streamStopRequested_;
    // The status the device was lost with (-1 for none given); 0 while it lives.
    std::unique_ptr<std::atomic<std::int32_t>> deviceLostStatus_;
    std::shared_ptr<AudioFrameHandoff> handoff_;
    std::shared_ptr<WriterWake> writerWake_;
};

// The failure's text as the application sees it: a `CaptureFailure`'s message,
// otherwise the exception's description.
std::string describe(const std::exception& error);
// "authorization-or-device-access" or "capture-setup" (any other error).
std::string failureKindFor(const std::exception* error);

// The permission probe: prepares the tap, then verifies access with (`check`)
// or without starting audio IO, and always tears down. Exit status 0 when
// `granted`, 1 otherwise.
PermissionResult runProbe(SystemAudioCapture& capture, bool check, bool request);

}  // namespace ostrel

extern "C" {
// The IO procedure registered on the aggregate device: forwards each cycle to
// the hand-off named by the client pointer; a null client pointer does nothing.
__attribute__((visibility("default"))) ostrel::OSStatus norvalis_system_audio_io_proc(
    ostrel::AudioObjectID device, const ostrel::AudioTimeStamp* now, const ostrel::AudioBufferList* inputData,
    const ostrel::AudioTimeStamp* inputTime, ostrel::AudioBufferList* outputData,
    const ostrel::AudioTimeStamp* outputTime, void* clientData);
}
