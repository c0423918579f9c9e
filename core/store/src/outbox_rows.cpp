/*
 * Turns the receipts of an outbox state into projection rows and turns stored projection and alias
 * rows back into typed values. On the way out each receipt is written as JSON, checked for
 * portability and hashed as exactly the text that is kept. On the way in only the key texts and
 * the provenance word are parsed; no hash is recomputed. The functions share no state, and those
 * that can fail return the first error instead of a partial result.
 */
#include "outbox_rows.hpp"

#include "ledger_primitives.hpp"
#include "norvalis/outbox/codec.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

std::string outbox_business_receipt_sha256(std::string_view receipt_json) {
    return domain_sha256_hex("outbox-business-receipt-v1", {receipt_json});
}

std::expected<std::map<std::string, ReceiptProjection>, StoreError> build_receipt_projection_rows(
    const outbox::OutboxState& state) {
    std::map<std::string, ReceiptProjection> rows;
    for (const auto& [key, receipt] : state.receipts) {
        if (key != receipt.intent_id)
            return std::unexpected(StoreError::corrupt_state("outbox receipt projection",
                                                             "receipt key disagrees with its durable intent id"));
        auto text = outbox::write_json(receipt);
        if (!text) return std::unexpected(StoreError::json(std::move(text.error())));
        auto portable = check_portable_json_text(std::move(*text));
        if (!portable) return std::unexpected(std::move(portable.error()));
        // Hashed before the next line moves the text into the row; after that move the text can no
        // longer be relied on.
        std::string digest = outbox_business_receipt_sha256(*portable);
        rows.emplace(key, ReceiptProjection{key, std::move(*portable), std::move(digest)});
    }
    return rows;
}

std::expected<ReceiptProjectionRow, StoreError> decode_receipt_projection_row(const StoredReceiptProjectionRow& row) {
    ReceiptProjectionRow out;
    auto ordinal = parse_u64_key("receipt projection ordinal", row.projection_ordinal);
    if (!ordinal) return std::unexpected(std::move(ordinal.error()));
    out.projection_ordinal = *ordinal;
    // An absent completion sequence is no error; the parse is skipped.
    if (row.completion_sequence) {
        auto sequence = parse_u64_key("receipt completion sequence", *row.completion_sequence);
        if (!sequence) return std::unexpected(std::move(sequence.error()));
        out.completion_sequence = *sequence;
    }
    auto provenance = parse_completion_order_provenance(row.order_provenance);
    if (!provenance) return std::unexpected(std::move(provenance.error()));
    out.order_provenance = *provenance;
    out.intent_id = row.intent_id;
    out.receipt_sha256 = row.receipt_sha256;
    out.previous_projection_sha256 = row.previous_projection_sha256;
    out.projection_sha256 = row.projection_sha256;
    return out;
}

std::expected<std::vector<std::string>, StoreError> collect_authority_aliases(
    std::span<const CalendarAliasEntry> entries) {
    std::vector<std::string> aliases;
    aliases.reserve(entries.size());
    std::uint64_t expected = 1;
    for (const auto& entry : entries) {
        // An empty list passes. Ordinals 1, 2, 4 fail at 4, where 3 is expected, and a repeated 1,
        // 1 fails at the second.
        if (entry.ordinal != expected)
            return std::unexpected(
                StoreError::corrupt_state("calendar action authority", "alias ordinals are not contiguous"));
        aliases.push_back(entry.claim_alias);
        ++expected;
    }
    return aliases;
}

bool has_path_bytes(std::string_view bytes) noexcept {
    // The explicit length 3 is needed because the set starts with NUL; without it the literal
    // would read as empty and nothing would match.
    return bytes.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos;
}

}  // namespace norvalis::store
