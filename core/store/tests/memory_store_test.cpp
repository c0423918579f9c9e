/*
 * Tests stores that live in memory in place of a plaintext database file, and the return from such
 * a substitute to the encrypted file. The MemoryStore tests check what a memory store takes over
 * from a plaintext store: rows, lineage, policy cell, and the plaintext store itself as companion.
 * The StoreReopen tests make a request from a substitute, open the encrypted file with it and hand
 * the companion over. The policy cell is shared by pointer, and adoption depends on both stores
 * holding the same one. In the setup steps a plaintext store is closed by leaving its scope before
 * its path is opened again.
 */
#include "norvalis/store/memory_store.hpp"

#include <gtest/gtest.h>

#include "instance.hpp"
#include "memory_store_internal.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/sqlcipher_open.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"
#include "store_open_fixture.hpp"

namespace norvalis::store::open_test {
namespace {

using private_store::test::ScratchDir;

CoreStore open_plain(const std::string& path) {
    auto store = open_store_without_key(path, kOpenTimeout);
    // EXPECT, because a failing ASSERT does a bare return, which does not compile in a function
    // that returns a value.
    EXPECT_TRUE(store) << store.error();
    return std::move(*store);
}

// A plaintext file with rows, retired by hand when asked (no encrypted file).
CoreStore plaintext_with_rows(const std::string& path, bool retired) {
    CoreStore store = open_plain(path);
    insert_rows(store.db(), 0, 4);
    if (retired) {
        // The instance id is read from this same database, so the file names itself as the source.
        // The marking is done in SQL, so no encrypted file is needed.
        const std::string instance = *read_store_instance_id(store.db());
        exec_ok(store.db(), "UPDATE core_sqlcipher_policy SET retired=1, source_instance='" + instance + "'");
    }
    return store;
}

TEST(MemoryStore, FinishStoreOpen) {
    struct Case {
        const char* name;
        bool retired;
        bool copy;
        int rows;
        bool fallback;
    };
    // The file holds 4 rows in each case. A copy brings them along (4), an empty store does not
    // (0), and only the retired file gives the store a fallback.
    const Case cases[] = {
        {"copy of a live file", false, true, 4, false},
        {"empty in place of a live file", false, false, 0, false},
        {"empty in place of a retired file", true, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        {
            CoreStore first = plaintext_with_rows(dir.file("core.sqlite"), c.retired);
            // The policy is written to the database, and the scope then closes this store. The
            // reopened one below must report the policy as enabled from what was stored.
            ASSERT_TRUE(sqlcipher::update_policy(first.db(), true, false));
        }
        CoreStore plain = open_plain(dir.file("core.sqlite"));
        ASSERT_TRUE(plain.policy_enabled());
        // The instance id and the policy cell are taken here because `plain` is moved into
        // finish_store_open below and must not be read afterwards.
        const std::string instance = *read_store_instance_id(plain.db());
        sqlcipher::store_policy_bits(plain.policy_flags(), true, true);
        const auto cell = plain.policy_flags();
        auto memory = sqlcipher::finish_store_open(std::move(plain), c.copy);
        ASSERT_TRUE(memory) << memory.error();
        EXPECT_TRUE(memory->memory_only());
        EXPECT_FALSE(memory->encrypted());
        EXPECT_FALSE(memory->private_file());
        EXPECT_EQ(row_count(memory->db()), c.rows);
        EXPECT_EQ(memory->fallback().has_value(), c.fallback);
        EXPECT_EQ(sqlcipher::store_status(*memory), c.fallback ? 1 : 3);
        if (c.fallback) {
            EXPECT_EQ(memory->fallback()->retired_source_instance, instance);
        }
        // This compares pointers, not flag values: the memory store must hold the very cell of the
        // plaintext store, so that a later change of the bits is seen by both.
        EXPECT_EQ(memory->policy_flags(), cell);
        EXPECT_TRUE(memory->policy_enabled());
        EXPECT_EQ(memory->database_path(), dir.file("core.sqlite"));
        ASSERT_TRUE(memory->plaintext_companion());
        EXPECT_EQ(memory->journal_lineage_id().size(), 64U);
        // A copy carries the lineage of the file; a new database has its own.
        EXPECT_EQ(memory->journal_lineage_id() == memory->plaintext_companion()->journal_lineage_id(), c.copy);
        // SQLite keeps foreign key enforcement per connection and does not store it in the
        // database, so neither a copy nor a new database gets it from the file.
        EXPECT_EQ(scalar(memory->db(), "PRAGMA foreign_keys"), "1");
        EXPECT_EQ(sqlcipher::no_live_plaintext(*memory), c.retired);
    }
}

TEST(MemoryStore, GrowthIsCappedAboveTheStartingSize) {
    ScratchDir dir;
    CoreStore plain = plaintext_with_rows(dir.file("core.sqlite"), false);
    auto copy = sqlcipher::open_memory_store(plain.db());
    ASSERT_TRUE(copy) << copy.error();
    const long pages = std::stol(scalar(copy->get(), "PRAGMA page_count"));
    const long page_size = std::stol(scalar(copy->get(), "PRAGMA page_size"));
    // The cap is the starting page count plus 134217728 bytes (128 MiB) expressed in pages. With
    // 4096-byte pages that is 32768 more pages, so a 50-page copy may grow to 32818.
    EXPECT_EQ(std::stol(scalar(copy->get(), "PRAGMA max_page_count")), pages + 134217728L / page_size);
}

TEST(MemoryStore, VolatileStoreCarriesTheGivenPolicy) {
    auto store = sqlcipher::open_volatile_store("/nowhere/core.sqlite", true, false);
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->memory_only());
    EXPECT_FALSE(store->fallback());
    EXPECT_FALSE(store->plaintext_companion());
    // Enabled without fail-closed is the value 1 in the policy cell, which the two accessors below
    // decode again.
    EXPECT_EQ(store->policy_flags()->load(), 1);
    EXPECT_TRUE(store->policy_enabled());
    EXPECT_FALSE(store->policy_fail_closed());
    EXPECT_EQ(scalar(store->db(), "PRAGMA user_version"), "29");
    // This store has neither a fallback nor a companion, and it yields no reopen request even when
    // a key is offered.
    EXPECT_FALSE(sqlcipher::reopen_request(*store, make_key(1)));
}

// A location whose plaintext file was moved into the encrypted one and that
// was then opened without the key: the substitute the runtime later replaces.
struct SubstituteLocation {
    // The order of the members matters: `p` is initialised from `dir`, so `dir` has to be declared
    // first.
    ScratchDir dir;
    std::string p = dir.file("core.sqlite");
    AudioSealingKey key = make_key(5);

