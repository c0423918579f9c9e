#pragma once

// Test support for the credential source: a clock the test can move forward,
// a recorder of observer calls, the fake's scenarios for sign-in, sign-out
// and held answers, and a source over a fresh fake.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_vexil_harness.hpp"
#include "norvalis/auth/credential_source.hpp"
#include "norvalis/support/clock.hpp"

namespace norvalis::auth::testing {

// The system's time plus a shift the test adds to. Sleeps are real; the
// threads that slept are remembered, so a test can tell that a caller is
// waiting inside the source (only the source's waits sleep on this clock).
class ShiftedClock final : public support::Clock {
public:
    std::int64_t wall_ms() const override;
    std::chrono::nanoseconds monotonic() const override;
    void sleep_for(std::chrono::nanoseconds duration) const override;

    void advance(std::chrono::nanoseconds duration);
    // Waits (bounded) until `threads` distinct threads have slept.
    bool wait_for_sleepers(std::size_t threads) const;

private:
    std::atomic<std::int64_t> shift_ns_{0};
    mutable std::mutex mutex_;
    mutable std::set<std::thread::id> sleepers_;
};

// One observer call.
struct Observed {
    enum class Kind { Change, Diagnostic } kind;
    std::uint64_t generation = 0;  // change
    std::uint8_t revoked = 0;      // change
    int stage = 0;                 // diagnostic
    int category = 0;              // diagnostic
    std::string thread;            // the calling thread's name

    friend bool operator==(const Observed& a, const Observed& b) {
        return a.kind == b.kind && a.generation == b.generation && a.revoked == b.revoked && a.stage == b.stage &&
               a.category == b.category;
    }
};
Observed change(std::uint64_t generation, int revoked);
Observed diagnostic(int stage, int category);
void PrintTo(const Observed& observed, std::ostream* out);

// Records every call of both observers of a source.
class Recorder {
public:
    void attach(CliCredentialSource& source);
    std::vector<Observed> calls() const;
    // Waits (bounded) until at least `count` calls were recorded.
    bool wait_for(std::size_t count) const;
    void clear();

private:
    void add(Observed observed);
    mutable std::mutex mutex_;
    std::vector<Observed> calls_;
};

// The expiry the documents of the tests show: 2100-01-01.
inline constexpr std::uint64_t kExpiry = 4102444800;

// The token of account "acct-<n>" and subject "user-<n>".
std::string account_token(int n, std::uint64_t exp = kExpiry);
std::string account_scope(int n);

// One app-server child's part: getAuthStatus answers with the token.
json signed_in(const std::string& token);
// The same, but the answer waits until the file `gate` exists in the home.
json held(const std::string& token, const std::string& gate);
// The tool holds no sign-in and the login status says so.
json signed_out();
// getAuthStatus answers a token that cannot be read.
json unreadable_token();
// The scenario of app-server children playing `runs` in turn (the last repeats).
json scenario_of(const std::vector<json>& runs);

inline const std::string kRefreshAsked =
    R"({"jsonrpc":"2.0","id":2,"method":"getAuthStatus","params":{"includeToken":true,"refreshToken":true}})";
inline const std::string kNoRefreshAsked =
    R"({"jsonrpc":"2.0","id":2,"method":"getAuthStatus","params":{"includeToken":true,"refreshToken":false}})";

// A source over a fresh fake, on the fixture's shifted clock unless another
// clock (which must outlive the fixture) is given.
struct SourceFixture {
    explicit SourceFixture(std::chrono::nanoseconds refresh_period = kDefaultRefreshPeriod,
                           const support::Clock* other_clock = nullptr);

    // Resolutions with no expected scope, no cancel flag and no timeout.
    AuthResult<CliCredential> resolve(bool force = false) const;
    AuthResult<CliCredential> uncached() const;
    AccountLifecycle lifecycle() const;
    std::string lifecycle_text() const;
    std::string claim_text() const;
    // Creates the file a held answer waits for.
    void open_gate(const std::string& gate) const;
    // The getAuthStatus request the n-th child (0-based) read first, or "none".
    std::string status_request(std::size_t child) const;
    // Waits (bounded) until the n-th child (0-based) has read its getAuthStatus request.
    bool child_asked(std::size_t child) const;
    std::size_t children() const { return fake.starts().size(); }

    // In this order, so that the source (and its poller) goes first.
    FakeVexil fake;
    ShiftedClock clock;
    Recorder recorder;
    std::shared_ptr<CliCredentialSource> source;
};

}  // namespace norvalis::auth::testing
