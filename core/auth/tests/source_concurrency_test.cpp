// Callers of one credential source at the same time: one exchange at a time,
// who follows whom, invalidation and closing during an exchange, deadlines,
// and the limit of pending revocations.

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source_harness.hpp"

namespace na = norvalis::auth;
using na::testing::account_token;
using na::testing::change;
using na::testing::failure;
using na::testing::failure_of;
using na::testing::held;
using na::testing::json;
using na::testing::Observed;
using na::testing::scenario_of;
using na::testing::signed_in;
using na::testing::SourceFixture;
using namespace std::chrono_literals;

namespace {

// Cached and Forced are resolve_credential with its second argument false or true; Uncached is a
// separate entry point.
enum class Call { Cached, Forced, Uncached };

const char* const kGate = "gate";

// Without a cancel flag the call can end early only through its timeout, and without a timeout the
// source applies its own limit.
na::AuthResult<na::CliCredential> call(const SourceFixture& f, Call kind, na::CancelFlag cancel = nullptr,
                                       std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    switch (kind) {
        case Call::Cached: return na::resolve_credential(*f.source, false, std::nullopt, cancel, timeout);
        case Call::Forced: return na::resolve_credential(*f.source, true, std::nullopt, cancel, timeout);
        case Call::Uncached: return na::resolve_credential_uncached(*f.source, std::nullopt, cancel, timeout);
    }
    // Reached only by a value outside the enum; each listed kind returns from the switch.
    return std::unexpected(failure(3, 6, 10));
}

// Bounds the wait for a background call. Once it returns true, get() does not block.
template <class T>
bool finishes(std::future<T>& result) {
    return result.wait_for(10s) == std::future_status::ready;
}

}  // namespace

