/*
 * Turns the JSON documents passed between an engine and its host into checked C++ values, and
 * writes effects, capability snapshots and lifecycle commands back to JSON. For effects, acks,
 * events and snapshots, a decoder fills a wire struct field by field, then a document check turns
 * that struct into the contract type or an error message. The decoders reuse the typed check
 * functions defined further down, so values read from JSON and values built in code meet the same
 * rules; typed callers get a HostContractError, readers get its text. Lifecycle commands follow
 * the separate durable lifecycle text rule. Writers spell keys and tags by hand, so a name changed
 * there must change in the matching decoder too.
 */
#include "host_contract.hpp"

#include <limits>
#include <utility>

#include "ledger_primitives.hpp"
#include "norvalis/support/hex.hpp"

namespace norvalis::store::host_contract {

namespace ns = support;
namespace lifecycle = domain::recording_control_stream_replay;

namespace {

// Merges several lambdas into one callable for std::visit by inheriting from them and exposing
// their call operators. A generic `const auto&` lambda in the set loses overload resolution to an
// exact non-template match, so it acts as the fallback for the remaining alternatives.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets `Overloaded{a, b}` deduce its bases from the lambdas, whose types have no name that could
// be written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Used by both make_session_target and the lifecycle session decoder, so a session id meets the
// same limit whichever way it arrives.
constexpr std::size_t kSessionIdMaxBytes = 512;
constexpr std::size_t kCommandIdMaxBytes = 256;
constexpr std::size_t kMeetingIdMaxBytes = 512;

// Both ends are included: 1 and kMaxArtifactByteLen pass, 0 is refused, so an effect or event
// cannot describe an empty artifact.
bool artifact_len_in_contract(std::uint64_t byte_len) noexcept {
    return byte_len >= 1 && byte_len <= kMaxArtifactByteLen;
}

// The stored forms, before their document checks.
struct EngineEffectWire {
    // Held as read so that check_protocol_version can compare it. The checked types are then
    // filled from kProtocolVersion, not from this member.
    std::uint16_t protocol_version = 0;
    std::string effect_id;
    // Still unchecked at this stage; it becomes a SafeSessionTarget by passing through
    // validate_session_target.
    SafeSessionTargetWire target;
    // Needs no wire twin: ids, digests and the stop fence are checked by the field decoders, and
    // the artifact length is left to check_effect.
    EngineEffectKind kind;
};

// Carries no kind. An ack is tied to its effect by id and target, in check_ack_matches_effect.
struct HostEffectAckWire {
    std::uint16_t protocol_version = 0;
    std::string effect_id;
    SafeSessionTargetWire target;
};

struct HostEventWire {
    std::uint16_t protocol_version = 0;
    std::string effect_id;
    SafeSessionTargetWire target;
    // Arrives with ids, digests and sample counts already checked; sequence numbers and byte
    // lengths wait for check_host_event_kind.
    HostEventKind kind;
};

struct HostCapabilitySnapshotWire {
    std::uint16_t protocol_version = 0;
    HostCapabilities capabilities;
};

// Exact equality, so older and newer versions are both refused. The document checks call it first,
// which puts a version fault ahead of a target or length fault; faults found by the field decoders
// still come earlier, because those run before the struct is complete.
std::expected<void, HostContractError> check_protocol_version(std::uint16_t version) {
    if (version != kProtocolVersion) return std::unexpected(HostContractError::unsupported_protocol_version(version));
    return {};
}

// A contract check while reading: the contract text becomes the read's message.
template <class T>
std::expected<T, std::string> as_message(std::expected<T, HostContractError> result) {
    if (!result) return std::unexpected(result.error().message());
    // The value has to be moved into a new expected, since the error type differs between the two.
    return std::move(*result);
}

// The name is moved into the lambda because the decoder ends up inside static decoders that
// outlive the caller's argument. It feeds the error message and need not equal the JSON key.
ns::Decoder<std::string> safe_id_decoder(std::string field) {
    return ns::converted(ns::text_decoder(), [field = std::move(field)](std::string text) {
        return as_message(parse_safe_id(field, text));
    });
}

// Checks the form of the digest while reading; nothing here hashes data or compares the digest
// with an artifact.
ns::Decoder<std::string> digest_decoder(std::string field) {
    return ns::converted(ns::text_decoder(), [field = std::move(field)](std::string text) {
        return as_message(check_sha256_digest(field, text));
    });
}

// The durable lifecycle text rule while reading.
ns::Decoder<std::string> lifecycle_text_decoder(std::string field, std::size_t maximum_bytes, bool trim) {
    return ns::converted(
        ns::text_decoder(),
        [field = std::move(field), maximum_bytes, trim](std::string text) -> std::expected<std::string, std::string> {
            // Unwrapped by hand because as_message accepts HostContractError alone, and this rule
            // reports a lifecycle error.
            auto checked = lifecycle::validate_text_field(field, text, maximum_bytes, trim);
            if (!checked) return std::unexpected(checked.error().message());
            // The rule's returned text is kept, not the input, so whatever form the rule settles
            // on is what gets stored.
            return std::move(*checked);
        });
}

// Reads the shape of a target without judging it. A generation of 0 gets through here and is
// refused later by validate_session_target, after the protocol version has been checked.
const ns::RecordDecoder<SafeSessionTargetWire>& target_wire_decoder() {
    // Built on the first call; C++ makes the initialisation of a local static thread-safe, and the
    // returned reference stays valid until the program shuts down. The other static decoders here
    // rely on the same thing.
    static const ns::RecordDecoder<SafeSessionTargetWire> decoder =
        ns::RecordDecoder<SafeSessionTargetWire>("SafeSessionTargetWire")
            .field("session_id", &SafeSessionTargetWire::session_id)
            .field("generation", &SafeSessionTargetWire::generation);
    return decoder;
}

// The "type" tag selects which record is read. The tags and keys must stay equal to those written
// by to_json for EngineEffectKind, or an effect written here could not be read back.
const ns::TaggedDecoder<EngineEffectKind>& effect_kind_decoder() {
    static const ns::TaggedDecoder<EngineEffectKind> decoder =
        ns::TaggedDecoder<EngineEffectKind>("EngineEffectKindWire", "type")
            .variant("start_microphone",
                     ns::RecordDecoder<StartMicrophone>("variant EngineEffectKindWire::StartMicrophone")
                         .field("format", &StartMicrophone::format))
            .variant("start_system_audio",
                     ns::RecordDecoder<StartSystemAudio>("variant EngineEffectKindWire::StartSystemAudio")
                         .field("format", &StartSystemAudio::format))
            .variant("persist_artifact",
                     ns::RecordDecoder<PersistArtifact>("variant EngineEffectKindWire::PersistArtifact")
                         .field("artifact_key", &PersistArtifact::artifact_key, safe_id_decoder("artifact_key"))
                         .field("byte_len", &PersistArtifact::byte_len)
                         .field("sha256", &PersistArtifact::sha256, digest_decoder("sha256")))
            .unit("request_auth_scope", RequestAuthScope{})
            .variant("submit_upload",
                     ns::RecordDecoder<SubmitUpload>("variant EngineEffectKindWire::SubmitUpload")
                         .field("artifact_key", &SubmitUpload::artifact_key, safe_id_decoder("artifact_key"))
                         .field("byte_len", &SubmitUpload::byte_len)
                         .field("sha256", &SubmitUpload::sha256, digest_decoder("sha256")))
            .variant("stop_capture", ns::RecordDecoder<StopCapture>("variant EngineEffectKindWire::StopCapture")
                                         .field("admitted_start_effect_ids", &StopCapture::admitted_start_effect_ids,
                                                ns::converted(ns::list_of(safe_id_decoder("effect_id")),
                                                              [](std::vector<std::string> ids) {
                                                                  // The element decoder screens the ids one by one
                                                                  // first, then the list is judged as a whole, so an
                                                                  // unsafe id is reported ahead of a wrong count or a
                                                                  // repeated id.
                                                                  return as_message(check_stop_fence(std::move(ids)));
                                                              })));
    return decoder;
}

// The names equal the keys of the HostCapabilities record, so a denied capability and a snapshot
// flag share one spelling.
const ns::EnumDecoder<HostCapability>& capability_decoder() {
    static const ns::EnumDecoder<HostCapability> decoder("HostCapability",
                                                         {
                                                             {"microphone", HostCapability::Microphone},
                                                             {"system_audio", HostCapability::SystemAudio},
                                                             {"filesystem", HostCapability::Filesystem},
                                                             {"auth", HostCapability::Auth},
                                                             {"transport", HostCapability::Transport},
                                                         });
    return decoder;
}

// Shared by the microphone and system audio variants. An empty list already fails the read here,
// while a zero sequence is left to check_host_event_kind.
ns::Decoder<std::vector<std::int16_t>> samples_decoder() {
    return ns::converted(ns::list_of(ns::decoder_for<std::int16_t>()), [](std::vector<std::int16_t> samples) {
        return as_message(check_pcm_samples(std::move(samples)));
    });
}

// Decodes the event's variant and checks single fields; rules that compare several numbers, such
// as the file and data lengths of capture_finalized, run afterwards in check_host_event_kind. The
// fingerprint field reports errors as "auth_scope_fingerprint" although its JSON key is
// "fingerprint".
const ns::TaggedDecoder<HostEventKind>& event_kind_decoder() {
    static const ns::TaggedDecoder<HostEventKind> decoder =
        ns::TaggedDecoder<HostEventKind>("HostEventKindWire", "type")
            .variant("microphone_samples",
                     ns::RecordDecoder<MicrophoneSamples>("variant HostEventKindWire::MicrophoneSamples")
                         .field("sequence", &MicrophoneSamples::sequence)
                         .field("samples", &MicrophoneSamples::samples, samples_decoder()))
            .variant("system_audio_samples",
                     ns::RecordDecoder<SystemAudioSamples>("variant HostEventKindWire::SystemAudioSamples")
                         .field("sequence", &SystemAudioSamples::sequence)
                         .field("samples", &SystemAudioSamples::samples, samples_decoder()))
            .variant("artifact_persisted",
                     ns::RecordDecoder<ArtifactPersisted>("variant HostEventKindWire::ArtifactPersisted")
                         .field("artifact_key", &ArtifactPersisted::artifact_key, safe_id_decoder("artifact_key"))
                         .field("byte_len", &ArtifactPersisted::byte_len)
                         .field("sha256", &ArtifactPersisted::sha256, digest_decoder("sha256")))
            .variant("auth_scope_ready",
                     ns::RecordDecoder<AuthScopeReady>("variant HostEventKindWire::AuthScopeReady")
                         .field("fingerprint", &AuthScopeReady::fingerprint, digest_decoder("auth_scope_fingerprint")))
            .variant("transport_committed",
                     ns::RecordDecoder<TransportCommitted>("variant HostEventKindWire::TransportCommitted")
                         .field("receipt_key", &TransportCommitted::receipt_key, safe_id_decoder("receipt_key")))
            .variant("capability_denied",
                     ns::RecordDecoder<CapabilityDenied>("variant HostEventKindWire::CapabilityDenied")
                         .field("capability", &CapabilityDenied::capability, capability_decoder()))
            .variant("capture_finalized",
                     ns::RecordDecoder<CaptureFinalized>("variant HostEventKindWire::CaptureFinalized")
                         .field("artifact_key", &CaptureFinalized::artifact_key, safe_id_decoder("artifact_key"))
                         .field("file_byte_len", &CaptureFinalized::file_byte_len)
                         .field("data_byte_len", &CaptureFinalized::data_byte_len)
                         .field("duration_ms", &CaptureFinalized::duration_ms)
                         .field("sha256", &CaptureFinalized::sha256, digest_decoder("sha256")))
            .variant("capture_terminated_without_finalized_artifact",
                     ns::RecordDecoder<CaptureTerminatedWithoutFinalizedArtifact>(
                         "variant HostEventKindWire::CaptureTerminatedWithoutFinalizedArtifact")
                         .field("observation", &CaptureTerminatedWithoutFinalizedArtifact::observation,
                                ns::EnumDecoder<TerminationObservation>(
                                    "TerminationObservation",
                                    {{"no_captured_artifact", TerminationObservation::NoCapturedArtifact},
                                     {"partial_captured_artifact", TerminationObservation::PartialCapturedArtifact}})));
    return decoder;
}

// The effect check: protocol version, target, then the artifact length.
std::expected<EngineEffect, std::string> check_effect(EngineEffectWire wire) {
    // The order of these checks decides which message is returned when a document has several
    // faults.
    if (auto ok = check_protocol_version(wire.protocol_version); !ok) return std::unexpected(ok.error().message());
    auto target = validate_session_target(wire.target);
    if (!target) return std::unexpected(target.error().message());
    // The two artifact kinds state a length; the generic lambda lets the other kinds pass. A new
    // kind with a byte length needs its own lambda here and in EngineEffect::create, as the
    // fallback would accept it unchecked.
    const bool length_ok = std::visit(Overloaded{
                                          [](const PersistArtifact& k) { return artifact_len_in_contract(k.byte_len); },
                                          [](const SubmitUpload& k) { return artifact_len_in_contract(k.byte_len); },
                                          [](const auto&) { return true; },
                                      },
                                      wire.kind);
    if (!length_ok) {
        return std::unexpected(HostContractError::of(HostContractErrorKind::ArtifactByteLengthOutOfContract).message());
    }
    // Built directly instead of through EngineEffect::create: the id passed its field decoder, and
    // target and length were checked above.
    return EngineEffect{kProtocolVersion, std::move(wire.effect_id), std::move(*target), std::move(wire.kind)};
}

// Judges the ack on its own. Whether it answers a given effect is a separate question, settled by
// check_ack_matches_effect once that effect is at hand.
std::expected<HostEffectAck, std::string> check_ack(HostEffectAckWire wire) {
    if (auto ok = check_protocol_version(wire.protocol_version); !ok) return std::unexpected(ok.error().message());
    auto target = validate_session_target(wire.target);
    if (!target) return std::unexpected(target.error().message());
    return HostEffectAck{kProtocolVersion, std::move(wire.effect_id), std::move(*target)};
}

std::expected<HostEvent, std::string> check_event(HostEventWire wire) {
    if (auto ok = check_protocol_version(wire.protocol_version); !ok) return std::unexpected(ok.error().message());
    auto target = validate_session_target(wire.target);
    if (!target) return std::unexpected(target.error().message());
    // Must come before the move on the next line, since the check reads the kind in place.
    if (auto ok = check_host_event_kind(wire.kind); !ok) return std::unexpected(ok.error().message());
    return HostEvent{kProtocolVersion, std::move(wire.effect_id), std::move(*target), std::move(wire.kind)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks

std::string_view lifecycle_kind_wire_name(LifecycleKind kind) noexcept {
    // The spellings must equal the LifecycleKind table in the LifecycleCommand decoder. With no
    // default label, a compiler can warn when a new enumerator has no case.
    switch (kind) {
        case LifecycleKind::Start: return "start";
        case LifecycleKind::Pause: return "pause";
        case LifecycleKind::Resume: return "resume";
        case LifecycleKind::Stop: return "stop";
        case LifecycleKind::Delete: return "delete";
    }
    return "start";
}

// Applies the lifecycle rules alone. The screen for secrets and paths is a second step, added by
// validate_session_target for effects, acks and events.
std::expected<SessionTarget, DurableLifecycleError> make_session_target(std::string_view session_id,
                                                                        std::uint64_t generation) {
    // Tested before the text, so a target with both a bad id and generation 0 reports the
    // generation.
    if (generation == 0) return std::unexpected(DurableLifecycleError::non_positive_generation());
    auto text = lifecycle::validate_text_field("session_id", session_id, kSessionIdMaxBytes, true);
    if (!text) return std::unexpected(std::move(text.error()));
    return SessionTarget{std::move(*text), generation};
}

// Kept apart from make_session_target because lifecycle commands do not go through it; their
// session decoder applies the text and generation rules without this screen.
std::expected<void, HostContractError> check_session_id_safe(const SessionTarget& target) {
    if (store::looks_like_secret_or_path(target.session_id)) {
        // The error names the field and leaves out the id, so text that looks like a secret is not
        // repeated in a message.
        return std::unexpected(HostContractError::unsafe_identifier("session_id"));
    }
    return {};
}

std::expected<SafeSessionTarget, HostContractError> validate_session_target(const SafeSessionTargetWire& target) {
    auto made = make_session_target(target.session_id, target.generation);
    // The detailed lifecycle error is dropped here: a zero generation and a refused id both come
    // out as InvalidSessionTarget.
    if (!made) return std::unexpected(HostContractError::of(HostContractErrorKind::InvalidSessionTarget));
    // Screens the text returned by make_session_target, not the raw input, so the id that was
    // checked is the id that is kept.
    if (auto ok = check_session_id_safe(*made); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*made);
}

// Requires 64 lower-case hex digits, the 32 bytes of a SHA-256. Upper case is refused and not
// folded, so two accepted digests of the same bytes are equal as strings.
std::expected<std::string, HostContractError> check_sha256_digest(std::string_view field, std::string_view text) {
    if (!support::is_lower_hex(text, 64)) return std::unexpected(HostContractError::invalid_digest(std::string(field)));
    return std::string(text);
}

std::expected<std::string, HostContractError> parse_safe_id(std::string_view field, std::string_view text) {
    // The store's Start-side screen applies the same rule; only its verdict is used here.
    if (!store::check_safe_opaque_id(field, text)) {
        return std::unexpected(HostContractError::unsafe_identifier(std::string(field)));
    }
    // Kept character for character, with no trimming or case folding, so the id can be compared
    // directly with the one the sender used.
    return std::string(text);
}

// The limits are inclusive: 8000 Hz with 1 channel and 96000 Hz with 2 pass, while 7999 Hz, 0
// channels or 3 channels fail. The encoding is no parameter because the decoder has already
// refused other names.
std::expected<AudioFormat, HostContractError> check_audio_format(std::uint32_t sample_rate_hz, std::uint8_t channels) {
    if (sample_rate_hz < 8000 || sample_rate_hz > 96000 || channels < 1 || channels > 2) {
        return std::unexpected(HostContractError::of(HostContractErrorKind::AudioFormatOutOfContract));
    }
    return AudioFormat{sample_rate_hz, channels};
}

// Takes the vector by value and hands the same storage back on success, so a caller that moves its
// samples in avoids a copy. The limit counts single samples, not bytes.
std::expected<std::vector<std::int16_t>, HostContractError> check_pcm_samples(std::vector<std::int16_t> samples) {
    if (samples.empty() || samples.size() > kMaxPcmSamples) {
        return std::unexpected(HostContractError::of(HostContractErrorKind::PcmEventOutOfBounds));
    }
    return samples;
}

// Holds the rules that the field decoders leave open. Sample counts, ids and digests are not
// looked at again, so an event built in code needs check_pcm_samples and the id and digest checks
// as well.
std::expected<void, HostContractError> check_host_event_kind(const HostEventKind& kind) {
    const auto fail = [](HostContractErrorKind k) -> std::expected<void, HostContractError> {
        return std::unexpected(HostContractError::of(k));
    };
    // std::visit needs one return type across the lambdas, and `return {}` gives the compiler
    // nothing to deduce, hence the spelled-out return types.
    return std::visit(Overloaded{
                          [&](const MicrophoneSamples& k) -> std::expected<void, HostContractError> {
                              // Sequences start at 1. Gaps, repeats and order between events
                              // cannot be seen here, since one event is checked at a time.
                              if (k.sequence == 0) return fail(HostContractErrorKind::NonPositiveSequence);
                              return {};
                          },
                          [&](const SystemAudioSamples& k) -> std::expected<void, HostContractError> {
                              if (k.sequence == 0) return fail(HostContractErrorKind::NonPositiveSequence);
                              return {};
                          },
                          [&](const ArtifactPersisted& k) -> std::expected<void, HostContractError> {
                              if (!artifact_len_in_contract(k.byte_len)) {
                                  return fail(HostContractErrorKind::ArtifactByteLengthOutOfContract);
                              }
                              return {};
                          },
                          [&](const CaptureFinalized& k) -> std::expected<void, HostContractError> {
                              // The data must be shorter than the file before the two are
                              // subtracted, which keeps the unsigned difference from wrapping.
                              // Data of 1000 bytes passes with a file of exactly 1000 +
                              // kWavHeaderBytes; 1001 fails because 16-bit samples take two bytes
                              // apiece, and 0 fails as empty. The duration may be 0 but must fit a
                              // signed 64-bit integer.
                              const bool ok =
                                  artifact_len_in_contract(k.file_byte_len) && k.data_byte_len >= 1 &&
                                  k.data_byte_len < k.file_byte_len && k.data_byte_len % 2 == 0 &&
                                  k.file_byte_len - k.data_byte_len == kWavHeaderBytes &&
                                  k.duration_ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                              // One error stands for the whole group of conditions, so it does not
                              // tell which number was wrong.
                              if (!ok) return fail(HostContractErrorKind::FinalizedMetadataOutOfContract);
                              return {};
                          },
                          [](const auto&) -> std::expected<void, HostContractError> { return {}; },
                      },
                      kind);
}

std::expected<std::vector<std::string>, HostContractError> check_stop_fence(std::vector<std::string> effect_ids) {
    // One id passes, and so do two different ids; an empty list, the same id twice or three ids
    // fail. The size test comes first, so the indexing stays in range. Whether the ids belong to
    // start effects is not checked here.
    const bool ok = (effect_ids.size() == 1) || (effect_ids.size() == 2 && effect_ids[0] != effect_ids[1]);
    if (!ok) return std::unexpected(HostContractError::of(HostContractErrorKind::StopFenceInvalid));
    return effect_ids;
}

// Both parts must match: the right effect id with a different target is refused, and the error
// does not say which part differed. The kind plays no role, as an ack has none.
std::expected<void, HostContractError> check_ack_matches_effect(const HostEffectAck& ack, const EngineEffect& effect) {
    if (ack.effect_id != effect.effect_id || ack.target != effect.target) {
        return std::unexpected(HostContractError::of(HostContractErrorKind::AckEffectMismatch));
    }
    return {};
}

std::expected<void, HostContractError> require_capability(const HostCapabilities& capabilities,
                                                          HostCapability capability) {
    // Starts as false, so a value outside the enumerators counts as a missing capability. A new
    // capability needs a case here, a name in capability_decoder, and a key in the
    // HostCapabilities reader and writer.
    bool present = false;
    switch (capability) {
        case HostCapability::Microphone: present = capabilities.microphone; break;
        case HostCapability::SystemAudio: present = capabilities.system_audio; break;
        case HostCapability::Filesystem: present = capabilities.filesystem; break;
        case HostCapability::Auth: present = capabilities.auth; break;
        case HostCapability::Transport: present = capabilities.transport; break;
    }
    if (!present) return std::unexpected(HostContractError::missing_capability(capability));
    return {};
}

// Makes an effect in code, as check_effect does for one read from JSON. It screens the session id,
// the artifact length and the effect id; the generation and the keys, digests and stop fence
// inside the kind are not looked at, so the caller must have checked them before.
std::expected<EngineEffect, HostContractError> EngineEffect::create(std::string effect_id, SafeSessionTarget target,
                                                                    EngineEffectKind kind) {
    if (auto ok = check_session_id_safe(target); !ok) return std::unexpected(std::move(ok.error()));
    // Visits the kind in place; it is moved from in the final return, once the checks have passed.
    const bool length_ok = std::visit(Overloaded{
                                          [](const PersistArtifact& k) { return artifact_len_in_contract(k.byte_len); },
                                          [](const SubmitUpload& k) { return artifact_len_in_contract(k.byte_len); },
                                          [](const auto&) { return true; },
                                      },
                                      kind);
    if (!length_ok)
        return std::unexpected(HostContractError::of(HostContractErrorKind::ArtifactByteLengthOutOfContract));
    auto id = parse_safe_id("effect_id", effect_id);
    if (!id) return std::unexpected(std::move(id.error()));
    // Uses the text returned by parse_safe_id and stamps the current protocol version, which the
    // caller cannot choose.
    return EngineEffect{kProtocolVersion, std::move(*id), std::move(target), std::move(kind)};
}

// ---------------------------------------------------------------------------
// Readers

const ns::Decoder<AudioFormat>& json_decoder(std::type_identity<AudioFormat>) {
    // The encoding is read so that a name other than pcm_i16_le fails, then dropped: rate and
    // channels are what the check receives. The type_identity parameter carries no data and merely
    // selects the overload for this type.
    static const ns::Decoder<AudioFormat> decoder = ns::converted(
        ns::RecordDecoder<AudioFormatWire>("AudioFormatWire")
            .field("sample_rate_hz", &AudioFormatWire::sample_rate_hz)
            .field("channels", &AudioFormatWire::channels)
            .field("encoding", &AudioFormatWire::encoding,
                   ns::EnumDecoder<PcmEncoding>("PcmEncoding", {{"pcm_i16_le", PcmEncoding::PcmI16Le}})),
        [](AudioFormatWire wire) { return as_message(check_audio_format(wire.sample_rate_hz, wire.channels)); });
    return decoder;
}

const ns::Decoder<EngineEffect>& json_decoder(std::type_identity<EngineEffect>) {
    // Fields are decoded and checked first, and check_effect then receives the complete struct. An
    // unsafe effect id therefore fails ahead of a wrong protocol version.
    static const ns::Decoder<EngineEffect> decoder =
        ns::converted(ns::RecordDecoder<EngineEffectWire>("EngineEffectWire")
                          .field("protocol_version", &EngineEffectWire::protocol_version)
                          .field("effect_id", &EngineEffectWire::effect_id, safe_id_decoder("effect_id"))
                          .field("target", &EngineEffectWire::target, target_wire_decoder())
                          .field("kind", &EngineEffectWire::kind, effect_kind_decoder()),
                      &check_effect);
    return decoder;
}

const ns::Decoder<HostEffectAck>& json_decoder(std::type_identity<HostEffectAck>) {
    // Same two stages as for an effect, with check_ack as the second.
    static const ns::Decoder<HostEffectAck> decoder =
        ns::converted(ns::RecordDecoder<HostEffectAckWire>("HostEffectAckWire")
                          .field("protocol_version", &HostEffectAckWire::protocol_version)
                          .field("effect_id", &HostEffectAckWire::effect_id, safe_id_decoder("effect_id"))
                          .field("target", &HostEffectAckWire::target, target_wire_decoder()),
                      &check_ack);
    return decoder;
}

const ns::Decoder<HostEvent>& json_decoder(std::type_identity<HostEvent>) {
    // Same two stages again; check_event adds the rules for sequences and lengths that need the
    // decoded kind.
    static const ns::Decoder<HostEvent> decoder =
        ns::converted(ns::RecordDecoder<HostEventWire>("HostEventWire")
                          .field("protocol_version", &HostEventWire::protocol_version)
                          .field("effect_id", &HostEventWire::effect_id, safe_id_decoder("effect_id"))
                          .field("target", &HostEventWire::target, target_wire_decoder())
                          .field("kind", &HostEventWire::kind, event_kind_decoder()),
                      &check_event);
    return decoder;
}

// Fills the flags straight into the contract type, with no second stage, because no combination of
// flags is refused.
const ns::RecordDecoder<HostCapabilities>& json_decoder(std::type_identity<HostCapabilities>) {
    static const ns::RecordDecoder<HostCapabilities> decoder =
        ns::RecordDecoder<HostCapabilities>("HostCapabilitiesWire")
            .field("microphone", &HostCapabilities::microphone)
            .field("system_audio", &HostCapabilities::system_audio)
            .field("filesystem", &HostCapabilities::filesystem)
            .field("auth", &HostCapabilities::auth)
            .field("transport", &HostCapabilities::transport);
    return decoder;
}

const ns::Decoder<HostCapabilitySnapshot>& json_decoder(std::type_identity<HostCapabilitySnapshot>) {
    static const ns::Decoder<HostCapabilitySnapshot> decoder =
        ns::converted(ns::RecordDecoder<HostCapabilitySnapshotWire>("HostCapabilitySnapshotWire")
                          .field("protocol_version", &HostCapabilitySnapshotWire::protocol_version)
                          .field("capabilities", &HostCapabilitySnapshotWire::capabilities),
                      [](HostCapabilitySnapshotWire wire) -> std::expected<HostCapabilitySnapshot, std::string> {
                          // The version belongs to the snapshot, not to the capabilities inside
                          // it, so reading bare HostCapabilities involves no version check.
                          if (auto ok = check_protocol_version(wire.protocol_version); !ok)
                              return std::unexpected(ok.error().message());
                          return HostCapabilitySnapshot{kProtocolVersion, wire.capabilities};
                      });
    return decoder;
}

const ns::Decoder<SessionTarget>& lifecycle_session_decoder() {
    // Fills SessionTarget directly and repeats the rules of make_session_target: the same text
    // limit, and a non-zero generation with the same message. A change to one must be made in the
    // other, or commands and targets built in code would drift apart.
    static const ns::Decoder<SessionTarget> decoder =
        ns::RecordDecoder<SessionTarget>("SessionTargetWire")
            .field("session_id", &SessionTarget::session_id,
                   lifecycle_text_decoder("session_id", kSessionIdMaxBytes, true))
            .field("generation", &SessionTarget::generation)
            .check([](const SessionTarget& t) { return t.generation != 0; },
                   DurableLifecycleError::non_positive_generation().message());
    return decoder;
}

const ns::RecordDecoder<LifecycleCommand>& json_decoder(std::type_identity<LifecycleCommand>) {
    // Unknown keys are skipped, so a command with extra fields still reads; those fields are gone
    // if it is written out again with to_json. The command id goes through the text rule with
    // trimming off, the meeting and session ids with it on.
    static const ns::RecordDecoder<LifecycleCommand> decoder =
        ns::RecordDecoder<LifecycleCommand>("LifecycleCommand", ns::UnknownKeys::Skip)
            .field("command_id", &LifecycleCommand::command_id,
                   lifecycle_text_decoder("command_id", kCommandIdMaxBytes, false))
            .field("meeting_id", &LifecycleCommand::meeting_id,
                   lifecycle_text_decoder("meeting_id", kMeetingIdMaxBytes, true))
            .field("session", &LifecycleCommand::session, lifecycle_session_decoder())
            .field("occurred_at_ms", &LifecycleCommand::occurred_at_ms)
            .field("kind", &LifecycleCommand::kind,
                   ns::EnumDecoder<LifecycleKind>("LifecycleKind", {{"start", LifecycleKind::Start},
                                                                    {"pause", LifecycleKind::Pause},
                                                                    {"resume", LifecycleKind::Resume},
                                                                    {"stop", LifecycleKind::Stop},
                                                                    {"delete", LifecycleKind::Delete}}));
    return decoder;
}

ns::DecodeResult<EngineEffect> read_engine_effect(std::string_view text) { return ns::decode_json<EngineEffect>(text); }
// For callers that already hold parsed JSON; it ends in the same decoder as the text form, so both
// accept the same effects.
ns::DecodeResult<EngineEffect> read_engine_effect_value(const nlohmann::json& value) {
    return ns::decode_json_value<EngineEffect>(value);
}
ns::DecodeResult<HostEffectAck> read_host_effect_ack(std::string_view text) {
    return ns::decode_json<HostEffectAck>(text);
}
ns::DecodeResult<HostEvent> read_host_event(std::string_view text) { return ns::decode_json<HostEvent>(text); }
ns::DecodeResult<HostCapabilitySnapshot> read_capability_snapshot(const nlohmann::json& value) {
    return ns::decode_json_value<HostCapabilitySnapshot>(value);
}
ns::DecodeResult<LifecycleCommand> read_lifecycle_command(const nlohmann::json& value) {
    return ns::decode_json_value<LifecycleCommand>(value);
}

// ---------------------------------------------------------------------------
// Writers

nlohmann::ordered_json to_json(const SessionTarget& target) {
    // ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them. The
    // order of these assignments is therefore the order in the output, here and in the other
    // writers.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["session_id"] = target.session_id;
    out["generation"] = target.generation;
    return out;
}

nlohmann::ordered_json to_json(const AudioFormat& format) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sample_rate_hz"] = format.sample_rate_hz;
    out["channels"] = format.channels;
    // Written as a constant because a checked format is built from rate and channels alone; it
    // must equal the name the AudioFormat decoder accepts.
    out["encoding"] = "pcm_i16_le";
    return out;
}

nlohmann::ordered_json to_json(const EngineEffectKind& kind) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // One generic lambda serves both artifact kinds, since they share member names. It sets the
    // type first, so the tag leads the object as in the other kinds.
    const auto artifact = [&out](std::string_view type, const auto& k) {
        out["type"] = type;
        out["artifact_key"] = k.artifact_key;
        out["byte_len"] = k.byte_len;
        out["sha256"] = k.sha256;
    };
    // There is no generic fallback, so adding an effect kind breaks the build until a writer for
    // it exists, unlike the length checks, where a new kind passes silently.
    std::visit(Overloaded{
                   [&](const StartMicrophone& k) {
                       out["type"] = "start_microphone";
                       out["format"] = to_json(k.format);
                   },
                   [&](const StartSystemAudio& k) {
                       out["type"] = "start_system_audio";
                       out["format"] = to_json(k.format);
                   },
                   [&](const PersistArtifact& k) { artifact("persist_artifact", k); },
                   [&](const RequestAuthScope&) { out["type"] = "request_auth_scope"; },
                   [&](const SubmitUpload& k) { artifact("submit_upload", k); },
                   [&](const StopCapture& k) {
                       out["type"] = "stop_capture";
                       // The ids keep their given order, so the same two ids swapped produce
                       // different JSON.
                       out["admitted_start_effect_ids"] = k.admitted_start_effect_ids;
                   },
               },
               kind);
    return out;
}

nlohmann::ordered_json to_json(const EngineEffect& effect) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Taken from the constant and not from the effect; create and check_effect both stamp that
    // same value.
    out["protocol_version"] = kProtocolVersion;
    out["effect_id"] = effect.effect_id;
    out["target"] = to_json(effect.target);
    out["kind"] = to_json(effect.kind);
    return out;
}

nlohmann::ordered_json to_json(const HostCapabilities& capabilities) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["microphone"] = capabilities.microphone;
    out["system_audio"] = capabilities.system_audio;
    out["filesystem"] = capabilities.filesystem;
    out["auth"] = capabilities.auth;
    out["transport"] = capabilities.transport;
    return out;
}

