/*
 * Moves one recording a step closer to a stored receipt each time it is called. A step settles
 * leftovers first (a waiting end answer, failed ingress, a blocked upload), then opens a session
 * if one is planned, sends journal frames and finally ends the session. Blocking service calls run
 * with the runtime mutex released, so state is looked up or checked again afterwards. Three
 * positions are kept apart: what the journal holds, what was handed to the session (the resume
 * cursors) and what the service acknowledged (the stored row). Ending requires all of them to
 * meet.
 */
#include "stream_step.hpp"

#include <algorithm>
#include <filesystem>
#include <variant>
#include <vector>

#include "capture_requests.hpp"
#include "cleanup_passes.hpp"
#include "delivery_failures.hpp"
#include "opus_blocks.hpp"
#include "reconcile_receipts.hpp"
#include "recovery.hpp"
#include "runtime.hpp"
#include "runtime_rules.hpp"
#include "session_binding.hpp"
#include "storage_exhaustion.hpp"
#include "stream_failure_log.hpp"

namespace norvalis::recording {

namespace {

using network::record_audio_streaming_contract::AudioStreamCursors;
using network::record_stream::EnqueueAnswer;
using network::record_stream::RecordStreamError;
using network::record_stream::RecordStreamErrorKind;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;

constexpr std::uint8_t kEncodingPcm = 1;
constexpr std::uint8_t kEncodingOpus = 2;

// The pointer leads into the deliveries map, so it holds only while the runtime mutex is held and
// the entry is not erased. Code that released the mutex in between has to look the delivery up
// again.
DeliveryState* step_delivery(RuntimeCore& core, std::string_view recording_id) {
    auto it = core.deliveries.find(recording_id);
    return it == core.deliveries.end() ? nullptr : &it->second;
}

// The same pair of lane positions exists in three shapes: the transport's, the journal's and the
// stored row's. These helpers convert between them field by field, so that comparisons can be made
// in the journal's shape.
journal::LaneCursors lanes_of(const AudioStreamCursors& cursors) {
    return {{cursors.microphone.next_sequence, cursors.microphone.sample_cursor},
            {cursors.system.next_sequence, cursors.system.sample_cursor}};
}

journal::LaneCursors lanes_of(const RecordingStreamState& state) {
    return {{state.microphone.next_sequence, state.microphone.sample_cursor},
            {state.system.next_sequence, state.system.sample_cursor}};
}

AudioStreamCursors cursors_of(const journal::LaneCursors& lanes) {
    return {{lanes.microphone.next_sequence, lanes.microphone.sample_cursor},
            {lanes.system.next_sequence, lanes.system.sample_cursor}};
}

void set_lanes(RecordingStreamState& state, const AudioStreamCursors& cursors) {
    state.microphone = {cursors.microphone.next_sequence, cursors.microphone.sample_cursor};
    state.system = {cursors.system.next_sequence, cursors.system.sample_cursor};
}

// Lane 1 is the microphone; any other number is treated as the system lane.
journal::LaneCursor& lane_cursor(journal::LaneCursors& cursors, std::uint8_t lane) {
    return lane == 1 ? cursors.microphone : cursors.system;
}

// The store is written first and memory follows only on success, so a failed save leaves the
// delivery's state as it was and memory does not run ahead of the store. Callers therefore change
// a copy and hand it in, rather than editing the delivery's state in place.
std::expected<void, RuntimeError> save_state(RuntimeCore& core, DeliveryState& delivery, RecordingStreamState next) {
    if (auto saved = store::recording_stream::save_recording_stream(*core.store, next); !saved) {
        return std::unexpected(RuntimeError::store(std::move(saved.error())));
    }
    delivery.state = std::move(next);
    return {};
}

// The read offset at which both lanes go on after `cursors`.
std::expected<std::uint64_t, RuntimeError> offset_for(const DeliveryState& delivery,
                                                      const journal::LaneCursors& cursors) {
    // Without a journal there is nothing to locate. Offset 0 is harmless then, because the
    // delivery step reads frames only when a journal exists.
    if (!delivery.journal) return 0;
    auto offset = delivery.journal->locate_lane_offsets(cursors.microphone, cursors.system);
    if (!offset) return std::unexpected(RuntimeError::journal(offset.error()));
    return *offset;
}

// Takes the live session out (its metrics kept) and rewinds the resume
// cursors and the read offset to `lanes`.
std::expected<void, RuntimeError> rewind_to(DeliveryState& delivery, const journal::LaneCursors& lanes) {
    // The cursors and metrics must be read before the handle is cancelled and released, as they
    // come from the handle. If the offset lookup below fails, the session is gone all the same; a
    // later attach computes the resume cursors and the offset anew.
    if (delivery.live_session) {
        delivery.last_cursors = lanes_of(delivery.live_session->session_cursors());
        delivery.connection_metrics = delivery.live_session->connection_metrics();
        delivery.live_session->cancel_session();
        delivery.live_session.reset();
    }
    delivery.resume_cursors = lanes;
    auto offset = offset_for(delivery, lanes);
    if (!offset) return std::unexpected(offset.error());
    delivery.journal_read_offset = *offset;
    return {};
}

// A value the row does not hold yet matches anything, which lets a first session fill it in. Once
// held, it has to be equal.
bool same_if_present(const std::optional<std::string>& held, std::string_view value) { return !held || *held == value; }

// The aliasing constructor with an empty owner gives a non-null pointer that owns nothing and does
// not delete the session. It must not be kept beyond the call it is passed to.
std::shared_ptr<CaptureSession> unowned(CaptureSession& session) {
    // The failure recorders only look at the session while the caller holds it.
    return std::shared_ptr<CaptureSession>(std::shared_ptr<void>(), &session);
}

// A null outcome empties the slot. The outcome is const and shared, so the slot and the code that
// is committing it can look at the same object without copying under the lock.
void set_slot(CaptureSession& session, std::shared_ptr<const FinishOutcome> outcome) {
    std::lock_guard lock(session.end_outcome_mutex);
    session.end_outcome = std::move(outcome);
}

// False for an error that is not a stream error. A true result therefore also proves that
// stream_error() is not null, which the finalize path relies on when it dereferences it.
bool is_kind(const RuntimeError& error, std::initializer_list<RecordStreamErrorKind> kinds) {
    const RecordStreamError* stream = error.stream_error();
    return stream != nullptr && std::ranges::find(kinds, stream->kind()) != kinds.end();
}

// For the case where the service has given its end answer but the recording can no longer take the
// receipt. There is no service error to describe, hence the Unknown detail and the empty status.
std::expected<RecordingStreamState, RuntimeError> fail_receipt(RecordingRuntime& runtime, std::string_view id,
                                                               CaptureSession& session) {
    return fail_stream_with_category(runtime, id, unowned(session), FailureStage::Receipt, FailureKind::Receipt,
                                     StreamFailureDetail::Unknown, std::nullopt, false);
}

// A permanent record-stream failure at `stage`, as the error says.
std::expected<RecordingStreamState, RuntimeError> fail_permanently(RecordingRuntime& runtime, std::string_view id,
                                                                   CaptureSession& session, FailureStage stage,
                                                                   const RecordStreamError& error) {
    return fail_stream_with_category(runtime, id, unowned(session), stage, delivery_error_kind_of(error),
                                     stream_failure_detail_of(error), stream_error_failure_status(error), false);
}

// The end answer a resume gave, as the receipt of the recording's row.
FinishOutcome outcome_of_resume(std::string_view recording_id, const RecordingStreamState& row,
                                const ResumeAnswer& answer) {
    // The session handle stays unset here: a resume ends the session without a live handle, unlike
    // the outcome built after finish_live_session.
    FinishOutcome outcome;
    outcome.recording_id = std::string(recording_id);
    outcome.identity = answer.identity;
    if (const auto* ended = std::get_if<network::record_stream::EndedSession>(&answer.outcome)) {
        outcome.answer = ended->answer;
    } else {
        // A session found completed carries only its end target: the
        // receipt states that target as a completed end.
        const auto& target = std::get<network::record_stream::AlreadyCompleted>(answer.outcome).end_target;
        outcome.answer.schema_version = network::record_audio_streaming_contract::kSchemaVersion;
        outcome.answer.session_id = row.stream_session_id.value_or("");
        outcome.answer.meeting_id = row.meeting_id.value_or("");
        outcome.answer.recording_epoch = target.recording_epoch;
        outcome.answer.ingress_status = "completed";
        outcome.answer.processing_status =
            network::record_audio_streaming_contract::AudioStreamProcessingStatus::Processing;
        outcome.answer.cursors = target.cursors;
    }
    return outcome;
}

// A copy, so that the caller can use the row after the mutex is released. None means that the
// delivery disappeared while a service call was running.
std::optional<RecordingStreamState> state_copy(RecordingRuntime& runtime, std::string_view id) {
    std::lock_guard lock(runtime.runtime_mutex);
    DeliveryState* delivery = step_delivery(runtime.core, id);
    if (delivery == nullptr) return std::nullopt;
    return delivery->state;
}

// The attempt number of the next finalization: one more than the stored
// one, 1 without one, never above the limit.
std::uint32_t next_finalize_attempt(const std::optional<std::string>& failure) {
    const FinalizationAttempt stored = finalization_attempt(failure);
    if (!stored.present) return 1;
    // The limit is applied before the addition, so a large stored number cannot overflow. A stored
    // 1 gives 2 if the limit allows it; a stored value equal to the limit L gives min(L, L - 1) +
    // 1 = L again.
    return std::min<std::uint32_t>(stored.attempt, kFinalizeAttemptLimit - 1) + 1;
}

// Tries to bring a stream blocked by a failed resume back: the service
// session is looked at and, when it has everything, ended; its answer
// becomes the receipt. None when no recovery is attempted now.
std::optional<std::expected<RecordingStreamState, RuntimeError>> recover_retryable_block(RecordingRuntime& runtime,
                                                                                         std::string_view id,
                                                                                         CaptureSession& session,
                                                                                         std::uint64_t now_ms) {
    using Result = std::expected<RecordingStreamState, RuntimeError>;
    // Everything the service calls need is copied into these locals under the mutex, because the
    // calls below run without it. The shared pointers keep the credentials and the transport alive
    // even if the hosted settings are replaced meanwhile.
    network::record_stream::SessionReference request;
    HostedIdentity identity;
    std::shared_ptr<RuntimeCredentials> credentials;
    std::shared_ptr<const network::record_stream::RecordStreamTransport> transport;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        RuntimeCore& core = runtime.core;
        DeliveryState* delivery = step_delivery(core, id);
        if (delivery == nullptr) return Result(std::unexpected(RuntimeError::not_active()));
        const auto current = current_hosted_identity(core);
        RecordingStreamState state = delivery->state;
        // A block that belongs to another account or scope, or that is found with nobody signed
        // in, is left alone. Returning none lets the step go on, whereas an error inside the
        // optional would end it.
        if (!current || state.hosted_account_id != current->account_id ||
            state.hosted_scope_fingerprint != current->scope_fingerprint) {
            return std::nullopt;
        }
        if (!state.stream_session_id || !state.meeting_id || !state.recording_ended_at) {
            return Result(std::unexpected(RuntimeError::not_active()));
        }
        // Same account and scope but another account generation: the stored row is moved to the
        // current generation before anything is sent under it. The timestamp is the later of the
        // row's and now, so it does not go backwards.
        if (state.hosted_account_generation != current->account_generation) {
            auto rebound = store::recording_stream::rebind_hosted_authority(
                *core.store, id, *state.hosted_account_id, *state.hosted_scope_fingerprint,
                state.hosted_account_generation.value_or(0), current->scope_fingerprint, current->account_generation,
                std::max(state.updated_at_ms, now_ms));
            if (!rebound) return Result(std::unexpected(RuntimeError::store(std::move(rebound.error()))));
            delivery->state = *rebound;
        }
        if (auto begun = begin_upload_recovery(*delivery, *core.store, *current, now_ms); !begun) {
            return Result(std::unexpected(begun.error()));
        }
        // Read again from the delivery: the copy taken above predates the rebind and the start of
        // the recovery, both of which may have changed the row.
        const RecordingStreamState& s = delivery->state;
        request.endpoint = core.hosted.sessions_endpoint;
        request.session_id = *s.stream_session_id;
        request.meeting_id = *s.meeting_id;
        request.recording_epoch = s.recording_epoch;
        request.recording_ended_at = s.recording_ended_at;
        // The expected position is the end of the journal, not the stored acknowledged cursors.
        // The service session counts as complete only if it holds everything that was recorded.
        if (delivery->journal) {
            request.expected_cursors = cursors_of({delivery->journal->cursor(journal::Lane::Microphone),
                                                   delivery->journal->cursor(journal::Lane::System)});
        }
        request.identity = {current->account_generation, current->scope_fingerprint, current->account_id};
        identity = *current;
        credentials = core.hosted.credentials;
        transport = core.hosted.transport;
    }
    if (!credentials || !transport) return Result(std::unexpected(RuntimeError::not_active()));
    request.credentials = credentials.get();

