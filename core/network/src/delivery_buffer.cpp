/*
 * Keeps encoded audio frames from enqueue until the service has stored them, and decides which of
 * them travel together. Seen from the front, the queue holds the frames of accepted batches, then
 * those of the one pending batch, then the rest. An accepted answer moves the pending batch into
 * flight, and only durable storage, told by an answer or by the stream head, removes delivered
 * frames. A failure with batches outstanding can be deferred until that head shows how far storage
 * got. Queue and window describe the same frames, so they must change together; no method here
 * locks, so callers must serialise their calls.
 */
#include "delivery_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>

namespace norvalis::network::record_stream {
namespace {

using record_audio_streaming_contract::AudioStreamAcknowledgementState;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMaxU64 - b ? kMaxU64 : a + b; }

std::uint64_t sample_sum(const AudioStreamCursors& cursors) noexcept {
    // Both are at most 2^53 - 1: the sum cannot overflow.
    return cursors.microphone.sample_cursor + cursors.system.sample_cursor;
}

// Any lane number other than Microphone counts as system.
auto& lane_of(AudioStreamCursors& cursors, const AudioChunk& chunk) noexcept {
    return chunk.lane == static_cast<std::uint8_t>(record_audio_streaming_contract::AudioLane::Microphone)
               ? cursors.microphone
               : cursors.system;
}
const auto& lane_of(const AudioStreamCursors& cursors, const AudioChunk& chunk) noexcept {
    return chunk.lane == static_cast<std::uint8_t>(record_audio_streaming_contract::AudioLane::Microphone)
               ? cursors.microphone
               : cursors.system;
}

std::unexpected<RecordStreamError> violation() {
    return std::unexpected(RecordStreamError::of(RecordStreamErrorKind::ProtocolViolation));
}

}  // namespace

// --- FrameQueue

FrameQueue::FrameQueue(std::string recording_epoch, AudioStreamCursors start)
    : epoch_(std::move(recording_epoch)), next_(start) {}

// Encodes against the lane's current cursors without moving them. A chunk refused for lack of room
// therefore leaves no gap in the numbering and can be encoded again later.
std::expected<std::vector<std::uint8_t>, RecordStreamError> FrameQueue::encode(const AudioChunk& chunk,
                                                                               std::uint64_t max_frame_bytes) const {
    const auto& lane = lane_of(next_, chunk);
    auto frame =
        record_audio_streaming_contract::encode_frame_v2(epoch_, chunk, lane.next_sequence, lane.sample_cursor);
    if (!frame) return std::unexpected(RecordStreamError::invalid_request("frame"));
    if (frame->size() > max_frame_bytes) return std::unexpected(RecordStreamError::invalid_request("frame_size"));
    // Keeps the cursors that `push` will store within kMaxSafeInteger. The sample count is
    // compared first so that the subtraction after it cannot wrap.
    if (lane.next_sequence > kMaxSafeInteger - 1 || chunk.sample_count > kMaxSafeInteger ||
        lane.sample_cursor > kMaxSafeInteger - chunk.sample_count) {
        return std::unexpected(RecordStreamError::invalid_request("frame_cursor"));
    }
    return std::move(*frame);
}

// Expects the frame that `encode` just made for this chunk, with no other push in between, since
// the lane cursors move here without being checked again.
void FrameQueue::push(std::vector<std::uint8_t> frame, const AudioChunk& chunk) {
    auto& lane = lane_of(next_, chunk);
    lane.next_sequence += 1;
    lane.sample_cursor += chunk.sample_count;
    const std::uint64_t length = frame.size();
    // The lane has already moved, so `next_` gives the cursors after this frame, which
    // acknowledgements are compared with. The index is the count before this frame and, unlike its
    // position, does not change when the front is dropped.
    entries_.push_back(Entry{std::move(frame), enqueued_, next_, false, 0});
    bytes_ = saturating_add(bytes_, length);
    enqueued_ = saturating_add(enqueued_, 1);
}

