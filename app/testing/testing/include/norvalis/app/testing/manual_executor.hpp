#pragma once

// A real Asio executor that runs only when the test says so, on the test's
// own thread: `runOne()` runs one ready handler, `runUntilIdle()` runs
// handlers (including those they post) until none is ready. Nothing runs in
// between, so a test decides exactly how far every task gets.
//
// Destroy objects that hold suspended tasks of this executor (streams,
// clocks, actors) before the executor itself.

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace norvalis::app::testing {

class ManualExecutor {
public:
    ManualExecutor();
    ~ManualExecutor();
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    boost::asio::any_io_executor executor();

    // False when no handler was ready.
    bool runOne();
    // The number of handlers run.
    std::size_t runUntilIdle();

private:
    boost::asio::io_context context_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
};

}  // namespace norvalis::app::testing
