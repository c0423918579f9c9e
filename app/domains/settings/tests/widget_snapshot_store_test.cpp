// The widget snapshot store on real files in a private temporary root, with
// the real settings generation fence and the real account-scope cache (fed by
// the real hosted-account authority, as the credential service would).
#include "norvalis/app/settings/widget_snapshot_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "settings_test_root.hpp"

namespace norvalis::app::settings {
namespace {

using norvalis::app::settings::settings_test::modeOf;
using norvalis::app::settings::settings_test::readFile;
using norvalis::app::settings::settings_test::TemporaryRoot;
using norvalis::app::settings::settings_test::writeFile;
using Store = VelmoraNorvalisWidgetSnapshotStore;
using State = VelmoraNorvalisWidgetSnapshotState;
using Stage = observability::CrashReportVelmoraNorvalisWidgetFailureStage;
using Category = observability::CrashReportVelmoraNorvalisWidgetFailureCategory;
using SnapshotError = VelmoraNorvalisWidgetSnapshotError;
using Fence = VelmoraNorvalisSettingsGenerationFence;
using Cache = core_bridge::VelmoraNorvalisPrewarmedAuthScope;

// Not a snapshot document, so a finished write always changes these bytes, and reading them back
// shows that the destination was left alone.
constexpr const char* oldBytes = R"({"old":true})";

// The action arrives by value, so the coroutine frame shares ownership of it until the coroutine
// ends. An empty function is skipped, since calling one would throw.
runtime::Async<void> runInHook(std::shared_ptr<std::function<void()>> action) {
    if (*action) (*action)();
    co_return;
}

account_contract::VelmoraAuthScopeFingerprint scopeOf(char digit) {
    return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue("v1:" + std::string(64, digit));
}

// Member order matters: the file path is built from the directory, that from the root, and the
// store takes the runtime, path, fence and hook action as it is constructed. Destruction runs the
// other way, so the rig lets go of the store before the runtime and the temporary root. The
// support directory is not created here; tests either place it or leave that to the store.
struct StoreRig {
    runtime::Runtime runtime;
    TemporaryRoot root;
    std::string directory = root / "support";
    std::string file = directory + "/widget-snapshot-v1.json";
    // Starts at generation 0, which is why writes that pass 0 count as current until something
    // calls advance.
    std::shared_ptr<Fence> fence = std::make_shared<Fence>();
    // What the hook runs, when set.
    std::shared_ptr<std::function<void()>> hookAction = std::make_shared<std::function<void()>>();
    // The hook holds the shared pointer and looks inside it only when it runs, so a test can set
    // *hookAction after the store exists, up to the moment of the write.
    std::shared_ptr<Store> store = std::make_shared<Store>(runtime.actors(), file, fence,
                                                           support::norvalis_private_filesystem::defaultFileManager(),
                                                           [action = hookAction] { return runInHook(action); });

    // Writes a ready document with no rows and waits for the outcome, which has three forms: false
    // means the file was replaced, true means the document was no longer current and was dropped,
    // and an error names the stage and category of a refusal. With no scope there is no account
    // check and only the generation counts.
    VelmoraNorvalisWidgetSnapshotWriteResult writeFull(
        std::string epoch, std::uint64_t generation, std::shared_ptr<VelmoraNorvalisWidgetPublicationScope> scope = {},
        std::optional<std::string> binding = std::nullopt) {
        return testing::blockOn(runtime.actors(), store->write(std::move(epoch), State::ready, {}, {}, std::nullopt,
                                                               generation, std::move(scope), std::move(binding)));
    }
    VelmoraNorvalisWidgetSnapshotWriteResult writeState(std::string epoch, State state, std::uint64_t generation) {
        return testing::blockOn(runtime.actors(), store->writeState(std::move(epoch), state, generation));
    }
    // A failed ASSERT ends only this function, not the test that called it. The directory gets
    // 0700, the mode the store itself uses when it creates one.
    void placeOld() {
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        writeFile(file, oldBytes);
    }
    // The leading dot in the prefix keeps widget-snapshot-v1.json out of the list. If the
    // directory cannot be opened the iterator starts at its end, so a missing directory gives an
    // empty list.
    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(".widget-snapshot-")) names.push_back(name);
        }
        return names;
    }
};

