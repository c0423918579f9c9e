// A disk that fills up in the middle of a recording, seen from outside the
// program: its data home is a small tmpfs of the test's own (mounting it
// needs root, as the double's port does), filled by the test while a
// companion's recording runs, and freed again later. The program says on its
// standard error which file could not be written and why, in the system's
// words; the recording stops by itself with what was kept, and the companion
// state tells the user so in words; once the disk takes the recording's rows
// again it is finalized and delivered: the hosted stream ends with its
// receipt, holding the audio written before the fill. That holds in every
// order of the user's stop and the room coming back, with or without a
// restart in between; the log and the overlay say it too whenever the log's
// disk took a line before the program ended.

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// When the user stops, against when there is room again, and whether the
// program is quit and started again in between.
struct Order {
    const char* name;
    bool stopWhileFull = false;
    bool restart = false;
};

void PrintTo(const Order& order, std::ostream* out) { *out << order.name; }

class FullDisk : public ProgramFixture, public ::testing::WithParamInterface<Order> {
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
    void makeRoom() { fs::remove(fillFile()); }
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

    // The state once it satisfies `holds` (none after `bound`); `last` keeps
    // the last state read.
    std::optional<JSON> stateWhen(const std::function<bool(const JSON&)>& holds, std::chrono::milliseconds bound,
                                  JSON& last) {
        std::optional<JSON> found;
        eventually(
            [&] {
                const auto state = currentState();
                if (!state) return false;
                last = *state;
                if (holds(last)) found = last;
                return found.has_value();
            },
            bound, 500ms);
        return found;
    }

    // What the double holds of its one session: the audio it acknowledged as
    // durable, the longer lane, in milliseconds (none unless exactly one
    // session holds audio of both lanes).
    std::optional<std::uint64_t> deliveredMilliseconds(std::string& summary) {
        server->signal(SIGTERM);
        const auto status = server->waitForExit(30s);
        if (!status) return std::nullopt;
        std::optional<std::uint64_t> delivered;
        int sessions = 0;
        for (const auto& line : server->remainingLines()) {
            summary += line + "\n";
            std::istringstream in(line);
            std::string sessionWord, id, microphoneWord, systemWord;
            std::uint64_t microphoneFrames = 0, microphoneSamples = 0, systemFrames = 0, systemSamples = 0;
            in >> sessionWord >> id >> microphoneWord >> microphoneFrames >> microphoneSamples >> systemWord >>
                systemFrames >> systemSamples;
            if (sessionWord != "session") continue;
            ++sessions;
            if (microphoneFrames > 0 && systemFrames > 0) {
                delivered = std::max(microphoneSamples, systemSamples) * 1000 / 24000;
            }
        }
        return sessions == 1 ? delivered : std::nullopt;
    }

private:
    bool mounted_ = false;
};

// The seconds of audio a notice says were kept: "19 seconds of audio was
// kept", "1 minute, 5 seconds of audio ...", 0 for "Less than a second".
std::optional<std::uint64_t> keptSecondsIn(const std::string& message) {
    std::smatch match;
    if (message.find("Less than a second of audio was kept") != std::string::npos) return 0;
    if (!std::regex_search(message, match, std::regex(R"(((\d+) minutes?,? )?(\d+) seconds? of audio was kept)"))) {
        return std::nullopt;
    }
    const std::uint64_t minutes = match[2].matched ? std::stoull(match[2]) : 0;
    return minutes * 60 + std::stoull(match[3]);
}

constexpr const char* kFullDiskNotice = "The disk is full, so the recording stopped. ";

