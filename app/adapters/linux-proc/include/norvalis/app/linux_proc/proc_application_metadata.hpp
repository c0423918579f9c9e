#pragma once

// Running applications read from "/proc".
//
// Identity of a process (the application identifier meeting detection
// compares): the flatpak application id ("name=" of the "[Application]"
// group of "/proc/<pid>/root/.flatpak-info"), else the application id of the
// systemd app scope or service in "/proc/<pid>/cgroup"
// ("app[-<launcher>]-<id>-<random>.scope", "app[-<launcher>]-<id>@<random>.service"),
// else the file name of "/proc/<pid>/exe"; then mapped through the shipped
// identity table (`mapApplicationIdentity`: "zoom" is "us.zoom.xos"); an
// identity the table does not know is passed on as it is. Absent when
// nothing can be read.
//
// `ProcApplicationMetadata` is the `norvalis::app::ports::MeetingApplicationMetadataReading`
// of one process: opened on a pidfd, so that a recycled process id is never
// taken for the same application. It has no bundle location; the launch date
// is the process start time ("stat" field 22 in clock ticks after boot, plus
// "btime" of "/proc/stat", whole seconds); it is terminated once the pidfd
// is readable. Two readers are the same application when both are of this
// kind and hold the same process id with the same start time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/ports/meeting_application.hpp"

namespace norvalis::app::linux_proc {

std::string mapApplicationIdentity(std::string_view identity);

// The application id in a "/proc/<pid>/cgroup" text, if it names an app
// scope or service.
std::optional<std::string> appScopeIdentity(std::string_view cgroupText);
// The flatpak id in a ".flatpak-info" text.
std::optional<std::string> flatpakIdentity(std::string_view flatpakInfoText);

// Before mapping.
std::optional<std::string> rawApplicationIdentity(pid_t pid);
// Mapped.
std::optional<std::string> applicationIdentity(pid_t pid);
std::optional<std::string> executablePath(pid_t pid);
std::optional<std::chrono::system_clock::time_point> processStartTime(pid_t pid);

class ProcApplicationMetadata final : public ports::MeetingApplicationMetadataReading {
public:
    // Null when the process does not exist (or cannot be opened).
    static std::shared_ptr<ProcApplicationMetadata> open(pid_t pid);
    ~ProcApplicationMetadata() override;

    ports::MeetingApplicationMetadataSnapshot snapshot() override;
    bool isTerminated() override;
    bool isSameApplication(const ports::MeetingApplicationMetadataReading* other) const override;

    pid_t processIdentifier() const { return pid_; }

private:
    ProcApplicationMetadata(pid_t pid, int pidfd, std::optional<std::uint64_t> startTicks);

    pid_t pid_;
    int pidfd_;
    std::optional<std::uint64_t> startTicks_;
};

}  // namespace norvalis::app::linux_proc
