#pragma once

// The delivery buffer of one live record-stream session: the queue of MSTR
// frames between the session handle (which frames chunks into it) and the
// delivery task (which cuts batches, sends them and applies the service's
// acknowledgements). A frame stays queued until the service has stored it
// durably, the session reconciled with the service's head, or the session was
// cancelled, so nothing is lost across reconnects. The buffer also holds the
// session's failure: a terminal one ends delivery; a deferred one (a lost
// connection with batches outstanding) waits for a head re-read.
//
// This is a plain object with no lock: the session guards it, and so every
// part below (the frame queue, the acknowledgement window, the batch rule and
// the metrics), with one mutex (the handle's enqueue takes it without
// waiting) and never waits while holding it. Times come from the given
// clock's monotonic reading.
//
// Invariants, checked in debug builds after each change:
//   - buffered_bytes equals the sum of the queued frames' lengths;
//   - the in-flight batches cover exactly the oldest queued frames, in order
//     (their frame counts add up to frames_in_flight() <= queue length);
//   - a pending batch ends on a queued frame that carries a batch-end mark,
//     right after the in-flight ones;
//   - sequence numbers stay at or below 2^53 - 2 and sample cursors at or
//     below 2^53 - 1.
// Counters saturate instead of wrapping.
//
// Batch rule (the walk): over the queued frames after those in flight, a
// batch takes frames while their decoded span, 2 x (sum of both lanes' sample
// cursors after the frame - the same sum where the batch starts), stays within
// max_decoded_batch_bytes and their bytes within max_batch_bytes, and stops
// after max_batch_frames frames, on reaching either limit exactly, or after a
// frame with a batch-end mark. `take_batch` marks the last frame of the batch
// it cuts, so a batch sent again after a reconnect holds exactly the same
// frames; a batch is sent at most `limit` times (the session's limit is 2),
// the next send is refused as Internal.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "norvalis/network/record_stream_transport.hpp"
#include "norvalis/support/clock.hpp"

namespace norvalis::network::record_stream {

using record_audio_streaming_contract::AudioChunk;
using record_audio_streaming_contract::AudioStreamBatchAcknowledgement;
using record_audio_streaming_contract::AudioStreamCursors;

inline constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

struct DeliveryLimits {
    std::uint64_t max_buffered_bytes = 0;
    std::uint64_t max_buffered_frames = 0;
    std::uint64_t max_batch_bytes = 0;
    std::uint64_t max_batch_frames = 0;
    std::uint64_t max_decoded_batch_bytes = 0;
};

struct DeliveryBatch {
    std::vector<std::uint8_t> body;  // the frames back to back
    std::uint64_t frame_count = 0;
    AudioStreamCursors cursors;    // both lanes after the last frame
    std::uint64_t last_index = 0;  // the last frame's running index
};

// The queued frames, oldest first: each with its running index, the cursors
// after it and its batch-end mark, plus the byte total and the cursors the
// next frame of each lane gets.
class FrameQueue {
public:
    struct Entry {
        std::vector<std::uint8_t> frame;
        std::uint64_t index = 0;
        AudioStreamCursors after;
        bool batch_end = false;
        std::uint32_t attempts = 0;  // sends of the batch this frame ends
    };

    FrameQueue(std::string recording_epoch, AudioStreamCursors start);

    // The frame `chunk` becomes at its lane's next cursors, or why it never
    // can be queued: it cannot be framed, it is larger than `max_frame_bytes`,
    // or a cursor would pass its bound.
    std::expected<std::vector<std::uint8_t>, RecordStreamError> encode(const AudioChunk& chunk,
                                                                       std::uint64_t max_frame_bytes) const;
    // Queues a frame `encode` made for `chunk`, moving its lane's cursors past it.
    void push(std::vector<std::uint8_t> frame, const AudioChunk& chunk);
    // The `count` frames from position `first` back to back; the last one is
    // marked as a batch end, so the same batch is cut again after a reconnect.
    std::shared_ptr<const DeliveryBatch> cut_batch(std::uint64_t first, std::uint64_t count);
    // The oldest `count` frames leave the queue.
    void drop_front(std::uint64_t count);
    void clear() noexcept;

