/*
 * Wraps the overlay window, builds the observable model behind its content and fills in the
 * default hooks to the platform. The panel forwards to a window made by the server, while the
 * hooks turn ports into plain functions that callers can replace. The default hooks hold
 * references to those ports, so the ports must outlive them.
 */
#include "norvalis/app/overlay/overlay_panel.hpp"

#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::overlay {

// The colour is built on the first call and lives until the program ends, so callers may keep the
// reference.
const view_kit::Color& sharedRecordingOverlayAttentionTint() {
    static const view_kit::Color tint{178.0 / 255.0, 79.0 / 255.0, 32.0 / 255.0, 1};
    return tint;
}

// The panel passes itself to the server before window_ is set, so nothing that uses window_ may be
// called on it until makePanel returns.
SharedRecordingOverlayPanel::SharedRecordingOverlayPanel(ports::OverlayWindowServer& server,
                                                         const ports::OverlayPanelOptions& options)
    : window_(server.makePanel(options, *this)) {}

SharedRecordingOverlayPanel::~SharedRecordingOverlayPanel() = default;

// The flag changes before the window gives up key status, so code that runs during the resignation
// already sees the new value.
void SharedRecordingOverlayPanel::setAcceptsKeyboardFocus(bool accepts) {
    acceptsKeyboardFocus_ = accepts;
    // A panel that may no longer take typing must not keep it either.
    if (!accepts && window_->isKeyWindow()) window_->resignKeyWindow();
}

// Accepts the frame as proposed, even past the edge of a screen. Keeping the panel visible is up
// to whoever places it.
ports::ScreenRect SharedRecordingOverlayPanel::constrainFrame(ports::ScreenRect proposed,
                                                              const std::optional<ports::ScreenDescription>&) const {
    return proposed;
}

// The base is built first, so the fields can take the model as their owner. Departing content and
// docking start empty, with opacity and progress at 0.
SharedRecordingOverlayViewModel::SharedRecordingOverlayViewModel(
    SharedRecordingOverlayState stateValue, bool isCollapsedValue,
    std::optional<view_kit::Node> meetingSoonContentValue, view_kit::Size pillSizeValue, view_kit::Size canvasSizeValue,
    double presentationOpacityValue, std::optional<boost::asio::any_io_executor> executor)
    : ObservableObject(std::move(executor)),
      state(*this, std::move(stateValue)),
      isCollapsed(*this, isCollapsedValue),
      pillSize(*this, pillSizeValue),
      canvasSize(*this, canvasSizeValue),
      presentationOffset(*this, view_kit::Size{0, 0}),
      showsPresentationContent(*this, true),
      departingConsent(*this, std::nullopt),
      departingReminder(*this, std::nullopt),
      departingContentSize(*this, view_kit::Size{0, 0}),
      departingContentOpacity(*this, 0.0),
      notchDockingGeometry(*this, std::nullopt),
      notchDockingProgress(*this, 0.0),
      meetingSoonContent(*this, std::move(meetingSoonContentValue)),
      presentationOpacity(*this, presentationOpacityValue),
      iconButtonsHoveredForTesting(*this, false),
      notch(*this, std::nullopt),
      notchExpanded(*this, false),
      dragGeneration(*this, support::randomUUIDText()) {}

SharedRecordingOverlayPlatformHooks SharedRecordingOverlayPlatformHooks::defaults(
    ports::OverlayWindowServer& server, ports::PointerAndEventMonitors& pointer,
    ports::AccessibilityAnnouncer& announcer, boost::asio::any_io_executor blockingPool) {
    SharedRecordingOverlayPlatformHooks hooks;
    hooks.orderPanelOut = [](ports::OverlayPanel& panel) { panel.orderOut(); };
    // The number and the executor are captured by value, because the check runs later on another
    // thread.
    hooks.windowIsOnScreen = [&server,
                              blockingPool](ports::WindowNumber number) -> runtime::Async<ports::WindowOnScreen> {
        // The display server may take its time: never on the main thread.
        auto check = [&server, number] { return server.windowIsOnScreen(number); };
        return runtime::runBlocking(blockingPool, std::move(check));
    };
    hooks.mouseLocation = [&pointer] { return pointer.mouseLocation(); };
    hooks.consentAnnouncementHandler = [&announcer](const std::string& text,
                                                    const ports::AccessibilityElementReference& element) {
        announcer.announce(text, element, ports::announcementPriorityHigh);
    };
    return hooks;
}

// Both functions refer to the same visibility port, which must live as long as the returned value
// is used.
SharedRecordingOverlayApplicationVisibility SharedRecordingOverlayApplicationVisibility::defaults(
    ports::ApplicationVisibility& visibility) {
    return {[&visibility] { return visibility.isHidden(); }, [&visibility] { visibility.unhideWithoutActivation(); }};
}

}  // namespace norvalis::app::overlay
