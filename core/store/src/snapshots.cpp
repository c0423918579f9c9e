/*
 * Checks that the stored lifecycle and outbox snapshots still match a given Start, and reads,
 * writes, encodes and digests the outbox snapshot. Both checks go from coarse to fine: a size
 * probe, then a comparison of single fields, and for the outbox after journaling also the digest
 * of the stored text. That digest ties the snapshot row to the journal metadata: it is taken over
 * the exact stored bytes, so text and metadata have to change together. No function here begins a
 * transaction itself, so a caller that needs several of these reads to agree must hold one around
 * them.
 */
#include "snapshots.hpp"

#include <limits>

#include "headroom.hpp"
#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/rules.hpp"
#include "norvalis/support/decimal.hpp"
#include "outbox_rows.hpp"
#include "rotation_authority.hpp"
#include "row_readers.hpp"
#include "sql.hpp"

namespace norvalis::store {

namespace {

constexpr std::string_view kLeaseProvenanceKind = "capture lease provenance";
constexpr std::string_view kMaterializationKind = "outbox materialization";

using ledger_common::corrupt;
using ledger_common::database_text;

// Gathers the digits in an unsigned magnitude and applies the sign at the end. One leading + or -
// is accepted and so are leading zeros, so "+5" and "005" both give 5; a caller that wants one
// canonical spelling has to compare the text again.
std::expected<std::int64_t, std::string> parse_signed_decimal(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    bool negative = false;
    if (text.front() == '-' || text.front() == '+') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
    }
    std::uint64_t magnitude = 0;
    // Overflow is only noted and the loop goes on, so a stray character later in the text is still
    // reported as an invalid digit. The unsigned wraparound in the meantime is well defined.
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying: with magnitude 1844674407370955161 a digit 5 gives exactly the
        // uint64 maximum and passes, while a digit 6 lowers the bound to 1844674407370955160 and
        // sets the flag.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
    }
    // The negative side reaches one further: 9223372036854775808 fits with a minus sign and is too
    // large without one.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (overflow || magnitude > limit) {
        return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                    : "number too large to fit in target type"));
    }
    // 2^63 has no positive int64 form that could be negated, so that one magnitude maps straight
    // to the minimum.
    if (negative)
        return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// The stored outbox snapshot text; none when there is no snapshot row.
std::expected<std::optional<std::string>, StoreError> read_outbox_snapshot_text(sqlite3* db) {
    // Row::text refuses a NULL column, so an empty optional means that the row does not exist, not
    // that it holds no text.
    return sql::query_optional(db, "SELECT snapshot_json FROM outbox_snapshot WHERE singleton = 1", {},
                               [](const sql::Row& row) { return row.text(0); });
}

}  // namespace

std::expected<std::int64_t, StoreError> verify_lifecycle_snapshot(sqlite3* db, const VerifiedStart& start) {
    auto sized = probe_lifecycle_snapshot_size(db, start.meeting_id());
    if (!sized) return std::unexpected(std::move(sized.error()));
    // An absent probe result and a false or zero one are both refused; the first test guards the
    // dereference in the second.
    if (!*sized || !**sized) {
        return std::unexpected(
            corrupt(kLeaseProvenanceKind, "atomic Start lacks a valid indexed lifecycle JSON object"));
    }
    const std::string generation = std::to_string(start.target().generation);
    const std::string started = std::to_string(start.started_at_ms());
    auto shape = probe_lifecycle_active_shape(db, start.meeting_id(), start.target().session_id, generation, started);
    // A failed shape probe counts as corrupt state, with the database's message kept in the text,
    // whereas a failed size probe above is passed on unchanged.
    if (!shape) {
        return std::unexpected(
            corrupt(kLeaseProvenanceKind, "lifecycle scalar projection failed: " + database_text(shape.error())));
    }
    if (!shape->matches) {
        return std::unexpected(
            corrupt(kLeaseProvenanceKind, "atomic Start lifecycle scalar projection mismatches its lease"));
    }
    auto last = parse_signed_decimal(shape->last_transition_at_ms);
    if (!last)
        return std::unexpected(
            corrupt(kLeaseProvenanceKind, "lifecycle transition timestamp is invalid: " + last.error()));
    // Printing the number back must give the stored text. "+5", "05" and "-0" all parse, but print
    // as 5, 5 and 0, so they are refused.
    if (std::to_string(*last) != shape->last_transition_at_ms) {
        return std::unexpected(corrupt(kLeaseProvenanceKind, "lifecycle transition timestamp is noncanonical"));
    }
    auto revision = support::parse_decimal_u64(shape->revision);
    if (!revision)
        return std::unexpected(corrupt(kLeaseProvenanceKind, "lifecycle revision is invalid: " + revision.error()));
    // The lowest accepted revision is 1, and its text must be exactly what std::to_string prints.
    if (*revision == 0 || std::to_string(*revision) != shape->revision) {
        return std::unexpected(corrupt(kLeaseProvenanceKind, "active lifecycle revision is noncanonical"));
    }
    return *last;
}

