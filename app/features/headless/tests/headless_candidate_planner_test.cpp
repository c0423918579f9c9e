// The application's reminder-candidate planner over the real settled
// calendar sync (the core's answers scripted): which events reach the
// planning, in which order, at which reference time, and the
// "calendar:headless-sync:reminder-candidates" lines. The planning itself is
// the test's recording function; the reminder usage sink posts to the main
// executor.

#include "norvalis/app/headless/headless_candidate_planner.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/app/headless/headless_collaborators.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::headless::headless_candidate_planner_test {

namespace c = headless::velmora_norvalis_headless_collaborators;
using Fields = std::map<std::string, std::string>;
using Candidates = std::vector<overlay_presenting::UpcomingAutoRecordNotification>;
using namespace std::chrono_literals;

// Keeps the metadata of lines whose message matches exactly and drops the rest, so tests can
// compare `lines` as a whole without other log output disturbing them. A matching line without
// metadata is stored as an empty map, so it still counts as a line.
class LineLogger final : public observability::Logger {
public:
    runtime::Async<void> log(observability::LogLevel, std::string message,
                             std::optional<observability::LogMetadata> metadata) override {
        if (message == "calendar:headless-sync:reminder-candidates")
            lines.push_back(metadata.value_or(observability::LogMetadata{}));
        co_return;
    }
    std::vector<Fields> lines;
};

// Sets only the fields that decide identity and order in the planner. Provider and occurrence key
// stay unset unless given, which lets a row test the fallbacks: an absent provider and an absent
// key are cases of their own.
calendar_contract::CalendarEvent event(std::string id, std::int64_t start,
                                       std::optional<std::string> provider = std::nullopt,
                                       std::optional<std::string> occurrenceKey = std::nullopt) {
    calendar_contract::CalendarEvent e;
    e.id = std::move(id);
    e.startTimeMs = start;
    e.provider = std::move(provider);
    e.occurrenceKey = std::move(occurrenceKey);
    return e;
}

// Renders each event as its id, plus "/provider" only when one is set. An event "a" from google
// becomes "a/google" and one without provider becomes "a", so a row can tell which of two
// duplicates survived.
std::vector<std::string> ids(const std::vector<calendar_contract::CalendarEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id + (e.provider ? "/" + *e.provider : ""));
    return out;
}

