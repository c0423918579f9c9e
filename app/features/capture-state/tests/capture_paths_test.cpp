// The storage layout over real directories: every case builds its own root
// in a fresh mkdtemp directory under /tmp (the isolation root R with its
// four 0700 directories and its marker), resolves against it and looks at
// what is on disk afterwards.

#include "norvalis/app/capture_state/capture_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "isolation_root_fixture.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"

namespace {

namespace app = norvalis::app;
namespace fakes = norvalis::app::fakes;
using app::capture_state::CapturePaths;
using norvalis::app::capture_state::capture_test::isolatedEnvironment;
using norvalis::app::capture_state::capture_test::makeDirectory;
using norvalis::app::capture_state::capture_test::makeIsolationRoot;
using norvalis::app::capture_state::capture_test::writeFile;

// Of the two identifiers, only this one lets the isolation switch take effect, so resolve() uses
// it by default.
constexpr const char* devBundle = "com.tavlin.velmora-norvalis.dev";
constexpr const char* releaseBundle = "com.tavlin.velmora-norvalis";
// The owner given to files that must not belong to the running user. Handing a file over needs
// root, so the cases that use it are left out otherwise.
constexpr uid_t otherUser = 65534;

// The listing includes the descriptor that opendir itself holds. As the lowest free number is
// reused, it has the same name in both calls if nothing was left open in between, and the two sets
// can be compared directly.
std::set<std::string> openDescriptorNames() {
    std::set<std::string> names;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] != '.') names.insert(entry->d_name);
        }
        ::closedir(directory);
    }
    return names;
}

// lstat reports on a link itself, not its target. The mask keeps the set-id and sticky bits, so a
// comparison with 0700 also fails when one of those is set. A missing path gives a value that no
// expected mode equals.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return static_cast<mode_t>(-1);
    return status.st_mode & 07777;
}

// False for a success and also for the other error alternative, PlatformError, so a test that uses
// it tells a refused isolation root from a failing file operation.
bool isIsolationError(const std::expected<CapturePaths, app::capture_state::CapturePathsError>& result) {
    return !result && std::holds_alternative<app::capture_state::CaptureIsolationError>(result.error());
}

// Gives each test its own directory and a complete isolation setup. The members are the inputs of
// resolve(): a test changes the environment, the folders, the dictionary or the disk and then
// calls it.
class CapturePathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before anything else, so that the comparison in TearDown covers whatever the test
        // and the code under test open.
        descriptorsBefore_ = openDescriptorNames();
        // A writable array, because mkdtemp replaces the X characters in place; base is copied
        // from it only afterwards.
        char pattern[] = "/tmp/nv-capture-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        base = pattern;
        root = base + "/r";
        makeIsolationRoot(root);
        environment = isolatedEnvironment(root);
        // Only named, not created. A data folder that exists after an isolated run therefore
        // proves that the normal layout was touched.
        folders.data = base + "/data";
        dictionary = {{"VelmoraNorvalisApplicationSupportDirectoryName", "velmora-norvalis"}};
    }

    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw, so a failed cleanup cannot hide the
        // test's own result or skip the descriptor check below.
        std::filesystem::remove_all(base, ignored);
        EXPECT_EQ(openDescriptorNames(), descriptorsBefore_) << "descriptors left open";
    }

    // A file that cannot be opened gives "<missing>", which keeps it apart from an empty file.
    // Reading goes on until read returns 0 or an error, so files longer than the buffer come back
    // whole.
    static std::string readFile(const std::string& path) {
        std::string bytes;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "<missing>";
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        return bytes;
    }

public:
    // Reads the members anew at each call, so a test can resolve repeatedly with changed inputs.
    // Passing std::nullopt stands for an app without a bundle identifier, which differs from
    // leaving the argument out.
    std::expected<CapturePaths, app::capture_state::CapturePathsError> resolve(
        const std::optional<std::string>& bundle = devBundle) {
        return CapturePaths::resolve(app::support::norvalis_private_filesystem::defaultFileManager(), folders,
                                     environment, bundle, dictionary);
    }

    // Public because the case tables hold lambdas that take a CapturePathsTest&. A derived test
    // may not reach protected members through a reference to its base class.
    std::string base;
    std::string root;
    norvalis::app::ports::EnvironmentMap environment;
    fakes::FakeUserFolders folders;
    app::support::InformationDictionary dictionary;

private:
    std::set<std::string> descriptorsBefore_;
};

