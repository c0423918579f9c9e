// Calendar sync's account scope. The scope provider
// runs over the real accounts service (its scripted native provider stands
// for the core) and the real account presentation, which asks the
// hosted-service double over TLS on loopback; only the account source the
// presentation reads is a fake of that interface.

#include "norvalis/app/onboarding/calendar_sync_scope.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_service_rig.hpp"
#include "fake_vexil/vexil_token.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/support/app_configuration.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/support/account_scope.hpp"

namespace norvalis::app::onboarding {
namespace calendar_sync_scope_tests {

namespace hd = norvalis::network::hosted_double;
using accounts::testing_support::AuthServiceRig;
using accounts::testing_support::ScriptedVexilAuthentication;
using namespace std::chrono_literals;

// The account the presentation reads: the same signed-in account every time;
// counts its calls and runs `during` in each (where a test moves a clock).
class CountingAccountSource final : public accounts::VelmoraAccountSourceProviding {
public:
    explicit CountingAccountSource(accounts::VelmoraAccountSource source) : source_(std::move(source)) {}
    runtime::Async<std::optional<accounts::VelmoraAccountSource>> accountSource(accounts::AccountDeadline) override {
        calls.fetch_add(1);
        if (during) during();
        co_return source_;
    }
    std::atomic<int> calls{0};
    std::function<void()> during;

private:
    accounts::VelmoraAccountSource source_;
};

std::string presentationToken() {
    support::JSON payload = support::JSON::object();
    payload["sub"] = "s1";
    payload["exp"] = 4102444800;
    return auth::fake_vexil::token_with_payload(payload.dump());
}

std::string claimsToken(const std::string& subject, const std::string& account) {
    support::JSON payload = support::JSON::object();
    payload["sub"] = subject;
    payload["exp"] = 4102444800;
    payload[accounts::testing_support::kRigClaimsKey] = {{"velmora_account_id", account}, {"user_id", "user-abc"}};
    return auth::fake_vexil::token_with_payload(payload.dump());
}

account_contract::VelmoraAuthScopeFingerprint scopeOf(const std::string& subject, const std::string& account) {
    return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
        norvalis::support::account_scope_fingerprint(subject, account));
}

const std::string kWorkspaceAccounts =
    R"({"accounts":[{"id":"acct1","structure":"workspace","plan_type":"team","name":"Acme"}],"account_ordering":["acct1"]})";

// The accounts service on the real clock, its credential: subject s1 in `account`.
std::unique_ptr<AuthServiceRig> rigWithCredentialIn(const std::string& account) {
    auto rig = std::make_unique<AuthServiceRig>(ports::EnvironmentMap{}, nullptr,
                                                std::make_shared<linux_clock::SystemClock>());
    ScriptedVexilAuthentication::Answer answer;
    answer.value =
        accounts::NativeVexilAuthObservation{claimsToken("s1", account), account, "s1", scopeOf("s1", account), 1, 3};
    rig->scripted->script({answer});
    accounts::NativeVexilAccountLifecycle lifecycle;
    lifecycle.observed = accounts::HostedAccountEpoch{3, {account, "s1", scopeOf("s1", account)}};
    lifecycle.admitted = lifecycle.observed;
    lifecycle.generation = 3;
    rig->scripted->setLifecycle(lifecycle);
    return rig;
}

class CalendarAuthScopeProviderTest : public ::testing::Test {
protected:
    // The provider measures its deadlines on `clock`, the rig's when none.
    std::shared_ptr<VexilVelmoraNorvalisCalendarAuthScopeProvider> provider(
        AuthServiceRig& rig, std::shared_ptr<ports::Clock> clock = nullptr) {
        auto delegate = std::make_shared<const support::NorvalisHTTPSDelegate>(
            true, ports::EnvironmentMap{{"VEXIL_CA_CERTIFICATE", hosted.ca_file().string()}});
        auto transport = std::make_shared<accounts::NorvalisVelmoraAccountHTTPTransport>(
            rig.runtime.io(), rig.runtime.blocking(), delegate);
        auto presentation = std::make_shared<accounts::VelmoraAccountPresentationService>(
            source, std::move(transport), hosted.origin(), support::norvalis_app_configuration::releaseName());
        return std::make_shared<VexilVelmoraNorvalisCalendarAuthScopeProvider>(
            rig.runtime.actors(), rig.service, std::move(presentation), clock ? std::move(clock) : rig.clock);
    }

