#pragma once

// Case folding for protocol words (URL schemes and hosts, flags, provider
// names): only the ASCII letters A-Z become a-z; every other byte, UTF-8
// included, is kept as it is, so the result never depends on the process's
// locale.

#include <string>
#include <string_view>

namespace norvalis::app::support::text_rules {

std::string asciiLowercased(std::string_view text);

}  // namespace norvalis::app::support::text_rules
