/*
 * Turns each operation of one companion connection into a JSON document for the shared authority,
 * and the authority's answer back into a typed result. Client messages are parsed first, so one
 * that does not parse is refused without a request. Errors from the authority pass through
 * unchanged, while an answer that lacks a needed member, or has it in the wrong type, becomes an
 * invalidResponse error. The connection itself holds the authority, its identifier and a closed
 * flag guarded by a mutex; the destructor closes it.
 */
#include <utility>

#include "companion_control_authority_internal.hpp"
#include "norvalis/app/companion_control_authority.hpp"

namespace norvalis::app::VelmoraNorvalisCoreBridge {

namespace {

using companion_control_detail::parseMessage;
using companion_control_detail::serializeSorted;
using companion_control_detail::unsignedAnswer;

std::unexpected<CompanionControlError> connectionInvalidAnswer() {
    return std::unexpected(CompanionControlError{BridgeError{BridgeError::invalidResponse{}}});
}

// Null means the key is missing; a key holding JSON null still gives a pointer. The pointer refers
// into the object passed in, so it must not outlive that answer.
const JSON* answerMember(const JSON& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A missing key, a null and a value of another type all look the same here. Callers that cannot do
// without the text check for it themselves.
std::optional<std::string> optionalText(const JSON& answer, const char* key) {
    const JSON* value = answerMember(answer, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Present with any value (null included): written again for the client.
std::optional<std::string> optionalMessage(const JSON& answer, const char* key) {
    const JSON* value = answerMember(answer, key);
    if (value == nullptr) return std::nullopt;
    return serializeSorted(*value);
}

}  // namespace

CompanionControlV2Connection::CompanionControlV2Connection(std::shared_ptr<CompanionControlV2Authority> authority,
                                                           std::uint64_t identifier)
    : authority_(std::move(authority)), identifier_(identifier) {}

CompanionControlV2Connection::~CompanionControlV2Connection() { close(); }

JSON CompanionControlV2Connection::document(const char* operation) const {
    JSON out = JSON::object();
    out["operation"] = operation;
    out["connection_id"] = identifier_;
    return out;
}

void CompanionControlV2Connection::close() noexcept {
    {
        std::lock_guard guard(lock_);
        // The exchange lets one caller through, so an explicit close followed by the destructor,
        // or two closes at once, send a single close_connection. The lock is released before the
        // request goes out.
        if (std::exchange(closed_, true)) return;
    }
    // This function is noexcept and runs from the destructor, so an exception that escaped would
    // end the process.
    try {
        // The client is gone either way; the owner's answer changes nothing.
        (void)authority_->request(document("close_connection"));
    } catch (...) {
    }
}

auto CompanionControlV2Connection::pendingInputStatus() -> Result<bool> {
    auto answer = authority_->request(document("connection_status"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const JSON* pending = answerMember(*answer, "pendingInput");
    if (pending == nullptr || !pending->is_boolean()) return connectionInvalidAnswer();
    return pending->get<bool>();
}

auto CompanionControlV2Connection::negotiationStatus(const std::string& capability) -> Result<bool> {
    auto answer = authority_->request(document("connection_status"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const JSON* negotiated = answerMember(*answer, "negotiated");
    const JSON* capabilities = answerMember(*answer, "capabilities");
    if (negotiated == nullptr || !negotiated->is_boolean() || capabilities == nullptr || !capabilities->is_array()) {
        return connectionInvalidAnswer();
    }
    // The loop goes on after a match, so a later entry that is not a string still fails the
    // answer. With capabilities ["a", "b"] and "b" asked for, listed becomes true on the second
    // pass.
    bool listed = false;
    for (const auto& name : *capabilities) {
        if (!name.is_string()) return connectionInvalidAnswer();
        listed = listed || name.get_ref<const std::string&>() == capability;
    }
    // False covers two cases the caller cannot tell apart: negotiation is not done, or it is done
    // without this capability.
    return negotiated->get<bool>() && listed;
}

auto CompanionControlV2Connection::classify(std::string_view message, std::uint64_t nowMillis)
    -> Result<Classification> {
    auto parsed = parseMessage(message);
    if (!parsed) return std::unexpected(CompanionControlError{std::move(parsed.error())});
    JSON request = document("classify");
    request["request"] = std::move(*parsed);
    request["now_millis"] = nowMillis;
    auto answer = authority_->request(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto kind = optionalText(*answer, "kind");
    auto requestID = optionalText(*answer, "requestId");
    // Kind and request id are mandatory. Method and response may be missing, but a response that
    // is present as null comes back as the text "null", not as an empty optional.
    if (!kind || !requestID) return connectionInvalidAnswer();
    return Classification{std::move(*kind), std::move(*requestID), optionalText(*answer, "method"),
                          optionalMessage(*answer, "response")};
}

auto CompanionControlV2Connection::initialize(std::uint32_t peerProcessIdentifier, std::string_view message,
                                              const JSON& state, std::uint64_t nowMillis) -> Result<std::string> {
    auto parsed = parseMessage(message);
    if (!parsed) return std::unexpected(CompanionControlError{std::move(parsed.error())});
    JSON request = document("initialize");
    request["peer_process_id"] = peerProcessIdentifier;
    request["request"] = std::move(*parsed);
    request["state"] = state;
    request["now_millis"] = nowMillis;
    auto answer = authority_->request(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const JSON* negotiated = answerMember(*answer, "negotiated");
    const JSON* response = answerMember(*answer, "response");
    // An answer with negotiated false counts as invalid, not as a refusal to report, so a
    // successful result is a response to a completed negotiation.
    if (negotiated == nullptr || !negotiated->is_boolean() || !negotiated->get<bool>() || response == nullptr) {
        return connectionInvalidAnswer();
    }
    return serializeSorted(*response);
}

// Second step after initialize(): passes the caller's written flag on to the authority. The
// content of the answer is not read; just its failure is reported.
auto CompanionControlV2Connection::finishInitialize(bool written) -> Result<void> {
    JSON request = document("finish_initialize");
    request["written"] = written;
    auto answer = authority_->request(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

auto CompanionControlV2Connection::begin(std::uint32_t peerProcessIdentifier, std::string_view message,
                                         const std::optional<std::string>& currentAccount, std::uint64_t nowMillis,
                                         const std::optional<JSON>& state) -> Result<Admission> {
    auto parsed = parseMessage(message);
    if (!parsed) return std::unexpected(CompanionControlError{std::move(parsed.error())});
    JSON request = document("begin");
    request["peer_process_id"] = peerProcessIdentifier;
    request["request"] = std::move(*parsed);
    // A missing account, like a missing state below, is sent as an explicit null, so both keys are
    // present in each begin request.
    request["current_account"] = currentAccount ? JSON(*currentAccount) : JSON(nullptr);
    request["now_millis"] = nowMillis;
    request["state"] = state ? *state : JSON(nullptr);
    auto answer = authority_->request(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto disposition = optionalText(*answer, "disposition");
    // The disposition is the one mandatory member. The ones read below fall back to empty or false
    // when they are missing or of the wrong type, and do not fail the admission.
    if (!disposition) return connectionInvalidAnswer();
    Admission out;
    out.disposition = std::move(*disposition);
    out.claimID = unsignedAnswer(answerMember(*answer, "claimId"));
    out.requestID = optionalText(*answer, "requestId");
    out.method = optionalText(*answer, "method");
    if (const JSON* params = answerMember(*answer, "params"); params != nullptr && params->is_object()) {
        out.arguments = *params;
    }
    const JSON* partial = answerMember(*answer, "allowsPartialAudioSources");
    // Partial audio sources need an explicit true; a missing or non-boolean value reads as false.
    out.allowsPartialAudioSources = partial != nullptr && partial->is_boolean() && partial->get<bool>();
    out.response = optionalMessage(*answer, "response");
    const JSON* changed = answerMember(*answer, "clientContextChanged");
    out.clientContextChanged = changed != nullptr && changed->is_boolean() && changed->get<bool>();
    return out;
}

// The whole answer is the notification text, so no member is checked here. The three public
// notification methods differ just in the request they build.
auto CompanionControlV2Connection::notification(JSON request) -> Result<std::string> {
    auto answer = authority_->request(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return serializeSorted(*answer);
}

auto CompanionControlV2Connection::stateNotification(const JSON& state) -> Result<std::string> {
    JSON request = document("state_notification");
    request["state"] = state;
    return notification(std::move(request));
}

auto CompanionControlV2Connection::recordingCompletedNotification(const std::string& sessionID)
    -> Result<std::string> {
    JSON request = document("recording_completed_notification");
    request["session_id"] = sessionID;
    return notification(std::move(request));
}

auto CompanionControlV2Connection::workspaceChangedNotification(const std::string& resource,
                                                                const std::string& accountScopeFingerprint)
    -> Result<std::string> {
    JSON request = document("workspace_changed_notification");
    request["resource"] = resource;
    request["account_scope_fingerprint"] = accountScopeFingerprint;
    return notification(std::move(request));
}

}  // namespace norvalis::app::VelmoraNorvalisCoreBridge
