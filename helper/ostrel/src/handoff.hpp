#pragma once

// The realtime hand-off between the audio IO callback and the writer thread.
//
// Contract:
// - One producer (the IO callback, through `norvalis_system_audio_realtime_enqueue`)
//   and one consumer (the writer thread started by `start`). The enqueue takes
//   no lock, allocates nothing and makes no system call: everything it touches
//   is allocated by the constructor, and its only synchronisation is atomic
//   32-bit compare-and-swap (sequentially consistent) on the slot states,
//   `accepting` and `failureCode`.
// - A slot's buffers belong to the producer between its claim (state 0 -> -1)
//   and its publish (-1 -> 1), to the writer between its claim (1 -> -2) and
//   its release (-2 -> 0). Any other transition is a fault (`invalidSlotState`).
// - `accepting` goes from 1 to 0 once and never back. Once it is 0 the writer
//   writes out every ready slot in ring order, stops at the first that is not
//   ready, and signals `finished` once. After a write failure it stops at once.
// - Only the first recorded failure is kept.
// - The counters (`callbackCount` aside) belong to the writer; other threads
//   read them only after `finished`.
//
// Standard output carries nothing but PCM: each written callback's frames as
// mono signed 16-bit little-endian samples, in callback order, no framing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <string_view>
#include <vector>

#include "audio_types.hpp"
#include "capture_failure.hpp"

