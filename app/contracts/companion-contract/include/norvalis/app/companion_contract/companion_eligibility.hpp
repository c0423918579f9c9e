#pragma once

// Whether the user may use the recording features at all, and why not: the
// "norvalisEligibility" member of the companion state. The core's companion
// control owner decides it; the application passes the resulting state on.
//
// Reading: an object; unknown keys ignored; a required key missing, null or
// of another JSON type fails the whole document (a decision whose
// "requiredUpdates" lacks "vexil" fails the eligibility and the state); an
// optional key missing or null is absent, a present one must read; a word
// must be exactly one of its own list, and these lists are snake case
// ("coming_soon", "app_update"): the lower camel case of a case name fails,
// and "warning" of the capacity list and of the update-status list each read
// only in their own field. Nothing is checked across members: a decision may
// come without "resolved", "canUseNorvalis" need not agree with "reason", and
// the versions are texts that are never compared.
//
// Writing: every required key, an optional one only with a value, never null.

#include <optional>
#include <string>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class CompanionEligibilityStatus { unresolved, resolved, error };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionEligibilityStatus> {
    using E = companion_contract::CompanionEligibilityStatus;
    static constexpr std::string_view typeName = "CompanionEligibilityStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::unresolved, "unresolved"},
        {E::resolved, "resolved"},
        {E::error, "error"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionEligibilityUpdateStatus { none, warning, required };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionEligibilityUpdateStatus> {
    using E = companion_contract::CompanionEligibilityUpdateStatus;
    static constexpr std::string_view typeName = "CompanionEligibilityUpdateStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::none, "none"},
        {E::warning, "warning"},
        {E::required, "required"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionEligibilityCapacity { off, warning, blocked };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionEligibilityCapacity> {
    using E = companion_contract::CompanionEligibilityCapacity;
    static constexpr std::string_view typeName = "CompanionEligibilityCapacity";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::off, "off"},
        {E::warning, "warning"},
        {E::blocked, "blocked"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionEligibilityAvailability { available, comingSoon };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionEligibilityAvailability> {
    using E = companion_contract::CompanionEligibilityAvailability;
    static constexpr std::string_view typeName = "CompanionEligibilityAvailability";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::available, "available"},
        {E::comingSoon, "coming_soon"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionEligibilityReason {
    capacity,
    availability,
    appUpdate,
    vexilUpdate,
    pluginUpdate,
    contextUnavailable
};

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionEligibilityReason> {
    using E = companion_contract::CompanionEligibilityReason;
    static constexpr std::string_view typeName = "CompanionEligibilityReason";
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::capacity, "capacity"},
        {E::availability, "availability"},
        {E::appUpdate, "app_update"},
        {E::vexilUpdate, "vexil_update"},
        {E::pluginUpdate, "plugin_update"},
        {E::contextUnavailable, "context_unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionEligibilityPlatform { macos, windows };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionEligibilityPlatform> {
    using E = companion_contract::CompanionEligibilityPlatform;
    static constexpr std::string_view typeName = "CompanionEligibilityPlatform";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::macos, "macos"},
        {E::windows, "windows"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

// The update state of one component.
struct CompanionEligibilityUpdate {
    CompanionEligibilityUpdateStatus status = CompanionEligibilityUpdateStatus::none;
    std::string currentVersion;
    std::string minimumVersion;
    std::string warningVersion;
    friend bool operator==(const CompanionEligibilityUpdate&, const CompanionEligibilityUpdate&) = default;
};

struct CompanionEligibilityUpdates {
    CompanionEligibilityUpdate app;
    CompanionEligibilityUpdate plugin;
    CompanionEligibilityUpdate vexil;
    friend bool operator==(const CompanionEligibilityUpdates&, const CompanionEligibilityUpdates&) = default;
};

struct CompanionEligibilityClient {
    std::string pluginVersion;
    std::optional<std::string> vexilVersion;
    friend bool operator==(const CompanionEligibilityClient&, const CompanionEligibilityClient&) = default;
};

struct CompanionNorvalisEligibilityDecision {
    bool canUseNorvalis = false;
    std::optional<CompanionEligibilityReason> reason;
    CompanionEligibilityCapacity serviceCapacity = CompanionEligibilityCapacity::off;
    CompanionEligibilityAvailability pluginAvailability = CompanionEligibilityAvailability::available;
    CompanionEligibilityUpdates requiredUpdates;
    CompanionEligibilityPlatform platform = CompanionEligibilityPlatform::macos;
    CompanionEligibilityClient client;
    friend bool operator==(const CompanionNorvalisEligibilityDecision&,
                           const CompanionNorvalisEligibilityDecision&) = default;
};

struct CompanionNorvalisEligibility {
    CompanionEligibilityStatus status = CompanionEligibilityStatus::unresolved;
    std::optional<CompanionNorvalisEligibilityDecision> decision;
    friend bool operator==(const CompanionNorvalisEligibility&, const CompanionNorvalisEligibility&) = default;
};

support::Decoded<CompanionEligibilityUpdate> decodeJSON(std::type_identity<CompanionEligibilityUpdate>,
                                                        const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionEligibilityUpdate& value);
support::Decoded<CompanionEligibilityUpdates> decodeJSON(std::type_identity<CompanionEligibilityUpdates>,
                                                         const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionEligibilityUpdates& value);
support::Decoded<CompanionEligibilityClient> decodeJSON(std::type_identity<CompanionEligibilityClient>,
                                                        const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionEligibilityClient& value);
support::Decoded<CompanionNorvalisEligibilityDecision> decodeJSON(
    std::type_identity<CompanionNorvalisEligibilityDecision>, const support::JSON& value,
    const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionNorvalisEligibilityDecision& value);
support::Decoded<CompanionNorvalisEligibility> decodeJSON(std::type_identity<CompanionNorvalisEligibility>,
                                                          const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionNorvalisEligibility& value);

}  // namespace norvalis::app::companion_contract
