#include "delivery_failures.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "norvalis/support/hash.hpp"
#include "runtime_rules.hpp"

namespace norvalis::recording {

namespace {

using network::record_stream::RecordStreamError;
using network::record_stream::RecordStreamErrorKind;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using Kind = FailureKind;
using Stage = FailureStage;

constexpr std::array<std::string_view, 13> kDetailNames = {"Unknown",
                                                           "CompletedStreamConflict",
                                                           "EndIntentConflict",
                                                           "KnownSessionNotFound",
                                                           "RecordFeatureDisabled",
                                                           "PaidPlanRequired",
                                                           "QuorumVerificationRequired",
                                                           "ViewAsAccessDenied",
                                                           "WorkspaceBoundaryDenied",
                                                           "ProcessingPartial",
                                                           "ProcessingFailed",
                                                           "ProcessingSessionMissing",
                                                           "ProcessingProtocolViolation"};

bool has_full_identity(const RecordingStreamState& state) {
    return state.hosted_account_id && state.hosted_scope_fingerprint && state.hosted_account_generation;
}

DeliveryFailure failure_of(Stage stage, Kind kind, std::optional<std::uint16_t> status, std::uint32_t attempt,
                           bool permanent) {
    return DeliveryFailure{status.has_value(), status.value_or(0), attempt, !permanent, stage, kind, permanent};
}

std::string code_of(Stage stage, Kind kind, std::optional<std::uint16_t> status, std::uint32_t attempt,
                    bool permanent) {
    return encode_delivery_failure_code(failure_of(stage, kind, status, attempt, permanent), permanent);
}

// Cancels the live session, keeping what its connection measured.
void drop_session(DeliveryState& delivery) {
    if (!delivery.live_session) return;
    delivery.connection_metrics = delivery.live_session->connection_metrics();
    delivery.live_session->cancel_session();
    delivery.live_session.reset();
}

// Saves `next` and makes it the delivery's state.
std::expected<RecordingStreamState, RuntimeError> save(RuntimeCore& core, DeliveryState& delivery,
                                                       RecordingStreamState next) {
    if (auto saved = store::recording_stream::save_recording_stream(*core.store, next); !saved) {
        return std::unexpected(RuntimeError::store(saved.error()));
    }
    delivery.state = std::move(next);
    return delivery.state;
}

// How a journal failure is filed: by its reason's number.
Kind journal_failure_kind(const journal::JournalError& error) {
    switch (static_cast<std::uint8_t>(error.kind)) {
        case 2:
        case 3: return Kind::Corrupt;
        case 4: return Kind::Unsafe;
        case 5: return Kind::Missing;
        default: return Kind::Internal;
    }
}

std::optional<network::record_stream::ConnectionMetricsReport> current_metrics(const DeliveryState& delivery) {
    if (delivery.live_session) return delivery.live_session->connection_metrics();
    return delivery.connection_metrics;
}

bool same_failure(const KeptStreamFailure& a, const KeptStreamFailure& b) {
    const DeliveryFailure& fa = a.record.failure;
    const DeliveryFailure& fb = b.record.failure;
    return a.hosted_account_id == b.hosted_account_id && a.hosted_scope_fingerprint == b.hosted_scope_fingerprint &&
           a.record.recording_id == b.record.recording_id && fa.stage == fb.stage && fa.kind == fb.kind &&
           fa.has_status == fb.has_status && fa.status == fb.status && fa.retryable == fb.retryable &&
           a.record.detail == b.record.detail;
}

bool code_is(const std::optional<DeliveryFailure>& failure, Stage stage, Kind kind, std::optional<std::uint16_t> status,
             std::uint32_t attempt) {
    return failure && failure->stage == stage && failure->kind == kind && failure->has_status == status.has_value() &&
           (!status || failure->status == *status) && failure->attempt == attempt;
}

}  // namespace

// --- The failure log

std::string_view stream_failure_detail_name(StreamFailureDetail detail) noexcept {
    const auto index = static_cast<std::size_t>(detail);
    return index < kDetailNames.size() ? kDetailNames[index] : kDetailNames[0];
}

StreamFailureDetail stream_failure_detail_of(const RecordStreamError& error) noexcept {
    switch (error.kind()) {
        case RecordStreamErrorKind::Forbidden:
            return static_cast<StreamFailureDetail>(
                static_cast<std::uint8_t>(StreamFailureDetail::RecordFeatureDisabled) +
                std::min<std::uint8_t>(error.forbidden_reason().value_or(0), 4));
        case RecordStreamErrorKind::SessionNotFound: return StreamFailureDetail::KnownSessionNotFound;
        case RecordStreamErrorKind::NotInProgress: return StreamFailureDetail::CompletedStreamConflict;
        case RecordStreamErrorKind::Conflict: return StreamFailureDetail::EndIntentConflict;
        default: return StreamFailureDetail::Unknown;
    }
}

void StreamFailureLog::keep(KeptStreamFailure failure) {
    std::lock_guard lock(mutex_);
    for (KeptStreamFailure& kept : kept_) {
        if (!same_failure(kept, failure)) continue;
        const std::uint64_t count = kept.record.occurrences;
        failure.record.occurrences = count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
        kept = std::move(failure);
        return;
    }
    if (kept_.size() >= kKeptStreamFailures) kept_.pop_front();
    kept_.push_back(std::move(failure));
}

std::vector<KeptStreamFailure> StreamFailureLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return {kept_.begin(), kept_.end()};
}