// Works out the expected intent by running the reservation on an empty in-memory state, then
// compares its id, title and idempotency key, together with fields of the Start, with what the
// database holds. The in-memory state serves only as the pattern and is never written back.
std::expected<void, StoreError> verify_outbox_snapshot(sqlite3* db, const VerifiedStart& start, bool post_journal) {
    auto sized = probe_outbox_snapshot_size(db);
    if (!sized) return std::unexpected(std::move(sized.error()));
    if (!*sized || !**sized) {
        return std::unexpected(corrupt(kLeaseProvenanceKind, "atomic Start lacks a valid outbox JSON object"));
    }
    // The projection that a freshly reserved intent of this Start has; the
    // headroom check reserves it and names its intent.
    outbox::OutboxState fresh = outbox::OutboxState::empty();
    auto intent = check_completion_headroom(fresh, start);
    if (!intent) return std::unexpected(std::move(intent.error()));
    // The returned intent id is the key of the entry in fresh; the lookup is checked because the
    // title is read through the iterator next.
    const auto reserved = fresh.pending.find(*intent);
    if (reserved == fresh.pending.end()) {
        return std::unexpected(corrupt(kLeaseProvenanceKind, "fresh canonical outbox projection has no title"));
    }
    const std::string& title = reserved->second.title;

    const std::string idempotency_key = std::string(outbox::kIdempotencyKeyPrefix) + *intent;
    OutboxAwaitingIntentProbe probe;
    probe.intent_id = *intent;
    probe.local_meeting_id = start.meeting_id();
    probe.session_id = start.target().session_id;
    probe.idempotency_key = idempotency_key;
    probe.expected_audio_file_name = start.request.expected_audio_file_name;
    probe.created_at = start.request.created_at;
    if (start.request.originating_scope) probe.originating_scope = *start.request.originating_scope;
    probe.require_empty_command_journal = post_journal;
    probe.title = title;
    auto matches = probe_outbox_awaiting_intent_shape(db, probe);
    if (!matches) {
        return std::unexpected(
            corrupt(kLeaseProvenanceKind, "outbox scalar projection failed: " + database_text(matches.error())));
    }
    if (!*matches) {
        return std::unexpected(
            corrupt(kLeaseProvenanceKind, "atomic Start awaiting-outbox scalar projection is invalid"));
    }
    // Without post_journal the field comparison is the whole check, and the journal metadata is
    // not read.
    if (!post_journal) return {};

    auto journal = read_outbox_journal_meta(db);
    if (!journal) return std::unexpected(std::move(journal.error()));
    // The metadata has to pass its own attestation before its digest serves as the reference for
    // the stored text.
    if (auto attested = verify_materialized_attestation(db, *journal); !attested) {
        return std::unexpected(std::move(attested.error()));
    }
    auto stored = read_outbox_snapshot_text(db);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The order of these tests matters: the row must exist before it is dereferenced, and the
    // length limit comes before hashing, so an oversized text is refused without being digested. A
    // missing row makes this false and so ends as corrupt state.
    const bool bound = *stored && (*stored)->size() <= kSnapshotJsonMaxBytes && journal->materialized_present &&
                       materialized_text_hash(**stored) == journal->materialized_sha256;
    return corrupt_unless(bound, kLeaseProvenanceKind,
                          "outbox scalar projection is not bound to attested materialization");
}

