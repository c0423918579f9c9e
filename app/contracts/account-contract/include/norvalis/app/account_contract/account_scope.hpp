#pragma once

// The account-scope fingerprint and the application's view of the sign-in
// status.
//
// VelmoraAuthScopeFingerprint exists only for texts of the form "v1:" then 64
// lowercase hexadecimal digits (67 bytes); the text is kept exactly as given,
// never trimmed or lower-cased, so a scope compares equal only to itself.
// Its JSON form is the bare string; a string of any other form fails as
// dataCorrupted "Invalid Velmora auth-scope fingerprint".
//
// AuthStatus reads "hasAccessToken" absent or null as false; the two optional
// members read absent or null as no value. Writing always writes
// "hasAccessToken" and the others only with a value.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::account_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;
using norvalis::app::support::rawValue;

class VelmoraAuthScopeFingerprint {
public:
    static constexpr std::string_view currentVersion = "v1";
    static constexpr std::string_view invalidDescription = "Invalid Velmora auth-scope fingerprint";

    // Nothing unless `rawValue` has the form above.
    static std::optional<VelmoraAuthScopeFingerprint> fromRawValue(std::string_view rawValue);

    const std::string& rawValue() const noexcept { return rawValue_; }

    friend bool operator==(const VelmoraAuthScopeFingerprint&, const VelmoraAuthScopeFingerprint&) = default;

private:
    explicit VelmoraAuthScopeFingerprint(std::string rawValue) : rawValue_(std::move(rawValue)) {}
    std::string rawValue_;
};

support::Decoded<VelmoraAuthScopeFingerprint> decodeJSON(std::type_identity<VelmoraAuthScopeFingerprint>,
                                                         const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const VelmoraAuthScopeFingerprint& value);

struct AuthStatus {
    bool hasAccessToken = false;
    std::optional<std::string> accountID;
    std::optional<VelmoraAuthScopeFingerprint> authScopeFingerprint;
    friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};

support::Decoded<AuthStatus> decodeJSON(std::type_identity<AuthStatus>, const support::JSON& value,
                                        const support::CodingPath& path);
support::OrderedJSON encodeJSON(const AuthStatus& value);

}  // namespace norvalis::app::account_contract

template <>
struct std::hash<norvalis::app::account_contract::VelmoraAuthScopeFingerprint> {
    std::size_t operator()(const norvalis::app::account_contract::VelmoraAuthScopeFingerprint& f) const noexcept {
        return std::hash<std::string>{}(f.rawValue());
    }
};
