#include "norvalis/auth/records.hpp"

#include <string>

#include "norvalis/support/account_scope.hpp"
#include "norvalis/support/hex.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::auth {

AuthFailure failure_from_kind(FailureKind kind) noexcept {
    FailureCategory category = FailureCategory::Unavailable;
    if (kind == FailureKind::InvalidCredential) category = FailureCategory::InvalidCredential;
    if (kind == FailureKind::TimedOut) category = FailureCategory::Timeout;
    return {kind, FailureStage::CredentialValidation, category};
}

bool is_valid_cli_location(std::string_view path) noexcept {
    if (path.empty() || path.size() > kMaxLocationBytes) return false;
    if (!support::is_valid_utf8(path)) return false;
    if (path.front() != '/') return false;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

AuthResult<CliLocations> validate_cli_locations(std::string_view executable, std::string_view home) {
    if (!is_valid_cli_location(executable) || !is_valid_cli_location(home)) {
        return std::unexpected(failure_from_kind(FailureKind::Unavailable));
    }
    return CliLocations{std::string(executable), std::string(home)};
}

// The byte string is a format shared with the application; it lives in the
// support library so that both sides hash the same bytes.
std::string scope_fingerprint(std::string_view subject, std::string_view account_id) {
    return support::account_scope_fingerprint(subject, account_id);
}

bool is_scope_fingerprint(std::string_view text) noexcept {
    return text.size() == 67 && text.starts_with("v1:") && support::is_lower_hex(text.substr(3), 64);
}

CliCredential CliCredential::clone() const {
    CliCredential copy;
    copy.bearer = bearer.clone();
    copy.account_id = account_id;
    copy.subject = subject;
    copy.scope_fingerprint = scope_fingerprint;
    copy.account_token = account_token;
    copy.credential_generation = credential_generation;
    copy.account_generation = account_generation;
    copy.expiry_unix_ms = expiry_unix_ms;
    return copy;
}

}  // namespace norvalis::auth
