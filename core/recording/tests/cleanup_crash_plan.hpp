#pragma once

// What the cleanup kill-loop child and its test share: the peer the child
// streams to (the test process's hosted-service double, reached over TLS on
// loopback with the fake Vexil tool's signed-in account) and how an engine is
// opened over a storage root with it, on the system's clock and threads.
//
// The child records a recording of its own name (the service double sees a
// new recording in every run) with the kill loop's audio and key
// (recording_crash_plan) and prints "started", one line per checkpoint (its journal_durable_bytes),
// then "stopped" once the recording is stopped, "delivered" when it sees the
// receipt committed before the journal is gone, and "cleaned" once the
// receipt removed the journal.
//
// The peer file "peer" in the storage root holds five lines: the sessions
// endpoint, the CA file, the Vexil executable, its home and the recording id.

#include <fstream>
#include <optional>

#include "norvalis/auth/credential_source.hpp"
#include "recording_crash_plan.hpp"
#include "runtime_credentials.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::cleanup_crash_plan {

struct Peer {
    std::string endpoint;
    std::string ca_file;
    std::string vexil;
    std::string vexil_home;
    std::string recording_id;

    std::string epoch() const { return "epoch-" + recording_id; }
    std::string journal_name() const { return recording_id + ".mstr"; }
};

inline std::filesystem::path peer_file(const std::filesystem::path& root) { return root / "peer"; }

inline bool write_peer(const std::filesystem::path& root, const Peer& peer) {
    std::ofstream out(peer_file(root), std::ios::trunc);
    out << peer.endpoint << '\n'
        << peer.ca_file << '\n'
        << peer.vexil << '\n'
        << peer.vexil_home << '\n'
        << peer.recording_id << '\n';
    return static_cast<bool>(out.flush());
}

inline std::optional<Peer> read_peer(const std::filesystem::path& root) {
    std::ifstream in(peer_file(root));
    Peer peer;
    if (!std::getline(in, peer.endpoint) || !std::getline(in, peer.ca_file) || !std::getline(in, peer.vexil) ||
        !std::getline(in, peer.vexil_home) || !std::getline(in, peer.recording_id)) {
        return std::nullopt;
    }
    return peer;
}

inline std::shared_ptr<const network::record_stream::RecordStreamTransport> transport_for(const Peer& peer) {
    return std::make_shared<const network::record_stream::RecordStreamTransport>(
        [ca = peer.ca_file](std::string_view name) -> std::optional<std::string> {
            if (name == "VEXIL_CA_CERTIFICATE") return ca;
            return std::nullopt;
        });
}

// The child's own credential source over the test's fake Vexil tool, with a
// credential already resolved.
inline std::shared_ptr<auth::CliCredentialSource> credential_source(const Peer& peer) {
    auth::SourceOptions options;
    options.auth_claims_key = testing::kVexilClaimsKey;
    auto source = auth::make_credential_source({peer.vexil, peer.vexil_home}, std::move(options));
    if (!auth::resolve_credential(*source, true, std::nullopt, nullptr, std::nullopt)) return nullptr;
    return source;
}

inline std::expected<std::shared_ptr<recording::RecordingRuntime>, std::string> open_engine(
    const std::filesystem::path& root, const Peer& peer, std::shared_ptr<auth::CliCredentialSource> source) {
    namespace plan = crash_plan;
    if (!plan::prepare_root(root)) return std::unexpected("storage root");
    auto paths = store::storage_generation::open_storage_layout(
        (root / "Core" / "core.sqlite").string(), plan::recordings_directory(root).string(),
        store::storage_generation::SettingsChoice{store::storage_generation::SettingsChoice::Kind::None, {}});
    if (!paths) return std::unexpected("storage layout");
    auto opened = store::open_store_without_key(paths->database_path, store::kOpenTimeout);
    if (!opened) return std::unexpected("store: " + opened.error().message());
    auto core = recording::assemble_core(recording::NormalOpen{std::move(*opened), *paths},
                                         std::make_shared<recording::RuntimeCredentials>(std::move(source)),
                                         transport_for(peer), plan::audio_key());
    if (!core) return std::unexpected("core");
    core->encryption.audio_encryption_enabled = true;
    core->hosted.sessions_endpoint = peer.endpoint;
    recording::EngineOpenContext context{std::move(*core), std::nullopt, false};
    auto started = recording::start_engine(std::move(context), recording::system_environment());
    if (!started) return std::unexpected("engine: " + started.error().to_string());
    if (!recording::set_automation_timing(**started, recording::AutomationPolicy(true)))
        return std::unexpected("policy");
    return std::move(*started);
}

}  // namespace norvalis::recording::cleanup_crash_plan
