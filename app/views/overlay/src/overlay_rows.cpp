/*
 * Builds the content of the recording overlay's pill as a tree of view nodes, chosen from the
 * current state. The entry point at the end tests the collapsed form first, then an activity
 * warning, and only then the recording phase. The row builders above it combine small button and
 * glyph helpers, which read the state passed in and hand the view's callbacks to the buttons.
 * Nothing here changes the state: a press only calls back, and a new look comes from building the
 * tree again. The id given to each result decides which changes count as the same content and
 * which as a replacement.
 */
#include "overlay_rows.hpp"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/app/overlay/notch_docking.hpp"
#include "norvalis/app/overlay/overlay_controls.hpp"
#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/overlay/overlay_texts.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay {

using view_kit::Alignment;
using view_kit::Color;
using view_kit::Node;

namespace {

using RowPhase = SharedRecordingOverlayPhase;
using IconStyle = SharedRecordingOverlayIconButtonStyle;

constexpr double rowDisabledOpacity = 0.45;

std::string rowText(const char* key) { return support::norvalis_l10n::string(key); }

// The overlay's text styles as drawn, so the drawn width matches the width
// the pill was sized for.
view_kit::Font rowFont(SharedRecordingOverlayFont font) {
    const ports::TextStyle style = textStyle(font);
    return view_kit::Font::system(style.pointSize, style.weight);
}

// Stretches across the free width with the content held at the leading edge, which pushes whatever
// follows it in a row to the far side. Height is left to the content.
Node unboundedLeading(Node content) {
    return content.frame(
        Node::FlexibleFrame{std::nullopt, view_kit::infinity, std::nullopt, std::nullopt, Alignment::leading()});
}

// Unlike unboundedLeading, this stretches in height as well, so a row sits in the middle of the
// pill however tall the pill is. An alignment passed in replaces the centring.
Node unboundedCentred(Node content, Alignment alignment = Alignment::center()) {
    return content.frame(
        Node::FlexibleFrame{std::nullopt, view_kit::infinity, std::nullopt, view_kit::infinity, alignment});
}

Node overlayIconImage(const char* symbol) {
    return view_kit::glyph(symbol, 11, ports::FontWeight::medium, Color::white()).frame(16, 16);
}

// White under a warning that will stop the recording by itself, so the
// stop reads as the same action as the countdown; red otherwise.
Node stopGlyph(const SharedRecordingOverlayState& state) {
    const Color colour = SharedRecordingOverlayText::warningOffersContinue(state.activityWarning)
                             ? Color::white()
                             : Color{250.0 / 255, 66.0 / 255, 62.0 / 255, 1};
    // The 9 by 9 square sits in a 16 by 16 frame, the size overlayIconImage uses, so the stop
    // button matches its neighbours.
    return view_kit::fill(view_kit::Shape::roundedRectangle(1, true), colour).frame(9, 9).frame(16, 16);
}

Node iconButton(Node label, const std::function<void()>& action) {
    return view_kit::button(std::move(label), action).buttonStyle(IconStyle{});
}

Node activityIndicator(const SharedRecordingOverlayState& state, double width, double maximumBarWidth) {
    SharedRecordingActivityBarsView bars;
    bars.activityLevel = state.activityLevel;
    // Every phase but active counts as paused for the bars, including starting and processing, not
    // just the paused phase.
    bars.isPaused = state.phase != RowPhase::active;
    // At their widest the seven bars need 28 of the 50 points in the full row (7 × 4) and 17.5 of
    // the 26 in the collapsed pill (7 × 2.5). The rest is left for gaps, so change width and bar
    // width together.
    bars.maximumBarWidth = maximumBarWidth;
    bars.barCount = 7;
    bars.fadesEdges = true;
    bars.heightScale = 1;
    return view_kit::zstack({bars.body()})
        .frame(width, 20)
        .contentShape(view_kit::Shape::rectangle())
        .accessibilityElement(view_kit::AccessibilityChildren::ignore)
        .accessibilityLabel(rowText("native.recording.activity"))
        .accessibilityValue(accessibilityAudioState(state.waveformSource))
        .help(rowText("native.recording.controls.drag_to_move"));
}

// Both forms call onPauseOrResume, so the receiver has to tell from its own state which of the two
// was meant. The identifiers differ, which lets UI tests tell them apart.
Node pauseOrResumeControl(const SharedRecordingOverlayView& view, const SharedRecordingOverlayState& state) {
    if (state.phase == RowPhase::paused) {
        return SharedRecordingResumeButton{state.canResume, view.onPauseOrResume}
            .body()
            .accessibilityValue(accessibilityAudioState(state.waveformSource))
            .accessibilityIdentifier("recording-overlay-resume-button");
    }
    const std::string label = rowText("native.recording.action.pause");
    return iconButton(SharedRecordingPauseIcon{}.body().frame(16, 16), view.onPauseOrResume)
        .disabled(!state.canPause)
        .opacity(state.canPause ? 1.0 : rowDisabledOpacity)
        .accessibilityLabel(label)
        .accessibilityIdentifier("recording-overlay-pause-button")
        .help(label);
}

Node stopButton(const SharedRecordingOverlayView& view, const SharedRecordingOverlayState& state) {
    // While saving, stopping again would only race the save in progress.
    const bool enabled = state.canStop && state.phase != RowPhase::processing;
    return iconButton(stopGlyph(state), view.onStop)
        .disabled(!enabled)
        .opacity(enabled ? 1.0 : rowDisabledOpacity)
        .accessibilityLabel(rowText(state.phase == RowPhase::processing ? "native.recording.status.saving_recording"
                                                                        : "native.recording.action.stop"))
        .accessibilityIdentifier("recording-overlay-stop-button");
}

Node continueRecordingButton(const SharedRecordingOverlayView& view, const SharedRecordingOverlayState& state) {
    Node label =
        view_kit::text(rowText("native.action.continue"), rowFont(SharedRecordingOverlayFont::copy), Color::black())
            .padding(view_kit::EdgeInsets{0, 12, 0, 12})
            .frame(std::nullopt, 26);
    // Comparing with an engaged optional makes an absent warning simply unequal, so no separate
    // null test is needed. Any warning other than this one gets the help text about the silence
    // timer.
    const bool afterMeetingEnd = state.activityWarning == std::optional<std::string>("meeting-ended");
    return view_kit::button(std::move(label), view.onContinueRecording)
        .buttonStyle(
            SharedRecordingOverlayTextButtonStyle{SharedRecordingOverlayTextButtonStyle::Appearance::primary, false})
        .accessibilityLabel(rowText("native.recording.action.continue_recording"))
        .accessibilityIdentifier("recording-overlay-continue-button")
        .help(rowText(afterMeetingEnd ? "native.recording.keep_going_after_meeting_end"
                                      : "native.recording.action.continue_recording.help_reset_silence_timer"));
}

Node dismissActivityWarningButton(const SharedRecordingOverlayView& view, const SharedRecordingOverlayState& state) {
    // For a recording limit warning, dismissing removes the message but the automatic pause
    // remains, so both the hint and the help text say so.
    const bool keepsAutomaticPause = SharedRecordingOverlayText::isRecordingLimitWarning(state.activityWarning);
    return iconButton(overlayIconImage("xmark"), view.onDismissActivityWarning)
        .accessibilityLabel(rowText("native.recording.warning.dismiss_activity_warning"))
        .accessibilityHint(keepsAutomaticPause
                               ? rowText("native.recording.warning.dismiss_activity_warning.hint_pause_stays_on")
                               : std::string())
        .accessibilityIdentifier("recording-overlay-dismiss-warning-button")
        .help(rowText(keepsAutomaticPause ? "native.recording.warning.dismiss_activity_warning.help_pause_stays_on"
                                          : "native.recording.warning.dismiss_activity_warning"));
}

Node retrySavingButton(const SharedRecordingOverlayView& view) {
    // Retrying runs the same callback as stopping, so onStop must also cope with being called from
    // the attention phase.
    return iconButton(overlayIconImage("arrow.clockwise"), view.onStop)
        .accessibilityLabel(rowText("native.recording.action.retry_saving"))
        .accessibilityIdentifier("recording-overlay-retry-button")
        .help(rowText("native.recording.action.retry_saving.help"));
}

// Shows the same cross as the activity warning's dismiss button but has its own callback and
// identifier, because the two clear different things.
Node dismissAttentionButton(const SharedRecordingOverlayView& view) {
    const std::string label = rowText("native.recording.attention.dismiss");
    return iconButton(overlayIconImage("xmark"), view.onDismissAttention)
        .accessibilityLabel(label)
        .accessibilityIdentifier("recording-overlay-dismiss-button")
        .help(label);
}

// Not a button: hovering it reveals the version, build and recovery phase.
Node recoveryDetailsIndicator(const SharedRecordingOverlayDiagnostics& diagnostics) {
    // Used twice below, so people who hover and people who use a screen reader get the same
    // details.
    const std::string details = diagnostics.displayText();
    return view_kit::glyph("info.circle", 13, ports::FontWeight::medium, Color::white(0.8))
        .frame(20, 24)
        .accessibilityLabel(rowText("native.recording.recovery.details"))
        .accessibilityValue(details)
        .accessibilityHint(rowText("native.recording.recovery.details.hint_hover_for_version_and_safety"))
        .accessibilityIdentifier("recording-overlay-recovery-details")
        .help(details);
}

Node collapsedContent(const SharedRecordingOverlayState& state) {
    std::vector<Node> items{activityIndicator(state, 26, 2.5)};
    // Still bars alone would look the same in several phases, so the small pause mark singles out
    // a paused recording.
    if (state.phase == RowPhase::paused) {
        items.push_back(view_kit::glyph("pause.fill", 7, ports::FontWeight::medium, Color::white(0.78)));
    }
    return view_kit::vstack(std::move(items), 3, view_kit::HorizontalAlignment::center);
}

Node recordingRow(const SharedRecordingOverlayView& view, const SharedRecordingOverlayState& state) {
    const bool paused = state.phase == RowPhase::paused;
    // The paused text stretches to fill the row, while the bars keep a fixed 50 points. The text
    // is hidden from assistive technology; the resume button carries the audio state as its value
    // instead.
    Node lead = paused ? unboundedLeading(view_kit::text(SharedRecordingOverlayText::pausedStatus(state.pauseReason,
                                                                                                  state.canResume),
                                                         rowFont(SharedRecordingOverlayFont::title), Color::white()))
                             .accessibilityHidden(true)
                       : activityIndicator(state, 50, 4);
    Node controls = view_kit::hstack({pauseOrResumeControl(view, state), stopButton(view, state)}, 4);
    return view_kit::hstack({std::move(lead), std::move(controls)}, paused ? 10 : 16)
        .padding(view_kit::EdgeInsets{0, paused ? 16.0 : 8.0, 0, 8})
        .frame(std::nullopt, 34);
}

// A warning that offers to continue shows a countdown with Continue and Stop. Any other shows its
// message with Stop and a dismiss button, so the cross never appears beside a running countdown.
Node activityWarningContent(const SharedRecordingOverlayView& view, const SharedRecordingOverlayState& state) {
    if (SharedRecordingOverlayText::warningOffersContinue(state.activityWarning)) {
        Node message = view_kit::text(
            SharedRecordingOverlayText::activityWarning(state.activityWarning, state.inactivityRemainingSeconds),
            rowFont(SharedRecordingOverlayFont::title).withMonospacedDigits(), Color::white());
        return view_kit::hstack({unboundedLeading(std::move(message)), continueRecordingButton(view, state),
                                 stopButton(view, state)},
                                8)
            .padding(view_kit::EdgeInsets{0, 12, 0, 6})
            .frame(std::nullopt, 36);
    }
    // No remaining time is passed, since this kind of warning has no countdown to show.
    Node message = view_kit::text(SharedRecordingOverlayText::activityWarning(state.activityWarning, std::nullopt),
                                  rowFont(SharedRecordingOverlayFont::title), Color::white());
    Node controls = view_kit::hstack({stopButton(view, state), dismissActivityWarningButton(view, state)}, 4);
    return view_kit::hstack({unboundedLeading(std::move(message)), std::move(controls)}, 8)
        .padding(view_kit::EdgeInsets{0, 12, 0, 6});
}

// Serves starting, resuming, processing and attention. The first three show a spinner; attention
// drops it and adds a dismiss button at the end.
Node statusRow(const SharedRecordingOverlayView& view, const SharedRecordingOverlayState& state) {
    const bool attention = state.phase == RowPhase::attention;
    std::vector<Node> items;
    if (!attention) {
        items.push_back(SharedRecordingSpinnerView{1, 1}.body().frame(24, 24).accessibilityHidden(true));
    }
    const std::string status = SharedRecordingOverlayText::status(state);
    // Keyed by its words, so a new status fades in over the old one.
    items.push_back(view_kit::text(status, rowFont(SharedRecordingOverlayFont::title), Color::white())
                        .transition(Node::Transition::opacity())
                        .id(status));
    if (state.canStop || attention) {
        std::vector<Node> controls;
        // In attention, canStop means saving can be tried again, so Retry takes the place of Stop.
        // In the other phases the normal stop button appears, and it disables itself during
        // processing.
        if (state.canStop) {
            controls.push_back(attention ? retrySavingButton(view) : stopButton(view, state));
        }
        // Recovery details appear only when retrying is not possible, so Retry and the details
        // mark are never shown together. With neither, dismiss stands alone.
        if (attention && !state.canStop && state.recoveryDiagnostics) {
            controls.push_back(recoveryDetailsIndicator(*state.recoveryDiagnostics));
        }
        if (attention) {
            controls.push_back(dismissAttentionButton(view));
        }
        items.push_back(view_kit::hstack(std::move(controls), 4));
    }
    const bool settling =
        state.phase == RowPhase::starting || state.phase == RowPhase::resuming || state.phase == RowPhase::processing;
    // Attention gets 16 points before its text and 8 after its buttons. A settling phase gets 8
    // before the spinner and 12 at the end, because a bare label needs more room at the rounded
    // edge than an icon does.
    return unboundedCentred(view_kit::hstack(std::move(items), 8)
                                .padding(view_kit::EdgeInsets{0, attention ? 16.0 : 8.0, 0, settling ? 12.0 : 8.0}));
}

Node savedRow() {
    Node mark = view_kit::glyph("checkmark.circle.fill", 16, ports::FontWeight::medium, Color::white())
                    .frame(24, 24)
                    .accessibilityHidden(true);
    Node words = view_kit::text(rowText("native.recording.status.saved_short"),
                                rowFont(SharedRecordingOverlayFont::title), Color::white());
    // Fills the pill but keeps the mark and words at the leading edge, still centred in height.
    return unboundedCentred(
        view_kit::hstack({std::move(mark), std::move(words)}, 8).padding(view_kit::EdgeInsets{0, 6, 0, 12}),
        Alignment::leading());
}

// The fade sits on the child inside the stack, while callers put the id on the stack itself.
Node preRecordingContent(Node content) { return view_kit::zstack({content.transition(Node::Transition::opacity())}); }

}  // namespace

