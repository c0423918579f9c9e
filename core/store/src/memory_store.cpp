/*
 * Builds in-memory SQLite stores that stand in for a database file, and replaces such a substitute
 * with the encrypted file. finish_store_open puts a memory handle in front of a plaintext handle
 * and may mark it with a fallback. From that fallback reopen_request makes a request,
 * ensure_store_open opens the encrypted file with it, and adopt_plaintext_companion moves the
 * plaintext handle across. One policy flags cell is shared along this path and shows that the old
 * and new handles belong together.
 */
#include "norvalis/store/memory_store.hpp"

#include "instance.hpp"
#include "memory_store_internal.hpp"
#include "migrations.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/policy_row.hpp"
#include "outbox_journal.hpp"
#include "private_store.hpp"
#include "sql.hpp"

namespace norvalis::store::sqlcipher {

namespace sql = store::sql;
using audio_key::diagnostics::EncryptionEvent;
using store::SqlError;

namespace {

StoreError sql_failure(sqlite3* db, int rc) { return StoreError::sql(SqlError::from_connection(db, rc)); }

// Copies in steps of 128 pages: a 300-page source takes steps of 128, 128 and 44, and the last
// returns SQLITE_DONE. Any result other than SQLITE_OK ends the loop, so a busy or locked source
// fails the copy instead of being retried.
std::expected<void, StoreError> copy_database(sqlite3* source, sqlite3* target) {
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    if (backup == nullptr) return std::unexpected(sql_failure(target, sqlite3_errcode(target)));
    int rc = SQLITE_OK;
    do {
        rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
    } while (rc == SQLITE_OK);
    // Finishing releases the backup object, so it must run after a failed step too. It can return
    // SQLITE_OK after a busy or locked step, which is why the step's own result is checked first.
    const int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return std::unexpected(StoreError::sql(SqlError::failure(rc, sqlite3_errstr(rc))));
    if (finished != SQLITE_OK) return std::unexpected(sql_failure(target, finished));
    return {};
}

}  // namespace

std::expected<cipher::Connection, StoreError> open_memory_store(sqlite3* source) {
    auto opened = cipher::open_database(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!opened) return std::unexpected(StoreError::sql(opened.error().code, opened.error().message));
    sqlite3* db = opened->get();
    // Temporary tables and indexes must stay in memory too; otherwise SQLite could write their
    // contents to disk.
    if (auto ok = sql::exec(db, "PRAGMA temp_store = MEMORY"); !ok) return std::unexpected(std::move(ok.error()));
    if (source != nullptr) {
        if (auto ok = copy_database(source, db); !ok) return std::unexpected(std::move(ok.error()));
    } else if (auto ok = store::migrate_and_verify(db, ":memory:", std::nullopt); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // SQLite keeps this setting per connection and not in the database, so a copied database needs
    // it as much as a new one.
    if (auto ok = sql::exec(db, "PRAGMA foreign_keys = ON"); !ok) return std::unexpected(std::move(ok.error()));
    // The size is read after the copy or migration, so the limit counts from the filled database.
    // With 4096-byte pages the headroom is 134217728 / 4096 = 32768 pages, and a database of 100
    // pages may grow to 32868.
    auto pages = sql::query_int(db, "PRAGMA page_count");
    if (!pages) return std::unexpected(std::move(pages.error()));
    auto page_size = sql::query_int(db, "PRAGMA page_size");
    if (!page_size) return std::unexpected(std::move(page_size.error()));
    if (*page_size <= 0) return std::unexpected(StoreError::sql(SQLITE_ERROR, "page size is not positive"));
    const std::int64_t limit = *pages + kMemoryStoreHeadroomBytes / *page_size;
    if (auto ok = sql::query_int(db, "PRAGMA max_page_count = " + std::to_string(limit)); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return std::move(*opened);
}

std::expected<CoreStore, StoreError> open_memory_handle(sqlite3* source, std::string database_path,
                                                        PolicyFlagsCell policy_flags, SqlcipherPolicy stored_policy) {
    auto connection = open_memory_store(source);
    if (!connection) return std::unexpected(std::move(connection.error()));
    // The lineage is read from the new database itself, so a copy carries on the lineage of its
    // source.
    auto meta = store::read_outbox_journal_meta(connection->get());
    if (!meta) return std::unexpected(std::move(meta.error()));
    auto nonce = store::next_store_owner_nonce();
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    return CoreStore::memory(std::move(*connection), std::move(database_path), *nonce,
                             std::move(meta->store_lineage_id), std::move(policy_flags), stored_policy);
}

std::expected<CoreStore, StoreError> finish_store_open(CoreStore plaintext, bool copy) {
    auto out = open_memory_handle(copy ? plaintext.db() : nullptr, plaintext.database_path(), plaintext.policy_flags(),
                                  plaintext.stored_policy());
    if (!out) return std::unexpected(std::move(out.error()));
    // A copy gets no fallback. An empty substitute for a retired file does, and without that
    // fallback reopen_request returns nothing.
    if (!copy) {
        auto retired = is_retired(plaintext.db());
        if (!retired) return std::unexpected(std::move(retired.error()));
        if (*retired) {
            auto source = retired_source_instance(plaintext.db());
            if (!source) return std::unexpected(std::move(source.error()));
            out->set_fallback(store::StoreFallback{std::move(*source), store::FailureClass::CannotDecrypt});
        }
    }
    // The move comes last because the calls above still read through the plaintext handle.
    out->set_plaintext_companion(std::move(plaintext));
    return out;
}

std::expected<CoreStore, StoreError> open_volatile_store(const std::string& path, bool enabled, bool fail_closed) {
    return open_memory_handle(nullptr, path, make_policy_flags(policy_to_bits(enabled, fail_closed)),
                              SqlcipherPolicy{enabled, fail_closed});
}

std::optional<ReopenRequest> reopen_request(const CoreStore& store, const audio_key::AudioSealingKey& key) {
    if (!store.fallback()) return std::nullopt;
    return ReopenRequest{store.database_path(), store.fallback()->retired_source_instance, share_policy_flags(store),
                         key};
}

std::expected<CoreStore, StoreError> ensure_store_open(const ReopenRequest& request, DecisionCounter& counter) {
    counter.count_current(EncryptionEvent::SqlcipherOpenAttempt);
    std::optional<CoreStore> plaintext;
    // Both openings run inside the lambda so that a failure on the plaintext file is counted in
    // the same way as a failure on the encrypted one.
    auto opened = [&]() -> std::expected<CoreStore, StoreError> {
        std::string source;
        // When the request already names the source instance, the plaintext file is not opened and
        // no companion is attached here.
        if (request.retired_source_instance) {
            source = *request.retired_source_instance;
        } else {
            auto retired =
                store::open_store(request.database_path, store::kOpenTimeout, std::nullopt, false, std::nullopt);
            if (!retired) return std::unexpected(std::move(retired.error()));
            auto instance = retired_source_instance(retired->db());
            if (!instance) return std::unexpected(std::move(instance.error()));
            source = std::move(*instance);
            plaintext.emplace(std::move(*retired));
        }
        return store::open_store(encrypted_path(request.database_path).string(), store::kOpenTimeout, request.key,
                                 false, std::move(source));
    }();
    if (!opened) {
        if (opened.error().is(store::StoreErrorKind::DatabaseDecryptionFailed)) {
            counter.count_current(EncryptionEvent::SqlcipherDecryptionFailed);
        }
        counter.count_current(EncryptionEvent::SqlcipherFailed);
        return std::unexpected(std::move(opened.error()));
    }
    if (plaintext) opened->set_plaintext_companion(std::move(*plaintext));
    opened->share_policy_flags(request.policy_flags);
    counter.count_current(EncryptionEvent::SqlcipherOpenEncrypted);
    counter.count_current(EncryptionEvent::SqlcipherOpenSucceeded);
    return std::move(*opened);
}

std::expected<bool, StoreError> adopt_plaintext_companion(CoreStore& new_store, CoreStore& old_store) {
    // False means that the two handles do not belong together and nothing was moved; true also
    // covers an old store without a companion.
    if (!new_store.encrypted() || !old_store.fallback() || !new_store.policy_flags() ||
        new_store.policy_flags() != old_store.policy_flags()) {
        return false;
    }
    if (const CoreStore* companion = old_store.plaintext_companion()) {
        if (companion->private_file() == nullptr) return std::unexpected(StoreError::database_decryption_failed());
        if (auto ok = store::private_store::verify_open_identity(*companion->private_file()); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        auto retired = is_retired(companion->db());
        if (!retired) return std::unexpected(std::move(retired.error()));
        if (!*retired) return std::unexpected(StoreError::database_decryption_failed());
        // The companion is taken only after every check has passed, so on an error the old store
        // still holds it.
        new_store.set_plaintext_companion(old_store.take_plaintext_companion());
    }
    return true;
}

bool no_live_plaintext(const CoreStore& store) {
    if (store.encrypted() || store.fallback()) return true;
    if (store.plaintext_companion() == nullptr) return false;
    auto retired = is_retired(store.plaintext_companion()->db());
    return !retired || *retired;
}

}  // namespace norvalis::store::sqlcipher
