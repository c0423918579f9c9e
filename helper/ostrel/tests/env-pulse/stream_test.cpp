// The helper against a real PulseAudio daemon (the test peer: null sink
// "nv_speakers", 48000 Hz stereo, the default sink): probes, the stream's
// lines and stop, and what it hears when something plays.

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "norvalis/support/testing/tree_path.hpp"

namespace ostrel_test {
namespace {

std::vector<float> pcm16ToFloat(const std::string& bytes, std::size_t offset = 0) {
    std::vector<float> out((bytes.size() - offset) / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t sample;
        std::memcpy(&sample, bytes.data() + offset + 2 * i, 2);
        out[i] = static_cast<float>(sample) / 32768.0f;
    }
    return out;
}

// The samples of a 16-bit PCM WAV file, channels averaged.
std::vector<float> readWav(const std::string& path, std::uint32_t* rate = nullptr) {
    const std::string bytes = readFile(path);
    std::size_t at = 12;
    std::uint16_t channels = 1;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (id == "fmt ") {
            std::memcpy(&channels, bytes.data() + at + 10, 2);
            if (rate) std::memcpy(rate, bytes.data() + at + 12, 4);
        } else if (id == "data") {
            const auto samples = pcm16ToFloat(bytes.substr(at + 8, std::min<std::size_t>(size, bytes.size() - at - 8)));
            std::vector<float> mono(samples.size() / channels);
            for (std::size_t i = 0; i < mono.size(); ++i) {
                float sum = 0;
                for (std::size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
                mono[i] = sum / static_cast<float>(channels);
            }
            return mono;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// A 48000 Hz stereo 16-bit tone.
void writeToneWav(const std::string& path, double frequency, double amplitude, double seconds) {
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::string data;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * frequency * i / rate)));
        for (int c = 0; c < 2; ++c) data.append(reinterpret_cast<const char*>(&sample), 2);
    }
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << u32(36 + static_cast<std::uint32_t>(data.size())) << "WAVE"
        << "fmt " << u32(16) << u16(1) << u16(2) << u32(rate) << u32(rate * 4) << u16(4) << u16(16) << "data"
        << u32(static_cast<std::uint32_t>(data.size())) << data;
}

void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = 2 * std::numbers::pi / static_cast<double>(length) * (inverse ? 1 : -1);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += length) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + length / 2] * w;
                a[i + k] = u + v;
                a[i + k + length / 2] = u - v;
                w *= step;
            }
        }
    }
}

// The normalised correlation of `reference` with `signal` at the lag where
// they agree best.
double bestCorrelation(const std::vector<float>& reference, const std::vector<float>& signal) {
    std::size_t n = 1;
    while (n < reference.size() + signal.size()) n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    for (std::size_t i = 0; i < signal.size(); ++i) a[i] = signal[i];
    for (std::size_t i = 0; i < reference.size(); ++i) b[i] = reference[i];
    fft(a, false);
    fft(b, false);
    for (std::size_t i = 0; i < n; ++i) a[i] *= std::conj(b[i]);
    fft(a, true);
    std::size_t lag = 0;
    for (std::size_t i = 0; i + reference.size() <= signal.size(); ++i) {
        if (a[i].real() > a[lag].real()) lag = i;
    }
    double cross = 0, referenceEnergy = 0, signalEnergy = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        cross += static_cast<double>(reference[i]) * signal[lag + i];
        referenceEnergy += static_cast<double>(reference[i]) * reference[i];
        signalEnergy += static_cast<double>(signal[lag + i]) * signal[lag + i];
    }
    return cross / std::sqrt(referenceEnergy * signalEnergy);
}

