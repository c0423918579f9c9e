/*
 * Keeps the settings as one JSON document in a file private to the user. A change merges a patch
 * into the stored value, validates the result, encodes it and swaps it in through a temporary
 * file. Loading, applying and clearing take the mutex calls_ first and the file lock second, so
 * threads and cooperating processes take turns. lastRead_ and watch_ form a cache that load fills
 * and the writing calls drop before they start. readLocked and writeLocked rely on their caller
 * holding the file lock.
 */
#include "norvalis/app/settings/settings_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::app::settings {
namespace {

namespace fs = support::norvalis_private_filesystem;
using Error = VelmoraNorvalisSettingsError;

constexpr std::size_t maximumCalendarIDs = 64;
constexpr std::size_t maximumCalendarIDBytes = 512;
constexpr std::size_t maximumThreadIDBytes = 256;

// The first character must be a letter or digit, so "a-b" passes and "-a" does not. Explicit
// ranges keep the test independent of the locale.
bool isThreadIDCharacter(char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return !first && (c == '.' || c == '_' || c == ':' || c == '@' || c == '-');
}

SettingsResult<void> fail(Error error) { return std::unexpected(VelmoraNorvalisSettingsStoreError(error)); }

// "settings.json" gives ".", "/settings.json" gives "/" and "/a/b.json" gives "/a". Without the
// second case a file in the root would yield an empty directory name.
std::string directoryOf(const std::string& file) {
    const auto slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

// write may accept fewer bytes than offered, so the loop continues with the rest: after 60 of 100
// bytes, 40 remain. A call interrupted by a signal before it wrote anything is repeated.
std::expected<void, support::PlatformError> writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fs::errnoFailure());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

// ---- The value ------------------------------------------------------------------

bool isValidScopeFingerprint(std::string_view text) noexcept {
    // The three characters of the prefix and 64 hex digits make 67. Uppercase digits are refused,
    // which leaves one spelling per fingerprint and lets other code compare them as plain strings.
    if (text.size() != 67 || !text.starts_with("v1:")) return false;
    for (const char c : text.substr(3)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The length limit counts bytes, and the character test admits ASCII alone.
bool VelmoraNorvalisSettings::isValidLocalCalendarThreadID(std::string_view text) {
    if (text.empty() || text.size() > maximumThreadIDBytes) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isThreadIDCharacter(text[i], i == 0)) return false;
    }
    // The pattern already keeps out "/" and "\"; ".." would still climb.
    return text.find("..") == std::string_view::npos && !norvalis::support::contains_control_or_format_character(text);
}

std::expected<void, Error> VelmoraNorvalisSettings::validate() const {
    // Both ends are allowed: 5 and 1440 pass, 4 and 1441 fail.
    if (syncIntervalMinutes < 5 || syncIntervalMinutes > 1440) return std::unexpected(Error::invalidValue);
    if (selectedLocalCalendarIDs.size() > maximumCalendarIDs) return std::unexpected(Error::invalidValue);
    // A set drops repeats, so a size difference reveals duplicates: a, b, a leaves two entries
    // against three.
    const std::set<std::string> distinct(selectedLocalCalendarIDs.begin(), selectedLocalCalendarIDs.end());
    if (distinct.size() != selectedLocalCalendarIDs.size()) return std::unexpected(Error::invalidValue);
    for (const auto& id : selectedLocalCalendarIDs) {
        if (id.empty() || id.size() > maximumCalendarIDBytes ||
            norvalis::support::contains_control_or_format_character(id)) {
            return std::unexpected(Error::invalidValue);
        }
    }
    if (localCalendarThreadID && !isValidLocalCalendarThreadID(*localCalendarThreadID)) {
        return std::unexpected(Error::invalidValue);
    }
    return {};
}

// Builds a new value and leaves this one untouched, so a rejected patch has no partial effect.
std::expected<VelmoraNorvalisSettings, Error> VelmoraNorvalisSettings::applying(
    const VelmoraNorvalisSettingsPatch& patch) const {
    // True when the patch names an owner that differs from the stored one, which includes the step
    // from no owner to a first one.
    const bool ownerChanges = patch.localCalendarOwnerScopeFingerprint &&
                              localCalendarOwnerScopeFingerprint != patch.localCalendarOwnerScopeFingerprint;
    VelmoraNorvalisSettings merged;
    merged.calendarReminderEnabled = patch.calendarReminderEnabled.value_or(calendarReminderEnabled);
    // Stays optional after the merge: if neither patch nor settings hold a choice, none is made up
    // here.
    merged.automaticMeetingDetectionEnabled =
        patch.meetingDetectionEnabled ? patch.meetingDetectionEnabled : automaticMeetingDetectionEnabled;
    merged.soundEffectsEnabled = patch.soundEffectsEnabled.value_or(soundEffectsEnabled);
    merged.localCalendarSyncEnabled = patch.localCalendarSyncEnabled.value_or(localCalendarSyncEnabled);
    merged.syncIntervalMinutes = patch.syncIntervalMinutes.value_or(syncIntervalMinutes);
    // The selection belongs to an owner. When the owner changes and the patch brings no selection,
    // the old list is not carried over to the new owner.
    if (patch.selectedLocalCalendarIDs) {
        merged.selectedLocalCalendarIDs = *patch.selectedLocalCalendarIDs;
    } else if (!ownerChanges) {
        merged.selectedLocalCalendarIDs = selectedLocalCalendarIDs;
    }
    // The separate flag distinguishes clearing from silence: provided with no value removes the
    // thread ID, while not provided keeps it as long as the owner stays the same.
    if (patch.localCalendarThreadIDWasProvided) {
        merged.localCalendarThreadID = patch.localCalendarThreadID;
    } else if (!ownerChanges) {
        merged.localCalendarThreadID = localCalendarThreadID;
    }
    // Switching sync off drops the owner even if the same patch names one. A patch that says
    // nothing about sync compares unequal to false and takes the other branch.
    if (patch.localCalendarSyncEnabled == false) {
        merged.localCalendarOwnerScopeFingerprint.reset();
    } else {
        merged.localCalendarOwnerScopeFingerprint = patch.localCalendarOwnerScopeFingerprint
                                                        ? patch.localCalendarOwnerScopeFingerprint
                                                        : localCalendarOwnerScopeFingerprint;
    }
    // Checks the merged value and not the patch, so fields kept from before are tested too.
    if (auto valid = merged.validate(); !valid) return std::unexpected(valid.error());
    return merged;
}

// An empty fingerprint leaves the one already in the copy; it does not clear it.
VelmoraNorvalisSettingsPatch VelmoraNorvalisSettingsPatch::withLocalCalendarOwnerScopeFingerprint(
    const std::optional<std::string>& fingerprint) const {
    auto copy = *this;
    if (fingerprint) copy.localCalendarOwnerScopeFingerprint = fingerprint;
    return copy;
}

// ---- The document ---------------------------------------------------------------

std::string encodeSettingsDocument(const VelmoraNorvalisSettings& settings) {
    // nlohmann's default object keeps its keys sorted.
    support::JSON document = support::JSON::object();
    // Both version numbers must agree with what decodeSettingsDocument accepts; changed on one
    // side alone, they make newly written files unreadable.
    document["schemaVersion"] = 1;
    document["defaultsRevision"] = 2;
    document["calendarReminderEnabled"] = settings.calendarReminderEnabled;
    // An unset optional is left out of the document, and the decoder turns the missing key back
    // into an unset value.
    if (settings.automaticMeetingDetectionEnabled) {
        document["automaticMeetingDetectionEnabled"] = *settings.automaticMeetingDetectionEnabled;
    }
    document["soundEffectsEnabled"] = settings.soundEffectsEnabled;
    document["localCalendarSyncEnabled"] = settings.localCalendarSyncEnabled;
    document["selectedLocalCalendarIDs"] = settings.selectedLocalCalendarIDs;
    if (settings.localCalendarThreadID) document["localCalendarThreadID"] = *settings.localCalendarThreadID;
    if (settings.localCalendarOwnerScopeFingerprint) {
        document["localCalendarOwnerScopeFingerprint"] = *settings.localCalendarOwnerScopeFingerprint;
    }
    document["syncIntervalMinutes"] = settings.syncIntervalMinutes;
    return support::encodeToText(support::OrderedJSON(document));
}

// Fields are checked one after another, and the first failure ends the decoding. Most results have
// two layers: the outer one tells whether decoding worked, the inner one whether a value was
// there. A failed reminder is corrupt, but an absent one becomes true.
std::expected<VelmoraNorvalisSettings, Error> decodeSettingsDocument(std::string_view bytes) {
    const auto corrupt = std::unexpected(Error::serializationFailed);
    auto parsed = support::parseJSON(bytes);
    if (!parsed) return corrupt;
    auto object = support::ObjectDecoder::open(*parsed);
    if (!object) return corrupt;
    auto schemaVersion = object->decodeRequired<std::int64_t>("schemaVersion");
    if (!schemaVersion) return corrupt;
    auto defaultsRevision = object->decodeLenientOptional<std::int64_t>("defaultsRevision");
    if (!defaultsRevision) return corrupt;
    auto meetingDetection = object->decodeStrictOptional<bool>("automaticMeetingDetectionEnabled");
    if (!meetingDetection) return corrupt;
    auto reminder = object->decodeStrictOptional<bool>("calendarReminderEnabled");
    if (!reminder) return corrupt;
    auto sound = object->decodeStrictOptional<bool>("soundEffectsEnabled");
    if (!sound) return corrupt;
    auto sync = object->decodeLenientOptional<bool>("localCalendarSyncEnabled");
    if (!sync) return corrupt;
    auto selection = object->decodeLenientOptional<std::vector<std::string>>("selectedLocalCalendarIDs");
    if (!selection) return corrupt;
    auto thread = object->decodeLenientOptional<std::string>("localCalendarThreadID");
    if (!thread) return corrupt;
    auto owner = object->decodeLenientOptional<std::string>("localCalendarOwnerScopeFingerprint");
    if (!owner || (*owner && !isValidScopeFingerprint(**owner))) return corrupt;
    auto interval = object->decodeRequired<std::int64_t>("syncIntervalMinutes");
    if (!interval) return corrupt;

    // A document without defaultsRevision is accepted, but one that carries it must say 2.
    if (*schemaVersion != 1 || (*defaultsRevision && **defaultsRevision != 2)) return corrupt;
    VelmoraNorvalisSettings settings;
    settings.calendarReminderEnabled = reminder->value_or(true);
    settings.automaticMeetingDetectionEnabled = *meetingDetection;
    settings.soundEffectsEnabled = sound->value_or(true);
    settings.localCalendarSyncEnabled = sync->value_or(false);
    settings.selectedLocalCalendarIDs = selection->value_or(std::vector<std::string>{});
    settings.localCalendarThreadID = *thread;
    settings.localCalendarOwnerScopeFingerprint = *owner;
    settings.syncIntervalMinutes = *interval;
    // Passes on the validation error, so a well-formed document with an interval of 3 reports
    // invalidValue and not serializationFailed.
    if (auto valid = settings.validate(); !valid) return std::unexpected(valid.error());
    return settings;
}

// ---- The store ------------------------------------------------------------------

VelmoraNorvalisSettingsStore::VelmoraNorvalisSettingsStore(std::string fileURL, bool storageAvailable)
    : fileURL_(std::move(fileURL)), directory_(directoryOf(fileURL_)), storageAvailable_(storageAvailable) {}

// The lock lives in its own file because each write replaces the settings file by a rename; a lock
// on that file would stay with the replaced one. The root case avoids a doubled slash.
std::string VelmoraNorvalisSettingsStore::lockFileURL() const {
    return directory_ == "/" ? "/.settings.lock" : directory_ + "/.settings.lock";
}

void VelmoraNorvalisSettingsStore::setStorageAvailable(bool available) { storageAvailable_ = available; }

// Runs the body while holding an exclusive lock on the lock file. If a step before that fails, the
// body is not called and the error comes back in the body's own result type, so that type must be
// an expected with the store error.
template <class Body>
auto VelmoraNorvalisSettingsStore::withFileLock(Body&& body) -> std::invoke_result_t<Body> {
    using Result = std::invoke_result_t<Body>;
    const auto unsafe = [] { return Result(std::unexpect, VelmoraNorvalisSettingsStoreError(Error::unsafeStore)); };
    // Tested before the directory is created, so a pending reset leaves the disk untouched.
    if (!storageAvailable_) {
        return Result(std::unexpect, VelmoraNorvalisSettingsStoreError(Error::storageResetPending));
    }
    if (auto directory = fs::createPrivateDirectory(directory_); !directory) {
        return Result(std::unexpect, VelmoraNorvalisSettingsStoreError(directory.error()));
    }
    const auto lockPath = lockFileURL();
    // O_NOFOLLOW refuses a symbolic link under the lock name, and O_CLOEXEC keeps the descriptor,
    // and the lock tied to it, out of programs started by exec.
    support::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return unsafe();
    struct stat status {};
    // Examines the open descriptor and not the path, so the answer concerns the very file that
    // will be locked.
    if (::fstat(lock.get(), &status) != 0 || status.st_uid != ::getuid() || !S_ISREG(status.st_mode)) {
        return unsafe();
    }
    // Narrows the mode of an existing lock file to 0600. The attempt is optional, and its failure
    // does not stop the call.
    if ((status.st_mode & 07777) != 0600) (void)::fchmod(lock.get(), 0600);
    int locked = 0;
    // Blocks until the current holder lets go, and starts over when a signal interrupts the wait.
    do {
        locked = ::flock(lock.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return unsafe();
    // The body finishes its reads and writes before the unlock that follows. The lock file itself
    // stays on disk: were it deleted, two processes could each lock a different file under the
    // same name.
    auto result = std::forward<Body>(body)();
    (void)::flock(lock.get(), LOCK_UN);
    return result;
}

// Needs the file lock, because reading can also write: when no settings file exists, the defaults
// are stored first and then returned.
SettingsResult<VelmoraNorvalisSettings> VelmoraNorvalisSettingsStore::readLocked() {
    using Result = SettingsResult<VelmoraNorvalisSettings>;
    if (auto directory = fs::createPrivateDirectory(directory_); !directory) {
        return Result(std::unexpect, directory.error());
    }
    if (!fs::entryExists(fileURL_)) {
        const auto defaults = VelmoraNorvalisSettings::defaults();
        if (auto written = writeLocked(defaults); !written) return std::unexpected(written.error());
        return defaults;
    }
    fs::hardenExistingFile(fileURL_);
    // This check decides whether to go on, since the hardening before it reports nothing that is
    // used here.
    if (!isPrivateRegularFile(fileURL_)) return Result(std::unexpect, Error::unsafeStore);
    // O_NOFOLLOW covers the gap after the check above: a link put under the name in between makes
    // the open fail.
    support::UniqueFd file(::open(fileURL_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return Result(std::unexpect, fs::errnoFailure());
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return Result(std::unexpect, fs::errnoFailure());
    // Judge what was opened, not what the name led to a moment earlier.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0 || status.st_size < 1 ||
        static_cast<std::uint64_t>(status.st_size) > maximumFileBytes) {
        return Result(std::unexpect, Error::unsafeStore);
    }
    // The size was bounded just before, so the allocation cannot exceed maximumFileBytes.
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    // read may return fewer bytes than asked for, hence the loop. Zero means the file ended early,
    // and the resize afterwards cuts the unfilled tail so the parser sees just the bytes that were
    // read.
    while (filled < bytes.size()) {
        const auto got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Result(std::unexpect, fs::errnoFailure());
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    auto settings = decodeSettingsDocument(bytes);
    if (!settings) return Result(std::unexpect, settings.error());
    return *settings;
}

// Must run under the file lock. The new document is completed in a temporary file in the same
// directory and then renamed, so a reader sees either the old or the new content, not a mixture.
// Errors before the rename leave the old document in place.
SettingsResult<void> VelmoraNorvalisSettingsStore::writeLocked(const VelmoraNorvalisSettings& settings) {
    const auto bytes = encodeSettingsDocument(settings);
    // Applies the size limit that reading enforces, so a document too large to be read back is not
    // written.
    if (bytes.empty() || bytes.size() > maximumFileBytes) return fail(Error::serializationFailed);
    if (auto directory = fs::createPrivateDirectory(directory_); !directory) {
        return std::unexpected(VelmoraNorvalisSettingsStoreError(directory.error()));
    }
    // An existing entry that is not a private regular file is refused, not replaced.
    if (fs::entryExists(fileURL_)) {
        fs::hardenExistingFile(fileURL_);
        if (!isPrivateRegularFile(fileURL_)) return fail(Error::unsafeStore);
    }
    const auto temporary = directory_ + "/.settings." + support::randomUUIDText() + ".tmp";
    const auto removeTemporary = [&] { (void)::unlink(temporary.c_str()); };
    {
        // O_EXCL makes the open fail if the name is already taken. The surrounding block closes
        // the descriptor before the file is checked by path and renamed.
        support::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return std::unexpected(VelmoraNorvalisSettingsStoreError(fs::errnoFailure()));
        auto written = writeAll(file.get(), bytes);
        // Synced before the rename, so a power loss never leaves an empty file
        // under the settings name, which every later read would refuse.
        if (written && ::fsync(file.get()) != 0) written = std::unexpected(fs::errnoFailure());
        if (!written) {
            removeTemporary();
            return std::unexpected(VelmoraNorvalisSettingsStoreError(written.error()));
        }
    }
    fs::hardenExistingFile(temporary);
    if (!isPrivateRegularFile(temporary)) {
        removeTemporary();
        return fail(Error::unsafeStore);
    }
    if (::rename(temporary.c_str(), fileURL_.c_str()) != 0) {
        removeTemporary();
        return fail(Error::unsafeStore);
    }
    // Syncing the directory makes the rename itself durable. It is a best effort, as the new
    // document is already in place and a failure is ignored.
    if (support::UniqueFd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); directory) {
        (void)::fsync(directory.get());
    }
    fs::hardenExistingFile(fileURL_);
    // The rename has happened by now, so an error returned here does not mean the old document is
    // still there.
    if (!isPrivateRegularFile(fileURL_)) return fail(Error::unsafeStore);
    return {};
}

// Returns the kept reading as long as storage is available and the watch reports no change;
// otherwise it reads the file again under the lock.
SettingsResult<VelmoraNorvalisSettings> VelmoraNorvalisSettingsStore::load() {
    std::lock_guard call(calls_);
    if (storageAvailable_ && lastRead_ && !watch_.changed()) return *lastRead_;
    // Armed before the read: a change while it runs is caught by this watch.
    watch_ = fs::PathChangeWatch::arm(directory_, {fileURL_.substr(fileURL_.rfind('/') + 1), ".settings.lock"});
    auto loaded = withFileLock([&] { return readLocked(); });
    if (loaded) {
        lastRead_ = *loaded;
    } else {
        // Failures are not kept, so the next load tries the file again.
        lastRead_.reset();
    }
    return loaded;
}

// Does not wait: if another call holds the mutex, the answer is nullopt at once. nullopt therefore
// means that no current reading is at hand, not that the settings are missing or damaged.
std::optional<VelmoraNorvalisSettings> VelmoraNorvalisSettingsStore::keptReading() {
    std::unique_lock call(calls_, std::try_to_lock);
    if (!call.owns_lock() || !storageAvailable_ || !lastRead_ || watch_.changed()) return std::nullopt;
    return *lastRead_;
}

SettingsResult<VelmoraNorvalisSettings> VelmoraNorvalisSettingsStore::apply(
    const VelmoraNorvalisSettingsPatch& patch, const std::optional<std::string>& expectedOwnerFingerprint,
    const std::optional<std::vector<std::string>>& expectedSelection,
    const std::optional<std::string>& expectedAccountScope, const ScopeCallback& currentScope) {
    using Result = SettingsResult<VelmoraNorvalisSettings>;
    std::lock_guard call(calls_);
    // Dropped before any work, so whether the write succeeds or fails, the next load goes to the
    // file.
    lastRead_.reset();
    return withFileLock([&]() -> Result {
        // The account scope takes precedence over the owner fingerprint. If neither is given, the
        // scope checks below are skipped.
        const auto expectation = expectedAccountScope ? expectedAccountScope : expectedOwnerFingerprint;
        // A missing callback and a callback without an answer both count as a mismatch. It
        // dereferences expectation, so both uses test that first.
        const auto scopeStillExpected = [&] {
            if (!currentScope) return false;
            const auto current = currentScope();
            return current.has_value() && *current == *expectation;
        };
        if (expectation && !scopeStillExpected()) return Result(std::unexpect, Error::invalidValue);
        auto current = readLocked();
        if (!current) return current;
        // The owner is compared just when a selection is expected, and an empty expected owner
        // then demands that none is stored. Order matters in the selection: a, b does not match b,
        // a.
        if (expectedSelection && (current->selectedLocalCalendarIDs != *expectedSelection ||
                                  current->localCalendarOwnerScopeFingerprint != expectedOwnerFingerprint)) {
            return Result(std::unexpect, Error::invalidValue);
        }
        auto merged = current->applying(patch);
        if (!merged) return Result(std::unexpect, merged.error());
        // Asked a second time right before the write, because the scope may have changed while the
        // file was read and merged. A change from one account to another in that span ends here
        // with nothing of the patch written.
        if (expectation && !scopeStillExpected()) return Result(std::unexpect, Error::invalidValue);
        if (auto written = writeLocked(*merged); !written) return Result(std::unexpect, written.error());
        return *merged;
    });
}

// Yields true after the owner's data has been cleared and written. If another owner or none is
// stored, it yields false and does not rewrite the settings.
SettingsResult<bool> VelmoraNorvalisSettingsStore::clearLocalCalendarOwner(const std::string& scopeFingerprint) {
    using Result = SettingsResult<bool>;
    std::lock_guard call(calls_);
    lastRead_.reset();
    return withFileLock([&]() -> Result {
        auto current = readLocked();
        if (!current) return Result(std::unexpect, current.error());
        if (current->localCalendarOwnerScopeFingerprint != scopeFingerprint) return false;
        VelmoraNorvalisSettingsPatch patch;
        // Turning sync off makes applying drop the fingerprint. The patch names no new owner, so
        // selection and thread ID would otherwise be kept; the empty list and the provided flag
        // without a value clear them explicitly.
        patch.localCalendarSyncEnabled = false;
        patch.selectedLocalCalendarIDs = std::vector<std::string>{};
        patch.localCalendarThreadIDWasProvided = true;
        auto merged = current->applying(patch);
        if (!merged) return Result(std::unexpect, merged.error());
        if (auto written = writeLocked(*merged); !written) return Result(std::unexpect, written.error());
        return true;
    });
}

// lstat looks at the entry itself, so a symbolic link is refused even when its target would pass.
// Modes 0600 and 0700 qualify, while 0640 fails because the group may read.
bool isPrivateRegularFile(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    return S_ISREG(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

}  // namespace norvalis::app::settings
