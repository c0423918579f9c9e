#include "handoff.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "compare_and_swap.hpp"
#include "threads.hpp"

static_assert(std::endian::native == std::endian::little, "PCM is written as little-endian samples");

namespace ostrel {

namespace {

constexpr std::int32_t kFree = 0;
constexpr std::int32_t kFilling = -1;
constexpr std::int32_t kReady = 1;
constexpr std::int32_t kConsuming = -2;
constexpr std::int64_t kAllocationBudget = 64LL * 1024 * 1024;

void record(std::atomic<std::int32_t>& failureCode, AudioHandoffFailure failure) {
    compareAndSwap(failureCode, 0, static_cast<std::int32_t>(failure));
}

void clearAccepting(std::atomic<std::int32_t>& accepting) { compareAndSwap(accepting, 1, 0); }

std::uint64_t clampMicros(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
    return value < low ? low : (value > high ? high : value);
}

}  // namespace

AudioHandoffFailure handoffFailureFromRaw(std::int32_t raw) {
    return raw >= 0 && raw <= 4 ? static_cast<AudioHandoffFailure>(raw) : AudioHandoffFailure::none;
}

WorkerPollPolicy::WorkerPollPolicy(double rate, std::int64_t minimumFrames, std::int64_t queueCapacity)
    : sampleRate(rate) {
    const double frames = static_cast<double>(std::max<std::int64_t>(minimumFrames, 1));
    const double slots = static_cast<double>(std::max<std::int64_t>(queueCapacity - 1, 1));
    const double rateFloor = std::max(rate, 1.0);  // NaN gives 1
    double fill = std::floor(frames * slots * 1'000'000.0 / rateFloor);
    if (!(fill >= 1)) fill = 1;
    const std::uint64_t f = fill >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(fill);
    maxIdleBackoffMicros = std::min<std::uint64_t>(f, 100'000);
    minIdleBackoffMicros = std::min<std::uint64_t>(f, 1'000);
    initialIdleBackoffMicros = std::min<std::uint64_t>(f, 1'000);
    resumeIdleBackoffMicros = std::min<std::uint64_t>(f, 1'000);
}

void writeAllToDescriptor(int fd, const std::uint8_t* bytes, std::size_t count) {
    std::size_t written = 0;
    while (written < count) {
        const ssize_t result = ::write(fd, bytes + written, count - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) throw StdoutWriteFailure();
        written += static_cast<std::size_t>(result);
    }
}

PcmWriter descriptorPcmWriter(int fd) {
    return [fd](const std::uint8_t* bytes, std::size_t count) { writeAllToDescriptor(fd, bytes, count); };
}

void writeDiagnosticToStandardError(std::string_view line, bool flush) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (flush) std::fflush(stderr);
}

std::shared_ptr<AudioFrameHandoff> AudioFrameHandoff::make(Options options) {
    const TapStreamFormat& format = options.format;
    const std::int64_t buffersPerSource = format.isInterleaved ? 1 : format.channelCount;
    if (options.minimumFrames <= 0 || options.maxFrames < options.minimumFrames || buffersPerSource < 1 ||
        buffersPerSource > INT32_MAX || format.bytesPerFrame <= 0 || options.queueCapacity < 1 ||
        options.queueCapacity > INT32_MAX) {
        throw setupFailure("Invalid system audio handoff configuration");
    }
    std::int64_t bytesPerBuffer = 0;
    std::int64_t slotBytes = 0;
    std::int64_t bothSides = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(options.maxFrames, format.bytesPerFrame, &bytesPerBuffer) ||
        __builtin_mul_overflow(bytesPerBuffer, buffersPerSource, &slotBytes) ||
        __builtin_mul_overflow(slotBytes, std::int64_t{2}, &bothSides) ||
        __builtin_mul_overflow(bothSides, options.queueCapacity, &total) || bytesPerBuffer <= 0 ||
        total > kAllocationBudget) {
        throw setupFailure("System audio handoff exceeds the bounded 64 MiB allocation budget");
    }
    return std::shared_ptr<AudioFrameHandoff>(new AudioFrameHandoff(std::move(options)));
}

AudioFrameHandoff::AudioFrameHandoff(Options options) : options_(std::move(options)) {
    if (!options_.pcmWriter) options_.pcmWriter = descriptorPcmWriter(STDOUT_FILENO);
    if (!options_.pollSleeper) options_.pollSleeper = [](std::uint32_t micros) { ::usleep(micros); };
    if (!options_.producerIsAlive) options_.producerIsAlive = [] { return true; };
    if (!options_.diagnostics) options_.diagnostics = writeDiagnosticToStandardError;

    buffersPerSource_ = static_cast<std::int32_t>(options_.format.isInterleaved ? 1 : options_.format.channelCount);
    bytesPerBuffer_ = options_.maxFrames * options_.format.bytesPerFrame;
    const auto capacity = static_cast<std::size_t>(options_.queueCapacity);
    const auto sideBytes = static_cast<std::size_t>(bytesPerBuffer_) * static_cast<std::size_t>(buffersPerSource_);

    // The sizes were bounded by `make` (64 MiB for both sides).
    inputRegion_.reset(static_cast<std::uint8_t*>(std::calloc(capacity, sideBytes)));
    outputRegion_.reset(static_cast<std::uint8_t*>(std::calloc(capacity, sideBytes)));
    if (!inputRegion_ || !outputRegion_) throw std::bad_alloc();
    slots_.reserve(capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->inputBytes = inputRegion_.get() + i * sideBytes;
        slot->outputBytes = outputRegion_.get() + i * sideBytes;
        slot->inputByteCounts = std::make_unique<std::uint32_t[]>(static_cast<std::size_t>(buffersPerSource_));
        slot->outputByteCounts = std::make_unique<std::uint32_t[]>(static_cast<std::size_t>(buffersPerSource_));
        stateTable_.push_back(&slot->state);
        inputTable_.push_back(slot->inputBytes);
        outputTable_.push_back(slot->outputBytes);
        inputCountTable_.push_back(slot->inputByteCounts.get());
        outputCountTable_.push_back(slot->outputByteCounts.get());
        slots_.push_back(std::move(slot));
    }
    inputBufferCounts_.assign(capacity, 0);
    outputBufferCounts_.assign(capacity, 0);
    sequences_.assign(capacity, 0);
    inputTimestamps_.assign(capacity, AudioTimeStamp{});
    pcmBuffer_.assign(static_cast<std::size_t>(options_.maxFrames), 0);

    context_ = RealtimeRingContext{
        .queueCapacity = static_cast<std::int32_t>(capacity),
        .buffersPerSource = buffersPerSource_,
        .bytesPerBuffer = bytesPerBuffer_,
        .states = stateTable_.data(),
        .inputBytes = inputTable_.data(),
        .outputBytes = outputTable_.data(),
        .inputByteCounts = inputCountTable_.data(),
        .outputByteCounts = outputCountTable_.data(),
        .inputBufferCounts = inputBufferCounts_.data(),
        .outputBufferCounts = outputBufferCounts_.data(),
        .sequences = sequences_.data(),
        .inputTimestamps = inputTimestamps_.data(),
        .producerIndex = &producerIndex_,
        .callbackCount = &callbackCount_,
        .accepting = &accepting_,
        .failureCode = &failureCode_,
    };
}

AudioFrameHandoff::~AudioFrameHandoff() = default;

void AudioFrameHandoff::FreeDeleter::operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }

void AudioFrameHandoff::start() {
    if (started_) return;
    started_ = true;
    auto self = shared_from_this();
    std::thread writer = withStopSignalsBlocked([&] {
        return std::thread([self] {
            nameCurrentThread("NorvalisSystemAudioWriter");
            self->writerLoop();
        });
    });
    writer.detach();
}

void AudioFrameHandoff::stopAccepting() { clearAccepting(accepting_); }

void AudioFrameHandoff::recordFailure(AudioHandoffFailure failure) { record(failureCode_, failure); }

void AudioFrameHandoff::emit(std::string_view line, bool flush) { options_.diagnostics(line, flush); }

SampleStats AudioFrameHandoff::processSamples(const std::uint8_t* bytes, const std::uint32_t* byteCounts,
                                              std::int32_t bufferCount, bool writePCM) {
    const std::int64_t n = options_.format.channelCount;
    const std::int64_t b = options_.format.bytesPerFrame;
    if (b <= 0 || b % 4 != 0 || n <= 0) return {};
    const std::int64_t floatsPerFrame = b / 4;
    std::int64_t frames = 0;
    if (options_.format.isInterleaved) {
        if (bufferCount < 1 || floatsPerFrame < n) return {};
        const std::int64_t count = byteCounts[0];
        frames = std::min(count / b, (count / 4) / floatsPerFrame);
    } else {
        if (bufferCount < n) return {};
        frames = options_.maxFrames;
        for (std::int64_t j = 0; j < n; ++j) frames = std::min(frames, static_cast<std::int64_t>(byteCounts[j]) / b);
    }
    if (frames <= 0 || frames > options_.maxFrames) return {};

    double sumOfSquares = 0;
    double peak = 0;
    for (std::int64_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t offset = options_.format.isInterleaved ? (i * floatsPerFrame + j) * 4
                                                                      : j * bytesPerBuffer_ + i * floatsPerFrame * 4;
            float value;
            std::memcpy(&value, bytes + offset, sizeof value);
            sum += value;
        }
        const double mean = sum / static_cast<double>(n);
        if (writePCM) {
            std::int16_t sample;
            if (mean >= 1 || std::isnan(mean)) {
                sample = 32767;
            } else if (mean < -1) {
                sample = -32768;
            } else {
                sample = static_cast<std::int16_t>(std::round(mean >= 0 ? mean * 32767.0 : mean * 32768.0));
            }
            pcmBuffer_[static_cast<std::size_t>(i)] = sample;
        }
        peak = std::max(peak, std::fabs(mean));
        sumOfSquares += mean * mean;
    }
    return SampleStats{frames, std::sqrt(sumOfSquares / static_cast<double>(frames)), peak};
}

void AudioFrameHandoff::writeDiagnostics(const SampleStats& input, const SampleStats& output, std::int64_t slot) {
    char line[768];
    bool skipToSource = false;
    if (input.peak <= 0.00001) {
        ++silentCallbackStreak_;
        ++totalSilentCallbacks_;
        if (output.peak > 0.0001) {
            ++alternateOutputSignalStreak_;
            ++totalAlternateOutputSignalCallbacks_;
            if (alternateOutputSignalStreak_ == 20 || alternateOutputSignalStreak_ % 200 == 0) {
                const int size = std::snprintf(
                    line, sizeof line,
                    "[ostrel] alternateOutputSignal selected=input inputRMS=%.8f inputPeak=%.8f outputRMS=%.8f "
                    "outputPeak=%.8f streak=%lld total=%lld\n",
                    input.rms, input.peak, output.rms, output.peak,
                    static_cast<long long>(alternateOutputSignalStreak_),
                    static_cast<long long>(totalAlternateOutputSignalCallbacks_));
                emit(std::string_view(line, static_cast<std::size_t>(size)));
            }
            skipToSource = true;
        }
    } else if (silentCallbackStreak_ > 0) {
        const int size = std::snprintf(line, sizeof line,
                                       "[ostrel] signalRestored silentCallbackStreak=%lld rms=%.8f peak=%.8f\n",
                                       static_cast<long long>(silentCallbackStreak_), input.rms, input.peak);
        emit(std::string_view(line, static_cast<std::size_t>(size)));
        silentCallbackStreak_ = 0;
    }
    if (!skipToSource && alternateOutputSignalStreak_ > 0) {
        const int size = std::snprintf(
            line, sizeof line,
            "[ostrel] alternateOutputSignalEnded selected=input streak=%lld inputRMS=%.8f inputPeak=%.8f "
            "outputRMS=%.8f outputPeak=%.8f\n",
            static_cast<long long>(alternateOutputSignalStreak_), input.rms, input.peak, output.rms, output.peak);
        emit(std::string_view(line, static_cast<std::size_t>(size)));
        alternateOutputSignalStreak_ = 0;
    }
    if (!sourceLogged_) {
        sourceLogged_ = true;
        emit("[ostrel] selectedBufferSource=input alternateOutputDiagnostics=enabled\n");
    }
    if (workerCallbackCount_ % 200 == 0) {
        const double average =
            static_cast<double>(callbackFrameTotal_) / static_cast<double>(std::max<std::int64_t>(workerCallbackCount_, 1));
        const int size = std::snprintf(
            line, sizeof line,
            "[ostrel] callbackStats count=%lld avgFrames=%.2f lastFrames=%lld resampled=%lld rms=%.8f peak=%.8f "
            "inputRMS=%.8f inputPeak=%.8f outputRMS=%.8f outputPeak=%.8f alternateOutputSignalStreak=%lld "
            "silentCallbackStreak=%lld totalSilentCallbacks=%lld\n",
            static_cast<long long>(workerCallbackCount_), average, static_cast<long long>(input.frames),
            static_cast<long long>(input.frames), input.rms, input.peak, input.rms, input.peak, output.rms,
            output.peak, static_cast<long long>(alternateOutputSignalStreak_),
            static_cast<long long>(silentCallbackStreak_), static_cast<long long>(totalSilentCallbacks_));
        emit(std::string_view(line, static_cast<std::size_t>(size)));
    }
    if (silentCallbackStreak_ == 200) {
        const int size = std::snprintf(
            line, sizeof line, "[ostrel] sustainedSilence callbacks=%lld totalSilentCallbacks=%lld rms=%.8f peak=%.8f\n",
            static_cast<long long>(silentCallbackStreak_), static_cast<long long>(totalSilentCallbacks_), input.rms,
            input.peak);
        emit(std::string_view(line, static_cast<std::size_t>(size)));
    }
    if (options_.emitsCaptureTimeline && !captureTimelineLogged_) {
        captureTimelineLogged_ = true;
        const AudioTimeStamp& stamp = inputTimestamps_[static_cast<std::size_t>(slot)];
        const unsigned long long host = (stamp.flags & kTimeStampHostTimeValid) != 0 ? stamp.hostTime : 0;
        const int size = std::snprintf(line, sizeof line, "[ostrel] captureTimeline hostTime=%llu\n", host);
        emit(std::string_view(line, static_cast<std::size_t>(size)), true);
    }
}

void AudioFrameHandoff::writerLoop() {
    const WorkerPollPolicy policy(options_.format.sampleRate, options_.minimumFrames, options_.queueCapacity);
    std::uint64_t nextDelay = policy.initialIdleBackoffMicros;
    std::uint64_t resumeDelay = policy.resumeIdleBackoffMicros;
    bool resumeFlag = policy.resumeAfterWrite;
    const double rate = options_.format.sampleRate;
    const bool rateValid = std::isfinite(rate) && rate > 0;
    const auto capacity = static_cast<std::int64_t>(slots_.size());

    for (;;) {
        if (!options_.producerIsAlive()) clearAccepting(accepting_);
        bool drained = false;
        bool stop = false;
        for (;;) {
            const auto index = static_cast<std::size_t>(consumerIndex_);
            SlotState& state = slots_[index]->state;
            if (!compareAndSwap(state, kReady, kConsuming)) break;  // not ready

            bool writeFailed = false;
            const SampleStats input =
                processSamples(slots_[index]->inputBytes, slots_[index]->inputByteCounts.get(),
                               inputBufferCounts_[index], true);
            if (input.frames > 0) {
                const SampleStats output =
                    processSamples(slots_[index]->outputBytes, slots_[index]->outputByteCounts.get(),
                                   outputBufferCounts_[index], false);
                callbackFrameTotal_ += input.frames;
                ++workerCallbackCount_;
                writeDiagnostics(input, output, consumerIndex_);
                try {
                    options_.pcmWriter(reinterpret_cast<const std::uint8_t*>(pcmBuffer_.data()),
                                       static_cast<std::size_t>(input.frames) * 2);
                } catch (...) {
                    recordFailure(AudioHandoffFailure::stdoutWrite);
                    clearAccepting(accepting_);
                    stop = true;
                    writeFailed = true;
                }
                if (!writeFailed) {
                    ++workerWriteCount;
                    if (options_.frameObserver) options_.frameObserver(sequences_[index], inputTimestamps_[index]);
                    if (rateValid) {
                        const double exact = std::ceil(static_cast<double>(input.frames) * 1'000'000.0 / rate);
                        std::uint64_t d = exact >= static_cast<double>(policy.maxIdleBackoffMicros)
                                              ? policy.maxIdleBackoffMicros
                                              : static_cast<std::uint64_t>(std::max(exact, 0.0));
                        if (d < 1) d = std::min<std::uint64_t>(1, policy.maxIdleBackoffMicros);
                        nextDelay = clampMicros((105 * d + 99) / 100, policy.minIdleBackoffMicros,
                                                policy.maxIdleBackoffMicros);
                        resumeDelay = clampMicros((2 * d + 9) / 10, policy.minIdleBackoffMicros,
                                                  policy.maxIdleBackoffMicros);
                        resumeFlag = true;
                    }
                }
            }
            if (!compareAndSwap(state, kConsuming, kFree)) {
                recordFailure(AudioHandoffFailure::invalidSlotState);
                clearAccepting(accepting_);
                stop = true;
                drained = true;
                break;
            }
            consumerIndex_ = (consumerIndex_ + 1) % capacity;
            drained = true;
            if (writeFailed) break;
        }

        if (!stop) {
            if (accepting_.fetch_add(0) == 0) {
                // Draining: go on only while the next slot is ready.
                if (slots_[static_cast<std::size_t>(consumerIndex_)]->state.fetch_add(0) == kReady) continue;
                break;
            }
            if (!drained) {
                options_.pollSleeper(static_cast<std::uint32_t>(nextDelay));
                ++workerIdleWakeCount;
                nextDelay = resumeFlag ? resumeDelay : std::min(2 * nextDelay, policy.maxIdleBackoffMicros);
                resumeFlag = false;
            }
            continue;
        }
        break;
    }
    finished.release();
}

}  // namespace ostrel

