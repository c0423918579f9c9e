// The application's form of the program's test hooks: nothing is set.

#include "application_test_hooks.hpp"

namespace norvalis::app::main {

ApplicationTestHooks applicationTestHooks(const ports::EnvironmentMap&) { return {}; }

}  // namespace norvalis::app::main