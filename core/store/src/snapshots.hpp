#pragma once

// The lifecycle and outbox snapshots that earlier versions kept: the checks
// that an atomic Start's meeting is still exactly where the Start left it,
// reading and writing the outbox snapshot and its binding to the command
// journal, the materialized form of an outbox state and its digest, and the
// receipt set of a state with its append-only comparison.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvalis/outbox/model.hpp"
#include "norvalis/store/error.hpp"
#include "outbox_journal.hpp"
#include "verified_start.hpp"

struct sqlite3;

namespace norvalis::store {

// Intent id -> business digest of its receipt, in ascending intent id order.
using ReceiptSet = std::map<std::string, std::string>;

// The Start's meeting must hold an active lifecycle for exactly its session
// target, started when the Start was; returns the lifecycle's last
// transition time. CorruptState kind "capture lease provenance".
std::expected<std::int64_t, StoreError> verify_lifecycle_snapshot(sqlite3* db, const VerifiedStart& start);

// The outbox snapshot must hold the Start's freshly reserved, untouched
// intent and no receipt for it. With `post_journal`, the snapshot must carry
// no embedded command journal and be the attested materialization.
std::expected<void, StoreError> verify_outbox_snapshot(sqlite3* db, const VerifiedStart& start, bool post_journal);

struct OutboxSnapshot {
    outbox::OutboxState state;
    std::string json;
};

// The stored snapshot, decoded. With journal metadata, the row's presence and
// its materialized digest must agree with it.
std::expected<std::optional<OutboxSnapshot>, StoreError> read_outbox_snapshot(
    sqlite3* db, const std::optional<OutboxJournalMeta>& journal);

// Inserts or replaces the snapshot row.
std::expected<void, StoreError> write_outbox_snapshot(sqlite3* db, std::string_view json);

// The state's JSON text with no embedded command receipt, checked portable.
std::expected<std::string, StoreError> encode_materialized_snapshot(const outbox::OutboxState& state);
// The digest of a materialized snapshot text, and of a state's.
std::string materialized_text_hash(std::string_view materialized_json);
std::expected<std::string, StoreError> outbox_materialized_hash(const outbox::OutboxState& state);

// The business digest of each receipt of the state.
std::expected<ReceiptSet, StoreError> receipt_set(const outbox::OutboxState& state);
// The entries of `after` that `before` lacks; every entry of `before` must
// be in `after` unchanged (OutboxReceiptSetNotMonotonic otherwise).
std::expected<ReceiptSet, StoreError> new_receipts(const ReceiptSet& before, const ReceiptSet& after);

}  // namespace norvalis::store
