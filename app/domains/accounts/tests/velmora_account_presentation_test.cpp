// The account and workspace presentation against the hosted-service double
// over TLS on loopback (its CA trusted through VEXIL_CA_CERTIFICATE): what
// the accounts check is asked, and how each answer is presented.

#include "norvalis/app/accounts/velmora_account_presentation.hpp"

#include <gtest/gtest.h>

#include "auth_service_rig.hpp"
#include "fake_vexil/vexil_token.hpp"
#include "norvalis/app/support/app_configuration.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/support/account_scope.hpp"

namespace norvalis::app::accounts {
namespace {

namespace hd = norvalis::network::hosted_double;
using nlohmann::json;

const std::string kGoodAccounts =
    R"({"accounts":[{"id":"acct1","structure":"workspace","plan_type":"team","name":"  Acme  "}],)"
    R"("account_ordering":["acct1"]})";

std::string presentationToken() {
    json payload = json::object();
    payload["sub"] = "s1";
    payload["exp"] = 4102444800;
    return auth::fake_vexil::token_with_payload(payload.dump());
}

std::string paddedTo(std::string body, std::size_t bytes) {
    body.append(bytes - body.size(), ' ');
    return body;
}

class AccountPresentationTest : public ::testing::Test {
protected:
    std::shared_ptr<VelmoraAccountPresentationService> serviceWith(
        std::shared_ptr<VelmoraAccountSourceProviding> source) {
        auto delegate = std::make_shared<const support::NorvalisHTTPSDelegate>(
            true, ports::EnvironmentMap{{"VEXIL_CA_CERTIFICATE", hosted.ca_file().string()}});
        auto transport =
            std::make_shared<NorvalisVelmoraAccountHTTPTransport>(runtime.io(), runtime.blocking(), delegate);
        return std::make_shared<VelmoraAccountPresentationService>(std::move(source), std::move(transport),
                                                                   hosted.origin(),
                                                                   support::norvalis_app_configuration::releaseName());
    }

    std::pair<VelmoraAccountPresentation, std::optional<account_contract::VelmoraAuthScopeFingerprint>> present(
        const VelmoraAccountSource& source) {
        auto service = serviceWith(nullptr);
        return norvalis::app::testing::blockOn(runtime.actors(), service->presentation(source, AccountDeadline()),
                                               std::chrono::seconds(30));
    }

