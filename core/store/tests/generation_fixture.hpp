#pragma once

// A storage layout in a scratch directory for the generation file tests:
//
//   <root>/Core/core.sqlite     the configured database (not created)
//   <root>/Recordings/
//
// Identities carry birth times, which the generation code requires; the
// fixture checks once that the scratch file system reports them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "generation_files.hpp"
#include "private_store_test_support.hpp"

namespace norvalis::store::storage_generation::test {

namespace fs = std::filesystem;
using store::private_store::test::ScratchDir;
using store::private_store::test::write_file;
using Kind = StorageGenerationError::Kind;

inline bool birth_times_available() {
    static const bool available = [] {
        ScratchDir dir;
        auto status = status_of_path(dir.path());
        return status && status->identity.created.has_value();
    }();
    return available;
}

inline constexpr const char* kNoBirthTimes =
    "the scratch directory's file system reports no birth times (statx STATX_BTIME); "
    "run the tests with TMPDIR on a file system that does (ext4, btrfs, xfs, tmpfs on Linux 5.11+)";

inline GenerationId id_of(std::uint8_t seed) {
    GenerationId id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(seed + i);
    return id;
}

inline std::string read_all(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return out;
}

inline void make_dir(const std::string& path, mode_t mode = 0700) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ::chmod(path.c_str(), mode);
}

template <class T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : result.error().diagnostic();
}

class GenerationLayout : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(birth_times_available()) << kNoBirthTimes;
        core = dir.file("Core");
        recordings = dir.file("Recordings");
        make_dir(core);
        make_dir(recordings);
        layout.database_path = core + "/core.sqlite";
        layout.recordings_path = recordings;
        layout.database_directory_identity = identity(core);
        layout.recordings_identity = identity(recordings);
    }

    // The standard arrangement: the application root holds Core and
    // Recordings, and the settings file lies in its default place.
    void with_application_root() {
        layout.application_root = dir.path();
        make_dir(dir.file("Settings"));
        layout.settings_path = dir.file("Settings/settings.json");
        layout.settings_default_location = true;
    }

    static FileIdentity identity(const std::string& path) {
        auto id = identity_of_path(path);
        EXPECT_TRUE(id) << path;
        return id ? *id : FileIdentity{};
    }

    std::string marker() const { return core + "/storage-generation-v1.json"; }
    std::string generation_dir(const GenerationId& id) const { return core + "/storage-" + hex_generation_id(id); }

    // A generation directory with a database file and a recording.
    void make_generation(const GenerationId& id) {
        const std::string g = generation_dir(id);
        make_dir(g);
        make_dir(g + "/Core");
        make_dir(g + "/Recordings");
        write_file(g + "/Core/core.sqlite", "db");
        write_file(g + "/Recordings/a.opus", "audio");
    }

    // Names in the database directory that a publication leaves behind.
    std::vector<std::string> pending_files() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(core)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".pending")) out.push_back(name);
        }
        return out;
    }

    ScratchDir dir;
    std::string core;
    std::string recordings;
    StorageLayout layout;
};

}  // namespace norvalis::store::storage_generation::test
