/*
 * Moves captured audio from a session's ingress queue into the recording's journal and makes it
 * durable about once a second. Each chunk first feeds the activity detector, then goes by lane:
 * system audio is journaled and also serves as the echo canceller's reference, while microphone
 * audio passes the canceller, when there is one, and the gain before it is encoded and appended.
 * The thread holds the runtime mutex while it drains and checkpoints, takes the session's ingress
 * and activity mutexes briefly inside it, and sleeps with none held. A failed drain or checkpoint
 * ends the intake and the thread.
 */
#include "journal_thread.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include "delivery_failures.hpp"
#include "norvalis/support/pcm.hpp"
#include "runtime.hpp"
#include "storage_exhaustion.hpp"
#include "stream_step.hpp"

namespace norvalis::recording {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kPcm = 1;
constexpr std::uint8_t kOpus = 2;
constexpr std::uint8_t kSilence = 3;
// Samples per second. The canceller is created for this rate, and the gain turns sample counts
// into seconds with it.
constexpr std::uint32_t kRate = 24000;
constexpr std::size_t kReferenceBlock = 256;
constexpr std::int64_t kCheckpointSpacingMs = 1000;

// Lets through PCM with exactly two bytes a sample, and silence, which has a sample count but no
// payload. The remainder test matters: 5 bytes halve to 2 and would otherwise match a count of 2.
// The canceller paths rely on this when they turn sample counts into byte positions.
bool well_formed(const AudioChunk& chunk) {
    if (chunk.generation == 0 || chunk.sample_count == 0) return false;
    if (chunk.encoding == kPcm) return chunk.payload.size() / 2 == chunk.sample_count && chunk.payload.size() % 2 == 0;
    return chunk.encoding == kSilence && chunk.payload.empty();
}

// Samples are stored low byte first, whatever the byte order of the machine. The caller has sized
// the buffer to hold 2 * index + 2 bytes.
void put_sample(std::vector<std::uint8_t>& out, std::size_t index, std::int16_t sample) {
    const auto bits = static_cast<std::uint16_t>(sample);
    out[2 * index] = static_cast<std::uint8_t>(bits & 0xff);
    out[2 * index + 1] = static_cast<std::uint8_t>(bits >> 8);
}

std::int16_t get_sample(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * index]) |
                                     static_cast<std::uint16_t>(bytes[2 * index + 1]) << 8);
}

// Stops at the first piece that fails; the pieces before it stay appended.
std::expected<void, RuntimeError> append_all(DeliveryState& delivery, const std::vector<AudioChunk>& chunks) {
    for (const auto& piece : chunks) {
        auto appended = delivery.journal->append(piece);
        if (!appended) return std::unexpected(RuntimeError::journal(appended.error()));
    }
    return {};
}

std::expected<std::vector<AudioChunk>, RuntimeError> encode(DeliveryState& delivery, const AudioChunk& chunk) {
    auto encoded = opus_encoder::encode_mop1_block(delivery.encoders, chunk);
    if (!encoded) return std::unexpected(RuntimeError::audio_encode(static_cast<std::uint8_t>(encoded.error().kind)));
    return std::move(*encoded);
}

// Commits a gain step once its audio is on its way. Kept apart from apply_microphone_gain so that
// a chunk that fails to encode leaves the gain and its state as they were.
void store_gain(DeliveryState& delivery, const std::optional<GainStep>& step) {
    if (!step) return;
    delivery.microphone_gain = step->gain;
    delivery.gain_state = step->state;
}

// One chunk to the journal as it is (after the gain).
std::expected<void, RuntimeError> lane_step(DeliveryState& delivery, const AudioChunk& chunk) {
    std::optional<GainStep> gain;
    std::expected<std::vector<AudioChunk>, RuntimeError> encoded;
    if (chunk.lane == 1 && chunk.encoding == kPcm) {
        // The gain rewrites samples in place, so it works on a copy and the caller's chunk stays
        // as captured.
        AudioChunk scaled = chunk;
        gain = apply_microphone_gain(delivery, scaled);
        encoded = encode(delivery, scaled);
    } else {
        encoded = encode(delivery, chunk);
    }
    if (!encoded) return std::unexpected(encoded.error());
    // The gain is stored after the append, so a failed append does not advance it. The next
    // chunk's gain continues from this one's.
    if (auto appended = append_all(delivery, *encoded); !appended) return appended;
    store_gain(delivery, gain);
    return {};
}

