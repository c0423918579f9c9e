/*
 * Chooses which calendar reminder to show, puts it on the overlay and carries out the user's
 * answer to it. Presentations, readiness changes and timer wakes lead to render, which asks the
 * authority fence where a new choice is needed, and then to present, which picks a candidate and
 * draws it. Suppression and prompt handling go through the notification coordinator if there is
 * one, otherwise through the disposition store. An attempt to record has its own identity plus the
 * presentation token it began under, so late answers can be told from current ones. Background
 * tasks hold the state weakly and check it again after each wait. After shutdown no new
 * presentation, readiness or user action is accepted.
 */
#include "norvalis/app/overlay_window/upcoming_reminder_presenter.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <set>
#include <utility>
#include <vector>

#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder_texts.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "upcoming_reminder_presenter_counts.hpp"

namespace norvalis::app::overlay_window {

using support::rawValue;

namespace {

using Notification = overlay_presenting::UpcomingAutoRecordNotification;
using Result = overlay::UpcomingAutoRecordNotificationActionResult;
using Readiness = overlay_presenting::UpcomingAutoRecordNotificationReadiness;
using Status = Readiness::Status;
using Owner = meeting_detection::MeetingReminderPresentationOwner;
using Diagnostic = UpcomingReminderDiagnostic;
using Outcome = overlay_presenting::UpcomingAutoRecordNotificationAuthorityFence::Outcome;
using Plain = observability::reminder_event::Plain;
using Source = meeting_detection::NorvalisNotificationCoordinator::Source;

// Read in both directions, by value and by name. A new enumerator needs a row here and a larger
// array size, or rawValue gives an empty text for it.
constexpr std::array<std::pair<Diagnostic, std::string_view>, 22> diagnosticNames{{
    {Diagnostic::noCandidates, "noCandidates"},
    {Diagnostic::outsideWindow, "outsideWindow"},
    {Diagnostic::suppressed, "suppressed"},
    {Diagnostic::waitingForReadiness, "waitingForReadiness"},
    {Diagnostic::recordingActive, "recordingActive"},
    {Diagnostic::savedConfirmation, "savedConfirmation"},
    {Diagnostic::disabled, "disabled"},
    {Diagnostic::authorityBusy, "authorityBusy"},
    {Diagnostic::authorityRevoked, "authorityRevoked"},
    {Diagnostic::presented, "presented"},
    {Diagnostic::presentedWithoutJoinURL, "presentedWithoutJoinURL"},
    {Diagnostic::starting, "starting"},
    {Diagnostic::revoked, "revoked"},
    {Diagnostic::shutdown, "shutdown"},
    {Diagnostic::dismissedByUser, "dismissedByUser"},
    {Diagnostic::meetingLaunchSucceeded, "meetingLaunchSucceeded"},
    {Diagnostic::meetingLaunchFailed, "meetingLaunchFailed"},
    {Diagnostic::recordingStarted, "recordingStarted"},
    {Diagnostic::recordingNotReady, "recordingNotReady"},
    {Diagnostic::recordingFailed, "recordingFailed"},
    {Diagnostic::recordingCancelled, "recordingCancelled"},
    {Diagnostic::recordingTimedOut, "recordingTimedOut"},
}};

observability::VelmoraNorvalisReminderEvent plainEvent(Plain plain) {
    return observability::VelmoraNorvalisReminderEvent{plain};
}

observability::VelmoraNorvalisReminderEvent clickedEvent(observability::VelmoraNorvalisReminderAction action) {
    return observability::VelmoraNorvalisReminderEvent{observability::reminder_event::Clicked{action}};
}

// The cancelled case leaves the switch and shares the final return, so there is a value on each
// path.
Plain recordingResultEvent(Result result) {
    switch (result) {
        case Result::started: return Plain::recordingStarted;
        case Result::notReady: return Plain::recordingNotReady;
        case Result::failed: return Plain::recordingFailed;
        case Result::cancelled: break;
    }
    return Plain::recordingCancelled;
}

Diagnostic recordingResultDiagnostic(Result result) {
    switch (result) {
        case Result::started: return Diagnostic::recordingStarted;
        case Result::notReady: return Diagnostic::recordingNotReady;
        case Result::failed: return Diagnostic::recordingFailed;
        case Result::cancelled: break;
    }
    return Diagnostic::recordingCancelled;
}

// Wraps the one notification in a list, so that it is judged by the same rule present uses to
// filter the candidates.
bool isDue(const Notification& notification, overlay_presenting::UpcomingReminderDate now) {
    return !Notification::dueNotifications({notification}, now).empty();
}

// Ascending start (no start counts as the distant future), then occurrence id.
bool startsBefore(const Notification& a, const Notification& b) {
    // Comparing has_value first keeps undated entries last; the id settles equal starts, which
    // makes the order repeatable.
    const auto sa = a.startDate();
    const auto sb = b.startDate();
    if (sa.has_value() != sb.has_value()) return sa.has_value();
    if (sa && *sa != *sb) return *sa < *sb;
    return a.occurrenceID < b.occurrenceID;
}

// An absolute link: a scheme, a colon and a rest without blanks or control
// characters. What the opener accepts beyond that is the opener's rule.
bool isLaunchableURL(std::string_view text) {
    // The scheme needs at least one character and something must follow the colon: "https:" fails
    // because its colon is the last character, ":abc" because its colon is the first.
    const auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 >= text.size()) return false;
    // The cast to unsigned char is required, since the character functions are undefined for
    // negative values other than EOF.
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    // Compared as unsigned, bytes from 0x80 up pass. With a signed char they would be negative and
    // fall under the 0x20 limit.
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

std::chrono::milliseconds coreRecordNowTimeout() {
    const core_bridge::velmora_norvalis_core_bridge::CoreFunctions core;
    return std::chrono::milliseconds(core.notification_timing_v1().reminder_record_now_timeout_ms);
}

// Lets perform spawn the same task when no handler was given; the attempt then simply ends as not
// ready.
runtime::Async<Result> answerNotReady() { co_return Result::notReady; }

runtime::Async<Result> performThroughWeak(std::weak_ptr<UpcomingReminderActionPerforming> weak,
                                          overlay_presenting::UpcomingAutoRecordNotificationAction action) {
    // The strong reference lives in the coroutine frame until the answer arrives, so the performer
    // cannot go away in the middle of its action.
    const auto performer = weak.lock();
    if (!performer) co_return Result::notReady;
    auto pending = performer->performReminderAction(std::move(action));
    co_return co_await std::move(pending);
}

// Both arguments are taken by value because the coroutine can outlast the call that spawned it.
runtime::Async<void> logReminderTransition(std::shared_ptr<observability::Logger> logger, std::string phase) {
    auto entry = logger->info("calendar:reminder:transition", observability::LogMetadata{{"phase", std::move(phase)}});
    co_await std::move(entry);
}

}  // namespace

// Gives an empty view for a value without a row. The views point at string literals and stay
// valid.
std::string_view rawValue(UpcomingReminderDiagnostic diagnostic) {
    for (const auto& [value, name] : diagnosticNames) {
        if (value == diagnostic) return name;
    }
    return {};
}

// Matches the whole name, case included; anything else gives nullopt.
std::optional<UpcomingReminderDiagnostic> upcomingReminderDiagnostic(std::string_view text) {
    for (const auto& [value, name] : diagnosticNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

UpcomingReminderActionHandler weakUpcomingReminderActionHandler(
    std::weak_ptr<UpcomingReminderActionPerforming> performer) {
    // The handler holds the performer weakly, so storing it does not extend the performer's life.
    // Once the performer is gone the answer is notReady.
    return [performer](overlay_presenting::UpcomingAutoRecordNotificationAction action) {
        return performThroughWeak(performer, std::move(action));
    };
}

void forwardCaptureSnapshot(UpcomingReminderFeed& feed, const capture_state::CaptureSnapshot& snapshot) {
    // Must come before the readiness update, which turns busy into nextMeeting according to this
    // flag. Swapped, the new readiness would be judged by the previous snapshot.
    feed.updateRecordingCanOfferNextMeeting(snapshot);
    feed.updateReadiness(overlay_presenting::UpcomingAutoRecordNotificationReadiness::fromCaptureSnapshot(snapshot));
}

std::function<void(UpcomingReminderDiagnostic)> loggedUpcomingReminderDiagnostics(
    std::shared_ptr<observability::Logger> logger, runtime::asio::any_io_executor main) {
    return [logger = std::move(logger), main = std::move(main)](UpcomingReminderDiagnostic diagnostic) {
        // Logging is spawned and not awaited, so the presenter does not wait for the logger.
        runtime::spawn(main, logReminderTransition(logger, std::string(rawValue(diagnostic))));
    };
}

// Lives in a shared pointer so that tasks and callbacks can hold it weakly and notice when the
// presenter is gone. There is no lock: tasks are spawned on the main executor, and calls from
// outside are expected there as well.
struct MacUpcomingAutoRecordNotificationPresenter::Impl : std::enable_shared_from_this<Impl> {
    using CompactViewModel = UpcomingAutoRecordNotificationCompactViewModel;
    using Fence = std::shared_ptr<const overlay_presenting::UpcomingAutoRecordNotificationAuthorityFence>;

    // Injected.
    runtime::asio::any_io_executor main;
    // The raw pointers are not owned. Sleeping tasks keep a copy of the clock pointer, so the
    // clock has to outlive them.
    ports::Clock* clock = nullptr;
    const ports::TextMeasurer* measurer = nullptr;
    view_kit::AnimationPort* animations = nullptr;
    meeting_detection::NorvalisNotificationCoordinator* notifications = nullptr;
    // May be null when a coordinator is set; code that reads it checks for the coordinator first.
    std::shared_ptr<overlay_presenting::UpcomingAutoRecordNotificationStore> store;
    MacRecordingOverlayPresenter* host = nullptr;
    ports::URLOpener* launcher = nullptr;
    std::function<void(Diagnostic)> diagnostic;
    std::function<void(const observability::VelmoraNorvalisReminderEvent&)> usage;
    UpcomingReminderActionHandler actionHandler;
    // When set, used in place of the timeout that the core reports.
    std::optional<std::chrono::milliseconds> recordNowTimeout;

    // State.
    bool hasUsageEpisode = false;
    // Set when a record-now action is accepted and cleared by the first result reported, which
    // limits each attempt to one result event.
    bool recordingUsageResultPending = false;
    // Remembers only what went through recordDiagnostic; events sent directly do not change it.
    std::optional<Diagnostic> lastPresentationDiagnostic;
    // Shared with the view on the panel, so updating it changes what is shown without building a
    // new view.
    std::shared_ptr<CompactViewModel> compactViewModel;
    // The reminder being shown or started. Empty means the calendar has nothing up.
    std::optional<Notification> current;
    std::vector<Notification> cachedCandidates;
    // Raised by each revocation. Work that noted an older value treats itself as void.
    std::uint64_t recordingContextRevocation = 0;
    Readiness readiness = Readiness::checking();
    bool recordingCanOfferNextMeeting = false;
    std::optional<runtime::Task<void>> wakeTask;
    bool reminderEnabled = true;
    // Names the occurrence an attempt belongs to, which drives the starting display; the attempt
    // id below tells two attempts for the same occurrence apart.
    std::optional<std::string> recordNowInFlightOccurrenceID;
    std::optional<std::string> recordNowAttemptID;
    // Written by each accepted action and not reset when the attempt ends, so it describes the
    // latest one.
    bool switchingRecordingPresentation = false;
    std::optional<runtime::Task<void>> recordNowTask;
    std::optional<runtime::Task<void>> recordNowTimeoutTask;
    // Holds the start of the timeout for an attempt begun while recording was not directly
    // allowed. The first busy readiness runs it.
    std::function<void()> pendingRecordNowTimeout;
    std::optional<Result> lastActionResult;
    // A result is shown only on the occurrence it belongs to, so this id is set and cleared along
    // with the result.
    std::optional<std::string> lastActionResultOccurrenceID;
    // What was last drawn. An equal key means the panel needs only a refresh.
    std::optional<UpcomingReminderRenderKey> renderedState;
    // Turned off by shutdown and not turned on again.
    bool acceptsUpdates = true;
    std::uint64_t latestPresentationRevision = 0;
    // Renewed when the reminder changes, on revocation and on shutdown. An attempt started under
    // an older token no longer sets the result on display.
    std::string presentationActionToken = support::randomUUIDText();
    Fence presentationAuthorityFence;
    // True when the presentation carried an authority marker. Without a fence to ask, that counts
    // as revoked.
    bool managedPresentationRequiresAuthority = false;
    std::optional<runtime::Task<void>> projectionRetryTask;
    bool projectionRetryAllowsSavedConfirmationTransition = false;
    std::optional<runtime::Task<void>> dispositionReloadTask;
    // Kept apart from the task handle because present needs to know that the dispositions are in
    // flux.
    bool dispositionReloadRunning = false;
    UpcomingReminderPresenterCounts counts;

    overlay_presenting::UpcomingReminderDate now() const {
        // Seconds as a double, which is why differences between dates can be used directly as
        // seconds.
        return std::chrono::time_point_cast<std::chrono::duration<double>>(clock->wall());
    }

    // Cancels and drops the handle; an empty slot is left as it is.
    static void cancel(std::optional<runtime::Task<void>>& task) {
        if (task) task->cancel();
        task.reset();
    }

    // -- Diagnostics and usage ------------------------------------------------

    void sendDiagnostic(Diagnostic d) {
        if (diagnostic) diagnostic(d);
    }
    // Drops a repeat of the last value: presented, presented, suppressed, presented sends three
    // events.
    void recordDiagnostic(Diagnostic d) {
        if (lastPresentationDiagnostic == d) return;
        lastPresentationDiagnostic = d;
        sendDiagnostic(d);
    }
    void sendUsage(const observability::VelmoraNorvalisReminderEvent& event) {
        if (usage) usage(event);
    }
    // Closes the usage episode, so only the first closing event counts. After dismissed, the
    // superseded event from hiding finds no episode and is dropped.
    void reportUsage(const observability::VelmoraNorvalisReminderEvent& event) {
        if (!hasUsageEpisode) return;
        hasUsageEpisode = false;
        sendUsage(event);
    }
    void reportRecordingResult(Result result) {
        if (!recordingUsageResultPending) return;
        recordingUsageResultPending = false;
        sendUsage(plainEvent(recordingResultEvent(result)));
    }
    void clearLastActionResult() {
        lastActionResult.reset();
        lastActionResultOccurrenceID.reset();
    }

    // -- Presentations ---------------------------------------------------------

    void applyPresentation(const overlay_presenting::UpcomingAutoRecordNotificationPresentation& presentation) {
        // Accepts only rising revisions: after 5, both 4 and a second 5 are ignored. The counter
        // starts at 0, so revision 0 is never applied.
        if (!acceptsUpdates || presentation.revision <= latestPresentationRevision) return;
        // A waiting retry belongs to the previous presentation and its fence.
        cancel(projectionRetryTask);
        projectionRetryAllowsSavedConfirmationTransition = false;
        // Stored before the revocation branch, so a candidate list older than the revocation
        // cannot come back afterwards.
        latestPresentationRevision = presentation.revision;
        if (presentation.mode ==
            overlay_presenting::UpcomingAutoRecordNotificationPresentationMode::revokeResidentSnapshot) {
            revokeResidentSnapshot();
            return;
        }
        // While a reminder shows, the setting waits for a later presentation.
        if (!current) reminderEnabled = presentation.reminderEnabled;
        presentationAuthorityFence = presentation.authorityFence;
        managedPresentationRequiresAuthority = presentation.authorityMarker.has_value();
        cachedCandidates = presentation.candidates;
        refresh();
    }

    void revokeResidentSnapshot() {
        // Launches that have not reached the opener yet see the new number and stop.
        ++recordingContextRevocation;
        recordDiagnostic(Diagnostic::revoked);
        cancel(projectionRetryTask);
        projectionRetryAllowsSavedConfirmationTransition = false;
        cancel(wakeTask);
        // An attempt to record is not cancelled here, but with a new token its outcome no longer
        // appears as the reminder's result.
        presentationActionToken = support::randomUUIDText();
        cachedCandidates.clear();
        presentationAuthorityFence.reset();
        managedPresentationRequiresAuthority = false;
        clearLastActionResult();
        withdraw(false);
    }

    // The coordinator can answer for suppression at once, so render runs directly. The store has
    // to be loaded first. A second refresh during a load starts nothing, because the render after
    // that load uses the candidates held by then.
    void refresh() {
        if (notifications) {
            render(now(), false);
            return;
        }
        if (dispositionReloadRunning) return;
        ++counts.dispositionReloadTaskStarts;
        dispositionReloadRunning = true;
        dispositionReloadTask = runtime::spawn(main, runDispositionReload(weak_from_this(), store));
    }

    static runtime::Async<void> runDispositionReload(
        std::weak_ptr<Impl> weak, std::shared_ptr<overlay_presenting::UpcomingAutoRecordNotificationStore> store) {
        // Only the store is held during the wait; the presenter may go away in the meantime.
        co_await store->load();
        const auto self = weak.lock();
        if (!self) co_return;
        const bool cancelled = runtime::isCancelled();
        // Has to drop before render, since present finds no due reminders while it is set.
        self->dispositionReloadRunning = false;
        // A cancelled run leaves the slot to the code that cancelled it.
        if (!cancelled) self->dispositionReloadTask.reset();
        if (cancelled || !self->acceptsUpdates) co_return;
        self->render(self->now(), false);
    }

    // Occurrences that must not be offered, taken from whichever of the two sources is in use. In
    // the store any disposition at all counts as suppression.
    std::set<std::string> suppressedOccurrenceIDs() const {
        if (notifications) return notifications->suppressedKeys();
        std::set<std::string> out;
        for (const auto& [id, disposition] : store->dispositions()) out.insert(id);
        return out;
    }

    bool storeNotLoaded() const { return !notifications && !store->isLoaded(); }

    // Asks the fence if there is one. Without a fence, a presentation that needs authority is
    // refused and any other runs the action directly.
    Outcome withPresentationAuthority(const std::function<void()>& action) {
        if (presentationAuthorityFence) return presentationAuthorityFence->perform(action);
        if (managedPresentationRequiresAuthority) return Outcome::revoked;
        action();
        return Outcome::performed;
    }

    // Main entry for showing or re-checking the reminder. The allow flag lets a reminder take the
    // place of a saved confirmation.
    bool render(overlay_presenting::UpcomingReminderDate at, bool allow) {
        if (!acceptsUpdates) {
            withdraw(false);
            return false;
        }
        if (storeNotLoaded()) return false;
        // While dispositions reload, present has an empty due list: it can keep the current
        // reminder but not bring up a new one, so the fence is not asked.
        if (dispositionReloadRunning) return present(at, std::nullopt, allow);
        // Keeping a reminder that is still due and not suppressed is no new choice either, and
        // skips the fence.
        if (current && isDue(*current, at) && !suppressedOccurrenceIDs().contains(current->occurrenceID)) {
            return present(at, std::nullopt, allow);
        }
        // Copied before present can clear it. The search then goes on past this reminder instead
        // of starting over.
        const auto after = current;
        bool answer = false;
        // The action captures locals by reference, so the fence has to run it before perform
        // returns.
        switch (withPresentationAuthority([&] { answer = present(at, after, allow); })) {
            case Outcome::busy:
                recordDiagnostic(Diagnostic::authorityBusy);
                scheduleProjectionRetry(allow);
                return false;
            case Outcome::revoked:
                recordDiagnostic(Diagnostic::authorityRevoked);
                // Without authority a wake would have nothing to show, so it is dropped along with
                // the reminder.
                cancel(wakeTask);
                if (current) withdraw(false);
                return false;
            case Outcome::performed: break;
        }
        return answer;
    }

    void scheduleProjectionRetry(bool allow) {
        // Permissions add up: if any of the calls that met a busy fence had allow set, the one
        // retry has it too.
        projectionRetryAllowsSavedConfirmationTransition = projectionRetryAllowsSavedConfirmationTransition || allow;
        // One retry at a time, and only when there is a fence to wait on.
        if (projectionRetryTask || !presentationAuthorityFence) return;
        projectionRetryTask = runtime::spawn(
            main, runProjectionRetry(weak_from_this(), presentationAuthorityFence, latestPresentationRevision));
    }

    static runtime::Async<void> runProjectionRetry(std::weak_ptr<Impl> weak, Fence fence, std::uint64_t revision) {
        if (const auto& authority = fence->authority()) co_await authority->waitForProjectionAccess();
        const auto self = weak.lock();
        // A newer presentation has a retry of its own if it needs one, so a retry under an old
        // revision ends here.
        if (!self || runtime::isCancelled() || !self->acceptsUpdates || self->latestPresentationRevision != revision) {
            co_return;
        }
        // Cleared before render, so that a fence that is busy again can schedule the next retry.
        self->projectionRetryTask.reset();
        const bool allow = std::exchange(self->projectionRetryAllowsSavedConfirmationTransition, false);
        self->render(self->now(), allow);
    }

    overlay_presenting::UpcomingReminderDisplayState displayState(const Notification& n) const {
        overlay_presenting::UpcomingReminderDisplayState state;
        state.readiness = readiness;
        // An empty optional is not equal to any id, so without an attempt this is false.
        state.isStarting = recordNowInFlightOccurrenceID == n.occurrenceID;
        if (lastActionResultOccurrenceID == n.occurrenceID) state.lastActionResult = lastActionResult;
        state.hasJoinLink = n.launchURL.has_value();
        return state;
    }

    // Picks the reminder for the given time and draws or publishes it; returns whether it ended up
    // showing. Without after, the current reminder is preferred, then the earliest eligible one.
    // With after, only one that starts later qualifies.
    bool present(overlay_presenting::UpcomingReminderDate at, const std::optional<Notification>& after, bool allow) {
        if (storeNotLoaded()) return false;
        // The old wake was computed for the old state. Paths that return before scheduleWake leave
        // none pending and rely on the next update from outside.
        cancel(wakeTask);
        // Applies only when nothing is up: a reminder that is already shown, or being started, is
        // not held back by recording controls.
        if (!current && host->panelPresenter().isShowingRecordingControls()) {
            recordDiagnostic(Diagnostic::recordingActive);
            return false;
        }
        if (!current && host->isShowingSavedConfirmation() && !allow) {
            recordDiagnostic(Diagnostic::savedConfirmation);
            return false;
        }
        if (!reminderEnabled) {
            recordDiagnostic(Diagnostic::disabled);
            withdraw(false);
            return false;
        }
        if (readiness.status == Status::busy) {
            recordDiagnostic(Diagnostic::recordingActive);
            dismissCurrent();
            return false;
        }
        // Expiry is reported before a choice is made. Later, hiding or replacing the reminder
        // would close the episode as superseded. The end of the window itself already counts as
        // expired.
        if (current) {
            const auto window = Notification::reminderWindow(*current, 0);
            if (window && at >= overlay_presenting::upcomingReminderDate(window->windowEndMs))
                reportUsage(plainEvent(Plain::expired));
        }
        // Read once, so that the current reminder and the candidates are judged against the same
        // set.
        const auto suppressed = suppressedOccurrenceIDs();
        std::optional<Notification> choice;
        if (!after && current && isDue(*current, at) && !suppressed.contains(current->occurrenceID)) choice = current;

        std::vector<Notification> due;
        // During a reload the list stays empty on purpose, because a candidate might turn out to
        // be dismissed.
        if (!dispositionReloadRunning) due = Notification::dueNotifications(cachedCandidates, at);
        std::vector<Notification> eligible;
        for (const auto& n : due) {
            if (!suppressed.contains(n.occurrenceID)) eligible.push_back(n);
        }
        std::stable_sort(eligible.begin(), eligible.end(), startsBefore);

        if (!choice) {
            if (!after) {
                if (!eligible.empty()) choice = eligible.front();
            } else if (const auto afterStart = after->startDate()) {
                for (const auto& n : eligible) {
                    const auto start = n.startDate();
                    // Strictly later: after a 10:00 reminder, another at 10:00 is passed over and
                    // one at 10:30 is taken.
                    if (n.occurrenceID != after->occurrenceID && start && *start > *afterStart) {
                        choice = n;
                        break;
                    }
                }
            }
        }
        if (!choice) {
            // Tells three cases apart: no candidates at all, none inside its window, or some due
            // but none that could be chosen. The last one also covers due reminders that do not
            // start after the previous one.
            recordDiagnostic(cachedCandidates.empty() ? Diagnostic::noCandidates
                             : due.empty()            ? Diagnostic::outsideWindow
                                                      : Diagnostic::suppressed);
            clearLastActionResult();
            withdraw(false);
            // Comes after withdraw has cleared the current reminder, so the wake aims at the next
            // candidate and not at a timing refresh.
            scheduleWake(at);
            return false;
        }
        const auto state = displayState(*choice);
        // A chosen reminder may still have nothing to show for the present readiness; it is taken
        // down and looked at again at the next wake.
        if (!isPresentable(state)) {
            recordDiagnostic(Diagnostic::waitingForReadiness);
            withdraw(false);
            scheduleWake(at);
            return false;
        }
        if (!notifications) return presentCompact(*choice, state, at);

        meeting_detection::NorvalisNotificationCoordinator::Candidate candidate;
        candidate.key = choice->occurrenceID;
        candidate.kind = "calendar";
        const auto window = Notification::reminderWindow(*choice, 0);
        // Without a window the prompt expires at the present moment.
        candidate.expiresAtMs =
            window ? window->windowEndMs
                   : meeting_detection::NorvalisNotificationCoordinator::millisecondsSince1970(at.time_since_epoch());
        if (const auto end = choice->endDate()) {
            candidate.eventEndMs =
                meeting_detection::NorvalisNotificationCoordinator::millisecondsSince1970(end->time_since_epoch());
        }
        if (const auto start = choice->startDate()) {
            candidate.startsAtMs =
                meeting_detection::NorvalisNotificationCoordinator::millisecondsSince1970(start->time_since_epoch());
        }
        const std::weak_ptr<Impl> weak = weak_from_this();
        const Notification chosen = *choice;
        // The coordinator decides when the reminder is drawn. The callback therefore owns copies
        // of the notification and state, and reads the time anew when it runs.
        notifications->publish(
            Source::calendar, candidate,
            [weak, chosen, state] {
                const auto self = weak.lock();
                return self && self->presentCompact(chosen, state, self->now());
            },
            [weak] {
                if (const auto self = weak.lock()) self->hideCompact(false);
            });
        scheduleWake(at);
        // Publishing alone does not mean showing, so the answer is read from what presentCompact
        // or hideCompact left behind.
        return current && current->occurrenceID == chosen.occurrenceID;
    }

    // Draws one reminder or refreshes it in place. It returns true if the panel shows the
    // meeting-soon content, or, while starting, if recording controls are up.
    bool presentCompact(const Notification& n, const overlay_presenting::UpcomingReminderDisplayState& state,
                        overlay_presenting::UpcomingReminderDate at) {
        if (!current || current->occurrenceID != n.occurrenceID) {
            // Closes the episode of the reminder being replaced; without one this does nothing.
            reportUsage(plainEvent(Plain::superseded));
            // A result that belongs to the incoming occurrence is kept, so its failure text is
            // still there when it comes back.
            if (lastActionResultOccurrenceID != n.occurrenceID) clearLastActionResult();
            // An attempt for this very occurrence keeps the token. A new one would make its own
            // result look outdated.
            if (recordNowInFlightOccurrenceID != n.occurrenceID) presentationActionToken = support::randomUUIDText();
            compactViewModel.reset();
        }
        current = n;
        const auto timing = Notification::timingCopy(n, at);
        // The timing text is part of the key, so a changed countdown redraws the reminder even
        // when nothing else moved.
        const UpcomingReminderRenderKey key{n, UpcomingReminderReadinessRenderKey::of(readiness), state.isStarting,
                                            state.lastActionResult, timing};
        if (state.isStarting && (switchingRecordingPresentation || notifications)) {
            // The recording overlay takes the screen over.
            host->endUpcomingPresentation(Owner::calendar, false);
            // Saved although nothing is drawn, so the state stays in step with what was handled.
            renderedState = key;
            scheduleWake(at);
            return false;
        }
        const auto content = compactReminderContent(n.title, timing, state, *measurer);
        // Sizes are worked out from the content before drawing, because the host needs them for
        // the layout.
        const auto floatingSize = content.floatingSize(*measurer);
        const auto notchContentWidth = content.notchContentWidth(*measurer);
        // Same key, same picture: the host only refreshes, and the render counter stays as it is.
        if (renderedState == key) {
            host->refreshUpcoming();
        } else {
            if (state.isStarting) {
                host->presentRecordNowStarting(n.title);
            } else {
                if (compactViewModel && compactViewModel->notification().occurrenceID == n.occurrenceID) {
                    // Animates only a change to a reminder that is visible already.
                    const bool animated =
                        host->isShowingCalendarReminder() && host->panelPresenter().animationsEnabled();
                    compactViewModel->update(readiness, state.lastActionResult, timing, animated);
                } else {
                    compactViewModel = std::make_shared<CompactViewModel>(n, readiness, state.lastActionResult, timing,
                                                                          animations, main);
                }
                if (host->isShowingCalendarReminder()) {
                    host->updateUpcomingLayout(false, notchContentWidth, floatingSize);
                } else {
                    host->presentUpcoming(n.title, false, notchContentWidth, compactView(n).body(), floatingSize,
                                          Owner::calendar);
                }
            }
            // Set after the host calls, so the key describes what was really handed over.
            renderedState = key;
            ++counts.reminderRenders;
        }
        scheduleWake(at);
        // An episode opens once the reminder is really on screen. The starting state does not open
        // one, and later redraws find it open.
        if (!state.isStarting && !hasUsageEpisode && host->isShowingCalendarReminder()) {
            hasUsageEpisode = true;
            sendUsage(plainEvent(Plain::shown));
        }
        recordDiagnostic(state.isStarting ? Diagnostic::starting
                         : n.launchURL    ? Diagnostic::presented
                                          : Diagnostic::presentedWithoutJoinURL);
        if (host->panelPresenter().isShowingMeetingSoon()) return true;
        if (!state.isStarting) return false;
        return host->panelPresenter().isShowingRecordingControls();
    }

    UpcomingAutoRecordNotificationCompactView compactView(const Notification& n) {
        // The callbacks hold the presenter weakly and the notification by value, so a click acts
        // on the reminder that was drawn even if another has become current. The action methods
        // check whether it still applies.
        const std::weak_ptr<Impl> weak = weak_from_this();
        UpcomingAutoRecordNotificationCompactView view;
        view.model = compactViewModel;
        view.onRecordNow = [weak, n] {
            if (const auto self = weak.lock()) self->recordNow(n);
        };
        view.onJoinOnly = [weak, n] {
            if (const auto self = weak.lock()) self->joinOnly(n);
        };
        view.onTakeNotesOnly = [weak, n] {
            if (const auto self = weak.lock()) self->takeNotesOnly(n);
        };
        view.onDismiss = [weak, n] {
            if (const auto self = weak.lock()) self->dismiss(n);
        };
        return view;
    }

    // -- Hiding ----------------------------------------------------------------

    void withdraw(bool animated) {
        if (notifications) {
            notifications->withdraw(Source::calendar);
            // Runs in addition to the coordinator's withdrawal, so the state is cleared whether or
            // not its hide callback was called. A second pass finds nothing left to reset.
            hideCompact(false);
        } else {
            hideCompact(animated);
        }
    }

    // Clears the reminder and takes it off the panel. Callers with a more exact reason, such as
    // dismissed or expired, have to report it first, as this closes an open episode as superseded.
    void hideCompact(bool animated) {
        reportUsage(plainEvent(Plain::superseded));
        current.reset();
        renderedState.reset();
        compactViewModel.reset();
        // The state above is cleared in any case, but a panel that belongs to another owner is
        // left alone.
        if (host->upcomingPresentationOwner() != Owner::calendar) return;
        if (notifications || host->isShowingCalendarReminder()) {
            host->endUpcomingPresentation(Owner::calendar, notifications ? false : animated);
        } else {
            host->dismissUpcomingIfPresented();
        }
    }

    // Takes the reminder down for a reason from outside, such as a running recording. Without a
    // coordinator it goes to the host directly and does not check the owner.
    void dismissCurrent() {
        if (notifications) {
            withdraw(false);
            return;
        }
        reportUsage(plainEvent(Plain::superseded));
        current.reset();
        renderedState.reset();
        compactViewModel.reset();
        host->dismissUpcomingIfPresented();
    }

    // -- Readiness and the next meeting ------------------------------------------

    void updateReadiness(Readiness r) {
        if (!acceptsUpdates) return;
        // A recording in progress can still offer the next meeting; the flag comes from the latest
        // capture snapshot.
        if (r.status == Status::busy && recordingCanOfferNextMeeting) r = Readiness(Status::nextMeeting);
        if (r.status == Status::busy) {
            // The slot is emptied before the call, so the timeout of a waiting attempt is started
            // once.
            if (auto pending = std::exchange(pendingRecordNowTimeout, nullptr)) pending();
            // With a coordinator, the busy status is what a running attempt leads to. The reminder
            // and its readiness stay until the attempt reports its result.
            if (notifications && recordNowInFlightOccurrenceID) return;
            recordDiagnostic(Diagnostic::recordingActive);
            readiness = r;
            clearLastActionResult();
            dismissCurrent();
            return;
        }
        if (r == readiness) return;
        const auto previousKey = UpcomingReminderReadinessRenderKey::of(readiness);
        readiness = r;
        const auto recordable =
            UpcomingReminderReadinessRenderKey{UpcomingReminderReadinessRenderKey::compactRecordable{}};
        // The new readiness is already stored, but between two recordable statuses nothing visible
        // changes, so no render is needed.
        if (previousKey == recordable && UpcomingReminderReadinessRenderKey::of(r) == recordable) return;
        // Once recording is on offer, the outcome of an earlier attempt no longer applies.
        if (offersRecordButton(r.status)) clearLastActionResult();
        render(now(), false);
    }

    // Offering the next meeting needs a coordinator, an actual recording, and no fence, policy
    // block or required update in the way.
    void updateRecordingCanOfferNextMeeting(const capture_state::CaptureSnapshot& snapshot) {
        recordingCanOfferNextMeeting = notifications &&
                                       snapshot.status == recording_contract::RecordingNativeStatus::recording &&
                                       !snapshot.admissionFenced && !snapshot.clientPolicy.blocksStart &&
                                       !snapshot.clientPolicy.hasRequiredUpdate();
    }

    // Keeps at most one wake. With a reminder up it aims at the next change of the timing text,
    // otherwise at the next moment a candidate matters.
    void scheduleWake(overlay_presenting::UpcomingReminderDate at) {
        cancel(wakeTask);
        std::optional<overlay_presenting::UpcomingReminderDate> target;
        if (current) {
            target = Notification::nextTimingRefreshDate(*current, at);
        } else if (!dispositionReloadRunning) {
            const auto suppressed = suppressedOccurrenceIDs();
            // Suppressed candidates are left out, or they would cause wakes that show nothing.
            std::vector<Notification> open;
            for (const auto& n : cachedCandidates) {
                if (!suppressed.contains(n.occurrenceID)) open.push_back(n);
            }
            target = Notification::nextWakeDate(open, at);
        }
        if (!target) return;
        // A target 2.5 s ahead gives 2,500,000,000 ns. One already 3 s past is raised to 0.01 s,
        // so the wake still goes through the executor with a short pause instead of looping at
        // once.
        const double seconds = std::max((*target - at).count(), 0.01);
        const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
        wakeTask = runtime::spawn(main, runWake(weak_from_this(), clock, delay));
    }

    static runtime::Async<void> runWake(std::weak_ptr<Impl> weak, ports::Clock* clock, std::chrono::nanoseconds delay) {
        const bool slept = co_await clock->sleepFor(delay);
        const auto self = weak.lock();
        if (!self || !slept || runtime::isCancelled() || !self->acceptsUpdates) co_return;
        // The handle is dropped first, because present cancels wakeTask and would otherwise cancel
        // the task it is running in.
        self->wakeTask.reset();
        self->render(self->now(), false);
    }

    // Tells whether work begun for a notification still applies. The caller passes the revocation
    // number it noted at the start.
    bool isCandidateCurrent(const Notification& n, std::uint64_t revocation) const {
        if (!acceptsUpdates || recordingContextRevocation != revocation) return false;
        const auto cached = std::find_if(cachedCandidates.begin(), cachedCandidates.end(),
                                         [&](const Notification& m) { return m.occurrenceID == n.occurrenceID; });
        // Missing from the cache is not a reason to refuse; the revocation number already covers
        // withdrawn lists.
        if (cached == cachedCandidates.end()) return true;
        // The same occurrence with another start or calendar entry counts as a different meeting.
        if (cached->startTime != n.startTime || cached->calendarOccurrence != n.calendarOccurrence) return false;
        const auto end = n.endDate();
        // A notification without an end is not current, and one ending exactly now is over.
        return end && *end > now();
    }

    bool performNextMeetingAction() {
        // Starts a render with allow set, because the user asked to go from the saved confirmation
        // to the next meeting.
        if (acceptsUpdates && !current && host->isShowingSavedConfirmation()) return render(now(), true);
        return false;
    }

    void shutdown() {
        // Comes first, so that callbacks set off by the steps below find the presenter closed and
        // do not render again.
        acceptsUpdates = false;
        if (dispositionReloadTask) dispositionReloadTask->cancel();
        recordDiagnostic(Diagnostic::shutdown);
        cancel(projectionRetryTask);
        projectionRetryAllowsSavedConfirmationTransition = false;
        cancel(wakeTask);
        // Goes before the token and reminder are cleared and reports a pending attempt as
        // cancelled.
        abandonRecordNowAttempt();
        presentationActionToken = support::randomUUIDText();
        cachedCandidates.clear();
        presentationAuthorityFence.reset();
        managedPresentationRequiresAuthority = false;
        clearLastActionResult();
        withdraw(false);
    }

    // -- Actions -----------------------------------------------------------------

    void recordNow(const Notification& n) {
        if (!acceptsUpdates) return;
        const auto action = app::overlay_presenting::recordNowAction(n, readiness.status);
        if (!action) {
            // Readiness no longer offers recording, so the click only brings the panel up to date.
            render(now(), false);
            return;
        }
        // In the nextMeeting state the link is not opened along with the recording.
        perform(*action, n, readiness.status != Status::nextMeeting);
    }

    // Records without opening the link. It builds the action itself, and perform still checks
    // whether readiness admits it.
    void takeNotesOnly(const Notification& n) {
        if (!acceptsUpdates) return;
        perform(
            overlay_presenting::UpcomingAutoRecordNotificationAction{
                overlay_presenting::UpcomingAutoRecordNotificationAction::recordNow{n}},
            n, false);
    }

    // Starts one attempt: reserve, mark as starting, draw, call the handler, then open the link
    // and arm the timeout. The marks must be set before drawing and before the handler, since both
    // can lead back into this object.
    void perform(const overlay_presenting::UpcomingAutoRecordNotificationAction& action, const Notification& n,
                 bool join) {
        if (!acceptsUpdates) return;
        const auto at = now();
        const bool isRecordNow =
            std::holds_alternative<overlay_presenting::UpcomingAutoRecordNotificationAction::recordNow>(action.value);
        // One attempt at a time, for a reminder that can still be acted on. A refused call
        // redraws, so an outdated panel corrects itself.
        if (recordNowInFlightOccurrenceID || recordNowAttemptID || !isAdmitted(action, readiness.status) ||
            !Notification::isActionable(n, current, at)) {
            present(at, std::nullopt, false);
            return;
        }
        // The coordinator may refuse. Nothing has been changed up to here, so returning needs no
        // cleanup.
        if (notifications && !notifications->beginPromptAction(n.occurrenceID)) return;
        // Noted now, because drawing and the handler may change the readiness before it is used
        // below.
        const bool recordableNow = allowsRecordNow(readiness.status);
        const auto identity = support::randomUUIDText();
        // The token noted here decides later whether the result still belongs to the reminder on
        // display.
        const auto token = presentationActionToken;
        switchingRecordingPresentation = readiness.status == Status::nextMeeting;
        recordNowAttemptID = identity;
        recordNowInFlightOccurrenceID = n.occurrenceID;
        if (!isRecordNow) {
            // An action other than recording ends the episode as dismissed and expects no
            // recording result.
            reportUsage(plainEvent(Plain::dismissed));
        } else {
            recordingUsageResultPending = true;
            // Counted as joining only when there is a link to join.
            reportUsage(clickedEvent(join && n.launchURL ? observability::VelmoraNorvalisReminderAction::joinTakeNotes
                                                         : observability::VelmoraNorvalisReminderAction::takeNotes));
        }
        // Draws the starting state straight away, before the handler is asked.
        if (current && current->occurrenceID == n.occurrenceID) present(at, std::nullopt, false);
        auto attempt = actionHandler ? actionHandler(action) : answerNotReady();
        recordNowTask =
            runtime::spawn(main, runRecordNow(weak_from_this(), std::move(attempt), identity, token, n, isRecordNow));
        // Compared again because drawing or the handler may have revoked the reminder by now, and
        // then the link must stay closed.
        if (join && presentationActionToken == token && isRecordNow) launchMeeting(n);
        if (!isRecordNow) return;
        if (recordableNow) {
            // When recording was allowed directly, the time runs from the click. Otherwise it
            // starts with the first busy readiness, so the wait before that is not counted.
            startRecordNowTimeout(identity, token, n);
        } else {
            pendingRecordNowTimeout = [weak = weak_from_this(), identity, token, n] {
                if (const auto self = weak.lock()) self->startRecordNowTimeout(identity, token, n);
            };
        }
    }

    static runtime::Async<void> runRecordNow(std::weak_ptr<Impl> weak, runtime::Async<Result> attempt,
                                             std::string identity, std::string token, Notification n,
                                             bool isRecordNow) {
        // The presenter is not held while the attempt runs; if it has gone by then, the result is
        // dropped.
        const Result result = co_await std::move(attempt);
        if (const auto self = weak.lock()) self->finishRecordNowTask(identity, token, n, isRecordNow, result);
    }

    void finishRecordNowTask(const std::string& identity, const std::string& token, const Notification& n,
                             bool isRecordNow, Result result) {
        // A result after a timeout, a cancellation or a later attempt is dropped.
        if (recordNowAttemptID != identity) return;
        reportRecordingResult(result);
        if (notifications) notifications->completePromptAction(n.occurrenceID, result == Result::started);
        // Both forms of the timeout are cleared, the running one and the one still waiting for
        // busy.
        cancel(recordNowTimeoutTask);
        pendingRecordNowTimeout = nullptr;
        recordNowTask.reset();
        // Cleared before drawing, or the reminder would go on showing the starting state.
        recordNowInFlightOccurrenceID.reset();
        recordNowAttemptID.reset();
        // Under another token the reminder has changed or been revoked. The attempt is closed, but
        // its result is not shown.
        if (presentationActionToken == token) {
            if (isRecordNow) {
                handleRecordNowResult(result, n);
                return;
            }
            clearLastActionResult();
        }
        render(now(), false);
    }

    void handleRecordNowResult(Result result, const Notification& n) {
        // Sent directly and not through the repeat filter, so two failures in a row are both
        // recorded.
        sendDiagnostic(recordingResultDiagnostic(result));
        // A cancelled attempt leaves no result, and the reminder goes back to its normal button.
        lastActionResult = result == Result::cancelled ? std::nullopt : std::optional<Result>(result);
        lastActionResultOccurrenceID = n.occurrenceID;
        if (result != Result::started) {
            // Draws the same reminder again with the outcome on it, so that the user can retry.
            present(now(), std::nullopt, false);
            return;
        }
        finishPrompt(n, true);
        // Checked again because finishing the prompt may have cleared or replaced the current
        // reminder.
        if (current && current->occurrenceID == n.occurrenceID) {
            // The recording overlay owns the screen now; no usage event.
            cancel(wakeTask);
            current.reset();
            renderedState.reset();
        }
    }

    void startRecordNowTimeout(const std::string& identity, const std::string& token, const Notification& n) {
        // The delayed start may arrive after the attempt has ended or been replaced.
        if (recordNowAttemptID != identity) return;
        const auto timeout = recordNowTimeout.value_or(coreRecordNowTimeout());
        cancel(recordNowTimeoutTask);
        recordNowTimeoutTask =
            runtime::spawn(main, runRecordNowTimeout(weak_from_this(), clock, timeout, identity, token, n));
    }

    static runtime::Async<void> runRecordNowTimeout(std::weak_ptr<Impl> weak, ports::Clock* clock,
                                                    std::chrono::milliseconds timeout, std::string identity,
                                                    std::string token, Notification n) {
        const bool slept = co_await clock->sleepFor(std::chrono::nanoseconds(timeout));
        const auto self = weak.lock();
        // The identity is compared after the sleep too, since a newer attempt may be running by
        // then.
        if (!self || !slept || runtime::isCancelled() || self->recordNowAttemptID != identity) co_return;
        self->recordNowTimedOut(token, n);
    }

    // Ends the attempt as failed for usage, with a diagnostic of its own. Clearing the identity
    // means a late answer from the handler no longer matches.
    void recordNowTimedOut(const std::string& token, const Notification& n) {
        if (recordNowTask) recordNowTask->cancel();
        reportRecordingResult(Result::failed);
        recordNowTask.reset();
        recordNowTimeoutTask.reset();
        recordNowInFlightOccurrenceID.reset();
        recordNowAttemptID.reset();
        // The failure is shown only if the reminder the attempt was started from is still the one
        // in place.
        if (presentationActionToken == token) {
            if (notifications) notifications->completePromptAction(n.occurrenceID, false);
            lastActionResult = Result::failed;
            sendDiagnostic(Diagnostic::recordingTimedOut);
            lastActionResultOccurrenceID = n.occurrenceID;
        }
        render(now(), false);
    }

    // Opens the meeting without recording. The click is reported before the prompt is finished,
    // since hiding would close the episode as superseded.
    void joinOnly(const Notification& n) {
        if (!acceptsUpdates) return;
        const auto at = now();
        // Unlike perform, a refused call here returns without drawing anything.
        if (recordNowInFlightOccurrenceID || recordNowAttemptID || !n.launchURL ||
            !Notification::isActionable(n, current, at)) {
            return;
        }
        reportUsage(clickedEvent(observability::VelmoraNorvalisReminderAction::joinOnly));
        launchMeeting(n);
        finishPrompt(n, false);
        withdraw(true);
        // The current reminder is gone by now, so this brings up the next eligible one, judged at
        // the same moment as the click.
        render(at, false);
    }

    void launchMeeting(const Notification& n) {
        // A link that is missing or not absolute is passed over, with neither a success nor a
        // failure reported.
        if (!n.launchURL || !isLaunchableURL(*n.launchURL)) return;
        runtime::spawn(main, runLaunch(weak_from_this(), launcher, *n.launchURL, recordingContextRevocation));
    }

    static runtime::Async<void> runLaunch(std::weak_ptr<Impl> weak, ports::URLOpener* launcher, std::string url,
                                          std::uint64_t revocation) {
        {
            // The revocation number is compared just before opening. The block ends the strong
            // reference, so the presenter is not kept alive while the opener works.
            const auto self = weak.lock();
            if (!self || !self->acceptsUpdates || self->recordingContextRevocation != revocation) co_return;
        }
        // Without a launcher the attempt counts as failed.
        bool opened = false;
        if (launcher) {
            auto opening = launcher->open(std::move(url));
            opened = co_await std::move(opening);
        }
        const auto self = weak.lock();
        if (!self) co_return;
        // Reported even after a revocation or shutdown, because the link was already handed over.
        self->sendDiagnostic(opened ? Diagnostic::meetingLaunchSucceeded : Diagnostic::meetingLaunchFailed);
        self->sendUsage(plainEvent(opened ? Plain::joinOpened : Plain::joinFailed));
    }

    // Records that the reminder is dealt with. The coordinator tells a completed prompt from one
    // merely finished; the store keeps a dismissal for both.
    void finishPrompt(const Notification& n, bool completed) {
        if (notifications) {
            if (completed) {
                notifications->completePromptAction(n.occurrenceID, true);
            } else {
                notifications->finishPromptAction(Source::calendar, n.occurrenceID);
            }
            return;
        }
        store->dismiss(n);
    }

    void dismiss(const Notification& n) {
        if (!acceptsUpdates) return;
        const auto at = now();
        const bool inFlight = recordNowInFlightOccurrenceID == n.occurrenceID;
        bool cancelled = false;
        // Cancelling a start in progress is allowed for the exact reminder on display, without
        // asking whether it can still be acted on.
        if (current == n && inFlight) {
            cancelRecordNow();
            cancelled = true;
        } else if (!Notification::isActionable(n, current, at)) {
            present(at, std::nullopt, false);
            return;
        }
        // Reached when the notification passed in differs from the current one but names the
        // occurrence being started; its attempt must not go on after the dismissal.
        if (inFlight && !cancelled) cancelRecordNow();
        // Before the prompt finishes: the coordinator hides it during that
        // call, which would close the usage episode as superseded.
        reportUsage(plainEvent(Plain::dismissed));
        finishPrompt(n, false);
        sendDiagnostic(Diagnostic::dismissedByUser);
        withdraw(true);
        // Looks for the next eligible reminder, now that this one is suppressed.
        render(at, false);
    }

    // Ends the record-now attempt in flight, if any: its task and timeout
    // cancelled, its result reported as cancelled (at most once per attempt).
    void abandonRecordNowAttempt() {
        if (recordNowTask) recordNowTask->cancel();
        reportRecordingResult(Result::cancelled);
        recordNowTask.reset();
        cancel(recordNowTimeoutTask);
        pendingRecordNowTimeout = nullptr;
        recordNowInFlightOccurrenceID.reset();
        recordNowAttemptID.reset();
    }

    void cancelRecordNow() {
        // The coordinator has to be told first, because abandoning the attempt clears the id
        // needed here.
        if (notifications && recordNowInFlightOccurrenceID) {
            notifications->completePromptAction(*recordNowInFlightOccurrenceID, false);
        }
        abandonRecordNowAttempt();
        clearLastActionResult();
    }

    std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> currentSuppressionToken() const {
        if (!acceptsUpdates || !current) return std::nullopt;
        // Pairs the reminder with the present token, so suppress can tell later whether it still
        // refers to the same display.
        return overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken{*current, presentationActionToken};
    }

    void suppress(const overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken& token) {
        // The suppression is recorded even if the token is out of date. Only taking the panel down
        // depends on a match, so a newer reminder stays up.
        finishPrompt(token.notification, true);
        if (acceptsUpdates && token.presentationActionToken == presentationActionToken && current &&
            current->occurrenceID == token.notification.occurrenceID) {
            dismissCurrent();
        }
    }
};

// Needs a clock, a measurer and a host, plus a coordinator or a store; the asserts check this in
// builds that keep them. The counts pointer refers into impl_, so impl_ must be declared before
// it.
MacUpcomingAutoRecordNotificationPresenter::MacUpcomingAutoRecordNotificationPresenter(Dependencies dependencies)
    : impl_(std::make_shared<Impl>()), counts_(&impl_->counts) {
    assert(dependencies.clock && dependencies.measurer && dependencies.compactOverlayHost);
    assert(dependencies.notifications || dependencies.store);
    auto& impl = *impl_;
    impl.main = dependencies.mainExecutor;
    impl.clock = dependencies.clock;
    impl.measurer = dependencies.measurer;
    impl.animations = dependencies.animations;
    impl.notifications = dependencies.notifications;
    impl.store = std::move(dependencies.store);
    impl.host = dependencies.compactOverlayHost;
    impl.launcher = dependencies.meetingURLLauncher;
    impl.diagnostic = std::move(dependencies.diagnostic);
    impl.usage = std::move(dependencies.usage);
    impl.actionHandler = std::move(dependencies.actionHandler);
    impl.recordNowTimeout = dependencies.recordNowTimeout;
    if (impl.notifications) {
        // A new scope takes every prompt off the coordinator: a reminder that
        // still stands is published again at once, not at the next wake.
        impl.notifications->setRepublisher(Source::calendar, [weak = std::weak_ptr<Impl>(impl_)] {
            const auto self = weak.lock();
            if (self && self->acceptsUpdates) self->render(self->now(), false);
        });
    }
}

MacUpcomingAutoRecordNotificationPresenter::~MacUpcomingAutoRecordNotificationPresenter() {
    // The coordinator must not call back into a presenter that is gone.
    if (impl_->notifications) impl_->notifications->setRepublisher(Source::calendar, nullptr);
    // After shutdown the calendar prompt has already been withdrawn.
    if (impl_->notifications && impl_->acceptsUpdates) impl_->notifications->withdraw(Source::calendar);
    // Tasks that still run a little longer find the weak pointer empty or themselves cancelled.
    for (auto* task : {&impl_->wakeTask, &impl_->recordNowTask, &impl_->recordNowTimeoutTask,
                       &impl_->projectionRetryTask, &impl_->dispositionReloadTask}) {
        Impl::cancel(*task);
    }
}

void MacUpcomingAutoRecordNotificationPresenter::applyPresentation(
    const overlay_presenting::UpcomingAutoRecordNotificationPresentation& presentation) {
    impl_->applyPresentation(presentation);
}
void MacUpcomingAutoRecordNotificationPresenter::updateRecordingCanOfferNextMeeting(
    const capture_state::CaptureSnapshot& snapshot) {
    impl_->updateRecordingCanOfferNextMeeting(snapshot);
}
void MacUpcomingAutoRecordNotificationPresenter::updateReadiness(
    overlay_presenting::UpcomingAutoRecordNotificationReadiness readiness) {
    impl_->updateReadiness(std::move(readiness));
}
bool MacUpcomingAutoRecordNotificationPresenter::performNextMeetingAction() {
    return impl_->performNextMeetingAction();
}
bool MacUpcomingAutoRecordNotificationPresenter::isCandidateCurrent(
    const overlay_presenting::UpcomingAutoRecordNotification& notification, std::uint64_t revocation) const {
    return impl_->isCandidateCurrent(notification, revocation);
}
// Read when work begins and handed back to isCandidateCurrent later, which notices a revocation in
// between.
std::uint64_t MacUpcomingAutoRecordNotificationPresenter::recordingContextRevocation() const {
    return impl_->recordingContextRevocation;
}
void MacUpcomingAutoRecordNotificationPresenter::shutdown() { impl_->shutdown(); }

namespace {
// The store is held by the coroutine until the flush ends. A null store finishes at once.
runtime::Async<void> flushStore(std::shared_ptr<overlay_presenting::UpcomingAutoRecordNotificationStore> store) {
    if (store) co_await store->flush();
}
}  // namespace

runtime::Async<void> MacUpcomingAutoRecordNotificationPresenter::flushDispositions() {
    // With a coordinator the store is not in use, so there is nothing to flush.
    return flushStore(impl_->notifications ? nullptr : impl_->store);
}
bool MacUpcomingAutoRecordNotificationPresenter::hasUnpersistedDispositions() const {
    // The store is touched only without a coordinator, as it may be null otherwise.
    return !impl_->notifications && impl_->store->hasUnpersistedMutations();
}

void MacUpcomingAutoRecordNotificationPresenter::recordNow(
    const overlay_presenting::UpcomingAutoRecordNotification& n) {
    impl_->recordNow(n);
}
void MacUpcomingAutoRecordNotificationPresenter::takeNotesOnly(
    const overlay_presenting::UpcomingAutoRecordNotification& n) {
    impl_->takeNotesOnly(n);
}
void MacUpcomingAutoRecordNotificationPresenter::joinOnly(const overlay_presenting::UpcomingAutoRecordNotification& n) {
    impl_->joinOnly(n);
}
void MacUpcomingAutoRecordNotificationPresenter::dismiss(const overlay_presenting::UpcomingAutoRecordNotification& n) {
    impl_->dismiss(n);
}
void MacUpcomingAutoRecordNotificationPresenter::perform(
    const overlay_presenting::UpcomingAutoRecordNotificationAction& action,
    const overlay_presenting::UpcomingAutoRecordNotification& n, bool join) {
    impl_->perform(action, n, join);
}
std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken>
MacUpcomingAutoRecordNotificationPresenter::currentSuppressionToken() const {
    return impl_->currentSuppressionToken();
}
void MacUpcomingAutoRecordNotificationPresenter::suppress(
    const overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken& token) {
    impl_->suppress(token);
}

// Refers to live state that the next render can replace; a caller that wants to keep it needs a
// copy.
const std::optional<overlay_presenting::UpcomingAutoRecordNotification>&
MacUpcomingAutoRecordNotificationPresenter::current() const {
    return impl_->current;
}
const overlay_presenting::UpcomingAutoRecordNotificationReadiness&
MacUpcomingAutoRecordNotificationPresenter::readiness() const {
    return impl_->readiness;
}
std::optional<overlay::UpcomingAutoRecordNotificationActionResult>
MacUpcomingAutoRecordNotificationPresenter::lastActionResult() const {
    return impl_->lastActionResult;
}
bool MacUpcomingAutoRecordNotificationPresenter::isRecordNowInFlight() const {
    return impl_->recordNowInFlightOccurrenceID.has_value();
}
// Describes the latest accepted action and stays as it is after that attempt ends.
bool MacUpcomingAutoRecordNotificationPresenter::isSwitchingRecordingPresentation() const {
    return impl_->switchingRecordingPresentation;
}
// Null when there is no view model. The pointer is not owning and ends with the reminder it
// belongs to, so it should not be kept.
const UpcomingAutoRecordNotificationCompactViewModel* MacUpcomingAutoRecordNotificationPresenter::compactViewModel()
    const {
    return impl_->compactViewModel.get();
}

}  // namespace norvalis::app::overlay_window
