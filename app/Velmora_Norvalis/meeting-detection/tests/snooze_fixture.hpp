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

#include "norvalis/app/meeting_detection_snooze_persistence.hpp"
#include "norvalis/testing/manual_executor.hpp"

namespace norvalis::app::snooze_fixture {

class ControlRoot {
public:
    ControlRoot() {
        char pattern[] = "/tmp/nv-snoozes-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        path_ = pattern;
        ::chmod(path_.c_str(), 0700);
        ::mkdir(control().c_str(), 0700);
    }
    ~ControlRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ControlRoot(const ControlRoot&) = delete;
    ControlRoot& operator=(const ControlRoot&) = delete;

    const std::string& path() const { return path_; }
    // The control directory; the owner lease lies beside it.
    std::string control() const { return path_ + "/control"; }
    std::string file() const { return control() + "/detection-snoozes.json"; }
    std::string lock() const { return path_ + "/native-owner.lock"; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The persistence with the real single-owner lease of the root.
struct SnoozeRig {
    testing::ManualExecutor executor;
    ControlRoot root;
    std::shared_ptr<VelmoraNorvalisSingleOwnerLease> lease;
    std::vector<std::string> logged;
    int ownerChecks = 0;
    std::shared_ptr<MeetingDetectionSnoozePersistence> persistence;

    SnoozeRig() {
        auto acquired = VelmoraNorvalisSingleOwnerLease::acquire(root.lock());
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

}  // namespace norvalis::app::snooze_fixture
