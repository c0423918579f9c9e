/*
 * Runs a JSON request through reading, planning and writing, and turns a failure at any of these
 * steps into an empty optional, so a caller cannot tell which step failed.
 */
#include "plan.hpp"
#include <norvalis/calendar/reminder_plan.hpp>

namespace norvalis::calendar {

std::optional<std::int64_t> reminder_plan_request_time(std::string_view request_json) {
    auto request = plan::read_reminder_plan_request(request_json);
    if (!request) return std::nullopt;
    return request->now_ms;
}

std::optional<std::string> plan_reminders(std::string_view request_json,
                                          const std::vector<std::string>& store_suppressed_aliases) {
    auto request = plan::read_reminder_plan_request(request_json);
    if (!request) return std::nullopt;
    auto result = plan::build_plan(*request, store_suppressed_aliases);
    if (!result) return std::nullopt;
    auto text = plan::write_reminder_plan_result(*result);
    if (!text) return std::nullopt;
    // Dereferencing text gives an lvalue, so without the move the whole string would be copied.
    return std::move(*text);
}

}  // namespace norvalis::calendar
