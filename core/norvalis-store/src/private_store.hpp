#pragma once

// The private database bootstrap: one opener at a time per canonical
// directory (in this process and across processes), owner-only single-link
// files opened without following links, and identity checks around every
// SQLite open of those files.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/store/error.hpp"
#include "norvalis/support/clock.hpp"

struct sqlite3;

namespace norvalis::store::private_store {

// (device, inode) of a file. The device is kept as a signed 64-bit value.
struct FileIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// An owned file descriptor, closed when released.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

// Busy results of the bootstrap (reported as `Sql` with SQLITE_BUSY).
inline constexpr std::string_view kGateBusy = "another SQLite bootstrap owns the canonical directory";
inline constexpr std::string_view kConcurrentWriter = "verified concurrent SQLite bootstrap writer";
inline constexpr std::string_view kRecoveryAppeared = "private SQLite recovery appeared during bootstrap";
inline constexpr std::string_view kRecoveryDisappeared = "private SQLite recovery disappeared during bootstrap";
inline constexpr std::string_view kRecoveryIdentityChanged = "private SQLite recovery identity changed during bootstrap";
inline constexpr std::string_view kSameProcessPublishing = "verified same-process SQLite owner is publishing recovery";
inline constexpr std::string_view kCrossProcessPublishing = "verified cross-process SQLite owner is publishing recovery";
inline constexpr std::string_view kPublishedRecovery = "verified canonical SQLite bootstrap owner published recovery";

// The kind text of every non-retryable bootstrap failure (`CorruptState`).
inline constexpr std::string_view kPrivateStoreKind = "private SQLite store";

// How many descriptors may be parked because they named the wrong file
// before no new descriptor is opened at all.
inline constexpr std::size_t kQuarantineLimit = 32;

// True for `Sql` failures of class busy, locked or lock protocol: the
// bootstrap results that a caller retries until its deadline.
bool is_retryable(const StoreError& error) noexcept;

// ---------------------------------------------------------------------------
// The bootstrap gate.

class GateEntry;

// The token of a claimed canonical directory. An owner guard admits its thread
// as the one opener of the directory in this process; a nested guard is a
// second claim of the same thread. While any guard of a directory lives, the
// process keeps the directory's exclusive lock against other processes.
class BootstrapGuard {
public:
    BootstrapGuard() noexcept = default;  // not held
    BootstrapGuard(BootstrapGuard&& other) noexcept;
    BootstrapGuard& operator=(BootstrapGuard&& other) noexcept;
    BootstrapGuard(const BootstrapGuard&) = delete;
    BootstrapGuard& operator=(const BootstrapGuard&) = delete;
    ~BootstrapGuard();

    bool held() const noexcept { return held_; }
    bool owner() const noexcept { return owner_; }
    // The canonical directory's identity (zero when not held).
    FileIdentity directory_identity() const noexcept;

    // Run before the connection behind this guard is closed. Returns true when
    // the connection may checkpoint on close: the guard is the owner, or it
    // could become the owner now without waiting (its later drop then ends
    // that ownership). Returns false when the guard is not held, when this
    // thread owns the gate through another guard, or when another thread owns
    // it; the caller then closes without a checkpoint.
    bool prepare_close_checkpoint() noexcept;

private:
    friend struct GateAccess;
    BootstrapGuard(std::shared_ptr<GateEntry> entry, bool owner) noexcept
        : entry_(std::move(entry)), held_(true), owner_(owner) {}
    void drop() noexcept;

    std::shared_ptr<GateEntry> entry_;
    bool held_ = false;
    bool owner_ = false;
};

// The descriptor's identity from fstat, or (could not "inspect", label).
std::expected<FileIdentity, StoreError> file_identity(int fd, std::string_view label);

struct CanonicalDirectory {
    std::string path;       // canonical absolute path of the database's directory
    std::string file_name;  // the database's file name
    UniqueFd descriptor;    // the directory, opened without following links
};

// Resolves and verifies the directory of `database_path`: not a symbolic
// link, a directory owned by `user`, not writable by group or others.
std::expected<CanonicalDirectory, StoreError> open_canonical_directory(std::string_view database_path, uid_t user);

// One attempt at the gate of the database's canonical directory.
std::expected<BootstrapGuard, StoreError> try_acquire_bootstrap(std::string_view database_path);

// Attempts the gate until `deadline` (measured from the first attempt) while
// the result is busy, sleeping at most 2 ms between attempts.
std::expected<BootstrapGuard, StoreError> acquire_bootstrap(std::string_view database_path,
                                                            std::chrono::nanoseconds deadline,
                                                            const support::Clock& clock = support::system_clock());

// Ends an owner guard's ownership (the guard stays held); a nested guard is
// left unchanged.
std::expected<void, StoreError> release_bootstrap(BootstrapGuard& guard);

// `directory_fd` must be the gate's directory, owned by `expected_user`.
std::expected<void, StoreError> verify_gate_directory(const BootstrapGuard& guard, int directory_fd,
                                                      uid_t expected_user);

// ---------------------------------------------------------------------------
// Guarded open of the database and its sidecars.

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
std::expected<PrivateFile, GuardedOpenRefusal> join_published(
    std::string_view database_path, std::chrono::nanoseconds remaining, const BootstrapGuard& guard,
    const PrivateFile& published, const support::Clock& clock = support::system_clock());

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

}  // namespace norvalis::store::private_store
