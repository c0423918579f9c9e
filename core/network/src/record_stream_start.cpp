#include "record_stream_start.hpp"

#include <algorithm>
#include <cassert>

#include "http_client.hpp"
#include "norvalis/support/clock.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::network::record_stream {

namespace contract = record_audio_streaming_contract;
using Kind = RecordStreamErrorKind;

namespace {

constexpr std::size_t kMaxAuthorizationText = 4'096;
constexpr std::size_t kMaxTitle = 512;

// Trimmed; an empty result counts as absent.
void trim_optional(std::optional<std::string>& text) {
    if (!text) return;
    const auto trimmed = support::trim_unicode_white_space(*text);
    if (trimmed.empty()) {
        text.reset();
    } else {
        *text = std::string(trimmed);
    }
}

}  // namespace

Result<TransportLimits> normalise_limits(TransportLimits limits) {
    if (limits.max_acknowledgement_bytes == 0 || limits.max_message_bytes == 0 || limits.max_buffered_bytes == 0 ||
        limits.max_buffered_frames == 0 || limits.request_timeout <= std::chrono::nanoseconds::zero()) {
        return std::unexpected(RecordStreamError::invalid_request("config"));
    }
    limits.max_batch_bytes = std::clamp(limits.max_batch_bytes, kMinBatchBytes, kMaxBatchBytes);
    limits.max_batch_frames = std::clamp<std::uint64_t>(limits.max_batch_frames, 1, kMaxBatchFrames);
    limits.max_decoded_batch_bytes = 8 * 1024 * 1024;
    return limits;
}

Result<ValidatedStart> validate_start_values(StartValues values, TransportLimits limits) {
    if (values.delivery_route == 0) return std::unexpected(RecordStreamError::invalid_request("delivery_route"));
    if (!is_idempotency_key(values.idempotency_key)) {
        return std::unexpected(RecordStreamError::invalid_request("idempotency_key"));
    }
    if (!is_recording_epoch(values.recording_epoch)) {
        return std::unexpected(RecordStreamError::invalid_request("recording_epoch"));
    }
    if (values.continuation_of_session_id && !is_session_id(*values.continuation_of_session_id)) {
        return std::unexpected(RecordStreamError::invalid_request("continuation_of_session_id"));
    }
    const bool has_session = values.existing_session_id.has_value();
    const bool has_meeting = values.existing_meeting_id.has_value();
    if (has_session != has_meeting || (has_session && (!is_session_id(*values.existing_session_id) ||
                                                       !is_safe_identifier(*values.existing_meeting_id)))) {
        return std::unexpected(RecordStreamError::invalid_request("existing_session"));
    }
    trim_optional(values.authorization_text);
    if (values.authorization_text && values.authorization_text->size() > kMaxAuthorizationText) {
        return std::unexpected(RecordStreamError::invalid_request("authorization_scope"));
    }
    if (!network::parse_account_scope(values.account_scope)) {
        return std::unexpected(RecordStreamError::invalid_request("authorization_scope"));
    }
    trim_optional(values.title);
    if (values.title && values.title->size() > kMaxTitle) {
        return std::unexpected(RecordStreamError::invalid_request("title"));
    }
    if (const auto& occurrence = values.calendar_occurrence;
        occurrence && (occurrence->event_id.empty() || occurrence->event_id.size() > 512 ||
                       occurrence->occurrence_start.empty() || occurrence->occurrence_start.size() > 64)) {
        return std::unexpected(RecordStreamError::invalid_request("calendar_occurrence"));
    }
    auto normalised = normalise_limits(limits);
    if (!normalised) return std::unexpected(normalised.error());
    return ValidatedStart{std::move(values), *normalised};
}

Result<void> check_start_answer(const AudioStreamStartResponse& answer, std::string_view recording_epoch) {
    const bool ok = answer.schema_version == contract::kSchemaVersion && answer.recording_epoch == recording_epoch &&
                    is_session_id(answer.session_id) && is_safe_identifier(answer.meeting_id) &&
                    answer.ingress_status == "ready" &&
                    std::ranges::find(answer.supported_frame_versions, 2u) != answer.supported_frame_versions.end() &&
                    choose_encoding(answer.supported_encodings).has_value();
    if (!ok) return std::unexpected(error_of(Kind::ProtocolViolation));
    return {};
}

