/*
 * Checks how calendar events and their two word enumerations are read from and written to JSON.
 * The event tests start from one minimal event text and change a key at a time, so a failure
 * points at that key. Failures are compared by kind and by path, not merely by their presence.
 */
#include "norvalis/app/calendar_contract/calendar_event.hpp"

#include <gtest/gtest.h>

#include "json_coding_test_support.hpp"

namespace norvalis::app::calendar_contract {

using support::encodeJSON;

namespace {

using namespace testing;
using namespace norvalis::app::support::test_support;
using Kind = support::DecodingErrorKind;

// The first test compares written output with this text character by character, so the key order
// and the lack of spaces matter. The end time is 30 minutes after the start.
const char* kRequiredOnly =
    R"({"id":"e1","summary":"Standup","description":"","location":"","startTimeMs":1700000000000,)"
    R"("startTimeISO":"2023-11-14T22:13:20Z","endTimeISO":"2023-11-14T22:43:20Z","joinURL":"",)"
    R"("htmlLink":"https://calendar.invalid/e1","organizerName":"","organizerEmail":"a@b.invalid",)"
    R"("attendeesJSON":"[]","conferenceJSON":""})";

// The required-only event with `key` set to `json` (or removed when json is empty).
std::string eventJSONWith(const std::string& key, const std::string& json) {
    // Parsed anew on each call, so one case cannot affect the next. The replacement is itself JSON
    // text: true is a boolean, while a string needs its own quotes.
    auto event = tree(kRequiredOnly);
    if (json.empty()) {
        event.erase(key);
    } else {
        event[key] = tree(json);
    }
    return event.dump();
}

TEST(CalendarEventRecord, RequiredOnlyEventWritesExactlyItsThirteenKeys) {
    auto event = read<CalendarEvent>(kRequiredOnly);
    ASSERT_TRUE(event.has_value());
    // The absent end must stay absent when written; emitting it as null would add a fourteenth
    // key.
    EXPECT_EQ(event->endTimeMs, std::nullopt);
    const auto written = encodeJSON(*event);
    EXPECT_EQ(written.size(), 13u);
    EXPECT_EQ(support::encodeToText(written), kRequiredOnly);  // declared order
    EXPECT_EQ(read<CalendarEvent>(support::encodeToText(written)).value(), *event);
}

TEST(CalendarEventRecord, PresenceAndTypesOfEachField) {
    struct Case {
        std::string key;
        std::string json;  // empty: the key is removed
        // Empty when the event must read without failure.
        std::optional<Failure> failure;
    } cases[] = {
        {"endTimeMs", "", std::nullopt},
        {"endTimeISO", "", Failure{Kind::keyNotFound, path("endTimeISO")}},
        {"organizerEmail", "null", Failure{Kind::valueNotFound, path("organizerEmail")}},
        {"summary", "5", Failure{Kind::typeMismatch, path("summary")}},
        {"startTimeMs", "1.5", Failure{Kind::typeMismatch, path("startTimeMs")}},
        {"startTimeMs", R"("1700000000000")", Failure{Kind::typeMismatch, path("startTimeMs")}},
        {"timeZone", "null", std::nullopt},
        {"numAttendees", "2.5", Failure{Kind::typeMismatch, path("numAttendees")}},
        {"numAttendees", "3", std::nullopt},
        {"isAllDay", R"("true")", Failure{Kind::typeMismatch, path("isAllDay")}},
        {"planningDetailStatus", R"("partial")", Failure{Kind::dataCorrupted, path("planningDetailStatus")}},
        {"planningDetailStatus", "1", Failure{Kind::typeMismatch, path("planningDetailStatus")}},
        {"planningDetailStatus", "null", std::nullopt},
        // Nothing is cross-checked: a start that disagrees with itself reads unchanged.
        {"startTimeISO", R"("1999-01-01T00:00:00Z")", std::nullopt},
    };
    for (const auto& c : cases) {
        // The key and JSON are added to the message because all cases fail at this same line.
        EXPECT_EQ(failureOf(read<CalendarEvent>(eventJSONWith(c.key, c.json))), c.failure) << c.key << " " << c.json;
    }
}

TEST(CalendarEventRecord, OptionalFieldsRoundTripAndAbsentNeverEqualsPresent) {
    auto event = read<CalendarEvent>(eventJSONWith("planningDetailStatus", R"("search_only")")).value();
    EXPECT_EQ(event.planningDetailStatus, CalendarPlanningDetailStatus::searchOnly);
    // False and zero are chosen because a writer that confuses them with absence would drop them,
    // and the round trip below would then fail.
    event.isDeclined = false;
    event.numAttendees = 0;
    const auto text = support::encodeToText(encodeJSON(event));
    EXPECT_NE(text.find(R"("planningDetailStatus":"search_only")"), std::string::npos);
    EXPECT_EQ(read<CalendarEvent>(text).value(), event);

    // An unset flag must differ from one explicitly set to false; the count is checked in the same
    // way with zero.
    auto withoutDeclined = event;
    withoutDeclined.isDeclined.reset();
    EXPECT_NE(event, withoutDeclined);
    auto withoutCount = event;
    withoutCount.numAttendees.reset();
    EXPECT_NE(event, withoutCount);
}

TEST(CalendarWords, FreshnessAndDetailStatusReadStrictly) {
    EXPECT_EQ(read<CalendarFreshness>(R"("fresh")").value(), CalendarFreshness::fresh);
    EXPECT_EQ(read<CalendarFreshness>(R"("notConfigured")").value(), CalendarFreshness::notConfigured);
    // The path is empty because the word is the whole document, not a field of an object.
    EXPECT_EQ(failureOf(read<CalendarFreshness>(R"("Fresh")")), (Failure{Kind::dataCorrupted, {}}));
    EXPECT_EQ(failureOf(read<CalendarFreshness>("true")), (Failure{Kind::typeMismatch, {}}));
    EXPECT_EQ(support::enumFromRawValue<CalendarFreshness>("stale"), CalendarFreshness::stale);
    // The direct lookup is just as strict about case, but reports an unknown word as an empty
    // optional instead of a decoding failure.
    EXPECT_EQ(support::enumFromRawValue<CalendarFreshness>("Stale"), std::nullopt);
    EXPECT_EQ(support::encodeToText(encodeJSON(CalendarFreshness::disconnected)), R"("disconnected")");

    EXPECT_EQ(read<CalendarPlanningDetailStatus>(R"("complete")").value(), CalendarPlanningDetailStatus::complete);
    // The JSON word is "search_only"; the spelling of the C++ enumerator is not accepted in its
    // place.
    EXPECT_EQ(failureOf(read<CalendarPlanningDetailStatus>(R"("searchOnly")")), (Failure{Kind::dataCorrupted, {}}));
    EXPECT_EQ(support::enumFromRawValue<CalendarPlanningDetailStatus>("search_only"),
              CalendarPlanningDetailStatus::searchOnly);
}

}  // namespace
}  // namespace norvalis::app::calendar_contract