// --- Tables and reading a stream state

std::optional<std::uint16_t> stream_error_failure_status(const RecordStreamError& error) noexcept {
    return error.recorded_status();
}

FailureStage failure_stage_for(const RecordingStreamState& state) {
    if (awaits_upload_retry(state)) return Stage::Upload;
    switch (state.delivery_phase) {
        case DeliveryPhase::WaitingForAuth: return Stage::Create;
        case DeliveryPhase::CreatingStream: return state.meeting_id ? Stage::Resume : Stage::Create;
        case DeliveryPhase::Finalizing:
        case DeliveryPhase::Blocked: return Stage::Finalize;
        case DeliveryPhase::Streaming:
        case DeliveryPhase::Delivered: return Stage::Audio;
    }
    return Stage::Audio;
}

FinalizationAttempt finalization_attempt(const std::optional<std::string>& text) {
    if (!text) return {};
    const std::string_view value = *text;
    if (value.starts_with(kFinalizationAttemptPrefix)) {
        const std::string_view digits = value.substr(kFinalizationAttemptPrefix.size());
        std::uint64_t n = 0;
        bool valid = !digits.empty();
        for (const char c : digits) {
            if (c < '0' || c > '9' || n > std::numeric_limits<std::uint32_t>::max() / 10) {
                valid = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (valid && n <= std::numeric_limits<std::uint32_t>::max()) {
            return {true, static_cast<std::uint32_t>(n)};
        }
    }
    const auto parsed = parse_delivery_failure_code(value);
    if (parsed && parsed->attempt != 0) return {true, parsed->attempt};
    return {};
}

// --- Changing a stream state

std::expected<RecordingStreamState, RuntimeError> block_stream(RuntimeCore& core, std::string_view recording_id,
                                                               std::string_view code, std::uint64_t now_ms) {
    DeliveryState* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
    drop_session(*delivery);
    RecordingStreamState next = delivery->state;
    next.delivery_phase = DeliveryPhase::Blocked;
    next.recovery_failure = std::string(code);
    next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
    auto saved = save(core, *delivery, std::move(next));
    if (saved) delivery->retry_request.reset();
    return saved;
}

std::expected<RecordingStreamState, RuntimeError> set_recovery_failure(RuntimeCore& core, std::string_view recording_id,
                                                                       std::string_view code, std::uint64_t now_ms) {
    DeliveryState* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
    if (delivery->state.recovery_failure == code) return delivery->state;
    RecordingStreamState next = delivery->state;
    next.recovery_failure = std::string(code);
    next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
    return save(core, *delivery, std::move(next));
}

std::expected<RecordingStreamState, RuntimeError> schedule_stream_retry(RuntimeCore& core,
                                                                        std::string_view recording_id,
                                                                        std::string_view code, std::uint64_t now_ms) {
    DeliveryState* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr || delivery->retry_request || delivery->state.journal_durable_bytes == 0 ||
        !delivery->state.meeting_id || delivery->state.terminal_receipt_json) {
        return std::unexpected(RuntimeError::not_active());
    }
    drop_session(*delivery);
    const RecordingStreamState& state = delivery->state;
    delivery->resume_cursors = {{state.microphone.next_sequence, state.microphone.sample_cursor},
                                {state.system.next_sequence, state.system.sample_cursor}};
    // Without a journal writer there is nothing to read from yet: delivery
    // starts at the beginning once there is.
    delivery->journal_read_offset = 0;
    if (delivery->journal) {
        auto offset = delivery->journal->locate_lane_offsets(delivery->resume_cursors.microphone,
                                                             delivery->resume_cursors.system);
        if (!offset) return std::unexpected(RuntimeError::journal(offset.error()));
        delivery->journal_read_offset = *offset;
    }
    RecordingStreamState next = state;
    next.delivery_phase = capture_stopped(state) ? DeliveryPhase::Finalizing : DeliveryPhase::Blocked;
    next.recovery_failure = std::string(code);
    next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
    return save(core, *delivery, std::move(next));
}

std::expected<RecordingStreamState, RuntimeError> block_ingest_failure(RuntimeCore& core, std::string_view recording_id,
                                                                       std::uint64_t now_ms) {
    DeliveryState* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
    if (delivery->state.delivery_phase == DeliveryPhase::Blocked &&
        delivery->state.recovery_failure == kIngestFailureCode) {
        return delivery->state;
    }
    auto blocked = block_stream(core, recording_id, kIngestFailureCode, now_ms);
    if (!blocked && blocked.error().is(RuntimeErrorKind::Store)) {
        delivery->state.delivery_phase = DeliveryPhase::Blocked;
        delivery->state.recovery_failure = std::string(kIngestFailureCode);
        delivery->state.updated_at_ms = std::max(delivery->state.updated_at_ms, now_ms);
        delivery->retry_request.reset();
    }
    return blocked;
}

// --- Recording and logging

std::string stream_failure_line(const DeliveryFailure& failure, StreamFailureDetail detail) {
    std::string line = "velmora-norvalis-recording:stream-failure:stage=";
    line += delivery_failure_stage_name(static_cast<std::uint8_t>(failure.stage));
    line += ":category=";
    line += delivery_error_kind_name(static_cast<std::uint8_t>(failure.kind));
    line += ":status=" + std::to_string(failure.has_status ? failure.status : 0);
    line += ":attempt=" + std::to_string(failure.attempt);
    line += failure.permanent ? ":outcome=permanent" : ":outcome=retry_scheduled";
    line += ":detail=";
    line += stream_failure_detail_name(detail);
    return line;
}

void log_stream_failure(RecordingRuntime& runtime, CaptureSession* session, const RecordingStreamState& state,
                        std::string_view code,
                        const std::optional<network::record_stream::ConnectionMetricsReport>& metrics,
                        StreamFailureDetail detail) {
    const auto failure = classify_delivery_failure(state, code);
    if (!failure) return;

    std::optional<std::pair<std::string, std::string>> identity;
    if (state.hosted_account_id && state.hosted_scope_fingerprint) {
        identity.emplace(*state.hosted_account_id, *state.hosted_scope_fingerprint);
    } else if (!state.hosted_account_id && !state.hosted_scope_fingerprint && failure->stage == Stage::Create &&
               is_unbound_stream(state) && session != nullptr) {
        std::lock_guard lock(session->start_rejection_mutex);
        const auto& rejected = session->start_rejection_identity;
        if (rejected && rejected->recording_id == state.recording_id &&
            rejected->recording_epoch == state.recording_epoch) {
            identity.emplace(rejected->hosted_account_id, rejected->hosted_scope_fingerprint);
        }
    }
    if (identity) {
        StreamFailureRecord record;
        record.recording_id = public_recording_id(state.recording_id);
        record.recording_started_at = state.recording_started_at;
        record.failure = *failure;
        record.failure.permanent = false;
        record.origin = FailureOrigin::Observed;
        record.detail = detail;
        record.recording_stopped = capture_stopped(state);
        record.transport = metrics;
        runtime.delivery.stream_failures.keep(
            {std::move(identity->first), std::move(identity->second), std::move(record)});
    }
    // The outcome is what happened to the row: one blocked under a permanent
    // letter waits for a recovery path, also when its code alone reads as a
    // retry marker that a later recovery pass takes up.
    DeliveryFailure logged = *failure;
    logged.permanent = failure->permanent || (state.delivery_phase == DeliveryPhase::Blocked &&
                                              state.recovery_failure == code && code.starts_with("v1:p:"));
    const std::string line = stream_failure_line(logged, detail) + "\n";
    std::fputs(line.c_str(), stderr);
}

std::expected<RecordingStreamState, RuntimeError> record_delivery_failure(
    RecordingRuntime& runtime, std::string_view recording_id, const std::shared_ptr<CaptureSession>& session,
    std::string_view code, StreamFailureDetail detail) {
    for (;;) {
        std::expected<RecordingStreamState, RuntimeError> result = std::unexpected(RuntimeError::not_active());
        {
            std::lock_guard lock(runtime.runtime_mutex);
            const auto now_ms = wall_now_ms(runtime);
            result = session && ingress_failed(*session) ? block_ingest_failure(runtime.core, recording_id, now_ms)
                                                         : block_stream(runtime.core, recording_id, code, now_ms);
        }
        if (!result && session && result.error().is(RuntimeErrorKind::Store) && !runtime.closed) {
            stream_sleep(*session, kStepSpacing, runtime.closed);
            continue;
        }
        if (result) {
            const std::string saved_code = result->recovery_failure.value_or(std::string(code));
            log_stream_failure(runtime, session.get(), *result, saved_code, std::nullopt, detail);
        }
        return result;
    }
}

std::expected<RecordingStreamState, RuntimeError> fail_stream_with_error(RecordingRuntime& runtime,
                                                                         std::string_view recording_id,
                                                                         const std::shared_ptr<CaptureSession>& session,
                                                                         FailureStage stage,
                                                                         const RuntimeError& error) {
    Kind kind = Kind::Internal;
    std::optional<std::uint16_t> status;
    StreamFailureDetail detail = StreamFailureDetail::Unknown;
    if (const RecordStreamError* stream = error.stream_error()) {
        if (stream->kind() == RecordStreamErrorKind::ReplayExpired) stage = Stage::Upload;
        kind = delivery_error_kind_of(*stream);
        status = stream_error_failure_status(*stream);
        detail = stream_failure_detail_of(*stream);
    } else if (const journal::JournalError* journal_error = error.journal_error()) {
        kind = journal_failure_kind(*journal_error);
    }
    std::uint32_t attempt = 0;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        const RecordingStreamState* state = runtime.core.find_stream_state(recording_id);
        if (state != nullptr && state->upload_as_new_meeting) {
            attempt = finalization_attempt(state->recovery_failure).attempt;
        }
    }
    return record_delivery_failure(runtime, recording_id, session, code_of(stage, kind, status, attempt, true), detail);
}

