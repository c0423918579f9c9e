/*
 * Turns PCM chunks of two lanes into the latest times of sustained signal, speech and adaptive
 * activity, plus a liveness flag per lane. Each accepted chunk first updates the lane's feed time,
 * then is cut into pieces, averaged down to 16 kHz and judged one 256-sample frame at a time.
 * Resampler, level statistics and windows belong to a lane and carry over between chunks, while
 * the three activity times and the baseline are shared by both lanes and move only forward until
 * reset_tallies replaces them.
 */
#include "norvalis/audio/activity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "saturating.hpp"

namespace norvalis::audio::activity {
namespace {

using detail::ceil_ms;
using detail::keep_max;
using detail::sat_sub;

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 384000;
// Must stay even, so that a stereo sample pair is never split between two pieces.
constexpr std::size_t kPieceSamples = 512;
// A gap of exactly 250 ms still continues the windows; 251 ms restarts them.
constexpr std::uint64_t kFrameGapMs = 250;

// Latest qualifying frame times within one piece, merged into the detector's shared times once the
// piece is done.
struct PieceActivity {
    std::optional<std::uint64_t> signal;
    std::optional<std::uint64_t> speech;
    std::optional<std::uint64_t> adaptive;
};

// Forgets what the frames so far said: the windows, the voice detector's state
// and the adaptive stage's recent seconds.
void frames_reset(ActivityLane& lane) {
    lane.signal_window.clear();
    lane.speech_window.clear();
    lane.detector->reset();
    lane.adaptive_window.clear();
    lane.adaptive.stream_reset();
}

}  // namespace

std::expected<ActivityDetector, AudioError> ActivityDetector::create(std::uint32_t sample_rate, bool microphone_real,
                                                                     bool system_real) {
    return create(LaneFormat{sample_rate, 1}, LaneFormat{sample_rate, 1}, microphone_real, system_real);
}

std::expected<ActivityDetector, AudioError> ActivityDetector::create(LaneFormat microphone, LaneFormat system,
                                                                     bool microphone_real, bool system_real,
                                                                     const VoiceDetectorFactory& voice_detectors) {
    if (!microphone_real && !system_real) {
        return std::unexpected(
            AudioError::invalid_configuration("activity capture requires at least one real audio source"));
    }
    const std::array<LaneFormat, 2> formats{microphone, system};
    // Both formats are checked even when one lane has no real source, because that lane can still
    // be fed.
    for (const auto& f : formats) {
        if (f.sample_rate < kMinRate || f.sample_rate > kMaxRate) {
            return std::unexpected(
                AudioError::invalid_configuration("activity input sample rate is outside the supported range"));
        }
    }
    for (const auto& f : formats) {
        if (f.channels != 1 && f.channels != 2) {
            return std::unexpected(AudioError::unsupported_channel_count(f.channels));
        }
    }
    ActivityDetector d;
    for (std::size_t i = 0; i < 2; ++i) {
        d.channels_[i] = formats[i].channels;
        d.sample_rate_[i] = formats[i].sample_rate;
        // Each lane needs its own detector, since scoring keeps state between frames. A supplied
        // factory must return a non-null pointer: the frame code dereferences it unchecked.
        d.lanes_[i].detector = voice_detectors ? voice_detectors() : make_default_voice_detector();
    }
    d.real_source_ = {microphone_real, system_real};
    return d;
}

// Restarts resampling, statistics and windows together, so no sample from before the restart leaks
// into the next frame. Presence, feed time and the adaptive calibration survive; lane_reset clears
// those too.
void ActivityDetector::stream_reset(ActivityLane& lane) {
    lane.sum_squares = 0;
    lane.peak = lane.above_31 = lane.above_127 = lane.sample_count = 0;
    lane.accumulator = 0;
    lane.accumulated = 0;
    lane.phase = 0;
    lane.samples.fill(0);
    lane.fill = 0;
    lane.last_frame_at.reset();
    frames_reset(lane);
}

void ActivityDetector::lane_reset(ActivityLane& lane) {
    stream_reset(lane);
    lane.adaptive.full_reset();
    lane.present = true;
    lane.absence_seen = false;
    lane.last_fed_at.reset();
}

std::expected<void, AudioError> ActivityDetector::process(std::size_t lane, std::span<const std::uint8_t> bytes,
                                                          std::uint64_t end_at, bool reset) {
    if (lane > 1) return std::unexpected(AudioError::invalid_argument("activity lane must be 0 or 1"));
    if (bytes.size() % 2 != 0) return std::unexpected(AudioError::odd_byte_length(bytes.size()));
    auto& l = lanes_[lane];
    // A reset leaves the feed time and baseline alone, so it does not keep a lane live. The
    // odd-length check has already run, but a partial stereo frame is not reported here.
    if (reset) {
        stream_reset(l);
        return {};
    }
    const std::uint64_t samples = bytes.size() / 2;
    const std::uint64_t channels = channels_[lane];
    if (samples % channels != 0) return std::unexpected(AudioError::partial_frame(samples, channels));
    // An empty chunk is accepted without counting as input, so it cannot extend liveness.
    if (samples == 0) return {};
    note_input(lane, end_at);

    std::array<std::int16_t, kPieceSamples> piece{};
    std::uint64_t done = 0;
    while (done < samples) {
        const std::uint64_t n = std::min<std::uint64_t>(kPieceSamples, samples - done);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::size_t b = 2 * (done + i);
            piece[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[b] | (bytes[b + 1] << 8)));
        }
        done += n;
        const std::uint64_t after = (samples - done) / channels;
        // Dates the piece back from the chunk's end by the audio still to come. For 1024 mono
        // samples at 16000 Hz ending at 5000, the first piece has 512 samples after it, 32 ms, and
        // so ends at 4968.
        const std::uint64_t piece_end = sat_sub(end_at, ceil_ms(after, sample_rate_[lane]));
        run_piece(lane, std::span<const std::int16_t>(piece.data(), n), piece_end);
    }
    return {};
}

