#include "handoff.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// std::round for |x| <= 32768, without its library call per sample: the
// truncation is exact, so is the fraction left over.
inline std::int32_t roundHalfAwayFromZero(double x) {
    const auto whole = static_cast<std::int32_t>(x);
    const double fraction = x - static_cast<double>(whole);
    return whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0);
}

// A mean of 1 or more (or NaN) is full scale, below -1 the lowest sample:
// clamped first (min and max instructions rather than branches), they scale
// to exactly 32767 and -32768.
inline std::int16_t pcm16(double mean) {
    double clamped = mean < 1 ? mean : 1.0;
    clamped = clamped < -1 ? -1.0 : clamped;
    const double scale = clamped >= 0 ? 32767.0 : 32768.0;
    return static_cast<std::int16_t>(roundHalfAwayFromZero(clamped * scale));
}

inline float floatAt(const std::uint8_t* bytes) {
    float value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The statistics of the means so far: the sum of their squares and the
// largest magnitude (a NaN mean leaves the peak as it was).
struct MeanStats {
    double sumOfSquares = 0;
    double peak = 0;

    void add(double mean) {
        peak = std::max(peak, std::fabs(mean));
        sumOfSquares += mean * mean;
    }
    SampleStats result(std::int64_t frames) const {
        return SampleStats{frames, std::sqrt(sumOfSquares / static_cast<double>(frames)), peak};
    }
};

// Frames `begin` to `end` of the frames whose channel j of frame i starts at
// bytes + i * frameStride + j * channelStride. Every layout sums the channels
// in order, in double precision; mono and two channels (whose mean halves
// exactly as the division does) get loops of their own.
template <int Channels, bool WritePCM>
void downmixFrames(const std::uint8_t* bytes, std::int64_t begin, std::int64_t end, std::int64_t channels,
                   std::int64_t frameStride, std::int64_t channelStride, std::int16_t* pcm, MeanStats& stats) {
    const double count = static_cast<double>(Channels > 0 ? Channels : channels);
    for (std::int64_t i = begin; i < end; ++i) {
        const std::uint8_t* frame = bytes + i * frameStride;
        double sum = 0;
        if constexpr (Channels == 1) {
            sum = floatAt(frame);
        } else if constexpr (Channels == 2) {
            sum = static_cast<double>(floatAt(frame)) + static_cast<double>(floatAt(frame + channelStride));
        } else {
            for (std::int64_t j = 0; j < channels; ++j) sum += floatAt(frame + j * channelStride);
        }
        const double mean = sum / count;
        if constexpr (WritePCM) pcm[i] = pcm16(mean);
        stats.add(mean);
    }
}

#if defined(__SSE2__)
// The layouts the tap delivers, with their channels' floats packed: one
// channel; two interleaved; two in buffers of their own.
enum class PackedLayout { mono, interleavedStereo, planarStereo };

// pcm16 of two means at once, as two 32-bit samples in the low lanes: the
// same operations in the same order, so the same samples. `min` answers its
// second operand for a NaN, which makes NaN full scale as above.
inline __m128i pcm16Pair(__m128d mean) {
    __m128d clamped = _mm_min_pd(mean, _mm_set1_pd(1.0));
    clamped = _mm_max_pd(clamped, _mm_set1_pd(-1.0));
    const __m128d positive = _mm_cmpge_pd(clamped, _mm_setzero_pd());
    const __m128d scale =
        _mm_or_pd(_mm_and_pd(positive, _mm_set1_pd(32767.0)), _mm_andnot_pd(positive, _mm_set1_pd(32768.0)));
    const __m128d scaled = _mm_mul_pd(clamped, scale);
    const __m128i whole = _mm_cvttpd_epi32(scaled);
    const __m128d fraction = _mm_sub_pd(scaled, _mm_cvtepi32_pd(whole));
    // The compares give -1 per 64-bit lane; their low halves, moved next to
    // each other, line up with the two samples.
    const __m128i up = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpge_pd(fraction, _mm_set1_pd(0.5))), 0b1000);
    const __m128i down = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmple_pd(fraction, _mm_set1_pd(-0.5))), 0b1000);
    return _mm_add_epi32(_mm_sub_epi32(whole, up), down);
}

