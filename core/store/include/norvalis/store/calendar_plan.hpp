#pragma once

// Calendar reminder planning against the calendar action authorities that
// the store keeps: decisions already taken on calendar occurrences (committed
// or vetoed) suppress their claim aliases until 30 days after they expire,
// and the planner sees which aliases are suppressed.
//
// The ledger is verified and read, and the planner runs, inside one
// "BEGIN DEFERRED" transaction on the caller's connection, so the plan is
// made from one consistent snapshot. A ledger that does not verify is the
// ledger's error; a request the planner rejects is
// InvalidCalendarAuthorityRequest. Nothing is written.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store {

// Runs `planner` with the suppressed claim aliases at `now_ms`, sorted and
// without duplicates. The planner returns false when it rejects the request.
using CalendarAuthorityPlanner = std::function<bool(const std::vector<std::string>& suppressed_aliases)>;
std::expected<void, StoreError> calendar_plan_with_authority(sqlite3* db, std::int64_t now_ms,
                                                             const CalendarAuthorityPlanner& planner);

// The typed form: `plan(request, suppressed)` returns an expected plan (its
// error being the planner's rejection); the request supplies `now_ms`.
template <class Request, class Plan>
auto calendar_plan_with_authority(sqlite3* db, const Request& request, Plan&& plan)
    -> std::expected<typename std::invoke_result_t<Plan&, const Request&, const std::vector<std::string>&>::value_type,
                     StoreError> {
    using Result = typename std::invoke_result_t<Plan&, const Request&, const std::vector<std::string>&>::value_type;
    std::optional<Result> planned;
    auto ran = calendar_plan_with_authority(db, request.now_ms, [&](const std::vector<std::string>& suppressed) {
        auto result = plan(request, suppressed);
        if (!result) return false;
        planned.emplace(std::move(*result));
        return true;
    });
    if (!ran) return std::unexpected(std::move(ran.error()));
    return std::move(*planned);
}

}  // namespace norvalis::store
