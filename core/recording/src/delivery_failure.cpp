#include "delivery_failure.hpp"

#include <array>
#include <vector>

namespace norvalis::recording {

namespace {

using Stage = FailureStage;
using Kind = FailureKind;

constexpr auto& kStageNames = store::recording_stream::kFailureStageWords;
constexpr auto& kKindNames = store::recording_stream::kFailureCategoryWords;
static_assert(kStageNames.size() == kFailureStages && kKindNames.size() == kFailureKinds,
              "one word for every stage and kind");

// Record-stream client errors by position.
constexpr std::array<Kind, network::record_stream::kRecordStreamErrorKinds> kErrorKinds = {
    Kind::Request, Kind::Credential, Kind::Authority, Kind::Buffer,   Kind::Closed,   Kind::Offline,   Kind::Timeout,
    Kind::Tls,     Kind::Http,       Kind::Http,      Kind::Http,     Kind::Http,     Kind::Http,      Kind::Http,
    Kind::Http,    Kind::Protocol,   Kind::Protocol,  Kind::Response, Kind::Protocol, Kind::Cancelled, Kind::Internal};

struct BareWord {
    std::string_view word;
    Stage stage;
    Kind kind;
    std::uint16_t status;
    std::uint32_t attempt;
    bool permanent;
};

// The words other paths of the runtime store. Permanent ones block the
// recording until a recovery path acts; transient ones are retry markers.
constexpr std::array<BareWord, 16> kBareWords = {{
    {"terminal_stream_failure", Stage::Finalize, Kind::Unknown, 0, 0, false},
    {"finalization_retry_exhausted", Stage::Finalize, Kind::Unknown, 0, 4, false},
    {"missing_durable_audio", Stage::Recovery, Kind::Missing, 0, 0, true},
    {"audio_retention_expiring", Stage::Recovery, Kind::Missing, 0, 0, true},
    {"audio_retention_expired", Stage::Recovery, Kind::Missing, 0, 0, true},
    {"audio_key_missing", Stage::Recovery, Kind::KeyMissing, 0, 0, false},
    {"audio_decryption_failed", Stage::Recovery, Kind::Decrypt, 0, 0, false},
    {"journal_unavailable", Stage::Recovery, Kind::Internal, 0, 0, false},
    {"corrupt_audio", Stage::Recovery, Kind::Corrupt, 0, 0, true},
    {"unsafe_audio", Stage::Recovery, Kind::Unsafe, 0, 0, true},
    {"invalid_receipt", Stage::Receipt, Kind::Receipt, 0, 0, true},
    {"invalid_acknowledgment_cursor", Stage::Audio, Kind::Ack, 0, 0, true},
    {"processing_partial", Stage::Finalize, Kind::Response, 0, 0, true},
    {"processing_failed", Stage::Finalize, Kind::Response, 0, 0, true},
    {"processing_session_missing", Stage::Finalize, Kind::Http, 404, 0, true},
    {"processing_protocol_violation", Stage::Finalize, Kind::Protocol, 0, 0, true},
}};

DeliveryFailure make_failure(Stage stage, Kind kind, std::uint16_t status, std::uint32_t attempt, bool permanent) {
    return DeliveryFailure{status != 0, status, attempt, !permanent, stage, kind, permanent};
}

std::optional<DeliveryFailure> parse_bare_word(std::string_view text) {
    for (const BareWord& w : kBareWords) {
        if (w.word != text) continue;
        // The processing outcomes are the store's own words: only what it
        // recognises counts.
        if (text.starts_with("processing_") && !store::recording_stream::parse_recovery_failure(text))
            return std::nullopt;
        return make_failure(w.stage, w.kind, w.status, w.attempt, w.permanent);
    }
    return std::nullopt;
}

template <std::size_t N>
std::optional<std::uint8_t> index_of(const std::array<std::string_view, N>& names, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == word) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

// Decimal digits only, value not above `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view digits, std::uint32_t max) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<std::uint16_t> parse_status(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    auto value = parse_decimal(field, 65535);
    if (!value || (*value != 0 && (*value < 100 || *value > 599))) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

bool stays_permanent(Stage stage, Kind kind, std::uint16_t status) noexcept {
    switch (kind) {
        case Kind::Protocol:
        case Kind::Missing:
        case Kind::Corrupt:
        case Kind::Unsafe:
        case Kind::Receipt:
        case Kind::Ack: return true;
        default: break;
    }
    return (stage == Stage::Create && status == 409) ||
           (stage == Stage::Resume && kind == Kind::Http && status == 404) || stage == Stage::Upload ||
           (stage == Stage::Recovery && kind == Kind::Internal);
}

}  // namespace

std::string_view delivery_failure_stage_name(std::uint8_t stage) noexcept {
    return stage < kStageNames.size() ? kStageNames[stage] : std::string_view{};
}

std::string_view delivery_error_kind_name(std::uint8_t kind) noexcept {
    return kind < kKindNames.size() ? kKindNames[kind] : std::string_view{};
}

std::string encode_delivery_failure_code(const DeliveryFailure& failure, bool permanent) {
    std::string code = "v1:";
    code += permanent ? "p" : "t";
    code += ':';
    code += delivery_failure_stage_name(static_cast<std::uint8_t>(failure.stage));
    code += ':';
    code += delivery_error_kind_name(static_cast<std::uint8_t>(failure.kind));
    code += ':';
    code += std::to_string(failure.has_status ? failure.status : 0);
    code += ':';
    code += std::to_string(failure.attempt);
    return code;
}

std::optional<DeliveryFailure> parse_delivery_failure_code(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (fields.front() != "v1") return parse_bare_word(text);
    if (fields.size() != 6) return std::nullopt;
    const std::string_view letter = fields[1];
    if (letter != "p" && letter != "t" && letter != "x") return std::nullopt;
    const auto stage = index_of(kStageNames, fields[2]);
    const auto kind = index_of(kKindNames, fields[3]);
    const auto status = parse_status(fields[4]);
    const auto attempt = parse_decimal(fields[5], 9999);
    if (!stage || !kind || !status || !attempt) return std::nullopt;
    const auto s = static_cast<Stage>(*stage);
    const auto k = static_cast<Kind>(*kind);
    const bool permanent = letter == "p" && stays_permanent(s, k, *status);
    return make_failure(s, k, *status, *attempt, permanent);
}

std::optional<DeliveryFailure> classify_delivery_failure(const store::recording_stream::RecordingStreamState& record,
                                                         std::string_view text) {
    auto failure = parse_delivery_failure_code(text);
    if (failure && record.upload_recovery_attempted &&
        record.delivery_phase == store::recording_stream::DeliveryPhase::Blocked) {
        failure->permanent = true;
        failure->retryable = false;
    }
    return failure;
}

FailureKind delivery_error_kind_of(const network::record_stream::RecordStreamError& error) noexcept {
    return kErrorKinds[error.code()];
}

DeliveryFailure delivery_failure_from_error(FailureStage stage, const network::record_stream::RecordStreamError& error,
                                            std::uint32_t attempt, bool permanent) noexcept {
    return make_failure(stage, delivery_error_kind_of(error), error.recorded_status().value_or(0), attempt, permanent);
}

FailureStage failed_step_stage(std::uint8_t step, std::uint8_t sub_step) noexcept {
    if (step == 9 && sub_step <= 2) return static_cast<Stage>(static_cast<std::uint8_t>(Stage::Upload) + sub_step);
    if (step == 11) return Stage::Finalize;
    if (step == 15) return Stage::Resume;
    if (step == 16) return Stage::Audio;
    return Stage::Create;
}

}  // namespace norvalis::recording
