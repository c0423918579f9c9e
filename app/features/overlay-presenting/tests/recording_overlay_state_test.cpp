// The recording overlay model from capture snapshots built as values, with
// the information dictionary given by each test.

#include "norvalis/app/overlay_presenting/recording_overlay_state.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/feature_flags/validated_semantic_version.hpp"
#include "norvalis/app/overlay/overlay_texts.hpp"
#include "recording_overlay_snapshot.hpp"

namespace {

using namespace norvalis::app;
using norvalis::app::support::rawValue;
using Status = recording_contract::RecordingNativeStatus;
using Recovery = overlay::SharedRecordingOverlayRecoveryPhase;

// The bundle entries behind the expected "1.2.3" and "Build 45" in the diagnostics text. Tests
// about the entries themselves pass their own dictionary instead, so changing a value here breaks
// the literal texts in the save-failure and disk-independent diagnostics checks.
const support::InformationDictionary releaseDictionary = {
    {"CFBundleIdentifier", "com.tavlin.velmora-norvalis"},
    {"VelmoraNorvalisVersion", "1.2.3"},
    {"CFBundleVersion", "45"},
};

// finishedRecording and the automatic-stop test use this session as the matching one.
constexpr const char* sessionA = "session-0123abcd-0123-4567-89ab-0123456789ab";
// Stands for a different session wherever a comparison by identifier has to fail.
constexpr const char* sessionB = "session-4567abcd-0123-4567-89ab-0123456789ab";

// Fields other than the status stay at their defaults, so a test shows by its own assignments
// which facts its result depends on.
capture_state::CaptureSnapshot snapshotWith(Status status) {
    capture_state::CaptureSnapshot snapshot;
    snapshot.status = status;
    return snapshot;
}

// An idle snapshot whose last recording has audio (1 byte, 1 ms) and an
// upload record of the same intent.
capture_state::CaptureSnapshot finishedRecording(bool savedLocally, bool streamingCompleted,
                                                 capture_state::CaptureUploadPhase phase, bool durableBinding,
                                                 bool revoked = false) {
    // The receipt and the upload record are built as a matching pair. snapshot.sessionID stays
    // unset, because the session belongs to the finished receipt; setting it later is how a test
    // says that another session is still running.
    capture_state::CaptureSnapshot snapshot = snapshotWith(Status::idle);
    capture_state::CaptureRecordingReceipt last;
    last.uploadIntentID = "intent-1";
    last.title = "Design review";
    last.sessionID = sessionA;
    last.savedLocally = savedLocally;
    last.audioBytes = 1;
    last.audioDurationMs = 1;
    last.streamingCompleted = streamingCompleted;
    snapshot.lastRecording = last;
    capture_state::CaptureLastRecordingUpload upload;
    upload.intentID = "intent-1";
    upload.phase = phase;
    // The binding matters together with savedLocally: with both true the recording can be
    // confirmed as saved, with savedLocally alone the overlay still reads "stopping".
    upload.hasDurableArtifactBinding = durableBinding;
    upload.isCompletionScopeRevoked = revoked;
    snapshot.upload.lastRecordingUpload = upload;
    return snapshot;
}

// automaticStop names the session that was stopped automatically. It has an effect when it equals
// the snapshot's own session and the save failed; leaving it out means there was no such stop.
overlay_presenting::RecordingOverlayState overlayFrom(const capture_state::CaptureSnapshot& snapshot,
                                                      const std::optional<std::string>& automaticStop = std::nullopt) {
    return overlay_presenting::RecordingOverlayState::fromCaptureSnapshot(snapshot, releaseDictionary, automaticStop);
}

// The ceiling is inclusive: at 1072693226 bytes resuming is refused, and one byte less allows it.
// Both halves use the same snapshot and change just the byte count, so the differing text follows
// from canResume and not from the pause reason.
TEST(RecordingOverlayModel, PausedAtAndBelowTheResumeCeiling) {
    capture_state::CaptureSnapshot snapshot = snapshotWith(Status::paused);
    snapshot.pauseReason = "inactivity";
    // Set although the status is paused, to show further down that the overlay drops it.
    snapshot.activityWarning = "no-meaningful-audio";

    snapshot.mixedBytes = 1072693226;
    overlay_presenting::RecordingOverlayState atLimit = overlayFrom(snapshot);
    EXPECT_EQ(atLimit.status, "paused");
    // Reaching the ceiling takes away resuming but not stopping, which leaves the user a way to
    // save the note. Pausing is refused because the recording is paused already.
    EXPECT_FALSE(atLimit.canResume);
    EXPECT_FALSE(atLimit.canPause);
    EXPECT_TRUE(atLimit.canStop);
    EXPECT_TRUE(atLimit.isVisible());
    // 48000 bytes of mixed audio a second.
    EXPECT_EQ(atLimit.mixedBytes / 48000, 22347);
    EXPECT_EQ(atLimit.pauseReason, "inactivity");
    EXPECT_EQ(atLimit.activityWarning, std::nullopt);
    // The reason is still "inactivity" here, yet the text speaks of the limit: canResume being
    // false outranks the stored reason when the wording is chosen.
    EXPECT_EQ(overlay::SharedRecordingOverlayText::pausedStatus(atLimit.pauseReason, atLimit.canResume),
              "Recording limit reached");
    EXPECT_EQ(overlay::SharedRecordingOverlayText::pausedDetail(atLimit.pauseReason, atLimit.canResume),
              "Recording paused at the maximum uploadable audio size. Stop and save to finish this note.");

    // One byte under the ceiling, so the pause reason decides the wording again.
    snapshot.mixedBytes = 1072693225;
    overlay_presenting::RecordingOverlayState below = overlayFrom(snapshot);
    EXPECT_TRUE(below.canResume);
    EXPECT_EQ(overlay::SharedRecordingOverlayText::pausedStatus(below.pauseReason, below.canResume),
              "Paused after 30 min without audio");
}

// Both the pause reason and the activity warning are present in the snapshot throughout. The
// status alone picks which one reaches the overlay, so a leftover from an earlier phase cannot
// show in the wrong one.
TEST(RecordingOverlayModel, WarningsBelongToRecordingAndPauseReasonsToPaused) {
    capture_state::CaptureSnapshot snapshot = snapshotWith(Status::recording);
    snapshot.pauseReason = "manual";
    snapshot.activityWarning = "inactivity-stop-soon";
    snapshot.mixedBytes = 96000;
    overlay_presenting::RecordingOverlayState recording = overlayFrom(snapshot);
    EXPECT_EQ(recording.activityWarning, "inactivity-stop-soon");
    EXPECT_EQ(recording.pauseReason, std::nullopt);
    EXPECT_TRUE(recording.canPause);
    EXPECT_FALSE(recording.canResume);
    EXPECT_TRUE(recording.canStop);
    // Diagnostics belong to starting, saving and failed saving; a healthy running recording
    // carries none.
    EXPECT_EQ(recording.recoveryDiagnostics, std::nullopt);

    // Just the status changes, so the warning that was shown a moment ago must vanish and the
    // reason that was held back must appear.
    snapshot.status = Status::paused;
    overlay_presenting::RecordingOverlayState paused = overlayFrom(snapshot);
    EXPECT_EQ(paused.activityWarning, std::nullopt);
    // No remaining time was set in this snapshot. LiveFactsOfTheSnapshot repeats the check with 42
    // seconds present, where the value really has to be dropped.
    EXPECT_EQ(paused.inactivityRemainingSeconds, std::nullopt);
    EXPECT_EQ(paused.pauseReason, "manual");
}

// Calls overlayStateFromSnapshot directly instead of going through the class's fromCaptureSnapshot
// as overlayFrom does, and passes no automatic stop. The tests of live values such as level,
// waveform and countdown use it.
overlay_presenting::RecordingOverlayState overlayFromLive(const capture_state::CaptureSnapshot& snapshot) {
    return overlay_presenting::recording_overlay_snapshot::overlayStateFromSnapshot(snapshot, releaseDictionary,
                                                                                    std::nullopt);
}

// The level must be a number from 0 to 1 whatever the snapshot holds: -0.5 and negative infinity
// become 0, 7 becomes 1, and the end value 1 passes unchanged.
TEST(RecordingOverlayModel, ActivityLevelIsHeldWithinZeroAndOne) {
    struct Row {
        double level;
        double expected;
    };
    // NaN needs a rule of its own, since comparisons with it are false and a plain clamp would let
    // it through. It would also fail the check below, because NaN does not equal even itself; the
    // expected result is a plain 0.
    const std::vector<Row> rows{{-0.5, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {0.4, 0.4}, {7, 1},
                                {1, 1},    {-std::numeric_limits<double>::infinity(), 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        capture_state::CaptureSnapshot snapshot;
        snapshot.status = Status::recording;
        snapshot.activityLevel = row.level;
        // The comparison is exact, so 0.4 has to arrive without rounding or a detour through a
        // narrower type.
        EXPECT_EQ(overlayFromLive(snapshot).activityLevel, row.expected);
    }
}

// The capture side and the overlay side have separate enums. The table pairs them by name, so
// reordering one of them cannot silently turn a microphone waveform into a system audio one.
TEST(RecordingOverlayModel, HeardLanesBecomeTheWaveformOfTheSameLanes) {
    const struct {
        capture_state::CaptureWaveformSource heard;
        overlay::SharedRecordingWaveformSource drawn;
    } rows[] = {
        {capture_state::CaptureWaveformSource::silent, overlay::SharedRecordingWaveformSource::silent},
        {capture_state::CaptureWaveformSource::microphone, overlay::SharedRecordingWaveformSource::microphone},
        {capture_state::CaptureWaveformSource::systemAudio, overlay::SharedRecordingWaveformSource::systemAudio},
        {capture_state::CaptureWaveformSource::both, overlay::SharedRecordingWaveformSource::both},
    };
    for (const auto& row : rows) {
        capture_state::CaptureSnapshot snapshot;
        snapshot.status = Status::recording;
        snapshot.waveformSource = row.heard;
        // The streamed number identifies the failing row by the value of its capture enum.
        EXPECT_EQ(overlayFromLive(snapshot).waveformSource, row.drawn) << static_cast<int>(row.heard);
    }
}

TEST(RecordingOverlayModel, LiveFactsOfTheSnapshot) {
    using Kind = core_bridge::velmora_norvalis_core_bridge::AudioSourceWarningKind;
    capture_state::CaptureSnapshot snapshot;
    snapshot.status = Status::recording;
    // Present but empty. Together with the older recording's title set next, this makes two
    // candidates compete for the overlay title.
    snapshot.meetingTitle = "";
    // The receipt has to exist before its title is written, because writing through an empty
    // optional is undefined behaviour.
    snapshot.lastRecording = capture_state::CaptureRecordingReceipt{};
    snapshot.lastRecording->title = "Older meeting";
    snapshot.waveformSource = capture_state::CaptureWaveformSource::systemAudio;
    snapshot.exitReminderEpisodeID = "0A0B0C0D-0E0F-4011-8213-141516171819";
    snapshot.inactivityRemainingSeconds = 42;
    snapshot.activityWarning = "inactivity-stop-soon";
    snapshot.audioSourceWarningKind = Kind::missingMicrophone;
    // The countdown is expected to come out equal to what went in, so the test compares it with
    // the snapshot's copy and not with figures of its own.
    snapshot.consentCountdown = core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot{
        9, 5, 1200, core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot::Phase::countingDown};

    const overlay_presenting::RecordingOverlayState recording = overlayFromLive(snapshot);
    // The meeting title wins even when empty.
    EXPECT_EQ(recording.title, "");
    EXPECT_EQ(recording.waveformSource, overlay::SharedRecordingWaveformSource::systemAudio);
    EXPECT_EQ(recording.exitReminderEpisodeID, snapshot.exitReminderEpisodeID);
    EXPECT_EQ(recording.inactivityRemainingSeconds, 42);
    EXPECT_EQ(recording.activityWarning, "inactivity-stop-soon");
    EXPECT_EQ(recording.audioSourceWarning, "No microphone audio");
    EXPECT_EQ(recording.consentCountdown, snapshot.consentCountdown);

    // The same snapshot is paused without clearing anything. The remaining seconds and the warning
    // go away with the recording status, while the exit reminder episode survives the pause.
    snapshot.status = Status::paused;
    snapshot.pauseReason = "manual";
    const overlay_presenting::RecordingOverlayState paused = overlayFromLive(snapshot);
    EXPECT_EQ(paused.inactivityRemainingSeconds, std::nullopt);
    EXPECT_EQ(paused.activityWarning, std::nullopt);
    EXPECT_EQ(paused.pauseReason, "manual");
    EXPECT_EQ(paused.exitReminderEpisodeID, snapshot.exitReminderEpisodeID);

    struct Row {
        Status status;
        std::optional<Kind> kind;
        std::optional<std::string> warning;
    };
    // A source warning needs both a kind and a status with a capture under way or being saved. The
    // last two rows carry a kind but are idle or ready, so nothing may be shown; the recording row
    // has the right status but no kind.
    const std::vector<Row> rows{
        {Status::preparing, Kind::missingOutput, "No system audio"},
        {Status::stopping, Kind::missingMicrophone, "No microphone audio"},
        {Status::finalizationFailed, Kind::missingOutput, "No system audio"},
        {Status::recording, std::nullopt, std::nullopt},
        {Status::idle, Kind::missingMicrophone, std::nullopt},
        {Status::ready, Kind::missingOutput, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.status)));
        // Status and kind are overwritten on each pass, so no row inherits them from the one
        // before. The remaining fields keep the values set above.
        snapshot.status = row.status;
        snapshot.audioSourceWarningKind = row.kind;
        EXPECT_EQ(overlayFromLive(snapshot).audioSourceWarning, row.warning);
    }
}

// A failed save is presented in two ways. If the automatically stopped session is the snapshot's
// session, the overlay goes on saying that the recording is being saved; otherwise it asks the
// user to press Stop again.
TEST(RecordingOverlayModel, AFailedSaveNeedsTheUserUnlessTheBridgeStoppedTheRecording) {
    capture_state::CaptureSnapshot snapshot = snapshotWith(Status::finalizationFailed);
    snapshot.sessionID = sessionA;

    // Identifiers match, so the status is rewritten from "finalization-failed" to "stopping" and
    // the Stop control is withheld, although the snapshot itself reports the failure.
    const overlay_presenting::RecordingOverlayState automatic = overlayFrom(snapshot, sessionA);
    EXPECT_EQ(automatic.status, "stopping");
    EXPECT_FALSE(automatic.requiresStopRecovery);
    EXPECT_FALSE(automatic.canStop);
    EXPECT_TRUE(automatic.isVisible());
    // A fatal check, because the lines after it dereference the optional.
    ASSERT_TRUE(automatic.recoveryDiagnostics.has_value());
    EXPECT_EQ(automatic.recoveryDiagnostics->phase, Recovery::finalizing);
    EXPECT_EQ(automatic.recoveryDiagnostics->detail, "Recording is being saved.");

    // A stop recorded for a different session and no automatic stop at all must give the same
    // result: the failure is the user's to resolve.
    for (const std::optional<std::string>& other :
         {std::optional<std::string>(sessionB), std::optional<std::string>()}) {
        SCOPED_TRACE(other.value_or("no automatic stop"));
        const overlay_presenting::RecordingOverlayState attention = overlayFrom(snapshot, other);
        EXPECT_EQ(attention.status, "finalization-failed");
        EXPECT_TRUE(attention.requiresStopRecovery);
        EXPECT_TRUE(attention.canStop);
        EXPECT_TRUE(attention.isVisible());
        ASSERT_TRUE(attention.recoveryDiagnostics.has_value());
        // Checks the assembled text as a whole: version and build come from releaseDictionary, the
        // remaining lines from the failure phase. The line order and the breaks between them are
        // part of what is compared.
        EXPECT_EQ(attention.recoveryDiagnostics->displayText(),
                  "Velmora Norvalis 1.2.3\nBuild 45\nRecording: Save failed\n"
                  "Recording could not be saved. Select Stop to try again.\n"
                  "User action required; retry saving the current recording.");
    }

    // Without a session identifier in the snapshot nothing ties the failure
    // to the automatic stop.
    snapshot.sessionID.reset();
    // The automatic stop still names a session, but the snapshot has none to compare it with, so
    // the failure is treated as needing the user.
    EXPECT_TRUE(overlayFrom(snapshot, sessionA).requiresStopRecovery);
}

// A recording the disk stopped is shown once idle, saying why and how much
// was kept, with nothing to do but close it; the panel shows that line.
TEST(RecordingOverlayModel, ARecordingTheDiskStoppedSaysWhyAndHowMuchWasKept) {
    struct Case {
        const char* reason;
        std::int64_t keptMs;
        const char* shown;
    };
    // Kept time is cut down to whole seconds, not rounded: 19,600 ms gives 0:19 and 400 ms gives
    // 0:00. Hours appear once needed: 3,725,000 ms is 3725 s, that is 1 h, 2 min and 5 s, shown as
    // 1:02:05.
    const Case cases[] = {
        {"disk-full", 19'600, "Disk full: recording stopped, 0:19 kept"},
        {"disk-quota", 3'725'000, "Disk quota used up: recording stopped, 1:02:05 kept"},
        {"disk-error", 400, "Disk error: recording stopped, 0:00 kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Neither saved locally nor completely streamed, so the receipt offers no saved
        // confirmation that could compete with the disk message.
        capture_state::CaptureSnapshot snapshot =
            finishedRecording(false, false, capture_state::CaptureUploadPhase::queued, false);
        // The stop carries the same session as the last recording's receipt.
        snapshot.storageStop = capture_state::CaptureStorageStop{c.reason, c.keptMs, sessionA};
        const overlay_presenting::RecordingOverlayState state = overlayFrom(snapshot, std::nullopt);
        EXPECT_EQ(state.status, "storage-exhausted");
        EXPECT_EQ(state.storageStopText, c.shown);
        EXPECT_TRUE(state.isVisible());
        // The recording is already over, so there is nothing left to stop and no save to retry,
        // even though the overlay stays visible.
        EXPECT_FALSE(state.canStop);
        EXPECT_FALSE(state.requiresStopRecovery);
        // The panel state is put together by hand to show that the attention phase prints the
        // given text unchanged, without adding wording of its own.
        overlay::SharedRecordingOverlayState panel;
        panel.phase = overlay::SharedRecordingOverlayPhase::attention;
        panel.attentionText = state.storageStopText;
        EXPECT_EQ(overlay::SharedRecordingOverlayText::status(panel), c.shown);
    }
    // The next recording's snapshot shows that recording.
    capture_state::CaptureSnapshot recording = snapshotWith(Status::recording);
    // The earlier stop is still in the snapshot, but a running recording takes precedence over it.
    recording.storageStop = capture_state::CaptureStorageStop{"disk-full", 19'600, sessionA};
    EXPECT_EQ(overlayFrom(recording, std::nullopt).status, "recording");
}

// Follows finished recordings through two routes to a confirmation. A local copy needs a durable
// binding for the same intent; a stream needs to be complete, uploaded and not revoked. The
// status, completion key and dismissal flag are checked beside the confirmation because they can
// differ: a saved but unbound recording has a key and still reads "stopping".
TEST(RecordingOverlayModel, FinishedRecordingsAndWhenThePillMayConfirmThem) {
    struct Row {
        const char* name;
        capture_state::CaptureSnapshot snapshot;
        const char* status;
        std::optional<std::string> completionKey;
        bool canDismiss;
        bool confirmed;
    };
    capture_state::CaptureSnapshot empty =
        finishedRecording(true, false, capture_state::CaptureUploadPhase::queued, true);
    // Would be confirmed if it had audio. With zero bytes there is nothing to save, so the overlay
    // becomes idle and dismissible without a key or a confirmation.
    empty.lastRecording->audioBytes = 0;
    capture_state::CaptureSnapshot noDuration =
        finishedRecording(true, false, capture_state::CaptureUploadPhase::queued, false);
    // Without the zero duration this would be the "stopping" case, as it is saved but not bound.
    // An empty recording therefore does not wait for a binding.
    noDuration.lastRecording->audioDurationMs = 0;
    capture_state::CaptureSnapshot otherIntent =
        finishedRecording(true, false, capture_state::CaptureUploadPhase::queued, true);
    // The upload record is bound, but to a different intent, so it proves nothing about this
    // recording: the overlay keeps waiting in "stopping" and gets no completion key.
    otherIntent.upload.lastRecordingUpload->intentID = "intent-2";
    capture_state::CaptureSnapshot noUpload =
        finishedRecording(false, true, capture_state::CaptureUploadPhase::uploaded, false);
    // The receipt says the stream completed, yet without an upload record there is no proof of
    // delivery and so no confirmation.
    noUpload.upload.lastRecordingUpload.reset();
    const std::vector<Row> rows{
        {"saved locally, not bound", finishedRecording(true, false, capture_state::CaptureUploadPhase::queued, false),
         "stopping", "intent-1", false, false},
        {"saved locally and bound", finishedRecording(true, false, capture_state::CaptureUploadPhase::queued, true),
         "idle", "intent-1", true, true},
        {"streamed and uploaded", finishedRecording(false, true, capture_state::CaptureUploadPhase::uploaded, false),
         "idle", "intent-1", true, true},
        {"streamed, scope revoked",
         finishedRecording(false, true, capture_state::CaptureUploadPhase::uploaded, false, true), "idle", std::nullopt,
         false, false},
        {"streamed, still uploading",
         finishedRecording(false, true, capture_state::CaptureUploadPhase::uploading, false), "idle", std::nullopt,
         false, false},
        {"not streamed completely", finishedRecording(false, false, capture_state::CaptureUploadPhase::uploaded, false),
         "idle", std::nullopt, false, false},
        {"no audio", empty, "idle", std::nullopt, true, false},
        {"no duration", noDuration, "idle", std::nullopt, true, false},
        {"another intent uploaded", otherIntent, "stopping", std::nullopt, false, false},
        {"no upload record", noUpload, "idle", std::nullopt, false, false},
        {"no last recording", snapshotWith(Status::idle), "idle", std::nullopt, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const overlay_presenting::RecordingOverlayState state = overlayFrom(row.snapshot);
        EXPECT_EQ(state.status, row.status);
        EXPECT_EQ(state.completionKey, row.completionKey);
        EXPECT_EQ(state.canDismissAfterStop, row.canDismiss);
        // Among these rows the status is either idle or "stopping", and an idle overlay is hidden.
        // The saved message becomes visible through the confirmation, not through this state.
        EXPECT_EQ(state.isVisible(), state.status == "stopping");
        EXPECT_FALSE(state.canStop);
        const auto confirmation =
            overlay_presenting::RecordingOverlayState::savedConfirmationFromSnapshot(row.snapshot, releaseDictionary);
        // Fatal on a mismatch, which ends the test instead of going on to the remaining rows.
        ASSERT_EQ(confirmation.has_value(), row.confirmed);
        if (confirmation) {
            // The confirmation must equal the ordinary overlay state passed through savedState, so
            // the two ways of producing it cannot drift apart.
            EXPECT_EQ(*confirmation, overlay_presenting::RecordingOverlayState::savedState(state));
            EXPECT_EQ(confirmation->status, "saved");
            EXPECT_EQ(confirmation->completionKey, "intent-1");
            EXPECT_TRUE(confirmation->isVisible());
            EXPECT_TRUE(confirmation->isSavedConfirmationCurrent(row.snapshot));
        }
    }
}

// savedState turns a live state into a plain message. The source is filled with warnings, a level,
// a waveform and a reminder episode so that anything carried over by mistake has a value to be
// noticed by.
TEST(RecordingOverlayModel, SavedStateKeepsOnlyTitleBytesAndKey) {
    capture_state::CaptureSnapshot snapshot;
    snapshot.status = Status::recording;
    // At the 48000 bytes a second used above, this is 10 seconds of audio.
    snapshot.mixedBytes = 480000;
    snapshot.activityLevel = 0.7;
    snapshot.waveformSource = capture_state::CaptureWaveformSource::both;
    snapshot.activityWarning = "recording-limit";
    snapshot.inactivityRemainingSeconds = 12;
    snapshot.exitReminderEpisodeID = "0A0B0C0D-0E0F-4011-8213-141516171819";
    snapshot.audioSourceWarningKind = core_bridge::velmora_norvalis_core_bridge::AudioSourceWarningKind::missingOutput;
    snapshot.meetingTitle = "Planning";
    const overlay_presenting::RecordingOverlayState state = overlayFromLive(snapshot);
    // Makes sure the facts that savedState should drop are there to begin with; if they were
    // missing, the comparison below would prove little.
    ASSERT_TRUE(state.canStop && state.audioSourceWarning && state.exitReminderEpisodeID);

    // Starts from a default state and fills in just what is meant to survive. The dismissal flag
    // is not copied from the source but switched on, since a saved message may be closed.
    overlay_presenting::RecordingOverlayState expected;
    expected.status = "saved";
    expected.title = "Planning";
    expected.mixedBytes = 480000;
    expected.canDismissAfterStop = true;
    EXPECT_EQ(overlay_presenting::RecordingOverlayState::savedState(state), expected);
    // The live state has no key, so the first call leaves it empty; a key given as the second
    // argument is put in its place. Without that argument an existing key is kept, as the
    // finished-recording test relies on.
    expected.completionKey = "intent-9";
    EXPECT_EQ(overlay_presenting::RecordingOverlayState::savedState(state, std::string("intent-9")), expected);
}

// An idle snapshot after a recording that was streamed and not kept on
// this machine, with the core's receipt of a complete, host-attested capture.
capture_state::CaptureSnapshot hostAttestedRecording() {
    // Both ordinary routes are closed on purpose: no local copy, no completed stream and an upload
    // still running. A confirmation can then come just from the core receipt added below.
    capture_state::CaptureSnapshot snapshot =
        finishedRecording(false, false, capture_state::CaptureUploadPhase::uploading, false);
    capture_state::CaptureCoreReceipt core;
    // These six values together satisfy the host-attested route. The refusal table further down
    // spoils them one at a time, so a condition added to that route needs a value here and a row
    // there.
    core.terminal = capture_state::CaptureCoreTerminal::hostAttestedFinalized;
    core.completeness = "complete";
    core.pendingPCMBytes = 0;
    core.totalPCMBytes = 48000;
    core.sinkCommitted = true;
    core.cleanReopen = true;
    snapshot.lastRecording->core = core;
    return snapshot;
}

TEST(RecordingOverlayModel, SavedConfirmationForASessionIncludingTheHostAttestedPath) {
    const capture_state::CaptureSnapshot attested = hostAttestedRecording();
    // Unlike savedConfirmationFromSnapshot, this takes the session being asked about and answers
    // for that session alone.
    const auto confirmation =
        overlay_presenting::RecordingOverlayState::savedConfirmation(attested, sessionA, releaseDictionary);
    ASSERT_TRUE(confirmation.has_value());
    EXPECT_EQ(confirmation->status, "saved");
    EXPECT_EQ(confirmation->title, "Design review");
    EXPECT_EQ(confirmation->completionKey, "intent-1");
    EXPECT_TRUE(confirmation->canDismissAfterStop);
    EXPECT_TRUE(confirmation->isSavedConfirmationCurrent(attested));

    using Change = std::function<void(capture_state::CaptureSnapshot&)>;
    struct Row {
        const char* name;
        Change change;
    };
    // A row spoils a single fact of an otherwise accepted snapshot, which shows that the fact is
    // required by itself. "Kept locally" is refused because a local copy leaves the host-attested
    // route while the ordinary one still lacks its durable binding. Without an intent there would
    // be no key by which the message could later be checked as current.
    const std::vector<Row> refusals{
        {"another session", [](capture_state::CaptureSnapshot& s) { s.lastRecording->sessionID = sessionB; }},
        {"no session on the recording", [](capture_state::CaptureSnapshot& s) { s.lastRecording->sessionID.reset(); }},
        {"a session still running", [](capture_state::CaptureSnapshot& s) { s.sessionID = sessionB; }},
        {"not idle", [](capture_state::CaptureSnapshot& s) { s.status = Status::stopping; }},
        {"kept locally", [](capture_state::CaptureSnapshot& s) { s.lastRecording->savedLocally = true; }},
        {"no audio bytes", [](capture_state::CaptureSnapshot& s) { s.lastRecording->audioBytes = 0; }},
        {"no duration", [](capture_state::CaptureSnapshot& s) { s.lastRecording->audioDurationMs = 0; }},
        {"no intent", [](capture_state::CaptureSnapshot& s) { s.lastRecording->uploadIntentID.reset(); }},
        {"no core receipt", [](capture_state::CaptureSnapshot& s) { s.lastRecording->core.reset(); }},
        {"partial artifact",
         [](capture_state::CaptureSnapshot& s) {
             // A partial artifact is refused even though the receipt's other fields still describe
             // a complete capture.
             s.lastRecording->core->terminal = capture_state::CaptureCoreTerminal::partialCapturedArtifact;
         }},
        {"incomplete", [](capture_state::CaptureSnapshot& s) { s.lastRecording->core->completeness = "partial"; }},
        {"audio pending", [](capture_state::CaptureSnapshot& s) { s.lastRecording->core->pendingPCMBytes = 1; }},
        {"nothing captured", [](capture_state::CaptureSnapshot& s) { s.lastRecording->core->totalPCMBytes = 0; }},
        {"sink not committed", [](capture_state::CaptureSnapshot& s) { s.lastRecording->core->sinkCommitted = false; }},
        {"not reopened cleanly", [](capture_state::CaptureSnapshot& s) { s.lastRecording->core->cleanReopen = false; }},
    };
    for (const Row& row : refusals) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row keeps the changes from adding up; otherwise later rows would
        // be refused because of earlier ones.
        capture_state::CaptureSnapshot snapshot = attested;
        row.change(snapshot);
        EXPECT_EQ(overlay_presenting::RecordingOverlayState::savedConfirmation(snapshot, sessionA, releaseDictionary),
                  std::nullopt);
    }

    // The ordinary confirmation answers first, for the session only.
    const capture_state::CaptureSnapshot bound =
        finishedRecording(true, false, capture_state::CaptureUploadPhase::queued, true);
    EXPECT_EQ(overlay_presenting::RecordingOverlayState::savedConfirmation(bound, sessionA, releaseDictionary),
              overlay_presenting::RecordingOverlayState::savedConfirmationFromSnapshot(bound, releaseDictionary));
    // The same recording would be confirmed without a session in the question. Asking for the
    // other session must give nothing, so that one recording's success is not reported for
    // another.
    EXPECT_EQ(overlay_presenting::RecordingOverlayState::savedConfirmation(bound, sessionB, releaseDictionary),
              std::nullopt);
}

// A confirmation goes stale once the snapshot moves on. It needs an idle status and a key equal to
// the last recording's intent; the steps below break one of these at a time and restore it before
// the next.
TEST(RecordingOverlayModel, AConfirmationIsCurrentWhileTheLastRecordingIsTheSame) {
    // Built by hand with just a status and a key, which shows that the check does not depend on
    // title or byte count.
    overlay_presenting::RecordingOverlayState confirmation;
    confirmation.status = "saved";
    confirmation.completionKey = "intent-1";
    capture_state::CaptureSnapshot snapshot =
        finishedRecording(true, false, capture_state::CaptureUploadPhase::queued, true);
    EXPECT_TRUE(confirmation.isSavedConfirmationCurrent(snapshot));
    snapshot.lastRecording->uploadIntentID = "intent-2";
    EXPECT_FALSE(confirmation.isSavedConfirmationCurrent(snapshot));
    // The matching intent is put back, so the refusal that follows is due to the preparing status
    // alone.
    snapshot.lastRecording->uploadIntentID = "intent-1";
    snapshot.status = Status::preparing;
    EXPECT_FALSE(confirmation.isSavedConfirmationCurrent(snapshot));
    // With no key there is nothing to match against the intent, so the message counts as outdated
    // even though the snapshot is idle again.
    confirmation.completionKey.reset();
    snapshot.status = Status::idle;
    EXPECT_FALSE(confirmation.isSavedConfirmationCurrent(snapshot));
}

TEST(RecordingOverlayModel, VisibilityAndControlsByStatus) {
    struct Row {
        Status status;
        bool visible;
        bool starting;
        bool canStop;
        std::optional<Recovery> recovery;
    };
    // Stop is offered from recording through resuming, including the short transitions, but not
    // before capture runs or while saving. It returns after a failed save, where it serves as the
    // retry. Ready, offline and needs-attention stay hidden like idle: the overlay speaks about a
    // recording, not about the application's general condition.
    const std::vector<Row> rows{
        {Status::idle, false, false, false, std::nullopt},
        {Status::preparing, true, true, false, Recovery::starting},
        {Status::starting, true, true, false, Recovery::starting},
        {Status::recording, true, false, true, std::nullopt},
        {Status::pausing, true, false, true, std::nullopt},
        {Status::paused, true, false, true, std::nullopt},
        {Status::resuming, true, false, true, std::nullopt},
        {Status::stopping, true, false, false, Recovery::finalizing},
        {Status::finalizationFailed, true, false, true, Recovery::finalizationFailed},
        {Status::ready, false, false, false, std::nullopt},
        {Status::offline, false, false, false, std::nullopt},
        {Status::needsAttention, false, false, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.status)));
        capture_state::CaptureSnapshot snapshot = snapshotWith(row.status);
        // Both texts are given to every status, so the checks below show that the warning survives
        // just in recording and the reason just in paused.
        snapshot.activityWarning = "capture-unhealthy";
        snapshot.pauseReason = "manual";
        const overlay_presenting::RecordingOverlayState state = overlayFrom(snapshot);
        // No automatic stop is passed, so even the failed save keeps its raw status here instead
        // of being rewritten to "stopping".
        EXPECT_EQ(state.status, rawValue(row.status));
        EXPECT_EQ(state.isVisible(), row.visible);
        EXPECT_EQ(state.isStarting(), row.starting);
        EXPECT_EQ(state.canStop, row.canStop);
        // Narrower than canStop: during pausing, for example, Stop is available but Pause is not.
        EXPECT_EQ(state.canPause, row.status == Status::recording);
        EXPECT_EQ(state.activityWarning.has_value(), row.status == Status::recording);
        EXPECT_EQ(state.pauseReason.has_value(), row.status == Status::paused);
        EXPECT_EQ(state.recoveryDiagnostics.has_value(), row.recovery.has_value());
        if (state.recoveryDiagnostics) {
            EXPECT_EQ(state.recoveryDiagnostics->phase, *row.recovery);
            EXPECT_EQ(state.recoveryDiagnostics->detail, localizedDetail(*row.recovery));
        }
    }
}

// A title on the last recording comes first, then the bundle's display name, then a name chosen by
// the bundle identifier. The snapshot has no meeting title, which would otherwise win, as
// LiveFactsOfTheSnapshot shows.
TEST(RecordingOverlayModel, TitleFromTheLastRecordingElseTheApplicationName) {
    capture_state::CaptureSnapshot snapshot = snapshotWith(Status::starting);
    struct Row {
        const char* name;
        support::InformationDictionary dictionary;
        const char* title;
    };
    // A usable display name is taken as it stands, blanks included. One made up of white space, or
    // one that is not text, such as the number 7, is treated as absent and gives the default name,
    // not an error.
    const std::vector<Row> rows{
        {"release bundle", {{"CFBundleIdentifier", "com.tavlin.velmora-norvalis"}}, "Norvalis"},
        {"development bundle",
         {{"CFBundleIdentifier", std::string(capture_state::CapturePaths::developmentBundleIdentifier)}},
         "Norvalis (Dev)"},
        {"display name", {{"CFBundleDisplayName", " Velmora "}}, " Velmora "},
        {"blank display name", {{"CFBundleDisplayName", " \n"}}, "Norvalis"},
        {"display name not text", {{"CFBundleDisplayName", 7}}, "Norvalis"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(overlay_presenting::RecordingOverlayState::fromCaptureSnapshot(snapshot, row.dictionary).title,
                  row.title);
    }

    // The last recording's title wins, even when empty.
    snapshot.lastRecording = capture_state::CaptureRecordingReceipt{};
    snapshot.lastRecording->title = "";
    EXPECT_EQ(overlayFrom(snapshot).title, "");
}

TEST(RecordingOverlayModel, DiagnosticsVersionAndBuildFromTheDictionary) {
    // The longest build text that is accepted; the row with one more character has to become
    // "unknown".
    const std::string longBuild(64, 'b');
    struct Row {
        const char* name;
        support::InformationDictionary dictionary;
        const char* release;
        std::string build;
    };
    // Version and build follow different rules. White space around a version is trimmed, so "
    // 2.0.0-beta.1+7\n" is accepted, but "45 " as a build is refused outright. A number in place
    // of text counts as missing for both. An unusable version gives way to the short version
    // string, while a build has no second source and becomes "unknown".
    const std::vector<Row> rows{
        {"release", releaseDictionary, "1.2.3", "45"},
        {"build with a trailing blank",
         {{"VelmoraNorvalisVersion", "1.2.3"}, {"CFBundleVersion", "45 "}},
         "1.2.3",
         "unknown"},
        {"build of 64 characters", {{"CFBundleVersion", longBuild}}, "unknown", longBuild},
        {"build of 65 characters", {{"CFBundleVersion", longBuild + "b"}}, "unknown", "unknown"},
        {"build of every allowed character", {{"CFBundleVersion", "2024.05_rc+3-b"}}, "unknown", "2024.05_rc+3-b"},
        {"empty build", {{"CFBundleVersion", ""}}, "unknown", "unknown"},
        {"build not text", {{"CFBundleVersion", 45}}, "unknown", "unknown"},
        {"build with a slash", {{"CFBundleVersion", "45/1"}}, "unknown", "unknown"},
        {"short version as fallback",
         {{"VelmoraNorvalisVersion", "v1.2.3"}, {"CFBundleShortVersionString", " 2.0.0-beta.1+7\n"}},
         "2.0.0-beta.1+7",
         "unknown"},
        {"version not text",
         {{"VelmoraNorvalisVersion", 1}, {"CFBundleShortVersionString", "3.1.4"}},
         "3.1.4",
         "unknown"},
        {"no dictionary entries", support::InformationDictionary::object(), "unknown", "unknown"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The preparing status is used because it produces diagnostics; for an idle or recording
        // snapshot the check below would fail.
        const auto state = overlay_presenting::RecordingOverlayState::fromCaptureSnapshot(
            snapshotWith(Status::preparing), row.dictionary);
        ASSERT_TRUE(state.recoveryDiagnostics.has_value());
        EXPECT_EQ(state.recoveryDiagnostics->releaseVersion, row.release);
        EXPECT_EQ(state.recoveryDiagnostics->build, row.build);
    }

    // A bad build must not spoil the rest of the message: the version and the retry advice remain,
    // and just the build line reads "unknown".
    const auto unknownBuild = overlay_presenting::RecordingOverlayState::fromCaptureSnapshot(
        snapshotWith(Status::finalizationFailed),
        support::InformationDictionary{{"VelmoraNorvalisVersion", "1.2.3"}, {"CFBundleVersion", "45 "}});
    EXPECT_EQ(unknownBuild.recoveryDiagnostics->displayText(),
              "Velmora Norvalis 1.2.3\nBuild unknown\nRecording: Save failed\n"
              "Recording could not be saved. Select Stop to try again.\n"
              "User action required; retry saving the current recording.");
}

TEST(RecordingOverlayModel, ValidatedSemanticVersionTakesTheFirstGoodCandidate) {
    struct Row {
        std::optional<std::string_view> primary;
        std::optional<std::string_view> fallback;
        const char* expected;
    };
    // The prefix "1.2.3-" is 6 characters, so this is 129 in total and the next string 128. The
    // limit therefore lies at 128, inclusive. Both strings are declared before the rows, which
    // keep views and pointers into them.
    const std::string tooLong = "1.2.3-" + std::string(123, 'a');
    const std::string longest = "1.2.3-" + std::string(122, 'a');
    // Candidates are trimmed and then judged strictly. Leading zeros are refused in the core
    // numbers (01.2.3) and in a numeric pre-release part (1.2.3-01), as are a missing third number
    // and a leading "v". The control character is not trimmed away as white space would be. A
    // refused first candidate lets the second be tried, so "01.2.3" with "2.0.0" gives "2.0.0".
    const std::vector<Row> rows{
        {"1.2.3", "2.0.0", "1.2.3"},
        {" 1.0.0-alpha.1+build.5 \n", std::nullopt, "1.0.0-alpha.1+build.5"},
        {"01.2.3", "2.0.0", "2.0.0"},
        {"1.2", std::nullopt, "unknown"},
        {"1.2.3-01", std::nullopt, "unknown"},
        {"v1.2.3", std::nullopt, "unknown"},
        {"1.2.3\x01", std::nullopt, "unknown"},
        {"", "   ", "unknown"},
        {std::nullopt, "4.5.6", "4.5.6"},
        {tooLong, std::nullopt, "unknown"},
        {longest, std::nullopt, longest.c_str()},
    };
    for (const Row& row : rows) {
        // A missing candidate gets a placeholder in the trace, since reading an empty optional is
        // not allowed.
        SCOPED_TRACE(std::string(row.primary.value_or("(none)")) + " / " +
                     std::string(row.fallback.value_or("(none)")));
        EXPECT_EQ(feature_flags::validatedSemanticVersion(row.primary, row.fallback), row.expected);
    }
}

TEST(RecordingOverlayModel, ActionsCorrespondCaseForCase) {
    // The order matters: the position in this list is compared with the variant index of the
    // converted action, so a new action has to be inserted here at the place it has among the
    // alternatives.
    const std::vector<overlay::SharedRecordingOverlayAction> panelActions{
        {overlay::SharedRecordingOverlayAction::CancelConsent{7}},
        {overlay::SharedRecordingOverlayAction::ConfirmConsent{std::numeric_limits<std::uint64_t>::max()}},
        {overlay::SharedRecordingOverlayAction::Pause{}},
        {overlay::SharedRecordingOverlayAction::Resume{}},
        {overlay::SharedRecordingOverlayAction::Stop{}},
        {overlay::SharedRecordingOverlayAction::DismissAttention{}},
        {overlay::SharedRecordingOverlayAction::DismissActivityWarning{}},
        {overlay::SharedRecordingOverlayAction::ContinueRecording{}},
    };
    for (std::size_t i = 0; i < panelActions.size(); ++i) {
        SCOPED_TRACE(i);
        const overlay_presenting::RecordingOverlayAction action =
            overlay_presenting::RecordingOverlayAction::from(panelActions[i]);
        // The index shows that the action became the matching case; the next check compares the
        // contents too, such as the attempt number 7.
        EXPECT_EQ(action.value.index(), i);
        EXPECT_EQ(action.value, panelActions[i].value);
    }
    // The largest 64-bit attempt number has to survive unchanged. A detour through a narrower
    // integer or a double would alter it, which a small number like 7 would not reveal.
    EXPECT_EQ(std::get<overlay_presenting::RecordingOverlayAction::ConfirmConsent>(
                  overlay_presenting::RecordingOverlayAction::from(panelActions[1]).value)
                  .attemptID,
              std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
