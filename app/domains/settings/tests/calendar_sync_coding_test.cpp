// Calendar sync's shared values: the phase and the status and snapshot
// documents, checked as tables.

#include "norvalis/app/settings/calendar_sync_coding.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace norvalis::app::settings {

using support::encodeJSON;
using support::rawValue;

namespace {

using Phase = VelmoraNorvalisCalendarSyncPhase;
using Status = VelmoraNorvalisCalendarSyncStatus;
using Snapshot = VelmoraNorvalisCalendarSyncSnapshot;

// Matching is exact in case, separators and blanks, so near misses such as "READY" or " ready"
// give nullopt. Each accepted word must also be written back as the same text, which lets a phase
// survive a round trip.
TEST(CalendarSyncValuesTest, PhasesAreExactlyTheSixWords) {
    const std::vector<std::pair<std::string, std::optional<Phase>>> cases{
        {"idle", Phase::idle},
        {"refreshing", Phase::refreshing},
        {"ready", Phase::ready},
        {"retained-last-good", Phase::retainedLastGood},
        {"auth-unavailable", Phase::authUnavailable},
        {"unavailable", Phase::unavailable},
        {"Retained-Last-Good", std::nullopt},
        {"retained_last_good", std::nullopt},
        {"retainedLastGood", std::nullopt},
        {"READY", std::nullopt},
        {" ready", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, phase] : cases) {
        EXPECT_EQ(calendarSyncPhase(text), phase) << text;
        if (phase) {
            EXPECT_EQ(rawValue(*phase), text);
        }
    }
}

// Keys stand in the order the encoder writes them, because a test compares the whole text. The two
// counts differ, and so do the two times, so swapped fields would show.
const std::string kStatus =
    R"({"phase":"retained-last-good","refreshing":true,"connected":false,"eventCount":2,"skippedEventCount":1,)"
    R"("lastAttemptAtMs":1700000000000,"lastSuccessfulSyncAtMs":1690000000000,"retainedLastGood":true,"scopeBound":true})";

// Makes a variant of kStatus that differs in one key. The value is JSON text: 1 becomes a number,
// a string needs its own quotes, and null stores a JSON null, whereas nullopt removes the key
// altogether.
std::string statusWith(const std::string& key, const std::optional<std::string>& value) {
    support::JSON status = support::JSON::parse(kStatus);
    if (value) {
        status[key] = support::JSON::parse(*value);
    } else {
        status.erase(key);
    }
    return status.dump();
}

TEST(CalendarSyncValuesTest, StatusDocumentsNeedEveryKeyWithItsType) {
    const Status expected{Phase::retainedLastGood, true, false, 2, 1, 1700000000000, 1690000000000, true, true};
    const auto decoded = support::decodeFromText<Status>(kStatus);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, expected);
    EXPECT_EQ(support::encodeToText(encodeJSON(expected)), kStatus);
    // Unknown keys are ignored, so a document with an added key still decodes.
    EXPECT_TRUE(support::decodeFromText<Status>(statusWith("unknownKey", "1")));

    struct Case {
        const char* name;
        std::string document;
    };
    // Each document departs from the accepted one in a single key, so a refusal can be traced to
    // that key. Types are strict: 2.0 is refused although it equals 2, 1 does not pass for true,
    // and 9223372036854775808 is one more than the largest signed 64-bit integer.
    const std::vector<Case> refused{
        {"no scopeBound", statusWith("scopeBound", std::nullopt)},
        {"no phase", statusWith("phase", std::nullopt)},
        {"no eventCount", statusWith("eventCount", std::nullopt)},
        {"a phase in capitals", statusWith("phase", R"("Retained-Last-Good")")},
        {"a phase with underscores", statusWith("phase", R"("retained_last_good")")},
        {"a Boolean as a number", statusWith("refreshing", "1")},
        {"a count with a fraction", statusWith("eventCount", "2.0")},
        {"a time beyond 64 bits", statusWith("lastAttemptAtMs", "9223372036854775808")},
        {"a null", statusWith("connected", "null")},
    };
    for (const Case& c : refused) EXPECT_FALSE(support::decodeFromText<Status>(c.document)) << c.name;
}

// Only the id and the summary depend on the argument, so two events made here differ in nothing
// else.
calendar_contract::CalendarEvent event(std::string id) {
    calendar_contract::CalendarEvent out;
    out.id = std::move(id);
    out.summary = "Weekly " + out.id;
    out.startTimeMs = 1765789200000;
    out.startTimeISO = "2026-12-15T09:00:00Z";
    out.endTimeISO = "2026-12-15T09:30:00Z";
    out.attendeesJSON = "[]";
    out.conferenceJSON = "{}";
    return out;
}

TEST(CalendarSyncValuesTest, SnapshotsKeepTheirEventOrder) {
    const Status status{Phase::ready, false, true, 2, 0, 5, 5, false, true};
    const Snapshot snapshot{status, {event("e1"), event("e2")}};
    const Snapshot swapped{status, {event("e2"), event("e1")}};
    // Shows first that equality heeds the order; otherwise the round trip below could pass with
    // the events exchanged.
    EXPECT_NE(snapshot, swapped);
    const std::string text = support::encodeToText(encodeJSON(snapshot));
    const auto decoded = support::decodeFromText<Snapshot>(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, snapshot);
    // A missing events key is refused rather than read as an empty list.
    support::JSON withoutEvents = support::JSON::parse(text);
    withoutEvents.erase("events");
    EXPECT_FALSE(support::decodeFromText<Snapshot>(withoutEvents.dump()));
    // The nested status follows the same rules as one on its own: a single missing key refuses the
    // whole snapshot.
    support::JSON badStatus = support::JSON::parse(text);
    badStatus["status"].erase("scopeBound");
    EXPECT_FALSE(support::decodeFromText<Snapshot>(badStatus.dump()));
}

}  // namespace
}  // namespace norvalis::app::settings
