#pragma once

// How big the recording pill is, computed before anything is drawn so the
// presenter can size the panel: one line of content is 36 points tall, and
// widths are measured text widths (single line, rounded up to a whole
// point) plus fixed margins and 24-point controls. Text is measured through
// `norvalis::app::ports::TextMeasurer` in the overlay's font (`SharedRecordingOverlayFont`),
// the same style the views draw with; nothing is cached, so a change of
// language or font shows at the next computation.
//
// Rules, first match: an audio-source detail line widens the pill to fit it
// (at most 360 points) and adds its wrapped height below the content; an
// activity warning gives the warning pill; otherwise the phase decides.
// Called on the main thread.

#include <optional>
#include <string>

#include "norvalis/app/overlay/overlay_state.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/geometry.hpp"

namespace norvalis::app::overlay {

// The overlay's text styles, always the system font: titles 14 pt medium,
// secondary copy 14 pt regular, small pill texts 12 pt regular, button
// titles and menu rows 14 pt regular.
enum class SharedRecordingOverlayFont { title, copy, caption, button };

ports::TextStyle textStyle(SharedRecordingOverlayFont font);

// What the pill's size depends on, as the presenter takes it from a state.
struct SharedRecordingOverlayPillInputs {
    // The state's audio-source warning line.
    std::optional<std::string> detail;
    bool hasActivityWarning = false;
    std::optional<std::string> activityWarning;
    std::optional<std::string> pauseReason;
    bool canResume = false;
    SharedRecordingOverlayPhase phase = SharedRecordingOverlayPhase::hidden;
    // The pill's headline for the state.
    std::string statusText;
    bool canStop = false;
    // An attention pill that cannot stop but has diagnostics to show.
    bool showsDiagnostics = false;

    static SharedRecordingOverlayPillInputs forState(const SharedRecordingOverlayState& state);
};

struct SharedRecordingOverlaySizing {
    static view_kit::Size pillSize(const ports::TextMeasurer& measurer, const SharedRecordingOverlayPillInputs& inputs);
    // The height a detail line adds under the content of a pill `width` wide.
    static double detailHeight(const ports::TextMeasurer& measurer, const std::string& detail, double width);
};

// The consent countdown pill: the reminder text at 13 pt medium between
// 12-point margins, the continue button, then 4 + 24 + 6 points for the
// cancel control; 36 tall.
view_kit::Size sharedConsentCountdownSize(const ports::TextMeasurer& measurer);

}  // namespace norvalis::app::overlay
