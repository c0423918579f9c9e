#pragma once

// The recording core's handle on its private database: one SQLite connection
// together with what its open proved about the file behind it.
//
// A handle is of one of three kinds, fixed when it is made:
//   - a plaintext file or an encrypted file (opened with a key), made by the
//     open sequence (open_store.hpp): it holds the verified private-file
//     record of its database and the bootstrap guard of its directory, whose
//     lock keeps other processes out of that directory while the handle lives;
//   - an in-memory database (memory_store.hpp): no private-file record, no
//     guard unless the policy-driven open lends it the guard of its location,
//     and, when it stands in for a location that cannot be used, a fallback
//     that records why.
// Only encrypted and in-memory handles carry a plaintext companion (the
// plaintext file kept open beside them); only a plaintext handle keeps a
// pending encrypted handle (an encrypted file that could not be detached).
//
// After the open, a handle changes only in what the store's operations below
// change: its policy cell and the policy pair last stored in its file, its
// companion and pending handle, its fallback's failure class, and its guard's
// ownership at release. Releasing it first decides whether the connection may
// checkpoint the WAL on close (prepare_store_close), then closes the
// connection, then releases the policy cell, the fallback, the path, the
// private-file record, the bootstrap guard, the lineage, the plaintext
// companion and the pending encrypted handle, in that order. A handle is
// owned by whoever opened it and used by one thread at a time under its
// owner's lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/cipher/cipher.hpp"
#include "norvalis/store/error.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"

namespace norvalis::store {
class CoreStore;
}  // namespace norvalis::store

namespace norvalis::store::sqlcipher {
void record_store_failure(store::CoreStore& store, const store::StoreError& error) noexcept;
}  // namespace norvalis::store::sqlcipher

namespace norvalis::store {

namespace sql {
class KeptStatements;
}  // namespace sql

namespace private_store {
class BootstrapGuard;
class PrivateFile;
}  // namespace private_store

// Why an in-memory handle stands in for a location's database. The numbers
// are those that sqlcipher::store_status reports.
enum class FailureClass : std::uint8_t { KeyMissing = 0, CannotDecrypt = 1, DatabaseTooNew = 2 };

struct StoreFallback {
    // The instance id of the retired plaintext file, when one is known.
    std::optional<std::string> retired_source_instance;
    FailureClass failure_class = FailureClass::KeyMissing;
    friend bool operator==(const StoreFallback&, const StoreFallback&) = default;
};

class CoreStore {
public:
    enum class Kind : std::uint8_t { PlaintextFile, EncryptedFile, Memory };

    // A file handle from what the open sequence proved: its connection, the
    // path it was opened with, the verified private-file record (its
    // verified flag cleared) and the guard of its directory, its owner nonce,
    // the outbox journal's lineage (empty for a retired plaintext file) and
    // the policy pair read from the file, which also fills a new policy cell.
    static CoreStore file(cipher::Connection connection, std::string database_path,
                          private_store::PrivateFile&& private_file, private_store::BootstrapGuard&& guard,
                          std::uint64_t owner_nonce, std::string journal_lineage_id,
                          sqlcipher::SqlcipherPolicy stored_policy, bool encrypted);

    // An in-memory handle for the location `database_path`, sharing `policy_flags`.
    static CoreStore memory(cipher::Connection connection, std::string database_path, std::uint64_t owner_nonce,
                            std::string journal_lineage_id, sqlcipher::PolicyFlagsCell policy_flags,
                            sqlcipher::SqlcipherPolicy stored_policy);

    CoreStore(CoreStore&&) noexcept;
    CoreStore& operator=(CoreStore&&) = delete;
    CoreStore(const CoreStore&) = delete;
    CoreStore& operator=(const CoreStore&) = delete;
    ~CoreStore();

    sqlite3* db() const noexcept { return connection_.get(); }
    // The statements its connection keeps prepared (sql.hpp), finalized
    // before the connection closes.
    sql::KeptStatements& kept_statements() const;
    Kind kind() const noexcept { return kind_; }
    bool encrypted() const noexcept { return kind_ == Kind::EncryptedFile; }
    bool memory_only() const noexcept { return kind_ == Kind::Memory; }
    const std::string& database_path() const noexcept { return database_path_; }
    std::uint64_t owner_nonce() const noexcept { return owner_nonce_; }
    const std::string& journal_lineage_id() const noexcept { return journal_lineage_id_; }

