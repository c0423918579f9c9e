// Account-change notifications and the revoked-account drain over the
// scripted provider: notifications fired from a thread of their own, the
// claims the core hands out, and what is reported back for each. The drain
// against the real core is in the core bridge's tests.

#include <atomic>

#include <gtest/gtest.h>

#include "auth_service_rig.hpp"
#include "fake_vexil/vexil_token.hpp"
#include "fake_vexil_home.hpp"
#include "norvalis/app/accounts/auth_service.hpp"

namespace norvalis::app::accounts {
namespace {

using namespace std::chrono_literals;
using testing_support::AuthServiceRig;
using testing_support::ScriptedVexilAuthentication;
using testing_support::waitUntil;
using Cleanup = NativeVexilAccountCleanupResult;
using Completion = ScriptedVexilAuthentication::Completion;

std::string lifecycleToken(const std::string& subject, const std::string& account) {
    nlohmann::json payload = nlohmann::json::object();
    payload["sub"] = subject;
    payload["exp"] = 4102444800;
    payload[testing_support::kRigClaimsKey] = {{"velmora_account_id", account}, {"user_id", "user-" + subject}};
    return auth::fake_vexil::token_with_payload(payload.dump());
}

account_contract::VelmoraAuthScopeFingerprint lifecycleScope(const std::string& subject, const std::string& account) {
    return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
        norvalis::support::account_scope_fingerprint(subject, account));
}

// Account A is (sA, acctA), account B is (sB, acctB).
HostedAccountEpoch lifecycleEpoch(std::uint64_t generation, const std::string& name) {
    return {generation, {"acct" + name, "s" + name, lifecycleScope("s" + name, "acct" + name)}};
}

ScriptedVexilAuthentication::Answer lifecycleAnswer(std::uint64_t generation, const std::string& name) {
    ScriptedVexilAuthentication::Answer answer;
    answer.value = NativeVexilAuthObservation{lifecycleToken("s" + name, "acct" + name),
                                              "acct" + name,
                                              "s" + name,
                                              lifecycleScope("s" + name, "acct" + name),
                                              1,
                                              generation};
    return answer;
}

NativeVexilAccountLifecycle pendingRevocationOf(const HostedAccountEpoch& revoked, const HostedAccountEpoch& current) {
    NativeVexilAccountLifecycle lifecycle;
    lifecycle.observed = current;
    lifecycle.admitted = current;
    lifecycle.nextRevocation = revoked;
    lifecycle.pendingRevocations = 1;
    lifecycle.generation = current.generation;
    return lifecycle;
}

// A handler that only records what it was given and answers as told: the
// kind of handler the drain is safe with.
struct RecordingTransitionHandler {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<HostedAccountTransition>> seen =
        std::make_shared<std::vector<HostedAccountTransition>>();
    bool answer = true;

