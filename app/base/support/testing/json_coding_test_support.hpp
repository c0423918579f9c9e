/*
 * Helpers for tests of JSON decoding: text is parsed into a tree, decoded at the root, and a
 * failure is cut down to its kind and path for comparison. The result of read goes to failureOf,
 * while path builds the location that a test expects. The stream operator and PrintTo let
 * GoogleTest show these values in its messages.
 */
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::support::test_support {

inline support::JSON tree(std::string_view text) {
    auto parsed = support::parseJSON(text, {.fragmentsAllowed = true});
    // A parse failure is recorded without ending the test, so the caller goes on with a
    // default-constructed JSON and may report a second failure.
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(support::JSON());
}

// path("state", "upload", 0, "audioBytes")
template <class... Steps>
support::CodingPath path(Steps... steps) {
    support::CodingPath out;
    auto add = [&](auto step) {
        // Integral steps become array indexes, so a bool or char counts as an index too, and a
        // negative number would wrap to a huge one.
        if constexpr (std::is_integral_v<decltype(step)>) {
            out.push_back(support::CodingKey::index(static_cast<std::size_t>(step)));
        } else {
            out.push_back(support::CodingKey::key(std::string(step)));
        }
    };
    (add(steps), ...);
    return out;
}

inline support::DecodingError corrupted(support::CodingPath at, std::string_view description) {
    return support::DecodingError::dataCorrupted(std::move(at), std::string(description));
}

// Reads `text` as T at the root.
template <class T>
support::Decoded<T> read(std::string_view text) {
    return support::decodeValue<T>(tree(text));
}

// The kind and path of a failure, for the reader's own errors whose wording is ours.
struct Failure {
    support::DecodingErrorKind kind;
    support::CodingPath codingPath;
    friend bool operator==(const Failure&, const Failure&) = default;
};

template <class T>
std::optional<Failure> failureOf(const support::Decoded<T>& decoded) {
    // A successful decode gives nullopt, so comparing the result with an expected Failure also
    // fails when nothing went wrong.
    if (decoded) return std::nullopt;
    return Failure{decoded.error().kind, decoded.error().codingPath};
}

inline std::ostream& operator<<(std::ostream& os, const Failure& f) {
    return os << "kind " << static_cast<int>(f.kind) << " at '" << describe(f.codingPath) << "'";
}

}  // namespace norvalis::app::support::test_support

namespace norvalis::app::support {
inline void PrintTo(const DecodingError& e, std::ostream* os) {
    *os << "{kind " << static_cast<int>(e.kind) << ", path '" << describe(e.codingPath) << "', \"" << e.description
        << "\"}";
}
}  // namespace norvalis::app::support
