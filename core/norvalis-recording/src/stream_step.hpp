#pragma once

// One unit of delivery work for one recording, run by its stream thread:
// applies a waiting end outcome, blocks or repairs the stream, discards an
// empty one, reconciles receipts and opens a live record-stream session,
// sends journal frames and finishes the session once every frame is
// acknowledged.
//
// The runtime mutex is taken per phase and never held across a network call.

#include <expected>
#include <string>

#include "capture_session.hpp"
#include "runtime_error.hpp"

namespace norvalis::runtime {

struct RecordingRuntime;

// The recording's updated stream state, or why the step could not run:
// NotActive when the recording has no stream state or nothing can be done,
// Unavailable when the runtime closed while a session was being attached.
std::expected<RecordingStreamState, RuntimeError> stream_session_step(RecordingRuntime& runtime,
                                                                      const std::string& recording_id,
                                                                      CaptureSession& session);

// Whether an end outcome waits in the session's slot.
bool has_end_outcome(CaptureSession& session);

}  // namespace norvalis::runtime
