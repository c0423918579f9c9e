// The storage-recovery alert's presenter over the fake alert view: the
// acknowledgment gate, the answers and their order against the tear-down,
// repeated presentations, texts by the two flags and the failure outcome.

#include "norvalis/app/lifecycle/storage_recovery_presenter.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_lifecycle_windows.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::lifecycle {
namespace {

namespace l10n = support::norvalis_l10n;

// One call of the completion. The defaulted equality lets a test compare the whole list at once,
// so a missing, surplus or misordered answer fails as surely as a wrong value.
struct Answer {
    std::uint64_t token;
    bool reset;
    // What the answer found: whether the alert was still up.
    bool alertUp;
    friend bool operator==(const Answer&, const Answer&) = default;
};

// The presenter is built from the factory of alerts, so alerts must be declared first; members are
// destroyed in reverse, so the fake views also outlive the presenter.
class StorageRecoveryPresenterTest : public ::testing::Test {
protected:
    fakes::FakeStorageRecoveryAlerts alerts;
    std::shared_ptr<NorvalisStorageRecoveryPresenter> presenter =
        NorvalisStorageRecoveryPresenter::make(alerts.factory());
    std::vector<Answer> answers;

    // Whether the alert is up is worked out inside the call, not afterwards. That is what lets a
    // test tell an answer given before the tear-down from one given after it: the flag is true
    // only while a view is open and the presenter still holds a token.
    control_bridge::NorvalisStorageRecoveryPresenting::Completion recorder() {
        return [this](std::uint64_t token, bool reset) {
            answers.push_back({token, reset, alerts.open() != nullptr && presenter->token().has_value()});
        };
    }
    // Needs an open alert, because open() is null after a tear-down and is dereferenced here.
    const ports::StorageRecoveryAlertContent& shown() const { return alerts.open()->last(); }
};

TEST_F(StorageRecoveryPresenterTest, ResetStaysDisabledUntilTheBoxIsTickedAndThenAnswersWithTheAlertUp) {
    presenter->present(7, true, false, recorder());
    ASSERT_NE(alerts.open(), nullptr);
    EXPECT_EQ(alerts.open()->shows, 1);
    EXPECT_FALSE(shown().resetEnabled);
    EXPECT_FALSE(shown().acknowledged);

    // A press the view should not have let through is still refused.
    alerts.open()->actions.reset();
    EXPECT_TRUE(answers.empty());

    alerts.tick(true);
    EXPECT_TRUE(shown().resetEnabled);
    // Taking the tick away closes the gate again, so the acknowledgment is a current state and not
    // something given once.
    alerts.tick(false);
    EXPECT_FALSE(shown().resetEnabled);
    alerts.open()->actions.reset();
    EXPECT_TRUE(answers.empty());

    alerts.tick(true);
    alerts.pressReset();
    // Token 7 as presented, reset chosen, and the alert still up: unlike the two ways of putting
    // it off, a reset keeps the window so that it can show progress and, later, a failure.
    EXPECT_EQ(answers, (std::vector<Answer>{{7, true, true}}));
    EXPECT_EQ(presenter->token(), std::optional<std::uint64_t>(7));
    EXPECT_FALSE(shown().resetEnabled);
    EXPECT_FALSE(shown().acknowledgmentEnabled);
    EXPECT_EQ(shown().status, l10n::string("storage_recovery.preparing"));

    // The disabled box cannot re-arm the button for a second reset.
    alerts.open()->actions.acknowledgmentChanged(true);
    alerts.open()->actions.reset();
    // Still the single answer from the press above, although the tick callback and the reset
    // callback were both called directly.
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(StorageRecoveryPresenterTest, PuttingItOffTearsTheAlertDownBeforeAnsweringResetFalse) {
    struct Case {
        const char* name;
        // A pointer to the fake's press method, so that one loop body can drive either button.
        void (fakes::FakeStorageRecoveryAlerts::*press)();
        bool ticked;
    };
    const std::vector<Case> cases = {
        {"not now", &fakes::FakeStorageRecoveryAlerts::pressNotNow, false},
        {"keep trying", &fakes::FakeStorageRecoveryAlerts::pressKeepTrying, false},
        {"not now after ticking the box", &fakes::FakeStorageRecoveryAlerts::pressNotNow, true},
    };
    // Incremented before use, so the rows present 11, 12 and 13 and an answer carrying an earlier
    // row's token would not match.
    std::uint64_t token = 10;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        answers.clear();
        presenter->present(++token, true, false, recorder());
        if (row.ticked) alerts.tick(true);
        const auto* alert = alerts.open();
        ASSERT_NE(alert, nullptr);
        // Copied before the press, since afterwards open() is null and the callbacks could no
        // longer be reached through it to imitate a late click.
        const auto actions = alert->actions;
        (alerts.*row.press)();
        // The last false is the order under test: when the completion ran, the alert or its token
        // was already gone. Tearing down after answering would record true here.
        EXPECT_EQ(answers, (std::vector<Answer>{{token, false, false}}));
        EXPECT_FALSE(presenter->token().has_value());
        EXPECT_EQ(alerts.open(), nullptr);
        // The closed alert answers nothing more.
        actions.notNow();
        actions.reset();
        // In the ticked row the late reset cannot be refused for want of a tick, so there it is
        // the closing itself that silences it.
        EXPECT_EQ(answers.size(), 1u);
    }
}

TEST_F(StorageRecoveryPresenterTest, RepeatedPresentationKeepsTheAlertAndAnotherReplacesItUnanswered) {
    presenter->present(3, true, false, recorder());
    alerts.tick(true);
    // Same token and same flags as the alert on screen, so no second window is made.
    presenter->present(3, true, false, recorder());
    EXPECT_EQ(alerts.made(), 1u);
    EXPECT_TRUE(shown().acknowledged) << "the repeat left the user's tick alone";

    struct Case {
        std::uint64_t token;
        bool mayDelete;
        bool interrupted;
    };
    // Each row differs from the alert then showing in one value only: first mayDelete, then
    // interrupted, then the token. Any one of them is therefore enough to replace the alert.
    for (const auto& row : std::vector<Case>{{3, false, false}, {3, false, true}, {4, false, true}}) {
        const auto before = alerts.made();
        presenter->present(row.token, row.mayDelete, row.interrupted, recorder());
        EXPECT_EQ(alerts.made(), before + 1);
        // Windows are indexed from zero in the order made, so before - 1 is the one that was
        // showing until this presentation.
        EXPECT_FALSE(alerts.window(before - 1).open);
        // The tick given to the first alert must not carry over to a text the user has not
        // acknowledged.
        EXPECT_FALSE(shown().acknowledged);
        EXPECT_EQ(presenter->token(), std::optional<std::uint64_t>(row.token));
    }
    EXPECT_TRUE(answers.empty()) << "a replaced alert's completion is released, not called";

    presenter->tearDownAlert();
    EXPECT_EQ(alerts.open(), nullptr);
    EXPECT_FALSE(presenter->token().has_value());
    EXPECT_TRUE(answers.empty());
}

TEST_F(StorageRecoveryPresenterTest, TextsFollowTheTwoFlags) {
    struct Case {
        bool mayDelete;
        bool interrupted;
        const char* title;
        const char* message;
        // Null where the message has no second paragraph about an interruption.
        const char* interruption;
        const char* acknowledgment;
        const char* reset;
    };
    const std::vector<Case> cases = {
        {true, false, "storage_recovery.title", "storage_recovery.message", nullptr, "storage_recovery.acknowledgment",
         "storage_recovery.reset"},
        {true, true, "storage_recovery.title", "storage_recovery.message", "storage_recovery.interrupted_audio_message",
         "storage_recovery.acknowledgment", "storage_recovery.reset"},
        {false, false, "storage_recovery.cache_title", "storage_recovery.cache_message", nullptr,
         "storage_recovery.cache_acknowledgment", "storage_recovery.cache_reset"},
        {false, true, "storage_recovery.cache_title", "storage_recovery.cache_message",
         "storage_recovery.interrupted_cache_message", "storage_recovery.cache_acknowledgment",
         "storage_recovery.cache_reset"},
    };
    std::uint64_t token = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.title + std::string(row.interrupted ? " interrupted" : ""));
        // The previous row's alert is still open here; the new token and flags replace it, so
        // shown() reads this row's texts.
        presenter->present(++token, row.mayDelete, row.interrupted, recorder());
        std::string message = l10n::string(row.message);
        if (row.interruption) message += "\n\n" + l10n::string(row.interruption);
        EXPECT_EQ(shown().title, l10n::string(row.title));
        EXPECT_EQ(shown().message, message);
        EXPECT_EQ(shown().acknowledgmentLabel, l10n::string(row.acknowledgment));
        EXPECT_EQ(shown().resetLabel, l10n::string(row.reset));
        EXPECT_EQ(shown().keepTryingLabel, l10n::string("storage_recovery.keep_trying"));
        EXPECT_EQ(shown().notNowLabel, l10n::string("action.not_now"));
        EXPECT_TRUE(shown().status.empty());
    }
}