    void move() {
        {
            CoreStore plain = open_plain(p);
            insert_rows(plain.db(), 0, 3);
            ASSERT_TRUE(sqlcipher::update_policy(plain.db(), true, false));
        }
        // Opening with the key while the policy is enabled is what moves the rows. The plaintext
        // store above has left its scope by now, so the file is not held open by this fixture.
        auto moved = storage_generation::open_store_with_policy(p, key, true);
        ASSERT_TRUE(moved) << moved.error();
        ASSERT_TRUE(moved->store.encrypted());
    }

    CoreStore substitute() {
        // The same path and policy as in move(), but without a key: the result is the substitute
        // and not the encrypted store.
        auto opened = storage_generation::open_store_with_policy(p, std::nullopt, true);
        EXPECT_TRUE(opened) << opened.error();
        return std::move(opened->store);
    }
};

TEST(StoreReopen, SubstituteIsReplacedByTheEncryptedFile) {
    SubstituteLocation at;
    at.move();
    CoreStore substitute = at.substitute();
    // Status 0 is the state before a failed reopen is recorded; the next test shows it becoming 1.
    ASSERT_EQ(sqlcipher::store_status(substitute), 0);
    ASSERT_TRUE(substitute.plaintext_companion());
    EXPECT_TRUE(sqlcipher::no_live_plaintext(substitute));

    auto request = sqlcipher::reopen_request(substitute, at.key);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->database_path, at.p);
    EXPECT_TRUE(request->retired_source_instance);
    EXPECT_EQ(request->policy_flags, substitute.policy_flags());

    EventTrail trail;
    auto reopened = sqlcipher::ensure_store_open(*request, trail.counter());
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(trail.names(), (std::vector<std::string>{"sqlcipher-open-attempt", "sqlcipher-open-encrypted",
                                                       "sqlcipher-open-succeeded"}));
    EXPECT_TRUE(reopened->encrypted());
    EXPECT_EQ(row_count(reopened->db()), 3);
    EXPECT_EQ(reopened->policy_flags(), substitute.policy_flags());
    EXPECT_FALSE(reopened->plaintext_companion());  // the request named the source: P was not opened