void ActivityDetector::run_piece(std::size_t lane_index, std::span<const std::int16_t> piece, std::uint64_t piece_end) {
    auto& lane = lanes_[lane_index];
    const std::uint64_t c = channels_[lane_index];
    const std::uint32_t r = sample_rate_[lane_index];
    const std::uint64_t frames = piece.size() / c;
    PieceActivity found;

    for (std::uint64_t i = 0; i < frames; ++i) {
        std::int64_t sum = 0;
        for (std::uint64_t ch = 0; ch < c; ++ch) {
            const std::int16_t s = piece[i * c + ch];
            const std::uint32_t m = static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(s)));
            lane.sum_squares = detail::sat_add(lane.sum_squares, static_cast<std::uint64_t>(m) * m);
            lane.peak = std::max(lane.peak, m);
            lane.above_31 += m >= 32 ? 1 : 0;
            lane.above_127 += m > 127 ? 1 : 0;
            lane.sample_count += 1;
            sum += s;
        }
        // Channels are averaged before resampling, so a stereo pair of 300 and -100 adds 100. The
        // level statistics above use each channel's raw samples, so opposite channels that cancel
        // here still count as signal.
        lane.accumulator += sum / static_cast<std::int64_t>(c);
        lane.accumulated += 1;
        // Phase gains 16000 per input frame and yields one output per full input rate. At 48000 Hz
        // every third frame emits the mean of three; at 8000 Hz each frame emits its value twice.
        lane.phase += kVoiceSampleRate;
        if (lane.phase < r) continue;

        const std::int64_t mean = lane.accumulator / static_cast<std::int64_t>(lane.accumulated);
        const auto value = static_cast<std::int16_t>(std::clamp<std::int64_t>(mean, -32768, 32767));
        lane.accumulator = 0;
        lane.accumulated = 0;

        while (lane.phase >= r) {
            lane.phase -= r;
            lane.samples[lane.fill++] = value;
            if (lane.fill < kVoiceFrameSamples) continue;
            lane.fill = 0;

            // One full 16 kHz frame at time t, the capture time of input frame i.
            const std::uint64_t t = sat_sub(piece_end, ceil_ms(frames - 1 - i, r));
            const float rms = static_cast<float>(std::sqrt(static_cast<double>(lane.sum_squares) /
                                                           std::max<std::uint32_t>(lane.sample_count, 1))) *
                              (1.0f / 32768.0f);
            const float peak_level = static_cast<float>(lane.peak) * (1.0f / 32768.0f);
            // At least one in 32 raw samples must reach magnitude 32, so an isolated click is not
            // enough. The peak alternative, about 328 of 32768, admits brief sounds whose average
            // level stays low.
            const bool signal = lane.above_31 * 32ull >= lane.sample_count && (rms >= 0.002f || peak_level >= 0.01f);
            const bool loud = lane.above_127 * 32ull >= lane.sample_count && (rms >= 0.008f || peak_level >= 0.04f);
            lane.sum_squares = 0;
            lane.peak = lane.above_31 = lane.above_127 = lane.sample_count = 0;

            // Runs before scoring, so the frame after a gap becomes the first entry of the fresh
            // windows. A time that steps backwards gives no gap and resets nothing.
            if (lane.last_frame_at && sat_sub(t, *lane.last_frame_at) > kFrameGapMs) frames_reset(lane);
            keep_max(lane.last_frame_at, t);

            const float score = lane.detector->score(lane.samples);
            const bool speech = score >= 0.5f;
            // A time advances only on a frame that itself qualifies, with at least 125 such frames
            // (2 s) among the last 1875 (30 s). Every frame is pushed, qualifying or not, so old
            // flags expire.
            if (lane.signal_window.push(signal)) keep_max(found.signal, t);
            if (lane.speech_window.push(signal && speech)) keep_max(found.speech, t);
            const bool adaptive = lane.adaptive.frame(t, rms, loud, speech, score);
            // Same 125-frame threshold, but over 313 frames, about 5 s, so adaptive activity must
            // be much denser.
            if (lane.adaptive_window.push(adaptive)) keep_max(found.adaptive, t);
        }
    }
    if (found.signal) keep_max(last_signal_at_, *found.signal);
    if (found.speech) keep_max(last_speech_at_, *found.speech);
    if (found.adaptive) keep_max(last_adaptive_at_, *found.adaptive);
}

