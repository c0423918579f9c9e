/*
 * Takes a database back from an earlier form of schema version 14, provided that nothing shows it
 * was used. The checks run from the outside in: the directories beside the database, SQLite's
 * integrity check, the schema of the two authority tables, the stored rows, and last the hashes
 * that tie those rows to this store. A check that does not hold gives a migration drift error and
 * a failed read passes its own error on, both before anything is changed. Only then are the two
 * tables dropped and the version's migration row deleted.
 */
#include "accidental_v14.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <sqlite3.h>

#include "instance.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/cipher/cipher.hpp"
#include "norvalis/support/json.hpp"
#include "outbox_journal.hpp"
#include "rotation_authority.hpp"
#include "row_readers.hpp"
#include "sql.hpp"

namespace norvalis::store {

// The exact form the two tables and their index must have. Here it is run only on an in-memory
// database, whose schema rows are then compared with those of the real one. Spacing, letter case
// and double quotes outside string literals may differ, but a changed constraint, default or
// column order makes a database count as drifted. The probe below repeats the column counts, 12
// for the events table and 13 for the meta table, so the two texts must stay in step.
constinit const std::string_view ACCIDENTAL_V14_REFERENCE_SQL =
    R"sql(CREATE TABLE outbox_legacy_intent_authority_events (
    sequence TEXT NOT NULL CHECK(length(sequence) = 20),
    intent_id TEXT NOT NULL CHECK(length(intent_id) = 64),
    authority_state TEXT NOT NULL CHECK(authority_state IN ('reserved', 'mentioned', 'terminal_no_artifact')),
    reservation_json TEXT,
    reservation_sha256 TEXT CHECK(reservation_sha256 IS NULL OR length(reservation_sha256) = 64),
    command_sha256 TEXT NOT NULL CHECK(length(command_sha256) = 64),
    outcome_sha256 TEXT NOT NULL CHECK(length(outcome_sha256) = 64),
    receipt_sha256 TEXT NOT NULL CHECK(length(receipt_sha256) = 64),
    effective_scope_known INTEGER NOT NULL CHECK(effective_scope_known IN (0, 1)),
    effective_originating_scope TEXT CHECK(effective_originating_scope IS NULL OR length(effective_originating_scope) = 67),
    previous_event_sha256 TEXT NOT NULL CHECK(length(previous_event_sha256) = 64),
    event_sha256 TEXT NOT NULL UNIQUE CHECK(length(event_sha256) = 64),
    PRIMARY KEY (sequence, intent_id),
    UNIQUE (sequence),
    CHECK(
        (authority_state IN ('reserved', 'terminal_no_artifact')
            AND reservation_json IS NOT NULL
            AND length(reservation_json) BETWEEN 1 AND 32768
            AND reservation_sha256 IS NOT NULL)
        OR (authority_state = 'mentioned'
            AND reservation_json IS NULL
            AND reservation_sha256 IS NULL)
    ),
    CHECK(effective_scope_known = 1 OR effective_originating_scope IS NULL)
) STRICT;

CREATE INDEX outbox_legacy_intent_authority_intent_sequence
        ON outbox_legacy_intent_authority_events(intent_id, sequence DESC);

CREATE TABLE outbox_legacy_intent_authority_meta (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    store_instance_id TEXT NOT NULL CHECK(length(store_instance_id) = 32),
    store_lineage_id TEXT NOT NULL CHECK(length(store_lineage_id) = 64),
    projected_through_sequence TEXT NOT NULL CHECK(length(projected_through_sequence) = 20),
    cutoff_sequence TEXT CHECK(cutoff_sequence IS NULL OR length(cutoff_sequence) = 20),
    event_count INTEGER NOT NULL CHECK(event_count BETWEEN 0 AND 1024),
    history_complete INTEGER NOT NULL CHECK(history_complete IN (0, 1)),
    retirement_frozen INTEGER NOT NULL CHECK(retirement_frozen IN (0, 1)),
    event_chain_head_sha256 TEXT NOT NULL CHECK(length(event_chain_head_sha256) = 64),
    legacy_receipt_projection_cutoff_ordinal TEXT NOT NULL CHECK(length(legacy_receipt_projection_cutoff_ordinal) = 20),
    legacy_receipt_projection_cutoff_root_sha256 TEXT NOT NULL CHECK(length(legacy_receipt_projection_cutoff_root_sha256) = 64),
    v9_attestation_sha256 TEXT NOT NULL CHECK(length(v9_attestation_sha256) = 64),
    attestation_sha256 TEXT NOT NULL CHECK(length(attestation_sha256) = 64),
    CHECK(
        (retirement_frozen = 0 AND cutoff_sequence IS NULL)
        OR (retirement_frozen = 1 AND cutoff_sequence IS NOT NULL)
    )
) STRICT;
)sql";

