#pragma once

// The overlay's window: a frameless, always-on-top window that bypasses the
// window manager and never takes focus, showing one view kit tree.
//
// It paints the host's display list, turns pointer and key events into the
// host's events (Escape as the cancel shortcut), exposes the host's
// accessibility tree through QAccessible, and asks for frames only while
// something moves: after every render it schedules the next frame at the
// host's `nextFrameTime` by sleeping on the injected clock on the main
// executor, and schedules nothing when the host has none, so an idle
// overlay draws nothing. A view state written outside the window's own
// events (the reminder's menu, a window of its own, clearing the reminder's
// open flag) posts one render to the main executor, so it shows without
// waiting for the next pointer event here.
//
// Frames in and out: the window's frame is given in screen points with y
// upward from the bottom of the primary screen and converted to X11's
// y-downward coordinates here, once; the view content is y-downward already.
// Without a compositing manager (no owner of _NET_WM_CM_S0) a translucent
// window's corners would show, so the window masks itself to the outline
// given by `setOutline`. The window follows the outline its view declares
// (`ViewHost::outline`): every render that changes it sets it again, so the
// mask keeps to the shape as it moves and morphs; a view that declares
// none leaves the outline to `setOutline`.
//
// Main thread only; the clock, measurer and executor outlive the window.

#include <QRasterWindow>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/host.hpp"

namespace norvalis::app::qt {

// `frame` (y upward from the bottom of a primary screen `primaryHeight`
// tall) in X11 coordinates (y downward from its top).
app::view_kit::Rect x11Frame(const app::view_kit::Rect& frame, double primaryHeight);

class OverlayWindow final : public QRasterWindow {
public:
    OverlayWindow(std::function<app::view_kit::Node()> root, app::view_kit::Size size, ports::Clock& clock,
                  const ports::TextMeasurer& measurer, boost::asio::any_io_executor mainExecutor,
                  app::view_kit::Environment environment = {});
    ~OverlayWindow() override;

    app::view_kit::ViewHost& host() { return host_; }

    // Moves and sizes the window to `frame` (screen points, y upward).
    void setScreenFrame(const app::view_kit::Rect& frame);
    // The outline the window is masked to when nothing composites it; none:
    // the whole window.
    void setOutline(std::function<app::view_kit::Path(app::view_kit::Size)> outline);
    // Renders when the tree's inputs changed outside an event (a new state
    // of the model), repaints and schedules frames.
    void refresh();

    // Frames scheduled since the window was made (each a sleep until the
    // next due frame), and paints done.
    std::size_t framesRequested() const { return framesRequested_; }
    std::size_t paintCount() const { return paints_; }
    // Whether the window is masked to its outline.
    bool isMasked() const { return masked_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct FrameToken;

    void afterChange();
    void followViewOutline();
    void scheduleFrame();
    void frameDue();
    void updateMask();

    ports::Clock& clock_;
    boost::asio::any_io_executor executor_;
    app::view_kit::ViewHost host_;
    std::function<app::view_kit::Path(app::view_kit::Size)> outline_;
    // The outline the view declared at the last render that changed it.
    std::optional<app::view_kit::Path> viewOutline_;
    std::shared_ptr<FrameToken> token_;
    bool frameScheduled_ = false;
    bool masked_ = false;
    std::size_t framesRequested_ = 0;
    std::size_t paints_ = 0;
    std::optional<bool> composited_;
};

}  // namespace norvalis::app::qt
