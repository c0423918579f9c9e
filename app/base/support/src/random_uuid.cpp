/*
 * Draws 16 random bytes from the kernel, marks them as a version 4 UUID and writes them as
 * hyphenated uppercase or compact lowercase hex.
 */
#include "norvalis/app/support/random_uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cstddef>

namespace norvalis::app::support {

namespace {

std::string hexOf(const std::array<unsigned char, 16>& bytes, const char* digits, bool hyphens) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, giving 32 +
        // 4 = 36 characters.
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace

std::array<unsigned char, 16> randomUUIDBytes() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        // A short read is continued where it stopped; a failed call adds nothing and is repeated.
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10, so 0xFF turns
    // into 0x4F and 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    return bytes;
}

std::string randomUUIDText() { return hexOf(randomUUIDBytes(), "0123456789ABCDEF", true); }

std::string randomUUIDCompactLowerHex() { return hexOf(randomUUIDBytes(), "0123456789abcdef", false); }

// Accepts the form of randomUUIDText only, so lowercase digits fail; the version bits are not
// checked.
bool isCanonicalUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace norvalis::app::support