nlohmann::ordered_json to_json(const HostCapabilitySnapshot& snapshot) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // As with effects, the constant is written, not a value from the snapshot.
    out["protocol_version"] = kProtocolVersion;
    out["capabilities"] = to_json(snapshot.capabilities);
    return out;
}

nlohmann::ordered_json to_json(const LifecycleCommand& command) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["command_id"] = command.command_id;
    out["meeting_id"] = command.meeting_id;
    // Nested as an object, the shape lifecycle_session_decoder reads back.
    out["session"] = to_json(command.session);
    out["occurred_at_ms"] = command.occurred_at_ms;
    out["kind"] = lifecycle_kind_wire_name(command.kind);
    return out;
}

// Fixed key order plus a compact dump gives equal effects the same text, so results can be
// compared byte for byte. Reordering keys in the writers above would change that text for existing
// effects. A failure to dump is returned to the caller unchanged.
std::expected<std::string, support::JsonError> canonical_effect_json(const EngineEffect& effect) {
    return support::dump_compact(to_json(effect));
}

}  // namespace norvalis::store::host_contract

namespace norvalis::store {

// This wrapper and the ones below fix the field name that appears in the error, so callers cannot
// label a refused value wrongly; the rule itself is the one the decoders use.
std::expected<std::string, host_contract::HostContractError> parse_effect_id(std::string_view text) {
    return host_contract::parse_safe_id("effect_id", text);
}
std::expected<std::string, host_contract::HostContractError> parse_artifact_key(std::string_view text) {
    return host_contract::parse_safe_id("artifact_key", text);
}
std::expected<std::string, host_contract::HostContractError> parse_receipt_key(std::string_view text) {
    return host_contract::parse_safe_id("receipt_key", text);
}
// Follows the digest rule, not the safe-id rule: a valid id that is not 64 lower-case hex digits
// is refused here.
std::expected<std::string, host_contract::HostContractError> parse_sha256(std::string_view text) {
    return host_contract::check_sha256_digest("sha256", text);
}

}  // namespace norvalis::store
