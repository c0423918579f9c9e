/*
 * Runs the settings store against real files under a temporary root: a test puts bytes, modes,
 * links or owners in place, calls load, apply or clearLocalCalendarOwner, then compares the result
 * with what is on disk. A refused call must return its error and leave the file's bytes as they
 * were. The store creates its directory, settings file and lock file on first use, so a fixture
 * has to be seeded before the store is called. Later tests cover the reading a store keeps between
 * loads and two stores updating one file from two threads; the last one pins the exact written
 * form.
 */
#include "norvalis/app/settings/settings_store.hpp"

#include <unistd.h>

#include <functional>
#include <thread>

#include "settings_test_root.hpp"

namespace norvalis::app::settings {
namespace {

using norvalis::app::settings::settings_test::modeOf;
using norvalis::app::settings::settings_test::readFile;
using norvalis::app::settings::settings_test::TemporaryRoot;
using norvalis::app::settings::settings_test::writeFile;
using Error = VelmoraNorvalisSettingsError;

// The exact bytes a first load writes, compared as text, so key order counts. Values with no
// default, such as the thread id and the owner, are left out rather than written as null.
constexpr auto defaultsFile =
    R"({"calendarReminderEnabled":true,"defaultsRevision":2,"localCalendarSyncEnabled":false,"schemaVersion":1,)"
    R"("selectedLocalCalendarIDs":[],"soundEffectsEnabled":true,"syncIntervalMinutes":30})";

const std::string ownerA = "v1:" + std::string(64, 'a');
const std::string ownerB = "v1:" + std::string(64, 'b');

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// idList(3) gives ["c0","c1","c2"] and idList(0) gives []; the ids are distinct, so the duplicate
// rule does not interfere with the cases about their number.
std::string idList(std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    return "[" + list + "]";
}

// A document with schemaVersion 1, interval 30 and the given extra members.
std::string document(const std::string& members) {
    return R"({"schemaVersion":1,"syncIntervalMinutes":30)" + (members.empty() ? "" : "," + members) + "}";
}

std::optional<Error> settingsError(const VelmoraNorvalisSettingsStoreError& error) {
    // The store's error is a variant. One that holds another kind of error gives nullopt, which
    // matches none of the errors the tests expect.
    if (const auto* own = std::get_if<Error>(&error)) return *own;
    return std::nullopt;
}

// Members are initialised in this order and the paths build on earlier members, so they cannot be
// rearranged freely. Building the store creates no directory: seed can still make it afterwards.
struct StoreRoot {
    TemporaryRoot root;
    std::string directory = root / "support";
    std::string file = directory + "/settings.json";
    std::string lock = directory + "/.settings.lock";
    VelmoraNorvalisSettingsStore store{file};

    void seed(const std::string& bytes, mode_t mode = 0600) {
        // mkdir must succeed, so seed works once per fixture and before the store has made the
        // directory. The ASSERT returns from seed only, not from the calling test.
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        writeFile(file, bytes, mode);
    }
};

TEST(SettingsStore, LoadInAnEmptyRootWritesTheDefaultsOwnerOnly) {
    StoreRoot fixture;
    auto loaded = fixture.store.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, VelmoraNorvalisSettings::defaults());
    EXPECT_EQ(readFile(fixture.file), defaultsFile);
    EXPECT_EQ(modeOf(fixture.file), 0600);
    EXPECT_EQ(modeOf(fixture.directory), 0700);
    EXPECT_EQ(modeOf(fixture.lock), 0600);
    auto again = fixture.store.load();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, VelmoraNorvalisSettings::defaults());
}

