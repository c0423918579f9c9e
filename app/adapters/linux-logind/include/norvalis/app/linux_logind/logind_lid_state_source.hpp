#pragma once

// `norvalis::app::ports::LidStateSource` on logind: the Manager's `LidClosed` read over the
// system bus, with the kernel's /proc/acpi/button/lid/*/state ("open" or
// "closed") when the bus does not answer; neither answering is `unknown`.
//
// `start` reads the lid once, waiting up to the answer limit for the bus,
// and then polls every poll interval (2 s, slept on the injected clock)
// while its watch lives: each reading that differs from the last one known
// calls the change handler, on the bus's strand. A poll whose bus call has
// not answered by the next poll counts as unanswered and reads the fallback
// instead; an `unknown` reading changes nothing. Once the watch has gone,
// the handler is never called. The fallback's root is injectable for tests.
// `start` must not be called on the executor that serves the bus.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "norvalis/app/linux_logind/logind_manager_properties.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/lid_state_source.hpp"
#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::linux_logind {

class LogindLidStateSource final : public ports::LidStateSource {
public:
    struct Options {
        std::filesystem::path acpiLidRoot = "/proc/acpi/button/lid";
        std::chrono::milliseconds pollInterval{2000};
        std::chrono::milliseconds answerLimit{1000};
    };

    LogindLidStateSource(runtime::asio::any_io_executor executor, std::shared_ptr<ports::Clock> clock, Options options);
    LogindLidStateSource(runtime::asio::any_io_executor executor, std::shared_ptr<ports::Clock> clock);
    ~LogindLidStateSource() override;

    std::optional<Started> start(ChangeHandler onChange) override;

    // The fallback alone: the first lid under `root` whose state file says
    // "open" or "closed".
    static ports::LidReading readAcpiLid(const std::filesystem::path& root);

    struct Poller;

private:
    runtime::asio::any_io_executor executor_;
    std::shared_ptr<ports::Clock> clock_;
    Options options_;
    std::shared_ptr<LogindManagerProperties> logind_;
};

}  // namespace norvalis::app::linux_logind
