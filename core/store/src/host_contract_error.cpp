/*
 * Turns the error kinds of the host contract into fixed names and message texts, and builds error
 * values that can carry one detail. The numeric value of a kind is its index into a single table,
 * which serves both the name lookup and the message. A factory stores the version, field or
 * capability in the error, and the message joins that detail to the table text when it is asked
 * for. Capability names come in two spellings, and messages use the display one.
 */
#include "norvalis/store/host_contract_error.hpp"

#include <array>

namespace norvalis::store::host_contract {

namespace {

// For the four kinds that carry a detail, the text is only a fragment. The space at its start or
// end is where the detail is joined on.
struct KindInfo {
    std::string_view name;
    std::string_view text;
};

// Rows are found by casting the kind to an index, so their order must follow the enumerator
// values. A row out of place would give one kind the name and text of another, and a missing row
// would leave empty strings at the end.
constexpr std::array<KindInfo, kHostContractErrorKindCount> kKinds{{
    {"UnsupportedProtocolVersion", "unsupported protocol version "},
    {"UnsafeIdentifier", " is not a safe opaque identifier"},
    {"InvalidSessionTarget", "session target is invalid"},
    {"InvalidDigest", " must be a 64-character lowercase SHA-256 digest"},
    {"AudioFormatOutOfContract", "audio format is outside the portable PCM contract"},
    {"PcmEventOutOfBounds", "normalized PCM event is empty or exceeds its bound"},
    {"ArtifactByteLengthOutOfContract", "artifact byte length is outside the portable contract"},
    {"FinalizedMetadataOutOfContract", "finalized capture metadata is outside the portable contract"},
    {"NonPositiveSequence", "sequence number must be positive"},
    {"StaleSessionTarget", "callback or effect targets a stale recording session"},
    {"GenerationNotMonotonic", "session generation must advance monotonically"},
    {"DuplicateEffectId", "effect ID has already been issued for this session"},
    {"NoPendingEffect", "callback has no matching pending effect"},
    {"MissingCapability", "host lacks required capability "},
    {"EventEffectMismatch", "host event does not match its pending effect"},
    {"AudioSequenceOutOfOrder", "host audio callback sequence is duplicate or out of order"},
    {"AckEffectMismatch", "host effect acknowledgement does not match the exact effect"},
    {"StopFenceInvalid", "stop capture start-admission fence is empty, duplicated, or exceeds its bound"},
    {"StopFenceMismatch", "stop capture fence does not match the exact admitted start effects"},
    {"StartAfterStopFence", "capture start effect cannot be admitted after stop capture is fenced"},
    {"StartAckAfterStopFence", "capture start acknowledgement cannot arrive after stop capture is fenced"},
    {"StartCallbackBeforeAck", "capture start callback arrived before its exact host acknowledgement"},
    {"StartEffectCountExceeded", "capture session exceeds the bounded v1 Start effect count"},
}};

// Both capability tables are indexed by the enumerator's value, so they must keep the same order
// as each other and as the enum.
constexpr std::array<std::string_view, 5> kCapabilityWire{"microphone", "system_audio", "filesystem", "auth",
                                                          "transport"};
constexpr std::array<std::string_view, 5> kCapabilityDisplay{"Microphone", "SystemAudio", "Filesystem", "Auth",
                                                             "Transport"};

}  // namespace

std::string_view capability_wire_name(HostCapability capability) noexcept {
    // The index is not range-checked, so the capability must have a value from 0 to 4.
    return kCapabilityWire[static_cast<std::size_t>(capability)];
}

std::string_view capability_display_name(HostCapability capability) noexcept {
    return kCapabilityDisplay[static_cast<std::size_t>(capability)];
}

std::string_view host_contract_error_kind_name(HostContractErrorKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    // A value beyond the table gives "Unknown" instead of an out-of-range read.
    return index < kKinds.size() ? kKinds[index].name : std::string_view("Unknown");
}

HostContractError HostContractError::unsupported_protocol_version(std::uint16_t version) {
    HostContractError e(HostContractErrorKind::UnsupportedProtocolVersion);
    e.version_ = version;
    return e;
}

HostContractError HostContractError::unsafe_identifier(std::string field) {
    HostContractError e(HostContractErrorKind::UnsafeIdentifier);
    e.field_ = std::move(field);
    return e;
}

HostContractError HostContractError::invalid_digest(std::string field) {
    HostContractError e(HostContractErrorKind::InvalidDigest);
    e.field_ = std::move(field);
    return e;
}

HostContractError HostContractError::missing_capability(HostCapability capability) {
    HostContractError e(HostContractErrorKind::MissingCapability);
    e.capability_ = capability;
    return e;
}

// Sets the kind alone, which suits the kinds whose message is the bare table text. The others have
// a factory that also stores their detail.
HostContractError HostContractError::of(HostContractErrorKind kind) { return HostContractError(kind); }

std::string HostContractError::message() const {
    const auto index = static_cast<std::size_t>(kind_);
    // A kind beyond the table gets an empty text here and leaves through the default case as an
    // empty message.
    const std::string text(index < kKinds.size() ? kKinds[index].text : std::string_view());
    switch (kind_) {
        // The detail goes last: version 2 reads "unsupported protocol version 2".
        case HostContractErrorKind::UnsupportedProtocolVersion: return text + std::to_string(version_);
        case HostContractErrorKind::UnsafeIdentifier:
        // The field goes first: "effect_id" gives "effect_id is not a safe opaque identifier".
        case HostContractErrorKind::InvalidDigest: return field_ + text;
        case HostContractErrorKind::MissingCapability: return text + std::string(capability_display_name(capability_));
        default: return text;
    }
}

}  // namespace norvalis::store::host_contract