// Copies the frames into one body and leaves them queued, so they can be cut again after a
// failure. Needs a count of at least one and a range inside the queue.
std::shared_ptr<const DeliveryBatch> FrameQueue::cut_batch(std::uint64_t first, std::uint64_t count) {
    auto batch = std::make_shared<DeliveryBatch>();
    std::size_t size = 0;
    for (std::uint64_t i = first; i < first + count; ++i) size += entries_[i].frame.size();
    batch->body.reserve(size);
    for (std::uint64_t i = first; i < first + count; ++i) {
        batch->body.insert(batch->body.end(), entries_[i].frame.begin(), entries_[i].frame.end());
    }
    Entry& last = entries_[first + count - 1];
    batch->frame_count = count;
    batch->cursors = last.after;
    batch->last_index = last.index;
    // A frame already marked keeps its attempt count, so cutting the same batch again after a
    // reconnect does not start its attempts afresh.
    if (!last.batch_end) {
        last.batch_end = true;
        last.attempts = 0;
    }
    return batch;
}

void FrameQueue::drop_front(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count && !entries_.empty(); ++i) {
        const std::uint64_t length = entries_.front().frame.size();
        bytes_ = bytes_ > length ? bytes_ - length : 0;
        entries_.pop_front();
    }
}

// Leaves the lane cursors and the running index as they are; only the stored frames go.
void FrameQueue::clear() noexcept {
    entries_.clear();
    bytes_ = 0;
}

// True when the first `count` frames end exactly with the marked frame of that index. Comparing
// the index as well catches a count that no longer fits because the front has moved.
bool FrameQueue::ends_batch_at(std::uint64_t count, std::uint64_t last_index) const noexcept {
    if (count == 0 || count > entries_.size()) return false;
    const Entry& entry = entries_[count - 1];
    return entry.index == last_index && entry.batch_end;
}

// Gives a position in the queue, not a frame index, so the number of frames up to and including it
// is one more.
std::optional<std::uint64_t> FrameQueue::batch_end_at(const AudioStreamCursors& cursors) const noexcept {
    for (std::uint64_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].batch_end && entries_[i].after == cursors) return i;
    }
    return std::nullopt;
}

void FrameQueue::check_invariants() const {
#ifndef NDEBUG
    std::uint64_t bytes = 0;
    for (const auto& entry : entries_) bytes += entry.frame.size();
    assert(bytes == bytes_);
    assert(next_.microphone.next_sequence <= kMaxSafeInteger && next_.system.next_sequence <= kMaxSafeInteger);
    assert(next_.microphone.sample_cursor <= kMaxSafeInteger && next_.system.sample_cursor <= kMaxSafeInteger);
#endif
}

// --- AckWindow

std::uint64_t AckWindow::frames_in_flight() const noexcept {
    std::uint64_t total = 0;
    for (const auto& batch : in_flight_) total = saturating_add(total, batch.frame_count);
    return total;
}

// Cursors just before the first frame not in flight; the decoded size of the next batch is
// measured from here.
const AudioStreamCursors& AckWindow::batch_start() const noexcept {
    return in_flight_.empty() ? acknowledged_ : in_flight_.back().cursors;
}

// Moves the pending batch into flight when the answer names exactly its end cursors. Nothing
// changes when it returns false.
bool AckWindow::accept(const DeliveryBatch& batch, const AudioStreamBatchAcknowledgement& ack) {
    const bool accepted = ack.ack_state == AudioStreamAcknowledgementState::Accepted && !ack.duplicate;
    if (!accepted || !pending_ || pending_->last_index != batch.last_index || ack.cursors != pending_->cursors) {
        return false;
    }
    // Segment indexes must rise strictly but may skip: after a batch in segment 7, an answer with
    // 7 is refused while 8 or 10 is taken. The last durable segment matters only when nothing is
    // in flight.
    if (!in_flight_.empty()) {
        if (ack.segment_index <= in_flight_.back().segment_index) return false;
    } else if (last_durable_segment_ && ack.segment_index <= *last_durable_segment_) {
        return false;
    }
    in_flight_.push_back(InFlight{pending_->cursors, pending_->last_index, pending_->frame_count, ack.segment_index});
    pending_.reset();
    return true;
}

