#pragma once

// A fresh directory for one test under the system's temporary directory,
// removed with everything in it when the object goes. mkdtemp makes it
// owner-only (0700), which the owner-only file checks under test expect of
// their parent. The name starts with `prefix`, so that a directory left
// behind by a crashed test says whose it was. Construction throws when no
// directory can be made; copying is refused, so that one test removes it once.
//
// `writeFile` and `readFile` are the small file helpers those tests share:
// the write sets exactly `mode` (whatever the umask) and fails the test on a
// short write; the read answers nothing for a missing file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace norvalis::app::testing {

class TemporaryDirectory {
public:
    explicit TemporaryDirectory(std::string_view prefix = "norvalis-test") {
        const auto base = std::filesystem::canonical(std::filesystem::temp_directory_path());
        std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        }
        path_ = std::move(pattern);
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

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

}  // namespace norvalis::app::testing
