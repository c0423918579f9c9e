// The consent start against the real core's countdown: admission, the
// countdown that runs only once it is visible, the invisible-poll limit, the
// user's cancellation and confirmation, and a start asked twice. The
// presenter, the countdown clock and its pause are fakes driven by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_service_peers.hpp"
#include "norvalis/app/localized_texts.hpp"

namespace norvalis::app {
namespace {

namespace bridge = VelmoraNorvalisCoreBridge;
using capture_service_testing::CaptureServiceCorePeers;
using Phase = bridge::ConsentCountdownSnapshot::Phase;

// The countdown's clock, its pauses and the presenter, all scripted.
struct ConsentScript {
    // Guards the fields below while a start runs, because the test thread and the service's tasks
    // both use them. Tests set the hooks before they start anything.
    std::mutex mutex;
    std::uint64_t nowMs = 1000;
    std::vector<std::uint64_t> pauses;
    std::vector<CaptureSnapshot> shown;
    // Whether the countdown is visible at the given presenter call (0-based).
    std::function<bool(std::size_t call)> visible = [](std::size_t) { return true; };
    // Run once per pause, after the clock moved; may act on the service.
    std::function<void(std::uint64_t nowMs)> afterPause;
    // How long each pause really lasts, so that other work can interleave.
    std::uint64_t realPauseNanoseconds = 200'000;

    std::uint64_t now() {
        std::lock_guard lock(mutex);
        return nowMs;
    }
    // Also tells a waiting test that the countdown has come up, as the count leaves 0 with the
    // first snapshot shown.
    std::size_t presentations() {
        std::lock_guard lock(mutex);
        return shown.size();
    }
};

rt::Async<bool> presentScripted(std::shared_ptr<ConsentScript> script, CaptureSnapshot snapshot) {
    std::function<bool(std::size_t)> visible;
    std::size_t call = 0;
    {
        std::lock_guard lock(script->mutex);
        // The index is the number of snapshots shown before this one, so the first call is 0 and
        // shown[call] is the snapshot that the answer belongs to.
        call = script->shown.size();
        script->shown.push_back(std::move(snapshot));
        visible = script->visible;
    }
    // Asked after the lock is released, so a predicate may read the script without blocking on its
    // own mutex.
    co_return visible(call);
}

// Moves the clock by the pause, then yields for a moment on a real timer so
// that other work on the actor (a cancel, a second start) can run; a
// cancelled task answers false like the production pause.
rt::Async<bool> pauseScripted(std::shared_ptr<ConsentScript> script, std::uint64_t nanoseconds) {
    std::function<void(std::uint64_t)> after;
    std::uint64_t now = 0;
    std::uint64_t real = 0;
    {
        std::lock_guard lock(script->mutex);
        script->pauses.push_back(nanoseconds);
        // Whole milliseconds only: a pause of 100'000'000 ns moves the clock by 100, and a rest
        // below 1 ms is dropped.
        script->nowMs += nanoseconds / 1'000'000;
        now = script->nowMs;
        after = script->afterPause;
        real = script->realPauseNanoseconds;
    }
    // Runs outside the lock and before the real sleep, so work the hook spawns on the actor has
    // that sleep to run in.
    if (after) after(now);
    auto yielded = defaultConsentSleep(real);
    co_return co_await std::move(yielded);
}

CaptureService::ConsentPresenter scriptedPresenter(const std::shared_ptr<ConsentScript>& script) {
    return [script](CaptureSnapshot snapshot) { return presentScripted(script, std::move(snapshot)); };
}

// Flattens the error variant to text the tests can compare. A bridge error gets one fixed text,
// whatever its kind.
std::string describe(const CaptureService::ConsentError& error) {
    if (const auto* failure = std::get_if<NorvalisError>(&error)) return failure->message();
    if (std::holds_alternative<CaptureService::ConsentStartCancelled>(error)) return "ConsentStartCancelled";
    return "core bridge error";
}

// A real core runtime and a capture service wired to the script. With the default arguments a
// start passes admission and runs its countdown to the end; a test changes one condition and looks
// at what differs. Each instance has a fresh core, so its first countdown is attempt 1.
class ConsentPeers {
public:
    explicit ConsentPeers(CaptureAudioDevices devices = {CaptureAudioDevicePresence::present,
                                                          CaptureAudioDevicePresence::present},
                          bool systemAudioAskedBefore = true) {
        runtime = peers.openRuntime();
        CaptureService::Collaborators c;
        c.microphoneStatusProvider = [] { return CapturePermissionState::granted; };
        c.audioDevicePresence = [devices]() -> rt::Async<CaptureAudioDevices> { co_return devices; };
        c.systemAudioRequester = [](bool) -> rt::Async<CapturePermissionState> {
            co_return CapturePermissionState::granted;
        };
        // Only its presence as an executable file is checked here.
        c.helperPath = "/bin/true";
        c.requiredUpdatePolicy = requiredUpdates;
        c.consentMonotonicNow = [s = script] { return s->now(); };
        c.consentSleep = [s = script](std::uint64_t nanoseconds) { return pauseScripted(s, nanoseconds); };
        service = peers.service(std::move(c));
        // The service answers uploads and countdowns through this same runtime, which lets a test
        // ask the core directly afterwards what the start left behind.
        EXPECT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
        CaptureStartupRecoveryState ready;
        ready.gate = RecordingStartupRecovery::ready;
        peers.on(service->isolated([ready](CaptureService& s) { s.setStartupRecovery(ready); }));
        // Asked and granted before the start, so no system prompt follows
        // the countdown.
        if (systemAudioAskedBefore) peers.on(service->isolated(&CaptureService::requestSystemAudioPermission, false));
    }

