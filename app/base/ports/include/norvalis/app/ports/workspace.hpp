#pragma once

// The desktop around the application as meeting detection follows it: which
// application is in front, and the notifications that make it look again.
//
// `frontmostApplication()` answers a reader of the application in front, or
// none when there is none or it cannot be told (no X11 display, a window
// without a process). While the session is locked the answer is the reader of
// "com.apple.loginwindow", while the screen saver runs the reader of
// "com.apple.ScreenSaver.Engine", both with process identifier 0: detection's
// rules already know both as "not an application to follow". Called on the
// main thread; it never waits on the display server.
//
// `addObserver(name, queue, handler)` calls `handler` on `queue` for each
// `name` notification from then on, until `removeObserver(token)`; a handler
// already posted may still run. Tokens are never 0 and never reused.
// Notifications:
//   - applicationDidActivate: another window became the active one;
//   - applicationDidTerminate: a process that was in front while the reader
//     handed out for it is still held has ended;
//   - sessionDidResignActive / sessionDidBecomeActive: the user's session
//     stopped or started being the active one;
//   - systemWillSleep / systemDidWake: the machine suspends or resumed;
//   - screensDidSleep / screensDidWake: the screen saver started or ended.
//
// The Linux adapter is `norvalis::app::linux_workspace::LinuxWorkspace` (app/adapters/linux-
// workspace: xcb's _NET_ACTIVE_WINDOW and _NET_WM_PID, pidfds, logind and the
// ScreenSaver over sd-bus); tests use `norvalis::app::fakes::FakeWorkspace`.

#include <cstdint>
#include <functional>
#include <memory>

#include "norvalis/app/ports/meeting_application.hpp"
#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::ports {

enum class WorkspaceNotification {
    applicationDidActivate,
    applicationDidTerminate,
    sessionDidResignActive,
    sessionDidBecomeActive,
    systemWillSleep,
    systemDidWake,
    screensDidSleep,
    screensDidWake,
};

class Workspace {
public:
    using Token = std::uint64_t;

    virtual ~Workspace() = default;

    virtual std::shared_ptr<MeetingApplicationMetadataReading> frontmostApplication() = 0;
    virtual Token addObserver(WorkspaceNotification name, runtime::asio::any_io_executor queue,
                              std::function<void()> handler) = 0;
    virtual void removeObserver(Token token) = 0;
};

}  // namespace norvalis::app::ports
