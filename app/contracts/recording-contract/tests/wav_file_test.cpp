#include "norvalis/app/recording_contract/wav_file.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::recording_contract {
namespace wav_file_tests {

namespace pfs = support::norvalis_private_filesystem;

// The fields of a 44-byte header, canonical unless a case changes one.
struct WavHeader {
    char riff[5] = "RIFF";
    std::uint32_t riffBytes = 4800 + 36;
    char wave[5] = "WAVE";
    char fmt[5] = "fmt ";
    std::uint32_t fmtBytes = 16;
    std::uint16_t audioFormat = 1;
    std::uint16_t channels = 1;
    std::uint32_t sampleRate = 24000;
    std::uint32_t byteRate = 48000;
    std::uint16_t blockAlign = 2;
    std::uint16_t bitsPerSample = 16;
    char data[5] = "data";
    std::uint32_t dataBytes = 4800;

    std::string bytes() const {
        std::string out;
        auto put = [&out](std::uint64_t value, int size) {
            for (int i = 0; i < size; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
        };
        out.append(riff, 4);
        put(riffBytes, 4);
        out.append(wave, 4);
        out.append(fmt, 4);
        put(fmtBytes, 4);
        put(audioFormat, 2);
        put(channels, 2);
        put(sampleRate, 4);
        put(byteRate, 4);
        put(blockAlign, 2);
        put(bitsPerSample, 2);
        out.append(data, 4);
        put(dataBytes, 4);
        return out;
    }
    // The header followed by its announced data.
    std::string file() const { return bytes() + std::string(dataBytes, '\x01'); }
};

support::NorvalisError precondition(std::string_view message) {
    return support::NorvalisError{support::NorvalisError::preconditionFailed{std::string(message)}};
}

wav_file::Failure refusedWith(std::string_view message) { return wav_file::Failure{precondition(message)}; }

wav_file::Failure posix(int code) { return wav_file::Failure{pfs::posixError(code)}; }

class WavFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nv-wav-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
        const std::string path = root_ + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(::fchmod(fd, mode), 0);
        ::close(fd);
        return path;
    }

    std::string root_;
};

TEST_F(WavFileTest, HeaderFieldsMustBeCanonicalAndAgree) {
    const wav_file::PCM16Format mono{24000, 1, 4800};
    struct Case {
        const char* name;
        std::function<void(WavHeader&)> change;
        std::variant<wav_file::PCM16Format, std::string_view> expected;
    };
    const Case cases[] = {
        {"canonical mono", [](WavHeader&) {}, mono},
        {"stereo",
         [](WavHeader& h) {
             h.channels = 2;
             h.blockAlign = 4;
             h.byteRate = 96000;
         },
         wav_file::PCM16Format{24000, 2, 4800}},
        {"float samples", [](WavHeader& h) { h.audioFormat = 3; }, wav_file::notCanonicalMessage},
        {"extended format chunk", [](WavHeader& h) { h.fmtBytes = 18; }, wav_file::notCanonicalMessage},
        {"lower-case riff", [](WavHeader& h) { std::memcpy(h.riff, "riff", 4); }, wav_file::notCanonicalMessage},
        {"a list chunk first", [](WavHeader& h) { std::memcpy(h.data, "LIST", 4); }, wav_file::notCanonicalMessage},
        {"odd data size",
         [](WavHeader& h) {
             h.dataBytes = 4801;
             h.riffBytes = 4801 + 36;
         },
         wav_file::unsupportedFormatMessage},
        {"data size 4801 under the old RIFF size", [](WavHeader& h) { h.dataBytes = 4801; },
         wav_file::unsupportedFormatMessage},
        {"no data",
         [](WavHeader& h) {
             h.dataBytes = 0;
             h.riffBytes = 36;
         },
         wav_file::unsupportedFormatMessage},
        {"8 bits", [](WavHeader& h) { h.bitsPerSample = 8; }, wav_file::unsupportedFormatMessage},
        {"block align 4 for one channel",
         [](WavHeader& h) {
             h.blockAlign = 4;
             h.byteRate = 96000;
         },
         wav_file::unsupportedFormatMessage},
        {"byte rate one short", [](WavHeader& h) { h.byteRate = 47999; }, wav_file::unsupportedFormatMessage},
        {"no channels", [](WavHeader& h) { h.channels = 0; }, wav_file::unsupportedFormatMessage},
        {"no sample rate",
         [](WavHeader& h) {
             h.sampleRate = 0;
             h.byteRate = 0;
         },
         wav_file::unsupportedFormatMessage},
        // rate x align wraps to the written byte rate in 32 bits.
        {"byte rate past 32 bits",
         [](WavHeader& h) {
             h.sampleRate = 0x80000001u;
             h.byteRate = 2;
         },
         wav_file::unsupportedFormatMessage},
        {"RIFF size off by one", [](WavHeader& h) { h.riffBytes += 1; }, wav_file::unsupportedFormatMessage},
    };
    for (const auto& c : cases) {
        WavHeader header;
        c.change(header);
        const std::string path = write("case.wav", header.bytes() + std::string(6000, '\0'));
        const auto continuation = wav_file::verifyContinuationAudio(path);
        if (const auto* format = std::get_if<wav_file::PCM16Format>(&c.expected)) {
            EXPECT_EQ(continuation, *format) << c.name;
        } else {
            EXPECT_EQ(continuation, std::unexpected(refusedWith(std::get<std::string_view>(c.expected)))) << c.name;
        }
    }
}

