#include "record_stream_sessions.hpp"

#include <cassert>

#include "http_client.hpp"
#include "norvalis/support/clock.hpp"
#include "record_stream_start.hpp"
#include "runtime.hpp"

#ifndef NORVALIS_HOSTED_ORIGIN
#error "NORVALIS_HOSTED_ORIGIN must name the hosted origin"
#endif

namespace norvalis::network::record_stream {

namespace contract = record_audio_streaming_contract;
using Kind = RecordStreamErrorKind;

namespace {

bool all_zero(const AudioStreamCursors& c) noexcept {
    return c.microphone.next_sequence == 0 && c.microphone.sample_cursor == 0 && c.system.next_sequence == 0 &&
           c.system.sample_cursor == 0;
}

bool any_above(const AudioStreamCursors& h, const AudioStreamCursors& e) noexcept {
    return h.microphone.next_sequence > e.microphone.next_sequence ||
           h.microphone.sample_cursor > e.microphone.sample_cursor || h.system.next_sequence > e.system.next_sequence ||
           h.system.sample_cursor > e.system.sample_cursor;
}

Result<void> check_entry(const SessionReference& reference, std::chrono::nanoseconds limit) {
    if (limit <= std::chrono::nanoseconds::zero() || !is_session_id(reference.session_id) ||
        !is_safe_identifier(reference.meeting_id)) {
        return std::unexpected(RecordStreamError::invalid_request("recovery_identity"));
    }
    if (!is_recording_epoch(reference.recording_epoch)) {
        return std::unexpected(RecordStreamError::invalid_request("recording_epoch"));
    }
    if (!reference.credentials) return std::unexpected(error_of(Kind::Internal));
    return {};
}

// What both operations prepare on the runtime: the endpoint and the client.
struct Prepared {
    WebUrl endpoint;
    network::HttpClient client;
};

Result<Prepared> prepare(const SessionReference& reference, const network::EnvironmentLookup& lookup) {
    auto endpoint = parse_endpoint(reference.endpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto limits = normalise_limits(TransportLimits{});
    if (!limits) return std::unexpected(limits.error());
    auto client = network::build_http_client(network::TlsConversation::record_stream, limits->request_timeout,
                                             limits->request_timeout, lookup);
    if (!client) {
        return std::unexpected(
            error_of(client.error() == network::HttpClientBuildError::TlsConfiguration ? Kind::Tls : Kind::Internal));
    }
    return Prepared{std::move(*endpoint), std::move(*client)};
}

ExpectedSession expected_of(const SessionReference& reference) {
    return {reference.session_id, reference.meeting_id, reference.recording_epoch};
}

awaitable<Result<AudioStreamHeadResponse>> inspect_task(SessionReference reference, InspectMode mode,
                                                        network::EnvironmentLookup lookup) {
    auto prepared = prepare(reference, lookup);
    if (!prepared) co_return std::unexpected(prepared.error());
    const bool file_mode = mode != InspectMode::Live;
    const HeadRead flags{
        .file_mode = file_mode,
        .exempt_ready = false,
        .omit_verify_processing = mode == InspectMode::VerifiedComplete || mode == InspectMode::Verified};
    const ExpectedSession expected = expected_of(reference);
    auto read = co_await verify_head(prepared->endpoint, expected, prepared->client, *reference.credentials,
                                     reference.identity, flags);
    if (!read) co_return std::unexpected(read.error());
    const auto& head = read->head;
    if ((head.ingress_status != "ending" && head.ingress_status != "completed") ||
        head.cursors != reference.expected_cursors) {
        co_return std::unexpected(error_of(Kind::ProtocolViolation));
    }
    if (mode == InspectMode::VerifiedComplete &&
        head.processing_status == contract::AudioStreamHeadProcessingStatus::Complete) {
        const auto& target = head.end_target;
        if (!target || target->recording_epoch != reference.recording_epoch ||
            target->cursors != reference.expected_cursors ||
            target->target_next_segment_index != head.next_segment_index) {
            co_return std::unexpected(error_of(Kind::ProtocolViolation));
        }
    }
    co_return std::move(read->head);
}

Result<void> check_end_answer(const AudioStreamEndResponse& answer, const SessionReference& reference) {
    const auto& expected = reference.expected_cursors;
    const bool ok = answer.schema_version == contract::kSchemaVersion && answer.session_id == reference.session_id &&
                    answer.meeting_id == reference.meeting_id && answer.recording_epoch == reference.recording_epoch &&
                    answer.cursors == expected && (!answer.target_cursors || *answer.target_cursors == expected) &&
                    (!answer.durable_cursors || *answer.durable_cursors == expected);
    if (!ok) return std::unexpected(error_of(Kind::ProtocolViolation));
    return {};
}

awaitable<Result<EndOutcome>> end_task(SessionReference reference, network::EnvironmentLookup lookup) {
    auto prepared = prepare(reference, lookup);
    if (!prepared) co_return std::unexpected(prepared.error());
    auto end_url =
        join_server_path(prepared->endpoint, session_base_path(prepared->endpoint, reference.session_id) + "/end");
    if (!end_url) co_return std::unexpected(end_url.error());

    const HeadRead flags{.file_mode = true, .exempt_ready = true, .omit_verify_processing = false};
    const ExpectedSession expected = expected_of(reference);
    auto read = co_await verify_head(prepared->endpoint, expected, prepared->client, *reference.credentials,
                                     reference.identity, flags);
    if (!read) co_return std::unexpected(read.error());
    const auto& head = read->head;

    const bool gate = reference.credentials->upload_gate();
    // A "ready" session is closed early only when its audio can no longer be
    // delivered by us (gate closed) and the caller still has time.
    const bool closable_now =
        !gate && reference.overall_deadline_ms && support::system_clock().wall_ms() < *reference.overall_deadline_ms;
    const auto& h = head.cursors;
    const auto& e = reference.expected_cursors;
    const auto& status = head.ingress_status;
    if (status == "completed" && all_zero(h) && head.next_segment_index == 0 && !head.end_target) {
        co_return EndOutcome{NothingToEnd{}};
    }
    if (status == "ending" && h != e) co_return std::unexpected(error_of(Kind::SessionClosed));
    if (status == "completed" && h != e) {
        if (any_above(h, e)) co_return std::unexpected(error_of(Kind::ProtocolViolation));
        const auto& target = head.end_target;
        if (target && target->recording_epoch == reference.recording_epoch && target->cursors == h &&
            target->target_next_segment_index == head.next_segment_index) {
            co_return EndOutcome{AlreadyCompleted{*target}};
        }
        co_return std::unexpected(error_of(Kind::ProtocolViolation));
    }
    if (status == "ready" && !(closable_now && h == e && !all_zero(h))) co_return EndOutcome{NothingToEnd{}};

    auto document = end_document_from_head(head, reference);
    if (!document) co_return std::unexpected(document.error());
    auto body = contract::document_text(*document);
    if (!body) co_return std::unexpected(error_of(Kind::Internal));

    const LoopSettings settings{.method = "POST",
                                .url = *end_url,
                                .body = std::move(*body),
                                .idempotency_key = std::nullopt,
                                .file_mode = false,
                                .client = &prepared->client,
                                .credentials = reference.credentials,
                                .identity = reference.identity,
                                .key = server_backoff::endpoint_key(reference.identity.account_scope, end_url->href()),
                                .body_limit = 65'536};
    auto loop = co_await request_loop(settings);
    if (!loop) co_return std::unexpected(loop.error());
    const ServiceAnswer& answer = loop->answer;
    if (answer.status == 200 || answer.status == 202) {
        auto ended = contract::read_document<AudioStreamEndResponse>(answer.body);
        if (!ended) co_return std::unexpected(error_of(Kind::InvalidResponse));
        if (auto checked = check_end_answer(*ended, reference); !checked) co_return std::unexpected(checked.error());
        co_return EndOutcome{EndedSession{std::move(*ended)}};
    }
    if (answer.status == 409) co_return std::unexpected(error_of(Kind::Conflict));
    co_return std::unexpected(classify_head_failure(answer.status, answer.retry_after_seconds, answer.body));
}

}  // namespace

std::string_view hosted_origin() noexcept { return NORVALIS_HOSTED_ORIGIN; }

std::string hosted_sessions_endpoint() { return std::string(hosted_origin()) + std::string(kSessionsPath); }

Result<AudioStreamEndRequest> end_document_from_head(const AudioStreamHeadResponse& head,
                                                     const SessionReference& reference) {
    const auto violation = std::unexpected(error_of(Kind::ProtocolViolation));
    const auto& h = head.cursors;
    const auto& e = reference.expected_cursors;
    const bool endable = (head.ingress_status == "ready" && !head.end_target && !all_zero(h)) ||
                         head.ingress_status == "ending" || head.ingress_status == "completed";
    if (!endable || h != e) return violation;
    AudioStreamEndRequest document;
    document.recording_ended_at = reference.recording_ended_at;
    if (const auto& target = head.end_target) {
        document.recording_epoch = target->recording_epoch;
        document.cursors = target->cursors;
        document.target_next_segment_index = target->target_next_segment_index;
    } else {
        document.recording_epoch = reference.recording_epoch;
        document.cursors = h;
        document.target_next_segment_index = head.next_segment_index;
    }
    if (document.recording_epoch != reference.recording_epoch || document.cursors != e ||
        (document.target_next_segment_index && *document.target_next_segment_index != head.next_segment_index)) {
        return violation;
    }
    return document;
}

Result<AudioStreamHeadResponse> inspect_session(const SessionReference& reference, InspectMode mode,
                                                std::chrono::nanoseconds limit,
                                                const network::EnvironmentLookup& lookup) {
    if (auto entry = check_entry(reference, limit); !entry) return std::unexpected(entry.error());
    return network::run_with_limit<AudioStreamHeadResponse>(
        limit, [reference, mode, lookup]() { return inspect_task(reference, mode, lookup); });
}

Result<EndOutcome> end_session(const SessionReference& reference, std::chrono::nanoseconds limit,
                               const network::EnvironmentLookup& lookup) {
    if (auto entry = check_entry(reference, limit); !entry) return std::unexpected(entry.error());
    return network::run_with_limit<EndOutcome>(limit, [reference, lookup]() { return end_task(reference, lookup); });
}

std::expected<AudioStreamHeadResponse, RecordStreamError> inspect_session(const SessionReference& reference,
                                                                          InspectMode mode,
                                                                          std::chrono::nanoseconds limit) {
    return inspect_session(reference, mode, limit, &network::process_environment);
}

std::expected<EndOutcome, RecordStreamError> end_session(const SessionReference& reference,
                                                         std::chrono::nanoseconds limit) {
    return end_session(reference, limit, &network::process_environment);
}

}  // namespace norvalis::network::record_stream
