// The credential service over the scripted provider: the provider's failure
// statuses, lifecycle documents out of step with the credential, deadlines,
// duration buckets, and the fences of reads that another call overtakes.
// The main path against the real core is in the core bridge's tests.

#include "norvalis/app/accounts/auth_service.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "auth_service_rig.hpp"
#include "fake_vexil/vexil_token.hpp"
#include "fake_vexil_home.hpp"

namespace norvalis::app::accounts {
namespace {

using namespace std::chrono_literals;
using testing_support::AuthServiceRig;
using testing_support::LoggedEvent;
using testing_support::ScriptedVexilAuthentication;
using testing_support::waitUntil;
using Error = NativeVexilAuthenticationError;

// Unix seconds for 2100-01-01T00:00:00Z. The reuse-deadline test counts on the same moment as
// 4102444800000 ms, so the two values have to change together.
constexpr std::uint64_t kExpiry2100 = 4102444800;

// Equal arguments have to give equal text: the refused-token test builds its token a second time
// and expects the service to recognise it by digest. The account and user go into a nested object
// under the rig's claims key, while the subject and expiry sit at the top level of the payload.
std::string tokenFor(const std::string& subject, const std::string& account, const std::string& user = "user-abc") {
    nlohmann::json payload = nlohmann::json::object();
    payload["sub"] = subject;
    payload["exp"] = kExpiry2100;
    payload[testing_support::kRigClaimsKey] = {{"velmora_account_id", account}, {"user_id", user}};
    return auth::fake_vexil::token_with_payload(payload.dump());
}

// The fingerprint is computed from subject and account, so a test can state an expected scope
// without reading it back from the service. The dereference relies on fromRawValue accepting the
// text that account_scope_fingerprint produces.
account_contract::VelmoraAuthScopeFingerprint scopeOf(const std::string& subject, const std::string& account) {
    return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
        norvalis::support::account_scope_fingerprint(subject, account));
}

// The initializer is positional and puts the account before the subject, the reverse of this
// function's own parameters. Both are plain strings, so swapping them would still compile and
// would only show up as a wrong identity or scope.
NativeVexilAuthObservation scriptedObservation(std::uint64_t generation, const std::string& subject = "s1",
                                               const std::string& account = "acct1") {
    return {tokenFor(subject, account), account, subject, scopeOf(subject, account), 1, generation};
}

// An answer is either an observation or a failure status. With held set, the read stays pending
// inside the provider until the test calls release() or the service shuts down, which lets a test
// run another call in between.
ScriptedVexilAuthentication::Answer scriptedAnswer(NativeVexilAuthentication::Result<NativeVexilAuthObservation> value,
                                                   bool held = false) {
    ScriptedVexilAuthentication::Answer made;
    made.value = std::move(value);
    made.held = held;
    return made;
}

// Shares its default subject and account with scriptedObservation, so hostedEpochOf(3) is the
// epoch to expect once scriptedObservation(3) has been applied.
HostedAccountEpoch hostedEpochOf(std::uint64_t generation, const std::string& subject = "s1",
                                 const std::string& account = "acct1") {
    return {generation, {account, subject, scopeOf(subject, account)}};
}

// With a generation, the observed epoch, the admitted epoch and the document's own number all
// agree. With nullopt the document stays as default-constructed, which the strict-credential test
// uses as "nothing admitted".
NativeVexilAccountLifecycle admittedAt(std::optional<std::uint64_t> generation) {
    NativeVexilAccountLifecycle lifecycle;
    if (generation) {
        lifecycle.observed = hostedEpochOf(*generation);
        lifecycle.admitted = hostedEpochOf(*generation);
        lifecycle.generation = *generation;
    }
    return lifecycle;
}

std::string errorText(const AuthServiceError& error) { return description(error); }

// The service pointer is taken by value so that the coroutine frame owns a share of it. Tests
// spawn this and leave it suspended on a held read, and a reference parameter could dangle by the
// time it resumes.
runtime::Async<AuthService::Result<AuthCredential>> askCredential(std::shared_ptr<AuthService> service,
                                                                  AuthService::Deadline deadline) {
    co_return co_await service->isolated(&AuthService::credential, AuthCredentialFreshness::allowCached, deadline);
}

// The bearer path, used where the lifecycle document is not the point: the deadline and duration
// tests get a success from it without scripting any lifecycle.
runtime::Async<AuthService::Result<AuthCredential>> askBearer(std::shared_ptr<AuthService> service,
                                                              AuthService::Deadline deadline) {
    co_return co_await service->isolated(&AuthService::bearerCredential, AuthCredentialFreshness::allowCached,
                                         deadline);
}

// The error is a variant, so get_if yields null when another alternative is held. A wrong kind of
// error therefore makes the expectation fail instead of throwing std::bad_variant_access out of
// the test.
template <class E>
bool sameError(const AuthServiceError& error, const E& expected) {
    const E* held = std::get_if<E>(&error);
    return held != nullptr && *held == expected;
}

// Four provider statuses come back to the caller unchanged. signedOut is not among them because it
// is an answer about the account and not a failed read; the next test covers it.
TEST(AuthServiceTest, ProviderFailuresReachTheCallerAfterTheFailedReadIsLogged) {
    for (const Error status : {Error::invalidCredential, Error::accountChanged, Error::unavailable, Error::timeout}) {
        SCOPED_TRACE(std::string(description(status)));
        AuthServiceRig rig;
        rig.scripted->script({scriptedAnswer(std::unexpected(status))});
        auto result = rig.run(askCredential(rig.service, std::nullopt));
        ASSERT_FALSE(result);
        EXPECT_TRUE(sameError(result.error(), status));
        const std::vector<LoggedEvent> expected{
            {observability::LogLevel::info, "auth:app-server:status:start", {{"refresh", "regular"}}},
            {observability::LogLevel::warn, "auth:app-server:status-failed", {{"bucket", "short"}}}};
        // Compared before authStatus runs, because that call starts another read and would add to
        // the log.
        EXPECT_EQ(rig.logger->entries(), expected);
        // Nothing was applied: the status is still undecided and asks again.
        EXPECT_EQ(rig.run(rig.service->isolated(&AuthService::authStatus)), account_contract::AuthStatus{});
        // One read came from the credential request and one from authStatus. Had the failure been
        // recorded as a decision, the second would be missing and the count would stay at 1.
        EXPECT_EQ(rig.scripted->reads().size(), 2u);
    }
}

// The epoch starts at generation 5 and the lifecycle document says 12. Ending at 12 shows that the
// sign-out takes its number from the document and not from the epoch it ends, and that the
// generation outlives the epoch itself.
TEST(AuthServiceTest, SignedOutAnswerSignsTheHostedAccountOutAtTheLifecycleGeneration) {
    AuthServiceRig rig;
    rig.authority->observeSignedIn(hostedEpochOf(5).identity, 5);
    rig.scripted->script({scriptedAnswer(std::unexpected(Error::signedOut))});
    NativeVexilAccountLifecycle lifecycle;
    lifecycle.generation = 12;
    rig.scripted->setLifecycle(lifecycle);

    auto result = rig.run(askBearer(rig.service, std::nullopt));
    ASSERT_FALSE(result);
    // The caller gets the service's own text for a missing bearer, not the provider's signedOut
    // status.
    EXPECT_EQ(errorText(result.error()), AuthService::noUsableBearerText);
    EXPECT_EQ(rig.authority->currentEpoch(), std::nullopt);
    EXPECT_EQ(rig.authority->currentGeneration(), 12u);
    // The order is part of the expectation: the user's data is cleared first and the absence of a
    // user is set afterwards.
    EXPECT_EQ(rig.user->calls(), (std::vector<std::string>{"clear", "set:none"}));

    // Signed out is settled: status and probes answer without a read.
    EXPECT_EQ(rig.run(rig.service->isolated(&AuthService::authStatus)), account_contract::AuthStatus{});
    EXPECT_EQ(rig.run(rig.service->isolated(&AuthService::authScopeProbe)),
              VelmoraAuthScopeProbeResult{VelmoraAuthScopeProbeResult::signedOut{}});
    // The single read is the one made by askBearer. Both calls above were answered from the
    // settled sign-out.
    EXPECT_EQ(rig.scripted->reads().size(), 1u);
}

// The strict path takes the credential from the observation and then checks it against the
// lifecycle document. An observation at generation 3 succeeds when the document admits 3; it fails
// when the document admits 4, admits nothing or cannot be read. The three failures look alike to
// the caller, as a temporary condition.
TEST(AuthServiceTest, StrictCredentialAgreesWithTheAccountTheCoreAdmits) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> admitted;
        bool lifecycleReadable;
        bool succeeds;
    };
    for (const Case& c :
         {Case{"admitted at the credential's generation", 3, true, true},
          Case{"admitted at a later generation", 4, true, false}, Case{"nothing admitted", std::nullopt, true, false},
          Case{"lifecycle unreadable", 3, false, false}}) {
        SCOPED_TRACE(c.name);
        AuthServiceRig rig;
        rig.scripted->script({scriptedAnswer(scriptedObservation(3))});
        if (c.lifecycleReadable) {
            rig.scripted->setLifecycle(admittedAt(c.admitted));
        } else {
            // An unreadable document counts as no agreement, even though the credential read
            // itself succeeded.
            rig.scripted->setLifecycle(std::unexpected(Error::unavailable));
        }
        auto result = rig.run(askCredential(rig.service, std::nullopt));
        EXPECT_EQ(result.has_value(), c.succeeds);
        if (!c.succeeds) {
            ASSERT_FALSE(result);
            EXPECT_EQ(errorText(result.error()), AuthService::temporarilyUnavailableText);
        }
        // The epoch follows the observation either way.
        EXPECT_EQ(rig.authority->currentEpoch(), hostedEpochOf(3));
    }
}

