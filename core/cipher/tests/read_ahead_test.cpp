// Pages verified together, eight HMACs at a time, and the read-ahead of a
// scan: a page that verified ahead must be exactly what decrypting it alone
// gives, a damaged one must fail as it does alone, and a page another
// connection rewrote after it was read ahead must be read again.

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "cipher_test_support.hpp"
#include "page_codec.hpp"

namespace norvalis::cipher::test {
namespace {

namespace d = detail;

// ----------------------------------------------------------- verify_pages

enum class Harm { None, Ciphertext, Iv, Tag, WrongNumber };

struct BatchCase {
    const char* name;
    bool sqlcipher3;      // SQLCipher 3's parameters: HMAC-SHA1, one page at a time
    std::uint32_t first;  // page number of the first page; 1 puts page 1 in the batch
    std::size_t count;
    Harm harm;
    std::size_t harmed;  // index of the harmed page
};

class VerifyPages : public ::testing::TestWithParam<BatchCase> {};

TEST_P(VerifyPages, AgreesWithDecryptingEachPage) {
    const BatchCase& c = GetParam();
    const CipherParams params = c.sqlcipher3 ? sqlcipher3_params() : sqlcipher4_params();
    std::array<std::uint8_t, d::kSaltSize> salt{};
    salt.fill(0x5a);
    const auto material = d::derive_key_material(make_key(9), salt, params);
    ASSERT_TRUE(material);
    d::PageCipher cipher(material);
    ASSERT_TRUE(cipher.ready());

    const std::size_t size = params.page_size;
    std::mt19937 random(c.count * 31 + c.first);
    std::vector<std::uint8_t> stored(c.count * size);
    std::vector<std::uint32_t> pgnos(c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
        std::vector<std::uint8_t> plain(size);
        std::generate(plain.begin(), plain.end(), [&] { return static_cast<std::uint8_t>(random()); });
        pgnos[i] = c.first + static_cast<std::uint32_t>(i);
        ASSERT_TRUE(cipher.encrypt(plain.data(), stored.data() + i * size, pgnos[i]));
    }
    std::uint8_t* harmed = stored.data() + c.harmed * size;
    const std::size_t reserve = params.reserve_size();
    switch (c.harm) {
        case Harm::None: break;
        case Harm::Ciphertext: harmed[size / 2] ^= 0x01; break;
        case Harm::Iv: harmed[size - reserve] ^= 0x80; break;
        case Harm::Tag: harmed[size - reserve + d::kIvSize + 3] ^= 0x04; break;
        case Harm::WrongNumber: pgnos[c.harmed] += 1000; break;
    }

    std::vector<const std::uint8_t*> pages(c.count);
    for (std::size_t i = 0; i < c.count; ++i) pages[i] = stored.data() + i * size;
    auto verified = std::make_unique<bool[]>(c.count);
    cipher.verify_pages(pages, pgnos, {verified.get(), c.count});

    for (std::size_t i = 0; i < c.count; ++i) {
        std::vector<std::uint8_t> alone(pages[i], pages[i] + size);
        const bool alone_ok = cipher.decrypt(alone.data(), pgnos[i]);
        EXPECT_EQ(verified[i], alone_ok) << "page " << i;
        EXPECT_EQ(alone_ok, c.harm == Harm::None || i != c.harmed) << "page " << i;
        if (!verified[i]) continue;
        std::vector<std::uint8_t> out(size, 0xee);
        ASSERT_TRUE(cipher.decrypt_verified(pages[i], out.data(), pgnos[i]));
        EXPECT_EQ(out, alone) << "page " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, VerifyPages,
                         ::testing::Values(BatchCase{"one_page", false, 5, 1, Harm::None, 0},
                                           BatchCase{"eight_pages", false, 2, 8, Harm::None, 0},
                                           BatchCase{"page_one_among_eleven", false, 1, 11, Harm::None, 0},
                                           BatchCase{"ciphertext_in_lane_five", false, 2, 8, Harm::Ciphertext, 5},
                                           BatchCase{"iv_in_second_group", false, 7, 17, Harm::Iv, 9},
                                           BatchCase{"tag_of_last_page", false, 3, 11, Harm::Tag, 10},
                                           BatchCase{"page_number_of_first_lane", false, 40, 32, Harm::WrongNumber, 0},
                                           BatchCase{"sqlcipher3_pages", true, 1, 9, Harm::Ciphertext, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------- scans

constexpr int kRows = 4000;  // about 200 pages of 4096 bytes

// The start of a row's body, as printf('old-%05d-', id) writes it.
std::string body_prefix(const std::string& tag, std::size_t id) {
    const std::string digits = std::to_string(id);
    return tag + "-" + std::string(5 - std::min<std::size_t>(5, digits.size()), '0') + digits + "-";
}

// A closed encrypted database of kRows rows whose bodies name their id.
std::string make_long_table(const TempDir& dir, const SecretBytes& key) {
    const std::string path = dir.file("long.sqlite");
    Connection db = open_keyed(path, key);
    exec_ok(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    exec_ok(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(kRows) +
                          ") INSERT INTO t SELECT i, printf('old-%05d-', i) || hex(randomblob(90)) FROM n");
    return path;
}

enum class ScanDamage { None, FlipPage, SwapPages };

struct ScanCase {
    const char* name;
    ScanDamage damage;
    int result;
};

class ScanThroughReadAhead : public ::testing::TestWithParam<ScanCase> {};

// Pages deep in a scan are read ahead; a damaged one among them still fails
// the scan there, and every row before it is genuine.
TEST_P(ScanThroughReadAhead, ReturnsEveryRowOrStopsAtTheDamage) {
    const ScanCase& c = GetParam();
    TempDir dir;
    const SecretBytes key = make_key(12);
    const std::string path = make_long_table(dir, key);
    std::vector<std::uint8_t> bytes = read_file(path);
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kDamaged = 120;  // well past the first read-ahead
    ASSERT_GT(bytes.size(), (kDamaged + 2) * kPage);
    switch (c.damage) {
        case ScanDamage::None: break;
        case ScanDamage::FlipPage: bytes[(kDamaged - 1) * kPage + 700] ^= 0x20; break;
        case ScanDamage::SwapPages:
            std::swap_ranges(bytes.begin() + (kDamaged - 1) * kPage, bytes.begin() + kDamaged * kPage,
                             bytes.begin() + kDamaged * kPage);
            break;
    }
    write_file(path, bytes);

    Connection db = open_keyed(path, key);
    exec_ok(db.get(), "PRAGMA cache_size = 4");
    const QueryResult rows = query(db.get(), "SELECT id, body FROM t");
    EXPECT_EQ(rows.rc, c.result);
    if (c.result == SQLITE_OK) {
        EXPECT_EQ(rows.rows.size(), static_cast<std::size_t>(kRows));
    } else {
        EXPECT_LT(rows.rows.size(), static_cast<std::size_t>(kRows));
    }
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        ASSERT_EQ(rows.rows[i][0], std::to_string(i + 1));
        ASSERT_EQ(rows.rows[i][1].substr(0, 10), body_prefix("old", i + 1));
        ASSERT_EQ(rows.rows[i][1].size(), 190U);
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, ScanThroughReadAhead,
                         ::testing::Values(ScanCase{"intact", ScanDamage::None, SQLITE_OK},
                                           ScanCase{"flipped_byte", ScanDamage::FlipPage, SQLITE_CORRUPT},
                                           ScanCase{"swapped_pages", ScanDamage::SwapPages, SQLITE_CORRUPT}),
                         [](const auto& info) { return std::string(info.param.name); });

class RewrittenAfterReadAhead : public ::testing::TestWithParam<const char*> {};

// A scan stops in the middle of the table, so the pages after its last row
// were read ahead. Another connection then rewrites every row (in WAL mode,
// checkpointed into the database file). The pages the first connection reads
// afterwards must be the rewritten ones.
TEST_P(RewrittenAfterReadAhead, ReadsTheNewPages) {
    TempDir dir;
    const SecretBytes key = make_key(13);
    const std::string path = make_long_table(dir, key);
    const std::string mode = GetParam();

    Connection reader = open_keyed(path, key);
    Connection writer = open_keyed(path, key);
    ASSERT_EQ(scalar(reader.get(), "PRAGMA journal_mode = " + mode), mode);
    exec_ok(reader.get(), "PRAGMA cache_size = 2");

    constexpr int kStop = kRows / 2;
    sqlite3_stmt* scan = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader.get(), "SELECT id FROM t", -1, &scan, nullptr), SQLITE_OK);
    while (sqlite3_step(scan) == SQLITE_ROW && sqlite3_column_int(scan, 0) < kStop) {
    }
    sqlite3_finalize(scan);

    exec_ok(writer.get(), "UPDATE t SET body = printf('new-%05d-', id) || hex(randomblob(90))");
    if (mode == "wal") exec_ok(writer.get(), "PRAGMA wal_checkpoint(TRUNCATE)");

    // Point reads, off any run: each leaf page comes straight from the file.
    for (int id = kStop + 1; id <= kStop + 400; id += 7) {
        ASSERT_EQ(scalar(reader.get(), "SELECT substr(body, 1, 10) FROM t WHERE id = " + std::to_string(id)),
                  body_prefix("new", static_cast<std::size_t>(id)));
    }
    EXPECT_EQ(scalar(reader.get(), "SELECT count(*) FROM t WHERE body LIKE 'new-%'"), std::to_string(kRows));
}

INSTANTIATE_TEST_SUITE_P(JournalModes, RewrittenAfterReadAhead, ::testing::Values("delete", "wal"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace norvalis::cipher::test
