// Quality and speed of the voice detector and the echo canceller on speech made with
// espeak-ng and noise made with sox.

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "norvalis/audio/aec.hpp"
#include "norvalis/audio/voice_detector.hpp"
#include "speech_corpus.hpp"

#ifdef NORVALIS_HAVE_SPEEXDSP
#include <speex/speex_echo.h>
#endif

namespace activity = norvalis::audio::activity;
namespace aec = norvalis::audio::aec;
namespace t = norvalis::audio::testing;

namespace {

// Built on first use and shared by both benchmarks.
t::SpeechCorpus& corpus() {
    static t::SpeechCorpus c;
    return c;
}

// ---- voice detector accuracy per SNR ----

struct VadMaterial {
    // One recording per corpus line, at 16 kHz.
    std::vector<std::vector<std::int16_t>> utterances;
    std::vector<std::int16_t> white, pink;
};

// The static is filled by a lambda that runs once, so speech and noise are made outside the timed
// loop and reused for each noise level.
const VadMaterial& vad_material() {
    static const VadMaterial m = [] {
        VadMaterial v;
        for (const auto& [voice, text] : t::corpus_lines())
            v.utterances.push_back(corpus().utterance(voice, text, 16000));
        v.white = corpus().noise("whitenoise", 4.0, 16000);
        v.pink = corpus().noise("pinknoise", 4.0, 16000);
        return v;
    }();
    return m;
}

// Keyed by the printed label, so a repeated run replaces its entry. main prints in text order: 10
// dB, 20 dB, 5 dB, clean.
std::map<std::string, double>& vad_results() {
    static std::map<std::string, double> r;
    return r;
}

// Gives the share of 256-sample frames (16 ms at 16 kHz) on which detector and label agree: 90 of
// 100 gives 0.9. Needs at least one label and 256 mixture samples per label. The detector is new
// for each clip, so nothing learned on one carries over to the next.
double frame_accuracy(const t::LabelledClip& clip) {
    activity::PitchEnergyVoiceDetector vad;
    std::size_t right = 0;
    for (std::size_t f = 0; f < clip.speech.size(); ++f) {
        std::span<const std::int16_t, 256> frame(clip.mixture.data() + f * 256, 256);
        // The comparison adds 1 when both sides agree, so a silent frame scored below 0.5 counts
        // as much as a speech frame scored above it.
        right += (vad.score(frame) >= 0.5f) == clip.speech[f];
    }
    return static_cast<double>(right) / static_cast<double>(clip.speech.size());
}

void BM_VoiceDetectorAccuracy(benchmark::State& state) {
    const auto& m = vad_material();
    // A negative argument stands for no added noise, which is how the -1 registered below becomes
    // the clean case.
    const std::optional<double> snr = state.range(0) < 0 ? std::nullopt : std::optional<double>(state.range(0));
    if (m.white.empty() || m.pink.empty()) {
        state.SkipWithError("espeak-ng or sox missing");
        return;
    }
    const auto white = t::make_clip(m.utterances, m.white, snr);
    const auto pink = t::make_clip(m.utterances, m.pink, snr);
    double accuracy = 0.0;
    for (auto _ : state) {
        accuracy = 0.5 * (frame_accuracy(white) + frame_accuracy(pink));
        benchmark::DoNotOptimize(accuracy);
    }
    state.counters["accuracy"] = accuracy;
    const double audio_s = static_cast<double>(white.mixture.size()) / 16000.0;
    // Twice the white clip, because each iteration scores both clips; the pink one is taken to be
    // equally long.
    state.counters["audio_s"] = 2 * audio_s;
    vad_results()[snr ? std::to_string(static_cast<int>(*snr)) + " dB" : std::string("clean")] = accuracy;
}
BENCHMARK(BM_VoiceDetectorAccuracy)->Arg(-1)->Arg(20)->Arg(10)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- echo canceller against speexdsp ----

constexpr std::uint32_t kRate = 24000;
// 24000 * 40 / 1000 = 960 samples.
constexpr std::size_t kEchoDelay = kRate * 40 / 1000;

// The four vectors have equal length, and one index means the same moment in each of them.
struct EchoScene {
    std::vector<float> far;      // reference (system audio)
    std::vector<float> capture;  // microphone: echo + near-end speech + noise
    std::vector<float> echo;     // the echo part alone
    std::vector<bool> near_active;
};

// Built once, in a fixed order: the far end sets the length, the echo is derived from it, and the
// capture starts as a copy of the echo before near-end speech and noise are added. The echo vector
// thus stays free of both, as erle_db needs.
const EchoScene& echo_scene() {
    static const EchoScene s = [] {
        EchoScene e;
        for (int round = 0; round < 3; ++round) {
            for (const auto& [voice, text] : t::corpus_lines()) {
                const auto u = t::to_float(corpus().utterance(voice, text, kRate));
                e.far.insert(e.far.end(), u.begin(), u.end());
                // A fifth of a second of silence, 4800 samples, follows each utterance.
                e.far.insert(e.far.end(), kRate / 5, 0.0f);
            }
        }
        const auto near_voice = t::to_float(corpus().utterance("en-us+f2", "Sorry, can I add one thing here?", kRate));
        // echo path: 40 ms late, low-passed and attenuated, with a weak late reflection
        e.echo.assign(e.far.size(), 0.0f);
        float lp = 0.0f;
        // Starting at the delay keeps the unsigned index below from wrapping; the first 960 echo
        // samples stay zero.
        for (std::size_t i = kEchoDelay; i < e.far.size(); ++i) {
            // A one-pole low-pass that moves 45 percent of the way to the input per sample. A step
            // from 0 to 1 gives 0.45, then 0.6975, and the next line halves that.
            lp += 0.45f * (e.far[i - kEchoDelay] - lp);
            float v = 0.5f * lp;
            // The reflection comes 1200 samples (50 ms) after the direct echo, 90 ms after the far
            // end. The condition keeps its index from wrapping.
            if (i >= kEchoDelay + 1200) v += 0.12f * e.far[i - kEchoDelay - 1200];
            e.echo[i] = v;
        }
        e.capture = e.echo;
        e.near_active.assign(e.far.size(), false);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.0005f);
        // double talk: near-end speech every 8 s from 6 s on
        for (std::size_t start = 6 * kRate; !near_voice.empty() && start + near_voice.size() < e.far.size();
             start += 8 * kRate) {
            for (std::size_t i = 0; i < near_voice.size(); ++i) {
                e.capture[start + i] += 0.6f * near_voice[i];
                // Marked per sample and by the level before the 0.6 gain, so pauses within the
                // line read as inactive.
                e.near_active[start + i] = std::fabs(near_voice[i]) > 1e-3f;
            }
        }
        for (auto& v : e.capture) v += noise(rng);
        return e;
    }();
    return s;
}

