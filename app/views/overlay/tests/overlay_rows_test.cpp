// The pill's rows inside the real root view and view model, as node trees
// and accessibility trees on the virtual clock: which row a state shows,
// the activity-warning rows, every control's enabled state, opacity, label
// and callback (by clicking it), the recovery details and the identifiers.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/app/overlay/overlay_panel.hpp"
#include "norvalis/app/overlay/overlay_view.hpp"
#include "overlay_test_support.hpp"

namespace {

using namespace overlay_test;
using RowsPhase = overlay::SharedRecordingOverlayPhase;

// Written as 8-bit channels over 255 and compared exactly with the paints in the tree, so the view
// must arrive at the same doubles.
const Color rowsAttentionTint{178.0 / 255, 79.0 / 255, 32.0 / 255, 1};
const Color rowsStopRed{250.0 / 255, 66.0 / 255, 62.0 / 255, 1};

// Spelled out here and not taken from the view, so a changed identifier fails these tests.
const char* const pauseId = "recording-overlay-pause-button";
const char* const resumeId = "recording-overlay-resume-button";
const char* const stopId = "recording-overlay-stop-button";
const char* const continueId = "recording-overlay-continue-button";
const char* const dismissWarningId = "recording-overlay-dismiss-warning-button";
const char* const retryId = "recording-overlay-retry-button";
const char* const dismissId = "recording-overlay-dismiss-button";
const char* const detailsId = "recording-overlay-recovery-details";

// Joins a real view model to a new root view and a log of the callbacks that view fires. It must
// stay in place and outlive the harness, whose builder captures this fixture; the tests get that
// order by declaring the harness after it.
struct RowsFixture {
    OverlayKit kit;
    std::shared_ptr<overlay::SharedRecordingOverlayViewModel> model;
    std::vector<std::string> calls;

    // The pill size also serves as the canvas size, so the harness lays out the view in exactly
    // the pill's space, with no margin to allow for in the expected positions.
    explicit RowsFixture(overlay::SharedRecordingOverlayState state, Size pill = {240, 36}, bool collapsed = false)
        : model(std::make_shared<overlay::SharedRecordingOverlayViewModel>(std::move(state), collapsed, std::nullopt,
                                                                           pill, pill, 1.0)) {}

    // The harness receives a function and not a finished tree, so a later render builds the body
    // again from the model's values at that time.
    std::unique_ptr<OverlayHarness> show() {
        return std::make_unique<OverlayHarness>(
            kit.clock, kit.measurer, [this] { return view().body(); }, model->canvasSize.get(), Environment{});
    }

