#include "helper_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <boost/asio/strand.hpp>

#include "norvalis/app/runtime/serial_queue.hpp"

namespace norvalis::app::audio {

namespace {

constexpr std::size_t kMaximumReadBytes = 65536;
constexpr std::size_t kCollectorReadBytes = 16384;

std::atomic<std::uint64_t> nextProcessIdentity{1};

// Takes the descriptor out of a source that was never activated: the
// source's own copy is closed by its cancel.
int takeDescriptor(const std::shared_ptr<runtime::FdSource>& source) {
    const int fd = ::fcntl(source->fd(), F_DUPFD_CLOEXEC, 0);
    source->cancel();
    return fd;
}

void setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

runtime::Async<void> watchTermination(std::weak_ptr<FoundationStreamProcess> weak,
                                      std::shared_ptr<ports::Process> process, std::function<void(int)> deliver) {
    const auto termination = co_await process->wait();
    if (!termination) co_return;
    if (weak.lock()) deliver(termination->status);
}

}  // namespace

StreamProcessControlling::StreamProcessControlling() : identity_(nextProcessIdentity.fetch_add(1)) {}

FoundationStreamProcess::FoundationStreamProcess(std::shared_ptr<ports::ProcessLauncher> launcher,
                                                 ports::LaunchRequest request, runtime::asio::any_io_executor pool)
    : launcher_(std::move(launcher)), request_(std::move(request)), pool_(std::move(pool)) {}

std::expected<void, ports::LaunchError> FoundationStreamProcess::launch() {
    auto launched = launcher_->launch(request_);
    if (!launched) return std::unexpected(launched.error());
    {
        std::lock_guard lock(mutex_);
        process_ = *launched;
    }
    // The watch holds this object weakly: the termination never keeps it alive.
    std::weak_ptr<FoundationStreamProcess> weak = weak_from_this();
    std::function<void(int)> deliver = [weak](int status) {
        if (auto self = weak.lock()) self->terminated(status);
    };
    runtime::spawnDetached(pool_, watchTermination(weak, *launched, std::move(deliver)));
    return {};
}

void FoundationStreamProcess::setTerminationHandler(TerminationHandler handler) {
    std::lock_guard lock(mutex_);
    terminationHandler_ = std::move(handler);
}

std::shared_ptr<ports::Process> FoundationStreamProcess::process() const {
    std::lock_guard lock(mutex_);
    return process_;
}

void FoundationStreamProcess::terminated(int status) {
    TerminationHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = terminationHandler_;
    }
    if (handler) handler(status);
}

// ---------------------------------------------------------------------------

std::shared_ptr<StreamPipeReadPump> StreamPipeReadPump::make(std::shared_ptr<runtime::FdSource> source, Consume consume,
                                                             std::size_t maximumBufferedBytes,
                                                             runtime::asio::any_io_executor io,
                                                             runtime::asio::any_io_executor consumerPool) {
    const int fd = takeDescriptor(source);
    return std::make_shared<StreamPipeReadPump>(fd, std::move(consume), maximumBufferedBytes, std::move(io),
                                                std::move(consumerPool));
}

StreamPipeReadPump::StreamPipeReadPump(int fd, Consume consume, std::size_t maximumBufferedBytes,
                                       runtime::asio::any_io_executor io, runtime::asio::any_io_executor consumerPool)
    : fd_(fd),
      consume_(std::move(consume)),
      maximumBufferedBytes_(maximumBufferedBytes),
      io_(std::move(io)),
      // Readiness is handled on the thread that saw it, as the actors'
      // strands run their work.
      readStrand_(runtime::asio::make_strand(runtime::asio::any_io_executor(
          runtime::asio::prefer(io_, runtime::asio::execution::relationship.continuation)))),
      consumerPool_(std::move(consumerPool)) {
    if (fd_ >= 0) setBlocking(fd_, false);
}

StreamPipeReadPump::~StreamPipeReadPump() {
    if (armed_) armed_->cancel();
    if (fd_ >= 0) ::close(fd_);
}

// The pipe is watched by a source over a duplicate of the pump's descriptor,
// so that disarming (cancelling the source, which closes its duplicate)
// leaves the pipe open for the next arming and for the drain.
std::shared_ptr<runtime::FdSource> StreamPipeReadPump::armLocked() {
    if (armed_ || fd_ < 0) return nullptr;
    const int watched = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) return nullptr;
    auto source = runtime::FdSource::make(runtime::FdSource::Kind::read, watched, io_);
    std::weak_ptr<StreamPipeReadPump> weak = weak_from_this();
    // The read runs where the readiness is seen, on the pump's strand, with
    // no hop to another handler executor and back.
    source->setSerialEventHandler(readStrand_, [weak] {
        if (auto self = weak.lock()) self->handleReadable();
    });
    armed_ = source;
    return source;
}

