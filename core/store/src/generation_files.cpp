/*
 * Reads and replaces the marker file that names the selected generation, and supplies the path,
 * ownership and identity checks that this rests on. Reading compares the file before, during and
 * after it is opened, so a file that is swapped or resized meanwhile is refused. Publishing writes
 * and syncs a temporary file beside the marker, checks that the selection is still the expected
 * one, renames the file into place and reads the result back. The layout carries the identities of
 * its directories from when it was set up, and they are compared with what is on disk. Deletion
 * targets become paths here too, built from the layout and fixed names rather than taken from a
 * stored path.
 */
#include "generation_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <vector>

#include "norvalis/cipher/cipher.hpp"
#include "norvalis/support/hex.hpp"
#include "sql.hpp"

namespace norvalis::store::storage_generation {

namespace {

using Error = StorageGenerationError;

Status status_from(const struct statx& stx) {
    Status out;
    out.mode = stx.stx_mode;
    out.owner = stx.stx_uid;
    out.links = stx.stx_nlink;
    out.size = stx.stx_size;
    // Joins the major and minor numbers into one device number, so that a device and inode pair
    // can be compared as plain integers.
    out.identity.device = static_cast<std::int64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    out.identity.inode = stx.stx_ino;
    // Some file systems do not report a creation time. The mask says whether the field was filled
    // in, and without it the identity rests on device and inode alone.
    if ((stx.stx_mask & STATX_BTIME) != 0 && stx.stx_btime.tv_sec >= 0) {
        out.identity.created = CreationTime{static_cast<std::uint64_t>(stx.stx_btime.tv_sec), stx.stx_btime.tv_nsec};
    }
    return out;
}

// The creation time is not part of the basic set and has to be asked for separately.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// Reads from `fd` until end of file or `limit` bytes.
Result<std::string> read_up_to(int fd, std::size_t limit) {
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
        // Clipped to what is left, so the result never grows past the limit. A caller that wants
        // to notice a file that is too long passes one byte more than it allows.
        const std::size_t want = std::min(sizeof buffer, limit - out.size());
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            // A signal interrupted the call before any data arrived, so reading simply goes on.
            if (errno == EINTR) continue;
            return io(errno);
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return io(errno);
        }
        // The system may take fewer bytes than offered: if 4 of 10 are written, the next round
        // offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

// The call goes through the given FileSystem, so a caller can supply its own fsync. Interruption
// by a signal is retried; any other failure is returned.
Result<void> sync_descriptor(int fd, const FileSystem& fs) {
    while (fs.fsync(fd) != 0) {
        if (errno != EINTR) return io(errno);
    }
    return {};
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b", while "." and ".." are kept for the
// caller to judge. The views point into the given path, which has to outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A random token of 32 lowercase hex digits from SQLite's generator.
Result<std::string> random_token() {
    // The in-memory connection exists just for this query. Sixteen random bytes give 32 hex
    // digits, enough that two temporary names will not meet in practice.
    auto db = private_memory_connection();
    if (!db) return std::unexpected(db.error());
    auto token = store::sql::query_text(db->get(), "SELECT lower(hex(randomblob(16)))");
    if (!token) return std::unexpected(Error::store(std::move(token.error())));
    return std::move(*token);
}

}  // namespace

// ---------------------------------------------------------------------------
// The error

std::string StorageGenerationError::diagnostic() const {
    switch (kind_) {
        // store_ is read for this kind alone; the other kinds do not need it.
        case Kind::Store: return "Store(" + store_->diagnostic() + ")";
        case Kind::DeletionSnapshotChanged: return "DeletionSnapshotChanged";
        case Kind::UnsafeLayout: return "UnsafeLayout";
        case Kind::InvalidGenerationState: return "InvalidGenerationState";
        case Kind::GenerationMismatch: return "GenerationMismatch";
        case Kind::PublicationUnconfirmed: return "PublicationUnconfirmed";
        case Kind::PublishedByThisProcess: return "PublishedByThisProcess";
        case Kind::Io: return "Io(" + std::to_string(os_error_) + ")";
    }
    return "Unknown";
}

std::ostream& operator<<(std::ostream& out, const StorageGenerationError& error) { return out << error.diagnostic(); }

// ---------------------------------------------------------------------------
// Status and the file system

bool Status::is_directory() const noexcept { return S_ISDIR(mode); }
bool Status::is_regular() const noexcept { return S_ISREG(mode); }

// Links are not followed, so a symbolic link is reported as itself and fails both the directory
// and the regular-file test. The bare errno is returned because callers treat ENOENT differently
// from other failures.
std::expected<Status, int> status_of_path(const std::string& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) != 0) return std::unexpected(errno);
    return status_from(stx);
}

