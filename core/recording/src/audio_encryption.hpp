#pragma once

// Sealing one journal record: a MENC record is an MSTR frame encrypted with
// AES-256-GCM under the install's audio key, bound to its journal and to its
// logical position so that it opens nowhere else.
//
// MENC record (integers big-endian; L + 40 bytes):
//
//   offset size field
//        0    4 magic "MENC"
//        4    4 version, u32 1
//        8    4 plaintext length L, u32, 108..262252 (one whole MSTR frame)
//       12   12 nonce, fresh from the system's entropy source for every record
//       24    L ciphertext of the frame
//   24 + L   16 GCM tag
//
// Associated data (authenticated, never stored; identity length + 64 bytes):
//
//        0   32 "velmora-norvalis/local-audio/v1" and one NUL byte
//       32   24 the record's first 24 bytes as stored
//       56    8 logical position of the frame, u64 (plain frame bytes before it)
//       64    n journal identity (the recording epoch)
//
// The logical position counts plain frame bytes, not stored bytes: a sealed
// and a plain copy of one journal bind the same positions.
//
// Every failure to build or open a record is Crypto: a wrong key, a changed
// byte, a record moved or spliced and a failing entropy source look alike.
// Opening counts audio-decrypt-attempt, then -succeeded or -failed, in the
// process's encryption counters.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "journal_error.hpp"
#include "norvalis/audio_key/encryption.hpp"

namespace norvalis::recording::audio_encryption {

inline constexpr std::size_t kRecordHeaderSize = 24;
inline constexpr std::size_t kRecordOverhead = 40;  // header + tag
inline constexpr std::uint32_t kRecordVersion = 1;
inline constexpr std::size_t kMinPlaintext = 108;
inline constexpr std::size_t kMaxPlaintext = 262'252;
inline constexpr std::string_view kRecordMagic = "MENC";
// 31 characters and the NUL that ends them.
inline constexpr std::string_view kDomainLabel{"velmora-norvalis/local-audio/v1\0", 32};

using RecordHeader = std::array<std::uint8_t, kRecordHeaderSize>;

// The key of a sealed journal: the store's shared AES-256-GCM key handle.
// Copying it makes a further holder of the same key.
using AudioKey = audio_key::AudioSealingKey;

// The key handle for 32 key bytes; Crypto when they are refused.
std::expected<AudioKey, journal::JournalError> key_from_bytes(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> record_associated_data(std::span<const std::uint8_t, kRecordHeaderSize> header,
                                                 std::string_view identity, std::uint64_t logical_position);

// The MENC record of one encoded frame.
std::expected<std::vector<std::uint8_t>, journal::JournalError> seal_frame_record(const AudioKey& key,
                                                                                  std::string_view identity,
                                                                                  std::uint64_t logical_position,
                                                                                  std::span<const std::uint8_t> frame);

// The frame inside a MENC record (the whole record, header included).
std::expected<std::vector<std::uint8_t>, journal::JournalError> open_frame_record(const AudioKey& key,
                                                                                  std::string_view identity,
                                                                                  std::uint64_t logical_position,
                                                                                  std::span<const std::uint8_t> record);

}  // namespace norvalis::recording::audio_encryption
