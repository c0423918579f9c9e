#pragma once

// What the feature-flag bootstrap request says about this client: its
// version, build flavor ("dev" or "prod"), locale, system name and version.
// And the error its credential source fails with when the signed-in account
// cannot be bound to the request: the platform's URL error
// `userAuthenticationRequired` with empty user information, which the
// notice service reports as its `authentication` failure. The credential
// source fails with that error or passes the account service's own error on
// (`VelmoraNorvalisStatsigCredentialFailure`); the notice service reads either
// as its `authentication` failure.

#include <map>
#include <string>
#include <variant>

#include "norvalis/app/accounts/auth_service.hpp"

namespace norvalis::app::feature_flags {

struct VelmoraNorvalisStatsigBootstrapContext {
    std::string appVersion;
    std::string buildFlavor;
    std::string locale;
    std::string systemName;
    std::string systemVersion;
    friend bool operator==(const VelmoraNorvalisStatsigBootstrapContext&,
                           const VelmoraNorvalisStatsigBootstrapContext&) = default;
};

struct NorvalisURLError {
    enum class Code { userAuthenticationRequired };
    Code code = Code::userAuthenticationRequired;
    std::map<std::string, std::string> userInfo;
    friend bool operator==(const NorvalisURLError&, const NorvalisURLError&) = default;
};

using VelmoraNorvalisStatsigCredentialFailure = std::variant<NorvalisURLError, accounts::AuthServiceError>;

}  // namespace norvalis::app::feature_flags
