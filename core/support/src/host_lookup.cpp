#include "norvalis/support/host_lookup.hpp"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <cassert>
#include <cstring>
#include <functional>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace norvalis::support {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the resolver reads and writes. It lives until both the waiter and the
// resolver are done with it: the notification owns one reference (`notified`,
// heap-held because it travels through a sigval), the waiter another.
struct Request {
    std::string host;
    std::string port;
    addrinfo hints{};
    gaicb block{};
    sigevent event{};

    std::mutex mutex;
    // Set while a waiter waits; the notification takes it.
    std::function<void(HostLookup)> deliver;

    ~Request() {
        if (block.ar_result != nullptr) ::freeaddrinfo(block.ar_result);
    }
};

using Held = std::shared_ptr<Request>;

HostLookup answer_of(gaicb& block) {
    HostLookup lookup;
    const int status = ::gai_error(&block);
    if (status != 0) {
        lookup.status = status;
        return lookup;
    }
    for (const addrinfo* item = block.ar_result; item != nullptr; item = item->ai_next) {
        tcp::endpoint endpoint;
        if (item->ai_addr == nullptr || item->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), item->ai_addr, item->ai_addrlen);
        endpoint.resize(item->ai_addrlen);
        lookup.endpoints.push_back(endpoint);
    }
    if (lookup.endpoints.empty()) {
        lookup.status = EAI_NONAME;
        return lookup;
    }
    lookup.outcome = HostLookupOutcome::Resolved;
    return lookup;
}

// Runs on the resolver's notification thread, once per submitted request.
void on_answer(sigval value) {
    const std::unique_ptr<Held> held(static_cast<Held*>(value.sival_ptr));
    Request& request = **held;
    std::function<void(HostLookup)> deliver;
    {
        std::lock_guard lock(request.mutex);
        deliver = std::move(request.deliver);
        request.deliver = nullptr;
    }
    if (deliver) deliver(answer_of(request.block));
}

// The waiting side: everything here is touched only on its strand once the
// request is submitted.
class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    Waiter(const asio::any_io_executor& executor, HostLookupHandler handler, Held request)
        : strand_(asio::make_strand(executor)),
          timer_(strand_),
          handler_(std::move(handler)),
          request_(std::move(request)) {}

    void start(std::chrono::steady_clock::time_point deadline) {
        auto self = shared_from_this();
        // Armed before the request is submitted, so that no other thread can
        // reach the timer or the slot yet.
        timer_.expires_at(deadline);
        timer_.async_wait([self](const boost::system::error_code& error) {
            if (!error) self->finish(HostLookup{HostLookupOutcome::TimedOut, 0, {}});
        });
        // Weak as well: the slot lives in the caller's coroutine, which the
        // handler holds, so a strong reference would keep the two alive
        // forever if the runtime shut down before the lookup ended.
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                auto waiter = weak.lock();
                if (!waiter) return;
                auto& strand = waiter->strand_;
                asio::post(strand, [waiter = std::move(waiter)] {
                    waiter->finish(HostLookup{HostLookupOutcome::Cancelled, 0, {}});
                });
            });
        }
        // Weak: the pending timer wait holds the waiter until it finishes (or
        // the runtime shuts down), and the waiter is then released on its
        // strand, never on the resolver's notification thread.
        request_->deliver = [weak = weak_from_this()](HostLookup answer) {
            auto waiter = weak.lock();
            if (!waiter) return;
            auto& strand = waiter->strand_;
            asio::post(strand, [waiter = std::move(waiter), answer = std::move(answer)]() mutable {
                waiter->finish(std::move(answer));
            });
        };
        Request& request = *request_;
        auto* notified = new Held(request_);
        request.event.sigev_notify = SIGEV_THREAD;
        request.event.sigev_value.sival_ptr = notified;
        request.event.sigev_notify_function = on_answer;
        gaicb* list[] = {&request.block};
        const int submitted = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &request.event);
        if (submitted != 0) {
            // Never queued: no notification will come.
            delete notified;
            request.deliver = nullptr;
            asio::post(strand_, [self, submitted] {
                self->finish(HostLookup{HostLookupOutcome::Failed, submitted, {}});
            });
        }
    }

private:
    void finish(HostLookup lookup) {
        assert(strand_.running_in_this_thread());
        if (!handler_) return;  // an earlier outcome won
        timer_.cancel();
        std::function<void(HostLookup)> dropped;
        {
            std::lock_guard lock(request_->mutex);
            dropped = std::move(request_->deliver);
            request_->deliver = nullptr;
        }
        if (dropped) {
            // The resolver has not answered: withdraw the request if it has not
            // started; a running one ends on the resolver's own time.
            if (::gai_cancel(&request_->block) == EAI_CANCELED) {
                delete static_cast<Held*>(request_->event.sigev_value.sival_ptr);
            }
        }
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.clear();
        // Never inline in the initiation: every outcome arrives through a
        // post to the strand, so dispatching to the handler's executor is safe.
        auto executor = asio::get_associated_executor(handler_, strand_);
        asio::dispatch(executor, [handler = std::move(handler_), lookup = std::move(lookup)]() mutable {
            std::move(handler)(std::move(lookup));
        });
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    HostLookupHandler handler_;
    Held request_;
};

}  // namespace

void start_host_lookup(asio::any_io_executor executor, std::string host, std::string port, bool numeric_host,
                       std::chrono::steady_clock::time_point deadline, HostLookupHandler handler) {
    auto request = std::make_shared<Request>();
    request->host = std::move(host);
    request->port = std::move(port);
    request->hints.ai_family = AF_UNSPEC;
    request->hints.ai_socktype = SOCK_STREAM;
    request->hints.ai_protocol = IPPROTO_TCP;
    request->hints.ai_flags = AI_NUMERICSERV | (numeric_host ? AI_NUMERICHOST : 0);
    request->block.ar_name = request->host.c_str();
    request->block.ar_service = request->port.c_str();
    request->block.ar_request = &request->hints;
    std::make_shared<Waiter>(executor, std::move(handler), std::move(request))->start(deadline);
}

}  // namespace norvalis::support
