#pragma once

// The plumbing between the system-audio helper child and the engine's actor.
//
// StreamProcessControlling / FoundationStreamProcess
//   The engine's handle on one streaming child, made (not started) by the
//   engine's launcher. `launch()` starts it through `norvalis::app::ports::ProcessLauncher`;
//   the termination handler, set before the launch, is called once with the
//   exit status (the signal number for a child ended by a signal) when the
//   child has been reaped. Each handle has a process-wide unique identity.
//
// StreamPipeReadPump
//   Reads one pipe of the child and hands its chunks, in order and one at a
//   time, to an asynchronous consumer. Bytes read and not yet consumed are
//   bounded by `maximumBufferedBytes`: at the limit the pump stops watching
//   the pipe (so the kernel buffer fills and the child's writes block) until
//   the consumer frees room. The consumer is one task on the consumer's
//   executor that lasts while the pipe is read: between chunks it waits for
//   the next read rather than ending. Readiness is handled on the pump's own
//   strand over the io executor. Reads take at most 65,536 bytes. End of file or
//   a read failure ends the reading; chunks already read are still
//   delivered. `closeAndWait()` stops the reading and returns once no read
//   and no consumer is active: every chunk read has been consumed then.
//   A pump owns its descriptor (taken from the child's source); the drain
//   reads the rest with `readToEnd()` once the pump is closed.
//
// StreamLogPump
//   Carries log events from any thread to the logger in order, never
//   blocking the caller; of the waiting events only the newest `capacity`
//   are kept.
//
// StreamProcessExitWaiter
//   Observes the exit of one streaming child. `waitForStop` runs the bounded
//   stop on the serial queue "com.tavlin.norvalis.system-audio-stop": wait
//   for the exit up to the graceful limit; then SIGKILL (through the
//   process handle, which never reaches a recycled pid) and wait up to the
//   forced limit measured from then. `waitUntilExit` waits without limit.
//
// OneShotHelperProcessCancellation
//   Cancels a one-shot child: SIGTERM, then SIGKILL 500 ms later if that
//   same child is still registered and running. A child registered after
//   the cancellation is refused.
//
// BoundedPipeOutputCollector
//   Reads one pipe of a one-shot child to its end on a blocking thread and
//   keeps only its first `maximumBytes` bytes, so the child never blocks on a
//   full pipe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/process_launcher.hpp"
#include "norvalis/app/runtime/async_stream.hpp"
#include "norvalis/app/runtime/fd_source.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::audio {

using HelperBytes = std::vector<std::uint8_t>;

class StreamProcessControlling {
public:
    using TerminationHandler = std::function<void(int status)>;

    virtual ~StreamProcessControlling() = default;

    virtual std::expected<void, ports::LaunchError> launch() = 0;
    virtual void setTerminationHandler(TerminationHandler handler) = 0;
    // After a successful launch; null before.
    virtual std::shared_ptr<ports::Process> process() const = 0;
    std::uint64_t identity() const noexcept { return identity_; }

protected:
    StreamProcessControlling();

private:
    const std::uint64_t identity_;
};

class FoundationStreamProcess final : public StreamProcessControlling,
                                      public std::enable_shared_from_this<FoundationStreamProcess> {
public:
    // `pool` runs the wait for the child's termination.
    FoundationStreamProcess(std::shared_ptr<ports::ProcessLauncher> launcher, ports::LaunchRequest request,
                            runtime::asio::any_io_executor pool);

    std::expected<void, ports::LaunchError> launch() override;
    void setTerminationHandler(TerminationHandler handler) override;
    std::shared_ptr<ports::Process> process() const override;

private:
    void terminated(int status);

    const std::shared_ptr<ports::ProcessLauncher> launcher_;
    const ports::LaunchRequest request_;
    const runtime::asio::any_io_executor pool_;
    mutable std::mutex mutex_;
    std::shared_ptr<ports::Process> process_;
    TerminationHandler terminationHandler_;
};

class StreamPipeReadPump : public std::enable_shared_from_this<StreamPipeReadPump> {
public:
    using Consume = std::function<runtime::Async<void>(HelperBytes chunk)>;

    struct QueueState {
        std::size_t pendingCount = 0;
        std::size_t pendingHead = 0;
        std::size_t bufferedBytes = 0;
        bool armed = false;
        bool accepting = false;
    };

    // Takes the descriptor of `source` (which is cancelled); `io` watches it,
    // the consumer runs as a task on `consumerPool`.
    static std::shared_ptr<StreamPipeReadPump> make(std::shared_ptr<runtime::FdSource> source, Consume consume,
                                                    std::size_t maximumBufferedBytes, runtime::asio::any_io_executor io,
                                                    runtime::asio::any_io_executor consumerPool);
    ~StreamPipeReadPump();

    void start();
    // Stops the reading without waiting.
    void close();
    runtime::Async<void> closeAndWait();
    // Blocking: the rest of the pipe up to end of file. Only once closed.
    HelperBytes readToEnd();

    QueueState queueState() const;

    StreamPipeReadPump(int fd, Consume consume, std::size_t maximumBufferedBytes, runtime::asio::any_io_executor io,
                       runtime::asio::any_io_executor consumerPool);

private:
    static runtime::Async<void> runConsumer(std::shared_ptr<StreamPipeReadPump> self);

