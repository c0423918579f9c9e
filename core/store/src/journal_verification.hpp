#pragma once

// The open-time verification of the outbox command journal: metadata,
// retained receipts and their hash chain, the materialization fence, the
// journal head, and the journal's companions (attestation, rotation
// authority, snapshot, receipt projections, legacy intent authority).

#include <expected>
#include <optional>

#include "legacy_authority.hpp"
#include "norvalis/outbox/model.hpp"
#include "norvalis/store/error.hpp"
#include "outbox_journal.hpp"

struct sqlite3;

namespace norvalis::store {

struct VerifiedOutboxJournal {
    OutboxJournalMeta meta;
    std::optional<outbox::OutboxState> materialized;
    // The legacy intent authority metadata as check_legacy_authority_binding
    // bound it to this journal; none while version 14 is not recorded.
    std::optional<LegacyAuthorityMeta> legacy_authority;
};

std::expected<VerifiedOutboxJournal, StoreError> verify_outbox_command_journal(sqlite3* db);

}  // namespace norvalis::store
