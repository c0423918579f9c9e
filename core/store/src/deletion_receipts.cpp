// Deletion snapshots and receipts: what a deletion records before anything
// is removed, the checks against that record, the removal itself, the sweep
// of retired generation directories, the settings lock and the publisher
// instance.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "generation_files.hpp"
#include "norvalis/support/json.hpp"
#include "sql.hpp"

namespace norvalis::store::storage_generation {

namespace {

using Error = StorageGenerationError;

// Walks `directory` at `depth` (0 for the snapshot's own directory),
// appending every entry below it.
Result<void> walk(const std::string& directory, const std::string& relative_base, std::size_t depth,
                  std::size_t& budget, std::vector<DeletionEntry>& entries) {
    if (depth > kMaxWalkDepth) return invalid_state();
    auto names = list_directory(directory);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
        if (budget == 0) return invalid_state();
        --budget;
        const std::string path = join(directory, name);
        auto status = status_of_path(path);
        if (!status) return io(status.error());
        const bool is_directory = status->is_directory();
        if (auto ok = check_private_entry(*status, is_directory); !ok) return std::unexpected(ok.error());
        std::string relative = relative_base.empty() ? name : relative_base + "/" + name;
        if (!support::is_valid_utf8(relative) || !valid_relative_path(relative)) return unsafe();
        if (!status->identity.created) return invalid_state();
        entries.push_back(DeletionEntry{relative, status->identity, is_directory});
        if (is_directory) {
            if (auto ok = walk(path, relative, depth + 1, budget, entries); !ok) return ok;
        }
    }
    return {};
}

std::string generation_dir_name(std::string_view id_text) {
    return std::string(kGenerationPrefix) + std::string(id_text);
}

// The id of a name of the form prefix + 32 hex digits + suffix.
std::optional<GenerationId> id_in_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() != prefix.size() + 32 + suffix.size()) {
        return std::nullopt;
    }
    auto id = parse_generation_id(name.substr(prefix.size(), 32));
    if (!id) return std::nullopt;
    return *id;
}

bool has_creation_time(const std::optional<FileIdentity>& identity) { return !identity || identity->created; }

Result<void> remove_path(const std::string& path, bool directory, const FileSystem& fs) {
    const int rc = directory ? fs.rmdir(path.c_str()) : fs.unlink(path.c_str());
    if (rc != 0) return io(errno);
    return {};
}

}  // namespace

// The names in a directory ("." and ".." left out), in the order the
// directory yields them, opened without following a symbolic link. More
// than `limit` names is InvalidGenerationState.
Result<std::vector<std::string>> list_directory(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::io(errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(Error::io(error));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0) return std::unexpected(Error::io(error));
            return names;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (names.size() == limit) {
            ::closedir(dir);
            return std::unexpected(Error::invalid_generation_state());
        }
        names.emplace_back(name);
    }
}