std::expected<Status, int> status_of_descriptor(int fd) {
    struct statx stx {};
    // The empty path with AT_EMPTY_PATH asks about the open descriptor itself, so the answer
    // cannot change to another file through a rename.
    if (::statx(fd, "", AT_EMPTY_PATH, kStatxMask, &stx) != 0) return std::unexpected(errno);
    return status_from(stx);
}

Result<cipher::Connection> private_memory_connection() {
    if (auto registered = cipher::register_cipher_vfs(); !registered) {
        return std::unexpected(
            Error::store(store::StoreError::sql(registered.error().code, registered.error().message)));
    }
    // The database lives in memory and leaves no file behind. NOMUTEX turns off SQLite's own
    // locking for the connection, so two threads must not use it at the same time.
    auto db = cipher::open_database(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::unexpected(Error::store(store::StoreError::sql(db.error().code, db.error().message)));
    return std::move(*db);
}

// One shared set of the real system calls. Code that takes a FileSystem can be given another set,
// for example one whose rename fails, to see how a half-finished publication is handled.
const FileSystem& system_file_system() {
    static const FileSystem fs{
        [](const char* from, const char* to) { return ::rename(from, to); },
        [](int fd) { return ::fsync(fd); },
        [](const char* path) { return ::unlink(path); },
        [](const char* path) { return ::rmdir(path); },
    };
    return fs;
}

// ---------------------------------------------------------------------------
// Path and file rules

Result<void> check_layout_path(std::string_view path) {
    // Looks at the text alone and does not touch the disk. "/a//b" passes, while "a/b" and
    // "/a/../b" are refused; dot parts would defeat the comparison of paths by component in
    // verify_layout_current.
    if (path.empty() || path.front() != '/') return unsafe();
    for (std::string_view part : components(path)) {
        if (part == "." || part == "..") return unsafe();
    }
    return {};
}

Result<void> check_private_file_metadata(const Status& status) {
    // A second hard link would mean that the same content can be reached under another name. The
    // mask covers the group and other bits: mode 0600 passes, and 0640 is refused because of its
    // group read bit.
    if (!status.is_regular() || status.links != 1 || status.owner != ::geteuid() || (status.mode & 077) != 0) {
        return unsafe();
    }
    return {};
}

Result<void> check_private_entry(const Status& status, bool directory) {
    if (!directory) return check_private_file_metadata(status);
    // Directories may be readable by others but not writable: 0755 passes and 0775 does not. Write
    // permission would let another user replace the entries inside.
    if (!status.is_directory() || status.owner != ::geteuid() || (status.mode & 022) != 0) return unsafe();
    return {};
}

Result<void> verify_private_dir(const std::string& path) {
    // Since links are not followed, a symbolic link to a suitable directory is refused as well.
    auto status = status_of_path(path);
    if (!status) return io(status.error());
    return check_private_entry(*status, true);
}

Result<UniqueFd> open_no_follow(const std::string& path) {
    // O_NOFOLLOW covers the last part of the path; links in the directories above it are still
    // followed. O_CLOEXEC keeps the descriptor from leaking into programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return io(errno);
    return UniqueFd(fd);
}

Result<FileIdentity> identity_of_descriptor(int fd) {
    auto status = status_of_descriptor(fd);
    if (!status) return io(status.error());
    return status->identity;
}

Result<FileIdentity> identity_of_path(const std::string& path) {
    // Opening first and asking the descriptor means that the privacy check and the identity
    // describe the same object, whatever happens to the path meanwhile.
    auto fd = open_no_follow(path);
    if (!fd) return std::unexpected(fd.error());
    auto status = status_of_descriptor(fd->get());
    if (!status) return io(status.error());
    // The entry's own type picks the rule, so files and directories are both allowed; a socket or
    // device falls under the file rule and fails it.
    if (auto ok = check_private_entry(*status, status->is_directory()); !ok) return std::unexpected(ok.error());
    return status->identity;
}

Result<void> create_private_dir(const std::string& path) {
    // An existing entry makes mkdir fail, so a directory made by someone else is not taken over.
    // The umask can remove bits from 0700 but not add any.
    if (::mkdir(path.c_str(), 0700) != 0) return io(errno);
    return verify_private_dir(path);
}

// Syncing a file does not cover its name. Creating, renaming or removing an entry is durable once
// the directory holding it has been synced.
Result<void> sync_directory(const std::string& path, const FileSystem& fs) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io(errno);
    UniqueFd directory(fd);
    return sync_descriptor(directory.get(), fs);
}

