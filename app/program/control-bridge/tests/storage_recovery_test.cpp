// The storage-recovery alert: the bridge over a scripted capture service's
// recovery answers, a stand-in alert, the real notification coordinator (its
// core answers scripted), the real settings store closed and reopened around
// the reset, and the real headless runtime whose hand-off the restart claims.
// Every step of the reset and the restart lands in one ordered list.

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/settings/settings_store.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;
using Snapshot = control_bridge::NorvalisStorageRecoverySnapshot;

// Shows nothing; notes what it was asked and answers as the user would.
class StandInStorageAlert final : public control_bridge::NorvalisStorageRecoveryPresenting {
public:
    // The list belongs to the fixture and is held by reference, so the alert's entries fall in
    // sequence with those of the settings hooks, the capture service and the termination hook.
    explicit StandInStorageAlert(std::vector<std::string>& events) : events_(events) {}
    // Doubles as the sign that an alert is up: empty until present(), and empty again after
    // tearDownAlert() or putOff().
    std::optional<std::uint64_t> token() const override { return shown_; }
    void present(std::uint64_t token, bool recordingsMayBeDeleted, bool interruptedReset,
                 Completion completion) override {
        // The entry spells out both flags, so the list alone shows what the user would have been
        // told: token 7 with recordings at stake and no interruption gives "present 7 recordings".
        events_.push_back("present " + std::to_string(token) + (recordingsMayBeDeleted ? " recordings" : " cache") +
                          (interruptedReset ? " interrupted" : ""));
        shown_ = token;
        completion_ = std::move(completion);
    }
    void presentFailure() override { events_.push_back("presentFailure"); }
    void tearDownAlert() override {
        // Noted on each call, even with no alert up. A test that calls this to tidy up leaves an
        // entry behind and has to clear the list before its next comparison.
        events_.push_back("tearDownAlert");
        shown_.reset();
        completion_ = nullptr;
    }
    bool applicationHasModalWindow() const override { return modal; }

    // Reset pressed: the alert stays up.
    void chooseReset() { completion_(*shown_, true); }
    // Not now: the alert goes first.
    void putOff() {
        // Completion and token are taken out before the call, so that the completion already finds
        // no alert up and may present or tear down without touching what is running. An alert must
        // be up, since an empty shown_ has no token to read.
        auto completion = std::move(completion_);
        const auto token = *shown_;
        shown_.reset();
        completion(token, false);
    }
    bool modal = false;

private:
    // Must outlive the alert; the fixture sees to that by declaring its list first.
    std::vector<std::string>& events_;
    std::optional<std::uint64_t> shown_;
    Completion completion_;
};

// The lifecycle's settings hooks over the real store; a close may be held
// until the test lets it go.
runtime::Async<void> switchSettings(std::shared_ptr<settings::VelmoraNorvalisSettingsStore> store, bool available,
                                    std::vector<std::string>* events, std::optional<runtime::OneShot<bool>> hold) {
    // The hook passes a copy of the test's one-shot, and resuming the fixture's own handle ends
    // this wait. Without a hold the switch happens at once.
    if (hold) {
        auto waiting = hold->value();
        co_await std::move(waiting);
    }
    // Written after the wait, next to the switch itself, so a list without this entry means that
    // the store has not been touched yet.
    events->push_back(available ? "settings reopened" : "settings closed");
    store->setStorageAvailable(available);
}

