#pragma once

// The journal thread of a capture session and the processing of one queued
// chunk into the recording's journal.
//
// The thread ("norvalis-record-journal") runs while its recording's capture
// phase is capturing. Each pass, under the runtime mutex, drains the chunks
// that were queued when the drain began (later ones wait for the next pass,
// so steady audio cannot hold the runtime mutex for good) and then
// checkpoints: the first checkpoint is tried every pass until one is
// written, later ones at most once per 1000 ms of wall time (a clock that
// went back counts as no time). A chunk leaves the queue only once it was
// processed. Between passes it waits at most 1 s for a wake, and when the
// journal holds bytes no checkpoint made durable yet, only until the next
// checkpoint is due: the checkpoint is written on time, not at the chunk
// after it.
//
// One chunk: the activity detector hears it first; then the microphone lane
// goes through the echo canceller (with the system lane as reference) once
// the canceller has reference audio, and is otherwise journaled as
// captured; the system lane is journaled as captured and then fed as
// reference. A system silence chunk that arrives while the system lane is
// behind the microphone lane starts the reference at the microphone's
// position instead (the canceller then starts late). A microphone silence
// chunk, a new generation or the stop finishes the canceller: every
// microphone chunk it still holds is journaled, filled from the captured
// audio where processed samples are missing. Processed samples are clamped
// to -1.0 .. 0.9999695 and rounded half away from zero.
//
// Microphone gain (only for the "macos" device platform, PCM on lane 1): an
// RMS level with hysteresis (voice from 0.011 when quiet, from 0.007
// otherwise) moves the gain toward 1.0 (voice, 12 ms) or 0.22 (quiet,
// 190 ms), clamped to 0.22 .. 1.0; samples are scaled only below 0.999.
//
// Failures: a memory journal out of memory closes the ingress (state 1) and
// discards the queue without blocking the delivery; a chunk or checkpoint
// the machine's storage refused (no space, a quota, a disk I/O error) ends
// the intake with what the journal holds durably (state 3, the queue
// discarded, nothing blocked: storage_exhaustion.hpp); any other processing
// failure, of a chunk or of a checkpoint (what was appended can then no
// longer be made durable), closes the ingress (state 0), keeps the queue and
// blocks the delivery with the ingest failure code
// "v1:p:recovery:corrupt:0:0" (block_ingest_failure, delivery_failures.hpp).
// The thread then writes
// "velmora-norvalis-recording:durable-ingress-failed:<class word>" and
// "velmora-norvalis-recording:durable-ingress-failed:reason:<reason>"
// (ingest_failure_reason) to standard error and ends. Chunks journaled
// before a failure stay.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "capture_session.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

struct RecordingRuntime;

void journal_thread_main(std::shared_ptr<RecordingRuntime> runtime, std::shared_ptr<CaptureSession> session);

// Whether anything was queued. The caller holds the runtime mutex.
std::expected<bool, RuntimeError> drain_ingress(RuntimeCore& core, CaptureSession& session,
                                                std::string_view recording_id, std::int64_t now_ms);

std::expected<void, RuntimeError> process_chunk(RuntimeCore& core, std::string_view recording_id,
                                                const QueuedChunk& queued);

// Flushes the canceller and journals every microphone chunk it held, then
// drops it.
std::expected<void, RuntimeError> finish_echo_canceller(DeliveryState& delivery);

// False when the journal holds no bytes beyond the durable ones.
std::expected<bool, RuntimeError> checkpoint_if_changed(RuntimeCore& core, std::string_view recording_id,
                                                        std::int64_t now_ms);
// Syncs the journal and saves the durable length; the saved row.
std::expected<RecordingStreamState, RuntimeError> checkpoint(RuntimeCore& core, std::string_view recording_id,
                                                             std::int64_t now_ms);

// Why processing failed, for the log: the file and the operating system's
// text ("/…/rec.mstr: No space left on device") when a file operation of the
// journal or the store failed, else the error's own text. The caller holds
// the runtime mutex.
std::string ingest_failure_reason(const RuntimeCore& core, std::string_view recording_id, const RuntimeError& error);

// A journal error that says the memory journal's budget is spent.
bool is_journal_out_of_memory(const RuntimeError& error);

// A value in sample units rounded half away from zero and clamped to
// -32768 .. 32767, as processed and scaled samples are journaled. Within the
// range a sample can come from, the truncation and the exact remainder decide
// the rounding without a branch or a call into the maths library (std::round
// is one on the baseline instruction set); anything else goes through
// std::round.
inline std::int16_t round_to_sample(double value) {
    if (value > -65536.0 && value < 65536.0) [[likely]] {
        const auto whole = static_cast<std::int32_t>(value);     // toward zero
        const double rest = value - static_cast<double>(whole);  // exact at this size
        const std::int32_t rounded = whole + (rest >= 0.5 ? 1 : 0) - (rest <= -0.5 ? 1 : 0);
        return static_cast<std::int16_t>(std::clamp(rounded, -32768, 32767));
    }
    return static_cast<std::int16_t>(std::clamp(std::round(value), -32768.0, 32767.0));
}

// The gain step alone: scales `chunk` in place when it applies and gives the
// new gain and state; none when it does not apply.
struct GainStep {
    float gain = 1.0f;
    std::uint8_t state = kGainUnset;
};
std::optional<GainStep> apply_microphone_gain(const DeliveryState& delivery, AudioChunk& chunk);

}  // namespace norvalis::recording
