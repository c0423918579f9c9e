#pragma once

// The recording core's handle on its private database: one SQLite connection
// together with what its open proved about the file behind it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/cipher/cipher.hpp"
#include "norvalis/store/error.hpp"
#include "norvalis/store/private_store.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"

namespace norvalis::store {

// Why an in-memory handle stands in for the location's database.
inline constexpr std::uint8_t kFailureKeyMissing = 0;
inline constexpr std::uint8_t kFailureCannotDecrypt = 1;
inline constexpr std::uint8_t kFailureDatabaseTooNew = 2;

struct StoreFallback {
    // The instance id of the retired plaintext file, when one is known.
    std::optional<std::string> retired_source_instance;
    std::uint8_t failure_class = kFailureKeyMissing;
};

// One open of the store. Owned by whoever opened it and used by one thread at
// a time under its owner's lock. Releasing it first decides whether the
// connection may checkpoint the WAL on close (prepare_store_close), then
// closes the connection, then releases the other members in the order below.
class CoreStore {
public:
    CoreStore() = default;
    CoreStore(CoreStore&&) noexcept = default;
    CoreStore& operator=(CoreStore&&) = delete;
    CoreStore(const CoreStore&) = delete;
    CoreStore& operator=(const CoreStore&) = delete;
    ~CoreStore();

    sqlite3* db() const noexcept { return connection.get(); }

    // Members are destroyed in reverse order of declaration: the connection
    // (closed explicitly first by the destructor), the policy cell, the
    // fallback, the path, the private-file record, the bootstrap guard, the
    // lineage, the plaintext companion and the pending encrypted handle.
    std::unique_ptr<CoreStore> pending_encrypted;
    std::unique_ptr<CoreStore> plaintext_companion;
    std::string journal_lineage_id;
    std::optional<private_store::BootstrapGuard> bootstrap_guard;
    std::optional<private_store::PrivateFile> private_file;
    std::string database_path;
    std::optional<StoreFallback> fallback;
    sqlcipher::PolicyFlagsCell policy_flags;
    cipher::Connection connection;

    std::uint64_t owner_nonce = 0;
    bool policy_enabled = false;
    bool policy_fail_closed = false;
    bool encrypted = false;
    bool memory_only = false;
};

// The first step of releasing a handle, run before any member is closed:
// without a bootstrap guard nothing happens; otherwise the connection may
// checkpoint on close only when the guard is (or can become, without waiting)
// the owner of its directory's gate, and is told not to otherwise. Never fails.
void prepare_store_close(CoreStore& store) noexcept;

}  // namespace norvalis::store

namespace norvalis::sqlcipher {

// 3 when the handle is not a substitute, else its failure class (0, 1, 2).
std::uint8_t store_status(const store::CoreStore& store) noexcept;

// Keeps the reason of a failed reopen on a substitute: DatabaseTooNew sets
// class 2, DatabaseDecryptionFailed class 1 unless it is already 2; other
// errors and handles without a fallback are left as they are.
void record_store_failure(store::CoreStore& store, const store::StoreError& error) noexcept;

// A new share of the handle's policy cell.
PolicyFlagsCell share_policy_flags(const store::CoreStore& store);

// Where the store counts its encryption decisions: the process counters
// unless another set is given. `observe`, when set, sees every counted event
// with its context, in order.
struct DecisionCounter {
    diagnostics::EncryptionDiagnostics* counters = nullptr;
    std::function<void(diagnostics::EncryptionEvent event, std::uint8_t context)> observe;

    void set_context_flags(bool audio_encryption, bool sqlcipher, bool fail_closed) const;
    std::uint8_t count_current(diagnostics::EncryptionEvent event) const;
    std::uint8_t count_with_flags(diagnostics::EncryptionEvent event, bool sqlcipher, bool fail_closed) const;
    void count(std::uint8_t context, diagnostics::EncryptionEvent event) const;

private:
    diagnostics::EncryptionDiagnostics& target() const;
};

}  // namespace norvalis::sqlcipher