double goertzelPower(const std::vector<float>& samples, double frequency, double rate) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double previous = 0, beforePrevious = 0;
    for (const float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

class OstrelOnPulse : public ::testing::Test {
protected:
    TempDir dir;

    std::unique_ptr<Child> startStream(bool toPipe = false, std::vector<std::string> moreFlags = {}) {
        Launch launch{{norvalis::support::testing::tree_path(OSTREL_PATH), "--stream"}, {}, toPipe};
        launch.argv.insert(launch.argv.end(), moreFlags.begin(), moreFlags.end());
        auto child = spawnChild(dir, launch);
        EXPECT_TRUE(child);
        if (child) {
            EXPECT_TRUE(child->waitForError("[ostrel] captureTimeline", 20s)) << child->err();
        }
        return child;
    }

    // A stream that heard a 1 kHz tone of amplitude 0.25 play to its end.
    std::unique_ptr<Child> streamAToneOf(double seconds) {
        const std::string tone = dir.file("tone.wav");
        writeToneWav(tone, 1000, 0.25, seconds);
        auto child = startStream();
        if (child) play(tone);
        return child;
    }

    void play(const std::string& wav) {
        auto player = spawnChild(dir, Launch{{"/usr/bin/paplay", wav}});
        ASSERT_TRUE(player);
        ASSERT_TRUE(player->waitFor(30s));
        ASSERT_TRUE(player->exitedWith(0)) << player->err();
    }

    std::vector<float> stopAndCollect(Child& child) {
        std::this_thread::sleep_for(300ms);  // the tail of the sound passes the monitor
        child.signal(SIGTERM);
        EXPECT_TRUE(child.waitFor(10s));
        EXPECT_TRUE(child.exitedWith(0)) << child.err();
        return pcm16ToFloat(child.out());
    }
};

TEST_F(OstrelOnPulse, TheProbeAnswersWhetherTheMonitorMayBeTapped) {
    const struct {
        std::vector<std::string> flags;
        std::vector<std::string> environment;
        std::string outPrefix;
        int status;
    } cases[] = {
        {{"--check"}, {}, "{\"granted\":true,\"requested\":false}\n", 0},
        {{"--check", "--request"}, {}, "{\"granted\":true,\"requested\":true}\n", 0},
        {{}, {}, "{\"granted\":true,\"requested\":false}\n", 0},
        // Look-alikes of flags are not flags: a probe with IO.
        {{"--stream=1", "--CHECK", "self-test-handoff", "--request=no"},
         {},
         "{\"granted\":true,\"requested\":false}\n",
         0},
        {{"--check"},
         {"PULSE_SERVER=unix:" + dir.file("dead-socket")},
         "{\"failureKind\":\"capture-setup\",\"granted\":false,\"message\":\"Unable to read default output device: ",
         1},
    };
    for (const auto& c : cases) {
        Launch launch{{norvalis::support::testing::tree_path(OSTREL_PATH)}, c.environment};
        launch.argv.insert(launch.argv.end(), c.flags.begin(), c.flags.end());
        auto child = spawnChild(dir, launch);
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->waitFor(20s));
        EXPECT_TRUE(child->exitedWith(c.status)) << c.outPrefix;
        EXPECT_EQ(child->out().substr(0, c.outPrefix.size()), c.outPrefix) << child->out();
        if (c.status == 0) {
            EXPECT_EQ(child->out(), c.outPrefix);
            EXPECT_EQ(lines(child->err()).size(), 3u) << child->err();
        } else {
            EXPECT_EQ(child->err(), "");
            EXPECT_TRUE(child->out().ends_with("\",\"requested\":false}\n")) << child->out();
        }
    }
}

TEST_F(OstrelOnPulse, StreamingAnnouncesItsFormatAndStopsCleanlyOnTerminationSignals) {
    const struct {
        std::vector<int> signals;
        std::vector<std::string> moreFlags;  // the probe's flags do not change a stream
    } cases[] = {{{SIGTERM}, {}}, {{SIGINT, SIGTERM}, {"--check", "--request"}}};
    for (const auto& [signals, moreFlags] : cases) {
        auto child = startStream(false, moreFlags);
        ASSERT_TRUE(child);
        std::this_thread::sleep_for(200ms);
        for (const int number : signals) child->signal(number);
        ASSERT_TRUE(child->waitFor(10s));
        EXPECT_TRUE(child->exitedWith(0)) << child->err();

        const auto err = lines(child->err());
        ASSERT_GE(err.size(), 7u) << child->err();
        EXPECT_TRUE(std::regex_match(
            err[0], std::regex(R"(\[ostrel\] outputDevice selector=default-output name=.+ uid=nv_speakers)")))
            << err[0];
        EXPECT_TRUE(err[1].starts_with("[ostrel] asbd sampleRate=48000.0 formatID=1819304813 ")) << err[1];
        EXPECT_EQ(err[2], "[ostrel] decoder=raw-float-pcm reason=preserve-multichannel-tap-layout");
        EXPECT_EQ(err[3],
                  "[ostrel] format sampleRate=48000.0 channels=2 interleaved=true decoder=raw-float-pcm minFrames=128 "
                  "maxFrames=4096 queueCapacity=256");
        EXPECT_EQ(err[4], "[ostrel] selectedBufferSource=input alternateOutputDiagnostics=enabled");
        std::smatch host;
        ASSERT_TRUE(std::regex_match(err[5], host, std::regex(R"(\[ostrel\] captureTimeline hostTime=(\d+))")))
            << err[5];
        EXPECT_NE(host[1].str(), "0");
        EXPECT_TRUE(std::regex_match(
            err.back(),
            std::regex(R"(\[ostrel\] callbackWork callbacks=\d+ workerWrites=\d+ workerIdleWakeups=\d+ failure=0)")))
            << err.back();
        const std::string out = child->out();
        EXPECT_GT(out.size(), 0u);
        EXPECT_EQ(out.size() % 2, 0u);
    }
}