// The remaining time is rounded up to whole seconds and capped at 30: 1 ms gives 1, 4.2 s gives 5,
// 7 s stays 7 and 100 s gives 30. Rounding down would turn 1 ms into a timeout of 0. Rounding up
// means the provider's limit may lie up to a second past the deadline.
TEST(AuthServiceTest, DeadlineBoundsTheProviderTimeOutInWholeSeconds) {
    struct Case {
        const char* name;
        std::optional<std::chrono::nanoseconds> deadlineIn;
        std::int64_t expectedSeconds;
    };
    for (const Case& c :
         {Case{"no deadline", std::nullopt, 30}, Case{"1 ms away", 1ms, 1}, Case{"4.2 s away", 4200ms, 5},
          Case{"exactly 7 s away", 7s, 7}, Case{"beyond the read's own limit", 100s, 30}}) {
        SCOPED_TRACE(c.name);
        AuthServiceRig rig;
        rig.scripted->script({scriptedAnswer(scriptedObservation(3))});
        AuthService::Deadline deadline;
        if (c.deadlineIn) {
            // The deadline is a point on the rig's clock, not the machine's. The cast is needed
            // because system_clock may tick more coarsely than nanoseconds; the values in the
            // table are whole milliseconds, so nothing is lost.
            deadline =
                rig.clock->wall() + std::chrono::duration_cast<std::chrono::system_clock::duration>(*c.deadlineIn);
        }
        ASSERT_TRUE(rig.run(askBearer(rig.service, deadline)));
        // Has to be an ASSERT, since the next expectation indexes the first read.
        ASSERT_EQ(rig.scripted->reads().size(), 1u);
        EXPECT_EQ(rig.scripted->reads()[0].timeoutSeconds, c.expectedSeconds);
    }
}

