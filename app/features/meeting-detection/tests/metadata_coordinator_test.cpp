/*
 * Checks how metadata lookups are shared out over two slots and what a single lookup returns. A
 * flight is reserved, given its applications and finished through the coordinator, and a second
 * one may start beside it only once the first is overdue after one second. Refused callers can
 * leave a callback, and the tests count how often it is called. The worker is tested alone:
 * lookups posted to its queue return a value or a deferral and report terminated applications as
 * flags. All work runs on a manual executor and time is virtual, so each step has to be drained or
 * advanced explicitly.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/meeting_detection/meeting_application_metadata_coordinator.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "scripted_application.hpp"

namespace norvalis::app::meeting_detection::metadata_test {

using scripted_application::ScriptedApplication;

using namespace std::chrono_literals;
using Worker = MeetingApplicationMetadataWorker;
using Coordinator = MeetingApplicationMetadataCoordinator;

// Every running reader returns this same metadata, so only the key given to a reader tells
// applications apart.
const ports::MeetingDetectionApplication zoom{4242, "us.zoom.xos", std::nullopt, std::nullopt};

// Two readers made with the same key are separate objects but stand for the same application,
// which the deferral test below relies on.
std::shared_ptr<ScriptedApplication> running(int key) {
    return std::make_shared<ScriptedApplication>(key, ports::MeetingApplicationRunning{zoom});
}
std::shared_ptr<ScriptedApplication> terminated(int key) {
    return std::make_shared<ScriptedApplication>(key, ports::MeetingApplicationTerminated{});
}
// An application whose state cannot be read is not the same as a terminated one: it gives an empty
// value too, but no termination is reported for it.
std::shared_ptr<ScriptedApplication> unreadable(int key) {
    return std::make_shared<ScriptedApplication>(key, ports::MeetingApplicationUnavailable{});
}

// The owner is set before any test body runs, because the coordinator refuses a reservation from
// anyone but its current owner.
struct CoordinatorRig {
    testing::ManualExecutor executor;
    testing::VirtualClock clock{&executor};
    std::shared_ptr<Coordinator> coordinator = Coordinator::create(
        executor.executor(), executor.executor(), std::shared_ptr<ports::Clock>(std::shared_ptr<void>(), &clock));
    MeetingDetectionUUID owner = MeetingDetectionUUID::random();
    int woken = 0;

    CoordinatorRig() { coordinator->setOwner(owner); }
    // The coordinator is released before the drain, while the clock it uses without owning it and
    // the counter its callbacks touch still exist.
    ~CoordinatorRig() {
        coordinator.reset();
        executor.runUntilIdle();
    }
    // Reserves and lets the flight's overdue timer start.
    std::optional<Coordinator::Reservation> reserve(const std::set<MeetingDetectionUUID>& excluding = {},
                                                    std::function<void()> onAvailable = {}) {
        // A refused reservation leaves its callback waiting, so a test that passes none still sees
        // the wake-up in woken.
        auto reservation = coordinator->reserve(owner, excluding, onAvailable ? std::move(onAvailable) : wake());
        executor.runUntilIdle();
        return reservation;
    }
    std::function<void()> wake() {
        return [this] { ++woken; };
    }
};

TEST(MetadataCoordinator, ASecondFlightStartsOnlyOnceTheFirstIsOverdue) {
    CoordinatorRig rig;
    auto first = rig.reserve();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->slot, 0u);
    EXPECT_TRUE(first->occupied.empty());
    auto reader = running(1);
    // The readers recorded here are what a later reservation gets to see in its occupied list.
    rig.coordinator->setApplications({reader}, *first);

    // The second slot is free, but the first flight is not overdue yet. The refusal leaves a
    // waiter behind.
    EXPECT_FALSE(rig.reserve().has_value());
    // The limit is tested from both sides: nothing happens at 999 ms and the waiter is called at
    // exactly 1000 ms. Being woken reserves nothing, so the caller has to ask again.
    rig.clock.advance(999ms);
    EXPECT_EQ(rig.woken, 0);
    rig.clock.advance(1ms);
    EXPECT_EQ(rig.woken, 1);

    auto second = rig.reserve();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->slot, 1u);
    // The new flight learns which applications the first one is still reading, so that its worker
    // can defer a target found among them.
    ASSERT_EQ(second->occupied.size(), 1u);
    EXPECT_EQ(second->occupied[0].id, first->id);
    EXPECT_EQ(second->occupied[0].applications, (std::vector<MeetingApplicationReader>{reader}));
    EXPECT_NE(second->worker, first->worker);
    // Each slot has a worker and a queue of its own, so a read that hangs in slot 0 does not hold
    // up slot 1.
    EXPECT_EQ(first->worker->queue().label(), "com.tavlin.norvalis.application-metadata.0");
    EXPECT_EQ(second->worker->queue().label(), "com.tavlin.norvalis.application-metadata.1");

    // Both slots busy and overdue: a third waits until one finishes.
    rig.clock.advance(1s);
    EXPECT_FALSE(rig.reserve().has_value());
    // Being overdue lets another flight start but does not give a slot back. Only finish does, so
    // the third flight gets slot 0 again while slot 1 is still taken.
    rig.coordinator->finish(*first);
    EXPECT_EQ(rig.woken, 2);
    auto third = rig.reserve();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->slot, 0u);
}

TEST(MetadataCoordinator, WaitersAreFencedByOwnerExclusionAndWokenOnce) {
    {
        // An exclusion naming a running flight waits with a slot free.
        CoordinatorRig rig;
        auto first = rig.reserve();
        ASSERT_TRUE(first.has_value());
        rig.clock.advance(1s);
        // The first flight is overdue and slot 1 is free, so without the exclusion this call would
        // succeed. The caller waits for that one flight to end.
        EXPECT_FALSE(rig.reserve({first->id}).has_value());
        EXPECT_EQ(rig.woken, 0);
        // finish twice: the flight ends once and the waiter is woken once.
        rig.coordinator->finish(*first);
        rig.coordinator->finish(*first);
        EXPECT_EQ(rig.woken, 1);
    }
    {
        // Another owner, or none yet, is refused and nothing waits.
        CoordinatorRig rig;
        auto stranger = MeetingDetectionUUID::random();
        // Both slots are free here, so the owner alone is the reason for the refusal.
        EXPECT_FALSE(rig.coordinator->reserve(stranger, {}, rig.wake()).has_value());
        auto first = rig.reserve();
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(rig.coordinator->reserve(stranger, {}, rig.wake()).has_value());
        rig.clock.advance(1s);
        rig.coordinator->finish(*first);
        // Had a refused stranger been kept as a waiter, finishing the flight would have called it.
        EXPECT_EQ(rig.woken, 0);
    }
    {
        // A cancelled or replaced waiter is never called; a new owner clears it.
        CoordinatorRig rig;
        auto first = rig.reserve();
        int replaced = 0;
        EXPECT_FALSE(rig.reserve({}, [&] { ++replaced; }).has_value());
        // This call puts its own callback in place of the counting one above, and cancelWaiting
        // then removes it as well. The sum of both counters stays 0 when the flight becomes
        // overdue.
        EXPECT_FALSE(rig.reserve().has_value());
        rig.coordinator->cancelWaiting(rig.owner);
        rig.clock.advance(1s);
        EXPECT_EQ(rig.woken + replaced, 0);
        EXPECT_FALSE(rig.reserve({first->id}).has_value());
        // The waiter left by the line above belongs to the old owner. Changing the owner drops it,
        // so the finish that follows has nobody to call.
        rig.coordinator->setOwner(MeetingDetectionUUID::random());
        rig.coordinator->finish(*first);
        EXPECT_EQ(rig.woken + replaced, 0);
    }
}

TEST(MetadataWorker, ResolveDefersReportsTerminationsAndReadsTheTarget) {
    using TT = Worker::TerminatedTargets;
    const auto flight = MeetingDetectionUUID::random();
    // One entry is stored per call of the report callback, so a test sees both the flags and
    // whether they came in one report or several.
    struct Outcome {
        Worker::Result result;
        std::vector<std::uint8_t> reports;
    };
    testing::ManualExecutor executor;
    Worker worker(runtime::SerialQueue("com.tavlin.norvalis.application-metadata.0",
                                       runtime::SerialQueue::Kind::blocking, executor.executor()));
    // The lookup runs as a task on the worker's queue. The drain completes it before the lambda
    // returns, which is what makes it valid to capture the local outcome and the arguments by
    // reference.
    auto resolve = [&](MeetingApplicationReader target, MeetingApplicationReader current,
                       MeetingApplicationReader context, std::vector<Worker::OccupiedFlight> occupied) {
        Outcome outcome;
        worker.queue().post([&] {
            outcome.result = worker.resolve(target, current, context, occupied,
                                            [&](TT flags) { outcome.reports.push_back(flags.rawValue); });
        });
        executor.runUntilIdle();
        return outcome;
    };

    {
        // A target that another flight resolves is deferred without a read.
        auto target = running(1);
        auto other = running(1);
        // The match is made by application and not by object, and it is found although it stands
        // second in the flight's list. The deferral names the flight, and such an id is what
        // reserve takes as an exclusion.
        auto outcome = resolve(target, nullptr, nullptr, {{flight, {running(2), other}}});
        EXPECT_EQ(outcome.result, Worker::Result(Worker::Deferred{{flight}}));
        EXPECT_TRUE(outcome.reports.empty());
        EXPECT_EQ(target->reads, 0);
    }
    {
        // One terminated application as current and context: flags 1 and 2
        // in one report, and no application.
        auto gone = terminated(3);
        auto sameGone = terminated(3);
        auto outcome = resolve(gone, gone, sameGone, {});
        EXPECT_EQ(outcome.result, Worker::Result(Worker::Value{}));
        // Flag 1 marks the current application and flag 2 the recording context, so one
        // application in both roles gives 1 + 2 = 3.
        EXPECT_EQ(outcome.reports, (std::vector<std::uint8_t>{3}));
    }
    struct Case {
        std::string name;
        MeetingApplicationReader target, current, context;
        Worker::Result result;
        std::vector<std::uint8_t> reports;
    };
    auto alive = running(5);
    auto ended = terminated(6);
    auto contextEnded = terminated(7);
    // The termination of an application without a role is not reported. The value and the report
    // are independent: when the current application has ended but the target is another one, the
    // lookup still returns zoom together with flag 1. An ended application that is both target and
    // current is reported once, not twice.
    const std::vector<Case> cases{
        {"running target", alive, nullptr, nullptr, Worker::Value{zoom}, {}},
        {"absent target", nullptr, nullptr, nullptr, Worker::Value{}, {}},
        {"unreadable target", unreadable(8), nullptr, nullptr, Worker::Value{}, {}},
        {"terminated target in no role", terminated(9), alive, nullptr, Worker::Value{}, {}},
        {"current ended, target is another", alive, ended, nullptr, Worker::Value{zoom}, {1}},
        {"context ended and is the target", contextEnded, alive, contextEnded, Worker::Value{}, {2}},
        {"the target is current and ends on reading", ended, ended, nullptr, Worker::Value{}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = resolve(c.target, c.current, c.context, {});
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.reports, c.reports);
    }
}

}  // namespace norvalis::app::meeting_detection::metadata_test
