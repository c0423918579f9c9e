/*
 * Checks the two stored rows that tie other outbox state to the command journal: the materialized
 * attestation and the rotation request authority. Each test builds a database at a chosen schema
 * version, reads the journal row and passes it to the verifier, which compares it with the stored
 * row. The damage tests first prove that the undamaged rows verify, then change one thing at a
 * time inside a savepoint and compare the whole error text. The order matters throughout: the
 * journal row must be in its final state before a row that binds it is written.
 */
#include "rotation_authority.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "migrations.hpp"
#include "norvalis/support/hash.hpp"
#include "outbox_journal.hpp"

namespace st = norvalis::store;
namespace fx = norvalis::store::testing;
using st::StoreErrorKind;

namespace {

// For journals that must be readable: value() throws if the read failed, which ends the test.
// Where a read error should be printed instead, the tests call the reader directly.
st::OutboxJournalMeta journal(sqlite3* db) { return st::read_outbox_journal_meta(db).value(); }

// One message covers lineage, materialization and journal head, so several kinds of damage give
// the same text and the case name has to tell them apart.
const std::string kAttestationDamage =
    "corrupt outbox materialized attestation durable state: attestation does not bind lineage, materialization, "
    "and journal head";
const std::string kRotationUnbound =
    "corrupt outbox rotation request authority durable state: authority does not bind the journal rotation source";
const std::string kRotationMalformed =
    "corrupt outbox rotation request authority durable state: authority row is malformed";

}  // namespace

// Ties the fixture to the production writers: if either changes the contents of a row alone, the
// comparison at the end fails.
TEST(RotationAuthority, PristineStoreVerifiesAndDataStepsWriteTheSameRows) {
    auto db = fx::store_at(29);
    ASSERT_TRUE(db);
    const auto j = journal(db.get());
    EXPECT_EQ(fx::outcome_text(st::verify_materialized_attestation(db.get(), j)), "ok");
    auto authority = st::verify_rotation_request_authority(db.get(), j);
    ASSERT_TRUE(authority) << authority.error();
    ASSERT_TRUE(authority->has_value());
    // The authority row exists even though this journal has no known source revision; the flag
    // says so, and the revision value alone would not.
    EXPECT_FALSE((*authority)->source_materialized_revision_known);
    EXPECT_EQ(st::read_materialized_attestation_hash(db.get()).value(), fx::pristine_attestation(db.get()));

    // The writers of the data steps produce exactly the hand-built rows.
    const auto attestation = st::read_materialized_attestation_row(db.get()).value();
    // Both rows are copied before the deletes. With the tables emptied, the writers have to
    // produce the rows anew, so equality cannot come from rows left in place.
    const auto rotation = st::read_rotation_request_authority_row(db.get()).value();
    ASSERT_TRUE(fx::run(db.get(), "DELETE FROM outbox_materialized_attestation"));
    ASSERT_TRUE(fx::run(db.get(), "DELETE FROM outbox_rotation_request_authority"));
    ASSERT_EQ(fx::outcome_text(st::attest_materialized_outbox(db.get())), "ok");
    ASSERT_EQ(fx::outcome_text(st::init_rotation_request_authority(db.get())), "ok");
    EXPECT_EQ(st::read_materialized_attestation_row(db.get()).value(), attestation);
    EXPECT_EQ(st::read_rotation_request_authority_row(db.get()).value(), rotation);
}

TEST(RotationAuthority, UnrecordedVersionsPassWithoutReading) {
    // Version 8 has neither table: a read would fail.
    auto db = fx::store_at(8);
    ASSERT_TRUE(db);
    const auto j = journal(db.get());
    EXPECT_EQ(fx::outcome_text(st::verify_materialized_attestation(db.get(), j)), "ok");
    // Success has two levels here: the call succeeds, yet the optional inside is empty. A caller
    // must check both before using the authority, unlike the attestation check, which just reports
    // ok.
    auto authority = st::verify_rotation_request_authority(db.get(), j);
    ASSERT_TRUE(authority) << authority.error();
    EXPECT_FALSE(authority->has_value());
}

// The hash is taken over the decoded bytes of the ids and not over their hex text, with the ids
// joined in list order and no separator or count between them.
TEST(RotationAuthority, HashesOfProtectedIntents) {
    EXPECT_EQ(st::rotation_request_authority_hash({}), norvalis::support::sha256_hex(std::string_view()));
    const std::vector<std::string> zero{std::string(64, '0')};
    EXPECT_EQ(st::rotation_request_authority_hash(zero), norvalis::support::sha256_hex(std::string(32, '\0')));
    // The first id decodes to 31 zero bytes and then a1, the second to 32 bytes of ff, so the
    // digest covers 64 bytes.
    const std::vector<std::string> two{std::string(62, '0') + "a1", std::string(64, 'f')};
    std::string bytes(31, '\0');
    bytes.push_back('\xa1');
    bytes += std::string(32, '\xff');
    EXPECT_EQ(st::rotation_request_authority_hash(two), norvalis::support::sha256_hex(bytes));
    EXPECT_EQ(st::hex_digit_value('f'), 15);
    // Capitals are refused and not folded to lower case, so one value has one accepted spelling.
    EXPECT_EQ(st::hex_digit_value('A'), std::nullopt);
    EXPECT_EQ(st::hex_digit_value('g'), std::nullopt);
}

