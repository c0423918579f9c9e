/*
 * Exercises the reminder plan from request to result. Most tests take the request built by
 * example_request, which yields one scheduled meeting, change a detail and check what build_plan
 * returns: counts, scheduled entries, wake time and blocked reasons, or one error for invalid
 * input. The second argument of build_plan is a further list of claim aliases, empty except in the
 * validation cases. The last test covers the JSON form of the request, both written and read back.
 */
#include "plan.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace norvalis::calendar;
using Reason = BlockedReason;

// Ten minutes before the default start in standup(), so the example meeting is still ahead and not
// yet due.
constexpr std::int64_t kPlanNow = 1700000000000;

// Sets every field to a value that lets the meeting be scheduled, so a test that spoils one field
// sees the effect of that field alone.
CalendarObservation standup(char reference = 'a', std::int64_t start = 1700000600000) {
    CalendarObservation o;
    o.reference_id = std::string(64, reference);
    // Reference 'a' must give "evt-1" because the expected digests below were computed for that
    // event id. Other letters get ids of their own, such as "evt-b".
    o.provider_event_id = reference == 'a' ? "evt-1" : "evt-" + std::string(1, reference);
    o.title = "Standup";
    o.start_time_ms = start;
    o.end_time_ms = start + 1800000;
    o.join_urls = {"https://zoom.us/j/123456789?pwd=abc"};
    o.has_other_attendee = true;
    o.response_status = ResponseStatus::Accepted;
    o.event_status = EventStatus::Confirmed;
    o.event_kind = EventKind::Meeting;
    o.detail_status = DetailStatus::Complete;
    return o;
}

// The baseline has a lead of 5 minutes, a grace of 10 minutes and all five switches on. Its source
// stays fresh until 100 seconds after now, so a test that moves now_ms further ahead must move
// fresh_until_ms too.
CalendarReminderPlanRequest example_request() {
    CalendarReminderPlanRequest r;
    r.now_ms = kPlanNow;
    r.lead_time_ms = 300000;
    r.late_grace_ms = 600000;
    r.background_enabled = r.calendar_sync_enabled = r.local_setup_complete = r.hosted_automation_allowed =
        r.auto_record_popups_allowed = true;
    CalendarSourceSnapshot source;
    source.source_instance_id = "local-1";
    source.source_kind = SourceKind::LocalCalendar;
    source.provider = "google";
    source.generation = 1;
    source.observed_at_ms = 1699999990000;
    source.fresh_until_ms = 1700000100000;
    source.authoritative = true;
    source.observations.push_back(standup());
    r.sources.push_back(source);
    return r;
}

TEST(ReminderPlan, TheExamplePlanExactly) {
    const auto result = plan::build_plan(example_request(), {}).value();
    EXPECT_EQ(result.display_occurrence_count, 1);
    EXPECT_EQ(result.scheduled_occurrence_count, 1);
    // Now is earlier than start minus lead, so the meeting is scheduled but not due.
    EXPECT_EQ(result.due_occurrence_count, 0);
    // Start minus lead: 1700000600000 - 300000 = 1700000300000.
    EXPECT_EQ(result.next_wake_at_ms, 1700000300000);
    ASSERT_EQ(result.scheduled.size(), 1u);
    const auto& s = result.scheduled[0];
    EXPECT_EQ(s.claim_aliases,
              (std::vector<std::string>{"61b5f3b85afe0db052b89b4930e3d240e4c718ac297be4d692dccdded6262860",
                                        "906649b28918408725f61bf6f32d149c712e92d14f53c7b7fc8bb7408c12a48a"}));
    EXPECT_EQ(s.decision_id, "f3b5c629fd388cfe89e3892fe2c93ebb5062d6ed0f4c31ec8e26049b63f3342c");
    EXPECT_EQ(s.join_url_digest, "11fa3570f75ffffa6964785ae7f90431e588c154758b8fd45d6922a0937e6314");
    EXPECT_EQ(s.primary_reference_id, std::string(64, 'a'));
    EXPECT_EQ(s.member_count, 1);
    EXPECT_FALSE(s.join_alias.has_value());
    // Compares the whole text, so member order counts as well. Times are written as decimal
    // strings, counts as plain numbers, and absent values as null rather than being left out.
    EXPECT_EQ(
        plan::write_reminder_plan_result(result).value(),
        R"({"schema_version":1,"display_occurrence_count":1,"scheduled_occurrence_count":1,)"
        R"("due_occurrence_count":0,"scheduled":[{"decision_id":"f3b5c629fd388cfe89e3892fe2c93ebb5062d6ed0f4c31ec8e26049b63f3342c",)"
        R"("claim_aliases":["61b5f3b85afe0db052b89b4930e3d240e4c718ac297be4d692dccdded6262860",)"
        R"("906649b28918408725f61bf6f32d149c712e92d14f53c7b7fc8bb7408c12a48a"],)"
        R"("member_reference_ids":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],)"
        R"("primary_reference_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","member_count":1,)"
        R"("start_time_ms":"1700000600000","end_time_ms":"1700002400000","join_alias":null,)"
        R"("join_url_digest":"11fa3570f75ffffa6964785ae7f90431e588c154758b8fd45d6922a0937e6314"}],)"
        R"("next_wake_at_ms":"1700000300000","truncated":false,"blocked_reasons":[]})");
}

