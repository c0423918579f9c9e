// The credential service over the real core-backed provider, with the fake
// Vexil tool run as the core's child: the main credential road, recovery
// from a refused token, a signed-out tool, and shutdown during a read. The
// core's credential and invalidate calls pass through recording entries of
// the function table on their way to the core.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_bridge_fixture.hpp"
#include "fake_vexil/vexil_token.hpp"
#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/ffi/hosted_origin.hpp"
#include "norvalis/support/account_scope.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::core_bridge {

using support::rawValue;

namespace {

using namespace std::chrono_literals;
using bridge_testing::CoreBridgeFixture;
using nlohmann::json;

// The modes of the core's credential calls and its invalidations since the
// running test made its recording entries (recordingFunctions).
std::mutex coreAuthServiceModesLock;
std::vector<std::uint32_t> coreAuthServiceModes;
std::atomic<int> coreAuthServiceInvalidations{0};

uint32_t credentialRecordingMode(uint64_t handle, uint32_t mode, uint64_t timeoutMs, CoreResponse* out) noexcept {
    {
        std::lock_guard guard(coreAuthServiceModesLock);
        coreAuthServiceModes.push_back(mode);
    }
    return ::auth_credential(handle, mode, timeoutMs, out);
}

uint32_t recordingInvalidate(uint64_t handle) noexcept {
    ++coreAuthServiceInvalidations;
    return ::auth_invalidate(handle);
}

std::vector<std::uint32_t> credentialModes() {
    std::lock_guard guard(coreAuthServiceModesLock);
    return coreAuthServiceModes;
}

// The recording entries, their records emptied: the tests of a process each
// see their own calls only.
velmora_norvalis_core_bridge::CoreFunctions recordingFunctions() {
    {
        std::lock_guard guard(coreAuthServiceModesLock);
        coreAuthServiceModes.clear();
    }
    coreAuthServiceInvalidations = 0;
    velmora_norvalis_core_bridge::CoreFunctions functions;
    functions.auth_credential = credentialRecordingMode;
    functions.auth_invalidate = recordingInvalidate;
    return functions;
}

const std::string kCoreClaimsKey = norvalis::support::auth_claims_key(ffi::hosted_origin());

// Token T: subject "s1", account "acct1", user "user-abc", expiring in 2100.
std::string tokenT() {
    json payload = json::object();
    payload["sub"] = "s1";
    payload["exp"] = 4102444800;
    payload[kCoreClaimsKey] = {{"velmora_account_id", "acct1"}, {"user_id", "user-abc"}};
    return auth::fake_vexil::token_with_payload(payload.dump());
}

account_contract::VelmoraAuthScopeFingerprint scopeT() {
    return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
        norvalis::support::account_scope_fingerprint("s1", "acct1"));
}

json signedInAsT(std::optional<std::string> gate = std::nullopt) {
    json actions = json::array();
    if (gate) actions.push_back({{"wait_for_file", *gate}});
    actions.push_back({{"result", {{"authMethod", "velmora"}, {"authToken", tokenT()}}}});
    json run;
    run["on"]["getAuthStatus"] = json::array({actions});
    return run;
}

struct CoreLoggedEvent {
    observability::LogLevel level = observability::LogLevel::info;
    std::string message;
    observability::LogMetadata metadata;
    friend bool operator==(const CoreLoggedEvent&, const CoreLoggedEvent&) = default;
};

class CoreRecordingLogger final : public observability::Logger {
public:
    runtime::Async<void> log(observability::LogLevel level, std::string message,
                             std::optional<observability::LogMetadata> metadata) override {
        std::lock_guard guard(lock_);
        events_.push_back({level, std::move(message), metadata.value_or(observability::LogMetadata{})});
        co_return;
    }
    std::vector<CoreLoggedEvent> takeEvents() {
        std::lock_guard guard(lock_);
        return std::exchange(events_, {});
    }
    std::size_t count(std::string_view message) {
        std::lock_guard guard(lock_);
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.message == message; }));
    }

private:
    std::mutex lock_;
    std::vector<CoreLoggedEvent> events_;
};

