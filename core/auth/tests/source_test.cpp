// The credential source over real exchanges with the fake Vexil tool: the
// cache, account generations, revocations, cleanup claims, diagnostics and
// the documents written for the C interface.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source_harness.hpp"

namespace na = norvalis::auth;
using na::testing::account_scope;
using na::testing::account_token;
using na::testing::change;
using na::testing::diagnostic;
using na::testing::failure;
using na::testing::failure_of;
using na::testing::json;
using na::testing::Observed;
using na::testing::scenario_of;
using na::testing::signed_in;
using na::testing::signed_out;
using na::testing::SourceFixture;
using namespace std::chrono_literals;

namespace {

const std::string kScope1 = "v1:076ae43e2e91b748730ee0c53b06007e815ae9c80135b0120f14701aadb58f09";

std::string identity_text(int n, std::uint64_t generation) {
    return R"({"accountId":"acct-)" + std::to_string(n) + R"(","subject":"user-)" + std::to_string(n) +
           R"(","scopeFingerprint":")" + account_scope(n) + R"(","generation":)" + std::to_string(generation) + "}";
}

std::string document_of(const na::AuthResult<na::CliCredential>& credential) {
    if (!credential) return "failure " + ::testing::PrintToString(credential.error());
    auto document = na::credential_document(*credential);
    if (!document) return "no document";
    return std::string(document->view());
}

// A refresh whose child exits at "initialize" (after it has ended, the output closes).
json exits_at_initialize(int status) {
    json run;
    run["on"]["initialize"] = json::array({json::array({{{"exit", status}, {"linger_ms", 20}}})});
    return run;
}

}  // namespace

TEST(CredentialSource, FirstSignInIsCachedAndEachKindOfCallCountsItsCredentialGeneration) {
    SourceFixture f;
    const std::string token = account_token(1);
    f.fake.scenario(scenario_of({signed_in(token)}));
    ASSERT_EQ(account_scope(1), kScope1);

    const auto first = f.resolve();
    EXPECT_EQ(document_of(first),
              R"({"bearer":")" + token + R"(","accountId":"acct-1","subject":"user-1","scopeFingerprint":")" + kScope1 +
                  R"(","credentialGeneration":1,"accountGeneration":1,"expiresAtUnixMs":4102444800000})");
    EXPECT_EQ(f.recorder.calls(), std::vector<Observed>{change(1, 0)});
    EXPECT_EQ(f.status_request(0), na::testing::kNoRefreshAsked);

    enum class Call { Cached, Forced, Uncached };
    struct Step {
        const char* name;
        Call call;
        std::uint64_t credential_generation;
        std::size_t children;  // after the call
        bool refresh_asked;    // by the child this call started
    };
    const Step steps[] = {
        {"a second unforced call answers from the cache", Call::Cached, 1, 1, false},
        {"a forced call asks the tool to refresh its token", Call::Forced, 2, 2, true},
        // The cache was kept and the bearer did not change: the generation stays.
        {"an uncached call runs an exchange without refresh", Call::Uncached, 2, 3, false},
        {"the cache answers again", Call::Cached, 2, 3, false},
    };
    std::size_t events = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto result = step.call == Call::Cached   ? f.resolve()
                            : step.call == Call::Forced ? f.resolve(true)
                                                        : f.uncached();
        ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result.error());
        EXPECT_EQ(result->bearer.view(), token);
        EXPECT_EQ(result->credential_generation, step.credential_generation);
        EXPECT_EQ(result->account_generation, 1u);
        EXPECT_EQ(na::generation_changed(result->account_token), 0);
        ASSERT_EQ(f.children(), step.children);
        if (step.call != Call::Cached) {
            EXPECT_EQ(f.status_request(step.children - 1),
                      step.refresh_asked ? na::testing::kRefreshAsked : na::testing::kNoRefreshAsked);
            ++events;  // an unchanged event
        }
        EXPECT_EQ(f.recorder.calls(), std::vector<Observed>(events, change(1, 0)));
    }
    EXPECT_EQ(f.lifecycle_text(), R"({"observed":)" + identity_text(1, 1) + R"(,"admitted":)" + identity_text(1, 1) +
                                      R"(,"nextRevocation":null,"pendingRevocations":0,"generation":1})");
    EXPECT_EQ(na::lifecycle_status(*f.source), 0);
}

