/*
 * Turns stored recording rows back into work the runtime can deliver, or parks them with the
 * reason they cannot be. A pending row goes through read_durable_audio, which sorts out rows that
 * need no journal, obtains the journal for the rest and passes it to resume_from_journal. Success
 * moves the row into the delivery map with its cursors and read offset; failure puts it into the
 * parked map as blocked. Most blocks are saved to the store before the map changes, while a
 * missing or failing audio key changes the parked map alone. The functions work on the shared core
 * and take no lock themselves.
 */
#include "recovery.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "audio_key_admission.hpp"
#include "delivery_failure.hpp"
#include "delivery_failures.hpp"
#include "journal_storage.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/store/recording_stream.hpp"
#include "norvalis/support/rfc3339_millis.hpp"
#include "reconcile_receipts.hpp"
#include "runtime_rules.hpp"
#include "runtime_steps.hpp"

namespace norvalis::recording {

namespace {

using journal::JournalError;
using journal::RecordingJournal;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using JournalKind = JournalError::Kind;

std::filesystem::path journal_directory(const RuntimeCore& core) {
    return std::filesystem::path(core.storage_directory.value_or(std::string()));
}

// Key failures are kept apart from other journal errors because they say nothing about the audio
// being damaged: the row is parked and its stored copy left as it was.
bool is_key_failure(JournalKind kind) noexcept {
    return kind == JournalKind::KeyMissing || kind == JournalKind::Crypto;
}

// The two words that park_blocked_for_audio_key writes; they must stay equal to the ones there, or
// a row parked for its key would be tried again on each unchecked read.
bool is_key_word(const std::optional<std::string>& failure) {
    return failure && (*failure == "audio_key_missing" || *failure == "audio_decryption_failed");
}

// A row that was capturing when its process ended is stopped at the time of
// its recovery.
void stop_capture_at(RecordingStreamState& row, std::uint64_t now) {
    // A row that already stopped keeps its end time, so calling this repeatedly does not move the
    // end.
    if (row.capture_phase != CapturePhase::Capturing) return;
    row.capture_phase = CapturePhase::Stopped;
    row.recording_ended_at = format_timestamp(now);
}

// Dereferences the store without a test, so every path that reaches it needs a core with a store.
std::expected<void, RuntimeError> save(RuntimeCore& core, const RecordingStreamState& row) {
    if (auto saved = store::recording_stream::save_recording_stream(*core.store, row); !saved) {
        return std::unexpected(RuntimeError::store(std::move(saved.error())));
    }
    return {};
}

journal::LaneCursor lane_cursor(const store::recording_stream::RecordingLaneCursor& lane) {
    return {lane.next_sequence, lane.sample_cursor};
}

// The upload was already tried once: nothing is left to recover
// automatically, so whatever the row holds becomes permanent.
std::expected<void, RuntimeError> settle_after_upload_recovery(RuntimeCore& core, RecordingStreamState row) {
    const auto stored = row.recovery_failure ? parse_delivery_failure_code(*row.recovery_failure) : std::nullopt;
    if (row.delivery_phase == DeliveryPhase::Blocked && row.recovery_failure) {
        // The stored code is encoded again with the permanent flag set and everything else kept,
        // so the row no longer counts on a retry that has been used up.
        if (awaits_upload_retry(row) && stored) {
            auto code = encode_delivery_failure_code(*stored, true);
            return block_with_recovery_failure(core, std::move(row), std::move(code));
        }
        // Any other blocked row already carries its failure, so it is parked as it is, without a
        // store write.
        std::string id = row.recording_id;
        core.parked.insert_or_assign(std::move(id), std::move(row));
        return {};
    }
    // The row is not blocked or has no failure, so a permanent cancellation is made up for it.
    // Stage and attempt come from the stored code when it parses; a row without one gets stage
    // Recovery and attempt 0.
    DeliveryFailure cancelled;
    cancelled.stage = stored ? stored->stage : FailureStage::Recovery;
    cancelled.kind = FailureKind::Cancelled;
    cancelled.has_status = false;
    cancelled.status = 0;
    cancelled.attempt = stored ? stored->attempt : 0;
    cancelled.retryable = false;
    cancelled.permanent = true;
    auto code = encode_delivery_failure_code(cancelled, true);
    return block_with_recovery_failure(core, std::move(row), std::move(code));
}

// A row blocked as corrupt may have been blocked by a reader that met a
// journal still being written: it counts as repaired when the journal now
// reads strictly, its durable length ends a frame and its lane counters sit
// on frame boundaries.
std::optional<RecordingJournal> recheck_corrupt_journal(const RuntimeCore& core, const RecordingStreamState& row) {
    // Opened in Verify mode against the row's epoch and durable length, with the key now in the
    // slot; any error means the row stays blocked.
    auto opened = journal::open(journal_directory(core), row.journal_name, row.recording_epoch,
                                row.journal_durable_bytes, journal::OpenMode::Verify, core.encryption.key_slot.key);
    if (!opened) return std::nullopt;
    if (!opened->cursors_at_position(row.journal_durable_bytes)) return std::nullopt;
    if (!opened->locate_lane_offsets(lane_cursor(row.microphone), lane_cursor(row.system))) return std::nullopt;
    return std::move(*opened);
}

// Limits the reread to stopped rows that are neither receipted nor in delivery and whose upload
// has not been recovered or redirected to a new meeting. The word compared here is the one
// recovery_failure_word gives for frame and corruption errors.
bool corrupt_recheck_applies(const RuntimeCore& core, const RecordingStreamState& row) {
    return row.capture_phase == CapturePhase::Stopped && row.delivery_phase == DeliveryPhase::Blocked &&
           row.recovery_failure == "corrupt_audio" && !row.terminal_receipt_json && !row.upload_recovery_attempted &&
           !row.upload_as_new_meeting && !core.deliveries.contains(row.recording_id);
}

// A journal that could not be used: park or block the row.
std::expected<void, RuntimeError> block_for_journal_failure(RuntimeCore& core, RecordingStreamState row,
                                                            const JournalError& error) {
    if (is_key_failure(error.kind)) {
        park_blocked_for_audio_key(core, std::move(row), error.kind);
        return {};
    }
    // An auth or retryable block that now meets an I/O error gets a permanent code derived from
    // its existing failure, instead of the general journal word that would hide it. A file that is
    // not found is excluded and ends as "missing_durable_audio".
    if (error.kind == JournalKind::Io && !error.is_not_found() && (is_auth_block(row) || is_retryable_block(row))) {
        auto code = derive_permanent_failure_code(row);
        return block_with_recovery_failure(core, std::move(row), std::move(code));
    }
    return block_with_recovery_failure(core, std::move(row), std::string(recovery_failure_word(error)));
}

// Once the row's journal is in hand: unblock a row whose journal reads
// again, adopt what the journal holds beyond the durable length, stop a
// capture the process did not live to stop, and find where delivery goes
// on. False when the row was blocked instead.
std::expected<bool, RuntimeError> resume_from_journal(RuntimeCore& core, RecordingStreamState& row,
                                                      RecordingJournal journal, bool repaired, bool checked) {
    // Cleared first, so that the old "corrupt_audio" word is not saved together with the unblocked
    // row below.
    if (repaired) row.recovery_failure.reset();
    if (row.delivery_phase == DeliveryPhase::Blocked && !is_auth_block(row) && !is_retryable_block(row)) {
        // A row with a meeting can go on to finish it; one without has to pass through sign-in
        // first. Auth and retryable blocks skip this branch and keep their phase, since other
        // steps test for them.
        row.delivery_phase = row.meeting_id ? DeliveryPhase::Finalizing : DeliveryPhase::WaitingForAuth;
        if (row.recovery_failure) {
            if (auto code = parse_delivery_failure_code(*row.recovery_failure)) {
                row.recovery_failure = encode_delivery_failure_code(*code, code->permanent);
            }
        }
        if (auto saved = save(core, row); !saved) return std::unexpected(saved.error());
    }

    const std::uint64_t now = now_millis();
    // The journal can hold more than the row recorded. With 9000 durable bytes in the row and a
    // logical length of 9600, the row is raised to 9600; an equal or shorter length changes
    // nothing.
    if (journal.logical_length() > row.journal_durable_bytes) {
        std::uint64_t length = journal.logical_length();
        // Bytes the row has not counted must be synced before it calls them durable, and the
        // length sync returns is the one recorded. A journal that came with the item is taken at
        // its logical length.
        if (!checked) {
            auto synced = journal.sync();
            if (!synced) return std::unexpected(RuntimeError::journal(synced.error()));
            length = *synced;
        }
        row.journal_durable_bytes = length;
        // A row still marked as capturing is not saved here, because the next block changes it
        // further and saves both changes in one write.
        if (row.capture_phase == CapturePhase::Stopped) {
            row.updated_at_ms = std::max(row.updated_at_ms, now);
            if (auto saved = save(core, row); !saved) return std::unexpected(saved.error());
        }
    }
    if (row.capture_phase == CapturePhase::Capturing) {
        stop_capture_at(row, now);
        if (row.meeting_id) row.delivery_phase = DeliveryPhase::Finalizing;
        // The larger value is kept so that a clock set back cannot make the row look older than it
        // was.
        row.updated_at_ms = std::max(row.updated_at_ms, now);
        if (auto saved = save(core, row); !saved) return std::unexpected(saved.error());
    }

    // Translates the row's two lane cursors into a position in the journal. No position means the
    // acknowledged counters do not fit the recorded frames, and sending from a guessed place could
    // repeat or skip audio.
    auto offset = journal.locate_lane_offsets(lane_cursor(row.microphone), lane_cursor(row.system));
    if (!offset) {
        // A copy of the row is blocked and parked; the false result tells the caller to leave it
        // out of the resumed rows.
        if (auto blocked = block_invalid_acknowledgment_cursor(core, row); !blocked) {
            return std::unexpected(blocked.error());
        }
        return false;
    }
    DeliveryState delivery;
    delivery.state = row;
    delivery.journal.emplace(std::move(journal));
    delivery.resume_cursors = {lane_cursor(row.microphone), lane_cursor(row.system)};
    // What the service acknowledged last, as the row kept it: a session that
    // another process ended (or that the service completed) is recognised
    // against these when its end is resumed.
    delivery.last_cursors = delivery.resume_cursors;
    delivery.journal_read_offset = *offset;
    // Removed from the parked map as it enters the delivery map, so the recording is not held, and
    // listed, twice.
    core.parked.erase(row.recording_id);
    core.deliveries.insert_or_assign(row.recording_id, std::move(delivery));
    return true;
}

}  // namespace

// Several errors share a word: a file that is not found and a truncated one both become
// "missing_durable_audio", and Frame and Corrupt both become "corrupt_audio". These words are
// stored in rows and compared elsewhere, here by corrupt_recheck_applies and is_key_word, so
// changing one changes which rows are tried again.
std::string_view recovery_failure_word(const JournalError& error) noexcept {
    switch (error.kind) {
        case JournalKind::Io: return error.is_not_found() ? "missing_durable_audio" : "journal_unavailable";
        case JournalKind::MemoryLimit: return "journal_unavailable";
        case JournalKind::Frame:
        case JournalKind::Corrupt: return "corrupt_audio";
        case JournalKind::Unsafe: return "unsafe_audio";
        case JournalKind::Truncated: return "missing_durable_audio";
        case JournalKind::Mismatch: return "invalid_receipt";
        case JournalKind::KeyMissing: return "audio_key_missing";
        case JournalKind::Crypto: return "audio_decryption_failed";
    }
    return "journal_unavailable";
}

// Blocks the row in memory alone: neither the store nor updated_at_ms is touched, so the stored
// row still has its earlier phase and can be resumed once the key is available.
void park_blocked_for_audio_key(RuntimeCore& core, RecordingStreamState row, JournalKind failure) {
    stop_capture_at(row, now_millis());
    row.delivery_phase = DeliveryPhase::Blocked;
    if (failure == JournalKind::KeyMissing) {
        row.recovery_failure = "audio_key_missing";
        audio_key::diagnostics::record(audio_key::diagnostics::EncryptionEvent::AudioReadKeyMissing);
    } else {
        row.recovery_failure = "audio_decryption_failed";
    }
    // The id is copied out before the row is moved; taking it from the row within the same call
    // could read a string that was already moved from.
    std::string id = row.recording_id;
    core.parked.insert_or_assign(std::move(id), std::move(row));
}

// Writes the blocked row first and parks it after, so a store failure is returned with the parked
// map unchanged. A row that was still capturing is stopped at the same moment, using one clock
// reading for the end time and the update time.
std::expected<void, RuntimeError> block_with_recovery_failure(RuntimeCore& core, RecordingStreamState row,
                                                              std::string failure) {
    const std::uint64_t now = now_millis();
    stop_capture_at(row, now);
    row.delivery_phase = DeliveryPhase::Blocked;
    row.recovery_failure = std::move(failure);
    row.updated_at_ms = std::max(row.updated_at_ms, now);
    if (auto saved = save(core, row); !saved) return saved;
    std::string id = row.recording_id;
    core.parked.insert_or_assign(std::move(id), std::move(row));
    return {};
}

std::expected<void, RuntimeError> block_invalid_acknowledgment_cursor(RuntimeCore& core, RecordingStreamState row) {
    return block_with_recovery_failure(core, std::move(row), "invalid_acknowledgment_cursor");
}

// Returns the rows that are delivered, kept for an upload retry, already in delivery or newly
// resumed; blocked and parked ones are left out. The order of the tests matters, since each later
// one assumes the earlier ones did not apply. A journal failure affects its own row and the loop
// goes on, but a store or sync error ends the call, and changes already made for earlier rows
// stay.
std::expected<std::vector<RecordingStreamState>, RuntimeError> read_durable_audio(
    RuntimeCore& core, std::vector<PendingRecording> pending) {
    std::vector<RecordingStreamState> resumed;
    for (auto& item : pending) {
        RecordingStreamState& row = item.row;
        // Copied because the row is moved away on several paths below while the id is still
        // needed.
        const std::string id = row.recording_id;
        // An item may arrive with its journal already opened or already refused; monostate means
        // nobody has looked yet and the journal is opened here if needed.
        const bool checked = !std::holds_alternative<std::monostate>(item.check);
        const bool delivering = core.deliveries.contains(id);

        if (row.delivery_phase == DeliveryPhase::Delivered) {
            if (!delivering) core.parked.insert_or_assign(id, row);
            resumed.push_back(std::move(row));
            continue;
        }
        // The kept request still has to run, so the row is reported without reading its journal or
        // changing its phase.
        if (has_retry_request(core, id)) {
            resumed.push_back(std::move(row));
            continue;
        }
        // A row parked for its key stays parked until an item arrives with a check result. Its
        // stored copy does not show the key failure, so without this test each listing would try
        // it again.
        if (!checked && !delivering) {
            if (auto parked = core.parked.find(id);
                parked != core.parked.end() && is_key_word(parked->second.recovery_failure)) {
                continue;
            }
        }
        // Comes before the upload-recovery and failure tests, so a key problem found by the check
        // is never turned into a permanent, saved block.
        if (const auto* failure = std::get_if<JournalError>(&item.check); failure && is_key_failure(failure->kind)) {
            park_blocked_for_audio_key(core, std::move(row), failure->kind);
            continue;
        }
        // A recording in delivery is left to that delivery. One with a terminal receipt passes on,
        // as its upload has an answer and nothing is to be settled.
        if (row.upload_recovery_attempted && !row.terminal_receipt_json) {
            if (delivering) continue;
            if (auto settled = settle_after_upload_recovery(core, std::move(row)); !settled) {
                return std::unexpected(settled.error());
            }
            continue;
        }
        std::optional<RecordingJournal> repaired;
        // Done before the failure test below, so a row whose journal reads again is not parked for
        // its old word. The opened journal is kept and used further down instead of being opened
        // twice.
        if (!checked && corrupt_recheck_applies(core, row)) repaired = recheck_corrupt_journal(core, row);
        const bool was_repaired = repaired.has_value();
        // A failure that is no retry marker, auth block or retryable block is final for this pass:
        // the row is parked with it and its journal is not opened.
        if (row.recovery_failure && !is_retry_marker(*row.recovery_failure) && !is_auth_block(row) &&
            !is_retryable_block(row) && !repaired) {
            if (!delivering) core.parked.insert_or_assign(id, row);
            continue;
        }
        // The delivery map already owns an open journal state for this id; resuming again would
        // replace it and lose its progress.
        if (delivering) {
            resumed.push_back(std::move(row));
            continue;
        }

        // Exactly one of the two is set by the branches below: the item's own result is used
        // first, then the repaired journal, and a fresh open comes last.
        std::optional<RecordingJournal> journal;
        std::optional<JournalError> failure;
        if (auto* opened = std::get_if<RecordingJournal>(&item.check)) {
            journal.emplace(std::move(*opened));
        } else if (auto* refused = std::get_if<JournalError>(&item.check)) {
            failure = *refused;
        } else if (repaired) {
            journal = std::move(repaired);
        } else {
            auto opened_now = journal::open_existing(journal_directory(core), row.journal_name, row.recording_epoch,
                                                     row.journal_durable_bytes, core.encryption.key_slot.key);
            if (opened_now) {
                journal.emplace(std::move(*opened_now));
            } else {
                failure = opened_now.error();
            }
        }
        if (failure) {
            if (auto blocked = block_for_journal_failure(core, std::move(row), *failure); !blocked) {
                return std::unexpected(blocked.error());
            }
            continue;
        }
        auto outcome = resume_from_journal(core, row, std::move(*journal), was_repaired, checked);
        if (!outcome) return std::unexpected(outcome.error());
        if (*outcome) resumed.push_back(std::move(row));
    }
    return resumed;
}

// Without a store there is nothing pending, so the answer is an empty list and not an error. Rows
// are passed on unchecked, which leaves opening their journals to read_durable_audio.
std::expected<std::vector<RecordingStreamState>, RuntimeError> list_pending_with_durable_audio(RuntimeCore& core) {
    if (core.store == nullptr) return std::vector<RecordingStreamState>{};
    auto rows = store::recording_stream::list_pending_recording_streams(*core.store);
    if (!rows) return std::unexpected(RuntimeError::store(std::move(rows.error())));
    std::vector<PendingRecording> pending;
    pending.reserve(rows->size());
    for (auto& row : *rows) pending.push_back(PendingRecording{std::move(row), std::monostate{}});
    return read_durable_audio(core, std::move(pending));
}

// Works in two steps: first it records what the journals on disk say about a missing key, then it
// parks held rows that the current key cannot open. The first step is skipped when the slot has a
// key or was already admitted.
void admit_audio_key_for_journals(RuntimeCore& core) {
    const auto directory = journal_directory(core);
    auto& slot = core.encryption.key_slot;
    if (!slot.key && !slot.admitted && core.store != nullptr) {
        auto sealed = journal_storage::scan_recordings_encryption(directory);
        // A failed scan, or a directory without sealed recordings, leaves the slot's outcome as it
        // was.
        if (sealed && *sealed) {
            std::uint8_t state = kKeyStateNothingFound;
            auto journals = audio_key_admission::known_journal_identities(*core.store);
            if (journals) {
                for (const auto& [name, epoch] : *journals) {
                    // Probed without a key. The first key failure decides the outcome and ends the
                    // search; other errors are passed over, since they tell nothing about the key.
                    // If no probe reports one, or the identities cannot be read, the outcome is
                    // kKeyStateNothingFound.
                    auto probed = journal_storage::probe_journal(directory, name, epoch, std::nullopt);
                    if (probed) continue;
                    if (probed.error().kind == JournalKind::KeyMissing) {
                        state = kKeyStateMissing;
                        break;
                    }
                    if (probed.error().kind == JournalKind::Crypto) {
                        state = kKeyStateDecryptionFailed;
                        break;
                    }
                }
            }
            slot.outcome = state;
        }
    }

    // Collected first and parked afterwards, because parking writes to the same map that this loop
    // is walking.
    std::vector<std::pair<RecordingStreamState, JournalKind>> to_park;
    for (const auto& [id, row] : core.parked) {
        if (row.delivery_phase == DeliveryPhase::Delivered) continue;
        auto probed = journal_storage::probe_journal(directory, row.journal_name, row.recording_epoch, slot.key);
        if (!probed && is_key_failure(probed.error().kind)) to_park.emplace_back(row, probed.error().kind);
    }
    for (auto& [row, kind] : to_park) park_blocked_for_audio_key(core, std::move(row), kind);
}

// Copies the rows, deliveries before parked ones, and removes no duplicates; the copies do not
// follow later changes in the core.
std::vector<RecordingStreamState> all_recording_states(const RuntimeCore& core) {
    std::vector<RecordingStreamState> states;
    states.reserve(core.deliveries.size() + core.parked.size());
    for (const auto& [id, delivery] : core.deliveries) states.push_back(delivery.state);
    for (const auto& [id, row] : core.parked) states.push_back(row);
    return states;
}

std::uint64_t now_millis() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock before 1970 gives 0, as a negative count cast to unsigned would become a huge time.
    // Part milliseconds are dropped.
    if (since.count() <= 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string format_timestamp(std::uint64_t unix_millis) {
    // Values above the signed maximum are cut to it, since the cast would otherwise turn them into
    // a time before 1970.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return support::format_rfc3339_millis(static_cast<std::int64_t>(std::min(unix_millis, kMax)));
}

}  // namespace norvalis::recording
