// The hosted calendar, settings and notes requests, against the
// hosted-service double over TLS on loopback, and their readers.

#include "hosted_requests.hpp"

#include <gtest/gtest.h>

#include "norvalis/network/hosted_calendar.hpp"
#include "norvalis/network/hosted_home.hpp"
#include "record_stream_peer.hpp"

namespace {

namespace hc = norvalis::network::hosted_calendar;
namespace hh = norvalis::network::hosted_home;
using nlohmann::json;
using HostedError = hc::HostedRequestError;
using namespace std::chrono_literals;

// The calendar tests pass this in as the current time, so the requested window and the age rule
// give the same result on any day.
constexpr std::int64_t kNow = 1772368496000;  // 2026-03-01T12:34:56Z

// Owns a double of its own, so scripted answers and call counts start afresh wherever a test
// creates a new fixture.
struct HostedFixture {
    hd::HostedServiceDouble service;
    hc::HostedRequestAuth auth{std::string(hd::kBearerToken), std::string(hd::kAccountId)};

    hc::HostedService where() const { return {service.origin(), rs_peer::trust_double(service)}; }
    // Sends real requests to the double under the fixed clock; forced asks for a refresh, which
    // shows up as a query parameter on the first events page.
    hc::HostedCalendarFetch fetch(bool forced = false) const {
        return hc::fetch_calendar_and_settings(auth, kNow, forced, where());
    }
};

// The smallest event the reader keeps: an id and two times. The default times lie after kNow, so
// the rule against old events does not drop it.
json calendar_event(std::string id, std::string start = "2026-03-01T15:00:00Z",
                    std::string end = "2026-03-01T16:00:00Z") {
    return json{{"eventId", std::move(id)}, {"start", std::move(start)}, {"end", std::move(end)}};
}

// Without next the member is left out, which ends the paging. An empty string is still written, so
// a test can tell "no cursor" from "an empty cursor". The shared default for generatedAt lets
// several pages agree.
std::string page(const std::vector<json>& events, std::optional<std::string> next = std::nullopt,
                 std::string generated = "2026-03-01T12:30:00Z", bool stale = false, bool truncated = false) {
    json body{{"events", events}, {"generatedAt", generated}, {"stale", stale}, {"truncated", truncated}};
    if (next) body["nextCursor"] = *next;
    return body.dump();
}

// If the fetch did not fail, this records a test failure and returns Disabled, an error that no
// caller here expects, instead of letting std::get throw.
hc::HostedRequestError failure_of(const hc::HostedCalendarFetch& fetch) {
    EXPECT_TRUE(std::holds_alternative<hc::HostedCalendarFailed>(fetch)) << fetch.index();
    return std::holds_alternative<hc::HostedCalendarFailed>(fetch) ? std::get<hc::HostedCalendarFailed>(fetch).error
                                                                   : HostedError::Disabled;
}

// ---------------------------------------------------------------------------
// Calendar and settings

TEST(HostedCalendarFetch, RequestsCarryExactLinesHeadersAndQueries) {
    HostedFixture f;
    f.service.set_preferences(R"({"featureEnabled":true,"meetingDetectionEnabled":true})");
    // The two pages differ on purpose: the first says stale and truncated, the second neither, and
    // "dup" starts at 14:00 on one and at 13:00 on the other. The result shows which page won.
    f.service.set_calendar_pages({
        {"", page({calendar_event("b"), calendar_event("dup", "2026-03-01T14:00:00Z")}, "c2", "2026-03-01T12:30:00Z",
                  true, true)},
        {"c2", page({calendar_event("a"), calendar_event("dup", "2026-03-01T13:00:00Z")})},
    });
    const auto fetched = f.fetch(true);
    ASSERT_TRUE(std::holds_alternative<hc::HostedCalendarFetched>(fetched)) << fetched.index();
    const auto& result = std::get<hc::HostedCalendarFetched>(fetched);
    ASSERT_EQ(result.events.size(), 3u);
    // Sorted by start, then id; the first of two same (source, id) stays.
    EXPECT_EQ(result.events[0].event_id, "dup");
    // 14:00 is the first page's time; 13:00 would mean that the later duplicate had replaced it.
    EXPECT_EQ(result.events[0].start_at, "2026-03-01T14:00:00Z");
    EXPECT_EQ(result.events[1].event_id, "a");
    EXPECT_EQ(result.events[2].event_id, "b");
    EXPECT_EQ(result.generated_at, "2026-03-01T12:30:00Z");
    // The first page's flag survives although the second page says false, unlike truncated below.
    EXPECT_TRUE(result.stale);
    EXPECT_FALSE(result.truncated);  // the last page decides
    // The settings had no recordingNotificationsEnabled, so the middle value is false.
    EXPECT_EQ(result.policy, (hc::HostedCalendarPolicy{true, false, true}));

    const auto requests = f.service.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The settings are asked for first; a switched-off answer there can then spare the calendar
    // requests.
    EXPECT_EQ(requests[0].request_line, "GET /backend-api/meetings/settings/preferences HTTP/1.1");
    for (const auto& r : requests) {
        const auto& lines = r.header_lines;
        for (const char* expected : {"Accept: application/json", "Authorization: Bearer double-bearer-token",
                                     "velmora-account-id: acct_double"}) {
            // Exactly one: a header that is missing, sent twice or spelt differently fails alike,
            // since whole lines are compared.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << r.request_line << " " << expected;
        }
    }
    using Q = std::vector<std::pair<std::string, std::string>>;
    // The window is built on the full hour: 12:34:56 goes down to 12:00, and one day earlier is
    // the minimum. The maximum is the next full hour, 13:00, five days later.
    const std::string min = "2026-02-28T12:00:00.000Z";
    const std::string max = "2026-03-06T13:00:00.000Z";
    EXPECT_EQ(requests[1].path, "/backend-api/meetings/calendar/events");
    EXPECT_EQ(requests[1].query, (Q{{"time_min", min}, {"time_max", max}, {"limit", "200"}, {"refresh", "true"}}));
    // refresh goes with the first page only; the next page carries the cursor in its place, and
    // the window and limit are repeated unchanged.
    EXPECT_EQ(requests[2].query, (Q{{"time_min", min}, {"time_max", max}, {"limit", "200"}, {"cursor", "c2"}}));
    // The query above is already decoded, so the raw target is checked as well: colons in the
    // times must be sent as %3A.
    EXPECT_EQ(requests[1].target,
              "/backend-api/meetings/calendar/events?time_min=2026-02-28T12%3A00%3A00.000Z&time_max=2026-03-06T13%3A00%"
              "3A00.000Z&limit=200&refresh=true");
}

TEST(HostedCalendarFetch, AnUnforcedFirstPageHasNoExtraParameter) {
    HostedFixture f;
    ASSERT_TRUE(std::holds_alternative<hc::HostedCalendarFetched>(f.fetch(false)));
    const auto events = f.service.requests(hd::Route::CalendarEvents);
    ASSERT_EQ(events.size(), 1u);
    // Just time_min, time_max and limit; without force neither refresh nor a cursor is sent.
    EXPECT_EQ(events[0].query.size(), 3u);
}

TEST(HostedCalendarFetch, PagesThatBreakTheRulesFailTheFetch) {
    struct Case {
        const char* name;
        std::vector<hd::CalendarPage> pages;
    };
    // Each case breaks one rule. All pages of a fetch must share one generatedAt, and a cursor
    // that comes back must be refused or the paging would never end. The 201 events have the same
    // id, so the limit of 200 evidently counts entries before duplicates are removed.
    const std::vector<Case> cases = {
        {"another generatedAt", {{"", page({}, "c2")}, {"c2", page({}, std::nullopt, "2026-03-01T12:31:00Z")}}},
        {"a repeated cursor", {{"", page({}, "c2")}, {"c2", page({}, "c2")}}},
        {"events not an array",
         {{"", R"({"events":{},"generatedAt":"2026-03-01T12:30:00Z","stale":false,"truncated":false})"}}},
        {"generatedAt not a time", {{"", page({}, std::nullopt, "yesterday")}}},
        {"stale missing", {{"", R"({"events":[],"generatedAt":"2026-03-01T12:30:00Z","truncated":false})"}}},
        {"an empty cursor", {{"", page({}, "")}}},
        {"a cursor with a control character", {{"", page({}, "c\x01")}}},
        {"201 events", {{"", page(std::vector<json>(201, calendar_event("x")))}}},
    };
    for (const auto& c : cases) {
        HostedFixture f;
        f.service.set_calendar_pages(c.pages);
        // One bad page fails the whole fetch, even when an earlier page was valid; no partial list
        // is returned.
        EXPECT_EQ(failure_of(f.fetch()), HostedError::InvalidResponse) << c.name;
    }
}

TEST(HostedCalendarFetch, TheEventCapAndThePageCapTruncate) {
    {
        HostedFixture f;
        std::vector<json> first, second;
        // 150 and 60 distinct ids make 210, ten more than the cap of 200 for the whole fetch,
        // although neither page is too long by itself.
        for (int i = 0; i < 150; ++i) first.push_back(calendar_event("a" + std::to_string(i)));
        for (int i = 0; i < 60; ++i) second.push_back(calendar_event("b" + std::to_string(i)));
        f.service.set_calendar_pages({{"", page(first, "c2")}, {"c2", page(second, "c3")}});
        const auto fetched = f.fetch();
        ASSERT_TRUE(std::holds_alternative<hc::HostedCalendarFetched>(fetched));
        EXPECT_EQ(std::get<hc::HostedCalendarFetched>(fetched).events.size(), 200u);
        // Both pages say truncated: false, so the flag comes from the client having cut the list.
        EXPECT_TRUE(std::get<hc::HostedCalendarFetched>(fetched).truncated);
        // The second page offers "c3", but the cap is already reached and no third request
        // follows.
        EXPECT_EQ(f.service.calls(hd::Route::CalendarEvents), 2u);
    }
    {
        HostedFixture f;
        std::vector<hd::CalendarPage> pages;
        // Nine linked pages: the empty cursor leads to c1, c1 to c2 and so on. The eighth page
        // still points to one that exists, so stopping there is the client's own cap and not a
        // lack of pages.
        for (int i = 0; i < 9; ++i) {
            pages.push_back({i == 0 ? "" : "c" + std::to_string(i), page({}, "c" + std::to_string(i + 1))});
        }
        f.service.set_calendar_pages(pages);
        const auto fetched = f.fetch();
        ASSERT_TRUE(std::holds_alternative<hc::HostedCalendarFetched>(fetched));
        EXPECT_TRUE(std::get<hc::HostedCalendarFetched>(fetched).truncated);
        EXPECT_EQ(f.service.calls(hd::Route::CalendarEvents), 8u);
    }
}

TEST(HostedCalendarFetch, SwitchedOffAndRefusedAnswers) {
    // This detail text, not the status 503 alone, marks the calendar as switched off; a 503 with
    // "busy" counts as Unavailable further down.
    const auto disabled = hd::answers::detail(503, "calendar_refresh_disabled");
    {
        HostedFixture f;
        f.service.script(hd::Route::Preferences, 1, {.answer = disabled});
        const auto fetched = f.fetch();
        ASSERT_TRUE(std::holds_alternative<hc::HostedCalendarDisabled>(fetched));
        // The settings themselves were refused, so there is nothing to report but the default
        // policy.
        EXPECT_EQ(std::get<hc::HostedCalendarDisabled>(fetched).policy, hc::HostedCalendarPolicy{});
        EXPECT_EQ(f.service.calls(hd::Route::CalendarEvents), 0u);
    }
    {
        HostedFixture f;
        f.service.set_preferences(R"({"featureEnabled":true,"recordingNotificationsEnabled":true})");
        // Its Retry-After arms nothing: the switched-off answer never reaches the back-off.
        f.service.script(hd::Route::CalendarEvents, 1, {.answer = disabled, .extra_headers = {{"Retry-After", "60"}}});
        const auto fetched = f.fetch();
        ASSERT_TRUE(std::holds_alternative<hc::HostedCalendarDisabled>(fetched));
        // The settings had been read before the events were refused, so their values are kept in
        // the Disabled result.
        EXPECT_EQ(std::get<hc::HostedCalendarDisabled>(fetched).policy, (hc::HostedCalendarPolicy{true, true, false}));
        // A second fetch right after the first succeeds; with the 60 seconds in force it would
        // have failed.
        EXPECT_TRUE(std::holds_alternative<hc::HostedCalendarFetched>(f.fetch()));
    }
    struct Case {
        const char* name;
        hd::Route route;
        hd::HttpAnswer answer;
        HostedError error;
    };
    // The limit on a body is 4,194,304 bytes. At the limit the 401 counts and gives Unauthorized;
    // one byte more gives InvalidResponse whatever the status. Both framings are tried because a
    // chunked body announces no length, so its size shows only while it is being read.
    const std::vector<Case> cases = {
        {"401", hd::Route::Preferences, hd::answers::unauthorized(), HostedError::Unauthorized},
        {"401 on events", hd::Route::CalendarEvents, hd::answers::unauthorized(), HostedError::Unauthorized},
        {"another 503", hd::Route::CalendarEvents, hd::answers::detail(503, "busy"), HostedError::Unavailable},
        {"404", hd::Route::Preferences, hd::answers::detail(404, "Not Found"), HostedError::Unavailable},
        {"not JSON", hd::Route::Preferences, hd::answers::malformed_json(), HostedError::InvalidResponse},
        {"no featureEnabled", hd::Route::Preferences, hd::answers::json(200, R"({"meetingDetectionEnabled":true})"),
         HostedError::InvalidResponse},
        {"body over the limit, announced", hd::Route::Preferences, hd::answers::oversized(401, 4'194'305),
         HostedError::InvalidResponse},
        {"body over the limit, chunked", hd::Route::Preferences,
         hd::answers::oversized(401, 4'194'305, hd::Framing::Chunked), HostedError::InvalidResponse},
        {"body at the limit", hd::Route::Preferences, hd::answers::oversized(401, 4'194'304),
         HostedError::Unauthorized},
    };
    for (const auto& c : cases) {
        HostedFixture f;
        f.service.script(c.route, 1, {.answer = c.answer});
        EXPECT_EQ(failure_of(f.fetch()), c.error) << c.name;
    }
}

TEST(HostedCalendarFetch, ABackOffSendsNothingUntilItEnds) {
    HostedFixture f;
    f.service.script(hd::Route::Preferences, 1, {.answer = hd::answers::retry_after_seconds(503, "30")});
    EXPECT_EQ(failure_of(f.fetch()), HostedError::Unavailable);
    // Fails with the same error as the first fetch, so the call count below is what shows that no
    // request was sent.
    EXPECT_EQ(failure_of(f.fetch()), HostedError::Unavailable);
    // Still one call after two fetches: the second was answered from the back-off of 30 seconds.
    EXPECT_EQ(f.service.calls(hd::Route::Preferences), 1u);
}

TEST(HostedCalendarFetch, OriginsAndAuth) {
    HostedFixture f;
    // Over plain http only on loopback.
    const auto plain = hc::fetch_calendar_and_settings(f.auth, kNow, false, {f.service.plain_origin(), {}});
    EXPECT_TRUE(std::holds_alternative<hc::HostedCalendarFetched>(plain));
    // Plain http to a name that is not loopback. The top-level name "invalid" is reserved and
    // never resolves.
    const auto far = hc::fetch_calendar_and_settings(f.auth, kNow, false, {"http://hosted.invalid", {}});
    EXPECT_EQ(failure_of(far), HostedError::Unavailable);
    // An empty token, an account id of 257 characters and a token with a line break, which would
    // otherwise split the header line.
    for (const auto& auth : {hc::HostedRequestAuth{"", "acct"}, hc::HostedRequestAuth{"token", std::string(257, 'a')},
                             hc::HostedRequestAuth{"tok\nen", "acct"}}) {
        EXPECT_EQ(failure_of(hc::fetch_calendar_and_settings(auth, kNow, false, f.where())), HostedError::Unauthorized);
    }
    // The one call belongs to the plain-http fetch above, so bad credentials are refused before a
    // request goes out.
    EXPECT_EQ(f.service.calls(hd::Route::Preferences), 1u);
}

TEST(HostedCalendarEvents, EventRules) {
    const std::int64_t now = kNow;
    struct Case {
        const char* name;
        json element;
        bool kept;
        // Empty for cases that only ask whether the event is kept; the loop tests for that before
        // calling it.
        std::function<void(const hc::HostedCalendarEvent&)> check = {};
    };
    // Takes the event by value, so base stays unchanged from case to case.
    auto with = [](json e, const char* key, json value) {
        e[key] = std::move(value);
        return e;
    };
    const json base = calendar_event("e1");
    json no_end = base;
    no_end.erase("end");
    // A bad id, source or time, or an overlong title, drops the event. Other bad members fall back
    // to a default or are left empty, and the event stays. A missing end and an end that is not
    // text both become the start, but an end text that is no real time, such as 30 February, drops
    // the event. The age rule is inclusive: an end exactly 24 hours before now is kept.
    const std::vector<Case> cases = {
        {"plain", base, true,
         [](const auto& e) {
             // base has no source, title or status, so these are the defaults.
             EXPECT_EQ(e.source, "google_calendar");
             EXPECT_EQ(e.title, "Untitled meeting");
             EXPECT_EQ(e.response_status, "unknown");
             EXPECT_FALSE(e.meeting_url);
             EXPECT_FALSE(e.is_all_day);
         }},
        {"no end", no_end, true,
         [](const auto& e) {
             // Text and milliseconds both copy the start, which makes an event of zero length.
             EXPECT_EQ(e.end_at, e.start_at);
             EXPECT_EQ(e.end_at_millis, e.start_at_millis);
         }},
        {"end not text", with(base, "end", 5), true, [](const auto& e) { EXPECT_EQ(e.end_at, e.start_at); }},
        {"end unreadable", with(base, "end", "2026-02-30T00:00:00Z"), false},
        {"end before start", with(base, "end", "2026-03-01T14:00:00Z"), false},
        {"ended two days ago", calendar_event("old", "2026-02-27T10:00:00Z", "2026-02-27T11:00:00Z"), false},
        {"ended just within a day", calendar_event("y", "2026-02-28T12:00:00Z", "2026-02-28T12:34:56Z"), true},
        {"no id", json{{"start", "2026-03-01T15:00:00Z"}}, false},
        {"empty id", with(base, "eventId", ""), false},
        {"id with a C1 control", with(base, "eventId", "a\u0085b"), false},
        {"512-character id of two-byte characters",
         with(base, "eventId",
              [] {
                  std::string s;
                  // Each of these takes two bytes in UTF-8, so the id is 1,024 bytes but 512
                  // characters long; that it is kept shows that characters are counted.
                  for (int i = 0; i < 512; ++i) s += "\u00e9";
                  return s;
              }()),
         true},
        {"other source", with(base, "source", "ical"), false},
        {"outlook", with(base, "source", "outlook_calendar"), true,
         [](const auto& e) { EXPECT_EQ(e.source, "outlook_calendar"); }},
        {"title of 513 characters", with(base, "title", std::string(513, 't')), false},
        {"title not text", with(base, "title", 7), true, [](const auto& e) { EXPECT_EQ(e.title, "Untitled meeting"); }},
        {"https link", with(base, "meetingUrl", "https://meet.example/abc"), true,
         [](const auto& e) { EXPECT_EQ(e.meeting_url, "https://meet.example/abc"); }},
        {"http link", with(base, "meetingUrl", "http://meet.example/abc"), true,
         [](const auto& e) { EXPECT_FALSE(e.meeting_url); }},
        {"link with user info", with(base, "meetingUrl", "https://user:pw@meet.example/abc"), true,
         [](const auto& e) { EXPECT_FALSE(e.meeting_url); }},
        {"attendees", with(base, "numAttendees", 10'000), true,
         [](const auto& e) { EXPECT_EQ(e.num_attendees, 10'000u); }},
        {"too many attendees", with(base, "numAttendees", 10'001), true,
         [](const auto& e) { EXPECT_FALSE(e.num_attendees); }},
        {"negative attendees", with(base, "numAttendees", -1), true,
         [](const auto& e) { EXPECT_FALSE(e.num_attendees); }},
        {"status", with(with(base, "responseStatus", "tentative"), "isAllDay", true), true,
         [](const auto& e) {
             EXPECT_EQ(e.response_status, "tentative");
             EXPECT_TRUE(e.is_all_day);
         }},
        {"status in another case", with(with(base, "responseStatus", "Accepted"), "isAllDay", "true"), true,
         [](const auto& e) {
             // The match is case-sensitive, and isAllDay must be a JSON boolean: the text "true"
             // counts as false.
             EXPECT_EQ(e.response_status, "unknown");
             EXPECT_FALSE(e.is_all_day);
         }},
    };
    for (const auto& c : cases) {
        const auto event = hc::parse_event(c.element, now);
        EXPECT_EQ(event.has_value(), c.kept) << c.name;
        if (event && c.check) c.check(*event);
    }
}

TEST(HostedCalendarEvents, EventWindowAndSettings) {
    struct Case {
        std::int64_t now;
        const char* min;
        const char* max;
    };
    // The second time is exactly 12:00 and yields the same window as 12:34:56, so the end is
    // always the following hour, not a rounding up. The value -1 is one millisecond before 1970
    // and must go down to 23:00 of the previous day; division that cuts toward zero would give
    // 00:00.
    for (const auto& c : {Case{kNow, "2026-02-28T12:00:00.000Z", "2026-03-06T13:00:00.000Z"},
                          Case{1772366400000, "2026-02-28T12:00:00.000Z", "2026-03-06T13:00:00.000Z"},
                          Case{-1, "1969-12-30T23:00:00.000Z", "1970-01-06T00:00:00.000Z"}}) {
        const auto [min, max] = hc::event_window(c.now);
        EXPECT_EQ(min, c.min) << c.now;
        EXPECT_EQ(max, c.max) << c.now;
    }
    // A value of the wrong type reads as false here, but featureEnabled must be a real boolean or
    // the settings are refused, as the next check shows.
    EXPECT_EQ(hc::parse_settings(json{{"featureEnabled", false}, {"meetingDetectionEnabled", "yes"}}),
              (hc::HostedCalendarPolicy{false, false, false}));
    EXPECT_FALSE(hc::parse_settings(json{{"featureEnabled", 1}}));
    EXPECT_FALSE(hc::parse_settings(json::array()));
}

// ---------------------------------------------------------------------------
// Notes

TEST(HostedNotes, FetchSendsOneRequestAndNormalisesTheAnswer) {
    HostedFixture f;
    // The answer spells the cursor next_cursor; the normalised form has nextCursor.
    f.service.set_notes(
        R"({"notes":[{"id":"n1","startTime":"2026-03-01T10:00:00Z","title":"Sync"}],"next_cursor":"c9"})");
    const auto notes = hh::fetch_notes(f.auth, f.where());
    ASSERT_TRUE(notes) << static_cast<int>(notes.error());
    // The start time is passed through and also copied to recordingStartTime. Absent text members
    // become empty and the recipients default to 1. Names come out in alphabetical order because
    // nlohmann's default object type sorts them.
    EXPECT_EQ(
        notes->dump(),
        R"({"meetings":[{"date":"","id":"n1","isEmpty":false,"numShareRecipients":1,"recordingEndTime":"",)"
        R"("recordingStartTime":"2026-03-01T10:00:00Z","startTime":"2026-03-01T10:00:00Z","status":"","title":"Sync"}],)"
        R"("nextCursor":"c9"})");
    const auto requests = f.service.requests(hd::Route::Notes);
    ASSERT_EQ(requests.size(), 1u);
    // The requested limit of 40 is also the largest list that normalize_notes accepts.
    EXPECT_EQ(requests[0].request_line, "GET /backend-api/meetings/notes?limit=40&include_unsuccessful=true HTTP/1.1");
    EXPECT_EQ(requests[0].header("velmora-account-id"), "acct_double");

    HostedFixture refused;
    refused.service.script(hd::Route::Notes, 1, {.answer = hd::answers::unauthorized()});
    const auto unauthorized = hh::fetch_notes(refused.auth, refused.where());
    ASSERT_FALSE(unauthorized);
    EXPECT_EQ(unauthorized.error(), HostedError::Unauthorized);
}

// Wraps the number 1 in the given count of arrays: nested(2) is [[1]]. The number counts as a
// level in the tests below, so nested(15) passes as 16 levels and nested(16) fails as 17.
json nested(int levels) {
    json value = 1;
    for (int i = 0; i < levels; ++i) value = json::array({value});
    return value;
}

TEST(HostedNotes, NormalisationTable) {
    // The id uses an underscore and a hyphen, which are allowed, while the cases below show a
    // space and a dot refused.
    const json start{{"id", "note_1-A"}, {"startTime", "2026-03-01T10:00:00Z"}};
    // Copies the valid note and then adds or replaces members, so a case differs from it only in
    // what it names.
    auto with = [&](std::initializer_list<std::pair<const char*, json>> members) {
        json e = start;
        for (const auto& [k, v] : members) e[k] = v;
        return e;
    };
    struct Case {
        const char* name;
        json element;
        // A null inside the expected members means that the note must not have that member at all.
        std::optional<json> expected;  // selected members of the note; none: dropped
    };
    // An unusable id, a missing or unclean start or a draft status drops the note. Any other bad
    // member costs only itself: it gets a default or is left out. For the start, "date" serves
    // when there is no startTime. Runs of blanks, tabs and line breaks in a title shrink to one
    // space, so "  Weekly \n  sync\tcall  " becomes "Weekly sync call".
    const std::vector<Case> cases = {
        {"kept", start, json{{"id", "note_1-A"}, {"recordingStartTime", "2026-03-01T10:00:00Z"}}},
        {"id with a space", with({{"id", "note 1"}}), std::nullopt},
        {"id with a dot", with({{"id", "note.1"}}), std::nullopt},
        {"no start", json{{"id", "n"}}, std::nullopt},
        {"only date", json{{"id", "n"}, {"date", "2026-03-01"}},
         json{{"date", "2026-03-01"}, {"recordingStartTime", "2026-03-01"}}},
        {"start with a blank is not clean", json{{"id", "n"}, {"startTime", " 2026"}}, std::nullopt},
        {"end", with({{"ended_at", "2026-03-01T11:00:00Z"}}), json{{"recordingEndTime", "2026-03-01T11:00:00Z"}}},
        {"draft status object", with({{"status", {{"processingStatus", "Draft"}}}}), std::nullopt},
        {"EMPTY status", with({{"status", "EMPTY"}}), json{{"status", "ready"}}},
        {"status object without text", with({{"status", {{"x", 1}}}, {"processing_status", "done"}}),
         json{{"status", "done"}}},
        {"status too long", with({{"status", std::string(129, 's')}}), json{{"status", ""}}},
        {"title", with({{"title", "  Weekly \n  sync\tcall  "}}), json{{"title", "Weekly sync call"}}},
        {"blank title", with({{"title", "   "}}), json{{"title", "Untitled meeting"}}},
        {"title of 513 characters", with({{"title", std::string(513, 't')}}), json{{"title", "Untitled meeting"}}},
        {"negative recipients", with({{"numShareRecipients", -3}}), json{{"numShareRecipients", 1}}},
        {"recipients as text", with({{"numShareRecipients", "4"}}), json{{"numShareRecipients", 1}}},
        {"recipients", with({{"num_share_recipients", 4}}), json{{"numShareRecipients", 4}}},
        {"duration", with({{"duration_seconds", 90}}), json{{"durationSeconds", 90}}},
        {"fractional duration", with({{"durationSeconds", 1.5}}), json{{"durationSeconds", nullptr}}},
        {"duration over the cap", with({{"durationSeconds", 9'223'372'036'854'776ULL}}),
         json{{"durationSeconds", nullptr}}},
        {"record source", with({{"recordSource", "desktop"}}), json{{"recordSource", "desktop"}}},
        {"bad record source", with({{"recordSource", ""}}), json{{"recordSource", nullptr}}},
        {"is empty", with({{"isEmpty", true}}), json{{"isEmpty", true}}},
        {"passed through, debug dropped", with({{"extra", {{"k", 1}}}, {"debugMetadata", 1}}),
         json{{"extra", {{"k", 1}}}, {"debugMetadata", nullptr}}},
        {"16 levels pass", with({{"deep", nested(15)}}), json{{"deep", nested(15)}}},
    };
    for (const auto& c : cases) {
        const auto normalised = hh::normalize_notes(json{{"notes", json::array({c.element})}});
        // Succeeds for dropped notes too: one unusable note leaves a shorter list, not a failed
        // answer.
        ASSERT_TRUE(normalised) << c.name;
        const auto& meetings = (*normalised)["meetings"];
        if (!c.expected) {
            EXPECT_TRUE(meetings.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(meetings.size(), 1u) << c.name;
        for (const auto& [key, value] : c.expected->items()) {
            if (value.is_null()) {
                EXPECT_FALSE(meetings[0].contains(key)) << c.name << " " << key;
            } else {
                // value returns null for an absent member, so that case fails the comparison; the
                // const subscript operator must not be used with a missing key.
                EXPECT_EQ(meetings[0].value(key, json()), value) << c.name << " " << key;
            }
        }
    }
}

TEST(HostedNotes, AnswersThatFailWhole) {
    const json note{{"id", "n"}, {"startTime", "2026"}};
    // Adds one member to a valid note and wraps it as an answer, so the failure can only come from
    // that member.
    auto with_member = [&](const char* key, json value) {
        json e = note;
        e[key] = std::move(value);
        return json{{"notes", json::array({e})}};
    };
    // The note's own "startTime" is passed through too: with the list itself, 4,097 values.
    json many_values = json::array();
    // The count is 4,095 numbers, the list and startTime, one more than the 4,096 allowed.
    for (int i = 0; i < 4095; ++i) many_values.push_back(i);
    // Unlike a bad id or start, these fail the whole answer even though the notes are otherwise
    // valid. The size cases go one past their limit, such as 41 notes against 40. A cursor of the
    // wrong type or with a leading blank is refused and not ignored.
    const std::vector<std::pair<const char*, json>> failing = {
        {"17 levels", with_member("deep", nested(16))},
        {"4,097 values", with_member("list", many_values)},
        {"a long string", with_member("s", std::string(262'145, 'x'))},
        {"a long member name", with_member(std::string(1025, 'k').c_str(), 1)},
        {"41 notes", json{{"notes", json::array_t(41, note)}}},
        {"notes not an array", json{{"notes", json::object()}}},
        {"a cursor with a leading blank", json{{"notes", json::array()}, {"nextCursor", " c"}}},
        {"a cursor that is a number", json{{"notes", json::array()}, {"next_cursor", 5}}},
    };
    for (const auto& [name, answer] : failing) {
        const auto normalised = hh::normalize_notes(answer);
        ASSERT_FALSE(normalised) << name;
        EXPECT_EQ(normalised.error(), HostedError::InvalidResponse) << name;
    }
    // Within the limits; an empty cursor is no cursor; nextCursor is read before next_cursor.
    json at_limit = json::array();
    // One number fewer than above: 4,094, the list and startTime make exactly 4,096 values, which
    // still pass.
    for (int i = 0; i < 4094; ++i) at_limit.push_back(i);
    EXPECT_TRUE(hh::normalize_notes(with_member("list", at_limit)));
    // array_t is a vector, so this makes 40 copies of the same note; repeated ids do not make the
    // answer fail.
    EXPECT_TRUE(hh::normalize_notes(json{{"notes", json::array_t(40, note)}}));
    const auto no_cursor = hh::normalize_notes(json{{"notes", json::array()}, {"nextCursor", ""}});
    ASSERT_TRUE(no_cursor);
    EXPECT_FALSE(no_cursor->contains("nextCursor"));
    const auto first = hh::normalize_notes(json{{"notes", json::array()}, {"nextCursor", "a"}, {"next_cursor", "b"}});
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["nextCursor"], "a");
}

}  // namespace
