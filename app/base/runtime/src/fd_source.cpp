/*
 * Waits for a descriptor to become readable or writable and runs a handler for each readiness, one
 * at a time. activate() arms a wait, onReady() runs the handler and handlerEnded() arms the next
 * wait, so no wait is pending while the handler runs. These transitions and the close happen on
 * the home executor; handlers are to be set before activate(). After cancel(), closeWhenIdle()
 * closes the descriptor once neither a wait nor a handler is outstanding.
 */
#include "norvalis/app/runtime/fd_source.hpp"

#include <fcntl.h>

#include <cassert>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace norvalis::app::runtime {

struct FdSource::Impl {
    Impl(Kind k, int descriptor, asio::any_io_executor io)
        : kind(k), fd(descriptor), strand(asio::make_strand(std::move(io))), stream(strand, descriptor) {}

    const Kind kind;
    const int fd;
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor stream;
    // Where the source's own state is touched: its strand, or a serial
    // handler executor.
    asio::any_io_executor home;
    asio::any_io_executor handlerExecutor;
    bool handlerAtHome = false;
    std::function<void()> handler;
    std::function<void()> cancelHandler;
    // Atomic because cancel() sets it at once on the caller's thread, while the home and handler
    // executors read it.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> closed{false};
    // Touched on `home` only.
    bool activated = false;
    bool waitPending = false;
    bool handlerInFlight = false;
    bool failed = false;
};

std::shared_ptr<FdSource> FdSource::make(Kind kind, int fd, asio::any_io_executor io) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return std::shared_ptr<FdSource>(new FdSource(std::make_unique<Impl>(kind, fd, std::move(io))));
}

FdSource::FdSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->home = impl_->strand;
    impl_->handlerExecutor = impl_->strand;
}

FdSource::~FdSource() = default;

void FdSource::setEventHandler(asio::any_io_executor handlerExecutor, std::function<void()> handler) {
    assert(!impl_->activated);
    // An empty executor keeps the default, the source's strand.
    if (handlerExecutor) impl_->handlerExecutor = std::move(handlerExecutor);
    impl_->handler = std::move(handler);
}

void FdSource::setSerialEventHandler(asio::any_io_executor serialExecutor, std::function<void()> handler) {
    assert(!impl_->activated && serialExecutor);
    impl_->home = serialExecutor;
    impl_->handlerExecutor = std::move(serialExecutor);
    // With home and the handler executor the same, onReady() calls the handler directly instead of
    // posting there and back. The executor must run one function at a time, as it now guards the
    // source's state too.
    impl_->handlerAtHome = true;
    impl_->handler = std::move(handler);
}

void FdSource::setCancelHandler(std::function<void()> handler) {
    assert(!impl_->activated);
    impl_->cancelHandler = std::move(handler);
}

void FdSource::activate() {
    asio::post(impl_->home, [self = shared_from_this()] {
        if (self->impl_->activated) return;
        self->impl_->activated = true;
        self->arm();
    });
}

void FdSource::cancel() {
    if (impl_->cancelled.exchange(true)) return;
    // The flag already holds back new handler calls; the stream itself is touched on home.
    // Cancelling ends a pending wait with operation_aborted. If no wait or handler is outstanding,
    // closeWhenIdle() closes right here, even for a source that was never activated.
    asio::post(impl_->home, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->impl_->stream.cancel(ignored);
        self->closeWhenIdle();
    });
}

bool FdSource::isCancelled() const noexcept { return impl_->cancelled.load(); }
bool FdSource::isClosed() const noexcept { return impl_->closed.load(); }
int FdSource::fd() const noexcept { return impl_->fd; }
FdSource::Kind FdSource::kind() const noexcept { return impl_->kind; }

void FdSource::arm() {
    Impl& s = *impl_;
    if (s.cancelled || s.failed) {
        // After a failed wait this closes nothing until cancel() has been called.
        closeWhenIdle();
        return;
    }
    s.waitPending = true;
    const auto wait =
        s.kind == Kind::read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    s.stream.async_wait(wait, asio::bind_executor(s.home, [self = shared_from_this()](boost::system::error_code ec) {
                            self->onReady(ec == asio::error::operation_aborted, static_cast<bool>(ec));
                        }));
}

void FdSource::onReady(bool aborted, bool failed) {
    Impl& s = *impl_;
    s.waitPending = false;
    if (aborted || s.cancelled) {
        closeWhenIdle();
        return;
    }
    // A failed wait still runs the handler once, so that it sees the error
    // from its own read or write; the descriptor is not watched again.
    s.failed = failed;
    s.handlerInFlight = true;
    if (s.handlerAtHome) {
        // Already where the handler runs.
        auto self = shared_from_this();
        if (!s.cancelled && s.handler) s.handler();
        handlerEnded();
        return;
    }
    asio::post(s.handlerExecutor, [self = shared_from_this()] {
        // Checked again, since cancel() may have come between the post and this call.
        if (!self->impl_->cancelled && self->impl_->handler) self->impl_->handler();
        asio::post(self->impl_->home, [self] { self->handlerEnded(); });
    });
}

void FdSource::handlerEnded() {
    impl_->handlerInFlight = false;
    arm();
}

void FdSource::closeWhenIdle() {
    Impl& s = *impl_;
    // The paths that end a wait or a handler lead back here after a cancel, so the last one to
    // finish does the close. The closed check keeps the cancel handler to one call.
    if (s.waitPending || s.handlerInFlight || s.closed || !s.cancelled) return;
    boost::system::error_code ignored;
    s.stream.close(ignored);
    s.closed = true;
    // No handler runs after this: let go of what the handlers hold.
    s.handler = nullptr;
    if (s.cancelHandler) asio::post(s.handlerExecutor, std::exchange(s.cancelHandler, nullptr));
}

}  // namespace norvalis::app::runtime
