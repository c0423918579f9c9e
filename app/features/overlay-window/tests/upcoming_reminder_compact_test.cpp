// The compact reminder: content and record button width from the display
// state (the fixed-advance measurer: 7 points a character at 14 pt), render
// keys, and the view model's updates on a manual main executor.

#include "norvalis/app/overlay_window/upcoming_reminder_compact.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_text_measurer.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/app/view_kit/harness.hpp"

namespace norvalis::app::overlay_window {
namespace {

using Readiness = overlay_presenting::UpcomingAutoRecordNotificationReadiness;
using S = Readiness::Status;
using Result = overlay::UpcomingAutoRecordNotificationActionResult;
using Update = core_bridge::NorvalisRequiredUpdatePolicy::Status;
using Policy = overlay::SharedUpcomingRecordingReminderContent::WidthPolicy;

// Every expected width below is built from this constant, so it has to agree with the advance that
// FixedAdvanceTextMeasurer reports. Changing one without the other breaks the button width checks.
constexpr double perCharacter = 7;

// Multiplies the byte count, not the number of characters, so it holds for ASCII titles only. "Try
// again" is 9 bytes and gives 63; a title with a curly apostrophe or an ellipsis would come out
// too wide.
double w(const std::string& text) { return perCharacter * static_cast<double>(text.size()); }

// The link lives in launchURL and is set only on request. The content tests don't use this helper:
// there the link is the last flag of the display state.
overlay_presenting::UpcomingAutoRecordNotification meeting(bool withLink) {
    overlay_presenting::UpcomingAutoRecordNotification n;
    n.occurrenceID = "occurrence-" + std::string(64, 'c');
    n.meetingID = "evt-3";
    n.title = "Weekly sync";
    n.startTime = "2025-03-01T10:00:00Z";
    n.endTime = "2025-03-01T10:30:00Z";
    if (withLink) n.launchURL = "https://meet.example.com/abc-defg-hij";
    return n;
}

// Goes from a capture snapshot through the readiness to the content, first without an earlier
// attempt and then with a failed one, so the two sets of expectations differ only by the action
// result.
TEST(CompactReminderContent, ReadyMicrophoneSetupWithALink) {
    // Idle, recovery done, no plan, microphone not determined, system audio
    // unsupported, no update block: the microphone is looked at first.
    capture_state::CaptureSnapshot snapshot;
    snapshot.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    snapshot.microphone = capture_state::CapturePermissionState::notDetermined;
    snapshot.systemAudio = capture_state::CapturePermissionState::unsupported;
    // The status is derived from the snapshot here instead of being named directly as in the table
    // below. The assertion stops the test if the mapping changes, since the expectations after it
    // hold for this status only.
    const auto readiness = Readiness::fromCaptureSnapshot(snapshot);
    ASSERT_EQ(readiness.status, S::microphoneSetupNeeded);

    fakes::FixedAdvanceTextMeasurer measurer;
    // The four values are, in order, the readiness, whether a start is under way, the result of
    // the last action and whether the meeting has a link. The tables below rely on the same order.
    const overlay_presenting::UpcomingReminderDisplayState state{readiness, false, std::nullopt, true};
    const auto content = compactReminderContent("Weekly sync", "in 5 min.", state, measurer);
    EXPECT_EQ(content.title, "Weekly sync");
    EXPECT_EQ(content.secondaryCopy, "in 5 min.");
    // The width policy goes with what the title holds: meetingTitle while it is the meeting's own
    // name, localizedStatus once a status text takes its place, as in the retry below.
    EXPECT_EQ(content.widthPolicy, Policy::meetingTitle);
    EXPECT_EQ(content.primaryButtonTitle, "Join & take notes");
    EXPECT_TRUE(content.canPerformPrimaryAction);
    EXPECT_EQ(content.recordButtonAccessibilityLabel, "Join this meeting and take notes");
    EXPECT_TRUE(content.showsMeetingActions);
    // 17 characters at 7 points are 119, plus 12 gives 131. That is above the 86 points the
    // shorter "Take notes" is raised to in the table below.
    EXPECT_EQ(content.primaryButtonWidth, w("Join & take notes") + 12);

    // After a failed attempt: the failure copy, whole, with "Try again".
    const overlay_presenting::UpcomingReminderDisplayState failed{readiness, false, Result::failed, true};
    const auto retry = compactReminderContent("Weekly sync", "in 5 min.", failed, measurer);
    EXPECT_EQ(retry.title, "Couldn’t start taking notes");
    // The timing text is passed in again but must not appear: the failure copy takes the whole
    // line, and an absent optional is not the same as an empty string here.
    EXPECT_EQ(retry.secondaryCopy, std::nullopt);
    EXPECT_EQ(retry.widthPolicy, Policy::localizedStatus);
    EXPECT_EQ(retry.primaryButtonTitle, "Try again");
    // The spoken label keeps naming the action even though the visible title is now "Try again",
    // so the two must not be derived from each other.
    EXPECT_EQ(retry.recordButtonAccessibilityLabel, "Join this meeting and take notes");
    // 63 plus 12 gives 75, which stays below 86: the minimum width does not apply once there is an
    // earlier result.
    EXPECT_EQ(retry.primaryButtonWidth, w("Try again") + 12);
}

// One row of the table: an input state and what the content must show for it. In the rows below a
// width of 0 goes together with canPerform being false, because no record button is measured when
// it can't be pressed.
struct ContentCase {
    const char* name;
    overlay_presenting::UpcomingReminderDisplayState state;
    std::string title;
    std::optional<std::string> copy;
    std::string button;
    double width;
    bool canPerform;
    Policy policy;
    // Compared with showsMeetingActions. It is true in just one row, where the button joins and
    // takes notes at once and the separate actions are therefore offered next to it.
    bool chevron;
};

// Rows with the localizedStatus policy put the status in the title and leave the copy empty. Rows
// with meetingTitle keep the meeting's name and put the timing or the status in the copy. A new
// status has to follow one of the two patterns.
TEST(CompactReminderContent, ByDisplayState) {
    // Taken from the function so that the row follows the wording. The same text is expected both
    // as title and as button title.
    const std::string help = overlay_presenting::upcomingReminderUpdateHelpText();
    const std::vector<ContentCase> cases = {
        {"next meeting: no chevron, at least 86",
         {Readiness(S::nextMeeting), false, std::nullopt, true},
         "Weekly sync",
         "in 5 min.",
         "Start new note",
         w("Start new note") + 12,
         true,
         Policy::meetingTitle,
         false},
        {"ready without a link",
         {Readiness(S::ready), false, std::nullopt, false},
         "Weekly sync",
         "in 5 min.",
         "Take notes",
         86,
         true,
         Policy::meetingTitle,
         false},
        {"any earlier attempt measures Try again",
         {Readiness(S::systemAudioCheckOnStart), false, Result::cancelled, true},
         "Weekly sync",
         "in 5 min.",
         "Join & take notes",
         w("Try again") + 12,
         true,
         Policy::meetingTitle,
         true},
        {"update required, warning",
         {Readiness(S::updateRequired, std::nullopt, Update::warning), false, std::nullopt, true},
         help,
         std::nullopt,
         help,
         0,
         false,
         Policy::localizedStatus,
         false},
        {"unavailable",
         {Readiness(S::unavailable, overlay_presenting::SharedRecordingUnavailableReason::microphoneUnavailable), false,
          std::nullopt, true},
         "Recording is unavailable.",
         std::nullopt,
         "Unavailable",
         0,
         false,
         Policy::localizedStatus,
         false},
        {"recovery blocked",
         {Readiness(S::recoveryBlocked), false, Result::failed, true},
         "Recording is unavailable.",
         std::nullopt,
         "Unavailable",
         0,
         false,
         Policy::localizedStatus,
         false},
        {"busy after a failure stays a meeting",
         {Readiness(S::busy), false, Result::failed, true},
         "Weekly sync",
         "A recording is already active.",
         "Recording active",
         0,
         false,
         Policy::meetingTitle,
         false},
        {"checking",
         {Readiness(S::checking), false, std::nullopt, true},
         "Weekly sync",
         "Getting ready to record…",
         "Checking…",
         0,
         false,
         Policy::meetingTitle,
         false},
        {"starting while unavailable shows the status whole",
         {Readiness(S::unavailable), true, std::nullopt, true},
         "Starting recording",
         std::nullopt,
         "Starting…",
         0,
         false,
         Policy::localizedStatus,
         false},
        {"starting while ready",
         {Readiness(S::ready), true, std::nullopt, true},
         "Weekly sync",
         "Starting recording",
         "Starting…",
         0,
         false,
         Policy::meetingTitle,
         false},
    };
    fakes::FixedAdvanceTextMeasurer measurer;
    // The checks are EXPECT and carry the row's name, so one wrong row neither hides the others
    // nor leaves its place in the table unclear.
    for (const auto& c : cases) {
        const auto content = compactReminderContent("Weekly sync", "in 5 min.", c.state, measurer);
        EXPECT_EQ(content.title, c.title) << c.name;
        EXPECT_EQ(content.secondaryCopy, c.copy) << c.name;
        EXPECT_EQ(content.primaryButtonTitle, c.button) << c.name;
        // Exact comparison of doubles works because the widths are small whole numbers, for
        // example 98 + 12 = 110 for "Start new note".
        EXPECT_EQ(content.primaryButtonWidth, c.width) << c.name;
        EXPECT_EQ(content.canPerformPrimaryAction, c.canPerform) << c.name;
        EXPECT_EQ(content.widthPolicy, c.policy) << c.name;
        EXPECT_EQ(content.showsMeetingActions, c.chevron) << c.name;
    }
}

// Unlike the warning row above, where the help text is the title and there is no copy, a required
// update has a title of its own and moves the help text to the secondary copy.
TEST(CompactReminderContent, RequiredUpdateShowsTheHelpText) {
    fakes::FixedAdvanceTextMeasurer measurer;
    const overlay_presenting::UpcomingReminderDisplayState state{
        Readiness(S::updateRequired, std::nullopt, Update::required), false, std::nullopt, false};
    const auto content = compactReminderContent("Weekly sync", "in 5 min.", state, measurer);
    EXPECT_EQ(content.secondaryCopy, overlay_presenting::upcomingReminderUpdateHelpText());
    EXPECT_EQ(content.title, "Update Velmora Norvalis to start new recordings.");
    EXPECT_FALSE(content.canPerformPrimaryAction);
}

// The key decides whether a change is worth a redraw. Statuses that look the same on the reminder
// must map to equal keys, and anything that alters the drawn text must make keys differ.
TEST(CompactReminderRenderKeys, RecordableStatusesShareOneKey) {
    using Key = UpcomingReminderReadinessRenderKey;
    const auto ready = Key::of(Readiness(S::ready));
    EXPECT_EQ(ready, Key::of(Readiness(S::microphoneSetupNeeded)));
    EXPECT_EQ(ready, Key::of(Readiness(S::systemAudioSetupNeeded)));
    EXPECT_EQ(ready, Key::of(Readiness(S::systemAudioCheckOnStart)));
    EXPECT_NE(ready, Key::of(Readiness(S::checking)));
    EXPECT_NE(ready, Key::of(Readiness(S::nextMeeting)));
    // Two separately built readiness values give equal keys, so the comparison is by content and
    // not by identity.
    EXPECT_EQ(Key::of(Readiness(S::nextMeeting)), Key::of(Readiness(S::nextMeeting)));
    // The status alone is not enough: the reason for being unavailable is part of the key, and so
    // is the update policy in the check after this one.
    EXPECT_NE(
        Key::of(Readiness(S::unavailable, overlay_presenting::SharedRecordingUnavailableReason::microphoneUnavailable)),
        Key::of(
            Readiness(S::unavailable, overlay_presenting::SharedRecordingUnavailableReason::systemAudioUnavailable)));
    EXPECT_NE(Key::of(Readiness(S::updateRequired, std::nullopt, Update::warning)),
              Key::of(Readiness(S::updateRequired, std::nullopt, Update::required)));

    // The full key adds the meeting, the action result and the timing text to the readiness key.
    // The copy below is changed in one field at a time.
    const UpcomingReminderRenderKey before{meeting(true), ready, false, std::nullopt, "in 5 min."};
    auto after = before;
    after.readiness = Key::of(Readiness(S::microphoneSetupNeeded));
    EXPECT_EQ(before, after);
    after.timingCopy = "in 4 min.";
    EXPECT_NE(before, after);
    // Back to the equal state first. Otherwise the timing text changed above would already make
    // the keys differ and the action result would not be tested.
    after = before;
    after.actionResult = Result::started;
    EXPECT_NE(before, after);
}

// With an executor, notifications are delivered when the test runs it, which makes it possible to
// count how many come out of one update.
TEST(CompactReminderViewModel, PublishesTheThreeFieldsTogetherAndIgnoresAnIdenticalUpdate) {
    testing::ManualExecutor main;
    UpcomingAutoRecordNotificationCompactViewModel model(meeting(true), Readiness(S::ready), Result::failed,
                                                         "in 5 min.", nullptr, main.executor());
    EXPECT_EQ(model.actionResult.get(), Result::failed);
    EXPECT_EQ(model.timingCopy.get(), "in 5 min.");
    // Runs whatever construction may have queued before the observer is registered, so that the
    // count starts with the updates made below.
    main.runUntilIdle();

    int notifications = 0;
    std::vector<std::tuple<S, std::optional<Result>, std::optional<std::string>>> seen;
    // Reads all three fields at the moment of the notification. If one were announced before the
    // others were written, the recorded tuple would mix old and new values.
    model.observe([&] {
        ++notifications;
        seen.emplace_back(model.readiness->status, model.actionResult.get(), model.timingCopy.get());
    });

    const auto changesBefore = model.changeCount();
    // The animated flag is true here and still nothing happens: equality of the three values
    // decides, and the return value tells the caller that no change was made.
    EXPECT_FALSE(model.update(Readiness(S::ready), Result::failed, "in 5 min.", true));
    EXPECT_EQ(model.changeCount(), changesBefore);

    EXPECT_TRUE(model.update(Readiness(S::busy), std::nullopt, "in 4 min.", false));
    main.runUntilIdle();
    // Three fields changed in one call, yet there is one notification, heard only after the
    // executor ran.
    EXPECT_EQ(notifications, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_tuple(S::busy, std::optional<Result>{}, std::optional<std::string>{"in 4 min."}));

    // Only the timing text changes: still an update.
    EXPECT_TRUE(model.update(Readiness(S::busy), std::nullopt, std::nullopt, false));
    main.runUntilIdle();
    EXPECT_EQ(notifications, 2);
}

// The observer asks the port which animation is current while the update is running, which shows
// whether the writes happen inside the animated transaction.
TEST(CompactReminderViewModel, AnimatedUpdatesRunInsideTheSpring) {
    testing::ManualExecutor main;
    testing::VirtualClock clock{&main};
    view_kit::ClockAnimationPort port(clock, main.executor());
    // No executor is passed, so the observer runs synchronously within update(). With a deferred
    // notification the transaction could be over before the observer looks.
    UpcomingAutoRecordNotificationCompactViewModel model(meeting(false), Readiness(S::ready), std::nullopt,
                                                         std::nullopt, &port);
    std::vector<std::optional<view_kit::Animation>> animations;
    model.observe([&] { animations.push_back(port.currentAnimation()); });

    // Without an executor every write is heard at once, inside the transaction.
    model.update(Readiness(S::ready), Result::notReady, "now", true);
    // Three although the readiness goes from ready to ready: each of the three fields is written
    // and heard once the update counts as a change.
    ASSERT_EQ(animations.size(), 3u);
    for (const auto& animation : animations) EXPECT_EQ(animation, upcomingReminderUpdateAnimation());
    EXPECT_EQ(upcomingReminderUpdateAnimation(), view_kit::Animation::spring(0.38, 0.9, 0));
    // Empties the record so that the second loop sees only what the update without animation
    // produced.
    animations.clear();
    model.update(Readiness(S::busy), Result::notReady, "now", false);
    // A loop over an empty vector would pass without checking anything, so at least one
    // notification is required first.
    ASSERT_FALSE(animations.empty());
    for (const auto& animation : animations) EXPECT_EQ(animation, std::nullopt);
    // Lets work queued on the executor run while the model, the port and the clock still exist.
    main.runUntilIdle();
}

TEST(CompactReminderView, DrawsTheModelsContentAndFollowsItsUpdates) {
    testing::VirtualClock clock{nullptr};
    fakes::FixedAdvanceTextMeasurer measurer;
    // Shared ownership matters here: the view takes its own reference, and the test gives up its
    // own at the end.
    auto model = std::make_shared<UpcomingAutoRecordNotificationCompactViewModel>(meeting(true), Readiness(S::ready),
                                                                                  std::nullopt, "in 5 min.");
    std::vector<std::string> calls;
    // The callbacks come in the order record, join, take notes, dismiss. Each pushes its name, so
    // a swapped pair shows up in the recorded calls.
    UpcomingAutoRecordNotificationCompactView view{
        model, [&] { calls.push_back("record"); }, [&] { calls.push_back("join"); },
        [&] { calls.push_back("takeNotes"); }, [&] { calls.push_back("dismiss"); }};
    // The lambda captures the view by value. The harness therefore keeps a copy of the view, and
    // with it the model, for as long as it draws.
    view_kit::ViewHarness<testing::VirtualClock> harness(clock, measurer, [view] { return view.body(); }, {400, 36});
    const auto* record = harness.accessibility().find("reminder-record-button");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->label, "Join this meeting and take notes");
    EXPECT_NE(harness.find("reminder-actions-menu"), nullptr);
    harness.clickOn("reminder-record-button");
    EXPECT_EQ(calls, std::vector<std::string>{"record"});

    // An unavailable recording takes the record button away but leaves the dismiss button, so the
    // user can still get rid of the reminder. The update is drawn only after render().
    model->update(Readiness(S::unavailable), std::nullopt, "in 5 min.", false);
    harness.render();
    EXPECT_EQ(harness.find("reminder-record-button"), nullptr);
    const auto* dismiss = harness.accessibility().find("reminder-dismiss-button");
    ASSERT_NE(dismiss, nullptr);
    harness.clickOn("reminder-dismiss-button");
    EXPECT_EQ(calls, (std::vector<std::string>{"record", "dismiss"}));

    // The presenter lets the model go when it hides the reminder, while the
    // panel may still draw the pill once more: the view keeps its model.
    model.reset();
    harness.render();
    EXPECT_NE(harness.accessibility().find("reminder-dismiss-button"), nullptr);
}

}  // namespace
}  // namespace norvalis::app::overlay_window