// The stream asks for 20 ms fragments. The server sends each fragment
// period's frames in packets cut at the memory blocks of what plays, not at
// fragments; the helper passes them on as one callback of at least a
// fragment (960 frames here), not one per packet, so the writer wakes once
// per period. Measured over callbacks 201 to 400,
// while the tone plays; a stalled stream may send a part alone, hence the
// margin.
TEST_F(OstrelOnPulse, CallbacksCarryWholeFragmentsWhileAToneSplitsThePackets) {
    // 400 callbacks of 20 ms take 8 s: the tone lasts longer.
    auto child = streamAToneOf(10);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->waitForError("[ostrel] callbackStats count=400 ", 30s)) << child->err();
    child->signal(SIGTERM);
    ASSERT_TRUE(child->waitFor(10s));
    EXPECT_TRUE(child->exitedWith(0)) << child->err();

    const std::string err = child->err();
    const auto averageAt = [&](int count) {
        std::smatch match;
        const std::regex line("callbackStats count=" + std::to_string(count) + " avgFrames=([0-9.]+) ");
        return std::regex_search(err, match, line) ? std::stod(match[1].str()) : 0.0;
    };
    const double framesFrom201To400 = 400 * averageAt(400) - 200 * averageAt(200);
    EXPECT_GE(framesFrom201To400 / 200, 0.9 * 960) << err;
}

TEST_F(OstrelOnPulse, APlayedToneArrivesAtItsLevelAndFrequency) {
    auto child = streamAToneOf(1.5);
    ASSERT_TRUE(child);
    const auto captured = stopAndCollect(*child);

    // The loud part of the capture, without its first and last 100 ms.
    std::size_t first = captured.size(), last = 0;
    for (std::size_t i = 0; i < captured.size(); ++i) {
        if (std::fabs(captured[i]) > 0.1f) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first + 48000, last) << "less than a second of tone was captured";
    const std::vector<float> steady(captured.begin() + first + 4800, captured.begin() + last - 4800);
    double energy = 0;
    for (const float s : steady) energy += static_cast<double>(s) * s;
    const double amplitude = std::sqrt(energy / steady.size()) * std::numbers::sqrt2;
    EXPECT_NEAR(20 * std::log10(amplitude / 0.25), 0.0, 1.0) << "amplitude " << amplitude;

    const double tonePower = goertzelPower(steady, 1000, 48000);
    for (double f = 100; f <= 6000; f += 100) {
        if (f != 1000) {
            EXPECT_LT(goertzelPower(steady, f, 48000) * 100, tonePower) << f << " Hz";
        }
    }
}

TEST_F(OstrelOnPulse, SpeechArrivesIntact) {
    const std::string speech = dir.file("speech.wav");
    const std::string reference = dir.file("speech-48k.wav");
    const std::string played = dir.file("speech-played.wav");
    auto synth = spawnChild(dir, Launch{{"/usr/bin/espeak-ng", "-w", speech,
                                         "The quarterly review moves to Thursday afternoon at three."}});
    ASSERT_TRUE(synth && synth->waitFor(30s) && synth->exitedWith(0));
    auto resample = spawnChild(dir, Launch{{"/usr/bin/sox", speech, "-r", "48000", "-c", "1", reference}});
    ASSERT_TRUE(resample && resample->waitFor(30s) && resample->exitedWith(0)) << resample->err();
    // The server renders ahead of a new stream and the monitor has passed on
    // that time already, so the first ~200 ms of any new playback never reach
    // a monitor (parec loses them too): the sentence is played after half a
    // second of silence.
    auto pad = spawnChild(dir, Launch{{"/usr/bin/sox", speech, played, "pad", "0.5", "0"}});
    ASSERT_TRUE(pad && pad->waitFor(30s) && pad->exitedWith(0)) << pad->err();
    std::uint32_t rate = 0;
    const auto expected = readWav(reference, &rate);
    ASSERT_EQ(rate, 48000u);
    ASSERT_GT(expected.size(), 48000u);

    auto child = startStream();
    ASSERT_TRUE(child);
    play(played);
    const auto captured = stopAndCollect(*child);
    ASSERT_GT(captured.size(), expected.size());
    EXPECT_GE(bestCorrelation(expected, captured), 0.9);
}

