// The consent countdown button and the consent row, as node trees on the
// virtual clock with the fixed-advance measurer ("Continue" at 13 points is
// 52 points wide, so the button is 72 wide).

#include "norvalis/app/overlay/consent_countdown.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "overlay_test_support.hpp"

namespace {

using namespace overlay_test;
using Phase = overlay::SharedRecordingOverlayPhase;

constexpr double consentButtonWidth = 72;

struct ConsentRowFixture {
    overlay::SharedRecordingOverlayState state;
    std::optional<bool> reduceMotion = true;
    std::vector<std::uint64_t> confirmed;
    std::vector<std::uint64_t> cancelled;

    ConsentRowFixture() {
        state.phase = Phase::consentCountdown;
        state.consentRemainingSeconds = 3;
        state.consentDurationSeconds = 5;
        state.consentAttemptID = 42;
    }

    std::function<Node()> view() {
        return [this] {
            return overlay::SharedRecordingConsentRow{state, reduceMotion,
                                                      [this](std::uint64_t id) { confirmed.push_back(id); },
                                                      [this](std::uint64_t id) { cancelled.push_back(id); }}
                .body();
        };
    }
};

const AccessibilityElement* consentRowElement(const AccessibilityElement& root) {
    for (const auto& child : root.children) {
        if (child.find("recording-overlay-confirm-consent") != nullptr && child.label) {
            return &child;
        }
        if (const auto* found = consentRowElement(child)) {
            return found;
        }
    }
    return nullptr;
}

TEST(ConsentRow, ReducedMotionShowsTheReportedSecondsAndActsOnTheAttempt) {
    OverlayKit kit;
    ConsentRowFixture row;
    auto harness = kit.show(row.view(), {400, 40});

    EXPECT_EQ(sharedConsentContinueButtonWidth(kit.measurer), consentButtonWidth);
    const auto* button = harness->find("recording-overlay-confirm-consent");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->frame.size(), (Size{consentButtonWidth, 26}));
    EXPECT_DOUBLE_EQ(consentCountdownFillWidth(*harness), 0.4 * consentButtonWidth);
    EXPECT_EQ(consentCountdownFill(*harness)->frame.x, button->frame.x);

    const auto* element = harness->accessibility().find("recording-overlay-confirm-consent");
    EXPECT_EQ(element->label, "Continue");
    EXPECT_EQ(element->value, "Transcribing starts in 3 seconds");
    EXPECT_EQ(element->help, "Start now");
    EXPECT_TRUE(element->isEnabled);
    const auto* rowElement = consentRowElement(harness->accessibility());
    ASSERT_NE(rowElement, nullptr);
    EXPECT_EQ(rowElement->label, "Please ask for consent. Transcribing starts in 5 seconds.");
    const auto* cancel = harness->accessibility().find("recording-overlay-cancel-consent");
    EXPECT_EQ(cancel->label, "Cancel");
    EXPECT_EQ(harness->find("recording-overlay-cancel-consent")->frame.size(), (Size{24, 26}));

    // Static while the host reports nothing new.
    harness->advance(overlaySeconds(2));
    EXPECT_EQ(harness->frames(), 0u);
    EXPECT_DOUBLE_EQ(consentCountdownFillWidth(*harness), 0.4 * consentButtonWidth);
    row.state.consentRemainingSeconds = 2;
    harness->render();
    EXPECT_DOUBLE_EQ(consentCountdownFillWidth(*harness), 0.6 * consentButtonWidth);
    // The row's label names the whole countdown and stays.
    EXPECT_EQ(consentRowElement(harness->accessibility())->label,
              "Please ask for consent. Transcribing starts in 5 seconds.");

    harness->clickOn("recording-overlay-confirm-consent");
    EXPECT_TRUE(harness->escape());
    harness->clickOn("recording-overlay-cancel-consent");
    EXPECT_EQ(row.confirmed, (std::vector<std::uint64_t>{42}));
    EXPECT_EQ(row.cancelled, (std::vector<std::uint64_t>{42, 42}));
}

