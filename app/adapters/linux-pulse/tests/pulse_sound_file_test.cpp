// The sound files: the WAV reader on small hand-made files, and the
// generated overlay sounds in the resource bundle beside this executable.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/linux_pulse/pulse_sound_playback.hpp"
#include "norvalis/support/testing/scoped_environment.hpp"

namespace norvalis::app::linux_pulse::pulse_sound_file_test {

// At most 4 bytes may be asked for, since shifting a 32-bit value by 32 or more is undefined. The
// low byte comes first: 48000 is 0xBB80, so four bytes give 80 bb 00 00.
std::vector<std::uint8_t> littleEndian(std::uint32_t value, int bytes) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

// The defaults describe a valid mono file of two frames, so a case sets only the fields it is
// about.
struct WavParts {
    std::uint32_t tag = 1;
    std::uint32_t channels = 1;
    std::uint32_t rate = 48000;
    std::uint32_t bits = 16;
    std::vector<std::uint8_t> data{0x01, 0x00, 0xff, 0x7f};
    // When unset, the header states the real size of data; when set, the header can disagree with
    // the bytes that follow.
    std::optional<std::uint32_t> declaredDataSize;
    bool extraChunkFirst = false;
    bool formatMissing = false;
};

// The body is built first because the RIFF header states its size, counted from "WAVE" on. With
// the defaults that is 4 + 24 + 12 = 40 bytes, and the file has 48.
std::vector<std::uint8_t> wav(const WavParts& parts) {
    std::vector<std::uint8_t> body{'W', 'A', 'V', 'E'};
    auto append = [&body](const std::vector<std::uint8_t>& more) { body.insert(body.end(), more.begin(), more.end()); };
    if (parts.extraChunkFirst) {
        append({'L', 'I', 'S', 'T'});
        // The stated size leaves out the pad byte: a reader that skips exactly 3 bytes lands on
        // the padding and misses the format chunk.
        append(littleEndian(3, 4));
        append({'a', 'b', 'c', 0});  // odd size, padded
    }
    if (!parts.formatMissing) {
        append({'f', 'm', 't', ' '});
        append(littleEndian(16, 4));
        append(littleEndian(parts.tag, 2));
        append(littleEndian(parts.channels, 2));
        append(littleEndian(parts.rate, 4));
        // Bytes per second, 48000 * 1 * 16 / 8 = 96000 with the defaults; the next field is bytes
        // per frame, here 2.
        append(littleEndian(parts.rate * parts.channels * parts.bits / 8, 4));
        append(littleEndian(parts.channels * parts.bits / 8, 2));
        append(littleEndian(parts.bits, 2));
    }
    append({'d', 'a', 't', 'a'});
    append(littleEndian(parts.declaredDataSize.value_or(static_cast<std::uint32_t>(parts.data.size())), 4));
    append(parts.data);
    std::vector<std::uint8_t> file{'R', 'I', 'F', 'F'};
    auto size = littleEndian(static_cast<std::uint32_t>(body.size()), 4);
    file.insert(file.end(), size.begin(), size.end());
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

TEST(PulseSoundFileTest, ReadsOnlySixteenBitPCM) {
    struct Case {
        const char* name;
        WavParts parts;
        std::optional<PCM16Sound> expected;
    };
    // The same bytes as the default data: the samples 1 and 32767, which are two mono frames or
    // one stereo frame.
    const std::vector<std::uint8_t> twoFrames{0x01, 0x00, 0xff, 0x7f};
    std::vector<Case> cases;
    cases.push_back({"mono 48000", {}, PCM16Sound{48000, 1, twoFrames}});
    {
        WavParts p;
        p.channels = 2;
        p.rate = 44100;
        cases.push_back({"stereo 44100, one frame", p, PCM16Sound{44100, 2, twoFrames}});
    }
    {
        WavParts p;
        p.extraChunkFirst = true;
        cases.push_back({"a chunk of odd size before the format", p, PCM16Sound{48000, 1, twoFrames}});
    }
    {
        WavParts p;
        // The header promises 4000 bytes where 4 follow, and those 4 must still be answered.
        p.declaredDataSize = 4000;
        cases.push_back({"data size beyond the file is cut to it", p, PCM16Sound{48000, 1, twoFrames}});
    }
    {
        WavParts p;
        // A mono frame takes 2 bytes, so the third byte starts a frame that never ends.
        p.data = {0x01, 0x00, 0x02};
        cases.push_back({"a partial frame is dropped", p, PCM16Sound{48000, 1, {0x01, 0x00}}});
    }
    {
        WavParts p;
        p.bits = 8;
        cases.push_back({"8-bit samples", p, std::nullopt});
    }
    {
        WavParts p;
        p.tag = 3;
        p.bits = 32;
        cases.push_back({"float samples", p, std::nullopt});
    }
    {
        WavParts p;
        p.channels = 6;
        cases.push_back({"six channels", p, std::nullopt});
    }
    {
        WavParts p;
        p.rate = 0;
        cases.push_back({"no sample rate", p, std::nullopt});
    }
    {
        WavParts p;
        p.formatMissing = true;
        cases.push_back({"data before any format", p, std::nullopt});
    }
    {
        WavParts p;
        p.data = {};
        cases.push_back({"no samples", p, std::nullopt});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodePCM16WAV(wav(c.parts)), c.expected);
    }
    auto valid = wav({});
    // The first 20 bytes are the RIFF header, "WAVE" and the chunk's own header, so 30 leaves 10
    // of the 16 format bytes.
    EXPECT_EQ(decodePCM16WAV(std::span(valid).first(30)), std::nullopt) << "cut inside the format chunk";
    valid[0] = 'X';
    EXPECT_EQ(decodePCM16WAV(valid), std::nullopt) << "not RIFF";
}

// Found from the running executable, so the working directory does not matter.
std::filesystem::path bundleFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "NorvalisPackage_NorvalisSupport.bundle";
}

