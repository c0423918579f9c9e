/*
 * Builds calendar action authority ledgers in in-memory SQLite stores and checks how they are
 * hashed, verified, damaged, planned from and upgraded. add_authority writes authority and alias
 * rows by plain SQL, seal_meta then makes the meta row attest whatever the ledger holds, and a
 * test verifies the result or damages it first. The order matters: rows, then seal, then damage,
 * because the seal has to describe the ledger as it was before the change. The fixture near the
 * end builds a similar ledger in a store stopped at migration 17 and follows its older meta row
 * through the upgrade.
 */
#include "calendar_authority.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance.hpp"
#include "ledger_primitives.hpp"
#include "migration_fixture.hpp"
#include "norvalis/store/calendar_plan.hpp"
#include "norvalis/support/hash.hpp"

namespace {

using namespace norvalis::store;
using namespace norvalis::store::testing;
namespace ca = norvalis::store::calendar_authority;

// Milliseconds in a day: 24 * 60 * 60 * 1000 = 86400000.
constexpr std::int64_t kDay = 86400000;
// A fixed planning time in milliseconds, so results near the suppression window do not depend on
// the wall clock.
constexpr std::int64_t kNow = 1800000000000;

// Gives 64 lower-case hex characters for a readable seed. Sort order follows the digest and not
// the seed, so alias("a1") may come after alias("a2"); tests that depend on order must sort or
// compare.
std::string alias(std::string_view seed) { return norvalis::support::sha256_hex(seed); }

// Writes a JSON string array without spaces: two entries x and y give ["x","y"], an empty list
// gives []. Nothing is escaped, which works because the entries are hex digests.
std::string compact(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ",\"" : "\"") + list[i] + "\"";
    return out + "]";
}

// Defaults describe a committed authority that starts at kNow and expires a day later. Tests
// override fields with designated initializers, which C++ requires in declaration order, so moving
// a field here breaks the calls below.
struct Authority {
    std::vector<std::string> origin;
    std::vector<std::string> claim;
    ca::AuthorityState state = ca::AuthorityState::Committed;
    std::int64_t start = kNow;
    std::int64_t expires = kNow + kDay;
    std::int64_t created = kNow - kDay;
    // One millisecond after the default creation time. add_authority drops it for pending rows.
    std::optional<std::int64_t> transitioned = kNow - kDay + 1;
};

// Takes the list by value, so the caller's copy keeps its order.
std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

// Writes one well-formed authority row and its alias rows; returns its id.
std::string add_authority(sqlite3* db, Authority a) {
    // Both lists are sorted before anything is derived from them: the id and the row hash depend
    // on the order, and verification refuses an unsorted claim list.
    a.origin = sorted(a.origin);
    a.claim = sorted(a.claim);
    ca::CalendarActionAuthorityRow row;
    // The id is derived from the origin aliases alone. value() throws if the list is refused, for
    // example when it is empty or holds a duplicate, so this helper cannot write such a row; the
    // damage cases edit the stored row instead.
    row.authority_id = norvalis::store::calendar::record_decision_id(a.origin).value();
    row.state = a.state;
    row.start_time_ms = a.start;
    row.expires_at_ms = a.expires;
    row.created_at_ms = a.created;
    // Verification refuses a pending row that has a transition time, so the default is removed
    // here and a caller only has to set the state.
    row.transitioned_at_ms = a.state == ca::AuthorityState::Pending ? std::nullopt : a.transitioned;
    row.origin_aliases = a.origin;
    row.claim_aliases = a.claim;
    // Taken once the fields above are filled in, since the hash covers them; a field set after
    // this point would not match the stored hash.
    const std::string hash = ca::row_hash(row);
    // Placed in the SQL without quotes, so a missing time becomes a real NULL and not a text.
    const std::string transitioned = row.transitioned_at_ms ? std::to_string(*row.transitioned_at_ms) : "NULL";
    std::string sql = "INSERT INTO calendar_action_authorities VALUES ('" + row.authority_id + "', '" +
                      std::string(ca::authority_state_text(row.state)) + "', " + std::to_string(a.start) + ", " +
                      std::to_string(a.expires) + ", " + std::to_string(a.created) + ", " + transitioned + ", '" +
                      compact(a.origin) + "', '" + compact(a.claim) + "', '" + hash + "');";
    // Ordinals start at 1 and follow the sorted claim list: index 0 is stored as 1, index 1 as 2.
    // A gap such as 1 and 3 is refused later.
    for (std::size_t i = 0; i < a.claim.size(); ++i) {
        sql += "INSERT INTO calendar_action_authority_aliases VALUES ('" + a.claim[i] + "', '" + row.authority_id +
               "', " + std::to_string(i + 1) + ");";
    }
    // ASSERT macros need a function that returns void, so a failed insert is recorded here and the
    // id is still returned.
    EXPECT_TRUE(exec(db, sql));
    return row.authority_id;
}

