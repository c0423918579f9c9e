#pragma once

// The reminder plan as the C interface asks for it: the request as the
// application's JSON text, the plan as compact JSON text.
//
// `reminder_plan_request_time` reads the request strictly (the planner's own
// reader) and gives its `now_ms`, or none when the text is no reminder plan
// request. `plan_reminders` reads the request again and plans it with the
// claim aliases the store suppresses; none when the request is refused or
// the plan cannot be written. Both are pure: nothing is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvalis::calendar {

std::optional<std::int64_t> reminder_plan_request_time(std::string_view request_json);

std::optional<std::string> plan_reminders(std::string_view request_json,
                                          const std::vector<std::string>& store_suppressed_aliases);

}  // namespace norvalis::calendar
