/*
 * Checks which meeting links are accepted, what canonical text they turn into, and how the first
 * usable link is picked from a list. Normalizing both validates and rewrites: it yields no value
 * for a refused link, and equal text for different spellings of one meeting. Picking from a list
 * applies the same acceptance but returns the candidate unchanged.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/calendar_contract/meeting_calendar_contract.hpp"

namespace norvalis::app::calendar_contract {
namespace {

using meeting_calendar_contract::firstConferenceURL;
using meeting_calendar_contract::normalizedConferenceURL;

// Scheme and host are lower-cased, port 443 is dropped even when written 0443, and query items are
// sorted, so b=2&a=1 becomes a=1&b=2. Google Meet links lose hs and authuser but keep pli. Empty
// query and fragment marks survive.
TEST(ConferenceLink, AcceptedLinksAndTheirCanonicalForm) {
    const struct {
        const char* link;
        const char* canonical;
    } cases[] = {
        {"https://MEET.GOOGLE.COM/abc-defg-hij?hs=1&authuser=0", "https://meet.google.com/abc-defg-hij"},
        {"https://meet.google.com/abc-defg-hij?pli=1&authuser=0", "https://meet.google.com/abc-defg-hij?pli=1"},
        {"https://zoom.us:443/j/123?b=2&a=1#", "https://zoom.us/j/123?a=1&b=2#"},
        {"https://zoom.us:0443/j/123", "https://zoom.us/j/123"},
        {"HTTPS://Zoom.US/j/123?", "https://zoom.us/j/123?"},
        {"https://zoom.us/j/123?&", "https://zoom.us/j/123?&"},
        // Query items other than Google Meet's two are kept on every service.
        {"https://zoom.us/j/1?hs=1", "https://zoom.us/j/1?hs=1"},
        {"https://zoom.us/j/1?pwd=Secret", "https://zoom.us/j/1?pwd=Secret"},
        {"https://zoom.us/j/1#Frag%20X", "https://zoom.us/j/1#Frag%20X"},
        {"https://us02web.zoom.us/j/999", "https://us02web.zoom.us/j/999"},
        {"https://zoomgov.com/s/42", "https://zoomgov.com/s/42"},
        {"https://a.zoom.com/wc/join/42", "https://a.zoom.com/wc/join/42"},
        {"https://acme.webex.com/site/j.php?MTID=m123", "https://acme.webex.com/site/j.php?MTID=m123"},
        {"https://webex.com/meet/Room.One", "https://webex.com/meet/Room.One"},
        {"https://teams.microsoft.com/l/meetup-join/19%3ameeting",
         "https://teams.microsoft.com/l/meetup-join/19%3ameeting"},
        {"https://teams.live.com/meet/9", "https://teams.live.com/meet/9"},
        {"https://whereby.com/MyRoom", "https://whereby.com/MyRoom"},
        // Path case is kept.
        {"https://meet.google.com/ABC-defg-hij", "https://meet.google.com/ABC-defg-hij"},
    };
    for (const auto& c : cases) {
        // The failure message prints the input link, since the canonical text alone may not
        // identify the case.
        EXPECT_EQ(normalizedConferenceURL(std::string(c.link)), std::optional<std::string>(c.canonical)) << c.link;
    }
    // Two spellings of one meeting compare equal once canonical.
    EXPECT_EQ(normalizedConferenceURL(std::string("https://zoom.us/j/5?b=1&a=2")),
              normalizedConferenceURL(std::string("https://ZOOM.us:443/j/5?a=2&b=1")));
}

TEST(ConferenceLink, RejectedLinks) {
    // The prefix is 18 bytes long, so the path gets 2048 - 18 + 1 = 2031 digits and the whole link
    // is 2049 bytes, one more than 2048.
    const std::string longPath(2048 - std::string("https://zoom.us/j/").size() + 1, '1');
    // Many of these differ from an accepted link in one detail. Query names that repeat are
    // refused even when their case differs, as are escapes inside a name or escaped slashes, dots
    // and backslashes in the path, because they could hide a second reading of the link.
    const std::string cases[] = {
        "",
        "https://zoom.us/j/" + longPath,
        " https://zoom.us/j/1",
        "https://zoom.us/j/1\n",
        "https://zoom.us/j/1\x7f",
        "https://zoom.us/j/1%0A",
        "https://zoom.us/j/1%7f",
        "https://zoom.us/j/1%",
        "https://zoom.us/j/1%4",
        "%",
        "https://zoom.us/j/1\\2",
        "https://zoom.us/j/\xc3\xa9",
        "http://zoom.us/j/1",
        "ftp://zoom.us/j/1",
        "https:zoom.us/j/1",
        "https://user@zoom.us/j/1",
        "https://user:pw@zoom.us/j/1",
        "https://zoom.us:/j/1",
        "https://zoom.us:8443/j/1",
        "https://zoom.us/j/",
        "https://zoom.us/j//1",
        "https://zoom.us/x/1",
        "https://notzoom.us/j/1",
        "https://zoom.us/j/1?pwd=a&pwd=b",
        "https://zoom.us/j/1?PWD=a&pwd=b",
        "https://zoom.us/j/1?p%77d=a",
        "https://zoom.us/j/1%2F2",
        "https://zoom.us/j/1%2e",
        "https://zoom.us/j/a/%5C",
        "https://zoom.us/j/1/../2",
        "https://meet.google.com/Pricing",
        "https://meet.google.com/",
        "https://meet.google.com",
        "https://x.meet.google.com/abc",
        "https://whereby.com/about/x",
        "https://teams.microsoft.com/l/meetup-join/",
        "https://acme.webex.com/site/j.php",
        "https://acme.webex.com/site/j.php?MTID=",
        "https://acme.webex.com/a/b/j.php?MTID=m1",
    };
    for (const auto& link : cases) EXPECT_EQ(normalizedConferenceURL(link), std::nullopt) << link;
    // An absent link is handled like a refused one.
    EXPECT_EQ(normalizedConferenceURL(std::nullopt), std::nullopt);
}

TEST(ConferenceLink, FirstConferenceURLReturnsTheCandidateAsGiven) {
    // The first candidate fails on its scheme. The second is accepted and returned with its
    // upper-case host, and the third is not used although it is valid too.
    EXPECT_EQ(firstConferenceURL({"ftp://zoom.us/j/1", "https://ZOOM.us/j/5", "https://zoom.us/j/6"}),
              std::optional<std::string>("https://ZOOM.us/j/5"));
    // The path looks like a Zoom one, but the host is no known meeting service.
    EXPECT_EQ(firstConferenceURL({"https://example.com/j/1"}), std::nullopt);
    EXPECT_EQ(firstConferenceURL({}), std::nullopt);
}

}  // namespace
}  // namespace norvalis::app::calendar_contract
