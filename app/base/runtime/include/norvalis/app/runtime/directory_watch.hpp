#pragma once

// A watch over one directory's entries (inotify): while active, its handler
// runs on the handler executor after the directory changed, once per batch
// of changes read.
//
// The watch is bound to the directory the caller holds open (through
// "/proc/self/fd/<n>"), not to a path, so a directory swapped in under the
// same name is never watched by mistake. It reports entries created,
// written and closed, moved in or out, deleted, or with changed attributes
// (`Change::write`), and the directory itself deleted, moved, unmounted or
// its watch dropped by the kernel (`Change::revoke`; a batch with both is a
// revoke). A lost-event overflow is a write: the handler rereads what it
// cares about anyway. No handler runs after a revoke.
//
// `cancel()` stops the watch: no handler starts afterwards, and the inotify
// descriptor is closed once a handler in flight has returned; then the cancel
// handler runs once on the handler executor. The directory descriptor passed
// to `make` stays the caller's. A watch never cancelled stays armed (held by
// its pending wait), so its owner cancels it. Set the handlers before
// `activate()`.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/fd_source.hpp"

namespace norvalis::app::runtime {

class DirectoryWatch : public std::enable_shared_from_this<DirectoryWatch> {
    struct Private {};

public:
    enum class Change { write, revoke };

    // Fails with the errno of inotify_init1 or inotify_add_watch (ENOTDIR
    // when the descriptor is not a directory's).
    static std::expected<std::shared_ptr<DirectoryWatch>, int> make(int directoryDescriptor, asio::any_io_executor io);

    DirectoryWatch(Private, std::shared_ptr<FdSource> source);
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    void setEventHandler(asio::any_io_executor handlerExecutor, std::function<void(Change)> handler);
    void setCancelHandler(std::function<void()> handler);
    void activate();
    void cancel();
    bool isCancelled() const noexcept;
    // Whether the inotify descriptor has been closed (after a cancel).
    bool isClosed() const noexcept;

private:
    std::shared_ptr<FdSource> source_;
    std::shared_ptr<std::atomic<bool>> revoked_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace norvalis::app::runtime