    // Blocks the test thread until the start has ended, so anything meant to happen during the
    // countdown must be set up in the script beforehand or spawned as a separate task.
    CaptureService::ConsentResult<CaptureSnapshot> start(CaptureStartContext context = {},
                                                         bool requiresSettled = false, bool allowsPartial = true,
                                                         std::uint64_t seconds = 5) {
        return peers.on(service->isolated(&CaptureService::beginConsentStart, std::move(context), requiresSettled,
                                          allowsPartial, CaptureService::TransitionPresenter{}, seconds,
                                          scriptedPresenter(script)));
    }

    CaptureSnapshot snapshot() { return peers.on(service->isolated(&CaptureService::makeSnapshot)); }

    // The core's attempt was ended when the next "begin" is accepted.
    std::optional<std::uint64_t> nextCoreAttempt() {
        // The probe uses up an attempt number itself. With a fresh core, a probe returns 1, a
        // start then takes 2, and the next probe returns 3. A refused begin gives nullopt, which
        // fails the comparison with the expected number.
        auto next = runtime->beginConsentCountdown(5);
        if (!next) return std::nullopt;
        (void)runtime->cancelConsentCountdown(next->attemptID);
        // Cancelled again at once, so the probe leaves no countdown running that would get in the
        // way of a later start.
        return next->attemptID;
    }

