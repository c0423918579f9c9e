#pragma once

// The companion control owner: the core's one authority over the companion
// control protocol of an application process. The application's transport
// owns the sockets, the peers and the clock; for every decision it calls the
// owner synchronously: open it with the application's offer, push the bytes
// read from each connection, encode outbound messages, and apply one typed
// operation at a time (the C interface reads the operation documents).
//
// The owner holds:
// - the offer (owner epoch, companion version, offered capabilities);
// - the control response replay cache, which makes requests idempotent;
// - the health channel (at most one pending health check);
// - up to 16 connections, each with its frame decoder, JSON-RPC session,
//   eligibility client and the companion process it is pinned to;
// - the claims of admitted requests the application is executing; a claim
//   outlives its connection and ends only with complete, complete_error or
//   abort (or, for an accepted quitForUpdate, the update operations);
// - up to 64 client contexts keyed by (peer process, client id): which
//   plug-in and Vexil versions each companion reported.
// Connection ids, claim ids and context revisions start at 1, are never
// reused, and once the last value was handed out the space is exhausted.
//
// Every failure is an `OwnerError` and leaves the owner as it was, except:
// a push that breaks framing poisons that connection's decoder; `begin` pins
// its connection to the peer before it admits, and the pin stays whatever
// follows; the context-capacity flag, once set, stays set. Answers to the
// companion, error answers included, are results, not owner errors.
//
// No thread, no lock and no clock of its own: every time-dependent operation
// carries "now_millis", and the C interface runs one call at a time per owner.
//
// Results are JSON values with keys in ascending byte order:
//   open_connection {"connectionId"}   close_connection {"clean"}
//   connection_status {"capabilities", "negotiated", "pendingInput"}
//   client_context {"contextCapacityExceeded", "observedPeers":
//       [{"observationRevision", "peerProcessId"}], "observedPluginVersions",
//       "observedVexilAppVersions", "retainedClientCount", "vexilAppVersion"}
//   retire_client_contexts {"retired"}
//   classify {"kind", "method", "requestId"} or {"kind": "protocolError", "requestId", "response"}
//   initialize {"negotiated", "response"}
//   finish_initialize {"clientContextAccepted", "negotiated"}
//   begin {"disposition": "admitted", "allowsPartialAudioSources", "claimId", "method", "params", "requestId"}
//         {"disposition": "cached", "clientContextChanged", "response"}
//         {"disposition": "error", "response"} {"disposition": "inFlight"} {"disposition": "rejected"}
//   complete, complete_error {"response", "updateStaged"}
//   mark_update {"disposition": "delivered" | "aborted"}
//   finalize_update {"disposition": "committed" | "aborted"}
//   cancel_update {"disposition": "aborted"}   abort {"aborted": true}
//   project_state: the companion state; the three notifications: the message.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_eligibility.hpp"
#include "norvalis/domain/companion_health.hpp"
#include "norvalis/domain/companion_projection.hpp"
#include "norvalis/domain/companion_session.hpp"
#include "norvalis/domain/control_frame.hpp"
#include "norvalis/domain/control_replay.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_owner {

using companion_control_v2_session::CompanionControlOffer;
using companion_control_v2_session::CompanionErrorKind;
using companion_control_v2_session::CompanionNativeStateFacts;
using companion_control_v2_session::CompanionWorkspaceResource;
using companion_eligibility::CompanionEligibilityCache;

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::size_t kMaxClientContexts = 64;
inline constexpr std::size_t kMaxDeadPeers = 64;
inline constexpr std::size_t kMaxPushBytes = 1048576;

enum class OwnerErrorKind : std::uint8_t {
    InvalidInput = 0,           // offer refused; not a request; session refused a step; answer not buildable
    FrameError = 1,             // frame decoding or encoding failed
    ConnectionUnavailable = 2,  // unknown, full, exhausted, pinned elsewhere, wrong session state
    ClaimUnavailable = 3,       // unknown claim, wrong update phase, ids exhausted
    InvalidArgument = 4,        // a field breaks its rule; facts not projectable; result unreadable
    ClaimConflict = 5,          // the replay cache refused the claim's transition
};

struct OwnerError {
    OwnerErrorKind kind = OwnerErrorKind::InvalidInput;
    // The session's or the frame's code, for the kinds that carry one. It
    // stays inside the core.
    std::optional<std::uint8_t> detail;
    friend bool operator==(const OwnerError&, const OwnerError&) = default;
};