TEST(ReminderPlan, SwitchOffSchedulesNothing) {
    auto request = example_request();
    // One switch turned off is enough to block scheduling. The meeting still counts for display,
    // so that count does not depend on the switch.
    request.background_enabled = false;
    const auto result = plan::build_plan(request, {}).value();
    EXPECT_EQ(result.display_occurrence_count, 1);
    EXPECT_TRUE(result.scheduled.empty());
    // With nothing scheduled there is no moment to wake for.
    EXPECT_EQ(result.next_wake_at_ms, std::nullopt);
    EXPECT_EQ(result.blocked_reasons, std::vector<Reason>{Reason::AutoRecordDisabled});
}

TEST(ReminderPlan, DueAtTheStart) {
    auto request = example_request();
    request.now_ms = 1700000600000;
    // The example's window would have closed long before this start. Setting the limit equal to
    // now also shows that the last millisecond still counts as fresh.
    request.sources[0].fresh_until_ms = request.now_ms;
    const auto result = plan::build_plan(request, {}).value();
    EXPECT_EQ(result.due_occurrence_count, 1);
    // Once a meeting is due, the next wake is the end of its grace period, 1700001200000.
    EXPECT_EQ(result.next_wake_at_ms, 1700000600000 + 600000);
}

TEST(ReminderPlan, BlockedReasons) {
    struct Case {
        const char* name;
        // Each change is applied to a new copy of the example request, so rows do not affect one
        // another.
        std::function<void(CalendarReminderPlanRequest&)> change;
        std::vector<Reason> reasons;
        std::size_t scheduled;
    };
    // Only the row with two links still schedules its meeting. A merely tentative answer is
    // reported as NonMeeting, like focus time, and a missing attendee gives the same reason as a
    // missing link.
    const Case cases[] = {
        {"declined",
         [](auto& r) { r.sources[0].observations[0].response_status = ResponseStatus::Declined; },
         {Reason::Declined},
         0},
        {"tentative without an accepted member",
         [](auto& r) { r.sources[0].observations[0].response_status = ResponseStatus::Tentative; },
         {Reason::NonMeeting},
         0},
        {"cancelled",
         [](auto& r) { r.sources[0].observations[0].event_status = EventStatus::Cancelled; },
         {Reason::Cancelled},
         0},
        {"focus time",
         [](auto& r) { r.sources[0].observations[0].event_kind = EventKind::FocusTime; },
         {Reason::NonMeeting},
         0},
        {"search only",
         [](auto& r) { r.sources[0].observations[0].detail_status = DetailStatus::SearchOnly; },
         {Reason::IncompleteDetails},
         0},
        {"no join link",
         [](auto& r) { r.sources[0].observations[0].join_urls.clear(); },
         {Reason::MissingMeetingEvidence},
         0},
        {"nobody else invited",
         [](auto& r) { r.sources[0].observations[0].has_other_attendee = false; },
         {Reason::MissingMeetingEvidence},
         0},
        {"two links: scheduled without a digest",
         [](auto& r) { r.sources[0].observations[0].join_urls.push_back("https://meet.google.com/abc-defg-hij"); },
         {},
         1},
        {"past the grace",
         [](auto& r) {
             // One millisecond past start plus grace, which is 1700001200000. The meeting runs
             // until 1700002400000, so Ended does not apply yet.
             r.now_ms = 1700000600000 + 600001;
             // Moves the freshness limit along with now; otherwise the row would report
             // NoFreshAuthority instead of the reason under test.
             r.sources[0].fresh_until_ms = r.now_ms;
         },
         {Reason::TooLate},
         0},
        {"past the end",
         [](auto& r) {
             // Exactly the end time, which shows that a meeting counts as ended at its end and not
             // one millisecond later.
             r.now_ms = 1700002400000;
             // An hour of grace reaches to 1700004200000, so TooLate cannot be the reason here.
             r.late_grace_ms = 3600000;
             r.sources[0].fresh_until_ms = r.now_ms;
         },
         {Reason::Ended},
         0},
        {"stale source", [](auto& r) { r.sources[0].fresh_until_ms = r.now_ms - 1; }, {Reason::NoFreshAuthority}, 0},
        {"suppressed as well as declined",
         [](auto& r) {
             r.sources[0].observations[0].response_status = ResponseStatus::Declined;
             // This is the first of the meeting's two aliases; one match is enough to suppress it.
             // The reason is added to Declined and does not replace it.
             r.suppressed_claim_aliases = {"61b5f3b85afe0db052b89b4930e3d240e4c718ac297be4d692dccdded6262860"};
         },
         {Reason::Declined, Reason::Suppressed},
         0},
    };
    for (const auto& c : cases) {
        auto request = example_request();
        c.change(request);
        const auto result = plan::build_plan(request, {});
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(result->blocked_reasons, c.reasons) << c.name;
        ASSERT_EQ(result->scheduled.size(), c.scheduled) << c.name;
        if (c.scheduled == 1) {
            // Two links leave no single one to digest, so the entry is scheduled with the digest
            // empty.
            EXPECT_FALSE(result->scheduled[0].join_url_digest.has_value()) << c.name;
        }
    }
}

