#pragma once

// The microphone capture engine's vocabulary for the platform's capture
// authorization, and the decisions it makes from it.
//
// MicrophonePermissionState has five cases whose raw values are their names;
// a state is made from exactly those five texts (case matters: "Authorized"
// is no state). On Linux the layer only ever reads authorized or denied.
//
// microphone_permission_policy:
// - captureAllowed: authorized always; notDetermined only when the latched
//   grant is set (this process has already been seen granted); denied,
//   restricted and unknown never.
// - isBlocked: exactly denied and restricted. A start that fails while the
//   state reads blocked clears the latched grant.
// - label: the raw value, as written into events.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "norvalis/app/ports/audio_input.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::audio {

using norvalis::app::support::rawValue;

enum class MicrophonePermissionState { authorized, denied, restricted, notDetermined, unknown };

}  // namespace norvalis::app::audio

namespace norvalis::app::support {

template <>
struct EnumWords<audio::MicrophonePermissionState> {
    using E = audio::MicrophonePermissionState;
    static constexpr std::string_view typeName = "MicrophonePermissionState";
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::authorized, "authorized"},
        {E::denied, "denied"},
        {E::restricted, "restricted"},
        {E::notDetermined, "notDetermined"},
        {E::unknown, "unknown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::audio {

// The state of a platform authorization status; a value outside the
// platform's four is unknown.
MicrophonePermissionState microphonePermissionState(ports::AudioCaptureAuthorization status) noexcept;

namespace microphone_permission_policy {

constexpr bool captureAllowed(MicrophonePermissionState state, bool latchedAuthorizationGrant) noexcept {
    switch (state) {
        case MicrophonePermissionState::authorized: return true;
        case MicrophonePermissionState::notDetermined: return latchedAuthorizationGrant;
        case MicrophonePermissionState::denied:
        case MicrophonePermissionState::restricted:
        case MicrophonePermissionState::unknown: return false;
    }
    return false;
}

constexpr bool isBlocked(MicrophonePermissionState state) noexcept {
    return state == MicrophonePermissionState::denied || state == MicrophonePermissionState::restricted;
}

constexpr std::string_view label(MicrophonePermissionState state) noexcept { return rawValue(state); }

}  // namespace microphone_permission_policy

}  // namespace norvalis::app::audio
