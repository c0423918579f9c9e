#pragma once

// What the auth service has learnt from the credentials it observed, and the
// fences its reads check. `mutationEpoch` grows on every reset (shutdown,
// unauthorized recovery, a scope change seen by the status probe);
// `observationGeneration` grows on every applied snapshot; the digests are
// those of the bearer tokens the hosted service refused; the sign-in state is
// the app-server's as the last applied snapshot showed it. A plain object on
// the service's actor, changed only where snapshots are applied and resets
// happen.

#include <cstdint>
#include <set>
#include <string>

namespace norvalis::app::accounts {

struct CredentialState {
    enum class AppServerSignIn { unknown, authenticated, signedOut, unavailable };

    std::uint64_t mutationEpoch = 0;
    std::uint64_t observationGeneration = 0;
    std::set<std::string> rejectedTokenDigests;
    AppServerSignIn appServerSignIn = AppServerSignIn::unknown;
};

}  // namespace norvalis::app::accounts