TEST_P(FullDisk, TheRecordingIsDeliveredWithWhatWasKeptAndTheUserIsToldWhy) {
    const Order order = GetParam();
    DoubleOptions withRequestLog;
    withRequestLog.requestLog = true;
    startPeers(withRequestLog);
    ASSERT_FALSE(HasFatalFailure());
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    std::string session;
    startRecording(session);
    ASSERT_FALSE(HasFatalFailure());
    const auto recordingFrom = Clock::now();
    ASSERT_TRUE(eventually([&] { return journaledBytes() > 0; }, 60s)) << diagnostics();
    // The meeting goes on for a few seconds before the disk fills.
    std::this_thread::sleep_for(5s);
    const auto filledAt = Clock::now();
    const auto filledAtMillis = wallMillis();
    fillTheDisk();
    ASSERT_FALSE(HasFatalFailure());

    // The file that could not be written, one of the program's own, and the
    // system's reason.
    const std::string failed = "velmora-norvalis-recording:durable-ingress-failed:";
    std::optional<std::string> reason;
    const bool said = eventually(
        [&] {
            reason = errorLine(failed + "reason:");
            return reason.has_value();
        },
        60s);
    ASSERT_TRUE(said) << diagnostics();
    EXPECT_TRUE(reason->starts_with(support().string() + "/")) << *reason;
    EXPECT_TRUE(reason->ends_with(": No space left on device")) << *reason;

    // While the disk is full: the recording stopped by itself, and the state
    // says why, how much was kept and that it will be uploaded; nothing is
    // blocked or still capturing, and the next recording may be started.
    JSON last;
    const auto whileFull = stateWhen(
        [](const JSON& state) {
            const JSON& recording = state["recording"];
            return recording.value("phase", "") == "idle" && recording.contains("notice") &&
                   recording["notice"].is_object() &&
                   recording["notice"].value("message", "").starts_with(kFullDiskNotice) &&
                   state.value("recordingSummary", JSON::object()).value("capturing", 1) == 0;
        },
        60s, last);
    ASSERT_TRUE(whileFull) << last.dump() << "\n" << diagnostics();
    const JSON& notice = (*whileFull)["recording"]["notice"];
    EXPECT_EQ(notice.value("kind", ""), "recording-unavailable") << notice.dump();
    EXPECT_TRUE(notice["action"].is_null()) << "nothing is offered that cannot succeed\n" << notice.dump();
    EXPECT_TRUE(
        notice.value("message", "").ends_with(" of audio was kept and will be uploaded once there is space again."))
        << notice.dump();
    EXPECT_TRUE((*whileFull)["recording"]["controls"]["start"].value("enabled", false)) << whileFull->dump();
    EXPECT_FALSE((*whileFull)["recording"]["controls"]["stop"].value("enabled", true)) << whileFull->dump();
    EXPECT_EQ((*whileFull)["recordingSummary"].value("blocked", 1), 0) << whileFull->dump();
    const auto keptSeconds = keptSecondsIn(notice.value("message", ""));
    ASSERT_TRUE(keptSeconds.has_value()) << notice.dump();
    const auto recorded = std::chrono::duration_cast<std::chrono::seconds>(filledAt - recordingFrom).count();
    EXPECT_GE(*keptSeconds + 2, static_cast<std::uint64_t>(recorded)) << "the audio written before the fill";
    EXPECT_LE(*keptSeconds, static_cast<std::uint64_t>(recorded) + 10);
    EXPECT_EQ(companion->transcript().find("recording.completed"), std::string::npos)
        << "a recording the disk cut short is not announced as saved whole\n"
        << companion->transcript();

    // The user's stop comes after the recording stopped by itself: it is told
    // that this session no longer runs, never that recording is unavailable.
    const auto userStops = [&] {
        const auto stop = call("recording.stop", {{"expectedSessionId", session}});
        ASSERT_TRUE(stop.has_value()) << companion->transcript();
        if (stop->contains("error")) {
            EXPECT_EQ((*stop)["error"]["data"].value("kind", ""), "session-mismatch") << stop->dump();
        }
    };
    if (order.stopWhileFull) {
        userStops();
        if (order.restart) terminateProgram();
        ASSERT_FALSE(HasFatalFailure());
        makeRoom();
    } else {
        makeRoom();
        userStops();
        if (order.restart) terminateProgram();
        ASSERT_FALSE(HasFatalFailure());
    }
    if (order.restart) {
        startProgramAndConnect("program-again");
        ASSERT_FALSE(HasFatalFailure());
    }

    // Delivered once the disk takes the rows again, in this run or the next.
    const auto delivered = stateWhen(
        [](const JSON& state) {
            const JSON summary = state.value("recordingSummary", JSON::object());
            return summary.value("delivered", 0) == 1 && summary.value("total", 0) == 1;
        },
        120s, last);
    ASSERT_TRUE(delivered) << last.dump() << "\n" << diagnostics();
    EXPECT_EQ((*delivered)["recordingSummary"].value("blocked", 1), 0) << delivered->dump();
    if (!order.restart) {
        // The same run still tells what became of the last recording.
        EXPECT_EQ((*delivered)["recording"]["notice"].value("message", ""), notice.value("message", ""))
            << delivered->dump();
    }

    terminateProgram();
    ASSERT_FALSE(HasFatalFailure());
    expectNothingLeftButTheDouble();

    // The hosted stream ended with its receipt, holding the audio kept.
    std::string summary;
    const auto deliveredMs = deliveredMilliseconds(summary);
    ASSERT_TRUE(deliveredMs.has_value()) << summary << diagnostics();
    EXPECT_GE(*deliveredMs, *keptSeconds * 1000) << summary;
    EXPECT_LT(*deliveredMs, (*keptSeconds + 1) * 1000) << summary;
    bool ended = false;
    for (const auto& request : doubleRequests("End")) {
        ended = ended || (request.value("status", 0) == 200 && request.value("receivedAtMillis", 0LL) > filledAtMillis);
    }
    EXPECT_TRUE(ended) << fileText(requestLogFile());

    // The log says it as the state does, and the overlay showed it, unless
    // the program ended while its log's disk was still full.
    const auto logged = logEntries("capture:storage-exhausted");
    std::string keptMs = "?";
    if (!(order.stopWhileFull && order.restart)) {
        ASSERT_EQ(logged.size(), 1u) << fileText(logFile());
        EXPECT_EQ(logged[0].value("reason", ""), "disk-full");
        EXPECT_EQ(logged[0].value("message", ""), notice.value("message", ""));
        keptMs = logged[0].value("keptMs", "0");
        EXPECT_EQ(std::stoull(keptMs) / 1000, *keptSeconds);
        // What the double holds is what the program said it kept.
        EXPECT_NEAR(static_cast<double>(*deliveredMs), static_cast<double>(std::stoull(keptMs)), 25.0) << summary;
        EXPECT_TRUE(logHas("velmora-norvalis-overlay:transition", {{"phase", "storage-exhausted"}}))
            << fileText(logFile());
    }
    std::printf("[ %s ] kept %s ms, delivered %llu ms; notice: %s\n", order.name, keptMs.c_str(),
                static_cast<unsigned long long>(*deliveredMs), notice.value("message", "").c_str());
}

INSTANTIATE_TEST_SUITE_P(Orders, FullDisk,
                         ::testing::Values(Order{"StopWhileFull", true, false},
                                           Order{"StopOnceThereIsRoom", false, false},
                                           Order{"StopWhileFullThenRestart", true, true},
                                           Order{"StopOnceThereIsRoomThenRestart", false, true}),
                         [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvalis::app::main
