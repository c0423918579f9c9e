// Which links of a calendar event the planner may be given as join links, and
// whether anyone besides the user attends.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_detector.hpp"
#include "norvalis/app/calendar_contract/calendar_planning.hpp"

namespace norvalis::app::calendar_contract {
namespace {

using Links = std::vector<std::string>;
namespace observation_links = calendar_planning_observation_links;

CalendarEvent eventWith(std::string joinURL, std::string conferenceJSON = "") {
    CalendarEvent event;
    event.id = "evt-1";
    event.summary = "Weekly sync";
    event.joinURL = std::move(joinURL);
    event.conferenceJSON = std::move(conferenceJSON);
    return event;
}

TEST(JoinLinks, AcceptableJoinLinks) {
    const std::string longest = "https://a.example/" + std::string(2048 - 18, 'x');
    const struct {
        std::optional<std::string> link;
        bool accepted;
    } cases[] = {
        {"https://zoom.us/j/123456789", true},
        // Any https host: the user opens it with a click.
        {"https://calendar.example.org/room/7?pwd=x#y", true},
        {"HTTPS://Zoom.us/j/1", true},
        {"https://zoom.us:443/j/1", true},
        {"https://zoom.us:/j/1", true},
        {"https://zoom.us/j/%C3%A9", true},
        {longest, true},
        {longest + "x", false},
        {std::nullopt, false},
        {"", false},
        {"https://zoom.us/j/1\n", false},
        {" https://zoom.us/j/1", false},
        {"https://zoom.us/j/1\u00a0", false},
        {"https://zoom.us/j/\x01", false},
        {"https://zoom.us/j/1\x7f", false},
        {"https://zoom.us/j/1%0d", false},
        {"https://zoom.us/j/1%7F", false},
        {"https://zoom.us/j/1%", false},
        {"https://zoom.us/j/1%4", false},
        {"https://zoom.us/j/1%zz", false},
        {"https://zoom.us/j/%C3", false},
        {"https://zoom.us/j/a b", false},
        {"http://zoom.us/j/1", false},
        {"zoommtg://zoom.us/join?confno=1", false},
        {"//zoom.us/j/1", false},
        {"zoom.us/j/1", false},
        {"https://user@zoom.us/j/1", false},
        {"https://user:secret@zoom.us/j/1", false},
        {"https://@zoom.us/j/1", false},
        {"https://zoom.us:8443/j/1", false},
        {"https://zoom.us:80/j/1", false},
        {"https:///j/1", false},
        {"https:/j/1", false},
        {"https://zoom.us/j\\1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(observation_links::isAcceptableJoinURL(c.link), c.accepted) << (c.link ? *c.link : "(none)");
    }
}

TEST(JoinLinks, EventLinkAndVideoEntryPoints) {
    const struct {
        const char* name;
        std::string joinURL;
        std::string conference;
        Links expected;
    } cases[] = {
        {"a join link equal to a video entry point appears once",
         "https://zoom.us/j/1",
         R"({"entryPoints":[{"entryPointType":"video","uri":"https://zoom.us/j/1"}]})",
         {"https://zoom.us/j/1"}},
        {"sorted, trimmed, the trailing newline accepted here",
         "https://b.example/x\n",
         R"({"entryPoints":[{"entryPointType":"video","uri":"  https://a.example/y"}]})",
         {"https://a.example/y", "https://b.example/x"}},
        {"phone and Video are skipped, no type counts as video",
         "",
         R"({"entryPoints":[{"entryPointType":"phone","uri":"https://p.example/1"},)"
         R"({"entryPointType":"Video","uri":"https://v.example/1"},{"uri":"https://n.example/1"}]})",
         {"https://n.example/1"}},
        {"entryPoints that is no list gives way to entry_points",
         "",
         R"({"entryPoints":{"uri":"https://x.example/1"},"entry_points":[{"entry_point_type":"video","uri":"https://y.example/1"}]})",
         {"https://y.example/1"}},
        {"a list with one non-object gives way to entry_points",
         "",
         R"({"entryPoints":[{"uri":"https://x.example/1"},1],"entry_points":[{"uri":"https://y.example/1"}]})",
         {"https://y.example/1"}},
        {"entryPointType that is not text falls back to entry_point_type",
         "",
         R"({"entryPoints":[{"entryPointType":7,"entry_point_type":"phone","uri":"https://x.example/1"},)"
         R"({"entryPointType":null,"entry_point_type":"video","uri":"https://y.example/1"}]})",
         {"https://y.example/1"}},
        {"an entry point without a text uri is skipped",
         "",
         R"({"entryPoints":[{"uri":5},{"entryPointType":"video"}]})",
         {}},
        {"conference data that is not JSON, or not an object, adds nothing",
         "https://zoom.us/j/9",
         R"([{"uri":"https://x.example/1"}])",
         {"https://zoom.us/j/9"}},
        {"refused candidates are left out",
         "http://zoom.us/j/1",
         R"({"entryPoints":[{"uri":"https://u@x.example/1"},{"uri":"https://x.example:444/1"}]})",
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(observation_links::joinURLs(eventWith(c.joinURL, c.conference)), c.expected) << c.name;
    }
    EXPECT_EQ(observation_links::joinURLs(eventWith("", "{not json")), Links{});
    // The same trailing newline given directly is refused.
    EXPECT_FALSE(observation_links::isAcceptableJoinURL("https://b.example/x\n"));
}

TEST(JoinLinks, FreeTextIsSearchedOnlyWithoutAcceptableCandidates) {
    const std::string filler(16384, 'x');
    const struct {
        const char* name;
        std::string joinURL, description, location, summary;
        Links expected;
    } cases[] = {
        {"the description first",
         "",
         "Join: https://zoom.us/j/111.",
         "https://zoom.us/j/222",
         "",
         {"https://zoom.us/j/111"}},
        {"a non-conference link is passed over",
         "",
         "Agenda https://docs.example/a then https://zoom.us/j/3?pwd=Ab",
         "",
         "",
         {"https://zoom.us/j/3?pwd=Ab"}},
        {"the location when the description has none",
         "",
         "no link",
         "https://meet.google.com/abc-defg-hij",
         "",
         {"https://meet.google.com/abc-defg-hij"}},
        {"a link only in the title, the description too long to search",
         "",
         "https://zoom.us/j/999 " + filler,
         "",
         "Sync https://zoom.us/j/444",
         {"https://zoom.us/j/444"}},
        {"a description of exactly 16384 bytes is searched",
         "",
         "https://zoom.us/j/555 " + filler.substr(0, 16384 - 22),
         "",
         "https://zoom.us/j/666",
         {"https://zoom.us/j/555"}},
        {"an acceptable event link wins over the text",
         "https://calendar.example/r/1",
         "https://zoom.us/j/1",
         "",
         "",
         {"https://calendar.example/r/1"}},
        {"a www link reads as http and is no conference link", "", "www.zoom.us/j/7", "", "", {}},
        {"the link is taken as found, not canonical",
         "",
         "(https://ZOOM.us/j/8?b=1&a=2)",
         "",
         "",
         {"https://ZOOM.us/j/8?b=1&a=2"}},
    };
    for (const auto& c : cases) {
        CalendarEvent event = eventWith(c.joinURL);
        event.description = c.description;
        event.location = c.location;
        event.summary = c.summary;
        EXPECT_EQ(observation_links::joinURLs(event), c.expected) << c.name;
    }
}

TEST(JoinLinks, LinkDetector) {
    const struct {
        const char* text;
        Links links;
    } cases[] = {
        {"see https://a.example/x, then http://b.example/y.", {"https://a.example/x", "http://b.example/y"}},
        {"www.example.com/path!", {"http://www.example.com/path"}},
        {"WWW.Example.com and HTTPS://X.example", {"http://WWW.Example.com", "HTTPS://X.example"}},
        {"(https://a.example/x) [https://b.example/(y)]", {"https://a.example/x", "https://b.example/(y)"}},
        {"<a href=\"https://a.example/q?x=1&y=2\">join</a>", {"https://a.example/q?x=1&y=2"}},
        {"xhttps://a.example awww.b.example", {}},
        {"https:// and www. alone", {}},
        {"https://a.example/\u00e9t\u00e9", {"https://a.example/"}},
        {"line\nhttps://a.example/1\thttps://a.example/2", {"https://a.example/1", "https://a.example/2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link_detection::detectedLinks(c.text), c.links) << c.text;
    }
}

TEST(JoinLinks, OtherAttendees) {
    const std::string bigList = "[" + std::string(65536, ' ') + "{},{}]";
    const struct {
        std::optional<std::int64_t> numAttendees;
        std::string attendees;
        bool expected;
    } cases[] = {
        {1, R"([{"email":"a"},{"email":"b"},{"email":"c"}])", false},
        {2, "", true},
        {0, R"([{},{}])", false},
        {std::nullopt, R"([{"email":"a"},{"email":"b"}])", true},
        {std::nullopt, R"([{"email":"a"}])", false},
        {std::nullopt, R"(["a","b"])", false},
        {std::nullopt, R"([{},"b"])", false},
        {std::nullopt, R"({"a":{},"b":{}})", false},
        {std::nullopt, "not json", false},
        {std::nullopt, "", false},
        {std::nullopt, bigList, false},
        {std::nullopt, bigList.substr(0, 65536 - 7) + "{},{}]", true},
    };
    for (const auto& c : cases) {
        CalendarEvent event = eventWith("");
        event.numAttendees = c.numAttendees;
        event.attendeesJSON = c.attendees;
        EXPECT_EQ(observation_links::eventHasOtherAttendee(event), c.expected)
            << c.attendees.substr(0, 60) << " with " << c.numAttendees.value_or(-1);
    }
}

}  // namespace
}  // namespace norvalis::app::calendar_contract
