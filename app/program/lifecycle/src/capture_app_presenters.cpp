/*
 * Builds the recording overlay, a separate host for upcoming reminders and the sound player, with
 * the adapters through which the control bridge reaches them. `makeOverlayPresenters` runs first
 * and leaves everything in one heap object; `makeUpcomingReminderPresenter` then adds the reminder
 * presenter on the host made there. The presenters are given raw pointers into that object, so the
 * order of its teardown matters. A desktop that draws nothing can fill the same ports when there
 * is no display. The asynchronous callbacks look up the capture service, the bridge or the
 * permissions window when they run, and do nothing or answer a refusal if it is gone.
 */
#include "capture_app_presenters.hpp"

#include <utility>

#include "norvalis/app/capture_service/capture_activity_controls.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/lifecycle/permissions_window_controller.hpp"
#include "norvalis/app/meeting_detection/detected_meeting_reminder_view.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"

namespace norvalis::app::lifecycle {

namespace {

// ---- the desktop without a display

class HeadlessPanel final : public ports::OverlayPanel {
public:
    // The first frame is taken from the options as it is, without asking the policy. The policy is
    // kept by reference and must outlive the panel.
    HeadlessPanel(ports::WindowNumber number, const ports::OverlayPanelOptions& options,
                  const ports::OverlayPanelPolicy& policy)
        : number_(number), frame_(options.contentRect), policy_(policy) {}

