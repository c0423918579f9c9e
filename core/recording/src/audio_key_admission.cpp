/*
 * Decides whether an audio key may be used by trying it on the first record of the sealed journals
 * in a directory. The store supplies the identity each journal name is bound to, the scan works
 * from that map without touching the store, and applying the result fills the key slot that retry,
 * probe and recovery read. A scan may carry a store change marker; it has to be taken no later
 * than the identities are loaded, or a change in between goes unnoticed when the result is
 * applied.
 */
#include "audio_key_admission.hpp"

#include "journal.hpp"
#include "journal_record.hpp"
#include "journal_storage.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/store/recording_continuation.hpp"

namespace norvalis::recording::audio_key_admission {

namespace {

using audio_key::diagnostics::EncryptionEvent;
using Kind = JournalError::Kind;

std::unexpected<JournalError> fail(Kind kind) { return std::unexpected(JournalError::of(kind)); }

// Opens the first record of one journal file with the key, if it is sealed.
std::expected<void, JournalError> check_one(const std::filesystem::path& directory, const std::string& name,
                                            const KnownJournals& known, const std::optional<AudioKey>& key) {
    const auto path = directory / name;
    auto fd = journal_storage::open_journal_file(path, false);
    if (!fd) return std::unexpected(fd.error());
    if (auto ok = journal_storage::verify_journal_file(path, fd->get()); !ok) return ok;
    auto head = journal_storage::read_file_head(fd->get());
    if (!head) return std::unexpected(head.error());
    // An empty file or one of plain frames says nothing about the key and passes. A directory with
    // only such files therefore passes with any key, or with none.
    if (head->size == 0 || head->is("MSTR")) return {};
    // Fewer than four bytes cannot hold a whole magic.
    if (head->size < 4 || !head->is("MENC")) return fail(Kind::Corrupt);
    auto size = journal_storage::file_size(fd->get());
    if (!size) return std::unexpected(size.error());
    if (*size == 4) return {};  // sealed, nothing recorded yet
    const auto identity = known.find(name);
    if (identity == known.end()) return fail(Kind::Truncated);  // a sealed journal the store does not know
    // The first record starts with the magic already looked at, so reading begins again at byte 0,
    // matching the logical position 0 passed below.
    if (auto ok = journal_storage::seek_to(fd->get(), 0); !ok) return ok;
    journal::FdSource source(fd->get());
    auto record = journal_storage::read_record(source, identity->second, 0, false, key ? &*key : nullptr);
    if (!record) return std::unexpected(record.error());
    // The file is longer than its magic, so a read that yields no record has not shown that the
    // key opens it.
    if (!*record) return fail(Kind::Crypto);
    // The same check as before the read, repeated because the file can change while it is being
    // read.
    return journal_storage::verify_journal_file(path, fd->get());
}

std::expected<void, JournalError> scan_directory(const std::filesystem::path& directory, const KnownJournals& known,
                                                 const std::optional<AudioKey>& key) {
    auto names = journal_storage::list_recordings_directory(directory);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        // A name counts if the store knows it or if it has the form of a journal name, so a sealed
        // journal missing from the store still reaches the check and fails it. The first failure
        // ends the scan.
        if (!known.contains(name) && !journal_storage::is_journal_file_name(name)) continue;
        if (auto ok = check_one(directory, name, known, key); !ok) return ok;
    }
    return {};
}

// A record that passes is discarded, so durable audio, a meeting, a stream session or a terminal
// receipt each rule it out.
bool is_empty_record(const RecordingStreamState& record) noexcept {
    return record.capture_phase == store::recording_stream::CapturePhase::Stopped &&
           record.journal_durable_bytes == 0 && !record.meeting_id && !record.stream_session_id &&
           !record.terminal_receipt_json;
}

}  // namespace

