// The placement store over the Linux user-defaults file: what a flush
// leaves on disk is what the next launch reads, and a save the disk refused
// stays unsaved.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "norvalis/app/linux_defaults/linux_user_defaults.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/overlay/overlay_placement_store.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace {

using namespace norvalis;
using namespace norvalis::app;
namespace fs = std::filesystem;

class DefaultsFileLogger final : public observability::Logger {
public:
    // Level and message are taken by value, so the coroutine frame owns them even if the body runs
    // after the caller's arguments are gone. The lock is held with no suspension point before
    // co_return.
    norvalis::app::runtime::Async<void> log(observability::LogLevel level, std::string message,
                                            std::optional<observability::LogMetadata>) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, std::move(message));
        co_return;
    }
    // Returns a copy made under the lock, so a test can index the result while later log calls
    // append to the original.
    std::vector<std::pair<observability::LogLevel, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<observability::LogLevel, std::string>> lines_;
};

struct ConfigHome {
    ConfigHome() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string rather than a literal.
        std::string pattern = (fs::temp_directory_path() / "norvalis-placement-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ConfigHome() {
        std::error_code ignored;
        // The error_code overload reports filesystem errors without throwing, which matters inside
        // a destructor.
        fs::remove_all(path, ignored);
    }
    std::string path;
};

// One launch: the defaults file's store and a placement store over it.
struct Launch {
    explicit Launch(const std::string& config, boost::asio::thread_pool& pool, DefaultsFileLogger& logger)
        : defaults(config, pool.get_executor()), store(defaults, main.executor(), queue.executor(), logger) {}

    // Drives one coroutine to its end on the calling thread, with no real main loop.
    void run(norvalis::app::runtime::Async<void> body) {
        auto task = norvalis::app::runtime::spawn(main.executor(), std::move(body));
        // Adding the two results, rather than joining them with ||, drains both executors on each
        // pass. Work on one can post to the other, so the loop stops only after a pass in which
        // neither ran anything.
        while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
        }
        ASSERT_TRUE(task.isFinished());
    }

    // Members are built in declaration order, and the store's constructor takes both executors and
    // the defaults, so it must stay last. It is also destroyed first.
    norvalis::app::testing::ManualExecutor main;
    norvalis::app::testing::ManualExecutor queue;
    norvalis::app::linux_defaults::LinuxUserDefaults defaults;
    overlay::RecordingOverlayPlacementStore store;
};

using Placement = overlay::SharedRecordingOverlayPlacement;
// A and B share the id string but differ in mode and both numbers, so a leftover A cannot compare
// equal to B.
const Placement filePlacementA{Placement::Mode::floating, "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8", 0.3, 0.05};
const Placement filePlacementB{Placement::Mode::notch, "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8", 0.5, 0};

TEST(RecordingOverlayPlacementStoreOnDisk, TheNextLaunchReadsWhatTheLastFlushWrote) {
    ConfigHome home;
    boost::asio::thread_pool pool(2);
    DefaultsFileLogger logger;
    {
        // The inner scope destroys the first launch before the second is built, so the two share
        // only the config folder, pool and logger.
        Launch first(home.path, pool, logger);
        first.run(first.store.loadPlacement());
        EXPECT_EQ(first.store.placement(), std::nullopt);
        first.store.update(filePlacementA);
        // Two updates before one flush: the later one, B, is what must reach the disk.
        first.store.update(filePlacementB);
        first.run(first.store.flush());
        EXPECT_FALSE(first.store.hasUnsavedPlacement());
    }
    Launch second(home.path, pool, logger);
    second.run(second.store.loadPlacement());
    EXPECT_EQ(second.store.placement(), filePlacementB);
    EXPECT_TRUE(logger.lines().empty());
    pool.join();
}

TEST(RecordingOverlayPlacementStoreOnDisk, ASaveTheDiskRefusedStaysUnsavedWithOneWarning) {
    ConfigHome home;
    boost::asio::thread_pool pool(2);
    DefaultsFileLogger logger;
    {
        Launch launch(home.path, pool, logger);
        // A file where the defaults folder should be: every save fails
        // (permissions alone would not stop a test running as root).
        fs::remove_all(home.path + "/velmora-norvalis");
        // The temporary stream closes at the end of this statement, so the blocking file exists
        // before the flush starts.
        std::ofstream(home.path + "/velmora-norvalis") << "in the way";
        launch.store.update(filePlacementA);
        launch.run(launch.store.flush());
        EXPECT_TRUE(launch.store.hasUnsavedPlacement());
        EXPECT_EQ(launch.store.placement(), filePlacementA);
        auto lines = logger.lines();
        // ASSERT leaves the test here on a wrong count, so lines[0] is never read from an empty
        // vector.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, observability::LogLevel::warn);
        // With the obstacle gone, the next launch finds no placement because none was saved, not
        // because the path is blocked.
        fs::remove(home.path + "/velmora-norvalis");
    }
    Launch next(home.path, pool, logger);
    next.run(next.store.loadPlacement());
    EXPECT_EQ(next.store.placement(), std::nullopt) << "the refused placement never reached the disk";
    pool.join();
}

}  // namespace
