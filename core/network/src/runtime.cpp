#include "runtime.hpp"

#include <system_error>

#include <boost/asio/executor_work_guard.hpp>

#include "norvalis/support/thread_name.hpp"

namespace norvalis::network {

Runtime::Runtime() : io_(static_cast<int>(kWorkerThreads)) {}

Runtime::~Runtime() {
    // Reached only when a start failed half-way: stop what did start.
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::start() {
    std::unique_ptr<Runtime> runtime(new Runtime());
    runtime->work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(runtime->executor());
    try {
        for (std::size_t i = 0; i < kWorkerThreads; ++i) {
            runtime->workers_.push_back(
                support::spawn_named_thread(std::string(kRuntimeThreadName), [io = &runtime->io_] { io->run(); }));
        }
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return runtime;
}

bool Runtime::spawn_blocking(std::function<void()> job) {
    std::unique_lock lock(pool_mutex_);
    jobs_.push_back(std::move(job));
    if (pool_idle_ >= jobs_.size() || pool_threads_ >= kMaxBlockingThreads) {
        lock.unlock();
        pool_ready_.notify_one();
        return true;
    }
    try {
        std::thread thread = support::spawn_named_thread(std::string(kRuntimeThreadName), [this] {
            std::unique_lock lock(pool_mutex_);
            while (true) {
                ++pool_idle_;
                pool_ready_.wait(lock, [this] { return !jobs_.empty(); });
                --pool_idle_;
                auto next = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                next();
                next = nullptr;  // released outside the lock
                lock.lock();
            }
        });
        thread.detach();  // the pool lives as long as the process
        ++pool_threads_;
    } catch (const std::system_error&) {
        if (pool_threads_ == 0) {
            jobs_.pop_back();
            return false;
        }
    }
    return true;
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(pool_mutex_);
    return pool_threads_;
}

std::expected<Runtime*, std::string> RuntimeSlot::get(const Builder& build) {
    if (Runtime* ready = runtime_.load(std::memory_order_acquire)) return ready;
    std::lock_guard lock(build_lock_);
    if (Runtime* ready = runtime_.load(std::memory_order_acquire)) return ready;
    auto built = build();
    if (!built) return std::unexpected(std::move(built.error()));
    // Never destroyed: tasks may run until the process ends.
    Runtime* runtime = built->release();
    runtime_.store(runtime, std::memory_order_release);
    return runtime;
}

std::expected<Runtime*, std::string> global_runtime() {
    static RuntimeSlot* const slot = new RuntimeSlot();
    return slot->get();
}

}  // namespace norvalis::network