    ports::WindowNumber windowNumber() const override { return number_; }
    ports::ScreenRect frame() const override { return frame_; }
    // The policy gets no screen, as there is none. Origin and size changes end here too, so
    // `frame()` can differ from what was asked for.
    void setFrame(ports::ScreenRect frame) override { frame_ = policy_.constrainFrame(frame, std::nullopt); }
    // Changes a copy and goes through `setFrame`, so the policy judges the whole frame. For a 300
    // by 80 panel at 0,0, an origin of 40,20 asks for 300 by 80 at 40,20.
    void setFrameOrigin(double x, double y) override {
        auto frame = frame_;
        frame.x = x;
        frame.y = y;
        setFrame(frame);
    }
    void setContentSize(double width, double height) override {
        auto frame = frame_;
        frame.width = width;
        frame.height = height;
        setFrame(frame);
    }
    // Nothing is ever on screen: the panel stays hidden whatever it is told.
    void orderFrontRegardless() override {}
    void orderOut() override {}
    void close() override { closed_ = true; }
    bool isVisible() const override { return false; }
    bool isKeyWindow() const override { return false; }
    bool isMainWindow() const override { return false; }
    void makeKeyWindow() override {}
    void resignKeyWindow() override {}
    void addChildWindow(ports::OverlayPanel&, ports::ChildWindowOrder) override {}
    void removeChildWindow(ports::OverlayPanel&) override {}
    std::vector<ports::WindowNumber> childWindows() const override { return {}; }
    void setEventHandler(std::function<void(ports::OverlayWindowEvent)>) override {}

private:
    ports::WindowNumber number_;
    ports::ScreenRect frame_;
    const ports::OverlayPanelPolicy& policy_;
    bool closed_ = false;
};

class HeadlessWindowServer final : public ports::OverlayWindowServer {
public:
    // Numbers start at 1 and rise by one per panel, so panels of one server can be told apart and
    // the initial 0 is not handed out. The policy reference passes straight into the panel, with
    // the lifetime that asks for.
    std::unique_ptr<ports::OverlayPanel> makePanel(const ports::OverlayPanelOptions& options,
                                                   const ports::OverlayPanelPolicy& policy) override {
        return std::make_unique<HeadlessPanel>(++lastNumber_, options, policy);
    }
    // Answers that the state is not known, instead of claiming that the window is on or off
    // screen.
    ports::WindowOnScreen windowIsOnScreen(ports::WindowNumber) const override {
        return ports::WindowOnScreen::unknown;
    }

private:
    ports::WindowNumber lastNumber_ = 0;
};

// The list is empty, so code that places panels has to manage without any screen.
class NoScreens final : public ports::ScreenEnvironment {
public:
    std::vector<ports::ScreenDescription> screens() const override { return {}; }
};

class SilentWorkspace final : public ports::WorkspaceNotifications {
public:
    // The observer is dropped and never called, yet each registration gets its own token, from 1
    // on, so callers can keep and return it as they would a real one.
    ports::WorkspaceObserverToken addObserver(std::function<void(ports::OverlayWorkspaceNotification)>) override {
        return ++lastToken_;
    }
    void removeObserver(ports::WorkspaceObserverToken) override {}

private:
    ports::WorkspaceObserverToken lastToken_ = 0;
};

class StillPointer final : public ports::PointerAndEventMonitors {
public:
    ports::ScreenPoint mouseLocation() const override { return {}; }
    ports::EventMonitorToken addLocalMonitor(std::uint64_t,
                                             std::function<bool(const ports::MonitoredEvent&)>) override {
        return ++lastToken_;
    }
    ports::EventMonitorToken addGlobalMonitor(std::uint64_t,
                                              std::function<void(const ports::MonitoredEvent&)>) override {
        return ++lastToken_;
    }
    void removeMonitor(ports::EventMonitorToken) override {}

private:
    // Shared by local and global monitors, so a token is distinct across both kinds: a local
    // monitor added first gets 1, a global one after it gets 2.
    ports::EventMonitorToken lastToken_ = 0;
};

class NeverHidden final : public ports::ApplicationVisibility {
public:
    bool isHidden() const override { return false; }
    void unhideWithoutActivation() override {}
};

class NoAnnouncements final : public ports::AccessibilityAnnouncer {
public:
    void announce(const std::string&, const ports::AccessibilityElementReference&, int) override {}
};

// Half the point size per byte, one line per point size and a half: enough
// for layouts that are never drawn.
class FixedAdvanceMeasurer final : public ports::TextMeasurer {
public:
    // Counts bytes, not characters: at 12 points `abc` is 3 × 12 × 0.5 = 18 wide, and a letter
    // that takes two bytes in UTF-8 counts twice.
    double width(std::string_view text, const ports::TextStyle& style) const override {
        return static_cast<double>(text.size()) * style.pointSize * 0.5;
    }
    // The text and the last argument are ignored, so nothing ever wraps: at 12 points the answer
    // is 18 for any text, the empty one included.
    double height(std::string_view, const ports::TextStyle& style, double) const override {
        return style.pointSize * 1.5;
    }
};

// ---- the bridge's view of the presenters

class OverlayForBridge final : public control_bridge::NorvalisRecordingOverlayPresenting {
public:
    // Holds a plain reference, so the adapter does not keep the overlay alive and must not be
    // called once the overlay is gone.
    explicit OverlayForBridge(overlay_window::MacRecordingOverlayPresenter& overlay) : overlay_(overlay) {}
    void update(const overlay_presenting::RecordingOverlayState& state) override { overlay_.update(state); }
    void hide() override { overlay_.hide(); }
    runtime::Async<void> awaitSavedConfirmationDismissal() override {
        co_await overlay_.awaitSavedConfirmationDismissal();
    }
    bool isConsentCountdownVisible() const override { return overlay_.panelPresenter().isConsentCountdownVisible(); }
    runtime::Async<bool> dismissForRecordingTransition() override {
        co_return co_await overlay_.dismissForRecordingTransition();
    }

private:
    overlay_window::MacRecordingOverlayPresenter& overlay_;
};

class ReminderForBridge final : public control_bridge::NorvalisUpcomingReminderPresenting {
public:
    // Shares ownership, unlike the overlay's adapter: the reminder presenter lives on while
    // anything still holds this object.
    explicit ReminderForBridge(std::shared_ptr<overlay_window::MacUpcomingAutoRecordNotificationPresenter> reminder)
        : reminder_(std::move(reminder)) {}
    void captureSnapshotPresented(const capture_state::CaptureSnapshot& snapshot) override {
        forwardCaptureSnapshot(*reminder_, snapshot);
    }
    // The time passed by the bridge is not forwarded, as the presenter's action takes none.
    bool performNextMeetingAction(std::chrono::system_clock::time_point) override {
        return reminder_->performNextMeetingAction();
    }
    void shutdown() override { reminder_->shutdown(); }
    std::uint64_t recordingContextRevocation() const override { return reminder_->recordingContextRevocation(); }
    bool isCandidateCurrent(const overlay_presenting::UpcomingAutoRecordNotification& notification,
                            std::uint64_t revocation) const override {
        return reminder_->isCandidateCurrent(notification, revocation);
    }
    std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> currentSuppressionToken()
        const override {
        return reminder_->currentSuppressionToken();
    }
    void suppress(const overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken& token) override {
        reminder_->suppress(token);
    }

private:
    std::shared_ptr<overlay_window::MacUpcomingAutoRecordNotificationPresenter> reminder_;
};

// Both arguments are taken by value and so live in the coroutine frame, whatever becomes of the
// handler that spawned it. The operation is recorded as finalization for either kind of
// presentation.
runtime::Async<void> recordPresented(NotificationPresentedRecorder record,
                                     observability::CrashReportVelmoraNorvalisPresentation presentation) {
    record(presentation, observability::CrashReportVelmoraNorvalisOperation::finalization);
    co_return;
}

runtime::Async<void> markShown(std::function<std::shared_ptr<capture_service::CaptureService>()> service,
                               std::string episode) {
    // The service is looked up when the coroutine runs, so one created after the handler was built
    // is still found. The shared pointer then keeps it alive across the await; without a service
    // the mark is dropped and not tried again.
    auto current = service();
    if (!current) co_return;
    // The mark goes through `isolated` and does not touch the activity controls directly. `onFace`
    // pairs the accessor for those controls with the method to call on them, and the episode is
    // its argument.
    co_await current->isolated(onFace(&capture_service::CaptureService::activity,
                                      &capture_service::CaptureActivityControls::markExitReminderPresented),
                               std::move(episode));
}

}  // namespace

// `display` and `renderedTree` are not set here, and `makeOverlayPresenters` builds the reminder's
// action menu only when both are present.
CaptureAppOverlayDesktop headlessOverlayDesktop() {
    CaptureAppOverlayDesktop desktop;
    desktop.windowServer = std::make_shared<HeadlessWindowServer>();
    desktop.screens = std::make_shared<NoScreens>();
    desktop.workspaceNotifications = std::make_shared<SilentWorkspace>();
    desktop.pointer = std::make_shared<StillPointer>();
    desktop.applicationVisibility = std::make_shared<NeverHidden>();
    desktop.announcer = std::make_shared<NoAnnouncements>();
    desktop.measurer = std::make_shared<FixedAdvanceMeasurer>();
    return desktop;
}

overlay_presenting::UpcomingAutoRecordNotificationPresentation withReminderAuthorityFence(
    overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation,
    const std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope>& authority) {
    // A fence that is already there is kept, and a presentation without candidates passes
    // unchanged. Otherwise the new fence joins the authority to the marker the presentation
    // carries. Passing the result through again therefore changes nothing.
    if (!presentation.candidates.empty() && !presentation.authorityFence) {
        presentation.authorityFence =
            std::make_shared<const overlay_presenting::UpcomingAutoRecordNotificationAuthorityFence>(
                authority, presentation.authorityMarker);
    }
    return presentation;
}

std::function<void(overlay_window::RecordingOverlayAttentionPresentation)> overlayAttentionPresentationHandler(
    runtime::asio::any_io_executor main, NotificationPresentedRecorder record) {
    // The closure is not mutable, so the recorder is copied for each call and the handler can fire
    // any number of times. Any presentation other than `dialog` is recorded as `sound`.
    return [main = std::move(main),
            record = std::move(record)](overlay_window::RecordingOverlayAttentionPresentation presentation) {
        const auto kind = presentation == overlay_window::RecordingOverlayAttentionPresentation::dialog
                              ? observability::CrashReportVelmoraNorvalisPresentation::dialog
                              : observability::CrashReportVelmoraNorvalisPresentation::sound;
        runtime::spawnDetached(main, recordPresented(record, kind));
    };
}

std::function<void(const std::string&)> overlayExitReminderPresentationHandler(
    runtime::asio::any_io_executor main, std::function<std::shared_ptr<capture_service::CaptureService>()> service) {
    return [main = std::move(main), service = std::move(service)](const std::string& episode) {
        // The episode arrives by reference but is copied into the coroutine's parameter, because
        // the detached work can outlast the caller's string.
        runtime::spawnDetached(main, markShown(service, episode));
    };
}

runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult> reminderActionThroughBridge(
    std::weak_ptr<control_bridge::NorvalisCaptureControlBridge> bridge,
    overlay_presenting::UpcomingAutoRecordNotificationAction action) {
    // Locked once and held across the await, so the bridge stays alive until the action has its
    // outcome.
    auto current = bridge.lock();
    if (!current) co_return overlay::UpcomingAutoRecordNotificationActionResult::notReady;
    co_return co_await current->handleUpcomingAutoRecordNotificationAction(std::move(action));
}

runtime::Async<bool> openSettingsThroughPermissionsWindow(std::weak_ptr<NorvalisPermissionsWindowController> controller,
                                                          control_bridge::NorvalisPermissionKind kind) {
    auto current = controller.lock();
    // False also stands for a controller that no longer exists, so the caller cannot tell that
    // from a refusal by the window.
    if (!current) co_return false;
    co_return co_await current->openSettingsURL(kind);
}

// Resets the parts in reverse order of dependence. The reminder's adapter goes first because it
// shares the reminder presenter, the host goes before the overlay it was told to avoid, and the
// sound player goes last because the overlay's sound handler holds a raw pointer to it. The
// desktop ports and the animations are members destroyed after this body, so they are still there
// while the presenters shut down. A new member that points at another needs its place in this
// sequence.
CaptureAppPresenters::~CaptureAppPresenters() {
    // The reminder presenter lets go of the host before the host goes.
    reminderForBridge.reset();
    overlayForBridge.reset();
    upcomingReminder.reset();
    reminderHost.reset();
    recordingOverlay.reset();
    soundPlayer.reset();
}

// The clock in the bindings is dereferenced at once and must not be null, and so are the desktop's
// ports. Sounds, placement store and most handlers are optional, each with its own fallback below.
std::unique_ptr<CaptureAppPresenters> makeOverlayPresenters(CaptureAppOverlayDesktop desktop,
                                                            CaptureAppOverlayBindings bindings) {
    auto made = std::make_unique<CaptureAppPresenters>();
    auto& p = *made;
    p.desktop = std::move(desktop);
    // From here on the ports are reached through the stored desktop, since the argument has been
    // moved from. The raw pointers handed out below stay valid as long as the returned object
    // does.
    const auto& d = p.desktop;
    p.animations = std::make_unique<view_kit::ClockAnimationPort>(*bindings.clock, bindings.main);
    if (bindings.sounds) {
        p.soundPlayer = std::make_unique<overlay_window::MacRecordingOverlaySoundPlayer>(
            *bindings.sounds, bindings.main, bindings.blocking);
    } else {
        // Without a sound source the player still exists, with a function that answers false for
        // every request, so the overlay's sound handler needs no null check.
        p.soundPlayer = std::make_unique<overlay_window::MacRecordingOverlaySoundPlayer>(
            [](const overlay_window::RecordingOverlaySoundRequest&) { return false; }, bindings.main,
            bindings.blocking);
    }

    // The reminder's action menu opens where panels are drawn.
    std::shared_ptr<const overlay::SharedReminderActionMenuDesktop> reminderActionMenu;
    // Both are needed: one draws the menu and the other is handed to it as well. Otherwise the
    // pointer stays null and both panels are built without a menu.
    if (d.display && d.renderedTree) {
        reminderActionMenu =
            std::make_shared<const overlay::SharedReminderActionMenuDesktop>(overlay::SharedReminderActionMenuDesktop{
                *d.windowServer, *d.pointer, *d.workspaceNotifications, *d.screens, *d.measurer,
                [display = d.display](ports::OverlayPanel& menu, std::function<view_kit::Node()> root) {
                    display(menu, root);
                },
                d.renderedTree});
    }

    // Called once for each overlay, so the two share ports, animations, clock and menu but get
    // separate dependency records. It captures locals by reference and must not be kept beyond
    // this function.
    const auto panel = [&](bool keepsPlacement) {
        overlay::SharedMacRecordingOverlayPresenter::Dependencies deps;
        deps.mainExecutor = bindings.main;
        deps.windowServer = d.windowServer.get();
        deps.animations = p.animations.get();
        deps.clock = bindings.clock;
        deps.measurer = d.measurer.get();
        deps.logger = bindings.logger;
        // One notification source fills both roles, application and workspace.
        deps.applicationNotifications = d.workspaceNotifications.get();
        deps.workspaceNotifications = d.workspaceNotifications.get();
        deps.applicationVisibility =
            overlay::SharedRecordingOverlayApplicationVisibility::defaults(*d.applicationVisibility);
        deps.screenEnvironment = overlay::SharedRecordingOverlayScreenEnvironment::system(*d.screens);
        deps.hooks = overlay::SharedRecordingOverlayPlatformHooks::defaults(*d.windowServer, *d.pointer, *d.announcer,
                                                                            bindings.blocking);
        // Only the recording overlay passes true, so moving the reminder host neither reads nor
        // overwrites the stored placement. The closures keep a raw pointer, so the store has to
        // outlive the presenters.
        if (keepsPlacement && bindings.placementStore) {
            auto* store = bindings.placementStore;
            deps.savedPlacement = [store] { return store->placement(); };
            deps.savePlacement = [store](const overlay::SharedRecordingOverlayPlacement& placement) {
                store->update(placement);
            };
        }
        deps.display = d.display;
        deps.reminderActionMenu = reminderActionMenu;
        // Assigned only when the caller supplied one; an unconditional assignment would replace
        // the dependency's own default with an empty function.
        if (bindings.notchOverlayEnabled) deps.notchEnabled = bindings.notchOverlayEnabled;
        if (bindings.systemReducesMotion) deps.systemReducesMotion = bindings.systemReducesMotion;
        return deps;
    };

    {
        overlay_window::MacRecordingOverlayPresenter::Dependencies deps;
        deps.panel = panel(true);
        // An absent handler becomes one that ignores the action, so the overlay always has
        // something to call.
        deps.actionHandler =
            bindings.actionHandler ? bindings.actionHandler : [](const overlay_presenting::RecordingOverlayAction&) {};
        // The raw pointer is captured instead of `p`; it stays valid because the destructor resets
        // the overlay before the player.
        auto* player = p.soundPlayer.get();
        deps.soundEffectHandler = [player](std::shared_ptr<overlay_window::RecordingOverlaySoundRequest> request,
                                           std::function<void(bool)> completion) {
            player->play(std::move(request), std::move(completion));
        };
        deps.attentionPresentationHandler = bindings.attentionPresentationHandler;
        deps.exitReminderPresentationHandler = bindings.exitReminderPresentationHandler;
        if (bindings.soundEffectsEnabled) deps.soundEffectsEnabled = bindings.soundEffectsEnabled;
        // The detected-meeting prompt shows on the recording overlay.
        deps.detectedMeetingContent = [](const meeting_detection::DetectedMeetingReminderView& view) {
            return detectedMeetingReminderNode(view);
        };
        p.recordingOverlay = std::make_unique<overlay_window::MacRecordingOverlayPresenter>(std::move(deps));
    }
    {
        // The reminder host: no coordinator, no handlers, sounds always
        // allowed, its actions go nowhere; it keeps clear of the recording
        // controls.
        overlay_window::MacRecordingOverlayPresenter::Dependencies deps;
        deps.panel = panel(false);
        p.reminderHost = std::make_unique<overlay_window::MacRecordingOverlayPresenter>(std::move(deps));
        // Needs the recording overlay to exist already, which is why the host is built second.
        p.reminderHost->setRecordingControlsToAvoid(p.recordingOverlay.get());
    }
    p.overlayForBridge = std::make_shared<OverlayForBridge>(*p.recordingOverlay);
    return made;
}

// Must follow `makeOverlayPresenters`, which creates the animations and the host used here.
void makeUpcomingReminderPresenter(
    CaptureAppPresenters& presenters,
    overlay_window::MacUpcomingAutoRecordNotificationPresenter::Dependencies dependencies) {
    // These three fields are overwritten whatever the caller put in them, so the reminder
    // measures, animates and shows itself with the same objects as the overlays. They are raw
    // pointers into `presenters`, which must outlive the reminder presenter.
    dependencies.measurer = presenters.desktop.measurer.get();
    dependencies.animations = presenters.animations.get();
    dependencies.compactOverlayHost = presenters.reminderHost.get();
    presenters.upcomingReminder =
        std::make_shared<overlay_window::MacUpcomingAutoRecordNotificationPresenter>(std::move(dependencies));
    // Made last because it shares the presenter created just above; the bridge's calls reach the
    // reminder through this adapter.
    presenters.reminderForBridge = std::make_shared<ReminderForBridge>(presenters.upcomingReminder);
}

}  // namespace norvalis::app::lifecycle
