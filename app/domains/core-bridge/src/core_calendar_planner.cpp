/*
 * Each public method turns typed calendar arguments into a JSON document, puts it in an envelope,
 * passes the bytes once to the injected send function and decodes the answer into a typed result.
 * Authority calls share one exchange routine; plan and reminder calls have their own, which first
 * check the bare document against its own limit. The first failing step ends the call, so nothing
 * is sent unless the checks before it pass. Errors from sending keep their own value, while an
 * answer that can't be decoded becomes invalidResponse. The sender is the only state kept between
 * calls.
 */
#include "norvalis/app/core_bridge/core_calendar_planner.hpp"

#include <utility>

#include "calendar_planner_documents.hpp"

namespace norvalis::app::core_bridge {

namespace docs = calendar_planner_documents;
using velmora_norvalis_core_bridge::BridgeError;

namespace {

template <class T>
using Outcome = calendar_contract::CalendarPlanningOutcome<T>;

std::unexpected<BridgeError> inputTooLarge() { return std::unexpected(BridgeError{BridgeError::inputTooLarge{}}); }
std::unexpected<BridgeError> invalidResponse() { return std::unexpected(BridgeError{BridgeError::invalidResponse{}}); }

// An empty text fails too, so the callers below report it as inputTooLarge. The limit itself still
// passes: with a limit of 10, sizes 1 to 10 are accepted and 0 and 11 are refused.
bool withinSize(const std::string& text, std::size_t limit) { return !text.empty() && text.size() <= limit; }

// A planning or reminder document on its own: tested, written and measured.
// The bytes serve only the measure; the document is written again inside
// its envelope.
Outcome<void> checkPlanningDocument(const support::JSON& document) {
    // Validity comes first, so an object that fails it is reported as invalidResponse, whatever
    // its size.
    if (!docs::isValidJSONObject(document)) return invalidResponse();
    if (!withinSize(docs::writeDocument(document), docs::maximumPlanningDocumentBytes)) return inputTooLarge();
    return {};
}

// The engine envelope around `payload`, tested, written and measured.
Outcome<std::string> engineEnvelope(std::string_view kind, support::JSON payload) {
    // The payload is moved in, and the finished envelope gets its own test and limit: a document
    // that passed alone can still be too large once wrapped.
    const support::JSON envelope = docs::engineRequestEnvelope(kind, std::move(payload));
    if (!docs::isValidJSONObject(envelope)) return invalidResponse();
    std::string bytes = docs::writeDocument(envelope);
    if (!withinSize(bytes, docs::maximumEnvelopeBytes)) return inputTooLarge();
    return bytes;
}

// Drops whatever the decoder said about a failure and leaves one error, invalidResponse. On
// success the value is moved out of `decoded`, which the caller must not read afterwards.
template <class T>
Outcome<T> answerOrInvalid(support::Decoded<T>&& decoded) {
    if (!decoded) return invalidResponse();
    return std::move(*decoded);
}

// One authority exchange: the document in the engine envelope, then the
// answer's envelope and the kind's answer object.
template <class Read>
auto authorityExchange(const VelmoraNorvalisCoreCalendarPlanner::SendRequest& send, std::string_view kind,
                       std::string_view answerKey, support::JSON document, Read read)
    -> Outcome<typename std::invoke_result_t<Read&, const support::JSON&>::value_type> {
    // The result type follows from `read`: it must return something with a value_type that
    // answerOrInvalid can unwrap.
    auto request = engineEnvelope(kind, std::move(document));
    if (!request) return std::unexpected(request.error());
    auto answer = send(*request);
    // A failure of the exchange itself goes to the caller unchanged, so it stays distinct from an
    // answer that arrived but could not be read.
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Two stages of reading: the envelope is opened for this kind and key first, and `read` sees
    // only the object found there.
    auto response = docs::readResponseObject(*answer, kind, answerKey);
    if (!response) return invalidResponse();
    return answerOrInvalid(read(*response));
}

}  // namespace

VelmoraNorvalisCoreCalendarPlanner::VelmoraNorvalisCoreCalendarPlanner(SendRequest sendRequest)
    : sendRequest_(std::move(sendRequest)) {}

Outcome<calendar_contract::CalendarActionAuthoritySnapshot> VelmoraNorvalisCoreCalendarPlanner::authoritySnapshot(
    std::int64_t nowMs) {
    return authorityExchange(sendRequest_, docs::authoritySnapshotKind, "snapshot",
                             docs::encodeAuthoritySnapshotRequest(nowMs), docs::decodeAuthoritySnapshotAnswer);
}

Outcome<calendar_contract::CalendarActionAuthorityReservation> VelmoraNorvalisCoreCalendarPlanner::reserveAuthority(
    const calendar_contract::CalendarPlanningSelection& selection, std::int64_t expiresAtMs, std::int64_t nowMs) {
    return authorityExchange(sendRequest_, docs::authorityReserveKind, "outcome",
                             docs::encodeAuthorityReserveRequest(selection, expiresAtMs, nowMs),
                             docs::decodeAuthorityReserveAnswer);
}

Outcome<calendar_contract::CalendarActionAuthorityTransition> VelmoraNorvalisCoreCalendarPlanner::transitionAuthority(
    const std::string& authorityID, const std::vector<std::string>& expectedClaimAliases,
    calendar_contract::CalendarActionAuthorityTerminal terminal, std::int64_t nowMs) {
    // The lambda captures by reference, which holds because authorityExchange calls it before
    // returning. The decoder receives the requested authority ID and terminal along with the
    // response.
    return authorityExchange(sendRequest_, docs::authorityTransitionKind, "outcome",
                             docs::encodeAuthorityTransitionRequest(authorityID, expectedClaimAliases, terminal, nowMs),
                             [&](const support::JSON& response) {
                                 return docs::decodeAuthorityTransitionAnswer(response, authorityID, terminal);
                             });
}

namespace {

Outcome<calendar_contract::CalendarPlanningResult> planExchange(
    const VelmoraNorvalisCoreCalendarPlanner::SendRequest& send,
    const calendar_contract::CalendarPlanningRequest& request, std::string_view kind) {
    support::JSON document = docs::encodePlanRequest(request);
    // The check needs the document intact, so it has to run before the move into the envelope
    // below.
    if (auto checked = checkPlanningDocument(document); !checked) return std::unexpected(checked.error());
    auto envelope = engineEnvelope(kind, std::move(document));
    if (!envelope) return std::unexpected(envelope.error());
    auto answer = send(*envelope);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // This decoder takes the raw answer with the request and kind, so no separate envelope step
    // precedes it as in authorityExchange.
    return answerOrInvalid(docs::decodePlanResponse(*answer, request, kind));
}

Outcome<calendar_contract::CalendarReminderPlanningResult> reminderExchange(
    const VelmoraNorvalisCoreCalendarPlanner::SendRequest& send,
    const calendar_contract::CalendarReminderPlanningRequest& request, std::string_view kind) {
    // The document is checked before the kind, so an oversized one gives inputTooLarge under
    // either kind.
    support::JSON document = docs::encodeReminderPlanRequest(request);
    if (auto checked = checkPlanningDocument(document); !checked) return std::unexpected(checked.error());
    // The core plans reminders only together with its action authority.
    if (kind != docs::reminderPlanWithAuthorityKind) return invalidResponse();
    // Reminders travel in the recording envelope, which takes no kind, instead of the engine
    // envelope. The size is measured on the same bytes that are sent.
    const std::string envelope = docs::writeDocument(docs::recordingRequestEnvelope(std::move(document)));
    if (!withinSize(envelope, docs::maximumEnvelopeBytes)) return inputTooLarge();
    auto answer = send(envelope);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return answerOrInvalid(docs::decodeReminderPlanResponse(*answer, request, kind));
}

}  // namespace

Outcome<calendar_contract::CalendarPlanningResult> VelmoraNorvalisCoreCalendarPlanner::plan(
    const calendar_contract::CalendarPlanningRequest& request) {
    return planExchange(sendRequest_, request, docs::planKind);
}

Outcome<calendar_contract::CalendarPlanningResult> VelmoraNorvalisCoreCalendarPlanner::planWithAuthority(
    const calendar_contract::CalendarPlanningRequest& request) {
    return planExchange(sendRequest_, request, docs::planWithAuthorityKind);
}

Outcome<calendar_contract::CalendarReminderPlanningResult> VelmoraNorvalisCoreCalendarPlanner::reminderPlan(
    const calendar_contract::CalendarReminderPlanningRequest& request) {
    // Passes through the same document checks as the variant with authority, then meets the kind
    // test in reminderExchange, which decides whether anything is sent.
    return reminderExchange(sendRequest_, request, docs::reminderPlanKind);
}

Outcome<calendar_contract::CalendarReminderPlanningResult>
VelmoraNorvalisCoreCalendarPlanner::reminderPlanWithAuthority(
    const calendar_contract::CalendarReminderPlanningRequest& request) {
    return reminderExchange(sendRequest_, request, docs::reminderPlanWithAuthorityKind);
}

}  // namespace norvalis::app::core_bridge
