/*
 * Builds a capture of the system's output step by step: output device, tap, aggregate device, IO
 * procedure. Each created object's ID is kept in a member, so that teardown can release what
 * exists when a later step throws. A streaming session puts a hand-off between the IO procedure,
 * which enqueues, and a writer, then blocks until that writer has finished. Signals and a lost
 * device end it by making the hand-off refuse input and waking the writer; the session's own
 * thread does the releasing. The permission probe runs the same steps without a hand-off and turns
 * exceptions into an answer.
 */
#include "system_audio_capture.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "compare_and_swap.hpp"
#include "stop_signals.hpp"
#include "writer_wake.hpp"

namespace ostrel {

namespace {

std::string statusText(OSStatus status) { return std::to_string(status); }

// Reads a string property; null when the layer answered no string.
OSStatus readString(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector,
                    std::unique_ptr<std::string>& out) {
    const PropertyAddress address{selector};
    std::string* value = nullptr;
    std::uint32_t size = sizeof(value);
    const OSStatus status = hardware.getPropertyData(object, &address, 0, nullptr, &size, &value);
    // Ownership of the heap string passes to `out` before the caller looks at the status, so a
    // string delivered along with an error is freed too.
    out.reset(value);
    return status;
}

// The writer asks whether the parent lives before every pass, two passes per
// callback while audio flows. Its id changes only once, when it exits, so the
// kernel is asked at most once per 50 ms: an exit is still seen within that
// (or within the writer's idle sleep, up to 100 ms), without a system call
// per pass. Writer thread only.
struct ThrottledLiveness {
    static constexpr std::int64_t kIntervalNanoseconds = 50'000'000;
    ParentLivenessMonitor monitor;
    std::int64_t nextCheck = 0;
    bool alive = true;

