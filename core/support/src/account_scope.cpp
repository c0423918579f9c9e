/*
 * Hashes a subject and an optional account id into a versioned SHA-256 fingerprint, and checks ids
 * and token pieces by length and ASCII alphabet alone.
 */
#include "norvalis/support/account_scope.hpp"

#include "norvalis/support/ascii.hpp"
#include "norvalis/support/hash.hpp"
#include "norvalis/support/hex.hpp"

namespace norvalis::support {
namespace {

constexpr std::string_view kScopeLabel = "com.tavlin.pomel.velmora-auth-scope/v1";
static_assert(kScopeLabel.size() == 38);
// The explicit length is needed: built from the bare literal, the view would stop at the NUL and
// be empty.
constexpr std::string_view kZero("\0", 1);
constexpr std::string_view kOne("\x01", 1);

// The length prefix keeps field boundaries unambiguous whatever the text holds: "ab" is hashed as
// `2:ab` followed by a zero byte.
void append_scope_field(Sha256& hash, std::string_view text) {
    hash.update(std::to_string(text.size()));
    hash.update(":");
    hash.update(text);
    hash.update(kZero);
}

}  // namespace

std::string account_scope_fingerprint(std::string_view subject, std::optional<std::string_view> account_id) {
    Sha256 hash;
    hash.update(kScopeLabel);
    hash.update(kZero);
    append_scope_field(hash, subject);
    // The marker byte keeps an absent account apart from an empty one, which is hashed as 0x01,
    // `0:` and a zero byte.
    if (account_id) {
        hash.update(kOne);
        append_scope_field(hash, *account_id);
    } else {
        hash.update(kZero);
    }
    return "v1:" + hex_encode(hash.finish());
}

std::string auth_claims_key(std::string_view hosted_origin) { return std::string(hosted_origin) + "/auth"; }

bool is_bearer_token_piece(std::string_view piece) noexcept {
    if (piece.empty() || piece.size() > kMaxBearerTokenPieceBytes) return false;
    for (const char c : piece) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

bool is_account_id(std::string_view id) noexcept {
    // The empty test has to come first, because front() is undefined on an empty view.
    if (id.empty() || id.size() > kMaxAccountIdBytes || !is_ascii_alnum(id.front())) return false;
    for (const char c : id.substr(1)) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != ':' && c != '@' && c != '-') return false;
    }
    return true;
}

}  // namespace norvalis::support