    runtime::Runtime runtime;
    hd::HostedServiceDouble hosted;
};

TEST_F(AccountPresentationTest, AccountsCheckAnswersArePresented) {
    const VelmoraAccountSource source{VelmoraAccountAuthMethod::velmora, std::nullopt, std::nullopt,
                                      presentationToken(), "acct1"};
    const auto fingerprint = account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
        norvalis::support::account_scope_fingerprint("s1", "acct1"));
    const json available = json::parse(
        R"({"authState":"signed-in","workspaceState":"available","authMethod":"velmora","workspaceName":"Acme",)"
        R"("workspaceKind":"workspace","plan":"team"})");
    const json expired =
        json::parse(R"({"authState":"expired","workspaceState":"unavailable","authMethod":"velmora"})");
    const json unavailable =
        json::parse(R"({"authState":"signed-in","workspaceState":"unavailable","authMethod":"velmora"})");
    struct Case {
        const char* name;
        hd::HttpAnswer answer;
        json expected;
        bool fingerprinted;
    };
    const std::vector<Case> cases = {
        {"the credential's workspace", hd::answers::json(200, kGoodAccounts), available, true},
        {"refused token", hd::answers::json(401, R"({"detail":"invalid_token"})"), expired, false},
        {"redirect", hd::answers::redirect(302, hosted.origin() + "/elsewhere"), unavailable, false},
        {"body of exactly the limit", hd::answers::json(200, paddedTo(kGoodAccounts, 1048576)), available, true},
        {"body one byte over", hd::answers::json(200, paddedTo(kGoodAccounts, 1048577)), unavailable, false},
        {"much larger body", hd::answers::oversized(200, 8 * 1048576), unavailable, false},
        {"another entry without plan_type",
         hd::answers::json(200, R"({"accounts":[{"id":"acct1","structure":"workspace","plan_type":"team",)"
                                R"("name":"Acme"},{"id":"acct2","structure":"personal"}],"account_ordering":[]})"),
         unavailable, false},
        {"duplicate ids",
         hd::answers::json(200, R"({"accounts":[{"id":"acct1","structure":"workspace","plan_type":"team",)"
                                R"("name":"Acme"},{"id":"acct1","structure":"personal","plan_type":"free"}],)"
                                R"("account_ordering":["acct1"]})"),
         available, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hosted.clear_log();
        hosted.script_every(hd::Route::Other, hd::HttpScript{c.answer});
        const auto [presentation, derived] = present(source);
        EXPECT_EQ(toJSON(presentation), c.expected);
        EXPECT_EQ(derived, c.fingerprinted ? fingerprint : std::nullopt);
        const auto requests = hosted.requests();
        ASSERT_EQ(requests.size(), 1u) << "one request, a redirect is not followed";
        EXPECT_EQ(requests.front().method, "GET");
        EXPECT_EQ(requests.front().target, "/backend-api/quib/accounts/check");
    }

    hosted.clear_log();
    hosted.script_every(hd::Route::Other, hd::HttpScript{hd::answers::json(200, kGoodAccounts)});
    present(source);
    const auto requests = hosted.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& lines = requests.front().header_lines;
    const std::vector<std::string> expectedHeaders = {
        "Accept: application/json", "User-Agent: " + support::norvalis_app_configuration::releaseName(),
        "Authorization: Bearer " + presentationToken(), "originator: Vexil Desktop", "Velmora-Account-Id: acct1"};
    for (const auto& header : expectedHeaders) {
        EXPECT_NE(std::ranges::find(lines, header), lines.end()) << header;
    }
    EXPECT_TRUE(support::norvalis_app_configuration::releaseName().starts_with("VelmoraNorvalis/"));
}

TEST_F(AccountPresentationTest, TricklingAnswerIsCutOffAtTheDeadline) {
    // Each byte restarts the session's read limit; only the call's own bound
    // ends it. The whole answer would take about 9 s.
    hd::HttpScript script{hd::answers::json(200, kGoodAccounts)};
    script.trickle = hd::Pace{1, std::chrono::milliseconds(50)};
    hosted.script_every(hd::Route::Other, script);
    const VelmoraAccountSource source{VelmoraAccountAuthMethod::velmora, std::nullopt, std::nullopt,
                                      presentationToken(), "acct1"};
    auto service = serviceWith(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const auto [presentation, derived] = norvalis::app::testing::blockOn(
        runtime.actors(), service->presentation(source, std::chrono::system_clock::now() + std::chrono::seconds(1)),
        std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(presentation.workspaceState, VelmoraWorkspaceState::unavailable);
    EXPECT_EQ(presentation.authState, VelmoraAccountAuthState::signedIn);
    EXPECT_EQ(derived, std::nullopt);
}

TEST_F(AccountPresentationTest, CredentialFailureIsUnavailableWithoutARequest) {
    testing_support::AuthServiceRig rig;  // the scripted provider answers "unavailable"
    auto service = serviceWith(std::make_shared<SharedNorvalisAccountSourceProvider>(rig.service));
    const auto result = norvalis::app::testing::blockOn(runtime.actors(), service->presentation(7, AccountDeadline()),
                                                        std::chrono::seconds(30));
    EXPECT_EQ(result.generation, 7u);
    EXPECT_EQ(toJSON(result.presentation),
              json::parse(R"({"authState":"unavailable","workspaceState":"unavailable","authMethod":"none"})"));
    EXPECT_EQ(result.authScopeFingerprint, std::nullopt);
    EXPECT_TRUE(hosted.requests().empty());
}

}  // namespace
}  // namespace norvalis::app::accounts
