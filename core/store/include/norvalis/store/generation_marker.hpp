#pragma once

// What the callers of the storage generation operations use beside the
// lifecycle (storage_lifecycle.hpp): the result every operation returns, the
// system calls a test may fail, the marker read back, the written form of a
// generation id, and the removal of abandoned marker publications. The file
// rules below them are internal to the store.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/store/generation_documents.hpp"
#include "norvalis/store/storage_generation.hpp"

namespace norvalis::store::storage_generation {

template <class T>
using Result = std::expected<T, StorageGenerationError>;

// The system calls whose failures the generation code must survive. The
// defaults are the system's; tests fail a chosen call.
struct FileSystem {
    std::function<int(const char* from, const char* to)> rename;
    std::function<int(int fd)> fsync;
    std::function<int(const char* path)> unlink;
    std::function<int(const char* path)> rmdir;
};
const FileSystem& system_file_system();

// What a consent to a marker publication returns: a lock the consenting side
// hands over (or nothing), held until the publication returns.
using ConsentHold = std::shared_ptr<void>;

// Exactly 32 lowercase hex digits.
std::string hex_generation_id(const GenerationId& id);

struct MarkerRead {
    Selector selector;
    FileIdentity identity;
    // The exact bytes that were read.
    std::string bytes;
};

// Absent (nothing) when the marker does not exist. A marker that exists but
// fails any check is never treated as absent.
Result<std::optional<MarkerRead>> read_marker(const StorageLayout& layout);

// Removes the temporary files of marker publications that died before their
// rename (".storage-generation-<32 hex>.pending", private regular files
// only), holding the bootstrap gate so that no live publication's file is
// among them; the number removed.
Result<std::size_t> remove_abandoned_publications(const StorageLayout& layout,
                                                  const FileSystem& fs = system_file_system());

}  // namespace norvalis::store::storage_generation