    void handleReadable();
    std::shared_ptr<runtime::FdSource> armLocked();
    std::shared_ptr<runtime::FdSource> disarmLocked();
    void enterLocked() { ++group_; }
    void leave();
    void compactPendingLocked();
    void acknowledgeConsumed(std::size_t bytes);
    // The waiting consumer, told to end (none when it is not waiting).
    std::optional<runtime::OneShot<bool>> takeIdleConsumerLocked();

    const int fd_;
    const Consume consume_;
    const std::size_t maximumBufferedBytes_;
    const runtime::asio::any_io_executor io_;
    // Where readiness is handled: every source the pump arms uses it.
    const runtime::asio::any_io_executor readStrand_;
    const runtime::asio::any_io_executor consumerPool_;

    mutable std::mutex mutex_;
    bool accepting_ = true;
    std::shared_ptr<runtime::FdSource> armed_;
    bool readInProgress_ = false;
    bool consumerRunning_ = false;
    // Set while the consumer waits for the next read.
    std::optional<runtime::OneShot<bool>> consumerWaiter_;
    std::vector<HelperBytes> pending_;
    // What a read fills; only the read in progress touches it.
    HelperBytes readBuffer_;
    std::size_t pendingHead_ = 0;
    std::size_t bufferedBytes_ = 0;
    std::size_t group_ = 0;
    std::vector<runtime::OneShot<bool>> groupWaiters_;
};

struct StreamLogEvent {
    observability::LogLevel level = observability::LogLevel::info;
    std::string message;
    observability::LogMetadata meta;
};

class StreamLogPump {
public:
    StreamLogPump(std::shared_ptr<observability::Logger> logger, std::size_t capacity,
                  runtime::asio::any_io_executor pool);
    ~StreamLogPump();
    StreamLogPump(const StreamLogPump&) = delete;
    StreamLogPump& operator=(const StreamLogPump&) = delete;

    void emit(observability::LogLevel level, std::string message, observability::LogMetadata meta);

private:
    struct Parts {
        runtime::AsyncStream<StreamLogEvent>::Continuation continuation;
        runtime::Task<void> task;
    };
    static Parts makeParts(std::shared_ptr<observability::Logger> logger, std::size_t capacity,
                           runtime::asio::any_io_executor pool);
    explicit StreamLogPump(Parts parts);

    runtime::AsyncStream<StreamLogEvent>::Continuation continuation_;
    runtime::Task<void> task_;
};

struct StreamProcessStopWaitOutcome {
    bool forceTerminationRequested = false;
    bool forceSignalSent = false;
    bool exited = false;
    friend bool operator==(const StreamProcessStopWaitOutcome&, const StreamProcessStopWaitOutcome&) = default;
};

inline constexpr std::chrono::milliseconds kStreamStopGracefulTimeout{500};
inline constexpr std::chrono::milliseconds kStreamStopForcedTimeout{250};

class StreamProcessExitWaiter {
public:
    // Starts watching at once; `pool` runs the watch and `blockingPool` the
    // bounded stop's serial queue.
    StreamProcessExitWaiter(std::shared_ptr<ports::Process> process, runtime::asio::any_io_executor pool,
                            runtime::asio::any_io_executor blockingPool);

    runtime::Async<StreamProcessStopWaitOutcome> waitForStop(std::chrono::milliseconds graceful,
                                                             std::chrono::milliseconds forced);
    runtime::Async<void> waitUntilExit();

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool exited = false;
        std::vector<runtime::OneShot<bool>> waiters;
    };

private:
    std::shared_ptr<ports::Process> process_;
    std::shared_ptr<State> state_;
    runtime::asio::any_io_executor blockingPool_;
};

class OneShotHelperProcessCancellation : public std::enable_shared_from_this<OneShotHelperProcessCancellation> {
public:
    OneShotHelperProcessCancellation(std::shared_ptr<ports::Clock> clock, runtime::asio::any_io_executor pool);

    bool registerProcess(const std::shared_ptr<ports::Process>& process);
    void unregisterProcess(const std::shared_ptr<ports::Process>& process);
    void cancel();
    bool isCancelled() const;

private:
    static runtime::Async<void> killLater(std::weak_ptr<OneShotHelperProcessCancellation> weakSelf,
                                          std::weak_ptr<ports::Process> weakProcess,
                                          std::shared_ptr<ports::Clock> clock);

    const std::shared_ptr<ports::Clock> clock_;
    const runtime::asio::any_io_executor pool_;
    mutable std::mutex mutex_;
    std::shared_ptr<ports::Process> process_;
    bool cancelled_ = false;
};

class BoundedPipeOutputCollector {
public:
    BoundedPipeOutputCollector(std::shared_ptr<runtime::FdSource> source, std::size_t maximumBytes);
    ~BoundedPipeOutputCollector();
    BoundedPipeOutputCollector(const BoundedPipeOutputCollector&) = delete;
    BoundedPipeOutputCollector& operator=(const BoundedPipeOutputCollector&) = delete;

    void start(runtime::asio::any_io_executor blockingPool);
    runtime::Async<HelperBytes> output() const;

private:
    int fd_;
    std::size_t maximumBytes_;
    runtime::OneShot<HelperBytes> completion_;
};

}  // namespace norvalis::app::audio