TEST(CredentialSource, AnExpiredCachedCredentialIsRefreshedWithATokenRefresh) {
    SourceFixture f;
    const std::string later = account_token(1, na::testing::kExpiry + 3600);
    f.fake.scenario(scenario_of({signed_in(account_token(1)), signed_in(later)}));
    ASSERT_TRUE(f.resolve().has_value());

    // The wall clock reaches the expiry: the credential is no longer fresh.
    f.clock.advance(std::chrono::milliseconds(std::int64_t(na::testing::kExpiry) * 1000 - f.clock.wall_ms()));
    const auto refreshed = f.resolve();
    ASSERT_TRUE(refreshed.has_value()) << ::testing::PrintToString(refreshed.error());
    EXPECT_EQ(refreshed->bearer.view(), later);
    EXPECT_EQ(refreshed->expiry_unix_ms, (na::testing::kExpiry + 3600) * 1000);
    EXPECT_EQ(refreshed->credential_generation, 2u);
    EXPECT_EQ(refreshed->account_generation, 1u);
    ASSERT_EQ(f.children(), 2u);
    EXPECT_EQ(f.status_request(1), na::testing::kRefreshAsked);
}

TEST(CredentialSource, TheExpectedScopeIsCheckedBeforeAnythingAndAgainstTheCredential) {
    struct Case {
        const char* name;
        bool cached;  // a credential is cached before the call
        std::string expected_scope;
        std::optional<na::AuthFailure> failure;
        std::size_t children;  // after the call
    };
    std::string upper = kScope1;
    upper[10] = 'A';
    const Case cases[] = {
        {"uppercase digits, nothing cached", false, upper, failure(1, 6, 9), 0},
        {"uppercase digits, cached", true, upper, failure(1, 6, 9), 1},
        {"too short", true, kScope1.substr(0, 66), failure(1, 6, 9), 1},
        {"another scope, cached", true, account_scope(2), failure(2, 6, 10), 1},
        // The exchange itself refuses the token of another scope.
        {"another scope, nothing cached", false, account_scope(2), failure(2, 6, 10), 1},
        {"the same scope, cached", true, kScope1, std::nullopt, 1},
        {"the same scope, nothing cached", false, kScope1, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceFixture f;
        f.fake.scenario(scenario_of({signed_in(account_token(1))}));
        if (c.cached) {
            ASSERT_TRUE(f.resolve().has_value());
        }
        const auto result = na::resolve_credential(*f.source, false, c.expected_scope, nullptr, std::nullopt);
        if (c.failure) {
            EXPECT_EQ(failure_of(result), c.failure);
        } else {
            ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result.error());
            EXPECT_EQ(result->scope_fingerprint, kScope1);
        }
        EXPECT_EQ(f.children(), c.children);
    }
}

TEST(CredentialSource, AnAccountChangeQueuesTheOldAccountUntilItsCleanupCompletes) {
    SourceFixture f;
    f.fake.scenario(scenario_of({signed_in(account_token(1)), signed_in(account_token(2))}));
    ASSERT_TRUE(f.resolve().has_value());
    const auto second = f.resolve(true);
    ASSERT_TRUE(second.has_value()) << ::testing::PrintToString(second.error());
    EXPECT_EQ(second->account_id, "acct-2");
    EXPECT_EQ(second->account_generation, 2u);
    EXPECT_EQ(f.recorder.calls(), (std::vector<Observed>{change(1, 0), change(2, 0)}));

    EXPECT_EQ(f.lifecycle_text(), R"({"observed":)" + identity_text(2, 2) + R"(,"admitted":null,"nextRevocation":)" +
                                      identity_text(1, 1) + R"(,"pendingRevocations":1,"generation":2})");
    EXPECT_EQ(f.claim_text(), R"({"revoked":)" + identity_text(1, 1) + R"(,"observed":)" + identity_text(2, 2) +
                                  R"(,"generation":2,"attempt":1})");
    EXPECT_EQ(f.claim_text(), "null");  // the claim is outstanding

    struct Mismatch {
        const char* name;
        std::uint64_t generation;
        std::uint32_t attempt;
    };
    const Mismatch mismatches[] = {
        {"another generation", 2, 1},
        {"another attempt", 1, 2},
        {"both", 0, 0},
    };
    for (const auto& m : mismatches) {
        SCOPED_TRACE(m.name);
        for (const bool failed : {false, true}) {
            EXPECT_EQ(failure_of(na::complete_account_cleanup(*f.source, m.generation, m.attempt, failed)),
                      failure(2, 6, 10));
        }
        EXPECT_EQ(f.claim_text(), "null");  // still outstanding
        EXPECT_EQ(f.lifecycle().pending_revocations, 1u);
    }

    const auto completed = na::complete_account_cleanup(*f.source, 1, 1, false);
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(na::lifecycle_document(*completed),
              R"({"observed":)" + identity_text(2, 2) + R"(,"admitted":)" + identity_text(2, 2) +
                  R"(,"nextRevocation":null,"pendingRevocations":0,"generation":2})");
    EXPECT_EQ(f.lifecycle_text(), na::lifecycle_document(*completed));
    EXPECT_EQ(f.claim_text(), "null");  // nothing left
    EXPECT_EQ(failure_of(na::complete_account_cleanup(*f.source, 1, 1, false)), failure(2, 6, 10));
}

