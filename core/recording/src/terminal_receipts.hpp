#pragma once

// The two moments that end a recording's life in the runtime, and the small
// lookups the runtime's steps share.
//
// commit_terminal_receipt: the service's end answer becomes the recording's
// terminal receipt and the recording is delivered. It is accepted only for
// a registered delivery whose capture stopped, from the live session the
// delivery holds (same handle, same session identity, the row's meeting and
// session), or without one when the signed-in identity is the outcome's;
// the answer must be schema 2, "draining" or "completed", of the row's
// account, meeting, session and epoch, and every cursor set it carries
// (`cursors`, and `target_cursors` and `durable_cursors` when present) must
// be the row's acknowledged lane cursors. Anything else is NotActive (a
// signed-in identity that is not the outcome's is Stream, authority) and
// nothing is stored. The delivered row keeps the answer as written, marks
// its journal for cleanup only when the journal is a file, and leaves the
// delivery map for the parked map; a recording whose audio was only in
// memory joins the memory-only delivered list.
//
// Cleanup of a delivered recording's journal runs in three steps:
//   plan    a candidate (below) whose row is bound to the signed-in account
//           and scope and has its session, meeting and end time;
//   claim   still a candidate, the same identity, and the runtime's state
//           for it absent or the plan's row: the delivery's journal moves
//           into the plan, the row is parked and the recording joins the
//           cleanup set, so that no overlapping pass claims it again;
//   commit  after the finishing step filled the plan's result slots: the
//           stored and held rows must still be the plan's (else NotActive);
//           the continuation records are walked (the child finished in the
//           same pass is marked cleanup-authorized, else those of the plan's
//           own whose originals the finish cleared are marked
//           original-cleanup-complete); a follow-up plan continues
//           the pass; a removed journal clears `journal_cleanup_pending`. A
//           save that fails there writes
//           "velmora-norvalis-recording:receipt-cleanup-deferred" to
//           standard error, keeps the stored row pending for the next pass
//           and counts as a failed cleanup, never as an error.
//
// A cleanup candidate: no storage-reset block, not the volatile store,
// `journal_cleanup_pending`, delivered and stopped with a receipt that
// confirms the delivery, started at a time that parses and is not after
// now, not in the cleanup set, and any delivery the runtime holds for it
// stopped.
//
// Every operation here runs with the runtime mutex held by the caller.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "continuation.hpp"
#include "journal.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/network/record_stream_transport.hpp"
#include "norvalis/store/recording_continuation.hpp"
#include "norvalis/store/recording_stream.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

using network::record_audio_streaming_contract::AudioStreamEndResponse;

inline constexpr std::string_view kReceiptCleanupDeferredLine = "velmora-norvalis-recording:receipt-cleanup-deferred\n";

// What a finished stream session hands over: the recording, the service's
// end answer, the live session that produced it (none when it came from a
// resume), and the identity the session was opened under.
struct FinishOutcome {
    std::string recording_id;
    AudioStreamEndResponse answer;
    std::shared_ptr<network::record_stream::RecordStreamSessionHandle> session;
    HostedIdentity identity;
};

// The finishing step's outcome byte, also the count class of a commit.
inline constexpr std::uint8_t kCleanupNothingRemoved = 0;
inline constexpr std::uint8_t kCleanupCleaned = 1;
inline constexpr std::uint8_t kCleanupFailed = 2;

// One recording's journal cleanup, from plan to commit.
struct CleanupPlan {
    RecordingStreamState state;
    HostedIdentity identity;  // the row's account and scope
    std::string recording_id;
    std::string stream_session_id;
    std::string meeting_id;
    std::string recording_epoch;
    std::string recording_ended_at;
    store::recording_stream::RecordingLaneCursor microphone;
    store::recording_stream::RecordingLaneCursor system;
    std::shared_ptr<RuntimeCredentials> credentials;
    std::shared_ptr<const network::record_stream::RecordStreamTransport> transport;
    // Where the finishing step asks the service (the core's sessions
    // endpoint, as every other request of the runtime), finds the journals
    // and opens a journal the runtime no longer held, and the wall clock its
    // eligibility checks are judged at (the planning time).
    std::string endpoint = network::record_stream::hosted_sessions_endpoint();
    std::filesystem::path journal_directory;
    std::optional<audio_encryption::AudioKey> audio_key;
    std::int64_t planned_at_ms = 0;
    // Moved in by the claim when the runtime still held it.
    std::optional<journal::RecordingJournal> journal;
    // The recording's continuations in chain order, each with the journal the
    // finishing step opened for it.
    std::vector<store::recording_stream::RecordingContinuation> continuations;
    std::vector<std::optional<journal::RecordingJournal>> continuation_journals;
    continuation::ContinuationCursor continuation_cursor;
    // A continuation child finished in the same pass: the commit marks its
    // continuations cleanup-authorized instead of marking the plan's own.
    std::unique_ptr<CleanupPlan> cursor_child;

    // Filled by the finishing step.
    std::optional<AudioStreamEndResponse> confirmed_answer;
    std::uint8_t outcome = kCleanupNothingRemoved;
    bool journal_removed = false;
    // How many of the first continuations have no original left on disk once
    // the finish is over; the commit marks only those cleaned up.
    std::size_t originals_cleared = 0;
    std::unique_ptr<CleanupPlan> follow_up;  // the next recording of the same pass
    std::optional<RuntimeError> error;
};

struct CleanupDone {
    RecordingStreamState state;
    std::uint8_t count_class = kCleanupNothingRemoved;
};
struct CleanupContinue {
    CleanupPlan plan;
};
using CleanupCommit = std::variant<CleanupDone, CleanupContinue>;

std::expected<RecordingStreamState, RuntimeError> commit_terminal_receipt(RuntimeCore& core,
                                                                          const FinishOutcome& outcome,
                                                                          std::uint64_t now_ms);

bool is_cleanup_candidate(const RuntimeCore& core, const RecordingStreamState& state, std::int64_t now_ms);
std::optional<CleanupPlan> plan_cleanup(const RuntimeCore& core, const RecordingStreamState& state,
                                        std::int64_t now_ms);
std::optional<CleanupPlan> claim_cleanup(RuntimeCore& core, CleanupPlan plan, std::int64_t now_ms);
std::expected<CleanupCommit, RuntimeError> commit_cleanup(RuntimeCore& core, CleanupPlan plan);

// --- Lookups

// The delivery map's state, else the parked map's, else the stored row.
std::expected<std::optional<RecordingStreamState>, RuntimeError> load_stream_state(const RuntimeCore& core,
                                                                                   std::string_view recording_id);
// The same over the two maps only.
std::optional<RecordingStreamState> find_stream_state(const RuntimeCore& core, std::string_view recording_id);

// The delivery's journal writer positions; none without a delivery (or journal).
std::optional<journal::LaneCursors> journal_positions(const RuntimeCore& core, std::string_view recording_id);

// An accepted upload retry that has not yet been delivered or failed: the
// delivery carries the upload-retry flag, no upload recovery was attempted,
// the row is not delivered and its failure is empty or a retry marker.
bool upload_retry_pending(const RuntimeCore& core, std::string_view recording_id);

inline constexpr std::uint64_t kRecentDeliveredLimit = 24;
std::expected<std::vector<RecordingStreamState>, RuntimeError> list_recent_delivered(const RuntimeCore& core,
                                                                                     std::uint64_t limit);
std::expected<store::recording_stream::RecordingStreamCounts, RuntimeError> count_recording_streams(
    const RuntimeCore& core);

}  // namespace norvalis::recording
