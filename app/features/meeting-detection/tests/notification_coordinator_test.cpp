/*
 * Drives the notification coordinator against a scripted core and checks three traces of each run:
 * the JSON requests it sent, the order of show and hide calls, and the state it keeps. A
 * publication or another changed input leads to an "observe" request carrying the full evidence;
 * the phase in the answer then decides whether a prompt is shown or hidden, and the outcome goes
 * back as "shown", "hidden" or "failed". Answers are consumed in request order, so the queued
 * script of a test must match the exact sequence of requests it expects. The clock is fixed, which
 * lets whole payloads be compared for equality.
 */
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_core.hpp"

namespace norvalis::app::meeting_detection::notification_test {

using namespace scripted_core;
using Coordinator = NorvalisNotificationCoordinator;
using Source = Coordinator::Source;

// Every now_ms in the expected payloads is this value, and expiries are offsets from it:
// `candidate` expires 60,000 ms later.
const std::chrono::system_clock::time_point kNow{std::chrono::milliseconds(1'767'225'600'000)};

// The core's answer with a current presentation of `key` (or none).
std::string answer(bool accepted, std::optional<std::uint64_t> id = std::nullopt, std::string key = "",
                   std::string phase = "showing", std::vector<std::string> suppressed = {}) {
    // suppressed_keys is written even when empty, because an answer without it does not decode and
    // would count as no answer at all.
    support::JSON document{{"accepted", accepted}, {"suppressed_keys", suppressed}};
    if (id) {
        // The expiry of 5 lies far before the fixed clock, yet prompts answered this way are still
        // shown: the phase drives the coordinator here, not the echoed expiry.
        document["current"] =
            support::JSON{{"id", *id},
                          {"candidate", {{"key", key}, {"kind", "detected_meeting"}, {"expires_at_ms", 5}}},
                          {"phase", phase}};
    } else {
        document["current"] = nullptr;
    }
    return document.dump();
}

Coordinator::Candidate candidate(std::string key) {
    return Coordinator::Candidate{std::move(key), "detected_meeting", 1'767'225'660'000, std::nullopt, std::nullopt};
}

// The core is declared before the coordinator because the request function holds a pointer to it;
// this order builds the core first and destroys it last. The show and hide closures capture the
// rig's address too, so a rig must stay where it was built and outlive any call to them.
struct CoordinatorRig {
    ScriptedCore core;
    Coordinator coordinator{core.function(), [] { return kNow; }};
    std::vector<std::string> screen;

