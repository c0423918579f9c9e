#pragma once

// One exchange with the Vexil tool: the preflight, a fresh app-server child,
// the conversation that ends in a judged bearer token, and, when the tool
// holds no sign-in, the login-status child that tells a signed-out user apart
// from other failures. Every child it starts is stopped before it returns,
// and the executable must keep the identity the first preflight saw.
//
// The conversation:
//   initialize (id 1), initialized, getAuthStatus (id 2, refreshToken as asked)
//   - "authMethod" given: the token is judged. "velmora" without a token is
//     asked once more with refreshToken true, but only in a foreground
//     exchange that did not ask for a refresh; otherwise it is missing.
//   - "authMethod" null and "requiresTavlinAuth" false: config/read (id 4);
//     a selected profile restarts the tool once with the profile override
//     (refreshToken false); then, or without a profile, account/read.
//   - otherwise account/read (id 3): an account of type "velmora" is asked
//     for its token once more (same rule as above); no account while the tool
//     needs the maker's sign-in runs the login-status check; anything else is
//     an invalid credential.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli_child.hpp"
#include "norvalis/auth/records.hpp"
#include "norvalis/support/clock.hpp"

namespace norvalis::auth {

// What the credential source lends an exchange.
struct ExchangeSource {
    const CliLocations* locations = nullptr;
    std::string auth_claims_key;  // the token claims' namespace key
    // Shared by every exchange of the source; advanced (never past the
    // largest value) when an exchange reaches the token check.
    std::atomic<std::uint64_t>* credential_counter = nullptr;
    // The wall clock that judges the token's expiry.
    const support::Clock* clock = &support::system_clock();
};

struct ExchangeRequest {
    bool token_refresh = false;  // ask the tool to refresh its token
    bool foreground = false;     // a caller waits: a missing token is asked for once more
    std::optional<std::string> expected_scope;
    CancelFlag cancel = nullptr;
    Deadline deadline;
};

// A credential without its account token and account generation (the
// commit fills them in), or the failure.
AuthResult<CliCredential> run_app_server_exchange(const ExchangeSource& source, const ExchangeRequest& request);

}  // namespace norvalis::auth
