#pragma once

// A running application as meeting detection sees it, and the reader through
// which detection holds one.
//
// `MeetingDetectionApplication`: the process identifier, the application's
// identifier (always present: an application without one is never described
// by this type), the optional location of its bundle (an absolute path; the
// Linux reader never has one) and the optional launch date. Values are equal
// when every field is.
//
// `MeetingApplicationMetadataReading` holds one running application:
//   - `snapshot()`: `terminated` once it has ended, `unavailable` when it has
//     no identifier, else `running` with its description;
//   - `isTerminated()`: whether it has ended;
//   - `isSameApplication(other)`: true only when `other` is a reader of the
//     same implementation holding the same running application; an absent
//     reader is never the same as anything.
// Readers are asked on worker queues, never on the main thread; nothing here
// reports an error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace norvalis::app::ports {

struct MeetingDetectionApplication {
    std::int32_t processIdentifier = 0;
    std::string bundleIdentifier;
    std::optional<std::string> bundleURL;
    std::optional<std::chrono::system_clock::time_point> launchDate;

    friend bool operator==(const MeetingDetectionApplication&, const MeetingDetectionApplication&) = default;
};

struct MeetingApplicationRunning {
    MeetingDetectionApplication application;
    friend bool operator==(const MeetingApplicationRunning&, const MeetingApplicationRunning&) = default;
};
struct MeetingApplicationTerminated {
    friend bool operator==(const MeetingApplicationTerminated&, const MeetingApplicationTerminated&) = default;
};
struct MeetingApplicationUnavailable {
    friend bool operator==(const MeetingApplicationUnavailable&, const MeetingApplicationUnavailable&) = default;
};
using MeetingApplicationMetadataSnapshot =
    std::variant<MeetingApplicationRunning, MeetingApplicationTerminated, MeetingApplicationUnavailable>;

class MeetingApplicationMetadataReading {
public:
    virtual ~MeetingApplicationMetadataReading() = default;

    virtual MeetingApplicationMetadataSnapshot snapshot() = 0;
    virtual bool isTerminated() = 0;
    virtual bool isSameApplication(const MeetingApplicationMetadataReading* other) const = 0;
};

}  // namespace norvalis::app::ports
