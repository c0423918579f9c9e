// The planner's documents: how values are written and read, and which
// answers are refused.

#include "calendar_planner_documents.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "calendar_planner_fixtures.hpp"

namespace norvalis::app::core_bridge {
namespace {

using namespace planner_fixtures;
namespace docs = calendar_planner_documents;

// Fragments are allowed so that a bare value such as 3 or null can be the whole text. The result
// is dereferenced directly, so callers must pass text that parses.
support::JSON parsedJSON(std::string_view text) { return *support::parseJSON(text, {.fragmentsAllowed = true}); }

// Times are JSON strings and counts are JSON numbers, and neither decoder accepts the other's
// form: 1700000000000 without quotes is no time, and "3" in quotes is no count.
TEST(CalendarPlannerValueRules, TimesAndCountsKeepTheirExactForm) {
    // A time has exactly one spelling within the signed 64-bit range. A leading zero, a plus sign,
    // a blank and "-0" are refused although a lenient parser would read them. The two extreme
    // values decode, and 9223372036854775808, one past the maximum, is refused instead of
    // wrapping.
    const struct {
        const char* json;
        std::optional<std::int64_t> time;
    } times[] = {
        {R"("1700000000000")", 1700000000000},
        {R"("-5")", -5},
        {R"("0")", 0},
        {R"("9223372036854775807")", std::numeric_limits<std::int64_t>::max()},
        {R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min()},
        {R"("9223372036854775808")", std::nullopt},
        {R"("0123")", std::nullopt},
        {R"("+5")", std::nullopt},
        {R"("-0")", std::nullopt},
        {R"("")", std::nullopt},
        {R"(" 5")", std::nullopt},
        {"1700000000000", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : times) {
        SCOPED_TRACE(c.json);
        auto decoded = docs::decodeTime(parsedJSON(c.json), {});
        // A failed decode is turned into an empty optional, so one comparison covers both the
        // accepted and the refused rows.
        EXPECT_EQ(decoded ? std::optional(*decoded) : std::nullopt, c.time);
    }

    // What matters for a count is the number's value, not its spelling: 3, 3.0 and 3e0 all give 3,
    // while 2.5 is refused. The range is that of 16 unsigned bits, so 65535 is the last value
    // accepted. A boolean is not taken as 1.
    const struct {
        const char* json;
        std::optional<std::uint16_t> count;
    } counts[] = {
        {"3", 3},
        {"3.0", 3},
        {"3e0", 3},
        {"0", 0},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"2.5", std::nullopt},
        {"true", std::nullopt},
        {R"("3")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.json);
        auto decoded = docs::decodeCount(parsedJSON(c.json), {});
        EXPECT_EQ(decoded ? std::optional(*decoded) : std::nullopt, c.count);
    }
}

TEST(CalendarPlannerValueRules, ListsOfIdentifiersAndReasons) {
    const std::string a = hexID('a'), b = hexID('b');
    // An identifier is exactly 64 lower-case hexadecimal digits, and a list of them must rise
    // strictly. The pair b, a fails on order and a, a fails as a repeat, while an empty list is
    // fine. The three rows built on 63 digits fail on length, on an upper-case digit and on a
    // letter outside a to f.
    const struct {
        std::string json;
        bool accepted;
    } identifiers[] = {
        {"[]", true},
        {"[\"" + a + "\",\"" + b + "\"]", true},
        {"[\"" + b + "\",\"" + a + "\"]", false},
        {"[\"" + a + "\",\"" + a + "\"]", false},
        {"[\"" + std::string(63, 'a') + "\"]", false},
        {"[\"" + std::string(63, 'a') + "A\"]", false},
        {"[\"" + std::string(63, 'a') + "g\"]", false},
        {"\"" + a + "\"", false},
    };
    for (const auto& c : identifiers) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(docs::decodeAscendingIdentifiers(parsedJSON(c.json), {}).has_value(), c.accepted);
    }

    using R = calendar_contract::CalendarPlanningBlockedReason;
    // Reasons need no alphabetical order, unlike identifiers: too_late may stand before ended. A
    // repeat is still refused, and a word must match exactly, so the hyphen in too-late makes it
    // unknown.
    EXPECT_EQ(docs::decodeBlockedReasons(parsedJSON(R"(["too_late","ended"])"), {}),
              (std::vector{R::tooLate, R::ended}));
    EXPECT_FALSE(docs::decodeBlockedReasons(parsedJSON(R"(["too_late","too_late"])"), {}));
    EXPECT_FALSE(docs::decodeBlockedReasons(parsedJSON(R"(["too-late"])"), {}));
    EXPECT_FALSE(docs::decodeBlockedReasons(parsedJSON(R"([1])"), {}));
}

// The whole document is compared as one string, so key order, spacing and the form of each value
// are all pinned. Keys come out in alphabetical order at every level, and a new or renamed field
// has to be added to the expected text.
TEST(CalendarPlannerDocumentWriting, WritesTimesAsTextsAndAbsentValuesAsNull) {
    auto o = observation('1', kStart, std::nullopt);
    o.joinURLs = {"https://meet.example.com/x/y"};
    auto s = source({o});
    // The largest unsigned 64-bit value would lose digits in a reader that holds numbers as
    // doubles, so the generation is written as text, just like the times.
    s.generation = std::numeric_limits<std::uint64_t>::max();
    calendar_contract::CalendarPlanningRequest request;
    // A negative time is written with its sign, as "-1", and is not rejected while writing.
    request.nowMs = -1;
    request.lateGraceMs = 300000;
    request.autoJoinEnabled = true;
    request.suppressedClaimAliases = {"not-an-alias"};  // travels unchecked
    request.sources = {s};

    // The source's times follow from the fixtures: observed at kNow - 1000 = 1699999999000 and
    // fresh until kNow + 600000 = 1700000600000. The request leaves autoRecordEnabled alone, and
    // the key is still written, as false.
    EXPECT_EQ(docs::writeDocument(docs::encodePlanRequest(request)),
              R"({"auto_join_enabled":true,"auto_record_enabled":false,"late_grace_ms":"300000","now_ms":"-1",)"
              R"("schema_version":1,"sources":[{"authoritative":true,"fresh_until_ms":"1700000600000",)"
              R"("generation":"18446744073709551615","observations":[{"detail_status":"complete",)"
              R"("end_time_ms":null,"event_kind":"meeting","event_status":"confirmed","has_other_attendee":true,)"
              R"("join_urls":["https://meet.example.com/x/y"],"provider_event_id":"event-1",)"
              R"("provider_occurrence_id":null,"recurring_event_id":null,"reference_id":")" +
                  hexID('1') +
                  R"(","response_status":"accepted","start_time_ms":"1700000300000","title":"Weekly sync"}],)"
                  R"("observed_at_ms":"1699999999000","provider":"local","source_instance_id":"local-1",)"
                  R"("source_kind":"local_calendar"}],"suppressed_claim_aliases":["not-an-alias"]})");
}

