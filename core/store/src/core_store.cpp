/*
 * Manages what a store owns and the order in which it is let go. The factories make file-backed or
 * in-memory stores through one private constructor, and setters then attach a fallback, a
 * bootstrap guard or a second store, with asserts stating which kinds may hold which. The
 * destructor closes the connection before releasing what it depended on, after asking the guard
 * whether closing may checkpoint. The functions at the end report and refine the failure class of
 * a fallback store.
 */
#include "norvalis/store/core_store.hpp"

#include <cassert>

#include <sqlite3.h>

#include "private_store.hpp"
#include "sql.hpp"

namespace norvalis::store {

CoreStore::CoreStore(Kind kind, cipher::Connection connection, std::string database_path, std::uint64_t owner_nonce,
                     std::string journal_lineage_id, sqlcipher::PolicyFlagsCell policy_flags,
                     sqlcipher::SqlcipherPolicy stored_policy)
    : journal_lineage_id_(std::move(journal_lineage_id)),
      database_path_(std::move(database_path)),
      policy_flags_(std::move(policy_flags)),
      connection_(std::move(connection)),
      owner_nonce_(owner_nonce),
      stored_policy_(stored_policy),
      kind_(kind) {
    // Each store needs a flags cell from the start. Like the other asserts here, this states a
    // duty of the caller and is compiled out when NDEBUG is defined.
    assert(policy_flags_);
}

CoreStore CoreStore::file(cipher::Connection connection, std::string database_path,
                          private_store::PrivateFile&& private_file, private_store::BootstrapGuard&& guard,
                          std::uint64_t owner_nonce, std::string journal_lineage_id,
                          sqlcipher::SqlcipherPolicy stored_policy, bool encrypted) {
    // A file store gets a new flags cell, filled from the stored policy, while memory() takes the
    // cell its caller passes in.
    CoreStore store(
        encrypted ? Kind::EncryptedFile : Kind::PlaintextFile, std::move(connection), std::move(database_path),
        owner_nonce, std::move(journal_lineage_id),
        sqlcipher::make_policy_flags(sqlcipher::policy_to_bits(stored_policy.enabled, stored_policy.fail_closed)),
        stored_policy);
    // The file and the guard live on the heap, so moving the store hands over the pointers and
    // leaves both objects at their addresses.
    store.private_file_ = std::make_unique<private_store::PrivateFile>(std::move(private_file));
    store.bootstrap_guard_ = std::make_unique<private_store::BootstrapGuard>(std::move(guard));
    return store;
}

CoreStore CoreStore::memory(cipher::Connection connection, std::string database_path, std::uint64_t owner_nonce,
                            std::string journal_lineage_id, sqlcipher::PolicyFlagsCell policy_flags,
                            sqlcipher::SqlcipherPolicy stored_policy) {
    return CoreStore(Kind::Memory, std::move(connection), std::move(database_path), owner_nonce,
                     std::move(journal_lineage_id), std::move(policy_flags), stored_policy);
}

// Defaulted here and not in the class, because at this point the types behind the owning pointers
// are complete.
CoreStore::CoreStore(CoreStore&&) noexcept = default;

CoreStore::~CoreStore() {
    // The connection closes first, while the guard still decides whether it
    // may checkpoint; the files it used are released after it, the directory
    // lock after them, and the companion and pending handles last.
    if (connection_) {
        // Has to run while the connection is still open, since it may change a setting that SQLite
        // reads during the close.
        prepare_store_close(*this);
        // SQLite does not fully close a connection that still has unfinalized statements, so the
        // kept ones go first.
        kept_statements_.reset();
        connection_.reset();
    }
    policy_flags_.reset();
    fallback_.reset();
    private_file_.reset();
    bootstrap_guard_.reset();
    plaintext_companion_.reset();
    pending_encrypted_.reset();
}

sql::KeptStatements& CoreStore::kept_statements() const {
    // Created on first use, so a store that keeps no statements pays nothing for them.
    if (!kept_statements_) kept_statements_ = std::make_unique<sql::KeptStatements>();
    return *kept_statements_;
}

void CoreStore::share_policy_flags(sqlcipher::PolicyFlagsCell cell) noexcept {
    assert(cell);
    policy_flags_ = std::move(cell);
}

// For a store whose content was replaced by a copy. The new lineage id is passed in and not read
// from the source; the policy comes from the source, and both stores then use one flags cell.
// Kind, path and owner nonce stay as they were.
void CoreStore::take_copied_content(std::string journal_lineage_id, const CoreStore& source) {
    journal_lineage_id_ = std::move(journal_lineage_id);
    policy_flags_ = source.policy_flags_;
    stored_policy_ = source.stored_policy_;
}

void CoreStore::set_fallback(StoreFallback fallback) {
    assert(memory_only());
    fallback_ = std::move(fallback);
}

void CoreStore::hold_bootstrap_guard(private_store::BootstrapGuard&& guard) {
    // A memory store may hold one guard, and a second one is not allowed to replace it. From then
    // on the guard also decides about the checkpoint when this store closes.
    assert(memory_only() && !bootstrap_guard_);
    bootstrap_guard_ = std::make_unique<private_store::BootstrapGuard>(std::move(guard));
}

void CoreStore::set_plaintext_companion(std::unique_ptr<CoreStore> companion) {
    // A plaintext file can be a companion but cannot have one, so companions do not form a chain.
    // A null pointer is accepted and drops the present companion.
    assert(kind_ != Kind::PlaintextFile);
    assert(!companion || companion->kind_ == Kind::PlaintextFile);
    plaintext_companion_ = std::move(companion);
}

void CoreStore::set_plaintext_companion(CoreStore&& companion) {
    set_plaintext_companion(std::make_unique<CoreStore>(std::move(companion)));
}

void CoreStore::keep_pending_encrypted(CoreStore&& encrypted) {
    // The reverse pairing: a plaintext store holds an encrypted one. The held store is closed by
    // its own destructor, after everything else of this store has been released.
    assert(kind_ == Kind::PlaintextFile && encrypted.kind_ == Kind::EncryptedFile);
    pending_encrypted_ = std::make_unique<CoreStore>(std::move(encrypted));
}

void prepare_store_close(CoreStore& store) noexcept {
    if (!store.bootstrap_guard_ || !store.connection_) return;
    // SQLite normally checkpoints the write-ahead log when the last connection to a database
    // closes. If the guard refuses, the setting turns this off and the log stays as it is. Without
    // a guard the default remains.
    if (!store.bootstrap_guard_->prepare_close_checkpoint()) {
        sqlite3_db_config(store.connection_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
}

}  // namespace norvalis::store

namespace norvalis::store::sqlcipher {

std::uint8_t store_status(const store::CoreStore& store) noexcept {
    return store.fallback() ? static_cast<std::uint8_t>(store.fallback()->failure_class) : std::uint8_t{3};
}

void record_store_failure(store::CoreStore& store, const store::StoreError& error) noexcept {
    auto& fallback = store.fallback_;
    // A store without a fallback records nothing, so its status does not change.
    if (!fallback) return;
    using store::FailureClass;
    // The class can be raised but not lowered: after CannotDecrypt, a DatabaseTooNew error
    // replaces it, while a decryption failure after DatabaseTooNew changes nothing. Other errors
    // leave the class alone.
    if (error.is(store::StoreErrorKind::DatabaseTooNew)) {
        fallback->failure_class = FailureClass::DatabaseTooNew;
    } else if (error.is(store::StoreErrorKind::DatabaseDecryptionFailed) &&
               fallback->failure_class != FailureClass::DatabaseTooNew) {
        fallback->failure_class = FailureClass::CannotDecrypt;
    }
}

PolicyFlagsCell share_policy_flags(const store::CoreStore& store) { return store.policy_flags(); }

}  // namespace norvalis::store::sqlcipher
