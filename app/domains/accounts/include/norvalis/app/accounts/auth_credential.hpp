#pragma once

// The bearer credential the application hands to its own hosted requests.
//
// AuthCredential is a plain value compared field by field: the bearer token
// (a signed token whose claims are read, never trusted; see
// credential_claims.hpp), its kind and source, and what the credential
// service learned with it (account id, a warning no source fills yet, the
// account-scope fingerprint the core reported, the core's account
// generation). The token is a secret: nothing here logs or prints it.
//
// Kind and source have one case each; their words are "velmora-bearer" and
// "vexil-app-server".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::accounts {

enum class AuthCredentialKind { velmoraBearer };

}  // namespace norvalis::app::accounts

namespace norvalis::app::support {

template <>
struct EnumWords<accounts::AuthCredentialKind> {
    using E = accounts::AuthCredentialKind;
    static constexpr std::string_view typeName = "AuthCredentialKind";
    static constexpr std::array<std::pair<E, std::string_view>, 1> words{{{E::velmoraBearer, "velmora-bearer"}}};
};

}  // namespace norvalis::app::support

namespace norvalis::app::accounts {

enum class AuthCredentialSource { vexilAppServer };

}  // namespace norvalis::app::accounts

namespace norvalis::app::support {

template <>
struct EnumWords<accounts::AuthCredentialSource> {
    using E = accounts::AuthCredentialSource;
    static constexpr std::string_view typeName = "AuthCredentialSource";
    static constexpr std::array<std::pair<E, std::string_view>, 1> words{{{E::vexilAppServer, "vexil-app-server"}}};
};

}  // namespace norvalis::app::support

namespace norvalis::app::accounts {

struct AuthCredential {
    std::string token;
    AuthCredentialKind kind = AuthCredentialKind::velmoraBearer;
    AuthCredentialSource source = AuthCredentialSource::vexilAppServer;
    std::optional<std::string> accountID;
    std::optional<std::string> warning;
    std::optional<account_contract::VelmoraAuthScopeFingerprint> authScopeFingerprint;
    std::optional<std::uint64_t> accountGeneration;
    friend bool operator==(const AuthCredential&, const AuthCredential&) = default;
};

}  // namespace norvalis::app::accounts
