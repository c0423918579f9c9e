/*
 * Checks how the worker turns the audio system's process list, flags and notifications into a
 * stream of events. Starting it builds a catalog of the application's processes with listeners on
 * them, and later notifications are gathered into drains that publish activity with two revision
 * numbers. When the catalog is incomplete, the worker reports the issue and retries after 250 ms,
 * 1 s and 3 s on the virtual clock. The worker is used only from its queue, so the rig posts each
 * call there and drains the executor before a test compares the events.
 */
#include <vector>

#include <gtest/gtest.h>

#include "observation_fixture.hpp"

namespace norvalis::app::meeting_detection::worker_test {

using namespace std::chrono_literals;
using namespace observation_fixture;
using Worker = MeetingMicrophoneObservationWorker;
using Activity = Worker::Activity;
using D = observability::MeetingDetectionDiagnostic;
using R = observability::VelmoraNorvalisReminderReason;

struct WorkerRig : Scene {
    std::shared_ptr<Worker> worker = Worker::create(queue, hardware, sleep());
    std::vector<Worker::Event> events;

    WorkerRig() { addZoomFamily(*hardware); }
    // The stop has to run on the worker's queue like any other call. The final drain comes while
    // the event list that the sink writes to still exists.
    ~WorkerRig() {
        onQueue([&] { worker->stop(); });
        worker.reset();
        executor.runUntilIdle();
    }

    template <class F>
    void onQueue(F body) {
        // The body has run by the time this returns, so callers may capture locals by reference
        // and read their results on the next line.
        queue.post(std::move(body));
        executor.runUntilIdle();
    }
    void start() {
        onQueue(
            [&] { worker->start(zoomApplication, [this](const Worker::Event& event) { events.push_back(event); }); });
    }
    // Taking the events also empties the list, so each comparison covers only what happened since
    // the last one.
    std::vector<Worker::Event> take() { return std::exchange(events, {}); }
};

Worker::Event diag(D diagnostic) { return diagnostic; }
Worker::Event unavailable(R reason) {
    return observability::VelmoraNorvalisReminderEvent{observability::reminder_event::Unavailable{reason}};
}
Worker::Event recovered(R reason) {
    return observability::VelmoraNorvalisReminderEvent{observability::reminder_event::Recovered{reason}};
}
// The arguments are microphone activity, output activity, input revision and output revision. For
// example (true, true, 1, 0) means that both are active and one drain of input notifications has
// been counted.
Worker::Event activity(std::optional<bool> mic, std::optional<bool> out, std::uint64_t in, std::uint64_t outRev) {
    return Activity{mic, out, in, outRev};
}

TEST(MicrophoneObservationWorker, StartReportsFamilyActivityAndABurstOfFlagChangesSharesOneDrain) {
    WorkerRig rig;
    rig.start();
    EXPECT_EQ(rig.take(), (std::vector<Worker::Event>{activity(false, true, 0, 0)}));
    EXPECT_EQ(rig.hardware->listenerCount(10, sel::runningInput), 1u);
    EXPECT_EQ(rig.hardware->listenerCount(11, sel::runningOutput), 1u);
    EXPECT_EQ(rig.hardware->listenerCount(1, sel::processList), 1u);
    EXPECT_EQ(rig.hardware->listenerCount(1, sel::serviceRestarted), 1u);

    rig.hardware->setFlag(10, sel::runningInput, 1);
    // The result is the number of listeners reached. Both notifications arrive before the executor
    // runs, so they share one drain: the input revision goes from 0 to 1, not to 2, and one event
    // is published.
    EXPECT_EQ(rig.hardware->fire(10, sel::runningInput), 1u);
    EXPECT_EQ(rig.hardware->fire(10, sel::runningInput), 1u);
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.take(), (std::vector<Worker::Event>{activity(true, true, 1, 0)}));

