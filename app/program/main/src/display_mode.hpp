#pragma once

// The program's display mode: the Qt application the overlay and the two
// dialogs live in, its event loop as the main executor, and the views it
// gives the delegate.
//
// `VelmoraNorvalisDisplay::open` makes the QApplication (closing the last
// window never quits it; it makes no main window, so it has no taskbar
// entry) and the `QtMainLoop` on the calling thread, which must be the
// process's main thread. It answers none in a build without the display
// toolkit. `run` runs Qt's event loop until `quit` (any thread). `alerts`
// are message boxes; `systemReducesMotion` is true while the desktop has
// its general interface animations switched off (the platform theme's
// setting, GNOME's "reduce animation" among them).

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/lifecycle/capture_app_delegate.hpp"
#include "norvalis/app/ports/alerts.hpp"

namespace norvalis::app::main {

class VelmoraNorvalisDisplay {
public:
    static std::unique_ptr<VelmoraNorvalisDisplay> open(int& argc, char** argv);

    virtual ~VelmoraNorvalisDisplay() = default;
    virtual boost::asio::any_io_executor main() = 0;
    virtual lifecycle::CaptureAppDelegateViews views() = 0;
    virtual std::shared_ptr<ports::AppShell> shell() = 0;
    virtual std::shared_ptr<ports::AlertPresenter> alerts() = 0;
    virtual std::function<bool()> systemReducesMotion() = 0;
    virtual void run() = 0;
    virtual void quit() = 0;
};

}  // namespace norvalis::app::main