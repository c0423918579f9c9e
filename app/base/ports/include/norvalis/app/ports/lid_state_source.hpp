#pragma once

// Where the laptop lid's state comes from.
//
// `start(onChange)` begins watching the lid: it answers the reading at that
// moment (`unknown` when the platform cannot tell) with a watch, and from then
// on calls `onChange(closed)` once for each change the platform reports, on
// any thread, until the watch is destroyed. Destroying the watch stops the
// calls; one already running may still finish. `start` answers none when the
// lid cannot be watched at all. It may wait briefly for the first reading (a
// bounded ask of the platform), so it is called from a queue that may block,
// never from an io thread.
//
// The Linux adapter is `norvalis::app::linux_logind::LogindLidStateSource`
// (app/adapters/linux-logind: logind's `LidClosed`, polled, with
// /proc/acpi/button/lid as a fallback); tests use `norvalis::app::fakes::FakeLidStateSource`.

#include <functional>
#include <memory>
#include <optional>

namespace norvalis::app::ports {

enum class LidReading { unknown, open, closed };

class LidStateWatch {
public:
    virtual ~LidStateWatch() = default;
};

class LidStateSource {
public:
    using ChangeHandler = std::function<void(bool closed)>;

    struct Started {
        LidReading initial = LidReading::unknown;
        std::unique_ptr<LidStateWatch> watch;
    };

    virtual ~LidStateSource() = default;

    virtual std::optional<Started> start(ChangeHandler onChange) = 0;
};

}  // namespace norvalis::app::ports