// A daemon of the test's own (the peer's script, in a directory of its own),
// which the test may kill or freeze under a running stream.
class OwnPulseDaemon {
public:
    OwnPulseDaemon() { started = script("start") == 0; }
    ~OwnPulseDaemon() {
        signal(SIGCONT);
        script("stop");
    }

    std::vector<std::string> environment() const {
        return {"PULSE_SERVER=unix:" + dir.file("native"), "PULSE_CLIENTCONFIG=" + dir.file("client.conf"),
                "PULSE_COOKIE=" + dir.file("cookie")};
    }

    void signal(int number) const {
        const std::string pid = readFile(dir.file("pulseaudio.pid"));
        if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), number);
    }

    bool started = false;

private:
    int script(const std::string& action) const {
        return std::system((norvalis::support::testing::tree_path(NORVALIS_PEER_SCRIPTS_DIR) + "/peer-pulse.sh " +
                            action + " " + dir.path + " >/dev/null 2>&1")
                               .c_str());
    }

    TempDir dir;
};

TEST_F(OstrelOnPulse, ALostSoundServerEndsTheStreamAsAFailureAndTerminationStaysPrompt) {
    const struct {
        const char* what;
        int signal;
        bool terminate;  // the helper is sent SIGTERM after the server's signal
    } cases[] = {
        // The server dies: the helper notices by itself.
        {"killed", SIGKILL, false},
        // The server freezes: nothing arrives and nothing answers; SIGTERM
        // must still end the helper promptly, and the stop it could not
        // confirm is a failure too.
        {"frozen", SIGSTOP, true},
    };
    for (const auto& c : cases) {
        OwnPulseDaemon daemon;
        ASSERT_TRUE(daemon.started) << c.what;
        auto child = spawnChild(
            dir, Launch{{norvalis::support::testing::tree_path(OSTREL_PATH), "--stream"}, daemon.environment()});
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->waitForError("[ostrel] captureTimeline", 20s)) << child->err();
        std::this_thread::sleep_for(200ms);
        daemon.signal(c.signal);
        if (c.terminate) {
            std::this_thread::sleep_for(300ms);
            child->signal(SIGTERM);
        }
        // Before, the stream outlived a killed server and a frozen one held
        // SIGTERM up for about a minute; both then reported success.
        ASSERT_TRUE(child->waitFor(5s)) << c.what << ": still running";
        EXPECT_TRUE(child->exitedWith(1)) << c.what << "\n" << child->err();
        const auto err = lines(child->err());
        ASSERT_GE(err.size(), 2u) << c.what;
        EXPECT_TRUE(std::regex_match(err.back(),
                                     std::regex(R"(\[ostrel\] stream failed: System audio server was lost: -?\d+)")))
            << c.what << ": " << err.back();
        EXPECT_TRUE(err[err.size() - 2].starts_with("[ostrel] callbackWork callbacks=")) << err[err.size() - 2];
    }
}

TEST_F(OstrelOnPulse, AReaderThatGoesAwayEndsTheStreamWithAWriteFailure) {
    auto child = startStream(true);
    ASSERT_TRUE(child);
    char byte;
    ASSERT_EQ(::read(child->stdoutPipe, &byte, 1), 1);
    ::close(child->stdoutPipe);
    child->stdoutPipe = -1;
    ASSERT_TRUE(child->waitFor(10s));
    EXPECT_TRUE(child->exitedWith(1));
    const auto err = lines(child->err());
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err.back(), "[ostrel] stream failed: System audio stdout writer failed");
    EXPECT_TRUE(err[err.size() - 2].ends_with(" failure=3")) << err[err.size() - 2];
}

}  // namespace
}  // namespace ostrel_test
