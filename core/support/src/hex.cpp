/*
 * Translates between bytes and hexadecimal text through one digit lookup, writing lower case and
 * reading either lower case alone or both cases as the caller asks.
 */
#include "norvalis/support/hex.hpp"

namespace norvalis::support {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c, HexCase letter_case) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (letter_case == HexCase::Any && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Writes exactly two characters for each byte and no terminator; the caller must provide that much
// room.
void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    hex_encode_to(bytes, out.data());
    return out;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool hex_decode_to(std::string_view text, std::span<std::uint8_t> out, HexCase letter_case) noexcept {
    if (text.size() != 2 * out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digit_value(text[2 * i], letter_case);
        const int lo = digit_value(text[2 * i + 1], letter_case);
        // Bytes decoded before a bad digit have already been stored, so on false the output may be
        // partly overwritten and should not be used.
        if (hi < 0 || lo < 0) return false;
        // The first character is the high half: 'a' and 'f' give 10 << 4 | 15, which is 0xaf.
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
}

// Empty text is valid and gives an empty vector, which is distinct from the nullopt of a refusal.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text, HexCase letter_case) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    if (!hex_decode_to(text, out, letter_case)) return std::nullopt;
    return out;
}

// Empty text passes, since no character fails; use the overload with a length where digits are
// required.
bool is_lower_hex(std::string_view text) {
    for (char c : text) {
        if (digit_value(c, HexCase::LowerOnly) < 0) return false;
    }
    return true;
}

bool is_lower_hex(std::string_view text, std::size_t length) { return text.size() == length && is_lower_hex(text); }

}  // namespace norvalis::support
