/*
 * Turns recording states into what the overlay panel shows, and shares that one panel with meeting
 * reminders. An update is first weighed against a reminder on screen, then mapped by panelState
 * and presented; with a coordinator set, an activity warning during recording is published as a
 * candidate, and its show and hide callbacks switch the panel. Presenting also compares the state
 * with the previous one to choose a sound and reports attention and exit reminders once. The state
 * lives in a shared Impl, which callbacks hold weakly and coroutines hold strongly. No lock guards
 * it, so calls and callbacks must not overlap.
 */
#include "norvalis/app/overlay_window/recording_overlay_presenter.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::overlay_window {

namespace {

using Phase = overlay::SharedRecordingOverlayPhase;
using Countdown = core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot;

// Counted from the state change that asks for the sound. A request that has not started by then
// reports false from isWithinDeadline and is dropped.
constexpr auto soundDeadline = std::chrono::seconds(2);
// The gap kept between a reminder and the recording controls it moved off.
constexpr double recordingControlsGap = 8;

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Decides only the candidate's kind in offerActivityPrompt. "inactivity-stop-soon" is also an exit
// reminder below, so one warning can be both.
bool isUrgentActivityWarning(std::string_view warning) {
    return isOneOf(warning, {"inactivity-stop-soon", "meeting-ended", "recording-limit", "capture-unhealthy"});
}

bool isExitReminderWarning(const std::optional<std::string>& warning) {
    return warning && isOneOf(*warning, {"no-meaningful-audio", "inactivity-stop-soon"});
}

std::string upperCased(std::string text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::chrono::milliseconds coreActivityPromptLifetime() {
    const core_bridge::velmora_norvalis_core_bridge::CoreFunctions core;
    return std::chrono::milliseconds(core.notification_timing_v1().activity_prompt_lifetime_ms);
}

// Edges that merely touch do not overlap: a rectangle from x 0 to 100 and one starting at x 100
// fail the test 100 < 100. A panel moved clear of another is therefore not moved again.
bool intersects(const ports::ScreenRect& a, const ports::ScreenRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

// Owned through a shared_ptr so that callbacks given to the coordinator and the sound handler can
// hold it weakly and do nothing once it is gone.
struct MacRecordingOverlayPresenter::Impl : std::enable_shared_from_this<Impl> {
    std::unique_ptr<overlay::SharedMacRecordingOverlayPresenter> presenter;
    // Not owned, and null means warnings go straight to the panel. It is used again in the
    // presenter's destructor, so it must outlive the presenter or be set back to null first.
    meeting_detection::NorvalisNotificationCoordinator* notificationCoordinator = nullptr;
    std::weak_ptr<Impl> recordingControlsToAvoid;
    // True between the coordinator's show and hide callbacks. While false, updates with a warning
    // put up the controls without it.
    bool activitySelected = false;
    // Stands in for the episode ID when a state carries none, and changes whenever the warning
    // does.
    std::string activityIdentity;
    std::optional<std::string> lastActivityWarning;
    // The newest panel with its warning removed, which hide returns to.
    std::optional<overlay::SharedRecordingOverlayState> latestControls;
    std::function<bool()> soundEffectsEnabled;
    SoundEffectHandler soundEffectHandler;
    std::function<void(RecordingOverlayAttentionPresentation)> attentionPresentationHandler;
    std::function<void(const std::string&)> exitReminderPresentationHandler;
    // Holds just the last episode reported, so repeated updates for it do not report it again.
    std::optional<std::string> presentedExitReminderEpisodeID;
    // This flag and the next one limit the attention reports to one each per recovery; update()
    // clears both once a state no longer requires recovery.
    bool hasPresentedAttentionDialog = false;
    bool hasPresentedAttentionSound = false;
    // Empty until the first state arrives, which therefore sets the baseline and makes no sound.
    std::optional<SoundState> previousSoundState;
    // Also the test for a late completion: one whose request is no longer stored here is ignored.
    std::shared_ptr<RecordingOverlaySoundRequest> currentSoundRequest;
    bool isPresentingUpcoming = false;
    meeting_detection::MeetingReminderPresentationOwner upcomingPresentationOwner =
        meeting_detection::MeetingReminderPresentationOwner::none;
    std::function<void()> meetingPresentationChanged;

    ports::Clock* clock = nullptr;
    ports::OverlayWindowServer* windowServer = nullptr;
    overlay::SharedRecordingOverlayScreenEnvironment screenEnvironment;
    std::optional<std::chrono::milliseconds> activityPromptLifetime;
    std::function<std::string()> makeIdentity;
    std::function<view_kit::Node(const meeting_detection::DetectedMeetingReminderView&)> detectedMeetingContent;

    // A missing callback counts as sounds switched off.
    bool soundsEnabled() const { return soundEffectsEnabled && soundEffectsEnabled(); }

    void cancelCurrentSoundRequest() {
        if (currentSoundRequest) currentSoundRequest->cancel();
        currentSoundRequest.reset();
    }

    void notifyMeetingPresentationChanged() {
        if (meetingPresentationChanged) meetingPresentationChanged();
    }

    void update(const overlay_presenting::RecordingOverlayState& state) {
        // While a reminder holds the panel, hidden states and statuses such as "saved" are
        // dropped. "recording" and the others listed end the reminder's hold, while "preparing"
        // and "starting" are shown but leave it in place. A dropped state does not reach
        // updateSounds either, so the next sound decision compares with the last state that did.
        if (isPresentingUpcoming) {
            if (!state.isVisible()) return;
            if (isOneOf(state.status,
                        {"recording", "pausing", "paused", "resuming", "stopping", "finalization-failed"})) {
                isPresentingUpcoming = false;
                upcomingPresentationOwner = meeting_detection::MeetingReminderPresentationOwner::none;
            } else if (!isOneOf(state.status, {"preparing", "starting"})) {
                return;
            }
        }
        if (!state.requiresStopRecovery) {
            hasPresentedAttentionDialog = false;
            hasPresentedAttentionSound = false;
        }
        auto panel = MacRecordingOverlayPresenter::panelState(state, clock->wall());
        if (!notificationCoordinator) {
            apply(panel, state);
            return;
        }
        // The controls without the warning can be shown whether or not the coordinator picks the
        // prompt, so they are stored before it is called.
        auto controls = panel;
        controls.activityWarning.reset();
        controls.inactivityRemainingSeconds.reset();
        latestControls = controls;

        const auto& warning = state.activityWarning;
        // A warning that goes away and returns counts as new: none, "meeting-ended", none,
        // "meeting-ended" makes a fresh identity at each step.
        if (warning != lastActivityWarning) {
            activityIdentity = makeIdentity();
            lastActivityWarning = warning;
        }
        if (!warning || state.status != "recording") {
            // Withdrawn before applying, so that a hide callback run by the withdrawal cannot
            // replace the newer panel.
            notificationCoordinator->withdraw(meeting_detection::NorvalisNotificationCoordinator::Source::activity);
            apply(panel, state);
            return;
        }
        offerActivityPrompt(panel, state);
    }

    void offerActivityPrompt(const overlay::SharedRecordingOverlayState& panel,
                             const overlay_presenting::RecordingOverlayState& state) {
        // Keeps the recording controls current while the prompt is not selected. On this path
        // updateSounds is reached only through the show callback.
        if (!activitySelected) presenter->present(*latestControls);
        const std::string episode = upperCased(state.exitReminderEpisodeID.value_or(activityIdentity));
        // A lifetime given in the dependencies wins over the one from the core.
        const auto lifetime = activityPromptLifetime.value_or(coreActivityPromptLifetime());
        meeting_detection::NorvalisNotificationCoordinator::Candidate candidate;
        // Repeated updates of one warning give the same key. Episode "ab-1" with "recording-limit"
        // becomes "activity:AB-1:recording-limit"; upper-casing makes IDs that differ only in
        // letter case match.
        candidate.key = "activity:" + episode + ":" + *state.activityWarning;
        candidate.kind = isUrgentActivityWarning(*state.activityWarning) ? "urgent_activity" : "activity";
        // Counted from this update, so each new publish carries a later expiry as the wall clock
        // advances.
        candidate.expiresAtMs =
            meeting_detection::NorvalisNotificationCoordinator::millisecondsSince1970(clock->wall() + lifetime);

        std::weak_ptr<Impl> weak = weak_from_this();
        // Panel and state are copied, so the callback shows them as they were at publishing. The
        // result tells the coordinator whether the active controls really are on screen.
        auto show = [weak, panel, state] {
            const auto self = weak.lock();
            if (!self) return false;
            self->activitySelected = true;
            self->apply(panel, state);
            return self->presenter->isShowingActiveControls();
        };
        auto hide = [weak] {
            const auto self = weak.lock();
            if (!self) return;
            self->activitySelected = false;
            // Reads the stored controls when it runs, not a copy from publishing, so hiding a
            // prompt brings back the newest ones.
            if (self->latestControls) self->presenter->present(*self->latestControls);
        };
        notificationCoordinator->publish(meeting_detection::NorvalisNotificationCoordinator::Source::activity,
                                         std::move(candidate), std::move(show), std::move(hide));
    }

    void apply(const overlay::SharedRecordingOverlayState& panel,
               const overlay_presenting::RecordingOverlayState& state) {
        updateSounds(state);
        presenter->present(panel);
        // Tested after present(), because it asks what the panel shows now. If the active controls
        // are not showing, the ID is not stored and a later update can still report the episode.
        if (state.exitReminderEpisodeID && state.exitReminderEpisodeID != presentedExitReminderEpisodeID &&
            isExitReminderWarning(state.activityWarning) && presenter->isShowingActiveControls()) {
            presentedExitReminderEpisodeID = state.exitReminderEpisodeID;
            if (exitReminderPresentationHandler) exitReminderPresentationHandler(*state.exitReminderEpisodeID);
        }
        if (state.requiresStopRecovery && panel.phase == Phase::attention && presenter->isPanelVisible() &&
            !hasPresentedAttentionDialog) {
            // Set before the handler runs, so an update made from inside the handler does not
            // report the dialog twice.
            hasPresentedAttentionDialog = true;
            if (attentionPresentationHandler)
                attentionPresentationHandler(RecordingOverlayAttentionPresentation::dialog);
        }
    }

    void updateSounds(const overlay_presenting::RecordingOverlayState& state) {
        // Just these four values count as a change for sounds. A new activity level or byte count
        // leaves a waiting request alone.
        const SoundState next{state.status, state.requiresStopRecovery, state.activityWarning, state.pauseReason};
        const auto& previous = previousSoundState;
        const bool enabled = soundsEnabled();
        // A sound still waiting for an earlier state is cancelled once the state moves on, sounds
        // are switched off or there is no baseline.
        if (!previous || !enabled || next != *previous) cancelCurrentSoundRequest();

        std::optional<RecordingOverlaySoundEffect> effect;
        bool dialogEligible = false;
        // The branches are in order of priority and at most one sound is chosen. Going from
        // "starting" to "recording" with a new warning plays only the started sound; since the
        // whole state is then stored, the same warning makes no sound on the next update.
        if (previous && enabled) {
            const bool wasFailedRecovery = previous->status == "finalization-failed" && previous->requiresStopRecovery;
            if (next.status == "finalization-failed" && next.requiresStopRecovery && !wasFailedRecovery) {
                effect = RecordingOverlaySoundEffect::attention;
                // Only the failed-recovery sound, and only for a visible state, may later be
                // reported as an attention presentation.
                dialogEligible = state.isVisible();
            } else if (next.status == "recording" && isOneOf(previous->status, {"preparing", "starting"})) {
                effect = RecordingOverlaySoundEffect::started;
            } else if (next.status == "stopping" &&
                       isOneOf(previous->status, {"recording", "pausing", "paused", "resuming"})) {
                effect = RecordingOverlaySoundEffect::stopped;
            } else if (next.warning && next.warning != previous->warning) {
                effect = RecordingOverlaySoundEffect::attention;
            } else if (next.pauseReason && isOneOf(*next.pauseReason, {"duration-limit", "inactivity"}) &&
                       next.pauseReason != previous->pauseReason) {
                effect = RecordingOverlaySoundEffect::attention;
            }
        }
        // Has to follow the comparisons, because `previous` is a reference to this field. It is
        // stored even when sounds are off, so switching them on later does not play an old change.
        previousSoundState = next;
        if (!effect) return;

        std::weak_ptr<Impl> weak = weak_from_this();
        auto request = std::make_shared<RecordingOverlaySoundRequest>(
            *effect, soundDeadline,
            [weak] {
                const auto self = weak.lock();
                return self && self->soundsEnabled();
            },
            *clock);
        // Stored before the handler is called, because a completion that runs at once compares its
        // request with this field.
        currentSoundRequest = request;
        if (!soundEffectHandler) return;
        // The completion needs no ownership: currentSoundRequest keeps the request alive for as
        // long as it is the current one.
        std::weak_ptr<RecordingOverlaySoundRequest> weakRequest = request;
        soundEffectHandler(request, [weak, weakRequest, dialogEligible](bool played) {
            const auto self = weak.lock();
            const auto request = weakRequest.lock();
            // A cancelled request is no longer the current one.
            if (!self || !played || !dialogEligible || !request || request != self->currentSoundRequest) return;
            // Asked again because the setting may have changed while the sound was queued or
            // playing.
            if (!self->soundsEnabled() || self->hasPresentedAttentionSound) return;
            self->hasPresentedAttentionSound = true;
            if (self->attentionPresentationHandler) {
                self->attentionPresentationHandler(RecordingOverlayAttentionPresentation::sound);
            }
        });
    }

    // Prefers the screen that holds the frame's centre, then the first one that overlaps the
    // frame, and returns nothing if neither exists.
    std::optional<overlay::SharedRecordingOverlayScreenEnvironment::Screen> screenOf(
        const ports::ScreenRect& frame) const {
        if (!screenEnvironment.makeSnapshot) return std::nullopt;
        const double midX = frame.x + frame.width / 2;
        const double midY = frame.y + frame.height / 2;
        std::optional<overlay::SharedRecordingOverlayScreenEnvironment::Screen> best;
        for (const auto& screen : screenEnvironment.makeSnapshot().screens) {
            const auto& f = screen.frame;
            // The upper bounds are exclusive, so a centre on the edge shared by two adjacent
            // screens belongs to just one of them.
            if (midX >= f.minX() && midX < f.maxX() && midY >= f.minY() && midY < f.maxY()) return screen;
            if (!best && intersects(frame, {f.x, f.y, f.width, f.height})) best = screen;
        }
        return best;
    }

    // Moves this presenter's panel below the other's when the two overlap, keeping its x. Does
    // nothing if either panel is missing, the controls are not visible or no screen matches.
    void avoidRecordingControls() {
        auto* own = presenter->panel();
        const auto other = recordingControlsToAvoid.lock();
        if (!own || !other) return;
        auto* controls = other->presenter->panel();
        if (!controls || !controls->window().isVisible()) return;
        const auto frame = own->window().frame();
        const auto avoid = controls->window().frame();
        if (!intersects(frame, avoid)) return;
        const auto screen = screenOf(frame);
        if (!screen) return;
        // y grows upwards here. With controls at y 800 and a reminder 100 high, the new bottom is
        // 800 - 100 - 8 = 692; if the visible area starts at 700, then 700 is used, so the
        // reminder stays above that edge.
        const double bottom = std::max(screen->visibleFrame.minY(), avoid.y - frame.height - recordingControlsGap);
        own->window().setFrameOrigin(frame.x, bottom);
    }
};

MacRecordingOverlayPresenter::MacRecordingOverlayPresenter(Dependencies dependencies)
    : impl_(std::make_shared<Impl>()) {
    auto& impl = *impl_;
    // These fields are read out of dependencies.panel before it is moved into the inner presenter
    // at the end.
    impl.clock = dependencies.panel.clock;
    impl.windowServer = dependencies.panel.windowServer;
    impl.screenEnvironment = dependencies.panel.screenEnvironment;
    impl.soundEffectsEnabled = std::move(dependencies.soundEffectsEnabled);
    impl.soundEffectHandler = std::move(dependencies.soundEffectHandler);
    impl.attentionPresentationHandler = std::move(dependencies.attentionPresentationHandler);
    impl.exitReminderPresentationHandler = std::move(dependencies.exitReminderPresentationHandler);
    impl.activityPromptLifetime = dependencies.activityPromptLifetime;
    impl.makeIdentity =
        dependencies.makeIdentity ? std::move(dependencies.makeIdentity) : [] { return support::randomUUIDText(); };
    // Needs makeIdentity, which was set just above with a random UUID as the fallback.
    impl.activityIdentity = impl.makeIdentity();
    impl.detectedMeetingContent = std::move(dependencies.detectedMeetingContent);
    auto handler = std::move(dependencies.actionHandler);
    // Wraps the caller's handler so that it receives this layer's action type. It must be
    // installed before the panel dependencies are moved.
    dependencies.panel.actionHandler = [handler](const overlay::SharedRecordingOverlayAction& action) {
        if (handler) handler(overlay_presenting::RecordingOverlayAction::from(action));
    };
    impl.presenter = std::make_unique<overlay::SharedMacRecordingOverlayPresenter>(std::move(dependencies.panel));
}

MacRecordingOverlayPresenter::~MacRecordingOverlayPresenter() {
    // A coroutine may still hold the Impl after this, so the sound is cancelled explicitly and not
    // left to the Impl's destruction.
    impl_->cancelCurrentSoundRequest();
    if (impl_->notificationCoordinator) {
        impl_->notificationCoordinator->withdraw(meeting_detection::NorvalisNotificationCoordinator::Source::activity);
    }
}

void MacRecordingOverlayPresenter::setNotificationCoordinator(
    meeting_detection::NorvalisNotificationCoordinator* coordinator) {
    impl_->notificationCoordinator = coordinator;
}

void MacRecordingOverlayPresenter::setRecordingControlsToAvoid(const MacRecordingOverlayPresenter* other) {
    // Held weakly, so once the other presenter's Impl is gone, avoidance simply stops. Passing
    // null turns it off.
    impl_->recordingControlsToAvoid = other ? std::weak_ptr<Impl>(other->impl_) : std::weak_ptr<Impl>();
}

// Called at the end of presentUpcoming, presentRecordNowStarting and endUpcomingPresentation.
// hide(), dismissUpcomingIfPresented and a recording that takes over the panel do not call it.
void MacRecordingOverlayPresenter::setMeetingPresentationChanged(std::function<void()> changed) {
    impl_->meetingPresentationChanged = std::move(changed);
}

// A consent countdown decides before visibility does, so a state that is not visible can still
// show one. Statuses not named below, such as "recording" and "pausing", count as active.
overlay::SharedRecordingOverlayPhase MacRecordingOverlayPresenter::phase(
    const overlay_presenting::RecordingOverlayState& state) {
    if (state.consentCountdown) {
        switch (state.consentCountdown->phase) {
            case Countdown::Phase::awaitingPresentation:
            case Countdown::Phase::countingDown: return Phase::consentCountdown;
            case Countdown::Phase::ready: return Phase::starting;
        }
    }
    if (!state.isVisible()) return Phase::hidden;
    const auto& status = state.status;
    if (status == "preparing" || status == "starting") return Phase::starting;
    if (status == "stopping") return Phase::processing;
    if (status == "saved") return Phase::saved;
    if (status == "finalization-failed" || status == "storage-exhausted") return Phase::attention;
    if (status == "resuming") return Phase::resuming;
    if (status == "paused") return Phase::paused;
    return Phase::active;
}

// Depends only on its arguments; the caller supplies the time that the consent deadline is built
// from. The active duration is in whole seconds, rounded down: 120000 mixed bytes give 2, and a
// negative count gives 0.
overlay::SharedRecordingOverlayState MacRecordingOverlayPresenter::panelState(
    const overlay_presenting::RecordingOverlayState& state, std::chrono::system_clock::time_point now) {
    overlay::SharedRecordingOverlayState panel;
    panel.phase = phase(state);
    panel.title = state.title;
    // Mixed audio is PCM16 at 24000 Hz: 48000 bytes a second.
    panel.activeDurationSeconds = std::max<std::int64_t>(state.mixedBytes, 0) / 48000;
    // A level left over from recording is not shown in other statuses.
    panel.activityLevel = state.status == "recording" ? state.activityLevel : 0;
    panel.canPause = state.canPause;
    panel.canResume = state.canResume;
    panel.canStop = state.canStop;
    panel.activityWarning = state.activityWarning;
    panel.audioSourceWarning = state.audioSourceWarning;
    panel.inactivityRemainingSeconds = state.inactivityRemainingSeconds;
    panel.pauseReason = state.pauseReason;
    panel.recoveryDiagnostics = state.recoveryDiagnostics;
    panel.attentionText = state.storageStopText;
    panel.waveformSource = state.waveformSource;
    panel.accessibilityStatus = state.status;
    panel.presentationIdentity = state.completionKey;
    if (const auto& countdown = state.consentCountdown) {
        panel.consentAttemptID = countdown->attemptID;
        // Durations beyond the signed range are clamped rather than wrapped.
        panel.consentDurationSeconds = static_cast<std::int64_t>(
            std::min<std::uint64_t>(countdown->durationSeconds, std::numeric_limits<std::int64_t>::max()));
        // Rounded up below: 2500 ms shows 3 s, 3000 ms shows 3 s and 0 shows 0.
        const std::uint64_t ms = countdown->remainingMilliseconds;
        // A started second counts as a full one; computed without overflow.
        panel.consentRemainingSeconds = static_cast<std::int64_t>(ms / 1000 + (ms % 1000 != 0 ? 1 : 0));
        // Capped at 9223372036854 ms, the most that still fits a signed 64-bit count once
        // converted to nanoseconds.
        const auto remaining = std::chrono::milliseconds(std::min<std::uint64_t>(
            ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000)));
        panel.consentDeadline = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining);
    }
    return panel;
}

void MacRecordingOverlayPresenter::update(const overlay_presenting::RecordingOverlayState& state) {
    impl_->update(state);
}

void MacRecordingOverlayPresenter::hide() {
    impl_->cancelCurrentSoundRequest();
    // Ends the reminder's hold as well, so the next update is handled as an ordinary recording
    // state.
    impl_->isPresentingUpcoming = false;
    impl_->upcomingPresentationOwner = meeting_detection::MeetingReminderPresentationOwner::none;
    impl_->presenter->dismiss();
}

runtime::Async<bool> MacRecordingOverlayPresenter::dismissForRecordingTransition() {
    impl_->cancelCurrentSoundRequest();
    // The local copy keeps the Impl and its inner presenter alive while the coroutine is
    // suspended, even if this object is destroyed meanwhile.
    const auto impl = impl_;
    co_return co_await impl->presenter->dismissForRecordingTransition();
}

runtime::Async<void> MacRecordingOverlayPresenter::awaitSavedConfirmationDismissal() {
    const auto impl = impl_;
    // Returns without waiting if a reminder holds the panel or no confirmation is showing.
    if (impl->isPresentingUpcoming || !impl->presenter->isShowingSavedConfirmation()) co_return;
    co_await impl->presenter->awaitSavedConfirmationCompletion();
}

void MacRecordingOverlayPresenter::cancelCurrentSoundRequest() { impl_->cancelCurrentSoundRequest(); }

// The order matters: the layout is set before the panel is presented, avoidance needs the
// presented window's frame, and the change callback comes last so that it sees the final position.
void MacRecordingOverlayPresenter::presentUpcoming(const std::string& title, bool notchEligible,
                                                   std::optional<double> notchContentWidth, view_kit::Node content,
                                                   view_kit::Size floatingSize,
                                                   meeting_detection::MeetingReminderPresentationOwner owner) {
    impl_->cancelCurrentSoundRequest();
    impl_->isPresentingUpcoming = true;
    impl_->upcomingPresentationOwner = owner;
    overlay::SharedRecordingOverlayState state;
    state.phase = overlay::SharedRecordingOverlayPhase::meetingSoon;
    state.title = title;
    impl_->presenter->setMeetingSoonLayout(notchEligible, notchContentWidth, floatingSize);
    impl_->presenter->present(state, std::move(content), floatingSize);
    impl_->avoidRecordingControls();
    impl_->notifyMeetingPresentationChanged();
}

void MacRecordingOverlayPresenter::presentMeetingSoon(const std::string& title, bool notchEligible,
                                                      std::optional<double> notchContentWidth,
                                                      meeting_detection::DetectedMeetingReminderView content,
                                                      double floatingWidth, double floatingHeight,
                                                      meeting_detection::MeetingReminderPresentationOwner owner) {
    const view_kit::Size size{floatingWidth, floatingHeight};
    // Without a content builder the reminder still appears at the requested size, with an empty
    // node.
    view_kit::Node node = impl_->detectedMeetingContent ? impl_->detectedMeetingContent(content) : view_kit::empty();
    presentUpcoming(title, notchEligible, notchContentWidth, std::move(node), size, owner);
}

void MacRecordingOverlayPresenter::presentRecordNowStarting(const std::string& title) {
    impl_->cancelCurrentSoundRequest();
    impl_->isPresentingUpcoming = true;
    // Recorded as a calendar reminder, so endUpcomingPresentation with that owner can end it.
    impl_->upcomingPresentationOwner = meeting_detection::MeetingReminderPresentationOwner::calendar;
    impl_->presenter->presentStarting(title);
    impl_->notifyMeetingPresentationChanged();
}

void MacRecordingOverlayPresenter::endUpcomingPresentation(meeting_detection::MeetingReminderPresentationOwner owner,
                                                           bool animated) {
    // An owner can end only its own reminder, while none acts as a wildcard and ends any. With a
    // calendar reminder up, none or calendar passes and another owner returns here.
    if (owner != meeting_detection::MeetingReminderPresentationOwner::none && impl_->upcomingPresentationOwner != owner)
        return;
    impl_->isPresentingUpcoming = false;
    impl_->upcomingPresentationOwner = meeting_detection::MeetingReminderPresentationOwner::none;
    impl_->presenter->dismissUpcoming(animated);
    impl_->notifyMeetingPresentationChanged();
}

// Unlike endUpcomingPresentation, this checks no owner and does not call the change callback.
void MacRecordingOverlayPresenter::dismissUpcomingIfPresented() {
    if (!impl_->isPresentingUpcoming) return;
    impl_->presenter->dismissMeetingSoon();
    impl_->isPresentingUpcoming = false;
    impl_->upcomingPresentationOwner = meeting_detection::MeetingReminderPresentationOwner::none;
}

void MacRecordingOverlayPresenter::refreshUpcoming() {
    if (!impl_->isPresentingUpcoming) return;
    impl_->presenter->refreshMeetingSoon();
    // A refresh may change the panel's frame, so the overlap with the recording controls is
    // checked again.
    impl_->avoidRecordingControls();
}

void MacRecordingOverlayPresenter::updateUpcomingLayout(bool notchEligible, std::optional<double> notchContentWidth,
                                                        std::optional<view_kit::Size> floatingSize) {
    // A layout change that arrives after the reminder has ended is ignored.
    if (!impl_->isPresentingUpcoming) return;
    impl_->presenter->updateMeetingSoonLayout(notchEligible, notchContentWidth, floatingSize);
    impl_->avoidRecordingControls();
}

void MacRecordingOverlayPresenter::avoidRecordingControls() { impl_->avoidRecordingControls(); }

bool MacRecordingOverlayPresenter::isPresentingUpcoming() const { return impl_->isPresentingUpcoming; }

meeting_detection::MeetingReminderPresentationOwner MacRecordingOverlayPresenter::upcomingPresentationOwner() const {
    return impl_->upcomingPresentationOwner;
}

bool MacRecordingOverlayPresenter::isShowingMeetingSoon() const { return impl_->presenter->isShowingMeetingSoon(); }

// The owner alone is not enough: presentRecordNowStarting also sets calendar, so the inner
// presenter must confirm that a meeting-soon panel is showing.
bool MacRecordingOverlayPresenter::isShowingCalendarReminder() const {
    return impl_->upcomingPresentationOwner == meeting_detection::MeetingReminderPresentationOwner::calendar &&
           impl_->isPresentingUpcoming && impl_->presenter->isShowingMeetingSoon();
}

bool MacRecordingOverlayPresenter::isShowingSavedConfirmation() const {
    // False while a reminder holds the panel, whatever the inner presenter reports.
    return !impl_->isPresentingUpcoming && impl_->presenter->isShowingSavedConfirmation();
}

// Can be null, as the checks in avoidRecordingControls show, so test it before use.
overlay::SharedRecordingOverlayPanel* MacRecordingOverlayPresenter::overlayPanel() const {
    return impl_->presenter->panel();
}

overlay::SharedMacRecordingOverlayPresenter& MacRecordingOverlayPresenter::panelPresenter() const {
    return *impl_->presenter;
}

}  // namespace norvalis::app::overlay_window
