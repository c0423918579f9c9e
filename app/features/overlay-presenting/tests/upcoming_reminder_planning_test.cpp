// Reminder planning: what is sent to the calendar planner and how its answer
// becomes reminders, with the in-memory planner and with the core's own
// planner through the bridge's recording handle.

#include "norvalis/app/overlay_presenting/upcoming_reminder_planning.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_bridge_fixture.hpp"
#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/app/calendar_contract/calendar_planning_rules.hpp"
#include "norvalis/app/core_bridge/core_calendar_planner.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/settings/widget_snapshot_document.hpp"
#include "scripted_calendar_planner.hpp"

namespace norvalis::app::overlay_presenting {
namespace {

using Outcome = CalendarReminderPlanningDiagnostics::Outcome;
using core_bridge::velmora_norvalis_core_bridge::BridgeError;

// Thirty seconds before kStartMs, which is 2025-03-01T10:00:00Z. The meeting therefore lies inside
// the 60000 ms lead time that planning sends with its request.
constexpr std::int64_t kNowMs = 1740823170000;
constexpr std::int64_t kStartMs = 1740823200000;
// This and kOccurrence are fixed text rather than computed values, so a change in how planning
// derives its ids fails the tests instead of moving both sides of the comparison together.
const std::string kReference = "94b39be96dcda7944183ced1884451869db06245ea3ae3d92a2d65e5ac363e7c";
const std::string kOccurrence = "occurrence-655a20b1bb3c1d98cecefebffebd0e4a8d7edc3873d53a1569a4449a1f58e837";
const std::string kZoom = "https://zoom.us/j/123456789";

UpcomingReminderDate nowDate(std::int64_t ms = kNowMs) { return upcomingReminderDate(ms); }

// The base event that the other events here are varied from. The extra spaces in the summary are
// deliberate: planning must turn them into "Weekly sync". The ISO texts and the millisecond fields
// name the same instants, 10:00 and 10:30, and no provider is set.
calendar_contract::CalendarEvent weeklySync() {
    calendar_contract::CalendarEvent e;
    e.id = "evt-1";
    e.summary = "  Weekly   sync ";
    e.startTimeMs = kStartMs;
    e.startTimeISO = "2025-03-01T10:00:00Z";
    e.endTimeMs = 1740825000000;
    e.endTimeISO = "2025-03-01T10:30:00Z";
    e.joinURL = kZoom;
    return e;
}

// Moves only the millisecond fields, with the end 30 minutes after the start; the ISO texts stay
// those of weeklySync. The link is cleared, so scheduleEverything gives these events no link
// digest.
calendar_contract::CalendarEvent eventAt(std::string id, std::int64_t startMs) {
    calendar_contract::CalendarEvent e = weeklySync();
    e.id = std::move(id);
    e.startTimeMs = startMs;
    e.endTimeMs = startMs + 1800000;
    e.joinURL.clear();
    return e;
}

// The selection a planner makes of the given observations.
calendar_contract::CalendarPlanningSelection selectionOf(
    const std::vector<calendar_contract::CalendarPlanningObservation>& members, char decision = 'd') {
    // The members must not be empty, because the first one is read for the primary reference and
    // the times. The primary is the first member as given, not the first after sorting the
    // reference ids.
    calendar_contract::CalendarPlanningSelection s;
    s.decisionID = std::string(64, decision);
    s.claimAliases = {std::string(64, 'c')};
    for (const auto& o : members) s.memberReferenceIDs.push_back(o.referenceID);
    std::ranges::sort(s.memberReferenceIDs);
    s.primaryReferenceID = members.front().referenceID;
    s.startTimeMs = members.front().startTimeMs;
    s.endTimeMs = members.front().endTimeMs;
    return s;
}

// Schedules every observation of the request, one selection each.
calendar_contract::ScriptedCalendarPlanner::ReminderScript scheduleEverything(bool withDigest = true) {
    // The flag is captured by value because the script runs later, when the planner is asked,
    // after this function has returned.
    return [withDigest](const calendar_contract::CalendarReminderPlanningRequest& request) {
        calendar_contract::CalendarReminderPlanningResult result;
        for (const auto& source : request.sources) {
            for (const auto& o : source.observations) {
                // The decision id repeats one digit 64 times, taken from the number already
                // scheduled: the first selection gets '0', the thirteenth gets '2' (12 % 10). Ids
                // are therefore distinct only among the first ten selections.
                auto s = selectionOf({o}, static_cast<char>('0' + result.scheduled.size() % 10));
                if (withDigest && !o.joinURLs.empty())
                    s.joinURLDigest = calendar_contract::calendar_planning_rules::joinURLDigest(o.joinURLs[0]);
                result.scheduled.push_back(std::move(s));
            }
        }
        // Orders the answer by start time, with the decision id breaking ties.
        std::ranges::sort(result.scheduled, [](const auto& a, const auto& b) {
            return std::tie(a.startTimeMs, a.decisionID) < std::tie(b.startTimeMs, b.decisionID);
        });
        result.displayOccurrenceCount = static_cast<std::uint16_t>(result.scheduled.size());
        result.scheduledOccurrenceCount = static_cast<std::uint16_t>(result.scheduled.size());
        return calendar_contract::CalendarPlanningOutcome<calendar_contract::CalendarReminderPlanningResult>(result);
    };
}

// What one planning run returned, next to each diagnostics report it made. Keeping a list lets the
// tests check that exactly one report arrives.
struct Planned {
    std::vector<UpcomingAutoRecordNotification> notifications;
    std::vector<CalendarReminderPlanningDiagnostics> diagnostics;
};

// Runs planning with the usual test inputs. The runtime may be null, which planning answers with
// plannerUnavailable, and an absent observedAt makes planning use now as the observation time.
Planned plan(const std::vector<calendar_contract::CalendarEvent>& events,
             calendar_contract::CalendarReminderPlanningRuntime* runtime, UpcomingReminderDate now = nowDate(),
             std::optional<std::int64_t> observedAt = std::nullopt,
             const CalendarReminderAutomationPolicy& policy = {true, true, true, std::nullopt}) {
    Planned out;
    out.notifications = planUpcomingAutoRecordNotifications(
        events, now, runtime, policy, observedAt,
        [&](const CalendarReminderPlanningDiagnostics& d) { out.diagnostics.push_back(d); });
    return out;
}

UpcomingAutoRecordNotification expectedWeeklySync() {
    UpcomingAutoRecordNotification n;
    n.occurrenceID = kOccurrence;
    n.meetingID = "evt-1";
    n.title = "Weekly sync";
    n.startTime = "2025-03-01T10:00:00Z";
    n.endTime = "2025-03-01T10:30:00Z";
    n.launchURL = kZoom;
    // The occurrence reference carries the start with milliseconds (".000Z"), while startTime
    // above keeps the event's own text. The two forms must not be mixed up.
    n.calendarOccurrence = capture_state::NorvalisCalendarOccurrenceReference{"evt-1", "2025-03-01T10:00:00.000Z"};
    return n;
}

TEST(UpcomingReminderPlanning, OneMeetingEndToEnd) {
    calendar_contract::ScriptedCalendarPlanner planner;
    // The script has to be in place before plan runs, since planning asks the planner during that
    // call.
    planner.scriptReminderPlan(scheduleEverything());
    const auto planned = plan({weeklySync()}, &planner);

    const auto requests = planner.reminderRequests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    // Now is handed over as a date built from floating-point seconds and must come back as the
    // same millisecond.
    EXPECT_EQ(request.nowMs, kNowMs);
    EXPECT_EQ(request.leadTimeMs, 60000);
    EXPECT_EQ(request.lateGraceMs, 600000);
    EXPECT_TRUE(request.backgroundEnabled && request.calendarSyncEnabled);
    EXPECT_TRUE(request.suppressedClaimAliases.empty());
    calendar_contract::CalendarPlanningObservation observation;
    observation.referenceID = kReference;
    observation.providerEventID = "evt-1";
    observation.providerOccurrenceID = "2adf27f6875bcdcaefd271ddf35804e26257ab14aa5b790b8d99aebd2ff51b48";
    observation.title = "Weekly sync";
    observation.startTimeMs = kStartMs;
    observation.endTimeMs = 1740825000000;
    observation.joinURLs = {kZoom};
    // With no observation time given, both observation times equal now. The last time is 3900000
    // ms later, so the snapshot stays fresh for 65 minutes.
    const calendar_contract::CalendarPlanningSourceSnapshot source{
        "connector-headless-google",
        calendar_contract::CalendarPlanningSourceKind::velmoraConnector,
        "google",
        1740823170000,
        1740823170000,
        1740827070000,
        true,
        {observation}};
    // Comparing the whole vector also proves that one google source is sent and no others,
    // although the event names no provider.
    EXPECT_EQ(request.sources, std::vector{source});
    EXPECT_EQ(planned.notifications, std::vector{expectedWeeklySync()});
    ASSERT_EQ(planned.diagnostics.size(), 1u);
    // The map is compared exactly, so a plain planned run may not add any further field.
    EXPECT_EQ(
        planned.diagnostics[0].diagnosticFields(),
        (std::map<std::string, std::string>{
            {"outcome", "planned"}, {"observationCount", "1"}, {"candidateCount", "1"}, {"joinCandidateCount", "1"}}));
    // scheduleEverything uses this same function for its digests, so the function is pinned here
    // against a fixed value rather than only against itself.
    EXPECT_EQ(calendar_contract::calendar_planning_rules::joinURLDigest(kZoom),
              "6dc0ad89317afc9935f37fbe3c9e074c551d51d2ea5ec79f5e783ec9bfbeea2e");

    // Without a planner the observation count is 0 even though an event was passed, unlike the
    // failing planner in the next test, which reports 1.
    const auto without = plan({weeklySync()}, nullptr);
    EXPECT_TRUE(without.notifications.empty());
    EXPECT_EQ(without.diagnostics,
              (std::vector{CalendarReminderPlanningDiagnostics{Outcome::plannerUnavailable, 0, 0, 0, {}}}));
}

TEST(UpcomingReminderPlanning, TheCorePlansTheMeetingThroughTheBridge) {
    // Runs the same path as the scripted test, but planning's request travels through a recording
    // handle to the core. The expected reminder is the same one, which keeps the scripted planner
    // honest about the answer's shape.
    core_bridge::bridge_testing::CoreBridgeFixture fixture(
        {}, nlohmann::json::array({norvalis::ffi::testing::vexil_signed_out()}));
    auto options = fixture.recordingOptions();
    auto opened = core_bridge::velmora_norvalis_core_bridge::Recording::open(options, *fixture.provider, {});
    ASSERT_TRUE(opened.has_value());
    auto recording = *opened;
    // The lambda keeps its own copy of the handle, so closing the recording later in the test also
    // affects the requests this planner makes.
    core_bridge::VelmoraNorvalisCoreCalendarPlanner planner(
        [recording](const std::string& request) { return recording->request(request); });

    // The core reminds only of an accepted meeting with someone else in it.
    calendar_contract::CalendarEvent meeting = weeklySync();
    meeting.numAttendees = 2;
    meeting.responseStatus = "accepted";
    const auto planned = plan({meeting}, &planner);
    EXPECT_EQ(planned.notifications, std::vector{expectedWeeklySync()});
    ASSERT_EQ(planned.diagnostics.size(), 1u);
    EXPECT_EQ(planned.diagnostics[0].outcome, Outcome::planned);
    EXPECT_EQ(planned.diagnostics[0].joinCandidateCount, 1);

    // A closed runtime is a failing planner: the observation still counts.
    recording->close();
    // The input is the same as before and only the recording's state differs. Planning must return
    // an empty list and report plannerFailed, with the one observation it had already built.
    const auto failed = plan({meeting}, &planner);
    EXPECT_TRUE(failed.notifications.empty());
    EXPECT_EQ(failed.diagnostics,
              (std::vector{CalendarReminderPlanningDiagnostics{Outcome::plannerFailed, 1, 0, 0, {}}}));
}

TEST(UpcomingReminderPlanning, InputsOutsideTheirRangeAreRefusedBeforeThePlanner) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // Observing exactly at now is the last accepted value; one millisecond more is refused, and so
    // is 0. A now of 1e17 seconds is 1e20 ms, above the int64 limit of about 9.2e18. In the last
    // row, the observation time plus the 3900000 ms of freshness would pass the largest int64 by
    // 900000.
    const struct {
        const char* name;
        UpcomingReminderDate now;
        std::optional<std::int64_t> observedAt;
        Outcome outcome;
    } cases[] = {
        {"observed now", nowDate(), kNowMs, Outcome::planned},
        {"observed a millisecond after now", nowDate(), kNowMs + 1, Outcome::invalidInput},
        {"observed at 0", nowDate(), 0, Outcome::invalidInput},
        {"now not a number", UpcomingReminderDate{std::chrono::duration<double>(nan)}, std::nullopt,
         Outcome::invalidInput},
        {"now beyond the range", UpcomingReminderDate{std::chrono::duration<double>(1e17)}, std::nullopt,
         Outcome::invalidInput},
        {"observation too late to add the freshness", nowDate(largest - 1), largest - 3000000, Outcome::invalidInput},
    };
    for (const auto& c : cases) {
        calendar_contract::ScriptedCalendarPlanner planner;
        planner.scriptReminderPlan(scheduleEverything());
        const auto planned = plan({weeklySync()}, &planner, c.now, c.observedAt);
        ASSERT_EQ(planned.diagnostics.size(), 1u) << c.name;
        EXPECT_EQ(planned.diagnostics[0].outcome, c.outcome) << c.name;
        // Refusal happens before the planner is involved, so a refused input must leave no
        // recorded request.
        EXPECT_EQ(planner.reminderRequests().size(), c.outcome == Outcome::planned ? 1u : 0u) << c.name;
    }
}

TEST(UpcomingReminderPlanning, ObservationRules) {
    using Kind = calendar_contract::CalendarPlanningEventKind;
    using Response = calendar_contract::CalendarPlanningResponseStatus;
    using Status = calendar_contract::CalendarPlanningEventStatus;
    // The three values an observation derives from the event's type, response and status texts.
    struct Expected {
        Kind kind;
        Response response;
        Status status;
    };
    using Change = std::function<void(calendar_contract::CalendarEvent&)>;
    // The result for weeklySync when its type, response and status are left untouched. Rows that
    // change only the title reuse it to show that a title has no effect on these values.
    const Expected plain{Kind::meeting, Response::unknown, Status::confirmed};
    // Each row makes a small change to weeklySync, and an absent expectation means the event is
    // dropped. The 513-byte rows are one byte over the limit of 512: an id or occurrence key that
    // long drops the event, while a title that long does not. A blank id is dropped too, as
    // nothing is left after trimming.
    const struct {
        const char* name;
        Change change;
        std::optional<Expected> expected;
    } cases[] = {
        {"as is", [](auto&) {}, plain},
        {"focus time in any case", [](auto& e) { e.eventType = " FOCUS_time "; },
         Expected{Kind::focusTime, Response::unknown, Status::confirmed}},
        {"out of office", [](auto& e) { e.eventType = "outOfOffice"; },
         Expected{Kind::outOfOffice, Response::unknown, Status::confirmed}},
        {"a reminder type drops the event", [](auto& e) { e.eventType = "reminder"; }, std::nullopt},
        {"a date without time is all day",
         [](auto& e) {
             // The flag is set to false on purpose, so only the missing time in the start text can
             // make the event all day.
             e.startTimeISO = "2025-03-01";
             e.isAllDay = false;
         },
         Expected{Kind::allDay, Response::unknown, Status::confirmed}},
        {"approved in any case is unknown", [](auto& e) { e.responseStatus = "APPROVED"; }, plain},
        {"maybe drops the event", [](auto& e) { e.responseStatus = "maybe"; }, std::nullopt},
        {"declined wins over accepted",
         [](auto& e) {
             // Both the response text and the flag are set, to show that the flag decides.
             e.responseStatus = "accepted";
             e.isDeclined = true;
         },
         Expected{Kind::meeting, Response::declined, Status::confirmed}},
        {"needs action", [](auto& e) { e.responseStatus = "needsAction"; },
         Expected{Kind::meeting, Response::needsAction, Status::confirmed}},
        {"canceled spelled the other way", [](auto& e) { e.status = "Canceled"; },
         Expected{Kind::meeting, Response::unknown, Status::cancelled}},
        {"an unknown status drops the event", [](auto& e) { e.status = "moved"; }, std::nullopt},
        {"start 0", [](auto& e) { e.startTimeMs = 0; }, std::nullopt},
        {"end at the start", [](auto& e) { e.endTimeMs = e.startTimeMs; }, std::nullopt},
        {"blank id", [](auto& e) { e.id = " \n"; }, std::nullopt},
        {"id of 513 bytes", [](auto& e) { e.id = std::string(513, 'i'); }, std::nullopt},
        {"title with a control character", [](auto& e) { e.summary = "Weekly\x01sync"; }, plain},
        {"title with a format character", [](auto& e) { e.summary = "Weekly\u200Bsync"; }, plain},
        {"title of 513 bytes", [](auto& e) { e.summary = std::string(513, 't'); }, plain},
        {"title of nothing but format characters", [](auto& e) { e.summary = "\u200D\u202E"; }, std::nullopt},
        {"occurrence key of 513 bytes", [](auto& e) { e.occurrenceKey = std::string(513, 'k'); }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so no change leaks into the next one.
        calendar_contract::CalendarEvent event = weeklySync();
        c.change(event);
        const auto observation = reminderPlanningObservation(event);
        ASSERT_EQ(observation.has_value(), c.expected.has_value()) << c.name;
        // A dropped event has no values to compare; the assertion above has already checked that
        // the drop was expected.
        if (!observation) continue;
        EXPECT_EQ(observation->eventKind, c.expected->kind) << c.name;
        EXPECT_EQ(observation->responseStatus, c.expected->response) << c.name;
        EXPECT_EQ(observation->eventStatus, c.expected->status) << c.name;
    }
}

// A title the planner would refuse (a control or format character, more
// than 512 bytes) is cleaned before it is sent, so the core's own planner
// still reminds of the meeting; the reminder shows the event's title as the
// widget row makes it. Only a title of nothing but such characters drops
// the event.
TEST(UpcomingReminderPlanning, TitlesThePlannerWouldRefuseAreCleanedAndTheMeetingIsStillReminded) {
    // Each character takes three bytes in UTF-8, so 171 of them make 513 bytes, one over the
    // limit.
    const std::string cjk171 = [] {
        std::string text;
        for (int i = 0; i < 171; ++i) text += "\u4f1a";
        return text;
    }();
    // Cleaning removes the refused characters, closes up the spaces around them and cuts to at
    // most 512 bytes without splitting a character. The CJK title is cut to 510 bytes, 170 whole
    // characters, because byte 512 falls inside the 171st. The Latin title has 300 + 1 + 299 bytes
    // and keeps 300 + 1 + 211 = 512. An empty title is sent as it is, which differs from a title
    // that cleaning leaves empty.
    const struct {
        const char* name;
        std::string summary;
        std::optional<std::string> sent;  // none: the event is dropped
        // Whether the event counts in cleanedTitleCount. A dropped event does not count, and
        // neither does a title sent unchanged.
        bool cleaned;
    } cases[] = {
        {"a compound emoji", "Launch \U0001F469\u200D\U0001F4BB sync", "Launch \U0001F469\U0001F4BB sync", true},
        {"a joiner alone between words", "Launch \u200D sync", "Launch sync", true},
        {"a direction override", "\u202EWeekly sync", "Weekly sync", true},
        {"171 CJK characters (513 bytes)", cjk171, cjk171.substr(0, 510), true},
        {"600 bytes of Latin words", std::string(300, 'a') + " " + std::string(299, 'b'),
         std::string(300, 'a') + " " + std::string(211, 'b'), true},
        {"a clean title", "Weekly sync", "Weekly sync", false},
        {"an empty title", "", "", false},
        {"nothing but control characters", "\u200D\u202E\x01", std::nullopt, false},
    };

    // One fixture and one recording serve all rows; each row makes its own plan call through them.
    core_bridge::bridge_testing::CoreBridgeFixture fixture(
        {}, nlohmann::json::array({norvalis::ffi::testing::vexil_signed_out()}));
    auto opened =
        core_bridge::velmora_norvalis_core_bridge::Recording::open(fixture.recordingOptions(), *fixture.provider, {});
    ASSERT_TRUE(opened.has_value());
    auto recording = *opened;
    core_bridge::VelmoraNorvalisCoreCalendarPlanner planner(
        [recording](const std::string& request) { return recording->request(request); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calendar_contract::CalendarEvent meeting = weeklySync();
        meeting.summary = c.summary;
        meeting.numAttendees = 2;
        meeting.responseStatus = "accepted";

        // The observation is built directly as well, because the core's planner keeps no list of
        // requests in which the sent title could be read.
        const auto observation = reminderPlanningObservation(meeting);
        ASSERT_EQ(observation.has_value(), c.sent.has_value());
        const auto planned = plan({meeting}, &planner);
        ASSERT_EQ(planned.diagnostics.size(), 1u);
        // Holds for the dropped event too: planning still asks the planner, just without an
        // observation, and reports the run as planned.
        EXPECT_EQ(planned.diagnostics[0].outcome, Outcome::planned);
        EXPECT_EQ(planned.diagnostics[0].cleanedTitleCount, c.cleaned ? 1 : 0);
        if (!c.sent) {
            EXPECT_TRUE(planned.notifications.empty());
            continue;
        }
        EXPECT_EQ(observation->title, *c.sent);
        ASSERT_EQ(planned.notifications.size(), 1u);
        // The widget row is made from the same event, so the reminder's title is checked against
        // the row's text and not against the cleaned title that was sent.
        const auto row = settings::VelmoraNorvalisWidgetSnapshotDocument::makeRows({meeting});
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(planned.notifications[0].title, row[0].title);
    }
}

TEST(UpcomingReminderPlanning, SourcesByProviderAndDevice) {
    // Builds an event as the device calendar gives it, with its own occurrence key. The provider
    // is a parameter because its exact spelling decides which source the event joins.
    const auto device = [](std::string id, std::string provider) {
        calendar_contract::CalendarEvent e = eventAt(std::move(id), kStartMs);
        e.source = "eventkit";
        e.provider = std::move(provider);
        e.occurrenceKey = "device-key";
        return e;
    };
    calendar_contract::CalendarEvent outlook = eventAt("o", kStartMs);
    outlook.provider = "outlook";
    calendar_contract::ScriptedCalendarPlanner planner;
    planner.scriptReminderPlan(scheduleEverything());
    // Four events give four sources. "apple" goes to the device source, but "Apple" with the same
    // eventkit origin becomes a connector source, so the provider is compared with its case. The
    // event without a provider joins google.
    const auto planned = plan({device("d", "apple"), device("A", "Apple"), outlook, eventAt("g", kStartMs)}, &planner);
    const auto requests = planner.reminderRequests();
    const auto& sources = requests.at(0).sources;
    std::vector<std::pair<std::string, calendar_contract::CalendarPlanningSourceKind>> shapes;
    for (const auto& s : sources) shapes.emplace_back(s.sourceInstanceID, s.sourceKind);
    // The sources come sorted by instance id in byte order, which puts the capital A of Apple
    // before google and outlook, and eventkit-headless last. The indexes used below rely on that
    // order.
    EXPECT_EQ(shapes,
              (std::vector<std::pair<std::string, calendar_contract::CalendarPlanningSourceKind>>{
                  {"connector-headless-Apple", calendar_contract::CalendarPlanningSourceKind::velmoraConnector},
                  {"connector-headless-google", calendar_contract::CalendarPlanningSourceKind::velmoraConnector},
                  {"connector-headless-outlook", calendar_contract::CalendarPlanningSourceKind::velmoraConnector},
                  {"eventkit-headless", calendar_contract::CalendarPlanningSourceKind::localCalendar}}));
    EXPECT_EQ(sources[3].provider, "apple");
    // The device event sends its own occurrence key; the same key on a
    // connector event sends a digest.
    EXPECT_EQ(sources[3].observations.at(0).providerOccurrenceID, "device-key");
    // The digest covers a fixed prefix, the event id, the occurrence key and the start in
    // milliseconds, so two starts of one series get different ids.
    EXPECT_EQ(sources[0].observations.at(0).providerOccurrenceID,
              account_contract::credential_token_digest::hexDigest(
                  "calendar-headless-occurrence:A:device-key:1740823200000"));
    // The reference digest names the source as well, which separates equal event ids that come
    // from different sources.
    EXPECT_EQ(sources[3].observations.at(0).referenceID,
              account_contract::credential_token_digest::hexDigest(
                  "calendar-headless-reference:eventkit:d:device-key:1740823200000"));
    ASSERT_EQ(planned.notifications.size(), 4u);
    for (const auto& n : planned.notifications) {
        // Only reminders for connector events carry a calendar occurrence; the device event "d"
        // has none.
        EXPECT_EQ(n.calendarOccurrence.has_value(), n.meetingID != "d") << n.meetingID;
    }

    // Uses a new planner for each call, so the first request it reads belongs to that call. It
    // returns each source's id with its number of observations.
    const auto only = [&](std::vector<calendar_contract::CalendarEvent> events) {
        calendar_contract::ScriptedCalendarPlanner p;
        p.scriptReminderPlan(scheduleEverything());
        plan(events, &p);
        std::vector<std::pair<std::string, std::size_t>> out;
        const auto requests = p.reminderRequests();
        for (const auto& s : requests.at(0).sources) out.emplace_back(s.sourceInstanceID, s.observations.size());
        return out;
    };
    // With no events at all, planning still sends an empty google source. A device event on its
    // own gets no such extra source.
    EXPECT_EQ(only({}), (std::vector<std::pair<std::string, std::size_t>>{{"connector-headless-google", 0}}));
    EXPECT_EQ(only({device("d", "apple")}),
              (std::vector<std::pair<std::string, std::size_t>>{{"eventkit-headless", 1}}));
}

TEST(UpcomingReminderPlanning, OnlyTheEarliest256EventsAreConsidered) {
    std::vector<calendar_contract::CalendarEvent> events;
    // Listed latest first; the 44 latest are left out even though every
    // earlier one is rejected.
    for (int i = 299; i >= 0; --i) {
        // Adding 1000 keeps the ids equally long, and the starts lie one minute apart, so the 256
        // earliest are exactly those with i below 256.
        calendar_contract::CalendarEvent e = eventAt("e" + std::to_string(1000 + i), kStartMs + i * 60000LL);
        // All of the 256 earliest events get a status that drops them, while the 44 later ones are
        // valid. An empty request shows that the limit is applied before the rejections, with no
        // later event moving up.
        if (i < 256) e.status = "moved";
        events.push_back(e);
    }
    calendar_contract::ScriptedCalendarPlanner planner;
    planner.scriptReminderPlan(scheduleEverything());
    const auto planned = plan(events, &planner);
    EXPECT_TRUE(planned.notifications.empty());
    EXPECT_EQ(planner.reminderRequests().at(0).sources.at(0).observations.size(), 0u);
    EXPECT_EQ(planned.diagnostics.at(0).observationCount, 0);

    // Ties on the start go by id.
    std::vector<calendar_contract::CalendarEvent> tied;
    // The ids run from t100 to t356 with one shared start. Reversing the list puts t356 first, so
    // its absence below shows that the id decides and not the position in the list.
    for (int i = 0; i < 257; ++i) tied.push_back(eventAt("t" + std::to_string(100 + i), kStartMs));
    std::ranges::reverse(tied);
    calendar_contract::ScriptedCalendarPlanner second;
    second.scriptReminderPlan(scheduleEverything());
    plan(tied, &second);
    const auto secondRequests = second.reminderRequests();
    const auto& sent = secondRequests.at(0).sources.at(0).observations;
    ASSERT_EQ(sent.size(), 256u);
    EXPECT_TRUE(std::ranges::none_of(sent, [](const auto& o) { return o.providerEventID == "t356"; }));
}

TEST(UpcomingReminderPlanning, SameReferenceSendsTheFirstAndRemindsWithTheLater) {
    calendar_contract::CalendarEvent first = weeklySync();
    calendar_contract::CalendarEvent later = weeklySync();
    later.summary = "Renamed sync";
    later.id = "evt-1 ";  // trims to the same id, so the same reference; sorts after "evt-1"
    calendar_contract::ScriptedCalendarPlanner planner;
    planner.scriptReminderPlan(scheduleEverything());
    // Two events share one reference. The request carries the earlier one in sort order, while the
    // lookup from reference to event ends up holding the later one, which the reminder is then
    // made from.
    const auto planned = plan({first, later}, &planner);
    const auto requests = planner.reminderRequests();
    const auto& observations = requests.at(0).sources.at(0).observations;
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].title, "Weekly sync");
    ASSERT_EQ(planned.notifications.size(), 1u);
    EXPECT_EQ(planned.notifications[0].title, "Renamed sync");
    // The id is trimmed only for deriving the reference; the reminder keeps the event's own id,
    // trailing space included.
    EXPECT_EQ(planned.notifications[0].meetingID, "evt-1 ");
    EXPECT_EQ(planned.diagnostics.at(0).observationCount, 1);
}

TEST(UpcomingReminderPlanning, LaunchLinksAndSelectionsWithoutReminder) {
    calendar_contract::CalendarEvent a = weeklySync();
    calendar_contract::CalendarEvent b = weeklySync();
    b.id = "evt-2";
    b.joinURL = "https://meet.google.com/abc-defg-hij";
    const auto oa = *reminderPlanningObservation(a);
    const auto ob = *reminderPlanningObservation(b);
    // The map holds copies of the events as they are now, so the later change to b's link needs a
    // map of its own.
    const std::map<std::string, calendar_contract::CalendarEvent> byReference{{oa.referenceID, a}, {ob.referenceID, b}};

    auto both = selectionOf({oa, ob});
    // Two members with different links and no digest leave no way to choose, so there is no launch
    // link.
    EXPECT_EQ(reminderLaunchURL(both, byReference), std::nullopt);
    both.joinURLDigest = calendar_contract::calendar_planning_rules::joinURLDigest(b.joinURL);
    // The digest picks the member whose link it matches, even though a, the primary, has a link of
    // its own.
    EXPECT_EQ(reminderLaunchURL(both, byReference), b.joinURL);
    both.joinURLDigest = std::string(64, 'f');
    // A digest that matches no member gives no link; the primary's link is not used in its place.
    EXPECT_EQ(reminderLaunchURL(both, byReference), std::nullopt);
    b.joinURL = a.joinURL;
    // When all members share one link the choice is clear even without a digest.
    EXPECT_EQ(reminderLaunchURL(selectionOf({oa, ob}), {{oa.referenceID, a}, {ob.referenceID, b}}), a.joinURL);

    // No event for the primary, or no row of the event: no reminder.
    EXPECT_EQ(UpcomingAutoRecordNotification::fromSelection(selectionOf({oa}), {}, std::nullopt), std::nullopt);
    calendar_contract::CalendarEvent noEnd = a;
    // An empty end text is enough to prevent a row, although endTimeMs is still valid.
    noEnd.endTimeISO = "";
    EXPECT_EQ(UpcomingAutoRecordNotification::fromSelection(selectionOf({oa}), {{oa.referenceID, noEnd}}, std::nullopt),
              std::nullopt);
    // The occurrence key, trimmed, names the occurrence when there is one.
    calendar_contract::CalendarEvent keyed = a;
    keyed.occurrenceKey = " k-1 ";
    // The digest input is the trimmed key and the start, so " k-1 " counts as "k-1".
    EXPECT_EQ(reminderOccurrenceID(keyed),
              account_contract::credential_token_digest::prefixedDigest("occurrence", "k-1:1740823200000"));
    EXPECT_EQ(reminderOccurrenceID(a), kOccurrence);

    // The planner's blocked reasons reach the diagnostics, and a selection
    // that names no planned event gives no reminder.
    calendar_contract::ScriptedCalendarPlanner planner;
    // This script returns a scheduled selection together with a blocked reason, so both parts of
    // the answer can be followed through one run.
    planner.scriptReminderPlan([](const calendar_contract::CalendarReminderPlanningRequest& request) {
        const auto& o = request.sources.at(0).observations.at(0);
        auto s = selectionOf({o});
        calendar_contract::CalendarReminderPlanningResult r{
            1, 1, 1, {s}, std::nullopt, false, {calendar_contract::CalendarPlanningBlockedReason::tooEarly}};
        return calendar_contract::CalendarPlanningOutcome<calendar_contract::CalendarReminderPlanningResult>(r);
    });
    calendar_contract::CalendarEvent timingless = a;
    // Only the text of the end is unreadable; endTimeMs stays valid. The event is therefore still
    // sent and counted as one observation, but no row can be made from it, which leaves both
    // candidate counts at 0.
    timingless.endTimeISO = "soon";
    const auto planned = plan({timingless}, &planner);
    EXPECT_TRUE(planned.notifications.empty());
    EXPECT_EQ(planned.diagnostics,
              (std::vector{CalendarReminderPlanningDiagnostics{
                  Outcome::planned, 1, 0, 0, {calendar_contract::CalendarPlanningBlockedReason::tooEarly}}}));
}

}  // namespace
}  // namespace norvalis::app::overlay_presenting
