#pragma once

// What the recording kill-loop child and its test share: the recording it
// records, the audio key of its sealed journal, the audio it feeds, and how
// an engine is opened over a storage root (a store file in "Core", the
// journals in "Recordings"), on the system's clock and threads, with audio
// encryption on and the key admitted.
//
// The child prints "started" once the recording's first row is saved, then
// one line per checkpoint: the checkpoint's journal_durable_bytes.

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "audio_encryption.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/storage_lifecycle.hpp"
#include "norvalis/support/hex.hpp"
#include "runtime.hpp"
#include "tone_chunk.hpp"

namespace norvalis::recording::crash_plan {

inline constexpr std::string_view kRecordingId = "rec-crash";
inline constexpr std::string_view kEpoch = "epoch-crash";
inline constexpr std::string_view kJournalName = "rec-crash.mstr";
inline constexpr std::string_view kKeyHex = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
inline constexpr std::uint64_t kStartMs = 1'765'000'000'000;
// Chunks per lane between two checkpoints (20 ms each).
inline constexpr std::uint64_t kChunksPerCheckpoint = 2;

inline audio_encryption::AudioKey audio_key() {
    auto bytes = support::hex_decode(kKeyHex);
    return *audio_encryption::key_from_bytes(*bytes);
}

inline std::filesystem::path recordings_directory(const std::filesystem::path& root) { return root / "Recordings"; }

// Creates the storage root's two private directories when missing.
inline bool prepare_root(const std::filesystem::path& root) {
    for (const char* dir : {"Core", "Recordings"}) {
        const auto path = root / dir;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

inline std::expected<std::shared_ptr<recording::RecordingRuntime>, std::string> open_engine(
    const std::filesystem::path& root) {
    if (!prepare_root(root)) return std::unexpected("storage root");
    auto paths = store::storage_generation::open_storage_layout(
        (root / "Core" / "core.sqlite").string(), recordings_directory(root).string(),
        store::storage_generation::SettingsChoice{store::storage_generation::SettingsChoice::Kind::None, {}});
    if (!paths) return std::unexpected("storage layout");
    auto opened = store::open_store_without_key(paths->database_path, store::kOpenTimeout);
    if (!opened) return std::unexpected("store: " + opened.error().message());
    auto core = recording::assemble_core(
        recording::NormalOpen{std::move(*opened), *paths}, std::make_shared<recording::RuntimeCredentials>(nullptr),
        std::make_shared<const network::record_stream::RecordStreamTransport>(), audio_key());
    if (!core) return std::unexpected("core");
    core->encryption.audio_encryption_enabled = true;
    recording::EngineOpenContext context{std::move(*core), std::nullopt, false};
    auto started = recording::start_engine(std::move(context), recording::system_environment());
    if (!started) return std::unexpected("engine: " + started.error().to_string());
    recording::AutomationPolicy policy(true);
    if (!recording::set_automation_timing(**started, policy)) return std::unexpected("policy");
    return std::move(*started);
}

}  // namespace norvalis::recording::crash_plan
