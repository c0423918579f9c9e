/*
 * Pins the JSON text that serialize appends for a hosted calendar event and for a policy,
 * including member order, escaped quotes and null for absent values.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/network/hosted_calendar.hpp"

namespace {

using norvalis::network::hosted_calendar::HostedCalendarEvent;
using norvalis::network::hosted_calendar::HostedCalendarPolicy;
using norvalis::network::hosted_calendar::serialize;

// The millisecond values match the text times: they lie 1,800,000 apart, the half hour from 10:00
// to 10:30.
HostedCalendarEvent event() {
    HostedCalendarEvent e;
    e.event_id = "evt-1";
    e.source = "google";
    e.title = "Weekly \"sync\"";
    e.start_at = "2026-03-01T10:00:00.000Z";
    e.end_at = "2026-03-01T10:30:00.000Z";
    e.start_at_millis = 1772359200000;
    e.end_at_millis = 1772361000000;
    e.is_all_day = false;
    e.meeting_url = "https://meet.example/abc";
    e.num_attendees = 4;
    e.response_status = "accepted";
    return e;
}

TEST(HostedCalendarWriters, EventHasElevenMembersInOrder) {
    std::string out;
    serialize(event(), out);
    EXPECT_EQ(out, R"({"eventId":"evt-1","source":"google","title":"Weekly \"sync\"",)"
                   R"("startAt":"2026-03-01T10:00:00.000Z","endAt":"2026-03-01T10:30:00.000Z",)"
                   R"("startAtMillis":1772359200000,"endAtMillis":1772361000000,"isAllDay":false,)"
                   R"("meetingUrl":"https://meet.example/abc","numAttendees":4,"responseStatus":"accepted"})");

    // Without URL and attendees the members stay, as null; times before 1970 keep their sign.
    HostedCalendarEvent bare = event();
    bare.meeting_url.reset();
    bare.num_attendees.reset();
    // Exactly one day before the epoch, so a writer that treated the value as unsigned would print
    // a huge number.
    bare.start_at_millis = -86'400'000;
    bare.is_all_day = true;
    std::string text = "[";  // written into a buffer that already holds text
    serialize(bare, text);
    // Skips the bracket. Had serialize cleared the buffer, this would cut off the opening brace
    // and the parse would throw.
    const auto parsed = nlohmann::ordered_json::parse(text.substr(1));
    EXPECT_EQ(parsed.size(), 11u);
    EXPECT_TRUE(parsed["meetingUrl"].is_null());
    EXPECT_TRUE(parsed["numAttendees"].is_null());
    // Searched in the raw text, since parsing would hide the exact spelling and the order of
    // neighbouring members.
    EXPECT_NE(text.find(R"("startAtMillis":-86400000,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("isAllDay":true,"meetingUrl":null,"numAttendees":null,)"), std::string::npos) << text;
}

TEST(HostedCalendarWriters, PolicyHasThreeBooleans) {
    std::string out;
    // The middle value differs from its neighbours, so swapping it with either would show.
    serialize(HostedCalendarPolicy{true, false, true}, out);
    EXPECT_EQ(out, R"({"featureEnabled":true,"autoRecordPopupsAllowed":false,"meetingDetectionAllowed":true})");
}

}  // namespace
