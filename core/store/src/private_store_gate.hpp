#pragma once

// The bootstrap gate: one opener at a time per canonical directory, in this
// process and across processes.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "norvalis/store/error.hpp"
#include "norvalis/support/clock.hpp"
#include "norvalis/support/poison_mutex.hpp"
#include "private_store_common.hpp"

namespace norvalis::store::private_store {

// The busy result of a gate that another opener holds (reported as `Sql`
// with SQLITE_BUSY).
inline constexpr std::string_view kGateBusy = "another SQLite bootstrap owns the canonical directory";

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

namespace detail {

// The gate's registry: one entry per canonical directory that a guard of
// this process holds. Created on first use and never destroyed.
using DirectoryRegistry = std::map<FileIdentity, std::weak_ptr<GateEntry>>;
support::PoisonMutex<DirectoryRegistry>& directory_registry();

}  // namespace detail

}  // namespace norvalis::store::private_store