// Builds bridges whose reset and restart steps all report to one list, and feeds them one scripted
// recovery answer at a time. The alert, the store, the headless runtime and the coordinator belong
// to the fixture, so a test that makes several bridges has to put their state back between them.
class StorageRecoveryTest : public BridgeFixture {
protected:
    // The bridges' work ends while the lists its hooks write to still exist.
    ~StorageRecoveryTest() override {
        // The order matters: stop first, pump so that stopped work can finish, then drop the
        // bridges and pump once more for whatever their going has queued. This body runs before
        // the fixture's members are destroyed, so the hooks can still reach them.
        for (auto& bridge : bridges) bridge->stop();
        pumpFor(20ms);
        bridges.clear();
        pumpFor(20ms);
    }
    std::shared_ptr<Bridge> makeRecovering() {
        auto c = configuration();
        c.storageRecoveryPresenter = alert;
        c.headlessRuntime = runtime;
        // holdClose is read when the hook runs, not when the bridge is made, so a test can set the
        // hold after the alert is already up.
        c.hooks.prepareSettingsForStorageReset = [this] { return switchSettings(settings, false, &events, holdClose); };
        // Reopening is never held; the empty hold makes it run straight through.
        c.hooks.reopenSettingsAfterStorageResetFailure = [this] {
            return switchSettings(settings, true, &events, std::nullopt);
        };
        c.hooks.requestApplicationTermination = [this] { events.push_back("terminate"); };
        auto e = environment();
        e.flushTelemetry = [this](double seconds) -> runtime::Async<void> {
            // std::to_string prints six decimals, so one second becomes "1.000000" and the first
            // three characters give "flush 1.0".
            events.push_back("flush " + std::to_string(seconds).substr(0, 3));
            co_return;
        };
        service->storageCall = [this](const std::string& call) {
            // The snapshot reads are checked apart from the steps.
            if (call.rfind("storageRecoverySnapshot", 0) == 0) {
                // Each entry ends in "free" or "busy", which tells how the bridge judged the
                // screen and the capture at the time it asked.
                snapshotReads.push_back(call);
            } else {
                events.push_back(call);
            }
        };
        // Configuration and environment are moved in, so neither may be used after this call.
        auto made = make(std::move(c), std::move(e));
        EXPECT_TRUE(made.has_value());
        // The fatal ASSERT macros need a function returning void, so failure is passed on as null
        // and each test asserts on the bridge it gets.
        if (!made) return nullptr;
        (*made)->attachNotificationCoordinator(coordinator);
        return *made;
    }
    // One observation with this answer from the core, run to its end.
    void observe(const std::shared_ptr<Bridge>& bridge, std::optional<Snapshot> answer,
                 const capture_state::CaptureSnapshot& capture = capture_state::CaptureSnapshot{}) {
        // The answer is queued before the observation starts, one answer to one observation, so
        // that the service has it ready when the bridge asks.
        service->storageRecoveryAnswers.push_back(answer);
        TestAccess::storageRecovery(*bridge).startObservation(capture);
        // A failed ASSERT here leaves this helper but not the calling test, which goes on to its
        // own checks. The short pump afterwards lets work queued by the observation settle.
        ASSERT_TRUE(pumpUntil([&] { return !TestAccess::storageRecovery(*bridge).hasObservation(); }));
        pumpFor(5ms);
    }
    // The defaults describe cached data only after an interrupted reset. As these tests use the
    // numbers, scope 2 puts recordings at stake and scope 1 does not, while interruption 3 shows
    // as interrupted and 0 does not.
    static Snapshot offer(std::uint64_t token, std::uint32_t kind, std::uint32_t scope = 1,
                          std::uint32_t interruption = 3) {
        // The snapshot takes the interruption before the scope, the reverse of this helper's
        // parameters: offer(7, 2, 2, 0) builds {7, 2, 0, 2}.
        return Snapshot{token, kind, interruption, scope};
    }
    // True just for the pending-reset error. A load that fails for some other reason counts as not
    // closed, so a broken settings file cannot pass for a closed store.
    bool settingsClosed() {
        const auto loaded = settings->load();
        if (loaded) return false;
        const auto* error = std::get_if<settings::VelmoraNorvalisSettingsError>(&loaded.error());
        return error && *error == settings::VelmoraNorvalisSettingsError::storageResetPending;
    }
    // Whether the coordinator's last pass told its core that an outside
    // prompt holds the screen.
    bool outsidePromptVisible() const { return !lastCanPresent; }

    // Declared ahead of alert, whose initializer takes a reference to it. Members are built in
    // declaration order and destroyed in reverse, so moving this below alert would hand out a
    // reference to a list not yet built.
    std::vector<std::string> events;
    std::vector<std::string> snapshotReads;
    // Empty means that the settings close runs without waiting.
    std::optional<runtime::OneShot<bool>> holdClose;
    std::shared_ptr<StandInStorageAlert> alert = std::make_shared<StandInStorageAlert>(events);
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime = headlessRuntime();
    std::shared_ptr<settings::VelmoraNorvalisSettingsStore> settings =
        std::make_shared<settings::VelmoraNorvalisSettingsStore>(root / "recovery-settings.json");
    // Starts true, which reads as no outside prompt until the coordinator's first observing pass
    // reports otherwise.
    bool lastCanPresent = true;
    std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator> coordinator =
        std::make_shared<meeting_detection::NorvalisNotificationCoordinator>(
            [this](const support::JSON& payload)
                -> std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> {
                // Other kinds of payload leave the flag alone, and evidence without can_present
                // counts as able to present. Whatever the kind, the answer below accepts it and
                // names no current notification, so the coordinator has nothing of its own to
                // show.
                if (payload.value("kind", "") == "observe")
                    lastCanPresent = payload["evidence"].value("can_present", true);
                return support::JSON{
                    {"accepted", true}, {"suppressed_keys", support::JSON::array()}, {"current", nullptr}}
                    .dump();
            },
            [] { return std::chrono::system_clock::time_point{}; });
};

