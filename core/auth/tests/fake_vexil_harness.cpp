/*
 * Gives each FakeVexil a temporary directory of its own and connects tests to the child through
 * files in its home. A scenario is written there before a run, the exchange starts the copied
 * executable, and the log is read back afterwards or polled meanwhile. The log queries parse the
 * whole file again on each call, so they need no state besides the directory. The token helpers
 * forward to the shared header with the test claims key filled in.
 */
#include "fake_vexil_harness.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fake_vexil/vexil_token.hpp"
#include "norvalis/support/testing/tree_path.hpp"

#ifndef NORVALIS_FAKE_VEXIL
#error "NORVALIS_FAKE_VEXIL must name the fake-vexil executable"
#endif

namespace norvalis::auth {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AuthFailure. The first three numbers come in the order that failure() takes them.
void PrintTo(const AuthFailure& failure, std::ostream* out) {
    *out << "(" << static_cast<int>(failure.kind) << ", " << static_cast<int>(failure.stage) << ", "
         << static_cast<int>(failure.category) << ", rule " << static_cast<int>(failure.rule) << ")";
}

}  // namespace norvalis::auth

namespace norvalis::auth::testing {
namespace {

// The application ignores SIGPIPE, so a write to a child that has gone fails
// with EPIPE instead of ending the process; the tests do the same before any
// child starts.
const bool kSigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

using namespace std::chrono_literals;

}  // namespace

// The rule keeps its default value; a test that expects a screening rule sets it on the returned
// value.
AuthFailure failure(int kind, int stage, int category) {
    return {static_cast<FailureKind>(kind), static_cast<FailureStage>(stage), static_cast<FailureCategory>(category)};
}

FakeVexil::FakeVexil() {
    (void)kSigpipeIgnored;
    // The preflight refuses an executable reached through a link, so links in the temporary path
    // itself are resolved first.
    const auto base = std::filesystem::canonical(std::filesystem::temp_directory_path());
    std::string pattern = (base / "norvalis-auth-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directory(root_ / "bin");
    std::filesystem::create_directory(root_ / "home");
    // create_directory follows the umask, and a umask of 002 would leave the folder
    // group-writable, which the preflight refuses.
    std::filesystem::permissions(root_ / "bin", std::filesystem::perms::owner_all);
    std::filesystem::permissions(root_ / "home", std::filesystem::perms::owner_all);
    // A copy, because tests truncate, replace and give away this file.
    std::filesystem::copy_file(norvalis::support::testing::tree_path(NORVALIS_FAKE_VEXIL), executable());
    ::chmod(executable().c_str(), 0755);
}

FakeVexil::~FakeVexil() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void FakeVexil::scenario(const json& scenario) const {
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // before a child is started.
    std::ofstream(home() / "fake-vexil-scenario.json", std::ios::trunc) << scenario.dump();
}

std::vector<json> FakeVexil::log() const {
    std::vector<json> records;
    std::ifstream in(home() / "fake-vexil-log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        auto record = json::parse(line, nullptr, false);
        // Parsing without exceptions lets a poll meet a half-written last line: it is skipped now
        // and read whole next time.
        if (!record.is_discarded()) records.push_back(std::move(record));
    }
    return records;
}

std::vector<json> FakeVexil::starts() const {
    std::vector<json> out;
    for (auto& record : log()) {
        if (record["event"] == "start") out.push_back(record);
    }
    return out;
}

// Reads are assigned by position: a read belongs to the latest start before it. With the log
// start, read a, start, read b, child 0 gives a and child 1 gives b, so the children must run one
// after the other.
std::vector<std::string> FakeVexil::lines_read_by(std::size_t child) const {
    std::vector<std::string> out;
    std::size_t started = 0;
    for (const auto& record : log()) {
        if (record["event"] == "start") ++started;
        if (record["event"] == "read" && started == child + 1) out.push_back(record["line"].get<std::string>());
    }
    return out;
}

bool FakeVexil::wait_for_line(const std::string& text) const {
    return eventually([&] {
        for (const auto& record : log()) {
            if (record["event"] == "read" && record["line"].get<std::string>().find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

pid_t FakeVexil::pid_from(const std::string& file) const {
    pid_t pid = -1;
    // The pid stays -1 if the file does not appear within the bound.
    eventually([&] {
        std::ifstream in(home() / file);
        return static_cast<bool>(in >> pid);
    });
    return pid;
}

AuthResult<CliCredential> FakeVexil::exchange(ExchangeRequest request) const {
    // The source holds a pointer to this local, which must therefore live until the exchange
    // returns.
    const CliLocations where = locations();
    ExchangeSource source{&where, kTestClaimsKey, &counter};
    return run_app_server_exchange(source, request);
}

ExchangeRequest FakeVexil::foreground() {
    ExchangeRequest request;
    request.foreground = true;
    // The deadline is a fixed point in time, counted from the building of the request and not from
    // the start of the exchange.
    request.deadline = std::chrono::steady_clock::now() + 10s;
    return request;
}

ExchangeRequest FakeVexil::background() {
    ExchangeRequest request = foreground();
    request.foreground = false;
    return request;
}

std::string base64url(std::string_view bytes) { return fake_vexil::base64url(bytes); }

std::string token_with_payload(std::string_view payload) { return fake_vexil::token_with_payload(payload); }

std::string token_for(const std::string& subject, const std::string& account_id, std::uint64_t exp) {
    return fake_vexil::token_for(subject, kTestClaimsKey, account_id, exp);
}

json status_scenario(const json& status) {
    json scenario = json::parse(R"({"app_server":[{"on":{"getAuthStatus":[[{}]]}}]})");
    // Fills the result of the single message in the single answer of the first app-server run.
    scenario["app_server"][0]["on"]["getAuthStatus"][0][0]["result"] = status;
    return scenario;
}

bool process_gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain ")" or spaces, so the last one
    // counts. In "42 (a) b) Z 1" the state is two characters after it: Z.
    const auto paren = content.rfind(')');
    if (paren == std::string::npos || paren + 2 >= content.size()) return true;
    const char state = content[paren + 2];
    return state == 'Z' || state == 'X';
}

bool process_ends(pid_t pid) {
    return eventually([&] { return process_gone(pid); });
}

}  // namespace norvalis::auth::testing