    hd::HostedServiceDouble hosted;
    std::shared_ptr<CountingAccountSource> source =
        std::make_shared<CountingAccountSource>(accounts::VelmoraAccountSource{
            accounts::VelmoraAccountAuthMethod::velmora, std::nullopt, std::nullopt, presentationToken(), "acct1"});
};

TEST_F(CalendarAuthScopeProviderTest, AVerifiedScopeOrNone) {
    struct Case {
        const char* name;
        std::string accounts;
        std::string credentialAccount;
        std::optional<VelmoraNorvalisCalendarAuthScope> scope;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases{
        {"signed in, workspace available, same scope", kWorkspaceAccounts, "acct1",
         VelmoraNorvalisCalendarAuthScope{scopeOf("s1", "acct1").rawValue(), accounts::VelmoraWorkspaceKind::workspace},
         std::nullopt},
        {"the credential belongs to another scope", kWorkspaceAccounts, "acct2", std::nullopt,
         std::string(accounts::AuthService::scopeChangedText)},
        {"the workspace is not available", R"({"accounts":[],"account_ordering":[]})", "acct1", std::nullopt,
         std::nullopt},
        {"the workspace has no kind",
         R"({"accounts":[{"id":"acct1","structure":"team-space","name":"Acme"}],"account_ordering":["acct1"]})",
         "acct1", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hosted.script_every(hd::Route::Other, hd::HttpScript{hd::answers::json(200, c.accounts)});
        auto rig = rigWithCredentialIn(c.credentialAccount);
        auto scopes = provider(*rig);
        // A deadline no machine reaches: the accounts check over TLS on a
        // loaded machine under the sanitizers takes seconds, and deadlines
        // are the next test's. The wait outlasts the check's own limit.
        const auto result = rig->run(scopes->currentScope(std::chrono::system_clock::now() + 1h), 120s);
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(description(result.error()), *c.failure);
        } else {
            ASSERT_TRUE(result) << description(result.error());
            EXPECT_EQ(*result, c.scope);
        }
        EXPECT_EQ(scopes->generation(), 1u);
        // The credential is asked only once the presentation showed a scope.
        EXPECT_EQ(rig->scripted->reads().empty(), c.accounts != kWorkspaceAccounts);
    }
}

TEST_F(CalendarAuthScopeProviderTest, DeadlinesEndTheRequestBeforeOrAfterThePresentation) {
    hosted.script_every(hd::Route::Other, hd::HttpScript{hd::answers::json(200, kWorkspaceAccounts)});
    auto rig = rigWithCredentialIn("acct1");
    // The provider's clock stands at the real time (the presentation's own
    // check reads the real one) and moves only when the test moves it.
    auto clock = std::make_shared<norvalis::app::testing::VirtualClock>();
    clock->setWall(std::chrono::system_clock::now());
    auto scopes = provider(*rig, clock);

    // Already past: nothing is asked and the generation stays.
    auto result = rig->run(scopes->currentScope(clock->wall() - 1s));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(source->calls.load(), 0);
    EXPECT_EQ(scopes->generation(), 0u);

    // Passing while the presentation is asked (the account source moves the
    // clock past it; the presentation itself, within its deadline, finds the
    // workspace): none, the generation advanced, and the credential, which
    // that presentation would otherwise lead to, is not asked.
    const auto deadline = clock->wall() + 1h;
    source->during = [clock] { clock->advance(2h); };
    result = rig->run(scopes->currentScope(deadline), 120s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(source->calls.load(), 1);
    EXPECT_EQ(scopes->generation(), 1u);
    EXPECT_TRUE(rig->scripted->reads().empty());
}

}  // namespace calendar_sync_scope_tests
}  // namespace norvalis::app::onboarding
