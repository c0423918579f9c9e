#pragma once

// The JSON-RPC 2.0 layer of the companion control protocol, one connection
// at a time. The owner hands it each inbound message (already cut out of its
// frame and read as strict JSON) with the connection's `CompanionSession` and
// its clock; the session tells a request it may execute from a request that
// must be refused at once with an error kind and from a message that gets no
// answer at all. It negotiates capabilities at "companion.initialize", builds
// every answer and notification, and hands out nothing that breaks the
// protocol's rules or does not fit a frame.
//
// Messages on the wire:
//   request      {"id": token, "jsonrpc": "2.0", "meta": {...}, "method": name, "params": {...}}
//                ("meta" on every method but "companion.initialize", never there)
//   success      {"id": id, "jsonrpc": "2.0", "result": document}
//   error        {"error": {"code": -32001, "data": {"kind": kind}, "message": text},
//                 "id": id, "jsonrpc": "2.0"}
//   notification {"jsonrpc": "2.0", "method": name, "params": document}
// A message without a usable id (not a string token of 8 to 128 bytes of
// letters, digits, "-" and "_") is never answered.
//
// Session state of a connection, never going back:
//   Fresh --initialize succeeds--> Initializing --answer written--> Negotiated
//                                               --answer not written--> Failed
// "companion.initialize" is accepted only while Fresh, every other method
// only while Negotiated; notifications go only to Negotiated sessions. The
// negotiated capabilities and the client id never change after initialize.
//
// Every operation is a pure function of its arguments apart from the session
// record that `initialize` and `note_initialize_answer` update; none keeps
// state, takes a lock or does input or output.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_params.hpp"
#include "norvalis/domain/companion_protocol.hpp"
#include "norvalis/domain/companion_results.hpp"
#include "norvalis/domain/companion_state.hpp"
#include "norvalis/domain/control_replay.hpp"