// ---------------------------------------------------------------------------
// Record-and-join planning answers

calendar_contract::CalendarPlanningRequest twoObservationRequest() {
    // Two sources hold one observation each, with the same start and end, so a selection may name
    // both as members of one meeting. The total of two observations is also the upper limit for
    // the displayed count in the answers tested below.
    calendar_contract::CalendarPlanningRequest r;
    r.nowMs = kNow;
    r.lateGraceMs = 300000;
    r.autoRecordEnabled = true;
    r.autoJoinEnabled = true;
    // The shared link is second in this list, after a link that only this observation has.
    auto second = observation('2');
    second.joinURLs = {"https://other.example.com/room", kLink};
    r.sources = {source({observation('1')}), source({second})};
    return r;
}

// A valid answer to twoObservationRequest, used as the starting point of the tests below. They
// change one aspect of it, so it must stay acceptable by itself, or the refusal cases would pass
// for the wrong reason.
support::OrderedJSON selectedPlan() {
    support::OrderedJSON plan = support::OrderedJSON::object();
    plan["schema_version"] = 1;
    // Two observations make one displayed occurrence, because the selection joins both as members
    // of the same meeting.
    plan["display_occurrence_count"] = 1;
    plan["eligible_occurrence_count"] = 1;
    plan["record_plan"] = "selected";
    // This agrees with selectionJSON, which leaves the join alias null. A test that sets this to
    // selected has to supply an alias as well.
    plan["join_plan"] = "none";
    plan["selected"] = selectionJSON({hexID('1'), hexID('2')});
    plan["blocked_reasons"] = support::OrderedJSON::array();
    return plan;
}

