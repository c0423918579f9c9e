#include "norvalis/audio/voice_detector.hpp"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/audio/activity.hpp"
#include "speech_corpus.hpp"

namespace activity = norvalis::audio::activity;
namespace t = norvalis::audio::testing;

namespace {

double frame_accuracy(const t::LabelledClip& clip) {
    activity::PitchEnergyVoiceDetector vad;
    std::size_t right = 0;
    for (std::size_t f = 0; f < clip.speech.size(); ++f) {
        std::span<const std::int16_t, 256> frame(clip.mixture.data() + f * 256, 256);
        const float p = vad.score(frame);
        EXPECT_TRUE(p >= 0.0f && p <= 1.0f);
        right += (p >= 0.5f) == clip.speech[f];
    }
    return static_cast<double>(right) / static_cast<double>(clip.speech.size());
}

class VoiceDetectorSpeech : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!t::SpeechCorpus::tools_available()) return;
        corpus_ = new t::SpeechCorpus();
        for (const auto& [voice, text] : t::corpus_lines()) {
            utterances_.push_back(corpus_->utterance(voice, text, 16000));
        }
        white_ = corpus_->noise("whitenoise", 4.0, 16000);
        pink_ = corpus_->noise("pinknoise", 4.0, 16000);
    }
    static void TearDownTestSuite() {
        delete corpus_;
        corpus_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(t::SpeechCorpus::tools_available()) << "espeak-ng and sox are needed";
        for (const auto& u : utterances_) ASSERT_FALSE(u.empty()) << "espeak-ng produced nothing";
        ASSERT_FALSE(white_.empty());
        ASSERT_FALSE(pink_.empty());
    }

    static inline t::SpeechCorpus* corpus_ = nullptr;
    static inline std::vector<std::vector<std::int16_t>> utterances_;
    static inline std::vector<std::int16_t> white_;
    static inline std::vector<std::int16_t> pink_;
};

}  // namespace

TEST_F(VoiceDetectorSpeech, SeparatesCleanAndTwentyDecibelSpeechFromNoiseAndSilence) {
    struct Case {
        const char* name;
        const std::vector<std::int16_t>* noise;
        std::optional<double> snr_db;
    };
    const Case cases[] = {
        {"clean, white noise tail", &white_, std::nullopt},
        {"clean, pink noise tail", &pink_, std::nullopt},
        {"20 dB white noise", &white_, 20.0},
        {"20 dB pink noise", &pink_, 20.0},
    };
    for (const auto& c : cases) {
        const auto clip = t::make_clip(utterances_, *c.noise, c.snr_db);
        const double accuracy = frame_accuracy(clip);
        std::printf("[ accuracy ] %s: %.3f\n", c.name, accuracy);
        EXPECT_GE(accuracy, 0.85) << c.name;
    }
}

TEST(VoiceDetector, ScoresSilenceZeroAndForgetsStateOnReset) {
    activity::PitchEnergyVoiceDetector vad;
    std::array<std::int16_t, 256> silence{};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(vad.score(silence), 0.0f);

    // A steady 150 Hz harmonic tone after silence reads as voiced; after a reset the
    // hangover is gone, so silence scores zero again at once.
    std::array<std::int16_t, 256> tone{};
    std::size_t n = 0;
    float last = 0.0f;
    for (int f = 0; f < 20; ++f) {
        for (auto& s : tone) {
            const double ph = 2.0 * 3.14159265358979 * 150.0 * static_cast<double>(n++) / 16000.0;
            s = static_cast<std::int16_t>(6000.0 * (std::sin(ph) + 0.5 * std::sin(2 * ph) + 0.3 * std::sin(3 * ph)));
        }
        last = vad.score(tone);
    }
    EXPECT_GE(last, 0.5f);
    vad.reset();
    EXPECT_EQ(vad.score(silence), 0.0f);
}

TEST_F(VoiceDetectorSpeech, ActivityDetectorHearsSpeechAt24kHzButNotNoise) {
    // The journal rate is 24 kHz: the detector resamples to 16 kHz before scoring.
    std::vector<std::int16_t> speech;
    for (const auto& [voice, text] : t::corpus_lines()) {
        const auto u = corpus_->utterance(voice, text, 24000);
        ASSERT_FALSE(u.empty());
        speech.insert(speech.end(), u.begin(), u.end());
        speech.insert(speech.end(), 24000 / 2, 0);
    }
    const auto noise = corpus_->noise("whitenoise", static_cast<double>(speech.size()) / 24000.0, 24000);
    ASSERT_FALSE(noise.empty());

    struct Case {
        const char* name;
        const std::vector<std::int16_t>* pcm;
        bool speech;
    };
    const Case cases[] = {{"speech", &speech, true}, {"white noise", &noise, false}};
    for (const auto& c : cases) {
        auto detector = *activity::ActivityDetector::create(24000, true, true);
        detector.reset_tallies(0);
        std::uint64_t at = 0;
        for (std::size_t i = 0; i + 480 <= c.pcm->size(); i += 480) {
            std::vector<std::uint8_t> bytes(960);
            for (std::size_t k = 0; k < 480; ++k) {
                const auto u = static_cast<std::uint16_t>((*c.pcm)[i + k]);
                bytes[2 * k] = static_cast<std::uint8_t>(u & 0xFF);
                bytes[2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
            }
            at += 20;
            ASSERT_TRUE(detector.process(activity::kMicrophoneLane, bytes, at, false).has_value());
        }
        const auto snap = detector.snapshot(at);
        EXPECT_TRUE(snap.last_signal_at.has_value()) << c.name;
        EXPECT_EQ(snap.last_speech_at.has_value(), c.speech) << c.name;
    }
}
