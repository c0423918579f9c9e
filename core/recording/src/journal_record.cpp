#include "journal_record.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "byte_order.hpp"

namespace norvalis::recording::journal {

namespace {

// Hands out a few bytes already taken from the source before the source's own.
class PrefixedSource final : public ByteSource {
public:
    PrefixedSource(std::span<const std::uint8_t> prefix, ByteSource& rest) noexcept : prefix_(prefix), rest_(rest) {}
    std::expected<std::size_t, JournalError> read_some(std::span<std::uint8_t> out) override {
        if (prefix_.remaining() > 0) return prefix_.read_some(out);
        return rest_.read_some(out);
    }

private:
    MemorySource prefix_;
    ByteSource& rest_;
};

// A short read is the end of the journal when tolerant, else a torn record.
RecordRead short_read(bool tolerant) {
    if (tolerant) return std::nullopt;
    return std::unexpected(JournalError::corrupt());
}

}  // namespace

namespace contract = network::record_audio_streaming_contract;

std::expected<std::size_t, JournalError> FdSource::read_some(std::span<std::uint8_t> out) {
    for (;;) {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(JournalError::io(errno));
    }
}

std::expected<std::size_t, JournalError> MemorySource::read_some(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), bytes_.size());
    // An empty span may have no storage at all: memcpy must not see its null pointer.
    if (n == 0) return n;
    std::memcpy(out.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
}

std::expected<ReadAmount, JournalError> read_fully(ByteSource& source, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = source.read_some(out.subspan(done));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return done == 0 ? ReadAmount::Nothing : ReadAmount::Partial;
        done += *n;
    }
    return ReadAmount::Complete;
}

std::span<const std::uint8_t> frame_header(std::span<const std::uint8_t> frame) noexcept {
    return frame.first(std::min(frame.size(), contract::kFrameHeaderSize));
}

RecordRead read_plain_frame(ByteSource& source, std::string_view identity, std::uint64_t logical_position,
                            bool tolerant) {
    std::array<std::uint8_t, contract::kFrameHeaderSize> header;
    auto got = read_fully(source, header);
    if (!got) return std::unexpected(got.error());
    if (*got == ReadAmount::Nothing) return std::nullopt;
    if (*got == ReadAmount::Partial) return short_read(tolerant);

    const std::uint8_t lane = header[6];
    const std::uint8_t encoding = header[7];
    const std::uint32_t payload_length = byte_order::get_u32(header.data() + 104);
    if (std::memcmp(header.data(), "MSTR", 4) != 0 ||
        byte_order::get_u16(header.data() + 4) != contract::kFrameVersion || (lane != 1 && lane != 2) || encoding < 1 ||
        encoding > 3 || payload_length > contract::kMaxFramePayload) {
        return std::unexpected(JournalError::corrupt());
    }

    JournalFrame frame;
    frame.chunk.payload.resize(payload_length);
    got = read_fully(source, frame.chunk.payload);
    if (!got) return std::unexpected(got.error());
    if (*got != ReadAmount::Complete) return short_read(tolerant);

    frame.sequence = byte_order::get_u64(header.data() + 8);
    frame.sample_start = byte_order::get_u64(header.data() + 16);
    const std::uint64_t sample_end = byte_order::get_u64(header.data() + 24);
    if (sample_end < frame.sample_start) return std::unexpected(JournalError::corrupt());
    frame.chunk.sample_count = sample_end - frame.sample_start;
    frame.chunk.generation = byte_order::get_u64(header.data() + 32);
    frame.chunk.lane = lane;
    frame.chunk.encoding = encoding;

    auto rebuilt = contract::encode_frame_v2(identity, frame.chunk, frame.sequence, frame.sample_start);
    if (!rebuilt) return std::unexpected(JournalError::frame(static_cast<std::uint8_t>(rebuilt.error())));
    if (std::memcmp(rebuilt->data(), header.data(), header.size()) != 0) {
        return std::unexpected(JournalError::corrupt());
    }
    frame.frame = std::move(*rebuilt);
    frame.logical_position = logical_position;
    frame.stored_length = frame.frame.size();
    if (logical_position > std::numeric_limits<std::uint64_t>::max() - frame.frame.size()) {
        return std::unexpected(JournalError::corrupt());
    }
    frame.next_logical_position = logical_position + frame.frame.size();
    return frame;
}

}  // namespace norvalis::recording::journal

namespace norvalis::recording::journal_storage {

using journal::JournalError;
using journal::ReadAmount;
using journal::RecordRead;

RecordRead read_record(journal::ByteSource& source, std::string_view identity, std::uint64_t logical_position,
                       bool tolerant, const audio_encryption::AudioKey* key) {
    audio_encryption::RecordHeader header;
    auto got = journal::read_fully(source, std::span(header).first(4));
    if (!got) return std::unexpected(got.error());
    if (*got == ReadAmount::Nothing) return std::nullopt;
    if (*got == ReadAmount::Partial) return journal::short_read(tolerant);

    if (std::memcmp(header.data(), audio_encryption::kRecordMagic.data(), 4) != 0) {
        journal::PrefixedSource plain(std::span<const std::uint8_t>(header).first(4), source);
        return journal::read_plain_frame(plain, identity, logical_position, tolerant);
    }
    if (key == nullptr) return std::unexpected(JournalError::of(JournalError::Kind::KeyMissing));

    got = journal::read_fully(source, std::span(header).subspan(4));
    if (!got) return std::unexpected(got.error());
    if (*got == ReadAmount::Nothing && (tolerant || logical_position == 0)) return std::nullopt;
    if (*got != ReadAmount::Complete) return journal::short_read(tolerant);

    const std::uint32_t length = byte_order::get_u32(header.data() + 8);
    if (byte_order::get_u32(header.data() + 4) != audio_encryption::kRecordVersion ||
        length < audio_encryption::kMinPlaintext || length > audio_encryption::kMaxPlaintext) {
        return std::unexpected(JournalError::crypto());
    }
    std::vector<std::uint8_t> record(length + audio_encryption::kRecordOverhead);
    std::memcpy(record.data(), header.data(), header.size());
    got = journal::read_fully(source, std::span(record).subspan(header.size()));
    if (!got) return std::unexpected(got.error());
    if (*got != ReadAmount::Complete) return journal::short_read(tolerant);

    auto plaintext = audio_encryption::open_frame_record(*key, identity, logical_position, record);
    if (!plaintext) return std::unexpected(plaintext.error());
    journal::MemorySource inner(*plaintext);
    auto frame = journal::read_plain_frame(inner, identity, logical_position, false);
    if (!frame) return frame;
    if (!*frame || inner.remaining() != 0) return std::unexpected(JournalError::crypto());
    (*frame)->stored_length = record.size();
    return frame;
}

std::span<const std::uint8_t> record_body(std::span<const std::uint8_t> record) noexcept {
    if (record.size() <= audio_encryption::kRecordHeaderSize) return {};
    return record.subspan(audio_encryption::kRecordHeaderSize);
}

}  // namespace norvalis::recording::journal_storage