// The frames four at a time, two doubles to a register; returns how many it
// did (the rest, fewer than four, are left to the loop above). The sum of
// squares is kept in four parts, frame i in part i mod 4, and added up at the
// end; the peak is the same maximum in any order.
template <PackedLayout Layout, bool WritePCM>
std::int64_t downmixPacked(const std::uint8_t* bytes, std::int64_t frames, std::int64_t channelStride,
                           std::int16_t* pcm, MeanStats& stats) {
    const auto* floats = reinterpret_cast<const float*>(bytes);
    const auto* second = reinterpret_cast<const float*>(bytes + channelStride);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d squares01 = _mm_setzero_pd();
    __m128d squares23 = _mm_setzero_pd();
    __m128d peak = _mm_setzero_pd();
    std::int64_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        __m128d mean01;
        __m128d mean23;
        if constexpr (Layout == PackedLayout::mono) {
            const __m128 values = _mm_loadu_ps(floats + i);
            mean01 = _mm_cvtps_pd(values);
            mean23 = _mm_cvtps_pd(_mm_movehl_ps(values, values));
        } else {
            __m128 left;
            __m128 right;
            if constexpr (Layout == PackedLayout::interleavedStereo) {
                const __m128 a = _mm_loadu_ps(floats + 2 * i);
                const __m128 b = _mm_loadu_ps(floats + 2 * i + 4);
                left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
                right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            } else {
                left = _mm_loadu_ps(floats + i);
                right = _mm_loadu_ps(second + i);
            }
            mean01 = _mm_mul_pd(_mm_add_pd(_mm_cvtps_pd(left), _mm_cvtps_pd(right)), half);
            mean23 = _mm_mul_pd(
                _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(left, left)), _mm_cvtps_pd(_mm_movehl_ps(right, right))), half);
        }
        if constexpr (WritePCM) {
            const __m128i samples = _mm_unpacklo_epi64(pcm16Pair(mean01), pcm16Pair(mean23));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(pcm + i), _mm_packs_epi32(samples, samples));
        }
        // `max` answers its second operand for a NaN: the peak so far.
        peak = _mm_max_pd(_mm_andnot_pd(sign, mean01), peak);
        peak = _mm_max_pd(_mm_andnot_pd(sign, mean23), peak);
        squares01 = _mm_add_pd(squares01, _mm_mul_pd(mean01, mean01));
        squares23 = _mm_add_pd(squares23, _mm_mul_pd(mean23, mean23));
    }
    double parts01[2];
    double parts23[2];
    double peaks[2];
    _mm_storeu_pd(parts01, squares01);
    _mm_storeu_pd(parts23, squares23);
    _mm_storeu_pd(peaks, peak);
    stats.sumOfSquares += (parts01[0] + parts01[1]) + (parts23[0] + parts23[1]);
    stats.peak = std::max({stats.peak, peaks[0], peaks[1]});
    return i;
}
#endif

// The downmix of a callback's `frames` frames, laid out as above.
template <bool WritePCM>
SampleStats downmix(const std::uint8_t* bytes, std::int64_t frames, std::int64_t channels, std::int64_t frameStride,
                    std::int64_t channelStride, std::int16_t* pcm) {
    MeanStats stats;
    std::int64_t done = 0;
#if defined(__SSE2__)
    if (channels == 1 && frameStride == 4) {
        done = downmixPacked<PackedLayout::mono, WritePCM>(bytes, frames, channelStride, pcm, stats);
    } else if (channels == 2 && frameStride == 8 && channelStride == 4) {
        done = downmixPacked<PackedLayout::interleavedStereo, WritePCM>(bytes, frames, channelStride, pcm, stats);
    } else if (channels == 2 && frameStride == 4) {
        done = downmixPacked<PackedLayout::planarStereo, WritePCM>(bytes, frames, channelStride, pcm, stats);
    }
#endif
    switch (channels) {
        case 1:
            downmixFrames<1, WritePCM>(bytes, done, frames, channels, frameStride, channelStride, pcm, stats);
            break;
        case 2:
            downmixFrames<2, WritePCM>(bytes, done, frames, channels, frameStride, channelStride, pcm, stats);
            break;
        default:
            downmixFrames<0, WritePCM>(bytes, done, frames, channels, frameStride, channelStride, pcm, stats);
            break;
    }
    return stats.result(frames);
}

std::uint64_t clampMicros(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
    return value < low ? low : (value > high ? high : value);
}

}  // namespace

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

void RingSignals::stopAccepting() { clearAccepting(accepting_); }

void RingSignals::recordFailure(AudioHandoffFailure failure) { record(failureCode_, failure); }

