// The credential provider against the real core and the fake Vexil tool run
// as its child. Where a test needs what the core cannot produce (a scripted
// status or document) or must see the calls it received, single entries of
// the core's function table are replaced; the rest still reach the core.

#include "norvalis/app/core_bridge/core_auth_provider.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core_bridge_fixture.hpp"
#include "norvalis/app/fakes/fake_crash_report_client.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/account_scope.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::core_bridge {
namespace {

using bridge_testing::CoreBridgeFixture;
using bridge_testing::CoreBridgeStorage;
using Stage = observability::CrashReportVelmoraNorvalisAuthStage;
using Category = observability::CrashReportVelmoraNorvalisAuthCategory;
using AuthError = accounts::NativeVexilAuthenticationError;
using Functions = velmora_norvalis_core_bridge::CoreFunctions;

// Calls counted on the way to the real core.
std::atomic<int> providerTestOpens{0};
// The function table holds plain functions without a context argument, so what they count lives at
// namespace scope. Tests therefore share these counters and start them afresh.
std::atomic<int> providerTestCloses{0};

// Counts before forwarding, so an open that the core refuses is counted like one that succeeds.
// The leading :: selects the core's own entry point.
uint32_t countingOpen(const uint8_t* executable, uint64_t executableLength, const uint8_t* home, uint64_t homeLength,
                      uint64_t* handle) noexcept {
    ++providerTestOpens;
    return ::auth_open(executable, executableLength, home, homeLength, handle);
}

// Forwards the core's status unchanged; the count tells how often the provider asked, not how
// often a close succeeded.
uint32_t countingClose(uint64_t handle) noexcept {
    ++providerTestCloses;
    return ::auth_close(handle);
}

// Also starts the counts afresh.
Functions countingOpenAndClose() {
    providerTestOpens = 0;
    providerTestCloses = 0;
    // Only the entries assigned below differ from a default table; the others go on reaching the
    // core.
    Functions functions;
    functions.auth_open = countingOpen;
    functions.auth_close = countingClose;
    return functions;
}

TEST(CoreAuthProvider, SupportsAppServerAsksTheCoreWithoutOpening) {
    CoreBridgeFixture f(countingOpenAndClose());
    EXPECT_TRUE(f.provider->supportsAppServer(f.vexil.executable(), f.vexil.home()));
    // A relative path and an empty one are turned down with a plain false, and the count at the
    // end shows that not even the accepted paths caused an open.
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
    // Compares the whole result, so the second selection must succeed and return the very same
    // handle.
    EXPECT_EQ(f.selectExecutable(), handle);

    struct Row {
        const char* name;
        std::string executable;
        std::string home;
    };
    // Each row differs from the opened pair in one path only. The paths are compared as given: a
    // trailing slash alone already makes the home a different one.
    const std::vector<Row> rows = {
        {"another home", f.vexil.executable(), f.vexil.home() + "/other"},
        {"another executable", f.vexil.executable() + "2", f.vexil.home()},
        {"the same home with a trailing slash", f.vexil.executable(), f.vexil.home() + "/"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(f.provider->selectExecutable(row.executable, row.home), std::unexpected(AuthError::accountChanged))
            << row.name;
    }
    EXPECT_EQ(providerTestOpens.load(), 1);
    // Being refused for other paths is no failed open, so it leaves no diagnostic entry.
    EXPECT_TRUE(f.diagnostics.entries().empty());

    // The handle is the core's: it answers for the account.
    CoreResponse out{};
    EXPECT_EQ(::auth_account_lifecycle(*handle, &out), 0u);
    // This test called the core directly, so it also has to give the buffer back itself.
    EXPECT_EQ(::auth_response_free(&out), 0u);
}

// Stands for an open that claims success but yields no manager. The provider must not take status
// 0 as proof and keep handle 0.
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
    // The empty path makes the core answer status 3, reported as invalid configuration. The
    // relative path gives status 9 and the missing handle status 0, both reported as unavailable.
    const std::vector<Row> rows = {
        {"an empty path (status 3)", countingOpenAndClose(), "", Category::invalidConfiguration},
        {"a relative path (status 9)", countingOpenAndClose(), "bin/vexil", Category::unavailable},
        {"status 0 with handle 0", withoutHandle, "/bin/true", Category::unavailable},
    };
    for (const auto& row : rows) {
        // Building the rows has already reset the counts, but each row adds three opens, so they
        // are zeroed again for every one.
        providerTestOpens = 0;
        providerTestCloses = 0;
        CoreBridgeFixture f(row.functions);
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The caller gets the same error for all three rows; the finer category goes only to
            // the diagnostics.
            EXPECT_EQ(f.provider->selectExecutable(row.executable, f.vexil.home()),
                      std::unexpected(AuthError::unavailable))
                << row.name;
        }
        EXPECT_EQ(providerTestOpens.load(), 3) << row.name;
        // The whole list is compared, so the second and third failed attempt must not have added
        // entries of their own.
        EXPECT_EQ(f.diagnostics.entries(),
                  (std::vector<bridge_testing::RecordedAuthDiagnostics::Entry>{{Stage::configuration, row.reported}}))
            << row.name;
    }
}