TEST_F(CapturePathsTest, AnIsolatedRunKeepsEverythingUnderTheNativeRoot) {
    auto paths = resolve();
    ASSERT_TRUE(paths.has_value());
    const std::string native = root + "/native";
    EXPECT_EQ(paths->appSupportRoot, native);
    EXPECT_EQ(paths->recordingsRoot, native + "/Recordings");
    EXPECT_EQ(paths->nativeCaptureScratchRoot, native + "/NativeCaptureScratch");
    EXPECT_EQ(paths->coreDatabaseURL, native + "/Core/runtime-v3.sqlite3");
    EXPECT_EQ(paths->controlRoot, native + "/LocalNorvalisControl");
    EXPECT_EQ(paths->settingsURL, native + "/Plugin/settings.json");
    EXPECT_EQ(paths->widgetSnapshotURL, native + "/Plugin/widget-snapshot-v1.json");
    EXPECT_EQ(paths->ownerLockURL, native + "/LocalNorvalisControl/native-owner.lock");
    EXPECT_EQ(paths->logURL, native + "/Logs/velmora-norvalis.log");
    EXPECT_EQ(paths->runtimeMode, app::capture_state::CaptureRuntimeMode::live);
    EXPECT_EQ(paths->activityProfile, app::capture_state::CaptureActivityProfile::production);
    EXPECT_EQ(paths->deterministicAudioScenario, app::capture_state::CaptureDeterministicAudioScenario::frozenTone);
    EXPECT_TRUE(paths->isE2EIsolated);
    EXPECT_FALSE(paths->isolatedAudioKey.has_value());
    // The live mode needs no audio key, so none is returned and no key file may be left in the
    // root either.
    EXPECT_FALSE(std::filesystem::exists(root + "/.velmora-norvalis-e2e-audio-key-v1"));
    // The empty name stands for the native root itself; the others are the directories that
    // resolution has to create, all with exactly 0700.
    for (const char* name :
         {"", "/Recordings", "/NativeCaptureScratch", "/Core", "/LocalNorvalisControl", "/Plugin", "/Logs"}) {
        EXPECT_EQ(modeOf(native + name), 0700u) << name;
    }
    // Nothing of the normal layout was made.
    EXPECT_FALSE(std::filesystem::exists(*folders.data));
    // The identities recorded during resolution must match those read afterwards, which shows that
    // they belong to the directories now on disk.
    EXPECT_EQ(paths->bootstrapCoreDirectoryIdentity, CapturePaths::directoryIdentity(native + "/Core"));
    EXPECT_EQ(paths->bootstrapRecordingsDirectoryIdentity, CapturePaths::directoryIdentity(native + "/Recordings"));
    // Needed because two empty optionals would also compare equal above. The next check then shows
    // that the two identities are told apart.
    ASSERT_TRUE(paths->bootstrapCoreDirectoryIdentity.has_value());
    EXPECT_NE(paths->bootstrapCoreDirectoryIdentity, paths->bootstrapRecordingsDirectoryIdentity);
}

