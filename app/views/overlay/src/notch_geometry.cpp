#include <algorithm>
#include <cmath>
#include <numbers>

#include "norvalis/app/overlay/overlay_state.hpp"

namespace norvalis::app::overlay {

using view_kit::Rect;

namespace {

double dockingClampedProgress(double value) {
    if (std::isnan(value)) return 0;
    return std::clamp(value, 0.0, 1.0);
}

// Smootherstep over 0...1: flat at both ends, so each phase of the docking
// move starts and ends without a jolt.
double dockingSmoother(double value) {
    const double x = dockingClampedProgress(value);
    return x * x * x * (x * (x * 6 - 15) + 10);
}

Rect dockingLerp(const Rect& a, const Rect& b, double fraction) {
    return {a.x + (b.x - a.x) * fraction, a.y + (b.y - a.y) * fraction, a.width + (b.width - a.width) * fraction,
            a.height + (b.height - a.height) * fraction};
}

// One timeline of 0.6772 s mapped onto the docking progress: the width
// morph takes the first 0.308 s, the position morph 0.08 s to 0.3472 s, and
// the spring the rest.
constexpr double dockingTimeline = 0.6772;
constexpr double widthMorphSpan = 0.308;
constexpr double positionMorphStart = 0.11813349084465445;
constexpr double positionMorphSpan = 0.3945658594211459;
constexpr double springStart = 0.5126993502658004;

// A unit-mass spring of perceptual duration 0.22 s and bounce 0.2 (damping
// ratio 0.8) moving from 0 to 1 at rest, at time `seconds`.
double dockingSpring(double seconds) {
    const double omega = 2 * std::numbers::pi / 0.22;
    const double zeta = 0.8;
    const double damped = std::sqrt(1 - zeta * zeta) * omega;
    return 1 - std::exp(-zeta * omega * seconds) *
                   (std::cos(damped * seconds) + (zeta / std::sqrt(1 - zeta * zeta)) * std::sin(damped * seconds));
}

double rectArea(const Rect& rect) { return rect.width * rect.height; }

}  // namespace

std::optional<SharedRecordingNotchGeometry> SharedRecordingNotchGeometry::detect(Rect frame, double topInset,
                                                                                 Rect leftArea, Rect rightArea) {
    if (!std::isfinite(topInset) || topInset < 24 || topInset > 64) return std::nullopt;
    if (!(leftArea.width > 28) || !(rightArea.width > 28)) return std::nullopt;
    if (!std::isfinite(leftArea.maxX()) || !std::isfinite(rightArea.minX())) return std::nullopt;
    if (!(rightArea.minX() > leftArea.maxX())) return std::nullopt;
    if (!(leftArea.minX() >= frame.minX()) || !(rightArea.maxX() <= frame.maxX())) return std::nullopt;
    if (leftArea.maxY() != frame.maxY() || rightArea.maxY() != frame.maxY()) return std::nullopt;
    return SharedRecordingNotchGeometry{
        Rect{leftArea.maxX(), frame.maxY() - topInset, rightArea.minX() - leftArea.maxX(), topInset}};
}

Rect SharedRecordingNotchGeometry::dockedFrame() const {
    return {hardwareFrame.x - 28, hardwareFrame.y, hardwareFrame.width + 56, hardwareFrame.height};
}

SharedRecordingNotchDockingFrame SharedRecordingNotchDockingGeometry::frame(double progress) const {
    const double t = dockingClampedProgress(progress);
    if (t == 0) return {source, sourceNotchProgress};
    if (t == 1) return {destination, isDocking ? 1.0 : 0.0};
    if (!isDocking && sourceNotchProgress == 0) return {dockingLerp(source, destination, dockingSmoother(t)), 0};

    // A is the free pill, B the frame at the notch, u runs from free (0) to
    // in the notch (1) in either direction.
    const Rect& a = isDocking ? source : destination;
    const Rect& b = isDocking ? destination : source;
    const double u = isDocking ? t : 1 - t;
    const Rect& h = hardware;

    const double collapsedWidth = std::min(std::max(h.width - 20, 1.0), a.width);
    const double height = a.height;
    const Rect collapsed{h.midX() - collapsedWidth / 2, h.maxY() - height, collapsedWidth, height};

    const double widthMorph = dockingSmoother(dockingTimeline * u / widthMorphSpan);
    const double positionMorph = dockingSmoother((u - positionMorphStart) / positionMorphSpan);
    const double s = positionMorph;
    const double verticalMorph = 3 * (1 - s) * (1 - s) * s * 0.25 + 3 * (1 - s) * s * s * 0.7 + s * s * s;

    const double morphWidth = a.width + (collapsed.width - a.width) * widthMorph;
    const double centerX = a.midX() + positionMorph * (collapsed.midX() - a.midX());
    const double centerY = a.midY() + verticalMorph * (collapsed.midY() - a.midY());
    const Rect morph{centerX - morphWidth / 2, centerY - height / 2, morphWidth, height};

    // How much of the morph lies within the notch's horizontal span.
    const double columnBottom = std::min(morph.minY(), h.minY());
    const Rect column{h.minX(), columnBottom, h.width, h.maxY() - columnBottom};
    const double left = std::max(morph.minX(), column.minX());
    const double right = std::min(morph.maxX(), column.maxX());
    const double bottom = std::max(morph.minY(), column.minY());
    const double top = std::min(morph.maxY(), column.maxY());
    double ratio = -1;
    if (right > left && top > bottom && rectArea(morph) > 0) {
        ratio = ((right - left) * (top - bottom) / rectArea(morph) - 0.5) * 2;
    }
    const double notchBlend = dockingSmoother(ratio);

    const double springSeconds = std::max(u - springStart, 0.0) * dockingTimeline;
    const double spring = dockingSpring(springSeconds);
    const Rect settled = dockingLerp(morph, b, std::min(spring, 1.0));
    // The width follows the unclamped spring, so it overshoots and settles.
    const double finalWidth = morphWidth + (b.width - morphWidth) * spring;

    return {Rect{settled.midX() - finalWidth / 2, settled.minY(), finalWidth, settled.height},
            notchBlend * (isDocking ? 1.0 : sourceNotchProgress)};
}

}  // namespace norvalis::app::overlay
