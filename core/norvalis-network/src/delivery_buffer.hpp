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
// This is a plain object with no lock: the session guards it with one mutex
// (the handle's enqueue takes it without waiting) and never waits while
// holding it. Times come from the given clock's monotonic reading.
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

namespace norvalis::record_stream {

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
    AudioStreamCursors cursors;      // both lanes after the last frame
    std::uint64_t last_index = 0;    // the last frame's running index
};

class DeliveryBuffer {
public:
    DeliveryBuffer(std::string recording_epoch, AudioStreamCursors start, DeliveryLimits limits,
                   const support::Clock& clock);

    EnqueueAnswer enqueue_frame(const AudioChunk& chunk);

    std::uint64_t frames_in_flight() const noexcept;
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

    // Flags the handle's bulk enqueue sets.
    void set_hold_for_batch(bool hold) noexcept { hold_for_batch_ = hold; }
    void set_flush_requested(bool flush) noexcept { flush_requested_ = flush; }
    void set_was_full(bool full) noexcept { was_full_ = full; }
    void set_terminal_failure(RecordStreamError failure) { terminal_failure_ = failure; }

    const AudioStreamCursors& acknowledged() const noexcept { return acknowledged_; }
    const AudioStreamCursors& next_cursors() const noexcept { return next_; }
    std::uint64_t queued_frames() const noexcept { return queue_.size(); }
    std::uint64_t buffered_bytes() const noexcept { return buffered_bytes_; }
    std::uint64_t high_water_mark() const noexcept { return high_water_; }
    std::uint64_t refused_full() const noexcept { return refused_full_; }
    std::uint64_t full_ms() const noexcept { return full_ms_; }
    // The time spent full, the running full period included (saturating).
    std::uint64_t full_ms_so_far() const;
    std::uint64_t batches_in_flight() const noexcept { return in_flight_.size(); }
    std::uint64_t clock_ms() const { return now_ms(); }
    std::uint64_t frames_enqueued() const noexcept { return frames_enqueued_; }
    std::optional<std::uint64_t> last_durable_segment() const noexcept { return last_durable_segment_; }
    std::uint64_t last_progress_ms() const noexcept { return last_progress_ms_; }
    std::optional<std::uint64_t> last_accepted_ms() const noexcept { return last_accepted_ms_; }
    bool accepting() const noexcept { return accepting_; }
    bool closed() const noexcept { return closed_; }
    bool has_pending() const noexcept { return pending_ != nullptr; }
    const std::optional<RecordStreamError>& terminal_failure() const noexcept { return terminal_failure_; }
    const std::optional<RecordStreamError>& deferred_failure() const noexcept { return deferred_failure_; }

private:
    struct Entry {
        std::vector<std::uint8_t> frame;
        std::uint64_t index = 0;
        AudioStreamCursors after;
        bool batch_end = false;
        std::uint32_t attempts = 0;
    };
    struct InFlight {
        AudioStreamCursors cursors;
        std::uint64_t last_index = 0;
        std::uint64_t frame_count = 0;
        std::uint64_t segment_index = 0;
    };
    struct Walk {
        std::uint64_t frames = 0;
        bool stopped_on_frame = false;
    };

    Walk walk() const noexcept;
    std::uint64_t now_ms() const;
    // The oldest `count` frames leave the queue.
    void drop_front(std::uint64_t count);
    void acknowledge(const AudioStreamCursors& cursors);
    std::unexpected<RecordStreamError> refuse(const AudioStreamBatchAcknowledgement& ack) const;
    bool queue_ends_batch_at(std::uint64_t count, std::uint64_t last_index) const noexcept;
    void check_invariants() const;

    std::string epoch_;
    DeliveryLimits limits_;
    const support::Clock& clock_;
    AudioStreamCursors next_;
    AudioStreamCursors acknowledged_;
    std::deque<Entry> queue_;
    std::deque<InFlight> in_flight_;
    std::shared_ptr<const DeliveryBatch> pending_;
    std::optional<std::uint64_t> last_durable_segment_;
    std::uint64_t last_progress_ms_ = 0;
    std::optional<std::uint64_t> last_accepted_ms_;
    std::uint64_t buffered_bytes_ = 0;
    std::uint64_t high_water_ = 0;
    std::uint64_t refused_full_ = 0;
    std::uint64_t full_ms_ = 0;
    std::optional<std::uint64_t> full_since_ms_;
    std::uint64_t frames_enqueued_ = 0;
    bool accepting_ = true;
    bool closed_ = false;
    bool hold_for_batch_ = false;
    bool flush_requested_ = false;
    bool was_full_ = false;
    std::optional<RecordStreamError> terminal_failure_;
    std::optional<RecordStreamError> deferred_failure_;
};

}  // namespace norvalis::record_stream
