#pragma once

// `norvalis::app::ports::IdleSleepInhibitor` on logind: `begin(reason)` asks the Manager for
// Inhibit("idle", "Velmora Norvalis", reason, "block") on the system bus and
// keeps the descriptor it answers until `end`, which closes it (logind then
// drops the inhibitor). The call is asynchronous: `begin` answers a token at
// once, and an `end` that comes before the answer closes the descriptor as it
// arrives. Without a system bus every `begin` answers the empty token; a
// refusal leaves the token holding nothing. Safe from any thread; the
// destructor closes every descriptor still held.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "norvalis/app/linux_logind/sd_bus_connection.hpp"
#include "norvalis/app/ports/idle_sleep_inhibitor.hpp"

namespace norvalis::app::linux_logind {

class LogindIdleSleepInhibitor final : public ports::IdleSleepInhibitor {
public:
    explicit LogindIdleSleepInhibitor(runtime::asio::any_io_executor executor);
    ~LogindIdleSleepInhibitor() override;

    Token begin(std::string_view reason) override;
    void end(Token token) override;

    struct Held;

private:
    std::shared_ptr<SdBusConnection> bus_;
    std::shared_ptr<Held> held_;
};

}  // namespace norvalis::app::linux_logind