    // Errors from the transport are passed on whole to the failure recorder. The contradictions
    // found below have no such error, so they are given a kind of their own and recorded as
    // permanent.
    const auto resume_failure = [&](const RecordStreamError& error) -> Result {
        return fail_stream_with_error(runtime, id, unowned(session), FailureStage::Resume, RuntimeError::stream(error));
    };
    auto head = transport->inspect_session(request, network::record_stream::InspectMode::Unverified);
    if (!head) return resume_failure(head.error());
    // This look happens before the end call, so a session that lacks audio is not ended. If the
    // journal's microphone lane ends at next sequence 12 and the service reports 11, the cursors
    // differ and the recovery fails as a protocol violation. A session that is neither ending nor
    // completed is treated the same way.
    const bool matches = head->session_id == request.session_id && head->meeting_id == request.meeting_id &&
                         head->recording_epoch == request.recording_epoch &&
                         (head->ingress_status == "ending" || head->ingress_status == "completed") &&
                         head->cursors == request.expected_cursors;
    if (!matches) {
        return fail_permanently(runtime, id, session, FailureStage::Resume,
                                RecordStreamError::of(RecordStreamErrorKind::ProtocolViolation));
    }
    bool still_signed_in = false;
    {
        // The account may have changed while the inspection ran without the mutex. The session
        // must not be ended on behalf of an identity that is no longer the current one.
        std::lock_guard lock(runtime.runtime_mutex);
        still_signed_in = current_hosted_identity(runtime.core) == identity;
    }
    if (!still_signed_in) {
        return fail_permanently(runtime, id, session, FailureStage::Resume,
                                RecordStreamError::of(RecordStreamErrorKind::AuthorizationChanged));
    }
    auto ended = transport->end_session(request);
    if (!ended) return resume_failure(ended.error());
    std::optional<ResumeAnswer> answer;
    if (auto* done = std::get_if<network::record_stream::EndedSession>(&*ended)) answer = ResumeAnswer{*done, identity};
    if (auto* done = std::get_if<network::record_stream::AlreadyCompleted>(&*ended))
        answer = ResumeAnswer{*done, identity};
    // The service has just reported this session as ending or completed, so an answer of nothing
    // to end contradicts it and is recorded as a protocol violation.
    if (!answer) {
        return fail_permanently(runtime, id, session, FailureStage::Resume,
                                RecordStreamError::of(RecordStreamErrorKind::ProtocolViolation));
    }
    auto row = state_copy(runtime, id);
    if (!row) return fail_receipt(runtime, id, session);
    auto applied = apply_end_outcome(runtime, id, session, outcome_of_resume(id, *row, *answer));
    // The service has ended the session, so a recording that is no longer active becomes a receipt
    // failure. Other errors pass through unchanged; after a store error the answer still waits in
    // the slot for the next step.
    if (!applied && applied.error().is(RuntimeErrorKind::NotActive)) return fail_receipt(runtime, id, session);
    return applied;
}

// The receipt's own cleanup of the local audio: the recording's row after a
// finish that went through, none otherwise. A failure that counts leaves a
// "receipt" report behind; the passes try again later.
std::optional<RecordingStreamState> clean_up_after_receipt(RecordingRuntime& runtime, std::string_view recording_id) {
    // A scan for one recording plans that recording only.
    std::optional<RecordingStreamState> cleaned;
    // Not every error counts: counts_as_cleanup_failure decides for the scan and for the cleanup.
    // An empty plan list is no failure either. When the cleanup ran but reports kCleanupFailed,
    // both happen: the failure is reported and the row it returned is still handed back.
    bool failed = false;
    auto scan = cleanup_scan(runtime, runtime.clock().wall_ms(), std::string(recording_id));
    if (!scan) {
        failed = counts_as_cleanup_failure(scan.error());
    } else if (!scan->plans.empty()) {
        auto done = cleanup_recording(runtime, std::move(scan->plans.front()));
        if (!done) {
            failed = counts_as_cleanup_failure(done.error());
        } else {
            failed = done->outcome == kCleanupFailed;
            cleaned = std::move(done->state);
        }
    }
    if (failed) {
        AudioCleanupReport report;
        report.trigger = "receipt";
        report.cleanup_failures = 1;
        // The mutex is taken for the report alone; the scan and the cleanup above are called
        // without it.
        std::lock_guard lock(runtime.runtime_mutex);
        record_cleanup_report(runtime.core, std::move(report));
    }
    return cleaned;
}

}  // namespace

