/*
 * Owns the main, io, actor and blocking contexts and the threads of the last three; the main
 * context runs on the thread that calls runMain(). The constructor returns once its threads are
 * up. The destructor stops the contexts and joins the threads, and only then drops the guards and
 * shuts the contexts down.
 */
#include "norvalis/app/runtime/runtime.hpp"

#include <csignal>
#include <latch>

#include "norvalis/support/thread_name.hpp"

namespace norvalis::app::runtime {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
    // Before any thread exists, so that every thread inherits it.
    std::signal(SIGPIPE, SIG_IGN);
    guards_.emplace_back(main_.get_executor());
    // Every thread is named and running when the constructor returns.
    std::latch started(static_cast<std::ptrdiff_t>(options.ioThreads + options.actorThreads + options.blockingThreads));
    startPool(io_, options.ioThreads, "velmora-norvalis-io", ThreadRole::io, started);
    startPool(actors_, options.actorThreads, "velmora-norvalis-actor", ThreadRole::actor, started);
    startPool(blocking_, options.blockingThreads, "velmora-norvalis-blocking", ThreadRole::blocking, started);
    started.wait();
}

Runtime::~Runtime() {
    stop();
    for (auto& thread : threads_) thread.join();
    guards_.clear();
    for (Context* context : {&main_, &io_, &actors_, &blocking_}) context->shutdownNow();
}

void Runtime::startPool(Context& context, std::size_t threads, const char* name, ThreadRole role, std::latch& started) {
    guards_.emplace_back(context.get_executor());
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.push_back(norvalis::support::spawn_named_thread(name, [&context, role, &started] {
            // The role is set before the count, so the pool threads have their roles when the
            // constructor goes on. The latch is a local of the constructor, and the thread does
            // not touch it after counting down.
            detail::setCurrentThreadRole(role);
            started.count_down();
            context.run();
        }));
    }
}

asio::any_io_executor Runtime::main() const { return main_.get_executor(); }
asio::any_io_executor Runtime::io() const { return io_.get_executor(); }
asio::any_io_executor Runtime::actors() const { return actors_.get_executor(); }
asio::any_io_executor Runtime::blocking() const { return blocking_.get_executor(); }

SerialQueue Runtime::serialQueue(std::string label, SerialQueue::Kind kind) const {
    // A queue of kind actor shares the actor threads; another kind goes to the blocking pool,
    // where a long job does not occupy an actor thread.
    return SerialQueue(std::move(label), kind, kind == SerialQueue::Kind::actor ? actors() : blocking());
}

void Runtime::runMain() {
    // Put back below, since the thread is the caller's and goes on after the loop.
    const ThreadRole previous = currentThreadRole();
    detail::setCurrentThreadRole(ThreadRole::main);
    main_.run();
    detail::setCurrentThreadRole(previous);
}

void Runtime::stop() {
    main_.stop();
    io_.stop();
    actors_.stop();
    blocking_.stop();
}

}  // namespace norvalis::app::runtime