    // Each call returns a new view on the same model and the same call log, so a test may ask one
    // view for a measurement and render another without the two disagreeing on state.
    overlay::SharedRecordingOverlayView view() {
        overlay::SharedRecordingOverlayView view;
        view.viewModel = model;
        // Pins reduced motion, so the trees do not depend on a motion setting from elsewhere.
        view.reduceMotionOverride = true;
        recordOverlayActions(view, calls);
        return view;
    }
};

// The baseline is an active recording that can pause and stop. The ability to resume is left at
// its default, and the paused cases below rely on that default being off.
overlay::SharedRecordingOverlayState standup() {
    overlay::SharedRecordingOverlayState state;
    state.phase = RowsPhase::active;
    state.title = "Standup";
    state.canPause = true;
    state.canStop = true;
    return state;
}

// Applies the change to a fresh baseline, so the fields a case does not mention keep the values of
// standup() and no case affects another.
overlay::SharedRecordingOverlayState standupWith(
    const std::function<void(overlay::SharedRecordingOverlayState&)>& change) {
    auto state = standup();
    change(state);
    return state;
}

const overlay::SharedRecordingOverlayDiagnostics rowsDiagnostics{
    "2.4.1", "2410", overlay::SharedRecordingOverlayRecoveryPhase::finalizing, "The audio is kept on this Mac."};

// Looks for a text node whose whole string matches. A longer string such as "Standup in 2 min"
// does not count as "Standup", which matters to the checks that a text is absent.
bool holdsText(const ViewNode& root, const std::string& text) {
    return root.find([&](const ViewNode& node) {
        const auto* drawn = node.as<Node::Text>();
        return drawn != nullptr && drawn->text == text;
    }) != nullptr;
}

// The fill of the stop glyph: the 9 × 9 shape inside the stop button.
const ViewNode* stopGlyphIn(const OverlayHarness& harness) {
    // The search is limited to the stop button's subtree, so a shape of the same size elsewhere
    // cannot be picked. A missing button or glyph gives null, and callers assert on that before
    // reading the paint.
    const auto* button = harness.find(stopId);
    if (button == nullptr) {
        return nullptr;
    }
    return button->find([](const ViewNode& node) {
        return node.as<Node::ShapePaint>() != nullptr && node.frame.width == 9 && node.frame.height == 9;
    });
}

// The control's own opacity (its outermost opacity, as drawn).
double controlOpacity(const OverlayHarness& harness, const std::string& identifier) {
    // Returns 1 both when the control has no opacity node and when the control itself is missing,
    // so a caller must first establish that the control exists.
    const auto* control = harness.find(identifier);
    const auto* opacity = control == nullptr
                              ? nullptr
                              : control->find([](const ViewNode& node) { return node.as<Node::Opacity>() != nullptr; });
    return opacity == nullptr ? 1.0 : opacity->opacity;
}

// Searches depth first and returns the first group with this help text. Checking the role passes
// over buttons and other elements that carry the same help. The pointer refers into the given tree
// and lives no longer than it does.
const AccessibilityElement* elementHelpedBy(const AccessibilityElement& root, const std::string& help) {
    if (root.help == help && root.role == AccessibilityElement::Role::group) {
        return &root;
    }
    for (const auto& child : root.children) {
        if (const auto* found = elementHelpedBy(child, help)) {
            return found;
        }
    }
    return nullptr;
}

// Adds to the caller's set without clearing it, so results from many renders build up and repeated
// identifiers merge.
void collectIdentifiers(const AccessibilityElement& element, std::set<std::string>& out) {
    if (element.identifier) {
        out.insert(*element.identifier);
    }
    for (const auto& child : element.children) {
        collectIdentifiers(child, out);
    }
}

// Follows one warning through both trees: tint, identity, nested heights, controls, stop colour
// and the label of the surrounding group. The controls of the other warnings are compared in the
// table test after it.
TEST(RecordingOverlayRows, TheAutomaticStopWarningCountsDownWithContinueAndAWhiteStop) {
    RowsFixture rows(standupWith([](auto& s) {
                         s.activityWarning = "inactivity-stop-soon";
                         // 75 seconds is one minute and fifteen, drawn as 1:15 and repeated in the
                         // accessibility label.
                         s.inactivityRemainingSeconds = 75;
                     }),
                     {240, 36});
    auto harness = rows.show();
    const auto& tree = harness->tree();

    const auto* background = tree.find([](const ViewNode& node) { return node.as<Node::Background>(); });
    ASSERT_NE(background, nullptr);
    // Looks in the second child of the background node, which holds the fill, so shapes drawn by
    // the row's own buttons are not mistaken for it.
    const auto* fill = background->children[1].find([](const ViewNode& node) { return node.as<Node::ShapePaint>(); });
    ASSERT_NE(fill, nullptr);
    // The paint is a variant, so std::get throws if the fill is not a plain colour, and the test
    // then fails too.
    EXPECT_EQ(std::get<Color>(fill->as<Node::ShapePaint>()->paint), rowsAttentionTint);
    // The row's identity ends in the warning's name, which gives different warnings different
    // identities.
    EXPECT_NE(tree.find([](const ViewNode& node) {
        const auto* key = node.as<Node::Identity>();
        return key != nullptr && key->id == "activity-warning-inactivity-stop-soon";
    }),
              nullptr);

    // The row keeps its own 36 points inside content 2 points shorter than the pill.
    const auto* content = tree.find([](const ViewNode& node) {
        const auto* frame = node.as<Node::Frame>();
        return frame != nullptr && frame->height == 34.0 && holdsText(node, "Stopping in 1:15");
    });
    ASSERT_NE(content, nullptr);
    // Here frame is the laid-out rectangle, while the Frame node matched above holds the height
    // that was asked for. Checking both shows that layout honoured the request.
    EXPECT_EQ(content->frame.height, 34);
    // Searches below the content frame for the row's own frame. The row is 36 points high inside
    // 34, so it exceeds its container by two and is not squeezed.
    const auto* row = content->children[0].find([](const ViewNode& node) {
        const auto* frame = node.as<Node::Frame>();
        return frame != nullptr && frame->height == 36.0;
    });
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->frame.height, 36);
    EXPECT_TRUE(holdsText(*row, "Stopping in 1:15"));

