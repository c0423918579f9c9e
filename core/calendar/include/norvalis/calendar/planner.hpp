#pragma once

// The reminder planner on values: its request and result, the planning
// itself, and the reader and writer of the two documents. A pure function of
// the request, the clock in it, and the claim aliases the store reports as
// suppressed. reminder_plan.hpp is the same planner on JSON texts.
//
// Documents (64-bit values as canonical decimal texts):
//   request  CalendarReminderPlanRequest: unknown members refused; records may
//            also come in array form and enumeration words as {"word": null}.
//   result   ReminderPlanResult, members in this order: schema_version,
//            display_occurrence_count, scheduled_occurrence_count,
//            due_occurrence_count, scheduled, next_wake_at_ms, truncated,
//            blocked_reasons.
// The serialised planning request must stay below 61,440 bytes and the
// result below 65,536; at most 64 occurrences are scheduled.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/calendar/calendar_request.hpp"
#include "norvalis/calendar/plan_error.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::calendar {

struct CalendarReminderPlanRequest {
    std::uint16_t schema_version = 1;
    std::int64_t now_ms = 0;
    std::int64_t lead_time_ms = 0;
    std::int64_t late_grace_ms = 0;
    bool background_enabled = false;
    bool calendar_sync_enabled = false;
    bool local_setup_complete = false;
    bool hosted_automation_allowed = false;
    bool auto_record_popups_allowed = false;
    std::vector<std::string> suppressed_claim_aliases;
    std::vector<CalendarSourceSnapshot> sources;
    friend bool operator==(const CalendarReminderPlanRequest&, const CalendarReminderPlanRequest&) = default;
};

// Why an occurrence gets no prompt; the numbers order every list of them.
enum class BlockedReason : std::uint8_t {
    AutoRecordDisabled = 0,
    MultipleEligibleOccurrences = 1,
    Cancelled = 2,
    Declined = 3,
    NonMeeting = 4,
    IncompleteDetails = 5,
    TooEarly = 6,
    Ended = 7,
    TooLate = 8,
    MissingMeetingEvidence = 9,
    Suppressed = 10,
    ConflictingEndTime = 11,
    NoFreshAuthority = 12,
    MultipleJoinUrls = 13,
};

struct CalendarPlanSelection {
    std::string decision_id;
    std::vector<std::string> claim_aliases;
    std::vector<std::string> member_reference_ids;
    std::string primary_reference_id;
    std::uint16_t member_count = 0;
    std::int64_t start_time_ms = 0;
    std::optional<std::int64_t> end_time_ms;
    std::optional<std::string> join_alias;  // always none in reminder plans
    std::optional<std::string> join_url_digest;
    friend bool operator==(const CalendarPlanSelection&, const CalendarPlanSelection&) = default;
};

struct ReminderPlanResult {
    std::uint16_t schema_version = 1;
    std::uint16_t display_occurrence_count = 0;
    std::uint16_t scheduled_occurrence_count = 0;
    std::uint16_t due_occurrence_count = 0;
    std::vector<CalendarPlanSelection> scheduled;
    std::optional<std::int64_t> next_wake_at_ms;
    bool truncated = false;
    std::vector<BlockedReason> blocked_reasons;  // in code order, no repeats
    friend bool operator==(const ReminderPlanResult&, const ReminderPlanResult&) = default;
};

namespace plan {

std::expected<ReminderPlanResult, PlanError> build_plan(const CalendarReminderPlanRequest& request,
                                                        const std::vector<std::string>& store_suppressed_aliases);

// The reminder request from its JSON text.
support::DecodeResult<CalendarReminderPlanRequest> read_reminder_plan_request(std::string_view text);

// The result as compact JSON.
std::expected<std::string, PlanError> write_reminder_plan_result(const ReminderPlanResult& result);

}  // namespace plan
}  // namespace norvalis::calendar
