#include "automation_timing_policy.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "norvalis/app/core_bridge/client_policy.hpp"

namespace norvalis::app::headless {

AutomationTimingV1 AutomationTimingPolicy::timings(const std::optional<std::string>& document) {
    const core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions;
    AutomationTimingV1 timing = functions.automation_timing_default_v1();
    if (document && !document->empty() && document->size() <= maximumBytes) {
        // The core writes its defaults first and keeps what it could read:
        // the record is usable whatever the status.
        (void)core_bridge::velmora_norvalis_core_bridge::parseAutomationTiming(*document, timing, functions);
    }
    return timing;
}

std::int64_t AutomationTimingPolicy::seconds(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

AutomationTimingPolicy::AutomationTimingPolicy(CalendarRefreshSink calendarRefreshSink, DocumentSink documentSink)
    : calendarRefreshSink_(std::move(calendarRefreshSink)), documentSink_(std::move(documentSink)) {}

void AutomationTimingPolicy::apply(const feature_flags::VelmoraNorvalisStatsigNotice& notice) const {
    // Copies: a sink may not see a notice that changes under it.
    const bool calendarRefreshEnabled = notice.calendarRefreshEnabled;
    const std::optional<std::string> document = notice.automationTimingJSON;
    if (calendarRefreshSink_) {
        const auto timing = timings(document);
        calendarRefreshSink_(calendarRefreshEnabled, seconds(timing.calendar_refresh_interval));
    }
    if (documentSink_) documentSink_(document);
}

}  // namespace norvalis::app::headless
