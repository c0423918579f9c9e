#pragma once

// One HTTP request to the hosted service read without trusting the service:
// under an overall deadline, with a hard limit on the reply body.
//
// `makeSession` builds a session of its own (one connection per request, no
// cookies, credentials or cached replies are kept: the application's HTTPS
// session keeps none) whose delegate refuses redirects, so a 3xx answer is
// the final response.
//
// `data(request, session, timeout, limit, oversizeMessage, where)`:
//   - the deadline is `timeout` seconds when that is finite and above 0,
//     capped at 300 s, and 30 s otherwise (`effectiveTimeout`); it covers
//     the connection, the response head and the body;
//   - a declared Content-Length above `limit` fails before any body byte is
//     taken; a body that grows past `limit` fails on the first byte too many
//     (a body of exactly `limit` bytes passes); both failures are
//     NorvalisError::network carrying `oversizeMessage` unchanged. A negative
//     limit refuses every reply that declares a length (0 included) and
//     accepts only an empty body of undeclared length. At most `limit` body
//     bytes are ever held; capacity is reserved only after the length check;
//   - the deadline passing, or the calling task being cancelled, ends the
//     transfer and fails the call with the session's `cancelled` error;
//   - any other failure of the session is passed on unchanged;
//   - the status, headers and body are the caller's to judge: a redirect
//     comes back as it was answered.
// `read(request, session, timeout, limit, where)` is the same read for a
// caller that acts on an oversized reply rather than shows it: that failure
// is `ReplyTooLarge`, a value of its own, and every failure of the session
// is passed on unchanged.
// The transfer and the deadline run as two tasks on `where`; neither is left
// running once the call has returned (`runningTasks` counts them, for
// diagnostics).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/https_session.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::feature_flags::velmora_norvalis_bounded_response {

inline constexpr double defaultTimeoutSeconds = 30.0;
inline constexpr double maximumTimeoutSeconds = 300.0;

// The clamped deadline in nanoseconds (seconds × 10^9, halves rounded away
// from zero).
std::chrono::nanoseconds effectiveTimeout(double seconds);

std::shared_ptr<support::NorvalisURLSession> makeSession(boost::asio::any_io_executor io,
                                                         boost::asio::any_io_executor blocking,
                                                         support::NorvalisURLSession::Configuration configuration = {});
// The same with the delegate's certificate path read from `environment`.
std::shared_ptr<support::NorvalisURLSession> makeSession(boost::asio::any_io_executor io,
                                                         boost::asio::any_io_executor blocking,
                                                         support::NorvalisURLSession::Configuration configuration,
                                                         const ports::EnvironmentMap& environment);

using Failure = std::variant<support::NorvalisError, support::URLError>;
// The body and the response (whose own `body` is left empty).
using Reply = std::pair<std::string, support::HTTPURLResponse>;

// The reply body went past the limit, declared or read.
struct ReplyTooLarge {
    friend bool operator==(const ReplyTooLarge&, const ReplyTooLarge&) = default;
};
using ReadFailure = std::variant<ReplyTooLarge, support::URLError>;

// Keep `request` alive across the await.
runtime::Async<std::expected<Reply, ReadFailure>> read(const support::URLRequest& request,
                                                       std::shared_ptr<support::NorvalisURLSession> session,
                                                       double timeout, std::int64_t limit,
                                                       boost::asio::any_io_executor where);

// Keep `request` alive across the await.
runtime::Async<std::expected<Reply, Failure>> data(const support::URLRequest& request,
                                                   std::shared_ptr<support::NorvalisURLSession> session, double timeout,
                                                   std::int64_t limit, std::string oversizeMessage,
                                                   boost::asio::any_io_executor where);

// Transfer and deadline tasks of calls in progress, in this process.
std::size_t runningTasks();

}  // namespace norvalis::app::feature_flags::velmora_norvalis_bounded_response
