/*
 * Publishes a finished file under a new name by cloning it, and checks by descriptor, identity and
 * SHA-256 that the clone is the file that was sealed. Sealing flushes and attests the source;
 * publishing clones it, compares the two, flushes the clone and then its directory, and checks
 * everything once more. Once the clone exists, a miss is returned as a needsRecovery outcome
 * naming the stage that was not reached. A published file keeps its receipt and descriptor, which
 * withdraw uses to remove exactly that file. Identities are compared repeatedly because names can
 * change between any two system calls.
 */
#include "norvalis/app/support/handle_bound_publication.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace norvalis::app::support {

using norvalis_private_filesystem::DirectoryIdentity;

namespace {

namespace fs = norvalis_private_filesystem;
using Outcome = HandleBoundPublicationOutcome;
using Fence = HandleBoundPublicationPendingFence;

PlatformError failure(int code) { return fs::posixError(code); }
PlatformError errnoError() { return fs::posixError(fs::knownErrnoOrEIO(errno)); }

// The path in standard form, or none: absolute, and neither the alias
// folding nor resolving "." and ".." would change it.
std::optional<std::string> admittedPath(std::string_view url) {
    const std::string canonical = fs::canonicalPath(std::string(url));
    if (canonical.empty() || canonical.front() != '/' || canonical.find('\0') != std::string::npos) return std::nullopt;
    std::size_t start = 1;
    // Each turn takes the text up to the next slash. In "/a/../b" the first turn reads "a" from 1
    // to 2, the second reads ".." from 3 to 5, and the path is refused. The last component has no
    // slash after it, so its end is clamped to the length.
    while (start <= canonical.size()) {
        const std::size_t end = std::min(canonical.find('/', start), canonical.size());
        const std::string_view component = std::string_view(canonical).substr(start, end - start);
        if (component == "." || component == "..") return std::nullopt;
        start = end + 1;
    }
    return canonical;
}

struct AdmittedFile {
    std::string url;
    std::string parent;
    std::string name;
};

std::optional<AdmittedFile> admittedFile(std::string_view url) {
    auto path = admittedPath(url);
    if (!path) return std::nullopt;
    const std::size_t slash = path->rfind('/');
    // "/a/b/c" splits into "/a/b" and "c", while "/a" has its slash at 0 and needs "/" spelled out
    // as parent. A path ending in a slash yields an empty name, which is refused below.
    AdmittedFile file{*path, slash == 0 ? std::string("/") : path->substr(0, slash), path->substr(slash + 1)};
    if (!fs::isPublishableName(file.name)) return std::nullopt;
    return file;
}

// The identity under `name` in the directory, never following a link; an
// entry that is not a regular file has none. Generation and flags need a
// descriptor, so the file is opened read-only and must be the entry found.
std::expected<std::optional<HandleBoundFileIdentity>, int> lookUp(int directory, const std::string& name) {
    // The result has two levels: an errno when the name could not be examined, and an empty
    // optional when something is there but is not a usable regular file. withdraw relies on this
    // to tell a missing name from a replaced one.
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    const UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::nullopt;
    auto identity = fs::handleBoundIdentity(file.get());
    // The entry may be swapped between the stat and the open, so both must show the same device
    // and inode.
    if (!identity || identity->device != static_cast<std::uint64_t>(status.st_dev) ||
        identity->inode != static_cast<std::uint64_t>(status.st_ino)) {
        return std::nullopt;
    }
    return identity;
}

bool lookUpEquals(int directory, const std::string& name, const HandleBoundFileIdentity& expected) {
    const auto found = lookUp(directory, name);
    return found && *found && **found == expected;
}

// No extended ACL entry; an inspection failure counts as one.
bool carriesNoExtendedACL(int descriptor) {
    const auto extended = fs::hasExtendedACLEntries(descriptor);
    return extended && !*extended;
}

bool fence(int descriptor) { return ::fsync(descriptor) == 0; }

// A hook that is not set counts as having succeeded.
bool succeeds(const HandleBoundFilePublicationHooks::Step& step) { return !step || step().has_value(); }

// The system clone: a new 0600 file under `name` (EEXIST when the name is
// taken), then FICLONE from the source. A refused clone removes the name it
// created and reports ENOTSUP for a file system that cannot clone, EXDEV for
// another volume, otherwise its errno.
int systemClone(int source, int directory, const char* name) {
    // With O_EXCL an existing entry is never opened or altered, so anything cloned below lands in
    // a file created by this call.
    UniqueFd destination(::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!destination) return -1;
    // The umask may have narrowed the mode given to openat, so it is set again explicitly.
    if (::fchmod(destination.get(), 0600) == 0 && ::ioctl(destination.get(), FICLONE, source) == 0) return 0;
    // The cleanup calls below can overwrite errno, so it is saved here and restored just before
    // returning.
    int error = errno;
    if (error == EOPNOTSUPP || error == ENOTTY || error == EINVAL) error = ENOTSUP;
    // Remove only the file created here.
    struct stat created {};
    struct stat named {};
    if (::fstat(destination.get(), &created) == 0 && ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        created.st_dev == named.st_dev && created.st_ino == named.st_ino) {
        (void)::unlinkat(directory, name, 0);
    }
    destination.reset();
    errno = error;
    return -1;
}

}  // namespace

