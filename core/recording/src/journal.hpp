#pragma once

// One recording's durable audio journal: an append-only file of records, one
// per MSTR frame of either lane, in the private recordings directory
// (journal_storage.hpp has the file rules, journal_record.hpp the records).
//
// A journal created with a key is sealed: the file starts as exactly the 4
// bytes "MENC" and every record is a MENC record (audio_encryption.hpp); the
// first record is written at offset 0 over that marker. A plain journal's
// records are the frames themselves.
//
// Positions: the logical position counts plain frame bytes (what sealing
// binds and what the store records as durable bytes); the physical position
// counts stored bytes (40 more per sealed record). The known physical end is
// the physical length, except 4 for a sealed journal without records.
//
// Each lane keeps an index with one entry per frame (entry i is the frame
// with sequence i): sequences run 0, 1, 2, ... and each frame starts at the
// sample where the previous one ended. Opening replays the whole file; every
// later lookup is a binary search.
//
// A journal may also live in memory (journal_backing.hpp): a memory journal,
// or a continuation that takes over another journal's unacknowledged audio
// and shares its payload bytes. Those are never sealed and have no file.
//
// A failed write marks the journal failed; the next append or sync first cuts
// the storage back to its last whole record. Durability is paid only at sync
// (fsync). A journal has no lock: one thread uses it at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_encryption.hpp"
#include "journal_backing.hpp"
#include "journal_error.hpp"
#include "journal_record.hpp"
#include "journal_storage.hpp"

namespace norvalis::recording::journal {

// A lane's position: the next frame's sequence, and the sample where it starts
// (the sample end of the lane's last frame).
struct LaneCursor {
    std::uint64_t next_sequence = 0;
    std::uint64_t sample_cursor = 0;
    friend bool operator==(const LaneCursor&, const LaneCursor&) = default;
};

struct LaneIndexEntry {
    std::uint64_t logical_position = 0;
    std::uint64_t physical_position = 0;
    std::uint64_t sample_end = 0;
};

using LaneIndex = std::vector<LaneIndexEntry>;

enum class Lane : std::uint8_t { Microphone = 0, System = 1 };

// How an existing journal is opened.
enum class OpenMode : std::uint8_t {
    Recover,      // tolerant: a torn tail ends the journal and is cut away (then flushed)
    Exact,        // strict; the logical length must be exactly the expected one
    SealedExact,  // strict; the journal must be sealed and hold at least one record
    Verify,       // strict, any length from the expected one on; a torn tail is Corrupt
};

struct LaneCursors {
    LaneCursor microphone;
    LaneCursor system;
    friend bool operator==(const LaneCursors&, const LaneCursors&) = default;
};

class RecordingJournal {
public:
    RecordingJournal(RecordingJournal&&) noexcept = default;
    RecordingJournal& operator=(RecordingJournal&&) noexcept = default;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::string_view identity() const noexcept { return identity_; }
    bool sealed() const noexcept { return sealed_; }
    bool failed() const noexcept { return failed_; }
    std::uint64_t logical_length() const noexcept { return logical_length_; }
    std::uint64_t physical_length() const noexcept { return physical_length_; }
    std::uint64_t known_physical_end() const noexcept {
        return sealed_ && physical_length_ == 0 ? 4 : physical_length_;
    }
    const LaneCursor& cursor(Lane lane) const noexcept { return cursors_[index_of(lane)]; }
    const LaneIndex& lane_index(Lane lane) const noexcept { return indexes_[index_of(lane)]; }
    // Kept in memory (a memory or continuation storage), never in a file.
    bool in_memory() const noexcept { return !std::holds_alternative<journal_backing::FileStorage>(storage_); }
    const journal_backing::JournalStorage& storage() const noexcept { return storage_; }
    journal_backing::JournalStorage& storage() noexcept { return storage_; }

    // Frames one chunk with its lane's next sequence and sample cursor (lane 1
    // the microphone, 2 the system audio), seals it when the journal holds a
    // key, and writes the record at the append position. A lane or encoding
    // that no reader accepts is Corrupt, before anything is written.
    //
    // A memory journal that reaches the volatile audio budget refuses with
    // MemoryLimit and stays usable; any other storage refusal marks the
    // journal failed. On a continuation storage the frame is stored as a
    // segment whose payload is shared from `payload` (the source journal's
    // storage and the payload's offset there); `payload` is refused
    // ("expected memory continuation") for any other storage.
    std::expected<JournalFrame, JournalError> append(
        const AudioChunk& chunk, const std::optional<journal_backing::PayloadSource>& payload = std::nullopt);

