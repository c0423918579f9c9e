/*
 * Tests the calendar sync, which asks the core for a refresh and then polls for snapshots until an
 * answer or a limit ends it, and the function that maps one core answer to a snapshot. The sync
 * sends its requests through a callback that each test supplies, so a test can record them and
 * choose the answers. Time is virtual: the coroutine runs on a manual executor and gets past a
 * sleep only when the test advances the clock, which makes polls and sleeps exactly countable.
 * drive does this stepping for the tests that run a sync to its end.
 */
#include "norvalis/app/settings/calendar_sync.hpp"

#include <optional>

#include "core_bridge_fixture.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::settings {
namespace {

using core_bridge::velmora_norvalis_core_bridge::BridgeError;
using core_bridge::velmora_norvalis_core_bridge::Recording;
using Phase = VelmoraNorvalisCalendarSyncPhase;
using JSON = nlohmann::json;
using Snapshot = VelmoraNorvalisCalendarSyncSnapshot;
using CoreSync = VelmoraNorvalisSharedCoreCalendarSync;

// A complete event as the core sends it, from which the cases derive theirs by changing one
// member. The text and millisecond times agree: 1700000000000 is 2023-11-14T22:13:20Z, and the end
// lies 1800000 ms, or 30 minutes, later.
const JSON outlookEvent = {{"eventId", "e1"},
                           {"title", "Standup"},
                           {"startAt", "2023-11-14T22:13:20Z"},
                           {"endAt", "2023-11-14T22:43:20Z"},
                           {"startAtMillis", 1700000000000},
                           {"endAtMillis", 1700001800000},
                           {"meetingUrl", "https://meet.invalid/x"},
                           {"source", "outlook_calendar"},
                           {"numAttendees", 3}};

// Works on a copy, so the shared event stays as it is. A null value removes the member, which
// means this helper cannot make a member that is present but null.
JSON withMember(JSON object, const std::string& key, JSON value) {
    if (value.is_null()) {
        object.erase(key);
    } else {
        object[key] = std::move(value);
    }
    return object;
}

// A task's value has to be awaited, so plain test code needs this small coroutine to read it. The
// target of out must live until the coroutine has run.
runtime::Async<void> store(runtime::Task<Snapshot> task, std::optional<Snapshot>* out) { *out = co_await task.value(); }

// Runs the sync on the manual executor, moving the virtual clock one poll
// interval at a time until it answers; also reports how far the clock moved.
struct Driven {
    Snapshot snapshot;
    // Virtual time, in whole poll intervals; it says nothing about how long the test really took.
    std::chrono::nanoseconds slept{0};
};
Driven drive(testing::ManualExecutor& executor, testing::VirtualClock& clock, runtime::Async<Snapshot> body) {
    auto task = runtime::spawn(executor.executor(), std::move(body));
    Driven driven;
    // Takes the body to its first sleep, or to its end if no sleep is needed. In the second case
    // the loop below is skipped and slept stays zero.
    executor.runUntilIdle();
    while (!task.isFinished()) {
        clock.advance(CoreSync::pollInterval);
        driven.slept += CoreSync::pollInterval;
        executor.runUntilIdle();
        // Stops a sync that never ends from hanging the test. The longest run here sleeps 50
        // times, so a poll interval above 1.2 seconds would pass this minute and fail it as well.
        if (driven.slept > std::chrono::minutes(1)) {
            ADD_FAILURE() << "the sync never answered";
            return driven;
        }
    }
    // Filled by the spawned coroutine during the run below, so it has to stay in scope until that
    // run is over.
    std::optional<Snapshot> value;
    runtime::spawn(executor.executor(), store(task, &value));
    executor.runUntilIdle();
    driven.snapshot = value.value_or(Snapshot{});
    return driven;
}

// A ready answer to the refresh request is enough: no snapshot is requested and no poll follows.
TEST(CoreCalendarSync, AReadyRefreshAnswerEndsTheSyncWithItsEvents) {
    testing::ManualExecutor executor;
    testing::VirtualClock clock(&executor);
    std::vector<std::string> operations;
    // One usable event and one whose start is text instead of a number, so that the event count
    // and the skip count can be told apart.
    const JSON answer = {{"phase", "ready"},
                         {"refreshedAtMs", 1700000000000},
                         {"stale", true},
                         {"scopeFingerprint", "x"},
                         {"events", {outlookEvent, withMember(outlookEvent, "startAtMillis", "bad")}}};
    auto sync = std::make_shared<CoreSync>(executor.executor(), clock, [&](std::string_view operation) {
        operations.emplace_back(operation);
        return std::expected<std::string, BridgeError>(answer.dump());
    });
    const auto driven = drive(executor, clock, sync->sync());
    EXPECT_EQ(operations, std::vector<std::string>{"calendar_refresh"});
    const auto& status = driven.snapshot.status;
    EXPECT_EQ(status.phase, Phase::ready);
    // Being stale does not make the answer a failure: the status is connected and ready, with
    // retainedLastGood set beside it. The one refreshedAtMs appears as both the last attempt and
    // the last success.
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.eventCount, 1);
    EXPECT_EQ(status.skippedEventCount, 1);
    EXPECT_TRUE(status.retainedLastGood);
    EXPECT_TRUE(status.scopeBound);
    EXPECT_EQ(status.lastAttemptAtMs, 1700000000000);
    EXPECT_EQ(status.lastSuccessfulSyncAtMs, 1700000000000);
    ASSERT_EQ(driven.snapshot.events.size(), 1u);
    const auto& event = driven.snapshot.events[0];
    EXPECT_EQ(event.id, "e1");
    EXPECT_EQ(event.summary, "Standup");
    EXPECT_EQ(event.startTimeMs, 1700000000000);
    EXPECT_EQ(event.endTimeMs, 1700001800000);
    EXPECT_EQ(event.joinURL, "https://meet.invalid/x");
    // The provider is derived from the core's source, outlook_calendar becoming outlook, while the
    // event's own source holds a different word.
    EXPECT_EQ(event.provider, "outlook");
    EXPECT_EQ(event.source, "velmora_norvalis");
    EXPECT_EQ(event.numAttendees, 3);
    // The core's event says nothing about lasting all day, so the field stays unset instead of
    // false. Attendees and conference data, also absent, become empty JSON texts.
    EXPECT_EQ(event.isAllDay, std::nullopt);
    EXPECT_EQ(event.attendeesJSON, "[]");
    EXPECT_EQ(event.conferenceJSON, "{}");
}

