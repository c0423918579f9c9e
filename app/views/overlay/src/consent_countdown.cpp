/*
 * Draws the consent row: a reminder text, a continue button that fills like a progress bar, and a
 * cancel button. The row turns the overlay state into clamped whole seconds and hands them, with
 * the deadline and the attempt's callbacks, to the button, which turns them into a fill fraction
 * at each timeline frame. The one value kept between builds is the date of the last tick, used to
 * estimate time between whole-second reports. A full bar starts nothing here: confirming happens
 * only through the button's action.
 */
#include "norvalis/app/overlay/consent_countdown.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "norvalis/app/overlay/overlay_controls.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/view_kit/host.hpp"

namespace norvalis::app::overlay {

using view_kit::Color;
using view_kit::Context;
using view_kit::Node;
using view_kit::Shape;

namespace {

using Appearance = SharedRecordingOverlayTextButtonStyle::Appearance;

// The singular has its own key and takes no number; every other count, 0 included, fills the
// `seconds` placeholder of `many`.
std::string secondsText(const char* one, const char* many, std::int64_t seconds) {
    if (seconds == 1) {
        return support::norvalis_l10n::string(one);
    }
    return support::norvalis_l10n::format(many, {{"seconds", std::to_string(seconds)}});
}

}  // namespace

// Must measure the same text and font that the button's body draws, since the body fixes its label
// to this width. The text is rounded up before the 20 points are added.
double sharedConsentContinueButtonWidth(const ports::TextMeasurer& measurer) {
    return std::ceil(measurer.width(support::norvalis_l10n::string("overlay.consent.continue"),
                                    {13, ports::FontWeight::regular})) +
           20;
}

// The filled fraction, from 0 to 1. With a duration of 5 and a deadline 2 seconds ahead it is 1 -
// 2/5 = 0.6.
double SharedConsentCountdownButton::progress(double now, double tickDate) const {
    if (isStarting) {
        return 1;
    }
    double left = 0;
    // Reduced motion ignores the clock, so the bar moves only in steps when a new `remaining`
    // arrives.
    if (reducesMotion) {
        left = static_cast<double>(remaining);
    } else if (deadline) {
        left = view_kit::secondsSinceReferenceDate(*deadline) - now;
    } else {
        // Without a deadline the last report is run forward: 3 seconds reported half a second ago
        // leave 2.5, which fills half of a duration of 5.
        left = static_cast<double>(remaining) - (now - tickDate);
    }
    // The floor of 1 keeps a zero or negative duration from dividing by zero or turning the sign.
    const double value = 1 - left / static_cast<double>(std::max<std::int64_t>(duration, 1));
    // NaN needs its own test because it compares false with everything; a negative value means
    // more time is left than the whole duration.
    if (std::isnan(value) || value < 0) {
        return 0;
    }
    return std::min(value, 1.0);
}

Node SharedConsentCountdownButton::body() const {
    // The closures below hold this copy, not `this`, so they do not depend on the lifetime of the
    // view value.
    const SharedConsentCountdownButton button = *this;
    return view_kit::component([button](Context& context) {
        const auto tickDate = context.state<double>("tickDate", context.date());
        const double tick = tickDate.get();
        const double width = sharedConsentContinueButtonWidth(context.measurer());
        const std::string continueText = support::norvalis_l10n::string("overlay.consent.continue");
        // In both paused cases `progress` does not depend on `now`, so frames would redraw the
        // same bar.
        Node label = view_kit::timeline(
            1.0 / 60, button.reducesMotion || button.isStarting, [button, tick, width, continueText](double now) {
                const double progress = button.progress(now, tick);
                // The brighter bar grows from the leading edge over the full-width track: at 0.6,
                // a track 80 wide shows 48 points of it.
                const Node track = view_kit::geometryReader([progress](view_kit::Size size) {
                    return view_kit::zstack(
                        {view_kit::fill(Shape::rectangle(), Color::white(0.68)),
                         view_kit::fill(Shape::rectangle(), Color::white()).frame(size.width * progress, std::nullopt)},
                        view_kit::Alignment::leading());
                });
                return view_kit::text(continueText, view_kit::Font::system(13), Color::black())
                    .frame(width, 26)
                    .background(track.clipShape(Shape::capsule(true)))
                    .contentShape(Shape::capsule(true));
            });
        std::string value;
        if (button.isStarting) {
            value = support::norvalis_l10n::string("recording.starting_status");
        } else {
            value = secondsText("overlay.consent.starts_in_one", "overlay.consent.starts_in", button.remaining);
        }
        const double now = context.date();
        return view_kit::button(std::move(label), button.action)
            .buttonStyle(SharedRecordingOverlayTextButtonStyle{Appearance::subtle, false})
            .clipShape(Shape::capsule(true))
            // A new report restarts the extrapolation from this frame's date.
            .onChange(std::to_string(button.remaining), [tickDate, now] { tickDate.set(now); })
            .disabled(button.isStarting)
            .accessibilityLabel(continueText)
            .accessibilityValue(value)
            .help(support::norvalis_l10n::string("overlay.consent.start_now"))
            .accessibilityIdentifier("recording-overlay-confirm-consent");
    });
}

// A reported 0 or less counts as 1, and no report as 5, so the countdown never shows zero seconds.
std::int64_t SharedRecordingConsentRow::remainingSeconds() const {
    return state.consentRemainingSeconds ? std::max<std::int64_t>(*state.consentRemainingSeconds, 1) : 5;
}

// Never shorter than what remains: 8 seconds left with no reported duration gives 8, so the bar
// starts empty.
std::int64_t SharedRecordingConsentRow::durationSeconds() const {
    return std::max(remainingSeconds(), state.consentDurationSeconds.value_or(5));
}

Node SharedRecordingConsentRow::body() const {
    const SharedRecordingConsentRow row = *this;
    return view_kit::component([row](Context& context) {
        const auto attempt = row.state.consentAttemptID;
        const bool starting = row.state.phase == SharedRecordingOverlayPhase::starting;
        const bool reducesMotion = row.reduceMotionOverride.value_or(context.environment().systemReduceMotion);
        const std::int64_t duration = row.durationSeconds();

        SharedConsentCountdownButton countdown;
        countdown.remaining = row.remainingSeconds();
        countdown.duration = duration;
        countdown.deadline = row.state.consentDeadline;
        countdown.isStarting = starting;
        countdown.reducesMotion = reducesMotion;
        // The attempt is captured by value, so a press confirms the attempt this row was built
        // for, even if the state has moved on since.
        countdown.action = [attempt, confirm = row.onConfirmConsent] {
            if (attempt && confirm) {
                confirm(*attempt);
            }
        };
        const auto cancel = [attempt, cancel = row.onCancelConsent] {
            if (attempt && cancel) {
                cancel(*attempt);
            }
        };

        Node reminder = view_kit::text(support::norvalis_l10n::string("overlay.consent.reminder"),
                                       view_kit::Font::system(13, ports::FontWeight::medium), Color::white())
                            .frame(view_kit::Node::FlexibleFrame{std::nullopt, view_kit::infinity, std::nullopt,
                                                                 std::nullopt, view_kit::Alignment::leading()})
                            .accessibilityHidden(true);
        // Unlike the continue button, cancel stays enabled while starting, provided there is an
        // attempt to cancel.
        Node cancelButton = view_kit::button(view_kit::glyph("xmark", 12, ports::FontWeight::regular, Color::white())
                                                 .frame(24, 26)
                                                 .contentShape(Shape::rectangle()),
                                             cancel)
                                .buttonStyle(SharedRecordingOverlayTextButtonStyle{Appearance::subtle, false})
                                .disabled(!attempt)
                                .cancelShortcut()
                                .accessibilityLabel(support::norvalis_l10n::string("overlay.consent.cancel"))
                                .accessibilityIdentifier("recording-overlay-cancel-consent");
        // Keyed by attempt, so a new attempt does not inherit the previous one's tick date.
        Node buttons = view_kit::hstack(
            {countdown.body().disabled(!attempt).id(attempt ? "attempt-" + std::to_string(*attempt) : "no-attempt"),
             std::move(cancelButton)},
            4, view_kit::VerticalAlignment::center);

        std::string label;
        if (starting) {
            label = support::norvalis_l10n::string("recording.starting_status");
        } else {
            // Speaks the whole duration, not the remaining time, which is the button's
            // accessibility value; with a reported duration of 5 the label stays the same as the
            // seconds run from 5 to 1.
            label = secondsText("overlay.consent.accessibility_one", "overlay.consent.accessibility", duration);
        }
        return view_kit::hstack({std::move(reminder), std::move(buttons)}, 12, view_kit::VerticalAlignment::center)
            .padding(view_kit::EdgeInsets{0, 12, 0, 6})
            .frame(view_kit::Node::FlexibleFrame{std::nullopt, view_kit::infinity, std::nullopt, view_kit::infinity,
                                                 view_kit::Alignment::center()})
            .accessibilityElement(view_kit::AccessibilityChildren::contain)
            .accessibilityLabel(label);
    });
}

}  // namespace norvalis::app::overlay