// After failed opens the right paths still open, and other paths are then
// refused without another open.
TEST(CoreAuthProvider, OpenAfterFailuresThenOtherPathsAreRefused) {
    CoreBridgeFixture f(countingOpenAndClose());
    for (int attempt = 0; attempt < 3; ++attempt) {
        // An empty path never binds the provider to a pair of paths, so the valid pair below can
        // still be chosen.
        EXPECT_EQ(f.provider->selectExecutable("", f.vexil.home()), std::unexpected(AuthError::unavailable));
    }
    ASSERT_TRUE(f.selectExecutable().has_value());
    EXPECT_EQ(f.provider->selectExecutable(f.vexil.executable(), f.vexil.home() + "-other"),
              std::unexpected(AuthError::accountChanged));
    // Three failed opens and one that succeeded. The refused selection after them adds none.
    EXPECT_EQ(providerTestOpens.load(), 4);
    EXPECT_EQ(f.diagnostics.entries().size(), 1u);
}

// Keeps the handle of a manager that the provider opened but never returned, so the test can ask
// the core what became of it.
uint64_t refusedObserverHandle = 0;

// Does not forward to the core, so no observer is attached there. Any later sign of the manager
// would come from the provider having kept it.
uint32_t refusingSetObserver(uint64_t handle, AuthChangeObserver) noexcept {
    refusedObserverHandle = handle;
    return 2;
}

// A manager whose change observer cannot be attached is closed again and not
// kept; nothing is reported, and the next selection opens anew.
TEST(CoreAuthProvider, RefusedObserverClosesTheNewManager) {
    Functions functions = countingOpenAndClose();
    functions.auth_set_observer = refusingSetObserver;
    // Zeroed first, so that the non-zero check below proves this test's open reached the observer
    // entry.
    refusedObserverHandle = 0;
    CoreBridgeFixture f(functions);
    EXPECT_EQ(f.selectExecutable(), std::unexpected(AuthError::unavailable));
    ASSERT_NE(refusedObserverHandle, 0u);
    EXPECT_EQ(providerTestCloses.load(), 1);
    CoreResponse out{};
    // Status 2 comes from the real core, which no longer knows this handle. It is not the 2
    // returned by the replaced observer entry.
    EXPECT_EQ(::auth_account_lifecycle(refusedObserverHandle, &out), 2u) << "the handle is closed";
    EXPECT_TRUE(f.diagnostics.entries().empty());
    EXPECT_EQ(f.selectExecutable(), std::unexpected(AuthError::unavailable));
    // The second selection opened again instead of reusing the first manager, so nothing of the
    // failed attempt was kept.
    EXPECT_EQ(providerTestOpens.load(), 2);
}

std::atomic<int> providerTestFrees{0};
// Guards the list below: credential requests may run at the same time on other threads, and a
// vector cannot be appended to concurrently.
std::mutex providerTestCallsMutex;
std::vector<std::tuple<std::uint32_t, std::uint64_t>> providerTestCredentialCalls;  // (mode, timeout ms)

// Counts one release for each call, whatever the buffer holds. Tests compare it with the number of
// answers received.
uint32_t countingFree(CoreResponse* buffer) noexcept {
    ++providerTestFrees;
    return ::auth_response_free(buffer);
}

uint32_t credentialRecordingModeAndTimeout(uint64_t handle, uint32_t mode, uint64_t timeout,
                                           CoreResponse* out) noexcept {
    {
        // The lock ends with this inner block, before the core is called. Held any longer, it
        // would make concurrent requests wait for each other and hide how the provider runs them.
        std::lock_guard lock(providerTestCallsMutex);
        providerTestCredentialCalls.emplace_back(mode, timeout);
    }
    return ::auth_credential(handle, mode, timeout, out);
}

// The real core with its opens, closes, releases and credential requests observed. It clears the
// shared records without the lock, so it has to be called before any provider can be sending
// requests.
Functions observedCore() {
    providerTestFrees = 0;
    providerTestCredentialCalls.clear();
    Functions functions = countingOpenAndClose();
    functions.auth_response_free = countingFree;
    functions.auth_credential = credentialRecordingModeAndTimeout;
    return functions;
}

// Computes the fingerprint the core should give for test account n, with the subject first and the
// account second: expectedScope(1) is built from "user-1" and "acct-1". The result is dereferenced
// directly, so an invalid fingerprint is not handled.
account_contract::VelmoraAuthScopeFingerprint expectedScope(int n) {
    const std::string number = std::to_string(n);
    return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
        norvalis::support::account_scope_fingerprint("user-" + number, "acct-" + number));
}

