/*
 * Draws the recording controls on both sides of the hardware notch, and the black shape that moves
 * to or from it. A single outline function serves the still and the moving shape; the moving one
 * first takes a frame and a notch progress from the docking geometry, or from a replacement
 * function if one is set. The control row is built from a state value passed in, keeps hover as
 * its own state and reports presses through callbacks. Progress runs from 0 to 1, and NaN counts
 * as 0 throughout.
 */
#include "norvalis/app/overlay/notch_docking.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "norvalis/app/overlay/overlay_controls.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay {

using view_kit::Animation;
using view_kit::Color;
using view_kit::Context;
using view_kit::Node;
using view_kit::Point;
using view_kit::Rect;
using view_kit::Shape;

namespace {

// The control factor of a quarter circle drawn as one cubic curve.
constexpr double circleControl = 0.5522847498;

// Every bit of the value, so that any change of it counts.
std::string exactText(double value) {
    // Seventeen significant digits tell any two different doubles apart. The longest result, such
    // as -1.7976931348623157e+308, has 24 characters, so 32 leaves room for the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// NaN needs its own test: it is not less than 0, and std::min would hand it on into the path
// coordinates. Thus -0.2 and NaN give 0, and 1.3 gives 1.
double clampedProgress(double t) {
    if (std::isnan(t) || t < 0) {
        return 0;
    }
    return std::min(t, 1.0);
}

// The key serves as both label and tooltip of the left button. For paused and active it names what
// a press does, for the other listed phases what is going on.
std::string indicatorLabelKey(SharedRecordingOverlayPhase phase) {
    switch (phase) {
        case SharedRecordingOverlayPhase::starting: return "recording.starting_status";
        case SharedRecordingOverlayPhase::paused: return "native.recording.action.resume";
        case SharedRecordingOverlayPhase::resuming: return "capture.status.resuming_recording";
        case SharedRecordingOverlayPhase::processing: return "native.recording.status.saving_recording";
        case SharedRecordingOverlayPhase::saved: return "native.recording.status.recording_saved";
        default: return "native.recording.action.pause";
    }
}

Node notchIndicator(const SharedRecordingOverlayState& state, bool showsPauseAffordance, bool reduceMotion) {
    using Phase = SharedRecordingOverlayPhase;
    switch (state.phase) {
        case Phase::starting:
        case Phase::resuming:
        case Phase::processing: return SharedRecordingSpinnerView{1.0, 1.0}.body();
        // The faded glyph goes with the disabled button: both depend on canResume.
        case Phase::paused:
            return view_kit::fill(SharedRecordingPlayGlyph::shape(), Color::white())
                .frame(16, 16)
                .opacity(state.canResume ? 1.0 : 0.45);
        case Phase::saved:
            return view_kit::glyph("checkmark.circle.fill", 16, ports::FontWeight::medium, Color::white());
        // Takes active and every phase not listed above. Those others get resting bars, since
        // isPaused is set for anything but active.
        default: {
            SharedRecordingActivityBarsView bars;
            bars.activityLevel = state.activityLevel;
            bars.isPaused = state.phase != Phase::active;
            // In the 13 wide frame below, three bars of width 3 leave 4 to share, so the two gaps
            // are 2 each.
            bars.maximumBarWidth = 3;
            bars.barCount = 3;
            bars.fadesEdges = false;
            // Bars reach at most 19 before scaling, so 0.9 limits them to 17.1, within the frame
            // height of 18.
            bars.heightScale = 0.9;
            std::optional<Animation> animation;
            if (!reduceMotion) {
                animation = Animation::easeInOut(0.12);
            }
            // Both icons stay in the stack and trade opacity, so the swap can cross-fade and the
            // size never changes. With reduced motion the animation is empty.
            return view_kit::zstack({
                                        bars.body().opacity(showsPauseAffordance ? 0.0 : 1.0),
                                        SharedRecordingPauseIcon{}.body().opacity(showsPauseAffordance ? 1.0 : 0.0),
                                    })
                .frame(13, 18)
                .animation(animation, showsPauseAffordance ? "pause" : "indicator");
        }
    }
}

}  // namespace

// Blends a capsule (progress 0) into the notch outline (progress 1) by moving the points of one
// fixed list of segments. At 1 the minY edge spans the full width, flares inward to sides inset by
// 3, and ends in corners of size 8 at maxY. These two sizes are absolute and do not scale with the
// rect.
view_kit::Path notchOutline(Rect rect, double progress) {
    const double t = clampedProgress(progress);
    const double minX = rect.minX(), minY = rect.minY(), maxX = rect.maxX(), maxY = rect.maxY();
    // For a 200 by 32 rect r is 16. Progress 0 gives e = 16, s = 0, h = 16; progress 0.5 gives 8,
    // 1.5 and 12; progress 1 gives 0, 3 and 8.
    const double r = std::min(rect.width, rect.height) / 2;
    const double e = r * (1 - t);
    const double s = 3 * t;
    const double h = r * (1 - t) + 8 * t;
    // The factor moves from a circular arc to 2/3, which makes the cubic equal to a quadratic
    // curve with its control point on the corner.
    const double k = circleControl * (1 - t) + (2.0 / 3.0) * t;
    // The distances a and j run from the corner to the control point, hence 1 minus the factor.
    // Here the factor stays circular, because e itself shrinks to 0 and the 2 * s / 3 terms below
    // shape the flare.
    const double a = (1 - circleControl) * e;
    const double j = (1 - k) * h;

    view_kit::Path path;
    path.move({minX + e, minY});
    path.line({maxX - e, minY});
    path.curve({maxX - s, minY + e + s}, {maxX - a - 2 * s / 3, minY}, {maxX - s, minY + a + s / 3});
    path.line({maxX - s, maxY - h});
    path.curve({maxX - s - h, maxY}, {maxX - s, maxY - j}, {maxX - s - j, maxY});
    path.line({minX + s + h, maxY});
    path.curve({minX + s, maxY - h}, {minX + s + j, maxY}, {minX + s, maxY - j});
    path.line({minX + s, minY + e + s});
    path.curve({minX + e, minY}, {minX + s, minY + a + s / 3}, {minX + a + 2 * s / 3, minY});
    path.close();
    return path;
}

// Captures the progress by value, so the returned Shape does not depend on this object staying
// alive.
Shape SharedRecordingNotchShape::shape() const {
    const double t = notchProgress;
    return Shape::path([t](Rect rect) { return notchOutline(rect, t); });
}

// The rect offered by the layout is ignored: the frame computed for this progress already holds
// position and size, in the coordinates of the geometry.
view_kit::Path SharedRecordingNotchDockingShape::path(Rect) const {
    const SharedRecordingNotchDockingFrame at =
        interpolated ? interpolated(geometry, progress) : geometry.frame(progress);
    return notchOutline(at.frame, at.notchProgress);
}

Shape SharedRecordingNotchDockingShape::shape() const {
    const SharedRecordingNotchDockingShape self = *this;
    return Shape::path([self](Rect rect) { return self.path(rect); });
}

Node SharedRecordingNotchPullView::body() const {
    const SharedRecordingNotchPullView view = *this;
    // NaN never equals itself: held as 0 so that an unchanged NaN does not
    // restart the ease on every render.
    const double target = std::isnan(progress) ? 0.0 : progress;
    // The text of the target is the animation key, so a new ease starts when the target changes,
    // not on each render. Every presented step builds a new shape, and fill and window outline
    // share it so that they cannot drift apart.
    return view_kit::animatable(
               target,
               [view](double presented) {
                   const SharedRecordingNotchDockingShape shape{view.geometry, presented, view.interpolated};
                   return view_kit::fill(shape.shape(), Color::black()).windowOutline(shape.shape());
               })
        .animation(Animation::easeOut(0.1), exactText(target))
        .allowsHitTesting(false)
        .accessibilityHidden(true);
}

Node SharedRecordingNotchView::body() const {
    const SharedRecordingNotchView view = *this;
    return view_kit::component([view](Context& context) {
        using Phase = SharedRecordingOverlayPhase;
        const auto isHovered = context.state<bool>("isHovered", false);
        // Lets a test show the hover look without a pointer. It does not get past the phase and
        // canPause conditions below.
        const bool hoveredForTesting =
            context.environment().get<SharedRecordingOverlayIconButtonsHoveredForTestingKey>();
        // A value set on the view wins over the system setting.
        const bool reduceMotion = view.reduceMotion.value_or(context.environment().systemReduceMotion);
        const SharedRecordingOverlayState& state = view.state;
        const Rect notch = view.geometry.hardwareFrame;
        const bool showsPauseAffordance =
            state.phase == Phase::active && state.canPause && (isHovered.get() || hoveredForTesting);
        const std::string indicatorLabel = support::norvalis_l10n::string(indicatorLabelKey(state.phase));
        const std::string hint = support::norvalis_l10n::string("overlay.notch.drag_controls_hint");
        const std::string stopLabel = support::norvalis_l10n::string("native.recording.action.stop");
        // One button serves both actions, so the permission to check depends on the phase. Outside
        // paused it is canPause, also while the spinner shows.
        const bool leftDisabled = state.phase == Phase::paused ? !state.canResume : !state.canPause;

        // The icon is shifted 4 towards the notch before the 28 wide cell is framed, and the
        // rectangular content shape makes the whole cell clickable, not just the drawn icon.
        Node left = view_kit::button(notchIndicator(state, showsPauseAffordance, reduceMotion)
                                         .offset(4, 0)
                                         .frame(28, notch.height)
                                         .contentShape(Shape::rectangle()),
                                     view.onPauseOrResume)
                        .buttonStyle(SharedRecordingNotchButtonStyle{})
                        .disabled(leftDisabled)
                        .accessibilityLabel(indicatorLabel)
                        .help(indicatorLabel)
                        .accessibilityValue(accessibilityAudioState(state.waveformSource))
                        .accessibilityHint(hint)
                        .accessibilityIdentifier(state.phase == Phase::paused ? "notch-resume-recording"
                                                                              : "notch-recording-indicator");

        // Keeps the two buttons clear of the hardware notch, and takes neither clicks nor
        // accessibility focus.
        Node gap = view_kit::fill(Shape::rectangle(), Color::clear())
                       .frame(notch.width, std::nullopt)
                       .allowsHitTesting(false)
                       .accessibilityHidden(true);

        const Color stopRed{250.0 / 255, 66.0 / 255, 62.0 / 255, 1};
        Node right = view_kit::button(view_kit::fill(Shape::roundedRectangle(2, true), stopRed)
                                          .frame(12, 12)
                                          .opacity(state.canStop ? 1.0 : 0.55)
                                          .offset(-4, 0)
                                          .frame(28, notch.height)
                                          .contentShape(Shape::rectangle()),
                                      view.onStop)
                         .buttonStyle(SharedRecordingNotchButtonStyle{})
                         .disabled(!state.canStop)
                         .accessibilityLabel(stopLabel)
                         .help(stopLabel)
                         .accessibilityHint(hint)
                         .accessibilityIdentifier("notch-stop-recording");

        std::optional<Animation> phaseAnimation;
        if (!reduceMotion) {
            phaseAnimation = Animation::easeOut(0.12);
        }
        // The 56 is the two 28 wide buttons, so a notch 200 wide gives a row of 256. This must
        // match dockedFrame, which widens the hardware frame by the same amounts.
        return view_kit::hstack({std::move(left), std::move(gap), std::move(right)}, 0,
                                view_kit::VerticalAlignment::center)
            .frame(notch.width + 56, notch.height)
            .onHover([isHovered](bool hovering) { isHovered.set(hovering); })
            .animation(phaseAnimation, std::string(phaseName(state.phase)))
            .accessibilityElement(view_kit::AccessibilityChildren::contain)
            .accessibilityLabel(view.statusAccessibilityText);
    });
}

Node SharedRecordingResumeButton::body() const {
    const std::string label = support::norvalis_l10n::string("native.recording.action.resume");
    return view_kit::button(view_kit::fill(SharedRecordingPlayGlyph::shape(), Color::white()).frame(16, 16), action)
        .buttonStyle(SharedRecordingOverlayIconButtonStyle{})
        .disabled(!canResume)
        .opacity(canResume ? 1.0 : 0.45)
        .accessibilityLabel(label)
        .help(label);
}

// Content stays invisible until progress 0.86, then follows a smoothstep over the last 0.14. At
// 0.93 the inner value is 0.5 and so is the opacity; at 1 it is fully shown.
double SharedRecordingDockingContentVisibility::opacity(double progress) {
    const double t = clampedProgress((progress - 0.86) / 0.14);
    return t * t * (3 - 2 * t);
}

Node SharedRecordingDockingContentVisibility::body(Node content) const {
    const double target = std::isnan(progress) ? 0.0 : progress;
    // The inner opacity call is the static function above, which is why the lambda needs just the
    // content and not this object.
    return view_kit::animatable(
        target, [content = std::move(content)](double presented) { return content.opacity(opacity(presented)); });
}

}  // namespace norvalis::app::overlay
