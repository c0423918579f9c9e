/*
 * Runs a file logger against a real file system and checks its line format, file modes, rotation,
 * pruning, dropping and holding of entries, and default path. The fixture gives each test a fresh
 * folder under /tmp, a settable clock and loggers that live until teardown, where the open
 * descriptors must match those of setup. A typical test lays out files, builds the logger, logs
 * through a blocking helper and reads the files back. That order matters, since construction
 * already tightens modes and the first entry already prunes.
 */
#include "norvalis/app/observability/file_logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::observability {
namespace {

using namespace std::chrono_literals;
namespace pfs = support::norvalis_private_filesystem;

constexpr uid_t foreignOwner = 65534;
// 2026-12-14T09:30:15.750Z: the line shows whole seconds.
const std::chrono::system_clock::time_point loggerWall =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 9h + 30min + 15s + 750ms;
constexpr std::string_view loggerStamp = "2026-12-14T09:30:15Z";

// Lists the descriptors by number, not by what they refer to. The one opendir itself uses is in
// the set too; with the same others open it gets the same lowest free number, so the sets from
// setup and teardown still compare equal.
std::set<std::string> loggerOpenDescriptors() {
    std::set<std::string> names;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] != '.') names.insert(entry->d_name);
        }
        ::closedir(directory);
    }
    return names;
}

// Members are public because the case tables reach them through a FileLoggerTest reference, which
// a derived test class may not do with protected ones. The runtime and the clock are declared
// before the loggers that are given them, so they outlive them.
class FileLoggerTest : public ::testing::Test {
public:
    // Support/Logs is not created here, so a test can try a first start as well as an existing
    // folder. The descriptors are listed before any logger exists, which makes that list the
    // baseline.
    void SetUp() override {
        char pattern[] = "/tmp/nv-file-logger-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        root_ = pattern;
        folder_ = root_ + "/Support/Logs";
        active_ = folder_ + "/velmora-norvalis.log";
        descriptorsBefore_ = loggerOpenDescriptors();
    }