namespace ostrel {

enum class AudioHandoffFailure : std::int32_t {
    none = 0,
    queueFull = 1,
    inputBufferTooLarge = 2,
    stdoutWrite = 3,
    invalidSlotState = 4,
};

// Thrown by a PCM writer whose write failed.
struct StdoutWriteFailure : std::exception {
    const char* what() const noexcept override { return "System audio stdout writer failed"; }
};

using SlotState = std::atomic<std::int32_t>;
static_assert(SlotState::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// What the IO callback sees of the hand-off: sizes and the shared tables.
// One allocation of 120 bytes, the IO procedure's client pointer.
struct RealtimeRingContext {
    std::int32_t queueCapacity;
    std::int32_t buffersPerSource;
    std::int64_t bytesPerBuffer;
    SlotState** states;
    std::uint8_t** inputBytes;
    std::uint8_t** outputBytes;
    std::uint32_t** inputByteCounts;
    std::uint32_t** outputByteCounts;
    std::int32_t* inputBufferCounts;
    std::int32_t* outputBufferCounts;
    std::int64_t* sequences;
    AudioTimeStamp* inputTimestamps;
    std::int32_t* producerIndex;
    std::atomic<std::int64_t>* callbackCount;
    std::atomic<std::int32_t>* accepting;
    std::atomic<std::int32_t>* failureCode;
};
static_assert(sizeof(RealtimeRingContext) == 120);

struct SampleStats {
    std::int64_t frames = 0;
    double rms = 0;
    double peak = 0;
};

// The writer's idle back-off. Its longest sleep stays below the time the
// device needs to fill all slots but one at the smallest callback size.
struct WorkerPollPolicy {
    double sampleRate;
    std::uint64_t maxIdleBackoffMicros;
    std::uint64_t minIdleBackoffMicros;
    std::uint64_t initialIdleBackoffMicros;
    std::uint64_t resumeIdleBackoffMicros;
    bool resumeAfterWrite = false;

    WorkerPollPolicy(double sampleRate, std::int64_t minimumFrames, std::int64_t queueCapacity);
};

using PcmWriter = std::function<void(const std::uint8_t* bytes, std::size_t count)>;
using FrameObserver = std::function<void(std::int64_t sequence, const AudioTimeStamp& timestamp)>;
using PollSleeper = std::function<void(std::uint32_t micros)>;
using ProducerIsAlive = std::function<bool()>;
// Receives one whole diagnostic line; `flush` is set for the capture-timeline line.
using DiagnosticWriter = std::function<void(std::string_view line, bool flush)>;

// Writes everything to `fd`, repeating writes interrupted by a signal; throws
// `StdoutWriteFailure` when a write reports 0 or fails otherwise.
void writeAllToDescriptor(int fd, const std::uint8_t* bytes, std::size_t count);
PcmWriter descriptorPcmWriter(int fd);
void writeDiagnosticToStandardError(std::string_view line, bool flush);

// What the IO callback and the writer share besides the slots: the producer's
// position, the callback count, `accepting` and the first failure.
class RingSignals {
public:
    void stopAccepting();
    std::int32_t acceptingValue() { return accepting_.fetch_add(0); }
    // Keeps only the first failure.
    void recordFailure(AudioHandoffFailure failure);
    std::int32_t failureCode() { return failureCode_.fetch_add(0); }
    std::int64_t callbackCount() { return callbackCount_.load(); }

private:
    friend class RealtimeRing;
    std::int32_t producerIndex_ = 0;
    std::atomic<std::int64_t> callbackCount_{0};
    std::atomic<std::int32_t> accepting_{1};
    std::atomic<std::int32_t> failureCode_{0};
};

// The slots of the realtime ring and the tables the IO callback reaches them
// through. Everything is allocated here, before the first callback; the
// callback's context points into this object, which therefore never moves.
class RealtimeRing {
public:
    struct Slot {
        SlotState state{0};
        std::uint8_t* inputBytes = nullptr;   // in the input region
        std::uint8_t* outputBytes = nullptr;  // in the output region
        std::unique_ptr<std::uint32_t[]> inputByteCounts;
        std::unique_ptr<std::uint32_t[]> outputByteCounts;
    };

    // The sizes are bounded by the caller (64 MiB for both sides).
    RealtimeRing(std::size_t capacity, std::int32_t buffersPerSource, std::int64_t bytesPerBuffer);
    RealtimeRing(const RealtimeRing&) = delete;
    RealtimeRing& operator=(const RealtimeRing&) = delete;

    RealtimeRingContext* context() { return &context_; }
    RingSignals& signals() { return signals_; }
    std::size_t capacity() const { return slots_.size(); }
    std::int64_t bytesPerBuffer() const { return bytesPerBuffer_; }

    // What the callback filled into slot `index`; the writer reads it between
    // its claim and its release.
    Slot& slot(std::size_t index) { return *slots_[index]; }
    std::int32_t inputBufferCount(std::size_t index) const { return tables_.inputBufferCounts[index]; }
    std::int32_t outputBufferCount(std::size_t index) const { return tables_.outputBufferCounts[index]; }
    std::int64_t sequence(std::size_t index) const { return tables_.sequences[index]; }
    const AudioTimeStamp& inputTimestamp(std::size_t index) const { return tables_.inputTimestamps[index]; }

private:
    // Zeroed memory for every slot's buffers, one region per side, from
    // calloc: the system hands it over as zero pages, so only the pages that
    // callbacks use are ever touched, instead of all of them at start-up.
    struct FreeDeleter {
        void operator()(std::uint8_t* bytes) const noexcept;
    };
    // One entry per slot, in the layout the callback's context hands out.
    struct Tables {
        std::vector<SlotState*> states;
        std::vector<std::uint8_t*> inputBytes;
        std::vector<std::uint8_t*> outputBytes;
        std::vector<std::uint32_t*> inputByteCounts;
        std::vector<std::uint32_t*> outputByteCounts;
        std::vector<std::int32_t> inputBufferCounts;
        std::vector<std::int32_t> outputBufferCounts;
        std::vector<std::int64_t> sequences;
        std::vector<AudioTimeStamp> inputTimestamps;
    };

    std::int32_t buffersPerSource_;
    std::int64_t bytesPerBuffer_;
    std::unique_ptr<std::uint8_t, FreeDeleter> inputRegion_;
    std::unique_ptr<std::uint8_t, FreeDeleter> outputRegion_;
    std::vector<std::unique_ptr<Slot>> slots_;
    Tables tables_;
    RingSignals signals_;
    RealtimeRingContext context_{};
};

// The writer's idle sleeps: after a write it sleeps about one callback's time,
// once a little less to meet the next one; idle, it doubles up to the policy's
// longest sleep.
class WriterBackoff {
public:
    WriterBackoff(double sampleRate, std::int64_t minimumFrames, std::int64_t queueCapacity);

    // A callback of `frames` frames was written.
    void wrote(std::int64_t frames);
    std::uint64_t nextSleep() const { return nextDelay_; }
    // The writer slept `nextSleep()` with nothing to write.
    void slept();

private:
    WorkerPollPolicy policy_;
    double rate_;
    bool rateValid_;
    std::uint64_t nextDelay_;
    std::uint64_t resumeDelay_;
    bool resumeFlag_;
};

// The writer's diagnostic lines on standard error: periodic callback
// statistics, silence and the output-side signal while the input is silent,
// and the capture timeline once.
class CallbackDiagnostics {
public:
    explicit CallbackDiagnostics(bool emitsCaptureTimeline) : emitsCaptureTimeline_(emitsCaptureTimeline) {}

    // One written callback: its input (the PCM), its output side and the input
    // timestamp of its slot.
    void record(const SampleStats& input, const SampleStats& output, const AudioTimeStamp& inputTimestamp,
                const DiagnosticWriter& emit);

private:
    bool emitsCaptureTimeline_;
    std::int64_t callbackFrameTotal_ = 0;
    std::int64_t workerCallbackCount_ = 0;
    bool sourceLogged_ = false;
    std::int64_t silentCallbackStreak_ = 0;
    std::int64_t totalSilentCallbacks_ = 0;
    std::int64_t alternateOutputSignalStreak_ = 0;
    std::int64_t totalAlternateOutputSignalCallbacks_ = 0;
    bool captureTimelineLogged_ = false;
};

class AudioFrameHandoff : public std::enable_shared_from_this<AudioFrameHandoff> {
public:
    struct Options {
        TapStreamFormat format;
        std::int64_t minimumFrames = 0;
        std::int64_t maxFrames = 0;
        std::int64_t queueCapacity = 0;
        PcmWriter pcmWriter;          // default: standard output
        FrameObserver frameObserver;  // optional
        bool emitsCaptureTimeline = false;
        PollSleeper pollSleeper;          // default: usleep
        ProducerIsAlive producerIsAlive;  // default: always alive
        DiagnosticWriter diagnostics;     // default: standard error
    };

    // Throws a captureSetup `CaptureFailure` when the configuration is refused.
    static std::shared_ptr<AudioFrameHandoff> make(Options options);
    ~AudioFrameHandoff();

    AudioFrameHandoff(const AudioFrameHandoff&) = delete;
    AudioFrameHandoff& operator=(const AudioFrameHandoff&) = delete;

    // Starts the writer thread "NorvalisSystemAudioWriter"; it keeps the
    // hand-off alive until it ends. Called once.
    void start();

    // The IO procedure's client pointer.
    RealtimeRingContext* realtimeContext() { return ring_.context(); }

    // Clears `accepting` (1 to 0); the writer then drains and ends.
    void stopAccepting() { ring_.signals().stopAccepting(); }
    std::int32_t acceptingValue() { return ring_.signals().acceptingValue(); }
    std::int32_t failureCode() { return ring_.signals().failureCode(); }
    std::int64_t callbackCount() { return ring_.signals().callbackCount(); }

    std::binary_semaphore finished{0};

    // Writer-owned; read only after `finished`.
    std::int64_t workerWriteCount = 0;
    std::int64_t workerIdleWakeCount = 0;

    const TapStreamFormat& format() const { return options_.format; }

private:
    explicit AudioFrameHandoff(Options options);
    void writerLoop();
    SampleStats processSamples(const std::uint8_t* bytes, const std::uint32_t* byteCounts, std::int32_t bufferCount,
                               bool writePCM);

    Options options_;
    RealtimeRing ring_;
    CallbackDiagnostics diagnostics_;
    std::vector<std::int16_t> pcmBuffer_;
    std::int64_t consumerIndex_ = 0;
    bool started_ = false;
};

}  // namespace ostrel

extern "C" {
// The realtime enqueue: copies one IO cycle into the next free slot and
// publishes it. 1 published, 0 dropped (malformed callback), -1 refused or failed.
__attribute__((visibility("default"))) std::int32_t norvalis_system_audio_realtime_enqueue(
    void* context, const ostrel::AudioTimeStamp* now, const ostrel::AudioBufferList* inputData,
    const ostrel::AudioTimeStamp* inputTime, const ostrel::AudioBufferList* outputData,
    const ostrel::AudioTimeStamp* outputTime);
}
