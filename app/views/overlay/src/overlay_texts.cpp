/*
 * Chooses the localized text for each situation of the overlay: short statuses for the pill,
 * longer details for accessibility, and a diagnostics report. Pause reasons, warnings and statuses
 * arrive as plain words and are matched exactly, so an absent or unknown word drops through to a
 * general text. In most functions the order of the tests is the rule, since several conditions can
 * hold at once. Both the sizing code and the view call in here, so the text that is measured and
 * the text that is used come from one choice.
 */
#include "norvalis/app/overlay/overlay_texts.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay {

namespace {

using Phase = SharedRecordingOverlayPhase;
using RecoveryPhase = SharedRecordingOverlayRecoveryPhase;

std::string text(const char* key) { return support::norvalis_l10n::string(key); }

// An absent value matches no word, so callers need no check of their own.
bool isWord(const std::optional<std::string>& value, std::string_view word) { return value && *value == word; }

// Formats minutes and two-digit seconds: 125 becomes "2:05" and 3600 becomes "60:00", as there is
// no hours part. Without a number the text only says that stopping is near.
std::string stopCountdownText(std::optional<std::int64_t> remainingSeconds) {
    if (!remainingSeconds) {
        return text("native.recording.warning.stopping_soon");
    }
    // A deadline already passed is shown as 0:00. Without the clamp, the division and remainder
    // would put minus signs into the text.
    const std::int64_t seconds = std::max<std::int64_t>(*remainingSeconds, 0);
    // Large enough for any value: the greatest 64-bit count of seconds gives 18 digits of minutes,
    // a colon, two digits and the terminator, 22 characters in all.
    char duration[32];
    std::snprintf(duration, sizeof duration, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return support::norvalis_l10n::format("native.recording.stopping_countdown", {{"duration", duration}});
}

}  // namespace

std::string localizedStatus(RecoveryPhase phase) {
    switch (phase) {
        case RecoveryPhase::starting: return text("overlay.status.starting");
        case RecoveryPhase::finalizing: return text("overlay.status.saving");
        case RecoveryPhase::finalizationFailed: return text("overlay.status.save_failed");
    }
    return text("overlay.status.starting");
}

std::string localizedDetail(RecoveryPhase phase) {
    switch (phase) {
        case RecoveryPhase::starting: return text("overlay.detail.recording_starting");
        case RecoveryPhase::finalizing: return text("overlay.detail.recording_being_saved");
        case RecoveryPhase::finalizationFailed: return text("overlay.detail.recording_save_failed_select_stop_retry");
    }
    return text("overlay.detail.recording_starting");
}

std::string localizedNextStep(RecoveryPhase phase) {
    // Only a failed save asks something of the user; starting and finalizing share the text that
    // says no action is required.
    if (phase == RecoveryPhase::finalizationFailed) {
        return text("overlay.next_step.user_action_required_retry_saving");
    }
    return text("overlay.next_step.no_action_required_preparing_recording");
}

// The first match wins. Resuming hides any recovery phase, and attention with a possible stop
// means a failed save even without recovery data. After that a known recovery phase outranks the
// overlay phase: processing while finalizing reads as saving, and processing alone gets the short
// processing text. Phases not named here end at the starting text.
std::string SharedRecordingOverlayText::status(Phase phase, std::optional<RecoveryPhase> recoveryPhase, bool canStop) {
    if (phase == Phase::resuming) return text("overlay.status.resuming");
    if (phase == Phase::attention && canStop) return text("overlay.status.save_failed");
    if (recoveryPhase) return localizedStatus(*recoveryPhase);
    if (phase == Phase::processing) return text("native.recording.status.processing_short");
    if (phase == Phase::attention) return text("native.recording.status.needs_action");
    return text("overlay.status.starting");
}

std::string SharedRecordingOverlayText::status(const SharedRecordingOverlayState& state) {
    // A text supplied for the attention phase is shown as it stands and outranks everything below;
    // in other phases it is ignored.
    if (state.phase == Phase::attention && state.attentionText) return *state.attentionText;
    std::optional<RecoveryPhase> recoveryPhase;
    if (state.recoveryDiagnostics) recoveryPhase = state.recoveryDiagnostics->phase;
    return status(state.phase, recoveryPhase, state.canStop);
}

std::string SharedRecordingOverlayText::pausedStatus(const std::optional<std::string>& pauseReason, bool canResume) {
    // Tested before the reason, so a recording that cannot resume reads as having reached its
    // limit whether the reason is "inactivity", another word or absent.
    if (!canResume) return text("overlay.status.recording_limit_reached");
    if (isWord(pauseReason, "duration-limit")) return text("overlay.status.recording_limit_reached");
    if (isWord(pauseReason, "inactivity")) return text("overlay.status.paused_after_30_min_without_audio");
    return text("capture.status.paused");
}

// The longer counterpart of `pausedStatus`, with the tests in the same order so that the two
// agree. Here the two limit cases differ: one speaks of the uploadable audio size, the other of
// the duration.
std::string SharedRecordingOverlayText::pausedDetail(const std::optional<std::string>& pauseReason, bool canResume) {
    if (!canResume) return text("overlay.detail.paused_max_uploadable_audio_size_stop_and_save");
    if (isWord(pauseReason, "duration-limit")) return text("overlay.detail.paused_duration_limit_stop_and_save");
    if (isWord(pauseReason, "inactivity")) {
        return text("overlay.detail.paused_after_thirty_minutes_without_audio_resume_or_stop");
    }
    return text("capture.status.recording_paused");
}

std::string SharedRecordingOverlayText::activityWarning(const std::optional<std::string>& warning,
                                                        std::optional<std::int64_t> remainingSeconds) {
    if (isWord(warning, "capture-unhealthy")) return text("native.recording.warning.audio_needs_attention");
    if (isWord(warning, "no-meaningful-audio")) return text("native.recording.still_taking_notes");
    // Both warnings lead to an automatic stop and so share the countdown, the only texts here that
    // use `remainingSeconds`.
    if (isWord(warning, "meeting-ended") || isWord(warning, "inactivity-stop-soon")) {
        return stopCountdownText(remainingSeconds);
    }
    if (isWord(warning, "recording-limit")) return text("native.recording.warning.recording_limit_approaching");
    // An unknown or absent warning still yields a text, so the headline is not left without one.
    return text("overlay.accessibility.audio_state.none");
}

std::string SharedRecordingOverlayText::activityWarningDetail(const std::optional<std::string>& warning,
                                                              std::optional<std::int64_t> remainingSeconds) {
    if (isWord(warning, "capture-unhealthy")) return text("overlay.detail.audio_needs_attention_stop_or_dismiss");
    if (isWord(warning, "no-meaningful-audio")) return text("capture.warning.no_audio_detected_continue_or_stop");
    if (isWord(warning, "meeting-ended")) return text("native.recording.meeting_end_explanation");
    if (isWord(warning, "inactivity-stop-soon")) {
        // The countdown is built by `activityWarning` and placed inside the longer sentence, so
        // both show the same time: 65 seconds appears as 1:05 in each.
        return support::norvalis_l10n::format("native.recording.silence_countdown_accessibility",
                                              {{"countdown", activityWarning(warning, remainingSeconds)}});
    }
    if (isWord(warning, "recording-limit")) return text("capture.warning.recording_limit_pause_soon_stop_and_save");
    return text("capture.warning.no_meaningful_audio_detected");
}

bool SharedRecordingOverlayText::isRecordingLimitWarning(const std::optional<std::string>& warning) {
    return isWord(warning, "recording-limit");
}

// `warningPillWidth` uses this answer to leave room for the button, so adding a warning here also
// widens its pill.
bool SharedRecordingOverlayText::warningOffersContinue(const std::optional<std::string>& warning) {
    return isWord(warning, "no-meaningful-audio") || isWord(warning, "inactivity-stop-soon") ||
           isWord(warning, "meeting-ended");
}

// The status word is more precise than the phase and is tried first: "stopping" during the active
// phase is announced as saving the recording. An unrecognized word falls through to a text for the
// phase.
std::string SharedRecordingOverlayText::accessibilityStatus(const std::optional<std::string>& statusWord, Phase phase) {
    if (isWord(statusWord, "preparing")) return text("native.recording.status.preparing_recording");
    if (isWord(statusWord, "starting")) return text("recording.starting_status");
    if (isWord(statusWord, "pausing")) return text("capture.status.pausing_recording");
    if (isWord(statusWord, "resuming")) return text("capture.status.resuming_recording");
    if (isWord(statusWord, "stopping")) return text("native.recording.status.saving_recording");
    if (isWord(statusWord, "saved")) return text("native.recording.status.recording_saved");
    if (isWord(statusWord, "finalization-failed")) return text("native.recording.status.save_needs_attention");
    switch (phase) {
        case Phase::hidden: return text("native.recording.status.hidden");
        case Phase::meetingSoon: return text("reminder.upcoming_recording_notification_label");
        case Phase::consentCountdown: return text("overlay.consent.title");
        case Phase::starting: return text("recording.starting_status");
        case Phase::active: return text("recording.active_status_short");
        case Phase::paused: return text("capture.status.recording_paused");
        case Phase::resuming: return text("capture.status.resuming_recording");
        case Phase::processing: return text("native.recording.status.processing_recording");
        case Phase::saved: return text("native.recording.status.recording_saved");
        case Phase::attention: return text("native.recording.status.needs_attention");
    }
    return text("native.recording.status.hidden");
}

// Builds five parts, each starting on its own line: name and release, build, recording phase,
// detail, and next step. `detail` is inserted unchanged, so line breaks inside it add lines to the
// report.
std::string SharedRecordingOverlayDiagnostics::displayText() const {
    std::string lines = "Velmora Norvalis " + releaseVersion;
    lines += "\n" + support::norvalis_l10n::format("native.diagnostics.build", {{"build", build}});
    lines += "\n" +
             support::norvalis_l10n::format("native.diagnostics.recording_phase", {{"phase", localizedStatus(phase)}});
    lines += "\n" + detail;
    lines += "\n" + localizedNextStep(phase);
    return lines;
}

}  // namespace norvalis::app::overlay
