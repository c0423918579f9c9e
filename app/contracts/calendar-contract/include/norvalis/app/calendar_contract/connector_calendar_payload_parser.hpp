#pragma once

// Reading the calendar connector's answers on an ephemeral app-server thread.
//
// threadStartParameters is the "thread/start" params object, eleven members
// in this order: "model", "modelProvider", "cwd" null; "approvalPolicy"
// "never"; "sandbox" "read-only"; "config" {}; "personality" null;
// "ephemeral" true; "experimentalRawEvents" false; "dynamicTools" null;
// "persistExtendedHistory" false. The thread is read-only, never asks for
// approval and keeps no history.
//
// Every reader takes decoded JSON and never fails: a missing member, a value
// of another kind or a size over its bound gives nothing, false or
// invalidComplexity. A Boolean is only a JSON true or false. Trimming removes
// Unicode white space; lengths are UTF-8 bytes.
//   threadID          result.thread.id, a string, trimmed and non-empty
//   searchWindow      now - 3 h and now + 40 h, "YYYY-MM-DDTHH:MM:SS.mmmZ"
//   responses         structuredContent.responses, at most 10 objects
//   searchRows        "events" of at most 100 elements, one page only (a
//                     "next_page_token" that is a non-blank string or any
//                     other non-null value refuses the result); non-object
//                     rows are counted, not returned
//   inspectAuthorization  walks every value (keys are not read) looking for
//                     one of ten authorization phrases, within 4096 values,
//                     depth 32 and strings of 8192 bytes; going over a bound
//                     wins over a phrase found before
//   eventID           "id" when the row has that key (and then only it),
//                     else "eventId"; a string, trimmed and non-empty
//   isAllDay          an all-day flag ("isAllDay", "is_all_day", "allDay",
//                     "all_day": true or the string "true" in any case), or
//                     start and end without a time, or a start at 00:00:00
//                     and an end at 23:59:59 or 00:00:00

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::calendar_contract::connector_calendar_payload_parser {

struct SearchRows {
    std::vector<support::JSON> events;
    std::size_t skippedRowCount = 0;
    friend bool operator==(const SearchRows&, const SearchRows&) = default;
};

enum class AuthorizationInspection { authorizationFailure, noAuthorizationFailure, invalidComplexity };

support::OrderedJSON threadStartParameters();
std::optional<std::string> threadID(const support::JSON& result);
// The start and the end of the event search window.
std::pair<std::string, std::string> searchWindow(std::chrono::system_clock::time_point now);
std::optional<support::JSON> structuredContent(const support::JSON& toolResult);
std::optional<std::vector<support::JSON>> responses(const support::JSON& toolResult);
bool isError(const support::JSON& toolResult);
bool isErrorPayload(const support::JSON& payload);
std::optional<SearchRows> searchRows(const support::JSON& payload);
AuthorizationInspection inspectAuthorization(const support::JSON& value);
std::optional<std::string> eventID(const support::JSON& row);
bool isAllDay(const support::JSON& row);

}  // namespace norvalis::app::calendar_contract::connector_calendar_payload_parser
