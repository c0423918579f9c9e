#pragma once

// A D-Bus connection served by sd-bus, driven by an Asio executor: the
// connection's socket and its time-out are watched on one strand over the
// executor, and every use of the bus happens on that strand.
//
// - `openSystem` connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when
//   set); none when there is no bus to connect to.
// - `callMethod` queues a method call from any thread; `onReply` runs on the
//   strand with the reply, or with none and the error's name when the call
//   failed (an error reply, a time-out, the connection closed). A call still
//   outstanding when the connection closes gets no answer.
// - `close` (also done by the destructor) ends the watching and closes the
//   connection on the strand; later calls are dropped.
//
// The reply message is valid only while `onReply` runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/runtime/executor.hpp"

struct sd_bus_message;

namespace norvalis::app::linux_logind {

class SdBusConnection {
public:
    using ReplyHandler = std::function<void(sd_bus_message* reply, std::optional<std::string> errorName)>;
    // Appends the call's arguments to the message; answers a negative errno
    // when it cannot.
    using ArgumentWriter = std::function<int(sd_bus_message* call)>;

    static std::shared_ptr<SdBusConnection> openSystem(runtime::asio::any_io_executor executor);
    ~SdBusConnection();

    void callMethod(std::string destination, std::string path, std::string interface, std::string member,
                    ArgumentWriter arguments, ReplyHandler onReply);
    void close();

    struct State;

private:
    explicit SdBusConnection(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace norvalis::app::linux_logind
