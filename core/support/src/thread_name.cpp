/*
 * Keeps a thread's full name in thread-local storage and hands the system a shortened one, so
 * current_thread_name returns what the calling thread itself set, or an empty string before that.
 */
#include "norvalis/support/thread_name.hpp"

#include <pthread.h>

namespace norvalis::support {
namespace {

// Linux allows 16 bytes including the terminating null and refuses a longer name instead of
// cutting it.
constexpr std::size_t kOsNameLimit = 15;
thread_local std::string t_full_name;

}  // namespace

std::string os_thread_name(std::string_view full_name) {
    // The common prefix goes first to leave room for the telling part:
    // "norvalis-audio-capture-worker" becomes "audio-capture-w".
    for (std::string_view prefix : {std::string_view("velmora-norvalis-"), std::string_view("norvalis-")}) {
        if (full_name.starts_with(prefix)) {
            full_name.remove_prefix(prefix.size());
            break;
        }
    }
    return std::string(full_name.substr(0, kOsNameLimit));
}

void set_current_thread_name(std::string_view full_name) {
    t_full_name = std::string(full_name);
    const std::string os_name = os_thread_name(full_name);
    (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_full_name; }

}  // namespace norvalis::support