namespace norvalis::domain::companion_control_v2_session {

// What the owner was opened with. The owner checks it once when it opens:
// the epoch is a token, the version 1 to 64 bytes, the capabilities 1 to 32
// distinct ones including "recording.control.v2", in the owner's order.
struct CompanionControlOffer {
    std::string owner_epoch;
    std::string companion_version;
    CompanionCapabilities capabilities;
};

enum class SessionState : std::uint8_t { Fresh = 0, Initializing = 1, Negotiated = 2, Failed = 3 };

// One per open connection, created Fresh with it.
struct CompanionSession {
    CompanionCapabilities capabilities;  // negotiated, in the offer's order; empty before initialize
    std::string client_id;               // "client"."id" of the accepted initialize; empty before
    // "client"."version" in its normal form when it reads as a semantic
    // version, else no value.
    std::optional<std::string> client_version;
    SessionState state = SessionState::Fresh;
};

// Why a session operation produced nothing. The number is the detail the
// owner passes on with its own failure.
enum class SessionError : std::uint8_t {
    NotARequest = 0,          // an inbound message that gets no answer
    NotFresh = 1,             // initialize on a session that is not Fresh
    Unacceptable = 2,         // initialize params refused, or "recording.control.v2" not negotiated
    InconsistentState = 3,    // the state to send fails the consistency check
    Unwritable = 4,           // the initialize result cannot be written as JSON
    AnswerUnacceptable = 5,   // a result that does not answer its request
    DoesNotFitFrame = 6,      // the message cannot be framed (shape, text or size)
    InvalidRequestId = 7,     // an error answer for an id that is not a token
    NotNegotiated = 8,        // a notification this session may not receive
    InvalidNotification = 9,  // a notification whose content breaks its rule
    NotInitializing = 10,     // the initialize answer noted on a session that is not Initializing
};

// The decoded params of the 14 methods. Several methods share a document;
// the method says which one a request holds.
using CompanionParams =
    std::variant<CompanionInitializeParams, CompanionClientContextParams, CompanionEmptyParams, CompanionStartParams,
                 CompanionStopParams, CompanionGetUploadsParams, CompanionRetryUploadParams, CompanionPermissionParams,
                 CompanionAccountScopeParams, CompanionUpdateSettingsParams, CompanionGetHomeSnapshotParams,
                 CompanionQuitForUpdateParams>;

// A request decoded for its method.
struct CompanionRequest {
    std::string jsonrpc;
    std::string id;
    CompanionMethod method = CompanionMethod::Initialize;
    CompanionParams params;
    std::optional<CompanionReplayMetadata> meta;  // absent exactly for "companion.initialize"
};

// The request written back canonically: "id", "jsonrpc", "meta" (left out
// for "companion.initialize"), "method", "params".
nlohmann::json write_json(const CompanionRequest& request);
// Only the params, as the owner hands them to the application.
nlohmann::json write_params(const CompanionParams& params);

struct ParsedRequest {
    std::string id;
    CompanionMethod method = CompanionMethod::Initialize;
    std::optional<CompanionReplayMetadata> meta;
    CompanionRequest request;
    nlohmann::json message;  // the message as received (its replay fingerprint)
    ReplayKind replay_kind = ReplayKind::Ordinary;
};

// A request refused before it is executed: answer it with `error_response`.
struct ProtocolError {
    std::string request_id;
    CompanionErrorKind kind = CompanionErrorKind::InvalidArguments;
};

// A message that gets no answer.
struct NotARequest {};

using ParseOutcome = std::variant<ParsedRequest, ProtocolError, NotARequest>;

// Classifies one inbound message; the first failing rule decides:
//   1. it cannot be framed (shape check, written text above 1048576 bytes),
//   2. it is not an object, 3. "id" is not a string token, 4. "method" is not
//   a string, 5. "jsonrpc" is not "2.0"                        -> NotARequest;
//   6. the method is not in the table                  -> "unsupported-capability";
//   7. the message does not decode for its method (only the five members,
//      "params" for the method, "meta" exactly when not initialize)
//                                                      -> "invalid-arguments";
//   8. the session state does not take the method      -> "unsupported-protocol";
//   9. initialize: a request;
//   10. "meta": a client id that is not a token or not the session's, or
//       another owner epoch -> "owner-changed"; "sequence" or
//       "issuedAtMillis" outside 1 to 2^53 − 1, or "issuedAtMillis" more than
//       5000 ms from `now_millis` -> "invalid-arguments";
//   11. a required capability not negotiated           -> "unsupported-capability";
//   12. the method's own checks (calendar context, context version, upload
//       and retry identifiers, settings changes, quit reason and epoch);
//   13. a request.
// The session is not changed.
ParseOutcome parse_message(const CompanionControlOffer& offer, const CompanionSession& session,
                           const nlohmann::json& message, std::uint64_t now_millis);

// The same classification in two steps, so that a caller serialising its
// sessions can take the first outside its lock: `read_message` applies rules
// 1 to 7, which look at the message alone (a ParsedRequest here is not yet
// checked against any session), and `parse_message` over that reading
// applies the rest. Together they give what `parse_message` gives.
ParseOutcome read_message(const nlohmann::json& message);
// read_message for a caller that has written the message's frame body
// already: `framable` tells whether that succeeded (rule 1).
ParseOutcome read_message(const nlohmann::json& message, bool framable);
ParseOutcome parse_message(const CompanionControlOffer& offer, const CompanionSession& session, ParseOutcome reading,
                           std::uint64_t now_millis);

// Negotiates on a Fresh session and returns the "companion.initialize"
// result. `state` is the state projected for this moment; it is checked and
// filtered for the negotiated capabilities. The negotiated capabilities are
// the offered ones the client asked for, in the offer's order. The session
// becomes Initializing (and takes the client id, version and capabilities)
// before the result is written, so an Unwritable failure leaves it so.
std::expected<nlohmann::json, SessionError> initialize(const CompanionControlOffer& offer, CompanionSession& session,
                                                       const CompanionInitializeParams& params,
                                                       const CompanionState& state);

// Moves an Initializing session on once the owner knows whether its
// initialize answer reached the client: Negotiated when written, else Failed.
std::expected<void, SessionError> note_initialize_answer(CompanionSession& session, bool written);

// The success answer to `request`; refused when the answer is not acceptable
// for the request or does not fit a frame. Nothing is repaired.
std::expected<nlohmann::json, SessionError> success_response(const CompanionControlOffer& offer,
                                                             const ParsedRequest& request,
                                                             const nlohmann::json& result);

// The error answer of `kind` to the request `request_id` (a token).
std::expected<nlohmann::json, SessionError> error_response(std::string_view request_id, CompanionErrorKind kind);

// Whether the application's whole answer message answers `request`: "jsonrpc"
// "2.0", the request's id, exactly one of "error" (code −32001, a string
// message, a listed kind under "data"."kind") and "result" (read as the
// method's document and passing its checks).
bool answer_acceptable(const nlohmann::json& answer, const ParsedRequest& request, const CompanionControlOffer& offer);

// The companion state consistency check.
bool state_consistent(const CompanionState& state);

// True when the message passes the frame's shape check and its compact text
// is 1 to 1048576 bytes.
bool fits_frame(const nlohmann::json& message);

enum class CompanionWorkspaceResource : std::uint8_t { Calendar, Notes };
std::string_view word(CompanionWorkspaceResource value) noexcept;

// "workspace.changed": "resource", "accountScopeFingerprint".
struct CompanionWorkspaceChanged {
    CompanionWorkspaceResource resource = CompanionWorkspaceResource::Calendar;
    std::string account_scope_fingerprint;
};

// The params of one notification: a state ("companion.stateChanged"), a
// completion ("recording.completed") or a workspace change.
using CompanionNotification = std::variant<CompanionState, CompanionRecordingCompletion, CompanionWorkspaceChanged>;

// The notification message for this session. InvalidNotification when the
// content breaks its rule (an inconsistent state; a completion whose outcome
// is not "saved" or whose session id is not a token; a fingerprint that is
// not 64 lowercase hex digits), NotNegotiated when the session is not
// Negotiated or lacks the notification's capability, DoesNotFitFrame when
// too large. A state is filtered for the session's capabilities.
std::expected<nlohmann::json, SessionError> notification(const CompanionSession& session,
                                                         const CompanionNotification& value);
std::expected<nlohmann::json, SessionError> state_changed_notification(const CompanionSession& session,
                                                                       const CompanionState& state);
// A "recording.completed" notification with outcome "saved".
std::expected<nlohmann::json, SessionError> recording_completed_notification(const CompanionSession& session,
                                                                             std::string_view session_id);

// The replay key of a request that carries "meta"; none for "companion.initialize".
std::optional<recording_control_stream_replay::ReplayKey> replay_key(std::uint32_t peer_process_id,
                                                                     const ParsedRequest& request);

// Gives back the reservation of an admitted request that will not be
// answered from the cache; false when the request has no "meta" or no
// reservation matches.
bool release_replay_entry(recording_control_stream_replay::ControlReplayCache& cache, std::uint32_t peer_process_id,
                          const ParsedRequest& request);

}  // namespace norvalis::domain::companion_control_v2_session