bool valid_relative_path(std::string_view relative) {
    if (relative.empty() || relative.size() > kMaxRelativeBytes) return false;
    if (relative.find('\\') != std::string_view::npos || relative.find(':') != std::string_view::npos) return false;
    if (relative.front() == '/') return false;
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (++count > kMaxRelativeComponents) return false;
        start = end + 1;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Snapshots

Result<DeletionSnapshot> snapshot_path(const std::string& path, bool directory, std::size_t& budget) {
    DeletionSnapshot snapshot;
    snapshot.directory = directory;
    auto status = status_of_path(path);
    if (!status) {
        if (status.error() == ENOENT) return snapshot;
        return io(status.error());
    }
    if (auto ok = check_private_entry(*status, directory); !ok) return std::unexpected(ok.error());
    if (!status->identity.created) return invalid_state();
    snapshot.identity = status->identity;
    if (directory) {
        if (auto ok = walk(path, "", 0, budget, snapshot.entries); !ok) return std::unexpected(ok.error());
        std::stable_sort(snapshot.entries.begin(), snapshot.entries.end(),
                         [](const DeletionEntry& a, const DeletionEntry& b) { return a.relative < b.relative; });
    }
    return snapshot;
}

Result<DeletionSnapshot> snapshot_generation_dir(const StorageLayout& layout,
                                                 const std::optional<GenerationId>& generation) {
    if (!generation) return unsafe();
    auto directory = database_directory(layout);
    if (!directory) return std::unexpected(directory.error());
    std::size_t budget = kSnapshotBudget;
    return snapshot_path(join(*directory, generation_dir_name(hex_generation_id(*generation))), true, budget);
}

// ---------------------------------------------------------------------------
// Receipts

Result<DeletionReceipt> prepare_deletion_receipt(const StorageLayout& layout,
                                                 const std::optional<GenerationId>& selected, bool policy_enabled,
                                                 bool policy_fail_closed, const std::optional<GenerationId>& kept) {
    if (auto ok = verify_layout_current(layout); !ok) return std::unexpected(ok.error());
    std::size_t budget = kSnapshotBudget;
    std::vector<DeletionTarget> targets;
    const auto add = [&](DeletionTarget target, const Result<std::string>& path) -> Result<void> {
        if (!path) return std::unexpected(path.error());
        auto snapshot = snapshot_path(*path, target.snapshot.directory, budget);
        if (!snapshot) return std::unexpected(snapshot.error());
        target.snapshot = std::move(*snapshot);
        targets.push_back(std::move(target));
        return {};
    };
    const auto expecting = [](bool directory) {
        DeletionSnapshot s;
        s.directory = directory;
        return s;
    };

    for (std::uint8_t part = 0; part < kDatabasePartCount; ++part) {
        DeletionTarget target = DeletionTarget::database(part, expecting(false));
        if (auto ok = add(target, database_part_path(layout, part)); !ok) return std::unexpected(ok.error());
    }
    {
        DeletionTarget target = DeletionTarget::recordings(expecting(true));
        if (auto ok = add(target, layout.recordings_path); !ok) return std::unexpected(ok.error());
    }
    if (layout.application_root) {
        for (std::size_t i = 0; i < kDeletionScopeCount; ++i) {
            const auto scope = static_cast<DeletionScope>(i);
            const bool directory = scope == DeletionScope::Scratch || scope == DeletionScope::LegacyOutbox;
            DeletionTarget target = DeletionTarget::local_artifact(scope, expecting(directory));
            if (auto ok = add(target, local_artifact_path(layout, scope)); !ok) return std::unexpected(ok.error());
        }
    }
    auto directory = database_directory(layout);
    if (!directory) return std::unexpected(directory.error());
    auto names = list_directory(*directory, kMaxDirectoryEntries);
    if (!names) return std::unexpected(names.error());
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
        auto id = id_in_name(name, kGenerationPrefix, "");
        if (!id || id == selected || id == kept) continue;
        if (targets.size() == kMaxTargets) return invalid_state();
        DeletionTarget target = DeletionTarget::generation_dir(hex_generation_id(*id), expecting(true));
        if (auto ok = add(target, join(*directory, name)); !ok) return std::unexpected(ok.error());
    }

    auto selected_snapshot = snapshot_generation_dir(layout, selected);
    if (!selected_snapshot) return std::unexpected(selected_snapshot.error());
    auto instance = publisher_instance();
    if (!instance) return std::unexpected(instance.error());

    DeletionReceipt receipt;
    receipt.publisher_pid = static_cast<std::uint32_t>(::getpid());
    receipt.publisher_instance = *instance;
    receipt.policy_enabled = policy_enabled;
    receipt.policy_fail_closed = policy_fail_closed;
    receipt.selected_snapshot = std::move(*selected_snapshot);
    receipt.targets = std::move(targets);
    if (auto ok = validate_deletion_receipt(layout, selected, receipt); !ok) return std::unexpected(ok.error());
    return receipt;
}

