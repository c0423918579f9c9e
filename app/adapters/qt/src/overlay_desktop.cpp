/*
 * Puts overlay panels on screen with Qt windows and reports screens, workspace changes, the
 * pointer and input. Rectangles and points handed out here have y growing upwards from the bottom
 * of the primary screen, the reverse of Qt. Panels register by window number in a state block
 * shared with the window server, which uses it to replace content and find windows. Direct X
 * requests supplement Qt for stacking, visibility checks and presses outside the app; without X
 * those paths fall back or stay idle.
 */
#include "norvalis/app/qt/overlay_desktop.hpp"

#include <QAbstractNativeEventFilter>
#include <QAccessible>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <QtGui/qguiapplication_platform.h>
#include <boost/asio/post.hpp>
#include <xcb/xcb.h>

namespace norvalis::app::qt {

namespace vk = app::view_kit;

namespace {

double primaryScreenHeight() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary == nullptr ? 0 : primary->geometry().height();
}

vk::Rect viewRect(const ports::ScreenRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }

}  // namespace

// Qt's y is the top edge counted downwards; the result's y is the bottom edge counted upwards.
// With a primary height of 1080, a rect at y 100 with height 50 gets 1080 - (100 + 50) = 930. The
// height must be the primary screen's even for rects on other screens, and those below it get a
// negative y.
ports::ScreenRect screenRectFromQt(const QRect& rect, double primaryHeight) {
    return {static_cast<double>(rect.x()), primaryHeight - (rect.y() + rect.height()),
            static_cast<double>(rect.width()), static_cast<double>(rect.height())};
}

// ---------------------------------------------------------------------------
// Window server

struct QtOverlayWindowServer::Shared {
    // The clock and the measurer are held by reference and handed to the panels' windows, so both
    // must outlive the last window, not just the server.
    ports::Clock& clock;
    const ports::TextMeasurer& measurer;
    boost::asio::any_io_executor executor;
    // Both pointers are non-owning. They stay valid because a panel removes its entry in close()
    // before it gives up the window, and its destructor calls close().
    struct Entry {
        OverlayWindow* window = nullptr;
        std::shared_ptr<std::function<vk::Node()>> content;
        ports::OverlayPanel* panel = nullptr;
    };
    std::map<ports::WindowNumber, Entry> panels;

    // The on-screen check's own connection: asked from any thread.
    mutable std::mutex xcbMutex;
    xcb_connection_t* xcb = nullptr;

    Shared(ports::Clock& c, const ports::TextMeasurer& m, boost::asio::any_io_executor e)
        : clock(c), measurer(m), executor(std::move(e)) {
        if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
            xcb = xcb_connect(nullptr, nullptr);
            // xcb_connect returns an object even on failure, and that object still has to be
            // disconnected. The null pointer then tells the other methods to do without X.
            if (xcb_connection_has_error(xcb) != 0) {
                xcb_disconnect(xcb);
                xcb = nullptr;
            }
        }
    }
    ~Shared() {
        if (xcb != nullptr) xcb_disconnect(xcb);
    }
};

namespace {

// Owns one window until close(), which leaves window_ null; the number and the last frame stay
// readable after that. Children are remembered by number, not by pointer, so a child can close
// without telling its parent.
class QtPanel final : public ports::OverlayPanel {
public:
    QtPanel(std::shared_ptr<QtOverlayWindowServer::Shared> shared, const ports::OverlayPanelOptions& options,
            const ports::OverlayPanelPolicy& policy)
        : shared_(std::move(shared)),
          policy_(policy),
          options_(options),
          frame_(options.contentRect),
          content_(std::make_shared<std::function<vk::Node()>>([] { return vk::empty(); })) {
        // The window's callback holds the shared function slot, not the panel. setContent()
        // replaces the function inside that slot, so the window picks up new content without being
        // rebuilt.
        auto content = content_;
        window_ =
            std::make_unique<OverlayWindow>([content] { return (*content)(); }, vk::Size{frame_.width, frame_.height},
                                            shared_->clock, shared_->measurer, shared_->executor);
        window_->setScreenFrame(viewRect(frame_));
        number_ = static_cast<ports::WindowNumber>(window_->winId());
        shared_->panels[number_] = {window_.get(), content_, this};
    }
    ~QtPanel() override { close(); }

