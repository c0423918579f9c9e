#pragma once

// Two small pure helpers of the credential service.
//
// authFailureCategory: the one word that stands for a failed refresh or
// sign-in in diagnostics (the value of "errorCategory"); the first rule that
// holds decides:
//   an app-server process error                          "app-server-process-failed"
//   the cancellation of the calling task                 "cancelled"
//   the description, lower-cased, contains
//     "timed out waiting for vexil app-server response"  "app-server-response-timeout"
//   isLoginServerStartFailure(description)               "browser-callback-unavailable"
//   anything else                                        "login-failed"
// An error of another kind is given by its description alone.
//
// isLoginServerStartFailure: the text, lower-cased, contains "failed to start
// login server", "already in use", "address in use" or "address already in
// use".
//
// firstAuthScopeFingerprint: the account id trimmed (none or blank gives
// none); the first candidate token that is present and not blank once
// trimmed and whose fingerprint with that account id (required) exists
// gives the result; none when no candidate does.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/accounts/vexil_app_server_bridge.hpp"

namespace norvalis::app::accounts {

std::string_view authFailureCategory(const VexilAppServerBridgeError& error);
std::string_view authFailureCategory(std::string_view description);

bool isLoginServerStartFailure(std::string_view text);

std::optional<std::string> firstAuthScopeFingerprint(const std::vector<std::optional<std::string>>& candidates,
                                                     std::optional<std::string_view> accountID);

}  // namespace norvalis::app::accounts