Result<void> validate_deletion_receipt(const StorageLayout& layout,
                                       const std::optional<GenerationId>& protected_generation,
                                       const DeletionReceipt& receipt) {
    if (auto ok = verify_layout_current(layout); !ok) return ok;
    if (receipt.legacy_fence) {
        if (auto id = parse_generation_id(*receipt.legacy_fence); !id) return unsafe();
    }
    if (receipt.targets.empty() || receipt.targets.size() > kMaxTargets) return unsafe();
    if (!receipt.selected_snapshot.identity || !receipt.selected_snapshot.directory) return unsafe();

    std::set<std::string> paths;
    for (const DeletionTarget& target : receipt.targets) {
        auto path = deletion_target_path(layout, target, protected_generation);
        if (!path) return std::unexpected(path.error());
        if (!paths.insert(*path).second) return unsafe();
    }

    std::size_t total = 0;
    const auto check_snapshot = [&](const DeletionSnapshot& snapshot) -> Result<void> {
        if (!has_creation_time(snapshot.identity)) return invalid_state();
        total += snapshot.entries.size();
        if (total > kSnapshotBudget) return unsafe();
        if ((!snapshot.identity || !snapshot.directory) && !snapshot.entries.empty()) return unsafe();
        std::set<std::string_view> seen;
        for (const DeletionEntry& entry : snapshot.entries) {
            if (!valid_relative_path(entry.relative)) return unsafe();
            if (!entry.identity.created) return invalid_state();
            if (!seen.insert(entry.relative).second) return unsafe();
        }
        return {};
    };
    if (auto ok = check_snapshot(receipt.selected_snapshot); !ok) return ok;
    for (const DeletionTarget& target : receipt.targets) {
        if (auto ok = check_snapshot(target.snapshot); !ok) return ok;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Checking and deleting a target

Result<bool> compare_with_snapshot(const DeletionSnapshot& recorded, const DeletionSnapshot& fresh) {
    if (recorded.identity != fresh.identity) {
        return std::unexpected(recorded.directory ? Error::unsafe_layout() : Error::deletion_snapshot_changed());
    }
    bool unrecorded = false;
    for (const DeletionEntry& entry : fresh.entries) {
        // Both lists are sorted by relative path.
        auto it = std::lower_bound(recorded.entries.begin(), recorded.entries.end(), entry.relative,
                                   [](const DeletionEntry& e, const std::string& r) { return e.relative < r; });
        if (it == recorded.entries.end() || it->relative != entry.relative) {
            unrecorded = true;
            continue;
        }
        if (it->identity != entry.identity || it->directory != entry.directory) {
            return std::unexpected(entry.directory ? Error::unsafe_layout() : Error::deletion_snapshot_changed());
        }
    }
    return unrecorded;
}

Result<bool> check_deletion_target(const DeletionTarget& target, const StorageLayout& layout,
                                   const std::optional<GenerationId>& protected_generation) {
    auto path = deletion_target_path(layout, target, protected_generation);
    if (!path) return std::unexpected(path.error());
    std::size_t budget = kSnapshotBudget;
    auto fresh = snapshot_path(*path, target.snapshot.directory, budget);
    if (!fresh) return std::unexpected(fresh.error());
    if (!fresh->identity) return false;
    auto unrecorded = compare_with_snapshot(target.snapshot, *fresh);
    if (!unrecorded) return std::unexpected(unrecorded.error());
    if (*unrecorded) return std::unexpected(Error::deletion_snapshot_changed());
    return true;
}

Result<void> delete_deletion_target(const DeletionTarget& target, const StorageLayout& layout,
                                    const std::optional<GenerationId>& protected_generation, const FileSystem& fs) {
    auto present = check_deletion_target(target, layout, protected_generation);
    if (!present) return std::unexpected(present.error());
    if (!*present) return {};
    auto path = deletion_target_path(layout, target, protected_generation);
    if (!path) return std::unexpected(path.error());

    if (!target.snapshot.directory) {
        if (auto ok = remove_path(*path, false, fs); !ok) return ok;
    } else {
        std::vector<const DeletionEntry*> order;
        for (const DeletionEntry& entry : target.snapshot.entries) order.push_back(&entry);
        std::stable_sort(order.begin(), order.end(), [](const DeletionEntry* a, const DeletionEntry* b) {
            return std::count(a->relative.begin(), a->relative.end(), '/') >
                   std::count(b->relative.begin(), b->relative.end(), '/');
        });
        for (const DeletionEntry* entry : order) {
            if (!valid_relative_path(entry->relative)) return unsafe();
            const std::string full = join(*path, entry->relative);
            auto status = status_of_path(full);
            if (!status) {
                if (status.error() == ENOENT) continue;
                return io(status.error());
            }
            if (auto ok = check_private_entry(*status, entry->directory); !ok) return ok;
            if (status->identity != entry->identity) return unsafe();
            if (auto ok = remove_path(full, entry->directory, fs); !ok) return ok;
        }
        if (target.kind == DeletionTarget::Kind::Generation) {
            if (auto ok = remove_path(*path, true, fs); !ok) return ok;
        } else if (auto ok = sync_directory(*path, fs); !ok) {
            return ok;
        }
    }
    const std::filesystem::path parent = std::filesystem::path(*path).parent_path();
    if (!parent.empty()) return sync_directory(parent.string(), fs);
    return {};
}

// ---------------------------------------------------------------------------
// The sweep

namespace {

struct OpenRecord {
    UniqueFd fd;
    FileIdentity identity;
    RetiredPreparation record;
};

// The record at `path`, or nothing when it cannot be used.
std::optional<OpenRecord> read_retired_record(const std::string& path) {
    auto fd = open_no_follow(path);
    if (!fd) return std::nullopt;
    auto status = status_of_descriptor(fd->get());
    if (!status || !check_private_file_metadata(*status) || status->size > kRetiredMaxBytes) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    while (bytes.size() <= kRetiredMaxBytes) {
        const ssize_t got = ::read(fd->get(), buffer, std::min(sizeof buffer, kRetiredMaxBytes + 1 - bytes.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (bytes.size() > kRetiredMaxBytes) return std::nullopt;
    auto there = identity_of_path(path);
    if (!there || *there != status->identity) return std::nullopt;
    auto record = decode_retired(bytes);
    if (!record) return std::nullopt;
    return OpenRecord{std::move(*fd), status->identity, std::move(*record)};
}

}  // namespace

Result<std::size_t> remove_abandoned_publications(const StorageLayout& layout, const FileSystem& fs) {
    // Every publication writes and renames its temporary file while it owns
    // the gate: with the gate owned here, any temporary file is one whose
    // publication died before its rename.
    auto gate = acquire_layout_gate(layout.database_path);
    if (!gate) return std::unexpected(gate.error());
    if (auto ok = verify_layout_current(layout); !ok) return std::unexpected(ok.error());
    auto directory = database_directory(layout);
    if (!directory) return std::unexpected(directory.error());
    auto names = list_directory(*directory);
    if (!names) return std::unexpected(names.error());
    std::size_t removed = 0;
    for (const std::string& name : *names) {
        if (!id_in_name(name, kPendingPrefix, kPendingSuffix)) continue;
        const std::string path = join(*directory, name);
        // Only a private regular file of ours goes; anything else under that
        // name is left alone.
        auto status = status_of_path(path);
        if (!status || !check_private_file_metadata(*status)) continue;
        if (auto ok = remove_path(path, false, fs); !ok) return std::unexpected(ok.error());
        ++removed;
    }
    if (removed > 0) {
        if (auto ok = sync_directory(*directory, fs); !ok) return std::unexpected(ok.error());
    }
    return removed;
}

Result<void> sweep_retired_generations(const StorageLayout& layout, const FileSystem& fs) {
    if (auto ok = verify_layout_current(layout); !ok) return ok;
    auto marker = read_marker(layout);
    if (!marker) return std::unexpected(marker.error());
    std::optional<GenerationId> current;
    if (*marker) current = (*marker)->selector.generation;

    auto directory = database_directory(layout);
    if (!directory) return std::unexpected(directory.error());
    auto names = list_directory(*directory, kMaxDirectoryEntries);
    if (!names) return std::unexpected(names.error());

    for (const std::string& name : *names) {
        if (!support::is_valid_utf8(name)) continue;
        auto id = id_in_name(name, kRetiredPrefix, kRetiredSuffix);
        if (!id) continue;
        if (id == current) continue;
        const std::string id_text = hex_generation_id(*id);
        if (*marker && (*marker)->selector.pending_deletion) {
            const auto& targets = (*marker)->selector.pending_deletion->targets;
            if (std::any_of(targets.begin(), targets.end(), [&](const DeletionTarget& t) {
                    return t.kind == DeletionTarget::Kind::Generation && t.generation == id_text;
                })) {
                continue;
            }
        }
        const std::string path = join(*directory, name);
        auto opened = read_retired_record(path);
        if (!opened) continue;
        const RetiredPreparation& record = opened->record;
        const DeletionTarget& target = record.target;
        if (record.version != 1 || record.parent_identity != layout.database_directory_identity ||
            target.kind != DeletionTarget::Kind::Generation || target.generation != id_text ||
            !target.snapshot.identity || !target.snapshot.directory ||
            target.snapshot.entries.size() > kSnapshotBudget) {
            continue;
        }
        if (!check_deletion_target(target, layout, current)) continue;
        if (auto ok = delete_deletion_target(target, layout, current, fs); !ok) return ok;

        auto still = identity_of_path(path);
        if (!still) return std::unexpected(still.error());
        if (*still != opened->identity) return unsafe();
        opened->fd.reset();
        if (auto ok = remove_path(path, false, fs); !ok) return ok;
        if (auto ok = sync_directory(*directory, fs); !ok) return ok;
    }
    return {};
}

// ---------------------------------------------------------------------------
// The settings lock

Result<std::optional<UniqueFd>> acquire_settings_lock(const StorageLayout& layout) {
    if (!layout.application_root || !layout.settings_default_location || !layout.settings_path) {
        return std::optional<UniqueFd>{};
    }
    const std::filesystem::path settings(*layout.settings_path);
    if (!settings.has_parent_path() || settings.parent_path() == settings) return unsafe();
    const std::string directory = settings.parent_path().string();
    auto status = status_of_path(directory);
    if (!status) {
        if (status.error() == ENOENT) return std::optional<UniqueFd>{};
        return io(status.error());
    }
    if (auto ok = verify_private_dir(directory); !ok) return std::unexpected(ok.error());

    const std::string path = join(directory, ".settings.lock");
    const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return io(errno);
    UniqueFd fd(raw);
    auto opened = status_of_descriptor(fd.get());
    if (!opened) return io(opened.error());
    if (auto ok = check_private_file_metadata(*opened); !ok) return std::unexpected(ok.error());

    const auto deadline = std::chrono::steady_clock::now() + kSettingsLockWait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) return io(error);
        if (std::chrono::steady_clock::now() >= deadline) return invalid_state();
        std::this_thread::sleep_for(kSettingsLockStep);
    }
    auto there = identity_of_path(path);
    if (!there) return std::unexpected(there.error());
    if (*there != opened->identity) return unsafe();
    return std::optional<UniqueFd>(std::move(fd));
}

// ---------------------------------------------------------------------------
// The publisher instance

Result<std::array<std::uint8_t, 16>> publisher_instance() {
    static std::mutex mutex;
    static std::optional<std::array<std::uint8_t, 16>> instance;
    std::lock_guard lock(mutex);
    if (instance) return *instance;

    auto db = private_memory_connection();
    if (!db) return std::unexpected(db.error());
    auto bytes = store::sql::query_one(db->get(), "SELECT randomblob(16)", {},
                                       [](const store::sql::Row& row) { return row.blob(0); });
    if (!bytes) return std::unexpected(Error::store(std::move(bytes.error())));
    if (bytes->size() != 16) return unsafe();
    std::array<std::uint8_t, 16> drawn{};
    std::copy(bytes->begin(), bytes->end(), drawn.begin());
    instance = drawn;
    return drawn;
}

}  // namespace norvalis::store::storage_generation