    ports::WindowNumber windowNumber() const override { return number_; }
    ports::ScreenRect frame() const override { return frame_; }
    void setFrame(ports::ScreenRect proposed) override { apply(policy_.constrainFrame(proposed, std::nullopt)); }
    void setFrameOrigin(double x, double y) override {
        apply(policy_.constrainFrame({x, y, frame_.width, frame_.height}, std::nullopt));
    }
    // y is the bottom edge, so it has to move when the height changes. A frame at y 200 with
    // height 300 has its top at 500; shrinking to height 100 proposes y 200 + 300 - 100 = 400, and
    // the top is still at 500.
    void setContentSize(double width, double height) override {
        // The top-left corner stays where it is.
        apply(policy_.constrainFrame({frame_.x, frame_.y + frame_.height - height, width, height}, std::nullopt));
    }

    void orderFrontRegardless() override {
        if (!window_) return;
        // Read before show(), so that ordering an already visible panel to the front raises it
        // without reporting an occlusion change.
        const bool wasVisible = window_->isVisible();
        window_->show();
        window_->raise();
        // Children come back with their parent, stacked against it again.
        for (const auto& [number, order] : children_) {
            auto* child = childPanel(number);
            if (child == nullptr) continue;
            // Only children that orderOut() hid along with this panel are shown again; one that
            // was hidden on its own stays hidden. The number is erased so that it counts for one
            // return only.
            if (std::erase(hiddenWithParent_, number) > 0) child->orderFrontRegardless();
            if (child->isVisible()) stack(number, order);
        }
        if (!wasVisible) deliver(ports::OverlayWindowEvent::occlusionChanged);
    }
    void orderOut() override {
        if (!window_) return;
        const bool wasVisible = window_->isVisible();
        // A child never stays on screen without its parent.
        for (const auto& [number, order] : children_) {
            auto* child = childPanel(number);
            // Children already hidden are not recorded, otherwise the next orderFrontRegardless()
            // would show them. orderOut() on the child hides its own children in the same way.
            if (child == nullptr || !child->isVisible()) continue;
            child->orderOut();
            hiddenWithParent_.push_back(number);
        }
        window_->hide();
        key_ = false;
        if (wasVisible) deliver(ports::OverlayWindowEvent::occlusionChanged);
    }
    void close() override {
        if (!window_) return;
        // Sent while the window still exists and its number still resolves, so a handler can query
        // the panel.
        deliver(ports::OverlayWindowEvent::willClose);
        key_ = false;
        shared_->panels.erase(number_);
        // A close can come from inside the window's own event handler (a
        // menu row closing its menu): the window leaves the screen now and
        // is deleted once that handler has returned.
        window_->hide();
        // Moving into the shared_ptr empties window_ at once, which marks the panel as closed. The
        // posted handler has nothing to do: its capture keeps the window alive until the executor
        // has run and destroyed it.
        boost::asio::post(shared_->executor, [window = std::shared_ptr<OverlayWindow>(std::move(window_))] {});
    }
    bool isVisible() const override { return window_ && window_->isVisible(); }

    bool isKeyWindow() const override { return key_; }
    bool isMainWindow() const override { return key_ && policy_.canBecomeMainWindow(); }
    void makeKeyWindow() override {
        if (!window_ || !policy_.canBecomeKeyWindow()) return;
        key_ = true;
        // The overlay window refuses the focus by default; a panel whose
        // owner lets it be key takes it, or its keys would never reach it.
        window_->setFlag(Qt::WindowDoesNotAcceptFocus, false);
        window_->requestActivate();
    }
    void resignKeyWindow() override { key_ = false; }

