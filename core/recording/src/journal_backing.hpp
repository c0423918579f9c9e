#pragma once

// Where a journal keeps its records: a private file, a memory buffer, or a
// continuation's segment list.
//
// - File: an open descriptor; every operation is the system's.
// - Memory: a cursor and a shared, growable byte buffer whose length is the
//   stored length. Writes only append (at the cursor, which must be the end).
// - Continuation: a cursor and a shared list of segments, one per frame. A
//   segment keeps the frame's bytes up to its payload (the 108-byte header,
//   or the whole frame when it has no payload) and, for the payload, a
//   reference to a byte range of a memory buffer: the payload is never
//   copied. Read back, the list is the concatenation of its frames, byte for
//   byte what a plain file journal of the same frames holds.
//
// Sharing: buffers and segment lists are reference counted. A storage
// changes its buffer or list only while it is the only holder; a payload
// reference keeps a buffer alive and makes it read-only for its own journal.
//
// Budget: the capacities of all memory buffers of the process together stay
// within 128 MiB. A buffer's capacity is added to one process-wide atomic
// total (compare and swap) when it grows and subtracted when it is freed.
// Capacities grow to the larger of the needed length and twice the old
// capacity, at least 64 KiB and at most 128 MiB.
//
// Every refusal of a memory or continuation storage is an Io error with one
// fixed message (journal_error.hpp); the spent budget is the out-of-memory
// kind ("volatile audio memory limit reached").

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "journal_error.hpp"
#include "journal_record.hpp"
#include "journal_storage.hpp"

namespace norvalis::recording::journal_backing {

using journal::JournalError;

inline constexpr std::uint64_t kVolatileAudioBudget = 134217728;  // 128 MiB
inline constexpr std::uint64_t kMinMemoryCapacity = 65536;

// The refusal texts.
inline constexpr std::string_view kShared = "memory journal is shared";
inline constexpr std::string_view kAppendOnly = "memory journal is append-only";
inline constexpr std::string_view kOverflow = "memory journal overflow";
inline constexpr std::string_view kLimitReached = "volatile audio memory limit reached";
inline constexpr std::string_view kCannotExtend = "memory journal cannot extend";
inline constexpr std::string_view kInvalidFrontier = "invalid continuation frontier";
inline constexpr std::string_view kMissingPayload = "missing continuation payload";
inline constexpr std::string_view kInvalidOffset = "invalid memory journal offset";
inline constexpr std::string_view kWholeFrames = "continuations append whole frames";
inline constexpr std::string_view kInvalidSlice = "invalid memory payload slice";
inline constexpr std::string_view kMustBeShared = "continuation payload must be shared";
inline constexpr std::string_view kExpectedContinuation = "expected memory continuation";
inline constexpr std::string_view kInvalidFrameLength = "invalid frame length";

// The capacities of every live memory buffer of the process, summed.
std::uint64_t volatile_audio_total() noexcept;

// A reference-counted value whose "only holder" test is exact: the count is
// read with acquire ordering, so a holder that let go on another thread has
// finished with the value by the time the count says 1. (The use count of a
// std::shared_ptr is a relaxed read and cannot decide this.)
template <class T>
class Shared {
public:
    template <class... Args>
    static Shared make(Args&&... args) {
        return Shared(new Block{std::atomic<std::size_t>(1), T(std::forward<Args>(args)...)});
    }