namespace {

// Used for the precondition and for the drift errors. The closing DELETE spells out its own 14, so
// the two have to agree.
constexpr std::int64_t kVersion = 14;

// Builds the refusals of the repair: the database could be examined but is not in the expected
// state. Errors from SQLite or from the row readers are passed on as they are, so a caller can
// tell the two cases apart.
StoreError drift(std::string_view reason) { return StoreError::migration_drift(kVersion, std::string(reason)); }

// One reason covers every negative answer of artifacts_are_pristine, because that function does
// not tell a missing directory from an unreadable or a non-empty one.
constexpr std::string_view kArtifactsReason = "accidental v14 has retained or unreadable artifacts";

// One SELECT: true when the store holds anything beyond what a pristine
// store at the earlier version 14 holds.
constexpr std::string_view kDurableStateProbeSql = R"sql(SELECT
    EXISTS(SELECT 1 FROM lifecycle_snapshots)
    OR EXISTS(SELECT 1 FROM outbox_snapshot)
    OR EXISTS(SELECT 1 FROM transcript_rows)
    OR EXISTS(SELECT 1 FROM active_capture_lease)
    OR EXISTS(SELECT 1 FROM active_capture_lease_provenance)
    OR EXISTS(SELECT 1 FROM atomic_start_commits)
    OR EXISTS(SELECT 1 FROM durable_host_effects)
    OR EXISTS(SELECT 1 FROM atomic_stop_commits)
    OR EXISTS(SELECT 1 FROM atomic_audio_binding_claims)
    OR EXISTS(SELECT 1 FROM atomic_bound_audio_stop_links)
    OR EXISTS(SELECT 1 FROM abandoned_bound_audio_recoveries)
    OR EXISTS(SELECT 1 FROM abandoned_bound_audio_recovery_scope_proofs)
    OR EXISTS(SELECT 1 FROM outbox_command_receipts)
    OR EXISTS(SELECT 1 FROM outbox_receipt_projections)
    OR EXISTS(SELECT 1 FROM outbox_legacy_intent_authority_events)
    OR EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'view')
    OR EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name NOT IN (
        'core_schema_migrations', 'lifecycle_snapshots', 'outbox_snapshot', 'transcript_rows',
        'active_capture_lease', 'atomic_start_commits', 'durable_host_effects', 'atomic_stop_commits',
        'atomic_audio_binding_claims', 'atomic_bound_audio_stop_links', 'abandoned_bound_audio_recoveries',
        'core_store_instance', 'outbox_command_journal_meta', 'outbox_command_receipts',
        'abandoned_bound_audio_recovery_scope_proofs', 'outbox_materialized_attestation',
        'active_capture_lease_provenance', 'outbox_receipt_projections', 'outbox_receipt_projection_meta',
        'outbox_legacy_intent_authority_events', 'outbox_legacy_intent_authority_meta',
        'sqlite_sequence', 'sqlite_stat1', 'sqlite_stat4'))
    OR EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND tbl_name IN (
        'outbox_legacy_intent_authority_events', 'outbox_legacy_intent_authority_meta'))
    OR NOT EXISTS(SELECT 1 FROM sqlite_schema
        WHERE type = 'index' AND name = 'outbox_legacy_intent_authority_intent_sequence')
    OR EXISTS(SELECT 1 FROM pragma_table_info('outbox_legacy_intent_authority_meta') WHERE name IN (
        'marker_predecessor_high_water', 'marker_predecessor_count', 'marker_predecessor_chain_head_sha256'))
    OR (SELECT COUNT(*) FROM pragma_table_info('outbox_legacy_intent_authority_events')) <> 12
    OR (SELECT COUNT(*) FROM pragma_table_info('outbox_legacy_intent_authority_meta')) <> 13
    OR NOT EXISTS(SELECT 1 FROM outbox_command_journal_meta WHERE singleton = 1
        AND sealed = 1 AND current_epoch = '00000000000000000001' AND legacy_protocol_retired = 0
        AND materialized_present = 0 AND retained_count = 0 AND retirement_source_retained_count = 0
        AND rotation_source_retained_count = 0
        AND compacted_through_sequence = '00000000000000000000' AND last_sequence = '00000000000000000000'
        AND retirement_source_epoch = '00000000000000000000'
        AND retirement_source_head_sequence = '00000000000000000000'
        AND retirement_source_materialized_revision = '00000000000000000000'
        AND rotation_source_epoch = '00000000000000000000'
        AND rotation_source_head_sequence = '00000000000000000000'
        AND materialized_revision = '00000000000000000000'
        AND compacted_receipt_sha256 = '0000000000000000000000000000000000000000000000000000000000000000'
        AND journal_head_sha256 = '0000000000000000000000000000000000000000000000000000000000000000'
        AND materialized_sha256 = '0000000000000000000000000000000000000000000000000000000000000000')
    OR NOT EXISTS(SELECT 1 FROM outbox_materialized_attestation WHERE singleton = 1
        AND materialized_present = 0 AND materialized_revision = '00000000000000000000'
        AND materialized_sha256 = '0000000000000000000000000000000000000000000000000000000000000000'
        AND journal_head_sha256 = '0000000000000000000000000000000000000000000000000000000000000000')
    OR NOT EXISTS(SELECT 1 FROM outbox_receipt_projection_meta WHERE singleton = 1
        AND projection_high_water = '00000000000000000000' AND completion_high_water = '00000000000000000000'
        AND receipt_count = 0 AND known_completion_count = 0
        AND row_chain_head_sha256 = '0000000000000000000000000000000000000000000000000000000000000000'
        AND materialized_revision = '00000000000000000000'
        AND materialized_sha256 = '0000000000000000000000000000000000000000000000000000000000000000')
    OR NOT EXISTS(SELECT 1 FROM outbox_legacy_intent_authority_meta WHERE singleton = 1
        AND projected_through_sequence = '00000000000000000000' AND cutoff_sequence IS NULL
        AND event_count = 0 AND history_complete = 1 AND retirement_frozen = 0
        AND event_chain_head_sha256 = '0000000000000000000000000000000000000000000000000000000000000000'
        AND legacy_receipt_projection_cutoff_ordinal = '00000000000000000000'
        AND legacy_receipt_projection_cutoff_root_sha256 = '0000000000000000000000000000000000000000000000000000000000000000')
)sql";