TEST_F(StorageRecoveryTest, TheOfferIsAskedForAsBusyWhileTheScreenOrTheCaptureIsTaken) {
    auto bridge = makeRecovering();
    ASSERT_TRUE(bridge);
    capture_state::CaptureSnapshot countdown;
    countdown.consentCountdown = core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot{};
    capture_state::CaptureSnapshot blocked;
    blocked.clientPolicy.blocksStart = true;
    struct Case {
        const char* name;
        capture_state::CaptureSnapshot capture;
        bool modal;
        const char* read;
    };
    const Case cases[] = {
        {"nothing else", capture_state::CaptureSnapshot{}, false, "storageRecoverySnapshot free"},
        {"a consent countdown", countdown, false, "storageRecoverySnapshot busy"},
        {"a client policy blocking starts", blocked, false, "storageRecoverySnapshot busy"},
        {"a modal window", capture_state::CaptureSnapshot{}, true, "storageRecoverySnapshot busy"},
    };
    // One bridge serves all four rows, so the modal flag and both lists are set afresh for each.
    // Only the first row leaves screen and capture free; each of the others takes one of them in a
    // single way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alert->modal = c.modal;
        snapshotReads.clear();
        events.clear();
        // An offer that cannot be presented now hides any alert.
        observe(bridge, offer(7, 1), c.capture);
        EXPECT_EQ(snapshotReads, std::vector<std::string>{c.read});
        EXPECT_EQ(events, std::vector<std::string>{"tearDownAlert"});
    }
}

// An offer of kind 2 brings the alert up, with wording that follows its scope and interruption. A
// modal window suppresses it without even a tear-down entry.
TEST_F(StorageRecoveryTest, AnOfferAwaitingTheUserIsShownWhenTheScreenIsFree) {
    struct Case {
        const char* name;
        Snapshot snapshot;
        bool modal;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"cached data only, after an interrupted reset", offer(7, 2, 1, 3), false, {"present 7 cache interrupted"}},
        {"recordings at stake", offer(7, 2, 2, 0), false, {"present 7 recordings"}},
        {"behind a modal window", offer(7, 2), true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = makeRecovering();
        ASSERT_TRUE(bridge);
        // Clears the tear-down entry which the previous row's tidying left in the list.
        events.clear();
        alert->modal = c.modal;
        observe(bridge, c.snapshot);
        EXPECT_EQ(events, c.events);
        // The coordinator has to learn of the alert exactly when one is shown, so that its own
        // prompts stay off the screen meanwhile; in the modal row nothing is shown and the flag
        // stays down.
        EXPECT_EQ(outsidePromptVisible(), !c.events.empty());
        // Alert and coordinator outlive the row. The bridge goes first so that it cannot react,
        // then the alert and the prompt flag return to their starting state; otherwise the next
        // row would begin with token 7 still shown.
        bridge->stop();
        bridges.clear();
        alert->tearDownAlert();
        coordinator->setExternalPromptVisible(false);
    }
}

TEST_F(StorageRecoveryTest, AResetClosesTheSettingsAndACompletedOneRestartsTheApplication) {
    auto bridge = makeRecovering();
    ASSERT_TRUE(bridge);
    observe(bridge, offer(7, 2));
    // chooseReset() reads the shown token, so the alert has to be up before it is pressed.
    ASSERT_EQ(alert->token(), std::optional<std::uint64_t>(7));

    alert->chooseReset();
    ASSERT_TRUE(pumpUntil([&] { return !TestAccess::storageRecovery(*bridge).hasResetTask(); }));
    // Success does not reopen the store: it stays closed under token 7 until the application ends,
    // as nothing may write settings between the reset and the restart.
    EXPECT_TRUE(settingsClosed());
    EXPECT_EQ(TestAccess::storageRecovery(*bridge).settingsToken(), std::optional<std::uint64_t>(7));
    // The restart claims the same headless runtime that an update hand-off would, so the claim is
    // visible here.
    EXPECT_TRUE(drive(runtime->isolated(
        [](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.handoff().updateHandoffClaimed(); })));
    EXPECT_TRUE(TestAccess::handoff(*bridge).terminationScheduled());
    // The sequence is the point of the test. Settings close before the storage is reset, the alert
    // goes once the reset has succeeded, and metrics and telemetry are sent before termination is
    // requested.
    EXPECT_EQ(events, (std::vector<std::string>{"present 7 cache interrupted", "settings closed", "resetStorage 7 true",
                                                "tearDownAlert", "reportEncryptionMetrics", "flush 1.0", "terminate"}));

    // Kind 5 while the termination is armed: nothing more.
    events.clear();
    observe(bridge, offer(7, 5));
    EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
}

