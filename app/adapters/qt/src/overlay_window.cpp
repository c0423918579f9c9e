/*
 * Shows a view tree in a frameless window that stays on top and takes no focus, passing Qt's
 * events to `host_` and painting the display list the host hands back. Input handlers, resizes,
 * timed frames and `refresh` end in `afterChange`, which adopts the view's outline, asks for a
 * repaint, reports to accessibility and arranges the next timed frame. Work that may run after the
 * window is destroyed holds the shared `FrameToken` and checks its `window` pointer before
 * touching anything. Where no compositor runs, the outline also becomes the window's shape mask.
 */
#include "norvalis/app/qt/overlay_window.hpp"

#include <QAccessible>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <cmath>
#include <cstdlib>
#include <string>

#include <QtGui/qguiapplication_platform.h>
#include <boost/asio/post.hpp>
#include <xcb/xcb.h>

#include "accessibility.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "painter.hpp"

namespace norvalis::app::qt {

namespace vk = app::view_kit;

// Shared by the window, its posted renders and its sleeping frame. The destructor nulls `window`,
// so whichever of them runs later finds null instead of a dangling pointer.
struct OverlayWindow::FrameToken {
    OverlayWindow* window = nullptr;
    std::optional<runtime::Task<void>> task;
    // A render of a state changed outside the window's events is on its way.
    bool renderPosted = false;
};

namespace {

// Whether a compositing manager owns the screen's selection; none without an
// X11 connection.
std::optional<bool> compositingManagerRuns() {
    auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) {
        return std::nullopt;
    }
    xcb_connection_t* connection = x11->connection();
    const std::string name = "_NET_WM_CM_S0";
    // The 0 lets the server create the atom if it does not exist yet, so a null reply means the
    // request failed, not that there is no compositor. Replies from xcb are allocated with malloc
    // and belong to the caller, hence the `std::free` calls.
    auto* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    if (atom == nullptr) {
        return std::nullopt;
    }
    auto* owner = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    std::free(atom);
    if (owner == nullptr) {
        return std::nullopt;
    }
    const bool owned = owner->owner != XCB_NONE;
    std::free(owner);
    return owned;
}

vk::Point pointOf(const QMouseEvent* event) { return {event->position().x(), event->position().y()}; }

}  // namespace

// Converts a frame measured upward from the primary screen's bottom edge to X11's downward y. With
// a primary height of 1080, a frame at y 100 and 200 high has its top at 300 from the bottom, so
// it gets y = 1080 - 300 = 780.
vk::Rect x11Frame(const vk::Rect& frame, double primaryHeight) {
    return {frame.x, primaryHeight - (frame.y + frame.height), frame.width, frame.height};
}

OverlayWindow::OverlayWindow(std::function<vk::Node()> root, vk::Size size, ports::Clock& clock,
                             const ports::TextMeasurer& measurer, boost::asio::any_io_executor mainExecutor,
                             vk::Environment environment)
    : clock_(clock),
      executor_(std::move(mainExecutor)),
      host_(std::move(root), size, clock, measurer, std::move(environment)),
      token_(std::make_shared<FrameToken>()) {
    token_->window = this;
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint |
             Qt::WindowDoesNotAcceptFocus);
    // The alpha channel has to be requested before the platform window is created; a format set
    // later does not change an existing surface.
    QSurfaceFormat format = this->format();
    format.setAlphaBufferSize(8);
    setFormat(format);
    resize(static_cast<int>(std::ceil(size.width)), static_cast<int>(std::ceil(size.height)));
    installOverlayAccessibility();
    // A state written outside this window's events (Escape in the reminder's
    // menu closing it, say) draws at the next turn of the loop rather than at
    // the next pointer event here.
    host_.setInvalidationHandler([token = token_, executor = executor_] {
        // Several changes before the next turn of the loop share one posted render.
        if (token->renderPosted) return;
        token->renderPosted = true;
        boost::asio::post(executor, [token] {
            // Cleared before refreshing, so that a state change made during the render can post
            // another one.
            token->renderPosted = false;
            // An event handled in the meantime may already have rendered, in which case there is
            // nothing left to do.
            if (token->window != nullptr && token->window->host_.needsRender()) token->window->refresh();
        });
    });
    host_.render();
    followViewOutline();
    scheduleFrame();
}

OverlayWindow::~OverlayWindow() {
    // Comes before the cancel, so a frame that still resumes sees that the window is gone.
    token_->window = nullptr;
    if (frameScheduled_ && token_->task) {
        token_->task->cancel();
    }
    forgetOverlayAccessibility(this);
}

void OverlayWindow::setScreenFrame(const vk::Rect& frame) {
    const QScreen* primary = QGuiApplication::primaryScreen();
    const double primaryHeight = primary == nullptr ? 0 : primary->geometry().height();
    const vk::Rect x11 = x11Frame(frame, primaryHeight);
    // Position is rounded to the nearest pixel but size is rounded up, so content is not cut off:
    // a width of 300.2 becomes 301.
    setGeometry(static_cast<int>(std::lround(x11.x)), static_cast<int>(std::lround(x11.y)),
                static_cast<int>(std::ceil(x11.width)), static_cast<int>(std::ceil(x11.height)));
}

