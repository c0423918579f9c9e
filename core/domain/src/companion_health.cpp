#include "norvalis/domain/companion_health.hpp"

#include "companion_json.hpp"
#include "norvalis/domain/companion_document.hpp"
#include "norvalis/support/hex.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::domain::companion_control_v2_owner {

namespace {

using companion_control_v2_session::is_token;
using companion_control_v2_session::kMaxSafeInteger;
using support::RecordDecoder;

constexpr auto kActions =
    companion_json::words<BootstrapRecoveryAction>("BootstrapRecoveryAction", "inspect", "reserve", "ready");

constexpr bool is_lower_hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx, lowercase.
bool is_lowercase_uuid_v4(std::string_view text) noexcept {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (i == 14) {
            if (c != '4') return false;
        } else if (i == 19) {
            if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        } else if (!is_lower_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

// 1 to 1024 Unicode scalar values, none of them NUL, LF or CR.
bool endpoint_acceptable(std::string_view endpoint) {
    if (!support::is_valid_utf8(endpoint)) return false;
    std::size_t characters = 0;
    for (const char c : endpoint) {
        if (c == '\0' || c == '\n' || c == '\r') return false;
        // Every scalar value has exactly one byte that is not a continuation byte.
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++characters;
    }
    return characters >= 1 && characters <= kMaxHealthEndpointCharacters;
}

const support::Decoder<HealthRequest>& health_request_decoder() {
    using T = HealthRequest;
    static const auto decoder = companion_json::object_only(RecordDecoder<T>("HealthRequest")
                                                                .field("version", &T::version)
                                                                .field("ownerEpoch", &T::owner_epoch)
                                                                .field("requestId", &T::request_id)
                                                                .field("deadlineUnixMillis", &T::deadline_unix_millis));
    return decoder;
}

}  // namespace

std::expected<HealthSupport, OwnerArgumentError> health_check_support(std::string_view owner_epoch, std::uint32_t pid) {
    if (pid == 0) return std::unexpected(OwnerArgumentError::ZeroPid);
    return HealthSupport{std::string(owner_epoch), pid};
}

HealthCheckDecision HealthChannel::health_check(std::string_view request_json, std::uint64_t now_millis) {
    if (request_json.size() > kMaxHealthRequestBytes) return std::nullopt;
    if (!is_token(owner_epoch_)) return std::nullopt;
    auto request = support::decode_json(request_json, health_request_decoder());
    if (!request) return std::nullopt;
    if (request->version != 1) return std::nullopt;
    if (request->owner_epoch != owner_epoch_) return std::nullopt;
    if (!is_lowercase_uuid_v4(request->request_id)) return std::nullopt;
    const std::uint64_t deadline = request->deadline_unix_millis;
    if (deadline > kMaxSafeInteger || deadline <= now_millis || deadline - now_millis > kMaxHealthDeadlineAheadMillis) {
        return std::nullopt;
    }
    if (pending_) return std::nullopt;
    HealthRepair repair{request->request_id, deadline};
    pending_ = std::move(*request);
    return repair;
}

std::expected<std::optional<HealthResponse>, OwnerArgumentError> HealthChannel::commit(std::string_view request_id,
                                                                                       std::string_view endpoint,
                                                                                       std::uint64_t now_millis) {
    if (!pending_) return std::unexpected(OwnerArgumentError::NoPendingCheck);
    if (pending_->request_id != request_id) return std::unexpected(OwnerArgumentError::RequestIdMismatch);
    if (!endpoint_acceptable(endpoint)) return std::unexpected(OwnerArgumentError::InvalidEndpoint);
    HealthRequest taken = std::move(*pending_);
    pending_.reset();
    if (now_millis >= taken.deadline_unix_millis) return std::optional<HealthResponse>();
    return HealthResponse{std::move(taken.owner_epoch), std::move(taken.request_id), std::string(endpoint)};
}

void HealthChannel::abort(std::string_view request_id) noexcept {
    if (pending_ && pending_->request_id == request_id) pending_.reset();
}

std::string_view word(BootstrapRecoveryAction value) noexcept { return kActions.word(value); }

std::expected<BootstrapRecoveryTransition, OwnerArgumentError> bootstrap_recovery_budget(
    BootstrapRecoveryAction action, std::string_view executable_sha256,
    const std::optional<BootstrapRecoveryBudget>& previous) {
    if (!support::is_lower_hex(executable_sha256, 64)) {
        return std::unexpected(OwnerArgumentError::InvalidExecutableDigest);
    }
    if (previous && (previous->schema_version != 1 || !support::is_lower_hex(previous->executable_sha256, 64))) {
        return std::unexpected(OwnerArgumentError::InvalidPreviousRecord);
    }
    const bool attempted = previous && previous->attempted;
    BootstrapRecoveryTransition out;
    out.record.schema_version = 1;
    out.record.executable_sha256 = std::string(executable_sha256);
    switch (action) {
        case BootstrapRecoveryAction::Inspect:
            out.record.attempted = attempted;
            out.status =
                attempted ? CompanionBootstrapRecoveryStatus::Exhausted : CompanionBootstrapRecoveryStatus::Restartable;
            break;
        case BootstrapRecoveryAction::Reserve:
            if (attempted) return std::unexpected(OwnerArgumentError::BudgetSpent);
            out.record.attempted = true;
            out.status = CompanionBootstrapRecoveryStatus::Restarting;
            break;
        case BootstrapRecoveryAction::Ready:
            out.record.attempted = false;
            out.status = CompanionBootstrapRecoveryStatus::Restartable;
            break;
    }
    return out;
}

const support::Decoder<BootstrapRecoveryBudget>& json_decoder(std::type_identity<BootstrapRecoveryBudget>) {
    using T = BootstrapRecoveryBudget;
    static const support::Decoder<T> decoder = RecordDecoder<T>("BootstrapRecoveryBudget")
                                                   .field("schemaVersion", &T::schema_version)
                                                   .field("executableSHA256", &T::executable_sha256)
                                                   .field("attempted", &T::attempted);
    return decoder;
}

nlohmann::json write_json(const HealthSupport& value) {
    return {{"version", 1}, {"ownerEpoch", value.owner_epoch}, {"pid", value.pid}};
}

nlohmann::json write_json(const HealthCheckDecision& value) {
    if (!value) return {{"decision", "ignore"}};
    return {
        {"decision", "repair"}, {"requestId", value->request_id}, {"deadlineUnixMillis", value->deadline_unix_millis}};
}

nlohmann::json write_json(const HealthResponse& value) {
    return {{"version", 1},
            {"ownerEpoch", value.owner_epoch},
            {"requestId", value.request_id},
            {"endpoint", value.endpoint}};
}

nlohmann::json write_commit_result(const std::optional<HealthResponse>& response) {
    return {{"response", response ? write_json(*response) : nlohmann::json(nullptr)}};
}

nlohmann::json write_json(const BootstrapRecoveryBudget& value) {
    return {{"schemaVersion", value.schema_version},
            {"executableSHA256", value.executable_sha256},
            {"attempted", value.attempted}};
}

nlohmann::json write_json(const BootstrapRecoveryTransition& value) {
    return {{"record", write_json(value.record)},
            {"status", std::string(companion_control_v2_session::word(value.status))}};
}

}  // namespace norvalis::domain::companion_control_v2_owner
