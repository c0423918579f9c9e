#include "display_mode.hpp"

#if defined(NORVALIS_MAIN_WITH_DISPLAY)

#include <QAccessible>
#include <QApplication>

#include <boost/asio/post.hpp>

#include "norvalis/app/qt/lifecycle_dialogs.hpp"
#include "norvalis/app/qt/main_executor.hpp"
#include "norvalis/app/qt/overlay_desktop.hpp"
#include "norvalis/app/qt/text_measurer.hpp"

namespace norvalis::app::main {

namespace {

namespace qt = qt;

// An application without a main window: the dialogs raise themselves, there
// is nothing else to bring forward.
class QtAccessoryShell final : public ports::AppShell {
public:
    bool hasApplication() const override { return true; }
    void activate() override {}
};

lifecycle::CaptureAppOverlayDesktop qtOverlayDesktop(ports::Clock& clock, boost::asio::any_io_executor main) {
    lifecycle::CaptureAppOverlayDesktop desktop;
    auto measurer = std::make_shared<qt::QtTextMeasurer>();
    // Each adapter keeps what it refers to alive until it is gone itself.
    std::shared_ptr<qt::QtOverlayWindowServer> server(new qt::QtOverlayWindowServer(clock, *measurer, main),
                                                      [measurer](qt::QtOverlayWindowServer* made) { delete made; });
    desktop.announcer = std::shared_ptr<qt::QtAccessibilityAnnouncer>(
        new qt::QtAccessibilityAnnouncer(*server), [server](qt::QtAccessibilityAnnouncer* made) { delete made; });
    desktop.measurer = measurer;
    desktop.windowServer = server;
    desktop.screens = std::make_shared<qt::QtScreenEnvironment>();
    desktop.workspaceNotifications = std::make_shared<qt::QtWorkspaceNotifications>(main);
    desktop.pointer = std::make_shared<qt::QtPointerAndEventMonitors>();
    desktop.applicationVisibility = std::make_shared<qt::QtApplicationVisibility>();
    const std::weak_ptr<qt::QtOverlayWindowServer> weak = server;
    desktop.display = [weak](ports::OverlayPanel& panel, const view_kit::HostingView::Root& root) {
        if (auto current = weak.lock()) current->setContent(panel.windowNumber(), root);
    };
    desktop.renderedTree = [weak](ports::WindowNumber number) -> const view_kit::ViewNode* {
        const auto current = weak.lock();
        auto* window = current ? current->window(number) : nullptr;
        return window == nullptr ? nullptr : &window->host().tree();
    };
    return desktop;
}

class QtDisplay final : public VelmoraNorvalisDisplay {
public:
    QtDisplay(int& argc, char** argv) : application_(argc, argv) {
        QApplication::setQuitOnLastWindowClosed(false);
        // Qt's accessibility bridge connects to the session bus, which with
        // no bus in the environment means forking a process that looks the
        // display's bus up (or starts one). Asked for here, that fork happens
        // before the program's own threads start, instead of at the event
        // loop's first run beside them: a forked child may need an allocator
        // lock that another thread held at the fork, and not every allocator
        // (the sanitizers' among them) hands its locks on safely.
        (void)QAccessible::isActive();
        loop_ = std::make_unique<qt::QtMainLoop>();
    }
    ~QtDisplay() override { loop_.reset(); }

    boost::asio::any_io_executor main() override { return loop_->executor(); }
    lifecycle::CaptureAppDelegateViews views() override {
        lifecycle::CaptureAppDelegateViews views;
        views.makeOverlayDesktop = qtOverlayDesktop;
        views.permissionsWindow = qt::makePermissionsWindow;
        views.storageRecoveryAlert = qt::makeStorageRecoveryAlert;
        return views;
    }
    std::shared_ptr<ports::AppShell> shell() override { return std::make_shared<QtAccessoryShell>(); }
    std::shared_ptr<ports::AlertPresenter> alerts() override { return qt::makeAlertPresenter(); }
    std::function<bool()> systemReducesMotion() override {
        return [] { return !QApplication::isEffectEnabled(Qt::UI_General); };
    }
    void run() override { QApplication::exec(); }
    void quit() override {
        boost::asio::post(loop_->executor(), [] { QCoreApplication::quit(); });
    }

private:
    QApplication application_;
    std::unique_ptr<qt::QtMainLoop> loop_;
};

}  // namespace

std::unique_ptr<VelmoraNorvalisDisplay> VelmoraNorvalisDisplay::open(int& argc, char** argv) {
    return std::make_unique<QtDisplay>(argc, argv);
}

}  // namespace norvalis::app::main
#else

namespace norvalis::app::main {

std::unique_ptr<VelmoraNorvalisDisplay> VelmoraNorvalisDisplay::open(int&, char**) { return nullptr; }

}  // namespace norvalis::app::main
#endif