    // Declared first and so destroyed last: the service and runtime handles are released before
    // the peers that made them.
    CaptureServiceCorePeers peers;
    std::shared_ptr<ConsentScript> script = std::make_shared<ConsentScript>();
    // Built with 1.1.0, so a required version of 1.2.0 blocks the start. Shared with the service,
    // so a test can change the policy while a countdown runs.
    std::shared_ptr<NorvalisRequiredUpdatePolicy> requiredUpdates =
        std::make_shared<NorvalisRequiredUpdatePolicy>("1.1.0");
    std::shared_ptr<bridge::Recording> runtime;
    std::shared_ptr<CaptureService> service;
};

// Checks both places where a start could linger: the public snapshot and the service's own pending
// attempt.
void expectIdleWithNothingPending(ConsentPeers& p) {
    const auto snapshot = p.snapshot();
    EXPECT_EQ(snapshot.status, RecordingNativeStatus::idle);
    EXPECT_FALSE(snapshot.consentCountdown);
    EXPECT_FALSE(p.peers.on(p.service->isolated(&CaptureService::pendingConsentAttempt)));
}

// Traced on the scripted clock: calls 0 to 2 at 1000, 1100 and 1200 are answered hidden, call 3 at
// 1300 is answered visible, and the 5 s run from there to 6300.
TEST(CaptureConsentStart, TheCountdownRunsOnlyOnceVisibleAndIsReadyItsSecondsLater) {
    ConsentPeers p;
    auto& script = *p.script;
    // Hidden for the first three polls: the countdown must not run down.
    script.visible = [](std::size_t call) { return call >= 3; };
    const auto outcome = p.start();

    // Held to the end of the test, so the fields are read directly from here on: now() and
    // presentations() would lock the same mutex again.
    std::lock_guard lock(script.mutex);
    // Guards the fixed indexes up to shown[4] used below.
    ASSERT_GE(script.shown.size(), 5u);
    // Call 3 is included although it is the visible one: its snapshot was made before the
    // presenter answered, so it still shows the waiting phase with the full 5000 ms.
    for (std::size_t call = 0; call <= 3; ++call) {
        ASSERT_TRUE(script.shown[call].consentCountdown) << call;
        EXPECT_EQ(script.shown[call].consentCountdown->phase, Phase::awaitingPresentation) << call;
        EXPECT_EQ(script.shown[call].consentCountdown->remainingMilliseconds, 5000u) << call;
        EXPECT_EQ(script.shown[call].consentCountdown->attemptID, 1u) << call;
        EXPECT_EQ(script.shown[call].status, RecordingNativeStatus::preparing);
        EXPECT_EQ(script.shown[call].message, NorvalisL10n::string("capture.start.checking_recording_access"));
    }
    // Presented at 1300 after three invisible pauses of 100 ms; then never
    // more than 100 ms between polls.
    for (const auto pause : script.pauses) EXPECT_LE(pause, CaptureService::longestConsentPollNanoseconds);
    EXPECT_EQ(script.shown[4].consentCountdown->phase, Phase::countingDown);
    // One poll of 100 ms after the presentation at 1300: 5000 - 100 = 4900.
    EXPECT_EQ(script.shown[4].consentCountdown->remainingMilliseconds, 4900u);
    const auto& last = script.shown.back();
    ASSERT_TRUE(last.consentCountdown);
    EXPECT_EQ(last.consentCountdown->phase, Phase::ready);
    EXPECT_EQ(last.consentCountdown->remainingMilliseconds, 0u);
    // The 300 ms spent hidden are added to the countdown, not taken from it.
    EXPECT_EQ(script.nowMs, 1300u + 5000u);
    EXPECT_EQ(last.systemAudio, CapturePermissionState::granted);

    // The capture behind the consent is not built yet: the start ends there,
    // and the attempt is finished in the service and in the core.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(describe(outcome.error()), "Recording capture is not available");
    expectIdleWithNothingPending(p);
    // The start used attempt 1. Getting 2 shows that the core accepts a new countdown, so the
    // first is no longer running there.
    EXPECT_EQ(p.nextCoreAttempt(), 2u);
}

struct FailingStartCase {
    std::string name;
    std::function<bool(std::size_t)> visible;
    CaptureStartContext context;
    CaptureAudioDevices devices{CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present};
    bool requiresSettled = false;
    bool allowsPartial = true;
    std::string error;
    // A value of 0 leaves the number of presentations unchecked for that case.
    std::size_t presentations = 0;
};

// In the first case, hidden answers are tolerated for 30 pauses, so the presenter is called 31
// times. In the second, the countdown was already visible at call 0, and a single hidden answer at
// call 1 ends it: no such allowance applies once it has been shown.
TEST(CaptureConsentStart, FailingStartsGoBackToIdleAndEndTheCoreAttempt) {
    CaptureStartContext ended;
    ended.meetingID = "meeting-over";
    // One minute in the past, so the meeting has ended by the time the start looks at it.
    ended.calendarEndDate = std::chrono::system_clock::now() - std::chrono::minutes(1);
    const CaptureAudioDevices both{CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present};
    const std::vector<FailingStartCase> cases = {
        {"never visible: 30 pauses, the 31st hidden answer fails", [](std::size_t) { return false; }, {}, both, false,
         true, "The consent reminder is unavailable", 31},
        {"hidden again after it was shown", [](std::size_t call) { return call == 0; }, {}, both, false, true,
         "The consent reminder is unavailable", 2},
        {"the meeting is over", [](std::size_t) { return true; }, ended, both, false, true,
         "Recording start cancelled", 0},
        {"a companion that cannot show a missing source",
         [](std::size_t) { return true; },
         {},
         {CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::absent},
         true,
         false,
         "This client cannot display missing audio source warnings",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New peers for each case, so attempt numbers, clock and presentation counts start over
        // and no case depends on the one before.
        ConsentPeers p(c.devices);
        p.script->visible = c.visible;
        const auto outcome = p.start(c.context, c.requiresSettled, c.allowsPartial);
        // A failure here leaves the whole test, so later cases do not run; the trace above names
        // the case that stopped it.
        ASSERT_FALSE(outcome);
        EXPECT_EQ(describe(outcome.error()), c.error);
        if (c.presentations != 0) {
            EXPECT_EQ(p.script->presentations(), c.presentations);
        }
        expectIdleWithNothingPending(p);
        EXPECT_EQ(p.snapshot().message, NorvalisL10n::string("capture.start.could_not_start"));
        // Expected to be 2 even where nothing was presented: these starts got past admission and
        // began attempt 1 before they failed. Admission refusals, tested further down, leave the
        // number at 1.
        EXPECT_EQ(p.nextCoreAttempt(), 2u);
    }
}

// The false argument skips the permission request in the fixture, so system audio is first asked
// for during the start, after the first countdown.
TEST(CaptureConsentStart, AfterTheSystemPromptTheWholeCountdownIsShownAgain) {
    ConsentPeers p({CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present}, false);
    const auto outcome = p.start();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(describe(outcome.error()), "Recording capture is not available");
    std::lock_guard lock(p.script->mutex);
    // Ready at 6000, then back to awaiting presentation with the full 5 s.
    std::size_t restarted = 0;
    // Compares neighbours, hence the start at 1. A restart is a ready snapshot directly followed
    // by one that waits for presentation with all 5000 ms left.
    for (std::size_t call = 1; call < p.script->shown.size(); ++call) {
        const auto& before = p.script->shown[call - 1].consentCountdown;
        const auto& after = p.script->shown[call].consentCountdown;
        if (before && after && before->phase == Phase::ready && after->phase == Phase::awaitingPresentation &&
            after->remainingMilliseconds == 5000)
            ++restarted;
    }
    EXPECT_EQ(restarted, 1u);
    // Two full countdowns, 1000 to 6000 and 6000 to 11000. The scripted permission request answers
    // without moving the clock, and the presenter is visible from the first call, so nothing else
    // adds time.
    EXPECT_EQ(p.script->nowMs, 1000u + 5000u + 5000u);
}

// Three refusals in a row on one service. The final probe covers them together: had one of them
// begun a countdown in the core, the next number would be higher than 1.
TEST(CaptureConsentStart, AdmissionRefusalsChangeNothing) {
    ConsentPeers p;
    // No presenter at all.
    auto refused = p.peers.on(p.service->isolated(&CaptureService::beginConsentStart, CaptureStartContext{}, false,
                                                  true, CaptureService::TransitionPresenter{}, std::uint64_t{5},
                                                  CaptureService::ConsentPresenter{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), "The consent reminder is unavailable");
    expectIdleWithNothingPending(p);
    // Busy: a permission request in flight, then a paused recording.
    p.peers.on(p.service->isolated([](CaptureService& s) { s.setPermissionRequestsInFlight(1); }));
    refused = p.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), "A recording is already active");
    // The request count goes back to 0 before the status changes, so the next refusal can come
    // only from the paused recording, although its text is the same.
    p.peers.on(p.service->isolated([](CaptureService& s) {
        s.setPermissionRequestsInFlight(0);
        s.setStatus(RecordingNativeStatus::paused);
    }));
    refused = p.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), "A recording is already active");
    EXPECT_EQ(p.script->presentations(), 0u);
    // No core attempt was begun by any of them.
    EXPECT_EQ(p.nextCoreAttempt(), 1u);
}

