#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cipher_test_support.hpp"
#include "page_codec.hpp"

namespace norvalis::cipher::test {
namespace {

constexpr const char* kMarker = "MARKER-7f3a-plaintext-must-not-leak";

// Rows of ~300 bytes carrying the marker, enough to fill several pages.
void write_marker_rows(sqlite3* db, int from, int count) {
    exec_ok(db, "BEGIN");
    for (int i = from; i < from + count; ++i) {
        exec_ok(db, "INSERT INTO t(id, body) VALUES(" + std::to_string(i) + ", '" + kMarker + "-" + std::to_string(i) +
                        "' || hex(zeroblob(120)))");
    }
    exec_ok(db, "COMMIT");
}

struct RoundTripCase {
    const char* name;
    const char* journal_mode;
    bool keyed;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The marker is written, then rewritten so that the journal holds pages with
// it; the raw files are scanned while the connection still has its WAL or
// journal, and again after the database is closed.
TEST_P(RoundTrip, MarkerNeverReachesTheFilesAndReadsBack) {
    const RoundTripCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(1);
    {
        Connection db = open_db(path);
        if (c.keyed) exec_ok(db.get(), "PRAGMA key = \"" + key_literal(key) + "\"");
        EXPECT_EQ(scalar(db.get(), std::string("PRAGMA journal_mode = ") + c.journal_mode), c.journal_mode);
        exec_ok(db.get(), "PRAGMA wal_autocheckpoint = 0");
        exec_ok(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
        write_marker_rows(db.get(), 0, 200);
        exec_ok(db.get(), "UPDATE t SET body = 'replaced' WHERE id % 2 = 0");
        exec_ok(db.get(), "BEGIN; UPDATE t SET body = 'pending' WHERE id % 2 = 1");

        bool leaked = false;
        for (const char* suffix : {"", "-wal", "-journal"}) {
            leaked = leaked || file_contains(path + suffix, kMarker);
        }
        EXPECT_EQ(leaked, !c.keyed);
        exec_ok(db.get(), "ROLLBACK");
    }
    EXPECT_EQ(file_contains(path, kMarker), !c.keyed);

    Connection db = c.keyed ? open_keyed(path, key) : open_db(path);
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), "200");
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t WHERE body = 'replaced'"), "100");
    EXPECT_EQ(scalar(db.get(), "SELECT body FROM t WHERE id = 7"), std::string(kMarker) + "-7" + std::string(240, '0'));
    EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, RoundTrip,
                         ::testing::Values(RoundTripCase{"wal", "wal", true},
                                           RoundTripCase{"persist_journal", "persist", true},
                                           RoundTripCase{"delete_journal", "delete", true},
                                           RoundTripCase{"plaintext_control", "wal", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every file in `dir`, by name and, for those SQLite unlinked as soon as it
// opened them, through this process's descriptors.
struct TemporaryFileScan {
    explicit TemporaryFileScan(std::string in) : dir(std::move(in)) {}

    std::string dir;
    std::set<std::string> seen;
    bool leaked = false;

    void operator()() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) look(entry.path().string(), entry.path().string());
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
            std::error_code link_ec;
            const std::string target = fs::read_symlink(entry.path(), link_ec).string();
            if (!link_ec && target.rfind(dir + "/", 0) == 0) look(target, entry.path().string());
        }
    }
    void look(const std::string& name, const std::string& readable) {
        seen.insert(name);
        leaked = leaked || file_contains(readable, kMarker);
    }
};

void scan_function(sqlite3_context* context, int, sqlite3_value** argv) {
    if (sqlite3_value_int(argv[0]) % 1000 == 0) (*static_cast<TemporaryFileScan*>(sqlite3_user_data(context)))();
    sqlite3_result_int(context, 1);
}

// Work that makes SQLite spill to temporary files with a small page cache: a
// statement journal (an UPDATE of every row inside a transaction), sorter
// files (an ORDER BY no index serves), a temporary database and an ephemeral
// index. The files are scanned while SQLite holds them.
void spill_to_temporary_files(sqlite3* db, TemporaryFileScan& scan) {
    ASSERT_EQ(sqlite3_create_function(db, "scan", 1, SQLITE_UTF8, &scan, scan_function, nullptr, nullptr), SQLITE_OK);
    exec_ok(db, "PRAGMA journal_mode = WAL; PRAGMA cache_size = 10; PRAGMA temp_store = FILE");
    exec_ok(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL UNIQUE)");
    exec_ok(db, std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                            "INSERT INTO t SELECT i, '") +
                    kMarker + "-' || i || hex(randomblob(200)) FROM n");

