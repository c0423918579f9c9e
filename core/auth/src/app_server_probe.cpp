#include "norvalis/auth/app_server_probe.hpp"

#include <chrono>
#include <thread>

#include "cli_child.hpp"

namespace norvalis::auth {

bool supports_app_server(std::string_view executable, std::string_view home) {
    const auto locations = validate_cli_locations(executable, home);
    if (!locations) return false;
    const auto preflight = check_cli_files(*locations);
    if (!preflight) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto child = spawn_cli(*locations, CliChildMode::Probe, {}, nullptr);
    if (!child) return false;
    bool supported = false;
    if (check_cli_files(*locations, preflight->identity)) {
        while (true) {
            const auto status = child->status();
            if (status.state == ChildStatus::State::Exited && status.exit_code == 0) {
                supported = check_cli_files(*locations, preflight->identity).has_value();
                break;
            }
            if (status.state != ChildStatus::State::Running) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollStep));
        }
    }
    kill_session(*child);
    return supported;
}

}  // namespace norvalis::auth
