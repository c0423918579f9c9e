#pragma once

// The upcoming-meeting reminder presenter: decides which calendar reminder
// the user sees on the reminder host (the application's second
// `MacRecordingOverlayPresenter`), when it shows and hides, and runs the
// reminder's actions (record now, take notes only, join only, dismiss).
//
// Inputs: presentations of the headless runtime (`applyPresentation`, only
// a higher revision counts), the readiness and next-meeting facts of each
// capture snapshot (from the control bridge), and the clock. Outputs: the
// compact reminder on the host's panel, publications to the notification
// coordinator (when there is one; otherwise the presenter shows reminders
// itself and keeps dismissals in the dismissal store), diagnostics and
// reminder usage events.
//
// Choosing: the current reminder stays while it is due and not suppressed;
// otherwise the first due, unsuppressed candidate in start order (no start:
// last; equal starts by occurrence id), or, after a reminder that went, the
// first one starting later than it. Suppressed ids are the coordinator's
// suppressed keys, or the store's unexpired dismissals.
//
// Fences. Deferred work is main-executor tasks holding the presenter weakly;
// each re-checks after waking: the wake timer its cancellation, the
// projection retry the presentation revision it was started under, the link
// launch the revocation counter, the record-now task and timeout the attempt
// identity (what they show also the presentation action token). A suppression
// token of an older presentation never hides a newer reminder. The authority
// fence of a presentation is only tried, never waited for: `busy` gives one
// retry once the account-scope cache grants projection access.
//
// Record now: the attempt's timeout (the core's notification timing, read at
// each arming) starts at once when the readiness allows recording now,
// otherwise at the first `busy` readiness; a result after the timeout is
// dropped. Each attempt reports at most one recording result to usage.
//
// After `shutdown` every entry point does nothing and
// `performNextMeetingAction` answers false.
//
// Main executor only, no locks. Diagnostics carry case names only: no title
// or link ever reaches them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder_readiness.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder_store.hpp"
#include "norvalis/app/overlay_window/recording_overlay_presenter.hpp"
#include "norvalis/app/overlay_window/upcoming_reminder_compact.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/ports/url_opener.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::overlay_window {

using norvalis::app::support::rawValue;

enum class UpcomingReminderDiagnostic {
    noCandidates,
    outsideWindow,
    suppressed,
    waitingForReadiness,
    recordingActive,
    savedConfirmation,
    disabled,
    authorityBusy,
    authorityRevoked,
    presented,
    presentedWithoutJoinURL,
    starting,
    revoked,
    shutdown,
    dismissedByUser,
    meetingLaunchSucceeded,
    meetingLaunchFailed,
    recordingStarted,
    recordingNotReady,
    recordingFailed,
    recordingCancelled,
    recordingTimedOut,
};

// The case name; reading takes exactly a case name.
std::string_view rawValue(UpcomingReminderDiagnostic diagnostic);
std::optional<UpcomingReminderDiagnostic> upcomingReminderDiagnostic(std::string_view text);

// The control bridge's side of a reminder action: runs it (for record now:
// the consent countdown and the start) and answers how it ended.
class UpcomingReminderActionPerforming {
public:
    virtual ~UpcomingReminderActionPerforming() = default;
    virtual runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult> performReminderAction(
        overlay_presenting::UpcomingAutoRecordNotificationAction action) = 0;
};

using UpcomingReminderActionHandler = std::function<runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult>(
    overlay_presenting::UpcomingAutoRecordNotificationAction)>;

// Holds the performer weakly and answers `notReady` once it is gone.
UpcomingReminderActionHandler weakUpcomingReminderActionHandler(
    std::weak_ptr<UpcomingReminderActionPerforming> performer);

// What the control bridge feeds the reminder presenter and asks of it; the
// bridge holds it weakly.
class UpcomingReminderFeed {
public:
    virtual ~UpcomingReminderFeed() = default;
    virtual void updateRecordingCanOfferNextMeeting(const capture_state::CaptureSnapshot& snapshot) = 0;
    virtual void updateReadiness(overlay_presenting::UpcomingAutoRecordNotificationReadiness readiness) = 0;
    virtual bool performNextMeetingAction() = 0;
    virtual bool isCandidateCurrent(const overlay_presenting::UpcomingAutoRecordNotification& notification,
                                    std::uint64_t revocation) const = 0;
    virtual std::uint64_t recordingContextRevocation() const = 0;
    virtual std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> currentSuppressionToken()
        const = 0;
    virtual void suppress(const overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken& token) = 0;
    virtual void shutdown() = 0;
};

