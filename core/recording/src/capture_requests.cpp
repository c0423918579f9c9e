/*
 * Starts, stops, checkpoints and reports recordings, and readies a stopped one for another upload.
 * A start opens a journal, saves the store row, enters the delivery in the core's map and only
 * then starts the capture session. A stop ends ingress, drains it into the core and then picks the
 * ending that fits what failed on the way. The handlers take runtime_mutex themselves; the
 * functions working on RuntimeCore take no lock and run under the handler's. Row changes are saved
 * to the store before the copy in memory is replaced.
 */
#include "capture_requests.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>

#include "delivery_failure.hpp"
#include "delivery_failures.hpp"
#include "journal_thread.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "runtime.hpp"
#include "storage_exhaustion.hpp"

namespace norvalis::recording {

namespace {

using audio_key::diagnostics::EncryptionEvent;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;

// Keeps a row's update time from going back when the clock does: an old value of 500 with a new
// time of 400 stays 500.
std::uint64_t later(std::uint64_t old_ms, std::uint64_t now_ms) { return std::max(old_ms, now_ms); }

// Saves first and replaces the state in memory second, so a failed save leaves the delivery as it
// was and the caller can try again or choose another ending.
std::expected<RecordingStreamState, RuntimeError> save_into(RuntimeCore& core, DeliveryState& delivery,
                                                            RecordingStreamState next) {
    if (auto saved = store::recording_stream::save_recording_stream(*core.store, next); !saved) {
        return std::unexpected(RuntimeError::store(std::move(saved.error())));
    }
    delivery.state = std::move(next);
    return delivery.state;
}

// The answer to a stop of a recording whose capture already ended.
std::expected<RecordingStreamState, RuntimeError> repeated_stop(const RecordingStreamState& state,
                                                                std::string_view recording_ended_at) {
    // The end time identifies the stop: repeating it with the same value returns the stored state
    // unchanged, while a different value is refused and cannot move the end of the recording.
    if (state.recording_ended_at == recording_ended_at) return state;
    return std::unexpected(RuntimeError::not_active());
}

// Blocked with the ingest failure code (the numbers are not compared).
bool blocked_by_ingest_failure(const RecordingStreamState& state) {
    // Both the parsed parts and the "v1:p:" prefix must match. A record blocked for another
    // reason, such as a missing audio key, does not pass and so cannot be stopped through the
    // ingest failure path.
    if (state.delivery_phase != DeliveryPhase::Blocked || !state.recovery_failure) return false;
    const auto failure = parse_delivery_failure_code(*state.recovery_failure);
    return failure && failure->permanent && failure->stage == FailureStage::Recovery &&
           failure->kind == FailureKind::Corrupt && state.recovery_failure->starts_with("v1:p:");
}

// With memory set, no key is carried. Without memory, an empty key means a plaintext journal file.
// An empty counted value means that the choice is not a fallback and nothing is counted.
struct JournalChoice {
    bool memory = false;
    std::optional<AudioKey> key;
    std::optional<EncryptionEvent> counted;
};

// The order of the tests is the rule. A volatile store takes the memory journal even when a key is
// admitted; then encryption switched off gives a plaintext file; then a usable key gives a sealed
// file. With encryption on and no usable key, the fail-closed setting decides between memory and a
// plaintext file.
JournalChoice choose_journal(const RuntimeCore& core) {
    std::optional<AudioKey> sealing;
    // A key that sits in the slot but was not admitted counts as no key, so the fallbacks below
    // apply to it as well.
    if (core.encryption.key_slot.key && core.encryption.audio_encryption_enabled && core.encryption.key_slot.admitted) {
        sealing = core.encryption.key_slot.key;
    }
    if (core.volatile_store) return {true, std::nullopt, EncryptionEvent::AudioMemoryFallback};
    if (!core.encryption.audio_encryption_enabled) return {false, std::nullopt, std::nullopt};
    if (sealing) return {false, std::move(sealing), std::nullopt};
    if (core.encryption.encryption_fail_closed) return {true, std::nullopt, EncryptionEvent::AudioMemoryFallback};
    return {false, std::nullopt, EncryptionEvent::AudioPlaintextFallback};
}

}  // namespace

// Without a current identity nothing belongs to the account. A row that carries an account id is
// judged by that alone; the scope fingerprint is compared only for rows without one.
bool belongs_to_current_account(const RuntimeCore& core, const RecordingStreamState& state) {
    const auto identity = current_hosted_identity(core);
    if (!identity) return false;
    if (state.hosted_account_id) return *state.hosted_account_id == identity->account_id;
    return state.hosted_scope_fingerprint == identity->scope_fingerprint;
}

// A recording may have left the deliveries map already, so the list of delivered memory-only
// records is searched too. An id found in none of the places counts as not memory-only.
bool is_memory_only(const RuntimeCore& core, std::string_view recording_id) {
    if (core.volatile_store) return true;
    if (auto found = core.deliveries.find(recording_id); found != core.deliveries.end()) {
        if (found->second.journal && found->second.journal->in_memory()) return true;
    }
    return std::ranges::any_of(core.memory_only_delivered,
                               [&](const RecordingStreamState& s) { return s.recording_id == recording_id; });
}

// All refusals come before the journal is created, so a rejected request leaves neither a file nor
// a row behind.
std::expected<RecordingStreamState, RuntimeError> open_delivery_record(RuntimeCore& core, StartRequest request) {
    if (core.storage_reset.storage_reset_block) return std::unexpected(RuntimeError::unavailable());
    // The id is looked up in memory and then in the store, because a recording from an earlier run
    // may have a row without a live delivery.
    if (core.deliveries.contains(request.recording_id)) return std::unexpected(RuntimeError::duplicate());
    auto stored = store::recording_stream::load_recording_stream(*core.store, request.recording_id);
    if (!stored) return std::unexpected(RuntimeError::store(std::move(stored.error())));
    if (stored->has_value()) return std::unexpected(RuntimeError::duplicate());
    // The event id and its occurrence start come as a pair; one without the other is refused.
    if (request.calendar_event_id.has_value() != request.calendar_occurrence_start.has_value()) {
        return std::unexpected(RuntimeError::not_active());
    }
    const auto identity = current_hosted_identity(core);
    if (request.expected_calendar_scope_fingerprint) {
        // The identity's fingerprint carries a "v1:" prefix and the expected one does not:
        // "v1:abc" matches an expected "abc". With no identity, or with another prefix, the start
        // is refused.
        if (!identity || !identity->scope_fingerprint.starts_with("v1:") ||
            std::string_view(identity->scope_fingerprint).substr(3) != *request.expected_calendar_scope_fingerprint) {
            return std::unexpected(RuntimeError::not_active());
        }
    }

    RecordingStreamState row;
    row.recording_id = request.recording_id;
    row.recording_epoch = request.recording_epoch;
    row.journal_name = request.journal_name;
    row.recording_started_at = request.recording_started_at;
    row.title = request.title;
    row.device_platform = request.device_platform;
    // Using the recording id gives the row one fixed key, whatever happens to the recording later.
    row.create_idempotency_key = request.recording_id;
    row.capture_phase = CapturePhase::Capturing;
    row.delivery_phase = DeliveryPhase::WaitingForAuth;
    // Without an identity the calendar fields stay empty and the recording still starts, unless
    // the request named an expected fingerprint, which was refused above.
    if (request.calendar_event_id && identity) {
        row.calendar_account_id = identity->account_id;
        row.calendar_event_id = request.calendar_event_id;
        row.calendar_occurrence_start = request.calendar_occurrence_start;
    }
    row.updated_at_ms = request.now_ms;

    auto& counters = audio_key::diagnostics::process_diagnostics();
    // The context returned for the attempt is reused for the fallback and success counts, so all
    // events of one start are counted under the same context even if the current one changes
    // meanwhile.
    const std::uint8_t context = counters.count_current(EncryptionEvent::AudioStartAttempt);
    // Chosen once from the core's settings, which handle_start refreshes under the same lock just
    // before this call.
    auto choice = choose_journal(core);
    if (choice.counted) counters.count(context, *choice.counted);
    const std::filesystem::path directory(core.storage_directory.value_or(std::string()));
    auto journal = choice.memory ? journal::create_memory(directory, request.journal_name, request.recording_epoch)
                                 : journal::create(directory, request.journal_name, request.recording_epoch,
                                                   std::move(choice.key));
    if (!journal) return std::unexpected(RuntimeError::journal(journal.error()));

    // A failed save leaves the empty journal file for the next engine open's scan.
    if (auto saved = store::recording_stream::save_recording_stream(*core.store, row); !saved) {
        return std::unexpected(RuntimeError::store(std::move(saved.error())));
    }
    // The delivery enters the map only after both the journal and the row exist, so a start that
    // failed earlier is not found by later requests. The journal is moved in, and the delivery
    // owns it from here.
    DeliveryState delivery;
    delivery.state = row;
    delivery.journal.emplace(std::move(*journal));
    core.deliveries.insert_or_assign(row.recording_id, std::move(delivery));
    counters.count(context, EncryptionEvent::AudioStartSucceeded);
    return row;
}

// Copies the automation policy once and uses that copy for both the journal choice and the capture
// session, so a policy change during the start cannot split the two.
std::expected<RecordingStreamState, RuntimeError> handle_start(RecordingRuntime& runtime, StartRequest request) {
    AutomationPolicy policy;
    std::expected<RecordingStreamState, RuntimeError> opened = std::unexpected(RuntimeError::unavailable());
    {
        // Lock order: runtime_mutex first, then automation_mutex or recovery_mutex inside it, each
        // held only for its own few lines.
        std::lock_guard lock(runtime.runtime_mutex);
        {
            std::lock_guard automation(runtime.capture.automation_mutex);
            policy = runtime.capture.automation_policy;
        }
        runtime.core.encryption.audio_encryption_enabled = policy.audio_encryption_enabled;
        runtime.core.encryption.encryption_fail_closed = policy.encryption_fail_closed;
        // Runs before the record is opened, so a start that is then refused, for instance as a
        // duplicate, has still advanced the generation. During a storage reset it is skipped, and
        // the open below answers unavailable.
        if (!runtime.core.storage_reset.storage_reset_block) {
            std::lock_guard recovery(runtime.recovery.recovery_mutex);
            runtime.recovery.storage_recovery.cleanup_generation += 1;
            runtime.recovery.storage_recovery.recordings_lost = true;
        }
        opened = open_delivery_record(runtime.core, std::move(request));
    }
    if (!opened) return opened;
    // Called after runtime_mutex is released. The delivery is already in the map, so the new
    // session can find its recording from the first moment.
    if (auto started = start_capture_session(runtime, opened->recording_id, policy); !started) {
        return std::unexpected(started.error());
    }
    return opened;
}

// The shared last step of a normal stop and of one after memory ran out. It needs a journal that
// can still be synced; the ingest failure path has its own variant without the sync.
std::expected<RecordingStreamState, RuntimeError> mark_capture_stopped(RuntimeCore& core, std::string_view recording_id,
                                                                       std::string_view recording_ended_at,
                                                                       std::uint64_t now_ms) {
    auto* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr || !delivery->journal) return std::unexpected(RuntimeError::not_active());
    // The sync comes before the row is built, because its result is the durable byte count the row
    // records. If it fails, the row and the phase stay unchanged and the recording still counts as
    // capturing.
    auto synced = delivery->journal->sync();
    if (!synced) return std::unexpected(RuntimeError::journal(synced.error()));
    auto next = delivery->state;
    next.journal_durable_bytes = *synced;
    next.capture_phase = CapturePhase::Stopped;
    next.recording_ended_at = std::string(recording_ended_at);
    // Only a recording that already has a meeting moves on to Finalizing. Without one the delivery
    // phase stays as it is, and a Blocked record stays blocked even though its capture has
    // stopped.
    if (next.meeting_id && next.delivery_phase != DeliveryPhase::Blocked)
        next.delivery_phase = DeliveryPhase::Finalizing;
    next.updated_at_ms = later(next.updated_at_ms, now_ms);
    return save_into(core, *delivery, std::move(next));
}

