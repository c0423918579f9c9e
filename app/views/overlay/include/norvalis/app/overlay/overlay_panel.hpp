#pragma once

// The overlay's floating panel and the view model its views observe.
//
// `SharedRecordingOverlayPanel` owns one panel of the window server and is
// its policy: it becomes key only while `acceptsKeyboardFocus` is true (false
// when made), never becomes main, and takes every proposed frame unchanged,
// so the presenter's frames are never pushed back onto the screen or below
// the top bar. Turning `acceptsKeyboardFocus` off while the panel is key
// resigns key status at once.
//
// `SharedRecordingOverlayViewModel` holds what the views draw; the presenter
// writes its properties, each write is published to the observers (the
// hosting view renders again once per main-executor turn). Every view model
// draws its own random `dragGeneration`.
//
// The platform hooks are what the presenter asks of the desktop, each
// replaceable by a test; `defaults` builds them on the ports. Only the
// on-screen check leaves the main thread: it runs on the blocking pool and
// its answer comes back to the caller's executor.
//
// Everything here is main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/overlay/overlay_state.hpp"
#include "norvalis/app/ports/accessibility_announcer.hpp"
#include "norvalis/app/ports/application_visibility.hpp"
#include "norvalis/app/ports/overlay_window_server.hpp"
#include "norvalis/app/ports/pointer_and_event_monitors.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/view_kit/geometry.hpp"
#include "norvalis/app/view_kit/node.hpp"
#include "norvalis/app/view_kit/observable.hpp"

namespace norvalis::app::overlay {

// The pill's colour while it needs the user's attention: sRGB 178, 79, 32.
const view_kit::Color& sharedRecordingOverlayAttentionTint();

class SharedRecordingOverlayPanel final : public ports::OverlayPanelPolicy {
public:
    SharedRecordingOverlayPanel(ports::OverlayWindowServer& server, const ports::OverlayPanelOptions& options);
    ~SharedRecordingOverlayPanel() override;
    SharedRecordingOverlayPanel(const SharedRecordingOverlayPanel&) = delete;
    SharedRecordingOverlayPanel& operator=(const SharedRecordingOverlayPanel&) = delete;

    ports::OverlayPanel& window() { return *window_; }
    const ports::OverlayPanel& window() const { return *window_; }

    bool acceptsKeyboardFocus() const { return acceptsKeyboardFocus_; }
    void setAcceptsKeyboardFocus(bool accepts);

    bool canBecomeKeyWindow() const override { return acceptsKeyboardFocus_; }
    bool canBecomeMainWindow() const override { return false; }
    ports::ScreenRect constrainFrame(ports::ScreenRect proposed,
                                     const std::optional<ports::ScreenDescription>& screen) const override;

private:
    bool acceptsKeyboardFocus_ = false;
    std::unique_ptr<ports::OverlayPanel> window_;
};

class SharedRecordingOverlayViewModel final : public view_kit::ObservableObject {
public:
    // `executor`: where changes are delivered to the observers (the main
    // executor); none delivers them inside each write.
    SharedRecordingOverlayViewModel(SharedRecordingOverlayState state, bool isCollapsed,
                                    std::optional<view_kit::Node> meetingSoonContent, view_kit::Size pillSize,
                                    view_kit::Size canvasSize, double presentationOpacity,
                                    std::optional<boost::asio::any_io_executor> executor = std::nullopt);

    view_kit::Published<SharedRecordingOverlayState> state;
    view_kit::Published<bool> isCollapsed;
    view_kit::Published<view_kit::Size> pillSize;
    view_kit::Published<view_kit::Size> canvasSize;
    view_kit::Published<view_kit::Size> presentationOffset;
    view_kit::Published<bool> showsPresentationContent;
    view_kit::Published<std::optional<SharedRecordingOverlayState>> departingConsent;
    view_kit::Published<std::optional<view_kit::Node>> departingReminder;
    view_kit::Published<view_kit::Size> departingContentSize;
    view_kit::Published<double> departingContentOpacity;
    view_kit::Published<std::optional<SharedRecordingNotchDockingGeometry>> notchDockingGeometry;
    view_kit::Published<double> notchDockingProgress;
    view_kit::Published<std::optional<view_kit::Node>> meetingSoonContent;
    view_kit::Published<double> presentationOpacity;
    view_kit::Published<bool> iconButtonsHoveredForTesting;
    view_kit::Published<std::optional<SharedRecordingNotchGeometry>> notch;
    view_kit::Published<bool> notchExpanded;
    view_kit::Published<std::string> dragGeneration;
};

struct SharedRecordingOverlayPlatformHooks {
    std::function<void(ports::OverlayPanel&)> orderPanelOut;
    // Asked from the main thread; the check itself runs off it.
    std::function<runtime::Async<ports::WindowOnScreen>(ports::WindowNumber)> windowIsOnScreen;
    std::function<ports::ScreenPoint()> mouseLocation;
    std::function<void(const std::string&, const ports::AccessibilityElementReference&)> consentAnnouncementHandler;

    // The ports outlive the hooks; `blockingPool` runs the on-screen check.
    static SharedRecordingOverlayPlatformHooks defaults(ports::OverlayWindowServer& server,
                                                        ports::PointerAndEventMonitors& pointer,
                                                        ports::AccessibilityAnnouncer& announcer,
                                                        boost::asio::any_io_executor blockingPool);
};

struct SharedRecordingOverlayApplicationVisibility {
    std::function<bool()> applicationIsHidden;
    std::function<void()> unhideWithoutActivation;

    static SharedRecordingOverlayApplicationVisibility defaults(ports::ApplicationVisibility& visibility);
};

}  // namespace norvalis::app::overlay
