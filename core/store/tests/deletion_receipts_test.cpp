// Deletion snapshots, receipts, checked deletion, the retired-record sweep,
// the settings lock and the publisher instance, on real directories.

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "generation_fixture.hpp"

namespace norvalis::store::storage_generation::test {
namespace {

using Deletion = GenerationLayout;

DeletionSnapshot snapshot_of(const std::string& path, bool directory) {
    std::size_t budget = kSnapshotBudget;
    auto snapshot = snapshot_path(path, directory, budget);
    EXPECT_TRUE(snapshot) << path << ": " << snapshot.error();
    return snapshot ? *snapshot : DeletionSnapshot{};
}

TEST_F(Deletion, SnapshotsChecksAndDeletions) {
    struct Case {
        const char* name;
        std::function<std::string(Deletion&)> run;
        std::string expected;
    };
    const auto recordings_target = [](Deletion& t) {
        return DeletionTarget::recordings(snapshot_of(t.recordings, true));
    };
    const auto check = [](Deletion& t, const DeletionTarget& target) {
        return outcome(check_deletion_target(target, t.layout, std::nullopt));
    };
    // A chain of `levels` directories below Recordings; its innermost path.
    const auto nest = [](Deletion& t, int levels) {
        std::string path = t.recordings;
        for (int i = 1; i <= levels; ++i) {
            path += "/d" + std::to_string(i);
            make_dir(path);
        }
        return path;
    };
    const std::vector<Case> cases{
        {"a missing path gives an absent snapshot and nothing to delete",
         [](Deletion& t) {
             auto snapshot = snapshot_of(t.layout.database_path, false);
             EXPECT_FALSE(snapshot.identity.has_value());
             EXPECT_TRUE(snapshot.entries.empty());
             const auto target = DeletionTarget::database(0, snapshot);
             EXPECT_EQ(check_deletion_target(target, t.layout, std::nullopt), Result<bool>(false));
             return outcome(delete_deletion_target(target, t.layout, std::nullopt));
         },
         "ok"},
        {"a file added after the snapshot",
         [&](Deletion& t) {
             write_file(t.recordings + "/a.opus", "a");
             const auto target = recordings_target(t);
             write_file(t.recordings + "/b.opus", "b");
             return check(t, target);
         },
         "DeletionSnapshotChanged"},
        {"a recorded file deleted meanwhile",
         [&](Deletion& t) {
             write_file(t.recordings + "/a.opus", "a");
             write_file(t.recordings + "/b.opus", "b");
             const auto target = recordings_target(t);
             fs::remove(t.recordings + "/a.opus");
             return check(t, target);
         },
         "ok"},
        {"a replaced subdirectory",
         [&](Deletion& t) {
             make_dir(t.recordings + "/sub");
             write_file(t.recordings + "/sub/a.opus", "a");
             const auto target = recordings_target(t);
             fs::remove_all(t.recordings + "/sub");
             make_dir(t.recordings + "/sub");
             return check(t, target);
         },
         "UnsafeLayout"},
        {"a file 16 levels down",
         [&](Deletion& t) {
             write_file(nest(t, 15) + "/deep.opus", "a");
             auto snapshot = snapshot_of(t.recordings, true);
             EXPECT_EQ(snapshot.entries.size(), 16u);
             return std::string("ok");
         },
         "ok"},
        {"a directory 16 levels down",
         [&](Deletion& t) {
             nest(t, 16);
             std::size_t budget = kSnapshotBudget;
             return outcome(snapshot_path(t.recordings, true, budget));
         },
         "InvalidGenerationState"},
        {"a name with a colon",
         [&](Deletion& t) {
             write_file(t.recordings + "/a:b", "a");
             std::size_t budget = kSnapshotBudget;
             return outcome(snapshot_path(t.recordings, true, budget));
         },
         "UnsafeLayout"},
        {"a name with a backslash",
         [&](Deletion& t) {
             make_dir(t.recordings + "/sub");
             write_file(t.recordings + "/sub/a\\b", "a");
             std::size_t budget = kSnapshotBudget;
             return outcome(snapshot_path(t.recordings, true, budget));
         },
         "UnsafeLayout"},
        {"64 targets",
         [](Deletion& t) {
             t.make_generation(id_of(200));
             for (std::uint8_t i = 0; i < 55; ++i) make_dir(t.generation_dir(id_of(i)));
             auto receipt = prepare_deletion_receipt(t.layout, id_of(200), false, false);
             if (receipt) {
                 EXPECT_EQ(receipt->targets.size(), 64u);
             }
             return outcome(receipt);
         },
         "ok"},
        {"65 targets",
         [](Deletion& t) {
             t.make_generation(id_of(200));
             for (std::uint8_t i = 0; i < 56; ++i) make_dir(t.generation_dir(id_of(i)));
             return outcome(prepare_deletion_receipt(t.layout, id_of(200), false, false));
         },
         "InvalidGenerationState"},
        {"a receipt naming the marker's own generation",
         [](Deletion& t) {
             t.make_generation(id_of(1));
             t.make_generation(id_of(2));
             auto receipt = prepare_deletion_receipt(t.layout, id_of(1), true, false);
             EXPECT_TRUE(receipt) << receipt.error();
             Selector selector;
             selector.generation = id_of(2);
             selector.pending_deletion = *receipt;
             write_file(t.marker(), encode_selector(selector));
             EXPECT_EQ(outcome(read_selected_generation(t.layout)), "UnsafeLayout");
             EXPECT_EQ(outcome(sweep_retired_generations(t.layout)), "UnsafeLayout");
             return outcome(read_marker(t.layout));
         },
         "UnsafeLayout"},
        {"a deletion stopped by a failure resumes",
         [&](Deletion& t) {
             make_dir(t.recordings + "/sub");
             for (const char* name : {"/a.opus", "/b.opus", "/sub/c.opus", "/sub/d.opus"}) {
                 write_file(t.recordings + name, "x");
             }
             const auto target = recordings_target(t);
             FileSystem failing = system_file_system();
             auto unlinks = std::make_shared<int>(0);
             failing.unlink = [unlinks](const char* path) {
                 if (++*unlinks == 3) {
                     errno = EIO;
                     return -1;
                 }
                 return ::unlink(path);
             };
             EXPECT_EQ(outcome(delete_deletion_target(target, t.layout, std::nullopt, failing)), "Io(5)");
             EXPECT_TRUE(fs::exists(t.recordings + "/sub"));
             EXPECT_EQ(outcome(delete_deletion_target(target, t.layout, std::nullopt)), "ok");
             EXPECT_TRUE(fs::is_directory(t.recordings));
             EXPECT_TRUE(fs::is_empty(t.recordings));
             return check(t, target);
         },
         "ok"},
        {"two retired records, one malformed",
         [](Deletion& t) {
             t.make_generation(id_of(1));
             t.make_generation(id_of(2));
             RetiredPreparation record;
             record.parent_identity = t.layout.database_directory_identity;
             record.target = DeletionTarget::generation_dir(hex_generation_id(id_of(1)),
                                                            snapshot_of(t.generation_dir(id_of(1)), true));
             EXPECT_EQ(outcome(write_retired_record(t.layout, record)), "ok");
             const std::string valid = t.core + "/.storage-retired-" + hex_generation_id(id_of(1)) + ".json";
             const std::string malformed = t.core + "/.storage-retired-" + hex_generation_id(id_of(2)) + ".json";
             EXPECT_EQ(outcome(write_retired_record(t.layout, record)), "Io(17)");
             write_file(malformed, R"({"version":1,"parent_identity":)");
             auto swept = sweep_retired_generations(t.layout);
             EXPECT_FALSE(fs::exists(t.generation_dir(id_of(1))));
             EXPECT_FALSE(fs::exists(valid));
             EXPECT_TRUE(fs::exists(t.generation_dir(id_of(2)) + "/Core/core.sqlite"));
             EXPECT_TRUE(fs::exists(malformed));
             return outcome(swept);
         },
         "ok"},
    };
    for (const Case& c : cases) {
        fs::remove_all(recordings);
        fs::remove_all(core);
        make_dir(core);
        make_dir(recordings);
        layout.database_directory_identity = identity(core);
        layout.recordings_identity = identity(recordings);
        EXPECT_EQ(c.run(*this), c.expected) << c.name;
    }
}

// The temporary files of marker publications that died before their rename
// go; a name of another form, or anything under the name that is not a
// private regular file, stays, and so does the marker.
TEST_F(Deletion, AbandonedPublicationFilesAreRemoved) {
    const auto pending = [&](const std::string& token) { return ".storage-generation-" + token + ".pending"; };
    write_file(marker(), "the marker");
    write_file(core + "/" + pending(std::string(32, 'a')), "a selector");
    write_file(core + "/" + pending(hex_generation_id(id_of(7))), "");
    std::vector<std::string> kept = {pending("abc"), pending(std::string(32, 'A')), pending(std::string(32, 'b')),
                                     pending(std::string(32, 'c')), pending(std::string(32, 'd'))};
    write_file(core + "/" + kept[0], "short token");
    write_file(core + "/" + kept[1], "capitals");
    write_file(core + "/" + kept[2], "readable by others", 0644);
    ASSERT_EQ(::symlink(marker().c_str(), (core + "/" + kept[3]).c_str()), 0);
    make_dir(core + "/" + kept[4]);

    auto removed = remove_abandoned_publications(layout);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 2u);
    auto left = pending_files();
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(read_all(marker()), "the marker");

