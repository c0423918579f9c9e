#pragma once

// Modal alerts and bringing the application to the front.
//
// `AlertPresenter::present(alert)` shows one alert and answers the button
// pressed: 1000 for the first button, 1001 for the second, 1002 and on for
// any further one. It runs on the main executor; the caller keeps `alert`
// alive until the answer arrives and holds no lock across the wait.
//
// `AppShell::hasApplication()` is false when the process runs without a user
// interface (headless), where nothing can be shown; `activate()` brings the
// application in front of other applications, even while another one is
// active.
//
// The Qt adapter shows a message box with `open()`; tests use
// `norvalis::app::fakes::FakeAlertPresenter` and `norvalis::app::fakes::FakeAppShell`.

#include <string>
#include <vector>

#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::ports {

struct Alert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // in order; the first answers 1000
    friend bool operator==(const Alert&, const Alert&) = default;
};

inline constexpr int alertFirstButtonReturn = 1000;
inline constexpr int alertSecondButtonReturn = 1001;

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual runtime::Async<int> present(const Alert& alert) = 0;
};

class AppShell {
public:
    virtual ~AppShell() = default;
    virtual bool hasApplication() const = 0;
    virtual void activate() = 0;
};

}  // namespace norvalis::app::ports
