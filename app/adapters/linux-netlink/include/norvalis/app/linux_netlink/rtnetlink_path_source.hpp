#pragma once

// The network path on Linux as `norvalis::app::ports::NetworkPathSource` describes it, from
// the kernel's tables over rtnetlink (in the network namespace of the thread
// that calls `start`).
//
// A path is usable while some link that is not loopback is up and running
// (IFF_UP and IFF_RUNNING: administratively up with its carrier) and holds
// an address of global or site scope that is neither tentative nor failed
// duplicate detection. Link-local and host addresses do not count.
//
// `start` subscribes to link and address changes first and then reads both
// tables, so no change between the two is missed; that first reading is
// posted at once. Each batch of change notifications (or a lost batch: the
// socket's buffer overflowed) makes it read the tables again and post the
// reading when it differs from the last posted. A table read that fails
// posts nothing. `start` answers none when the subscription or the first
// read fails.
//
// Each watch has one thread of its own, blocked in poll(2) on its socket and
// a stop event; destroying the watch stops and joins it, and reports posted
// before that are dropped when they run.

#include <memory>

#include "norvalis/app/ports/network_path.hpp"
#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::linux_netlink {

class RtnetlinkPathSource final : public ports::NetworkPathSource {
public:
    std::unique_ptr<ports::NetworkPathWatch> start(runtime::asio::any_io_executor queue,
                                                   ChangeHandler onChange) override;
};

}  // namespace norvalis::app::linux_netlink
