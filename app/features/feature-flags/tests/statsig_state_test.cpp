// The last-known-good feature-flag state over the core's real cache rule:
// sequences of refreshes per account scope and what they leave shown, kept,
// failed and reported.

#include "norvalis/app/feature_flags/statsig_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvalis::app::feature_flags {
namespace statsig_state_tests {

using State = NorvalisStatsigState;
using Notice = VelmoraNorvalisStatsigNotice;
using Failure = VelmoraNorvalisStatsigFailure;
using Epoch = core_bridge::VelmoraNorvalisCompositeAuthorityEpoch;

// Two well-formed but different scope fingerprints, "v1:" and 64 equal letters. They are optionals
// so that a step can also pass no scope.
const std::optional<std::string> kScopeA = "v1:" + std::string(64, 'a');
const std::optional<std::string> kScopeB = "v1:" + std::string(64, 'b');

// The title tells the notices apart, so a case can show whether A1 was kept or A2 took its place.
Notice good(std::string title) {
    Notice notice;
    notice.status = VelmoraNorvalisStatsigNoticeStatus::ready;
    notice.title = std::move(title);
    notice.message = "m";
    return notice;
}

// An error notice that doesn't say why it failed; the state is expected to report it as fetch.
Notice errorWithoutFailure() {
    Notice notice = Notice::unavailable(Failure::malformed);
    notice.failure.reset();
    return notice;
}

// One call to State::apply. The defaults describe the common refresh, authoritative and without an
// epoch, so most steps name only a notice and a scope.
struct Apply {
    Notice notice;
    std::optional<std::string> scope;
    bool authoritative = true;
    std::optional<Epoch> epoch = std::nullopt;
};

// The first argument is whether the refresh is authoritative, the second whether its notice is
// usable. Without authority the answer is clear, even for a usable notice.
TEST(NorvalisStatsigStateTest, TheCoreRuleDecides) {
    EXPECT_EQ(State::cacheAction(true, true), State::CacheAction::accept);
    EXPECT_EQ(State::cacheAction(true, false), State::CacheAction::keep);
    EXPECT_EQ(State::cacheAction(false, true), State::CacheAction::clear);
    EXPECT_EQ(State::cacheAction(false, false), State::CacheAction::clear);
}

// The core rule's keep holds only within one scope. An error for scope A leaves A1 shown, but an
// error for B, or for no scope, drops A1 so that one account never sees another's flags.
TEST(NorvalisStatsigStateTest, RefreshSequencesLeaveTheRightNoticeAndDiagnostics) {
    // Two different epochs show which refresh the state belongs to. After a failed refresh sent
    // with epoch2, epoch1 is still expected, because the kept notice came with it.
    const Epoch epoch1{11, 1, 2, 3};
    const Epoch epoch2{12, 1, 2, 4};
    struct Case {
        const char* name;
        std::vector<Apply> steps;
        // What notice() returns, as opposed to accepted, the notice that is kept. They part when
        // an error finds nothing to keep: the error is shown and accepted is empty.
        Notice shown;
        std::optional<Notice> accepted;
        std::optional<std::string> scope;
        std::optional<Epoch> epoch;
        std::optional<Failure> failure;
        // The cache word is fresh after an accepted notice, last_known_good when an older one
        // outlives an error, and none when nothing is kept.
        State::Diagnostic diagnostic;
    };
    // A scope is recorded even for an error that keeps nothing, as in the case for B. A notice
    // accepted without a scope doesn't carry over to A. A refresh without authority also wipes
    // scope and epoch, and still reports "accepted" with no failure.
    const std::vector<Case> cases{
        {"a good notice",
         {{good("A1"), kScopeA, true, epoch1}},
         good("A1"),
         good("A1"),
         kScopeA,
         epoch1,
         std::nullopt,
         {{"statsigRefresh", "accepted"}, {"statsigCache", "fresh"}, {"statsigFailure", "none"}}},
        {"good, then an error of the same scope",
         {{good("A1"), kScopeA, true, epoch1}, {Notice::unavailable(Failure::responseTooLarge), kScopeA, true, epoch2}},
         good("A1"),
         good("A1"),
         kScopeA,
         epoch1,
         Failure::responseTooLarge,
         {{"statsigRefresh", "failed"}, {"statsigCache", "last_known_good"}, {"statsigFailure", "responseTooLarge"}}},
        {"an error without a failure word",
         {{good("A1"), kScopeA}, {errorWithoutFailure(), kScopeA}},
         good("A1"),
         good("A1"),
         kScopeA,
         std::nullopt,
         Failure::fetch,
         {{"statsigRefresh", "failed"}, {"statsigCache", "last_known_good"}, {"statsigFailure", "fetch"}}},
        {"good for A, then an error for B",
         {{good("A1"), kScopeA}, {Notice::unavailable(Failure::fetch), kScopeB}},
         Notice::unavailable(Failure::fetch),
         std::nullopt,
         kScopeB,
         std::nullopt,
         Failure::fetch,
         {{"statsigRefresh", "failed"}, {"statsigCache", "none"}, {"statsigFailure", "fetch"}}},
        {"good for A, then good for B",
         {{good("A1"), kScopeA, true, epoch1}, {good("B1"), kScopeB}},
         good("B1"),
         good("B1"),
         kScopeB,
         std::nullopt,
         std::nullopt,
         {{"statsigRefresh", "accepted"}, {"statsigCache", "fresh"}, {"statsigFailure", "none"}}},
        {"good for A, then an error with no scope",
         {{good("A1"), kScopeA}, {Notice::unavailable(Failure::authentication), std::nullopt}},
         Notice::unavailable(Failure::authentication),
         std::nullopt,
         std::nullopt,
         std::nullopt,
         Failure::authentication,
         {{"statsigRefresh", "failed"}, {"statsigCache", "none"}, {"statsigFailure", "authentication"}}},
        {"good with no scope, then an error for A",
         {{good("N1"), std::nullopt}, {Notice::unavailable(Failure::malformed), kScopeA}},
         Notice::unavailable(Failure::malformed),
         std::nullopt,
         kScopeA,
         std::nullopt,
         Failure::malformed,
         {{"statsigRefresh", "failed"}, {"statsigCache", "none"}, {"statsigFailure", "malformed"}}},
        {"not authoritative clears whatever the notice says",
         {{good("A1"), kScopeA, true, epoch1}, {good("A2"), kScopeA, false, epoch2}},
         Notice::empty(),
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {{"statsigRefresh", "accepted"}, {"statsigCache", "none"}, {"statsigFailure", "none"}}},
        {"a good refresh after a failed one is fresh again",
         {{good("A1"), kScopeA, true, epoch1},
          {Notice::unavailable(Failure::fetch), kScopeA},
          {good("A2"), kScopeA, true, epoch2}},
         good("A2"),
         good("A2"),
         kScopeA,
         epoch2,
         std::nullopt,
         {{"statsigRefresh", "accepted"}, {"statsigCache", "fresh"}, {"statsigFailure", "none"}}},
        {"the loading and empty notices count as usable",
         {{Notice::loading(), kScopeA}},
         Notice::loading(),
         Notice::loading(),
         kScopeA,
         std::nullopt,
         std::nullopt,
         {{"statsigRefresh", "accepted"}, {"statsigCache", "fresh"}, {"statsigFailure", "none"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case, since the result depends on the whole sequence of steps.
        State state;
        for (const Apply& step : c.steps) state.apply(step.notice, step.scope, step.authoritative, step.epoch);
        EXPECT_EQ(state.notice(), c.shown);
        EXPECT_EQ(state.accepted, c.accepted);
        EXPECT_EQ(state.scopeFingerprint, c.scope);
        EXPECT_EQ(state.ownerEpoch, c.epoch);
        EXPECT_EQ(state.lastFailure, c.failure);
        EXPECT_EQ(state.diagnosticFields(), std::optional(c.diagnostic));
        // The first call handed the fields out and remembered them, so a second call without a
        // change in between gives nothing.
        EXPECT_EQ(state.diagnosticFields(), std::nullopt);
    }
}

TEST(NorvalisStatsigStateTest, DiagnosticsAreHandedOutOnlyWhenTheyChangeAndSurviveReset) {
    State state;
    EXPECT_EQ(state.notice(), Notice::empty());
    // A state that has seen no refresh already reports "accepted" with no cache, the same fields
    // as after a clear.
    const State::Diagnostic idle{{"statsigRefresh", "accepted"}, {"statsigCache", "none"}, {"statsigFailure", "none"}};
    EXPECT_EQ(state.diagnosticFields(), std::optional(idle));
    EXPECT_EQ(state.diagnosticFields(), std::nullopt);

    state.apply(good("A1"), kScopeA, true, std::nullopt);
    // This call is needed for more than its check: it records the accepted, fresh fields as the
    // last ones handed out. Without it idle would still be the last, and the call after the reset
    // would give nothing.
    ASSERT_TRUE(state.diagnosticFields());
    // The argument chooses what is shown afterwards: true gives the loading notice, false the
    // empty one.
    state.reset(true);
    EXPECT_EQ(state.notice(), Notice::loading());
    EXPECT_FALSE(state.scopeFingerprint);
    // The memory of what was last handed out outlives the reset; the rest of the state starts
    // over.
    ASSERT_TRUE(state.lastDiagnostic);
    EXPECT_EQ(state.diagnosticFields(), std::optional(idle));

    // Nothing visible changed since: a reset hands out nothing.
    state.reset(false);
    EXPECT_EQ(state.notice(), Notice::empty());
    // Going from loading to empty changes the notice but none of the diagnostic fields. Had the
    // reset forgotten lastDiagnostic, idle would be handed out a second time.
    EXPECT_EQ(state.diagnosticFields(), std::nullopt);
}

TEST(NorvalisStatsigStateTest, MarkRefreshingShowsLoadingOnlyWithoutAnAcceptedNotice) {
    State empty;
    empty.markRefreshing();
    EXPECT_EQ(empty.notice(), Notice::loading());

    State failed;
    // An error with nothing to fall back on, so the error itself is shown and there is no accepted
    // notice.
    failed.apply(Notice::unavailable(Failure::fetch), kScopeA, true, std::nullopt);
    EXPECT_EQ(failed.notice(), Notice::unavailable(Failure::fetch));
    failed.markRefreshing();
    // A retry replaces the shown error with loading, because the error was never accepted.
    EXPECT_EQ(failed.notice(), Notice::loading());

    State fresh;
    fresh.apply(good("A1"), kScopeA, true, std::nullopt);
    const State before = fresh;
    fresh.markRefreshing();
    // Compares the whole state: with an accepted notice, markRefreshing must change no field, so
    // good flags stay in force during a refresh.
    EXPECT_EQ(fresh, before);
    EXPECT_EQ(fresh.notice(), good("A1"));
}

}  // namespace statsig_state_tests
}  // namespace norvalis::app::feature_flags
