// The overlay's root view over a real view model, as node trees on the
// virtual clock with the fixed-advance measurer: the consent row inside it,
// the pill's colour, key and label by state, the audio-source warning row,
// the docked and docking layers, the content transitions and the drag.
// The presenter's callbacks are recorded as they arrive.

#include "norvalis/app/overlay/overlay_view.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/app/overlay/consent_countdown.hpp"
#include "norvalis/app/overlay/notch_docking.hpp"
#include "norvalis/app/overlay/overlay_panel.hpp"
#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "overlay_test_support.hpp"

namespace {

using namespace overlay_test;
using Phase = overlay::SharedRecordingOverlayPhase;
namespace ports = norvalis::app::ports;

// Dividing by 255.0 keeps the channels as doubles. The tests compare whole colours for exact
// equality, so these channels must match the view's own to the last bit.
const Color attentionTint{178.0 / 255, 79.0 / 255, 32.0 / 255, 1};

// "Continue" at 13 points is 52 wide with the fixed-advance measurer.
constexpr double continueWidth = 72;

// Holds what a test needs to render the view and observe it: the kit with its clock and measurer,
// the shared model, and the log of callbacks. The closures made below capture this object by
// pointer, so it must outlive the harness and must not move. Tests declare it before the harness,
// which is therefore destroyed first.
struct RootFixture {
    OverlayKit kit;
    std::shared_ptr<overlay::SharedRecordingOverlayViewModel> model;
    std::optional<bool> reduceMotionOverride;
    std::vector<std::string> calls;
    // Bumped to make the next render animate, as the presenter's animated
    // changes do.
    int step = 0;
    // One second long, so a test that advances 1.5 seconds is past its end. Resetting it leaves
    // the root without an animation, which isolates the animations that the view brings itself.
    std::optional<Animation> stepAnimation = Animation::linear(1);

    // The same size is passed twice, so the canvas starts as large as the pill. A test that wants
    // room around the pill, or a pill sized to its content, assigns the model's sizes afterwards.
    explicit RootFixture(overlay::SharedRecordingOverlayState state, Size pill = {200, 36})
        : model(std::make_shared<overlay::SharedRecordingOverlayViewModel>(std::move(state), false, std::nullopt, pill,
                                                                           pill, 1.0)) {}

    // Builds a fresh view on each call over the same model and the same log. Tests can therefore
    // query a view directly and expect the answers to match what the harness renders from another
    // instance.
    overlay::SharedRecordingOverlayView view() {
        overlay::SharedRecordingOverlayView view;
        view.viewModel = model;
        view.reduceMotionOverride = reduceMotionOverride;
        recordOverlayActions(view, calls);
        // The translation is cut to whole points to keep the log readable, and the generation is
        // appended so that a test can tell which drag a call belongs to.
        view.onDragChanged = [this](Size translation, const std::string& generation) {
            calls.push_back("changed " + std::to_string(static_cast<int>(translation.width)) + "," +
                            std::to_string(static_cast<int>(translation.height)) + " " + generation);
        };
        view.onDragEnded = [this](const std::string& generation) { calls.push_back("ended " + generation); };
        return view;
    }

    // The view is rebuilt inside the closure, so each render reads the model as it stands then.
    // The step counter is the value that the animation is tied to.
    std::function<Node()> root() {
        return [this] { return view().body().animation(stepAnimation, std::to_string(step)); };
    }

    // The canvas size is read once, here, so a test must set the model's sizes before calling
    // this. A null measurer selects the kit's; a custom one has to live as long as the harness,
    // and its caller can read what it recorded afterwards.
    std::unique_ptr<OverlayHarness> show(bool systemReduceMotion = false,
                                         const ports::TextMeasurer* measurer = nullptr) {
        Environment environment;
        environment.systemReduceMotion = systemReduceMotion;
        return std::make_unique<OverlayHarness>(kit.clock, measurer ? *measurer : kit.measurer, root(),
                                                model->canvasSize.get(), std::move(environment));
    }

