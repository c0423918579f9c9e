/*
 * Loads a hash-chained ledger of calendar decisions from SQLite, checks that it is consistent, and
 * turns its decided rows into a list of suppressed claim aliases. Loading decodes the authority
 * rows and the single meta row and leaves most rules about their content to verification.
 * Verification compares the meta row with the store's current materialization, checks the
 * authority rows against their alias rows, folds the row hashes into a state root and recomputes
 * the attestation over it. Planning runs the same steps inside one transaction and calls the
 * planner last, so it never receives aliases from a ledger that failed a check.
 */
#include "calendar_authority.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "instance.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/store/calendar_plan.hpp"
#include "norvalis/support/hex.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/json_decode.hpp"
#include "outbox_journal.hpp"
#include "rotation_authority.hpp"
#include "sql.hpp"
#include "u64_key.hpp"

namespace norvalis::store::calendar {

// Hashes the aliases in the order given and does not sort them, so the same set in another order
// yields another id. verify_aliases recomputes this value and requires it to equal the row's
// authority_id, which means a change to the label or the field order would invalidate stored rows.
std::optional<std::string> record_decision_id(std::span<const std::string> origin_aliases) {
    if (origin_aliases.empty() || origin_aliases.size() > calendar_authority::kMaxAliasesPerList) return std::nullopt;
    // Both containers hold views into origin_aliases, so no alias text is copied; the views stay
    // valid because the span outlives the call.
    std::set<std::string_view> seen;
    std::vector<std::string_view> fields;
    fields.reserve(origin_aliases.size());
    for (const std::string& alias : origin_aliases) {
        if (!support::is_lower_hex(alias, 64)) return std::nullopt;
        if (!seen.insert(alias).second) return std::nullopt;
        fields.emplace_back(alias);
    }
    return store::domain_sha256_hex("calendar-record-decision-v1", std::span<const std::string_view>(fields));
}

}  // namespace norvalis::store::calendar