    void TearDown() override {
        // The loggers go first: a descriptor that one of them still held would otherwise be
        // reported as left open.
        loggers_.clear();
        EXPECT_EQ(loggerOpenDescriptors(), descriptorsBefore_) << "descriptors left open";
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The reference stays valid when the vector grows, because the loggers live behind unique_ptr.
    // In a loop over cases the earlier loggers stay alive on the same path until teardown.
    FileLogger& makeLogger(std::uint64_t rotateBytes) {
        loggers_.push_back(
            std::make_unique<FileLogger>(active_, pfs::defaultFileManager(), rotateBytes, clock_, runtime_.blocking()));
        return *loggers_.back();
    }

    // Waits for the entry to complete, so a test can read the files right after the call. No
    // metadata and empty metadata both give a line without a JSON part.
    void log(FileLogger& logger, LogLevel level, std::string message, std::optional<LogMetadata> metadata = {}) {
        norvalis::app::testing::blockOn(runtime_.actors(), logger.log(level, std::move(message), std::move(metadata)));
    }

    // Message text that makes an INFO line of exactly `bytes` bytes.
    static std::string messageForLine(std::size_t bytes) { return std::string(bytes - infoPrefix().size() - 1, 'm'); }
    // 1 byte for the bracket, 20 for the stamp and 9 for the rest make 30. messageForLine(100)
    // thus returns 100 - 30 - 1 = 69 letters, the last 1 being the newline. It needs at least 31,
    // as the unsigned subtraction would wrap below that.
    static std::string infoPrefix() { return "[" + std::string(loggerStamp) + "] [INFO] "; }

    void makeFolder() { std::filesystem::create_directories(folder_); }

    void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
        std::ofstream(path, std::ios::binary) << bytes;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // A file of `size` bytes that holds nothing but a hole.
    void writeSparse(const std::string& path, off_t size) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    // lstat reports a link itself and not its target. A failure of any kind gives nullopt, which
    // the tests read as absence.
    static std::optional<struct stat> statusOf(const std::string& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
        return status;
    }

    std::string retained(int index) const { return active_ + "." + std::to_string(index); }

    std::string root_;
    std::string folder_;
    std::string active_;
    runtime::Runtime runtime_;
    norvalis::app::testing::VirtualClock clock_{nullptr, {.wall = loggerWall}};
    std::vector<std::unique_ptr<FileLogger>> loggers_;
    std::set<std::string> descriptorsBefore_;
};

TEST_F(FileLoggerTest, WritesLinesAndSessionHeaderIntoAnOwnerOnlyFile) {
    FileLogger& logger = makeLogger(5242880);
    log(logger, LogLevel::warn, "permission:microphone", LogMetadata{{"path", "a/b"}, {"granted", "true"}});
    const std::string first = readFile(active_);
    EXPECT_TRUE(std::regex_match(
        first,
        std::regex(
            R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] \[WARN\] permission:microphone \{"granted":"true","path":"a\\/b"\}\n$)")))
        << first;

    log(logger, LogLevel::info, "x", LogMetadata{});
    log(logger, LogLevel::error, "y");
    norvalis::app::testing::blockOn(runtime_.actors(), logger.writeSessionHeader("Velmora Norvalis", "1.2.3"));
    // Escaping of the metadata's other characters, and a message written as given.
    log(logger, LogLevel::info, "two\nlines", LogMetadata{{"q\"", "tab\there é"}});

    // The session header starts with an empty line, which sets it apart from the entries above.
    // The message keeps its raw newline and so spans two lines, while in the metadata the quote
    // and the tab are escaped and é stays as UTF-8.
    const std::string stamp(loggerStamp);
    EXPECT_EQ(readFile(active_), first + "[" + stamp + "] [INFO] x\n" + "[" + stamp + "] [ERROR] y\n" +
                                     "\n=== Velmora Norvalis Session " + stamp + " version=1.2.3 ===\n" + "[" + stamp +
                                     "] [INFO] two\nlines {\"q\\\"\":\"tab\\there é\"}\n");

    const auto folder = statusOf(folder_);
    const auto file = statusOf(active_);
    ASSERT_TRUE(folder && file);
    EXPECT_EQ(folder->st_mode & 07777, 0700u);
    EXPECT_EQ(file->st_mode & 07777, 0600u);
}

// No entry is logged here: the constructor alone has to tighten the modes of the folder, the
// active file and the predecessors.
TEST_F(FileLoggerTest, ForcesOwnerOnlyModesOnExistingLogFilesAtStart) {
    makeFolder();
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    writeFile(active_, "", 0644);
    writeFile(retained(1), "", 0666);
    writeFile(retained(2), "", 0640);
    writeFile(active_ + ".01", "", 0644);  // no predecessor: left alone
    makeLogger(100);
    EXPECT_EQ(statusOf(folder_)->st_mode & 07777, 0700u);
    for (const std::string& path : {active_, retained(1), retained(2)}) {
        EXPECT_EQ(statusOf(path)->st_mode & 07777, 0600u) << path;
    }
    EXPECT_EQ(statusOf(active_ + ".01")->st_mode & 07777, 0644u);
}

TEST_F(FileLoggerTest, RotationSizeIsRaisedToOneAndCapped) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 1}, {1, 1}, {5242880, 5242880}, {20000000, 20000000}, {30000000, 20000000}};
    for (const auto& [requested, effective] : cases) {
        EXPECT_EQ(makeLogger(requested).rotateBytes(), effective) << requested;
    }
}