void OverlayWindow::setOutline(std::function<vk::Path(vk::Size)> outline) {
    outline_ = std::move(outline);
    updateMask();
}

void OverlayWindow::refresh() {
    if (host_.needsRender()) {
        host_.render();
    }
    afterChange();
}

void OverlayWindow::followViewOutline() {
    const auto& declared = host_.outline();
    // An unchanged declaration leaves the current outline alone, including one given through
    // `setOutline`, and spares rebuilding the mask on every event.
    if (declared == viewOutline_) {
        return;
    }
    viewOutline_ = declared;
    if (!declared) {
        setOutline({});
        return;
    }
    setOutline([path = *declared](vk::Size) { return path; });
}

void OverlayWindow::afterChange() {
    followViewOutline();
    update();
    overlayAccessibilityChanged(this);
    scheduleFrame();
}

void OverlayWindow::scheduleFrame() {
    // Only one sleep is pending at a time. `frameDue` clears the flag, and its `afterChange` comes
    // back here to arrange the following frame for as long as the host names a time.
    if (frameScheduled_) {
        return;
    }
    const auto due = host_.nextFrameTime();
    if (!due) {
        return;
    }
    frameScheduled_ = true;
    ++framesRequested_;
    auto token = token_;
    ports::Clock& clock = clock_;
    const auto wait = *due - clock.uptime();
    // The lambda captures nothing and takes its state as parameters: a coroutine keeps its
    // parameters in its own frame, while captures would die with the lambda object. The clock goes
    // in by reference and must outlive the sleep.
    auto frame = [](std::shared_ptr<FrameToken> token, ports::Clock& clock,
                    std::chrono::nanoseconds wait) -> runtime::Async<void> {
        const bool slept = co_await clock.sleepFor(wait);
        if (slept && token->window != nullptr) {
            token->window->frameDue();
        }
    };
    token_->task = runtime::spawnDetached(executor_, frame(std::move(token), clock, wait));
}

void OverlayWindow::frameDue() {
    frameScheduled_ = false;
    host_.render();
    afterChange();
}

void OverlayWindow::updateMask() {
    // Asked again only while the answer is unknown; once known, it is kept for the window's
    // lifetime.
    if (!composited_) {
        composited_ = compositingManagerRuns();
    }
    // Offscreen and composited surfaces keep their transparency; only a bare
    // X server needs the shape.
    if (!outline_ || !composited_.has_value() || *composited_) {
        if (masked_) {
            // An empty region removes the mask altogether, giving back the full rectangle.
            setMask(QRegion());
            masked_ = false;
        }
        return;
    }
    const QPainterPath outline =
        qtPath(outline_(vk::Size{static_cast<double>(width()), static_cast<double>(height())}));
    // Each closed figure on its own: one polygon of them all would join them.
    QRegion region;
    for (const QPolygonF& polygon : outline.toFillPolygons()) {
        region = region.united(QRegion(polygon.toPolygon(), Qt::WindingFill));
    }
    setMask(region);
    masked_ = true;
}

void OverlayWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Source mode replaces the old pixels with transparent ones. Under the usual SourceOver,
    // painting transparent changes nothing and the previous frame would show through.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRect(QPoint(0, 0), size()), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    paintDisplayList(painter, host_.displayList(), size(), devicePixelRatio());
    ++paints_;
}

void OverlayWindow::resizeEvent(QResizeEvent*) {
    host_.setSize({static_cast<double>(width()), static_cast<double>(height())});
    host_.render();
    // The outline function takes the window's size, so the mask is rebuilt here even when the
    // view's declared outline stays the same and `followViewOutline` returns early.
    updateMask();
    afterChange();
}

void OverlayWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        host_.pointerDown(pointOf(event));
        afterChange();
    }
}

void OverlayWindow::mouseMoveEvent(QMouseEvent* event) {
    // Move events carry no single button, so the held state comes from `buttons()`, unlike in
    // press and release.
    if (event->buttons() & Qt::LeftButton) {
        host_.pointerDragged(pointOf(event));
    } else {
        host_.pointerMoved(pointOf(event));
    }
    afterChange();
}

void OverlayWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        host_.pointerUp(pointOf(event));
        afterChange();
    }
}

void OverlayWindow::keyPressEvent(QKeyEvent* event) {
    // The host is asked only for Escape, and the key is consumed only if the host used it;
    // otherwise it goes on to Qt's default handling.
    if (event->key() == Qt::Key_Escape && host_.escape()) {
        afterChange();
        event->accept();
        return;
    }
    QRasterWindow::keyPressEvent(event);
}

bool OverlayWindow::event(QEvent* event) {
    if (event->type() == QEvent::Leave) {
        // No position means the pointer is outside, so the host does not go on treating its last
        // point as current. The event still reaches the base class.
        host_.pointerMoved(std::nullopt);
        afterChange();
    }
    return QRasterWindow::event(event);
}

}  // namespace norvalis::app::qt