TEST(ReminderPlan, TwoSourcesScheduleOnce) {
    auto request = example_request();
    auto second = request.sources[0];
    // A repeated source id would be refused as RepeatedSource before any merging could be
    // observed.
    second.source_instance_id = "local-2";
    second.observations[0] = standup('b');
    // Same meeting without the password. The event ids differ, so the canonical link and the equal
    // start are what join the two observations.
    second.observations[0].join_urls = {"https://zoom.us/j/123456789"};
    request.sources.push_back(second);
    const auto result = plan::build_plan(request, {}).value();
    ASSERT_EQ(result.scheduled.size(), 1u);
    EXPECT_EQ(result.scheduled[0].member_count, 2);
    EXPECT_EQ(result.scheduled[0].member_reference_ids,
              (std::vector<std::string>{std::string(64, 'a'), std::string(64, 'b')}));
    // The password-carrying form is the one kept, and its raw text is digested.
    EXPECT_EQ(result.scheduled[0].join_url_digest, "11fa3570f75ffffa6964785ae7f90431e588c154758b8fd45d6922a0937e6314");
}

TEST(ReminderPlan, SeventyOccurrencesAreTruncatedToSixtyFour) {
    auto request = example_request();
    // One millisecond of freshness is enough to plan with. The wake time checked at the end shows
    // that this expiry does not pull the wake forward.
    request.sources[0].fresh_until_ms = kPlanNow + 1;
    request.sources[0].observations.clear();
    for (int i = 0; i < 70; ++i) {
        // All 70 share one link, but starts a minute apart keep them separate occurrences.
        auto o = standup('a', 1700000600000 + i * 60000);
        // Keeps each id unique and 64 characters long: 62 letters, then i / 16 as a letter and i %
        // 16 as a digit. For i = 69 the ending is "e5".
        o.reference_id = std::string(62, 'a') + static_cast<char>('a' + i / 16) + "0123456789abcdef"[i % 16];
        o.provider_event_id = "evt-" + std::to_string(i);
        request.sources[0].observations.push_back(o);
    }
    const auto result = plan::build_plan(request, {}).value();
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.scheduled_occurrence_count, 64);
    // Truncation limits the scheduled list only; the display count still covers all 70.
    EXPECT_EQ(result.display_occurrence_count, 70);
    // The earliest starts are kept. Index 63 is the last one in, at 1700004380000, and indexes 64
    // to 69 fall away.
    EXPECT_EQ(result.scheduled.back().start_time_ms, 1700000600000 + 63 * 60000);
    EXPECT_EQ(result.next_wake_at_ms, 1700000300000);
}

