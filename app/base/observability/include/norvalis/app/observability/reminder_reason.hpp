/*
 * Pairs a closed set of reason codes with the snake_case words that stand for them outside the
 * program. The enum carries the reason inside the code, and the `EnumWords` specialization holds
 * the enum-to-text table as compile-time constants, so there is no state to initialise or lock.
 * The two must change together, because the compiler does not check that each enumerator has a
 * row.
 */
#pragma once

// Why a reminder or a detection source is not available. Its raw values are
// the words the diagnostics policy accepts for the lifecycle keys
// "calendarAvailability" and "meetingDetectionAvailability" (beside
// "available"). `rawValue` never fails.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::observability {

// Values are implicit and run from 0 (`disabled`) to 25 (`observerIncomplete`), so inserting an
// enumerator shifts the numbers after it; the words in the table below do not depend on them.
enum class VelmoraNorvalisReminderReason : std::uint8_t {
    disabled,
    settingsUnavailable,
    authUnavailable,
    scopeUnavailable,
    policyLoading,
    policyDisabled,
    policyFetchFailed,
    policyResponseRejected,
    policyResponseTooLarge,
    policyPayloadTooLarge,
    policyMalformed,
    policyExpired,
    lifecycleInactive,
    authorityUnavailable,
    topologyUnavailable,
    catalogUnavailable,
    attributionUnavailable,
    processLimit,
    inputListenerUnavailable,
    inputUnavailable,
    requestFailed,
    presentationRejected,
    foregroundUnavailable,
    comUnavailable,
    observerUnavailable,
    observerIncomplete,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

// An explicit specialization has to be declared in a namespace enclosing its primary template,
// which is why the observability namespace is closed first.
template <>
struct EnumWords<observability::VelmoraNorvalisReminderReason> {
    using E = observability::VelmoraNorvalisReminderReason;
    static constexpr std::string_view typeName = "VelmoraNorvalisReminderReason";
    // The size is written by hand: a 27th row fails to compile until it is raised, while a size
    // larger than the rows leaves value-initialised pairs at the end, each reading as `disabled`
    // with an empty word.
    static constexpr std::array<std::pair<E, std::string_view>, 26> words{{
        {E::disabled, "disabled"},
        {E::settingsUnavailable, "settings_unavailable"},
        {E::authUnavailable, "auth_unavailable"},
        {E::scopeUnavailable, "scope_unavailable"},
        {E::policyLoading, "policy_loading"},
        {E::policyDisabled, "policy_disabled"},
        {E::policyFetchFailed, "policy_fetch_failed"},
        {E::policyResponseRejected, "policy_response_rejected"},
        {E::policyResponseTooLarge, "policy_response_too_large"},
        {E::policyPayloadTooLarge, "policy_payload_too_large"},
        {E::policyMalformed, "policy_malformed"},
        {E::policyExpired, "policy_expired"},
        {E::lifecycleInactive, "lifecycle_inactive"},
        {E::authorityUnavailable, "authority_unavailable"},
        {E::topologyUnavailable, "topology_unavailable"},
        {E::catalogUnavailable, "catalog_unavailable"},
        {E::attributionUnavailable, "attribution_unavailable"},
        {E::processLimit, "process_limit"},
        {E::inputListenerUnavailable, "input_listener_unavailable"},
        {E::inputUnavailable, "input_unavailable"},
        {E::requestFailed, "request_failed"},
        {E::presentationRejected, "presentation_rejected"},
        {E::foregroundUnavailable, "foreground_unavailable"},
        {E::comUnavailable, "com_unavailable"},
        {E::observerUnavailable, "observer_unavailable"},
        {E::observerIncomplete, "observer_incomplete"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {}  // namespace norvalis::app::observability
