#pragma once

// Join links of calendar events, reduced to one text per meeting room.
//
// `normalize_https_url` accepts only a plain https link (1 to 2048 bytes, no
// surrounding white space, no control characters, no escaped control byte, no
// user information, port 443, no backslash) and returns its serialisation.
// `parse_join_url` then recognises the links of the known conference
// providers and strips them to the part that names the room: the query and
// fragment go, except a Webex "j.php" link, which keeps its "MTID" parameter
// alone. A link of no known provider comes back normalised, query and
// fragment kept. `has_password_parameter` says whether a link carries a
// meeting password ("pwd", "password" or "passcode" with a value).

#include <expected>
#include <string>
#include <string_view>

namespace norvalis::calendar::conference_url {

// The link is not a plain https link, or a Webex "j.php" link lacks its MTID.
struct InvalidJoinLink {
    friend bool operator==(InvalidJoinLink, InvalidJoinLink) = default;
};

inline constexpr std::size_t kMaxJoinLinkBytes = 2048;

std::expected<std::string, InvalidJoinLink> normalize_https_url(std::string_view text);
std::expected<std::string, InvalidJoinLink> parse_join_url(std::string_view text);
bool has_password_parameter(std::string_view text);

// Of two normalised forms of one canonical link, whether `a` is the one to
// keep: a link with a password over one without, then the longer, then the
// greater in byte order.
bool preferred_link(std::string_view a, std::string_view b);

}  // namespace norvalis::calendar::conference_url
