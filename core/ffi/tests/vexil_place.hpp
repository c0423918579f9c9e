#pragma once

// Test support for the credential functions: a private directory holding a
// copy of the fake Vexil tool as the executable and a CLI home for its
// scenario and log, and the tokens it hands out.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvalis::ffi::testing {

class VexilPlace {
public:
    VexilPlace();
    ~VexilPlace();
    VexilPlace(const VexilPlace&) = delete;
    VexilPlace& operator=(const VexilPlace&) = delete;

    std::string executable() const { return (root_ / "bin" / "vexil").string(); }
    std::string home() const { return (root_ / "home").string(); }

    // The app-server children play `runs` in turn (the last repeats); the
    // login-status probe says the user is signed out.
    void play(const nlohmann::json& runs) const;
    // How many app-server children have started.
    std::size_t app_server_starts() const;
    // Creates the file a held answer waits for.
    void open_gate(const std::string& name) const;

private:
    std::filesystem::path root_;
};

// A token for subject "user-<n>" and account "acct-<n>" under the claims key
// of the hosted origin this test executable links, expiring in 2100.
std::string vexil_token(int n);
// The same token under the claims key of `origin`, for a process whose
// hosted origin is another one.
std::string vexil_token(int n, std::string_view origin);
inline constexpr std::uint64_t kVexilTokenExpiryMs = 4102444800000;

// App-server runs: getAuthStatus answers that token; the same once the file
// `gate` exists in the home; the user is signed out; the token is unreadable.
nlohmann::json vexil_signed_in(int n);
nlohmann::json vexil_held(int n, const std::string& gate);
nlohmann::json vexil_signed_out();
nlohmann::json vexil_unreadable_token();

}  // namespace norvalis::ffi::testing
