#include "norvalis/app/support/path_change_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "paths.hpp"

namespace norvalis::app::support::norvalis_private_filesystem {

namespace {

// An ancestor counts only for itself: its attributes, its deletion or move.
// The entry that leads on down the path is the next directory, watched in
// turn, so that it cannot be replaced (removed, moved away, renamed over)
// without its own watch saying so. Entries coming and going beside it are
// not even queued: a busy parent such as /tmp costs nothing.
constexpr std::uint32_t kAncestorMask = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The final directory's chosen entries are read, so their identity (created,
// deleted, moved) and contents count too. Every write is a modification; a
// close after writing is not watched, since a file merely opened for writing
// (a lock file) is closed that way too.
constexpr std::uint32_t kFinalMask = kAncestorMask | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY;
// Events about the watched directory itself, or about the whole queue.
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

}  // namespace

PathChangeWatch PathChangeWatch::arm(std::string_view directory, std::vector<std::string> entries) {
    PathChangeWatch watch;
    if (directory.empty() || directory.front() != '/') return watch;
    watch.entries_ = std::move(entries);
    watch.inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    watch.mounts_ = UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!watch.inotify_ || !watch.mounts_) return watch;
    // Taking the mount table's first change notice now, so that only later
    // mounts count.
    pollfd mounts{watch.mounts_.get(), POLLPRI, 0};
    (void)::poll(&mounts, 1, 0);
    watch.ready_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!watch.ready_) return watch;
    epoll_event notices{};
    notices.events = EPOLLIN;
    notices.data.fd = watch.inotify_.get();
    epoll_event table{};
    table.events = EPOLLPRI;
    table.data.fd = watch.mounts_.get();
    if (::epoll_ctl(watch.ready_.get(), EPOLL_CTL_ADD, watch.inotify_.get(), &notices) != 0 ||
        ::epoll_ctl(watch.ready_.get(), EPOLL_CTL_ADD, watch.mounts_.get(), &table) != 0) {
        return watch;
    }

    const auto pieces = paths::components(directory);
    std::string path = "/";
    for (std::size_t index = 0; index <= pieces.size(); ++index) {
        const bool last = index == pieces.size();
        if (index > 0) {
            if (path.size() > 1) path += '/';
            path += pieces[index - 1];
        }
        const int descriptor =
            ::inotify_add_watch(watch.inotify_.get(), path.c_str(), last ? kFinalMask : kAncestorMask);
        if (descriptor < 0) return PathChangeWatch();
        watch.watched_.push_back(Watched{descriptor, last ? std::string() : std::string(pieces[index])});
    }
    watch.changed_ = false;
    return watch;
}

bool PathChangeWatch::relevant(int descriptor, std::uint32_t mask, std::string_view name) const {
    if ((mask & IN_Q_OVERFLOW) != 0) return true;
    const auto found = std::find_if(watched_.begin(), watched_.end(),
                                    [descriptor](const Watched& w) { return w.descriptor == descriptor; });
    // A watch of an earlier arming on a reused descriptor number: not ours.
    if (found == watched_.end()) return false;
    if ((mask & kSelfEvents) != 0 || name.empty()) return true;  // the directory itself
    if (!found->next.empty()) return name == found->next;
    return entries_.empty() || std::find(entries_.begin(), entries_.end(), name) != entries_.end();
}

bool PathChangeWatch::changed() {
    if (changed_) return true;
    std::array<epoll_event, 2> ready{};
    int count = 0;
    do {
        count = ::epoll_wait(ready_.get(), ready.data(), static_cast<int>(ready.size()), 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        changed_ = true;
        return true;
    }
    bool notices = false;
    for (int index = 0; index < count; ++index) {
        if (ready[static_cast<std::size_t>(index)].data.fd == mounts_.get()) {
            changed_ = true;  // a mount moved, or the table cannot be watched any more
            return true;
        }
        notices = true;
    }
    if (!notices) return false;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return changed_;
            changed_ = true;
            return true;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof(event));
            const char* name = buffer.data() + at + sizeof(inotify_event);
            const std::string_view entry =
                event.len == 0 ? std::string_view() : std::string_view(name, ::strnlen(name, event.len));
            if (relevant(event.wd, event.mask, entry)) changed_ = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
        // Read on to the end of the queue either way: what is left would
        // otherwise be read by the next call as news.
    }
}

}  // namespace norvalis::app::support::norvalis_private_filesystem