// Handles a pending batch that is stored at once, without an accepted answer before it. Nothing
// may be in flight, because the returned number of frames is dropped from the front of the queue,
// where frames in flight would lie.
std::optional<std::uint64_t> AckWindow::first_durable(const DeliveryBatch& batch,
                                                      const AudioStreamBatchAcknowledgement& ack,
                                                      const FrameQueue& queue) {
    if (ack.ack_state != AudioStreamAcknowledgementState::Durable || !in_flight_.empty() || !pending_ ||
        pending_->last_index != batch.last_index || ack.cursors != pending_->cursors ||
        !queue.ends_batch_at(pending_->frame_count, pending_->last_index)) {
        return std::nullopt;
    }
    const std::uint64_t frames = pending_->frame_count;
    pending_.reset();
    return frames;
}

// Only the oldest batch in flight can become durable, so answers must come in sending order. The
// caller has to drop the returned number of frames from the queue, or the remaining batches no
// longer line up with it.
std::optional<std::uint64_t> AckWindow::durable(const AudioStreamBatchAcknowledgement& ack, const FrameQueue& queue) {
    if (ack.ack_state != AudioStreamAcknowledgementState::Durable || in_flight_.empty()) return std::nullopt;
    // A copy, because the entry is popped before its frame count is returned.
    const InFlight oldest = in_flight_.front();
    if (oldest.segment_index != ack.segment_index || oldest.cursors != ack.cursors ||
        !queue.ends_batch_at(oldest.frame_count, oldest.last_index)) {
        return std::nullopt;
    }
    last_durable_segment_ = oldest.segment_index;
    in_flight_.pop_front();
    return oldest.frame_count;
}

bool AckWindow::acknowledge(const AudioStreamCursors& cursors) noexcept {
    const bool moved = cursors != acknowledged_;
    acknowledged_ = cursors;
    return moved;
}

// Has to run before `clear`, since it looks for the head among the batches in flight. With
// segments 4, 5 and 6 in flight and a head at the end of 5, the next accepted segment must be
// above 5; if no batch matches, any index is taken.
void AckWindow::restart_at(const AudioStreamCursors& head) noexcept {
    last_durable_segment_.reset();
    for (const auto& batch : in_flight_) {
        if (batch.cursors == head) last_durable_segment_ = batch.segment_index;
    }
    acknowledged_ = head;
}

void AckWindow::clear() noexcept {
    in_flight_.clear();
    pending_.reset();
}

// Batches in flight must cover the queue from its front without gaps, with the pending batch
// directly behind them.
void AckWindow::check_invariants(const FrameQueue& queue) const {
#ifndef NDEBUG
    std::uint64_t covered = 0;
    for (const auto& batch : in_flight_) {
        covered += batch.frame_count;
        assert(covered <= queue.size() && queue[covered - 1].index == batch.last_index);
    }
    if (pending_) {
        const std::uint64_t end = covered + pending_->frame_count;
        assert(end <= queue.size() && queue[end - 1].index == pending_->last_index && queue[end - 1].batch_end);
    }
#else
    (void)queue;
#endif
}

// --- BatchRule

bool BatchRule::has_room(const FrameQueue& queue, std::uint64_t length) const noexcept {
    // Clamped at zero so that the unsigned subtraction cannot wrap. With a limit of 1000 bytes and
    // 900 held, a frame of 100 fits and one of 101 does not.
    const std::uint64_t room =
        limits_.max_buffered_bytes > queue.bytes() ? limits_.max_buffered_bytes - queue.bytes() : 0;
    return queue.size() < limits_.max_buffered_frames && room >= length;
}

