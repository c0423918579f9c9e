#pragma once

// A checkable statement of the exact content of one private regular file,
// read through an open descriptor: the file's identity while it was read,
// its size, the SHA-256 of the whole content, the SHA-256 of each 4 MiB
// chunk, and a root digest binding them under a fixed label and a format
// version.
//
// `HandleBoundFileIdentity` is a regular file's identity read through a
// descriptor (never a path): device, inode, size, link count, generation
// (FS_IOC_GETVERSION, 0 where the file system has none), owner, the whole
// st_mode, flags (FS_IOC_GETFLAGS masked to the immutable and append-only
// bits, 0 where unsupported) and the modification and change times. Only a
// regular file with a size that is not negative has one.
//
// `make` reads the file once, positionally (the descriptor's offset never
// moves), with one 65,536-byte buffer feeding both digests; no read crosses a
// chunk boundary; an interrupted read (EINTR) is asked again. The identity is
// compared before and after reading, so an attestation exists only for a
// file that did not change meanwhile.
//
// Root digest input (all integers big-endian), 175 + 40 * chunks bytes:
//   label (43: "com.tavlin.velmora-norvalis.stopaudio.root" and a NUL)
//   formatVersion u32
//   device, inode, byteCount, linkCount u64; generation, owner, mode, flags u32;
//   modification s/ns, change s/ns i64
//   byteCount u64, chunkByteCount u32, whole digest (32 raw bytes), chunk count u32
//   per chunk: index u32, byteCount u32, digest (32 raw bytes)
//
// Digest texts are exactly 64 lowercase hexadecimal digits. Errors are POSIX
// errors with no reason or path: EFBIG (too large, inconsistent size or count,
// bad whole digest), EINVAL (bad chunk length or digest), ESTALE (identity
// absent or changed), EIO (early end of file, a reader answering more than
// asked), otherwise the read's errno. Nothing keeps state between calls.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/support/private_filesystem.hpp"
#include "norvalis/support/hash.hpp"

namespace norvalis::app::support {

struct HandleBoundFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t byteCount = 0;
    std::uint64_t linkCount = 0;
    std::uint32_t generation = 0;
    std::uint32_t owner = 0;
    std::uint32_t mode = 0;
    std::uint32_t flags = 0;
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;

    // None unless `status` is a regular file with a size that is not negative.
    static std::optional<HandleBoundFileIdentity> from(const struct stat& status, std::uint32_t generation,
                                                       std::uint32_t flags) noexcept;

    // The current user's (real user id), permission bits exactly 0600, one
    // link, no flags.
    bool isPrivate() const noexcept;
    // This (current) identity is the unlinked form of `expected`: expected had
    // one link, this has none, and everything but the link count and the
    // change time is equal.
    bool matchesUnlinked(const HandleBoundFileIdentity& expected) const noexcept;

    friend bool operator==(const HandleBoundFileIdentity&, const HandleBoundFileIdentity&) = default;
};

namespace norvalis_private_filesystem {
// The identity of an open descriptor; none when it is not a regular file or
// its status cannot be read.
std::optional<HandleBoundFileIdentity> handleBoundIdentity(int descriptor);
}  // namespace norvalis_private_filesystem

struct StopAudioAttestation {
    struct Chunk {
        std::uint32_t byteCount = 0;
        std::string sha256Hex;
        friend bool operator==(const Chunk&, const Chunk&) = default;
    };

    // Shaped like pread(2): bytes read, or a negative value with errno set.
    using Reader = std::function<ssize_t(int descriptor, void* buffer, std::size_t count, off_t offset)>;
    using Progress = std::function<void(std::uint64_t bytesHashed)>;

    static constexpr std::uint32_t formatVersion = 1;
    static constexpr std::uint32_t chunkByteCount = 4'194'304;
    static constexpr int maximumChunkCount = 512;
    static constexpr std::uint64_t maximumByteCount = 2'147'483'648;  // inclusive
    static constexpr std::size_t readBufferBytes = 65'536;
    static constexpr std::string_view domainLabel{"com.tavlin.velmora-norvalis.stopaudio.root\0", 43};

    HandleBoundFileIdentity identity;
    std::uint64_t byteCount = 0;
    std::string wholeSHA256Hex;
    std::vector<Chunk> chunks;
    std::string rootSHA256Hex;

    // Attests the first `expected.byteCount` bytes of the descriptor, which
    // must have the identity `expected` before and after reading. `progress`
    // hears the bytes hashed so far after every read.
    static std::expected<StopAudioAttestation, PlatformError> make(int descriptor,
                                                                   const HandleBoundFileIdentity& expected,
                                                                   const Progress& progress, const Reader& reader);
    // From parts: checks them against each other and computes the root.
    static std::expected<StopAudioAttestation, PlatformError> create(const HandleBoundFileIdentity& identity,
                                                                     std::uint64_t byteCount,
                                                                     std::string wholeSHA256Hex,
                                                                     std::vector<Chunk> chunks);

    // The bytes the root digest is taken over, and the digest. The chunk
    // digests must decode (create checks that first).
    static std::string rootDigestInput(const HandleBoundFileIdentity& identity, std::uint64_t byteCount,
                                       const norvalis::support::Sha256Digest& wholeDigest,
                                       const std::vector<Chunk>& chunks);
    static norvalis::support::Sha256Digest rootDigest(const HandleBoundFileIdentity& identity, std::uint64_t byteCount,
                                                      const norvalis::support::Sha256Digest& wholeDigest,
                                                      const std::vector<Chunk>& chunks);

    // SHA-256 of the descriptor's first `byteCount` bytes (pread from offset
    // 0; nothing beyond is read). Checks no identity.
    static std::expected<std::string, PlatformError> hashChunk(int descriptor, std::uint64_t byteCount);

    static std::string hexString(const norvalis::support::Sha256Digest& digest);
    // Exactly 64 lowercase hexadecimal digits; none for anything else.
    static std::optional<norvalis::support::Sha256Digest> decodeDigestHex(std::string_view text);

    friend bool operator==(const StopAudioAttestation&, const StopAudioAttestation&) = default;
};

}  // namespace norvalis::app::support