std::expected<RecordingStreamState, RuntimeError> fail_stream_with_category(
    RecordingRuntime& runtime, std::string_view recording_id, const std::shared_ptr<CaptureSession>& session,
    FailureStage stage, FailureKind category, StreamFailureDetail detail, std::optional<std::uint16_t> status,
    bool prefer_retry) {
    if (prefer_retry && !(session && ingress_failed(*session))) {
        const std::string code = code_of(Stage::Audio, category, status, 0, false);
        std::expected<RecordingStreamState, RuntimeError> scheduled = std::unexpected(RuntimeError::not_active());
        std::optional<network::record_stream::ConnectionMetricsReport> metrics;
        bool retried = false;
        {
            std::lock_guard lock(runtime.runtime_mutex);
            DeliveryState* delivery = find_delivery(runtime.core, recording_id);
            if (delivery != nullptr && !delivery->retry_request) {
                retried = true;
                const auto now_ms = wall_now_ms(runtime);
                scheduled = schedule_stream_retry(runtime.core, recording_id, code, now_ms);
                metrics = delivery->connection_metrics;
            }
        }
        if (retried) {
            if (scheduled) log_stream_failure(runtime, session.get(), *scheduled, code, metrics, detail);
            return scheduled;
        }
    }
    return record_delivery_failure(runtime, recording_id, session, code_of(stage, category, status, 0, true), detail);
}

