/*
 * Runs one HTTP exchange under a time budget and a body limit, as two spawned tasks that race: the
 * transfer, and a deadline that cancels it. `read` starts both, awaits the transfer, then cancels
 * and awaits the deadline before it looks at the result. It sorts the outcome into a reply, an
 * oversize reply or a transport error, and `data` folds that into the wider failure type with the
 * caller's own message. Both tasks carry a token that keeps the shared task count.
 */
#include "norvalis/app/feature_flags/bounded_response.hpp"

#include <atomic>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::feature_flags::velmora_norvalis_bounded_response {
namespace {

namespace asio = boost::asio;
using Transfer = std::expected<support::HTTPURLResponse, support::URLError>;

// One count for the whole process. Relaxed order is enough because no other data is published
// through it.
std::atomic<std::size_t> runningCount{0};

// Counts one task from before it is started until its body ends or is
// destroyed unrun; only the copy inside the task's frame counts down.
class Running {
public:
    Running() { runningCount.fetch_add(1, std::memory_order_relaxed); }
    // Taking over `counted_` leaves the source inert, so a token handed through several moves is
    // still settled once: 0 becomes 1 at construction, stays 1 across the moves, and returns to 0
    // when the last holder dies.
    Running(Running&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    // A copy would count down a second time for a single count up, and the unsigned counter would
    // wrap.
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Running& operator=(Running&&) = delete;
    ~Running() {
        if (counted_) runningCount.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    bool counted_ = true;
};

runtime::Async<Transfer> transfer(std::shared_ptr<support::NorvalisURLSession> session,
                                  std::shared_ptr<const support::URLRequest> request, std::size_t bodyLimit,
                                  Running running) {
    Transfer result = co_await session->data(*request, bodyLimit);
    (void)running;
    co_return result;
}

// Ends the transfer when the deadline comes first; a cancelled wait does nothing.
// The timer lives on the task's own strand, so that cancelling the task
// reaches its wait.
runtime::Async<void> expire(std::chrono::nanoseconds budget, runtime::Task<Transfer> fetch, Running running) {
    (void)running;
    // A cancel that arrives before the body runs ends here, before a timer exists.
    if (runtime::isCancelled()) co_return;
    runtime::TaskExecutor here = co_await asio::this_coro::executor;
    asio::steady_timer timer(here.inner(), budget);
    auto [error] = co_await timer.async_wait(runtime::useAsyncTuple);
    // A timer that expired just before the cancel reached it reports no error, so the task's own
    // flag is checked as well.
    if (!error && !runtime::isCancelled()) fetch.cancel();
}

}  // namespace

// Zero, negative, NaN and infinite values all take the default, so infinity does not mean the
// maximum. Finite positive values are capped, then rounded to whole nanoseconds: 2.5, if under the
// cap, gives 2500000000.
std::chrono::nanoseconds effectiveTimeout(double seconds) {
    double budget = defaultTimeoutSeconds;
    if (std::isfinite(seconds) && seconds > 0) budget = std::min(seconds, maximumTimeoutSeconds);
    return std::chrono::nanoseconds(std::llround(budget * 1e9));
}

std::shared_ptr<support::NorvalisURLSession> makeSession(asio::any_io_executor io, asio::any_io_executor blocking,
                                                         support::NorvalisURLSession::Configuration configuration) {
    auto delegate = std::make_shared<const support::NorvalisHTTPSDelegate>(true);
    return std::make_shared<support::NorvalisURLSession>(std::move(io), std::move(blocking), std::move(delegate),
                                                         std::move(configuration));
}

// Differs from the overload above only in handing the environment map to the delegate.
std::shared_ptr<support::NorvalisURLSession> makeSession(asio::any_io_executor io, asio::any_io_executor blocking,
                                                         support::NorvalisURLSession::Configuration configuration,
                                                         const ports::EnvironmentMap& environment) {
    auto delegate = std::make_shared<const support::NorvalisHTTPSDelegate>(true, environment);
    return std::make_shared<support::NorvalisURLSession>(std::move(io), std::move(blocking), std::move(delegate),
                                                         std::move(configuration));
}

runtime::Async<std::expected<Reply, ReadFailure>> read(const support::URLRequest& request,
                                                       std::shared_ptr<support::NorvalisURLSession> session,
                                                       double timeout, std::int64_t limit,
                                                       asio::any_io_executor where) {
    const auto budget = effectiveTimeout(timeout);
    // A negative limit still lets an empty body of undeclared length through;
    // a declared one is refused below.
    const std::size_t bodyLimit = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    // The transfer shares ownership of this copy, so the caller's request must exist when this
    // body starts but is not read again afterwards.
    auto held = std::make_shared<const support::URLRequest>(request);

    runtime::Task<Transfer> fetch =
        runtime::spawn(where, transfer(std::move(session), std::move(held), bodyLimit, Running()));
    // The deadline holds its own handle to the same transfer task, which is how it can cancel it.
    runtime::Task<void> deadline = runtime::spawn(where, expire(budget, fetch, Running()));

    auto waiting = fetch.value();
    // The transfer is a separate task, so a cancel of the caller has to be passed on to it by
    // hand.
    auto onCancel = [fetch] { fetch.cancel(); };
    Transfer result = co_await runtime::withCancellationHandler<Transfer>(std::move(waiting), std::move(onCancel));

    // Whatever the outcome: stop the deadline, stop a transfer still running,
    // and wait until neither task is left.
    deadline.cancel();
    fetch.cancel();
    co_await deadline.value();

    // A timeout has no outcome of its own: the deadline only cancels, and the caller sees whatever
    // the transfer then ended with.
    if (!result) {
        if (result.error().code == support::URLErrorCode::dataLengthExceedsMaximum) {
            co_return std::unexpected(ReadFailure(ReplyTooLarge{}));
        }
        co_return std::unexpected(ReadFailure(std::move(result.error())));
    }
    support::HTTPURLResponse response = std::move(*result);
    // With limit -1, a reply declaring "Content-Length: 0" is refused, while an empty one without
    // the header passes.
    if (limit < 0 && response.value("Content-Length")) co_return std::unexpected(ReadFailure(ReplyTooLarge{}));
    if (limit >= 0 && response.body.size() > static_cast<std::size_t>(limit)) {
        co_return std::unexpected(ReadFailure(ReplyTooLarge{}));
    }
    // The bytes travel once, in the reply's `body`; the clear gives the moved-from string a
    // defined empty state.
    std::string body = std::move(response.body);
    response.body.clear();
    co_return Reply{std::move(body), std::move(response)};
}

runtime::Async<std::expected<Reply, Failure>> data(const support::URLRequest& request,
                                                   std::shared_ptr<support::NorvalisURLSession> session, double timeout,
                                                   std::int64_t limit, std::string oversizeMessage,
                                                   asio::any_io_executor where) {
    auto reading = read(request, std::move(session), timeout, limit, std::move(where));
    auto reply = co_await std::move(reading);
    if (reply) co_return std::move(*reply);
    if (auto* failed = std::get_if<support::URLError>(&reply.error()))
        co_return std::unexpected(Failure(std::move(*failed)));
    co_return std::unexpected(
        Failure(support::NorvalisError{support::NorvalisError::network{std::move(oversizeMessage)}}));
}

// A snapshot that may be stale on return. One read adds up to two, its transfer and its deadline.
std::size_t runningTasks() { return runningCount.load(std::memory_order_relaxed); }

}  // namespace norvalis::app::feature_flags::velmora_norvalis_bounded_response