// Journals what the canceller has ready: first the chunks encoded earlier,
// then each pending microphone chunk whose processed samples are all there
// (or, when finishing, whatever is there, the rest from the captured audio).
std::expected<void, RuntimeError> emit_ready(DeliveryState& delivery) {
    if (!delivery.echo_canceller) return {};
    auto& echo = *delivery.echo_canceller;
    for (;;) {
        while (!echo.encoded.empty()) {
            // A piece leaves the queue after its append succeeded. After a failure it is still at
            // the front, and a later call goes on from there without losing or repeating a piece.
            auto appended = delivery.journal->append(echo.encoded.front());
            if (!appended) return std::unexpected(RuntimeError::journal(appended.error()));
            echo.encoded.pop_front();
        }
        if (echo.pending_microphone.empty()) {
            if (echo.finishing) {
                // The diagnostics live in the canceller and have to be merged before the reset
                // destroys it. The reset also ends the life of what echo refers to, so nothing may
                // use it afterwards.
                audio::aec::AecDiagnostics::merge(delivery.aec_diagnostics, echo.canceller.diagnostics());
                delivery.echo_canceller.reset();
            }
            return {};
        }
        const AudioChunk& captured = echo.pending_microphone.front();
        const auto count = static_cast<std::size_t>(captured.sample_count);
        // The canceller may give its output later than its input, so a chunk waits until all its
        // samples are there. When finishing, no more will come and the chunk goes out with what
        // there is.
        if (echo.processed.size() < count && !echo.finishing) return {};

        AudioChunk out;
        out.sample_count = captured.sample_count;
        out.generation = captured.generation;
        out.lane = 1;
        out.encoding = kPcm;
        out.payload.resize(count * 2);
        const std::size_t available = std::min(count, echo.processed.size());
        for (std::size_t i = 0; i < available; ++i) {
            // The bounds map onto the 16-bit range: -1.0 gives -32768, and 0.9999695 gives about
            // 32767, where 1.0 would give 32768 and not fit.
            const double clamped = std::clamp(static_cast<double>(echo.processed[i]), -1.0, 0.9999695);
            put_sample(out.payload, i, round_to_sample(clamped * 32768.0));
        }
        // Fills the samples the canceller did not deliver. With 480 captured and 300 processed,
        // bytes 600 to 959 come from the captured payload, so the chunk keeps its length and later
        // audio keeps its place. With all of them processed, nothing is copied.
        std::copy(captured.payload.begin() + static_cast<std::ptrdiff_t>(available * 2), captured.payload.end(),
                  out.payload.begin() + static_cast<std::ptrdiff_t>(available * 2));

        const auto gain = apply_microphone_gain(delivery, out);
        auto encoded = encode(delivery, out);
        if (!encoded) return std::unexpected(encoded.error());
        // The pieces go to the queue rather than straight to the journal, and the next round
        // appends them. Once they are queued, the microphone chunk and its samples can be dropped:
        // a failed append then does not encode the chunk or apply its gain a second time.
        for (auto& piece : *encoded) echo.encoded.push_back(std::move(piece));
        store_gain(delivery, gain);
        echo.pending_microphone.pop_front();
        // Removes just what this chunk used; samples beyond it belong to the next pending chunk.
        // The reference to the captured chunk is no longer valid here, as the chunk was popped
        // above.
        echo.processed.erase(echo.processed.begin(), echo.processed.begin() + static_cast<std::ptrdiff_t>(available));
    }
}

// Gives the canceller the chunk without its first skip samples. The caller makes sure that skip is
// below the sample count, otherwise count - from would wrap around.
void push_reference(CancellerState& echo, const AudioChunk& chunk, std::uint64_t skip) {
    const auto count = static_cast<std::size_t>(chunk.sample_count);
    const auto from = static_cast<std::size_t>(skip);
    if (chunk.encoding == kPcm) {
        const auto samples = support::pcm::pcm16le_to_samples(
            std::span<const std::uint8_t>(chunk.payload).subspan(from * 2, (count - from) * 2));
        echo.canceller.push_reference(samples);
    } else {
        // Silence carries no payload, so zeros stand for it, fed from one shared block to avoid a
        // buffer as long as the silence: 600 samples go in as 256, 256 and 88.
        static const std::vector<float> zeros(kReferenceBlock, 0.0f);
        for (std::size_t left = count - from; left > 0;) {
            const std::size_t piece = std::min(left, kReferenceBlock);
            echo.canceller.push_reference(std::span<const float>(zeros.data(), piece));
            left -= piece;
        }
    }
    echo.has_reference = true;
}

