// The reminder's readiness from capture snapshots built as values, and the
// texts and actions the compact reminder derives from it.

#include "norvalis/app/overlay_presenting/upcoming_reminder_readiness.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/overlay_presenting/upcoming_reminder_texts.hpp"

namespace norvalis::app::overlay_presenting {

using support::rawValue;

namespace {

using Readiness = UpcomingAutoRecordNotificationReadiness;
using S = Readiness::Status;
using Reason = SharedRecordingUnavailableReason;
using Update = core_bridge::NorvalisRequiredUpdatePolicy::Status;
using Result = overlay::UpcomingAutoRecordNotificationActionResult;
using Permission = capture_state::CapturePermissionState;

// Idle, recovery done, both permissions granted, nothing else set.
capture_state::CaptureSnapshot idleSnapshot() {
    // The base every row starts from: unchanged, it reads as plain ready, as the "everything
    // granted" row below shows. A row therefore needs to set just the fields it is about, and a
    // default that stopped reading as ready would upset many rows at once.
    capture_state::CaptureSnapshot snapshot;
    snapshot.status = recording_contract::RecordingNativeStatus::idle;
    snapshot.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    snapshot.microphone = Permission::granted;
    snapshot.systemAudio = Permission::granted;
    return snapshot;
}

// One row of the snapshot table. The change is applied to a fresh idle snapshot, and expected is
// compared as a whole value, so the unavailable reason and the companion update count as much as
// the status.
struct SnapshotCase {
    const char* name;
    std::function<void(capture_state::CaptureSnapshot&)> change;
    Readiness expected;
};

// The rows pin the order of the checks as well as their results. Several set two or three
// conditions at once, and the expected value tells which one is looked at first: required update
// while idle, blocked starts, closing service, recovery gate, not idle, capture plan, microphone,
// system audio, pending validation. Moving a check in fromCaptureSnapshot changes what these mixed
// rows give.
TEST(UpcomingReminderReadiness, SnapshotRowsInOrder) {
    const std::vector<SnapshotCase> cases = {
        {"required update while idle keeps the update status",
         [](capture_state::CaptureSnapshot& s) { s.clientPolicy.appUpdate = Update::required; },
         Readiness(S::updateRequired, std::nullopt, Update::required)},
        {"required Vexil update while idle carries the app's warning",
         [](capture_state::CaptureSnapshot& s) {
             // Either update policy can force updateRequired, but the value carried along is the
             // one from appUpdate. Here vexilUpdate is required and appUpdate is a warning, so the
             // result holds warning, which later picks the milder status text.
             s.clientPolicy.vexilUpdate = Update::required;
             s.clientPolicy.appUpdate = Update::warning;
         },
         Readiness(S::updateRequired, std::nullopt, Update::warning)},
        {"required update while recording is busy",
         [](capture_state::CaptureSnapshot& s) {
             // The same required update as in the first row, but with a recording running. The
             // result is busy and holds no companion update, so an update notice does not displace
             // the fact that a recording is active.
             s.clientPolicy.appUpdate = Update::required;
             s.status = recording_contract::RecordingNativeStatus::recording;
         },
         Readiness(S::busy)},
        {"blocked starts without an update, even with no microphone",
         [](capture_state::CaptureSnapshot& s) {
             // An unsupported microphone alone gives unavailable with microphoneUnavailable, as a
             // later row shows. Getting unavailable with no reason here proves that blocksStart is
             // decided before the microphone is looked at.
             s.clientPolicy.blocksStart = true;
             s.microphone = Permission::unsupported;
         },
         Readiness(S::unavailable)},
        {"a closing service wins over recovery and permissions",
         [](capture_state::CaptureSnapshot& s) {
             // Each of the three settings would give its own answer: recorderClosing, recovering
             // and microphoneSetupNeeded. The fence has to come first, because offering setup or a
             // wait makes no sense for a service that is closing.
             s.admissionFenced = true;
             s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::recovering;
             s.microphone = Permission::denied;
         },
         Readiness(S::unavailable, Reason::recorderClosing)},
        {"recovery running",
         [](capture_state::CaptureSnapshot& s) {
             // Recovery in progress is a state to wait out, so it carries no reason, unlike the
             // two gate values in the next rows.
             s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::recovering;
         },
         Readiness(S::recovering)},
        {"gate unknown",
         [](capture_state::CaptureSnapshot& s) {
             // An unknown gate is held to be as bad as a blocked one. It must not read as
             // recovering, which shows "Getting ready to record…", nor fall through to the
             // permission checks, which would give ready for this snapshot.
             s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::unknown;
         },
         Readiness(S::recoveryBlocked, Reason::startupBlocked)},
        {"gate blocked",
         [](capture_state::CaptureSnapshot& s) {
             s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::blocked;
         },
         Readiness(S::recoveryBlocked, Reason::startupBlocked)},
        {"not idle",
         [](capture_state::CaptureSnapshot& s) { s.status = recording_contract::RecordingNativeStatus::stopping; },
         Readiness(S::busy)},
        {"a capture plan that serves is ready even while validation is pending",
         [](capture_state::CaptureSnapshot& s) {
             // Two settings that disagree: pending validation alone gives systemAudioCheckOnStart,
             // as a later row shows, while a plan that serves gives ready. The plan is consulted
             // first, so the result is ready.
             s.audioCapturePlan = capture_state::CaptureAudioCapturePlan{true, true};
             s.systemAudioRequiresValidation = true;
         },
         Readiness(S::ready)},
        {"microphone unsupported", [](capture_state::CaptureSnapshot& s) { s.microphone = Permission::unsupported; },
         Readiness(S::unavailable, Reason::microphoneUnavailable)},
        {"microphone looked at before system audio",
         [](capture_state::CaptureSnapshot& s) {
             // The microphone could still be granted while system audio is unsupported. The result
             // is the microphone's setup status and not systemAudioUnavailable, so the system
             // audio answer comes out only once the microphone check has passed.
             s.microphone = Permission::notDetermined;
             s.systemAudio = Permission::unsupported;
         },
         Readiness(S::microphoneSetupNeeded)},
        {"microphone denied", [](capture_state::CaptureSnapshot& s) { s.microphone = Permission::denied; },
         Readiness(S::microphoneSetupNeeded)},
        {"system audio unsupported", [](capture_state::CaptureSnapshot& s) { s.systemAudio = Permission::unsupported; },
         Readiness(S::unavailable, Reason::systemAudioUnavailable)},
        {"system audio not determined",
         [](capture_state::CaptureSnapshot& s) { s.systemAudio = Permission::notDetermined; },
         Readiness(S::systemAudioSetupNeeded)},
        {"validation pending", [](capture_state::CaptureSnapshot& s) { s.systemAudioRequiresValidation = true; },
         Readiness(S::systemAudioCheckOnStart)},
        {"everything granted", [](capture_state::CaptureSnapshot&) {}, Readiness(S::ready)},
        {"sources reported but no plan serves them",
         [](capture_state::CaptureSnapshot& s) { s.audioSources = companion_contract::CompanionAudioSources{}; },
         Readiness(S::unavailable)},
    };
    // The last row above needs the plan to be absent: both permissions are granted, yet reported
    // sources without a plan give unavailable, and no reason is attached because neither
    // permission is at fault.
    for (const auto& c : cases) {
        // A new snapshot for each row keeps one row's changes from leaking into the next.
        auto snapshot = idleSnapshot();
        c.change(snapshot);
        const auto readiness = Readiness::fromCaptureSnapshot(snapshot);
        // The message prints the status alone. When it names the status the row expects, the
        // difference lies in the reason or in the companion update.
        EXPECT_EQ(readiness, c.expected) << c.name << ": got " << rawValue(readiness.status);
    }
}

// The constructor drops or replaces what does not belong to a status. A reason is kept for
// unavailable, is set to startupBlocked for recoveryBlocked, and is cleared in the other rows; a
// companion update survives for updateRequired alone. Values that mean the same thing therefore
// compare equal, which the snapshot table relies on.
TEST(UpcomingReminderReadiness, ConstructionNormalizes) {
    // Here made is the value after construction, while the other two members are what its fields
    // must read, whatever was passed in.
    struct Case {
        Readiness made;
        std::optional<Reason> reason;
        Update companion;
    };
    // The two recoveryBlocked rows belong together: with no reason, and with recorderClosing
    // passed in, the field reads startupBlocked both times. A caller cannot attach a different
    // reason to that status.
    const std::vector<Case> cases = {
        {Readiness(S::ready, Reason::microphoneUnavailable), std::nullopt, Update::none},
        {Readiness(S::recoveryBlocked), Reason::startupBlocked, Update::none},
        {Readiness(S::recoveryBlocked, Reason::recorderClosing), Reason::startupBlocked, Update::none},
        {Readiness(S::busy, std::nullopt, Update::required), std::nullopt, Update::none},
        {Readiness(S::unavailable, Reason::systemAudioUnavailable, Update::warning), Reason::systemAudioUnavailable,
         Update::none},
        {Readiness(S::updateRequired, Reason::startupBlocked, Update::warning), std::nullopt, Update::warning},
    };
    for (const auto& c : cases) {
        // The fields are read one by one here. Comparing with another Readiness would send the
        // expected value through the same constructor and hide a wrong rule.
        EXPECT_EQ(c.made.unavailableReason, c.reason) << rawValue(c.made.status);
        EXPECT_EQ(c.made.companionUpdate, c.companion) << rawValue(c.made.status);
    }
    EXPECT_EQ(Readiness::checking(), Readiness(S::checking));
}

// Reading a word back is exact in case and has no fallback: a word that is not known gives
// nullopt, so callers have to handle its absence instead of receiving some default status.
TEST(UpcomingReminderReadiness, WordsReadOnlyExactCaseNames) {
    EXPECT_EQ(upcomingReadinessStatus("systemAudioCheckOnStart"), S::systemAudioCheckOnStart);
    EXPECT_EQ(upcomingReadinessStatus("updateRequired"), S::updateRequired);
    // Differs from the real name by its first letter alone, as the next one differs from
    // nextMeeting by its capital M.
    EXPECT_EQ(upcomingReadinessStatus("Ready"), std::nullopt);
    EXPECT_EQ(upcomingReadinessStatus("nextmeeting"), std::nullopt);
    // A round trip over the list of reasons, so a reason added to that list is covered without a
    // change here. It proves that the two directions agree, not how the words are spelled.
    for (auto reason : allSharedRecordingUnavailableReasons()) {
        EXPECT_EQ(sharedRecordingUnavailableReason(rawValue(reason)), reason);
    }
    // Pins one spelling, since the round trip would still hold if both directions changed
    // together. Reasons use lower-case words joined by hyphens, while the statuses read above use
    // the enumerator's own name.
    EXPECT_EQ(rawValue(Reason::systemAudioUnavailable), "system-audio-unavailable");
    EXPECT_EQ(sharedRecordingUnavailableReason("Startup-Blocked"), std::nullopt);
}

// Two questions that differ for the setup statuses. With a permission missing the button is still
// offered, but recording may not begin at once, so microphoneSetupNeeded and
// systemAudioSetupNeeded have false and then true. In the other rows both answers are the same.
TEST(UpcomingReminderReadiness, RecordPredicates) {
    // Each row holds the status, then allowsRecordNow, then offersRecordButton. The loop visits
    // just what is listed, so a new status needs a row of its own; nothing here notices that one
    // is absent.
    const std::vector<std::tuple<S, bool, bool>> cases = {
        {S::checking, false, false},
        {S::ready, true, true},
        {S::nextMeeting, true, true},
        {S::systemAudioCheckOnStart, true, true},
        {S::recovering, false, false},
        {S::recoveryBlocked, false, false},
        {S::microphoneSetupNeeded, false, true},
        {S::systemAudioSetupNeeded, false, true},
        {S::busy, false, false},
        {S::unavailable, false, false},
        {S::updateRequired, false, false},
    };
    for (const auto& [status, allows, offers] : cases) {
        EXPECT_EQ(allowsRecordNow(status), allows) << rawValue(status);
        EXPECT_EQ(offersRecordButton(status), offers) << rawValue(status);
    }
}

// The status text is chosen from the status and, for updateRequired, from the companion update.
TEST(UpcomingReminderReadiness, StatusLines) {
    EXPECT_EQ(Readiness::statusText(Readiness(S::checking)), "Getting ready to record…");
    // Checking and recovering share one line on purpose of the test: from the reader's side both
    // are a wait. The button titles in the table further down do tell them apart.
    EXPECT_EQ(Readiness::statusText(Readiness(S::recovering)), "Getting ready to record…");
    EXPECT_EQ(Readiness::statusText(Readiness(S::nextMeeting)), "Save this note and start a new one");
    EXPECT_EQ(Readiness::statusText(Readiness(S::recoveryBlocked)), "Recording recovery needs attention.");
    // The reason does not reach the text: an unsupported microphone still reads as the general
    // sentence.
    EXPECT_EQ(Readiness::statusText(Readiness(S::unavailable, Reason::microphoneUnavailable)),
              "Recording is unavailable.");
    // The update texts: "required" only for a required companion update.
    EXPECT_EQ(Readiness::statusText(Readiness(S::updateRequired, std::nullopt, Update::required), "en"),
              "Update Velmora Norvalis to start new recordings.");
    // The same status with a warning in place of a required update gives the milder sentence,
    // without the claim that new recordings cannot start.
    EXPECT_EQ(Readiness::statusText(Readiness(S::updateRequired, std::nullopt, Update::warning), "en"),
              "Update the Velmora app");
    // No language at all reads English.
    EXPECT_EQ(Readiness::statusText(Readiness(S::updateRequired, std::nullopt, Update::warning), ""),
              "Update the Velmora app");
}

// A complete reminder for the action test, where it is carried inside the actions and compared by
// value. The identifier keeps the usual shape, the prefix and 64 characters.
UpcomingAutoRecordNotification meeting() {
    UpcomingAutoRecordNotification n;
    n.occurrenceID = "occurrence-" + std::string(64, 'b');
    n.meetingID = "evt-2";
    n.title = "Design review";
    n.startTime = "2025-03-01T10:00:00Z";
    n.endTime = "2025-03-01T10:30:00Z";
    return n;
}

// One display state with the six answers derived from it. They are kept in one row because the
// texts and flags must fit each other, such as a failure text next to a button that can be
// pressed.
struct TextCase {
    const char* name;
    // In order: the readiness, whether a start is in progress, the result of the last attempt if
    // there was one, and whether the meeting has a join link.
    UpcomingReminderDisplayState state;
    const char* statusLine;
    const char* title;
    const char* label;
    // Separate from presentable: a busy reminder is shown, but its button does nothing.
    bool canPerform;
    bool presentable;
    bool failureCopy;
};

// Progress is decided first, then the readiness, then the last result. The "starting" row has an
// unavailable status and an earlier failure, yet reads "Starting recording", because the attempt
// under way outranks both. A failed or notReady result shows where the button can still act, so
// busy after a failure keeps its own text, and a cancelled attempt leaves the ordinary texts.
TEST(UpcomingReminderTexts, ByReadinessProgressAndResult) {
    const std::vector<TextCase> cases = {
        {"ready with a join link",
         {Readiness(S::ready), false, std::nullopt, true},
         "Ready to record",
         "Join & take notes",
         "Join this meeting and take notes",
         true,
         true,
         false},
        {"ready after a failed attempt",
         {Readiness(S::ready), false, Result::failed, false},
         "Couldn’t start taking notes",
         "Try again",
         "Record this meeting now",
         true,
         true,
         true},
        {"setup needed after not ready",
         {Readiness(S::systemAudioSetupNeeded), false, Result::notReady, true},
         "Couldn’t start taking notes",
         "Try again",
         "Join this meeting and take notes",
         true,
         true,
         true},
        {"busy after a failed attempt",
         {Readiness(S::busy), false, Result::failed, true},
         "A recording is already active.",
         "Recording active",
         "A recording is already active.",
         false,
         true,
         false},
        {"next meeting with a join link",
         {Readiness(S::nextMeeting), false, std::nullopt, true},
         "Ready to record",
         "Start new note",
         "Save this note and start a new one",
         true,
         true,
         false},
        {"microphone setup without a link",
         {Readiness(S::microphoneSetupNeeded), false, std::nullopt, false},
         "Ready to record",
         "Take notes",
         "Record this meeting now",
         true,
         true,
         false},
        {"starting",
         {Readiness(S::unavailable), true, Result::failed, true},
         "Starting recording",
         "Starting…",
         "Starting recording",
         false,
         true,
         false},
        {"checking",
         {Readiness(S::checking), false, std::nullopt, true},
         "Getting ready to record…",
         "Checking…",
         "Getting ready to record…",
         false,
         false,
         false},
        {"recovering",
         {Readiness(S::recovering), false, Result::cancelled, false},
         "Getting ready to record…",
         "Recovering…",
         "Getting ready to record…",
         false,
         false,
         false},
        {"recovery blocked",
         {Readiness(S::recoveryBlocked), false, Result::started, false},
         "Recording recovery needs attention.",
         "Recovery blocked",
         "Recording recovery needs attention.",
         false,
         false,
         false},
        {"unavailable",
         {Readiness(S::unavailable), false, std::nullopt, false},
         "Recording is unavailable.",
         "Unavailable",
         "Recording is unavailable.",
         false,
         false,
         false},
        {"ready after a cancelled attempt",
         {Readiness(S::ready), false, Result::cancelled, false},
         "Ready to record",
         "Take notes",
         "Record this meeting now",
         true,
         true,
         false},
    };
    // The title and the accessibility label are chosen apart. After a failure the title turns into
    // "Try again", while the label goes on saying what a press will do, with or without joining.
    for (const auto& c : cases) {
        EXPECT_EQ(statusLine(c.state), c.statusLine) << c.name;
        EXPECT_EQ(primaryActionTitle(c.state), c.title) << c.name;
        EXPECT_EQ(primaryActionAccessibilityLabel(c.state), c.label) << c.name;
        EXPECT_EQ(canPerformPrimaryAction(c.state), c.canPerform) << c.name;
        // Checking, recovering, recoveryBlocked and unavailable are not worth showing unless a
        // start is in progress: unavailable appears in two rows, and the one with progress set is
        // presentable.
        EXPECT_EQ(isPresentable(c.state), c.presentable) << c.name;
        EXPECT_EQ(showsFailureCopy(c.state), c.failureCopy) << c.name;
    }
}

// The required update is the case where the reminder is shown with a long text in place of a
// button title and cannot be pressed.
TEST(UpcomingReminderTexts, UpdateRequiredUsesTheHelpText) {
    const UpcomingReminderDisplayState state{Readiness(S::updateRequired, std::nullopt, Update::required), false,
                                             std::nullopt, true};
    const auto help = upcomingReminderUpdateHelpText();
    // Without this the two comparisons below would also hold if the text were missing and each
    // side were empty.
    EXPECT_FALSE(help.empty());
    EXPECT_EQ(primaryActionTitle(state), help);
    EXPECT_EQ(primaryActionAccessibilityLabel(state), help);
    EXPECT_TRUE(isPresentable(state));
    EXPECT_FALSE(canPerformPrimaryAction(state));
}

// Covers both ends of an action: what the reminder offers for a status, and what is let through
// when an action comes back. The two must agree, or a button could be shown whose press is then
// refused.
TEST(UpcomingReminderTexts, RecordNowActionAndAdmission) {
    const auto n = meeting();
    const UpcomingAutoRecordNotificationAction dismiss{UpcomingAutoRecordNotificationAction::dismiss{n}};
    const UpcomingAutoRecordNotificationAction record{UpcomingAutoRecordNotificationAction::recordNow{n}};
    // Walks the statuses by number, which relies on the enumerators running without gaps from zero
    // and on updateRequired being the last. A status added after it would not be visited.
    for (int i = 0; i <= static_cast<int>(S::updateRequired); ++i) {
        const auto status = static_cast<S>(i);
        const auto action = recordNowAction(n, status);
        EXPECT_EQ(action.has_value(), offersRecordButton(status)) << rawValue(status);
        if (action) {
            // The action has to carry the very reminder it was made for, compared by value.
            EXPECT_EQ(*action, record);
        }
        // Dismissing is let through in each status visited, so a reminder can be put away even
        // while recording is blocked or busy.
        EXPECT_TRUE(isAdmitted(dismiss, status)) << rawValue(status);
        // Admission follows offersRecordButton and not the narrower allowsRecordNow. With
        // microphoneSetupNeeded the record action is admitted although recording cannot begin at
        // once.
        EXPECT_EQ(isAdmitted(record, status), offersRecordButton(status)) << rawValue(status);
    }
}

}  // namespace
}  // namespace norvalis::app::overlay_presenting
