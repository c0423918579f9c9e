#pragma once

// The overlay docked at the display's notch: the outline that morphs from a
// capsule (t = 0) into the notch's shape (t = 1: flat top with 3-point
// shoulders, sides inset by 3, bottom corners of radius 8), that outline
// flying along a docking move, the docked row of controls either side of
// the notch, the resume button and the fade of the pill's content at the
// end of a docking move.
//
// Progress values outside 0…1 draw as the nearest end; one that is not a
// number draws as 0. Coordinates are view points, y downward. The views are
// view-kit node trees, built on the main thread.

#include <functional>
#include <optional>
#include <string>

#include "norvalis/app/overlay/overlay_state.hpp"
#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::overlay {

// The outline of `rect` at notch progress t (clamped).
view_kit::Path notchOutline(view_kit::Rect rect, double t);

struct SharedRecordingNotchShape {
    double notchProgress = 0;

    view_kit::Path path(view_kit::Rect rect) const { return notchOutline(rect, notchProgress); }
    view_kit::Shape shape() const;
};

// Frame and notch progress of a docking geometry at a docking progress;
// without one the views use the geometry's own `frame`.
using SharedRecordingNotchDockingInterpolation =
    std::function<SharedRecordingNotchDockingFrame(const SharedRecordingNotchDockingGeometry&, double progress)>;

// The outline where the geometry puts it at `progress`, whatever rectangle
// the layout offers.
struct SharedRecordingNotchDockingShape {
    SharedRecordingNotchDockingGeometry geometry;
    double progress = 0;
    SharedRecordingNotchDockingInterpolation interpolated;

    view_kit::Path path(view_kit::Rect ignored) const;
    view_kit::Shape shape() const;
};

// The black docking outline alone, shown while the overlay is pulled
// toward the notch; it eases to each new progress in 0.1 s and takes no
// pointer hits.
struct SharedRecordingNotchPullView {
    SharedRecordingNotchDockingGeometry geometry;
    double progress = 0;
    SharedRecordingNotchDockingInterpolation interpolated;

    view_kit::Node body() const;
};

// The docked row: the pause/resume control with its status indicator, a
// gap as wide as the notch, the stop control; 28 points of control either
// side of the notch, as tall as it.
struct SharedRecordingNotchView {
    SharedRecordingOverlayState state;
    SharedRecordingNotchGeometry geometry;
    // None: the system's reduce-motion setting decides.
    std::optional<bool> reduceMotion;
    // The row's accessibility label, the presenter's status text for the state.
    std::string statusAccessibilityText;
    std::function<void()> onPauseOrResume;
    std::function<void()> onStop;

    view_kit::Node body() const;
};

// The play-glyph button shown in place of pause while paused; drawn at 0.45
// and ignoring presses when the recording cannot resume.
struct SharedRecordingResumeButton {
    bool canResume = false;
    std::function<void()> action;

    view_kit::Node body() const;
};

// Keeps the pill's content invisible for most of a docking move and fades
// it in over its last 14 %; `progress` 1 means no move is running. The
// progress is animated, so the fade follows it frame by frame.
struct SharedRecordingDockingContentVisibility {
    double progress = 1;

    static double opacity(double progress);
    view_kit::Node body(view_kit::Node content) const;
};

}  // namespace norvalis::app::overlay
