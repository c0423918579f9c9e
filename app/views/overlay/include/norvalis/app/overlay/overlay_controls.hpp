#pragma once

// The recording overlay's own controls and indicators, the only ones its
// views draw: the pause icon, the play glyph, the spinner, the activity
// meter, the icon, text and notch button styles, and the blossom button of
// the upcoming-meeting reminder.
//
// Each is a value that builds a view-kit node tree (`body`) or, for a button
// style, turns the style configuration (label, pressed flag) into the styled
// label. The enabled flag and reduce motion come from the environment, so a
// button disabled by its container is drawn disabled. The only state is the
// hover flag of the icon and text button labels and the rotation of the
// blossom button, both kept by the identity of the view.
//
// Looks, in points, colours white unless stated:
//   - icon button: label centred in 24 × 24, hit and background a rounded
//     rectangle of radius 8 (continuous corners), background opacity 0 when
//     disabled, else 0.12 pressed, else 0.08 hovered (pointer, or the
//     environment value `iconButtonsHoveredForTesting`), else 0;
//   - text button: corner radius 0 for a segment, else 8; backgrounds
//     primary: disabled white 0.45, pressed grey 0.78, hovered grey 0.88,
//     else white; subtle: disabled clear, pressed white 0.2, hovered white
//     0.12, else white 0; scale 0.97 only while enabled, pressed and not a
//     segment; hover animates with an ease-out of 0.12 s, the pressed flag
//     with a spring (0.22 s, damping 0.72);
//   - notch button: the label at opacity 0.7 while pressed;
//   - blossom button: its content turns one full turn (0.58 s, curve
//     0.18, 0.84, 0.22, 1) per press, each press adding 360 degrees to the
//     target; nothing under reduce motion; pressed scale 0.78 (spring 0.3 s,
//     damping 0.62).
// The spinner and the meter redraw on timelines of at most 60 frames a
// second; the spinner never pauses, the meter's timeline pauses while it is
// idle (paused, or a level at or below 0.005). Dates are seconds since
// 2001-01-01 from the host's clock.

#include <cstdint>

#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::overlay {

// Shows icon buttons and the notch dock in their hovered look without a pointer.
struct SharedRecordingOverlayIconButtonsHoveredForTestingKey {
    using Value = bool;
    static constexpr bool defaultValue() { return false; }
};

struct SharedRecordingPauseIcon {
    view_kit::Node body() const;
};

// A right-pointing triangle with rounded corners, designed in a 20 × 20 box
// and stretched to the rectangle it is drawn in.
struct SharedRecordingPlayGlyph {
    static view_kit::Path path(view_kit::Rect rect);
    static view_kit::Shape shape();
};

struct SharedRecordingSpinnerView {
    double rotationDuration = 1;
    double iconScale = 1;
    view_kit::Node body() const;
};

struct SharedRecordingActivityBarsView {
    double activityLevel = 0;
    bool isPaused = false;
    double maximumBarWidth = 4;
    std::int64_t barCount = 7;
    bool fadesEdges = true;
    double heightScale = 1;

    bool isIdle() const;
    view_kit::Node body() const;
};

struct SharedRecordingNotchButtonStyle {
    view_kit::Node operator()(const view_kit::ButtonConfiguration& configuration, view_kit::Context& context) const;
};

struct SharedRecordingOverlayIconButtonLabel {
    view_kit::ButtonConfiguration configuration;
    bool isEnabled = true;
    bool isHoveredForTesting = false;
    view_kit::Node body() const;
};

struct SharedRecordingOverlayIconButtonStyle {
    view_kit::Node operator()(const view_kit::ButtonConfiguration& configuration, view_kit::Context& context) const;
};

struct SharedRecordingOverlayTextButtonStyle {
    enum class Appearance { primary, subtle };
    Appearance appearance = Appearance::primary;
    bool isSegment = false;

    view_kit::Node operator()(const view_kit::ButtonConfiguration& configuration, view_kit::Context& context) const;
};

struct SharedRecordingOverlayTextButtonLabel {
    view_kit::ButtonConfiguration configuration;
    SharedRecordingOverlayTextButtonStyle::Appearance appearance =
        SharedRecordingOverlayTextButtonStyle::Appearance::primary;
    bool isSegment = false;
    bool isEnabled = true;
    view_kit::Node body() const;
};

struct SharedRecordingBlossomButtonStyle {
    view_kit::Node operator()(const view_kit::ButtonConfiguration& configuration, view_kit::Context& context) const;
};

// A button that spins its content (the reminder's logo mark).
struct SharedRecordingBlossomButton {
    view_kit::Node content;
    view_kit::Node body() const;
};

}  // namespace norvalis::app::overlay
