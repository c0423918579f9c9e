#include "source_harness.hpp"

#include <fstream>

#include "norvalis/support/thread_name.hpp"

namespace norvalis::auth::testing {

std::int64_t ShiftedClock::wall_ms() const { return support::system_clock().wall_ms() + shift_ns_.load() / 1'000'000; }

std::chrono::nanoseconds ShiftedClock::monotonic() const {
    return support::system_clock().monotonic() + std::chrono::nanoseconds(shift_ns_.load());
}

void ShiftedClock::sleep_for(std::chrono::nanoseconds duration) const {
    {
        std::lock_guard lock(mutex_);
        sleepers_.insert(std::this_thread::get_id());
    }
    support::system_clock().sleep_for(duration);
}

void ShiftedClock::advance(std::chrono::nanoseconds duration) { shift_ns_ += duration.count(); }

bool ShiftedClock::wait_for_sleepers(std::size_t threads) const {
    return eventually([&] {
        std::lock_guard lock(mutex_);
        return sleepers_.size() >= threads;
    });
}

Observed change(std::uint64_t generation, int revoked) {
    return {Observed::Kind::Change, generation, static_cast<std::uint8_t>(revoked), 0, 0, {}};
}

Observed diagnostic(int stage, int category) { return {Observed::Kind::Diagnostic, 0, 0, stage, category, {}}; }

void PrintTo(const Observed& observed, std::ostream* out) {
    if (observed.kind == Observed::Kind::Change) {
        *out << "change(" << observed.generation << ", " << int(observed.revoked) << ")";
    } else {
        *out << "diagnostic(" << observed.stage << ", " << observed.category << ")";
    }
    if (!observed.thread.empty()) *out << " on " << observed.thread;
}

void Recorder::attach(CliCredentialSource& source) {
    set_observer(source, [this](std::uint64_t generation, std::uint8_t revoked) {
        Observed call = change(generation, revoked);
        call.thread = support::current_thread_name();
        add(std::move(call));
    });
    set_diagnostic_observer(source, [this](FailureStage stage, FailureCategory category) {
        Observed call = diagnostic(static_cast<int>(stage), static_cast<int>(category));
        call.thread = support::current_thread_name();
        add(std::move(call));
    });
}

void Recorder::add(Observed observed) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(observed));
}

std::vector<Observed> Recorder::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool Recorder::wait_for(std::size_t count) const {
    return eventually([&] { return calls().size() >= count; });
}

void Recorder::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::string account_token(int n, std::uint64_t exp) {
    return token_for("user-" + std::to_string(n), "acct-" + std::to_string(n), exp);
}

std::string account_scope(int n) { return scope_fingerprint("user-" + std::to_string(n), "acct-" + std::to_string(n)); }

json signed_in(const std::string& token) {
    json run;
    run["on"]["getAuthStatus"] =
        json::array({json::array({{{"result", {{"authMethod", "velmora"}, {"authToken", token}}}}})});
    return run;
}

json held(const std::string& token, const std::string& gate) {
    json run = signed_in(token);
    auto& actions = run["on"]["getAuthStatus"][0];
    actions.insert(actions.begin(), json{{"wait_for_file", gate}});
    return run;
}

json signed_out() {
    return json::parse(R"({"on":{
        "getAuthStatus":[[{"result":{"authMethod":null,"requiresTavlinAuth":true}}]],
        "account/read":[[{"result":{"account":null,"requiresTavlinAuth":true}}]]}})");
}

json unreadable_token() { return signed_in("not-a-token"); }

json scenario_of(const std::vector<json>& runs) {
    json scenario;
    scenario["app_server"] = runs;
    scenario["login_status"] = json::parse(R"([{"raw":"Not logged in\n","stream":"stderr"},{"exit":1}])");
    return scenario;
}

SourceFixture::SourceFixture(std::chrono::nanoseconds refresh_period, const support::Clock* other_clock) {
    SourceOptions options;
    options.clock = other_clock != nullptr ? other_clock : &clock;
    options.refresh_period = refresh_period;
    options.auth_claims_key = kTestClaimsKey;
    source = make_credential_source(fake.locations(), std::move(options));
    recorder.attach(*source);
}

AuthResult<CliCredential> SourceFixture::resolve(bool force) const {
    return resolve_credential(*source, force, std::nullopt, nullptr, std::nullopt);
}

AuthResult<CliCredential> SourceFixture::uncached() const {
    return resolve_credential_uncached(*source, std::nullopt, nullptr, std::nullopt);
}

AccountLifecycle SourceFixture::lifecycle() const {
    auto lifecycle = account_lifecycle(*source);
    if (!lifecycle) throw std::runtime_error("the lifecycle could not be read");
    return *lifecycle;
}

std::string SourceFixture::lifecycle_text() const { return lifecycle_document(lifecycle()); }

std::string SourceFixture::claim_text() const {
    auto claim = claim_account_cleanup(*source);
    if (!claim) throw std::runtime_error("the claim failed");
    return claim_document(*claim);
}

std::string SourceFixture::status_request(std::size_t child) const {
    const auto lines = fake.lines_read_by(child);
    return lines.size() > 2 ? lines[2] : "none";
}

bool SourceFixture::child_asked(std::size_t child) const {
    return eventually([&] {
        for (const auto& line : fake.lines_read_by(child)) {
            if (line.find("getAuthStatus") != std::string::npos) return true;
        }
        return false;
    });
}

void SourceFixture::open_gate(const std::string& gate) const { std::ofstream(fake.home() / gate) << "open"; }

}  // namespace norvalis::auth::testing
