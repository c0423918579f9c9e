#pragma once

// The overlay presenters as the delegate builds and binds them: the
// recording overlay, the reminder host beside it, the sound player, and the
// upcoming-reminder presenter; the two adapters through which the control
// bridge drives them; the overlay's desktop when there is no display; and
// the bindings of the presenters' functions. Main executor only.

#include <functional>
#include <memory>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/lifecycle/capture_app_delegate.hpp"
#include "norvalis/app/overlay/overlay_placement_store.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/overlay_window/overlay_sound_player.hpp"
#include "norvalis/app/overlay_window/recording_overlay_presenter.hpp"
#include "norvalis/app/overlay_window/upcoming_reminder_presenter.hpp"
#include "norvalis/app/view_kit/animation_port.hpp"

namespace norvalis::app::lifecycle {

class NorvalisPermissionsWindowController;

// The overlay's desktop without a display: panels that are never shown (no
// window, never on screen, not visible after ordering in), no screens, no
// notifications, a pointer at the origin with monitors that never fire, and
// a text measurer of fixed advance, so the presenters run their state and
// decide as with a display but nothing reaches the user.
CaptureAppOverlayDesktop headlessOverlayDesktop();

// What a presentation of the headless runtime becomes before the reminder
// presenter sees it: one with candidates and no fence gets a fence over
// `authority` with the presentation's own marker; any other is unchanged.
overlay_presenting::UpcomingAutoRecordNotificationPresentation withReminderAuthorityFence(
    overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation,
    const std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope>& authority);

// The recording overlay's attention handler: a task on `main` records that
// the presentation (sound or dialog) of a failed finalization was made.
using NotificationPresentedRecorder = std::function<void(observability::CrashReportVelmoraNorvalisPresentation,
                                                         observability::CrashReportVelmoraNorvalisOperation)>;
std::function<void(overlay_window::RecordingOverlayAttentionPresentation)> overlayAttentionPresentationHandler(
    runtime::asio::any_io_executor main, NotificationPresentedRecorder record);

// The recording overlay's exit-reminder handler: a task on `main` that, when
// `service` answers a capture service, marks the episode as shown on it.
std::function<void(const std::string&)> overlayExitReminderPresentationHandler(
    runtime::asio::any_io_executor main, std::function<std::shared_ptr<capture_service::CaptureService>()> service);

// The reminder presenter's action handler: the bridge's reminder action,
// `notReady` once the bridge is gone.
runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult> reminderActionThroughBridge(
    std::weak_ptr<control_bridge::NorvalisCaptureControlBridge> bridge,
    overlay_presenting::UpcomingAutoRecordNotificationAction action);

// The bridge's settings opener for a permission: the window controller's
// `openSettingsURL`, false once the controller is gone.
runtime::Async<bool> openSettingsThroughPermissionsWindow(std::weak_ptr<NorvalisPermissionsWindowController> controller,
                                                          control_bridge::NorvalisPermissionKind kind);

// Everything the "overlayPresenters" and "upcomingReminderPresenter" steps
// build, in the order it must go (members are destroyed in reverse).
struct CaptureAppPresenters {
    CaptureAppOverlayDesktop desktop;
    std::unique_ptr<view_kit::ClockAnimationPort> animations;
    std::unique_ptr<overlay_window::MacRecordingOverlaySoundPlayer> soundPlayer;
    std::unique_ptr<overlay_window::MacRecordingOverlayPresenter> recordingOverlay;
    std::unique_ptr<overlay_window::MacRecordingOverlayPresenter> reminderHost;
    std::shared_ptr<overlay_window::MacUpcomingAutoRecordNotificationPresenter> upcomingReminder;
    // What the bridge holds weakly.
    std::shared_ptr<control_bridge::NorvalisRecordingOverlayPresenting> overlayForBridge;
    std::shared_ptr<control_bridge::NorvalisUpcomingReminderPresenting> reminderForBridge;

    ~CaptureAppPresenters();
};

struct CaptureAppOverlayBindings {
    runtime::asio::any_io_executor main;
    runtime::asio::any_io_executor blocking;
    ports::Clock* clock = nullptr;
    observability::Logger* logger = nullptr;
    ports::SoundPlayback* sounds = nullptr;
    overlay::RecordingOverlayPlacementStore* placementStore = nullptr;
    std::function<void(const overlay_presenting::RecordingOverlayAction&)> actionHandler;
    std::function<void(overlay_window::RecordingOverlayAttentionPresentation)> attentionPresentationHandler;
    std::function<void(const std::string&)> exitReminderPresentationHandler;
    // The user's sound effects (none: on), the notch overlay (none: the
    // panel's default) and the desktop's reduced motion (none: off).
    std::function<bool()> soundEffectsEnabled;
    std::function<bool()> notchOverlayEnabled;
    std::function<bool()> systemReducesMotion;
};

// The recording overlay, the reminder host and the sound player on `desktop`.
std::unique_ptr<CaptureAppPresenters> makeOverlayPresenters(CaptureAppOverlayDesktop desktop,
                                                            CaptureAppOverlayBindings bindings);

// The upcoming-reminder presenter over the reminder host, with the bridge's
// adapters made for both.
void makeUpcomingReminderPresenter(
    CaptureAppPresenters& presenters,
    overlay_window::MacUpcomingAutoRecordNotificationPresenter::Dependencies dependencies);

}  // namespace norvalis::app::lifecycle
