// The detected-meeting prompt: presenting, closing (snooze) and taking
// notes, with the recorded overlay, the scripted core and a record function
// the test ends.

#include <algorithm>

#include <gtest/gtest.h>

#include "workspace_detector_rig.hpp"

namespace norvalis::app::meeting_detection::detection_prompt_test {

using namespace workspace_rig;
using Owner = MeetingReminderPresentationOwner;

// Offering the same token again must have no effect: one overlay presentation, one "presented"
// request and one usage event for the two offers.
TEST(DetectionPrompt, APresentationIsShownOnceAsTheBarOfTheDetectedMeeting) {
    WorkspaceDetectorRig rig;
    rig.followZoomInACall();
    rig.offer(7);
    rig.offer(7);  // the same answer again
    ASSERT_EQ(rig.overlay->shown.size(), 1u);
    const auto& shown = rig.overlay->shown[0];
    EXPECT_EQ(shown.title, "In a meeting?");
    EXPECT_FALSE(shown.notchEligible);
    EXPECT_FALSE(shown.notchContentWidth.has_value());
    EXPECT_EQ(shown.owner, Owner::detectedMeeting);
    EXPECT_EQ(shown.height, 36);
    // 7 points a character: 91 + 28 + 94 + 84.
    EXPECT_EQ(shown.width, 297);
    EXPECT_EQ(shown.view.content().provider, "Zoom");
    EXPECT_EQ(rig.sentOf("presented").size(), 1u);
    EXPECT_EQ(rig.sentOf("presented")[0]["token"], 7);
    EXPECT_EQ(rig.usage, (std::vector<std::string>{"shown"}));
    EXPECT_TRUE(rig.detector->prompt().hasUsageEpisode());
}

TEST(DetectionPrompt, AnEpisodeOpensOnlyWhenTheOverlayReallyShowsTheBar) {
    struct Case {
        std::string name;
        std::optional<Owner> otherOwner;
        bool showsMeetingSoon;
        // The core's raw answer to the "presented" request; an empty string selects a failed
        // request instead of an answer.
        std::string presented;
        // Serves both as the expected return value and as the expected state of the usage episode,
        // since the two go together.
        bool result;
        std::vector<std::string> usage;
    };
    const std::vector<Case> cases{
        {"shown and accepted", std::nullopt, true, "true", true, {"shown"}},
        {"another owner took the overlay", Owner::calendar, true, "true", false, {}},
        {"the panel does not show the phase", std::nullopt, false, "true", false, {}},
        {"the core refuses", std::nullopt, true, "false", false, {"unavailable presentation_rejected"}},
        {"the request fails", std::nullopt, true, "", false, {"unavailable presentation_rejected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceDetectorRig rig;
        rig.followZoomInACall();
        // Without current metadata presentDetection() returns false before it reaches the overlay
        // or the core, and the cases that expect false would then pass for the wrong reason.
        ASSERT_TRUE(rig.detector->isApplicationMetadataCurrent());
        // The core keeps offering it when the overlay's change re-evaluates.
        rig.core.byKind["observe"] = presentationJSON(7);
        rig.overlay->otherOwner = c.otherOwner;
        rig.overlay->showsMeetingSoon = c.showsMeetingSoon;
        rig.core.byKind["presented"] =
            c.presented.empty() ? scripted_core::failure() : scripted_core::Answer(c.presented);
        EXPECT_EQ(rig.detector->presentDetection({7, 1, 300'000}), c.result);
        // The request goes out in every case, even when another owner has the overlay, so the
        // overlay's state decides only about the usage episode and the result.
        EXPECT_EQ(rig.sentOf("presented").size(), 1u);
        EXPECT_EQ(rig.usage, c.usage);
        // Episode and presentation are separate state. When another owner took the overlay or the
        // phase is not shown, the core's "true" keeps the presentation, yet no episode opens and
        // no usage is reported.
        EXPECT_EQ(rig.detector->prompt().hasUsageEpisode(), c.result);
        // A refused presentation is taken down.
        EXPECT_EQ(rig.detector->prompt().presentation().has_value(), c.presented == "true");
    }
}

TEST(DetectionPrompt, NothingIsShownWhileMetadataIsNotCurrent) {
    WorkspaceDetectorRig rig;
    rig.followZoomInACall();
    rig.workspace->post(ports::WorkspaceNotification::applicationDidActivate);
    // Only the main executor runs here, so the metadata refresh set off by the activation stays
    // unfinished; settling the rig instead would make the metadata current again.
    rig.mainExecutor.runUntilIdle();
    ASSERT_FALSE(rig.detector->isApplicationMetadataCurrent());
    EXPECT_FALSE(rig.detector->presentDetection({7, 1, 300'000}));
    EXPECT_TRUE(rig.overlay->shown.empty());
    EXPECT_TRUE(rig.sentOf("presented").empty());
}

TEST(DetectionPrompt, ClosingSnoozesOnlyTheBarOnScreen) {
    WorkspaceDetectorRig rig;
    rig.followZoomInACall();
    rig.offer(7);
    rig.offer(8);  // a newer detection replaces the bar
    ASSERT_EQ(rig.overlay->shown.size(), 2u);
    // The old episode is closed as superseded before the new one opens, so each "shown" gets its
    // own ending.
    EXPECT_EQ(rig.usage, (std::vector<std::string>{"shown", "superseded", "shown"}));

    // A press belongs to the presentation its view was made for. This view was shown for token 7
    // while 8 is current, so nothing is sent.
    rig.overlay->shown[0].view.pressDismiss();  // the replaced bar
    EXPECT_TRUE(rig.sentOf("snooze").empty());

    // The core refuses the snooze: the bar stays.
    rig.core.byKind["snooze"] = std::string("false");
    rig.overlay->shown[1].view.pressDismiss();
    // The snooze document is requested only after the core accepts the snooze; a refusal ends with
    // this single request and leaves the presentation in place.
    EXPECT_EQ(rig.sentOf("snooze").size(), 1u);
    EXPECT_TRUE(rig.sentOf("snooze_document").empty());
    EXPECT_TRUE(rig.detector->prompt().presentation().has_value());

    rig.core.byKind["snooze"] = std::string("true");
    // The number of requests sent so far is also the index of the next one, which is how the
    // snooze is picked out further down.
    const auto before = rig.core.sent.size();
    rig.overlay->shown[1].view.pressDismiss();
    const auto kinds = rig.kindsSince(before);
    // At least two, since further requests may follow the closing; only the first two and their
    // order are fixed.
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], "snooze");
    EXPECT_EQ(kinds[1], "snooze_document");
    const support::JSON snooze = rig.core.sent[before];
    EXPECT_EQ(snooze["token"], 8);
    // Two time bases travel in one request: now_ms repeats the rig's uptime and wall_ms is
    // wall-clock time. Their values differ, so swapping them would fail here.
    EXPECT_EQ(snooze["now_ms"], rig.uptimeMs);
    EXPECT_EQ(snooze["wall_ms"], 1'767'225'600'000ULL);
    // There is one "dismissed" although the bar was pressed twice, because the refused attempt
    // reports no usage.
    EXPECT_EQ(rig.usage, (std::vector<std::string>{"shown", "superseded", "shown", "dismissed"}));
    EXPECT_FALSE(rig.detector->prompt().presentation().has_value());
    EXPECT_EQ(rig.overlay->owner, Owner::none);
    EXPECT_EQ(rig.overlay->ends.back(), "end");
}

TEST(DetectionPrompt, TakingNotesConfirmsRecordsAndReportsTheOutcome) {
    struct Case {
        std::string name;
        RecordResult result;
        // The core's scripted answer to a "retry" request. It has no bearing on the started case,
        // whose closing request is "dismiss".
        std::string retry;
        std::string finalKind;
        std::string outcome;
        bool stays;
    };
    const std::vector<Case> cases{
        {"started", RecordResult::started, "false", "dismiss", "recording_started", false},
        {"cancelled, offered again", RecordResult::cancelled, "true", "retry", "recording_cancelled", true},
        {"not ready", RecordResult::notReady, "false", "retry", "recording_not_ready", true},
        {"failed", RecordResult::failed, "false", "retry", "recording_failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceDetectorRig rig;
        rig.followZoomInACall();
        rig.offer(7);
        rig.core.byKind["retry"] = c.retry;
        const auto before = rig.core.sent.size();
        rig.overlay->shown[0].view.pressRecord();
        // The second press arrives while the first is still being confirmed and must not start a
        // second recording: recordCalls holds a single 7.
        rig.overlay->shown[0].view.pressRecord();  // a double click
        rig.settle();
        ASSERT_EQ(rig.recordCalls, (std::vector<std::uint64_t>{7}));
        // Once after the two refreshes, once more before recording.
        const auto confirmations = rig.sentOf("current");
        ASSERT_EQ(confirmations.size(), 2u);
        EXPECT_EQ(confirmations[1], (support::JSON{{"kind", "current"}, {"token", 7}}));
        // The record function is still pending at this point, so the click is reported on its own,
        // before any outcome is known.
        EXPECT_EQ(rig.usage, (std::vector<std::string>{"shown", "clicked take_notes"}));

        const auto beforeEnd = rig.core.sent.size();
        rig.recording.resume(c.result);
        rig.settle();
        EXPECT_EQ(rig.usage, (std::vector<std::string>{"shown", "clicked take_notes", c.outcome}));
        const auto kinds = rig.kindsSince(beforeEnd);
        ASSERT_FALSE(kinds.empty());
        // The request that ends the attempt has to come first and carry the same token; other
        // requests may follow it.
        EXPECT_EQ(kinds[0], c.finalKind);
        EXPECT_EQ(rig.core.sent[beforeEnd]["token"], 7);
        if (c.retry == "true") {
            // Offered again at once: a forced observation follows.
            EXPECT_NE(std::find(kinds.begin(), kinds.end(), "observe"), kinds.end());
        }
        // The bar also stays for "not ready" and "failed", where the core answers the retry with
        // false. Among these cases only a started recording removes it.
        EXPECT_EQ(rig.detector->prompt().presentation().has_value(), c.stays);
        (void)before;
    }
}

TEST(DetectionPrompt, NoRecordingWithoutFreshMetadataWithinASecond) {
    WorkspaceDetectorRig rig;
    rig.followZoomInACall();
    rig.offer(7);
    rig.overlay->shown[0].view.pressRecord();
    rig.mainExecutor.runUntilIdle();  // the metadata worker never answers
    // The rig keeps uptime and timer clock apart, so both are moved by the same second before the
    // main executor runs the expired wait.
    rig.uptimeMs += 1'000;
    rig.clock.advance(std::chrono::seconds(1));
    rig.mainExecutor.runUntilIdle();
    EXPECT_TRUE(rig.recordCalls.empty());
    EXPECT_TRUE(rig.sentOf("current").empty());
    // The click is not reported either: "clicked take_notes" appears only when the confirmation
    // has gone through.
    EXPECT_EQ(rig.usage, (std::vector<std::string>{"shown"}));
    // The late result changes nothing, and a new click can confirm.
    rig.settle();
    EXPECT_TRUE(rig.recordCalls.empty());
    // The timed-out attempt must have let go of its in-progress state, or this press would be
    // ignored like the second half of a double click.
    rig.overlay->shown[0].view.pressRecord();
    rig.settle();
    EXPECT_EQ(rig.recordCalls, (std::vector<std::uint64_t>{7}));
    // Ends the record call that is still waiting, so that no attempt is pending when the rig is
    // destroyed.
    rig.recording.resume(RecordResult::cancelled);
    rig.settle();
}

TEST(DetectionPrompt, TheCoreCanRefuseTheConfirmation) {
    WorkspaceDetectorRig rig;
    rig.followZoomInACall();
    rig.offer(7);
    // A refused confirmation stops the attempt before the record function runs, reports no click
    // and keeps the bar, so the user can press again.
    rig.core.byKind["current"] = std::string("false");
    rig.overlay->shown[0].view.pressRecord();
    rig.settle();
    EXPECT_TRUE(rig.recordCalls.empty());
    EXPECT_EQ(rig.usage, (std::vector<std::string>{"shown"}));
    EXPECT_TRUE(rig.detector->prompt().presentation().has_value());
}

TEST(DetectionPrompt, ThePressesOfAGoneDetectorDoNothing) {
    auto rig = std::make_unique<WorkspaceDetectorRig>();
    rig->followZoomInACall();
    rig->offer(7);
    // The view is copied, so its actions outlive the detector they were made for and must cope
    // with its absence.
    auto view = rig->overlay->shown[0].view;
    rig->detector.reset();
    // Work queued by the detector's destruction runs first; otherwise its requests could be
    // counted against the presses below.
    rig->settle();
    const auto sent = rig->core.sent.size();
    view.pressRecord();
    view.pressDismiss();
    rig->settle();
    EXPECT_EQ(rig->core.sent.size(), sent);
    EXPECT_TRUE(rig->recordCalls.empty());
}

}  // namespace norvalis::app::meeting_detection::detection_prompt_test
