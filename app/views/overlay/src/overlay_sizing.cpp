/*
 * Computes how large the pill must be for its text before anything is drawn. `forState` reduces an
 * overlay state to the values that affect size, and `pillSize` turns them into a width and height:
 * an activity warning or else the phase sets the width, and an audio-source detail then adds a
 * wrapped block below. The paddings and control widths summed here have to match what the rows
 * draw, or text is cut short. The view calls `detailHeight` again to split the finished height.
 */
#include "norvalis/app/overlay/overlay_sizing.hpp"

#include <algorithm>
#include <cmath>

#include "norvalis/app/overlay/consent_countdown.hpp"
#include "norvalis/app/overlay/overlay_texts.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay {

namespace {

using Font = SharedRecordingOverlayFont;
using Phase = SharedRecordingOverlayPhase;

constexpr double pillHeight = 36;
constexpr double controlWidth = 24;
constexpr double maximumDetailWidth = 360;
// The detail line's leading inset, icon and gap.
constexpr double detailInsets = 24 + 14 + 6;

// Rounds up to whole points, so a fractional text width never leaves the label slightly too
// narrow.
double measuredWidth(const ports::TextMeasurer& measurer, const std::string& text, Font font) {
    return std::ceil(measurer.width(text, textStyle(font)));
}

// A headline with `leading` points before it and `controls` 24-point
// controls after it (8 before the first, 4 between); at least 104 wide.
double statusPillWidth(const ports::TextMeasurer& measurer, const std::string& text, double leading, int controls) {
    // With `leading` 24, a text 100 wide and two controls this gives 24 + 100 + 8 + 48 + 4 = 184.
    double width = leading + measuredWidth(measurer, text, Font::title);
    if (controls > 0) {
        width += 8 + controlWidth * controls + 4 * (controls - 1);
    }
    return std::max(width, 104.0);
}

double warningPillWidth(const ports::TextMeasurer& measurer, const std::optional<std::string>& warning) {
    // Sized for the longest countdown the pill shows, so the pill does not
    // change width as the seconds run down.
    const double headline =
        measuredWidth(measurer, SharedRecordingOverlayText::activityWarning(warning, 999), Font::title);
    // A Continue button takes the place of part of the fixed trailing space, and its label is
    // measured because its length depends on the language.
    if (SharedRecordingOverlayText::warningOffersContinue(warning)) {
        const double continueButton =
            measuredWidth(measurer, support::norvalis_l10n::string("native.action.continue"), Font::button) + 24;
        return headline + 18 + continueButton + 16 + controlWidth;
    }
    return headline + 26 + 52;
}

double phaseWidth(const ports::TextMeasurer& measurer, const SharedRecordingOverlayPillInputs& inputs) {
    switch (inputs.phase) {
        case Phase::hidden:
        case Phase::active: return 134;
        case Phase::meetingSoon: return 329;
        case Phase::consentCountdown: return sharedConsentCountdownSize(measurer).width;
        case Phase::paused:
            // The minimum keeps a short status from making the pill narrower than the active one:
            // a text 40 wide needs 126 and still gets 134.
            return std::max(
                measuredWidth(measurer, SharedRecordingOverlayText::pausedStatus(inputs.pauseReason, inputs.canResume),
                              Font::title) +
                    24 + 10 + 52,
                134.0);
        case Phase::saved:
            return measuredWidth(measurer, support::norvalis_l10n::string("native.recording.status.saved_short"),
                                 Font::title) +
                   38 + 8 + 4;
        case Phase::starting:
        case Phase::resuming:
        // The 4 is added after the 104 minimum, so these phases are never narrower than 108.
        case Phase::processing: return statusPillWidth(measurer, inputs.statusText, 48, inputs.canStop ? 1 : 0) + 4;
        case Phase::attention: {
            // One control is always counted. `forState` sets `showsDiagnostics` only when
            // `canStop` is false, so inputs built there give one or two controls, not three.
            const int controls = (inputs.canStop ? 1 : 0) + (inputs.showsDiagnostics ? 1 : 0) + 1;
            return statusPillWidth(measurer, inputs.statusText, 24, controls);
        }
    }
    return 134;
}

}  // namespace

