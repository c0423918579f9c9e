/*
 * Exercises the auth_* C functions against a fake tool that plays scripted runs, and checks their
 * statuses, JSON answers and observer calls. A fixture sets up the tool, opens a handle on it and
 * attaches two observers; its helpers make the calls, copy the answers and release the buffers.
 * The observers are plain functions that append to global lists under a mutex, and the fixture
 * empties the change and diagnostic lists before it opens its handle. A test therefore builds its
 * fixture first, makes its calls, then compares the lists with what it expects.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/support/testing/eventually.hpp"
#include "vexil_place.hpp"
#include <norvalis/auth/records.hpp>
#include <norvalis/ffi/norvalis_core.h>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using norvalis::ffi::testing::VexilPlace;
namespace fake = norvalis::ffi::testing;

// What the observers were called with: (handle, generation or stage,
// revoked flag or category), changes and diagnostics in separate lists.
using ObserverCall = std::tuple<std::uint64_t, std::uint64_t, int>;
// Guards both lists below. They are globals because a callback receives just the handle and two
// values, with no pointer through which a test could pass its own list.
std::mutex g_observed_mutex;
std::vector<ObserverCall> g_changes;
std::vector<ObserverCall> g_diagnostics;

void record_change(uint64_t handle, uint64_t generation, uint8_t revoked) {
    std::lock_guard lock(g_observed_mutex);
    g_changes.emplace_back(handle, generation, revoked);
}

void record_diagnostic(uint64_t handle, uint8_t stage, uint8_t category) {
    std::lock_guard lock(g_observed_mutex);
    g_diagnostics.emplace_back(handle, stage, category);
}

// Returns a copy made under the lock, so the caller can compare it without holding the mutex.
std::vector<ObserverCall> changes_seen() {
    std::lock_guard lock(g_observed_mutex);
    return g_changes;
}

std::vector<ObserverCall> diagnostics_seen() {
    std::lock_guard lock(g_observed_mutex);
    return g_diagnostics;
}

// A credential source over a fresh fake tool, with both observers attached.
struct AuthHandleFixture {
    // The app-server children play `runs` in turn.
    AuthHandleFixture(std::initializer_list<json> runs) {
        // Wrapped as an array_t so that each run stays one element; a json value built straight
        // from a braced list can turn into an object when its elements look like key and value
        // pairs.
        place.play(json::array_t(runs));
        {
            // Cleared before the open, so calls recorded by an earlier test are gone and none made
            // for the new handle is lost.
            std::lock_guard lock(g_observed_mutex);
            g_changes.clear();
            g_diagnostics.clear();
        }
        // Named variables keep the two strings alive while auth_open reads them through bare
        // pointers.
        const auto executable = place.executable();
        const auto home = place.home();
        status = auth_open(reinterpret_cast<const uint8_t*>(executable.data()), executable.size(),
                           reinterpret_cast<const uint8_t*>(home.data()), home.size(), &handle);
        // After a failed open no observer is attached; tests assert status before they use the
        // handle.
        if (status == 0) {
            auth_set_observer(handle, record_change);
            auth_set_diagnostic_observer(handle, record_diagnostic);
        }
    }
    // The status is ignored on purpose of use: a test may have closed the handle already, and a
    // second close answers 2.
    ~AuthHandleFixture() { auth_close(handle); }

    // The status and, on success, the document text (the buffer released).
    std::pair<uint32_t, std::string> call(const std::function<uint32_t(uint64_t, CoreResponse*)>& function) const {
        // Starts out null, so a call that writes no buffer yields an empty text.
        CoreResponse out{};
        const uint32_t result = function(handle, &out);
        std::string text = out.ptr != nullptr ? std::string(reinterpret_cast<const char*>(out.ptr), out.len) : "";
        // Released on failure as well as success, which also checks that freeing an empty response
        // gives 0 and that the pointer is null afterwards.
        EXPECT_EQ(auth_response_free(&out), 0u);
        EXPECT_EQ(out.ptr, nullptr);
        return {result, text};
    }
    std::pair<uint32_t, std::string> credential(uint32_t mode) const {
        return call([mode](uint64_t h, CoreResponse* out) { return auth_credential(h, mode, 5000, out); });
    }
    // A failed call leaves an empty text, which json::parse rejects with an exception, so the test
    // fails here instead of comparing against nothing.
    json lifecycle() const { return json::parse(call(auth_account_lifecycle).second); }
    // Kept as raw text so that tests can compare key order too; with nothing to claim it is the
    // JSON word null.
    std::string claim() const { return call(auth_claim_account_cleanup).second; }

    // Members are destroyed after the destructor's body has run, so the handle is closed while the
    // fake tool's place still exists.
    VexilPlace place;
    uint32_t status = 0;
    uint64_t handle = 0;
};

// The expected account object as the library writes it. ordered_json keeps the keys in the order
// they are set here, where plain json would sort them and break the text comparison in the claim
// test. The fingerprint takes the subject first, then the account.
std::string identity(int n, std::uint64_t generation) {
    ordered_json value;
    value["accountId"] = "acct-" + std::to_string(n);
    value["subject"] = "user-" + std::to_string(n);
    value["scopeFingerprint"] =
        norvalis::auth::scope_fingerprint("user-" + std::to_string(n), "acct-" + std::to_string(n));
    value["generation"] = generation;
    return value.dump();
}

// The screening observer hears, under the handle, the rule that refused the
// tool's files after each exchange, and 0 once they pass.
std::mutex g_screening_mutex;
std::vector<std::pair<uint64_t, uint8_t>> g_screenings;
void record_screening(uint64_t handle, uint8_t rule) {
    std::lock_guard lock(g_screening_mutex);
    g_screenings.emplace_back(handle, rule);
}

TEST(AuthFunctions, TheScreeningObserverHearsTheRuleThatRefusedTheTool) {
    AuthHandleFixture f{fake::vexil_signed_in(1)};
    ASSERT_EQ(f.status, 0u);
    ASSERT_EQ(auth_set_screening_observer(f.handle, record_screening), 0u);
    // Handle 0 is refused with 2, the same status a closed handle gets.
    EXPECT_EQ(auth_set_screening_observer(0, record_screening), 2u);
    // 0757 differs from 0755 by the write bit for other users. With it set the exchange is refused
    // and the observer hears 8; once it is removed the next exchange passes and the observer hears
    // 0.
    ASSERT_EQ(::chmod(f.place.executable().c_str(), 0757), 0);
    EXPECT_NE(f.credential(1).first, 0u);
    ASSERT_EQ(::chmod(f.place.executable().c_str(), 0755), 0);
    EXPECT_EQ(f.credential(1).first, 0u);
    std::lock_guard lock(g_screening_mutex);
    EXPECT_EQ(g_screenings, (std::vector<std::pair<uint64_t, uint8_t>>{{f.handle, 8}, {f.handle, 0}}));
}

// The first sign-in answers the credential document with the account's
// first generation, tells the observer under the handle, and is then served
// from the cache.
TEST(AuthFunctions, FirstSignInAnswersTheCredentialDocument) {
    AuthHandleFixture f{fake::vexil_signed_in(1)};
    ASSERT_EQ(f.status, 0u);
    EXPECT_NE(f.handle, 0u);

    const auto [status, text] = f.credential(0);
    ASSERT_EQ(status, 0u);
    const auto document = ordered_json::parse(text);
    // Collected in document order, which ordered_json preserves, so the comparison fixes the order
    // of the keys as well as their names.
    std::vector<std::string> keys;
    for (const auto& item : document.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bearer", "accountId", "subject", "scopeFingerprint",
                                              "credentialGeneration", "accountGeneration", "expiresAtUnixMs"}));
    EXPECT_EQ(document["bearer"], fake::vexil_token(1));
    EXPECT_EQ(document["accountId"], "acct-1");
    EXPECT_EQ(document["subject"], "user-1");
    EXPECT_EQ(document["credentialGeneration"], 1);
    EXPECT_EQ(document["accountGeneration"], 1);
    EXPECT_EQ(document["expiresAtUnixMs"], fake::kVexilTokenExpiryMs);
    EXPECT_EQ(changes_seen(), (std::vector<ObserverCall>{{f.handle, 1, 0}}));

    // The second call in mode 0 returns the same bearer and generation, and the start count stays
    // at 1: the tool was not run again.
    const auto again = json::parse(f.credential(0).second);
    EXPECT_EQ(again["bearer"], fake::vexil_token(1));
    EXPECT_EQ(again["credentialGeneration"], 1);
    EXPECT_EQ(f.place.app_server_starts(), 1u);

    const auto lifecycle = f.lifecycle();
    EXPECT_EQ(lifecycle["observed"]["accountId"], "acct-1");
    // With no cleanup waiting, the observed account is also the admitted one.
    EXPECT_EQ(lifecycle["admitted"], lifecycle["observed"]);
    EXPECT_EQ(lifecycle["pendingRevocations"], 0);
    EXPECT_EQ(lifecycle["generation"], 1);
    EXPECT_EQ(f.claim(), "null");
}

// A sign-out answers 6 (kind 0) and queues the account; the application
// claims its cleanup and completes it through the handle.
TEST(AuthFunctions, SignedOutAccountIsClaimedAndCompleted) {
    // Two runs, played in order: mode 0 uses the first, and mode 1 then goes back to the tool and
    // meets the sign-out.
    AuthHandleFixture f{fake::vexil_signed_in(1), fake::vexil_signed_out()};
    ASSERT_EQ(f.status, 0u);
    ASSERT_EQ(f.credential(0).first, 0u);
    EXPECT_EQ(f.credential(1).first, 6u);
    EXPECT_EQ(changes_seen(), (std::vector<ObserverCall>{{f.handle, 1, 0}, {f.handle, 2, 1}}));

    const auto lifecycle = f.lifecycle();
    // The sign-out moves the generation from 1 to 2, but the revoked account keeps the generation
    // it was signed in under. That is why identity(1, 1) stands beside generation 2 in the claim
    // below.
    EXPECT_EQ(lifecycle["observed"], nullptr);
    EXPECT_EQ(lifecycle["nextRevocation"]["accountId"], "acct-1");
    EXPECT_EQ(lifecycle["pendingRevocations"], 1);
    EXPECT_EQ(lifecycle["generation"], 2);

    EXPECT_EQ(f.claim(), R"({"revoked":)" + identity(1, 1) + R"(,"observed":null,"generation":2,"attempt":1})");
    EXPECT_EQ(f.claim(), "null") << "a claim is outstanding";
    EXPECT_EQ(auth_complete_account_cleanup(f.handle, 2, 1, 0), 8u) << "the claimed account has generation 1";
    // The refused completion above left the claim in place, so the right generation with the
    // claim's attempt number still completes it.
    EXPECT_EQ(auth_complete_account_cleanup(f.handle, 1, 1, 0), 0u);
    EXPECT_EQ(f.lifecycle()["pendingRevocations"], 0);
    EXPECT_EQ(f.claim(), "null");
}

// A refused token answers 7 (kind 1); the diagnostic observer hears its
// stage and category once, under the handle.
TEST(AuthFunctions, RefusedTokenIsReportedOnceToTheDiagnosticObserver) {
    AuthHandleFixture f{fake::vexil_unreadable_token()};
    ASSERT_EQ(f.status, 0u);
    EXPECT_EQ(f.credential(0).first, 7u);
    // The same refusal again, to show that a repeat adds no second entry to the diagnostics.
    EXPECT_EQ(f.credential(0).first, 7u);
    EXPECT_EQ(diagnostics_seen(), (std::vector<ObserverCall>{{f.handle, 6, 9}}));
}

TEST(AuthFunctions, StatusesOfTheCredentialFunctions) {
    AuthHandleFixture f{fake::vexil_signed_in(1)};
    ASSERT_EQ(f.status, 0u);
    // Borrows the string's bytes, so the string has to outlive the call; the ones used here are
    // locals of the test.
    const auto path = [](const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); };
    const std::string relative = "bin/vexil";
    const std::string executable = f.place.executable();
    const std::string home = f.place.home();
    // A value no failed open should leave behind: the check after the loop expects 0, so the
    // refused open must have written it.
    uint64_t other = 99;
    CoreResponse out{};
    struct Row {
        const char* name;
        std::function<uint32_t()> call;
        uint32_t status;
    };
    // Outcome 2 gives 4 even though nothing is claimed, while outcome 0 in the same state gives 8:
    // the outcome is checked before the claim. The lambdas capture by reference and run in the
    // loop below, in row order.
    const std::vector<Row> rows = {
        {"mode 3 on a live handle", [&] { return auth_credential(f.handle, 3, 5000, &out); }, 4},
        {"cleanup outcome 2", [&] { return auth_complete_account_cleanup(f.handle, 1, 1, 2); }, 4},
        {"completion without a claim", [&] { return auth_complete_account_cleanup(f.handle, 1, 1, 0); }, 8},
        {"invalidate", [&] { return auth_invalidate(f.handle); }, 0},
        {"observer removed", [&] { return auth_set_observer(f.handle, nullptr); }, 0},
        {"open with a relative executable",
         [&] { return auth_open(path(relative), relative.size(), path(home), home.size(), &other); }, 9},
        {"supports app server",
         [&] {
             return uint32_t{auth_supports_app_server(path(executable), executable.size(), path(home), home.size())};
         },
         1},
        {"supports app server, relative",
         [&] { return uint32_t{auth_supports_app_server(path(relative), relative.size(), path(home), home.size())}; },
         0},
    };
    for (const auto& row : rows) EXPECT_EQ(row.call(), row.status) << row.name;
    EXPECT_EQ(other, 0u);
}

// Closing removes the handle at once and does not wait: the call in flight
// sees the source closed (11) instead of waiting out its deadline.
TEST(AuthFunctions, CloseEndsTheCallInFlight) {
    AuthHandleFixture f{fake::vexil_held(1, "gate")};
    ASSERT_EQ(f.status, 0u);
    // Written by the other thread and read after join, so it needs no lock.
    uint32_t in_flight = 0;
    std::thread caller([&] { in_flight = f.credential(0).first; });
    // Waits until the tool has started, so that the close meets a call already under way. This
    // must not be an ASSERT: returning early would destroy a joinable thread and end the whole
    // program.
    EXPECT_TRUE(norvalis::support::testing::eventually([&] { return f.place.app_server_starts() != 0; }));
    EXPECT_EQ(auth_close(f.handle), 0u);
    EXPECT_EQ(auth_close(f.handle), 2u);
    CoreResponse out{};
    // A new call on the closed handle is refused with 2 although the earlier one has not been
    // joined yet.
    EXPECT_EQ(auth_credential(f.handle, 0, 5000, &out), 2u);
    caller.join();
    EXPECT_EQ(in_flight, 11u);
}

// Handles come from one counter and are never issued again.
TEST(AuthFunctions, HandlesAreNeverReused) {
    AuthHandleFixture first{fake::vexil_signed_in(1)};
    // Copied before the close; the fixture keeps the old number, and its destructor closes it once
    // more.
    const uint64_t closed = first.handle;
    ASSERT_EQ(auth_close(closed), 0u);
    AuthHandleFixture second{fake::vexil_signed_in(1)};
    ASSERT_EQ(second.status, 0u);
    EXPECT_GT(second.handle, closed);
    CoreResponse out{};
    // The old number must answer 2 even while a newer source is open, and not reach that source.
    EXPECT_EQ(auth_account_lifecycle(closed, &out), 2u);
}

}  // namespace