Result<std::optional<std::string>> reduced_start_document(std::string_view document) {
    auto start = contract::read_document<contract::AudioStreamStartRequest>(document);
    if (!start || !start->client_info) return std::optional<std::string>{};
    start->client_info.reset();
    auto text = contract::document_text(*start);
    if (!text) return std::unexpected(error_of(Kind::Internal));
    return std::optional<std::string>(std::move(*text));
}

awaitable<Result<ServiceAnswer>> classify_start_response(const StartSettings& settings, const std::string& document,
                                                         const std::string& idempotency_key, CredentialSnapshot* used) {
    assert(settings.client && settings.credentials);
    const auto key = server_backoff::endpoint_key(settings.identity.account_scope, settings.endpoint.href());
    const bool asks_replay = settings.http_replay || document_asks_http_replay(document);
    unsigned attempt = 1;
    bool fresh_credential_requested = false;
    bool retried_after_401 = false;
    bool retried_for_authorization = false;
    std::optional<std::string> reduced;
    const auto cancelled = [&] { return settings.token.cancelled(); };

    for (;;) {
        if (auto clear = co_await wait_for_backoff(key, &settings.token); !clear) {
            co_return std::unexpected(clear.error());
        }
        if (cancelled()) co_return std::unexpected(error_of(Kind::Cancelled));
        auto credential = settings.credentials->credential(fresh_credential_requested);
        if (!credential) co_return std::unexpected(credential.error());
        if (cancelled()) co_return std::unexpected(error_of(Kind::Cancelled));
        if (auto checked = check_credential(*credential, settings.identity); !checked) {
            co_return std::unexpected(checked.error());
        }
        if (fresh_credential_requested &&
            !token_is_fresh(credential->expires_at_ms, support::system_clock().wall_ms())) {
            co_return std::unexpected(error_of(Kind::InvalidCredential));
        }
        const bool authorised = settings.credentials->authorises(
            settings.identity.account_id, settings.identity.account_scope, credential->credential_generation);
        if (cancelled()) co_return std::unexpected(error_of(Kind::Cancelled));
        if (server_backoff::remaining(key)) continue;
        if (!authorised) {
            if (!retried_for_authorization && attempt != 2) {
                retried_for_authorization = true;
                fresh_credential_requested = true;
                ++attempt;
                continue;
            }
            co_return std::unexpected(error_of(Kind::AuthorizationChanged));
        }

        PathRequest path_request{
            "POST", settings.endpoint, reduced ? *reduced : document, "application/json", idempotency_key, false};
        auto request = server_path_request(path_request, *credential);
        if (!request) co_return std::unexpected(request.error());
        if (asks_replay && !settings.credentials->upload_gate()) {
            wipe_sensitive(*request);
            co_return std::unexpected(error_of(Kind::UploadRefused));
        }
        auto answer = co_await send_and_read_answer(*settings.client, *request, key, settings.body_limit);
        wipe_sensitive(*request);
        if (!answer) co_return std::unexpected(answer.error());
        const auto status = answer->status;
        if (status == 201) {
            if (used) *used = std::move(*credential);
            co_return std::move(*answer);
        }
        if (status == 401 && !retried_after_401 && attempt <= 1) {
            retried_after_401 = true;
            fresh_credential_requested = true;
            ++attempt;
            continue;
        }
        if (const auto reason = forbidden_reason(status, answer->body)) {
            co_return std::unexpected(RecordStreamError::forbidden(*reason));
        }
        const auto detail = answer_detail(answer->body);
        if (status == 422 && detail == "stream_request_invalid" && !reduced) {
            auto smaller = reduced_start_document(document);
            if (!smaller) co_return std::unexpected(smaller.error());
            if (*smaller) {
                // The service may not know a member of our description: try once without it.
                reduced = std::move(**smaller);
                continue;
            }
        }
        if (asks_replay) {
            const bool refused_replay = (status == 400 && (detail == "stream_replay_not_admitted" ||
                                                           detail == "stream_replay_prefix_unavailable" ||
                                                           detail == "stream_replay_expired")) ||
                                        (status == 422 && detail == "stream_request_invalid");
            if (refused_replay) co_return std::unexpected(error_of(Kind::ReplayNotAdmitted));
            co_return std::unexpected(is_retryable_status(status, answer->retry_after_seconds));
        }
        co_return std::unexpected(classify_not_in_progress(status, answer->retry_after_seconds, answer->body));
    }
}

}  // namespace norvalis::network::record_stream