    auto again = remove_abandoned_publications(layout);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0u);
}

TEST_F(Deletion, APreparedReceiptRecordsEverythingAndItsDeletionRemovesIt) {
    with_application_root();
    make_generation(id_of(1));
    make_generation(id_of(2));
    make_generation(id_of(3));
    write_file(layout.database_path, "base");
    write_file(layout.database_path + "-wal", "wal");
    write_file(recordings + "/old.opus", "audio");
    make_dir(dir.file("UploadOutbox"));
    write_file(dir.file("UploadOutbox/intent.json"), "{}");
    write_file(*layout.settings_path, "{}");

    auto receipt = prepare_deletion_receipt(layout, id_of(1), true, true, id_of(3));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->publisher_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(receipt->publisher_instance, publisher_instance().value());
    EXPECT_TRUE(receipt->policy_enabled && receipt->policy_fail_closed);
    EXPECT_FALSE(receipt->legacy_fence);
    // Eight database parts, Recordings, five artifacts, and generation 2 only.
    ASSERT_EQ(receipt->targets.size(), 15u);
    EXPECT_EQ(receipt->targets.back().generation, hex_generation_id(id_of(2)));
    EXPECT_TRUE(receipt->targets[0].snapshot.identity.has_value());
    EXPECT_FALSE(receipt->targets[3].snapshot.identity.has_value());  // no rollback journal
    EXPECT_EQ(receipt->selected_snapshot.entries.size(), 4u);

    Selector selector;
    selector.generation = id_of(1);
    selector.pending_deletion = *receipt;
    ASSERT_EQ(outcome(publish_marker(layout, selector, std::nullopt)), "ok");
    auto read = read_marker(layout);
    ASSERT_TRUE(read && read->has_value()) << outcome(read);
    EXPECT_EQ((*read)->selector.pending_deletion, receipt);

    auto targets = receipt->targets;
    std::stable_sort(targets.begin(), targets.end(), [&](const DeletionTarget& a, const DeletionTarget& b) {
        return target_order(layout, id_of(1), a, b);
    });
    for (const DeletionTarget& target : targets) {
        ASSERT_EQ(outcome(delete_deletion_target(target, layout, id_of(1))), "ok");
    }
    EXPECT_FALSE(fs::exists(layout.database_path));
    EXPECT_FALSE(fs::exists(layout.database_path + "-wal"));
    EXPECT_FALSE(fs::exists(generation_dir(id_of(2))));
    EXPECT_TRUE(fs::exists(generation_dir(id_of(1))));
    EXPECT_TRUE(fs::exists(generation_dir(id_of(3))));
    EXPECT_TRUE(fs::is_empty(recordings));
    EXPECT_TRUE(fs::is_empty(dir.file("UploadOutbox")));
    EXPECT_FALSE(fs::exists(*layout.settings_path));

    // A generation target that names the protected generation has no path.
    const auto own = DeletionTarget::generation_dir(hex_generation_id(id_of(1)), {});
    EXPECT_EQ(outcome(deletion_target_path(layout, own, id_of(1))), "UnsafeLayout");
    EXPECT_TRUE(target_order(layout, id_of(1), own, targets.front()));
}

TEST_F(Deletion, TheSettingsLockWaitsForAnotherProcessAtMostFiveSeconds) {
    auto none = acquire_settings_lock(layout);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());

    with_application_root();
    const std::string lock_path = dir.file("Settings/.settings.lock");
    store::private_store::test::Child holder([&] {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'L' : 'F';  // held until the child exits
    });
    ASSERT_EQ(holder.go(), 'L');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(acquire_settings_lock(layout)), "InvalidGenerationState");
    EXPECT_GE(std::chrono::steady_clock::now() - start, kSettingsLockWait);
    holder.finish();
}

TEST_F(Deletion, TheSettingsLockIsTakenWhenFree) {
    with_application_root();
    auto lock = acquire_settings_lock(layout);
    ASSERT_TRUE(lock && lock->has_value()) << outcome(lock);
    // Held: another descriptor of the same file cannot take it.
    const int other = ::open(dir.file("Settings/.settings.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

}  // namespace
}  // namespace norvalis::store::storage_generation::test
