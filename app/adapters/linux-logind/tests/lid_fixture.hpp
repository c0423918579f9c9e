#pragma once

// A fixture /proc/acpi/button/lid: a private directory with one lid whose
// state file reads as the kernel writes it ("state:      open"). Removed with
// the fixture. And `runOnePoll`, which lets the lid source's next poll run on
// a virtual clock.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::linux_logind::logind_test {

class AcpiLidFixture {
public:
    AcpiLidFixture() {
        char directory[] = "/tmp/norvalis-acpi-lid-XXXXXX";
        if (::mkdtemp(directory) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = directory;
        std::filesystem::create_directories(root_ / "LID0");
    }
    ~AcpiLidFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    AcpiLidFixture(const AcpiLidFixture&) = delete;
    AcpiLidFixture& operator=(const AcpiLidFixture&) = delete;

    const std::filesystem::path& root() const { return root_; }

    void writeState(const std::string& text, const std::string& lid = "LID0") {
        std::filesystem::create_directories(root_ / lid);
        std::ofstream(root_ / lid / "state", std::ios::trunc) << text;
    }

private:
    std::filesystem::path root_;
};

// Waits until the source's polling sleeps towards its next poll, moves the
// clock by one interval, and waits until it sleeps towards the poll after:
// it asks for that sleep only once the poll has run. What the poll read
// without a bus is then known; a bus call it made may still be answering.
// The source must be the clock's only sleeper.
inline bool runOnePoll(norvalis::app::testing::VirtualClock& clock, std::chrono::nanoseconds interval) {
    const auto sleepsOneInterval = [&] {
        const auto next = clock.nextDeadline();
        return next && *next == clock.uptime() + interval;
    };
    if (!norvalis::support::testing::eventually(sleepsOneInterval)) return false;
    clock.advance(interval);
    return norvalis::support::testing::eventually(sleepsOneInterval);
}

}  // namespace norvalis::app::linux_logind::logind_test