TEST(RotationAuthority, AttestationWrittenAtVersionNineOverAMaterializedJournal) {
    // A journal sealed by version 7 with three replayed receipts and a
    // snapshot; version 9 attests it.
    const std::string head(64, 'c');
    // The callback runs for a schema version at a time. Sealing at version 7 comes before
    // attesting at version 9, which refuses an unsealed journal.
    auto db = fx::memory_database_at(9, [&](sqlite3* db, std::int64_t version) -> std::expected<void, std::string> {
        if (version == 7) {
            fx::run(db,
                    "UPDATE outbox_command_journal_meta SET sealed = 1, store_lineage_id = ?1, last_sequence = ?2, "
                    "retained_count = 3, journal_head_sha256 = ?3, materialized_present = 1, "
                    "materialized_revision = ?2, materialized_sha256 = ?3",
                    {std::string_view(fx::lineage_of(db)), std::string_view(st::format_u64_key(3)),
                     std::string_view(head)});
        }
        if (version == 9) {
            // An error returned here makes the build of the database fail, and its text is printed
            // by the assertion after it.
            if (auto ok = st::attest_materialized_outbox(db); !ok) return std::unexpected(ok.error().message());
        }
        return {};
    });
    ASSERT_TRUE(db) << db.error();
    auto j = journal(db->get());
    EXPECT_EQ(fx::outcome_text(st::verify_materialized_attestation(db->get(), j)), "ok");

    using Change = std::function<void(sqlite3*)>;
    // The change is a function and not a plain statement because some cases bind values computed
    // in C++.
    struct Case {
        const char* name;
        Change change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"revision spelled with a leading space",
         [](sqlite3* db) {
             // The value still reads as 3 when taken as a number, so this case holds the verifier
             // to the exact stored spelling.
             fx::run(db, "UPDATE outbox_materialized_attestation SET materialized_revision = ' 0000000000000000003'");
         },
         kAttestationDamage},
        {"journal retained count changed after attestation",
         [](sqlite3* db) {
             // Count and last sequence move together from 3 to 4, so the journal row still agrees
             // with itself and can be read. The damage then shows up in the comparison with the
             // attestation, which was written for 3.
             fx::run(db, "UPDATE outbox_command_journal_meta SET retained_count = 4, last_sequence = ?1",
                     {std::string_view(st::format_u64_key(4))});
         },
         kAttestationDamage},
        {"journal head copied wrong",
         [](sqlite3* db) {
             // The new head has the right length and valid digits; it differs from the journal's
             // in value alone, so a check of form would let it pass.
             fx::run(db, "UPDATE outbox_materialized_attestation SET journal_head_sha256 = ?1",
                     {std::string_view(std::string(64, 'd'))});
         },
         kAttestationDamage},
        {"materialized flag copied wrong",
         [](sqlite3* db) { fx::run(db, "UPDATE outbox_materialized_attestation SET materialized_present = 0"); },
         kAttestationDamage},
        {"row deleted", [](sqlite3* db) { fx::run(db, "DELETE FROM outbox_materialized_attestation"); },
         "corrupt outbox materialized attestation durable state: v9 attestation row is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same good rows. ROLLBACK TO undoes the change but leaves the
        // savepoint open, so RELEASE is needed as well before the name is used again. A failed
        // assertion leaves the test, so its damage does not reach the next case.
        ASSERT_TRUE(fx::run(db->get(), "SAVEPOINT s"));
        c.change(db->get());
        // A changed journal row is what the open reads: the journal is read again.
        auto current = st::read_outbox_journal_meta(db->get());
        ASSERT_TRUE(current) << current.error();
        // A change that did not take effect would give "ok" here, so the case would fail and not
        // pass unnoticed.
        EXPECT_EQ(fx::outcome_text(st::verify_materialized_attestation(db->get(), *current)), c.message);
        ASSERT_TRUE(fx::run(db->get(), "ROLLBACK TO s"));
        ASSERT_TRUE(fx::run(db->get(), "RELEASE s"));
    }
}

// The database stops at version 8 and the SQL of migration 9 is run by hand. That creates the
// table without the data step, so the writer can be called directly on a journal that was not
// sealed.
TEST(RotationAuthority, UnsealedJournalCannotBeAttested) {
    auto db = fx::memory_database_at(8);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(fx::exec(db->get(), norvalis::store::find_migration(9)->sql));
    EXPECT_EQ(fx::outcome_text(st::attest_materialized_outbox(db->get())),
              "corrupt outbox materialized attestation durable state: v9 cannot attest an unsealed journal");
}

