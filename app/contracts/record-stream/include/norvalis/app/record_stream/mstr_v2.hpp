#pragma once

// The application's codec of the record-stream binary frame, MSTR version 2,
// and the epoch digest that binds each frame to its recording epoch. The
// bytes are written by the routine the core's frame encoder uses too
// (norvalis/support/mstr_frame.hpp, where the layout is written down); this
// side makes its own checks, in this order, and refuses with its own texts:
//
//   1. recording epoch: 1 to 160 bytes of ASCII letters, digits, "-", "."
//      and "_", neither "." nor ".."      invalidConfiguration epochMessage
//   2. generation 0                       invalidFrame generationMessage
//   3. sample count 0 or above 192000, or start + count beyond 2^64 - 1
//                                         invalidFrame sampleSpanMessage
//   4. payload above 262144 bytes         invalidFrame payloadTooLargeMessage
//   5. by encoding: PCM without exactly two bytes a sample (or empty),
//      an empty Opus payload, silence with a payload or above 8192 samples
//
// Pure functions without state: any thread may call them at once.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "norvalis/app/record_stream/audio_streaming_contract.hpp"

namespace norvalis::app::record_stream::velmora_norvalis_mstr_v2 {

inline constexpr std::uint16_t mstrFrameVersion = 2;
inline constexpr std::int64_t headerLength = 108;
inline constexpr std::int64_t maximumPayloadBytes = 262'144;
inline constexpr std::int64_t maximumFrameSamples = 192'000;
inline constexpr std::int64_t maximumSilenceSamples = 8'192;
inline constexpr std::int64_t maximumRecordingEpochBytes = 160;
// The 29 characters of each label and a zero byte: 30 bytes.
inline constexpr std::string_view epochDomainLabel{"tavlin.record.stream.epoch.v2\0", 30};
inline constexpr std::string_view frameDomainLabel{"tavlin.record.stream.frame.v2\0", 30};
inline constexpr std::string_view epochDomainLabelHex = "7461766c696e2e7265636f72642e73747265616d2e65706f63682e763200";
inline constexpr std::string_view frameDomainLabelHex = "7461766c696e2e7265636f72642e73747265616d2e6672616d652e763200";

inline constexpr std::string_view epochMessage = "The recording epoch is not valid for streaming.";
inline constexpr std::string_view generationMessage = "The frame generation must be nonzero.";
inline constexpr std::string_view sampleSpanMessage = "The frame sample span is invalid.";
inline constexpr std::string_view payloadTooLargeMessage = "The frame payload is too large.";
inline constexpr std::string_view pcmLengthMessage = "PCM payload length does not match its sample span.";
inline constexpr std::string_view emptyOpusMessage = "An Opus frame must contain a payload.";
inline constexpr std::string_view silenceMessage = "A silence frame must be empty and at most 8192 samples.";

using Digest = std::array<std::uint8_t, 32>;

// The complete frame (108 bytes and the payload), or the first refusal.
std::expected<std::vector<std::uint8_t>, VelmoraNorvalisAudioStreamingError> encodeFrame(
    std::string_view recordingEpoch, const VelmoraNorvalisAudioStreamFrame& frame, std::uint64_t sequenceNumber,
    std::uint64_t sampleStart);

// The epoch digest of the given epoch bytes. No epoch rule is checked; an
// input longer than its 16-bit length field can state (65535 bytes) is
// refused with invalidConfiguration epochMessage rather than digested under a
// wrapped length.
std::expected<Digest, VelmoraNorvalisAudioStreamingError> epochDigest(std::span<const std::uint8_t> recordingEpoch);

}  // namespace norvalis::app::record_stream::velmora_norvalis_mstr_v2
