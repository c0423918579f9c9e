// The companion state payloads: pure functions over small JSON fixtures.

#include "norvalis/app/control_transport/companion_state_payloads.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"

namespace norvalis::app::control_transport {
namespace companion_state_payloads_test {

namespace u = norvalis_capture_control_utilities;

// Runs JSON states through the payload functions and compares the resulting documents, from access
// scoping and merging a headless projection to publication throttling, native facts and the home
// snapshot. Most tests walk a table of cases, where a trace names the failing row. The throttling
// test goes furthest: it prepares a first publication, then feeds that result's canonical texts
// back in as the previous ones, which is how the functions learn what was last sent. The fixtures
// are local to their tests and the builders return fresh values, so the tests need no particular
// order. The capabilities are read from the contract, so a change there needs no edit here.
support::JSON capabilitiesJSON() {
    return support::JSON(companion_contract::companion_control_v2_contract::capabilities());
}

TEST(CompanionStatePayloads, ScopingForAConnectionWithoutFullAccess) {
    // Holds the two things a connection without full access must not see: a signed-in status and a
    // completed recording id. The same value is reused at the end of the test, wrapped in "state".
    const support::JSON payload =
        support::JSON::parse(R"({"headless":{"auth":{"status":"signed-in"}},"upload":{"completedRecordingId":"x"}})");
    // "signed-in" becomes "unavailable", and canUpload is written as false although the input had
    // no such member. The upload stays as an empty object instead of disappearing. The scope's
    // second flag is true here, yet noteDetail stays unavailable because the first flag is false.
    support::JSON expected = support::JSON::parse(
        R"({"headless":{"auth":{"canUpload":false,"status":"unavailable"},"noteDetail":{"available":false,"scopeRevision":"r"}},"upload":{}})");
    // The input has no policy, but the output must still carry one: the empty notice.
    expected["policy"] = feature_flags::VelmoraNorvalisStatsigNotice::empty().jsonObject();
    EXPECT_EQ(u::scopedStatePayload({false, true, "r"}, payload), expected);

    struct Case {
        std::string name;
        // The first flag stands for full access and the second for note detail; the text comes
        // back unchanged as scopeRevision. In these rows noteDetail.available is true just for
        // {true, true}.
        u::StateAccessScope scope;
        std::string payload;
        std::string expectedHeadless;  // "" when the payload keeps no headless member
        // Has an effect just for rows whose payload has an upload, because the check below is
        // skipped otherwise. The value in the other rows is a filler.
        bool keepsUpload;
        bool keepsPolicy;
    };
    // The first two rows fix what happens to a status without full access: "signed-out" passes
    // through, a missing one becomes "unavailable". The full access row also shows that
    // _projectionRevision is removed from the headless member. The last row shows that a policy
    // survives without full access when there is no headless member, while the upload is still
    // emptied.
    const std::vector<Case> cases{
        {"signed-out stays signed-out",
         {false, true, "r"},
         R"({"headless":{"auth":{"status":"signed-out"}},"policy":{"p":1}})",
         R"({"auth":{"canUpload":false,"status":"signed-out"},"noteDetail":{"available":false,"scopeRevision":"r"}})",
         true,
         false},
        {"missing status is unavailable",
         {false, false, "s"},
         R"({"headless":{"auth":{}}})",
         R"({"auth":{"canUpload":false,"status":"unavailable"},"noteDetail":{"available":false,"scopeRevision":"s"}})",
         true,
         false},
        {"full access keeps auth and upload",
         {true, true, "r"},
         R"({"headless":{"_projectionRevision":"7","auth":{"status":"signed-in","canUpload":true}},"policy":{"p":1},"upload":{"completedRecordingId":"x","completedMeetingId":"m"}})",
         R"({"auth":{"canUpload":true,"status":"signed-in"},"noteDetail":{"available":true,"scopeRevision":"r"}})",
         true,
         true},
        {"no headless keeps the policy",
         {false, true, "r"},
         R"({"policy":{"p":1},"upload":{"completedMeetingId":"m"}})",
         "",
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const support::JSON in = support::JSON::parse(c.payload);
        const support::JSON out = u::scopedStatePayload(c.scope, in);
        if (c.expectedHeadless.empty()) {
            EXPECT_FALSE(out.contains("headless"));
        } else {
            EXPECT_EQ(out["headless"], support::JSON::parse(c.expectedHeadless));
        }
        if (in.contains("upload")) {
            // Without full access the upload must equal an empty object, so a leftover member of
            // any name fails the test, not just the two completed ids.
            EXPECT_EQ(out["upload"], c.keepsUpload ? in["upload"] : support::JSON::object());
        }
        if (c.keepsPolicy) {
            EXPECT_EQ(out["policy"], in["policy"]);
        } else {
            // Covers two situations: a policy in the input that is replaced, as in the signed-out
            // row, and an input with no policy at all, as in the missing status row.
            EXPECT_EQ(out["policy"], feature_flags::VelmoraNorvalisStatsigNotice::empty().jsonObject());
        }
    }

    // A nested state is scoped by the same rules.
    const support::JSON nested = u::scopedStatePayload({false, false, "n"}, support::JSON{{"state", payload}});
    EXPECT_EQ(nested["state"]["headless"]["auth"]["status"], "unavailable");
    EXPECT_EQ(nested["state"]["upload"], support::JSON::object());
}

TEST(CompanionStatePayloads, MergingKeepsCompletedIdsOnlyForAMatchingMarker) {
    // The old headless member and the upload's "state" are there to show what the merge replaces
    // and what it leaves alone.
    const support::JSON capture = support::JSON::parse(
        R"({"status":"idle","upload":{"completedRecordingId":"x","completedMeetingId":"m","state":"done"},"headless":{"old":true}})");
    const support::JSON projection = support::JSON::parse(R"({"headless":{"_projectionRevision":"3"}})");
    struct Case {
        std::optional<std::string> current;
        std::optional<std::string> expected;
        bool keeps;
    };
    // The ids survive just when both markers are present and equal. Two absent markers do not
    // count as a match, so a plain comparison of the two optionals would get the last row wrong.
    const std::vector<Case> cases{{"A", "A", true},
                                  {"A", "B", false},
                                  {"A", std::nullopt, false},
                                  {std::nullopt, "A", false},
                                  {std::nullopt, std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current.value_or("none") + " / " + c.expected.value_or("none"));
        const support::JSON merged = u::mergeHeadlessProjection(capture, projection, c.current, c.expected, false);
        // Compares the whole member, so "old" from the capture must be gone: headless is replaced,
        // not merged key by key.
        EXPECT_EQ(merged["headless"], projection["headless"]) << "the projection wins";
        EXPECT_EQ(merged["upload"]["state"], "done");
        EXPECT_EQ(merged["upload"].contains("completedRecordingId"), c.keeps);
        EXPECT_EQ(merged["upload"].contains("completedMeetingId"), c.keeps);
        // When the flag is false the member is left out, not written as false; the call after the
        // loop shows it written as true.
        EXPECT_FALSE(merged.contains("handoffQuiescent"));
    }
    EXPECT_EQ(u::mergeHeadlessProjection(capture, projection, "A", "A", true)["handoffQuiescent"], true);

    // The revision is found at the top level or inside "state", and it must be a string: the
    // number 3 yields nothing. In the last call the top-level headless is 7, not an object, so the
    // search goes on to the nested state and finds "4".
    EXPECT_EQ(u::projectionRevision(projection), "3");
    EXPECT_EQ(u::projectionRevision(support::JSON{{"state", projection}}), "3");
    EXPECT_EQ(u::projectionRevision(support::JSON::parse(R"({"headless":{"_projectionRevision":3}})")), std::nullopt);
    EXPECT_EQ(u::projectionRevision(
                  support::JSON::parse(R"({"headless":7,"state":{"headless":{"_projectionRevision":"4"}}})")),
              "4");
}

TEST(CompanionStatePayloads, CapabilitiesGoWhereAStateIs) {
    struct Case {
        std::string payload;
        bool topLevel;
        bool nested;
    };
    // A document counts as a state when it has a text status or a capabilities member, even a null
    // one, which is then overwritten with the real list. A numeric status does not qualify. An
    // object under "state" receives the capabilities in place of the outer document, but an array
    // there is ignored, so the last row falls back to its own status.
    const std::vector<Case> cases{
        {R"({"status":"idle"})", true, false},           {R"({"status":7})", false, false},
        {R"({"capabilities":null})", true, false},       {R"({"other":1})", false, false},
        {R"({"state":{"status":"idle"}})", false, true}, {R"({"state":[],"status":"recording"})", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const support::JSON out = u::withCapabilities(support::JSON::parse(c.payload));
        // The presence test comes first so that a missing member is never indexed. The nested
        // check below also needs is_object, because one row has an array as its state.
        EXPECT_EQ(out.contains("capabilities") && out["capabilities"] == capabilitiesJSON(), c.topLevel);
        EXPECT_EQ(out.contains("state") && out["state"].is_object() && out["state"].contains("capabilities") &&
                      out["state"]["capabilities"] == capabilitiesJSON(),
                  c.nested);
    }
}

TEST(CompanionStatePayloads, PublicationThrottling) {
    // The variants below are copies that differ from their base in one member, so a row's outcome
    // can be put down to that member alone.
    const support::JSON recording =
        support::JSON::parse(R"({"status":"recording","recording":{"mixedBytes":10,"other":1}})");
    support::JSON recordingMoreBytes = recording;
    recordingMoreBytes["recording"]["mixedBytes"] = 20;
    support::JSON recordingOtherChange = recording;
    recordingOtherChange["recording"]["other"] = 2;
    // Same byte counter as above but a different status. The pair shows that growth of the counter
    // is held back while recording and not while idle.
    const support::JSON idle = support::JSON::parse(R"({"status":"idle","recording":{"mixedBytes":10}})");
    support::JSON idleMoreBytes = idle;
    idleMoreBytes["recording"]["mixedBytes"] = 20;
    // The slash matters for the last row: if the stored and the new canonical text escaped it
    // differently, an unchanged state would look changed and be published after 1 ms.
    const support::JSON withSlash = support::JSON::parse(R"({"status":"idle","url":"https://a/b"})");

    // In milliseconds. The unchanged rows then ask at 1,014,999, which is too early, and at
    // 1,015,000, which is due.
    const std::int64_t last = 1'000'000;
    struct Case {
        std::string name;
        support::JSON previous;  // what was last published
        support::JSON payload;
        bool force;
        std::int64_t now;
        bool published;
    };
    // Three outcomes depend on what changed. An identical state waits 15,000 ms, a state that
    // differs just in mixedBytes while recording waits 1,000 ms, and other changes go out at once.
    // Force skips the wait. A negative elapsed time publishes too, so a clock set back cannot
    // silence the updates until it catches up.
    const std::vector<Case> cases{
        {"unchanged at 14999 ms", recording, recording, false, last + 14999, false},
        {"unchanged at 15000 ms", recording, recording, false, last + 15000, true},
        {"mixedBytes only while recording at 999 ms", recording, recordingMoreBytes, false, last + 999, false},
        {"mixedBytes only while recording at 1000 ms", recording, recordingMoreBytes, false, last + 1000, true},
        {"another recording change at once", recording, recordingOtherChange, false, last, true},
        {"mixedBytes while idle at once", idle, idleMoreBytes, false, last + 1, true},
        {"forced with identical texts and no time", recording, recording, true, last, true},
        {"a clock that went back", recording, recording, false, last - 1, true},
        {"elapsed time beyond 64 bits", recording, recording, false, INT64_MIN, true},
        {"unchanged with a slash at 1 ms", withSlash, withSlash, false, last + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the "last published" side by a forced call without earlier texts. The result has
        // two layers: an empty outer one means the payload could not be prepared, an empty inner
        // one means there is nothing to publish now.
        auto first = u::prepareLiveStatePublication(c.previous, true, last, std::nullopt, std::nullopt, 0);
        ASSERT_TRUE(first.has_value() && first->has_value());
        // A reference into first, which therefore has to stay alive and unchanged for the rest of
        // the iteration.
        const auto& previous = **first;
        // Matches on the row's name, so renaming that row means changing this text as well;
        // otherwise it would quietly use the ordinary time. INT64_MIN minus INT64_MAX does not fit
        // in 64 bits, and overflow of a signed subtraction is undefined in C++.
        const std::int64_t lastAt = c.name == "elapsed time beyond 64 bits" ? INT64_MAX : last;
        auto prepared = u::prepareLiveStatePublication(c.payload, c.force, c.now, previous.canonicalPayload,
                                                       previous.canonicalPassivePayload, lastAt);
        ASSERT_TRUE(prepared.has_value());
        ASSERT_EQ(prepared->has_value(), c.published);
        // Given the last published document as well, the answer is the same.
        auto comparing = u::prepareLiveStatePublication(
            c.payload, c.force, c.now, previous.canonicalPayload, previous.canonicalPassivePayload, lastAt,
            u::fullStatePublicationIntervalMillis, u::passiveStatePublicationIntervalMillis, &previous.payload);
        ASSERT_TRUE(comparing.has_value());
        EXPECT_EQ(*comparing, *prepared);
        // An unpublished row has no preparation, so dereferencing the inner optional below would
        // be invalid.
        if (!c.published) continue;
        const auto& preparation = **prepared;
        EXPECT_EQ(preparation.issuedAtMillis, c.now);
        EXPECT_EQ(preparation.payload["capabilities"], capabilitiesJSON()) << "capabilities are added first";
        // The text is the compact dump of the payload with its capabilities, not of the input.
        // Comparing the bare input with an earlier text would therefore find a change in a state
        // that had none.
        EXPECT_EQ(preparation.canonicalPayload, *norvalis::support::dump_compact(preparation.payload));
    }

    // The canonical texts: sorted keys, "/" unescaped, and the passive form
    // without the byte counter.
    auto prepared = u::prepareLiveStatePublication(withSlash, true, 5, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(prepared && *prepared);
    EXPECT_NE((*prepared)->canonicalPayload.find(R"("url":"https://a/b")"), std::string::npos);
    // rfind with position 0 can match just at the start, so this is a prefix test. "capabilities"
    // sorts before "status" and "url", which is why it must come first.
    EXPECT_EQ((*prepared)->canonicalPayload.rfind(R"({"capabilities":[)", 0), 0u);
    auto passive = u::prepareLiveStatePublication(recording, true, 5, std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(passive && *passive);
    EXPECT_NE((*passive)->canonicalPayload.find("mixedBytes"), std::string::npos);
    // This difference between the two texts is what lets a pure byte counter change be told from
    // others: the full texts differ while the passive ones are equal.
    EXPECT_EQ((*passive)->canonicalPassivePayload.find("mixedBytes"), std::string::npos);

    // Protected projection, and a text that cannot be written.
    const support::JSON carrying = support::JSON::parse(R"({"status":"idle","upload":{"completedMeetingId":"m"}})");
    // A completedMeetingId counts as protected when it is a string; the number 7 in the same place
    // does not.
    const support::JSON notCarrying = support::JSON::parse(R"({"status":"idle","upload":{"completedMeetingId":7}})");
    // The inner optional is dereferenced without a check, which relies on the forced call
    // returning a publication.
    EXPECT_TRUE((*u::prepareLiveStatePublication(carrying, true, 1, std::nullopt, std::nullopt, 0))
                    ->carriesProtectedProjection);
    EXPECT_FALSE((*u::prepareLiveStatePublication(notCarrying, true, 1, std::nullopt, std::nullopt, 0))
                     ->carriesProtectedProjection);
    // The byte 0xFF never occurs in valid UTF-8, so the state has no JSON text. The failure shows
    // in the outer layer even though the call is forced.
    const support::JSON invalid{{"status", std::string("\xff")}};
    EXPECT_FALSE(u::prepareLiveStatePublication(invalid, true, 1, std::nullopt, std::nullopt, 0).has_value());
}

TEST(CompanionStatePayloads, NativeStateFacts) {
    // Has a status, which must not reach the facts, and no activeAudioCapturePlan, which must then
    // be absent and not null.
    const support::JSON state =
        support::JSON::parse(R"({"audioSources":{"microphone":"ready"},"databaseTooNew":false,"status":"idle"})");
    companion_contract::CompanionRecordingSummary summary;
    summary.total = 3;
    summary.streaming = 1;
    // The facts are added to the first argument, so its revision is still there afterwards.
    const support::JSON facts =
        u::nativeStateFacts(support::JSON{{"revision", 4}}, state, summary, "meeting-1",
                            companion_contract::CompanionBootstrapRecoveryStatus::restarting, std::nullopt, true);
    EXPECT_EQ(facts["revision"], 4);
    // A missing fingerprint reads as null, unlike the other optional arguments, which leave their
    // member out, as the bare call below shows.
    EXPECT_EQ(facts["accountScopeFingerprint"], nullptr);
    EXPECT_EQ(facts["retainsVolatileRecordings"], true);
    EXPECT_EQ(facts["audioSources"], state["audioSources"]);
    EXPECT_EQ(facts["databaseTooNew"], false);
    EXPECT_FALSE(facts.contains("activeAudioCapturePlan"));
    EXPECT_FALSE(facts.contains("status"));
    EXPECT_EQ(facts["bootstrapRecovery"], support::JSON::parse(R"({"status":"restarting"})"));
    EXPECT_EQ(facts["recordingSummary"]["total"], 3);
    EXPECT_EQ(facts["recordingSummary"]["streaming"], 1);
    EXPECT_EQ(facts["meetingId"], "meeting-1");

    // With nothing optional given, exactly two members remain. The comparison covers the whole
    // document, so a newly added unconditional fact would fail here.
    const support::JSON bare = u::nativeStateFacts(support::JSON::object(), support::JSON::object(), std::nullopt,
                                                   std::nullopt, std::nullopt, "v1:abc", false);
    EXPECT_EQ(bare, support::JSON::parse(R"({"accountScopeFingerprint":"v1:abc","retainsVolatileRecordings":false})"));
}

// The end time has a fraction of a second on purpose, so that losing the milliseconds shows up in
// the converted value. The index goes into the id, which lets a test see which events were kept.
support::JSON calendarEvent(int index, const std::string& joinURL = "https://meet.example/x") {
    return support::JSON{
        {"id", "e" + std::to_string(index)},     {"title", "Event"},   {"startTime", "2024-05-01T10:00:00Z"},
        {"endTime", "2024-05-01T10:30:00.500Z"}, {"joinURL", joinURL}, {"responseStatus", "accepted"}};
}

// Builds the smallest home whose calendar counts as ready. A null notes argument means that the
// member is left out altogether.
support::JSON readyHome(support::JSON events, support::JSON notes = nullptr) {
    support::JSON home{{"calendar",
                        {{"state", "ready"},
                         {"fetchedAt", "2024-05-01T09:00:00Z"},
                         {"result", {{"generatedAt", "2024-05-01T09:00:00Z"}, {"events", std::move(events)}}}}}};
    if (!notes.is_null()) home["notes"] = std::move(notes);
    return home;
}

TEST(CompanionStatePayloads, HomeSnapshotCalendar) {
    support::JSON many = support::JSON::array();
    // One more than the limit of 100. The ids show that the first hundred stay in order, e0 to
    // e99, and e100 is cut.
    for (int i = 0; i < 101; ++i) many.push_back(calendarEvent(i));
    const support::JSON snapshot = u::homeSnapshotPayload(readyHome(many), "v1:f", std::nullopt, false);
    ASSERT_TRUE(snapshot["calendar"].is_object());
    EXPECT_EQ(snapshot["calendar"]["events"].size(), 100u);
    EXPECT_EQ(snapshot["calendar"]["events"][99]["id"], "e99");
    EXPECT_EQ(snapshot["calendar"]["truncated"], false);
    EXPECT_EQ(snapshot["calendar"]["stale"], false);
    EXPECT_EQ(snapshot["accountScopeFingerprint"], "v1:f");
    EXPECT_EQ(snapshot["notes"], nullptr);
    // 10:00 UTC on that day is 1714557600000 ms. The end is 30 minutes and half a second later, so
    // 1,800,500 ms are added, giving 1714559400500.
    EXPECT_EQ(snapshot["calendar"]["events"][0],
              support::JSON::parse(R"({"endAtMillis":1714559400500,"id":"e0","meetingUrl":"https://meet.example/x",)"
                                   R"("responseStatus":"accepted","startAtMillis":1714557600000,"title":"Event"})"));

    struct Case {
        std::string name;
        support::JSON event;
        // There are two kinds of nothing here: an empty optional means the event is dropped, while
        // a JSON null means it is kept without a link.
        std::optional<support::JSON> expectedURL;  // none: dropped
        std::string expectedResponse = "accepted";
    };
    support::JSON reversed = calendarEvent(1);
    reversed["startTime"] = "2024-05-01T11:00:00Z";
    support::JSON untimed = calendarEvent(1);
    untimed.erase("endTime");
    support::JSON numericTitle = calendarEvent(1);
    numericTitle["title"] = 3;
    support::JSON maybe = calendarEvent(1);
    maybe["responseStatus"] = "needsAction";
    support::JSON noJoin = calendarEvent(1);
    noJoin.erase("joinURL");
    support::JSON early = calendarEvent(1);
    early["startTime"] = "1960-01-01T00:00:00Z";
    // A link that is not https costs the event just its link. Bad times or a title that is not
    // text cost the whole event.
    const std::vector<Case> cases{
        {"plain http link", calendarEvent(1, "http://x"), support::JSON(nullptr)},
        {"https link kept", calendarEvent(1, "https://y"), support::JSON("https://y")},
        {"no link", noJoin, support::JSON(nullptr)},
        {"start after end dropped", reversed, std::nullopt},
        {"missing end dropped", untimed, std::nullopt},
        {"title of another kind dropped", numericTitle, std::nullopt},
        {"unknown response", maybe, support::JSON("https://meet.example/x"), "unknown"},
        {"before 1970 clamps to 0", early, support::JSON("https://meet.example/x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const support::JSON out =
            u::homeSnapshotPayload(readyHome(support::JSON::array({c.event})), "v1:f", std::nullopt, false);
        const support::JSON& events = out["calendar"]["events"];
        if (!c.expectedURL) {
            EXPECT_TRUE(events.empty());
            // There is no first event to look at when the event was dropped.
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["meetingUrl"], *c.expectedURL);
        EXPECT_EQ(events[0]["responseStatus"], c.expectedResponse);
    }
    // The loop compares links and responses but no times, so the clamp of the 1960 start needs its
    // own check.
    const support::JSON earlyOut =
        u::homeSnapshotPayload(readyHome(support::JSON::array({early})), "v1:f", std::nullopt, false);
    EXPECT_EQ(earlyOut["calendar"]["events"][0]["startAtMillis"], 0);

    // A list holding anything but events reads as empty.
    const support::JSON mixed = u::homeSnapshotPayload(
        readyHome(support::JSON::array({calendarEvent(1), "not an event"})), "v1:f", std::nullopt, false);
    // The valid event is lost along with the text beside it, but the calendar itself is still
    // delivered.
    EXPECT_EQ(mixed["calendar"]["events"], support::JSON::array());

    // A calendar that is not ready, or lacks its times, stays null.
    support::JSON loading = readyHome(support::JSON::array());
    loading["calendar"]["state"] = "loading";
    support::JSON noGenerated = readyHome(support::JSON::array());
    noGenerated["calendar"]["result"].erase("generatedAt");
    for (const support::JSON& home : {loading, noGenerated, support::JSON::parse(R"({"calendar":[]})")}) {
        EXPECT_EQ(u::homeSnapshotPayload(home, "v1:f", std::nullopt, false)["calendar"], nullptr);
    }
}

TEST(CompanionStatePayloads, HomeSnapshotNotes) {
    // Has just the members this row needs, so the comparison below also fixes the defaults: a null
    // end, not empty, and no share recipients.
    const support::JSON note = support::JSON::parse(
        R"({"id":"n","title":"t","recordingStartTime":"2024-05-01T10:00:00Z","status":"Completed"})");
    EXPECT_EQ(*u::companionNoteRows(note, false, std::nullopt),
              support::JSON::parse(R"({"endedAt":null,"id":"n","isEmpty":false,"numShareRecipients":0,)"
                                   R"("startedAt":"2024-05-01T10:00:00Z","status":"ready","title":"t"})"));

    struct StatusCase {
        support::JSON status;
        std::string expected;
    };
    // The status is compared without regard to case, and "Completed" above and "succeeded" both
    // become "ready". So does a status that is not text.
    for (const auto& c : std::vector<StatusCase>{{"Queued", "processing"},
                                                 {"RECORDING", "recording"},
                                                 {"succeeded", "ready"},
                                                 {"failed", "failed"},
                                                 {7, "ready"},
                                                 {nullptr, "ready"}}) {
        SCOPED_TRACE(c.status.dump());
        support::JSON row = note;
        row["status"] = c.status;
        EXPECT_EQ((*u::companionNoteRows(row, false, std::nullopt))["status"], c.expected);
    }

    // A page id is "page_" and 32 lower-case hex digits, 37 characters in total. Cutting it to 36
    // further down leaves 31 digits.
    const std::string lowerPage = "page_" + std::string(32, 'a');
    const std::string upperPage = "page_" + std::string(32, 'A');
    support::JSON full = note;
    full["recordingEndTime"] = "2024-05-01T11:00:00Z";
    full["isEmpty"] = true;
    full["numShareRecipients"] = 4;
    full["recordSource"] = "desktop";
    full["summaryPageId"] = lowerPage;
    full["devicePlatform"] = "ios";
    // The page id needs both the true flag and the "private-notes" source. This is the accepted
    // combination against which the refused ones below are set.
    const support::JSON row = *u::companionNoteRows(full, true, "private-notes");
    EXPECT_EQ(row["endedAt"], "2024-05-01T11:00:00Z");
    EXPECT_EQ(row["isEmpty"], true);
    EXPECT_EQ(row["numShareRecipients"], 4);
    EXPECT_EQ(row["recordSource"], "desktop");
    EXPECT_EQ(row["summaryPageId"], lowerPage);
    EXPECT_EQ(row["devicePlatform"], "ios");

    struct BindingCase {
        std::string name;
        std::string page;
        bool include;
        std::optional<std::string> source;
        bool added;
    };
    // Relative to the accepted call above, a row spoils a single condition, so a refusal can be
    // traced to it.
    for (const auto& c :
         std::vector<BindingCase>{{"upper-case hex", upperPage, true, "private-notes", false},
                                  {"not requested", lowerPage, false, "private-notes", false},
                                  {"meetings source", lowerPage, true, "meetings", false},
                                  {"one digit short", lowerPage.substr(0, 36), true, "private-notes", false}}) {
        SCOPED_TRACE(c.name);
        support::JSON bound = note;
        bound["summaryPageId"] = c.page;
        EXPECT_EQ(u::companionNoteRows(bound, c.include, c.source)->contains("summaryPageId"), c.added);
    }
    support::JSON desktop = note;
    // "ios" was passed on above, while "macos" is left out of the row.
    desktop["devicePlatform"] = "macos";
    EXPECT_FALSE(u::companionNoteRows(desktop, false, std::nullopt)->contains("devicePlatform"));
    support::JSON emptyEnd = note;
    emptyEnd["recordingEndTime"] = "";
    EXPECT_EQ((*u::companionNoteRows(emptyEnd, false, std::nullopt))["endedAt"], nullptr);
    support::JSON negativeShares = note;
    negativeShares["numShareRecipients"] = -2;
    EXPECT_EQ((*u::companionNoteRows(negativeShares, false, std::nullopt))["numShareRecipients"], 0);
    // The start time is required: without it there is no row at all, whereas an empty end time or
    // a negative count is just replaced by a default.
    support::JSON noStart = note;
    noStart.erase("recordingStartTime");
    EXPECT_FALSE(u::companionNoteRows(noStart, false, std::nullopt).has_value());

    // The notes list: the expected source, at most 20 rows.
    support::JSON meetings = support::JSON::array();
    for (int i = 0; i < 21; ++i) {
        support::JSON item = note;
        item["id"] = "n" + std::to_string(i);
        meetings.push_back(item);
    }
    meetings.push_back(noStart);  // past the first 20: never converted
    // Captures meetings by reference and copies it when called, so later calls see what was pushed
    // in the meantime.
    const auto notesCache = [&](const std::string& source) {
        return support::JSON{{"source", source},
                             {"state", "ready"},
                             {"fetchedAt", "2024-05-01T09:00:00Z"},
                             {"result", {{"meetings", meetings}}}};
    };
    const support::JSON plain =
        u::homeSnapshotPayload(readyHome(support::JSON::array(), notesCache("meetings")), "v1:f", std::nullopt, false);
    ASSERT_TRUE(plain["notes"].is_object());
    EXPECT_EQ(plain["notes"]["items"].size(), 20u);
    EXPECT_EQ(plain["notes"]["fetchedAt"], "2024-05-01T09:00:00Z");
    // The source is written when the caller asked for one, not when the default applied.
    EXPECT_FALSE(plain["notes"].contains("source"));
    const support::JSON privateNotes = u::homeSnapshotPayload(
        readyHome(support::JSON::array(), notesCache("private-notes")), "v1:f", "private-notes", true);
    EXPECT_EQ(privateNotes["notes"]["source"], "private-notes");
    // This lands at position 23, beyond the 20 rows that are converted, and still empties the
    // list. The kinds are thus checked over the whole list before it is cut, while the note
    // without a start at position 22 did no harm.
    meetings.push_back(7);
    EXPECT_EQ(u::homeSnapshotPayload(readyHome(support::JSON::array(), notesCache("meetings")), "v1:f", std::nullopt,
                                     false)["notes"]["items"],
              support::JSON::array())
        << "a list holding anything but notes reads as empty";
    // The number 7 is still in the list here, but the source mismatch decides first: the whole
    // notes member is null, not an object with empty items.
    EXPECT_EQ(u::homeSnapshotPayload(readyHome(support::JSON::array(), notesCache("private-notes")), "v1:f",
                                     std::nullopt, false)["notes"],
              nullptr)
        << "no source asked for means meetings";
}

}  // namespace companion_state_payloads_test
}  // namespace norvalis::app::control_transport
