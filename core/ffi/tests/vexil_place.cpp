#include "vexil_place.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "fake_vexil/vexil_token.hpp"
#include "norvalis/support/testing/tree_path.hpp"
#include <norvalis/ffi/hosted_origin.hpp>

#ifndef NORVALIS_FAKE_VEXIL
#error "NORVALIS_FAKE_VEXIL must name the fake-vexil executable"
#endif

namespace norvalis::ffi::testing {

using nlohmann::json;

VexilPlace::VexilPlace() {
    const auto base = std::filesystem::canonical(std::filesystem::temp_directory_path());
    std::string pattern = (base / "norvalis-ffi-vexil-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* dir : {"bin", "home"}) {
        std::filesystem::create_directory(root_ / dir);
        std::filesystem::permissions(root_ / dir, std::filesystem::perms::owner_all);
    }
    std::filesystem::copy_file(norvalis::support::testing::tree_path(NORVALIS_FAKE_VEXIL), executable());
    ::chmod(executable().c_str(), 0755);
}

VexilPlace::~VexilPlace() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void VexilPlace::play(const json& runs) const {
    json scenario;
    scenario["app_server"] = runs;
    scenario["login_status"] = json::parse(R"([{"raw":"Not logged in\n","stream":"stderr"},{"exit":1}])");
    std::ofstream(root_ / "home" / "fake-vexil-scenario.json", std::ios::trunc) << scenario.dump();
}

std::size_t VexilPlace::app_server_starts() const {
    std::ifstream in(root_ / "home" / "fake-vexil-app-server-runs");
    std::size_t runs = 0;
    in >> runs;
    return runs;
}

void VexilPlace::open_gate(const std::string& name) const { std::ofstream(root_ / "home" / name) << "open"; }

std::string vexil_token(int n) { return vexil_token(n, hosted_origin()); }

std::string vexil_token(int n, std::string_view origin) {
    return auth::fake_vexil::token_for("user-" + std::to_string(n), std::string(origin) + "/auth",
                                       "acct-" + std::to_string(n), kVexilTokenExpiryMs / 1000);
}

json vexil_signed_in(int n) {
    json run;
    run["on"]["getAuthStatus"] =
        json::array({json::array({{{"result", {{"authMethod", "velmora"}, {"authToken", vexil_token(n)}}}}})});
    return run;
}

json vexil_held(int n, const std::string& gate) {
    json run = vexil_signed_in(n);
    auto& actions = run["on"]["getAuthStatus"][0];
    actions.insert(actions.begin(), json{{"wait_for_file", gate}});
    return run;
}

json vexil_signed_out() {
    return json::parse(R"({"on":{
        "getAuthStatus":[[{"result":{"authMethod":null,"requiresTavlinAuth":true}}]],
        "account/read":[[{"result":{"account":null,"requiresTavlinAuth":true}}]]}})");
}

json vexil_unreadable_token() {
    json run;
    run["on"]["getAuthStatus"] =
        json::array({json::array({{{"result", {{"authMethod", "velmora"}, {"authToken", "not-a-token"}}}}})});
    return run;
}

}  // namespace norvalis::ffi::testing
