#include <cassert>
#include <cstddef>
#include <string>
#include <utility>

#include "companion_control_authority_internal.hpp"
#include "norvalis/app/core_bridge/companion_control_authority.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

namespace {

using companion_control_detail::OwnerAnswer;
using companion_control_detail::parseMessage;
using companion_control_detail::serializeSorted;

std::unexpected<CompanionControlError> connectionInvalidAnswer() {
    return std::unexpected(CompanionControlError{BridgeError{BridgeError::invalidResponse{}}});
}

// The answer's "method", read as the method it names; none when it holds
// no text.
std::optional<companion_contract::CompanionMethod> methodOf(const OwnerAnswer& answer) {
    const auto name = answer.text("method");
    if (!name) return std::nullopt;
    return support::enumFromLenientRawValue<companion_contract::CompanionMethod>(*name);
}

const support::JSON* answerMember(const support::JSON& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// An inbound message as it goes into a document: written compactly with
// sorted keys. A message written that way already (as `push` gives them) is
// taken as it stands; any other is parsed and written again.
struct WrittenMessage {
    std::string_view given;  // the message as given, when it is written that way
    std::string owned;       // else its text written again

    std::string_view text() const { return owned.empty() ? given : std::string_view(owned); }
};

support::Decoded<WrittenMessage> writtenMessage(std::string_view message) {
    if ((message.starts_with('{') || message.starts_with('[')) && norvalis::support::is_compact_canonical(message)) {
        assert(serializeSorted(*parseMessage(message)) == message);
        return WrittenMessage{message, {}};
    }
    auto parsed = parseMessage(message);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return WrittenMessage{{}, serializeSorted(*parsed)};
}

// One operation document written member by member, the members given in
// ascending key order: the text a sorted dump of the same object gives.
// `capacity`: about the size it will have, so that it is written into one
// buffer.
class DocumentText {
public:
    explicit DocumentText(std::size_t capacity = 0) { text_.reserve(capacity); }
    DocumentText& member(std::string_view key, std::string_view written) {
        assert(previous_.empty() || previous_ < key);
        previous_ = key;
        text_ += text_.empty() ? '{' : ',';
        text_ += '"';
        text_ += key;
        text_ += "\":";
        text_ += written;
        return *this;
    }
    DocumentText& number(std::string_view key, std::uint64_t value) { return member(key, std::to_string(value)); }
    DocumentText& string(std::string_view key, const std::string& value) {
        return member(key, serializeSorted(support::JSON(value)));
    }
    std::string finish() {
        text_ += '}';
        return std::move(text_);
    }

private:
    std::string text_;
    std::string_view previous_;
};

// Room for the members of a request's operation document besides the
// message and the state: the connection, the clock, the peer, the account.
constexpr std::size_t kOperationMembersBytes = 256;

}  // namespace

CompanionControlV2Connection::CompanionControlV2Connection(std::shared_ptr<CompanionControlV2Authority> authority,
                                                           std::uint64_t identifier)
    : authority_(std::move(authority)), identifier_(identifier) {}

CompanionControlV2Connection::~CompanionControlV2Connection() { close(); }

support::JSON CompanionControlV2Connection::document(const char* operation) const {
    support::JSON out = support::JSON::object();
    out["operation"] = operation;
    out["connection_id"] = identifier_;
    return out;
}

void CompanionControlV2Connection::close() noexcept {
    {
        std::lock_guard guard(lock_);
        if (std::exchange(closed_, true)) return;
    }
    try {
        // The client is gone either way; the owner's answer changes nothing.
        (void)authority_->request(document("close_connection"));
    } catch (...) {
    }
}

auto CompanionControlV2Connection::answerToText(const std::string& document)
    -> Result<companion_control_detail::OwnerAnswer> {
    auto answer = authority_->exchange(document);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return OwnerAnswer::read(std::move(*answer));
}

auto CompanionControlV2Connection::pendingInputStatus() -> Result<bool> {
    auto answer = answerToText(
        DocumentText().number("connection_id", identifier_).member("operation", R"("connection_status")").finish());
    if (!answer) return std::unexpected(std::move(answer.error()));
    const auto pending = answer->boolean("pendingInput");
    if (!pending) return connectionInvalidAnswer();
    return *pending;
}

auto CompanionControlV2Connection::negotiationStatus(const std::string& capability) -> Result<bool> {
    auto answer = authority_->request(document("connection_status"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const support::JSON* negotiated = answerMember(*answer, "negotiated");
    const support::JSON* capabilities = answerMember(*answer, "capabilities");
    if (negotiated == nullptr || !negotiated->is_boolean() || capabilities == nullptr || !capabilities->is_array()) {
        return connectionInvalidAnswer();
    }
    bool listed = false;
    for (const auto& name : *capabilities) {
        if (!name.is_string()) return connectionInvalidAnswer();
        listed = listed || name.get_ref<const std::string&>() == capability;
    }
    return negotiated->get<bool>() && listed;
}

auto CompanionControlV2Connection::classify(std::string_view message, std::uint64_t nowMillis)
    -> Result<Classification> {
    const auto written = writtenMessage(message);
    if (!written) return std::unexpected(CompanionControlError{written.error()});
    std::string request = DocumentText(written->text().size() + kOperationMembersBytes)
                              .number("connection_id", identifier_)
                              .number("now_millis", nowMillis)
                              .member("operation", R"("classify")")
                              .member("request", written->text())
                              .finish();
    auto answer = answerToText(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto kind = answer->text("kind");
    auto requestID = answer->text("requestId");
    if (!kind || !requestID) return connectionInvalidAnswer();
    return Classification{support::enumFromLenientRawValue<CompanionRequestKind>(*kind), std::move(*requestID),
                          methodOf(*answer), answer->written("response")};
}

auto CompanionControlV2Connection::initialize(std::uint32_t peerProcessIdentifier, std::string_view message,
                                              const support::JSON& state, std::uint64_t nowMillis)
    -> Result<std::string> {
    const auto written = writtenMessage(message);
    if (!written) return std::unexpected(CompanionControlError{written.error()});
    std::string request = DocumentText()
                              .number("connection_id", identifier_)
                              .number("now_millis", nowMillis)
                              .member("operation", R"("initialize")")
                              .number("peer_process_id", peerProcessIdentifier)
                              .member("request", written->text())
                              .member("state", serializeSorted(state))
                              .finish();
    auto answer = answerToText(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const auto negotiated = answer->boolean("negotiated");
    auto response = answer->written("response");
    if (!negotiated || !*negotiated || !response) return connectionInvalidAnswer();
    return std::move(*response);
}

auto CompanionControlV2Connection::finishInitialize(bool written) -> Result<void> {
    support::JSON request = document("finish_initialize");
    request["written"] = written;
    auto answer = authority_->request(request);
    authority_->noteClientContextChange();
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

auto CompanionControlV2Connection::begin(std::uint32_t peerProcessIdentifier, std::string_view message,
                                         const std::optional<std::string>& currentAccount, std::uint64_t nowMillis,
                                         const std::optional<support::JSON>& state) -> Result<Admission> {
    const auto written = writtenMessage(message);
    if (!written) return std::unexpected(CompanionControlError{written.error()});
    const std::string stateText = state ? serializeSorted(*state) : "null";
    std::string request =
        DocumentText(written->text().size() + stateText.size() + kOperationMembersBytes)
            .number("connection_id", identifier_)
            .member("current_account", currentAccount ? serializeSorted(support::JSON(*currentAccount)) : "null")
            .number("now_millis", nowMillis)
            .member("operation", R"("begin")")
            .number("peer_process_id", peerProcessIdentifier)
            .member("request", written->text())
            .member("state", stateText)
            .finish();
    auto answer = answerToText(request);
    authority_->noteClientContextChange();
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto disposition = answer->text("disposition");
    if (!disposition) return connectionInvalidAnswer();
    Admission out;
    out.disposition = support::enumFromLenientRawValue<CompanionAdmissionDisposition>(*disposition);
    out.claimID = answer->unsignedValue("claimId");
    out.requestID = answer->text("requestId");
    out.method = methodOf(*answer);
    if (auto params = answer->value("params"); params && params->is_object()) out.arguments = std::move(*params);
    out.allowsPartialAudioSources = answer->boolean("allowsPartialAudioSources").value_or(false);
    out.response = answer->written("response");
    out.clientContextChanged = answer->boolean("clientContextChanged").value_or(false);
    return out;
}

auto CompanionControlV2Connection::notification(support::JSON request) -> Result<std::string> {
    auto answer = authority_->answerTo(request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return answer->writtenWhole();
}

auto CompanionControlV2Connection::stateNotification(const support::JSON& state) -> Result<std::string> {
    support::JSON request = document("state_notification");
    request["state"] = state;
    return notification(std::move(request));
}

namespace {

// What a state notification tells its client: its params without the
// revision, which moves with every publication. None when the message is
// not a state notification the core would write.
std::optional<std::string> notifiedState(const std::string& message) {
    auto parsed = norvalis::support::parse_json(message);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto params = parsed->find("params");
    if (params == parsed->end() || !params->is_object()) return std::nullopt;
    params->erase("revision");
    auto text = norvalis::support::dump_compact(*params);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

auto CompanionControlV2Connection::changedStateNotification(const support::JSON& state)
    -> Result<std::optional<std::string>> {
    auto message = stateNotification(state);
    if (!message) return std::unexpected(std::move(message.error()));
    auto told = notifiedState(*message);
    std::lock_guard guard(notifiedLock_);
    if (told && told == lastNotifiedState_) return std::optional<std::string>();
    lastNotifiedState_ = std::move(told);
    return std::optional<std::string>(std::move(*message));
}

auto CompanionControlV2Connection::recordingCompletedNotification(const std::string& sessionID) -> Result<std::string> {
    support::JSON request = document("recording_completed_notification");
    request["session_id"] = sessionID;
    return notification(std::move(request));
}

auto CompanionControlV2Connection::workspaceChangedNotification(const std::string& resource,
                                                                const std::string& accountScopeFingerprint)
    -> Result<std::string> {
    support::JSON request = document("workspace_changed_notification");
    request["resource"] = resource;
    request["account_scope_fingerprint"] = accountScopeFingerprint;
    return notification(std::move(request));
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
