/*
 * Checks fingerprint texts and converts the fingerprint and AuthStatus to and from JSON. The
 * fingerprint's constructor is private, so decodeJSON goes through fromRawValue too, and the
 * encoder can write the held text without testing it again. AuthStatus reads and writes its
 * fingerprint as an optional member.
 */
#include "norvalis/app/account_contract/account_scope.hpp"

namespace norvalis::app::account_contract {

using support::decodeJSON;
using support::encodeJSON;

std::optional<VelmoraAuthScopeFingerprint> VelmoraAuthScopeFingerprint::fromRawValue(std::string_view rawValue) {
    constexpr std::string_view prefix = "v1:";
    constexpr std::size_t digits = 64;
    // The length must be exactly 3 + 64 = 67 bytes, so the loop below sees all 64 digits and
    // nothing else.
    if (!rawValue.starts_with(prefix) || rawValue.size() != prefix.size() + digits) return std::nullopt;
    for (char c : rawValue.substr(prefix.size())) {
        // The ranges are spelled out because std::isxdigit would also accept A to F, giving one
        // digest two texts that compare unequal.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return VelmoraAuthScopeFingerprint(std::string(rawValue));
}

support::Decoded<VelmoraAuthScopeFingerprint> decodeJSON(std::type_identity<VelmoraAuthScopeFingerprint>,
                                                         const support::JSON& value, const support::CodingPath& path) {
    auto text = support::decodeValue<std::string>(value, path);
    // A value that is not a string keeps the error from decodeValue; the fingerprint message is
    // for strings of the wrong form.
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto fingerprint = VelmoraAuthScopeFingerprint::fromRawValue(*text)) return std::move(*fingerprint);
    return std::unexpected(
        support::DecodingError::dataCorrupted(path, std::string(VelmoraAuthScopeFingerprint::invalidDescription)));
}

support::OrderedJSON encodeJSON(const VelmoraAuthScopeFingerprint& value) {
    return support::OrderedJSON(value.rawValue());
}

support::Decoded<AuthStatus> decodeJSON(std::type_identity<AuthStatus>, const support::JSON& value,
                                        const support::CodingPath& path) {
    // The member is a plain bool and cannot show absence, so the key is read into this optional
    // first.
    std::optional<bool> hasAccessToken;
    AuthStatus out;
    support::RecordReader in(value, path);
    in.lenientOptional("hasAccessToken", hasAccessToken);
    in.lenientOptional("accountID", out.accountID);
    in.lenientOptional("authScopeFingerprint", out.authScopeFingerprint);
    out.hasAccessToken = hasAccessToken.value_or(false);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const AuthStatus& value) {
    support::ObjectEncoder out;
    out.encode("hasAccessToken", value.hasAccessToken);
    out.encodeIfPresent("accountID", value.accountID);
    out.encodeIfPresent("authScopeFingerprint", value.authScopeFingerprint);
    return std::move(out).finish();
}

}  // namespace norvalis::app::account_contract