TEST(ConsentRow, SecondsAndLabelsFromTheStatesConsentFields) {
    struct Case {
        std::optional<std::int64_t> remaining;
        std::optional<std::int64_t> duration;
        const char* value;
        const char* rowLabel;
        double fill;  // of the width
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "Transcribing starts in 5 seconds",
         "Please ask for consent. Transcribing starts in 5 seconds.", 0},
        {1, 5, "Transcribing starts in 1 second", "Please ask for consent. Transcribing starts in 5 seconds.", 0.8},
        {0, 5, "Transcribing starts in 1 second", "Please ask for consent. Transcribing starts in 5 seconds.", 0.8},
        {-4, std::nullopt, "Transcribing starts in 1 second",
         "Please ask for consent. Transcribing starts in 5 seconds.", 0.8},
        {4, 2, "Transcribing starts in 4 seconds", "Please ask for consent. Transcribing starts in 4 seconds.", 0},
        {1, 1, "Transcribing starts in 1 second", "Please ask for consent. Transcribing starts in 1 second.", 0},
        {7, std::nullopt, "Transcribing starts in 7 seconds",
         "Please ask for consent. Transcribing starts in 7 seconds.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        OverlayKit kit;
        ConsentRowFixture row;
        row.state.consentRemainingSeconds = c.remaining;
        row.state.consentDurationSeconds = c.duration;
        auto harness = kit.show(row.view(), {400, 40});
        EXPECT_EQ(harness->accessibility().find("recording-overlay-confirm-consent")->value, c.value);
        EXPECT_EQ(consentRowElement(harness->accessibility())->label, c.rowLabel);
        EXPECT_NEAR(consentCountdownFillWidth(*harness), c.fill * consentButtonWidth, 1e-9);
    }
}

TEST(ConsentRow, WithoutAnAttemptNothingActsAndStartingFillsAndDisablesTheButton) {
    {
        OverlayKit kit;
        ConsentRowFixture row;
        row.state.consentAttemptID.reset();
        auto harness = kit.show(row.view(), {400, 40});
        EXPECT_FALSE(harness->accessibility().find("recording-overlay-confirm-consent")->isEnabled);
        EXPECT_FALSE(harness->accessibility().find("recording-overlay-cancel-consent")->isEnabled);
        harness->clickOn("recording-overlay-confirm-consent");
        harness->clickOn("recording-overlay-cancel-consent");
        EXPECT_FALSE(harness->escape());
        EXPECT_TRUE(row.confirmed.empty());
        EXPECT_TRUE(row.cancelled.empty());
    }
    {
        OverlayKit kit;
        ConsentRowFixture row;
        row.reduceMotion = false;
        row.state.phase = Phase::starting;
        auto harness = kit.show(row.view(), {400, 40});
        const auto* element = harness->accessibility().find("recording-overlay-confirm-consent");
        EXPECT_FALSE(element->isEnabled);
        EXPECT_EQ(element->value, "Starting recording");
        EXPECT_EQ(consentRowElement(harness->accessibility())->label, "Starting recording");
        EXPECT_DOUBLE_EQ(consentCountdownFillWidth(*harness), consentButtonWidth);
        EXPECT_TRUE(harness->accessibility().find("recording-overlay-cancel-consent")->isEnabled);
        harness->clickOn("recording-overlay-confirm-consent");
        EXPECT_TRUE(harness->escape());
        EXPECT_TRUE(row.confirmed.empty());
        EXPECT_EQ(row.cancelled, (std::vector<std::uint64_t>{42}));
        harness->advance(overlaySeconds(1));
        EXPECT_EQ(harness->frames(), 0u);  // no animation while starting
    }
}

