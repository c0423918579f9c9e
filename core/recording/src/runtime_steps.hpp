#pragma once

// The steps the runtime's frame calls into: the unfinished-recordings read
// and the key admission of an engine start, the storage-recovery gate and
// the cleanup passes of the processing thread, the retry step, the
// finalization step, and the body of a capture session's stream thread
// (the journal thread is journal_thread.hpp).
//
// The cleanup passes, the retry step and the finalization step live in
// cleanup_passes.cpp (see cleanup_passes.hpp):
//   - the gate is the storage-recovery cleanup (storage_recovery.hpp); a
//     pass runs when it succeeds (an engine that requires a storage reset
//     never runs one);
//   - the retry step verifies a delivered recording's hosted processing,
//     stores the service's verdict, cleans up its journal once processing
//     is complete, and schedules its next verification (300 s, 3600 s once
//     the row is a day old, or the service's retry-after when longer);
//   - the finalization step reopens a store that fell back to memory and,
//     when nothing is delivering, held only in memory or claimed, puts a
//     fresh core over it and resumes the recordings it lists;
//   - the stream thread runs the stream worker (stream_worker.hpp) and then
//     marks its half of the session finished.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_session.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

struct RecordingRuntime;

// Both in recovery.cpp: the pending rows through read_durable_audio, and
// the audio-key state and key parks of the journals on disk.
std::expected<std::vector<RecordingStreamState>, RuntimeError> list_pending_with_durable_audio(RuntimeCore& core);
void admit_audio_key_for_journals(RuntimeCore& core);

// False when the passes must be skipped.
bool run_cleanup_gate(RecordingRuntime& runtime);
void run_cleanup_pass(RecordingRuntime& runtime, std::string_view trigger, std::int64_t now_ms);
std::expected<void, RuntimeError> verify_processing(RecordingRuntime& runtime, const std::string& recording_id);
// With an audio key from the engine thread (loaded for `storage_directory`),
// or without one from the processing loop.
std::expected<void, RuntimeError> finalization_step(RecordingRuntime& runtime,
                                                    const std::optional<std::string>& storage_directory,
                                                    std::optional<AudioKey> audio_key);

void stream_thread_main(std::shared_ptr<RecordingRuntime> runtime, std::shared_ptr<CaptureSession> session);

}  // namespace norvalis::recording