// Each case takes a good root and spoils one thing, so the refusal can only come from that thing.
// All of them must give the same error, whatever was wrong.
TEST_F(CapturePathsTest, AnUnsafeIsolationRootIsRefusedWithCode22) {
    struct Case {
        const char* name;
        // Receives the fixture because some cases change the disk and others the environment.
        std::function<void(CapturePathsTest&)> spoil;
    };
    // The marker's content is compared in full. The good one has 24 bytes; the cases below try 25
    // with a second line feed, 23 without any, and 24 with a different digit, which a check of the
    // length alone would let through.
    const std::string marker = "/.velmora-norvalis-e2e-root-v1";
    const std::vector<Case> cases{
        {"root at 0750", [](CapturePathsTest& t) { ASSERT_EQ(::chmod(t.root.c_str(), 0750), 0); }},
        {"vexil home at 0755",
         [](CapturePathsTest& t) { ASSERT_EQ(::chmod((t.root + "/vexil-home").c_str(), 0755), 0); }},
        {"native root missing", [](CapturePathsTest& t) { ASSERT_EQ(::rmdir((t.root + "/native").c_str()), 0); }},
        {"home is a file",
         [](CapturePathsTest& t) {
             ASSERT_EQ(::rmdir((t.root + "/home").c_str()), 0);
             // Given 0700, the mode a directory should have, so that the file type is the only
             // thing wrong.
             writeFile(t.root + "/home", "", 0700);
         }},
        {"root reached through a symbolic link",
         [](CapturePathsTest& t) {
             // The directory behind the link is the good root; what is refused is the way there,
             // as the environment now names the link.
             ASSERT_EQ(::symlink(t.root.c_str(), (t.base + "/link").c_str()), 0);
             t.environment = isolatedEnvironment(t.base + "/link");
         }},
        {"a symbolic link above the root",
         [](CapturePathsTest& t) {
             // Here the link is not the last component: base/link leads to base, so base/link/r is
             // the good root reached through a linked parent. Looking at the final component alone
             // would miss it.
             ASSERT_EQ(::symlink(t.base.c_str(), (t.base + "/link").c_str()), 0);
             t.environment = isolatedEnvironment(t.base + "/link/r");
         }},
        {"home is a symbolic link to a good directory",
         [](CapturePathsTest& t) {
             // The target has the right type and mode, so a check that followed the link would
             // find nothing wrong.
             makeDirectory(t.base + "/elsewhere");
             ASSERT_EQ(::rmdir((t.root + "/home").c_str()), 0);
             ASSERT_EQ(::symlink((t.base + "/elsewhere").c_str(), (t.root + "/home").c_str()), 0);
         }},
        {"marker with an extra byte",
         [marker](CapturePathsTest& t) { writeFile(t.root + marker, "velmora-norvalis-e2e-v1\n\n"); }},
        {"marker without its line feed",
         [marker](CapturePathsTest& t) { writeFile(t.root + marker, "velmora-norvalis-e2e-v1"); }},
        {"marker of the same length with other bytes",
         [marker](CapturePathsTest& t) { writeFile(t.root + marker, "velmora-norvalis-e2e-v2\n"); }},
        {"marker at 0644", [marker](CapturePathsTest& t) { ASSERT_EQ(::chmod((t.root + marker).c_str(), 0644), 0); }},
        {"marker missing", [marker](CapturePathsTest& t) { ASSERT_EQ(::unlink((t.root + marker).c_str()), 0); }},
        {"marker is a symbolic link to a good marker",
         [marker](CapturePathsTest& t) {
             // The target holds the right 24 bytes at 0600, which leaves the link itself as the
             // only reason for refusal.
             writeFile(t.base + "/marker", "velmora-norvalis-e2e-v1\n");
             ASSERT_EQ(::unlink((t.root + marker).c_str()), 0);
             ASSERT_EQ(::symlink((t.base + "/marker").c_str(), (t.root + marker).c_str()), 0);
         }},
        {"HOME missing", [](CapturePathsTest& t) { t.environment.erase("HOME"); }},
        {"CFFIXED_USER_HOME missing", [](CapturePathsTest& t) { t.environment.erase("CFFIXED_USER_HOME"); }},
        {"native root elsewhere",
         [](CapturePathsTest& t) {
             // The directory exists and is private, but it is not R/native. The native root must
             // be that exact path, not just some good directory below R.
             makeDirectory(t.root + "/other");
             t.environment["VELMORA_NORVALIS_E2E_NATIVE_ROOT"] = t.root + "/other";
         }},
        {"CFFIXED_USER_HOME not the home",
         [](CapturePathsTest& t) { t.environment["CFFIXED_USER_HOME"] = t.root + "/vexil-home"; }},
        {"a relative root", [](CapturePathsTest& t) { t.environment["VELMORA_NORVALIS_E2E_ROOT"] = "tmp/r"; }},
        {"a root with //", [](CapturePathsTest& t) { t.environment["VELMORA_NORVALIS_E2E_ROOT"] = "/" + t.root; }},
        {"a home with ..", [](CapturePathsTest& t) { t.environment["HOME"] = t.root + "/native/../home"; }},
        {"a home with .", [](CapturePathsTest& t) { t.environment["HOME"] = t.root + "/./home"; }},
        {"an unknown capture mode",
         [](CapturePathsTest& t) { t.environment["VELMORA_NORVALIS_E2E_CAPTURE_MODE"] = "deterministic-core-v2"; }},
        {"an unknown activity profile",
         [](CapturePathsTest& t) {
             // The mode has to be valid here, because the profile is looked at only in the
             // deterministic mode; without it the bad profile would be ignored and the case would
             // resolve.
             t.environment["VELMORA_NORVALIS_E2E_CAPTURE_MODE"] = "deterministic-core-v1";
             t.environment["VELMORA_NORVALIS_TEST_ACTIVITY_PROFILE"] = "fast-v2";
         }},
        {"an unknown audio scenario",
         [](CapturePathsTest& t) {
             // The scenario is read only with the deterministic mode and the fast profile, so both
             // are set to valid values to make the scenario the thing that fails.
             t.environment["VELMORA_NORVALIS_E2E_CAPTURE_MODE"] = "deterministic-core-v1";
             t.environment["VELMORA_NORVALIS_TEST_ACTIVITY_PROFILE"] = "fast-v1";
             t.environment["VELMORA_NORVALIS_TEST_AUDIO_SCENARIO"] = "tone-v1";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Removes what an earlier case may have planted, including the links and their targets.
        // remove_all deletes a link and not what it points to, and a leftover would make the next
        // symlink or mkdir fail.
        std::filesystem::remove_all(base + "/r", ignored);
        std::filesystem::remove_all(base + "/link", ignored);
        std::filesystem::remove_all(base + "/elsewhere", ignored);
        std::filesystem::remove_all(base + "/marker", ignored);
        makeIsolationRoot(root);
        // Many cases edit the environment, so it is built again for each one and no change carries
        // over.
        environment = isolatedEnvironment(root);
        c.spoil(*this);
        auto paths = resolve();
        // Must be an ASSERT: std::get on a success or on the other alternative would not give an
        // isolation error to look at.
        ASSERT_TRUE(isIsolationError(paths));
        const auto& error = std::get<app::capture_state::CaptureIsolationError>(paths.error());
        EXPECT_EQ(error.code, 22);
        EXPECT_EQ(error.domain, "VelmoraNorvalisCapture");
        EXPECT_EQ(error.localizedDescription, "E2E isolation root is unsafe");
        // The normal layout is never a fallback.
        EXPECT_FALSE(std::filesystem::exists(*folders.data));
    }
}

// Wrong owner with right modes and content: each of the four directories in turn, then the marker,
// belongs to another user.
TEST_F(CapturePathsTest, AnIsolationRootOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    for (const char* directory : {"", "/native", "/home", "/vexil-home"}) {
        SCOPED_TRACE(std::string("owned by uid 65534: R") + directory);
        std::error_code ignored;
        // The root is rebuilt in each round, so only one directory at a time has the foreign
        // owner.
        std::filesystem::remove_all(root, ignored);
        makeIsolationRoot(root);
        // The empty name hands over R itself. lchown acts on the named entry without following a
        // link.
        ASSERT_EQ(::lchown((root + directory).c_str(), otherUser, otherUser), 0) << std::strerror(errno);
        EXPECT_TRUE(isIsolationError(resolve()));
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    makeIsolationRoot(root);
    ASSERT_EQ(::lchown((root + "/.velmora-norvalis-e2e-root-v1").c_str(), otherUser, otherUser), 0);
    EXPECT_TRUE(isIsolationError(resolve())) << "a marker of another user";
}

// Isolation takes both the development bundle and a switch of exactly "1". If either is off, the
// run is not refused but uses the normal layout, even though a good isolation root stands ready.
TEST_F(CapturePathsTest, WithoutTheDevelopmentBundleAndTheExactSwitchTheNormalLayoutIsUsed) {
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::optional<std::string> isolated;
        std::string folder;
    };
    const std::vector<Case> cases{
        {"development bundle, switch \"true\"", devBundle, "true", "velmora-norvalis"},
        {"development bundle, switch \"1 \"", devBundle, "1 ", "velmora-norvalis"},
        {"development bundle, no switch", devBundle, std::nullopt, "velmora-norvalis"},
        {"release bundle, switch \"1\"", releaseBundle, "1", "velmora-norvalis"},
        {"no bundle identifier, switch \"1\"", std::nullopt, "1", "velmora-norvalis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment = isolatedEnvironment(root);
        // Valid test settings are planted as well. The live mode and the production profile
        // expected below show that they have no effect outside isolation.
        environment["VELMORA_NORVALIS_E2E_CAPTURE_MODE"] = "deterministic-core-v1";
        environment["VELMORA_NORVALIS_TEST_ACTIVITY_PROFILE"] = "fast-v1";
        // Erased first and set only if the case has a value, so std::nullopt means an absent
        // variable and not an empty one.
        environment.erase("VELMORA_NORVALIS_E2E_ISOLATED");
        if (c.isolated) environment["VELMORA_NORVALIS_E2E_ISOLATED"] = *c.isolated;
        auto paths = resolve(c.bundle);
        ASSERT_TRUE(paths.has_value());
        const std::string support = *folders.data + "/" + c.folder;
        EXPECT_EQ(paths->appSupportRoot, support);
        EXPECT_EQ(paths->coreDatabaseURL, support + "/Core/runtime-v3.sqlite3");
        EXPECT_EQ(paths->logURL, support + "/Logs/velmora-norvalis.log");
        EXPECT_EQ(modeOf(support + "/Logs"), 0700u);
        EXPECT_FALSE(paths->isE2EIsolated);
        EXPECT_EQ(paths->runtimeMode, app::capture_state::CaptureRuntimeMode::live);
        EXPECT_EQ(paths->activityProfile, app::capture_state::CaptureActivityProfile::production);
        EXPECT_EQ(paths->deterministicAudioScenario, app::capture_state::CaptureDeterministicAudioScenario::frozenTone);
        EXPECT_FALSE(paths->isolatedAudioKey.has_value());
        // The recorded identity has to follow the layout in use, here the Recordings directory in
        // the data folder.
        EXPECT_EQ(paths->bootstrapRecordingsDirectoryIdentity,
                  CapturePaths::directoryIdentity(support + "/Recordings"));
        // Nothing was made under the isolation root.
        EXPECT_FALSE(std::filesystem::exists(root + "/native/Core"));
    }
}

// The configured name is used as it stands, outer spaces included. Only a blank, absent or
// non-text entry falls back to a display name, and that one depends on the bundle identifier.
TEST_F(CapturePathsTest, TheSupportFolderIsNamedByTheInformationDictionary) {
    struct Case {
        const char* name;
        app::support::InformationDictionary dictionary;
        std::optional<std::string> bundle;
        std::string folder;
    };
    const std::vector<Case> cases{
        {"spaces are kept",
         {{"VelmoraNorvalisApplicationSupportDirectoryName", "  Spaced Name  "}},
         releaseBundle,
         "  Spaced Name  "},
        {"blanks give the display name",
         {{"VelmoraNorvalisApplicationSupportDirectoryName", " \t\n "}},
         releaseBundle,
         "Velmora Norvalis"},
        {"blanks in the development build",
         {{"VelmoraNorvalisApplicationSupportDirectoryName", ""}},
         devBundle,
         "Velmora Norvalis (Dev)"},
        {"not a text", {{"VelmoraNorvalisApplicationSupportDirectoryName", 7}}, releaseBundle, "Velmora Norvalis"},
        {"absent", app::support::InformationDictionary::object(), std::nullopt, "Velmora Norvalis"},
    };
    // Without this the default environment would switch on isolation in the case with the
    // development bundle, and the dictionary would not be used for the folder.
    environment.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dictionary = c.dictionary;
        auto paths = resolve(c.bundle);
        ASSERT_TRUE(paths.has_value());
        EXPECT_EQ(paths->appSupportRoot, *folders.data + "/" + c.folder);
        EXPECT_EQ(modeOf(paths->appSupportRoot), 0700u);
    }
}

// The three settings depend on each other: the profile counts only in the deterministic mode, and
// the scenario only with the fast profile. A setting that does not count is not checked either,
// which is why "bogus" passes in the last two cases.
TEST_F(CapturePathsTest, TheCaptureModeChoosesProfileAndScenario) {
    using Mode = app::capture_state::CaptureRuntimeMode;
    using Profile = app::capture_state::CaptureActivityProfile;
    using Scenario = app::capture_state::CaptureDeterministicAudioScenario;
    struct Case {
        const char* name;
        std::optional<std::string> mode;
        std::optional<std::string> profile;
        std::optional<std::string> scenario;
        Mode expectedMode;
        Profile expectedProfile;
        Scenario expectedScenario;
    };
    // The default scenario differs by profile. Production gives frozenTone even when
    // "no-speech-v1" is asked for, while the fast profile without a scenario gives silence. An
    // empty variable acts like an absent one for both the mode and the profile.
    const std::vector<Case> cases{
        {"deterministic, no profile", "deterministic-core-v1", std::nullopt, "no-speech-v1",
         Mode::isolatedDeterministicCore, Profile::production, Scenario::frozenTone},
        {"deterministic, empty profile", "deterministic-core-v1", "", std::nullopt, Mode::isolatedDeterministicCore,
         Profile::production, Scenario::frozenTone},
        {"deterministic, fast, no scenario", "deterministic-core-v1", "fast-v1", std::nullopt,
         Mode::isolatedDeterministicCore, Profile::fastV1, Scenario::silence},
        {"deterministic, fast, silence", "deterministic-core-v1", "fast-v1", "silence-v1",
         Mode::isolatedDeterministicCore, Profile::fastV1, Scenario::silence},
        {"deterministic, fast, no speech", "deterministic-core-v1", "fast-v1", "no-speech-v1",
         Mode::isolatedDeterministicCore, Profile::fastV1, Scenario::noSpeech},
        {"no mode, fast profile ignored", std::nullopt, "fast-v1", "bogus", Mode::live, Profile::production,
         Scenario::frozenTone},
        {"empty mode, bad profile ignored", "", "bogus", std::nullopt, Mode::live, Profile::production,
         Scenario::frozenTone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts without the three settings, so those the case leaves at std::nullopt are really
        // unset.
        environment = isolatedEnvironment(root);
        if (c.mode) environment["VELMORA_NORVALIS_E2E_CAPTURE_MODE"] = *c.mode;
        if (c.profile) environment["VELMORA_NORVALIS_TEST_ACTIVITY_PROFILE"] = *c.profile;
        if (c.scenario) environment["VELMORA_NORVALIS_TEST_AUDIO_SCENARIO"] = *c.scenario;
        auto paths = resolve();
        ASSERT_TRUE(paths.has_value());
        EXPECT_EQ(paths->runtimeMode, c.expectedMode);
        EXPECT_EQ(paths->activityProfile, c.expectedProfile);
        EXPECT_EQ(paths->deterministicAudioScenario, c.expectedScenario);
        // The key goes with the deterministic mode alone. The cases share one root, so the last
        // two also show that a key file left by an earlier case is not picked up in live mode.
        EXPECT_EQ(paths->isolatedAudioKey.has_value(), c.expectedMode == Mode::isolatedDeterministicCore);
    }
}

TEST_F(CapturePathsTest, TheDeterministicModeKeepsOneRandomKeyPerRoot) {
    environment["VELMORA_NORVALIS_E2E_CAPTURE_MODE"] = "deterministic-core-v1";
    auto first = resolve();
    // The same root a second time: the key made by the first call must be found again and not
    // replaced.
    auto second = resolve();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(first->isolatedAudioKey.has_value());
    ASSERT_TRUE(second->isolatedAudioKey.has_value());
    EXPECT_EQ(first->isolatedAudioKey, second->isolatedAudioKey);
    const std::string keyFile = root + "/.velmora-norvalis-e2e-audio-key-v1";
    // The key file has the same private mode as the marker.
    EXPECT_EQ(modeOf(keyFile), 0600u);
    const auto& bytes = first->isolatedAudioKey->bytes();
    // The file holds the raw key bytes, with no encoding or line end around them.
    EXPECT_EQ(readFile(keyFile), std::string(bytes.begin(), bytes.end()));
    // Not one repeated byte: a real random key.
    EXPECT_NE(std::set<std::uint8_t>(bytes.begin(), bytes.end()).size(), 1u);

    // A second root beside the first one must get a key of its own. Equal keys would mean that the
    // key came from something other than the root's own file.
    const std::string otherRoot = base + "/r2";
    makeIsolationRoot(otherRoot);
    environment = isolatedEnvironment(otherRoot);
    environment["VELMORA_NORVALIS_E2E_CAPTURE_MODE"] = "deterministic-core-v1";
    auto other = resolve();
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->isolatedAudioKey.has_value());
    EXPECT_NE(other->isolatedAudioKey, first->isolatedAudioKey);
}

// A key file that is already there is used only if it is a regular file with the right mode and
// length. Anything else ends in the isolation error, and no new key is put in its place.
TEST_F(CapturePathsTest, AKeyFileThatCannotBeTrustedIsRefused) {
    const std::string keyFile = root + "/.velmora-norvalis-e2e-audio-key-v1";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases{
        {"a symbolic link to a good key",
         [&] {
             // Length and mode are those of a good key, as the 31 and 33 byte cases around this
             // length show by being refused. Only the link is wrong.
             writeFile(base + "/key", std::string(32, 'k'));
             ASSERT_EQ(::symlink((base + "/key").c_str(), keyFile.c_str()), 0);
         }},
        {"a dangling symbolic link", [&] { ASSERT_EQ(::symlink((base + "/nowhere").c_str(), keyFile.c_str()), 0); }},
        {"a key at 0644", [&] { writeFile(keyFile, std::string(32, 'k'), 0644); }},
        {"a short key", [&] { writeFile(keyFile, std::string(31, 'k')); }},
        {"a long key", [&] { writeFile(keyFile, std::string(33, 'k')); }},
        {"a directory", [&] { makeDirectory(keyFile); }},
    };
    environment["VELMORA_NORVALIS_E2E_CAPTURE_MODE"] = "deterministic-core-v1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Takes away the link, file or directory of the previous case. A link is removed without
        // touching its target, hence the separate removal of base/key.
        std::filesystem::remove_all(keyFile, ignored);
        std::filesystem::remove_all(base + "/key", ignored);
        c.plant();
        EXPECT_TRUE(isIsolationError(resolve()));
        // Opening the dangling link with permission to create would make this file, so its absence
        // shows that the link was not followed for writing either.
        EXPECT_FALSE(std::filesystem::exists(base + "/nowhere")) << "a link was followed";
    }
}

TEST_F(CapturePathsTest, APrivateDirectoryThatCannotBeMadeEndsTheResolution) {
    // With no switch set and the release bundle, the normal layout in the data folder is resolved.
    environment.clear();
    // A file where the core's directory belongs: the directories before it
    // are made, the ones after it are not.
    const std::string support = *folders.data + "/velmora-norvalis";
    ASSERT_TRUE(std::filesystem::create_directories(support));
    // A regular file takes the place of the Core directory, so creating that directory has to fail
    // in the middle of the sequence.
    writeFile(support + "/Core", "");
    auto paths = resolve(releaseBundle);
    ASSERT_FALSE(paths.has_value());
    // A failing file operation is reported as a PlatformError with the path concerned, not as the
    // isolation error.
    ASSERT_TRUE(std::holds_alternative<app::support::PlatformError>(paths.error()));
    EXPECT_EQ(std::get<app::support::PlatformError>(paths.error()).filePath, support + "/Core");
    // These two checks fix the order of creation: NativeCaptureScratch comes before Core and
    // remains, while LocalNorvalisControl comes after it and is not reached.
    EXPECT_TRUE(std::filesystem::is_directory(support + "/NativeCaptureScratch"));
    EXPECT_FALSE(std::filesystem::exists(support + "/LocalNorvalisControl"));

    // Stands for a user without a data folder. Resolution then reports ENOENT and does not choose
    // another place.
    folders.data.reset();
    auto noData = resolve(releaseBundle);
    ASSERT_FALSE(noData.has_value());
    ASSERT_TRUE(std::holds_alternative<app::support::PlatformError>(noData.error()));
    EXPECT_EQ(std::get<app::support::PlatformError>(noData.error()).code, ENOENT);
}

// The data folder is walked before anything is made in it: one that others
// may change is refused with its path, and nothing of the layout is made.
TEST_F(CapturePathsTest, TheDataFolderIsCheckedBeforeAnythingIsMadeInIt) {
    environment.clear();
    struct Case {
        const char* name;
        // Takes the path instead of the fixture, as these cases change only the data folder.
        std::function<void(const std::string& data)> arrange;
        const char* reason;  // nullptr: the layout resolves
    };
    const std::vector<Case> cases = {
        {"missing: made on the way", [](const std::string&) {}, nullptr},
        {"writable by others", [](const std::string& data) { makeDirectory(data, 0777); }, "mode"},
        {"another user's",
         [](const std::string& data) {
             // Made with the default 0700, so the owner is the only thing wrong and the expected
             // reason is "owner" and not "mode".
             makeDirectory(data);
             ASSERT_EQ(::chown(data.c_str(), otherUser, otherUser), 0);
         },
         "owner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over this one case without root, whereas GTEST_SKIP would give up the whole test.
        if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
        std::error_code ignored;
        // The first case leaves a complete layout behind. It has to go, or makeDirectory would
        // fail in the next case because the path exists.
        std::filesystem::remove_all(*folders.data, ignored);
        c.arrange(*folders.data);
        auto paths = resolve(releaseBundle);
        if (c.reason == nullptr) {
            EXPECT_TRUE(paths.has_value());
            continue;
        }
        ASSERT_FALSE(paths.has_value());
        ASSERT_TRUE(std::holds_alternative<app::support::PlatformError>(paths.error()));
        const auto& error = std::get<app::support::PlatformError>(paths.error());
        // The path named is the data folder itself, not the support folder that was to be made in
        // it, so the report points at the directory whose mode or owner has to change.
        EXPECT_EQ(error.filePath, *folders.data);
        EXPECT_EQ(error.reasonEntry, std::optional<std::string>(c.reason));
        EXPECT_FALSE(std::filesystem::exists(*folders.data + "/velmora-norvalis"));
    }
}

// An identity is the device and inode pair of a directory, so two paths to the same directory give
// equal identities, and a file or a missing path gives none.
TEST_F(CapturePathsTest, ADirectoryIdentityIsThatOfARealDirectory) {
    writeFile(base + "/file", "x");
    ASSERT_EQ(::symlink(root.c_str(), (base + "/link").c_str()), 0);
    struct stat status {};
    ASSERT_EQ(::stat(root.c_str(), &status), 0);
    // Built from a separate stat call with the same casts to fixed-width types, so the expected
    // value does not come from the function under test.
    const CapturePaths::BootstrapDirectoryIdentity rootIdentity{static_cast<std::int64_t>(status.st_dev),
                                                                static_cast<std::uint64_t>(status.st_ino)};
    EXPECT_EQ(CapturePaths::directoryIdentity(root), rootIdentity);
    // Following links is right for a plain identity; the refusal of links in an isolation root is
    // tested separately above.
    EXPECT_EQ(CapturePaths::directoryIdentity(base + "/link"), rootIdentity) << "links are followed";
    EXPECT_EQ(CapturePaths::directoryIdentity(base + "/file"), std::nullopt);
    EXPECT_EQ(CapturePaths::directoryIdentity(base + "/missing"), std::nullopt);
    EXPECT_EQ(CapturePaths::directoryIdentity("tmp"), std::nullopt);
}

TEST(CaptureAppInformationTest, BrandingAndVersionComeFromTheBundle) {
    EXPECT_EQ(
        app::capture_state::currentAppBranding(std::string(devBundle)),
        (app::capture_state::CaptureAppBranding{"Velmora Norvalis (Dev)", "velmora-norvalis-dev", "Norvalis (Dev)"}));
    EXPECT_EQ(app::capture_state::currentAppBranding(std::string(releaseBundle)),
              (app::capture_state::CaptureAppBranding{"Velmora Norvalis", "velmora-norvalis", "Norvalis"}));
    // Without an identifier the release branding applies, not the development one.
    EXPECT_EQ(app::capture_state::currentAppBranding(std::nullopt).slug, "velmora-norvalis");

    struct Case {
        const char* name;
        app::support::InformationDictionary dictionary;
        std::string version;
    };
    // "1.0.0-" has 6 characters, so 59 more give 65, one above the limit. Cutting it to 64 leaves
    // a well-formed pre-release, so the two cases differ only in length.
    const std::string long65 = "1.0.0-" + std::string(59, 'a');
    // VelmoraNorvalisVersion is tried first, then CFBundleShortVersionString, and "unknown" is the
    // last resort. A value of the wrong type or form counts as missing: "1.2" lacks a part and
    // "v1.2.3" has a prefix. Unlike the support folder's name, a version loses its outer
    // whitespace.
    const std::vector<Case> cases{
        {"pre-release and build",
         {{"VelmoraNorvalisVersion", " 1.2.3-beta.1+exp.sha.5114f85\n"}},
         "1.2.3-beta.1+exp.sha.5114f85"},
        {"leading zero falls back",
         {{"VelmoraNorvalisVersion", "01.2.3"}, {"CFBundleShortVersionString", "0.5.0-alpha.27"}},
         "0.5.0-alpha.27"},
        {"65 characters fall back",
         {{"VelmoraNorvalisVersion", long65}, {"CFBundleShortVersionString", "2.0.0"}},
         "2.0.0"},
        {"64 characters pass", {{"VelmoraNorvalisVersion", long65.substr(0, 64)}}, long65.substr(0, 64)},
        {"not a text falls back", {{"VelmoraNorvalisVersion", 3}, {"CFBundleShortVersionString", "3.0.0"}}, "3.0.0"},
        {"neither is a version",
         {{"VelmoraNorvalisVersion", "1.2"}, {"CFBundleShortVersionString", "v1.2.3"}},
         "unknown"},
        {"no dictionary", app::support::InformationDictionary(), "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::capture_state::currentAppVersion(c.dictionary), c.version);
    }
}

}  // namespace
