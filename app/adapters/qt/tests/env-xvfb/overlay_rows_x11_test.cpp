// The overlay's real root view inside the presenter's pill on the Xvfb
// peer's X server: clicks and keys delivered to the mapped window reach the
// rows' controls, and the presenter turns them into the owner's actions.

#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/overlay/overlay_panel_presenter.hpp"
#include "norvalis/app/overlay/overlay_view.hpp"
#include "norvalis/app/qt/overlay_desktop.hpp"
#include "norvalis/app/qt/overlay_window.hpp"
#include "qt_test_support.hpp"

namespace {

using namespace norvalis;
using namespace norvalis::app;
using norvalis::app::view_kit::ViewNode;

// Messages are dropped; the co_return is what makes the empty body a coroutine that completes.
class RowsX11Log final : public observability::Logger {
public:
    norvalis::app::runtime::Async<void> log(observability::LogLevel, std::string,
                                            std::optional<observability::LogMetadata>) override {
        co_return;
    }
};

// Actions become words so that a whole sequence can be compared with one vector and read in a
// failure message. The consent actions keep their attempt, as in "confirmConsent(42)", because the
// test has to tell one attempt from the next.
std::string actionWord(const overlay::SharedRecordingOverlayAction& action) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, overlay::SharedRecordingOverlayAction::ConfirmConsent>) {
                return "confirmConsent(" + std::to_string(value.attemptID) + ")";
            } else if constexpr (std::is_same_v<T, overlay::SharedRecordingOverlayAction::CancelConsent>) {
                return "cancelConsent(" + std::to_string(value.attemptID) + ")";
            } else if constexpr (std::is_same_v<T, overlay::SharedRecordingOverlayAction::Pause>) {
                return "pause";
            } else if constexpr (std::is_same_v<T, overlay::SharedRecordingOverlayAction::Resume>) {
                return "resume";
            } else if constexpr (std::is_same_v<T, overlay::SharedRecordingOverlayAction::Stop>) {
                return "stop";
            } else if constexpr (std::is_same_v<T, overlay::SharedRecordingOverlayAction::DismissAttention>) {
                return "dismissAttention";
            } else if constexpr (std::is_same_v<T, overlay::SharedRecordingOverlayAction::DismissActivityWarning>) {
                return "dismissActivityWarning";
            } else {
                // This branch takes every alternative not named above, so a new action type would
                // be reported as continueRecording until it gets a branch of its own.
                return "continueRecording";
            }
        },
        action.value);
}

// Two states built here differ only in the attempt, so a difference in behaviour between 42 and 43
// can come from nothing else.
overlay::SharedRecordingOverlayState rowsConsent(std::uint64_t attempt) {
    overlay::SharedRecordingOverlayState state;
    state.phase = overlay::SharedRecordingOverlayPhase::consentCountdown;
    state.title = "Standup";
    state.consentRemainingSeconds = 3;
    state.consentDurationSeconds = 5;
    state.consentAttemptID = attempt;
    return state;
}

