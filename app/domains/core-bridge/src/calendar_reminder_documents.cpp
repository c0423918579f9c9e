// The reminder planning answer.

#include <algorithm>
#include <set>
#include <tuple>

#include "calendar_planner_documents.hpp"

namespace norvalis::app::core_bridge::calendar_planner_documents {

support::Decoded<calendar_contract::CalendarReminderPlanningResult> decodeReminderPlanResponse(
    std::string_view answer, const calendar_contract::CalendarReminderPlanningRequest& request, std::string_view kind) {
    auto response = readResponseObject(answer, kind, "plan");
    if (!response) return std::unexpected(std::move(response.error()));
    const support::CodingPath path{support::CodingKey::key("response"), support::CodingKey::key("plan")};
    const support::JSON& plan = (*response)["plan"];
    auto at = [&](std::string_view key) { return appending(path, std::string(key)); };
    auto fail = [&](std::string description) {
        return std::unexpected(support::DecodingError::dataCorrupted(path, std::move(description)));
    };

    if (auto keys =
            requireExactKeys(plan, path,
                             {"schema_version", "display_occurrence_count", "scheduled_occurrence_count",
                              "due_occurrence_count", "scheduled", "next_wake_at_ms", "truncated", "blocked_reasons"});
        !keys) {
        return std::unexpected(std::move(keys.error()));
    }
    if (auto version = requireSchemaVersion(plan, path); !version) return std::unexpected(std::move(version.error()));

    calendar_contract::CalendarReminderPlanningResult out;
    for (auto [key, field] : {std::tuple{"display_occurrence_count", &out.displayOccurrenceCount},
                              std::tuple{"scheduled_occurrence_count", &out.scheduledOccurrenceCount},
                              std::tuple{"due_occurrence_count", &out.dueOccurrenceCount}}) {
        auto count = decodeCount(plan[key], at(key));
        if (!count) return std::unexpected(std::move(count.error()));
        *field = *count;
    }

    const support::JSON& scheduled = plan["scheduled"];
    if (!scheduled.is_array()) return std::unexpected(typeMismatch(at("scheduled"), "array", scheduled));
    if (!std::ranges::all_of(scheduled, [](const support::JSON& entry) { return entry.is_object(); })) {
        return fail("A scheduled entry is not an object");
    }
    if (scheduled.size() != out.scheduledOccurrenceCount || scheduled.size() > maximumScheduledSelections) {
        return fail("Scheduled entries do not match their count or exceed 64");
    }
    if (out.dueOccurrenceCount > out.scheduledOccurrenceCount) return fail("More due than scheduled occurrences");

    const support::JSON& truncated = plan["truncated"];
    if (!truncated.is_boolean()) return std::unexpected(typeMismatch(at("truncated"), "boolean", truncated));
    out.truncated = truncated.get<bool>();

    const support::JSON& reasons = plan["blocked_reasons"];
    if (!reasons.is_array()) return std::unexpected(typeMismatch(at("blocked_reasons"), "array", reasons));

    const auto observations = observationList(request.sources);
    if (out.displayOccurrenceCount > observations.size()) return fail("More displayed occurrences than observations");

    for (std::size_t i = 0; i < scheduled.size(); ++i) {
        auto selection = decodeSelection(scheduled[i], observations, appending(at("scheduled"), i));
        if (!selection) return std::unexpected(std::move(selection.error()));
        out.scheduled.push_back(std::move(*selection));
    }

    std::set<std::string_view> decisions;
    for (const auto& s : out.scheduled) {
        if (!decisions.insert(s.decisionID).second) return fail("Decision id " + s.decisionID + " scheduled twice");
    }
    const auto order = [](const calendar_contract::CalendarPlanningSelection& a,
                          const calendar_contract::CalendarPlanningSelection& b) {
        return std::tie(a.startTimeMs, a.decisionID) < std::tie(b.startTimeMs, b.decisionID);
    };
    if (!std::ranges::is_sorted(out.scheduled, order)) return fail("Scheduled entries out of order");

    const support::JSON& wake = plan["next_wake_at_ms"];
    if (!wake.is_null()) {
        auto wakeAt = decodeTime(wake, at("next_wake_at_ms"));
        if (!wakeAt) return std::unexpected(std::move(wakeAt.error()));
        if (*wakeAt <= request.nowMs) return fail("Wake time not after the request's now");
        out.nextWakeAtMs = *wakeAt;
    }

    auto blocked = decodeBlockedReasons(reasons, at("blocked_reasons"));
    if (!blocked) return std::unexpected(std::move(blocked.error()));
    out.blockedReasons = std::move(*blocked);
    return out;
}

}  // namespace norvalis::app::core_bridge::calendar_planner_documents