TEST(CaptureConsentStart, ARequiredUpdateRefusesTheStartOrStopsItsCountdown) {
    ConsentPeers p;
    p.requiredUpdates->applyRequiredUpdateConfig("1.2.0", "");
    ASSERT_TRUE(p.requiredUpdates->blocksStart());
    // Taken while the block is in force. The same requirement is applied again later, so both
    // refusals are compared with this one text.
    const std::string reason = p.requiredUpdates->blockReasonMessage();
    auto refused = p.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), reason);
    EXPECT_EQ(p.script->presentations(), 0u);
    // This probe takes attempt 1, which is why the start below runs as attempt 2 and the last
    // probe expects 3.
    EXPECT_EQ(p.nextCoreAttempt(), 1u);

    // Lifted for the start, then required again during its countdown.
    p.requiredUpdates->clearClientPolicyConfigs();
    // The refused start never paused, so the clock still stands at 1000. Ten pauses of 100 ms
    // bring it to 2000, where the hook puts the requirement back in the middle of the countdown.
    p.script->afterPause = [policy = p.requiredUpdates](std::uint64_t nowMs) {
        if (nowMs >= 2000) policy->applyRequiredUpdateConfig("1.2.0", "");
    };
    const auto stopped = p.start();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(describe(stopped.error()), reason);
    // Exactly 2000: the start notices the requirement before it pauses again.
    EXPECT_EQ(p.script->now(), 2000u);
    expectIdleWithNothingPending(p);
    EXPECT_EQ(p.nextCoreAttempt(), 3u);
}

