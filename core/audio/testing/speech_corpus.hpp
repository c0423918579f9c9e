#pragma once

// Speech and noise made at run time with espeak-ng and sox, for measuring the voice
// detector and the echo canceller on real-sounding audio. Shared by the tests and the
// benchmarks.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace norvalis::audio::testing {

class SpeechCorpus {
public:
    SpeechCorpus() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvalis-speech-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    }
    ~SpeechCorpus() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    SpeechCorpus(const SpeechCorpus&) = delete;
    SpeechCorpus& operator=(const SpeechCorpus&) = delete;

    static bool tools_available() {
        return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0;
    }

    // One utterance as 16-bit samples at `rate`; empty when generation failed.
    // Voices and texts are fixed strings of the callers, never outside input.
    std::vector<std::int16_t> utterance(const std::string& voice, const std::string& text, std::uint32_t rate) {
        const auto wav = next_path(".wav");
        const auto raw = next_path(".raw");
        const std::string speak = "espeak-ng -v '" + voice + "' -w '" + wav + "' '" + text + "'";
        const std::string convert = "sox -q -R -D '" + wav + "' -r " + std::to_string(rate) +
                                    " -c 1 -b 16 -e signed-integer -t raw '" + raw + "'";
        if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) return {};
        return read_raw(raw);
    }

    // `seconds` of noise of a sox kind (whitenoise, pinknoise, brownnoise).
    std::vector<std::int16_t> noise(const std::string& kind, double seconds, std::uint32_t rate) {
        const auto raw = next_path(".raw");
        const std::string cmd = "sox -q -R -D -n -r " + std::to_string(rate) +
                                " -c 1 -b 16 -e signed-integer -t raw '" + raw + "' synth " + std::to_string(seconds) +
                                " " + kind + " vol 0.5";
        if (std::system(cmd.c_str()) != 0) return {};
        return read_raw(raw);
    }

    bool ok() const { return !dir_.empty(); }

private:
    std::string next_path(const char* suffix) { return dir_ + "/f" + std::to_string(counter_++) + suffix; }
    static std::vector<std::int16_t> read_raw(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::int16_t> out(bytes.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
            const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
            out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        }
        return out;
    }

    std::string dir_;
    int counter_ = 0;
};

inline std::vector<float> to_float(const std::vector<std::int16_t>& in) {
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) / 32768.0f;
    return out;
}

inline std::int16_t to_pcm16(float v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
}

inline double mean_power(const float* x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
    return n == 0 ? 0.0 : s / static_cast<double>(n);
}

// A test clip at 16 kHz: a second of digital silence, the utterances separated by
// 0.6 s gaps, then three seconds with noise only. Frames are labelled speech from the
// clean signal's energy (within 30 dB of the loudest frame).
struct LabelledClip {
    std::vector<std::int16_t> mixture;
    std::vector<bool> speech;  // per 256-sample frame
};

inline LabelledClip make_clip(const std::vector<std::vector<std::int16_t>>& utterances,
                              const std::vector<std::int16_t>& noise, std::optional<double> snr_db) {
    constexpr std::size_t kFrame = 256;
    constexpr std::size_t kRate = 16000;
    std::vector<float> clean(kRate, 0.0f);
    for (const auto& u : utterances) {
        clean.insert(clean.end(), kRate * 6 / 10, 0.0f);
        const auto f = to_float(u);
        clean.insert(clean.end(), f.begin(), f.end());
    }
    clean.insert(clean.end(), kRate * 6 / 10, 0.0f);
    const std::size_t speech_end = clean.size();
    clean.insert(clean.end(), 3 * kRate, 0.0f);
    clean.resize(clean.size() / kFrame * kFrame);
    const std::size_t frames = clean.size() / kFrame;

    std::vector<double> frame_power(frames);
    double peak = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        frame_power[f] = mean_power(&clean[f * kFrame], kFrame);
        peak = std::max(peak, frame_power[f]);
    }
    LabelledClip clip;
    clip.speech.resize(frames);
    double speech_power = 0.0;
    std::size_t speech_frames = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        clip.speech[f] = frame_power[f] >= peak * 1e-3;
        if (clip.speech[f]) {
            speech_power += frame_power[f];
            ++speech_frames;
        }
    }
    speech_power /= static_cast<double>(std::max<std::size_t>(speech_frames, 1));

    const auto noise_f = to_float(noise);
    const double noise_power = mean_power(noise_f.data(), noise_f.size());
    const double level_db = snr_db.value_or(20.0);
    const double gain =
        noise_power > 0.0 ? std::sqrt(speech_power / noise_power / std::pow(10.0, level_db / 10.0)) : 0.0;
    // Noise under the speech only for a noisy clip; the noise-only tail always.
    const std::size_t noise_from = snr_db ? kRate : speech_end;
    clip.mixture.resize(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        float v = clean[i];
        if (i >= noise_from && !noise_f.empty()) v += static_cast<float>(gain) * noise_f[i % noise_f.size()];
        clip.mixture[i] = to_pcm16(v);
    }
    return clip;
}

// Fixed sentences and voices: several speakers, both sexes, two accents.
inline const std::vector<std::pair<std::string, std::string>>& corpus_lines() {
    static const std::vector<std::pair<std::string, std::string>> lines = {
        {"en-us", "Let us review the quarterly numbers before the call ends."},
        {"en-gb", "I think we should move the launch to next Thursday."},
        {"en-us+f3", "Could you share your screen so everyone can follow along?"},
        {"en-gb-scotland", "The design review found three problems with the new layout."},
        {"en+f2", "Thanks everyone, I will send the notes after this meeting."},
    };
    return lines;
}

}  // namespace norvalis::audio::testing
