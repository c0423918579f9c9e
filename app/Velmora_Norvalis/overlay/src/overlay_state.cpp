#include "norvalis/app/overlay_state.hpp"

#include "norvalis/app/localized_texts.hpp"

namespace norvalis::app {

std::string_view phaseName(SharedRecordingOverlayPhase phase) {
    switch (phase) {
        case SharedRecordingOverlayPhase::hidden: return "hidden";
        case SharedRecordingOverlayPhase::meetingSoon: return "meetingSoon";
        case SharedRecordingOverlayPhase::consentCountdown: return "consentCountdown";
        case SharedRecordingOverlayPhase::starting: return "starting";
        case SharedRecordingOverlayPhase::active: return "active";
        case SharedRecordingOverlayPhase::paused: return "paused";
        case SharedRecordingOverlayPhase::resuming: return "resuming";
        case SharedRecordingOverlayPhase::processing: return "processing";
        case SharedRecordingOverlayPhase::saved: return "saved";
        case SharedRecordingOverlayPhase::attention: return "attention";
    }
    return "hidden";
}

std::string accessibilityAudioState(SharedRecordingWaveformSource source) {
    switch (source) {
        case SharedRecordingWaveformSource::silent:
            return NorvalisL10n::string("overlay.accessibility.audio_state.none");
        case SharedRecordingWaveformSource::microphone:
            return NorvalisL10n::string("overlay.accessibility.audio_state.microphone");
        case SharedRecordingWaveformSource::systemAudio:
            return NorvalisL10n::string("overlay.accessibility.audio_state.system_audio");
        case SharedRecordingWaveformSource::both:
            return NorvalisL10n::string("overlay.accessibility.audio_state.microphone_and_system_audio");
    }
    return NorvalisL10n::string("overlay.accessibility.audio_state.none");
}

}  // namespace norvalis::app