TEST(ReminderPlan, ValidationErrors) {
    struct Case {
        const char* name;
        // Receives both inputs of build_plan, since some rows spoil the separate alias list and
        // leave the request intact.
        std::function<void(CalendarReminderPlanRequest&, std::vector<std::string>&)> change;
        PlanError error;
    };
    // Well formed on its own, so the rows that use it fail for repetition or count and not for its
    // format.
    const std::string alias(64, 'c');
    const Case cases[] = {
        {"schema", [](auto& r, auto&) { r.schema_version = 2; }, PlanError::SchemaVersion},
        {"lead 0", [](auto& r, auto&) { r.lead_time_ms = 0; }, PlanError::InvalidTime},
        {"source id with Token", [](auto& r, auto&) { r.sources[0].source_instance_id = "myToken-1"; },
         PlanError::InvalidSourceInstance},
        {"provider upper case", [](auto& r, auto&) { r.sources[0].provider = "Google"; }, PlanError::InvalidProvider},
        {"generation 0", [](auto& r, auto&) { r.sources[0].generation = 0; }, PlanError::ZeroGeneration},
        {"freshness", [](auto& r, auto&) { r.sources[0].fresh_until_ms = r.sources[0].observed_at_ms - 1; },
         PlanError::InvalidFreshness},
        {"event id with a space", [](auto& r, auto&) { r.sources[0].observations[0].provider_event_id = " e"; },
         PlanError::InvalidEventIdentifier},
        {"title with a trailing space", [](auto& r, auto&) { r.sources[0].observations[0].title = "Standup "; },
         PlanError::InvalidTitle},
        {"end before start",
         [](auto& r, auto&) { r.sources[0].observations[0].end_time_ms = r.sources[0].observations[0].start_time_ms; },
         PlanError::InvalidTime},
        {"five links",
         [](auto& r, auto&) {
             // Five different https links, so only their number is at fault.
             r.sources[0].observations[0].join_urls = {"https://a.example/1", "https://a.example/2",
                                                       "https://a.example/3", "https://a.example/4",
                                                       "https://a.example/5"};
         },
         PlanError::TooManyJoinLinks},
        {"plain http link", [](auto& r, auto&) { r.sources[0].observations[0].join_urls = {"http://zoom.us/j/1"}; },
         PlanError::InvalidJoinLink},
        {"repeated source", [](auto& r, auto&) { r.sources.push_back(r.sources[0]); }, PlanError::RepeatedSource},
        {"bad reference", [](auto& r, auto&) { r.sources[0].observations[0].reference_id = "A"; },
         PlanError::InvalidReferenceId},
        {"17 sources",
         [](auto& r, auto&) {
             // Sixteen copies plus the original make 17. They are repeats as well, yet the
             // expected error is TooManySources, so the count is checked before uniqueness.
             for (int i = 0; i < 16; ++i) r.sources.push_back(r.sources[0]);
         },
         PlanError::TooManySources},
        {"store alias repeated",
         [alias](auto&, auto& store) {
             // This list must already be free of repeats, while the same pair inside the request
             // is accepted at the end of this test.
             store = {alias, alias};
         },
         PlanError::InvalidClaimAlias},
        {"request alias malformed", [](auto& r, auto&) { r.suppressed_claim_aliases = {"xyz"}; },
         PlanError::InvalidClaimAlias},
        {"1025 store aliases", [alias](auto&, auto& store) { store.assign(1025, alias); },
         PlanError::TooManyClaimAliases},
    };
    for (const auto& c : cases) {
        auto request = example_request();
        std::vector<std::string> store;
        c.change(request, store);
        const auto result = plan::build_plan(request, store);
        ASSERT_FALSE(result.has_value()) << c.name;
        // Errors are compared by their code, so a failure shows which rule was applied instead.
        EXPECT_EQ(code(result.error()), code(c.error)) << c.name;
    }
    // An empty title is accepted; the request's own repeated aliases are merged away.
    auto request = example_request();
    request.sources[0].observations[0].title.clear();
    request.suppressed_claim_aliases = {alias, alias};
    EXPECT_TRUE(plan::build_plan(request, {}).has_value());
}

