// A recording whose program and helper are stopped for 30 s (SIGSTOP, as a
// laptop that freezes or a machine starved for half a minute does to them),
// then continued, seen from outside the program: a private PulseAudio of the
// test's own whose speakers (what the helper records) and microphone carry
// tones switched on and off on one schedule (1000 Hz and 2500 Hz, so that
// the echo canceller finds nothing of the one in the other); the recording
// is streamed to the hosted-service double, stopped once the program has
// run on for a while, and delivered. The sound server keeps only the first
// seconds of what its clients do not read (some 22 s of the microphone, 11 s
// of the speakers), so both lanes lose audio, each its own amount. The test
// decodes the lanes the double received and finds where the bursts begin on
// each: after the freeze they begin on both lanes as far apart as before it,
// both lanes last as long as the recording did (what a lane lost is silence
// on it, not closed over), and the log tells of the stalls and of each
// lane's capture discontinuity.

#include <cmath>
#include <cstdint>
#include <cstring>

#include <opus.h>

#include "norvalis/app/testing/pulse_clients.hpp"
#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr std::int64_t kLaneRate = 24000;
// The lanes are compared in steps of 10 ms.
constexpr std::int64_t kStep = kLaneRate / 100;

// The bursts both tones follow: 250 ms off, then on for 100 to 690 ms, the
// lengths drawn from a fixed sequence so that no stretch of the schedule
// looks like another.
std::vector<bool> burstSchedule(std::chrono::seconds length) {
    std::vector<bool> on;
    const std::size_t total = static_cast<std::size_t>(length.count()) * kRate;
    on.reserve(total);
    std::uint32_t state = 12345;
    while (on.size() < total) {
        on.insert(on.end(), kRate / 4, false);
        state = state * 1103515245u + 12345u;
        const std::size_t burst = static_cast<std::size_t>(kRate) * (100 + (state >> 16) % 600) / 1000;
        on.insert(on.end(), burst, true);
    }
    on.resize(total);
    return on;
}

// The schedule as a tone of `hertz`, mono 16-bit little-endian at 48 kHz,
// exact zeros between the bursts.
void writeTone(const fs::path& file, const std::vector<bool>& schedule, double hertz) {
    std::string bytes(schedule.size() * 2, '\0');
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        if (!schedule[i]) continue;
        const double value = 0.25 * std::sin(2 * M_PI * hertz * static_cast<double>(i) / kRate);
        const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32767)));
        bytes[2 * i] = static_cast<char>(sample & 0xff);
        bytes[2 * i + 1] = static_cast<char>(sample >> 8);
    }
    std::ofstream(file, std::ios::binary) << bytes;
}

// A MOP1 block's samples: "MOP1", version 1, the frame count and the
// encoder's delay in samples (16-bit big-endian each), then per frame a
// 16-bit length and an Opus packet of 480 samples at 24000 Hz. Each block
// was encoded from a reset encoder, so it decodes alone.
std::vector<std::int16_t> decodeBlock(OpusDecoder* decoder, const std::vector<std::uint8_t>& block,
                                      std::size_t samples) {
    std::vector<std::int16_t> out;
    if (block.size() < 9 || std::memcmp(block.data(), "MOP1", 4) != 0) return out;
    const std::size_t frames = static_cast<std::size_t>(block[5] << 8 | block[6]);
    const std::size_t delay = static_cast<std::size_t>(block[7] << 8 | block[8]);
    opus_decoder_ctl(decoder, OPUS_RESET_STATE);
    std::vector<std::int16_t> decoded(frames * 480);
    std::size_t at = 9;
    for (std::size_t frame = 0; frame < frames && at + 2 <= block.size(); ++frame) {
        const std::size_t length = static_cast<std::size_t>(block[at] << 8 | block[at + 1]);
        at += 2;
        if (at + length > block.size()) break;
        const int got = opus_decode(decoder, block.data() + at, static_cast<opus_int32>(length),
                                    decoded.data() + frame * 480, 480, 0);
        if (got != 480) break;
        at += length;
    }
    if (decoded.size() > delay) out.assign(decoded.begin() + static_cast<std::ptrdiff_t>(delay), decoded.end());
    out.resize(samples, 0);
    return out;
}

