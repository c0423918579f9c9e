// The words of the overlay pill, in English, by the state that chooses
// them, and the recovery diagnostics text.

#include "norvalis/app/overlay/overlay_texts.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace norvalis::app;
using Phase = overlay::SharedRecordingOverlayPhase;
using Recovery = overlay::SharedRecordingOverlayRecoveryPhase;
using Text = overlay::SharedRecordingOverlayText;

// Resuming ignores both recovery and stop. Attention that can stop reads "Save failed" whatever
// the recovery phase; after that a recovery phase, when present, chooses the words, and the phase
// itself decides last.
TEST(OverlayTexts, HeadlineByPhaseRecoveryAndStop) {
    struct Row {
        Phase phase;
        std::optional<Recovery> recovery;
        bool canStop;
        const char* expected;
    };
    // The order of precedence shows in pairs of rows. Attention with a recovery of starting reads
    // "Save failed" because it can stop, while attention with finalizing and no stop reads
    // "Saving". An active phase has no headline of its own here and reads "Starting".
    const std::vector<Row> rows{
        {Phase::resuming, Recovery::finalizationFailed, true, "Resuming"},
        {Phase::resuming, std::nullopt, false, "Resuming"},
        {Phase::processing, std::nullopt, false, "Processing"},
        {Phase::processing, Recovery::finalizationFailed, false, "Save failed"},
        {Phase::processing, Recovery::finalizing, false, "Saving"},
        {Phase::attention, Recovery::starting, true, "Save failed"},
        {Phase::attention, std::nullopt, true, "Save failed"},
        {Phase::attention, std::nullopt, false, "Needs action"},
        {Phase::attention, Recovery::finalizing, false, "Saving"},
        {Phase::starting, std::nullopt, true, "Starting"},
        {Phase::active, std::nullopt, true, "Starting"},
        {Phase::starting, Recovery::finalizing, false, "Saving"},
    };
    for (const Row& row : rows) {
        // The trace says whether a recovery phase is set but not which one, so the two processing
        // rows with recovery carry the same label. The expected text in a failure tells them
        // apart.
        SCOPED_TRACE(std::string(phaseName(row.phase)) + (row.recovery ? " with recovery" : "") +
                     (row.canStop ? " can stop" : ""));
        EXPECT_EQ(Text::status(row.phase, row.recovery, row.canStop), row.expected);
    }

    // The overload that takes a whole state must find the recovery phase inside the diagnostics.
    // Without that step this state would read "Processing", as the row with no recovery does.
    overlay::SharedRecordingOverlayState state;
    state.phase = Phase::processing;
    state.recoveryDiagnostics =
        overlay::SharedRecordingOverlayDiagnostics{"1.2.3", "45", Recovery::finalizationFailed, ""};
    EXPECT_EQ(Text::status(state), "Save failed");
}

