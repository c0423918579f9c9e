#include "detection_workspace_watch.hpp"

#include <utility>

namespace norvalis::app::meeting_detection {

DetectionWorkspaceWatch::DetectionWorkspaceWatch(std::shared_ptr<ports::Workspace> workspace,
                                                 runtime::asio::any_io_executor main)
    : workspace_(std::move(workspace)), main_(std::move(main)) {}

void DetectionWorkspaceWatch::start(std::function<void(Notification)> handler) {
    if (!workspace_) return;
    using W = Notification;
    for (W name :
         {W::applicationDidActivate, W::applicationDidTerminate, W::sessionDidResignActive, W::sessionDidBecomeActive,
          W::systemWillSleep, W::systemDidWake, W::screensDidSleep, W::screensDidWake}) {
        observers_.push_back(workspace_->addObserver(name, main_, [handler, name] { handler(name); }));
    }
}

void DetectionWorkspaceWatch::stop() {
    for (auto token : observers_) {
        if (workspace_) workspace_->removeObserver(token);
    }
    observers_.clear();
}

void DetectionWorkspaceWatch::note(Notification notification) {
    using W = Notification;
    switch (notification) {
        case W::sessionDidResignActive: sessionActive_ = false; break;
        case W::sessionDidBecomeActive: sessionActive_ = true; break;
        case W::systemWillSleep: systemAwake_ = false; break;
        case W::systemDidWake: systemAwake_ = true; break;
        case W::screensDidSleep: screenAwake_ = false; break;
        case W::screensDidWake: screenAwake_ = true; break;
        case W::applicationDidActivate:
        case W::applicationDidTerminate: break;
    }
}

}  // namespace norvalis::app::meeting_detection
