// Following the frontmost application, quiet retention and the re-check
// timer, on the fake workspace with the manual executor and the virtual
// clock.

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "workspace_detector_rig.hpp"

namespace norvalis::app::meeting_detection::foreground_tracking_test {

using namespace workspace_rig;
using W = ports::WorkspaceNotification;

TEST(ForegroundTracking, TheWorkspaceIsObservedFromTheFirstScopeUntilTheDetectorStops) {
    WorkspaceDetectorRig rig;
    EXPECT_TRUE(rig.workspace->observedNames().empty());
    rig.detector->setScope("s");
    rig.settle();
    EXPECT_EQ(rig.workspace->observedNames(),
              (std::vector<W>{W::applicationDidActivate, W::applicationDidTerminate, W::sessionDidResignActive,
                              W::sessionDidBecomeActive, W::systemWillSleep, W::systemDidWake, W::screensDidSleep,
                              W::screensDidWake}));
    rig.detector->setScope("t");
    EXPECT_EQ(rig.workspace->observedNames().size(), 8u);
    rig.detector->resetRecordingContext();
    EXPECT_TRUE(rig.workspace->observedNames().empty());
}

TEST(ForegroundTracking, AnotherApplicationInFrontDropsOrRetainsTheFollowedOne) {
    struct Case {
        std::string name;
        ports::MeetingApplicationMetadataSnapshot front;
        std::string needsQuiet;
        bool asksTheCore;
        support::JSON provider;
        bool retained;
    };
    auto running = [](std::string identifier, int pid) {
        return ports::MeetingApplicationRunning{{pid, std::move(identifier), std::nullopt, std::nullopt}};
    };
    const std::vector<Case> cases{
        {"an ordinary application, quiet not needed", running("org.gnome.Terminal", 5151), "false", true, nullptr,
         false},
        {"an ordinary application, the core refuses", running("org.gnome.Terminal", 5151), "1", true, nullptr, false},
        {"an ordinary application, quiet needed", running("org.gnome.Terminal", 5151), "true", true, 1, true},
        {"the lock screen", running("com.apple.loginwindow", 0), "true", false, nullptr, false},
        {"the screen saver", running("com.apple.ScreenSaver.Engine", 0), "true", false, nullptr, false},
        {"another meeting application", running("com.microsoft.teams", 6161), "true", false, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceDetectorRig rig;
        rig.followZoomInACall();
        ASSERT_EQ(rig.detector->application(), zoomApplication);
        const auto zoomIdentity = meetingApplicationIdentity(zoomApplication);
        rig.core.byKind["needs_quiet"] = c.needsQuiet;
        rig.bringToFront(std::make_shared<ScriptedApplication>(7, c.front));

        const auto asked = rig.sentOf("needs_quiet");
        EXPECT_EQ(asked.size(), c.asksTheCore ? 1u : 0u);
        if (!asked.empty()) {
            EXPECT_EQ(asked[0]["identity"], zoomIdentity);
        }
        EXPECT_EQ(rig.detector->retainingForQuiet(), c.retained);
        const support::JSON last = rig.sentOf("observe").back();
        EXPECT_EQ(last["provider"], c.provider);
        EXPECT_EQ(last["available"], c.provider == 2);
        if (c.retained) {
            // Kept while quiet is needed, but not in front: an active
            // microphone is reported as unknown.
            EXPECT_EQ(last["identity"], zoomIdentity);
            EXPECT_EQ(last["microphone_active"], nullptr);
        } else if (c.provider.is_null()) {
            EXPECT_EQ(last["identity"], 0);
        }
    }
}

TEST(ForegroundTracking, AnActivationTellsTheCoreAtOnceBeforeTheFrontIsKnown) {
    WorkspaceDetectorRig rig;
    rig.followZoomInACall();
    ASSERT_EQ(rig.sentOf("observe").back()["available"], true);
    const auto before = rig.core.sent.size();
    rig.workspace->frontmost =
        std::make_shared<ScriptedApplication>(5, ports::MeetingApplicationRunning{terminalApplication});
    rig.workspace->post(W::applicationDidActivate);
    rig.mainExecutor.runUntilIdle();  // the metadata worker has not run
    ASSERT_GT(rig.core.sent.size(), before);
    EXPECT_EQ(rig.core.sent[before]["kind"], "observe");
    EXPECT_EQ(rig.core.sent[before]["available"], false);
    EXPECT_EQ(rig.core.sent[before]["provider"], 1);
    EXPECT_FALSE(rig.detector->isApplicationMetadataCurrent());
    rig.settle();
    EXPECT_FALSE(rig.detector->application().has_value());
}

TEST(ForegroundTracking, AsleepOrInactiveTheDetectorLetsGoUntilItWakes) {
    struct Case {
        W sleep;
        W wake;
    };
    const std::vector<Case> cases{{W::screensDidSleep, W::screensDidWake},
                                  {W::systemWillSleep, W::systemDidWake},
                                  {W::sessionDidResignActive, W::sessionDidBecomeActive}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.sleep));
        WorkspaceDetectorRig rig;
        rig.followZoomInACall();
        ASSERT_TRUE(rig.detector->application().has_value());
        rig.workspace->post(c.sleep);
        rig.settle();
        EXPECT_FALSE(rig.detector->application().has_value());
        EXPECT_EQ(rig.sentOf("observe").back()["provider"], nullptr);
        // Zoom is still in front, but every refresh lets go while asleep.
        rig.bringToFront(rig.zoom);
        EXPECT_FALSE(rig.detector->application().has_value());
        rig.workspace->post(c.wake);
        rig.settle();
        EXPECT_EQ(rig.detector->application(), zoomApplication);
        EXPECT_EQ(rig.sentOf("observe").back()["provider"], 1);
    }
}

