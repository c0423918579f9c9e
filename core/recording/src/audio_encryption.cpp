/*
 * Seals single frames into records and opens them again, in memory only. Sealing completes the
 * header first, nonce included, because the header is part of what is authenticated along with the
 * identity and position. Opening checks the header's plain fields, then rebuilds the same
 * associated data from the stored header, so the caller must pass the identity and logical
 * position the record was sealed with.
 */
#include "audio_encryption.hpp"

#include <unistd.h>

#include <cstring>

#include "byte_order.hpp"
#include "norvalis/audio_key/diagnostics.hpp"

namespace norvalis::recording::audio_encryption {

namespace {

using journal::JournalError;

// getentropy serves at most 256 bytes per call.
bool fill_from_entropy(std::span<std::uint8_t> out) noexcept {
    // A failure in a later piece leaves the span partly filled, so the caller has to drop the
    // buffer on false. The nonce fits in one pass.
    while (!out.empty()) {
        const std::size_t piece = std::min<std::size_t>(out.size(), 256);
        if (::getentropy(out.data(), piece) != 0) return false;
        out = out.subspan(piece);
    }
    return true;
}

bool plaintext_length_ok(std::uint64_t length) noexcept { return length >= kMinPlaintext && length <= kMaxPlaintext; }

}  // namespace

std::expected<AudioKey, JournalError> key_from_bytes(std::span<const std::uint8_t> bytes) {
    auto key = audio_key::aead_key_from_bytes(bytes);
    if (!key) return std::unexpected(JournalError::crypto());
    return std::move(*key);
}

std::vector<std::uint8_t> record_associated_data(std::span<const std::uint8_t, kRecordHeaderSize> header,
                                                 std::string_view identity, std::uint64_t logical_position) {
    // The identity goes last because only its length varies: the offsets before it stay fixed, and
    // a 10-byte identity gives 74 bytes.
    std::vector<std::uint8_t> data(64 + identity.size());
    std::memcpy(data.data(), kDomainLabel.data(), kDomainLabel.size());
    std::memcpy(data.data() + 32, header.data(), header.size());
    byte_order::put_u64(data.data() + 56, logical_position);
    std::memcpy(data.data() + 64, identity.data(), identity.size());
    return data;
}

std::expected<std::vector<std::uint8_t>, JournalError> seal_frame_record(const AudioKey& key, std::string_view identity,
                                                                         std::uint64_t logical_position,
                                                                         std::span<const std::uint8_t> frame) {
    // The upper bound also keeps the cast to 32 bits below lossless.
    if (!plaintext_length_ok(frame.size())) return std::unexpected(JournalError::crypto());
    RecordHeader header;
    std::memcpy(header.data(), kRecordMagic.data(), 4);
    byte_order::put_u32(header.data() + 4, kRecordVersion);
    byte_order::put_u32(header.data() + 8, static_cast<std::uint32_t>(frame.size()));
    // The span points into the header, so filling it completes the header. This must come before
    // the associated data is built from those bytes.
    const std::span<std::uint8_t> nonce(header.data() + 12, audio_key::kNonceBytes);
    if (!fill_from_entropy(nonce)) return std::unexpected(JournalError::crypto());

    const auto associated = record_associated_data(header, identity, logical_position);
    auto sealed = audio_key::seal(key, nonce, associated, frame);
    // Opening accepts only a record of exactly the length field plus 40 bytes, so any other output
    // size is refused here.
    if (!sealed || sealed->size() != frame.size() + audio_key::kTagBytes) {
        return std::unexpected(JournalError::crypto());
    }
    // The sealed output becomes the record: the header goes in front of it.
    sealed->insert(sealed->begin(), header.begin(), header.end());
    return std::move(*sealed);
}

std::expected<std::vector<std::uint8_t>, JournalError> open_frame_record(const AudioKey& key, std::string_view identity,
                                                                         std::uint64_t logical_position,
                                                                         std::span<const std::uint8_t> record) {
    // Counted before the checks, so a malformed record is an attempt and a failure too.
    audio_key::diagnostics::record(audio_key::diagnostics::EncryptionEvent::AudioDecryptAttempt);
    const auto fail = [] {
        audio_key::diagnostics::record(audio_key::diagnostics::EncryptionEvent::AudioDecryptFailed);
        return std::unexpected(JournalError::crypto());
    };
    // The size test stands first: the magic, version and length reads below need those bytes to
    // exist.
    if (record.size() < kRecordOverhead || std::memcmp(record.data(), kRecordMagic.data(), 4) != 0 ||
        byte_order::get_u32(record.data() + 4) != kRecordVersion) {
        return fail();
    }
    const std::uint64_t length = byte_order::get_u32(record.data() + 8);
    // The sum is done in 64 bits and cannot wrap. Equality refuses trailing bytes as well as
    // missing ones: a length of 108 needs a record of exactly 148 bytes.
    if (!plaintext_length_ok(length) || length + kRecordOverhead != record.size()) return fail();

    const auto header = record.first<kRecordHeaderSize>();
    const auto associated = record_associated_data(header, identity, logical_position);
    auto plain =
        audio_key::open(key, header.subspan(12, audio_key::kNonceBytes), associated, record.subspan(kRecordHeaderSize));
    if (!plain) return fail();
    audio_key::diagnostics::record(audio_key::diagnostics::EncryptionEvent::AudioDecryptSucceeded);
    return std::move(*plain);
}

}  // namespace norvalis::recording::audio_encryption