// --- The end-outcome slot

bool has_end_outcome(CaptureSession& session) {
    std::lock_guard lock(session.end_outcome_mutex);
    return session.end_outcome != nullptr;
}

// Hands out a copy and leaves the outcome in the slot. apply_end_outcome empties it once the
// receipt is committed or cannot be retried, so an answer is not lost between reading and storing
// it.
std::optional<FinishOutcome> take_end_outcome(CaptureSession& session) {
    std::lock_guard lock(session.end_outcome_mutex);
    if (!session.end_outcome) return std::nullopt;
    return *session.end_outcome;
}

std::expected<RecordingStreamState, RuntimeError> apply_end_outcome(RecordingRuntime& runtime,
                                                                    std::string_view recording_id,
                                                                    CaptureSession& session, FinishOutcome outcome) {
    auto kept = std::make_shared<const FinishOutcome>(std::move(outcome));
    // The answer goes into the slot before the commit is tried. The session is already over at the
    // service, so this copy is what a later step works from if the store refuses the receipt.
    set_slot(session, kept);
    std::expected<RecordingStreamState, RuntimeError> committed = std::unexpected(RuntimeError::not_active());
    {
        std::lock_guard lock(runtime.runtime_mutex);
        // The kept outcome is const, so the recording id is set on a copy. The argument wins over
        // whatever id the outcome carried.
        FinishOutcome mine = *kept;
        mine.recording_id = std::string(recording_id);
        committed = commit_terminal_receipt(runtime.core, mine, wall_now_ms(runtime));
    }
    if (!committed) {
        // Only a store failure keeps the answer: the next step finds it and commits it again
        // without asking the service. After any other error a repeat is not wanted, so the slot is
        // emptied.
        if (!committed.error().is(RuntimeErrorKind::Store)) set_slot(session, nullptr);
        return committed;
    }
    {
        // Taken after the runtime mutex has been released, so the two are not nested here.
        std::lock_guard lock(runtime.delivery.delivered_mutex);
        runtime.delivery.delivered.insert_or_assign(std::string(recording_id), *committed);
    }
    set_slot(session, nullptr);
    // The service may already have finished processing: the local audio then
    // goes right away instead of waiting for the next pass.
    if (auto cleaned = clean_up_after_receipt(runtime, recording_id)) committed = std::move(*cleaned);
    // Comes last and with no lock held here, so observers that look find the receipt committed and
    // the immediate cleanup already tried.
    notify_change_observers(runtime);
    return committed;
}