    exec_ok(db, "BEGIN; UPDATE t SET body = body || '+' WHERE scan(id)");
    scan();
    exec_ok(db, "COMMIT");

    sqlite3_stmt* sorted = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT body FROM t ORDER BY substr(body, 40)", -1, &sorted, nullptr), SQLITE_OK);
    int rows = 0;
    while (sqlite3_step(sorted) == SQLITE_ROW) {
        if (++rows % 1000 == 1) scan();
    }
    sqlite3_finalize(sorted);
    EXPECT_EQ(rows, 6000);

    exec_ok(db, "PRAGMA temp.cache_size = 10; CREATE TEMP TABLE copy AS SELECT body FROM t WHERE scan(id)");
    scan();
    EXPECT_EQ(scalar(db, "SELECT count(DISTINCT substr(body, 40)) FROM t WHERE scan(id)"), "6000");
    scan();
}

// SQLite's temporary files go to the directory that `sqlite3_temp_directory`
// names, here a folder of the test's own.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& path) : saved_(sqlite3_temp_directory) {
        sqlite3_temp_directory = sqlite3_mprintf("%s", path.c_str());
    }
    ~TemporaryDirectory() {
        sqlite3_free(sqlite3_temp_directory);
        sqlite3_temp_directory = saved_;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

private:
    char* saved_;
};

TEST(TemporaryFiles, NeverHoldDatabaseContentOnDisk) {
    TempDir dir;
    TempDir spill;
    const std::string spill_dir = fs::canonical(spill.file(".")).string();
    ASSERT_TRUE(register_cipher_vfs().has_value());
    TemporaryDirectory temporary(spill_dir);

    // The same work on SQLite's own VFS shows that it does spill, and that the
    // scan finds the rows in what it spills.
    {
        sqlite3* plain = nullptr;
        ASSERT_EQ(sqlite3_open_v2(dir.file("plain.sqlite").c_str(), &plain, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  "unix"),
                  SQLITE_OK);
        Connection owned(plain);
        TemporaryFileScan scan(spill_dir);
        spill_to_temporary_files(plain, scan);
        EXPECT_FALSE(scan.seen.empty());
        EXPECT_TRUE(scan.leaked);
    }

    const std::string path = dir.file("db.sqlite");
    TemporaryFileScan scan(spill_dir);
    {
        Connection db = open_keyed(path, make_key(13));
        spill_to_temporary_files(db.get(), scan);
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            EXPECT_FALSE(file_contains(path + suffix, kMarker)) << suffix;
        }
    }
    EXPECT_TRUE(scan.seen.empty()) << *scan.seen.begin();
    EXPECT_FALSE(scan.leaked);
    EXPECT_FALSE(file_contains(path, kMarker));
}