    const auto* continueButton = harness->accessibility().find(continueId);
    ASSERT_NE(continueButton, nullptr);
    // The drawn word comes from the node tree and the spoken label from the accessibility tree;
    // the label is the longer of the two.
    EXPECT_TRUE(holdsText(*harness->find(continueId), "Continue"));
    EXPECT_EQ(continueButton->label, "Continue recording");
    EXPECT_EQ(continueButton->help, "Keep recording and reset the quiet reminder and stop countdown");
    EXPECT_TRUE(continueButton->isEnabled);

    const auto* glyph = stopGlyphIn(*harness);
    ASSERT_NE(glyph, nullptr);
    // White marks the stop glyph of a row that offers Continue. The dismissible warnings below
    // keep the red one.
    EXPECT_EQ(std::get<Color>(glyph->as<Node::ShapePaint>()->paint), Color::white());
    // The baseline state can pause, so a missing pause button shows that the warning row replaces
    // the normal controls and does not add to them.
    EXPECT_EQ(harness->accessibility().find(dismissWarningId), nullptr);
    EXPECT_EQ(harness->accessibility().find(pauseId), nullptr);

    // The group around the row carries the recording's title as its help, which is how it is found
    // here, and the countdown sentence as its label.
    const auto* element = elementHelpedBy(harness->accessibility(), "Standup");
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->label,
              "Stopping in 1:15. Continue recording or renewed meeting audio resets the quiet reminder and stop "
              "countdown.");
}