TEST(CalendarPlanAnswers, ReadsASelectionOfTheRequestsObservations) {
    auto plan = selectedPlan();
    plan["join_plan"] = "selected";
    plan["selected"]["join_alias"] = hexID('f');
    // The digest is computed here from its parts, a fixed prefix and the exact link, and compared
    // below with what joinURLDigest returns. Changing the prefix on one side only would break the
    // match.
    plan["selected"]["join_url_digest"] =
        account_contract::credential_token_digest::hexDigest("calendar-join-url-v1:" + kLink);
    auto result =
        docs::decodePlanResponse(answerText(docs::planKind, "plan", plan), twoObservationRequest(), docs::planKind);
    ASSERT_TRUE(result.has_value()) << result.error().description;
    ASSERT_TRUE(result->selected.has_value());
    // The values are given by position: decision id, claim aliases, members, primary member,
    // start, end, join alias and link digest. Reordering the struct's fields means reordering this
    // list.
    EXPECT_EQ(*result->selected, (calendar_contract::CalendarPlanningSelection{hexID('d'),
                                                                               {hexID('c')},
                                                                               {hexID('1'), hexID('2')},
                                                                               hexID('1'),
                                                                               kStart,
                                                                               kEnd,
                                                                               hexID('f'),
                                                                               docs::joinURLDigest(kLink)}));
    EXPECT_EQ(result->joinPlan, calendar_contract::CalendarJoinPlanDisposition::selected);

    // Left out and null decode alike.
    auto withoutDigest = selectedPlan();
    // Only an optional key may be left out like this. A missing required key, such as
    // blocked_reasons, makes the whole answer invalid.
    withoutDigest["selected"].erase("join_url_digest");
    auto left = docs::decodePlanResponse(answerText(docs::planKind, "plan", withoutDigest), twoObservationRequest(),
                                         docs::planKind);
    auto null = docs::decodePlanResponse(answerText(docs::planKind, "plan", selectedPlan()), twoObservationRequest(),
                                         docs::planKind);
    ASSERT_TRUE(left && null);
    EXPECT_EQ(*left, *null);
    EXPECT_FALSE(left->selected->joinURLDigest.has_value());
}