void ActivityDetector::note_input(std::size_t index, std::uint64_t at) {
    auto& lane = lanes_[index];
    // Input after a reported absence makes the lane present again and moves the baseline up to it,
    // however short the absence was.
    if (lane.absence_seen) {
        lane.present = true;
        lane.absence_seen = false;
        keep_max(lane.last_fed_at, at);
        keep_max(baseline_at_, *lane.last_fed_at);
        return;
    }
    if (!real_source_[index]) {
        lane.present = true;
        keep_max(lane.last_fed_at, at);
        return;
    }
    const std::uint64_t previous = lane.last_fed_at.value_or(0);
    lane.present = true;
    lane.last_fed_at = std::max(previous, at);
    // A real lane returning after 5000 ms or more also moves the baseline: fed at 6000 and next at
    // 12000, it becomes 12000. A lane never fed counts from 0.
    if (sat_sub(at, previous) >= kLivenessMs) keep_max(baseline_at_, *lane.last_fed_at);
}

void ActivityDetector::set_lane_present(std::size_t lane, bool present) {
    if (lane > 1) return;
    lanes_[lane].present = present;
    // The mark outlasts a later call with present true; only new input or reset_tallies clears it,
    // and until then the lane is not live.
    if (!present) lanes_[lane].absence_seen = true;
}

void ActivityDetector::reset_tallies(std::uint64_t now) {
    last_signal_at_.reset();
    last_speech_at_.reset();
    last_adaptive_at_.reset();
    baseline_at_ = now;
    for (auto& lane : lanes_) {
        lane_reset(lane);
        // Must follow lane_reset, which clears the feed time. It gives real lanes 5000 ms of
        // liveness before their first chunk.
        lane.last_fed_at = now;
    }
}

LaneFlags ActivityDetector::lane_flags(std::uint64_t now) const {
    LaneFlags f{last_signal_at_, last_speech_at_, last_adaptive_at_, false, false};
    std::array<bool, 2> live{};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& lane = lanes_[i];
        const std::uint64_t idle = lane.last_fed_at ? sat_sub(now, *lane.last_fed_at) : now;
        // A lane without a real source never times out; it stays live while present with no
        // absence pending.
        live[i] = lane.present && !lane.absence_seen && (!real_source_[i] || idle < kLivenessMs);
    }
    f.microphone_live = live[0];
    f.system_live = live[1];
    return f;
}

ActivitySnapshot ActivityDetector::snapshot(std::uint64_t now) const {
    const auto f = lane_flags(now);
    return {f.last_signal_at, f.last_speech_at, f.last_adaptive_at, f.microphone_live, f.system_live, baseline_at_};
}

}  // namespace norvalis::audio::activity
