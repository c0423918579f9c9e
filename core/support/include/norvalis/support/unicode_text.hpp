#pragma once

// Unicode white space and control characters in UTF-8 text, by the Unicode
// White_Space property rather than ASCII alone. Ill-formed UTF-8 is never
// repaired: it is not white space, and it counts as a control character.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvalis::support {

// Unicode White_Space (not only ASCII: U+00A0, U+2028, U+3000 ... count).
bool is_unicode_white_space(char32_t code_point) noexcept;

// The text without leading and trailing Unicode white space. A text that is
// not well-formed UTF-8 is trimmed up to its first (and from its last)
// ill-formed byte.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// The runs of the text between Unicode white space, in order; an ill-formed
// byte is not white space and stays inside its run.
std::vector<std::string_view> split_at_unicode_white_space(std::string_view text);

// True when some code point is a C0 or C1 control character or DEL
// (U+0000 to U+001F, U+007F to U+009F). Ill-formed UTF-8 counts as true.
bool contains_control_character(std::string_view text) noexcept;

// True when some code point is a control character (general category Cc, as
// above) or a format character (Cf: U+200B, U+2066, U+FEFF ...). Ill-formed
// UTF-8 counts as true.
bool contains_control_or_format_character(std::string_view text) noexcept;

// The text with every control (Cc) and format (Cf) code point removed, and
// with every ill-formed byte removed too (each would count as a control
// character above), so that what is left passes that check.
std::string without_control_or_format_characters(std::string_view text);

// The longest start of a well-formed text that is at most `max_bytes` long
// and ends at a code point boundary (never inside a UTF-8 sequence).
std::string_view prefix_at_code_point_boundary(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace norvalis::support