std::expected<RecordingStreamState, RuntimeError> stop_capture(RuntimeCore& core, std::string_view recording_id,
                                                               std::string_view recording_ended_at,
                                                               std::uint64_t now_ms) {
    auto* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
    // Tested before the echo canceller is finished, so a repeated stop neither touches the journal
    // nor writes the row again.
    if (delivery->state.capture_phase == CapturePhase::Stopped) {
        return repeated_stop(delivery->state, recording_ended_at);
    }
    // Must come before mark_capture_stopped: whatever this step adds to the journal is then
    // covered by the sync and by the durable byte count.
    if (auto finished = finish_echo_canceller(*delivery); !finished) return std::unexpected(finished.error());
    return mark_capture_stopped(core, recording_id, recording_ended_at, now_ms);
}

std::expected<RecordingStreamState, RuntimeError> stop_after_memory_full(RuntimeCore& core,
                                                                         std::string_view recording_id,
                                                                         std::string_view recording_ended_at,
                                                                         std::uint64_t now_ms) {
    // Accepts only a recording still capturing into a memory journal. The echo canceller is not
    // finished here, unlike in stop_capture; the recording ends with what the journal already
    // holds.
    auto* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr || !delivery->journal || !delivery->journal->in_memory() ||
        delivery->state.capture_phase != CapturePhase::Capturing) {
        return std::unexpected(RuntimeError::not_active());
    }
    return mark_capture_stopped(core, recording_id, recording_ended_at, now_ms);
}

