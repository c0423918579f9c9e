// Writes the overlay's three sounds into the folder given as the only
// argument, as 16-bit PCM WAV files (48000 Hz, mono, under a second each):
//   TolvaneStart.wav  a rising two-tone (recording started)
//   TolvaneStop.wav   a falling two-tone (recording stopped)
//   TolvaneError.wav  a low double pulse (the recording needs attention)
// The build runs it; the files go into the resource bundle.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int sampleRate = 48000;
constexpr double pi = 3.14159265358979323846;

struct Segment {
    double frequency;  // 0: silence
    double seconds;
};

// Sine tones with 6 ms raised-cosine edges, so no segment clicks.
std::vector<std::int16_t> render(const std::vector<Segment>& segments, double amplitude) {
    std::vector<std::int16_t> samples;
    for (const auto& segment : segments) {
        const int count = static_cast<int>(segment.seconds * sampleRate);
        const int edge = std::min(count / 2, sampleRate * 6 / 1000);
        for (int i = 0; i < count; ++i) {
            double value = 0;
            if (segment.frequency > 0) {
                double envelope = 1;
                if (i < edge) envelope = 0.5 - 0.5 * std::cos(pi * i / edge);
                if (count - 1 - i < edge) envelope = 0.5 - 0.5 * std::cos(pi * (count - 1 - i) / edge);
                value = amplitude * envelope * std::sin(2 * pi * segment.frequency * i / sampleRate);
            }
            samples.push_back(static_cast<std::int16_t>(std::lround(value * 32767)));
        }
    }
    return samples;
}

void putLittleEndian(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool writeWAV(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    putLittleEndian(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    putLittleEndian(out, 16, 4);  // format chunk size
    putLittleEndian(out, 1, 2);   // PCM
    putLittleEndian(out, 1, 2);   // mono
    putLittleEndian(out, sampleRate, 4);
    putLittleEndian(out, sampleRate * 2, 4);  // bytes per second
    putLittleEndian(out, 2, 2);               // block align
    putLittleEndian(out, 16, 2);              // bits per sample
    out.write("data", 4);
    putLittleEndian(out, dataBytes, 4);
    for (auto sample : samples) putLittleEndian(out, static_cast<std::uint16_t>(sample), 2);
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const struct {
        const char* name;
        std::vector<Segment> segments;
        double amplitude;
    } sounds[] = {
        {"TolvaneStart", {{660, 0.12}, {0, 0.02}, {880, 0.18}}, 0.35},
        {"TolvaneStop", {{880, 0.12}, {0, 0.02}, {660, 0.18}}, 0.35},
        {"TolvaneError", {{330, 0.11}, {0, 0.08}, {330, 0.11}}, 0.45},
    };
    for (const auto& sound : sounds) {
        const std::string path = folder + "/" + sound.name + ".wav";
        if (!writeWAV(path, render(sound.segments, sound.amplitude))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