TEST(CredentialSource, ARefreshThatRejectsTheObservedAccountRevokesIt) {
    struct Case {
        const char* name;
        json run;
        na::AuthFailure failure;
        std::uint8_t lifecycle_status;
        std::uint8_t watcher;  // what a holder of the old credential reads
        std::vector<Observed> calls;
    };
    const Case cases[] = {
        {"signed out", signed_out(), failure(0, 6, 10), 1, 2, {change(1, 0), change(2, 1)}},
        {"token refused",
         na::testing::unreadable_token(),
         failure(1, 6, 9),
         0,
         0,
         {change(1, 0), change(2, 1), diagnostic(6, 9)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceFixture f;
        f.fake.scenario(scenario_of({signed_in(account_token(1)), c.run, signed_in(account_token(1))}));
        const auto first = f.resolve();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(failure_of(f.resolve(true)), c.failure);
        EXPECT_EQ(f.recorder.calls(), c.calls);
        EXPECT_EQ(na::lifecycle_status(*f.source), c.lifecycle_status);
        EXPECT_EQ(na::generation_changed(first->account_token), c.watcher);
        EXPECT_EQ(f.lifecycle_text(), R"({"observed":null,"admitted":null,"nextRevocation":)" + identity_text(1, 1) +
                                          R"(,"pendingRevocations":1,"generation":2})");
        // Nothing is cached any more: the next call runs an exchange.
        const auto again = f.resolve();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(f.children(), c.failure.kind == na::FailureKind::SignedOut ? 4u : 3u);  // + the login status
        EXPECT_EQ(again->account_generation, 3u);
        EXPECT_EQ(na::lifecycle_status(*f.source), 0);
        // A revoked token stays revoked; the account gets a fresh one.
        EXPECT_EQ(na::generation_changed(first->account_token), c.watcher);
        EXPECT_EQ(na::generation_changed(again->account_token), 0);
        EXPECT_EQ(f.lifecycle().pending_revocations, 1u);
        EXPECT_FALSE(f.lifecycle().admitted.has_value());
    }
}

TEST(CredentialSource, FailuresAreReportedOncePerStageAndCategoryUntilASuccess) {
    SourceFixture f;
    f.fake.scenario(scenario_of({
        na::testing::unreadable_token(),
        na::testing::unreadable_token(),
        signed_in(account_token(1)),
        na::testing::unreadable_token(),
        exits_at_initialize(0),
        exits_at_initialize(1),
        signed_out(),
        signed_in(account_token(1)),
        exits_at_initialize(1),
    }));
    struct Step {
        const char* name;
        std::optional<na::AuthFailure> failure;
        std::vector<Observed> calls;  // made by this step, in order
    };
    const Step steps[] = {
        {"a refused token, nobody observed", failure(1, 6, 9), {change(0, 1), diagnostic(6, 9)}},
        {"the same refusal again", failure(1, 6, 9), {change(0, 1)}},
        {"a success", std::nullopt, {change(1, 0)}},
        {"the refusal after a success", failure(1, 6, 9), {change(2, 1), diagnostic(6, 9)}},
        {"output closed after exit status 0", failure(3, 2, 11), {diagnostic(2, 11)}},
        // The same key: a closed output counts the same whatever the exit status.
        {"output closed after exit status 1", failure(3, 2, 12), {}},
        // Signed out is never reported; nobody was observed, so the generation stays.
        {"signed out", failure(0, 6, 10), {change(2, 1)}},
        {"a success", std::nullopt, {change(3, 0)}},
        {"the closed output after a success", failure(3, 2, 12), {diagnostic(2, 12)}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        f.recorder.clear();
        const auto result = f.resolve(true);
        EXPECT_EQ(failure_of(result), step.failure);
        EXPECT_EQ(f.recorder.calls(), step.calls);
    }
}

TEST(CredentialSource, ObserversRunAfterTheCommitOnTheCallingThreadAndMayCallBack) {
    SourceFixture f;
    f.fake.scenario(scenario_of({signed_in(account_token(1)), na::testing::unreadable_token()}));
    std::vector<std::string> seen;
    na::set_observer(*f.source, [&](std::uint64_t generation, std::uint8_t revoked) {
        seen.push_back("change " + std::to_string(generation) + " " + std::to_string(revoked) + ": " +
                       na::lifecycle_document(*na::account_lifecycle(*f.source)));
    });
    na::set_diagnostic_observer(
        *f.source, [&](na::FailureStage, na::FailureCategory) { seen.push_back("diagnostic: " + f.claim_text()); });
    ASSERT_TRUE(f.resolve().has_value());
    EXPECT_EQ(failure_of(f.resolve(true)), failure(1, 6, 9));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        std::string("change 1 0: ") + R"({"observed":)" + identity_text(1, 1) + R"(,"admitted":)" +
                            identity_text(1, 1) + R"(,"nextRevocation":null,"pendingRevocations":0,"generation":1})",
                        std::string("change 2 1: ") + R"({"observed":null,"admitted":null,"nextRevocation":)" +
                            identity_text(1, 1) + R"(,"pendingRevocations":1,"generation":2})",
                        std::string("diagnostic: ") + R"({"revoked":)" + identity_text(1, 1) +
                            R"(,"observed":null,"generation":2,"attempt":1})",
                    }));

    // Removing the observers: nothing more is called.
    na::set_observer(*f.source, nullptr);
    na::set_diagnostic_observer(*f.source, nullptr);
    EXPECT_EQ(failure_of(f.resolve(true)), failure(1, 6, 9));
    EXPECT_EQ(seen.size(), 3u);
}

