/*
 * Drives an sd-bus system connection from an Asio executor, with its work serialised on one
 * strand. Public calls dispatch onto that strand; there `process` lets sd-bus work until it has
 * nothing left, and `arm` then waits for the socket or for sd-bus's next deadline, each of which
 * leads back to `process`. Replies surface inside `process`, so their handlers run on the strand
 * and hold up the connection while they run. A null `bus` marks the closed state, which the
 * strand's functions check before they touch it.
 */
#include "norvalis/app/linux_logind/sd_bus_connection.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <systemd/sd-bus.h>

namespace norvalis::app::linux_logind {

namespace asio = boost::asio;

struct SdBusConnection::State : std::enable_shared_from_this<SdBusConnection::State> {
    using Strand = asio::strand<runtime::asio::any_io_executor>;

    State(runtime::asio::any_io_executor executor, sd_bus* bus)
        : strand(asio::make_strand(std::move(executor))), bus(bus), socket(strand), timer(strand) {}

    ~State() {
        // Closed on the strand in the normal course; this is the last owner.
        if (bus) release();
    }

    // On the strand from here on.

    void release() {
        // Gives the descriptor up without closing it; otherwise both the stream and the bus would
        // close the same number.
        if (socket.is_open()) socket.release();  // the bus owns its socket
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
    }

    void process() {
        if (!bus) return;
        // One call handles at most one message, and messages already read into sd-bus's queue no
        // longer make the socket readable, so stopping before 0 could leave them waiting.
        while (true) {
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                // The connection broke: nothing more will come.
                shutdown();
                return;
            }
            if (r == 0) break;
        }
        arm();
    }

    void arm() {
        if (!bus) return;
        const int events = sd_bus_get_events(bus);
        if (events < 0) {
            shutdown();
            return;
        }
        // The waits keep the State alive, and each completion starts new ones, so the cycle lasts
        // until `shutdown` cancels it.
        auto self = shared_from_this();
        // `arm` runs after each round of processing, also while an earlier wait is outstanding;
        // the flags keep it to one wait per direction.
        if (!waitingRead) {
            waitingRead = true;
            socket.async_wait(asio::posix::stream_descriptor::wait_read,
                              [self](const boost::system::error_code& error) {
                                  self->waitingRead = false;
                                  if (!error) self->process();
                              });
        }
        // Only when sd-bus has output queued: a socket is writable nearly all the time, and an
        // unconditional wait would spin.
        if ((events & POLLOUT) && !waitingWrite) {
            waitingWrite = true;
            socket.async_wait(asio::posix::stream_descriptor::wait_write,
                              [self](const boost::system::error_code& error) {
                                  self->waitingWrite = false;
                                  if (!error) self->process();
                              });
        }
        std::uint64_t deadlineUs = std::numeric_limits<std::uint64_t>::max();
        if (sd_bus_get_timeout(bus, &deadlineUs) < 0) deadlineUs = std::numeric_limits<std::uint64_t>::max();
        if (deadlineUs == std::numeric_limits<std::uint64_t>::max()) {
            timer.cancel();
            return;
        }
        // sd-bus deadlines are CLOCK_MONOTONIC, which steady_clock reads.
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::microseconds(deadlineUs));
        // Setting the expiry cancels the previous wait, whose handler then sees an error and does
        // nothing.
        timer.expires_at(deadline);
        timer.async_wait([self](const boost::system::error_code& error) {
            if (!error) self->process();
        });
    }

    void shutdown() {
        if (!bus) return;
        boost::system::error_code ignored;
        socket.cancel(ignored);
        timer.cancel();
        release();
    }

    Strand strand;
    sd_bus* bus;
    asio::posix::stream_descriptor socket;
    asio::steady_timer timer;
    bool waitingRead = false;
    bool waitingWrite = false;
};

namespace {

// Heap-allocated per call, because sd-bus carries only a plain pointer to the C callback.
struct PendingCall {
    SdBusConnection::ReplyHandler onReply;
};

// The handler gets either a reply or an error name, not both. The reply is borrowed: a handler
// that needs it after returning must take its own reference.
int onMethodReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* call = static_cast<PendingCall*>(userdata);
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        call->onReply(nullptr, std::string(error->name ? error->name : "org.freedesktop.DBus.Error.Failed"));
    } else {
        call->onReply(reply, std::nullopt);
    }
    return 1;
}

void deletePendingCall(void* userdata) { delete static_cast<PendingCall*>(userdata); }

}  // namespace

// Answers null when the bus cannot be opened, so callers must check before use.
std::shared_ptr<SdBusConnection> SdBusConnection::openSystem(runtime::asio::any_io_executor executor) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0 || !bus) return nullptr;
    const int fd = sd_bus_get_fd(bus);
    if (fd < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    auto state = std::make_shared<State>(std::move(executor), bus);
    boost::system::error_code error;
    state->socket.assign(fd, error);
    if (error) {
        state->socket.release();
        return nullptr;
    }
    // The first round starts the waits; without it nothing would move the connection forward.
    asio::dispatch(state->strand, [state] { state->process(); });
    return std::shared_ptr<SdBusConnection>(new SdBusConnection(std::move(state)));
}

SdBusConnection::SdBusConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Dropping `state_` alone would not end the connection, since its outstanding waits hold the State
// as well.
SdBusConnection::~SdBusConnection() { close(); }

void SdBusConnection::close() {
    auto state = state_;
    asio::dispatch(state->strand, [state] { state->shutdown(); });
}

// May be called from any thread. After a close the handler is destroyed without being called,
// which `readFlagWaiting` relies on to notice a broken promise.
void SdBusConnection::callMethod(std::string destination, std::string path, std::string interface, std::string member,
                                 ArgumentWriter arguments, ReplyHandler onReply) {
    auto state = state_;
    asio::dispatch(state->strand, [state, destination = std::move(destination), path = std::move(path),
                                   interface = std::move(interface), member = std::move(member),
                                   arguments = std::move(arguments), onReply = std::move(onReply)]() mutable {
        if (!state->bus) return;
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(state->bus, &call, destination.c_str(), path.c_str(), interface.c_str(),
                                               member.c_str());
        if (r >= 0 && arguments) r = arguments(call);
        if (r < 0) {
            sd_bus_message_unref(call);
            onReply(nullptr, std::string("org.freedesktop.DBus.Error.InvalidArgs"));
            return;
        }
        auto* pending = new PendingCall{std::move(onReply)};
        sd_bus_slot* slot = nullptr;
        // A timeout of 0 selects sd-bus's default, so a silent peer ends in an error reply.
        r = sd_bus_call_async(state->bus, &slot, call, onMethodReply, pending, 0);
        sd_bus_message_unref(call);
        if (r < 0) {
            // No slot exists to free the pending call on this path, so it is deleted by hand,
            // after its handler is moved out.
            auto handler = std::move(pending->onReply);
            delete pending;
            handler(nullptr, std::string("org.freedesktop.DBus.Error.Disconnected"));
            return;
        }
        // The bus owns the slot, and the slot the pending call.
        sd_bus_slot_set_destroy_callback(slot, deletePendingCall);
        // A floating slot is kept by the bus, so dropping our reference next does not cancel the
        // call.
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        // Sends what is queued and arms again, as the new call may need a write wait or an earlier
        // deadline.
        state->process();
    });
}

}  // namespace norvalis::app::linux_logind
