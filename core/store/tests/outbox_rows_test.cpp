/*
 * Checks how outbox receipts become stored projection rows and how stored rows are decoded back,
 * together with two smaller checks on alias ordinals and path bytes. Expected rows are built from
 * a receipt helper and a digest framed by hand, so the library's hashing is compared with a second
 * calculation. Refusals are compared by their full message text, which means that rewording an
 * error breaks these tests. The tests share no state and may run in any order.
 */
#include "outbox_rows.hpp"

#include <gtest/gtest.h>

#include "norvalis/outbox/codec.hpp"
#include "norvalis/support/hash.hpp"

namespace ns = norvalis::store;
namespace ob = norvalis::outbox;

namespace {

// The intent id doubles as the local scope id, and the tests use it as the map key too. Changing
// only the media id gives a receipt with the same key but different JSON.
ob::ReceiptWire receipt(const std::string& intent_id, const std::string& media = "media-1") {
    ob::ReceiptWire r;
    r.intent_id = intent_id;
    r.local_scope_id = intent_id;
    r.local_meeting_id = "meeting-1";
    r.session_id = "session-1";
    r.remote_meeting_id = "remote-1";
    r.media_id = media;
    r.workflow_id = "workflow-1";
    r.uploaded_at = "2024-05-01T10:00:00Z";
    return r;
}

// Fills the eight bytes from the last to the first, taking the low 8 bits of n each time. For the
// 26-byte label used below the result is seven zero bytes followed by 0x1a.
std::string big_endian_length(std::size_t n) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    return out;
}

std::string error_text(const ns::StoreError& e) { return e.message(); }

}  // namespace

TEST(ReceiptProjectionRows, BuiltFromTheReceiptsInKeyOrder) {
    EXPECT_TRUE(ns::build_receipt_projection_rows(ob::OutboxState::empty()).value().empty());

    // The receipt for b goes in before the one for a, so finding a first below shows that rows
    // follow key order and not insertion order.
    const std::string a(64, 'a'), b(64, 'b');
    ob::OutboxState state;
    state.receipts.emplace(b, receipt(b));
    state.receipts.emplace(a, receipt(a));
    const auto rows = ns::build_receipt_projection_rows(state);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->begin()->first, a);
    const auto& row = rows->at(a);
    EXPECT_EQ(row.intent_id, a);
    EXPECT_EQ(row.receipt_json, ob::write_json(receipt(a)).value());
    // The digest frames the label and the JSON by their big-endian lengths.
    const std::string label = "outbox-business-receipt-v1";
    EXPECT_EQ(row.receipt_sha256,
              norvalis::support::sha256_hex(big_endian_length(label.size()) + label +
                                            big_endian_length(row.receipt_json.size()) + row.receipt_json));
    // A receipt that differs only in its media id must give another digest, because the digest
    // covers the whole JSON.
    EXPECT_NE(ns::outbox_business_receipt_sha256(ob::write_json(receipt(a, "media-2")).value()), row.receipt_sha256);

    // The key is 64 times c while the receipt names 64 times d. The two good receipts are still in
    // the state, so one mismatched entry refuses the whole build instead of being skipped.
    state.receipts.emplace(std::string(64, 'c'), receipt(std::string(64, 'd')));
    const auto refused = ns::build_receipt_projection_rows(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()),
              "corrupt outbox receipt projection durable state: receipt key disagrees with its durable intent id");
}

TEST(ReceiptProjectionRows, StoredRowsDecode) {
    // Ordinal and sequence are stored as zero-padded decimal text of 20 digits, the width of the
    // largest u64, so text order equals numeric order.
    const ns::StoredReceiptProjectionRow good{
        "00000000000000000003",          std::string(64, 'a'), std::string(64, 'b'), "00000000000000000005",
        "legacy_embedded_command_order", std::string(64, 'c'), std::string(64, 'd')};
    const auto decoded = ns::decode_receipt_projection_row(good);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->projection_ordinal, 3u);
    EXPECT_EQ(decoded->completion_sequence, 5u);
    EXPECT_EQ(decoded->order_provenance, ns::CompletionOrderProvenance::LegacyEmbeddedCommandOrder);
    EXPECT_EQ(decoded->projection_sha256, std::string(64, 'd'));

    // A missing completion sequence is a legal value and decodes to nullopt; only a sequence that
    // is present has to be well formed.
    auto unknown = good;
    unknown.completion_sequence.reset();
    EXPECT_EQ(ns::decode_receipt_projection_row(unknown)->completion_sequence, std::nullopt);

    struct Case {
        const char* name;
        std::function<void(ns::StoredReceiptProjectionRow&)> change;
        std::string message;
    };
    const std::string bad_sequence = "corrupt receipt completion sequence durable state: invalid canonical u64 key";
    // Each case spoils one field. The widths tried are 1 and 21, and the signed text keeps the
    // full width so that the sign itself is what gets refused. Provenance names are matched with
    // their case.
    const Case cases[] = {
        {"short ordinal", [](auto& r) { r.projection_ordinal = "3"; },
         "corrupt receipt projection ordinal durable state: invalid canonical u64 key"},
        {"single digit sequence", [](auto& r) { r.completion_sequence = "5"; }, bad_sequence},
        {"21 digit sequence", [](auto& r) { r.completion_sequence = std::string(21, '0'); }, bad_sequence},
        {"signed sequence", [](auto& r) { r.completion_sequence = "+0000000000000000005"; }, bad_sequence},
        {"provenance in capitals", [](auto& r) { r.order_provenance = "LEGACY_ORDER_UNKNOWN"; },
         "corrupt outbox receipt projection durable state: row has unknown completion-order provenance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the good row, so that the changes of earlier cases do not add up.
        auto row = good;
        c.change(row);
        const auto result = ns::decode_receipt_projection_row(row);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), c.message);
    }
}

TEST(CalendarAuthorityAliases, OrdinalsRunWithoutGaps) {
    using E = ns::CalendarAliasEntry;
    const std::vector<E> contiguous{{1, "x"}, {2, "y"}, {3, "z"}};
    EXPECT_EQ(ns::collect_authority_aliases(contiguous).value(), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(ns::collect_authority_aliases(std::vector<E>{{1, "x"}}).value(), std::vector<std::string>{"x"});
    EXPECT_TRUE(ns::collect_authority_aliases(std::vector<E>{}).value().empty());
    // One list starts at 2 and the other jumps from 1 to 3, so both a wrong first ordinal and a
    // hole in the middle are refused. The empty list above counts as contiguous.
    for (const auto& gap : {std::vector<E>{{2, "y"}, {3, "z"}}, std::vector<E>{{1, "x"}, {3, "z"}}}) {
        const auto refused = ns::collect_authority_aliases(gap);
        ASSERT_FALSE(refused);
        EXPECT_EQ(error_text(refused.error()),
                  "corrupt calendar action authority durable state: alias ordinals are not contiguous");
    }
}

TEST(PlainNames, PathBytes) {
    EXPECT_TRUE(ns::has_path_bytes("a/b"));
    EXPECT_TRUE(ns::has_path_bytes("a\\b"));
    // The explicit length of 3 keeps the NUL byte inside the view; a plain literal would end
    // before it and the case would test only "ab".
    EXPECT_TRUE(ns::has_path_bytes(std::string_view("ab\0", 3)));
    EXPECT_FALSE(ns::has_path_bytes("session.wav"));
    EXPECT_FALSE(ns::has_path_bytes(""));
}