TEST(ForegroundTracking, ATerminationIsIgnoredWhileNothingIsTracked) {
    WorkspaceDetectorRig rig;
    rig.workspace->frontmost =
        std::make_shared<ScriptedApplication>(5, ports::MeetingApplicationRunning{terminalApplication});
    rig.detector->setScope("s");
    rig.settle();
    const int reads = rig.zoom->reads.load();
    const auto sent = rig.core.sent.size();
    rig.workspace->post(W::applicationDidTerminate);
    rig.settle();
    EXPECT_EQ(rig.core.sent.size(), sent);
    EXPECT_EQ(rig.zoom->reads.load(), reads);
}

TEST(ForegroundTracking, AChangeOfTheOutputInterruptsQuietAndForcesAnObservation) {
    WorkspaceDetectorRig rig;
    rig.followZoomInACall();
    const auto before = rig.core.sent.size();
    // Zoom's helper starts playing: the followed application's output moved.
    rig.hardware->setFlag(11, sel::runningOutput, 0);
    rig.hardware->fire(11, sel::runningOutput);
    rig.settle();
    const auto kinds = rig.kindsSince(before);
    const auto interrupt = std::find(kinds.begin(), kinds.end(), "interrupt_quiet");
    ASSERT_NE(interrupt, kinds.end());
    EXPECT_NE(std::find(interrupt, kinds.end(), "observe"), kinds.end());
}