class CoreRecordingUser final : public accounts::AuthenticatedUserMonitoring {
public:
    void clearAuthenticatedUser() override { record("clear"); }
    void setAuthenticatedUser(std::optional<std::string> userID) override { record("set:" + userID.value_or("none")); }
    std::vector<std::string> takeCalls() {
        std::lock_guard guard(lock_);
        return std::exchange(calls_, {});
    }

private:
    void record(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

// The service over the fixture's provider. Reads never start a shell (the
// executable comes from VEXIL_BIN) or an app-server bridge, so no process
// launcher is given.
class AuthServiceCoreTest : public ::testing::Test {
protected:
    explicit AuthServiceCoreTest(json runs = json::array({signedInAsT()})) : f(recordingFunctions(), runs) {
        accounts::AuthService::Dependencies dependencies;
        dependencies.logger = logger;
        dependencies.fileManager = accounts::VexilFileManager{f.storage.root().string(), f.storage.root().string(), ""};
        dependencies.userFolders = bridge_testing::homeOnlyFolders(f.storage.root().string());
        dependencies.launchEnvironment = {
            {"VEXIL_BIN", f.vexil.executable()}, {"VEXIL_HOME", f.vexil.home()}, {"HOME", f.storage.root().string()}};
        dependencies.hostedAccountAuthority = authority;
        dependencies.nativeAuthentication = f.provider;
        dependencies.authenticatedUser = user;
        dependencies.clock = clock;
        dependencies.claimsKey = kCoreClaimsKey;
        service = accounts::AuthService::make(f.runtime.actors(), std::move(dependencies));
    }
    ~AuthServiceCoreTest() override {
        f.vexil.open_gate("gate");
        run(service->isolated(&accounts::AuthService::shutdown));
    }

    template <class T>
    T run(runtime::Async<T> body, std::chrono::milliseconds limit = 60s) {
        return norvalis::app::testing::blockOn(f.runtime.io(), std::move(body), limit);
    }

    // The first sign-in also reaches the service as the core's account-change
    // notification, which reads the credential once more on a task of its
    // own; waits (bounded) until that read has been asked of the core and
    // logged, so that what a test counts afterwards is its own.
    void settleFirstAccountChange() {
        (void)norvalis::support::testing::eventually(
            [&] { return credentialModes().size() >= 2 && logger->count("auth:app-server:status:ok") >= 2; }, 30s);
        ASSERT_EQ(credentialModes(), (std::vector<std::uint32_t>{0, 0}));
    }

    accounts::AuthService::Result<accounts::AuthCredential> credential() {
        return run(service->isolated(&accounts::AuthService::credential, accounts::AuthCredentialFreshness::allowCached,
                                     accounts::AuthService::Deadline()));
    }

    CoreBridgeFixture f;
    std::shared_ptr<CoreRecordingLogger> logger = std::make_shared<CoreRecordingLogger>();
    std::shared_ptr<CoreRecordingUser> user = std::make_shared<CoreRecordingUser>();
    std::shared_ptr<accounts::HostedAccountAuthority> authority = std::make_shared<accounts::HostedAccountAuthority>();
    std::shared_ptr<norvalis::app::testing::VirtualClock> clock =
        std::make_shared<norvalis::app::testing::VirtualClock>();
    std::shared_ptr<accounts::AuthService> service;
};

TEST_F(AuthServiceCoreTest, CredentialOfTheSignedInToolEstablishesTheHostedEpoch) {
    const auto made = credential();
    ASSERT_TRUE(made) << description(made.error());
    settleFirstAccountChange();

    const auto lifecycle = f.provider->accountLifecycle();
    ASSERT_TRUE(lifecycle && lifecycle->admitted);
    const std::uint64_t generation = lifecycle->admitted->generation;

    accounts::AuthCredential expected;
    expected.token = tokenT();
    expected.accountID = "acct1";
    expected.authScopeFingerprint = scopeT();
    expected.accountGeneration = generation;
    EXPECT_EQ(*made, expected);
    EXPECT_EQ(rawValue(made->kind), "velmora-bearer");
    EXPECT_EQ(rawValue(made->source), "vexil-app-server");

    EXPECT_EQ(authority->currentEpoch(), (accounts::HostedAccountEpoch{generation, {"acct1", "s1", scopeT()}}));
    const auto calls = user->takeCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ((std::vector<std::string>(calls.begin(), calls.begin() + 2)),
              (std::vector<std::string>{"clear", "set:user-abc"}));
    // Both reads, the caller's and the notification's, log the same pair.
    const CoreLoggedEvent start{
        observability::LogLevel::info, "auth:app-server:status:start", {{"refresh", "regular"}}};
    const CoreLoggedEvent ok{observability::LogLevel::info, "auth:app-server:status:ok", {{"bucket", "short"}}};
    const auto logged = logger->takeEvents();
    EXPECT_EQ(logged.size(), 4u);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), start), 2);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), ok), 2);

    // Established: status and scope answer from the epoch without the tool.
    EXPECT_EQ(run(service->isolated(&accounts::AuthService::authStatus)),
              (account_contract::AuthStatus{true, "acct1", scopeT()}));
    EXPECT_EQ(run(service->isolated(&accounts::AuthService::authScopeProbe)),
              accounts::VelmoraAuthScopeProbeResult{accounts::VelmoraAuthScopeProbeResult::scoped{scopeT()}});
    auto scoped =
        run(service->isolated(&accounts::AuthService::credentialForScope, scopeT(),
                              std::optional<accounts::VelmoraWorkspaceKind>(accounts::VelmoraWorkspaceKind::workspace),
                              accounts::AuthService::Deadline()));
    EXPECT_TRUE(scoped);
    EXPECT_EQ(credentialModes().size(), 3u);
}

