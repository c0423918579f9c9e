#pragma once

// Whether anything a verified walk to a directory, and to chosen entries in
// it, depends on may have changed since the watch was armed: so that a
// result of that walk can be kept and the walk run again only after a change
// notification, not on every use.
//
// Armed on an absolute directory path, it watches (inotify, bound to each
// directory as the arming walk found it) every directory from "/" down:
// - each watched directory's own attributes (owner, mode, access lists),
//   its deletion, move or unmount, and the kernel dropping its watch: a
//   directory on the way cannot be replaced without its own watch noticing,
//   so the ancestors' other entries are not watched at all;
// - in the final directory, the chosen entries (or every entry when none is
//   chosen): created, deleted, moved in or out, written, their attributes;
// and the mount table ("/proc/self/mountinfo"), since a mount over a path
// component is no directory event. A lost-event overflow counts as a change.
//
// `changed()` reads the notifications queued so far without waiting; no
// thread watches them and nothing wakes up. Both sources sit in one epoll
// set, so that a call that finds nothing queued costs one system call. Once
// it has answered true it
// keeps answering true: the caller arms a new watch before it walks again,
// so that a change during that walk is caught by the new one. A watch that
// could not be armed (a directory it may not read, a symbolic link on the
// path, no inotify instance left) always answers true, and its caller walks
// every time, as it would without a watch.

#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::support::norvalis_private_filesystem {

class PathChangeWatch {
public:
    // Never armed: always changed.
    PathChangeWatch() = default;
    static PathChangeWatch arm(std::string_view directory, std::vector<std::string> entries);

    PathChangeWatch(PathChangeWatch&&) noexcept = default;
    PathChangeWatch& operator=(PathChangeWatch&&) noexcept = default;

    bool changed();

private:
    struct Watched {
        int descriptor = -1;
        std::string next;  // the entry that leads on (empty for the final directory)
    };

    bool relevant(int descriptor, std::uint32_t mask, std::string_view name) const;

    UniqueFd inotify_;
    UniqueFd mounts_;
    // Readable when either of the two has news.
    UniqueFd ready_;
    std::vector<Watched> watched_;
    std::vector<std::string> entries_;
    bool changed_ = true;
};

}  // namespace norvalis::app::support::norvalis_private_filesystem
