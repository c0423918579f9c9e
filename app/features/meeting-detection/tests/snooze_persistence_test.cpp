/*
 * Runs loads, saves, flushes and discards of the stored snooze document against real files with
 * real modes and owners. Each test block or table case builds its own SnoozeRig, so files, log
 * lines and check counts never carry over. Saves and flushes make progress as the rig's executor
 * is driven, which lets a test look at the file between two handlers. A successful load, or a
 * discard that removed the file, leaves the persistence anchored; a save made before that waits in
 * memory.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/runtime/task.hpp"
#include "snooze_fixture.hpp"

namespace norvalis::app::meeting_detection::snooze_test {

using namespace snooze_fixture;
using ReadError = support::norvalis_private_filesystem::ControlJSONReadError;

// Runs `flush` as a task on the rig's executor; the flag tells when it ended.
runtime::Async<void> flushInto(std::shared_ptr<MeetingDetectionSnoozePersistence> persistence, std::string name,
                               std::vector<std::string>* order) {
    // The name is appended only once the flush has ended, so the vector's order is the order of
    // completion. Persistence and name come by value because the coroutine outlives the call that
    // made it; `order` is a bare pointer, so the caller must drain the executor before its vector
    // goes away.
    co_await persistence->flush();
    order->push_back(std::move(name));
}

TEST(DetectionSnoozePersistence, LoadAnswersTheStoredBytesOrNothingAndAnchorsOnlyOnSuccess) {
    struct Case {
        std::string name;
        // With nullopt no file is written and `mode` goes unused.
        std::optional<std::string> stored;
        mode_t mode;
        MeetingDetectionSnoozeLoadResult expected;
        bool anchored;
    };
    const std::string document = R"({"snoozes":[],"version":1})";
    // The limit is inclusive: 4096 bytes load, 4097 do not. Blanks alone come back unchanged, so a
    // load judges size and permissions but not whether the text is JSON. A missing file counts as
    // success with an empty optional and therefore anchors.
    const std::vector<Case> cases{
        {"no file", std::nullopt, 0600, std::optional<std::string>(), true},
        {"a stored document", document, 0600, std::optional<std::string>(document), true},
        {"exactly 4096 bytes", std::string(4096, ' '), 0600, std::optional<std::string>(std::string(4096, ' ')), true},
        {"4097 bytes", std::string(4097, ' '), 0600, std::unexpected(ReadError::maximumSizeExceeded), false},
        {"mode 0644", document, 0644, std::unexpected(ReadError::permissionsRejected), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnoozeRig rig;
        if (c.stored) writeFile(rig.root.file(), *c.stored, c.mode);
        EXPECT_EQ(rig.load(), c.expected);
        EXPECT_EQ(rig.persistence->isAnchored(), c.anchored);
    }
}

TEST(DetectionSnoozePersistence, LoadFailsWithoutTheLeaseOrTheDirectory) {
    {
        SnoozeRig rig;
        // The directory stays intact and only the lock file goes, so the failure has to come from
        // the lease check.
        ASSERT_EQ(::unlink(rig.root.lock().c_str()), 0);
        const auto result = rig.load();
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(std::holds_alternative<settings::VelmoraNorvalisOwnerLeaseError>(result.error()));
        EXPECT_FALSE(rig.persistence->isAnchored());
    }
    {
        // A directory open to the group is no private control directory.
        SnoozeRig rig;
        ASSERT_EQ(::chmod(rig.root.control().c_str(), 0770), 0);
        const auto result = rig.load();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), MeetingDetectionSnoozeLoadError(support::PlatformError{
                                      support::ErrorDomain::foundation, kFileReadNoPermissionError, {}, {}}));
    }
}

TEST(DetectionSnoozePersistence, SavesCoalesceIntoTheFirstAndTheLastDocument) {
    SnoozeRig rig;
    ASSERT_TRUE(rig.load().has_value());
    rig.persistence->save(R"({"n":1})");
    // The first save already has its write under way, so this document only waits and the next
    // save replaces it: of 1, 2 and 3, the file holds 1 and then 3.
    rig.persistence->save(R"({"n":2})");
    rig.persistence->save(R"({"n":3})");
    EXPECT_TRUE(rig.persistence->isWriting());

    std::vector<std::string> order;
    runtime::spawnDetached(rig.executor.executor(), flushInto(rig.persistence, "first", &order));
    runtime::spawnDetached(rig.executor.executor(), flushInto(rig.persistence, "second", &order));

    // Every document the file held, one handler at a time.
    std::vector<std::string> seen;
    // Reading after every single handler is what would expose a written {"n":2}; draining the
    // executor in one go would show the last document alone. Consecutive equal readings are folded
    // into one.
    while (rig.executor.runOne()) {
        const auto now = readFile(rig.root.file());
        if (now && (seen.empty() || seen.back() != *now)) seen.push_back(*now);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":1})", R"({"n":3})"}));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(rig.persistence->isWriting());
    EXPECT_TRUE(rig.logged.empty());

    struct stat status {};
    ASSERT_EQ(::stat(rig.root.file().c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permission bits along with setuid, setgid
    // and sticky.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(DetectionSnoozePersistence, FailedWritesLogOnceAndLetFlushReturn) {
    struct Case {
        std::string name;
        std::string document;
        bool dropLease;
        int attempts;  // each begins with one owner check
    };
    // The array is given up after one attempt, while the other failures are tried three times. The
    // oversized document is valid JSON of 6 + 4100 + 2 = 4108 bytes, so size is its only flaw.
    const std::vector<Case> cases{
        {"a JSON array fails at once", "[1,2]", false, 1},
        {"not JSON", "{", false, 3},
        {"over 4096 bytes", R"({"k":")" + std::string(4100, 'x') + R"("})", false, 3},
        {"a lease that fails its check", R"({"n":1})", true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnoozeRig rig;
        ASSERT_TRUE(rig.load().has_value());
        if (c.dropLease) {
            // The lock goes after the load, since without it the load would fail and the save
            // would merely stay pending.
            ASSERT_EQ(::unlink(rig.root.lock().c_str()), 0);
        }
        // Leaves out checks made during the load, so the count below belongs to the save alone.
        rig.ownerChecks = 0;
        rig.persistence->save(c.document);
        std::vector<std::string> order;
        runtime::spawnDetached(rig.executor.executor(), flushInto(rig.persistence, "flushed", &order));
        rig.executor.runUntilIdle();
        // One line per failed save, whether it took one attempt or three.
        EXPECT_EQ(rig.logged, (std::vector<std::string>{MeetingDetectionSnoozePersistence::kSaveFailedLine}));
        EXPECT_EQ(order, (std::vector<std::string>{"flushed"}));
        EXPECT_EQ(rig.ownerChecks, c.attempts);
        EXPECT_FALSE(readFile(rig.root.file()).has_value());
    }
}

TEST(DetectionSnoozePersistence, FlushReturnsAtOnceWhenNothingCanBeWritten) {
    SnoozeRig rig;
    std::vector<std::string> order;
    runtime::spawnDetached(rig.executor.executor(), flushInto(rig.persistence, "idle", &order));
    rig.executor.runUntilIdle();
    // Before any load nothing is anchored: a save stays pending, flush returns.
    rig.persistence->save(R"({"n":1})");
    runtime::spawnDetached(rig.executor.executor(), flushInto(rig.persistence, "unanchored", &order));
    rig.executor.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"idle", "unanchored"}));
    EXPECT_FALSE(readFile(rig.root.file()).has_value());
    // The load anchors, and the pending document goes out.
    ASSERT_TRUE(rig.load().has_value());
    // No further save or executor run is needed here: the document was written by the time the
    // rig's load returned.
    EXPECT_EQ(readFile(rig.root.file()), R"({"n":1})");
}

TEST(DetectionSnoozePersistence, DiscardRemovesOnlyAPrivateFileAndThenAnchors) {
    struct Case {
        std::string name;
        std::string stored;
        mode_t mode;
        bool chownAway;
        bool removed;
    };
    // Mode and owner decide about removal, while content and size do not: 4097 bytes are too many
    // to load but can still be discarded.
    const std::vector<Case> cases{
        {"a refused document", R"({"version":9})", 0600, false, true},
        {"4097 bytes", std::string(4097, ' '), 0600, false, true},
        {"mode 0644", R"({"version":1})", 0644, false, false},
        {"owned by uid 65534", R"({"version":1})", 0600, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnoozeRig rig;
        writeFile(rig.root.file(), c.stored, c.mode);
        if (c.chownAway) {
            // Giving a file to another uid takes root or CAP_CHOWN on Linux, so this case needs a
            // privileged test process.
            ASSERT_EQ(::chown(rig.root.file().c_str(), 65534, 65534), 0);
        }
        (void)rig.load();
        // Stays empty until the callback runs, so a callback that never comes matches neither true
        // nor false below.
        std::optional<bool> answer;
        rig.persistence->discardStoredDocument([&](bool removed) { answer = removed; });
        rig.executor.runUntilIdle();
        EXPECT_EQ(answer, c.removed);
        EXPECT_EQ(readFile(rig.root.file()).has_value(), !c.removed);
        // Where the file is kept, the load was refused as well, so neither step has anchored.
        EXPECT_EQ(rig.persistence->isAnchored(), c.removed);
        if (c.removed) {
            // Later snoozes are written again.
            rig.persistence->save(R"({"n":2})");
            rig.executor.runUntilIdle();
            EXPECT_EQ(readFile(rig.root.file()), R"({"n":2})");
        }
    }
}

}  // namespace norvalis::app::meeting_detection::snooze_test
