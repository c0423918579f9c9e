#pragma once

// The overlay's plain values: the render state with its phase, the audio
// sources heard, what the user may do now, the actions the panel sends back,
// the diagnostics of a recording that is starting or finishing, where the
// user left the pill, and the display's notch with the docking move.
//
// The presenter builds them and the views, texts and sizing read them on
// the main thread; equality compares every field (doubles numerically).
// Phase names are also the texts of identity keys, so they never change.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/app/view_kit/geometry.hpp"

namespace norvalis::app::overlay {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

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

// How far a recording that is starting, finishing or failed to finish has
// come; its text values (`rawValue`) are "starting", "finalizing" and
// "finalization-failed".
enum class SharedRecordingOverlayRecoveryPhase { starting, finalizing, finalizationFailed };

}  // namespace norvalis::app::overlay

namespace norvalis::app::support {

template <>
struct EnumWords<overlay::SharedRecordingOverlayRecoveryPhase> {
    using E = overlay::SharedRecordingOverlayRecoveryPhase;
    static constexpr std::string_view typeName = "SharedRecordingOverlayRecoveryPhase";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::starting, "starting"},
        {E::finalizing, "finalizing"},
        {E::finalizationFailed, "finalization-failed"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::overlay {

// What a recording that is starting, finishing or failed to finish reports.
struct SharedRecordingOverlayDiagnostics {
    std::string releaseVersion;
    std::string build;
    SharedRecordingOverlayRecoveryPhase phase = SharedRecordingOverlayRecoveryPhase::starting;
    std::string detail;

    // Five lines joined by "\n", no line end after the last: the product
    // name and release, the build, the recording phase, the detail, and
    // whether the user has to act. Empty fields still give their line.
    std::string displayText() const;

    friend bool operator==(const SharedRecordingOverlayDiagnostics&,
                           const SharedRecordingOverlayDiagnostics&) = default;
};

// Which lane is heard from two audio levels: a level counts only above
// 0.005, and only while the recording status word is "recording".
SharedRecordingWaveformSource sharedRecordingWaveformSource(std::string_view recordingStatus, double microphoneLevel,
                                                            double systemAudioLevel);

// Everything one render of the panel needs. `phase`, `title` and the three
// abilities are fixed when the presenter builds the value; the rest may be
// filled in afterwards and default as below.
struct SharedRecordingOverlayState {
    SharedRecordingOverlayPhase phase = SharedRecordingOverlayPhase::hidden;
    std::string title{};
    std::int64_t activeDurationSeconds = 0;
    // Start of the active recording, for a running timer.
    std::optional<std::chrono::system_clock::time_point> activeSince{};
    // The live audio level, 0 when not recording.
    double activityLevel = 0;
    bool canPause = false;
    // False for a paused recording means it reached its size limit.
    bool canResume = false;
    bool canStop = false;
    // "capture-unhealthy", "no-meaningful-audio", "meeting-ended",
    // "inactivity-stop-soon" or "recording-limit".
    std::optional<std::string> activityWarning{};
    // An already localized line shown under the pill's content.
    std::optional<std::string> audioSourceWarning{};
    std::optional<std::int64_t> inactivityRemainingSeconds{};
    // "manual", "duration-limit", "inactivity" or another word.
    std::optional<std::string> pauseReason{};
    // The recording status word the accessibility label is chosen by, such
    // as "starting" or "saved".
    std::optional<std::string> accessibilityStatus{};
    // A different identity means a different presentation.
    std::optional<std::string> presentationIdentity{};
    std::optional<SharedRecordingOverlayDiagnostics> recoveryDiagnostics{};
    // An already localized status the attention phase shows in place of its
    // own, such as why the disk stopped the recording.
    std::optional<std::string> attentionText{};
    SharedRecordingWaveformSource waveformSource = SharedRecordingWaveformSource::silent;
    // The consent countdown: seconds left and in all, the attempt the
    // confirm and cancel buttons act on, and when the countdown ends.
    std::optional<std::int64_t> consentRemainingSeconds{};
    std::optional<std::int64_t> consentDurationSeconds{};
    std::optional<std::uint64_t> consentAttemptID{};
    std::optional<std::chrono::system_clock::time_point> consentDeadline{};

    // The record-now start shown before the capture service reports: phase
    // `starting`, the title, nothing offered.
    static SharedRecordingOverlayState starting(std::string title);

    // Equal once the seven live values (duration, active since, level,
    // inactivity countdown, waveform source, consent seconds left and
    // deadline) are set aside: the same presentation, updated.
    bool isEquivalentIgnoringLiveValues(const SharedRecordingOverlayState& other) const;

    friend bool operator==(const SharedRecordingOverlayState&, const SharedRecordingOverlayState&) = default;
};

// What the panel asks of its owner, one case per control. Confirm and cancel
// name the consent countdown attempt they act on.
struct SharedRecordingOverlayAction {
    struct CancelConsent {
        std::uint64_t attemptID = 0;
        friend bool operator==(const CancelConsent&, const CancelConsent&) = default;
    };
    struct ConfirmConsent {
        std::uint64_t attemptID = 0;
        friend bool operator==(const ConfirmConsent&, const ConfirmConsent&) = default;
    };
    struct Pause {
        friend bool operator==(const Pause&, const Pause&) = default;
    };
    struct Resume {
        friend bool operator==(const Resume&, const Resume&) = default;
    };
    struct Stop {
        friend bool operator==(const Stop&, const Stop&) = default;
    };
    struct DismissAttention {
        friend bool operator==(const DismissAttention&, const DismissAttention&) = default;
    };
    struct DismissActivityWarning {
        friend bool operator==(const DismissActivityWarning&, const DismissActivityWarning&) = default;
    };
    struct ContinueRecording {
        friend bool operator==(const ContinueRecording&, const ContinueRecording&) = default;
    };
    using Case = std::variant<CancelConsent, ConfirmConsent, Pause, Resume, Stop, DismissAttention,
                              DismissActivityWarning, ContinueRecording>;

    Case value;

    friend bool operator==(const SharedRecordingOverlayAction&, const SharedRecordingOverlayAction&) = default;
};

// Where the user left the pill: floating or docked in the notch, on the
// display with the persistent identifier `displayID` (a UUID, held in its
// canonical upper-case text), the pill's centre at `horizontalAnchor` of the
// display's visible width from its left edge and its top at `topAnchor` of
// the visible height below the top edge.
//
// JSON form: an object with exactly "mode" ("floating" or "notch"),
// "displayID" (written upper case, read in either case), "horizontalAnchor"
// and "topAnchor" (numbers), in any order. Another mode word (letter case
// counts), a missing key or a malformed identifier makes the whole value
// unreadable; members it does not know are passed over. Reading does not
// judge the anchors: `isValid` does.
struct SharedRecordingOverlayPlacement {
    enum class Mode { floating, notch };

    Mode mode = Mode::floating;
    std::string displayID;
    double horizontalAnchor = 0.5;
    double topAnchor = 0;

    // Both anchors finite and within 0...1.
    bool isValid() const;

    friend bool operator==(const SharedRecordingOverlayPlacement&, const SharedRecordingOverlayPlacement&) = default;
};

}  // namespace norvalis::app::overlay

namespace norvalis::app::support {

template <>
struct EnumWords<overlay::SharedRecordingOverlayPlacement::Mode> {
    using E = overlay::SharedRecordingOverlayPlacement::Mode;
    static constexpr std::string_view typeName = "SharedRecordingOverlayPlacement.Mode";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::floating, "floating"},
        {E::notch, "notch"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::overlay {

// The canonical upper-case text of a UUID written in either case (8-4-4-4-12
// hexadecimal digits); none for any other text.
std::optional<std::string> canonicalUUIDText(std::string_view text);

support::Decoded<SharedRecordingOverlayPlacement> decodeJSON(std::type_identity<SharedRecordingOverlayPlacement>,
                                                             const support::JSON& value,
                                                             const support::CodingPath& path);
support::OrderedJSON encodeJSON(const SharedRecordingOverlayPlacement& placement);

// The display's hardware notch. Screens and their notches are in screen
// points, y upward (a rectangle's maximum y is its top edge).
struct SharedRecordingNotchGeometry {
    view_kit::Rect hardwareFrame;

    // The notch of a screen from its frame, the top safe-area inset and the
    // areas left and right of the notch along the top edge; none unless the
    // inset is finite and within 24...64, both areas are wider than 28, lie
    // within the frame, reach its top and leave a gap between them.
    static std::optional<SharedRecordingNotchGeometry> detect(view_kit::Rect frame, double topInset,
                                                              view_kit::Rect leftArea, view_kit::Rect rightArea);

    // Where the docked pill stands: the notch widened by 28 points each side.
    view_kit::Rect dockedFrame() const;

    friend bool operator==(const SharedRecordingNotchGeometry&, const SharedRecordingNotchGeometry&) = default;
};

// Where the docking outline is at one docking progress.
struct SharedRecordingNotchDockingFrame {
    view_kit::Rect frame;
    double notchProgress = 0;
    friend bool operator==(const SharedRecordingNotchDockingFrame&, const SharedRecordingNotchDockingFrame&) = default;
};

// A move of the overlay into the notch (`isDocking`) or out of it: from
// `source`, whose outline has `sourceNotchProgress`, to `destination`, by way
// of the `hardware` notch rectangle.
//
// `frame(progress)` is one pure formula over rectangles, the same in screen
// points (y up) and in a view's points (y down): the pill narrows toward the
// notch, flies to it, and springs to its final width (a 0.22 s spring with
// damping ratio 0.8, overshooting by about 1.5 %), while its outline merges
// into the notch as it comes to lie within the notch's span. Progress is
// clamped to 0...1, not a number counting as 0; 0 answers the source as it
// is, 1 the destination. A move that neither docks nor starts docked eases
// straight between the two frames.
struct SharedRecordingNotchDockingGeometry {
    view_kit::Rect source;
    view_kit::Rect destination;
    view_kit::Rect hardware;
    bool isDocking = true;
    double sourceNotchProgress = 0;

    SharedRecordingNotchDockingFrame frame(double progress) const;

    friend bool operator==(const SharedRecordingNotchDockingGeometry&,
                           const SharedRecordingNotchDockingGeometry&) = default;
};

}  // namespace norvalis::app::overlay
