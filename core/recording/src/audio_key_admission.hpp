#pragma once

// Admitting the audio key against the journals already on disk.
//
// Each journal's identity (its recording epoch) comes from the store: every
// pending and every delivered recording registers its journal under its
// epoch, and so does every link of its continuation chain (the child
// journal under the child epoch, the parent's journal under the parent's
// epoch). One name under two epochs is a conflict: no map is built, and no
// key can be admitted.
//
// The key scan opens the first record of every sealed journal in the
// recordings directory with the offered key. Its outcome byte:
//   0  a sealed journal needs a key and none was offered
//   1  the key does not open a sealed journal
//   3  no rejection: every sealed journal opened when `scanned` is set; with
//      it clear, the scan stopped on another error
// A scan that did not pass counts "audio-key-rejected" (unless the caller
// suppresses it). The runtime's key slot takes a key once: the first scan
// applied decides, and a scan made while the store changed under it is
// refused.
//
// The recovery operations hand recordings back to the runtime through the
// callables it passes (its retry path, its retry classification, its
// durable-audio read); they decide nothing about the recording themselves.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "audio_encryption.hpp"
#include "journal_error.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/error.hpp"
#include "norvalis/store/recording_stream.hpp"
#include "norvalis/store/sqlcipher_open.hpp"

namespace norvalis::recording::audio_key_admission {

using audio_encryption::AudioKey;
using journal::JournalError;
using store::CoreStore;
using store::StoreError;
using store::recording_stream::RecordingStreamState;
using store::recording_stream::StoreChangeMarker;

// Journal file name -> journal identity.
using KnownJournals = std::map<std::string, std::string, std::less<>>;

inline constexpr std::uint8_t kOutcomeKeyMissing = 0;
inline constexpr std::uint8_t kOutcomeDecryptionFailed = 1;
inline constexpr std::uint8_t kOutcomeNoRejection = 3;

// Adds one name; the same name under another identity is CorruptState.
std::expected<void, StoreError> register_journal_identity(KnownJournals& map, std::string_view name,
                                                          std::string_view identity);

std::expected<KnownJournals, StoreError> known_journal_identities(const CoreStore& store);

struct KeyScanInput {
    std::filesystem::path directory;
    std::expected<KnownJournals, StoreError> known;
    std::optional<AudioKey> key;
    bool suppress_rejection_count = false;
    // The store's change marker taken before the map was read, when the
    // admission must be refused if the store moved since.
    std::optional<StoreChangeMarker> marker;
};

struct KeyScanResult {
    std::optional<AudioKey> key;
    bool scanned = false;
    std::uint8_t outcome = kOutcomeNoRejection;
    std::optional<StoreChangeMarker> marker;
    std::optional<JournalError> error;  // what stopped the scan
};

KeyScanResult scan_journals_with_key(KeyScanInput input);

// Builds the map, runs the key scan, and answers whether it passed.
bool key_opens_existing_audio(const CoreStore& store, const std::filesystem::path& recordings_directory,
                              const AudioKey& key);

// The store's admission callback (engine::AudioKeyAdmission).
store::engine::KeyAdmission admit_key(store::CoreStore& plaintext, const std::filesystem::path& recordings_directory,
                                      const audio_key::AudioSealingKey& key);

// The runtime's key slot.
struct AudioKeySlot {
    std::optional<AudioKey> key;
    bool admitted = false;
    std::uint8_t outcome = kOutcomeNoRejection;
};

// Records a scan in the slot unless a key was already admitted (then: true).
// With a marker in the scan, a store that changed since is refused with
// SnapshotConflict and the slot is left as it was. The result is whether
// the slot now holds an admitted key.
std::expected<bool, StoreError> apply_key_scan(const CoreStore& store, AudioKeySlot& slot, const KeyScanResult& scan);

// The runtime's retry path, handed a reloaded record and a holder of the key.
using RetryPath = std::function<void(const RecordingStreamState&, AudioKey)>;
// The runtime's answer whether a "corrupt_audio" recording may be probed.
using RetryClassification = std::function<bool(const RecordingStreamState&)>;
// The runtime's read of a recording's durable audio.
using DurableAudioRead = std::function<void(const RecordingStreamState&, const AudioKey&)>;

// For a recording blocked on "audio_key_missing" or "audio_decryption_failed"
// while the slot holds a key: reloads it and hands it to the retry path.
// True when it was handed over.
std::expected<bool, StoreError> retry_key_blocked_recording(const CoreStore& store, const AudioKeySlot& slot,
                                                            const RecordingStreamState& record, const RetryPath& retry);

// Probes the journal of a recording in upload recovery, or of a
// "corrupt_audio" recording the classification allows; otherwise opens it
// for appending at its durable bytes (syncing any bytes beyond them).
std::expected<void, JournalError> probe_recording_journal(const AudioKeySlot& slot,
                                                          const std::filesystem::path& directory,
                                                          const RecordingStreamState& record,
                                                          const RetryClassification& allows_retry);

std::expected<store::recording_stream::RecordingAttentionPage, StoreError> attention_page(const CoreStore& store,
                                                                                          std::string_view after);

enum class Recovery : std::uint8_t {
    NoUsableKey,  // nothing done
    Discarded,    // the empty record was removed from the store
    AudioRead,    // handed to the durable-audio read
};

// With an admitted key: discards an empty stopped record (no durable bytes,
// meeting, session or receipt), or hands the record to the durable-audio read.
std::expected<Recovery, StoreError> recover_recording(CoreStore& store, const AudioKeySlot& slot,
                                                      const RecordingStreamState& record, const DurableAudioRead& read);

}  // namespace norvalis::recording::audio_key_admission