// Rewrites the meta row so that it attests the ledger as it now stands.
void seal_meta(sqlite3* db) {
    // Sealing goes through the same readers that the tests exercise, so a ledger with undecodable
    // rows or mismatched aliases stops here and gets no seal.
    auto rows = ca::load_authorities(db);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    auto aliases = ca::verify_aliases(db, *rows);
    ASSERT_TRUE(aliases.has_value()) << aliases.error();
    // The binding is read from the store as it stands now. If the outbox journal moves afterwards,
    // the seal no longer holds, which the last damage case relies on.
    auto binding = ca::read_current_binding(db);
    ASSERT_TRUE(binding.has_value()) << binding.error();
    const std::string attestation =
        ca::meta_attestation(*binding, rows->size(), aliases->alias_count, aliases->state_root_sha256);
    // Writes the two counts, the root and the attestation, and leaves the binding columns as they
    // are. A row whose binding columns are still blank must have them filled first, as
    // rebuild_bound does further down.
    ASSERT_TRUE(exec(db, "UPDATE calendar_action_authority_meta SET authority_count = " + std::to_string(rows->size()) +
                             ", alias_count = " + std::to_string(aliases->alias_count) + ", state_root_sha256 = '" +
                             aliases->state_root_sha256 + "', attestation_sha256 = '" + attestation + "';"));
}

// Fixes the subject of the expected error so that cases differ in the reason alone. Tests compare
// the whole error, so both texts must match exactly.
StoreError corrupt(const char* reason) { return StoreError::corrupt_state("calendar action authority", reason); }

// The id hashes the list in the order given. The 1024-entry list at the end is in seed order, not
// digest order, and is still accepted, so sorting is left to the caller, as add_authority does.
TEST(CalendarDecisionId, IsTheLabelledHashOfACleanAliasList) {
    const std::string a = alias("a");
    const std::string b = alias("b");
    const std::vector<std::string> ab = {a, b};
    const std::vector<std::string> ba = {b, a};
    EXPECT_EQ(norvalis::store::calendar::record_decision_id(ab),
              norvalis::support::domain_sha256_hex("calendar-record-decision-v1", {a, b}));
    EXPECT_NE(norvalis::store::calendar::record_decision_id(ab), norvalis::store::calendar::record_decision_id(ba));

    std::vector<std::string> too_many;
    for (int i = 0; i < 1025; ++i) too_many.push_back(alias(std::to_string(i)));
    std::string upper = a;
    // The length stays 64, so this entry differs from an accepted one in its upper-case letter
    // alone.
    upper[0] = 'A';
    // In order: an empty list, a duplicate, an upper-case digit, a 63-character alias and a list
    // of 1025 entries.
    const std::vector<std::vector<std::string>> refused = {{}, {a, a}, {upper}, {a.substr(1)}, too_many};
    for (const auto& list : refused) EXPECT_EQ(norvalis::store::calendar::record_decision_id(list), std::nullopt);
    // One entry fewer leaves 1024, which is accepted, so the limit lies exactly between 1024 and
    // 1025.
    too_many.pop_back();
    EXPECT_TRUE(norvalis::store::calendar::record_decision_id(too_many).has_value());
}

