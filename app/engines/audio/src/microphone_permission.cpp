/*
 * Translates the capture port's authorization status into the engine's own permission state. The
 * switch has no default, so a value outside the four cases falls through to unknown instead of
 * failing.
 */
#include "norvalis/app/audio/microphone_permission.hpp"

namespace norvalis::app::audio {

MicrophonePermissionState microphonePermissionState(ports::AudioCaptureAuthorization status) noexcept {
    using A = ports::AudioCaptureAuthorization;
    switch (status) {
        case A::authorized: return MicrophonePermissionState::authorized;
        case A::denied: return MicrophonePermissionState::denied;
        case A::restricted: return MicrophonePermissionState::restricted;
        case A::notDetermined: return MicrophonePermissionState::notDetermined;
    }
    return MicrophonePermissionState::unknown;
}

}  // namespace norvalis::app::audio
