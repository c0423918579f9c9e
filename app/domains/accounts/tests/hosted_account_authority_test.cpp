// The hosted-account authority: observations to transitions and epochs,
// invalidation handlers, and whether a transition is still the latest.

#include "norvalis/app/accounts/hosted_account_authority.hpp"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace norvalis::app::accounts {
namespace {

using Transition = HostedAccountTransition;

HostedAccountIdentity accountNamed(char letter) {
    return HostedAccountIdentity{std::string("acct-") + letter, std::string("user-") + letter,
                                 *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
                                     "v1:" + std::string(64, static_cast<char>('a' + letter % 6)))};
}

HostedAccountEpoch epochOf(std::uint64_t generation, char letter) {
    return HostedAccountEpoch{generation, accountNamed(letter)};
}

// One observation: a sign-in of an account, or a sign-out ('-').
struct Observation {
    char account;
    std::uint64_t generation;
};

std::optional<Transition> observe(HostedAccountAuthority& authority, const Observation& o) {
    if (o.account == '-') return authority.observeSignedOut(o.generation);
    return authority.observeSignedIn(accountNamed(o.account), o.generation);
}

TEST(HostedAccountAuthority, ObservationSequencesGiveTransitionsAndEpochs) {
    using T = Transition;
    struct Case {
        const char* name;
        std::vector<Observation> sequence;
        std::optional<Transition> last;  // what the last observation answers
        std::uint64_t generation;        // currentGeneration afterwards
        bool accountChange;
    };
    const Case cases[] = {
        {"first sign-in", {{'A', 1}}, T{T::established{epochOf(1, 'A')}}, 1, false},
        {"same identity, same generation", {{'A', 1}, {'A', 1}}, T{T::unchanged{epochOf(1, 'A')}}, 1, false},
        {"same identity, higher generation",
         {{'A', 1}, {'A', 4}},
         T{T::changed{epochOf(1, 'A'), epochOf(4, 'A')}},
         4,
         true},
        {"another identity", {{'A', 1}, {'B', 2}}, T{T::changed{epochOf(1, 'A'), epochOf(2, 'B')}}, 2, true},
        {"sign-out", {{'A', 1}, {'-', 2}}, T{T::signedOut{epochOf(1, 'A'), 2}}, 2, true},
        {"sign-out while signed out", {{'-', 5}}, std::nullopt, 0, false},
        {"sign-out twice", {{'A', 1}, {'-', 2}, {'-', 3}}, std::nullopt, 2, false},
        {"sign-in after sign-out", {{'A', 1}, {'-', 2}, {'A', 3}}, T{T::established{epochOf(3, 'A')}}, 3, false},
        // The core keeps these away; when one arrives all the same, the
        // account follows it and the generation never goes back.
        {"another identity at the current generation",
         {{'A', 1}, {'B', 1}},
         T{T::changed{epochOf(1, 'A'), epochOf(1, 'B')}},
         1,
         true},
        {"sign-out at the current generation", {{'A', 2}, {'-', 2}}, T{T::signedOut{epochOf(2, 'A'), 2}}, 2, true},
        {"another identity at an older generation",
         {{'A', 5}, {'B', 3}},
         T{T::changed{epochOf(5, 'A'), epochOf(3, 'B')}},
         5,
         true},
        {"sign-out at an older generation", {{'A', 5}, {'-', 3}}, T{T::signedOut{epochOf(5, 'A'), 5}}, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostedAccountAuthority authority;
        std::optional<Transition> last;
        std::shared_ptr<HostedAccountState> before;
        for (const auto& o : c.sequence) {
            before = authority.currentState();
            last = observe(authority, o);
        }
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(authority.currentGeneration(), c.generation);
        if (!last) continue;
        EXPECT_EQ(last->isAccountChange(), c.accountChange);
        // The epoch in force is the one the transition says, and the
        // transition is the latest.
        EXPECT_EQ(last->resultingEpoch(), authority.currentEpoch());
        EXPECT_TRUE(authority.isCurrent(*last));
        const auto state = authority.currentState();
        if (std::holds_alternative<T::unchanged>(last->value)) {
            EXPECT_EQ(state, before);
        } else if (before) {
            EXPECT_FALSE(before->isActive());
            EXPECT_NE(state, before);
        }
        if (state) {
            EXPECT_TRUE(state->isActive());
        }
    }
}

TEST(HostedAccountAuthority, HandlersRunOncePerStateInRegistrationOrder) {
    HostedAccountAuthority authority;
    std::vector<std::string> log;
    const auto handlerNamed = [&log](std::string name) {
        return [&log, name](const HostedAccountEpoch& epoch) {
            log.push_back(name + "@" + std::to_string(epoch.generation) + epoch.identity.accountID);
        };
    };

    // Added while signed out: nothing until the next state ends.
    authority.addInvalidationHandler(handlerNamed("early"));
    authority.observeSignedIn(accountNamed('A'), 1);
    const auto first = authority.currentState();
    // Added while a state is current: for that state and every later one.
    authority.addInvalidationHandler(handlerNamed("late"));
    authority.observeSignedIn(accountNamed('A'), 1);  // unchanged
    EXPECT_TRUE(log.empty());

    authority.observeSignedIn(accountNamed('B'), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"early@1acct-A", "late@1acct-A"}));
    first->invalidate();  // already inactive: nothing runs again
    EXPECT_EQ(log.size(), 2u);

    log.clear();
    authority.observeSignedOut(3);
    authority.observeSignedOut(4);
    authority.invalidateCurrentState();
    EXPECT_EQ(log, (std::vector<std::string>{"early@2acct-B", "late@2acct-B"}));

    // Shutting down ends the state without a transition.
    log.clear();
    const auto established = authority.observeSignedIn(accountNamed('C'), 5);
    authority.invalidateCurrentState();
    EXPECT_EQ(log, (std::vector<std::string>{"early@5acct-C", "late@5acct-C"}));
    EXPECT_EQ(authority.currentState(), nullptr);
    EXPECT_EQ(authority.currentGeneration(), 5u);
    EXPECT_FALSE(authority.isCurrent(established));

    // A holder ends the current state itself: the handlers run on its
    // thread, and one added afterwards runs at once for that state.
    log.clear();
    authority.observeSignedIn(accountNamed('D'), 6);
    authority.currentState()->invalidate();
    authority.addInvalidationHandler(handlerNamed("after"));
    EXPECT_EQ(log, (std::vector<std::string>{"early@6acct-D", "late@6acct-D", "after@6acct-D"}));
    authority.observeSignedOut(7);  // that state's handlers have all run
    EXPECT_EQ(log.size(), 3u);
    authority.observeSignedIn(accountNamed('E'), 8);
    authority.observeSignedOut(9);
    EXPECT_EQ(log.size(), 6u);
    EXPECT_EQ(log.back(), "after@8acct-E");
}

