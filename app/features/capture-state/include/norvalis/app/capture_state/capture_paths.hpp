#pragma once

// Where the capture service keeps its files, and in which mode it runs.
//
// `CapturePaths::resolve` is called once at start-up. It decides the storage
// root, walks the user's data folder it lies in (creating what is missing of
// it, every directory on the way checked as the verified walk checks one:
// owned by root or the current user, not writable by others without the
// sticky bit, no foreign write grant, no link followed), creates the seven
// private directories under it (the root,
// "Recordings", "NativeCaptureScratch", "Core", "LocalNorvalisControl",
// "Plugin", "Logs", in that order, each owner-only and verified), decides the
// run mode, the activity profile and the synthetic audio scenario, and
// records the identities of the core's directory and of the recordings root.
// The first failure ends it; no partial layout is ever returned.
//
// The storage root is the user's data folder plus the information
// dictionary's "VelmoraNorvalisApplicationSupportDirectoryName" (the
// branding display name when it is missing or blank). Only the development
// bundle ("com.tavlin.velmora-norvalis.dev") with
// "VELMORA_NORVALIS_E2E_ISOLATED" exactly "1" runs isolated: the storage root
// is then "VELMORA_NORVALIS_E2E_NATIVE_ROOT", and the environment must show
// a root R that is safe to keep recordings in:
//   - R, R/native, R/home ("HOME", "CFFIXED_USER_HOME") and R/vexil-home
//     ("VEXIL_HOME") are given as absolute paths without "//", "." or "..";
//   - no existing component on the way to any of the four is a symbolic link;
//   - each of the four is a real directory of the current user, mode 0700;
//   - R holds ".velmora-norvalis-e2e-root-v1", a regular file of the current
//     user, mode 0600, whose whole content is "velmora-norvalis-e2e-v1\n".
// Any violation, and an unknown capture mode, activity profile or scenario,
// is the one isolation error (domain "VelmoraNorvalisCapture", code 22, "E2E
// isolation root is unsafe"). Every other build, and any other value of the
// switch, ignores the isolation variables completely.
//
// The isolated deterministic mode opens the core with a key of its own:
// 32 random bytes kept in R as ".velmora-norvalis-e2e-audio-key-v1", created
// once (exclusively, 0600, never through a link) and read back with the
// marker's checks, so every run over one root opens the same database and no
// two roots share a key. The key is wiped from memory when its holder goes.
//
// The environment is a snapshot taken by the caller; nothing here reads the
// process environment or keeps state between calls.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/user_folders.hpp"
#include "norvalis/app/support/app_configuration.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::capture_state {

enum class CaptureRuntimeMode { live, isolatedDeterministicCore };
enum class CaptureActivityProfile { production, fastV1 };
enum class CaptureDeterministicAudioScenario { frozenTone, silence, noSpeech };

// The refusal of an isolated run.
struct CaptureIsolationError {
    static constexpr std::string_view domain = "VelmoraNorvalisCapture";
    static constexpr int code = 22;
    static constexpr std::string_view localizedDescription = "E2E isolation root is unsafe";
    friend bool operator==(const CaptureIsolationError&, const CaptureIsolationError&) = default;
};

// Why a layout could not be resolved: the isolation error, or the failure of
// finding the data folder (ENOENT) or of creating a private directory, as the
// private filesystem reported it.
using CapturePathsError = std::variant<CaptureIsolationError, support::PlatformError>;

// 32 bytes that are wiped when the holder (and every copy) goes.
class CaptureIsolatedAudioKey {
public:
    static constexpr std::size_t size = 32;
    explicit CaptureIsolatedAudioKey(const std::array<std::uint8_t, size>& bytes) noexcept : bytes_(bytes) {}
    CaptureIsolatedAudioKey(const CaptureIsolatedAudioKey&) = default;
    CaptureIsolatedAudioKey& operator=(const CaptureIsolatedAudioKey&) = default;
    ~CaptureIsolatedAudioKey();

