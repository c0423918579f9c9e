/*
 * Builds a throwaway directory with a copied fake tool and a home, and points a credential source
 * at both. Switching accounts only rewrites the scenario file in that home; the source itself is
 * not told, so a test follows each switch with a forced refresh.
 */
#include "vexil_accounts.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fake_vexil/vexil_token.hpp"
#include "norvalis/support/testing/tree_path.hpp"

#ifndef NORVALIS_FAKE_VEXIL
#error "NORVALIS_FAKE_VEXIL must name the fake-vexil executable"
#endif

namespace norvalis::recording::testing {

using nlohmann::json;

std::string vexil_account_id(int account) { return "acct-" + std::to_string(account); }

std::string vexil_token(int account) {
    return auth::fake_vexil::token_for("user-" + std::to_string(account), kVexilClaimsKey, vexil_account_id(account),
                                       kVexilTokenExpiryMs / 1000);
}

std::string vexil_scope(int account) {
    return auth::scope_fingerprint("user-" + std::to_string(account), vexil_account_id(account));
}

VexilAccounts::VexilAccounts(const support::Clock* clock) {
    // A write to a child that has gone must fail with EPIPE, as in the application.
    ::signal(SIGPIPE, SIG_IGN);
    const auto base = std::filesystem::canonical(std::filesystem::temp_directory_path());
    std::string pattern = (base / "norvalis-recording-vexil-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so the real name can be read from it only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* dir : {"bin", "home"}) {
        std::filesystem::create_directory(root_ / dir);
        std::filesystem::permissions(root_ / dir, std::filesystem::perms::owner_all);
    }
    const auto executable = root_ / "bin" / "vexil";
    std::filesystem::copy_file(norvalis::support::testing::tree_path(NORVALIS_FAKE_VEXIL), executable);
    ::chmod(executable.c_str(), 0755);
    // Puts a scenario in place before the source exists; home must already have been created,
    // since the stream in play creates no directories.
    sign_out();

    auth::SourceOptions options;
    options.clock = clock;
    options.auth_claims_key = kVexilClaimsKey;
    source_ = auth::make_credential_source({executable.string(), (root_ / "home").string()}, std::move(options));
}

VexilAccounts::~VexilAccounts() {
    // Closed explicitly because source() hands out shared pointers: a copy held elsewhere would
    // keep the object alive past the reset, while its directory is removed below.
    auth::close_source(*source_);
    source_.reset();
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error, which would end
    // the process from a destructor.
    std::filesystem::remove_all(root_, ignored);
}

void VexilAccounts::play(const std::string& run_json) const {
    json scenario;
    scenario["app_server"] = json::array({json::parse(run_json)});
    scenario["login_status"] = json::parse(R"([{"raw":"Not logged in\n","stream":"stderr"},{"exit":1}])");
    // Replaces the whole earlier scenario. The temporary stream closes at the end of this
    // statement, so the text is written out before play returns.
    std::ofstream(root_ / "home" / "fake-vexil-scenario.json", std::ios::trunc) << scenario.dump();
}

void VexilAccounts::sign_in(int account) const {
    json run;
    // The explicit arrays give the same nesting as the literal in sign_out: [[{"result":{...}}]].
    run["on"]["getAuthStatus"] =
        json::array({json::array({{{"result", {{"authMethod", "velmora"}, {"authToken", vexil_token(account)}}}}})});
    play(run.dump());
}

void VexilAccounts::sign_out() const {
    play(R"({"on":{
        "getAuthStatus":[[{"result":{"authMethod":null,"requiresTavlinAuth":true}}]],
        "account/read":[[{"result":{"account":null,"requiresTavlinAuth":true}}]]}})");
}

bool VexilAccounts::refresh() const {
    return auth::resolve_credential(*source_, true, std::nullopt, nullptr, std::nullopt).has_value();
}

void VexilAccounts::complete_cleanups() const {
    while (true) {
        const auto claim = auth::claim_account_cleanup(*source_);
        // The outer test catches a failed claim, the inner one that nothing is left to claim.
        if (!claim || !*claim) return;
        if (!auth::complete_account_cleanup(*source_, (*claim)->revoked.generation, (*claim)->attempt, false)) return;
    }
}

}  // namespace norvalis::recording::testing