// --- DeliveryState operations

std::expected<RecordingStreamState, RuntimeError> attach_live_session(RuntimeCore& core, std::string_view recording_id,
                                                                      const LiveSession& session,
                                                                      std::uint64_t now_ms) {
    // The caller holds the runtime mutex. This function takes charge of the handle: each refusal
    // or failure below cancels it, so the caller has no session left to close. A delivery that
    // already has a live session keeps that one, and the new one is cancelled.
    DeliveryState* delivery = step_delivery(core, recording_id);
    if (delivery == nullptr || delivery->live_session || !session.handle) {
        if (session.handle) session.handle->cancel_session();
        return std::unexpected(RuntimeError::not_active());
    }
    const auto& handle = *session.handle;
    const RecordingStreamState& state = delivery->state;
    const HostedIdentity& identity = session.identity;
    // Guards against binding a session to the wrong recording or account, since the row may have
    // changed while the session was being opened. A row holding account generation 3 refuses an
    // identity with generation 4; a row without a generation accepts it.
    const bool fits =
        same_if_present(state.meeting_id, handle.meeting_id()) &&
        same_if_present(state.stream_session_id, handle.session_id()) &&
        same_if_present(state.hosted_account_id, identity.account_id) &&
        same_if_present(state.hosted_scope_fingerprint, identity.scope_fingerprint) &&
        (!state.hosted_account_generation || *state.hosted_account_generation == identity.account_generation);
    if (!fits) {
        session.handle->cancel_session();
        return std::unexpected(RuntimeError::not_active());
    }
    // The service's acknowledged position decides where sending starts, not the row's. If the row
    // says microphone sequence 10 but the session acknowledges 8, delivery goes back to 8. The
    // offset is located before anything is changed, so a journal error leaves the delivery
    // untouched.
    const AudioStreamCursors acknowledged = handle.session_cursors();
    const journal::LaneCursors lanes = lanes_of(acknowledged);
    auto offset = offset_for(*delivery, lanes);
    if (!offset) {
        session.handle->cancel_session();
        return std::unexpected(offset.error());
    }

    RecordingStreamState next = state;
    next.meeting_id = handle.meeting_id();
    next.stream_session_id = handle.session_id();
    // Set by the first attach and kept by later ones, so a reconnect does not move the creation
    // time.
    if (!next.stream_created_at) next.stream_created_at = format_timestamp(now_ms);
    next.hosted_account_id = identity.account_id;
    next.hosted_scope_fingerprint = identity.scope_fingerprint;
    next.hosted_account_generation = identity.account_generation;
    set_lanes(next, acknowledged);
    next.delivery_phase = capture_stopped(next) ? DeliveryPhase::Finalizing : DeliveryPhase::Streaming;
    if (next.recovery_failure) {
        const auto failure = parse_delivery_failure_code(*next.recovery_failure);
        // A connection clears a passing failure with attempt 0. A failure with a counted attempt,
        // such as a failed finalization, stays: next_finalize_attempt reads it, and clearing it
        // here would start the count at 1 after every reconnect.
        if (failure && !failure->permanent && failure->attempt == 0) next.recovery_failure.reset();
    }
    next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
    if (auto saved = save_state(core, *delivery, std::move(next)); !saved) {
        session.handle->cancel_session();
        return std::unexpected(saved.error());
    }
    // The in-memory side follows only after the row is saved. A store failure thus leaves no live
    // session behind whose ids the row does not know.
    delivery->session_identity = identity;
    delivery->last_cursors = lanes;
    delivery->resume_cursors = lanes;
    delivery->journal_read_offset = *offset;
    delivery->live_session = session.handle;
    return delivery->state;
}