std::shared_ptr<runtime::FdSource> StreamPipeReadPump::disarmLocked() { return std::exchange(armed_, nullptr); }

void StreamPipeReadPump::start() {
    std::shared_ptr<runtime::FdSource> source;
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) return;
        source = armLocked();
    }
    if (source) source->activate();
}

void StreamPipeReadPump::close() {
    std::shared_ptr<runtime::FdSource> source;
    std::optional<runtime::OneShot<bool>> idle;
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
        source = disarmLocked();
        idle = takeIdleConsumerLocked();
    }
    if (source) source->cancel();
    if (idle) idle->resume(false);
}

std::optional<runtime::OneShot<bool>> StreamPipeReadPump::takeIdleConsumerLocked() {
    if (!consumerWaiter_) return std::nullopt;
    consumerRunning_ = false;
    return std::exchange(consumerWaiter_, std::nullopt);
}

runtime::Async<void> StreamPipeReadPump::closeAndWait() {
    close();
    std::optional<runtime::OneShot<bool>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (group_ > 0) {
            waiter.emplace();
            groupWaiters_.push_back(*waiter);
        }
    }
    if (waiter) co_await waiter->value();
}

void StreamPipeReadPump::leave() {
    std::vector<runtime::OneShot<bool>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (--group_ == 0) waiters.swap(groupWaiters_);
    }
    for (auto& waiter : waiters) waiter.resume(true);
}

HelperBytes StreamPipeReadPump::readToEnd() {
    HelperBytes rest;
    if (fd_ < 0) return rest;
    setBlocking(fd_, true);
    std::uint8_t buffer[kMaximumReadBytes];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.insert(rest.end(), buffer, buffer + n);
    }
    return rest;
}

StreamPipeReadPump::QueueState StreamPipeReadPump::queueState() const {
    std::lock_guard lock(mutex_);
    return QueueState{pending_.size(), pendingHead_, bufferedBytes_, armed_ != nullptr, accepting_};
}

void StreamPipeReadPump::handleReadable() {
    std::size_t budget = 0;
    std::shared_ptr<runtime::FdSource> toCancel;
    {
        std::lock_guard lock(mutex_);
        if (!accepting_ || readInProgress_) return;
        if (bufferedBytes_ >= maximumBufferedBytes_) {
            toCancel = disarmLocked();
        } else {
            budget = maximumBufferedBytes_ - bufferedBytes_;
            readInProgress_ = true;
            enterLocked();
        }
    }
    if (toCancel) {
        toCancel->cancel();
        return;
    }

    // One read at a time uses the pump's buffer; the chunk handed on holds
    // what was read, not a buffer of the largest read's size (a large block
    // freed per read would also make the allocator consolidate each time).
    if (readBuffer_.empty()) readBuffer_.resize(kMaximumReadBytes);
    ssize_t n = 0;
    do {
        n = ::read(fd_, readBuffer_.data(), std::min(budget, kMaximumReadBytes));
    } while (n < 0 && errno == EINTR);
    const int readError = n < 0 ? errno : 0;

    bool startConsumer = false;
    std::optional<runtime::OneShot<bool>> resumeConsumer;
    std::optional<runtime::OneShot<bool>> endConsumer;
    {
        std::unique_lock lock(mutex_);
        readInProgress_ = false;
        if (n > 0) {
            pending_.emplace_back(readBuffer_.begin(), readBuffer_.begin() + n);
            bufferedBytes_ += static_cast<std::size_t>(n);
            if (bufferedBytes_ >= maximumBufferedBytes_) toCancel = disarmLocked();
            if (consumerWaiter_) {
                resumeConsumer = std::exchange(consumerWaiter_, std::nullopt);
                enterLocked();  // the consumer runs again
            } else if (!consumerRunning_) {
                consumerRunning_ = true;
                enterLocked();  // for the consumer, before the read leaves
                startConsumer = true;
            }
        } else if (n < 0 && (readError == EAGAIN || readError == EWOULDBLOCK)) {
            // Stays armed: the next readiness retries.
        } else {
            // End of file or a failure: the reading is over; what was read
            // is still delivered (a consumer waits only when all was).
            accepting_ = false;
            toCancel = disarmLocked();
            endConsumer = takeIdleConsumerLocked();
        }
    }
    if (toCancel) toCancel->cancel();
    leave();
    if (resumeConsumer) resumeConsumer->resume(true);
    if (endConsumer) endConsumer->resume(false);
    if (startConsumer) runtime::spawnDetached(consumerPool_, runConsumer(shared_from_this()));
}