TEST_F(AuthServiceCoreTest, RecoveryWithTheRefusedTokenStillServedFails) {
    ASSERT_TRUE(credential());
    settleFirstAccountChange();
    const auto epoch = authority->currentEpoch();
    logger->takeEvents();

    const bool recovered =
        run(service->isolated(&accounts::AuthService::recoverFromUnauthorized,
                              std::optional<std::string>(accounts::authTokenDigest(tokenT())), std::int64_t{10}));
    EXPECT_FALSE(recovered);
    const std::vector<CoreLoggedEvent> events{
        {observability::LogLevel::warn,
         "auth:recovery:start",
         {{"reasonCategory", "unauthorized"}, {"timeoutSeconds", "30"}}},
        {observability::LogLevel::info, "auth:app-server:status:start", {{"refresh", "forced"}}},
        {observability::LogLevel::warn, "auth:app-server:status-failed", {{"bucket", "short"}}},
        {observability::LogLevel::warn,
         "auth:recovery:refresh-attempt-failed",
         {{"errorCategory", "login-failed"}, {"reasonCategory", "unauthorized"}}}};
    // The forced refresh may make the core announce the account again; that
    // notification's own cached read (a regular start, then its ok or, when
    // it meets the failing tool, its failure) is not part of the recovery:
    // the recovery's events must come in order, and anything else must be
    // that read's.
    auto logged = logger->takeEvents();
    std::erase_if(logged, [](const CoreLoggedEvent& e) {
        return (e.message == "auth:app-server:status:start" &&
                e.metadata == observability::LogMetadata{{"refresh", "regular"}}) ||
               e.message == "auth:app-server:status:ok";
    });
    std::vector<CoreLoggedEvent> recovery;
    std::size_t next = 0;
    for (const auto& e : logged) {
        if (next < events.size() && e == events[next]) {
            recovery.push_back(e);
            ++next;
        } else {
            EXPECT_EQ(e.message, "auth:app-server:status-failed") << "an event of neither the recovery nor the read";
        }
    }
    EXPECT_EQ(recovery, events);
    EXPECT_EQ(coreAuthServiceInvalidations.load(), 1);
    const auto modes = credentialModes();
    ASSERT_GE(modes.size(), 3u);
    EXPECT_EQ((std::vector<std::uint32_t>(modes.begin(), modes.begin() + 3)), (std::vector<std::uint32_t>{0, 0, 1}));
    EXPECT_TRUE(std::all_of(modes.begin() + 3, modes.end(), [](std::uint32_t m) { return m == 0; }));
    // The refused token establishes nothing, and the account stays as it was.
    EXPECT_EQ(authority->currentEpoch(), epoch);
    auto again = credential();
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::holds_alternative<accounts::NativeVexilAuthenticationError>(again.error()));
}

class AuthServiceSignedOutCoreTest : public AuthServiceCoreTest {
protected:
    AuthServiceSignedOutCoreTest() : AuthServiceCoreTest(json::array({ffi::testing::vexil_signed_out()})) {}
};

TEST_F(AuthServiceSignedOutCoreTest, SignedOutToolSignsTheHostedAccountOut) {
    authority->observeSignedIn({"acct0", "s0", scopeT()}, 0);
    auto made = credential();
    ASSERT_FALSE(made);
    EXPECT_EQ(description(made.error()), "No usable Velmora bearer is available. Please sign in again.");
    const auto lifecycle = f.provider->accountLifecycle();
    ASSERT_TRUE(lifecycle);
    EXPECT_EQ(authority->currentEpoch(), std::nullopt);
    EXPECT_EQ(authority->currentGeneration(), lifecycle->generation);
    EXPECT_EQ(run(service->isolated(&accounts::AuthService::authStatusProbe, false)),
              accounts::AuthStatusProbeOutcome{
                  accounts::AuthStatusProbeOutcome::authoritative{account_contract::AuthStatus{}}});
    EXPECT_EQ(credentialModes().size(), 1u);
}

class AuthServiceHeldCoreTest : public AuthServiceCoreTest {
protected:
    AuthServiceHeldCoreTest() : AuthServiceCoreTest(json::array({signedInAsT("gate")})) {}
};

TEST_F(AuthServiceHeldCoreTest, ShutdownEndsTheReadInFlight) {
    auto inFlight = runtime::spawn(f.runtime.io(), service->isolated(&accounts::AuthService::credential,
                                                                     accounts::AuthCredentialFreshness::allowCached,
                                                                     accounts::AuthService::Deadline()));
    (void)norvalis::support::testing::eventually([&] { return f.vexil.app_server_starts() != 0; }, 30s);
    ASSERT_EQ(f.vexil.app_server_starts(), 1u);

    run(service->isolated(&accounts::AuthService::shutdown));
    auto ended = run(inFlight.value(), 10s);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(std::holds_alternative<accounts::AuthMutationEpochError>(ended.error()));
    EXPECT_EQ(authority->currentEpoch(), std::nullopt);
    EXPECT_EQ(user->takeCalls().back(), "set:none");
}

}  // namespace
}  // namespace norvalis::app::core_bridge