TEST(ReminderPlanRequest, ReadsItsForms) {
    const auto written = plan::write_reminder_plan_request(example_request()).value();
    // Writing and reading back must give an equal request, so a field lost on either side would
    // fail here.
    EXPECT_EQ(plan::read_reminder_plan_request(written).value(), example_request());

    // Array-form records, word objects and null optional members.
    const std::string alternative =
        R"({"schema_version":1,"now_ms":"5","lead_time_ms":"1","late_grace_ms":"0","background_enabled":true,)"
        R"("calendar_sync_enabled":true,"local_setup_complete":true,"hosted_automation_allowed":true,)"
        R"("auto_record_popups_allowed":true,"suppressed_claim_aliases":[],"sources":[["s",{"service":null},"google","1","0","9",true,)"
        R"([["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","e",null,null,"",)"
        R"("7",null,[],false,"accepted","confirmed",{"meeting":null},"complete"]]]]})";
    // In array form the position decides the field: the source's fourth to sixth entries are
    // generation, observation time and freshness limit. An object with a single null member, such
    // as {"service":null}, stands for the bare word. Only reading is tested; the request is not
    // passed on to build_plan.
    const auto read = plan::read_reminder_plan_request(alternative);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->sources.at(0).source_kind, SourceKind::Service);
    EXPECT_EQ(read->sources[0].observations.at(0).start_time_ms, 7);
    EXPECT_FALSE(read->sources[0].observations[0].end_time_ms.has_value());

    struct Case {
        std::string from;
        std::string to;
        std::string message_part;
    };
    // A bare JSON number and a badly spelled decimal string fail with different messages. Unknown
    // members and unknown words are refused as well, and the message names them.
    const Case refused[] = {
        {R"("now_ms":"1700000000000")", R"("now_ms":5)", "a canonical signed decimal string"},
        {R"("now_ms":"1700000000000")", R"("now_ms":"01")", "calendar_non_canonical_decimal"},
        {R"("generation":"1")", R"("generation":"-1")", "calendar_non_canonical_decimal"},
        {R"("generation":"1")", R"("generation":1)", "a canonical unsigned decimal string"},
        {R"("schema_version":1)", R"("schema_version":1,"extra":0)", "extra"},
        {R"("detail_status":"complete")", R"("detail_status":"partial")", "partial"},
    };
    for (const auto& c : refused) {
        // Each row edits its own copy of the valid text, so the replaced piece is the only fault
        // in it.
        std::string text = written;
        const auto at = text.find(c.from);
        // If the written form changes and the piece is no longer found, the test stops here,
        // because replace would throw at that position.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        const auto result = plan::read_reminder_plan_request(text);
        ASSERT_FALSE(result.has_value()) << c.to;
        EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
    }
}

}  // namespace