// Counts how many frames from `first` fit into one batch. `stopped_on_frame` tells that a limit or
// an earlier batch end decided the cut, so waiting for more audio would not enlarge it; otherwise
// the queue simply ran out.
BatchRule::Walk BatchRule::walk(const FrameQueue& queue, std::uint64_t first,
                                const AudioStreamCursors& base_cursors) const noexcept {
    const std::uint64_t base = sample_sum(base_cursors);
    Walk result;
    std::uint64_t bytes = 0;
    for (std::uint64_t i = first; i < queue.size(); ++i) {
        const FrameQueue::Entry& entry = queue[i];
        const std::uint64_t sum = sample_sum(entry.after);
        // Decoded size at two bytes per sample over both lanes. With a limit of 1000 and frames of
        // 200 samples the spans are 400, 800 and 1200, so two frames are taken. A sum below the
        // base becomes the largest value and stops the walk.
        const std::uint64_t span = sum >= base ? 2 * (sum - base) : kMaxU64;
        const std::uint64_t length = entry.frame.size();
        const std::uint64_t room = limits_.max_batch_bytes > bytes ? limits_.max_batch_bytes - bytes : 0;
        if (span > limits_.max_decoded_batch_bytes || length > room) {
            result.stopped_on_frame = true;
            return result;
        }
        ++result.frames;
        bytes += length;
        // Stopping at an existing batch end makes a batch cut again after a failure finish on the
        // same frame as before.
        if (result.frames == limits_.max_batch_frames || span == limits_.max_decoded_batch_bytes ||
            bytes == limits_.max_batch_bytes || entry.batch_end) {
            result.stopped_on_frame = true;
            return result;
        }
    }
    return result;
}

// Without holding, whatever is queued goes out at once. With holding, a pending batch is still due
// immediately, as its cut is already fixed.
bool BatchRule::due(const FrameQueue& queue, bool pending, std::uint64_t first,
                    const AudioStreamCursors& base) const noexcept {
    if (!hold_for_batch_ || flush_requested_ || was_full_ || pending) return true;
    // A buffer at its limit takes no more frames, so holding on for a larger batch would stall
    // both sides.
    if (queue.size() >= limits_.max_buffered_frames || queue.bytes() >= limits_.max_buffered_bytes) return true;
    return walk(queue, first, base).stopped_on_frame;
}

// --- DeliveryMetrics

DeliveryMetrics::DeliveryMetrics(const support::Clock& clock) : clock_(clock) { last_progress_ms_ = now_ms(); }

std::uint64_t DeliveryMetrics::now_ms() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An accepted frame ends the current full stretch. Refusals at 100 ms and 140 ms followed by an
// acceptance at 180 ms add 80 ms, counted from the first refusal.
void DeliveryMetrics::frame_queued(std::uint64_t queue_length) {
    high_water_ = std::max<std::uint64_t>(high_water_, queue_length);
    if (full_since_ms_) {
        const std::uint64_t now = now_ms();
        full_ms_ = saturating_add(full_ms_, now > *full_since_ms_ ? now - *full_since_ms_ : 0);
        full_since_ms_.reset();
    }
}

void DeliveryMetrics::frame_refused() {
    refused_full_ = saturating_add(refused_full_, 1);
    // Later refusals in the same stretch must not move its start.
    if (!full_since_ms_) full_since_ms_ = now_ms();
}

// Includes a stretch that is still open, without closing it.
std::uint64_t DeliveryMetrics::full_ms_so_far() const {
    if (!full_since_ms_) return full_ms_;
    const std::uint64_t now = now_ms();
    return saturating_add(full_ms_, now > *full_since_ms_ ? now - *full_since_ms_ : 0);
}

// --- DeliveryBuffer

DeliveryBuffer::DeliveryBuffer(std::string recording_epoch, AudioStreamCursors start, DeliveryLimits limits,
                               const support::Clock& clock)
    : queue_(std::move(recording_epoch), start), window_(start), batching_(limits), metrics_(clock) {}