// --- A record-stream error met while delivering

StreamFailureVerdict classify_stream_failure(const DeliveryState& delivery, const RecordStreamError& error) {
    const RecordingStreamState& state = delivery.state;
    const auto k = error.kind();
    const Stage stage = failure_stage_for(state);
    const std::uint32_t attempt = finalization_attempt(state.recovery_failure).attempt;
    const Kind kind = delivery_error_kind_of(error);
    const auto status = stream_error_failure_status(error);
    const bool gone = k == RecordStreamErrorKind::SessionNotFound || k == RecordStreamErrorKind::NotInProgress;
    const bool permanent = gone || (stage == Stage::Create && status == 409) ||
                           ((k == RecordStreamErrorKind::Conflict || k == RecordStreamErrorKind::ProtocolViolation) &&
                            capture_stopped(state));

    StreamFailureVerdict verdict;
    verdict.detail = stream_failure_detail_of(error);
    if (!permanent) {
        verdict.action = StreamFailureAction::Retry;
        verdict.code = code_of(stage, kind, status, attempt, false);
    } else if (state.meeting_id && state.stream_session_id && state.journal_durable_bytes > 0 &&
               !delivery.stopped_reconciled && !gone) {
        verdict.action = StreamFailureAction::Rewind;
        verdict.code = code_of(Stage::Audio, kind, status, 0, false);
    } else {
        verdict.action = StreamFailureAction::Block;
        verdict.code = code_of(stage, kind, status, attempt, true);
    }
    return verdict;
}

