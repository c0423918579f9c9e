#pragma once

// Whether an executable can serve as the Vexil tool's app-server: it must
// pass the same location rules and file checks as every exchange (before the
// start, after it and after the exit), and `<executable> app-server --help`,
// started in the CLI home with the exchange's environment and every stream
// discarded, must exit with status 0 within 2 seconds. A child that is still
// running then is killed with its process group. Every failure is `false`;
// no diagnostic is produced. Safe to call from any thread at any time.

#include <string_view>

namespace norvalis::auth {

bool supports_app_server(std::string_view executable, std::string_view home);

}  // namespace norvalis::auth
