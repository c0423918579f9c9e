#pragma once

// The application's activity and echo-canceller requests for one running
// recording: the activity reset, the tick that asks the inactivity policy
// for its decision, the user's choices (retry after a pause, defer the
// silence stop, dismiss a warning, keep recording), the lid and capture
// discontinuity observations, and the echo canceller's capture
// discontinuity.
//
// Every request but the reset and the echo-canceller one is admitted the
// same way: the recording's capture session must exist; under its activity
// mutex it must hold an activity state of the request's generation; under
// its ingress mutex (taken inside, released at once) the ingress must be
// open and expect that generation. Anything else is NotActive and changes
// nothing, so a request left over from an earlier capture has no effect.
// The activity mutex stays held while the request acts.
//
// source_pcm_bytes is twice the larger lane sample count of the ingress;
// all bits set when that does not fit a signed 64-bit value.
//
// The tick evaluates the policy under the activity mutex. When the caller's
// observations are not current, or the ingress holds chunks the detector
// has not seen, and both lanes were live, it hands the policy the hold
// observation instead of a snapshot, so a backlog cannot look like silence.
// Then, with the activity mutex released, it brings the session's
// meeting-end polling up to date: the runtime's detection switch, the
// snapshot's lane-restart time (a new one resets the meeting-end state), a
// quiet lane (resets it and drops the calendar end delta), the delta and the
// tick's time for the stream thread's polling, the live stream session
// (with one, a tick without a delta, or more than 5000 ms after the last
// tick that brought one, resets the state), and the countdown, which turns
// the answer into the meeting-end warning or stop with the countdown as
// inactivity_remaining_ms; a due countdown read after the hold observation
// is answered as a countdown with nothing left. The stream thread is
// woken after every tick. A decision that stops the recording, or a policy
// that holds a stop, drops the calendar end delta. A session gone between
// the two halves fails the tick with NotActive after the policy ran.
//
// The echo canceller's capture discontinuity marks the activity like the
// activity request does, then, under the runtime mutex, journals every
// queued chunk before it restarts the canceller's delay estimation, so the
// audio captured before the jump is not measured against the new delay.
//
// Lock order: activity mutex, then ingress mutex; the runtime mutex and the
// meeting-end mutex are taken only after both are released, one at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "norvalis/audio/inactivity.hpp"
#include "norvalis/recording/records.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

struct RecordingRuntime;

// The sources a recording captures.
struct AudioCapturePlan {
    bool microphone = false;
    bool system_audio = false;
};

struct ActivityTick {
    std::uint64_t generation = 0;
    std::uint64_t active_capture_ms = 0;
    std::optional<std::uint64_t> calendar_end_elapsed_ms;
    // Now minus the calendar end (negative before it).
    std::optional<std::int64_t> calendar_end_delta_ms;
    bool observations_current = true;
};

// Twice the larger count, all bits set when that exceeds a signed 64-bit value.
std::uint64_t source_pcm_bytes(std::uint64_t microphone_samples, std::uint64_t system_samples);

std::expected<void, RuntimeError> handle_activity_reset(RecordingRuntime& runtime, std::string_view recording_id,
                                                        std::uint64_t generation, std::optional<AudioCapturePlan> plan);
std::expected<ActivityReport, RuntimeError> handle_activity_tick(RecordingRuntime& runtime,
                                                                 std::string_view recording_id,
                                                                 const ActivityTick& tick);
std::expected<void, RuntimeError> handle_activity_retry_pause(RecordingRuntime& runtime, std::string_view recording_id,
                                                              std::uint64_t generation);
std::expected<void, RuntimeError> handle_activity_defer_inactivity_stop(RecordingRuntime& runtime,
                                                                        std::string_view recording_id,
                                                                        std::uint64_t generation);
std::expected<void, RuntimeError> handle_activity_capture_discontinuity(RecordingRuntime& runtime,
                                                                        std::string_view recording_id,
                                                                        std::uint64_t generation);
std::expected<void, RuntimeError> handle_activity_dismiss_warning(RecordingRuntime& runtime,
                                                                  std::string_view recording_id,
                                                                  std::uint64_t generation);
// Also ends meeting-end polling for the rest of the recording.
std::expected<void, RuntimeError> handle_activity_continue_recording(RecordingRuntime& runtime,
                                                                     std::string_view recording_id,
                                                                     std::uint64_t generation);
std::expected<ActivityReport, RuntimeError> handle_activity_lid_observation(
    RecordingRuntime& runtime, std::string_view recording_id, std::uint64_t generation,
    const audio::activity::LidObservation& observation);
std::expected<void, RuntimeError> handle_aec_capture_discontinuity(RecordingRuntime& runtime,
                                                                   std::string_view recording_id);

}  // namespace norvalis::recording
