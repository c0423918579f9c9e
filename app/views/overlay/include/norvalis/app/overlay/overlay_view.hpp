#pragma once

// The recording overlay's root view: one per panel, drawn on a transparent
// canvas of the view model's `canvasSize`, rebuilt from the view model on
// every publication and never writing to it.
//
// Back to front: while a docking move runs, its morphing outline filled in
// the pill colour; then the pill, offset by `presentationOffset` and faded by
// `presentationOpacity`, holding the departing content (a consent row or a
// reminder fading by `departingContentOpacity`, never interactive) under the
// current content (the floating rows with the audio-source warning row
// below them, or the notch view while docked). Outside a docking move the
// pill is the notch shape filled in the pill colour and masks what it
// holds: full width when floating or docked and expanded, exactly over the
// hardware notch when docked and not expanded. During a move the pill has
// no background and the morphing outline clips the whole canvas; the
// current content shows only near the end of the move.
//
// Keys and transitions. The floating content is keyed by `contentIdentity`:
// a new key scales (from 0.98) and fades the content when the presenter
// animates the change; a state change under the same key updates it in
// place. Current content that appears fades in on its own after 0.24 s
// (0.16 s while a consent row departs, 0.12 s while a reminder does) and
// leaves at once; during a docking move it neither fades in nor out.
//
// Reduced motion: `reduceMotionOverride` when present, else the system's
// setting from the environment.
//
// Drags: anywhere on the canvas, from 3 points on, taking the press from the
// buttons below; each change reports the translation and the drag
// generation the tree was built with, the end reports that generation.
// The tree's identity is the generation: once the view model holds a new
// one, a drag of the old tree reports nothing more.
//
// Derived values are evaluated on demand from the view model. Main thread
// only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/overlay/overlay_panel.hpp"
#include "norvalis/app/overlay/overlay_state.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::overlay {

struct SharedRecordingOverlayView {
    std::shared_ptr<SharedRecordingOverlayViewModel> viewModel;
    // None: the system's reduce-motion setting decides.
    std::optional<bool> reduceMotionOverride;
    std::function<void()> onPauseOrResume;
    std::function<void()> onStop;
    std::function<void()> onDismissAttention;
    std::function<void()> onDismissActivityWarning;
    std::function<void()> onContinueRecording;
    std::function<void(std::uint64_t attemptID)> onConfirmConsent;
    std::function<void(std::uint64_t attemptID)> onCancelConsent;
    std::function<void(view_kit::Size translation, const std::string& generation)> onDragChanged;
    std::function<void(const std::string& generation)> onDragEnded;

    bool reducesMotion(bool systemReduceMotion) const;
    // The expanded active pill's warning; never while collapsed.
    bool showsActivityWarning() const;
    // A pause the user did not ask for; never while collapsed.
    bool showsPauseWarning() const;
    view_kit::Color pillBackgroundColor() const;
    // 0 without an audio-source warning; else the warning's wrapped height
    // in the pill's width (at least 16) plus 8.
    double audioSourceWarningHeight(const ports::TextMeasurer& measurer) const;
    std::string contentIdentity() const;
    std::string contentAccessibilityLabel() const;
    view_kit::Node::Transition contentTransition(bool systemReduceMotion) const;

    // The consent row for `state`, with this view's reduce-motion override
    // and consent callbacks.
    view_kit::Node consentRow(const SharedRecordingOverlayState& state) const;
    view_kit::Node body() const;
};

}  // namespace norvalis::app::overlay
