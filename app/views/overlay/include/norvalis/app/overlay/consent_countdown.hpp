#pragma once

// The consent countdown: the "Continue" button whose white fill grows across
// a capsule as the automatic countdown runs (a click starts at once), and
// the row that shows it beside the reminder text and a cancel button.
//
// The button owns no timer and never ends the countdown; it draws what the
// row gives it. Seconds left at a frame date: `remaining` under reduced
// motion; else the time to `deadline` when there is one; else `remaining`
// less the time since `remaining` last changed. The fill is 1 − left ÷
// max(duration, 1), kept within 0…1 (not a number: 0), and full once
// starting. Under reduced motion or while starting its timeline is paused,
// so it redraws only when the row passes new values. The fill grows from
// the leading edge (the right in a right-to-left layout).
//
// The row reads the consent fields of one overlay state: remaining absent
// → 5, below 1 → 1; duration absent → 5, below remaining → remaining. The
// confirm and cancel actions (cancel also on Escape) pass the state's
// attempt id and do nothing without one; the countdown button is rebuilt,
// with a fresh elapsed-time state, for every attempt.

#include <cstdint>
#include <functional>
#include <optional>

#include "norvalis/app/overlay/overlay_state.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::overlay {

// The countdown button's width: the "Continue" text at 13 points, rounded
// up to whole points, plus 10 points either side.
double sharedConsentContinueButtonWidth(const ports::TextMeasurer& measurer);

struct SharedConsentCountdownButton {
    std::int64_t remaining = 0;
    std::int64_t duration = 0;
    std::optional<std::chrono::system_clock::time_point> deadline;
    bool isStarting = false;
    bool reducesMotion = false;
    std::function<void()> action;

    // How far the fill has run at `now` (seconds since 2001-01-01), given
    // when `remaining` last changed.
    double progress(double now, double tickDate) const;
    view_kit::Node body() const;
};

struct SharedRecordingConsentRow {
    SharedRecordingOverlayState state;
    // None: the system's reduce-motion setting decides.
    std::optional<bool> reduceMotionOverride;
    std::function<void(std::uint64_t attemptID)> onConfirmConsent;
    std::function<void(std::uint64_t attemptID)> onCancelConsent;

    std::int64_t remainingSeconds() const;
    std::int64_t durationSeconds() const;
    view_kit::Node body() const;
};

}  // namespace norvalis::app::overlay
