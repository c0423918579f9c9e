#pragma once

// The JSON documents the calendar planner exchanges with the core, and the
// value rules every one of them follows.
//
// Requests are written from the shared planning types without any check:
// texts and lists travel unchanged. Times and generations are JSON strings of
// their decimal form, absent optionals null, "schema_version" the number 1.
// Requests are built as `JSON` (keys held sorted) and written compact.
//
// Answers are read strictly and refused whole on the first broken rule:
//   time        a string whose value, parsed as signed 64-bit, prints back to
//               exactly that string ("0123", "+5", "-0", "" and numbers are
//               refused)
//   count       a JSON number, not a Boolean, whose value is a whole number
//               from 0 to 65,535 (3.0 reads as 3)
//   identifier  64 lower-case hexadecimal digits
//   ascending identifier list  strictly ascending (sorted, no repeats)
//   blocked-reason list  listed words, none twice, order kept
// and every object must have exactly its listed keys (a selection may leave
// out "join_url_digest"). Selections are checked against the request they
// answer: members must be observations of the request with its start (and
// end) time, and a join-URL digest must be that of one of the members' links
// exactly as sent.
//
// Answer envelope: {"protocol_version": 1, "response": {"kind": <kind>,
// <answer key>: {...}}}, 1 to 65,536 bytes, exactly those keys.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/calendar_contract/calendar_planning.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::core_bridge::calendar_planner_documents {

inline constexpr std::size_t maximumPlanningDocumentBytes = 61439;
inline constexpr std::size_t maximumEnvelopeBytes = 65536;
inline constexpr std::size_t maximumAnswerBytes = 65536;
inline constexpr std::size_t maximumScheduledSelections = 64;
inline constexpr std::size_t maximumAuthorityAliases = 1024;

inline constexpr std::string_view authoritySnapshotKind = "calendar_authority_snapshot_v1";
inline constexpr std::string_view authorityReserveKind = "calendar_authority_reserve_v1";
inline constexpr std::string_view authorityTransitionKind = "calendar_authority_transition_v1";
inline constexpr std::string_view planKind = "calendar_plan_v1";
inline constexpr std::string_view planWithAuthorityKind = "calendar_plan_with_authority_v1";
inline constexpr std::string_view reminderPlanWithAuthorityKind = "calendar_reminder_plan_with_authority_v1";
inline constexpr std::string_view reminderPlanKind = "calendar_reminder_plan_v1";
inline constexpr std::string_view reminderOperation = "calendar_reminder_plan";

// ---------------------------------------------------------------------------
// Value rules

support::JSON encodeTime(std::int64_t value);
support::JSON encodeGeneration(std::uint64_t value);

support::Decoded<std::int64_t> decodeTime(const support::JSON& value, const support::CodingPath& path);
support::Decoded<std::uint16_t> decodeCount(const support::JSON& value, const support::CodingPath& path);
support::Decoded<std::string> decodeIdentifier(const support::JSON& value, const support::CodingPath& path);
support::Decoded<std::vector<std::string>> decodeAscendingIdentifiers(const support::JSON& value,
                                                                      const support::CodingPath& path);
support::Decoded<std::vector<calendar_contract::CalendarPlanningBlockedReason>> decodeBlockedReasons(
    const support::JSON& value, const support::CodingPath& path);

// dataCorrupted unless `value` is an object with exactly these keys.
support::Decoded<void> requireExactKeys(const support::JSON& value, const support::CodingPath& path,
                                        std::initializer_list<std::string_view> keys);
// "schema_version" of an object read: a count equal to 1.
support::Decoded<void> requireSchemaVersion(const support::JSON& object, const support::CodingPath& path);

// SHA-256 of "calendar-join-url-v1:" followed by the link's bytes, 64
// lower-case hexadecimal digits.
std::string joinURLDigest(std::string_view link);

// The platform's test of a document before it is written: an object whose
// every text (keys and values) is valid UTF-8 and whose numbers are finite.
bool isValidJSONObject(const support::JSON& value);
// Compact text of a document that passed the test above.
std::string writeDocument(const support::JSON& value);

// ---------------------------------------------------------------------------
// Envelopes

support::JSON engineRequestEnvelope(std::string_view kind, support::JSON payload);
support::JSON recordingRequestEnvelope(support::JSON request);

// The "response" object of an answer, after the envelope's rules: size,
// parse, exact top-level keys, "protocol_version" a count equal to 1,
// "response" an object with exactly "kind" and `answerKey`, "kind" equal to
// `kind`, and the answer key's value an object.
support::Decoded<support::JSON> readResponseObject(std::string_view answer, std::string_view kind,
                                                   std::string_view answerKey);

// ---------------------------------------------------------------------------
// Planning

support::JSON encodeObservation(const calendar_contract::CalendarPlanningObservation& observation);
support::JSON encodeSource(const calendar_contract::CalendarPlanningSourceSnapshot& source);
support::JSON encodePlanRequest(const calendar_contract::CalendarPlanningRequest& request);

// The observations of the sources, source by source and in order.
std::vector<const calendar_contract::CalendarPlanningObservation*> observationList(
    const std::vector<calendar_contract::CalendarPlanningSourceSnapshot>& sources);

support::Decoded<calendar_contract::CalendarPlanningSelection> decodeSelection(
    const support::JSON& value, const std::vector<const calendar_contract::CalendarPlanningObservation*>& observations,
    const support::CodingPath& path = {});

support::Decoded<calendar_contract::CalendarPlanningResult> decodePlanResponse(
    std::string_view answer, const calendar_contract::CalendarPlanningRequest& request, std::string_view kind);

// ---------------------------------------------------------------------------
// Reminder planning

support::JSON encodeReminderPlanRequest(const calendar_contract::CalendarReminderPlanningRequest& request);

support::Decoded<calendar_contract::CalendarReminderPlanningResult> decodeReminderPlanResponse(
    std::string_view answer, const calendar_contract::CalendarReminderPlanningRequest& request, std::string_view kind);

// ---------------------------------------------------------------------------
// Action authority. The answer readers take the "response" object.

support::JSON encodeAuthoritySnapshotRequest(std::int64_t nowMs);
support::Decoded<calendar_contract::CalendarActionAuthoritySnapshot> decodeAuthoritySnapshotAnswer(
    const support::JSON& response);

support::JSON encodeAuthorityReserveRequest(const calendar_contract::CalendarPlanningSelection& selection,
                                            std::int64_t expiresAtMs, std::int64_t nowMs);
support::Decoded<calendar_contract::CalendarActionAuthorityReservation> decodeAuthorityReserveAnswer(
    const support::JSON& response);

support::JSON encodeAuthorityTransitionRequest(const std::string& authorityID,
                                               const std::vector<std::string>& expectedClaimAliases,
                                               calendar_contract::CalendarActionAuthorityTerminal terminal,
                                               std::int64_t nowMs);
support::Decoded<calendar_contract::CalendarActionAuthorityTransition> decodeAuthorityTransitionAnswer(
    const support::JSON& response, const std::string& authorityID,
    calendar_contract::CalendarActionAuthorityTerminal terminal);

}  // namespace norvalis::app::core_bridge::calendar_planner_documents