// ERLE over the echo-only part after convergence (from 4 s on, outside double talk
// and its surroundings).
double erle_db(const EchoScene& s, const std::vector<float>& out) {
    double in = 0.0, left = 0.0;
    // Half a second, 12000 samples, kept out on account of near-end speech.
    const std::size_t guard = kRate / 2;
    std::size_t last_near = 0;
    bool seen_near = false;
    for (std::size_t i = 0; i < std::min(out.size(), s.capture.size()); ++i) {
        if (s.near_active[i]) {
            last_near = i;
            seen_near = true;
        }
        // Leaves out the first 96000 samples, where the canceller is still adapting, and the half
        // second after the latest near-end sample.
        if (i < 4 * kRate || (seen_near && i - last_near < guard)) continue;
        // Drops a sample when the one half a second later carries near-end speech; the bound keeps
        // that look ahead inside the vector.
        if (i + guard < s.near_active.size() && s.near_active[i + guard]) continue;
        in += double(s.echo[i]) * s.echo[i];
        // The output still contains the capture's noise while the echo above does not, so noise
        // left in the output lowers the figure.
        left += double(out[i]) * out[i];
    }
    // A hundredth of the echo energy left over gives 20 dB. An output without energy reports 0,
    // which avoids a division by zero.
    return left > 0.0 ? 10.0 * std::log10(in / left) : 0.0;
}

