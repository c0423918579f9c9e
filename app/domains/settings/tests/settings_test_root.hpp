#pragma once

// A fresh 0700 directory under /tmp for one test, removed with everything in
// it at the end, and small file helpers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/app/testing/temporary_directory.hpp"

namespace norvalis::app::settings::settings_test {

using TemporaryRoot = norvalis::app::testing::TemporaryDirectory;

using norvalis::app::testing::readFile;
using norvalis::app::testing::writeFile;

// The permission bits of the entry (not followed); -1 when it is missing.
inline int modeOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return -1;
    return static_cast<int>(status.st_mode & 07777);
}

}  // namespace norvalis::app::settings::settings_test
