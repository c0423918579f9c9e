#pragma once

// Starts one of this module's test helper programs (built beside the test
// executable) with its standard output on a pipe, for the crash tests that
// kill it at random points.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace norvalis::recording::runtime_testing {

// The child `name` run with `directory` and `limit`; the pipe's read end is
// returned in `read_end`. -1 when it cannot be started.
inline pid_t spawn_helper_child(const char* name, const std::filesystem::path& directory, std::uint64_t limit,
                                int& read_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
    std::vector<std::string> args = {program, directory.string(), std::to_string(limit)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), ::environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    read_end = fds[0];
    return pid;
}

}  // namespace norvalis::recording::runtime_testing
