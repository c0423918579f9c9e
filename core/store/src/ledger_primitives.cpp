/*
 * Screens identifiers, display texts and JSON before they count as valid ledger content, and turns
 * failed conditions into StoreError values. Hashing is forwarded to the support library, with a
 * fixed label put before each kind of request. Identifier checks run from the length through the
 * character set to the word screen, while JSON checks run from the size bound through parsing to a
 * recursive look at the object keys. Both paths share one case-folding substring search but use
 * separate word lists. Nothing here keeps state, and only the migration lookup touches the
 * database.
 */
#include "ledger_primitives.hpp"

#include <array>
#include <limits>

#include "norvalis/support/hash.hpp"
#include "norvalis/support/hex.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/unicode_text.hpp"
#include "sql.hpp"

namespace norvalis::store {

// Only the concatenated bytes count, so part boundaries do not show in the result: "ab","c" and
// "a","bc" hash alike.
std::string fnv1a64_hex_parts(std::span<const std::string_view> parts) { return support::fnv1a64_hex(parts); }

std::string fnv1a64_hex_parts(std::initializer_list<std::string_view> parts) { return support::fnv1a64_hex(parts); }

std::string fnv1a64_hex(std::string_view bytes) { return support::fnv1a64_hex(bytes); }

// The label keeps request kinds apart, so the same JSON text hashes differently as a Start and as
// a Stop. The hash covers the text as given, so a change of spacing or key order changes it too.
std::string atomic_start_request_hash(std::string_view request_json) {
    return fnv1a64_hex_parts({"atomic-start-v1:", request_json});
}

std::string atomic_stop_request_hash(std::string_view request_json) {
    return fnv1a64_hex_parts({"atomic-stop-v1:", request_json});
}

std::string atomic_audio_binding_request_hash(std::string_view request_json) {
    return fnv1a64_hex_parts({"atomic-audio-binding-v1:", request_json});
}

// Since each field's length is hashed with it, "ab","c" and "a","bc" give different inputs here,
// unlike in fnv1a64_hex_parts.
std::string domain_sha256_hex(std::string_view label, std::span<const std::string_view> fields) {
    return support::domain_sha256_hex(label, fields);
}

std::string domain_sha256_hex(std::string_view label, std::initializer_list<std::string_view> fields) {
    return support::domain_sha256_hex(label, fields);
}

namespace {

// Independent of the locale; bytes outside A-Z, including those of multi-byte UTF-8 characters,
// come back unchanged.
char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_safe_id_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

// The word screen works on substrings, so "tokenless-1" is refused although each of its characters
// is allowed.
bool is_safe_opaque_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > kSafeOpaqueIdMaxBytes) return false;
    for (char c : text) {
        if (!is_safe_id_char(c)) return false;
    }
    return !looks_like_secret_or_path(text);
}

struct FieldMessage {
    std::string_view field;
    std::string_view message;
};

// A field missing from the table still yields an error text, the general one at the end, so a
// misspelt field name changes the message but not the verdict.
std::string message_for(std::string_view field, std::span<const FieldMessage> table) {
    for (const auto& entry : table) {
        if (entry.field == field) return std::string(entry.message);
    }
    return "opaque id is not safe";
}

constexpr std::array<FieldMessage, 3> kStartMessages{{
    {"request_id", "request id is not a safe opaque id"},
    {"microphone_effect_id", "microphone effect id is not safe"},
    {"system_audio_effect_id", "system audio effect id is not safe"},
}};
constexpr std::array<FieldMessage, 2> kStopMessages{{
    {"request_id", "request id is not a safe opaque id"},
    {"stop_effect_id", "stop effect id is not safe"},
}};
constexpr std::array<FieldMessage, 2> kBindingMessages{{
    {"request_id", "request id is not a safe opaque id"},
    {"start_request_id", "Start request id is not a safe opaque id"},
}};

// Matched anywhere in an identifier or display text, not as whole words.
constexpr std::array<std::string_view, 6> kSecretWords{"bearer",   "token",         "secret",
                                                       "password", "authorization", "account"};