std::expected<std::optional<OutboxSnapshot>, StoreError> read_outbox_snapshot(
    sqlite3* db, const std::optional<OutboxJournalMeta>& journal) {
    auto read = read_outbox_snapshot_text(db);
    if (!read) return std::unexpected(std::move(read.error()));
    std::optional<std::string>& stored = *read;
    // Row and flag must agree in both directions: a row that the journal does not expect fails
    // just as a missing one does. Without journal metadata, neither this test nor the digest test
    // runs.
    if (journal && stored.has_value() != journal->materialized_present) {
        return std::unexpected(corrupt(kMaterializationKind, "snapshot presence disagrees with journal metadata"));
    }
    if (!stored) return std::nullopt;
    if (auto ok = check_snapshot_json("outbox snapshot", *stored); !ok) return std::unexpected(std::move(ok.error()));
    auto state = outbox::read_state(*stored);
    if (!state) return std::unexpected(corrupt("outbox snapshot", state.error().message));
    // The digest covers the stored bytes, not a new encoding of the state, so a text that differs
    // only in spacing still fails. Because decoding comes first, malformed text is reported as a
    // bad outbox snapshot and not as a mismatch.
    if (journal && materialized_text_hash(*stored) != journal->materialized_sha256) {
        return std::unexpected(corrupt(kMaterializationKind, "snapshot hash disagrees with journal metadata"));
    }
    return OutboxSnapshot{std::move(*state), std::move(*stored)};
}

// Stores the text as given, without checking it or touching the journal metadata. A caller that
// keeps metadata must bring its digest and presence flag in line, or the next read_outbox_snapshot
// with that metadata fails.
std::expected<void, StoreError> write_outbox_snapshot(sqlite3* db, std::string_view json) {
    auto written = sql::execute(db,
                                "INSERT INTO outbox_snapshot(singleton, snapshot_json) VALUES (1, ?1)\n"
                                "         ON CONFLICT(singleton) DO UPDATE SET snapshot_json = "
                                "excluded.snapshot_json",
                                {json});
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

std::expected<std::string, StoreError> encode_materialized_snapshot(const outbox::OutboxState& state) {
    // Embedded receipts are refused rather than dropped, so a caller has to take them out of the
    // state before encoding it.
    if (!state.command_receipts.empty()) {
        return std::unexpected(
            corrupt(kMaterializationKind, "materialized snapshot contains embedded command receipts"));
    }
    auto text = outbox::write_json(state);
    if (!text) return std::unexpected(StoreError::json(std::move(text.error())));
    return check_portable_json_text(std::move(*text));
}

std::string materialized_text_hash(std::string_view materialized_json) {
    // The tag is part of the digest's input, so changing it would make metadata written earlier
    // disagree with unchanged snapshots.
    return domain_sha256_hex("outbox-materialized-v1", {materialized_json});
}

std::expected<std::string, StoreError> outbox_materialized_hash(const outbox::OutboxState& state) {
    // Encodes the state anew, so the result equals a stored digest only if the stored text is byte
    // for byte what the encoder gives now.
    auto text = encode_materialized_snapshot(state);
    if (!text) return std::unexpected(std::move(text.error()));
    return materialized_text_hash(*text);
}

std::expected<ReceiptSet, StoreError> receipt_set(const outbox::OutboxState& state) {
    auto rows = build_receipt_projection_rows(state);
    if (!rows) return std::unexpected(std::move(rows.error()));
    ReceiptSet set;
    for (auto& [intent_id, row] : *rows) set.emplace(intent_id, std::move(row.receipt_sha256));
    return set;
}

std::expected<ReceiptSet, StoreError> new_receipts(const ReceiptSet& before, const ReceiptSet& after) {
    // Receipts may be added but not removed or altered: with before {a: x}, an after of {a: x, b:
    // y} passes, while {b: y} and {a: z} both fail.
    for (const auto& [intent_id, digest] : before) {
        const auto found = after.find(intent_id);
        if (found == after.end() || found->second != digest) {
            return std::unexpected(StoreError::outbox_receipt_set_not_monotonic());
        }
    }
    ReceiptSet added;
    for (const auto& entry : after) {
        // Comparing ids is enough here, since the loop above has shown that shared ids have equal
        // digests. Equal sets give an empty result, which is not an error.
        if (!before.contains(entry.first)) added.insert(entry);
    }
    return added;
}

}  // namespace norvalis::store
