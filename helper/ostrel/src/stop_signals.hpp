#pragma once

// The streaming session's orderly stop on SIGTERM and SIGINT. Arming blocks
// both signals in the calling (main) thread, so they are no longer delivered
// by default; a dedicated thread waits for them with a signalfd and runs the
// handler for each one. The signals are never ignored: an ignored signal would
// be discarded before it reached the waiting thread.

#include <functional>
#include <thread>

namespace ostrel {

class StopSignalThread {
public:
    // Arms the watcher; `onSignal` runs on its thread.
    explicit StopSignalThread(std::function<void()> onSignal);
    ~StopSignalThread();

    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;

    // Stops watching and joins the thread; the signals stay blocked. Safe to call again.
    void cancel();

private:
    int signalDescriptor_ = -1;
    int cancelDescriptor_ = -1;
    std::thread thread_;
};

}  // namespace ostrel
