#pragma once

// The application's declaration of the record-stream audio-streaming contract
// that the core speaks with the hosted service: its constants, the lane and
// encoding vocabularies, the per-lane cursors, one frame of audio before it
// is framed, the one error type of the whole declaration, and the
// safe-integer rule.
//
// The safe-integer rule keeps counters exact for every JSON peer: a cursor or
// segment index is at most maximumSafeInteger (2^53 - 1).
//   - Reading a value at a key reads an unsigned 64-bit integer first, so a
//     missing key, a null, a negative number, a fraction or another type fails
//     with the reader's own error for that key; only then is a value above the
//     bound refused, as dataCorrupted at the key with unsafeIntegerDescription.
//   - Writing a value above the bound writes nothing and fails with an
//     EncodingError carrying the value, the container's path plus the key and
//     unsafeIntegerDescription.
//
// Lane cursors and cursor documents ignore keys they do not name when read
// and write their keys in declared order; the first failure ends either.
//
// Frames are plain values: their constructors check nothing. The frame codec
// (mstr_v2.hpp) refuses what breaks the contract.
//
// Failures that the Parts of the contract name are VelmoraNorvalisAudioStreamingError
// values, returned (never thrown); messages are fixed English texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::record_stream {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;
using norvalis::app::support::rawValue;

namespace velmora_norvalis_audio_streaming_contract {
inline constexpr std::int64_t contractSchemaVersion = 2;
inline constexpr std::string_view clientInfoHeaderName = "x-record-client-info";
inline constexpr std::string_view supportedEncodingsHeaderName = "x-record-stream-supported-encodings";
// The largest serialized client-info document, in bytes.
inline constexpr std::int64_t clientInfoMaximumBytes = 2048;
inline constexpr std::array<std::string_view, 2> supportedEncodingNames{"opus", "silence"};
inline constexpr std::array<std::string_view, 1> silenceOnlyEncodingNames{"silence"};
inline constexpr std::int64_t maximumSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
}  // namespace velmora_norvalis_audio_streaming_contract

// The description of every safe-integer refusal, on reading and on writing.
inline constexpr std::string_view unsafeStreamingIntegerDescription =
    "Record streaming integer exceeded the cross-language-safe maximum.";

// ---------------------------------------------------------------------------
// Lanes and encodings: their raw values are the lane and encoding bytes of a frame.

enum class VelmoraNorvalisAudioStreamSource : std::uint8_t { microphone = 1, system = 2 };
enum class VelmoraNorvalisAudioStreamEncoding : std::uint8_t { pcmS16LE = 1, opus = 2, silence = 3 };

constexpr std::uint8_t rawValue(VelmoraNorvalisAudioStreamSource value) noexcept {
    return static_cast<std::uint8_t>(value);
}
constexpr std::uint8_t rawValue(VelmoraNorvalisAudioStreamEncoding value) noexcept {
    return static_cast<std::uint8_t>(value);
}
// Nothing for any number but 1 and 2.
constexpr std::optional<VelmoraNorvalisAudioStreamSource> audioStreamSource(std::uint8_t raw) noexcept {
    if (raw == 1 || raw == 2) return static_cast<VelmoraNorvalisAudioStreamSource>(raw);
    return std::nullopt;
}
// Nothing for any number but 1, 2 and 3.
constexpr std::optional<VelmoraNorvalisAudioStreamEncoding> audioStreamEncoding(std::uint8_t raw) noexcept {
    if (raw >= 1 && raw <= 3) return static_cast<VelmoraNorvalisAudioStreamEncoding>(raw);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Cursors

// One lane's progress: the sequence of its next frame and the sample position
// where that frame starts. JSON {"next_sequence", "sample_cursor"}, both
// required safe integers.
struct VelmoraNorvalisAudioStreamLaneCursor {
    std::uint64_t nextSequence = 0;
    std::uint64_t sampleCursor = 0;

    // The keys the lane-cursor form of the safe-integer reader and writer is bound to.
    enum class CodingKeys { nextSequence, sampleCursor };
    static constexpr std::string_view stringValue(CodingKeys key) noexcept {
        return key == CodingKeys::nextSequence ? "next_sequence" : "sample_cursor";
    }

    friend bool operator==(const VelmoraNorvalisAudioStreamLaneCursor&,
                           const VelmoraNorvalisAudioStreamLaneCursor&) = default;
};

// Both lanes: JSON {"microphone", "system"}, both required.
struct VelmoraNorvalisAudioStreamCursors {
    VelmoraNorvalisAudioStreamLaneCursor microphone;
    VelmoraNorvalisAudioStreamLaneCursor system;

    const VelmoraNorvalisAudioStreamLaneCursor& cursor(VelmoraNorvalisAudioStreamSource source) const noexcept {
        return source == VelmoraNorvalisAudioStreamSource::microphone ? microphone : system;
    }
    // A copy with the given lane replaced; the other lane unchanged.
    VelmoraNorvalisAudioStreamCursors replacing(VelmoraNorvalisAudioStreamSource source,
                                                VelmoraNorvalisAudioStreamLaneCursor laneCursor) const {
        VelmoraNorvalisAudioStreamCursors out = *this;
        (source == VelmoraNorvalisAudioStreamSource::microphone ? out.microphone : out.system) = laneCursor;
        return out;
    }

    friend bool operator==(const VelmoraNorvalisAudioStreamCursors&,
                           const VelmoraNorvalisAudioStreamCursors&) = default;
};

support::Decoded<VelmoraNorvalisAudioStreamLaneCursor> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamLaneCursor>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamCursors> decodeJSON(std::type_identity<VelmoraNorvalisAudioStreamCursors>,
                                                               const support::JSON& value,
                                                               const support::CodingPath& path);
// `path` is where the object is written, for the path of a refusal.
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamLaneCursor& value,
                                                  const support::CodingPath& path = {});
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamCursors& value,
                                                  const support::CodingPath& path = {});