    // Absent on in-memory handles.
    const private_store::PrivateFile* private_file() const noexcept { return private_file_.get(); }
    private_store::PrivateFile* private_file() noexcept { return private_file_.get(); }
    const private_store::BootstrapGuard* bootstrap_guard() const noexcept { return bootstrap_guard_.get(); }

    // The shared cell with the policy the store is asked to follow.
    const sqlcipher::PolicyFlagsCell& policy_flags() const noexcept { return policy_flags_; }
    // The pair last known to be stored in the file's policy row.
    sqlcipher::SqlcipherPolicy stored_policy() const noexcept { return stored_policy_; }
    bool policy_enabled() const noexcept { return stored_policy_.enabled; }
    bool policy_fail_closed() const noexcept { return stored_policy_.fail_closed; }

    // Present only on an in-memory handle that stands in for a location.
    const std::optional<StoreFallback>& fallback() const noexcept { return fallback_; }

    const CoreStore* plaintext_companion() const noexcept { return plaintext_companion_.get(); }
    CoreStore* plaintext_companion() noexcept { return plaintext_companion_.get(); }

    // --- The changes the store's operations make after the open.

    // The handle follows another holder's policy cell from now on.
    void share_policy_flags(sqlcipher::PolicyFlagsCell cell) noexcept;
    // A committed write stored this pair in the file's policy row.
    void note_stored_policy(sqlcipher::SqlcipherPolicy policy) noexcept { stored_policy_ = policy; }
    // The database now holds a copy of `source`'s: its journal lineage is
    // that copy's, and the handle follows `source`'s policy.
    void take_copied_content(std::string journal_lineage_id, const CoreStore& source);

    // An in-memory handle stands in for its location.
    void set_fallback(StoreFallback fallback);
    // The guard of the location, lent to an in-memory handle that has none.
    void hold_bootstrap_guard(private_store::BootstrapGuard&& guard);

    // Encrypted and in-memory handles only; an earlier companion is released.
    void set_plaintext_companion(std::unique_ptr<CoreStore> companion);
    void set_plaintext_companion(CoreStore&& companion);
    std::unique_ptr<CoreStore> take_plaintext_companion() noexcept { return std::move(plaintext_companion_); }
    // Plaintext file handles only.
    void keep_pending_encrypted(CoreStore&& encrypted);

private:
    CoreStore(Kind kind, cipher::Connection connection, std::string database_path, std::uint64_t owner_nonce,
              std::string journal_lineage_id, sqlcipher::PolicyFlagsCell policy_flags,
              sqlcipher::SqlcipherPolicy stored_policy);

    friend void prepare_store_close(CoreStore& store) noexcept;
    friend void sqlcipher::record_store_failure(CoreStore& store, const StoreError& error) noexcept;

    // The destructor releases these in the order the contract above gives.
    std::unique_ptr<CoreStore> pending_encrypted_;
    std::unique_ptr<CoreStore> plaintext_companion_;
    std::string journal_lineage_id_;
    std::unique_ptr<private_store::BootstrapGuard> bootstrap_guard_;
    std::unique_ptr<private_store::PrivateFile> private_file_;
    std::string database_path_;
    std::optional<StoreFallback> fallback_;
    sqlcipher::PolicyFlagsCell policy_flags_;
    cipher::Connection connection_;
    mutable std::unique_ptr<sql::KeptStatements> kept_statements_;

    std::uint64_t owner_nonce_ = 0;
    sqlcipher::SqlcipherPolicy stored_policy_;
    Kind kind_;
};

// The first step of releasing a handle, run before any member is closed:
// without a bootstrap guard nothing happens; otherwise the connection may
// checkpoint on close only when the guard is (or can become, without waiting)
// the owner of its directory's gate, and is told not to otherwise. Never fails.
void prepare_store_close(CoreStore& store) noexcept;

}  // namespace norvalis::store

namespace norvalis::store::sqlcipher {

// 3 when the handle is not a substitute, else its failure class (0, 1, 2).
std::uint8_t store_status(const store::CoreStore& store) noexcept;

// Keeps the reason of a failed reopen on a substitute: DatabaseTooNew sets
// class 2, DatabaseDecryptionFailed class 1 unless it is already 2; other
// errors and handles without a fallback are left as they are.
void record_store_failure(store::CoreStore& store, const store::StoreError& error) noexcept;

// A new share of the handle's policy cell.
PolicyFlagsCell share_policy_flags(const store::CoreStore& store);

}  // namespace norvalis::store::sqlcipher
