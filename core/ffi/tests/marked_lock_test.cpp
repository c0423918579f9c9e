#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string run_marked_lock_child(const std::string& family) {
    const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "core-ffi-marked-lock-child";
    const std::string command = program.string() + " " + family;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::array<char, 64> line{};
    std::string output;
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) output += line.data();
    const int status = pclose(pipe);
    return status == 0 ? output : "child failed: " + output;
}

struct ChildMarkCase {
    std::string family;
    // The failing call, then the same call again; "owner" adds an unreadable
    // document on the marked owner, then the call on the other owner.
    std::string statuses;
};

// An internal failure is answered with the family's status; one thrown under
// the recording or companion registry lock marks it for good, while the auth
// registry goes on answering. One thrown under an owner's lock marks only
// that owner, which then answers 4 even to a document it could not read.
TEST(MarkedLock, FailureStatusAndWhatStaysMarked) {
    const std::vector<ChildMarkCase> cases = {
        {"recording", "6 4\n"}, {"companion", "5 4\n"}, {"auth", "12 2\n"},
        {"policy", "10 0\n"},   {"owner", "5 4 4 0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_marked_lock_child(c.family), c.statuses) << c.family;
}

}  // namespace