// "peerProcessId", "observationRevision".
struct CompanionClientContextPeer {
    std::uint32_t peer_process_id = 0;
    std::uint64_t observation_revision = 0;
    friend bool operator==(const CompanionClientContextPeer&, const CompanionClientContextPeer&) = default;
};

// Its binding, for the readers of operations that name dead peers.
const support::Decoder<CompanionClientContextPeer>& json_decoder(std::type_identity<CompanionClientContextPeer>);

// The 24 operations, in the order of their numbers.
namespace operation {
struct HealthCheckSupport {
    std::uint32_t pid = 0;
};
struct HealthCheck {
    std::string request_json;
    std::uint64_t now_millis = 0;
};
struct HealthCheckCommit {
    std::string request_id;
    std::string endpoint;
    std::uint64_t now_millis = 0;
};
struct HealthCheckAbort {
    std::string request_id;
};
struct BootstrapRecovery {
    BootstrapRecoveryAction action = BootstrapRecoveryAction::Inspect;
    std::string executable_sha256;
    std::optional<BootstrapRecoveryBudget> previous;
};
struct OpenConnection {};
struct CloseConnection {
    std::uint64_t connection_id = 0;
};
struct ConnectionStatus {
    std::uint64_t connection_id = 0;
};
struct ClientContext {
    std::optional<std::uint64_t> connection_id;
    std::optional<std::uint32_t> peer_process_id;
};
struct RetireClientContexts {
    std::vector<CompanionClientContextPeer> dead_peers;
};
// `request_text`, when given, is what a compact dump of `request` writes (the
// application passes its messages written that way): its frame body then
// need not be written again.
struct Classify {
    std::uint64_t connection_id = 0;
    nlohmann::json request;
    std::uint64_t now_millis = 0;
    std::optional<std::string> request_text;
};
struct Initialize {
    std::uint64_t connection_id = 0;
    std::uint32_t peer_process_id = 0;
    nlohmann::json request;
    CompanionNativeStateFacts state;
    std::uint64_t now_millis = 0;
};
struct FinishInitialize {
    std::uint64_t connection_id = 0;
    bool written = false;
};
struct Begin {
    std::optional<CompanionNativeStateFacts> state;
    std::uint64_t connection_id = 0;
    std::uint32_t peer_process_id = 0;
    nlohmann::json request;
    std::optional<std::string> current_account;
    std::uint64_t now_millis = 0;
    std::optional<std::string> request_text;  // as for Classify
};
struct Complete {
    std::optional<CompanionEligibilityCache> eligibility_cache;
    std::uint64_t claim_id = 0;
    nlohmann::json result;
    std::uint64_t now_millis = 0;
    // The result as the text a compact dump of it writes (keys in ascending
    // byte order), when the reader kept that text instead of building
    // `result` (then null): a state is read straight from it, and the value
    // is built only for a method that passes it on or reads another document.
    std::optional<std::string> result_text = std::nullopt;
};
struct CompleteError {
    std::uint64_t claim_id = 0;
    CompanionErrorKind kind = CompanionErrorKind::InvalidArguments;
    std::uint64_t now_millis = 0;
};
struct MarkUpdate {
    std::uint64_t claim_id = 0;
    bool written = false;
};
struct FinalizeUpdate {
    std::uint64_t claim_id = 0;
    bool commit = false;
};
struct CancelUpdate {
    std::uint64_t claim_id = 0;
};
struct Abort {
    std::uint64_t claim_id = 0;
};
struct ProjectState {
    CompanionNativeStateFacts state;
};
struct StateNotification {
    std::uint64_t connection_id = 0;
    CompanionNativeStateFacts state;
};
struct RecordingCompletedNotification {
    std::uint64_t connection_id = 0;
    std::string session_id;
};
struct WorkspaceChangedNotification {
    std::uint64_t connection_id = 0;
    CompanionWorkspaceResource resource = CompanionWorkspaceResource::Calendar;
    std::string account_scope_fingerprint;
};
}  // namespace operation

using CompanionOwnerOperation = std::variant<
    operation::HealthCheckSupport, operation::HealthCheck, operation::HealthCheckCommit, operation::HealthCheckAbort,
    operation::BootstrapRecovery, operation::OpenConnection, operation::CloseConnection, operation::ConnectionStatus,
    operation::ClientContext, operation::RetireClientContexts, operation::Classify, operation::Initialize,
    operation::FinishInitialize, operation::Begin, operation::Complete, operation::CompleteError, operation::MarkUpdate,
    operation::FinalizeUpdate, operation::CancelUpdate, operation::Abort, operation::ProjectState,
    operation::StateNotification, operation::RecordingCompletedNotification, operation::WorkspaceChangedNotification>;

