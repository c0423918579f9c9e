#pragma once

// A readiness source over a file descriptor that it owns (a pipe end, a
// socket): while active, its event handler runs on the handler executor
// each time the descriptor is readable (kind `read`) or writable (kind
// `write`); the handler itself reads or writes through `fd()`.
//
// Readiness is level-triggered: after the handler returns, the descriptor
// is watched again, so the handler runs again while data is left (and keeps
// running at end of file: cancel the source when `read` answers 0). One
// handler runs at a time.
//
// `cancel()` stops the source: no handler starts after it. The descriptor
// is closed only after a handler in flight has returned, so `fd()` stays
// valid inside every handler; then the cancel handler runs once, on the
// handler executor, and the source lets go of both handlers. A source that is never cancelled keeps its descriptor
// open and watched (it is held by its pending wait).
//
// The descriptor is made non-blocking. Events are watched on the io
// executor given to `make`; set the handlers before `activate()`.
//
// `setSerialEventHandler` is `setEventHandler` for a serial handler executor
// (a strand, a serial queue's executor, a single-threaded context): the
// source then keeps its own state on that executor too, so a readiness runs
// the handler there directly, with no hop through the source's own strand.

#include <atomic>
#include <functional>
#include <memory>

#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::runtime {

class FdSource : public std::enable_shared_from_this<FdSource> {
public:
    enum class Kind { read, write };

    static std::shared_ptr<FdSource> make(Kind kind, int fd, asio::any_io_executor io);

    // Where and what runs on readiness. Without a handler executor, handlers
    // run on the source's own strand over the io executor.
    void setEventHandler(asio::any_io_executor handlerExecutor, std::function<void()> handler);
    void setSerialEventHandler(asio::any_io_executor serialExecutor, std::function<void()> handler);
    void setCancelHandler(std::function<void()> handler);

    void activate();
    void cancel();

    bool isCancelled() const noexcept;
    // Whether the descriptor has been closed (after a cancel).
    bool isClosed() const noexcept;
    int fd() const noexcept;
    Kind kind() const noexcept;

    ~FdSource();
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

private:
    struct Impl;
    explicit FdSource(std::unique_ptr<Impl> impl);

    void arm();
    void onReady(bool aborted, bool failed);
    void handlerEnded();
    void closeWhenIdle();

    std::unique_ptr<Impl> impl_;
};

}  // namespace norvalis::app::runtime
