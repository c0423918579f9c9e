// The meeting detector with a request function that records payloads and
// scripts the core's answers; the frontmost application is a scripted
// reader resolved through the real metadata coordinator.

#include "norvalis/app/meeting_detection/meeting_detector.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detection_prompt_surface.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "recorded_overlay.hpp"
#include "scripted_application.hpp"
#include "scripted_core.hpp"
#include "snooze_fixture.hpp"

namespace norvalis::app::meeting_detection::detector_test {

using namespace scripted_core;
using scripted_application::ScriptedApplication;
using D = observability::MeetingDetectionDiagnostic;
using W = MeetingDetector::WorkspaceNotification;

// In the tests below zoom counts as a meeting application, reported to the core as provider 1, and
// terminal as none, reported as provider null. Both leave the last two fields empty, so they
// differ only in process id and bundle id.
const MeetingDetectionApplication zoom{4242, "us.zoom.xos", std::nullopt, std::nullopt};
const MeetingDetectionApplication terminal{5151, "org.gnome.Terminal", std::nullopt, std::nullopt};

// One manual executor serves as the detector's main executor and as both executors of the metadata
// coordinator. Posted work therefore waits until a test drains it, and a test can look at the
// state before and after. The clock takes a pointer to the executor, so it has to be declared
// after it.
struct DetectorRig {
    testing::ManualExecutor executor;
    testing::VirtualClock clock{&executor};
    ScriptedCore core;
    std::vector<std::string> diagnostics;
    std::vector<std::string> usage;
    std::vector<std::uint64_t> presented;
    // The detector gets this through a callback that reads the member on each call, so a test
    // changes the frontmost application by assigning a new reader and then sending a notification.
    // A null pointer stands for nothing in front.
    std::shared_ptr<ScriptedApplication> frontmost =
        std::make_shared<ScriptedApplication>(1, ports::MeetingApplicationRunning{zoom});
    std::shared_ptr<recorded_overlay::RecordedOverlay> overlay = std::make_shared<recorded_overlay::RecordedOverlay>();
    std::shared_ptr<MeetingDetector> detector;

