/*
 * Implements the journal's storage operations by testing which alternative of the variant is held:
 * files go to system calls, while memory buffers and continuation lists are handled here with a
 * cursor. Memory growth passes through MemoryBuffer::append, which reserves its share of one
 * process-wide total before allocating. Continuation frames enter through
 * append_continuation_frame, which turns a payload's position in a source journal into a buffer
 * reference, and read_continuation later stitches the pieces together. Changes to a buffer or list
 * first require a sole holder, and in-memory writes need the cursor at the end.
 */
#include "journal_backing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "journal_checks.hpp"
#include "norvalis/audio_key/diagnostics.hpp"

namespace norvalis::recording::journal_backing {

namespace {

using audio_key::diagnostics::EncryptionEvent;
using journal::add_overflows;
using journal::kMaxPosition;

// The one process-wide value of the journal: the capacities of all memory
// buffers together.
std::atomic<std::uint64_t> g_volatile_total{0};

std::unexpected<JournalError> refuse(std::string_view text) { return std::unexpected(JournalError::storage(text)); }

// Both budget refusals in MemoryBuffer::append come through here, so each one leaves a diagnostics
// event as well as an error.
std::unexpected<JournalError> limit_reached() {
    audio_key::diagnostics::record(EncryptionEvent::MemoryLimitReached);
    return std::unexpected(JournalError::memory_limit_io(kLimitReached));
}

// Adds `growth` to the process total unless that passes the budget.
bool reserve_budget(std::uint64_t growth) noexcept {
    // Relaxed ordering is enough because the total is only a counter; no other data is published
    // through it.
    std::uint64_t total = g_volatile_total.load(std::memory_order_relaxed);
    do {
        // Testing growth first keeps the subtraction from wrapping, and subtracting instead of
        // adding keeps the sum from overflowing. With a growth of 65536 the total may be at most
        // 134152192. A failed exchange reloads `total`, so this test runs again on the fresh value
        // and two threads cannot both take the last room.
        if (growth > kVolatileAudioBudget || total > kVolatileAudioBudget - growth) return false;
    } while (!g_volatile_total.compare_exchange_weak(total, total + growth, std::memory_order_relaxed));
    return true;
}

// The amount must have been reserved earlier and be given back once, or the unsigned total would
// drift or wrap.
void release_budget(std::uint64_t amount) noexcept { g_volatile_total.fetch_sub(amount, std::memory_order_relaxed); }

// The segment holding byte `position` (below the total): the last one whose
// start is not above it.
const ContinuationSegment& segment_at(const SegmentList& list, std::uint64_t position) {
    // With starts 0, 148 and 256, position 200 makes upper_bound stop at 256, and the step back
    // gives 148. The step is valid because the first segment starts at 0 and callers pass a
    // position below the total, so the list is not empty. If an empty frame shares its start with
    // the next one, the later segment, which holds the byte, is chosen.
    const auto it = std::upper_bound(list.segments.begin(), list.segments.end(), position,
                                     [](std::uint64_t p, const ContinuationSegment& s) { return p < s.start; });
    return *std::prev(it);
}

std::expected<std::size_t, JournalError> read_continuation(ContinuationStorage& storage, std::span<std::uint8_t> out) {
    const SegmentList& list = *storage.list;
    std::size_t done = 0;
    // Each round copies from one piece, either a segment's own bytes or its payload, so a single
    // read can cross several frames. It stops when `out` is full or the list ends.
    while (done < out.size() && storage.cursor < list.total) {
        const ContinuationSegment& segment = segment_at(list, storage.cursor);
        const std::uint64_t distance = storage.cursor - segment.start;
        std::span<const std::uint8_t> from;
        if (distance < segment.bytes.size()) {
            from = std::span<const std::uint8_t>(segment.bytes).subspan(distance);
        } else {
            if (!segment.payload) return refuse(kMissingPayload);
            const PayloadReference& ref = *segment.payload;
            // The first subspan selects the payload within the buffer, the second skips what lies
            // before the cursor. For a segment at 0 with 108 own bytes and a 40-byte payload,
            // cursor 120 skips 12 payload bytes and leaves 28.
            from = segment.payload->buffer->bytes()
                       .subspan(ref.offset, ref.length)
                       .subspan(distance - segment.bytes.size());
        }
        const std::size_t n = std::min(from.size(), out.size() - done);
        std::memcpy(out.data() + done, from.data(), n);
        done += n;
        storage.cursor += n;
    }
    return done;
}

// The payload range [offset, offset + length) of `source`, by reference.
std::expected<PayloadReference, JournalError> resolve_payload(const JournalStorage& source, std::uint64_t offset,
                                                              std::uint64_t length) {
    // Ruling out overflow here lets the range checks below add offset and length directly.
    if (add_overflows(offset, length)) return refuse(kInvalidSlice);
    if (const auto* memory = std::get_if<MemoryStorage>(&source)) {
        if (offset + length > memory->buffer->bytes().size()) return refuse(kInvalidSlice);
        return PayloadReference{memory->buffer, offset, length};
    }
    const auto* continuation = std::get_if<ContinuationStorage>(&source);
    if (continuation == nullptr) return refuse(kInvalidSlice);  // a file's bytes cannot be shared
    const SegmentList& list = *continuation->list;
    if (offset >= list.total) return refuse(kInvalidSlice);
    const ContinuationSegment& segment = segment_at(list, offset);
    if (!segment.payload) return refuse(kMissingPayload);
    const std::uint64_t payload_start = segment.start + segment.bytes.size();
    const PayloadReference& ref = *segment.payload;
    // The range must lie wholly inside one segment's payload; it may not touch the frame's leading
    // bytes or run into the next frame.
    if (offset < payload_start || offset + length > payload_start + ref.length) return refuse(kInvalidSlice);
    // The result points at the underlying buffer, not at the source's segment list, so references
    // never chain. If the payload starts at 256 and its reference at buffer offset 500, a request
    // for offset 260 becomes buffer offset 504.
    return PayloadReference{ref.buffer, ref.offset + (offset - payload_start), length};
}

}  // namespace

// A snapshot: it can include growth that another thread has reserved but not yet allocated.
std::uint64_t volatile_audio_total() noexcept { return g_volatile_total.load(std::memory_order_relaxed); }

MemoryBuffer::~MemoryBuffer() {
    // A moved-from buffer has capacity 0, since the move hands its reservation to the new owner,
    // so the amount is released once.
    if (capacity_ != 0) release_budget(capacity_);
}

std::expected<void, JournalError> MemoryBuffer::append(std::span<const std::uint8_t> bytes) {
    const std::uint64_t length = bytes_.size();
    if (add_overflows(bytes.size(), length)) return refuse(kOverflow);
    const std::uint64_t needed = length + bytes.size();
    if (capacity_ < needed) {
        // The test against half of kMaxPosition keeps the doubling from overflowing.
        const std::uint64_t doubled = capacity_ > kMaxPosition / 2 ? kMaxPosition : capacity_ * 2;
        // A first append of 100 bytes gives 65536. A full 65536-byte buffer receiving one more
        // byte goes to 131072, and one of 100 MiB needing 101 MiB is held at 128 MiB instead of
        // 200.
        const std::uint64_t capacity =
            std::max(std::min(std::max(needed, doubled), kVolatileAudioBudget), kMinMemoryCapacity);
        // This happens only when the needed length itself exceeds the budget, because the clamp is
        // the one step that can go below it.
        if (capacity < needed) return limit_reached();
        const std::uint64_t growth = capacity - capacity_;
        // Reserving before allocating keeps concurrent growers within the budget together; each
        // failed allocation below must therefore give the growth back.
        if (!reserve_budget(growth)) return limit_reached();
        try {
            bytes_.reserve(static_cast<std::size_t>(capacity));
        } catch (const std::bad_alloc&) {
            release_budget(growth);
            return std::unexpected(JournalError::io(ENOMEM));
        } catch (const std::length_error&) {
            release_budget(growth);
            return std::unexpected(JournalError::io(ENOMEM));
        }
        // Recorded only after the allocation succeeded, so that the destructor releases exactly
        // what was reserved.
        capacity_ = capacity;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
}

std::expected<std::size_t, JournalError> storage_read(JournalStorage& storage, std::span<std::uint8_t> out) {
    if (auto* file = std::get_if<FileStorage>(&storage)) return journal::FdSource(file->fd.get()).read_some(out);
    if (auto* memory = std::get_if<MemoryStorage>(&storage)) {
        const auto bytes = memory->buffer->bytes();
        // A seek may leave the cursor beyond the end; without this test the subtraction below
        // would wrap.
        if (memory->cursor >= bytes.size()) return 0;
        const std::size_t n = std::min<std::uint64_t>(out.size(), bytes.size() - memory->cursor);
        std::memcpy(out.data(), bytes.data() + memory->cursor, n);
        memory->cursor += n;
        return n;
    }
    return read_continuation(std::get<ContinuationStorage>(storage), out);
}

std::expected<std::uint64_t, JournalError> storage_seek(JournalStorage& storage, SeekFrom from, std::int64_t offset) {
    if (auto* file = std::get_if<FileStorage>(&storage)) {
        const int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::End ? SEEK_END : SEEK_CUR;
        const off_t at = ::lseek(file->fd.get(), static_cast<off_t>(offset), whence);
        if (at < 0) return std::unexpected(JournalError::io(errno));
        return static_cast<std::uint64_t>(at);
    }
    auto size = storage_size(storage);
    if (!size) return std::unexpected(size.error());
    // A reference into the held alternative, so the assignment at the end moves the storage's own
    // cursor. Refusals return before it and leave the cursor unchanged.
    std::uint64_t& cursor = std::holds_alternative<MemoryStorage>(storage)
                                ? std::get<MemoryStorage>(storage).cursor
                                : std::get<ContinuationStorage>(storage).cursor;
    std::uint64_t base = 0;
    if (from == SeekFrom::End) base = *size;
    if (from == SeekFrom::Cursor) base = cursor;
    std::uint64_t target = 0;
    if (offset >= 0) {
        if (add_overflows(base, static_cast<std::uint64_t>(offset))) return refuse(kInvalidOffset);
        target = base + static_cast<std::uint64_t>(offset);
    } else {
        // Negating the smallest int64 directly would overflow, so one is added before negating and
        // again afterwards as unsigned. For -5 this gives 4 + 1 = 5.
        const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
        if (back > base) return refuse(kInvalidOffset);
        target = base - back;
    }
    // No upper limit is applied: a target past the end is accepted, reads there return 0 and
    // writes are refused.
    cursor = target;
    return target;
}

std::expected<std::size_t, JournalError> storage_write(JournalStorage& storage, std::span<const std::uint8_t> bytes) {
    if (auto* file = std::get_if<FileStorage>(&storage)) {
        if (auto written = journal_storage::write_all(file->fd.get(), bytes); !written) {
            return std::unexpected(written.error());
        }
        return bytes.size();
    }
    auto* memory = std::get_if<MemoryStorage>(&storage);
    if (memory == nullptr) return refuse(kWholeFrames);
    // Payload references and other holders rely on the bytes staying in place, and an append may
    // reallocate them.
    if (!memory->buffer.only_holder()) return refuse(kShared);
    if (memory->cursor != memory->buffer->bytes().size()) return refuse(kAppendOnly);
    if (auto appended = memory->buffer->append(bytes); !appended) return std::unexpected(appended.error());
    memory->cursor = memory->buffer->bytes().size();
    return bytes.size();
}

std::expected<std::uint64_t, JournalError> storage_size(const JournalStorage& storage) {
    if (const auto* file = std::get_if<FileStorage>(&storage)) return journal_storage::file_size(file->fd.get());
    if (const auto* memory = std::get_if<MemoryStorage>(&storage)) return memory->buffer->bytes().size();
    return std::get<ContinuationStorage>(storage).list->total;
}

std::expected<void, JournalError> storage_set_size(JournalStorage& storage, std::uint64_t length) {
    if (auto* file = std::get_if<FileStorage>(&storage)) return journal_storage::truncate_to(file->fd.get(), length);
    if (auto* memory = std::get_if<MemoryStorage>(&storage)) {
        const std::uint64_t size = memory->buffer->bytes().size();
        if (length > size) return refuse(kCannotExtend);
        // Comes before the holder test, so setting the current length succeeds even on a shared
        // buffer.
        if (length == size) return {};
        if (!memory->buffer.only_holder()) return refuse(kShared);
        // The capacity stays counted against the budget, and the cursor is not moved. If it now
        // stands past the end, a seek is needed before the next write.
        memory->buffer->cut(length);
        return {};
    }
    auto& continuation = std::get<ContinuationStorage>(storage);
    SegmentList& list = *continuation.list;
    // The total is the end of the last frame, not the start of a segment, so the search below
    // would not find it.
    if (length == list.total) return {};
    // A cut is possible only at a frame boundary. With starts 0, 148 and 256, length 148 keeps the
    // first frame, 0 empties the list and 200 is refused.
    const auto it = std::find_if(list.segments.begin(), list.segments.end(),
                                 [length](const ContinuationSegment& s) { return s.start == length; });
    if (it == list.segments.end()) return refuse(kInvalidFrontier);
    if (!continuation.list.only_holder()) return refuse(kShared);
    list.segments.erase(it, list.segments.end());
    list.total = length;
    return {};
}

std::expected<void, JournalError> storage_sync(JournalStorage& storage) {
    if (auto* file = std::get_if<FileStorage>(&storage)) return journal_storage::full_sync(file->fd.get());
    return {};
}

std::expected<void, JournalError> append_continuation_frame(JournalStorage& storage,
                                                            std::span<const std::uint8_t> frame,
                                                            std::uint64_t payload_length,
                                                            const std::optional<PayloadSource>& source) {
    auto* continuation = std::get_if<ContinuationStorage>(&storage);
    if (continuation == nullptr) return refuse(kExpectedContinuation);
    if (payload_length > frame.size()) return refuse(kInvalidFrameLength);
    ContinuationSegment segment;
    if (payload_length > 0) {
        if (!source || source->storage == nullptr) return refuse(kMustBeShared);
        auto payload = resolve_payload(*source->storage, source->offset, payload_length);
        if (!payload) return std::unexpected(payload.error());
        // The reference must hold the frame's own payload bytes.
        const auto shared = payload->buffer->bytes().subspan(payload->offset, payload->length);
        // Only the reference is kept, so the bytes must match now or reading back would yield a
        // different frame than the one given.
        if (!std::equal(shared.begin(), shared.end(), frame.end() - static_cast<std::ptrdiff_t>(payload_length))) {
            return refuse(kInvalidSlice);
        }
        // Holding the reference raises the buffer's count, so the source journal's writes and cuts
        // are refused while this segment lives.
        segment.payload = std::move(*payload);
    }
    // The list is first modified after all checks have passed, so a refused frame leaves it and
    // the cursor as they were.
    if (!continuation->list.only_holder()) return refuse(kShared);
    SegmentList& list = *continuation->list;
    if (continuation->cursor != list.total) return refuse(kAppendOnly);
    if (add_overflows(frame.size(), list.total)) return refuse(kOverflow);
    segment.bytes.assign(frame.begin(), frame.end() - static_cast<std::ptrdiff_t>(payload_length));
    // Taking the old total as the start keeps segments sorted and gapless, which segment_at's
    // binary search depends on. The total then grows by the whole frame, including the payload
    // held by reference.
    segment.start = list.total;
    list.segments.push_back(std::move(segment));
    list.total += frame.size();
    continuation->cursor = list.total;
    return {};
}

}  // namespace norvalis::recording::journal_backing