// Lets a unique_ptr own a descriptor by way of a heap-allocated int, so both the descriptor and
// the int are released here. A negative value is skipped, since it stands for no open descriptor.
struct FdCloser {
    void operator()(int* fd) const noexcept {
        if (fd != nullptr && *fd >= 0) ::close(*fd);
        delete fd;
    }
};

// closedir also closes the descriptor that was given to fdopendir, so that descriptor must not be
// closed a second time once the stream exists.
struct DirCloser {
    void operator()(DIR* dir) const noexcept {
        if (dir != nullptr) ::closedir(dir);
    }
};

// The names in the directory `name` under `parent_fd` (not followed when it
// is a link), or nothing when it cannot be opened or listed.
std::optional<std::vector<std::string>> list_directory(int parent_fd, const char* name, int* out_fd) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // fdopendir takes its descriptor over and closedir closes it, so the stream gets a duplicate
    // and `fd` survives for the caller. The two share one read position: after the loop `fd`
    // stands at the end of the directory. That does not matter for openat and fstatat, but listing
    // through it again would need a rewind.
    const int listing_fd = ::dup(fd);
    if (listing_fd < 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing_fd));
    // Without a stream nothing has taken the duplicate over, so both descriptors are still closed
    // by hand here.
    if (!dir) {
        ::close(listing_fd);
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call because a value left by earlier work would make a normal
        // end look like a failure.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            // A listing that breaks off is dropped whole. Returned as it stands, a directory that
            // failed on its first read would look empty and pass the callers' emptiness tests.
            if (errno != 0) {
                ::close(fd);
                return std::nullopt;
            }
            break;
        }
        const std::string_view entry_name(entry->d_name);
        if (entry_name == "." || entry_name == "..") continue;
        names.emplace_back(entry_name);
    }
    // On success the open descriptor passes to a caller that asked for it, who must close it. On
    // the failure paths it is closed here and `*out_fd` keeps its old value.
    if (out_fd != nullptr) {
        *out_fd = fd;
    } else {
        ::close(fd);
    }
    return names;
}

// A missing entry, a failed lookup and a symbolic link all give false, even when the link leads to
// a directory, because the entry itself is examined and not its target.
bool is_plain_directory(int parent_fd, const char* name) {
    struct stat st {};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(st.st_mode);
}

