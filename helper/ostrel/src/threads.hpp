#pragma once

// Threads of the helper. Every thread besides the main one runs with SIGTERM
// and SIGINT blocked, so that those signals reach either the default action
// (before the streaming session arms its stop) or the session's signal thread,
// never a worker.

#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>
#include <utility>

namespace ostrel {

inline sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Runs `start` (which creates threads) with the stop signals blocked in the
// calling thread, so the new threads inherit the blocked mask; the caller's
// mask is restored afterwards.
template <class Start>
decltype(auto) withStopSignalsBlocked(Start&& start) {
    const sigset_t blocked = stopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::forward<Start>(start)();
}

// Linux allows 15 bytes for a thread name; a failure to set it is ignored.
inline void nameCurrentThread(const std::string& name) {
    std::string shortName = name;
    for (const char* prefix : {"velmora-norvalis-", "norvalis-"}) {
        const std::string p(prefix);
        if (shortName.rfind(p, 0) == 0) {
            shortName.erase(0, p.size());
            break;
        }
    }
    if (shortName.size() > 15) shortName.resize(15);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace ostrel