TEST(HostedAccountAuthority, AHandlerSeesItsStateAlreadyInactive) {
    HostedAccountAuthority authority;
    std::shared_ptr<HostedAccountState> held;
    std::vector<bool> activeInHandler;
    authority.addInvalidationHandler([&](const HostedAccountEpoch&) { activeInHandler.push_back(held->isActive()); });
    authority.observeSignedIn(accountNamed('A'), 1);
    held = authority.currentState();
    authority.observeSignedIn(accountNamed('B'), 2);
    EXPECT_EQ(activeInHandler, std::vector<bool>{false});
    EXPECT_EQ(held->epoch(), epochOf(1, 'A'));  // still readable
}

TEST(HostedAccountAuthority, CurrentnessAndTransitionsSinceALaterChange) {
    using T = Transition;
    {
        // A sign-out stays current across sign-outs made while signed out.
        HostedAccountAuthority authority;
        authority.observeSignedIn(accountNamed('A'), 1);
        const auto out = *authority.observeSignedOut(2);
        EXPECT_EQ(authority.observeSignedOut(3), std::nullopt);
        EXPECT_TRUE(authority.isCurrent(out));
        EXPECT_EQ(authority.transition(out), out);
        authority.observeSignedIn(accountNamed('B'), 4);
        EXPECT_FALSE(authority.isCurrent(out));
        EXPECT_EQ(authority.transition(out), (T{T::changed{epochOf(1, 'A'), epochOf(4, 'B')}}));
    }
    {
        // A change later signed out: from the account it left, to nobody.
        HostedAccountAuthority authority;
        const auto established = authority.observeSignedIn(accountNamed('A'), 1);
        const auto changed = authority.observeSignedIn(accountNamed('B'), 2);
        EXPECT_FALSE(authority.isCurrent(established));
        EXPECT_EQ(authority.transition(established), std::nullopt);
        EXPECT_TRUE(authority.isCurrent(changed));
        EXPECT_EQ(authority.transition(changed), changed);  // from the account it left, to the present
        EXPECT_TRUE(authority.isCurrentEpoch(epochOf(2, 'B')));
        EXPECT_FALSE(authority.isCurrentEpoch(epochOf(1, 'A')));

        authority.observeSignedOut(3);
        EXPECT_FALSE(authority.isCurrent(changed));
        EXPECT_FALSE(authority.isCurrentEpoch(epochOf(2, 'B')));
        EXPECT_EQ(authority.transition(changed), (T{T::signedOut{epochOf(1, 'A'), 3}}));
    }
}

TEST(HostedAccountAuthority, ConcurrentObserversAndReadersRunEveryHandlerOncePerState) {
    HostedAccountAuthority authority;
    std::mutex lock;
    std::map<std::uint64_t, int> runs;  // generation → handler runs
    authority.addInvalidationHandler([&](const HostedAccountEpoch& epoch) {
        std::lock_guard guard(lock);  // after the authority's lock, as a handler's locks must be
        ++runs[epoch.generation];
    });
    std::atomic<std::uint64_t> nextGeneration{1};
    std::atomic<bool> done{false};
    constexpr int kObservers = 4;
    constexpr int kObservationsEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kObservers; ++t) {
        threads.emplace_back([&, t] {
            // Generations interleave across threads, so some arrive older
            // than the authority's.
            for (int i = 0; i < kObservationsEach; ++i) {
                authority.observeSignedIn(accountNamed(static_cast<char>('A' + t)), nextGeneration.fetch_add(1));
            }
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            if (auto state = authority.currentState()) (void)state->isActive();
            (void)authority.currentGeneration();
        }
    });
    for (auto& thread : threads) thread.join();
    done = true;
    reader.join();
    authority.invalidateCurrentState();

    EXPECT_EQ(authority.currentGeneration(), nextGeneration.load() - 1);
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(kObservers * kObservationsEach));
    for (const auto& [generation, count] : runs) EXPECT_EQ(count, 1) << generation;
}

}  // namespace
}  // namespace norvalis::app::accounts
