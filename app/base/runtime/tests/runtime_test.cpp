/*
 * Checks the runtime's threads, serial queues, blocking calls and descriptor sources. The runtime
 * tests use real thread pools and wait through futures or through the main loop, which runs until
 * a posted step calls stop. The descriptor tests use two manual executors instead, one for io and
 * one for handlers, so that a cancel can be placed exactly between readiness, the handler and the
 * close. The last test expects a debug build to abort when a task suspends with a lock held.
 */
#include "norvalis/app/runtime/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <map>

#include "norvalis/app/runtime/fd_source.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/support/poison_mutex.hpp"
#include "runtime_test_support.hpp"

namespace {

// Counts this process's threads by name. The kernel lists one directory per thread here, and its
// comm file holds the name. A thread that ends before its file is read is counted under the empty
// name.
std::map<std::string, int> threadNames() {
    std::map<std::string, int> names;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(tasks)) {
        // Skips the "." and ".." entries, which are not threads.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    ::closedir(tasks);
    return names;
}

TEST(Runtime, IgnoresSigpipeAndNamesItsThreadsByRole) {
    // Back to the default first, so that the SIG_IGN found below must have been set by the
    // runtime's constructor and not inherited by the test process.
    std::signal(SIGPIPE, SIG_DFL);
    std::map<std::string, int> names;
    std::map<norvalis::app::runtime::ThreadRole, int> roles;
    {
        norvalis::app::runtime::Runtime runtime;
        struct sigaction action {};
        ::sigaction(SIGPIPE, nullptr, &action);
        EXPECT_EQ(action.sa_handler, SIG_IGN);
        // Read right after construction, so the threads must already exist and carry their names
        // before any work is posted.
        names = threadNames();

        std::mutex mutex;
        std::vector<std::future<void>> done;
        for (auto executor : {runtime.io(), runtime.actors(), runtime.blocking()}) {
            // The probes use the mutex and the map by reference from pool threads, so they must
            // have finished before this block ends.
            std::packaged_task<void()> probe([&] {
                std::lock_guard lock(mutex);
                ++roles[norvalis::app::runtime::currentThreadRole()];
            });
            done.push_back(probe.get_future());
            norvalis::app::runtime::asio::post(executor, std::move(probe));
        }
        // Stays queued until runMain runs it. The stop inside it is what lets runMain return.
        norvalis::app::runtime::asio::post(runtime.main(), [&] {
            {
                std::lock_guard lock(mutex);
                ++roles[norvalis::app::runtime::currentThreadRole()];
            }
            runtime.stop();
        });
        // The pools have their own threads, so these waits end without the main loop running.
        for (auto& d : done) d.wait();
        runtime.runMain();
    }
    EXPECT_EQ(names["io"], 2);
    EXPECT_EQ(names["actor"], 4);
    EXPECT_EQ(names["blocking"], 4);
    // One probe went to each executor, so each role must have been seen exactly once. A pool that
    // reported another's role would give a count of 2 there and leave its own out.
    EXPECT_EQ(roles,
              (std::map<norvalis::app::runtime::ThreadRole, int>{{norvalis::app::runtime::ThreadRole::main, 1},
                                                                 {norvalis::app::runtime::ThreadRole::io, 1},
                                                                 {norvalis::app::runtime::ThreadRole::actor, 1},
                                                                 {norvalis::app::runtime::ThreadRole::blocking, 1}}));
}

TEST(SerialQueue, RunSyncIsRefusedOnIoAndMainThreadsAndRunsInlineOnTheQueue) {
    using Result = std::expected<std::string, norvalis::app::runtime::RunSyncError>;
    norvalis::app::runtime::Runtime runtime;
    const auto queue = runtime.serialQueue("norvalis-test-queue", norvalis::app::runtime::SerialQueue::Kind::blocking);
    // Returns text instead of asserting, so that a run in the wrong place shows up in the compared
    // result.
    auto onQueue = [queue] { return std::string(queue.isCurrent() ? "on the queue" : "elsewhere"); };

    struct Case {
        const char* from;
        norvalis::app::runtime::asio::any_io_executor executor;
        Result expected;
    };
    // An io thread must not block, so its call is refused without running the function. A call
    // from the queue itself runs inline, because waiting there for its own turn would never end.
    const Case cases[] = {
        {"io", runtime.io(), std::unexpected(norvalis::app::runtime::RunSyncError::refusedOnIoThread)},
        {"actor pool", runtime.actors(), "on the queue"},
        {"blocking pool", runtime.blocking(), "on the queue"},
        {"the queue itself", queue.executor(), "on the queue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        // The task holds references to locals of this iteration. That works because result.get()
        // below blocks until the call has finished.
        std::packaged_task<Result()> call([&] { return queue.runSync(onQueue); });
        auto result = call.get_future();
        norvalis::app::runtime::asio::post(c.executor, std::move(call));
        EXPECT_EQ(result.get(), c.expected);
    }

    // The main case cannot join the table: nothing runs main's work before runMain, so waiting on
    // a future here would hang. The initial value is an empty string, which would fail the
    // comparison if the step never ran.
    Result fromMain;
    norvalis::app::runtime::asio::post(runtime.main(), [&] {
        fromMain = queue.runSync(onQueue);
        runtime.stop();
    });
    runtime.runMain();
    EXPECT_EQ(fromMain, Result(std::unexpected(norvalis::app::runtime::RunSyncError::refusedOnMainThread)));
}

TEST(SerialQueue, RunsPostedWorkInOrderOneAtATime) {
    norvalis::app::runtime::Runtime runtime;
    const auto queue = runtime.serialQueue("norvalis-test-queue", norvalis::app::runtime::SerialQueue::Kind::actor);
    std::vector<int> order;
    // A plain bool and a plain vector, with no lock: the queue's one-at-a-time rule is what
    // protects them.
    bool inside = false;
    int overlaps = 0;
    for (int i = 0; i < 200; ++i) {
        // The index is captured by value, because the loop goes on while the work is still queued.
        queue.post([&, i] {
            if (inside) ++overlaps;
            inside = true;
            order.push_back(i);
            inside = false;
        });
    }
    // Queued behind the 200 posts, so it doubles as a barrier: once it returns, the test thread
    // may read the results.
    auto last = queue.runSync([&] { return order.size(); });
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, 200u);
    EXPECT_EQ(overlaps, 0);
    // Each index is pushed once, so 200 entries in sorted order can only be 0 to 199 in posting
    // order.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

class Pinned : public norvalis::app::runtime::Actor<Pinned> {
public:
    explicit Pinned(norvalis::app::runtime::asio::any_io_executor pool) : Actor(std::move(pool)) {}

    // Reports both halves of the trip in one string: the thread role seen inside the work, and
    // whether the coroutine is back on its actor after the await.
    norvalis::app::runtime::Async<std::string> offload(norvalis::app::runtime::asio::any_io_executor blocking) {
        auto work = [] {
            return norvalis::app::runtime::currentThreadRole() == norvalis::app::runtime::ThreadRole::blocking;
        };
        const bool ranOnBlocking = co_await norvalis::app::runtime::runBlocking(blocking, std::move(work));
        co_return std::string(ranOnBlocking ? "blocking" : "not blocking") + (isCurrent() ? ", back on the actor" : "");
    }
};

norvalis::app::runtime::Async<std::string> offloadFrom(std::shared_ptr<Pinned> pinned,
                                                       norvalis::app::runtime::asio::any_io_executor blocking) {
    co_return co_await pinned->isolated(&Pinned::offload, blocking);
}

TEST(RunBlocking, RunsOnTheBlockingPoolAndResumesTheCallerWhereItWas) {
    norvalis::app::runtime::Runtime runtime;
    auto pinned = std::make_shared<Pinned>(runtime.actors());
    // Spawned on main, which is not running yet, so nothing starts before runMain. The call then
    // goes from main to the actor, to the blocking pool, and back the same way.
    auto task = norvalis::app::runtime::spawn(runtime.main(), offloadFrom(pinned, runtime.blocking()));
    std::string result;
    // Has no captures and takes all it needs as parameters, because a coroutine's frame keeps its
    // parameters but not the captures of the lambda object. The pointers refer to locals that
    // outlive runMain.
    auto read = [](norvalis::app::runtime::Task<std::string> t, std::string* out,
                   norvalis::app::runtime::Runtime* r) -> norvalis::app::runtime::Async<void> {
        *out = co_await t.value();
        r->stop();
    };
    norvalis::app::runtime::spawn(runtime.main(), read(task, &result, &runtime));
    runtime.runMain();
    EXPECT_EQ(result, "blocking, back on the actor");
}

// A pipe whose read end is handed to an FdSource. The source closes that end, so the destructor
// leaves it alone and closes just the write end.
struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~Pipe() {
        if (writeEnd >= 0) ::close(writeEnd);
    }
    void write(std::string_view text) const {
        // A short write fails the test, since later steps count on every byte being in the pipe.
        EXPECT_EQ(::write(writeEnd, text.data(), text.size()), ssize_t(text.size()));
    }
    void closeWriteEnd() {
        ::close(writeEnd);
        // Marks the end as closed, so the destructor does not close the same number again after it
        // may have been reused.
        writeEnd = -1;
    }

    int readEnd;
    int writeEnd;
};

// F_GETFD fails on a number that is not open. A number reused by a later open would count as open
// again, so the tests ask before opening anything else.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdSource, RunsItsHandlerWhileDataIsLeftAndClosesOnlyAfterTheHandlerInFlight) {
    nt::ManualExecutor io;
    nt::ManualExecutor handlers;
    Pipe pipe;
    auto source = norvalis::app::runtime::FdSource::make(norvalis::app::runtime::FdSource::Kind::read, pipe.readEnd,
                                                         io.executor());
    std::string received;
    std::vector<std::string> log;
    // The handler is stored in the source, so a shared pointer in it would form a cycle and keep
    // the source alive.
    std::weak_ptr<norvalis::app::runtime::FdSource> weak = source;
    source->setEventHandler(handlers.executor(), [&] {
        auto self = weak.lock();
        char byte;
        // Takes one byte and leaves the rest, so "abc" needs three handler runs. A read of 0 is
        // the end of file, reached once the write end is closed and the pipe is empty.
        const ssize_t n = ::read(self->fd(), &byte, 1);
        if (n == 1) {
            received.push_back(byte);
            return;
        }
        // End of file: cancel from inside the handler. The cancel is
        // processed while this handler is still running, and must not close
        // the descriptor under it.
        self->cancel();
        // Draining io from inside a handler gives the cancel every chance to close the descriptor
        // too early. It works because the handler itself runs on the other executor.
        io.runUntilIdle();
        log.push_back(std::string("after cancel: ") + (isOpen(self->fd()) && !self->isClosed() ? "open" : "closed"));
    });
    source->setCancelHandler(
        [&] { log.push_back(std::string("cancel handler: ") + (isOpen(pipe.readEnd) ? "open" : "closed")); });
    source->activate();

