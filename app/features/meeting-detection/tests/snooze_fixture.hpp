#pragma once

// A private control root under /tmp (mode 0700) holding the owner lease and
// the snooze file, a persistence over it driven by one manual executor (the
// main executor and the file queue's pool alike), and the lines it logs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/meeting_detection/meeting_detection_snooze_persistence.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"

namespace norvalis::app::meeting_detection::snooze_fixture {

class ControlRoot {
public:
    ControlRoot() { ::mkdir(control().c_str(), 0700); }

    const std::string& path() const { return directory_.path(); }
    // The control directory; the owner lease lies beside it.
    std::string control() const { return path() + "/control"; }
    std::string file() const { return control() + "/detection-snoozes.json"; }
    std::string lock() const { return path() + "/native-owner.lock"; }

private:
    norvalis::app::testing::TemporaryDirectory directory_{"nv-snoozes"};
};

using norvalis::app::testing::readFile;
using norvalis::app::testing::writeFile;

// The persistence with the real single-owner lease of the root.
struct SnoozeRig {
    testing::ManualExecutor executor;
    ControlRoot root;
    std::shared_ptr<settings::VelmoraNorvalisSingleOwnerLease> lease;
    std::vector<std::string> logged;
    int ownerChecks = 0;
    std::shared_ptr<MeetingDetectionSnoozePersistence> persistence;

    SnoozeRig() {
        auto acquired = settings::VelmoraNorvalisSingleOwnerLease::acquire(root.lock());
        EXPECT_TRUE(acquired.has_value());
        if (acquired) lease = std::move(*acquired);
        persistence = MeetingDetectionSnoozePersistence::create(
            executor.executor(), executor.executor(), root.file(),
            [this] {
                ++ownerChecks;
                return lease->validate();
            },
            [this](std::string_view line) { logged.emplace_back(line); });
    }
    ~SnoozeRig() {
        persistence.reset();
        executor.runUntilIdle();
    }

    // Loads and answers the result the completion received.
    MeetingDetectionSnoozeLoadResult load() {
        std::optional<MeetingDetectionSnoozeLoadResult> result;
        persistence->load([&](MeetingDetectionSnoozeLoadResult r) { result = std::move(r); });
        executor.runUntilIdle();
        EXPECT_TRUE(result.has_value());
        return result ? *result : MeetingDetectionSnoozeLoadResult{};
    }
};

}  // namespace norvalis::app::meeting_detection::snooze_fixture
