#pragma once

// The application's one handle onto the core's companion-control owner, and
// the per-client connection objects made through it.
//
// `CompanionControlV2Authority` opens the owner once and turns every owner
// operation into one `companion_control_request` with a JSON document tagged
// by "operation"; it also moves raw client bytes through the owner's frame
// decoder (`push`) and encoder (`encode`). It does no protocol work: it writes
// the arguments, checks and copies the owner's answer and reads the few
// fields its callers need. The words inside passed-through objects ("state",
// "result", "previous", "response") are the owner's and the companions'.
//
// Documents sent are compact JSON with object keys in ascending byte order;
// documents returned as bytes (`push`'s messages, "response" fields, the
// notifications) are written the same way. `encode` returns the owner's frame
// unchanged: a 4-byte little-endian length, then the JSON.
//
// Every owner call holds one mutex from the handle check through the C call
// and the copy and release of the answer buffer; it is released on every
// path. Reading the answer runs after it is released, and writing the request
// document before it is taken. An answer written compactly with sorted keys
// (as the core writes them) is read in place, its passed-on parts taken as
// they stand; any other is parsed. `close`
// takes the mutex only to swap the handle out, so it waits for at most the
// call in progress; the handle is 0 afterwards and every later call fails
// with `closed`. There is no reopening. The destructor closes.
//
// Answers are accepted only as 1 to 2,097,152 bytes; every buffer the core
// fills is released exactly once, whatever the outcome. Errors:
//   BridgeError::liveControlStatus  the owner's nonzero status, unchanged (at
//                                   open: also a zero status with no handle)
//   BridgeError::closed             the authority was closed
//   BridgeError::invalidResponse    an answer outside the size window, JSON of
//                                   the wrong shape, a required field missing
//                                   or of the wrong type
//   DecodingError                   an answer or inbound message that is not
//                                   JSON (dataCorrupted), or a typed answer
//                                   that does not read
// A failure changes nothing here; the authority stays usable.
//
// The words of "kind" and "disposition" and the method names are read into
// their enumerations (below) where the answer is read; nothing after that
// compares their text.
//
// Unsigned 64-bit answers ("connectionId", "deadlineUnixMillis", "claimId")
// are read from an unsigned integer or a non-negative whole number within 64
// bits; anything else counts as missing.
//
// `CompanionControlV2Connection` is one accepted client inside the owner. It
// keeps its authority alive, adds "connection_id" to each of its documents
// and uses the authority's request path. It tells the owner that the client
// has gone ("close_connection") at most once, from `close` or the destructor,
// and drops any failure of that call. Its other operations do not look at
// whether it was closed: the owner answers them by its own state.
//
// The retained client contexts change only through "finish_initialize",
// "begin" (a "client.setContext") and "retire_client_contexts".
// `clientContextChanges` counts those calls once each has returned from the
// owner, so that a reader who saw the same count before its own
// "client_context" read knows the owner's answer would be the same again.
//
// All operations may be called from any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/companion_contract/companion_health.hpp"
#include "norvalis/app/core_bridge/bridge_error.hpp"
#include "norvalis/app/core_bridge/client_context.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

// The owner's words, each read once from its answer. A word the owner does
// not list reads as `unrecognized`, which has no word of its own: the
// transport serves such a request as an ordinary one and refuses such an
// admission as one it cannot carry through.
// "kind" of "classify": what one inbound message is.
enum class CompanionRequestKind { initialize, stop, quitForUpdate, ordinary, protocolError, unrecognized };
// "disposition" of "begin": the owner's decision on a request.
enum class CompanionAdmissionDisposition { error, cached, inFlight, rejected, admitted, unrecognized };

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge

namespace norvalis::app::support {

template <>
struct EnumWords<core_bridge::velmora_norvalis_core_bridge::CompanionRequestKind> {
    using K = core_bridge::velmora_norvalis_core_bridge::CompanionRequestKind;
    static constexpr std::string_view typeName = "CompanionRequestKind";
    static constexpr std::array<std::pair<K, std::string_view>, 5> words{{
        {K::initialize, "initialize"},
        {K::stop, "stop"},
        {K::quitForUpdate, "quitForUpdate"},
        {K::ordinary, "ordinary"},
        {K::protocolError, "protocolError"},
    }};
    static constexpr K unknownCase = K::unrecognized;
};

template <>
struct EnumWords<core_bridge::velmora_norvalis_core_bridge::CompanionAdmissionDisposition> {
    using D = core_bridge::velmora_norvalis_core_bridge::CompanionAdmissionDisposition;
    static constexpr std::string_view typeName = "CompanionAdmissionDisposition";
    static constexpr std::array<std::pair<D, std::string_view>, 5> words{{
        {D::error, "error"},
        {D::cached, "cached"},
        {D::inFlight, "inFlight"},
        {D::rejected, "rejected"},
        {D::admitted, "admitted"},
    }};
    static constexpr D unknownCase = D::unrecognized;
};

}  // namespace norvalis::app::support

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

using CompanionControlError = std::variant<BridgeError, support::DecodingError>;
template <class T>
using CompanionControlResult = std::expected<T, CompanionControlError>;

