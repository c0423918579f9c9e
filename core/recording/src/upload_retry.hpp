#pragma once

// A user's retry of an upload that failed: the upload list marks such a
// recording with canRetry, and the application asks for it by the
// recording's public identifier and the account scope it speaks for.
//
// The request runs in two passes under the runtime mutex with a journal
// check between them that reads files and so holds no runtime lock:
//
//   first pass    the signed-in account's scope fingerprint (less "v1:")
//                 must be the requested one; the recording must be held
//                 (delivery map, then parked map); a bound recording must
//                 belong to that account and scope; a kept retry request
//                 must be this account's. A recording with such a request,
//                 or whose earlier retry is still pending, is already being
//                 retried; any other must need a manual retry.
//   journal check the recording's journal is opened for reading with the
//                 audio key the first pass saw (and synced when it holds
//                 more than the row's durable bytes). A delivery that holds
//                 its stopped journal open lends it instead; it is taken
//                 only in the second pass, with the lock held.
//   second pass   everything is checked again: the account, a retry
//                 accepted meanwhile (then: accepted, nothing changed), the
//                 held and stored state (field for field the first pass's),
//                 the need for a manual retry and the audio key. A journal
//                 that failed its check (or whose directory cannot be
//                 synced) blocks the row with the word below and answers
//                 NotActive; lane cursors the journal cannot locate block it
//                 with "invalid_acknowledgment_cursor". Otherwise the
//                 recording becomes a fresh upload attempt: a new
//                 DeliveryState around the row and the checked journal,
//                 the row back to creating_stream without its failure (or,
//                 after an earlier upload recovery, that recovery begun
//                 again for the account), "upload-retry-attempt" counted and
//                 its diagnostics context kept on the delivery, where a
//                 later delivery counts its success.
//
// Then, with no runtime lock held, the capture session is started again and
// asked to retry at once; a start that fails is recorded as the stream's
// failure at stage recovery and answered. After any failure past the
// account check, a recovery target (without the key requirement) sets
// `key_recovery_needed` and wakes the engine thread: a retry is how a
// journal that now needs its key comes to light.
//
// Words stored in `recovery_failure` when the journal check fails:
//   Io of a missing file, Truncated   "missing_durable_audio"
//   any other Io, MemoryLimit         a permanent internal code keeping the
//                                     stored attempt, stage upload after an
//                                     upload-stage code, else recovery
//   Frame, Corrupt                    "corrupt_audio"
//   Unsafe                            "unsafe_audio"
//   Mismatch                          "invalid_receipt"
//   KeyMissing, Crypto                none: the row is parked blocked for its
//                                     key without a store write and the
//                                     answer is Journal
//
// Answers: Unavailable once the runtime closed; Stream (authority) for a
// missing or other account, another account's binding or pending request,
// or an account that changed during the request; NotActive for an unknown
// recording, one that needs no retry, changed meanwhile, a changed audio
// key, a failed or skipped journal check, or unlocatable cursors; Journal
// for the key kinds; Store for a store failure.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "journal.hpp"
#include "runtime.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

// What the first pass saw, carried through the journal check into the
// second pass.
struct RetryPlan {
    std::string recording_id;  // the internal id
    RecordingStreamState found;
    HostedIdentity account;
    std::optional<AudioKey> audio_key;
    std::filesystem::path directory;
    bool already_retried = false;
    // The delivery holds the stopped journal open; the second pass takes it.
    bool held_journal = false;
    bool checked = false;
    // The journal the check opened, or why it could not.
    std::variant<std::monostate, journal::RecordingJournal, journal::JournalError> check;
};

// The whole request.
std::expected<void, RuntimeError> handle_retry_upload(RecordingRuntime& runtime, std::string_view recording_id,
                                                      std::string_view account_scope_fingerprint);

// The three steps the request runs, in order. `account_kept` (when given)
// is set once the account check passed. The second pass answers the state
// to restart the capture session for.
std::expected<RetryPlan, RuntimeError> retry_first_pass(RecordingRuntime& runtime, std::string_view recording_id,
                                                        std::string_view account_scope_fingerprint,
                                                        bool* account_kept = nullptr);
void check_retry_journal(RetryPlan& plan);
std::expected<RecordingStreamState, RuntimeError> retry_second_pass(RecordingRuntime& runtime, RetryPlan& plan);

// The stored word for a journal that failed the check; none for the key kinds.
std::optional<std::string> retry_failure_word(const journal::JournalError& error, const RecordingStreamState& row);

}  // namespace norvalis::recording