TEST(CipherFormat, EncryptedFileHasSaltAndReservedBytes) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(2);
    {
        Connection db = open_keyed(path, key);
        exec_ok(db.get(), "CREATE TABLE t(x)");
        EXPECT_EQ(scalar(db.get(), "PRAGMA page_size"), "4096");
        // SQLite keeps the codec's reserved bytes out of every page.
        int reserve = -1;
        ASSERT_EQ(sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve), SQLITE_OK);
        EXPECT_EQ(reserve, 80);
    }
    const std::vector<std::uint8_t> bytes = read_file(path);
    ASSERT_EQ(bytes.size() % 4096, 0u);
    EXPECT_NE(std::string(bytes.begin(), bytes.begin() + 16), std::string("SQLite format 3\0", 16));

    // A second database gets another salt.
    const std::string other = dir.file("other.sqlite");
    { Connection db = open_keyed(other, key); }
    const std::vector<std::uint8_t> other_bytes = read_file(other);
    ASSERT_GE(other_bytes.size(), 16u);
    EXPECT_FALSE(std::equal(bytes.begin(), bytes.begin() + 16, other_bytes.begin()));
}

TEST(CipherFormat, PageSizeStaysWithTheParameters) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(9);
    Connection db = open_keyed(path, key);
    exec_ok(db.get(), "CREATE TABLE t(x); INSERT INTO t VALUES ('kept')");
    exec_ok(db.get(), "PRAGMA page_size = 8192");
    EXPECT_NE(exec(db.get(), "VACUUM"), SQLITE_OK);
    db.reset();
    db = open_keyed(path, key);
    EXPECT_EQ(scalar(db.get(), "PRAGMA page_size"), "4096");
    EXPECT_EQ(scalar(db.get(), "SELECT x FROM t"), "kept");
    EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

TEST(CipherPragmas, VersionAnswersOnEveryConnectionBeforeAnyKey) {
    TempDir dir;
    for (const char* name : {"plain.sqlite", "keyed.sqlite"}) {
        Connection db = open_db(dir.file(name));
        EXPECT_EQ(scalar(db.get(), "PRAGMA cipher_version"), std::string(cipher_version()));
        EXPECT_FALSE(cipher_version().empty());
    }
}

TEST(CipherPragmas, KeyIsRefusedWhenMalformedOrLate) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(3);
    const std::string hex = support::hex_encode(key.span());
    Connection db = open_db(path);
    for (const std::string& literal : {std::string("secret passphrase"), "x'" + hex.substr(2) + "'",
                                       "x'" + hex + hex.substr(0, 32) + "'", "x'" + hex.substr(1) + "g'"}) {
        EXPECT_EQ(exec(db.get(), "PRAGMA key = \"" + literal + "\""), SQLITE_ERROR) << literal;
    }
    EXPECT_EQ(exec(db.get(), "PRAGMA rekey = \"" + key_literal(key) + "\""), SQLITE_ERROR);
    // Upper-case digits are a valid literal too.
    std::string upper = key_literal(key);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(scalar(db.get(), "PRAGMA key = \"" + upper + "\""), "ok");
    exec_ok(db.get(), "CREATE TABLE t(x)");
    // Once the database has been read, a key is too late.
    EXPECT_EQ(exec(db.get(), "PRAGMA key = \"" + key_literal(key) + "\""), SQLITE_MISUSE);
    EXPECT_FALSE(set_key(db.get(), "main", key).has_value());
    EXPECT_FALSE(set_key(db.get(), "nosuch", key).has_value());
}

// ------------------------------------------------------------ failures