TEST(WidgetSnapshotStore, WritesTheExactDocumentPrivately) {
    StoreRig rig;
    calendar_contract::CalendarEvent event;
    event.id = "evt-1";
    event.summary = "  Stand\tup\n";
    event.startTimeMs = 1777885200000;
    event.startTimeISO = "2026-05-04T09:00:00Z";
    event.endTimeISO = "2026-05-04T09:15:00Z";
    const auto written = testing::blockOn(
        rig.runtime.actors(),
        rig.store->write("s1", State::ready, VelmoraNorvalisWidgetSnapshotDocument::makeRows({event}),
                         {{"n1", "a/b", "2026-05-04T08:00:00Z", std::nullopt, "ready"}},
                         VelmoraNorvalisWidgetRecentRecording{"r1", std::nullopt, "h1", "uploaded"}, 0));
    EXPECT_EQ(written, VelmoraNorvalisWidgetSnapshotWriteResult(false));
    const auto bytes = readFile(rig.file);
    ASSERT_TRUE(bytes);
    // A pattern is needed because generatedAt is filled in by the store at write time; the rest is
    // matched literally. The doubled backslash in the title stands for the single one of the
    // escaped slash.
    EXPECT_TRUE(std::regex_match(
        *bytes,
        std::regex(
            R"(\{"generatedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",)"
            R"("notes":\[\{"id":"n1","startTime":"2026-05-04T08:00:00Z","status":"ready","title":"a\\/b"\}\],)"
            R"("recentRecording":\{"hostedNoteId":"h1","id":"r1","sourceMeetingId":null,"status":"uploaded"\},)"
            R"("schemaVersion":1,"sessionEpoch":"s1","state":"ready","upcoming":\[\{"endTime":"2026-05-04T09:15:00Z",)"
            R"("id":"upcoming-f78399f42b316938d90c9921bad8511d7c365cec4174a34a5b85d696d16b3011",)"
            R"("startTime":"2026-05-04T09:00:00Z","title":"Stand up"\}\]\})")))
        << *bytes;
    EXPECT_EQ(modeOf(rig.file), 0600);
    EXPECT_EQ(modeOf(rig.directory), 0700);
    struct stat status {};
    ASSERT_EQ(::lstat(rig.file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, ::getuid());
    EXPECT_TRUE(rig.temporaryFiles().empty());

    // A state write replaces the document instead of merging into it: the rows, the recording and
    // the time from the first write are all gone.
    EXPECT_EQ(rig.writeState("s1", State::loading, 0), VelmoraNorvalisWidgetSnapshotWriteResult(false));
    EXPECT_EQ(readFile(rig.file),
              R"({"notes":[],"schemaVersion":1,"sessionEpoch":"s1","state":"loading","upcoming":[]})");
    EXPECT_EQ(modeOf(rig.file), 0600);
}

TEST(WidgetSnapshotStore, KeepsTheFirstHundredAndTwoHundredRowsInTheOrderGiven) {
    StoreRig rig;
    std::vector<VelmoraNorvalisWidgetUpcomingRow> upcoming;
    // The rows reach the store in descending order, and it neither sorts them nor checks their
    // times; even "s" and "e" pass. Cutting after 100 leaves u149 down to u50, as 149 - 99 = 50.
    for (int i = 149; i >= 0; --i) upcoming.push_back({"u" + std::to_string(i), "t", "s", "e"});
    std::vector<VelmoraNorvalisWidgetNoteRow> notes;
    for (int i = 0; i < 250; ++i) notes.push_back({"n" + std::to_string(i), "t", "s", std::nullopt, "ready"});
    ASSERT_EQ(
        testing::blockOn(rig.runtime.actors(), rig.store->write("s1", State::ready, upcoming, notes, std::nullopt, 0)),
        VelmoraNorvalisWidgetSnapshotWriteResult(false));
    const auto document = VelmoraNorvalisWidgetSnapshotDocument::decode(*readFile(rig.file));
    ASSERT_TRUE(document);
    ASSERT_EQ(document->upcoming.size(), 100u);
    EXPECT_EQ(document->upcoming.front().id, "u149");
    EXPECT_EQ(document->upcoming.back().id, "u50");
    ASSERT_EQ(document->notes.size(), 200u);
    EXPECT_EQ(document->notes.back().id, "n199");
}

TEST(WidgetSnapshotStore, ADocumentNoLongerCurrentIsDroppedAndTheOldFileStays) {
    struct Case {
        const char* name;
        // Runs in the hook (full writes only).
        void (*inHook)(StoreRig&);
        bool stateOnly;
        std::uint64_t expectedGeneration;
    };
    // The fence stands at 0 to begin with. The first case matches at the call and falls behind
    // while the hook runs, so the generation has to be compared after the hook. The other two pass
    // 7, a number ahead of the fence, so a mismatch in either direction drops the document.
    const Case cases[] = {
        {"advanced inside the hook", [](StoreRig& rig) { rig.fence->advance(); }, false, 0},
        {"advanced before the write", nullptr, false, 7},
        {"state-only write of an older generation", nullptr, true, 7},
    };
    for (const auto& c : cases) {
        StoreRig rig;
        rig.placeOld();
        if (c.inHook) *rig.hookAction = [&rig, f = c.inHook] { f(rig); };
        const auto result = c.stateOnly ? rig.writeState("s1", State::empty, c.expectedGeneration)
                                        : rig.writeFull("s1", c.expectedGeneration);
        EXPECT_EQ(result, VelmoraNorvalisWidgetSnapshotWriteResult(true)) << c.name;
        EXPECT_EQ(readFile(rig.file), oldBytes) << c.name;
        EXPECT_TRUE(rig.temporaryFiles().empty()) << c.name;
    }
}

// The real cache, open for one signed-in scope with the store's fence bound.
struct ScopeRig {
    // The cache is built from authority and a clock that reads uptime, so both must stay declared
    // above it. The clock captures this, so the cache may ask for the time only while the rig
    // lives.
    explicit ScopeRig(runtime::Runtime& runtime)
        : cache(Cache::create(
              authority, nullptr, [this] { return uptime.load(); },
              runtime.serialQueue("control-account-snapshot", runtime::SerialQueue::Kind::blocking))) {}

    std::shared_ptr<accounts::HostedAccountAuthority> authority = std::make_shared<accounts::HostedAccountAuthority>();
    std::atomic<std::uint64_t> uptime{1000};
    std::shared_ptr<Cache> cache;

    // Takes the cache to a current projection, in an order that counts: the fence is bound before
    // the account is seen, synchronizing picks up the signed-in identity, revalidation completes
    // with the same fingerprint, and then the managed projection is applied. A failed ASSERT
    // returns from this function alone, so the caller checks for a marker itself.
    void openFor(runtime::Runtime& runtime, const std::shared_ptr<Fence>& fence, char digit) {
        cache->bindWidgetPublicationFence(fence);
        authority->observeSignedIn(accounts::HostedAccountIdentity{"account", "subject", scopeOf(digit)}, 1);
        ASSERT_TRUE(testing::blockOn(runtime.actors(), cache->synchronizeHostedAccount()).has_value());
        const auto g = cache->withLock([](Cache::Locked& locked) { return locked.beginRevalidation(false); });
        ASSERT_TRUE(cache->completeRevalidation(
            accounts::HostedAccountScopeProbeResult{
                accounts::HostedAccountScopeProbeResult::fingerprint{scopeOf(digit)}},
            g));
        ASSERT_TRUE(cache->applyManagedProjection(cache->currentEpoch(), scopeOf(digit), false));
    }
};

// Passing a scope makes the binding compulsory: leaving it out counts as not current, just like a
// wrong one. Called with no scope at all, as at the end, the store does not ask for a binding.
TEST(WidgetSnapshotStore, AFullWritePublishesOnlyUnderTheCurrentAccountBinding) {
    struct Case {
        const char* name;
        bool staleBinding;
        bool noBinding;
        bool changeScopeInHook;
        bool superseded;
    };
    const Case cases[] = {
        {"current binding", false, false, false, false},
        {"binding of another projection", true, false, false, true},
        {"no binding given", false, true, false, true},
        {"account scope moved before the rename", false, false, true, true},
    };
    for (const auto& c : cases) {
        StoreRig rig;
        rig.placeOld();
        ScopeRig scope(rig.runtime);
        scope.openFor(rig.runtime, rig.fence, 'a');
        auto binding = scope.cache->currentProjectionMarker();
        ASSERT_TRUE(binding) << c.name;
        // This marker is made from the cache's own namespace and is still refused, so a matching
        // namespace is not enough.
        if (c.staleBinding) binding = scope.cache->projectionNamespace() + ".0";
        if (c.noBinding) binding.reset();
        // A scope change in the hook moves both the fence and the binding.
        if (c.changeScopeInHook) *rig.hookAction = [cache = scope.cache] { cache->advanceManagedEpoch(); };
        // Read after openFor, which works with the same fence, so the number is the one in force
        // when the write starts.
        const auto generation = rig.fence->current();
        // In the last case generation and binding are both right when the call is made and wrong
        // once the hook has run, so checks made only up front would publish a document for the
        // earlier account scope.
        const auto result = rig.writeFull("s1", generation, scope.cache, binding);
        EXPECT_EQ(result, VelmoraNorvalisWidgetSnapshotWriteResult(c.superseded)) << c.name;
        if (c.superseded) {
            EXPECT_EQ(readFile(rig.file), oldBytes) << c.name;
        } else {
            EXPECT_NE(readFile(rig.file), oldBytes) << c.name;
        }
        EXPECT_TRUE(rig.temporaryFiles().empty()) << c.name;
    }

    // Without a cache a matching generation is all it takes.
    StoreRig rig;
    rig.placeOld();
    EXPECT_EQ(rig.writeFull("s1", rig.fence->current()), VelmoraNorvalisWidgetSnapshotWriteResult(false));
    EXPECT_NE(readFile(rig.file), oldBytes);
}

TEST(WidgetSnapshotStore, RefusalsLeaveEverythingAsItWas) {
    struct Case {
        const char* name;
        std::string epoch;
        void (*prepare)(StoreRig&);
        SnapshotError expected;
    };
    const auto unsafeDestination = SnapshotError{Stage::validateDestination, Category::unsafeStore};
    const auto invalid = SnapshotError{Stage::serialization, Category::invalidData};
    // The epoch cases need no setup and fail at serialization. In the others the epoch is fine and
    // one thing on disk is wrong; where the directory exists it is 0700, so the file alone causes
    // the refusal. The link case points at a private file, so it is refused for being a link.
    const Case cases[] = {
        {"empty epoch", "", nullptr, invalid},
        {"129-byte epoch", std::string(129, 'e'), nullptr, invalid},
        {"epoch with a space", "a b", nullptr, invalid},
        {"epoch with a non-ASCII letter", "caf\xC3\xA9", nullptr, invalid},
        {"destination is a link to a private file", "s1",
         [](StoreRig& rig) {
             ASSERT_EQ(::mkdir(rig.directory.c_str(), 0700), 0);
             writeFile(rig.root / "target", oldBytes);
             ASSERT_EQ(::symlink((rig.root / "target").c_str(), rig.file.c_str()), 0);
         },
         unsafeDestination},
        {"destination readable by others", "s1",
         [](StoreRig& rig) {
             ASSERT_EQ(::mkdir(rig.directory.c_str(), 0700), 0);
             writeFile(rig.file, oldBytes, 0644);
         },
         unsafeDestination},
        {"destination is a directory", "s1",
         [](StoreRig& rig) {
             ASSERT_EQ(::mkdir(rig.directory.c_str(), 0700), 0);
             ASSERT_EQ(::mkdir(rig.file.c_str(), 0700), 0);
         },
         unsafeDestination},
        {"a file stands where the directory belongs", "s1", [](StoreRig& rig) { writeFile(rig.directory, oldBytes); },
         SnapshotError{Stage::prepareDirectory, Category::unsafeStore}},
    };
    for (const auto& c : cases) {
        StoreRig rig;
        if (c.prepare) c.prepare(rig);
        const int modeBefore = modeOf(rig.file);
        // is_regular_file follows links, so in the link case this reads the target and shows that
        // it too was left alone. A directory or a missing path gives nullopt.
        auto contentIfFile = [&rig] {
            return std::filesystem::is_regular_file(rig.file) ? readFile(rig.file) : std::nullopt;
        };
        const auto bytesBefore = contentIfFile();
        std::string linkBefore;
        if (std::filesystem::is_symlink(rig.file)) linkBefore = std::filesystem::read_symlink(rig.file).string();
        bool hookRan = false;
        *rig.hookAction = [&hookRan] { hookRan = true; };

        EXPECT_EQ(rig.writeFull(c.epoch, 0), VelmoraNorvalisWidgetSnapshotWriteResult(std::unexpect, c.expected))
            << c.name;
        // Runs on the same rig after the full write, so it also shows that the first refusal
        // changed nothing that would let a second attempt through.
        EXPECT_EQ(rig.writeState(c.epoch, State::error, 0),
                  VelmoraNorvalisWidgetSnapshotWriteResult(std::unexpect, c.expected))
            << c.name;
        EXPECT_FALSE(hookRan) << c.name;
        // No setup means a bad epoch, and that has to be found before the store makes its
        // directory.
        if (!c.prepare) {
            EXPECT_FALSE(std::filesystem::exists(rig.directory)) << c.name;
        }
        EXPECT_EQ(modeOf(rig.file), modeBefore) << c.name;
        EXPECT_EQ(contentIfFile(), bytesBefore) << c.name;
        if (!linkBefore.empty()) {
            EXPECT_EQ(std::filesystem::read_symlink(rig.file).string(), linkBefore) << c.name;
        }
        if (std::filesystem::is_directory(rig.directory)) {
            EXPECT_TRUE(rig.temporaryFiles().empty()) << c.name;
        }
    }
}

TEST(WidgetSnapshotStore, ADestinationMadeUnsafeBeforeTheRenameIsNotReplaced) {
    StoreRig rig;
    rig.placeOld();
    *rig.hookAction = [&rig] { ASSERT_EQ(::chmod(rig.file.c_str(), 0644), 0); };
    // The first look at the destination passes because the file is still private. The hook then
    // opens it to others, and the second look, before the rename, finds it. The stage is therefore
    // commitRename, not validateDestination.
    EXPECT_EQ(rig.writeFull("s1", 0), VelmoraNorvalisWidgetSnapshotWriteResult(
                                          std::unexpect, SnapshotError{Stage::commitRename, Category::unsafeStore}));
    EXPECT_EQ(readFile(rig.file), oldBytes);
    EXPECT_EQ(modeOf(rig.file), 0644);
    EXPECT_TRUE(rig.temporaryFiles().empty());
}

TEST(WidgetSnapshotStore, ALeftoverTemporaryFileIsNeverReused) {
    StoreRig rig;
    rig.placeOld();
    // Carries the prefix that temporaryFiles looks for, so it shows up in the list below. The
    // store must finish through a file of its own, leave none of that behind, and neither
    // overwrite nor clear away this one.
    const std::string leftover = rig.directory + "/.widget-snapshot-00000000-0000-4000-8000-000000000000.tmp";
    writeFile(leftover, "partial");
    EXPECT_EQ(rig.writeFull("s1", 0), VelmoraNorvalisWidgetSnapshotWriteResult(false));
    EXPECT_EQ(readFile(leftover), "partial");
    EXPECT_EQ(rig.temporaryFiles(),
              std::vector<std::string>{".widget-snapshot-00000000-0000-4000-8000-000000000000.tmp"});
}

TEST(WidgetSnapshotStore, ErrorsAreClassifiedByName) {
    using support::norvalis_private_filesystem::makeFailure;
    struct Case {
        support::ErrorDomain domain;
        int code;
        Category expected;
    };
    const auto posix = support::ErrorDomain::posix;
    const auto files = support::ErrorDomain::foundation;
    // The domain counts as well as the number: EACCES means permission denied as a posix code but
    // unknown as a foundation one. Codes with no category of their own, such as EINVAL and EISDIR,
    // come out as unknown and not as io.
    const Case cases[] = {
        {posix, EACCES, Category::permissionDenied},
        {posix, EPERM, Category::permissionDenied},
        {posix, EROFS, Category::permissionDenied},
        {posix, ENOSPC, Category::storageFull},
        {posix, EDQUOT, Category::storageFull},
        {posix, ENOENT, Category::missingPath},
        {posix, ELOOP, Category::unsafeStore},
        {posix, ENOTDIR, Category::unsafeStore},
        {posix, EEXIST, Category::unsafeStore},
        {posix, EIO, Category::io},
        {posix, EINVAL, Category::unknown},
        {posix, EISDIR, Category::unknown},
        {files, 513, Category::permissionDenied},
        {files, 642, Category::permissionDenied},
        {files, 257, Category::permissionDenied},
        {files, 640, Category::storageFull},
        {files, 4, Category::missingPath},
        {files, 260, Category::missingPath},
        {files, support::fileWriteFileExistsCode, Category::unsafeStore},
        {files, EACCES, Category::unknown},
        {files, 9999, Category::unknown},
    };
    for (const auto& c : cases) {
        // Just the domain and the code are filled in, so the category has to follow from those
        // two.
        EXPECT_EQ(widgetFailureCategory(support::PlatformError{c.domain, c.code, {}, {}}), c.expected)
            << (c.domain == posix ? "posix " : "file ") << c.code;
    }
    // The private-directory failures carry their reason; the code decides.
    EXPECT_EQ(widgetFailureCategory(makeFailure(support::norvalis_private_filesystem::FailureReason::type, ELOOP)),
              Category::unsafeStore);
}

}  // namespace
}  // namespace norvalis::app::settings