// Whether the application data root beside the database holds nothing that
// a used store would have left.
bool artifacts_are_pristine(std::string_view database_path) {
    const std::filesystem::path path{std::string(database_path)};
    const std::filesystem::path core = path.parent_path();
    // The layout is recognised by its directory name: "/data/Core/a.db" gives the root "/data",
    // while "/data/a.db" is refused. A bare file name or ":memory:" has no parent path and is
    // refused too.
    if (core.empty() || core.filename() != "Core") return false;
    std::filesystem::path root = core.parent_path();
    // A relative path such as "Core/a.db" leaves an empty root, which open would reject, so the
    // current directory is named instead.
    if (root.empty()) root = ".";
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return false;
    // The checks below go through this descriptor with relative names, so they all look into the
    // same directory even if its path is renamed meanwhile.
    std::unique_ptr<int, FdCloser> root_guard(new int(root_fd));

    // Both directories must exist and be empty. A missing one counts against the store just as a
    // leftover file does.
    for (const char* name : {"NativeCaptureScratch", "Recordings"}) {
        if (!is_plain_directory(root_fd, name)) return false;
        auto entries = list_directory(root_fd, name, nullptr);
        if (!entries || !entries->empty()) return false;
    }

    if (!is_plain_directory(root_fd, "UploadOutbox")) return false;
    int outbox_fd = -1;
    auto outbox_entries = list_directory(root_fd, "UploadOutbox", &outbox_fd);
    if (!outbox_entries) return false;
    // The guard takes the descriptor only after the listing succeeded; before that `outbox_fd` is
    // still -1 and there is nothing to close.
    std::unique_ptr<int, FdCloser> outbox_guard(new int(outbox_fd));
    // These are the permitted names, not required ones: an empty UploadOutbox passes, and so does
    // one with only an empty "pending". A file inside "pending", or any other entry beside it,
    // makes the answer false.
    static constexpr std::array<std::string_view, 4> kAllowed = {"pending", "receipts", "stream-result-wakes",
                                                                 "stream-archive-receipts"};
    for (const std::string& entry : *outbox_entries) {
        if (!support::is_valid_utf8(entry)) return false;
        if (std::find(kAllowed.begin(), kAllowed.end(), entry) == kAllowed.end()) return false;
        if (!is_plain_directory(outbox_fd, entry.c_str())) return false;
        auto inner = list_directory(outbox_fd, entry.c_str(), nullptr);
        if (!inner || !inner->empty()) return false;
    }
    return true;
}

}  // namespace

// Reduces schema text to a form in which only meaningful differences remain. For example, CREATE
// TABLE "A" (x CHECK(x = 'It''s')) becomes createtablea(xcheck(x='It''s')). The result serves
// comparison only and is no longer valid SQL.
std::string canonical_sql_text(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    bool in_literal = false;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (!in_literal) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"') continue;
            // Only ASCII letters are folded, and only outside literals, so 'Reserved' and
            // 'reserved' in a CHECK remain different values.
            if (c >= 'A' && c <= 'Z') {
                out += static_cast<char>(c - 'A' + 'a');
            } else {
                out += c;
                if (c == '\'') in_literal = true;
            }
        } else {
            out += c;
            if (c == '\'') {
                // A doubled quote is an escaped quote inside the literal. Both characters are
                // copied and the second is skipped; otherwise the literal would seem to end there
                // and the rest of its text would lose its spaces and capitals.
                if (i + 1 < sql.size() && sql[i + 1] == '\'') {
                    out += '\'';
                    ++i;
                } else {
                    in_literal = false;
                }
            }
        }
    }
    return out;
}

// Selecting by tbl_name brings in the indexes and triggers on the two tables as well, so an added
// one shows up as a difference. The fixed order lets two results be compared row by row. Indexes
// that SQLite makes for PRIMARY KEY and UNIQUE constraints have a NULL sql, which COALESCE turns
// into empty text so that it can be read as a string.
std::expected<std::vector<SchemaObjectRow>, StoreError> read_legacy_authority_schema(sqlite3* db) {
    return sql::query_all(db,
                          "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_schema"
                          " WHERE tbl_name IN ('outbox_legacy_intent_authority_events',"
                          " 'outbox_legacy_intent_authority_meta') ORDER BY type, name",
                          {}, [](const sql::Row& row) -> std::expected<SchemaObjectRow, SqlError> {
                              SchemaObjectRow object;
                              auto read = sql::Columns(row)
                                              .text(0, object.type)
                                              .text(1, object.name)
                                              .text(2, object.tbl_name)
                                              .text(3, object.sql)
                                              .result();
                              if (!read) return std::unexpected(std::move(read.error()));
                              object.sql = canonical_sql_text(object.sql);
                              return object;
                          });
}

