/*
 * Holds encoded audio frames from the moment they are queued until the server reports them
 * durable. Frames enter at the back of queue_, take_batch cuts a run of them into pending_, an
 * accepted answer moves that batch to in_flight_, and a durable answer drops its frames from the
 * front. The queue therefore always reads, from the front, as in-flight frames, then the pending
 * batch, then frames not yet cut, and positions are computed from that order. After a connection
 * failure, defer_failure holds the error until reconcile_with_head aligns the queue with the
 * server's cursors, and the remaining frames are cut again.
 */
#include "delivery_buffer.hpp"

#include <cassert>
#include <limits>

namespace norvalis::record_stream {
namespace {

using record_audio_streaming_contract::AudioStreamAcknowledgementState;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Compares against the remaining room before adding, so the test itself cannot wrap. Counters stop
// at the maximum and do not restart from zero.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMaxU64 - b ? kMaxU64 : a + b; }

std::uint64_t sample_sum(const AudioStreamCursors& cursors) noexcept {
    // Both are at most 2^53 - 1: the sum cannot overflow.
    return cursors.microphone.sample_cursor + cursors.system.sample_cursor;
}

std::unexpected<RecordStreamError> violation() {
    return std::unexpected(RecordStreamError::of(RecordStreamErrorKind::ProtocolViolation));
}

}  // namespace

// Nothing is queued yet, so the next and the acknowledged cursors both begin at start. The
// progress time begins at construction, so idle time is measured from there.
DeliveryBuffer::DeliveryBuffer(std::string recording_epoch, AudioStreamCursors start, DeliveryLimits limits,
                               const support::Clock& clock)
    : epoch_(std::move(recording_epoch)), limits_(limits), clock_(clock), next_(start), acknowledged_(start) {
    last_progress_ms_ = now_ms();
}

std::uint64_t DeliveryBuffer::now_ms() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The lane's cursors advance only when the frame is accepted. After BufferFull the caller can
// offer the same chunk again and it gets the same sequence number and sample cursor. Failed is
// lasting: it sets terminal_failure_, so later calls answer Refused.
EnqueueAnswer DeliveryBuffer::enqueue_frame(const AudioChunk& chunk) {
    if (!accepting_ || closed_ || terminal_failure_) return EnqueueAnswer::Refused;
    // A reference into next_, so advancing the lane below also changes the cursors stored with the
    // entry. Any lane value other than Microphone counts as system.
    auto& lane = chunk.lane == static_cast<std::uint8_t>(record_audio_streaming_contract::AudioLane::Microphone)
                     ? next_.microphone
                     : next_.system;
    auto frame = record_audio_streaming_contract::encode_frame_v2(epoch_, chunk, lane.next_sequence, lane.sample_cursor);
    if (!frame) {
        terminal_failure_ = RecordStreamError::invalid_request("frame");
        return EnqueueAnswer::Failed;
    }
    const std::uint64_t length = frame->size();
    // Such a frame would not fit even into an empty buffer, so waiting for room is pointless and
    // the failure is terminal.
    if (length > limits_.max_buffered_bytes) {
        terminal_failure_ = RecordStreamError::invalid_request("frame_size");
        return EnqueueAnswer::Failed;
    }
    // Keeps both cursors within kMaxSafeInteger after the advance. The sample count is tested on
    // its own first, because otherwise the subtraction in the last condition could wrap.
    if (lane.next_sequence > kMaxSafeInteger - 1 || chunk.sample_count > kMaxSafeInteger ||
        lane.sample_cursor > kMaxSafeInteger - chunk.sample_count) {
        terminal_failure_ = RecordStreamError::invalid_request("frame_cursor");
        return EnqueueAnswer::Failed;
    }
    const std::uint64_t room = limits_.max_buffered_bytes > buffered_bytes_ ? limits_.max_buffered_bytes - buffered_bytes_ : 0;
    if (queue_.size() < limits_.max_buffered_frames && room >= length) {
        lane.next_sequence += 1;
        lane.sample_cursor += chunk.sample_count;
        // Must follow the two increments: the entry keeps the cursors of both lanes after this
        // frame, which is what an acknowledgement of a batch ending here has to match.
        // frames_enqueued_ before its own increment serves as the entry's index.
        queue_.push_back(Entry{std::move(*frame), frames_enqueued_, next_, false, 0});
        buffered_bytes_ = saturating_add(buffered_bytes_, length);
        frames_enqueued_ = saturating_add(frames_enqueued_, 1);
        high_water_ = std::max<std::uint64_t>(high_water_, queue_.size());
        // The first accepted frame ends a spell of being full, and its length is added to the
        // total.
        if (full_since_ms_) {
            const std::uint64_t now = now_ms();
            full_ms_ = saturating_add(full_ms_, now > *full_since_ms_ ? now - *full_since_ms_ : 0);
            full_since_ms_.reset();
        }
        check_invariants();
        return EnqueueAnswer::Accepted;
    }
    refused_full_ = saturating_add(refused_full_, 1);
    // Only the first refusal of a spell sets the time; later ones are merely counted.
    if (!full_since_ms_) full_since_ms_ = now_ms();
    return EnqueueAnswer::BufferFull;
}

// These frames stay at the front of the queue until they are durable, so the sum is also the
// position of the first frame not yet accepted by the server.
std::uint64_t DeliveryBuffer::frames_in_flight() const noexcept {
    std::uint64_t total = 0;
    for (const auto& batch : in_flight_) total = saturating_add(total, batch.frame_count);
    return total;
}

bool DeliveryBuffer::can_send() const noexcept {
    return !closed_ && !terminal_failure_ && !deferred_failure_ && queue_.size() > frames_in_flight();
}

// Without hold_for_batch_, any sendable frame is due at once. With it, the buffer waits for a
// flush, a batch already pending, a full buffer, or a walk that finds a batch that cannot grow
// further.
bool DeliveryBuffer::batch_due() const noexcept {
    if (!can_send()) return false;
    if (!hold_for_batch_ || flush_requested_ || was_full_ || pending_) return true;
    if (queue_.size() >= limits_.max_buffered_frames || buffered_bytes_ >= limits_.max_buffered_bytes) return true;
    return walk().stopped_on_frame;
}

// Measures the next batch without changing anything. It starts after the in-flight frames and
// counts frames until a limit or an earlier batch end stops it. stopped_on_frame stays false when
// the queue simply ran out, meaning that more frames could still join.
DeliveryBuffer::Walk DeliveryBuffer::walk() const noexcept {
    const std::uint64_t start = frames_in_flight();
    const std::uint64_t base = sample_sum(in_flight_.empty() ? acknowledged_ : in_flight_.back().cursors);
    Walk result;
    std::uint64_t bytes = 0;
    for (std::uint64_t i = start; i < queue_.size(); ++i) {
        const Entry& entry = queue_[i];
        const std::uint64_t sum = sample_sum(entry.after);
        // Decoded size at two bytes a sample, over both lanes, since the end of the previous
        // batch. If each lane moved by 480 samples, the span is 2 * 960 = 1920. Cursors behind the
        // base give the maximum, so the frame cannot fit.
        const std::uint64_t span = sum >= base ? 2 * (sum - base) : kMaxU64;
        const std::uint64_t length = entry.frame.size();
        const std::uint64_t room = limits_.max_batch_bytes > bytes ? limits_.max_batch_bytes - bytes : 0;
        // This frame would exceed a limit and is left for the next batch. If it is the first one,
        // the count stays 0, which take_batch treats as a failure.
        if (span > limits_.max_decoded_batch_bytes || length > room) {
            result.stopped_on_frame = true;
            return result;
        }
        ++result.frames;
        bytes += length;
        // Here the frame is included and the batch ends with it. Stopping at batch_end keeps a
        // batch that is cut again from running past its earlier end.
        if (result.frames == limits_.max_batch_frames || span == limits_.max_decoded_batch_bytes ||
            bytes == limits_.max_batch_bytes || entry.batch_end) {
            result.stopped_on_frame = true;
            return result;
        }
    }
    return result;
}

// Returns the same batch until an answer or a reconciliation clears pending_, so repeated calls do
// not cut further frames.
std::shared_ptr<const DeliveryBatch> DeliveryBuffer::take_batch() {
    if (closed_ || terminal_failure_ || deferred_failure_) return nullptr;
    if (pending_) return pending_;
    if (!can_send()) return nullptr;
    const Walk cut = walk();
    if (cut.frames == 0) {
        // The oldest frame alone breaks the batch limits: it can never be sent.
        terminal_failure_ = RecordStreamError::of(RecordStreamErrorKind::BufferFull);
        return nullptr;
    }
    const std::uint64_t first = frames_in_flight();
    auto batch = std::make_shared<DeliveryBatch>();
    std::size_t size = 0;
    for (std::uint64_t i = first; i < first + cut.frames; ++i) size += queue_[i].frame.size();
    batch->body.reserve(size);
    for (std::uint64_t i = first; i < first + cut.frames; ++i) {
        batch->body.insert(batch->body.end(), queue_[i].frame.begin(), queue_[i].frame.end());
    }
    Entry& last = queue_[first + cut.frames - 1];
    batch->frame_count = cut.frames;
    batch->cursors = last.after;
    batch->last_index = last.index;
    // An end marked by an earlier cut keeps its attempts, so cutting the batch again does not
    // reset the limit on sends.
    if (!last.batch_end) {
        last.batch_end = true;
        last.attempts = 0;
    }
    was_full_ = false;
    pending_ = std::move(batch);
    check_invariants();
    return pending_;
}

// count is a number of frames from the front, while last_index is the fixed index of an entry.
// Both must agree, so a stale batch is detected after frames have been dropped.
bool DeliveryBuffer::queue_ends_batch_at(std::uint64_t count, std::uint64_t last_index) const noexcept {
    if (count == 0 || count > queue_.size()) return false;
    const Entry& entry = queue_[count - 1];
    return entry.index == last_index && entry.batch_end;
}

// Attempts are stored on the queue entry, not the batch, so they survive reconcile_with_head. With
// a limit of 3, three calls succeed and the fourth gives Internal.
std::expected<void, RecordStreamError> DeliveryBuffer::count_send_attempt(const DeliveryBatch& batch,
                                                                          std::uint32_t limit) {
    const std::uint64_t position = frames_in_flight() + batch.frame_count;
    if (batch.frame_count == 0 || !queue_ends_batch_at(position, batch.last_index)) return violation();
    Entry& last = queue_[position - 1];
    if (last.attempts >= limit) return std::unexpected(RecordStreamError::of(RecordStreamErrorKind::Internal));
    ++last.attempts;
    return {};
}

// The first marked end after the in-flight frames belongs to the batch that would be sent next.
// With no mark, that batch has not been cut before and is allowed.
bool DeliveryBuffer::resend_allowed(std::uint32_t limit) const noexcept {
    for (std::uint64_t i = frames_in_flight(); i < queue_.size(); ++i) {
        if (queue_[i].batch_end) return queue_[i].attempts < limit;
    }
    return true;
}

std::unexpected<RecordStreamError> DeliveryBuffer::refuse(const AudioStreamBatchAcknowledgement& ack) const {
    if (is_known_duplicate(ack)) return std::unexpected(RecordStreamError::of(RecordStreamErrorKind::InvalidResponse));
    return violation();
}

std::expected<void, RecordStreamError> DeliveryBuffer::apply_first_accepted(const DeliveryBatch& batch,
                                                                            const AudioStreamBatchAcknowledgement& ack) {
    const bool accepted = ack.ack_state == AudioStreamAcknowledgementState::Accepted && !ack.duplicate;
    if (!accepted || !pending_ || pending_->last_index != batch.last_index || ack.cursors != pending_->cursors) {
        return refuse(ack);
    }
    // Segment indexes must rise strictly. They are compared with the newest batch in flight or, if
    // there is none, with the last durable segment: after 7, another 7 is refused and 8 is taken.
    if (!in_flight_.empty()) {
        if (ack.segment_index <= in_flight_.back().segment_index) return refuse(ack);
    } else if (last_durable_segment_ && ack.segment_index <= *last_durable_segment_) {
        return refuse(ack);
    }
    in_flight_.push_back(InFlight{pending_->cursors, pending_->last_index, pending_->frame_count, ack.segment_index});
    last_accepted_ms_ = now_ms();
    pending_.reset();
    check_invariants();
    return {};
}

// For a batch that becomes durable without an accepted answer first. Nothing may be in flight,
// because drop_front removes from the front, and only then do the pending frames stand there.
std::expected<void, RecordStreamError> DeliveryBuffer::apply_first_durable(const DeliveryBatch& batch,
                                                                           const AudioStreamBatchAcknowledgement& ack) {
    if (ack.ack_state != AudioStreamAcknowledgementState::Durable || !in_flight_.empty() || !pending_ ||
        pending_->last_index != batch.last_index || ack.cursors != pending_->cursors ||
        !queue_ends_batch_at(pending_->frame_count, pending_->last_index)) {
        return refuse(ack);
    }
    drop_front(pending_->frame_count);
    pending_.reset();
    acknowledge(ack.cursors);
    check_invariants();
    return {};
}

// Durable answers must arrive in the order of acceptance: one that does not match the oldest batch
// in flight is refused and changes nothing.
std::expected<void, RecordStreamError> DeliveryBuffer::apply_durable(const AudioStreamBatchAcknowledgement& ack) {
    if (ack.ack_state != AudioStreamAcknowledgementState::Durable || in_flight_.empty()) return refuse(ack);
    const InFlight oldest = in_flight_.front();
    if (oldest.segment_index != ack.segment_index || oldest.cursors != ack.cursors ||
        !queue_ends_batch_at(oldest.frame_count, oldest.last_index)) {
        return refuse(ack);
    }
    drop_front(oldest.frame_count);
    acknowledge(ack.cursors);
    last_durable_segment_ = oldest.segment_index;
    in_flight_.pop_front();
    check_invariants();
    return {};
}

bool DeliveryBuffer::is_known_duplicate(const AudioStreamBatchAcknowledgement& ack) const noexcept {
    if (ack.ack_state != AudioStreamAcknowledgementState::Durable || !ack.duplicate) return false;
    for (const auto& entry : queue_) {
        if (entry.batch_end && entry.after == ack.cursors) return true;
    }
    return false;
}

// An empty result means the failure is held and sending stops until reconcile_with_head. With no
// batch outstanding, or a failure already recorded, the error goes straight back to the caller.
std::optional<RecordStreamError> DeliveryBuffer::defer_failure(RecordStreamError failure) {
    if (!closed_ && !terminal_failure_ && !deferred_failure_ && (pending_ || !in_flight_.empty())) {
        deferred_failure_ = failure;
        return std::nullopt;
    }
    return failure;
}

// Succeeds only if head equals the acknowledged cursors or the end of a marked batch; otherwise
// nothing changes.
std::expected<bool, RecordStreamError> DeliveryBuffer::reconcile_with_head(const AudioStreamCursors& head) {
    if (closed_ || terminal_failure_ || !deferred_failure_) return violation();
    bool covered = false;
    if (head != acknowledged_) {
        std::optional<std::uint64_t> position;
        for (std::uint64_t i = 0; i < queue_.size(); ++i) {
            if (queue_[i].batch_end && queue_[i].after == head) {
                position = i;
                break;
            }
        }
        if (!position) return violation();
        const std::uint64_t through = *position + 1;
        // True when head reaches the end of the pending batch. With 5 frames in flight and 4
        // pending that end is 9: a head at position 8 covers it, one at position 4 does not, and
        // the 4 frames are cut again.
        covered = !pending_ || through >= saturating_add(frames_in_flight(), pending_->frame_count);
        // The segment is known only if head ends a batch in flight. Otherwise it stays empty, and
        // the next accepted batch is not compared with an older number.
        last_durable_segment_.reset();
        for (const auto& batch : in_flight_) {
            if (batch.cursors == head) last_durable_segment_ = batch.segment_index;
        }
        drop_front(through);
        acknowledged_ = head;
        last_progress_ms_ = now_ms();
    }
    // Frames past head stay queued with their marks and attempts, including those accepted
    // earlier, and are sent again.
    in_flight_.clear();
    pending_.reset();
    deferred_failure_.reset();
    check_invariants();
    return covered;
}

std::uint64_t DeliveryBuffer::full_ms_so_far() const {
    if (!full_since_ms_) return full_ms_;
    const std::uint64_t now = now_ms();
    return saturating_add(full_ms_, now > *full_since_ms_ ? now - *full_since_ms_ : 0);
}

// Also clears both failures. From here closed_ alone makes enqueue_frame refuse and take_batch
// return null.
void DeliveryBuffer::cancel() {
    closed_ = true;
    accepting_ = false;
    queue_.clear();
    in_flight_.clear();
    pending_.reset();
    buffered_bytes_ = 0;
    terminal_failure_.reset();
    deferred_failure_.reset();
}

void DeliveryBuffer::drop_front(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count && !queue_.empty(); ++i) {
        const std::uint64_t length = queue_.front().frame.size();
        buffered_bytes_ = buffered_bytes_ > length ? buffered_bytes_ - length : 0;
        queue_.pop_front();
    }
}