std::expected<StreamFailureAction, RuntimeError> handle_stream_failure(RecordingRuntime& runtime,
                                                                       std::string_view recording_id,
                                                                       const std::shared_ptr<CaptureSession>& session,
                                                                       const RecordStreamError& error) {
    StreamFailureVerdict verdict;
    std::expected<RecordingStreamState, RuntimeError> changed = std::unexpected(RuntimeError::not_active());
    std::optional<network::record_stream::ConnectionMetricsReport> metrics;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        DeliveryState* delivery = find_delivery(runtime.core, recording_id);
        if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
        verdict = classify_stream_failure(*delivery, error);
        if (verdict.action == StreamFailureAction::Block) {
            // Recorded below, with the lock released between attempts.
        } else {
            metrics = current_metrics(*delivery);
            const auto now_ms = wall_now_ms(runtime);
            changed = verdict.action == StreamFailureAction::Retry
                          ? set_recovery_failure(runtime.core, recording_id, verdict.code, now_ms)
                          : schedule_stream_retry(runtime.core, recording_id, verdict.code, now_ms);
        }
    }
    if (verdict.action == StreamFailureAction::Block) {
        changed = record_delivery_failure(runtime, recording_id, session, verdict.code, verdict.detail);
        if (!changed) return std::unexpected(changed.error());
        return verdict.action;
    }
    if (!changed) return std::unexpected(changed.error());
    log_stream_failure(runtime, session.get(), *changed, verdict.code, metrics, verdict.detail);
    return verdict.action;
}

// --- Retry delays

std::chrono::milliseconds jittered_delay(std::chrono::nanoseconds base, std::string_view recording_id,
                                         unsigned __int128 wall_ns) {
    const auto base_ms = std::chrono::duration_cast<std::chrono::milliseconds>(base).count();
    const std::uint64_t m = std::max<std::uint64_t>(base_ms < 0 ? 0 : static_cast<std::uint64_t>(base_ms), 1);
    const std::uint64_t half = m - m / 2;
    std::string input(recording_id);
    for (int i = 0; i < 16; ++i) input.push_back(static_cast<char>(static_cast<std::uint8_t>(wall_ns >> (8 * i))));
    const support::Sha256Digest digest = support::sha256(std::string_view(input));
    std::uint64_t h = 0;
    for (int i = 7; i >= 0; --i) h = (h << 8) | digest[static_cast<std::size_t>(i)];
    return std::chrono::milliseconds(half + h % (m - half + 1));
}