// The first credential is the fake tool's token with the core's generations;
// the buffer goes back to the core once. Concurrent requests share the one
// manager.
TEST(CoreAuthProvider, FirstCredentialIsTheToolsToken) {
    CoreBridgeFixture f(observedCore());
    const auto credential = f.credential();
    ASSERT_TRUE(credential.has_value());
    // The last two values are the credential and the account generation, both 1 after the first
    // exchange.
    EXPECT_EQ(*credential, (accounts::NativeVexilAuthObservation{norvalis::ffi::testing::vexil_token(1), "acct-1",
                                                                 "user-1", expectedScope(1), 1, 1}));
    EXPECT_EQ(providerTestFrees.load(), 1);

    // Both requests are started before either is waited for, so they can overlap. They differ in
    // the bypass flag and still have to give the same credential.
    auto first = runtime::spawn(f.runtime.actors(),
                                f.provider->credential(f.vexil.executable(), f.vexil.home(), false, false, 10));
    auto second = runtime::spawn(f.runtime.actors(),
                                 f.provider->credential(f.vexil.executable(), f.vexil.home(), false, true, 10));
    EXPECT_EQ(norvalis::app::testing::blockOn(f.runtime.actors(), first.value()), credential);
    EXPECT_EQ(norvalis::app::testing::blockOn(f.runtime.actors(), second.value()), credential);
    EXPECT_EQ(providerTestOpens.load(), 1);
    // One buffer from the first request and one from each of the two concurrent ones. They share
    // the manager but not their answers.
    EXPECT_EQ(providerTestFrees.load(), 3);
}

// After each exchange the screening handler hears, from the core's thread,
// the rule that refused the tool's files, or none once they pass.
TEST(CoreAuthProvider, TheScreeningHandlerHearsWhichRuleRefusedTheTool) {
    using Rule = accounts::VexilToolScreeningRule;
    CoreBridgeFixture f;
    // The handler runs on the core's thread while the test reads the list on its own, so both
    // sides take this lock.
    std::mutex mutex;
    std::vector<std::optional<Rule>> heard;
    f.provider->setScreeningHandler([&](std::optional<Rule> rule) {
        std::lock_guard lock(mutex);
        heard.push_back(rule);
    });
    // Kept in named strings because the steps below hold pointers from c_str(), which need these
    // objects alive for the whole loop.
    const std::string executable = f.vexil.executable();
    const std::string folder = std::filesystem::path(executable).parent_path().string();
    const std::string credentialFile = (std::filesystem::path(f.vexil.home()) / "auth.json").string();
    // The file has to exist for the last two steps, whose chmod would fail without it.
    std::ofstream(credentialFile) << "{}";
    struct Step {
        const char* path;
        mode_t mode;
        std::optional<Rule> rule;
    };
    // Each refusing mode is followed by a step that repairs the same path, so one rule at a time
    // is broken. In 0757 only others may write, while 0777 and 0666 let the group write too.
    const Step steps[] = {
        {executable.c_str(), 0757, Rule::writableByGroupOrOthers},
        {executable.c_str(), 0755, std::nullopt},
        {folder.c_str(), 0777, Rule::folderWritableByGroupOrOthers},
        {folder.c_str(), 0700, std::nullopt},
        {credentialFile.c_str(), 0666, Rule::credentialFileWritableByGroupOrOthers},
        {credentialFile.c_str(), 0600, std::nullopt},
    };
    for (const auto& step : steps) {
        // The mode is printed in decimal in a failure message: 0757 appears as 495.
        SCOPED_TRACE(step.path + std::string(" ") + std::to_string(step.mode));
        ASSERT_EQ(::chmod(step.path, step.mode), 0);
        // The refresh is forced so that a credential from an earlier step cannot answer without
        // the files being looked at. It must succeed exactly when the step names no rule.
        EXPECT_EQ(f.credential(true).has_value(), !step.rule);
        std::lock_guard lock(mutex);
        // Takes the list and leaves it empty for the next step. Exactly one call is expected for
        // each exchange, and a passing one is heard as an empty value, not as silence.
        EXPECT_EQ(std::exchange(heard, {}), std::vector<std::optional<Rule>>{step.rule});
    }
    // The handler refers to the mutex and the list, which were declared after the fixture and so
    // are destroyed before it. Removing it here keeps a late call from reaching them.
    f.provider->setScreeningHandler(nullptr);
}

