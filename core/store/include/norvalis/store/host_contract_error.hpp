#pragma once

// The validation error of capture protocol version 1, the documents that the
// capture engine and the capture host exchanged and that the legacy capture
// ledgers still hold.

#include <cstdint>
#include <string>
#include <string_view>

namespace norvalis::store::host_contract {

// A capability of the capture host, in wire order.
enum class HostCapability : std::uint8_t { Microphone, SystemAudio, Filesystem, Auth, Transport };

// "microphone", "system_audio", "filesystem", "auth", "transport".
std::string_view capability_wire_name(HostCapability capability) noexcept;
// "Microphone", "SystemAudio", "Filesystem", "Auth", "Transport".
std::string_view capability_display_name(HostCapability capability) noexcept;

// The kinds with their fixed one-byte numbers.
enum class HostContractErrorKind : std::uint8_t {
    UnsupportedProtocolVersion = 0,  // version
    UnsafeIdentifier = 1,            // field
    InvalidSessionTarget = 2,
    InvalidDigest = 3,  // field
    AudioFormatOutOfContract = 4,
    PcmEventOutOfBounds = 5,
    ArtifactByteLengthOutOfContract = 6,
    FinalizedMetadataOutOfContract = 7,
    NonPositiveSequence = 8,
    StaleSessionTarget = 9,
    GenerationNotMonotonic = 10,
    DuplicateEffectId = 11,
    NoPendingEffect = 12,
    MissingCapability = 13,  // capability
    EventEffectMismatch = 14,
    AudioSequenceOutOfOrder = 15,
    AckEffectMismatch = 16,
    StopFenceInvalid = 17,
    StopFenceMismatch = 18,
    StartAfterStopFence = 19,
    StartAckAfterStopFence = 20,
    StartCallbackBeforeAck = 21,
    StartEffectCountExceeded = 22,
};

inline constexpr std::size_t kHostContractErrorKindCount = 23;

// The kind's name ("AckEffectMismatch").
std::string_view host_contract_error_kind_name(HostContractErrorKind kind) noexcept;

class HostContractError {
public:
    static HostContractError unsupported_protocol_version(std::uint16_t version);
    static HostContractError unsafe_identifier(std::string field);
    static HostContractError invalid_digest(std::string field);
    static HostContractError missing_capability(HostCapability capability);
    // A kind without payload.
    static HostContractError of(HostContractErrorKind kind);

    HostContractErrorKind kind() const noexcept { return kind_; }
    std::string_view name() const noexcept { return host_contract_error_kind_name(kind_); }
    std::uint16_t version() const noexcept { return version_; }         // UnsupportedProtocolVersion
    const std::string& field() const noexcept { return field_; }        // UnsafeIdentifier, InvalidDigest
    HostCapability capability() const noexcept { return capability_; }  // MissingCapability

    // The fixed display text, e.g. "effect_id is not a safe opaque identifier".
    std::string message() const;

    friend bool operator==(const HostContractError&, const HostContractError&) = default;

private:
    explicit HostContractError(HostContractErrorKind kind) noexcept : kind_(kind) {}

    HostContractErrorKind kind_;
    std::uint16_t version_ = 0;
    std::string field_;
    HostCapability capability_ = HostCapability::Microphone;
};

}  // namespace norvalis::store::host_contract