struct EchoResult {
    double erle = 0.0;
    double ms_per_audio_s = 0.0;  // fastest run
};
std::map<std::string, EchoResult>& echo_results() {
    static std::map<std::string, EchoResult> r;
    return r;
}
// One entry per iteration, our time over speexdsp's. Stays empty in a build without speexdsp.
std::vector<double>& paired_ratios() {
    static std::vector<double> r;
    return r;
}

// Overwritten by each run_ours, so main prints the state after the last run, or the defaults if
// that benchmark was filtered out.
aec::AecDiagnostics& last_diagnostics() {
    static aec::AecDiagnostics d;
    return d;
}

// CPU time of the calling thread: time the scheduler gave to other work does not count.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Our canceller as the recording runtime drives it: 20 ms chunks, reference first.
double run_ours(const EchoScene& s, std::vector<float>& out) {
    // A new canceller per run, so each run has to find the delay and adapt from scratch. It is
    // made before the clock starts, which leaves setup out of the figure. The result is
    // dereferenced unchecked, so the rate must be one that create accepts.
    auto c = *aec::EchoCanceller::create(kRate);
    out.clear();
    out.reserve(s.capture.size());
    const double t0 = thread_seconds();
    for (std::size_t at = 0; at < s.capture.size(); at += 480) {
        // The last chunk may be shorter than 480 samples.
        const std::size_t n = std::min<std::size_t>(480, s.capture.size() - at);
        c.push_reference({s.far.data() + at, n});
        const auto piece = c.process_capture({s.capture.data() + at, n});
        out.insert(out.end(), piece.begin(), piece.end());
    }
    // Output still held back comes out here and is timed as well. Without it the end of the
    // capture could be missing from the ERLE sum.
    const auto tail = c.finish();
    out.insert(out.end(), tail.begin(), tail.end());
    const double seconds = thread_seconds() - t0;
    last_diagnostics() = c.diagnostics();
    return seconds;
}

#ifdef NORVALIS_HAVE_SPEEXDSP
// speexdsp with the same frame (256) and filter length (120 ms), on 16-bit samples.
double run_speex(const std::vector<std::int16_t>& far, const std::vector<std::int16_t>& cap,
                 std::vector<std::int16_t>& res) {
    constexpr int kFrame = 256;
    // 24000 * 120 / 1000 gives a filter of 2880 samples. As with ours, the setup is not timed.
    SpeexEchoState* st = speex_echo_state_init(kFrame, kRate * 120 / 1000);
    int rate = kRate;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    const double t0 = thread_seconds();
    // Takes whole frames only, so up to 255 samples at the end are not processed and keep the
    // zeros res was created with. far and res must be at least as long as cap.
    for (std::size_t at = 0; at + kFrame <= cap.size(); at += kFrame) {
        // The library takes the microphone signal first and the far end second; swapped, it would
        // try to cancel the wrong one.
        speex_echo_cancellation(st, cap.data() + at, far.data() + at, res.data() + at);
    }
    const double seconds = thread_seconds() - t0;
    speex_echo_state_destroy(st);
    return seconds;
}
#endif

