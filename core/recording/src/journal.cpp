#include "journal.hpp"

#include <algorithm>
#include <limits>

#include "journal_checks.hpp"
#include "norvalis/audio_key/diagnostics.hpp"

namespace norvalis::recording::journal {

namespace {

namespace contract = network::record_audio_streaming_contract;
using audio_key::diagnostics::EncryptionEvent;

// Moves a storage's cursor to an absolute offset.
std::expected<void, JournalError> seek_storage(journal_backing::JournalStorage& storage, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return corrupt();
    auto at =
        journal_backing::storage_seek(storage, journal_backing::SeekFrom::Start, static_cast<std::int64_t>(offset));
    if (!at) return std::unexpected(at.error());
    return {};
}

// The entry of `index` that starts at `logical_position`, if any.
const LaneIndexEntry* entry_at(const LaneIndex& index, std::uint64_t logical_position) noexcept {
    const auto it = std::lower_bound(index.begin(), index.end(), logical_position,
                                     [](const LaneIndexEntry& e, std::uint64_t p) { return e.logical_position < p; });
    if (it == index.end() || it->logical_position != logical_position) return nullptr;
    return &*it;
}

// Names and directory first, then the joined path.
std::expected<std::filesystem::path, JournalError> checked_path(const std::filesystem::path& directory,
                                                                std::string_view name) {
    if (auto ok = journal_storage::validate_journal_name(name); !ok) return std::unexpected(ok.error());
    if (auto ok = journal_storage::check_private_directory(directory); !ok) return std::unexpected(ok.error());
    return directory / std::filesystem::path(std::string(name));
}

}  // namespace

std::expected<RecordingJournal, JournalError> create(const std::filesystem::path& directory, std::string_view name,
                                                     std::string_view identity,
                                                     std::optional<audio_encryption::AudioKey> key) {
    auto path = checked_path(directory, name);
    if (!path) return std::unexpected(path.error());
    auto fd = journal_storage::open_journal_file(*path, true);
    if (!fd) return std::unexpected(fd.error());
    if (auto ok = journal_storage::verify_journal_file(*path, fd->get()); !ok) return std::unexpected(ok.error());
    const bool sealed = key.has_value();
    if (sealed) {
        static constexpr std::uint8_t kMarker[] = {'M', 'E', 'N', 'C'};
        if (auto ok = journal_storage::write_all(fd->get(), kMarker); !ok) return std::unexpected(ok.error());
        if (auto ok = journal_storage::full_sync(fd->get()); !ok) return std::unexpected(ok.error());
        if (auto ok = journal_storage::seek_to(fd->get(), 0); !ok) return std::unexpected(ok.error());
    }
    RecordingJournal journal(std::move(*path), std::string(identity), journal_backing::FileStorage{std::move(*fd)},
                             std::move(key));
    journal.sealed_ = sealed;
    return journal;
}

std::expected<RecordingJournal, JournalError> open(const std::filesystem::path& directory, std::string_view name,
                                                   std::string_view identity, std::uint64_t expected_logical_length,
                                                   OpenMode mode, std::optional<audio_encryption::AudioKey> key) {
    auto path = checked_path(directory, name);
    if (!path) return std::unexpected(path.error());
    auto fd = journal_storage::open_journal_file(*path, false);
    if (!fd) return std::unexpected(fd.error());
    if (auto ok = journal_storage::verify_journal_file(*path, fd->get()); !ok) return std::unexpected(ok.error());

    auto sealed = journal_storage::is_sealed_file(fd->get());
    if (!sealed) return std::unexpected(sealed.error());
    if (mode == OpenMode::SealedExact && !*sealed) return std::unexpected(JournalError::crypto());
    if (*sealed && !key) return std::unexpected(JournalError::of(JournalError::Kind::KeyMissing));

    auto size = journal_storage::file_size(fd->get());
    if (!size) return std::unexpected(size.error());
    if (*size < expected_logical_length) return std::unexpected(JournalError::of(JournalError::Kind::Truncated));

    RecordingJournal journal(std::move(*path), std::string(identity), journal_backing::FileStorage{std::move(*fd)},
                             std::move(key));
    journal.sealed_ = *sealed;
    if (auto ok = journal.replay(mode == OpenMode::Recover); !ok) return std::unexpected(ok.error());

    if (mode == OpenMode::SealedExact && journal.logical_length_ == 0) return std::unexpected(JournalError::crypto());
    if (journal.logical_length_ < expected_logical_length) {
        return std::unexpected(JournalError::of(JournalError::Kind::Truncated));
    }
    if (mode == OpenMode::Exact && journal.logical_length_ != expected_logical_length) return corrupt();

    const int raw = std::get<journal_backing::FileStorage>(journal.storage_).fd.get();
    size = journal_storage::file_size(raw);
    if (!size) return std::unexpected(size.error());
    if (*size != journal.known_physical_end()) {
        if (mode != OpenMode::Recover) return corrupt();
        // A torn tail left by a crash: cut it away and make the cut durable
        // before anything is appended after it.
        if (auto ok = journal.verify_open_file(); !ok) return std::unexpected(ok.error());
        if (auto ok = journal_storage::truncate_to(raw, journal.known_physical_end()); !ok) {
            return std::unexpected(ok.error());
        }
        if (auto ok = journal_storage::full_sync(raw); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = journal_storage::seek_to(raw, journal.physical_length_); !ok) return std::unexpected(ok.error());
    return journal;
}

std::expected<void, JournalError> RecordingJournal::replay(bool tolerant) {
    if (auto ok = seek_storage(storage_, 0); !ok) return ok;
    indexes_[0].clear();
    indexes_[1].clear();
    cursors_[0] = cursors_[1] = LaneCursor{};
    logical_length_ = physical_length_ = 0;

    journal_backing::StorageSource source(storage_);
    const audio_encryption::AudioKey* key = key_ ? &*key_ : nullptr;
    for (;;) {
        auto read = journal_storage::read_record(source, identity_, logical_length_, tolerant, key);
        if (!read) return std::unexpected(read.error());
        if (!*read) return {};
        const JournalFrame& frame = **read;
        if (frame.sealed() != sealed_) return corrupt();
        const std::size_t lane = index_of(lane_of(frame.chunk.lane));
        LaneCursor& cursor = cursors_[lane];
        if (frame.sequence != cursor.next_sequence || frame.sample_start != cursor.sample_cursor) return corrupt();
        if (add_overflows(frame.sequence, 1) || add_overflows(frame.sample_start, frame.chunk.sample_count) ||
            add_overflows(physical_length_, frame.stored_length)) {
            return corrupt();
        }
        cursor = LaneCursor{frame.sequence + 1, frame.sample_end()};
        indexes_[lane].push_back(LaneIndexEntry{logical_length_, physical_length_, cursor.sample_cursor});
        physical_length_ += frame.stored_length;
        logical_length_ = frame.next_logical_position;
    }
}

std::expected<JournalFrame, JournalError> RecordingJournal::append(
    const AudioChunk& chunk, const std::optional<journal_backing::PayloadSource>& payload) {
    audio_key::diagnostics::record(EncryptionEvent::AudioAppendAttempt);
    if (failed_) {
        if (auto repaired = repair_after_failed_write(); !repaired) return std::unexpected(repaired.error());
    }
    // The frame encoder copies the lane and encoding bytes as they are, and a
    // frame with any other value than these would be written but never read
    // back: every later open of the journal would stop at it.
    if (chunk.lane < 1 || chunk.lane > 2 || chunk.encoding < 1 || chunk.encoding > 3) return corrupt();
    const std::size_t lane = index_of(lane_of(chunk.lane));
    const LaneCursor cursor = cursors_[lane];

    auto frame = contract::encode_frame_v2(identity_, chunk, cursor.next_sequence, cursor.sample_cursor);
    if (!frame) return std::unexpected(JournalError::frame(static_cast<std::uint8_t>(frame.error())));
    if (add_overflows(cursor.sample_cursor, chunk.sample_count) || add_overflows(cursor.next_sequence, 1) ||
        add_overflows(logical_length_, frame->size())) {
        return corrupt();
    }

    std::optional<std::vector<std::uint8_t>> sealed_record;
    if (sealed_ && key_) {
        auto record = audio_encryption::seal_frame_record(*key_, identity_, logical_length_, *frame);
        if (!record) return std::unexpected(record.error());
        sealed_record = std::move(*record);
    }
    const std::span<const std::uint8_t> record =
        sealed_record ? std::span<const std::uint8_t>(*sealed_record) : std::span<const std::uint8_t>(*frame);
    if (add_overflows(physical_length_, record.size())) return corrupt();

    if (auto stored = store_record(record, chunk.payload.size(), payload); !stored) {
        // The spent volatile budget stores nothing and leaves the journal as
        // it was. Anything else may have left part of the record behind:
        // nothing is written after it until the storage is cut back to the
        // last whole record.
        if (stored.error().is_out_of_memory() && in_memory()) {
            return std::unexpected(JournalError::of(JournalError::Kind::MemoryLimit));
        }
        failed_ = true;
        return std::unexpected(stored.error());
    }

    JournalFrame result;
    result.chunk = chunk;
    result.sequence = cursor.next_sequence;
    result.sample_start = cursor.sample_cursor;
    result.logical_position = logical_length_;
    result.next_logical_position = logical_length_ + frame->size();
    result.stored_length = record.size();
    result.frame = std::move(*frame);

    cursors_[lane] = LaneCursor{cursor.next_sequence + 1, cursor.sample_cursor + chunk.sample_count};
    indexes_[lane].push_back(LaneIndexEntry{logical_length_, physical_length_, cursors_[lane].sample_cursor});
    logical_length_ = result.next_logical_position;
    physical_length_ += result.stored_length;
    audio_key::diagnostics::record(EncryptionEvent::AudioAppendSucceeded);
    return result;
}

std::expected<void, JournalError> RecordingJournal::store_record(
    std::span<const std::uint8_t> record, std::uint64_t payload_length,
    const std::optional<journal_backing::PayloadSource>& payload) {
    if (std::holds_alternative<journal_backing::ContinuationStorage>(storage_)) {
        return journal_backing::append_continuation_frame(storage_, record, payload_length, payload);
    }
    if (payload) return std::unexpected(JournalError::storage(journal_backing::kExpectedContinuation));
    auto written = journal_backing::storage_write(storage_, record);
    if (!written) return std::unexpected(written.error());
    return {};
}

std::expected<void, JournalError> RecordingJournal::repair_after_failed_write() {
    if (auto ok = verify_open_file(); !ok) return ok;
    auto size = journal_backing::storage_size(storage_);
    if (!size) return std::unexpected(size.error());
    if (*size < known_physical_end()) return std::unexpected(JournalError::of(JournalError::Kind::Truncated));
    if (auto ok = journal_backing::storage_set_size(storage_, known_physical_end()); !ok) return ok;
    if (auto ok = seek_storage(storage_, physical_length_); !ok) return ok;
    failed_ = false;
    return {};
}

std::expected<std::uint64_t, JournalError> RecordingJournal::sync() {
    if (failed_) {
        if (auto repaired = repair_after_failed_write(); !repaired) return std::unexpected(repaired.error());
    }
    if (auto ok = journal_backing::storage_sync(storage_); !ok) return std::unexpected(ok.error());
    return logical_length_;
}

std::expected<void, JournalError> RecordingJournal::verify_open_file() const {
    const auto* file = std::get_if<journal_backing::FileStorage>(&storage_);
    if (file == nullptr) return {};  // nothing on disk to check
    const auto directory = path_.parent_path();
    if (directory.empty()) return std::unexpected(JournalError::unsafe());
    if (auto ok = journal_storage::check_private_directory(directory); !ok) return ok;
    return journal_storage::verify_journal_file(path_, file->fd.get());
}

std::expected<void, JournalError> RecordingJournal::verify_length(bool exact) const {
    if (auto ok = verify_open_file(); !ok) return ok;
    auto size = journal_backing::storage_size(storage_);
    if (!size) return std::unexpected(size.error());
    if (exact ? *size != known_physical_end() : *size > known_physical_end()) return corrupt();
    return {};
}

std::expected<void, JournalError> RecordingJournal::verify_exact_length() const { return verify_length(true); }

std::expected<void, JournalError> RecordingJournal::verify_no_trailing_bytes() const { return verify_length(false); }

std::expected<std::optional<std::uint64_t>, JournalError> cursor_frame_position(const LaneIndex& index,
                                                                                const LaneCursor& cursor) {
    if (cursor.next_sequence > index.size()) return corrupt();
    const std::uint64_t expected_sample =
        cursor.next_sequence == 0 ? 0 : index[static_cast<std::size_t>(cursor.next_sequence - 1)].sample_end;
    if (cursor.sample_cursor != expected_sample) return corrupt();
    if (cursor.next_sequence == index.size()) return std::nullopt;
    return index[static_cast<std::size_t>(cursor.next_sequence)].logical_position;
}

LaneCursor cursor_at_position(const LaneIndex& index, std::uint64_t logical_position) {
    const auto it = std::lower_bound(index.begin(), index.end(), logical_position,
                                     [](const LaneIndexEntry& e, std::uint64_t p) { return e.logical_position < p; });
    const auto before = static_cast<std::uint64_t>(it - index.begin());
    return LaneCursor{before, before == 0 ? 0 : std::prev(it)->sample_end};
}

std::expected<std::uint64_t, JournalError> RecordingJournal::locate_lane_offsets(const LaneCursor& microphone,
                                                                                 const LaneCursor& system) const {
    auto mic = cursor_frame_position(indexes_[0], microphone);
    if (!mic) return std::unexpected(mic.error());
    auto sys = cursor_frame_position(indexes_[1], system);
    if (!sys) return std::unexpected(sys.error());
    if (*mic && *sys) return std::min(**mic, **sys);
    if (*mic) return **mic;
    if (*sys) return **sys;
    return logical_length_;
}

std::expected<std::uint64_t, JournalError> RecordingJournal::lowest_pending_sample_cursor(
    const LaneCursor& microphone, const LaneCursor& system) const {
    auto mic = cursor_frame_position(indexes_[0], microphone);
    if (!mic) return std::unexpected(mic.error());
    auto sys = cursor_frame_position(indexes_[1], system);
    if (!sys) return std::unexpected(sys.error());
    if (*mic && *sys) return std::min(microphone.sample_cursor, system.sample_cursor);
    if (*mic) return microphone.sample_cursor;
    if (*sys) return system.sample_cursor;
    return 0;
}

std::expected<LaneCursors, JournalError> RecordingJournal::cursors_at_position(std::uint64_t logical_position) const {
    if (logical_position > logical_length_) return corrupt();
    if (logical_position != 0 && logical_position != logical_length_ &&
        entry_at(indexes_[0], logical_position) == nullptr && entry_at(indexes_[1], logical_position) == nullptr) {
        return corrupt();
    }
    return LaneCursors{cursor_at_position(indexes_[0], logical_position),
                       cursor_at_position(indexes_[1], logical_position)};
}

std::expected<std::uint64_t, JournalError> RecordingJournal::physical_position_of(
    std::uint64_t logical_position) const {
    if (logical_position == logical_length_) return physical_length_;
    for (const LaneIndex& index : indexes_) {
        if (const LaneIndexEntry* entry = entry_at(index, logical_position)) return entry->physical_position;
    }
    return corrupt();
}

std::expected<std::vector<JournalFrame>, JournalError> RecordingJournal::read_frames(std::uint64_t start,
                                                                                     std::uint64_t end,
                                                                                     std::size_t max_count) {
    if (start > end || end > logical_length_) return corrupt();
    auto physical_start = physical_position_of(start);
    if (!physical_start) return std::unexpected(physical_start.error());

    // Whatever happens below, the next append must land at the append
    // position; when even the seek back fails the journal is marked failed,
    // so that the next write repairs (and seeks) first.
    struct RestoreAppendPosition {
        RecordingJournal& journal;
        ~RestoreAppendPosition() {
            if (!seek_storage(journal.storage_, journal.physical_length_)) journal.failed_ = true;
        }
    } restore{*this};

    if (auto ok = seek_storage(storage_, *physical_start); !ok) return std::unexpected(ok.error());
    std::vector<JournalFrame> frames;
    journal_backing::StorageSource source(storage_);
    const audio_encryption::AudioKey* key = key_ ? &*key_ : nullptr;
    std::uint64_t position = start;
    while (position < end && frames.size() < max_count) {
        auto read = journal_storage::read_record(source, identity_, position, false, key);
        if (!read) return std::unexpected(read.error());
        if (!*read || (*read)->next_logical_position > end || (*read)->sealed() != sealed_) return corrupt();
        position = (*read)->next_logical_position;
        frames.push_back(std::move(**read));
    }
    return frames;
}

std::expected<RecordingJournal, JournalError> create_memory(const std::filesystem::path& directory,
                                                            std::string_view name, std::string_view identity) {
    if (auto ok = journal_storage::validate_journal_name(name); !ok) return std::unexpected(ok.error());
    return RecordingJournal(directory / std::filesystem::path(std::string(name)), std::string(identity),
                            journal_backing::MemoryStorage{}, std::nullopt);
}

}  // namespace norvalis::recording::journal
