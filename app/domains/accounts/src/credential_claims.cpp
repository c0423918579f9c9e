#include "norvalis/app/accounts/credential_claims.hpp"

#include <algorithm>
#include <array>

#include "norvalis/support/account_scope.hpp"
#include "norvalis/support/base64.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::app::accounts {

using support::member;

namespace {

// exp × 1000 must stay below 2^53.
constexpr std::uint64_t kMaxExpirySeconds = 9007199254740;

// The three pieces of a token, empty ones kept; none for another count.
std::optional<std::array<std::string_view, 3>> tokenPieces(std::string_view token) {
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = token.find('.', start);
        if (count == pieces.size()) return std::nullopt;
        pieces[count++] = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != pieces.size()) return std::nullopt;
    return pieces;
}

// base64url to padded base64, then decoded.
std::optional<std::string> decodePiece(std::string_view piece) {
    std::string text(piece);
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    while (text.size() % 4 != 0) text.push_back('=');
    return norvalis::support::base64_decode(text);
}

// The bytes as base64url without padding.
std::string canonicalPiece(std::string_view bytes) {
    std::string text = norvalis::support::base64_encode(bytes);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::optional<support::JSON> payloadObject(std::string_view bytes) {
    auto tree = support::parseJSON(bytes);
    if (!tree || !tree->is_object()) return std::nullopt;
    return std::move(*tree);
}

std::optional<support::JSON> lenientPayload(std::string_view token) {
    const auto pieces = tokenPieces(token);
    if (!pieces) return std::nullopt;
    const auto bytes = decodePiece((*pieces)[1]);
    if (!bytes) return std::nullopt;
    return payloadObject(*bytes);
}

std::optional<std::uint64_t> expiryMilliseconds(const support::JSON& payload) {
    const support::JSON* exp = member(payload, "exp");
    // Only integer tokens: the tree keeps 1e3, 1.0 and true apart from 1000.
    if (exp == nullptr || !exp->is_number_integer()) return std::nullopt;
    if (exp->is_number_unsigned()) {
        const auto seconds = exp->get<std::uint64_t>();
        if (seconds == 0 || seconds > kMaxExpirySeconds) return std::nullopt;
        return seconds * 1000;
    }
    const auto seconds = exp->get<std::int64_t>();
    if (seconds <= 0 || static_cast<std::uint64_t>(seconds) > kMaxExpirySeconds) return std::nullopt;
    return static_cast<std::uint64_t>(seconds) * 1000;
}

// A text without white space at either end.
bool isTrimmedText(std::string_view text) {
    return norvalis::support::trim_unicode_white_space(text).size() == text.size();
}

// Missing and null are both "not given"; any other non-text is an error.
enum class ClaimText { missing, text, invalid };

ClaimText claimText(const support::JSON* value) {
    if (value == nullptr || value->is_null()) return ClaimText::missing;
    return value->is_string() ? ClaimText::text : ClaimText::invalid;
}

}  // namespace

std::optional<std::string> trimmedNonEmptyString(const support::JSON* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return trimmedNonEmptyString(std::string_view(value->get_ref<const std::string&>()));
}

std::optional<std::string> trimmedNonEmptyString(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    const auto trimmed = norvalis::support::trim_unicode_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::uint64_t> authTokenExpiryMilliseconds(std::string_view token) {
    const auto payload = lenientPayload(token);
    if (!payload) return std::nullopt;
    return expiryMilliseconds(*payload);
}

std::optional<std::string> authTokenSubject(std::string_view token) {
    const auto payload = lenientPayload(token);
    if (!payload) return std::nullopt;
    return trimmedNonEmptyString(member(*payload, "sub"));
}

std::optional<std::string> authTokenUserID(std::string_view token, std::string_view claimsKey) {
    const auto payload = lenientPayload(token);
    if (!payload) return std::nullopt;
    const support::JSON* claims = member(*payload, claimsKey);
    if (claims == nullptr || !claims->is_object()) return std::nullopt;
    // A "user_id" of the wrong type is not passed over for "velmora_user_id".
    const support::JSON* value = member(*claims, "user_id");
    if (value == nullptr) value = member(*claims, "velmora_user_id");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty() || !isTrimmedText(text)) return std::nullopt;
    return text;
}

