// Crash safety of a sealed journal: a child process appends planned frames
// and is killed with SIGKILL at random moments, over and over. Each time the
// journal must open in Recover mode as an intact prefix of the plan holding at
// least every frame whose append had returned, and the next child appends on
// from there.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "helper_child.hpp"
#include "journal_crash_plan.hpp"
#include "journal_fixture.hpp"
#include "norvalis/support/hex.hpp"

extern char** environ;

namespace norvalis::recording::journal_test {
namespace {

namespace plan = journal_crash_plan;

// What the child printed up to its first whole line (its first append), or
// all of it when it ends before one.
std::string first_line(int fd) {
    std::string out;
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
        out.push_back(c);
        if (c == '\n') break;
    }
    return out;
}

std::string drain(int fd, std::string out) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The frames whose append returned: the numbers the child printed.
std::uint64_t confirmed_frames(const std::string& output, std::uint64_t before) {
    std::uint64_t confirmed = before;
    std::size_t line_start = 0;
    for (std::size_t end; (end = output.find('\n', line_start)) != std::string::npos; line_start = end + 1) {
        confirmed = std::stoull(output.substr(line_start, end - line_start)) + 1;
    }
    return confirmed;
}

class JournalKillLoop : public JournalDirTest {};

TEST_F(JournalKillLoop, RecoverOpensAPrefixAndAppendingGoesOn) {
    const auto key = audio_encryption::key_from_bytes(*support::hex_decode(plan::kKeyHex));
    ASSERT_TRUE(key);
    std::mt19937 random(20261214);
    constexpr int kRuns = 10;
    constexpr std::uint64_t kLimit = 1'000'000;  // never reached before the kill
    std::uint64_t confirmed = 0;
    std::uint64_t previous_total = 0;

    for (int run = 0; run < kRuns; ++run) {
        int out = -1;
        const pid_t pid = norvalis::recording::runtime_testing::spawn_helper_child(
            "core-recording-journal-append-child", dir_, kLimit, out);
        ASSERT_GT(pid, 0);
        // The sanitized child takes a while to start: the kill is timed from
        // its first append, so that it lands among the appends.
        std::string output = first_line(out);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 10'000)(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        output = drain(out, std::move(output));
        ASSERT_EQ(output.find('!'), std::string::npos) << output;
        confirmed = confirmed_frames(output, confirmed);

        auto journal = journal::open_existing(dir_, plan::kJournalName, plan::kIdentity, 0, *key);
        if (!journal && journal.error().is_not_found()) continue;  // killed before it created the file
        ASSERT_TRUE(journal) << "run " << run << ": " << journal.error().to_string();
        auto frames = journal->read_frames(0, journal->logical_length(), kLimit);
        ASSERT_TRUE(frames) << frames.error().to_string();
        const std::uint64_t total = frames->size();
        // Every returned append survived; at most the one in flight was added.
        EXPECT_GE(total, confirmed) << "run " << run;
        EXPECT_LE(total, confirmed + 1) << "run " << run;
        EXPECT_GE(total, previous_total) << "run " << run;
        for (std::uint64_t k = 0; k < total; ++k) {
            ASSERT_EQ((*frames)[k].chunk, plan::frame_chunk(k)) << "run " << run << " frame " << k;
        }
        EXPECT_TRUE(journal->verify_exact_length()) << "run " << run << ": the torn tail was cut";
        confirmed = total;
        previous_total = total;
    }
    EXPECT_GT(previous_total, 0u) << "no child appended anything";

    // This process appends on after the last kill.
    auto journal = journal::open_existing(dir_, plan::kJournalName, plan::kIdentity, 0, *key);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->append(plan::frame_chunk(previous_total)));
    auto reopened = journal::open(dir_, plan::kJournalName, plan::kIdentity, journal->logical_length(),
                                  journal::OpenMode::Exact, *key);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
}

}  // namespace
}  // namespace norvalis::recording::journal_test
