#pragma once

// The owner of one floating overlay panel: it turns each overlay state into
// the panel on screen. For every state it sizes the pill, decides whether it
// floats or docks at the display's notch, how the panel moves from what it
// showed before (fast update of live values, animated resize, immediate
// swap, docking morph, fade) and when the panel is ordered in and out. It
// keeps the panel where the user left it (the stored placement, restored per
// presentation session by display UUID, else the first screen), lets the
// user drag it and dock it by holding it against a notch, follows displays
// that move or vanish, replaces a window the display server lost, announces
// the consent countdown once per attempt and forwards the view's buttons as
// `SharedRecordingOverlayAction`s.
//
// Live updates (only duration, start time, level, countdowns or the
// waveform changed) of a settled pill cost one equality test and one view
// model write: no layout, no screen snapshot, no window call.
//
// Deferred work is fenced: fades by a fade token, transitions by a
// transition token, drags by the view model's drag generation; every
// delayed task re-checks its fence after it wakes and does nothing when it
// changed. All delays sleep on the injected clock.
//
// Coordinates are screen points, y upward. Main thread only: every member,
// view callback and notification runs on `mainExecutor`. The ports, the
// animation port, the clock, the measurer and the logger outlive the
// presenter.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/overlay/overlay_panel.hpp"
#include "norvalis/app/overlay/overlay_screens.hpp"
#include "norvalis/app/overlay/overlay_state.hpp"
#include "norvalis/app/overlay/reminder_action_menu.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/overlay_window_server.hpp"
#include "norvalis/app/ports/overlay_workspace_notifications.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/view_kit/animation_port.hpp"
#include "norvalis/app/view_kit/hosting_view.hpp"

namespace norvalis::app::overlay {

// What the overlay's root view calls back; each holds the presenter weakly
// and does nothing once it is gone.
struct SharedRecordingOverlayViewCallbacks {
    std::function<void()> onPauseOrResume;
    std::function<void()> onStop;
    std::function<void()> onDismissAttention;
    std::function<void()> onDismissActivityWarning;
    std::function<void()> onContinueRecording;
    std::function<void(std::uint64_t attemptID)> onConfirmConsent;
    std::function<void(std::uint64_t attemptID)> onCancelConsent;
    // The translation since the gesture began (view points, y downward) and
    // the view model's drag generation when it began.
    std::function<void(view_kit::Size translation, const std::string& generation)> onDragChanged;
    std::function<void(const std::string& generation)> onDragEnded;
};

// Builds the panel's root view over the view model. The presenter owns the
// model and shares it with the view, whose closures hold it weakly.
using SharedRecordingOverlayRootView = std::function<view_kit::Node(
    const std::shared_ptr<SharedRecordingOverlayViewModel>& model, const SharedRecordingOverlayViewCallbacks& callbacks,
    std::optional<bool> reduceMotionOverride)>;

// The overlay's own root view (`SharedRecordingOverlayView`) with the
// presenter's callbacks.
SharedRecordingOverlayRootView sharedRecordingOverlayRootView();

class SharedMacRecordingOverlayPresenter {
public:
    // Where the pill of this presentation session stands.
    struct Placement {
        enum class Kind { automatic, floating, notch };
        Kind kind = Kind::automatic;
        std::int64_t screenIdentifier = 0;  // notch only

        static Placement automatic() { return {}; }
        static Placement floating() { return {Kind::floating, 0}; }
        static Placement notch(std::int64_t screen) { return {Kind::notch, screen}; }
        friend bool operator==(const Placement&, const Placement&) = default;
    };

    struct Dependencies {
        boost::asio::any_io_executor mainExecutor;
        ports::OverlayWindowServer* windowServer = nullptr;
        view_kit::AnimationPort* animations = nullptr;
        ports::Clock* clock = nullptr;
        const ports::TextMeasurer* measurer = nullptr;
        // The overlay's logger (the "Overlay" category of the application's
        // subsystem).
        observability::Logger* logger = nullptr;
        // Screen-parameter changes; and wake, active space, activation and
        // screens wake.
        ports::WorkspaceNotifications* applicationNotifications = nullptr;
        ports::WorkspaceNotifications* workspaceNotifications = nullptr;

