#pragma once

// What the application hands the device-calendar component of the headless
// runtime. An empty function is an absent collaborator; without the
// authorization probe no device calendar is ever read.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "norvalis/app/calendar_contract/local_calendar_provider.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

struct DeviceCalendarCollaborators {
    std::function<runtime::Async<calendar_contract::NorvalisLocalCalendarAuthorizationStatus>()>
        localCalendarAuthorizationProbe;
    std::function<runtime::Async<calendar_contract::NorvalisLocalCalendarAuthorizationStatus>()>
        localCalendarAccessRequest;
    std::function<runtime::Async<std::vector<calendar_contract::NorvalisLocalCalendarDescriptor>>()> localCalendarList;
    std::function<runtime::Async<std::vector<calendar_contract::NorvalisLocalCalendarProjection>>(
        std::vector<std::string>, std::chrono::system_clock::time_point, std::chrono::system_clock::time_point)>
        localCalendarEventsSource;
};

}  // namespace norvalis::app::headless