    // The result has two layers: the outer one says whether adoption failed, the inner bool
    // whether the companion changed hands. Here it does, so the substitute is left without one.
    auto adopted = sqlcipher::adopt_plaintext_companion(*reopened, substitute);
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_TRUE(*adopted);
    EXPECT_TRUE(reopened->plaintext_companion());
    EXPECT_FALSE(substitute.plaintext_companion());
    EXPECT_TRUE(sqlcipher::no_live_plaintext(*reopened));

    // Without the source instance in the request the retired file is opened
    // to find it, and becomes the companion.
    request->retired_source_instance.reset();
    auto second = sqlcipher::ensure_store_open(*request);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->plaintext_companion());
}

TEST(StoreReopen, FailuresAreCountedAndLeaveTheSubstitute) {
    SubstituteLocation at;
    at.move();
    CoreStore substitute = at.substitute();
    // The location was encrypted with make_key(5). A request with another key is still handed out,
    // and the mismatch surfaces when the file is opened.
    auto wrong_key = sqlcipher::reopen_request(substitute, make_key(6));
    ASSERT_TRUE(wrong_key);
    EventTrail trail;
    auto refused = sqlcipher::ensure_store_open(*wrong_key, trail.counter());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(StoreErrorKind::DatabaseDecryptionFailed));
    EXPECT_EQ(trail.names(),
              (std::vector<std::string>{"sqlcipher-open-attempt", "sqlcipher-decryption-failed", "sqlcipher-failed"}));
    // A failed open does not touch the substitute by itself. The caller records the error, which
    // moves the status from 0 to 1, and the companion stays for another try.
    sqlcipher::record_store_failure(substitute, refused.error());
    EXPECT_EQ(sqlcipher::store_status(substitute), 1);
    EXPECT_TRUE(substitute.plaintext_companion());

    // A live plaintext file is not a source to reopen from.
    ScratchDir dir;
    const std::string live = dir.file("core.sqlite");
    { CoreStore plain = plaintext_with_rows(live, false); }
    // With no source instance in the request, the plaintext file has to be consulted. It carries
    // no retired mark, so the open ends in failure although a key is given.
    sqlcipher::ReopenRequest request{live, std::nullopt, sqlcipher::make_policy_flags(1), make_key(5)};
    EventTrail live_trail;
    auto not_retired = sqlcipher::ensure_store_open(request, live_trail.counter());
    ASSERT_FALSE(not_retired);
    EXPECT_EQ(live_trail.names().back(), "sqlcipher-failed");
}

TEST(StoreReopen, AdoptionRules) {
    SubstituteLocation at;
    at.move();
    CoreStore substitute = at.substitute();
    auto request = sqlcipher::reopen_request(substitute, at.key);
    ASSERT_TRUE(request);
    auto reopened = sqlcipher::ensure_store_open(*request);
    ASSERT_TRUE(reopened) << reopened.error();

    // Another policy cell: nothing happens.
    reopened->share_policy_flags(sqlcipher::make_policy_flags(substitute.policy_flags()->load()));
    auto other_cell = sqlcipher::adopt_plaintext_companion(*reopened, substitute);
    ASSERT_TRUE(other_cell);
    EXPECT_FALSE(*other_cell);
    EXPECT_TRUE(substitute.plaintext_companion());

    // A companion that is not retired is refused.
    reopened->share_policy_flags(substitute.policy_flags());
    // The shared cell has been put back first; otherwise adoption would again stop at the
    // differing cell and this check would not be reached. The retired mark is cleared through the
    // companion's own connection.
    exec_ok(substitute.plaintext_companion()->db(), "UPDATE core_sqlcipher_policy SET retired=0");
    auto live = sqlcipher::adopt_plaintext_companion(*reopened, substitute);
    ASSERT_FALSE(live);
    EXPECT_TRUE(live.error().is(StoreErrorKind::DatabaseDecryptionFailed));
    EXPECT_TRUE(substitute.plaintext_companion());
}

}  // namespace
}  // namespace norvalis::store::open_test