    const std::array<std::uint8_t, size>& bytes() const noexcept { return bytes_; }
    friend bool operator==(const CaptureIsolatedAudioKey&, const CaptureIsolatedAudioKey&) = default;

private:
    std::array<std::uint8_t, size> bytes_{};
};

struct CapturePaths {
    // Device and inode of a directory. The device is the whole Linux device
    // number, so two directories on different devices never compare equal.
    struct BootstrapDirectoryIdentity {
        std::int64_t device = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const BootstrapDirectoryIdentity&, const BootstrapDirectoryIdentity&) = default;
    };

    static constexpr std::string_view developmentBundleIdentifier = "com.tavlin.velmora-norvalis.dev";
    static constexpr std::string_view isolationMarkerName = ".velmora-norvalis-e2e-root-v1";
    static constexpr std::string_view isolationMarkerContent = "velmora-norvalis-e2e-v1\n";
    static constexpr std::string_view isolatedAudioKeyName = ".velmora-norvalis-e2e-audio-key-v1";
    static constexpr std::string_view supportDirectoryNameKey = "VelmoraNorvalisApplicationSupportDirectoryName";

    // Absolute paths without a trailing slash.
    std::string appSupportRoot;
    std::string recordingsRoot;
    std::string nativeCaptureScratchRoot;
    std::string coreDatabaseURL;
    std::string controlRoot;
    std::string settingsURL;
    std::string widgetSnapshotURL;
    std::string ownerLockURL;
    std::string logURL;
    CaptureRuntimeMode runtimeMode = CaptureRuntimeMode::live;
    CaptureActivityProfile activityProfile = CaptureActivityProfile::production;
    CaptureDeterministicAudioScenario deterministicAudioScenario = CaptureDeterministicAudioScenario::frozenTone;
    bool isE2EIsolated = false;
    std::optional<BootstrapDirectoryIdentity> bootstrapCoreDirectoryIdentity;
    std::optional<BootstrapDirectoryIdentity> bootstrapRecordingsDirectoryIdentity;
    // Present only in an isolated run of the deterministic mode.
    std::optional<CaptureIsolatedAudioKey> isolatedAudioKey;

    // The layout for this bundle, environment and dictionary (see above).
    // `bundleIdentifier` is the main bundle's, none when it has none.
    static std::expected<CapturePaths, CapturePathsError> resolve(
        support::norvalis_private_filesystem::FileManager& fileManager, const ports::UserFolders& folders,
        const ports::EnvironmentMap& environment, const std::optional<std::string>& bundleIdentifier,
        const support::InformationDictionary& dictionary);

    // The identity of the directory at the path (links followed); none when
    // the path is not absolute, cannot be read or is not a directory.
    static std::optional<BootstrapDirectoryIdentity> directoryIdentity(const std::string& path);
};

struct CaptureAppBranding {
    std::string displayName;
    std::string slug;
    std::string shortName;
    friend bool operator==(const CaptureAppBranding&, const CaptureAppBranding&) = default;
};

// "Velmora Norvalis (Dev)" / "velmora-norvalis-dev" / "Norvalis (Dev)" for the
// development bundle; "Velmora Norvalis" / "velmora-norvalis" / "Norvalis"
// for any other identifier or none.
CaptureAppBranding currentAppBranding(const std::optional<std::string>& bundleIdentifier);

// The dictionary's text for the key, untrimmed, when it is a text that is not
// blank (spaces, tabs and line ends); the default otherwise.
std::string bundleInfoString(const support::InformationDictionary& dictionary, std::string_view key,
                             std::string_view defaultValue);

// The application's version: the first of "VelmoraNorvalisVersion" and
// "CFBundleShortVersionString" that is a text holding, once trimmed, a
// semantic version of 1 to 64 characters; "unknown" when neither does.
std::string currentAppVersion(const support::InformationDictionary& dictionary);

}  // namespace norvalis::app::capture_state
