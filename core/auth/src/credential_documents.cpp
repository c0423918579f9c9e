// The credential, lifecycle and claim documents (their shapes are in the
// credential source's header).

#include <cstring>
#include <string>

#include "norvalis/auth/credential_source.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::auth {
namespace {

void append_number(std::string& out, std::string_view key, std::uint64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
}

void append_text(std::string& out, std::string_view key, std::string_view value, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += key;
    out += "\":";
    support::append_json_string(out, value);
}

void append_identity(std::string& out, const std::optional<AccountIdentity>& identity) {
    if (!identity) {
        out += "null";
        return;
    }
    out += '{';
    append_text(out, "accountId", identity->account_id, true);
    append_text(out, "subject", identity->subject);
    append_text(out, "scopeFingerprint", identity->scope_fingerprint);
    append_number(out, "generation", identity->generation);
    out += '}';
}

}  // namespace

AuthResult<support::SecretBytes> credential_document(const CliCredential& credential) {
    const std::string_view bearer = credential.bearer.view();
    if (!support::is_valid_utf8(bearer)) return std::unexpected(failure_from_kind(FailureKind::InvalidCredential));
    std::string rest;
    append_text(rest, "accountId", credential.account_id);
    append_text(rest, "subject", credential.subject);
    append_text(rest, "scopeFingerprint", credential.scope_fingerprint);
    append_number(rest, "credentialGeneration", credential.credential_generation);
    append_number(rest, "accountGeneration", credential.account_generation);
    append_number(rest, "expiresAtUnixMs", credential.expiry_unix_ms);
    rest += '}';

    static constexpr std::string_view kHead = "{\"bearer\":";
    // Room for the longest escaping (6 bytes a byte) and the quotes, so that
    // the text holding the bearer never reallocates and leaves no stray copy.
    std::string text;
    text.reserve(kHead.size() + 6 * bearer.size() + 2 + rest.size());
    const std::size_t capacity = text.capacity();
    text += kHead;
    support::append_json_string(text, bearer);
    text += rest;
    auto document = support::SecretBytes::copy_of(std::string_view(text));
    text.resize(capacity);  // within the reserved room: the whole buffer is wiped
    support::wipe(text.data(), text.size());
    return document;
}

std::string lifecycle_document(const AccountLifecycle& lifecycle) {
    std::string out = "{\"observed\":";
    append_identity(out, lifecycle.observed);
    out += ",\"admitted\":";
    append_identity(out, lifecycle.admitted);
    out += ",\"nextRevocation\":";
    append_identity(out, lifecycle.next_revocation);
    append_number(out, "pendingRevocations", lifecycle.pending_revocations);
    append_number(out, "generation", lifecycle.generation);
    out += '}';
    return out;
}

std::string claim_document(const std::optional<CleanupClaim>& claim) {
    if (!claim) return "null";
    std::string out = "{\"revoked\":";
    append_identity(out, claim->revoked);
    out += ",\"observed\":";
    append_identity(out, claim->observed);
    append_number(out, "generation", claim->generation);
    append_number(out, "attempt", claim->attempt);
    out += '}';
    return out;
}

}  // namespace norvalis::auth
