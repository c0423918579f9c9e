#pragma once

// Names of the core's threads: the full name is kept for logs, and the
// operating system gets it without the product prefix, cut to the 15 bytes
// Linux allows. Failing to set the system's name is never an error.

#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "norvalis/support/signal_stack.hpp"

namespace norvalis::support {

// The name the operating system is given for a thread: the product prefix
// ("velmora-norvalis-" or "norvalis-") removed, then cut to the 15 bytes
// Linux allows. The full name stays available for logs.
std::string os_thread_name(std::string_view full_name);

// Names the calling thread. Failing to set the OS name is not an error.
void set_current_thread_name(std::string_view full_name);

// The full name given to the calling thread, or "" when it was never named.
const std::string& current_thread_name();

// Starts a thread that names itself and holds an alternate signal stack
// (signal_stack.hpp) while it runs `body`.
template <class F>
std::thread spawn_named_thread(std::string full_name, F&& body) {
    return std::thread([name = std::move(full_name), fn = std::forward<F>(body)]() mutable {
        const AlternateSignalStack signal_stack;
        set_current_thread_name(name);
        fn();
    });
}

}  // namespace norvalis::support
