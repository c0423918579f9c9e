#pragma once

// The application's one detector of links in free text (event descriptions,
// locations and titles).
//
// A link starts at "http://" or "https://" (any letter case) or at "www.",
// each only at the start of the text or after a character that is not a
// letter, digit, "." , "-", "+" or "_" (so "xhttps://" and "awww." are no
// link starts). It runs over printable ASCII other than space, '"', "<", ">",
// "`", "{", "}", "|", "\" and "^", and stops at anything else, non-ASCII
// included. Trailing ".", ",", ";", ":", "!", "?", "'" and "*" are cut, and a
// trailing ")" or "]" is cut while the link holds more of it than of its
// opening bracket. A link that leaves nothing after its "http://",
// "https://" or "www." is dropped. The absolute form of a "www." link is
// "http://" followed by it; the others are the text as found.

#include <string>
#include <string_view>
#include <vector>

namespace norvalis::app::calendar_contract::link_detection {

// The absolute forms of the links in `text`, in order of appearance.
std::vector<std::string> detectedLinks(std::string_view text);

}  // namespace norvalis::app::calendar_contract::link_detection