// The warning's name decides the whole row: two of the four offer Continue with a white stop
// glyph, the other two offer Dismiss with a red one.
TEST(RecordingOverlayRows, EachWarningOffersItsOwnControlsTextsAndStopColour) {
    struct Case {
        const char* warning;
        const char* text;
        bool offersContinue;
        std::optional<std::string> continueHelp;
        std::optional<std::string> dismissHint;
        std::optional<std::string> dismissHelp;
        Color stop;
    };
    // A null text means that the case does not check the drawn wording, not that the row has none.
    // The help and hint of a control that a warning does not offer are left empty and are not
    // compared.
    const Case cases[] = {
        {"recording-limit", "Recording limit approaching", false, std::nullopt,
         "Hides this warning. Automatic pause stays on.", "Dismiss warning; automatic pause stays on", rowsStopRed},
        {"meeting-ended", nullptr, true, "Keep recording and turn off meeting end detection for this recording",
         std::nullopt, std::nullopt, Color::white()},
        {"no-meaningful-audio", nullptr, true, "Keep recording and reset the quiet reminder and stop countdown",
         std::nullopt, std::nullopt, Color::white()},
        {"capture-unhealthy", nullptr, false, std::nullopt, "", "Dismiss recording activity warning", rowsStopRed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        RowsFixture rows(standupWith([&](auto& s) { s.activityWarning = c.warning; }));
        auto harness = rows.show();
        const auto& access = harness->accessibility();
        if (c.text != nullptr) {
            EXPECT_TRUE(holdsText(harness->tree(), c.text));
        }
        const auto* continueButton = access.find(continueId);
        const auto* dismiss = access.find(dismissWarningId);
        // This check and the next make the two buttons exclusive. For "meeting-ended" Continue
        // must exist and Dismiss must not; for "recording-limit" it is the other way round.
        EXPECT_EQ(continueButton != nullptr, c.offersContinue);
        EXPECT_EQ(dismiss == nullptr, c.offersContinue);
        ASSERT_NE(access.find(stopId), nullptr);
        if (continueButton != nullptr) {
            EXPECT_EQ(continueButton->help, c.continueHelp);
        }
        if (dismiss != nullptr) {
            EXPECT_EQ(dismiss->label, "Dismiss recording activity warning");
            // Both sides fall back to an empty string, so a missing hint and an empty one count as
            // equal. The "capture-unhealthy" case expects an empty hint and accepts either form.
            EXPECT_EQ(dismiss->hint.value_or(""), c.dismissHint.value_or(""));
            EXPECT_EQ(dismiss->help, c.dismissHelp);
        }
        const auto* glyph = stopGlyphIn(*harness);
        ASSERT_NE(glyph, nullptr);
        EXPECT_EQ(std::get<Color>(glyph->as<Node::ShapePaint>()->paint), c.stop);
        // A dismissible warning row takes the content's height.
        EXPECT_NE(harness->tree().find([](const ViewNode& node) {
            // This runs for all four warnings, so the rows that offer Continue must contain a
            // frame of 34 points as well.
            const auto* frame = node.as<Node::Frame>();
            return frame != nullptr && frame->height == 34.0;
        }),
                  nullptr);
    }
}

// The content height is the pill's height less the audio-source warning and 2 points, held at zero
// when that would be negative.
TEST(RecordingOverlayRows, TheWarningRowIsThePillLessTheAudioSourceWarningAndTwo) {
    struct Case {
        const char* name;
        Size pill;
        std::optional<std::string> audioSourceWarning;
        double height;
    };
    // The fixed-advance measurer wraps the line to one 16-point line: 24 in all.
    const Case cases[] = {
        {"no audio-source warning", {240, 36}, std::nullopt, 34},
        {"under an audio-source warning", {240, 60}, "Mic muted", 60 - 24 - 2},
        {"never below zero", {240, 20}, "Mic muted", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowsFixture rows(standupWith([&](auto& s) {
                             s.activityWarning = "recording-limit";
                             s.audioSourceWarning = c.audioSourceWarning;
                         }),
                         c.pill);
        // Measured with the same measurer that the harness lays out with; a different one could
        // wrap the warning differently and make the expected heights wrong.
        const double audioHeight = rows.view().audioSourceWarningHeight(rows.kit.measurer);
        EXPECT_EQ(audioHeight, c.audioSourceWarning ? 24 : 0);
        auto harness = rows.show();
        // More than one frame can contain this text, so the match also asks for no fixed width and
        // a single padded child that holds the dismiss button. A change to how the view nests
        // these nodes has to be followed here.
        const auto* content = harness->tree().find([](const ViewNode& node) {
            const auto* frame = node.as<Node::Frame>();
            return frame != nullptr && frame->width == std::nullopt && holdsText(node, "Recording limit approaching") &&
                   node.children.size() == 1 && node.children[0].find(dismissWarningId) != nullptr &&
                   node.children[0].as<Node::Padding>() != nullptr;
        });
        ASSERT_NE(content, nullptr);
        // Compares the height that was requested, not the laid-out one, because the rule under
        // test is the value the view computes.
        EXPECT_EQ(content->as<Node::Frame>()->height, c.height);
    }
}

// The controls a state offers, in the order drawn, with their enabled flag,
// drawn opacity and accessibility label; clicking each enabled one calls its
// callback and nothing else, a disabled one calls nothing.
TEST(RecordingOverlayRows, EveryStateOffersExactlyItsControlsAndEachClickCallsOnlyItsCallback) {
    // A null callback means that clicking the control must call nothing, which is how the disabled
    // ones are written.
    struct Control {
        const char* identifier;
        bool enabled;
        double opacity;
        const char* label;
        const char* callback;
    };
    struct Case {
        const char* name;
        overlay::SharedRecordingOverlayState state;
        bool collapsed;
        std::vector<Control> controls;
        bool spinner;
    };
    // Whether a processing recording can stop decides if a button is drawn: when it can, a
    // disabled button stands there labelled as saving; when it cannot, the row has no control.
    const auto processing = [](bool canStop) {
        return standupWith([=](auto& s) { s.phase = RowsPhase::processing, s.canStop = canStop; });
    };
    // Stopping and diagnostics vary separately because they drive different parts of the row: the
    // first brings the retry button, the second the recovery details.
    const auto attention = [](bool canStop, bool diagnostics) {
        return standupWith([=](auto& s) {
            s.phase = RowsPhase::attention, s.canStop = canStop;
            if (diagnostics) {
                s.recoveryDiagnostics = rowsDiagnostics;
            }
        });
    };
    // Pause and Resume are separate buttons with their own identifiers and labels, but both report
    // through the one pauseOrResume callback.
    const Control pause{pauseId, true, 1, "Pause recording", "pauseOrResume"};
    const Control pauseOff{pauseId, false, 0.45, "Pause recording", nullptr};
    const Control stop{stopId, true, 1, "Stop recording", "stop"};
    const Control stopOff{stopId, false, 0.45, "Stop recording", nullptr};
    // Keeps the stop button's identifier and changes its label, so a lookup by identifier alone
    // cannot tell saving from stopping.
    const Control saving{stopId, false, 0.45, "Saving recording", nullptr};
    const Control resume{resumeId, true, 1, "Resume recording", "pauseOrResume"};
    const Control resumeOff{resumeId, false, 0.45, "Resume recording", nullptr};
    const Control continueOn{continueId, true, 1, "Continue recording", "continueRecording"};
    const Control dismissWarning{dismissWarningId, true, 1, "Dismiss recording activity warning",
                                 "dismissActivityWarning"};
    // Retrying a save fires the same callback as stopping, so the receiver has to tell the two
    // apart by the state it is in.
    const Control retry{retryId, true, 1, "Retry saving recording", "stop"};
    const Control dismiss{dismissId, true, 1, "Dismiss recording attention", "dismissAttention"};
    // A control that cannot act now is either dimmed or left out. An active recording that cannot
    // pause keeps its Pause button at 0.45 opacity, while a collapsed pill or a saved recording
    // draws no control at all, even with a warning set.
    const Case cases[] = {
        {"active", standup(), false, {pause, stop}, false},
        {"active that cannot pause or stop",
         standupWith([](auto& s) { s.canPause = false, s.canStop = false; }),
         false,
         {pauseOff, stopOff},
         false},
        {"paused",
         standupWith([](auto& s) { s.phase = RowsPhase::paused, s.canResume = true; }),
         false,
         {resume, stop},
         false},
        {"paused at the size limit, a warning not shown",
         standupWith([](auto& s) { s.phase = RowsPhase::paused, s.activityWarning = "recording-limit"; }),
         false,
         {resumeOff, stop},
         false},
        {"automatic stop",
         standupWith([](auto& s) { s.activityWarning = "meeting-ended"; }),
         false,
         {continueOn, stop},
         false},
        {"dismissible warning that cannot stop",
         standupWith([](auto& s) { s.activityWarning = "capture-unhealthy", s.canStop = false; }),
         false,
         {stopOff, dismissWarning},
         false},
        {"collapsed wins over a warning",
         standupWith([](auto& s) { s.activityWarning = "meeting-ended"; }),
         true,
         {},
         false},
        {"processing that could stop is saving", processing(true), false, {saving}, true},
        {"processing", processing(false), false, {}, true},
        {"resuming", standupWith([](auto& s) { s.phase = RowsPhase::resuming; }), false, {stop}, true},
        {"starting without an attempt",
         standupWith([](auto& s) { s.phase = RowsPhase::starting, s.canStop = false; }),
         false,
         {},
         true},
        {"attention that can stop retries", attention(true, true), false, {retry, dismiss}, false},
        {"attention with diagnostics", attention(false, true), false, {dismiss}, false},
        {"attention alone", attention(false, false), false, {dismiss}, false},
        {"saved", standupWith([](auto& s) { s.phase = RowsPhase::saved; }), false, {}, false},
    };
    // Used to prove absence, so a new control has to be added here as well or its unwanted
    // appearance goes unnoticed. The recovery details are not a control and have their own check
    // below.
    const char* const everyControl[] = {pauseId, resumeId, stopId, continueId, dismissWarningId, retryId, dismissId};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowsFixture rows(c.state, {240, 36}, c.collapsed);
        auto harness = rows.show();
        std::set<std::string> offered;
        for (const auto& control : c.controls) {
            SCOPED_TRACE(control.identifier);
            offered.insert(control.identifier);
            // Looked up again for each control, because the previous pass rendered after its
            // click.
            const auto* element = harness->accessibility().find(control.identifier);
            ASSERT_NE(element, nullptr);
            EXPECT_EQ(element->role, AccessibilityElement::Role::button);
            EXPECT_EQ(element->isEnabled, control.enabled);
            EXPECT_EQ(element->label, control.label);
            EXPECT_DOUBLE_EQ(controlOpacity(*harness, control.identifier), control.opacity);

            // Cleared before the click, so the log holds what this one click caused and the
            // comparison can demand exactly one entry.
            rows.calls.clear();
            // The recorded callbacks leave the model's state alone, so the row looks the same
            // after a click and the remaining controls can be tested in the same harness.
            harness->clickOn(control.identifier);
            harness->render();
            if (control.callback != nullptr) {
                EXPECT_EQ(rows.calls, std::vector<std::string>{control.callback});
            } else {
                EXPECT_TRUE(rows.calls.empty());
            }
        }
        for (const char* identifier : everyControl) {
            if (offered.count(identifier) == 0) {
                EXPECT_EQ(harness->find(identifier), nullptr) << identifier;
            }
        }
        // The spinner is recognised by a 24 by 24 frame with a timeline somewhere inside it.
        // Neither part is enough alone, since the match must tie the animation to the spinner's
        // own box.
        const bool spins = harness->tree().find([](const ViewNode& node) {
            const auto* frame = node.as<Node::Frame>();
            return frame != nullptr && frame->width == 24.0 && frame->height == 24.0 &&
                   node.find([](const ViewNode& inner) { return inner.as<Node::Timeline>() != nullptr; }) != nullptr;
        }) != nullptr;
        EXPECT_EQ(spins, c.spinner);
        const bool details = harness->accessibility().find(detailsId) != nullptr;
        // The details need all three conditions. The case that can stop and also has diagnostics
        // shows Retry and no details, which is why the expectation is worked out from the state.
        EXPECT_EQ(details,
                  c.state.phase == RowsPhase::attention && !c.state.canStop && c.state.recoveryDiagnostics.has_value());
    }
}

// The same diagnostics text serves as value and as help, so it can be read through accessibility
// and on hover alike.
TEST(RecordingOverlayRows, TheRecoveryDetailsCarryTheFiveLineDiagnosticsAsTooltip) {
    RowsFixture rows(standupWith(
        [](auto& s) { s.phase = RowsPhase::attention, s.canStop = false, s.recoveryDiagnostics = rowsDiagnostics; }));
    auto harness = rows.show();
    const auto* details = harness->accessibility().find(detailsId);
    ASSERT_NE(details, nullptr);
    const std::string lines = rowsDiagnostics.displayText();
    // Four line breaks separate five lines, with none after the last.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
    // The details are for reading: they must not present themselves as a button, and the click at
    // the end of the test must reach no callback.
    EXPECT_NE(details->role, AccessibilityElement::Role::button);
    EXPECT_EQ(details->label, "Recording recovery details");
    EXPECT_EQ(details->value, lines);
    EXPECT_EQ(details->help, lines);
    EXPECT_EQ(details->hint, "Hover for the app version and safe recording recovery details.");
    EXPECT_TRUE(lines.find("2.4.1") != std::string::npos && lines.find("2410") != std::string::npos);
    // It sits between the status text and the dismiss button.
    EXPECT_LT(harness->centre(detailsId).x, harness->centre(dismissId).x);
    rows.calls.clear();
    harness->clickOn(detailsId);
    EXPECT_TRUE(rows.calls.empty());
}

// Compares phases by their drawn words. The absent list matters where one setting must override
// another, such as a paused recording that still has a warning set.
TEST(RecordingOverlayRows, EachPhaseShowsItsRow) {
    struct Case {
        const char* name;
        overlay::SharedRecordingOverlayState state;
        bool collapsed;
        std::vector<std::string> texts;
        std::vector<std::string> absent;
    };
    // The two paused rows differ in whether the recording can resume: if so it says "Paused", if
    // not "Recording limit reached". An attempt ID turns the starting phase from a status row into
    // the consent row, which brings its own Continue.
    const Case cases[] = {
        {"paused shows its reason, never the warning",
         standupWith(
             [](auto& s) { s.phase = RowsPhase::paused, s.canResume = true, s.activityWarning = "meeting-ended"; }),
         false,
         {"Paused"},
         {"Continue"}},
        {"paused at the size limit",
         standupWith([](auto& s) { s.phase = RowsPhase::paused; }),
         false,
         {"Recording limit reached"},
         {}},
        {"saved", standupWith([](auto& s) { s.phase = RowsPhase::saved; }), false, {"Saved"}, {}},
        {"processing",
         standupWith([](auto& s) { s.phase = RowsPhase::processing, s.canStop = false; }),
         false,
         {"Processing"},
         {}},
        {"collapsed paused",
         standupWith([](auto& s) { s.phase = RowsPhase::paused, s.canResume = true; }),
         true,
         {},
         {"Paused"}},
        {"starting with an attempt is the consent row",
         standupWith([](auto& s) { s.phase = RowsPhase::starting, s.consentAttemptID = 42, s.canStop = false; }),
         false,
         {"Continue"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowsFixture rows(c.state, {240, 36}, c.collapsed);
        auto harness = rows.show();
        for (const auto& text : c.texts) {
            EXPECT_TRUE(holdsText(harness->tree(), text)) << text;
        }
        for (const auto& text : c.absent) {
            EXPECT_FALSE(holdsText(harness->tree(), text)) << text;
        }
        // A collapsed paused pill draws this glyph in place of the word. The equality holds for
        // the cases listed here, none of which is in the active phase with its Pause button.
        const bool pauseGlyph = harness->tree().find([](const ViewNode& node) {
            const auto* glyph = node.as<Node::Glyph>();
            return glyph != nullptr && glyph->name == "pause.fill";
        }) != nullptr;
        EXPECT_EQ(pauseGlyph, c.collapsed && c.state.phase == RowsPhase::paused);
    }
}

// This phase draws content supplied from outside through the view model and adds no text of its
// own.
TEST(RecordingOverlayRows, MeetingSoonShowsTheContentItIsGivenAndNothingWithout) {
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given ? "with content" : "without content");
        RowsFixture rows(standupWith([](auto& s) { s.phase = RowsPhase::meetingSoon, s.canStop = false; }));
        if (given) {
            // Set before show(), so the first tree is already built with the content.
            rows.model->meetingSoonContent = text("Standup in 2 min", Font::system(13), Color::white());
        }
        auto harness = rows.show();
        EXPECT_EQ(holdsText(harness->tree(), "Standup in 2 min"), given);
        // Counting the text nodes also rules out the recording's title, which is set in the state
        // but must not appear in this phase.
        EXPECT_EQ(harness->tree().all<Node::Text>().size(), given ? 1u : 0u);
    }
}

// The status rows share one layout and differ in their insets. Starting, resuming and processing
// have 12 points after the group; attention has 8 after it and 16 before it.
TEST(RecordingOverlayRows, StartingWithoutAnAttemptPadsFourMorePointsAfterTheStatus) {
    struct Case {
        const char* name;
        RowsPhase phase;
        double trailing;
        double leading;
    };
    const Case cases[] = {
        {"starting", RowsPhase::starting, 12, 8},
        {"resuming", RowsPhase::resuming, 12, 8},
        {"processing", RowsPhase::processing, 12, 8},
        {"attention", RowsPhase::attention, 8, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With stopping switched off, processing draws no saving button and attention draws no
        // Retry, so the text is followed by nothing or by Dismiss alone.
        RowsFixture rows(standupWith([&](auto& s) { s.phase = c.phase, s.canStop = false; }));
        auto harness = rows.show();
        // Picks the first padding that directly wraps a stack with a spacing of 8, which is the
        // status group. The insets and positions below are read from it.
        const auto* padding = harness->tree().find([](const ViewNode& node) {
            const auto* insets = node.as<Node::Padding>();
            return insets != nullptr && !node.children.empty() && node.children[0].as<Node::Stack>() != nullptr &&
                   node.children[0].as<Node::Stack>()->spacing == 8;
        });
        ASSERT_NE(padding, nullptr);
        EXPECT_EQ(padding->as<Node::Padding>()->insets.trailing, c.trailing);
        EXPECT_EQ(padding->as<Node::Padding>()->insets.leading, c.leading);
        // The group keeps its own width, centred in the pill, the controls
        // straight after the text.
        EXPECT_DOUBLE_EQ(padding->frame.x + padding->frame.width / 2, 120);
        const auto& group = padding->children[0];
        // The space inside the insets is 240 - 8 - 12 = 220 points, or 216 for attention. Being
        // narrower shows that the group keeps to its content and does not stretch to fill the
        // pill.
        EXPECT_LT(group.frame.width, 240 - c.leading - c.trailing);
        const auto* status = group.find([](const ViewNode& node) { return node.as<Node::Text>() != nullptr; });
        const auto* dismiss = harness->find(dismissId);
        ASSERT_NE(status, nullptr);
        // Attention is the case that has this button. It starts 8 points after the text ends,
        // which is the stack's spacing, so no flexible space lies between them.
        if (dismiss != nullptr) {
            EXPECT_DOUBLE_EQ(dismiss->frame.x, status->frame.x + status->frame.width + 8);
        }
    }
}

// Renders ten phases in three variants, each open and collapsed, 60 trees in all, and checks every
// identifier gathered from them.
TEST(RecordingOverlayRows, EveryIdentifierOfEveryPhaseIsTheOverlays) {
    std::vector<overlay::SharedRecordingOverlayState> states;
    for (RowsPhase phase : {RowsPhase::hidden, RowsPhase::meetingSoon, RowsPhase::consentCountdown, RowsPhase::starting,
                            RowsPhase::active, RowsPhase::paused, RowsPhase::resuming, RowsPhase::processing,
                            RowsPhase::saved, RowsPhase::attention}) {
        // Each variant exists to bring out certain controls. The first has an automatic-stop
        // warning, for Continue. The second can stop and resume and has a dismissible warning and
        // consent values, for Retry and the warning's Dismiss. The third has no activity warning,
        // for Pause in the active phase.
        for (int variant : {0, 1, 2}) {
            states.push_back(standupWith([&](auto& s) {
                s.phase = phase, s.canStop = variant == 1, s.canResume = variant == 1;
                s.audioSourceWarning = "Mic muted";
                if (variant == 0) {
                    s.activityWarning = "meeting-ended";
                } else if (variant == 1) {
                    s.activityWarning = "recording-limit";
                    s.consentAttemptID = 42;
                    s.consentRemainingSeconds = 3;
                    s.consentDurationSeconds = 5;
                }
                // The third variant has diagnostics and cannot stop, which is the combination that
                // shows the recovery details in the attention phase.
                if (variant != 0) {
                    s.recoveryDiagnostics = rowsDiagnostics;
                }
            }));
        }
    }
    std::set<std::string> seen;
    for (const auto& state : states) {
        for (bool collapsed : {false, true}) {
            // The pill is 60 points high because every state has an audio-source warning; 60 - 24
            // - 2 leaves the warning row its usual 34.
            RowsFixture rows(state, {240, 60}, collapsed);
            auto harness = rows.show();
            collectIdentifiers(harness->accessibility(), seen);
        }
    }
    // Proves that the sweep really reached these elements. Without it the prefix check below would
    // also pass on an empty set.
    for (const char* identifier : {pauseId, resumeId, stopId, continueId, dismissWarningId, retryId, dismissId,
                                   detailsId, "recording-overlay-confirm-consent"}) {
        EXPECT_EQ(seen.count(identifier), 1u) << identifier;
    }
    // Looks at whatever was found and not at a fixed list, so a new element with a stray
    // identifier fails here without the test being extended.
    for (const auto& identifier : seen) {
        EXPECT_TRUE(identifier.starts_with("recording-overlay-") || identifier.starts_with("notch-")) << identifier;
    }
}

}  // namespace