    // Edits a copy and assigns it back whole, so the model receives a single change however many
    // fields were touched. It does not render: the caller does that when it wants to see the
    // result.
    void update(const std::function<void(overlay::SharedRecordingOverlayState&)>& change) {
        auto state = model->state.get();
        change(state);
        model->state = state;
    }
};

// With 3 of 5 seconds left, the countdown is 2/5 done, which gives the 0.4 fill expected below.
// The attempt number 42 reappears in the recorded confirm and cancel calls.
overlay::SharedRecordingOverlayState consentState() {
    overlay::SharedRecordingOverlayState state;
    state.phase = Phase::consentCountdown;
    state.title = "Weekly sync";
    state.consentRemainingSeconds = 3;
    state.consentDurationSeconds = 5;
    state.consentAttemptID = 42;
    return state;
}

// Pausing and stopping are offered but resuming is not. A case that turns this into a paused state
// must set canResume itself, or it gets the size-limit wording.
overlay::SharedRecordingOverlayState activeState() {
    overlay::SharedRecordingOverlayState state;
    state.phase = Phase::active;
    state.title = "Weekly sync";
    state.canPause = true;
    state.canStop = true;
    return state;
}

// The accessibility element that carries `help` (the floating content
// carries the state's title).
const AccessibilityElement* elementWithHelp(const AccessibilityElement& root, const std::string& help) {
    // The role is tested along with the help text, so another kind of element with the same help
    // is passed over. The search goes depth first and checks a parent before its children, so the
    // outermost match wins.
    if (root.help == help && root.role == AccessibilityElement::Role::group) {
        return &root;
    }
    for (const auto& child : root.children) {
        if (const auto* found = elementWithHelp(child, help)) {
            return found;
        }
    }
    return nullptr;
}

// The consent row's element: the labelled group below `content` that holds
// the countdown button.
const AccessibilityElement* consentRowElementIn(const AccessibilityElement& content) {
    // Looks at children and never at the element passed in. That matters because the floating
    // content is itself a labelled group around the same button and would otherwise be returned in
    // place of the row.
    for (const auto& child : content.children) {
        if (child.role == AccessibilityElement::Role::group && child.label &&
            child.find("recording-overlay-confirm-consent") != nullptr) {
            return &child;
        }
        if (const auto* found = consentRowElementIn(child)) {
            return found;
        }
    }
    return nullptr;
}

// The pill's background fill, drawn behind the pill's content.
const ViewNode* pillBackground(const OverlayHarness& harness) {
    // Takes the first background node in the tree and yields null when there is none, which the
    // docking test relies on to show that the ordinary pill is gone.
    const auto* background = harness.tree().find([](const ViewNode& node) { return node.as<Node::Background>(); });
    if (background == nullptr) {
        return nullptr;
    }
    // The second child is the background layer. Searching just that branch keeps a shape painted
    // by the content, such as a button's, from being mistaken for the pill.
    return background->children[1].find([](const ViewNode& node) { return node.as<Node::ShapePaint>(); });
}

// The node must be a non-null shape paint, and its paint must hold a plain colour: std::get throws
// for any other alternative.
Color paintOf(const ViewNode* node) { return std::get<Color>(node->as<Node::ShapePaint>()->paint); }

// The floating content's identity key as the tree holds it.
std::vector<std::string> contentKeys(const OverlayHarness& harness) {
    // Collects the id of each identity node, wherever it is in the tree, so callers test for
    // membership and not for the whole list or its order.
    std::vector<std::string> keys;
    for (const auto* node : harness.tree().all<Node::Identity>()) {
        keys.push_back(node->as<Node::Identity>()->id);
    }
    return keys;
}

bool holds(const std::vector<std::string>& values, std::string_view value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Under reduced motion the fill is worked out from the state's remaining seconds and not from
// elapsed time. It is (5 - 3) / 5 = 0.4 of the width at first and (5 - 2) / 5 = 0.6 after the
// update.
TEST(RecordingOverlayView, TheConsentCountdownUnderReducedMotionStandsStillAndActsOnItsAttempt) {
    RootFixture root(consentState());
    // The pill takes the countdown's measured size and the canvas follows it. Both must be set
    // before the harness is made.
    root.model->pillSize = sharedConsentCountdownSize(root.kit.measurer);
    root.model->canvasSize = root.model->pillSize.get();
    // The system's setting decides: no override.
    auto harness = root.show(true);

    const auto* button = harness->find("recording-overlay-confirm-consent");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->frame.size(), (Size{continueWidth, 26}));
    EXPECT_DOUBLE_EQ(consentCountdownFillWidth(*harness), 0.4 * continueWidth);
    const auto* element = harness->accessibility().find("recording-overlay-confirm-consent");
    // The button speaks of the 3 seconds that remain, while the row's label further down speaks of
    // the full duration of 5, so the label does not change as the count runs.
    EXPECT_EQ(element->value, "Transcribing starts in 3 seconds");
    EXPECT_EQ(element->help, "Start now");
    const auto* content = elementWithHelp(harness->accessibility(), "Weekly sync");
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->label, "Please ask for consent");
    const auto* row = consentRowElementIn(*content);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->label, "Please ask for consent. Transcribing starts in 5 seconds.");
    EXPECT_EQ(root.view().contentIdentity(), "pre-recording");
    EXPECT_TRUE(holds(contentKeys(*harness), "pre-recording"));

    // Two seconds pass with no frame requested and no change in the fill. A countdown driven by
    // the clock would have reached its end here.
    harness->advance(overlaySeconds(2));
    EXPECT_EQ(harness->frames(), 0u);
    EXPECT_DOUBLE_EQ(consentCountdownFillWidth(*harness), 0.4 * continueWidth);
    root.update([](auto& state) { state.consentRemainingSeconds = 2; });
    harness->render();
    EXPECT_DOUBLE_EQ(consentCountdownFillWidth(*harness), 0.6 * continueWidth);

    // The click and the Escape key each report the attempt held in the state, which lets the
    // receiver tell one consent request from another.
    harness->clickOn("recording-overlay-confirm-consent");
    EXPECT_TRUE(harness->escape());
    EXPECT_EQ(root.calls, (std::vector<std::string>{"confirm 42", "cancel 42"}));
}