TEST(CaptureConsentStart, AUserCancelDuringTheCountdownEndsTheStartAsCancelled) {
    ConsentPeers p;
    // Weak, because the service holds the script through its clock and pause functions; a strong
    // pointer in the script's hook would close a cycle and keep both alive.
    std::weak_ptr<CaptureService> weak = p.service;
    // The flag is behind a shared pointer since the hook is copied at every pause: the copies must
    // share one flag, and an atomic could not be copied into a std::function.
    p.script->afterPause = [weak, once = std::make_shared<std::atomic<bool>>(false)](std::uint64_t nowMs) {
        if (nowMs < 2000 || once->exchange(true)) return;
        // The hook runs inside the start's own pause, so it spawns the cancel and does not wait
        // for it. Attempt 1 is the first countdown of this fresh core.
        if (auto service = weak.lock())
            rt::spawnDetached(service->executor(),
                              service->isolated(&CaptureService::cancelConsent, std::uint64_t{1}, true));
    };
    const auto outcome = p.start();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(describe(outcome.error()), "ConsentStartCancelled");
    expectIdleWithNothingPending(p);
    EXPECT_EQ(p.snapshot().message, NorvalisL10n::string("capture.start.cancelled"));
    // The countdown never reached its end.
    EXPECT_LT(p.script->now(), 1000u + 5000u);
    EXPECT_EQ(p.nextCoreAttempt(), 2u);
}

// Unlike a cancel, a confirmation takes the start on to the step after the countdown, so the
// expected error is the same as after a countdown that ran to its end.
TEST(CaptureConsentStart, AConfirmationCutsTheCountdownShortAndAStaleOneDoesNothing) {
    ConsentPeers p;
    std::weak_ptr<CaptureService> weak = p.service;
    p.script->afterPause = [weak, once = std::make_shared<std::atomic<bool>>(false)](std::uint64_t nowMs) {
        if (nowMs < 2000 || once->exchange(true)) return;
        if (auto service = weak.lock()) {
            // Another attempt's confirmation is ignored; this one's is taken.
            rt::spawnDetached(service->executor(),
                              service->isolated(&CaptureService::confirmConsent, std::uint64_t{7}));
            rt::spawnDetached(service->executor(),
                              service->isolated(&CaptureService::confirmConsent, std::uint64_t{1}));
        }
    };
    const auto outcome = p.start();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(describe(outcome.error()), "Recording capture is not available");
    std::lock_guard lock(p.script->mutex);
    ASSERT_FALSE(p.script->shown.empty());
    EXPECT_EQ(p.script->shown.back().consentCountdown->phase, Phase::ready);
    // The confirmation is sent at 2000 and the countdown alone would end at 6000. The bound leaves
    // room for up to four more polls of 100 ms, 2100 to 2400, before it is seen.
    EXPECT_LT(p.script->nowMs, 2500u);
}

TEST(CaptureConsentStart, TheSameStartTwiceRunsOneCountdownAndAnotherIsRefused) {
    ConsentPeers p;
    // Each of the 50 polls of the countdown lasts 10 ms: time for the other
    // requests to arrive while the first start is pending.
    p.script->realPauseNanoseconds = 10'000'000;
    CaptureStartContext other;
    other.meetingID = "meeting-other";
    // Spawned and not awaited, so the test thread is free to send the other requests. The wait
    // below holds them back until the first snapshot is shown, when the countdown is certain to be
    // pending.
    auto first = rt::spawn(p.peers.fixture.runtime.actors(),
                           p.service->isolated(&CaptureService::beginConsentStart, CaptureStartContext{}, false, true,
                                               CaptureService::TransitionPresenter{}, std::uint64_t{5},
                                               scriptedPresenter(p.script)));
    while (p.script->presentations() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto second = rt::spawn(p.peers.fixture.runtime.actors(),
                            p.service->isolated(&CaptureService::beginConsentStart, CaptureStartContext{}, false,
                                                true, CaptureService::TransitionPresenter{}, std::uint64_t{5},
                                                scriptedPresenter(p.script)));
    // A different meeting makes this another start, and it is refused while the first one is still
    // counting down.
    const auto refused = p.start(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), "A recording is already active");
    const auto a = p.peers.on(first.value());
    const auto b = p.peers.on(second.value());
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    // The identical second request shares the outcome of the first instead of being refused as
    // busy.
    EXPECT_EQ(describe(a.error()), describe(b.error()));
    std::lock_guard lock(p.script->mutex);
    // One attempt number throughout means that the second request never opened a countdown of its
    // own, whichever of the two presenters was called.
    for (const auto& shown : p.script->shown) {
        ASSERT_TRUE(shown.consentCountdown);
        EXPECT_EQ(shown.consentCountdown->attemptID, 1u);
    }
}

}  // namespace
}  // namespace norvalis::app