// A closed, checkpointed encrypted database of six pages or more.
std::string make_database(const TempDir& dir, const SecretBytes& key) {
    const std::string path = dir.file("db.sqlite");
    Connection db = open_keyed(path, key);
    exec_ok(db.get(), "PRAGMA journal_mode = WAL");
    exec_ok(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    exec_ok(db.get(),
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
            "INSERT INTO t SELECT i, hex(randomblob(100)) FROM n");
    exec_ok(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    return path;
}

enum class Damage { WrongKey, NoKey, PlaintextWithKey, FlipPage3, SwapPages, CutMidPage, CutAtPage, CutBelowPage };

struct FailureCase {
    const char* name;
    Damage damage;
    int first_read;  // result of the first schema read
    int full_scan;   // result of reading every row (when the first read passed)
};

class OpenFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OpenFailure, FailsCleanlyWithoutData) {
    const FailureCase& c = GetParam();
    TempDir dir;
    const SecretBytes key = make_key(4);
    std::string path = make_database(dir, key);
    std::vector<std::uint8_t> bytes = read_file(path);
    ASSERT_GE(bytes.size(), 6u * 4096);
    switch (c.damage) {
        case Damage::FlipPage3: bytes[2 * 4096 + 100] ^= 0x01; break;
        case Damage::SwapPages:  // each page verifies only at its own number
            std::swap_ranges(bytes.begin() + 2 * 4096, bytes.begin() + 3 * 4096, bytes.begin() + 3 * 4096);
            break;
        case Damage::CutMidPage: bytes.resize(bytes.size() - 4096 / 2); break;
        case Damage::CutAtPage: bytes.resize(bytes.size() - 2 * 4096); break;
        case Damage::CutBelowPage: bytes.resize(1000); break;
        default: break;
    }
    write_file(path, bytes);
    if (c.damage == Damage::PlaintextWithKey) {
        path = dir.file("plain.sqlite");
        Connection plain = open_db(path);
        exec_ok(plain.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO t VALUES(1, 'x')");
    }

    Connection db = open_db(path);
    if (c.damage == Damage::WrongKey) {
        ASSERT_TRUE(set_key(db.get(), "main", make_key(5)).has_value());
    } else if (c.damage != Damage::NoKey) {
        ASSERT_TRUE(set_key(db.get(), "main", key).has_value());
    }
    EXPECT_EQ(query(db.get(), "SELECT count(*) FROM sqlite_master").rc, c.first_read);
    if (c.first_read == SQLITE_OK) {
        const QueryResult rows = query(db.get(), "SELECT id, body FROM t ORDER BY id");
        EXPECT_EQ(rows.rc, c.full_scan);
        // Whatever came before the failure is genuine: 200 hex digits each.
        for (const auto& row : rows.rows) EXPECT_EQ(row[1].size(), 200u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, OpenFailure,
    ::testing::Values(FailureCase{"wrong_key", Damage::WrongKey, SQLITE_NOTADB, 0},
                      FailureCase{"no_key", Damage::NoKey, SQLITE_NOTADB, 0},
                      FailureCase{"plaintext_with_key", Damage::PlaintextWithKey, SQLITE_NOTADB, 0},
                      FailureCase{"flipped_byte_page_3", Damage::FlipPage3, SQLITE_OK, SQLITE_CORRUPT},
                      FailureCase{"swapped_pages_3_4", Damage::SwapPages, SQLITE_OK, SQLITE_CORRUPT},
                      FailureCase{"cut_mid_page", Damage::CutMidPage, SQLITE_OK, SQLITE_CORRUPT},
                      FailureCase{"cut_at_page", Damage::CutAtPage, SQLITE_CORRUPT, 0},
                      FailureCase{"cut_below_one_page", Damage::CutBelowPage, SQLITE_NOTADB, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Rewrites page 1 of a closed encrypted file with an IV chosen so that bytes
// 16 and 17 of the file (the first ciphertext bytes) read `target`, big-endian.
// The page stays valid: same salt, same plaintext, a fresh authentication code.
void recraft_page_one(std::vector<std::uint8_t>& file, const SecretBytes& key, const CipherParams& params,
                      std::uint16_t target) {
    namespace d = detail;
    std::array<std::uint8_t, d::kSaltSize> salt{};
    std::copy_n(file.begin(), d::kSaltSize, salt.begin());
    const auto material = d::derive_key_material(key, salt, params);
    ASSERT_TRUE(material);
    std::vector<std::uint8_t> plain(file.begin(), file.begin() + params.page_size);
    d::PageCipher cipher(material);
    ASSERT_TRUE(cipher.decrypt(plain.data(), 1));

    const std::size_t reserve = params.reserve_size();
    const std::size_t body = params.page_size - reserve - d::kSaltSize;
    const std::uint8_t* aes_key = material->cipher_key.data();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_NE(ctx, nullptr);
    // CBC's first block is AES(IV xor plaintext block): search the IVs.
    std::array<std::uint8_t, d::kIvSize> iv{};
    bool found = false;
    for (std::uint32_t n = 0; n < (1U << 24) && !found; ++n) {
        std::memcpy(iv.data(), &n, sizeof n);
        std::uint8_t block[16];
        for (std::size_t i = 0; i < 16; ++i) block[i] = static_cast<std::uint8_t>(iv[i] ^ plain[d::kSaltSize + i]);
        std::uint8_t out[32];
        int len = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, aes_key, nullptr), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &len, block, 16), 1);
        found = ((out[0] << 8) | out[1]) == target;
    }
    ASSERT_TRUE(found);
    std::vector<std::uint8_t> page(params.page_size, 0);
    std::copy(salt.begin(), salt.end(), page.begin());
    int len = 0;
    int final_len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, aes_key, iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(
        EVP_EncryptUpdate(ctx, page.data() + d::kSaltSize, &len, plain.data() + d::kSaltSize, static_cast<int>(body)),
        1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, page.data() + d::kSaltSize + len, &final_len), 1);
    EVP_CIPHER_CTX_free(ctx);
    std::uint8_t* stored_iv = page.data() + params.page_size - reserve;
    std::copy(iv.begin(), iv.end(), stored_iv);
    std::vector<std::uint8_t> signed_part(page.begin() + d::kSaltSize, page.begin() + d::kSaltSize + body + d::kIvSize);
    for (int shift = 0; shift < 32; shift += 8) signed_part.push_back(0);
    signed_part[signed_part.size() - 4] = 1;  // page number 1, little-endian
    unsigned int mac_len = 0;
    ASSERT_NE(HMAC(params.hmac == HmacHash::Sha1 ? EVP_sha1() : EVP_sha512(), material->hmac_key.data(),
                   static_cast<int>(material->hmac_key.size()), signed_part.data(), signed_part.size(),
                   stored_iv + d::kIvSize, &mac_len),
              nullptr);
    ASSERT_EQ(mac_len, d::hmac_size(params.hmac));
    ASSERT_EQ((page[16] << 8) | page[17], target);
    std::copy(page.begin(), page.end(), file.begin());
}

// Before the key is set, SQLite takes the page size from bytes 16-17, which an
// encrypted file fills with ciphertext. Whatever they read (here 16384, 32768
// and 65536 as SQLite decodes them), one damaged page after page 1 must cost
// only the rows on that page, exactly as with any other bytes there.
TEST(OpenFailure, CiphertextNeverSetsThePageSize) {
    struct Layout {
        const char* name;
        CipherParams params;
    };
    const Layout layouts[] = {{"sqlcipher4", sqlcipher4_params()}, {"sqlcipher3", sqlcipher3_params()}};
    constexpr int kRows = 100;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TempDir dir;
        const SecretBytes key = make_key(12);
        const std::string path = dir.file("db.sqlite");
        std::uint32_t damaged = 0;
        {
            Connection db = open_keyed(path, key, layout.params);
            exec_ok(db.get(), "PRAGMA journal_mode = WAL");
            exec_ok(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
            exec_ok(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                  std::to_string(kRows) + ") INSERT INTO t SELECT i, hex(randomblob(100)) FROM n");
            // The first leaf page of the table, after its root.
            damaged = static_cast<std::uint32_t>(
                std::stoul(scalar(db.get(), "SELECT min(pageno) FROM dbstat WHERE name = 't' AND pagetype = 'leaf'")));
            exec_ok(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
        }
        ASSERT_GT(damaged, 1U);
        ASSERT_LE(damaged * layout.params.page_size, 16384U);  // inside the span of every crafted page size
        std::vector<std::uint8_t> original = read_file(path);
        original[(damaged - 1) * layout.params.page_size + 200] ^= 0x10;

        // What a reader gets: the schema read, then each row on its own.
        const auto outcome = [&](const std::vector<std::uint8_t>& bytes) {
            write_file(path, bytes);
            Connection db = open_keyed(path, key, layout.params);
            std::vector<int> results{query(db.get(), "SELECT count(*) FROM sqlite_master").rc};
            for (int id = 1; id <= kRows; ++id) {
                const QueryResult row = query(db.get(), "SELECT body FROM t WHERE id = " + std::to_string(id));
                results.push_back(
                    row.rc == SQLITE_OK && row.rows.size() == 1 && row.rows[0][0].size() == 200 ? SQLITE_OK : row.rc);
            }
            results.push_back(query(db.get(), "SELECT count(*) FROM t").rc);
            return results;
        };
        const std::vector<int> reference = outcome(original);
        EXPECT_EQ(reference.front(), SQLITE_OK);
        EXPECT_EQ(reference.back(), SQLITE_CORRUPT);
        const auto lost = std::count(reference.begin() + 1, reference.end() - 1, SQLITE_CORRUPT);
        const auto kept = std::count(reference.begin() + 1, reference.end() - 1, SQLITE_OK);
        EXPECT_GT(lost, 0);
        EXPECT_EQ(lost + kept, kRows);
        EXPECT_GT(kept, kRows / 2);

        for (const std::uint16_t bytes_16_17 : {0x4000, 0x8000, 0x0001, 0x1234}) {
            SCOPED_TRACE(testing::Message() << "bytes 16-17 0x" << std::hex << bytes_16_17);
            std::vector<std::uint8_t> crafted = original;
            recraft_page_one(crafted, key, layout.params, bytes_16_17);
            EXPECT_EQ(outcome(crafted), reference);
        }
    }
}

// A WAL left by a crash must survive a connection that cannot read it: a
// wrong key or no key fails, and even an ordinary close (which checkpoints and
// removes the WAL when it can) leaves the committed transactions in place.
TEST(OpenFailure, UnreadableConnectionLeavesTheWalAlone) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(6);
    {
        Connection db = open_keyed(path, key);
        exec_ok(db.get(), "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
        exec_ok(db.get(), "CREATE TABLE t(x); INSERT INTO t VALUES('committed')");
        close_leaving_wal(std::move(db));
    }
    ASSERT_GT(file_size(path + "-wal"), 0u);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connection db = open_db(path);
        if (attempt == 0) {
            ASSERT_TRUE(set_key(db.get(), "main", make_key(7)).has_value());
        }
        EXPECT_EQ(query(db.get(), "SELECT count(*) FROM sqlite_master").rc, SQLITE_NOTADB);
        EXPECT_EQ(query(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)").rc, SQLITE_NOTADB);
    }
    Connection db = open_keyed(path, key);
    EXPECT_EQ(scalar(db.get(), "SELECT x FROM t"), "committed");
}

// A damaged frame in a WAL left by a crash ends the log there: the
// transactions before it survive, nothing of it or after it is read.
TEST(OpenFailure, DamagedWalFrameEndsTheLog) {
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    const SecretBytes key = make_key(8);
    {
        Connection db = open_keyed(path, key);
        exec_ok(db.get(), "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
        exec_ok(db.get(), "CREATE TABLE t(x); INSERT INTO t VALUES('first')");
        exec_ok(db.get(), "INSERT INTO t VALUES('second')");
        close_leaving_wal(std::move(db));
    }
    std::vector<std::uint8_t> wal = read_file(path + "-wal");
    ASSERT_GT(wal.size(), 4096u);
    wal[wal.size() - 100] ^= 0x40;  // inside the last frame's page
    write_file(path + "-wal", wal);

    Connection db = open_keyed(path, key);
    EXPECT_EQ(scalar(db.get(), "SELECT group_concat(x) FROM t"), "first");
    EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace norvalis::cipher::test