// Moving from counting to starting keeps the content key, so the content is not swapped, yet the
// button inside is a new node. It is full and disabled, while cancelling stays possible.
TEST(RecordingOverlayView, StartingKeepsTheKeyAndRebuildsAFullDisabledCountdown) {
    RootFixture root(consentState());
    root.reduceMotionOverride = false;
    root.model->pillSize = sharedConsentCountdownSize(root.kit.measurer);
    root.model->canvasSize = root.model->pillSize.get();
    auto harness = root.show();
    // Copied as a string, because the node it comes from belongs to the tree before the next
    // render.
    const std::string countingPath = harness->find("recording-overlay-confirm-consent")->path;

    root.update([](auto& state) { state.phase = Phase::starting; });
    harness->render();
    EXPECT_EQ(root.view().contentIdentity(), "pre-recording");
    const auto* button = harness->find("recording-overlay-confirm-consent");
    ASSERT_NE(button, nullptr);
    EXPECT_NE(button->path, countingPath) << "a new button, with its own elapsed time";
    EXPECT_DOUBLE_EQ(consentCountdownFillWidth(*harness), continueWidth);
    const auto* element = harness->accessibility().find("recording-overlay-confirm-consent");
    EXPECT_FALSE(element->isEnabled);
    EXPECT_EQ(element->value, "Starting recording");
    const auto* content = elementWithHelp(harness->accessibility(), "Weekly sync");
    ASSERT_NE(content, nullptr);
    const auto* row = consentRowElementIn(*content);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->label, "Starting recording");
    EXPECT_TRUE(harness->accessibility().find("recording-overlay-cancel-consent")->isEnabled);

    // The click on the disabled button leaves no entry in the log, so the cancel from Escape is
    // the only call recorded.
    harness->clickOn("recording-overlay-confirm-consent");
    EXPECT_TRUE(harness->escape());
    EXPECT_EQ(root.calls, (std::vector<std::string>{"cancel 42"}));
    // The fill is already full, so no frames are requested even though motion is allowed here.
    harness->advance(overlaySeconds(1));
    EXPECT_EQ(harness->frames(), 0u);
}

// The system asks for reduced motion and the override says false; the override wins, so the fill
// moves with the clock and without any change of state.
TEST(RecordingOverlayView, AnExplicitReduceMotionFalseRunsTheCountdownDespiteTheSystemSetting) {
    RootFixture root(consentState());
    root.reduceMotionOverride = false;
    // All 5 seconds remain, so the fill starts at zero and the later width comes from elapsed time
    // alone.
    root.update([](auto& state) { state.consentRemainingSeconds = 5; });
    root.model->pillSize = sharedConsentCountdownSize(root.kit.measurer);
    root.model->canvasSize = root.model->pillSize.get();
    auto harness = root.show(true);
    EXPECT_EQ(consentCountdownFillWidth(*harness), 0);

    harness->advance(overlaySeconds(1));
    harness->render();
    // One second of five fills a fifth of the button: 72 / 5 = 14.4 points.
    EXPECT_NEAR(consentCountdownFillWidth(*harness), continueWidth / 5, 1e-6);
    // About 60 frames are expected in the second. The range allows for the last one landing just
    // before or just after its end.
    EXPECT_GE(harness->frames(), 59u);
    EXPECT_LE(harness->frames(), 60u);
}

struct PillCase {
    const char* name;
    overlay::SharedRecordingOverlayState state;
    bool collapsed;
    Color colour;
    std::string key;
    std::string label;
};

// Takes the state by value, so the change applies to a private copy and the expression can sit
// inside a table row.
overlay::SharedRecordingOverlayState with(overlay::SharedRecordingOverlayState state,
                                          const std::function<void(overlay::SharedRecordingOverlayState&)>& change) {
    change(state);
    return state;
}