RealtimeRing::RealtimeRing(std::size_t capacity, std::int32_t buffersPerSource, std::int64_t bytesPerBuffer)
    : buffersPerSource_(buffersPerSource), bytesPerBuffer_(bytesPerBuffer) {
    const auto sideBytes = static_cast<std::size_t>(bytesPerBuffer_) * static_cast<std::size_t>(buffersPerSource_);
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
        tables_.states.push_back(&slot->state);
        tables_.inputBytes.push_back(slot->inputBytes);
        tables_.outputBytes.push_back(slot->outputBytes);
        tables_.inputByteCounts.push_back(slot->inputByteCounts.get());
        tables_.outputByteCounts.push_back(slot->outputByteCounts.get());
        slots_.push_back(std::move(slot));
    }
    tables_.inputBufferCounts.assign(capacity, 0);
    tables_.outputBufferCounts.assign(capacity, 0);
    tables_.sequences.assign(capacity, 0);
    tables_.inputTimestamps.assign(capacity, AudioTimeStamp{});

    context_ = RealtimeRingContext{
        .queueCapacity = static_cast<std::int32_t>(capacity),
        .buffersPerSource = buffersPerSource_,
        .bytesPerBuffer = bytesPerBuffer_,
        .states = tables_.states.data(),
        .inputBytes = tables_.inputBytes.data(),
        .outputBytes = tables_.outputBytes.data(),
        .inputByteCounts = tables_.inputByteCounts.data(),
        .outputByteCounts = tables_.outputByteCounts.data(),
        .inputBufferCounts = tables_.inputBufferCounts.data(),
        .outputBufferCounts = tables_.outputBufferCounts.data(),
        .sequences = tables_.sequences.data(),
        .inputTimestamps = tables_.inputTimestamps.data(),
        .producerIndex = &signals_.producerIndex_,
        .callbackCount = &signals_.callbackCount_,
        .accepting = &signals_.accepting_,
        .failureCode = &signals_.failureCode_,
    };
}

void RealtimeRing::FreeDeleter::operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }

WriterBackoff::WriterBackoff(double sampleRate, std::int64_t minimumFrames, std::int64_t queueCapacity)
    : policy_(sampleRate, minimumFrames, queueCapacity),
      rate_(sampleRate),
      rateValid_(std::isfinite(sampleRate) && sampleRate > 0),
      nextDelay_(policy_.initialIdleBackoffMicros),
      resumeDelay_(policy_.resumeIdleBackoffMicros),
      resumeFlag_(policy_.resumeAfterWrite) {}

void WriterBackoff::wrote(std::int64_t frames) {
    if (!rateValid_) return;
    const double exact = std::ceil(static_cast<double>(frames) * 1'000'000.0 / rate_);
    std::uint64_t d = exact >= static_cast<double>(policy_.maxIdleBackoffMicros)
                          ? policy_.maxIdleBackoffMicros
                          : static_cast<std::uint64_t>(std::max(exact, 0.0));
    if (d < 1) d = std::min<std::uint64_t>(1, policy_.maxIdleBackoffMicros);
    nextDelay_ = clampMicros((105 * d + 99) / 100, policy_.minIdleBackoffMicros, policy_.maxIdleBackoffMicros);
    resumeDelay_ = clampMicros((2 * d + 9) / 10, policy_.minIdleBackoffMicros, policy_.maxIdleBackoffMicros);
    resumeFlag_ = true;
}

void WriterBackoff::slept() {
    nextDelay_ = resumeFlag_ ? resumeDelay_ : std::min(2 * nextDelay_, policy_.maxIdleBackoffMicros);
    resumeFlag_ = false;
}

AudioFrameHandoff::AudioFrameHandoff(Options options)
    : options_(std::move(options)),
      ring_(static_cast<std::size_t>(options_.queueCapacity),
            static_cast<std::int32_t>(options_.format.isInterleaved ? 1 : options_.format.channelCount),
            options_.maxFrames * options_.format.bytesPerFrame),
      diagnostics_(options_.emitsCaptureTimeline) {
    if (!options_.pcmWriter) options_.pcmWriter = descriptorPcmWriter(STDOUT_FILENO);
    if (!options_.pollSleeper) options_.pollSleeper = [](std::uint32_t micros) { ::usleep(micros); };
    if (!options_.producerIsAlive) options_.producerIsAlive = [] { return true; };
    if (!options_.diagnostics) options_.diagnostics = writeDiagnosticToStandardError;
    pcmBuffer_.assign(static_cast<std::size_t>(options_.maxFrames), 0);
}

AudioFrameHandoff::~AudioFrameHandoff() = default;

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

    const std::int64_t frameStride = floatsPerFrame * 4;
    const std::int64_t channelStride = options_.format.isInterleaved ? 4 : ring_.bytesPerBuffer();
    return writePCM ? downmix<true>(bytes, frames, n, frameStride, channelStride, pcmBuffer_.data())
                    : downmix<false>(bytes, frames, n, frameStride, channelStride, nullptr);
}