Result<std::string> database_directory(const StorageLayout& layout) {
    const std::filesystem::path path(layout.database_path);
    // "/a/b/store.db" gives "/a/b". A bare file name has no parent and "/" is its own parent, so
    // both are refused.
    if (!path.has_parent_path() || path.parent_path() == path) return unsafe();
    return path.parent_path().string();
}

Result<void> verify_layout_current(const StorageLayout& layout) {
    auto directory = database_directory(layout);
    if (!directory) return std::unexpected(directory.error());
    if (auto ok = verify_private_dir(*directory); !ok) return ok;
    if (auto ok = verify_private_dir(layout.recordings_path); !ok) return ok;
    auto database_identity = identity_of_path(*directory);
    if (!database_identity) return std::unexpected(database_identity.error());
    auto recordings_identity = identity_of_path(layout.recordings_path);
    if (!recordings_identity) return std::unexpected(recordings_identity.error());
    // The directories may be private and still not be the ones the layout was made for, for
    // instance after one was moved away and created again.
    if (*database_identity != layout.database_directory_identity ||
        *recordings_identity != layout.recordings_identity) {
        return unsafe();
    }
    const auto a = components(*directory);
    const auto b = components(layout.recordings_path);
    // Compares whole components, so "/a/b" does not count as containing "/a/bc", which a plain
    // text prefix test would get wrong. Equal paths count as nested. The size test comes first
    // because std::equal would otherwise read past the end of the shorter list.
    const auto nested = [](const std::vector<std::string_view>& outer, const std::vector<std::string_view>& inner) {
        return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
    };
    if (nested(a, b) || nested(b, a)) return unsafe();
    return {};
}

Result<store::private_store::BootstrapGuard> acquire_layout_gate(const std::string& database_path) {
    auto guard = store::private_store::acquire_bootstrap(database_path, std::chrono::seconds(5));
    if (!guard) return std::unexpected(Error::store(std::move(guard.error())));
    return std::move(*guard);
}

// ---------------------------------------------------------------------------
// Ids and names

Result<GenerationId> parse_generation_id(std::string_view text) {
    GenerationId id;
    // Uppercase is refused so that an id has a single spelling. The text becomes part of directory
    // and record names, where two spellings would mean two different files.
    if (!support::is_lower_hex(text, 32) || !support::hex_decode_to(text, id.bytes)) return unsafe();
    return id;
}

std::string hex_generation_id(const GenerationId& id) { return support::hex_encode(id.bytes); }

Result<std::string> database_part_path(const StorageLayout& layout, std::uint8_t part) {
    // Part 0 is the database file itself, and part 1 of "/d/s.db" is "/d/s.db-wal". Receipts on
    // disk store the index, so changing the order would make an existing receipt point at other
    // files.
    static constexpr std::array<std::string_view, kDatabasePartCount> kSuffixes{
        "", "-wal", "-shm", "-journal", ".sqlcipher", ".sqlcipher-wal", ".sqlcipher-shm", ".sqlcipher-journal"};
    if (part >= kDatabasePartCount) return unsafe();
    return layout.database_path + std::string(kSuffixes[part]);
}

