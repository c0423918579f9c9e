#pragma once

// Test support: the credential source over the fake Vexil tool, run as a
// real child, with the signed-in account switched through its scenario.
// Account n is subject "user-<n>" and account id "acct-<n>"; its token names
// the test claims key and expires in 2100.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "norvalis/auth/credential_source.hpp"
#include "norvalis/support/clock.hpp"

namespace norvalis::recording::testing {

inline constexpr const char* kVexilClaimsKey = "https://hosted.test/auth";
inline constexpr std::uint64_t kVexilTokenExpiryMs = 4102444800000;

std::string vexil_token(int account);
std::string vexil_scope(int account);  // the account's scope fingerprint
std::string vexil_account_id(int account);

class VexilAccounts {
public:
    // The source reads time from `clock` (the system's when null), which must
    // outlive it. No refresh runs yet and no poller is started.
    explicit VexilAccounts(const support::Clock* clock = nullptr);
    ~VexilAccounts();
    VexilAccounts(const VexilAccounts&) = delete;
    VexilAccounts& operator=(const VexilAccounts&) = delete;

    // What every later exchange with the tool answers.
    void sign_in(int account) const;
    void sign_out() const;

    // A forced resolution, so that the source sees the current scenario;
    // whether it gave a credential.
    bool refresh() const;
    // Completes every pending cleanup claim (the revoked accounts' data is gone).
    void complete_cleanups() const;

    const std::shared_ptr<auth::CliCredentialSource>& source() const { return source_; }
    // The tool and its home, for a child process that runs a source of its own.
    std::filesystem::path executable() const { return root_ / "bin" / "vexil"; }
    std::filesystem::path home() const { return root_ / "home"; }

private:
    void play(const std::string& run_json) const;
    std::filesystem::path root_;
    std::shared_ptr<auth::CliCredentialSource> source_;
};

}  // namespace norvalis::recording::testing