TEST(CalendarAuthority, AWellFormedLedgerVerifies) {
    Database db = migrated_memory_store();
    // A freshly migrated store verifies without seal_meta, so the migrations leave a meta row that
    // is valid for an empty ledger.
    ASSERT_TRUE(ca::verify_calendar_authority(db.get()).has_value());

    const std::string a1 = alias("a1"), a2 = alias("a2"), b1 = alias("b1");
    add_authority(db.get(), {.origin = {a1}, .claim = {a1, a2}});
    add_authority(db.get(), {.origin = {b1}, .claim = {b1}, .state = ca::AuthorityState::Pending});
    seal_meta(db.get());
    auto verified = ca::verify_calendar_authority(db.get());
    ASSERT_TRUE(verified.has_value()) << verified.error();

    // The root chains the row hashes in authority id order from 64 zeros.
    auto rows = ca::load_authorities(db.get());
    ASSERT_TRUE(rows.has_value());
    std::string head(64, '0');
    for (const auto& row : *rows) {
        // With two rows the head ends as H(H(zeros, r1), r2). Each step takes in the previous
        // head, so a changed row hash or a different row order gives another root.
        head = norvalis::support::domain_sha256_hex("calendar-action-authority-chain-v1", {head, row.row_sha256});
    }
    EXPECT_EQ(query_text(db.get(), "SELECT state_root_sha256 FROM calendar_action_authority_meta"), head);

    // The row hash takes the fields as decimal texts and compact lists.
    const auto& committed = (*rows)[0].state == ca::AuthorityState::Committed ? (*rows)[0] : (*rows)[1];
    // The times repeat the Authority defaults: start at kNow, expiry a day later, creation a day
    // earlier, transition 1 ms after creation. The state enters the hash as its text, and the
    // lists enter in their stored compact form. If a default changes, this expectation must change
    // with it.
    EXPECT_EQ(committed.row_sha256, norvalis::support::domain_sha256_hex(
                                        "calendar-action-authority-row-v1",
                                        {committed.authority_id, "committed", std::to_string(kNow),
                                         std::to_string(kNow + kDay), std::to_string(kNow - kDay),
                                         std::to_string(kNow - kDay + 1), compact({a1}), compact(sorted({a1, a2}))}));
}

