#pragma once

// An alternate signal stack for the calling thread, for as long as the object
// lives. A fatal-signal handler installed with SA_ONSTACK (the crash
// reporter's) runs on it, so that a thread that overflowed its own stack
// still gets its crash recorded: without one the kernel cannot deliver the
// signal and the process just ends.
//
// Every thread that `spawn_named_thread` starts holds one for its whole run;
// a thread started any other way makes one first thing. The stack is 64 KiB
// of its own mapping below a guard page; the destructor puts back whatever
// stack the thread had before (a sanitizer's, say) and unmaps its own.
// Failing to map or install it never fails the thread: it then runs without.

#include <signal.h>

#include <cstddef>

namespace norvalis::support {

class AlternateSignalStack {
public:
    AlternateSignalStack() noexcept;
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

    bool installed() const noexcept { return mapping_ != nullptr; }

private:
    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    stack_t previous_{};
};

}  // namespace norvalis::support
