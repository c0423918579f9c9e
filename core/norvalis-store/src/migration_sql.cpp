#include "migration_sql.hpp"

#include <sqlite3.h>

#include "norvalis/store/instance.hpp"
#include "norvalis/store/ledger_primitives.hpp"
#include "norvalis/store/u64_key.hpp"

namespace norvalis::store::migration_sql {

namespace {

constexpr std::string_view kAttestationKind = "outbox materialized attestation";

std::string flag(bool value) { return value ? "1" : "0"; }

std::expected<void, StoreError> bind_params(sqlite3* db, const local_sql::Statement& stmt,
                                            std::initializer_list<Param> params) {
    int index = 1;
    for (const Param& param : params) {
        int rc = SQLITE_OK;
        if (const auto* integer = std::get_if<std::int64_t>(&param)) {
            rc = sqlite3_bind_int64(stmt.get(), index, *integer);
        } else if (const auto* text = std::get_if<std::string_view>(&param)) {
            rc = sqlite3_bind_text64(stmt.get(), index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(stmt.get(), index);
        }
        if (rc != SQLITE_OK) return std::unexpected(StoreError::sql(SqlError::from_connection(db, rc)));
        ++index;
    }
    return {};
}

}  // namespace

std::expected<void, StoreError> exec_batch(sqlite3* db, std::string_view sql) {
    const std::string text(sql);
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(StoreError::sql(SqlError::from_connection(db, rc)));
    return {};
}

std::expected<local_sql::Statement, StoreError> prepare_bound(sqlite3* db, std::string_view sql,
                                                              std::initializer_list<Param> params) {
    auto stmt = local_sql::prepare(db, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = bind_params(db, *stmt, params); !bound) return std::unexpected(std::move(bound.error()));
    return std::move(*stmt);
}

std::expected<int, StoreError> execute(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
    auto stmt = prepare_bound(db, sql, params);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
        auto row = local_sql::step(db, *stmt);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
    }
    return sqlite3_changes(db);
}

std::expected<std::int64_t, StoreError> query_int(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<Param> params) {
    auto stmt = prepare_bound(db, sql, params);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = local_sql::step_row(db, *stmt); !row) return std::unexpected(std::move(row.error()));
    return local_sql::column_int(*stmt, 0);
}

std::expected<bool, StoreError> query_bool(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
    auto value = query_int(db, sql, params);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
}

std::expected<JournalFacts, StoreError> read_journal_facts(sqlite3* db) { return read_outbox_journal_meta(db); }

std::string materialized_attestation_digest(const JournalFacts& j, std::string_view store_instance_id) {
    const std::string fields[] = {
        std::string(store_instance_id),
        "1",
        flag(j.sealed),
        j.store_lineage_id,
        format_u64_key(j.current_epoch),
        format_u64_key(j.compacted_through_sequence),
        format_u64_key(j.last_sequence),
        format_u64_key(j.retained_count),
        flag(j.legacy_protocol_retired),
        format_u64_key(j.retirement_source_epoch),
        format_u64_key(j.retirement_source_head_sequence),
        format_u64_key(j.retirement_source_retained_count),
        format_u64_key(j.retirement_source_materialized_revision),
        format_u64_key(j.rotation_source_epoch),
        format_u64_key(j.rotation_source_head_sequence),
        format_u64_key(j.rotation_source_retained_count),
        j.compacted_receipt_sha256,
        j.journal_head_sha256,
        flag(j.materialized_present),
        format_u64_key(j.materialized_revision),
        j.materialized_sha256,
    };
    std::string_view views[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i) views[i] = fields[i];
    return domain_sha256_hex("outbox-materialized-attestation-v1", std::span<const std::string_view>(views));
}

std::expected<std::string, StoreError> read_materialized_attestation_sha256(sqlite3* db) {
    auto stmt = local_sql::prepare(db, "SELECT attestation_sha256 FROM outbox_materialized_attestation WHERE singleton = 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = local_sql::step_row(db, *stmt); !row) return std::unexpected(std::move(row.error()));
    return local_sql::column_text(*stmt, 0);
}

std::expected<void, StoreError> check_materialized_attestation(sqlite3* db, const JournalFacts& journal) {
    auto applied = migration_applied(db, 9);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (!*applied) return {};
    auto stmt = local_sql::prepare(db,
                                   "SELECT store_lineage_id, materialized_present, materialized_revision,"
                                   " materialized_sha256, journal_head_sha256, attestation_sha256"
                                   " FROM outbox_materialized_attestation WHERE singleton = 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = local_sql::step(db, *stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(StoreError::corrupt_state(std::string(kAttestationKind), "v9 attestation row is missing"));
    auto lineage = local_sql::column_text(*stmt, 0);
    if (!lineage) return std::unexpected(std::move(lineage.error()));
    auto present = local_sql::column_int(*stmt, 1);
    if (!present) return std::unexpected(std::move(present.error()));
    auto revision = local_sql::column_text(*stmt, 2);
    if (!revision) return std::unexpected(std::move(revision.error()));
    auto materialized = local_sql::column_text(*stmt, 3);
    if (!materialized) return std::unexpected(std::move(materialized.error()));
    auto head = local_sql::column_text(*stmt, 4);
    if (!head) return std::unexpected(std::move(head.error()));
    auto attestation = local_sql::column_text(*stmt, 5);
    if (!attestation) return std::unexpected(std::move(attestation.error()));
    auto instance = read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    const bool binds = *lineage == journal.store_lineage_id &&
                       *present == (journal.materialized_present ? 1 : 0) &&
                       *revision == format_u64_key(journal.materialized_revision) &&
                       *materialized == journal.materialized_sha256 && *head == journal.journal_head_sha256 &&
                       *attestation == materialized_attestation_digest(journal, *instance);
    return corrupt_unless(binds, kAttestationKind, "attestation does not bind lineage, materialization, and journal head");
}

}  // namespace norvalis::store::migration_sql
