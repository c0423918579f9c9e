#pragma once

// The files of storage generations and the rules every step obeys.
//
// In the database directory (the parent of the configured database path):
//   "storage-generation-v1.json"              the marker (a Selector), 1 B to 4 MiB
//   ".storage-generation-<32 hex>.pending"    temporary file of one marker publication
//   "storage-<32 hex>/"                       one generation: "Core/" and "Recordings/"
//   ".storage-retired-<32 hex>.json"          a retired generation directory to sweep (≤ 64 KiB)
//   the configured database and its sidecars  the base store
//
// Private storage: directories owned by the effective user and not writable
// by group or others; files regular, owned, one link, no group or other bit;
// nothing opened through a symbolic link; identities compared before and
// after every open, read and delete. The marker is switched by writing a
// complete new file beside it, syncing it, comparing the current marker with
// what the caller expected, renaming, syncing the directory and reading the
// result back. Deletions follow only from a recorded receipt, and remove only
// what still matches its recorded identities.
//
// Every operation returns a StorageGenerationError; none retries. What the
// store's callers use of these operations is in generation_marker.hpp.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/cipher/cipher.hpp"
#include "norvalis/store/generation_documents.hpp"
#include "norvalis/store/generation_marker.hpp"
#include "norvalis/store/storage_generation.hpp"
#include "private_store.hpp"

namespace norvalis::store::storage_generation {

using store::private_store::UniqueFd;

inline constexpr std::string_view kMarkerName = "storage-generation-v1.json";
inline constexpr std::string_view kPendingPrefix = ".storage-generation-";
inline constexpr std::string_view kPendingSuffix = ".pending";
inline constexpr std::string_view kGenerationPrefix = "storage-";
inline constexpr std::string_view kRetiredPrefix = ".storage-retired-";
inline constexpr std::string_view kRetiredSuffix = ".json";

inline constexpr std::size_t kMarkerMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kRetiredMaxBytes = 64 * 1024;
inline constexpr std::size_t kDatabasePartCount = 8;

// What one status call reports about a path or descriptor.
struct Status {
    mode_t mode = 0;
    uid_t owner = 0;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    FileIdentity identity;