// Runs each case on a freshly sealed ledger with one committed and one pending authority. The
// exact reason also fixes which check speaks first: the orphan alias makes the meta counts stale
// too, yet it is reported as an orphan, and a changed start time is reported by the row hash and
// not by the meta root.
TEST(CalendarAuthority, DamageIsRefusedWithItsReason) {
    const std::string a1 = alias("a1"), a2 = alias("a2"), a3 = alias("a3"), b1 = alias("b1");
    // The digest order of a1 and a2 is not visible from their seeds. The cases need to know it, so
    // that writing second before first really is out of order and moving second to ordinal 3
    // really leaves 1 and 3.
    const std::string first = a1 < a2 ? a1 : a2;
    const std::string second = a1 < a2 ? a2 : a1;
    struct Case {
        const char* name;
        std::string damage;
        StoreError expected;
    };
    // Some cases sit close together on purpose. A swapped claim list parses but is not sorted, so
    // the list check refuses it; a space after the comma leaves the parsed list sorted, and the
    // refusal comes from comparing the row's fields instead. The decision id case moves the alias
    // row along with the authority, so the alias still has its owner and the id itself is what
    // gets refused.
    const std::vector<Case> cases = {
        {"claim list out of order",
         "UPDATE calendar_action_authorities SET claim_aliases_json = '[\"" + second + "\",\"" + first +
             "\"]' WHERE state = 'committed';",
         corrupt("alias list is not canonical")},
        {"empty origin list",
         "UPDATE calendar_action_authorities SET origin_aliases_json = '[]' WHERE state = 'pending';",
         corrupt("alias list is not canonical")},
        {"space after a comma",
         "UPDATE calendar_action_authorities SET claim_aliases_json = '[\"" + first + "\", \"" + second +
             "\"]' WHERE state = 'committed';",
         corrupt("row fields are not canonical")},
        {"pending with a transition time",
         "UPDATE calendar_action_authorities SET transitioned_at_ms = 5 WHERE state = 'pending';",
         corrupt("row fields are not canonical")},
        {"committed without a transition time",
         "UPDATE calendar_action_authorities SET transitioned_at_ms = NULL WHERE state = 'committed';",
         corrupt("row fields are not canonical")},
        {"id is not the decision id of the origin aliases",
         "UPDATE calendar_action_authorities SET authority_id = '" + std::string(64, '0') +
             "' WHERE state = 'pending';"
             "UPDATE calendar_action_authority_aliases SET authority_id = '" +
             std::string(64, '0') + "' WHERE claim_alias = '" + b1 + "';",
         corrupt("row fields are not canonical")},
        {"ordinals 1 and 3",
         "UPDATE calendar_action_authority_aliases SET ordinal = 3 WHERE claim_alias = '" + second + "';",
         corrupt("alias ordinals are not contiguous")},
        {"alias table disagrees with the claim list",
         "UPDATE calendar_action_authority_aliases SET claim_alias = '" + a3 + "' WHERE claim_alias = '" + second +
             "';",
         corrupt("row hash or alias projection mismatched")},
        {"changed start time", "UPDATE calendar_action_authorities SET start_time_ms = start_time_ms + 1;",
         corrupt("row hash or alias projection mismatched")},
        {"orphan alias",
         "INSERT INTO calendar_action_authority_aliases VALUES ('" + a3 + "', '" + std::string(64, 'f') + "', 1);",
         corrupt("orphan alias rows exist")},
        {"meta counts", "UPDATE calendar_action_authority_meta SET authority_count = 3;",
         corrupt("meta attestation mismatched")},
        {"meta lineage", "UPDATE calendar_action_authority_meta SET store_lineage_id = '" + std::string(64, 'f') + "';",
         corrupt("attestation does not bind the current store materialization")},
        {"journal moved after its attestation",
         "UPDATE outbox_command_journal_meta SET compacted_receipt_sha256 = '" + std::string(64, '1') + "';",
         StoreError::corrupt_state("outbox materialized attestation",
                                   "attestation does not bind lineage, materialization, and journal head")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db = migrated_memory_store();
        add_authority(db.get(), {.origin = {a1}, .claim = {a1, a2}});
        add_authority(db.get(), {.origin = {b1}, .claim = {b1}, .state = ca::AuthorityState::Pending});
        // Sealed before the damage, so the meta row still attests the intact ledger.
        seal_meta(db.get());
        // Switched off so that SQLite itself does not reject the damage: the orphan alias, for
        // instance, names an authority that does not exist. With the constraints out of the way,
        // the refusal has to come from the verifier.
        ASSERT_TRUE(exec(db.get(), "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;"));
        ASSERT_TRUE(exec(db.get(), c.damage));
        auto result = ca::verify_calendar_authority(db.get());
        ASSERT_FALSE(result.has_value());
        // The whole error is compared because the journal case expects another subject, the outbox
        // attestation, and not just another reason.
        EXPECT_EQ(result.error(), c.expected) << result.error();
    }
}

// A row that cannot be decoded fails as an SQL conversion error that carries the column and the
// underlying cause. Too many rows fail as plain corrupt state from the verifier.
TEST(CalendarAuthority, RowsThatCannotBeDecodedFailTheRead) {
    {
        SCOPED_TRACE("unknown state");
        Database db = migrated_memory_store();
        add_authority(db.get(), {.origin = {alias("a")}, .claim = {alias("a")}});
        // Differs from the valid text by its capital C alone, so state texts are matched with
        // regard to case.
        ASSERT_TRUE(exec(db.get(),
                         "PRAGMA ignore_check_constraints = ON;"
                         "UPDATE calendar_action_authorities SET state = 'Committed';"));
        auto rows = ca::load_authorities(db.get());
        ASSERT_FALSE(rows.has_value());
        const SqlError* sql = rows.error().sql_error();
        ASSERT_NE(sql, nullptr) << rows.error();
        EXPECT_EQ(sql->kind, SqlError::Kind::Conversion);
        // Columns count from zero in table order: the id is 0 and the state is 1.
        EXPECT_EQ(sql->column, 1);
        ASSERT_NE(sql->cause, nullptr);
        EXPECT_EQ(*sql->cause, corrupt("row contains an unknown state"));
    }
    {
        SCOPED_TRACE("claim list is not an array of strings");
        Database db = migrated_memory_store();
        add_authority(db.get(), {.origin = {alias("a")}, .claim = {alias("a")}});
        // Valid JSON with the wrong element type, so the cause is a JSON error and not the corrupt
        // state error that a badly ordered list gives.
        ASSERT_TRUE(exec(db.get(), "UPDATE calendar_action_authorities SET claim_aliases_json = '[1]';"));
        auto rows = ca::load_authorities(db.get());
        ASSERT_FALSE(rows.has_value());
        const SqlError* sql = rows.error().sql_error();
        ASSERT_NE(sql, nullptr) << rows.error();
        // Zero-based again: id, state, start, expiry, creation, transition and origin list take 0
        // to 6, and the claim list is 7.
        EXPECT_EQ(sql->column, 7);
        ASSERT_NE(sql->cause, nullptr);
        EXPECT_TRUE(sql->cause->is(StoreErrorKind::Json)) << *sql->cause;
    }
    {
        SCOPED_TRACE("1025 authority rows");
        Database db = migrated_memory_store();
        // The rows carry empty alias lists, which the damage test shows to be refused on their
        // own. Expecting the count error here fixes that the bound is checked before the lists
        // are.
        std::string sql = "BEGIN;";
        for (int i = 0; i < 1025; ++i) {
            const std::string id = alias("row" + std::to_string(i));
            sql += "INSERT INTO calendar_action_authorities VALUES ('" + id +
                   "', 'pending', 1, 1, 0, NULL, '[]', '[]', '" + alias("hash" + std::to_string(i)) + "');";
        }
        ASSERT_TRUE(exec(db.get(), sql + "COMMIT;"));
        auto result = ca::verify_calendar_authority(db.get());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), corrupt("authority row count exceeds its bound"));
    }
    {
        SCOPED_TRACE("1025 alias rows");
        Database db = migrated_memory_store();
        // There are no authorities in this store, so these aliases are orphans as well. The count
        // error is still the one expected, which puts the bound ahead of the orphan check. Foreign
        // keys are off because the rows name an owner that does not exist.
        std::string sql = "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON; BEGIN;";
        for (int i = 0; i < 1025; ++i) {
            sql += "INSERT INTO calendar_action_authority_aliases VALUES ('" + alias("alias" + std::to_string(i)) +
                   "', '" + std::string(64, 'f') + "', " + std::to_string(i + 1) + ");";
        }
        ASSERT_TRUE(exec(db.get(), sql + "COMMIT;"));
        auto result = ca::verify_calendar_authority(db.get());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), corrupt("alias row count exceeds its bound"));
    }
}