// Needs a view model: the assert disappears in builds with NDEBUG, and the pointer is dereferenced
// straight after. warningHeight matters only when an activity warning is shown.
Node sharedRecordingOverlayPhaseContent(const SharedRecordingOverlayView& view,
                                        const SharedRecordingOverlayState& state, double warningHeight) {
    assert(view.viewModel != nullptr);
    const SharedRecordingOverlayViewModel& model = *view.viewModel;
    // Tested first, so a collapsed pill stays collapsed even while a warning is active.
    if (model.isCollapsed.get()) {
        return unboundedCentred(collapsedContent(state)).id("collapsed");
    }
    if (view.showsActivityWarning()) {
        // The content gets what is left of the pill after warningHeight and 2 more points. A pill
        // of 70 with a warningHeight of 32 leaves 36; a pill of 30 would give -4, which is raised
        // to 0 so the frame never gets a negative height.
        const double height = std::max(model.pillSize->height - warningHeight - 2, 0.0);
        return activityWarningContent(view, state).frame(std::nullopt, height).id("activity-warning");
    }
    switch (state.phase) {
        case RowPhase::hidden: return view_kit::empty().id("hidden");
        case RowPhase::meetingSoon: {
            const auto& content = model.meetingSoonContent.get();
            // Without content the branch still returns an empty node under its id, so content that
            // arrives later fades in within the same branch.
            return preRecordingContent(content ? *content : view_kit::empty()).id("meeting-soon");
        }
        case RowPhase::consentCountdown: return view.consentRow(state).id("consent-countdown");
        case RowPhase::starting:
            if (state.consentAttemptID) {
                // Its own branch: the row, and its countdown, start afresh.
                return view.consentRow(state).id("consent-starting");
            }
            return preRecordingContent(statusRow(view, state)).id("starting");
        case RowPhase::active:
        // Active and paused share one id, so pausing updates the row in place instead of replacing
        // it.
        case RowPhase::paused: return recordingRow(view, state).id("recording");
        case RowPhase::resuming:
        case RowPhase::processing:
        // These three also share an id, which leaves the change of wording to the fade keyed on
        // the status text in statusRow.
        case RowPhase::attention: return statusRow(view, state).id("status");
        case RowPhase::saved: return savedRow().id("saved");
    }
    // Reached only if phase holds a value that none of the cases above handles.
    return view_kit::empty();
}

}  // namespace norvalis::app::overlay