// The largest owner answer copied.
inline constexpr std::uint64_t companionControlMaximumAnswerBytes = 2097152;

class CompanionControlV2Connection;
namespace companion_control_detail {
class OwnerAnswer;
}

class CompanionControlV2Authority final : public std::enable_shared_from_this<CompanionControlV2Authority> {
    struct Opened {};

public:
    template <class T>
    using Result = CompanionControlResult<T>;

    using ClientContextObservation = velmora_norvalis_core_bridge::ClientContextObservation;
    using ClientContextPeer = velmora_norvalis_core_bridge::ClientContextPeer;

    struct HealthDecision {
        // The owner registered the request until the deadline (Unix ms).
        struct repair {
            std::string requestID;
            std::uint64_t deadlineUnixMillis = 0;
            friend bool operator==(const repair&, const repair&) = default;
        };
        struct ignore {
            friend bool operator==(const ignore&, const ignore&) = default;
        };
        std::variant<repair, ignore> value;
        friend bool operator==(const HealthDecision&, const HealthDecision&) = default;
    };

    // One inbound message, classified by the owner. `method`: none when
    // the answer holds no text there.
    struct Classification {
        CompanionRequestKind kind = CompanionRequestKind::unrecognized;
        std::string requestID;
        std::optional<companion_contract::CompanionMethod> method;
        std::optional<std::string> errorResponse;
        friend bool operator==(const Classification&, const Classification&) = default;
    };

    // The owner's decision on a client request.
    struct Admission {
        CompanionAdmissionDisposition disposition = CompanionAdmissionDisposition::unrecognized;
        std::optional<std::uint64_t> claimID;
        std::optional<std::string> requestID;
        std::optional<companion_contract::CompanionMethod> method;
        std::optional<support::JSON> arguments;  // an object
        bool allowsPartialAudioSources = false;
        std::optional<std::string> response;
        bool clientContextChanged = false;
        friend bool operator==(const Admission&, const Admission&) = default;
    };

    struct Completion {
        std::string response;
        bool updateStaged = false;
        friend bool operator==(const Completion&, const Completion&) = default;
    };

    // Opens the owner with {"capabilities","companionVersion","ownerEpoch"}.
    static Result<std::shared_ptr<CompanionControlV2Authority>> open(const std::string& ownerEpoch,
                                                                     const std::string& companionVersion,
                                                                     const std::vector<std::string>& capabilities,
                                                                     CoreFunctions functions = {});

    CompanionControlV2Authority(Opened, std::uint64_t handle, CoreFunctions functions);
    ~CompanionControlV2Authority();
    CompanionControlV2Authority(const CompanionControlV2Authority&) = delete;
    CompanionControlV2Authority& operator=(const CompanionControlV2Authority&) = delete;

    void close() noexcept;

    // One owner operation; the answer must be a JSON object.
    Result<support::JSON> request(const support::JSON& document);
    // The complete inbound messages these bytes finished, each as sorted
    // compact JSON, in order; possibly none.
    Result<std::vector<std::string>> push(std::string_view bytes, std::uint64_t connectionIdentifier);
    // The outbound frame of one message.
    Result<std::string> encode(std::string_view message);

    Result<std::shared_ptr<CompanionControlV2Connection>> openConnection();
    Result<ClientContextObservation> clientContext();
    // How many calls that may have changed the retained client contexts
    // have reached the owner so far.
    std::uint64_t clientContextChanges() const noexcept {
        return clientContextChanges_.load(std::memory_order_acquire);
    }
    Result<void> retireClientContexts(const std::vector<ClientContextPeer>& deadPeers);
    Result<companion_contract::CompanionHealthSupport> healthCheckSupport(std::uint32_t processIdentifier);
    // A request that is not UTF-8 is ignored without asking the owner.
    Result<HealthDecision> healthCheck(std::string_view healthRequest, std::uint64_t nowMillis);
    Result<std::optional<companion_contract::CompanionHealthResponse>> commitHealthCheck(const std::string& requestID,
                                                                                         const std::string& endpoint,
                                                                                         std::uint64_t nowMillis);
    Result<void> abortHealthCheck(const std::string& requestID);
    // "previous" is sent as null when there is none.
    Result<support::JSON> bootstrapRecoveryBudget(const std::string& action, const std::string& executableSHA256,
                                                  const std::optional<support::JSON>& previous);
    Result<support::JSON> projectState(const support::JSON& state);
    // The same projection as its text, written compactly with sorted keys,
    // for a caller that passes it on as it stands (to `complete`). The
    // projection is a function of the facts alone: facts that write the
    // same text as the last ones answer the last text without asking the
    // owner again.
    Result<std::string> projectStateText(const support::JSON& state);
    // "eligibility_cache" is sent only with a cache; a cache whose configs
    // are not JSON fails before anything is sent.
    Result<Completion> complete(std::uint64_t claimID, const support::JSON& result, std::uint64_t nowMillis,
                                const std::optional<CompanionEligibilityCache>& eligibilityCache);
    // The same with the result given as its text, written compactly with
    // sorted keys (as `projectStateText` answers): sent as it stands.
    Result<Completion> completeWritten(std::uint64_t claimID, std::string_view resultText, std::uint64_t nowMillis,
                                       const std::optional<CompanionEligibilityCache>& eligibilityCache);
    Result<std::string> completeError(std::uint64_t claimID, const std::string& kind, std::uint64_t nowMillis);
    // True exactly when the owner answers "disposition" "delivered".
    Result<bool> markUpdate(std::uint64_t claimID, bool written);
    // True exactly when the owner answers "disposition" "committed".
    Result<bool> finalizeUpdate(std::uint64_t claimID, bool commit);
    Result<void> cancelUpdate(std::uint64_t claimID);
    Result<void> abort(std::uint64_t claimID);

private:
    friend class CompanionControlV2Connection;

