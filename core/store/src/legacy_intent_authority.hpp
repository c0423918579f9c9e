#pragma once

// The open-time checks that tie the legacy intent authority to the current
// store, journal, retirement state and receipt projection, and that re-derive
// every retained event from its journal receipt.

#include <expected>
#include <optional>

#include "journal_verification.hpp"
#include "legacy_authority.hpp"
#include "migrations.hpp"
#include "outbox_journal.hpp"

struct sqlite3;

namespace norvalis::store {

// The cutoff that the ledger recorded must be a verified row of the current
// receipt projection (or ordinal 0 with the zero root).
std::expected<void, StoreError> verify_receipt_cutoff(sqlite3* db, const LegacyAuthorityMeta& meta);

// The version-1 authority that an applied first scope attachment of an
// intent owned by an unscoped canonical Start establishes; none otherwise.
std::expected<std::optional<LegacyOutboxReservationAuthority>, StoreError> first_scope_attachment_authority(
    sqlite3* db, const outbox::OutboxCommandWire& command, const StoredOutboxCommandOutcome& outcome,
    const std::optional<LegacyAuthorityEvent>& previous);

// Absent while version 14 is not recorded; otherwise the verified metadata,
// bound to this store, its journal and its retirement.
std::expected<std::optional<LegacyAuthorityMeta>, StoreError> check_legacy_authority_binding(
    sqlite3* db, const OutboxJournalMeta& journal);
std::expected<void, StoreError> verify_legacy_authority_binding(sqlite3* db, const OutboxJournalMeta& journal);

// The version 14 data step: one sealed event per retained receipt up to the
// projection end, then the metadata row.
std::expected<void, StoreError> seed_legacy_intent_authority(sqlite3* db, const V14Inputs& inputs);

// Every event re-derived from its retained receipt, the chain and the count.
std::expected<void, StoreError> verify_legacy_intent_authority(sqlite3* db, const OutboxJournalMeta& journal);
// The same for a journal just verified, whose binding is already at hand.
std::expected<void, StoreError> verify_legacy_intent_authority(sqlite3* db, const VerifiedOutboxJournal& journal);

}  // namespace norvalis::store
