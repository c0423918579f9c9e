/*
 * Classifies, trims, validates and lowercases UTF-8 text, decoding with ICU so that whole
 * characters are tested where bytes would mislead.
 */
#include "text_rules.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace norvalis::app::support::text_rules {

bool isWhitespaceOrNewline(char32_t c) noexcept {
    if (c == U'\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    // The separator categories bring in characters such as the no-break space U+00A0, but not the
    // zero-width space U+200B, which is a format character.
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

// The result is a view into the caller's text and lives no longer than it. Text of white space
// alone gives an empty view.
std::string_view trimmed(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
        // Moves on only after the test, since U8_NEXT has already stepped past the character that
        // ends the run.
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        // The lower limit is start, so the backward scan never re-enters the part already trimmed.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool isWellFormedUTF8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string asciiLowercased(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        // Bytes of multi-byte characters are 0x80 or above and stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace norvalis::app::support::text_rules