void CallbackDiagnostics::record(const SampleStats& input, const SampleStats& output,
                                 const AudioTimeStamp& inputTimestamp, const DiagnosticWriter& writer) {
    const auto emit = [&writer](std::string_view line, bool flush = false) { writer(line, flush); };
    callbackFrameTotal_ += input.frames;
    ++workerCallbackCount_;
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
        const int size =
            std::snprintf(line, sizeof line, "[ostrel] signalRestored silentCallbackStreak=%lld rms=%.8f peak=%.8f\n",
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
        const double average = static_cast<double>(callbackFrameTotal_) /
                               static_cast<double>(std::max<std::int64_t>(workerCallbackCount_, 1));
        const int size = std::snprintf(
            line, sizeof line,
            "[ostrel] callbackStats count=%lld avgFrames=%.2f lastFrames=%lld resampled=%lld rms=%.8f peak=%.8f "
            "inputRMS=%.8f inputPeak=%.8f outputRMS=%.8f outputPeak=%.8f alternateOutputSignalStreak=%lld "
            "silentCallbackStreak=%lld totalSilentCallbacks=%lld\n",
            static_cast<long long>(workerCallbackCount_), average, static_cast<long long>(input.frames),
            static_cast<long long>(input.frames), input.rms, input.peak, input.rms, input.peak, output.rms, output.peak,
            static_cast<long long>(alternateOutputSignalStreak_), static_cast<long long>(silentCallbackStreak_),
            static_cast<long long>(totalSilentCallbacks_));
        emit(std::string_view(line, static_cast<std::size_t>(size)));
    }
    if (silentCallbackStreak_ == 200) {
        const int size =
            std::snprintf(line, sizeof line,
                          "[ostrel] sustainedSilence callbacks=%lld totalSilentCallbacks=%lld rms=%.8f peak=%.8f\n",
                          static_cast<long long>(silentCallbackStreak_), static_cast<long long>(totalSilentCallbacks_),
                          input.rms, input.peak);
        emit(std::string_view(line, static_cast<std::size_t>(size)));
    }
    if (emitsCaptureTimeline_ && !captureTimelineLogged_) {
        captureTimelineLogged_ = true;
        const AudioTimeStamp& stamp = inputTimestamp;
        const unsigned long long host = (stamp.flags & kTimeStampHostTimeValid) != 0 ? stamp.hostTime : 0;
        const int size = std::snprintf(line, sizeof line, "[ostrel] captureTimeline hostTime=%llu\n", host);
        emit(std::string_view(line, static_cast<std::size_t>(size)), true);
    }
}

void AudioFrameHandoff::writerLoop() {
    WriterBackoff backoff(options_.format.sampleRate, options_.minimumFrames, options_.queueCapacity);
    RingSignals& signals = ring_.signals();
    const auto capacity = static_cast<std::int64_t>(ring_.capacity());

    for (;;) {
        if (!options_.producerIsAlive()) signals.stopAccepting();
        bool drained = false;
        bool stop = false;
        for (;;) {
            const auto index = static_cast<std::size_t>(consumerIndex_);
            RealtimeRing::Slot& slot = ring_.slot(index);
            if (!compareAndSwap(slot.state, kReady, kConsuming)) break;  // not ready

            bool writeFailed = false;
            const SampleStats input =
                processSamples(slot.inputBytes, slot.inputByteCounts.get(), ring_.inputBufferCount(index), true);
            if (input.frames > 0) {
                const SampleStats output = processSamples(slot.outputBytes, slot.outputByteCounts.get(),
                                                          ring_.outputBufferCount(index), false);
                diagnostics_.record(input, output, ring_.inputTimestamp(index), options_.diagnostics);
                try {
                    options_.pcmWriter(reinterpret_cast<const std::uint8_t*>(pcmBuffer_.data()),
                                       static_cast<std::size_t>(input.frames) * 2);
                } catch (...) {
                    signals.recordFailure(AudioHandoffFailure::stdoutWrite);
                    signals.stopAccepting();
                    stop = true;
                    writeFailed = true;
                }
                if (!writeFailed) {
                    ++workerWriteCount;
                    if (options_.frameObserver)
                        options_.frameObserver(ring_.sequence(index), ring_.inputTimestamp(index));
                    backoff.wrote(input.frames);
                }
            }
            if (!compareAndSwap(slot.state, kConsuming, kFree)) {
                signals.recordFailure(AudioHandoffFailure::invalidSlotState);
                signals.stopAccepting();
                stop = true;
                drained = true;
                break;
            }
            consumerIndex_ = (consumerIndex_ + 1) % capacity;
            drained = true;
            if (writeFailed) break;
        }

        if (!stop) {
            if (signals.acceptingValue() == 0) {
                // Draining: go on only while the next slot is ready.
                if (ring_.slot(static_cast<std::size_t>(consumerIndex_)).state.fetch_add(0) == kReady) continue;
                break;
            }
            if (!drained) {
                options_.pollSleeper(static_cast<std::uint32_t>(backoff.nextSleep()));
                ++workerIdleWakeCount;
                backoff.slept();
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
