#pragma once

// The state transitions of meeting detection that are reported, and the
// reminder usage events its observation sends.
//
// `MeetingDetectionDiagnostic`: the raw value is the wire name ("hal-restarted"),
// exact and case-sensitive; construction from any other text gives no value.
// The first six cases are the observation failures and carry a reminder
// reason (`reminderReason`); every other case carries none.
//
// Meeting detection's observation reports a failure beginning and clearing
// as the reminder events `reminder_event::Unavailable` and
// `reminder_event::Recovered` of the telemetry vocabulary.

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "norvalis/app/observability/reminder_reason.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::observability {

using norvalis::app::support::rawValue;

enum class MeetingDetectionDiagnostic {
    topologyUnavailable,
    catalogUnavailable,
    attributionUnavailable,
    processLimitExceeded,
    inputListenerUnavailable,
    inputUnavailable,
    recoveryExhausted,
    observationRecovered,
    halRestarted,
    scopeUnavailable,
    scopeEnabled,
    scopeDisabled,
    foregroundSupported,
    foregroundUnsupported,
    inputActive,
    inputInactive,
    inputUnknown,
    presentationBlocked,
    presented,
    requestFailed,
    presentationRejected,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::MeetingDetectionDiagnostic> {
    using E = observability::MeetingDetectionDiagnostic;
    static constexpr std::string_view typeName = "MeetingDetectionDiagnostic";
    static constexpr std::array<std::pair<E, std::string_view>, 21> words{{
        {E::topologyUnavailable, "topology-unavailable"},
        {E::catalogUnavailable, "catalog-unavailable"},
        {E::attributionUnavailable, "attribution-unavailable"},
        {E::processLimitExceeded, "process-limit-exceeded"},
        {E::inputListenerUnavailable, "input-listener-unavailable"},
        {E::inputUnavailable, "input-unavailable"},
        {E::recoveryExhausted, "recovery-exhausted"},
        {E::observationRecovered, "observation-recovered"},
        {E::halRestarted, "hal-restarted"},
        {E::scopeUnavailable, "scope-unavailable"},
        {E::scopeEnabled, "scope-enabled"},
        {E::scopeDisabled, "scope-disabled"},
        {E::foregroundSupported, "foreground-supported"},
        {E::foregroundUnsupported, "foreground-unsupported"},
        {E::inputActive, "input-active"},
        {E::inputInactive, "input-inactive"},
        {E::inputUnknown, "input-unknown"},
        {E::presentationBlocked, "presentation-blocked"},
        {E::presented, "presented"},
        {E::requestFailed, "request-failed"},
        {E::presentationRejected, "presentation-rejected"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

constexpr std::string_view wireName(MeetingDetectionDiagnostic diagnostic) { return rawValue(diagnostic); }

constexpr std::optional<VelmoraNorvalisReminderReason> reminderReason(MeetingDetectionDiagnostic diagnostic) {
    using D = MeetingDetectionDiagnostic;
    using R = VelmoraNorvalisReminderReason;
    switch (diagnostic) {
        case D::topologyUnavailable: return R::topologyUnavailable;
        case D::catalogUnavailable: return R::catalogUnavailable;
        case D::attributionUnavailable: return R::attributionUnavailable;
        case D::processLimitExceeded: return R::processLimit;
        case D::inputListenerUnavailable: return R::inputListenerUnavailable;
        case D::inputUnavailable: return R::inputUnavailable;
        default: return std::nullopt;
    }
}

}  // namespace norvalis::app::observability