// A deadline equal to the present moment already counts as passed, which is the 0ns case. The
// error is the process layer's timedOut, not the provider's timeout status.
TEST(AuthServiceTest, PassedDeadlineFailsBeforeTheProviderIsAsked) {
    // Both list elements must have one type for auto to deduce it, hence the explicit conversion
    // of 1s to nanoseconds.
    for (const auto before : {0ns, std::chrono::nanoseconds(1s)}) {
        AuthServiceRig rig;
        // The provider is given a good answer on purpose: if the service did ask it, the call
        // would succeed and the test would notice.
        rig.scripted->script({scriptedAnswer(scriptedObservation(3))});
        const auto deadline =
            rig.clock->wall() - std::chrono::duration_cast<std::chrono::system_clock::duration>(before);
        auto result = rig.run(askBearer(rig.service, deadline));
        ASSERT_FALSE(result);
        EXPECT_TRUE(sameError(result.error(), VexilAppServerProcessError{VexilAppServerProcessError::timedOut{}}));
        EXPECT_TRUE(rig.scripted->reads().empty());
        // There is no status:start entry, because the request ends before a read begins. The
        // failure is still logged with a bucket.
        const std::vector<LoggedEvent> expected{
            {observability::LogLevel::warn, "auth:app-server:status-failed", {{"bucket", "short"}}}};
        EXPECT_EQ(rig.logger->entries(), expected);
    }
}

