// The overlay's value types: state equality and the live-value fast path,
// the waveform source from two levels, and the stored placement's JSON.

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/overlay/overlay_state.hpp"

namespace {

using namespace norvalis::app;
using norvalis::app::support::encodeJSON;
using norvalis::app::support::rawValue;
using namespace norvalis::app::overlay;
using Phase = overlay::SharedRecordingOverlayPhase;
using Source = overlay::SharedRecordingWaveformSource;

// Baseline that the rows below mutate. The consent duration of 5 and attempt of 7 are set although
// the phase is active, so the rows that move them to 10 and 8 change a real value and not a
// default. A row must differ from what is set here, or the inequality check in the test fails.
overlay::SharedRecordingOverlayState activeValuesState() {
    overlay::SharedRecordingOverlayState state;
    state.phase = Phase::active;
    state.title = "Weekly sync";
    state.canPause = true;
    state.canStop = true;
    state.accessibilityStatus = "recording";
    state.consentDurationSeconds = 5;
    state.consentAttemptID = 7;
    return state;
}

// Runs each row on its own copy of the baseline and asks two questions: plain equality must see
// the change, while the looser comparison must overlook it exactly where the row says so. A new
// state field needs a row here to pin down which side it belongs to.
TEST(OverlayStateValues, LiveValuesAloneDoNotMakeANewPresentation) {
    struct Row {
        const char* change;
        // A plain function pointer is enough because the lambdas capture nothing. Each generic
        // auto& parameter is deduced from this signature, and a row that captured a local would
        // not compile.
        void (*apply)(overlay::SharedRecordingOverlayState&);
        bool equivalent;
    };
    const std::vector<Row> rows{
        {"duration", [](auto& s) { s.activeDurationSeconds = 61; }, true},
        {"active since",
         [](auto& s) { s.activeSince = std::chrono::system_clock::time_point{std::chrono::seconds{9}}; }, true},
        {"level and consent seconds left",
         [](auto& s) {
             // Two live values move in the same row, so a comparison that overlooked just one of
             // them would still fail it.
             s.activityLevel = 0.4;
             s.consentRemainingSeconds = 3;
         },
         true},
        {"inactivity countdown", [](auto& s) { s.inactivityRemainingSeconds = 30; }, true},
        {"waveform source", [](auto& s) { s.waveformSource = Source::both; }, true},
        {"consent deadline",
         [](auto& s) { s.consentDeadline = std::chrono::system_clock::time_point{std::chrono::seconds{5}}; }, true},
        {"consent duration", [](auto& s) { s.consentDurationSeconds = 10; }, false},
        {"consent attempt", [](auto& s) { s.consentAttemptID = 8; }, false},
        {"presentation identity", [](auto& s) { s.presentationIdentity = "b"; }, false},
        {"title", [](auto& s) { s.title = "Other"; }, false},
        {"pause reason", [](auto& s) { s.pauseReason = "manual"; }, false},
        {"diagnostics",
         [](auto& s) {
             s.recoveryDiagnostics = overlay::SharedRecordingOverlayDiagnostics{
                 "1.2.3", "45", overlay::SharedRecordingOverlayRecoveryPhase::starting, ""};
         },
         false},
    };
    const overlay::SharedRecordingOverlayState base = activeValuesState();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        overlay::SharedRecordingOverlayState changed = base;
        row.apply(changed);
        // Proves that the row really changed something. Without this, a row expecting equivalence
        // would pass even if its lambda did nothing.
        EXPECT_NE(changed, base);
        // Asked in both directions, because a comparison that favoured one operand's fields could
        // be right one way and wrong the other.
        EXPECT_EQ(changed.isEquivalentIgnoringLiveValues(base), row.equivalent);
        EXPECT_EQ(base.isEquivalentIgnoringLiveValues(changed), row.equivalent);
    }
}

