/*
 * Builds in-memory stores that stopped at an early schema version with the rows of one capture,
 * then checks the lineage digest taken from them and what a full upgrade does with them. A
 * LegacyCapture describes the rows, and its build() inserts them step by step as the versions are
 * applied. The tests then either ask for the lineage directly or run the whole migration. The
 * expected digest is recomputed here from the stored rows, so a change to the digest's pieces or
 * their order has to be made in both places.
 */
#include "pre_v6_lineage.hpp"

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "migration_fixture.hpp"
#include "migrations.hpp"
#include "norvalis/support/hash.hpp"
#include "norvalis/support/hex.hpp"
#include "schema.hpp"

namespace st = norvalis::store;
namespace fx = norvalis::store::testing;

namespace {

// Start of the messages that report disagreeing lineage ledgers. Refusals below that begin
// differently spell out their whole text.
const std::string kCorruptLineage = "corrupt pre-v6 store lineage durable state: ";

// What an earlier version left behind for one capture of the fixture's
// target, and the schema version it stopped at. By default: a store at 5
// whose capture is recording with its audio bound, no Stop yet.
struct LegacyCapture {
    // Steps above this version do not run, so fields that belong to them have no effect: a store
    // at 2 gets neither a binding claim nor a Stop, whatever those fields say.
    std::int64_t version = 5;
    bool lease = true;
    bool snapshots = true;  // the lifecycle and the outbox snapshot
    bool start = true;
    // Read only when start is set, since the effects are inserted together with the Start.
    bool acknowledged = true;
    // Written at step 4. It also decides whether a Stop written at step 5 gets its link.
    bool binding = true;
    // Pending leaves the row without a terminal event; Terminal adds one, which makes the capture
    // finished and no longer live.
    enum class Stop { None, Pending, Terminal } stop = Stop::None;
    // The default lies after both the Start at 1700 and the lifecycle's last transition at 1750,
    // the two times a pending Stop must not precede.
    std::int64_t stop_at_ms = 1800;
    // Where the Stop was written: at 5 with its link, as the code of that
    // version did ("bound_v3"), or before version 5, whose SQL then linked
    // it ("legacy_v4").
    bool stop_before_links = false;

    // Inserts each row at the version whose step it belongs to, so that the SQL of later versions
    // meets it as existing data. A failure is recorded as a test failure and returned as a null
    // database, which is why callers assert on the result before using it.
    fx::Database build() const {
        auto db =
            fx::memory_database_at(version, [this](sqlite3* db, std::int64_t at) -> std::expected<void, std::string> {
                bool ok = true;
                switch (at) {
                    case 1:
                        if (lease) ok = fx::insert_capture_lease(db);
                        if (snapshots) {
                            ok = ok && fx::insert_active_lifecycle(db) &&
                                 fx::run(db, "INSERT INTO outbox_snapshot VALUES (1, ?1)",
                                         {std::string_view(fx::fresh_outbox_json())});
                        }
                        break;
                    case 2:
                        // The effects are tried only if the Start went in, so a failure is
                        // reported for the first insert that caused it.
                        if (start) ok = fx::insert_start_commit(db) && fx::insert_start_effects(db, acknowledged);
                        break;
                    case 3:
                        // A store below 5 never reaches step 5, so its Stop has to be written here
                        // even when stop_before_links is false. The condition at step 5 is the
                        // counterpart, so a Stop is inserted once and not twice.
                        if (stop != Stop::None && (stop_before_links || version < 5)) ok = insert_stop(db);
                        break;
                    case 4:
                        if (binding) ok = fx::insert_binding_claim(db);
                        break;
                    case 5:
                        if (stop != Stop::None && !stop_before_links) {
                            ok = insert_stop(db);
                            // The link names both the Stop and the binding claim, so it follows
                            // the two of them. Without a claim the Stop stays unlinked, a state
                            // that some of the refusal cases start from.
                            if (binding) {
                                ok = ok && fx::run(db,
                                                   "INSERT INTO atomic_bound_audio_stop_links VALUES "
                                                   "('stop-1', 'bind-1', 'bound_v3')");
                            }
                        }
                        break;
                    default: break;
                }
                // Names the step that failed, which the expectation after the build prints.
                if (!ok) return std::unexpected("rows of version " + std::to_string(at));
                return {};
            });
        EXPECT_TRUE(db) << db.error();
        return db ? std::move(*db) : nullptr;
    }

