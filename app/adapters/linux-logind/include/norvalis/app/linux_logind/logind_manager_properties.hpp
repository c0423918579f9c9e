#pragma once

// Reads Boolean properties of logind's Manager (`LidClosed`, `Docked`, …)
// over an `SdBusConnection` on the system bus.
//
// - `readFlag(name, then)` asks asynchronously; `then` runs on the bus's
//   strand with the value, or none when the bus has no such property, the
//   value is not a Boolean, or the call failed. Without a bus `then` runs at
//   once with none. A call still outstanding when the connection closes gets
//   no answer.
// - `readFlagWaiting(name, limit)` asks and waits up to `limit` for the
//   answer (none after that). It blocks: never call it on the executor that
//   serves the bus.
// Safe from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/linux_logind/sd_bus_connection.hpp"

namespace norvalis::app::linux_logind {

class LogindManagerProperties {
public:
    using FlagHandler = std::function<void(std::optional<bool>)>;

    // Connects to the system bus; `hasBus` is false when there is none.
    explicit LogindManagerProperties(runtime::asio::any_io_executor executor);
    explicit LogindManagerProperties(std::shared_ptr<SdBusConnection> bus);
    ~LogindManagerProperties();

    bool hasBus() const noexcept { return static_cast<bool>(bus_); }

    void readFlag(const std::string& name, FlagHandler then) const;
    std::optional<bool> readFlagWaiting(const std::string& name, std::chrono::milliseconds limit) const;

private:
    std::shared_ptr<SdBusConnection> bus_;
};

}  // namespace norvalis::app::linux_logind
