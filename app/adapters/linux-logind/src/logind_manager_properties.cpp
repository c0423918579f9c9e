/*
 * Reads Boolean properties of logind's Manager object through the standard D-Bus property
 * interface. The asynchronous read does the work, and the waiting one wraps it in a promise and
 * blocks up to a limit. No bus, an error reply, a value of another type and a timeout all end as
 * an empty optional, so a caller can tell "not known" from false.
 */
#include "norvalis/app/linux_logind/logind_manager_properties.hpp"

#include <future>
#include <utility>

#include <systemd/sd-bus.h>

namespace norvalis::app::linux_logind {

LogindManagerProperties::LogindManagerProperties(runtime::asio::any_io_executor executor)
    : bus_(SdBusConnection::openSystem(std::move(executor))) {}

LogindManagerProperties::LogindManagerProperties(std::shared_ptr<SdBusConnection> bus) : bus_(std::move(bus)) {}

// A connection that was passed in is closed here too, even if others still hold it.
LogindManagerProperties::~LogindManagerProperties() {
    if (bus_) bus_->close();
}

void LogindManagerProperties::readFlag(const std::string& name, FlagHandler then) const {
    if (!bus_) {
        then(std::nullopt);
        return;
    }
    bus_->callMethod(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Properties", "Get",
        [name](sd_bus_message* call) {
            return sd_bus_message_append(call, "ss", "org.freedesktop.login1.Manager", name.c_str());
        },
        [then = std::move(then)](sd_bus_message* reply, std::optional<std::string>) {
            std::optional<bool> value;
            // sd-bus stores a "b" as an int, so a C++ bool here would be overrun.
            int flag = 0;
            if (reply && sd_bus_message_enter_container(reply, 'v', "b") > 0 &&
                sd_bus_message_read(reply, "b", &flag) > 0) {
                value = flag != 0;
            }
            then(value);
        });
}

std::optional<bool> LogindManagerProperties::readFlagWaiting(const std::string& name,
                                                             std::chrono::milliseconds limit) const {
    // Shared with the handler, so an answer that comes after the limit still has a promise to set.
    auto answer = std::make_shared<std::promise<std::optional<bool>>>();
    std::future<std::optional<bool>> answered = answer->get_future();
    readFlag(name, [answer](std::optional<bool> value) { answer->set_value(value); });
    if (answered.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
        return answered.get();
    } catch (const std::future_error&) {
        // The connection closed with the call outstanding.
        return std::nullopt;
    }
}

}  // namespace norvalis::app::linux_logind