// An operation with what can be read of it before it is applied, so that a
// caller serialising the owner's calls does that reading outside its lock:
// a completion's result read as a companion state, when it reads as one (it
// is used only for the methods that answer with a state), with the texts of
// its larger members as its answer would write them, and a begun
// request's replay fingerprint, what its message says before any session
// is consulted and, when it reads as a request, its params as the admitted
// answer writes them.
struct PreparedOperation {
    CompanionOwnerOperation operation;
    std::optional<companion_control_v2_session::CompanionState> result_state;
    std::optional<companion_control_v2_session::CompanionStateMemberTexts> result_state_texts;  // with result_state
    bool request_fingerprinted = false;
    std::optional<support::Sha256Digest> request_fingerprint;  // when fingerprinted
    std::optional<companion_control_v2_session::ParseOutcome> request_reading;
    std::optional<std::string> request_params_text;  // compact, keys in ascending byte order
    // Filled by applying: the request of a claim the operation ended, handed
    // over so that the caller tears it down after releasing its lock.
    std::optional<companion_control_v2_session::ParsedRequest> released_request;
    // A projection's answer written ahead as compact text (it reads no
    // state of the owner); none when it fails or must be answered as a value.
    std::optional<std::string> projected_state_text;
};
PreparedOperation prepare_operation(CompanionOwnerOperation operation);

// An answer of the owner: its value, or its compact text (keys in ascending
// byte order) where the owner wrote that text already, so that the caller
// passes it on instead of writing it once more.
using OwnerAnswer = std::variant<nlohmann::json, std::string>;
// The value of an answer given either way.
nlohmann::json value_of(OwnerAnswer answer);
std::expected<nlohmann::json, OwnerError> value_of(std::expected<OwnerAnswer, OwnerError> answer);

// The offer document: {"ownerEpoch", "companionVersion", "capabilities"}, all
// required, no other key (or the array of the three values). Checked in
// order: the epoch a token of 8 to 128 bytes, the version 1 to 64 bytes,
// 1 to 32 capabilities, each known and not repeated, "recording.control.v2"
// among them.
std::expected<CompanionControlOffer, OwnerError> read_offer(std::string_view text);

class CompanionControlOwner {
public:
    // InvalidInput when the offer does not read or breaks its rules.
    static std::expected<CompanionControlOwner, OwnerError> open(std::string_view offer_text);

    // The messages the bytes complete on that connection (possibly none).
    // InvalidArgument for 0 or more than 1048576 bytes, ConnectionUnavailable
    // for an unknown connection, FrameError (the frame code as detail) when
    // the bytes break framing, which poisons that decoder for good.
    std::expected<std::vector<nlohmann::json>, OwnerError> push_bytes(std::uint64_t connection_id,
                                                                      std::span<const std::uint8_t> bytes);
    // The same, with the messages read ahead of the lock by
    // `recording_control_stream_framing::read_whole_frames(bytes)`.
    std::expected<std::vector<nlohmann::json>, OwnerError> push_bytes(
        std::uint64_t connection_id, std::span<const std::uint8_t> bytes,
        std::optional<std::vector<nlohmann::json>>&& read_ahead);
    // For a push of whole frames that each read and pass the shape check
    // (checked by the caller, ahead of the lock): true when the connection's
    // decoder takes their messages as they are (neither poisoned nor holding
    // part of a frame, it would complete exactly those and end as it
    // started), so the caller answers with the frames' bodies; false when
    // push_bytes must read the bytes. Fails as push_bytes would.
    std::expected<bool, OwnerError> takes_whole_frames(std::uint64_t connection_id,
                                                       std::span<const std::uint8_t> bytes) const;

    // The frame of one outbound message; FrameError with its code otherwise.
    std::expected<std::vector<std::uint8_t>, OwnerError> encode_message(const nlohmann::json& message) const;

    std::expected<nlohmann::json, OwnerError> apply_operation(const CompanionOwnerOperation& operation);
    // The same answer as applying `prepared.operation` (a completion's
    // answer as its text). What was read ahead is taken over.
    std::expected<OwnerAnswer, OwnerError> apply_operation(PreparedOperation&& prepared);

    const CompanionControlOffer& offer() const noexcept { return offer_; }

private:
    struct Connection {
        recording_control_stream_framing::ControlFrameDecoder decoder;
        companion_control_v2_session::CompanionSession session;
        std::optional<companion_control_v2_session::CompanionEligibilityClient> eligibility_client;
        std::optional<std::uint32_t> peer_process_id;
    };