// The cases pin the upper edge exactly: 4999 ms is still "standard" and 5 s is "long". The lower
// edge is only bracketed, between 999 ms and 1500 ms. The 40 s case runs past the 30 s limit given
// to the provider and is still reported as a success.
TEST(AuthServiceTest, SuccessfulReadReportsItsDurationBucket) {
    struct Case {
        std::chrono::nanoseconds duration;
        const char* bucket;
    };
    for (const Case& c : {Case{0ns, "short"}, Case{999ms, "short"}, Case{1500ms, "standard"}, Case{4999ms, "standard"},
                          Case{5s, "long"}, Case{40s, "long"}}) {
        SCOPED_TRACE(c.bucket);
        AuthServiceRig rig;
        auto slow = scriptedAnswer(scriptedObservation(3));
        // The hook runs while the read is being answered and moves the virtual clock, so the
        // service measures the duration without the test waiting for it.
        slow.meanwhile = [clock = rig.virtualClock, d = c.duration] { clock->advance(d); };
        rig.scripted->script({slow});
        ASSERT_TRUE(rig.run(askBearer(rig.service, std::nullopt)));
        const auto events = rig.logger->entries();
        // Two entries are expected, the start of the read at index 0 and its outcome at index 1.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1],
                  (LoggedEvent{observability::LogLevel::info, "auth:app-server:status:ok", {{"bucket", c.bucket}}}));
    }
}

// The authority stands at generation 8, so a snapshot from 7 must not replace the account with
// another one, nor sign it out. Both kinds are applied in turn, and the empty list of user calls
// shows that neither got as far as touching the user's data.
TEST(AuthServiceTest, SnapshotOfAnOlderAccountGenerationChangesNothing) {
    AuthServiceRig rig;
    rig.authority->observeSignedIn(hostedEpochOf(8, "s2", "acct2").identity, 8);
    AuthSnapshot stale;
    stale.accessToken = tokenFor("s1", "acct1");
    stale.accountID = "acct1";
    stale.subject = "s1";
    stale.authScopeFingerprint = scopeOf("s1", "acct1");
    stale.accountGeneration = 7;
    stale.appServerAuthMethod = "velmora";
    rig.run(rig.service->isolated(&AuthService::applySnapshot, std::optional<AuthSnapshot>(stale)));
    // A snapshot without a token stands for a signed-out state. Its generation is what makes it
    // stale here.
    AuthSnapshot signedOut;
    signedOut.accountGeneration = 7;
    rig.run(rig.service->isolated(&AuthService::applySnapshot, std::optional<AuthSnapshot>(signedOut)));

    EXPECT_EQ(rig.authority->currentEpoch(), hostedEpochOf(8, "s2", "acct2"));
    EXPECT_EQ(rig.authority->currentGeneration(), 8u);
    EXPECT_TRUE(rig.user->calls().empty());
}