    std::function<bool()> show(std::string name, bool result = true) {
        return [this, name, result] {
            // Recorded before the result is returned, so a show that fails still leaves its "show"
            // entry on the screen log.
            screen.push_back("show " + name);
            return result;
        };
    }
    std::function<void()> hide(std::string name) {
        return [this, name] { screen.push_back("hide " + name); };
    }
};

TEST(NotificationCoordinator, MillisecondsSince1970TruncatesAndClamps) {
    using Seconds = std::chrono::duration<double>;
    struct Case {
        double seconds;
        std::int64_t expected;
    };
    // Fractions of a millisecond are cut toward zero: -0.0015 s is -1.5 ms and gives -1, where
    // rounding down would give -2. NaN and both infinities give 0, while finite values out of
    // range clamp. The upper clamp is 2^63 - 1024, the largest double below 2^63, since the
    // maximum int64 has no exact double; the minimum, -2^63, has one and is reached exactly.
    const std::vector<Case> cases{
        {0.0015, 1},
        {-0.0015, -1},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {1e19, 9223372036854774784},  // far beyond year 292 million
        {-1e19, std::numeric_limits<std::int64_t>::min()},
        {1767225600.0, 1767225600000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Coordinator::millisecondsSince1970(Seconds(c.seconds)), c.expected);
    }
}

TEST(NotificationCoordinator, ObserveCarriesTheEvidenceAndRepublishingShowsAgain) {
    CoordinatorRig rig;
    // The two queued answers serve the first publish, one for "observe" and one for "shown". Every
    // later request gets this standing answer, whose phase asks for no further report.
    rig.core.standing = answer(true, 7, "detected-meeting:1", "presented");
    rig.core.queued.push_back(answer(true, 7, "detected-meeting:1", "showing"));
    rig.core.queued.push_back(answer(true, 7, "detected-meeting:1", "presented"));
    rig.coordinator.publish(Source::detection, candidate("detected-meeting:1"), rig.show("one"), rig.hide("one"));

    ASSERT_EQ(rig.core.kinds(), (std::vector<std::string>{"observe", "shown"}));
    // Absent optionals must appear as explicit nulls, since the comparison is on the whole
    // document and a missing key would differ. The recording is "idle" although the test never set
    // one, so that is the coordinator's starting state.
    const support::JSON expectedEvidence{
        {"scope", nullptr},
        {"candidates", support::JSON::array({support::JSON{{"key", "detected-meeting:1"},
                                                           {"kind", "detected_meeting"},
                                                           {"expires_at_ms", 1'767'225'660'000},
                                                           {"event_end_ms", nullptr},
                                                           {"starts_at_ms", nullptr}}})},
        {"recording", {{"status", "idle"}}},
        {"can_present", true},
        {"action_in_progress", false},
    };
    EXPECT_EQ(rig.core.sent[0],
              (support::JSON{{"kind", "observe"}, {"now_ms", 1'767'225'600'000}, {"evidence", expectedEvidence}}));
    EXPECT_EQ(rig.core.sent[1], (support::JSON{{"kind", "shown"}, {"id", 7}}));
    EXPECT_EQ(rig.coordinator.renderedID(), 7u);
    EXPECT_EQ(rig.coordinator.revision(), 1u);

    // The same candidate again: a new revision, shown again under the same
    // presentation, with nothing reported in phase "presented".
    rig.coordinator.publish(Source::detection, candidate("detected-meeting:1"), rig.show("two"), rig.hide("two"));
    EXPECT_EQ(rig.coordinator.revision(), 2u);
    // One request is added, not two: the standing answer is already in phase "presented", so
    // showing the prompt again sends no second "shown".
    EXPECT_EQ(rig.core.kinds(), (std::vector<std::string>{"observe", "shown", "observe"}));
    // The new closure runs over the old prompt without "hide one" in between; replacing the
    // content of a presentation is not a hide.
    EXPECT_EQ(rig.screen, (std::vector<std::string>{"show one", "show two"}));

    // An unchanged revision is not shown again.
    rig.coordinator.setExternalPromptVisible(true);
    // One flag changes two evidence fields: an external prompt both takes away the ability to
    // present and counts as an action in progress.
    EXPECT_EQ(rig.core.sent.back()["evidence"]["can_present"], false);
    EXPECT_EQ(rig.core.sent.back()["evidence"]["action_in_progress"], true);
    EXPECT_EQ(rig.screen.size(), 2u);
    // Setting the same value again sends nothing, so the total stays at four: observe, shown, and
    // one observe each for the second publish and the first flag change.
    rig.coordinator.setExternalPromptVisible(true);
    EXPECT_EQ(rig.core.sent.size(), 4u);
}

// A change of scope removes every publication. A source with a republisher
// publishes again before the core hears of the new scope, so the one
// "observe" carries both; the prompt the core then hides and puts straight
// back up stays on the screen (shown anew, never hidden). A source without
// one is hidden.
TEST(NotificationCoordinator, ANewScopeAsksTheSourcesToPublishAgainAndKeepsAPromptPutStraightBack) {
    CoordinatorRig rig;
    int republished = 0;
    // The republisher calls `publish` while `setScope` is still running. That nested publish must
    // not send its own "observe", or the kinds checked below would start with two.
    rig.coordinator.setRepublisher(Source::calendar, [&] {
        ++republished;
        rig.coordinator.publish(Source::calendar, candidate("calendar:1"), rig.show("calendar again"),
                                rig.hide("calendar again"));
    });
    rig.core.queued.push_back(answer(true, 1, "calendar:1", "showing"));
    rig.core.queued.push_back(answer(true, 1, "calendar:1", "presented"));
    rig.coordinator.publish(Source::calendar, candidate("calendar:1"), rig.show("calendar"), rig.hide("calendar"));
    ASSERT_EQ(rig.screen, (std::vector<std::string>{"show calendar"}));

    // The script ends presentation 1 and at once opens presentation 2 for the same key. The hide
    // closure must therefore wait until the answer to "hidden" is known, because only that answer
    // tells whether the prompt comes straight back. The standing answer is still a failure here,
    // so one request too many would hide the prompt and fail the screen check.
    rig.core.queued.push_back(answer(true, 1, "calendar:1", "hiding"));
    rig.core.queued.push_back(answer(true, 2, "calendar:1", "showing"));
    rig.core.queued.push_back(answer(true, 2, "calendar:1", "presented"));
    // Requests are never removed from `sent`, so its size, 2 at this point, marks where those
    // caused by the scope change begin. The same offset works for `kinds()`, which has one entry
    // per request.
    const auto before = rig.core.sent.size();
    rig.coordinator.setScope("scope-a");
    EXPECT_EQ(republished, 1);
    const auto all = rig.core.kinds();
    const std::vector<std::string> kinds(all.begin() + std::ptrdiff_t(before), all.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"observe", "hidden", "shown"}));
    // This is a reference into the vector of sent requests. A later request may reallocate that
    // vector, so the reference must not be used after the next `setScope`.
    const auto& observed = rig.core.sent[before]["evidence"];
    EXPECT_EQ(observed["scope"], "scope-a");
    ASSERT_EQ(observed["candidates"].size(), 1u);
    EXPECT_EQ(observed["candidates"][0]["key"], "calendar:1");
    EXPECT_EQ(rig.screen, (std::vector<std::string>{"show calendar", "show calendar again"}));
    EXPECT_EQ(rig.coordinator.renderedID(), 2u);

    // Without a republisher nothing comes back: the prompt is hidden.
    rig.coordinator.setRepublisher(Source::calendar, nullptr);
    rig.core.queued.push_back(answer(true, 2, "calendar:1", "hiding"));
    // With no current presentation in the answer to "hidden", nothing replaces the prompt, and the
    // postponed hide closure runs.
    rig.core.queued.push_back(answer(true));
    rig.coordinator.setScope("scope-b");
    EXPECT_EQ(republished, 1);
    EXPECT_TRUE(rig.core.sent.back().value("kind", "") == "hidden");
    // The closure that runs is the one from the latest publication, not the one from the first
    // publish.
    EXPECT_EQ(rig.screen.back(), "hide calendar again");
    EXPECT_EQ(rig.coordinator.renderedID(), std::nullopt);
}

