/*
 * Watches the kernel's link and address tables over two kinds of netlink socket: one subscribed to
 * change groups, and one used to request table dumps. `start` opens the subscription, takes the
 * first reading on the caller's thread and hands both sockets to a watch. The watch's thread
 * treats notifications only as a signal that something changed; their content is discarded and the
 * answer is worked out afresh from the tables. Readings reach the handler through a shared
 * delivery object on the caller's queue, so the handler does not run on the watch's thread.
 */
#include "norvalis/app/linux_netlink/rtnetlink_path_source.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "norvalis/support/signal_stack.hpp"

namespace norvalis::app::linux_netlink {
namespace {

// Sole owner of a file descriptor, with -1 for none. Move assignment swaps, so the old descriptor
// is closed when the source is destroyed; for a temporary that is the end of the statement.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// Large enough for a page of dump messages; a longer dump comes in several.
constexpr std::size_t receiveBufferSize = 32 * 1024;

// With `groups` 0 the socket carries only requests and their answers; a mask subscribes it to
// those notifications. The port id stays 0, so the kernel picks a unique one and several sockets
// can coexist in the process.
Descriptor openRouteSocket(unsigned groups) {
    Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket) return socket;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Descriptor();
    // A table read never waits long on the kernel.
    const timeval timeout{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
}

// Retries after a signal; other failures are left in errno for the caller to tell apart.
ssize_t receive(int fd, std::array<char, receiveBufferSize>& buffer, int flags) {
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), flags);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Sends one dump request and hands each answer message to `each`; false when
// the request or an answer failed.
template <class Each>
bool dump(int fd, std::uint32_t sequence, std::uint16_t type, unsigned char family, Each each) {
    struct {
        nlmsghdr header;
        union {
            ifinfomsg link;
            ifaddrmsg address;
        } body;
    } request{};
    const std::size_t bodySize = type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg);
    // Covers only the body in use, not the whole union: 16 + 16 = 32 bytes for a link request, 16
    // + 8 = 24 for an address request.
    request.header.nlmsg_len = NLMSG_LENGTH(bodySize);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    if (type == RTM_GETLINK) {
        request.body.link.ifi_family = family;
    } else {
        request.body.address.ifa_family = family;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) <
        0) {
        return false;
    }
    std::array<char, receiveBufferSize> buffer;
    for (;;) {
        const ssize_t got = receive(fd, buffer, 0);
        // Includes the socket's one-second receive timeout, so a missing answer ends the dump as a
        // failure.
        if (got <= 0) return false;
        auto length = static_cast<unsigned>(got);
        // NLMSG_NEXT takes each message's aligned size off `length`, which ends the walk at the
        // end of this datagram; the outer loop then receives the next, until NLMSG_DONE.
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            // Answers to an earlier, abandoned read of this socket.
            if (message->nlmsg_seq != sequence) continue;
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) return false;
            each(message);
        }
    }
}

bool addressCounts(const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWADDR || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
    const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
    if (address->ifa_family != AF_INET && address->ifa_family != AF_INET6) return false;
    if (address->ifa_scope != RT_SCOPE_UNIVERSE && address->ifa_scope != RT_SCOPE_SITE) return false;
    // The header field has only 8 bits; where the kernel sends an IFA_FLAGS attribute, its 32-bit
    // value replaces it.
    std::uint32_t flags = address->ifa_flags;
    auto length = static_cast<unsigned>(IFA_PAYLOAD(message));
    for (auto* attribute = IFA_RTA(address); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFA_FLAGS && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
            std::memcpy(&flags, RTA_DATA(attribute), sizeof flags);
        }
    }
    // For example, 0xC0 (permanent and tentative) masked with 0x48 leaves 0x40, so the address
    // does not count yet; once the flags are 0x80 it does.
    return (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0;
}

// Takes a reading from two dumps on one socket, each with its own sequence number. Not for use by
// two threads at once: `start` reads first, then the reader moves into the watch's thread.
class PathReader {
public:
    std::optional<bool> read() {
        // Opened on first use and again after a failure. A reopened socket belongs to the watch's
        // thread, which inherits the network namespace of the thread that called `start`.
        if (!socket_) socket_ = openRouteSocket(0);
        if (!socket_) return std::nullopt;
        // Links come first because addresses name their link only by index. With loopback at index
        // 1 and a running link at index 2, the set is {2}, so only an address on index 2 makes the
        // path usable.
        std::set<int> usableLinks;
        const bool links = dump(socket_.get(), ++sequence_, RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* message) {
            if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
            const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
            const unsigned flags = link->ifi_flags;
            if ((flags & IFF_LOOPBACK) == 0 && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0) {
                usableLinks.insert(link->ifi_index);
            }
        });
        if (!links) return fail();
        bool usable = false;
        const bool addresses = dump(socket_.get(), ++sequence_, RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr* message) {
            if (!addressCounts(message)) return;
            const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
            if (usableLinks.contains(static_cast<int>(address->ifa_index))) usable = true;
        });
        if (!addresses) return fail();
        // False is a real reading, "no usable path"; a failed read is the empty optional instead.
        return usable;
    }

