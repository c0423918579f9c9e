/*
 * Turns JSON text into typed values and back, builds the errors expected for integers past the
 * safe limit, and prints errors readably when an assertion fails. Reading goes from text through a
 * JSON tree to the decoder; writing goes through the encoder to text. Malformed text or a refused
 * encoding marks the test as failed but lets it run on with a default value.
 */
#pragma once

// Reading and writing helpers the record-stream declaration's tests share.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "norvalis/app/record_stream/audio_streaming_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::record_stream::streaming_testing {

inline JSON tree(std::string_view text) {
    auto parsed = parseJSON(text, {.fragmentsAllowed = true});
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(JSON());
}

template <class T>
Decoded<T> read(std::string_view text) {
    return decodeValue<T>(tree(text));
}

// path("cursors", "system", "sample_cursor")
template <class... Steps>
CodingPath path(Steps... steps) {
    // The comma fold appends the steps from left to right, so the outermost key comes first; no
    // steps give an empty path.
    CodingPath out;
    (out.push_back(CodingKey::key(std::string(steps))), ...);
    return out;
}

// The compact text a fallible writer produced; the test fails if it refused.
template <class T>
std::string written(const T& value) {
    auto encoded = encodeJSON(value);
    // Chosen at compile time, because a plain JSON result has no has_value() or error() to ask.
    if constexpr (std::is_same_v<decltype(encoded), OrderedJSON>) {
        return encodeToText(encoded);
    } else {
        EXPECT_TRUE(encoded.has_value()) << (encoded ? "" : encoded.error().description);
        return encoded ? encodeToText(*encoded) : std::string();
    }
}

inline DecodingError unsafeOnRead(CodingPath at) {
    return DecodingError::dataCorrupted(std::move(at), std::string(unsafeStreamingIntegerDescription));
}
inline EncodingError unsafeOnWrite(std::uint64_t value, CodingPath at) {
    return EncodingError{OrderedJSON(value), std::move(at), std::string(unsafeStreamingIntegerDescription)};
}

// All four integers share one type, so swapped arguments still compile: cursorsOf(1, 480, 2, 960)
// gives {{1, 480}, {2, 960}}, microphone first.
inline VelmoraNorvalisAudioStreamCursors cursorsOf(std::uint64_t micSequence, std::uint64_t micCursor,
                                                   std::uint64_t sysSequence, std::uint64_t sysCursor) {
    return {{micSequence, micCursor}, {sysSequence, sysCursor}};
}

inline constexpr std::uint64_t kSafeMax = 9'007'199'254'740'991;  // 2^53 - 1
// This is 2^53, where a double starts to lose whole numbers: 2^53 + 1 would round back to it.
inline constexpr std::uint64_t kFirstUnsafe = kSafeMax + 1;

}  // namespace norvalis::app::record_stream::streaming_testing

namespace norvalis::app::record_stream {

using norvalis::app::encodeJSON;
inline void PrintTo(const DecodingError& e, std::ostream* os) {
    *os << "{kind " << static_cast<int>(e.kind) << ", path '" << describe(e.codingPath) << "', \"" << e.description
        << "\"}";
}
inline void PrintTo(const EncodingError& e, std::ostream* os) {
    *os << "{value " << e.value.dump() << ", path '" << describe(e.codingPath) << "', \"" << e.description << "\"}";
}
inline void PrintTo(const VelmoraNorvalisAudioStreamingError& e, std::ostream* os) {
    *os << "streaming error case " << e.value.index();
    std::visit(
        [os](const auto& c) {
            // Cases without a message member print their index alone.
            if constexpr (requires { c.message; }) *os << " \"" << c.message << "\"";
        },
        e.value);
}
}  // namespace norvalis::app::record_stream
