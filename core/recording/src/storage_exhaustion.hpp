#pragma once

// A recording whose writes the machine's storage refuses: no space left, the
// user's quota spent, or an I/O error of the disk (storage_exhaustion_of,
// runtime_error.hpp). That is no fault of the audio, so nothing is blocked:
//
//   - The intake ends (ingress state 3, what is queued dropped). What the
//     journal holds is cut back to its last whole record and made durable
//     where the disk still takes that; otherwise the last durable length
//     stands. That end is the row's `journal_durable_bytes`, and the audio up
//     to it is what was kept (IntakeEnd, with its length in milliseconds).
//   - Its stop always succeeds: the row is stopped with that end (finalizing
//     once it has a meeting), and the stream thread delivers the kept audio
//     and ends the hosted stream as for any stopped recording.
//   - A row the store cannot take is held in the delivery (`held_unsaved`):
//     the in-memory row is the recording's state from then on, the stream
//     thread writes it before each of its steps (every later write of the
//     row carries it too) and waits while the disk stays full. A restart
//     before that finds the last row written, still capturing: recovery
//     stops it at the journal's end, which is the same kept audio.
//
// Every function here runs under the runtime mutex.

#include <cstdint>
#include <expected>
#include <string_view>

#include "runtime_core.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

// Ends the recording's intake for `cause`: settles the kept end, records the
// IntakeEnd (the first cause stays) and writes or holds the row. Nothing for
// a recording without a delivery.
void end_intake_on_exhaustion(RuntimeCore& core, std::string_view recording_id, StorageExhaustion cause,
                              std::uint64_t now_ms);

// The stop of a recording whose intake ended for exhaustion: the row stopped
// at the kept end, written or held. NotActive without such an intake end; a
// stopped row answers as a repeated stop does (the same end time, else
// NotActive).
std::expected<RecordingStreamState, RuntimeError> stop_after_exhaustion(RuntimeCore& core,
                                                                        std::string_view recording_id,
                                                                        std::string_view recording_ended_at,
                                                                        std::uint64_t now_ms);

// Makes `next` the delivery's row: saved, or held when the store refuses it
// for exhaustion. Any other failure of the save leaves the delivery as it was.
std::expected<RecordingStreamState, RuntimeError> save_or_hold(RuntimeCore& core, DeliveryState& delivery,
                                                               RecordingStreamState next);

// Writes a held row; nothing to do for one that is not held.
std::expected<void, RuntimeError> write_held_row(RuntimeCore& core, DeliveryState& delivery);

// Counts over the store's rows, with every held row counted as the runtime
// holds it rather than as the store last took it.
std::expected<store::recording_stream::RecordingStreamCounts, RuntimeError> counts_with_held_rows(
    const RuntimeCore& core);

}  // namespace norvalis::recording