    std::uint64_t size() const noexcept { return entries_.size(); }
    std::uint64_t bytes() const noexcept { return bytes_; }
    std::uint64_t frames_enqueued() const noexcept { return enqueued_; }
    const AudioStreamCursors& next_cursors() const noexcept { return next_; }
    const Entry& operator[](std::uint64_t position) const noexcept { return entries_[position]; }
    Entry& operator[](std::uint64_t position) noexcept { return entries_[position]; }
    // Whether the first `count` frames end on the batch-end frame `last_index`.
    bool ends_batch_at(std::uint64_t count, std::uint64_t last_index) const noexcept;
    // The position of the first batch-end frame after which the cursors are `cursors`.
    std::optional<std::uint64_t> batch_end_at(const AudioStreamCursors& cursors) const noexcept;
    void check_invariants() const;

private:
    std::string epoch_;
    AudioStreamCursors next_;
    std::deque<Entry> entries_;
    std::uint64_t bytes_ = 0;
    std::uint64_t enqueued_ = 0;
};

// The batches sent and not yet stored durably: the one being sent (pending)
// and those the service accepted (in flight, oldest first), with how far the
// service has stored durably. Its rules check an acknowledgement against
// these; one that does not fit changes nothing.
class AckWindow {
public:
    explicit AckWindow(AudioStreamCursors start) : acknowledged_(start) {}

    std::uint64_t frames_in_flight() const noexcept;
    std::uint64_t batches_in_flight() const noexcept { return in_flight_.size(); }
    bool has_pending() const noexcept { return pending_ != nullptr; }
    const std::shared_ptr<const DeliveryBatch>& pending() const noexcept { return pending_; }
    // A batch is pending or in flight.
    bool outstanding() const noexcept { return pending_ || !in_flight_.empty(); }
    const AudioStreamCursors& acknowledged() const noexcept { return acknowledged_; }
    // Where the next batch starts: after the newest batch in flight.
    const AudioStreamCursors& batch_start() const noexcept;
    std::optional<std::uint64_t> last_durable_segment() const noexcept { return last_durable_segment_; }

    void set_pending(std::shared_ptr<const DeliveryBatch> batch) noexcept { pending_ = std::move(batch); }
    // The pending batch goes in flight under the acknowledgement's segment.
    bool accept(const DeliveryBatch& batch, const AudioStreamBatchAcknowledgement& ack);
    // The pending batch was stored durably at once (nothing in flight) or the
    // oldest in flight was: the number of its frames, which leave the queue.
    std::optional<std::uint64_t> first_durable(const DeliveryBatch& batch, const AudioStreamBatchAcknowledgement& ack,
                                               const FrameQueue& queue);
    std::optional<std::uint64_t> durable(const AudioStreamBatchAcknowledgement& ack, const FrameQueue& queue);
    // True when the acknowledged cursors moved.
    bool acknowledge(const AudioStreamCursors& cursors) noexcept;
    // The service's head after a lost connection: the batch in flight that
    // ends there is the last durable segment (none when none does).
    void restart_at(const AudioStreamCursors& head) noexcept;
    // Everything pending or in flight is forgotten (to be sent again).
    void clear() noexcept;
    void check_invariants(const FrameQueue& queue) const;

private:
    struct InFlight {
        AudioStreamCursors cursors;
        std::uint64_t last_index = 0;
        std::uint64_t frame_count = 0;
        std::uint64_t segment_index = 0;
    };

    std::deque<InFlight> in_flight_;
    std::shared_ptr<const DeliveryBatch> pending_;
    AudioStreamCursors acknowledged_;
    std::optional<std::uint64_t> last_durable_segment_;
};

// The batch rule (the walk) and the send rule: the limits, and the hints the
// handle's bulk enqueue leaves for the delivery task.
class BatchRule {
public:
    struct Walk {
        std::uint64_t frames = 0;
        bool stopped_on_frame = false;
    };

    explicit BatchRule(DeliveryLimits limits) : limits_(limits) {}

    const DeliveryLimits& limits() const noexcept { return limits_; }
    // Whether the buffer limits leave room for one more frame of `length` bytes.
    bool has_room(const FrameQueue& queue, std::uint64_t length) const noexcept;
    // The batch over the queued frames from `first` on, the first of which
    // follows the cursors `base`.
    Walk walk(const FrameQueue& queue, std::uint64_t first, const AudioStreamCursors& base) const noexcept;
    // Whether a batch should go now, given that something can be sent.
    bool due(const FrameQueue& queue, bool pending, std::uint64_t first, const AudioStreamCursors& base) const noexcept;

    void set_hold_for_batch(bool hold) noexcept { hold_for_batch_ = hold; }
    void set_flush_requested(bool flush) noexcept { flush_requested_ = flush; }
    void set_was_full(bool full) noexcept { was_full_ = full; }

private:
    DeliveryLimits limits_;
    bool hold_for_batch_ = false;
    bool flush_requested_ = false;
    bool was_full_ = false;
};

// What the session reports about the buffer: its high-water mark, how often
// and how long it ran full, and when the service last acknowledged. Counters
// saturate; times are the clock's monotonic milliseconds.
class DeliveryMetrics {
public:
    explicit DeliveryMetrics(const support::Clock& clock);

