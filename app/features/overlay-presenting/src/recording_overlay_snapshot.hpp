/*
 * Derives one overlay state from one capture snapshot, without keeping anything between calls. The
 * builder first settles the facts about the last recording, then chooses the status word to show,
 * and then fills in the title, levels, permissions and warnings. Two status words are in play: the
 * snapshot's own word drives the permission flags and the audio source warning, while the recovery
 * diagnostics follow the word chosen for display. The two differ for storage stops, failed
 * automatic stops and saved audio that is not yet bound, so swapping one for the other changes
 * behaviour.
 */
#pragma once

// How the recording overlay model is built from a capture snapshot; the
// information dictionary gives the title when neither the meeting nor the
// last recording has one.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/core_bridge/audio_source_policy.hpp"
#include "norvalis/app/overlay_presenting/recording_overlay_state.hpp"

namespace norvalis::app::overlay_presenting::recording_overlay_snapshot {

using support::rawValue;

using AudioSourceWarningKind = core_bridge::velmora_norvalis_core_bridge::AudioSourceWarningKind;
using ConsentCountdownSnapshot = core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot;

// Mixed audio at or above this many bytes is more than a recording may
// upload, so a recording paused there cannot resume.
inline constexpr std::int64_t resumeCeilingBytes = 1072693226;

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words);
// Within 0...1; not a number and negative levels read as silence.
double clampedActivityLevel(double level);
// Callers pass the displayed status: an idle snapshot shown as "stopping" still gets the
// finalizing diagnostics.
std::optional<overlay::SharedRecordingOverlayDiagnostics> diagnosticsForStatus(
    std::string_view status, const support::InformationDictionary& dictionary);
std::string fallbackTitle(const support::InformationDictionary& dictionary);
std::optional<std::string> audioSourceWarningText(std::string_view status, std::optional<AudioSourceWarningKind> kind);
// "Disk full: recording stopped, 0:19 kept" (h:mm:ss from an hour on).
std::string storageStopText(const capture_state::CaptureStorageStop& stop);

// The capture service's heard lanes in the overlay's waveform words.
constexpr overlay::SharedRecordingWaveformSource overlayWaveformSource(capture_state::CaptureWaveformSource source) {
    switch (source) {
        case capture_state::CaptureWaveformSource::microphone:
            return overlay::SharedRecordingWaveformSource::microphone;
        case capture_state::CaptureWaveformSource::systemAudio:
            return overlay::SharedRecordingWaveformSource::systemAudio;
        case capture_state::CaptureWaveformSource::both: return overlay::SharedRecordingWaveformSource::both;
        // Silent leaves the switch and shares the final return, so a value outside the enumerators
        // also reads as silent.
        case capture_state::CaptureWaveformSource::silent: break;
    }
    return overlay::SharedRecordingWaveformSource::silent;
}

// What the snapshot says about the last recording's audio and upload.
struct LastRecordingFacts {
    // Holds when both the byte count and the duration are above zero; one without the other counts
    // as no audio.
    bool hasAudio = false;
    bool savedAudio = false;
    bool uploadConfirmed = false;
    // Implies both `savedAudio` and a `completionKey`.
    bool durablyBound = false;
    // The last recording's upload intent ID, set once the upload record names the same intent and
    // the audio is saved locally or completed by the host.
    std::optional<std::string> completionKey;
};

LastRecordingFacts lastRecordingFacts(const capture_state::CaptureSnapshot& snapshot);

inline RecordingOverlayState overlayStateFromSnapshot(const capture_state::CaptureSnapshot& snapshot,
                                                      const support::InformationDictionary& dictionary,
                                                      const std::optional<std::string>& automaticStopSessionID) {
    const std::string_view snapshotStatus = rawValue(snapshot.status);
    const LastRecordingFacts facts = lastRecordingFacts(snapshot);
    // Both session IDs must be present and equal. A failed finalization of any other session stays
    // an ordinary failure that asks for recovery.
    const bool autoStopFailure = snapshotStatus == "finalization-failed" && automaticStopSessionID &&
                                 snapshot.sessionID && *snapshot.sessionID == *automaticStopSessionID;

    const bool storageStop = snapshotStatus == "idle" && snapshot.storageStop.has_value();
    RecordingOverlayState state;
    // Tested first because an idle snapshot can also carry saved, unbound audio; the storage stop
    // then wins over "stopping".
    if (storageStop) {
        state.status = "storage-exhausted";
        state.storageStopText = storageStopText(*snapshot.storageStop);
    } else if (autoStopFailure || (snapshotStatus == "idle" && facts.savedAudio && !facts.durablyBound)) {
        // Idle with locally saved audio keeps reading as "stopping" until the upload has a durable
        // binding. A failed automatic stop reads the same way, with stopping and recovery both
        // switched off below.
        state.status = "stopping";
    } else {
        state.status = std::string(snapshotStatus);
    }

    if (snapshot.meetingTitle) {
        state.title = *snapshot.meetingTitle;
    } else if (snapshot.lastRecording && snapshot.lastRecording->title) {
        state.title = *snapshot.lastRecording->title;
    } else {
        state.title = fallbackTitle(dictionary);
    }

    state.mixedBytes = snapshot.mixedBytes;
    state.activityLevel = clampedActivityLevel(snapshot.activityLevel);
    state.waveformSource = overlayWaveformSource(snapshot.waveformSource);
    state.canPause = snapshotStatus == "recording";
    // The ceiling itself is refused: 1072693225 bytes can resume, 1072693226 cannot.
    state.canResume = snapshotStatus == "paused" && snapshot.mixedBytes < resumeCeilingBytes;
    state.canStop = isOneOf(snapshotStatus, {"recording", "pausing", "paused", "resuming", "finalization-failed"}) &&
                    !autoStopFailure;
    state.completionKey = facts.completionKey;
    // Audio that exists holds back dismissal until it is durably bound or its upload is confirmed;
    // a last recording without audio can be dismissed at once.
    state.canDismissAfterStop = snapshotStatus == "idle" && snapshot.lastRecording &&
                                (!facts.hasAudio || facts.durablyBound || facts.uploadConfirmed);
    state.requiresStopRecovery = snapshotStatus == "finalization-failed" && !autoStopFailure;
    if (snapshotStatus == "paused") state.pauseReason = snapshot.pauseReason;
    if (snapshotStatus == "recording") {
        state.activityWarning = snapshot.activityWarning;
        state.inactivityRemainingSeconds = snapshot.inactivityRemainingSeconds;
    }
    state.audioSourceWarning = audioSourceWarningText(snapshotStatus, snapshot.audioSourceWarningKind);
    state.exitReminderEpisodeID = snapshot.exitReminderEpisodeID;
    // Reads `state.status`, so this must come after the status has been chosen above.
    state.recoveryDiagnostics = diagnosticsForStatus(state.status, dictionary);
    state.consentCountdown = snapshot.consentCountdown;
    return state;
}

}  // namespace norvalis::app::overlay_presenting::recording_overlay_snapshot
