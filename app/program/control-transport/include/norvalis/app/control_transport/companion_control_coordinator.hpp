#pragma once

// The companion control coordinator: the main-thread object that joins the
// control socket server, the core's companion-control owner (through the core
// bridge's authority) and the capture control bridge, which it reaches only
// through the closures of its `Host`.
//
// Where companion clients find the control socket. The path depends only on
// the endpoint root, the effective user id (decimal, no sign or leading
// zeros) and one suffix:
//   controlSocketURL(suffix, root)  <root>/velmora-norvalis-<euid>-<suffix>/control.sock
//   namedSocketURL(name, root)      <root>/velmora-norvalis-<euid>/<name>.sock
// Neither checks nor escapes its arguments; the listener checks the path
// where it is used (a private 0700 directory, 1 to 103 bytes).
//
// `defaultEndpointRoot()` is computed once per process (safe from any
// thread): $XDG_RUNTIME_DIR when it is absolute, a directory (not a link)
// owned by the effective user with mode 0700, and short enough that the
// in-use socket path with a 36-character suffix fits 103 bytes; otherwise
// "/tmp". Everything else takes the root as an argument, so tests never touch
// the real one. `endpointRoot` is that choice for given inputs.
//
// The coordinator. `make` opens the owner (owner epoch, companion version,
// the application's capabilities) and derives the endpoint from the epoch;
// `start` makes and starts the server once; `stop` is idempotent: it stops
// the server (the socket file goes), cancels every staged update hand-off in
// the core and rolls each back through the host (resume false), then closes
// the owner. Every member runs on the main executor given at creation; the
// server starts its request tasks there (its `requests` executor), and every
// write confirmation that touches the coordinator starts a main task holding
// the coordinator weakly.
//
// One request (`handleRequest`): served only while started, not stopping and
// while the host is active, tested first and again after each suspension.
// Error answers are the core's (from the classification, from admission, or
// from an error kind of the host) wherever the core can make one. A request
// the coordinator cannot carry through still gets an answer, so that its
// client backs off and asks again instead of losing its connection without a
// word: the JSON-RPC error the core would write for the kind (code -32001,
// the kind's message and "data"."kind"), with the request's id:
//   - "operation-cancelled" when nothing was executed: the host inactive, a
//     refused admission (the core's replay budget is spent), a step that
//     failed before execution, an execution with neither result nor error
//     kind, or any admitted request while an update hand-off is pending
//     (aborted in the core first);
//   - "operation-ambiguous" when the outcome is not known: the same request
//     still running ("inFlight"), or a failure after the host executed it;
//   - "update-blocked" when a staged update could not be handed over.
// A step that fails (an error of the core, of the host's facts or account, a
// facts document without an unsigned "revision") also reports
// `replayInvariant` once. Only a request without an id, or one arriving
// before `start`, after `stop` or with the coordinator gone, is left
// unanswered, and the server then drops its client with
// "response-unavailable".
//
// Client contexts: `refreshClientContext` tells the host only when the
// owner's observation differs from the last one told. It asks the owner
// again only after a call that may have changed the contexts (an initialize
// finished, a request begun, a retirement) reached it since the last read;
// otherwise the owner would answer what is kept already. When the owner keeps
// 64 or more contexts, an initialize or "client.setContext" first retires the
// contexts of peers whose process is gone (pid above 0, signal 0 answered
// ESRCH), probed on the utility executor.
//
// Notifications: `publishState` checks the payload's "revision" (an unsigned
// integer, never a text of digits) and "status" (the status word) against the
// arguments before anything is sent; each negotiated client gets the core's
// state notification built for its own connection, unless it would carry
// the state the client's last one carried under a newer revision only. A
// "saved" stop answer,
// once fully written, makes every negotiated client receive the
// recording-completed notification once and tells the host; a stop answered
// from the core's replay tells the host only. Workspace records reach only
// clients that negotiated "workspace.events.v1", only for the current
// account and only for "calendar" or "notes", one broadcast per record.
//
// Update hand-off: after the core staged an update the host must accept the
// claim (`markUpdateStaged`); the claim is then pending until the answer's
// write is confirmed: the core must hear "delivered", the host commit and the
// core "committed", and then the host terminates the application. Anything
// else rolls back with resume = not stopping, read at rollback time.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/app/companion_contract/companion_envelopes.hpp"
#include "norvalis/app/control_transport/companion_control_server.hpp"
#include "norvalis/app/control_transport/endpoint_directories.hpp"
#include "norvalis/app/core_bridge/client_context.hpp"
#include "norvalis/app/core_bridge/companion_control_authority.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::control_transport {

