#pragma once

// The detector's watch on the workspace: the notifications it follows from
// the first scope on, and what they say about the session, the screens and
// the system (detection looks at the frontmost application only while all
// three are awake).

#include <functional>
#include <memory>
#include <vector>

#include "norvalis/app/ports/workspace.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::meeting_detection {

class DetectionWorkspaceWatch {
public:
    using Notification = ports::WorkspaceNotification;

    DetectionWorkspaceWatch(std::shared_ptr<ports::Workspace> workspace, runtime::asio::any_io_executor main);
    DetectionWorkspaceWatch(const DetectionWorkspaceWatch&) = delete;
    DetectionWorkspaceWatch& operator=(const DetectionWorkspaceWatch&) = delete;

    bool watching() const noexcept { return !observers_.empty(); }
    bool awake() const noexcept { return sessionActive_ && screenAwake_ && systemAwake_; }
    // Observes every notification the detector follows, handing each to
    // `handler` on the main executor.
    void start(std::function<void(Notification)> handler);
    void stop();
    // Takes what the notification says about the session, screens, system.
    void note(Notification notification);

private:
    std::shared_ptr<ports::Workspace> workspace_;
    runtime::asio::any_io_executor main_;
    std::vector<ports::Workspace::Token> observers_;
    bool sessionActive_ = true;
    bool screenAwake_ = true;
    bool systemAwake_ = true;
};

}  // namespace norvalis::app::meeting_detection
