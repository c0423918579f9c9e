#pragma once

// A PulseAudio client of the test's own that presents itself as process
// `pid` (its "application.process.id" property) and records from `source`
// through one stream, which the test corks and uncorks. The constructor
// waits until the stream records (up to 5 seconds; `recording()` tells);
// the destructor disconnects. `presentAs` changes the property while the
// client stays connected (none removes it) and waits until the server has
// it.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace norvalis::app::linux_pulse_testing {

class CorkableRecorder {
public:
    CorkableRecorder(pid_t pid, const std::string& source);
    ~CorkableRecorder();
    CorkableRecorder(const CorkableRecorder&) = delete;
    CorkableRecorder& operator=(const CorkableRecorder&) = delete;

    bool recording() const;
    void cork(bool corked);
    bool presentAs(std::optional<pid_t> pid);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvalis::app::linux_pulse_testing
