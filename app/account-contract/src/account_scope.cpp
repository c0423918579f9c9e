#include "norvalis/app/account_contract/account_scope.hpp"

namespace norvalis::app::account_contract {

std::optional<VelmoraAuthScopeFingerprint> VelmoraAuthScopeFingerprint::fromRawValue(std::string_view rawValue) {
    constexpr std::string_view prefix = "v1:";
    constexpr std::size_t digits = 64;
    if (!rawValue.starts_with(prefix) || rawValue.size() != prefix.size() + digits) return std::nullopt;
    for (char c : rawValue.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return VelmoraAuthScopeFingerprint(std::string(rawValue));
}

Decoded<VelmoraAuthScopeFingerprint> decodeJSON(std::type_identity<VelmoraAuthScopeFingerprint>, const JSON& value,
                                                const CodingPath& path) {
    auto text = decodeValue<std::string>(value, path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto fingerprint = VelmoraAuthScopeFingerprint::fromRawValue(*text)) return std::move(*fingerprint);
    return std::unexpected(
        DecodingError::dataCorrupted(path, std::string(VelmoraAuthScopeFingerprint::invalidDescription)));
}

OrderedJSON encodeJSON(const VelmoraAuthScopeFingerprint& value) { return OrderedJSON(value.rawValue()); }

Decoded<AuthStatus> decodeJSON(std::type_identity<AuthStatus>, const JSON& value, const CodingPath& path) {
    std::optional<bool> hasAccessToken;
    AuthStatus out;
    RecordReader in(value, path);
    in.lenientOptional("hasAccessToken", hasAccessToken);
    in.lenientOptional("accountID", out.accountID);
    in.lenientOptional("authScopeFingerprint", out.authScopeFingerprint);
    out.hasAccessToken = hasAccessToken.value_or(false);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const AuthStatus& value) {
    ObjectEncoder out;
    out.encode("hasAccessToken", value.hasAccessToken);
    out.encodeIfPresent("accountID", value.accountID);
    out.encodeIfPresent("authScopeFingerprint", value.authScopeFingerprint);
    return std::move(out).finish();
}

}  // namespace norvalis::app::account_contract