std::expected<void, StoreError> register_journal_identity(KnownJournals& map, std::string_view name,
                                                          std::string_view identity) {
    // An existing entry is left as it is. Repeating a name with the same identity is normal, since
    // rows and continuation links overlap.
    const auto [at, inserted] = map.emplace(std::string(name), std::string(identity));
    if (!inserted && at->second != identity) {
        return std::unexpected(
            StoreError::corrupt_state("recording_stream", "journal name registered under two recording epochs"));
    }
    return {};
}

std::expected<KnownJournals, StoreError> known_journal_identities(const CoreStore& store) {
    auto pending = store::recording_stream::list_pending_recording_streams(store);
    if (!pending) return std::unexpected(std::move(pending.error()));
    // The largest limit asks for every delivered row; a journal left out here would fail the scan
    // as unknown if it is sealed.
    auto delivered =
        store::recording_stream::list_delivered_recording_streams(store, std::numeric_limits<std::uint64_t>::max());
    if (!delivered) return std::unexpected(std::move(delivered.error()));
    KnownJournals map;
    for (const auto* rows : {&*pending, &*delivered}) {
        for (const RecordingStreamState& row : *rows) {
            if (auto ok = register_journal_identity(map, row.journal_name, row.recording_epoch); !ok) {
                return std::unexpected(std::move(ok.error()));
            }
        }
    }
    // Links can name journals that have no row in either list, so both ends are registered. Where
    // recording A continues in B and B in C, B comes up as a child and again as a parent, and both
    // must agree on its epoch.
    for (const auto* rows : {&*pending, &*delivered}) {
        for (const RecordingStreamState& row : *rows) {
            auto chain = store::recording_stream::load_continuation_chain(store, row.recording_id);
            if (!chain) return std::unexpected(std::move(chain.error()));
            for (const auto& link : *chain) {
                if (auto ok = register_journal_identity(map, link.child_journal_name, link.child_epoch); !ok) {
                    return std::unexpected(std::move(ok.error()));
                }
                if (auto ok = register_journal_identity(map, link.parent.journal_name, link.parent.recording_epoch);
                    !ok) {
                    return std::unexpected(std::move(ok.error()));
                }
            }
        }
    }
    return map;
}

KeyScanResult scan_journals_with_key(KeyScanInput input) {
    KeyScanResult result;
    result.key = std::move(input.key);
    result.marker = input.marker;
    // Without identities the directory is not read, and the result counts as a rejection with no
    // error set.
    if (input.known) {
        auto scanned = scan_directory(input.directory, *input.known, result.key);
        if (scanned) {
            result.scanned = true;
        } else {
            result.error = scanned.error();
            // Only these two kinds set an outcome. Others, such as a corrupt or truncated journal,
            // are reported through the error alone.
            if (scanned.error().kind == Kind::Crypto) result.outcome = kOutcomeDecryptionFailed;
            if (scanned.error().kind == Kind::KeyMissing) result.outcome = kOutcomeKeyMissing;
        }
    }
    // A failed scan with a marker is counted when it is applied, so its caller has to set the
    // suppress flag or one refusal counts twice.
    if (!result.scanned && !input.suppress_rejection_count)
        audio_key::diagnostics::record(EncryptionEvent::AudioKeyRejected);
    return result;
}

bool key_opens_existing_audio(const CoreStore& store, const std::filesystem::path& recordings_directory,
                              const AudioKey& key) {
    // A store that cannot be read leaves no identities, so the answer is false, just as for a key
    // that opens nothing.
    KeyScanInput input{recordings_directory, known_journal_identities(store), key, false, std::nullopt};
    return scan_journals_with_key(std::move(input)).scanned;
}

store::engine::KeyAdmission admit_key(store::CoreStore& plaintext, const std::filesystem::path& recordings_directory,
                                      const audio_key::AudioSealingKey& key) {
    return key_opens_existing_audio(plaintext, recordings_directory, key) ? store::engine::KeyAdmission::Admitted
                                                                          : store::engine::KeyAdmission::Refused;
}