class NorvalisCaptureCompanionControlV2Coordinator final
    : public std::enable_shared_from_this<NorvalisCaptureCompanionControlV2Coordinator> {
    struct Private {};

public:
    using Authority = core_bridge::velmora_norvalis_core_bridge::CompanionControlV2Authority;
    using Connection = core_bridge::velmora_norvalis_core_bridge::CompanionControlV2Connection;
    using Classification = Authority::Classification;
    using RequestKind = core_bridge::velmora_norvalis_core_bridge::CompanionRequestKind;
    using Disposition = core_bridge::velmora_norvalis_core_bridge::CompanionAdmissionDisposition;
    using Method = companion_contract::CompanionMethod;
    using ClientContextObservation = core_bridge::velmora_norvalis_core_bridge::ClientContextObservation;
    using ClientContextPeer = core_bridge::velmora_norvalis_core_bridge::ClientContextPeer;
    using CompanionEligibilityCache = core_bridge::velmora_norvalis_core_bridge::CompanionEligibilityCache;
    using FailureStage = core_bridge::velmora_norvalis_core_bridge::LiveControlDiagnosticFailureStage;
    using ControlError = core_bridge::velmora_norvalis_core_bridge::CompanionControlError;
    using Server = DarwinCompanionControlV2Server;
    using Response = Server::Response;

    static std::string controlSocketURL(std::string_view suffix, std::string_view root);
    static std::string controlSocketURL(std::string_view suffix, std::string_view root, std::uint32_t effectiveUserID);
    static std::string namedSocketURL(std::string_view name, std::string_view root);
    static std::string namedSocketURL(std::string_view name, std::string_view root, std::uint32_t effectiveUserID);

    static const std::string& defaultEndpointRoot();
    static std::string endpointRoot(const std::optional<std::string>& runtimeDirectory, std::uint32_t effectiveUserID);

    // The longest socket path the listener accepts.
    static constexpr std::size_t maximumEndpointBytes = 103;
    // From this many retained contexts on, dead peers' contexts are retired.
    static constexpr std::int64_t clientContextRetirementThreshold = 64;

    // A staged update hand-off. Equal when owner and headless token are;
    // holding the claim keeps `retainedHostLifetime` alive.
    struct UpdateClaim {
        std::string owner;          // UUID text
        std::string headlessToken;  // UUID text
        std::shared_ptr<void> retainedHostLifetime;
        friend bool operator==(const UpdateClaim& a, const UpdateClaim& b) {
            return a.owner == b.owner && a.headlessToken == b.headlessToken;
        }
    };

    // One executed method: an error kind decides the answer; else a result;
    // with neither the request is aborted. A result made from an eligibility
    // cache read during the execution carries it, and the answer is
    // completed with that one instead of a cache asked for once more.
    struct Execution {
        std::optional<support::JSON> result;  // an object
        std::optional<std::string> errorKind;
        std::optional<UpdateClaim> updateClaim;
        std::optional<CompanionEligibilityCache> eligibility;
        // With `result`, when it is at hand already: the result's own text
        // (compact, keys sorted), which the completion sends as it stands
        // instead of writing the result once more.
        std::optional<std::string> writtenResult;
    };

    // What a host closure that can fail fails with.
    struct HostError {
        std::string message;
        friend bool operator==(const HostError&, const HostError&) = default;
    };
    template <class T>
    using HostResult = std::expected<T, HostError>;
    using WorkspaceChange = std::map<std::string, std::string>;

    // The bridge's closures. All run on the main executor except
    // `reportDiagnostic`, which the server calls on its queue.
    struct Host {
        std::function<bool()> isActive;
        std::function<std::uint64_t()> nowMillis;
        std::function<runtime::Async<HostResult<support::JSON>>()> currentFacts;
        std::function<runtime::Async<HostResult<std::optional<std::string>>>()> currentAccount;
        std::function<runtime::Async<void>(std::uint64_t revision)> catchUpState;
        std::function<void()> didDeliverSavedRecordingStop;
        std::function<runtime::Async<std::vector<WorkspaceChange>>(std::string accountScopeFingerprint)>
            workspaceChanges;
        std::function<runtime::Async<Execution>(Method method, support::JSON arguments, std::string requestToken,
                                                bool allowsPartialAudioSources)>
            execute;
        std::function<runtime::Async<bool>(UpdateClaim)> markUpdateStaged;
        std::function<runtime::Async<bool>(UpdateClaim)> commitUpdate;
        std::function<void()> terminateCommittedUpdate;
        std::function<runtime::Async<void>(UpdateClaim, bool resume)> rollbackUpdate;
        std::function<void(FailureStage)> reportFailure;
        Server::Diagnostic reportDiagnostic;
        std::function<void(const ClientContextObservation&)> clientContextDidChange;
        std::function<runtime::Async<std::optional<CompanionEligibilityCache>>()> currentEligibilityCache;
        std::function<runtime::Async<void>()> clientEligibilityDidChange;
    };

    // Where the coordinator's work runs: the main executor, the utility
    // executor of the liveness probe, and the server's environment.
    struct Environment {
        runtime::asio::any_io_executor main;
        runtime::asio::any_io_executor utility;
        Server::Environment server;
    };

    using BeforeInitializeResponse = std::function<runtime::Async<void>()>;

    // Fails with what opening the owner fails with; nothing stays open then.
    // `functions` is the core's table (the C interface's own by default).
    static std::expected<std::shared_ptr<NorvalisCaptureCompanionControlV2Coordinator>, ControlError> make(
        const std::string& epoch, const std::string& companionVersion, Host host, std::string endpointRoot,
        BeforeInitializeResponse beforeInitializeResponse, Environment environment,
        core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions = {});

    NorvalisCaptureCompanionControlV2Coordinator(Private, std::shared_ptr<Authority> authority, std::string endpoint,
                                                 std::string endpointRoot, Host host,
                                                 BeforeInitializeResponse beforeInitializeResponse,
                                                 Environment environment);
    ~NorvalisCaptureCompanionControlV2Coordinator();
    NorvalisCaptureCompanionControlV2Coordinator(const NorvalisCaptureCompanionControlV2Coordinator&) = delete;
    NorvalisCaptureCompanionControlV2Coordinator& operator=(const NorvalisCaptureCompanionControlV2Coordinator&) =
        delete;

    const std::string& endpoint() const noexcept { return endpoint_; }
    const std::string& endpointRootPath() const noexcept { return endpointRoot_; }
    const std::vector<std::string>& capabilities() const noexcept { return capabilities_; }
    bool isStarted() const noexcept { return started_; }
    bool isStopping() const noexcept { return stopping_; }
    std::size_t pendingUpdateCount() const noexcept;

    // The server's state lives on its queue, so starting waits for it there.
    runtime::Async<std::expected<void, DarwinControlStreamServerError>> start();
    void stop();

    runtime::Async<std::optional<Response>> handleRequest(std::shared_ptr<Connection> connection, std::uint32_t peerPID,
                                                          std::string request, Classification classification);

    std::expected<void, ControlError> refreshClientContext();
    runtime::Async<std::expected<void, ControlError>> retireDeadClientContexts();

    // State and workspace notifications. A payload that cannot be written as
    // JSON (text that is not UTF-8) fails with the writer's error.
    using PublishError = std::variant<core_bridge::velmora_norvalis_core_bridge::BridgeError, support::EncodingError>;
    std::expected<void, PublishError> publishState(const support::JSON& payload, std::uint64_t revision,
                                                   recording_contract::RecordingNativeStatus status);
    void broadcastNotification(const std::string& sessionID);
    runtime::Async<void> broadcastWorkspaceChanges();

    // The delivery outcome of a staged update's answer.
    runtime::Async<void> completeUpdateHandoff(std::uint64_t claimID, bool written);

    // Of the peers given, in order, those whose process is gone: pid above 0
    // and signal 0 answered ESRCH. Every other outcome counts as alive.
    static std::vector<ClientContextPeer> deadPeers(const std::vector<ClientContextPeer>& peers);

    // ---- Endpoint health -----------------------------------------------------
    // The core's three health operations each run as a task of their own on
    // the utility executor, with that task's own wall-clock "now" (ms since
    // 1970, negative as 0); they are asked whether or not the coordinator is
    // started. `listenerHealth` is indeterminate unless the coordinator is
    // active, and then asks the server. `repairEndpoint` (active only, checked
    // again after each suspension, else `closed`) listens again on the
    // server's reusable endpoint, or on a fresh "velmora-norvalis-<euid>-
    // <UUID>" directory made private under the endpoint root; only a
    // successful replacement changes `endpoint`. It never rewrites the stream
    // descriptor.
    using HealthDecision = Authority::HealthDecision;
    using ListenerHealth = Server::ListenerHealth;
    using RepairError = std::variant<core_bridge::velmora_norvalis_core_bridge::BridgeError, support::PlatformError,
                                     DarwinControlStreamServerError, ListenerOwnerRejected>;

    const std::shared_ptr<Authority>& authority() const noexcept { return authority_; }
    runtime::Async<std::expected<companion_contract::CompanionHealthSupport, ControlError>> healthCheckSupport();
    runtime::Async<std::expected<HealthDecision, ControlError>> healthCheck(std::string healthRequest);
    runtime::Async<ListenerHealth> listenerHealth();
    runtime::Async<std::expected<std::optional<companion_contract::CompanionHealthResponse>, ControlError>>
    commitHealthCheck(std::string requestID);
    runtime::Async<std::expected<void, RepairError>> repairEndpoint(Server::ValidateOwner validateOwner);
    // The wall clock in ms since 1970, negative times as 0.
    static std::uint64_t healthNowMillis();

private:
    // The staged update hand-offs, and the write confirmations that finish
    // an answer; both are defined beside the sources.
    class UpdateHandoffs;
    struct Completions;

    bool isActiveNow() const;
    // The error answer for the request, without (refuse) or with (fail) the
    // failure report; none when the request has no id.
    std::optional<Response> refuse(const Classification& classification,
                                   companion_contract::CompanionErrorKind kind) const;
    std::optional<Response> fail(const Classification& classification,
                                 companion_contract::CompanionErrorKind kind) const;
    std::shared_ptr<Server> server();

    std::string endpoint_;
    // The owner lock of the directory a repair moved the listener to.
    std::shared_ptr<EndpointDirectoryOwnership> repairedDirectory_;
    std::vector<std::string> capabilities_;
    std::string endpointRoot_;
    std::shared_ptr<Authority> authority_;
    Host host_;
    BeforeInitializeResponse beforeInitializeResponse_;
    Environment environment_;
    std::shared_ptr<Server> server_;
    std::unique_ptr<UpdateHandoffs> handoffs_;
    bool started_ = false;
    bool stopping_ = false;
    std::optional<ClientContextObservation> lastClientContext_;
    // The authority's count of context-changing calls before that read.
    std::uint64_t lastClientContextChanges_ = 0;
};

}  // namespace norvalis::app::control_transport
