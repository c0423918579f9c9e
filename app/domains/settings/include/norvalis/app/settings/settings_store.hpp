#pragma once

// The user's settings and their one store, "settings.json" beside a lock file
// ".settings.lock" in the application-support directory.
//
// `VelmoraNorvalisSettings` is the value; `validate` holds its invariants
// (interval 5..1440 minutes, at most 64 distinct calendar ids of 1..512 UTF-8
// bytes without control or format characters, a thread id of the safe form).
// `applying` merges a `VelmoraNorvalisSettingsPatch`: a new owner scope
// empties the selection and the thread id unless the patch gives them;
// turning the sync off drops the owner and keeps the selection and thread id.
//
// `VelmoraNorvalisSettingsStore` runs one call at a time, and every call runs
// under an exclusive flock on the lock file (per open file description, so
// two stores of one process exclude each other as two processes do). The
// lock is released on every path. While storage is unavailable every call
// fails `storageResetPending` before touching the disk. Writes go through a
// temporary sibling that is synced, renamed into place, and the directory is
// synced after the rename, so a power loss leaves the old or the new file.
// `load` answers the settings it read last, without touching the disk, until
// a change notification (PathChangeWatch) says that "settings.json", its
// lock file or a directory on the way to them may have changed: a writer in
// another process or store renames its file into place, which counts.
//
// File format (compact JSON, sorted keys, "/" unescaped):
//   {"calendarReminderEnabled":bool,["automaticMeetingDetectionEnabled":bool,]
//    "defaultsRevision":2,"localCalendarSyncEnabled":bool,
//    ["localCalendarOwnerScopeFingerprint":"v1:<64 lower hex>",]
//    ["localCalendarThreadID":text,]"schemaVersion":1,
//    "selectedLocalCalendarIDs":[text...],"soundEffectsEnabled":bool,
//    "syncIntervalMinutes":int}
// Readers require schemaVersion 1, accept a missing or null defaultsRevision
// (otherwise 2), ignore unknown keys, and accept 1..16384 bytes.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/app/support/path_change_watch.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::settings {

enum class VelmoraNorvalisSettingsError { invalidValue, unsafeStore, serializationFailed, storageResetPending };

struct VelmoraNorvalisSettingsPatch;

struct VelmoraNorvalisSettings {
    bool calendarReminderEnabled = true;
    std::optional<bool> automaticMeetingDetectionEnabled;
    bool soundEffectsEnabled = true;
    bool localCalendarSyncEnabled = false;
    std::vector<std::string> selectedLocalCalendarIDs;
    std::optional<std::string> localCalendarThreadID;
    std::optional<std::string> localCalendarOwnerScopeFingerprint;
    std::int64_t syncIntervalMinutes = 30;

    static VelmoraNorvalisSettings defaults() { return {}; }
    static bool isValidLocalCalendarThreadID(std::string_view text);
    std::expected<void, VelmoraNorvalisSettingsError> validate() const;
    std::expected<VelmoraNorvalisSettings, VelmoraNorvalisSettingsError> applying(
        const VelmoraNorvalisSettingsPatch& patch) const;

    friend bool operator==(const VelmoraNorvalisSettings&, const VelmoraNorvalisSettings&) = default;
};

struct VelmoraNorvalisSettingsPatch {
    std::optional<bool> calendarReminderEnabled;
    std::optional<bool> meetingDetectionEnabled;
    std::optional<bool> soundEffectsEnabled;
    std::optional<bool> localCalendarSyncEnabled;
    std::optional<std::vector<std::string>> selectedLocalCalendarIDs;
    std::optional<std::string> localCalendarThreadID;
    bool localCalendarThreadIDWasProvided = false;
    std::optional<std::string> expectedLocalCalendarOwnerScopeFingerprint;
    std::optional<std::string> localCalendarOwnerScopeFingerprint;
    std::optional<std::int64_t> syncIntervalMinutes;

    VelmoraNorvalisSettingsPatch withLocalCalendarOwnerScopeFingerprint(
        const std::optional<std::string>& fingerprint) const;
};

// A regular file of the current user, not reached through a link, with no
// group or other permission bits.
bool isPrivateRegularFile(const std::string& path);

// "v1:" followed by 64 lowercase hexadecimal digits.
bool isValidScopeFingerprint(std::string_view text) noexcept;

// The settings file's body as written: compact, sorted keys.
std::string encodeSettingsDocument(const VelmoraNorvalisSettings& settings);
// The body read back: a malformed document, schemaVersion other than 1 or a
// present defaultsRevision other than 2 is serializationFailed; a value that
// breaks an invariant is invalidValue.
std::expected<VelmoraNorvalisSettings, VelmoraNorvalisSettingsError> decodeSettingsDocument(std::string_view bytes);

// A store failure: its own error, or the file system's error unchanged.
using VelmoraNorvalisSettingsStoreError = std::variant<VelmoraNorvalisSettingsError, support::PlatformError>;

template <class T>
using SettingsResult = std::expected<T, VelmoraNorvalisSettingsStoreError>;

class VelmoraNorvalisSettingsStore {
public:
    // Returns the current account-scope fingerprint, or none.
    using ScopeCallback = std::function<std::optional<std::string>()>;

    static constexpr std::size_t maximumFileBytes = 16384;

    explicit VelmoraNorvalisSettingsStore(std::string fileURL, bool storageAvailable = true);

    const std::string& fileURL() const noexcept { return fileURL_; }
    std::string lockFileURL() const;

    SettingsResult<VelmoraNorvalisSettings> load();
    // What `load` would answer without touching the disk: the settings it
    // read last while no change notification has come since. None when it
    // would read the file again, or while another call of the store runs
    // (it never waits for one), so that a caller that must not block can
    // take the kept reading where it has one and read otherwise.
    std::optional<VelmoraNorvalisSettings> keptReading();
    SettingsResult<VelmoraNorvalisSettings> apply(const VelmoraNorvalisSettingsPatch& patch,
                                                  const std::optional<std::string>& expectedOwnerFingerprint,
                                                  const std::optional<std::vector<std::string>>& expectedSelection,
                                                  const std::optional<std::string>& expectedAccountScope,
                                                  const ScopeCallback& currentScope);
    SettingsResult<bool> clearLocalCalendarOwner(const std::string& scopeFingerprint);
    void setStorageAvailable(bool available);

private:
    template <class Body>
    auto withFileLock(Body&& body) -> std::invoke_result_t<Body>;
    SettingsResult<VelmoraNorvalisSettings> readLocked();
    SettingsResult<void> writeLocked(const VelmoraNorvalisSettings& settings);

    std::string fileURL_;
    std::string directory_;
    std::mutex calls_;  // one call at a time, as an actor would
    std::atomic<bool> storageAvailable_;
    // What `load` read last, answered again while no change notification
    // says that the file, or a directory on the way to it, may have changed.
    support::norvalis_private_filesystem::PathChangeWatch watch_;
    std::optional<VelmoraNorvalisSettings> lastRead_;
};

}  // namespace norvalis::app::settings