TEST(SettingsStore, StoredValuesAreValidatedAndDecodedByTheirRules) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Error> error;
    };
    const std::string longID(513, 'x');
    // Pairs of cases sit on either side of a limit: 5 to 1440 minutes and at most 64 ids. A
    // well-formed value outside its rule is invalidValue; a document that cannot be decoded,
    // including one with another schemaVersion or a malformed owner, is serializationFailed. Null
    // depends on the member: it is accepted for defaultsRevision and localCalendarSyncEnabled but
    // not for calendarReminderEnabled. The thread written a\/b decodes to a/b, so the rule applies
    // to the decoded text.
    const Case cases[] = {
        {"interval 4", R"({"schemaVersion":1,"syncIntervalMinutes":4})", Error::invalidValue},
        {"interval 1441", R"({"schemaVersion":1,"syncIntervalMinutes":1441})", Error::invalidValue},
        {"interval 5", R"({"schemaVersion":1,"syncIntervalMinutes":5})", std::nullopt},
        {"interval 1440", R"({"schemaVersion":1,"syncIntervalMinutes":1440})", std::nullopt},
        {"65 ids", document(R"("selectedLocalCalendarIDs":)" + idList(65)), Error::invalidValue},
        {"64 ids", document(R"("selectedLocalCalendarIDs":)" + idList(64)), std::nullopt},
        {"duplicate id", document(R"("selectedLocalCalendarIDs":["c1","c1"])"), Error::invalidValue},
        {"empty id", document(R"("selectedLocalCalendarIDs":[""])"), Error::invalidValue},
        {"513-byte id", document(R"("selectedLocalCalendarIDs":[)" + quoted(longID) + "]"), Error::invalidValue},
        {"format character in id", document("\"selectedLocalCalendarIDs\":[\"a\u200Bb\"]"), Error::invalidValue},
        {"thread a..b", document(R"("localCalendarThreadID":"a..b")"), Error::invalidValue},
        {"thread -a", document(R"("localCalendarThreadID":"-a")"), Error::invalidValue},
        {"thread a/b", document(R"("localCalendarThreadID":"a\/b")"), Error::invalidValue},
        {"thread of 257 bytes", document(R"("localCalendarThreadID":)" + quoted(std::string(257, 'a'))),
         Error::invalidValue},
        {"thread 1a.b:c@d", document(R"("localCalendarThreadID":"1a.b:c@d")"), std::nullopt},
        {"schemaVersion 2", R"({"schemaVersion":2,"syncIntervalMinutes":30})", Error::serializationFailed},
        {"defaultsRevision 1", document(R"("defaultsRevision":1)"), Error::serializationFailed},
        {"defaultsRevision null", document(R"("defaultsRevision":null)"), std::nullopt},
        {"reminder null", document(R"("calendarReminderEnabled":null)"), Error::serializationFailed},
        {"sync null", document(R"("localCalendarSyncEnabled":null)"), std::nullopt},
        {"owner not a fingerprint", document(R"("localCalendarOwnerScopeFingerprint":"v1:AB")"),
         Error::serializationFailed},
        {"interval missing", R"({"schemaVersion":1})", Error::serializationFailed},
        {"not JSON", "{", Error::serializationFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreRoot fixture;
        fixture.seed(c.bytes);
        auto loaded = fixture.store.load();
        if (c.error) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(settingsError(loaded.error()), c.error);
            EXPECT_EQ(readFile(fixture.file), c.bytes) << "a refused file is left alone";
        } else {
            EXPECT_TRUE(loaded.has_value());
        }
    }
}

TEST(SettingsStore, AFileWithoutTheNewerKeysLoadsWithTheirDefaults) {
    StoreRoot fixture;
    // Null counts as missing for these two members, and the unknown key future is ignored. The
    // absent defaultsRevision, reminder and sound members are filled in as well.
    fixture.seed(document(R"("localCalendarSyncEnabled":null,"selectedLocalCalendarIDs":null,"future":7)"));
    auto loaded = fixture.store.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, VelmoraNorvalisSettings::defaults());
}

