/*
 * Admits one opener at a time to a database's directory, with a non-blocking flock on the
 * directory against other processes and an atomic flag against other threads. An attempt opens and
 * checks the directory, finds or creates the shared entry for it under the registry mutex, and
 * then either claims the flag or, when this thread already owns it, returns a nested guard. Guards
 * share the entry by reference count, so the flock lasts until the last of them goes, while
 * ownership can end earlier. The registry and the per-thread owner map hold weak pointers, so
 * neither keeps a lock alive.
 */
#include "private_store_gate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

namespace norvalis::store::private_store {

using detail::busy;
using detail::c_path;
using detail::could_not;
using detail::identity_of;
using detail::kDirectory;
using detail::kRetryStep;
using detail::problem;
using detail::writable_by_others;

namespace {

constexpr std::string_view kDirectoryRegistry = "SQLite bootstrap directory registry";

}  // namespace

// ---------------------------------------------------------------------------
// The gate's process-wide state.

// One per canonical directory and process: the descriptor that holds the
// directory's exclusive lock, and whether a thread owns the gate.
class GateEntry {
public:
    // The descriptor passed in must already hold the exclusive flock; the entry takes over both
    // the descriptor and the duty to unlock it.
    GateEntry(FileIdentity identity, UniqueFd directory) : identity(identity), directory(std::move(directory)) {}
    GateEntry(const GateEntry&) = delete;
    GateEntry& operator=(const GateEntry&) = delete;
    ~GateEntry() {
        // A flock belongs to the open file description, so closing alone would leave it in force
        // while a forked child still has a copy of the descriptor. The explicit unlock ends it for
        // all copies.
        if (directory) ::flock(directory.get(), LOCK_UN);
    }