private:
    // A read that failed half-way may leave answers in the socket: the next
    // read starts on a fresh one.
    std::optional<bool> fail() {
        socket_ = Descriptor();
        return std::nullopt;
    }

    Descriptor socket_;
    std::uint32_t sequence_ = 0;
};

// Held by the watch and by each posted report, so a report still queued after the watch is gone
// finds the handler and the stop flag alive.
struct Delivery {
    runtime::asio::any_io_executor queue;
    ports::NetworkPathSource::ChangeHandler handler;
    std::atomic<bool> stopped{false};

    void post(bool usable, const std::shared_ptr<Delivery>& self) {
        boost::asio::post(queue, [self, usable] {
            // Checked when the report runs, not when it is posted, which is what drops reports
            // still queued at the stop.
            if (!self->stopped.load(std::memory_order_acquire)) self->handler(usable);
        });
    }
};

class RtnetlinkPathWatch final : public ports::NetworkPathWatch {
public:
    RtnetlinkPathWatch(Descriptor events, Descriptor stop, PathReader reader, bool initial,
                       std::shared_ptr<Delivery> delivery)
        : events_(std::move(events)), stop_(std::move(stop)), delivery_(std::move(delivery)) {
        // Posted before the thread exists, so the initial reading is queued ahead of any change.
        delivery_->post(initial, delivery_);
        thread_ = std::thread([this, reader = std::move(reader), initial]() mutable {
            const norvalis::support::AlternateSignalStack signalStack;
            watch(reader, initial);
        });
    }

    ~RtnetlinkPathWatch() override {
        // Set before the wake-up and the join, so a report the thread posts while it is finishing
        // is dropped as well.
        delivery_->stopped.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        // Nothing reads the event back, so it stays readable and the stop is seen even if the
        // thread is busy reading tables now.
        [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
        // The thread uses the descriptors and `delivery_`, so it must end before they are
        // destroyed.
        thread_.join();
    }

private:
    // `last` is the reading last posted. After true, a link that drops and recovers within one
    // batch reads true again and posts nothing; a later false is posted.
    void watch(PathReader& reader, bool last) {
        std::array<char, receiveBufferSize> buffer;
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{events_.get(), POLLIN, 0}, pollfd{stop_.get(), POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            // Drain the whole batch (or learn it overflowed) before reading
            // the tables once for it.
            bool changed = false;
            for (;;) {
                const ssize_t got = receive(events_.get(), buffer, MSG_DONTWAIT);
                if (got > 0) {
                    changed = true;
                    continue;
                }
                // The kernel dropped notifications because the buffer was full. The socket still
                // works, and the lost content does not matter as the tables are read anyway.
                if (got < 0 && errno == ENOBUFS) {
                    changed = true;
                    continue;
                }
                break;
            }
            if (!changed) continue;
            const auto reading = reader.read();
            // A failed read leaves `last` alone, so the next successful one is still compared with
            // what the handler was told.
            if (!reading || *reading == last) continue;
            last = *reading;
            delivery_->post(last, delivery_);
        }
    }

    Descriptor events_;
    Descriptor stop_;
    std::shared_ptr<Delivery> delivery_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<ports::NetworkPathWatch> RtnetlinkPathSource::start(runtime::asio::any_io_executor queue,
                                                                    ChangeHandler onChange) {
    Descriptor events = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (!events) return nullptr;
    // Made before the thread starts, because the destructor has no other way to wake a poll that
    // has no timeout.
    Descriptor stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return nullptr;
    PathReader reader;
    const auto initial = reader.read();
    if (!initial) return nullptr;
    auto delivery = std::make_shared<Delivery>();
    delivery->queue = std::move(queue);
    delivery->handler = std::move(onChange);
    // The one initial value serves both as the first report and as the thread's starting point for
    // comparison.
    return std::make_unique<RtnetlinkPathWatch>(std::move(events), std::move(stop), std::move(reader), *initial,
                                                std::move(delivery));
}

}  // namespace norvalis::app::linux_netlink