// An embedded NUL is refused because c_str() would end there: the system would see "a" for a name
// holding "a", NUL, "b".
bool fs::isPublishableName(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// ---- Directory -----------------------------------------------------------------

std::expected<std::shared_ptr<const HandleBoundPublicationDirectory>, PlatformError>
HandleBoundPublicationDirectory::open(std::string_view url) {
    auto path = admittedPath(url);
    if (!path) return std::unexpected(failure(EINVAL));
    struct Held {
        UniqueFd descriptor;
        DirectoryIdentity identity;
    };
    auto held =
        fs::openVerifiedDirectory(*path, fs::WalkOptions{}, [](int verified) -> std::expected<Held, PlatformError> {
            // The duplicate gives the directory object a descriptor of its own that lasts beyond
            // this callback, with close-on-exec set.
            UniqueFd duplicate(::fcntl(verified, F_DUPFD_CLOEXEC, 0));
            struct stat status {};
            if (!duplicate || ::fstat(duplicate.get(), &status) != 0) return std::unexpected(failure(EPERM));
            // Capture yields nothing for a directory owned by another user, so only the current
            // user's directories can be opened here.
            const auto identity = DirectoryIdentity::capture(status);
            if (!identity) return std::unexpected(failure(EPERM));
            return Held{std::move(duplicate), *identity};
        });
    if (!held) return std::unexpected(std::move(held.error()));
    return std::make_shared<const HandleBoundPublicationDirectory>(std::move(*path), std::move(held->descriptor),
                                                                   held->identity);
}

// The first check covers the held directory, the second walks the path again. Both are needed:
// after a directory is moved and another put in its place, the descriptor still matches but the
// path does not. A walk that fails counts as not intact.
bool HandleBoundPublicationDirectory::isIntact() const {
    struct stat status {};
    if (::fstat(descriptor_.get(), &status) != 0 || DirectoryIdentity::capture(status) != identity_) return false;
    const auto walked =
        fs::openVerifiedDirectory(url_, fs::WalkOptions{}, [this](int verified) -> std::expected<bool, PlatformError> {
            struct stat current {};
            return ::fstat(verified, &current) == 0 && DirectoryIdentity::capture(current) == identity_;
        });
    return walked.value_or(false);
}

// ---- Sealing -------------------------------------------------------------------

SealedRegularFile::SealedRegularFile(StopAudioAttestation attestation, std::string sourceName, UniqueFd descriptor,
                                     std::shared_ptr<const HandleBoundPublicationDirectory> parent,
                                     HandleBoundFilePublicationHooks hooks)
    : attestation_(std::move(attestation)),
      sourceName_(std::move(sourceName)),
      descriptor_(std::move(descriptor)),
      parent_(std::move(parent)),
      hooks_(std::move(hooks)) {}

// The caller keeps its own descriptor; the sealed object works on a duplicate. The order is fixed:
// check the file, flush it, attest its content, then confirm that nothing moved meanwhile.
std::expected<std::shared_ptr<SealedRegularFile>, PlatformError> SealedRegularFile::seal(
    std::string_view sourceURL, int descriptor, std::uint64_t expectedByteCount,
    HandleBoundFilePublicationHooks hooks) {
    const auto source = admittedFile(sourceURL);
    if (!source) return std::unexpected(failure(EINVAL));
    auto parent = HandleBoundPublicationDirectory::open(source->parent);
    if (!parent) return std::unexpected(std::move(parent.error()));
    UniqueFd duplicate(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return std::unexpected(errnoError());

    const auto identity = fs::handleBoundIdentity(duplicate.get());
    // The descriptor and the source name must lead to the same private file of the expected
    // length; otherwise a descriptor for one file could be sealed under the name of another.
    if (!identity || !identity->isPrivate() || identity->byteCount != expectedByteCount ||
        !lookUpEquals((*parent)->descriptor(), source->name, *identity) || !carriesNoExtendedACL(duplicate.get())) {
        return std::unexpected(failure(EPERM));
    }
    // The file is flushed before its directory, and both before hashing, so the attested content
    // and its name have been handed to storage first.
    if (!fence(duplicate.get()) || !fence((*parent)->descriptor())) return std::unexpected(errnoError());

    // Runs once before the attestation and once after the hook, so a change during the hashing or
    // inside the hook ends in ESTALE.
    const auto unchanged = [&] {
        return (*parent)->isIntact() && fs::handleBoundIdentity(duplicate.get()) == *identity &&
               lookUpEquals((*parent)->descriptor(), source->name, *identity) && carriesNoExtendedACL(duplicate.get());
    };
    if (!unchanged()) return std::unexpected(failure(ESTALE));
    // pread takes explicit offsets and so leaves alone the file position that the duplicate shares
    // with the caller's descriptor.
    auto attestation = StopAudioAttestation::make(duplicate.get(), *identity, {}, ::pread);
    if (!attestation) return std::unexpected(std::move(attestation.error()));
    if (hooks.sourceAttestation) {
        // The hook can veto the seal; its error is passed on unchanged.
        if (auto accepted = hooks.sourceAttestation(*attestation); !accepted) {
            return std::unexpected(std::move(accepted.error()));
        }
    }
    if (!unchanged()) return std::unexpected(failure(ESTALE));
    return std::make_shared<SealedRegularFile>(std::move(*attestation), source->name, std::move(duplicate),
                                               std::move(*parent), std::move(hooks));
}

std::string SealedRegularFile::sourceURL() const {
    const std::string& folder = parent_->url();
    // The root already ends in a slash: "/" and "a" give "/a", while "/x" and "a" give "/x/a".
    return (folder.ends_with('/') ? folder : folder + "/") + sourceName_;
}

bool SealedRegularFile::isIntact() const {
    std::lock_guard guard(lock_);
    return isIntactLocked();
}

// The caller must hold lock_. publish already does, so it calls this form instead of isIntact.
bool SealedRegularFile::isIntactLocked() const {
    return parent_->isIntact() && fs::handleBoundIdentity(descriptor_.get()) == attestation_.identity &&
           lookUpEquals(parent_->descriptor(), sourceName_, attestation_.identity) &&
           carriesNoExtendedACL(descriptor_.get());
}

// ---- Publishing ----------------------------------------------------------------

std::expected<HandleBoundPublicationOutcome, PlatformError> SealedRegularFile::publish(
    std::string_view destinationURL) {
    // The lock is held to the end, so publications of one sealed file run one after another, and
    // the hooks run with it held.
    std::lock_guard guard(lock_);
    const auto destination = admittedFile(destinationURL);
    if (!destination) return std::unexpected(failure(EINVAL));
    auto opened = HandleBoundPublicationDirectory::open(destination->parent);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const std::shared_ptr<const HandleBoundPublicationDirectory> directory = std::move(*opened);
    // Both ends are checked before anything is created, so a miss here is a plain error with no
    // clone left to deal with.
    if (!isIntactLocked() || !directory->isIntact()) return std::unexpected(failure(ESTALE));
    if (hooks_.beforeClone) {
        if (auto ready = hooks_.beforeClone(); !ready) return std::unexpected(std::move(ready.error()));
    }

    const HandleBoundFileIdentity& source = attestation_.identity;
    // A replacement clone must behave like systemClone: return 0 on success, otherwise set errno,
    // which is read next.
    const int status = hooks_.clone
                           ? hooks_.clone(descriptor_.get(), directory->descriptor(), destination->name.c_str())
                           : systemClone(descriptor_.get(), directory->descriptor(), destination->name.c_str());
    if (status != 0) {
        const int error = errno;
        // These three refusals are ordinary outcomes the caller can act on, such as choosing
        // another name; other codes become errors.
        if (error == ENOTSUP) return Outcome{Outcome::unsupportedClone{HandleBoundCloneUnsupportedReason::filesystem}};
        if (error == EXDEV) return Outcome{Outcome::unsupportedClone{HandleBoundCloneUnsupportedReason::crossVolume}};
        if (error == EEXIST) return Outcome{Outcome::destinationExists{}};
        return std::unexpected(fs::posixError(fs::knownErrnoOrEIO(error)));
    }
    if (hooks_.afterCloneSyscall) hooks_.afterCloneSyscall();

    // From here the clone exists: every miss is an outcome and the clone stays.
    const auto recovery = [](std::shared_ptr<HandleBoundPublishedFile> file, Fence fence) {
        return Outcome{Outcome::needsRecovery{std::move(file), fence}};
    };
    // The clone call returns only a status, so the new file is opened by name here and checked
    // through this descriptor from now on.
    UniqueFd cloned(
        ::openat(directory->descriptor(), destination->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!cloned) return recovery(nullptr, Fence::file);
    const auto clonedIdentity = fs::handleBoundIdentity(cloned.get());
    if (!clonedIdentity) return recovery(nullptr, Fence::file);
    std::optional<std::string> digest;
    auto hashed = hooks_.destinationHash ? hooks_.destinationHash(cloned.get(), source.byteCount)
                                         : StopAudioAttestation::hashChunk(cloned.get(), source.byteCount);
    // A failed hash leaves the digest empty instead of returning at once, so that the file object
    // below can still be built and handed to the caller for recovery.
    if (hashed) digest = std::move(*hashed);

    auto file = std::make_shared<HandleBoundPublishedFile>(
        HandleBoundPublicationReceipt{destination->url, source, *clonedIdentity, attestation_.wholeSHA256Hex, digest},
        std::move(cloned), destination->name, directory);
    const HandleBoundFileIdentity& created = *clonedIdentity;
    // Taken before the digest is judged, to tell a clone that held still from one that changed
    // while it was being hashed.
    const bool stable = file->isStable(created) && directory->isIntact();

    if (!digest) return recovery(file, Fence::file);
    if (*digest != attestation_.wholeSHA256Hex) {
        // When the digests differ although source and clone both held still, the outcome carries
        // no file object; when either moved, it does.
        if (isIntactLocked() && stable) return recovery(nullptr, Fence::file);
        return recovery(file, Fence::file);
    }
    // A true clone sits on the same device under a different inode. An equal inode would mean the
    // name leads to the source itself, for example through a hard link.
    const bool verified = lookUpEquals(directory->descriptor(), destination->name, created) && created.isPrivate() &&
                          created.device == source.device && created.inode != source.inode &&
                          created.byteCount == source.byteCount && carriesNoExtendedACL(file->descriptor_.get()) &&
                          file->isStable(created) && directory->isIntact();
    if (!verified) return recovery(file, Fence::file);
    if (!succeeds(hooks_.afterClone)) return recovery(file, Fence::file);
    // The content is flushed before the directory entry, so the name is not made durable ahead of
    // the data it leads to. The fence reported on a miss is the next stage still open: once the
    // file is flushed, a failing hook reports the directory.
    if (!fence(file->descriptor_.get())) return recovery(file, Fence::file);
    if (!succeeds(hooks_.afterFileFence)) return recovery(file, Fence::directory);
    if (!fence(directory->descriptor())) return recovery(file, Fence::directory);
    if (!succeeds(hooks_.afterDirectoryFence)) return recovery(file, Fence::reattestation);
    // The flushes and hooks take time, so source, directory and clone are all checked once more
    // before the outcome says published.
    if (!isIntactLocked() || !directory->isIntact() || !file->isIntact()) return recovery(file, Fence::reattestation);
    return Outcome{Outcome::published{std::move(file)}};
}

// ---- Published file ------------------------------------------------------------

HandleBoundPublishedFile::HandleBoundPublishedFile(HandleBoundPublicationReceipt receipt, UniqueFd descriptor,
                                                   std::string name,
                                                   std::shared_ptr<const HandleBoundPublicationDirectory> parent)
    : receipt_(std::move(receipt)),
      descriptor_(std::move(descriptor)),
      name_(std::move(name)),
      parent_(std::move(parent)) {}

// Takes no lock: publish calls it before the file is handed out, and the other callers hold the
// lock already.
bool HandleBoundPublishedFile::isStable(const HandleBoundFileIdentity& identity) const {
    return fs::handleBoundIdentity(descriptor_.get()) == identity &&
           lookUpEquals(parent_->descriptor(), name_, identity);
}

bool HandleBoundPublishedFile::isIntact() const {
    std::lock_guard guard(lock_);
    return isIntactLocked();
}

bool HandleBoundPublishedFile::isIntactLocked() const {
    return parent_->isIntact() && isStable(receipt_.destinationIdentity) && carriesNoExtendedACL(descriptor_.get());
}

// Removes the published name only if it still leads to the recorded file with the expected
// content, then flushes the directory. It may be repeated: if an earlier call unlinked the file
// but failed at the flush, the next one finds it unlinked and carries on from there.
std::expected<void, PlatformError> HandleBoundPublishedFile::withdraw(std::uint64_t expectedByteCount,
                                                                      std::string_view expectedSHA256Hex) {
    std::lock_guard guard(lock_);
    const HandleBoundFileIdentity& recorded = receipt_.destinationIdentity;
    const auto stale = [] { return std::unexpected(failure(ESTALE)); };
    // The caller's length and digest must match the receipt for both source and clone. A receipt
    // without a clone digest never matches, so such a file cannot be withdrawn.
    if (recorded.byteCount != expectedByteCount || receipt_.sha256Hex != expectedSHA256Hex ||
        receipt_.destinationSHA256Hex != expectedSHA256Hex) {
        return stale();
    }
    if (!parent_->isIntact()) return stale();
    const auto current = fs::handleBoundIdentity(descriptor_.get());
    if (!current || !carriesNoExtendedACL(descriptor_.get())) return stale();
    // Keeps a read error apart from a mismatch: the first is returned as it is, the second becomes
    // ESTALE.
    const auto contentMatches = [&]() -> std::expected<bool, PlatformError> {
        auto digest = StopAudioAttestation::hashChunk(descriptor_.get(), expectedByteCount);
        if (!digest) return std::unexpected(std::move(digest.error()));
        return *digest == expectedSHA256Hex;
    };

    // Turned off only when the content was already compared just before the unlink, which avoids
    // hashing it twice.
    bool checkContent = true;
    if (current->matchesUnlinked(recorded)) {
        // Already unlinked: only the content is checked below.
    } else if (*current == recorded) {
        const auto found = lookUp(parent_->descriptor(), name_);
        if (!found) {
            // A missing name is tolerated at this point; the matchesUnlinked test further down
            // decides whether the file is really gone or merely has another name.
            if (found.error() != ENOENT) return std::unexpected(fs::posixError(fs::knownErrnoOrEIO(found.error())));
        } else {
            // An empty result also differs from the record, so a directory or link now under this
            // name is left alone.
            if (*found != recorded) return stale();
            const auto matches = contentMatches();
            if (!matches) return std::unexpected(matches.error());
            if (!*matches) return stale();
            // Hashing can take long, so identity, name and access list are checked again right
            // before the unlink, which goes by name and not by descriptor.
            if (!parent_->isIntact() || !isStable(recorded) || !carriesNoExtendedACL(descriptor_.get())) return stale();
            // ENOENT means the name has already gone, which is the state wanted here.
            if (::unlinkat(parent_->descriptor(), name_.c_str(), 0) != 0 && errno != ENOENT)
                return std::unexpected(errnoError());
            checkContent = false;
        }
    } else {
        return stale();
    }

    // Read again through the descriptor, which stays usable after the unlink; this later serves as
    // the reference for detecting further changes.
    const auto unlinked = fs::handleBoundIdentity(descriptor_.get());
    if (!unlinked || !unlinked->matchesUnlinked(recorded)) return stale();
    if (checkContent) {
        const auto matches = contentMatches();
        if (!matches) return std::unexpected(matches.error());
        if (!*matches || fs::handleBoundIdentity(descriptor_.get()) != unlinked) return stale();
    }
    // Without this flush the removed name could come back after a crash.
    if (!fence(parent_->descriptor())) return std::unexpected(errnoError());
    if (!parent_->isIntact() || fs::handleBoundIdentity(descriptor_.get()) != unlinked ||
        !carriesNoExtendedACL(descriptor_.get())) {
        return stale();
    }
    return {};
}

}  // namespace norvalis::app::support
