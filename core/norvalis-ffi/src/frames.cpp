// The recording-engine functions: their argument checks and handle lookups.
// The engine itself is added by its open function; until it is built, every
// lookup answers an unknown handle.

#include <utility>

#include "frame.hpp"
#include "lookup.hpp"
#include "objects.hpp"

using namespace norvalis::ffi;

namespace {

// Upper bound in bytes for root and database_dir, both when opening and when asking for a pending
// storage reset.
constexpr std::uint64_t kPathMax = 4096;

}  // namespace

extern "C" {

// Recording engine.

namespace {

// Shared by both open functions, so they refuse the same input with the same status. Returns 0
// when everything passes, otherwise the status of the first failing check, in the order paths,
// flags, fingerprint.
std::uint32_t check_open_arguments(const uint8_t* root, uint64_t root_len, const uint8_t* database_dir,
                                   uint64_t database_dir_len, const uint8_t* fingerprint, uint64_t fingerprint_len,
                                   uint32_t recovery_flag, uint32_t reserved_flag) {
    for (const auto& [data, len] : {std::pair{root, root_len}, std::pair{database_dir, database_dir_len}}) {
        if (const auto status = check_bytes(data, len, 1, kPathMax, true); status != 0) return status;
        // Reading data[0] relies on the minimum length of 1 in the check just before, so the two
        // must stay in this order. A relative path answers 3.
        if (data[0] != '/') return 3;
    }
    if (recovery_flag > 2 || reserved_flag > 2) return 3;
    // The fingerprint is optional. With length 0 its pointer is not looked at, but both flags must
    // then be 0: recovery_flag 1 without a fingerprint answers 3.
    if (fingerprint_len != 0) {
        if (const auto status = check_bytes(fingerprint, fingerprint_len, 1, 67, true); status != 0) return status;
        const auto text = bytes(fingerprint, fingerprint_len);
        // 67 is the 3 characters of "v1:" plus 64 hexadecimal digits. The range given to
        // check_bytes starts at 1, so a short text such as "v1:ab" is refused here and not there.
        if (text.size() != 67 || !text.starts_with("v1:")) return 3;
        for (const char c : text.substr(3)) {
            // Uppercase digits are refused, so the same digits cannot arrive in two spellings.
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 3;
        }
    } else if (recovery_flag != 0 || reserved_flag != 0) {
        return 3;
    }
    return 0;
}

// Runs after the argument checks, so a relative path answers 3 even when auth_handle is unknown as
// well.
std::uint32_t open_engine(uint64_t auth_handle) {
    // The engine itself is not built yet: with a known credential source the
    // open cannot go further.
    return auth_registry().find(auth_handle) ? 6 : 2;
}

}  // namespace

uint32_t recording_open_with_policy(uint64_t auth_handle, const uint8_t* root, uint64_t root_len,
                                    const uint8_t* database_dir, uint64_t database_dir_len,
                                    const uint8_t* fingerprint, uint64_t fingerprint_len, uint32_t recovery_flag,
                                    uint32_t reserved_flag, uint64_t* out_handle) noexcept {
    // The pointer is tested before the write, and the write comes before the other checks, so a
    // refused open leaves 0 in the caller's handle and not an old value.
    if (out_handle == nullptr) return 1;
    *out_handle = 0;
    return guarded(6, [&]() -> std::uint32_t {
        if (const auto status = check_open_arguments(root, root_len, database_dir, database_dir_len, fingerprint,
                                                     fingerprint_len, recovery_flag, reserved_flag);
            status != 0) {
            return status;
        }
        return open_engine(auth_handle);
    });
}

uint32_t recording_open_with_policy_and_audio_key(uint64_t auth_handle, const uint8_t* root, uint64_t root_len,
                                                  const uint8_t* database_dir, uint64_t database_dir_len,
                                                  const uint8_t* fingerprint, uint64_t fingerprint_len,
                                                  uint32_t recovery_flag, uint32_t reserved_flag, const uint8_t* key,
                                                  uint64_t key_len, uint64_t* out_handle) noexcept {
    if (out_handle == nullptr) return 1;
    *out_handle = 0;
    return guarded(6, [&]() -> std::uint32_t {
        if (const auto status = check_open_arguments(root, root_len, database_dir, database_dir_len, fingerprint,
                                                     fingerprint_len, recovery_flag, reserved_flag);
            status != 0) {
            return status;
        }
        // An empty key is accepted and its pointer ignored. Otherwise a null pointer answers 1 and
        // a length other than 32 bytes answers 3. Path, flag and fingerprint errors are reported
        // ahead of key errors.
        if (key_len != 0) {
            if (key == nullptr) return 1;
            if (key_len != 32) return 3;
        }
        return open_engine(auth_handle);
    });
}

uint32_t recording_request(uint64_t handle, const uint8_t* json, uint64_t len, CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    // The response is already cleared at this point, so a refused request does not leave an
    // earlier answer in it. The limit is 65536 bytes of JSON.
    if (const auto status = check_bytes(json, len, 1, 65536, false); status != 0) return status;
    return guarded(6, [&]() -> std::uint32_t {
        // A lookup failure goes back unchanged and a found handle ends in 6, so no path through
        // this function returns 0.
        const auto status = lookup_status(recording_registry(), handle);
        return status != 0 ? status : 6;
    });
}

uint32_t recording_ingest_pcm16le(uint64_t handle, const uint8_t* recording_id, uint64_t recording_id_len,
                                  uint8_t lane, const uint8_t* pcm, uint64_t pcm_len, uint64_t capture_generation,
                                  uint8_t) noexcept {
    if (const auto status = check_bytes(recording_id, recording_id_len, 1, 128, true); status != 0) return status;
    if (pcm == nullptr) return 1;
    // Samples are 16 bits wide, so an odd byte count would cut one in half. The limit of 1048576
    // bytes holds 524288 samples. An empty buffer answers 3, but a null pointer answers 1 whatever
    // the length.
    if (pcm_len == 0 || pcm_len > 1048576 || pcm_len % 2 != 0) return 3;
    // Generation 0 is refused, and lane must be exactly 1 or 2.
    if (capture_generation == 0 || (lane != 1 && lane != 2)) return 3;
    return guarded(6, [&]() -> std::uint32_t {
        const auto status = lookup_status(recording_registry(), handle);
        return status != 0 ? status : 6;
    });
}

uint32_t recording_set_recovery_policy(uint64_t handle, const uint8_t* fingerprint, uint64_t fingerprint_len,
                                       uint8_t recovery_flag, uint8_t reserved_flag) noexcept {
    // The fingerprint is checked whatever its length, whereas the open functions skip the check
    // for length 0. The flags keep the same range of 0 to 2.
    if (const auto status = check_bytes(fingerprint, fingerprint_len, 1, 67, true); status != 0) return status;
    if (recovery_flag > 2 || reserved_flag > 2) return 3;
    return guarded(6, [&]() -> std::uint32_t {
        const auto status = lookup_status(recording_registry(), handle);
        return status != 0 ? status : 6;
    });
}

// The output is set to 1 before the lookup, so a caller that reads it after a failure sees 1 and
// not 0.
uint32_t recording_requires_storage_reset(uint64_t handle, uint8_t* out) noexcept {
    if (out == nullptr) return 1;
    *out = 1;
    return guarded(6, [&]() -> std::uint32_t {
        const auto status = lookup_status(recording_registry(), handle);
        return status != 0 ? status : 6;
    });
}

uint32_t recording_storage_reset_pending(const uint8_t* root, uint64_t root_len, const uint8_t* database_dir,
                                         uint64_t database_dir_len, uint8_t* out) noexcept {
    if (out == nullptr) return 1;
    *out = 1;
    // Works from the two paths without a handle, so no registry is consulted. Accepted paths end
    // in 6 with the output still at 1.
    if (const auto status = check_bytes(root, root_len, 1, kPathMax, true); status != 0) return status;
    if (const auto status = check_bytes(database_dir, database_dir_len, 1, kPathMax, true); status != 0) return status;
    return 6;
}

uint32_t recording_storage_recovery_snapshot(uint64_t handle, uint8_t, StorageRecoverySnapshot* out) noexcept {
    if (out == nullptr) return 1;
    // Clears the whole snapshot before the handle is looked at, so handle 0 and unknown handles
    // both leave zeros.
    std::memset(out, 0, sizeof *out);
    if (handle == 0) return 2;
    return guarded(6, [&]() -> std::uint32_t {
        const auto status = lookup_status(recording_registry(), handle);
        return status != 0 ? status : 6;
    });
}

uint32_t recording_storage_recovery_dismiss(uint64_t handle, uint64_t) noexcept {
    return guarded(6, [&]() -> std::uint32_t {
        const auto status = lookup_status(recording_registry(), handle);
        return status != 0 ? status : 6;
    });
}

uint32_t recording_storage_recovery_reset(uint64_t handle, uint64_t, uint8_t) noexcept {
    return guarded(6, [&]() -> std::uint32_t {
        const auto status = lookup_status(recording_registry(), handle);
        // An unknown handle is reported as 5 here, while the dismiss function passes the same
        // lookup result on as 2.
        if (status == 2) return 5;
        return status != 0 ? status : 6;
    });
}

uint32_t recording_encryption_metrics(CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    return 6;
}

// Nothing in this interface registers an engine, so every handle answers 2.
uint32_t engine_retire_v3(uint64_t handle) noexcept {
    // The status handed to guarded is 8, where the other functions in this file hand over 6. The
    // answer is 0 only when remove reports success.
    return guarded(8, [&]() -> std::uint32_t { return engine_registry().remove(handle) ? 0 : 2; });
}

uint32_t recording_close(uint64_t handle) noexcept {
    // The result of remove_status is returned as it is, without the final 6 that the lookup
    // functions put in place of success.
    return guarded(6, [&] { return remove_status(recording_registry(), handle); });
}

}  // extern "C"