namespace norvalis::store::calendar_authority {

namespace {

using store::SqlError;
namespace sql = store::sql;

constexpr std::string_view kKind = "calendar action authority";

// The limit is one more than kMaxAuthorities, so load_authorities can tell a full ledger of 1024
// rows from one that is too large. The ordering matters as well: verify_aliases chains row hashes
// in this sequence, and another order would give another state root.
constexpr std::string_view kRowsSql =
    "SELECT authority_id, state, start_time_ms, expires_at_ms, created_at_ms,\n"
    "                transitioned_at_ms, origin_aliases_json, claim_aliases_json, row_sha256\n"
    "         FROM calendar_action_authorities ORDER BY authority_id ASC LIMIT 1025";
// Ordering by ordinal within an authority lets verify_aliases compare the nth alias row with the
// nth claim alias without sorting. The limit again leaves room for one row past kMaxAliasRows, so
// an overflow is detected and not silently cut off.
constexpr std::string_view kAliasesSql =
    "SELECT authority_id, ordinal, claim_alias\n"
    "         FROM calendar_action_authority_aliases ORDER BY authority_id ASC, ordinal ASC\n"
    "         LIMIT 1025";
constexpr std::string_view kMetaSql =
    "SELECT store_instance_id, store_lineage_id,\n"
    "                    materialized_revision, materialized_sha256, v9_attestation_sha256,\n"
    "                    authority_count, alias_count, state_root_sha256, attestation_sha256\n"
    "             FROM calendar_action_authority_meta WHERE singleton = 1";

StoreError corrupt(std::string_view reason) {
    return StoreError::corrupt_state(std::string(kKind), std::string(reason));
}

// Writes a JSON array with no whitespace, so an empty list gives [] and entries are separated by a
// bare comma. Both the canonical-text check in decode_row and the bytes hashed by row_hash depend
// on this exact form.
std::string compact_list(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ',';
        support::append_json_string(out, list[i]);
    }
    out += ']';
    return out;
}

std::expected<std::vector<std::string>, SqlError> decode_alias_list(std::string_view text, int column) {
    auto list = support::decode_json<std::vector<std::string>>(text);
    if (!list) {
        return std::unexpected(
            SqlError::conversion(column, "TEXT", StoreError::json(support::JsonError{list.error().message})));
    }
    return std::move(*list);
}

// Turns one result row into a struct, relying on the column order of kRowsSql. It fails on
// unreadable columns, unknown states and undecodable JSON, while rules such as time order or list
// order are left to verify_aliases.
std::expected<CalendarActionAuthorityRow, SqlError> decode_row(const sql::Row& r) {
    CalendarActionAuthorityRow row;
    std::string state;
    if (auto read = sql::Columns(r).text(0, row.authority_id).text(1, state).result(); !read) {
        return std::unexpected(std::move(read.error()));
    }
    if (state == "pending") {
        row.state = AuthorityState::Pending;
    } else if (state == "committed") {
        row.state = AuthorityState::Committed;
    } else if (state == "vetoed") {
        row.state = AuthorityState::Vetoed;
    } else {
        return std::unexpected(SqlError::conversion(1, "TEXT", corrupt("row contains an unknown state")));
    }
    if (auto read = sql::Columns(r)
                        .integer(2, row.start_time_ms)
                        .integer(3, row.expires_at_ms)
                        .integer(4, row.created_at_ms)
                        .result();
        !read) {
        return std::unexpected(std::move(read.error()));
    }
    // A NULL transition time stays an empty optional. row_fields_canonical accepts that for
    // pending rows only, and row_hash encodes it as the word none.
    if (!r.is_null(5)) {
        auto transitioned = r.integer(5);
        if (!transitioned) return std::unexpected(std::move(transitioned.error()));
        row.transitioned_at_ms = *transitioned;
    }
    for (int column : {6, 7}) {
        auto text = r.text(column);
        if (!text) return std::unexpected(std::move(text.error()));
        auto list = decode_alias_list(*text, column);
        if (!list) return std::unexpected(std::move(list.error()));
        // Re-encoding the decoded list and comparing it with the stored text reveals differences
        // that decoding hides. A stored list with a space after its comma decodes to the same
        // aliases but gets false here. The flag does not fail the load; row_fields_canonical
        // rejects the row later.
        const bool canonical = compact_list(*list) == *text;
        if (column == 6) {
            row.origin_aliases = std::move(*list);
            row.origin_list_canonical = canonical;
        } else {
            row.claim_aliases = std::move(*list);
            row.claim_list_canonical = canonical;
        }
    }
    if (auto read = sql::Columns(r).text(8, row.row_sha256).result(); !read)
        return std::unexpected(std::move(read.error()));
    return row;
}

// Accepts 1 to 1024 aliases of 64 lowercase hex digits in strictly ascending order. The strict
// comparison also excludes duplicates, because equal neighbours fail it, and the sorted result is
// what lets verify_aliases use a binary search.
bool canonical_alias_list(const std::vector<std::string>& list) {
    if (list.empty() || list.size() > kMaxAliasesPerList) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!support::is_lower_hex(list[i], 64)) return false;
        if (i != 0 && !(list[i - 1] < list[i])) return false;
    }
    return true;
}

bool row_fields_canonical(const CalendarActionAuthorityRow& row) {
    if (!row.origin_list_canonical || !row.claim_list_canonical) return false;
    // An expiry equal to the start time is allowed, and so is a creation time of zero, but a start
    // time must be at least 1.
    if (row.start_time_ms < 1 || row.expires_at_ms < row.start_time_ms || row.created_at_ms < 0) return false;
    // Ties the transition time to the state in both directions: a pending row must not have one,
    // and a committed or vetoed row must.
    if (row.transitioned_at_ms.has_value() != (row.state != AuthorityState::Pending)) return false;
    if (row.transitioned_at_ms && *row.transitioned_at_ms < row.created_at_ms) return false;
    return true;
}