std::expected<RecordingStreamState, RuntimeError> stop_after_ingest_failure(RuntimeCore& core,
                                                                            std::string_view recording_id,
                                                                            std::string_view recording_ended_at,
                                                                            std::uint64_t now_ms) {
    auto* delivery = find_delivery(core, recording_id);
    // Besides the ingest failure code, the record must have no live session, no pending retry and
    // no receipt, so this path cannot end a recording whose delivery is in progress or complete.
    if (delivery == nullptr || !blocked_by_ingest_failure(delivery->state) || delivery->live_session ||
        delivery->retry_request || delivery->state.terminal_receipt_json) {
        return std::unexpected(RuntimeError::not_active());
    }
    if (delivery->state.capture_phase == CapturePhase::Stopped) {
        return repeated_stop(delivery->state, recording_ended_at);
    }
    // The journal failed: it is not synced, the row keeps the durable bytes it had.
    auto next = delivery->state;
    next.capture_phase = CapturePhase::Stopped;
    next.recording_ended_at = std::string(recording_ended_at);
    next.updated_at_ms = later(next.updated_at_ms, now_ms);
    return save_into(core, *delivery, std::move(next));
}

std::expected<StopAnswer, RuntimeError> handle_stop(RecordingRuntime& runtime, std::string_view recording_id,
                                                    std::string_view recording_ended_at, std::uint64_t now_ms) {
    // The shared pointer keeps the session alive for the wake calls at the end, even if it is
    // removed from the map meanwhile. sessions_mutex is released before runtime_mutex is taken, so
    // the two are not nested here.
    std::shared_ptr<CaptureSession> session;
    {
        std::lock_guard lock(runtime.capture.sessions_mutex);
        if (auto found = runtime.capture.sessions.find(recording_id); found != runtime.capture.sessions.end()) {
            session = found->second;
        }
    }
    StopAnswer answer;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        auto& core = runtime.core;
        const auto* state = core.find_stream_state(recording_id);
        std::expected<RecordingStreamState, RuntimeError> result = std::unexpected(RuntimeError::not_active());
        // A recording no longer in the core may have been delivered already. A late repeat of its
        // stop succeeds only with the same end time and for the current account; otherwise it is
        // answered like an unknown id.
        if (state == nullptr) {
            std::optional<RecordingStreamState> delivered;
            {
                std::lock_guard delivered_lock(runtime.delivery.delivered_mutex);
                if (auto found = runtime.delivery.delivered.find(recording_id);
                    found != runtime.delivery.delivered.end()) {
                    delivered = found->second;
                }
            }
            if (!delivered || delivered->recording_ended_at != recording_ended_at ||
                !belongs_to_current_account(core, *delivered)) {
                return std::unexpected(RuntimeError::not_active());
            }
            result = std::move(*delivered);
        } else if (state->capture_phase == CapturePhase::Stopped) {
            result = repeated_stop(*state, recording_ended_at);
        } else {
            if (!session) return std::unexpected(RuntimeError::not_active());
            // Ingress is ended first, then drained, and only then does stop_capture sync the
            // journal. Syncing before the drain would leave the drained audio out of the durable
            // byte count.
            end_ingress(*session);
            // Two times are in use: the runtime's clock dates the drain and any failure, while the
            // caller's now_ms dates the stopped row.
            const auto now = runtime.clock().wall_ms();
            auto drained = drain_ingress(core, *session, recording_id, now);
            // The clock value is signed, so a negative reading becomes 0 instead of wrapping to a
            // huge unsigned time.
            const auto wall_now = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
            if (drained) {
                result = stop_capture(core, recording_id, recording_ended_at, now_ms);
                // Stays empty after a successful stop, so the exhaustion branch below needs no
                // separate check of the result.
                const auto exhaustion = result ? std::nullopt : storage_exhaustion_of(result.error());
                // The specific causes are tested before the general journal error, which would
                // block the recording for good. An error that fits no branch, such as another
                // store failure, is returned as it is.
                if (!result && is_journal_out_of_memory(result.error())) {
                    result = stop_after_memory_full(core, recording_id, recording_ended_at, now_ms);
                } else if (exhaustion) {
                    // The stop's own writes found the disk full: the recording
                    // ends with what the journal holds durably.
                    close_ingress_exhausted(*session);
                    end_intake_on_exhaustion(core, recording_id, *exhaustion, wall_now);
                    result = stop_after_exhaustion(core, recording_id, recording_ended_at, now_ms);
                } else if (!result && (result.error().is(RuntimeErrorKind::Journal) ||
                                       result.error().is(RuntimeErrorKind::AudioEncode))) {
                    // The block comes before the stop because stop_after_ingest_failure accepts
                    // only a record with that failure code. The result of blocking is dropped: if
                    // the record did not become blocked, the stop after it answers not active.
                    close_ingress(*session);
                    (void)block_ingest_failure(core, recording_id, wall_now);
                    result = stop_after_ingest_failure(core, recording_id, recording_ended_at, now_ms);
                }
            } else {
                std::uint8_t ingress_state = kIngressProcessing;
                {
                    // Copies the state under its own mutex and lets go before acting on it. Here
                    // it is the ingress state, not the drain's error, that selects the ending.
                    std::lock_guard ingress(session->ingress_mutex);
                    ingress_state = session->ingress.state;
                }
                // The ingress has not reached a final state, so the drain's error is returned and
                // the recording is not marked stopped.
                if (ingress_state == kIngressProcessing) {
                    result = std::unexpected(drained.error());
                } else if (ingress_state == kIngressOutOfMemory) {
                    result = stop_after_memory_full(core, recording_id, recording_ended_at, now_ms);
                } else if (ingress_state == kIngressStorageExhausted) {
                    // Ended by the journal thread, or by this drain.
                    if (const auto exhaustion = storage_exhaustion_of(drained.error())) {
                        end_intake_on_exhaustion(core, recording_id, *exhaustion, wall_now);
                    }
                    result = stop_after_exhaustion(core, recording_id, recording_ended_at, now_ms);
                } else {
                    (void)block_ingest_failure(core, recording_id, wall_now);
                    result = stop_after_ingest_failure(core, recording_id, recording_ended_at, now_ms);
                }
            }
        }
        // Leaves before the wake calls: after a failed stop, no thread is woken from here.
        if (!result) return std::unexpected(result.error());
        answer.state = std::move(*result);
        // Read while the lock is still held, so the durability answer and the intake end belong to
        // the same moment as the returned state.
        answer.durable = !is_memory_only(core, recording_id);
        if (const auto* delivery = find_delivery(core, recording_id)) answer.intake_end = delivery->intake_end;
    }
    // Done after runtime_mutex is released, so the woken threads do not have to wait for this call
    // to let go of it.
    if (session) {
        wake_stream(*session);
        wake_journal(*session);
    }
    // The stop is already saved at this point. A caller who gets this error can repeat the stop
    // with the same end time and receive the saved state.
    if (auto woken = handle_wake_all(runtime); !woken) return std::unexpected(woken.error());
    return answer;
}

