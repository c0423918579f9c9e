#pragma once

// The application's calendar planner: the four planning interfaces answered
// by the core's planner, with no planning logic of its own.
//
// Every operation writes one request document (sorted keys, compact), wraps
// it in an envelope, checks the sizes, hands the bytes to `sendRequest` once,
// on the caller's thread, and reads the answer strictly. Errors:
//   inputTooLarge    a planning or reminder document written alone outside 1
//                    to 61,439 bytes, or an envelope outside 1 to 65,536;
//                    nothing is sent
//   invalidResponse  a document holding text that is not UTF-8; reminder
//                    planning without authority (never sent); an answer
//                    outside 1 to 65,536 bytes, not JSON, or breaking any rule
//                    of its document
//   anything `sendRequest` fails with, unchanged (the application's binding
//   fails with `closed` while no recording runtime is attached)
// Nothing is retried and a refused answer is never partly used.
//
// Envelopes: authority and record-and-join planning documents go as
// {"protocol_version":1,"request":{"kind":<kind>,"payload":<document>}};
// reminder planning as {"operation":"calendar_reminder_plan","request":
// <document>}, whose answer must still name the kind
// "calendar_reminder_plan_with_authority_v1". The core answers only the
// latter; the others are kept for the interfaces and answered by whatever
// `sendRequest` reaches.
//
// The one field is fixed at construction, so any thread may call any
// operation, also concurrently.

#include <functional>
#include <string>

#include "norvalis/app/calendar_contract/calendar_planning.hpp"

namespace norvalis::app::core_bridge {

class VelmoraNorvalisCoreCalendarPlanner final : public calendar_contract::CalendarPlanningRuntime,
                                                 public calendar_contract::CalendarReminderPlanningRuntime {
public:
    // Request bytes in, response bytes out.
    using SendRequest = std::function<std::expected<std::string, velmora_norvalis_core_bridge::BridgeError>(
        const std::string& request)>;

    explicit VelmoraNorvalisCoreCalendarPlanner(SendRequest sendRequest);

    calendar_contract::CalendarPlanningOutcome<calendar_contract::CalendarActionAuthoritySnapshot> authoritySnapshot(
        std::int64_t nowMs) override;
    calendar_contract::CalendarPlanningOutcome<calendar_contract::CalendarActionAuthorityReservation> reserveAuthority(
        const calendar_contract::CalendarPlanningSelection& selection, std::int64_t expiresAtMs,
        std::int64_t nowMs) override;
    calendar_contract::CalendarPlanningOutcome<calendar_contract::CalendarActionAuthorityTransition>
    transitionAuthority(const std::string& authorityID, const std::vector<std::string>& expectedClaimAliases,
                        calendar_contract::CalendarActionAuthorityTerminal terminal, std::int64_t nowMs) override;

    calendar_contract::CalendarPlanningOutcome<calendar_contract::CalendarPlanningResult> plan(
        const calendar_contract::CalendarPlanningRequest& request) override;
    calendar_contract::CalendarPlanningOutcome<calendar_contract::CalendarPlanningResult> planWithAuthority(
        const calendar_contract::CalendarPlanningRequest& request) override;

    calendar_contract::CalendarPlanningOutcome<calendar_contract::CalendarReminderPlanningResult> reminderPlan(
        const calendar_contract::CalendarReminderPlanningRequest& request) override;
    calendar_contract::CalendarPlanningOutcome<calendar_contract::CalendarReminderPlanningResult>
    reminderPlanWithAuthority(const calendar_contract::CalendarReminderPlanningRequest& request) override;

private:
    const SendRequest sendRequest_;
};

}  // namespace norvalis::app::core_bridge
