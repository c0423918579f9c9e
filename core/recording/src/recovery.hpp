#pragma once

// Rebuilding the runtime's view of unfinished recordings from their rows and
// journals: at engine start, on a recover request, and when the audio-key
// recovery hands back a recording whose journal it checked under a key.
//
// read_durable_audio decides, row by row in input order, whether a recording
// goes on delivering from its journal (it gets a DeliveryState and is in the
// result), stays parked (delivered rows, blocked rows, rows whose journal
// needs a key) or is blocked because its durable audio cannot be read back.
// A journal that cannot be opened never ends the call: it blocks or parks
// that one row, with the word of its failure:
//
//   journal failure                       recovery_failure
//   Io "no such file"                     "missing_durable_audio"
//   other Io                              "journal_unavailable" (an auth or
//                                         retryable block keeps a permanent
//                                         code of its own instead)
//   MemoryLimit                           "journal_unavailable"
//   Frame, Corrupt                        "corrupt_audio"
//   Unsafe (a symbolic link included)     "unsafe_audio"
//   Truncated                             "missing_durable_audio"
//   Mismatch                              "invalid_receipt"
//   KeyMissing                            "audio_key_missing" (parked only)
//   Crypto                                "audio_decryption_failed" (parked only)
//
// Only the first store failure, or a failed sync of a journal that grew past
// its durable length, ends the call; rows before it keep what was written for
// them. A row parked for its key is never written: the key may come back, and
// the stored row must then still be the one the key recovery expects.
//
// Everything here runs with the runtime mutex held.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "journal.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

// One recording to recover, with what a caller already learnt of its
// journal: nothing, the journal it opened, or why it could not open it.
struct PendingRecording {
    RecordingStreamState row;
    std::variant<std::monostate, journal::RecordingJournal, journal::JournalError> check;
};

// The rows the runtime is to resume work on, in input order, or the first
// error.
std::expected<std::vector<RecordingStreamState>, RuntimeError> read_durable_audio(
    RuntimeCore& core, std::vector<PendingRecording> pending);

// The three ways of blocking a row. A key park (KeyMissing counts
// "audio-read-key-missing"; any other failure reads as a key that does not
// open the journal) keeps `updated_at_ms` and writes nothing; the other two
// save the row and park it only when the save succeeded.
void park_blocked_for_audio_key(RuntimeCore& core, RecordingStreamState row, journal::JournalError::Kind failure);
std::expected<void, RuntimeError> block_invalid_acknowledgment_cursor(RuntimeCore& core, RecordingStreamState row);
std::expected<void, RuntimeError> block_with_recovery_failure(RuntimeCore& core, RecordingStreamState row,
                                                              std::string failure);

// The word a journal that could not be used leaves in `recovery_failure`.
std::string_view recovery_failure_word(const journal::JournalError& error) noexcept;

// Copies of every delivery's state, then of every parked row.
std::vector<RecordingStreamState> all_recording_states(const RuntimeCore& core);

// The wall clock in milliseconds since 1970 (0 before it, saturated above).
std::uint64_t now_millis() noexcept;

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
std::string format_timestamp(std::uint64_t unix_millis);

}  // namespace norvalis::recording
