// The permissions window and the storage-recovery alert as real Qt Widgets
// dialogs on the Xvfb peer's X server, driven by their real controllers: the
// window opens, shows its rows and closes on cancel; the alert's reset
// button is enabled only by ticking the box, Enter never presses it, and not
// now closes the alert before it answers. The application's alerts answer
// the button pressed, Escape as their first button.

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/lifecycle/permissions_window_controller.hpp"
#include "norvalis/app/lifecycle/storage_recovery_presenter.hpp"
#include "norvalis/app/qt/lifecycle_dialogs.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "qt_application.hpp"

namespace {

using namespace norvalis;
using namespace norvalis::app;

// The one visible dialog that has a child of that name.
QDialog* shownDialogWith(const char* child) {
    // Closed dialogs may still be listed as top-level widgets, so visibility is checked as well.
    // The child's name tells which dialog it is without relying on its title.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog && dialog->isVisible() && dialog->findChild<QWidget*>(QString::fromLatin1(child))) return dialog;
    }
    return nullptr;
}

template <class W>
W* child(QDialog* dialog, const char* name) {
    // Both the name and the widget type have to match, otherwise the result is null.
    return dialog->findChild<W*>(QString::fromLatin1(name));
}

// A click on the box itself, as a user ticks it.
void tick(QCheckBox* box) {
    QStyleOptionButton option;
    option.initFrom(box);
    // The style knows where the box sits inside the widget. A click without a position goes to the
    // widget's centre, which can miss the part that toggles when the widget is wider than its
    // content.
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
}