// Two events are the same when provider, occurrence key and start agree, where a missing provider
// counts as google and a missing key is replaced by the event id. The first one in input order is
// kept; the survivors are sorted by start, then id.
TEST(HeadlessCandidatePlanner, RepeatedEventsCollapseByProviderOccurrenceAndStartAndTheRestGoByStartThenId) {
    struct Row {
        std::string name;
        std::vector<calendar_contract::CalendarEvent> events;
        std::vector<std::string> planned;
    };
    // In the occurrence-key row, x and y carry the key "k" and the third event has the id "k"
    // without a key. All three reduce to google, k, 100, so only x, the first, remains. In the
    // last row the start 50 puts a first, and b and c tie at 100 and go by id.
    const std::vector<Row> rows{
        {"same id and start: the first stays", {event("a", 100, "google"), event("a", 100, "google")}, {"a/google"}},
        {"no provider reads as google", {event("a", 100, "google"), event("a", 100)}, {"a/google"}},
        {"another provider is another event",
         {event("a", 100, "google"), event("a", 100, "outlook")},
         {"a/google", "a/outlook"}},
        {"another start is another event", {event("a", 200), event("a", 100)}, {"a", "a"}},
        {"the occurrence key stands for the id",
         {event("x", 100, std::nullopt, "k"), event("y", 100, std::nullopt, "k"), event("k", 100)},
         {"x"}},
        {"equal starts go by id", {event("c", 100), event("b", 100), event("a", 50)}, {"a", "b", "c"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ids(c::distinctEventsInStartOrder(row.events)), row.planned);
    }
}

// The core's calendar answer for the shared calendar sync.
std::string calendarAnswer(std::string phase, std::int64_t refreshedAtMs, bool stale, nlohmann::json events) {
    // `refreshedAtMs` becomes the last successful sync time, with 0 meaning there is none. `stale`
    // together with the phase "ready" is how the core says that it kept an earlier good result.
    return nlohmann::json{{"phase", std::move(phase)},
                          {"refreshedAtMs", refreshedAtMs},
                          {"stale", stale},
                          {"scopeFingerprint", "v1:" + std::string(64, 'a')},
                          {"events", std::move(events)}}
        .dump();
}

// The text times are fixed and do not follow `start`; ordering in these tests comes from the
// millisecond fields. The end lies 1,800,000 ms, or 30 minutes, after the start. A source of
// "google_calendar" shows up in the planned events as provider "google", and "outlook_calendar" as
// "outlook".
nlohmann::json coreEvent(std::string id, std::int64_t start, std::string source = "google_calendar") {
    return {{"eventId", std::move(id)},        {"title", "Standup"},     {"startAt", "2025-03-14T10:00:00Z"},
            {"endAt", "2025-03-14T10:30:00Z"}, {"startAtMillis", start}, {"endAtMillis", start + 1'800'000},
            {"source", std::move(source)}};
}

// Members are initialised in declaration order, so the executor must stay ahead of the clock and
// the sync that are built on it. Lambdas made here capture `this`: a rig has to stay at one
// address and outlive the planners it hands out.
struct PlannerRig {
    testing::ManualExecutor executor;
    testing::VirtualClock clock{&executor};
    std::string answer;
    std::vector<std::string> requests;
    std::shared_ptr<settings::VelmoraNorvalisSharedCoreCalendarSync> sync =
        std::make_shared<settings::VelmoraNorvalisSharedCoreCalendarSync>(
            executor.executor(), clock, [this](std::string_view operation) {
                // The operation is copied because it arrives as a view. The answer is read at the
                // time of each request, so a test can change `answer` between two calls of `ask`.
                requests.emplace_back(operation);
                return std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>(answer);
            });
    std::shared_ptr<LineLogger> logger = std::make_shared<LineLogger>();
    // This is 400 seconds after the sync time 1'741'946'000'000 used below, so a reference time
    // taken from the sync cannot be mistaken for one taken from now.
    overlay_presenting::UpcomingReminderDate now = overlay_presenting::upcomingReminderDate(1'741'946'400'000);

    // One entry for each call of the planning function, holding what the planner passed to it. An
    // empty `planned` therefore proves that planning was never reached.
    struct Planned {
        std::vector<std::string> events;
        overlay_presenting::UpcomingReminderDate now;
        overlay_presenting::CalendarReminderAutomationPolicy policy;
        std::int64_t referenceTimeMs = 0;
    };
    std::vector<Planned> planned;

    // Builds the planner under test around a planning function that records its arguments, reports
    // diagnostics and returns one fixed candidate. The current time is read through a lambda when
    // the planner asks for it, not fixed when the planner is built.
    c::UpcomingCandidatePlanner planner() {
        c::ReminderPlanning plan =
            [this](const std::vector<calendar_contract::CalendarEvent>& events,
                   overlay_presenting::UpcomingReminderDate date,
                   const overlay_presenting::CalendarReminderAutomationPolicy& policy, std::int64_t reference,
                   const overlay_presenting::CalendarReminderPlanningDiagnosticsSink& diagnostics) {
                planned.push_back({ids(events), date, policy, reference});
                // The event count, 1 and 0 are what the log line must show as observationCount,
                // candidateCount and joinCandidateCount. With four distinct events the line reads
                // "4", "1", "0".
                diagnostics(overlay_presenting::CalendarReminderPlanningDiagnostics{
                    overlay_presenting::CalendarReminderPlanningDiagnostics::Outcome::planned,
                    static_cast<std::int64_t>(events.size()),
                    1,
                    0,
                    {}});
                overlay_presenting::UpcomingAutoRecordNotification one;
                one.occurrenceID = "occurrence-1";
                return Candidates{one};
            };
        return c::upcomingCandidatePlanner(sync, plan, logger, executor.executor(), [this] { return now; });
    }

    // Drives one planner call to its end on the manual executor and returns its candidates.
    // Nothing runs by itself here: both the executor and the virtual clock have to be advanced.
    Candidates ask(overlay_presenting::CalendarReminderAutomationPolicy policy) {
        std::optional<Candidates> out;
        auto call = planner();
        // The coroutine lambda takes everything as parameters and captures nothing. Parameters are
        // copied into the coroutine frame, while captures would live in the temporary lambda
        // object, which is gone once this statement ends.
        runtime::spawn(executor.executor(),
                       [](c::UpcomingCandidatePlanner p, overlay_presenting::CalendarReminderAutomationPolicy policy,
                          std::optional<Candidates>* o) -> runtime::Async<void> {
                           *o = co_await p(std::move(policy));
                       }(call, std::move(policy), &out));
        executor.runUntilIdle();
        // A calendar that is not ready is polled until it settles.
        for (int polls = 0; !out && polls < 60; ++polls) clock.advance(100ms);
        // Polling stops after 60 steps of 100 ms, 6 seconds of virtual time. A call that is still
        // pending fails here, and the empty list returned below keeps the caller from reading an
        // unset optional.
        EXPECT_TRUE(out.has_value());
        return out.value_or(Candidates{});
    }
};

TEST(HeadlessCandidatePlanner, AReadyCalendarIsPlannedOnceEachAtTheLastSuccessfulSync) {
    PlannerRig rig;
    // Five events go in and four come out: the second google "b" is a duplicate, while the outlook
    // "b" is a separate event. "c" starts 1,000 seconds before the others and leads; the rest
    // share a start and go by id.
    rig.answer = calendarAnswer(
        "ready", 1'741'946'000'000, false,
        {coreEvent("b", 1'741'950'000'000), coreEvent("a", 1'741'950'000'000), coreEvent("b", 1'741'950'000'000),
         coreEvent("b", 1'741'950'000'000, "outlook_calendar"), coreEvent("c", 1'741'949'000'000)});
    // Every part of the policy is given a value, so the comparison below shows that it reaches the
    // planning unchanged.
    const overlay_presenting::CalendarReminderAutomationPolicy policy{true, true, true,
                                                                      std::string(R"({"lead_seconds":60})")};

    const auto candidates = rig.ask(policy);
    EXPECT_EQ(candidates.size(), 1u);
    // An answer that is ready at once settles with a single request to the core, without polling.
    EXPECT_EQ(rig.requests, (std::vector<std::string>{"calendar_refresh"}));
    ASSERT_EQ(rig.planned.size(), 1u);
    EXPECT_EQ(rig.planned[0].events, (std::vector<std::string>{"c/google", "a/google", "b/google", "b/outlook"}));
    EXPECT_EQ(rig.planned[0].referenceTimeMs, 1'741'946'000'000);
    EXPECT_EQ(rig.planned[0].now, rig.now);
    EXPECT_EQ(rig.planned[0].policy, policy);
    EXPECT_EQ(rig.logger->lines, (std::vector<Fields>{{{"outcome", "planned"},
                                                       {"observationCount", "4"},
                                                       {"candidateCount", "1"},
                                                       {"joinCandidateCount", "0"}}}));

    // Every call runs the sync again; without a successful sync time the
    // reference is now.
    rig.answer = calendarAnswer("ready", 0, false, {coreEvent("a", 1'741'950'000'000)});
    rig.ask(policy);
    // An assertion, not an expectation, because the second entry is indexed below.
    ASSERT_EQ(rig.planned.size(), 2u);
    EXPECT_EQ(rig.requests.size(), 2u);
    EXPECT_EQ(rig.planned[1].referenceTimeMs, 1'741'946'400'000);
}

// Whether anything is planned depends on the events as well as the phase: a calendar that is not
// ready and has none is logged and skipped before the planning function is called.
TEST(HeadlessCandidatePlanner, ACalendarThatIsNotReadyAndHasNoEventsOffersNothing) {
    struct Row {
        std::string name;
        std::string answer;
        Fields line;
    };
    // In the first row the phase is still "ready" and only the stale flag marks the result as
    // retained, so the line must carry both fields to tell the two rows apart from a fresh sync.
    const std::vector<Row> rows{
        {"retained last good",
         calendarAnswer("ready", 1'741'946'000'000, true, nlohmann::json::array()),
         {{"outcome", "calendarNotReady"},
          {"syncPhase", "ready"},
          {"refreshing", "false"},
          {"retainedLastGood", "true"}}},
        {"signed out",
         calendarAnswer("auth-unavailable", 0, false, nlohmann::json::array()),
         {{"outcome", "calendarNotReady"},
          {"syncPhase", "auth-unavailable"},
          {"refreshing", "false"},
          {"retainedLastGood", "false"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PlannerRig rig;
        rig.answer = row.answer;
        EXPECT_TRUE(rig.ask({}).empty());
        EXPECT_TRUE(rig.planned.empty());
        EXPECT_EQ(rig.logger->lines, (std::vector<Fields>{row.line}));
    }

    // Events kept from the last good sync are still planned.
    PlannerRig rig;
    // The same stale answer as in the first row, now with one event. That event alone turns
    // "calendarNotReady" into a planned call.
    rig.answer = calendarAnswer("ready", 1'741'946'000'000, true, {coreEvent("a", 1'741'950'000'000)});
    EXPECT_EQ(rig.ask({}).size(), 1u);
    ASSERT_EQ(rig.planned.size(), 1u);
    EXPECT_EQ(rig.planned[0].events, (std::vector<std::string>{"a/google"}));
}

TEST(HeadlessCandidatePlanner, ReminderUsageIsRecordedOnTheMainExecutorOnly) {
    testing::ManualExecutor main;
    std::vector<std::pair<observability::VelmoraNorvalisReminderEvent, observability::VelmoraNorvalisReminderSource>>
        recorded;
    // The returned function takes the source first and the event second, while the recorder
    // receives them the other way round.
    const auto usage = c::reminderUsage(
        main.executor(),
        [&recorded](const observability::VelmoraNorvalisReminderEvent& event,
                    observability::VelmoraNorvalisReminderSource source) { recorded.emplace_back(event, source); });
    const observability::VelmoraNorvalisReminderEvent event{
        observability::reminder_event::Unavailable{observability::VelmoraNorvalisReminderReason::authUnavailable}};
    usage(observability::VelmoraNorvalisReminderSource::meetingDetection, event);
    // Calling the sink only queues the work. The record appears once the main executor runs, so
    // callers on another executor never run the recorder themselves.
    EXPECT_TRUE(recorded.empty());
    main.runUntilIdle();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].first, event);
    EXPECT_EQ(recorded[0].second, observability::VelmoraNorvalisReminderSource::meetingDetection);
}

}  // namespace norvalis::app::headless::headless_candidate_planner_test
