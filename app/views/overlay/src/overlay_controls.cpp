/*
 * Holds the small drawn parts and button styles of the recording overlay: icons, a spinner, a
 * level meter and the looks of pressed and hovered buttons. The spinner and the meter compute each
 * frame from the date their timeline hands them, so they store no animation state. Styles that
 * react to hover pass the button configuration and environment values to a label view, because
 * hover has to live in a component's state. Views copy themselves or the needed fields into their
 * closures, which may run after the view value is gone.
 */
#include "norvalis/app/overlay/overlay_controls.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay {

using view_kit::Animation;
using view_kit::Color;
using view_kit::Context;
using view_kit::Node;
using view_kit::Shape;

namespace {

// Levels up to this one count as silence, both for the bar height and for isIdle, so the dots and
// the dimmed meter appear together.
constexpr double idleLevel = 0.005;
constexpr double frameInterval = 1.0 / 60;

// Gives a yes or no state the text form that the animation keys use.
std::string flag(bool value) { return value ? "true" : "false"; }

// Every bit of the value, so that any change of it counts.
std::string exactly(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The height of bar `index` at `date`, at least the bar width w (a dot).
double barHeight(const SharedRecordingActivityBarsView& view, std::int64_t index, double date, double w) {
    double level = view.isPaused ? 0 : view.activityLevel;
    if (level <= idleLevel) {
        level = 0;
    }
    // Silence has become 0 by now. NaN passes the comparison above, so the finite check is what
    // turns it, and infinity, into a dot.
    if (level <= idleLevel || !std::isfinite(level)) {
        return w;
    }
    // The range ends at level 0.08, where (0.08 - 0.005) / 0.075 is 1; louder input is clamped
    // below.
    double quotient = (level - idleLevel) / 0.075;
    if (std::isnan(quotient) || quotient < 0) {
        quotient = 0;
    }
    // The root lifts quiet sound: level 0.02375 is a quarter of the range but gives depth 0.5.
    const double depth = std::sqrt(std::clamp(quotient, 0.0, 1.0));
    if (!(depth > 0)) {
        return w;
    }
    // Neighbouring bars are 0.82 radians apart, so the wave travels along the row, repeating about
    // every 0.79 s.
    const double wave = std::sin(0.82 * static_cast<double>(index) + 8 * date);
    // The wave is mapped to 0.22 to 1, so a bar never drops out while there is sound. At depth 1
    // the height runs from 6.52 to 19, at depth 0.5 from 4.76 to 11.
    const double raw = ((wave + 1) * 0.5 * 0.78 + 0.22) * depth * 16 + 3;
    // The bar width is applied after the scale, as a scale of 0.9 would turn the minimum of 3 into
    // 2.7, flatter than a dot of width 3.
    return std::max(w, view.heightScale * std::clamp(raw, 3.0, 19.0));
}

// The order of the tests is the priority: disabled wins over pressed, and pressed over hovered.
Color textButtonBackground(SharedRecordingOverlayTextButtonStyle::Appearance appearance, bool enabled, bool pressed,
                           bool hovered) {
    const bool primary = appearance == SharedRecordingOverlayTextButtonStyle::Appearance::primary;
    if (!enabled) {
        return primary ? Color::white(0.45) : Color::clear();
    }
    if (pressed) {
        return primary ? Color::grey(0.78) : Color::white(0.2);
    }
    if (hovered) {
        return primary ? Color::grey(0.88) : Color::white(0.12);
    }
    // White at opacity 0 differs from the pressed and hovered tints in opacity alone.
    return primary ? Color::white() : Color::white(0);
}

}  // namespace

Node SharedRecordingPauseIcon::body() const {
    const auto bar = [] { return view_kit::fill(Shape::roundedRectangle(0.5), Color::white()).frame(2.5, 9); };
    return view_kit::hstack({bar(), bar()}, 2, view_kit::VerticalAlignment::center);
}

view_kit::Path SharedRecordingPlayGlyph::path(view_kit::Rect rect) {
    // The glyph is given on a 20 by 20 grid and stretched to the rect, each axis on its own. In a
    // 16 by 16 frame, x = 6 lands at 4.8.
    const auto at = [&](double x, double y) {
        return view_kit::Point{rect.minX() + x * rect.width / 20, rect.minY() + y * rect.height / 20};
    };
    view_kit::Path path;
    path.move(at(6, 14.7227));
    path.line(at(6, 5.27693));
    path.curve(at(7.9211, 4.22235), at(6, 4.29057), at(7.08894, 3.6928));
    path.line(at(15.3428, 8.94526));
    path.curve(at(15.3428, 11.0544), at(16.1147, 9.43645), at(16.1147, 10.5632));
    path.line(at(7.92109, 15.7773));
    path.curve(at(6, 14.7227), at(7.08894, 16.3069), at(6, 15.7091));
    path.close();
    return path;
}

Shape SharedRecordingPlayGlyph::shape() { return Shape::path(&SharedRecordingPlayGlyph::path); }

Node SharedRecordingSpinnerView::body() const {
    const double duration = rotationDuration;
    const double scale = iconScale;
    return view_kit::timeline(frameInterval, false, [duration, scale](double date) {
        // The remainder gives the part of the current turn, from 0 up to 1. With a duration of 1,
        // date 10.25 gives 0.25 and an angle of 0 degrees. The duration must not be 0, since the
        // remainder would be NaN.
        const double phase = std::fmod(date, duration) / duration;
        const double diameter = 14 * scale;
        const view_kit::StrokeStyle style{2 * scale, view_kit::LineCap::butt, view_kit::LineJoin::miter, 10};
        // A faint full ring lies under a bright three-quarter arc. The outer frame stays 24 by 24
        // whatever the scale, so the layout around it does not move.
        return view_kit::zstack(
                   {
                       view_kit::stroke(Shape::circle(), Color::white(0.3), style).frame(diameter, diameter),
                       view_kit::stroke(Shape::circle().trimmed(0, 0.75), Color::white(), style)
                           .frame(diameter, diameter)
                           .rotationEffect(phase * 360 - 90),
                   })
            .frame(24, 24);
    });
}

bool SharedRecordingActivityBarsView::isIdle() const { return isPaused || activityLevel <= idleLevel; }

Node SharedRecordingActivityBarsView::body() const {
    const SharedRecordingActivityBarsView view = *this;
    const bool idle = isIdle();
    // An idle meter draws dots whose height does not depend on the date, so it has no need of a
    // running clock.
    Node meter = view_kit::timeline(frameInterval, idle, [view](double date) {
        return view_kit::geometryReader([view, date](view_kit::Size size) {
            const double count = static_cast<double>(view.barCount);
            // With width 40, five bars and a maximum of 4, w is 4 and the spacing (40 - 20) / 4 =
            // 5. A narrow view shrinks the bars instead and leaves no gap.
            const double w = std::min(size.width / count, view.maximumBarWidth);
            // One bar has no gap to share out: the quotient would not be a number.
            double spacing = view.barCount > 1 ? (size.width - count * w) / (count - 1) : 0;
            // Written as a negated test so that it catches NaN as well as a value that rounding
            // pushed just below 0.
            if (!(spacing >= 0)) {
                spacing = 0;
            }
            std::vector<Node> bars;
            for (std::int64_t index = 0; index < view.barCount; ++index) {
                bars.push_back(
                    view_kit::fill(Shape::capsule(), Color::white()).frame(w, barHeight(view, index, date, w)));
            }
            return view_kit::hstack(std::move(bars), spacing, view_kit::VerticalAlignment::center)
                .frame(size.width, size.height);
        });
    });
    // Level changes and the switch to or from idle have separate keys, so each eases with its own
    // duration.
    meter = meter.opacity(idle ? 0.5 : 0.98)
                .animation(Animation::easeOut(0.14), exactly(activityLevel))
                .animation(Animation::easeOut(0.18), flag(idle));
    // The mask fades the outer 15 percent on both sides; without it, a plain rectangle still cuts
    // off what reaches past the meter.
    if (fadesEdges) {
        meter = meter.mask(view_kit::LinearGradient{
            {{Color::clear(), 0}, {Color::black(), 0.15}, {Color::black(), 0.85}, {Color::clear(), 1}}});
    } else {
        meter = meter.mask(Shape::rectangle());
    }
    return meter.accessibilityHidden(true);
}

Node SharedRecordingNotchButtonStyle::operator()(const view_kit::ButtonConfiguration& configuration, Context&) const {
    return configuration.label.opacity(configuration.isPressed ? 0.7 : 1.0);
}

Node SharedRecordingOverlayIconButtonLabel::body() const {
    const SharedRecordingOverlayIconButtonLabel label = *this;
    return view_kit::component([label](Context& context) {
        const auto isHovered = context.state<bool>("isHovered", false);
        double opacity = 0;
        // Disabled comes first, so a hover flag left from before the button was disabled does not
        // show. Pressed beats hovered.
        if (!label.isEnabled) {
            opacity = 0;
        } else if (label.configuration.isPressed) {
            opacity = 0.12;
        } else if (isHovered.get() || label.isHoveredForTesting) {
            opacity = 0.08;
        }
        const Shape shape = Shape::roundedRectangle(8);
        // Copied for the hover handler, which stores false while the button is disabled.
        const bool enabled = label.isEnabled;
        return label.configuration.label.frame(24, 24)
            .contentShape(shape)
            .background(view_kit::fill(shape, Color::white(opacity)))
            .onHover([isHovered, enabled](bool hovering) { isHovered.set(hovering && enabled); });
    });
}

Node SharedRecordingOverlayIconButtonStyle::operator()(const view_kit::ButtonConfiguration& configuration,
                                                       Context& context) const {
    // The enabled flag and the test override are read here, where the environment is at hand, and
    // passed on as plain values.
    return SharedRecordingOverlayIconButtonLabel{
        configuration, context.environment().isEnabled,
        context.environment().get<SharedRecordingOverlayIconButtonsHoveredForTestingKey>()}
        .body();
}

Node SharedRecordingOverlayTextButtonLabel::body() const {
    const SharedRecordingOverlayTextButtonLabel label = *this;
    return view_kit::component([label](Context& context) {
        const auto isHovered = context.state<bool>("isHovered", false);
        const bool pressed = label.configuration.isPressed;
        const Shape shape = Shape::roundedRectangle(label.isSegment ? 0 : 8);
        const Color background = textButtonBackground(label.appearance, label.isEnabled, pressed, isHovered.get());
        // A press shrinks a button that is enabled and stands alone; a segment keeps its full
        // size, as it keeps its square corners.
        const double scale = label.isEnabled && !label.isSegment && pressed ? 0.97 : 1.0;
        const bool enabled = label.isEnabled;
        return label.configuration.label.contentShape(shape)
            .background(view_kit::fill(shape, background))
            .scaleEffect(scale)
            .animation(Animation::easeOut(0.12), flag(isHovered.get()))
            .animation(Animation::spring(0.22, 0.72, 0), flag(pressed))
            .onHover([isHovered, enabled](bool hovering) { isHovered.set(hovering && enabled); });
    });
}

Node SharedRecordingOverlayTextButtonStyle::operator()(const view_kit::ButtonConfiguration& configuration,
                                                       Context& context) const {
    return SharedRecordingOverlayTextButtonLabel{configuration, appearance, isSegment, context.environment().isEnabled}
        .body();
}

Node SharedRecordingBlossomButtonStyle::operator()(const view_kit::ButtonConfiguration& configuration, Context&) const {
    // The rectangular content shape makes the empty areas around the drawing clickable too.
    return configuration.label.contentShape(Shape::rectangle())
        .scaleEffect(configuration.isPressed ? 0.78 : 1.0)
        .animation(Animation::spring(0.3, 0.62, 0), flag(configuration.isPressed));
}

Node SharedRecordingBlossomButton::body() const {
    const Node spun = content;
    return view_kit::component([spun](Context& context) {
        // The angle lives in component state and is never reset, so it survives renders: presses
        // take it from 0 to 360, then 720.
        const auto rotation = context.state<double>("rotation", 0);
        const bool reduceMotion = context.environment().reduceMotion();
        const std::string label = support::norvalis_l10n::string("native.overlay.spin_blossom");
        return view_kit::button(
                   spun.rotationEffect(rotation.get()),
                   [rotation, reduceMotion] {
                       // With reduced motion the button stays in place and can be pressed, but the
                       // angle does not change.
                       if (reduceMotion) {
                           return;
                       }
                       // The target grows by a full turn, so a press
                       // during a turn adds one more.
                       rotation.set(rotation.get() + 360, Animation::timingCurve({0.18, 0.84, 0.22, 1.0}, 0.58));
                   })
            .buttonStyle(SharedRecordingBlossomButtonStyle{})
            .accessibilityLabel(label)
            .help(label);
    });
}

}  // namespace norvalis::app::overlay