TEST(SettingsStore, UnsafeFilesAreRefusedAndTheirModesRepaired) {
    // Trailing spaces keep the JSON valid, so size alone decides: 16384 bytes load and 16385 are
    // refused.
    const auto padded = [](std::size_t size) {
        std::string bytes = defaultsFile;
        bytes.resize(size, ' ');
        return bytes;
    };
    struct Case {
        const char* name;
        std::function<void(StoreRoot&)> prepare;
        std::optional<Error> error;
    };
    // Apart from the empty file, the refused cases hold readable settings, so the refusal comes
    // from size, owner or file type and not from decoding.
    const Case cases[] = {
        {"empty file", [](StoreRoot& f) { f.seed(""); }, Error::unsafeStore},
        {"16385 bytes", [&](StoreRoot& f) { f.seed(padded(16385)); }, Error::unsafeStore},
        {"16384 bytes", [&](StoreRoot& f) { f.seed(padded(16384)); }, std::nullopt},
        {"file of another owner",
         [](StoreRoot& f) {
             f.seed(defaultsFile);
             // Giving a file to another user normally needs root privileges; without them this
             // ASSERT fails the test.
             ASSERT_EQ(::chown(f.file.c_str(), 65534, 65534), 0);
         },
         Error::unsafeStore},
        {"settings file is a link",
         [](StoreRoot& f) {
             f.seed(defaultsFile);
             // The link points to a good settings file in the same directory, so it is the link
             // itself that is refused.
             writeFile(f.directory + "/elsewhere.json", defaultsFile);
             ASSERT_EQ(::unlink(f.file.c_str()), 0);
             ASSERT_EQ(::symlink("elsewhere.json", f.file.c_str()), 0);
         },
         Error::unsafeStore},
        {"lock path is a link",
         [](StoreRoot& f) {
             f.seed(defaultsFile);
             writeFile(f.directory + "/other.lock", "");
             ASSERT_EQ(::symlink("other.lock", f.lock.c_str()), 0);
         },
         Error::unsafeStore},
        {"lock path is a directory",
         [](StoreRoot& f) {
             f.seed(defaultsFile);
             ASSERT_EQ(::mkdir(f.lock.c_str(), 0700), 0);
         },
         Error::unsafeStore},
        {"lock file of another owner",
         [](StoreRoot& f) {
             f.seed(defaultsFile);
             writeFile(f.lock, "");
             ASSERT_EQ(::chown(f.lock.c_str(), 65534, 65534), 0);
         },
         Error::unsafeStore},
        {"0640 file and 0644 lock",
         [](StoreRoot& f) {
             // Modes that are too open are no reason to refuse: the load succeeds and both files
             // end up at 0600.
             f.seed(defaultsFile, 0640);
             writeFile(f.lock, "", 0644);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreRoot fixture;
        c.prepare(fixture);
        // An ASSERT inside prepare or seed returns from that function only. Without this check the
        // load would run on a half-prepared root.
        if (::testing::Test::HasFatalFailure()) return;
        const auto before = readFile(fixture.file);
        auto loaded = fixture.store.load();
        if (c.error) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(settingsError(loaded.error()), c.error);
            EXPECT_EQ(readFile(fixture.file), before);
        } else {
            ASSERT_TRUE(loaded.has_value());
            EXPECT_EQ(*loaded, VelmoraNorvalisSettings::defaults());
            EXPECT_EQ(modeOf(fixture.file), 0600);
            EXPECT_EQ(modeOf(fixture.lock), 0600);
        }
    }
}

TEST(SettingsStore, UnavailableStorageFailsEveryCallAndCreatesNothing) {
    StoreRoot fixture;
    // Set before any call, so the directory and the lock would exist later only if a refused call
    // had made them.
    fixture.store.setStorageAvailable(false);
    const auto pending = VelmoraNorvalisSettingsStoreError(Error::storageResetPending);
    EXPECT_EQ(fixture.store.load().error(), pending);
    EXPECT_EQ(fixture.store.apply({}, std::nullopt, std::nullopt, std::nullopt, {}).error(), pending);
    EXPECT_EQ(fixture.store.clearLocalCalendarOwner(ownerA).error(), pending);
    EXPECT_EQ(modeOf(fixture.directory), -1);
    EXPECT_EQ(modeOf(fixture.lock), -1);
    fixture.store.setStorageAvailable(true);
    EXPECT_TRUE(fixture.store.load().has_value());
    // Nor is a reading kept from before answered while storage is away.
    fixture.store.setStorageAvailable(false);
    EXPECT_FALSE(fixture.store.keptReading().has_value());
}

TEST(SettingsStore, PatchesMoveTheOwnerAndTheSelectionTogether) {
    const auto owned = document(R"("localCalendarSyncEnabled":true,"selectedLocalCalendarIDs":["c1","c2"],)"
                                R"("localCalendarThreadID":"t1","localCalendarOwnerScopeFingerprint":)" +
                                quoted(ownerA));
    struct Case {
        const char* name;
        VelmoraNorvalisSettingsPatch patch;
        std::optional<std::string> owner;
        std::vector<std::string> ids;
        std::optional<std::string> thread;
    };
    // A patch member left unset means leave the stored value as it is. newOwner says nothing about
    // ids or thread, yet both are expected to be empty afterwards: they belonged to owner A.
    VelmoraNorvalisSettingsPatch newOwner;
    newOwner.localCalendarOwnerScopeFingerprint = ownerB;
    VelmoraNorvalisSettingsPatch newOwnerWithThread = newOwner;
    newOwnerWithThread.localCalendarThreadID = "t2";
    // An empty thread id is ambiguous by itself, so this flag tells set to absent from not
    // mentioned. threadCleared uses the flag alone to remove the stored thread.
    newOwnerWithThread.localCalendarThreadIDWasProvided = true;
    VelmoraNorvalisSettingsPatch sameOwner;
    sameOwner.localCalendarOwnerScopeFingerprint = ownerA;
    VelmoraNorvalisSettingsPatch syncOff;
    // Turning sync off drops the owner but keeps the ids and the thread, unlike a change of owner.
    syncOff.localCalendarSyncEnabled = false;
    VelmoraNorvalisSettingsPatch threadCleared;
    threadCleared.localCalendarThreadIDWasProvided = true;
    const Case cases[] = {
        {"new owner", newOwner, ownerB, {}, std::nullopt},
        {"new owner with a thread", newOwnerWithThread, ownerB, {}, "t2"},
        {"same owner", sameOwner, ownerA, {"c1", "c2"}, "t1"},
        {"sync off", syncOff, std::nullopt, {"c1", "c2"}, "t1"},
        {"thread set to absent", threadCleared, ownerA, {"c1", "c2"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreRoot fixture;
        fixture.seed(owned);
        auto applied = fixture.store.apply(c.patch, std::nullopt, std::nullopt, std::nullopt, {});
        ASSERT_TRUE(applied.has_value());
        EXPECT_EQ(applied->localCalendarOwnerScopeFingerprint, c.owner);
        EXPECT_EQ(applied->selectedLocalCalendarIDs, c.ids);
        EXPECT_EQ(applied->localCalendarThreadID, c.thread);
        auto reloaded = fixture.store.load();
        ASSERT_TRUE(reloaded.has_value());
        EXPECT_EQ(*reloaded, *applied);
    }
}

TEST(SettingsStore, ApplyWritesOnlyWhileTheScopeStaysAsExpected) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> answers;  // empty: no callback
        std::optional<std::string> expectedScope;
        std::optional<std::vector<std::string>> expectedSelection;
        bool written;
        std::size_t calls;
    };
    // The call counts show the order of the checks. The scope is asked for first, then the
    // selection is compared, so a stale selection stops after 1 call; the scope is asked for again
    // before the write, so answers A then B make 2 calls and write nothing. An expected scope
    // without a callback is refused, and with no expected scope the callback is not called.
    const Case cases[] = {
        {"answers change between the calls", {ownerA, ownerB}, ownerA, std::nullopt, false, 2},
        {"no current scope", {std::nullopt}, ownerA, std::nullopt, false, 1},
        {"no callback", {}, ownerA, std::nullopt, false, 0},
        {"scope holds", {ownerA, ownerA}, ownerA, std::nullopt, true, 2},
        {"no expectation", {ownerB}, std::nullopt, std::nullopt, true, 0},
        {"stale selection", {ownerA, ownerA}, ownerA, std::vector<std::string>{"c1"}, false, 1},
        {"current selection", {ownerA, ownerA}, ownerA, std::vector<std::string>{"c1", "c2"}, true, 2},
    };
    const auto owned = document(R"("localCalendarSyncEnabled":true,"selectedLocalCalendarIDs":["c1","c2"],)"
                                R"("localCalendarOwnerScopeFingerprint":)" +
                                quoted(ownerA));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreRoot fixture;
        fixture.seed(owned);
        std::size_t calls = 0;
        VelmoraNorvalisSettingsStore::ScopeCallback callback;
        if (!c.answers.empty()) {
            callback = [&]() -> std::optional<std::string> {
                // Past the end of the list the last answer repeats, so an extra call shows up in
                // the count rather than as an index out of range.
                const auto answer = c.answers[std::min(calls, c.answers.size() - 1)];
                ++calls;
                return answer;
            };
        }
        VelmoraNorvalisSettingsPatch patch;
        // The seeded interval is 30, so a write must change the bytes, which the comparison with
        // before relies on.
        patch.syncIntervalMinutes = 60;
        const auto before = readFile(fixture.file);
        auto applied = fixture.store.apply(patch, c.expectedScope, c.expectedSelection, c.expectedScope, callback);
        EXPECT_EQ(calls, c.calls);
        if (c.written) {
            ASSERT_TRUE(applied.has_value());
            EXPECT_EQ(applied->syncIntervalMinutes, 60);
            EXPECT_NE(readFile(fixture.file), before);
        } else {
            ASSERT_FALSE(applied.has_value());
            EXPECT_EQ(settingsError(applied.error()), Error::invalidValue);
            EXPECT_EQ(readFile(fixture.file), before);
        }
    }
}