TEST_F(FileLoggerTest, EntriesOverTheRotationSizeAreCutAtACharacterBoundary) {
    struct Case {
        std::uint64_t rotateBytes;
        std::string message;
        std::string expected;
    };
    const std::string marker(FileLogger::truncationMarker);
    const std::string prefix = infoPrefix();  // 30 bytes
    // With 100 bytes the marker gets the last 23, so at most 77 bytes of the line are kept. In the
    // third case 30 + 46 = 76 bytes come before é; keeping 77 would leave half of it, so 76 stay.
    // With 10 bytes there is no room for text at all.
    const Case cases[] = {
        // Exactly the rotation size: whole.
        {100, messageForLine(100), prefix + messageForLine(100) + "\n"},
        // One byte more: 77 bytes kept, then the marker.
        {100, messageForLine(101), (prefix + messageForLine(101)).substr(0, 77) + marker},
        // The cut falls inside "é" (bytes 76 and 77): the whole character goes.
        {100, std::string(46, 'a') + "é" + std::string(30, 'b'), prefix + std::string(46, 'a') + marker},
        // Below the marker's length only the marker's first bytes remain.
        {10, "longer than ten", "\n[log entr"},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        FileLogger& logger = makeLogger(c.rotateBytes);
        log(logger, LogLevel::info, c.message);
        EXPECT_EQ(readFile(active_), c.expected) << c.rotateBytes << " " << c.message;
        EXPECT_LE(readFile(active_).size(), c.rotateBytes);
    }
}

// An entry rotates the file when S + C is over 100: 60 + 40 = 100 still fits, 61 + 40 = 101 does
// not, and a line of exactly 100 fits an empty file. On rotation .1 moves to .2 and the active
// file becomes .1, so the new line starts a fresh file.
TEST_F(FileLoggerTest, RotatesOnlyWhenTheEntryWouldPassTheRotationSize) {
    struct Case {
        std::size_t present;  // S
        std::size_t entry;    // C
        bool rotates;
    };
    const Case cases[] = {{60, 40, false}, {61, 40, true}, {0, 100, false}};
    for (const auto& c : cases) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        makeFolder();
        const std::string present(c.present, 'p');
        writeFile(active_, present);
        writeFile(retained(1), "old one");
        // Names that are no predecessors stay where they are.
        for (const char* other : {".01", ".+1", ".0", ".-1", ".1x"}) writeFile(active_ + other, other);

        FileLogger& logger = makeLogger(100);
        log(logger, LogLevel::info, messageForLine(c.entry));
        const std::string line = infoPrefix() + messageForLine(c.entry) + "\n";
        if (c.rotates) {
            EXPECT_EQ(readFile(active_), line);
            EXPECT_EQ(readFile(retained(1)), present);
            EXPECT_EQ(readFile(retained(2)), "old one");
            EXPECT_EQ(statusOf(retained(1))->st_mode & 07777, 0600u);
        } else {
            EXPECT_EQ(readFile(active_), present + line) << c.present;
            EXPECT_EQ(readFile(retained(1)), "old one");
            EXPECT_FALSE(statusOf(retained(2)));
        }
        // Each of these holds its own suffix as content. A lenient parse would read .01, .+1 or
        // .1x as index 1 and move the file; an index counts only as plain digits, from 1 up and
        // without a leading zero.
        for (const char* other : {".01", ".+1", ".0", ".-1", ".1x"}) EXPECT_EQ(readFile(active_ + other), other);
    }
}

