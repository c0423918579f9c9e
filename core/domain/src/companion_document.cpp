#include "norvalis/domain/companion_document.hpp"

#include "norvalis/support/hex.hpp"

namespace norvalis::domain::companion_control_v2_session {

namespace {

constexpr bool is_token_byte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr std::string_view kRecordingIdPrefix = "recording-";

}  // namespace

bool is_token(std::string_view text) noexcept {
    if (text.size() < 8 || text.size() > 128) return false;
    for (const char c : text) {
        if (!is_token_byte(c)) return false;
    }
    return true;
}

bool is_recording_id(std::string_view text) noexcept {
    return text.starts_with(kRecordingIdPrefix) && support::is_lower_hex(text.substr(kRecordingIdPrefix.size()), 64);
}

bool is_account_scope_fingerprint(std::string_view text) noexcept { return support::is_lower_hex(text, 64); }

}  // namespace norvalis::domain::companion_control_v2_session