// An encoding failure is kept as the terminal failure, so this chunk gets Failed and every later
// one Refused. BufferFull changes only the metrics, and the same chunk can be offered again.
EnqueueAnswer DeliveryBuffer::enqueue_frame(const AudioChunk& chunk) {
    if (!accepting_ || closed_ || terminal_failure_) return EnqueueAnswer::Refused;
    // Bounded by the whole buffer's size, so a frame that could not fit even into an empty buffer
    // fails here instead of being answered BufferFull for ever.
    auto frame = queue_.encode(chunk, batching_.limits().max_buffered_bytes);
    if (!frame) {
        terminal_failure_ = std::move(frame.error());
        return EnqueueAnswer::Failed;
    }
    if (batching_.has_room(queue_, frame->size())) {
        queue_.push(std::move(*frame), chunk);
        metrics_.frame_queued(queue_.size());
        check_invariants();
        return EnqueueAnswer::Accepted;
    }
    metrics_.frame_refused();
    return EnqueueAnswer::BufferFull;
}

// Frames of the pending batch count as sendable; those in flight do not.
bool DeliveryBuffer::can_send() const noexcept {
    return !closed_ && !terminal_failure_ && !deferred_failure_ && queue_.size() > window_.frames_in_flight();
}

bool DeliveryBuffer::batch_due() const noexcept {
    if (!can_send()) return false;
    return batching_.due(queue_, window_.has_pending(), window_.frames_in_flight(), window_.batch_start());
}

// Gives the same batch again until it is answered or the window is cleared, so a repeated send
// carries identical bytes. A null result means there is nothing to send or sending has stopped; it
// does not wait for `batch_due`.
std::shared_ptr<const DeliveryBatch> DeliveryBuffer::take_batch() {
    if (closed_ || terminal_failure_ || deferred_failure_) return nullptr;
    if (window_.has_pending()) return window_.pending();
    if (!can_send()) return nullptr;
    const std::uint64_t first = window_.frames_in_flight();
    const BatchRule::Walk cut = batching_.walk(queue_, first, window_.batch_start());
    if (cut.frames == 0) {
        // The oldest frame alone breaks the batch limits: it can never be sent.
        terminal_failure_ = RecordStreamError::of(RecordStreamErrorKind::BufferFull);
        return nullptr;
    }
    window_.set_pending(queue_.cut_batch(first, cut.frames));
    batching_.set_was_full(false);
    check_invariants();
    return window_.pending();
}

std::expected<void, RecordStreamError> DeliveryBuffer::count_send_attempt(const DeliveryBatch& batch,
                                                                          std::uint32_t limit) {
    // The batch must lie directly behind the frames in flight, which holds for the pending one
    // only.
    const std::uint64_t position = window_.frames_in_flight() + batch.frame_count;
    if (batch.frame_count == 0 || !queue_.ends_batch_at(position, batch.last_index)) return violation();
    FrameQueue::Entry& last = queue_[position - 1];
    // Attempts are counted on the batch's last frame and so outlast the batch object. With a limit
    // of 3, three calls succeed and the fourth gives Internal.
    if (last.attempts >= limit) return std::unexpected(RecordStreamError::of(RecordStreamErrorKind::Internal));
    ++last.attempts;
    return {};
}

// Looks at the first marked batch end behind the frames in flight, which is where the next cut
// stops at the latest. Without a mark nothing there has been cut yet, so sending is allowed.
bool DeliveryBuffer::resend_allowed(std::uint32_t limit) const noexcept {
    for (std::uint64_t i = window_.frames_in_flight(); i < queue_.size(); ++i) {
        if (queue_[i].batch_end) return queue_[i].attempts < limit;
    }
    return true;
}

// Tells a repeated durable answer for a batch end still in the queue (InvalidResponse) from an
// answer that fits nothing (ProtocolViolation).
std::unexpected<RecordStreamError> DeliveryBuffer::refuse(const AudioStreamBatchAcknowledgement& ack) const {
    if (is_known_duplicate(ack)) return std::unexpected(RecordStreamError::of(RecordStreamErrorKind::InvalidResponse));
    return violation();
}