// Matched against JSON object keys only, never against the values under them.
constexpr std::array<std::string_view, 5> kForbiddenKeyWords{"path", "token", "account", "header", "url"};

// The two failures differ in type: an oversized text is reported as corrupt state under `kind`,
// while a parse or key failure keeps its own error and does not mention `kind`. A text of exactly
// `bound` bytes passes.
std::expected<void, StoreError> check_bounded(std::string_view kind, std::string_view text, std::size_t bound,
                                              std::string_view reason) {
    // A text over the bound is refused before it is parsed.
    if (text.size() > bound) return std::unexpected(StoreError::corrupt_state(std::string(kind), std::string(reason)));
    return parse_portable_json(text);
}

}  // namespace

// An empty word is found in every text, even an empty one.
bool contains_ignore_ascii_case(std::string_view text, std::string_view word) noexcept {
    if (word.size() > text.size()) return false;
    // The last start tried is text.size() - word.size(), which keeps text[start + i] in range: for
    // 7 bytes and a 5-byte word, starts 0 to 2.
    for (std::size_t start = 0; start + word.size() <= text.size(); ++start) {
        std::size_t i = 0;
        while (i < word.size() && fold(text[start + i]) == fold(word[i])) ++i;
        if (i == word.size()) return true;
    }
    return false;
}

bool looks_like_secret_or_path(std::string_view text) noexcept {
    if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) return true;
    if (text.find("://") != std::string_view::npos) return true;
    for (std::string_view word : kSecretWords) {
        if (contains_ignore_ascii_case(text, word)) return true;
    }
    return false;
}

std::expected<void, StoreError> check_safe_opaque_id(std::string_view field, std::string_view text) {
    if (is_safe_opaque_id(text)) return {};
    return std::unexpected(StoreError::invalid_atomic_start(message_for(field, kStartMessages)));
}

std::expected<void, StoreError> check_stop_safe_opaque_id(std::string_view field, std::string_view text) {
    if (is_safe_opaque_id(text)) return {};
    return std::unexpected(StoreError::invalid_atomic_stop(message_for(field, kStopMessages)));
}

std::expected<void, StoreError> check_binding_safe_opaque_id(std::string_view field, std::string_view text) {
    if (is_safe_opaque_id(text)) return {};
    return std::unexpected(StoreError::invalid_atomic_audio_binding(message_for(field, kBindingMessages)));
}

// The check sees only a view of the text, which is finished with before the string is handed back.
std::expected<std::string, StoreError> take_safe_opaque_id(std::string_view field, std::string text) {
    if (auto ok = check_safe_opaque_id(field, text); !ok) return std::unexpected(std::move(ok.error()));
    return text;
}

std::expected<std::string, StoreError> take_stop_safe_opaque_id(std::string_view field, std::string text) {
    if (auto ok = check_stop_safe_opaque_id(field, text); !ok) return std::unexpected(std::move(ok.error()));
    return text;
}

std::expected<std::string, StoreError> take_binding_safe_opaque_id(std::string_view field, std::string text) {
    if (auto ok = check_binding_safe_opaque_id(field, text); !ok) return std::unexpected(std::move(ok.error()));
    return text;
}

std::expected<void, StoreError> check_portable_text(std::string_view field, std::string_view text,
                                                    std::size_t max_bytes) {
    // The trimmed text has the same size only if nothing was cut from either end; white space
    // inside the text is allowed. The limit counts bytes, not characters.
    const bool portable = !text.empty() && text.size() <= max_bytes &&
                          support::trim_unicode_white_space(text).size() == text.size() &&
                          !support::contains_control_character(text) && !looks_like_secret_or_path(text);
    if (portable) return {};
    // Only the two known names reach the message; a different field is reported as "text".
    std::string_view name = "text";
    if (field == "title" || field == "created_at") name = field;
    return std::unexpected(StoreError::invalid_atomic_start(std::string(name) + " is not portable secret-free text"));
}

