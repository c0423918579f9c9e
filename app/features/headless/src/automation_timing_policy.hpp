#pragma once

// The feature-flag notice's automation timing: the timings a notice's
// document sets and the policy sinks that hear of them whenever the
// effective notice changes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"

namespace norvalis::app::headless {

class AutomationTimingPolicy {
public:
    using CalendarRefreshSink = std::function<void(bool, std::int64_t)>;
    using DocumentSink = std::function<void(std::optional<std::string>)>;

    // Timing documents above this size are never parsed.
    static constexpr std::size_t maximumBytes = 65536;
    // The timings of a document: the core's defaults, overwritten by what the
    // document sets when it is present, non-empty and not too large.
    static AutomationTimingV1 timings(const std::optional<std::string>& document);
    // A timing in whole seconds, saturated to the signed range.
    static std::int64_t seconds(std::uint64_t value);

    AutomationTimingPolicy(CalendarRefreshSink calendarRefreshSink, DocumentSink documentSink);

    // Tells the sinks the notice's calendar refresh and timing document.
    void apply(const feature_flags::VelmoraNorvalisStatsigNotice& notice) const;

private:
    CalendarRefreshSink calendarRefreshSink_;
    DocumentSink documentSink_;
};

}  // namespace norvalis::app::headless