std::expected<void, RuntimeError> microphone_chunk(DeliveryState& delivery, const AudioChunk& chunk) {
    if (chunk.encoding == kSilence) {
        // Pending microphone audio is older than this silence, so it has to reach the journal
        // first. This also ends the canceller; a later system chunk may create a new one.
        if (auto finished = finish_echo_canceller(delivery); !finished) return finished;
        return lane_step(delivery, chunk);
    }
    if (!delivery.echo_canceller) return lane_step(delivery, chunk);
    auto& echo = *delivery.echo_canceller;
    const auto samples = support::pcm::pcm16le_to_samples(chunk.payload);
    if (echo.has_reference && !echo.finished) {
        // The captured chunk is kept beside the processed samples because it supplies their count
        // and generation, and the audio for any that are missing at the end.
        echo.pending_microphone.push_back(chunk);
        const auto out = echo.canceller.process_capture(samples);
        echo.processed.insert(echo.processed.end(), out.begin(), out.end());
        return emit_ready(delivery);
    }
    // Without reference audio the canceller only adapts; the captured audio is journaled.
    (void)echo.canceller.process_capture(samples);
    return lane_step(delivery, chunk);
}

std::expected<void, RuntimeError> system_chunk(DeliveryState& delivery, const AudioChunk& chunk) {
    // Both cursors are read before the chunk is journaled, since the append moves the system
    // cursor and the skip below is counted from the chunk's start.
    const std::uint64_t before = delivery.journal->cursor(journal::Lane::System).sample_cursor;
    const std::uint64_t microphone = delivery.journal->cursor(journal::Lane::Microphone).sample_cursor;
    // Silence on a system lane that is behind the microphone covers time whose microphone audio is
    // already journaled. The reference is to start at the microphone's position, so the part
    // before it is skipped.
    if (!delivery.echo_canceller && !delivery.reference_skip && chunk.encoding == kSilence && before < microphone) {
        delivery.reference_skip = microphone;
        delivery.reference_started_late = true;
    }
    if (auto journaled = lane_step(delivery, chunk); !journaled) return journaled;

    std::uint64_t skip = 0;
    if (delivery.reference_skip) {
        const std::uint64_t until = *delivery.reference_skip;
        // With the system cursor at 1000, the microphone at 5000 and 6000 samples of silence, 4000
        // are skipped and 2000 become reference. A chunk of 3000 is skipped whole, and the mark
        // stays for the next one, which starts at 4000 and skips up to 1000.
        skip = std::min(chunk.sample_count, until > before ? until - before : 0);
        if (before + chunk.sample_count >= until) delivery.reference_skip.reset();
    }
    if (chunk.sample_count <= skip) return {};
    if (!delivery.echo_canceller) {
        auto canceller = audio::aec::EchoCanceller::create(kRate);
        // A rate the canceller refuses leaves the microphone unprocessed.
        if (!canceller) return {};
        // The values are matched to the fields by position, so their order has to follow the
        // declaration of CancellerState.
        delivery.echo_canceller.emplace(CancellerState{
            std::move(*canceller), {}, {}, {}, chunk.generation, false, false, false, delivery.reference_started_late});
        // Cleared once it is handed over, so a canceller created later does not inherit the late
        // start.
        delivery.reference_started_late = false;
    }
    if (!delivery.echo_canceller->finished) push_reference(*delivery.echo_canceller, chunk, skip);
    return {};
}

