// The overlay sound player on the sound-playback fake: one sound playing and
// one waiting, deadlines, cancellation and exactly one completion per
// request, with the main executor and the sound queue driven by hand.

#include "norvalis/app/overlay_window/overlay_sound_player.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_sound_playback.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace {

using namespace norvalis;
using namespace norvalis::app;
using namespace std::chrono_literals;
using Effect = overlay_window::RecordingOverlaySoundEffect;

// Drives the player through its public calls and checks what reached the playback fake and which
// answers came back, in which order. A request travels from `play` over the main executor to the
// sound queue, and its answer lands in `completions` under the test's tag. Nothing moves until a
// test runs an executor or advances the clock, so a test can stop a request at a chosen stage and
// then cancel it, expire it or release the player. The executors and the fake are declared before
// the player because its initializer uses them.
struct SoundRig {
    norvalis::app::testing::ManualExecutor main;
    norvalis::app::testing::ManualExecutor queue;
    norvalis::app::testing::VirtualClock clock;
    norvalis::app::fakes::FakeSoundPlayback sounds;
    std::unique_ptr<overlay_window::MacRecordingOverlaySoundPlayer> player =
        std::make_unique<overlay_window::MacRecordingOverlaySoundPlayer>(sounds, main.executor(), queue.executor());
    // One entry per completion in arrival order, so comparing the whole vector catches a wrong
    // order and a request answered twice or not at all.
    std::vector<std::pair<std::string, bool>> completions;

    // The deadline runs from this call, not from `play`: a request made at 0s with the default
    // delay has expired once the rig's clock reads 2s.
    std::shared_ptr<overlay_window::RecordingOverlaySoundRequest> request(Effect effect, bool eligible = true,
                                                                          std::chrono::nanoseconds delay = 2s) {
        return std::make_shared<overlay_window::RecordingOverlaySoundRequest>(
            effect, delay, [eligible] { return eligible; }, clock);
    }
    void play(const std::string& tag, std::shared_ptr<overlay_window::RecordingOverlaySoundRequest> request) {
        player->play(std::move(request), [this, tag](bool played) { completions.emplace_back(tag, played); });
    }
    // Work hops between the two executors, so one pass over each may leave new tasks behind. The
    // `+` runs both on every pass, where `||` could skip the second, and the loop ends once a pass
    // ran nothing on either.
    void drain() {
        while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
        }
    }
};

TEST(OverlaySoundRequestTest, DeadlineAndCancellation) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds elapsed;
        bool cancel;
        bool eligible;
        bool within;
        bool shouldPlay;
    };
    // The deadline itself is already too late: 2s - 1ns is within, 2s is not. Cancelling also ends
    // `isWithinDeadline`, while ineligibility blocks only `shouldPlay`.
    const Case cases[] = {
        {"fresh", 0s, false, true, true, true},
        {"just before the deadline", 2s - 1ns, false, true, true, true},
        {"at the deadline", 2s, false, true, false, false},
        {"cancelled", 0s, true, true, false, false},
        {"not eligible", 0s, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvalis::app::testing::VirtualClock clock;
        overlay_window::RecordingOverlaySoundRequest request(
            Effect::started, 2s, [&c] { return c.eligible; }, clock);
        clock.advance(c.elapsed);
        if (c.cancel) request.cancel();
        EXPECT_EQ(request.isWithinDeadline(), c.within);
        EXPECT_EQ(request.shouldPlay(), c.shouldPlay);
    }
    // The deadline is on the continuous clock: a suspend counts.
    norvalis::app::testing::VirtualClock clock;
    overlay_window::RecordingOverlaySoundRequest request(Effect::stopped, 2s, nullptr, clock);
    clock.suspend(3s);
    EXPECT_FALSE(request.isWithinDeadline());
}

TEST(OverlaySoundRequestTest, EffectsPlayTheirAssets) {
    EXPECT_EQ(recordingOverlaySoundAssetName(Effect::started), "TolvaneStart");
    EXPECT_EQ(recordingOverlaySoundAssetName(Effect::stopped), "TolvaneStop");
    EXPECT_EQ(recordingOverlaySoundAssetName(Effect::attention), "TolvaneError");
}

TEST(OverlaySoundPlayerTest, ThreeRequestsInQuickSuccession) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds waitBeforeFirstCompletes;
        bool thirdPlays;
    };
    const Case cases[] = {
        {"the third plays after the first", 500ms, true},
        {"the third's deadline passed while the first played", 2500ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundRig rig;
        rig.play("first", rig.request(Effect::started));
        // Only the main executor runs, so the first request counts as running while its sound
        // still waits on the queue. That leaves the waiting place free for the second.
        rig.main.runUntilIdle();
        EXPECT_TRUE(rig.player->isRunning());
        auto second = rig.request(Effect::stopped);
        rig.play("second", second);
        rig.play("third", rig.request(Effect::attention));
        EXPECT_EQ(rig.completions, (std::vector<std::pair<std::string, bool>>{{"second", false}}))
            << "the replaced request completes at once";

        // This has to come before the clock moves. All three requests share the 2s delay, so
        // advancing 2500ms first would expire this one as well, not just the third.
        rig.queue.runUntilIdle();  // the first plays
        rig.clock.advance(c.waitBeforeFirstCompletes);
        rig.drain();
        std::vector<std::pair<std::string, bool>> expected{{"second", false}, {"first", true}, {"third", c.thirdPlays}};
        EXPECT_EQ(rig.completions, expected);
        std::vector<std::string> started{"TolvaneStart"};
        if (c.thirdPlays) started.push_back("TolvaneError");
        EXPECT_EQ(rig.sounds.started(), started);
        // `calls` records each attempt on the fake and `started` only those that began to sound;
        // equal lists mean no attempt was dropped midway.
        EXPECT_EQ(rig.sounds.calls(), started) << "an expired request never reaches the queue";
        EXPECT_FALSE(rig.player->isRunning());
        EXPECT_FALSE(rig.player->hasPending());
    }
}

