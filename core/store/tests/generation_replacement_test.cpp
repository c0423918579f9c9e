// Preparing, provisioning, publishing and abandoning a new generation, the
// layout it comes from, and the scan that tells whether a reset would delete
// local data, within one process.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "generation_fixture.hpp"
#include "memory_secret_store.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/storage_lifecycle.hpp"

namespace norvalis::store::storage_generation::test {
namespace {

// Takes a new generation through preparing, provisioning with a database, and then either
// publication by begin_reset_generation or abandonment, which leaves a retired record for the
// sweep. The steps share the fixture's paths, which come from open_storage_layout and must stay
// alive while a replacement made from them is in use. Audio keys are drawn from an in-memory
// secret store with predictable bytes, so no system key store is touched. The closing tests place
// files under the same layout and check what scan_local_app_data counts as local data.
audio_key::AudioKeySource fixed_keys(audio_key::MemorySecretStore& store) {
    return audio_key::AudioKeySource{&store,
                                     [](std::span<std::uint8_t> out) {
                                         // Byte i becomes 0x40 + i, so the output starts 0x40,
                                         // 0x41, 0x42 and is the same on every run.
                                         for (std::size_t i = 0; i < out.size(); ++i) {
                                             out[i] = static_cast<std::uint8_t>(0x40 + i);
                                         }
                                         return true;
                                     },
                                     "test-service"};
}

// An empty optional is a refusal. Consent is an optional that holds a ConsentHold, even a
// default-made one, as the accepting hooks below return.
std::optional<ConsentHold> refuse(const GenerationReplacement&) { return std::nullopt; }

// Adds an opened layout to the scratch directories. Tests that need other settings, or no layout
// at all, replace or reset paths themselves.
class Replacement : public GenerationLayout {
public:
    void SetUp() override {
        GenerationLayout::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the layout would be opened on directories that may not exist.
        if (HasFatalFailure()) return;
        open_layout(SettingsChoice{SettingsChoice::Kind::None, {}});
    }

    // Lets go of the old layout before opening the next, so the two are never held together. If
    // the open fails, paths stays empty.
    void open_layout(const SettingsChoice& settings) {
        paths.reset();
        auto opened = open_storage_layout(layout.database_path, layout.recordings_path, settings);
        ASSERT_TRUE(opened) << outcome(opened);
        paths = std::move(*opened);
    }

    // A requested policy stays bound to the replacement and is compared with the one given at
    // provisioning; by default none is requested.
    GenerationReplacement prepared(std::optional<PolicyPair> requested = std::nullopt) {
        auto made = prepare_replacement(*paths, std::nullopt, requested);
        EXPECT_TRUE(made) << outcome(made);
        return std::move(*made);
    }

    // The secret store belongs to the fixture, so the keys made within one test all come from the
    // same store.
    audio_key::AudioSealingKey key_of(const GenerationReplacement& replacement) {
        auto key = recordings_audio_key(fixed_keys(secrets), replacement);
        EXPECT_TRUE(key);
        return *key;
    }

    // Directory iteration has no fixed order, so callers compare the result only when it holds at
    // most one name, or else just count.
    std::vector<std::string> retired_records() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(core)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".storage-retired-")) out.push_back(name);
        }
        return out;
    }

    std::optional<GenerationPaths> paths;
    audio_key::MemorySecretStore secrets;
};

// Keeps the snapshot's own order, which the sorted-range check in the sweep test relies on.
std::vector<std::string> entry_names(const DeletionSnapshot& snapshot) {
    std::vector<std::string> out;
    for (const DeletionEntry& entry : snapshot.entries) out.push_back(entry.relative);
    return out;
}

// The layout keeps the directory's gate for other processes, but this
// process's threads still own it one at a time.
TEST_F(Replacement, TheLayoutKeepsTheGateOnlyAgainstOtherProcesses) {
    ASSERT_TRUE(paths->layout->gate);
    EXPECT_FALSE(paths->selected);
    EXPECT_EQ(paths->database_path, layout.database_path);
    auto owner = acquire_layout_gate(layout.database_path);
    ASSERT_TRUE(owner) << outcome(owner);
    EXPECT_TRUE(owner->owner());
}

