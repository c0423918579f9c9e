/*
 * Checks which audio route changes get reported, first on the bare transition state with tables of
 * readings, then on the monitor over fake hardware. The rig runs the main executor and the
 * monitor's queue by hand, so queued work moves only when a test runs them, and several changes
 * can be lined up before one settle. Its handler notes each delivery and can be held on a gate,
 * which lets changes pile up behind an unfinished one. Generation numbers passed to start and stop
 * decide which of the calls take effect.
 */
#include "norvalis/app/meeting_detection/capture_audio_route_monitor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_audio_hardware.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::meeting_detection::route_test {

namespace sel = ports::selectors;
using S = CaptureAudioRouteSource;

TEST(CaptureAudioRouteTransitionState, ReportsChangesAfterTheFirstReading) {
    using O = std::optional<std::uint32_t>;
    // Empty braces stand for a device that could not be read; an empty expected list means the
    // step must report nothing.
    struct Step {
        O input, output, systemOutput;
        std::vector<S> expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The last readable device is kept across a gap: 5, absent, 5 is silent, while 5, absent, 6
    // reports the microphone. The system output stands in only while there is no output, so 8 to 9
    // counts with an absent output and is ignored beside output 3.
    const Case cases[] = {
        {"first reading is silent", {{5, 3, 8, {}}}},
        {"new input", {{5, 3, 8, {}}, {6, 3, 8, {S::microphone}}}},
        {"both, microphone first", {{6, 3, 8, {}}, {7, 4, 8, {S::microphone, S::system}}}},
        {"system output counts without an output", {{5, {}, 8, {}}, {5, {}, 9, {S::system}}}},
        {"system output ignored while an output exists", {{5, 3, 8, {}}, {5, 3, 9, {}}}},
        {"unreadable then the same", {{5, 3, 8, {}}, {{}, 3, 8, {}}, {5, 3, 8, {}}}},
        {"unreadable then another", {{5, 3, 8, {}}, {{}, 3, 8, {}}, {6, 3, 8, {S::microphone}}}},
        {"adopted when first readable later", {{{}, 3, 8, {}}, {5, 3, 8, {}}, {6, 3, 8, {S::microphone}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureAudioRouteTransitionState state;
        for (const Step& step : c.steps)
            EXPECT_EQ(state.update(step.input, step.output, step.systemOutput), step.expected);
    }
}

// The monitor is built from the executors, the queue and the hardware, so it is declared after
// them and its initializer depends on that order.
struct RouteRig {
    testing::ManualExecutor mainExecutor;
    testing::ManualExecutor queueExecutor;
    runtime::SerialQueue queue{"com.tavlin.norvalis.capture-route", runtime::SerialQueue::Kind::actor,
                               queueExecutor.executor()};
    std::shared_ptr<fakes::FakeAudioHardware> hardware = std::make_shared<fakes::FakeAudioHardware>();
    std::shared_ptr<CaptureAudioRouteMonitor> monitor =
        CaptureAudioRouteMonitor::create(mainExecutor.executor(), queue, hardware);
    std::vector<std::string> reports;
    // When set, the handler waits on it, so a test can hold a delivery.
    std::optional<runtime::OneShot<bool>> gate;

    RouteRig() {
        hardware->setDefaultDevice(sel::defaultInput, 5);
        hardware->setDefaultDevice(sel::defaultOutput, 3);
        hardware->setDefaultDevice(sel::defaultSystemOutput, 8);
    }
    // A handler held on the gate keeps a raw pointer to this rig. It is released and the executors
    // are drained here, while the members it uses still exist.
    ~RouteRig() {
        if (gate) gate->resume(true);
        monitor.reset();
        settle();
    }

    // Work on one executor can post to the other, so the loop ends only after a round in which
    // both had nothing to run.
    void settle() {
        while (queueExecutor.runUntilIdle() + mainExecutor.runUntilIdle() > 0) {
        }
    }

    static runtime::Async<void> record(RouteRig* rig, S source) {
        rig->reports.emplace_back(rawValue(source));
        if (rig->gate) {
            // The coroutine waits on its own copy, so a test may empty the rig's gate while this
            // delivery is still held.
            auto gate = *rig->gate;
            co_await gate.value();
        }
    }

    CaptureAudioRouteMonitor::Handler handler() {
        return [this](S source) { return record(this, source); };
    }

    // Everything is taken by value, so the suspended coroutine owns what it uses. The shared
    // result stays absent until the start answers, which is how a caller recognises one that is
    // still waiting.
    static runtime::Async<void> startInto(std::shared_ptr<CaptureAudioRouteMonitor> monitor, std::uint64_t generation,
                                          CaptureAudioRouteMonitor::Handler handler,
                                          std::shared_ptr<std::optional<bool>> out) {
        *out = co_await monitor->start(generation, std::move(handler));
    }

    // Starts and settles; the answer, or absent while still waiting.
    std::optional<bool> start(std::uint64_t generation) {
        auto out = std::make_shared<std::optional<bool>>();
        runtime::spawnDetached(mainExecutor.executor(), startInto(monitor, generation, handler(), out));
        settle();
        return *out;
    }

    // The device is set before the listener fires, so the refresh that follows finds the new
    // value.
    void change(ports::AudioSelector selector, std::optional<std::uint32_t> device) {
        hardware->setDefaultDevice(selector, device);
        hardware->fire(1, selector);
    }
};

TEST(CaptureAudioRouteMonitor, ReportsRouteChangesOneDeliveryAtATime) {
    RouteRig rig;
    EXPECT_EQ(rig.start(1), true);
    EXPECT_TRUE(rig.reports.empty());
    EXPECT_EQ(rig.hardware->listenerCount(), 3u);

    rig.change(sel::defaultInput, 6);
    rig.settle();
    EXPECT_EQ(rig.reports, (std::vector<std::string>{"microphone"}));

    // One burst: one refresh, microphone before system.
    rig.reports.clear();
    // The output changes first and the input second, yet the microphone is expected first: the
    // order of a report does not follow the order of the changes.
    rig.change(sel::defaultOutput, 4);
    rig.change(sel::defaultInput, 7);
    rig.settle();
    EXPECT_EQ(rig.reports, (std::vector<std::string>{"microphone", "system"}));

    // With no output device, the system output decides.
    rig.reports.clear();
    // No listener fires for the lost output. The refresh raised by the next line finds it absent
    // and falls back to the system output, which is still 8, so the device in effect moves from 4
    // to 8.
    rig.hardware->setDefaultDevice(sel::defaultOutput, std::nullopt);
    rig.change(sel::defaultSystemOutput, 8);
    rig.settle();
    EXPECT_EQ(rig.reports, (std::vector<std::string>{"system"}));  // 4 -> 8
    rig.reports.clear();
    rig.change(sel::defaultSystemOutput, 9);
    rig.settle();
    EXPECT_EQ(rig.reports, (std::vector<std::string>{"system"}));

    // Changes during a delivery go out afterwards as one batch, each once.
    rig.reports.clear();
    // Input 8 starts a delivery that stays held. System output 10, input 9 and system output 11
    // then arrive behind it, and these three changes come out as two reports, because the system
    // output moved twice.
    rig.gate = runtime::OneShot<bool>();
    rig.change(sel::defaultInput, 8);
    rig.settle();
    EXPECT_EQ(rig.reports, (std::vector<std::string>{"microphone"}));
    rig.change(sel::defaultSystemOutput, 10);
    rig.settle();
    rig.change(sel::defaultInput, 9);
    rig.settle();
    rig.change(sel::defaultSystemOutput, 11);
    rig.settle();
    EXPECT_EQ(rig.reports, (std::vector<std::string>{"microphone"}));
    // The held delivery is resumed through a copy after the rig's gate is emptied, so the
    // deliveries that follow find no gate and do not wait.
    auto held = *rig.gate;
    rig.gate.reset();
    held.resume(true);
    rig.settle();
    EXPECT_EQ(rig.reports, (std::vector<std::string>{"microphone", "microphone", "system"}));
}

TEST(CaptureAudioRouteMonitor, GenerationsDecideWhichStartsAndStopsCount) {
    RouteRig rig;
    EXPECT_EQ(rig.start(1), true);
    const int calls = rig.hardware->hardwareCalls();
    // A stop older than the running generation 1 is ignored, and the three listeners stay
    // installed.
    rig.monitor->stop(0);
    rig.settle();
    EXPECT_EQ(rig.hardware->listenerCount(), 3u);
    EXPECT_EQ(rig.start(1), true);  // the current start, not restarted
    EXPECT_EQ(rig.hardware->hardwareCalls(), calls);
    EXPECT_EQ(rig.start(0), false);

    // A stop with a newer number ends generation 1 and also uses up its own number: start(2) is
    // refused afterwards and start(3) is accepted.
    rig.monitor->stop(2);
    EXPECT_EQ(rig.hardware->hardwareCalls(), calls);  // nothing on the main executor
    rig.settle();
    EXPECT_EQ(rig.hardware->listenerCount(), 0u);
    rig.change(sel::defaultInput, 6);
    rig.settle();
    EXPECT_TRUE(rig.reports.empty());
    EXPECT_EQ(rig.start(2), false);
    EXPECT_EQ(rig.start(3), true);
    EXPECT_EQ(rig.hardware->listenerCount(), 3u);
}

TEST(CaptureAudioRouteMonitor, AStartEndsFalseWhenStoppedCancelledOrUnableToListen) {
    {
        SCOPED_TRACE("stopped while waiting");
        RouteRig rig;
        auto out = std::make_shared<std::optional<bool>>();
        runtime::spawnDetached(rig.mainExecutor.executor(), RouteRig::startInto(rig.monitor, 1, rig.handler(), out));
        // Only the main executor runs, so the start is suspended on work the queue has not done
        // yet when the stop arrives.
        rig.mainExecutor.runUntilIdle();
        EXPECT_EQ(*out, std::nullopt);
        rig.monitor->stop(1);
        rig.settle();
        EXPECT_EQ(*out, false);
        EXPECT_EQ(rig.hardware->listenerCount(), 0u);
    }
    {
        SCOPED_TRACE("cancelled while waiting");
        RouteRig rig;
        auto out = std::make_shared<std::optional<bool>>();
        // Spawned with a task handle, unlike the detached starts elsewhere, because the test has
        // to cancel it.
        auto task =
            runtime::spawn(rig.mainExecutor.executor(), RouteRig::startInto(rig.monitor, 1, rig.handler(), out));
        rig.mainExecutor.runUntilIdle();
        task.cancel();
        rig.settle();
        EXPECT_EQ(*out, false);
        EXPECT_EQ(rig.hardware->listenerCount(), 0u);
    }
    {
        SCOPED_TRACE("no listener installs");
        RouteRig rig;
        for (const auto selector : {sel::defaultInput, sel::defaultOutput, sel::defaultSystemOutput}) {
            rig.hardware->failListeners(1, selector);
        }
        // A generation that failed to listen answers false again when repeated. Once listeners can
        // be installed, a newer generation starts normally.
        EXPECT_EQ(rig.start(1), false);
        EXPECT_EQ(rig.start(1), false);
        rig.hardware->clearListenerFailures();
        EXPECT_EQ(rig.start(2), true);
    }
    {
        SCOPED_TRACE("one listener is enough");
        RouteRig rig;
        // With one of the three selectors refusing, the start still succeeds on the remaining two.
        rig.hardware->failListeners(1, sel::defaultOutput);
        EXPECT_EQ(rig.start(1), true);
        EXPECT_EQ(rig.hardware->listenerCount(), 2u);
    }
}

}  // namespace norvalis::app::meeting_detection::route_test
