// The pill's size from measured text, with the fixed-advance measurer: by
// default every code point is half its point size wide (a title at 14 pt is
// 7 per character, a caption at 12 pt 6, the consent texts at 13 pt 6.5)
// and a caption line is 15 points tall.

#include "norvalis/app/overlay/overlay_sizing.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_text_measurer.hpp"
#include "norvalis/app/overlay/overlay_texts.hpp"

namespace {

using namespace norvalis::app;
using namespace norvalis::app::overlay;
using norvalis::app::view_kit::Size;
using Phase = overlay::SharedRecordingOverlayPhase;
using Inputs = overlay::SharedRecordingOverlayPillInputs;

// canResume starts true so that a paused pill reads as an ordinary pause; false selects the
// recording limit headline whatever the reason. The detail, pause reason, warning and diagnostics
// flag keep their defaults, and a test that needs one sets it on the returned copy.
Inputs sizingInputs(Phase phase, std::string statusText = "", bool canStop = false) {
    Inputs inputs;
    inputs.phase = phase;
    inputs.statusText = std::move(statusText);
    inputs.canStop = canStop;
    inputs.canResume = true;
    return inputs;
}

// The sums in the other tests rest on these sizes. A title at 14 gives 7 points per character and
// a caption at 12 gives 6, so a size changed here moves expected widths and wrapped heights
// further down.
TEST(OverlayPillSizing, FontsAreTheSystemFontAtTheirSizesAndWeights) {
    using Font = overlay::SharedRecordingOverlayFont;
    using norvalis::app::ports::FontWeight;
    EXPECT_EQ(textStyle(Font::title), (norvalis::app::ports::TextStyle{14, FontWeight::medium}));
    EXPECT_EQ(textStyle(Font::copy), (norvalis::app::ports::TextStyle{14, FontWeight::regular}));
    EXPECT_EQ(textStyle(Font::caption), (norvalis::app::ports::TextStyle{12, FontWeight::regular}));
    EXPECT_EQ(textStyle(Font::button), (norvalis::app::ports::TextStyle{14, FontWeight::regular}));
}

// With neither a detail nor a warning the height stays 36, and the width follows from the phase,
// its text and the controls beside it.
TEST(OverlayPillSizing, WidthByPhaseWithoutDetailOrWarning) {
    norvalis::app::fakes::FixedAdvanceTextMeasurer measurer;
    // The reason and canResume together choose the headline that is measured. "inactivity" while
    // resumable gives the 33 characters of "Paused after 30 min without audio", so 231 + 86 = 317.
    // The same reason with canResume false gives "Recording limit reached", 23 characters, so 161
    // + 86 = 247.
    const auto paused = [](std::optional<std::string> reason, bool canResume) {
        Inputs inputs = sizingInputs(Phase::paused);
        inputs.pauseReason = std::move(reason);
        inputs.canResume = canResume;
        return inputs;
    };
    // Stop and diagnostics are both switched on by hand here. Inputs::forState does not give this
    // pair for an attention state: InputsFromAState shows the diagnostics flag going false once
    // canStop is true.
    Inputs attentionAll = sizingInputs(Phase::attention, "Save failed", true);
    attentionAll.showsDiagnostics = true;
    Inputs attentionDiagnostics = sizingInputs(Phase::attention, "Save failed", false);
    attentionDiagnostics.showsDiagnostics = true;
    struct Row {
        const char* name;
        Inputs inputs;
        double width;
    };
    // Where a minimum applies, it comes before the trailing 4. "Go" is 48 + 14 = 62, raised to 104
    // and then 108, the same as "Starting". Attention has no such 4: an empty text gives 24 + 0 +
    // 32 = 56, raised to exactly 104. "Save failed" is 11 characters, hence the 77 in three of the
    // attention rows.
    const std::vector<Row> rows{
        {"hidden", sizingInputs(Phase::hidden), 134},
        {"active", sizingInputs(Phase::active, "Starting", true), 134},
        {"meeting soon", sizingInputs(Phase::meetingSoon), 329},
        // "Ask before transcribing others" 195 + 24, "Continue" 52 + 20, 34.
        {"consent countdown", sizingInputs(Phase::consentCountdown), 325},
        // "Paused" 42 + 86 stays at the minimum.
        {"paused", paused(std::nullopt, true), 134},
        {"paused after inactivity", paused("inactivity", true), 33 * 7 + 86},
        {"paused at the size limit", paused("inactivity", false), 23 * 7 + 86},
        {"saved", sizingInputs(Phase::saved), 5 * 7 + 50},
        // 48 + 56 is the minimum 104, then 4.
        {"starting without stop", sizingInputs(Phase::starting, "Starting"), 108},
        {"starting short", sizingInputs(Phase::starting, "Go"), 108},
        {"starting with stop", sizingInputs(Phase::starting, "Starting", true), 48 + 56 + 8 + 24 + 4},
        {"resuming", sizingInputs(Phase::resuming, "Resuming a long recording", true), 48 + 175 + 32 + 4},
        {"processing", sizingInputs(Phase::processing, "Processing"), 48 + 70 + 4},
        // Stop and dismiss, or diagnostics and dismiss: 60 after the text.
        {"attention that can stop", sizingInputs(Phase::attention, "Save failed", true), 24 + 77 + 60},
        {"attention with diagnostics", attentionDiagnostics, 24 + 77 + 60},
        {"attention with three controls", attentionAll, 24 + 77 + 8 + 72 + 8},
        {"attention with dismiss only", sizingInputs(Phase::attention, "Needs action"), 24 + 84 + 32},
        {"attention without text", sizingInputs(Phase::attention, ""), 104},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(overlay::SharedRecordingOverlaySizing::pillSize(measurer, row.inputs), (Size{row.width, 36}));
    }
}

TEST(OverlayPillSizing, WarningPillSizedForTheLongestCountdown) {
    norvalis::app::fakes::FixedAdvanceTextMeasurer measurer;
    // The status text and canStop are set as for a starting pill, yet neither enters the expected
    // widths: a warning replaces the headline that would otherwise be measured. No seconds are
    // passed, so the countdown width cannot depend on them.
    const auto warned = [](Phase phase, const char* warning) {
        Inputs inputs = sizingInputs(phase, "Starting", true);
        inputs.hasActivityWarning = true;
        inputs.activityWarning = warning;
        return inputs;
    };
    // The Continue button is "Continue" at 14 pt (56) + 24.
    struct Row {
        Inputs inputs;
        double width;
    };
    // Warnings that offer Continue add 18 + 80 + 16 + 24 to the text, the others 26 + 52. "Still
    // taking notes?" is 19 characters, so 133 + 138 = 271; "Audio needs attention" is 21, so 147 +
    // 78 = 225. Sizing for "16:39" keeps the pill from shrinking when the minutes drop to one
    // digit.
    const std::vector<Row> rows{
        {warned(Phase::active, "no-meaningful-audio"), 19 * 7 + 18 + 80 + 16 + 24},
        // "Stopping in 16:39" whatever the seconds left.
        {warned(Phase::active, "meeting-ended"), 17 * 7 + 18 + 80 + 16 + 24},
        {warned(Phase::active, "inactivity-stop-soon"), 17 * 7 + 18 + 80 + 16 + 24},
        {warned(Phase::active, "capture-unhealthy"), 21 * 7 + 26 + 52},
        {warned(Phase::active, "recording-limit"), 27 * 7 + 26 + 52},
        // An unknown word reads "No audio detected" without Continue.
        {warned(Phase::active, "loud"), 17 * 7 + 26 + 52},
        // A warning wins over the paused pill.
        {warned(Phase::paused, "capture-unhealthy"), 21 * 7 + 26 + 52},
    };
    for (const Row& row : rows) {
        // Dereferencing activityWarning relies on each row being built by warned, which sets it. A
        // row added without a warning would read an empty optional here.
        SCOPED_TRACE(*row.inputs.activityWarning + " in " + std::string(phaseName(row.inputs.phase)));
        EXPECT_EQ(overlay::SharedRecordingOverlaySizing::pillSize(measurer, row.inputs), (Size{row.width, 36}));
    }
}

TEST(OverlayPillSizing, DetailWidensUpTo360AndAddsItsWrappedHeight) {
    norvalis::app::fakes::FixedAdvanceTextMeasurer measurer;
    std::string words;
    // The first word gets no leading space, since an extra space would count towards the first
    // line. The result is 20 * 9 + 19 = 199 characters, or 1194 points as a caption, far beyond
    // the 360 limit.
    for (int i = 0; i < 20; ++i) words += (i == 0 ? "" : " ") + std::string("abcdefghi");
    const auto withDetail = [](Inputs inputs, std::string detail) {
        inputs.detail = std::move(detail);
        return inputs;
    };
    struct Row {
        const char* name;
        Inputs inputs;
        Size size;
    };
    // The width is the larger of the content and the detail plus 44, with the detail's share
    // capped at 360. Five words take 49 characters, 294 points, and fit in 316; a sixth would need
    // 354 and wraps.
    const std::vector<Row> rows{
        // "No microphone audio" is 114 + 44 wide: one line, at least 16, + 8.
        {"short detail widens", withDetail(sizingInputs(Phase::active), "No microphone audio"), {158, 36 + 24}},
        {"narrow detail keeps the content width",
         withDetail(sizingInputs(Phase::attention, "Save failed", true), "No microphone audio"),
         {161, 36 + 24}},
        // 20 nine-letter words: held at 360, 316 wide leaves 5 words a line,
        // 4 lines of 15.
        {"long detail wraps", withDetail(sizingInputs(Phase::active), words), {360, 36 + 60 + 8}},
        {"detail under a warning",
         [&] {
             // "No system audio" needs 90 + 44 = 134, less than the 225 of this warning's pill, so
             // the warning sets the width while the detail still adds its height.
             Inputs inputs = withDetail(sizingInputs(Phase::active), "No system audio");
             inputs.hasActivityWarning = true;
             inputs.activityWarning = "capture-unhealthy";
             return inputs;
         }(),
         {225, 36 + 24}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(overlay::SharedRecordingOverlaySizing::pillSize(measurer, row.inputs), row.size);
    }
}

TEST(OverlayPillSizing, MeasuredTextIsRoundedUpToWholePoints) {
    norvalis::app::fakes::FixedAdvanceTextMeasurer measurer;
    // Just the title style gets the odd advance; captions keep 6 points per character, which the
    // wrapping below counts on.
    measurer.setAdvance(textStyle(overlay::SharedRecordingOverlayFont::title), 7.1);
    measurer.lineHeightRatio = 1.3;
    // "Saved" is 35.5 wide: 36 + 50.
    EXPECT_EQ(overlay::SharedRecordingOverlaySizing::pillSize(measurer, sizingInputs(Phase::saved)).width, 86);
    // One caption line is 15.6 tall: 16 + 8; two lines 31.2: 32 + 8.
    EXPECT_EQ(overlay::SharedRecordingOverlaySizing::detailHeight(measurer, "abc", 200), 24);
    // detailHeight takes the width of the whole pill and subtracts the 44 of insets itself. That
    // leaves 60: one word is 54 and fits, both with the space are 114 and break into two lines.
    EXPECT_EQ(overlay::SharedRecordingOverlaySizing::detailHeight(measurer, "abcdefghi abcdefghi", 44 + 60), 40);
    // A width below the insets still leaves one point to wrap in.
    EXPECT_GE(overlay::SharedRecordingOverlaySizing::detailHeight(measurer, "abc", 10), 24);
}

TEST(OverlayPillSizing, InputsFromAState) {
    overlay::SharedRecordingOverlayState state;
    state.phase = Phase::attention;
    state.canStop = false;
    state.audioSourceWarning = "No microphone audio";
    state.pauseReason = "manual";
    state.recoveryDiagnostics = overlay::SharedRecordingOverlayDiagnostics{
        "1.2.3", "45", overlay::SharedRecordingOverlayRecoveryPhase::finalizing, "d"};
    // The audio source warning becomes the detail, and the pause reason is carried over even
    // though the phase is not paused. The headline comes from the recovery phase, because the
    // state cannot stop.
    Inputs inputs = Inputs::forState(state);
    EXPECT_EQ(inputs.detail, state.audioSourceWarning);
    EXPECT_FALSE(inputs.hasActivityWarning);
    EXPECT_EQ(inputs.pauseReason, state.pauseReason);
    EXPECT_EQ(inputs.statusText, "Saving");
    EXPECT_TRUE(inputs.showsDiagnostics);

    // The same state is reused, so the diagnostics are still present. Being able to stop overrides
    // them: the headline turns to "Save failed" and the diagnostics control goes away.
    state.canStop = true;
    state.activityWarning = "recording-limit";
    inputs = Inputs::forState(state);
    EXPECT_TRUE(inputs.hasActivityWarning);
    EXPECT_EQ(inputs.statusText, "Save failed");
    EXPECT_FALSE(inputs.showsDiagnostics);

    // canStop goes back to false so that the phase is the one thing left to hide the diagnostics;
    // with it still true the check would pass for the wrong reason.
    state.phase = Phase::processing;
    state.canStop = false;
    EXPECT_FALSE(Inputs::forState(state).showsDiagnostics);
}

TEST(OverlayPillSizing, ConsentCountdownSizes) {
    norvalis::app::fakes::FixedAdvanceTextMeasurer measurer;
    EXPECT_EQ(sharedConsentCountdownSize(measurer), (Size{195 + 24 + 72 + 34, 36}));
    // The new advance applies to the medium weight at 13 points. "Continue" still counts 52 + 20 =
    // 72, so it is measured in another style; at 6.55 it would round up to 53.
    measurer.setAdvance({13, norvalis::app::ports::FontWeight::medium}, 6.55);
    // 196.5 rounds up to 197.
    EXPECT_EQ(sharedConsentCountdownSize(measurer).width, 197 + 24 + 72 + 34);
}

}  // namespace