    // The terminal event is made from the effect id of the same row, so that a finished Stop
    // agrees with its own effect.
    bool insert_stop(sqlite3* db) const {
        auto row = fx::stop_commit_row(fx::stop_request(stop_at_ms));
        if (stop == Stop::Terminal) row.terminal_event_json = fx::terminal_stop_event_json(row.effect_id);
        return fx::insert_stop_commit(db, row);
    }
};

LegacyCapture pending_stop(std::int64_t at_ms = 1800) {
    LegacyCapture capture;
    capture.stop = LegacyCapture::Stop::Pending;
    capture.stop_at_ms = at_ms;
    return capture;
}

// Flattens the result into one list, column by column and row after row, with numbers turned into
// text by SQLite. Selected columns must not be NULL, because a string cannot be made from a null
// pointer. If the statement does not prepare, the failure is recorded, stepping the null statement
// returns no row, and the list stays empty.
std::vector<std::string> column_texts(sqlite3* db, const std::string& sql) {
    std::vector<std::string> texts;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        }
    }
    sqlite3_finalize(stmt);
    return texts;
}

// The lineage recomputed from the stored rows: SHA-256 over pieces that each
// carry their length as 8 big-endian bytes, in the order the digest fixes.
std::string expected_lineage(sqlite3* db) {
    // The first two pieces are fixed text: a label and the Start's identity as compact JSON. The
    // JSON must match the fixture's ids and its time of 1700 byte for byte, as any difference in
    // spacing or member order changes the digest.
    std::vector<std::string> pieces = {
        "pre-v6-live-binding-lineage-v4",
        R"({"command_id":"cmd-1","meeting_id":"meet-1","session":{"session_id":"s-1","generation":7},"occurred_at_ms":1700})"};
    auto append = [&](const std::vector<std::string>& more) { pieces.insert(pieces.end(), more.begin(), more.end()); };
    append(column_texts(db, "SELECT request_id, request_hash, request_json, intent_id FROM atomic_start_commits"));
    // The digest depends on the order of its pieces, so the effects need an explicit order;
    // without it SQLite may return them in any sequence.
    append(column_texts(db, "SELECT effect_json FROM durable_host_effects ORDER BY ordinal"));
    append(column_texts(db,
                        "SELECT request_id, request_hash, request_json, start_request_id, meeting_id, session_id, "
                        "generation FROM atomic_audio_binding_claims"));
    const auto stop = column_texts(db,
                                   "SELECT request_id, request_hash, request_json, meeting_id, session_id, generation, "
                                   "command_id, start_request_id, intent_id, effect_id, effect_json "
                                   "FROM atomic_stop_commits");
    // No row gives an empty list. A marker piece goes in for either case, so that the absence of a
    // Stop is itself part of what is hashed.
    if (stop.empty()) {
        pieces.emplace_back("no-stop");
    } else {
        pieces.emplace_back("pending-bound-stop");
        append(stop);
        // The link's mode is hashed too, so the same Stop yields one lineage when linked as
        // bound_v3 and another as legacy_v4.
        append(column_texts(db, "SELECT stop_request_id, binding_request_id, mode FROM atomic_bound_audio_stop_links"));
    }
    norvalis::support::Sha256 hash;
    for (const std::string& piece : pieces) {
        std::array<std::uint8_t, 8> length{};
        // Byte 7 receives the lowest 8 bits. A piece of 300 bytes, 0x012c, gives 0x2c at index 7
        // and 0x01 at index 6. The lengths keep the borders between pieces distinct: "ab" then "c"
        // does not hash like "a" then "bc".
        for (std::size_t i = 0; i < 8; ++i) length[7 - i] = static_cast<std::uint8_t>(piece.size() >> (8 * i));
        hash.update(length);
        hash.update(piece);
    }
    const auto digest = hash.finish();
    return norvalis::support::hex_encode(digest);
}

