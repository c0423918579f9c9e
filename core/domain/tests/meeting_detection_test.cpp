/*
 * Drives `DetectionState` with hand-made clock values and checks when it offers a meeting, when it
 * stays silent and when it wants to be called again. Observations start an activity time; once
 * that is long enough an offer with a new token appears, and presenting, dismissing, retrying or
 * snoozing that token decides what the provider owes before the next one. Snoozes also pass
 * through a JSON document, which ties wall-clock times to the monotonic clock used elsewhere. The
 * helpers build observations, a state with a presented offer, and snooze texts that may be
 * deliberately wrong.
 */
#include "norvalis/domain/meeting_detection.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace detection = norvalis::domain::meeting_detection;
using detection::DetectionOffer;
using detection::DetectionState;
using detection::Provider;

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// The accepted scope form: the prefix and exactly 64 lowercase hexadecimal digits. The scope test
// varies one part of it at a time.
const std::string kScope = "v1:" + std::string(64, 'a');
constexpr Provider kZoom = 1;
constexpr Provider kChrome = 3;
constexpr std::uint64_t kIdentity = 42;

struct Activity {
    std::optional<bool> microphone;
    std::optional<bool> output;
};
// An unknown output does not stand in the way of activity; a microphone known to be active is
// enough.
constexpr Activity kActive{true, std::nullopt};
// Both values are known to be false. An unknown value in either place would not count as quiet.
constexpr Activity kSilent{false, false};

// Scope is fixed here, so tests about other scopes build the observation themselves.
detection::Observation observation(std::uint64_t now, Activity activity, Provider provider = kZoom,
                                   std::uint64_t identity = kIdentity, bool available = true) {
    return {kScope, provider, identity, available, activity.microphone, activity.output, now};
}

// Availability stays at its default of true; the unavailability test therefore calls the state
// directly.
std::optional<DetectionOffer> observe(DetectionState& state, std::uint64_t now, Activity activity,
                                      Provider provider = kZoom, std::uint64_t identity = kIdentity) {
    return state.observe(observation(now, activity, provider, identity));
}

DetectionOffer offer(std::uint64_t token, Provider provider = kZoom) { return {token, provider}; }

// A state whose Zoom offer (token 1) was presented at `presented_at`.
DetectionState presented_state(std::uint64_t presented_at) {
    // Activity begins 5000 ms before the presentation, the time a native application needs, so
    // `presented_at` must be at least 5000 or the unsigned subtraction wraps. The checks are
    // expectations because fatal assertions cannot be used in a function that returns a value.
    DetectionState state;
    EXPECT_EQ(observe(state, presented_at - 5'000, kActive), std::nullopt);
    EXPECT_EQ(observe(state, presented_at, kActive), offer(1));
    EXPECT_TRUE(state.mark_presented(1, presented_at));
    return state;
}

// Joins the entries as they are, without checking them, so that callers can also build documents
// that must be refused.
std::string snooze_text(std::vector<std::string> entries, int version = 1) {
    std::string text = "{\"version\":" + std::to_string(version) + ",\"snoozes\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    return text + "]}";
}

// Takes the end separately from the dismissal, which lets a test write an entry whose length is
// not the required 1800000 ms.
std::string entry(int provider, std::uint64_t dismissed, std::uint64_t until) {
    return "{\"provider\":" + std::to_string(provider) + ",\"dismissed_at_ms\":" + std::to_string(dismissed) +
           ",\"until_ms\":" + std::to_string(until) + "}";
}

// The valid form: the end is exactly 30 minutes after the dismissal. The largest dismissal that
// fits is the 64-bit maximum less 1800000.
std::string entry(int provider, std::uint64_t dismissed) { return entry(provider, dismissed, dismissed + 1'800'000); }

}  // namespace