std::expected<RecordingStreamState, RuntimeError> handle_checkpoint(RecordingRuntime& runtime,
                                                                    std::string_view recording_id,
                                                                    std::uint64_t now_ms) {
    auto session = lookup_session(runtime, recording_id);
    if (!session) return std::unexpected(session.error());
    std::lock_guard lock(runtime.runtime_mutex);
    auto& core = runtime.core;
    const auto now = static_cast<std::int64_t>(now_ms);
    // Same drain as in a stop, but ingress is not ended first, and a failure is returned without
    // choosing an ending for the recording.
    if (auto drained = drain_ingress(core, **session, recording_id, now); !drained) {
        return std::unexpected(drained.error());
    }
    // Looked up after the drain, so the pointer reflects whatever the drain did to the core.
    auto* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
    if (auto finished = finish_echo_canceller(*delivery); !finished) return std::unexpected(finished.error());
    return checkpoint(core, recording_id, now);
}

// An unknown recording, and a delivered one of another account, both give an empty answer and not
// an error, so a caller cannot tell the two apart.
std::expected<std::optional<SnapshotAnswer>, RuntimeError> handle_snapshot(RecordingRuntime& runtime,
                                                                           std::string_view recording_id) {
    std::optional<RecordingStreamState> record;
    std::optional<IntakeEnd> intake_end;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        if (const auto* state = runtime.core.find_stream_state(recording_id)) {
            // The account test applies to delivered records only; one still on its way is returned
            // whoever is signed in.
            if (state->delivery_phase == DeliveryPhase::Delivered &&
                !belongs_to_current_account(runtime.core, *state)) {
                return std::optional<SnapshotAnswer>{};
            }
            record = *state;
        }
        if (const auto* delivery = find_delivery(runtime.core, recording_id)) intake_end = delivery->intake_end;
    }
    if (!record) {
        std::optional<RecordingStreamState> delivered;
        {
            // delivered_mutex is released before runtime_mutex is taken again. handle_stop takes
            // them nested, runtime first, so holding this one while waiting for the other could
            // deadlock.
            std::lock_guard lock(runtime.delivery.delivered_mutex);
            if (auto found = runtime.delivery.delivered.find(recording_id); found != runtime.delivery.delivered.end()) {
                delivered = found->second;
            }
        }
        if (!delivered) return std::optional<SnapshotAnswer>{};
        std::lock_guard lock(runtime.runtime_mutex);
        if (!belongs_to_current_account(runtime.core, *delivered)) return std::optional<SnapshotAnswer>{};
        record = std::move(delivered);
    }
    SnapshotAnswer answer;
    answer.intake_end = intake_end;
    // The meeting reference is filled in only once the record is delivered; before that it stays
    // empty.
    if (record->delivery_phase == DeliveryPhase::Delivered) {
        answer.delivered_reference = store::recording_stream::completed_meeting_id(*record);
    }
    answer.state = std::move(*record);
    return std::optional<SnapshotAnswer>(std::move(answer));
}

