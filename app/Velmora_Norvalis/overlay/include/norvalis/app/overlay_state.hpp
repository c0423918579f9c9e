#pragma once

// The overlay state as the overlay's views read it: the phase, the audio
// sources heard, what the user may do now, and the display's notch.
//
// These are plain values that the presenter builds and the views read on
// the main thread. Phase names are also the texts of identity keys, so they
// never change.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/viewkit/geometry.hpp"

namespace norvalis::app {

enum class SharedRecordingOverlayPhase {
    hidden,
    meetingSoon,
    consentCountdown,
    starting,
    active,
    paused,
    resuming,
    processing,
    saved,
    attention,
};

// "hidden", "meetingSoon", … as the case is named.
std::string_view phaseName(SharedRecordingOverlayPhase phase);

enum class SharedRecordingWaveformSource { silent, microphone, systemAudio, both };

// The localized words for the audio heard ("Microphone and system audio").
std::string accessibilityAudioState(SharedRecordingWaveformSource source);

struct SharedRecordingOverlayState {
    SharedRecordingOverlayPhase phase = SharedRecordingOverlayPhase::hidden;
    // The live audio level, 0 when not recording.
    double activityLevel = 0;
    bool canPause = false;
    bool canResume = false;
    bool canStop = false;
    SharedRecordingWaveformSource waveformSource = SharedRecordingWaveformSource::silent;
    // A short status word such as "starting" or "saved".
    std::optional<std::string> accessibilityStatus;
    // The consent countdown: seconds left and in all, the attempt the
    // confirm and cancel buttons act on, and when the countdown ends.
    std::optional<std::int64_t> consentRemainingSeconds{};
    std::optional<std::int64_t> consentDurationSeconds{};
    std::optional<std::uint64_t> consentAttemptID{};
    std::optional<std::chrono::system_clock::time_point> consentDeadline{};
};

// The display's hardware notch, in the overlay's view coordinates (points,
// y downward).
struct SharedRecordingNotchGeometry {
    viewkit::Rect hardwareFrame;
};

// A move of the overlay into the notch (`isDocking`) or out of it: from
// `source`, whose outline has `sourceNotchProgress`, to `destination`, by way
// of the `hardware` notch rectangle.
struct SharedRecordingNotchDockingGeometry {
    viewkit::Rect source;
    viewkit::Rect destination;
    viewkit::Rect hardware;
    bool isDocking = true;
    double sourceNotchProgress = 0;
};

// Where the docking outline is at one docking progress.
struct SharedRecordingNotchDockingFrame {
    viewkit::Rect frame;
    double notchProgress = 0;
};

}  // namespace norvalis::app
