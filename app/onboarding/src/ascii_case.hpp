#pragma once

// Case folding for the protocol words the module compares (URL schemes and
// hosts, server names in error texts): only the ASCII letters A-Z become
// a-z; every other byte, UTF-8 included, is kept as it is, so the result
// never depends on the process's locale.

#include <string>
#include <string_view>

namespace norvalis::app::onboarding {

inline std::string lowercasedASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace norvalis::app::onboarding