// canResume is looked at before the reason. When it is false the pause counts as the size limit,
// even if the reason says "inactivity".
TEST(OverlayTexts, PausedHeadlineAndDetail) {
    struct Row {
        std::optional<std::string> reason;
        bool canResume;
        const char* status;
        const char* detail;
    };
    // The two limits share one headline and differ in the detail, which names either the audio
    // size or the duration. Reasons are matched exactly, so "Inactivity" with a capital falls back
    // to the plain "Paused", as do "manual", "user-away" and no reason at all.
    const std::vector<Row> rows{
        {"inactivity", false, "Recording limit reached",
         "Recording paused at the maximum uploadable audio size. Stop and save to finish this note."},
        {std::nullopt, true, "Paused", "Recording paused"},
        {"duration-limit", true, "Recording limit reached",
         "Recording paused at the duration limit. Stop and save to finish this note."},
        {"inactivity", true, "Paused after 30 min without audio",
         "Recording paused after thirty minutes without audio. Resume recording or stop and save."},
        {"Inactivity", true, "Paused", "Recording paused"},
        {"manual", true, "Paused", "Recording paused"},
        {"user-away", true, "Paused", "Recording paused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason.value_or("(none)") + (row.canResume ? " resumable" : " at limit"));
        EXPECT_EQ(Text::pausedStatus(row.reason, row.canResume), row.status);
        EXPECT_EQ(Text::pausedDetail(row.reason, row.canResume), row.detail);
    }
}

// The warning word selects the texts, and the seconds matter for "meeting-ended" and
// "inactivity-stop-soon" alone. "no-meaningful-audio" with 10 and "recording-limit" with 5 show no
// countdown.
TEST(OverlayTexts, ActivityWarningsWithTheStopCountdown) {
    struct Row {
        std::optional<std::string> warning;
        std::optional<std::int64_t> seconds;
        const char* shortText;
        const char* detail;
        bool offersContinue;
    };
    // Minutes are not turned into hours and seconds are padded to two digits: 999 is 16 * 60 + 39,
    // so "16:39", 59 gives "0:59" and 3600 gives "60:00". A negative count is held at "0:00", and
    // a missing one reads "Stopping soon". The inactivity detail repeats the countdown, while the
    // meeting detail leaves it out and so stays the same from second to second.
    const std::vector<Row> rows{
        {std::nullopt, std::nullopt, "No audio detected", "No meaningful audio has been detected", false},
        {"capture-unhealthy", std::nullopt, "Audio needs attention",
         "Audio capture or automatic recording checks need attention. Stop to save, or dismiss this warning to "
         "continue recording.",
         false},
        {"no-meaningful-audio", 10, "Still taking notes?", "Still taking notes? Continue recording or stop and save.",
         true},
        {"meeting-ended", 999, "Stopping in 16:39",
         "Your meeting appears to have ended. Recording will stop when the countdown ends.", true},
        {"meeting-ended", 59, "Stopping in 0:59",
         "Your meeting appears to have ended. Recording will stop when the countdown ends.", true},
        {"inactivity-stop-soon", 3600, "Stopping in 60:00",
         "Stopping in 60:00. Continue recording or renewed meeting audio resets the quiet reminder and stop "
         "countdown.",
         true},
        {"inactivity-stop-soon", -5, "Stopping in 0:00",
         "Stopping in 0:00. Continue recording or renewed meeting audio resets the quiet reminder and stop "
         "countdown.",
         true},
        {"inactivity-stop-soon", std::nullopt, "Stopping soon",
         "Stopping soon. Continue recording or renewed meeting audio resets the quiet reminder and stop countdown.",
         true},
        {"recording-limit", 5, "Recording limit approaching",
         "Recording will pause soon at its recording limit. Stop and save to finish this note.", false},
        {"Meeting-Ended", 5, "No audio detected", "No meaningful audio has been detected", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.warning.value_or("(none)"));
        EXPECT_EQ(Text::activityWarning(row.warning, row.seconds), row.shortText);
        EXPECT_EQ(Text::activityWarningDetail(row.warning, row.seconds), row.detail);
        // The words that answer true here are the ones whose pills are sized with a Continue
        // button in the sizing tests. If the two disagreed, the button would be drawn without its
        // room or the room left empty.
        EXPECT_EQ(Text::warningOffersContinue(row.warning), row.offersContinue);
        // The expectation is computed from the row instead of a column of its own, so a new row is
        // covered without another value. An empty optional never equals the word, which makes a
        // missing warning expect false.
        EXPECT_EQ(Text::isRecordingLimitWarning(row.warning),
                  row.warning == std::optional<std::string>("recording-limit"));
    }
}

// A known status word wins over the phase, and the phase is the fallback when the word is missing
// or not recognised.
TEST(OverlayTexts, AccessibilityStatusByWordElseByPhase) {
    struct Row {
        std::optional<std::string> word;
        Phase phase;
        const char* expected;
    };
    // Some rows pair a word with a phase that says something else, to show which one wins: "saved"
    // during processing reads "Recording saved", not "Processing recording". "Saved" with a
    // capital is not a known word, so the paused phase speaks instead.
    const std::vector<Row> rows{
        {"preparing", Phase::active, "Preparing recording"},
        {"starting", Phase::hidden, "Starting recording"},
        {"pausing", Phase::active, "Pausing recording"},
        {"resuming", Phase::paused, "Resuming recording"},
        {"stopping", Phase::processing, "Saving recording"},
        {"saved", Phase::processing, "Recording saved"},
        {"finalization-failed", Phase::attention, "Recording save needs attention"},
        {"recording", Phase::active, "Recording active"},
        {std::nullopt, Phase::hidden, "Recording hidden"},
        {std::nullopt, Phase::meetingSoon, "Upcoming recording notification"},
        {std::nullopt, Phase::consentCountdown, "Please ask for consent"},
        {std::nullopt, Phase::starting, "Starting recording"},
        {"Saved", Phase::paused, "Recording paused"},
        {std::nullopt, Phase::resuming, "Resuming recording"},
        {std::nullopt, Phase::processing, "Processing recording"},
        {std::nullopt, Phase::saved, "Recording saved"},
        {std::nullopt, Phase::attention, "Recording needs attention"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word.value_or("(none)") + " " + std::string(phaseName(row.phase)));
        EXPECT_EQ(Text::accessibilityStatus(row.word, row.phase), row.expected);
    }
}

// The short status words here are the same ones the pill's headline shows for a recovery phase, so
// a rewording has to be made in both expectations.
TEST(OverlayTexts, RecoveryTextsByPhase) {
    EXPECT_EQ(localizedStatus(Recovery::starting), "Starting");
    EXPECT_EQ(localizedStatus(Recovery::finalizing), "Saving");
    EXPECT_EQ(localizedStatus(Recovery::finalizationFailed), "Save failed");
    EXPECT_EQ(localizedDetail(Recovery::starting), "Recording is starting.");
    EXPECT_EQ(localizedDetail(Recovery::finalizing), "Recording is being saved.");
    EXPECT_EQ(localizedDetail(Recovery::finalizationFailed), "Recording could not be saved. Select Stop to try again.");
    // Only a failed save asks the user to act.
    EXPECT_EQ(localizedNextStep(Recovery::starting), "No user action required; recording is being prepared.");
    // Starting and finalizing are held to one shared sentence by comparing the calls with each
    // other; the literal wording is pinned once, by the check before this one.
    EXPECT_EQ(localizedNextStep(Recovery::finalizing), localizedNextStep(Recovery::starting));
    EXPECT_EQ(localizedNextStep(Recovery::finalizationFailed),
              "User action required; retry saving the current recording.");
}

// The five lines are the version, the build, the status, the detail and the next step. The detail
// is printed as stored, while the status and the next step are derived from the recovery phase.
TEST(OverlayDiagnosticsText, FiveLinesWithoutAFinalLineEnd) {
    struct Row {
        overlay::SharedRecordingOverlayDiagnostics diagnostics;
        const char* expected;
    };
    // Empty values keep their line: an empty detail leaves a blank line, and the version and build
    // lines end in the space after their label, so the count stays at five. In the last row a
    // build of "{phase}" must come out unchanged; filling the placeholders one after another over
    // the whole text would turn it into "Starting".
    const std::vector<Row> rows{
        {{"1.2.3", "45", Recovery::finalizationFailed, "disk full"},
         "Velmora Norvalis 1.2.3\nBuild 45\nRecording: Save failed\ndisk full\n"
         "User action required; retry saving the current recording."},
        {{"unknown", "unknown", Recovery::finalizing, "Recording is being saved."},
         "Velmora Norvalis unknown\nBuild unknown\nRecording: Saving\nRecording is being saved.\n"
         "No user action required; recording is being prepared."},
        {{"", "", Recovery::starting, ""},
         "Velmora Norvalis \nBuild \nRecording: Starting\n\nNo user action required; recording is being prepared."},
        // A value that looks like a placeholder is not filled again.
        {{"2.0.0", "{phase}", Recovery::starting, "{build}"},
         "Velmora Norvalis 2.0.0\nBuild {phase}\nRecording: Starting\n{build}\n"
         "No user action required; recording is being prepared."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(row.diagnostics.displayText(), row.expected);
    }
}

// Sound from both sources has a phrase of its own, not the two single descriptions joined. The
// silent text matches the short warning shown when no known warning word is given.
TEST(OverlayTexts, AudioStateDescriptions) {
    EXPECT_EQ(accessibilityAudioState(overlay::SharedRecordingWaveformSource::silent), "No audio detected");
    EXPECT_EQ(accessibilityAudioState(overlay::SharedRecordingWaveformSource::microphone), "Microphone audio");
    EXPECT_EQ(accessibilityAudioState(overlay::SharedRecordingWaveformSource::systemAudio), "System audio");
    EXPECT_EQ(accessibilityAudioState(overlay::SharedRecordingWaveformSource::both), "Microphone and system audio");
}

}  // namespace
