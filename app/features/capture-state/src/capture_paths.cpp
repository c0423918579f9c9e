/*
 * Turns an environment snapshot, a bundle identifier and an information dictionary into one
 * verified set of paths and run settings. `CapturePaths::resolve` first lets the isolation helpers
 * decide between a normal run, an isolated run and a refusal, and creates nothing before that
 * verdict. It then makes the directories, reads the mode, profile and scenario, takes the
 * directory identities and loads the isolated key last. The helpers share no state: each gets a
 * path or the environment and returns a value or the isolation error. The branding and dictionary
 * functions at the end also stand alone, and `resolve` uses two of them to name the storage root.
 */
#include "norvalis/app/capture_state/capture_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "norvalis/support/semver.hpp"

namespace norvalis::app::capture_state {

namespace {

namespace fs = support::norvalis_private_filesystem;

constexpr std::string_view isolatedVariable = "VELMORA_NORVALIS_E2E_ISOLATED";
constexpr std::string_view rootVariable = "VELMORA_NORVALIS_E2E_ROOT";
constexpr std::string_view nativeRootVariable = "VELMORA_NORVALIS_E2E_NATIVE_ROOT";
constexpr std::string_view homeVariable = "HOME";
constexpr std::string_view vexilHomeVariable = "VEXIL_HOME";
constexpr std::string_view fixedHomeVariable = "CFFIXED_USER_HOME";
constexpr std::string_view captureModeVariable = "VELMORA_NORVALIS_E2E_CAPTURE_MODE";
constexpr std::string_view activityProfileVariable = "VELMORA_NORVALIS_TEST_ACTIVITY_PROFILE";
constexpr std::string_view audioScenarioVariable = "VELMORA_NORVALIS_TEST_AUDIO_SCENARIO";

using Isolation = std::expected<void, CaptureIsolationError>;

// Keeps a missing variable (none) apart from one set to an empty string. The isolation checks use
// this form, so an empty path is seen as given and then refused as not absolute.
std::optional<std::string> variable(const ports::EnvironmentMap& environment, std::string_view name) {
    const auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

// Present and not empty.
std::optional<std::string> nonEmptyVariable(const ports::EnvironmentMap& environment, std::string_view name) {
    // An empty value counts as unset, so an empty capture mode leaves the default in place instead
    // of being refused as an unknown word.
    auto value = variable(environment, name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// A fixed ASCII set, so the answer does not depend on the locale, and a negative `char` from UTF-8
// text is simply not blank.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the argument, so the text behind it must outlive the result. Text made
// only of blanks gives an empty view.
std::string_view trimmedAsciiSpace(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Begins with "/", no NUL, no "//", no "." or ".." component.
bool isSafeAbsolutePath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find('\0') != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
    // Looks at one component per round. For "/a/../b" the first round takes "a" (positions 1 to 2)
    // and the second takes ".." (3 to 5), which is refused. A trailing slash leaves one last empty
    // component, which passes; "/" alone passes the same way.
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

// The path as a directory location: one trailing slash does not matter.
std::string directoryPath(std::string path) {
    // The size check keeps "/" itself intact. Callers have already refused "//", so there is at
    // most one slash to drop. Without this step "/r/home/" would not equal "/r" + "/home" in the
    // later comparison.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// No existing component on the way from "/" is a symbolic link; a missing one
// ends the walk.
Isolation checkNoLinkOnTheWay(const std::string& path) {
    // Grows the prefix by one component per round: "/a/b" is checked as "/a", then as "/a/b". The
    // search starts at `position + 1` to step over the slash that ended the previous prefix. The
    // path must be absolute and free of "//".
    std::size_t position = 0;
    while (position < path.size()) {
        const std::size_t next = path.find('/', position + 1);
        const std::string prefix = path.substr(0, next == std::string::npos ? path.size() : next);
        position = next == std::string::npos ? path.size() : next;
        if (prefix.size() <= 1) continue;
        struct stat status {};
        // `lstat` reports the link itself, where `stat` would report its target and hide it. A
        // missing component passes here, since nothing can exist below it; `checkPrivateDirectory`
        // then refuses the path. Any other failure, such as a component that cannot be searched,
        // is a refusal.
        if (::lstat(prefix.c_str(), &status) != 0) {
            if (errno == ENOENT) return {};
            return std::unexpected(CaptureIsolationError{});
        }
        if (S_ISLNK(status.st_mode)) return std::unexpected(CaptureIsolationError{});
    }
    return {};
}

Isolation checkPrivateDirectory(const std::string& path) {
    struct stat status {};
    // The mask 07777 also covers the set-user, set-group and sticky bits, so 02700 is refused just
    // as 0750 is. With `lstat`, a link to a directory fails the directory test.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
        (status.st_mode & 07777) != fs::privateDirectoryMode) {
        return std::unexpected(CaptureIsolationError{});
    }
    return {};
}

// Opens a file of the root that must be the current user's own regular file,
// mode 0600, never through a link; reads exactly `size` bytes.
std::optional<std::string> readPrivateFile(const std::string& path, std::size_t size) {
    // `O_NONBLOCK` keeps the open from waiting for a writer when the name is a FIFO; the
    // regular-file test below then refuses it. `O_NOFOLLOW` covers only the last component, and
    // `checkNoLinkOnTheWay` has covered the ones before it.
    support::UniqueFd descriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!descriptor) return std::nullopt;
    struct stat status {};
    // The checks run on the open descriptor, not on the path, so they describe the same file that
    // is read below even if the name is replaced meanwhile.
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        (status.st_mode & 07777) != fs::privateFileMode || status.st_size < 0 ||
        static_cast<std::size_t>(status.st_size) != size) {
        return std::nullopt;
    }
    std::string bytes(size, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on until all are there. End of
    // file before that means the file shrank after the size check; it gives none, not a text
    // padded with zeros.
    while (got < size) {
        const ssize_t n = ::read(descriptor.get(), bytes.data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

Isolation checkMarker(const std::string& root) {
    const std::string marker = root + "/" + std::string(CapturePaths::isolationMarkerName);
    // The size is compared before the content: the marker text is 24 bytes with its line end, so a
    // file without the line end has 23 and is refused unread.
    auto bytes = readPrivateFile(marker, CapturePaths::isolationMarkerContent.size());
    if (!bytes || *bytes != CapturePaths::isolationMarkerContent) return std::unexpected(CaptureIsolationError{});
    return {};
}

// The two roots serve different ends: `root` holds the marker and the audio key, while
// `nativeRoot` becomes the storage root.
struct IsolationRoots {
    std::string root;
    std::string nativeRoot;
};

// None: a normal run. A value: the verified roots of an isolated run.
std::expected<std::optional<IsolationRoots>, CaptureIsolationError> isolationRoots(
    const ports::EnvironmentMap& environment, const std::optional<std::string>& bundleIdentifier) {
    // A missing bundle identifier compares unequal and so means a normal run. So does a switch of
    // "", "0" or "true": these are no error, and the other variables are then not looked at.
    if (bundleIdentifier != CapturePaths::developmentBundleIdentifier ||
        variable(environment, isolatedVariable) != std::optional<std::string>("1")) {
        // Callers must test two layers: an error in the outer value is a refusal, while an empty
        // inner optional, as here, is a normal run.
        return std::optional<IsolationRoots>{};
    }
    // The order matters, since the values are picked out by index below.
    const std::string_view names[] = {rootVariable, nativeRootVariable, homeVariable, vexilHomeVariable,
                                      fixedHomeVariable};
    std::vector<std::string> values;
    for (const auto name : names) {
        auto value = variable(environment, name);
        if (!value || !isSafeAbsolutePath(*value)) return std::unexpected(CaptureIsolationError{});
        values.push_back(directoryPath(std::move(*value)));
    }
    // These references point into `values`, which must not grow or change from here on.
    const std::string& root = values[0];
    const std::string& nativeRoot = values[1];
    const std::string& home = values[2];
    const std::string& vexilHome = values[3];
    const std::string& fixedHome = values[4];
    // With a root of "/" the base is empty, so the expected path is "/native" and not "//native".
    const std::string base = root == "/" ? std::string() : root;
    if (nativeRoot != base + "/native" || home != base + "/home" || vexilHome != base + "/vexil-home" ||
        fixedHome != home) {
        return std::unexpected(CaptureIsolationError{});
    }
    // Four paths are enough, because `fixedHome` was just found equal to `home`.
    const std::string* const checked[] = {&root, &nativeRoot, &home, &vexilHome};
    for (const std::string* path : checked) {
        if (auto ok = checkNoLinkOnTheWay(*path); !ok) return std::unexpected(ok.error());
    }
    for (const std::string* path : checked) {
        if (auto ok = checkPrivateDirectory(*path); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = checkMarker(root); !ok) return std::unexpected(ok.error());
    return std::optional<IsolationRoots>{IsolationRoots{root, nativeRoot}};
}

// The root's key: read when it is there, made once when it is not.
std::expected<CaptureIsolatedAudioKey, CaptureIsolationError> loadIsolatedAudioKey(const std::string& root) {
    const std::string path = root + "/" + std::string(CapturePaths::isolatedAudioKeyName);
    std::array<std::uint8_t, CaptureIsolatedAudioKey::size> bytes{};
    // `O_EXCL` makes the test for an existing key and its creation one step, so of two starts at
    // once only one creates the file. A link under this name also gives `EEXIST`, and
    // `readPrivateFile` then refuses it.
    support::UniqueFd created(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fs::privateFileMode));
    if (!created) {
        if (errno != EEXIST) return std::unexpected(CaptureIsolationError{});
        // A stored key that fails the checks, for instance one of 31 bytes, refuses the run. It is
        // not replaced, as a new key would not open a database made with the old one.
        auto stored = readPrivateFile(path, bytes.size());
        if (!stored) return std::unexpected(CaptureIsolationError{});
        std::memcpy(bytes.data(), stored->data(), bytes.size());
        // Both plain copies, the string and the array, are wiped here; the holder's destructor
        // takes care of its own.
        OPENSSL_cleanse(stored->data(), stored->size());
        CaptureIsolatedAudioKey key(bytes);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return key;
    }
    // The mode given to `open` is reduced by the process umask: with umask 0200, 0600 would become
    // 0400, and `readPrivateFile` would refuse the file on the next run. `fchmod` sets the exact
    // mode.
    bool written = RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1 &&
                   ::fchmod(created.get(), fs::privateFileMode) == 0;
    std::size_t done = 0;
    while (written && done < bytes.size()) {
        const ssize_t n = ::write(created.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The key is handed out only after its bytes were flushed, and a failed flush counts as a
    // failed write.
    written = written && ::fsync(created.get()) == 0;
    created.reset();
    if (!written) {
        // A half-written key would refuse every later run of this root.
        ::unlink(path.c_str());
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return std::unexpected(CaptureIsolationError{});
    }
    CaptureIsolatedAudioKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

}  // namespace

// `OPENSSL_cleanse` is used because a plain `memset` on an object about to die may be optimized
// away.
CaptureIsolatedAudioKey::~CaptureIsolatedAudioKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// A refusal of the mode, profile, scenario or key comes after the directories were made; the
// caller then gets only the error, and the directories stay on disk.
std::expected<CapturePaths, CapturePathsError> CapturePaths::resolve(
    support::norvalis_private_filesystem::FileManager& fileManager, const ports::UserFolders& folders,
    const ports::EnvironmentMap& environment, const std::optional<std::string>& bundleIdentifier,
    const support::InformationDictionary& dictionary) {
    auto isolation = isolationRoots(environment, bundleIdentifier);
    if (!isolation) return std::unexpected(CapturePathsError(isolation.error()));

    std::string root;
    // An isolated run takes its root from the checked environment alone; neither the data folder
    // nor the dictionary is consulted.
    if (*isolation) {
        root = (*isolation)->nativeRoot;
    } else {
        auto data = folders.dataFolder();
        if (!data) return std::unexpected(CapturePathsError(fs::posixError(ENOENT)));
        // The folder the application's own directories go into is walked
        // first, what is missing of it made on the way: nothing is made
        // through a path before each directory on it was checked.
        const fs::WalkOptions onTheWay{.createMissingDirectories = true, .finalCheckedAsTraversed = true};
        // A data folder of "/" has no component to walk, so it counts as checked.
        if (auto checked = *data == "/" ? std::expected<void, support::PlatformError>()
                                        : fs::openVerifiedDirectory(*data, onTheWay);
            !checked) {
            return std::unexpected(CapturePathsError(std::move(checked.error())));
        }
        // For the development bundle without the dictionary key, a data folder of "/d" gives
        // "/d/Velmora Norvalis (Dev)".
        const std::string name =
            bundleInfoString(dictionary, supportDirectoryNameKey, currentAppBranding(bundleIdentifier).displayName);
        root = (*data == "/" ? std::string() : *data) + "/" + name;
    }

    CapturePaths paths;
    paths.appSupportRoot = root;
    paths.recordingsRoot = root + "/Recordings";
    paths.nativeCaptureScratchRoot = root + "/NativeCaptureScratch";
    const std::string coreRoot = root + "/Core";
    paths.controlRoot = root + "/LocalNorvalisControl";
    const std::string pluginRoot = root + "/Plugin";
    const std::string logsRoot = root + "/Logs";
    // The storage root must stay first, since the other six lie directly in it.
    const std::string* const directories[] = {&paths.appSupportRoot,
                                              &paths.recordingsRoot,
                                              &paths.nativeCaptureScratchRoot,
                                              &coreRoot,
                                              &paths.controlRoot,
                                              &pluginRoot,
                                              &logsRoot};
    for (const std::string* directory : directories) {
        if (auto made = fs::createPrivateDirectory(*directory, fileManager); !made) {
            return std::unexpected(CapturePathsError(std::move(made.error())));
        }
    }

    const bool isolated = isolation->has_value();
    if (isolated) {
        // Unset or empty keeps the live mode, so a run can be isolated and still live.
        const auto mode = nonEmptyVariable(environment, captureModeVariable);
        if (mode == std::optional<std::string>("deterministic-core-v1")) {
            paths.runtimeMode = CaptureRuntimeMode::isolatedDeterministicCore;
        } else if (mode) {
            return std::unexpected(CapturePathsError(CaptureIsolationError{}));
        }
    }
    // The profile is read only in the deterministic mode. An isolated live run ignores the
    // variable, even with an unknown word in it.
    if (paths.runtimeMode == CaptureRuntimeMode::isolatedDeterministicCore) {
        const auto profile = nonEmptyVariable(environment, activityProfileVariable);
        if (profile == std::optional<std::string>("fast-v1")) {
            paths.activityProfile = CaptureActivityProfile::fastV1;
        } else if (profile) {
            return std::unexpected(CapturePathsError(CaptureIsolationError{}));
        }
    }

    // These are only composed here; none of the files is opened or created.
    paths.coreDatabaseURL = coreRoot + "/runtime-v3.sqlite3";
    paths.settingsURL = pluginRoot + "/settings.json";
    paths.widgetSnapshotURL = pluginRoot + "/widget-snapshot-v1.json";
    paths.ownerLockURL = paths.controlRoot + "/native-owner.lock";
    paths.logURL = logsRoot + "/velmora-norvalis.log";

    // `frozenTone` remains only with the production profile. Under the fast profile an unset
    // scenario means silence, and an unknown word is refused.
    if (paths.runtimeMode == CaptureRuntimeMode::isolatedDeterministicCore &&
        paths.activityProfile == CaptureActivityProfile::fastV1) {
        const auto scenario = nonEmptyVariable(environment, audioScenarioVariable);
        if (!scenario || *scenario == "silence-v1") {
            paths.deterministicAudioScenario = CaptureDeterministicAudioScenario::silence;
        } else if (*scenario == "no-speech-v1") {
            paths.deterministicAudioScenario = CaptureDeterministicAudioScenario::noSpeech;
        } else {
            return std::unexpected(CapturePathsError(CaptureIsolationError{}));
        }
    }
    paths.isE2EIsolated = isolated;
    // Taken after the directories were made. If one cannot be read, its identity stays none and
    // `resolve` still succeeds.
    paths.bootstrapCoreDirectoryIdentity = directoryIdentity(coreRoot);
    paths.bootstrapRecordingsDirectoryIdentity = directoryIdentity(paths.recordingsRoot);

    // Comes last, so a run refused for its mode, profile or scenario leaves no new key file. The
    // key goes into the outer root, beside the marker, not into the storage root.
    if (isolated && paths.runtimeMode == CaptureRuntimeMode::isolatedDeterministicCore) {
        auto key = loadIsolatedAudioKey((*isolation)->root);
        if (!key) return std::unexpected(CapturePathsError(key.error()));
        paths.isolatedAudioKey = std::move(*key);
    }
    return paths;
}

std::optional<CapturePaths::BootstrapDirectoryIdentity> CapturePaths::directoryIdentity(const std::string& path) {
    // A relative path would depend on the working directory, so it gets no identity.
    if (path.empty() || path.front() != '/') return std::nullopt;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return BootstrapDirectoryIdentity{static_cast<std::int64_t>(status.st_dev),
                                      static_cast<std::uint64_t>(status.st_ino)};
}

CaptureAppBranding currentAppBranding(const std::optional<std::string>& bundleIdentifier) {
    if (bundleIdentifier == CapturePaths::developmentBundleIdentifier) {
        return {"Velmora Norvalis (Dev)", "velmora-norvalis-dev", "Norvalis (Dev)"};
    }
    return {"Velmora Norvalis", "velmora-norvalis", "Norvalis"};
}

std::string bundleInfoString(const support::InformationDictionary& dictionary, std::string_view key,
                             std::string_view defaultValue) {
    if (dictionary.is_object()) {
        const auto found = dictionary.find(std::string(key));
        // A value of another type, such as a number, counts as missing and gives the default.
        if (found != dictionary.end() && found->is_string()) {
            const auto& text = found->get_ref<const std::string&>();
            if (!trimmedAsciiSpace(text).empty()) return text;
        }
    }
    return std::string(defaultValue);
}

std::string currentAppVersion(const support::InformationDictionary& dictionary) {
    // An unusable first key does not end the search: with "dev" under the first and " 1.4.0 "
    // under the second, the result is "1.4.0".
    for (const std::string_view key :
         {std::string_view("VelmoraNorvalisVersion"), std::string_view("CFBundleShortVersionString")}) {
        if (!dictionary.is_object()) break;
        const auto found = dictionary.find(std::string(key));
        if (found == dictionary.end() || !found->is_string()) continue;
        const std::string_view candidate = trimmedAsciiSpace(found->get_ref<const std::string&>());
        // The limit applies to the trimmed text, so surrounding blanks do not count towards the
        // 64.
        if (candidate.empty() || candidate.size() > 64) continue;
        // Returns the trimmed text as written, copied because the candidate is only a view into
        // the dictionary.
        if (norvalis::support::parse_semantic_version(candidate)) return std::string(candidate);
    }
    return "unknown";
}

}  // namespace norvalis::app::capture_state
