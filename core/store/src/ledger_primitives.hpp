#pragma once

// Small pure checks and hashes shared by every ledger: request hashes,
// domain-labelled SHA-256, identifier and display-text screens, bounded
// portable JSON, and the helpers through which ledger checks report damage.
// Canonical u64 keys live in u64_key.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store {

// Durable documents (requests, effects, acknowledgements, receipts,
// outcomes) and the outbox snapshot, in bytes of stored text, inclusive.
inline constexpr std::size_t kDurableJsonMaxBytes = 32768;
inline constexpr std::size_t kSnapshotJsonMaxBytes = 917504;
// The zero digest and the zero key, as every chain and counter starts.
inline constexpr std::string_view kZeroDigest = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view kZeroKey = "00000000000000000000";
// Request ids, effect ids and Start request ids.
inline constexpr std::size_t kSafeOpaqueIdMaxBytes = 192;

// FNV-1a 64 as 16 lowercase hexadecimal digits, over the concatenated parts.
std::string fnv1a64_hex_parts(std::span<const std::string_view> parts);
std::string fnv1a64_hex_parts(std::initializer_list<std::string_view> parts);
std::string fnv1a64_hex(std::string_view bytes);

// Request hashes: FNV-1a 64 of a fixed label followed by the stored request JSON text.
std::string atomic_start_request_hash(std::string_view request_json);
std::string atomic_stop_request_hash(std::string_view request_json);
std::string atomic_audio_binding_request_hash(std::string_view request_json);

// SHA-256 over the label's length (8 bytes, big-endian), the label, then each
// field's length (8 bytes, big-endian) and bytes; 64 lowercase hex digits.
std::string domain_sha256_hex(std::string_view label, std::span<const std::string_view> fields);
std::string domain_sha256_hex(std::string_view label, std::initializer_list<std::string_view> fields);

// True when some run of bytes of `text` equals `word` with A-Z folded to a-z.
bool contains_ignore_ascii_case(std::string_view text, std::string_view word) noexcept;

// A "/" or a backslash, "://", or one of bearer, token, secret, password,
// authorization, account in any ASCII case.
bool looks_like_secret_or_path(std::string_view text) noexcept;

// 1 to 192 bytes of A-Z a-z 0-9 - . : _ that do not look like a secret or a
// path. The message is chosen by the field's wire name. Start side:
// InvalidAtomicStart; Stop side: InvalidAtomicStop; audio-binding side:
// InvalidAtomicAudioBinding.
std::expected<void, StoreError> check_safe_opaque_id(std::string_view field, std::string_view text);
std::expected<void, StoreError> check_stop_safe_opaque_id(std::string_view field, std::string_view text);
std::expected<void, StoreError> check_binding_safe_opaque_id(std::string_view field, std::string_view text);
// The same checks on an owned text, handed back on success.
std::expected<std::string, StoreError> take_safe_opaque_id(std::string_view field, std::string text);
std::expected<std::string, StoreError> take_stop_safe_opaque_id(std::string_view field, std::string text);
std::expected<std::string, StoreError> take_binding_safe_opaque_id(std::string_view field, std::string text);

// A display text (title, creation time): 1 to `max_bytes` bytes, no leading or
// trailing Unicode white space, no control character (U+0000 to U+001F,
// U+007F to U+009F), and not looking like a secret or a path. Fails with
// InvalidAtomicStart("<title|created_at|text> is not portable secret-free text").
std::expected<void, StoreError> check_portable_text(std::string_view field, std::string_view text,
                                                    std::size_t max_bytes);

// One JSON value (nesting at most 128, nothing after it; Json on failure)
// with no object key, anywhere, containing path, token, account, header or
// url in any ASCII case (ForbiddenDurableField naming the key).
std::expected<void, StoreError> parse_portable_json(std::string_view text);
// The key screen over a parsed value: objects visited in ascending byte order
// of their keys, depth first; the first offending key is reported.
std::expected<void, StoreError> scan_forbidden_fields(const nlohmann::json& value);
// The size bound first (a longer text is not parsed), then parse_portable_json.
// CorruptState { kind, "stored JSON exceeds the durable boundary" } /
// "... the snapshot boundary".
std::expected<void, StoreError> check_durable_json(std::string_view kind, std::string_view text);
std::expected<void, StoreError> check_snapshot_json(std::string_view kind, std::string_view text);
// parse_portable_json without a size bound, on an owned text handed back unchanged.
std::expected<std::string, StoreError> check_portable_json_text(std::string text);

// Exactly 64 bytes of 0-9 a-f.
bool is_lowercase_sha256_hex(std::string_view text) noexcept;

// Whether core_schema_migrations holds a record for `version` (Sql on a database error).
std::expected<bool, StoreError> migration_applied(sqlite3* db, std::int64_t version);

// Corruption helpers: each passes its value through or fails with
// CorruptState { kind, reason }.
std::expected<void, StoreError> corrupt_unless(bool test, std::string_view kind, std::string_view reason);

template <class T>
std::expected<T, StoreError> present_or_corrupt(std::optional<T> value, std::string_view kind,
                                                std::string_view reason) {
    if (!value) return std::unexpected(StoreError::corrupt_state(std::string(kind), std::string(reason)));
    return std::move(*value);
}

// The result of an operation that fails with another error; that error's own
// message is dropped.
template <class T, class E>
std::expected<T, StoreError> ok_or_corrupt(std::expected<T, E> result, std::string_view kind, std::string_view reason) {
    if (!result) return std::unexpected(StoreError::corrupt_state(std::string(kind), std::string(reason)));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// A signed row count as unsigned when it is not negative.
std::expected<std::uint64_t, StoreError> count_or_corrupt(std::int64_t count, std::string_view kind,
                                                          std::string_view reason);
// a + b and a - b when they do not overflow.
std::expected<std::uint64_t, StoreError> add_or_corrupt(std::uint64_t a, std::uint64_t b, std::string_view kind,
                                                        std::string_view reason);
std::expected<std::uint64_t, StoreError> sub_or_corrupt(std::uint64_t a, std::uint64_t b, std::string_view kind,
                                                        std::string_view reason);

}  // namespace norvalis::store