// Lets a row that is about to be written carry the newest acknowledged cursors. Both ids must
// match the live session; otherwise the cursors would describe another stream, and the row is left
// as it is.
void carry_acknowledged_cursors(const DeliveryState& delivery, RecordingStreamState& next) {
    const auto& live = delivery.live_session;
    if (!live || !delivery.session_identity || !next.stream_session_id || !next.meeting_id ||
        *next.stream_session_id != live->session_id() || *next.meeting_id != live->meeting_id()) {
        return;
    }
    set_lanes(next, live->session_cursors());
}

std::expected<AudioChunk, RuntimeError> frame_for_sending(const journal::JournalFrame& frame, bool requires_pcm) {
    // Only Opus frames for a PCM session are converted. A PCM frame, or any frame for a session
    // that does not require PCM, goes out as it was journaled.
    if (!requires_pcm || frame.chunk.encoding != kEncodingOpus) return frame.chunk;
    auto samples = opus_decoder::decode_mop1_block(frame.chunk);
    // The decoded length has to equal the journaled sample count, because the lane's sample cursor
    // advances by the journal's figures. A shorter or longer result would shift the audio against
    // the cursors, so it counts as a decode error.
    if (!samples || samples->size() != frame.chunk.sample_count) {
        return std::unexpected(RuntimeError::audio_decode());
    }
    AudioChunk chunk;
    chunk.sample_count = frame.chunk.sample_count;
    chunk.generation = frame.chunk.generation;
    chunk.lane = frame.chunk.lane;
    chunk.encoding = kEncodingPcm;
    chunk.payload.resize(samples->size() * 2);
    for (std::size_t i = 0; i < samples->size(); ++i) {
        // Samples are written as 16 bits, low byte first: 258 (0x0102) becomes the bytes 0x02,
        // 0x01.
        const auto value = static_cast<std::uint16_t>((*samples)[i]);
        chunk.payload[2 * i] = static_cast<std::uint8_t>(value & 0xff);
        chunk.payload[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return chunk;
}

std::expected<DeliverResult, RuntimeError> stream_step_deliver(RuntimeCore& core, std::string_view recording_id,
                                                               std::uint64_t now_ms) {
    DeliveryState* delivery = step_delivery(core, recording_id);
    if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
    if (!delivery->live_session) return DeliverResult{delivery->state, false};
    // A copy of its own, because rewind_to releases the delivery's pointer while this function may
    // still be using the session.
    const std::shared_ptr<network::record_stream::RecordStreamSessionHandle> live = delivery->live_session;

    RecordingStreamState next = delivery->state;
    const AudioStreamCursors acknowledged = live->session_cursors();
    set_lanes(next, acknowledged);
    delivery->last_cursors = lanes_of(acknowledged);

    // A session that ended is dropped; delivery goes on from what it acknowledged.
    const auto rewind_and_fail = [&](const RecordStreamError& error) -> std::expected<DeliverResult, RuntimeError> {
        // Rewinding goes to the cursors acknowledged at the start of this step, so frames handed
        // over but not acknowledged are sent again on the next session. A journal or store error
        // met on the way is returned in place of the session's error. The row is saved only if it
        // differs from the stored one.
        if (auto rewound = rewind_to(*delivery, lanes_of(next)); !rewound) return std::unexpected(rewound.error());
        RecordingStreamState saved = next;
        if (saved != delivery->state) {
            saved.updated_at_ms = std::max(saved.updated_at_ms, now_ms);
            if (auto stored = save_state(core, *delivery, std::move(saved)); !stored) {
                return std::unexpected(stored.error());
            }
        }
        return std::unexpected(RuntimeError::stream(error));
    };
    // Checked before the journal is read, so no frames are read or decoded for a session that is
    // already over.
    if (const auto ended = live->session_status()) return rewind_and_fail(*ended);

    const bool stopped = capture_stopped(next);
    const std::uint64_t durable = next.journal_durable_bytes;
    const std::uint64_t start_offset = delivery->journal_read_offset;
    std::vector<journal::JournalFrame> frames;
    // Reading stops at the durable length in the row, so bytes the journal has not confirmed are
    // not sent. The frame limit bounds the time one step holds the runtime mutex; the rest is left
    // for later steps.
    if (delivery->journal && start_offset < durable) {
        auto read = delivery->journal->read_frames(start_offset, durable, kStepFrameLimit);
        if (!read) return std::unexpected(RuntimeError::journal(read.error()));
        frames = std::move(*read);
    }

    const bool requires_pcm = live->encoding() == kEncodingPcm;
    // The frames still to send, each with its chunk; skipped ones carry none.
    std::vector<std::optional<AudioChunk>> chunks(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const journal::JournalFrame& frame = frames[i];
        // One read offset serves both lanes, so it may lie before frames that the other lane has
        // already delivered. With the microphone resuming at sequence 5 and the system lane at 2,
        // reading starts early enough for system frame 2, and microphone frames below 5 met after
        // it are skipped.
        if (frame.sequence < lane_cursor(delivery->resume_cursors, frame.chunk.lane).next_sequence) continue;
        auto chunk = frame_for_sending(frame, requires_pcm);
        // All frames are prepared before the first one is enqueued, so a decode error ends the
        // step with none of them sent.
        if (!chunk) return std::unexpected(chunk.error());
        chunks[i] = std::move(*chunk);
    }

    // Per frame in journal order: what the session answered for it.
    std::vector<EnqueueAnswer> answers(frames.size(), EnqueueAnswer::Accepted);
    std::size_t answered = frames.size();
    if (stopped) {
        // After capture stopped the frames go out as one run, and the session is told when the
        // run's last frame ends at the durable length, as nothing will follow it. The positions
        // list maps a place in the batch back to its frame, because skipped frames are not part of
        // the batch.
        std::vector<AudioChunk> batch;
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (!chunks[i]) continue;
            batch.push_back(*chunks[i]);
            positions.push_back(i);
        }
        if (!batch.empty()) {
            const bool final_batch = frames[positions.back()].next_logical_position == durable;
            const auto run = live->enqueue_chunks(batch, final_batch);
            // A short run means that the first frame not taken got the answer. With five frames of
            // which frame 1 was skipped, the positions are 0, 2, 3, 4; if two were taken, frame 3
            // holds the answer and answered becomes 4, so frame 4 is not looked at.
            if (run.taken < positions.size()) {
                answers[positions[run.taken]] = run.answer;
                answered = positions[run.taken] + 1;
            }
        }
    } else {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (!chunks[i]) continue;
            // While capturing, frames go one at a time and the first one not accepted ends the
            // sending. Later frames must not overtake it, as each lane is sent in sequence order.
            const EnqueueAnswer answer = live->enqueue_chunk(*chunks[i]);
            if (answer != EnqueueAnswer::Accepted) {
                answers[i] = answer;
                answered = i + 1;
                break;
            }
        }
    }

    bool sent = false;
    for (std::size_t i = 0; i < answered; ++i) {
        const journal::JournalFrame& frame = frames[i];
        // A skipped frame still moves the read offset, otherwise each step would read it again.
        if (!chunks[i]) {
            delivery->journal_read_offset = frame.next_logical_position;
            continue;
        }
        switch (answers[i]) {
            case EnqueueAnswer::Accepted: {
                // The resume cursors record what was handed to the session; the row keeps what was
                // acknowledged. They differ while audio is under way, and a rewind returns to the
                // acknowledged position.
                journal::LaneCursor& lane = lane_cursor(delivery->resume_cursors, frame.chunk.lane);
                lane.next_sequence = frame.sequence + 1;
                lane.sample_cursor = frame.sample_end();
                delivery->journal_read_offset = frame.next_logical_position;
                sent = true;
                break;
            }
            // The break leaves only the switch, so the index is pushed to the end to stop the loop
            // too. Neither cursor nor offset has moved for this frame, and the next step starts
            // with it again.
            case EnqueueAnswer::BufferFull: i = answered; break;
            case EnqueueAnswer::Failed:
                return std::unexpected(
                    RuntimeError::stream(RecordStreamError::of(RecordStreamErrorKind::ProtocolViolation)));
            case EnqueueAnswer::Refused:
                return rewind_and_fail(RecordStreamError::of(RecordStreamErrorKind::SessionClosed));
        }
    }

    const DeliveryPhase phase_before = delivery->state.delivery_phase;
    if (stopped) next.delivery_phase = DeliveryPhase::Finalizing;
    // While capturing, the row is stored at most once per kLiveSaveSpacingMs, to spare the store a
    // write per step. After capture stopped, or when the phase changes, it is stored at once.
    const bool due =
        next.delivery_phase != phase_before || stopped || now_ms >= delivery->state.updated_at_ms + kLiveSaveSpacingMs;
    // Progress asks the caller for another step without delay. It is reported only after capture
    // stopped and when something was accepted; a full buffer that took nothing does not cause a
    // busy loop.
    const bool progress = stopped && sent && delivery->journal_read_offset > start_offset;
    if (next != delivery->state && due) {
        next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
        if (auto saved = save_state(core, *delivery, std::move(next)); !saved) return std::unexpected(saved.error());
        return DeliverResult{delivery->state, progress};
    }
    // Not stored yet: the caller still sees what the service acknowledged.
    return DeliverResult{std::move(next), progress};
}