std::chrono::milliseconds jittered_delay(std::chrono::nanoseconds base, std::string_view recording_id) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return jittered_delay(base, recording_id, ns < 0 ? 0 : static_cast<unsigned __int128>(ns));
}

// --- Predicates

bool is_unbound_stream(const RecordingStreamState& state) {
    return !state.meeting_id && !state.stream_session_id && !state.hosted_account_id &&
           !state.hosted_scope_fingerprint && !state.hosted_account_generation && !state.upload_as_new_meeting &&
           !state.upload_recovery_attempted;
}

bool awaits_upload_retry(const RecordingStreamState& state) {
    if (state.delivery_phase == DeliveryPhase::Delivered || state.terminal_receipt_json ||
        state.journal_durable_bytes == 0 || !has_full_identity(state) || !state.recovery_failure) {
        return false;
    }
    const bool bound = state.meeting_id && state.stream_session_id;
    if (!bound && !(state.upload_as_new_meeting && state.upload_recovery_attempted)) return false;
    const auto code = parse_delivery_failure_code(*state.recovery_failure);
    return code && !code->permanent && code->stage == Stage::Upload;
}

std::optional<DeliveryFailure> blocked_failure_code(const RecordingStreamState& state) {
    if (!capture_stopped(state) || state.delivery_phase != DeliveryPhase::Blocked || state.journal_durable_bytes == 0 ||
        !state.recording_ended_at || state.terminal_receipt_json || !state.recovery_failure) {
        return std::nullopt;
    }
    auto code = classify_delivery_failure(state, *state.recovery_failure);
    if (!code || !code->permanent) return std::nullopt;
    return code;
}

std::optional<DeliveryFailure> bound_blocked_failure_code(const RecordingStreamState& state) {
    if (!has_full_identity(state) || !state.meeting_id || !state.stream_session_id) return std::nullopt;
    return blocked_failure_code(state);
}

bool is_retryable_block(const RecordingStreamState& state) {
    return !state.upload_recovery_attempted &&
           code_is(bound_blocked_failure_code(state), Stage::Resume, Kind::Protocol, std::nullopt, 0);
}

bool is_auth_block(const RecordingStreamState& state) {
    if (state.upload_as_new_meeting || state.upload_recovery_attempted) return false;
    const auto code = bound_blocked_failure_code(state);
    return code_is(code, Stage::Upload, Kind::Http, 403, 1) || code_is(code, Stage::Upload, Kind::Http, 413, 1);
}

bool needs_manual_retry(const RecordingStreamState& state) {
    if (state.upload_as_new_meeting || is_auth_block(state) || is_retryable_block(state)) return false;
    const auto code = blocked_failure_code(state);
    if (!code) return false;
    const bool auth_status = code->has_status && (code->status == 403 || code->status == 413);
    if (code->stage == Stage::Upload && (state.upload_recovery_attempted || !(code->attempt == 0 || auth_status))) {
        return false;
    }
    if (state.hosted_account_id && state.hosted_scope_fingerprint && state.hosted_account_generation) {
        if (!state.meeting_id || !state.stream_session_id) return false;
    } else if (!is_unbound_stream(state) || code->stage != Stage::Create || !code->has_status || code->status != 409) {
        return false;
    }
    return code->kind != Kind::Missing && code->kind != Kind::Corrupt && code->kind != Kind::Unsafe &&
           code->kind != Kind::Ack;
}

bool is_retry_marker(std::string_view text) {
    if (text.starts_with(kFinalizationAttemptPrefix)) return true;
    const auto code = parse_delivery_failure_code(text);
    return code && !code->permanent;
}

bool awaits_recovery(const RecordingStreamState& state) {
    if (state.upload_recovery_attempted && state.delivery_phase == DeliveryPhase::Blocked &&
        !state.terminal_receipt_json) {
        return true;
    }
    return state.recovery_failure && is_retry_marker(*state.recovery_failure) && !is_auth_block(state) &&
           !needs_manual_retry(state);
}

}  // namespace norvalis::recording