// A first read establishes the account. Reporting that token's digest as unauthorized then makes
// recovery drop the cached credential and force a refresh, and after that the same token no longer
// counts as a credential, however it arrives.
TEST(AuthServiceTest, RefusedTokenIsTreatedAsNoToken) {
    AuthServiceRig rig;
    rig.scripted->script({scriptedAnswer(scriptedObservation(3))});
    ASSERT_TRUE(rig.run(askBearer(rig.service, std::nullopt)));

    // The service is told the digest and not the token. The observation is rebuilt here, which
    // works because equal inputs give the same token text.
    const std::string refused = authTokenDigest(scriptedObservation(3).token);
    const bool recovered = rig.run(rig.service->isolated(&AuthService::recoverFromUnauthorized,
                                                         std::optional<std::string>(refused), std::int64_t{45}));
    EXPECT_FALSE(recovered);
    const auto events = rig.logger->entries();
    ASSERT_FALSE(events.empty());
    // Searched for by message because the first read has already left its own entries in front of
    // it.
    const auto start = std::find_if(events.begin(), events.end(),
                                    [](const LoggedEvent& e) { return e.message == "auth:recovery:start"; });
    ASSERT_NE(start, events.end());
    EXPECT_EQ(start->metadata,
              (observability::LogMetadata{{"reasonCategory", "unauthorized"}, {"timeoutSeconds", "45"}}));
    EXPECT_EQ(events.back(), (LoggedEvent{observability::LogLevel::warn,
                                          "auth:recovery:refresh-attempt-failed",
                                          {{"errorCategory", "login-failed"}, {"reasonCategory", "unauthorized"}}}));
    EXPECT_EQ(rig.scripted->invalidations(), 1);
    const auto reads = rig.scripted->reads();
    EXPECT_TRUE(reads.back().forceRefresh);
    // Recovery was asked for with 45 seconds, and the log above repeats that number, but the
    // provider is given no more than the 30-second read limit.
    EXPECT_EQ(reads.back().timeoutSeconds, 30);

    // The same token applied again establishes nothing new: with the
    // "velmora" method the account stays as it was, without a credential.
    AuthSnapshot again;
    again.accessToken = scriptedObservation(3).token;
    again.accountID = "acct1";
    again.subject = "s1";
    again.authScopeFingerprint = scopeOf("s1", "acct1");
    again.accountGeneration = 3;
    again.appServerAuthMethod = "velmora";
    rig.run(rig.service->isolated(&AuthService::applySnapshot, std::optional<AuthSnapshot>(again)));
    EXPECT_EQ(rig.authority->currentEpoch(), hostedEpochOf(3));
    // The account and the credential are separate here: the epoch at generation 3 survives, while
    // the refused token yields no credential and the user is set to none.
    EXPECT_EQ(rig.service->makeCredential(again), std::nullopt);
    EXPECT_EQ(rig.user->calls().back(), "set:none");
}

// The scripted answers are taken in order, so the held first read gets account acct1 and the
// recovery gets acct9. Both carry generation 3, so the generation number cannot tell them apart.
// The first read has to be rejected because a recovery ran since it started.
TEST(AuthServiceTest, ReadOvertakenByARecoveryFailsAsSuperseded) {
    AuthServiceRig rig;
    rig.scripted->script(
        {scriptedAnswer(scriptedObservation(3), true), scriptedAnswer(scriptedObservation(3, "s9", "acct9"))});
    rig.scripted->setLifecycle(admittedAt(3));
    // Spawned on the rig's I/O runtime so that this thread stays free to start the recovery while
    // the read is pending.
    auto first = runtime::spawn(rig.runtime.io(), askBearer(rig.service, std::nullopt));
    // Without this wait the recovery could reach the provider first, take the held answer itself
    // and block.
    ASSERT_TRUE(waitUntil([&] { return rig.scripted->heldReads() == 1; }, 5s));

    EXPECT_TRUE(rig.run(
        rig.service->isolated(&AuthService::recoverFromUnauthorized, std::optional<std::string>(), std::int64_t{10})));
    EXPECT_EQ(rig.authority->currentEpoch(), hostedEpochOf(3, "s9", "acct9"));

    // Released only after the recovery has been applied, so the late answer meets an authority
    // that already holds acct9.
    rig.scripted->release();
    auto overtaken = rig.run(first.value());
    ASSERT_FALSE(overtaken);
    EXPECT_TRUE(sameError(overtaken.error(), AuthMutationEpochError{}));
    EXPECT_EQ(errorText(overtaken.error()),
              "Authentication changed while credentials were being refreshed. Retry the request.");
    // The overtaken observation was not applied.
    EXPECT_EQ(rig.authority->currentEpoch(), hostedEpochOf(3, "s9", "acct9"));
}

