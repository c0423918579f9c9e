#pragma once

// The program's test hooks: what only its test-origin build takes from the
// environment, for the end-to-end tests that run it. The application links
// their own form (hooks/application_hooks.cpp), which sets nothing; the
// test-origin program links their test form (tests/hooks/test_hooks.cpp),
// which reads
//   NORVALIS_TEST_RECURRING_SYNC_SECONDS  the pause between two recurring
//     meeting-notes syncs, whole seconds from 1 to 3600, in place of the
//     settings' interval (at least 5 minutes); anything else is ignored.

#include <chrono>
#include <optional>

#include "norvalis/app/ports/environment.hpp"

namespace norvalis::app::main {

struct ApplicationTestHooks {
    std::optional<std::chrono::nanoseconds> recurringSyncInterval;
};

ApplicationTestHooks applicationTestHooks(const ports::EnvironmentMap& environment);

}  // namespace norvalis::app::main