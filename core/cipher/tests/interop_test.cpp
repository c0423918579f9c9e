// The page format against the installed `sqlcipher` command (SQLCipher 3),
// with SQLCipher 3's parameters. Only closed, checkpointed files are
// exchanged: WAL and journal checksums differ by design.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "cipher_test_support.hpp"

namespace norvalis::cipher::test {
namespace {

bool have_sqlcipher() { return std::system("command -v sqlcipher >/dev/null 2>&1") == 0; }

// Runs the script through `sqlcipher -batch` on `path`; its output and status.
std::pair<std::string, int> run_sqlcipher(const TempDir& dir, const std::string& path, const std::string& script) {
    const std::string script_path = dir.file("script.sql");
    write_file(script_path, std::vector<std::uint8_t>(script.begin(), script.end()));
    const std::string command = "sqlcipher -batch '" + path + "' < '" + script_path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    return {output, status};
}

std::string key_pragma(const SecretBytes& key) { return "PRAGMA key = \"" + key_literal(key) + "\";\n"; }

// Rows spread over many 1024-byte pages, one of them with overflow pages.
constexpr const char* kFill =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL);\n"
    "CREATE INDEX t_body ON t(body);\n"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)\n"
    "  INSERT INTO t SELECT i, printf('row-%04d-', i) || substr(hex(zeroblob(60)), 1, 100) FROM n;\n"
    "INSERT INTO t VALUES (1000, 'long-' || hex(zeroblob(3000)));\n";

constexpr const char* kCheck =
    "SELECT count(*) || ' ' || sum(length(body)) || ' ' || max(body LIKE 'row-0300-%') FROM t;\n"
    "PRAGMA integrity_check;\n";

constexpr const char* kExpected = "301 38705 1\nok\n";

TEST(SqlcipherInterop, CommandReadsWhatTheCodecWrote) {
    if (!have_sqlcipher()) GTEST_SKIP() << "the sqlcipher command is not installed";
    TempDir dir;
    const std::string path = dir.file("ours.db");
    const SecretBytes key = make_key(51);
    {
        Connection db = open_keyed(path, key, sqlcipher3_params());
        exec_ok(db.get(), "PRAGMA journal_mode = WAL");
        exec_ok(db.get(), kFill);
        EXPECT_EQ(scalar(db.get(), "PRAGMA page_size"), "1024");
        exec_ok(db.get(), "PRAGMA journal_mode = DELETE");
    }
    ASSERT_EQ(file_size(path + "-wal"), 0u);
    const auto [output, status] = run_sqlcipher(dir, path, key_pragma(key) + kCheck);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, kExpected);

    // The command verifies pages: another key is refused.
    const auto [refused, refused_status] = run_sqlcipher(dir, path, key_pragma(make_key(52)) + kCheck);
    EXPECT_NE(refused.find("is not a database"), std::string::npos) << refused;
}

TEST(SqlcipherInterop, CodecReadsWhatTheCommandWrote) {
    if (!have_sqlcipher()) GTEST_SKIP() << "the sqlcipher command is not installed";
    TempDir dir;
    const std::string path = dir.file("theirs.db");
    const SecretBytes key = make_key(53);
    const auto [output, status] = run_sqlcipher(dir, path, key_pragma(key) + kFill);
    ASSERT_EQ(status, 0) << output;
    ASSERT_EQ(file_size(path + "-journal"), 0u);

    Connection db = open_keyed(path, key, sqlcipher3_params());
    std::string checked;
    for (const auto& row : query(db.get(), kCheck).rows) checked += row[0] + "\n";
    EXPECT_EQ(checked, "301 38705 1\n");
    EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
    // And keeps writing it in the same format.
    exec_ok(db.get(), "INSERT INTO t VALUES (2000, 'ours')");
    db.reset();
    const auto [again, again_status] =
        run_sqlcipher(dir, path, key_pragma(key) + "SELECT body FROM t WHERE id = 2000;\nPRAGMA integrity_check;\n");
    EXPECT_EQ(again, "ours\nok\n");

    // With SQLCipher 4's parameters the pages do not verify.
    Connection wrong = open_keyed(path, key);
    EXPECT_EQ(query(wrong.get(), "SELECT count(*) FROM sqlite_master").rc, SQLITE_NOTADB);
}

}  // namespace
}  // namespace norvalis::cipher::test