TEST(OverlayStateValues, AStateFromATitleAloneIsAStartOfferingNothing) {
    const overlay::SharedRecordingOverlayState state = overlay::SharedRecordingOverlayState::starting("Standup");
    EXPECT_EQ(state.phase, Phase::starting);
    EXPECT_EQ(state.title, "Standup");
    EXPECT_FALSE(state.canPause || state.canResume || state.canStop);
    // Compares against a default state with the phase and title filled in, which catches a factory
    // that sets some further field the checks above do not name.
    overlay::SharedRecordingOverlayState expected;
    expected.phase = Phase::starting;
    expected.title = "Standup";
    EXPECT_EQ(state, expected);
}

// The limit is strict: 0.0051 counts as sound and 0.005 does not. Each channel is judged
// separately, so 0.005 with 0.9 gives system audio alone and 0.2 with 0.3 gives both. A NaN level
// behaves like silence on its channel and leaves the other one standing. Any status in the table
// other than "recording" gives silence, even at 0.9.
TEST(OverlayStateValues, ALevelCountsOnlyAboveTheThresholdAndOnlyWhileRecording) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* status;
        double microphone;
        double systemAudio;
        Source expected;
    };
    const std::vector<Row> rows{
        {"recording", 0.0051, 0.005, Source::microphone},
        {"paused", 0.0051, 0.005, Source::silent},
        {"recording", 0.005, 0.005, Source::silent},
        {"recording", 0.005, 0.9, Source::systemAudio},
        {"recording", 0.2, 0.3, Source::both},
        {"recording", nan, 0.3, Source::systemAudio},
        {"stopping", 0.9, 0.9, Source::silent},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.status) + " " + std::to_string(row.microphone) + " " +
                     std::to_string(row.systemAudio));
        EXPECT_EQ(sharedRecordingWaveformSource(row.status, row.microphone, row.systemAudio), row.expected);
    }
}

// The words are compared literally because they can differ from the enumerator names:
// finalizationFailed is written with a hyphen.
TEST(OverlayStateValues, RecoveryPhasesAndActionsCarryTheirWordsAndAttempts) {
    EXPECT_EQ(rawValue(overlay::SharedRecordingOverlayRecoveryPhase::starting), "starting");
    EXPECT_EQ(rawValue(overlay::SharedRecordingOverlayRecoveryPhase::finalizing), "finalizing");
    EXPECT_EQ(rawValue(overlay::SharedRecordingOverlayRecoveryPhase::finalizationFailed), "finalization-failed");

    // The largest 64-bit value shows that an attempt survives without narrowing. A trip through a
    // double would also be caught below, since this value and the one before it round to the same
    // double.
    const std::uint64_t attempt = std::numeric_limits<std::uint64_t>::max();
    const overlay::SharedRecordingOverlayAction confirm{overlay::SharedRecordingOverlayAction::ConfirmConsent{attempt}};
    EXPECT_EQ(std::get<overlay::SharedRecordingOverlayAction::ConfirmConsent>(confirm.value).attemptID, attempt);
    // The same attempt under a different action must still be unequal. The extra parentheses keep
    // the commas inside the braces from being read as macro argument separators.
    EXPECT_NE(confirm,
              (overlay::SharedRecordingOverlayAction{overlay::SharedRecordingOverlayAction::CancelConsent{attempt}}));
    EXPECT_NE(
        confirm,
        (overlay::SharedRecordingOverlayAction{overlay::SharedRecordingOverlayAction::ConfirmConsent{attempt - 1}}));
}

// --- placement -------------------------------------------------------------

constexpr const char* placementDisplay = "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";