    // The overlay's windows bypass the window manager, so a transient parent
    // alone neither stacks nor moves a child: the panel does both itself. A
    // child stays directly above or below its parent, moves with it by the
    // same offset, and is ordered out and in with it.
    void addChildWindow(ports::OverlayPanel& child, ports::ChildWindowOrder order) override {
        // Adding a child again replaces its entry, so a number is listed once and takes the new
        // order.
        removeChildWindow(child);
        children_.emplace_back(child.windowNumber(), order);
        auto it = shared_->panels.find(child.windowNumber());
        if (!window_ || it == shared_->panels.end()) return;
        it->second.window->setTransientParent(window_.get());
        if (it->second.window->isVisible()) stack(child.windowNumber(), order);
    }
    void removeChildWindow(ports::OverlayPanel& child) override {
        // windowNumber() still answers after close(), so a closed child can be taken off the
        // lists; only the window link below needs a live entry.
        std::erase_if(children_, [&child](const auto& entry) { return entry.first == child.windowNumber(); });
        std::erase(hiddenWithParent_, child.windowNumber());
        auto it = shared_->panels.find(child.windowNumber());
        if (it != shared_->panels.end()) it->second.window->setTransientParent(nullptr);
    }
    std::vector<ports::WindowNumber> childWindows() const override {
        std::vector<ports::WindowNumber> numbers;
        for (const auto& entry : children_) numbers.push_back(entry.first);
        return numbers;
    }

    void setEventHandler(std::function<void(ports::OverlayWindowEvent)> handler) override {
        handler_ = std::move(handler);
    }
    void setIgnoresMouseEvents(bool ignores) override {
        if (window_) window_->setFlag(Qt::WindowTransparentForInput, ignores);
    }

private:
    ports::OverlayPanel* childPanel(ports::WindowNumber number) const {
        auto it = shared_->panels.find(number);
        return it == shared_->panels.end() ? nullptr : it->second.panel;
    }