    // Repairs a failed journal, then flushes the file to its device; the
    // result is the logical length now durable.
    std::expected<std::uint64_t, JournalError> sync();

    // After a failed write: cut the file back to the last whole record.
    std::expected<void, JournalError> repair_after_failed_write();

    // The path still names the open file, which still passes the file rules.
    std::expected<void, JournalError> verify_open_file() const;
    // The file's size is exactly the known physical end (directory and file
    // checked first).
    std::expected<void, JournalError> verify_exact_length() const;
    // The same, but only bytes beyond the known physical end are refused.
    std::expected<void, JournalError> verify_no_trailing_bytes() const;

    // Where delivery resumes so that both lanes' frames after their cursors are
    // read: the smaller next-frame position, or the logical length when neither
    // lane has a next frame. Corrupt when a cursor is not on a frame boundary.
    std::expected<std::uint64_t, JournalError> locate_lane_offsets(const LaneCursor& microphone,
                                                                   const LaneCursor& system) const;
    // The smaller sample cursor among lanes that still have a next frame; 0
    // when none has.
    std::expected<std::uint64_t, JournalError> lowest_pending_sample_cursor(const LaneCursor& microphone,
                                                                            const LaneCursor& system) const;
    // Both lanes' cursors at a logical position that is 0, the logical length,
    // or the start of a frame; any other position is Corrupt.
    std::expected<LaneCursors, JournalError> cursors_at_position(std::uint64_t logical_position) const;

    // Up to `max_count` frames from `start` (0, the logical length, or a
    // frame's start) that end at or before `end`, read strictly. The append
    // position is restored on every exit, failures included.
    std::expected<std::vector<JournalFrame>, JournalError> read_frames(std::uint64_t start, std::uint64_t end,
                                                                       std::size_t max_count);

private:
    friend std::expected<RecordingJournal, JournalError> create(const std::filesystem::path&, std::string_view,
                                                                std::string_view,
                                                                std::optional<audio_encryption::AudioKey>);
    friend std::expected<RecordingJournal, JournalError> open(const std::filesystem::path&, std::string_view,
                                                              std::string_view, std::uint64_t, OpenMode,
                                                              std::optional<audio_encryption::AudioKey>);

    friend std::expected<RecordingJournal, JournalError> create_memory(const std::filesystem::path&, std::string_view,
                                                                       std::string_view);

    RecordingJournal(std::filesystem::path path, std::string identity, journal_backing::JournalStorage storage,
                     std::optional<audio_encryption::AudioKey> key)
        : path_(std::move(path)), identity_(std::move(identity)), storage_(std::move(storage)), key_(std::move(key)) {}

    static constexpr std::size_t index_of(Lane lane) noexcept { return static_cast<std::size_t>(lane); }
    static constexpr Lane lane_of(std::uint8_t lane_code) noexcept {
        return lane_code == 1 ? Lane::Microphone : Lane::System;
    }

    // Writes one encoded record, or stores it as a continuation segment.
    std::expected<void, JournalError> store_record(std::span<const std::uint8_t> record, std::uint64_t payload_length,
                                                   const std::optional<journal_backing::PayloadSource>& payload);
    // Replays the file from offset 0 into the indexes and lengths.
    std::expected<void, JournalError> replay(bool tolerant);
    // The physical offset of a logical position that is 0, the logical length
    // or the start of a frame; Corrupt for any other.
    std::expected<std::uint64_t, JournalError> physical_position_of(std::uint64_t logical_position) const;
    std::expected<void, JournalError> verify_length(bool exact) const;

