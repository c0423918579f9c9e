/*
 * Checks when `MeetingEndPolicy` asks whether a meeting has ended and how the answers run or
 * cancel the automatic stop countdown. A successful `should_poll` puts a request in flight,
 * `record_detection` answers it and sets the next poll time, and `countdown_status` reports the
 * result. These calls change state, so their order in a test matters, even that of a mere status
 * read. Times are built around a fixed calendar end and passed both as an absolute clock value and
 * relative to that end.
 */
#include "norvalis/domain/meeting_end.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>

namespace meeting_end = norvalis::domain::meeting_end;
using meeting_end::CountdownStatus;
using meeting_end::DetectionOutcome;
using CountdownKind = CountdownStatus::Kind;

namespace {

// The calendar end (E in the cases' names), on the recording's clock.
constexpr std::uint64_t kEnd = 10'000'000;

// Converts before subtracting, so a time before the end becomes negative; an unsigned difference
// would wrap to a huge value.
std::int64_t rel(std::uint64_t now) { return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(kEnd); }

// A new policy starts switched off and would refuse to poll.
meeting_end::MeetingEndPolicy enabled_policy() {
    auto policy = meeting_end::new_policy();
    policy.set_enabled(true);
    return policy;
}

// Polls at `now` and records `outcome` as its answer.
void answer(meeting_end::MeetingEndPolicy& policy, std::uint64_t now, DetectionOutcome outcome,
            std::uint64_t delay_ms = 0) {
    // The call is needed for its effect too: it puts the request in flight, without which the
    // answer is ignored. A failure here leaves this helper only, and the calling test goes on.
    ASSERT_TRUE(policy.should_poll(now, true, rel(now))) << now;
    policy.record_detection(now, outcome, delay_ms);
}

CountdownStatus counting(std::uint64_t remaining) { return {CountdownKind::Counting, remaining}; }
constexpr CountdownStatus kNone{CountdownKind::None, 0};
constexpr CountdownStatus kDue{CountdownKind::Due, 0};
constexpr CountdownStatus kCancelled{CountdownKind::Cancelled, 0};

}  // namespace

namespace norvalis::domain::meeting_end {
// Must be in the namespace of `CountdownStatus`, where GoogleTest finds it by argument-dependent
// lookup and uses it to print failed comparisons.
void PrintTo(const CountdownStatus& status, std::ostream* out) {
    *out << "{kind " << static_cast<int>(status.kind) << ", remaining " << status.remaining_ms << "}";
}
}  // namespace norvalis::domain::meeting_end

namespace {}  // namespace

