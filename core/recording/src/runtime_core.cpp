/*
 * Turns what the engine open produced into a RuntimeCore and answers lookup, recovery and identity
 * questions from it. Assembly creates the core first; a normal open may then admit an audio key,
 * while a reset open raises the block and the recovery request. The verdict left in the key slot
 * is what the two recovery rules read later. Nothing here takes a lock, so once the core is shared
 * the caller must hold the runtime mutex.
 */
#include "runtime_core.hpp"

#include <atomic>
#include <filesystem>
#include <utility>

#include "norvalis/store/recording_stream.hpp"

namespace norvalis::recording {

namespace {

// Adding a constant, xor-shifting and multiplying by an odd number can each be undone modulo 2^64,
// so different inputs never give the same result. Unsigned wrap-around is intended.
std::uint64_t mix(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Writes `key_state` only when it returns true. Callers start the byte at 0, which is also the
// key-missing value, so they must test the result and not the byte.
bool blocked_for_key(const RecordingStreamState& state, std::uint8_t& key_state) {
    if (!state.recovery_failure) return false;
    if (*state.recovery_failure == "audio_key_missing") {
        key_state = kKeyStateMissing;
        return true;
    }
    if (*state.recovery_failure == "audio_decryption_failed") {
        key_state = kKeyStateDecryptionFailed;
        return true;
    }
    return false;
}

bool store_available(const RuntimeCore& core) {
    return core.store != nullptr && store::sqlcipher::store_status(*core.store) == 3;
}

}  // namespace

// The mixing has to follow the xor: with the xor alone, two hashes that agree in their low bits
// would agree there under every seed.
std::size_t SeededHash::operator()(std::string_view key) const noexcept {
    return static_cast<std::size_t>(mix(std::hash<std::string_view>{}(key) ^ seed));
}

std::uint64_t random_hash_seed() {
    // One draw from the system's random source per process; each map's seed
    // is that secret mixed with a count of the seeds handed out, so seeds
    // stay unpredictable and differ from map to map without opening the
    // random device for every short-lived map of a query.
    static const std::uint64_t secret = [] {
        // The first draw is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined.
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    static std::atomic<std::uint64_t> handed_out{0};
    // Relaxed order is enough, since only a distinct count per caller matters. As `mix` is
    // one-to-one, distinct counts give distinct seeds until the counter wraps.
    return mix(secret ^ mix(handed_out.fetch_add(1, std::memory_order_relaxed)));
}

// The pointer refers into a map of the core: a rehash leaves it valid, erasing the entry does not.
const RecordingStreamState* RuntimeCore::find_stream_state(std::string_view recording_id) const {
    if (auto found = deliveries.find(recording_id); found != deliveries.end()) return &found->second.state;
    if (auto found = parked.find(recording_id); found != parked.end()) return &found->second;
    return nullptr;
}

RuntimeCore new_core(store::CoreStore store, std::optional<std::string> storage_directory,
                     std::shared_ptr<RuntimeCredentials> credentials,
                     std::shared_ptr<const network::record_stream::RecordStreamTransport> transport) {
    RuntimeCore core;
    // Both values are read here because the store is moved away two lines below.
    core.sqlcipher_policy = store.policy_flags();
    core.volatile_store = store.memory_only();
    core.store = std::make_unique<store::CoreStore>(std::move(store));
    core.storage_directory = std::move(storage_directory);
    core.hosted.credentials = std::move(credentials);
    core.hosted.transport = std::move(transport);
    return core;
}

// Takes the core by value, so the caller must assign the result back.
RuntimeCore set_reset_record(RuntimeCore core, std::optional<store::storage_generation::DeletionPlan> record) {
    core.storage_reset.reset_record = std::move(record);
    return core;
}

std::optional<RuntimeCore> assemble_core(EngineOpenResult&& result, std::shared_ptr<RuntimeCredentials> credentials,
                                         std::shared_ptr<const network::record_stream::RecordStreamTransport> transport,
                                         std::optional<AudioKey> audio_key) {
    if (auto* normal = std::get_if<NormalOpen>(&result)) {
        auto core = new_core(std::move(normal->store), normal->paths.recordings_path, std::move(credentials),
                             std::move(transport));
        core = set_reset_record(std::move(core), std::nullopt);
        // Comes last because the scan needs the core's store and storage directory.
        if (audio_key) admit_core_audio_key(core, std::move(*audio_key));
        return core;
    }
    // A key handed in with a reset open is not admitted.
    if (auto* reset = std::get_if<StorageResetOpen>(&result)) {
        auto core = new_core(std::move(reset->store), reset->paths.recordings_path, std::move(credentials),
                             std::move(transport));
        core = set_reset_record(std::move(core), std::move(reset->plan));
        core.storage_reset.storage_reset_block = true;
        core.storage_reset.recovery_requested = true;
        return core;
    }
    return std::nullopt;
}

void admit_core_audio_key(RuntimeCore& core, AudioKey key) {
    if (core.encryption.key_slot.admitted || core.store == nullptr) return;  // the key is released unused
    audio_key_admission::KeyScanInput input{
        std::filesystem::path(core.storage_directory.value_or(std::string())),
        audio_key_admission::known_journal_identities(*core.store),
        std::move(key),
        false,
        std::nullopt,
    };
    // The scan works from its input alone; only the next call is handed the store and the key
    // slot.
    auto scan = audio_key_admission::scan_journals_with_key(std::move(input));
    // A failed admission is not an error: the slot keeps its verdict.
    (void)audio_key_admission::apply_key_scan(*core.store, core.encryption.key_slot, scan);
}

// The order of the tests is the precedence: a requested recovery on a store with status 0 gives 2,
// not 0.
std::optional<std::uint8_t> recovery_class(const RuntimeCore& core) {
    if (core.storage_reset.recovery_requested) return std::uint8_t{2};
    if (core.store == nullptr) return std::nullopt;
    switch (store::sqlcipher::store_status(*core.store)) {
        case 0: return std::uint8_t{0};
        case 1: return std::uint8_t{1};
        case 2: return std::nullopt;  // made by a newer version: not a key problem
        default: break;
    }
    const auto key_state = core.encryption.key_slot.outcome;
    if (key_state == kKeyStateMissing || key_state == kKeyStateDecryptionFailed) return key_state;
    // The first blocked recording is the first in the map's iteration order, which can vary with
    // its seed.
    for (const auto& [id, state] : core.parked) {
        std::uint8_t blocked = 0;
        if (blocked_for_key(state, blocked)) return blocked;
    }
    return std::nullopt;
}

// Example without the requirement: key state 3, store status 3 and no blocked parked recording
// give none, but the same core with store status 1 gives the directory.
std::optional<std::string> recovery_target(const RuntimeCore& core, bool key_required) {
    if (core.encryption.key_slot.admitted) return std::nullopt;
    if (key_required) return core.storage_directory;
    if (core.encryption.key_slot.outcome == kKeyStateNothingFound && store_available(core)) {
        for (const auto& [id, state] : core.parked) {
            std::uint8_t blocked = 0;
            if (blocked_for_key(state, blocked)) return core.storage_directory;
        }
        return std::nullopt;
    }
    return core.storage_directory;
}

// Asks the adapter at each call and keeps no copy, so a caller that compares identities must hold
// the earlier one itself.
std::optional<HostedIdentity> current_hosted_identity(const RuntimeCore& core) {
    if (core.hosted.credentials == nullptr) return std::nullopt;
    return core.hosted.credentials->account_lifecycle();
}

}  // namespace norvalis::recording
