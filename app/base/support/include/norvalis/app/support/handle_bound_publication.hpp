#pragma once

// Handle-bound publication: an exact, verified copy of a private regular
// file placed under a new name in a verified private directory, without ever
// trusting a path twice. Every step works through held descriptors (source,
// its directory, destination directory, destination file) and is checked
// again against identities read from them.
//
//   1. `SealedRegularFile::seal` takes a source the caller holds open: it
//      must be private (the current user's, 0600, one link, no flags, no
//      extended ACL entry), of the expected size and still under its name;
//      the file and its directory are flushed and its content attested
//      (`StopAudioAttestation`).
//   2. `publish` clones the sealed content copy-on-write under the
//      destination name (FICLONE into a new 0600 file, or the `clone` hook),
//      opens, hashes and verifies the clone, flushes it and its directory and
//      verifies everything again. The outcome says how far it got.
//   3. `HandleBoundPublishedFile::withdraw` unlinks a published file, only
//      while it is still exactly what was published; withdrawing an already
//      unlinked file verifies its content and succeeds again.
//
// Nothing is deleted on a failure path: a clone that could not be confirmed
// stays, and `needsRecovery` names the first durable step (file flush,
// directory flush, final re-verification) not known to have completed. Only
// a refused clone call removes the empty name it had just created.
//
// Paths are admitted only in standard form: absolute, no "." or ".."
// component (never normalized), "/private/tmp" and "/private/var" read as
// "/tmp" and "/var"; a file name must be non-empty, not "." or "..", without
// "/" or NUL. Errors are POSIX errors with no reason or path, except that a
// failing verified walk is passed on as it is.
//
// Publishing holds the sealed file's lock from start to end, hooks included;
// `SealedRegularFile::isIntact` waits for it. The lock is not re-entrant: a
// hook must not call back into the same sealed file. A published file's
// `isIntact` and `withdraw` hold its own lock. Directory objects are
// immutable. Every call blocks on the file system; nothing is retried.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/app/support/private_filesystem.hpp"
#include "norvalis/app/support/stop_audio_attestation.hpp"

namespace norvalis::app::support {

namespace norvalis_private_filesystem {
// Non-empty, not "." or "..", no "/" and no NUL.
bool isPublishableName(std::string_view name) noexcept;
}  // namespace norvalis_private_filesystem

// A verified private directory held open; immutable once opened.
class HandleBoundPublicationDirectory {
public:
    // Admits the path, walks it (nothing created or repaired) and keeps a
    // close-on-exec duplicate of the verified descriptor with its identity.
    static std::expected<std::shared_ptr<const HandleBoundPublicationDirectory>, PlatformError> open(
        std::string_view url);

    const std::string& url() const noexcept { return url_; }
    int descriptor() const noexcept { return descriptor_.get(); }
    const norvalis_private_filesystem::DirectoryIdentity& identity() const noexcept { return identity_; }

    // The held descriptor and a fresh verified walk of `url` both still show
    // the directory that was opened.
    bool isIntact() const;

    HandleBoundPublicationDirectory(std::string url, UniqueFd descriptor,
                                    norvalis_private_filesystem::DirectoryIdentity identity)
        : url_(std::move(url)), descriptor_(std::move(descriptor)), identity_(identity) {}

private:
    std::string url_;
    UniqueFd descriptor_;
    norvalis_private_filesystem::DirectoryIdentity identity_;
};

struct HandleBoundPublicationReceipt {
    std::string destinationURL;
    HandleBoundFileIdentity sourceIdentity;       // as attested
    HandleBoundFileIdentity destinationIdentity;  // when first opened after cloning
    std::string sha256Hex;                        // the source's attested digest
    std::optional<std::string> destinationSHA256Hex;