TEST_F(WavFileTest, AShortFileIsNotCanonical) {
    const std::string header = WavHeader{}.bytes();
    const auto path = write("short.wav", header.substr(0, 43));
    EXPECT_EQ(wav_file::verifyContinuationAudio(path), std::unexpected(refusedWith(wav_file::notCanonicalMessage)));
    EXPECT_EQ(wav_file::verifyRecordingAudio(path), std::unexpected(refusedWith(wav_file::notCanonicalMessage)));
}

TEST_F(WavFileTest, TheHeaderIsReadAcrossShortReads) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const std::string header = WavHeader{}.bytes();
    std::thread writer([&] {
        // Two pieces, the second only after the reader has taken the first
        // out of the pipe.
        EXPECT_EQ(::write(pipeEnds[1], header.data(), 10), 10);
        EXPECT_TRUE(norvalis::support::testing::eventually([&] {
            int unread = -1;
            return ::ioctl(pipeEnds[1], FIONREAD, &unread) == 0 && unread == 0;
        }));
        EXPECT_EQ(::write(pipeEnds[1], header.data() + 10, header.size() - 10),
                  static_cast<ssize_t>(header.size() - 10));
        ::close(pipeEnds[1]);
    });
    const auto format = wav_file::parseCanonicalHeader(pipeEnds[0]);
    writer.join();
    ::close(pipeEnds[0]);
    EXPECT_EQ(format, (wav_file::PCM16Format{24000, 1, 4800}));
}

TEST_F(WavFileTest, ContinuationAudioNeedsItsDataAndIsNeverReachedThroughALink) {
    const WavHeader header;
    EXPECT_EQ(wav_file::verifyContinuationAudio(write("extra.wav", header.file() + "trailing")),
              (wav_file::PCM16Format{24000, 1, 4800}));
    EXPECT_EQ(wav_file::verifyContinuationAudio(write("exact.wav", header.file(), 0644)),
              (wav_file::PCM16Format{24000, 1, 4800}));
    EXPECT_EQ(wav_file::verifyContinuationAudio(write("header-only.wav", header.bytes())),
              std::unexpected(refusedWith(wav_file::truncatedMessage)));
    EXPECT_EQ(wav_file::verifyContinuationAudio(write("one-short.wav", header.file().substr(0, 4843))),
              std::unexpected(refusedWith(wav_file::truncatedMessage)));

    const std::string target = write("target.wav", header.file());
    const std::string link = root_ + "/link.wav";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(wav_file::verifyContinuationAudio(link), std::unexpected(posix(ELOOP)));
    EXPECT_EQ(wav_file::verifyContinuationAudio(root_ + "/missing.wav"), std::unexpected(posix(ENOENT)));
}

TEST_F(WavFileTest, RecordingAudioIsPrivateExactAndKeepsItsPin) {
    const WavHeader header;
    const std::string path = write("recording.wav", header.file());
    const auto artifact = wav_file::verifyRecordingAudio(path);
    ASSERT_TRUE(artifact.has_value());
    EXPECT_EQ(artifact->format, (wav_file::PCM16Format{24000, 1, 4800}));
    ASSERT_NE(artifact->pinnedFile, nullptr);
    EXPECT_EQ(artifact->pinnedFile.use_count(), 1) << "only the artifact holds the pin";
    EXPECT_EQ(artifact->pinnedFile->url(), path);

    // The pin still reads the checked file from its start.
    auto handle = artifact->pinnedFile->makeReadHandle();
    ASSERT_TRUE(handle.has_value());
    char riff[4];
    ASSERT_EQ(::pread(handle->get(), riff, 4, 0), 4);
    EXPECT_EQ(std::string(riff, 4), "RIFF");

    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
        std::string_view message;
    };
    const Case cases[] = {
        {"readable by others", header.file(), 0644, wav_file::notPrivateMessage},
        {"read-only", header.file(), 0400, wav_file::notPrivateMessage},
        {"one extra byte", header.file() + "x", 0600, wav_file::inexactSizeMessage},
        {"header only", header.bytes(), 0600, wav_file::inexactSizeMessage},
        {"float samples",
         [] {
             WavHeader h;
             h.audioFormat = 3;
             return h.file();
         }(),
         0600, wav_file::notCanonicalMessage},
    };
    for (const auto& c : cases) {
        const std::string casePath = write(std::string(c.name) + ".wav", c.bytes, c.mode);
        EXPECT_EQ(wav_file::verifyRecordingAudio(casePath), std::unexpected(refusedWith(c.message))) << c.name;
    }
    // The continuation check lets the extra byte through.
    EXPECT_TRUE(wav_file::verifyContinuationAudio(root_ + "/one extra byte.wav").has_value());
}

TEST_F(WavFileTest, RecordingAudioRefusesAPinThatNoLongerHoldsItsFile) {
    const WavHeader header;
    const std::string path = write("recording.wav", header.file());
    auto pinned = pfs::PinnedRegularFile::open(path);
    ASSERT_TRUE(pinned.has_value());
    // Another file takes the name after the pin was made.
    const std::string other = write("other.wav", header.file());
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(wav_file::verifyRecordingAudio(*pinned), std::unexpected(posix(ESTALE)));

    auto updatable = pfs::PinnedRegularFile::openForUpdates(write("updatable.wav", header.file()));
    ASSERT_TRUE(updatable.has_value());
    EXPECT_EQ(wav_file::verifyRecordingAudio(*updatable), std::unexpected(posix(EPERM)));

    EXPECT_EQ(wav_file::verifyRecordingAudio(root_ + "/missing.wav"), std::unexpected(posix(ENOENT)));
}

}  // namespace wav_file_tests
}  // namespace norvalis::app::recording_contract
