/*
 * Gives the tests a scratch directory, helpers that build and inspect entries in it, and
 * generators for access lists and file content. SetUp records the open descriptors before it makes
 * the root, and TearDown removes the tree and compares, so a derived fixture must close what it
 * holds before it calls the base TearDown. The helpers' ASSERT checks return from the helper
 * alone; the calling test runs on after a failed setup step.
 */
#pragma once

// Every private-filesystem case runs in a fresh mkdtemp root under /tmp and
// must leave the process's descriptor table as it found it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::support::testing {

// The uid that owns "another user's" entries (the tests run as root).
inline constexpr uid_t otherUser = 65534;

// The listing's own descriptor is in the set too, at the lowest free number. Without a leak both
// calls see the same set, say 0 to 3 with 3 for the listing; a descriptor leaked at 3 pushes the
// listing to 4 and the sets differ. Numbers are compared, not what they refer to.
inline std::set<std::string> openDescriptors() {
    std::set<std::string> names;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return names;
    }
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.') {
            names.insert(entry->d_name);
        }
    }
    ::closedir(directory);
    return names;
}

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id;
};

// The kernel's byte form of an access list (version 2, little-endian).
inline std::string encodeAcl(const std::vector<AclEntry>& entries, std::uint32_t version = 2) {
    std::string bytes;
    // Appends the low byte first, so put(2, 4) gives 02 00 00 00 on any host. An entry takes 2 + 2
    // + 4 bytes, so a list of three is 4 + 24 = 28 bytes long.
    const auto put = [&bytes](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes += static_cast<char>((value >> (8 * i)) & 0xff);
        }
    };
    put(version, 4);
    for (const AclEntry& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return bytes;
}

class PrivateFilesystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        descriptorsBefore_ = openDescriptors();
        char pattern[] = "/tmp/nv-private-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        root_ = pattern;
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        EXPECT_EQ(openDescriptors(), descriptorsBefore_) << "descriptors left open";
    }

public:
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    void makeDirectory(const std::string& relative, mode_t mode = 0700) {
        ASSERT_EQ(::mkdir(path(relative).c_str(), 0700), 0) << relative << ": " << std::strerror(errno);
        // mkdir filters its mode through the umask; chmod sets the exact bits, the sticky bit
        // included.
        ASSERT_EQ(::chmod(path(relative).c_str(), mode), 0) << std::strerror(errno);
    }

    void writeFile(const std::string& relative, const std::string& bytes, mode_t mode = 0600) {
        const std::string full = path(relative);
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << full << ": " << std::strerror(errno);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        // Set last, because the umask filters the mode given to open and a write can clear a
        // set-user-id bit.
        ASSERT_EQ(::chmod(full.c_str(), mode), 0);
    }

    std::string readFile(const std::string& relative) const {
        std::string bytes;
        const int fd = ::open(path(relative).c_str(), O_RDONLY | O_CLOEXEC);
        // Any failed open gives this marker, not just a missing file. A failed read below ends the
        // loop as end of file does, with the bytes so far.
        if (fd < 0) {
            return "<missing>";
        }
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        return bytes;
    }

    void chownTo(const std::string& relative, uid_t user) {
        ASSERT_EQ(::lchown(path(relative).c_str(), user, user), 0) << std::strerror(errno);
    }

    // Writes an access list; fails the test where the file system refuses it,
    // so that an ACL case never passes for want of ACL support.
    void setAccessAcl(const std::string& relative, const std::string& bytes) {
        ASSERT_EQ(::setxattr(path(relative).c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0), 0)
            << "the file system refused an access list on " << path(relative) << ": " << std::strerror(errno);
    }

    mode_t modeOf(const std::string& relative) const {
        struct stat status {};
        if (::lstat(path(relative).c_str(), &status) != 0) {
            // Lies outside the 07777 mask, so it equals no real mode.
            return static_cast<mode_t>(-1);
        }
        return status.st_mode & 07777;
    }

    std::vector<std::string> namesIn(const std::string& relative) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path(relative))) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no fixed order, so sorting is what lets callers compare lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string root_;

private:
    std::set<std::string> descriptorsBefore_;
};

// Reproducible file content of any size.
inline std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
    // The standard fixes this generator's sequence, so equal size and seed give equal bytes
    // everywhere.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

inline std::string reasonOf(const PlatformError& error) { return error.reasonEntry.value_or("<none>"); }

}  // namespace norvalis::app::support::testing
