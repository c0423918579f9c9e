#pragma once

// Pieces of the legacy ledger work that sit beside the outbox: the receipt
// projection rows built from an outbox state, the decoding of stored
// projection rows, the ordinals of calendar action authority aliases and the
// plain-name byte check of journal names.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/outbox/model.hpp"
#include "norvalis/store/error.hpp"
#include "row_readers.hpp"

namespace norvalis::store {

// One receipt of an outbox state as the projection table keeps it: the
// receipt's compact JSON and its business digest.
struct ReceiptProjection {
    std::string intent_id;
    std::string receipt_json;
    std::string receipt_sha256;

    friend bool operator==(const ReceiptProjection&, const ReceiptProjection&) = default;
};

// SHA-256 of the receipt JSON under the "outbox-business-receipt-v1" label.
std::string outbox_business_receipt_sha256(std::string_view receipt_json);

// The projection of every receipt of the state, by intent id. A receipt filed
// under another key is CorruptState; a receipt that cannot be written is the
// JSON error; a text that is not portable fails the portable JSON check.
std::expected<std::map<std::string, ReceiptProjection>, StoreError> build_receipt_projection_rows(
    const outbox::OutboxState& state);

// The ordinal and completion sequence as canonical 64-bit keys, the
// provenance as one of its four words; the other columns as they are.
std::expected<ReceiptProjectionRow, StoreError> decode_receipt_projection_row(const StoredReceiptProjectionRow& row);

// One alias row of a calendar action authority.
struct CalendarAliasEntry {
    std::uint64_t ordinal = 0;
    std::string claim_alias;
};

// The aliases of one authority in the order read; their ordinals must run
// 1, 2, 3... without a gap.
std::expected<std::vector<std::string>, StoreError> collect_authority_aliases(
    std::span<const CalendarAliasEntry> entries);

// True when the bytes hold a NUL, "/" or "\", which no plain file name holds.
bool has_path_bytes(std::string_view bytes) noexcept;

}  // namespace norvalis::store
