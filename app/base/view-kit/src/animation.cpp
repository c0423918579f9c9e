/*
 * Turns the seconds since an animation began into a progress fraction, 0 at the start and 1 at
 * rest, and tells when it is over. The delay is taken off first; what remains goes either through
 * a Bézier timing curve, scaled by the duration, or into the closed-form motion of a damped
 * spring. Nothing is kept between calls, so times can be asked for in any order. A spring counts
 * as over once its remaining distance is below a threshold, since its formula approaches rest
 * without arriving.
 */
#include "norvalis/app/view_kit/animation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace norvalis::app::view_kit {

namespace {

// One axis of a cubic whose ends are fixed at 0 and 1, so two control values describe it. With p1
// = 0, p2 = 1 and s = 0.5 it gives 0.375 + 0.125 = 0.5.
double bezier(double s, double p1, double p2) {
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}

double bezierSlope(double s, double p1, double p2) {
    const double u = 1 - s;
    return 3 * u * u * p1 + 6 * u * s * (p2 - p1) + 3 * s * s * (1 - p2);
}

constexpr double settleThreshold = 0.001;

}  // namespace

double CubicBezier::value(double t) const {
    t = std::clamp(t, 0.0, 1.0);
    if (t == 0 || t == 1) {
        return t;
    }
    // Newton steps from s = t, then bisection if they do not converge (x is
    // monotone for control x values within 0...1).
    double s = t;
    for (int i = 0; i < 8; ++i) {
        const double error = bezier(s, x1, x2) - t;
        if (std::abs(error) < 1e-12) {
            return bezier(s, y1, y2);
        }
        const double slope = bezierSlope(s, x1, x2);
        // A nearly flat curve would make the step below huge, so the search falls through to
        // bisection.
        if (std::abs(slope) < 1e-9) {
            break;
        }
        s -= error / slope;
    }
    double low = 0;
    double high = 1;
    s = t;
    for (int i = 0; i < 100; ++i) {
        const double x = bezier(s, x1, x2);
        if (std::abs(x - t) < 1e-12) {
            break;
        }
        (x < t ? low : high) = s;
        s = (low + high) / 2;
    }
    return bezier(s, y1, y2);
}

double Spring::value(double t) const {
    if (response <= 0 || t <= 0) {
        return response <= 0 ? 1 : 0;
    }
    const double omega = 2 * std::numbers::pi / response;
    const double zeta = std::max(dampingFraction, 0.0);
    if (zeta < 1) {
        const double damped = omega * std::sqrt(1 - zeta * zeta);
        return 1 - std::exp(-zeta * omega * t) * (std::cos(damped * t) + zeta * omega / damped * std::sin(damped * t));
    }
    // Critical damping needs its own formula: both others would divide by zero here, as `damped`
    // and `root` are 0.
    if (zeta == 1) {
        return 1 - std::exp(-omega * t) * (1 + omega * t);
    }
    const double root = std::sqrt(zeta * zeta - 1);
    const double r1 = -omega * (zeta - root);
    const double r2 = -omega * (zeta + root);
    return 1 + r2 / (r1 - r2) * std::exp(r1 * t) - r1 / (r1 - r2) * std::exp(r2 * t);
}

bool Spring::settled(double t) const {
    if (response <= 0) {
        return true;
    }
    if (t <= 0) {
        return false;
    }
    const double omega = 2 * std::numbers::pi / response;
    const double zeta = std::max(dampingFraction, 0.0);
    if (zeta < 1) {
        // The oscillation's envelope bounds the distance from rest.
        const double damped = omega * std::sqrt(1 - zeta * zeta);
        const double amplitude = std::hypot(1.0, zeta * omega / damped);
        return amplitude * std::exp(-zeta * omega * t) < settleThreshold;
    }
    // Without oscillation the distance only shrinks.
    return std::abs(1 - value(t)) < settleThreshold;
}

// A spring with a damping fraction below 1 can pass 1 on its way, so callers must accept values
// beyond the target.
double Animation::fraction(double elapsed) const {
    const double running = elapsed - delay;
    if (running <= 0) {
        return 0;
    }
    if (const auto* timed = std::get_if<Timed>(&timing)) {
        return timed->duration <= 0 ? 1 : timed->curve.value(running / timed->duration);
    }
    const auto& spring = std::get<Spring>(timing);
    return spring.settled(running) ? 1 : spring.value(running);
}

bool Animation::finished(double elapsed) const {
    const double running = elapsed - delay;
    if (const auto* timed = std::get_if<Timed>(&timing)) {
        return running >= timed->duration;
    }
    return running > 0 && std::get<Spring>(timing).settled(running);
}

}  // namespace norvalis::app::view_kit
