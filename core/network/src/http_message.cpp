/*
 * Compares, finds and checks HTTP headers by plain ASCII rules, and wipes a sensitive value when
 * its header is destroyed.
 */
#include "norvalis/network/http_message.hpp"

#include "norvalis/support/secret.hpp"

namespace norvalis::network {
HttpHeader::~HttpHeader() {
    if (sensitive) support::wipe(value);
}

bool same_header_name(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// The first match wins. The view points into that header's value, so it is valid only while the
// header lives unchanged.
std::optional<std::string_view> find_header(std::span<const HttpHeader> headers, std::string_view name) noexcept {
    for (const auto& header : headers) {
        if (same_header_name(header.name, name)) return std::string_view(header.value);
    }
    return std::nullopt;
}

// Empty text, inner tabs and bytes from 0x80 up pass; CR and LF, which would end the header line,
// do not.
bool is_valid_header_value(std::string_view text) noexcept {
    if (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t')) {
        return false;
    }
    for (const unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

}  // namespace norvalis::network