Result<std::string> local_artifact_path(const StorageLayout& layout, DeletionScope scope) {
    // The root is required for the settings scope too, although that path comes from its own
    // field.
    if (!layout.application_root) return unsafe();
    std::string path;
    switch (scope) {
        case DeletionScope::Scratch: path = join(*layout.application_root, "NativeCaptureScratch"); break;
        case DeletionScope::LegacyOutbox: path = join(*layout.application_root, "UploadOutbox"); break;
        case DeletionScope::HomeCache: path = join(*layout.application_root, "Plugin/home-cache-v1.json"); break;
        case DeletionScope::WidgetCache: path = join(*layout.application_root, "Plugin/widget-snapshot-v1.json"); break;
        case DeletionScope::Settings:
            if (!layout.settings_path) return unsafe();
            path = *layout.settings_path;
            break;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A missing parent is accepted, since then nothing can exist at the path either. A parent that
    // exists must be private; the artifact itself is not examined here.
    if (!parent.empty()) {
        auto status = status_of_path(parent.string());
        if (!status) {
            if (status.error() != ENOENT) return io(status.error());
        } else if (auto ok = check_private_entry(*status, true); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return path;
}

Result<std::string> deletion_target_path(const StorageLayout& layout, const DeletionTarget& target,
                                         const std::optional<GenerationId>& protected_generation) {
    switch (target.kind) {
        case DeletionTarget::Kind::Database: return database_part_path(layout, target.part);
        case DeletionTarget::Kind::Recordings: return layout.recordings_path;
        case DeletionTarget::Kind::Generation: {
            auto id = parse_generation_id(target.generation);
            if (!id) return std::unexpected(id.error());
            // Keeps the protected generation from becoming a deletion target. The parsed ids are
            // compared, not their text.
            if (protected_generation && *id == *protected_generation) return unsafe();
            auto directory = database_directory(layout);
            if (!directory) return std::unexpected(directory.error());
            // The text has been checked as 32 hex digits by now, so it cannot hold a slash that
            // would lead out of the directory.
            return join(*directory, std::string(kGenerationPrefix) + target.generation);
        }
        case DeletionTarget::Kind::LocalArtifact: return local_artifact_path(layout, target.artifact);
    }
    return unsafe();
}

bool target_order(const StorageLayout& layout, const std::optional<GenerationId>& protected_generation,
                  const DeletionTarget& a, const DeletionTarget& b) {
    auto path_a = deletion_target_path(layout, a, protected_generation);
    auto path_b = deletion_target_path(layout, b, protected_generation);
    // Targets without a valid path come first and count as equal among themselves, which keeps
    // this a consistent ordering for sorting.
    if (!path_a || !path_b) return !path_a && path_b.has_value();
    const auto ca = components(*path_a);
    const auto cb = components(*path_b);
    // Comparing by component keeps a directory together with what lies below it: "/a/b/c" sorts
    // before "/a/b-x", whereas plain text would put "/a/b-x" first because '-' is less than '/'.
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

// ---------------------------------------------------------------------------
// The marker

Result<std::optional<MarkerRead>> read_marker(const StorageLayout& layout) {
    auto directory = database_directory(layout);
    if (!directory) return std::unexpected(directory.error());
    if (auto ok = verify_private_dir(*directory); !ok) return std::unexpected(ok.error());
    auto directory_identity = identity_of_path(*directory);
    if (!directory_identity) return std::unexpected(directory_identity.error());
    // The directory has to be the one the layout recorded; a marker found in a replacement
    // directory is not read.
    if (*directory_identity != layout.database_directory_identity) return unsafe();

    const std::string path = join(*directory, kMarkerName);
    auto before = status_of_path(path);
    if (!before) {
        // No marker is a normal answer, given as an empty optional, and not an error.
        if (before.error() == ENOENT) return std::optional<MarkerRead>{};
        return io(before.error());
    }
    if (auto ok = check_private_file_metadata(*before); !ok) return std::unexpected(ok.error());
    if (before->size < 1 || before->size > kMarkerMaxBytes) return unsafe();
    auto first = identity_of_path(path);
    if (!first) return std::unexpected(first.error());

    auto fd = open_no_follow(path);
    if (!fd) return std::unexpected(fd.error());
    auto opened = status_of_descriptor(fd->get());
    if (!opened) return io(opened.error());
    if (auto ok = check_private_file_metadata(*opened); !ok) return std::unexpected(ok.error());
    // Ties the opened file to the one examined by path. If the path was switched between the two
    // steps, the identity or the size differs.
    if (opened->size != before->size || opened->identity != *first) return unsafe();

    // One byte above the limit, so that a file that has grown to more than the limit is not cut
    // back to a length that looks acceptable.
    auto bytes = read_up_to(fd->get(), kMarkerMaxBytes + 1);
    if (!bytes) return std::unexpected(bytes.error());

    // The path is examined once more after reading, so a replacement or a change of size during
    // the read is noticed.
    auto after = status_of_path(path);
    if (!after) return io(after.error());
    if (auto ok = check_private_file_metadata(*after); !ok) return std::unexpected(ok.error());
    if (after->size != opened->size) return unsafe();
    auto second = identity_of_path(path);
    if (!second) return std::unexpected(second.error());
    if (*second != *first) return unsafe();
    // The count read has to match the first size. A file of 100 bytes that grew to 120 while being
    // read would give 120 bytes and be refused.
    if (bytes->size() != before->size) return unsafe();

    auto selector = decode_selector(*bytes);
    // A document that does not decode gives the same error as one with another version; the
    // decoder's message is not passed on.
    if (!selector || selector->version != 1) return unsafe();
    if (selector->pending_deletion) {
        // A receipt may never target the generation its own marker selects.
        if (auto ok = validate_deletion_receipt(layout, selector->generation, *selector->pending_deletion); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return MarkerRead{std::move(*selector), *first, std::move(*bytes)};
}

Result<std::optional<GenerationId>> read_selected_generation(const StorageLayout& layout) {
    auto marker = read_marker(layout);
    // Goes through the full reading, so a marker with an invalid pending deletion gives an error
    // here and not its generation.
    if (!marker) return std::unexpected(marker.error());
    if (!*marker) return std::optional<GenerationId>{};
    return std::optional<GenerationId>((*marker)->selector.generation);
}

namespace {

Result<void> publish(const StorageLayout& layout, const Selector& selector, const std::optional<GenerationId>& expected,
                     bool* moved, const PublicationConsent* consent, const FileSystem& fs) {
    // Cleared at the start and set once the rename has succeeded. An error with this still false
    // means that the old marker stands; with true, the new one is in place but could not be
    // confirmed.
    if (moved != nullptr) *moved = false;
    const std::string bytes = encode_selector(selector);
    // Empty means that encoding failed. The upper limit is the one read_marker applies, so a
    // larger marker could be written but not read again.
    if (bytes.empty() || bytes.size() > kMarkerMaxBytes) return unsafe();
    auto directory = database_directory(layout);
    if (!directory) return std::unexpected(directory.error());
    auto token = random_token();
    if (!token) return std::unexpected(token.error());

    // In the same directory as the marker, because rename replaces a file in one step within a
    // single file system. O_EXCL below makes sure that the file is new.
    const std::string temporary = join(*directory, std::string(kPendingPrefix) + *token + std::string(kPendingSuffix));
    const int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return io(errno);
    UniqueFd fd(raw);

    // Every failure up to and including the rename leaves the old marker in
    // place; the temporary file goes, but only if it is still ours.
    const auto abandon = [&](Error error) -> Result<void> {
        auto ours = identity_of_descriptor(fd.get());
        auto there = identity_of_path(temporary);
        if (ours && there && *ours == *there && ::unlink(temporary.c_str()) == 0) {
            (void)sync_directory(*directory);
        }
        return std::unexpected(std::move(error));
    };

    if (auto ok = write_all(fd.get(), bytes); !ok) return abandon(ok.error());
    // The content has to reach the disk before the rename; otherwise a crash could leave the
    // marker name pointing at an empty or partial file.
    if (auto ok = sync_descriptor(fd.get(), fs); !ok) return abandon(ok.error());
    auto current = read_selected_generation(layout);
    if (!current) return abandon(current.error());
    // An empty expectation means that no marker may exist yet. If it was generation A and the
    // marker now selects B, someone else has published and this attempt stops.
    if (*current != expected) return abandon(Error::generation_mismatch());
    // Declared outside the block so that whatever the consent returned stays held through the
    // rename and the confirmation, until the function returns. Consent is asked for last, when
    // nothing but the rename remains.
    ConsentHold hold;
    if (consent != nullptr) {
        auto given = (*consent)();
        if (!given) return abandon(given.error());
        hold = std::move(*given);
    }
    const std::string marker = join(*directory, kMarkerName);
    if (fs.rename(temporary.c_str(), marker.c_str()) != 0) return abandon(Error::io(errno));
    if (moved != nullptr) *moved = true;

    // The rename has happened, so failures from here on no longer use abandon; the caller learns
    // that the outcome is uncertain. The directory sync is what makes the new name durable.
    if (!sync_descriptor(fd.get(), fs) || !sync_directory(*directory, fs)) {
        return std::unexpected(Error::publication_unconfirmed());
    }
    // Reads the marker back with all the usual checks and compares the whole selector, not just
    // the generation, so a differing receipt counts as unconfirmed too.
    auto confirmed = read_marker(layout);
    if (!confirmed || !*confirmed || (*confirmed)->selector != selector) {
        return std::unexpected(Error::publication_unconfirmed());
    }
    return {};
}

}  // namespace

Result<void> publish_marker(const StorageLayout& layout, const Selector& selector,
                            const std::optional<GenerationId>& expected, bool* moved, const FileSystem& fs) {
    // The null consent skips that step; the rest of the procedure is the same as with a hook.
    return publish(layout, selector, expected, moved, nullptr, fs);
}

Result<void> publish_marker_with_hook(const StorageLayout& layout, const Selector& selector,
                                      const std::optional<GenerationId>& expected, bool* moved,
                                      const PublicationConsent& consent, const FileSystem& fs) {
    // The consent is passed by address and called during publish, so it does not have to outlive
    // this call.
    return publish(layout, selector, expected, moved, &consent, fs);
}

Result<void> republish_marker(const StorageLayout& layout, const Selector& selector) {
    // Expects the generation that it writes, so it can change other contents such as the pending
    // deletion but cannot switch the selection. It fails with a mismatch if another generation is
    // selected or there is no marker.
    return publish_marker(layout, selector, selector.generation);
}

Result<void> write_retired_record(const StorageLayout& layout, const RetiredPreparation& record) {
    if (record.target.kind != DeletionTarget::Kind::Generation) return unsafe();
    // Done before the text goes into the file name, so the name holds nothing but hex digits
    // between the prefix and the suffix.
    if (auto id = parse_generation_id(record.target.generation); !id) return std::unexpected(id.error());
    auto directory = database_directory(layout);
    if (!directory) return std::unexpected(directory.error());
    const std::string bytes = encode_retired(record);
    if (bytes.empty()) return unsafe();
    const std::string path =
        join(*directory, std::string(kRetiredPrefix) + record.target.generation + std::string(kRetiredSuffix));
    // A second record for the same generation would have the same name, so O_EXCL makes the
    // attempt fail instead of overwriting the first.
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return io(errno);
    UniqueFd fd(raw);
    if (auto ok = write_all(fd.get(), bytes); !ok) return ok;
    if (auto ok = sync_descriptor(fd.get(), system_file_system()); !ok) return ok;
    // The file content was synced just before; this makes the new directory entry durable as well,
    // so success means that the record survives a crash.
    return sync_directory(*directory);
}

}  // namespace norvalis::store::storage_generation
