#pragma once

// Capture protocol version 1 documents: engine effects, host acknowledgements,
// host events, capability snapshots and the lifecycle command of a capture
// request. Nothing exchanges them while recording; they are read back, checked
// and, where a canonical form is needed, written again only while the store
// opens and verifies its legacy capture ledgers.
//
// Reading a document gives a checked value: field rules run while the keys
// are read, the document check (protocol version, then target, then kind)
// after the last key. A failed read carries one message: the reader's own for
// structural failures, the contract text of HostContractError (or of the
// durable lifecycle rule) for a refused value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/domain/durable_lifecycle.hpp"
#include "norvalis/store/host_contract_error.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::store::host_contract {

using domain::recording_control_stream_replay::DurableLifecycleError;

inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::uint64_t kMaxArtifactByteLen = 8589934592ULL;  // 8 GiB
inline constexpr std::size_t kMaxPcmSamples = 8192;
inline constexpr std::uint64_t kWavHeaderBytes = 44;

// ---------------------------------------------------------------------------
// Values

// The capture target of an effect, acknowledgement, event or lifecycle
// command. As a checked value the session id is trimmed, not empty, at most
// 512 bytes, free of controls, and the generation is at least 1.
struct SessionTarget {
    std::string session_id;
    std::uint64_t generation = 0;
    friend bool operator==(const SessionTarget&, const SessionTarget&) = default;
};
// A session target whose session id also passed the secret-or-path test.
using SafeSessionTarget = SessionTarget;
// The stored form of an effect's target, before its checks.
using SafeSessionTargetWire = SessionTarget;

// Signed 16-bit little-endian PCM, the one encoding of the contract.
enum class PcmEncoding : std::uint8_t { PcmI16Le };

struct AudioFormat {
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

struct AudioFormatWire {
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    PcmEncoding encoding = PcmEncoding::PcmI16Le;
};

struct HostCapabilities {
    bool microphone = false;
    bool system_audio = false;
    bool filesystem = false;
    bool auth = false;
    bool transport = false;
    friend bool operator==(const HostCapabilities&, const HostCapabilities&) = default;
};

struct HostCapabilitySnapshot {
    std::uint16_t protocol_version = kProtocolVersion;
    HostCapabilities capabilities;
    friend bool operator==(const HostCapabilitySnapshot&, const HostCapabilitySnapshot&) = default;
};

// Engine effect kinds, in code order 0 to 5.
struct StartMicrophone {
    AudioFormat format;
    friend bool operator==(const StartMicrophone&, const StartMicrophone&) = default;
};
struct StartSystemAudio {
    AudioFormat format;
    friend bool operator==(const StartSystemAudio&, const StartSystemAudio&) = default;
};
struct PersistArtifact {
    std::string artifact_key;
    std::uint64_t byte_len = 0;
    std::string sha256;
    friend bool operator==(const PersistArtifact&, const PersistArtifact&) = default;
};
struct RequestAuthScope {
    friend bool operator==(const RequestAuthScope&, const RequestAuthScope&) = default;
};
struct SubmitUpload {
    std::string artifact_key;
    std::uint64_t byte_len = 0;
    std::string sha256;
    friend bool operator==(const SubmitUpload&, const SubmitUpload&) = default;
};
// The stop fence: the Start effects admitted before the stop.
struct StopCapture {
    std::vector<std::string> admitted_start_effect_ids;
    friend bool operator==(const StopCapture&, const StopCapture&) = default;
};
using EngineEffectKind =
    std::variant<StartMicrophone, StartSystemAudio, PersistArtifact, RequestAuthScope, SubmitUpload, StopCapture>;

// Host event kinds, in code order 0 to 7.
struct MicrophoneSamples {
    std::uint64_t sequence = 0;
    std::vector<std::int16_t> samples;
    friend bool operator==(const MicrophoneSamples&, const MicrophoneSamples&) = default;
};
struct SystemAudioSamples {
    std::uint64_t sequence = 0;
    std::vector<std::int16_t> samples;
    friend bool operator==(const SystemAudioSamples&, const SystemAudioSamples&) = default;
};
struct ArtifactPersisted {
    std::string artifact_key;
    std::uint64_t byte_len = 0;
    std::string sha256;
    friend bool operator==(const ArtifactPersisted&, const ArtifactPersisted&) = default;
};
struct AuthScopeReady {
    std::string fingerprint;
    friend bool operator==(const AuthScopeReady&, const AuthScopeReady&) = default;
};
struct TransportCommitted {
    std::string receipt_key;
    friend bool operator==(const TransportCommitted&, const TransportCommitted&) = default;
};
struct CapabilityDenied {
    HostCapability capability = HostCapability::Microphone;
    friend bool operator==(const CapabilityDenied&, const CapabilityDenied&) = default;
};
struct CaptureFinalized {
    std::string artifact_key;
    std::uint64_t file_byte_len = 0;
    std::uint64_t data_byte_len = 0;
    std::uint64_t duration_ms = 0;
    std::string sha256;
    friend bool operator==(const CaptureFinalized&, const CaptureFinalized&) = default;
};
enum class TerminationObservation : std::uint8_t { NoCapturedArtifact, PartialCapturedArtifact };
struct CaptureTerminatedWithoutFinalizedArtifact {
    TerminationObservation observation = TerminationObservation::NoCapturedArtifact;
    friend bool operator==(const CaptureTerminatedWithoutFinalizedArtifact&,
                           const CaptureTerminatedWithoutFinalizedArtifact&) = default;
};
using HostEventKind =
    std::variant<MicrophoneSamples, SystemAudioSamples, ArtifactPersisted, AuthScopeReady, TransportCommitted,
                 CapabilityDenied, CaptureFinalized, CaptureTerminatedWithoutFinalizedArtifact>;

// A checked engine effect. Build one with `create`; readers give checked values too.
struct EngineEffect {
    std::uint16_t protocol_version = kProtocolVersion;
    std::string effect_id;
    SafeSessionTarget target;
    EngineEffectKind kind;

