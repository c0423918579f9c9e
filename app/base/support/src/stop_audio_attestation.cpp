/*
 * Binds the content of an open file to its identity and condenses both into one root digest. make
 * checks the identity, hashes the file as a whole and in chunks, checks the identity again and
 * hands the results to create. create validates counts, lengths and digest texts before it
 * computes the root over the byte layout of rootDigestInput. Identities come from a descriptor,
 * not a path, so a rename cannot swap the file under test.
 */
#include "norvalis/app/support/stop_audio_attestation.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "norvalis/support/hex.hpp"

namespace norvalis::app::support {

namespace {

namespace fs = norvalis_private_filesystem;

PlatformError attestationFailure(int code) { return fs::posixError(code); }
PlatformError attestationErrnoError() { return fs::posixError(fs::knownErrnoOrEIO(errno)); }

// Writes the lowest given number of bytes, highest first: 0x0102 in 4 bytes gives 00 00 01 02.
void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The view borrows the digest's storage, so it must be used up before the digest goes away.
std::string_view digestBytes(const norvalis::support::Sha256Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

// Only a regular file with a non-negative size has an identity, which makes the unsigned cast of
// the size below sound.
std::optional<HandleBoundFileIdentity> HandleBoundFileIdentity::from(const struct stat& status,
                                                                     std::uint32_t generation,
                                                                     std::uint32_t flags) noexcept {
    if (!S_ISREG(status.st_mode) || status.st_size < 0) return std::nullopt;
    return HandleBoundFileIdentity{
        .device = static_cast<std::uint64_t>(status.st_dev),
        .inode = static_cast<std::uint64_t>(status.st_ino),
        .byteCount = static_cast<std::uint64_t>(status.st_size),
        .linkCount = static_cast<std::uint64_t>(status.st_nlink),
        .generation = generation,
        .owner = static_cast<std::uint32_t>(status.st_uid),
        .mode = static_cast<std::uint32_t>(status.st_mode),
        .flags = flags,
        .modificationSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
        .modificationNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
        .changeSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec),
        .changeNanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec),
    };
}

// The mode must be exactly 0600 in its permission bits, with a single name and none of the
// recorded flags set.
bool HandleBoundFileIdentity::isPrivate() const noexcept {
    return owner == ::getuid() && (mode & 0777) == 0600 && linkCount == 1 && flags == 0;
}

// Compares the same open file before and after its only name was removed: the link count must go
// from 1 to 0. The change time is left out because unlinking itself updates it; the modification
// time must still agree.
bool HandleBoundFileIdentity::matchesUnlinked(const HandleBoundFileIdentity& expected) const noexcept {
    return expected.linkCount == 1 && linkCount == 0 && device == expected.device && inode == expected.inode &&
           byteCount == expected.byteCount && generation == expected.generation && owner == expected.owner &&
           mode == expected.mode && flags == expected.flags && modificationSeconds == expected.modificationSeconds &&
           modificationNanoseconds == expected.modificationNanoseconds;
}

std::optional<HandleBoundFileIdentity> fs::handleBoundIdentity(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::nullopt;
    // Where the file system keeps no generation or flags they read as 0.
    int generation = 0;
    if (::ioctl(descriptor, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
    int flags = 0;
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
    // Only the immutable and append-only flags enter the identity, so other inode flags can differ
    // without making two identities unequal.
    return HandleBoundFileIdentity::from(status, static_cast<std::uint32_t>(generation),
                                         static_cast<std::uint32_t>(flags) & (FS_IMMUTABLE_FL | FS_APPEND_FL));
}

std::expected<StopAudioAttestation, PlatformError> StopAudioAttestation::make(int descriptor,
                                                                              const HandleBoundFileIdentity& expected,
                                                                              const Progress& progress,
                                                                              const Reader& reader) {
    const std::uint64_t total = expected.byteCount;
    if (total > maximumByteCount) return std::unexpected(attestationFailure(EFBIG));
    // A descriptor that yields no identity compares unequal as well, so a failed fstat or a
    // non-regular file also ends in ESTALE.
    if (fs::handleBoundIdentity(descriptor) != expected) return std::unexpected(attestationFailure(ESTALE));

    norvalis::support::Sha256 whole;
    norvalis::support::Sha256 chunk;
    const auto buffer = std::make_unique<std::uint8_t[]>(readBufferBytes);
    std::vector<Chunk> chunks;
    std::uint64_t offset = 0;
    std::uint32_t inChunk = 0;
    // An empty file skips the loop: it has no chunks, and its whole digest is that of empty input.
    while (offset < total) {
        // The smallest of the bytes left in the file, the room left in the chunk and the buffer
        // size. A read therefore never crosses a chunk boundary, and the same bytes can feed both
        // digests.
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>({total - offset, chunkByteCount - inChunk, readBufferBytes}));
        ssize_t got = 0;
        do {
            // Cleared first, so that a reader that fails without setting errno is not retried
            // because of an EINTR left from earlier.
            errno = 0;
            got = reader(descriptor, buffer.get(), wanted, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::unexpected(attestationErrnoError());
        // Zero bytes before the expected total means the file ended early. A count above the
        // request would make the span below run past what was asked for.
        if (got == 0 || static_cast<std::size_t>(got) > wanted) return std::unexpected(attestationFailure(EIO));
        const std::span<const std::uint8_t> bytes(buffer.get(), static_cast<std::size_t>(got));
        whole.update(bytes);
        chunk.update(bytes);
        inChunk += static_cast<std::uint32_t>(got);
        offset += static_cast<std::uint64_t>(got);
        // The callback gets the running total, not the size of this read.
        if (progress) progress(offset);
        // The last chunk may be shorter, so reaching the total closes a chunk too. The hasher is
        // then replaced to start the next chunk from a fresh state.
        if (inChunk == chunkByteCount || offset == total) {
            chunks.push_back({inChunk, hexString(chunk.finish())});
            chunk = norvalis::support::Sha256();
            inChunk = 0;
        }
    }
    // The second check catches a file whose recorded size, times or other attributes changed while
    // it was read; its digests could mix old and new content.
    if (fs::handleBoundIdentity(descriptor) != expected) return std::unexpected(attestationFailure(ESTALE));
    return create(expected, total, hexString(whole.finish()), std::move(chunks));
}

// The way to an attestation from given parts as well as from make, so nothing about the parts is
// assumed. Bad totals, a bad whole digest or a wrong chunk count give EFBIG; a bad single chunk
// gives EINVAL.
std::expected<StopAudioAttestation, PlatformError> StopAudioAttestation::create(const HandleBoundFileIdentity& identity,
                                                                                std::uint64_t byteCount,
                                                                                std::string wholeSHA256Hex,
                                                                                std::vector<Chunk> chunks) {
    const auto whole = decodeDigestHex(wholeSHA256Hex);
    if (byteCount > maximumByteCount || byteCount != identity.byteCount || !whole) {
        return std::unexpected(attestationFailure(EFBIG));
    }
    // Division rounded up without adding to byteCount first: exactly one full chunk gives 1, one
    // byte more gives 2. Zero is handled apart because byteCount - 1 would wrap.
    const std::uint64_t expectedChunks = byteCount == 0 ? 0 : (byteCount - 1) / chunkByteCount + 1;
    if (chunks.size() != expectedChunks || chunks.size() > static_cast<std::size_t>(maximumChunkCount)) {
        return std::unexpected(attestationFailure(EFBIG));
    }
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        // The count check above keeps this subtraction from going below zero. With two full chunks
        // and 5 bytes over, the expected lengths are full, full and 5.
        const std::uint64_t expectedLength = std::min<std::uint64_t>(byteCount - k * chunkByteCount, chunkByteCount);
        if (chunks[k].byteCount != expectedLength || !decodeDigestHex(chunks[k].sha256Hex)) {
            return std::unexpected(attestationFailure(EINVAL));
        }
    }
    StopAudioAttestation attestation{
        .identity = identity,
        .byteCount = byteCount,
        .wholeSHA256Hex = std::move(wholeSHA256Hex),
        .chunks = std::move(chunks),
        .rootSHA256Hex = {},
    };
    // Uses the chunks now held by the attestation, as the parameter has been moved from.
    attestation.rootSHA256Hex = hexString(rootDigest(identity, byteCount, *whole, attestation.chunks));
    return attestation;
}

// The order and width of the fields are the format: any change to them changes the root of the
// same file. Fixed widths, and the chunk count ahead of the list, leave no doubt where a field
// ends.
std::string StopAudioAttestation::rootDigestInput(const HandleBoundFileIdentity& identity, std::uint64_t byteCount,
                                                  const norvalis::support::Sha256Digest& wholeDigest,
                                                  const std::vector<Chunk>& chunks) {
    std::string input;
    // Each chunk takes 40 bytes: 4 for its index, 4 for its length and 32 for its digest. The
    // fixed fields after the label take 132.
    input.reserve(175 + 40 * chunks.size());
    input.append(domainLabel);
    putBigEndian(input, formatVersion, 4);
    for (const std::uint64_t value : {identity.device, identity.inode, identity.byteCount, identity.linkCount}) {
        putBigEndian(input, value, 8);
    }
    for (const std::uint32_t value : {identity.generation, identity.owner, identity.mode, identity.flags}) {
        putBigEndian(input, value, 4);
    }
    for (const std::int64_t value : {identity.modificationSeconds, identity.modificationNanoseconds,
                                     identity.changeSeconds, identity.changeNanoseconds}) {
        putBigEndian(input, static_cast<std::uint64_t>(value), 8);  // two's complement
    }
    putBigEndian(input, byteCount, 8);
    putBigEndian(input, chunkByteCount, 4);
    input.append(digestBytes(wholeDigest));
    putBigEndian(input, chunks.size(), 4);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        putBigEndian(input, k, 4);
        putBigEndian(input, chunks[k].byteCount, 4);
        const auto digest = decodeDigestHex(chunks[k].sha256Hex);
        // create refuses chunks whose digest text does not decode, so the fallback is not reached
        // from there.
        input.append(digestBytes(digest.value_or(norvalis::support::Sha256Digest{})));
    }
    return input;
}

norvalis::support::Sha256Digest StopAudioAttestation::rootDigest(const HandleBoundFileIdentity& identity,
                                                                 std::uint64_t byteCount,
                                                                 const norvalis::support::Sha256Digest& wholeDigest,
                                                                 const std::vector<Chunk>& chunks) {
    return norvalis::support::sha256(rootDigestInput(identity, byteCount, wholeDigest, chunks));
}

// Hashes the first byteCount bytes from the start of the file and ignores anything after them.
// pread leaves the descriptor's own position alone. A file that ends sooner gives EIO, and no
// identity check is made here.
std::expected<std::string, PlatformError> StopAudioAttestation::hashChunk(int descriptor, std::uint64_t byteCount) {
    norvalis::support::Sha256 digest;
    const auto buffer = std::make_unique<std::uint8_t[]>(readBufferBytes);
    std::uint64_t offset = 0;
    while (offset < byteCount) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(byteCount - offset, readBufferBytes));
        ssize_t got = 0;
        do {
            got = ::pread(descriptor, buffer.get(), wanted, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::unexpected(attestationErrnoError());
        if (got == 0) return std::unexpected(attestationFailure(EIO));
        digest.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(got)));
        offset += static_cast<std::uint64_t>(got);
    }
    return hexString(digest.finish());
}

std::string StopAudioAttestation::hexString(const norvalis::support::Sha256Digest& digest) {
    return norvalis::support::hex_encode(digest);
}

std::optional<norvalis::support::Sha256Digest> StopAudioAttestation::decodeDigestHex(std::string_view text) {
    norvalis::support::Sha256Digest digest{};
    // 64 characters are two for each of the 32 digest bytes. With lowercase as the only accepted
    // form, a digest has exactly one text.
    if (text.size() != 64 || !norvalis::support::hex_decode_to(text, digest, norvalis::support::HexCase::LowerOnly))
        return std::nullopt;
    return digest;
}

}  // namespace norvalis::app::support
