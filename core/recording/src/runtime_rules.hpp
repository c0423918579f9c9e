#pragma once

// Small rules of the recording runtime that depend on nothing but their
// inputs:
//   - public_recording_id: the identifier a recording is shown under outside
//     the core, "recording-" and the 64 lower-case hex digits of SHA-256 over
//     "recording:" + the internal id, so that internal ids never leave it;
//   - derive_permanent_failure_code: the permanent code stored for a
//     recording that can no longer be delivered automatically. It keeps the
//     upload stage of an upload-stage code (else "recovery") and the attempt
//     number of a code that parses; status none, kind internal;
//   - capture_stopped: the recording's capture has ended for good.

#include <string>
#include <string_view>

#include "norvalis/store/recording_stream.hpp"

namespace norvalis::recording {

std::string public_recording_id(std::string_view recording_id);

std::string derive_permanent_failure_code(const store::recording_stream::RecordingStreamState& state);

inline bool capture_stopped(const store::recording_stream::RecordingStreamState& state) noexcept {
    return state.capture_phase == store::recording_stream::CapturePhase::Stopped;
}

}  // namespace norvalis::recording
