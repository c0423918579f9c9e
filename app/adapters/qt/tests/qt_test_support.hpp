#pragma once

// What the Qt tests share: one QApplication per test process, on the X
// server of the Xvfb peer when the test runs with it (its display is read
// from NORVALIS_XVFB_DISPLAY_FILE), else on the `offscreen` platform; the
// main loop and executor; pumping events (qt_application.hpp); and pixel
// goldens.
//
// Goldens are PNGs in tests/data, the window's pixels composited over black
// at one device pixel per point. A comparison allows 2 levels per channel
// and skips the 1-pixel band around every edge of the golden (where
// antialiasing differs between platforms); a failed one writes the actual
// image beside the build's test log. NORVALIS_UPDATE_GOLDENS=1 writes the
// golden instead.
//
// `OverlayAdapters`: the overlay's Qt adapters, built together for the
// tests that run the overlay's presenters and menus on them.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QThread>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/overlay/overlay_panel_presenter.hpp"
#include "norvalis/app/qt/main_executor.hpp"
#include "norvalis/app/qt/overlay_desktop.hpp"
#include "norvalis/app/qt/overlay_window.hpp"
#include "norvalis/app/qt/text_measurer.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/app/view_kit/animation_port.hpp"
#include "norvalis/support/testing/tree_path.hpp"
#include "qt_application.hpp"

namespace qt_test {

inline QImage overBlack(const QImage& image) {
    QImage result(image.size(), QImage::Format_RGB32);
    result.fill(Qt::black);
    QPainter painter(&result);
    painter.drawImage(0, 0, image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    return result;
}

// The window's pixels as shown: on X11 what the server holds at its place
// (the root is black around a masked window), offscreen its backing store.
inline QImage shownPixels(QWindow& window) {
    QScreen* screen = window.screen();
    QPixmap pixmap = onX11() ? screen->grabWindow(0, window.x(), window.y(), window.width(), window.height())
                             : screen->grabWindow(window.winId());
    QImage image = pixmap.toImage();
    image.setDevicePixelRatio(1);
    return overBlack(image);
}

inline std::string goldenDifference(const QImage& actual, const QImage& golden) {
    if (actual.size() != golden.size()) {
        return "size " + std::to_string(actual.width()) + "x" + std::to_string(actual.height()) + ", golden " +
               std::to_string(golden.width()) + "x" + std::to_string(golden.height());
    }
    const auto edge = [&](int x, int y) {
        const QRgb centre = golden.pixel(x, y);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = x + dx, ny = y + dy;
                if (nx >= 0 && ny >= 0 && nx < golden.width() && ny < golden.height() &&
                    golden.pixel(nx, ny) != centre) {
                    return true;
                }
            }
        }
        return false;
    };
    for (int y = 0; y < golden.height(); ++y) {
        for (int x = 0; x < golden.width(); ++x) {
            if (edge(x, y)) {
                continue;
            }
            const QRgb a = actual.pixel(x, y), g = golden.pixel(x, y);
            if (std::abs(qRed(a) - qRed(g)) > 2 || std::abs(qGreen(a) - qGreen(g)) > 2 ||
                std::abs(qBlue(a) - qBlue(g)) > 2) {
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
            }
        }
    }
    return {};
}

// Shows `window`, waits for its pixels and compares them with the golden
// `name`.png.
inline void expectMatchesGolden(QWindow& window, const std::string& name) {
    const std::string goldenPath = norvalis::support::testing::tree_path(NORVALIS_TEST_DATA_DIR) + "/" + name + ".png";
    if (std::getenv("NORVALIS_UPDATE_GOLDENS") != nullptr) {
        ASSERT_TRUE(pumpUntil([&] { return window.isExposed(); }));
        pumpUntil([] { return false; }, 300);
        ASSERT_TRUE(shownPixels(window).save(QString::fromStdString(goldenPath)));
        return;
    }
    const QImage golden = QImage(QString::fromStdString(goldenPath)).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(golden.isNull()) << goldenPath;
    QImage actual;
    std::string difference = "not shown";
    pumpUntil([&] {
        if (!window.isExposed()) {
            return false;
        }
        actual = shownPixels(window);
        difference = goldenDifference(actual, golden);
        return difference.empty();
    });
    if (!difference.empty()) {
        const std::string written = norvalis::support::testing::tree_path(NORVALIS_TEST_LOG_DIR) + "/" + name + "-" +
                                    application().platformName().toStdString() + "-actual.png";
        actual.save(QString::fromStdString(written));
        ADD_FAILURE() << name << " differs from its golden (" << difference << "); actual image: " << written;
    }
}

// The overlay's Qt adapters on a virtual clock and the main loop's executor,
// and a one-thread pool for the platform hooks' blocking work. The
// executor comes first: taking it makes the application the others need.
struct OverlayAdapters {
    norvalis::app::qt::QtMainExecutor main = mainLoop().executor();
    norvalis::app::testing::VirtualClock clock;
    norvalis::app::qt::QtTextMeasurer measurer;
    norvalis::app::qt::QtOverlayWindowServer server{clock, measurer, main};
    norvalis::app::qt::QtScreenEnvironment screens;
    norvalis::app::qt::QtWorkspaceNotifications notifications{main};
    norvalis::app::qt::QtPointerAndEventMonitors pointer;
    norvalis::app::qt::QtAccessibilityAnnouncer announcer{server};
    norvalis::app::qt::QtApplicationVisibility visibility;
    norvalis::app::view_kit::ClockAnimationPort animations{clock, main};
    boost::asio::thread_pool pool{1};

    // A task's blocking step on the pool resumes the task on the main loop,
    // holding an executor of the pool: the pool must outlive that
    // resumption, or the next test's pump runs it against a freed pool.
    ~OverlayAdapters() {
        pool.join();
        pump();
    }

    // A panel presenter's dependencies on these adapters, logging to `log`,
    // its content drawn by the window server; the rest stays the default.
    norvalis::app::overlay::SharedMacRecordingOverlayPresenter::Dependencies presenterDependencies(
        norvalis::app::observability::Logger& log) {
        using namespace norvalis::app;
        overlay::SharedMacRecordingOverlayPresenter::Dependencies deps;
        deps.mainExecutor = main;
        deps.windowServer = &server;
        deps.animations = &animations;
        deps.clock = &clock;
        deps.measurer = &measurer;
        deps.logger = &log;
        deps.applicationNotifications = &notifications;
        deps.workspaceNotifications = &notifications;
        deps.applicationVisibility = overlay::SharedRecordingOverlayApplicationVisibility::defaults(visibility);
        deps.screenEnvironment = overlay::SharedRecordingOverlayScreenEnvironment::system(screens);
        deps.hooks =
            overlay::SharedRecordingOverlayPlatformHooks::defaults(server, pointer, announcer, pool.get_executor());
        deps.display = [this](norvalis::app::ports::OverlayPanel& panel, const view_kit::HostingView::Root& root) {
            server.setContent(panel.windowNumber(), root);
        };
        return deps;
    }
};

}  // namespace qt_test