TEST(NotificationCoordinator, AnswersThatDoNotDecodeCountAsNone) {
    // Each case breaks one thing: a required member is absent, the id is 1.0 instead of an
    // integer, the text is not JSON, or the request itself fails. All must lead to the same
    // outcome, so the checks below are shared.
    const std::vector<std::pair<std::string, Answer>> cases{
        {"no suppressed_keys", std::string(R"({"accepted":true,"current":null})")},
        {"accepted missing", std::string(R"({"current":null,"suppressed_keys":[]})")},
        {"id as a fraction",
         std::string(R"({"accepted":true,"current":{"id":1.0,"candidate":{"key":"k","kind":"x","expires_at_ms":1},)"
                     R"("phase":"showing"},"suppressed_keys":[]})")},
        {"not JSON", std::string("{")},
        {"a failed request", failure()},
    };
    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        CoordinatorRig rig;
        // An answer already in phase "presented" still makes the coordinator show the prompt, as
        // nothing is rendered yet, but no "shown" follows. A single queued answer is therefore
        // enough.
        rig.core.queued.push_back(answer(true, 3, "detected-meeting:1", "presented", {"calendar:9"}));
        rig.coordinator.publish(Source::detection, candidate("detected-meeting:1"), rig.show("one"), rig.hide("one"));
        ASSERT_EQ(rig.coordinator.renderedID(), 3u);
        // No answer: the rendered prompt is hidden once, the loop ends, and
        // what the last good answer said stays.
        rig.core.standing = bad;
        rig.coordinator.publish(Source::calendar, candidate("calendar:2"), rig.show("calendar"), rig.hide("calendar"));
        EXPECT_EQ(rig.screen, (std::vector<std::string>{"show one", "hide one"}));
        EXPECT_EQ(rig.coordinator.renderedID(), std::nullopt);
        // What is rendered and what the core last said are separate state: the rendered id is
        // cleared while the current presentation keeps id 3.
        ASSERT_TRUE(rig.coordinator.current().has_value());
        EXPECT_EQ(rig.coordinator.current()->id, 3u);
        EXPECT_EQ(rig.coordinator.suppressedKeys(), (std::set<std::string>{"calendar:9"}));
        EXPECT_EQ(rig.core.kinds().back(), "observe");
    }
}