TEST(PulseSoundFileTest, TheOverlaySoundsAreShortAudibleMono48000) {
    for (const char* name : {"TolvaneStart", "TolvaneStop", "TolvaneError"}) {
        SCOPED_TRACE(name);
        std::ifstream in(bundleFolder() / (std::string(name) + ".wav"), std::ios::binary);
        ASSERT_TRUE(in) << "the build places the sounds in the bundle";
        // The extra parentheses keep this a variable; without them it would declare a function.
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto sound = decodePCM16WAV(bytes);
        ASSERT_TRUE(sound.has_value());
        EXPECT_EQ(sound->sampleRate, 48000u);
        EXPECT_EQ(sound->channels, 1);
        // One second of mono 16-bit sound is 96000 bytes, so the sound must last more than a tenth
        // of a second and at most one second.
        EXPECT_GT(sound->data.size(), 48000u * 2 / 10);
        EXPECT_LE(sound->data.size(), 48000u * 2);
        int peak = 0;
        for (std::size_t i = 0; i + 1 < sound->data.size(); i += 2) {
            // The cast restores the sign: bytes ff ff make 65535, which becomes -1. Widening to
            // int before abs keeps -32768 in range.
            auto sample = static_cast<std::int16_t>(sound->data[i] | (sound->data[i + 1] << 8));
            peak = std::max(peak, std::abs(static_cast<int>(sample)));
        }
        // About a quarter of full scale, which is 32767.
        EXPECT_GT(peak, 8000);
        EXPECT_EQ(sound->data[0] | (sound->data[1] << 8), 0) << "starts without a click";
    }
}

TEST(PulseSoundFileTest, NamesThatAreNotSoundsAnswerFalseWithoutAServer) {
    const norvalis::support::testing::ScopedEnvironment server("PULSE_SERVER", std::nullopt);
    PulseSoundPlayback playback(bundleFolder(), std::chrono::milliseconds(200));
    int asked = 0;
    // Lets every request go on, so a false answer below comes from the name and not from a lapsed
    // request.
    auto count = [&asked] {
        ++asked;
        return true;
    };
    // The third name leads out of the folder and back to a real sound, so it has to be refused for
    // its form; a check for a missing file would let it through.
    for (const char* name : {"TolvaneMissing", "", "../NorvalisPackage_NorvalisSupport.bundle/TolvaneStart", ".hidden",
                             "en.lproj/Norvalis"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(playback.play(name, count));
    }
    // One question for each of the five names. A request that gets further is asked again, as the
    // playback test that lapses on the fourth question shows.
    EXPECT_EQ(asked, 5) << "each stopped before decoding";
    // Refused before anything is read.
    EXPECT_FALSE(playback.play("TolvaneStart", [] { return false; }));
}

}  // namespace norvalis::app::linux_pulse::pulse_sound_file_test
