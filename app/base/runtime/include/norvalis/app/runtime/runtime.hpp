#pragma once

// The application's executors and threads.
//
//   - main: a main-thread io_context, run by `runMain()` on the thread that
//     calls it (the headless main executor; the GUI one is Qt's loop);
//   - io: sockets, pipes, timers and child-process watches (2 threads);
//   - actors: the pool that actors and actor-kind serial queues run on (4);
//   - blocking: blocking work and blocking-kind serial queues (4).
//
// The constructor ignores SIGPIPE before it starts any thread, so that a
// write to a closed pipe or socket fails with EPIPE instead of ending the
// process. Threads are named "velmora-norvalis-io", "velmora-norvalis-actor"
// and "velmora-norvalis-blocking" (OS names "io", "actor", "blocking").
//
// `stop()` makes `runMain()` return and the pools stop taking work; the
// destructor stops and joins every thread. Work still queued is destroyed,
// not run.

#include <cstddef>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"

namespace norvalis::app::runtime {

class Runtime {
public:
    struct Options {
        std::size_t ioThreads = 2;
        std::size_t actorThreads = 4;
        std::size_t blockingThreads = 4;
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor main() const;
    asio::any_io_executor io() const;
    asio::any_io_executor actors() const;
    asio::any_io_executor blocking() const;

    SerialQueue serialQueue(std::string label, SerialQueue::Kind kind) const;

    // Runs the main executor on the calling thread until `stop()`.
    void runMain();
    void stop();

private:
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    // An io_context whose pending work can be destroyed while the others
    // are still alive (work queued on one context holds work of another).
    class Context : public asio::io_context {
    public:
        using asio::io_context::io_context;
        void shutdownNow() { shutdown(); }
    };

    void startPool(Context& context, std::size_t threads, const char* name, ThreadRole role, std::latch& started);

    mutable Context main_{1};
    mutable Context io_;
    mutable Context actors_;
    mutable Context blocking_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace norvalis::app::runtime