// A refusal only proves a rule if nothing else in the answer is wrong, so each change should
// disturb as little as possible around the value it targets.
TEST(CalendarPlanAnswers, RefusesAnswersThatBreakARule) {
    using Change = void (*)(support::OrderedJSON&);
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"selected without a selection", [](support::OrderedJSON& p) { p["selected"] = nullptr; }},
        {"none with a selection", [](support::OrderedJSON& p) { p["record_plan"] = "none"; }},
        {"two eligible with a selection",
         [](support::OrderedJSON& p) {
             // Both counts are raised so that they still agree with each other and with the
             // request: 2 eligible, 2 displayed, 2 observed. What remains wrong is a selection
             // made while more than one occurrence is eligible.
             p["display_occurrence_count"] = 2;
             p["eligible_occurrence_count"] = 2;
         }},
        {"join selected without a join alias", [](support::OrderedJSON& p) { p["join_plan"] = "selected"; }},
        {"join none with a join alias", [](support::OrderedJSON& p) { p["selected"]["join_alias"] = hexID('f'); }},
        {"more displayed than observed", [](support::OrderedJSON& p) { p["display_occurrence_count"] = 3; }},
        {"more eligible than displayed", [](support::OrderedJSON& p) { p["display_occurrence_count"] = 0; }},
        {"reason twice",
         [](support::OrderedJSON& p) {
             p["blocked_reasons"] = {"too_late", "too_late"};
         }},
        {"extra key", [](support::OrderedJSON& p) { p["extra"] = 1; }},
        {"missing key", [](support::OrderedJSON& p) { p.erase("blocked_reasons"); }},
        {"schema version 2", [](support::OrderedJSON& p) { p["schema_version"] = 2; }},
        {"start time as a number", [](support::OrderedJSON& p) { p["selected"]["start_time_ms"] = kStart; }},
        {"start time with a leading zero",
         [](support::OrderedJSON& p) { p["selected"]["start_time_ms"] = "01700000300000"; }},
        {"start time with a plus", [](support::OrderedJSON& p) { p["selected"]["start_time_ms"] = "+1700000300000"; }},
        {"start time of no member", [](support::OrderedJSON& p) { p["selected"]["start_time_ms"] = "1700000300001"; }},
        {"end null while members end", [](support::OrderedJSON& p) { p["selected"]["end_time_ms"] = nullptr; }},
        {"end before start", [](support::OrderedJSON& p) { p["selected"]["end_time_ms"] = "1700000200000"; }},
        {"unknown member",
         [](support::OrderedJSON& p) {
             // Two ids are kept so that member_count, which stays 2, still agrees, and the first
             // id is still the primary one. The fault is thus just the id '3', which no
             // observation in the request carries.
             p["selected"]["member_reference_ids"] = {hexID('1'), hexID('3')};
         }},
        {"member count disagrees", [](support::OrderedJSON& p) { p["selected"]["member_count"] = 1; }},
        {"primary not a member", [](support::OrderedJSON& p) { p["selected"]["primary_reference_id"] = hexID('3'); }},
        {"no claim alias",
         [](support::OrderedJSON& p) { p["selected"]["claim_aliases"] = support::OrderedJSON::array(); }},
        {"decision id in upper case",
         [](support::OrderedJSON& p) { p["selected"]["decision_id"] = std::string(64, 'D'); }},
        {"digest of a link in another letter case",
         [](support::OrderedJSON& p) {
             // The digest has to belong to a link in the request exactly as it was sent. An
             // upper-case host, or the added slash in the next case, makes it the digest of a link
             // nobody observed.
             p["selected"]["join_url_digest"] = docs::joinURLDigest("https://MEET.example.com/abc-defg-hij");
         }},
        {"digest of a link with an added slash",
         [](support::OrderedJSON& p) { p["selected"]["join_url_digest"] = docs::joinURLDigest(kLink + "/"); }},
        {"selection not an object", [](support::OrderedJSON& p) { p["selected"] = 1; }},
        {"unknown disposition", [](support::OrderedJSON& p) { p["record_plan"] = "chosen"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plan is rebuilt on every pass, since the change edits it in place and would
        // otherwise carry over into the next case.
        auto plan = selectedPlan();
        c.change(plan);
        EXPECT_FALSE(docs::decodePlanResponse(answerText(docs::planKind, "plan", plan), twoObservationRequest(),
                                              docs::planKind));
    }
}

// An id carried by two observations is ambiguous only when an answer refers to it. The same
// request is therefore accepted with an answer that selects nothing and refused with one that
// names the id.
TEST(CalendarPlanAnswers, RepeatedReferenceIdsOnlyMatterToASelection) {
    auto request = twoObservationRequest();
    // Both sources now hold an observation with the id made of '1', and no observation has the id
    // made of '2' any more.
    request.sources[1].observations[0].referenceID = hexID('1');
    support::OrderedJSON none = selectedPlan();
    // The displayed count stays 1 here: an occurrence may be shown without being eligible, and the
    // eligible count just may not exceed the displayed one.
    none["eligible_occurrence_count"] = 0;
    none["record_plan"] = "none";
    none["selected"] = nullptr;
    EXPECT_TRUE(docs::decodePlanResponse(answerText(docs::planKind, "plan", none), request, docs::planKind));

    auto plan = selectedPlan();
    // The selection names only the id that still exists, so the refusal comes from its being
    // repeated and not from an unknown member.
    plan["selected"] = selectionJSON({hexID('1')});
    EXPECT_FALSE(docs::decodePlanResponse(answerText(docs::planKind, "plan", plan), request, docs::planKind));
}

TEST(CalendarPlanAnswers, MembersWithoutAnEndAcceptANullEnd) {
    auto request = twoObservationRequest();
    // The end is cleared in both observations. With the ends left in place, a null end in the
    // selection is refused, as the rule cases above show.
    for (auto& s : request.sources) s.observations[0].endTimeMs.reset();
    auto plan = selectedPlan();
    plan["selected"] = selectionJSON({hexID('1'), hexID('2')}, kStart, std::nullopt);
    auto result = docs::decodePlanResponse(answerText(docs::planKind, "plan", plan), request, docs::planKind);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->selected->endTimeMs.has_value());
}

// ---------------------------------------------------------------------------
// Reminder answers

