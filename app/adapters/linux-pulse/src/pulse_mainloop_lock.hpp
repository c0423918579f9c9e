#pragma once

// Holds a threaded main loop's lock for a scope: what libpulse's objects of
// that loop are touched with from any thread but the loop's own.

#include <pulse/thread-mainloop.h>

namespace norvalis::app::linux_pulse {

class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace norvalis::app::linux_pulse