// Folds the three possible results into one string that can be compared: the error message, "none"
// for a capture without a lineage, or the digest. A digest has 64 hex characters, so it cannot be
// mistaken for "none".
std::string lineage_outcome(const std::expected<std::optional<std::string>, st::StoreError>& result) {
    if (!result) return result.error().message();
    return result->value_or("none");
}

}  // namespace

// ---------------------------------------------------------------------------
// The lineage of a live bound capture

TEST(PreV6Lineage, LiveBoundCaptureIsDigestedFromItsLedgers) {
    LegacyCapture at_four = pending_stop();
    at_four.version = 4;
    // This Stop is written at step 3 and linked when the build applies version 5, whereas the
    // store at 4 still lacks its link after the build.
    LegacyCapture filled_at_five = pending_stop();
    filled_at_five.stop_before_links = true;
    struct Case {
        const char* name;
        LegacyCapture capture;
        const char* link_mode;  // of the pending Stop, if any
    };
    // The Stop at 1750 falls on the same millisecond as the lifecycle's last transition and is
    // accepted. The refusal cases further down use 1749, so the two together fix the boundary.
    const std::vector<Case> cases = {
        {"recording, no Stop", LegacyCapture{}, nullptr},
        {"pending Stop linked when it was written", pending_stop(), "bound_v3"},
        {"pending Stop at the lifecycle's last transition", pending_stop(1750), "bound_v3"},
        {"pending Stop linked by version 5's own SQL", filled_at_five, "legacy_v4"},
        {"store left at 4, linked by the version 5 that runs first", at_four, "legacy_v4"},
    };
    // Collects the digests to count the distinct ones. Five cases give four: the last two have the
    // same Stop time and the same legacy_v4 link, while the others differ in having a Stop, in its
    // time or in its link mode.
    std::set<std::string> lineages;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = c.capture.build();
        ASSERT_TRUE(db);
        // The lineage is asked for directly here, without the migration runner, so version 5's SQL
        // has to be run by hand. It creates the link table that the lineage and the query below
        // read.
        if (c.capture.version == 4) {
            ASSERT_TRUE(fx::exec(db.get(), st::find_migration(5)->sql));
        }
        if (c.link_mode) {
            EXPECT_EQ(fx::query_text(db.get(), "SELECT mode FROM atomic_bound_audio_stop_links"), c.link_mode);
        }
        auto lineage = st::derive_live_capture_lineage(db.get());
        // Has to be a fatal assertion, because the lines after it dereference both the expected
        // result and the optional inside it. An error or a missing lineage would not equal the
        // digest, so the test stops here in those cases.
        ASSERT_EQ(lineage_outcome(lineage), expected_lineage(db.get()));
        EXPECT_TRUE(norvalis::support::is_lower_hex(**lineage, 64));
        lineages.insert(**lineage);
        // Reading is all it does.
        EXPECT_EQ(lineage_outcome(st::derive_live_capture_lineage(db.get())), **lineage);
    }
    // Each fact of the capture, down to how its Stop was linked, is part of it.
    EXPECT_EQ(lineages.size(), cases.size() - 1);  // a store left at 4 links as version 5 does
}