    // Restacks a child directly above or below this window: asked of the X
    // server with this window as the sibling; without X (offscreen), raised
    // or lowered as a whole.
    void stack(ports::WindowNumber number, ports::ChildWindowOrder order) {
        auto it = shared_->panels.find(number);
        if (!window_ || it == shared_->panels.end()) return;
        {
            // The connection is shared with windowIsOnScreen(), which may run on another thread.
            // The inner block ends the lock before the Qt fallback.
            std::lock_guard lock(shared_->xcbMutex);
            if (auto* connection = shared_->xcb; connection != nullptr && xcb_connection_has_error(connection) == 0) {
                // X reads the values in ascending order of the mask bits, so the sibling has to
                // come before the stack mode.
                const std::uint32_t values[] = {static_cast<std::uint32_t>(number_),
                                                order == ports::ChildWindowOrder::above
                                                    ? static_cast<std::uint32_t>(XCB_STACK_MODE_ABOVE)
                                                    : static_cast<std::uint32_t>(XCB_STACK_MODE_BELOW)};
                xcb_configure_window(connection, static_cast<xcb_window_t>(number),
                                     XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
                // No reply is awaited here, so without the flush the request could sit in the
                // output buffer and the order on screen would not change.
                xcb_flush(connection);
                return;
            }
        }
        if (order == ports::ChildWindowOrder::above) {
            it->second.window->raise();
        } else {
            it->second.window->lower();
        }
    }

    // Stores the frame before moving anything, so children and handlers that ask for frame() see
    // the new one. Children shift by the same offset: if the parent goes from x 100 to 130, a
    // child at 150 is moved to 180, subject to its own policy. A change of size alone leaves
    // children where they are. When both change, moved is reported before resized.
    void apply(const ports::ScreenRect& frame) {
        const auto before = frame_;
        frame_ = frame;
        if (window_) window_->setScreenFrame(viewRect(frame));
        if (before.x != frame.x || before.y != frame.y) {
            for (const auto& [number, order] : children_) {
                if (auto* child = childPanel(number)) {
                    const auto childFrame = child->frame();
                    child->setFrameOrigin(childFrame.x + frame.x - before.x, childFrame.y + frame.y - before.y);
                }
            }
        }
        if (before.x != frame.x || before.y != frame.y) deliver(ports::OverlayWindowEvent::moved);
        if (before.width != frame.width || before.height != frame.height) {
            deliver(ports::OverlayWindowEvent::resized);
        }
    }
    void deliver(ports::OverlayWindowEvent event) {
        if (handler_) handler_(event);
    }

    std::shared_ptr<QtOverlayWindowServer::Shared> shared_;
    const ports::OverlayPanelPolicy& policy_;
    ports::OverlayPanelOptions options_;
    ports::ScreenRect frame_;
    std::shared_ptr<std::function<vk::Node()>> content_;
    std::unique_ptr<OverlayWindow> window_;
    ports::WindowNumber number_ = 0;
    bool key_ = false;
    std::vector<std::pair<ports::WindowNumber, ports::ChildWindowOrder>> children_;
    // Children this panel ordered out with itself, to order in with it.
    std::vector<ports::WindowNumber> hiddenWithParent_;
    std::function<void(ports::OverlayWindowEvent)> handler_;
};

}  // namespace

QtOverlayWindowServer::QtOverlayWindowServer(ports::Clock& clock, const ports::TextMeasurer& measurer,
                                             boost::asio::any_io_executor mainExecutor)
    : shared_(std::make_shared<Shared>(clock, measurer, std::move(mainExecutor))) {}

QtOverlayWindowServer::~QtOverlayWindowServer() = default;

std::unique_ptr<ports::OverlayPanel> QtOverlayWindowServer::makePanel(const ports::OverlayPanelOptions& options,
                                                                      const ports::OverlayPanelPolicy& policy) {
    // Each panel shares ownership of the registry, so panels may outlive the server object. The
    // policy is kept by reference and must outlive the panel.
    return std::make_unique<QtPanel>(shared_, options, policy);
}

// Asks X on the private connection and waits for the reply, so the call blocks for a round trip.
// Numbers outside 1 to UINT32_MAX cannot be X ids and yield unknown, as does having no connection.
ports::WindowOnScreen QtOverlayWindowServer::windowIsOnScreen(ports::WindowNumber number) const {
    std::lock_guard lock(shared_->xcbMutex);
    auto* connection = shared_->xcb;
    if (connection == nullptr || xcb_connection_has_error(connection) != 0 || number <= 0 || number > UINT32_MAX) {
        return ports::WindowOnScreen::unknown;
    }
    auto* reply = xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, static_cast<xcb_window_t>(number)), nullptr);
    // An X error, for instance for a window already destroyed, also comes back as a null reply and
    // becomes unknown, not offScreen.
    if (reply == nullptr) return ports::WindowOnScreen::unknown;
    // Viewable means the window and its ancestors are mapped; a window fully covered by others
    // still counts as on screen.
    const bool viewable = reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable ? ports::WindowOnScreen::onScreen : ports::WindowOnScreen::offScreen;
}

// Swaps the function in the slot the window's callback reads, then renders; rendering before the
// swap would show the old content. A closed or unknown number is ignored.
void QtOverlayWindowServer::setContent(ports::WindowNumber number, std::function<vk::Node()> root) {
    auto it = shared_->panels.find(number);
    if (it == shared_->panels.end()) return;
    *it->second.content = std::move(root);
    it->second.window->host().render();
    it->second.window->refresh();
}

OverlayWindow* QtOverlayWindowServer::window(ports::WindowNumber number) const {
    auto it = shared_->panels.find(number);
    return it == shared_->panels.end() ? nullptr : it->second.window;
}

// ---------------------------------------------------------------------------
// Screens

