// The started bridge's background work on the virtual clock: the polling
// intervals, the heartbeat's spacing, the update watcher and the pending
// update check.

#include <fstream>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "norvalis/app/meeting_detection/meeting_application_metadata_coordinator.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/runtime/one_shot.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;

// The base state for these tests, with nothing to hurry the polling. Tests change one field of it
// at a time, so a different result can be put down to that field.
capture_state::CaptureSnapshot quietIdle() {
    capture_state::CaptureSnapshot s;
    s.microphone = capture_state::CapturePermissionState::granted;
    s.systemAudio = capture_state::CapturePermissionState::granted;
    s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    s.uploadObservationAvailable = true;
    return s;
}

capture_state::CaptureSnapshot deniedMicrophone() {
    auto s = quietIdle();
    s.microphone = capture_state::CapturePermissionState::denied;
    return s;
}

// A step of a payload-building table: what changes before the pass, and
// whether the pass builds a payload.
struct PayloadStep {
    const char* name;
    std::function<void()> change;
    // Compared with the growth of passivePayloadsBuilt() over one pass: exactly 1 if true, exactly
    // 0 if false.
    bool builds;
};

// Takes pointers because the coroutine may outlast the call that made it; both targets must live
// until it has ended. The count goes up before any wait, so a refresh that is held up is already
// counted.
runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> countedHeadless(int* count,
                                                                          std::optional<runtime::OneShot<bool>>* gate) {
    ++*count;
    if (*gate) {
        // The copy keeps the waiting coroutine independent of the optional, which the test empties
        // after opening the gate.
        auto waiting = **gate;
        co_await waiting.value();
    }
    co_return settings::VelmoraNorvalisHeadlessSnapshot{};
}

// Each refresh's snapshot tells which refresh it was.
runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> numberedHeadless(
    int* count, std::optional<runtime::OneShot<bool>>* gate) {
    // The number is taken before the wait, so a refresh that is held up keeps its own even if
    // others start meanwhile.
    const int number = ++*count;
    if (*gate) {
        auto waiting = **gate;
        co_await waiting.value();
    }
    settings::VelmoraNorvalisHeadlessSnapshot snapshot;
    // The sync interval serves only as a label here: a kept snapshot with the value 3 came from
    // the third refresh.
    snapshot.settings.syncIntervalMinutes = number;
    co_return snapshot;
}

// The snapshot is taken by value, so each refresh answers the settings as they were when it was
// started.
runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> answered(settings::VelmoraNorvalisHeadlessSnapshot snapshot) {
    co_return snapshot;
}

runtime::Async<void> countedWatcherSleep(std::shared_ptr<ports::Clock> clock, std::vector<std::uint64_t>* sleeps,
                                         std::uint64_t nanoseconds) {
    // Recorded before sleeping, so the requested length can be checked without moving the virtual
    // clock.
    sleeps->push_back(nanoseconds);
    auto sleeping = clock->sleepFor(std::chrono::nanoseconds(nanoseconds));
    co_await std::move(sleeping);
}

// Gives a coroutine without a result the value true, which is reached only after the body has
// ended.
runtime::Async<bool> ranToEnd(runtime::Async<void> body) {
    co_await std::move(body);
    co_return true;
}

// Two times run side by side: the virtual clock drives the sleeps, and nowMillis is the wall time
// the bridge reads through its hook. Tests that call the maintenance directly move only nowMillis,
// while run() moves both.
class LiveMaintenanceTest : public BridgeFixture {
protected:
    // The hooks hold the fixture and look at its fields on each call, so changing nowMillis or
    // setting the gate takes effect on a bridge that already exists.
    Bridge::Configuration maintained() {
        auto c = configuration();
        c.hooks.currentTimeMillis = [this] { return nowMillis; };
        c.hooks.pollIterationObserver = [this] { passes.push_back(clock->uptime()); };
        c.hooks.heartbeatHeadlessSnapshot = [this] { return countedHeadless(&heartbeats, &heartbeatGate); };
        c.hooks.updateWatcherSleep = [this](std::uint64_t nanoseconds) {
            return countedWatcherSleep(clock, &watcherSleeps, nanoseconds);
        };
        return c;
    }
    void run(std::chrono::milliseconds span) {
        // Small steps with a pump after each let the work that came due run and set its next sleep
        // before time moves on. A step of 100 ms is half the shortest interval expected here, so a
        // gap of 200 ms can be told from one of a second.
        for (auto at = 0ms; at < span; at += 100ms) {
            clock->advance(100ms);
            nowMillis += 100;
            pumpFor(5ms);
        }
    }
    // Needs two recorded passes. With fewer, the unsigned index wraps round and at() throws
    // instead of reading outside the vector.
    std::chrono::nanoseconds lastGap() const { return passes.at(passes.size() - 1) - passes.at(passes.size() - 2); }