// The request needs nothing but a planning time here. A later call passes the time itself, with a
// planner that takes just the suppressed list.
struct PlanRequest {
    std::int64_t now_ms;
};

// Aliases of committed and vetoed authorities are suppressed while the expiry is recent: 29 days
// ago still counts, 31 days ago does not. A pending authority suppresses nothing, even when it has
// not expired.
TEST(CalendarAuthority, PlansSuppressTheAliasesOfRecentDecisions) {
    Database db = migrated_memory_store();
    // Returns its input, so the planned result shows exactly which aliases the planner was handed.
    auto plan = [](const PlanRequest&,
                   const std::vector<std::string>& suppressed) -> std::expected<std::vector<std::string>, std::string> {
        return suppressed;
    };

    auto empty = calendar_plan_with_authority(db.get(), PlanRequest{kNow}, plan);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->empty());

    const std::string c29 = alias("committed 29 days ago"), c29b = alias("shared");
    const std::string v31 = alias("vetoed 31 days ago"), p = alias("pending"), v = alias("vetoed now");
    // Gives a start and an expiry that many days before kNow, one second apart. For 29 days the
    // expiry is 1800000000000 - 29 * 86400000 = 1797494400000 and the start is 1797494399000.
    auto expired = [](std::int64_t days) {
        const std::int64_t expires = kNow - days * kDay;
        return std::pair{expires - 1000, expires};
    };
    // The default creation time, a day before kNow, would fall after this expiry. Creation at 0
    // and transition at 1 keep the times in order; the vetoed row below does the same.
    add_authority(db.get(), {.origin = {c29},
                             .claim = {c29, c29b},
                             .start = expired(29).first,
                             .expires = expired(29).second,
                             .created = 0,
                             .transitioned = 1});
    add_authority(db.get(), {.origin = {v31},
                             .claim = {v31},
                             .state = ca::AuthorityState::Vetoed,
                             .start = expired(31).first,
                             .expires = expired(31).second,
                             .created = 0,
                             .transitioned = 1});
    add_authority(db.get(), {.origin = {p}, .claim = {p}, .state = ca::AuthorityState::Pending});
    // The alias "other" is claimed but is not an origin alias, which shows that suppression works
    // from the claim list.
    add_authority(db.get(), {.origin = {v}, .claim = {v, alias("other")}, .state = ca::AuthorityState::Vetoed});
    seal_meta(db.get());

    auto planned = calendar_plan_with_authority(db.get(), PlanRequest{kNow}, plan);
    ASSERT_TRUE(planned.has_value()) << planned.error();
    // Missing from the result are the pending alias and the veto that expired 31 days ago. The
    // list arrives sorted across authorities, not grouped by decision.
    EXPECT_EQ(*planned, sorted({c29, c29b, v, alias("other")}));
    // SQLite reports 1 when no transaction is open, so the call has closed whatever it began. The
    // same check follows the rejected and the refused call.
    EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);

    auto rejecting = [](const PlanRequest&, const std::vector<std::string>&) -> std::expected<int, std::string> {
        return std::unexpected("rejected");
    };
    auto rejected = calendar_plan_with_authority(db.get(), PlanRequest{kNow}, rejecting);
    ASSERT_FALSE(rejected.has_value());
    // The planner's own text, "rejected", is not passed on; the caller gets the general invalid
    // request error.
    EXPECT_EQ(rejected.error(), StoreError::invalid_calendar_authority_request());
    EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);

    // A damaged ledger is refused before the planner runs.
    ASSERT_TRUE(exec(db.get(), "UPDATE calendar_action_authority_meta SET alias_count = 0;"));
    // Set by the planner alone, so it staying false proves that verification came first.
    bool called = false;
    auto refused = calendar_plan_with_authority(db.get(), kNow, [&](const std::vector<std::string>&) {
        called = true;
        return true;
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), corrupt("meta attestation mismatched"));
    EXPECT_FALSE(called);
    EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);

    // The window bound saturates instead of wrapping.
    EXPECT_EQ(ca::suppressed_claim_aliases({}, std::numeric_limits<std::int64_t>::min()), std::vector<std::string>{});
}

