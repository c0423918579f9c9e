#pragma once

// Every word the overlay pill shows or speaks, chosen by the overlay state
// and resolved through `norvalis_l10n` (English when the user's language
// lacks the key). Pure functions of their arguments, called on the main
// thread; the pill sizing measures the same texts the views draw.
//
// Words compared (exact, case-sensitive): activity warnings
// "capture-unhealthy", "no-meaningful-audio", "meeting-ended",
// "inactivity-stop-soon", "recording-limit"; pause reasons "duration-limit"
// and "inactivity" (any other word, "manual" among them, is a plain pause);
// status words "preparing", "starting", "pausing", "resuming", "stopping",
// "saved", "finalization-failed".
//
// Precedence: a resuming pill says so even when a save failed before; a
// paused recording that cannot resume has reached its size limit, whatever
// the pause reason; the stop countdown reads minutes and two-digit seconds
// ("16:39") from the remaining seconds, negative ones as 0.

#include <cstdint>
#include <optional>
#include <string>

#include "norvalis/app/overlay/overlay_state.hpp"

namespace norvalis::app::overlay {

// The recovery texts of a phase: the short status ("Save failed"), the
// detail sentence and the sentence saying whether the user has to act.
std::string localizedStatus(SharedRecordingOverlayRecoveryPhase phase);
std::string localizedDetail(SharedRecordingOverlayRecoveryPhase phase);
std::string localizedNextStep(SharedRecordingOverlayRecoveryPhase phase);

struct SharedRecordingOverlayText {
    // The pill's headline.
    static std::string status(SharedRecordingOverlayPhase phase,
                              std::optional<SharedRecordingOverlayRecoveryPhase> recoveryPhase, bool canStop);
    // The same for a state: its phase, its diagnostics' phase and `canStop`;
    // an attention state with its own text shows that text.
    static std::string status(const SharedRecordingOverlayState& state);

    static std::string pausedStatus(const std::optional<std::string>& pauseReason, bool canResume);
    static std::string pausedDetail(const std::optional<std::string>& pauseReason, bool canResume);

    // The short warning of the expanded active pill and its longer text.
    static std::string activityWarning(const std::optional<std::string>& warning,
                                       std::optional<std::int64_t> remainingSeconds);
    static std::string activityWarningDetail(const std::optional<std::string>& warning,
                                             std::optional<std::int64_t> remainingSeconds);

    static bool isRecordingLimitWarning(const std::optional<std::string>& warning);
    // Whether the pill offers a Continue button for the warning.
    static bool warningOffersContinue(const std::optional<std::string>& warning);

    // The status word decides when it is one of the overlay's, else the phase.
    static std::string accessibilityStatus(const std::optional<std::string>& statusWord,
                                           SharedRecordingOverlayPhase phase);
};

}  // namespace norvalis::app::overlay