calendar_contract::CalendarReminderPlanningRequest reminderRequestOf(
    std::vector<calendar_contract::CalendarPlanningObservation> observations) {
    // The lead time of one minute fits the wake time in reminderPlanOf: a meeting at kStart is due
    // for its reminder at 1700000300000 - 60000 = 1700000240000. The observations all go into a
    // single source.
    calendar_contract::CalendarReminderPlanningRequest r;
    r.nowMs = kNow;
    r.leadTimeMs = 60000;
    r.lateGraceMs = 300000;
    r.sources = {source(std::move(observations))};
    return r;
}

// Builds a plan whose counts follow from the list, with nothing due yet. It takes displayed and
// scheduled as equal, so a test that needs them to differ overwrites one afterwards.
support::OrderedJSON reminderPlanOf(std::vector<support::OrderedJSON> scheduled) {
    support::OrderedJSON plan = support::OrderedJSON::object();
    plan["schema_version"] = 1;
    plan["display_occurrence_count"] = scheduled.size();
    plan["scheduled_occurrence_count"] = scheduled.size();
    plan["due_occurrence_count"] = 0;
    plan["scheduled"] = scheduled;
    // This is fixed and does not depend on the list. It must stay later than the request's kNow,
    // since a wake time that is not in the future is refused.
    plan["next_wake_at_ms"] = "1700000240000";
    plan["truncated"] = false;
    plan["blocked_reasons"] = support::OrderedJSON::array();
    return plan;
}

support::Decoded<calendar_contract::CalendarReminderPlanningResult> decodeReminder(
    const support::OrderedJSON& plan, const calendar_contract::CalendarReminderPlanningRequest& request) {
    // The same kind goes into the answer and into the expectation, so a refusal seen through this
    // helper is due to the plan and not to a mismatched kind.
    const auto kind = docs::reminderPlanWithAuthorityKind;
    return docs::decodeReminderPlanResponse(answerText(kind, "plan", plan), request, kind);
}

TEST(CalendarReminderAnswers, ScheduledEntriesAreBoundedOrderedAndUnique) {
    // n observations starting one minute apart, and their selections.
    auto build = [](std::size_t n) {
        std::vector<calendar_contract::CalendarPlanningObservation> observations;
        std::vector<support::OrderedJSON> scheduled;
        for (std::size_t i = 0; i < n; ++i) {
            char digits[65];
            // Zero-padding to 64 digits makes each number a valid identifier and makes text order
            // follow numeric order. Counting from 1, the first id ends in 01 and the 64th in 40.
            // The buffer has one more place for the terminator.
            std::snprintf(digits, sizeof digits, "%064zx", i + 1);
            auto o = observation('0', kStart + 60000 * static_cast<std::int64_t>(i), std::nullopt);
            o.referenceID = digits;
            observations.push_back(o);
            // The selection repeats the observation's own start and lack of an end, because both
            // are checked against the members. Starts rise by 60000 ms per entry, which keeps the
            // list in order.
            auto s = selectionJSON({digits}, o.startTimeMs, std::nullopt);
            s["decision_id"] = digits;
            scheduled.push_back(s);
        }
        return std::pair{reminderRequestOf(observations), scheduled};
    };
    {
        // The limit is 64 entries. The two runs differ only in length, so the refusal of 65 comes
        // from the limit itself.
        auto [request, scheduled] = build(64);
        auto result = decodeReminder(reminderPlanOf(scheduled), request);
        ASSERT_TRUE(result.has_value()) << result.error().description;
        EXPECT_EQ(result->scheduled.size(), 64u);
        EXPECT_EQ(result->nextWakeAtMs, 1700000240000);
    }
    {
        auto [request, scheduled] = build(65);
        EXPECT_FALSE(decodeReminder(reminderPlanOf(scheduled), request));
    }

    // Two occurrences at one start time: ascending decision ids only.
    auto request = reminderRequestOf({observation('1'), observation('2')});
    // The last argument sets the decision id, which breaks the tie when starts are equal. The id
    // of a's must precede that of b's, so the swapped list fails, and so does one where both
    // entries have the id of a's.
    const auto first = selectionJSON({hexID('1')}, kStart, kEnd, 'a');
    const auto second = selectionJSON({hexID('2')}, kStart, kEnd, 'b');
    EXPECT_TRUE(decodeReminder(reminderPlanOf({first, second}), request));
    EXPECT_FALSE(decodeReminder(reminderPlanOf({second, first}), request));
    EXPECT_FALSE(decodeReminder(reminderPlanOf({first, selectionJSON({hexID('2')}, kStart, kEnd, 'a')}), request));
}