TEST_F(StorageRecoveryTest, AFailedOrRefusedResetReopensTheSettingsBeforeTheFailureShows) {
    struct Case {
        const char* name;
        // None scripts a refusal by the capture service instead of a finished call with a status.
        std::optional<std::uint32_t> status;
        // What the core answers when asked, after the failure, whether it still requires the
        // reset. It decides whether the settings may be reopened.
        bool runtimeStillRequiresReset;
        std::vector<std::string> events;
        bool settingsOpen;
    };
    const Case cases[] = {
        {"status 3",
         3u,
         false,
         {"settings closed", "resetStorage 7 true", "sharedRuntimeRequiresStorageReset", "settings reopened",
          "presentFailure"},
         true},
        {"refused by the capture service",
         std::nullopt,
         false,
         {"settings closed", "resetStorage 7 true", "sharedRuntimeRequiresStorageReset", "settings reopened",
          "presentFailure"},
         true},
        {"status 3 while the core still needs the reset",
         3u,
         true,
         {"settings closed", "resetStorage 7 true", "sharedRuntimeRequiresStorageReset", "presentFailure"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = makeRecovering();
        ASSERT_TRUE(bridge);
        service->resetStatus = c.status;
        service->runtimeRequiresStorageReset = c.runtimeStillRequiresReset;
        observe(bridge, offer(7, 2));
        // Drops the "present" entry, so the expected lists begin with the first step of the reset.
        events.clear();
        alert->chooseReset();
        ASSERT_TRUE(pumpUntil([&] { return !TestAccess::storageRecovery(*bridge).hasResetTask(); }));
        EXPECT_EQ(events, c.events);
        // Store and token move together: the token is kept exactly as long as the settings stay
        // closed. In the third row the core still needs the reset, so the failure shows while both
        // remain held.
        EXPECT_EQ(settingsClosed(), !c.settingsOpen);
        EXPECT_EQ(TestAccess::storageRecovery(*bridge).settingsToken().has_value(), !c.settingsOpen);
        EXPECT_FALSE(TestAccess::handoff(*bridge).terminationScheduled());
        bridge->stop();
        bridges.clear();
        alert->tearDownAlert();
        // The store is shared by the rows, and the third leaves it closed.
        settings->setStorageAvailable(true);
    }
}

// One bridge runs through all the rows, and the dismissal of 7 made at the start carries over, so
// the order of the rows is part of the test.
TEST_F(StorageRecoveryTest, APutOffEpisodeStaysHiddenAndIsDismissedAgainWhileTheCoreStillOffersIt) {
    auto bridge = makeRecovering();
    ASSERT_TRUE(bridge);
    observe(bridge, offer(7, 2));
    alert->putOff();
    pumpFor(20ms);
    EXPECT_EQ(TestAccess::storageRecovery(*bridge).dismissedToken(), std::optional<std::uint64_t>(7));
    EXPECT_FALSE(outsidePromptVisible());

    struct Case {
        const char* name;
        Snapshot snapshot;
        std::vector<std::string> events;
    };
    // Token 7 remains hidden whatever its kind. With kind 3 the core agrees and nothing is sent;
    // with kind 2 it still waits, so the dismissal is sent again. Token 8 does not match the
    // dismissed one and is presented as new.
    const Case cases[] = {
        {"put off in the core", offer(7, 3), {}},
        {"still awaiting a decision in the core", offer(7, 2), {"dismissStorageRecovery 7"}},
        {"a new episode", offer(8, 2), {"present 8 cache interrupted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        observe(bridge, c.snapshot);
        // The dismissal may reach the service after the observation itself has ended, so the list
        // is read a little later.
        pumpFor(20ms);
        EXPECT_EQ(events, c.events);
    }
}

TEST_F(StorageRecoveryTest, WhileOneEpisodeResetsAnotherOfferHidesTheAlert) {
    auto bridge = makeRecovering();
    ASSERT_TRUE(bridge);
    observe(bridge, offer(7, 2));
    // The reset of 7 waits in its settings step.
    holdClose.emplace();
    // A failing status, so that the reset ends without arming a termination once it is let go.
    service->resetStatus = 3;
    alert->chooseReset();
    pumpFor(20ms);
    // Guards the premise: the reset must still be waiting in its settings hook when the second
    // offer arrives.
    ASSERT_TRUE(TestAccess::storageRecovery(*bridge).hasResetTask());
    events.clear();
    observe(bridge, offer(8, 2));
    // The alert for 7 is hidden and 8 is not presented, since a second choice could otherwise
    // start while the first reset is running.
    EXPECT_EQ(events, std::vector<std::string>{"tearDownAlert"});

    // Lets the held reset run to its end before the fixture is taken down, so that no task is left
    // waiting on the one-shot.
    holdClose->resume(true);
    ASSERT_TRUE(pumpUntil([&] { return !TestAccess::storageRecovery(*bridge).hasResetTask(); }));
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
