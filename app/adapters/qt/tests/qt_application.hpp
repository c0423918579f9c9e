#pragma once

// The test process's one QApplication (a widgets application, for the
// dialogs), on the X server of the Xvfb peer when the test runs with it (its
// display is read from NORVALIS_XVFB_DISPLAY_FILE), else on the `offscreen`
// platform; the main loop and executor; pumping events. Apart from
// qt_test_support.hpp for the tests that must not see the overlay's headers.

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "norvalis/app/qt/main_executor.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace qt_test {

inline std::string xvfbDisplay() {
    const char* file = std::getenv("NORVALIS_XVFB_DISPLAY_FILE");
    if (file == nullptr) {
        return {};
    }
    std::ifstream in(file);
    std::string display;
    std::getline(in, display);
    return display;
}

inline QGuiApplication& application() {
    static QGuiApplication* app = [] {
        const std::string display = xvfbDisplay();
        if (display.empty()) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        } else {
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            setenv("DISPLAY", display.c_str(), 1);
            // Shared memory with the server may be refused in a sandbox; the wire always works.
            setenv("QT_X11_NO_MITSHM", "1", 1);
        }
        setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
        unsetenv("QT_SCALE_FACTOR");
        static int argc = 1;
        static char name[] = "app-qt-tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

inline bool onX11() { return application().platformName() == QStringLiteral("xcb"); }

inline norvalis::app::qt::QtMainLoop& mainLoop() {
    application();
    static auto* loop = new norvalis::app::qt::QtMainLoop();
    return *loop;
}

// Runs the event loop's pending work, including work posted while it runs.
inline void pump() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// Pumps until `done` or `limitMs` of wall time passed; answers `done()`.
inline bool pumpUntil(const std::function<bool()>& done, int limitMs = 5000) {
    return norvalis::support::testing::eventually(
        [&] {
            if (done()) return true;
            pump();
            return done();
        },
        std::chrono::milliseconds(limitMs), std::chrono::milliseconds(5));
}

}  // namespace qt_test