TEST(NotificationCoordinator, AFailedShowIsReportedHiddenAndPassedOnce) {
    CoordinatorRig rig;
    rig.core.queued.push_back(answer(true, 4, "detected-meeting:1", "showing"));
    rig.core.queued.push_back(answer(true));  // "failed": the core ends it
    // Answers the second "observe". The failed key is now suppressed and nothing is current, so
    // the pass ends instead of trying the same prompt again.
    rig.core.standing = answer(true, std::nullopt, "", "", {"detected-meeting:1"});
    rig.coordinator.publish(Source::detection, candidate("detected-meeting:1"), rig.show("one", false),
                            rig.hide("one"));
    EXPECT_EQ(rig.core.kinds(), (std::vector<std::string>{"observe", "failed", "observe"}));
    EXPECT_EQ(rig.core.sent[1], (support::JSON{{"kind", "failed"}, {"id", 4}, {"now_ms", 1'767'225'600'000}}));
    // The hide closure runs even though show returned false, so hide closures must tolerate a
    // prompt that never appeared.
    EXPECT_EQ(rig.screen, (std::vector<std::string>{"show one", "hide one"}));
    EXPECT_EQ(rig.coordinator.renderedID(), std::nullopt);
}

TEST(NotificationCoordinator, HidingHidesReportsAndLoops) {
    CoordinatorRig rig;
    rig.core.queued.push_back(answer(true, 4, "detected-meeting:1", "showing"));
    rig.core.queued.push_back(answer(true, 4, "detected-meeting:1", "presented"));
    rig.coordinator.publish(Source::detection, candidate("detected-meeting:1"), rig.show("one"), rig.hide("one"));
    // The withdrawal's "observe" gets "hiding" for id 4, and the "hidden" report gets an answer
    // with nothing current, which ends the pass at four requests.
    rig.core.queued.push_back(answer(true, 4, "detected-meeting:1", "hiding"));
    rig.core.queued.push_back(answer(true));
    rig.core.standing = answer(true);
    rig.coordinator.withdraw(Source::detection);
    EXPECT_EQ(rig.core.kinds(), (std::vector<std::string>{"observe", "shown", "observe", "hidden"}));
    EXPECT_EQ(rig.core.sent[3], (support::JSON{{"kind", "hidden"}, {"id", 4}, {"now_ms", 1'767'225'600'000}}));
    EXPECT_EQ(rig.screen, (std::vector<std::string>{"show one", "hide one"}));
    // Withdrawing what is not published sends nothing.
    rig.coordinator.withdraw(Source::detection);
    EXPECT_EQ(rig.core.sent.size(), 4u);
}