// What the core is asked: the mode from the two flags, the timeout in
// milliseconds from whole seconds (at least one, saturating).
TEST(CoreAuthProvider, CredentialModeAndTimeoutSentToTheCore) {
    CoreBridgeFixture f(observedCore());
    struct Row {
        bool forceRefresh;
        bool bypassCache;
        std::int64_t timeoutSeconds;
        std::uint32_t mode;
        std::uint64_t milliseconds;
    };
    // With both flags set the forced refresh wins, giving mode 1. Zero and -5 seconds are raised
    // to one second, so 1000 ms. The largest 64-bit second count would overflow when multiplied by
    // 1000 and becomes the largest unsigned value instead.
    const std::vector<Row> rows = {
        {false, false, 0, 0, 1000},
        {false, false, -5, 0, 1000},
        {false, false, 30, 0, 30000},
        {false, true, 1, 2, 1000},
        {true, false, 2, 1, 2000},
        {true, true, 30, 1, 30000},
        {false, false, std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& row : rows) {
        const auto credential = f.credential(row.forceRefresh, row.bypassCache, row.timeoutSeconds);
        EXPECT_TRUE(credential.has_value()) << row.timeoutSeconds;
        std::lock_guard lock(providerTestCallsMutex);
        ASSERT_FALSE(providerTestCredentialCalls.empty());
        // The newest record belongs to this row, because the request above has finished and no
        // other is running.
        EXPECT_EQ(providerTestCredentialCalls.back(), std::make_tuple(row.mode, row.milliseconds))
            << row.forceRefresh << row.bypassCache << " " << row.timeoutSeconds;
    }
}

// The signed-in account changes from acct-1 to acct-2: the core keeps the old
// one for cleanup, which is claimed and completed through the provider.
TEST(CoreAuthProvider, AccountChangeLeavesACleanupToClaim) {
    // The two scripted sign-ins are used in order: the first exchange sees account 1, and the next
    // one sees account 2.
    CoreBridgeFixture f(observedCore(), nlohmann::json::array({norvalis::ffi::testing::vexil_signed_in(1),
                                                               norvalis::ffi::testing::vexil_signed_in(2)}));
    ASSERT_TRUE(f.credential().has_value());
    const auto lifecycleBefore = f.provider->accountLifecycle();
    ASSERT_TRUE(lifecycleBefore.has_value());
    EXPECT_EQ(lifecycleBefore->observed, (accounts::HostedAccountEpoch{1, {"acct-1", "user-1", expectedScope(1)}}));
    EXPECT_EQ(lifecycleBefore->admitted, lifecycleBefore->observed);
    const auto nothingClaimed = f.provider->claimAccountCleanup();
    ASSERT_TRUE(nothingClaimed.has_value());
    // Two levels again: the claim itself succeeds, but there is nothing in it while no account has
    // been replaced.
    EXPECT_FALSE(nothingClaimed->has_value());

    f.provider->invalidateCredential();
    // Dropping the cached credential and forcing a refresh brings about the second exchange, in
    // which the tool reports the other account.
    const auto changed = f.credential(true);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->accountID, "acct-2");
    EXPECT_EQ(changed->scopeFingerprint, expectedScope(2));
    // The account generation moves from 1 to 2 because the identity changed.
    EXPECT_EQ(changed->accountGeneration, 2u);

    const auto lifecycle = f.provider->accountLifecycle();
    ASSERT_TRUE(lifecycle.has_value());
    ASSERT_TRUE(lifecycle->observed.has_value());
    EXPECT_EQ(lifecycle->observed->identity, (accounts::HostedAccountIdentity{"acct-2", "user-2", expectedScope(2)}));
    ASSERT_TRUE(lifecycle->nextRevocation.has_value());
    EXPECT_EQ(lifecycle->nextRevocation->identity.accountID, "acct-1");
    // The replaced account is the one waiting: acct-1 is next to be revoked, while acct-2 is the
    // one now observed.
    EXPECT_EQ(lifecycle->pendingRevocations, 1);

    const auto claim = f.provider->claimAccountCleanup();
    ASSERT_TRUE(claim.has_value());
    ASSERT_TRUE(claim->has_value());
    EXPECT_EQ((*claim)->revoked, *lifecycle->nextRevocation);
    EXPECT_EQ((*claim)->attempt, 1u);
    // Tried before the real completion: a generation one too high does not match the claim and is
    // refused. The cleanup stays claimed, so the matching call below still succeeds.
    EXPECT_EQ(f.provider->completeAccountCleanup((*claim)->revoked.generation + 1, 1,
                                                 accounts::NativeVexilAccountCleanupResult::completed),
              std::unexpected(AuthError::accountChanged));
    EXPECT_TRUE(f.provider
                    ->completeAccountCleanup((*claim)->revoked.generation, (*claim)->attempt,
                                             accounts::NativeVexilAccountCleanupResult::completed)
                    .has_value());
    // Completing the cleanup with its own generation and attempt number removes it from the
    // pending ones.
    EXPECT_EQ(f.provider->accountLifecycle()->pendingRevocations, 0);
}

// Scripted answers of the core: a document it could not produce, or a
// status; each filled buffer is given back once, a failed call frees nothing.
std::string providerTestDocument;
std::uint32_t providerTestStatus = 0;
// Selects the case in which the core reports success but leaves the pointer null.
bool providerTestNullBuffer = false;

uint32_t scriptedAnswer(CoreResponse* out) noexcept {
    *out = CoreResponse{};
    // Returns before allocating, so the response stays as cleared above. With the null-buffer flag
    // the status is 0 and only the missing pointer tells the provider that there is no document.
    if (providerTestStatus != 0 || providerTestNullBuffer) return providerTestStatus;
    // One byte more than the document, so capacity and length differ and an empty document still
    // comes with a real pointer. Only the first len bytes are filled in.
    auto* bytes = new std::uint8_t[providerTestDocument.size() + 1];
    std::memcpy(bytes, providerTestDocument.data(), providerTestDocument.size());
    out->ptr = bytes;
    out->len = providerTestDocument.size();
    out->cap = providerTestDocument.size() + 1;
    return 0;
}

// Handle, mode and timeout are ignored. The three entries share one script, so a document set by a
// test goes to whichever of them is called next.
uint32_t scriptedCredential(uint64_t, uint32_t, uint64_t, CoreResponse* out) noexcept { return scriptedAnswer(out); }
uint32_t scriptedLifecycle(uint64_t, CoreResponse* out) noexcept { return scriptedAnswer(out); }
uint32_t scriptedClaim(uint64_t, CoreResponse* out) noexcept { return scriptedAnswer(out); }

