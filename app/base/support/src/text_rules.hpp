#pragma once

// Character rules of the launch and configuration texts, over UTF-8.

#include <string>
#include <string_view>

#include "norvalis/app/support/ascii_case.hpp"

namespace norvalis::app::support::text_rules {

// Unicode category Z, the tab, U+000A to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c) noexcept;

// The text without leading and trailing whitespace and newlines. Ill-formed
// UTF-8 is not white space.
std::string_view trimmed(std::string_view text) noexcept;

// False for ill-formed UTF-8.
bool isWellFormedUTF8(std::string_view text) noexcept;

}  // namespace norvalis::app::support::text_rules
