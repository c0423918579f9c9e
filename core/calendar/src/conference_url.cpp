/*
 * Screens the raw link text, lets the URL layer parse it, and then decides from host and path how
 * much of the link survives. Both public parsers go through parse_https, so they refuse the same
 * input; parse_join_url additionally asks meeting_link for a class and drops, rebuilds or keeps
 * the query by it. The password check and the preference order work on finished links and pick
 * between two spellings of one room.
 */
#include "conference_url.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "norvalis/support/conference_hosts.hpp"
#include "norvalis/support/web_url.hpp"

namespace norvalis::calendar::conference_url {
namespace {

using support::WebUrl;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Requires is_hex(c); a character outside the three ranges would fall into the last branch and
// give a meaningless number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and count as
// controls.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// An escape of a control byte ("%0A", "%7f") would smuggle a line break into
// whatever later shows or logs the link; a "%" among the last two characters
// cannot be a whole escape and is left to the URL reader.
bool has_escaped_control(std::string_view text) {
    // The bound is written as i + 2 < size because size - 2 would wrap around for texts shorter
    // than two bytes. "%0A" gives 0 * 16 + 10 = 10 and is caught; "%41" gives 65 and passes.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '%' || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) continue;
        const int byte = hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

// Folds A to Z only, without the locale, so bytes outside ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The path starts with `prefix` and a non-empty segment follows it.
bool segment_after(std::string_view path, std::string_view prefix) {
    // With prefix "/j/", the path "/j/123" matches, while "/j/" alone and "/j//123" do not, since
    // neither names a room.
    if (!path.starts_with(prefix)) return false;
    const std::string_view rest = path.substr(prefix.size());
    return !rest.empty() && rest.front() != '/';
}

bool segment_after_any(std::string_view path, std::initializer_list<std::string_view> prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return segment_after(path, prefix); });
}

using support::ConferenceService;

// "/" + site + "/j.php" with a non-empty site without "/".
bool is_webex_j_php(std::string_view path) {
    constexpr std::string_view kTail = "/j.php";
    // The length test makes front() valid and leaves at least one byte for the site. "/acme/j.php"
    // has 11 bytes, so the site is the 11 - 6 - 1 = 4 bytes "acme"; "//j.php" has 7 and is
    // refused.
    if (!path.ends_with(kTail) || path.size() <= kTail.size() + 1 || path.front() != '/') return false;
    const std::string_view site = path.substr(1, path.size() - kTail.size() - 1);
    return site.find('/') == std::string_view::npos;
}

std::optional<std::string> first_mtid(const WebUrl& url) {
    for (const auto& [name, value] : url.query_pairs()) {
        // An empty value is skipped rather than ending the search: "mtid=&MTID=x" gives "x".
        if (ascii_iequals(name, "MTID") && !value.empty()) return value;
    }
    return std::nullopt;
}

// Tells parse_join_url what to do with the query: No keeps it, Plain drops it, WebexJoinPage
// reduces it to the one parameter that names the meeting.
enum class MeetingLink { No, Plain, WebexJoinPage };

MeetingLink meeting_link(const WebUrl& url) {
    const auto provider = support::conference_service_of_host(url.host());
    if (!provider) return MeetingLink::No;
    const std::string_view path = url.path();
    switch (*provider) {
        case ConferenceService::googleMeet: return !path.empty() && path != "/" ? MeetingLink::Plain : MeetingLink::No;
        case ConferenceService::teams:
            return segment_after_any(path, {"/l/meetup-join/", "/meet/"}) ? MeetingLink::Plain : MeetingLink::No;
        case ConferenceService::whereby:
            return !path.empty() && path != "/" && path != "/pricing" && path != "/about" && path != "/help"
                       ? MeetingLink::Plain
                       : MeetingLink::No;
        case ConferenceService::zoom:
            return segment_after_any(path, {"/j/", "/my/", "/wc/join/"}) ? MeetingLink::Plain : MeetingLink::No;
        case ConferenceService::webex:
            if (segment_after_any(path, {"/meet/", "/join/", "/m/", "/webappng/sites/"})) return MeetingLink::Plain;
            // The MTID is looked up here as well as in parse_join_url, which dereferences
            // first_mtid without a test because this class is given only when one was found.
            if (is_webex_j_php(path) && first_mtid(url)) return MeetingLink::WebexJoinPage;
            return MeetingLink::No;
    }
    return MeetingLink::No;
}

std::expected<WebUrl, InvalidJoinLink> parse_https(std::string_view text) {
    if (text.empty() || text.size() > kMaxJoinLinkBytes) return std::unexpected(InvalidJoinLink{});
    if (is_space(text.front()) || is_space(text.back())) return std::unexpected(InvalidJoinLink{});
    // Runs over the whole raw text before parsing, so the decision does not depend on how the URL
    // layer treats control characters.
    if (std::ranges::any_of(text, [](char c) { return is_control(static_cast<unsigned char>(c)); }))
        return std::unexpected(InvalidJoinLink{});
    if (has_escaped_control(text) || text.find('\\') != std::string_view::npos)
        return std::unexpected(InvalidJoinLink{});
    // The URL layer refuses user information itself.
    auto url = WebUrl::parse(text);
    if (!url || url->scheme() != "https" || url->port() != 443 || url->host().empty())
        return std::unexpected(InvalidJoinLink{});
    return *std::move(url);
}

}  // namespace

std::expected<std::string, InvalidJoinLink> normalize_https_url(std::string_view text) {
    auto url = parse_https(text);
    if (!url) return std::unexpected(url.error());
    return url->href();
}

std::expected<std::string, InvalidJoinLink> parse_join_url(std::string_view text) {
    auto url = parse_https(text);
    if (!url) return std::unexpected(url.error());
    switch (meeting_link(*url)) {
        case MeetingLink::No: return url->href();
        // Two links to one Zoom room that differ only in their "pwd" come out as the same text
        // here, which lets the merge see one conference.
        case MeetingLink::Plain: return url->without_query();
        // The name is written back in upper case, so "mtid=5&x=1" and "MTID=5" give the same
        // query.
        case MeetingLink::WebexJoinPage: return url->with_query({{"MTID", *first_mtid(*url)}}).href();
    }
    return std::unexpected(InvalidJoinLink{});
}

// Text that does not parse counts as having no password, and so does a parameter with an empty
// value such as "pwd=".
bool has_password_parameter(std::string_view text) {
    const auto url = WebUrl::parse(text);
    if (!url) return false;
    return std::ranges::any_of(url->query_pairs(), [](const auto& pair) {
        return !pair.second.empty() && (ascii_iequals(pair.first, "pwd") || ascii_iequals(pair.first, "password") ||
                                        ascii_iequals(pair.first, "passcode"));
    });
}

// A strict order in which two different texts never tie, so the link kept does not depend on the
// order in which links are met.
bool preferred_link(std::string_view a, std::string_view b) {
    const bool a_password = has_password_parameter(a);
    const bool b_password = has_password_parameter(b);
    if (a_password != b_password) return a_password;
    if (a.size() != b.size()) return a.size() > b.size();
    return a > b;
}

}  // namespace norvalis::calendar::conference_url
