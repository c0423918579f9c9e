#pragma once

// Small helpers for the private store tests: scratch directories, expected
// failures, child processes that hold locks of their own, and the failure
// states of the process-wide registries.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/store/error.hpp"
#include "private_store.hpp"

namespace norvalis::store::private_store::test {

inline constexpr uid_t kOtherUser = 65534;

// An owner-only scratch directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvalis-private-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

inline void write_file(const std::string& path, std::string_view content, mode_t mode = 0600) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

// Tests of ownership need a user that can hand files to someone else.
inline bool can_change_owner() { return ::geteuid() == 0; }

// The reason of a private-store refusal, or a marker when the result is not one.
template <class T>
std::string refusal(const std::expected<T, StoreError>& result) {
    if (result) return "<success>";
    const StoreError& error = result.error();
    if (!error.is(StoreErrorKind::CorruptState) || error.label() != kPrivateStoreKind) {
        return "<other: " + error.message() + ">";
    }
    return error.reason();
}

template <class T>
std::string refusal(const std::expected<T, GuardedOpenRefusal>& result) {
    if (result) return "<success>";
    return refusal(std::expected<T, StoreError>(std::unexpected(result.error().error)));
}

// The message of a busy result, or a marker when the result is not one.
template <class T>
std::string busy_message(const std::expected<T, StoreError>& result) {
    if (result) return "<success>";
    const StoreError& error = result.error();
    const SqlError* sql = error.sql_error();
    if (sql == nullptr || sql->primary_code() != 5) return "<other: " + error.message() + ">";
    return sql->message;
}

// A forked child that runs `body` after the parent says "go", reports one
// byte back and then waits for the parent to let it finish. The fork happens
// before the parent takes any gate, so the child holds descriptors of its own.
class Child {
public:
    // `body` runs in the child between the parent's go() and finish(); its
    // result byte is sent back. `after` runs once the parent calls finish().
    explicit Child(
        std::function<char()> body, std::function<char()> after = [] { return char{0}; }) {
        int to_child[2];
        int to_parent[2];
        if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            char signal = 0;
            if (::read(to_child[0], &signal, 1) != 1) ::_exit(90);
            char result = body();
            if (::write(to_parent[1], &result, 1) != 1) ::_exit(91);
            if (::read(to_child[0], &signal, 1) != 1) ::_exit(92);
            result = after();
            if (::write(to_parent[1], &result, 1) != 1) ::_exit(93);
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        to_child_ = to_child[1];
        from_child_ = to_parent[0];
    }
    ~Child() {
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Lets the child run its body and returns its result byte.
    char go() { return exchange(); }
    // Lets the child run its second step and returns its result byte.
    char finish() { return exchange(); }

private:
    char exchange() {
        const char signal = 1;
        if (::write(to_child_, &signal, 1) != 1) return 'E';
        char result = 'E';
        if (::read(from_child_, &result, 1) != 1) return 'E';
        return result;
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

// A helper program built beside the test executable (TEST_HELPERS of the
// module), started with posix_spawn: a forked copy of a large sanitized test
// process would pay for every page of the parent's heap either side writes.
// `descriptors` are (open descriptor, number in the child) pairs; the child
// gets those and its standard streams. Returns the child's pid, or -1.
inline pid_t spawn_helper(std::string_view helper, std::vector<std::string> args,
                          const std::vector<std::pair<int, int>>& descriptors) {
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / std::string(helper)).string();
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (const auto& [fd, number] : descriptors) ::posix_spawn_file_actions_adddup2(&actions, fd, number);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Marks a registry poisoned, as an exception escaping while it was locked would.
template <class Registry>
void poison(Registry& registry) {
    try {
        auto locked = registry.lock();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
}

inline void poison_directory_registry() { poison(detail::directory_registry()); }
inline void clear_directory_registry_poison() { detail::directory_registry().clear_poison(); }
inline void poison_descriptor_registry() { poison(detail::descriptor_registry()); }
inline void clear_descriptor_registry_poison() { detail::descriptor_registry().clear_poison(); }

inline std::size_t quarantine_size() { return detail::descriptor_registry().lock()->quarantine.size(); }

// Parks a descriptor in the quarantine; refused (false) when it is full.
inline bool quarantine_descriptor(UniqueFd fd) {
    auto registry = detail::descriptor_registry().lock();
    if (registry->quarantine.size() >= kQuarantineLimit) return false;
    registry->quarantine.push_back({std::move(fd), nullptr});
    return true;
}

// Closes every quarantined descriptor (the process otherwise keeps them).
inline void clear_quarantine() { detail::descriptor_registry().lock()->quarantine.clear(); }

}  // namespace norvalis::store::private_store::test
