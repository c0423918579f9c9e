#pragma once

// The one error of every recording-runtime operation.
//
// Seven kinds. Each has a class word, used in log lines and in the delivery
// failure classification, and the status the C interface answers with:
//
//   kind         class word      carries                      C status
//   Store        "store"         the store's error            7 when the store reports busy, else 4
//   Journal      "journal"       the journal's error          4
//   AudioEncode  "audio"         the encoder's one-byte code  4
//   Stream       "stream"        the record-stream error      5
//   AudioDecode  "audio_decode"  nothing                      4
//   NotActive    "state"         nothing                      3
//   Duplicate    "duplicate"     nothing                      3
//   Unavailable  "worker"        nothing                      4
//
// NotActive: no capture session, the session no longer accepts audio, the
// generation does not match, or the recording is in the wrong state.
// Unavailable: a poisoned lock, a storage reset that must come first, a
// thread that could not start, or a full ingress queue.
//
// A Journal or Store error can say that the machine's storage ran out under
// the write (storage_exhaustion_of): no space left, the user's quota spent,
// or an I/O error of the disk. That is no fault of the audio: what was
// written before stays good, and the same write succeeds once the disk takes
// it again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "journal_error.hpp"
#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::recording {

using store::SqlError;
using store::StoreError;

enum class RuntimeErrorKind : std::uint8_t {
    Store,
    Journal,
    AudioEncode,
    Stream,
    AudioDecode,
    NotActive,
    Duplicate,
    Unavailable,
};

class RuntimeError {
public:
    static RuntimeError store(StoreError error);
    static RuntimeError journal(journal::JournalError error);
    static RuntimeError audio_encode(std::uint8_t encoder_code);
    static RuntimeError stream(network::record_stream::RecordStreamError error);
    // The signed-in account or its scope no longer allows the work.
    static RuntimeError authorization_changed();
    static RuntimeError audio_decode() { return RuntimeError(RuntimeErrorKind::AudioDecode); }
    static RuntimeError not_active() { return RuntimeError(RuntimeErrorKind::NotActive); }
    static RuntimeError duplicate() { return RuntimeError(RuntimeErrorKind::Duplicate); }
    static RuntimeError unavailable() { return RuntimeError(RuntimeErrorKind::Unavailable); }

    RuntimeErrorKind kind() const noexcept { return kind_; }
    bool is(RuntimeErrorKind kind) const noexcept { return kind_ == kind; }

    // The carried value of the kinds that carry one; null for the others.
    const StoreError* store_error() const noexcept { return std::get_if<StoreError>(&cause_); }
    const journal::JournalError* journal_error() const noexcept { return std::get_if<journal::JournalError>(&cause_); }
    const network::record_stream::RecordStreamError* stream_error() const noexcept {
        return std::get_if<network::record_stream::RecordStreamError>(&cause_);
    }
    // The encoder's code of AudioEncode; 0 for every other kind.
    std::uint8_t encoder_code() const noexcept;

    std::string_view class_name() const noexcept;
    // The status the C interface reports this error with.
    std::int32_t c_status() const noexcept;
    // "<class word>: <detail>" for the kinds that carry a value, else the class word.
    std::string to_string() const;

private:
    explicit RuntimeError(RuntimeErrorKind kind) : kind_(kind) {}

    RuntimeErrorKind kind_;
    std::variant<std::monostate, StoreError, journal::JournalError, std::uint8_t,
                 network::record_stream::RecordStreamError>
        cause_;
};

// How the machine's storage refused a write: ENOSPC, EDQUOT or EIO.
enum class StorageExhaustion : std::uint8_t { NoSpace, Quota, DiskError };

// The exhaustion behind a Journal error of an operating-system call or a
// Store error of a file operation; none for every other error.
std::optional<StorageExhaustion> storage_exhaustion_of(const RuntimeError& error) noexcept;
// "disk-full", "disk-quota", "disk-error".
std::string_view storage_exhaustion_word(StorageExhaustion exhaustion) noexcept;

}  // namespace norvalis::recording