void StreamPipeReadPump::compactPendingLocked() {
    const std::size_t h = pendingHead_;
    if (h < 1) return;
    if (h <= 128 && 2 * h < pending_.size()) return;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(h));
    pendingHead_ = 0;
}

void StreamPipeReadPump::acknowledgeConsumed(std::size_t bytes) {
    std::shared_ptr<runtime::FdSource> source;
    {
        std::lock_guard lock(mutex_);
        bufferedBytes_ -= bytes;
        if (accepting_ && !armed_ && bufferedBytes_ < maximumBufferedBytes_) source = armLocked();
    }
    if (source) source->activate();
}

// The consumer lasts while the pump reads: once everything read is consumed
// it waits for the next read instead of ending (a waiting consumer is no
// work in flight), so a steady flow of reads makes no task per read and the
// consumer's last step, a chunk handed on, leaves nothing queued behind it.
// It ends once the reading is over and all was consumed.
runtime::Async<void> StreamPipeReadPump::runConsumer(std::shared_ptr<StreamPipeReadPump> self) {
    for (;;) {
        HelperBytes chunk;
        std::optional<runtime::OneShot<bool>> next;
        {
            std::unique_lock lock(self->mutex_);
            if (self->pendingHead_ >= self->pending_.size()) {
                self->compactPendingLocked();
                if (!self->accepting_) {
                    self->consumerRunning_ = false;
                    lock.unlock();
                    self->leave();
                    co_return;
                }
                next.emplace();
                self->consumerWaiter_ = *next;
            } else {
                const std::size_t h = self->pendingHead_;
                chunk = std::move(self->pending_[h]);
                self->pendingHead_ = h + 1;
                if (h >= 128 || 2 * (h + 1) >= self->pending_.size()) {
                    self->pending_.erase(self->pending_.begin(),
                                         self->pending_.begin() + static_cast<std::ptrdiff_t>(h + 1));
                    self->pendingHead_ = 0;
                }
            }
        }
        if (next) {
            self->leave();
            // Resumed with false once the reading ended while it waited.
            if (!co_await next->value()) co_return;
            continue;
        }
        const std::size_t size = chunk.size();
        co_await self->consume_(std::move(chunk));
        self->acknowledgeConsumed(size);
    }
}

// ---------------------------------------------------------------------------

namespace {

runtime::Async<void> drainLog(runtime::AsyncStream<StreamLogEvent> stream,
                              std::shared_ptr<observability::Logger> logger) {
    while (auto event = co_await stream.next()) {
        co_await logger->log(event->level, std::move(event->message), std::move(event->meta));
    }
}

}  // namespace

StreamLogPump::Parts StreamLogPump::makeParts(std::shared_ptr<observability::Logger> logger, std::size_t capacity,
                                              runtime::asio::any_io_executor pool) {
    auto made =
        runtime::AsyncStream<StreamLogEvent>::make(runtime::StreamBuffering::newest(capacity < 2 ? 1 : capacity));
    auto task = runtime::spawnDetached(std::move(pool), drainLog(std::move(made.first), std::move(logger)));
    return Parts{made.second, task};
}

StreamLogPump::StreamLogPump(std::shared_ptr<observability::Logger> logger, std::size_t capacity,
                             runtime::asio::any_io_executor pool)
    : StreamLogPump(makeParts(std::move(logger), capacity, std::move(pool))) {}

StreamLogPump::StreamLogPump(Parts parts) : continuation_(parts.continuation), task_(parts.task) {}

StreamLogPump::~StreamLogPump() {
    continuation_.finish();
    task_.cancel();
}

void StreamLogPump::emit(observability::LogLevel level, std::string message, observability::LogMetadata meta) {
    continuation_.yield(StreamLogEvent{level, std::move(message), std::move(meta)});
}

// ---------------------------------------------------------------------------

namespace {

runtime::Async<void> watchExit(std::shared_ptr<ports::Process> process,
                               std::shared_ptr<StreamProcessExitWaiter::State> state) {
    co_await process->wait();
    std::vector<runtime::OneShot<bool>> waiters;
    {
        std::lock_guard lock(state->mutex);
        state->exited = true;
        waiters.swap(state->waiters);
    }
    state->changed.notify_all();
    for (auto& waiter : waiters) waiter.resume(true);
}

}  // namespace

StreamProcessExitWaiter::StreamProcessExitWaiter(std::shared_ptr<ports::Process> process,
                                                 runtime::asio::any_io_executor pool,
                                                 runtime::asio::any_io_executor blockingPool)
    : process_(std::move(process)), state_(std::make_shared<State>()), blockingPool_(std::move(blockingPool)) {
    runtime::spawnDetached(std::move(pool), watchExit(process_, state_));
}

