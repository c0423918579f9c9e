#pragma once

// Storage generations: one complete set of the core's local data (a database
// with its sidecars and a Recordings directory). A local data reset prepares
// a new generation beside the old one, switches a small marker file
// ("storage-generation-v1.json" beside the configured database) to name it,
// and deletes the old data later, only from a plan recorded in the marker
// and only what still matches the identities that plan recorded.
//
// This header holds the values every generation operation shares:
//   - GenerationId: 16 bytes, written as exactly 32 lowercase hex digits;
//   - FileIdentity: (device, inode, birth time) of a file or directory. Two
//     identities are equal when device and inode are equal and the birth
//     time is absent in both or equal in both;
//   - StorageLayout: the configured storage that every operation receives;
//   - StorageGenerationError: the one error of the generation operations.
// The operations the recording runtime drives are in storage_lifecycle.hpp
// and generation_marker.hpp; the file rules below them are internal to the
// store.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/store/error.hpp"

namespace norvalis::store::private_store {
class BootstrapGuard;
}  // namespace norvalis::store::private_store

namespace norvalis::store::storage_generation {

struct GenerationId {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const GenerationId&, const GenerationId&) = default;
};

// A birth time as a duration since 1970-01-01T00:00:00Z.
struct CreationTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const CreationTime&, const CreationTime&) = default;
};

struct FileIdentity {
    // The device id, kept as a signed 64-bit value.
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    // Absent when the file system reports no birth time, or one before 1970.
    std::optional<CreationTime> created;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The configured storage. The database directory (the database path's
// parent) holds every generation file. An opened layout is shared and never
// changed; while it exists its process keeps the bootstrap gate's lock on the
// database directory (a nested claim, so that other threads of the process
// can still own the gate), and no other process changes generation files.
struct StorageLayout {
    std::string database_path;  // absolute
    FileIdentity database_directory_identity;
    std::string recordings_path;  // absolute
    FileIdentity recordings_identity;
    // Present only when the layout is the standard arrangement: the directory
    // that holds "Core" and "Recordings".
    std::optional<std::string> application_root;
    std::optional<std::string> settings_path;
    // The settings path is the default one under the application root.
    bool settings_default_location = false;
    // The nested claim of the database path's bootstrap gate; empty on a
    // layout that was not opened by open_storage_layout.
    std::shared_ptr<store::private_store::BootstrapGuard> gate;
};

class StorageGenerationError {
public:
    enum class Kind : std::uint8_t {
        Store,                    // a StoreError, passed through unchanged
        DeletionSnapshotChanged,  // a recorded snapshot no longer matches the disk
        UnsafeLayout,             // a path, file or document breaks the private-storage rules
        InvalidGenerationState,   // a bound exceeded, no birth time, lock not obtained, ...
        GenerationMismatch,       // the marker names another generation than expected
        PublicationUnconfirmed,   // a new marker was moved into place but not confirmed
        PublishedByThisProcess,   // the pending deletion was published by this very process
        Io,                       // an operating-system error
    };

    static StorageGenerationError store(store::StoreError error) {
        StorageGenerationError e(Kind::Store);
        e.store_.emplace(std::move(error));
        return e;
    }
    static StorageGenerationError io(int error_number) {
        StorageGenerationError e(Kind::Io);
        e.os_error_ = error_number;
        return e;
    }
    static StorageGenerationError deletion_snapshot_changed() {
        return StorageGenerationError(Kind::DeletionSnapshotChanged);
    }
    static StorageGenerationError unsafe_layout() { return StorageGenerationError(Kind::UnsafeLayout); }
    static StorageGenerationError invalid_generation_state() {
        return StorageGenerationError(Kind::InvalidGenerationState);
    }
    static StorageGenerationError generation_mismatch() { return StorageGenerationError(Kind::GenerationMismatch); }
    static StorageGenerationError publication_unconfirmed() {
        return StorageGenerationError(Kind::PublicationUnconfirmed);
    }
    static StorageGenerationError published_by_this_process() {
        return StorageGenerationError(Kind::PublishedByThisProcess);
    }

    Kind kind() const noexcept { return kind_; }
    bool is(Kind kind) const noexcept { return kind_ == kind; }
    // Store: the wrapped error.
    const store::StoreError* store_error() const noexcept { return store_ ? &*store_ : nullptr; }
    // Io: the system's error number.
    int os_error() const noexcept { return os_error_; }

    // "UnsafeLayout", "Io(2)", "Store(<the store error's diagnostic>)".
    std::string diagnostic() const;

    friend bool operator==(const StorageGenerationError&, const StorageGenerationError&) = default;

private:
    explicit StorageGenerationError(Kind kind) noexcept : kind_(kind) {}

    Kind kind_;
    std::optional<store::StoreError> store_;
    int os_error_ = 0;
};

std::ostream& operator<<(std::ostream& out, const StorageGenerationError& error);

}  // namespace norvalis::store::storage_generation
