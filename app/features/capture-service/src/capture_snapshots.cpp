/*
 * Builds one snapshot by copying values out of the topics' own state, without changing any of
 * them. `ofOwnState` gathers everything except the client policy, and `current` adds that on top.
 * Neither suspends, so on the actor the copied fields belong to the same moment.
 */
#include "capture_snapshots.hpp"

namespace norvalis::app::capture_service {

capture_state::CaptureSnapshot Snapshots::ofOwnState() const {
    const Sources& in = sources_;
    capture_state::CaptureSnapshot s;
    s.status = in.state.status;
    s.message = in.state.message;
    const auto& lastRecording = in.uploads.lastRecording();
    s.lastRecording = lastRecording;
    // The state keeps a storage stop until the next recording starts, but it is shown only while
    // idle, so another status never appears beside it.
    if (in.state.status == recording_contract::RecordingNativeStatus::idle) s.storageStop = in.state.storageStop;
    s.upload = in.uploads.status();
    s.uploadObservationAvailable = in.uploads.observationAvailable();
    s.startupRecovery = in.recovery.startup();
    s.databaseTooNew = in.recovery.databaseTooNew();
    s.sessionID = in.state.sessionID;
    s.calendarReminderOccurrenceID = in.identity.calendarReminderOccurrenceID;
    s.meetingID = in.identity.meetingID;
    s.meetingTitle = in.identity.meetingTitle;
    s.startedAt = in.identity.startedAt;
    in.audio.fill(s);
    s.consentCountdown = in.consent.countdown;
    in.activity.fill(s);
    if (lastRecording) {
        s.lastAudioSavedLocally = lastRecording->savedLocally;
        s.lastAudioBytes = lastRecording->audioBytes;
        s.lastAudioDurationMs = lastRecording->audioDurationMs;
    }
    // Once shutdown or an update hand-off began no start is admitted.
    s.admissionFenced = in.state.shutdownRequested || in.state.updateHandoffClaimed;
    return s;
}

capture_state::CaptureSnapshot Snapshots::current() const {
    capture_state::CaptureSnapshot s = ofOwnState();
    // An empty function would throw when called, so the snapshot then keeps its default policy.
    if (sources_.clientPolicy) s.clientPolicy = sources_.clientPolicy();
    return s;
}

}  // namespace norvalis::app::capture_service