uint32_t scriptedFree(CoreResponse* buffer) noexcept {
    ++providerTestFrees;
    // Matches the new[] in scriptedAnswer(). Such a buffer must not go to the core's own release
    // function, which did not allocate it. Deleting a null pointer does nothing, so the
    // null-buffer row only adds to the count.
    delete[] buffer->ptr;
    *buffer = CoreResponse{};
    return 0;
}

Functions scriptedCore() {
    providerTestDocument.clear();
    providerTestStatus = 0;
    providerTestNullBuffer = false;
    // observedCore() sets its own credential and release entries, so it comes first and the
    // scripted ones replace them afterwards. Opening and closing still reach the real core, which
    // means a manager exists behind the scripted answers.
    Functions functions = observedCore();
    functions.auth_credential = scriptedCredential;
    functions.auth_account_lifecycle = scriptedLifecycle;
    functions.auth_claim_account_cleanup = scriptedClaim;
    functions.auth_response_free = scriptedFree;
    return functions;
}

std::string scopeText(int n) { return expectedScope(n).rawValue(); }

// The key of the account can be changed to produce a document with one misspelt name. The
// generations 4 and 3 differ so that swapping them would be noticed.
std::string credentialDocument(const std::string& scope, const std::string& accountKey = "accountId") {
    nlohmann::ordered_json document;
    document["bearer"] = "token";
    document[accountKey] = "acct-1";
    document["subject"] = "user-1";
    document["scopeFingerprint"] = scope;
    document["credentialGeneration"] = 4;
    document["accountGeneration"] = 3;
    // One millisecond after the epoch, long past. The document is accepted all the same, so the
    // provider does not turn a credential down over this value.
    document["expiresAtUnixMs"] = 1;
    return document.dump();
}

// The document padded to `size` bytes with an unknown key.
std::string paddedTo(std::string document, std::size_t size) {
    // The opening is 12 bytes and the closing quote and comma are 2 more, so fixed is 14. With a
    // document of D bytes after its brace, the padding is size - 14 - D and the total comes to
    // exactly size. A size below 14 + D would wrap around.
    const std::string head = R"({"padding":")";
    const std::size_t fixed = head.size() + 2;  // the closing quote and comma
    // Drops the opening brace, since the padded head already supplies one.
    document.erase(0, 1);
    return head + std::string(size - fixed - document.size(), 'x') + "\"," + document;
}

std::string upperCaseScope() {
    std::string scope = scopeText(1);
    // The first three characters keep their case. Only the rest is raised, so the text differs
    // from a valid fingerprint in nothing but the case of its letters.
    for (std::size_t i = 3; i < scope.size(); ++i) scope[i] = static_cast<char>(std::toupper(scope[i]));
    return scope;
}

TEST(CoreAuthProvider, ScriptedCredentialDocumentsAndStatuses) {
    struct Row {
        const char* name;
        std::string document;
        std::uint32_t status;
        bool nullBuffer;
        std::optional<AuthError> error;  // nothing: accepted
        int frees;
    };
    const std::string valid = credentialDocument(scopeText(1));
    // 98,304 bytes is the largest document accepted and one byte more is refused, although both
    // hold the same valid fields. Statuses 6, 7, 8 and 10 have errors of their own; 2, 9, 11 and
    // 12 all become unavailable.
    const std::vector<Row> rows = {
        {"a valid document", valid, 0, false, std::nullopt, 1},
        {"98,304 bytes", paddedTo(valid, 98304), 0, false, std::nullopt, 1},
        {"98,305 bytes", paddedTo(valid, 98305), 0, false, AuthError::invalidCredential, 1},
        {"0 bytes", "", 0, false, AuthError::invalidCredential, 1},
        {"a null buffer", "", 0, true, AuthError::invalidCredential, 1},
        {"upper-case hex in the fingerprint", credentialDocument(upperCaseScope()), 0, false,
         AuthError::invalidCredential, 1},
        {"the key accountID", credentialDocument(scopeText(1), "accountID"), 0, false, AuthError::invalidCredential, 1},
        {"not JSON", "{", 0, false, AuthError::invalidCredential, 1},
        {"a repeated key", R"({"bearer":"a","bearer":"b"})", 0, false, AuthError::invalidCredential, 1},
        {"status 6", "", 6, false, AuthError::signedOut, 0},
        {"status 7", "", 7, false, AuthError::invalidCredential, 0},
        {"status 8", "", 8, false, AuthError::accountChanged, 0},
        {"status 9", "", 9, false, AuthError::unavailable, 0},
        {"status 10", "", 10, false, AuthError::timeout, 0},
        {"status 11 (closed)", "", 11, false, AuthError::unavailable, 0},
        {"status 12", "", 12, false, AuthError::unavailable, 0},
        {"status 2", "", 2, false, AuthError::unavailable, 0},
    };
    // One provider serves all rows, so an error in one row must not keep the next from being
    // answered.
    CoreBridgeFixture f(scriptedCore());
    for (const auto& row : rows) {
        // The script is changed between requests only: each credential call has finished before
        // the next row is set up.
        providerTestDocument = row.document;
        providerTestStatus = row.status;
        providerTestNullBuffer = row.nullBuffer;
        providerTestFrees = 0;
        const auto credential = f.credential();
        if (row.error) {
            EXPECT_EQ(credential, std::unexpected(*row.error)) << row.name;
        } else {
            ASSERT_TRUE(credential.has_value()) << row.name;
            EXPECT_EQ(credential->token, "token");
            EXPECT_EQ(credential->accountID, "acct-1");
            EXPECT_EQ(credential->credentialGeneration, 4u);
            EXPECT_EQ(credential->accountGeneration, 3u);
        }
        // With status 0 the buffer is released once, even when its document is refused or its
        // pointer is null. Any other status fills nothing, and so nothing is released.
        EXPECT_EQ(providerTestFrees.load(), row.frees) << row.name;
    }
}