TEST(RotationAuthority, RotationAuthorityCorruptions) {
    // Written at version 16 for a journal that rotated once.
    auto db = fx::memory_database_at(16, [](sqlite3* db, std::int64_t version) -> std::expected<void, std::string> {
        if (version == 16) {
            // The second epoch of a retired journal, rotated after sequence 5.
            const std::string k1 = st::format_u64_key(1), k2 = st::format_u64_key(2), k5 = st::format_u64_key(5);
            const std::string k6 = st::format_u64_key(6), k7 = st::format_u64_key(7), k9 = st::format_u64_key(9);
            // The same digest serves for the journal head, the compacted receipts and the
            // materialized state; the test needs a well-formed value, not distinct ones.
            const std::string hash(64, 'c');
            // The numbers must agree with each other. Epoch 1 ended at sequence 5 with 5 receipts
            // retained, and all 5 are compacted. Epoch 2 has reached sequence 7, so 7 - 5 = 2 are
            // retained. The current materialized revision is 9, and the one at retirement was 6.
            fx::run(
                db,
                "UPDATE outbox_command_journal_meta SET current_epoch = ?1, compacted_through_sequence = ?2, "
                "last_sequence = ?3, retained_count = 2, journal_head_sha256 = ?4, compacted_receipt_sha256 = ?4, "
                "materialized_present = 1, materialized_revision = ?5, materialized_sha256 = ?4, "
                "legacy_protocol_retired = 1, retirement_source_epoch = ?6, retirement_source_head_sequence = ?2, "
                "retirement_source_retained_count = 5, retirement_source_materialized_revision = ?7, "
                "rotation_source_epoch = ?6, rotation_source_head_sequence = ?2, rotation_source_retained_count = 5",
                {std::string_view(k2), std::string_view(k5), std::string_view(k7), std::string_view(hash),
                 std::string_view(k9), std::string_view(k1), std::string_view(k6)});
            // Must follow the update, since the authority is derived from the journal's rotation
            // source. Written earlier, it would not bind epoch 1 and sequence 5.
            if (auto ok = st::init_rotation_request_authority(db); !ok) return std::unexpected(ok.error().message());
            return {};
        }
        // Other versions use the ordinary steps. Version 16 returns before this, so the pristine
        // step for it does not run on the rotated journal.
        return fx::pristine_data_steps(db, version);
    });
    ASSERT_TRUE(db) << db.error();
    // Read once and used for every case, because the cases damage the authority table and leave
    // the journal alone.
    auto j = st::read_outbox_journal_meta(db->get());
    ASSERT_TRUE(j) << j.error();
    auto verified = st::verify_rotation_request_authority(db->get(), *j);
    ASSERT_TRUE(verified) << verified.error();
    ASSERT_TRUE(verified->has_value());
    // These are the rotation source values set above, epoch 1 and sequence 5, and not the current
    // epoch 2 and sequence 7.
    EXPECT_EQ((*verified)->source_epoch, 1U);
    EXPECT_EQ((*verified)->source_head_sequence, 5U);

    struct Case {
        const char* name;
        const char* sql;
        std::string message;
    };
    // The cases fall into groups by message. A well-formed value that disagrees, such as epoch 2
    // where the journal says 1, is unbound. A row that breaks its own rules, such as revision 4
    // marked as unknown, is malformed. A key that cannot be parsed is reported under the name of
    // its field, and a deleted row as missing.
    const std::vector<Case> cases = {
        {"source epoch differs from the journal's",
         "UPDATE outbox_rotation_request_authority SET source_epoch = '00000000000000000002'", kRotationUnbound},
        {"attestation over other facts",
         "UPDATE outbox_rotation_request_authority SET protected_intent_ids_sha256 = "
         "'0000000000000000000000000000000000000000000000000000000000000000'",
         kRotationUnbound},
        {"unknown revision that is not zero",
         "UPDATE outbox_rotation_request_authority SET source_materialized_revision = '00000000000000000004'",
         kRotationMalformed},
        {"lineage in capitals",
         "UPDATE outbox_rotation_request_authority SET store_lineage_id = upper(store_lineage_id)", kRotationMalformed},
        {"epoch key not canonical",
         "UPDATE outbox_rotation_request_authority SET source_epoch = '0000000000000000000x'",
         "corrupt outbox rotation authority source epoch durable state: invalid canonical u64 key"},
        {"row deleted", "DELETE FROM outbox_rotation_request_authority",
         "corrupt outbox rotation request authority durable state: authority row is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fx::run(db->get(), "SAVEPOINT s"));
        // The statement itself must succeed: the damage has to be something the schema lets in, so
        // that the verifier and not a constraint is what catches it.
        ASSERT_TRUE(fx::run(db->get(), c.sql));
        EXPECT_EQ(fx::outcome_text(st::verify_rotation_request_authority(db->get(), *j)), c.message);
        ASSERT_TRUE(fx::run(db->get(), "ROLLBACK TO s"));
        ASSERT_TRUE(fx::run(db->get(), "RELEASE s"));
    }
}