    pipe.write("abc");
    // One byte per handler run: the handler runs again while data is left.
    for (int i = 0; i < 3; ++i) {
        io.runUntilIdle();
        handlers.runUntilIdle();
    }
    EXPECT_EQ(received, "abc");
    pipe.closeWriteEnd();
    // The first pair delivers the end of file and runs the handler that cancels. The second pair
    // lets the close and the cancel handler follow once that handler has returned.
    io.runUntilIdle();
    handlers.runUntilIdle();
    io.runUntilIdle();
    handlers.runUntilIdle();

    // The order matters: the descriptor is already closed when the cancel handler runs, so that
    // handler may treat the number as released.
    EXPECT_EQ(log, (std::vector<std::string>{"after cancel: open", "cancel handler: closed"}));
    EXPECT_TRUE(source->isClosed());
}

TEST(FdSource, StartsNoHandlerAfterCancelAndClosesWhenTheQueuedOneIsSkipped) {
    nt::ManualExecutor io;
    nt::ManualExecutor handlers;
    Pipe pipe;
    auto source = norvalis::app::runtime::FdSource::make(norvalis::app::runtime::FdSource::Kind::read, pipe.readEnd,
                                                         io.executor());
    int runs = 0, cancels = 0;
    source->setEventHandler(handlers.executor(), [&] { ++runs; });
    source->setCancelHandler([&] { ++cancels; });
    source->activate();
    pipe.write("x");
    io.runUntilIdle();  // readiness seen, the handler is queued
    source->cancel();
    io.runUntilIdle();
    EXPECT_FALSE(source->isClosed());  // the queued handler has not ended yet
    // Takes the queued handler off the executor without calling it, as the zero runs below show.
    // This is what the close was waiting for.
    handlers.runUntilIdle();
    io.runUntilIdle();
    handlers.runUntilIdle();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(source->isClosed());
    EXPECT_FALSE(isOpen(pipe.readEnd));
}

