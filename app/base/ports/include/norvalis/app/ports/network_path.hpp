#pragma once

// Whether the machine has a usable network path, as the uploads care about
// it: some interface other than loopback that is up, has its carrier and
// holds an address beyond link-local.
//
// `start(queue, onChange)` begins watching: it posts `onChange(usable)` to
// `queue` once with the reading at that moment and then once for each change
// of it (a report equal to the last one is not repeated), until the watch is
// destroyed. Destroying the watch stops the reports; one already posted may
// still run. `start` answers none when the path cannot be watched at all
// (the platform refused the socket); nothing is ever posted then.
//
// The Linux adapter is `norvalis::app::linux_netlink::RtnetlinkPathSource`
// (app/adapters/linux-netlink: links and addresses over rtnetlink).

#include <functional>
#include <memory>

#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::ports {

class NetworkPathWatch {
public:
    virtual ~NetworkPathWatch() = default;
};

class NetworkPathSource {
public:
    using ChangeHandler = std::function<void(bool usable)>;

    virtual ~NetworkPathSource() = default;

    virtual std::unique_ptr<NetworkPathWatch> start(runtime::asio::any_io_executor queue, ChangeHandler onChange) = 0;
};

}  // namespace norvalis::app::ports