// The fingerprint is a separate argument so that an otherwise correct identity can be given a
// malformed one.
std::string identityText(int n, std::uint64_t generation, const std::string& scope) {
    nlohmann::ordered_json identity;
    identity["accountId"] = "acct-" + std::to_string(n);
    identity["subject"] = "user-" + std::to_string(n);
    identity["scopeFingerprint"] = scope;
    identity["generation"] = generation;
    return identity.dump();
}

TEST(CoreAuthProvider, ScriptedLifecycleAndClaimDocuments) {
    const std::string one = identityText(1, 1, scopeText(1));
    const std::string two = identityText(2, 2, scopeText(2));
    // The same two accounts as the texts above, in the form the provider should return them.
    const accounts::HostedAccountEpoch epochOne{1, {"acct-1", "user-1", expectedScope(1)}};
    const accounts::HostedAccountEpoch epochTwo{2, {"acct-2", "user-2", expectedScope(2)}};

    CoreBridgeFixture f(scriptedCore());
    // The account calls take no paths and do not open anything. Without this selection they would
    // be unavailable before reaching the script.
    ASSERT_TRUE(f.selectExecutable().has_value()) << "the real core opens the manager";

    struct LifecycleRow {
        const char* name;
        std::string document;
        std::optional<accounts::NativeVexilAccountLifecycle> expected;  // nothing: invalidCredential
    };
    // An identity that is null and one that is absent read the same, and the unknown key "later"
    // is ignored. The generation is required, a negative pending count is refused, and one
    // malformed identity spoils the whole document.
    const std::vector<LifecycleRow> lifecycleRows = {
        {"all identities null, none pending",
         R"({"observed":null,"admitted":null,"nextRevocation":null,"pendingRevocations":0,"generation":0})",
         accounts::NativeVexilAccountLifecycle{}},
        {"identities absent", R"({"pendingRevocations":0,"generation":5})",
         accounts::NativeVexilAccountLifecycle{std::nullopt, std::nullopt, std::nullopt, 0, 5}},
        {"full",
         R"({"observed":)" + two + R"(,"admitted":)" + two + R"(,"nextRevocation":)" + one +
             R"(,"pendingRevocations":1,"generation":2,"later":true})",
         accounts::NativeVexilAccountLifecycle{epochTwo, epochTwo, epochOne, 1, 2}},
        {"pendingRevocations -1",
         R"({"observed":null,"admitted":null,"nextRevocation":null,"pendingRevocations":-1,"generation":0})",
         std::nullopt},
        {"an identity with an upper-case fingerprint",
         R"({"observed":)" + identityText(1, 1, upperCaseScope()) + R"(,"pendingRevocations":0,"generation":1})",
         std::nullopt},
        {"generation missing", R"({"pendingRevocations":0})", std::nullopt},
        {"the JSON null", "null", std::nullopt},
    };
    for (const auto& row : lifecycleRows) {
        providerTestDocument = row.document;
        providerTestFrees = 0;
        const auto lifecycle = f.provider->accountLifecycle();
        if (row.expected) {
            EXPECT_EQ(lifecycle, *row.expected) << row.name;
        } else {
            EXPECT_EQ(lifecycle, std::unexpected(AuthError::invalidCredential)) << row.name;
        }
        // Refused documents are released as well: the count is 1 for both outcomes.
        EXPECT_EQ(providerTestFrees.load(), 1) << row.name;
    }

    using Claim = std::optional<accounts::NativeVexilAccountCleanupRequest>;
    struct ClaimRow {
        const char* name;
        std::string document;
        // Two levels of optional: an empty outer one means that the document is refused, while
        // Claim{} is an accepted answer with nothing to claim.
        std::optional<Claim> expected;  // nothing: invalidCredential
    };
    // The JSON null is a valid answer here, though the lifecycle call refuses it. Attempts start
    // at 1, so 0 is refused, and 4294967296 is one more than 32 bits can hold. The revoked account
    // is required; the observed one may be missing.
    const std::vector<ClaimRow> claimRows = {
        {"nothing to claim", "null", Claim{}},
        {"a claim", R"({"revoked":)" + one + R"(,"observed":)" + two + R"(,"generation":2,"attempt":1})",
         Claim{accounts::NativeVexilAccountCleanupRequest{epochOne, epochTwo, 2, 1}}},
        {"a claim without an observed account", R"({"revoked":)" + one + R"(,"generation":2,"attempt":3})",
         Claim{accounts::NativeVexilAccountCleanupRequest{epochOne, std::nullopt, 2, 3}}},
        {"attempt 0", R"({"revoked":)" + one + R"(,"observed":null,"generation":2,"attempt":0})", std::nullopt},
        {"revoked null", R"({"revoked":null,"observed":null,"generation":2,"attempt":1})", std::nullopt},
        {"attempt beyond 32 bits", R"({"revoked":)" + one + R"(,"generation":2,"attempt":4294967296})", std::nullopt},
    };
    for (const auto& row : claimRows) {
        providerTestDocument = row.document;
        providerTestFrees = 0;
        const auto claim = f.provider->claimAccountCleanup();
        if (row.expected) {
            // Ends the test on failure, because the next line dereferences the claim.
            ASSERT_TRUE(claim.has_value()) << row.name;
            EXPECT_EQ(*claim, *row.expected) << row.name;
        } else {
            EXPECT_EQ(claim, std::unexpected(AuthError::invalidCredential)) << row.name;
        }
        EXPECT_EQ(providerTestFrees.load(), 1) << row.name;
    }
}