std::vector<std::uint8_t> bytesOf(const std::string& hex) {
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

// One lane as the double holds it: in steps of 10 ms, whether the step
// carries one of the tone's bursts, and the lane's length in samples.
struct Lane {
    std::vector<bool> sound;
    std::int64_t samples = 0;
};

std::pair<Lane, Lane> lanesIn(const fs::path& frameLog) {
    std::vector<std::int16_t> audio[2];
    int error = 0;
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder(opus_decoder_create(kLaneRate, 1, &error),
                                                                 opus_decoder_destroy);
    std::istringstream lines(fileText(frameLog));
    for (std::string line; decoder && std::getline(lines, line);) {
        const auto frame = JSON::parse(line, nullptr, false);
        if (!frame.is_object()) continue;
        auto& lane = audio[frame.value("lane", 0) == 1 ? 0 : 1];
        const auto start = frame.value("sampleStart", std::size_t{0});
        const auto end = frame.value("sampleEnd", std::size_t{0});
        if (end <= start) continue;
        if (lane.size() < end) lane.resize(end, 0);
        if (frame.value("encoding", 0) != 2) continue;
        const auto samples = decodeBlock(decoder.get(), bytesOf(frame.value("payload", "")), end - start);
        std::copy(samples.begin(), samples.end(), lane.begin() + static_cast<std::ptrdiff_t>(start));
    }
    Lane lanes[2];
    for (int which = 0; which < 2; ++which) {
        lanes[which].samples = static_cast<std::int64_t>(audio[which].size());
        for (std::size_t at = 0; at + kStep <= audio[which].size(); at += kStep) {
            double energy = 0;
            for (std::size_t i = at; i < at + kStep; ++i)
                energy += static_cast<double>(audio[which][i]) * audio[which][i];
            // The bursts are at a quarter of full scale; between them the
            // lane is silent but for the codec's noise.
            lanes[which].sound.push_back(std::sqrt(energy / kStep) > 1500);
        }
    }
    return {lanes[0], lanes[1]};
}

// Where in a lane's steps [from, to) a burst begins: the first step with
// sound after at least 100 ms without.
std::vector<std::int64_t> burstStarts(const Lane& lane, std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> starts;
    std::int64_t quiet = 0;
    const std::int64_t end = std::min(to, static_cast<std::int64_t>(lane.sound.size()));
    for (std::int64_t at = std::max<std::int64_t>(from, 0); at < end; ++at) {
        if (!lane.sound[static_cast<std::size_t>(at)]) {
            ++quiet;
            continue;
        }
        if (quiet >= 10) starts.push_back(at);
        quiet = 0;
    }
    return starts;
}

// The shift, in steps, under which most of the microphone's bursts in its
// steps [from, to) begin on the system lane too (within 50 ms), searched up
// to `widest` steps either way; none when no shift lines up half of them.
std::optional<std::int64_t> bestShift(const Lane& microphone, const Lane& system, std::int64_t from, std::int64_t to,
                                      std::int64_t widest) {
    const auto ours = burstStarts(microphone, from, to);
    const auto theirs = burstStarts(system, from - widest - 5, to + widest + 5);
    std::optional<std::int64_t> best;
    std::size_t bestMatched = 0;
    for (std::int64_t shift = -widest; shift <= widest; ++shift) {
        std::size_t matched = 0;
        for (const auto start : ours) {
            const auto near = std::lower_bound(theirs.begin(), theirs.end(), start + shift - 5);
            if (near != theirs.end() && *near <= start + shift + 5) ++matched;
        }
        if (matched > bestMatched) {
            best = shift;
            bestMatched = matched;
        }
    }
    if (2 * bestMatched < ours.size() || ours.empty()) return std::nullopt;
    return best;
}

class CaptureFreeze : public ProgramFixture {};

TEST_F(CaptureFreeze, BothLanesKeepOneTimelineAfterTheProgramAndItsHelperWereStopped) {
    norvalis::app::testing::PrivatePulseDaemon pulse;
    ASSERT_TRUE(pulse.started());
    // The microphone's steady tone gives way to the bursts.
    ASSERT_EQ(pulse.pactl({"unload-module", "module-sine"}), 0);
    const auto schedule = burstSchedule(400s);
    writeTone(root / "speakers.raw", schedule, 1000);
    writeTone(root / "microphone.raw", schedule, 2500);
    const auto player = [&](const char* name, const char* sink, const char* file) {
        return std::make_unique<norvalis::app::testing::NamedPulseClient>(
            name, std::vector<std::string>{"--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                           std::string("--device=") + sink, (root / file).string()});
    };
    auto speakers = player("tone-speakers", "nv_speakers", "speakers.raw");
    auto microphone = player("tone-microphone", "nv_mic_tone", "microphone.raw");

    DoubleOptions options;
    options.frameLog = true;
    startPeers(options);
    ASSERT_FALSE(HasFatalFailure());
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    std::string session;
    startRecording(session);
    ASSERT_FALSE(HasFatalFailure());
    const auto recordingFrom = Clock::now();

    std::this_thread::sleep_for(15s);
    const auto helper = helperOf(program->pid());
    ASSERT_TRUE(helper.has_value()) << describeProcesses(childrenOfThisProcess());
    const auto frozenAt = Clock::now();
    ASSERT_EQ(::kill(program->pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(*helper, SIGSTOP), 0);
    std::this_thread::sleep_for(30s);
    ASSERT_EQ(::kill(*helper, SIGCONT), 0);
    ASSERT_EQ(::kill(program->pid(), SIGCONT), 0);
    std::this_thread::sleep_for(20s);

    const JSON stop = request(++sequence, "recording.stop", {{"expectedSessionId", session}});
    // The recording ends when the program acts on the stop: between its
    // sending and its answer (on a starved machine the program is still
    // catching up on what the sound server kept when the stop comes).
    const auto untilSent = std::chrono::duration<double>(Clock::now() - recordingFrom).count();
    ASSERT_TRUE(companion->send(stop));
    const auto stopped = companion->answerTo(stop["id"].get<std::string>(), 60s);
    const auto recorded = std::chrono::duration<double>(Clock::now() - recordingFrom).count();
    ASSERT_TRUE(stopped && stopped->contains("result")) << companion->transcript() << diagnostics();
    expectDelivered();
    terminateProgram();
    server->signal(SIGTERM);
    ASSERT_TRUE(server->waitForExit(30s).has_value());

    const auto [microphoneLane, systemLane] = lanesIn(frameLogFile());
    const double microphoneSeconds = static_cast<double>(microphoneLane.samples) / kLaneRate;
    const double systemSeconds = static_cast<double>(systemLane.samples) / kLaneRate;
    // The lanes are compared before the freeze (from 2 s in to 2 s before
    // it) and over their last 10 s but one.
    const auto frozenFrom =
        static_cast<std::int64_t>(std::chrono::duration<double>(frozenAt - recordingFrom).count() * 100);
    const auto lastStep = static_cast<std::int64_t>(microphoneLane.sound.size());
    const auto before = bestShift(microphoneLane, systemLane, 200, frozenFrom - 200, 4000);
    const auto after = bestShift(microphoneLane, systemLane, lastStep - 1100, lastStep - 100, 4000);
    const std::string figures = "recorded " + std::to_string(untilSent) + " s to the stop's sending, " +
                                std::to_string(recorded) + " s to its answer, microphone lane " +
                                std::to_string(microphoneSeconds) + " s, system lane " + std::to_string(systemSeconds) +
                                " s; the system lane's bursts lie " + (before ? std::to_string(*before * 10) : "?") +
                                " ms from the microphone's before the freeze, " +
                                (after ? std::to_string(*after * 10) : "?") + " ms after it";
    RecordProperty("figures", figures);
    ASSERT_TRUE(before && after) << figures;
    EXPECT_LE(std::abs(*after - *before), 10) << figures;
    // The frozen span stays on the timeline: what the sound server could not
    // keep (8 s of the microphone, 19 s of the speakers) is silence, not
    // closed over. At the stop each lane also leaves behind what its reader
    // had not taken yet, a few hundred milliseconds at most on a starved
    // machine.
    EXPECT_NEAR(microphoneSeconds, systemSeconds, 1.0) << figures;
    for (const double lane : {microphoneSeconds, systemSeconds}) {
        EXPECT_GE(lane, untilSent - 2.0) << figures;
        EXPECT_LE(lane, recorded + 2.0) << figures;
    }

    // What the log says of it: both sources found stalled, and each lane's
    // capture discontinuity told to the core.
    EXPECT_TRUE(logHas("recording-engine:source-health:transition", {{"state", "degraded"}})) << fileText(logFile());
    for (const char* source : {"mic", "system"}) {
        EXPECT_TRUE(logHas("capture:source-restart-discontinuity", {{"source", source}, {"phase", "finished"}}))
            << source << "\n"
            << fileText(logFile());
    }
}

}  // namespace
}  // namespace norvalis::app::main