TEST(CalendarReminderAnswers, RefusesAnswersThatBreakARule) {
    using Change = void (*)(support::OrderedJSON&);
    const struct {
        const char* name;
        Change change;
    } cases[] = {
        {"more due than scheduled", [](support::OrderedJSON& p) { p["due_occurrence_count"] = 2; }},
        {"count disagrees with the list", [](support::OrderedJSON& p) { p["scheduled_occurrence_count"] = 2; }},
        {"more displayed than observed", [](support::OrderedJSON& p) { p["display_occurrence_count"] = 2; }},
        {"truncated as text", [](support::OrderedJSON& p) { p["truncated"] = "false"; }},
        {"wake time equal to now", [](support::OrderedJSON& p) { p["next_wake_at_ms"] = "1700000000000"; }},
        {"wake time as a number", [](support::OrderedJSON& p) { p["next_wake_at_ms"] = 1700000240000; }},
        {"scheduled entry not an object", [](support::OrderedJSON& p) { p["scheduled"][0] = 1; }},
        {"reasons not a list", [](support::OrderedJSON& p) { p["blocked_reasons"] = "ended"; }},
        {"count true", [](support::OrderedJSON& p) { p["scheduled_occurrence_count"] = true; }},
    };
    // With a single observation, any count of 2 is already too many, which is what the first three
    // cases rely on.
    const auto request = reminderRequestOf({observation('1')});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = reminderPlanOf({selectionJSON({hexID('1')})});
        c.change(plan);
        EXPECT_FALSE(decodeReminder(plan, request));
    }
    auto plan = reminderPlanOf({selectionJSON({hexID('1')})});
    // A whole number written with a fraction part still counts as 1. This also shows that the due
    // count may equal the scheduled count, since the limit is inclusive.
    plan["due_occurrence_count"] = 1.0;
    auto result = decodeReminder(plan, request);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->dueOccurrenceCount, 1);

    // Repeated reference ids are refused once anything is scheduled.
    auto repeated = reminderRequestOf({observation('1'), observation('1')});
    auto nothing = reminderPlanOf({});
    // With nothing scheduled there is no moment to wake for, and null is accepted as the wake
    // time.
    nothing["next_wake_at_ms"] = nullptr;
    EXPECT_TRUE(decodeReminder(nothing, repeated));
    EXPECT_FALSE(decodeReminder(reminderPlanOf({selectionJSON({hexID('1')})}), repeated));
}

// ---------------------------------------------------------------------------
// Action-authority answers

// The "response" object as the envelope reader hands it on; built directly,
// since 1,024 aliases alone exceed what an answer may hold.
support::JSON responseObject(std::string_view kind, std::string_view answerKey, const support::OrderedJSON& answer) {
    support::JSON response = support::JSON::object();
    response["kind"] = std::string(kind);
    // Writing the answer out and parsing it again turns the ordered JSON type into the plain one
    // that the decoders take.
    response[std::string(answerKey)] = support::JSON::parse(answer.dump());
    return response;
}