TEST(PreV6Lineage, CapturesWithoutALiveBindingHaveNoLineage) {
    auto unbound = [](LegacyCapture::Stop stop) {
        LegacyCapture capture;
        capture.binding = false;
        capture.snapshots = false;  // not looked at without a binding
        capture.stop = stop;
        return capture;
    };
    // Start and bound audio are still there; taking away the lease alone is enough for the capture
    // not to count as live.
    LegacyCapture no_lease;
    no_lease.lease = false;
    LegacyCapture no_start;
    no_start.start = false;
    // The binding claim refers to its Start, so it is left out along with it.
    no_start.binding = false;
    // Keeps its binding and its link, so the terminal event is what separates it from the pending
    // bound Stop that does have a lineage.
    LegacyCapture finished;
    finished.stop = LegacyCapture::Stop::Terminal;
    finished.snapshots = false;  // a finished capture's lifecycle has moved on
    const std::vector<std::pair<const char*, LegacyCapture>> cases = {
        {"no lease", no_lease},
        {"lease with no Start", no_start},
        {"recording without an audio binding", unbound(LegacyCapture::Stop::None)},
        {"pending Stop without an audio binding", unbound(LegacyCapture::Stop::Pending)},
        {"bound capture whose Stop carries its terminal event", finished},
    };
    for (const auto& [name, capture] : cases) {
        SCOPED_TRACE(name);
        auto db = capture.build();
        ASSERT_TRUE(db);
        EXPECT_EQ(lineage_outcome(st::derive_live_capture_lineage(db.get())), "none");
    }

    // The runner asks only stores left at 4 or 5: before version 4 nothing
    // could bind audio.
    LegacyCapture at_three = pending_stop();
    at_three.version = 3;
    at_three.binding = false;
    auto db = at_three.build();
    ASSERT_TRUE(db);
    // Unlike the calls above, this entry point is told the version the store was left at. At 3 the
    // answer is "none" and not an error, even though the capture has a lease and a pending Stop.
    EXPECT_EQ(lineage_outcome(st::derive_pre_v6_lineage(db.get(), 3)), "none");
}

// ---------------------------------------------------------------------------
// Refusals: the whole open fails and the store stays at its version

