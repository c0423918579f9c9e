#pragma once

// The documents of notification arbitration: the request the application
// sends for each step of its one on-screen prompt, and the answer it renders.
//
// Request, tagged by "kind" (a name, or the kind's position 0..8 in this list):
//   observe {evidence Evidence, now_ms i64}      shown {id u64}
//   dismiss {id u64, now_ms i64}                 begin_action {id u64}
//   begin_switch {id u64, session_id string}
//   switch_stopped {id u64, session_id string, outcome "finalized"|"failed", now_ms i64}
//   finish_action {id u64, completed bool, now_ms i64}
//   hidden {id u64, now_ms i64}                  failed {id u64, now_ms i64}
// Evidence {scope string?, recording Recording = idle, candidates [Candidate],
//           can_present bool, action_in_progress bool}
// Recording, tagged by "status" (name or position 0..2):
//   idle {} | recording {session_id string, started_at_ms i64, occurrence_key string?} | busy {}
// Candidate {key string, kind "calendar"|"detected_meeting"|"activity"|"urgent_activity"|"next_meeting",
//            expires_at_ms i64, event_end_ms i64?, starts_at_ms i64? (may be left off the array form)}
//
// Every record is read strictly: no unknown or repeated member, required
// members present, null only for the members marked "?", integers without
// fraction or exponent within their width. A tag may stand anywhere in its
// object; a kind or status without fields ignores every other member. Each
// record may also be an array of its field values in the order above (a
// tagged one with its tag first); only fields with a default may be left off
// its end, and nothing may follow the last field. A word ("kind" of a
// candidate, "outcome") is its exact string, or an object whose only member
// is named by the word and holds null or {}; it is never a number.
//
// Answer (compact, members in this order):
//   {"accepted":bool,"current":null|{"id":u64,"candidate":{"key":..,"kind":..,"expires_at_ms":..,
//    "event_end_ms":i64|null,"starts_at_ms":i64|null},"phase":"showing"|"presented"|"acting"|"hiding"},
//    "suppressed_keys":[string,...]}

#include <optional>
#include <string>
#include <string_view>

#include <norvalis/domain/notification_arbiter.hpp>
#include <norvalis/support/json_decode.hpp>

namespace norvalis::ffi {

// The request as the value of a member of a larger document.
const support::Decoder<domain::notifications::NotificationRequest>& notification_request_decoder();

// One whole request text, or nothing when it cannot be read.
std::optional<domain::notifications::NotificationRequest> read_notification_request(std::string_view text);

std::string write_notification_response(const domain::notifications::NotificationResponse& response);

}  // namespace norvalis::ffi