TEST(ConsentRow, TheCountdownRunsFromTheLastReportAndRestartsForANewAttempt) {
    OverlayKit kit;
    ConsentRowFixture row;
    row.reduceMotion = false;
    row.state.consentRemainingSeconds = 5;
    auto harness = kit.show(row.view(), {400, 40});
    EXPECT_EQ(consentCountdownFillWidth(*harness), 0);

    harness->advance(overlaySeconds(1));
    harness->render();
    EXPECT_NEAR(consentCountdownFillWidth(*harness), consentButtonWidth / 5, 1e-6);
    EXPECT_LE(harness->frames(), 60u);
    EXPECT_GE(harness->frames(), 59u);

    // A report of 4 seconds at 1.5 s: the extrapolation starts again from 4.
    harness->advance(overlaySeconds(0.5));
    row.state.consentRemainingSeconds = 4;
    harness->render();
    harness->render();
    EXPECT_NEAR(consentCountdownFillWidth(*harness), consentButtonWidth / 5, 1e-6);
    harness->advance(overlaySeconds(1));
    harness->render();
    EXPECT_NEAR(consentCountdownFillWidth(*harness), 2 * consentButtonWidth / 5, 1e-6);

    // A new attempt: a new button, counting from its own creation.
    row.state.consentAttemptID = 43;
    row.state.consentRemainingSeconds = 5;
    harness->render();
    EXPECT_NEAR(consentCountdownFillWidth(*harness), 0, 1e-6);
    harness->advance(overlaySeconds(0.5));
    harness->render();
    EXPECT_NEAR(consentCountdownFillWidth(*harness), consentButtonWidth / 10, 1e-6);
}

TEST(ConsentCountdownButton, ProgressByDeadlineReportAndDuration) {
    const double now = 1000;
    const auto at = [](double secondsSince2001) {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(secondsSince2001 + 978307200)));
    };
    struct Case {
        const char* name;
        std::int64_t remaining, duration;
        std::optional<double> deadline;
        bool starting, reduces;
        double tickDate;
        double progress;
    };
    const Case cases[] = {
        {"deadline beyond the duration", 3, 5, now + 10, false, false, now, 0},
        {"deadline passed", 3, 5, now - 1, false, false, now, 1},
        {"deadline in 2 of 5", 3, 5, now + 2, false, false, now, 0.6},
        {"reduced motion ignores the deadline", 3, 5, now + 1, false, true, now, 0.4},
        {"extrapolated from the report", 3, 5, std::nullopt, false, false, now - 1.5, 0.7},
        {"remaining above duration", 9, 5, std::nullopt, false, true, now, 0},
        {"duration 0 divides by 1", 0, 0, std::nullopt, false, true, now, 1},
        {"duration 1", 1, 1, std::nullopt, false, true, now, 0},
        {"duration 0 with seconds left", 2, 0, std::nullopt, false, true, now, 0},
        {"starting is full", 9, 5, now + 100, true, false, now, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        overlay::SharedConsentCountdownButton button;
        button.remaining = c.remaining;
        button.duration = c.duration;
        if (c.deadline) {
            button.deadline = at(*c.deadline);
        }
        button.isStarting = c.starting;
        button.reducesMotion = c.reduces;
        EXPECT_NEAR(button.progress(now, c.tickDate), c.progress, 1e-6);
    }
}

TEST(ConsentCountdownButton, ValueTextsAndTheFillsEdgeFollowTheLayout) {
    struct Case {
        std::int64_t remaining;
        const char* value;
    };
    for (const auto& c : {Case{1, "Transcribing starts in 1 second"}, Case{0, "Transcribing starts in 0 seconds"},
                          Case{12, "Transcribing starts in 12 seconds"}}) {
        OverlayKit kit;
        auto harness =
            kit.show([&] { return overlay::SharedConsentCountdownButton{c.remaining, 5, {}, false, true, {}}.body(); });
        EXPECT_EQ(harness->accessibility().find("recording-overlay-confirm-consent")->value, c.value);
    }
    for (const auto direction : {LayoutDirection::leftToRight, LayoutDirection::rightToLeft}) {
        OverlayKit kit;
        Environment environment;
        environment.layoutDirection = direction;
        auto harness = kit.show([] { return overlay::SharedConsentCountdownButton{3, 5, {}, false, true, {}}.body(); },
                                {200, 40}, environment);
        const auto* button = harness->find("recording-overlay-confirm-consent");
        const auto* fill = consentCountdownFill(*harness);
        ASSERT_NE(fill, nullptr);
        EXPECT_DOUBLE_EQ(fill->frame.width, 0.4 * consentButtonWidth);
        if (direction == LayoutDirection::leftToRight) {
            EXPECT_DOUBLE_EQ(fill->frame.minX(), button->frame.minX());
        } else {
            EXPECT_DOUBLE_EQ(fill->frame.maxX(), button->frame.maxX());
        }
    }
}

}  // namespace
