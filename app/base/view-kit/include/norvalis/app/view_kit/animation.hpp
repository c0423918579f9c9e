#pragma once

// Timing of the view kit's motion: cubic-Bézier curves, springs, and the
// animations built from them. Times are seconds on the host's uptime clock.
//
// `CubicBezier(x1, y1, x2, y2)` is the curve from (0, 0) to (1, 1) with those
// two control points; `value(t)` solves x(s) = t for s and answers y(s),
// with t clamped to 0...1.
//
// `Spring(response, dampingFraction)` moves a unit mass with stiffness
// (2π/response)² and damping 4π·dampingFraction/response from 0 toward 1,
// starting at rest; `value(t)` is the position (it may pass 1), `settled(t)`
// is true once the position stays within 0.001 of 1 and the motion has
// almost stopped. A response of 0 or less jumps at once. `blendDuration` is
// recorded only: a change during a motion always starts from what is on
// screen.
//
// `Animation::fraction(elapsed)` is how far a change has gone after
// `elapsed` seconds, counting its delay first (0 before it, 1 when done);
// `finished(elapsed)` is true once the change is at rest.

#include <variant>

namespace norvalis::app::view_kit {

struct CubicBezier {
    double x1 = 0;
    double y1 = 0;
    double x2 = 1;
    double y2 = 1;

    static constexpr CubicBezier linear() { return {0, 0, 1, 1}; }
    static constexpr CubicBezier easeIn() { return {0.42, 0, 1, 1}; }
    static constexpr CubicBezier easeOut() { return {0, 0, 0.58, 1}; }
    static constexpr CubicBezier easeInOut() { return {0.42, 0, 0.58, 1}; }

    double value(double t) const;
    friend bool operator==(const CubicBezier&, const CubicBezier&) = default;
};

struct Spring {
    double response = 0.55;
    double dampingFraction = 0.825;
    double blendDuration = 0;

    double value(double t) const;
    bool settled(double t) const;
    friend bool operator==(const Spring&, const Spring&) = default;
};

struct Animation {
    struct Timed {
        CubicBezier curve;
        double duration = 0.35;
        friend bool operator==(const Timed&, const Timed&) = default;
    };
    std::variant<Timed, Spring> timing;
    double delay = 0;

    static Animation easeOut(double duration) { return {Timed{CubicBezier::easeOut(), duration}}; }
    static Animation easeIn(double duration) { return {Timed{CubicBezier::easeIn(), duration}}; }
    static Animation easeInOut(double duration) { return {Timed{CubicBezier::easeInOut(), duration}}; }
    static Animation linear(double duration) { return {Timed{CubicBezier::linear(), duration}}; }
    static Animation timingCurve(CubicBezier curve, double duration) { return {Timed{curve, duration}}; }
    static Animation spring(double response, double dampingFraction, double blendDuration = 0) {
        return {Spring{response, dampingFraction, blendDuration}};
    }
    Animation delayed(double seconds) const {
        Animation copy = *this;
        copy.delay = seconds;
        return copy;
    }

    double fraction(double elapsed) const;
    bool finished(double elapsed) const;
    friend bool operator==(const Animation&, const Animation&) = default;
};

}  // namespace norvalis::app::view_kit