// Each row is checked twice: on the view's own functions, and on the rendered tree, where the
// colour, key and label must arrive unchanged. A mismatch between the two points to the view's
// body and not to its rules.
TEST(RecordingOverlayView, PillColourContentKeyAndLabelFollowTheState) {
    const overlay::SharedRecordingOverlayDiagnostics diagnostics{
        "1.0.0", "100", overlay::SharedRecordingOverlayRecoveryPhase::finalizing, "detail"};
    // A paused key ends in whether resuming is possible; when it is not, the label is the
    // size-limit one. Other uncollapsed keys, such as "active-Saving-false-true", end in whether
    // stopping is possible and whether diagnostics are present. Collapsing reduces the key to the
    // phase and drops the warning tint, except for attention, which keeps it.
    const PillCase cases[] = {
        {"paused without a reason warns",
         with(activeState(), [](auto& s) { s.phase = Phase::paused, s.canResume = true; }), false, attentionTint,
         "activity-pause-unknown-true", "Recording paused"},
        {"a manual pause is black",
         with(activeState(), [](auto& s) { s.phase = Phase::paused, s.pauseReason = "manual", s.canResume = true; }),
         false, Color::black(), "activity-pause-manual-true", "Recording paused"},
        {"a pause at the size limit",
         with(activeState(), [](auto& s) { s.phase = Phase::paused, s.pauseReason = "manual"; }), false, Color::black(),
         "activity-pause-manual-false",
         "Recording paused at the maximum uploadable audio size. Stop and save to finish this note."},
        {"collapsed active with a warning shows no warning",
         with(activeState(), [](auto& s) { s.activityWarning = "no-meaningful-audio"; }), true, Color::black(),
         "collapsed-active", "Recording active"},
        {"collapsed paused without a reason is black", with(activeState(), [](auto& s) { s.phase = Phase::paused; }),
         true, Color::black(), "collapsed-paused",
         "Recording paused at the maximum uploadable audio size. Stop and save to finish this note."},
        {"active with a warning", with(activeState(), [](auto& s) { s.activityWarning = "no-meaningful-audio"; }),
         false, attentionTint, "activity-warning-no-meaningful-audio",
         "Still taking notes? Continue recording or stop and save."},
        {"attention warns whatever the warnings",
         with(activeState(),
              [](auto& s) { s.phase = Phase::attention, s.canStop = false, s.activityWarning = "capture-unhealthy"; }),
         false, attentionTint, "attention-Needs action-false-false", "Recording needs attention"},
        {"collapsed attention still warns", with(activeState(), [](auto& s) { s.phase = Phase::attention; }), true,
         attentionTint, "collapsed-attention", "Recording needs attention"},
        {"active without a warning", activeState(), false, Color::black(), "active-Starting-true-false",
         "Recording active"},
        {"active that cannot stop, with diagnostics",
         with(activeState(), [&](auto& s) { s.canStop = false, s.recoveryDiagnostics = diagnostics; }), false,
         Color::black(), "active-Saving-false-true", "Recording active"},
        {"processing", with(activeState(), [](auto& s) { s.phase = Phase::processing, s.canStop = false; }), false,
         Color::black(), "processing-Processing-false-false", "Processing recording"},
        {"a status word names the status",
         with(activeState(), [](auto& s) { s.phase = Phase::saved, s.accessibilityStatus = "saved"; }), false,
         Color::black(), "saved-Starting-true-false", "Recording saved"},
        {"meeting soon", with(activeState(), [](auto& s) { s.phase = Phase::meetingSoon; }), false, Color::black(),
         "pre-recording", "Upcoming recording notification"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RootFixture root(c.state);
        root.model->isCollapsed = c.collapsed;
        const auto view = root.view();
        EXPECT_EQ(view.pillBackgroundColor(), c.colour);
        EXPECT_EQ(view.contentIdentity(), c.key);
        EXPECT_EQ(view.contentAccessibilityLabel(), c.label);

        auto harness = root.show();
        const auto* background = pillBackground(*harness);
        ASSERT_NE(background, nullptr);
        EXPECT_EQ(paintOf(background), c.colour);
        // Canvas and pill are the same size here, so the fill starts at the origin and covers it
        // all, collapsed or not.
        EXPECT_EQ(background->frame, (Rect{0, 0, 200, 36}));
        EXPECT_TRUE(holds(contentKeys(*harness), c.key));
        // The title is the help text in each of these states, while the label varies. That makes
        // the help a steady handle for finding the content.
        const auto* content = elementWithHelp(harness->accessibility(), "Weekly sync");
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content->label, c.label);
    }
}

// Transitions drawn in the tree: those on their way out, and the smallest
// scale any of them is drawn at.
struct Transitions {
    // The defaults describe a tree without transitions: nothing leaving, and full scale.
    int leaving = 0;
    double smallestScale = 1;
};

Transitions transitionsOf(const OverlayHarness& harness) {
    Transitions result;
    for (const auto* node : harness.tree().all<Node::Transition>()) {
        const auto* transition = node->as<Node::Transition>();
        result.leaving += transition->removing ? 1 : 0;
        result.smallestScale = std::min(result.smallestScale, transition->presentedScale);
    }
    return result;
}