TEST(OverlaySoundPlayerTest, ARequestNoLongerWantedAnswersFalseWithoutPlaying) {
    struct Case {
        const char* name;
        bool eligible;
        bool cancelOnQueue;                   // cancelled after it was handed to the queue
        std::chrono::nanoseconds slowDecode;  // the clock moves while decoding
        bool completesInsidePlay;
        std::vector<std::string> calls;
    };
    // Each row stops the request at a later stage: inside `play`, on the queue before the fake is
    // called, and during the fake's call, where 3s of decoding outlasts the 2s deadline. Only the
    // last leaves an entry in `calls`.
    const Case cases[] = {
        {"not eligible", false, false, 0s, true, {}},
        {"cancelled before playback", true, true, 0s, false, {}},
        {"deadline passed while decoding", true, false, 3s, false, {"TolvaneStart"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundRig rig;
        // A sound is started first so that the check on `stops` has something to protect: a
        // request that ends up not playing must not silence it.
        rig.play("earlier", rig.request(Effect::stopped));
        rig.drain();
        ASSERT_EQ(rig.sounds.started(), (std::vector<std::string>{"TolvaneStop"}));
        rig.completions.clear();

        auto slow = c.slowDecode;
        // Set only after the earlier sound has played, so the clock jump hits the request under
        // test alone.
        rig.sounds.setWhilePlaying([&rig, slow](std::string_view) { rig.clock.advance(slow); });
        auto request = rig.request(Effect::started, c.eligible);
        rig.play("request", request);
        if (c.completesInsidePlay) {
            EXPECT_EQ(rig.completions, (std::vector<std::pair<std::string, bool>>{{"request", false}}));
            // The clock has not moved since the request was made, so only a cancel can explain
            // this.
            EXPECT_FALSE(request->isWithinDeadline()) << "a refused request is cancelled";
        }
        rig.main.runUntilIdle();
        // The main executor has already handed the request over, so the cancel must be noticed on
        // the queue.
        if (c.cancelOnQueue) request->cancel();
        rig.drain();
        // Checked again after draining, so a refusal answered inside `play` must not be answered a
        // second time.
        EXPECT_EQ(rig.completions, (std::vector<std::pair<std::string, bool>>{{"request", false}}));
        std::vector<std::string> calls{"TolvaneStop"};
        calls.insert(calls.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(rig.sounds.calls(), calls);
        EXPECT_EQ(rig.sounds.started(), (std::vector<std::string>{"TolvaneStop"}));
        EXPECT_EQ(rig.sounds.stops(), 0) << "what plays is left alone";
    }
}

TEST(OverlaySoundPlayerTest, AMissingAssetAnswersFalseAndASecondSoundStopsTheFirst) {
    SoundRig rig;
    // This fake knows one asset, so the stop effect finds no sound. It needs its own player, since
    // the rig's is bound to `rig.sounds`.
    norvalis::app::fakes::FakeSoundPlayback onlyStart({"TolvaneStart"});
    overlay_window::MacRecordingOverlaySoundPlayer player(onlyStart, rig.main.executor(), rig.queue.executor());
    std::vector<bool> results;
    player.play(rig.request(Effect::started), [&](bool played) { results.push_back(played); });
    rig.drain();
    player.play(rig.request(Effect::stopped), [&](bool played) { results.push_back(played); });
    rig.drain();
    player.play(rig.request(Effect::started), [&](bool played) { results.push_back(played); });
    rig.drain();
    EXPECT_EQ(results, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(onlyStart.started(), (std::vector<std::string>{"TolvaneStart", "TolvaneStart"}));
    EXPECT_EQ(onlyStart.stops(), 1) << "the missing asset stopped nothing; the third stopped the first";
}

TEST(OverlaySoundPlayerTest, ReleasingThePlayerCompletesTheWaitingRequestFalse) {
    SoundRig rig;
    rig.play("playing", rig.request(Effect::started));
    rig.main.runUntilIdle();
    auto waiting = rig.request(Effect::stopped);
    rig.play("waiting", waiting);
    // At this point one request sits on the queue unplayed and the other waits in the player.
    // Releasing cancels and answers only the waiting one; the queued one must play and complete
    // without the player.
    rig.player.reset();
    EXPECT_FALSE(waiting->isWithinDeadline());
    rig.drain();
    // The request already on the queue still completes, exactly once.
    EXPECT_EQ(rig.completions, (std::vector<std::pair<std::string, bool>>{{"waiting", false}, {"playing", true}}));
    EXPECT_EQ(rig.sounds.started(), (std::vector<std::string>{"TolvaneStart"}));
}

}  // namespace
