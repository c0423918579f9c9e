#pragma once

// Wakes the uploads when the machine comes back: after a resume from sleep
// and after the network returns.
//
// `UploadWakeRecovery` calls `wakeUploads` (the delegate passes the capture
// service's `wakeAllUploads`) on the main executor
//   - for each "system did wake" of the workspace (logind's
//     `PrepareForSleep(false)` on Linux), and
//   - each time the network path source reports a usable path after it had
//     reported none. The first reading only sets the state: a path that is
//     there at start wakes nothing, a start without one wakes once it comes.
//
// `start()` begins both watches (a second call does nothing); `stop()` ends
// them, and no call of `wakeUploads` begins after it returns on the main
// executor. Either source may be null: that kind of recovery is then not
// watched. A source that cannot be watched (the network path source answers
// none) leaves the other working. Destroying the object stops it.
//
// Threads: construct, start, stop and destroy on the main executor; the
// callback runs there too.

#include <functional>
#include <memory>

#include "norvalis/app/ports/network_path.hpp"
#include "norvalis/app/ports/workspace.hpp"
#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::lifecycle {

class UploadWakeRecovery {
public:
    using WakeUploads = std::function<void()>;

    UploadWakeRecovery(runtime::asio::any_io_executor main, std::shared_ptr<ports::Workspace> workspace,
                       std::shared_ptr<ports::NetworkPathSource> networkPath, WakeUploads wakeUploads);
    ~UploadWakeRecovery();
    UploadWakeRecovery(const UploadWakeRecovery&) = delete;
    UploadWakeRecovery& operator=(const UploadWakeRecovery&) = delete;

    void start();
    void stop();

    // Whether the network path source is being watched (it may refuse).
    bool watchesNetworkPath() const noexcept;

    struct State;

private:
    runtime::asio::any_io_executor main_;
    std::shared_ptr<ports::Workspace> workspace_;
    std::shared_ptr<ports::NetworkPathSource> networkPath_;
    std::shared_ptr<State> state_;
};

}  // namespace norvalis::app::lifecycle