std::expected<std::optional<FinishRequest>, RuntimeError> record_final_cursors(RuntimeCore& core,
                                                                               std::string_view recording_id,
                                                                               std::uint64_t now_ms) {
    DeliveryState* delivery = step_delivery(core, recording_id);
    if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
    // None means not ready yet and is no error: the step returns its row and a later one asks
    // again.
    if (!capture_stopped(delivery->state) || !delivery->live_session || !delivery->journal) return std::nullopt;
    const journal::LaneCursors journaled{delivery->journal->cursor(journal::Lane::Microphone),
                                         delivery->journal->cursor(journal::Lane::System)};
    const AudioStreamCursors acknowledged = delivery->live_session->session_cursors();
    // Two separate conditions: everything journaled was handed over, and everything was
    // acknowledged. With the journal and the resume cursor at microphone sequence 40 but 38
    // acknowledged, the session may not be ended yet.
    if (delivery->resume_cursors != journaled || lanes_of(acknowledged) != journaled) return std::nullopt;

    const RecordingStreamState& state = delivery->state;
    const auto& handle = *delivery->live_session;
    const auto& identity = delivery->session_identity;
    // Stricter than the check on attaching: a missing value counts as a mismatch here. By now the
    // row must name the session, the meeting, the whole identity and the end time, since the
    // receipt is bound to them.
    if (state.meeting_id != handle.meeting_id() || state.stream_session_id != handle.session_id() || !identity ||
        state.hosted_account_id != identity->account_id ||
        state.hosted_scope_fingerprint != identity->scope_fingerprint ||
        state.hosted_account_generation != identity->account_generation || !state.recording_ended_at) {
        return std::unexpected(RuntimeError::not_active());
    }
    // The time of the end call is stored before the call goes out, and it keeps its first value
    // over repeated attempts. If the cursors are also unchanged, a repeat writes nothing.
    if (lanes_of(state) != journaled || !state.stream_end_called_at) {
        RecordingStreamState next = state;
        set_lanes(next, acknowledged);
        if (!next.stream_end_called_at) next.stream_end_called_at = format_timestamp(now_ms);
        next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
        if (auto saved = save_state(core, *delivery, std::move(next)); !saved) return std::unexpected(saved.error());
    }
    // The handle is shared with the delivery, which keeps its own pointer while the caller waits
    // for the answer without the mutex.
    return FinishRequest{std::string(recording_id), *delivery->state.recording_ended_at,
                         LiveSession{delivery->live_session, *identity}};
}