    std::filesystem::path path_;
    std::string identity_;
    journal_backing::JournalStorage storage_;
    std::optional<audio_encryption::AudioKey> key_;
    LaneIndex indexes_[2];
    LaneCursor cursors_[2];
    std::uint64_t logical_length_ = 0;
    std::uint64_t physical_length_ = 0;
    bool sealed_ = false;
    bool failed_ = false;
};

// Creates a new journal file `name` in `directory` (never over an existing
// one) and returns it empty; sealed exactly when a key is given.
std::expected<RecordingJournal, JournalError> create(const std::filesystem::path& directory, std::string_view name,
                                                     std::string_view identity,
                                                     std::optional<audio_encryption::AudioKey> key);

// An empty journal kept in memory: never sealed, no file made; its path is
// `directory` joined with `name` (the name is checked, the directory is not).
// The runtime turns it into a continuation by giving it an empty segment list
// (journal_backing::ContinuationStorage) before the first append.
std::expected<RecordingJournal, JournalError> create_memory(const std::filesystem::path& directory,
                                                            std::string_view name, std::string_view identity);

// Opens an existing journal file, replays it and leaves it positioned for the
// next append. A journal holding less than `expected_logical_length` is
// Truncated; a sealed one without a key is KeyMissing.
std::expected<RecordingJournal, JournalError> open(const std::filesystem::path& directory, std::string_view name,
                                                   std::string_view identity, std::uint64_t expected_logical_length,
                                                   OpenMode mode, std::optional<audio_encryption::AudioKey> key);

inline std::expected<RecordingJournal, JournalError> open_existing(const std::filesystem::path& directory,
                                                                   std::string_view name, std::string_view identity,
                                                                   std::uint64_t expected_logical_length,
                                                                   std::optional<audio_encryption::AudioKey> key) {
    return open(directory, name, identity, expected_logical_length, OpenMode::Recover, std::move(key));
}

inline std::expected<RecordingJournal, JournalError> open_for_append(const std::filesystem::path& directory,
                                                                     std::string_view name, std::string_view identity,
                                                                     std::uint64_t expected_logical_length,
                                                                     std::optional<audio_encryption::AudioKey> key) {
    return open(directory, name, identity, expected_logical_length, OpenMode::Exact, std::move(key));
}

// The logical position of the frame after `cursor` in `index`, or nothing when
// the lane is complete up to the cursor; Corrupt when the cursor is not on one
// of the lane's frame boundaries.
std::expected<std::optional<std::uint64_t>, JournalError> cursor_frame_position(const LaneIndex& index,
                                                                                const LaneCursor& cursor);

// The lane's cursor after every frame that starts below `logical_position`.
LaneCursor cursor_at_position(const LaneIndex& index, std::uint64_t logical_position);

// Continuations. Destination sample 0 stands for source sample E, the lowest
// pending sample cursor of the source at the given cursors, in both lanes: a
// lane whose pending audio starts later than E first gets silence chunks
// (capture stamp 1) of at most 8192 samples, then the source's frames after
// its cursor, their payloads shared with the source's storage when the
// destination is a continuation storage (a file or memory destination holds
// its own copy, sealed when it has a key).

inline constexpr std::uint64_t kContinuationSilenceChunk = 8192;

struct ContinuationLanePlan {
    LaneCursor resume;              // the source cursor from which the lane's copy goes on
    std::uint64_t silence_gap = 0;  // silence still to put into the destination lane
    friend bool operator==(const ContinuationLanePlan&, const ContinuationLanePlan&) = default;
};

// Where one lane's copy stands, from what the destination lane already holds;
// Corrupt when the destination cannot be a partial copy of this lane.
std::expected<ContinuationLanePlan, JournalError> continuation_lane_plan(const LaneIndex& source_index,
                                                                         const LaneCursor& source_cursor,
                                                                         const LaneCursor& destination_cursor,
                                                                         std::uint64_t lowest_pending_sample);

// Appends at most `append_budget` chunks of the source's audio after the two
// cursors to the destination (a continuation journal) and says whether the
// destination now holds all of it. A copy stopped by its budget or by an
// error holds whole frames only; the next call goes on from there without
// duplicating a frame. A budget of 0 only checks.
std::expected<bool, JournalError> copy_into_continuation(RecordingJournal& source, const LaneCursor& microphone,
                                                         const LaneCursor& system, RecordingJournal& destination,
                                                         std::uint64_t append_budget);

}  // namespace norvalis::recording::journal
