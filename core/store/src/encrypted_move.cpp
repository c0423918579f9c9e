#include "encrypted_move.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "instance.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/policy_row.hpp"
#include "open_sequence.hpp"
#include "outbox_journal.hpp"
#include "private_store.hpp"
#include "sql.hpp"

namespace norvalis::store::sqlcipher {

namespace sql = store::sql;
using store::SqlError;
namespace ps = store::private_store;
using store::StoreErrorKind;

namespace {

StoreError refused() { return StoreError::database_decryption_failed(); }

struct SchemaObject {
    std::string type;
    std::string name;
};

// Tables and views of `schema`, read in full before anything is dropped.
std::expected<std::vector<SchemaObject>, StoreError> list_objects(sqlite3* db, std::string_view text) {
    return sql::query_all(db, text, {}, sql::filled<SchemaObject>([](const sql::Row& row, SchemaObject& object) {
                              return sql::Columns(row).text(0, object.type).text(1, object.name).result();
                          }));
}

std::expected<void, StoreError> drop_objects(sqlite3* db, const std::vector<SchemaObject>& objects,
                                             std::string_view schema) {
    for (const auto& object : objects) {
        std::string statement = object.type == "view" ? "DROP VIEW " : "DROP TABLE ";
        statement += schema;
        statement += '.';
        statement += sql::quote_identifier(object.name);
        if (auto ok = sql::exec(db, statement); !ok) return ok;
    }
    return {};
}

std::expected<void, StoreError> set_source_instance(sqlite3* db, std::string_view statement,
                                                    const std::string& instance) {
    auto updated = sql::execute(db, statement, {instance});
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
}

// The first transaction: replace the encrypted database's content with a
// verified copy of the plaintext one. Gives the plaintext data version seen
// at its start.
std::expected<std::int64_t, StoreError> export_copy(sqlite3* db, const std::string& instance) {
    std::int64_t version = 0;
    auto copied = sql::in_transaction(db, sql::Begin::Immediate, [&]() -> std::expected<void, StoreError> {
        auto d0 = sql::query_int(db, "PRAGMA data_version");
        if (!d0) return std::unexpected(std::move(d0.error()));
        version = *d0;
        auto objects = list_objects(db,
                                    "SELECT type,name FROM encrypted.sqlite_master WHERE type IN ('view','table') "
                                    "AND name NOT LIKE 'sqlite_%' ORDER BY type DESC");
        if (!objects) return std::unexpected(std::move(objects.error()));
        if (auto ok = drop_objects(db, *objects, "encrypted"); !ok) return ok;
        if (auto ok = sql::exec(db, "SELECT sqlcipher_export('encrypted')"); !ok) return ok;
        if (auto ok = set_source_instance(
                db, "UPDATE encrypted.core_sqlcipher_policy SET retired=0, source_instance=?1 WHERE singleton=1",
                instance);
            !ok) {
            return ok;
        }
        {
            // Exactly one line, "ok"; a line that is not readable text refuses the copy.
            auto lines = sql::query_all(db, "PRAGMA encrypted.integrity_check", {},
                                        [](const sql::Row& row) -> std::expected<std::optional<std::string>, SqlError> {
                                            auto text = row.text(0);
                                            if (!text) return std::nullopt;
                                            return std::move(*text);
                                        });
            if (!lines) return std::unexpected(std::move(lines.error()));
            if (lines->size() != 1 || lines->front() != "ok") return std::unexpected(refused());
        }
        {
            // Any row is a violation; its row id is read only to report a readable row.
            auto violation = sql::query_optional(db, "PRAGMA encrypted.foreign_key_check", {},
                                                 [](const sql::Row& row) -> std::expected<bool, SqlError> {
                                                     if (row.is_null(1)) return true;
                                                     auto rowid = row.integer(1);
                                                     if (!rowid) return std::unexpected(std::move(rowid.error()));
                                                     return true;
                                                 });
            if (!violation) return std::unexpected(std::move(violation.error()));
            if (*violation) return std::unexpected(refused());
        }
        return {};
    });
    if (!copied) return std::unexpected(std::move(copied.error()));
    return version;
}

// The second transaction: retire the plaintext file, unless another
// connection wrote it since the copy began.
std::expected<void, StoreError> retire_plaintext(sqlite3* db, std::int64_t version, const std::string& instance) {
    return sql::in_transaction(db, sql::Begin::Immediate, [&]() -> std::expected<void, StoreError> {
        auto now = sql::query_int(db, "PRAGMA data_version");
        if (!now) return std::unexpected(std::move(now.error()));
        if (*now != version) return std::unexpected(refused());
        return set_source_instance(
            db, "UPDATE main.core_sqlcipher_policy SET retired=1, source_instance=?1 WHERE singleton=1", instance);
    });
}

}  // namespace

std::expected<CoreStore, StoreError> migrate_plaintext_to_encrypted(CoreStore& plaintext,
                                                                    const audio_key::AudioSealingKey& key) {
    auto guard = ps::try_acquire_bootstrap(plaintext.database_path());
    if (!guard) return std::unexpected(std::move(guard.error()));

    const std::string encrypted_file = encrypted_path(plaintext.database_path()).string();
    bool existed = false;
    {
        struct stat st {};
        if (::lstat(encrypted_file.c_str(), &st) == 0) {
            existed = true;
        } else if (errno != ENOENT) {
            return std::unexpected(refused());
        }
    }

    sqlite3* db = plaintext.db();
    auto instance = store::read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    auto source = read_source_instance(db);
    if (!source) return std::unexpected(std::move(source.error()));
    if (*source && **source != *instance) return std::unexpected(refused());
    if (!*source) {
        // An encrypted file of another origin is never written over.
        if (existed) return std::unexpected(refused());
        if (auto ok = set_source_instance(db, "UPDATE core_sqlcipher_policy SET source_instance=?1 WHERE singleton=1",
                                          *instance);
            !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }

    auto target = store::open_store(encrypted_file, store::kOpenTimeout, key, true, *instance);
    if (!target) return std::unexpected(std::move(target.error()));
    auto target_source = read_source_instance(target->db());
    if (!target_source) return std::unexpected(std::move(target_source.error()));
    if (existed && target_source->value_or(std::string()) != *instance) return std::unexpected(refused());

    if (target->private_file() == nullptr) return std::unexpected(refused());
    const std::string attach_path = target->private_file()->database_path();
    if (attach_path.find('\0') != std::string::npos) return std::unexpected(refused());
    if (auto attached = cipher::attach_encrypted(db, attach_path, "encrypted", key.raw_bytes()); !attached) {
        return std::unexpected(StoreError::sql(attached.error().code, attached.error().message));
    }

    // From here on the encrypted file is detached and foreign keys switched
    // back on whatever happens.
    auto moved = [&]() -> std::expected<void, StoreError> {
        if (!ps::verify_encrypted_file_unmoved(db).unmoved()) return std::unexpected(refused());
        if (plaintext.private_file() == nullptr) return std::unexpected(refused());
        if (auto ok = ps::verify_open_identity(*plaintext.private_file()); !ok) return ok;
        if (auto ok = ps::verify_open_identity(*target->private_file()); !ok) return ok;
        if (auto ok = sql::exec(db, "PRAGMA foreign_keys = OFF"); !ok) return ok;
        auto version = export_copy(db, *instance);
        if (!version) return std::unexpected(std::move(version.error()));
        if (auto ok = retire_plaintext(db, *version, *instance); !ok) return ok;
        return {};
    }();
    auto detached = sql::exec(db, "DETACH DATABASE encrypted");
    auto keys_on = sql::exec(db, "PRAGMA foreign_keys = ON");

    if (!detached) {
        // The plaintext connection still refers to the encrypted file: keep it open.
        plaintext.keep_pending_encrypted(std::move(*target));
        return std::unexpected(std::move(detached.error()));
    }
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (!keys_on) return std::unexpected(std::move(keys_on.error()));

    if (auto ok = ps::revalidate_private_file(*target->private_file()); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = store::open_configured_connection(target->db(), store::kHandleBusyTimeout); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    auto meta = store::read_outbox_journal_meta(target->db());
    if (!meta) return std::unexpected(std::move(meta.error()));
    target->take_copied_content(std::move(meta->store_lineage_id), plaintext);
    return std::move(*target);
}

bool scrub_plaintext(CoreStore& plaintext) {
    sqlite3* db = plaintext.db();
    const bool scrubbed = [&] {
        auto guard = ps::try_acquire_bootstrap(plaintext.database_path());
        if (!guard || plaintext.private_file() == nullptr) return false;
        if (!ps::verify_open_identity(*plaintext.private_file())) return false;
        if (!sql::exec(db, "PRAGMA secure_delete = ON") || !sql::exec(db, "PRAGMA foreign_keys = OFF")) return false;
        auto dropped = sql::in_transaction(db, sql::Begin::Immediate, [&]() -> std::expected<void, StoreError> {
            auto objects = list_objects(
                db,
                "SELECT type,name FROM sqlite_master WHERE type IN ('view','table') AND name NOT LIKE 'sqlite_%' "
                "AND name NOT IN ('core_sqlcipher_policy','core_schema_migrations') ORDER BY type DESC");
            if (!objects) return std::unexpected(std::move(objects.error()));
            return drop_objects(db, *objects, "main");
        });
        if (!dropped || !sql::exec(db, "VACUUM")) return false;
        if (!ps::verify_open_identity(*plaintext.private_file())) return false;
        auto busy = sql::query_int(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        return busy && *busy == 0;
    }();
    const bool keys_on = sql::exec(db, "PRAGMA foreign_keys = ON").has_value();
    return scrubbed && keys_on;
}

void scrub_retired_plaintext(CoreStore& plaintext, DecisionCounter& counter) {
    if (!scrub_plaintext(plaintext))
        counter.count_current(audio_key::diagnostics::EncryptionEvent::SqlcipherCleanupFailed);
}

}  // namespace norvalis::store::sqlcipher