TEST(OverlayRowsX11, ClicksAndEscapeOnThePillBecomeThePresentersActions) {
    ASSERT_TRUE(qt_test::onX11());
    qt_test::OverlayAdapters adapters;
    RowsX11Log log;
    std::vector<std::string> actions;

    auto deps = adapters.presenterDependencies(log);
    deps.notchEnabled = [] { return false; };
    deps.reduceMotionOverride = true;
    // The handler only records and presents no new state in answer. The rows therefore stay up
    // after a click, which lets one state serve several clicks in a row.
    deps.actionHandler = [&actions](const overlay::SharedRecordingOverlayAction& action) {
        actions.push_back(actionWord(action));
    };
    auto presenter = std::make_unique<overlay::SharedMacRecordingOverlayPresenter>(std::move(deps));

    // Lets every transition of the presenter run out on the virtual clock.
    const auto settle = [&] {
        // Twenty steps of 50 ms make one second of virtual time. Pumping after each step lets work
        // started by one timer schedule the next, which a single jump of the clock could leave
        // waiting.
        for (int i = 0; i < 20; ++i) {
            adapters.clock.advance(std::chrono::milliseconds(50));
            qt_test::pump();
        }
    };
    // The window is looked up by number on each use, so no pointer to it is kept while the
    // presenter changes state.
    const auto window = [&]() -> norvalis::app::qt::OverlayWindow* {
        return adapters.server.window(presenter->panel()->window().windowNumber());
    };
    const auto centreOf = [&](const std::string& identifier) -> std::optional<QPoint> {
        const auto* node = window()->host().tree().find(identifier);
        // A missing row gives an empty optional instead of a failure, so the waits below can poll
        // until the row has been drawn.
        if (node == nullptr) return std::nullopt;
        // The node's transform is applied to the centre of its frame to get the point in the
        // window that the mouse event needs.
        const auto centre = node->transform.apply(node->frame.center());
        return QPoint(static_cast<int>(centre.x), static_cast<int>(centre.y));
    };
    const auto click = [&](const std::string& identifier) {
        const auto at = centreOf(identifier);
        // ASSERT leaves only this lambda, which must return void for it. The test carries on after
        // a failed click, and the action comparison then fails as well.
        ASSERT_TRUE(at.has_value()) << identifier;
        QTest::mouseClick(window(), Qt::LeftButton, {}, *at);
        qt_test::pump();
    };

    overlay::SharedRecordingOverlayState warning;
    warning.phase = overlay::SharedRecordingOverlayPhase::active;
    warning.title = "Standup";
    warning.canPause = true;
    warning.canStop = true;
    warning.activityWarning = "inactivity-stop-soon";
    warning.inactivityRemainingSeconds = 75;
    presenter->present(warning);
    settle();
    ASSERT_TRUE(presenter->isPanelVisible());
    // The rows' positions come from the drawn tree, so clicking waits until the window is exposed
    // and has painted at least once.
    ASSERT_TRUE(qt_test::pumpUntil([&] { return window()->isExposed() && window()->paintCount() > 0; }));
    ASSERT_TRUE(qt_test::pumpUntil([&] { return centreOf("recording-overlay-continue-button").has_value(); }));

    click("recording-overlay-continue-button");
    click("recording-overlay-stop-button");
    EXPECT_EQ(actions, (std::vector<std::string>{"continueRecording", "stop"}));

    actions.clear();
    presenter->present(rowsConsent(42));
    settle();
    ASSERT_TRUE(qt_test::pumpUntil([&] { return centreOf("recording-overlay-confirm-consent").has_value(); }));
    click("recording-overlay-confirm-consent");
    // Escape is sent to the window and not to a control. The consent row is still up after the
    // confirming click, so the key cancels the same attempt, 42.
    QTest::keyClick(window(), Qt::Key_Escape);
    qt_test::pump();
    EXPECT_EQ(actions, (std::vector<std::string>{"confirmConsent(42)", "cancelConsent(42)"}));

    // The row of attempt 42 outlives the move to attempt 43 in a window
    // that has not redrawn yet: its button, pressed then, confirms nothing.
    // A click on the current row confirms the current attempt.
    actions.clear();
    const auto* staleButton = window()->host().tree().find("recording-overlay-confirm-consent");
    ASSERT_NE(staleButton, nullptr);
    // The identifier may sit on a node around the button, so the search goes on inside it for the
    // node that carries the action.
    const auto* staleAction = staleButton->find([](const ViewNode& node) { return node.as<view_kit::Node::Button>(); });
    ASSERT_NE(staleAction, nullptr);
    // The action is copied out because presenting the next state redraws the tree, after which the
    // node pointers above must not be used.
    const std::function<void()> pressStaleRow = staleAction->as<view_kit::Node::Button>()->action;
    presenter->present(rowsConsent(43));
    settle();
    // The closure was built for attempt 42 and runs while 43 is current; the presenter is expected
    // to drop it, not to confirm 43 on its behalf.
    pressStaleRow();
    qt_test::pump();
    EXPECT_EQ(actions, std::vector<std::string>{});
    // The identifier is the same for each attempt, so this lookup finds the row drawn for 43.
    click("recording-overlay-confirm-consent");
    EXPECT_EQ(actions, std::vector<std::string>{"confirmConsent(43)"});

    // The presenter goes first, then the work it left on the main loop, then the pool. The log and
    // the actions vector, declared earlier, are still alive throughout.
    presenter.reset();
    qt_test::pump();
    adapters.pool.join();
}

}  // namespace