    struct Claim {
        companion_control_v2_session::ParsedRequest request;
        companion_control_v2_session::CompanionCapabilities capabilities;
        std::optional<companion_control_v2_session::CompanionEligibilityClient> eligibility_client;
        std::optional<std::string> current_account;
        std::uint32_t peer_process_id = 0;
        bool update_staged = false;
        bool update_delivered = false;
        // The key the claim was admitted under: the request's fingerprint is
        // taken once, at admission.
        recording_control_stream_replay::ReplayKey replay_key;
    };

    struct ContextRecord {
        std::optional<std::string> plugin_version;
        std::optional<std::string> vexil_app_version;
        std::uint64_t observation_revision = 0;
    };

    using ContextKey = std::pair<std::uint32_t, std::string>;
    using Result = std::expected<nlohmann::json, OwnerError>;

    explicit CompanionControlOwner(CompanionControlOffer offer);

    Result health_check_support(const operation::HealthCheckSupport& op);
    Result health_check(const operation::HealthCheck& op);
    Result health_check_commit(const operation::HealthCheckCommit& op);
    Result health_check_abort(const operation::HealthCheckAbort& op);
    Result bootstrap_recovery(const operation::BootstrapRecovery& op);
    Result open_connection(const operation::OpenConnection& op);
    Result close_connection(const operation::CloseConnection& op);
    Result connection_status(const operation::ConnectionStatus& op);
    std::expected<OwnerAnswer, OwnerError> connection_status_text(const operation::ConnectionStatus& op);
    Result client_context(const operation::ClientContext& op);
    Result retire_client_contexts(const operation::RetireClientContexts& op);
    // `reading`: the message read beforehand (taken over), if it was.
    std::expected<OwnerAnswer, OwnerError> classify(const operation::Classify& op,
                                                    companion_control_v2_session::ParseOutcome* reading = nullptr);
    Result initialize(const operation::Initialize& op);
    Result finish_initialize(const operation::FinishInitialize& op);
    // `fingerprint`: the request's replay fingerprint taken beforehand, if it
    // was; `reading`: the message read beforehand (taken over), if it was;
    // `params_text`: that reading's params written beforehand, if they were
    // (an admission is then answered as text).
    std::expected<OwnerAnswer, OwnerError> begin(const operation::Begin& op,
                                                 const std::optional<support::Sha256Digest>* fingerprint,
                                                 companion_control_v2_session::ParseOutcome* reading,
                                                 const std::string* params_text);
    // `read_ahead`, `read_ahead_texts`: the result read as a state and its
    // member texts, if they were; `released`: where the ended claim's
    // request goes, if anywhere.
    std::expected<OwnerAnswer, OwnerError> complete(
        const operation::Complete& op, const companion_control_v2_session::CompanionState* read_ahead,
        const companion_control_v2_session::CompanionStateMemberTexts* read_ahead_texts,
        std::optional<companion_control_v2_session::ParsedRequest>* released);
    Result complete_error(const operation::CompleteError& op);
    Result mark_update(const operation::MarkUpdate& op);
    Result finalize_update(const operation::FinalizeUpdate& op);
    Result cancel_update(const operation::CancelUpdate& op);
    Result abort(const operation::Abort& op);
    Result project_state(const operation::ProjectState& op);
    Result state_notification(const operation::StateNotification& op);
    Result recording_completed_notification(const operation::RecordingCompletedNotification& op);
    Result workspace_changed_notification(const operation::WorkspaceChangedNotification& op);

    bool context_capacity_refuses(const ContextKey& key) const;
    bool record_context(const ContextKey& key, std::optional<std::string> plugin_version,
                        std::optional<std::string> vexil_app_version);
    Result store_error_answer(std::uint64_t claim_id, CompanionErrorKind kind, std::uint64_t now_millis);
    std::expected<nlohmann::json, OwnerError> refresh_answer(nlohmann::json answer,
                                                             const companion_control_v2_session::ParsedRequest& request,
                                                             const Connection& connection,
                                                             const std::optional<std::string>& current_account) const;

    CompanionControlOffer offer_;
    recording_control_stream_replay::ControlReplayCache replay_;
    HealthChannel health_;
    std::map<std::uint64_t, Connection> connections_;
    std::map<std::uint64_t, Claim> claims_;
    std::map<ContextKey, ContextRecord> contexts_;
    std::uint64_t context_revision_ = 1;
    std::uint64_t next_connection_id_ = 1;
    std::uint64_t next_claim_id_ = 1;
    bool context_capacity_exceeded_ = false;
};

}  // namespace norvalis::domain::companion_control_v2_owner
