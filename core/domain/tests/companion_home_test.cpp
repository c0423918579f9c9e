/*
 * The tests build a small snapshot that the check accepts, change one member at a time through a
 * JSON pointer, and compare the verdict of home_snapshot_acceptable. A second test varies only the
 * number of events and notes. Since the base is acceptable, a refusal can be put down to the one
 * member that was changed.
 */
#include "norvalis/domain/companion_home.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json_change.hpp"
#include "norvalis/support/json.hpp"

namespace session = norvalis::domain::companion_control_v2_session;
using nlohmann::json;

namespace {

// The event lasts 1800000 ms, half an hour. The cases below move its end to the start value, which
// is allowed, and to 1 ms before it, which is not.
json event(std::size_t n) {
    return {{"id", "event-" + std::to_string(n)},
            {"title", "Weekly sync"},
            {"startAtMillis", 1718447400000},
            {"endAtMillis", 1718449200000},
            {"meetingUrl", "https://meet.example.com/abc"},
            {"responseStatus", "accepted"}};
}

// The empty title and "yesterday" are deliberate: accepted snapshots contain them, so a title may
// be empty and startedAt need not be a date.
json note(std::size_t n) {
    return {{"id", "note-" + std::to_string(n)},
            {"title", ""},
            {"startedAt", "yesterday"},
            {"status", "ready"},
            {"isEmpty", false},
            {"numShareRecipients", 0}};
}

json snapshot(std::size_t events, std::size_t notes) {
    // The lists start as json::array() so that a count of zero gives an empty list; a default json
    // value would be null instead.
    json calendar = {
        {"fetchedAt", "t1"}, {"generatedAt", "t2"}, {"truncated", false}, {"stale", false}, {"events", json::array()}};
    for (std::size_t i = 0; i < events; ++i) calendar["events"].push_back(event(i));
    json notes_part = {{"source", "meetings"}, {"fetchedAt", "t3"}, {"items", json::array()}};
    for (std::size_t i = 0; i < notes; ++i) notes_part["items"].push_back(note(i));
    return {{"accountScopeFingerprint", std::string(64, 'e')}, {"calendar", calendar}, {"notes", notes_part}};
}

}  // namespace

TEST(HomeSnapshotAnswer, ReadsStrictlyAndChecksTheSnapshot) {
    struct Case {
        const char* name;
        const char* pointer;
        // A json(nullptr) is a value and sets the member to null, which is a different case from
        // leaving the optional empty.
        std::optional<json> value;  // none: remove the member
        bool acceptable;
    };
    const Case cases[] = {
        {"as built", "/calendar/stale", json(true), true},
        {"without calendar", "/calendar", std::nullopt, true},
        {"calendar null", "/calendar", json(nullptr), true},
        {"notes null", "/notes", json(nullptr), true},
        {"fingerprint in upper case", "/accountScopeFingerprint", json(std::string(64, 'E')), false},
        {"fingerprint of 63 digits", "/accountScopeFingerprint", json(std::string(63, 'e')), false},
        {"event id of 4096 bytes", "/calendar/events/0/id", json(std::string(4096, 'i')), true},
        {"event id of 4097 bytes", "/calendar/events/0/id", json(std::string(4097, 'i')), false},
        {"empty event id", "/calendar/events/0/id", json(""), false},
        {"event ending at its start", "/calendar/events/0/endAtMillis", json(1718447400000), true},
        {"event ending before its start", "/calendar/events/0/endAtMillis", json(1718447399999), false},
        {"plain http link", "/calendar/events/0/meetingUrl", json("http://meet.example.com/abc"), false},
        {"https in capitals", "/calendar/events/0/meetingUrl", json("HTTPS://meet.example.com/abc"), false},
        {"without link", "/calendar/events/0/meetingUrl", std::nullopt, true},
        {"link null", "/calendar/events/0/meetingUrl", json(nullptr), true},
        {"response status outside the list", "/calendar/events/0/responseStatus", json("maybe"), false},
        {"negative start", "/calendar/events/0/startAtMillis", json(-1), false},
        {"start with a fraction", "/calendar/events/0/startAtMillis", json(1.5), false},
        {"unlisted event key", "/calendar/events/0/location", json("room"), false},
        {"calendar without events", "/calendar/events", std::nullopt, false},
        {"note status outside the list", "/notes/items/0/status", json("done"), false},
        {"device platform outside the list", "/notes/items/0/devicePlatform", json("macos"), false},
        {"device platform android", "/notes/items/0/devicePlatform", json("android"), true},
        {"notes source outside the list", "/notes/source", json("private_notes"), false},
        {"private notes without summary pages", "/notes/source", json("private-notes"), true},
        {"notes without source", "/notes/source", std::nullopt, true},
        {"note without isEmpty", "/notes/items/0/isEmpty", std::nullopt, false},
        {"note without numShareRecipients", "/notes/items/0/numShareRecipients", std::nullopt, false},
        {"note with every optional text", "/notes/items/0/endedAt", json("now"), true},
        {"unlisted key at the top", "/workspace", json("w"), false},
    };
    // One event and one note are needed, since the pointers address index 0 of both lists.
    const json base = snapshot(1, 1);
    for (const auto& c : cases) {
        const json changed = changed_at(base, c.pointer, c.value);
        EXPECT_EQ(session::home_snapshot_acceptable(changed), c.acceptable) << c.name;
    }
}

TEST(HomeSnapshotAnswer, BoundsTheNumberOfEventsAndNotes) {
    struct Case {
        std::size_t events;
        std::size_t notes;
        bool acceptable;
    };
    // The limits are 100 events and 20 notes, both reached at once in the first case. The two
    // refused cases leave the other list empty, so each exceeds a single limit.
    for (const Case c : {Case{100, 20, true}, Case{101, 0, false}, Case{0, 21, false}, Case{0, 0, true}}) {
        EXPECT_EQ(session::home_snapshot_acceptable(snapshot(c.events, c.notes)), c.acceptable)
            << c.events << " events, " << c.notes << " notes";
    }
    // The fingerprint alone is enough for an acceptable snapshot, whereas an empty array is
    // refused because the top level must be an object.
    const json only_fingerprint = {{"accountScopeFingerprint", std::string(64, 'e')}};
    EXPECT_TRUE(session::home_snapshot_acceptable(only_fingerprint));
    EXPECT_FALSE(session::home_snapshot_acceptable(json::array()));
}