TEST_F(Replacement, AnUnsafeLayoutIsRefused) {
    // The changes act on the fixture's layout by reference. The first two still lead to the real
    // files, through ".." or through a link, so it is the form of the path that is refused.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"a .. component", [&] { layout.database_path = core + "/../Core/core.sqlite"; }},
        {"a symbolic link as recordings",
         [&] {
             ASSERT_EQ(::symlink(recordings.c_str(), dir.file("Linked").c_str()), 0);
             layout.recordings_path = dir.file("Linked");
         }},
        {"group-writable recordings", [&] { ::chmod(recordings.c_str(), 0770); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // The layout is saved before the change and put back afterwards, so that one case cannot
        // cause the next one's refusal.
        const StorageLayout kept = layout;
        change();
        auto opened = open_storage_layout(layout.database_path, layout.recordings_path, SettingsChoice{});
        EXPECT_EQ(outcome(opened), "UnsafeLayout");
        layout = kept;
        ::chmod(recordings.c_str(), 0700);
    }
}

TEST_F(Replacement, AMarkerNamingAMissingOrEmptyDatabaseFailsTheOpen) {
    const GenerationId g = id_of(7);
    make_dir(generation_dir(g));
    make_dir(generation_dir(g) + "/Core");
    make_dir(generation_dir(g) + "/Recordings");
    // The generation's directories exist but its database does not, and the marker can still be
    // published. The fault shows only when the layout is opened.
    ASSERT_TRUE(publish_marker(*paths->layout, Selector{1, g, std::nullopt}, std::nullopt));
    for (const char* state : {"missing", "empty"}) {
        SCOPED_TRACE(state);
        // The first pass finds no file; the second creates one of zero length. Both must fail
        // rather than fall back to the configured database.
        if (std::string_view(state) == "empty") write_file(generation_dir(g) + "/Core/core.sqlite", "");
        auto opened = open_storage_layout(layout.database_path, layout.recordings_path, SettingsChoice{});
        EXPECT_EQ(outcome(opened), "InvalidGenerationState");
    }
    // Two bytes that are no SQLite database are enough here: opening the layout wants a non-empty
    // file and does not parse it.
    write_file(generation_dir(g) + "/Core/core.sqlite", "db");
    auto opened = open_storage_layout(layout.database_path, layout.recordings_path, SettingsChoice{});
    ASSERT_TRUE(opened) << outcome(opened);
    EXPECT_EQ(opened->selected, g);
    EXPECT_EQ(opened->database_path, generation_dir(g) + "/Core/core.sqlite");
    EXPECT_EQ(outcome(reset_pending(*opened)), "ok");
    // The line above checks only that the call succeeded; this one checks its answer, that no
    // reset is pending.
    EXPECT_FALSE(*reset_pending(*opened));
    EXPECT_FALSE(*generation_flags(*opened));
    // Paths resolved for the base layout no longer fit the marker.
    EXPECT_EQ(outcome(reset_pending(*paths)), "GenerationMismatch");
    EXPECT_EQ(outcome(generation_flags(*paths)), "GenerationMismatch");
}

TEST_F(Replacement, ARequestedPolicyMustBeTheGivenOne) {
    // The requested pair differs from the given one in its second flag alone, so both flags have
    // to match. The refusal must come before a database file is created or a policy recorded.
    GenerationReplacement replacement = prepared(PolicyPair{true, false});
    auto provisioned = open_generation_store(replacement, PolicyPair{true, true}, key_of(replacement));
    EXPECT_EQ(outcome(provisioned), "UnsafeLayout");
    EXPECT_FALSE(fs::exists(replacement.location().database_path));
    EXPECT_FALSE(replacement.recorded_policy());
}

TEST_F(Replacement, ProvisioningNeedsTheDirectoryAsItWasMade) {
    // A file at the database's own path has an error of its own, while an unexpected file
    // elsewhere is reported as a changed snapshot.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Core/core.sqlite", "InvalidGenerationState"},  // the database already exists
        {"/stray.txt", "DeletionSnapshotChanged"},
    };
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        // Each case prepares its own replacement, because the file written below spoils the
        // directory for provisioning.
        GenerationReplacement replacement = prepared();
        write_file(replacement.directory() + file, "there");
        auto provisioned = open_generation_store(replacement, PolicyPair{false, false}, key_of(replacement));
        EXPECT_EQ(outcome(provisioned), expected);
        // Provisioning must leave the foreign file as it was, neither overwritten nor removed.
        EXPECT_EQ(read_all(replacement.directory() + file), "there");
    }
}

