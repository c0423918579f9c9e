/*
 * Builds on disk, and describes in an environment map, an isolation root that resolution accepts,
 * so that a test can start from a good one and spoil a single detail. makeIsolationRoot has to run
 * before the paths named by isolatedEnvironment exist.
 */
#pragma once

// An isolation root R as the development build's end-to-end runs prepare it:
// R, R/native, R/home and R/vexil-home at 0700 and the 24-byte marker at
// 0600, and the environment that names them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"

namespace norvalis::app::capture_state::capture_test {

// The chmod is needed because mkdir's mode is cut by the umask: 0777 under umask 022 would give
// 0755. A failed ASSERT leaves only this helper, not the calling test.
inline void makeDirectory(const std::string& path, mode_t mode = 0700) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << std::strerror(errno);
}

// An existing file is truncated and keeps its old mode through open, so the chmod sets the mode in
// both cases.
inline void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline void makeIsolationRoot(const std::string& root) {
    makeDirectory(root);
    makeDirectory(root + "/native");
    makeDirectory(root + "/home");
    makeDirectory(root + "/vexil-home");
    writeFile(root + "/.velmora-norvalis-e2e-root-v1", "velmora-norvalis-e2e-v1\n");
}

// HOME and CFFIXED_USER_HOME deliberately name the same directory.
inline app::ports::EnvironmentMap isolatedEnvironment(const std::string& root) {
    return {{"VELMORA_NORVALIS_E2E_ISOLATED", "1"},
            {"VELMORA_NORVALIS_E2E_ROOT", root},
            {"VELMORA_NORVALIS_E2E_NATIVE_ROOT", root + "/native"},
            {"HOME", root + "/home"},
            {"VEXIL_HOME", root + "/vexil-home"},
            {"CFFIXED_USER_HOME", root + "/home"}};
}

using TemporaryDirectory = norvalis::app::testing::TemporaryDirectory;

}  // namespace norvalis::app::capture_state::capture_test