std::expected<void, RuntimeError> begin_upload_recovery(DeliveryState& delivery, store::CoreStore& store,
                                                        const HostedIdentity& retry_request, std::uint64_t now_ms) {
    // A second request while one is pending succeeds without a change, and the identity of the
    // first request is kept.
    if (delivery.retry_request) return {};
    const auto& state = delivery.state;
    // The durable bytes must equal the journal's whole length: with 4096 durable bytes in a
    // journal of 5000 the request is refused. Empty recordings and those with a receipt or a live
    // session are refused as well.
    if (state.capture_phase != CapturePhase::Stopped || state.terminal_receipt_json ||
        state.journal_durable_bytes == 0 || !delivery.journal ||
        state.journal_durable_bytes != delivery.journal->logical_length() || delivery.live_session) {
        return std::unexpected(RuntimeError::not_active());
    }
    auto next = state;
    next.upload_recovery_attempted = true;
    next.delivery_phase = DeliveryPhase::Finalizing;
    // Clearing the failure along with the phase change lifts a blocked record out of its block in
    // a single save.
    next.recovery_failure.reset();
    next.updated_at_ms = later(next.updated_at_ms, now_ms);
    if (auto saved = store::recording_stream::save_recording_stream(store, next); !saved) {
        return std::unexpected(RuntimeError::store(std::move(saved.error())));
    }
    // The retry request is set only after the save. Had it been set earlier, a failed save would
    // make the next call return success at the top without doing anything.
    delivery.state = std::move(next);
    delivery.retry_request = retry_request;
    return {};
}

}  // namespace norvalis::recording