// Feeds answers straight to the mapping, without a sync or a clock, so each row shows the effect
// of a single answer.
TEST(CoreCalendarSync, CoreAnswersMapToSnapshots) {
    struct Case {
        const char* name;
        std::string answer;
        Phase phase;
        std::int64_t events;
        std::int64_t skipped;
        std::optional<std::string> provider;  // of the first event
    };
    // The phase is idle on purpose: events are read for a phase other than ready too.
    const auto withEvents = [](JSON events) { return JSON{{"phase", "idle"}, {"events", std::move(events)}}.dump(); };
    // The words refreshing and retained-last-good exist as phases, yet as core answers they map to
    // unavailable, just like text that is not JSON. An event without a usable end is skipped and
    // counted, whereas one element that is not an object empties the whole list, valid neighbour
    // included, and counts no skip. A missing or mistyped source falls back to google.
    const Case cases[] = {
        {"not JSON", "{", Phase::unavailable, 0, 0, std::nullopt},
        {"empty object", "{}", Phase::unavailable, 0, 0, std::nullopt},
        {"no phase", R"({"events":[]})", Phase::unavailable, 0, 0, std::nullopt},
        {"retained-last-good", R"({"phase":"retained-last-good"})", Phase::unavailable, 0, 0, std::nullopt},
        {"refreshing", R"({"phase":"refreshing"})", Phase::unavailable, 0, 0, std::nullopt},
        {"auth-unavailable", R"({"phase":"auth-unavailable"})", Phase::authUnavailable, 0, 0, std::nullopt},
        {"no endAtMillis", withEvents({withMember(outlookEvent, "endAtMillis", nullptr)}), Phase::idle, 0, 1,
         std::nullopt},
        {"a non-object element", withEvents({outlookEvent, 5}), Phase::idle, 0, 0, std::nullopt},
        {"google source", withEvents({withMember(outlookEvent, "source", "google_calendar")}), Phase::idle, 1, 0,
         "google"},
        {"no source", withEvents({withMember(outlookEvent, "source", nullptr)}), Phase::idle, 1, 0, "google"},
        {"source of the wrong type", withEvents({withMember(outlookEvent, "source", 7)}), Phase::idle, 1, 0, "google"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = coreCalendarSnapshot(c.answer);
        EXPECT_EQ(snapshot.status.phase, c.phase);
        EXPECT_EQ(snapshot.status.eventCount, c.events);
        EXPECT_EQ(snapshot.status.skippedEventCount, c.skipped);
        // No row is ready or carries a refresh time, so even those that deliver events are not
        // connected and have no last success.
        EXPECT_FALSE(snapshot.status.connected);
        EXPECT_EQ(snapshot.status.lastSuccessfulSyncAtMs, 0);
        if (c.provider) {
            ASSERT_EQ(snapshot.events.size(), 1u);
            EXPECT_EQ(snapshot.events[0].provider, c.provider);
        }
    }
}

// The handle with nothing attached refuses every request with `closed`.
TEST(CoreCalendarSync, WithoutARuntimeTheSyncGivesUpAfterItsPolls) {
    testing::ManualExecutor executor;
    testing::VirtualClock clock(&executor);
    // Left unattached for the whole test, so each request fails and only the limit on polls can
    // end the sync.
    VelmoraNorvalisSharedCalendarHandle<Recording> handle;
    std::vector<std::string> operations;
    auto sync = std::make_shared<CoreSync>(executor.executor(), clock, [&](std::string_view operation) {
        operations.emplace_back(operation);
        return handle.request(operation, JSON::object());
    });
    const auto driven = drive(executor, clock, sync->sync());
    EXPECT_EQ(driven.snapshot, Snapshot::empty(Phase::unavailable));
    // One refresh, 50 polls that each follow a sleep, and one last snapshot make 52 requests. The
    // last one needs no sleep of its own, hence 51 snapshots but only 50 intervals.
    ASSERT_EQ(operations.size(), 52u);
    EXPECT_EQ(operations.front(), "calendar_refresh");
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "calendar_snapshot"), 51);
    EXPECT_EQ(driven.slept, 50 * CoreSync::pollInterval);
}

