#pragma once

// The state the recording runtime keeps under its runtime mutex, and how the
// engine open assembles it.
//
// The engine open hands over what it opened: the store (with its policy
// cell), the storage directory of the active generation, the credential
// source and the record-stream transport. An open made for a storage reset
// also carries the deletion plan it prepared; such a core starts with the
// storage-reset block and the recovery request set. An open of any other
// kind (it must be closed again) assembles nothing.
//
// The audio key is admitted once: the first admission against the journals
// on disk decides, and a core whose key was admitted never scans again
// (a further key handed in is dropped unused). The audio-key state byte is
// the scan's verdict: 0 key missing, 1 decryption failed, 3 nothing found
// against the key.
//
// Three rules are read under the runtime mutex:
//   recovery_class   which storage problem a recovery offer is raised for:
//                    2 when a recovery was requested; else by store status
//                    (0 key missing -> 0, 1 cannot decrypt -> 1, 2 too new
//                    -> none); a store that is available gives the audio-key
//                    state when it is 0 or 1, else the first parked
//                    recording blocked for its key ("audio_key_missing" 0,
//                    "audio_decryption_failed" 1), else none;
//   recovery_target  the storage directory a recovery run is needed for:
//                    none once the key was admitted; the directory when the
//                    key is required; without the requirement, a core whose
//                    key state is 3 on an available store needs one only for
//                    a parked recording blocked for its key;
//   derive_permanent_failure_code (runtime_rules.hpp).
//
// Every map keyed by recording id draws its own random hash seed, so that
// ids chosen from outside cannot make the maps degrade.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "audio_key_admission.hpp"
#include "journal.hpp"
#include "norvalis/audio/aec.hpp"
#include "norvalis/network/record_stream_transport.hpp"
#include "norvalis/recording/records.hpp"
#include "norvalis/store/calendar_plan.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/recording_stream.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"
#include "norvalis/store/storage_lifecycle.hpp"
#include "opus_blocks.hpp"
#include "runtime_credentials.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

using audio_key_admission::AudioKey;
using network::record_audio_streaming_contract::AudioChunk;
using store::recording_stream::RecordingStreamState;

// The hosted account the runtime acts for: the credential adapter's
// admitted identity.
using HostedIdentity = AdmittedIdentity;

// A string hash with a seed of its own.
struct SeededHash {
    using is_transparent = void;
    std::uint64_t seed = 0;
    std::size_t operator()(std::string_view key) const noexcept;
};

std::uint64_t random_hash_seed();

template <class V>
using RecordingMap = std::unordered_map<std::string, V, SeededHash, std::equal_to<>>;
using RecordingSet = std::unordered_set<std::string, SeededHash, std::equal_to<>>;

template <class M>
M seeded_map() {
    return M(0, SeededHash{random_hash_seed()});
}

// The echo canceller of a recording's microphone lane, with the audio it
// holds back: microphone chunks waiting for processed samples, the samples
// it produced, and chunks already encoded but not yet journaled.
// `has_reference` is set once reference audio was pushed; after `finished`
// the canceller takes no more reference.
struct CancellerState {
    audio::aec::EchoCanceller canceller;
    std::deque<AudioChunk> pending_microphone;
    std::vector<float> processed;
    std::deque<AudioChunk> encoded;
    std::uint64_t generation = 0;
    bool finishing = false;
    bool has_reference = false;
    bool finished = false;
    bool started_late = false;  // the reference began after the microphone
};

inline constexpr std::uint8_t kGainQuiet = 0;
inline constexpr std::uint8_t kGainVoice = 1;
inline constexpr std::uint8_t kGainUnset = 2;

// A hosted stream that ended while capture went on, to be continued under a
// new epoch: the parent's identity as the service answered it, the durable
// bytes and lane counters it covered, and the head it read.
struct ContinuationRequest {
    HostedIdentity identity;
    std::string meeting_id;
    std::string stream_session_id;
    std::string recording_epoch;
    std::uint64_t journal_durable_bytes = 0;
    journal::LaneCursors lanes;
    network::record_audio_streaming_contract::AudioStreamHeadResponse head;
};

