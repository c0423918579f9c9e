#pragma once

// Host-name resolution that never holds its caller past a deadline: the one
// lookup behind the core's and the application's HTTPS connections.
//
// `async_lookup_host(executor, host, port, numeric_host, deadline, token)`
// resolves `host` (an address literal when `numeric_host`) for a TCP
// connection to the decimal `port` and completes once, with a HostLookup:
//   - Resolved: the addresses in the resolver's order (at least one);
//   - Failed: the resolver's answer, an EAI_ code in `status` (an answer
//     without a usable address is EAI_NONAME);
//   - TimedOut: `deadline` passed before the resolver answered;
//   - Cancelled: the operation's cancellation slot was emitted first (any
//     cancellation type; the lookup cannot be resumed).
// The resolver is glibc's getaddrinfo_a, which runs getaddrinfo on helper
// threads of its own (they block every signal, inherit the starting thread's
// name and end after a second without work) and tells its answer from a short
// notification thread. A waiter that gives up withdraws the request when it
// has not started yet; one that is running is left to the resolver, which
// frees it when it returns. Nothing of the waiter (its executor, its handler)
// is touched once it has completed, so an unanswered lookup costs one helper
// thread and a few hundred bytes until the resolver's own attempts run out.
// The handler runs on its associated executor (else `executor`).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace norvalis::support {

enum class HostLookupOutcome : std::uint8_t { Resolved, Failed, TimedOut, Cancelled };

struct HostLookup {
    HostLookupOutcome outcome = HostLookupOutcome::Failed;
    int status = 0;  // the EAI_ code of a Failed lookup, else 0
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

using HostLookupHandler = boost::asio::any_completion_handler<void(HostLookup)>;

// The operation behind async_lookup_host, for handlers already type-erased.
void start_host_lookup(boost::asio::any_io_executor executor, std::string host, std::string port, bool numeric_host,
                       std::chrono::steady_clock::time_point deadline, HostLookupHandler handler);

template <class Token>
auto async_lookup_host(boost::asio::any_io_executor executor, std::string host, std::string port, bool numeric_host,
                       std::chrono::steady_clock::time_point deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(HostLookup)>(
        [](HostLookupHandler handler, boost::asio::any_io_executor where, std::string name, std::string service,
           bool numeric, std::chrono::steady_clock::time_point until) {
            start_host_lookup(std::move(where), std::move(name), std::move(service), numeric, until,
                              std::move(handler));
        },
        token, std::move(executor), std::move(host), std::move(port), numeric_host, deadline);
}

}  // namespace norvalis::support