// Steps 2 to 5 of the verification, over rows and meta already loaded.
std::expected<void, StoreError> verify_loaded(sqlite3* db, std::span<const CalendarActionAuthorityRow> rows,
                                              const CalendarActionAuthorityMeta& meta) {
    auto binding = read_current_binding(db);
    if (!binding) return std::unexpected(std::move(binding.error()));
    const MaterializationBinding expected{meta.store_instance_id, meta.store_lineage_id, meta.materialized_revision,
                                          meta.materialized_sha256, meta.v9_attestation_sha256};
    // The meta row must name the same instance, lineage, revision and digests as the store has
    // now. If the materialization moves on without the meta row being rewritten, the ledger is
    // reported as corrupt even though its own hashes still agree.
    if (!(expected == *binding))
        return std::unexpected(corrupt("attestation does not bind the current store materialization"));
    auto aliases = verify_aliases(db, rows);
    if (!aliases) return std::unexpected(std::move(aliases.error()));
    // The counts and the state root are compared with values recomputed from the tables before the
    // attestation is tested. The attestation can therefore be built from the meta counts, which by
    // then are known to equal the real ones.
    const bool matches = meta.authority_count == rows.size() && meta.alias_count == aliases->alias_count &&
                         meta.state_root_sha256 == aliases->state_root_sha256 &&
                         meta.attestation_sha256 == meta_attestation(*binding, meta.authority_count, meta.alias_count,
                                                                     aliases->state_root_sha256);
    if (!matches) return std::unexpected(corrupt("meta attestation mismatched"));
    return {};
}

}  // namespace

// These words are part of the input to row_hash and must match the ones decode_row accepts.
// Changing a spelling here would make stored row hashes fail verification.
std::string_view authority_state_text(AuthorityState state) noexcept {
    switch (state) {
        case AuthorityState::Pending: return "pending";
        case AuthorityState::Committed: return "committed";
        case AuthorityState::Vetoed: return "vetoed";
    }
    return "pending";
}

// Covers the stored columns except row_sha256 itself; the two canonical flags are left out too,
// since they describe the stored text and are checked separately. The lists are hashed in their
// re-encoded compact form, not as the text read from the table.
std::string row_hash(const CalendarActionAuthorityRow& row) {
    const std::string start = std::to_string(row.start_time_ms);
    const std::string expires = std::to_string(row.expires_at_ms);
    const std::string created = std::to_string(row.created_at_ms);
    const std::string transitioned = row.transitioned_at_ms ? std::to_string(*row.transitioned_at_ms) : "none";
    const std::string origin = compact_list(row.origin_aliases);
    const std::string claim = compact_list(row.claim_aliases);
    return store::domain_sha256_hex(
        "calendar-action-authority-row-v1",
        {row.authority_id, authority_state_text(row.state), start, expires, created, transitioned, origin, claim});
}

// Each head depends on the head before it, so the final value fixes the content, number and order
// of the rows. For two rows it is step(step(zero digest, first hash), second hash).
std::string chain_step(std::string_view previous_head, std::string_view row_sha256) {
    return store::domain_sha256_hex("calendar-action-authority-chain-v1", {previous_head, row_sha256});
}

std::string meta_attestation(const MaterializationBinding& binding, std::uint64_t authority_count,
                             std::uint64_t alias_count, std::string_view state_root) {
    // The revision goes through format_u64_key, the counterpart of the parser used in
    // load_authority_meta, while the two counts are plain decimal. Mixing up the two encodings
    // would change the digest.
    const std::string revision = store::format_u64_key(binding.materialized_revision);
    const std::string authorities = std::to_string(authority_count);
    const std::string aliases = std::to_string(alias_count);
    return store::domain_sha256_hex(
        "calendar-action-authority-meta-v2",
        {binding.store_instance_id, binding.store_lineage_id, revision, binding.materialized_sha256,
         binding.v9_attestation_sha256, authorities, aliases, state_root});
}

// Binds only the instance id, the counts and the state root, under a label of its own, so its
// digest does not stand in for one from meta_attestation.
std::string meta_attestation_v1(std::string_view store_instance_id, std::uint64_t authority_count,
                                std::uint64_t alias_count, std::string_view state_root) {
    const std::string authorities = std::to_string(authority_count);
    const std::string aliases = std::to_string(alias_count);
    return store::domain_sha256_hex("calendar-action-authority-meta-v1",
                                    {store_instance_id, authorities, aliases, state_root});
}

