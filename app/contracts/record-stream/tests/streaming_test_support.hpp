/*
 * Lets tests state their expectations as JSON text and typed values instead of handling parse and
 * encode results themselves. Reading goes from text through tree to a decoded value, and writing
 * goes from a value through encodeJSON to compact text. The remaining helpers build expected
 * errors, paths and cursors, and print errors in failure messages.
 */
#pragma once

// Reading and writing helpers the record-stream declaration's tests share.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "norvalis/app/record_stream/audio_streaming_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::record_stream::streaming_testing {

inline support::JSON tree(std::string_view text) {
    // Fragments are allowed so that a bare string such as "audio_streaming" can be parsed as a
    // whole document.
    auto parsed = support::parseJSON(text, {.fragmentsAllowed = true});
    EXPECT_TRUE(parsed.has_value()) << text;
    // Malformed text records a failure but does not stop the test; the caller goes on with a
    // default JSON value.
    return parsed.value_or(support::JSON());
}

template <class T>
support::Decoded<T> read(std::string_view text) {
    return support::decodeValue<T>(tree(text));
}

// path("cursors", "system", "sample_cursor")
template <class... Steps>
support::CodingPath path(Steps... steps) {
    // The fold appends the steps from left to right, so the outermost key comes first.
    support::CodingPath out;
    (out.push_back(support::CodingKey::key(std::string(steps))), ...);
    return out;
}

// The compact text a fallible writer produced; the test fails if it refused.
template <class T>
std::string written(const T& value) {
    auto encoded = encodeJSON(value);
    // Some encodeJSON overloads return the JSON directly and others a result that may hold an
    // error. The branch is chosen at compile time, so each type needs to support just its own
    // form.
    if constexpr (std::is_same_v<decltype(encoded), support::OrderedJSON>) {
        return support::encodeToText(encoded);
    } else {
        EXPECT_TRUE(encoded.has_value()) << (encoded ? "" : encoded.error().description);
        // After a refusal the test continues with an empty string.
        return encoded ? support::encodeToText(*encoded) : std::string();
    }
}

inline support::DecodingError unsafeOnRead(support::CodingPath at) {
    return support::DecodingError::dataCorrupted(std::move(at), std::string(unsafeStreamingIntegerDescription));
}
inline support::EncodingError unsafeOnWrite(std::uint64_t value, support::CodingPath at) {
    return support::EncodingError{support::OrderedJSON(value), std::move(at),
                                  std::string(unsafeStreamingIntegerDescription)};
}

// All four arguments share one type, so a swapped pair compiles silently: microphone sequence and
// cursor come first, then the system pair.
inline VelmoraNorvalisAudioStreamCursors cursorsOf(std::uint64_t micSequence, std::uint64_t micCursor,
                                                   std::uint64_t sysSequence, std::uint64_t sysCursor) {
    return {{micSequence, micCursor}, {sysSequence, sysCursor}};
}

// Above this limit a double can no longer tell neighbouring integers apart: 2^53 + 1 rounds to
// 2^53.
inline constexpr std::uint64_t kSafeMax = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::uint64_t kFirstUnsafe = kSafeMax + 1;

}  // namespace norvalis::app::record_stream::streaming_testing

namespace norvalis::app::record_stream {

using norvalis::app::support::encodeJSON;
inline void PrintTo(const support::DecodingError& e, std::ostream* os) {
    *os << "{kind " << static_cast<int>(e.kind) << ", path '" << describe(e.codingPath) << "', \"" << e.description
        << "\"}";
}
inline void PrintTo(const support::EncodingError& e, std::ostream* os) {
    *os << "{value " << e.value.dump() << ", path '" << describe(e.codingPath) << "', \"" << e.description << "\"}";
}
// GoogleTest finds this by argument-dependent lookup, so it must stay in the error's own
// namespace.
inline void PrintTo(const VelmoraNorvalisAudioStreamingError& e, std::ostream* os) {
    *os << "streaming error case " << e.value.index();
    std::visit(
        [os](const auto& c) {
            // Alternatives without a message member still compile and print their index alone.
            if constexpr (requires { c.message; }) *os << " \"" << c.message << "\"";
        },
        e.value);
}
}  // namespace norvalis::app::record_stream