// After every exchange the screening observer hears the rule the tool's
// files broke, or none: passing files, or a failure of another kind.
TEST(CredentialSource, TheScreeningObserverHearsTheRuleOfEveryExchange) {
    SourceFixture f;
    f.fake.scenario(scenario_of({signed_in(account_token(1)), na::testing::unreadable_token()}));
    std::vector<na::ScreeningRule> heard;
    na::set_screening_observer(*f.source, [&](na::ScreeningRule rule) { heard.push_back(rule); });
    const std::string executable = f.fake.executable().string();
    const std::string folder = (f.fake.root() / "bin").string();
    struct Step {
        const char* name;
        const char* path;
        mode_t mode;
        na::ScreeningRule rule;
    };
    const Step steps[] = {
        {"writable by others", executable.c_str(), 0757, na::ScreeningRule::WritableByGroupOrOthers},
        {"without an execute bit", executable.c_str(), 0644, na::ScreeningRule::NotExecutable},
        {"passing: signed in", executable.c_str(), 0755, na::ScreeningRule::None},
        {"its folder writable by the group", folder.c_str(), 0770, na::ScreeningRule::FolderWritableByGroupOrOthers},
        {"passing: a token that cannot be read", folder.c_str(), 0700, na::ScreeningRule::None},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        heard.clear();
        ASSERT_EQ(::chmod(step.path, step.mode), 0);
        const auto result = f.resolve(true);
        EXPECT_EQ(heard, std::vector<na::ScreeningRule>{step.rule});
        if (step.rule != na::ScreeningRule::None) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().rule, step.rule);
        }
    }
    na::set_screening_observer(*f.source, nullptr);
    heard.clear();
    (void)f.resolve(true);
    EXPECT_TRUE(heard.empty());
}

TEST(CredentialSource, ACredentialDocumentNeedsAUtf8Bearer) {
    na::CliCredential credential;
    credential.account_id = "acct-1";
    credential.subject = "user-\"1\"";
    credential.scope_fingerprint = kScope1;
    credential.credential_generation = 18446744073709551615u;
    credential.bearer = norvalis::support::SecretBytes::copy_of(std::string_view("a\xff"));
    EXPECT_EQ(failure_of(na::credential_document(credential)), failure(1, 6, 9));

    credential.bearer = norvalis::support::SecretBytes::copy_of(std::string_view("t\"\\\x01"));
    const auto document = na::credential_document(credential);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->view(),
              R"({"bearer":"t\"\\\u0001","accountId":"acct-1","subject":"user-\"1\"","scopeFingerprint":")" + kScope1 +
                  R"(","credentialGeneration":18446744073709551615,"accountGeneration":0,"expiresAtUnixMs":0})");
    EXPECT_EQ(na::claim_document(std::nullopt), "null");
}