// Of these four changes, the pause flag and the level are not part of the key, so the content
// updates in place. The stop flag and the warning are part of it, so the old content leaves while
// the new arrives.
TEST(RecordingOverlayView, AnAnimatedChangeScalesAndFadesOnlyWhenTheKeyChanges) {
    struct Case {
        const char* name;
        std::function<void(overlay::SharedRecordingOverlayState&)> change;
        bool newKey;
    };
    const Case cases[] = {
        {"pause becomes unavailable", [](auto& s) { s.canPause = false; }, false},
        {"the level moves", [](auto& s) { s.activityLevel = 0.7; }, false},
        {"stop becomes unavailable", [](auto& s) { s.canStop = false; }, true},
        {"a warning arrives", [](auto& s) { s.activityWarning = "capture-unhealthy"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RootFixture root(activeState());
        auto harness = root.show();
        // Must be read before the update, since the view takes its answer from the live model.
        const std::string before = root.view().contentIdentity();
        root.update(c.change);
        // Without a new step value the render would carry no animation, and the rows expecting a
        // transition would see none.
        ++root.step;
        harness->render();
        EXPECT_EQ(root.view().contentIdentity() != before, c.newKey);
        const auto drawn = transitionsOf(*harness);
        if (c.newKey) {
            // One node is leaving, the old content, and the scale is 0.98 on the first frame,
            // before any time has passed.
            EXPECT_EQ(drawn.leaving, 1);
            EXPECT_DOUBLE_EQ(drawn.smallestScale, 0.98);
        } else {
            EXPECT_EQ(drawn.leaving, 0);
            EXPECT_EQ(drawn.smallestScale, 1);
        }
        // Past the end of the one-second animation, so content that was leaving must be gone from
        // the tree.
        harness->advance(overlaySeconds(1.5));
        EXPECT_EQ(transitionsOf(*harness).leaving, 0);
    }
}

// The new content waits longest, 0.24 seconds, when nothing is departing, 0.16 behind a consent
// row and 0.12 behind a reminder. If both are departing the reminder's delay applies. Reduced
// motion removes the animation but keeps the fade, while docking removes both.
TEST(RecordingOverlayView, TheContentTransitionWaitsForDepartingContentAndNeverRunsWhileDocking) {
    const auto departingReminder = view_kit::text("Meeting soon", Font::system(13), Color::white());
    const overlay::SharedRecordingNotchDockingGeometry docking{
        {0, 0, 200, 36}, {10, 0, 180, 32}, {40, 0, 120, 32}, true, 0};
    struct Case {
        const char* name;
        bool docking, reminder, consent;
        std::optional<bool> reduceMotionOverride;
        bool systemReduceMotion;
        std::optional<double> delay;  // none: no animation of its own
        bool fades;
    };
    const Case cases[] = {
        {"nothing departing", false, false, false, std::nullopt, false, 0.24, true},
        {"a consent row departing", false, false, true, std::nullopt, false, 0.16, true},
        {"a reminder departing", false, true, false, std::nullopt, false, 0.12, true},
        {"a reminder wins over a consent row", false, true, true, std::nullopt, false, 0.12, true},
        {"reduced motion by the system", false, false, false, std::nullopt, true, std::nullopt, true},
        {"reduced motion by the override", false, false, false, true, false, std::nullopt, true},
        {"the override runs it despite the system", false, false, false, false, true, 0.24, true},
        {"docking", true, false, false, std::nullopt, false, std::nullopt, false},
        {"docking with a departing reminder", true, true, false, false, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RootFixture root(activeState());
        root.reduceMotionOverride = c.reduceMotionOverride;
        if (c.docking) root.model->notchDockingGeometry = docking;
        if (c.reminder) root.model->departingReminder = departingReminder;
        if (c.consent) root.model->departingConsent = consentState();
        // The system's setting is passed in, and the fixture's override decides whenever it holds
        // a value, in either direction.
        const auto transition = root.view().contentTransition(c.systemReduceMotion);
        EXPECT_FALSE(transition.animatesRemoval);
        EXPECT_EQ(transition.fades, c.fades);
        EXPECT_FALSE(transition.scale.has_value());
        // Requires both to be present or both absent, which makes the two dereferences below
        // valid.
        ASSERT_EQ(transition.insertion.has_value(), c.delay.has_value());
        if (c.delay) {
            // The fade lasts 0.12 seconds after its delay, so it ends at 0.36, 0.28 or 0.24
            // seconds depending on what is departing.
            EXPECT_EQ(*transition.insertion, Animation::easeOut(0.12).delayed(*c.delay));
        }
    }
}

// Samples the fade around its 0.24 second delay and 0.12 second run. At 0.2 it has not begun, at
// 0.3 it is partway, and at 0.4 it is over. With motion reduced the content is opaque from the
// first frame.
TEST(RecordingOverlayView, ContentThatAppearsFadesInOnItsOwnUnlessMotionIsReduced) {
    struct Case {
        const char* name;
        std::optional<bool> reduceMotionOverride;
        bool systemReduceMotion;
        bool fades;
    };
    const Case cases[] = {
        {"motion", std::nullopt, false, true},
        {"the override wins over the system", false, true, true},
        {"the system's setting without an override", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RootFixture root(activeState());
        root.reduceMotionOverride = c.reduceMotionOverride;
        // Takes away the root's animation, so any fade seen below comes from the content's own
        // insertion.
        root.stepAnimation.reset();
        // The first render must lack the content, or the second would find it already there and
        // nothing would appear.
        root.model->showsPresentationContent = false;
        auto harness = root.show(c.systemReduceMotion);
        EXPECT_EQ(elementWithHelp(harness->accessibility(), "Weekly sync"), nullptr);

        root.model->showsPresentationContent = true;
        ++root.step;
        harness->render();
        ASSERT_NE(elementWithHelp(harness->accessibility(), "Weekly sync"), nullptr);
        // Reads the tree anew on each call, because the opacity changes as the clock advances.
        const auto outerOpacity = [&] {
            // The outermost transition: the one around the whole content.
            return harness->tree().all<Node::Transition>().front()->as<Node::Transition>()->presentedOpacity;
        };
        EXPECT_EQ(outerOpacity(), c.fades ? 0.0 : 1.0);
        harness->advance(overlaySeconds(0.2));
        EXPECT_EQ(outerOpacity(), c.fades ? 0.0 : 1.0) << "still waiting for its delay";
        harness->advance(overlaySeconds(0.1));
        if (c.fades) {
            EXPECT_GT(outerOpacity(), 0);
            EXPECT_LT(outerOpacity(), 1);
        }
        harness->advance(overlaySeconds(0.1));
        EXPECT_EQ(outerOpacity(), 1);

        // It leaves at once, even in an animated change.
        root.stepAnimation = Animation::linear(1);
        // The root animation is back on and the step is bumped, so a removal that could animate
        // would do so here. No transition node may remain after a single render.
        root.model->showsPresentationContent = false;
        ++root.step;
        harness->render();
        EXPECT_TRUE(harness->tree().all<Node::Transition>().empty());
    }
}

// Every text measured for height, with the width it was measured in.
class RecordingMeasurer final : public ports::TextMeasurer {
public:
    norvalis::app::fakes::FixedAdvanceTextMeasurer measurer;
    // Mutable because the measuring method it is filled from is const.
    mutable std::vector<std::pair<std::string, double>> heights;

    double width(std::string_view text, const ports::TextStyle& style) const override {
        return measurer.width(text, style);
    }
    double height(std::string_view text, const ports::TextStyle& style, double maximumWidth) const override {
        // The text arrives as a view that may not outlive the call, so a copy is stored. The
        // result still comes from the wrapped measurer, which leaves the layout the same as with
        // the kit's.
        heights.emplace_back(std::string(text), maximumWidth);
        return measurer.height(text, style, maximumWidth);
    }
};

// The warning is measured in the pill's width less 44 points, but never in less than 1. Its row
// takes the larger of the text height and 16, plus 8, and the rows get whatever is left, down to
// zero.
TEST(RecordingOverlayView, TheAudioSourceWarningRowTakesItsHeightFromTheRows) {
    const std::string warning = "Using the built-in microphone";
    struct Case {
        const char* name;
        Size pill;
        double measuredIn;  // the width the warning is measured in
        double rowsHeight;  // what is left for the rows
    };
    // 29 characters of 6 points: 174 wide; one line of 15 points is raised
    // to 16, plus 8.
    const Case cases[] = {
        {"one line", {230, 60}, 230 - 44, 60 - 24},
        {"wrapped in a narrow pill", {120, 80}, 120 - 44, 80 - 3 * 15 - 8},
        {"a pill narrower than 45 points measures in 1", {44, 36}, 1, 36 - 29 * 15 - 8},
        {"a short pill leaves the rows nothing", {200, 10}, 200 - 44, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RootFixture root(with(activeState(), [&](auto& s) { s.audioSourceWarning = warning; }), c.pill);
        RecordingMeasurer measurer;
        auto harness = root.show(false, &measurer);

        // Other texts are measured too, so the log is filtered for the warning. This happens
        // before the height is asked for again below, which adds entries of its own.
        std::vector<double> widths;
        for (const auto& [text, width] : measurer.heights) {
            if (text == warning) widths.push_back(width);
        }
        ASSERT_FALSE(widths.empty());
        EXPECT_EQ(widths.front(), c.measuredIn);
        const double warningHeight = root.view().audioSourceWarningHeight(measurer);
        // 24 is the least a warning can take, the raised 16 plus 8, even in a pill that is shorter
        // than that.
        EXPECT_GE(warningHeight, 24);

        const auto* row = harness->find("recording-overlay-audio-source-warning");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->frame.height, warningHeight);
        const auto* element = harness->accessibility().find("recording-overlay-audio-source-warning");
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->label, warning);
        // The row is one accessibility element with the warning as its label, with nothing nested
        // for a screen reader to visit separately.
        EXPECT_TRUE(element->children.empty());
        // The rows' frame: the first fixed-height frame inside the content.
        const auto* rows = harness->tree().find([](const ViewNode& node) {
            const auto* frame = node.as<Node::Frame>();
            return frame != nullptr && !frame->width && frame->height;
        });
        ASSERT_NE(rows, nullptr);
        EXPECT_DOUBLE_EQ(rows->frame.height, std::max(c.rowsHeight, 0.0));
        // The two heights add up to the pill when there is room for rows. Otherwise the warning
        // alone is taller than the pill, and the sum cannot hold.
        if (c.rowsHeight > 0) {
            EXPECT_DOUBLE_EQ(rows->frame.height + warningHeight, c.pill.height);
        }
    }

    // Without a warning the rows have the whole pill.
    RootFixture root(activeState(), {200, 36});
    auto harness = root.show();
    EXPECT_EQ(harness->find("recording-overlay-audio-source-warning"), nullptr);
    // No warning gives zero and not the minimum of 24, so no space is reserved for it.
    EXPECT_EQ(root.view().audioSourceWarningHeight(root.kit.measurer), 0);
}

TEST(RecordingOverlayView, ADragReportsFromThreePointsAndNotAfterANewGeneration) {
    RootFixture root(activeState());
    auto harness = root.show();
    // Copied now, because the model's value is replaced halfway through the test and the old one
    // is still needed for comparison.
    const std::string generation = root.model->dragGeneration.get();

    harness->drag({100, 18}, {102, 18});
    EXPECT_TRUE(root.calls.empty()) << "2 points is no drag";

    // The last argument makes the drag a single move, so exactly one change and one end are
    // logged.
    harness->drag({100, 18}, {105, 18}, 1);
    EXPECT_EQ(root.calls, (std::vector<std::string>{"changed 5,0 " + generation, "ended " + generation}));

    root.calls.clear();
    // The press, moves and release are issued separately so that the generation can change while
    // the button is held. The first move is reported as 10,2 from the press point. After the new
    // generation is rendered, the remaining move and the release report nothing, not even an end.
    harness->press({100, 18});
    harness->host().pointerDragged({110, 20});
    root.model->dragGeneration = std::string("0B6F2E61-0000-4000-8000-000000000002");
    harness->render();
    harness->host().pointerDragged({120, 20});
    harness->release({130, 20});
    EXPECT_EQ(root.calls, (std::vector<std::string>{"changed 10,2 " + generation}));

    // The new tree's drags carry the new generation.
    root.calls.clear();
    // Moving left by 4 counts as well: the distance passes the threshold, and the sign is kept in
    // the report.
    harness->drag({100, 18}, {96, 18}, 1);
    EXPECT_EQ(root.calls, (std::vector<std::string>{"changed -4,0 0B6F2E61-0000-4000-8000-000000000002",
                                                    "ended 0B6F2E61-0000-4000-8000-000000000002"}));
}

// Collapsed, the pill has the notch's size and is centred in the canvas: (248 - 180) / 2 = 34, and
// not the notch's own x of 40. Expanded, it fills the whole 248 by 32.
TEST(RecordingOverlayView, TheDockedPillLiesOverTheNotchUntilItExpands) {
    overlay::SharedRecordingNotchGeometry notch{{40, 0, 180, 32}};
    for (const bool expanded : {false, true}) {
        SCOPED_TRACE(expanded);
        RootFixture root(activeState(), {248, 32});
        root.model->notch = notch;
        root.model->notchExpanded = expanded;
        root.model->iconButtonsHoveredForTesting = true;
        auto harness = root.show();

        const auto* background = pillBackground(*harness);
        ASSERT_NE(background, nullptr);
        EXPECT_EQ(background->frame, expanded ? (Rect{0, 0, 248, 32}) : (Rect{34, 0, 180, 32}));
        // The notch's own controls, faded out until expanded, see the hover
        // override.
        const auto* stop = harness->find("notch-stop-recording");
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ(stop->opacity, expanded ? 1.0 : 0.0);
        // The override is set on the model and must reach the control through the environment,
        // even while the control is invisible.
        EXPECT_TRUE(stop->environment->get<overlay::SharedRecordingOverlayIconButtonsHoveredForTestingKey>());
        EXPECT_EQ(elementWithHelp(harness->accessibility(), "Weekly sync"), nullptr) << "no floating content";

        // Laid out but invisible: it takes no clicks until it shows.
        harness->clickOn("notch-stop-recording");
        // The same click is made in both states, so an empty log when collapsed shows that the
        // invisible button was not hit.
        const std::vector<std::string> expected =
            expanded ? std::vector<std::string>{"stop"} : std::vector<std::string>{};
        EXPECT_EQ(root.calls, expected);
    }
}

// Samples the move at three points: the content is hidden halfway, half visible at 0.93 and fully
// visible at the end. Throughout, one outline stands in for the pill and its background node is
// absent.
TEST(RecordingOverlayView, WhileDockingTheMorphingOutlineReplacesThePillAndHidesTheContent) {
    const overlay::SharedRecordingNotchDockingGeometry docking{
        {0, 0, 200, 36}, {10, 0, 180, 32}, {40, 0, 120, 32}, true, 0};
    struct Case {
        double progress;
        double contentOpacity;
    };
    for (const auto& c : {Case{0.5, 0}, Case{0.93, 0.5}, Case{1, 1}}) {
        SCOPED_TRACE(c.progress);
        // The attention phase gives the tinted pill, so the colour check below can tell the pill's
        // colour from plain black.
        RootFixture root(with(activeState(), [](auto& s) { s.phase = Phase::attention; }));
        auto harness = root.show();
        // Finds the content by its help text and returns a copy of its path, which can be compared
        // after the next render has replaced the tree.
        const auto contentPath = [&] {
            const auto* content = harness->tree().find([](const ViewNode& node) {
                return node.as<Node::Help>() != nullptr && node.as<Node::Help>()->text == "Weekly sync";
            });
            return content == nullptr ? std::string() : content->path;
        };
        const std::string floatingPath = contentPath();
        ASSERT_FALSE(floatingPath.empty());
        // Geometry and progress are set after a first floating render, so the content has an
        // earlier identity that it could lose.
        root.model->notchDockingGeometry = docking;
        root.model->notchDockingProgress = c.progress;
        harness->render();
        EXPECT_EQ(contentPath(), floatingPath) << "the content keeps its identity as the move begins";

        EXPECT_EQ(pillBackground(*harness), nullptr);
        // The morphing outline is drawn first, in the pill colour.
        const auto& list = harness->displayList();
        const auto first = std::find_if(
            list.begin(), list.end(), [](const DisplayItem& item) { return item.kind == DisplayItem::Kind::fillPath; });
        ASSERT_NE(first, list.end());
        EXPECT_EQ(std::get<Color>(first->paint), attentionTint);
        // The expected path is built from the same geometry and progress that the model holds, so
        // the test needs no outline coordinates of its own.
        const overlay::SharedRecordingNotchDockingShape morph{docking, c.progress, {}};
        EXPECT_EQ(first->path, morph.path({}));
        const auto* content = harness->tree().find([](const ViewNode& node) {
            return node.as<Node::Help>() != nullptr && node.as<Node::Help>()->text == "Weekly sync";
        });
        ASSERT_NE(content, nullptr);
        EXPECT_NEAR(content->opacity, c.contentOpacity, 1e-9);
    }
}

TEST(RecordingOverlayView, ThePillStandsAtItsOffsetInTheCanvasWithADepartingReminderUnderItsContent) {
    RootFixture root(activeState(), {200, 36});
    root.model->canvasSize = Size{300, 80};
    root.model->presentationOffset = Size{10, 4};
    root.model->presentationOpacity = 0.5;
    root.model->departingReminder =
        view_kit::text("Meeting soon", Font::system(13), Color::white()).accessibilityIdentifier("reminder");
    root.model->departingContentSize = Size{180, 30};
    root.model->departingContentOpacity = 0.6;
    auto harness = root.show();

    // Top of the canvas, centred across it, then offset.
    const auto* background = pillBackground(*harness);
    ASSERT_NE(background, nullptr);
    // (300 - 200) / 2 = 50 plus the offset of 10 gives x = 60, and the top edge plus 4 gives y =
    // 4.
    EXPECT_EQ(background->frame, (Rect{60, 4, 200, 36}));
    EXPECT_NEAR(background->opacity, 0.5, 1e-9);
    // The reminder, centred in its own frame at the top of the pill.
    const auto* reminder = harness->find("reminder");
    ASSERT_NE(reminder, nullptr);
    // The pill spans 60 to 260, so its middle is 160. Vertically, the reminder's 30-point frame
    // starts at the pill's top, which puts its middle 15 below.
    EXPECT_EQ(reminder->frame.midX(), 160);
    EXPECT_EQ(reminder->frame.midY(), 4 + 15);
    // The opacities multiply: 0.5 for the whole presentation times 0.6 for the departing content.
    EXPECT_NEAR(reminder->opacity, 0.3, 1e-9);
    // The departing reminder is still drawn but no longer exposed to assistive technology.
    EXPECT_EQ(harness->accessibility().find("reminder"), nullptr);
    // Drawn before, so under, the current content.
    const auto& list = harness->displayList();
    const auto text = [&](const std::string& wanted) {
        return std::find_if(list.begin(), list.end(), [&](const DisplayItem& item) {
            return item.kind == DisplayItem::Kind::text && item.text == wanted;
        });
    };
    EXPECT_LT(text("Meeting soon"), text("active-Starting-true-false"));
}

// The old row is still in the tree and visible at 0.4, but it is cut off from each way of acting
// on it: it is disabled, absent from accessibility, deaf to Escape and not hit by clicks.
TEST(RecordingOverlayView, ADepartingConsentRowFadesUnderTheNewContentWithoutTakingInput) {
    RootFixture root(activeState());
    // The model holds the departing row as a state of its own, apart from the current active one,
    // so both can be drawn in the same render.
    root.model->departingConsent = consentState();
    root.model->departingContentSize = Size{200, 36};
    root.model->departingContentOpacity = 0.4;
    auto harness = root.show();

    const auto* button = harness->find("recording-overlay-confirm-consent");
    ASSERT_NE(button, nullptr);
    EXPECT_NEAR(button->opacity, 0.4, 1e-9);
    EXPECT_FALSE(button->environment->isEnabled);
    EXPECT_EQ(harness->accessibility().find("recording-overlay-confirm-consent"), nullptr);
    EXPECT_FALSE(harness->escape());
    // The click lands on the new content's controls, never on the old row.
    harness->clickOn("recording-overlay-confirm-consent");
    // The click may trigger a control of the new content at that spot, so the log is searched for
    // a confirmation and is not required to be empty.
    EXPECT_TRUE(std::none_of(root.calls.begin(), root.calls.end(),
                             [](const std::string& call) { return call.starts_with("confirm"); }));
    ASSERT_NE(elementWithHelp(harness->accessibility(), "Weekly sync"), nullptr);
}

}  // namespace