TEST(SettingsStore, ClearingTheOwnerTouchesOnlyTheOwnersSettings) {
    StoreRoot fixture;
    fixture.seed(document(R"("localCalendarSyncEnabled":true,"selectedLocalCalendarIDs":["c1"],)"
                          R"("localCalendarThreadID":"t1","localCalendarOwnerScopeFingerprint":)" +
                          quoted(ownerA)));
    const auto before = readFile(fixture.file);
    // A clear for another owner is no error: it returns false and leaves the bytes alone.
    EXPECT_EQ(fixture.store.clearLocalCalendarOwner(ownerB), false);
    EXPECT_EQ(readFile(fixture.file), before);
    EXPECT_EQ(fixture.store.clearLocalCalendarOwner(ownerA), true);
    auto cleared = fixture.store.load();
    ASSERT_TRUE(cleared.has_value());
    // Unlike a patch that turns sync off, clearing the matching owner also empties the ids and the
    // thread.
    EXPECT_FALSE(cleared->localCalendarSyncEnabled);
    EXPECT_TRUE(cleared->selectedLocalCalendarIDs.empty());
    EXPECT_EQ(cleared->localCalendarThreadID, std::nullopt);
    EXPECT_EQ(cleared->localCalendarOwnerScopeFingerprint, std::nullopt);
}

