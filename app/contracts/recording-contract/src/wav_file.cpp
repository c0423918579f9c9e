/*
 * Reads the fixed header of a 16-bit PCM WAV file and compares it with the size of the file behind
 * it. parseCanonicalHeader does the reading for both checks. verifyContinuationAudio opens a path
 * and accepts a file that is longer than its header states, while verifyRecordingAudio works on a
 * pinned file, demands exact size and private mode, and hands the pin on inside its artifact.
 */
#include "norvalis/app/recording_contract/wav_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_contract::wav_file {

namespace {

namespace pfs = support::norvalis_private_filesystem;

std::unexpected<Failure> refusal(std::string_view message) {
    return std::unexpected(
        Failure{support::NorvalisError{support::NorvalisError::preconditionFailed{std::string(message)}}});
}

// Must be called straight after the failing system call, before anything else can change errno.
std::unexpected<Failure> platformFailure() { return std::unexpected(Failure{pfs::errnoFailure()}); }

std::unexpected<Failure> passedOn(support::PlatformError error) { return std::unexpected(Failure{std::move(error)}); }

using Header = std::array<std::uint8_t, canonicalHeaderBytes>;

// Each byte is widened to unsigned before its shift; a byte of 0x80 or more shifted by 24 as a
// plain int would reach the sign bit. The bytes 24 00 00 00 give 36.
std::uint32_t le32(const Header& h, std::size_t at) {
    return static_cast<std::uint32_t>(h[at]) | static_cast<std::uint32_t>(h[at + 1]) << 8 |
           static_cast<std::uint32_t>(h[at + 2]) << 16 | static_cast<std::uint32_t>(h[at + 3]) << 24;
}

std::uint16_t le16(const Header& h, std::size_t at) { return static_cast<std::uint16_t>(h[at] | h[at + 1] << 8); }

// The array type admits literals of four characters plus the terminator, and the terminator is
// left out of the comparison.
bool tagIs(const Header& h, std::size_t at, const char (&tag)[5]) { return std::memcmp(&h[at], tag, 4) == 0; }

}  // namespace

// Reads from the descriptor's current offset and leaves it after the header, so a caller must
// position it first. The descriptor stays the caller's to close.
std::expected<PCM16Format, Failure> parseCanonicalHeader(int descriptor) {
    Header h{};
    std::size_t have = 0;
    // A read may return fewer bytes than asked without being at the end.
    while (have < h.size()) {
        const ssize_t got = ::read(descriptor, h.data() + have, h.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return platformFailure();
        }
        // End of file before the header is full leaves have short, and the file is refused as not
        // canonical.
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    if (have < h.size()) return refusal(notCanonicalMessage);
    if (!tagIs(h, 0, "RIFF") || !tagIs(h, 8, "WAVE") || !tagIs(h, 12, "fmt ") || le32(h, 16) != 16 ||
        le16(h, 20) != 1 || !tagIs(h, 36, "data")) {
        return refusal(notCanonicalMessage);
    }
    const std::uint64_t channels = le16(h, 22);
    const std::uint64_t sampleRate = le32(h, 24);
    const std::uint64_t byteRate = le32(h, 28);
    const std::uint64_t blockAlign = le16(h, 32);
    const std::uint64_t bitsPerSample = le16(h, 34);
    const std::uint64_t dataBytes = le32(h, 40);
    const std::uint64_t riffBytes = le32(h, 4);
    // The fields must agree with each other: two channels at 48000 Hz need a blockAlign of 4 and a
    // byteRate of 192000, and 8 data bytes need a riffBytes of 44. The data limit is 4294967295 -
    // 36, so that riffBytes still fits its 32 bits. The products are formed in 64 bits and cannot
    // wrap, and the test for zero channels comes before the remainder, which would otherwise
    // divide by zero.
    const bool supported = channels != 0 && channels < 32768 && sampleRate != 0 && blockAlign == channels * 2 &&
                           sampleRate * blockAlign <= 0xFFFFFFFFu && sampleRate * blockAlign == byteRate &&
                           bitsPerSample == 16 && dataBytes >= 1 && dataBytes <= 4294967259u &&
                           riffBytes == dataBytes + 36 && dataBytes % blockAlign == 0;
    if (!supported) return refusal(unsupportedFormatMessage);
    return PCM16Format{static_cast<std::int64_t>(sampleRate), static_cast<std::int64_t>(channels),
                       static_cast<std::int64_t>(dataBytes)};
}

std::expected<PCM16Format, Failure> verifyContinuationAudio(const std::string& path) {
    const support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return platformFailure();
    auto format = parseCanonicalHeader(file.get());
    if (!format) return format;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return platformFailure();
    // Only a file shorter than its header promises is refused; bytes after the data are accepted.
    if (status.st_size < format->dataBytes + static_cast<std::int64_t>(canonicalHeaderBytes)) {
        return refusal(truncatedMessage);
    }
    return format;
}

std::expected<VerifiedPCM16Artifact, Failure> verifyRecordingAudio(
    std::shared_ptr<const pfs::PinnedRegularFile> pinnedFile) {
    auto handle = pinnedFile->makeReadHandle();
    if (!handle) return passedOn(std::move(handle.error()));
    struct stat status {};
    // The mask includes the set-user, set-group and sticky bits, so one of these also makes the
    // mode differ. A failed fstat gives the same refusal.
    if (::fstat(handle->get(), &status) != 0 || (status.st_mode & 07777) != pfs::privateFileMode) {
        return refusal(notPrivateMessage);
    }
    if (::lseek(handle->get(), 0, SEEK_SET) < 0) return platformFailure();
    auto format = parseCanonicalHeader(handle->get());
    if (!format) return std::unexpected(std::move(format.error()));
    const auto expected = static_cast<std::uint64_t>(format->dataBytes) + canonicalHeaderBytes;
    // Two sizes are compared, the one recorded by the pin and the one fstat has just reported, and
    // both must equal header plus data.
    if (pinnedFile->byteCount() != expected || static_cast<std::uint64_t>(status.st_size) != expected) {
        return refusal(inexactSizeMessage);
    }
    if (::lseek(handle->get(), 0, SEEK_SET) < 0) return platformFailure();
    // Revalidation comes after the header and sizes have been read, so a file that fails it yields
    // no artifact even though its contents passed.
    if (auto valid = pinnedFile->revalidate(); !valid) return passedOn(std::move(valid.error()));
    return VerifiedPCM16Artifact{std::move(pinnedFile), *format};
}

std::expected<VerifiedPCM16Artifact, Failure> verifyRecordingAudio(const std::string& path) {
    auto pinned = pfs::PinnedRegularFile::open(path);
    if (!pinned) return passedOn(std::move(pinned.error()));
    return verifyRecordingAudio(std::shared_ptr<const pfs::PinnedRegularFile>(std::move(*pinned)));
}

}  // namespace norvalis::app::recording_contract::wav_file