std::expected<std::vector<CalendarActionAuthorityRow>, StoreError> load_authorities(sqlite3* db) {
    auto rows = sql::query_all(db, kRowsSql, {}, decode_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Only reachable with 1025 rows, the most the query returns; exactly 1024 rows are accepted.
    if (rows->size() > kMaxAuthorities) return std::unexpected(corrupt("authority row count exceeds its bound"));
    return std::move(*rows);
}

std::expected<CalendarActionAuthorityMeta, StoreError> load_authority_meta(sqlite3* db) {
    // The revision is stored as text and is kept outside the row callback, because the callback
    // reports SqlError while parse_u64_key produces a store error. It is parsed once the query has
    // succeeded.
    std::string revision;
    auto meta = sql::query_one(db, kMetaSql, {},
                               [&](const sql::Row& row) -> std::expected<CalendarActionAuthorityMeta, SqlError> {
                                   CalendarActionAuthorityMeta m;
                                   auto read = sql::Columns(row)
                                                   .text(0, m.store_instance_id)
                                                   .text(1, m.store_lineage_id)
                                                   .text(2, revision)
                                                   .text(3, m.materialized_sha256)
                                                   .text(4, m.v9_attestation_sha256)
                                                   .non_negative_integer(5, m.authority_count)
                                                   .non_negative_integer(6, m.alias_count)
                                                   .text(7, m.state_root_sha256)
                                                   .text(8, m.attestation_sha256)
                                                   .result();
                                   if (!read) return std::unexpected(std::move(read.error()));
                                   return m;
                               });
    if (!meta) return std::unexpected(std::move(meta.error()));
    auto parsed = store::parse_u64_key("calendar authority materialized revision", revision);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    meta->materialized_revision = *parsed;
    return std::move(*meta);
}

std::expected<MaterializationBinding, StoreError> read_current_binding(sqlite3* db) {
    auto instance = store::read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    auto journal = store::read_outbox_journal_meta(db);
    if (!journal) return std::unexpected(std::move(journal.error()));
    // The journal's own fields are checked against the materialized attestation before they go
    // into the binding, so a journal that fails this check cannot serve as the reference for the
    // ledger.
    if (auto attested = store::verify_materialized_attestation(db, *journal); !attested) {
        return std::unexpected(std::move(attested.error()));
    }
    auto v9 = store::read_materialized_attestation_hash(db);
    if (!v9) return std::unexpected(std::move(v9.error()));
    return MaterializationBinding{std::move(*instance), journal->store_lineage_id, journal->materialized_revision,
                                  journal->materialized_sha256, std::move(*v9)};
}

// Groups the alias rows by authority, then walks the authority rows in the order given, checking
// each one and extending the hash chain. The caller must pass rows in authority id order, as
// load_authorities returns them. An empty ledger yields a count of zero and the zero digest as its
// state root.
std::expected<AliasCheck, StoreError> verify_aliases(sqlite3* db, std::span<const CalendarActionAuthorityRow> rows) {
    struct AliasRow {
        std::uint64_t ordinal;
        std::string claim_alias;
    };
    std::map<std::string, std::vector<AliasRow>> groups;
    std::uint64_t alias_rows = 0;
    auto read = sql::read_each_row(db, kAliasesSql, {}, [&](const sql::Row& row) -> std::expected<void, SqlError> {
        std::string authority;
        AliasRow alias{};
        auto columns = sql::Columns(row)
                           .text(0, authority)
                           .non_negative_integer(1, alias.ordinal)
                           .text(2, alias.claim_alias)
                           .result();
        if (!columns) return columns;
        groups[std::move(authority)].push_back(std::move(alias));
        ++alias_rows;
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // The bound applies to the whole ledger, not to one authority. Since every row needs at least
    // one claim alias, 1024 authorities fit only if each claims exactly one.
    if (alias_rows > kMaxAliasRows) return std::unexpected(corrupt("alias row count exceeds its bound"));

    std::string head(store::kZeroDigest);
    for (const CalendarActionAuthorityRow& row : rows) {
        if (!canonical_alias_list(row.origin_aliases) || !canonical_alias_list(row.claim_aliases)) {
            return std::unexpected(corrupt("alias list is not canonical"));
        }
        auto decision = calendar::record_decision_id(row.origin_aliases);
        if (!decision) return std::unexpected(StoreError::invalid_calendar_authority_request());
        if (*decision != row.authority_id) return std::unexpected(corrupt("row fields are not canonical"));
        // Every origin alias must also be claimed, though a row may claim more. The binary search
        // relies on the ascending order that canonical_alias_list has just confirmed.
        for (const std::string& origin : row.origin_aliases) {
            if (!std::binary_search(row.claim_aliases.begin(), row.claim_aliases.end(), origin)) {
                return std::unexpected(corrupt("row fields are not canonical"));
            }
        }
        if (!row_fields_canonical(row)) return std::unexpected(corrupt("row fields are not canonical"));

        std::vector<AliasRow> group;
        // Taking the group out of the map marks it as used, so whatever is left after the loop
        // belongs to no authority row. A row without alias rows keeps an empty group, which then
        // fails the size comparison because its claim list cannot be empty.
        if (auto found = groups.find(row.authority_id); found != groups.end()) {
            group = std::move(found->second);
            groups.erase(found);
        }
        for (std::size_t i = 0; i < group.size(); ++i) {
            // Ordinals count from 1 without gaps. Stored ordinals 1, 2, 3 pass, while 1, 3 fail at
            // the second entry, where 2 is expected.
            if (group[i].ordinal != i + 1) return std::unexpected(corrupt("alias ordinals are not contiguous"));
        }
        bool projection_matches = group.size() == row.claim_aliases.size();
        for (std::size_t i = 0; projection_matches && i < group.size(); ++i) {
            projection_matches = group[i].claim_alias == row.claim_aliases[i];
        }
        if (!projection_matches || row_hash(row) != row.row_sha256) {
            return std::unexpected(corrupt("row hash or alias projection mismatched"));
        }
        // The chain advances only after the stored hash has been matched against the recomputed
        // one, so the head is built from confirmed row hashes.
        head = chain_step(head, row.row_sha256);
    }
    if (!groups.empty()) return std::unexpected(corrupt("orphan alias rows exist"));
    return AliasCheck{alias_rows, std::move(head)};
}

std::expected<void, StoreError> verify_calendar_authority(sqlite3* db) {
    auto rows = load_authorities(db);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto meta = load_authority_meta(db);
    if (!meta) return std::unexpected(std::move(meta.error()));
    return verify_loaded(db, *rows, *meta);
}

std::vector<std::string> suppressed_claim_aliases(std::span<const CalendarActionAuthorityRow> rows,
                                                  std::int64_t now_ms) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The subtraction is clamped at the smallest 64-bit value because signed overflow is
    // undefined. With now_ms at 3000000000 the threshold is 408000000: a decided row expiring at
    // exactly 408000000 still suppresses, and one expiring at 407999999 does not.
    const std::int64_t threshold = now_ms < kMin + kSuppressionWindowMs ? kMin : now_ms - kSuppressionWindowMs;
    std::set<std::string> suppressed;
    for (const CalendarActionAuthorityRow& row : rows) {
        if (row.expires_at_ms < threshold || row.state == AuthorityState::Pending) continue;
        suppressed.insert(row.claim_aliases.begin(), row.claim_aliases.end());
    }
    return {suppressed.begin(), suppressed.end()};
}

}  // namespace norvalis::store::calendar_authority

namespace norvalis::store {

std::expected<void, StoreError> calendar_plan_with_authority(sqlite3* db, std::int64_t now_ms,
                                                             const CalendarAuthorityPlanner& planner) {
    // The transaction lets the rows, the meta row, the binding and the alias rows be read from one
    // snapshot; otherwise a write in between could make a sound ledger look mismatched. The
    // planner runs inside it too, so a slow planner keeps the transaction open.
    return sql::in_transaction(db, sql::Begin::Deferred, [&]() -> std::expected<void, StoreError> {
        auto rows = calendar_authority::load_authorities(db);
        if (!rows) return std::unexpected(std::move(rows.error()));
        auto meta = calendar_authority::load_authority_meta(db);
        if (!meta) return std::unexpected(std::move(meta.error()));
        if (auto verified = calendar_authority::verify_loaded(db, *rows, *meta); !verified) return verified;
        const std::vector<std::string> suppressed = calendar_authority::suppressed_claim_aliases(*rows, now_ms);
        // A planner that returns false ends the call with the invalid-request error, not with a
        // corruption error, since the ledger has already passed verification here.
        if (!planner(suppressed)) return std::unexpected(StoreError::invalid_calendar_authority_request());
        return {};
    });
}

}  // namespace norvalis::store