    friend bool operator==(const HandleBoundPublicationReceipt&, const HandleBoundPublicationReceipt&) = default;
};

enum class HandleBoundCloneUnsupportedReason { filesystem, crossVolume };
enum class HandleBoundPublicationPendingFence { file, directory, reattestation };

// Callbacks at fixed points of sealing and publishing, run under the sealed
// file's lock. Empty optional hooks are absent; empty fallible hooks do
// nothing. From the clone on, a hook's failure becomes an outcome.
struct HandleBoundFilePublicationHooks {
    using Step = std::function<std::expected<void, PlatformError>()>;

    std::function<std::expected<void, PlatformError>(const StopAudioAttestation&)> sourceAttestation;
    // In place of the built-in digest of the destination's first bytes.
    std::function<std::expected<std::string, PlatformError>(int descriptor, std::uint64_t byteCount)> destinationHash;
    Step beforeClone;
    std::function<void()> afterCloneSyscall;
    Step afterClone;
    Step afterFileFence;
    Step afterDirectoryFence;
    // In place of the system clone: 0, or nonzero with errno set (ENOTSUP,
    // EXDEV and EEXIST have their own outcomes).
    std::function<int(int sourceDescriptor, int directoryDescriptor, const char* name)> clone;
};

class HandleBoundPublishedFile;

struct HandleBoundPublicationOutcome {
    struct published {
        std::shared_ptr<HandleBoundPublishedFile> file;
    };
    struct unsupportedClone {
        HandleBoundCloneUnsupportedReason reason = HandleBoundCloneUnsupportedReason::filesystem;
    };
    struct needsRecovery {
        std::shared_ptr<HandleBoundPublishedFile> publishedFile;  // none when none was formed
        HandleBoundPublicationPendingFence pendingFence = HandleBoundPublicationPendingFence::file;
    };
    struct destinationExists {};

    std::variant<published, unsupportedClone, needsRecovery, destinationExists> value;
};

class SealedRegularFile {
public:
    // `descriptor` stays the caller's: the sealed file keeps a duplicate.
    static std::expected<std::shared_ptr<SealedRegularFile>, PlatformError> seal(
        std::string_view sourceURL, int descriptor, std::uint64_t expectedByteCount,
        HandleBoundFilePublicationHooks hooks = {});

    const StopAudioAttestation& attestation() const noexcept { return attestation_; }
    const HandleBoundFileIdentity& attestedIdentity() const noexcept { return attestation_.identity; }
    std::string sourceURL() const;

    bool isIntact() const;
    std::expected<HandleBoundPublicationOutcome, PlatformError> publish(std::string_view destinationURL);

    SealedRegularFile(StopAudioAttestation attestation, std::string sourceName, UniqueFd descriptor,
                      std::shared_ptr<const HandleBoundPublicationDirectory> parent,
                      HandleBoundFilePublicationHooks hooks);

private:
    bool isIntactLocked() const;

    const StopAudioAttestation attestation_;
    const std::string sourceName_;
    const UniqueFd descriptor_;
    const std::shared_ptr<const HandleBoundPublicationDirectory> parent_;
    const HandleBoundFilePublicationHooks hooks_;
    mutable std::mutex lock_;
};

class HandleBoundPublishedFile {
public:
    HandleBoundPublishedFile(HandleBoundPublicationReceipt receipt, UniqueFd descriptor, std::string name,
                             std::shared_ptr<const HandleBoundPublicationDirectory> parent);

    const HandleBoundPublicationReceipt& receipt() const noexcept { return receipt_; }

    bool isIntact() const;
    // Unlinks the file only while it is the one published, with
    // `expectedByteCount` bytes of digest `expectedSHA256Hex`.
    std::expected<void, PlatformError> withdraw(std::uint64_t expectedByteCount, std::string_view expectedSHA256Hex);

private:
    friend class SealedRegularFile;
    bool isIntactLocked() const;
    // The held descriptor and the name in the directory both still show `identity`.
    bool isStable(const HandleBoundFileIdentity& identity) const;

    const HandleBoundPublicationReceipt receipt_;
    const UniqueFd descriptor_;
    const std::string name_;
    const std::shared_ptr<const HandleBoundPublicationDirectory> parent_;
    mutable std::mutex lock_;
};

}  // namespace norvalis::app::support
