// The core's two callbacks reaching the credential providers through the
// observer registry. The callbacks are the ones the provider handed to the
// real core (caught on their way there); the real core also calls them
// itself when the fake Vexil tool signs in.

#include "credential_observer_registry.hpp"

#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core_bridge_fixture.hpp"

namespace norvalis::app::core_bridge {
namespace {

using bridge_testing::CoreBridgeFixture;
using Stage = observability::CrashReportVelmoraNorvalisAuthStage;
using Category = observability::CrashReportVelmoraNorvalisAuthCategory;
using Functions = velmora_norvalis_core_bridge::CoreFunctions;
using velmora_norvalis_core_bridge::CredentialObserverRegistry;

// The callbacks as the provider registered them with the core.
AuthChangeObserver registryTestChangeObserver = nullptr;
AuthDiagnosticObserver registryTestDiagnosticObserver = nullptr;

// The call goes on to the real function, so the core still registers the observer and makes its
// own calls. The variable is global: when a second fixture registers, its pointer replaces the
// first one.
uint32_t catchingSetObserver(uint64_t handle, AuthChangeObserver observer) noexcept {
    registryTestChangeObserver = observer;
    return ::auth_set_observer(handle, observer);
}

uint32_t catchingSetDiagnosticObserver(uint64_t handle, AuthDiagnosticObserver observer) noexcept {
    registryTestDiagnosticObserver = observer;
    return ::auth_set_diagnostic_observer(handle, observer);
}

// Two entries are replaced; the others stay as CoreFunctions sets them by default.
Functions catchingObservers() {
    Functions functions;
    functions.auth_set_observer = catchingSetObserver;
    functions.auth_set_diagnostic_observer = catchingSetDiagnosticObserver;
    return functions;
}

// What an account-change handler received.
class RecordedAccountChanges {
public:
    accounts::NativeVexilAuthentication::AccountChangeHandler handler() {
        // The handler holds a bare pointer to this recorder, so the recorder must be alive
        // whenever a change is delivered.
        return [this](std::uint64_t generation, bool flag) {
            std::lock_guard lock(mutex_);
            changes_.emplace_back(generation, flag);
        };
    }
    // Gives out a copy made under the lock, so a caller can compare it while further changes
    // arrive.
    std::vector<std::pair<std::uint64_t, bool>> changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, bool>> changes_;
};

TEST(CredentialObserverRegistry, TranslatesTheCoresStageAndCategoryNumbers) {
    // Stages run from 0 to 11. 12 is the first number past the table and 255 the largest a uint8_t
    // holds; both must give nullopt, not a Stage value that does not exist.
    const std::vector<std::tuple<std::uint8_t, std::optional<Stage>>> stages = {
        {0, Stage::configuration},
        {1, Stage::processLaunch},
        {2, Stage::initialize},
        {3, Stage::authStatus},
        {4, Stage::accountRead},
        {5, Stage::loginStatus},
        {6, Stage::credentialValidation},
        {7, Stage::executablePath},
        {8, Stage::executablePolicy},
        {9, Stage::executableIdentity},
        {10, Stage::homePath},
        {11, Stage::homePolicy},
        {12, std::nullopt},
        {255, std::nullopt},
    };
    for (const auto& [value, stage] : stages) {
        EXPECT_EQ(velmora_norvalis_core_bridge::authStageFromCore(value), stage) << int{value};
    }
    // Categories go one further than stages: 12 is still valid here and 13 is the first to give
    // nullopt.
    const std::vector<std::tuple<std::uint8_t, std::optional<Category>>> categories = {
        {0, Category::invalidConfiguration},
        {1, Category::executableChanged},
        {2, Category::processStartFailed},
        {3, Category::processOutputClosed},
        {4, Category::transport},
        {5, Category::timeout},
        {6, Category::malformedResponse},
        {7, Category::rpcRejected},
        {8, Category::missingCredential},
        {9, Category::invalidCredential},
        {10, Category::unavailable},
        {11, Category::processOutputClosedExitedSuccess},
        {12, Category::processOutputClosedExitedFailure},
        {13, std::nullopt},
        {255, std::nullopt},
    };
    for (const auto& [value, category] : categories) {
        EXPECT_EQ(velmora_norvalis_core_bridge::authCategoryFromCore(value), category) << int{value};
    }
}

// An open registers the provider under its handle; the shutdown removes it.
TEST(CredentialObserverRegistry, HoldsTheProviderWhileItsManagerIsOpen) {
    CoreBridgeFixture f;
    const auto handle = f.selectExecutable();
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(CredentialObserverRegistry::shared().lookup(*handle), f.provider);
    f.shutdown();
    EXPECT_EQ(CredentialObserverRegistry::shared().lookup(*handle), nullptr);
}

// The core's own change call after the first sign-in reaches the handler;
// before a handler is set a change goes nowhere; only the flag's lowest bit
// counts.
TEST(CredentialObserverRegistry, AccountChangesReachTheHandler) {
    CoreBridgeFixture f(catchingObservers());
    const auto handle = f.selectExecutable();
    ASSERT_TRUE(handle.has_value());
    ASSERT_NE(registryTestChangeObserver, nullptr);
    // This change is not kept for later: generation 7 does not appear in the list checked after
    // the sign-in, which holds {1, false} alone.
    registryTestChangeObserver(*handle, 7, 1);  // no handler yet

    RecordedAccountChanges changes;
    f.provider->setAccountChangeHandler(changes.handler());
    // The sign-in happens inside this call, so the handler has to be set before it to receive the
    // core's own change.
    ASSERT_TRUE(f.credential().has_value());
    EXPECT_EQ(changes.changes(), (std::vector<std::pair<std::uint64_t, bool>>{{1, false}}));

    // 2 is binary 10, so its lowest bit is clear and it arrives as false; 255 has the bit set and
    // arrives as true. A plain non-zero test would get 2 wrong.
    const std::vector<std::tuple<std::uint8_t, bool>> flags = {
        {0, false}, {1, true}, {2, false}, {3, true}, {255, true}};
    for (const auto& [flag, delivered] : flags) {
        // Adding 40 gives every call its own generation (40, 41, 42, 43, 295), so a dropped change
        // cannot pass by matching the entry before it.
        registryTestChangeObserver(*handle, 40 + flag, flag);
        EXPECT_EQ(changes.changes().back(), (std::pair<std::uint64_t, bool>{40u + flag, delivered})) << int{flag};
    }
    // One change from the sign-in and five from the loop make six, so nothing was delivered twice.
    EXPECT_EQ(changes.changes().size(), 1 + flags.size());
}

// A refused token makes the core report its stage and category, which arrive
// translated; values beyond the tables are dropped.
TEST(CredentialObserverRegistry, DiagnosticsReachTheHandlerTranslated) {
    CoreBridgeFixture f(catchingObservers(), nlohmann::json::array({norvalis::ffi::testing::vexil_unreadable_token()}));
    // The diagnostic comes from the core itself during this failed call and is already recorded
    // when the call returns; no callback has been made by the test yet.
    EXPECT_EQ(f.credential(), std::unexpected(accounts::NativeVexilAuthenticationError::invalidCredential));
    using Entry = bridge_testing::RecordedAuthDiagnostics::Entry;
    EXPECT_EQ(f.diagnostics.entries(),
              (std::vector<Entry>{{Stage::credentialValidation, Category::invalidCredential}}));

    // The direct calls below must name a handle the registry knows, and this one belongs to the
    // fixture's provider.
    const std::uint64_t handle = *f.selectExecutable();
    ASSERT_NE(registryTestDiagnosticObserver, nullptr);
    // Two of the four calls are dropped: (12, 0) has no stage and (0, 13) no category, and one
    // untranslated half is enough to lose the whole report. (0, 11) and (11, 12) arrive, the
    // latter being the highest valid number of each table.
    registryTestDiagnosticObserver(handle, 0, 11);
    registryTestDiagnosticObserver(handle, 12, 0);
    registryTestDiagnosticObserver(handle, 0, 13);
    registryTestDiagnosticObserver(handle, 11, 12);
    EXPECT_EQ(f.diagnostics.entries(),
              (std::vector<Entry>{{Stage::credentialValidation, Category::invalidCredential},
                                  {Stage::configuration, Category::processOutputClosedExitedSuccess},
                                  {Stage::homePolicy, Category::processOutputClosedExitedFailure}}));
}

// Each callback reaches the provider of its own handle only, and nothing once
// that provider has shut down or for a handle nobody opened.
TEST(CredentialObserverRegistry, TwoProvidersGetOnlyTheirOwnCallbacks) {
    CoreBridgeFixture first(catchingObservers());
    CoreBridgeFixture second(catchingObservers());
    RecordedAccountChanges firstChanges;
    RecordedAccountChanges secondChanges;
    first.provider->setAccountChangeHandler(firstChanges.handler());
    second.provider->setAccountChangeHandler(secondChanges.handler());
    const std::uint64_t firstHandle = *first.selectExecutable();
    const std::uint64_t secondHandle = *second.selectExecutable();
    ASSERT_NE(firstHandle, secondHandle);

    // The second fixture registered last, so both globals now hold its pointers. Calls for
    // firstHandle still reach the first provider because the callback finds its target by the
    // handle, not by who registered it.
    registryTestChangeObserver(firstHandle, 11, 0);
    registryTestChangeObserver(secondHandle, 22, 1);
    registryTestDiagnosticObserver(secondHandle, 1, 2);
    // The sum is larger than either handle, so it names neither of the two providers.
    registryTestChangeObserver(secondHandle + firstHandle + 1000, 33, 0);
    registryTestDiagnosticObserver(secondHandle + firstHandle + 1000, 1, 2);
    EXPECT_EQ(firstChanges.changes(), (std::vector<std::pair<std::uint64_t, bool>>{{11, false}}));
    EXPECT_EQ(secondChanges.changes(), (std::vector<std::pair<std::uint64_t, bool>>{{22, true}}));
    EXPECT_TRUE(first.diagnostics.entries().empty());
    EXPECT_EQ(second.diagnostics.entries().size(), 1u);

    // The handler and both recorders are still there after the shutdown, so unchanged counts mean
    // the calls were dropped on the way to them.
    second.shutdown();
    registryTestChangeObserver(secondHandle, 44, 0);
    registryTestDiagnosticObserver(secondHandle, 1, 2);
    EXPECT_EQ(secondChanges.changes().size(), 1u);
    EXPECT_EQ(second.diagnostics.entries().size(), 1u);
}

// A released provider is never reached, even before its entry goes.
TEST(CredentialObserverRegistry, ReleasedProviderIsNotReached) {
    runtime::Runtime runtime;
    auto provider = VelmoraNorvalisCoreAuthProvider::make(runtime.blocking(), nullptr);
    // No core manager was opened under this number. The test makes the entry by hand, which leaves
    // the provider's lifetime entirely to the pointer above.
    CredentialObserverRegistry::shared().registerProvider(987654321, provider);
    // A weak pointer watches the provider without prolonging its life; a shared copy here would
    // keep it alive past the reset.
    std::weak_ptr<VelmoraNorvalisCoreAuthProvider> weak = provider;
    provider.reset();
    EXPECT_TRUE(weak.expired()) << "the registry does not keep its providers alive";
    EXPECT_EQ(CredentialObserverRegistry::shared().lookup(987654321), nullptr);
    // The entry is still in the registry at this point, so both callbacks find the handle but no
    // provider behind it, and must return without using one.
    velmora_norvalis_core_bridge::CredentialObserverCallbacks::accountObserver(987654321, 1, 1);
    velmora_norvalis_core_bridge::CredentialObserverCallbacks::diagnosticObserver(987654321, 0, 0);
    // The registry is shared by the whole process, so the entry is taken out again for the tests
    // that follow.
    CredentialObserverRegistry::shared().unregisterProvider(987654321);
}

}  // namespace
}  // namespace norvalis::app::core_bridge
