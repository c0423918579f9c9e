// A disk that fills up in the middle of a recording, seen from outside the
// program: its data home is a small tmpfs of the test's own (mounting it
// needs root, as the double does), filled by the test while a companion's
// recording runs. The program says on its standard error which file could
// not be written and why, in the system's words; the recording ends by
// itself with what was kept (no recording is announced as saved) once the
// space is back, and stays blocked in the state's summary; the store opens
// again on the next start.

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

class FullDisk : public ProgramFixture {
protected:
    void SetUp() override {
        ProgramFixture::SetUp();
        if (HasFatalFailure()) return;
        if (!canServeAnAccount()) GTEST_SKIP() << "the data home's tmpfs and the double's port 443 need root";
        ASSERT_EQ(::mount("tmpfs", dataHome().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700"), 0)
            << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(dataHome().c_str(), MNT_DETACH);
        ProgramFixture::TearDown();
    }

    fs::path dataHome() const { return root / "data"; }

    // Writes zeros into a file of the data home until the file system
    // refuses more.
    void fillTheDisk() {
        const int fd = ::open(fillFile().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::vector<char> zeros(64 * 1024, 0);
        int error = 0;
        for (;;) {
            const ssize_t wrote = ::write(fd, zeros.data(), zeros.size());
            if (wrote > 0) continue;
            error = errno;
            break;
        }
        ::close(fd);
        ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    }
    fs::path fillFile() const { return dataHome() / "fill"; }

    // The journal files of the program's recordings and their sizes.
    std::uintmax_t journaledBytes() const {
        std::uintmax_t total = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(support(), error), end; !error && it != end; it.increment(error)) {
            if (it->is_regular_file(error) && it->path().extension() == ".mfrm") total += it->file_size(error);
        }
        return total;
    }

    // The line of the program's standard error that starts with `prefix`,
    // without the prefix.
    std::optional<std::string> errorLine(const std::string& prefix) const {
        std::istringstream lines(program ? program->standardError() : std::string());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(prefix)) return line.substr(prefix.size());
        }
        return std::nullopt;
    }

private:
    bool mounted_ = false;
};

TEST_F(FullDisk, ARecordingOnAFullDiskEndsWithWhatWasKeptAndSaysWhy) {
    std::string session;
    startARecording(session);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return journaledBytes() > 0; }, 60s)) << diagnostics();

    fillTheDisk();
    ASSERT_FALSE(HasFatalFailure());
    const std::string failed = "velmora-norvalis-recording:durable-ingress-failed:";
    std::optional<std::string> reason;
    const bool said = eventually(
        [&] {
            reason = errorLine(failed + "reason:");
            return reason.has_value();
        },
        60s);
    fs::remove(fillFile());
    ASSERT_TRUE(said) << diagnostics();
    // The file that could not be written, one of the program's own, and the
    // system's reason.
    EXPECT_TRUE(reason->starts_with(support().string() + "/")) << *reason;
    EXPECT_TRUE(reason->ends_with(": No space left on device")) << *reason;
    const auto kind = errorLine(failed);
    ASSERT_TRUE(kind.has_value());
    EXPECT_TRUE(*kind == "journal" || *kind == "store") << *kind;

    // The recording ends by itself once its row can be saved, and counts as
    // blocked, not as a recording still capturing.
    JSON last;
    const bool ended = eventually(
        [&] {
            const auto state = currentState();
            if (!state) return false;
            last = *state;
            const JSON summary = last.value("recordingSummary", JSON::object());
            return last["recording"].value("phase", "") == "idle" && summary.value("blocked", 0) == 1 &&
                   summary.value("capturing", 1) == 0;
        },
        90s, 500ms);
    EXPECT_TRUE(ended) << last.dump() << "\n" << diagnostics();
    EXPECT_EQ(companion->transcript().find("recording.completed"), std::string::npos)
        << "a recording that lost its audio is not announced as saved\n" << companion->transcript();
    const auto stop = call("recording.stop", {{"expectedSessionId", session}});
    ASSERT_TRUE(stop.has_value()) << companion->transcript();
    EXPECT_FALSE(stop->contains("result") && (*stop)["result"].contains("completion")) << stop->dump();
    // The policy's refusals are not logged tick after tick.
    EXPECT_LE(logEntries("capture:activity-policy-failed").size(), 1u) << fileText(logFile());

    terminateProgram();
    ASSERT_FALSE(HasFatalFailure());
    startProgramAndConnect("program-again");
    ASSERT_FALSE(HasFatalFailure());
    JSON reopened;
    const bool summarized = eventually(
        [&] {
            const auto state = currentState();
            if (state) reopened = *state;
            return state && state->contains("recordingSummary");
        },
        90s, 500ms);
    ASSERT_TRUE(summarized) << reopened.dump() << "\n" << diagnostics();
    EXPECT_EQ(reopened["recordingSummary"].value("blocked", 0), 1) << reopened.dump();
    EXPECT_EQ(reopened["recordingSummary"].value("capturing", 1), 0) << reopened.dump();
    terminateProgram();
    expectNothingLeftButTheDouble();
}

}  // namespace
}  // namespace norvalis::app::main