std::expected<bool, StoreError> apply_key_scan(const CoreStore& store, AudioKeySlot& slot, const KeyScanResult& scan) {
    // Once a key is admitted, later scans change neither the key nor the outcome.
    if (slot.admitted) return true;
    if (scan.marker) {
        auto now = store::recording_stream::store_change_marker(store);
        if (!now) return std::unexpected(std::move(now.error()));
        // Returns before the slot is touched, so the caller can scan again from a fresh marker.
        if (*now != *scan.marker) {
            // The recordings may have changed under the scan.
            return std::unexpected(
                StoreError::snapshot_conflict("audio_key_admission", "store changed during the key scan"));
        }
        if (!scan.scanned) audio_key::diagnostics::record(EncryptionEvent::AudioKeyRejected);
    }
    // The key is stored even after a failed scan, so a set key does not mean an admitted one; the
    // admitted flag tells them apart.
    slot.key = scan.key;
    slot.admitted = scan.scanned;
    // A failure without a specific outcome keeps the one already in the slot.
    if (scan.scanned || scan.outcome != kOutcomeNoRejection) slot.outcome = scan.outcome;
    return slot.admitted;
}

std::expected<bool, StoreError> retry_key_blocked_recording(const CoreStore& store, const AudioKeySlot& slot,
                                                            const RecordingStreamState& record,
                                                            const RetryPath& retry) {
    // Only failures that a different key could cure are retried; other recovery failures return
    // false.
    if (!slot.key || !record.recovery_failure ||
        (*record.recovery_failure != "audio_key_missing" && *record.recovery_failure != "audio_decryption_failed")) {
        return false;
    }
    // The caller's record may be out of date, so the retry gets the row as stored now. A row that
    // is gone is not an error, only nothing to retry.
    auto stored = store::recording_stream::load_recording_stream(store, record.recording_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return false;
    retry(**stored, *slot.key);
    return true;
}

std::expected<void, JournalError> probe_recording_journal(const AudioKeySlot& slot,
                                                          const std::filesystem::path& directory,
                                                          const RecordingStreamState& record,
                                                          const RetryClassification& allows_retry) {
    // The callback is asked only for corrupt audio, as the tests before it short-circuit.
    const bool corrupt_retry =
        record.recovery_failure && *record.recovery_failure == "corrupt_audio" && allows_retry(record);
    if (record.upload_recovery_attempted || corrupt_retry) {
        return journal_storage::probe_journal(directory, record.journal_name, record.recording_epoch, slot.key);
    }
    auto opened = journal::open_for_append(directory, record.journal_name, record.recording_epoch,
                                           record.journal_durable_bytes, slot.key);
    if (!opened) return std::unexpected(opened.error());
    // The journal can hold more than the store has counted as durable. With 1000 bytes recorded
    // and 1500 in the file, the extra 500 are synced before the probe succeeds; at equal lengths
    // no sync is needed.
    if (opened->logical_length() > record.journal_durable_bytes) {
        if (auto synced = opened->sync(); !synced) return std::unexpected(synced.error());
    }
    return {};
}

std::expected<store::recording_stream::RecordingAttentionPage, StoreError> attention_page(const CoreStore& store,
                                                                                          std::string_view after) {
    return store::recording_stream::attention_page(store, after);
}

std::expected<Recovery, StoreError> recover_recording(CoreStore& store, const AudioKeySlot& slot,
                                                      const RecordingStreamState& record,
                                                      const DurableAudioRead& read) {
    // Both tests are needed: a scan without a key is admitted when it meets no sealed audio, which
    // leaves the slot admitted but empty.
    if (!slot.admitted || !slot.key) return Recovery::NoUsableKey;
    // Comes after the key test, so even an empty record stays in the store until a usable key is
    // there.
    if (is_empty_record(record)) {
        auto discarded = store::recording_stream::discard_empty_recording_stream(
            store, record.recording_id, record.recording_epoch, record.journal_name);
        if (!discarded) return std::unexpected(std::move(discarded.error()));
        return Recovery::Discarded;
    }
    read(record, *slot.key);
    return Recovery::AudioRead;
}

}  // namespace norvalis::recording::audio_key_admission
