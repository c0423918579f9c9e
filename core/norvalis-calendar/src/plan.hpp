#pragma once

// The reminder plan: which merged calendar occurrences may get an automatic
// recording prompt, which are due now, when the application must wake next,
// and why the others may not. A pure function of the request, the clock in
// it, and the claim aliases the store reports as suppressed.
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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calendar_request.hpp"
#include "merge.hpp"
#include "norvalis/support/json_decode.hpp"
#include "plan_error.hpp"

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

std::string_view blocked_reason_word(BlockedReason reason) noexcept;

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

std::expected<ReminderPlanResult, PlanError> build_plan(const CalendarReminderPlanRequest& request,
                                                        const std::vector<std::string>& store_suppressed_aliases);

OccurrenceEvaluation evaluate_occurrence(const merge::MergedOccurrence& occurrence, std::int64_t late_grace_ms,
                                         const std::set<std::string, std::less<>>& suppressed,
                                         std::int64_t evaluation_ms);

CalendarPlanSelection select_occurrence(const OccurrenceEvaluation& evaluation);

// The reminder request from its JSON text.
support::DecodeResult<CalendarReminderPlanRequest> read_reminder_plan_request(std::string_view text);

// The request and the result as compact JSON.
std::expected<std::string, PlanError> write_reminder_plan_request(const CalendarReminderPlanRequest& request);
std::expected<std::string, PlanError> write_reminder_plan_result(const ReminderPlanResult& result);

}  // namespace plan
}  // namespace norvalis::calendar