std::optional<std::string> authTokenAccountID(std::string_view token, std::chrono::system_clock::time_point now,
                                              std::string_view claimsKey) {
    // Bounded before anything is decoded, as the core bounds it.
    if (token.size() > norvalis::support::kMaxBearerTokenBytes) return std::nullopt;
    const auto pieces = tokenPieces(token);
    if (!pieces || !std::all_of(pieces->begin(), pieces->end(), norvalis::support::is_bearer_token_piece))
        return std::nullopt;
    const auto bytes = decodePiece((*pieces)[1]);
    if (!bytes || bytes->size() > norvalis::support::kMaxBearerPayloadBytes) return std::nullopt;
    // One text per payload: no stray low bits in the last character.
    if (canonicalPiece(*bytes) != (*pieces)[1]) return std::nullopt;
    const auto payload = payloadObject(*bytes);
    if (!payload) return std::nullopt;

    const support::JSON* sub = member(*payload, "sub");
    if (sub == nullptr || !sub->is_string()) return std::nullopt;
    const auto& subject = sub->get_ref<const std::string&>();
    if (subject.empty() || subject.size() > norvalis::support::kMaxBearerSubjectBytes || !isTrimmedText(subject))
        return std::nullopt;

    const support::JSON* claims = member(*payload, claimsKey);
    if (claims == nullptr || !claims->is_object()) return std::nullopt;
    const support::JSON* velmoraAccount = member(*claims, "velmora_account_id");
    const support::JSON* plainAccount = member(*claims, "account_id");
    const auto velmoraKind = claimText(velmoraAccount);
    const auto plainKind = claimText(plainAccount);
    if (velmoraKind == ClaimText::invalid || plainKind == ClaimText::invalid) return std::nullopt;
    const support::JSON* chosen = velmoraKind == ClaimText::text ? velmoraAccount
                                  : plainKind == ClaimText::text ? plainAccount
                                                                 : nullptr;
    if (chosen == nullptr) return std::nullopt;
    const auto& accountID = chosen->get_ref<const std::string&>();
    if (!norvalis::support::is_account_id(accountID)) return std::nullopt;
    if (plainKind == ClaimText::text && plainAccount->get_ref<const std::string&>() != accountID) return std::nullopt;

    const auto expiry = expiryMilliseconds(*payload);
    if (!expiry) return std::nullopt;
    const double nowMilliseconds = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
    if (nowMilliseconds < 0) return std::nullopt;
    // Exact: both sides are below 2^53 or compare as such.
    if (!(static_cast<double>(*expiry) > nowMilliseconds)) return std::nullopt;
    return accountID;
}

std::optional<account_contract::VelmoraAuthScopeFingerprint> authScopeFingerprint(
    std::string_view token, std::optional<std::string_view> accountID, bool requiresAccountID) {
    const auto subject = authTokenSubject(token);
    if (!subject) return std::nullopt;
    const auto account = trimmedNonEmptyString(accountID);
    if (requiresAccountID && !account) return std::nullopt;
    const auto text = norvalis::support::account_scope_fingerprint(
        *subject, account ? std::optional<std::string_view>(*account) : std::nullopt);
    return account_contract::VelmoraAuthScopeFingerprint::fromRawValue(text);
}

namespace velmora_auth_scope_credential_validator {

bool validate(const AuthCredential& credential, std::string_view expectedFingerprint, bool requiresAccountID,
              std::chrono::system_clock::time_point now, std::string_view claimsKey) {
    const auto claimed = authTokenAccountID(credential.token, now, claimsKey);
    if (!claimed) return false;
    // Compared untrimmed: a credential whose id differs in blanks is not the
    // token's account.
    if (!credential.accountID || *credential.accountID != *claimed) return false;
    const auto account = trimmedNonEmptyString(std::optional<std::string_view>(*credential.accountID));
    if (!account) return false;
    const auto fingerprint = authScopeFingerprint(credential.token, *account, requiresAccountID);
    if (!fingerprint) return false;
    if (credential.authScopeFingerprint && *credential.authScopeFingerprint != *fingerprint) return false;
    return fingerprint->rawValue() == expectedFingerprint;
}

}  // namespace velmora_auth_scope_credential_validator

}  // namespace norvalis::app::accounts