// An idle answer does not end the sync, so it would keep polling here if nobody cancelled it.
TEST(CoreCalendarSync, CancelEndsThePollingWithOneLastSnapshot) {
    testing::ManualExecutor executor;
    testing::VirtualClock clock(&executor);
    int requests = 0;
    auto sync = std::make_shared<CoreSync>(executor.executor(), clock, [&](std::string_view) {
        ++requests;
        return std::expected<std::string, BridgeError>(R"({"phase":"idle"})");
    });
    auto task = runtime::spawn(executor.executor(), sync->sync());
    executor.runUntilIdle();
    // The refresh goes out before the first sleep and one poll follows each of the three
    // intervals: 1 + 3 = 4 requests.
    clock.advance(3 * CoreSync::pollInterval);
    EXPECT_EQ(requests, 4);
    auto cancelled = runtime::spawn(executor.executor(), sync->cancel());
    executor.runUntilIdle();
    // Lets the sleep that was running at the time of the cancel come to its end. The poll after it
    // and the closing snapshot raise the count from 4 to 6.
    clock.advance(CoreSync::pollInterval);
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(requests, 6) << "one poll after the sleep, then the last snapshot";
}

// Against the real core (signed out, so no hosted service is reachable): the
// sync ends in one of the phases the answer maps to, having sent requests the
// core understands.
TEST(CoreCalendarSync, TheRealCoreAnswersWithAMappedPhase) {
    core_bridge::bridge_testing::CoreBridgeFixture fixture({},
                                                           JSON::array({norvalis::ffi::testing::vexil_signed_out()}));
    auto options = fixture.recordingOptions();
    auto runtime = Recording::open(options, *fixture.provider);
    ASSERT_TRUE(runtime.has_value());
    VelmoraNorvalisSharedCalendarHandle<Recording> handle;
    // Has to happen before the sync starts, since an unattached handle refuses its requests.
    handle.attach(*runtime);

    testing::ManualExecutor executor;
    testing::VirtualClock clock(&executor);
    // Keeps each answer, so the last one can be mapped again at the end and compared with the
    // result of the sync.
    std::vector<std::expected<std::string, BridgeError>> answers;
    auto sync = std::make_shared<CoreSync>(executor.executor(), clock, [&](std::string_view operation) {
        answers.push_back(handle.request(operation, JSON::object()));
        return answers.back();
    });
    const auto driven = drive(executor, clock, sync->sync());
    ASSERT_FALSE(answers.empty());
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.has_value()) << "the core refused a calendar request";
        // With exceptions turned off, text that is not JSON parses to a discarded value, for which
        // contains is false. The check then fails and prints the answer instead of throwing.
        EXPECT_TRUE(JSON::parse(*answer, nullptr, false).contains("phase")) << *answer;
    }
    const auto phase = driven.snapshot.status.phase;
    // Refreshing and retainedLastGood are left out because the mapping does not produce them from
    // a core answer.
    EXPECT_TRUE(phase == Phase::ready || phase == Phase::authUnavailable || phase == Phase::idle ||
                phase == Phase::unavailable);
    // The result must equal the mapping of the final answer alone, with nothing mixed in from
    // earlier polls.
    EXPECT_EQ(driven.snapshot, coreCalendarSnapshot(*answers.back()));
    (*runtime)->close();
}

}  // namespace
}  // namespace norvalis::app::settings
