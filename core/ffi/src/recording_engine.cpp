// The recording engine's C functions: open, PCM ingest, the recovery
// policy, the storage reset and recovery, and close; and the worker that
// obtains the audio key of an engine opened without one.

#include "recording_engine.hpp"

#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "frame.hpp"
#include "lookup.hpp"
#include "objects.hpp"
#include <norvalis/audio_key/diagnostics.hpp>
#include <norvalis/calendar/reminder_plan.hpp>
#include <norvalis/ffi/hosted_origin.hpp>
#include <norvalis/support/thread_name.hpp>

namespace norvalis::ffi {

namespace {

constexpr std::uint64_t kPathMax = 4096;
constexpr std::uint64_t kPcmMax = 1048576;

bool is_scope_fingerprint(std::string_view text) {
    if (text.size() != 67 || !text.starts_with("v1:")) return false;
    for (const char c : text.substr(3)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A tri-state flag as the policy reads it: unset, false or true.
std::optional<bool> tri_state(std::uint32_t flag) {
    if (flag == 0) return std::nullopt;
    return flag == 2;
}

}  // namespace

LocalKeyWorker::LocalKeyWorker(std::weak_ptr<recording::engine::Engine> engine,
                               std::shared_ptr<recording::engine::EngineSignalRef> signal,
                               std::shared_ptr<const support::Clock> clock, audio_key::AudioKeySource keys)
    : engine_(std::move(engine)), signal_(std::move(signal)), clock_(std::move(clock)), keys_(std::move(keys)) {}

void LocalKeyWorker::stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    cv_.notify_all();
}

bool LocalKeyWorker::stopped() {
    std::lock_guard lock(mutex_);
    return stop_;
}

std::optional<std::chrono::nanoseconds> LocalKeyWorker::retry_at() {
    std::lock_guard lock(mutex_);
    return deadline_;
}

void LocalKeyWorker::run() {
    for (bool first = true;; first = false) {
        if (!first) {
            std::unique_lock lock(mutex_);
            if (deadline_) {
                // The retry waits on the worker's own clock; a stop or the
                // engine's close ends it early.
                while (!stop_ && !recording::engine::signal_closed(*signal_)) {
                    const auto now = clock_->monotonic();
                    if (now >= *deadline_) break;
                    clock_->wait_for(cv_, lock, *deadline_ - now);
                }
            } else {
                lock.unlock();
                if (!recording::engine::wait_for_change(*signal_)) return;
            }
        }
        if (stopped() || recording::engine::signal_closed(*signal_)) return;
        const bool succeeded = attempt();
        std::lock_guard lock(mutex_);
        if (succeeded) {
            deadline_.reset();
        } else {
            deadline_ = clock_->monotonic() + kLocalKeyRetry;
        }
    }
}

bool LocalKeyWorker::attempt() {
    auto engine = engine_.lock();
    if (!engine || recording::engine::closing(*engine)) return true;
    const auto target = recording::engine::local_key_target(*engine);
    if (!target) return false;
    if (!*target) return true;
    const auto sealed = recording::engine::has_sealed_journal(**target);
    if (!sealed) return false;

    audio_key::diagnostics::record(audio_key::diagnostics::EncryptionEvent::KeyAttempt);
    // A key made while sealed audio or an encrypted store already exists
    // could never open them.
    const bool may_create = !*sealed && !recording::engine::existing_key_expected(*engine);
    auto loaded = audio_key::load_or_create_audio_key(keys_, recording::engine::generation_id(*engine), may_create);
    if (!loaded) return false;
    auto key = audio_key::aead_key_from_bytes(loaded->bytes());
    if (!key) {
        audio_key::diagnostics::record(audio_key::diagnostics::EncryptionEvent::KeyUnavailable);
        return false;
    }
    audio_key::diagnostics::record(audio_key::diagnostics::EncryptionEvent::KeyLoaded);
    if (stopped() || recording::engine::closing(*engine)) return true;
    return recording::engine::admit_local_key(*engine, std::move(*key));
}

std::uint32_t check_open_arguments(const std::uint8_t* root, std::uint64_t root_len, const std::uint8_t* database_dir,
                                   std::uint64_t database_dir_len, const std::uint8_t* fingerprint,
                                   std::uint64_t fingerprint_len, std::uint32_t recovery_flag,
                                   std::uint32_t reserved_flag) {
    for (const auto& [data, len] : {std::pair{root, root_len}, std::pair{database_dir, database_dir_len}}) {
        if (const auto status = check_bytes(data, len, 1, kPathMax, true); status != 0) return status;
        if (data[0] != '/') return 3;
    }
    if (recovery_flag > 2 || reserved_flag > 2) return 3;
    if (fingerprint_len != 0) {
        if (const auto status = check_bytes(fingerprint, fingerprint_len, 1, 67, true); status != 0) return status;
        if (!is_scope_fingerprint(bytes(fingerprint, fingerprint_len))) return 3;
    } else if (recovery_flag != 0 || reserved_flag != 0) {
        return 3;
    }
    return 0;
}

std::uint32_t open_recording_engine(const EngineOpenArguments& arguments, std::uint64_t& out) {
    out = 0;
    std::optional<audio_key::AudioSealingKey> key;
    if (arguments.key_argument && !arguments.key.empty()) {
        if (arguments.key.size() != audio_key::kAudioKeyBytes) return 3;
        key = audio_key::aead_key_from_bytes(arguments.key);
        if (!key) return 4;
    }

    const auto source = look_up(auth_registry(), arguments.auth_handle);
    if (!source) return 2;
    if ((*source)->source == nullptr) return 2;

    recording::engine::OpenRequest request;
    request.database_path = std::string(arguments.database_path);
    request.recordings_path = std::string(arguments.recordings_path);
    request.credential_source = (*source)->source;
    request.key_argument = arguments.key_argument;
    request.key = key;
    request.key_source = arguments.keys;
    request.plan_request_time = calendar::reminder_plan_request_time;
    request.plan_reminders = calendar::plan_reminders;
    request.hosted_origin = std::string(hosted_origin());
    request.launch_thread = arguments.launch_thread;
    auto opened = recording::engine::open(std::move(request));
    if (!opened) {
        if (opened.error() == 8) {
            std::fputs("velmora-norvalis-storage-reset:bootstrap-cleanup-incomplete\n", stderr);
            std::fflush(stderr);
        }
        return opened.error();
    }
    std::shared_ptr<recording::engine::Engine> engine = std::move(*opened);

    if (!arguments.fingerprint.empty()) {
        recording::engine::set_recovery_policy(*engine, arguments.fingerprint, tri_state(arguments.recovery_flag));
    }

    std::shared_ptr<LocalKeyWorker> worker;
    if (!recording::engine::requires_storage_reset(*engine) && !arguments.key_argument) {
        worker = std::make_shared<LocalKeyWorker>(engine, recording::engine::engine_signal(*engine), arguments.clock,
                                                  arguments.keys);
        try {
            support::spawn_named_thread("norvalis-local-key", [worker] { worker->run(); }).detach();
        } catch (const std::system_error&) {
            return 4;  // the engine is released, which shuts it down
        }
    }

    auto object = std::make_shared<RecordingEngineObject>(
        std::move(engine), !arguments.key_argument, worker,
        recording::engine::start_calendar_refresher((*source)->source, std::string(hosted_origin())));
    const auto added = recording_registry().add(object);
    if (!added) return added.error() == RegistryFailure::Marked ? 4 : 2;
    out = *added;
    return 0;
}

}  // namespace norvalis::ffi

using namespace norvalis::ffi;
namespace re = norvalis::recording::engine;

namespace {

std::uint32_t open_from_c(uint64_t auth_handle, const uint8_t* root, uint64_t root_len, const uint8_t* database_dir,
                          uint64_t database_dir_len, const uint8_t* fingerprint, uint64_t fingerprint_len,
                          uint32_t recovery_flag, uint32_t reserved_flag, bool key_argument, const uint8_t* key,
                          uint64_t key_len, uint64_t* out_handle) {
    if (out_handle == nullptr) return 1;
    *out_handle = 0;
    return guarded(6, [&]() -> std::uint32_t {
        if (const auto status = check_open_arguments(root, root_len, database_dir, database_dir_len, fingerprint,
                                                     fingerprint_len, recovery_flag, reserved_flag);
            status != 0) {
            return status;
        }
        if (key_argument && key_len != 0) {
            if (key == nullptr) return 1;
            if (key_len != 32) return 3;
        }
        EngineOpenArguments arguments;
        arguments.auth_handle = auth_handle;
        arguments.database_path = bytes(root, root_len);
        arguments.recordings_path = bytes(database_dir, database_dir_len);
        arguments.fingerprint = fingerprint_len == 0 ? std::string_view() : bytes(fingerprint, fingerprint_len);
        arguments.recovery_flag = recovery_flag;
        arguments.reserved_flag = reserved_flag;
        arguments.key_argument = key_argument;
        if (key_argument && key_len != 0) arguments.key = {key, static_cast<std::size_t>(key_len)};
        arguments.keys = norvalis::audio_key::default_audio_key_source();
        arguments.clock = std::make_shared<norvalis::support::SystemClock>();
        std::uint64_t handle = 0;
        const auto status = open_recording_engine(arguments, handle);
        *out_handle = handle;
        return status;
    });
}

std::uint32_t try_lookup_status(RegistryFailure failure, std::uint32_t busy, std::uint32_t unknown) {
    switch (failure) {
        case RegistryFailure::Busy: return busy;
        case RegistryFailure::Marked: return 4;
        default: return unknown;
    }
}

}  // namespace

extern "C" {

uint32_t recording_open_with_policy(uint64_t auth_handle, const uint8_t* root, uint64_t root_len,
                                    const uint8_t* database_dir, uint64_t database_dir_len, const uint8_t* fingerprint,
                                    uint64_t fingerprint_len, uint32_t recovery_flag, uint32_t reserved_flag,
                                    uint64_t* out_handle) noexcept {
    return open_from_c(auth_handle, root, root_len, database_dir, database_dir_len, fingerprint, fingerprint_len,
                       recovery_flag, reserved_flag, false, nullptr, 0, out_handle);
}

uint32_t recording_open_with_policy_and_audio_key(uint64_t auth_handle, const uint8_t* root, uint64_t root_len,
                                                  const uint8_t* database_dir, uint64_t database_dir_len,
                                                  const uint8_t* fingerprint, uint64_t fingerprint_len,
                                                  uint32_t recovery_flag, uint32_t reserved_flag, const uint8_t* key,
                                                  uint64_t key_len, uint64_t* out_handle) noexcept {
    return open_from_c(auth_handle, root, root_len, database_dir, database_dir_len, fingerprint, fingerprint_len,
                       recovery_flag, reserved_flag, true, key, key_len, out_handle);
}

uint32_t recording_ingest_pcm16le(uint64_t handle, const uint8_t* recording_id, uint64_t recording_id_len, uint8_t lane,
                                  const uint8_t* pcm, uint64_t pcm_len, uint64_t capture_generation,
                                  uint8_t silence) noexcept {
    if (const auto status = check_bytes(recording_id, recording_id_len, 1, 128, true); status != 0) return status;
    if (pcm == nullptr) return 1;
    if (pcm_len == 0 || pcm_len > kPcmMax || pcm_len % 2 != 0) return 3;
    if (capture_generation == 0 || (lane != 1 && lane != 2)) return 3;
    return guarded(6, [&]() -> std::uint32_t {
        auto object = look_up(recording_registry(), handle);
        if (!object) return object.error();
        // With the silence flag only the length counts; the bytes are not read.
        return re::ingest(*(*object)->engine, bytes(recording_id, recording_id_len), lane,
                          std::span<const std::uint8_t>(pcm, static_cast<std::size_t>(pcm_len)), capture_generation,
                          silence != 0);
    });
}

uint32_t recording_set_recovery_policy(uint64_t handle, const uint8_t* fingerprint, uint64_t fingerprint_len,
                                       uint8_t recovery_flag, uint8_t reserved_flag) noexcept {
    if (const auto status = check_bytes(fingerprint, fingerprint_len, 1, 67, true); status != 0) return status;
    if (!is_scope_fingerprint(bytes(fingerprint, fingerprint_len))) return 3;
    if (recovery_flag > 2 || reserved_flag > 2) return 3;
    return guarded(6, [&]() -> std::uint32_t {
        auto object = look_up(recording_registry(), handle);
        if (!object) return object.error();
        auto& engine = *(*object)->engine;
        const bool before = re::recovery_allowed(engine);
        re::set_recovery_policy(engine, bytes(fingerprint, fingerprint_len), tri_state(recovery_flag));
        if (before || !re::recovery_allowed(engine)) return 0;
        // Recordings held back by the policy may go now.
        auto again = look_up(recording_registry(), handle);
        if (!again) return again.error();
        return re::wake_all(*(*again)->engine);
    });
}

uint32_t recording_requires_storage_reset(uint64_t handle, uint8_t* out) noexcept {
    if (out == nullptr) return 1;
    *out = 1;
    return guarded(6, [&]() -> std::uint32_t {
        auto object = look_up(recording_registry(), handle);
        if (!object) return object.error();
        *out = re::requires_storage_reset(*(*object)->engine) ? 1 : 0;
        return 0;
    });
}

uint32_t recording_storage_reset_pending(const uint8_t* root, uint64_t root_len, const uint8_t* database_dir,
                                         uint64_t database_dir_len, uint8_t* out) noexcept {
    if (out == nullptr) return 1;
    *out = 1;
    if (const auto status = check_bytes(root, root_len, 1, kPathMax, true); status != 0) return status;
    if (const auto status = check_bytes(database_dir, database_dir_len, 1, kPathMax, true); status != 0) return status;
    return guarded(6, [&]() -> std::uint32_t {
        const auto pending = re::storage_reset_pending(std::string(bytes(root, root_len)),
                                                       std::string(bytes(database_dir, database_dir_len)));
        if (!pending) return pending.error();
        *out = *pending ? 1 : 0;
        return 0;
    });
}

uint32_t recording_storage_recovery_snapshot(uint64_t handle, uint8_t flag, StorageRecoverySnapshot* out) noexcept {
    if (out == nullptr) return 1;
    std::memset(out, 0, sizeof *out);
    if (handle == 0) return 2;
    return guarded(6, [&]() -> std::uint32_t {
        // While a notification prompt is up the offer counts as busy, as if
        // the caller had said so.
        bool known_busy = flag != 0;
        auto engine = recording_registry().try_with_object(handle, [&](RecordingEngineObject& object) {
            if (object.notifications.current()) known_busy = true;
            return object.engine;
        });
        if (!engine) return try_lookup_status(engine.error(), 9, 2);
        const auto offer = re::recovery_offer(**engine, known_busy);
        if (!offer) return offer.error();
        if (!*offer) return 0;
        out->token = (*offer)->token;
        out->kind = (*offer)->kind;
        out->detail = (*offer)->detail;
        out->cleared = (*offer)->cleared;
        return 0;
    });
}

uint32_t recording_storage_recovery_dismiss(uint64_t handle, uint64_t token) noexcept {
    if (handle == 0) return 2;
    return guarded(6, [&]() -> std::uint32_t {
        auto object = recording_registry().try_find(handle);
        if (!object) return try_lookup_status(object.error(), 9, 2);
        return re::dismiss_recovery(*(*object)->engine, token);
    });
}

// The reset answers its own code family: busy 1 and unknown 5.
uint32_t recording_storage_recovery_reset(uint64_t handle, uint64_t token, uint8_t flag) noexcept {
    if (handle == 0) return 5;
    return guarded(6, [&]() -> std::uint32_t {
        auto object = recording_registry().try_find(handle);
        if (!object) return try_lookup_status(object.error(), 1, 5);
        // Deleting recordings is only for an engine that obtained its own
        // key: one whose key the application holds cannot remake it.
        if (flag == 1 && !(*object)->keyless) return 4;
        return re::reset_storage((*object)->engine, token, flag == 1);
    });
}

uint32_t recording_close(uint64_t handle) noexcept {
    // The object goes while the registry lock is held: the worker stops and
    // the runtime shuts down (at most 250 ms) before the close returns.
    return guarded(6, [&] { return remove_status(recording_registry(), handle); });
}

}  // extern "C"
