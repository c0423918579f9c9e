// The runtime's credential adapter over the credential source, with the fake
// Vexil tool as a real child switching between accounts.

#include "runtime_credentials.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vexil_accounts.hpp"

namespace {

namespace rt = norvalis::recording;
namespace rs = norvalis::network::record_stream;
using norvalis::recording::testing::vexil_scope;
using norvalis::recording::testing::vexil_token;
using norvalis::recording::testing::VexilAccounts;

std::string bearer_of(const rs::CredentialSnapshot& credential) { return std::string(credential.bearer_token->view()); }

rt::AdmittedIdentity admitted(int account, std::uint64_t generation) {
    return {"acct-" + std::to_string(account), vexil_scope(account), generation};
}

TEST(RuntimeCredentials, WithoutAnAccountManagerEveryOperationAnswersNothing) {
    rt::RuntimeCredentials credentials(nullptr);
    credentials.set_recovery_policy(vexil_scope(1), true);
    EXPECT_EQ(credentials.account_lifecycle(), std::nullopt);
    EXPECT_FALSE(credentials.recovery_allowed());
    EXPECT_EQ(credentials.network_credential(rt::RefreshMode::Cached).error(), rt::CredentialFailure::Unavailable);
    EXPECT_EQ(credentials.network_credential(rt::RefreshMode::Refresh).error(), rt::CredentialFailure::Unavailable);
    EXPECT_FALSE(credentials.credential_matches("acct-1", vexil_scope(1), 1));
    EXPECT_EQ(credentials.lifecycle_status(), 0);

    rs::CredentialSource& client_view = credentials;
    EXPECT_FALSE(client_view.upload_gate());
    EXPECT_EQ(client_view.credential(false).error().kind(), rs::RecordStreamErrorKind::InvalidCredential);
    EXPECT_FALSE(client_view.authorises("acct-1", vexil_scope(1), 1));
}

TEST(RuntimeCredentials, TheAdmittedAccountsCredentialAndWhatItAuthorises) {
    VexilAccounts accounts;
    accounts.sign_in(1);
    ASSERT_TRUE(accounts.refresh());
    rt::RuntimeCredentials credentials(accounts.source());
    EXPECT_EQ(credentials.account_lifecycle(), admitted(1, 1));
    EXPECT_EQ(credentials.lifecycle_status(), 0);

    rs::CredentialSource& client_view = credentials;
    const auto credential = client_view.credential(false);
    ASSERT_TRUE(credential.has_value()) << static_cast<int>(credential.error().kind());
    EXPECT_EQ(bearer_of(*credential), vexil_token(1));
    EXPECT_EQ(credential->account_id, "acct-1");
    EXPECT_EQ(credential->account_generation, 1u);
    EXPECT_EQ(credential->account_scope, vexil_scope(1));
    EXPECT_EQ(credential->expires_at_ms, 4102444800000);
    EXPECT_NE(credential->credential_generation, 0u);
    EXPECT_EQ(rs::ask_authorization_state(*credential), rs::AuthorizationStateValue::Valid);

    const auto generation = credential->credential_generation;
    struct Case {
        const char* name;
        std::string account_id;
        std::string scope;
        std::uint64_t credential_generation;
        bool authorised;
    };
    const Case cases[] = {
        {"the credential's own", "acct-1", vexil_scope(1), generation, true},
        {"another account id", "acct-2", vexil_scope(1), generation, false},
        {"another scope", "acct-1", vexil_scope(2), generation, false},
        {"a malformed scope", "acct-1", "v1:zz", generation, false},
        {"another credential generation", "acct-1", vexil_scope(1), generation + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client_view.authorises(c.account_id, c.scope, c.credential_generation), c.authorised);
    }
    EXPECT_FALSE(client_view.authorises(std::nullopt, vexil_scope(1), generation));

    // A forced credential is a new one of the same account generation.
    const auto refreshed = credentials.network_credential(rt::RefreshMode::Refresh);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_GT(refreshed->credential_generation, generation);
    EXPECT_EQ(refreshed->account_generation, 1u);
    EXPECT_FALSE(client_view.authorises("acct-1", vexil_scope(1), generation));
    EXPECT_TRUE(client_view.authorises("acct-1", vexil_scope(1), refreshed->credential_generation));
}

TEST(RuntimeCredentials, AnAccountChangeHidesTheIdentityAndASignOutRevokesTheCredential) {
    VexilAccounts accounts;
    accounts.sign_in(1);
    ASSERT_TRUE(accounts.refresh());
    rt::RuntimeCredentials credentials(accounts.source());
    const auto first = credentials.network_credential(rt::RefreshMode::Cached);
    ASSERT_TRUE(first.has_value());
    const auto& watcher = dynamic_cast<const rt::GenerationWatcher&>(*first->authorization);
    EXPECT_EQ(watcher.generation_changed(), 0);

    // Another account signs in: the first one waits for its cleanup, and
    // until then there is no identity to act for.
    accounts.sign_in(2);
    ASSERT_TRUE(accounts.refresh());
    EXPECT_EQ(credentials.account_lifecycle(), std::nullopt);
    EXPECT_FALSE(credentials.recovery_allowed());
    EXPECT_EQ(credentials.network_credential(rt::RefreshMode::Cached).error(), rt::CredentialFailure::Unavailable);
    EXPECT_FALSE(credentials.credential_matches("acct-1", vexil_scope(1), first->credential_generation));

    accounts.complete_cleanups();
    EXPECT_EQ(credentials.account_lifecycle(), admitted(2, 2));
    EXPECT_TRUE(credentials.recovery_allowed());
    const auto second = credentials.network_credential(rt::RefreshMode::Cached);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->account_id, "acct-2");
    EXPECT_EQ(rs::ask_authorization_state(*second), rs::AuthorizationStateValue::Valid);

