#pragma once

// The requests that drive one recording's capture: start, stop, checkpoint
// and snapshot, the steps that end a capture in the recording's row, and
// the upload-recovery step the stream side uses.
//
// Start opens the recording's delivery record (open_delivery_record) under
// the runtime mutex and then starts its capture session. The record is
// always new: a recording id that the runtime holds or the store keeps
// (delivered or not) is Duplicate. The refusals come in this order: a
// storage reset that must come first (Unavailable), a held or stored id
// (Duplicate), a calendar event id without its occurrence start or the
// reverse (NotActive), an expected calendar scope that is not the signed-in
// identity's fingerprint less "v1:" (NotActive). None of them leaves a
// journal or a row behind. A calendar event named without a signed-in
// identity is dropped from the row.
//
// The journal, with audio encryption on: on the volatile store in memory;
// else a sealed file when a key was admitted; else in memory when
// encryption fails closed ("audio-memory-fallback"); else a plain file
// ("audio-plaintext-fallback"). With audio encryption off: in memory on the
// volatile store ("audio-memory-fallback"), else a plain file. Journal
// files are created exclusively, never over an existing file.
//
// Stop ends the ingress, journals everything still queued, flushes the echo
// canceller, syncs the journal and saves the stopped row (finalizing when
// the row has a meeting id and is not blocked). After a processing failure
// it ends the capture anyway: a memory journal that ran out of memory is
// synced and stopped without the canceller; after the machine's storage
// refused a write (its own writes included) it stops at what the journal
// holds durably and succeeds even when the store cannot take the row yet
// (storage_exhaustion.hpp); after any other failure the row is blocked and
// stopped without a sync. A repeated stop with the same end
// time answers the same row; with another, NotActive. A recording only in
// the recently delivered map answers its row when it belongs to the current
// account. `durable` is false while the recording's audio is only in
// memory.
//
// Belongs to the current account: a signed-in identity exists and the row's
// hosted account id is the identity's, or, for a row without one, its
// hosted scope fingerprint is the identity's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/recording/engine.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

struct RecordingRuntime;

// What a start carries: the facade's record, so that the C interface hands
// it on unchanged.
using StartRequest = engine::StartFields;

struct StopAnswer {
    RecordingStreamState state;
    bool durable = false;
    // Why the intake ended before the stop, when the disk ended it.
    std::optional<IntakeEnd> intake_end;
};

struct SnapshotAnswer {
    RecordingStreamState state;
    // The meeting a delivered recording ended in.
    std::optional<std::string> delivered_reference;
    // Why the intake ended before the stop, when the disk ended it.
    std::optional<IntakeEnd> intake_end;
};

std::expected<RecordingStreamState, RuntimeError> handle_start(RecordingRuntime& runtime, StartRequest request);
std::expected<StopAnswer, RuntimeError> handle_stop(RecordingRuntime& runtime, std::string_view recording_id,
                                                    std::string_view recording_ended_at, std::uint64_t now_ms);
std::expected<RecordingStreamState, RuntimeError> handle_checkpoint(RecordingRuntime& runtime,
                                                                    std::string_view recording_id,
                                                                    std::uint64_t now_ms);
std::expected<std::optional<SnapshotAnswer>, RuntimeError> handle_snapshot(RecordingRuntime& runtime,
                                                                           std::string_view recording_id);

// Creates the recording's journal, saves its first row and registers its
// DeliveryState. The caller holds the runtime mutex.
std::expected<RecordingStreamState, RuntimeError> open_delivery_record(RuntimeCore& core, StartRequest request);

// The ends of capture in the row; the caller holds the runtime mutex.
std::expected<RecordingStreamState, RuntimeError> stop_capture(RuntimeCore& core, std::string_view recording_id,
                                                               std::string_view recording_ended_at,
                                                               std::uint64_t now_ms);
std::expected<RecordingStreamState, RuntimeError> mark_capture_stopped(RuntimeCore& core, std::string_view recording_id,
                                                                       std::string_view recording_ended_at,
                                                                       std::uint64_t now_ms);
std::expected<RecordingStreamState, RuntimeError> stop_after_memory_full(RuntimeCore& core,
                                                                         std::string_view recording_id,
                                                                         std::string_view recording_ended_at,
                                                                         std::uint64_t now_ms);
std::expected<RecordingStreamState, RuntimeError> stop_after_ingest_failure(RuntimeCore& core,
                                                                            std::string_view recording_id,
                                                                            std::string_view recording_ended_at,
                                                                            std::uint64_t now_ms);

// Keeps `retry_request` and moves a stopped, fully durable recording
// without a live session or receipt to finalizing as an upload recovery.
std::expected<void, RuntimeError> begin_upload_recovery(DeliveryState& delivery, store::CoreStore& store,
                                                        const HostedIdentity& retry_request, std::uint64_t now_ms);

// The recording's audio is only in memory. The caller holds the runtime mutex.
bool is_memory_only(const RuntimeCore& core, std::string_view recording_id);

bool belongs_to_current_account(const RuntimeCore& core, const RecordingStreamState& state);

}  // namespace norvalis::recording