TEST_F(StorageRecoveryPresenterTest, FailureShowsItsOutcomeAndLetsTheUserChooseAgain) {
    presenter->presentFailure();
    EXPECT_EQ(alerts.made(), 0u) << "no alert, nothing to report on";

    struct Case {
        bool interrupted;
        const char* outcome;
    };
    std::uint64_t token = 20;
    for (const auto& row :
         std::vector<Case>{{false, "storage_recovery.failed"}, {true, "storage_recovery.incomplete"}}) {
        SCOPED_TRACE(row.outcome);
        answers.clear();
        presenter->present(++token, true, row.interrupted, recorder());
        alerts.tick(true);
        alerts.pressReset();
        // The alert stayed up after the reset, so the outcome appears in the same window. Which
        // text it shows follows the interrupted flag given to present, as presentFailure takes no
        // argument.
        presenter->presentFailure();
        EXPECT_EQ(shown().status, l10n::string(row.outcome));
        EXPECT_TRUE(shown().acknowledgmentEnabled);
        // The failure enables the box but clears it, so a second reset needs a fresh
        // acknowledgment.
        EXPECT_FALSE(shown().acknowledged);
        EXPECT_FALSE(shown().resetEnabled);

        alerts.tick(true);
        alerts.pressReset();
        // The completion is not used up by the first reset: for the first row both presses answer
        // {21, true, true}.
        EXPECT_EQ(answers, (std::vector<Answer>{{token, true, true}, {token, true, true}}));
    }
}

}  // namespace
}  // namespace norvalis::app::lifecycle
