/*
 * Gives store tests an empty in-memory SQLite database and the DDL for two of its tables, which a
 * test creates itself through exec. exec_unchecked plants rows that the CHECK clauses would
 * refuse.
 */
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace norvalis::store::testing {

// The two store tables as the current schema declares them.
inline constexpr const char* kStoreInstanceDdl =
    "CREATE TABLE core_store_instance ("
    " singleton INTEGER PRIMARY KEY CHECK (singleton = 1),"
    " instance_id TEXT NOT NULL UNIQUE CHECK (length(instance_id) = 32)"
    ") STRICT";

// Also inserts the singleton row, with the three flags 0 and no source instance, so a test starts
// from an existing policy and changes it.
inline constexpr const char* kSqlcipherPolicyDdl =
    "CREATE TABLE core_sqlcipher_policy ("
    " singleton INTEGER PRIMARY KEY CHECK (singleton = 1),"
    " enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),"
    " fail_closed INTEGER NOT NULL CHECK (fail_closed IN (0, 1)),"
    " retired INTEGER NOT NULL CHECK (retired IN (0, 1)),"
    " source_instance TEXT"
    ") STRICT;"
    "INSERT INTO core_sqlcipher_policy (singleton, enabled, fail_closed, retired, source_instance)"
    " VALUES (1, 0, 0, 0, NULL)";

// An in-memory database, closed with the fixture.
class MemoryDb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    }
    // Runs even when SetUp failed; sqlite3_close takes a null handle as a no-op.
    void TearDown() override { sqlite3_close(db_); }

    void exec(const std::string& sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
        ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
        sqlite3_free(message);
    }

    // Writes that the table's checks would refuse, as a damaged file holds them.
    void exec_unchecked(const std::string& sql) {
        // A failed assertion in exec leaves only exec, so the checks are switched back on even
        // when the middle statement fails.
        exec("PRAGMA ignore_check_constraints = ON");
        exec(sql);
        exec("PRAGMA ignore_check_constraints = OFF");
    }

    sqlite3* db_ = nullptr;
};

}  // namespace norvalis::store::testing