// The order of the checks matters, since later ones rely on what earlier ones established. No
// transaction is begun in this function.
std::expected<void, StoreError> repair_accidental_v14(sqlite3* db, std::string_view database_path,
                                                      std::int64_t last_applied_version) {
    // With version 15 applied, later migrations may already build on these tables, and with 13
    // there is nothing to take back, so both are refused.
    if (last_applied_version != kVersion)
        return std::unexpected(drift("accidental v14 is not the latest applied migration"));

    if (!artifacts_are_pristine(database_path)) return std::unexpected(drift(kArtifactsReason));

    {
        // Only a readable first line that says "ok" passes.
        std::optional<std::string> first;
        auto checked = sql::read_first_row(db, "PRAGMA quick_check", {}, [&](const sql::Row& row) {
            // An unreadable value is not reported as an error; `first` stays empty, which differs
            // from "ok" and so ends in the refusal below.
            if (auto text = row.text(0)) first = std::move(*text);
            return std::expected<void, SqlError>{};
        });
        if (!checked) return std::unexpected(std::move(checked.error()));
        if (first != "ok") return std::unexpected(drift("accidental v14 failed integrity check"));
    }

    {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // The handle is wrapped before the result code is examined, because sqlite3_open_v2 can
        // hand back a handle even when it fails. It is null only when SQLite could not allocate
        // one, and then the error is made from the code alone.
        cipher::Connection reference(raw);
        if (rc != SQLITE_OK) {
            return std::unexpected(
                StoreError::sql(raw != nullptr ? SqlError::from_connection(raw, rc) : SqlError::failure(rc)));
        }
        if (auto built = sql::exec(reference.get(), ACCIDENTAL_V14_REFERENCE_SQL); !built) return built;
        auto expected = read_legacy_authority_schema(reference.get());
        if (!expected) return std::unexpected(std::move(expected.error()));
        auto found = read_legacy_authority_schema(db);
        if (!found) return std::unexpected(std::move(found.error()));
        // This comes before the probe, which names both tables and their columns. If a table were
        // missing, the probe would fail with an SQL error, whereas here its absent rows give a
        // clear drift reason.
        if (*expected != *found) return std::unexpected(drift("accidental v14 authority schema changed"));
    }

    // The probe is true for a row in any of the listed data tables, for a view or an unknown
    // table, and also when a meta row is missing or has left its starting values. A sequence
    // advanced by one is therefore enough to refuse, even if no receipt remains.
    auto durable = sql::query_bool(db, kDurableStateProbeSql);
    if (!durable) return std::unexpected(std::move(durable.error()));
    if (*durable) return std::unexpected(drift("accidental v14 contains durable state"));

    {
        auto identity = read_legacy_authority_meta_identity_row(db);
        if (!identity) return std::unexpected(std::move(identity.error()));
        auto instance = read_store_instance_id(db);
        if (!instance) return std::unexpected(std::move(instance.error()));
        auto journal = read_outbox_journal_meta(db);
        if (!journal) return std::unexpected(std::move(journal.error()));
        auto stored = read_materialized_attestation_hash(db);
        if (!stored) return std::unexpected(std::move(stored.error()));
        // The attestation is computed again from the journal row and the instance id, so a stored
        // hash that was merely copied along with rows of another store does not match.
        const std::string recomputed = materialized_attestation_hash(*journal, *instance);
        // The inputs and their order are part of the hash. The fixed ones line up with the meta
        // columns from projected_through_sequence onwards, with "none" for the absent cutoff, "1"
        // for history_complete and "0" for retirement_frozen, as the probe has just required.
        // Changing one of them would make genuine stores fail.
        const std::string expected =
            domain_sha256_hex("legacy-outbox-journal-authority-attestation-v1",
                              {*instance, journal->store_lineage_id, kZeroKey, "none", kZeroKey, "1", "0", kZeroDigest,
                               kZeroKey, kZeroDigest, *stored});
        // The stored attestation must agree both with the copy in the authority row and with the
        // recomputed value. Comparing the two stored copies alone would miss a journal row that
        // changed after they were written.
        const bool attested = identity->store_instance_id == *instance &&
                              identity->store_lineage_id == journal->store_lineage_id &&
                              identity->v9_attestation_sha256 == *stored && *stored == recomputed &&
                              identity->attestation_sha256 == expected;
        if (!attested) return std::unexpected(drift("accidental v14 authority attestation changed"));
    }

    // Dropping the events table removes its indexes too, so they need no statement of their own.
    // No recorded events are lost, because the probe found that table empty. With row 14 gone, the
    // database no longer records this version as applied.
    return sql::exec(db,
                     "DROP TABLE outbox_legacy_intent_authority_meta;"
                     "DROP TABLE outbox_legacy_intent_authority_events;"
                     "DELETE FROM core_schema_migrations WHERE version = 14;");
}

}  // namespace norvalis::store