// Runs before the chunk is journaled, so the detector hears it even if the journal then fails. The
// two mutexes are taken one after the other, not nested.
void feed_activity(CaptureSession& session, const QueuedChunk& queued) {
    {
        std::lock_guard lock(session.activity_mutex);
        auto& activity = session.activity;
        const auto& chunk = queued.chunk;
        // A chunk is left out when it belongs to another generation or was received before the
        // last reset. Unless the mode is Running, it must also have been received after the hold
        // ended; one received exactly at hold_until_ms is still held back.
        const bool feeds = activity.mode != ActivityMode::Absent && activity.detector &&
                           chunk.generation == activity.generation && activity.reset_at_ms <= queued.received_ms &&
                           (activity.mode == ActivityMode::Running || activity.hold_until_ms < queued.received_ms);
        if (feeds) {
            const std::size_t lane = chunk.lane == 1 ? audio::activity::kMicrophoneLane : audio::activity::kSystemLane;
            bool heard = false;
            if (chunk.encoding == kPcm) {
                heard = activity.detector->process(lane, chunk.payload, queued.received_ms, false).has_value();
            } else if (chunk.encoding == kSilence) {
                // The detector is given 16-bit samples, so silence is spelled out as two zero
                // bytes a sample.
                const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(chunk.sample_count) * 2, 0);
                heard = activity.detector->process(lane, zeros, queued.received_ms, false).has_value();
            }
            // Reached for an encoding the detector is not fed, and when it gave no result for the
            // audio. The lane then counts as not present instead of keeping an older state.
            if (!heard) activity.detector->set_lane_present(lane, false);
        }
    }
    std::lock_guard lock(session.ingress_mutex);
    // Counted down for each chunk, fed or not, because the backlog is about chunks waiting and not
    // about chunks heard. It stops at zero rather than wrapping.
    if (session.ingress.activity_backlog > 0) --session.ingress.activity_backlog;
}

// The failure's line, and the line of its reason.
void write_failure_lines(const RuntimeError& error, const std::string& reason) {
    // Both lines are built into one string and written with one call, so other output of this
    // process to stderr does not come between them.
    const std::string lines = "velmora-norvalis-recording:durable-ingress-failed:" + std::string(error.class_name()) +
                              "\nvelmora-norvalis-recording:durable-ingress-failed:reason:" + reason + "\n";
    std::fputs(lines.c_str(), stderr);
    std::fflush(stderr);
}

// The capture phase of the recording's row, when the runtime knows it.
std::optional<store::recording_stream::CapturePhase> capture_phase(const RuntimeCore& core,
                                                                   std::string_view recording_id) {
    const auto* state = core.find_stream_state(recording_id);
    if (state == nullptr) return std::nullopt;
    return state->capture_phase;
}

// Whether the recording's journal holds bytes that no checkpoint made durable yet.
bool checkpoint_would_write(RuntimeCore& core, std::string_view recording_id) {
    const auto* delivery = find_delivery(core, recording_id);
    return delivery != nullptr && delivery->journal &&
           delivery->state.journal_durable_bytes != delivery->journal->logical_length();
}

// How long until a checkpoint is due, a second after the last one (a clock
// that went back counts as no time): the thread wakes for it then instead of
// at the next chunk. A checkpoint written late leaves a window in which the
// stream thread, whose saves of the acknowledged cursors are due a second
// after the row's last save as well, commits the row on its own.
std::chrono::nanoseconds until_checkpoint_due(std::int64_t now_ms, std::int64_t last_checkpoint_ms) {
    const std::int64_t since = now_ms >= last_checkpoint_ms ? now_ms - last_checkpoint_ms : 0;
    // With the last checkpoint at 5000 and the clock at 5300, the wait is 700 ms. If it is already
    // overdue, at 6400 for example, the lower bound gives 1 ms instead of a negative wait.
    return std::chrono::milliseconds(std::clamp<std::int64_t>(kCheckpointSpacingMs - since, 1, kCheckpointSpacingMs));
}

}  // namespace

// Prefers the system's own message with the file it concerns: the journal's path for a journal Io
// error, the database's path for a store error with a system errno. Anything else falls back to
// the error's own text. It reads the deliveries, so the thread calls it while it holds the runtime
// mutex.
std::string ingest_failure_reason(const RuntimeCore& core, std::string_view recording_id, const RuntimeError& error) {
    if (const auto* cause = error.journal_error();
        cause && cause->kind == journal::JournalError::Kind::Io && cause->os_error) {
        const auto found = core.deliveries.find(recording_id);
        const bool known = found != core.deliveries.end() && found->second.journal;
        const std::string file = known ? found->second.journal->path().string() : "journal";
        return file + ": " + cause->os_error.message();
    }
    if (const auto* cause = error.store_error()) {
        if (const auto* sql = cause->sql_error(); sql && sql->system_errno != 0 && core.store) {
            return core.store->database_path() + ": " + std::generic_category().message(sql->system_errno);
        }
    }
    return error.to_string();
}