// Runs of ours and of speexdsp alternate, so that both meet the same load on the
// machine; each figure is the fastest run, the one least disturbed by other work.
void BM_EchoCancellers(benchmark::State& state) {
    const auto& s = echo_scene();
    if (s.far.empty()) {
        state.SkipWithError("espeak-ng or sox missing");
        return;
    }
    const double audio_s = static_cast<double>(s.capture.size()) / kRate;
    std::vector<float> out;
    // Larger than a real run could take, so the first run replaces it.
    double ours = 1e300;
#ifdef NORVALIS_HAVE_SPEEXDSP
    std::vector<std::int16_t> far(s.far.size()), cap(s.capture.size()), res(s.capture.size());
    // Converted ahead of the loop and outside the clocks in the run functions, so speexdsp is not
    // charged for the change of format.
    for (std::size_t i = 0; i < far.size(); ++i) far[i] = t::to_pcm16(s.far[i]);
    for (std::size_t i = 0; i < cap.size(); ++i) cap[i] = t::to_pcm16(s.capture[i]);
    double speex = 1e300;
    // The library may call this function more than once, and ratios from an earlier call must not
    // mix with these.
    paired_ratios().clear();
#endif
    for (auto _ : state) {
        const double mine = run_ours(s, out);
        ours = std::min(ours, mine);
#ifdef NORVALIS_HAVE_SPEEXDSP
        const double theirs = run_speex(far, cap, res);
        speex = std::min(speex, theirs);
        // Pairs two runs made back to back, so a slow spell of the machine tends to affect both
        // sides of the ratio.
        paired_ratios().push_back(mine / theirs);
#endif
    }
    // Turns CPU time into milliseconds per second of audio: 0.5 s spent on 100 s of audio gives 5.
    // The ERLE comes from the last run's output, the time from the fastest.
    const auto record = [&](const std::string& name, const std::vector<float>& output, double seconds) {
        const EchoResult r{erle_db(s, output), 1000.0 * seconds / audio_s};
        state.counters[name + "_erle_db"] = r.erle;
        state.counters[name + "_ms_per_audio_s"] = r.ms_per_audio_s;
        echo_results()[name] = r;
    };
    record("norvalis", out, ours);
#ifdef NORVALIS_HAVE_SPEEXDSP
    std::vector<float> theirs(res.size());
    // Back to the scale of the float echo, since erle_db compares the energies of the two
    // directly.
    for (std::size_t i = 0; i < res.size(); ++i) theirs[i] = static_cast<float>(res[i]) / 32768.0f;
    record("speexdsp", theirs, speex);
#endif
}
BENCHMARK(BM_EchoCancellers)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Only a warning: the run goes on, and the benchmarks decide for themselves whether to skip.
    if (!t::SpeechCorpus::tools_available()) std::fprintf(stderr, "espeak-ng and sox are needed\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nvoice detector frame accuracy at threshold 0.5 (goal: >= 0.9 at 10 dB)\n");
    for (const auto& [name, acc] : vad_results()) std::printf("  %-6s %.3f\n", name.c_str(), acc);

    std::printf(
        "\necho canceller, 40 ms echo path with double talk, thread CPU time of the fastest run "
        "(goal: ERLE >= 20 dB, >= 100x real time)\n");
    for (const auto& [name, r] : echo_results()) {
        // 4 ms per second of audio prints as 250x. A zero time prints 0x, not a division by zero.
        std::printf("  %-9s ERLE %6.1f dB   %7.3f ms per second of audio (%.0fx real time)\n", name.c_str(), r.erle,
                    r.ms_per_audio_s, r.ms_per_audio_s > 0 ? 1000.0 / r.ms_per_audio_s : 0.0);
    }
    const auto& d = last_diagnostics();
    // A missing delay prints as -1.
    std::printf("  norvalis delay %s at %lld samples (echo at %zu + one block), reacquisitions %llu, moves %llu\n",
                d.delay_status.c_str(), d.delay_samples ? static_cast<long long>(*d.delay_samples) : -1LL, kEchoDelay,
                static_cast<unsigned long long>(d.reacquisitions), static_cast<unsigned long long>(d.tracking_moves));
    const auto ours = echo_results().find("norvalis");
    const auto speex = echo_results().find("speexdsp");
    // Looked up with find so that no empty entry is created. The comparison is left out when
    // either result is absent, as in a build without speexdsp.
    if (ours != echo_results().end() && speex != echo_results().end() && speex->second.ms_per_audio_s > 0) {
        // Sorts a copy for the median. Nine iterations give an odd count, so index 4 is the true
        // middle.
        auto ratios = paired_ratios();
        std::sort(ratios.begin(), ratios.end());
        std::printf(
            "  time ratio norvalis / speexdsp: %.2f fastest against fastest, %.2f median of %zu paired runs "
            "(goal: <= 1.0)\n",
            ours->second.ms_per_audio_s / speex->second.ms_per_audio_s,
            ratios.empty() ? 0.0 : ratios[ratios.size() / 2], ratios.size());
        // A positive difference means that ours removed more of the echo.
        std::printf("  ERLE difference norvalis - speexdsp: %+.1f dB (goal: >= +5 dB)\n",
                    ours->second.erle - speex->second.erle);
    }
    return 0;
}