// Why a recording's intake ended before it was stopped: the machine's
// storage refused a write. The journal's durable audio up to the row's
// `journal_durable_bytes` is what was kept, `kept_ms` of it (the longer lane).
struct IntakeEnd {
    StorageExhaustion cause = StorageExhaustion::NoSpace;
    std::uint64_t kept_ms = 0;
    friend bool operator==(const IntakeEnd&, const IntakeEnd&) = default;
};

// One recording whose delivery is in progress: its row, its journal writer
// and what the journal thread keeps between chunks (encoders, gain, echo
// canceller), and the stream side. The journal is always present once the
// record is registered.
struct DeliveryState {
    RecordingStreamState state;
    audio::aec::AecDiagnostics aec_diagnostics;  // of every canceller that finished
    // The recording's journal writer; its lane counters mark the end of the
    // journaled audio.
    std::optional<journal::RecordingJournal> journal;
    opus_encoder::LaneEncoders encoders;
    float microphone_gain = 1.0f;
    std::uint8_t gain_state = kGainUnset;
    std::optional<CancellerState> echo_canceller;
    // System audio before this journal sample position is not fed as reference.
    std::optional<std::uint64_t> reference_skip;
    bool reference_started_late = false;  // handed to the next canceller
    // Where delivery reads the journal next, and what was sent so far.
    std::uint64_t journal_read_offset = 0;
    journal::LaneCursors resume_cursors;
    // Shared: the meeting-end polling holds a second reference.
    std::shared_ptr<network::record_stream::RecordStreamSessionHandle> live_session;
    // The metrics of the last live session dropped.
    std::optional<network::record_stream::ConnectionMetricsReport> connection_metrics;
    // The account the live stream session was created for.
    std::optional<HostedIdentity> session_identity;
    // The accepted upload-retry request (compared whole): the hosted
    // identity it was asked for.
    std::optional<HostedIdentity> retry_request;
    // Set when a user's retry of the upload built this delivery: the
    // encryption-diagnostics context its attempt was counted in, where a
    // delivery that follows counts success.
    std::optional<std::uint8_t> upload_retry_context;
    // An open plan was made after capture stopped.
    bool stopped_reconciled = false;
    // The four lane cursors of the last live session (the end target's); a
    // delivery rebuilt from its row starts from the row's acknowledged ones.
    journal::LaneCursors last_cursors;
    std::optional<ContinuationRequest> continuation_request;
    // Set once the disk refused the recording's audio or its row.
    std::optional<IntakeEnd> intake_end;
    // `state` is ahead of the store's row: a write the store could not take
    // for want of space; the stream thread writes it before its next step.
    bool held_unsaved = false;
};

// The application's calendar reminder planner, handed in at engine open. It
// reads the plan request (its JSON text) and plans it through `in_store`,
// which runs the planner it is given over the suppressed claim aliases at
// the request's time, inside the store's authority transaction. It answers
// the plan document, or the store's error (a request it cannot read is
// InvalidCalendarAuthorityRequest).
using CalendarPlanInStore =
    std::function<std::expected<void, store::StoreError>(std::int64_t now_ms, const store::CalendarAuthorityPlanner&)>;
using CalendarReminderPlanner = std::function<std::expected<std::string, store::StoreError>(
    std::string_view request_json, const CalendarPlanInStore& in_store)>;

inline constexpr std::uint8_t kKeyStateMissing = audio_key_admission::kOutcomeKeyMissing;
inline constexpr std::uint8_t kKeyStateDecryptionFailed = audio_key_admission::kOutcomeDecryptionFailed;
inline constexpr std::uint8_t kKeyStateNothingFound = audio_key_admission::kOutcomeNoRejection;

// The core's parts, grouped by the feature that owns them. Like the rest of
// the core, every field of every part is under the runtime mutex.

// The hosted service the core streams to: the credential adapter (its own
// source may be absent), the record-stream transport, and where
// record-stream sessions are started and resumed.
struct HostedAccess {
    std::shared_ptr<RuntimeCredentials> credentials;
    std::shared_ptr<const network::record_stream::RecordStreamTransport> transport;
    std::string sessions_endpoint = network::record_stream::hosted_sessions_endpoint();
};

