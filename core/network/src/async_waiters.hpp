#pragma once

// Tasks that wait for something another thread announces. Each wait
// registers a one-shot channel; `release_all`, from any thread, completes
// every wait registered so far. The announced condition itself is the
// caller's (a flag, a queue): it is set before `release_all`, and a wait
// first asks `ready` under the waiters' lock, so that an announcement made
// between the caller's own check and the registration is never lost.
//
// A wait ends without an error when the awaiting task is cancelled (for
// instance by losing an `||` race).

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "runtime.hpp"

namespace norvalis::network {

class AsyncWaiters {
public:
    // Returns at once when `ready()` holds; otherwise at the next release.
    asio::awaitable<void> wait_unless(std::function<bool()> ready);
    void release_all();

private:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    std::mutex mutex_;
    std::vector<std::shared_ptr<Channel>> waiting_;
};

}  // namespace norvalis::network