// One capture snapshot to the feed, in the bridge's order: the next-meeting
// facts, then the readiness of the snapshot.
void forwardCaptureSnapshot(UpcomingReminderFeed& feed, const capture_state::CaptureSnapshot& snapshot);

// The application's diagnostic binding: each value logged at info level as
// "calendar:reminder:transition" with {"phase": its case name}, from a task
// on `main`.
std::function<void(UpcomingReminderDiagnostic)> loggedUpcomingReminderDiagnostics(
    std::shared_ptr<observability::Logger> logger, runtime::asio::any_io_executor main);

struct UpcomingReminderPresenterCounts;
struct UpcomingReminderPresenterTestAccess;

class MacUpcomingAutoRecordNotificationPresenter final : public UpcomingReminderFeed {
public:
    struct Dependencies {
        runtime::asio::any_io_executor mainExecutor;
        ports::Clock* clock = nullptr;                  // required
        const ports::TextMeasurer* measurer = nullptr;  // required
        view_kit::AnimationPort* animations = nullptr;  // none: updates jump
        // The prompt arbiter; none: the presenter shows reminders itself and
        // keeps dismissals in `store`, which is then required.
        meeting_detection::NorvalisNotificationCoordinator* notifications = nullptr;
        std::shared_ptr<overlay_presenting::UpcomingAutoRecordNotificationStore> store;
        MacRecordingOverlayPresenter* compactOverlayHost = nullptr;  // required
        ports::URLOpener* meetingURLLauncher = nullptr;              // none: no link opens
        std::function<void(UpcomingReminderDiagnostic)> diagnostic;
        std::function<void(const observability::VelmoraNorvalisReminderEvent&)> usage;
        UpcomingReminderActionHandler actionHandler;  // none: every action answers notReady
        // The record-now timeout; none: the core's notification timing,
        // read at each arming.
        std::optional<std::chrono::milliseconds> recordNowTimeout;
    };

    explicit MacUpcomingAutoRecordNotificationPresenter(Dependencies dependencies);
    ~MacUpcomingAutoRecordNotificationPresenter() override;
    MacUpcomingAutoRecordNotificationPresenter(const MacUpcomingAutoRecordNotificationPresenter&) = delete;
    MacUpcomingAutoRecordNotificationPresenter& operator=(const MacUpcomingAutoRecordNotificationPresenter&) = delete;

    // The headless runtime's presentations (through the application).
    void applyPresentation(const overlay_presenting::UpcomingAutoRecordNotificationPresentation& presentation);
    // The control bridge's feed, in this order for every snapshot.
    void updateRecordingCanOfferNextMeeting(const capture_state::CaptureSnapshot& snapshot) override;
    void updateReadiness(overlay_presenting::UpcomingAutoRecordNotificationReadiness readiness) override;
    // Whether a reminder took the panel in place of the saved confirmation.
    bool performNextMeetingAction() override;
    // Whether `notification` still stands under the captured revocation count.
    bool isCandidateCurrent(const overlay_presenting::UpcomingAutoRecordNotification& notification,
                            std::uint64_t revocation) const override;
    std::uint64_t recordingContextRevocation() const override;
    void shutdown() override;
    runtime::Async<void> flushDispositions();
    bool hasUnpersistedDispositions() const;

    // The reminder's actions (the compact view's callbacks).
    void recordNow(const overlay_presenting::UpcomingAutoRecordNotification& notification);
    void takeNotesOnly(const overlay_presenting::UpcomingAutoRecordNotification& notification);
    void joinOnly(const overlay_presenting::UpcomingAutoRecordNotification& notification);
    void dismiss(const overlay_presenting::UpcomingAutoRecordNotification& notification);
    void perform(const overlay_presenting::UpcomingAutoRecordNotificationAction& action,
                 const overlay_presenting::UpcomingAutoRecordNotification& notification, bool join);
    std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> currentSuppressionToken()
        const override;
    void suppress(const overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken& token) override;

    // Observable state.
    const std::optional<overlay_presenting::UpcomingAutoRecordNotification>& current() const;
    const overlay_presenting::UpcomingAutoRecordNotificationReadiness& readiness() const;
    std::optional<overlay::UpcomingAutoRecordNotificationActionResult> lastActionResult() const;
    bool isRecordNowInFlight() const;
    bool isSwitchingRecordingPresentation() const;
    const UpcomingAutoRecordNotificationCompactViewModel* compactViewModel() const;

    struct Impl;

private:
    friend struct UpcomingReminderPresenterTestAccess;
    std::shared_ptr<Impl> impl_;
    // The counts `impl_` keeps, for the module's tests.
    const UpcomingReminderPresenterCounts* counts_ = nullptr;
};

}  // namespace norvalis::app::overlay_window