// Each case puts one thing in the folder that is not a regular file with a single link and the
// expected owner. Predecessors count too: one bad file among them stops writing to the active
// file. The call still completes, and neither the active file nor a file it links to changes.
TEST_F(FileLoggerTest, DropsEntriesWhenALogFileIsNotPrivate) {
    struct Case {
        std::string name;
        std::function<void(FileLoggerTest&)> arrange;
    };
    const Case cases[] = {
        {"active file is a link",
         [](FileLoggerTest& t) {
             t.writeFile(t.root_ + "/elsewhere", "kept\n");
             ASSERT_EQ(::symlink((t.root_ + "/elsewhere").c_str(), t.active_.c_str()), 0);
         }},
        {"active file is a folder", [](FileLoggerTest& t) { std::filesystem::create_directory(t.active_); }},
        {"active file has a second link",
         [](FileLoggerTest& t) {
             t.writeFile(t.active_, "kept\n");
             ASSERT_EQ(::link(t.active_.c_str(), (t.root_ + "/elsewhere").c_str()), 0);
         }},
        {"active file belongs to another user",
         [](FileLoggerTest& t) {
             t.writeFile(t.active_, "kept\n");
             ASSERT_EQ(::chown(t.active_.c_str(), foreignOwner, foreignOwner), 0);
         }},
        {"a predecessor's name is a link",
         [](FileLoggerTest& t) {
             t.writeFile(t.root_ + "/elsewhere", "kept\n");
             // There is no .1 or .2 before this index 3, so a gap in the numbers must not end the
             // check.
             ASSERT_EQ(::symlink((t.root_ + "/elsewhere").c_str(), t.retained(3).c_str()), 0);
         }},
        {"a predecessor belongs to another user",
         [](FileLoggerTest& t) {
             t.writeFile(t.retained(2), "kept\n");
             ASSERT_EQ(::chown(t.retained(2).c_str(), foreignOwner, foreignOwner), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        std::filesystem::remove(root_ + "/elsewhere", ignored);
        makeFolder();
        c.arrange(*this);
        const std::string activeBefore = readFile(active_);
        const std::string elsewhereBefore = readFile(root_ + "/elsewhere");

        FileLogger& logger = makeLogger(100);
        for (int i = 0; i < 3; ++i) log(logger, LogLevel::info, "dropped");
        EXPECT_EQ(readFile(active_), activeBefore);
        EXPECT_EQ(readFile(root_ + "/elsewhere"), elsewhereBefore);
    }
}

// The folder is checked anew for each entry, so removing the link is enough and no new logger is
// needed. An entry dropped for this reason is gone for good: the file ends up with "written"
// alone, unlike the lines a full disk refuses, which are held.
TEST_F(FileLoggerTest, WritesAgainOnceTheLinkAmongThePredecessorsIsGone) {
    makeFolder();
    writeFile(root_ + "/elsewhere", "");
    ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), retained(3).c_str()), 0);
    FileLogger& logger = makeLogger(100);
    log(logger, LogLevel::info, "dropped");
    EXPECT_FALSE(statusOf(active_));
    ASSERT_EQ(::unlink(retained(3).c_str()), 0);
    log(logger, LogLevel::info, "written");
    EXPECT_EQ(readFile(active_), infoPrefix() + "written\n");
}

// The predecessors get 40,000,000 minus the rotation size: 20,000,000 here.
TEST_F(FileLoggerTest, PruningKeepsTheNewestPredecessorsThatFitAndRemovesEveryOlderOne) {
    makeFolder();
    // Sizes add up from the newest: 5,000,000, then 15,000,000, then 21,000,000, which is over the
    // budget, so .3 goes. .4 goes as well although 15,000,001 would fit, so the kept log has no
    // gap in its middle. The empty .5 takes no room and stays.
    writeSparse(retained(1), 5'000'000);
    writeSparse(retained(2), 10'000'000);
    writeSparse(retained(3), 6'000'000);  // overflows: it and every older non-empty file go
    writeSparse(retained(4), 1);
    writeSparse(retained(5), 0);
    FileLogger& logger = makeLogger(20'000'000);
    log(logger, LogLevel::info, "first");
    EXPECT_EQ(statusOf(retained(1))->st_size, 5'000'000);
    EXPECT_EQ(statusOf(retained(2))->st_size, 10'000'000);
    EXPECT_FALSE(statusOf(retained(3)));
    EXPECT_FALSE(statusOf(retained(4)));
    ASSERT_TRUE(statusOf(retained(5)));
    EXPECT_EQ(readFile(active_), infoPrefix() + "first\n");
}

