// The revoked-account drain against the real core: the fake Vexil tool,
// run by the core as a real child, switches from acct-1 to acct-2; the
// credential service drains the cleanup the core queued for acct-1 through
// a recording transition handler, and the core's pending list empties.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_bridge_fixture.hpp"
#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/ffi/hosted_origin.hpp"
#include "norvalis/support/account_scope.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::core_bridge {
namespace {

using namespace std::chrono_literals;
using bridge_testing::CoreBridgeFixture;

class LifecycleQuietLogger final : public observability::Logger {
public:
    runtime::Async<void> log(observability::LogLevel, std::string, std::optional<observability::LogMetadata>) override {
        co_return;
    }
};

class LifecycleQuietUser final : public accounts::AuthenticatedUserMonitoring {
public:
    void clearAuthenticatedUser() override {}
    void setAuthenticatedUser(std::optional<std::string>) override {}
};

accounts::HostedAccountEpoch coreLifecycleEpoch(std::uint64_t generation, int n) {
    const std::string number = std::to_string(n);
    return {generation,
            {"acct-" + number, "user-" + number,
             *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
                 norvalis::support::account_scope_fingerprint("user-" + number, "acct-" + number))}};
}

bool coreLifecycleWait(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return norvalis::support::testing::eventually(condition, limit);
}

TEST(AccountLifecycleCoreTest, SwitchedAccountsCleanupIsDrainedAndLeavesTheCore) {
    CoreBridgeFixture f({}, nlohmann::json::array({norvalis::ffi::testing::vexil_signed_in(1),
                                                   norvalis::ffi::testing::vexil_signed_in(2)}));
    auto authority = std::make_shared<accounts::HostedAccountAuthority>();
    accounts::AuthService::Dependencies dependencies;
    dependencies.logger = std::make_shared<LifecycleQuietLogger>();
    dependencies.fileManager = accounts::VexilFileManager{f.storage.root().string(), f.storage.root().string(), ""};
    dependencies.userFolders = bridge_testing::homeOnlyFolders(f.storage.root().string());
    dependencies.launchEnvironment = {
        {"VEXIL_BIN", f.vexil.executable()}, {"VEXIL_HOME", f.vexil.home()}, {"HOME", f.storage.root().string()}};
    dependencies.hostedAccountAuthority = authority;
    dependencies.nativeAuthentication = f.provider;
    dependencies.authenticatedUser = std::make_shared<LifecycleQuietUser>();
    dependencies.clock = std::make_shared<norvalis::app::testing::VirtualClock>();
    dependencies.claimsKey = norvalis::support::auth_claims_key(ffi::hosted_origin());
    auto service = accounts::AuthService::make(f.runtime.actors(), std::move(dependencies));
    const auto run = [&]<class T>(runtime::Async<T> body) {
        return norvalis::app::testing::blockOn(f.runtime.io(), std::move(body), 60s);
    };

    // A handler that only records: it must not ask for a credential.
    auto lock = std::make_shared<std::mutex>();
    auto seen = std::make_shared<std::vector<accounts::HostedAccountTransition>>();
    accounts::AuthService::AccountTransitionHandler handler =
        [lock, seen](accounts::HostedAccountTransition transition) -> runtime::Async<bool> {
        {
            std::lock_guard guard(*lock);
            seen->push_back(std::move(transition));
        }
        co_return true;
    };
    run(service->isolated(&accounts::AuthService::setAccountTransitionHandler, handler));

    const auto first =
        run(service->isolated(&accounts::AuthService::credential, accounts::AuthCredentialFreshness::allowCached,
                              accounts::AuthService::Deadline()));
    ASSERT_TRUE(first) << description(first.error());
    EXPECT_EQ(first->accountID, "acct-1");

    f.provider->invalidateCredential();
    const auto second =
        run(service->isolated(&accounts::AuthService::credential, accounts::AuthCredentialFreshness::forceRefresh,
                              accounts::AuthService::Deadline()));
    ASSERT_TRUE(second) << description(second.error());
    EXPECT_EQ(second->accountID, "acct-2");

    ASSERT_TRUE(coreLifecycleWait(
        [&] {
            const auto lifecycle = f.provider->accountLifecycle();
            return lifecycle && lifecycle->pendingRevocations == 0 && !lifecycle->nextRevocation;
        },
        20s));
    {
        std::lock_guard guard(*lock);
        ASSERT_EQ(seen->size(), 1u);
        EXPECT_EQ(seen->front(), (accounts::HostedAccountTransition{accounts::HostedAccountTransition::changed{
                                     coreLifecycleEpoch(1, 1), coreLifecycleEpoch(2, 2)}}));
    }
    const auto claimed = f.provider->claimAccountCleanup();
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(claimed->has_value());
    run(service->isolated(&accounts::AuthService::shutdown));
}

}  // namespace
}  // namespace norvalis::app::core_bridge
