#pragma once

// The documents the capture service sends the core for one recording, and
// the identifiers and instants written into them. All are plain functions of
// their arguments; the two senders only write the document and hand it to
// the runtime.
//
// Activity requests: the object {"operation", "recording_id", "generation"}
// followed, each only when given, by "audio_capture_plan" {"microphone",
// "systemAudio"}, "active_capture_ms", "calendar_end_elapsed_ms",
// "calendar_end_delta_ms" (signed) and "observations_current". The lid's
// observation is the activity request "activity_lid_observation" with
// "registration_epoch", "revision", "closed" (null when unknown) and
// "awake_external_display" (null when absent) after the common fields.
//
// The start: one lowercase UUID U names the recording "recording-" + U, the
// epoch U and the journal "recording-" + U + ".mfrm"; the start instant is
// UTC with three decimals and "Z"; "device_platform" is "macos".

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/recording_engine/recording_lid_observer.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::capture_service {

using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;
using BridgeError = core_bridge::velmora_norvalis_core_bridge::BridgeError;

struct ActivityRequestFields {
    std::optional<capture_state::CaptureAudioCapturePlan> audioCapturePlan;
    std::optional<std::uint64_t> activeCaptureMs;
    std::optional<std::uint64_t> calendarEndElapsedMs;
    std::optional<std::int64_t> calendarEndDeltaMs;
    std::optional<bool> observationsCurrent;
};

support::OrderedJSON activityRequestDocument(std::string_view operation, std::string_view recordingID,
                                             std::uint64_t generation, const ActivityRequestFields& fields = {});
// The core's answer as it is; a bridge error as the error.
std::expected<std::string, BridgeError> sendActivityRequest(std::string_view operation, Recording& runtime,
                                                            std::string_view recordingID, std::uint64_t generation,
                                                            const ActivityRequestFields& fields = {});
support::OrderedJSON lidObservationRequestDocument(const recording_engine::RecordingLidObservation& observation,
                                                   std::string_view recordingID, std::uint64_t generation);
std::expected<std::string, BridgeError> reportLidObservation(
    const recording_engine::RecordingLidObservation& observation, Recording& runtime, std::string_view recordingID,
    std::uint64_t generation);

// A random (version 4) UUID in lowercase; empty when no randomness is had.
std::string makeCaptureUUID();
std::string captureTimestampText(std::chrono::system_clock::time_point instant);
// Before the epoch reads as 0.
std::uint64_t wallClockMilliseconds(std::chrono::system_clock::time_point instant);
// "recording-" + the lowercase SHA-256 of "recording:" + the capture's
// recording identifier: the identifier the core shows a recording under.
std::string publicRecordingID(std::string_view recordingID);
support::OrderedJSON startRequestDocument(const capture_state::CaptureStartContext& context, std::string_view uuid,
                                          std::string_view startedAtText, std::uint64_t nowMs);

// How the core's record of a recording (its "snapshot" or "stop" answer)
// says the recording's audio intake ended for good, if it did. The core then
// takes no more of its audio; what it journaled before stays. Either its
// delivery is blocked with the code the core gives a recording whose audio
// it could not process (a failed write), or the machine's storage refused a
// write ("intake_end": "disk-full", "disk-quota" or "disk-error", and the
// milliseconds of audio kept); such a recording is not blocked: it is
// delivered with what was kept.
struct EndedIntakeRecord {
    // The storage stop, without its session; none for a processing failure.
    std::optional<capture_state::CaptureStorageStop> storage;
};
std::optional<EndedIntakeRecord> endedIntakeIn(std::string_view streamState);
// What the core's record of the recording says; a request the core refuses
// says nothing.
std::optional<EndedIntakeRecord> endedIntake(Recording& runtime, std::string_view recordingID);
// What the user is told of a storage stop: why the recording stopped and
// how much of it was kept ("The disk is full, so the recording stopped. 19
// seconds of audio was kept and will be uploaded once there is space again.").
std::string storageStopMessage(const capture_state::CaptureStorageStop& stop);
// The bytes of 24000 Hz mono PCM16 in `milliseconds` and back.
inline constexpr std::int64_t kPCMBytesPerSecond = 48'000;

// The word a source is logged under ("source": "mic" or "system"), as the
// diagnostics allowlist knows it.
std::string_view diagnosticSourceLabel(recording_engine::RecordingAudioSource source);

}  // namespace norvalis::app::capture_service
