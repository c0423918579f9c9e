/*
 * Builds the overlay's state from one capture snapshot. Small readers fetch the facts that a
 * snapshot type may lack and are resolved at compile time, so one builder serves different
 * snapshot types. The builder first works out the last recording's facts and whether an automatic
 * stop failed, then picks the shown status, and then derives the title, the allowed actions and
 * the warnings. The actions follow the snapshot's own status, while the diagnostics follow the
 * shown status, which can differ.
 */
#pragma once

// How the recording overlay model is built from a capture snapshot, written
// once over the snapshot's type: the capture snapshot publishes some of the
// live facts the pill shows (meeting title, level, waveform source, exit
// reminder episode, inactivity countdown, audio-source warning, typed
// consent countdown) only once the capture service provides them, and
// until a snapshot type has one of these members the fact reads as absent.
// The tests build the model from a snapshot that carries all of them.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "norvalis/app/audio_source_policy.hpp"
#include "norvalis/app/recording_overlay_state.hpp"

namespace norvalis::app::recording_overlay_snapshot {

using AudioSourceWarningKind = VelmoraNorvalisCoreBridge::AudioSourceWarningKind;
using ConsentCountdownSnapshot = VelmoraNorvalisCoreBridge::ConsentCountdownSnapshot;

// Mixed audio at or above this many bytes is more than a recording may
// upload, so a recording paused there cannot resume.
inline constexpr std::int64_t resumeCeilingBytes = 1072693226;

template <class Snapshot>
std::optional<std::string> snapshotMeetingTitle(const Snapshot& snapshot) {
    // The test is made on the type at compile time. A member that exists but does not convert to
    // an optional string also reads as absent instead of failing the build.
    if constexpr (requires { { snapshot.meetingTitle } -> std::convertible_to<std::optional<std::string>>; }) {
        return snapshot.meetingTitle;
    } else {
        return std::nullopt;
    }
}

template <class Snapshot>
SharedRecordingWaveformSource snapshotWaveformSource(const Snapshot& snapshot) {
    if constexpr (requires { { snapshot.waveformSource } -> std::convertible_to<SharedRecordingWaveformSource>; }) {
        return snapshot.waveformSource;
    } else {
        // Without the member the source is silent, so the overlay state gets a definite value and
        // not an empty optional.
        return SharedRecordingWaveformSource::silent;
    }
}

template <class Snapshot>
std::optional<std::string> snapshotExitReminderEpisodeID(const Snapshot& snapshot) {
    if constexpr (requires {
                      { snapshot.exitReminderEpisodeID } -> std::convertible_to<std::optional<std::string>>;
                  }) {
        return snapshot.exitReminderEpisodeID;
    } else {
        return std::nullopt;
    }
}

template <class Snapshot>
std::optional<std::int64_t> snapshotInactivityRemainingSeconds(const Snapshot& snapshot) {
    if constexpr (requires {
                      { snapshot.inactivityRemainingSeconds } -> std::convertible_to<std::optional<std::int64_t>>;
                  }) {
        return snapshot.inactivityRemainingSeconds;
    } else {
        return std::nullopt;
    }
}

template <class Snapshot>
std::optional<AudioSourceWarningKind> snapshotAudioSourceWarningKind(const Snapshot& snapshot) {
    if constexpr (requires {
                      { snapshot.audioSourceWarningKind } -> std::convertible_to<std::optional<AudioSourceWarningKind>>;
                  }) {
        return snapshot.audioSourceWarningKind;
    } else {
        return std::nullopt;
    }
}

template <class Snapshot>
std::optional<ConsentCountdownSnapshot> snapshotConsentCountdown(const Snapshot& snapshot) {
    // The member's type is named outside a requires expression, so every snapshot type needs a
    // consentCountdown member. Only an optional of exactly ConsentCountdownSnapshot is passed on,
    // const and references aside; another type reads as absent, even one that would convert.
    if constexpr (std::same_as<std::remove_cvref_t<decltype(snapshot.consentCountdown)>,
                               std::optional<ConsentCountdownSnapshot>>) {
        return snapshot.consentCountdown;
    } else {
        return std::nullopt;
    }
}

template <class Snapshot>
double snapshotActivityLevel(const Snapshot& snapshot) {
    if constexpr (requires { { snapshot.activityLevel } -> std::convertible_to<double>; }) {
        return snapshot.activityLevel;
    } else {
        return 0;
    }
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words);
// Within 0...1; not a number and negative levels read as silence.
double clampedActivityLevel(double level);
std::optional<SharedRecordingOverlayDiagnostics> diagnosticsForStatus(std::string_view status,
                                                                      const InformationDictionary& dictionary);
std::string fallbackTitle(const InformationDictionary& dictionary);
std::optional<std::string> audioSourceWarningText(std::string_view status,
                                                  std::optional<AudioSourceWarningKind> kind);

// What the snapshot says about the last recording's audio and upload.
struct LastRecordingFacts {
    bool hasAudio = false;
    bool savedAudio = false;
    bool uploadConfirmed = false;
    // While this is false, an idle snapshot with saved audio is still shown as stopping.
    bool durablyBound = false;
    std::optional<std::string> completionKey;
};

LastRecordingFacts lastRecordingFacts(const CaptureSnapshot& snapshot);

template <class Snapshot>
RecordingOverlayState overlayStateFromSnapshot(const Snapshot& snapshot, const InformationDictionary& dictionary,
                                               const std::optional<std::string>& automaticStopSessionID) {
    const std::string_view snapshotStatus = rawValue(snapshot.status);
    const LastRecordingFacts facts = lastRecordingFacts(snapshot);
    // True only when the failed session is the very one that was stopped automatically. With no
    // automatic stop id, or no session id in the snapshot, the failure counts as an ordinary one
    // and is shown as such.
    const bool autoStopFailure = snapshotStatus == "finalization-failed" && automaticStopSessionID &&
                                 snapshot.sessionID && *snapshot.sessionID == *automaticStopSessionID;

    RecordingOverlayState state;
    // Example: an idle snapshot with savedAudio true and durablyBound false shows "stopping", and
    // once durablyBound is true it shows "idle". A failed automatic stop is shown as "stopping"
    // too.
    if (autoStopFailure || (snapshotStatus == "idle" && facts.savedAudio && !facts.durablyBound)) {
        state.status = "stopping";
    } else {
        state.status = std::string(snapshotStatus);
    }

    // Only presence is tested, so an empty meeting title still wins over the last recording's
    // title. The dictionary's title is used when both are absent.
    if (auto meetingTitle = snapshotMeetingTitle(snapshot)) {
        state.title = std::move(*meetingTitle);
    } else if (snapshot.lastRecording && snapshot.lastRecording->title) {
        state.title = *snapshot.lastRecording->title;
    } else {
        state.title = fallbackTitle(dictionary);
    }

    state.mixedBytes = snapshot.mixedBytes;
    state.activityLevel = clampedActivityLevel(snapshotActivityLevel(snapshot));
    state.waveformSource = snapshotWaveformSource(snapshot);
    state.canPause = snapshotStatus == "recording";
    // The ceiling itself is excluded: paused at 1072693225 bytes can resume, at 1072693226 it
    // cannot.
    state.canResume = snapshotStatus == "paused" && snapshot.mixedBytes < resumeCeilingBytes;
    // A failed finalization can be stopped again, unless it came from the automatic stop, which
    // offers neither this nor the stop recovery below.
    state.canStop =
        isOneOf(snapshotStatus, {"recording", "pausing", "paused", "resuming", "finalization-failed"}) &&
        !autoStopFailure;
    state.completionKey = facts.completionKey;
    // The last recording can be dismissed when it has no audio to keep, or when its audio is
    // durably bound or its upload confirmed. This can hold while the shown status is "stopping":
    // idle with saved audio that is confirmed but not bound gives both.
    state.canDismissAfterStop = snapshotStatus == "idle" && snapshot.lastRecording &&
                                (!facts.hasAudio || facts.durablyBound || facts.uploadConfirmed);
    state.requiresStopRecovery = snapshotStatus == "finalization-failed" && !autoStopFailure;
    // Outside the paused status the state keeps its default pause reason, so a reason still
    // present in the snapshot is not shown. The recording-only warnings below work the same way.
    if (snapshotStatus == "paused") state.pauseReason = snapshot.pauseReason;
    if (snapshotStatus == "recording") {
        state.activityWarning = snapshot.activityWarning;
        state.inactivityRemainingSeconds = snapshotInactivityRemainingSeconds(snapshot);
    }
    state.audioSourceWarning = audioSourceWarningText(snapshotStatus, snapshotAudioSourceWarningKind(snapshot));
    state.exitReminderEpisodeID = snapshotExitReminderEpisodeID(snapshot);
    // Uses the shown status, so it has to come after the choice above. A failed automatic stop is
    // looked up as "stopping", not as "finalization-failed".
    state.recoveryDiagnostics = diagnosticsForStatus(state.status, dictionary);
    state.consentCountdown = snapshotConsentCountdown(snapshot);
    return state;
}

}  // namespace norvalis::app::recording_overlay_snapshot