TEST(CredentialSourceConcurrency, OneExchangeRunsAtATimeAndOnlySomeCallersFollowIt) {
    const std::string token = account_token(1);
    struct Case {
        const char* name;
        Call first;
        Call second;
        json first_run;     // held until the second caller waits
        bool cancel_first;  // the first caller's own cancel flag ends it instead
        std::optional<na::AuthFailure> first_failure;
        std::optional<na::AuthFailure> second_failure;
        std::size_t children;           // app-server children in all
        bool second_runs_with_refresh;  // the second child asked for a token refresh
    };
    // One child means that the second caller took the outcome of the first exchange; two mean that
    // it ran its own. A forced call follows a forced exchange, even into its failure, but not an
    // unforced one, since that asked for no token refresh. An uncached call follows either kind. A
    // cached call that waited does not take over a failure, and a cancelled exchange is followed
    // by nobody.
    const Case cases[] = {
        {"two forced calls share one exchange", Call::Forced, Call::Forced, held(token, kGate), false, std::nullopt,
         std::nullopt, 1, false},
        {"a forced call waits out an unforced exchange, then runs its own", Call::Cached, Call::Forced,
         held(token, kGate), false, std::nullopt, std::nullopt, 2, true},
        {"an uncached call follows an unforced exchange", Call::Cached, Call::Uncached, held(token, kGate), false,
         std::nullopt, std::nullopt, 1, false},
        {"an uncached call follows a forced exchange", Call::Forced, Call::Uncached, held(token, kGate), false,
         std::nullopt, std::nullopt, 1, false},
        {"a forced call gets the failure of the exchange it followed", Call::Forced, Call::Forced,
         held("not-a-token", kGate), false, failure(1, 6, 9), failure(1, 6, 9), 1, false},
        {"an unforced call that only waited runs its own after a failure", Call::Cached, Call::Cached,
         held("not-a-token", kGate), false, failure(1, 6, 9), std::nullopt, 2, false},
        {"a followed exchange that was cancelled is not followed", Call::Forced, Call::Forced, held(token, kGate), true,
         failure(5, 3, 10), std::nullopt, 2, true},
        {"an uncached call ignores a cancelled exchange too", Call::Cached, Call::Uncached, held(token, kGate), true,
         failure(5, 3, 10), std::nullopt, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceFixture f;
        // The second run answers at once and is used only in the cases that expect two children.
        f.fake.scenario(scenario_of({c.first_run, signed_in(token)}));
        // Declared before the futures, because the first call reads the flag from another thread
        // until it ends.
        std::atomic<bool> cancel_first{false};
        auto first = std::async(std::launch::async, [&] { return call(f, c.first, &cancel_first); });
        // The second call may start only now; earlier, it could become the one that runs the
        // exchange.
        ASSERT_TRUE(f.child_asked(0));  // the first exchange is under way
        auto second = std::async(std::launch::async, [&] { return call(f, c.second); });
        // Without this wait the gate could open before the second caller has arrived, and the case
        // would test two calls in a row instead of two at once.
        ASSERT_TRUE(f.clock.wait_for_sleepers(1));  // the second caller waits inside the source
        if (c.cancel_first) {
            // The gate stays shut here, so the first exchange has to end through its flag and
            // cannot deliver a credential.
            cancel_first = true;
        } else {
            f.open_gate(kGate);
        }
        ASSERT_TRUE(finishes(first));
        ASSERT_TRUE(finishes(second));
        const auto first_result = first.get();
        const auto second_result = second.get();
        EXPECT_EQ(failure_of(first_result), c.first_failure);
        EXPECT_EQ(failure_of(second_result), c.second_failure);

        std::size_t app_servers = 0;
        // The comparison adds 0 or 1, so starts with another first argument are not counted.
        for (const auto& start : f.fake.starts()) app_servers += start["argv"][1] == "app-server";
        EXPECT_EQ(app_servers, c.children);
        if (c.children == 2) {
            // Index 1 is the second child. What it asked for shows whether the second exchange ran
            // as forced.
            EXPECT_EQ(f.status_request(1),
                      c.second_runs_with_refresh ? na::testing::kRefreshAsked : na::testing::kNoRefreshAsked);
        }
        if (first_result && second_result) {
            // Each successful exchange raises the credential generation by one: with one child
            // both callers have the same number, with two the second has one more. The account
            // generation stays 1, as both runs sign in the same account.
            EXPECT_EQ(second_result->credential_generation, first_result->credential_generation + (c.children - 1));
            EXPECT_EQ(second_result->account_generation, 1u);
        }
    }
}

TEST(CredentialSourceConcurrency, InvalidatingDuringAnExchangeDiscardsItsCredential) {
    SourceFixture f;
    const std::string token = account_token(1);
    // One run each for the first resolve, the forced one that is interrupted, and the fresh one
    // after it.
    f.fake.scenario(scenario_of({signed_in(token), held(token, kGate), signed_in(token)}));
    const auto old = f.resolve();
    ASSERT_TRUE(old.has_value());

    auto forced = std::async(std::launch::async, [&] { return f.resolve(true); });
    ASSERT_TRUE(f.child_asked(1));
    // Comes after the child was asked and before it may answer, so the credential arrives in an
    // exchange that is already outdated.
    na::invalidate_credential(*f.source);
    f.open_gate(kGate);
    ASSERT_TRUE(finishes(forced));
    // Kind 2 is AccountChanged: the caller gets this failure although the child delivered a valid
    // token.
    EXPECT_EQ(failure_of(forced.get()), failure(2, 6, 10));
    // 1 means that the token is outdated, 0 that it is current. The credential handed out before
    // the invalidation is outdated too.
    EXPECT_EQ(na::generation_changed(old->account_token), 1);
    // No event: the account itself did not change.
    EXPECT_EQ(f.recorder.calls(), std::vector<Observed>{change(1, 0)});

    // Nothing was cached: the next call runs an exchange, and its credential is current.
    const auto fresh = f.resolve();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(f.children(), 3u);
    // Invalidating makes earlier tokens outdated but does not begin a new account generation.
    EXPECT_EQ(fresh->account_generation, 1u);
    EXPECT_EQ(na::generation_changed(fresh->account_token), 0);
    // A new credential for the same account does not make the old token current again.
    EXPECT_EQ(na::generation_changed(old->account_token), 1);

    // An invalidation with nothing running drops the cache too.
    na::invalidate_credential(*f.source);
    EXPECT_EQ(na::generation_changed(fresh->account_token), 1);
    // The credential from before was still cached, so only the invalidation explains the fourth
    // child.
    ASSERT_TRUE(f.resolve().has_value());
    EXPECT_EQ(f.children(), 4u);
}

TEST(CredentialSourceConcurrency, AWaitingCallerEndsAtItsDeadlineOrItsCancelFlag) {
    struct Case {
        const char* name;
        std::optional<std::chrono::nanoseconds> timeout;
        // This is the harness clock, moved by hand, so the case need not wait for 10 real seconds.
        std::chrono::nanoseconds advance;  // the clock moves on this far while the caller waits
        bool cancel;
        std::optional<na::AuthFailure> failure;
    };
    // A timeout above 10 seconds and no timeout at all both end after 10. The clock moves exactly
    // as far as the limit, so reaching the deadline already counts as passing it.
    const Case cases[] = {
        // Cut to 10 seconds.
        {"a minute", 60s, 10s, false, failure(4, 6, 5)},
        {"no timeout", std::nullopt, 10s, false, failure(4, 6, 5)},
        {"two seconds", 2s, 2s, false, failure(4, 6, 5)},
        {"cancelled", std::nullopt, 0s, true, failure(5, 6, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceFixture f;
        f.fake.scenario(scenario_of({held(account_token(1), kGate)}));
        auto first = std::async(std::launch::async, [&] { return f.resolve(); });
        ASSERT_TRUE(f.child_asked(0));
        std::atomic<bool> cancel{false};
        auto waiting = std::async(std::launch::async, [&] { return call(f, Call::Cached, &cancel, c.timeout); });
        // The caller must be asleep before the clock moves. If it came later, its deadline would
        // be counted from the advanced time and would not be reached.
        ASSERT_TRUE(f.clock.wait_for_sleepers(1));
        f.clock.advance(c.advance);
        if (c.cancel) cancel = true;
        ASSERT_TRUE(finishes(waiting));
        // Stage 6 marks a caller that ended while waiting in the source; a cancelled exchange
        // reports stage 3, as in the table of the first test.
        EXPECT_EQ(failure_of(waiting.get()), c.failure);
        // Opened only after the waiting caller has ended, so that caller cannot have been released
        // by the result of the exchange.
        f.open_gate(kGate);
        ASSERT_TRUE(finishes(first));
        EXPECT_TRUE(first.get().has_value());  // the exchange keeps its own deadline
    }
}

TEST(CredentialSourceConcurrency, ClosingEndsAnExchangeThatUsesTheClosedFlag) {
    SourceFixture f;
    f.fake.scenario(scenario_of({held(account_token(1), kGate)}));
    // The flag is passed as the cancel flag of the call, and that is how closing reaches an
    // exchange already under way.
    const na::CancelFlag closed = na::closed_flag(*f.source);
    auto running = std::async(std::launch::async,
                              [&] { return na::resolve_credential(*f.source, false, std::nullopt, closed, 2s); });
    ASSERT_TRUE(f.child_asked(0));
    // The gate is not opened in this test, so the child cannot finish the exchange by answering.
    na::close_source(*f.source);
    ASSERT_TRUE(finishes(running));
    EXPECT_EQ(failure_of(running.get()), failure(5, 3, 10));
    // Ending the call is not enough: the child has to go as well.
    EXPECT_TRUE(na::testing::process_ends(f.fake.starts().at(0)["pid"].get<pid_t>()));
    // After closing, the same call fails with stage 6 instead of 3.
    EXPECT_EQ(failure_of(na::resolve_credential(*f.source, false, std::nullopt, closed, std::nullopt)),
              failure(5, 6, 10));
}

TEST(CredentialSourceConcurrency, TooManyPendingRevocationsRefuseAChangeButNotLaterRefreshes) {
    SourceFixture f;
    std::vector<json> runs;
    // Each run signs in a different account, so each one after the first revokes the account
    // before it.
    for (int n = 1; n <= 256; ++n) runs.push_back(signed_in(account_token(n)));
    runs.push_back(signed_in(account_token(257)));  // one change too many
    runs.push_back(signed_in(account_token(256)));  // the observed account again
    runs.push_back(signed_in(account_token(257)));  // after one cleanup
    f.fake.scenario(scenario_of(runs));
    for (int n = 1; n <= 256; ++n) {
        // Uncached calls are used so that each one runs an exchange and takes the next scripted
        // account.
        const auto result = f.uncached();
        ASSERT_TRUE(result.has_value()) << n << ": " << ::testing::PrintToString(result.error());
    }
    // The first account replaces none, so 256 accounts leave 255 revocations, which is as many as
    // may be pending.
    EXPECT_EQ(f.lifecycle().pending_revocations, 255u);
    f.recorder.clear();

    // Account 257 would add revocation 256, so the change is refused as unavailable.
    EXPECT_EQ(failure_of(f.uncached()), failure(3, 6, 10));
    EXPECT_TRUE(f.recorder.calls().empty());  // neither an event nor a diagnostic
    const auto unchanged = f.lifecycle();
    // The refused change leaves no trace: account, count and generation are those from before the
    // call.
    EXPECT_EQ(unchanged.observed->account_id, "acct-256");
    EXPECT_EQ(unchanged.pending_revocations, 255u);
    EXPECT_EQ(unchanged.generation, 256u);

    // The refresh was recorded as finished: the same account refreshes at once.
    const auto same = f.uncached();
    ASSERT_TRUE(same.has_value()) << ::testing::PrintToString(same.error());
    EXPECT_EQ(same->account_id, "acct-256");
    EXPECT_EQ(same->account_generation, 256u);
    // The recorder was cleared before the refusal, so this event comes from the refresh, and it
    // still carries generation 256.
    EXPECT_EQ(f.recorder.calls(), std::vector<Observed>{change(256, 0)});

    const auto claim = na::claim_account_cleanup(*f.source);
    // Two levels: the claim itself can fail, or succeed with nothing to clean up.
    ASSERT_TRUE(claim.has_value() && claim->has_value());
    // The oldest revocation is handed out first.
    EXPECT_EQ((*claim)->revoked.account_id, "acct-1");
    // Completion names both the revoked generation and the attempt, taken from the claim.
    ASSERT_TRUE(na::complete_account_cleanup(*f.source, (*claim)->revoked.generation, (*claim)->attempt, false));
    const auto changed = f.uncached();
    ASSERT_TRUE(changed.has_value()) << ::testing::PrintToString(changed.error());
    EXPECT_EQ(changed->account_id, "acct-257");
    EXPECT_EQ(changed->account_generation, 257u);
    // The cleanup brought the count down to 254 and the change from acct-256 to acct-257 added
    // one, so it is at the limit again.
    EXPECT_EQ(f.lifecycle().pending_revocations, 255u);
}
