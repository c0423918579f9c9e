/*
 * Reports changes in a directory as a write or a revoke, by reading an inotify descriptor through
 * an FdSource. make() opens the descriptor and hands it to the source, which wakes the closure
 * that setEventHandler() installs; that closure drains the queue and passes on one merged change.
 * A shared flag ends the reports after the first revoke. Cancelling and closing are left to the
 * source.
 */
#include "norvalis/app/runtime/directory_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace norvalis::app::runtime {

namespace {

constexpr std::uint32_t kWatchedChanges =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// IN_UNMOUNT and IN_IGNORED are not asked for in kWatchedChanges: the kernel sends them on its own
// when the watch ends.
constexpr std::uint32_t kRevokingChanges = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// Drains every event queued on the descriptor: none, a write or a revoke.
std::optional<DirectoryWatch::Change> drainChanges(int descriptor) {
    // read() on an inotify descriptor fails when the next event does not fit. An event has a
    // 16-byte header and a name field of at most 256 bytes, so 16 * (16 + 256) = 4352 bytes hold
    // at least 16 events.
    alignas(struct inotify_event) char buffer[16 * (sizeof(struct inotify_event) + 256)];
    std::optional<DirectoryWatch::Change> change;
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(struct inotify_event)) <= count;) {
            struct inotify_event event {};
            std::memcpy(&event, buffer + offset, sizeof(event));
            if (event.mask & kRevokingChanges) {
                // A revoke replaces a write seen earlier, and no later write replaces it: write,
                // revoke, write gives revoke.
                change = DirectoryWatch::Change::revoke;
            } else if (!change) {
                change = DirectoryWatch::Change::write;
            }
            offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event.len);
        }
    }
    return change;
}

}  // namespace

std::expected<std::shared_ptr<DirectoryWatch>, int> DirectoryWatch::make(int directoryDescriptor,
                                                                         asio::any_io_executor io) {
    const int descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0) return std::unexpected(errno);
    // The /proc link leads to the directory already open, so the watch does not depend on the name
    // it was opened by.
    const std::string path = "/proc/self/fd/" + std::to_string(directoryDescriptor);
    if (::inotify_add_watch(descriptor, path.c_str(), IN_ONLYDIR | kWatchedChanges) < 0) {
        // Saved first, since close() may change errno.
        const int error = errno;
        ::close(descriptor);
        return std::unexpected(error);
    }
    auto source = FdSource::make(FdSource::Kind::read, descriptor, std::move(io));
    return std::make_shared<DirectoryWatch>(Private{}, std::move(source));
}

DirectoryWatch::DirectoryWatch(Private, std::shared_ptr<FdSource> source) : source_(std::move(source)) {}

DirectoryWatch::~DirectoryWatch() = default;

void DirectoryWatch::setEventHandler(asio::any_io_executor handlerExecutor, std::function<void(Change)> handler) {
    auto revoked = revoked_;
    // The source is held weakly: the source owns this closure.
    std::weak_ptr<FdSource> weak = source_;
    source_->setEventHandler(std::move(handlerExecutor), [weak, revoked, handler = std::move(handler)] {
        auto source = weak.lock();
        if (!source || source->isCancelled()) return;
        const auto change = drainChanges(source->fd());
        // Events that follow a revoke are still drained, but no longer reported.
        if (!change || revoked->load()) return;
        if (*change == Change::revoke) revoked->store(true);
        if (handler) handler(*change);
    });
}

void DirectoryWatch::setCancelHandler(std::function<void()> handler) { source_->setCancelHandler(std::move(handler)); }

void DirectoryWatch::activate() { source_->activate(); }

void DirectoryWatch::cancel() { source_->cancel(); }

bool DirectoryWatch::isCancelled() const noexcept { return source_->isCancelled(); }

bool DirectoryWatch::isClosed() const noexcept { return source_->isClosed(); }

}  // namespace norvalis::app::runtime