// Here no second service call is involved: the authority itself advances from nothing to
// generation 4 during the read. The observation at 3 is then too old to apply, and the caller gets
// accountChanged instead of the superseded error of the test before.
TEST(AuthServiceTest, ObservationOfAnAccountTheAuthorityHasMovedPastIsRefused) {
    AuthServiceRig rig;
    auto overtaken = scriptedAnswer(scriptedObservation(3));
    overtaken.meanwhile = [authority = rig.authority] {
        authority->observeSignedIn(hostedEpochOf(4, "s4", "a4").identity, 4);
    };
    rig.scripted->script({overtaken});
    auto result = rig.run(askBearer(rig.service, std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_TRUE(sameError(result.error(), Error::accountChanged));
    EXPECT_EQ(rig.authority->currentEpoch(), hostedEpochOf(4, "s4", "a4"));
}

// The held answer is not released in this test, so the pending request can end only through
// shutdown. It ends with the superseded error, and the account that was signed in at generation 2
// is ended too.
TEST(AuthServiceTest, ShutdownEndsReadsInFlightAndStopsApplying) {
    AuthServiceRig rig;
    rig.authority->observeSignedIn(hostedEpochOf(2).identity, 2);
    rig.scripted->script({scriptedAnswer(scriptedObservation(3), true)});
    auto inFlight = runtime::spawn(rig.runtime.io(), askCredential(rig.service, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return rig.scripted->heldReads() == 1; }, 5s));

    rig.run(rig.service->isolated(&AuthService::shutdown));
    EXPECT_TRUE(rig.scripted->isShutDown());
    // The limit turns a request that shutdown failed to end into a test failure instead of a hang.
    auto ended = rig.run(inFlight.value(), 5s);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(sameError(ended.error(), AuthMutationEpochError{}));
    EXPECT_TRUE(inFlight.isFinished());
    EXPECT_EQ(rig.authority->currentEpoch(), std::nullopt);

    // After shutdown nothing is read at start-up, and a second shutdown is a no-op.
    rig.run(rig.service->isolated(&AuthService::refreshFromAppServer));
    rig.run(rig.service->isolated(&AuthService::shutdown));
    // Still the single read from before shutdown, so the start-up refresh did not reach the
    // provider.
    EXPECT_EQ(rig.scripted->reads().size(), 1u);

    // The ended account no longer answers the status: the provider is asked,
    // fails, and the answer is signed out.
    const std::size_t logged = rig.logger->entries().size();
    EXPECT_EQ(rig.run(rig.service->isolated(&AuthService::authStatus)), account_contract::AuthStatus{});
    EXPECT_EQ(rig.scripted->reads().size(), 2u);
    const auto entries = rig.logger->entries();
    ASSERT_GT(entries.size(), logged);
    // This failure carries a "result" of "error" where the failed credential reads above carry a
    // duration bucket.
    EXPECT_EQ(entries.back(),
              (LoggedEvent{observability::LogLevel::warn, "auth:app-server:status-failed", {{"result", "error"}}}));
}

// A forced probe reads the provider even though an account is established at generation 3, then
// moves the epoch to match the answer: it keeps it for the same scope, replaces it for another
// account and ends it on sign-out.
TEST(AuthServiceTest, ForcedStatusProbeFollowsTheAnsweredAccount) {
    struct Case {
        const char* name;
        NativeVexilAuthentication::Result<NativeVexilAuthObservation> answered;
        account_contract::AuthStatus status;
        std::optional<HostedAccountEpoch> epochAfter;
    };
    const std::vector<Case> cases{
        {"the same scope", scriptedObservation(3), account_contract::AuthStatus{true, "acct1", scopeOf("s1", "acct1")},
         hostedEpochOf(3)},
        {"another account", scriptedObservation(4, "s2", "acct2"),
         account_contract::AuthStatus{true, "acct2", scopeOf("s2", "acct2")}, hostedEpochOf(4, "s2", "acct2")},
        {"signed out", std::unexpected(Error::signedOut), account_contract::AuthStatus{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthServiceRig rig;
        rig.authority->observeSignedIn(hostedEpochOf(3).identity, 3);
        rig.scripted->script({scriptedAnswer(c.answered)});
        NativeVexilAccountLifecycle lifecycle;
        // Nothing is admitted in this document, yet the first two cases still report a signed-in
        // account. Unlike the strict credential, the probe does not depend on admission.
        lifecycle.generation = 5;
        rig.scripted->setLifecycle(lifecycle);
        EXPECT_EQ(rig.run(rig.service->isolated(&AuthService::authStatusProbe, true)),
                  AuthStatusProbeOutcome{AuthStatusProbeOutcome::authoritative{c.status}});
        EXPECT_EQ(rig.authority->currentEpoch(), c.epochAfter);
    }
}

// Unforced probes are answered from the epoch at generation 3, with no read. The one scripted
// answer is a failure, so a read made by mistake would also change the result.
TEST(AuthServiceTest, StatusProbesAnswerFromTheEpochUnlessForced) {
    AuthServiceRig rig;
    rig.authority->observeSignedIn(hostedEpochOf(3).identity, 3);
    rig.scripted->script({scriptedAnswer(std::unexpected(Error::unavailable))});
    const AuthStatusProbeOutcome established{
        AuthStatusProbeOutcome::authoritative{account_contract::AuthStatus{true, "acct1", scopeOf("s1", "acct1")}}};

    EXPECT_EQ(rig.run(rig.service->isolated(&AuthService::authStatusProbe, false)), established);
    EXPECT_EQ(rig.run(rig.service->isolated(&AuthService::authScopeProbe)),
              VelmoraAuthScopeProbeResult{VelmoraAuthScopeProbeResult::scoped{scopeOf("s1", "acct1")}});
    EXPECT_TRUE(rig.scripted->reads().empty());

    EXPECT_EQ(rig.run(rig.service->isolated(&AuthService::authStatusProbe, true)),
              AuthStatusProbeOutcome{AuthStatusProbeOutcome::unavailable{}});
    ASSERT_EQ(rig.scripted->reads().size(), 1u);
    // A forced probe gives the provider 15 seconds, half the limit of a credential read.
    EXPECT_EQ(rig.scripted->reads()[0].timeoutSeconds, 15);
    // A provider failure does not end an established account.
    EXPECT_EQ(rig.authority->currentEpoch(), hostedEpochOf(3));
}

// Both entry points reject a missing workspace kind up front, so no read and no workspace
// selection takes place. Their messages differ slightly in wording, and each is pinned separately.
TEST(AuthServiceTest, ScopedRequestsWithoutAWorkspaceKindFailBeforeAnyRead) {
    AuthServiceRig rig;
    rig.scripted->script({scriptedAnswer(scriptedObservation(3))});
    auto scoped = rig.run(rig.service->isolated(&AuthService::credentialForScope, scopeOf("s1", "acct1"),
                                                std::optional<VelmoraWorkspaceKind>(), AuthService::Deadline()));
    ASSERT_FALSE(scoped);
    EXPECT_EQ(errorText(scoped.error()), "Velmora account or workspace is unavailable. Refresh and retry.");

    auto bridge = rig.run(rig.service->isolated(&AuthService::makeAppServerBridge, scopeOf("s1", "acct1"),
                                                std::optional<VelmoraWorkspaceKind>(), AuthService::Deadline(),
                                                VexilAppServerLaunchPurpose::calendarConnector));
    ASSERT_FALSE(bridge);
    EXPECT_EQ(errorText(bridge.error()),
              "Velmora account or workspace is unavailable. Refresh your account and retry.");
    EXPECT_TRUE(rig.scripted->reads().empty());
    EXPECT_TRUE(rig.scripted->selections().empty());
}

// The expected scope is compared with the one observed. In the second case the subject is the same
// and only the account differs, which is enough to fail.
TEST(AuthServiceTest, ScopedCredentialMustMatchTheExpectedScope) {
    struct Case {
        const char* name;
        account_contract::VelmoraAuthScopeFingerprint expected;
        VelmoraWorkspaceKind kind;
        bool succeeds;
    };
    for (const Case& c :
         {Case{"same scope", scopeOf("s1", "acct1"), VelmoraWorkspaceKind::workspace, true},
          Case{"another account's scope", scopeOf("s1", "acct2"), VelmoraWorkspaceKind::workspace, false}}) {
        SCOPED_TRACE(c.name);
        AuthServiceRig rig;
        rig.scripted->script({scriptedAnswer(scriptedObservation(3))});
        // The lifecycle agrees with the observation in both cases, which leaves the scope as the
        // sole reason for a refusal.
        rig.scripted->setLifecycle(admittedAt(3));
        auto result =
            rig.run(rig.service->isolated(&AuthService::credentialForScope, c.expected,
                                          std::optional<VelmoraWorkspaceKind>(c.kind), AuthService::Deadline()));
        EXPECT_EQ(result.has_value(), c.succeeds);
        if (!result) {
            EXPECT_EQ(errorText(result.error()), AuthService::scopeChangedText);
        }
    }
}

// The result is the earlier of now plus lifetime and the token's expiry, or nothing if that lies
// less than 30000 ms ahead. With now 1000 and lifetime 300000 it is 301000; with expiry 100000 ms
// away it is the expiry. At 29999 ms there is no deadline, at 30000 there is. A sum that does not
// fit 64 bits gives nothing instead of wrapping round.
TEST(AuthServiceTest, ReuseDeadlineIsBoundedByLifetimeAndExpiry) {
    AuthCredential withExpiry;
    withExpiry.token = tokenFor("s1", "acct1");  // expires 4102444800000 ms
    AuthCredential withoutExpiry;
    // Text that is not a token has no readable expiry, so the lifetime alone sets the limit.
    withoutExpiry.token = "not-a-token";
    const std::int64_t expiry = 4102444800000;
    struct Case {
        const char* name;
        const AuthCredential* credential;
        std::int64_t now;
        std::int64_t lifetime;
        std::optional<std::int64_t> expected;
    };
    for (const Case& c : {
             Case{"lifetime first", &withExpiry, 1000, 300000, 301000},
             Case{"expiry first", &withExpiry, expiry - 100000, 300000, expiry},
             Case{"expiry within 30 s", &withExpiry, expiry - 29999, 300000, std::nullopt},
             Case{"expiry exactly 30 s away", &withExpiry, expiry - 30000, 300000, expiry},
             Case{"lifetime below 30 s", &withoutExpiry, 1000, 29999, std::nullopt},
             Case{"no expiry", &withoutExpiry, 1000, 30000, 31000},
             Case{"overflow", &withoutExpiry, std::numeric_limits<std::int64_t>::max() - 10, 300000, std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reuseDeadline(*c.credential, c.now, c.lifetime), c.expected);
    }
}

}  // namespace
}  // namespace norvalis::app::accounts