// Before anything is open the account calls have no manager to ask.
TEST(CoreAuthProvider, AccountCallsWithoutAManagerAreUnavailable) {
    CoreBridgeFixture f(observedCore());
    EXPECT_EQ(f.provider->accountLifecycle(), std::unexpected(AuthError::unavailable));
    EXPECT_EQ(f.provider->claimAccountCleanup(), std::unexpected(AuthError::unavailable));
    EXPECT_EQ(f.provider->completeAccountCleanup(1, 1, accounts::NativeVexilAccountCleanupResult::retryableFailure),
              std::unexpected(AuthError::unavailable));
    // Has no result to check; with no manager open it must simply return, and the count below
    // shows that it opens none.
    f.provider->invalidateCredential();
    EXPECT_EQ(providerTestOpens.load(), 0);
}

// A caller cancelled while its request is inside the core still receives
// the request's result once the core answers.
TEST(CoreAuthProvider, CancelledCallerStillGetsTheResult) {
    CoreBridgeFixture f(observedCore(), nlohmann::json::array({norvalis::ffi::testing::vexil_held(1, "gate")}));
    auto caller = runtime::spawn(f.runtime.actors(),
                                 f.provider->credential(f.vexil.executable(), f.vexil.home(), false, false, 20));
    // Waits until the tool has been started, which shows that the request is already inside the
    // core. Cancelling sooner could stop it before it got there and would test something else.
    EXPECT_TRUE(norvalis::support::testing::eventually([&] { return f.vexil.app_server_starts() != 0; }));
    caller.cancel();
    // Opened only after the cancel, so the answer cannot arrive before the caller has been
    // cancelled.
    f.vexil.open_gate("gate");
    const auto result = norvalis::app::testing::blockOn(f.runtime.actors(), caller.value());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->token, norvalis::ffi::testing::vexil_token(1));
    // The buffer is released although the caller was cancelled.
    EXPECT_EQ(providerTestFrees.load(), 1);
}

// The order in which the core saw the close and the end of the request.
std::mutex providerTestEventsMutex;
// Written from the request's thread and from the one that closes, hence the lock in
// providerTestEvent().
std::vector<std::string> providerTestEvents;
std::atomic<int> providerTestInvalidations{0};

void providerTestEvent(std::string event) {
    std::lock_guard lock(providerTestEventsMutex);
    providerTestEvents.push_back(std::move(event));
}

uint32_t slowlyEndingCredential(uint64_t handle, uint32_t mode, uint64_t timeout, CoreResponse* out) noexcept {
    const uint32_t status = ::auth_credential(handle, mode, timeout, out);
    // Long enough for a shutdown that did not wait to be seen returning first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Logged after the pause and with the core's status, so the entry marks the moment at which
    // the request is about to leave the table's function.
    providerTestEvent("credential " + std::to_string(status));
    return status;
}

uint32_t loggedClose(uint64_t handle) noexcept {
    // Logged before the core is called. The close is what ends the held request, so logging it
    // afterwards could put the two events in the wrong order.
    providerTestEvent("close");
    return ::auth_close(handle);
}

uint32_t countedInvalidate(uint64_t handle) noexcept {
    ++providerTestInvalidations;
    return ::auth_invalidate(handle);
}

