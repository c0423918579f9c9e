// The credential provider against the real core and the fake Vexil tool run
// as its child. Where a test needs what the core cannot produce (a scripted
// status or document) or must see the calls it received, single entries of
// the core's function table are replaced; the rest still reach the core.

#include "norvalis/app/core_auth_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core_bridge_fixture.hpp"

namespace norvalis::app {
namespace {

using bridge_testing::CoreBridgeFixture;
using Stage = CrashReportVelmoraNorvalisAuthStage;
using Category = CrashReportVelmoraNorvalisAuthCategory;
using AuthError = NativeVexilAuthenticationError;
using Functions = VelmoraNorvalisCoreBridge::CoreFunctions;

// Calls counted on the way to the real core (one test process per test).
std::atomic<int> providerTestOpens{0};
std::atomic<int> providerTestCloses{0};

uint32_t countingOpen(const uint8_t* executable, uint64_t executableLength, const uint8_t* home,
                      uint64_t homeLength, uint64_t* handle) noexcept {
    ++providerTestOpens;
    return ::auth_open(executable, executableLength, home, homeLength, handle);
}

uint32_t countingClose(uint64_t handle) noexcept {
    ++providerTestCloses;
    return ::auth_close(handle);
}

Functions countingOpenAndClose() {
    Functions functions;
    functions.auth_open = countingOpen;
    functions.auth_close = countingClose;
    return functions;
}

TEST(CoreAuthProvider, SupportsAppServerAsksTheCoreWithoutOpening) {
    CoreBridgeFixture f(countingOpenAndClose());
    EXPECT_TRUE(f.provider->supportsAppServer(f.vexil.executable(), f.vexil.home()));
    EXPECT_FALSE(f.provider->supportsAppServer("bin/vexil", f.vexil.home()));
    EXPECT_FALSE(f.provider->supportsAppServer("", f.vexil.home()));
    EXPECT_EQ(providerTestOpens.load(), 0);
}

// The first selection opens the manager; the same paths get the same handle,
// other paths are refused without a second open.
TEST(CoreAuthProvider, SelectExecutableOpensOnceForOnePairOfPaths) {
    CoreBridgeFixture f(countingOpenAndClose());
    const auto handle = f.selectExecutable();
    ASSERT_TRUE(handle.has_value());
    EXPECT_NE(*handle, 0u);
    EXPECT_EQ(f.selectExecutable(), handle);

    struct Row {
        const char* name;
        std::string executable;
        std::string home;
    };
    const std::vector<Row> rows = {
        {"another home", f.vexil.executable(), f.vexil.home() + "/other"},
        {"another executable", f.vexil.executable() + "2", f.vexil.home()},
        {"the same home with a trailing slash", f.vexil.executable(), f.vexil.home() + "/"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(f.provider->selectExecutable(row.executable, row.home),
                  std::unexpected(AuthError::accountChanged))
            << row.name;
    }
    EXPECT_EQ(providerTestOpens.load(), 1);
    EXPECT_TRUE(f.diagnostics.entries().empty());

    // The handle is the core's: it answers for the account.
    CoreResponse out{};
    EXPECT_EQ(::auth_account_lifecycle(*handle, &out), 0u);
    EXPECT_EQ(::auth_response_free(&out), 0u);
}

uint32_t openWithoutHandle(const uint8_t*, uint64_t, const uint8_t*, uint64_t, uint64_t* handle) noexcept {
    ++providerTestOpens;
    *handle = 0;
    return 0;
}

// A run of failed opens is reported once, with the category the core's status
// calls for; every attempt reaches the core again.
TEST(CoreAuthProvider, FailedOpensAreReportedOncePerRun) {
    Functions withoutHandle;
    withoutHandle.auth_open = openWithoutHandle;
    struct Row {
        const char* name;
        Functions functions;
        std::string executable;  // relative to nothing: the core checks it
        Category reported;
    };
    const std::vector<Row> rows = {
        {"an empty path (status 3)", countingOpenAndClose(), "", Category::invalidConfiguration},
        {"a relative path (status 9)", countingOpenAndClose(), "bin/vexil", Category::unavailable},
        {"status 0 with handle 0", withoutHandle, "/bin/true", Category::unavailable},
    };
    for (const auto& row : rows) {
        providerTestOpens = 0;
        CoreBridgeFixture f(row.functions);
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_EQ(f.provider->selectExecutable(row.executable, f.vexil.home()),
                      std::unexpected(AuthError::unavailable))
                << row.name;
        }
        EXPECT_EQ(providerTestOpens.load(), 3) << row.name;
        EXPECT_EQ(f.diagnostics.entries(), (std::vector<bridge_testing::RecordedAuthDiagnostics::Entry>{
                                               {Stage::configuration, row.reported}}))
            << row.name;
    }
}

// After failed opens the right paths still open, and other paths are then
// refused without another open.
TEST(CoreAuthProvider, OpenAfterFailuresThenOtherPathsAreRefused) {
    CoreBridgeFixture f(countingOpenAndClose());
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(f.provider->selectExecutable("", f.vexil.home()), std::unexpected(AuthError::unavailable));
    }
    ASSERT_TRUE(f.selectExecutable().has_value());
    EXPECT_EQ(f.provider->selectExecutable(f.vexil.executable(), f.vexil.home() + "-other"),
              std::unexpected(AuthError::accountChanged));
    EXPECT_EQ(providerTestOpens.load(), 4);
    EXPECT_EQ(f.diagnostics.entries().size(), 1u);
}

uint64_t refusedObserverHandle = 0;

uint32_t refusingSetObserver(uint64_t handle, AuthChangeObserver) noexcept {
    refusedObserverHandle = handle;
    return 2;
}

// A manager whose change observer cannot be attached is closed again and not
// kept; nothing is reported, and the next selection opens anew.
TEST(CoreAuthProvider, RefusedObserverClosesTheNewManager) {
    Functions functions = countingOpenAndClose();
    functions.auth_set_observer = refusingSetObserver;
    CoreBridgeFixture f(functions);
    EXPECT_EQ(f.selectExecutable(), std::unexpected(AuthError::unavailable));
    ASSERT_NE(refusedObserverHandle, 0u);
    EXPECT_EQ(providerTestCloses.load(), 1);
    CoreResponse out{};
    EXPECT_EQ(::auth_account_lifecycle(refusedObserverHandle, &out), 2u) << "the handle is closed";
    EXPECT_TRUE(f.diagnostics.entries().empty());
    EXPECT_EQ(f.selectExecutable(), std::unexpected(AuthError::unavailable));
    EXPECT_EQ(providerTestOpens.load(), 2);
}

}  // namespace
}  // namespace norvalis::app
