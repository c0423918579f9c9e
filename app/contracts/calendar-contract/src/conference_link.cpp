/*
 * Decides whether a text is a join link of a supported meeting service and rebuilds it in one
 * canonical spelling. normalizedConferenceURL runs byte checks on the raw text, parses it, finds
 * the service by host, and then applies that service's path and query rules. Any failed step ends
 * with nothing; no input is repaired. Only after all checks is the canonical text put together
 * from the parsed parts. firstConferenceURL uses the same function purely as a test.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>

#include "meeting_calendar_text.hpp"
#include "norvalis/app/calendar_contract/meeting_calendar_contract.hpp"
#include "norvalis/support/conference_hosts.hpp"

namespace norvalis::app::calendar_contract::meeting_calendar_contract {
namespace {

using norvalis::support::ConferenceService;
namespace text = meeting_calendar_text;

constexpr std::size_t kMaximumLinkBytes = 2048;

// Keys are lower-cased before the lookup, so "pwd" and "PWD" count as the same key, while "pwd"
// and "passcode" are two different ones.
constexpr std::array<std::string_view, 5> kSingleUseQueryKeys{"pwd", "password", "passcode", "token", "mtid"};
constexpr std::array<std::string_view, 2> kGoogleRemovedQueryKeys{"authuser", "hs"};
constexpr std::array<std::string_view, 6> kNoMeetingFirstSegments{"about", "pricing", "products",
                                                                  "help",  "support", "download"};
// These prefixes are compared with the path as given, so case matters: "/j/1" matches for Zoom and
// "/J/1" does not.
constexpr std::array<std::string_view, 2> kTeamsPrefixes{"/l/meetup-join/", "/meet/"};
constexpr std::array<std::string_view, 4> kWebexPrefixes{"/meet/", "/join/", "/m/", "/webappng/sites/"};
constexpr std::array<std::string_view, 5> kZoomPrefixes{"/j/", "/my/", "/s/", "/w/", "/wc/join/"};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Valid only for a character that isHexDigit accepts; anything else would fall into the last
// branch and give a meaningless number.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Control characters raw or escaped, broken escapes, backslashes and bytes
// outside ASCII: none of them belongs in a join link.
bool hasForbiddenBytes(std::string_view link) {
    for (std::size_t i = 0; i < link.size(); ++i) {
        const auto c = static_cast<unsigned char>(link[i]);
        if (isControlByte(c) || c >= 0x80 || c == '\\') return true;
        if (c != '%') continue;
        // The length test comes first so that the two digits are never read past the end, as with
        // a link ending in "%4".
        if (i + 2 >= link.size() || !isHexDigit(link[i + 1]) || !isHexDigit(link[i + 2])) return true;
        // "%0A" gives 0 * 16 + 10 = 10, below 0x20, and is refused. "%C3" gives 195 and passes,
        // since only raw bytes of 0x80 or above are refused.
        if (isControlByte(static_cast<unsigned char>(hexValue(link[i + 1]) * 16 + hexValue(link[i + 2])))) return true;
    }
    return false;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

// The lower-cased key of a query item: its first non-empty piece when cut at
// "=", or "" when it has none.
std::string queryKey(std::string_view item) {
    // Dropping empty pieces means a leading "=" cannot hide a key: "=pwd=1" still has the key
    // "pwd".
    const auto pieces = text::splitOmittingEmpty(item, '=');
    return pieces.empty() ? std::string() : text::asciiLowercased(pieces.front());
}

bool queryIsAcceptable(std::string_view query) {
    std::vector<std::string> seenSingleUse;
    for (std::string_view item : text::splitKeepingEmpty(query, '&')) {
        const std::string key = queryKey(item);
        // An escaped key such as "p%77d" could be read as "pwd" by a server yet pass the repeat
        // test below, so keys with escapes are refused outright. Escapes in values are allowed.
        if (key.find('%') != std::string::npos) return false;
        if (!contains(kSingleUseQueryKeys, key)) continue;
        if (std::ranges::find(seenSingleUse, key) != seenSingleUse.end()) return false;
        seenSingleUse.push_back(key);
    }
    return true;
}

// The path starts with `prefix` and a name follows it (not empty, not "/").
bool prefixFollowedByName(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return false;
    const std::string_view rest = path.substr(prefix.size());
    // For the prefix "/j/", "/j/123" passes, while "/j/" alone and "/j//123" do not.
    return !rest.empty() && rest.front() != '/';
}

template <std::size_t N>
bool anyPrefixFollowedByName(std::string_view path, const std::array<std::string_view, N>& prefixes) {
    return std::ranges::any_of(prefixes, [&](std::string_view p) { return prefixFollowedByName(path, p); });
}

// Accepts a path such as "/site/j.php" when the query has an "mtid" item with a value. "mtid="
// yields one piece instead of two and does not count.
bool webexJoinPage(const std::vector<std::string_view>& segments, const std::optional<std::string_view>& query) {
    if (segments.size() != 2 || segments[1] != "j.php" || !query) return false;
    return std::ranges::any_of(text::splitKeepingEmpty(*query, '&'), [](std::string_view item) {
        const auto pieces = text::splitOmittingEmpty(item, '=', 1);
        return pieces.size() == 2 && text::asciiLowercased(pieces[0]) == "mtid";
    });
}

bool pathIsAcceptable(ConferenceService service, std::string_view path, const std::optional<std::string_view>& query) {
    // The lower-cased copy serves only the escape search, so that "%2F" and "%2f" are both found.
    // The prefix tests below use the original path.
    const std::string lowered = text::asciiLowercased(path);
    // Encoded separators and dots could make a server see another path than
    // the one compared here.
    for (std::string_view escape : {"%2f", "%5c", "%2e"}) {
        if (lowered.find(escape) != std::string::npos) return false;
    }
    const auto segments = text::splitOmittingEmpty(path, '/');
    // Only whole segments count: "/a/../b" is refused, "/a..b" is not.
    if (std::ranges::any_of(segments, [](std::string_view s) { return s == "." || s == ".."; })) return false;
    switch (service) {
        case ConferenceService::googleMeet:
        case ConferenceService::whereby:
            // These two services have no fixed prefix, so any first segment is taken as a meeting
            // except the listed site pages. "/About" is refused as well, because the segment is
            // lower-cased first.
            return !segments.empty() && !contains(kNoMeetingFirstSegments, text::asciiLowercased(segments.front()));
        case ConferenceService::teams: return anyPrefixFollowedByName(path, kTeamsPrefixes);
        case ConferenceService::webex:
            return anyPrefixFollowedByName(path, kWebexPrefixes) || webexJoinPage(segments, query);
        case ConferenceService::zoom: return anyPrefixFollowedByName(path, kZoomPrefixes);
    }
    return false;
}

}  // namespace

std::optional<std::string> normalizedConferenceURL(const std::optional<std::string>& given) {
    if (!given || given->empty() || given->size() > kMaximumLinkBytes) return std::nullopt;
    const std::string_view link = *given;
    // Surrounding white space refuses the link; it is not trimmed away.
    if (text::trimmed(link).size() != link.size()) return std::nullopt;
    if (hasForbiddenBytes(link)) return std::nullopt;

    // The parsed url, and the query, path and items taken from it, are views into the given text.
    // The result copies them into its own string.
    const auto parsed = boost::urls::parse_uri(link);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    if (text::asciiLowercased(url.scheme()) != "https") return std::nullopt;
    if (url.has_userinfo()) return std::nullopt;
    if (url.has_port()) {
        const std::string_view port = url.port();
        // An empty port ("zoom.us:") is refused with the others.
        if (port.empty() || port.size() > 5 || url.port_number() != 443) return std::nullopt;
    }
    if (!url.has_authority()) return std::nullopt;
    const std::string host = text::asciiLowercased(url.encoded_host());
    if (host.empty()) return std::nullopt;
    const auto service = norvalis::support::conference_service_of_host(host);
    if (!service) return std::nullopt;
    const auto pieces = text::splitKeepingEmpty(link, '/');
    if (pieces.size() >= 3 && pieces[2].ends_with(':')) return std::nullopt;

    // The optional keeps a link ending in "?" apart from one without a query.
    std::optional<std::string_view> query;
    if (url.has_query()) query = std::string_view(url.encoded_query());
    if (query && !queryIsAcceptable(*query)) return std::nullopt;
    const std::string_view path = url.encoded_path();
    if (!pathIsAcceptable(*service, path, query)) return std::nullopt;

    // The port is not copied, which is how an explicit 443 disappears. The path keeps its case, so
    // paths differing only in case stay different links.
    std::string canonical = "https://" + host;
    canonical.append(path);
    if (query) {
        // Whole items are sorted, so "b=2&a=1" becomes "?a=1&b=2". An empty query is one empty
        // item and still writes "?", but when every item of a Google Meet query is removed, no "?"
        // is written.
        std::vector<std::string_view> items;
        for (std::string_view item : text::splitKeepingEmpty(*query, '&')) {
            if (*service == ConferenceService::googleMeet && contains(kGoogleRemovedQueryKeys, queryKey(item)))
                continue;
            items.push_back(item);
        }
        std::ranges::sort(items);
        for (std::size_t i = 0; i < items.size(); ++i) {
            canonical.push_back(i == 0 ? '?' : '&');
            canonical.append(items[i]);
        }
    }
    if (url.has_fragment()) {
        canonical.push_back('#');
        canonical.append(std::string_view(url.encoded_fragment()));
    }
    return canonical;
}

// Unacceptable candidates are skipped. The result is not in canonical form, so a caller comparing
// links must normalize it first.
std::optional<std::string> firstConferenceURL(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        if (normalizedConferenceURL(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace norvalis::app::calendar_contract::meeting_calendar_contract