    // A flag notification publishes even when the aggregate did not change:
    // the revision tells the client that something happened in between.
    rig.hardware->fire(11, sel::runningOutput);
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.take(), (std::vector<Worker::Event>{activity(true, true, 1, 1)}));

    // Stop removes every listener and keeps the revisions.
    rig.onQueue([&] { rig.worker->stop(); });
    EXPECT_EQ(rig.hardware->listenerCount(), 0u);
    rig.hardware->fire(10, sel::runningInput);
    rig.executor.runUntilIdle();
    EXPECT_TRUE(rig.take().empty());
    // The revisions have to survive a stop, so that a client comparing them later does not mistake
    // a reset for continuity.
    EXPECT_EQ(rig.worker->continuityRevision(), 1u);
    EXPECT_EQ(rig.worker->outputContinuityRevision(), 1u);
}

TEST(MicrophoneObservationWorker, ProcessLimitRetriesThreeTimesThenExhaustsAndRecoversOnAValidList) {
    WorkerRig rig;
    std::vector<ports::AudioObjectID> tooMany;
    // The ids 100 to 356 make 257 objects, more than the worker accepts in one list.
    for (ports::AudioObjectID id = 100; id < 100 + 257; ++id) tooMany.push_back(id);
    rig.hardware->setProcessList(tooMany);
    rig.start();
    EXPECT_EQ(rig.take(), (std::vector<Worker::Event>{activity(std::nullopt, std::nullopt, 0, 0),
                                                      diag(D::processLimitExceeded), unavailable(R::processLimit)}));
    EXPECT_EQ(rig.hardware->processListReads(), 1);

    int reads = 1;
    // Each delay counts from the attempt before it, so the retries fall at 250, 1250 and 4250 ms.
    // Every one is checked 1 ms early and then on time, and the number of reads goes from 1 to 4.
    for (const auto delay : {250ms, 1000ms, 3000ms}) {
        SCOPED_TRACE(delay.count());
        rig.clock.advance(delay - 1ms);
        EXPECT_EQ(rig.hardware->processListReads(), reads);
        rig.clock.advance(1ms);
        EXPECT_EQ(rig.hardware->processListReads(), ++reads);
        const auto events = rig.take();
        // The issue was reported when it arose, so the first two failed retries say nothing. Only
        // the last adds that recovery has been given up.
        if (delay == 3000ms) {
            EXPECT_EQ(events, (std::vector<Worker::Event>{diag(D::recoveryExhausted)}));
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
    rig.clock.advance(60s);
    EXPECT_EQ(rig.hardware->processListReads(), reads);
    // No timer is left after the last retry, so the worker does not go on polling.
    EXPECT_EQ(rig.clock.sleeperCount(), 0u);
    EXPECT_TRUE(rig.take().empty());

    rig.hardware->useTableAsProcessList();
    // The process list listener is still in place after the retries have ended, and a change of
    // the list is what brings the worker back. The activity comes first, then the recovery.
    rig.hardware->fire(1, sel::processList);
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.take(), (std::vector<Worker::Event>{activity(false, true, 0, 0), recovered(R::processLimit),
                                                      diag(D::observationRecovered)}));
}

TEST(MicrophoneObservationWorker, EachDegradedCatalogReportsItsIssue) {
    struct Case {
        const char* name;
        std::function<void(fakes::FakeAudioHardware&)> script;
        std::vector<Worker::Event> expected;
    };
    const Case cases[] = {
        {"topology listener refused",
         [](auto& h) { h.failListeners(1, sel::serviceRestarted); },
         {activity(std::nullopt, std::nullopt, 0, 0), diag(D::topologyUnavailable),
          unavailable(R::topologyUnavailable)}},
        {"list unreadable",
         [](auto& h) { h.failProcessList(true); },
         {activity(std::nullopt, std::nullopt, 0, 0), diag(D::catalogUnavailable), unavailable(R::catalogUnavailable)}},
        {"process listener refused",
         [](auto& h) { h.failListeners(11, sel::runningOutput); },
         {activity(std::nullopt, std::nullopt, 0, 0), diag(D::inputListenerUnavailable),
          unavailable(R::inputListenerUnavailable)}},
        {"an object that is no process",
         [](auto& h) {
             // One process that cannot be judged makes the microphone undetermined, because it
             // might be the one using it. Output stays true, since one family process known to be
             // playing is enough whatever the others do.
             h.setObject(12, {0, "x", {}, {}, 0, 0});
         },
         {activity(std::nullopt, true, 0, 0), diag(D::attributionUnavailable), unavailable(R::attributionUnavailable)}},
        {"an object attribution cannot decide",
         [](auto& h) {
             // A process id without a bundle id does not tell whether the process belongs to the
             // family, so the microphone cannot be called idle.
             h.setObject(12, {4400, {}, {}, {}, 0, 0});
         },
         {activity(std::nullopt, true, 0, 0), diag(D::attributionUnavailable), unavailable(R::attributionUnavailable)}},
        {"a flag of 2",
         [](auto& h) { h.setFlag(10, sel::runningInput, 2); },
         {activity(std::nullopt, true, 0, 0), diag(D::inputUnavailable), unavailable(R::inputUnavailable)}},
        {"a 33rd family process",
         [](auto& h) {
             // The family has two processes from the start, so these 31 make 33, one above the
             // limit, and the whole activity becomes undetermined.
             for (ports::AudioObjectID id = 20; id < 20 + 31; ++id)
                 h.setObject(id, {5000 + id, "us.zoom.xos.helper", {}, {}, 0, 0});
         },
         {activity(std::nullopt, std::nullopt, 0, 0), diag(D::processLimitExceeded), unavailable(R::processLimit)}},
        {"32 family processes are fine",
         [](auto& h) {
             // With 30 more the family has exactly 32 processes, which is still accepted.
             for (ports::AudioObjectID id = 20; id < 20 + 30; ++id)
                 h.setObject(id, {5000 + id, "us.zoom.xos.helper", {}, {}, 0, 0});
         },
         {activity(false, true, 0, 0)}},
        {"strangers are not observed",
         [](auto& h) {
             // Both flags of this process are 1, yet the microphone stays false, because its
             // bundle id is outside the family.
             h.setObject(12, {4400, "com.google.Chrome", {}, {}, 1, 1});
         },
         {activity(false, true, 0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerRig rig;
        // The fault has to be in place before the start, since the first catalog is what the
        // expected events describe.
        c.script(*rig.hardware);
        rig.start();
        EXPECT_EQ(rig.take(), c.expected);
        // More than one expected event means a degraded catalog, and then exactly one retry has to
        // be waiting, 250 ms away.
        if (c.expected.size() > 1) {
            EXPECT_EQ(rig.clock.sleeperCount(), 1u);
            EXPECT_EQ(rig.clock.nextDeadline(), rig.clock.uptime() + 250ms);
        }
    }
}

TEST(MicrophoneObservationWorker, RecoveryTimersRunOnContinuousTime) {
    WorkerRig rig;
    rig.hardware->failProcessList(true);
    rig.start();
    rig.take();
    EXPECT_EQ(rig.hardware->processListReads(), 1);
    rig.clock.suspend(300ms);  // a suspend counts towards the 250 ms
    EXPECT_EQ(rig.hardware->processListReads(), 2);
    // The attempt made during the suspend failed too, so the next delay in the series is counted
    // from now.
    EXPECT_EQ(rig.clock.nextDeadline(), rig.clock.uptime() + 1000ms);
}

TEST(MicrophoneObservationWorker, RecoveryRedescribesUndeterminedProcessesAndClearsTheIssue) {
    WorkerRig rig;
    rig.hardware->setFlag(10, sel::runningInput, std::nullopt);
    rig.start();
    EXPECT_EQ(rig.take(), (std::vector<Worker::Event>{activity(std::nullopt, true, 0, 0), diag(D::inputUnavailable),
                                                      unavailable(R::inputUnavailable)}));
    // The count is compared with its value after the start, so the check holds however many
    // descriptions the start needed.
    const int described = rig.hardware->descriptions(10);
    rig.hardware->setFlag(10, sel::runningInput, 1);
    rig.clock.advance(250ms);
    EXPECT_EQ(rig.hardware->descriptions(10), described + 1);
    EXPECT_EQ(rig.hardware->descriptions(11), 1);  // kept, not described again
    // Both revisions stay at 0: the value changed through a retry and not through a flag
    // notification.
    EXPECT_EQ(rig.take(), (std::vector<Worker::Event>{activity(true, true, 0, 0), recovered(R::inputUnavailable),
                                                      diag(D::observationRecovered)}));
    EXPECT_EQ(rig.clock.sleeperCount(), 0u);
    // Describing the process again must not leave a second listener on it, or one change would be
    // notified twice.
    EXPECT_EQ(rig.hardware->listenerCount(10, sel::runningInput), 1u);
}

TEST(MicrophoneObservationWorker, ProcessListChangesAreIncremental) {
    WorkerRig rig;
    rig.start();
    rig.take();
    // Object 12 belongs to the family by its bundle id and has its input running, which turns the
    // microphone true. Object 13 is a stranger with both flags set and must not count.
    rig.hardware->setObject(12, {4500, "us.zoom.xos.helper.Audio", {}, {}, 1, 0});
    rig.hardware->setObject(13, {4600, "org.mozilla.firefox", {}, {}, 1, 1});
    rig.hardware->fire(1, sel::processList);
    rig.hardware->fire(1, sel::processList);
    rig.executor.runUntilIdle();
    // Two list notifications before the drain give one event. The new process changes the value
    // but not the revisions, which count flag notifications.
    EXPECT_EQ(rig.take(), (std::vector<Worker::Event>{activity(true, true, 0, 0)}));
    EXPECT_EQ(rig.hardware->descriptions(10), 1);
    EXPECT_EQ(rig.hardware->descriptions(12), 1);
    EXPECT_EQ(rig.hardware->descriptions(13), 1);

    // A vanished process takes its listeners with it; a list change that
    // changes no value publishes nothing.
    rig.hardware->removeObject(13);
    rig.hardware->fire(1, sel::processList);
    rig.executor.runUntilIdle();
    EXPECT_TRUE(rig.take().empty());
    rig.hardware->removeObject(12);
    rig.hardware->fire(1, sel::processList);
    rig.executor.runUntilIdle();
    // The microphone returns to false because object 12 was the only family process with its input
    // running.
    EXPECT_EQ(rig.take(), (std::vector<Worker::Event>{activity(false, true, 0, 0)}));
    EXPECT_EQ(rig.hardware->listenerCount(12, sel::runningInput), 0u);
    EXPECT_EQ(rig.hardware->descriptions(13), 1);
}

TEST(MicrophoneObservationWorker, ServiceRestartReportsAndStartsAfresh) {
    WorkerRig rig;
    rig.start();
    rig.take();
    // The flag changes without a notification of its own, so only the fresh start after the
    // restart can find it.
    rig.hardware->setFlag(10, sel::runningInput, 1);
    rig.hardware->fire(1, sel::serviceRestarted);
    rig.executor.runUntilIdle();
    // The microphone becomes undetermined before the new catalog is read, so a client does not
    // keep relying on a value from before the restart.
    EXPECT_EQ(rig.take(), (std::vector<Worker::Event>{diag(D::halRestarted), activity(std::nullopt, true, 0, 0),
                                                      activity(true, true, 0, 0)}));
    // The start described the process once and the restart does so again: nothing known about it
    // is carried over. The listener count is back at 6 and not 12, so the old set is gone.
    EXPECT_EQ(rig.hardware->descriptions(10), 2);
    EXPECT_EQ(rig.hardware->listenerCount(), 6u);

    // Notifications of listeners from before the restart find nothing.
    EXPECT_EQ(rig.hardware->fire(10, sel::runningInput), 1u);
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.take().size(), 1u);  // the new listener's drain
}

TEST(MicrophoneObservationWorker, RefreshReadsEveryProcessWithoutPublishing) {
    WorkerRig rig;
    // Starting from true makes sure that the empty result below was written by the refresh.
    std::optional<bool> value = true;
    rig.onQueue([&] { value = rig.worker->refresh(); });
    EXPECT_EQ(value, std::nullopt);  // idle
    rig.start();
    rig.take();
    // The flag changes without a notification, and on the other family process, so the refresh has
    // to read more than the first one to return true. The value goes to the caller alone and no
    // event is published.
    rig.hardware->setFlag(11, sel::runningInput, 1);
    rig.onQueue([&] { value = rig.worker->refresh(); });
    EXPECT_EQ(value, true);
    EXPECT_TRUE(rig.take().empty());
}

}  // namespace norvalis::app::meeting_detection::worker_test