TEST(PreV6Lineage, DisagreeingLedgersRefuseTheUpgrade) {
    using Change = std::function<void(sqlite3*)>;
    // Wraps a statement that inserts a link to a row that does not exist, which foreign key
    // enforcement would reject. Enforcement is switched on again because the migration then runs
    // on the same connection. A failed assertion leaves only this lambda, not the test.
    auto without_foreign_keys = [](std::string sql) {
        return [sql](sqlite3* db) {
            ASSERT_TRUE(fx::exec(db, "PRAGMA foreign_keys = OFF;"));
            fx::run(db, sql);
            ASSERT_TRUE(fx::exec(db, "PRAGMA foreign_keys = ON;"));
        };
    };
    const Change stop_elsewhere = [](sqlite3* db) {
        // The Start's Stop, indexed under another session of the meeting.
        auto row = fx::stop_commit_row();
        // Only the session changes. The Stop is still found through its Start but not through the
        // capture's target, so the two lookups disagree.
        row.session_id = "s-2";
        fx::insert_stop_commit(db, row);
    };
    LegacyCapture unbound;
    unbound.binding = false;
    LegacyCapture unbound_stop = unbound;
    unbound_stop.stop = LegacyCapture::Stop::Pending;
    LegacyCapture unacknowledged;
    unacknowledged.acknowledged = false;
    LegacyCapture no_snapshots;
    no_snapshots.snapshots = false;
    // Built without a claim, the Stop is written at step 5 without a link. The change functions
    // add the claim later and so produce a bound Stop whose link is missing or wrong.
    LegacyCapture unlinked_at_five = pending_stop();
    unlinked_at_five.binding = false;  // the claim comes afterwards, without a link

    struct Case {
        const char* name;
        LegacyCapture capture;
        Change change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"Start found by target only", LegacyCapture{},
         [](sqlite3* db) {
             // The lease's meeting, session and generation still lead to the Start, but its intent
             // id is now that of another meeting, so the lookup by intent fails.
             fx::run(db, "UPDATE atomic_start_commits SET intent_id = ?1", {std::string_view(fx::intent_of("meet-2"))});
         },
         kCorruptLineage + "Start target and deterministic-intent indexes disagree"},
        {"Start found by intent only", LegacyCapture{},
         [](sqlite3* db) {
             // The reverse of the case before: the lease moves to generation 8 while the Start
             // stays at 7, so only the intent still finds it. Both directions give the same
             // message.
             fx::run(db, "UPDATE active_capture_lease SET generation = ?1", {std::string_view(st::format_u64_key(8))});
         },
         kCorruptLineage + "Start target and deterministic-intent indexes disagree"},
        {"binding claim indexed under another session", LegacyCapture{},
         [](sqlite3* db) { fx::run(db, "UPDATE atomic_audio_binding_claims SET session_id = 's-2'"); },
         kCorruptLineage + "binding Start and target indexes disagree"},
        {"binding claim of another full request", LegacyCapture{},
         [](sqlite3* db) {
             // Adds a member to the stored request while its id stays the same.
             fx::run(db,
                     "UPDATE atomic_audio_binding_claims SET request_json = replace(request_json, '\"bind-1\"', "
                     "'\"bind-1\",\"extra\":1')");
             // The hash is recomputed from the changed JSON so that the row agrees with itself.
             // What remains to be refused is that the request differs from the expected one, not a
             // stale hash.
             fx::run(db, "UPDATE atomic_audio_binding_claims SET request_hash = ?1",
                     {std::string_view(st::atomic_audio_binding_request_hash(
                         *fx::query_text(db, "SELECT request_json FROM atomic_audio_binding_claims")))});
         },
         "atomic audio binding request id collides with a different full request"},
        {"binding before every Start effect was acknowledged", unacknowledged, [](sqlite3*) {},
         kCorruptLineage + "audio binding exists without fully acknowledged Start effects"},
        {"unbound Stop indexed under another session", unbound, stop_elsewhere,
         kCorruptLineage + "unbound Stop Start and target indexes disagree"},
        {"bound Stop indexed under another session", LegacyCapture{}, stop_elsewhere,
         kCorruptLineage + "Stop Start and target indexes disagree"},
        {"unbound Stop still linked to a binding claim", unbound_stop,
         without_foreign_keys("INSERT INTO atomic_bound_audio_stop_links VALUES ('stop-1', 'bind-gone', 'bound_v3')"),
         kCorruptLineage + "bound Stop link survives without its audio binding"},
        {"binding linked to a Stop that is gone", LegacyCapture{},
         without_foreign_keys("INSERT INTO atomic_bound_audio_stop_links VALUES ('stop-gone', 'bind-1', 'bound_v3')"),
         kCorruptLineage + "binding link exists without its canonical Stop"},
        {"bound Stop without its link", unlinked_at_five, [](sqlite3* db) { fx::insert_binding_claim(db); },
         kCorruptLineage + "bound Stop link indexes disagree"},
        {"bound Stop linked to another binding claim", unlinked_at_five,
         [&](sqlite3* db) {
             // The claim is bind-1 but the link names bind-gone, so the link is found from the
             // Stop and not from the claim. This is refused with the same message as a link that
             // is missing altogether.
             fx::insert_binding_claim(db);
             without_foreign_keys(
                 "INSERT INTO atomic_bound_audio_stop_links VALUES ('stop-1', 'bind-gone', 'bound_v3')")(db);
         },
         kCorruptLineage + "bound Stop link indexes disagree"},
        {"Stop before its Start", pending_stop(1699), [](sqlite3*) {},
         "corrupt atomic stop commit durable state: Stop timestamp precedes its canonical Start"},
        {"pending Stop before the lifecycle's last transition", pending_stop(1749), [](sqlite3*) {},
         kCorruptLineage + "pending Stop timestamp precedes active lifecycle authority"},
        {"lease taken a millisecond late", LegacyCapture{},
         [](sqlite3* db) { fx::run(db, "UPDATE active_capture_lease SET acquired_at_ms = 1701"); },
         kCorruptLineage + "live atomic lease timestamp mismatches canonical Start"},
        {"lifecycle no longer recording", LegacyCapture{},
         [](sqlite3* db) {
             // Replacing a word inside the text leaves the JSON valid, so the refusal concerns the
             // state's value. The case without snapshots covers the other message, where there is
             // no valid object to read.
             fx::run(db,
                     "UPDATE lifecycle_snapshots SET snapshot_json = replace(snapshot_json, 'recording', 'stopping')");
         },
         "corrupt capture lease provenance durable state: atomic Start lifecycle scalar projection mismatches its "
         "lease"},
        {"no snapshots at all", no_snapshots, [](sqlite3*) {},
         "corrupt capture lease provenance durable state: atomic Start lacks a valid indexed lifecycle JSON object"},
        {"outbox intent already uploading", LegacyCapture{},
         [](sqlite3* db) {
             // Again valid JSON with one value changed: the intent has moved past waiting for its
             // artifact, which does not fit a capture that is still recording.
             fx::run(db,
                     "UPDATE outbox_snapshot SET snapshot_json = replace(snapshot_json, 'awaiting-artifact', 'ready')");
         },
         "corrupt capture lease provenance durable state: atomic Start awaiting-outbox scalar projection is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = c.capture.build();
        ASSERT_TRUE(db);
        c.change(db.get());
        // Counted after the change and not before it, since some changes insert a Stop themselves.
        const auto rows_before = fx::query_int(db.get(), "SELECT count(*) FROM atomic_start_commits") +
                                 fx::query_int(db.get(), "SELECT count(*) FROM atomic_stop_commits");

        // Goes through the whole runner instead of the lineage function, so that the effect of a
        // refusal on the store can be checked as well.
        auto migrated = st::migrate_and_verify(db.get(), ":memory:", std::nullopt);
        ASSERT_FALSE(migrated);
        EXPECT_EQ(migrated.error().message(), c.message);
        // Every case is built at 5, so the history must still end there. The absent instance table
        // and the unchanged row counts show that no part of a later version was left behind.
        EXPECT_EQ(fx::read_history_rows(db.get()), fx::expected_history(5));
        EXPECT_EQ(fx::query_int(db.get(), "SELECT count(*) FROM sqlite_schema WHERE name = 'core_store_instance'"), 0);
        EXPECT_EQ(fx::query_int(db.get(), "SELECT count(*) FROM atomic_start_commits") +
                      fx::query_int(db.get(), "SELECT count(*) FROM atomic_stop_commits"),
                  rows_before);
    }
}