std::expected<void, RecordStreamError> DeliveryBuffer::apply_first_accepted(
    const DeliveryBatch& batch, const AudioStreamBatchAcknowledgement& ack) {
    // The frames stay queued after this, as accepted is not yet durable and they may have to be
    // sent again.
    if (!window_.accept(batch, ack)) return refuse(ack);
    metrics_.batch_accepted();
    check_invariants();
    return {};
}

std::expected<void, RecordStreamError> DeliveryBuffer::apply_first_durable(const DeliveryBatch& batch,
                                                                           const AudioStreamBatchAcknowledgement& ack) {
    const auto stored = window_.first_durable(batch, ack, queue_);
    if (!stored) return refuse(ack);
    // The window has already let go of the batch, so its frames must leave the queue before the
    // invariants are checked.
    queue_.drop_front(*stored);
    if (window_.acknowledge(ack.cursors)) metrics_.durable_progress();
    check_invariants();
    return {};
}

std::expected<void, RecordStreamError> DeliveryBuffer::apply_durable(const AudioStreamBatchAcknowledgement& ack) {
    const auto stored = window_.durable(ack, queue_);
    if (!stored) return refuse(ack);
    queue_.drop_front(*stored);
    // An answer that leaves the cursors where they were is not counted as progress.
    if (window_.acknowledge(ack.cursors)) metrics_.durable_progress();
    check_invariants();
    return {};
}

bool DeliveryBuffer::is_known_duplicate(const AudioStreamBatchAcknowledgement& ack) const noexcept {
    if (ack.ack_state != AudioStreamAcknowledgementState::Durable || !ack.duplicate) return false;
    return queue_.batch_end_at(ack.cursors).has_value();
}

// Gives nothing when the failure was put aside for `reconcile_with_head`, and hands it back when
// the caller must deal with it now. While one failure is deferred, a second is handed back and the
// first is kept.
std::optional<RecordStreamError> DeliveryBuffer::defer_failure(RecordStreamError failure) {
    if (!closed_ && !terminal_failure_ && !deferred_failure_ && window_.outstanding()) {
        deferred_failure_ = failure;
        return std::nullopt;
    }
    return failure;
}

// Settles a deferred failure against the cursors the service reports as stored. The result is true
// when the head moved and nothing pending was left unstored. Frames behind the head stay queued
// with their batch ends and attempt counts, ready to be cut again.
std::expected<bool, RecordStreamError> DeliveryBuffer::reconcile_with_head(const AudioStreamCursors& head) {
    if (closed_ || terminal_failure_ || !deferred_failure_) return violation();
    bool covered = false;
    if (head != window_.acknowledged()) {
        // The head may only stand at the end of a batch that was cut; any other position is a
        // ProtocolViolation and leaves the buffer unchanged.
        const auto position = queue_.batch_end_at(head);
        if (!position) return violation();
        const std::uint64_t through = *position + 1;
        const auto& pending = window_.pending();
        // With 6 frames in flight and 4 pending, a head at position 9 gives 10 frames through and
        // covers the pending batch; position 5 gives 6 and does not. This has to be worked out
        // before the window is cleared.
        covered = !pending || through >= saturating_add(window_.frames_in_flight(), pending->frame_count);
        window_.restart_at(head);
        queue_.drop_front(through);
        metrics_.durable_progress();
    }
    window_.clear();
    deferred_failure_.reset();
    check_invariants();
    return covered;
}

// Also drops any recorded failure, so from here on `closed_` is what stops sending. A batch
// already handed out owns its bytes and remains readable for its holder.
void DeliveryBuffer::cancel() {
    closed_ = true;
    accepting_ = false;
    queue_.clear();
    window_.clear();
    terminal_failure_.reset();
    deferred_failure_.reset();
}

void DeliveryBuffer::check_invariants() const {
    queue_.check_invariants();
    window_.check_invariants(queue_);
}

}  // namespace norvalis::network::record_stream
