#pragma once

// Test support: a private directory holding a copy of the fake Vexil tool as
// the executable and a CLI home with its scenario and log, plus token and
// process helpers. The directory is owner-only and reached without symbolic
// links, so the executable passes the preflight.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server_exchange.hpp"
#include "norvalis/auth/records.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::auth {
void PrintTo(const AuthFailure& failure, std::ostream* out);
}

namespace norvalis::auth::testing {

using nlohmann::json;

// The claims key the tests' tokens use (exchanges are given it explicitly).
inline constexpr const char* kTestClaimsKey = "https://hosted.test/auth";

AuthFailure failure(int kind, int stage, int category);

// Polls the condition every few milliseconds for at most 10 seconds; whether it held.
template <class Pred>
bool eventually(Pred pred) {
    return norvalis::support::testing::eventually(pred, std::chrono::seconds(10), std::chrono::milliseconds(2));
}

template <class T>
std::optional<AuthFailure> failure_of(const AuthResult<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

class FakeVexil {
public:
    FakeVexil();
    ~FakeVexil();
    FakeVexil(const FakeVexil&) = delete;
    FakeVexil& operator=(const FakeVexil&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path executable() const { return root_ / "bin" / "vexil"; }
    std::filesystem::path home() const { return root_ / "home"; }
    CliLocations locations() const { return {executable().string(), home().string()}; }

    void scenario(const json& scenario) const;
    // Every record of the log, in order.
    std::vector<json> log() const;
    std::vector<json> starts() const;
    // The lines the n-th child read (0-based), in order.
    std::vector<std::string> lines_read_by(std::size_t child) const;
    // Waits (bounded) until some child has read a line containing `text`.
    bool wait_for_line(const std::string& text) const;
    // A pid the scenario wrote to a file in the home.
    pid_t pid_from(const std::string& file) const;

    // Runs one exchange with this fake (10-second deadline by default).
    AuthResult<CliCredential> exchange(ExchangeRequest request = foreground()) const;
    static ExchangeRequest foreground();
    static ExchangeRequest background();
    mutable std::atomic<std::uint64_t> counter{0};

private:
    std::filesystem::path root_;
};

// base64url without padding.
std::string base64url(std::string_view bytes);
// A token whose payload is the given text (header and signature are fixed).
std::string token_with_payload(std::string_view payload);
// A token with subject, account id and expiry in the test claims key.
std::string token_for(const std::string& subject, const std::string& account_id, std::uint64_t exp);
// An expiry in the year 2255, inside the accepted range.
inline constexpr std::uint64_t kFarExpiry = 9007199254740;

// `levels` empty JSON arrays nested in one another, to probe the depth limits.
inline std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// The scenario of an app-server whose getAuthStatus answer is `status`.
json status_scenario(const json& status);

// Whether the process has ended (gone, or a zombie nobody reaps).
bool process_gone(pid_t pid);
// Waits (bounded) for process_gone.
bool process_ends(pid_t pid);

}  // namespace norvalis::auth::testing