TEST(NotificationCoordinator, PromptActionsSendTheirRequestsWithTheCurrentID) {
    CoordinatorRig rig;
    rig.core.queued.push_back(answer(true, 9, "detected-meeting:1", "presented"));
    rig.coordinator.publish(Source::detection, candidate("detected-meeting:1"), rig.show("one"), rig.hide("one"));

    // Another key: no request.
    EXPECT_FALSE(rig.coordinator.beginPromptAction("calendar:1"));
    EXPECT_EQ(rig.core.sent.size(), 1u);
    rig.core.queued.push_back(answer(true, 9, "detected-meeting:1", "acting"));
    EXPECT_TRUE(rig.coordinator.beginPromptAction("detected-meeting:1"));
    EXPECT_EQ(rig.core.sent.back(), (support::JSON{{"kind", "begin_action"}, {"id", 9}}));

    // Finishing while acting: finish_action (not completed), then dismiss,
    // both with the id read on entry, then one pass.
    rig.core.queued.push_back(answer(true, 9, "detected-meeting:1", "presented"));
    // Answers "dismiss". The expected tail goes from there to "observe" with fresh evidence, not
    // to a "hidden" report.
    rig.core.queued.push_back(answer(true, 9, "detected-meeting:1", "hiding"));
    rig.core.standing = answer(true);
    const auto before = rig.core.sent.size();
    rig.coordinator.finishPromptAction(Source::detection, "detected-meeting:1");
    const std::vector<support::JSON> tail(rig.core.sent.begin() + before, rig.core.sent.end());
    // Stops the test before the indexing below could read past the end.
    ASSERT_GE(tail.size(), 3u);
    EXPECT_EQ(tail[0], (support::JSON{
                           {"kind", "finish_action"}, {"id", 9}, {"completed", false}, {"now_ms", 1'767'225'600'000}}));
    EXPECT_EQ(tail[1], (support::JSON{{"kind", "dismiss"}, {"id", 9}, {"now_ms", 1'767'225'600'000}}));
    EXPECT_EQ(tail[2]["kind"], "observe");

    // A switch is stopped even with nothing current.
    EXPECT_EQ(rig.coordinator.beginSwitch("detected-meeting:1", "s-1"), std::nullopt);
    rig.core.standing = answer(true);
    // The id comes from the caller, not from the current presentation, which is why this still
    // works. Passing true as the last argument is reported as the outcome "failed".
    EXPECT_TRUE(rig.coordinator.switchStopped(9, "s-1", true));
    EXPECT_EQ(rig.core.sent.back(), (support::JSON{{"kind", "switch_stopped"},
                                                   {"id", 9},
                                                   {"session_id", "s-1"},
                                                   {"outcome", "failed"},
                                                   {"now_ms", 1'767'225'600'000}}));
}

TEST(NotificationCoordinator, APublishFromInsideShowFoldsIntoTheRunningPass) {
    CoordinatorRig rig;
    int depth = 0;
    int deepest = 0;
    // Samples the nesting depth at the moment of each request. Show raises `depth` while it runs,
    // so a request sent from inside it would record 1, and the final 0 proves there was none.
    rig.core.onRequest = [&](const support::JSON&) { deepest = std::max(deepest, depth); };
    rig.core.queued.push_back(answer(true, 2, "detected-meeting:1", "showing"));
    rig.core.queued.push_back(answer(true, 2, "detected-meeting:1", "presented"));
    rig.core.standing = answer(true, 2, "detected-meeting:1", "presented");
    bool published = false;
    rig.coordinator.publish(
        Source::detection, candidate("detected-meeting:1"),
        [&] {
            ++depth;
            // The guard limits the nested publish to the first run; without it, each further run
            // of show would publish again and ask for yet another pass.
            if (!published) {
                published = true;
                const auto before = rig.core.sent.size();
                rig.coordinator.publish(
                    Source::activity, candidate("activity:1"), [] { return true; }, [] {});
                // Nothing was sent from inside show.
                EXPECT_EQ(rig.core.sent.size(), before);
            }
            --depth;
            return true;
        },
        [] {});
    EXPECT_EQ(rig.core.kinds(), (std::vector<std::string>{"observe", "shown", "observe"}));
    // The second "observe" carries both sources, so the nested publication was stored at once and
    // only its sending was put off until show had returned.
    EXPECT_EQ(rig.core.sent[2]["evidence"]["candidates"].size(), 2u);
    EXPECT_EQ(deepest, 0);
}