    DetectorRig() {
        // A JSON null is a valid answer that presents nothing, so a test that scripts no answer of
        // its own sees neither a failure nor a prompt.
        core.standing = std::string("null");
        core.byKind["presented"] = std::string("true");
        MeetingDetector::Options options;
        options.main = executor.executor();
        options.diagnostic = [this](D d) { diagnostics.emplace_back(wireName(d)); };
        // Each event is flattened to its outcome and reason, for example "unavailable
        // request_failed", so a streak of failures and its recovery compare as plain strings.
        options.usage = [this](const observability::VelmoraNorvalisReminderEvent& event) {
            auto attributes = event.outcomeAttributes();
            usage.push_back(attributes["outcome"] + " " + attributes["reason"]);
        };
        options.foregroundApplication = [this] { return frontmost; };
        // The clock is passed through an aliasing shared_ptr with an empty owner, so releasing the
        // pointer deletes nothing. The rig keeps ownership and its clock has to outlive the
        // coordinator.
        options.metadataCoordinator = MeetingApplicationMetadataCoordinator::create(
            executor.executor(), executor.executor(), std::shared_ptr<ports::Clock>(std::shared_ptr<void>(), &clock));
        options.request = core.function();
        options.overlaySurfaceFree = [] { return true; };
        // Both time sources stand still, so no outcome in these tests depends on how long they
        // run.
        options.now = [] { return std::uint64_t(1000); };
        options.wallNow = [] { return std::uint64_t(1'767'225'600'000); };
        options.overlay = overlay;
        // The token is read from the prompt at the moment the overlay is shown, which proves that
        // the presentation is already set by then. A 0 in the list would mean that the overlay
        // came up without one.
        overlay->onShown = [this](const recorded_overlay::RecordedOverlay::Shown&) {
            presented.push_back(detector->prompt().presentation() ? detector->prompt().presentation()->token : 0);
        };
        detector = MeetingDetector::create(std::move(options));
        // No snooze file in these tests: detection arms at once.
        detector->restoreSnoozes(std::optional<std::string>());
        detector->setRecordingAvailable(true);
    }
    // The detector goes first and the queue is drained afterwards, while the clock, the core and
    // the logs that the callbacks write to still exist. Work left in the queue thus meets a
    // released detector but a living rig.
    ~DetectorRig() {
        detector.reset();
        executor.runUntilIdle();
    }
    // The core also receives payloads of other kinds, so tests that check what was observed filter
    // here. Callers use back() on the result and need at least one observe to have been sent
    // before.
    std::vector<support::JSON> observes() const {
        std::vector<support::JSON> out;
        for (const auto& payload : core.sent) {
            if (payload["kind"] == "observe") out.push_back(payload);
        }
        return out;
    }
};

TEST(MeetingDetector, ScopeChangesAreReportedAndAlwaysTellTheCore) {
    // The steps of a case run on one detector, because what a scope change reports depends on the
    // scope before it.
    struct Step {
        std::optional<std::string> scope;
        std::vector<std::string> diagnostics;
        bool sends;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // In the first case the missing scope is reported but not sent, since the core knows of none
    // yet. Setting "s" is sent, repeating it does nothing, and taking it away is sent as a null
    // scope. In the second case the move from "s" to "t" reports scope-enabled again but not
    // presentation-blocked.
    const std::vector<Case> cases{
        {"first without a scope",
         {{std::nullopt, {"scope-unavailable"}, false},
          {"s", {"scope-enabled", "presentation-blocked"}, true},
          {"s", {}, false},
          {std::nullopt, {"scope-disabled"}, true}}},
        {"first with a scope",
         {{"s", {"scope-enabled", "presentation-blocked"}, true}, {"t", {"scope-enabled"}, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetectorRig rig;
        rig.frontmost = nullptr;  // nothing in front: no application is followed
        for (const auto& step : c.steps) {
            rig.diagnostics.clear();
            // The count taken before the step doubles as the index of the first payload that the
            // step sends.
            const auto before = rig.core.sent.size();
            rig.detector->setScope(step.scope);
            rig.executor.runUntilIdle();
            EXPECT_EQ(rig.diagnostics, step.diagnostics);
            EXPECT_EQ(rig.core.sent.size() > before, step.sends);
            if (step.sends) {
                const support::JSON& sent = rig.core.sent[before];
                // A removed scope has to reach the core as an explicit null and not as a missing
                // field or an empty string.
                EXPECT_EQ(sent["scope"], step.scope ? support::JSON(*step.scope) : support::JSON(nullptr));
                EXPECT_EQ(sent["available"], false);
                EXPECT_EQ(sent["identity"], 0);
            }
        }
    }
}

TEST(MeetingDetector, FailedObservesAreReportedOncePerStreak) {
    DetectorRig rig;
    rig.core.standing = failure();
    rig.detector->setScope("s");
    rig.executor.runUntilIdle();
    rig.detector->evaluate(false, true);
    // The diagnostic comes with each failed request, here at least once for setScope and once for
    // evaluate, while the usage event comes once for the whole streak.
    EXPECT_GE(std::count(rig.diagnostics.begin(), rig.diagnostics.end(), "request-failed"), 2);
    EXPECT_EQ(rig.usage, (std::vector<std::string>{"unavailable request_failed"}));

    // An answer that is neither null nor a presentation is a failure too.
    rig.core.standing = std::string(R"({"token":1,"provider":1})");
    // This answer lacks the duration_ms of the one accepted in the next test. It counts as a
    // failure and continues the running streak, so the usage list stays at one entry.
    rig.detector->evaluate(false, true);
    EXPECT_EQ(rig.usage.size(), 1u);

    rig.core.standing = std::string("null");
    rig.detector->evaluate(false, true);
    rig.detector->evaluate(false, true);
    // Two good answers follow the streak, but only the first of them ends it, so there is one
    // recovered entry.
    EXPECT_EQ(rig.usage, (std::vector<std::string>{"unavailable request_failed", "recovered request_failed"}));
}

TEST(MeetingDetector, ProviderTransitionsAndTheRecordingContext) {
    DetectorRig rig;
    // A complete presentation answer: its token 7 is what the overlay shows and what a recording
    // context has to name.
    rig.core.standing = std::string(R"({"token":7,"provider":1,"duration_ms":300000})");
    rig.detector->setScope("s");
    rig.executor.runUntilIdle();
    ASSERT_TRUE(rig.detector->application().has_value());
    EXPECT_EQ(rig.presented, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(std::count(rig.diagnostics.begin(), rig.diagnostics.end(), "foreground-supported"), 1);

    // The context binds only the detection on screen.
    EXPECT_FALSE(rig.detector->beginRecordingContext(8));
    EXPECT_TRUE(rig.detector->beginRecordingContext(7));
    EXPECT_TRUE(rig.detector->isRecordingContextCurrent(7));
    // Clearing with a token other than the bound one must leave the context alone, or a late call
    // for an old detection would end the current one.
    rig.detector->clearRecordingContext(8);
    EXPECT_TRUE(rig.detector->isRecordingContextCurrent(7));

    // The followed application quits: the context is no longer current and
    // the application is let go.
    rig.frontmost->terminate();
    // The notification names no application, so the detector has to ask its reader, which must
    // already answer as terminated at this point.
    rig.detector->handleWorkspaceNotification(W::applicationDidTerminate);
    rig.executor.runUntilIdle();
    EXPECT_FALSE(rig.detector->isRecordingContextCurrent(7));
    EXPECT_FALSE(rig.detector->application().has_value());
    rig.detector->clearRecordingContext(7);

    // Another meeting application comes to the front, then one that is none:
    // the provider goes away once, reported once, with identity 0.
    rig.frontmost = std::make_shared<ScriptedApplication>(2, ports::MeetingApplicationRunning{zoom});
    rig.detector->handleWorkspaceNotification(W::applicationDidActivate);
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.observes().back()["provider"], 1);
    // Emptied here so that the count below covers only the switch to the terminal.
    rig.diagnostics.clear();
    rig.frontmost = std::make_shared<ScriptedApplication>(3, ports::MeetingApplicationRunning{terminal});
    rig.detector->handleWorkspaceNotification(W::applicationDidActivate);
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.observes().back()["provider"], nullptr);
    EXPECT_EQ(rig.observes().back()["identity"], 0);
    EXPECT_EQ(std::count(rig.diagnostics.begin(), rig.diagnostics.end(), "foreground-unsupported"), 1);
}

TEST(MeetingDetector, TheIdentityIsStableWithinARunAndCoversEveryField) {
    const auto launched = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
    const MeetingDetectionApplication base{4242, "us.zoom.xos", std::nullopt, launched};
    const std::uint64_t identity = meetingApplicationIdentity(base);
    EXPECT_EQ(meetingApplicationIdentity(base), identity);
    // No application maps to 0, the same identity that the payloads carry when nothing is
    // followed.
    EXPECT_EQ(meetingApplicationIdentity(std::nullopt), 0u);
    // Each entry departs from the base in one place: the process id, one letter of the bundle id,
    // a missing launch time, and a launch time one second later. The last one tells apart two runs
    // that were given the same process id.
    const std::vector<MeetingDetectionApplication> others{
        {4243, "us.zoom.xos", std::nullopt, launched},
        {4242, "us.zoom.xoz", std::nullopt, launched},
        {4242, "us.zoom.xos", std::nullopt, std::nullopt},
        {4242, "us.zoom.xos", std::nullopt, launched + std::chrono::seconds(1)},
    };
    for (const auto& other : others) EXPECT_NE(meetingApplicationIdentity(other), identity);
}

// The detector is taken by value, so the coroutine frame keeps it alive while the flush is
// suspended. The flag is a bare pointer and has to outlive the coroutine, which the test ensures
// by draining the executor before it returns.
runtime::Async<void> flushDetector(std::shared_ptr<MeetingDetector> detector, bool* done) {
    co_await detector->flush();
    *done = true;
}

TEST(MeetingDetector, TheSnoozeLoadArmsAndFlushWaitsForTheLastWrite) {
    snooze_fixture::SnoozeRig snoozes;
    MeetingDetector::Options options;
    options.main = snoozes.executor.executor();
    options.snoozePersistence = snoozes.persistence;
    options.now = [] { return std::uint64_t(1000); };
    options.wallNow = [] { return std::uint64_t(1'767'225'600'000); };
    auto detector = MeetingDetector::create(std::move(options));
    // Unlike the rig above, this test never calls restoreSnoozes: with a persistence given, the
    // detector loads by itself, and that load is still queued here.
    EXPECT_FALSE(detector->snoozesReady());
    snoozes.executor.runUntilIdle();
    EXPECT_TRUE(detector->snoozesReady());  // no stored file

    snoozes.persistence->save(R"({"snoozes":[],"version":1})");
    // The write counts as running from the call to save on, before the executor has done any of
    // it, so a flush started now has something to wait for.
    EXPECT_TRUE(detector->isSnoozePersistenceWriting());
    bool done = false;
    runtime::spawnDetached(snoozes.executor.executor(), flushDetector(detector, &done));
    // The flush never ends before the document is on disk.
    while (snoozes.executor.runOne()) {
        if (done) {
            EXPECT_EQ(snooze_fixture::readFile(snoozes.root.file()), R"({"snoozes":[],"version":1})");
        }
    }
    // Without this the check inside the loop could pass by never being reached.
    EXPECT_TRUE(done);
    EXPECT_FALSE(detector->isSnoozePersistenceWriting());
    EXPECT_EQ(snooze_fixture::readFile(snoozes.root.file()), R"({"snoozes":[],"version":1})");
}

}  // namespace norvalis::app::meeting_detection::detector_test
