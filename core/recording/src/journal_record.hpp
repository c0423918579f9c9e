#pragma once

// Reading the records of an audio journal back: one record per MSTR frame
// (norvalis/network/record_stream_frame.hpp), either the frame's bytes as
// they are (a plain journal) or a MENC record that seals them
// (audio_encryption.hpp).
//
// Every frame read is rebuilt with the frame encoder from its fields and its
// 108-byte header must come out byte for byte as read: that is what checks
// both digests, so a frame written under another journal identity, or with
// any field changed, is Corrupt.
//
// Tolerant reading treats an incomplete trailing record (a torn tail left by
// a crash) as the end of the journal; strict reading reports it as Corrupt.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio_encryption.hpp"
#include "journal_error.hpp"
#include "norvalis/network/record_stream_frame.hpp"

namespace norvalis::recording::journal {

using network::record_audio_streaming_contract::AudioChunk;

// Where records are read from: a journal's storage, a file descriptor, a
// decrypted plaintext.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to out.size() bytes; 0 only at the end of the source.
    virtual std::expected<std::size_t, JournalError> read_some(std::span<std::uint8_t> out) = 0;
};

// Reads from a descriptor's current offset, retrying interrupted reads.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) noexcept : fd_(fd) {}
    std::expected<std::size_t, JournalError> read_some(std::span<std::uint8_t> out) override;

private:
    int fd_;
};

// Reads an in-memory byte string from its start.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
    std::expected<std::size_t, JournalError> read_some(std::span<std::uint8_t> out) override;
    std::size_t remaining() const noexcept { return bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
};

enum class ReadAmount : std::uint8_t { Nothing, Partial, Complete };

// Reads exactly out.size() bytes unless the source ends first. Reading zero
// bytes is Complete.
std::expected<ReadAmount, JournalError> read_fully(ByteSource& source, std::span<std::uint8_t> out);

// One record of a journal, as read or appended.
struct JournalFrame {
    AudioChunk chunk;  // sample count = sample end - sample start
    std::uint64_t sequence = 0;
    std::uint64_t sample_start = 0;
    std::vector<std::uint8_t> frame;  // the encoded MSTR frame
    std::uint64_t logical_position = 0;
    std::uint64_t next_logical_position = 0;  // logical position + frame length
    std::uint64_t stored_length = 0;          // frame length, + 40 when sealed

    bool sealed() const noexcept { return stored_length != frame.size(); }
    std::uint64_t sample_end() const noexcept { return sample_start + chunk.sample_count; }
};

// A read gives a frame, or nothing at the end of the journal.
using RecordRead = std::expected<std::optional<JournalFrame>, JournalError>;

// The first 108 bytes of an encoded frame.
std::span<const std::uint8_t> frame_header(std::span<const std::uint8_t> frame) noexcept;

// One plain frame at `logical_position`.
RecordRead read_plain_frame(ByteSource& source, std::string_view identity, std::uint64_t logical_position,
                            bool tolerant);

}  // namespace norvalis::recording::journal

namespace norvalis::recording::journal_storage {

// One record, plain or sealed, from a source at a record boundary. A sealed
// record without a key is KeyMissing. At logical position 0 a bare "MENC"
// (the marker of an empty sealed journal) is the end of the journal.
journal::RecordRead read_record(journal::ByteSource& source, std::string_view identity, std::uint64_t logical_position,
                                bool tolerant, const audio_encryption::AudioKey* key);

// The bytes of a MENC record after its 24-byte header.
std::span<const std::uint8_t> record_body(std::span<const std::uint8_t> record) noexcept;

}  // namespace norvalis::recording::journal_storage
