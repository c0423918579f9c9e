#include "norvalis/app/accounts/auth_failure_category.hpp"

#include <algorithm>
#include <cctype>

#include "norvalis/app/accounts/credential_claims.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::app::accounts {
namespace {

std::string lowercasedText(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

bool isLoginServerStartFailure(std::string_view text) {
    const std::string lowered = lowercasedText(text);
    for (const std::string_view phrase :
         {"failed to start login server", "already in use", "address in use", "address already in use"}) {
        if (lowered.find(phrase) != std::string::npos) return true;
    }
    return false;
}

std::string_view authFailureCategory(std::string_view description) {
    if (lowercasedText(description).find("timed out waiting for vexil app-server response") != std::string::npos) {
        return "app-server-response-timeout";
    }
    if (isLoginServerStartFailure(description)) return "browser-callback-unavailable";
    return "login-failed";
}

std::string_view authFailureCategory(const VexilAppServerBridgeError& error) {
    if (std::holds_alternative<VexilAppServerProcessError>(error)) return "app-server-process-failed";
    if (std::holds_alternative<VexilAppServerCancellation>(error)) return "cancelled";
    return authFailureCategory(description(error));
}

std::optional<std::string> firstAuthScopeFingerprint(const std::vector<std::optional<std::string>>& candidates,
                                                     std::optional<std::string_view> accountID) {
    if (!accountID) return std::nullopt;
    const std::string_view account = norvalis::support::trim_unicode_white_space(*accountID);
    if (account.empty()) return std::nullopt;
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        const std::string_view token = norvalis::support::trim_unicode_white_space(*candidate);
        if (token.empty()) continue;
        if (auto fingerprint = authScopeFingerprint(token, account, true)) return fingerprint->rawValue();
    }
    return std::nullopt;
}

}  // namespace norvalis::app::accounts