// Shutdown closes the manager, which ends the request held inside the core,
// and returns only after that request has ended; afterwards nothing is open.
TEST(CoreAuthProvider, ShutdownWaitsForTheCredentialInsideTheCore) {
    Functions functions = observedCore();
    functions.auth_credential = slowlyEndingCredential;
    // Takes the place of the counting close, so in this test the closes are read from the event
    // list and not from the counter.
    functions.auth_close = loggedClose;
    functions.auth_invalidate = countedInvalidate;
    providerTestEvents.clear();
    providerTestInvalidations = 0;
    CoreBridgeFixture f(functions, nlohmann::json::array({norvalis::ffi::testing::vexil_held(1, "gate")}));
    // Kept so that the core can be asked about this manager after the provider has let go of it.
    const std::uint64_t handle = *f.selectExecutable();
    auto caller = runtime::spawn(f.runtime.actors(),
                                 f.provider->credential(f.vexil.executable(), f.vexil.home(), false, false, 20));
    EXPECT_TRUE(norvalis::support::testing::eventually([&] { return f.vexil.app_server_starts() != 0; }));

    f.shutdown();
    {
        std::lock_guard lock(providerTestEventsMutex);
        // Status 11 is the core's answer to a request whose manager was closed. Had shutdown
        // returned without waiting, the 300 ms pause would have left only "close" in the list at
        // this point.
        EXPECT_EQ(providerTestEvents, (std::vector<std::string>{"close", "credential 11"}));
    }
    // The caller still gets an answer: status 11 reaches it as unavailable.
    EXPECT_EQ(norvalis::app::testing::blockOn(f.runtime.actors(), caller.value()),
              std::unexpected(AuthError::unavailable));

    f.shutdown();
    {
        std::lock_guard lock(providerTestEventsMutex);
        EXPECT_EQ(providerTestEvents.size(), 2u) << "a second shutdown closes nothing";
    }
    CoreResponse out{};
    EXPECT_EQ(::auth_account_lifecycle(handle, &out), 2u) << "the manager is closed";
    EXPECT_EQ(f.provider->accountLifecycle(), std::unexpected(AuthError::unavailable));
    EXPECT_EQ(f.provider->claimAccountCleanup(), std::unexpected(AuthError::unavailable));
    EXPECT_EQ(f.provider->completeAccountCleanup(1, 1, accounts::NativeVexilAccountCleanupResult::completed),
              std::unexpected(AuthError::unavailable));
    // Shutdown is final: selecting the same paths again does not open a new manager, as the count
    // of 1 below confirms.
    EXPECT_EQ(f.selectExecutable(), std::unexpected(AuthError::unavailable));
    EXPECT_EQ(f.credential(), std::unexpected(AuthError::unavailable));
    f.provider->invalidateCredential();
    // The call above must not reach the core, since there is no manager left to invalidate.
    EXPECT_EQ(providerTestInvalidations.load(), 0);
    EXPECT_EQ(providerTestOpens.load(), 1);
    EXPECT_TRUE(f.diagnostics.entries().empty());
}

// Dropping the last reference closes the manager at once.
TEST(CoreAuthProvider, ReleaseClosesTheManager) {
    CoreBridgeFixture f(observedCore());
    const auto handle = f.selectExecutable();
    ASSERT_TRUE(handle.has_value());
    // The fixture held the only reference, so this destroys the provider without a shutdown before
    // it.
    f.provider.reset();
    EXPECT_EQ(providerTestCloses.load(), 1);
    CoreResponse out{};
    EXPECT_EQ(::auth_account_lifecycle(*handle, &out), 2u);
}

// The application's handler: a refused open becomes one failure event of the
// process's crash reporting (here a monitor over the fake crash-report
// client, installed once in this test's process), recorded only when the
// main executor runs.
TEST(CoreAuthProvider, TelemetryHandlerRecordsTheFailureOnTheMainExecutor) {
    const CoreBridgeStorage cache;
    // Runs nothing by itself. Work posted to it waits for runUntilIdle(), which lets the test look
    // at the state before and after. It is declared before the provider and so outlives the
    // handler that posts to it.
    norvalis::app::testing::ManualExecutor main;
    auto client = std::make_shared<fakes::FakeCrashReportClient>();
    auto folders = std::make_shared<fakes::FakeUserFolders>();
    folders->cache = cache.root().string();
    observability::CrashReportMonitoringServices services{client,
                                                          {{"CFBundleIdentifier", "com.tavlin.velmora-norvalis"},
                                                           {"CFBundleShortVersionString", "1.4.0"},
                                                           {"CFBundleVersion", "112"}},
                                                          std::make_shared<fakes::FakeProcessEnvironment>(),
                                                          folders,
                                                          std::make_shared<fakes::FakeUserDefaults>(),
                                                          std::make_shared<norvalis::app::testing::VirtualClock>(),
                                                          main.executor(),
                                                          main.executor()};
    ASSERT_TRUE(observability::crash_report_monitoring::install(std::move(services)));
    observability::crash_report_monitoring::start("https://k@crash.test/1");
    // Lets anything queued by the start run first, so that the check for no events further down
    // concerns only the refused open.
    main.runUntilIdle();

    runtime::Runtime runtime;
    norvalis::ffi::testing::VexilPlace vexil;
    auto provider = VelmoraNorvalisCoreAuthProvider::make(
        runtime.blocking(), VelmoraNorvalisCoreAuthProvider::telemetryDiagnosticHandler(main.executor()));
    // The empty path is what the core answers with status 3, the case that is reported as invalid
    // configuration.
    EXPECT_EQ(provider->selectExecutable("", vexil.home()), std::unexpected(AuthError::unavailable));
    EXPECT_TRUE(client->events().empty()) << "recorded before the main executor ran";
    main.runUntilIdle();

    const auto events = client->events();
    // One refused open gives one event. The size is asserted because front() on an empty list is
    // undefined.
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events.front();
    ASSERT_TRUE(event.message.has_value());
    EXPECT_EQ(event.message->formatted, "velmora_norvalis.error.auth_acquisition");
    ASSERT_TRUE(event.tags.has_value());
    EXPECT_EQ(event.tags->at("failure_stage"), "configuration");
    // The tags carry the stage and category as text, with the category's two words joined by a
    // hyphen.
    EXPECT_EQ(event.tags->at("failure_category"), "invalid-configuration");
}

}  // namespace
}  // namespace norvalis::app::core_bridge
