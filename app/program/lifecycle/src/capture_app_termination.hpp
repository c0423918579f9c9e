#pragma once

// The delegate's termination: every way out of the process ends here (see
// `CaptureAppDelegate::requestTermination` for the order). It reads and
// stops what the delegate's objects hold, and owns only its own progress.
// Private to the lifecycle module.

#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/lifecycle/capture_app_delegate.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::lifecycle {

class CaptureAppTermination {
public:
    // `startupFailurePath` is the delegate's: true while the start-up failure
    // path runs, when a termination is refused. The environment's records,
    // the objects and the flag outlive this part (the delegate owns them all).
    CaptureAppTermination(const CaptureAppExecutors& executors, const CaptureAppPlatform& platform,
                          const CaptureAppMainLoop& mainLoop, CaptureAppDelegateObjects& objects,
                          const bool& startupFailurePath);
    CaptureAppTermination(const CaptureAppTermination&) = delete;
    CaptureAppTermination& operator=(const CaptureAppTermination&) = delete;

    // `owner` keeps the delegate (and with it this part) alive while the work
    // spawned here runs; none when the delegate is not shared.
    CaptureAppTerminationReply request(std::shared_ptr<const void> owner);
    void handleSignal(std::shared_ptr<const void> owner);

    bool began() const noexcept { return began_; }
    std::optional<CaptureAppTerminationKind> ended() const noexcept { return ended_; }

    // Also the start-up failure path's: what would reach the user stops, and
    // the pending writes reach their stores.
    void stopPresenters();
    runtime::Async<void> flushPendingWrites(std::shared_ptr<const void> owner);

private:
    void cancelBackgroundTasks();
    bool hasPendingWrites() const;
    runtime::Async<void> quitAfterFlushing(std::shared_ptr<const void> owner);
    runtime::Async<void> runGraceful(std::shared_ptr<const void> owner);
    runtime::Async<void> runDeadline(std::shared_ptr<const void> owner);
    void force(std::shared_ptr<const void> owner);
    runtime::Async<void> runForced(std::shared_ptr<const void> owner);
    runtime::Async<void> finish(std::shared_ptr<const void> owner, CaptureAppTerminationKind kind);
    runtime::Async<void> runFencedSignal(std::shared_ptr<const void> owner, std::string admission);

    const CaptureAppExecutors& executors_;
    // The clock the deadline runs on.
    const CaptureAppPlatform& platform_;
    const CaptureAppMainLoop& mainLoop_;
    CaptureAppDelegateObjects& objects_;
    const bool& startupFailurePath_;
    bool began_ = false;
    bool forcing_ = false;
    bool signalAdmissionPending_ = false;
    std::optional<CaptureAppTerminationKind> ended_;
};

}  // namespace norvalis::app::lifecycle