// A store last migrated at 17 keeps its ledger in the first meta shape.
class CalendarMetaBinding : public ::testing::Test {
protected:
    // Replaces db_ with a new store, so a test may call it again to start over, as the mismatch
    // test does for each case.
    void SetUp() override {
        db_ = open_memory_database();
        ASSERT_TRUE(migrate_to(db_.get(), ":memory:", 17).has_value());
        // These two authorities hold 2 + 1 = 3 aliases. seal_first_form writes the counts 2 and 3
        // as constants, so rows added here need a change there.
        add_authority(db_.get(), {.origin = {alias("x")}, .claim = {alias("x"), alias("y")}});
        add_authority(db_.get(), {.origin = {alias("z")}, .claim = {alias("z")}, .state = ca::AuthorityState::Pending});
    }

    // The first-form meta row over the ledger as it stands.
    void seal_first_form(std::string instance = {}) {
        auto rows = ca::load_authorities(db_.get());
        ASSERT_TRUE(rows.has_value());
        auto aliases = ca::verify_aliases(db_.get(), *rows);
        ASSERT_TRUE(aliases.has_value());
        // Without an argument the store's own id is used. Passing one yields a row that agrees
        // with its own attestation but names another store, so the identity check is what refuses
        // it.
        if (instance.empty()) instance = read_store_instance_id(db_.get()).value();
        // The first form attests the instance id, the counts and the root; it has no lineage or
        // journal binding, so seal_meta cannot be used for it.
        ASSERT_TRUE(exec(db_.get(), "UPDATE calendar_action_authority_meta SET store_instance_id = '" + instance +
                                        "', authority_count = 2, alias_count = 3, state_root_sha256 = '" +
                                        aliases->state_root_sha256 + "', attestation_sha256 = '" +
                                        ca::meta_attestation_v1(instance, 2, 3, aliases->state_root_sha256) + "';"));
    }

    // Conversions and refusals in the tests below are both reached through this call.
    std::expected<void, StoreError> upgrade() { return migrate_and_verify(db_.get(), ":memory:", std::nullopt); }

    Database db_;
};

TEST_F(CalendarMetaBinding, FirstFormIsCheckedAndBound) {
    seal_first_form();
    auto upgraded = upgrade();
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error();
    EXPECT_EQ(query_int(db_.get(), "SELECT authority_count FROM calendar_action_authority_meta"), 2);
    EXPECT_EQ(query_int(db_.get(), "SELECT alias_count FROM calendar_action_authority_meta"), 3);
    // The counts alone would not show that the converted row is bound to this store; the current
    // verifier has to accept it too.
    EXPECT_TRUE(ca::verify_calendar_authority(db_.get()).has_value());
}

