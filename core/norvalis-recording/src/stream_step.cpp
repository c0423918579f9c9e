/*
 * Answers a stream step with NotActive and reports no waiting end outcome, without reading the
 * runtime, the recording id or the session, so neither call changes any state.
 */
#include "stream_step.hpp"

#include "runtime.hpp"

namespace norvalis::runtime {

std::expected<RecordingStreamState, RuntimeError> stream_session_step(RecordingRuntime& runtime,
                                                                      const std::string& recording_id,
                                                                      CaptureSession& session) {
    (void)runtime;
    (void)recording_id;
    (void)session;
    return std::unexpected(RuntimeError::not_active());
}

bool has_end_outcome(CaptureSession& session) {
    (void)session;
    return false;
}

}  // namespace norvalis::runtime