// ---------------------------------------------------------------------------
// Upgrades of older stores carrying capture rows

TEST(PreV6Lineage, OlderStoresWithFinishedOrLeaselessCapturesUpgrade) {
    // The binding field keeps its default here without effect, because a store at 2 never reaches
    // step 4.
    LegacyCapture start_only;
    start_only.version = 2;
    start_only.lease = false;
    start_only.snapshots = false;
    LegacyCapture finished_at_three;
    finished_at_three.version = 3;
    finished_at_three.binding = false;
    finished_at_three.snapshots = false;
    finished_at_three.stop = LegacyCapture::Stop::Terminal;
    // Has no snapshots, yet it must upgrade. The same gap refuses a live capture in the test
    // above, so this shows that a finished one is not held to its snapshots.
    LegacyCapture finished_bound;
    finished_bound.snapshots = false;
    finished_bound.stop = LegacyCapture::Stop::Terminal;
    LegacyCapture lease_only;
    lease_only.start = false;
    lease_only.binding = false;
    lease_only.snapshots = false;
    struct Case {
        const char* name;
        LegacyCapture capture;
        const char* provenance;  // mode recorded at 11, if the store has a lease
    };
    const std::vector<Case> cases = {
        {"store at 2 with a Start and its effects", start_only, nullptr},
        {"store at 3 whose unbound capture finished", finished_at_three, "standalone"},
        {"store at 5 whose bound capture finished", finished_bound, "standalone"},
        {"store at 5 with a lease and no Start", lease_only, "standalone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = c.capture.build();
        ASSERT_TRUE(db);
        auto migrated = st::migrate_and_verify(db.get(), ":memory:", std::nullopt);
        ASSERT_TRUE(migrated) << migrated.error();
        // 29 is the version an upgrade ends at, so adding a migration means changing the number
        // here and in the next test.
        EXPECT_EQ(fx::read_history_rows(db.get()), fx::expected_history(29));
        // None of these captures is live and bound, so the journal carries the lineage of the
        // store instance itself.
        EXPECT_EQ(fx::query_text(db.get(), "SELECT store_lineage_id FROM outbox_command_journal_meta"),
                  fx::lineage_of(db.get()));
        // A lease whose capture has finished is recorded as standalone, just like a lease that
        // never had a Start. Without a lease there must be no provenance row at all.
        if (c.provenance) {
            EXPECT_EQ(fx::query_text(db.get(), "SELECT mode FROM active_capture_lease_provenance"), c.provenance);
        } else {
            EXPECT_EQ(fx::query_int(db.get(), "SELECT count(*) FROM active_capture_lease_provenance"), 0);
        }
        EXPECT_EQ(fx::query_int(db.get(), "SELECT count(*) FROM atomic_start_commits"), c.capture.start ? 1 : 0);
        // The fixture writes two effects for a Start, so the expected count is 2 or 0; the upgrade
        // must neither drop nor repeat them.
        EXPECT_EQ(fx::query_int(db.get(), "SELECT count(*) FROM durable_host_effects"), c.capture.start ? 2 : 0);
        // The upgraded store opens again as it is.
        auto reopened = st::migrate_and_verify(db.get(), ":memory:", std::nullopt);
        EXPECT_TRUE(reopened) << reopened.error();
    }
}

// Upgrades captures that still hold their lease and have not finished. Those with bound audio pass
// their own lineage on to the journal, and the rest fall back to the instance's. In both groups
// the lease must end up tied to the Start it came from.
TEST(PreV6Lineage, LiveCapturesUpgradeUnderTheirLineage) {
    LegacyCapture at_four = pending_stop();
    at_four.version = 4;
    LegacyCapture unbound;
    unbound.binding = false;
    // As with the store at 3 below, the default binding is never written, so both count as unbound
    // when the upgrade begins.
    LegacyCapture at_two;
    at_two.version = 2;
    LegacyCapture at_three = pending_stop();
    at_three.version = 3;
    struct Case {
        const char* name;
        LegacyCapture capture;
        bool bound;  // the journal carries the capture's lineage, else the instance's
    };
    const std::vector<Case> cases = {
        {"store at 5 recording with its audio bound", LegacyCapture{}, true},
        {"store at 5 with a pending bound Stop", pending_stop(), true},
        {"store at 4 with a pending bound Stop", at_four, true},
        {"store at 5 recording without an audio binding", unbound, false},
        {"store at 2 recording", at_two, false},
        {"store at 3 with a pending Stop", at_three, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = c.capture.build();
        ASSERT_TRUE(db);
        auto migrated = st::migrate_and_verify(db.get(), ":memory:", std::nullopt);
        ASSERT_TRUE(migrated) << migrated.error();
        EXPECT_EQ(fx::read_history_rows(db.get()), fx::expected_history(29));

        // Computed after the upgrade, which works because the capture's rows come through
        // unchanged. For the store at 4 it has to be done this late, since its link is only
        // written by version 5 during the upgrade.
        const std::string lineage = c.bound ? expected_lineage(db.get()) : fx::lineage_of(db.get());
        // If the two lineages were equal, the table checks below could not tell which of them had
        // been stored.
        if (c.bound) {
            EXPECT_NE(lineage, fx::lineage_of(db.get()));
        }
        // These tables each hold a copy of the lineage id, and a store is consistent only if they
        // agree.
        for (const char* table :
             {"outbox_command_journal_meta", "outbox_materialized_attestation", "outbox_receipt_projection_meta",
              "outbox_rotation_request_authority", "calendar_action_authority_meta"}) {
            EXPECT_EQ(fx::query_text(db.get(), std::string("SELECT store_lineage_id FROM ") + table), lineage) << table;
        }
        // Applies to bound and unbound captures alike: a live Start gives the mode atomic_start
        // and its request id, unlike the standalone leases of the previous test.
        EXPECT_EQ(
            fx::query_text(db.get(), "SELECT mode || ':' || start_request_id FROM active_capture_lease_provenance"),
            "atomic_start:req-1");
        // The journal took over the outbox the capture left behind.
        EXPECT_EQ(fx::query_int(db.get(), "SELECT materialized_present FROM outbox_command_journal_meta"), 1);
        // A second run over the upgraded store must accept the capture's rows and the lineage as
        // they now stand, without refusing them as corrupt.
        auto reopened = st::migrate_and_verify(db.get(), ":memory:", std::nullopt);
        EXPECT_TRUE(reopened) << reopened.error();
    }
}
