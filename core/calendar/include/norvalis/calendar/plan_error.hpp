#pragma once

// Failures of calendar planning. The numbers are what the store carries in
// its failure answer: they never change meaning.

#include <cstdint>

namespace norvalis::calendar {

enum class PlanError : std::uint8_t {
    RequestTooLarge = 0,         // a serialised planning request of 61,440 bytes or more
    ResultTooLarge = 1,          // a serialised result of 65,536 bytes or more
    Serialization = 2,           // a request or result could not be serialised
    SchemaVersion = 6,           // schema_version is not 1
    TooManySources = 7,          // more than 16 sources
    TooManyObservations = 8,     // more than 256 in a source, or 1024 in all
    TooManyClaimAliases = 9,     // more than 1024 (or none where one is needed)
    RepeatedSource = 10,         // two sources with one source_instance_id
    InvalidSourceInstance = 11,  // bad source_instance_id
    InvalidProvider = 12,
    ZeroGeneration = 13,
    InvalidFreshness = 14,
    InvalidEventIdentifier = 15,  // provider_event_id, provider_occurrence_id, recurring_event_id
    InvalidReferenceId = 16,      // bad or repeated reference_id
    InvalidTitle = 17,
    InvalidTime = 18,        // request clock, lead or grace, or an observation's start and end
    TooManyJoinLinks = 19,   // more than 4 in one observation
    InvalidJoinLink = 20,    // not a valid https link
    InvalidClaimAlias = 21,  // not 64 lower-case hex digits, repeated, or out of order
};

constexpr std::uint8_t code(PlanError error) noexcept { return static_cast<std::uint8_t>(error); }

}  // namespace norvalis::calendar
