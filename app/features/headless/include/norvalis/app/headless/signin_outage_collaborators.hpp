#pragma once

// What the application hands the sign-in outage component of the headless
// runtime. An empty function is an absent collaborator.

#include <cstdint>
#include <functional>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

struct SigninOutageCollaborators {
    using Sleep = std::function<runtime::Async<void>(std::uint64_t nanoseconds)>;
    using Hook = std::function<runtime::Async<void>()>;

    // Every pause of the outage (recovery back-off, the deadline) and of the
    // widget clear's retries; without it nothing is armed.
    Sleep authRecoverySleep;
    // Runs when a passed deadline starts withdrawing the account's state.
    Hook authRecoveryDeadlineSettlementHook;
    // Runs before the sync owed after an outage is asked for (false) and
    // when a request during the outage is put off to it (true).
    std::function<runtime::Async<void>(bool redeferred)> authRecoverySyncReplayHook;
};

}  // namespace norvalis::app::headless