    // Signing out revokes the current account and blocks uploads.
    accounts.sign_out();
    EXPECT_FALSE(accounts.refresh());
    EXPECT_EQ(credentials.lifecycle_status(), 1);
    EXPECT_EQ(credentials.account_lifecycle(), std::nullopt);
    EXPECT_EQ(dynamic_cast<const rt::GenerationWatcher&>(*second->authorization).generation_changed(), 2);
    EXPECT_EQ(rs::ask_authorization_state(*second), rs::AuthorizationStateValue::Invalid);
    EXPECT_EQ(credentials.credential(false).error().kind(), rs::RecordStreamErrorKind::InvalidCredential);
}

TEST(RuntimeCredentials, TheRecoveryPolicyAppliesToTheAdmittedScopeOnly) {
    VexilAccounts accounts;
    rt::RuntimeCredentials credentials(accounts.source());

    // Signed out: a policy is kept, whichever scope it names.
    credentials.set_recovery_policy(vexil_scope(1), false);
    EXPECT_FALSE(credentials.recovery_allowed());  // no identity
    accounts.sign_in(1);
    ASSERT_TRUE(accounts.refresh());
    EXPECT_FALSE(credentials.recovery_allowed());  // the kept policy is the admitted scope's

    struct Step {
        const char* name;
        std::string scope;
        std::optional<bool> allow;
        bool allowed_after;
    };
    const Step steps[] = {
        {"allowed for the admitted scope", vexil_scope(1), true, true},
        {"no choice changes nothing", vexil_scope(1), std::nullopt, true},
        {"another account's refusal is dropped", vexil_scope(2), false, true},
        {"refused for the admitted scope", vexil_scope(1), false, false},
        {"another account's permission is dropped", vexil_scope(2), true, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        credentials.set_recovery_policy(s.scope, s.allow);
        EXPECT_EQ(credentials.recovery_allowed(), s.allowed_after);
        EXPECT_EQ(static_cast<rs::CredentialSource&>(credentials).upload_gate(), s.allowed_after);
    }

    // A refusal for one account does not hold for the next one.
    accounts.sign_in(2);
    ASSERT_TRUE(accounts.refresh());
    accounts.complete_cleanups();
    ASSERT_EQ(credentials.account_lifecycle(), admitted(2, 2));
    EXPECT_TRUE(credentials.recovery_allowed());
}

}  // namespace