TEST(CheckScheduling, OneTimerFollowsTheCoresNextCheck) {
    WorkspaceDetectorRig rig;
    rig.detector->setScope("s");
    rig.settle();

    // The same time twice: armed once, left alone the second time.
    rig.core.byKind["next_check"] = std::string("20000");
    rig.detector->scheduleNextCheck();
    ASSERT_EQ(rig.detector->recheck().scheduledAt(), 20000u);
    const auto generation = rig.detector->recheck().generation();
    rig.detector->scheduleNextCheck();
    EXPECT_EQ(rig.detector->recheck().generation(), generation);
    rig.settle();
    EXPECT_EQ(rig.clock.sleeperCount(), 1u);

    // It fires at its time, not before: the frontmost application is read
    // again.
    rig.core.byKind["next_check"] = std::string("null");
    int reads = rig.zoom->reads.load();
    rig.advance(9'999);
    EXPECT_EQ(rig.zoom->reads.load(), reads);
    EXPECT_EQ(rig.detector->recheck().scheduledAt(), 20000u);
    rig.advance(1);
    EXPECT_GT(rig.zoom->reads.load(), reads);
    EXPECT_FALSE(rig.detector->recheck().scheduledAt().has_value());

    // A time already past fires on the next turn.
    rig.core.byKind["next_check"] = std::to_string(rig.uptimeMs - 5'000);
    rig.detector->scheduleNextCheck();
    rig.core.byKind["next_check"] = std::string("null");
    reads = rig.zoom->reads.load();
    rig.settle();
    EXPECT_GT(rig.zoom->reads.load(), reads);

    // Null, a negative or fractional number, or a failed request cancel.
    for (const std::string answer : {"null", "-1", "1.5e4", "\"20000\""}) {
        SCOPED_TRACE(answer);
        rig.core.byKind["next_check"] = std::string("40000");
        rig.detector->scheduleNextCheck();
        ASSERT_TRUE(rig.detector->recheck().scheduledAt().has_value());
        rig.core.byKind["next_check"] = answer;
        rig.detector->scheduleNextCheck();
        EXPECT_FALSE(rig.detector->recheck().scheduledAt().has_value());
    }
    rig.core.byKind["next_check"] = std::string("40000");
    rig.detector->scheduleNextCheck();
    rig.core.byKind["next_check"] = scripted_core::failure();
    rig.detector->scheduleNextCheck();
    EXPECT_FALSE(rig.detector->recheck().scheduledAt().has_value());
    rig.settle();
    EXPECT_EQ(rig.clock.sleeperCount(), 0u);
}

TEST(CheckScheduling, AStoppedDetectorFiresNothingLater) {
    WorkspaceDetectorRig rig;
    rig.detector->setScope("s");
    rig.settle();
    rig.core.byKind["next_check"] = std::string("20000");
    rig.detector->scheduleNextCheck();
    rig.detector->resetRecordingContext();
    EXPECT_FALSE(rig.detector->recheck().scheduledAt().has_value());
    const int reads = rig.zoom->reads.load();
    rig.advance(60'000);
    EXPECT_EQ(rig.zoom->reads.load(), reads);
}

TEST(CheckScheduling, ARetainedApplicationIsAskedAgainBeforeTheNextCheck) {
    WorkspaceDetectorRig rig;
    rig.followZoomInACall();
    rig.core.byKind["needs_quiet"] = std::string("true");
    rig.bringToFront(std::make_shared<ScriptedApplication>(5, ports::MeetingApplicationRunning{terminalApplication}));
    ASSERT_TRUE(rig.detector->retainingForQuiet());

    // Still needed: the next check is asked for.
    rig.core.byKind["next_check"] = std::string("30000");
    auto before = rig.core.sent.size();
    rig.detector->scheduleNextCheck();
    EXPECT_EQ(rig.kindsSince(before), (std::vector<std::string>{"needs_quiet", "next_check"}));

    // No longer needed: no "next_check" that time; the refresh that follows
    // drops the application.
    rig.core.byKind["needs_quiet"] = std::string("false");
    before = rig.core.sent.size();
    rig.detector->scheduleNextCheck();
    const auto kinds = rig.kindsSince(before);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds[0], "needs_quiet");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "next_check"), 0);
    rig.settle();
    EXPECT_FALSE(rig.detector->application().has_value());
    EXPECT_FALSE(rig.detector->retainingForQuiet());
    EXPECT_EQ(rig.sentOf("observe").back()["provider"], nullptr);
}

TEST(CheckScheduling, SleepDurationsSaturateInsteadOfOverflowing) {
    using ns = std::chrono::nanoseconds;
    struct Case {
        std::uint64_t milliseconds;
        ns expected;
    };
    const std::vector<Case> cases{
        {0, ns(0)},
        {1, ns(1'000'000)},
        {9'223'372'036'854, ns(9'223'372'036'854'000'000)},
        {9'223'372'036'855, ns::max()},
        {9'223'372'036'854'775'807ULL, ns::max()},
        {std::numeric_limits<std::uint64_t>::max(), ns::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        EXPECT_EQ(DetectionRecheckTimer::sleepDuration(c.milliseconds), c.expected);
    }
}

}  // namespace norvalis::app::meeting_detection::foreground_tracking_test
