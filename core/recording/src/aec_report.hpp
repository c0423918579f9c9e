#pragma once

// The echo-canceller diagnostics of a running recording, as the
// application's diagnostics poll them.
//
// A recording's canceller can be replaced during capture (a new generation
// or a capture discontinuity restarts delay estimation); the delivery state
// keeps the diagnostics of every canceller that finished. The report merges
// the live canceller's figures into a copy of that record: the counters add
// up (saturating at the largest value), the delay, its status, the last
// re-acquisition trigger, ERLE and the double-talk flags are the live
// canceller's. The stored record is never changed by a report.
//
// The report never waits: a runtime mutex held by another thread, an
// unknown recording and a recording whose capture stopped all answer none.
// Writing the answer (key order, a non-finite ERLE as null) is the C
// interface's.

#include <expected>
#include <optional>
#include <string_view>

#include "norvalis/audio/aec.hpp"
#include "runtime.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

std::expected<std::optional<audio::aec::AecDiagnostics>, RuntimeError> report_aec_diagnostics(
    RecordingRuntime& runtime, std::string_view recording_id);

}  // namespace norvalis::recording
