#pragma once

// The companion health side channel and the bootstrap-recovery budget: two
// small decisions the control owner runs for the application's transport.
// Neither touches a file, a socket or a clock: the transport reads and writes
// the documents, and every time-dependent call carries "now" as Unix
// milliseconds.
//
// Health channel. A companion writes a health request naming the owner epoch,
// a lowercase version-4 UUID and a deadline at most 5000 ms ahead; the owner
// answers "repair" (the request becomes the one pending check) or "ignore".
// Every bad, foreign, expired, far-future or concurrent request is ignored;
// nothing here reports an error for a request. While a check is pending every
// further request is ignored, however valid. The pending check never expires
// on its own: only a commit that passes its checks (whatever the deadline) or
// an abort with its id clears it. A commit at or after the deadline answers
// no response.
//
// Bootstrap-recovery budget. One recovery restart per recorded budget: the
// application stores the record and passes it back in; the owner computes
// the next record and the status. The record's digest is not compared with
// the running executable's, so a spent budget carries over to a new build.
//
// Documents (keys in ascending byte order when written):
//   HealthSupport          {"ownerEpoch", "pid", "version": 1}
//   HealthRequest          {"deadlineUnixMillis", "ownerEpoch", "requestId", "version"}, exactly these keys
//   HealthCheckDecision    {"decision": "ignore"} or {"decision": "repair", "deadlineUnixMillis", "requestId"}
//   HealthResponse         {"endpoint", "ownerEpoch", "requestId", "version": 1}
//   commit result          {"response": HealthResponse or null}
//   BootstrapRecoveryBudget     {"attempted", "executableSHA256", "schemaVersion": 1}
//   BootstrapRecoveryTransition {"record": BootstrapRecoveryBudget, "status"}

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_state.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_owner {

using companion_control_v2_session::CompanionBootstrapRecoveryStatus;

inline constexpr std::size_t kMaxHealthRequestBytes = 2048;
// The furthest a health request's deadline may lie ahead of now.
inline constexpr std::uint64_t kMaxHealthDeadlineAheadMillis = 5000;
// The longest endpoint, in Unicode scalar values.
inline constexpr std::size_t kMaxHealthEndpointCharacters = 1024;

// Why an operation refused its arguments; the owner reports every one of
// them as its invalid-argument error.
enum class OwnerArgumentError : std::uint8_t {
    ZeroPid,                  // health support for process id 0
    NoPendingCheck,           // commit without a pending health check
    RequestIdMismatch,        // commit naming another request id
    InvalidEndpoint,          // empty, over 1024 characters, NUL/LF/CR, or not UTF-8
    InvalidExecutableDigest,  // not 64 lowercase hex digits
    InvalidPreviousRecord,    // another schema version, or a malformed digest
    BudgetSpent,              // "reserve" when the restart was already reserved
};

struct HealthSupport {
    std::string owner_epoch;
    std::uint32_t pid = 0;  // never 0
    friend bool operator==(const HealthSupport&, const HealthSupport&) = default;
};

struct HealthRequest {
    std::uint64_t version = 0;
    std::string owner_epoch;
    std::string request_id;
    std::uint64_t deadline_unix_millis = 0;
    friend bool operator==(const HealthRequest&, const HealthRequest&) = default;
};

struct HealthRepair {
    std::string request_id;
    std::uint64_t deadline_unix_millis = 0;
    friend bool operator==(const HealthRepair&, const HealthRepair&) = default;
};

// No value: "ignore".
using HealthCheckDecision = std::optional<HealthRepair>;

struct HealthResponse {
    std::string owner_epoch;
    std::string request_id;
    std::string endpoint;
    friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

// The support document for the application's process; pid 0 is refused.
std::expected<HealthSupport, OwnerArgumentError> health_check_support(std::string_view owner_epoch, std::uint32_t pid);

// The owner's one pending health check.
class HealthChannel {
public:
    // The owner epoch the requests must name.
    explicit HealthChannel(std::string owner_epoch) : owner_epoch_(std::move(owner_epoch)) {}

    // "repair" makes the request the pending check; any failing step (size
    // over 2048 bytes, owner epoch not a token, unreadable request, version
    // not 1, another epoch, request id not a lowercase version-4 UUID,
    // deadline not in (now, now + 5000] or not below 2^53, a check already
    // pending) gives "ignore" and changes nothing.
    HealthCheckDecision health_check(std::string_view request_json, std::uint64_t now_millis);

    // Clears the pending check with this id once the endpoint (1 to 1024
    // scalar values, none of them NUL, LF or CR) passes, and answers its
    // response, or none when now is at or past the deadline. On a refusal
    // the pending check stays as it was.
    std::expected<std::optional<HealthResponse>, OwnerArgumentError> commit(std::string_view request_id,
                                                                            std::string_view endpoint,
                                                                            std::uint64_t now_millis);

    // Drops the pending check when its id matches; otherwise nothing.
    void abort(std::string_view request_id) noexcept;

    const std::optional<HealthRequest>& pending() const noexcept { return pending_; }
    const std::string& owner_epoch() const noexcept { return owner_epoch_; }

private:
    std::string owner_epoch_;
    std::optional<HealthRequest> pending_;
};

enum class BootstrapRecoveryAction : std::uint8_t { Inspect, Reserve, Ready };  // "inspect", "reserve", "ready"

std::string_view word(BootstrapRecoveryAction value) noexcept;

struct BootstrapRecoveryBudget {
    std::uint8_t schema_version = 1;
    std::string executable_sha256;  // 64 lowercase hex digits
    bool attempted = false;         // the one restart was reserved
    friend bool operator==(const BootstrapRecoveryBudget&, const BootstrapRecoveryBudget&) = default;
};

struct BootstrapRecoveryTransition {
    BootstrapRecoveryBudget record;  // to be stored by the application
    CompanionBootstrapRecoveryStatus status = CompanionBootstrapRecoveryStatus::Restartable;
    friend bool operator==(const BootstrapRecoveryTransition&, const BootstrapRecoveryTransition&) = default;
};

// "inspect": "restartable", or "exhausted" once reserved, keeping the flag;
// "reserve": "restarting" with the flag set (refused when already set);
// "ready": "restartable" with the flag cleared. The record always carries
// schema version 1 and `executable_sha256`.
std::expected<BootstrapRecoveryTransition, OwnerArgumentError> bootstrap_recovery_budget(
    BootstrapRecoveryAction action, std::string_view executable_sha256,
    const std::optional<BootstrapRecoveryBudget>& previous);

// The stored record: an object (or an array of its values in the order
// "schemaVersion", "executableSHA256", "attempted") with exactly these keys,
// all required; "schemaVersion" an unsigned 8-bit integer.
const support::Decoder<BootstrapRecoveryBudget>& json_decoder(std::type_identity<BootstrapRecoveryBudget>);

nlohmann::json write_json(const HealthSupport& value);
nlohmann::json write_json(const HealthCheckDecision& value);
nlohmann::json write_json(const HealthResponse& value);
// {"response": the response, or null}.
nlohmann::json write_commit_result(const std::optional<HealthResponse>& response);
nlohmann::json write_json(const BootstrapRecoveryBudget& value);
nlohmann::json write_json(const BootstrapRecoveryTransition& value);

}  // namespace norvalis::domain::companion_control_v2_owner