    std::int64_t nowMillis = 100000;
    std::vector<std::chrono::nanoseconds> passes;
    int heartbeats = 0;
    // Empty lets refreshes end at once; a value makes each refresh started from then on wait until
    // it is resumed.
    std::optional<runtime::OneShot<bool>> heartbeatGate;
    std::vector<std::uint64_t> watcherSleeps;
};

TEST_F(LiveMaintenanceTest, PassesAreASecondApartWhenIdleAndQuietAndAFifthOtherwise) {
    service->nextSnapshot = quietIdle();
    auto made = make(maintained(), environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    bridge->start();
    // This and the later runs last well beyond the longest interval, so a sleep begun under the
    // earlier state ends first and the last gap belongs to the new one.
    run(4000ms);
    EXPECT_EQ(service->count("setLidHandlers"), 1u);
    // Makes sure that there are enough passes for lastGap() before it is used.
    ASSERT_GE(passes.size(), 3u);
    EXPECT_EQ(lastGap(), 1s);

    // An upload enters the queue: the next presented snapshot brings the
    // passes back to 0.2 s.
    capture_state::CaptureSnapshot queued = quietIdle();
    queued.upload.phase = capture_state::CaptureUploadPhase::queued;
    service->nextSnapshot = queued;
    run(3000ms);
    EXPECT_EQ(lastGap(), 200ms);

    // So does a capture in progress, whatever the last status said.
    service->nextSnapshot = quietIdle();
    run(3000ms);
    EXPECT_EQ(lastGap(), 1s);
    // The snapshot stays quiet and idle, so the faster passes can only come from the service's
    // answer that a capture is active.
    service->captureActive = true;
    run(2000ms);
    EXPECT_EQ(lastGap(), 200ms);
}

TEST_F(LiveMaintenanceTest, HeartbeatsAreASecondApartNeverOverlapAndComeAtOnceAfterTheClockWentBack) {
    service->nextSnapshot = quietIdle();
    auto made = make(maintained(), environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    struct Step {
        std::int64_t now;
        int heartbeats;  // in total afterwards
    };
    // The spacing counts from the last heartbeat: after the one at 200000, 200999 is 999 ms later
    // and too early, while 201000 is exactly 1000 ms later and due. At 150000 the clock reads less
    // than the last heartbeat's 201000, so one comes at once, and 150500 is then only 500 ms after
    // it.
    const Step steps[] = {
        {200000, 1},
        {200200, 1},
        {200999, 1},
        {201000, 2},
        // The wall clock set back: due at once.
        {150000, 3},
        {150500, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        nowMillis = step.now;
        // The bridge was not started, so no polling pass adds heartbeats of its own to the count.
        drive(ranToEnd(TestAccess::maintenance(*bridge).ensureHeartbeat()));
        pumpFor(10ms);
        EXPECT_EQ(heartbeats, step.heartbeats);
    }
    // A heartbeat still running is never joined by a second one.
    heartbeatGate = runtime::OneShot<bool>{};
    // Moves the time to 155500, which makes the fourth heartbeat due; its refresh is counted and
    // then held by the gate. The second call at 160500 would be due by time as well, so only the
    // one still running keeps the count at 4.
    nowMillis += 5000;
    drive(ranToEnd(TestAccess::maintenance(*bridge).ensureHeartbeat()));
    pumpFor(10ms);
    nowMillis += 5000;
    drive(ranToEnd(TestAccess::maintenance(*bridge).ensureHeartbeat()));
    pumpFor(10ms);
    EXPECT_EQ(heartbeats, 4);
    // Resume before reset: the gate must still exist to release the waiting refresh, and emptying
    // it lets the fifth one through.
    heartbeatGate->resume(true);
    heartbeatGate.reset();
    pumpFor(10ms);
    nowMillis += 5000;
    drive(ranToEnd(TestAccess::maintenance(*bridge).ensureHeartbeat()));
    pumpFor(10ms);
    EXPECT_EQ(heartbeats, 5);
    // Each heartbeat presented the capture state: passive publications.
    EXPECT_GE(service->count("makeSnapshot"), 4u);
    // One revision for each of the five refreshes, the delayed one included.
    EXPECT_EQ(TestAccess::payload(*bridge).headlessSnapshotRevision(), 5u);
}

TEST_F(LiveMaintenanceTest, AHeartbeatUsesTheRefreshStartedAfterTheLastUnlessAnotherSnapshotCameMeanwhile) {
    service->nextSnapshot = quietIdle();
    auto c = maintained();
    // Replaces the hook set by maintained(), which answers equal snapshots that could not show
    // which refresh was used.
    c.hooks.heartbeatHeadlessSnapshot = [this] { return numberedHeadless(&heartbeats, &heartbeatGate); };
    auto e = environment();
    e.headlessRefreshAhead = manual.executor();
    auto made = make(std::move(c), std::move(e));
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    auto& payload = TestAccess::payload(*bridge);
    auto heartbeat = [&] {
        // One full interval, so each call finds a heartbeat due.
        nowMillis += 1000;
        drive(ranToEnd(TestAccess::maintenance(*bridge).ensureHeartbeat()));
        pumpFor(10ms);
    };
    struct Step {
        const char* name;
        std::function<void()> before;
        int refreshes;  // started in total afterwards
        int applied;    // the refresh whose snapshot the bridge keeps
    };
    // With a refresh started ahead, the number started runs one ahead of the number kept. The
    // snapshot applied by hand makes refresh 4 outdated: the heartbeat drops it, waits for a fresh
    // refresh 5 and starts 6 ahead, hence 6 and 5. In the last step refresh 6 had ended before the
    // gate was set, so it is used, and 7 is the one left waiting.
    const Step steps[] = {
        // The first waits for its own and starts the next one's.
        {"the first heartbeat", [] {}, 2, 1},
        {"the next takes the refresh started ahead", [] {}, 3, 2},
        {"and so on", [] {}, 4, 3},
        // A snapshot applied after the refresh started is newer than it.
        {"another snapshot applied meanwhile", [&] { payload.applyHeadlessSnapshot({}); }, 6, 5},
        // The refresh started ahead has not ended: the heartbeat waits for
        // it and starts no second one meanwhile.
        {"a refresh ahead that takes its time", [this] { heartbeatGate = runtime::OneShot<bool>{}; }, 7, 6},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        heartbeat();
        EXPECT_EQ(heartbeats, step.refreshes);
        ASSERT_TRUE(payload.lastHeadlessSnapshot());
        EXPECT_EQ(payload.lastHeadlessSnapshot()->settings.syncIntervalMinutes, step.applied);
    }
    // Refresh 7 is still held, so this heartbeat joins it: nothing new is started and the snapshot
    // kept is still that of refresh 6.
    heartbeat();
    EXPECT_EQ(heartbeats, 7);
    EXPECT_EQ(payload.lastHeadlessSnapshot()->settings.syncIntervalMinutes, 6);
    // Opening the gate lets the waiting heartbeat apply refresh 7 and start refresh 8 ahead, which
    // gives 8 started and 7 kept.
    heartbeatGate->resume(true);
    heartbeatGate.reset();
    pumpFor(10ms);
    EXPECT_EQ(heartbeats, 8);
    EXPECT_EQ(payload.lastHeadlessSnapshot()->settings.syncIntervalMinutes, 7);
}

TEST_F(LiveMaintenanceTest, TheCachedPublicationBuildsNoPayloadFromTheInputsPublishedLast) {
    service->nextSnapshot = quietIdle();
    auto made = make(maintained(), environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    bridge->start();
    pumpFor(20ms);
    auto& maintenance = TestAccess::maintenance(*bridge);
    // The first pass's heartbeat kept a headless snapshot and published it.
    ASSERT_EQ(heartbeats, 1);
    ASSERT_FALSE(TestAccess::publication(*bridge).lastPublishedStatePayload().empty());
    // The steps build on one another: each starts from the inputs published by the one before, so
    // moving a row can change what the others expect.
    const PayloadStep steps[] = {
        {"nothing changed", [] {}, false},
        {"nothing changed again", [] {}, false},
        {"the capture state changed", [this] { service->nextSnapshot = deniedMicrophone(); }, true},
        {"and stayed so", [] {}, false},
        {"the same headless snapshot again", [&bridge] { TestAccess::payload(*bridge).applyHeadlessSnapshot({}); },
         false},
        {"a newer headless snapshot",
         [&bridge] {
             settings::VelmoraNorvalisHeadlessSnapshot newer;
             // Differs from the snapshot kept so far, while applying an equal one, as in the step
             // before, must not lead to a build.
             newer.settings.syncIntervalMinutes = 5;
             TestAccess::payload(*bridge).applyHeadlessSnapshot(newer);
         },
         true},
        {"the capture state back", [this] { service->nextSnapshot = quietIdle(); }, true},
        // The full interval since the last publication: the repeat is the
        // publisher's to send again.
        {"the full interval passed", [this] { nowMillis += 15000; }, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Read after the change, so a payload built by applying a snapshot is not counted against
        // the pass.
        const auto before = maintenance.passivePayloadsBuilt();
        drive(ranToEnd(maintenance.runCachedCaptureStatePublication()));
        pumpFor(10ms);
        EXPECT_EQ(maintenance.passivePayloadsBuilt() - before, step.builds ? 1u : 0u);
    }
    // The full interval's repeat went out again.
    EXPECT_EQ(TestAccess::publication(*bridge).lastStatePublicationAtMillis(), nowMillis);
}

TEST_F(LiveMaintenanceTest, AHeartbeatBuildsNoPayloadWhileItsInputsAreThoseItPublishedLast) {
    service->nextSnapshot = quietIdle();
    // The hook refers to this variable and copies it for each refresh, so a step can change what
    // the next heartbeat receives.
    settings::VelmoraNorvalisHeadlessSnapshot refreshed;
    auto c = maintained();
    c.hooks.heartbeatHeadlessSnapshot = [&refreshed] { return answered(refreshed); };
    auto made = make(std::move(c), environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    auto& maintenance = TestAccess::maintenance(*bridge);
    auto heartbeat = [&] {
        // Makes the next heartbeat due. Two or three of these in a row stay far below the 15000 ms
        // that the last step adds to force a repeat.
        nowMillis += 1000;
        drive(ranToEnd(maintenance.ensureHeartbeat()));
        pumpFor(10ms);
    };
    const PayloadStep steps[] = {
        {"the first heartbeat", [] {}, true},
        {"nothing changed", [] {}, false},
        {"the refresh answered the same again", [] {}, false},
        {"the refresh answered other settings", [&] { refreshed.settings.syncIntervalMinutes = 7; }, true},
        {"and the same since", [] {}, false},
        {"the capture state changed", [this] { service->nextSnapshot = deniedMicrophone(); }, true},
        {"the full interval passed", [this] { nowMillis += 15000; }, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto before = maintenance.passivePayloadsBuilt();
        heartbeat();
        EXPECT_EQ(maintenance.passivePayloadsBuilt() - before, step.builds ? 1u : 0u);
    }
    // The refreshed settings reached the kept snapshot all the same.
    EXPECT_EQ(TestAccess::payload(*bridge).lastHeadlessSnapshot()->settings.syncIntervalMinutes, 7);
}

// The detector publication is left out while the detector already holds
// what it would be told; a scope that moved, or a descriptor that is no
// longer this bridge's, still reaches the detector.
TEST_F(LiveMaintenanceTest, TheDetectorIsToldWhatChangedAndLosesItsScopeWithTheDescriptor) {
    service->nextSnapshot = quietIdle();
    auto made = make(maintained(), environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    meeting_detection::MeetingDetector::Options options;
    options.main = manual.executor();
    // Refuses whatever the detector asks of the core, so no detection can start from this test.
    options.request =
        [](const support::JSON&) -> std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> {
        return support::JSON{{"accepted", false}}.dump();
    };
    // Nothing in front: a scope only arms the detector.
    options.foregroundApplication = [] { return meeting_detection::MeetingApplicationReader(); };
    options.metadataCoordinator =
        meeting_detection::MeetingApplicationMetadataCoordinator::create(manual.executor(), manual.executor(), clock);
    options.overlaySurfaceFree = [] { return true; };
    // Both times stand still, so no change seen in the detector can come from time passing.
    options.now = [] { return std::uint64_t(1000); };
    options.wallNow = [] { return std::uint64_t(1'767'225'600'000); };
    auto detector = meeting_detection::MeetingDetector::create(std::move(options));
    bridge->attachMeetingDetector(detector);
    pumpFor(5ms);
    const auto descriptor = std::filesystem::path(controlRoot()) / "stream-descriptor.json";
    struct Step {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> applied;  // the detection scope of the applied snapshot
        // Without a value, the detector must have lost its scope.
        std::optional<std::string> told;     // the detector's scope afterwards
    };
    const Step steps[] = {
        {"a scope", [] {}, "scope-a", "scope-a"},
        {"the same again", [] {}, "scope-a", "scope-a"},
        {"another scope", [] {}, "scope-b", "scope-b"},
        {"the same scope once the descriptor is another process's",
         [&descriptor] {
             const auto other = descriptor.string() + ".other";
             // The unnamed stream is closed at the end of this statement, so the contents are
             // written before the file is renamed.
             std::ofstream(other) << "{}";
             ::chmod(other.c_str(), 0600);
             // The path stays and the file behind it changes, as when another process takes over.
             // The scope applied in this step equals the last one, so a bridge that compared
             // scopes alone would leave the detector armed.
             ASSERT_EQ(::rename(other.c_str(), descriptor.c_str()), 0);
         },
         "scope-b", std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        settings::VelmoraNorvalisHeadlessSnapshot snapshot;
        if (step.applied) snapshot.meetingDetectionScope = settings::MeetingDetectionScope{*step.applied};
        TestAccess::payload(*bridge).applyHeadlessSnapshot(snapshot);
        pumpFor(10ms);
        EXPECT_EQ(detector->scope(), step.told);
    }
    EXPECT_FALSE(detector->recordingAvailable());
}

TEST_F(LiveMaintenanceTest, TheUpdateWatcherRunsOnlyInLiveModeAndAWantedCheckWaitsForTheHandoff) {
    for (const auto mode :
         {capture_state::CaptureRuntimeMode::live, capture_state::CaptureRuntimeMode::isolatedDeterministicCore}) {
        const bool isolated = mode == capture_state::CaptureRuntimeMode::isolatedDeterministicCore;
        SCOPED_TRACE(isolated ? "isolated" : "live");
        // The vector belongs to the fixture and would still hold the sleep recorded in the live
        // round.
        watcherSleeps.clear();
        service = std::make_shared<ScriptedCaptureService>();
        service->nextSnapshot = quietIdle();
        auto c = maintained();
        c.service = service;
        c.captureRuntimeMode = mode;
        auto made = make(std::move(c), environment());
        ASSERT_TRUE(made.has_value());
        auto bridge = *made;
        bridge->start();
        pumpFor(20ms);
        // 300000000000 ns are five minutes. The virtual clock is not moved here, so the first
        // sleep never ends and the vector holds just that one entry.
        EXPECT_EQ(watcherSleeps, isolated ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{300000000000});

        // Nothing is held: no check is left pending (its body belongs to
        // the hand-off).
        TestAccess::handoff(*bridge).scheduleAutonomousCheck();
        // A request with no admission held leaves nothing pending in either mode, so the check
        // after the next request shows the effect of the admission alone.
        EXPECT_FALSE(TestAccess::handoff(*bridge).autonomousCheckPending());
        // An admission is held: the check waits, and only in live mode.
        const auto admission = bridge->beginCaptureAwareSignalAdmission();
        ASSERT_TRUE(admission);
        TestAccess::handoff(*bridge).scheduleAutonomousCheck();
        EXPECT_EQ(TestAccess::handoff(*bridge).autonomousCheckPending(), !isolated);
        bridge->releaseCaptureAwareSignalAdmission(admission);
        bridge->stop();
        // Stopping must leave no check pending, whether or not one was asked for before.
        EXPECT_FALSE(TestAccess::handoff(*bridge).autonomousCheckPending());
    }
}

TEST_F(LiveMaintenanceTest, OnlyAnActivityUpdateWithACompletedSessionAsksForAnUpdateCheck) {
    for (const bool completed : {false, true}) {
        SCOPED_TRACE(completed ? "completed" : "not completed");
        service = std::make_shared<ScriptedCaptureService>();
        service->nextSnapshot = quietIdle();
        // The second member is the completed session, empty at first. It is the only thing that
        // differs between the two rounds.
        capture_service::CaptureService::RecordingActivityUpdate update{quietIdle(), std::nullopt};
        if (completed) update.completedSessionID = "S9";
        service->tickUpdate = update;
        auto c = maintained();
        c.service = service;
        auto made = make(std::move(c), environment());
        ASSERT_TRUE(made.has_value());
        auto bridge = *made;
        // The held admission keeps a wanted check pending long enough to be seen; without one the
        // request would leave nothing pending, as the update watcher test shows.
        const auto admission = bridge->beginCaptureAwareSignalAdmission();
        ASSERT_TRUE(admission);
        // Revisions are compared with the value read just before the pass, because creating the
        // bridge may already have published.
        const auto revision = TestAccess::publication(*bridge).statePublicationRevision();
        drive(TestAccess::maintenance(*bridge).runPass());
        EXPECT_EQ(service->count("runActivityTick"), 1u);
        // The update's snapshot was written in both cases.
        EXPECT_GT(TestAccess::publication(*bridge).statePublicationRevision(), revision);
        // The snapshot goes out in both rounds, so a publication alone must not ask for the check.
        EXPECT_EQ(TestAccess::handoff(*bridge).autonomousCheckPending(), completed);
        bridge->releaseCaptureAwareSignalAdmission(admission);
    }
}

// While a recording runs every pass ticks the activity policy; a tick that
// changed nothing writes no state (one authoritative publication a pass),
// while one that changed something, or completed a session, does.
TEST_F(LiveMaintenanceTest, AnActivityUpdateThatChangedNothingWritesNoState) {
    struct Row {
        const char* name;
        bool changed;
        std::optional<std::string> completed;
        bool written;
    };
    // The last row sets changed to false and still expects a write: a completed session is reason
    // enough by itself.
    for (const Row& row : {Row{"nothing changed", false, std::nullopt, false}, Row{"changed", true, std::nullopt, true},
                           Row{"a session completed", false, "S9", true}}) {
        SCOPED_TRACE(row.name);
        service = std::make_shared<ScriptedCaptureService>();
        service->nextSnapshot = quietIdle();
        capture_service::CaptureService::RecordingActivityUpdate update{quietIdle(), row.completed};
        update.changed = row.changed;
        service->tickUpdate = update;
        auto c = maintained();
        c.service = service;
        auto made = make(std::move(c), environment());
        ASSERT_TRUE(made.has_value());
        auto bridge = *made;
        const auto revision = TestAccess::publication(*bridge).statePublicationRevision();
        drive(TestAccess::maintenance(*bridge).runPass());
        EXPECT_EQ(service->count("runActivityTick"), 1u);
        // Comparing the two truth values checks both directions: the revision must rise where a
        // write is expected and must not rise where none is.
        EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision() > revision, row.written);
    }
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