// Both ends of the range are included, and a step of 0.0000001 past either end is already invalid,
// so there is no rounding tolerance of that size. Each bad value is tried on one axis while the
// other stays valid, which shows that both axes are checked.
TEST(OverlayPlacement, AnchorsAreValidOnlyWhenFiniteWithinZeroAndOne) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double horizontal;
        double top;
        bool valid;
    };
    const std::vector<Row> rows{
        {1.0, 0.0, true},         {0.5, 1.0, true},         {1.0000001, 0.5, false}, {0.5, 1.0000001, false},
        {-0.0000001, 0.5, false}, {0.5, -0.0000001, false}, {infinity, 0.5, false},  {0.5, -infinity, false},
        {nan, 0.5, false},        {0.5, nan, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.horizontal) + " " + std::to_string(row.top));
        const overlay::SharedRecordingOverlayPlacement placement{
            overlay::SharedRecordingOverlayPlacement::Mode::floating, placementDisplay, row.horizontal, row.top};
        EXPECT_EQ(placement.isValid(), row.valid);
    }
}

TEST(OverlayPlacement, JSONHasExactlyTheFourKeysAndReadsBackEqual) {
    // 0.25 and 0.125 are exact in binary, so they print briefly and read back to the same doubles.
    // The equality check after the round trip needs no tolerance.
    const overlay::SharedRecordingOverlayPlacement placement{overlay::SharedRecordingOverlayPlacement::Mode::notch,
                                                             placementDisplay, 0.25, 0.125};
    const support::OrderedJSON written = encodeJSON(placement);
    // Comparing the text fixes the key order as well as the key set: an added, missing or moved
    // key fails here.
    EXPECT_EQ(
        support::encodeToText(written),
        R"({"mode":"notch","displayID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8","horizontalAnchor":0.25,"topAnchor":0.125})");
    const auto read = support::decodeFromText<overlay::SharedRecordingOverlayPlacement>(support::encodeToText(written));
    // Stops the test before the dereference below when decoding fails, and prints the decoder's
    // description of the failure.
    ASSERT_TRUE(read.has_value()) << read.error().description;
    EXPECT_EQ(*read, placement);

    // Lower-case identifiers and any key order read as the canonical value.
    const auto lower = support::decodeFromText<overlay::SharedRecordingOverlayPlacement>(
        R"({"topAnchor":0.125,"horizontalAnchor":0.25,"displayID":"6f1a2b3c-4d5e-4f60-8172-93a4b5c6d7e8","mode":"notch"})");
    ASSERT_TRUE(lower.has_value());
    EXPECT_EQ(*lower, placement);
    // Checks the stored text itself, so the upper-case form must come from decoding and not from
    // an equality that overlooks case.
    EXPECT_EQ(lower->displayID, placementDisplay);
}

// Each document has one defect: a mode in the wrong case or unknown, each of the four keys missing
// in turn, an identifier without hyphens or with a G in it, a number given as a string, and an
// array in place of the object. None of them may produce a placement with the bad part defaulted.
TEST(OverlayPlacement, AnUnreadablePartMakesTheWholeValueUnreadable) {
    const std::vector<std::string> documents{
        R"({"mode":"Floating","displayID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8","horizontalAnchor":0.5,"topAnchor":0})",
        R"({"mode":"docked","displayID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8","horizontalAnchor":0.5,"topAnchor":0})",
        R"({"displayID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8","horizontalAnchor":0.5,"topAnchor":0})",
        R"({"mode":"floating","horizontalAnchor":0.5,"topAnchor":0})",
        R"({"mode":"floating","displayID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8","topAnchor":0})",
        R"({"mode":"floating","displayID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8","horizontalAnchor":0.5})",
        R"({"mode":"floating","displayID":"6F1A2B3C4D5E4F60817293A4B5C6D7E8","horizontalAnchor":0.5,"topAnchor":0})",
        R"({"mode":"floating","displayID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7EG","horizontalAnchor":0.5,"topAnchor":0})",
        R"({"mode":"floating","displayID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8","horizontalAnchor":"0.5","topAnchor":0})",
        R"(["floating"])",
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        EXPECT_FALSE(support::decodeFromText<overlay::SharedRecordingOverlayPlacement>(document).has_value());
    }
}

}  // namespace
