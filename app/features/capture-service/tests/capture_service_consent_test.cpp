// The consent start against the real core's countdown: admission, the
// countdown that runs only once it is visible, the invisible-poll limit, the
// user's cancellation and confirmation, and a start asked twice; a consent
// that runs to its end starts the recording. The presenter, the countdown
// clock and its pause are fakes driven by the test.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_service_test_access.hpp"
#include "consent_start_peers.hpp"
#include "norvalis/app/capture_service/capture_consent_controls.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::capture_service {
namespace {

namespace bridge = core_bridge::velmora_norvalis_core_bridge;
using capture_service::peers::ConsentPeers;
using capture_service::peers::ConsentScript;
using capture_service::peers::scriptedPresenter;
using Phase = bridge::ConsentCountdownSnapshot::Phase;

std::string describe(const CaptureService::ConsentError& error) {
    return capture_service::peers::describeConsentError(error);
}

// Checks the end of an attempt from both sides: what the snapshot shows, and the pending attempt
// the service holds inside. An attempt left pending would not have to be visible in the snapshot.
void expectIdleWithNothingPending(ConsentPeers& p) {
    const auto snapshot = p.snapshot();
    EXPECT_EQ(snapshot.status, recording_contract::RecordingNativeStatus::idle);
    EXPECT_FALSE(snapshot.consentCountdown);
    EXPECT_FALSE(
        p.peers.on(p.service->isolated([](CaptureService& s) { return s.parts().consentCountdown.pendingAttempt(); })));
}

// The clock is the script's own and begins at 1000 ms; it moves on by the length of each pause,
// which makes the times below exact. Everything the presenter was shown is kept in order, so the
// countdown is checked afterwards, poll by poll.
TEST(CaptureConsentStart, TheCountdownRunsOnlyOnceVisibleAndIsReadyItsSecondsLater) {
    ConsentPeers p;
    auto& script = *p.script;
    // Hidden for the first three polls: the countdown must not run down.
    script.visible = [](std::size_t call) { return call >= 3; };
    const auto outcome = p.start();

    std::unique_lock lock(script.mutex);
    // Guards the fixed indexes 0 to 4 used below.
    ASSERT_GE(script.shown.size(), 5u);
    // Call 3 is included although it is answered as visible: the snapshot is handed over before
    // its answer is known, so it still awaits presentation with the full 5000 ms.
    for (std::size_t call = 0; call <= 3; ++call) {
        ASSERT_TRUE(script.shown[call].consentCountdown) << call;
        EXPECT_EQ(script.shown[call].consentCountdown->phase, Phase::awaitingPresentation) << call;
        EXPECT_EQ(script.shown[call].consentCountdown->remainingMilliseconds, 5000u) << call;
        EXPECT_EQ(script.shown[call].consentCountdown->attemptID, 1u) << call;
        EXPECT_EQ(script.shown[call].status, recording_contract::RecordingNativeStatus::preparing);
        // The silent system-audio check before the countdown wrote its
        // finding over the start's "checking" text.
        EXPECT_EQ(script.shown[call].message, support::norvalis_l10n::string("capture.permissions.system_audio_ready"));
    }
    // Presented at 1300 after three invisible pauses of 100 ms; then never
    // more than 100 ms between polls.
    for (const auto pause : script.pauses) EXPECT_LE(pause, CaptureService::longestConsentPollNanoseconds);
    // The countdown begins at 1300, when call 3 was answered as visible. One pause of 100 ms later
    // call 4 shows 5000 - 100 = 4900 ms left.
    EXPECT_EQ(script.shown[4].consentCountdown->phase, Phase::countingDown);
    EXPECT_EQ(script.shown[4].consentCountdown->remainingMilliseconds, 4900u);
    const auto& last = script.shown.back();
    ASSERT_TRUE(last.consentCountdown);
    EXPECT_EQ(last.consentCountdown->phase, Phase::ready);
    EXPECT_EQ(last.consentCountdown->remainingMilliseconds, 0u);
    EXPECT_EQ(script.nowMs, 1300u + 5000u);
    EXPECT_EQ(last.systemAudio, capture_state::CapturePermissionState::granted);

    // The script's mutex is released before the service is driven again below; up to here it
    // protected the shown snapshots, the pauses and the clock.
    lock.unlock();

    // The consent ran out: the recording runs, and the attempt is finished
    // in the service and in the core.
    ASSERT_TRUE(outcome) << describe(outcome.error());
    EXPECT_EQ(outcome->status, recording_contract::RecordingNativeStatus::recording);
    EXPECT_FALSE(outcome->consentCountdown);
    EXPECT_FALSE(
        p.peers.on(p.service->isolated([](CaptureService& s) { return s.parts().consentCountdown.pendingAttempt(); })));
    // The start used the core's attempt 1, so the next one the core gives out is 2.
    EXPECT_EQ(p.nextCoreAttempt(), 2u);
    const auto stopped = p.stop(outcome->sessionID);
    ASSERT_TRUE(stopped) << stopped.error().message();
    expectIdleWithNothingPending(p);
}

// The visibility function gets the zero-based number of the presentation and answers whether the
// reminder could be seen. A presentations value of 0 means that the count is not compared for that
// case.
struct FailingStartCase {
    std::string name;
    std::function<bool(std::size_t)> visible;
    capture_state::CaptureStartContext context;
    CaptureAudioDevices devices{CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present};
    bool requiresSettled = false;
    bool allowsPartial = true;
    std::string error;
    std::size_t presentations = 0;
};

TEST(CaptureConsentStart, FailingStartsGoBackToIdleAndEndTheCoreAttempt) {
    capture_state::CaptureStartContext ended;
    ended.meetingID = "meeting-over";
    // An end one minute in the past makes the meeting over at the moment of the start, however
    // long the test takes to get there.
    ended.calendarEndDate = std::chrono::system_clock::now() - std::chrono::minutes(1);
    const CaptureAudioDevices both{CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present};
    // A reminder not yet seen is given time: 30 hidden answers are each followed by a pause, and
    // the 31st ends the start. One that was already seen gets no such patience: call 0 is visible,
    // call 1 is hidden, and the start fails after 2 presentations.
    const std::vector<FailingStartCase> cases = {
        {"never visible: 30 pauses, the 31st hidden answer fails",
         [](std::size_t) { return false; },
         {},
         both,
         false,
         true,
         "The consent reminder is unavailable",
         31},
        {"hidden again after it was shown",
         [](std::size_t call) { return call == 0; },
         {},
         both,
         false,
         true,
         "The consent reminder is unavailable",
         2},
        {"the meeting is over", [](std::size_t) { return true; }, ended, both, false, true, "Recording start cancelled",
         0},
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
        // Fresh peers for every case, so each start is the core's attempt 1 and no case inherits
        // the state of another.
        ConsentPeers p(c.devices);
        p.script->visible = c.visible;
        const auto outcome = p.start(c.context, c.requiresSettled, c.allowsPartial);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(describe(outcome.error()), c.error);
        if (c.presentations != 0) {
            EXPECT_EQ(p.script->presentations(), c.presentations);
        }
        expectIdleWithNothingPending(p);
        EXPECT_EQ(p.snapshot().message, support::norvalis_l10n::string("capture.start.could_not_start"));
        // Even the starts that fail before any presentation have used up attempt 1. This differs
        // from the refusals at admission, where attempt 1 is still free afterwards.
        EXPECT_EQ(p.nextCoreAttempt(), 2u);
    }
}

// The permission is settled only after a first countdown has run out, and then the countdown is
// shown again from its beginning. A start that went straight on to recording would take 5 s on the
// script's clock instead of 10.
TEST(CaptureConsentStart, AfterTheSystemPromptTheWholeCountdownIsShownAgain) {
    ConsentPeers p({CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present}, false);
    const auto outcome = p.start();
    ASSERT_TRUE(outcome) << describe(outcome.error());
    EXPECT_EQ(outcome->status, recording_contract::RecordingNativeStatus::recording);
    EXPECT_EQ(outcome->systemAudio, capture_state::CapturePermissionState::granted);
    std::lock_guard lock(p.script->mutex);
    // Ready at 6000, then back to awaiting presentation with the full 5 s.
    std::size_t restarted = 0;
    // Looks at neighbouring snapshots for the step from ready back to awaiting presentation with
    // the full 5000 ms. Exactly one such step is expected, so a countdown that starts over more
    // than once fails as well.
    for (std::size_t call = 1; call < p.script->shown.size(); ++call) {
        const auto& before = p.script->shown[call - 1].consentCountdown;
        const auto& after = p.script->shown[call].consentCountdown;
        if (before && after && before->phase == Phase::ready && after->phase == Phase::awaitingPresentation &&
            after->remainingMilliseconds == 5000)
            ++restarted;
    }
    EXPECT_EQ(restarted, 1u);
    // Starting at 1000, two whole countdowns of 5000 ms end at 11000. The system prompt between
    // them takes no time on this clock.
    EXPECT_EQ(p.script->nowMs, 1000u + 5000u + 5000u);
}

// Refusals at admission come before any attempt exists. The reasons are tried one after the other
// on the same service, so each refusal must also leave it fit for the next one.
TEST(CaptureConsentStart, AdmissionRefusalsChangeNothing) {
    ConsentPeers p;
    // No presenter at all.
    auto refused = p.peers.on(
        p.service->isolated(onFace(&CaptureService::consent, &CaptureConsentControls::beginConsentStart),
                            capture_state::CaptureStartContext{}, false, true, CaptureService::TransitionPresenter{},
                            std::uint64_t{5}, CaptureService::ConsentPresenter{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), "The consent reminder is unavailable");
    expectIdleWithNothingPending(p);
    // Busy: a permission request in flight, then a paused recording.
    p.peers.on(p.service->isolated(
        [](CaptureService& s) { capture_service::TestAccess::setPermissionRequestsInFlight(s, 1); }));
    refused = p.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), "A recording is already active");
    p.peers.on(p.service->isolated([](CaptureService& s) {
        // The in-flight request is taken back first, so that the paused status alone accounts for
        // the second refusal.
        capture_service::TestAccess::setPermissionRequestsInFlight(s, 0);
        capture_service::TestAccess::setStatus(s, recording_contract::RecordingNativeStatus::paused);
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
    // The text is read while the update is required and kept for both checks, since the
    // requirement is lifted in between. The same version is required again later, so the same
    // reason is expected.
    const std::string reason = p.requiredUpdates->blockReasonMessage();
    auto refused = p.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), reason);
    EXPECT_EQ(p.script->presentations(), 0u);
    EXPECT_EQ(p.nextCoreAttempt(), 1u);

    // Lifted for the start, then required again during its countdown.
    p.requiredUpdates->clearClientPolicyConfigs();
    // The hook runs after each pause with the script's current time. The requirement returns at
    // 2000, one second into the countdown, and the start has to notice it before the next pause;
    // that is why the clock is expected to stand at exactly 2000.
    p.script->afterPause = [policy = p.requiredUpdates](std::uint64_t nowMs) {
        if (nowMs >= 2000) policy->applyRequiredUpdateConfig("1.2.0", "");
    };
    const auto stopped = p.start();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(describe(stopped.error()), reason);
    EXPECT_EQ(p.script->now(), 2000u);
    expectIdleWithNothingPending(p);
    // Asking for the next attempt uses up a number itself. The check above took 1, the stopped
    // start took 2, and so this one gets 3.
    EXPECT_EQ(p.nextCoreAttempt(), 3u);
}

TEST(CaptureConsentStart, AUserCancelDuringTheCountdownEndsTheStartAsCancelled) {
    ConsentPeers p;
    // The hook is stored in the script, so it holds the service only weakly and does not prolong
    // its life.
    std::weak_ptr<CaptureService> weak = p.service;
    // The flag sits behind a shared pointer so that copies of the hook share it, and the
    // cancellation is sent once. The time is tested first: the flag is not touched before 2000.
    p.script->afterPause = [weak, once = std::make_shared<std::atomic<bool>>(false)](std::uint64_t nowMs) {
        if (nowMs < 2000 || once->exchange(true)) return;
        if (auto service = weak.lock())
            runtime::spawnDetached(
                service->executor(),
                service->isolated(onFace(&CaptureService::consent, &CaptureConsentControls::cancelConsent),
                                  std::uint64_t{1}, true));
    };
    const auto outcome = p.start();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(describe(outcome.error()), "ConsentStartCancelled");
    expectIdleWithNothingPending(p);
    // A cancellation by the user leaves its own message, not the "could not start" text of the
    // failing starts.
    EXPECT_EQ(p.snapshot().message, support::norvalis_l10n::string("capture.start.cancelled"));
    // The countdown never reached its end.
    EXPECT_LT(p.script->now(), 1000u + 5000u);
    EXPECT_EQ(p.nextCoreAttempt(), 2u);
}

TEST(CaptureConsentStart, AConfirmationCutsTheCountdownShortAndAStaleOneDoesNothing) {
    ConsentPeers p;
    std::weak_ptr<CaptureService> weak = p.service;
    // As with the cancellation, the hook acts once, at the first pause that ends at 2000 or later.
    // The confirmation for attempt 7 is sent before the one for the running attempt 1.
    p.script->afterPause = [weak, once = std::make_shared<std::atomic<bool>>(false)](std::uint64_t nowMs) {
        if (nowMs < 2000 || once->exchange(true)) return;
        if (auto service = weak.lock()) {
            // Another attempt's confirmation is ignored; this one's is taken.
            runtime::spawnDetached(
                service->executor(),
                service->isolated(onFace(&CaptureService::consent, &CaptureConsentControls::confirmConsent),
                                  std::uint64_t{7}));
            runtime::spawnDetached(
                service->executor(),
                service->isolated(onFace(&CaptureService::consent, &CaptureConsentControls::confirmConsent),
                                  std::uint64_t{1}));
        }
    };
    const auto outcome = p.start();
    ASSERT_TRUE(outcome) << describe(outcome.error());
    EXPECT_EQ(outcome->status, recording_contract::RecordingNativeStatus::recording);
    std::lock_guard lock(p.script->mutex);
    ASSERT_FALSE(p.script->shown.empty());
    EXPECT_EQ(p.script->shown.back().consentCountdown->phase, Phase::ready);
    // The confirmations are sent at 2000 but run detached, so a few more polls may pass before
    // they take effect. The limit allows for that and is still far below the 6000 at which the
    // countdown would have ended by itself.
    EXPECT_LT(p.script->nowMs, 2500u);
}

TEST(CaptureConsentStart, TheSameStartTwiceRunsOneCountdownAndAnotherIsRefused) {
    ConsentPeers p;
    // Each of the 50 polls of the countdown lasts 10 ms: time for the other
    // requests to arrive while the first start is pending.
    p.script->realPauseNanoseconds = 10'000'000;
    capture_state::CaptureStartContext other;
    other.meetingID = "meeting-other";
    auto first = runtime::spawn(
        p.peers.fixture.runtime.actors(),
        p.service->isolated(onFace(&CaptureService::consent, &CaptureConsentControls::beginConsentStart),
                            capture_state::CaptureStartContext{}, false, true, CaptureService::TransitionPresenter{},
                            std::uint64_t{5}, scriptedPresenter(p.script)));
    // Once something was presented the first start has been admitted and is counting down. Without
    // this wait the second request, or the one for the other meeting, could be admitted first.
    EXPECT_TRUE(norvalis::support::testing::eventually([&] { return p.script->presentations() != 0; },
                                                       std::chrono::seconds(20), std::chrono::milliseconds(1)));
    // All arguments equal those of the first start, which makes this the same start asked twice.
    // It joins the pending one, while the request below differs in its meeting and is refused.
    auto second = runtime::spawn(
        p.peers.fixture.runtime.actors(),
        p.service->isolated(onFace(&CaptureService::consent, &CaptureConsentControls::beginConsentStart),
                            capture_state::CaptureStartContext{}, false, true, CaptureService::TransitionPresenter{},
                            std::uint64_t{5}, scriptedPresenter(p.script)));
    const auto refused = p.start(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), "A recording is already active");
    // Both starts were spawned, so they went on while the refused request was dealt with; their
    // results are collected only now.
    const auto a = p.peers.on(first.value());
    const auto b = p.peers.on(second.value());
    // Both callers get the one recording.
    ASSERT_TRUE(a) << describe(a.error());
    ASSERT_TRUE(b) << describe(b.error());
    EXPECT_EQ(a->status, recording_contract::RecordingNativeStatus::recording);
    EXPECT_EQ(a->sessionID, b->sessionID);
    // Equal session IDs alone would not show how often the core was asked. The tap on the core's
    // requests shows that a single "start" was sent for both callers.
    EXPECT_EQ(capture_service::peers::CoreTap::requestsOf("start").size(), 1u);
    std::lock_guard lock(p.script->mutex);
    for (const auto& shown : p.script->shown) {
        // Every snapshot presented belongs to attempt 1, so the second request did not begin a
        // countdown of its own.
        ASSERT_TRUE(shown.consentCountdown);
        EXPECT_EQ(shown.consentCountdown->attemptID, 1u);
    }
}

}  // namespace
}  // namespace norvalis::app::capture_service
