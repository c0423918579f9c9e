#pragma once

// The guarded open of the private database and its sidecars: owner-only
// single-link files opened without following links, inside the gate's
// ownership, and identity checks around every SQLite open of those files.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/store/error.hpp"
#include "norvalis/support/clock.hpp"
#include "norvalis/support/poison_mutex.hpp"
#include "private_store_common.hpp"
#include "private_store_gate.hpp"

struct sqlite3;

namespace norvalis::store::private_store {

// Busy results of the guarded open (reported as `Sql` with SQLITE_BUSY).
inline constexpr std::string_view kConcurrentWriter = "verified concurrent SQLite bootstrap writer";
inline constexpr std::string_view kRecoveryAppeared = "private SQLite recovery appeared during bootstrap";
inline constexpr std::string_view kRecoveryDisappeared = "private SQLite recovery disappeared during bootstrap";
inline constexpr std::string_view kRecoveryIdentityChanged =
    "private SQLite recovery identity changed during bootstrap";
inline constexpr std::string_view kSameProcessPublishing = "verified same-process SQLite owner is publishing recovery";
inline constexpr std::string_view kCrossProcessPublishing =
    "verified cross-process SQLite owner is publishing recovery";
inline constexpr std::string_view kPublishedRecovery = "verified canonical SQLite bootstrap owner published recovery";

// How many descriptors may be parked because they named the wrong file
// before no new descriptor is opened at all.
inline constexpr std::size_t kQuarantineLimit = 32;

class SharedDescriptor;
struct PublishedBootstrap;

inline constexpr std::size_t kSidecarCount = 3;  // WAL, shared memory, rollback journal

// The verified descriptors and identities of one database file and its
// sidecars, as returned by the guarded open.
class PrivateFile {
public:
    PrivateFile(PrivateFile&&) noexcept;
    PrivateFile& operator=(PrivateFile&&) noexcept;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    ~PrivateFile();

    const std::string& directory_path() const noexcept { return directory_path_; }
    // The canonical directory joined with the database's file name.
    const std::string& database_path() const noexcept { return database_path_; }
    const std::string& file_name() const noexcept { return file_name_; }
    uid_t user() const noexcept { return user_; }
    int directory_fd() const noexcept { return directory_.get(); }
    FileIdentity database_identity() const noexcept { return database_identity_; }
    // The process-wide shared descriptor of the database.
    int database_fd() const noexcept;
    bool created() const noexcept { return created_; }
    bool verified() const noexcept { return verified_; }
    // The store open clears this before it keeps the record, so that the
    // record no longer counts as a publication.
    void clear_verified() noexcept { verified_ = false; }

private:
    friend struct PrivateFileAccess;
    PrivateFile();

    std::string directory_path_;
    std::string database_path_;
    std::string file_name_;
    uid_t user_ = 0;
    UniqueFd directory_;
    FileIdentity database_identity_;
    std::shared_ptr<SharedDescriptor> database_;
    std::array<std::shared_ptr<SharedDescriptor>, kSidecarCount> sidecar_snapshot_;
    bool created_ = false;
    std::shared_ptr<PublishedBootstrap> published_;
    bool verified_ = false;
};

// The guarded open, inside `guard`'s ownership of the gate: the entry point
// that may create the database, and the one that requires it to exist.
std::expected<PrivateFile, StoreError> open_guarded_creating(std::string_view database_path,
                                                             std::chrono::nanoseconds remaining,
                                                             const BootstrapGuard& guard,
                                                             const support::Clock& clock = support::system_clock());
std::expected<PrivateFile, StoreError> open_guarded_existing(std::string_view database_path,
                                                             std::chrono::nanoseconds remaining,
                                                             const BootstrapGuard& guard,
                                                             const support::Clock& clock = support::system_clock());

// A refused join or guarded open.
struct GuardedOpenRefusal {
    GuardedOpenRefusal(StoreError refusal)  // NOLINT(google-explicit-constructor)
        : error(std::move(refusal)) {}
    StoreError error;
};

// The refusals of a join that may clear by themselves: a WAL or
// shared-memory file at the store's name that the published store does not
// hold yet, while its publisher settles its files. The open tries again
// after one of these once its own record still verifies.
inline constexpr std::string_view kWalChangedDuringOpen = "WAL changed during SQLite open";
inline constexpr std::string_view kSharedMemoryChangedDuringOpen = "shared-memory changed during SQLite open";
bool is_unsettled_sidecar(const StoreError& error) noexcept;

// A second opener joins the existing store that `published` published.
std::expected<PrivateFile, GuardedOpenRefusal> join_published(std::string_view database_path,
                                                              std::chrono::nanoseconds remaining,
                                                              const BootstrapGuard& guard, const PrivateFile& published,
                                                              const support::Clock& clock = support::system_clock());

// Re-verifies the sidecars after SQLite touched the store files, taking a
// process-wide descriptor for each new one.
std::expected<void, StoreError> revalidate_private_file(PrivateFile& file);

// The directory, the database and its sidecars are still the verified ones.
std::expected<void, StoreError> verify_open_identity(const PrivateFile& file);

// Whether `file` was verified and its database is now a WAL-mode SQLite file.
std::expected<bool, StoreError> has_verified_publication(const PrivateFile& file);

// `current` opened the very store that `published` published; sets
// `current`'s verified flag.
std::expected<void, StoreError> verify_publication(PrivateFile& current, const PrivateFile& published);

// The descriptors the process holds for this record's files: the database's
// first, then every sidecar descriptor in WAL, shared-memory, rollback-journal
// order. They stay open while `file` lives.
struct HeldDescriptor {
    int fd = -1;
    bool database = false;
};
std::expected<std::vector<HeldDescriptor>, StoreError> held_descriptors(const PrivateFile& file);

// The busy result that asks the opener to join a published store.
bool is_published_recovery(const StoreError& error) noexcept;

// ---------------------------------------------------------------------------
// SQLite's own view of the file it opened.

struct FileMoveCheck {
    enum class Outcome : std::uint8_t { Unmoved, Moved, Failed };
    Outcome outcome = Outcome::Unmoved;
    int code = 0;  // the SQLite result code of a failed call

    bool unmoved() const noexcept { return outcome == Outcome::Unmoved; }
    // "opened SQLite database moved or was replaced", the failed call's text,
    // or empty when unmoved.
    std::string message() const;
};

// Asks the connection whether the file behind `schema` moved or was replaced.
FileMoveCheck verify_file_unmoved(sqlite3* connection, const char* schema);
inline FileMoveCheck verify_main_file_unmoved(sqlite3* connection) { return verify_file_unmoved(connection, "main"); }
inline FileMoveCheck verify_encrypted_file_unmoved(sqlite3* connection) {
    return verify_file_unmoved(connection, "encrypted");
}

namespace detail {

// A descriptor parked because it named the wrong file: kept open (so its
// number is not reused while a record may still refer to it) until the
// process ends.
struct QuarantineEntry {
    UniqueFd raw;
    std::shared_ptr<SharedDescriptor> shared;
};

// The descriptors the process holds per file identity, the quarantine, and
// the published bootstrap records. Created on first use and never destroyed.
struct DescriptorRegistry {
    std::map<FileIdentity, std::weak_ptr<SharedDescriptor>> descriptors;
    std::vector<QuarantineEntry> quarantine;
    std::map<FileIdentity, std::weak_ptr<PublishedBootstrap>> published;
};
support::PoisonMutex<DescriptorRegistry>& descriptor_registry();

}  // namespace detail

}  // namespace norvalis::store::private_store