        std::function<bool()> notchEnabled = [] { return true; };
        SharedRecordingOverlayApplicationVisibility applicationVisibility{[] { return false; }, [] {}};
        // True: nothing animates; none: the system setting decides.
        std::optional<bool> reduceMotionOverride;
        std::function<bool()> systemReducesMotion = [] { return false; };
        SharedRecordingOverlayScreenEnvironment screenEnvironment;
        std::function<std::optional<SharedRecordingOverlayPlacement>()> savedPlacement = [] {
            return std::optional<SharedRecordingOverlayPlacement>{};
        };
        std::function<void(const SharedRecordingOverlayPlacement&)> savePlacement = [](const auto&) {};
        SharedRecordingOverlayPlatformHooks hooks;
        std::function<void(const SharedRecordingOverlayAction&)> actionHandler = [](const auto&) {};
        // The root view: the overlay's own unless a test passes another;
        // none: an empty view.
        SharedRecordingOverlayRootView rootView = sharedRecordingOverlayRootView();
        // Shows the hosting view's root in a panel (the Qt server's
        // `setContent`); none: the content is not drawn.
        std::function<void(ports::OverlayPanel&, const view_kit::HostingView::Root&)> display;
        // The desktop a reminder shown in the panel opens its action menu
        // on, anchored in the panel's rendered tree; none (or one without
        // the rendered tree): the reminder's chevron only flips its flag.
        std::shared_ptr<const SharedReminderActionMenuDesktop> reminderActionMenu;
    };

    explicit SharedMacRecordingOverlayPresenter(Dependencies dependencies);
    ~SharedMacRecordingOverlayPresenter();
    SharedMacRecordingOverlayPresenter(const SharedMacRecordingOverlayPresenter&) = delete;
    SharedMacRecordingOverlayPresenter& operator=(const SharedMacRecordingOverlayPresenter&) = delete;

    // Presenting.
    void present(const SharedRecordingOverlayState& state,
                 std::optional<view_kit::Node> meetingSoonContent = std::nullopt,
                 std::optional<view_kit::Size> meetingSoonFloatingSize = std::nullopt);
    void presentStarting(const std::string& title);
    // The owner's statement of its meeting-soon content: whether it could
    // dock, its docked width and its measured floating size. The setter only
    // stores them; `updateMeetingSoonLayout` also re-lays out a visible
    // meeting-soon presentation.
    void setMeetingSoonLayout(bool notchEligible, std::optional<double> notchContentWidth,
                              std::optional<view_kit::Size> floatingSize);
    void updateMeetingSoonLayout(bool notchEligible, std::optional<double> notchContentWidth,
                                 std::optional<view_kit::Size> floatingSize);
    // Brings a meeting-soon presentation that should be showing back on
    // screen (after the application was hidden, say).
    void refreshMeetingSoon();

    // Dismissing.
    void dismiss();
    void dismissMeetingSoon();
    void dismissUpcoming(bool animated);
    // Fades the panel out before a recording presentation replaces it; true
    // when the panel is not visible afterwards.
    runtime::Async<bool> dismissForRecordingTransition();
    runtime::Async<void> awaitSavedConfirmationCompletion();

    // Queries.
    bool isPanelVisible() const;
    bool isShowingMeetingSoon() const;
    bool isShowingRecordingControls() const;
    bool isShowingSavedConfirmation() const;
    bool isShowingActiveControls() const;
    bool isConsentCountdownVisible() const;
    bool isPresentingConsentCountdown() const;
    bool animationsEnabled() const;

    // What tests and the owner may look at.
    SharedRecordingOverlayPanel* panel() const;
    SharedRecordingOverlayViewModel* viewModel() const;
    const std::optional<SharedRecordingOverlayState>& currentState() const;
    const Placement& placement() const;
    std::optional<view_kit::Point> pinnedOrigin() const;

    // The size of the meeting-soon pill for a measured content size.
    view_kit::Size meetingSoonPillSize(view_kit::Size measured) const;

    // Window-delegate events of the current panel (the panel's event
    // handler calls them; other panels' events are ignored).
    void windowDidMove(ports::WindowNumber window);
    void windowDidChangeOcclusionState(ports::WindowNumber window);

    struct Impl;

private:
    // Shared so that delayed tasks and view callbacks hold it weakly.
    std::shared_ptr<Impl> impl_;
};

}  // namespace norvalis::app::overlay
