/*
 * Opens a store file and turns it into a CoreStore, within one time limit. A bootstrap guard is
 * taken first and held while two retry loops run: one opens the private file, the other makes a
 * connection, proves the key, checks identity, and migrates the schema or writes a fence. A busy
 * database repeats the current loop's whole attempt, and a published recovery first swaps in the
 * published file. Checks of the file's identity are repeated around the steps that open or write
 * it, so a file exchanged in between is noticed. Only after a full attempt succeeds is the guard
 * released and ownership handed on.
 */
#include "norvalis/store/open_store.hpp"

#include <algorithm>
#include <thread>

#include "calendar_authority.hpp"
#include "fence_ledger.hpp"
#include "instance.hpp"
#include "migrations.hpp"
#include "norvalis/cipher/cipher.hpp"
#include "norvalis/store/policy_row.hpp"
#include "open_sequence.hpp"
#include "outbox_journal.hpp"
#include "private_store.hpp"
#include "sql.hpp"

namespace norvalis::store {

namespace ps = private_store;
using sql::exec;

namespace {

// Keeps the cipher layer's code and message, so its failures pass through the same retry tests as
// other store errors.
StoreError cipher_failure(const cipher::Error& error) { return StoreError::sql(error.code, error.message); }

bool is_sql_busy(const StoreError& error) { return ps::is_retryable(error); }

// Deadline bookkeeping of one open.
class Deadline {
public:
    // Holds a reference, so the clock must outlive the deadline. The end is fixed once on the
    // monotonic clock, and a change of wall time does not move it.
    Deadline(const support::Clock& clock, std::chrono::nanoseconds timeout)
        : clock_(clock), end_(clock.monotonic() + timeout) {}
    std::chrono::nanoseconds remaining() const {
        return std::max(std::chrono::nanoseconds::zero(), end_ - clock_.monotonic());
    }
    bool expired() const { return remaining() == std::chrono::nanoseconds::zero(); }
    // Never sleeps past the end: with 1 ms left it sleeps 1 ms instead of 2, and with nothing left
    // it does not wait.
    void pause() const { clock_.sleep_for(std::min<std::chrono::nanoseconds>(remaining(), kOpenRetrySleep)); }
    std::chrono::nanoseconds open_busy_timeout() const {
        return std::min<std::chrono::nanoseconds>(remaining(), kOpenBusyTimeoutCap);
    }

private:
    const support::Clock& clock_;
    std::chrono::nanoseconds end_;
};

// What one run of the connection phase and the schema steps produced.
struct Connected {
    cipher::Connection connection;
    // Stays empty for a fence and for a retired file, which return before or without reading the
    // journal metadata.
    std::string journal_lineage_id;
};

StoreError moved_during_open(const ps::FileMoveCheck& check) {
    return StoreError::corrupt_state(std::string(ps::kPrivateStoreKind),
                                     "database changed during SQLite open: " + check.message());
}

// Proves that `key` opens the database, with checkpoints on close switched
// off until the proof has passed.
std::expected<void, StoreError> prove_key(sqlite3* db, const audio_key::AudioSealingKey& key) {
    // Closing the last connection normally checkpoints the WAL into the database file. The switch
    // stays on along every failing return, so closing a connection whose key was refused writes
    // nothing back; only a passed proof turns it off again.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    auto version = sql::query_text(db, "PRAGMA cipher_version");
    if (!version) return std::unexpected(std::move(version.error()));
    if (version->empty()) return std::unexpected(StoreError::database_decryption_failed());
    if (auto keyed = cipher::set_key(db, "main", key.raw_bytes()); !keyed) {
        return std::unexpected(StoreError::database_decryption_failed());
    }
    // Setting a key does not by itself test it. This is the first read of a database page, and it
    // fails when the page does not decrypt to a valid database.
    if (!sql::query_int(db, "SELECT count(*) FROM sqlite_master")) {
        return std::unexpected(StoreError::database_decryption_failed());
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return {};
}

std::expected<void, StoreError> check_instance(sqlite3* db, const std::string& expected, bool create_allowed) {
    // The query yields 1 for a database without any schema and 0 otherwise. A new file has no
    // policy row to compare yet, so it passes when creation is allowed; its instance is written
    // later by migrate_and_verify.
    auto empty = sql::query_int(db, "SELECT count(*)=0 FROM sqlite_master");
    if (!empty) return std::unexpected(std::move(empty.error()));
    if (create_allowed && *empty != 0) return {};
    auto source = sql::query_text(db, "SELECT source_instance FROM core_sqlcipher_policy WHERE singleton=1");
    // A policy table that cannot be read counts the same as a different instance, so the caller
    // learns only that this file does not belong to the expected store.
    if (!source || *source != expected) return std::unexpected(StoreError::database_decryption_failed());
    // An existing store must agree in two places, the policy row and the store's own instance id.
    // When creation is allowed the second is not read.
    if (!create_allowed) {
        auto instance = read_store_instance_id(db);
        if (!instance) return std::unexpected(std::move(instance.error()));
        if (*instance != expected) return std::unexpected(StoreError::database_decryption_failed());
    }
    return {};
}

// The connection phase followed by the schema and ledger steps: everything
// that is repeated as a whole when the database is busy.
std::expected<Connected, StoreError> connect(const OpenRequest& request, ps::PrivateFile& file,
                                             const Deadline& deadline) {
    // Checked once before and once after SQLite opens the path by name, since the name could come
    // to mean another file between the two.
    if (auto ok = ps::verify_open_identity(file); !ok) return std::unexpected(std::move(ok.error()));
    auto opened = cipher::open_database(request.database_path, kOpenFlags);
    if (!opened) return std::unexpected(cipher_failure(opened.error()));
    Connected out{std::move(*opened), {}};
    sqlite3* db = out.connection.get();

    if (const auto check = ps::verify_main_file_unmoved(db); !check.unmoved()) {
        return std::unexpected(moved_during_open(check));
    }
    if (auto ok = ps::verify_open_identity(file); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = exec(db, "PRAGMA temp_store = MEMORY"); !ok) return std::unexpected(std::move(ok.error()));
    // The key goes in before any statement that reads the schema or the policy row, because those
    // pages cannot be decoded without it.
    if (request.key) {
        if (auto ok = prove_key(db, *request.key); !ok) return std::unexpected(std::move(ok.error()));
    }
    // The file check, then the fence request's own check.
    const auto file_check = [&]() -> std::expected<void, StoreError> {
        if (auto ok = ps::revalidate_private_file(file); !ok) return ok;
        return ps::verify_open_identity(file);
    };
    // The file is checked before the request's own check, so the fence's owner is asked only about
    // a file that is still the one opened.
    const sqlcipher::FenceCheck fence_check = [&]() -> std::expected<void, StoreError> {
        if (auto ok = file_check(); !ok) return ok;
        return request.fence->check();
    };
    if (request.fence) {
        if (auto ok = sqlcipher::reset_damaged_file(db, fence_check); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    // Without a key, an existing-only open accepts just a file whose policy marks it retired.
    // Every other plaintext store is refused as undecryptable.
    if (!request.key && !request.create_allowed) {
        auto retired = sqlcipher::policy_marks_retired(db);
        if (!retired) return std::unexpected(std::move(retired.error()));
        if (!*retired) return std::unexpected(StoreError::database_decryption_failed());
    }
    // The instance is compared before the WAL switch and the migrations, so neither changes a
    // store that turns out to be the wrong one.
    if (request.expected_instance) {
        if (auto ok = check_instance(db, *request.expected_instance, request.create_allowed); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    // Evaluated anew at each use: 2 s left gives 50 ms, 30 ms left gives 30 ms. The cast drops
    // fractions, so under 1 ms gives 0, which makes SQLite report a busy database at once.
    const auto busy_cap = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline.open_busy_timeout());
    };
    if (auto ok = open_configured_connection(db, busy_cap()); !ok) return std::unexpected(std::move(ok.error()));
    // Switching to WAL can create files beside the database, so the private file is examined again
    // before anything more is written.
    if (auto ok = ps::revalidate_private_file(file); !ok) return std::unexpected(std::move(ok.error()));
    sql::set_busy_timeout(db, busy_cap());
    if (auto ok = ps::verify_open_identity(file); !ok) return std::unexpected(std::move(ok.error()));

    if (request.fence) {
        // A fence is written in place of the migrations; it has no journal.
        if (auto ok = sqlcipher::write_fence(db, request.fence->nonce, fence_check, file_check); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        return out;
    }

    // Schema and ledgers. A retired plaintext file keeps the schema it had
    // when it was retired.
    auto retired = sqlcipher::policy_marks_retired(db);
    if (!retired) return std::unexpected(std::move(retired.error()));
    if (!*retired) {
        // The view points into the request, which outlives the call.
        std::optional<std::string_view> source;
        if (request.expected_instance) source = *request.expected_instance;
        if (auto ok = migrate_and_verify(db, request.database_path, source); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    sql::set_busy_timeout(db, busy_cap());
    if (auto ok = ps::revalidate_private_file(file); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = ps::verify_open_identity(file); !ok) return std::unexpected(std::move(ok.error()));
    if (!*retired) {
        // The value is not kept; reading it shows that the committed store has an instance id.
        if (auto id = read_store_instance_id(db); !id) return std::unexpected(std::move(id.error()));
        // migrate_and_verify ran this check inside its write transaction. Here it runs on the
        // committed state, and the deferred transaction gives all its reads one snapshot.
        auto verified = sql::in_transaction(db, sql::Begin::Deferred,
                                            [&] { return calendar_authority::verify_calendar_authority(db); });
        if (!verified) return std::unexpected(std::move(verified.error()));
        auto meta = read_outbox_journal_meta(db);
        if (!meta) return std::unexpected(std::move(meta.error()));
        out.journal_lineage_id = std::move(meta->store_lineage_id);
    } else if (auto source = sqlcipher::retired_source_instance(db); !source) {
        return std::unexpected(std::move(source.error()));
    }
    return out;
}

// A connection phase that met the published-recovery signal: join the
// published store and say whether the phase may run again. Returns the
// failure that ends the open otherwise.
std::expected<void, StoreError> join_publication(const OpenRequest& request, const ps::BootstrapGuard& guard,
                                                 std::optional<ps::PrivateFile>& file, const Deadline& deadline) {
    // Success here means "try connect again", not that the file was replaced. That holds for a
    // busy result and for an unsettled sidecar too; in both cases *file stays as it was and the
    // next attempt meets the signal again or gets through.
    auto published = ps::has_verified_publication(*file);
    if (!published) {
        if (is_sql_busy(published.error())) return {};
        return std::unexpected(std::move(published.error()));
    }
    if (!*published) {
        return std::unexpected(StoreError::corrupt_state(std::string(ps::kPrivateStoreKind),
                                                         "database has no verified SQLite bootstrap publication"));
    }
    auto rejoined = ps::join_published(request.database_path, deadline.remaining(), guard, *file);
    if (rejoined) {
        file.reset();
        // The held PrivateFile is replaced, so no reference to the old one may be kept across this
        // call. The caller passes *file afresh to each attempt.
        file.emplace(std::move(*rejoined));
        return {};
    }
    ps::GuardedOpenRefusal& refusal = rejoined.error();
    if (is_sql_busy(refusal.error)) return {};
    if (ps::is_unsettled_sidecar(refusal.error)) {
        // A sidecar still being settled is worth another try only while the held file is the
        // current one or still signals a published recovery. Any other identity failure ends the
        // open with the refusal.
        auto identity = ps::verify_open_identity(*file);
        if (identity || ps::is_published_recovery(identity.error())) return {};
    }
    return std::unexpected(std::move(refusal.error));
}

}  // namespace

// ---------------------------------------------------------------------------
// The open sequence

std::expected<void, StoreError> open_configured_connection(sqlite3* db, std::chrono::milliseconds busy_timeout) {
    sql::set_busy_timeout(db, busy_timeout);
    const auto is_wal = [](const std::string& mode) {
        return mode.size() == 3 && std::tolower(static_cast<unsigned char>(mode[0])) == 'w' &&
               std::tolower(static_cast<unsigned char>(mode[1])) == 'a' &&
               std::tolower(static_cast<unsigned char>(mode[2])) == 'l';
    };
    // The mode is read first because a switch to WAL needs exclusive access, which a database
    // already in WAL can do without.
    auto mode = sql::query_text(db, "PRAGMA journal_mode");
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (!is_wal(*mode)) {
        auto changed = sql::query_text(db, "PRAGMA journal_mode = WAL");
        if (!changed) return std::unexpected(std::move(changed.error()));
        // SQLite answers the switch with the mode now in force, not with an error, when it cannot
        // change it; an in-memory database answers "memory".
        if (!is_wal(*changed)) {
            return std::unexpected(StoreError::corrupt_state("sqlite configuration", "journal mode is not WAL"));
        }
    }
    if (auto ok = exec(db, "PRAGMA synchronous = FULL"); !ok) return ok;
    // Foreign keys and the synchronous level belong to the connection and are not stored in the
    // file, so each new connection needs this call. SQLite ignores the foreign_keys setting inside
    // a transaction, so it must come outside one.
    return exec(db, "PRAGMA foreign_keys = ON");
}

std::expected<CoreStore, StoreError> open_private_store(OpenRequest request, const support::Clock& clock) {
    const Deadline deadline(clock, request.timeout);
    if (auto registered = cipher::register_cipher_vfs(); !registered) {
        return std::unexpected(cipher_failure(registered.error()));
    }

    auto guard = ps::acquire_bootstrap(request.database_path, request.timeout, clock);
    if (!guard) return std::unexpected(std::move(guard.error()));

    // A keyless open that may create would otherwise put a new, empty plaintext store next to an
    // encrypted one and hide the data in it.
    if (!request.fence && !request.key && request.create_allowed) {
        auto only_encrypted = sqlcipher::only_encrypted_store_exists(request.database_path);
        if (!only_encrypted) return std::unexpected(std::move(only_encrypted.error()));
        if (*only_encrypted) return std::unexpected(StoreError::database_decryption_failed());
    }

    std::optional<ps::PrivateFile> file;
    for (;;) {
        auto opened = request.create_allowed
                          ? ps::open_guarded_creating(request.database_path, deadline.remaining(), *guard, clock)
                          : ps::open_guarded_existing(request.database_path, deadline.remaining(), *guard, clock);
        if (opened) {
            file.emplace(std::move(*opened));
            break;
        }
        // The deadline is tested after the attempt, so even a timeout of zero gets one try. Errors
        // other than busy end the open at once.
        if (!is_sql_busy(opened.error()) || deadline.expired()) return std::unexpected(std::move(opened.error()));
        deadline.pause();
    }
    if (auto ok = ps::verify_gate_directory(*guard, file->directory_fd(), file->user()); !ok) {
        return std::unexpected(std::move(ok.error()));
    }

    std::optional<Connected> connected;
    for (;;) {
        // Each attempt builds a new connection from the start; nothing but the file and what was
        // committed carries over from a failed one.
        auto attempt = connect(request, *file, deadline);
        if (attempt) {
            connected.emplace(std::move(*attempt));
            break;
        }
        StoreError failure = std::move(attempt.error());
        if (ps::is_published_recovery(failure)) {
            if (auto joined = join_publication(request, *guard, file, deadline); !joined) {
                return std::unexpected(std::move(joined.error()));
            }
        } else if (!is_sql_busy(failure)) {
            return std::unexpected(std::move(failure));
        }
        // The failure of connect itself is returned on timeout, also when join_publication had
        // just succeeded but left no time to use it.
        if (deadline.expired()) return std::unexpected(std::move(failure));
        deadline.pause();
    }

    sqlite3* db = connected->connection.get();
    auto nonce = next_store_owner_nonce();
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    // Replaces the short cap of the open with the waiting time for normal use, now that no outer
    // loop retries statements.
    sql::set_busy_timeout(db, kHandleBusyTimeout);
    file->clear_verified();
    if (auto released = ps::release_bootstrap(*guard); !released) return std::unexpected(std::move(released.error()));
    // A fence holds no policy row: both flags are false.
    auto policy = request.fence ? std::expected<sqlcipher::SqlcipherPolicy, StoreError>(sqlcipher::SqlcipherPolicy{})
                                : sqlcipher::read_policy(db);
    if (!policy) return std::unexpected(std::move(policy.error()));

    // The connection, the file and the released guard all move into the CoreStore, so db must not
    // be used through this function's own objects afterwards.
    return CoreStore::file(std::move(connected->connection), request.database_path, std::move(*file), std::move(*guard),
                           *nonce, std::move(connected->journal_lineage_id), *policy, request.key.has_value());
}

std::expected<CoreStore, StoreError> open_store(const std::string& path, std::chrono::nanoseconds timeout,
                                                std::optional<audio_key::AudioSealingKey> key, bool create_allowed,
                                                std::optional<std::string> expected_instance) {
    OpenRequest request;
    request.database_path = path;
    request.timeout = timeout;
    request.key = std::move(key);
    request.create_allowed = create_allowed;
    request.expected_instance = std::move(expected_instance);
    return open_private_store(std::move(request));
}

std::expected<CoreStore, StoreError> open_store_without_key(const std::string& path, std::chrono::nanoseconds timeout) {
    return open_store(path, timeout, std::nullopt, true, std::nullopt);
}

// A keyless open succeeds on a retired file, because connect leaves its schema alone. This variant
// turns that case into database_retired, for callers that need a live store.
std::expected<CoreStore, StoreError> open_store_checked(const std::string& path) {
    auto store = open_store_without_key(path, kOpenTimeout);
    if (!store) return store;
    auto retired = sqlcipher::is_retired(store->db());
    if (!retired) return std::unexpected(std::move(retired.error()));
    if (*retired) return std::unexpected(StoreError::database_retired());
    return store;
}

}  // namespace norvalis::store