// Each writer bumps the interval and renames the single selected id after it,
// expecting the selection it read: a read-merge-write that is not exclusive
// lets two writers succeed from the same state and loses a step.
TEST(SettingsStore, ALoadAfterAChangeOnDiskReadsTheFileAgain) {
    StoreRoot fixture;
    EXPECT_FALSE(fixture.store.keptReading().has_value());  // nothing read yet
    ASSERT_TRUE(fixture.store.load().has_value());
    // That load wrote the defaults, which its own watch counts as a change.
    EXPECT_FALSE(fixture.store.keptReading().has_value());
    ASSERT_TRUE(fixture.store.load().has_value());
    EXPECT_EQ(fixture.store.keptReading(), VelmoraNorvalisSettings::defaults());
    const auto soundOff = [] {
        auto settings = VelmoraNorvalisSettings::defaults();
        settings.soundEffectsEnabled = false;
        return settings;
    }();
    struct Step {
        const char* name;
        std::function<void()> change;
        std::optional<VelmoraNorvalisSettings> loads;  // none: refused as unsafe
    };
    // The steps share one fixture and build on each other, so their order matters: the rewrite
    // undoes the other store's update, and the file given away is taken back before the lock file
    // is tried.
    const Step steps[] = {
        {"another store's update",
         [&] {
             VelmoraNorvalisSettingsPatch patch;
             patch.soundEffectsEnabled = false;
             VelmoraNorvalisSettingsStore other(fixture.file);
             ASSERT_TRUE(other.apply(patch, std::nullopt, std::nullopt, std::nullopt, {}).has_value());
         },
         soundOff},
        {"the file rewritten in place", [&] { writeFile(fixture.file, defaultsFile); },
         VelmoraNorvalisSettings::defaults()},
        {"the file given away", [&] { ASSERT_EQ(::chown(fixture.file.c_str(), 65534, 65534), 0); }, std::nullopt},
        {"the file taken back", [&] { ASSERT_EQ(::chown(fixture.file.c_str(), ::getuid(), ::getgid()), 0); },
         VelmoraNorvalisSettings::defaults()},
        {"the lock file given away", [&] { ASSERT_EQ(::chown(fixture.lock.c_str(), 65534, 65534), 0); }, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // The change is noticed before anything reads the file again.
        EXPECT_FALSE(fixture.store.keptReading().has_value());
        const auto loaded = fixture.store.load();
        if (step.loads) {
            ASSERT_TRUE(loaded.has_value());
            EXPECT_EQ(*loaded, *step.loads);
            EXPECT_EQ(fixture.store.load(), loaded);  // and again, unchanged
            EXPECT_EQ(fixture.store.keptReading(), *step.loads);
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(settingsError(loaded.error()), Error::unsafeStore);
            // A refusal leaves nothing kept, so settings read earlier cannot stand in for a file
            // the store now refuses.
            EXPECT_FALSE(fixture.store.keptReading().has_value());
        }
    }
}

TEST(SettingsStore, TwoStoresOnOneRootLoseNoUpdate) {
    TemporaryRoot root;
    const auto file = root / "settings.json";
    // Two writers of 200 steps take the interval from 5 to 405, which stays under the limit of
    // 1440.
    constexpr int perWriter = 200;
    // Each thread has its own store, so the exclusion must hold between store objects. If both
    // read interval 5 with no ids, the first to apply stores 6 and g6; the other still expects no
    // ids, gets invalidValue, loads again and goes on to 7 and g7.
    const auto writer = [&] {
        VelmoraNorvalisSettingsStore store(file);
        int done = 0;
        while (done < perWriter) {
            auto current = store.load();
            ASSERT_TRUE(current.has_value());
            VelmoraNorvalisSettingsPatch patch;
            patch.syncIntervalMinutes = current->syncIntervalMinutes + 1;
            // The id carries the new interval, and as that keeps growing no earlier selection
            // comes back. A matching selection therefore means that nobody wrote in between.
            patch.selectedLocalCalendarIDs = std::vector<std::string>{"g" + std::to_string(*patch.syncIntervalMinutes)};
            auto applied = store.apply(patch, std::nullopt, current->selectedLocalCalendarIDs, std::nullopt, {});
            if (applied) {
                ++done;
            } else {
                // invalidValue is the stale selection and is retried; another error ends this
                // writer and fails the test.
                ASSERT_EQ(settingsError(applied.error()), Error::invalidValue);
            }
        }
    };
    {
        VelmoraNorvalisSettingsStore seed(file);
        VelmoraNorvalisSettingsPatch start;
        start.syncIntervalMinutes = 5;
        ASSERT_TRUE(seed.apply(start, std::nullopt, std::nullopt, std::nullopt, {}).has_value());
    }
    std::thread first(writer);
    std::thread second(writer);
    first.join();
    second.join();
    auto final = VelmoraNorvalisSettingsStore(file).load();
    ASSERT_TRUE(final.has_value());
    // Each success adds 1 to the value it replaced, so a lost update would leave the total below
    // 405.
    EXPECT_EQ(final->syncIntervalMinutes, 5 + 2 * perWriter);
    EXPECT_EQ(final->selectedLocalCalendarIDs, std::vector<std::string>{"g" + std::to_string(5 + 2 * perWriter)});
}

TEST(SettingsStore, WrittenDocumentsKeepSortedKeysAndUnescapedSlashes) {
    VelmoraNorvalisSettings settings;
    // This member is absent from the default document and is written once it has a value, even
    // false.
    settings.automaticMeetingDetectionEnabled = false;
    settings.selectedLocalCalendarIDs = {"team/standup"};
    settings.localCalendarThreadID = "t1";
    settings.localCalendarOwnerScopeFingerprint = ownerA;
    // Compared as text: another key order or a slash written as \/ would be the same JSON but
    // would fail here.
    EXPECT_EQ(
        encodeSettingsDocument(settings),
        R"({"automaticMeetingDetectionEnabled":false,"calendarReminderEnabled":true,"defaultsRevision":2,)"
        R"("localCalendarOwnerScopeFingerprint":")" +
            ownerA +
            R"(","localCalendarSyncEnabled":false,"localCalendarThreadID":"t1","schemaVersion":1,)"
            R"("selectedLocalCalendarIDs":["team/standup"],"soundEffectsEnabled":true,"syncIntervalMinutes":30})");
    EXPECT_EQ(decodeSettingsDocument(encodeSettingsDocument(settings)), settings);
}

}  // namespace
}  // namespace norvalis::app::settings