bool is_journal_out_of_memory(const RuntimeError& error) {
    const auto* cause = error.journal_error();
    return cause != nullptr && (cause->kind == journal::JournalError::Kind::MemoryLimit || cause->is_out_of_memory());
}

std::optional<GainStep> apply_microphone_gain(const DeliveryState& delivery, AudioChunk& chunk) {
    // The gain applies to microphone PCM from macOS devices. The payload length is checked here
    // too, because lane_step also passes chunks that were not well formed, and the loops below
    // index two bytes for each sample.
    if (delivery.state.device_platform != "macos" || chunk.lane != 1 || chunk.encoding != kPcm ||
        chunk.sample_count == 0 || chunk.generation == 0 || chunk.payload.size() != chunk.sample_count * 2) {
        return std::nullopt;
    }
    double gain = delivery.gain_state == kGainUnset ? 1.0 : delivery.microphone_gain;
    const auto count = static_cast<std::size_t>(chunk.sample_count);
    // The level is the root mean square of the chunk, with full scale at 1.0.
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double value = get_sample(chunk.payload, i) / 32768.0;
        sum += value * value;
    }
    const double level = std::sqrt(sum / static_cast<double>(count));
    if (!std::isfinite(level)) return std::nullopt;
    // Two thresholds keep the state from flickering. A level of 0.009 stays quiet after quiet and
    // stays voice after voice; with no state yet, it counts as voice.
    const bool voice = level >= (delivery.gain_state == kGainQuiet ? 0.011 : 0.007);
    const double target = voice ? 1.0 : 0.22;
    const double time_constant = voice ? 0.012 : 0.19;
    // The step depends on the chunk's duration, so the size of the chunks hardly changes the
    // curve. For 480 samples (20 ms) of quiet from gain 1.0, c is about 0.90 and the gain falls to
    // about 0.92. For voice from 0.22, c is about 0.19 and it rises to about 0.85, so speech comes
    // back much faster than it fades.
    const double c = std::exp(-(static_cast<double>(count) / kRate) / time_constant);
    gain += (target - gain) * (1.0 - c);
    if (std::isfinite(gain)) {
        gain = std::clamp(gain, 0.22, 1.0);
        // So close to 1.0 the samples are left exactly as they are. The whole chunk gets one gain,
        // the one reached at its end.
        if (gain < 0.999) {
            for (std::size_t i = 0; i < count; ++i) {
                put_sample(chunk.payload, i, round_to_sample(get_sample(chunk.payload, i) * gain));
            }
        }
    }
    // A gain that is not finite keeps the previous one.
    const double kept =
        std::isfinite(gain) ? gain : (delivery.gain_state == kGainUnset ? 1.0 : delivery.microphone_gain);
    return GainStep{static_cast<float>(kept), voice ? kGainVoice : kGainQuiet};
}

// Can be called again after a failure: the canceller's finish runs once, guarded by its flag, and
// the second call goes on with what is still queued. On success emit_ready has dropped the
// canceller, so references to it are no longer valid.
std::expected<void, RuntimeError> finish_echo_canceller(DeliveryState& delivery) {
    if (!delivery.echo_canceller) return {};
    auto& echo = *delivery.echo_canceller;
    echo.finishing = true;
    if (!echo.finished) {
        echo.finished = true;
        const auto rest = echo.canceller.finish();
        echo.processed.insert(echo.processed.end(), rest.begin(), rest.end());
    }
    return emit_ready(delivery);
}