// ---------------------------------------------------------------------------
// The safe-integer reader and writer

// Generic form: any key of the object `container` (read) or of `container`,
// written at `containerPath` (write).
support::Decoded<std::uint64_t> decodeSafeUInt64(const support::ObjectDecoder& container, std::string_view key);
support::Encoded<void> encodeSafeUInt64(std::uint64_t value, support::OrderedJSON& container,
                                        const support::CodingPath& containerPath, std::string_view key);
// Bound to the lane cursor's keys.
support::Decoded<std::uint64_t> decodeSafeUInt64(const support::ObjectDecoder& container,
                                                 VelmoraNorvalisAudioStreamLaneCursor::CodingKeys key);
support::Encoded<void> encodeSafeUInt64(std::uint64_t value, support::OrderedJSON& container,
                                        const support::CodingPath& containerPath,
                                        VelmoraNorvalisAudioStreamLaneCursor::CodingKeys key);

// ---------------------------------------------------------------------------
// Frames

// One frame of audio before it is framed for the wire. The constructors check
// nothing; the frame codec does.
struct VelmoraNorvalisAudioStreamFrame {
    VelmoraNorvalisAudioStreamSource source = VelmoraNorvalisAudioStreamSource::microphone;
    VelmoraNorvalisAudioStreamEncoding encoding = VelmoraNorvalisAudioStreamEncoding::silence;
    std::uint64_t sampleCount = 0;
    std::uint64_t generation = 0;
    std::vector<std::uint8_t> payload;

    VelmoraNorvalisAudioStreamFrame(VelmoraNorvalisAudioStreamSource source,
                                    VelmoraNorvalisAudioStreamEncoding encoding, std::uint64_t sampleCount,
                                    std::uint64_t generation, std::vector<std::uint8_t> payload)
        : source(source),
          encoding(encoding),
          sampleCount(sampleCount),
          generation(generation),
          payload(std::move(payload)) {}
    // PCM: 16-bit little-endian mono samples.
    VelmoraNorvalisAudioStreamFrame(VelmoraNorvalisAudioStreamSource source, std::vector<std::uint8_t> payload,
                                    std::uint64_t sampleCount, std::uint64_t generation)
        : VelmoraNorvalisAudioStreamFrame(source, VelmoraNorvalisAudioStreamEncoding::pcmS16LE, sampleCount, generation,
                                          std::move(payload)) {}
    // Silence: no payload.
    VelmoraNorvalisAudioStreamFrame(VelmoraNorvalisAudioStreamSource source, std::uint64_t sampleCount,
                                    std::uint64_t generation)
        : VelmoraNorvalisAudioStreamFrame(source, VelmoraNorvalisAudioStreamEncoding::silence, sampleCount, generation,
                                          {}) {}

    friend bool operator==(const VelmoraNorvalisAudioStreamFrame&, const VelmoraNorvalisAudioStreamFrame&) = default;
};

// ---------------------------------------------------------------------------
// The error

struct VelmoraNorvalisAudioStreamingError {
    struct invalidConfiguration {
        std::string message;
        friend bool operator==(const invalidConfiguration&, const invalidConfiguration&) = default;
    };
    struct invalidFrame {
        std::string message;
        friend bool operator==(const invalidFrame&, const invalidFrame&) = default;
    };
    struct httpStatus {
        std::int64_t statusCode = 0;
        friend bool operator==(const httpStatus&, const httpStatus&) = default;
    };
    struct invalidResponse {
        std::string message;
        friend bool operator==(const invalidResponse&, const invalidResponse&) = default;
    };
    struct protocolViolation {
        std::string message;
        friend bool operator==(const protocolViolation&, const protocolViolation&) = default;
    };
    struct bufferFull {
        friend bool operator==(const bufferFull&, const bufferFull&) = default;
    };
    struct sessionClosed {
        friend bool operator==(const sessionClosed&, const sessionClosed&) = default;
    };
    struct transportFailure {
        friend bool operator==(const transportFailure&, const transportFailure&) = default;
    };

    std::variant<invalidConfiguration, invalidFrame, httpStatus, invalidResponse, protocolViolation, bufferFull,
                 sessionClosed, transportFailure>
        value;

    friend bool operator==(const VelmoraNorvalisAudioStreamingError&,
                           const VelmoraNorvalisAudioStreamingError&) = default;
};

}  // namespace norvalis::app::record_stream