// Each refusal must give its own reason and leave the migration history where it was.
TEST_F(CalendarMetaBinding, FirstFormMismatchesAreRefused) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* reason;
    };
    // Two cases skip the seal. Stale counts leaves a meta row that does not describe the two
    // authorities present, and the unknown shape is refused for its columns, whatever values the
    // row holds.
    const std::vector<Case> cases = {
        {"another store's identity", [&] { seal_first_form(std::string(32, 'a')); }, "v15 store identity mismatched"},
        {"stale counts",
         [&] { ASSERT_TRUE(exec(db_.get(), "UPDATE calendar_action_authority_meta SET alias_count = 0;")); },
         "v15 meta attestation mismatched"},
        {"earlier v15 record over the first form",
         [&] {
             // Sealed correctly first, so the recorded checksum is the one thing that disagrees
             // with the meta shape.
             seal_first_form();
             ASSERT_TRUE(exec(db_.get(),
                              "UPDATE core_schema_migrations SET checksum = '01c89e9c37a1bd95' WHERE version = 15;"));
         },
         "v15 checksum and meta schema disagree"},
        {"unknown meta shape",
         [&] { ASSERT_TRUE(exec(db_.get(), "ALTER TABLE calendar_action_authority_meta ADD COLUMN extra TEXT;")); },
         "v15 meta schema is unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has run SetUp once for the whole test, so it is called by hand to give
        // each case an undamaged store.
        SetUp();
        c.damage();
        auto result = upgrade();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), corrupt(c.reason)) << result.error();
        // Still 17 entries: a refused upgrade has recorded no further migration.
        EXPECT_EQ(read_history_rows(db_.get()).size(), 17u);
    }
}

// Checksum and meta shape must agree in this direction as well. The bound shape is refused under
// the checksum that migrate_to recorded and accepted once the earlier checksum is in place.
TEST_F(CalendarMetaBinding, BoundFormNeedsTheEarlierRecord) {
    // The earlier migration 15 wrote the bound shape directly.
    auto rebuild_bound = [&] {
        // Inserts a row of blanks because the statements that follow are updates and need an
        // existing row to change.
        ASSERT_TRUE(exec(db_.get(),
                         "DROP TABLE calendar_action_authority_meta;"
                         "CREATE TABLE calendar_action_authority_meta ("
                         " singleton INTEGER PRIMARY KEY CHECK(singleton = 1), store_instance_id TEXT NOT NULL,"
                         " store_lineage_id TEXT NOT NULL, materialized_revision TEXT NOT NULL,"
                         " materialized_sha256 TEXT NOT NULL, v9_attestation_sha256 TEXT NOT NULL,"
                         " authority_count INTEGER NOT NULL, alias_count INTEGER NOT NULL,"
                         " state_root_sha256 TEXT NOT NULL, attestation_sha256 TEXT NOT NULL) STRICT;"
                         "INSERT INTO calendar_action_authority_meta VALUES (1, '', '', '00000000000000000000', '',"
                         " '', 0, 0, '', '');"));
        auto binding = ca::read_current_binding(db_.get());
        ASSERT_TRUE(binding.has_value());
        // Filled in before seal_meta, which attests the binding but does not write these columns.
        ASSERT_TRUE(exec(db_.get(), "UPDATE calendar_action_authority_meta SET store_instance_id = '" +
                                        binding->store_instance_id + "', store_lineage_id = '" +
                                        binding->store_lineage_id + "', materialized_sha256 = '" +
                                        binding->materialized_sha256 + "', v9_attestation_sha256 = '" +
                                        binding->v9_attestation_sha256 + "';"));
        seal_meta(db_.get());
    };
    rebuild_bound();
    auto refused = upgrade();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), corrupt("v15 checksum and meta schema disagree"));

    // Nothing but the history entry changes between the refused and the accepted upgrade.
    ASSERT_TRUE(exec(db_.get(), "UPDATE core_schema_migrations SET checksum = '01c89e9c37a1bd95' WHERE version = 15;"));
    auto upgraded = upgrade();
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error();
    EXPECT_EQ(query_int(db_.get(), "SELECT authority_count FROM calendar_action_authority_meta"), 2);
    // The upgrade keeps the earlier checksum in the history and does not replace it with the
    // current one.
    EXPECT_EQ(query_text(db_.get(), "SELECT checksum FROM core_schema_migrations WHERE version = 15"),
              "01c89e9c37a1bd95");
}

}  // namespace