// Scalars pass, whatever they contain: {"note":"token"} is accepted, {"accessToken":1} is not.
// Recursion goes as deep as the value is nested, so a caller passing its own value relies on that
// depth being bounded.
std::expected<void, StoreError> scan_forbidden_fields(const nlohmann::json& value) {
    if (value.is_array()) {
        for (const auto& element : value) {
            if (auto ok = scan_forbidden_fields(element); !ok) return ok;
        }
        return {};
    }
    if (value.is_object()) {
        // nlohmann::json keeps object members ordered by key, byte by byte.
        for (const auto& [key, member] : value.items()) {
            // The key is tested before its member is entered, so {"path":{"url":1}} reports
            // "path".
            for (std::string_view word : kForbiddenKeyWords) {
                if (contains_ignore_ascii_case(key, word)) {
                    return std::unexpected(StoreError::forbidden_durable_field(key));
                }
            }
            if (auto ok = scan_forbidden_fields(member); !ok) return ok;
        }
    }
    return {};
}

// The parsed value serves only the key screen and is then dropped; callers go on with the original
// text.
std::expected<void, StoreError> parse_portable_json(std::string_view text) {
    auto value = support::parse_json(text, {.duplicate_keys = support::DuplicateKeys::LastWins});
    if (!value) return std::unexpected(StoreError::json(std::move(value.error())));
    return scan_forbidden_fields(*value);
}

std::expected<void, StoreError> check_durable_json(std::string_view kind, std::string_view text) {
    return check_bounded(kind, text, kDurableJsonMaxBytes, "stored JSON exceeds the durable boundary");
}

std::expected<void, StoreError> check_snapshot_json(std::string_view kind, std::string_view text) {
    return check_bounded(kind, text, kSnapshotJsonMaxBytes, "stored JSON exceeds the snapshot boundary");
}

std::expected<std::string, StoreError> check_portable_json_text(std::string text) {
    if (auto ok = parse_portable_json(text); !ok) return std::unexpected(std::move(ok.error()));
    return text;
}

bool is_lowercase_sha256_hex(std::string_view text) noexcept { return support::is_lower_hex(text, 64); }

std::expected<bool, StoreError> migration_applied(sqlite3* db, std::int64_t version) {
    // EXISTS yields one row in either case, so an unrecorded version reads as false rather than as
    // a missing row.
    return sql::query_bool(db, "SELECT EXISTS(SELECT 1 FROM core_schema_migrations WHERE version = ?1)", {version});
}

std::expected<void, StoreError> corrupt_unless(bool test, std::string_view kind, std::string_view reason) {
    if (test) return {};
    return std::unexpected(StoreError::corrupt_state(std::string(kind), std::string(reason)));
}

std::expected<std::uint64_t, StoreError> count_or_corrupt(std::int64_t count, std::string_view kind,
                                                          std::string_view reason) {
    // Without this test the cast would turn -1 into 18446744073709551615.
    if (count < 0) return std::unexpected(StoreError::corrupt_state(std::string(kind), std::string(reason)));
    return static_cast<std::uint64_t>(count);
}

std::expected<std::uint64_t, StoreError> add_or_corrupt(std::uint64_t a, std::uint64_t b, std::string_view kind,
                                                        std::string_view reason) {
    // Compares against the room left, because a + b could already have wrapped. With b = 1, the
    // maximum is refused as `a`, while one less passes and gives the maximum.
    if (a > std::numeric_limits<std::uint64_t>::max() - b) {
        return std::unexpected(StoreError::corrupt_state(std::string(kind), std::string(reason)));
    }
    return a + b;
}

std::expected<std::uint64_t, StoreError> sub_or_corrupt(std::uint64_t a, std::uint64_t b, std::string_view kind,
                                                        std::string_view reason) {
    // Equal operands pass and give 0.
    if (b > a) return std::unexpected(StoreError::corrupt_state(std::string(kind), std::string(reason)));
    return a - b;
}

}  // namespace norvalis::store
