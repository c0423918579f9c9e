#pragma once

// The reminder plan (norvalis/calendar/planner.hpp): which merged calendar
// occurrences may get an automatic recording prompt, which are due now, when
// the application must wake next, and why the others may not. Here are the
// planner's limits and the steps inside it.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "merge.hpp"
#include "norvalis/calendar/calendar_request.hpp"
#include "norvalis/calendar/plan_error.hpp"
#include "norvalis/calendar/planner.hpp"

namespace norvalis::calendar {

std::string_view blocked_reason_word(BlockedReason reason) noexcept;

struct OccurrenceEvaluation {
    std::optional<std::int64_t> end_time_ms;
    std::vector<std::string> member_reference_ids;  // active members', sorted, unique
    std::vector<std::string> join_links;            // one best normalised link per canonical link
    std::optional<std::string> primary_reference_id;
    std::int64_t start_time_ms = 0;
    std::set<BlockedReason> blocked_reasons;
    std::uint16_t member_count = 0;
    const merge::MergedOccurrence* occurrence = nullptr;
};

namespace plan {

inline constexpr std::size_t kMaxRequestBytes = 61440;
inline constexpr std::size_t kMaxResultBytes = 65536;
inline constexpr std::size_t kMaxScheduled = 64;
inline constexpr std::size_t kMaxSources = 16;
inline constexpr std::size_t kMaxObservationsPerSource = 256;
inline constexpr std::size_t kMaxObservations = 1024;
inline constexpr std::size_t kMaxJoinLinks = 4;

OccurrenceEvaluation evaluate_occurrence(const merge::MergedOccurrence& occurrence, std::int64_t late_grace_ms,
                                         const std::set<std::string, std::less<>>& suppressed,
                                         std::int64_t evaluation_ms);

CalendarPlanSelection select_occurrence(const OccurrenceEvaluation& evaluation);

// The request as compact JSON.
std::expected<std::string, PlanError> write_reminder_plan_request(const CalendarReminderPlanRequest& request);

}  // namespace plan
}  // namespace norvalis::calendar