    bool is_directory() const noexcept;
    bool is_regular() const noexcept;
};

// The status of a path without following a final symbolic link, or of an
// open descriptor; the error is the system's error number.
std::expected<Status, int> status_of_path(const std::string& path);
std::expected<Status, int> status_of_descriptor(int fd);

// A private in-memory SQLite connection, for SQLite's random generator.
Result<cipher::Connection> private_memory_connection();

// ---------------------------------------------------------------------------
// Path and file rules

// Absolute, without "." or ".." components.
Result<void> check_layout_path(std::string_view path);
// A directory of the effective user without group or other write permission.
Result<void> verify_private_dir(const std::string& path);
// Regular, one link, owned by the effective user, mode & 077 = 0.
Result<void> check_private_file_metadata(const Status& status);
// The directory rule when `directory` is set, else the private-file rule.
Result<void> check_private_entry(const Status& status, bool directory);
// Opens for reading without following a symbolic link.
Result<UniqueFd> open_no_follow(const std::string& path);
Result<FileIdentity> identity_of_descriptor(int fd);
// The identity of a path that passes the private rule for its own type.
Result<FileIdentity> identity_of_path(const std::string& path);
// mkdir 0700 (not recursive), then the private-directory check.
Result<void> create_private_dir(const std::string& path);
Result<void> sync_directory(const std::string& path, const FileSystem& fs = system_file_system());
// Both layout directories are private, still the recorded ones, and neither
// lies inside the other.
Result<void> verify_layout_current(const StorageLayout& layout);
// The bootstrap gate of the database path, waited for at most 5 seconds.
Result<store::private_store::BootstrapGuard> acquire_layout_gate(const std::string& database_path);

// The directory that holds every generation file.
Result<std::string> database_directory(const StorageLayout& layout);

// ---------------------------------------------------------------------------
// Ids and names

Result<GenerationId> parse_generation_id(std::string_view text);

Result<std::string> database_part_path(const StorageLayout& layout, std::uint8_t part);
Result<std::string> local_artifact_path(const StorageLayout& layout, DeletionScope scope);
// The path a target names; a generation target must name a valid id other
// than `protected_generation`.
Result<std::string> deletion_target_path(const StorageLayout& layout, const DeletionTarget& target,
                                         const std::optional<GenerationId>& protected_generation);
// The order of a deletion plan: targets without a path first, then paths
// component by component (a prefix first). A strict weak order for a stable sort.
bool target_order(const StorageLayout& layout, const std::optional<GenerationId>& protected_generation,
                  const DeletionTarget& a, const DeletionTarget& b);

// ---------------------------------------------------------------------------
// The marker (read_marker: generation_marker.hpp)

Result<std::optional<GenerationId>> read_selected_generation(const StorageLayout& layout);

// Asked between the compare step and the rename; its refusal ends the
// publication with the temporary file removed. What a consent returns (a
// ConsentHold, or nothing) is held until the publication returns.
using PublicationConsent = std::function<Result<ConsentHold>()>;

// The compare-and-swap publication: the current marker must select
// `expected` (nothing: there must be no marker). `moved` (when given) is set
// once the rename has put the new marker in place, so that a caller knows it
// may be there even when an error follows. Failures before the rename leave
// the old marker and no temporary file; failures after it are
// PublicationUnconfirmed.
Result<void> publish_marker(const StorageLayout& layout, const Selector& selector,
                            const std::optional<GenerationId>& expected, bool* moved = nullptr,
                            const FileSystem& fs = system_file_system());
Result<void> publish_marker_with_hook(const StorageLayout& layout, const Selector& selector,
                                      const std::optional<GenerationId>& expected, bool* moved,
                                      const PublicationConsent& consent, const FileSystem& fs = system_file_system());
// Publishes with the selector's own generation expected (to add or remove the
// pending deletion).
Result<void> republish_marker(const StorageLayout& layout, const Selector& selector);

// Writes ".storage-retired-<id>.json" for a generation target, created
// exclusively (an existing record is Io), synced with its directory.
Result<void> write_retired_record(const StorageLayout& layout, const RetiredPreparation& record);

// ---------------------------------------------------------------------------
// Deletion snapshots and receipts

inline constexpr std::size_t kSnapshotBudget = 16384;
inline constexpr std::size_t kMaxWalkDepth = 15;
inline constexpr std::size_t kMaxRelativeComponents = 16;
inline constexpr std::size_t kMaxRelativeBytes = 1024;
inline constexpr std::size_t kMaxTargets = 64;
inline constexpr std::size_t kMaxDirectoryEntries = 256;
inline constexpr std::chrono::seconds kSettingsLockWait{5};
inline constexpr std::chrono::milliseconds kSettingsLockStep{2};

// The names in a directory ("." and ".." left out), in the order the
// directory yields them, opened without following a symbolic link. More than
// `limit` names is InvalidGenerationState.
Result<std::vector<std::string>> list_directory(const std::string& path,
                                                std::size_t limit = std::numeric_limits<std::size_t>::max());

// 1 to 1024 bytes, no backslash, no colon, at most 16 components, each an
// ordinary name.
bool valid_relative_path(std::string_view relative);

// The snapshot of one path; `budget` is shared by every walk of one receipt.
Result<DeletionSnapshot> snapshot_path(const std::string& path, bool directory, std::size_t& budget);
Result<DeletionSnapshot> snapshot_generation_dir(const StorageLayout& layout,
                                                 const std::optional<GenerationId>& generation);

Result<DeletionReceipt> prepare_deletion_receipt(const StorageLayout& layout,
                                                 const std::optional<GenerationId>& selected, bool policy_enabled,
                                                 bool policy_fail_closed,
                                                 const std::optional<GenerationId>& kept = std::nullopt);
Result<void> validate_deletion_receipt(const StorageLayout& layout,
                                       const std::optional<GenerationId>& protected_generation,
                                       const DeletionReceipt& receipt);

// Compares a fresh snapshot of a path with the recorded one: a changed
// identity of the path or of a recorded entry is an error (UnsafeLayout for a
// directory, DeletionSnapshotChanged for a file); the result tells whether the
// fresh snapshot holds entries the recorded one lacks. Recorded entries that
// are gone are accepted.
Result<bool> compare_with_snapshot(const DeletionSnapshot& recorded, const DeletionSnapshot& fresh);

// False when the target no longer exists; true when it exists and still
// matches its snapshot (recorded entries that are gone are accepted).
Result<bool> check_deletion_target(const DeletionTarget& target, const StorageLayout& layout,
                                   const std::optional<GenerationId>& protected_generation);
// Removes what the snapshot recorded, deepest first, each entry's identity
// checked just before. Stops at the first error; a later call resumes.
Result<void> delete_deletion_target(const DeletionTarget& target, const StorageLayout& layout,
                                    const std::optional<GenerationId>& protected_generation,
                                    const FileSystem& fs = system_file_system());

// Removes the generation directories that valid retired records name, then
// the records; damaged or foreign records are skipped and left in place.
Result<void> sweep_retired_generations(const StorageLayout& layout, const FileSystem& fs = system_file_system());

// The exclusive lock on the settings directory (".settings.lock"), held
// until the descriptor is closed; nothing when there is nothing to lock.
Result<std::optional<UniqueFd>> acquire_settings_lock(const StorageLayout& layout);

// 16 random bytes drawn once per process.
Result<std::array<std::uint8_t, 16>> publisher_instance();

// The failures the generation operations return most often, as results.
inline std::unexpected<StorageGenerationError> unsafe() {
    return std::unexpected(StorageGenerationError::unsafe_layout());
}
inline std::unexpected<StorageGenerationError> invalid_state() {
    return std::unexpected(StorageGenerationError::invalid_generation_state());
}
inline std::unexpected<StorageGenerationError> mismatch() {
    return std::unexpected(StorageGenerationError::generation_mismatch());
}
inline std::unexpected<StorageGenerationError> io(int error_number) {
    return std::unexpected(StorageGenerationError::io(error_number));
}

// `name` below `directory`, with one separator between them.
inline std::string join(std::string_view directory, std::string_view name) {
    std::string out(directory);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace norvalis::store::storage_generation
