#pragma once

// What the record-stream request tests share: a scripted credential source
// that counts and records its calls (the runtime's real one lives above this
// module), the identity that goes with the double's accepted credential, and
// a way to run a task on the runtime against the double.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/network/record_stream_credentials.hpp"
#include "norvalis/support/clock.hpp"
#include "record_stream_http.hpp"
#include "runtime.hpp"

namespace rs = norvalis::network::record_stream;
namespace net = norvalis::network;
namespace hd = norvalis::network::hosted_double;

namespace rs_peer {

using namespace std::chrono_literals;

inline const std::string kPeerScope = "v1:" + std::string(64, 'a');

class FixedState final : public rs::AuthorizationState {
public:
    explicit FixedState(rs::AuthorizationStateValue value) : value_(value) {}
    rs::AuthorizationStateValue state() const override { return value_; }

private:
    rs::AuthorizationStateValue value_;
};

inline rs::CredentialSnapshot snapshot(std::string_view token = hd::kBearerToken) {
    rs::CredentialSnapshot s;
    s.bearer_token = std::make_shared<norvalis::support::SecretBytes>(norvalis::support::SecretBytes::copy_of(token));
    s.account_scope = kPeerScope;
    s.account_id = std::string(hd::kAccountId);
    s.credential_generation = 1;
    return s;
}

inline rs::ExpectedIdentity identity() { return {std::nullopt, kPeerScope, std::string(hd::kAccountId)}; }

// Answers from scripts, then the default snapshot, authorisation and gate.
class ScriptedCredentials final : public rs::CredentialSource {
public:
    bool upload_gate() override {
        ++gate_calls;
        return gate.load();
    }
    std::expected<rs::CredentialSnapshot, rs::RecordStreamError> credential(bool force_refresh) override {
        std::lock_guard lock(mutex_);
        forced_.push_back(force_refresh);
        if (!credentials.empty()) {
            auto next = credentials.front();
            credentials.pop_front();
            return next;
        }
        return snapshot();
    }
    bool authorises(const std::optional<std::string>&, std::string_view, std::uint64_t) override {
        std::lock_guard lock(mutex_);
        ++authorises_calls_;
        if (authorisations.empty()) return true;
        const bool next = authorisations.front();
        authorisations.pop_front();
        return next;
    }
    std::vector<bool> forced() const {
        std::lock_guard lock(mutex_);
        return forced_;
    }

    std::atomic<bool> gate{true};
    std::atomic<int> gate_calls{0};
    // Set before the credentials are used.
    std::deque<std::expected<rs::CredentialSnapshot, rs::RecordStreamError>> credentials;
    std::deque<bool> authorisations;

private:
    mutable std::mutex mutex_;
    std::vector<bool> forced_;
    int authorises_calls_ = 0;
};

inline net::EnvironmentLookup trust_double(const hd::HostedServiceDouble& service) {
    return [ca = service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
        if (name == "VEXIL_CA_CERTIFICATE") return ca;
        return std::nullopt;
    };
}

inline net::HttpClient client_for(const hd::HostedServiceDouble& service) {
    auto client = net::build_http_client(net::TlsConversation::record_stream, 5s, 5s, trust_double(service));
    if (!client) throw std::runtime_error("no HTTP client");
    return std::move(*client);
}

// Runs `task` on the runtime; the task's captures live as long as it runs.
template <class T>
rs::Result<T> run(std::function<net::asio::awaitable<rs::Result<T>>()> task, std::chrono::nanoseconds limit = 30s) {
    return net::run_with_limit<T>(limit, std::move(task));
}

inline std::vector<hd::LoggedRequest> posts(const hd::HostedServiceDouble& service) {
    std::vector<hd::LoggedRequest> out;
    for (auto& request : service.requests()) {
        if (request.method == "POST") out.push_back(std::move(request));
    }
    return out;
}

inline std::string header_name(const std::string& line) { return line.substr(0, line.find(':')); }

}  // namespace rs_peer
