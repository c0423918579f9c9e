/*
 * Pins the JSON text of a widget snapshot and the rules for what goes into it. Calendar events
 * pass through makeRows, which sorts, cuts, checks and titles them; the rows join notes and an
 * optional recording in a document, which encoded turns into text and decode reads back. Title
 * cleaning and timestamp parsing are also tested directly, with tables of inputs. The tests share
 * no state and can run in any order.
 */
#include "norvalis/app/settings/widget_snapshot_document.hpp"

#include <gtest/gtest.h>

#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::settings {
namespace {

using Document = VelmoraNorvalisWidgetSnapshotDocument;
using State = VelmoraNorvalisWidgetSnapshotState;
using namespace std::chrono;

// The millisecond start and the ISO start are set independently, so a test can order events by
// small numbers such as 10 and 20 while their ISO texts say something else.
calendar_contract::CalendarEvent eventOf(std::string id, std::string summary, std::int64_t startMs, std::string start,
                                         std::string end) {
    calendar_contract::CalendarEvent event;
    event.id = std::move(id);
    event.summary = std::move(summary);
    event.startTimeMs = startMs;
    event.startTimeISO = std::move(start);
    event.endTimeISO = std::move(end);
    return event;
}

WidgetTimestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return time_point_cast<milliseconds>(sys_days{year{y} / month{mo} / day{d}}) + hours{h} + minutes{mi} + seconds{s} +
           milliseconds{ms};
}

TEST(WidgetSnapshotDocument, ExactTextOfAFullAndAStateOnlyDocument) {
    Document full;
    full.sessionEpoch = "s1";
    full.generatedAt = formatISO8601FractionalTimestamp(at(2026, 5, 4, 9, 30, 15, 250));
    full.state = State::ready;
    full.upcoming = Document::makeRows(
        {eventOf("evt-1", "  Stand\tup\n", 1777885200000, "2026-05-04T09:00:00Z", "2026-05-04T09:15:00Z")});
    full.notes = {{"n1", "a/b", "2026-05-04T08:00:00Z", std::nullopt, "ready"}};
    full.recentRecording = VelmoraNorvalisWidgetRecentRecording{"r1", std::nullopt, "h1", "uploaded"};
    // Keys come out in alphabetical order and a slash is escaped. The two kinds of missing value
    // differ: a note without an endTime drops the key, while a recording without a sourceMeetingId
    // writes null.
    EXPECT_EQ(full.encoded(),
              R"({"generatedAt":"2026-05-04T09:30:15.250Z","notes":[{"id":"n1","startTime":"2026-05-04T08:00:00Z",)"
              R"("status":"ready","title":"a\/b"}],"recentRecording":{"hostedNoteId":"h1","id":"r1",)"
              R"("sourceMeetingId":null,"status":"uploaded"},"schemaVersion":1,"sessionEpoch":"s1","state":"ready",)"
              R"("upcoming":[{"endTime":"2026-05-04T09:15:00Z",)"
              R"("id":"upcoming-f78399f42b316938d90c9921bad8511d7c365cec4174a34a5b85d696d16b3011",)"
              R"("startTime":"2026-05-04T09:00:00Z","title":"Stand up"}]})");

    Document stateOnly;
    stateOnly.sessionEpoch = "s1";
    stateOnly.state = State::loading;
    // With no generatedAt and no recentRecording both keys are left out, yet notes and upcoming
    // stay as empty arrays.
    EXPECT_EQ(stateOnly.encoded(),
              R"({"notes":[],"schemaVersion":1,"sessionEpoch":"s1","state":"loading","upcoming":[]})");
}