TEST_F(Replacement, AnEncryptedGenerationOpensWithItsKey) {
    GenerationReplacement replacement = prepared();
    const auto key = key_of(replacement);
    ASSERT_TRUE(open_generation_store(replacement, PolicyPair{true, false}, key));
    EXPECT_EQ(replacement.recorded_policy(), (PolicyPair{true, false}));
    // With encryption on, the database lies beside the plain path under an added suffix, so the
    // location's path alone would not find it.
    const std::string encrypted = replacement.location().database_path + ".sqlcipher";
    auto opened = store::open_store(encrypted, store::kOpenTimeout, key, false, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().diagnostic();
    EXPECT_TRUE(opened->encrypted());
    // Thirty-two bytes of value 9 form a key of the right length but the wrong content, so the
    // failed open is down to the key's value.
    auto other = audio_key::aead_key_from_bytes(std::vector<std::uint8_t>(32, 9));
    EXPECT_FALSE(store::open_store(encrypted, store::kOpenTimeout, *other, false, std::nullopt));
}

// An unpublished replacement leaves a record of everything it made, and the
// next sweep removes all of it.
TEST_F(Replacement, AnUnpublishedReplacementIsSweptAway) {
    // Both values are copied out because the replacement is destroyed at the end of the block, and
    // the record is examined after that.
    std::string directory;
    std::string id;
    {
        GenerationReplacement replacement = prepared();
        ASSERT_TRUE(open_generation_store(replacement, PolicyPair{false, false}, key_of(replacement)));
        directory = replacement.directory();
        id = hex_generation_id(replacement.id());
    }
    ASSERT_EQ(retired_records(), std::vector<std::string>{".storage-retired-" + id + ".json"});
    auto record = decode_retired(read_all(core + "/.storage-retired-" + id + ".json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->target.generation, id);
    const std::vector<std::string> names = entry_names(record->target.snapshot);
    // includes() needs both ranges sorted. The expected names are in byte order, and the check
    // also depends on the snapshot listing its entries that way.
    EXPECT_TRUE(std::ranges::includes(names, std::vector<std::string>{"Core", "Core/core.sqlite", "Recordings"}))
        << ::testing::PrintToString(names);
    for (const std::string& name : names) {
        // The prefix match admits the side files SQLite may keep next to its database, such as
        // core.sqlite-wal, and still rejects anything else.
        EXPECT_TRUE(name == "Core" || name == "Recordings" || name.starts_with("Core/core.sqlite")) << name;
    }

    // The sweep has to remove the directory and its record together; a record left behind would
    // name a directory that is gone.
    ASSERT_TRUE(sweep_retired_generations(*paths->layout));
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_EQ(retired_records(), std::vector<std::string>{});
}

TEST_F(Replacement, ARefusingHookLeavesTheOldMarkerAndARecord) {
    {
        auto replacement = retire_current_generation(*paths);
        ASSERT_TRUE(replacement) << outcome(replacement);
        ASSERT_TRUE(open_generation_store(*replacement, PolicyPair{false, false}, key_of(*replacement)));
        // The store is already provisioned at this point, so the hook's refusal is the only thing
        // that stops the publication.
        auto begun = begin_reset_generation(*paths, *replacement, refuse);
        EXPECT_EQ(outcome(begun), "GenerationMismatch");
        EXPECT_FALSE(replacement->published());
    }
    // There was no marker before the attempt, so keeping the old state means there is still none.
    // The single record lets a later sweep find the abandoned directory.
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(pending_files(), std::vector<std::string>{});
    EXPECT_EQ(retired_records().size(), 1U);
}

TEST_F(Replacement, AReplacementWhoseLayoutIsGoneNoLongerFits) {
    GenerationReplacement replacement = prepared();
    const std::string directory = replacement.directory();
    // The replacement does not keep its layout alive. Once paths is gone, further steps are
    // refused, yet the directory already made stays on disk.
    paths.reset();
    EXPECT_EQ(outcome(replacement_paths(replacement)), "GenerationMismatch");
    EXPECT_EQ(outcome(open_generation_store(replacement, PolicyPair{false, false}, key_of(replacement))),
              "GenerationMismatch");
    EXPECT_TRUE(fs::exists(directory));
}

// A begin that already renamed its marker into place succeeds again without
// writing anything.
TEST_F(Replacement, BeginningAgainAfterTheRenameWritesNothing) {
    auto replacement = retire_current_generation(*paths);
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(open_generation_store(*replacement, PolicyPair{false, false}, key_of(*replacement)));
    ASSERT_TRUE(begin_reset_generation(
        *paths, *replacement, [](const GenerationReplacement&) { return std::optional<ConsentHold>(ConsentHold{}); }));
    const std::string bytes = read_all(marker());
    // The qualifier is needed: the new variable's name is already in scope in its own initializer
    // and would hide the fixture's method.
    const auto identity = GenerationLayout::identity(marker());
    // Passing the refusing hook shows that the repeated call does not depend on fresh consent.
    auto again = begin_reset_generation(*paths, *replacement, refuse);
    EXPECT_EQ(outcome(again), "ok");
    EXPECT_EQ(read_all(marker()), bytes);
    // Equal bytes alone would not rule out a rewrite, since renaming an identical file into place
    // changes the identity.
    EXPECT_EQ(GenerationLayout::identity(marker()), identity);
}

TEST_F(Replacement, WithoutAnApplicationRootThereAreNoArtifactTargets) {
    // The directory offers a place where an artifact target could be found. The last check looks
    // for a settings lock there, to show that the reset did not touch it.
    make_dir(dir.file("Plugin"));
    auto replacement = retire_current_generation(*paths);
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(open_generation_store(*replacement, PolicyPair{false, false}, key_of(*replacement)));
    ASSERT_TRUE(begin_reset_generation(
        *paths, *replacement, [](const GenerationReplacement&) { return std::optional<ConsentHold>(ConsentHold{}); }));
    auto read = read_marker(*paths->layout);
    // Checks in order that the read succeeded, that a marker exists and that it carries a pending
    // deletion; the loop below dereferences all three.
    ASSERT_TRUE(read && *read && (*read)->selector.pending_deletion);
    for (const DeletionTarget& target : (*read)->selector.pending_deletion->targets) {
        EXPECT_NE(target.kind, DeletionTarget::Kind::LocalArtifact);
    }
    // The loop above would also pass on an empty list, so the count makes sure the other targets
    // are there.
    EXPECT_EQ((*read)->selector.pending_deletion->targets.size(), 9U);
    EXPECT_FALSE(fs::exists(dir.file("Plugin/.settings.lock")));
}

// ---------------------------------------------------------------------------
// The local-data scan

TEST_F(Replacement, TheScanCountsEveryFileButARecordingsKeyFile) {
    // Directories are listed parent first, since make_dir creates one level at a time. The
    // expected value is text so that an error's diagnostic appears in the comparison instead of a
    // bare failure.
    struct Case {
        std::string name;
        std::vector<std::string> directories;
        std::vector<std::string> files;
        std::string expected;
    };
    // The key file is exempt only directly inside Recordings: one level down, or in the scratch
    // directory, the same name counts as data. Directories without files do not count.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, "false"},
        {"only the key file", {}, {"Recordings/audio-encryption-key.v1.dpapi"}, "false"},
        {"the key file one level down", {"Recordings/sub"}, {"Recordings/sub/audio-encryption-key.v1.dpapi"}, "true"},
        {"an empty subdirectory", {"Recordings/sub"}, {}, "false"},
        {"a recording", {}, {"Recordings/r.mfrm"}, "true"},
        {"the key file in the scratch directory",
         {"NativeCaptureScratch"},
         {"NativeCaptureScratch/audio-encryption-key.v1.dpapi"},
         "true"},
        {"a recording in a leftover generation",
         {"Core/storage-0102030405060708090a0b0c0d0e0f10", "Core/storage-0102030405060708090a0b0c0d0e0f10/Recordings"},
         {"Core/storage-0102030405060708090a0b0c0d0e0f10/Recordings/r.mfrm"},
         "true"},
    };
    // The default choice yields an application root, unlike the one in SetUp, and the case with a
    // directory beside Core needs it.
    open_layout(SettingsChoice{});
    ASSERT_TRUE(paths->layout->application_root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& d : c.directories) make_dir(dir.file(d));
        for (const std::string& f : c.files) write_file(dir.file(f), "x");
        auto scanned = scan_local_app_data(*paths);
        EXPECT_EQ(scanned ? (*scanned ? "true" : "false") : scanned.error().diagnostic(), c.expected);
        // Files go first and directories in reverse, because fs::remove deletes a directory only
        // when it is empty. The leftover generation's Recordings is thus removed before the
        // generation itself, and the next case starts clean.
        for (auto it = c.files.rbegin(); it != c.files.rend(); ++it) fs::remove(dir.file(*it));
        for (auto it = c.directories.rbegin(); it != c.directories.rend(); ++it) fs::remove(dir.file(*it));
    }
}

TEST_F(Replacement, ASymbolicLinkInAScannedTreeIsUnsafe) {
    make_dir(recordings + "/sub");
    // The link sits one level down and the tree holds no files, so the scan must descend to meet
    // it and then fail, not skip it and answer false.
    ASSERT_EQ(::symlink("/tmp", (recordings + "/sub/link").c_str()), 0);
    EXPECT_EQ(outcome(scan_local_app_data(*paths)), "UnsafeLayout");
}

}  // namespace
}  // namespace norvalis::store::storage_generation::test
