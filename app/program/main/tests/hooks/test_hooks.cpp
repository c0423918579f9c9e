// The test-origin program's form of its test hooks (application_test_hooks.hpp).

#include <charconv>
#include <string>

#include "application_test_hooks.hpp"

namespace norvalis::app::main {

ApplicationTestHooks applicationTestHooks(const ports::EnvironmentMap& environment) {
    ApplicationTestHooks hooks;
    if (const auto found = environment.find("NORVALIS_TEST_RECURRING_SYNC_SECONDS"); found != environment.end()) {
        const std::string& text = found->second;
        int seconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // from_chars stops at the first character it can't use, so the end check refuses "5s",
        // while the error check refuses empty or overflowing text. 1 and 3600 both pass; a refused
        // value leaves the hook as if the variable were absent.
        if (error == std::errc() && end == text.data() + text.size() && seconds >= 1 && seconds <= 3600) {
            hooks.recurringSyncInterval = std::chrono::seconds(seconds);
        }
    }
    return hooks;
}

}  // namespace norvalis::app::main