// Needs the runtime mutex, as it changes the delivery and its journal. A stopped recording, or one
// without an open journal, is refused as not active.
std::expected<void, RuntimeError> process_chunk(RuntimeCore& core, std::string_view recording_id,
                                                const QueuedChunk& queued) {
    auto* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr || delivery->state.capture_phase == store::recording_stream::CapturePhase::Stopped ||
        !delivery->journal) {
        return std::unexpected(RuntimeError::not_active());
    }
    const AudioChunk& chunk = queued.chunk;
    if (!well_formed(chunk)) return lane_step(*delivery, chunk);
    // Whatever an earlier call left ready goes first, so the journal keeps the order of capture.
    if (auto ready = emit_ready(*delivery); !ready) return ready;
    // A canceller serves one generation. Its remaining audio is written out before the first chunk
    // of another one, and the next system chunk can start a new canceller.
    if (delivery->echo_canceller && delivery->echo_canceller->generation != chunk.generation) {
        if (auto finished = finish_echo_canceller(*delivery); !finished) return finished;
    }
    if (chunk.lane == 1) return microphone_chunk(*delivery, chunk);
    return system_chunk(*delivery, chunk);
}

std::expected<bool, RuntimeError> drain_ingress(RuntimeCore& core, CaptureSession& session,
                                                std::string_view recording_id, std::int64_t now_ms) {
    std::size_t queued = 0;
    {
        std::lock_guard lock(session.ingress_mutex);
        if (session.ingress.state != kIngressProcessing) return std::unexpected(RuntimeError::not_active());
        // The count is taken once. Chunks that arrive while these are processed wait for the next
        // call, which bounds how long the caller keeps the runtime mutex.
        queued = session.ingress.queue.size();
    }
    for (std::size_t i = 0; i < queued; ++i) {
        QueuedChunk front;
        {
            std::lock_guard lock(session.ingress_mutex);
            if (session.ingress.queue.empty()) return std::unexpected(RuntimeError::not_active());
            // The chunk is copied and stays in the queue, with its bytes still counted, until it
            // is journaled. The ingress lock is not held during the encoding and the disk write,
            // so new audio can be queued meanwhile.
            front = session.ingress.queue.front();
        }
        feed_activity(session, front);
        auto processed = process_chunk(core, recording_id, front);
        if (!processed) {
            // Three endings: lack of memory drops the queue and sets a state of its own, a full
            // disk ends the intake as exhausted, and any other failure closes the intake and
            // blocks the recording. In each case both threads are woken and the caller gets the
            // error.
            if (is_journal_out_of_memory(processed.error())) {
                std::lock_guard lock(session.ingress_mutex);
                session.ingress.closed = true;
                session.ingress.state = kIngressOutOfMemory;
                session.ingress.queue.clear();
                session.ingress.queued_bytes = 0;
            } else if (storage_exhaustion_of(processed.error())) {
                // The disk refused the audio: the intake ends, nothing is blocked.
                close_ingress_exhausted(session);
            } else {
                close_ingress(session);
                // A block the store refuses still holds in memory; the stop's row carries it.
                [[maybe_unused]] const auto blocked = block_ingest_failure(
                    core, recording_id, static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)));
            }
            wake_stream(session);
            wake_journal(session);
            return std::unexpected(processed.error());
        }
        std::lock_guard lock(session.ingress_mutex);
        auto& ingress = session.ingress;
        const std::uint64_t size = ingress.queue.front().chunk.payload.size();
        ingress.queued_bytes = ingress.queued_bytes > size ? ingress.queued_bytes - size : 0;
        ingress.queue.pop_front();
    }
    return queued > 0;
}

// Returns true when a checkpoint was saved and false when there was nothing new, so the thread
// restarts its one-second spacing just after a real save.
std::expected<bool, RuntimeError> checkpoint_if_changed(RuntimeCore& core, std::string_view recording_id,
                                                        std::int64_t now_ms) {
    auto* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr || !delivery->journal) return std::unexpected(RuntimeError::not_active());
    if (delivery->state.journal_durable_bytes == delivery->journal->logical_length()) return false;
    auto saved = checkpoint(core, recording_id, now_ms);
    if (!saved) return std::unexpected(saved.error());
    return true;
}