    Result<void> claimOperation(const char* operation, std::uint64_t claimID);
    Result<std::string> takeResponse(std::uint32_t status, CoreResponse& response) const;
    // One owner operation written already; the answer's text as the core gave it.
    Result<std::string> exchange(std::string_view document);
    // One owner operation; the answer read for the members its caller needs.
    Result<companion_control_detail::OwnerAnswer> answerTo(const support::JSON& document);
    // Appends the cache as a completion document holds it (its object
    // written compactly with sorted keys); fails as `jsonObject` does.
    Result<void> appendEligibility(std::string& document, const CompanionEligibilityCache& cache);

    // After a call that may have changed the retained client contexts.
    void noteClientContextChange() noexcept { clientContextChanges_.fetch_add(1, std::memory_order_acq_rel); }

    const CoreFunctions functions_;
    std::mutex lock_;
    std::uint64_t handle_;
    // The last projection document `projectStateText` sent, and the
    // owner's text for it.
    struct Projection {
        std::string document;
        std::string text;
    };
    std::mutex projectionLock_;
    std::optional<Projection> lastProjection_;
    // The last eligibility cache a completion carried, with its text: the
    // text is a function of the cache alone, and every completion of a
    // companion request carries one, most often the same as the last.
    struct WrittenEligibility {
        CompanionEligibilityCache cache;
        std::string text;
    };
    std::mutex eligibilityLock_;
    std::optional<WrittenEligibility> lastEligibility_;
    std::atomic<std::uint64_t> clientContextChanges_{0};
};

class CompanionControlV2Connection final {
public:
    template <class T>
    using Result = CompanionControlResult<T>;
    using Classification = CompanionControlV2Authority::Classification;
    using Admission = CompanionControlV2Authority::Admission;

    ~CompanionControlV2Connection();
    CompanionControlV2Connection(const CompanionControlV2Connection&) = delete;
    CompanionControlV2Connection& operator=(const CompanionControlV2Connection&) = delete;

    // The owner's connection identifier; never 0.
    std::uint64_t identifier() const noexcept { return identifier_; }

    // Tells the owner once that the client has gone; never fails.
    void close() noexcept;

    Result<bool> pendingInputStatus();
    // True exactly when the client negotiated and the capability is among
    // the negotiated ones.
    Result<bool> negotiationStatus(const std::string& capability);
    // Inbound messages are parsed first (an object or an array); a parse
    // failure is returned before anything is sent.
    Result<Classification> classify(std::string_view message, std::uint64_t nowMillis);
    // The answer to send, once the owner negotiated.
    Result<std::string> initialize(std::uint32_t peerProcessIdentifier, std::string_view message,
                                   const support::JSON& state, std::uint64_t nowMillis);
    Result<void> finishInitialize(bool written);
    // "current_account" and "state" are sent as null when absent.
    Result<Admission> begin(std::uint32_t peerProcessIdentifier, std::string_view message,
                            const std::optional<std::string>& currentAccount, std::uint64_t nowMillis,
                            const std::optional<support::JSON>& state);
    Result<std::string> stateNotification(const support::JSON& state);
    // The state notification the client is owed: none when it would carry
    // the state the last one gave this client, under a newer revision only
    // (the facts' revision moves with every publication, also when nothing
    // the client reads changed). A notification that fails is not kept.
    Result<std::optional<std::string>> changedStateNotification(const support::JSON& state);
    Result<std::string> recordingCompletedNotification(const std::string& sessionID);
    Result<std::string> workspaceChangedNotification(const std::string& resource,
                                                     const std::string& accountScopeFingerprint);

private:
    friend class CompanionControlV2Authority;
    CompanionControlV2Connection(std::shared_ptr<CompanionControlV2Authority> authority, std::uint64_t identifier);

    support::JSON document(const char* operation) const;
    Result<std::string> notification(support::JSON document);
    Result<companion_control_detail::OwnerAnswer> answerToText(const std::string& document);

    const std::shared_ptr<CompanionControlV2Authority> authority_;
    const std::uint64_t identifier_;
    std::mutex lock_;
    bool closed_ = false;
    // The params of the last state notification given to the client, less
    // their "revision", as compact text.
    std::mutex notifiedLock_;
    std::optional<std::string> lastNotifiedState_;
};

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