TEST_F(FileLoggerTest, PruningCutsAnOversizedNewestPredecessorToItsTailFromACharacterBoundary) {
    makeFolder();
    // The budget is 20,000,000, so the plain cut is at offset 20,000,010 - 20,000,000 = 10. The é
    // sits at offsets 9 and 10, and the tail would begin with its second byte. The cut moves on to
    // 11, which leaves 20,000,010 - 11 = 19,999,999 bytes.
    const off_t size = 20'000'010;
    writeSparse(retained(1), size);
    {
        // "é" straddles the cut: its second byte would begin the kept tail.
        const int fd = ::open(retained(1).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "\xC3\xA9", 2, size - 20'000'000 - 1), 2);
        ASSERT_EQ(::pwrite(fd, "end", 3, size - 3), 3);
        ::close(fd);
    }
    writeSparse(retained(2), 1);
    FileLogger& logger = makeLogger(20'000'000);
    log(logger, LogLevel::info, "first");
    const std::string kept = readFile(retained(1));
    ASSERT_EQ(kept.size(), 19'999'999u);
    EXPECT_TRUE(kept.ends_with(std::string("\0\0end", 5)));
    EXPECT_NE(static_cast<unsigned char>(kept.front()), 0xA9);
    // It goes although 19,999,999 + 1 would fit exactly: after a file that overflowed, older ones
    // with content are not weighed again.
    EXPECT_FALSE(statusOf(retained(2)));
}

TEST_F(FileLoggerTest, PrunesOnTheFirstEntryThenEvery256EntriesOrAfterAnHour) {
    struct Case {
        int entriesAfterFirst;
        std::chrono::seconds wallAdvance;
        bool pruned;
    };
    // The count starts after the entry that pruned: the 255th later entry does not prune, the
    // 256th does. The time runs from that prune too, where 3,599 s are too few and 3,600 s are
    // enough, even with a single entry.
    const Case cases[] = {{255, 0s, false}, {256, 0s, true}, {1, 3599s, false}, {1, 3600s, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.entriesAfterFirst) + " entries, " + std::to_string(c.wallAdvance.count()) + " s");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        makeFolder();
        clock_.setWall(loggerWall);
        FileLogger& logger = makeLogger(20'000'000);
        log(logger, LogLevel::info, "first");  // prunes: nothing to remove yet
        // A layout the next prune changes: .1 fills the budget, .2 overflows it.
        writeSparse(retained(1), 20'000'000);
        writeSparse(retained(2), 1);
        clock_.setWall(loggerWall + c.wallAdvance);
        for (int i = 0; i < c.entriesAfterFirst; ++i) log(logger, LogLevel::info, "next");
        EXPECT_EQ(!statusOf(retained(2)).has_value(), c.pruned);
        // 20,000,000 bytes fill the budget exactly and stay. The short entries come to about 9,000
        // bytes at most, so no rotation renames .1 to .2 in the meantime.
        EXPECT_TRUE(statusOf(retained(1)));
    }
}

TEST_F(FileLoggerTest, ConcurrentCallersEachGetOneWholeLine) {
    FileLogger& logger = makeLogger(5242880);
    constexpr int callers = 40;
    std::vector<runtime::Task<void>> tasks;
    for (int i = 0; i < callers; ++i) {
        tasks.push_back(runtime::spawn(
            runtime_.actors(), logger.info("caller-" + std::to_string(i), LogMetadata{{"n", std::to_string(i)}})));
    }
    for (auto& task : tasks) norvalis::app::testing::blockOn(runtime_.actors(), task.value());
    std::istringstream lines(readFile(active_));
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(
            std::regex_match(line, match, std::regex(R"re(\[[^\]]+\] \[INFO\] caller-(\d+) \{"n":"(\d+)"\})re")))
            << line;
        // The number is in both the message and the metadata, so a line mixed from two callers
        // shows up as a mismatch.
        EXPECT_EQ(match[1], match[2]);
        seen.insert(match[1]);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(callers));
}