    Shared(const Shared& other) noexcept : block_(other.block_) {
        if (block_ != nullptr) block_->count.fetch_add(1, std::memory_order_relaxed);
    }
    Shared(Shared&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Shared& operator=(Shared other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~Shared() {
        if (block_ != nullptr && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    }

    bool only_holder() const noexcept { return block_->count.load(std::memory_order_acquire) == 1; }
    T& operator*() const noexcept { return block_->value; }
    T* operator->() const noexcept { return &block_->value; }
    bool same_as(const Shared& other) const noexcept { return block_ == other.block_; }

private:
    struct Block {
        std::atomic<std::size_t> count;
        T value;
    };
    explicit Shared(Block* block) noexcept : block_(block) {}
    Block* block_;
};

// A memory journal's bytes; its capacity is what the budget counts.
class MemoryBuffer {
public:
    MemoryBuffer() = default;
    MemoryBuffer(const MemoryBuffer&) = delete;
    MemoryBuffer& operator=(const MemoryBuffer&) = delete;
    MemoryBuffer(MemoryBuffer&& other) noexcept
        : bytes_(std::move(other.bytes_)), capacity_(std::exchange(other.capacity_, 0)) {}
    ~MemoryBuffer();

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    std::uint64_t capacity() const noexcept { return capacity_; }

    // Grows within the budget and appends; a refusal stores nothing.
    std::expected<void, JournalError> append(std::span<const std::uint8_t> bytes);
    void cut(std::uint64_t length) noexcept { bytes_.resize(length); }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t capacity_ = 0;
};

// A byte range of a memory buffer.
struct PayloadReference {
    Shared<MemoryBuffer> buffer;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct ContinuationSegment {
    std::vector<std::uint8_t> bytes;  // the frame up to its payload
    std::uint64_t start = 0;          // the sum of the lengths of all earlier frames
    std::optional<PayloadReference> payload;

    std::uint64_t frame_length() const noexcept { return bytes.size() + (payload ? payload->length : 0); }
};

struct SegmentList {
    std::vector<ContinuationSegment> segments;
    std::uint64_t total = 0;
};

struct FileStorage {
    journal_storage::FileDescriptor fd;
};
struct MemoryStorage {
    std::uint64_t cursor = 0;
    Shared<MemoryBuffer> buffer = Shared<MemoryBuffer>::make();
};
struct ContinuationStorage {
    std::uint64_t cursor = 0;
    Shared<SegmentList> list = Shared<SegmentList>::make();
};

using JournalStorage = std::variant<FileStorage, MemoryStorage, ContinuationStorage>;

enum class SeekFrom : std::uint8_t { Start, End, Cursor };

// Bytes from the cursor, advancing it; 0 at the end.
std::expected<std::size_t, JournalError> storage_read(JournalStorage& storage, std::span<std::uint8_t> out);
// The new cursor. From the start the offset must not be negative.
std::expected<std::uint64_t, JournalError> storage_seek(JournalStorage& storage, SeekFrom from, std::int64_t offset);
// Appends at the cursor; the number of bytes written.
std::expected<std::size_t, JournalError> storage_write(JournalStorage& storage, std::span<const std::uint8_t> bytes);
std::expected<std::uint64_t, JournalError> storage_size(const JournalStorage& storage);
std::expected<void, JournalError> storage_set_size(JournalStorage& storage, std::uint64_t length);
// A full flush for a file; nothing to do in memory.
std::expected<void, JournalError> storage_sync(JournalStorage& storage);

// Where a continuation append finds a frame's payload: the source journal's
// storage and the payload's offset in it.
struct PayloadSource {
    const JournalStorage* storage = nullptr;
    std::uint64_t offset = 0;
};

// Stores one encoded frame, whose last `payload_length` bytes are its
// payload, as a segment at the cursor of a continuation storage; the payload
// is taken from `source` by reference.
std::expected<void, JournalError> append_continuation_frame(JournalStorage& storage,
                                                            std::span<const std::uint8_t> frame,
                                                            std::uint64_t payload_length,
                                                            const std::optional<PayloadSource>& source);

// Reads a storage from its cursor on.
class StorageSource final : public journal::ByteSource {
public:
    explicit StorageSource(JournalStorage& storage) noexcept : storage_(storage) {}
    std::expected<std::size_t, JournalError> read_some(std::span<std::uint8_t> out) override {
        return storage_read(storage_, out);
    }

private:
    JournalStorage& storage_;
};

}  // namespace norvalis::recording::journal_backing
