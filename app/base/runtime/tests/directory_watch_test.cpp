// The directory watch over a real temporary directory.

#include "norvalis/app/runtime/directory_watch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "norvalis/support/testing/eventually.hpp"
#include "runtime_test_support.hpp"

namespace {

struct WatchedDirectory {
    WatchedDirectory() {
        char pattern[] = "/tmp/vn-rt-watch-XXXXXX";
        // mkdtemp writes the generated name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        path = ::mkdtemp(pattern);
        descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // The descriptor is closed here. Both tests declare this object before their watch, so the
    // watch is destroyed first.
    ~WatchedDirectory() {
        ::close(descriptor);
        std::filesystem::remove_all(path);
        // The first test renames the directory to this name and then makes a new one under the old
        // name, so both can exist. remove_all on a missing path just returns 0.
        std::filesystem::remove_all(path + ".moved");
    }
    std::string path;
    int descriptor = -1;
};

// Runs both executors until the predicate holds (or `bound` has passed).
template <class P>
bool pumpWatch(nt::ManualExecutor& io, nt::ManualExecutor& handlers, P predicate,
               std::chrono::milliseconds bound = 2s) {
    // Each attempt drains io before handlers, because a change is noticed on io and its report is
    // then queued on handlers. The changes come from the kernel in real time, so one drain may
    // find nothing yet and the pair is repeated every millisecond.
    return norvalis::support::testing::eventually(
        [&] {
            io.runUntilIdle();
            handlers.runUntilIdle();
            return predicate();
        },
        bound, 1ms);
}

using WatchChange = norvalis::app::runtime::DirectoryWatch::Change;

TEST(DirectoryWatch, ReportsEntryChangesThenOneRevokeAndNothingAfter) {
    nt::ManualExecutor io;
    nt::ManualExecutor handlers;
    WatchedDirectory directory;
    auto watch = norvalis::app::runtime::DirectoryWatch::make(directory.descriptor, io.executor());
    ASSERT_TRUE(watch.has_value());
    std::vector<WatchChange> changes;
    int cancels = 0;
    (*watch)->setEventHandler(handlers.executor(), [&](WatchChange change) { changes.push_back(change); });
    (*watch)->setCancelHandler([&] { ++cancels; });
    (*watch)->activate();
    // Lets whatever activate queued on io run before the first step touches the directory.
    io.runUntilIdle();

    struct Step {
        std::string name;
        std::function<void()> act;
    };
    // The steps build on each other and must keep this order: "a" is created, changed and renamed
    // to "b", and "b" is deleted.
    const std::vector<Step> steps{
        {"create and write", [&] { std::ofstream(directory.path + "/a") << "x"; }},
        {"attributes", [&] { ::chmod((directory.path + "/a").c_str(), 0600); }},
        {"rename inside", [&] { std::filesystem::rename(directory.path + "/a", directory.path + "/b"); }},
        {"delete", [&] { std::filesystem::remove(directory.path + "/b"); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        changes.clear();
        step.act();
        ASSERT_TRUE(pumpWatch(io, handlers, [&] { return !changes.empty(); }));
        // One step may give several reports, as creating and then writing a file can, so the
        // number is left open and the last one is compared.
        EXPECT_EQ(changes.back(), WatchChange::write);
    }

    // The watch follows the directory it was bound to, not its name.
    changes.clear();
    std::filesystem::rename(directory.path, directory.path + ".moved");
    ASSERT_TRUE(pumpWatch(io, handlers, [&] { return !changes.empty(); }));
    // The whole vector is compared: the rename must give exactly one revoke, with no write before
    // or after it.
    EXPECT_EQ(changes, std::vector<WatchChange>{WatchChange::revoke});
    // The old name now belongs to a different directory. One file goes into each of the two, so a
    // watch that followed either the name or the moved directory would add a second entry.
    std::filesystem::create_directory(directory.path);
    std::ofstream(directory.path + "/c") << "y";
    std::ofstream(directory.path + ".moved/d") << "z";
    // Nothing after a revoke: a report within 200 ms ends the wait and fails.
    EXPECT_FALSE(pumpWatch(
        io, handlers, [&] { return changes.size() > 1; }, 200ms));
    EXPECT_EQ(changes, std::vector<WatchChange>{WatchChange::revoke}) << "nothing after a revoke";

    (*watch)->cancel();
    // A revoke does not stand in for a cancel: the cancel handler still has to run, once.
    ASSERT_TRUE(pumpWatch(io, handlers, [&] { return cancels == 1; }));
    EXPECT_TRUE((*watch)->isClosed());
}

TEST(DirectoryWatch, CancelStopsReportsAndRefusesNonDirectories) {
    nt::ManualExecutor io;
    nt::ManualExecutor handlers;
    WatchedDirectory directory;
    auto watch = norvalis::app::runtime::DirectoryWatch::make(directory.descriptor, io.executor());
    ASSERT_TRUE(watch.has_value());
    int reports = 0;
    (*watch)->setEventHandler(handlers.executor(), [&](WatchChange) { ++reports; });
    (*watch)->activate();
    io.runUntilIdle();
    (*watch)->cancel();
    // The file is made after cancel but before io is drained again, so the change is there to be
    // seen while the cancel is still being processed.
    std::ofstream(directory.path + "/a") << "x";
    // The result is not used, because the next line checks the same condition and reports it.
    pumpWatch(io, handlers, [&] { return (*watch)->isClosed(); });
    EXPECT_TRUE((*watch)->isClosed());
    EXPECT_EQ(reports, 0);

    const std::string file = directory.path + "/file";
    std::ofstream(file) << "x";
    const int fileDescriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor is valid but names a regular file, so make fails with an errno value in its
    // error and not with a watch.
    auto refused = norvalis::app::runtime::DirectoryWatch::make(fileDescriptor, io.executor());
    ::close(fileDescriptor);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ENOTDIR);
}

}  // namespace
