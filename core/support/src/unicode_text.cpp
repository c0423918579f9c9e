/*
 * Trims, splits, checks and cuts UTF-8 text without breaking a code point, with ICU for decoding
 * and character properties. The decoding macros move an index and give a negative value for a
 * malformed sequence, and the callers differ in what they make of it: trimming and splitting treat
 * it as ordinary text, the checks report it, and the filter drops it. Results of type string_view
 * point into the caller's buffer, which must outlive them.
 */
#include "norvalis/support/unicode_text.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace norvalis::support {

// Follows Unicode's White_Space property, so U+00A0 and U+3000 count but the zero-width space
// U+200B does not.
bool is_unicode_white_space(char32_t code_point) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
        // Moves on only once the code point is known to be white space, so the first other one
        // stays whole.
        begin = next;
    }
    std::int32_t end = length;
    // If the text is all white space, begin has already reached length, so this loop does not run
    // and the result is empty.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_at_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    // -1 means that no token is open. In " ab  c" a token opens at 1 and is cut at 3 with length
    // 2; "c" opens at 5 and is added after the loop.
    std::int32_t start = -1;
    while (i < length) {
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        const bool space = c >= 0 && is_unicode_white_space(static_cast<char32_t>(c));
        if (space) {
            if (start >= 0) tokens.push_back(text.substr(start, at - start));
            start = -1;
        } else if (start < 0) {
            start = at;
        }
    }
    if (start >= 0) tokens.push_back(text.substr(start));
    return tokens;
}

namespace {

// True when some code point of the text is `wanted`, or the text is not
// well-formed UTF-8.
template <class Wanted>
bool contains_code_point(std::string_view text, Wanted wanted) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || wanted(c)) return true;
    }
    return false;
}

bool is_control(UChar32 c) noexcept { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

}  // namespace

bool contains_control_character(std::string_view text) noexcept { return contains_code_point(text, is_control); }

// Format characters, such as the soft hyphen U+00AD or the direction mark U+200E, are mostly
// invisible, yet they make strings that look alike differ.
bool contains_control_or_format_character(std::string_view text) noexcept {
    return contains_code_point(text, [](UChar32 c) { return is_control(c) || u_charType(c) == U_FORMAT_CHAR; });
}

std::string without_control_or_format_characters(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::string kept;
    kept.reserve(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // These are the same tests as in contains_control_or_format_character, so that function
        // answers false for the result.
        if (c < 0 || is_control(c) || u_charType(c) == U_FORMAT_CHAR) continue;
        kept.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    }
    return kept;
}

std::string_view prefix_at_code_point_boundary(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte left out, and it exists because the text is longer than
    // max_bytes. With "é" (C3 A9) and a limit of 1, text[1] is a continuation byte, so end falls
    // to 0 and the result is empty.
    std::size_t end = max_bytes;
    // Back over continuation bytes to the lead byte of the cut sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace norvalis::support
