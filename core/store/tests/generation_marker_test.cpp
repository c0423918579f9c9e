// The storage generation marker: its verified read, its compare-and-swap
// publication, and the documents it holds.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "generation_fixture.hpp"

namespace norvalis::store::storage_generation::test {
namespace {

// Publishes markers into a scratch layout that the fixture builds anew for each test, then reads
// them back through read_marker and read_selected_generation. A publication carries the generation
// its caller believes is current, nullopt for none, and a wrong belief ends in GenerationMismatch
// with the old file left in place. Failures come from a FileSystem whose rename or fsync is
// replaced, and the moved flag tells whether the new marker reached its name. The last test stays
// off the disk and checks the text forms of selectors, receipts and retired records. The constant
// below is the document for id_of(0), whose bytes run from 00 to 0f.
constexpr std::string_view kMarker = R"({"version":1,"generation":"000102030405060708090a0b0c0d0e0f"})";

// Sets the generation alone, so the version and the pending deletion keep their defaults.
// Comparing such a selector with one read back therefore also checks that no pending deletion
// appeared.
Selector selector_of(const GenerationId& id) {
    Selector s;
    s.generation = id;
    return s;
}

using MarkerFile = GenerationLayout;

TEST_F(MarkerFile, PublishedMarkerIsExactlyItsDocumentAndReadsBack) {
    // A missing marker is a successful read that holds an empty optional, so success and presence
    // are checked separately here and below.
    auto absent = read_marker(layout);
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(outcome(read_selected_generation(layout)), "ok");
    EXPECT_FALSE(read_selected_generation(layout)->has_value());

    bool moved = false;
    auto published = publish_marker(layout, selector_of(id_of(0)), std::nullopt, &moved);
    ASSERT_TRUE(published) << published.error();
    EXPECT_TRUE(moved);
    EXPECT_EQ(read_all(marker()), kMarker);
    struct stat st {};
    ASSERT_EQ(::lstat(marker().c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so the mode has to be
    // exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(pending_files().empty());

    auto read = read_marker(layout);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((*read)->bytes, kMarker);
    EXPECT_EQ((*read)->selector, selector_of(id_of(0)));
    // The identity returned by the read must be that of the file now at the marker's path, not
    // just one with the same bytes.
    EXPECT_EQ((*read)->identity, identity(marker()));
    EXPECT_EQ(read_selected_generation(layout).value(), id_of(0));

    // The switch to the next generation names the current one.
    ASSERT_TRUE(publish_marker(layout, selector_of(id_of(1)), id_of(0)));
    EXPECT_EQ(read_selected_generation(layout).value(), id_of(1));
}

// outcome() gives "ok" for an absent marker too, so expecting "UnsafeLayout" is what tells a
// refused marker from a missing one.
TEST_F(MarkerFile, AMarkerThatBreaksARuleIsUnsafeNeverAbsent) {
    const std::string valid(kMarker);
    struct Case {
        const char* name;
        std::function<void(MarkerFile&)> make;
    };
    // Where it can, a case keeps the valid document and breaks a single rule around it. The
    // oversized one pads it with spaces to 4194305 bytes, which is 4 * 1048576 + 1, so the JSON is
    // still well formed and only the length is wrong.
    const std::vector<Case> cases{
        {"empty", [](MarkerFile& t) { write_file(t.marker(), ""); }},
        {"one byte over 4 MiB",
         [&](MarkerFile& t) { write_file(t.marker(), valid + std::string(4194305 - valid.size(), ' ')); }},
        {"group-readable", [&](MarkerFile& t) { write_file(t.marker(), valid, 0640); }},
        {"two links",
         [&](MarkerFile& t) {
             write_file(t.marker(), valid);
             ASSERT_EQ(::link(t.marker().c_str(), (t.core + "/second").c_str()), 0);
         }},
        {"symbolic link",
         [&](MarkerFile& t) {
             // The link's target holds a valid private marker, so the refusal has to come from the
             // link itself and not from what it leads to.
             write_file(t.core + "/real.json", valid);
             ASSERT_EQ(::symlink("real.json", t.marker().c_str()), 0);
         }},
        {"version 2",
         [](MarkerFile& t) {
             write_file(t.marker(), R"({"version":2,"generation":"000102030405060708090a0b0c0d0e0f"})");
         }},
        {"upper-case generation",
         [](MarkerFile& t) {
             write_file(t.marker(), R"({"version":1,"generation":"000102030405060708090A0B0C0D0E0F"})");
         }},
        {"31-digit generation",
         [](MarkerFile& t) {
             write_file(t.marker(), R"({"version":1,"generation":"000102030405060708090a0b0c0d0e0"})");
         }},
        {"unknown key",
         [](MarkerFile& t) {
             write_file(t.marker(), R"({"version":1,"generation":"000102030405060708090a0b0c0d0e0f","comment":"x"})");
         }},
        {"repeated key",
         [](MarkerFile& t) {
             write_file(t.marker(), R"({"version":1,"version":1,"generation":"000102030405060708090a0b0c0d0e0f"})");
         }},
        {"database directory made group-writable",
         [&](MarkerFile& t) {
             // The marker is valid here; only the mode of the directory around it is changed.
             write_file(t.marker(), valid);
             ::chmod(t.core.c_str(), 0775);
         }},
    };
    for (const Case& c : cases) {
        ::chmod(core.c_str(), 0700);
        // Removing the directory clears whatever the previous case left, such as the second link.
        // The new directory is a different file, so the identity stored in the layout has to be
        // taken again before the next read.
        fs::remove_all(core);
        make_dir(core);
        layout.database_directory_identity = identity(core);
        // A control read: a valid marker in the rebuilt directory must be accepted, which pins the
        // later refusal on the case's own change.
        write_file(marker(), valid);
        ASSERT_EQ(outcome(read_marker(layout)), "ok") << c.name;
        // The name must be free before the case runs, since symlink() fails when its path already
        // exists.
        fs::remove(marker());
        c.make(*this);
        EXPECT_EQ(outcome(read_marker(layout)), "UnsafeLayout") << c.name;
    }
    // Giving a file to another user needs privileges, so this part runs only where they are
    // present. The last case left the directory group-writable, and its mode is put back first so
    // that the owner is the only thing wrong.
    if (store::private_store::test::can_change_owner()) {
        ::chmod(core.c_str(), 0700);
        fs::remove(marker());
        write_file(marker(), valid);
        ASSERT_EQ(::chown(marker().c_str(), store::private_store::test::kOtherUser, 0), 0);
        EXPECT_EQ(outcome(read_marker(layout)), "UnsafeLayout") << "owned by another user";
    }
}

TEST_F(MarkerFile, PublishingOverAMarkerThatChangedKeepsTheOldOne) {
    ASSERT_TRUE(publish_marker(layout, selector_of(id_of(0)), std::nullopt));
    const std::string before = read_all(marker());
    // Starts as true so that the false expected below proves the call wrote the flag.
    bool moved = true;
    EXPECT_EQ(outcome(publish_marker(layout, selector_of(id_of(1)), std::nullopt, &moved)), "GenerationMismatch");
    EXPECT_FALSE(moved);
    // The first attempt expected no marker and this one expects id_of(2), while the marker names
    // id_of(0). Both kinds of wrong expectation must be refused.
    EXPECT_EQ(outcome(publish_marker(layout, selector_of(id_of(1)), id_of(2))), "GenerationMismatch");
    EXPECT_EQ(read_all(marker()), before);
    EXPECT_TRUE(pending_files().empty());
}

TEST_F(MarkerFile, AFailedRenameIsIoAndAFailureAfterItIsUnconfirmed) {
    ASSERT_TRUE(publish_marker(layout, selector_of(id_of(0)), std::nullopt));
    const std::string before = read_all(marker());

    // Only rename is replaced; the other operations stay real, so a temporary file is really
    // written and its removal can be checked.
    FileSystem failing_rename = system_file_system();
    failing_rename.rename = [](const char*, const char*) {
        // EXDEV is 18 on Linux, which is the number in the expected "Io(18)".
        errno = EXDEV;
        return -1;
    };
    bool moved = true;
    EXPECT_EQ(outcome(publish_marker(layout, selector_of(id_of(1)), id_of(0), &moved, failing_rename)), "Io(18)");
    EXPECT_FALSE(moved);
    EXPECT_EQ(read_all(marker()), before);
    EXPECT_TRUE(pending_files().empty());

    // The first sync is the temporary file's, before the rename; the second
    // comes after it.
    FileSystem failing_second_sync = system_file_system();
    // The counter is shared because the callable may be copied; each copy then advances the same
    // count.
    auto syncs = std::make_shared<int>(0);
    failing_second_sync.fsync = [syncs](int fd) {
        // The first call makes the count 1 and goes to the real fsync, the second makes it 2 and
        // fails with EIO, and later calls are real again.
        if (++*syncs == 2) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    };
    // This error does not mean that nothing changed: the rename has happened, moved is true and
    // the new generation is already the one that reads back.
    EXPECT_EQ(outcome(publish_marker(layout, selector_of(id_of(1)), id_of(0), &moved, failing_second_sync)),
              "PublicationUnconfirmed");
    EXPECT_TRUE(moved);
    EXPECT_EQ(read_selected_generation(layout).value(), id_of(1));
}

TEST_F(MarkerFile, TheConsentIsAskedBetweenTheCompareAndTheRename) {
    ASSERT_TRUE(publish_marker(layout, selector_of(id_of(0)), std::nullopt));
    bool moved = true;
    // The hook's error comes back as the publication's own result, and the prepared temporary file
    // must be gone afterwards.
    auto refused = publish_marker_with_hook(layout, selector_of(id_of(1)), id_of(0), &moved, [] {
        return Result<ConsentHold>(std::unexpected(StorageGenerationError::generation_mismatch()));
    });
    EXPECT_EQ(outcome(refused), "GenerationMismatch");
    EXPECT_FALSE(moved);
    EXPECT_EQ(read_selected_generation(layout).value(), id_of(0));
    EXPECT_TRUE(pending_files().empty());

    // A consent's hold lives until the publication has returned.
    auto hold = std::make_shared<int>(0);
    // A weak pointer observes the hold without prolonging its life.
    std::weak_ptr<int> watched = hold;
    bool held_at_rename = false;
    FileSystem watching = system_file_system();
    watching.rename = [&](const char* from, const char* to) {
        held_at_rename = !watched.expired();
        return ::rename(from, to);
    };
    // exchange() hands over the only strong reference and leaves the local pointer null. From then
    // on the publication alone keeps the hold alive, so expiry after the call shows that it let
    // go.
    auto consented = publish_marker_with_hook(
        layout, selector_of(id_of(1)), id_of(0), &moved,
        [&]() -> Result<ConsentHold> { return std::exchange(hold, nullptr); }, watching);
    EXPECT_EQ(outcome(consented), "ok");
    EXPECT_TRUE(held_at_rename);
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(read_selected_generation(layout).value(), id_of(1));
}

TEST(GenerationDocuments, AbsentValuesAreLeftOutAndIdentitiesCompareBirthTimes) {
    DeletionReceipt receipt;
    receipt.publisher_pid = 7;
    receipt.selected_snapshot.identity = FileIdentity{-3, 9, CreationTime{1, 2}};
    receipt.selected_snapshot.directory = true;
    receipt.selected_snapshot.entries.push_back({"a/b", FileIdentity{1, 2, CreationTime{3, 4}}, false});
    // Four kinds of target go into one receipt, so a single round trip covers the fields
    // particular to each.
    receipt.targets.push_back(DeletionTarget::database(4, {}));
    receipt.targets.push_back(DeletionTarget::generation_dir(std::string(32, 'a'), {}));
    receipt.targets.push_back(DeletionTarget::local_artifact(DeletionScope::WidgetCache, {}));
    receipt.targets.push_back(DeletionTarget::recordings({}));

    const std::string text = encode_receipt(receipt);
    // An unset fence drops its key altogether, whereas the missing snapshot identity below is
    // written as null.
    EXPECT_EQ(text.find("legacy_fence"), std::string::npos);
    EXPECT_NE(text.find(R"("identity":[-3,9,[1,2]])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"kind":"local_artifact","artifact":"widget_cache","snapshot":{"identity":null,)"),
              std::string::npos)
        << text;
    EXPECT_EQ(decode_receipt(text).value(), receipt);
    receipt.legacy_fence = std::string(32, 'f');
    EXPECT_EQ(decode_receipt(encode_receipt(receipt)).value(), receipt);

    Selector selector;
    EXPECT_EQ(encode_selector(selector).find("pending_deletion"), std::string::npos);
    selector.pending_deletion = receipt;
    EXPECT_EQ(decode_selector(encode_selector(selector)).value(), selector);

    const FileIdentity without{1, 2, std::nullopt};
    // A birth time of zero is still a birth time, so it must not compare equal to an absent one.
    const FileIdentity with{1, 2, CreationTime{0, 0}};
    EXPECT_EQ(without, (FileIdentity{1, 2, std::nullopt}));
    EXPECT_NE(without, with);
    EXPECT_EQ(with, (FileIdentity{1, 2, CreationTime{0, 0}}));

    // The faults are, in turn, a part number of 8, an unknown kind, and an extra key nested inside
    // the snapshot.
    for (const char* refused : {
             R"({"kind":"database","part":8,"snapshot":{"identity":null,"directory":false,"entries":[]}})",
             R"({"kind":"trash","snapshot":{"identity":null,"directory":false,"entries":[]}})",
             R"({"kind":"recordings","snapshot":{"identity":null,"directory":false,"entries":[],"x":1}})",
         }) {
        RetiredPreparation record;
        const std::string doc = std::string(R"({"version":1,"parent_identity":[1,2,null],"target":)") + refused + "}";
        EXPECT_FALSE(decode_retired(doc)) << doc;
    }
}

}  // namespace
}  // namespace norvalis::store::storage_generation::test
