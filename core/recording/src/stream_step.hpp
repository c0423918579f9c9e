#pragma once

// One unit of delivery work for one recording, run by its stream thread:
// applies a waiting end outcome, blocks or repairs the stream, discards an
// empty one, reconciles receipts and opens a live record-stream session,
// sends journal frames and finishes the session once every frame is
// acknowledged.
//
// The runtime mutex is taken per phase and never held across a network call.
//
// A row held in memory because the store could not take it (the disk was
// full, storage_exhaustion.hpp) is written before anything else of a step;
// while the store still refuses it the step ends with that Store error.
//
// Sending. Journal frames are read from the delivery's read offset, at most
// 64 per step and never past `journal_durable_bytes`. A frame whose sequence
// lies below its lane's resume cursor was sent already (an earlier session
// acknowledged it) and is skipped. While capture runs each frame is queued
// alone; once it stopped the frames of a step go as one batch, marked final
// when its last frame ends exactly at the durable bytes. A busy session ends
// sending for the step; a session that refuses a frame ends the step with a
// protocol violation; a closed or failed session is dropped and delivery
// rewinds to what the service acknowledged. While capturing, the
// acknowledged cursors reach the store at most once a second, most often
// with the journal's checkpoint, which the journal thread commits about once
// a second anyway and which takes them along (carry_acknowledged_cursors):
// the step commits them itself only when a second passed since the last
// commit of the recording's row, so that a live recording commits once a
// second, not twice.
//
// Finishing. Once capture stopped and every journaled frame was sent and
// acknowledged, the session is finished at the recording's end time. The
// answer becomes the terminal receipt (apply_end_outcome); a not-found,
// replay, completed, end-intent or protocol refusal blocks the stream; any
// other record-stream failure stores the transient finalize code with the
// next attempt number (at most 9999) and drops the session, so that the
// next step opens or resumes it again.
//
// End outcomes. apply_end_outcome keeps the outcome in the capture
// session's slot until it is committed: a store failure leaves it there for
// the next step, any other failure clears it.
//
// The DeliveryState operations below run with the runtime mutex held by the
// caller; stream_session_step and apply_end_outcome take it themselves.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "capture_session.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"
#include "stream_adapters.hpp"
#include "terminal_receipts.hpp"

namespace norvalis::recording {

struct RecordingRuntime;

inline constexpr std::size_t kStepFrameLimit = 64;
inline constexpr std::uint64_t kLiveSaveSpacingMs = 1000;
inline constexpr std::uint32_t kFinalizeAttemptLimit = 9999;

// The recording's updated stream state, or why the step could not run:
// NotActive when the recording has no stream state or nothing can be done,
// Unavailable when the runtime closed while a session was being attached.
std::expected<RecordingStreamState, RuntimeError> stream_session_step(RecordingRuntime& runtime,
                                                                      const std::string& recording_id,
                                                                      CaptureSession& session);

// Whether an end outcome waits in the session's slot.
bool has_end_outcome(CaptureSession& session);

// A copy of the waiting end outcome, if any.
std::optional<FinishOutcome> take_end_outcome(CaptureSession& session);

// Commits `outcome` as the recording's terminal receipt (see above); on
// success the delivered state joins the runtime's delivered map and the
// change observers are told.
std::expected<RecordingStreamState, RuntimeError> apply_end_outcome(RecordingRuntime& runtime,
                                                                    std::string_view recording_id,
                                                                    CaptureSession& session, FinishOutcome outcome);

// --- DeliveryState operations (runtime mutex held)

// Sets in `next` (the delivery's state about to be committed) the lane
// cursors its live session has acknowledged, when that session is the one
// the state is bound to; otherwise leaves `next` as it is.
void carry_acknowledged_cursors(const DeliveryState& delivery, RecordingStreamState& next);

// Binds a freshly opened session to the delivery: the row takes the
// session's ids, account and acknowledged cursors; the resume cursors and
// the read offset follow them. NotActive for a delivery that already has a
// live session or is bound to another meeting, session or account; Store
// when the save fails (the session is then cancelled).
std::expected<RecordingStreamState, RuntimeError> attach_live_session(RuntimeCore& core, std::string_view recording_id,
                                                                      const LiveSession& session, std::uint64_t now_ms);

struct DeliverResult {
    RecordingStreamState state;
    bool progress = false;  // frames went out after capture stopped
};
std::expected<DeliverResult, RuntimeError> stream_step_deliver(RuntimeCore& core, std::string_view recording_id,
                                                               std::uint64_t now_ms);

// The chunk a journal frame is sent as: an Opus frame decoded to 16-bit PCM
// for a session that takes PCM only (AudioDecode when its block does not
// decode), any other frame as it is.
std::expected<AudioChunk, RuntimeError> frame_for_sending(const journal::JournalFrame& frame, bool requires_pcm);

// What finishing a session needs.
struct FinishRequest {
    std::string recording_id;
    std::string recording_ended_at;
    LiveSession session;
};
// None while the stream is not ready to finish.
std::expected<std::optional<FinishRequest>, RuntimeError> record_final_cursors(RuntimeCore& core,
                                                                               std::string_view recording_id,
                                                                               std::uint64_t now_ms);

// Cancels and forgets the live session and rewinds delivery to what the
// service acknowledged.
std::expected<RecordingStreamState, RuntimeError> drop_live_session(RuntimeCore& core, std::string_view recording_id,
                                                                    std::uint64_t now_ms);

// Deletes a stopped recording that never got audio, a meeting or a session:
// its row, its delivery and its journal file. Whether it did.
std::expected<bool, RuntimeError> discard_empty_stream(RuntimeCore& core, std::string_view recording_id);

}  // namespace norvalis::recording
