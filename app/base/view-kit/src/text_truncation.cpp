#include "text_truncation.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norvalis::app::view_kit::detail {

namespace {

constexpr std::string_view truncationEllipsis = "\u2026";
// Widths are compared with this much slack: a sum of advances may come out a
// rounding error above the width it was rounded up to.
constexpr double truncationTolerance = 1e-6;

struct DecodedCodePoint {
    std::uint32_t codePoint = 0;
    std::size_t length = 1;
};

// One UTF-8 sequence at `at`; an invalid byte stands for itself.
DecodedCodePoint decodeUtf8(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) return {lead, 1};
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return {lead, 1};
    }
    if (at + length > text.size()) return {lead, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return {lead, 1};
        value = (value << 6) | (byte(at + i) & 0x3f);
    }
    return {value, length};
}

// Code points drawn with the character before them: combining marks of the
// common scripts, the dependent vowel signs and marks of the Indic, Thai and
// Lao scripts, joiners, variation selectors, emoji modifiers and tags.
bool continuesCharacter(std::uint32_t c) {
    const auto in = [c](std::uint32_t first, std::uint32_t last) { return c >= first && c <= last; };
    return in(0x0300, 0x036f) || in(0x0483, 0x0489) || in(0x0591, 0x05bd) || c == 0x05bf || in(0x05c1, 0x05c2) ||
           in(0x05c4, 0x05c5) || c == 0x05c7 || in(0x0610, 0x061a) || in(0x064b, 0x065f) || c == 0x0670 ||
           in(0x06d6, 0x06dc) || in(0x06df, 0x06e4) || in(0x06e7, 0x06e8) || in(0x06ea, 0x06ed) || in(0x0900, 0x0903) ||
           in(0x093a, 0x094f) || in(0x0951, 0x0957) || in(0x0962, 0x0963) || in(0x0981, 0x0983) || in(0x09bc, 0x09d7) ||
           in(0x0a01, 0x0a03) || in(0x0a3c, 0x0a51) || in(0x0a81, 0x0a83) || in(0x0abc, 0x0acd) || in(0x0b01, 0x0b03) ||
           in(0x0b3c, 0x0b57) || in(0x0b82, 0x0b83) || in(0x0bbe, 0x0bcd) || in(0x0c00, 0x0c04) || in(0x0c3e, 0x0c56) ||
           in(0x0c81, 0x0c83) || in(0x0cbc, 0x0cd6) || in(0x0d00, 0x0d03) || in(0x0d3b, 0x0d4d) || c == 0x0e31 ||
           in(0x0e34, 0x0e3a) || in(0x0e47, 0x0e4e) || c == 0x0eb1 || in(0x0eb4, 0x0ebc) || in(0x0ec8, 0x0ece) ||
           in(0x1ab0, 0x1aff) || in(0x1dc0, 0x1dff) || c == 0x200c || c == 0x200d || in(0x20d0, 0x20ff) ||
           in(0x3099, 0x309a) || in(0xfe00, 0xfe0f) || in(0xfe20, 0xfe2f) || in(0x1f3fb, 0x1f3ff) ||
           in(0xe0020, 0xe007f) || in(0xe0100, 0xe01ef);
}

bool isTrailingSpace(std::uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == 0x00a0 || c == 0x3000; }

}  // namespace

std::string truncatedToWidth(std::string_view text, double width,
                             const std::function<double(std::string_view)>& measure) {
    if (measure(text) <= width + truncationTolerance) return std::string(text);
    if (measure(truncationEllipsis) > width + truncationTolerance) return {};

    // The places a cut may fall, and where the beginning before each ends
    // once its trailing spaces are dropped.
    std::vector<std::size_t> cuts;
    std::vector<std::size_t> trimmed;
    std::size_t lastVisibleEnd = 0;
    bool afterJoiner = false;
    for (std::size_t at = 0; at < text.size();) {
        const DecodedCodePoint decoded = decodeUtf8(text, at);
        if (at > 0 && !afterJoiner && !continuesCharacter(decoded.codePoint)) {
            cuts.push_back(at);
            trimmed.push_back(lastVisibleEnd);
        }
        afterJoiner = decoded.codePoint == 0x200d;
        at += decoded.length;
        if (!isTrailingSpace(decoded.codePoint)) lastVisibleEnd = at;
    }

    const auto candidate = [&](std::size_t index) {
        std::string made(text.substr(0, trimmed[index]));
        made += truncationEllipsis;
        return made;
    };
    // Widths grow with the beginning: the last cut that fits, by halving.
    std::size_t low = 0, high = cuts.size();
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (measure(candidate(middle)) <= width + truncationTolerance) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) return std::string(truncationEllipsis);
    return candidate(low - 1);
}

}  // namespace norvalis::app::view_kit::detail
