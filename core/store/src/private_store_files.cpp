/*
 * Opens a SQLite database file and its sidecars under a held gate guard, or joins a database this
 * process already publishes, and refuses names that stop leading to the same files. open_guarded
 * inspects what is on disk, opens or creates the database, attaches the record shared per
 * database, and lets revalidate register the sidecars. Descriptors live in a process-wide registry
 * keyed by file identity and used under its mutex. Closing any descriptor of a file drops the
 * process's POSIX locks on it, SQLite's included, so one descriptor is shared per file and raced
 * ones are parked in quarantine.
 */
#include "private_store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sqlite3.h>

namespace norvalis::store::private_store {

using detail::busy;
using detail::c_path;
using detail::could_not;
using detail::identity_of;
using detail::kDirectory;
using detail::kRetryStep;
using detail::owner_only_file_mode;
using detail::problem;
using detail::writable_by_others;

// A descriptor that the whole process shares for one file identity.
class SharedDescriptor {
public:
    SharedDescriptor(UniqueFd fd, FileIdentity identity) : fd_(std::move(fd)), identity_(identity) {}
    int get() const noexcept { return fd_.get(); }
    FileIdentity identity() const noexcept { return identity_; }

private:
    UniqueFd fd_;
    // Recorded when the descriptor is registered and not read again, so comparing it with a fresh
    // fstat or path lookup shows whether a name still leads to this file.
    FileIdentity identity_;
};

// What the process holds for one database: its descriptor and, per sidecar,
// every descriptor opened on that sidecar. Shared by the database's records.
struct PublishedBootstrap {
    // Compared by pointer, not only by identity: two opens belong to the same publication only
    // when they hold this very object.
    std::shared_ptr<SharedDescriptor> database;
    // A list, because a WAL or shared-memory file can be unlinked and made anew while the store is
    // published. The new file is appended and the descriptor of the old one stays held beside it.
    // Read and extended under the registry lock.
    std::array<std::vector<std::shared_ptr<SharedDescriptor>>, kSidecarCount> sidecars;
};

namespace {

using Descriptor = std::shared_ptr<SharedDescriptor>;

constexpr std::string_view kDatabase = "database";
constexpr std::string_view kDescriptorRegistry = "SQLite descriptor registry";
// The suffixes, the labels below and the three index constants share one order; index 1, for
// example, is "-shm", "shared-memory" and kSharedMemory. Reordering one without the others would
// apply the journal's rules to the wrong file.
constexpr std::array<std::string_view, kSidecarCount> kSidecarSuffix{"-wal", "-shm", "-journal"};
constexpr std::array<std::string_view, kSidecarCount> kSidecarLabel{"WAL", "shared-memory", "rollback journal"};
constexpr std::size_t kWal = 0;
constexpr std::size_t kSharedMemory = 1;
constexpr std::size_t kJournal = 2;

// The longest that inspect_sidecar waits for proof of a live writer, however much time its caller
// has left.
constexpr std::chrono::nanoseconds kWriterWait = std::chrono::milliseconds(50);

// SQLite locks this byte for a reserved (writing) connection.
constexpr off_t kReservedLockByte = 1073741825;
constexpr std::size_t kHeaderSize = 100;
// The text has 15 characters, so the terminating zero fills the 16th byte and the comparison
// covers the whole magic field.
constexpr char kHeaderMagic[16] = "SQLite format 3";  // with its trailing zero byte

constexpr std::string_view kRecoveryData = "contains recovery data but its database is missing";
constexpr std::string_view kChangedDuringOpen = "changed during SQLite open";
constexpr std::string_view kDisappearedDuringOpen = "disappeared during SQLite open";
constexpr std::string_view kPublicationChanged = "changed during verified SQLite bootstrap publication";

using detail::descriptor_registry;
using detail::DescriptorRegistry;
using detail::QuarantineEntry;
using RegistryMutex = support::PoisonMutex<DescriptorRegistry>;
using RegistryLock = RegistryMutex::Guard;

// Hands out the registry guard, or an error once the mutex is poisoned, since a holder that failed
// midway may have left the maps half changed. Functions that take a RegistryLock by reference rely
// on the caller holding it, which lets several lookups and inserts form one step.
std::expected<RegistryLock, StoreError> lock_registry() {
    auto lock = descriptor_registry().lock();
    if (lock.poisoned()) return std::unexpected(problem(kDescriptorRegistry, "was poisoned"));
    return std::expected<RegistryLock, StoreError>(std::move(lock));
}

// Drops the entries of descriptors and records that no holder keeps any more.
template <class Map>
void forget_dead(Map& map) {
    std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
}

StoreError quarantine_exhausted() { return problem(kDescriptorRegistry, "exhausted bounded pathname-race quarantine"); }

// Turns the registry's weak entry into an owning pointer. An entry whose last holder has gone is
// erased on the way, so an inode number that the filesystem reuses does not meet an old
// descriptor.
Descriptor find_live(RegistryLock& registry, FileIdentity identity) {
    auto it = registry->descriptors.find(identity);
    if (it == registry->descriptors.end()) return nullptr;
    Descriptor live = it->second.lock();
    if (!live) registry->descriptors.erase(it);
    return live;
}

// Matches on the shared object itself; entries parked without a shared descriptor hold null and so
// do not match a live one.
bool in_quarantine(RegistryLock& registry, const Descriptor& descriptor) {
    return std::any_of(registry->quarantine.begin(), registry->quarantine.end(),
                       [&](const QuarantineEntry& entry) { return entry.shared == descriptor; });
}

std::string join(std::string_view directory, std::string_view name) {
    std::string path(directory);
    // Adds the separator only where it is missing: "/" and "a.db" give "/a.db", and "/data" and
    // "a.db" give "/data/a.db".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

std::chrono::nanoseconds remaining_after(std::chrono::nanoseconds budget, std::chrono::nanoseconds start,
                                         const support::Clock& clock) {
    const auto elapsed = clock.monotonic() - start;
    // Clamped at zero so that callers can use the result as a wait. With a budget of 50 ms, 15 ms
    // elapsed leaves 35 ms, and 60 ms elapsed leaves zero rather than -10 ms.
    return elapsed >= budget ? std::chrono::nanoseconds::zero() : budget - elapsed;
}

// `fstatat` without following links; ENOENT is reported as nullopt.
std::expected<std::optional<struct stat>, int> stat_no_follow(int at_fd, std::string_view path) {
    const auto c = c_path(path);
    // A path with an embedded NUL would be cut short by the system call and name a different file,
    // so it fails as EINVAL instead.
    if (!c) return std::unexpected(EINVAL);
    struct stat st {};
    if (::fstatat(at_fd, c->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>();
        return std::unexpected(errno);
    }
    return std::optional<struct stat>(st);
}

// Gets the process's shared descriptor for a path, opening and registering
// one when the process holds none; nullptr when the file is missing. With
// `expected`, a path that now names another file is refused.
std::expected<Descriptor, StoreError> open_shared(RegistryLock& registry, int at_fd, std::string_view path,
                                                  std::string_view label,
                                                  std::optional<FileIdentity> expected = std::nullopt) {
    auto status = stat_no_follow(at_fd, path);
    if (!status) return std::unexpected(could_not("inspect", label, status.error()));
    if (!*status) return Descriptor();
    const FileIdentity identity = identity_of(**status);

    // The caller checked one file at this path and another is there now. If the process already
    // holds a descriptor for the newcomer, that descriptor is parked so that it is not closed when
    // its other holders let go; the open is refused either way.
    if (expected && identity != *expected) {
        if (Descriptor live = find_live(registry, identity); live && !in_quarantine(registry, live)) {
            if (registry->quarantine.size() >= kQuarantineLimit) return std::unexpected(quarantine_exhausted());
            registry->quarantine.push_back({UniqueFd(), std::move(live)});
        }
        return std::unexpected(problem(label, kChangedDuringOpen));
    }

    // Reuse instead of a second open: closing a second descriptor later would release the locks
    // SQLite holds on the file through the first. The fstat confirms that the held descriptor
    // still has the identity the path shows.
    if (Descriptor live = find_live(registry, identity)) {
        struct stat st {};
        if (::fstat(live->get(), &st) != 0) return std::unexpected(could_not("inspect", label, errno));
        if (identity_of(st) != identity) return std::unexpected(problem(label, kChangedDuringOpen));
        return live;
    }

    // Checked before the open, because the failure paths below need a free quarantine slot for a
    // descriptor that must not be closed. A full quarantine therefore stops new opens but not the
    // reuse above.
    if (registry->quarantine.size() >= kQuarantineLimit) return std::unexpected(quarantine_exhausted());
    // O_NOFOLLOW refuses a symbolic link put in place after the stat, O_NONBLOCK keeps a FIFO or
    // device at this name from stalling the process while it holds the registry, and O_CLOEXEC
    // keeps the descriptor out of executed programs.
    UniqueFd fd(::openat(at_fd, std::string(path).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // The file vanished between the stat and the open, which counts as missing, just as if the
        // stat had not found it.
        if (errno == ENOENT) return Descriptor();
        return std::unexpected(could_not("open without following links", label, errno));
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        // Saved first, since growing the quarantine list may allocate and overwrite errno.
        const int error_number = errno;
        registry->quarantine.push_back({std::move(fd), nullptr});
        return std::unexpected(could_not("inspect", label, error_number));
    }
    // The name was switched between fstatat and openat. The descriptor may belong to a file that
    // the process already has open and locked, so it is parked rather than closed.
    if (identity_of(opened) != identity) {
        registry->quarantine.push_back({std::move(fd), find_live(registry, identity)});
        return std::unexpected(problem(label, kChangedDuringOpen));
    }

    if (::fstat(fd.get(), &opened) != 0) return std::unexpected(could_not("inspect", label, errno));
    const FileIdentity registered = identity_of(opened);
    if (Descriptor duplicate = find_live(registry, registered)) {
        registry->quarantine.push_back({std::move(fd), std::move(duplicate)});
        return std::unexpected(problem(label, "opened a duplicate process-owned SQLite descriptor"));
    }
    auto shared = std::make_shared<SharedDescriptor>(std::move(fd), registered);
    forget_dead(registry->descriptors);
    // The registry does not keep the descriptor alive: its entry expires when the last holder
    // drops the shared pointer, and dead entries are swept before each insert so the map does not
    // grow with past files.
    registry->descriptors[registered] = shared;
    return shared;
}

// Holds the registry lock for this one lookup only; the returned pointer keeps the descriptor open
// after the lock is gone. It suits callers that go on to wait, as inspect_sidecar does, without
// blocking other opens.
std::expected<Descriptor, StoreError> open_shared_locked(int at_fd, std::string_view path, std::string_view label) {
    auto registry = lock_registry();
    if (!registry) return std::unexpected(std::move(registry.error()));
    return open_shared(*registry, at_fd, path, label);
}

enum class FileState { Present, Unlinked };

// The checks of a database or sidecar descriptor after open. A link count of
// zero is an error unless `unlinked_allowed`; with `repair` the mode is set
// to 0600 before it is verified.
struct FileCheck {
    bool unlinked_allowed = false;
    bool repair = false;
};

// Works on the descriptor alone, so a rename during the checks cannot swap the file under them. An
// unlinked file is reported before its mode is looked at, because there is no name left through
// which it could be opened.
std::expected<FileState, StoreError> check_private_file(int fd, std::string_view label, uid_t user, FileCheck check) {
    const bool unlinked_allowed = check.unlinked_allowed;
    const bool repair = check.repair;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(could_not("inspect", label, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(problem(label, "is not a regular file"));
    if (st.st_uid != user) return std::unexpected(problem(label, "is not owned by the current user"));
    if (st.st_nlink == 0) {
        if (unlinked_allowed) return FileState::Unlinked;
        return std::unexpected(problem(label, kDisappearedDuringOpen));
    }
    if (st.st_nlink > 1) return std::unexpected(problem(label, "has more than one filesystem link"));
    // Comes after the type, owner and link checks, so the mode of a foreign file or of one with a
    // second name is left untouched.
    if (repair && ::fchmod(fd, 0600) != 0) {
        return std::unexpected(could_not("set owner-only permissions", label, errno));
    }
    // Read again because the first status predates the fchmod. Without repair this is the point
    // where a mode such as 0640 is refused.
    if (::fstat(fd, &st) != 0) return std::unexpected(could_not("verify", label, errno));
    if (!owner_only_file_mode(st)) {
        return std::unexpected(problem(label, "is not owner-readable and owner-writable only"));
    }
    return FileState::Present;
}

// The checks of a path's status (no descriptor): regular, owned, one link,
// mode 0600.
std::expected<void, StoreError> check_private_status(const struct stat& st, std::string_view label, uid_t user) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(problem(label, "is not a regular file"));
    if (st.st_uid != user) return std::unexpected(problem(label, "is not owned by the current user"));
    if (st.st_nlink == 0) return std::unexpected(problem(label, kDisappearedDuringOpen));
    if (st.st_nlink > 1) return std::unexpected(problem(label, "has more than one filesystem link"));
    if (!owner_only_file_mode(st)) {
        return std::unexpected(problem(label, "is not owner-readable and owner-writable only"));
    }
    return {};
}

enum class LoneState { Empty, Unlinked, RecoveryData };

// A database of size 0, or a sidecar while the database is missing or empty.
std::expected<LoneState, StoreError> check_lone_file(int fd, std::string_view label, uid_t user) {
    // The mode is not judged here, so an empty sidecar with mode 0644 still counts as Empty. A
    // file with content gets its mode checked by inspect_sidecar before it is considered further.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(could_not("inspect", label, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(problem(label, "is not a regular file"));
    if (st.st_uid != user) return std::unexpected(problem(label, "is not owned by the current user"));
    if (st.st_nlink == 0) return LoneState::Unlinked;
    if (st.st_nlink > 1) return std::unexpected(problem(label, "has more than one filesystem link"));
    return st.st_size == 0 ? LoneState::Empty : LoneState::RecoveryData;
}

bool is_private_recovery_file(const struct stat& st, uid_t user) {
    // A link count of zero passes, unlike in is_settled_private_file: a live writer may delete its
    // sidecar between the two status reads, and that alone must not turn it into unexplained
    // recovery data.
    return S_ISREG(st.st_mode) && owner_only_file_mode(st) && st.st_nlink <= 1 && st.st_uid == user && st.st_size > 0;
}

bool is_settled_private_file(const struct stat& st, uid_t user) {
    // Needs exactly one link, so a database that was unlinked while its descriptor stayed open no
    // longer qualifies.
    return S_ISREG(st.st_mode) && owner_only_file_mode(st) && st.st_nlink == 1 && st.st_uid == user;
}

enum class HeaderKind { None, Writer, Published };

// Reads the 100-byte SQLite header when the file holds one. A writer's header
// has matching read and write versions 1 (rollback) or 2 (WAL); a published
// store is in WAL mode.
std::expected<HeaderKind, StoreError> read_header_kind(int fd, off_t size) {
    // A file of 99 bytes cannot hold the header and counts as None, the same answer as for an
    // empty database.
    if (size < static_cast<off_t>(kHeaderSize)) return HeaderKind::None;
    unsigned char header[kHeaderSize];
    std::size_t done = 0;
    while (done < kHeaderSize) {
        // pread leaves the file offset alone, which matters because this descriptor is shared
        // across the process. The loop carries on after short reads: 60 bytes first, then the
        // remaining 40 from offset 60.
        const ssize_t n = ::pread(fd, header + done, kHeaderSize - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(could_not("read SQLite header", kDatabase, errno));
        }
        // The size promised a full header but the file ended early, so it shrank in between; a
        // zero read sets no errno, hence the explicit EIO.
        if (n == 0) return std::unexpected(could_not("read SQLite header", kDatabase, EIO));
        done += static_cast<std::size_t>(n);
    }
    // Content that is not a SQLite header gives None, not an error: it proves no writer, and the
    // caller decides what that means.
    if (std::memcmp(header, kHeaderMagic, sizeof kHeaderMagic) != 0) return HeaderKind::None;
    // Bytes 18 and 19 are the write and read versions. A pair that differs, such as 2 and 1, is
    // neither kind and falls through to None.
    if (header[18] == 2 && header[19] == 2) return HeaderKind::Published;
    if (header[18] == 1 && header[19] == 1) return HeaderKind::Writer;
    return HeaderKind::None;
}

// Whether another process holds SQLite's reserved lock on the database.
std::expected<bool, StoreError> other_process_reserved(int database_fd) {
    // F_GETLK only asks whether a write lock on this byte would conflict and takes nothing. It
    // does not report the calling process's own locks, so a writer in this process has to be found
    // by other means, such as the shared publication record.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kReservedLockByte;
    probe.l_len = 1;
    if (::fcntl(database_fd, F_GETLK, &probe) != 0) {
        return std::unexpected(could_not("inspect SQLite writer lock", kDatabase, errno));
    }
    // The kernel sets the type to F_UNLCK when nothing conflicts; otherwise the pid names the
    // holder, and a pid of zero is not taken as proof of one.
    return probe.l_type != F_UNLCK && probe.l_pid != 0 && probe.l_pid != ::getpid();
}

// The paths and user of one guarded open.
struct OpenContext {
    uid_t user;
    std::string database_path;
    std::array<std::string, kSidecarCount> sidecar_paths;
    const support::Clock& clock;
};

enum class Inspection { Harmless, Unlinked, Stale };

// A sidecar found while the database is missing or empty. Content in it is
// recovery data, acceptable only while a concurrent SQLite writer is proven:
// a written database header, or another process's reserved lock.
//
// The rollback journal is the exception: it holds the original content of the
// pages a transaction changes, so beside a missing or empty database it can
// only restore an empty database, and SQLite itself does not take it for a hot
// journal. A process killed in the first transaction of a new database leaves
// one. Unless a live writer is proven, such a journal is stale (for the caller
// to remove), not recovery data. A WAL can hold committed pages that never
// reached the database and stays refused.
std::expected<Inspection, StoreError> inspect_sidecar(const OpenContext& context, const SharedDescriptor& sidecar,
                                                      std::size_t index, const SharedDescriptor* snapshot_database,
                                                      std::chrono::nanoseconds remaining) {
    // Settles the easy cases first: an empty sidecar is harmless and one without a name is gone.
    // Only a file with content goes on to the search for a live writer, which ends in a busy error
    // when one is found and in no_writer when time runs out.
    const std::string_view label = kSidecarLabel[index];
    auto lone = check_lone_file(sidecar.get(), label, context.user);
    if (!lone) return std::unexpected(std::move(lone.error()));
    if (*lone == LoneState::Empty) return Inspection::Harmless;
    if (*lone == LoneState::Unlinked) return Inspection::Unlinked;

    const StoreError recovery = problem(label, kRecoveryData);
    // Read again after check_lone_file because a writer may have acted meanwhile. Content with the
    // wrong owner or mode is refused at once, without waiting for a writer.
    struct stat st {};
    if (::fstat(sidecar.get(), &st) != 0 || !is_private_recovery_file(st, context.user)) {
        return std::unexpected(recovery);
    }
    // What an unproven writer means for this sidecar.
    const auto no_writer = [&]() -> std::expected<Inspection, StoreError> {
        if (index == kJournal) return Inspection::Stale;
        return std::unexpected(recovery);
    };
    // Looked up by path at this moment, since a writer may have created the database after the
    // caller found it missing. When it is still missing there is nothing to probe for a header or
    // a lock.
    auto database = open_shared_locked(AT_FDCWD, context.database_path, kDatabase);
    if (!database) return std::unexpected(std::move(database.error()));
    if (!*database) return no_writer();
    // The database at the path is no longer the one the caller took its snapshot of, so a writer
    // seen on it would prove nothing about this sidecar.
    if (snapshot_database != nullptr && snapshot_database->identity() != (*database)->identity()) {
        return std::unexpected(recovery);
    }

    // The smaller of the two limits holds: with 500 ms left the probe lasts 50 ms, with 30 ms left
    // it lasts 30 ms.
    const auto budget = std::min(remaining, kWriterWait);
    const auto start = context.clock.monotonic();
    for (;;) {
        struct stat db {};
        if (::fstat((*database)->get(), &db) != 0) return std::unexpected(could_not("inspect", kDatabase, errno));
        if (!is_settled_private_file(db, context.user)) return std::unexpected(recovery);
        auto header = read_header_kind((*database)->get(), db.st_size);
        if (!header) return std::unexpected(std::move(header.error()));
        // The database was empty or missing when the caller looked, so a valid header now means
        // that another connection has written it. Busy makes the caller start again from the new
        // state.
        if (*header != HeaderKind::None) return std::unexpected(busy(kConcurrentWriter));

        struct stat current {};
        if (::fstat(sidecar.get(), &current) != 0) return std::unexpected(could_not("inspect", label, errno));
        // If the sidecar was unlinked during the wait its content no longer matters, and only the
        // database header is watched until the time is up.
        if (current.st_nlink != 0) {
            if (!is_private_recovery_file(current, context.user) || identity_of(current) != sidecar.identity() ||
                identity_of(db) != (*database)->identity()) {
                return std::unexpected(recovery);
            }
            auto locked = other_process_reserved((*database)->get());
            if (!locked) return std::unexpected(std::move(locked.error()));
            if (*locked) return std::unexpected(busy(kConcurrentWriter));
        }

        const auto left = remaining_after(budget, start, context.clock);
        // Tested after the probes, so even a budget of zero gets one complete look before the
        // sidecar is judged to have no writer.
        if (left == std::chrono::nanoseconds::zero()) return no_writer();
        // Pauses for 2 ms, or less when less is left, so the last sleep does not overrun the
        // budget.
        context.clock.sleep_for(std::min(left, kRetryStep));
    }
}

// Removes a stale rollback journal before SQLite opens the database: the
// descriptor inspected must still be a private single-link file, and the
// journal's name must still lead to it.
std::expected<void, StoreError> remove_stale_journal(const OpenContext& context, int dir_fd,
                                                     const std::string& journal_name, const SharedDescriptor& journal) {
    const std::string_view label = kSidecarLabel[kJournal];
    // Inspection may have taken a while, so the descriptor is checked again just before removal. A
    // journal that has lost its name needs no removal and counts as success.
    auto checked = check_private_file(journal.get(), label, context.user, {.unlinked_allowed = true});
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (*checked == FileState::Unlinked) return {};
    auto named = stat_no_follow(dir_fd, journal_name);
    if (!named) return std::unexpected(could_not("inspect", label, named.error()));
    if (!*named) return {};
    // The name leads to a different journal from the one judged stale. It may belong to a live
    // transaction, so it is left in place and the attempt is retried.
    if (identity_of(**named) != journal.identity()) return std::unexpected(busy(kRecoveryIdentityChanged));
    // ENOENT is accepted because someone else removing the journal first gives the same result.
    if (::unlinkat(dir_fd, journal_name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(could_not("remove stale", label, errno));
    }
    return {};
}

// The sidecars before and after this open created the database: any change
// means another opener is at work, so the attempt is retried.
std::expected<void, StoreError> compare_sidecar_snapshot(const OpenContext& context,
                                                         const std::array<Descriptor, kSidecarCount>& before,
                                                         std::chrono::nanoseconds remaining) {
    // Runs only after this open created the database, while the other openers' traces can still be
    // told apart from its own. The sidecars are opened afresh by path and compared with the
    // earlier set; success means each was absent both times, or the same empty file both times.
    for (std::size_t i = 0; i < kSidecarCount; ++i) {
        const std::string_view label = kSidecarLabel[i];
        auto now = open_shared_locked(AT_FDCWD, context.sidecar_paths[i], label);
        if (!now) return std::unexpected(std::move(now.error()));
        const Descriptor& recorded = before[i];
        const Descriptor& current = *now;
        if (!recorded && !current) continue;
        if (!recorded) {
            // Inspected before reporting a retry, so that content without a proven writer surfaces
            // as the lasting refusal it is and does not send the caller round until its deadline.
            auto inspected = inspect_sidecar(context, *current, i, nullptr, remaining);
            if (!inspected) return std::unexpected(std::move(inspected.error()));
            auto checked = check_private_file(current->get(), label, context.user, {.unlinked_allowed = true});
            if (!checked) return std::unexpected(std::move(checked.error()));
            return std::unexpected(busy(kRecoveryAppeared));
        }
        if (!current) {
            struct stat st {};
            // A proper private file that went away is the normal trace of another opener cleaning
            // up, so it is worth a retry. With another owner or mode, or with extra links, its
            // disappearance is reported as corruption.
            if (::fstat(recorded->get(), &st) == 0 && S_ISREG(st.st_mode) && owner_only_file_mode(st) &&
                st.st_nlink <= 1 && st.st_uid == context.user) {
                return std::unexpected(busy(kRecoveryDisappeared));
            }
            return std::unexpected(problem(label, "disappeared during database creation"));
        }
        auto first = inspect_sidecar(context, *recorded, i, nullptr, remaining);
        if (!first) return std::unexpected(std::move(first.error()));
        auto second = inspect_sidecar(context, *current, i, nullptr, remaining);
        if (!second) return std::unexpected(std::move(second.error()));
        // A journal that gained content since the snapshot is another
        // opener's work: the next attempt looks at it again.
        if (*first != Inspection::Harmless || *second != Inspection::Harmless ||
            recorded->identity() != current->identity()) {
            auto checked = check_private_file(current->get(), label, context.user, {.unlinked_allowed = true});
            if (!checked) return std::unexpected(std::move(checked.error()));
            return std::unexpected(busy(kRecoveryIdentityChanged));
        }
    }
    return {};
}

// Both directory descriptors are the same private directory of `user`.
bool same_private_directory(const struct stat& a, const struct stat& b, uid_t user) {
    // Equal identity alone is not enough: a directory that became writable by its group or by
    // others since it was opened would let them swap the files inside it.
    return S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && !writable_by_others(a) && !writable_by_others(b) &&
           a.st_uid == user && b.st_uid == user && identity_of(a) == identity_of(b);
}

}  // namespace

// Gathers the access to PrivateFile's members for the free functions here, so that building a file
// and marking it verified happen in one place.
struct PrivateFileAccess {
    static PrivateFile make() { return PrivateFile(); }
    static const std::shared_ptr<SharedDescriptor>& database(const PrivateFile& file) { return file.database_; }
    static const std::shared_ptr<PublishedBootstrap>& published(const PrivateFile& file) { return file.published_; }
    static std::string sidecar_path(const PrivateFile& file, std::size_t index) {
        return file.database_path_ + std::string(kSidecarSuffix[index]);
    }

    static void fill(PrivateFile& file, CanonicalDirectory directory, std::string database_path, uid_t user,
                     Descriptor database, std::array<Descriptor, kSidecarCount> snapshot, bool created,
                     std::shared_ptr<PublishedBootstrap> published, bool verified) {
        file.directory_path_ = std::move(directory.path);
        file.file_name_ = std::move(directory.file_name);
        file.directory_ = std::move(directory.descriptor);
        file.database_path_ = std::move(database_path);
        file.user_ = user;
        // Must come before the next line, which moves the pointer away and leaves it null.
        file.database_identity_ = database->identity();
        file.database_ = std::move(database);
        file.sidecar_snapshot_ = std::move(snapshot);
        file.created_ = created;
        file.published_ = std::move(published);
        file.verified_ = verified;
    }
    static void set_verified(PrivateFile& file) { file.verified_ = true; }

    static std::expected<void, GuardedOpenRefusal> revalidate(PrivateFile& file, const PrivateFile* expected);
    static std::expected<void, StoreError> check_database(const PrivateFile& file);
};

PrivateFile::PrivateFile() = default;
PrivateFile::PrivateFile(PrivateFile&&) noexcept = default;
PrivateFile& PrivateFile::operator=(PrivateFile&&) noexcept = default;
PrivateFile::~PrivateFile() = default;

int PrivateFile::database_fd() const noexcept { return database_ ? database_->get() : -1; }

// The database descriptor is a private file with the recorded identity.
std::expected<void, StoreError> PrivateFileAccess::check_database(const PrivateFile& file) {
    // Run without repair or tolerance for unlinked files: by now the open has settled the file, so
    // a changed mode or a lost name is an error. A file without a descriptor gives -1, which fstat
    // rejects.
    auto checked = check_private_file(file.database_fd(), kDatabase, file.user_, {});
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto identity = file_identity(file.database_fd(), kDatabase);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (*identity != file.database_identity_) return std::unexpected(problem(kDatabase, kChangedDuringOpen));
    return {};
}

std::expected<void, GuardedOpenRefusal> PrivateFileAccess::revalidate(PrivateFile& file, const PrivateFile* expected) {
    // Brings the record's sidecar lists in line with what is on disk, or refuses. A missing
    // sidecar is fine and a known identity needs nothing. An unknown one is adopted when the list
    // is empty, or by a joiner when the WAL or shared-memory files held so far have been unlinked;
    // a joiner may not adopt a journal.
    for (std::size_t i = 0; i < kSidecarCount; ++i) {
        const std::string_view label = kSidecarLabel[i];
        const std::string path = sidecar_path(file, i);
        auto status = stat_no_follow(AT_FDCWD, path);
        if (!status) return std::unexpected(could_not("inspect", label, status.error()));
        if (!*status) continue;
        if (expected != nullptr && expected->database_ != file.database_) {
            return std::unexpected(problem(kDatabase, kPublicationChanged));
        }
        if (auto ok = check_private_status(**status, label, file.user_); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        const FileIdentity identity = identity_of(**status);

        // Held from the look at the list until the push, so two threads cannot both find a sidecar
        // unknown and add it twice.
        auto registry = lock_registry();
        if (!registry) return std::unexpected(std::move(registry.error()));
        auto& listed = file.published_->sidecars[i];
        const bool known =
            std::any_of(listed.begin(), listed.end(), [&](const Descriptor& d) { return d->identity() == identity; });
        if (known) continue;
        if (!listed.empty()) {
            // An open that does not join has no publisher whose replacement of files would explain
            // a second identity, and a rollback journal has no such explanation even for a joiner.
            if (expected == nullptr || i == kJournal) return std::unexpected(problem(label, kChangedDuringOpen));
            // A joiner meets a WAL or shared-memory file that the published
            // store does not hold while the files it holds are still linked:
            // the publisher has not settled its files yet.
            for (const Descriptor& d : listed) {
                struct stat st {};
                if (::fstat(d->get(), &st) != 0) return std::unexpected(could_not("inspect", label, errno));
                if (st.st_nlink > 0) return std::unexpected(problem(label, kChangedDuringOpen));
            }
        } else if (expected != nullptr && i == kJournal) {
            return std::unexpected(problem(label, "appeared during SQLite open"));
        }
        // Passing the identity checked above ties the adopted descriptor to that very file; a name
        // switched since then is refused.
        auto opened = open_shared(*registry, AT_FDCWD, path, label, identity);
        if (!opened) return std::unexpected(std::move(opened.error()));
        // A sidecar deleted since the stat comes back as null and is not listed, since the list's
        // readers dereference its entries.
        if (*opened) listed.push_back(std::move(*opened));
    }
    return {};
}

namespace {

// The guarded open, inside `guard`'s ownership of the gate. With
// `expected_publication` a second opener joins the store that record
// published; `allow_create` lets the open create a missing database.
std::expected<PrivateFile, GuardedOpenRefusal> open_guarded(std::string_view database_path,
                                                            std::chrono::nanoseconds remaining,
                                                            const BootstrapGuard& guard,
                                                            const PrivateFile* expected_publication, bool allow_create,
                                                            const support::Clock& clock) {
    // The order matters. The directory is matched to the gate first, the state on disk is recorded
    // before this call can change it, and sidecars are judged before a database is created beside
    // them. The record is attached only after the database has passed its checks, and the sidecars
    // are registered last, through that record.
    const auto start = clock.monotonic();
    const uid_t user = ::geteuid();
    auto directory = open_canonical_directory(database_path, user);
    if (!directory) return std::unexpected(std::move(directory.error()));
    const int dir_fd = directory->descriptor.get();
    // Ties the guard to the directory actually opened: holding the gate of one directory gives no
    // exclusion in another that the path may lead to by now.
    if (auto ok = verify_gate_directory(guard, dir_fd, user); !ok) return std::unexpected(std::move(ok.error()));

    OpenContext context{user, join(directory->path, directory->file_name), {}, clock};
    for (std::size_t i = 0; i < kSidecarCount; ++i) {
        context.sidecar_paths[i] = context.database_path + std::string(kSidecarSuffix[i]);
    }
    const std::string& name = directory->file_name;

    // The database as it is before this open touches it.
    auto initial = stat_no_follow(dir_fd, name);
    if (!initial) return std::unexpected(could_not("inspect", kDatabase, initial.error()));
    const bool existed = initial->has_value();

    // Sidecar snapshot, taken while the database is missing or empty.
    bool snapshot_taken = false;
    Descriptor snapshot_database;
    std::array<Descriptor, kSidecarCount> snapshot;
    // A database with content may have a WAL and shared-memory file as a matter of course, so only
    // a missing or empty one makes sidecars suspect. A database of 4096 bytes skips this block.
    if (!existed || (*initial)->st_size == 0) {
        snapshot_taken = true;
        auto database = open_shared_locked(dir_fd, name, kDatabase);
        if (!database) return std::unexpected(std::move(database.error()));
        if (*database) {
            struct stat st {};
            if (::fstat((*database)->get(), &st) != 0) return std::unexpected(could_not("inspect", kDatabase, errno));
            // Another opener filled the database since the first stat. It is now an ordinary
            // existing one, so the sidecar loop below is skipped and the file starts out
            // unverified.
            if (st.st_size > 0) {
                snapshot_taken = false;
            } else {
                auto lone = check_lone_file((*database)->get(), kDatabase, user);
                if (!lone) return std::unexpected(std::move(lone.error()));
                if (*lone == LoneState::Unlinked) {
                    return std::unexpected(problem(kDatabase, "disappeared during SQLite bootstrap"));
                }
                snapshot_database = std::move(*database);
            }
        }
        for (std::size_t i = 0; snapshot_taken && i < kSidecarCount; ++i) {
            auto sidecar = open_shared_locked(AT_FDCWD, context.sidecar_paths[i], kSidecarLabel[i]);
            if (!sidecar) return std::unexpected(std::move(sidecar.error()));
            if (!*sidecar) continue;
            // The inspection receives what is left of the caller's time, and so shares one
            // deadline with the earlier steps.
            auto inspected = inspect_sidecar(context, **sidecar, i, snapshot_database.get(),
                                             remaining_after(remaining, start, clock));
            if (!inspected) return std::unexpected(std::move(inspected.error()));
            if (*inspected == Inspection::Stale) {
                if (auto removed =
                        remove_stale_journal(context, dir_fd, name + std::string(kSidecarSuffix[i]), **sidecar);
                    !removed) {
                    return std::unexpected(std::move(removed.error()));
                }
            }
            // Stale and unlinked files stay out of the snapshot, so their slots read as absent. A
            // journal removed above therefore compares as unchanged when it is still absent after
            // creation.
            if (*inspected == Inspection::Harmless) snapshot[i] = std::move(*sidecar);
        }
    }

    // The database descriptor.
    Descriptor database;
    bool created = false;
    {
        auto registry = lock_registry();
        if (!registry) return std::unexpected(std::move(registry.error()));
        // Lookup, creation and registration run under one registry lock, so two threads of this
        // process cannot register separate descriptors for the same database.
        auto existing = open_shared(*registry, dir_fd, name, kDatabase);
        if (!existing) return std::unexpected(std::move(existing.error()));
        database = std::move(*existing);
        // A joiner neither creates nor accepts a substitute: the path must still lead to the
        // database that the publisher holds.
        if (expected_publication != nullptr) {
            if (!database) return std::unexpected(problem(kDatabase, kDisappearedDuringOpen));
            if (database->identity() != expected_publication->database_identity()) {
                return std::unexpected(problem(kDatabase, kPublicationChanged));
            }
        } else if (allow_create) {
            if (!database) {
                if ((*registry)->quarantine.size() >= kQuarantineLimit) {
                    return std::unexpected(quarantine_exhausted());
                }
                // O_EXCL makes this call either the creator or a loser with EEXIST, so created is
                // true only for a file that did not exist. Mode 0600 keeps the file private from
                // its first moment, and the umask can only narrow it.
                UniqueFd fd(::openat(dir_fd, name.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
                if (!fd) {
                    if (errno != EEXIST) return std::unexpected(could_not("create", kDatabase, errno));
                    // Someone else created the file between the lookup and this call. It is opened
                    // like an existing one and created stays false; if it has vanished again the
                    // open gives up instead of looping.
                    auto again = open_shared(*registry, dir_fd, name, kDatabase);
                    if (!again) return std::unexpected(std::move(again.error()));
                    if (!*again) return std::unexpected(problem(kDatabase, kDisappearedDuringOpen));
                    database = std::move(*again);
                } else {
                    struct stat st {};
                    if (::fstat(fd.get(), &st) != 0) return std::unexpected(could_not("inspect", kDatabase, errno));
                    const FileIdentity identity = identity_of(st);
                    // A newly created inode that the registry already knows cannot be told apart
                    // from a live file, so the descriptor is parked and the open refused.
                    if (Descriptor duplicate = find_live(*registry, identity)) {
                        (*registry)->quarantine.push_back({std::move(fd), std::move(duplicate)});
                        return std::unexpected(
                            problem(kDatabase, "opened a duplicate process-owned SQLite descriptor"));
                    }
                    database = std::make_shared<SharedDescriptor>(std::move(fd), identity);
                    forget_dead((*registry)->descriptors);
                    (*registry)->descriptors[identity] = database;
                    created = true;
                }
            }
        } else if (!database) {
            return std::unexpected(problem(kDatabase, "missing encrypted database"));
        }
    }

    // An ordinary open narrows a mode such as 0644 to 0600. A joiner only verifies it, because the
    // publisher's open has already set it and a different mode now means something changed.
    auto checked = check_private_file(database->get(), kDatabase, user, {.repair = expected_publication == nullptr});
    if (!checked) return std::unexpected(std::move(checked.error()));

    if (created) {
        // Either condition means a database was there before. One case is a file of 4096 bytes at
        // the first stat that was gone by the lookup, leaving snapshot_taken false; the other is
        // an empty file held in snapshot_database whose name then vanished.
        if (!snapshot_taken || snapshot_database) {
            // The database this open inspected was replaced before it was
            // created again: keep the new empty file and let the caller fail.
            struct stat st {};
            if (::fstat(database->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size != 0 ||
                st.st_uid != user) {
                return std::unexpected(problem(kDatabase, "cannot safely preserve a changed SQLite bootstrap"));
            }
            return std::unexpected(problem(kDatabase, "changed during SQLite bootstrap"));
        }
        // Its error leaves the new empty database in place; the next attempt finds it with size 0
        // and takes a fresh sidecar snapshot.
        if (auto same = compare_sidecar_snapshot(context, snapshot, remaining_after(remaining, start, clock)); !same) {
            return std::unexpected(std::move(same.error()));
        }
    }

    std::shared_ptr<PublishedBootstrap> published;
    {
        auto registry = lock_registry();
        if (!registry) return std::unexpected(std::move(registry.error()));
        auto& records = (*registry)->published;
        auto it = records.find(database->identity());
        // The map holds weak entries, so a record lives as long as some PrivateFile uses it. A
        // joiner gets the publisher's own record here, and with it the sidecars already listed.
        if (it != records.end()) published = it->second.lock();
        if (published) {
            // The same identity with another descriptor object would give one file two owners in
            // this process, and the first one closed would drop the other's locks.
            if (published->database != database) {
                return std::unexpected(problem(kDatabase, "changed process-owned SQLite descriptor during open"));
            }
        } else {
            published = std::make_shared<PublishedBootstrap>();
            published->database = database;
            forget_dead(records);
            records[database->identity()] = published;
        }
    }

    PrivateFile file = PrivateFileAccess::make();
    // The last argument starts the file as verified only when the database was missing or empty
    // and its sidecars had been inspected. A database that already had content starts unverified,
    // and a joiner earns the mark in verify_publication.
    PrivateFileAccess::fill(file, std::move(*directory), std::move(context.database_path), user, std::move(database),
                            std::move(snapshot), created, std::move(published), snapshot_taken);
    if (expected_publication != nullptr) {
        if (auto ok = verify_publication(file, *expected_publication); !ok)
            return std::unexpected(std::move(ok.error()));
        if (auto ok = PrivateFileAccess::revalidate(file, expected_publication); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        // Repeated because revalidate works on paths and takes time; a publication replaced while
        // the sidecars were being adopted would otherwise go unnoticed.
        if (auto ok = verify_publication(file, *expected_publication); !ok)
            return std::unexpected(std::move(ok.error()));
    } else if (auto ok = PrivateFileAccess::revalidate(file, nullptr); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return file;
}

// The refusal's error alone, for the opens that do not join.
std::expected<PrivateFile, StoreError> plain(std::expected<PrivateFile, GuardedOpenRefusal> result) {
    if (!result) return std::unexpected(std::move(result.error().error));
    return std::move(*result);
}

std::expected<void, StoreError> plain(std::expected<void, GuardedOpenRefusal> result) {
    if (!result) return std::unexpected(std::move(result.error().error));
    return {};
}

}  // namespace

std::expected<PrivateFile, StoreError> open_guarded_creating(std::string_view database_path,
                                                             std::chrono::nanoseconds remaining,
                                                             const BootstrapGuard& guard, const support::Clock& clock) {
    return plain(open_guarded(database_path, remaining, guard, nullptr, true, clock));
}

std::expected<PrivateFile, StoreError> open_guarded_existing(std::string_view database_path,
                                                             std::chrono::nanoseconds remaining,
                                                             const BootstrapGuard& guard, const support::Clock& clock) {
    return plain(open_guarded(database_path, remaining, guard, nullptr, false, clock));
}

// Returns the refusal whole, unlike the two opens above, which reduce it to its error. The
// published file must stay alive during the call, since its descriptor and record are compared
// with the new ones.
std::expected<PrivateFile, GuardedOpenRefusal> join_published(std::string_view database_path,
                                                              std::chrono::nanoseconds remaining,
                                                              const BootstrapGuard& guard, const PrivateFile& published,
                                                              const support::Clock& clock) {
    return open_guarded(database_path, remaining, guard, &published, false, clock);
}

std::expected<void, StoreError> revalidate_private_file(PrivateFile& file) {
    return plain(PrivateFileAccess::revalidate(file, nullptr));
}

std::expected<bool, StoreError> has_verified_publication(const PrivateFile& file) {
    // The mark comes from an open that began with a missing or empty database, or from a passed
    // verify_publication. Without it the answer is false, even if the header shows WAL mode.
    if (!file.verified()) return false;
    if (auto ok = PrivateFileAccess::check_database(file); !ok) return std::unexpected(std::move(ok.error()));
    // The held descriptor can be in order while the name already leads elsewhere, so the name is
    // looked up as well before the header is trusted.
    auto status = stat_no_follow(file.directory_fd(), file.file_name());
    if (!status) return std::unexpected(could_not("inspect", kDatabase, status.error()));
    if (!*status) return std::unexpected(could_not("inspect", kDatabase, ENOENT));
    if (identity_of(**status) != file.database_identity()) {
        return std::unexpected(problem(kDatabase, kChangedDuringOpen));
    }
    struct stat st {};
    if (::fstat(file.database_fd(), &st) != 0) return std::unexpected(could_not("inspect", kDatabase, errno));
    auto header = read_header_kind(file.database_fd(), st.st_size);
    if (!header) return std::unexpected(std::move(header.error()));
    // False without an error is a normal answer: a new database that is still empty, or still in
    // rollback mode, is not published yet.
    return *header == HeaderKind::Published;
}

std::expected<void, StoreError> verify_publication(PrivateFile& current, const PrivateFile& published) {
    // The publisher's side is checked first, because matching it would mean nothing if its own
    // database had moved or had not reached WAL mode.
    auto is_published = has_verified_publication(published);
    if (!is_published) return std::unexpected(std::move(is_published.error()));
    const StoreError changed = problem(kDatabase, kPublicationChanged);
    if (!*is_published || current.database_path() != published.database_path() || current.user() != published.user() ||
        current.database_identity() != published.database_identity() ||
        PrivateFileAccess::database(current) != PrivateFileAccess::database(published)) {
        return std::unexpected(changed);
    }
    // The directory descriptors were opened separately, so they are compared by their current
    // status: the same inode, owned by this user and still closed to other writers.
    struct stat mine {};
    struct stat theirs {};
    if (::fstat(current.directory_fd(), &mine) != 0 || ::fstat(published.directory_fd(), &theirs) != 0) {
        return std::unexpected(could_not("inspect", kDirectory, errno));
    }
    if (!same_private_directory(mine, theirs, current.user())) {
        return std::unexpected(problem(kDirectory, kPublicationChanged));
    }
    if (auto ok = PrivateFileAccess::check_database(current); !ok) return std::unexpected(std::move(ok.error()));
    auto status = stat_no_follow(current.directory_fd(), current.file_name());
    if (!status) return std::unexpected(could_not("inspect", kDatabase, status.error()));
    if (!*status || !is_settled_private_file(**status, current.user()) ||
        identity_of(**status) != current.database_identity()) {
        return std::unexpected(changed);
    }
    // Set last, after the checks of the descriptor, the directory and the name, so a failed call
    // does not newly mark the file.
    PrivateFileAccess::set_verified(current);
    return {};
}

std::expected<void, StoreError> verify_open_identity(const PrivateFile& file) {
    if (file.directory_path().empty()) return std::unexpected(problem("database path", "does not have a directory"));

    // Compares the directory held since the open with the one its path names now. A directory
    // renamed away and replaced would otherwise leave the checks below looking at files the path
    // no longer reaches.
    struct stat held {};
    struct stat named {};
    if (::fstat(file.directory_fd(), &held) != 0) return std::unexpected(could_not("inspect", kDirectory, errno));
    auto directory = stat_no_follow(AT_FDCWD, file.directory_path());
    if (!directory) return std::unexpected(could_not("inspect", kDirectory, directory.error()));
    if (!*directory) return std::unexpected(could_not("inspect", kDirectory, ENOENT));
    named = **directory;
    if (!same_private_directory(held, named, file.user())) {
        return std::unexpected(problem(kDirectory, kChangedDuringOpen));
    }

    if (auto ok = PrivateFileAccess::check_database(file); !ok) return std::unexpected(std::move(ok.error()));

    // Bound by reference on purpose: a copy would raise use_count to at least 2 and make the later
    // test for another record true every time.
    const auto& published = PrivateFileAccess::published(file);
    for (std::size_t f = 0; f <= kSidecarCount; ++f) {
        const bool is_database = f == 0;
        // In the pass for the database this wraps around and is not used; in the pass with f = 1
        // it is 0, the WAL.
        const std::size_t i = f - 1;  // sidecar index when not the database
        const std::string_view label = is_database ? kDatabase : kSidecarLabel[i];
        const std::string name = is_database ? file.file_name() : file.file_name() + std::string(kSidecarSuffix[i]);
        auto status = stat_no_follow(file.directory_fd(), name);
        if (!status) return std::unexpected(could_not("inspect", label, status.error()));

        if (!*status) {
            if (is_database) return std::unexpected(problem(kDatabase, kDisappearedDuringOpen));
            auto registry = lock_registry();
            if (!registry) return std::unexpected(std::move(registry.error()));
            // SQLite may delete its own sidecars, so a missing name is fine once the held files
            // have no links left. A held file that is still linked was moved to another name, and
            // that is an error.
            for (const Descriptor& d : published->sidecars[i]) {
                struct stat st {};
                if (::fstat(d->get(), &st) != 0) return std::unexpected(could_not("inspect", label, errno));
                if (st.st_nlink > 0) return std::unexpected(problem(label, kDisappearedDuringOpen));
            }
            continue;
        }

        if (auto ok = check_private_status(**status, label, file.user()); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        const FileIdentity identity = identity_of(**status);
        if (is_database) {
            if (identity != file.database_identity()) return std::unexpected(problem(kDatabase, kChangedDuringOpen));
            continue;
        }

        std::vector<Descriptor> listed;
        bool shared_with_other_record = false;
        {
            auto registry = lock_registry();
            if (!registry) return std::unexpected(std::move(registry.error()));
            // Copied together with the use count under one lock, so both describe the same moment.
            // The later calls can then do their file checks without holding the registry; the
            // copied pointers keep the descriptors open.
            listed = published->sidecars[i];
            shared_with_other_record = published.use_count() > 1;
        }
        if (std::any_of(listed.begin(), listed.end(), [&](const Descriptor& d) { return d->identity() == identity; })) {
            continue;
        }
        const bool publishes = i == kWal || i == kSharedMemory;
        if (!listed.empty()) {
            for (const Descriptor& d : listed) {
                struct stat st {};
                // Replacement is plausible only when the old files are gone. One that still has a
                // link means two files compete for the role.
                if (::fstat(d->get(), &st) != 0) return std::unexpected(could_not("inspect", label, errno));
                if (st.st_nlink > 0) return std::unexpected(problem(label, kChangedDuringOpen));
            }
            if (publishes) {
                auto is_published = has_verified_publication(file);
                if (!is_published) return std::unexpected(std::move(is_published.error()));
                // A published store whose WAL or shared-memory file was replaced gets the busy
                // error that is_published_recovery recognises, so the caller can tell it from
                // corruption and try again.
                if (*is_published) return std::unexpected(busy(kPublishedRecovery));
            }
            return std::unexpected(problem(label, kChangedDuringOpen));
        }
        // From here the sidecar is one that the record did not know at all. The count includes
        // this file's own pointer, so 2 means that another PrivateFile of the process shares the
        // record and may still be registering its sidecars.
        if (shared_with_other_record) return std::unexpected(busy(kSameProcessPublishing));
        // Asked only once a publisher in this process is ruled out, because the probe does not see
        // locks of the calling process.
        auto locked = other_process_reserved(file.database_fd());
        if (!locked) return std::unexpected(std::move(locked.error()));
        if (*locked) return std::unexpected(busy(kCrossProcessPublishing));
        if (publishes) {
            auto is_published = has_verified_publication(file);
            if (!is_published) return std::unexpected(std::move(is_published.error()));
            if (*is_published) return std::unexpected(busy(kPublishedRecovery));
        }
        // Reached when neither another record, nor a lock of another process, nor a published
        // store explains the file; a rollback journal without those explanations ends here too.
        return std::unexpected(problem(label, "appeared during SQLite open"));
    }
    return {};
}

std::expected<std::vector<HeldDescriptor>, StoreError> held_descriptors(const PrivateFile& file) {
    // The lists are walked under the lock because an open in another thread may append to them.
    // The numbers returned carry no ownership and stay valid only while this file or another
    // holder keeps its record.
    auto registry = lock_registry();
    if (!registry) return std::unexpected(std::move(registry.error()));
    std::vector<HeldDescriptor> held{{file.database_fd(), true}};
    for (const auto& listed : PrivateFileAccess::published(file)->sidecars) {
        for (const Descriptor& d : listed) held.push_back({d->get(), false});
    }
    return held;
}

bool is_unsettled_sidecar(const StoreError& error) noexcept {
    // Tells the case by its exact reason text, so rewording the label or the problem where the
    // error is built stops it from matching. The journal is left out, as it does not count among
    // the files a publisher settles.
    return error.is(StoreErrorKind::CorruptState) && error.label() == kPrivateStoreKind &&
           (error.reason() == kWalChangedDuringOpen || error.reason() == kSharedMemoryChangedDuringOpen);
}

bool is_published_recovery(const StoreError& error) noexcept {
    // Both the code and the message must match, since the other busy errors here carry the same
    // code. A lock error raised by SQLite itself therefore does not pass for a published recovery.
    const SqlError* sql = error.sql_error();
    return error.is(StoreErrorKind::Sql) && sql != nullptr && sql->kind == SqlError::Kind::Failure &&
           sql->primary_code() == SQLITE_BUSY && sql->message == kPublishedRecovery;
}

std::string FileMoveCheck::message() const {
    switch (outcome) {
        case Outcome::Unmoved: return {};
        case Outcome::Moved: return "opened SQLite database moved or was replaced";
        case Outcome::Failed: break;
    }
    return "SQLite VFS identity verification failed (" + std::to_string(code) + ")";
}

FileMoveCheck verify_file_unmoved(sqlite3* connection, const char* schema) {
    int moved = 0;
    // SQLite's own VFS answers for the file behind the connection, which the descriptor checks
    // above cannot see. A VFS that does not support the request gives an error code, kept as
    // Failed rather than read as unmoved.
    const int rc = sqlite3_file_control(connection, schema, SQLITE_FCNTL_HAS_MOVED, &moved);
    if (rc != SQLITE_OK) return FileMoveCheck{FileMoveCheck::Outcome::Failed, rc};
    return FileMoveCheck{moved != 0 ? FileMoveCheck::Outcome::Moved : FileMoveCheck::Outcome::Unmoved, 0};
}

namespace detail {

// The local static is set up once even when threads race for it, and the registry it points to is
// not destroyed at exit, so objects torn down late can still use it.
support::PoisonMutex<DescriptorRegistry>& descriptor_registry() {
    // Quarantined descriptors stay open for the life of the process.
    static auto* registry = new support::PoisonMutex<DescriptorRegistry>();
    return *registry;
}

}  // namespace detail

}  // namespace norvalis::store::private_store