    AuthService::AccountTransitionHandler handler() const {
        return [lock = lock, seen = seen, answer = answer](HostedAccountTransition transition) -> runtime::Async<bool> {
            {
                std::lock_guard guard(*lock);
                seen->push_back(std::move(transition));
            }
            co_return answer;
        };
    }
    std::vector<HostedAccountTransition> transitions() const {
        std::lock_guard guard(*lock);
        return *seen;
    }
};

void notifyFromForeignThread(const NativeVexilAuthentication::AccountChangeHandler& notify, std::uint64_t generation,
                             bool signedOut) {
    std::thread thread([&] { notify(generation, signedOut); });
    thread.join();
}

void registerTransitionHandler(AuthServiceRig& rig, AuthService::AccountTransitionHandler handler) {
    rig.run(rig.service->isolated(&AuthService::setAccountTransitionHandler, std::move(handler)));
}

TEST(AccountLifecycleTest, NotificationDrainsTheRevokedAccountAndReportsTheHandlersAnswer) {
    struct Case {
        const char* name;
        std::uint64_t authorityGeneration;
        std::string authorityAccount;
        bool handlerAnswer;
        std::vector<HostedAccountTransition> expectedTransitions;
        Cleanup expectedResult;
    };
    const auto revoked = lifecycleEpoch(3, "A");
    const auto current = lifecycleEpoch(5, "B");
    const auto alsoRevoked = lifecycleEpoch(4, "C");
    const HostedAccountTransition switched{HostedAccountTransition::changed{revoked, current}};
    const HostedAccountTransition alsoSwitched{HostedAccountTransition::changed{alsoRevoked, current}};
    const std::vector<Case> cases = {
        {"handled", 5, "B", true, {switched, alsoSwitched}, Cleanup::completed},
        {"refused by the handler", 5, "B", false, {switched}, Cleanup::retryableFailure},
        // The authority has not moved past the revoked account yet.
        {"not yet moved past", 3, "A", true, {}, Cleanup::retryableFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthServiceRig rig;
        const auto present = lifecycleEpoch(c.authorityGeneration, c.authorityAccount);
        rig.authority->observeSignedIn(present.identity, present.generation);
        rig.scripted->script({lifecycleAnswer(present.generation, c.authorityAccount)});
        rig.scripted->setLifecycle(pendingRevocationOf(revoked, present));

        RecordingTransitionHandler recorder;
        recorder.answer = c.handlerAnswer;
        registerTransitionHandler(rig, recorder.handler());
        ASSERT_TRUE(waitUntil([&] { return rig.scripted->claimCalls() == 1; }, 10s));

        // The claim of the second revocation shows whether the drain went on.
        NativeVexilAccountCleanupRequest first{revoked, present, present.generation, 2};
        NativeVexilAccountCleanupRequest second{alsoRevoked, present, present.generation, 1};
        rig.scripted->queueClaims({first, second});
        notifyFromForeignThread(rig.scripted->accountChangeHandler(), present.generation, false);

        ASSERT_TRUE(waitUntil([&] { return !rig.scripted->completions().empty(); }, 10s));
        ASSERT_TRUE(waitUntil([&] { return rig.scripted->claimCalls() >= 2; }, 10s));
        EXPECT_EQ(rig.scripted->completions().front(), (Completion{3, 2, c.expectedResult}));
        if (c.expectedResult == Cleanup::completed) {
            // The drain went on to the next claim in the core's order.
            waitUntil([&] { return rig.scripted->claimCalls() >= 4 && rig.scripted->completions().size() >= 2; }, 10s);
            EXPECT_EQ(recorder.transitions(), c.expectedTransitions);
            EXPECT_EQ(rig.scripted->claimCalls(), 4u);
            EXPECT_EQ(rig.scripted->completions().size(), 2u);
        } else {
            // The drain ended at the failure: no further claim within 100 ms
            // (one ends the wait and fails), the next claim is still queued,
            // and the next lifecycle check starts a fresh drain for it.
            EXPECT_FALSE(waitUntil([&] { return rig.scripted->claimCalls() > 2; }, 100ms));
            EXPECT_EQ(recorder.transitions(), c.expectedTransitions);
            EXPECT_EQ(rig.scripted->claimCalls(), 2u);
            EXPECT_EQ(rig.scripted->completions().size(), 1u);
            notifyFromForeignThread(rig.scripted->accountChangeHandler(), present.generation, false);
            EXPECT_TRUE(waitUntil([&] { return rig.scripted->claimCalls() >= 3; }, 10s));
        }
        rig.run(rig.service->isolated(&AuthService::shutdown));
    }
}

TEST(AccountLifecycleTest, WithoutAHandlerNothingIsReportedUntilOneIsRegistered) {
    AuthServiceRig rig;
    const auto revoked = lifecycleEpoch(3, "A");
    const auto current = lifecycleEpoch(5, "B");
    rig.authority->observeSignedIn(current.identity, 5);
    rig.scripted->script({lifecycleAnswer(5, "B")});
    rig.scripted->setLifecycle(pendingRevocationOf(revoked, current));
    rig.scripted->queueClaims({NativeVexilAccountCleanupRequest{revoked, current, 5, 2}});

    notifyFromForeignThread(rig.scripted->accountChangeHandler(), 5, false);
    ASSERT_TRUE(waitUntil([&] { return rig.scripted->reads().size() == 1; }, 10s));
    // No claim within 100 ms (one ends the wait and fails).
    EXPECT_FALSE(
        waitUntil([&] { return rig.scripted->claimCalls() > 0 || !rig.scripted->completions().empty(); }, 100ms));
    EXPECT_EQ(rig.scripted->claimCalls(), 0u);
    EXPECT_TRUE(rig.scripted->completions().empty());

    // The handler-less drain has ended, so registering drains the backlog.
    RecordingTransitionHandler recorder;
    registerTransitionHandler(rig, recorder.handler());
    ASSERT_TRUE(waitUntil([&] { return !rig.scripted->completions().empty(); }, 10s));
    EXPECT_EQ(rig.scripted->completions(), (std::vector<Completion>{{3, 2, Cleanup::completed}}));
    EXPECT_EQ(recorder.transitions(),
              (std::vector<HostedAccountTransition>{{HostedAccountTransition::changed{revoked, current}}}));
    rig.run(rig.service->isolated(&AuthService::shutdown));
}

TEST(AccountLifecycleTest, ShutdownWaitsForTheRunningHandlerAndEndsTheDrain) {
    AuthServiceRig rig;
    const auto revoked = lifecycleEpoch(3, "A");
    const auto current = lifecycleEpoch(5, "B");
    rig.authority->observeSignedIn(current.identity, 5);
    rig.scripted->queueClaims({NativeVexilAccountCleanupRequest{revoked, current, 5, 2},
                               NativeVexilAccountCleanupRequest{lifecycleEpoch(4, "C"), current, 5, 1}});
    runtime::OneShot<bool> gate;
    auto entered = std::make_shared<std::atomic<bool>>(false);
    registerTransitionHandler(rig, [gate, entered](HostedAccountTransition) -> runtime::Async<bool> {
        entered->store(true);
        runtime::OneShot<bool> held = gate;
        co_return co_await held.value();
    });
    ASSERT_TRUE(waitUntil([&] { return entered->load(); }, 10s));

    auto stopping = runtime::spawn(rig.runtime.actors(), rig.service->isolated(&AuthService::shutdown));
    // The shutdown has cancelled the drain once it shuts the native side down.
    ASSERT_TRUE(waitUntil([&] { return rig.scripted->isShutDown(); }, 60s));
    gate.resume(true);
    rig.run(stopping.value());
    // The handled cleanup is reported; the cancelled drain claims no other.
    EXPECT_EQ(rig.scripted->completions(), (std::vector<Completion>{{3, 2, Cleanup::completed}}));
    EXPECT_EQ(rig.scripted->claimCalls(), 1u);
}

TEST(AccountLifecycleTest, NotificationsThatChangeNothingAreNotRead) {
    struct Case {
        const char* name;
        std::uint64_t generation;
        bool signedOut;
        bool signedInBefore;
    };
    // A stale generation below the authority's, and a sign-out while already
    // signed out: neither reads nor applies anything.
    const std::vector<Case> cases = {
        {"stale", 4, false, true},
        {"already signed out", 9, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthServiceRig rig;
        if (c.signedInBefore) rig.authority->observeSignedIn(lifecycleEpoch(5, "B").identity, 5);
        NativeVexilAccountLifecycle lifecycle;
        lifecycle.generation = 5;
        rig.scripted->setLifecycle(lifecycle);
        notifyFromForeignThread(rig.scripted->accountChangeHandler(), c.generation, c.signedOut);
        // No read within 100 ms (one ends the wait and fails).
        EXPECT_FALSE(waitUntil([&] { return !rig.scripted->reads().empty(); }, 100ms));
        EXPECT_TRUE(rig.scripted->reads().empty());
        EXPECT_TRUE(rig.user->calls().empty());
        EXPECT_EQ(rig.authority->currentGeneration(), c.signedInBefore ? 5u : 0u);
    }
}

TEST(AccountLifecycleTest, SignedOutNotificationSignsTheCurrentAccountOut) {
    AuthServiceRig rig;
    rig.authority->observeSignedIn(lifecycleEpoch(5, "B").identity, 5);
    NativeVexilAccountLifecycle lifecycle;
    lifecycle.generation = 9;
    rig.scripted->setLifecycle(lifecycle);
    notifyFromForeignThread(rig.scripted->accountChangeHandler(), 9, true);
    ASSERT_TRUE(waitUntil([&] { return rig.authority->currentGeneration() == 9; }, 10s));
    EXPECT_EQ(rig.authority->currentEpoch(), std::nullopt);
    EXPECT_TRUE(rig.scripted->reads().empty());
}

TEST(AccountLifecycleTest, NotificationAfterTheServiceIsGoneIsDropped) {
    AuthServiceRig rig;
    rig.scripted->script({lifecycleAnswer(5, "B")});
    const auto notify = rig.scripted->accountChangeHandler();
    std::weak_ptr<AuthService> weak = rig.service;
    rig.service.reset();
    ASSERT_TRUE(weak.expired());
    notifyFromForeignThread(notify, 5, false);
    // No read within 100 ms (one ends the wait and fails).
    EXPECT_FALSE(waitUntil([&] { return !rig.scripted->reads().empty(); }, 100ms));
    EXPECT_TRUE(rig.scripted->reads().empty());
    EXPECT_EQ(rig.authority->currentGeneration(), 0u);
}

}  // namespace
}  // namespace norvalis::app::accounts