// Callers that log faster than the file takes lines: the entries beyond the
// bound of waiting entries are dropped at once (their callers resume), and
// the next entry that gets in is preceded by one line that counts them.
TEST_F(FileLoggerTest, EntriesBeyondTheWaitingBoundAreDroppedAndCounted) {
    // The logger's queue runs only when the test runs it.
    norvalis::app::testing::ManualExecutor held;
    auto logger = std::make_unique<FileLogger>(active_, pfs::defaultFileManager(), 5242880, clock_, held.executor());
    constexpr std::size_t beyond = 5;
    std::vector<runtime::Task<void>> callers;
    for (std::size_t i = 0; i < FileLogger::maximumWaitingEntries + beyond; ++i) {
        callers.push_back(runtime::spawn(runtime_.actors(), logger->info("caller-" + std::to_string(i))));
    }
    const auto finished = [&] {
        return static_cast<std::size_t>(
            std::ranges::count_if(callers, [](const auto& task) { return task.isFinished(); }));
    };
    // Exactly 5 callers finish although the queue has not run once: those over the bound are let
    // go at once, the others wait. The callers run on the runtime's own executor, so the test has
    // to poll.
    ASSERT_TRUE(norvalis::support::testing::eventually([&] { return finished() == beyond; })) << finished();
    EXPECT_FALSE(statusOf(active_).has_value()) << "nothing was written while the queue stood still";

    held.runUntilIdle();
    ASSERT_TRUE(norvalis::support::testing::eventually([&] { return finished() == callers.size(); })) << finished();
    auto after = runtime::spawn(runtime_.actors(), logger->warn("after"));
    // Nothing but this test runs the logger's queue, so blocking on the task would wait forever.
    // The entry may reach the queue at any moment, hence each poll drains it again.
    ASSERT_TRUE(norvalis::support::testing::eventually([&] {
        held.runUntilIdle();
        return after.isFinished();
    }));

    std::istringstream text(readFile(active_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // The bound, one line for the count and the last line. Which callers got in depends on
    // scheduling, so the lines are not matched to caller numbers.
    ASSERT_EQ(lines.size(), FileLogger::maximumWaitingEntries + 2);
    const std::string stamp(loggerStamp);
    for (std::size_t i = 0; i < FileLogger::maximumWaitingEntries; ++i) {
        EXPECT_TRUE(lines[i].starts_with("[" + stamp + "] [INFO] caller-")) << lines[i];
    }
    EXPECT_EQ(lines[lines.size() - 2], "[" + stamp + "] [WARN] velmora-norvalis-log:entries-dropped {\"count\":\"5\"}");
    EXPECT_EQ(lines.back(), "[" + stamp + "] [WARN] after");
    logger.reset();
}

// The log's folder on a small tmpfs the test fills: the lines the full disk
// refuses leave nothing behind and are written, in order and with their own
// times, before the first line after room came back; past the bound they are
// counted instead.
TEST_F(FileLoggerTest, LinesAFullDiskRefusesAreWrittenOnceThereIsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs of the test's own needs root";
    ASSERT_EQ(::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700"), 0)
        << std::strerror(errno);
    // Unmounts after a failed ASSERT as well, since that returns early. The logger outlives the
    // test body and may hold files open, so the mount is detached lazily; teardown can then remove
    // the bare folder.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{root_};
    FileLogger& logger = makeLogger(5242880);
    log(logger, LogLevel::info, "before");
    {
        const int fd = ::open((root_ + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string zeros(64 * 1024, '\0');
        while (::write(fd, zeros.data(), zeros.size()) > 0) {
        }
        ::close(fd);
    }
    // Lines until the file takes no more, and then more than the bound.
    const std::string message = messageForLine(1000);
    // Pages the log file already owns can still take lines. With 4 KiB pages, "before" uses 37
    // bytes and 4 lines of 1,000 make 4,037; the fifth is refused. The loop then stops with sent =
    // 4 although 5 lines were logged, hence the "sent + 1" below. The limit of 64 ends the loop if
    // the disk never fills.
    std::size_t sent = 0;
    for (std::uintmax_t size = 0; sent < 64; ++sent) {
        log(logger, LogLevel::info, message);
        const auto now = std::filesystem::file_size(active_);
        if (now == size) break;
        size = now;
    }
    const std::string whileFull = readFile(active_);
    ASSERT_TRUE(whileFull.ends_with("\n")) << "no torn line";
    const std::size_t written = static_cast<std::size_t>(std::ranges::count(whileFull, '\n'));
    for (std::size_t i = 0; i < FileLogger::maximumHeldEntries + 3; ++i) log(logger, LogLevel::info, message);
    EXPECT_EQ(readFile(active_), whileFull);

    std::filesystem::remove(root_ + "/fill");
    // Held lines must keep 09:30:15 while the count and the new line get 09:30:20, which tells the
    // time of logging from the time of writing.
    clock_.setWall(loggerWall + 5s);
    log(logger, LogLevel::warn, "after");
    std::istringstream text(readFile(active_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // Every line sent while full, up to the bound, then the count, then the new one.
    const std::size_t refused = sent + 1 - (written - 1) + FileLogger::maximumHeldEntries + 3;
    // The "before" line is part of "written". In the 4 KiB example written is 5, so 5 - 1 = 4 of
    // the 5 lines went in and 1 was refused. With the later ones the refused are the held bound
    // plus 4, and the count line says 4.
    ASSERT_EQ(lines.size(), written + FileLogger::maximumHeldEntries + 2) << refused;
    for (std::size_t i = 1; i < written + FileLogger::maximumHeldEntries; ++i) {
        EXPECT_EQ(lines[i], infoPrefix() + message) << i;
    }
    EXPECT_EQ(lines[lines.size() - 2],
              "[2026-12-14T09:30:20Z] [WARN] velmora-norvalis-log:entries-dropped {\"count\":\"" +
                  std::to_string(refused - FileLogger::maximumHeldEntries) + "\"}");
    EXPECT_EQ(lines.back(), "[2026-12-14T09:30:20Z] [WARN] after");
}

// The path comes from the first source that has one: the dictionary, the environment, the data
// folder, then .local/share under home. A configured path is used as it is. Otherwise the folder
// name is trimmed, and a blank one gives way to a built-in name. With no folder known there is no
// default at all.
TEST(FileLoggerLocationTest, DefaultLocationFollowsConfigurationThenTheDataFolder) {
    struct Case {
        std::string name;
        support::InformationDictionary dictionary;
        ports::EnvironmentMap environment;
        std::optional<std::string> data;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"configured by the environment",
         support::InformationDictionary::object(),
         {{"VELMORA_NORVALIS_LOG_PATH", "/var/log/nv/app.log"}},
         "/data",
         "/home/u",
         "/var/log/nv/app.log"},
        {"configured by the dictionary",
         support::InformationDictionary{{"VelmoraNorvalisLogPath", "/srv/nv.log"}},
         {{"VELMORA_NORVALIS_LOG_PATH", "/var/log/nv/app.log"}},
         "/data",
         "/home/u",
         "/srv/nv.log"},
        {"folder name from the dictionary, trimmed",
         support::InformationDictionary{{"VelmoraNorvalisApplicationSupportDirectoryName", " velmora-norvalis\n"}},
         {},
         "/data",
         "/home/u",
         "/data/velmora-norvalis/Logs/velmora-norvalis.log"},
        {"blank folder name",
         support::InformationDictionary{{"VelmoraNorvalisApplicationSupportDirectoryName", "  "}},
         {},
         "/data",
         "/home/u",
         "/data/Velmora Norvalis/Logs/velmora-norvalis.log"},
        {"no data folder",
         support::InformationDictionary{{"VelmoraNorvalisApplicationSupportDirectoryName", "velmora-norvalis"}},
         {},
         std::nullopt,
         "/home/u",
         "/home/u/.local/share/velmora-norvalis/Logs/velmora-norvalis.log"},
        {"no folder known", support::InformationDictionary::object(), {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        fakes::FakeUserFolders folders;
        folders.data = c.data;
        folders.home = c.home;
        EXPECT_EQ(FileLogger::defaultLogFileURL(c.dictionary, c.environment, folders), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace norvalis::app::observability