    bool isAlive() {
        // A negative answer is final: once the parent was seen gone, neither the clock nor the
        // kernel is asked again.
        if (!alive) return false;
        timespec now{};
        // The coarse clock is read without entering the kernel.
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        const std::int64_t nanoseconds = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        // `nextCheck` starts at 0, so the first pass asks the kernel. If that happens at
        // 1,000,000,000 ns, `nextCheck` becomes 1,050,000,000: a pass at 1,030,000,000 answers
        // true from the earlier result, and one at 1,050,000,000 asks again.
        if (nanoseconds < nextCheck) return true;
        nextCheck = nanoseconds + kIntervalNanoseconds;
        alive = monitor.isAlive();
        return alive;
    }
};

// Runs `cleanup` when the scope is left, by return or by exception. The call happens in a
// destructor, so an exception escaping from it would terminate the process.
template <class Cleanup>
struct ScopeExit {
    Cleanup cleanup;
    ~ScopeExit() { cleanup(); }
};
// Deduces the closure type from the braced lambda, as that type has no name to write.
template <class Cleanup>
ScopeExit(Cleanup) -> ScopeExit<Cleanup>;

}  // namespace

// The length is passed explicitly because a string_view need not end in a null character.
void writeLineToStandardError(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

std::string describe(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const CaptureFailure*>(&error)) return failure->message();
    return error.what();
}

// A null pointer is accepted: the cast then yields null as well, and the answer is the
// capture-setup kind.
std::string failureKindFor(const std::exception* error) {
    if (const auto* failure = dynamic_cast<const CaptureFailure*>(error)) return rawValue(failure->kind());
    return rawValue(CaptureFailureKind::captureSetup);
}

// `hardware` is held by reference and still called from the destructor, so it must outlive this
// object. The stop latch is 0 while a stop may still be taken and 1 once one was.
SystemAudioCapture::SystemAudioCapture(AudioHardware& hardware, LineWriter diagnostics)
    : hardware_(hardware),
      diagnostics_(std::move(diagnostics)),
      streamStopRequested_(std::make_unique<std::atomic<std::int32_t>>(0)),
      deviceLostStatus_(std::make_unique<std::atomic<std::int32_t>>(0)) {}

SystemAudioCapture::~SystemAudioCapture() { teardown(); }

AudioObjectID SystemAudioCapture::readOutputDeviceID(std::uint32_t selector) {
    const PropertyAddress address{selector};
    AudioObjectID device = 0;
    std::uint32_t size = sizeof(device);
    const OSStatus status = hardware_.getPropertyData(kSystemObject, &address, 0, nullptr, &size, &device);
    // Device 0 counts as "no device" even with a success status, so the failure text can end in
    // status 0.
    if (status == kNoError && device != 0) return device;
    throw setupFailure("Unable to read default output device: " + statusText(status));
}

void SystemAudioCapture::prepareTap() {
    AudioObjectID device = 0;
    std::string label = "default-output";
    // The fallback read is outside the try block: when both reads fail, the caller sees the
    // fallback's status and the first one is dropped.
    try {
        device = readOutputDeviceID(kDefaultOutputDevice);
    } catch (const CaptureFailure&) {
        label = "default-system-output-fallback";
        device = readOutputDeviceID(kDefaultSystemOutputDevice);
    }

    std::unique_ptr<std::string> uid;
    const OSStatus uidStatus = readString(hardware_, device, kDeviceUID, uid);
    if (uidStatus != kNoError) throw setupFailure("Unable to read output device UID: " + statusText(uidStatus));
    if (!uid) throw setupFailure("Output device UID was empty");

    std::unique_ptr<std::string> name;
    const OSStatus nameStatus = readString(hardware_, device, kObjectName, name);
    // The name goes into the diagnostics and nowhere else, so a failed read is tolerated. The UID
    // is not optional, since the tap and the aggregate device both refer to the device by it.
    const std::string deviceName = nameStatus == kNoError && name ? *name : "unknown";
    diagnostics_("[ostrel] outputDevice selector=" + label + " name=" + deviceName + " uid=" + *uid + "\n");

    TapDescription description;
    description.deviceUID = *uid;
    description.stream = 0;
    description.uuid = randomUUID();
    description.muteBehavior = 0;
    description.name = "Velmora Norvalis System Audio Tap";
    description.isPrivate = true;
    description.exclusive = true;

    AudioObjectID tap = 0;
    const OSStatus tapStatus = hardware_.createProcessTap(description, &tap);
    if (tapStatus != kNoError) {
        // This one status is reported as a refusal of access; every other failure of the call
        // counts as a setup problem.
        throw CaptureFailure(tapStatus == kDevicePermissionsError ? CaptureFailureKind::authorizationOrDeviceAccess
                                                                  : CaptureFailureKind::captureSetup,
                             "AudioHardwareCreateProcessTap failed: " + statusText(tapStatus));
    }
    // Stored before the format checks below, which can throw: teardown destroys the tap only when
    // its ID is here.
    processTapID = tap;

    const PropertyAddress formatAddress{kTapFormat};
    StreamDescription asbd{};
    std::uint32_t formatSize = sizeof(asbd);
    const OSStatus formatStatus =
        hardware_.getPropertyData(processTapID, &formatAddress, 0, nullptr, &formatSize, &asbd);
    if (formatStatus != kNoError) throw setupFailure("Unable to read tap stream format: " + statusText(formatStatus));

    // Seven numbers of at most 10 digits plus roughly 110 characters of labels stay well under
    // 512, so the text is not cut.
    char line[512];
    std::snprintf(line, sizeof line,
                  " formatID=%u formatFlags=%u bytesPerPacket=%u framesPerPacket=%u bytesPerFrame=%u "
                  "channelsPerFrame=%u bitsPerChannel=%u\n",
                  asbd.formatID, asbd.formatFlags, asbd.bytesPerPacket, asbd.framesPerPacket, asbd.bytesPerFrame,
                  asbd.channelsPerFrame, asbd.bitsPerChannel);
    diagnostics_("[ostrel] asbd sampleRate=" + shortestDecimal(asbd.sampleRate, true) + line);

    const bool nonInterleaved = (asbd.formatFlags & kFormatFlagIsNonInterleaved) != 0;
    // Planar audio keeps each channel in its own buffer, so a frame there is one 4-byte float.
    // Interleaved frames hold all channels: stereo needs 4 * 2 = 8 bytes. The 64-bit factor keeps
    // a huge channel count from wrapping round to a small size.
    const std::uint64_t expectedBytesPerFrame = nonInterleaved ? 4 : 4ULL * asbd.channelsPerFrame;
    // The frame size is a lower bound, so padded frames pass: interleaved stereo with 12 bytes is
    // accepted, with 4 it is not. A NaN sample rate fails `> 0` like zero does.
    const bool accepted = asbd.formatID == kFormatLinearPCM && (asbd.formatFlags & kFormatFlagIsFloat) != 0 &&
                          (asbd.formatFlags & kFormatFlagIsPacked) != 0 && asbd.bitsPerChannel == 32 &&
                          asbd.sampleRate > 0 && asbd.channelsPerFrame != 0 &&
                          asbd.bytesPerFrame >= expectedBytesPerFrame;
    if (!accepted) throw setupFailure("Unsupported system audio stream format");
    tapFormat = TapStreamFormat{asbd.sampleRate, asbd.channelsPerFrame, asbd.bytesPerFrame, !nonInterleaved};
    diagnostics_("[ostrel] decoder=raw-float-pcm reason=preserve-multichannel-tap-layout\n");

    AggregateDeviceDescription aggregate;
    aggregate.name = "Velmora Norvalis System Audio Aggregate Device";
    aggregate.uid = uuidString(randomUUID());
    aggregate.mainSubDevice = *uid;
    aggregate.subDevices = {*uid};
    // The aggregate finds its tap by the text form of the UUID given to the tap above, so both
    // must come from the same `description`.
    aggregate.taps = {AggregateTap{uuidString(description.uuid), true}};
    aggregate.tapAutoStart = true;
    aggregate.isPrivate = true;
    aggregate.stacked = false;
    const OSStatus aggregateStatus = hardware_.createAggregateDevice(aggregate, &aggregateDeviceID);
    if (aggregateStatus != kNoError) {
        throw setupFailure("AudioHardwareCreateAggregateDevice failed: " + statusText(aggregateStatus));
    }
}

// Needs the tap and aggregate device from a successful `prepareTap`. On a throw nothing is undone
// here; the caller must tear down.
void SystemAudioCapture::runDeviceIO(void* clientData) {
    AudioDeviceIOProcID procID = 0;
    const OSStatus createStatus =
        hardware_.createIOProcID(aggregateDeviceID, norvalis_system_audio_io_proc, clientData, &procID);
    if (createStatus != kNoError) throw setupFailure("AudioDeviceCreateIOProcID failed: " + statusText(createStatus));
    // Recorded before the start, so that a failed start still leaves teardown a procedure to
    // destroy.
    deviceProcID = procID;
    const OSStatus startStatus = hardware_.deviceStart(aggregateDeviceID, procID);
    if (startStatus != kNoError) throw setupFailure("AudioDeviceStart failed: " + statusText(startStatus));
    // Access is verified last, with the device already started, so a refusal throws while IO may
    // be running.
    requireSystemAudioTapPermission(processTapID, hardware_.propertyRead(), hardware_.propertyWrite());
}

// Releases in reverse order of creation: IO is stopped, then the procedure, the aggregate device
// and finally the tap it contains go. Each ID is reset after use, which makes a second call do
// nothing. The stop is issued even if no procedure was registered, with 0 in its place. Statuses
// are ignored, so one failed release does not keep the later ones from being tried.
void SystemAudioCapture::teardown() {
    if (aggregateDeviceID != 0) hardware_.deviceStop(aggregateDeviceID, deviceProcID.value_or(0));
    if (deviceProcID && aggregateDeviceID != 0) {
        hardware_.destroyIOProcID(aggregateDeviceID, *deviceProcID);
        deviceProcID.reset();
    }
    if (aggregateDeviceID != 0) {
        hardware_.destroyAggregateDevice(aggregateDeviceID);
        aggregateDeviceID = 0;
    }
    if (processTapID != 0) {
        hardware_.destroyProcessTap(processTapID);
        processTapID = 0;
    }
    tapFormat.reset();
}

void SystemAudioCapture::requestStreamStop() {
    // The signal thread and the session thread can both arrive here; the swap from 0 to 1 lets one
    // of them through.
    if (!compareAndSwap(*streamStopRequested_, 0, 1)) return;
    if (aggregateDeviceID != 0) hardware_.deviceStop(aggregateDeviceID, deviceProcID.value_or(0));
    if (handoff_) handoff_->stopAccepting();
    // The writer drains now rather than when its sleep runs out.
    if (writerWake_) writerWake_->wake();
}

void SystemAudioCapture::stream() {
    // Read before the setup, so that a parent exiting during it shows up later as a changed parent
    // ID.
    const pid_t parent = ::getppid();
    prepareTap();
    if (!tapFormat) throw setupFailure("System audio tap format was unavailable");

    const PropertyAddress rangeAddress{kBufferFrameSizeRange};
    ValueRange range{};
    std::uint32_t rangeSize = sizeof(range);
    const OSStatus rangeStatus =
        hardware_.getPropertyData(aggregateDeviceID, &rangeAddress, 0, nullptr, &rangeSize, &range);
    // The range is rounded outwards, so 127.5 to 4096.2 becomes 127 to 4097 and no permitted size
    // is left out. A minimum of 0.5 becomes 0 and is refused. The bound of 2^63 protects the casts
    // below, since converting a larger double to int64 is undefined.
    const double minimum = std::floor(range.minimum);
    const double maximum = std::ceil(range.maximum);
    constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63
    const bool rangeAccepted = rangeStatus == kNoError && std::isfinite(minimum) && minimum >= 1 &&
                               std::isfinite(maximum) && maximum >= minimum && minimum < kInt64Limit &&
                               maximum < kInt64Limit;
    if (!rangeAccepted) {
        throw setupFailure("Unable to read maximum system audio buffer frame size: " + statusText(rangeStatus));
    }
    const auto minimumFrames = static_cast<std::int64_t>(minimum);
    const auto maxFrames = static_cast<std::int64_t>(maximum);

    const ParentLivenessMonitor monitor{parent};
    // The writer sleeps as its back-off says, which after a write is a little
    // longer than one callback, so it wakes by itself just after the next one
    // arrives. The IO layer wakes it after every cycle and a stop wakes it
    // too, but only when its sleep would end later than the slack from then.
    auto wake = std::make_shared<WriterWake>(kStreamWriterWakeSlack);
    // The local pointer is also captured by the sleeper and the listeners, so the object lives on
    // for them after the member is reset.
    writerWake_ = wake;
    handoff_ = AudioFrameHandoff::make(AudioFrameHandoff::Options{
        .format = *tapFormat,
        .minimumFrames = minimumFrames,
        .maxFrames = maxFrames,
        .queueCapacity = 256,
        .pcmWriter = {},
        .frameObserver = {},
        .emitsCaptureTimeline = true,
        .pollSleeper = [wake](std::uint32_t micros) { wake->sleep(micros); },
        .producerIsAlive = [liveness = ThrottledLiveness{monitor}]() mutable { return liveness.isAlive(); },
        .diagnostics = {},
    });
    const std::shared_ptr<AudioFrameHandoff> handoff = handoff_;

    // Reopens the stop step. An earlier session leaves the latch at 1, and with that value the
    // stop of this session would return without stopping anything.
    for (std::int32_t latch = streamStopRequested_->load(); latch != 0; latch = streamStopRequested_->load()) {
        compareAndSwap(*streamStopRequested_, latch, 0);
    }

    // A lost device (its server died or stopped answering) ends the capture
    // like a stop, and the session then reports it as a failure.
    deviceLostStatus_->store(0);
    hardware_.setDeviceLostListener([lostStatus = deviceLostStatus_.get(), handoff, wake](OSStatus status) {
        // The exchange succeeds only from 0, so the first loss keeps its status. A loss reported
        // with `kNoError` is stored as -1, because 0 means the device was not lost.
        std::int32_t none = 0;
        lostStatus->compare_exchange_strong(none, status == kNoError ? -1 : status);
        handoff->stopAccepting();
        wake->wake();
    });
    hardware_.setCycleListener([wake] { wake->wake(); });

    // A closed reader must become a write failure, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Armed before the device starts, so a signal during the start already leads to an orderly
    // stop.
    StopSignalThread signals([this] { requestStreamStop(); });
    // Declared after `signals`, so it runs before that object's destructor. Joining the signal
    // thread comes first: otherwise its handler could call the stop step while the IDs and
    // pointers are being reset here. The listeners are removed before the teardown for the same
    // reason.
    const ScopeExit cleanup{[&] {
        signals.cancel();
        requestStreamStop();
        hardware_.setDeviceLostListener({});
        hardware_.setCycleListener({});
        teardown();
        handoff_.reset();
        writerWake_.reset();
    }};

    // This reference is valid until teardown resets `tapFormat`, which in this function happens in
    // the clean-up.
    const TapStreamFormat& format = *tapFormat;
    diagnostics_("[ostrel] format sampleRate=" + shortestDecimal(format.sampleRate, true) + " channels=" +
                 std::to_string(format.channelCount) + " interleaved=" + (format.isInterleaved ? "true" : "false") +
                 " decoder=raw-float-pcm minFrames=" + std::to_string(minimumFrames) +
                 " maxFrames=" + std::to_string(maxFrames) + " queueCapacity=256\n");

    // The writer is started before the IO procedure is registered, so it is there when the first
    // callback arrives.
    handoff->start();
    try {
        runDeviceIO(handoff->realtimeContext());
    } catch (...) {
        // The writer already runs, so it is told to end and awaited before the failure travels on.
        // `finished` is acquired once on either path.
        handoff->stopAccepting();
        handoff->finished.acquire();
        requestStreamStop();
        throw;
    }

    handoff->finished.acquire();
    // When the writer ended by itself, for instance because the parent exited, the device is still
    // running and is stopped here. After a signal the latch is already set and this does nothing.
    requestStreamStop();
    std::int32_t code = handoff->failureCode();
    // The switch below has no default, so an unknown code would otherwise fall through it and look
    // like a normal end.
    if (code < 0 || code > 4) code = 4;
    diagnostics_("[ostrel] callbackWork callbacks=" + std::to_string(handoff->callbackCount()) +
                 " workerWrites=" + std::to_string(handoff->workerWriteCount) + " workerIdleWakeups=" +
                 std::to_string(handoff->workerIdleWakeCount) + " failure=" + std::to_string(code) + "\n");
    switch (static_cast<AudioHandoffFailure>(code)) {
        case AudioHandoffFailure::none:
            // The loss is examined only when the hand-off reports no failure of its own, so a
            // hand-off failure takes precedence.
            if (const std::int32_t lost = deviceLostStatus_->load(); lost != 0) {
                throw setupFailure("System audio server was lost: " + statusText(lost));
            }
            return;
        case AudioHandoffFailure::queueFull:
            throw setupFailure("System audio callback queue exhausted its bounded capacity");
        case AudioHandoffFailure::inputBufferTooLarge:
            throw setupFailure("System audio callback exceeded the preallocated frame capacity");
        case AudioHandoffFailure::stdoutWrite: throw setupFailure("System audio stdout writer failed");
        case AudioHandoffFailure::invalidSlotState:
            throw setupFailure("System audio callback queue entered an invalid state");
    }
}

// `request` is copied into the answer and changes nothing about the work done. With `check`, the
// tap's description is read and written back without any IO procedure.
PermissionResult runProbe(SystemAudioCapture& capture, bool check, bool request) {
    try {
        capture.prepareTap();
        if (check) {
            requireSystemAudioTapPermission(capture.processTapID, capture.hardware().propertyRead(),
                                            capture.hardware().propertyWrite());
        } else {
            capture.runDeviceIO(nullptr);
        }
        // Released before the answer is returned, so the caller can report it with no tap or
        // device left over.
        capture.teardown();
        return PermissionResult{true, request, std::nullopt, std::nullopt};
    } catch (const std::exception& error) {
        capture.teardown();
        return PermissionResult{false, request, describe(error), failureKindFor(&error)};
    }
}

}  // namespace ostrel

extern "C" ostrel::OSStatus norvalis_system_audio_io_proc(ostrel::AudioObjectID, const ostrel::AudioTimeStamp* now,
                                                          const ostrel::AudioBufferList* inputData,
                                                          const ostrel::AudioTimeStamp* inputTime,
                                                          ostrel::AudioBufferList* outputData,
                                                          const ostrel::AudioTimeStamp* outputTime, void* clientData) {
    // The probe registers the procedure with a null pointer, so its cycles end here.
    if (clientData == nullptr) return ostrel::kNoError;
    norvalis_system_audio_realtime_enqueue(clientData, now, inputData, inputTime, outputData, outputTime);
    return ostrel::kNoError;
}