    const FileIdentity identity;
    const UniqueFd directory;
    // True while one guard is the owner. It is claimed by compare-exchange, so of two threads
    // racing for it one wins; nested guards neither set nor clear it.
    std::atomic<bool> active{false};
};

namespace {

using detail::directory_registry;
using detail::DirectoryRegistry;

// The gates this thread holds as owner.
DirectoryRegistry& owned_gates() {
    // Thread-local, so a second claim counts as nested just on the thread that recorded the first
    // one, and no lock is needed to read the map.
    thread_local DirectoryRegistry owned;
    return owned;
}

// Compares control blocks, not pointers, so it also works on an expired weak pointer and tells an
// old entry from a newer one made for the same directory.
bool same_entry(const std::weak_ptr<GateEntry>& weak, const std::shared_ptr<GateEntry>& entry) noexcept {
    return !weak.owner_before(entry) && !entry.owner_before(weak);
}

bool thread_owns(const std::shared_ptr<GateEntry>& entry) {
    auto& owned = owned_gates();
    auto it = owned.find(entry->identity);
    return it != owned.end() && same_entry(it->second, entry);
}

// Gives up one reference to an entry. The last holder removes the entry from
// the registry and gives the directory lock back while the registry is
// locked, so that the next attempt never meets a lock that is about to go.
void release_entry(std::shared_ptr<GateEntry>& entry) noexcept {
    if (!entry) return;
    auto registry = directory_registry().lock();
    // The count can be trusted here because the registry's weak pointers are turned into new
    // references only under this same mutex. With a poisoned registry the map is left alone, but
    // the reference is still given up below.
    if (!registry.poisoned() && entry.use_count() == 1) {
        auto it = registry->find(entry->identity);
        if (it != registry->end() && same_entry(it->second, entry)) registry->erase(it);
    }
    entry.reset();
}

}  // namespace

// The guard's friend: it lets the free functions here build guards and end ownership without
// making either part of the public interface.
struct GateAccess {
    static BootstrapGuard make(std::shared_ptr<GateEntry> entry, bool owner) {
        return BootstrapGuard(std::move(entry), owner);
    }
    static const std::shared_ptr<GateEntry>& entry(const BootstrapGuard& guard) { return guard.entry_; }
    static void end_ownership(BootstrapGuard& guard) { guard.owner_ = false; }
};

// ---------------------------------------------------------------------------
// Guards.

BootstrapGuard::BootstrapGuard(BootstrapGuard&& other) noexcept
    : entry_(std::move(other.entry_)),
      held_(std::exchange(other.held_, false)),
      owner_(std::exchange(other.owner_, false)) {}

BootstrapGuard& BootstrapGuard::operator=(BootstrapGuard&& other) noexcept {
    if (this != &other) {
        // The present claim must go before the members are overwritten, or its flag would stay
        // set. The self-check above matters because dropping first would empty the very guard
        // being moved from.
        drop();
        entry_ = std::move(other.entry_);
        held_ = std::exchange(other.held_, false);
        owner_ = std::exchange(other.owner_, false);
    }
    return *this;
}

BootstrapGuard::~BootstrapGuard() { drop(); }

void BootstrapGuard::drop() noexcept {
    // Skipped for empty, moved-from and nested guards, and after release_bootstrap. In that last
    // case another thread may own the flag by now, and clearing it would admit a second opener.
    if (entry_ && owner_) {
        auto& owned = owned_gates();
        auto it = owned.find(entry_->identity);
        if (it != owned.end() && same_entry(it->second, entry_)) owned.erase(it);
        entry_->active.store(false);
    }
    owner_ = false;
    held_ = false;
    release_entry(entry_);
}

FileIdentity BootstrapGuard::directory_identity() const noexcept { return entry_ ? entry_->identity : FileIdentity{}; }

bool BootstrapGuard::prepare_close_checkpoint() noexcept {
    if (!held_ || !entry_) return false;
    if (owner_) return true;
    if (thread_owns(entry_)) return false;
    bool expected = false;
    // Reached by a held guard without ownership, for example after release_bootstrap. Recording
    // the claim in the thread's map makes later attempts on this thread nested instead of busy.
    if (!entry_->active.compare_exchange_strong(expected, true)) return false;
    owned_gates()[entry_->identity] = entry_;
    owner_ = true;
    return true;
}

// ---------------------------------------------------------------------------
// Canonical directory and the gate.

std::expected<CanonicalDirectory, StoreError> open_canonical_directory(std::string_view database_path, uid_t user) {
    const std::filesystem::path path{std::string(database_path)};
    std::string file_name = path.filename().string();
    // A path such as "data/" has an empty file name and is refused here, while a bare "store.db"
    // passes and gets "." as its directory below.
    if (file_name.empty() || file_name == "." || file_name == "..") {
        return std::unexpected(problem("database path", "does not name a file"));
    }
    std::string parent = path.parent_path().string();
    if (parent.empty()) parent = ".";

    const auto c_parent = c_path(parent);
    struct stat st {};
    if (!c_parent) return std::unexpected(could_not("inspect", kDirectory, EINVAL));
    // lstat sees a link in the last component instead of following it. Links in earlier components
    // are allowed and are resolved by realpath.
    if (::lstat(c_parent->c_str(), &st) != 0) return std::unexpected(could_not("inspect", kDirectory, errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(problem(kDirectory, "is a symbolic link"));

    char* resolved = ::realpath(c_parent->c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(could_not("resolve", kDirectory, errno));
    std::string canonical(resolved);
    std::free(resolved);

    // The path may change after it was resolved, so O_NOFOLLOW refuses a link put in its last
    // place, and the checks below use fstat on the descriptor to judge the directory actually
    // opened.
    UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(could_not("open without following links", kDirectory, errno));
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(could_not("inspect", kDirectory, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(problem(kDirectory, "is not a directory"));
    if (st.st_uid != user) return std::unexpected(problem(kDirectory, "is not owned by the current user"));
    if (writable_by_others(st)) return std::unexpected(problem(kDirectory, "is writable by another user"));
    return CanonicalDirectory{std::move(canonical), std::move(file_name), std::move(fd)};
}

std::expected<BootstrapGuard, StoreError> try_acquire_bootstrap(std::string_view database_path) {
    const uid_t user = ::geteuid();
    auto directory = open_canonical_directory(database_path, user);
    if (!directory) return std::unexpected(std::move(directory.error()));
    struct stat st {};
    if (::fstat(directory->descriptor.get(), &st) != 0) {
        return std::unexpected(could_not("inspect", kDirectory, errno));
    }
    const FileIdentity key = identity_of(st);

    // Both live outside the locked block because release_entry takes the registry mutex itself and
    // must run after the block has let go of it.
    std::shared_ptr<GateEntry> entry;
    std::optional<StoreError> failure;
    {
        auto registry = directory_registry().lock();
        if (registry.poisoned()) return std::unexpected(problem(kDirectoryRegistry, "was poisoned"));
        auto it = registry->find(key);
        if (it != registry->end()) entry = it->second.lock();
        // The process already holds the flock through this entry. Locking the new descriptor as
        // well would conflict with it, so the held directory is checked again instead; closing the
        // new descriptor later leaves the entry's lock in place.
        if (entry) {
            struct stat held {};
            if (::fstat(entry->directory.get(), &held) != 0) {
                failure = could_not("inspect", kDirectory, errno);
            } else if (entry->identity != key || !S_ISDIR(held.st_mode) || writable_by_others(held) ||
                       held.st_uid != user || identity_of(held) != entry->identity) {
                failure = problem(kDirectory, "changed during SQLite bootstrap");
            }
        } else if (::flock(directory->descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
            // LOCK_NB keeps the registry mutex from being held through a wait; waiting is left to
            // acquire_bootstrap. errno is saved before another call can change it.
            const int error_number = errno;
            if (error_number == EWOULDBLOCK) return std::unexpected(busy(kGateBusy));
            return std::unexpected(could_not("acquire the SQLite bootstrap gate", kDirectory, error_number));
        } else {
            entry = std::make_shared<GateEntry>(key, std::move(directory->descriptor));
            (*registry)[key] = entry;
        }
    }
    if (failure) {
        release_entry(entry);
        return std::unexpected(std::move(*failure));
    }

    // Must come before the exchange: the flag is already true for a thread that owns the gate, so
    // it would find itself busy.
    if (thread_owns(entry)) return GateAccess::make(std::move(entry), false);
    bool expected = false;
    if (!entry->active.compare_exchange_strong(expected, true)) {
        release_entry(entry);
        return std::unexpected(busy(kGateBusy));
    }
    owned_gates()[key] = entry;
    return GateAccess::make(std::move(entry), true);
}

std::expected<BootstrapGuard, StoreError> acquire_bootstrap(std::string_view database_path,
                                                            std::chrono::nanoseconds deadline,
                                                            const support::Clock& clock) {
    const auto start = clock.monotonic();
    for (;;) {
        auto attempt = try_acquire_bootstrap(database_path);
        if (attempt || !is_retryable(attempt.error())) return attempt;
        const auto elapsed = clock.monotonic() - start;
        if (elapsed >= deadline) return attempt;
        // The sleep is cut to the time left: with a 5 ms deadline and 4 ms gone it lasts 1 ms, and
        // one more attempt follows. Even a zero deadline gets one attempt.
        clock.sleep_for(std::min(deadline - elapsed, kRetryStep));
    }
}

std::expected<void, StoreError> release_bootstrap(BootstrapGuard& guard) {
    const auto& entry = GateAccess::entry(guard);
    if (!guard.held() || !entry)
        return std::unexpected(problem(kDirectoryRegistry, "lost its active canonical directory"));
    if (!guard.owner()) return {};
    auto& owned = owned_gates();
    auto it = owned.find(entry->identity);
    // Ownership is recorded per thread, so a call from a thread other than the owner fails here
    // with nothing changed.
    if (it == owned.end() || !same_entry(it->second, entry)) {
        return std::unexpected(problem(kDirectoryRegistry, "lost its active initialization owner"));
    }
    owned.erase(it);
    // Other threads of this process can now claim the gate, while other processes stay locked out
    // because the guard keeps its reference to the entry.
    entry->active.store(false);
    // The guard stays held; only its ownership ends.
    GateAccess::end_ownership(guard);
    return {};
}

std::expected<void, StoreError> verify_gate_directory(const BootstrapGuard& guard, int directory_fd,
                                                      uid_t expected_user) {
    const auto& entry = GateAccess::entry(guard);
    if (!guard.held() || !entry) return std::unexpected(problem(kDirectory, "changed during SQLite bootstrap"));
    struct stat gate {};
    struct stat given {};
    if (::fstat(entry->directory.get(), &gate) != 0 || ::fstat(directory_fd, &given) != 0) {
        return std::unexpected(could_not("inspect", kDirectory, errno));
    }
    // Both descriptors are compared with the identity recorded at creation, which also proves that
    // they refer to the same directory.
    const bool same = ::geteuid() == expected_user && S_ISDIR(gate.st_mode) && S_ISDIR(given.st_mode) &&
                      !writable_by_others(gate) && !writable_by_others(given) && gate.st_uid == expected_user &&
                      given.st_uid == expected_user && identity_of(gate) == entry->identity &&
                      identity_of(given) == entry->identity;
    if (!same) return std::unexpected(problem(kDirectory, "changed during SQLite bootstrap"));
    return {};
}

namespace detail {

support::PoisonMutex<DirectoryRegistry>& directory_registry() {
    // Never destroyed, so that guards released during process exit still find it.
    static auto* registry = new support::PoisonMutex<DirectoryRegistry>();
    return *registry;
}

}  // namespace detail

}  // namespace norvalis::store::private_store