std::expected<RecordingStreamState, RuntimeError> drop_live_session(RuntimeCore& core, std::string_view recording_id,
                                                                    std::uint64_t now_ms) {
    DeliveryState* delivery = step_delivery(core, recording_id);
    if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
    // Goes back to the cursors in the row, which may lie behind what the session last
    // acknowledged. The next attach takes the service's position again, so this is a cautious
    // starting point only.
    if (auto rewound = rewind_to(*delivery, lanes_of(delivery->state)); !rewound) {
        return std::unexpected(rewound.error());
    }
    RecordingStreamState next = delivery->state;
    // With a retry request pending the phase is left as it is; otherwise the delivery returns to
    // finalizing, or to creating a stream while it still captures.
    if (!delivery->retry_request) {
        next.delivery_phase = capture_stopped(next) ? DeliveryPhase::Finalizing : DeliveryPhase::CreatingStream;
    }
    next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
    if (auto saved = save_state(core, *delivery, std::move(next)); !saved) return std::unexpected(saved.error());
    return delivery->state;
}

std::expected<bool, RuntimeError> discard_empty_stream(RuntimeCore& core, std::string_view recording_id) {
    DeliveryState* delivery = step_delivery(core, recording_id);
    if (delivery == nullptr) return false;
    const RecordingStreamState& state = delivery->state;
    // Any trace of a session, a receipt or a retry stops the discard, even with no audio. Only a
    // stopped recording that the service does not know, as far as the row tells, may vanish.
    if (!capture_stopped(state) || state.journal_durable_bytes != 0 || state.meeting_id || state.stream_session_id ||
        state.terminal_receipt_json || delivery->live_session || delivery->retry_request) {
        return false;
    }
    if (auto discarded = store::recording_stream::discard_empty_recording_stream(
            *core.store, recording_id, state.recording_epoch, state.journal_name);
        !discarded) {
        return std::unexpected(RuntimeError::store(std::move(discarded.error())));
    }
    // The path is copied first because erasing the entry destroys the journal object and leaves
    // the delivery pointer and the state reference dangling. The file goes last, after the store
    // has dropped the row; failing to remove it does not bring the recording back, so the error is
    // ignored.
    std::optional<std::filesystem::path> file;
    if (delivery->journal && !delivery->journal->in_memory()) file = delivery->journal->path();
    core.deliveries.erase(std::string(recording_id));
    if (file) {
        std::error_code ignored;
        std::filesystem::remove(*file, ignored);
    }
    return true;
}

// --- The step

