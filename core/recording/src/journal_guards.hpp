#pragma once

// The checks a recording's finishing, continuation and retention paths ask
// before they delete, continue or close out a journal: each passes only when
// the recording's stored record and the journal tell the same story, and
// otherwise fails with Mismatch and touches nothing. The file checks they
// run return the journal's own errors (Io, Unsafe, Corrupt) unchanged.
//
// "The record matches the journal": the record's epoch is the journal's
// identity and its journal name is the file name of the journal's path.
//
// Only remove_empty_journal deletes anything (the journal's file; a memory
// journal has none).

#include <expected>
#include <utility>

#include "journal.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/store/recording_stream.hpp"

namespace norvalis::recording::journal {

using store::recording_stream::RecordingStreamState;
using HeadState = network::record_audio_streaming_contract::AudioStreamHeadResponse;

// Flushes the directory that holds the journal's file, so that its creation
// or removal is durable (nothing to do for a memory journal).
std::expected<void, JournalError> sync_parent_directory(const RecordingJournal& journal);

// Stopped, matching, durable bytes = the logical length, no terminal
// receipt, neither upload flag.
std::expected<void, JournalError> check_stopped_binding(const RecordingJournal& journal,
                                                        const RecordingStreamState& record);

// An empty, stopped, matching journal of a recording that never got durable
// bytes, a meeting, a session or a receipt: checked for trailing bytes, then
// its file is deleted.
std::expected<void, JournalError> remove_empty_journal(const RecordingJournal& journal,
                                                       const RecordingStreamState& record);

// A delivered, stopped recording with its cleanup pending, matching the
// journal in identity, durable bytes and both lane cursors, whose terminal
// receipt confirms the delivery; then no trailing bytes.
std::expected<void, JournalError> check_delivered_cleanup(const RecordingStreamState& record,
                                                          const RecordingJournal& journal);

// The terminal receipt is an end answer of this recording's meeting, session
// and epoch, "draining" or "completed", whose cursor sets (where present)
// agree with each other and with the record's lane cursors.
bool receipt_confirms_delivery(const RecordingStreamState& record);

// Delivered, stopped, and the receipt confirms it.
bool delivered_and_confirmed(const RecordingStreamState& record);

// Delivered, stopped, and either the receipt confirms it or it is an upload
// receipt the store accepts for this recording.
bool delivered_with_receipt(const RecordingStreamState& record);

// The service's head state shows the whole recording: stopped, no receipt,
// no upload flag, same meeting, session and epoch, "completed", and each
// lane's head cursor not below the record's. Yields the head's cursors.
std::expected<LaneCursors, JournalError> server_state_covers_recording(const RecordingStreamState& record,
                                                                       const HeadState& head);

// The lowest pending sample cursors of the journal at the record's cursors
// and at the head state's cursors, once the stopped binding, the absence of
// trailing bytes and the head state's coverage all pass.
std::expected<std::pair<std::uint64_t, std::uint64_t>, JournalError> end_of_stream_frontier(
    const RecordingJournal& journal, const RecordingStreamState& record, const HeadState& head);

}  // namespace norvalis::recording::journal
