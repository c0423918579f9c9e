#pragma once

// The account's recent meeting notes from the hosted service, as the home
// document carries them.
//
// `fetch_notes` sends one GET /backend-api/meetings/notes?limit=40&
// include_unsuccessful=true with the hosted requests' headers, limits, back-off
// and errors (hosted_calendar.hpp), and normalises the answer. Only the first
// page is asked for; its cursor is carried, never followed.
//
// `normalize_notes` gives {"meetings": [...], "nextCursor"?} with every
// object's keys held sorted. A note keeps the element's own members beside
// the normalised "date", "durationSeconds", "id", "isEmpty",
// "numShareRecipients", "recordSource", "recordingEndTime",
// "recordingStartTime", "status" and "title". Elements without a usable id
// or start time, and drafts, are dropped silently; more than 40 notes, a
// passed-through value over its budget (per note: 4,096 values, 16 levels,
// strings of 262,144 bytes, names of 1,024 bytes) or a bad cursor fail the
// whole answer as InvalidResponse.

#include <expected>

#include <nlohmann/json.hpp>

#include "norvalis/network/hosted_calendar.hpp"

namespace norvalis::network::hosted_home {

using hosted_calendar::HostedRequestAuth;
using hosted_calendar::HostedRequestError;
using hosted_calendar::HostedService;

inline constexpr std::string_view kNotesTarget = "/backend-api/meetings/notes?limit=40&include_unsuccessful=true";

std::expected<nlohmann::json, HostedRequestError> fetch_notes(const HostedRequestAuth& auth,
                                                              const HostedService& service = {});
std::expected<nlohmann::json, HostedRequestError> normalize_notes(const nlohmann::json& answer);

}  // namespace norvalis::network::hosted_home
