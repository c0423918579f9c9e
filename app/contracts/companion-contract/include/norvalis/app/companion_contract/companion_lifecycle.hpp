#pragma once

// Two members of the companion state: the application's lifecycle (whether
// it may be replaced now, and how far the recovery of a failed start has
// come) and the recording summary (recordings counted by the stage each has
// reached). The replacement reason is also the "reason" of a refused update
// hand-off. The core's companion control owner produces these; the
// application decodes the core's summary and reads a recovery status word.
//
// Reading: an object; unknown keys ignored; a required key missing, null or
// of another JSON type fails the whole document; an optional key missing or
// null is absent, a present one must read ("bootstrapRecovery": {} fails);
// a word must be exactly one of its own list: a replacement reason is one of
// the four below, never a start-disabled reason such as "update-in-progress";
// every count is an integer token from 0 to 2^64 - 1 (a negative, a fraction,
// a text or a Boolean fails the summary). Nothing is checked across members:
// the counts need not add up, "allowed" may sit beside a reason.
//
// Writing: every required key (all nine counts, zeros included), an optional
// one only with a value, never null.

#include <cstdint>
#include <optional>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class CompanionReplacementBlockedReason {
    recordingActive,
    recordingStarting,
    recordingStopping,
    ownerUnavailable
};

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionReplacementBlockedReason> {
    using E = companion_contract::CompanionReplacementBlockedReason;
    static constexpr std::string_view typeName = "CompanionReplacementBlockedReason";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::recordingActive, "recording-active"},
        {E::recordingStarting, "recording-starting"},
        {E::recordingStopping, "recording-stopping"},
        {E::ownerUnavailable, "owner-unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionBootstrapRecoveryStatus { restartable, restarting, exhausted };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionBootstrapRecoveryStatus> {
    using E = companion_contract::CompanionBootstrapRecoveryStatus;
    static constexpr std::string_view typeName = "CompanionBootstrapRecoveryStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::restartable, "restartable"},
        {E::restarting, "restarting"},
        {E::exhausted, "exhausted"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

struct CompanionReplacementAvailability {
    bool allowed = false;
    std::optional<CompanionReplacementBlockedReason> blockedReason;
    friend bool operator==(const CompanionReplacementAvailability&, const CompanionReplacementAvailability&) = default;
};

struct CompanionBootstrapRecovery {
    CompanionBootstrapRecoveryStatus status = CompanionBootstrapRecoveryStatus::restartable;
    friend bool operator==(const CompanionBootstrapRecovery&, const CompanionBootstrapRecovery&) = default;
};

struct CompanionLifecycleState {
    CompanionReplacementAvailability replacement;
    std::optional<CompanionBootstrapRecovery> bootstrapRecovery;
    friend bool operator==(const CompanionLifecycleState&, const CompanionLifecycleState&) = default;
};

struct CompanionRecordingSummary {
    std::uint64_t total = 0;
    std::uint64_t capturing = 0;
    std::uint64_t stopped = 0;
    std::uint64_t waitingForAuth = 0;
    std::uint64_t creatingStream = 0;
    std::uint64_t streaming = 0;
    std::uint64_t finalizing = 0;
    std::uint64_t delivered = 0;
    std::uint64_t blocked = 0;
    friend bool operator==(const CompanionRecordingSummary&, const CompanionRecordingSummary&) = default;
};

support::Decoded<CompanionReplacementAvailability> decodeJSON(std::type_identity<CompanionReplacementAvailability>,
                                                              const support::JSON& value,
                                                              const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionReplacementAvailability& value);
support::Decoded<CompanionBootstrapRecovery> decodeJSON(std::type_identity<CompanionBootstrapRecovery>,
                                                        const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionBootstrapRecovery& value);
support::Decoded<CompanionLifecycleState> decodeJSON(std::type_identity<CompanionLifecycleState>,
                                                     const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionLifecycleState& value);
support::Decoded<CompanionRecordingSummary> decodeJSON(std::type_identity<CompanionRecordingSummary>,
                                                       const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionRecordingSummary& value);

}  // namespace norvalis::app::companion_contract