std::expected<RecordingStreamState, RuntimeError> checkpoint(RuntimeCore& core, std::string_view recording_id,
                                                             std::int64_t now_ms) {
    auto* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr || !delivery->journal) return std::unexpected(RuntimeError::not_active());
    // The sync comes before the row is saved. In the other order, a crash in between could leave a
    // row that promises bytes the disk does not have.
    auto synced = delivery->journal->sync();
    if (!synced) return std::unexpected(RuntimeError::journal(synced.error()));
    // The changes are made on a copy that replaces the state after the save succeeded. If the save
    // fails, the durable length in memory stays old and the checkpoint still counts as needed.
    auto next = delivery->state;
    next.journal_durable_bytes = *synced;
    next.updated_at_ms =
        std::max<std::uint64_t>(next.updated_at_ms, static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)));
    // One commit a second for both: the service's acknowledgments ride
    // along instead of taking a commit of their own.
    carry_acknowledged_cursors(*delivery, next);
    if (auto saved = store::recording_stream::save_recording_stream(*core.store, next); !saved) {
        return std::unexpected(RuntimeError::store(std::move(saved.error())));
    }
    delivery->state = std::move(next);
    return delivery->state;
}

// The thread holds its own references for as long as it runs.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void journal_thread_main(std::shared_ptr<RecordingRuntime> runtime, std::shared_ptr<CaptureSession> session) {
    // This reference stays valid because the session is held by the parameter until the function
    // returns.
    const std::string& id = session->recording_id;
    bool checkpointed = false;
    std::int64_t last_checkpoint_ms = 0;
    for (;;) {
        if (runtime->closed) break;
        bool drained = false;
        std::optional<RuntimeError> failure;
        std::string reason;
        {
            std::lock_guard lock(runtime->runtime_mutex);
            auto& core = runtime->core;
            if (capture_phase(core, id) == store::recording_stream::CapturePhase::Capturing) {
                const std::int64_t now = runtime->clock().wall_ms();
                auto result = drain_ingress(core, *session, id, now);
                if (!result) {
                    failure = result.error();
                } else {
                    drained = *result;
                    const std::int64_t since = now >= last_checkpoint_ms ? now - last_checkpoint_ms : 0;
                    // The first checkpoint is not delayed, so a new recording has a durable start
                    // early. Later ones keep the spacing, and a clock that went back counts as no
                    // time passed.
                    if (!checkpointed || since >= kCheckpointSpacingMs) {
                        auto wrote = checkpoint_if_changed(core, id, now);
                        if (!wrote) {
                            failure = wrote.error();
                            if (storage_exhaustion_of(*failure)) {
                                close_ingress_exhausted(*session);
                            } else {
                                // What was appended can no longer be made durable: the
                                // ingress ends for good, as after a chunk that failed.
                                close_ingress(*session);
                                [[maybe_unused]] const auto blocked = block_ingest_failure(
                                    core, id, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
                            }
                        } else if (*wrote) {
                            last_checkpoint_ms = now;
                            checkpointed = true;
                        }
                    }
                }
                if (failure) {
                    // The text is built while the runtime mutex is still held, because it reads
                    // the delivery's journal path. Writing it out can wait until the lock is
                    // released.
                    reason = ingest_failure_reason(core, id, *failure);
                    // Covers both sources of failure: a full disk met by the drain and one met by
                    // the checkpoint end the intake in the same way.
                    if (const auto exhaustion = storage_exhaustion_of(*failure)) {
                        end_intake_on_exhaustion(core, id, *exhaustion,
                                                 static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
                    }
                }
            }
        }
        if (failure) {
            write_failure_lines(*failure, reason);
            end_ingress(*session);
            wake_stream(*session);
            break;
        }
        if (drained) wake_stream(*session);
        std::chrono::nanoseconds wait = 1s;
        {
            std::lock_guard lock(runtime->runtime_mutex);
            // The phase is read again under the lock, since it may have changed after the lock was
            // released above. Leaving here avoids one more wait before the thread finishes.
            if (capture_phase(runtime->core, id) != store::recording_stream::CapturePhase::Capturing) break;
            // The shorter wait is used when bytes are waiting for their checkpoint. With nothing
            // to save, the thread sleeps the full second unless it is woken.
            if (checkpointed && checkpoint_would_write(runtime->core, id)) {
                wait = until_checkpoint_due(runtime->clock().wall_ms(), last_checkpoint_ms);
            }
        }
        wait_journal_wake(*session, wait);
    }
    // Each way out of the loop comes through here. The mark is set before the wake, so the stream
    // thread finds it when it looks.
    mark_journal_finished(*session);
    wake_stream(*session);
}

}  // namespace norvalis::recording