ports::TextStyle textStyle(SharedRecordingOverlayFont font) {
    switch (font) {
        case Font::title: return {14, ports::FontWeight::medium};
        case Font::copy: return {14, ports::FontWeight::regular};
        case Font::caption: return {12, ports::FontWeight::regular};
        case Font::button: return {14, ports::FontWeight::regular};
    }
    return {14, ports::FontWeight::regular};
}

SharedRecordingOverlayPillInputs SharedRecordingOverlayPillInputs::forState(const SharedRecordingOverlayState& state) {
    SharedRecordingOverlayPillInputs inputs;
    inputs.detail = state.audioSourceWarning;
    inputs.hasActivityWarning = state.activityWarning.has_value();
    inputs.activityWarning = state.activityWarning;
    inputs.pauseReason = state.pauseReason;
    inputs.canResume = state.canResume;
    inputs.phase = state.phase;
    inputs.statusText = SharedRecordingOverlayText::status(state);
    inputs.canStop = state.canStop;
    inputs.showsDiagnostics =
        state.phase == Phase::attention && !state.canStop && state.recoveryDiagnostics.has_value();
    return inputs;
}

view_kit::Size SharedRecordingOverlaySizing::pillSize(const ports::TextMeasurer& measurer,
                                                      const SharedRecordingOverlayPillInputs& inputs) {
    if (inputs.detail) {
        // Sizes the pill as if it had no detail, then adds the detail. The copy has its detail
        // cleared, so this recursion goes one level deep.
        SharedRecordingOverlayPillInputs withoutDetail = inputs;
        withoutDetail.detail.reset();
        const view_kit::Size content = pillSize(measurer, withoutDetail);
        // The cap limits only what the detail may ask for; wider content still wins. A detail
        // measuring 400 asks for 444, is held to 360 and wraps instead.
        const double detailWidth =
            std::min(measuredWidth(measurer, *inputs.detail, Font::caption) + detailInsets, maximumDetailWidth);
        const double width = std::max(content.width, detailWidth);
        // The height is measured at the final width, because the width decides where the lines
        // break. At 360 the text has 316 points; if it wraps to 30 high, the block is 38 and the
        // pill 36 + 38 = 74.
        return {width, content.height + detailHeight(measurer, *inputs.detail, width)};
    }
    if (inputs.hasActivityWarning) {
        return {warningPillWidth(measurer, inputs.activityWarning), pillHeight};
    }
    return {phaseWidth(measurer, inputs), pillHeight};
}

double SharedRecordingOverlaySizing::detailHeight(const ports::TextMeasurer& measurer, const std::string& detail,
                                                  double width) {
    // Keeps the wrapping width positive even when `width` is smaller than the insets.
    const double available = std::max(width - detailInsets, 1.0);
    const double wrapped = std::ceil(measurer.height(detail, textStyle(Font::caption), available));
    // At least 16 is reserved for the text, the height of the icon's frame beside it, so the block
    // is never lower than 24.
    return std::max(wrapped, 16.0) + 8;
}

view_kit::Size sharedConsentCountdownSize(const ports::TextMeasurer& measurer) {
    // The reminder is measured at 13 points, a size `textStyle` does not offer, so the style is
    // given directly.
    const double reminder = std::ceil(
        measurer.width(support::norvalis_l10n::string("overlay.consent.reminder"), {13, ports::FontWeight::medium}));
    return {reminder + 12 + 12 + sharedConsentContinueButtonWidth(measurer) + 4 + controlWidth + 6, pillHeight};
}

}  // namespace norvalis::app::overlay
