// What the coordinator pushes to companion clients: the live state, the
// completion of a saved recording, and workspace changes. The core builds
// each client's message for its own connection; the coordinator only decides
// when, with which payload, and to whom.

#include <cassert>

#include "companion_control_coordinator_parts.hpp"
#include "norvalis/app/control_transport/companion_control_coordinator.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::control_transport {

using support::rawValue;

using Coordinator = NorvalisCaptureCompanionControlV2Coordinator;

namespace {

using core_bridge::velmora_norvalis_core_bridge::BridgeError;

constexpr const char* workspaceCapability = "workspace.events.v1";

// The error text a failed per-client message leaves in the server's hands.
std::string describe(const Coordinator::ControlError& error) {
    if (const auto* decoding = std::get_if<support::DecodingError>(&error)) return decoding->description;
    return "the core refused the notification";
}

Coordinator::Server::MakeMessage fromCore(
    std::function<
        core_bridge::velmora_norvalis_core_bridge::CompanionControlResult<std::string>(Coordinator::Connection&)>
        make) {
    return [make = std::move(make)](
               Coordinator::Connection& connection) -> std::expected<std::optional<std::string>, std::string> {
        auto message = make(connection);
        if (!message) return std::unexpected(describe(message.error()));
        return std::optional<std::string>(std::move(*message));
    };
}

bool isWorkspaceResource(const std::string& resource) { return resource == "calendar" || resource == "notes"; }

}  // namespace

std::expected<void, Coordinator::PublishError> Coordinator::publishState(
    const support::JSON& payload, std::uint64_t revision, recording_contract::RecordingNativeStatus status) {
    assert(runtime::onMainExecutor());
    using Failure = std::unexpected<PublishError>;
    if (!started_ || stopping_) return Failure(BridgeError{BridgeError::closed{}});
    const BridgeError invalid{BridgeError::invalidResponse{}};
    if (!payload.is_object() || !payload.contains("revision") || !payload.contains("status")) return Failure(invalid);
    const auto given = support::decodeValue<std::uint64_t>(payload["revision"]);
    if (!given || *given != revision) return Failure(invalid);
    const support::JSON& word = payload["status"];
    if (!word.is_string() || word.get<std::string>() != rawValue(status)) return Failure(invalid);

    // Each client reads its own copy of the bytes, so nothing here is shared
    // with the server's queue.
    std::string bytes;
    try {
        bytes = payload.dump(-1, ' ', false, support::JSON::error_handler_t::strict);
    } catch (const support::JSON::exception& error) {
        return Failure(support::EncodingError{support::OrderedJSON(), {}, error.what()});
    }
    // A client already told this state, under an older revision, is not
    // told it again: the revision moves with every publication, also when
    // nothing a client reads changed.
    server()->broadcast([bytes](Connection& connection) -> std::expected<std::optional<std::string>, std::string> {
        auto state = support::parseJSON(bytes);
        if (!state) return std::unexpected(describe(ControlError{state.error()}));
        if (!state->is_object())
            return std::unexpected(describe(ControlError{BridgeError{BridgeError::invalidResponse{}}}));
        auto message = connection.changedStateNotification(*state);
        if (!message) return std::unexpected(describe(message.error()));
        return std::move(*message);
    });
    return {};
}

void Coordinator::broadcastNotification(const std::string& sessionID) {
    assert(runtime::onMainExecutor());
    if (!started_ || stopping_) return;
    server()->broadcast(
        fromCore([sessionID](Connection& connection) { return connection.recordingCompletedNotification(sessionID); }));
}

std::function<void(bool)> Coordinator::Completions::savedStop(Coordinator& coordinator, std::string sessionID,
                                                              bool executed) {
    std::weak_ptr<Coordinator> weak = coordinator.weak_from_this();
    auto main = coordinator.environment_.main;
    return [weak, main, sessionID = std::move(sessionID), executed](bool written) {
        // A "saved" answer that never reached its client tells nobody.
        if (!written) return;
        auto tell = [](std::weak_ptr<Coordinator> weak, std::string sessionID, bool executed) -> runtime::Async<void> {
            auto coordinator = weak.lock();
            if (!coordinator || !coordinator->isActiveNow()) co_return;
            // A stop answered from the core's replay was announced already.
            if (executed) coordinator->broadcastNotification(sessionID);
            if (coordinator->host_.didDeliverSavedRecordingStop) coordinator->host_.didDeliverSavedRecordingStop();
        };
        auto body = tell(weak, sessionID, executed);
        runtime::spawnDetached(main, std::move(body));
    };
}

runtime::Async<void> Coordinator::broadcastWorkspaceChanges() {
    assert(runtime::onMainExecutor());
    auto self = shared_from_this();
    if (!isActiveNow()) co_return;
    auto retiring = retireDeadClientContexts();
    (void)co_await std::move(retiring);
    if (!started_ || stopping_) co_return;
    auto asking = host_.currentAccount();
    auto account = co_await std::move(asking);
    if (!account || !*account) co_return;
    if (!isActiveNow()) co_return;
    const std::string current = **account;
    auto listing = host_.workspaceChanges(current);
    const std::vector<WorkspaceChange> changes = co_await std::move(listing);
    // The list was read while other main-thread work could run: a stop that
    // came meanwhile sends nothing.
    if (!started_ || stopping_) co_return;
    for (const auto& change : changes) {
        const auto resource = change.find("resource");
        const auto fingerprint = change.find("accountScopeFingerprint");
        if (resource == change.end() || fingerprint == change.end()) continue;
        if (fingerprint->second != current || !isWorkspaceResource(resource->second)) continue;
        server()->broadcast([resource = resource->second, current](
                                Connection& connection) -> std::expected<std::optional<std::string>, std::string> {
            auto negotiated = connection.negotiationStatus(workspaceCapability);
            if (!negotiated) return std::unexpected(describe(negotiated.error()));
            if (!*negotiated) return std::optional<std::string>();
            auto message = connection.workspaceChangedNotification(resource, current);
            if (!message) return std::unexpected(describe(message.error()));
            return std::optional<std::string>(std::move(*message));
        });
    }
}

}  // namespace norvalis::app::control_transport
