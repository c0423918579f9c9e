#include "storage_exhaustion.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "opus_blocks.hpp"

namespace norvalis::recording {

namespace {

using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamCounts;

// The durable end of the journal: what it holds cut back to its last whole
// record and synced, when the disk takes that; else the row's durable length.
std::uint64_t kept_end(DeliveryState& delivery) {
    const std::uint64_t recorded = delivery.state.journal_durable_bytes;
    auto& journal = *delivery.journal;
    if (journal.logical_length() == recorded && !journal.failed()) return recorded;
    const auto synced = journal.sync();
    return synced ? std::max(recorded, *synced) : recorded;
}

// The longer lane's audio up to `end`, in milliseconds.
std::uint64_t kept_ms(const journal::RecordingJournal& journal, std::uint64_t end) {
    const auto lanes = journal.cursors_at_position(end);
    if (!lanes) return 0;
    const std::uint64_t samples = std::max(lanes->microphone.sample_cursor, lanes->system.sample_cursor);
    return samples / opus_encoder::kSampleRate * 1000 +
           samples % opus_encoder::kSampleRate * 1000 / opus_encoder::kSampleRate;
}

// The row's settled end, and the intake end that says how long it is.
void settle_end(DeliveryState& delivery, RecordingStreamState& next) {
    next.journal_durable_bytes = kept_end(delivery);
    delivery.intake_end->kept_ms = kept_ms(*delivery.journal, next.journal_durable_bytes);
}

void count(RecordingStreamCounts& counts, const RecordingStreamState& row, bool add) {
    const auto step = [add](std::uint64_t& n) { n = add ? n + 1 : (n > 0 ? n - 1 : 0); };
    step(row.capture_phase == CapturePhase::Capturing ? counts.capturing : counts.stopped);
    switch (row.delivery_phase) {
        case DeliveryPhase::WaitingForAuth: step(counts.waiting_for_auth); break;
        case DeliveryPhase::CreatingStream: step(counts.creating_stream); break;
        case DeliveryPhase::Streaming: step(counts.streaming); break;
        case DeliveryPhase::Finalizing: step(counts.finalizing); break;
        case DeliveryPhase::Delivered: step(counts.delivered); break;
        case DeliveryPhase::Blocked: step(counts.blocked); break;
    }
}

}  // namespace

std::expected<RecordingStreamState, RuntimeError> save_or_hold(RuntimeCore& core, DeliveryState& delivery,
                                                               RecordingStreamState next) {
    auto saved = store::recording_stream::save_recording_stream(*core.store, next);
    if (!saved) {
        RuntimeError error = RuntimeError::store(std::move(saved.error()));
        if (!storage_exhaustion_of(error)) return std::unexpected(std::move(error));
    }
    delivery.held_unsaved = !saved;
    delivery.state = std::move(next);
    return delivery.state;
}

std::expected<void, RuntimeError> write_held_row(RuntimeCore& core, DeliveryState& delivery) {
    if (!delivery.held_unsaved) return {};
    if (auto saved = store::recording_stream::save_recording_stream(*core.store, delivery.state); !saved) {
        return std::unexpected(RuntimeError::store(std::move(saved.error())));
    }
    delivery.held_unsaved = false;
    return {};
}

void end_intake_on_exhaustion(RuntimeCore& core, std::string_view recording_id, StorageExhaustion cause,
                              std::uint64_t now_ms) {
    DeliveryState* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr || !delivery->journal) return;
    if (!delivery->intake_end) delivery->intake_end = IntakeEnd{cause, 0};
    RecordingStreamState next = delivery->state;
    settle_end(*delivery, next);
    next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
    // A refusal other than exhaustion leaves the row as it was; the stop or
    // the stream thread writes it again.
    (void)save_or_hold(core, *delivery, std::move(next));
}

std::expected<RecordingStreamState, RuntimeError> stop_after_exhaustion(RuntimeCore& core,
                                                                        std::string_view recording_id,
                                                                        std::string_view recording_ended_at,
                                                                        std::uint64_t now_ms) {
    DeliveryState* delivery = find_delivery(core, recording_id);
    if (delivery == nullptr || !delivery->journal || !delivery->intake_end) {
        return std::unexpected(RuntimeError::not_active());
    }
    if (delivery->state.capture_phase == CapturePhase::Stopped) {
        if (delivery->state.recording_ended_at == recording_ended_at) return delivery->state;
        return std::unexpected(RuntimeError::not_active());
    }
    RecordingStreamState next = delivery->state;
    settle_end(*delivery, next);
    next.capture_phase = CapturePhase::Stopped;
    next.recording_ended_at = std::string(recording_ended_at);
    if (next.meeting_id && next.delivery_phase != DeliveryPhase::Blocked)
        next.delivery_phase = DeliveryPhase::Finalizing;
    next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
    return save_or_hold(core, *delivery, std::move(next));
}

std::expected<RecordingStreamCounts, RuntimeError> counts_with_held_rows(const RuntimeCore& core) {
    assert(core.store != nullptr);
    auto counts = store::recording_stream::count_recording_streams(*core.store);
    if (!counts) return std::unexpected(RuntimeError::store(std::move(counts.error())));
    for (const auto& [id, delivery] : core.deliveries) {
        if (!delivery.held_unsaved) continue;
        auto stored = store::recording_stream::load_recording_stream(*core.store, id);
        if (!stored) return std::unexpected(RuntimeError::store(std::move(stored.error())));
        if (*stored) {
            count(*counts, **stored, false);
        } else {
            ++counts->total;
        }
        count(*counts, delivery.state, true);
    }
    return *counts;
}

}  // namespace norvalis::recording