std::expected<RecordingStreamState, RuntimeError> stream_session_step(RecordingRuntime& runtime,
                                                                      const std::string& recording_id,
                                                                      CaptureSession& session) {
    // 1. Preparation.
    {
        // A rejection noted by an earlier step must not be taken for the result of this one.
        std::lock_guard lock(session.start_rejection_mutex);
        session.start_rejection_identity.reset();
    }
    // The service has already answered in an earlier step, so just the local commit is repeated
    // and no session is opened.
    if (auto waiting = take_end_outcome(session)) {
        return apply_end_outcome(runtime, recording_id, session, std::move(*waiting));
    }
    const std::uint64_t now_ms = wall_now_ms(runtime);

    std::unique_ptr<OpenPlan> plan;
    {
        // A lock that can be released early: the failure recorders and the recovery are called
        // without the mutex held.
        std::unique_lock lock(runtime.runtime_mutex);
        RuntimeCore& core = runtime.core;
        DeliveryState* delivery = step_delivery(core, recording_id);
        if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());

        // 2. Failed ingress.
        if (ingress_failed(session)) return block_ingest_failure(core, recording_id, now_ms);

        // A row the store could not take goes first: nothing of the step is
        // kept before the store holds the recording as it stands.
        if (auto written = write_held_row(core, *delivery); !written) return std::unexpected(written.error());

        // 3. An upload retry waits: blocked for good once capture stopped.
        const RecordingStreamState state = delivery->state;
        if (awaits_upload_retry(state)) {
            if (!capture_stopped(state)) return state;
            const auto failure =
                state.recovery_failure ? parse_delivery_failure_code(*state.recovery_failure) : std::nullopt;
            if (!failure) return std::unexpected(RuntimeError::not_active());
            const std::string code = encode_delivery_failure_code(*failure, true);
            // The row was copied above, so the failure code stays usable once the mutex is
            // released.
            lock.unlock();
            return record_delivery_failure(runtime, recording_id, unowned(session), code, StreamFailureDetail::Unknown);
        }

        // 4. Delivered.
        if (state.delivery_phase == DeliveryPhase::Delivered) return state;

        // 5. A block left by a failed resume.
        if (is_retryable_block(state)) {
            lock.unlock();
            if (auto recovered = recover_retryable_block(runtime, recording_id, session, now_ms)) return *recovered;
            lock.lock();
            // The delivery may have been removed while the mutex was free, so the old pointer must
            // not be used again.
            delivery = step_delivery(core, recording_id);
            if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
        }

        // 6. An empty stopped stream.
        if (capture_stopped(delivery->state) && delivery->state.journal_durable_bytes == 0 &&
            !delivery->state.meeting_id) {
            auto discarded = discard_empty_stream(core, recording_id);
            if (!discarded) return std::unexpected(discarded.error());
            // The recording no longer exists after a discard, which the caller learns as not
            // active. If nothing was discarded, the step goes on.
            if (*discarded) return std::unexpected(RuntimeError::not_active());
        }

        // 7. Receipts and planning. A stopped recording is finalized only
        // once no other recording captures.
        if (capture_stopped(delivery->state) && !session.planned_open) {
            const auto captures = [&](const std::string& id, const RecordingStreamState& s) {
                return id != recording_id && s.capture_phase == CapturePhase::Capturing;
            };
            for (const auto& [id, other] : core.deliveries) {
                if (captures(id, other.state)) return delivery->state;
            }
            for (const auto& [id, other] : core.parked) {
                if (captures(id, other)) return delivery->state;
            }
        }
        auto reconciled = reconcile_receipts(core, recording_id, now_ms);
        if (!reconciled) return std::unexpected(reconciled.error());
        // An empty plan means there is nothing to open; the step then continues with delivery on
        // whatever session is attached.
        plan = std::move(*reconciled);
        if (plan) session.planned_open = true;
    }

    // 8. Opening, with the runtime mutex released.
    if (plan) {
        // The callback and the rejection identity have to be built from the plan before it is
        // moved into the call below. The callback gets a weak pointer, so a pending open does not
        // keep the runtime alive.
        const OpenPlan& p = *plan;
        auto callback = std::make_unique<StreamSessionBinding>(runtime.weak_from_this(), p.recording_id,
                                                               p.start.recording_epoch, p.identity);
        StartRejectionIdentity rejected{p.recording_id, p.start.recording_epoch, p.identity.account_id,
                                        p.identity.scope_fingerprint};
        auto opened = open_live_session(std::move(*plan), std::move(callback));
        plan.reset();
        if (!opened) {
            const RecordStreamError* error = opened.error().stream_error();
            // The identity is remembered only if the error carries a service status, so a failure
            // without one is not noted as a rejected start.
            if (error != nullptr && stream_error_failure_status(*error)) {
                std::lock_guard lock(session.start_rejection_mutex);
                session.start_rejection_identity = std::move(rejected);
            }
            return std::unexpected(opened.error());
        }
        if (auto* answer = std::get_if<ResumeAnswer>(&*opened)) {
            auto row = state_copy(runtime, recording_id);
            if (!row) return std::unexpected(RuntimeError::not_active());
            return apply_end_outcome(runtime, recording_id, session, outcome_of_resume(recording_id, *row, *answer));
        }
        LiveSession live = std::get<LiveSession>(std::move(*opened));
        // The open may have blocked for a long time, and the runtime can have been closed
        // meanwhile. The new session is cancelled here because no delivery holds it yet; the
        // ingress check below exists for the same reason.
        if (runtime.closed) {
            live.handle->cancel_session();
            return std::unexpected(RuntimeError::unavailable());
        }
        std::lock_guard lock(runtime.runtime_mutex);
        if (ingress_failed(session)) {
            live.handle->cancel_session();
            return block_ingest_failure(runtime.core, recording_id, now_ms);
        }
        if (auto attached = attach_live_session(runtime.core, recording_id, live, now_ms); !attached) {
            return std::unexpected(attached.error());
        }
    }

    // 9. Delivery.
    std::optional<FinishRequest> finish;
    {
        // Sending and the readiness check share one hold of the mutex, so the cursors compared are
        // those this step has just left behind.
        std::unique_lock lock(runtime.runtime_mutex);
        auto delivered = stream_step_deliver(runtime.core, recording_id, now_ms);
        if (!delivered) {
            // For a delivery with a retry request the error is recorded as a failure at the audio
            // stage; without one it is just returned. The request is looked up before unlocking,
            // as the recorder is called without the mutex.
            if (has_retry_request(runtime.core, recording_id)) {
                lock.unlock();
                return fail_stream_with_error(runtime, recording_id, unowned(session), FailureStage::Audio,
                                              delivered.error());
            }
            return std::unexpected(delivered.error());
        }
        if (delivered->progress) wake_stream(session);

        // 10. Finishing, once everything is sent and acknowledged.
        auto ready = record_final_cursors(runtime.core, recording_id, now_ms);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return delivered->state;
        finish = std::move(**ready);
    }
    std::uint32_t attempt = 1;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        const DeliveryState* delivery = step_delivery(runtime.core, recording_id);
        if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
        // Read before the end call, so the failure stored afterwards follows the last one: no
        // stored attempt gives 1, a stored 1 gives 2.
        attempt = next_finalize_attempt(delivery->state.recovery_failure);
    }
    // Waits for the service's answer with the mutex released, so other recordings are not held up.
    auto finished = finish_live_session(std::move(finish->session), finish->recording_ended_at);
    if (finished) {
        FinishOutcome outcome{recording_id, std::move(finished->answer), std::move(finished->session.handle),
                              std::move(finished->session.identity)};
        auto applied = apply_end_outcome(runtime, recording_id, session, std::move(outcome));
        if (!applied && applied.error().is(RuntimeErrorKind::NotActive))
            return fail_receipt(runtime, recording_id, session);
        return applied;
    }
    const RuntimeError& error = finished.error();
    // These kinds are recorded as permanent failures. Other stream errors are stored with their
    // attempt number, and the finalization is tried again through a new session.
    if (is_kind(error, {RecordStreamErrorKind::SessionNotFound, RecordStreamErrorKind::ReplayNotAdmitted,
                        RecordStreamErrorKind::NotInProgress, RecordStreamErrorKind::Conflict,
                        RecordStreamErrorKind::ProtocolViolation})) {
        return fail_permanently(runtime, recording_id, session, FailureStage::Finalize, *error.stream_error());
    }
    std::lock_guard lock(runtime.runtime_mutex);
    // An error that is not a stream error leaves no failure code, but the session is dropped
    // either way.
    if (const RecordStreamError* stream = error.stream_error()) {
        const DeliveryFailure failure{stream_error_failure_status(*stream).has_value(),
                                      stream_error_failure_status(*stream).value_or(0),
                                      attempt,
                                      true,
                                      FailureStage::Finalize,
                                      delivery_error_kind_of(*stream),
                                      false};
        if (auto stored =
                set_recovery_failure(runtime.core, recording_id, encode_delivery_failure_code(failure, false), now_ms);
            !stored) {
            return std::unexpected(stored.error());
        }
    }
    // Follows the stored failure under the same lock, so the row saved here already carries the
    // attempt number. finish_live_session has cancelled the session, but the delivery still points
    // to it; dropping it lets a later step attach a new one.
    if (auto dropped = drop_live_session(runtime.core, recording_id, now_ms); !dropped) {
        return std::unexpected(dropped.error());
    }
    return std::unexpected(error);
}

}  // namespace norvalis::recording