    // In order: the target's session id must not look like a secret or a
    // path (UnsafeIdentifier "session_id"); an artifact effect's byte_len
    // must lie in 1..8 GiB (ArtifactByteLengthOutOfContract); the effect id
    // must be a safe opaque identifier (UnsafeIdentifier "effect_id").
    static std::expected<EngineEffect, HostContractError> create(std::string effect_id, SafeSessionTarget target,
                                                                 EngineEffectKind kind);

    friend bool operator==(const EngineEffect&, const EngineEffect&) = default;
};

struct HostEffectAck {
    std::uint16_t protocol_version = kProtocolVersion;
    std::string effect_id;
    SafeSessionTarget target;
    friend bool operator==(const HostEffectAck&, const HostEffectAck&) = default;
};

struct HostEvent {
    std::uint16_t protocol_version = kProtocolVersion;
    std::string effect_id;
    SafeSessionTarget target;
    HostEventKind kind;
    friend bool operator==(const HostEvent&, const HostEvent&) = default;
};

enum class LifecycleKind : std::uint8_t { Start, Pause, Resume, Stop, Delete };
std::string_view lifecycle_kind_wire_name(LifecycleKind kind) noexcept;

// The lifecycle command that caused a capture request. Its reader ignores
// unknown keys; command_id is checked untrimmed (256 bytes), meeting_id and
// the session id trimmed (512 bytes).
struct LifecycleCommand {
    std::string command_id;
    std::string meeting_id;
    SessionTarget session;
    std::int64_t occurred_at_ms = 0;
    LifecycleKind kind = LifecycleKind::Start;
    friend bool operator==(const LifecycleCommand&, const LifecycleCommand&) = default;
};

// ---------------------------------------------------------------------------
// Checks

// Generation at least 1, then the session id through the durable lifecycle
// text rule ("session_id", 512 bytes, trimmed first); keeps the trimmed text.
std::expected<SessionTarget, DurableLifecycleError> make_session_target(std::string_view session_id,
                                                                        std::uint64_t generation);
// UnsafeIdentifier "session_id" when the session id looks like a secret or a path.
std::expected<void, HostContractError> check_session_id_safe(const SessionTarget& target);
// make_session_target (any failure: InvalidSessionTarget), then check_session_id_safe.
std::expected<SafeSessionTarget, HostContractError> validate_session_target(const SafeSessionTargetWire& target);
// Exactly 64 lowercase hexadecimal digits, else InvalidDigest naming `field`.
std::expected<std::string, HostContractError> check_sha256_digest(std::string_view field, std::string_view text);
// 1 to 192 bytes of A-Z a-z 0-9 - . : _ that do not look like a secret or a
// path, else UnsafeIdentifier naming `field`.
std::expected<std::string, HostContractError> parse_safe_id(std::string_view field, std::string_view text);
// 8000..96000 Hz and 1 or 2 channels, else AudioFormatOutOfContract.
std::expected<AudioFormat, HostContractError> check_audio_format(std::uint32_t sample_rate_hz, std::uint8_t channels);
// 1 to 8192 samples, else PcmEventOutOfBounds.
std::expected<std::vector<std::int16_t>, HostContractError> check_pcm_samples(std::vector<std::int16_t> samples);
// Sequence >= 1 for sample events; artifact and finalized-capture bounds.
std::expected<void, HostContractError> check_host_event_kind(const HostEventKind& kind);
// 1 or 2 ids, no two equal, else StopFenceInvalid.
std::expected<std::vector<std::string>, HostContractError> check_stop_fence(std::vector<std::string> effect_ids);
// Same effect id and same target (session id and generation), else AckEffectMismatch.
std::expected<void, HostContractError> check_ack_matches_effect(const HostEffectAck& ack, const EngineEffect& effect);
// The capability of `capabilities` must be present, else MissingCapability.
std::expected<void, HostContractError> require_capability(const HostCapabilities& capabilities,
                                                          HostCapability capability);

// ---------------------------------------------------------------------------
// Readers (structural failures carry the reader's message, refused values the
// contract text)

support::DecodeResult<EngineEffect> read_engine_effect(std::string_view text);
support::DecodeResult<EngineEffect> read_engine_effect_value(const nlohmann::json& value);
support::DecodeResult<HostEffectAck> read_host_effect_ack(std::string_view text);
support::DecodeResult<HostEvent> read_host_event(std::string_view text);
support::DecodeResult<HostCapabilitySnapshot> read_capability_snapshot(const nlohmann::json& value);
support::DecodeResult<LifecycleCommand> read_lifecycle_command(const nlohmann::json& value);

// Decoders for embedding these documents in other records.
const support::Decoder<EngineEffect>& json_decoder(std::type_identity<EngineEffect>);
const support::Decoder<HostEffectAck>& json_decoder(std::type_identity<HostEffectAck>);
const support::Decoder<HostEvent>& json_decoder(std::type_identity<HostEvent>);
const support::Decoder<HostCapabilitySnapshot>& json_decoder(std::type_identity<HostCapabilitySnapshot>);
const support::RecordDecoder<HostCapabilities>& json_decoder(std::type_identity<HostCapabilities>);
const support::Decoder<AudioFormat>& json_decoder(std::type_identity<AudioFormat>);
const support::RecordDecoder<LifecycleCommand>& json_decoder(std::type_identity<LifecycleCommand>);
// The session of a lifecycle command: text rule while reading, then the
// generation ("session generation must be positive").
const support::Decoder<SessionTarget>& lifecycle_session_decoder();

// ---------------------------------------------------------------------------
// Writers: JSON values with the keys in wire order ("type" first inside a
// kind, "session_id" before "generation"); protocol_version always 1.

nlohmann::ordered_json to_json(const SessionTarget& target);
nlohmann::ordered_json to_json(const AudioFormat& format);
nlohmann::ordered_json to_json(const EngineEffectKind& kind);
nlohmann::ordered_json to_json(const EngineEffect& effect);
nlohmann::ordered_json to_json(const HostCapabilities& capabilities);
nlohmann::ordered_json to_json(const HostCapabilitySnapshot& snapshot);
nlohmann::ordered_json to_json(const LifecycleCommand& command);

// The compact canonical text of an effect.
std::expected<std::string, support::JsonError> canonical_effect_json(const EngineEffect& effect);

}  // namespace norvalis::store::host_contract

namespace norvalis::store {

// The identifier and digest fields of the capture documents.
std::expected<std::string, host_contract::HostContractError> parse_effect_id(std::string_view text);
std::expected<std::string, host_contract::HostContractError> parse_artifact_key(std::string_view text);
std::expected<std::string, host_contract::HostContractError> parse_receipt_key(std::string_view text);
std::expected<std::string, host_contract::HostContractError> parse_sha256(std::string_view text);

}  // namespace norvalis::store
