#pragma once

// What the application hands the device-calendar component of the headless
// runtime. An empty function is an absent collaborator; without the
// authorization probe no device calendar is ever read.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "norvalis/app/shared_contracts/local_calendar_provider.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::headless {

struct DeviceCalendarCollaborators {
    std::function<rt::Async<NorvalisLocalCalendarAuthorizationStatus>()> localCalendarAuthorizationProbe;
    std::function<rt::Async<NorvalisLocalCalendarAuthorizationStatus>()> localCalendarAccessRequest;
    std::function<rt::Async<std::vector<NorvalisLocalCalendarDescriptor>>()> localCalendarList;
    std::function<rt::Async<std::vector<NorvalisLocalCalendarProjection>>(
        std::vector<std::string>, std::chrono::system_clock::time_point, std::chrono::system_clock::time_point)>
        localCalendarEventsSource;
};

}  // namespace norvalis::app::headless
