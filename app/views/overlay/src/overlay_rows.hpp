#pragma once

// The floating pill's rows: what the pill shows inside its frame for the
// current state, and the controls it offers there.
//
// Choice, first match wins: a collapsed pill shows its small activity meter
// (and a pause glyph while paused), whatever the phase or warning; an active
// pill with an activity warning shows the warning row, as tall as the pill
// minus the audio-source warning minus 2 (never below 0); otherwise the
// phase decides (consent row, recording row, status row, saved row, the
// meeting-soon content, or nothing while hidden).
//
// Controls and their callbacks: pause or resume → `onPauseOrResume`; stop
// and retry → `onStop`; Continue → `onContinueRecording`; dismissing the
// warning → `onDismissActivityWarning`; dismissing the attention row →
// `onDismissAttention`. A disabled control is drawn at 0.45 and takes no
// click: stop is disabled without `canStop` and always while the recording
// is being saved. Every text is looked up when the tree is built. Main
// thread only.

#include "norvalis/app/overlay/overlay_state.hpp"
#include "norvalis/app/overlay/overlay_view.hpp"
#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::overlay {

// `warningHeight` is the audio-source warning's height below the rows.
view_kit::Node sharedRecordingOverlayPhaseContent(const SharedRecordingOverlayView& view,
                                                  const SharedRecordingOverlayState& state, double warningHeight);

}  // namespace norvalis::app::overlay