TEST(WidgetSnapshotDocument, OptionalMembersAndReadingBack) {
    Document document;
    document.sessionEpoch = "epoch/1";
    document.state = State::needsSignIn;
    document.notes = {{"n1", "T", "2026-05-04T08:00:00Z", "2026-05-04T08:30:00Z", "processing"},
                      {"n2", "Caf\xC3\xA9", "2026-05-04T07:00:00Z", std::nullopt, "ready"}};
    document.recentRecording = VelmoraNorvalisWidgetRecentRecording{"r1", "m/1", "h1", "recording"};
    const auto text = document.encoded();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"notes":[{"endTime":"2026-05-04T08:30:00Z","id":"n1","startTime":"2026-05-04T08:00:00Z",)"
              R"("status":"processing","title":"T"},{"id":"n2","startTime":"2026-05-04T07:00:00Z","status":"ready",)"
              "\"title\":\"Caf\xC3\xA9\"}],"
              R"("recentRecording":{"hostedNoteId":"h1","id":"r1","sourceMeetingId":"m\/1","status":"recording"},)"
              R"("schemaVersion":1,"sessionEpoch":"epoch\/1","state":"needs-sign-in","upcoming":[]})");
    // Decoding must undo the slash escaping and keep the absent generatedAt absent, or the
    // equality fails.
    EXPECT_EQ(Document::decode(*text), document);

    // A null source meeting and a null end time read as absent.
    const auto withNulls =
        Document::decode(R"({"notes":[{"endTime":null,"id":"n","startTime":"s","status":"x","title":"t"}],)"
                         R"("recentRecording":{"hostedNoteId":"h","id":"r","sourceMeetingId":null,"status":"u"},)"
                         R"("schemaVersion":1,"sessionEpoch":"e","state":"empty","upcoming":[]})");
    ASSERT_TRUE(withNulls);
    EXPECT_FALSE(withNulls->notes.at(0).endTime);
    EXPECT_FALSE(withNulls->recentRecording->sourceMeetingId);
    // An unknown state name fails the whole decode instead of falling back to a default state.
    EXPECT_FALSE(
        Document::decode(R"({"notes":[],"schemaVersion":1,"sessionEpoch":"e","state":"paused","upcoming":[]})"));

    // Bytes that are not UTF-8 cannot be written.
    Document broken;
    broken.sessionEpoch = "e";
    // A note title set by hand skips the cleaning that makeRows gives event titles, so the bad
    // byte reaches the encoder, which then yields no text at all.
    broken.notes = {{"n", "\xFF", "s", std::nullopt, "ready"}};
    EXPECT_EQ(broken.encoded(), std::nullopt);
}

TEST(WidgetSnapshotDocument, RowsSortByStartAndCutBeforeValidation) {
    // 150 events given latest first; the one at start 50 is invalid and
    // still takes one of the 100 places.
    std::vector<calendar_contract::CalendarEvent> events;
    for (int i = 149; i >= 0; --i) {
        events.push_back(eventOf("e" + std::to_string(i), "t", i, i == 50 ? "not a time" : "2026-05-04T09:00:00Z",
                                 "2026-05-04T10:00:00Z"));
    }
    const auto rows = Document::makeRows(events);
    // Sorting puts starts 0 to 99 in the 100 places, and dropping 50 leaves 99 rows. Were
    // validation done before the cut, e100 would move up and there would be 100.
    ASSERT_EQ(rows.size(), 99u);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Steps over the dropped event: row 49 is e49, row 50 is e51 and the last, row 98, is e99.
        const int start = static_cast<int>(r < 50 ? r : r + 1);
        EXPECT_EQ(rows[r].id,
                  account_contract::credential_token_digest::prefixedDigest("upcoming", "e" + std::to_string(start)));
    }

    // Equal starts keep their order; a skipped event lets the next through.
    const std::string sixtyFive = "2026-05-04T09:00:00.123456789+02:00" + std::string(30, ' ');
    ASSERT_EQ(sixtyFive.size(), 65u);
    // Order comes from the numeric start, not from the text: by its ISO string "second" begins at
    // 08:10:00.5 UTC, an hour before "first", yet it stays behind because both have start 10.
    const auto some = Document::makeRows({
        eventOf("late", "L", 20, "2026-05-04T09:20:00Z", "2026-05-04T09:30:00Z"),
        eventOf("first", "A", 10, "2026-05-04T09:10:00Z", "2026-05-04T09:20:00Z"),
        eventOf("second", "B", 10, "2026-05-04T09:10:00.5+0100", "2026-05-04T09:20:00-01:30"),
        eventOf("empty start", "X", 11, "", "2026-05-04T09:20:00Z"),
        eventOf("long end", "X", 12, "2026-05-04T09:10:00Z", sixtyFive),
        eventOf("bad end", "X", 13, "2026-05-04T09:10:00Z", "2026-05-04"),
    });
    // The three unusable events sort to 11, 12 and 13, between the pair at 10 and "late" at 20. A
    // bad start or a bad end is enough to lose the row.
    ASSERT_EQ(some.size(), 3u);
    EXPECT_EQ(some[0].title, "A");
    EXPECT_EQ(some[1].title, "B");
    EXPECT_EQ(some[1].startTime, "2026-05-04T09:10:00.5+0100");  // as the calendar gave it
    EXPECT_EQ(some[1].endTime, "2026-05-04T09:20:00-01:30");
    EXPECT_EQ(some[2].title, "L");
}