TEST(CalendarAuthorityAnswers, SnapshotAliasesAreBoundedAndAscending) {
    // The pending count is passed as JSON and not as an integer, so that a case can also supply a
    // value of the wrong type, such as true or a text.
    auto snapshotWith = [](std::vector<std::string> aliases, support::OrderedJSON pending = 0) {
        support::OrderedJSON s = support::OrderedJSON::object();
        s["schema_version"] = 1;
        s["suppressed_claim_aliases"] = std::move(aliases);
        s["pending_count"] = std::move(pending);
        s["committed_count"] = 0;
        s["vetoed_count"] = 0;
        return responseObject(docs::authoritySnapshotKind, "snapshot", s);
    };
    std::vector<std::string> aliases;
    // This makes 1025 ascending aliases, one over the limit. They run from all zeros to a number
    // ending in 400, which is 1024 in hexadecimal, and the fixed width keeps them in text order.
    for (int i = 0; i < 1025; ++i) {
        char digits[65];
        std::snprintf(digits, sizeof digits, "%064x", i);
        aliases.emplace_back(digits);
    }
    // The first 1024 are exactly the limit and must be accepted, while the entire list is refused
    // further down.
    const std::vector<std::string> full(aliases.begin(), aliases.begin() + 1024);
    auto accepted = docs::decodeAuthoritySnapshotAnswer(snapshotWith(full));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->suppressedClaimAliases.size(), 1024u);
    EXPECT_TRUE(docs::decodeAuthoritySnapshotAnswer(snapshotWith({})));
    EXPECT_FALSE(docs::decodeAuthoritySnapshotAnswer(snapshotWith(aliases)));
    EXPECT_FALSE(docs::decodeAuthoritySnapshotAnswer(snapshotWith({hexID('b'), hexID('a')})));
    EXPECT_FALSE(docs::decodeAuthoritySnapshotAnswer(snapshotWith({hexID('a'), hexID('a')})));
    // Counts follow the same rule as in planning answers. The alias list is left empty, which is
    // accepted with a good count, so only the count can cause the refusal.
    for (const char* count : {"true", "\"3\"", "65536", "-1"}) {
        SCOPED_TRACE(count);
        EXPECT_FALSE(docs::decodeAuthoritySnapshotAnswer(snapshotWith({}, support::OrderedJSON::parse(count))));
    }
}

TEST(CalendarAuthorityAnswers, ReservationAndTransitionRules) {
    // Builds and decodes a reservation answer in one step. The id is taken as JSON, the aliases
    // and the disposition as plain text, and each refusal below spoils one of the three.
    auto reservation = [](support::OrderedJSON id, std::vector<std::string> aliases, std::string disposition) {
        support::OrderedJSON r = support::OrderedJSON::object();
        r["schema_version"] = 1;
        r["authority_id"] = std::move(id);
        r["claim_aliases"] = std::move(aliases);
        r["disposition"] = std::move(disposition);
        return docs::decodeAuthorityReserveAnswer(responseObject(docs::authorityReserveKind, "outcome", r));
    };
    using D = calendar_contract::CalendarActionAuthorityReservationDisposition;
    for (const auto& [word, disposition] :
         {std::pair{"reserved", D::reserved}, std::pair{"pending_replay", D::pendingReplay},
          std::pair{"blocked_committed", D::blockedCommitted}, std::pair{"blocked_vetoed", D::blockedVetoed}}) {
        auto r = reservation(hexID('e'), {hexID('c')}, word);
        ASSERT_TRUE(r.has_value()) << word;
        EXPECT_EQ(r->disposition, disposition);
    }
    // A reservation has to cover at least one claim alias, while a snapshot may have none.
    EXPECT_FALSE(reservation(hexID('e'), {}, "reserved"));
    EXPECT_FALSE(reservation(std::string(63, 'e') + "E", {hexID('c')}, "reserved"));
    EXPECT_FALSE(reservation(hexID('e'), {hexID('c')}, "pending-replay"));

    // A transition answer is checked against the call it answers: the decoder is told the id made
    // of 'e' and the terminal that was sent, and the answer must repeat both.
    auto transition = [](std::string id, std::string terminal,
                         calendar_contract::CalendarActionAuthorityTerminal sent) {
        support::OrderedJSON t = support::OrderedJSON::object();
        t["schema_version"] = 1;
        t["authority_id"] = std::move(id);
        t["terminal"] = std::move(terminal);
        t["disposition"] = "applied";
        return docs::decodeAuthorityTransitionAnswer(responseObject(docs::authorityTransitionKind, "outcome", t),
                                                     hexID('e'), sent);
    };
    using T = calendar_contract::CalendarActionAuthorityTerminal;
    EXPECT_TRUE(transition(hexID('e'), "committed", T::committed));
    EXPECT_TRUE(transition(hexID('e'), "vetoed", T::vetoed));
    // The word itself is valid, as the line before shows. It is refused because committed was sent
    // and vetoed came back.
    EXPECT_FALSE(transition(hexID('e'), "vetoed", T::committed));
    EXPECT_FALSE(transition(hexID('f'), "committed", T::committed));
}

}  // namespace
}  // namespace norvalis::app::core_bridge