    std::uint64_t now_ms() const;
    // A frame was queued: a full period ends.
    void frame_queued(std::uint64_t queue_length);
    // A frame was refused for want of room: a full period starts.
    void frame_refused();
    void durable_progress() { last_progress_ms_ = now_ms(); }
    void batch_accepted() { last_accepted_ms_ = now_ms(); }

    std::uint64_t high_water_mark() const noexcept { return high_water_; }
    std::uint64_t refused_full() const noexcept { return refused_full_; }
    std::uint64_t full_ms() const noexcept { return full_ms_; }
    // The time spent full, the running full period included.
    std::uint64_t full_ms_so_far() const;
    std::uint64_t last_progress_ms() const noexcept { return last_progress_ms_; }
    std::optional<std::uint64_t> last_accepted_ms() const noexcept { return last_accepted_ms_; }

private:
    const support::Clock& clock_;
    std::uint64_t high_water_ = 0;
    std::uint64_t refused_full_ = 0;
    std::uint64_t full_ms_ = 0;
    std::optional<std::uint64_t> full_since_ms_;
    std::uint64_t last_progress_ms_ = 0;
    std::optional<std::uint64_t> last_accepted_ms_;
};

// The buffer itself holds the session's life (accepting, closed, its
// failures) and the rules that span its parts: enqueueing, cutting and
// resending batches, applying acknowledgements, and the replay after a lost
// connection (deferring the failure, reconciling with the service's head).
class DeliveryBuffer {
public:
    DeliveryBuffer(std::string recording_epoch, AudioStreamCursors start, DeliveryLimits limits,
                   const support::Clock& clock);

    EnqueueAnswer enqueue_frame(const AudioChunk& chunk);

    bool can_send() const noexcept;
    bool batch_due() const noexcept;
    // The pending batch again, or a new one; none when nothing can be sent
    // (or the oldest frame alone breaks the limits: terminal BufferFull).
    std::shared_ptr<const DeliveryBatch> take_batch();
    std::expected<void, RecordStreamError> count_send_attempt(const DeliveryBatch& batch, std::uint32_t limit);
    bool resend_allowed(std::uint32_t limit) const noexcept;

    // Acknowledgement rules. A failure is ProtocolViolation, except that an
    // acknowledgement `is_known_duplicate` accepts fails as InvalidResponse
    // (the caller treats it as a lost connection); either way nothing changes.
    std::expected<void, RecordStreamError> apply_first_accepted(const DeliveryBatch& batch,
                                                                const AudioStreamBatchAcknowledgement& ack);
    std::expected<void, RecordStreamError> apply_first_durable(const DeliveryBatch& batch,
                                                               const AudioStreamBatchAcknowledgement& ack);
    std::expected<void, RecordStreamError> apply_durable(const AudioStreamBatchAcknowledgement& ack);
    bool is_known_duplicate(const AudioStreamBatchAcknowledgement& ack) const noexcept;

    // Keeps the failure as the deferred one (none is given back), or gives it back.
    std::optional<RecordStreamError> defer_failure(RecordStreamError failure);
    // True when everything sent is covered by the head.
    std::expected<bool, RecordStreamError> reconcile_with_head(const AudioStreamCursors& head);

    // The handle's cancel, and the session's finish.
    void cancel();
    void stop_accepting() noexcept { accepting_ = false; }
    void set_terminal_failure(RecordStreamError failure) { terminal_failure_ = failure; }

    bool accepting() const noexcept { return accepting_; }
    bool closed() const noexcept { return closed_; }
    const std::optional<RecordStreamError>& terminal_failure() const noexcept { return terminal_failure_; }
    const std::optional<RecordStreamError>& deferred_failure() const noexcept { return deferred_failure_; }

    const FrameQueue& queue() const noexcept { return queue_; }
    const AckWindow& window() const noexcept { return window_; }
    const DeliveryMetrics& metrics() const noexcept { return metrics_; }
    // The handle's bulk enqueue sets the send rule's hints.
    BatchRule& batching() noexcept { return batching_; }

private:
    std::unexpected<RecordStreamError> refuse(const AudioStreamBatchAcknowledgement& ack) const;
    void check_invariants() const;

    FrameQueue queue_;
    AckWindow window_;
    BatchRule batching_;
    DeliveryMetrics metrics_;
    bool accepting_ = true;
    bool closed_ = false;
    std::optional<RecordStreamError> terminal_failure_;
    std::optional<RecordStreamError> deferred_failure_;
};

}  // namespace norvalis::network::record_stream