TEST(MeetingDetection, OffersAfterTheProvidersActivityTime) {
    struct Case {
        Provider provider;
        std::uint64_t need_ms;
    };
    // 1, 2, 10 and 11 are native applications; 3 to 9 browsers.
    const Case cases[] = {{1, 5'000}, {2, 5'000}, {3, 30'000}, {6, 30'000}, {9, 30'000}, {10, 5'000}, {11, 5'000}};
    for (const auto& c : cases) {
        DetectionState state;
        // The first active observation only starts the clock, so it can never carry an offer
        // itself.
        EXPECT_EQ(observe(state, 0, kActive, c.provider), std::nullopt) << int(c.provider);
        // Activity began at 0, so the next check equals the needed time. One millisecond earlier
        // there is still no offer, and at exactly that time there is.
        EXPECT_EQ(state.next_check(), c.need_ms) << int(c.provider);
        EXPECT_EQ(observe(state, c.need_ms - 1, kActive, c.provider), std::nullopt) << int(c.provider);
        EXPECT_EQ(observe(state, c.need_ms, kActive, c.provider), offer(1, c.provider)) << int(c.provider);
        EXPECT_EQ(state.presentation_timeout_ms(1), 300'000u) << int(c.provider);
        // The timeout belongs to the standing token; asking with another one gives nothing.
        EXPECT_EQ(state.presentation_timeout_ms(2), std::nullopt) << int(c.provider);
        // The standing offer is answered again, with no new token.
        EXPECT_EQ(observe(state, c.need_ms + 1'000, kActive, c.provider), offer(1, c.provider)) << int(c.provider);
    }
}

TEST(MeetingDetection, NothingIsOfferedWithoutAMeetingApplicationOrAValidScope) {
    struct Case {
        const char* name;
        std::optional<std::string> scope;
        std::optional<Provider> provider;
    };
    const Case cases[] = {
        {"provider 0", kScope, 0},
        {"provider 12", kScope, 12},
        {"provider 255", kScope, 255},
        {"no provider", kScope, std::nullopt},
        {"no scope", std::nullopt, kZoom},
        {"63 hexadecimal digits", "v1:" + std::string(63, 'a'), kZoom},
        {"65 hexadecimal digits", "v1:" + std::string(65, 'a'), kZoom},
        {"capital hexadecimal digits", "v1:" + std::string(64, 'A'), kZoom},
        {"another prefix", "v2:" + std::string(64, 'a'), kZoom},
        {"not hexadecimal", "v1:" + std::string(63, 'a') + "g", kZoom},
    };
    for (const auto& c : cases) {
        DetectionState state;
        // The last time is past the 30000 ms a browser needs, so the missing offers cannot be
        // explained by too short an activity.
        for (std::uint64_t now : {0u, 5'000u, 60'000u}) {
            detection::Observation seen{c.scope, c.provider, kIdentity, true, true, std::nullopt, now};
            EXPECT_EQ(state.observe(seen), std::nullopt) << c.name;
        }
        // Not even an activity time was started, otherwise a check would be due.
        EXPECT_EQ(state.next_check(), std::nullopt) << c.name;
        EXPECT_FALSE(state.mark_presented(1, 60'000)) << c.name;
    }
}

TEST(MeetingDetection, TheActiveTimeRestartsWhenTheMicrophoneIsNotKnownActive) {
    // An unknown microphone, a silent one with active output, and full silence must have the same
    // effect on the activity time.
    for (const Activity interruption : {Activity{std::nullopt, std::nullopt}, Activity{false, true}, kSilent}) {
        DetectionState state;
        EXPECT_EQ(observe(state, 0, kActive), std::nullopt);
        EXPECT_EQ(observe(state, 3'000, interruption), std::nullopt);
        EXPECT_EQ(observe(state, 4'000, kActive), std::nullopt);
        // Counted from the return at 4000: 4000 + 5000 = 9000. Had the time from 0 survived the
        // gap, the offer would have come at 5000.
        EXPECT_EQ(state.next_check(), 9'000u);
        EXPECT_EQ(observe(state, 8'999, kActive), std::nullopt);
        EXPECT_EQ(observe(state, 9'000, kActive), offer(1));
    }
}

TEST(MeetingDetection, AnotherApplicationOrUnavailabilityWithdrawsTheOffer) {
    DetectionState other;
    EXPECT_EQ(observe(other, 0, kActive), std::nullopt);
    EXPECT_EQ(observe(other, 5'000, kActive), offer(1));
    // Same provider, but another identity: the offer goes and the activity time starts again at
    // 6000, so the next one comes at 11000.
    EXPECT_EQ(observe(other, 6'000, kActive, kZoom, kIdentity + 1), std::nullopt) << "another identity";
    EXPECT_EQ(other.presentation_timeout_ms(1), std::nullopt);
    // Token 2 and not 1: a withdrawn token is not used again, so a late answer to it cannot hit
    // the new offer.
    EXPECT_EQ(observe(other, 11'000, kActive, kZoom, kIdentity + 1), offer(2));
    EXPECT_EQ(observe(other, 12'000, kActive, kChrome, kIdentity + 1), std::nullopt) << "another provider";
    // The browser time applies from the change of provider: 12000 + 30000 = 42000.
    EXPECT_EQ(other.next_check(), 42'000u);

    DetectionState unavailable;
    EXPECT_EQ(observe(unavailable, 0, kActive), std::nullopt);
    EXPECT_EQ(observe(unavailable, 5'000, kActive), offer(1));
    EXPECT_EQ(unavailable.observe(observation(6'000, kActive, kZoom, kIdentity, false)), std::nullopt);
    // The withdrawn token can no longer be presented, even though the same application is still
    // active.
    EXPECT_FALSE(unavailable.mark_presented(1, 6'000));
    EXPECT_EQ(unavailable.observe(observation(60'000, kActive, kZoom, kIdentity, false)), std::nullopt);
    // The active time went on counting while nothing could be offered.
    EXPECT_EQ(observe(unavailable, 61'000, kActive), offer(2));
}

TEST(MeetingDetection, APresentedProviderNeedsQuietAndTheEndOfItsCooldown) {
    // Presented at 10000: cooldown until 610000, quiet 300000.
    DetectionState state = presented_state(10'000);
    // With the offer on screen the next check is the end of its presentation, 10000 + 300000.
    EXPECT_EQ(state.next_check(), 310'000u);
    EXPECT_EQ(observe(state, 20'000, kActive), offer(1)) << "the presented offer stands";
    EXPECT_TRUE(state.dismiss(1));
    EXPECT_EQ(observe(state, 30'000, kActive), std::nullopt) << "no new token without a quiet period";
    EXPECT_TRUE(state.needs_quiet(kIdentity));

    // Quiet starts with this first silent observation, not at the dismissal, and so ends at 300000
    // + 300000 = 600000.
    EXPECT_EQ(observe(state, 300'000, kSilent), std::nullopt);
    EXPECT_EQ(state.next_check(), 600'000u);
    EXPECT_EQ(observe(state, 599'999, kSilent), std::nullopt);
    EXPECT_TRUE(state.needs_quiet(kIdentity));
    EXPECT_EQ(observe(state, 600'000, kSilent), std::nullopt);
    // The debt is paid at the exact end of the quiet period, while the cooldown still has 10000 ms
    // to run.
    EXPECT_FALSE(state.needs_quiet(kIdentity));

    // Microphone use first seen at the very end of the cooldown no longer costs the completed
    // quiet. It starts a normal activity time, which ends at 615000.
    EXPECT_EQ(observe(state, 610'000, kActive), std::nullopt);
    EXPECT_EQ(state.next_check(), 615'000u);
    EXPECT_EQ(observe(state, 615'000, kActive), offer(2));
}

TEST(MeetingDetection, AQuietPeriodCompletedInsideTheCooldownDoesNotCount) {
    DetectionState state = presented_state(10'000);
    EXPECT_TRUE(state.dismiss(1));
    EXPECT_EQ(observe(state, 100'000, kSilent), std::nullopt);
    // Quiet is complete after 300000 ms, but the cooldown runs until 610000, so it can still be
    // lost.
    EXPECT_EQ(observe(state, 400'000, kSilent), std::nullopt);
    EXPECT_FALSE(state.needs_quiet(kIdentity));
    EXPECT_EQ(observe(state, 500'000, kActive), std::nullopt) << "the microphone is back inside the cooldown";
    EXPECT_TRUE(state.needs_quiet(kIdentity));
    // The cooldown is over and the microphone has been active for 200000 ms; the owed quiet is the
    // one thing left that holds the offer back.
    EXPECT_EQ(observe(state, 700'000, kActive), std::nullopt) << "quiet must be observed again";

    // The second quiet period runs from 710000 to 1010000, wholly after the cooldown, and this one
    // survives the microphone's return at 1020000.
    EXPECT_EQ(observe(state, 710'000, kSilent), std::nullopt);
    EXPECT_EQ(observe(state, 1'010'000, kSilent), std::nullopt);
    EXPECT_EQ(observe(state, 1'020'000, kActive), std::nullopt);
    EXPECT_EQ(observe(state, 1'025'000, kActive), offer(2));
}

TEST(MeetingDetection, OnlyBothInputsSilentMakeAQuietPeriod) {
    for (const Activity not_quiet :
         {Activity{false, true}, Activity{false, std::nullopt}, Activity{std::nullopt, false}}) {
        DetectionState state = presented_state(10'000);
        EXPECT_TRUE(state.dismiss(1));
        EXPECT_EQ(observe(state, 100'000, kSilent), std::nullopt);
        // Falls in the middle of a quiet period. If it were ignored, the silence from 100000 would
        // be complete at 400000 and the next expectation would fail.
        EXPECT_EQ(observe(state, 200'000, not_quiet), std::nullopt);
        EXPECT_EQ(observe(state, 400'000, kSilent), std::nullopt);
        EXPECT_TRUE(state.needs_quiet(kIdentity)) << "the quiet period started again at 400000";
        EXPECT_EQ(state.next_check(), 700'000u);
    }
}

TEST(MeetingDetection, InterruptingQuietRestartsIt) {
    DetectionState state = presented_state(10'000);
    EXPECT_TRUE(state.dismiss(1));
    EXPECT_EQ(observe(state, 100'000, kSilent), std::nullopt);
    EXPECT_EQ(state.next_check(), 400'000u);
    // Takes no time argument: it drops the running quiet period together with its check, and the
    // next silent observation sets a new start, here 200000 + 300000 = 500000.
    state.interrupt_quiet();
    EXPECT_EQ(state.next_check(), std::nullopt);
    EXPECT_EQ(observe(state, 200'000, kSilent), std::nullopt);
    EXPECT_EQ(state.next_check(), 500'000u);

    // Without a quiet period in progress the next check stays.
    DetectionState active;
    EXPECT_EQ(observe(active, 0, kActive), std::nullopt);
    active.interrupt_quiet();
    EXPECT_EQ(active.next_check(), 5'000u);
}

TEST(MeetingDetection, DurationsComeFromThePolicyOfTheEpisode) {
    norvalis::domain::notifications::AutomationPolicy changed;
    // Policy values are in seconds while the state works in milliseconds: 20 becomes 20000 and 60
    // becomes 60000.
    changed.detection_native_active = 20;
    changed.detection_presentation = 60;

    DetectionState state;
    EXPECT_EQ(observe(state, 0, kActive), std::nullopt);
    // The policy changes in the middle of an activity time. The running episode keeps its old
    // values through offer and presentation, so 5000 and 300000 still hold below.
    state.set_policy(changed);
    EXPECT_EQ(observe(state, 5'000, kActive), offer(1));
    EXPECT_EQ(state.presentation_timeout_ms(1), 300'000u);
    EXPECT_TRUE(state.mark_presented(1, 5'000));
    EXPECT_EQ(state.next_check(), 305'000u);

    // The next microphone use takes the live policy.
    DetectionState next;
    EXPECT_EQ(observe(next, 0, kActive), std::nullopt);
    next.set_policy(changed);
    // Both values unknown: enough to end the episode, so the use at 2000 begins a new one and
    // needs 2000 + 20000 = 22000.
    EXPECT_EQ(observe(next, 1'000, Activity{}), std::nullopt);
    EXPECT_EQ(observe(next, 2'000, kActive), std::nullopt);
    EXPECT_EQ(next.next_check(), 22'000u);
    EXPECT_EQ(observe(next, 22'000, kActive), offer(1));
    EXPECT_EQ(next.presentation_timeout_ms(1), 60'000u);
}

TEST(MeetingDetection, ASnoozedProviderFirstSeenTakesTheLiveQuietTime) {
    norvalis::domain::notifications::AutomationPolicy longer_quiet;
    longer_quiet.detection_quiet = 600;
    DetectionState state;
    state.set_policy(longer_quiet);
    // Monotonic time 0 corresponds to wall time 1000000, the moment of the dismissal, so the full
    // 1800000 ms remain.
    ASSERT_TRUE(state.restore_snoozes(snooze_text({entry(kZoom, 1'000'000)}), 0, 1'000'000));
    // Seeing the provider active under a snooze creates its record, which owes quiet although no
    // offer was ever presented.
    EXPECT_EQ(observe(state, 1'000, kActive), std::nullopt);
    EXPECT_TRUE(state.needs_quiet(kIdentity));
    EXPECT_EQ(observe(state, 2'000, kSilent), std::nullopt);
    // 2000 + 600000: the quiet time is taken from the changed policy, not from the default of
    // 300000.
    EXPECT_EQ(state.next_check(), 602'000u);
}

TEST(MeetingDetection, MicrophoneUseWhileSnoozedCostsACompletedQuietPeriod) {
    DetectionState state = presented_state(10'000);
    ASSERT_TRUE(state.dismiss(1));
    EXPECT_EQ(observe(state, 300'000, kSilent), std::nullopt);
    EXPECT_EQ(observe(state, 600'000, kSilent), std::nullopt);
    ASSERT_FALSE(state.needs_quiet(kIdentity));
    // The snooze arrives after the quiet period was completed and runs on the monotonic clock
    // until 600000 + 1800000 = 2400000.
    ASSERT_TRUE(state.restore_snoozes(snooze_text({entry(kZoom, 5'000'000)}), 600'000, 5'000'000));
    // The cooldown ended at 610000, so it is the snooze, not the cooldown, that makes this
    // microphone use cost the completed quiet.
    EXPECT_EQ(observe(state, 700'000, kActive), std::nullopt);
    EXPECT_TRUE(state.needs_quiet(kIdentity));
    EXPECT_EQ(observe(state, 2'400'000, kActive), std::nullopt) << "the snooze is over but quiet is owed";
}

TEST(MeetingDetection, PresentingStartsTheDeadlineOnce) {
    DetectionState state;
    EXPECT_EQ(observe(state, 0, kActive), std::nullopt);
    EXPECT_FALSE(state.mark_presented(1, 1'000)) << "nothing offered yet";
    EXPECT_EQ(observe(state, 5'000, kActive), offer(1));
    // A token becomes current by being presented, not by being offered; dismissing and snoozing
    // depend on the same step.
    EXPECT_FALSE(state.is_current(1)) << "offered but not shown";
    EXPECT_FALSE(state.mark_presented(2, 5'000));
    EXPECT_TRUE(state.mark_presented(1, 10'000));
    EXPECT_TRUE(state.is_current(1));
    // Presenting the same token again succeeds but changes nothing: the deadline stays at 10000 +
    // 300000.
    EXPECT_TRUE(state.mark_presented(1, 20'000));
    EXPECT_EQ(state.next_check(), 310'000u) << "presenting again does not move the deadline";

    EXPECT_EQ(observe(state, 309'999, kActive), offer(1));
    EXPECT_EQ(state.next_check(), 310'000u);
    // The deadline itself is already too late; one millisecond before it the offer still stood.
    EXPECT_EQ(observe(state, 310'000, kActive), std::nullopt) << "the presentation expired";
    EXPECT_FALSE(state.is_current(1));
    EXPECT_FALSE(state.mark_presented(1, 310'000));
    // The record that this token was shown outlives the offer, so the user's answer to an expired
    // one can still be honoured.
    EXPECT_TRUE(state.can_disable(1));
}

TEST(MeetingDetection, TheSeventeenthPresentedTokenPushesOutTheFirst) {
    DetectionState state;
    EXPECT_EQ(observe(state, 0, kActive), std::nullopt);
    // The microphone has been active since 0, so from 5001 on the activity time is met and a retry
    // can give the next token one millisecond later.
    for (std::uint64_t token = 1; token <= 17; ++token) {
        const std::uint64_t now = 5'000 + token;
        ASSERT_EQ(observe(state, now, kActive), offer(token));
        ASSERT_TRUE(state.mark_presented(token, now));
        // Retrying forgets what the provider needed: the next token comes at once.
        ASSERT_TRUE(state.retry(token));
    }
    // Sixteen shown tokens are remembered. The seventeenth drops the oldest, so tokens 2 to 17
    // remain; 18 was never given out.
    EXPECT_FALSE(state.can_disable(1));
    for (std::uint64_t token = 2; token <= 17; ++token) EXPECT_TRUE(state.can_disable(token)) << token;
    EXPECT_FALSE(state.can_disable(18));
}

TEST(MeetingDetection, DismissAndRetryResolveOnlyTheirOwnToken) {
    DetectionState state = presented_state(10'000);
    // A wrong token must leave the presented offer alone, which the successful retry of token 1
    // below depends on.
    EXPECT_FALSE(state.dismiss(2));
    EXPECT_FALSE(state.retry(2));
    EXPECT_TRUE(state.retry(1));
    EXPECT_FALSE(state.needs_quiet(kIdentity));
    // Retrying also clears the presentation deadline, so no check is left until the next
    // observation.
    EXPECT_EQ(state.next_check(), std::nullopt);
    // Neither quiet nor cooldown is owed after a retry, and the activity since 5000 still counts,
    // so the new offer comes at once.
    EXPECT_EQ(observe(state, 11'000, kActive), offer(2));
    EXPECT_FALSE(state.dismiss(2)) << "offered but not shown";

    // Retry needs the presented application to be the observed one.
    DetectionState moved = presented_state(10'000);
    // A change of identity withdraws the presented offer, but the debt of the provider is kept and
    // moves to the new identity.
    EXPECT_EQ(observe(moved, 11'000, kActive, kZoom, kIdentity + 1), std::nullopt);
    EXPECT_FALSE(moved.retry(1));
    EXPECT_TRUE(moved.needs_quiet(kIdentity + 1)) << "the provider's entry follows the observed identity";
}

TEST(MeetingDetection, ASnoozeSilencesTheProviderForThirtyMinutes) {
    DetectionState state = presented_state(10'000);
    // The end would be one more than the 64-bit maximum. The refusal must come before any change,
    // which is why the offer is still current afterwards.
    EXPECT_FALSE(state.snooze(1, 20'000, kMaxU64 - 1'799'999)) << "the wall-clock end does not fit";
    EXPECT_TRUE(state.is_current(1));
    // The arguments are token, monotonic time and wall time. The snooze ends at 1820000 on the
    // first clock and at 2800000 on the second; the document stores the wall times.
    EXPECT_TRUE(state.snooze(1, 20'000, 1'000'000));
    EXPECT_FALSE(state.is_current(1));
    EXPECT_FALSE(state.snooze(1, 20'000, 1'000'000)) << "no longer current";

    const detection::SnoozeDocument expected{1, {{kZoom, 1'000'000, 2'800'000}}};
    EXPECT_EQ(state.snooze_document(20'000), expected);
    // Compares the exact text, so member order and spacing are part of what is fixed here.
    EXPECT_EQ(detection::write_snooze_document(state.snooze_document(20'000)),
              R"({"snoozes":[{"dismissed_at_ms":1000000,"provider":1,"until_ms":2800000}],"version":1})");
    EXPECT_EQ(state.snooze_document(1'819'999), expected);
    // The end is exclusive: at 1820000 the entry is left out, and an empty document with its
    // version remains.
    EXPECT_EQ(state.snooze_document(1'820'000), (detection::SnoozeDocument{1, {}}));
    EXPECT_EQ(detection::write_snooze_document(state.snooze_document(1'820'000)), R"({"snoozes":[],"version":1})");

    // While snoozed the microphone may stay active for ever without an offer.
    EXPECT_EQ(observe(state, 30'000, kActive), std::nullopt);
    EXPECT_EQ(observe(state, 1'819'999, kActive), std::nullopt);

    // An offer that was armed but never shown cannot be snoozed.
    DetectionState armed;
    EXPECT_EQ(observe(armed, 0, kActive), std::nullopt);
    EXPECT_EQ(observe(armed, 5'000, kActive), offer(1));
    EXPECT_FALSE(armed.snooze(1, 5'000, 1'000'000));
}

TEST(MeetingDetection, SnoozingAgainReplacesTheProvidersSnooze) {
    DetectionState state;
    // With wall time 1000000 at monotonic 0, Zoom ends at 2700000 on the wall clock and has
    // 1700000 ms left; Chrome has 1300000.
    ASSERT_TRUE(state.restore_snoozes(snooze_text({entry(kChrome, 500'000), entry(kZoom, 900'000)}), 0, 1'000'000));
    EXPECT_EQ(observe(state, 1'699'999, kActive), std::nullopt) << "Zoom is snoozed until 1700000";
    EXPECT_EQ(observe(state, 1'700'000, kActive), std::nullopt);
    EXPECT_TRUE(state.needs_quiet(kIdentity)) << "a provider seen while snoozed owes a quiet period";
    // The microphone is active but quiet is owed, so passing time alone would change nothing and
    // no check is due.
    EXPECT_EQ(state.next_check(), std::nullopt);
    // Pays the debt from 2000000 to 2300000; the 5000 ms of activity then lead to the offer at
    // 2405000.
    EXPECT_EQ(observe(state, 2'000'000, kSilent), std::nullopt);
    EXPECT_EQ(observe(state, 2'300'000, kSilent), std::nullopt);
    EXPECT_EQ(observe(state, 2'400'000, kActive), std::nullopt);
    EXPECT_EQ(observe(state, 2'405'000, kActive), offer(1));
    ASSERT_TRUE(state.mark_presented(1, 2'405'000));
    ASSERT_TRUE(state.snooze(1, 2'406'000, 5'000'000));
    // Asking for time 0 shows the held entries whatever their end, so Chrome is still listed
    // although its time has passed.
    const detection::SnoozeDocument document = state.snooze_document(0);
    ASSERT_EQ(document.snoozes.size(), 2u);
    EXPECT_EQ(document.snoozes[0], (detection::SnoozeEntry{kChrome, 500'000, 2'300'000}));
    // The new times, 5000000 + 1800000 = 6800000, take the place of the restored ones. A second
    // Zoom entry would make the document unreadable, since a provider may appear once.
    EXPECT_EQ(document.snoozes[1], (detection::SnoozeEntry{kZoom, 5'000'000, 6'800'000}));
}

TEST(MeetingDetection, RestoringGivesTheRemainingTimeAndTheLaterExpiryWins) {
    DetectionState restored;
    ASSERT_TRUE(restored.restore_snoozes(snooze_text({entry(kZoom, 1'000'000)}), 0, 2'000'000));
    EXPECT_EQ(restored.snooze_document(799'999).snoozes.size(), 1u);
    EXPECT_EQ(restored.snooze_document(800'000).snoozes.size(), 0u) << "800000 ms remained";

    DetectionState capped;  // a wall clock set back does not lengthen a snooze
    // Wall time 0 is before the dismissal, which would leave 2800000 ms. The rest is capped at
    // 1800000, counted from monotonic time 100.
    ASSERT_TRUE(capped.restore_snoozes(snooze_text({entry(kZoom, 1'000'000)}), 100, 0));
    EXPECT_EQ(capped.snooze_document(1'800'099).snoozes.size(), 1u);
    EXPECT_EQ(capped.snooze_document(1'800'100).snoozes.size(), 0u);

    DetectionState ended;
    // The end is exactly now. The document is valid, so restoring succeeds, but nothing is held.
    EXPECT_TRUE(ended.restore_snoozes(snooze_text({entry(kZoom, 1'000'000)}), 0, 2'800'000));
    EXPECT_EQ(ended.snooze_document(0).snoozes.size(), 0u);

    // Held snooze of Zoom running until 1800000 on the monotonic clock.
    struct Case {
        const char* name;
        std::uint64_t now;
        // At wall time 2000000 a dismissal at 1000000 has 800000 ms left, so the compared expiry
        // is `now` + 800000.
        std::uint64_t dismissed_at;  // wall 2000000 at restore
        bool replaced;
    };
    const Case cases[] = {
        {"an earlier expiry is ignored", 0, 1'000'000, false},                // running until 800000
        {"a later expiry replaces it", 1'500'000, 1'000'000, true},           // running until 2300000
        {"an equal expiry keeps the held one", 1'000'000, 1'000'000, false},  // running until 1800000
    };
    for (const auto& c : cases) {
        DetectionState state;
        ASSERT_TRUE(state.restore_snoozes(snooze_text({entry(kZoom, 7'000'000)}), 0, 7'000'000));
        ASSERT_TRUE(state.restore_snoozes(snooze_text({entry(kZoom, c.dismissed_at)}), c.now, 2'000'000));
        const auto document = state.snooze_document(0);
        ASSERT_EQ(document.snoozes.size(), 1u) << c.name;
        // The dismissal time tells which of the two was kept, because the held one was dismissed
        // at 7000000.
        EXPECT_EQ(document.snoozes[0].dismissed_at_ms, c.replaced ? c.dismissed_at : 7'000'000u) << c.name;
        // At 1800000 the first snooze has just ended, so an entry is left only if the later one
        // replaced it.
        EXPECT_EQ(state.snooze_document(1'800'000).snoozes.size(), c.replaced ? 1u : 0u) << c.name;
    }
}

TEST(MeetingDetection, RestoringIsAllOrNothing) {
    std::vector<std::string> eleven;
    for (int provider = 1; provider <= 11; ++provider) eleven.push_back(entry(provider, 1'000'000));
    std::vector<std::string> twelve = eleven;
    // There are eleven providers, so a twelfth entry has to repeat one; its different dismissal
    // time does not help.
    twelve.push_back(entry(1, 2'000'000));
    const std::string one = snooze_text({entry(kZoom, 1'000'000)});
    // White space after the document is allowed and counts towards the size, which makes it
    // possible to hit the 4096-byte limit exactly.
    const std::string padded_4096 = one + std::string(4096 - one.size(), ' ');

    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The value 257 is tried for version and provider because it would turn into a valid 1 if it
    // were cut to eight bits before the range check. Rows with a wrong end show that the length
    // must be exactly 1800000 ms.
    const Case cases[] = {
        {"one entry", one, true},
        {"no entry", snooze_text({}), true},
        {"eleven entries", snooze_text(eleven), true},
        {"the array form", "[1,[[1,1000000,2800000]]]", true},
        {"members in another order",
         R"({"snoozes":[{"until_ms":2800000,"provider":1,"dismissed_at_ms":1000000}],"version":1})", true},
        {"4096 bytes", padded_4096, true},
        {"the largest dismissal", snooze_text({entry(kZoom, kMaxU64 - 1'800'000)}), true},
        {"4097 bytes", padded_4096 + " ", false},
        {"version 2", snooze_text({entry(kZoom, 1'000'000)}, 2), false},
        {"version 0", snooze_text({entry(kZoom, 1'000'000)}, 0), false},
        {"version 257", snooze_text({entry(kZoom, 1'000'000)}, 257), false},
        {"twelve entries", snooze_text(twelve), false},
        {"a provider twice", snooze_text({entry(kZoom, 1'000'000), entry(kZoom, 1'100'000)}), false},
        {"provider 0", snooze_text({entry(0, 1'000'000)}), false},
        {"provider 12", snooze_text({entry(12, 1'000'000)}), false},
        {"provider 257", snooze_text({entry(257, 1'000'000)}), false},
        {"until 1 ms short", snooze_text({entry(kZoom, 1'000'000, 2'799'999)}), false},
        {"until 1 ms over", snooze_text({entry(kZoom, 1'000'000, 2'800'001)}), false},
        {"a dismissal whose end does not fit", snooze_text({entry(kZoom, kMaxU64 - 1'799'999, 1'799'998)}), false},
        {"a good entry with a bad one", snooze_text({entry(kChrome, 1'000'000), entry(kZoom, 1'000'000, 5)}), false},
        {"an extra member", R"({"version":1,"snoozes":[],"note":1})", false},
        {"an extra entry member",
         R"({"version":1,"snoozes":[{"provider":1,"dismissed_at_ms":1000000,"until_ms":2800000,"x":0}]})", false},
        {"a missing member", R"({"version":1})", false},
        {"a repeated member", R"({"version":1,"version":1,"snoozes":[]})", false},
        {"a null member", R"({"version":1,"snoozes":null})", false},
        {"a fractional provider",
         R"({"version":1,"snoozes":[{"provider":1.0,"dismissed_at_ms":1000000,"until_ms":2800000}]})", false},
        {"a negative time", R"({"version":1,"snoozes":[{"provider":1,"dismissed_at_ms":-1,"until_ms":1799999}]})",
         false},
        {"text after the document", one + " {}", false},
        {"an empty text", "", false},
        {"not JSON", "snoozes", false},
    };
    for (const auto& c : cases) {
        DetectionState state;
        // With both clocks at 0 none of the entries has ended, so an empty state after a refusal
        // means that nothing was taken over, not even the good entry beside a bad one.
        EXPECT_EQ(state.restore_snoozes(c.text, 0, 0), c.accepted) << c.name;
        // Reading alone must accept and refuse the same texts as restoring.
        EXPECT_EQ(detection::read_snooze_document(c.text).has_value(), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_TRUE(state.snooze_document(0).snoozes.empty()) << c.name;
        }
    }
}

TEST(MeetingDetection, AWrittenDocumentReadsBack) {
    // Includes a dismissal at 0 and the highest provider number, which must not be taken for
    // missing values.
    const detection::SnoozeDocument document{1, {{3, 5, 1'800'005}, {11, 0, 1'800'000}}};
    EXPECT_EQ(detection::read_snooze_document(detection::write_snooze_document(document)), document);
}

TEST(MeetingDetection, ANewScopeForgetsWhatProvidersNeededButKeepsSnoozes) {
    const std::string other_scope = "v1:" + std::string(64, 'b');
    DetectionState state = presented_state(10'000);
    // Leaves three things behind for the scope change to act on: the provider's debt, the record
    // of the shown token, and the snooze.
    ASSERT_TRUE(state.snooze(1, 20'000, 1'000'000));
    ASSERT_TRUE(state.needs_quiet(kIdentity));

    // An observation without a scope keeps the stored scope and its records.
    EXPECT_EQ(state.observe({std::nullopt, kZoom, kIdentity, true, true, std::nullopt, 21'000}), std::nullopt);
    EXPECT_TRUE(state.needs_quiet(kIdentity));
    EXPECT_TRUE(state.can_disable(1));

    // No provider is seen here, so the new scope by itself clears the debt and the shown token.
    EXPECT_EQ(state.observe({other_scope, std::nullopt, 0, true, std::nullopt, std::nullopt, 22'000}), std::nullopt);
    EXPECT_FALSE(state.needs_quiet(kIdentity));
    EXPECT_FALSE(state.can_disable(1));
    EXPECT_EQ(state.snooze_document(22'000).snoozes.size(), 1u);
}