// Repeating the same cursors is not progress, so the time moves only when they change.
void DeliveryBuffer::acknowledge(const AudioStreamCursors& cursors) {
    if (cursors != acknowledged_) last_progress_ms_ = now_ms();
    acknowledged_ = cursors;
}

// Runs only in builds with assertions. Each change to the queue or the batches must leave the byte
// count and the positions of batch ends in agreement.
void DeliveryBuffer::check_invariants() const {
#ifndef NDEBUG
    std::uint64_t bytes = 0;
    for (const auto& entry : queue_) bytes += entry.frame.size();
    assert(bytes == buffered_bytes_);
    std::uint64_t covered = 0;
    for (const auto& batch : in_flight_) {
        covered += batch.frame_count;
        assert(covered <= queue_.size() && queue_[covered - 1].index == batch.last_index);
    }
    if (pending_) {
        const std::uint64_t end = covered + pending_->frame_count;
        assert(end <= queue_.size() && queue_[end - 1].index == pending_->last_index && queue_[end - 1].batch_end);
    }
    assert(next_.microphone.next_sequence <= kMaxSafeInteger && next_.system.next_sequence <= kMaxSafeInteger);
    assert(next_.microphone.sample_cursor <= kMaxSafeInteger && next_.system.sample_cursor <= kMaxSafeInteger);
#endif
}

}  // namespace norvalis::record_stream
