#pragma once

// The main executor of the GUI application: work posted to it runs on the
// thread of Qt's event loop (the main thread), one handler per posted
// event, in the order posted. It is an Asio executor, so tasks, strands and
// actors run on it as on any other executor.
//
// `QtMainLoop` owns what the executors refer to; create it on the main thread
// after the QGuiApplication and keep it until the event loop has ended.
// Posting from any thread is safe. Work still queued when the loop is
// destroyed is destroyed, not run. Posting never runs the work inline.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace norvalis::app::qt {

class QtMainLoop;

class QtMainExecutor {
public:
    explicit QtMainExecutor(QtMainLoop& loop) noexcept : loop_(&loop) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept;
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    QtMainExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& work) const {
        post(std::move_only_function<void()>(std::forward<F>(work)));
    }

    friend bool operator==(const QtMainExecutor& a, const QtMainExecutor& b) noexcept { return a.loop_ == b.loop_; }
    friend bool operator!=(const QtMainExecutor& a, const QtMainExecutor& b) noexcept { return a.loop_ != b.loop_; }

private:
    void post(std::move_only_function<void()> work) const;

    QtMainLoop* loop_;
};

class QtMainLoop {
public:
    QtMainLoop();
    ~QtMainLoop();
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    QtMainExecutor executor() noexcept { return QtMainExecutor(*this); }
    boost::asio::execution_context& context() noexcept { return context_; }

    struct Receiver;

private:
    friend class QtMainExecutor;

    boost::asio::execution_context context_;
    std::unique_ptr<Receiver> receiver_;
};

}  // namespace norvalis::app::qt