std::vector<ports::ScreenDescription> QtScreenEnvironment::screens() const {
    std::vector<ports::ScreenDescription> result;
    const double primaryHeight = primaryScreenHeight();
    auto list = QGuiApplication::screens();
    const QScreen* primary = QGuiApplication::primaryScreen();
    std::stable_partition(list.begin(), list.end(), [primary](const QScreen* screen) { return screen == primary; });
    // Our own namespace for the displays' name-based identifiers.
    static const QUuid displayNamespace("{5b0f4d7e-2c1a-4e8b-9a63-7d2e91c04f15}");
    for (const QScreen* screen : list) {
        ports::ScreenDescription description;
        description.objectIdentity = reinterpret_cast<std::uintptr_t>(screen);
        description.frame = screenRectFromQt(screen->geometry(), primaryHeight);
        description.visibleFrame = screenRectFromQt(screen->availableGeometry(), primaryHeight);
        const QString manufacturer = screen->manufacturer();
        const QString model = screen->model();
        const QString serial = screen->serialNumber();
        // With no name data the identifier is left unset, since a UUID made from empty strings
        // would be the same for every such display.
        if (!manufacturer.isEmpty() || !model.isEmpty() || !serial.isEmpty()) {
            // The line breaks keep the parts apart: "AB" with "C" must not give the same name as
            // "A" with "BC". A version 5 UUID depends on namespace and name alone, so altering the
            // separator or the order changes the identifiers of known displays.
            const QString name = manufacturer + QChar('\n') + model + QChar('\n') + serial;
            description.persistentIdentifier =
                QUuid::createUuidV5(displayNamespace, name).toString(QUuid::WithoutBraces).toUpper().toStdString();
        }
        result.push_back(std::move(description));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Workspace notifications

struct QtWorkspaceNotifications::State {
    boost::asio::any_io_executor executor;
    std::map<ports::WorkspaceObserverToken, std::function<void(ports::OverlayWorkspaceNotification)>> observers;
    ports::WorkspaceObserverToken next = 1;
    bool screenChangePending = false;

    void notify(ports::OverlayWorkspaceNotification notification) {
        // Works on a copy because an observer may add or remove observers while being called. The
        // check against the live map skips one removed during this round; one added during it
        // first hears the next notification.
        auto copy = observers;
        for (auto& [token, observer] : copy) {
            if (observers.contains(token)) observer(notification);
        }
    }
    // Folds a burst of screen signals into one notification: if a resolution change raises both
    // geometry signals, the second finds the flag set and returns. Observers are called later,
    // from the executor.
    static void screensChanged(const std::shared_ptr<State>& state) {
        if (state->screenChangePending) return;
        state->screenChangePending = true;
        // A strong pointer would keep the state alive, and observers callable, after the owner is
        // gone.
        std::weak_ptr<State> weak = state;
        boost::asio::post(state->executor, [weak] {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before notifying, so a screen change caused by an observer queues another
            // round.
            self->screenChangePending = false;
            self->notify(ports::OverlayWorkspaceNotification::screenParameters);
        });
    }
};

QtWorkspaceNotifications::QtWorkspaceNotifications(boost::asio::any_io_executor mainExecutor)
    : state_(std::make_shared<State>()), context_(std::make_unique<QObject>()) {
    state_->executor = std::move(mainExecutor);
    auto* app = qGuiApp;
    auto state = state_;
    // Connections are tied to this object: when it is destroyed with its owner, Qt drops them, and
    // with them the references to the state that their lambdas hold.
    auto* context = context_.get();
    auto watch = [state, context](QScreen* screen) {
        auto changed = [state] { State::screensChanged(state); };
        QObject::connect(screen, &QScreen::geometryChanged, context, changed);
        QObject::connect(screen, &QScreen::availableGeometryChanged, context, changed);
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    QObject::connect(app, &QGuiApplication::screenAdded, context, [state, watch](QScreen* screen) {
        watch(screen);
        State::screensChanged(state);
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, context,
                     [state](QScreen*) { State::screensChanged(state); });
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, context,
                     [state](QScreen*) { State::screensChanged(state); });
    QObject::connect(app, &QGuiApplication::applicationStateChanged, context, [state](Qt::ApplicationState value) {
        if (value == Qt::ApplicationActive) {
            state->notify(ports::OverlayWorkspaceNotification::applicationActivated);
        } else if (value == Qt::ApplicationInactive) {
            state->notify(ports::OverlayWorkspaceNotification::applicationResignedActive);
        }
    });
}

QtWorkspaceNotifications::~QtWorkspaceNotifications() = default;

ports::WorkspaceObserverToken QtWorkspaceNotifications::addObserver(
    std::function<void(ports::OverlayWorkspaceNotification)> observer) {
    auto token = state_->next++;
    state_->observers.emplace(token, std::move(observer));
    return token;
}

void QtWorkspaceNotifications::removeObserver(ports::WorkspaceObserverToken token) { state_->observers.erase(token); }

// ---------------------------------------------------------------------------
// Pointer and event monitors

namespace {

// The desktop's virtual key codes of the keys the overlay's popups act on;
// other keys carry no code.
std::optional<std::uint16_t> desktopKeyCode(int key) {
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter: return 36;
        case Qt::Key_Tab:
        // Qt reports Shift+Tab as Key_Backtab; it is the same physical key and so has the same
        // code.
        case Qt::Key_Backtab: return 48;
        case Qt::Key_Escape: return ports::escapeKeyCode;
        case Qt::Key_Left: return 123;
        case Qt::Key_Right: return 124;
        case Qt::Key_Down: return 125;
        case Qt::Key_Up: return 126;
        default: return std::nullopt;
    }
}

}  // namespace

// Watches input by two routes. Local monitors get presses and keys bound for the app's own windows
// from eventFilter() and may swallow them. Global monitors get presses on the root window from
// nativeEventFilter() and can only observe.
class QtPointerAndEventMonitors::Filter final : public QObject, public QAbstractNativeEventFilter {
public:
    struct Local {
        std::uint64_t mask;
        std::function<bool(const ports::MonitoredEvent&)> handler;
    };
    struct Global {
        std::uint64_t mask;
        std::function<void(const ports::MonitoredEvent&)> handler;
    };
    std::map<ports::EventMonitorToken, Local> local;
    std::map<ports::EventMonitorToken, Global> global;
    // One counter serves both maps, so a token is in at most one of them and removeMonitor() can
    // try both.
    ports::EventMonitorToken next = 1;

    // Presses meant for other applications reach us only through a pointer
    // grab. It is taken on the root window with owner events on Qt's own
    // connection: presses in our windows are delivered to them as usual, and
    // every other press comes to the root window as a core event, which is
    // ours alone to read. It is held only while a global monitor exists.
    xcb_connection_t* x = nullptr;
    xcb_window_t root = XCB_NONE;
    bool grabbed = false;

    Filter() {
        // Null on platforms other than X11; x then stays null, the grab is never tried and global
        // monitors are not called.
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
            x = x11->connection();
            if (x != nullptr) root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        }
    }

    // Another client holding the pointer refuses the grab: global monitors
    // then stay silent until the next one is added.
    void updateGrab() {
        if (x == nullptr) return;
        if (!global.empty() && !grabbed) {
            auto* reply = xcb_grab_pointer_reply(
                x,
                xcb_grab_pointer(x, 1, root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                nullptr);
            grabbed = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
            std::free(reply);
        } else if (global.empty() && grabbed) {
            xcb_ungrab_pointer(x, XCB_CURRENT_TIME);
            // Ungrabbing has no reply to wait for; unflushed, the pointer could stay grabbed until
            // some later request.
            xcb_flush(x);
            grabbed = false;
        }
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (x == nullptr || eventType != QByteArrayLiteral("xcb_generic_event_t")) return false;
        const auto* generic = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks events another client sent with SendEvent and is not part of the type.
        const auto type = generic->response_type & 0x7f;
        if (type != XCB_BUTTON_PRESS && type != XCB_BUTTON_RELEASE) return false;
        const auto* button = static_cast<const xcb_button_press_event_t*>(message);
        if (button->event != root) return false;
        // Presses and releases share one layout, so the cast above holds for both. A release on
        // the root window ends here because monitors are told of presses only.
        if (type == XCB_BUTTON_RELEASE) return true;
        ports::MonitoredEvent monitored;
        if (button->detail == XCB_BUTTON_INDEX_1) {
            monitored.kind = ports::MonitoredEventKind::leftMouseDown;
        } else if (button->detail == XCB_BUTTON_INDEX_3) {
            monitored.kind = ports::MonitoredEventKind::rightMouseDown;
        } else {
            return true;
        }
        monitored.location = {static_cast<double>(button->root_x), primaryScreenHeight() - button->root_y};
        // A handler may remove itself or others; the copy keeps the iteration intact and the
        // function being run alive.
        auto monitors = global;
        for (auto& [token, monitor] : monitors) {
            if ((monitor.mask & ports::eventMaskBit(monitored.kind)) == 0 || !global.contains(token)) continue;
            monitor.handler(monitored);
        }
        return true;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWindow*>(watched);
        // The filter sits on the application and so sees events for all kinds of objects; counting
        // only those aimed at a QWindow keeps one press from being reported again at other
        // receivers.
        if (window == nullptr || local.empty()) return false;
        ports::MonitoredEvent monitored;
        if (event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                monitored.kind = ports::MonitoredEventKind::leftMouseDown;
            } else if (mouse->button() == Qt::RightButton) {
                monitored.kind = ports::MonitoredEventKind::rightMouseDown;
            } else {
                return false;
            }
            const QPointF at = mouse->globalPosition();
            monitored.location = {at.x(), primaryScreenHeight() - at.y()};
        } else if (event->type() == QEvent::KeyPress) {
            monitored.kind = ports::MonitoredEventKind::keyDown;
            monitored.keyCode = desktopKeyCode(static_cast<QKeyEvent*>(event)->key());
            const QPoint cursor = QCursor::pos();
            monitored.location = {static_cast<double>(cursor.x()), primaryScreenHeight() - cursor.y()};
        } else {
            return false;
        }
        monitored.window = static_cast<ports::WindowNumber>(window->winId());
        auto monitors = local;
        for (auto& [token, monitor] : monitors) {
            if ((monitor.mask & ports::eventMaskBit(monitored.kind)) == 0 || !local.contains(token)) continue;
            // Monitors run in the order they were added. The first that returns true takes the
            // event, and neither later monitors nor the window see it.
            if (monitor.handler(monitored)) return true;
        }
        return false;
    }
};

QtPointerAndEventMonitors::QtPointerAndEventMonitors() : filter_(std::make_unique<Filter>()) {
    qGuiApp->installEventFilter(filter_.get());
    qGuiApp->installNativeEventFilter(filter_.get());
}

QtPointerAndEventMonitors::~QtPointerAndEventMonitors() {
    // Emptying global first makes updateGrab() release the pointer. If the application object is
    // already gone, so is its X connection, and no call may be made on it.
    filter_->global.clear();
    if (qGuiApp != nullptr) {
        filter_->updateGrab();
        qGuiApp->removeNativeEventFilter(filter_.get());
        qGuiApp->removeEventFilter(filter_.get());
    }
}

ports::ScreenPoint QtPointerAndEventMonitors::mouseLocation() const {
    const QPoint cursor = QCursor::pos();
    return {static_cast<double>(cursor.x()), primaryScreenHeight() - cursor.y()};
}

ports::EventMonitorToken QtPointerAndEventMonitors::addLocalMonitor(
    std::uint64_t mask, std::function<bool(const ports::MonitoredEvent&)> handler) {
    auto token = filter_->next++;
    filter_->local.emplace(token, Filter::Local{mask, std::move(handler)});
    return token;
}

ports::EventMonitorToken QtPointerAndEventMonitors::addGlobalMonitor(
    std::uint64_t mask, std::function<void(const ports::MonitoredEvent&)> handler) {
    auto token = filter_->next++;
    // Registered before updateGrab(), which decides by whether the map is empty.
    filter_->global.emplace(token, Filter::Global{mask, std::move(handler)});
    filter_->updateGrab();
    return token;
}

void QtPointerAndEventMonitors::removeMonitor(ports::EventMonitorToken token) {
    filter_->local.erase(token);
    filter_->global.erase(token);
    filter_->updateGrab();
}

// ---------------------------------------------------------------------------
// Announcements

void QtAccessibilityAnnouncer::announce(const std::string& text, const ports::AccessibilityElementReference& element,
                                        int) {
    OverlayWindow* window = server_.window(element.window);
    if (window == nullptr) return;
    // Stored before the event is sent, so whoever reads it in response finds the new text. If the
    // element's window is closed, the earlier text stays.
    last_ = text;
    QAccessibleEvent event(window, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

}  // namespace norvalis::app::qt