TEST(MeetingEndPolicy, PollsOnlyFromTheLeadBeforeTheEndUntilTheGraceAfterIt) {
    struct Case {
        const char* name;
        std::uint64_t now;
        bool polls;
        bool stops;  // polling is over for good
    };
    const Case cases[] = {
        {"1 ms before E - 300 s", kEnd - 300'001, false, false},
        {"at E - 300 s", kEnd - 300'000, true, false},
        {"at E", kEnd, true, false},
        {"at E + 300 s", kEnd + 300'000, true, false},
        {"1 ms after E + 300 s", kEnd + 300'001, false, true},
    };
    // A fresh policy for each row, because one poll leaves a request in flight and one late call
    // stops the policy for good.
    for (const auto& c : cases) {
        auto policy = enabled_policy();
        EXPECT_EQ(policy.should_poll(c.now, true, rel(c.now)), c.polls) << c.name;
        EXPECT_EQ(policy.in_flight(), c.polls) << c.name;
        // Too early and too late are both refused, but only too late is final: before the window
        // the policy has to stay ready.
        EXPECT_EQ(policy.stopped(), c.stops) << c.name;
        if (c.stops) {
            EXPECT_FALSE(policy.should_poll(kEnd, true, 0)) << c.name << ": stopped for good";
        }
    }
}

TEST(MeetingEndPolicy, AsksNothingWhenDisabledStoppedBusyEarlyOrWithoutAnEnd) {
    auto disabled = meeting_end::new_policy();
    EXPECT_FALSE(disabled.should_poll(kEnd, true, 0));

    auto no_end = enabled_policy();
    EXPECT_FALSE(no_end.should_poll(kEnd, false, 0));
    // A missing end refuses the poll without stopping, so an end that becomes known later can
    // still be used.
    EXPECT_FALSE(no_end.stopped());

    auto busy = enabled_policy();
    EXPECT_TRUE(busy.should_poll(kEnd, true, 0));
    // A minute is longer than the 30 s poll interval, so the refusal can come only from the
    // unanswered request.
    EXPECT_FALSE(busy.should_poll(kEnd + 60'000, true, 60'000)) << "one request at a time";

    auto stopped = enabled_policy();
    stopped.stop();
    EXPECT_FALSE(stopped.should_poll(kEnd, true, 0));

    // Switching off drops the request in flight; switching on polls again.
    auto toggled = enabled_policy();
    EXPECT_TRUE(toggled.should_poll(kEnd, true, 0));
    toggled.set_enabled(false);
    EXPECT_FALSE(toggled.in_flight());
    toggled.set_enabled(true);
    // Succeeds at the same instant as the first poll, so the dropped request leaves no waiting
    // time behind.
    EXPECT_TRUE(toggled.should_poll(kEnd, true, 0));
}

TEST(MeetingEndPolicy, NextPollWaitsForThePollIntervalOrTheLongerServerDelay) {
    struct Case {
        DetectionOutcome outcome;
        std::uint64_t delay_ms;
        // The larger of the delay and the 30000 ms interval: a delay of 1000 gives 30000, one of
        // 120000 stays as it is.
        std::uint64_t next_poll_after;
    };
    const Case cases[] = {
        {DetectionOutcome::Uncertain, 120'000, 120'000},
        {DetectionOutcome::Uncertain, 1'000, 30'000},
        {DetectionOutcome::Ongoing, 0, 30'000},
        // A failed request is recorded with the error back-off as its delay.
        {DetectionOutcome::Failed, 60'000, 60'000},
        {DetectionOutcome::Failed, std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        auto policy = enabled_policy();
        // Early enough that even the 120000 ms delay ends 80000 ms before the meeting's end, so
        // the window does not decide these rows.
        const std::uint64_t t = kEnd - 200'000;
        answer(policy, t, c.outcome, c.delay_ms);
        // Adding `t` to the largest value would wrap round to a small one, so that row uses the
        // maximum itself as the next time.
        const std::uint64_t next =
            c.next_poll_after == std::numeric_limits<std::uint64_t>::max() ? c.next_poll_after : t + c.next_poll_after;
        EXPECT_FALSE(policy.should_poll(next - 1, true, rel(next - 1))) << c.delay_ms;
        if (next != std::numeric_limits<std::uint64_t>::max()) {
            EXPECT_TRUE(policy.should_poll(next, true, rel(next))) << c.delay_ms;
        }
    }
}

TEST(MeetingEndPolicy, AnOngoingAnswerKeepsAnOverrunMeetingPolled) {
    auto recent = enabled_policy();
    answer(recent, kEnd + 290'000, DetectionOutcome::Ongoing);
    // The grace ended at 300000, and the poll interval has just passed; the recent answer is what
    // keeps the polling alive.
    EXPECT_TRUE(recent.should_poll(kEnd + 320'000, true, 320'000)) << "the ongoing answer is 30 s old";

    auto stale = enabled_policy();
    answer(stale, kEnd + 290'000, DetectionOutcome::Ongoing);
    EXPECT_FALSE(stale.should_poll(kEnd + 380'000, true, 380'000)) << "the ongoing answer is 90 s old";
    // Once the answer is too old to extend the grace, the late poll attempt stops the policy for
    // good.
    EXPECT_TRUE(stale.stopped());

    auto uncertain = enabled_policy();
    answer(uncertain, kEnd + 290'000, DetectionOutcome::Uncertain);
    // An uncertain answer of the same age does not extend the grace; it takes a positive sign that
    // the meeting goes on.
    EXPECT_FALSE(uncertain.should_poll(kEnd + 320'000, true, 320'000));
    EXPECT_TRUE(uncertain.stopped());
}

TEST(MeetingEndPolicy, EndedStartsACountdownThatRunsOut) {
    auto policy = enabled_policy();
    const std::uint64_t t = kEnd + 10'000;
    EXPECT_EQ(policy.countdown_status(t), kNone);
    answer(policy, t, DetectionOutcome::Ended);
    EXPECT_EQ(policy.countdown_status(t), counting(60'000));
    EXPECT_EQ(policy.countdown_status(t + 30'000), counting(30'000));
    // Keeps the deadline but renews the evidence. Without it the first answer would be more than
    // 45 s old at the next checks and the countdown would be cancelled before it ran out.
    answer(policy, t + 30'000, DetectionOutcome::Ended);
    EXPECT_EQ(policy.countdown_status(t + 30'000), counting(30'000)) << "a second ended keeps the deadline";
    EXPECT_EQ(policy.countdown_status(t + 59'999), counting(1));
    EXPECT_EQ(policy.countdown_status(t + 60'000), kDue);
}

TEST(MeetingEndPolicy, ARunningCountdownKeepsPollingPastTheGrace) {
    auto policy = enabled_policy();
    answer(policy, kEnd + 290'000, DetectionOutcome::Ended);
    // The countdown began at 290000 and runs until 350000, so it is still open at 320000, after
    // the grace, and needs fresh evidence.
    EXPECT_TRUE(policy.should_poll(kEnd + 320'000, true, 320'000));
}

TEST(MeetingEndPolicy, CountdownIsCancelledByExpiredEvidenceOrAnotherAnswer) {
    const std::uint64_t t = kEnd;
    struct Case {
        const char* name;
        DetectionOutcome second;  // answered at t + 30 s (or nothing for the expiry row)
        // When set, `second` is not used: no further answer arrives and the first one simply ages.
        bool expire_instead;
    };
    const Case cases[] = {
        {"evidence older than 45 s", DetectionOutcome::Ended, true},
        {"ongoing", DetectionOutcome::Ongoing, false},
        {"uncertain", DetectionOutcome::Uncertain, false},
        {"failed", DetectionOutcome::Failed, false},
    };
    for (const auto& c : cases) {
        auto policy = enabled_policy();
        answer(policy, t, DetectionOutcome::Ended);
        // This read is part of the setup: a cancellation is reported only for a countdown that was
        // reported before.
        EXPECT_EQ(policy.countdown_status(t + 30'000), counting(30'000)) << c.name;
        if (c.expire_instead) {
            // The limit of 45 s still counts as fresh; one millisecond more cancels, although
            // 14999 ms of the countdown were left.
            EXPECT_EQ(policy.countdown_status(t + 45'000), counting(15'000)) << c.name << ": 45 s is not older";
            EXPECT_EQ(policy.countdown_status(t + 45'001), kCancelled) << c.name;
        } else {
            answer(policy, t + 30'000, c.second);
            EXPECT_EQ(policy.countdown_status(t + 31'000), kCancelled) << c.name;
        }
        EXPECT_EQ(policy.countdown_status(t + 50'000), kNone) << c.name << ": cancelled is reported once";
    }

    // A countdown never reported before it vanished reads none.
    auto unseen = enabled_policy();
    answer(unseen, t, DetectionOutcome::Ended);
    answer(unseen, t + 30'000, DetectionOutcome::Ongoing);
    EXPECT_EQ(unseen.countdown_status(t + 31'000), kNone);
}

TEST(MeetingEndPolicy, AnswersWithoutARequestInFlightAreIgnored) {
    auto idle = enabled_policy();
    // No `should_poll` came first, so this answer belongs to no request and must neither start a
    // countdown nor delay the next poll.
    idle.record_detection(kEnd, DetectionOutcome::Ended, 0);
    EXPECT_EQ(idle.countdown_status(kEnd), kNone);
    EXPECT_TRUE(idle.should_poll(kEnd, true, 0)) << "the next poll time did not move";

    auto disabled = meeting_end::new_policy();
    disabled.record_detection(kEnd, DetectionOutcome::Ended, 0);
    EXPECT_EQ(disabled.countdown_status(kEnd), kNone);
}

TEST(MeetingEndPolicy, LeavingTheWindowDropsThePendingStateWithoutStopping) {
    struct Case {
        bool applicable;
        std::int64_t relative;
        bool keep;
    };
    // The window for pending state has an early edge but no late one: -300000 is kept and -300001
    // dropped, while 10000000 after the end is still kept.
    const Case cases[] = {
        {true, -300'000, true}, {true, 0, true}, {true, 10'000'000, true}, {true, -300'001, false}, {false, 0, false},
    };
    for (const auto& c : cases) {
        auto policy = enabled_policy();
        answer(policy, kEnd, DetectionOutcome::Ended);
        // Creates both kinds of pending state, a running countdown and an open request, so that
        // the checks below can see each of them kept or dropped.
        ASSERT_TRUE(policy.should_poll(kEnd + 30'000, true, 30'000));
        EXPECT_EQ(policy.refresh_window(c.applicable, c.relative), c.keep) << c.relative;
        EXPECT_EQ(policy.in_flight(), c.keep) << c.relative;
        // The countdown had not been read before, so a dropped one reads as none and not as
        // cancelled.
        EXPECT_EQ(policy.countdown_status(kEnd + 30'000).kind, c.keep ? CountdownKind::Counting : CountdownKind::None)
            << c.relative;
        EXPECT_FALSE(policy.stopped()) << c.relative;
    }
}

TEST(MeetingEndPolicy, DisablingOrStoppingCancelsTheCountdown) {
    auto disabled = enabled_policy();
    answer(disabled, kEnd, DetectionOutcome::Ended);
    // Reading the countdown here is what makes the later switch-off show up as cancelled; the
    // stopped policy below is never read before and reports none.
    EXPECT_EQ(disabled.countdown_status(kEnd + 1'000), counting(59'000));
    disabled.set_enabled(false);
    EXPECT_EQ(disabled.countdown_status(kEnd + 2'000), kCancelled);

    auto stopped = enabled_policy();
    answer(stopped, kEnd, DetectionOutcome::Ended);
    stopped.stop();
    EXPECT_EQ(stopped.countdown_status(kEnd + 2'000), kNone);
}

TEST(MeetingEndPolicy, TakesOnlyTheAutoStopSwitchesOfTheRecordingPolicy) {
    norvalis::domain::notifications::AutomationPolicy recording;
    recording.silence_auto_stop_enabled = false;
    recording.lid_close_auto_stop_enabled = false;
    // Differs from the policy's own values of 30 and 300, so copying the whole recording policy
    // instead of its two switches would be noticed.
    recording.meeting_end_poll = 60;
    recording.meeting_end_lead = 0;
    auto policy = meeting_end::new_policy();
    policy.adopt_auto_stop_flags(recording);
    EXPECT_FALSE(policy.settings().silence_auto_stop_enabled);
    EXPECT_FALSE(policy.settings().lid_close_auto_stop_enabled);
    EXPECT_EQ(policy.settings().meeting_end_poll, 30u);
    EXPECT_EQ(policy.settings().meeting_end_lead, 300u);
}

TEST(MeetingEndPolicy, DrivenThroughItsInterface) {
    std::unique_ptr<meeting_end::MeetingEndPolling> polling = std::make_unique<meeting_end::MeetingEndPolicy>();
    polling->set_enabled(true);
    ASSERT_TRUE(polling->should_poll(kEnd, true, 0));
    polling->record_detection(kEnd, DetectionOutcome::Ended, 0);
    EXPECT_EQ(polling->countdown_status(kEnd + 10'000), counting(50'000));
    // The second answer is needed to reach the due state: at 60000 the first would be 60 s old,
    // beyond the 45 s limit, while this one is 30 s old.
    ASSERT_TRUE(polling->should_poll(kEnd + 30'000, true, 30'000));
    polling->record_detection(kEnd + 30'000, DetectionOutcome::Ended, 0);
    EXPECT_EQ(polling->countdown_status(kEnd + 60'000), kDue);
}
