#pragma once

// `norvalis::app::ports::WindowActivation` on X11: the windows are the root window's
// `_NET_CLIENT_LIST`, each window's process its `_NET_WM_PID`. A process's
// identity is its flatpak application id, else its systemd app scope id
// (read from "/proc/<pid>"); its executable name never counts. `activate`
// sends the window manager `_NET_ACTIVE_WINDOW` with source indication 2 for
// the first listed window of the process. Without a display (`display`
// empty, or $DISPLAY unset when none is given) nothing is listed and nothing
// is activated. Main thread only; each call asks the server and waits for
// its answers.

#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/ports/window_activation.hpp"

namespace norvalis::app::linux_workspace {

class LinuxWindowActivation final : public ports::WindowActivation {
public:
    static std::shared_ptr<LinuxWindowActivation> create(std::optional<std::string> display);
    ~LinuxWindowActivation() override;

    std::vector<ports::ActivatableApplication> runningApplications(std::string_view identity) override;
    bool activate(std::int32_t processIdentifier) override;

    struct State;

private:
    explicit LinuxWindowActivation(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace norvalis::app::linux_workspace
