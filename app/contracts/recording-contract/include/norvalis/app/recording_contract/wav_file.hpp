#pragma once

// The gate for recordings' WAV files: a file is trusted only when its first
// 44 bytes are the canonical header of 16-bit integer PCM and its size agrees
// with that header. Only the header is read; sizes come from the descriptor's
// status. Nothing is ever written.
//
// Canonical header (unsigned little-endian integers, tags as exact bytes):
//   0 "RIFF" | 4 dataBytes + 36 | 8 "WAVE" | 12 "fmt " | 16 16 | 20 1 (PCM)
//   22 channels 1..32767 | 24 sample rate, not 0 | 28 byte rate = rate x align,
//   within 32 bits | 32 block align = channels x 2 | 34 16 bits per sample
//   36 "data" | 40 dataBytes, 1..4294967259 and a multiple of block align
// No extended format chunk and no other chunk is accepted.
//
// Failures are preconditionFailed NorvalisErrors with fixed texts, or the
// platform's or the private filesystem's error unchanged (PlatformError):
//   short header, wrong tag, format size or audio format
//       "Continuation audio must be canonical PCM16 WAV."
//   inconsistent or unsupported values
//       "Continuation audio has an unsupported PCM16 WAV format."
//   continuation file shorter than 44 + dataBytes
//       "Continuation audio WAV is truncated."
//   recording file's mode not exactly 0600
//       "Recording audio must be a private regular file."
//   recording file's size not exactly 44 + dataBytes
//       "Recording audio must have its exact canonical WAV size."
// The header texts name continuation audio for recordings too.
//
// verifyContinuationAudio opens the path without following a link and takes
// the size from that descriptor, so a link, or a file swapped after the
// header was read, never passes with bytes that were not checked; bytes after
// the announced data are allowed. verifyRecordingAudio reads through a
// pinned private file that does not allow updates, needs the exact size, and
// revalidates the pin before answering; its artifact keeps the pin so that
// the caller reads exactly the file that was checked.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/support/pinned_regular_file.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::recording_contract::wav_file {

inline constexpr std::size_t canonicalHeaderBytes = 44;

inline constexpr std::string_view notCanonicalMessage = "Continuation audio must be canonical PCM16 WAV.";
inline constexpr std::string_view unsupportedFormatMessage = "Continuation audio has an unsupported PCM16 WAV format.";
inline constexpr std::string_view truncatedMessage = "Continuation audio WAV is truncated.";
inline constexpr std::string_view notPrivateMessage = "Recording audio must be a private regular file.";
inline constexpr std::string_view inexactSizeMessage = "Recording audio must have its exact canonical WAV size.";

struct PCM16Format {
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    std::int64_t dataBytes = 0;
    friend bool operator==(const PCM16Format&, const PCM16Format&) = default;
};

struct VerifiedPCM16Artifact {
    std::shared_ptr<const support::norvalis_private_filesystem::PinnedRegularFile> pinnedFile;
    PCM16Format format;
};

// A check's refusal, or the platform's (or private filesystem's) error.
using Failure = std::variant<support::NorvalisError, support::PlatformError>;

// Reads at most 44 bytes from the descriptor's current offset (repeating
// short reads) and leaves the descriptor open.
std::expected<PCM16Format, Failure> parseCanonicalHeader(int descriptor);

std::expected<PCM16Format, Failure> verifyContinuationAudio(const std::string& path);

std::expected<VerifiedPCM16Artifact, Failure> verifyRecordingAudio(
    std::shared_ptr<const support::norvalis_private_filesystem::PinnedRegularFile> pinnedFile);
// Pins the file read-only first; only the artifact keeps the pin.
std::expected<VerifiedPCM16Artifact, Failure> verifyRecordingAudio(const std::string& path);

}  // namespace norvalis::app::recording_contract::wav_file