// A serial handler executor holds the source's own state too: the handler
// runs where the readiness lands, and a cancel made inside it closes the
// descriptor as soon as it returns, with no pass through the io executor.
TEST(FdSource, ASerialHandlerExecutorRunsTheHandlerWhereTheReadinessLands) {
    nt::ManualExecutor io;
    nt::ManualExecutor handlers;
    Pipe pipe;
    auto source = norvalis::app::runtime::FdSource::make(norvalis::app::runtime::FdSource::Kind::read, pipe.readEnd,
                                                         io.executor());
    std::string received;
    std::vector<std::string> log;
    std::weak_ptr<norvalis::app::runtime::FdSource> weak = source;
    source->setSerialEventHandler(handlers.executor(), [&] {
        auto self = weak.lock();
        char byte;
        const ssize_t n = ::read(self->fd(), &byte, 1);
        if (n == 1) {
            received.push_back(byte);
            return;
        }
        // Here io is not drained after the cancel. The descriptor must still be open because the
        // handler has not returned.
        self->cancel();
        log.push_back(std::string("after cancel: ") + (isOpen(self->fd()) && !self->isClosed() ? "open" : "closed"));
    });
    source->setCancelHandler(
        [&] { log.push_back(std::string("cancel handler: ") + (isOpen(pipe.readEnd) ? "open" : "closed")); });
    source->activate();
    // Activation also has work on the handler executor in this mode, so it is drained before any
    // data is written.
    handlers.runUntilIdle();

    pipe.write("abc");
    for (int i = 0; i < 3; ++i) {
        io.runUntilIdle();
        handlers.runUntilIdle();
    }
    EXPECT_EQ(received, "abc");
    pipe.closeWriteEnd();
    io.runUntilIdle();
    // One pass is enough here, unlike the two pairs in the plain handler test: the handler, the
    // close and the cancel handler all run in this drain.
    handlers.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"after cancel: open", "cancel handler: closed"}));
    EXPECT_TRUE(source->isClosed());

    // A readiness already on its way when the cancel comes starts no handler.
    Pipe other;
    auto skipped = norvalis::app::runtime::FdSource::make(norvalis::app::runtime::FdSource::Kind::read, other.readEnd,
                                                          io.executor());
    int runs = 0, cancels = 0;
    skipped->setSerialEventHandler(handlers.executor(), [&] { ++runs; });
    skipped->setCancelHandler([&] { ++cancels; });
    skipped->activate();
    handlers.runUntilIdle();
    other.write("x");
    // Passes the readiness on to the handler executor, which is not drained until after the
    // cancel.
    io.runUntilIdle();
    skipped->cancel();
    handlers.runUntilIdle();
    io.runUntilIdle();
    handlers.runUntilIdle();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(skipped->isClosed());
    EXPECT_FALSE(isOpen(other.readEnd));
}

TEST(TaskStepGuard, AStepEndingWithALockHeldAsserts) {
#ifdef NDEBUG
    // The check is an assertion, which NDEBUG removes, so a release build would not die.
    GTEST_SKIP() << "release build";
#endif
    // This style runs the test program anew for the dying statement instead of just forking, which
    // suits a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto holdAcrossAwait = [](std::shared_ptr<norvalis::support::PoisonMutex<int>> mutex,
                              norvalis::app::runtime::OneShot<int> shot) -> norvalis::app::runtime::Async<void> {
        // The guard lives in the coroutine frame, so suspending does not release the lock. The
        // shot is never resumed, so the step ends at the co_await with the lock held.
        auto guard = mutex->lock();
        co_await shot.value();
    };
    EXPECT_DEATH(
        {
            nt::ManualExecutor executor;
            auto mutex = std::make_shared<norvalis::support::PoisonMutex<int>>();
            norvalis::app::runtime::OneShot<int> shot;
            norvalis::app::runtime::spawn(executor.executor(), holdAcrossAwait(mutex, shot));
            executor.runUntilIdle();
        },
        "a task step ended holding a lock");
}

}  // namespace
