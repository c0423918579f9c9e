// Join links and attendees of a calendar event, for its planning observation.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>

#include "link_detector.hpp"
#include "meeting_calendar_text.hpp"
#include "norvalis/app/calendar_contract/calendar_planning.hpp"
#include "norvalis/app/calendar_contract/meeting_calendar_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::app::calendar_contract {

namespace {

namespace text = meeting_calendar_text;

constexpr std::size_t kJoinLinkMaximumBytes = 2048;
constexpr std::size_t kDetectedTextMaximumBytes = 16384;
constexpr std::size_t kAttendeesMaximumBytes = 65536;

bool hasControlByte(std::string_view bytes) {
    return std::ranges::any_of(bytes, [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The percent-decoded bytes, or none for a broken escape or a result that is
// not UTF-8.
std::optional<std::string> percentDecoded(std::string_view link) {
    std::string out;
    out.reserve(link.size());
    for (std::size_t i = 0; i < link.size(); ++i) {
        if (link[i] != '%') {
            out.push_back(link[i]);
            continue;
        }
        // Both digits must lie within the link: "%4" at the end gives none, while "%2F" gives 2 *
        // 16 + 15 = 47, a slash.
        if (i + 2 >= link.size()) return std::nullopt;
        const int high = hexDigitValue(link[i + 1]);
        const int low = hexDigitValue(link[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!norvalis::support::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// A list under `key` whose elements are all objects.
const support::JSON* objectList(const support::JSON& conference, std::string_view key) {
    const auto found = conference.find(std::string(key));
    if (found == conference.end() || !found->is_array()) return nullptr;
    // One element of another kind discards the list. An empty list passes and, being non-null,
    // keeps joinURLs from trying the second spelling of the key.
    if (!std::ranges::all_of(*found, [](const support::JSON& element) { return element.is_object(); })) return nullptr;
    return &*found;
}

const std::string* textMember(const support::JSON& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

}  // namespace

namespace calendar_planning_observation_links {

// Accepts only an absolute https link with a host, no user information, no port other than 443 and
// at most 2048 bytes. Surrounding white space is refused rather than removed, so joinURLs trims
// each candidate first.
bool isAcceptableJoinURL(const std::optional<std::string>& given) {
    if (!given) return false;
    const std::string_view link = *given;
    if (text::trimmed(link).size() != link.size()) return false;
    if (hasControlByte(link)) return false;
    const auto decoded = percentDecoded(link);
    // The second control check catches bytes written as escapes, such as "%0A", which pass the
    // check on the raw text.
    if (!decoded || hasControlByte(*decoded)) return false;
    const auto parsed = boost::urls::parse_uri_reference(link);
    if (!parsed) return false;
    const boost::urls::url_view& url = *parsed;
    // parse_uri_reference also accepts relative references such as "/room", so a scheme has to be
    // asked for explicitly.
    if (!url.has_scheme() || text::asciiLowercased(url.scheme()) != "https") return false;
    if (url.has_userinfo()) return false;
    // An empty port is the default one.
    if (url.has_port() && !url.port().empty() && (url.port().size() > 5 || url.port_number() != 443)) return false;
    if (!url.has_authority() || text::asciiLowercased(url.encoded_host()).empty()) return false;
    if (link.size() > kJoinLinkMaximumBytes) return false;
    return link.find('\\') == std::string_view::npos;
}

// An entry point without a type string counts as video, while a type other than "video" rules it
// out. The underscore spelling is read only when the first key gives no string.
std::optional<std::string> videoEntryPointURI(const support::JSON& entryPoint) {
    if (!entryPoint.is_object()) return std::nullopt;
    const std::string* type = textMember(entryPoint, "entryPointType");
    if (!type) type = textMember(entryPoint, "entry_point_type");
    if (type && *type != "video") return std::nullopt;
    const std::string* uri = textMember(entryPoint, "uri");
    if (!uri) return std::nullopt;
    return *uri;
}

// Structured links come first: the join URL and the video entry points are gathered, and if at
// least one passes isAcceptableJoinURL the free texts aren't searched. The free-text fallback
// returns at most one link.
std::vector<std::string> joinURLs(const CalendarEvent& event) {
    std::vector<std::string> candidates{event.joinURL};
    if (auto conference = support::parseJSON(event.conferenceJSON); conference && conference->is_object()) {
        const support::JSON* entryPoints = objectList(*conference, "entryPoints");
        if (!entryPoints) entryPoints = objectList(*conference, "entry_points");
        if (entryPoints) {
            for (const support::JSON& entryPoint : *entryPoints) {
                if (auto uri = videoEntryPointURI(entryPoint)) candidates.push_back(std::move(*uri));
            }
        }
    }
    std::vector<std::string> accepted;
    for (const std::string& candidate : candidates) {
        std::optional<std::string> trimmedCandidate{std::string(text::trimmed(candidate))};
        if (isAcceptableJoinURL(trimmedCandidate)) accepted.push_back(std::move(*trimmedCandidate));
    }
    // unique removes only neighbouring duplicates, so the sort must come first. It also orders the
    // result by byte value, so the first entry isn't necessarily event.joinURL.
    std::ranges::sort(accepted);
    accepted.erase(std::unique(accepted.begin(), accepted.end()), accepted.end());
    if (!accepted.empty()) return accepted;

    for (const std::string* freeText : {&event.description, &event.location, &event.summary}) {
        if (freeText->size() > kDetectedTextMaximumBytes) continue;
        for (std::string& link : link_detection::detectedLinks(*freeText)) {
            // normalizedConferenceURL serves only as a test here; the link goes out as detected. A
            // match in the description wins over one in the location, and that over one in the
            // summary.
            if (meeting_calendar_contract::normalizedConferenceURL(link)) return {std::move(link)};
        }
    }
    return {};
}

// A given count decides alone: with numAttendees at 1 the result is false even if attendeesJSON
// lists three entries. Without a count, oversized or unparsable JSON, fewer than two entries, or
// one entry that isn't an object gives false.
bool eventHasOtherAttendee(const CalendarEvent& event) {
    if (event.numAttendees) return *event.numAttendees >= 2;
    if (event.attendeesJSON.size() > kAttendeesMaximumBytes) return false;
    const auto attendees = support::parseJSON(event.attendeesJSON);
    if (!attendees || !attendees->is_array() || attendees->size() < 2) return false;
    return std::ranges::all_of(*attendees, [](const support::JSON& attendee) { return attendee.is_object(); });
}

}  // namespace calendar_planning_observation_links

}  // namespace norvalis::app::calendar_contract