// The cleanup of recordings' audio: recordings whose cleanup plan is claimed
// and not yet committed, and the reports of finished cleanups with the
// sequence number the next one gets.
struct AudioCleanupState {
    RecordingSet claimed = seeded_map<RecordingSet>();
    std::vector<AudioCleanupReport> reports;
    std::uint64_t report_sequence = 0;
};

// A storage reset: the deletion plan the engine open prepared, where the new
// generation's audio key is found (none: the system's secret store), the
// block a reset open starts with and its recovery request.
struct StorageResetState {
    std::optional<store::storage_generation::DeletionPlan> reset_record;
    std::optional<audio_key::AudioKeySource> generation_keys;
    bool storage_reset_block = false;
    bool recovery_requested = false;
};

// Audio encryption: the admitted key, whether one was admitted, and the
// audio-key state; and the engine-open switches, which the start request
// refreshes from the policy.
struct EncryptionState {
    audio_key_admission::AudioKeySlot key_slot;
    bool audio_encryption_enabled = false;
    bool encryption_fail_closed = false;
};

struct RuntimeCore {
    std::unique_ptr<store::CoreStore> store;
    store::sqlcipher::PolicyFlagsCell sqlcipher_policy;
    std::optional<std::string> storage_directory;
    bool volatile_store = false;
    CalendarReminderPlanner calendar_planner;  // none: the request is Unavailable
    HostedAccess hosted;

    RecordingMap<DeliveryState> deliveries = seeded_map<RecordingMap<DeliveryState>>();
    RecordingMap<RecordingStreamState> parked = seeded_map<RecordingMap<RecordingStreamState>>();
    // Delivered recordings whose audio was only ever held in memory.
    std::vector<RecordingStreamState> memory_only_delivered;

    AudioCleanupState audio_cleanup;
    StorageResetState storage_reset;
    EncryptionState encryption;

    // The delivery state first, then the parked one.
    const RecordingStreamState* find_stream_state(std::string_view recording_id) const;
};

// The delivery of `recording_id`, or null when the core delivers no such recording.
inline DeliveryState* find_delivery(RuntimeCore& core, std::string_view recording_id) {
    auto found = core.deliveries.find(recording_id);
    return found == core.deliveries.end() ? nullptr : &found->second;
}

// What the engine open produced.
struct NormalOpen {
    store::CoreStore store;
    store::storage_generation::GenerationPaths paths;
};
struct StorageResetOpen {
    store::CoreStore store;
    store::storage_generation::GenerationPaths paths;
    std::optional<store::storage_generation::DeletionPlan> plan;
};
// A reset was prepared and the engine must be closed again.
struct CloseRequiredOpen {};
using EngineOpenResult = std::variant<NormalOpen, StorageResetOpen, CloseRequiredOpen>;

RuntimeCore new_core(store::CoreStore store, std::optional<std::string> storage_directory,
                     std::shared_ptr<RuntimeCredentials> credentials,
                     std::shared_ptr<const network::record_stream::RecordStreamTransport> transport);

RuntimeCore set_reset_record(RuntimeCore core, std::optional<store::storage_generation::DeletionPlan> record);

// None for an open that must be closed again. `result` is consumed.
std::optional<RuntimeCore> assemble_core(EngineOpenResult&& result, std::shared_ptr<RuntimeCredentials> credentials,
                                         std::shared_ptr<const network::record_stream::RecordStreamTransport> transport,
                                         std::optional<AudioKey> audio_key);

void admit_core_audio_key(RuntimeCore& core, AudioKey key);

std::optional<std::uint8_t> recovery_class(const RuntimeCore& core);

std::optional<std::string> recovery_target(const RuntimeCore& core, bool key_required);

// The admitted identity of the core's credential source (none without one).
std::optional<HostedIdentity> current_hosted_identity(const RuntimeCore& core);

}  // namespace norvalis::recording