TEST(WidgetSnapshotDocument, TitlesCollapseWhitespaceAndKeepWholeCharacters) {
    std::string accented;
    // Each unit is three bytes and two code points but one visible character. The limit of 256
    // counts visible characters, so 768 bytes remain; counting bytes or code points would cut
    // sooner.
    for (int i = 0; i < 300; ++i) accented += "e\xCC\x81";  // e + combining acute
    std::string expectedAccented;
    for (int i = 0; i < 256; ++i) expectedAccented += "e\xCC\x81";
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    // Some literals are split before b because a hex escape takes in every hex digit that follows
    // it. In the last case the 40 leading spaces are gone before the limit applies: the 256 y's
    // fill it, and the space and z behind them are cut.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\r\n  \n", std::nullopt},
        {"  a\tb\n", "a b"},
        {"a\x01\x7F"
         "b",
         "a b"},
        {"a\xC2\xA0\xE2\x80\x83"
         "b",
         "a b"},  // no-break and em spaces are white space
        {"a\xE2\x80\x8B"
         "b",
         "a\xE2\x80\x8B"
         "b"},  // a zero-width space is not
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},  // a stray byte reads as U+FFFD
        {accented, expectedAccented},
        {std::string(300, 'x'), std::string(256, 'x')},
        {std::string(40, ' ') + std::string(256, 'y') + " z", std::string(256, 'y')},
    };
    for (const auto& c : cases) EXPECT_EQ(widgetNormalizedTitle(c.in), c.out) << c.in.value_or("<none>");

    // A title with nothing left after cleaning does not cost the event its row; the localized
    // placeholder stands in.
    const auto rows = Document::makeRows({eventOf("e", " \t\n", 0, "2026-05-04T09:00:00Z", "2026-05-04T09:15:00Z")});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, support::norvalis_l10n::string("meeting.title.untitled"));
    EXPECT_EQ(rows[0].title, "Untitled meeting");
}

TEST(WidgetSnapshotDocument, TimestampsInBothFormatsWithZonesAndRejects) {
    struct Case {
        std::string text;
        std::optional<WidgetTimestamp> expected;
    };
    const auto nine = at(2026, 5, 4, 9, 0, 0);
    // Offsets are subtracted to reach UTC: 07:30:00.5 at -01:30 is 09:00:00.5. One to nine
    // fraction digits are taken at millisecond precision, so .1 is 100 ms; a bare point or ten
    // digits is refused. Dates must exist: 29 February passes in 2024 and fails in 2025.
    const Case cases[] = {
        {"2026-05-04T09:00:00Z", nine},
        {"2026-05-04T09:00:00.250Z", nine + 250ms},
        {"2026-05-04T09:00:00.1Z", nine + 100ms},
        {"2026-05-04T09:00:00.123456789Z", nine + 123ms},
        {"2026-05-04T11:00:00+02:00", nine},
        {"2026-05-04T11:00:00+0200", nine},
        {"2026-05-04T07:30:00.5-01:30", nine + 500ms},
        {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
        {"", std::nullopt},
        {"2026-05-04", std::nullopt},
        {"2026-05-04T09:00:00", std::nullopt},
        {"2026-05-04 09:00:00Z", std::nullopt},
        {"2026-05-04T09:00Z", std::nullopt},
        {"2026-05-04T09:00:00.Z", std::nullopt},
        {"2026-05-04T09:00:00.1234567890Z", std::nullopt},
        {"2026-05-04T09:00:00ZZ", std::nullopt},
        {"2026-05-04T09:00:00+2", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-05-04T24:00:00Z", std::nullopt},
        {"2026-05-04T09:60:00Z", std::nullopt},
        {"26-05-04T09:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseISO8601Timestamp(c.text), c.expected) << c.text;

    EXPECT_EQ(formatISO8601FractionalTimestamp(nine + 7ms), "2026-05-04T09:00:00.007Z");
    // One millisecond before the epoch is -1, so the formatter has to round down to the previous
    // second and print 999; rounding towards zero would land in 1970.
    EXPECT_EQ(formatISO8601FractionalTimestamp(at(1969, 12, 31, 23, 59, 59, 999)), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(parseISO8601Timestamp(formatISO8601FractionalTimestamp(nine + 250ms)), nine + 250ms);
}

}  // namespace
}  // namespace norvalis::app::settings
