#pragma once

// The recording overlay's model: a plain value computed from one capture
// snapshot that says which status word the pill shows and under which
// title, which controls it offers, which warnings apply, whether a finished
// recording may be confirmed as saved and whether a failed save needs the
// user; and the actions the pill sends back. Pure: no clock, no state kept
// between calls; it reads only the information dictionary (the given one,
// else the executable's own) and localized texts.
//
// Rules that are easy to get wrong:
//   - A save that failed for a recording the control bridge stopped by
//     itself (`automaticStopSessionID`) shows as "stopping", offers no stop
//     and asks nothing of the user; any other failed save asks for a stop.
//   - A recording saved on this machine whose upload is not yet durably
//     bound keeps the "stopping" look after the capture service went idle,
//     and the pill cannot go away yet.
//   - A paused recording resumes only below 1072693226 bytes of mixed audio.
//   - The recovery diagnostics follow the status word shown, not the
//     snapshot's.
//   - An idle snapshot whose last recording the disk stopped (its storage
//     stop) shows "storage-exhausted": visible, nothing offered but the
//     dismissal, with `storageStopText` saying why it stopped and how much
//     was kept ("Disk full: recording stopped, 0:19 kept").
// A status outside the overlay's words ("ready", "offline", ...) gives a
// state that is not visible and offers nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/overlay/overlay_state.hpp"
#include "norvalis/app/support/app_configuration.hpp"

namespace norvalis::app::overlay_presenting {

struct RecordingOverlayState {
    // The status word shown: the capture status word, "stopping" for the
    // two cases above, "saved" in a saved confirmation.
    std::string status{};
    std::string title{};
    // Mixed audio so far (PCM16 at 24000 Hz).
    std::int64_t mixedBytes = 0;
    // Within 0...1.
    double activityLevel = 0;
    overlay::SharedRecordingWaveformSource waveformSource = overlay::SharedRecordingWaveformSource::silent;
    bool canPause = false;
    bool canResume = false;
    bool canStop = false;
    // The upload intent of the finished recording the pill may confirm.
    std::optional<std::string> completionKey{};
    bool canDismissAfterStop = false;
    bool requiresStopRecovery = false;
    // Only while paused.
    std::optional<std::string> pauseReason{};
    // Only while recording.
    std::optional<std::string> activityWarning{};
    // An already localized line about a missing audio source.
    std::optional<std::string> audioSourceWarning{};
    std::optional<std::string> exitReminderEpisodeID{};
    // Only while recording.
    std::optional<std::int64_t> inactivityRemainingSeconds{};
    std::optional<overlay::SharedRecordingOverlayDiagnostics> recoveryDiagnostics{};
    std::optional<core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot> consentCountdown{};
    // Only for "storage-exhausted": the localized line shown.
    std::optional<std::string> storageStopText{};

    static RecordingOverlayState fromCaptureSnapshot(
        const capture_state::CaptureSnapshot& snapshot,
        const std::optional<support::InformationDictionary>& infoDictionary = {},
        const std::optional<std::string>& automaticStopSessionID = {});

    // The saved-confirmation form of a state: status "saved", its title and
    // mixed bytes, nothing offered or live, `completionKey` (else the
    // state's own), dismissible.
    static RecordingOverlayState savedState(const RecordingOverlayState& state,
                                            const std::optional<std::string>& completionKey = {});

    // The saved confirmation of the snapshot's last recording, when it has
    // reached a state the pill may confirm and carries a completion key.
    static std::optional<RecordingOverlayState> savedConfirmationFromSnapshot(
        const capture_state::CaptureSnapshot& snapshot,
        const std::optional<support::InformationDictionary>& infoDictionary = {});

    // The saved confirmation of the recording with `sessionID`, once the
    // capture service is idle: as above, or for a recording that was not
    // kept locally, when the core's receipt attests that the host finalized
    // it completely and cleanly.
    static std::optional<RecordingOverlayState> savedConfirmation(
        const capture_state::CaptureSnapshot& snapshot, std::string_view sessionID,
        const std::optional<support::InformationDictionary>& infoDictionary = {});

    // Whether this confirmation is still about the snapshot's last recording.
    bool isSavedConfirmationCurrent(const capture_state::CaptureSnapshot& snapshot) const;

    bool isVisible() const;
    bool isStarting() const;

    friend bool operator==(const RecordingOverlayState&, const RecordingOverlayState&) = default;
};

// The pill's actions as the control bridge executes them: the panel's
// actions, case for case, with the same consent attempt identifiers.
struct RecordingOverlayAction {
    using CancelConsent = overlay::SharedRecordingOverlayAction::CancelConsent;
    using ConfirmConsent = overlay::SharedRecordingOverlayAction::ConfirmConsent;
    using Pause = overlay::SharedRecordingOverlayAction::Pause;
    using Resume = overlay::SharedRecordingOverlayAction::Resume;
    using Stop = overlay::SharedRecordingOverlayAction::Stop;
    using DismissAttention = overlay::SharedRecordingOverlayAction::DismissAttention;
    using DismissActivityWarning = overlay::SharedRecordingOverlayAction::DismissActivityWarning;
    using ContinueRecording = overlay::SharedRecordingOverlayAction::ContinueRecording;
    using Case = overlay::SharedRecordingOverlayAction::Case;

    Case value;

    static RecordingOverlayAction from(const overlay::SharedRecordingOverlayAction& action) { return {action.value}; }

    friend bool operator==(const RecordingOverlayAction&, const RecordingOverlayAction&) = default;
};

}  // namespace norvalis::app::overlay_presenting
