#pragma once

// The recording overlay's presenter: turns each `RecordingOverlayState` into
// a panel phase and a `SharedRecordingOverlayState` on its own panel owner,
// asks for the overlay's sounds, offers activity warnings as prompts to the
// notification coordinator (instead of showing them unasked), reports the
// exit reminder and the stop-recovery attention once, and hosts "upcoming"
// presentations (meeting soon, record-now start) for the calendar reminder
// and the detected-meeting prompt.
//
// Main executor only. Every callback it hands out (coordinator show/hide,
// sound eligibility and completion, panel actions) holds it weakly and does
// nothing once it is gone (show answers false, eligibility false).
//
// Rules that are easy to get wrong:
//   - The first `update` only records the sound baseline; it never plays.
//   - While an upcoming presentation owns the panel, invisible and "saved"
//     states are ignored, starting states are shown with the upcoming
//     presentation kept, active recording states end it.
//   - With a coordinator, a "recording" state with an activity warning shows
//     the plain controls until the coordinator shows the prompt; the warning
//     goes on screen only through the prompt's show.
//   - The exit reminder is reported once per episode and only once the
//     expanded warning is on screen; the attention dialog and the attention
//     sound once per stop-recovery condition (the sound only when playback
//     answered that it played).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/meeting_detection/detected_meeting_prompt.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/overlay/overlay_panel_presenter.hpp"
#include "norvalis/app/overlay_presenting/recording_overlay_state.hpp"
#include "norvalis/app/overlay_window/overlay_sound_player.hpp"

namespace norvalis::app::overlay_window {

enum class RecordingOverlayAttentionPresentation { sound, dialog };

class MacRecordingOverlayPresenter final : public meeting_detection::MeetingSoonOverlayPresenting {
public:
    // The facts of one update that decide the sounds.
    struct SoundState {
        std::string status;
        bool requiresStopRecovery = false;
        std::optional<std::string> warning;
        std::optional<std::string> pauseReason;
        friend bool operator==(const SoundState&, const SoundState&) = default;
    };

    using SoundEffectHandler =
        std::function<void(std::shared_ptr<RecordingOverlaySoundRequest>, std::function<void(bool played)>)>;

    struct Dependencies {
        // The panel owner's inputs; its action handler is replaced by the
        // conversion into `RecordingOverlayAction`. `clock` is required.
        overlay::SharedMacRecordingOverlayPresenter::Dependencies panel;
        std::function<void(const overlay_presenting::RecordingOverlayAction&)> actionHandler = [](const auto&) {};
        std::function<bool()> soundEffectsEnabled = [] { return true; };
        SoundEffectHandler soundEffectHandler;
        std::function<void(RecordingOverlayAttentionPresentation)> attentionPresentationHandler;
        std::function<void(const std::string& episodeID)> exitReminderPresentationHandler;
        // The activity prompt's lifetime; none: the core's notification
        // timing.
        std::optional<std::chrono::milliseconds> activityPromptLifetime;
        // A fresh episode identity (random UUID text by default).
        std::function<std::string()> makeIdentity;
        // Draws a detected meeting's prompt as the panel's meeting-soon
        // content; none: an empty view of the prompt's size.
        std::function<view_kit::Node(const meeting_detection::DetectedMeetingReminderView&)> detectedMeetingContent;
    };

    explicit MacRecordingOverlayPresenter(Dependencies dependencies);
    ~MacRecordingOverlayPresenter() override;
    MacRecordingOverlayPresenter(const MacRecordingOverlayPresenter&) = delete;
    MacRecordingOverlayPresenter& operator=(const MacRecordingOverlayPresenter&) = delete;

    // Set after construction; without one activity warnings show directly.
    void setNotificationCoordinator(meeting_detection::NorvalisNotificationCoordinator* coordinator);
    // The presenter whose panel this one keeps clear of (held weakly).
    void setRecordingControlsToAvoid(const MacRecordingOverlayPresenter* other);
    void setMeetingPresentationChanged(std::function<void()> changed) override;

    // The panel phase of a model state.
    static overlay::SharedRecordingOverlayPhase phase(const overlay_presenting::RecordingOverlayState& state);
    // The panel state of a model state at `now` (`phase` included).
    static overlay::SharedRecordingOverlayState panelState(const overlay_presenting::RecordingOverlayState& state,
                                                           std::chrono::system_clock::time_point now);

    void update(const overlay_presenting::RecordingOverlayState& state);
    void hide();
    runtime::Async<bool> dismissForRecordingTransition();
    runtime::Async<void> awaitSavedConfirmationDismissal();
    void cancelCurrentSoundRequest();

    // Upcoming presentations.
    // The meeting-soon presentation of `owner`: `content` at `floatingSize`,
    // docked only when `notchEligible`.
    void presentUpcoming(const std::string& title, bool notchEligible, std::optional<double> notchContentWidth,
                         view_kit::Node content, view_kit::Size floatingSize,
                         meeting_detection::MeetingReminderPresentationOwner owner);
    void presentMeetingSoon(const std::string& title, bool notchEligible, std::optional<double> notchContentWidth,
                            meeting_detection::DetectedMeetingReminderView content, double floatingWidth,
                            double floatingHeight, meeting_detection::MeetingReminderPresentationOwner owner) override;
    void presentRecordNowStarting(const std::string& title);
    // `owner` none ends whichever presentation is held; another owner's
    // request leaves it in place.
    void endUpcomingPresentation(meeting_detection::MeetingReminderPresentationOwner owner, bool animated) override;
    void dismissUpcomingIfPresented() override;
    void refreshUpcoming();
    void updateUpcomingLayout(bool notchEligible, std::optional<double> notchContentWidth,
                              std::optional<view_kit::Size> floatingSize);
    void avoidRecordingControls();

    bool isPresentingUpcoming() const;
    meeting_detection::MeetingReminderPresentationOwner upcomingPresentationOwner() const override;
    bool isShowingMeetingSoon() const override;
    bool isShowingCalendarReminder() const;
    bool isShowingSavedConfirmation() const;
    overlay::SharedRecordingOverlayPanel* overlayPanel() const;
    // The panel owner (tests and the application's hosting look at it).
    overlay::SharedMacRecordingOverlayPresenter& panelPresenter() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace norvalis::app::overlay_window