runtime::Async<StreamProcessStopWaitOutcome> StreamProcessExitWaiter::waitForStop(std::chrono::milliseconds graceful,
                                                                                  std::chrono::milliseconds forced) {
    runtime::SerialQueue waitQueue("com.tavlin.norvalis.system-audio-stop", runtime::SerialQueue::Kind::blocking,
                                   blockingPool_);
    auto process = process_;
    auto state = state_;
    auto boundedStop = [process, state, graceful, forced] {
        using Clock = std::chrono::steady_clock;
        std::unique_lock lock(state->mutex);
        if (state->changed.wait_until(lock, Clock::now() + graceful, [&] { return state->exited; })) {
            return StreamProcessStopWaitOutcome{false, false, true};
        }
        lock.unlock();
        bool signalSent = true;
        if (process->isRunning()) signalSent = process->signal(SIGKILL);
        lock.lock();
        const bool exited = state->changed.wait_until(lock, Clock::now() + forced, [&] { return state->exited; });
        return StreamProcessStopWaitOutcome{true, signalSent, exited};
    };
    co_return co_await waitQueue.run(std::move(boundedStop));
}

runtime::Async<void> StreamProcessExitWaiter::waitUntilExit() {
    std::optional<runtime::OneShot<bool>> waiter;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->exited) {
            waiter.emplace();
            state_->waiters.push_back(*waiter);
        }
    }
    if (waiter) co_await waiter->value();
}

// ---------------------------------------------------------------------------

OneShotHelperProcessCancellation::OneShotHelperProcessCancellation(std::shared_ptr<ports::Clock> clock,
                                                                   runtime::asio::any_io_executor pool)
    : clock_(std::move(clock)), pool_(std::move(pool)) {}

bool OneShotHelperProcessCancellation::registerProcess(const std::shared_ptr<ports::Process>& process) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    process_ = process;
    return true;
}

void OneShotHelperProcessCancellation::unregisterProcess(const std::shared_ptr<ports::Process>& process) {
    std::lock_guard lock(mutex_);
    if (process_ == process) process_.reset();
}

bool OneShotHelperProcessCancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void OneShotHelperProcessCancellation::cancel() {
    std::shared_ptr<ports::Process> process;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        process = process_;
    }
    if (!process || !process->isRunning()) return;
    process->signal(SIGTERM);
    runtime::spawnDetached(pool_, killLater(weak_from_this(), process, clock_));
}

runtime::Async<void> OneShotHelperProcessCancellation::killLater(
    std::weak_ptr<OneShotHelperProcessCancellation> weakSelf, std::weak_ptr<ports::Process> weakProcess,
    std::shared_ptr<ports::Clock> clock) {
    co_await clock->sleepFor(std::chrono::milliseconds(500));
    auto self = weakSelf.lock();
    auto process = weakProcess.lock();
    if (!self || !process) co_return;
    {
        std::lock_guard lock(self->mutex_);
        if (!self->cancelled_ || self->process_ != process) co_return;
    }
    if (process->isRunning()) process->signal(SIGKILL);
}

// ---------------------------------------------------------------------------

namespace {

void collectToEnd(int fd, std::size_t maximumBytes, runtime::OneShot<HelperBytes> completion) {
    HelperBytes kept;
    std::uint8_t buffer[kCollectorReadBytes];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = maximumBytes > kept.size() ? maximumBytes - kept.size() : 0;
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        kept.insert(kept.end(), buffer, buffer + take);
    }
    ::close(fd);
    completion.resume(std::move(kept));
}

}  // namespace

BoundedPipeOutputCollector::BoundedPipeOutputCollector(std::shared_ptr<runtime::FdSource> source,
                                                       std::size_t maximumBytes)
    : fd_(takeDescriptor(source)), maximumBytes_(maximumBytes) {}

BoundedPipeOutputCollector::~BoundedPipeOutputCollector() {
    if (fd_ >= 0) ::close(fd_);
}

void BoundedPipeOutputCollector::start(runtime::asio::any_io_executor blockingPool) {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) {
        completion_.resume(HelperBytes{});
        return;
    }
    setBlocking(fd, true);
    auto read = [fd, maximumBytes = maximumBytes_, completion = completion_] {
        collectToEnd(fd, maximumBytes, completion);
    };
    boost::asio::post(runtime::asio::make_strand(std::move(blockingPool)), std::move(read));
}

runtime::Async<HelperBytes> BoundedPipeOutputCollector::output() const { return completion_.value(); }

}  // namespace norvalis::app::audio
