/*
 * Checks the layer between a client on the main executor and the observation worker on its own
 * queue. Calls to observe, refresh and stop are handed to the worker as cycles, and results come
 * back through the main executor, where handlers and completions run. The rig keeps the two
 * executors apart and writes activity, diagnostics and usage into a single log, so the tests can
 * check on which side something happens and in what order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/meeting_detection/meeting_microphone_activity_monitor.hpp"
#include "observation_fixture.hpp"

namespace norvalis::app::meeting_detection::monitor_test {

using namespace std::chrono_literals;
using namespace observation_fixture;
using D = observability::MeetingDetectionDiagnostic;
using R = observability::VelmoraNorvalisReminderReason;

// The monitor's main executor is its own manual executor, so the tests see
// exactly what reaches the worker's queue and what comes back.
struct MonitorRig : Scene {
    // Kept apart from the executor that runs the worker's queue and declared before the monitor,
    // which takes it on construction.
    testing::ManualExecutor mainExecutor;
    std::vector<std::string> log;
    std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor> monitor =
        CoreAudioMeetingMicrophoneActivityMonitor::create(
            mainExecutor.executor(), queue, hardware,
            [this](D diagnostic) { log.push_back("diagnostic " + std::string(wireName(diagnostic))); },
            [this](const observability::VelmoraNorvalisReminderEvent& event) {
                log.push_back("usage " + event.outcomeAttributes().at("outcome"));
            },
            sleep());

    MonitorRig() { addZoomFamily(*hardware); }
    // Releasing the monitor leaves work for the worker, which is run here while the log and the
    // main executor still exist.
    ~MonitorRig() {
        monitor.reset();
        settle();
    }

    // Work on one side can post to the other, so both are drained in turn until a full round runs
    // nothing. The sum drains both sides in each round, where a short-circuiting condition could
    // skip the second.
    void settle() {
        while (executor.runUntilIdle() + mainExecutor.runUntilIdle() > 0) {
        }
    }
    MeetingMicrophoneActivityMonitoring::ActivityHandler recorder(std::string name) {
        // The name is copied because the handler outlives the call. An empty optional is logged as
        // "undetermined", which keeps it distinct from a microphone known to be off.
        return [this, name](std::optional<bool> active) {
            log.push_back(name + " " + (active ? (*active ? "true" : "false") : "undetermined"));
        };
    }
    MeetingMicrophoneActivityMonitoring::RefreshCompletion completion(std::string name) { return recorder(name); }
};

TEST(MicrophoneActivityMonitor, RefreshWhileIdleCompletesAtOnceWithoutTheWorker) {
    MonitorRig rig;
    rig.monitor->refresh(rig.completion("refresh"));
    EXPECT_EQ(rig.log, (std::vector<std::string>{"refresh undetermined"}));
    // A count of 0 shows that no task was even queued for the worker.
    EXPECT_EQ(rig.executor.runUntilIdle(), 0u);
    EXPECT_EQ(rig.hardware->hardwareCalls(), 0);
}

TEST(MicrophoneActivityMonitor, ObserveDeliversActivityAndOutputOnTheMainExecutor) {
    MonitorRig rig;
    rig.monitor->observe(zoomApplication, rig.recorder("zoom"));
    EXPECT_EQ(rig.hardware->hardwareCalls(), 0);  // nothing on the caller's thread
    rig.executor.runUntilIdle();
    // The worker has finished its cycle, but its result still waits on the main executor and must
    // not reach the handler from here.
    EXPECT_TRUE(rig.log.empty());
    rig.mainExecutor.runUntilIdle();
    EXPECT_EQ(rig.log, (std::vector<std::string>{"zoom false"}));
    EXPECT_EQ(rig.monitor->outputActive(), true);

    // Setting the flag changes only what a read returns. The worker hears of it through the
    // notification fired next.
    rig.hardware->setFlag(10, sel::runningInput, 1);
    rig.hardware->fire(10, sel::runningInput);
    rig.settle();
    EXPECT_EQ(rig.log.back(), "zoom true");
    EXPECT_EQ(rig.monitor->continuityRevision(), 1u);

    // A second observe while observing is ignored.
    rig.monitor->observe(MeetingDetectionApplication{1, "org.mozilla.firefox", {}, {}}, rig.recorder("firefox"));
    rig.settle();
    // A second start would have read the process list again.
    EXPECT_EQ(rig.hardware->processListReads(), 1);

    // Degraded observation goes to the two sinks, not to the handler.
    rig.hardware->failProcessList(true);
    rig.hardware->fire(1, sel::processList);
    rig.settle();
    // The handler learns only that activity is now undetermined. The cause goes to the diagnostic
    // and usage sinks, after the activity.
    EXPECT_EQ(rig.log, (std::vector<std::string>{"zoom false", "zoom true", "zoom undetermined",
                                                 "diagnostic catalog-unavailable", "usage unavailable"}));
    EXPECT_EQ(rig.monitor->outputActive(), std::nullopt);

    // After stop the revisions stay and nothing more arrives.
    rig.monitor->stop();
    rig.hardware->failProcessList(false);
    // The list is readable again and a recovery attempt would fall within these 10 s, so the
    // silence shows that stop also ended the pending recovery.
    rig.clock.advance(10s);
    rig.settle();
    EXPECT_EQ(rig.monitor->outputActive(), std::nullopt);
    EXPECT_EQ(rig.monitor->continuityRevision(), 1u);
    EXPECT_EQ(rig.log.size(), 5u);
    EXPECT_EQ(rig.hardware->listenerCount(), 0u);
}

TEST(MicrophoneActivityMonitor, ObserveStopObserveWhileACycleIsInFlightStartsOnlyTheLast) {
    MonitorRig rig;
    // The input flag is already 1, so the first cycle for this application reports true without
    // any notification.
    rig.hardware->setObject(20, {7000, "org.mozilla.firefox", {}, {}, 1, 0});
    const MeetingDetectionApplication firefox{7000, "org.mozilla.firefox", {}, {}};
    rig.monitor->observe(zoomApplication, rig.recorder("A"));
    rig.settle();
    const int reads = rig.hardware->processListReads();
    rig.log.clear();
    rig.monitor->stop();  // this cycle is in flight while the rest arrive
    rig.monitor->observe(zoomApplication, rig.recorder("A2"));
    rig.monitor->stop();
    rig.monitor->observe(firefox, rig.recorder("B"));
    rig.settle();
    // One more read of the process list means that the start for "A2" never reached the worker. It
    // was replaced while the stop cycle was in flight, and its handler is not called either.
    EXPECT_EQ(rig.hardware->processListReads(), reads + 1);
    EXPECT_EQ(rig.log, (std::vector<std::string>{"B true"}));
    EXPECT_EQ(rig.hardware->listenerCount(20, sel::runningInput), 1u);
    EXPECT_EQ(rig.hardware->listenerCount(10, sel::runningInput), 0u);
}

TEST(MicrophoneActivityMonitor, EveryRefreshCompletionIsCalledExactlyOnce) {
    MonitorRig rig;
    rig.monitor->observe(zoomApplication, rig.recorder("zoom"));
    rig.settle();
    rig.log.clear();

    // Three refreshes while a cycle is in flight: one cycle, call order,
    // the same value.
    rig.hardware->setFlag(10, sel::runningInput, 1);
    rig.monitor->refresh(rig.completion("r1"));
    rig.monitor->refresh(rig.completion("r2"));
    rig.monitor->refresh(rig.completion("r3"));
    rig.settle();
    EXPECT_EQ(rig.log, (std::vector<std::string>{"r1 true", "r2 true", "r3 true"}));
    rig.log.clear();

    // A refresh travelling with a cycle, one waiting, then stop: the waiting
    // one at once, the travelling one when its stale cycle returns.
    rig.monitor->refresh(rig.completion("travelling"));
    rig.monitor->refresh(rig.completion("waiting"));
    rig.monitor->stop();
    // Checked before anything is drained: the waiting completion runs inside the call to stop.
    EXPECT_EQ(rig.log, (std::vector<std::string>{"waiting undetermined"}));
    rig.settle();
    EXPECT_EQ(rig.log, (std::vector<std::string>{"waiting undetermined", "travelling undetermined"}));
}

TEST(MicrophoneActivityMonitor, ReleasingTheMonitorStopsTheWorker) {
    MonitorRig rig;
    rig.monitor->observe(zoomApplication, rig.recorder("zoom"));
    rig.settle();
    // Two listeners belong to the audio system, for the process list and for restarts, and each of
    // the two family processes has one for input and one for output: 2 + 2 * 2 = 6.
    EXPECT_EQ(rig.hardware->listenerCount(), 6u);
    // No stop comes first, so the release alone has to remove the listeners.
    rig.monitor.reset();
    rig.settle();
    EXPECT_EQ(rig.hardware->listenerCount(), 0u);
}

}  // namespace norvalis::app::meeting_detection::monitor_test