using namespace ostrel;

extern "C" std::int32_t norvalis_system_audio_realtime_enqueue(void* rawContext, const AudioTimeStamp*,
                                                               const AudioBufferList* inputData,
                                                               const AudioTimeStamp* inputTime,
                                                               const AudioBufferList* outputData,
                                                               const AudioTimeStamp*) {
    auto* context = static_cast<RealtimeRingContext*>(rawContext);
    if (context->accepting->load(std::memory_order_seq_cst) != 1) return -1;

    const std::int32_t a = *context->producerIndex;
    SlotState& state = *context->states[a];
    if (!compareAndSwap(state, kFree, kFilling)) {
        record(*context->failureCode, AudioHandoffFailure::queueFull);
        clearAccepting(*context->accepting);
        return -1;
    }
    auto drop = [&] {
        compareAndSwap(state, kFilling, kFree);
        return 0;
    };

    const std::int32_t n = context->buffersPerSource;
    const auto capacity = static_cast<std::uint64_t>(context->bytesPerBuffer);
    if (n < 1 || inputData == nullptr || inputData->numberBuffers < static_cast<std::uint32_t>(n)) return drop();
    bool anyBytes = false;
    for (std::int32_t i = 0; i < n; ++i) {
        const AudioBuffer* buffer = bufferAt(inputData, static_cast<std::uint32_t>(i));
        if (buffer->dataByteSize > capacity) {
            compareAndSwap(state, kFilling, kFree);
            record(*context->failureCode, AudioHandoffFailure::inputBufferTooLarge);
            clearAccepting(*context->accepting);
            return -1;
        }
        if (buffer->dataByteSize != 0 && buffer->data == nullptr) return drop();
        context->inputByteCounts[a][i] = buffer->dataByteSize;
        if (buffer->dataByteSize != 0) {
            std::memcpy(context->inputBytes[a] + static_cast<std::int64_t>(i) * context->bytesPerBuffer, buffer->data,
                        buffer->dataByteSize);
            anyBytes = true;
        }
    }
    if (!anyBytes) return drop();
    context->inputBufferCounts[a] = n;

    std::int32_t outputCount = 0;
    if (outputData != nullptr && outputData->numberBuffers >= static_cast<std::uint32_t>(n)) {
        bool usable = true;
        bool anyOutput = false;
        for (std::int32_t i = 0; i < n && usable; ++i) {
            const AudioBuffer* buffer = bufferAt(outputData, static_cast<std::uint32_t>(i));
            if (buffer->dataByteSize > capacity || (buffer->dataByteSize != 0 && buffer->data == nullptr)) {
                usable = false;
                break;
            }
            context->outputByteCounts[a][i] = buffer->dataByteSize;
            if (buffer->dataByteSize != 0) {
                std::memcpy(context->outputBytes[a] + static_cast<std::int64_t>(i) * context->bytesPerBuffer,
                            buffer->data, buffer->dataByteSize);
                anyOutput = true;
            }
        }
        if (usable && anyOutput) outputCount = n;
    }
    context->outputBufferCounts[a] = outputCount;

    context->sequences[a] = context->callbackCount->load(std::memory_order_seq_cst);
    context->inputTimestamps[a] = inputTime != nullptr ? *inputTime : AudioTimeStamp{};

    if (!compareAndSwap(state, kFilling, kReady)) {
        record(*context->failureCode, AudioHandoffFailure::invalidSlotState);
        clearAccepting(*context->accepting);
        return -1;
    }
    context->callbackCount->store(context->sequences[a] + 1, std::memory_order_seq_cst);
    *context->producerIndex = (a + 1) % context->queueCapacity;
    return 1;
}