// Follows the window from opening to cancel: its rows show the configured states, and Escape must
// both report the cancel and take the window down.
TEST(LifecycleDialogsX11, PermissionsWindowOpensWithItsRowsAndClosesOnCancel) {
    ASSERT_TRUE(qt_test::onX11());
    auto& loop = qt_test::mainLoop();
    auto controller = lifecycle::NorvalisPermissionsWindowController::make(
        {loop.executor(), std::make_shared<norvalis::app::testing::VirtualClock>(),
         norvalis::app::qt::makePermissionsWindow, nullptr, "Velmora Norvalis"});
    int cancels = 0;
    controller->setCancelCallback([&] { ++cancels; });
    // The two permissions get different states, not determined and granted, so their rows must
    // show different texts and a mix-up between them would fail the checks below.
    controller->configure(
        {control_bridge::NorvalisPermissionKind::microphone, control_bridge::NorvalisPermissionPhase::requesting,
         capture_state::CapturePermissionState::notDetermined, capture_state::CapturePermissionState::granted,
         app::support::norvalis_l10n::string("permissions.macos.waiting_for_prompt_generic")},
        {});
    controller->showWindow(true);

    QDialog* dialog = nullptr;
    // The predicate stores the dialog as it finds it. The assertion stops the test here if none
    // appears, since the lines below dereference the pointer.
    ASSERT_TRUE(qt_test::pumpUntil([&] { return (dialog = shownDialogWith("microphone-status")) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    // Fails only for an application-modal dialog, the kind that would block every other window of
    // the application.
    EXPECT_FALSE(dialog->isModal() && dialog->windowModality() == Qt::ApplicationModal)
        << "the window blocks no other window";
    EXPECT_EQ(child<QLabel>(dialog, "microphone-status")->text().toStdString(),
              app::support::norvalis_l10n::string("native.permissions.requesting.status"));
    EXPECT_EQ(child<QLabel>(dialog, "systemAudio-status")->text().toStdString(),
              app::support::norvalis_l10n::string("permissions.enabled_status"));
    EXPECT_EQ(child<QLabel>(dialog, "message")->text().toStdString(),
              app::support::norvalis_l10n::string("permissions.macos.waiting_for_prompt_generic"));
    EXPECT_TRUE(child<QWidget>(dialog, "busy")->isVisible());

    // Escape is the cancel button.
    QTest::keyClick(dialog, Qt::Key_Escape);
    qt_test::pump();
    // Exactly one cancel: a close that reported itself a second time would be caught here.
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(controller->hasSharedWindow());
    EXPECT_EQ(shownDialogWith("microphone-status"), nullptr);
}

// Takes two episodes through one presenter: token 41 is answered by reset and token 42 by Enter.
// The second shows that a ticked, enabled reset button still does not receive the key.
TEST(LifecycleDialogsX11, StorageAlertResetsOnlyAfterTheBoxIsTickedAndEnterMeansNotNow) {
    ASSERT_TRUE(qt_test::onX11());
    qt_test::mainLoop();
    auto presenter = lifecycle::NorvalisStorageRecoveryPresenter::make(norvalis::app::qt::makeStorageRecoveryAlert);
    // One call of the completion, along with whether an alert was on screen at that moment.
    struct Answer {
        std::uint64_t token;
        bool reset;
        bool alertShown;
    };
    std::vector<Answer> answers;
    const auto completion = [&](std::uint64_t token, bool reset) {
        // Visibility is read inside the callback, because looking after the pump could not tell
        // whether the alert closed before or after it answered.
        answers.push_back({token, reset, shownDialogWith("acknowledgment") != nullptr});
    };

    // The first flag is true here and false for the next episode, and the reset button's expected
    // label changes with it.
    presenter->present(41, true, false, completion);
    QDialog* alert = nullptr;
    ASSERT_TRUE(qt_test::pumpUntil([&] { return (alert = shownDialogWith("acknowledgment")) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    auto* box = child<QCheckBox>(alert, "acknowledgment");
    auto* reset = child<QPushButton>(alert, "reset");
    EXPECT_EQ(reset->text().toStdString(), app::support::norvalis_l10n::string("storage_recovery.reset"));
    EXPECT_FALSE(reset->isEnabled());

    // The disabled button does nothing.
    QTest::mouseClick(reset, Qt::LeftButton);
    qt_test::pump();
    EXPECT_TRUE(answers.empty());

    tick(box);
    qt_test::pump();
    EXPECT_TRUE(box->isChecked());
    // An assertion rather than an expectation, since clicking a button that is still disabled
    // would only lead to a less clear failure below.
    ASSERT_TRUE(reset->isEnabled());
    QTest::mouseClick(reset, Qt::LeftButton);
    qt_test::pump();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].token, 41u);
    EXPECT_TRUE(answers[0].reset);
    // Unlike not now, a reset answers with the alert still open, which then shows that the reset
    // is being prepared.
    EXPECT_TRUE(answers[0].alertShown);
    // Both controls are locked once the reset is chosen, so it cannot be asked for twice.
    EXPECT_FALSE(box->isEnabled());
    EXPECT_FALSE(reset->isEnabled());
    EXPECT_EQ(child<QLabel>(alert, "status")->text().toStdString(),
              app::support::norvalis_l10n::string("storage_recovery.preparing"));

    // The next episode's alert: Enter presses not now, never reset, even
    // with the box ticked; the alert is gone before the answer.
    answers.clear();
    presenter->present(42, false, false, completion);
    // An alert being visible is not enough, since the first one may still be on screen. Waiting
    // for the new label makes sure `alert` points at the second episode's dialog.
    ASSERT_TRUE(qt_test::pumpUntil([&] {
        alert = shownDialogWith("acknowledgment");
        return alert != nullptr && child<QPushButton>(alert, "reset")->text().toStdString() ==
                                       app::support::norvalis_l10n::string("storage_recovery.cache_reset");
    }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    // Looked up again, because `box` belongs to the first alert.
    tick(child<QCheckBox>(alert, "acknowledgment"));
    qt_test::pump();
    // Checked before the key is sent: with the button disabled, Enter not resetting would prove
    // nothing.
    ASSERT_TRUE(child<QPushButton>(alert, "reset")->isEnabled());
    QTest::keyClick(alert, Qt::Key_Return);
    qt_test::pump();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].token, 42u);
    EXPECT_FALSE(answers[0].reset);
    EXPECT_FALSE(answers[0].alertShown);
    // Once answered, the presenter holds no episode any more.
    EXPECT_FALSE(presenter->token().has_value());
}

// Takes its arguments by value so that the coroutine's frame owns them while it is suspended. The
// shared answer stays valid even if a failed assertion ends the test before the alert is closed.
norvalis::app::runtime::Async<void> answerInto(std::shared_ptr<norvalis::app::ports::AlertPresenter> alerts,
                                               norvalis::app::ports::Alert alert,
                                               std::shared_ptr<std::optional<int>> answer) {
    *answer = co_await alerts->present(alert);
}

// Finds the alert by its object name and visibility, so other message boxes and ones already
// closed are passed over.
QMessageBox* shownAlert() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->isVisible() && box->objectName() == QStringLiteral("alert")) return box;
    }
    return nullptr;
}

// Each way of closing the alert is a row with its expected answer, and each row presents a fresh
// alert.
TEST(LifecycleDialogsX11, AnAlertAnswersTheButtonPressedAndEscapeAsItsFirstButton) {
    ASSERT_TRUE(qt_test::onX11());
    auto& loop = qt_test::mainLoop();
    const auto alerts = norvalis::app::qt::makeAlertPresenter();
    const norvalis::app::ports::Alert alert{"Update required", "Install the update to record.", {"Cancel", "Continue"}};
    struct Case {
        const char* name;
        std::function<void(QMessageBox*)> press;
        int answer;
    };
    // Button names count from zero, so `alert-button-0` is Cancel and `alert-button-1` is
    // Continue. Escape and Enter must both answer as Cancel.
    const std::vector<Case> cases = {
        {"the second button",
         [](QMessageBox* box) {
             QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("alert-button-1")), Qt::LeftButton);
         },
         norvalis::app::ports::alertSecondButtonReturn},
        {"the first button",
         [](QMessageBox* box) {
             QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("alert-button-0")), Qt::LeftButton);
         },
         norvalis::app::ports::alertFirstButtonReturn},
        {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); },
         norvalis::app::ports::alertFirstButtonReturn},
        {"Enter, on the default button", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); },
         norvalis::app::ports::alertFirstButtonReturn},
    };
    for (const auto& row : cases) {
        // Adds the row's name to any failure inside the loop.
        SCOPED_TRACE(row.name);
        auto answer = std::make_shared<std::optional<int>>();
        // Started detached, so the test can go on to press a button while the coroutine waits for
        // the answer.
        norvalis::app::runtime::spawnDetached(loop.executor(), answerInto(alerts, alert, answer));
        QMessageBox* box = nullptr;
        ASSERT_TRUE(qt_test::pumpUntil([&] { return (box = shownAlert()) != nullptr; }));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        EXPECT_EQ(box->text().toStdString(), alert.messageText);
        EXPECT_EQ(box->informativeText().toStdString(), alert.informativeText);
        EXPECT_EQ(box->findChild<QPushButton*>(QStringLiteral("alert-button-1"))->text().toStdString(), "Continue");
        EXPECT_FALSE(box->windowModality() == Qt::ApplicationModal) << "the alert blocks no other window";
        // The answer must still be empty here, or the value checked below might not come from the
        // press.
        EXPECT_FALSE(answer->has_value());
        row.press(box);
        ASSERT_TRUE(qt_test::pumpUntil([&] { return answer->has_value(); }));
        // One dereference for the shared pointer and one for the optional, which the wait above
        // has shown to be filled.
        EXPECT_EQ(**answer, row.answer);
        // The next row must not start while this alert is visible, or `shownAlert` could return
        // the old box instead of the new one.
        EXPECT_TRUE(qt_test::pumpUntil([] { return shownAlert() == nullptr; }));
    }
}

}  // namespace
