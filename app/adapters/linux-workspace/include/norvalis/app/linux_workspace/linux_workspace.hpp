#pragma once

// The desktop on Linux as `norvalis::app::ports::Workspace` describes it.
//
// - The frontmost application is the process in `_NET_WM_PID` of the window
//   the root window's `_NET_ACTIVE_WINDOW` names (xcb, on the display named
//   by `display`, else $DISPLAY). Without an X11 display (pure Wayland) there
//   is never a frontmost application. A PropertyNotify of
//   `_NET_ACTIVE_WINDOW` is "application did activate".
// - Each process handed out as frontmost is watched through a pidfd while
//   its reader is held; its end is "application did terminate".
// - On the system bus (sd-bus): logind's `PrepareForSleep` true/false is
//   "system will sleep/did wake"; the session's `Active` is "session became
//   active/resigned active"; while its `LockedHint` is true the frontmost
//   application reads as "com.apple.loginwindow" (process 0), and a change
//   of it is an activation. On the session bus, the ScreenSaver's
//   `ActiveChanged` is "screens did sleep/wake", and while it is active the
//   frontmost application reads as "com.apple.ScreenSaver.Engine".
// - The session is `sessionPath` when given, else logind's session of this
//   process (GetSessionByPID), else "/org/freedesktop/login1/session/auto".
//   `create` connects and makes these calls on the caller's thread, each
//   step limited to 2 seconds; a system bus that does not let the
//   connection start, or gives no answer to the session lookup (not even an
//   error), is not used at all (`hasSystemBus` is false).
//
// One thread of its own watches the display, the buses and the pidfds; every
// handler is posted to the queue its observer gave. `frontmostApplication`
// reads what that thread last saw and never waits on the display server.
// Destroying the workspace stops the thread; handlers already posted may
// still run.

#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/ports/workspace.hpp"
#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::linux_workspace {

class LinuxWorkspace final : public ports::Workspace {
public:
    struct Options {
        // The X11 display; none: $DISPLAY; an empty text: no display at all.
        std::optional<std::string> display;
        bool systemBus = true;
        bool sessionBus = true;
        std::optional<std::string> sessionPath;
    };

    static std::shared_ptr<LinuxWorkspace> create(Options options);
    ~LinuxWorkspace() override;

    std::shared_ptr<ports::MeetingApplicationMetadataReading> frontmostApplication() override;
    Token addObserver(ports::WorkspaceNotification name, runtime::asio::any_io_executor queue,
                      std::function<void()> handler) override;
    void removeObserver(Token token) override;

    // What the watching thread has seen so far (for tests and diagnostics).
    bool hasDisplay() const;
    bool hasSystemBus() const;

    struct State;

private:
    explicit LinuxWorkspace(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace norvalis::app::linux_workspace