TEST(NotificationCoordinator, RecordingDocumentsAndScopeChanges) {
    using Status = core_bridge::NorvalisRequiredUpdatePolicy::Status;
    NorvalisNotificationCaptureSnapshot recording;
    recording.status = recording_contract::RecordingNativeStatus::recording;
    recording.sessionID = "s-1";
    recording.startedAt = "2026-01-01T00:00:00.250Z";
    struct Case {
        std::string name;
        std::function<void(NorvalisNotificationCaptureSnapshot&)> change;
        support::JSON expected;
    };
    // The shared fallback document: it has no session or start time, and is expected whenever the
    // snapshot cannot be described fully as recording or idle.
    const support::JSON busy{{"status", "busy"}};
    const std::vector<Case> cases{
        {"recording", [](auto&) {},
         support::JSON{{"status", "recording"},
                       {"session_id", "s-1"},
                       {"started_at_ms", 1'767'225'600'250},
                       {"occurrence_key", nullptr}}},
        {"with an occurrence", [](auto& s) { s.calendarReminderOccurrenceID = "occ-1"; },
         support::JSON{{"status", "recording"},
                       {"session_id", "s-1"},
                       {"started_at_ms", 1'767'225'600'250},
                       {"occurrence_key", "occ-1"}}},
        {"idle", [](auto& s) { s.status = recording_contract::RecordingNativeStatus::idle; },
         support::JSON{{"status", "idle"}}},
        {"blocksStart while idle",
         [](auto& s) {
             // Idle alone gives "idle", so this case shows that the start block is weighed before
             // the idle status.
             s.status = recording_contract::RecordingNativeStatus::idle;
             s.clientPolicy.blocksStart = true;
         },
         busy},
        {"an unparsable start", [](auto& s) { s.startedAt = "yesterday"; }, busy},
        {"no session", [](auto& s) { s.sessionID.reset(); }, busy},
        {"admission fenced", [](auto& s) { s.admissionFenced = true; }, busy},
        {"a required update", [](auto& s) { s.clientPolicy.vexilUpdate = Status::required; }, busy},
        {"paused", [](auto& s) { s.status = recording_contract::RecordingNativeStatus::paused; }, busy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy of the valid recording, so one change cannot leak into
        // the next.
        auto snapshot = recording;
        c.change(snapshot);
        EXPECT_EQ(Coordinator::recordingDocument(snapshot), c.expected);
    }

    CoordinatorRig rig;
    // With nothing ever current, each accepted change costs exactly one "observe", and the size of
    // `sent` below counts the changes that got through.
    rig.core.standing = answer(true);
    auto idle = recording;
    idle.status = recording_contract::RecordingNativeStatus::idle;
    // This snapshot still holds a session id and a start time, but its document is just the idle
    // status. The comparison is on documents, so such leftovers cause no request.
    rig.coordinator.setRecording(idle);  // equal to the initial document
    EXPECT_TRUE(rig.core.sent.empty());
    rig.coordinator.setRecording(recording);
    EXPECT_EQ(rig.core.sent.back()["evidence"]["recording"]["status"], "recording");
    rig.coordinator.setRecording(recording);
    EXPECT_EQ(rig.core.sent.size(), 1u);

    rig.coordinator.publish(
        Source::calendar, candidate("calendar:1"), [] { return true; }, [] {});
    // No scope is the initial state, so this is no change, and the calendar publication survives
    // it.
    rig.coordinator.setScope(std::nullopt);
    EXPECT_EQ(rig.core.sent.size(), 2u);
    rig.coordinator.setScope("scope-a");
    EXPECT_EQ(rig.core.sent.back()["evidence"]["scope"], "scope-a");
    // No republisher is set in this rig, so the scope change drops the calendar candidate for
    // good.
    EXPECT_TRUE(rig.core.sent.back()["evidence"]["candidates"].empty());
    rig.coordinator.setScope("scope-a");
    EXPECT_EQ(rig.core.sent.size(), 3u);

    // extendExpiry: only the source's current key, from now.
    rig.coordinator.publish(
        Source::detection, candidate("detected-meeting:4"), [] { return true; }, [] {});
    rig.coordinator.extendExpiry(Source::detection, "detected-meeting:5", 1000);
    EXPECT_EQ(rig.core.sent.size(), 4u);
    rig.coordinator.extendExpiry(Source::detection, "detected-meeting:4", 1500);
    // The new expiry is the fixed clock plus 1,500 ms, and it replaces the published one even
    // though that was later, at 60,000 ms. So the call can also shorten an expiry. Index 0 is the
    // detection candidate because the calendar one went with the old scope.
    EXPECT_EQ(rig.core.sent.back()["evidence"]["candidates"][0]["expires_at_ms"], 1'767'225'601'500);
    // The two publishes account for both revisions; neither the scope change nor the new expiry
    // adds one, so an extended prompt is not shown anew.
    EXPECT_EQ(rig.coordinator.revision(), 2u);
}

}  // namespace norvalis::app::meeting_detection::notification_test
