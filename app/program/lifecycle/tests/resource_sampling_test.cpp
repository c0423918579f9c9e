/*
 * Checks how a process's resource use is read from a proc tree, added up to a memory footprint and
 * handed on at fixed intervals. The reader first works on a small tree written to a temporary
 * directory, then on the running test process, where its counts are held against the kernel's own
 * listing. The sampling loop runs on a manual executor and a virtual clock: a test runs the
 * executor once for the first round and advances the clock for later ones. The last test joins the
 * parts, sending real readings through the sampler into a crash-report monitor over a fake client.
 */
#include "norvalis/app/lifecycle/resource_sampling.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_crash_report_client.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

// POSIX leaves it to the program to declare this variable. It has to be declared outside the
// namespaces to name the C library's own; the spawned child gets its environment from it.
extern char** environ;

namespace norvalis::app::lifecycle {

// Readable failures: each reading or "none".
[[maybe_unused]] static void PrintTo(const VelmoraNorvalisRuntimeResourceSample& sample, std::ostream* out) {
    // Generic because the readings are optionals of different types. Writing "none" keeps a
    // missing reading from looking like a measured 0.
    const auto put = [out](const char* name, const auto& value) {
        *out << name << '=';
        if (value) {
            *out << *value;
        } else {
            *out << "none";
        }
        *out << ' ';
    };
    put("resident", sample.residentBytes);
    put("childResident", sample.childResidentBytes);
    put("children", sample.childProcessCount);
    put("threads", sample.threadCount);
    put("fds", sample.openFileDescriptorCount);
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Sample = VelmoraNorvalisRuntimeResourceSample;

// Where sums and conversions that would pass 64 bits stop.
constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Reading /proc

// A proc tree of a process with two threads and three children listed (one
// listed by both threads, one ended but not reaped, one gone before its
// status is read) and four open descriptors.
class ProcTree {
public:
    ProcTree() {
        // The thread count comes from this line, not from the number of task directories: it says
        // 5 while the tree lists two tasks.
        write("self/status", "Name:\tvelmora\nVmRSS:\t    2048 kB\nThreads:\t5\n");
        write("self/task/100/children", "200 201 ");
        // Process 201 is in both lists but counts once. Process 202 has no status file, so it is
        // not counted at all.
        write("self/task/101/children", "201 202\n");
        write("200/status", "Name:\tchild\nVmRSS:\t     100 kB\nThreads:\t1\n");
        // An ended child has no VmRSS line. It still counts as a child but adds no memory, so 200
        // and 201 give a count of 2 and only 200's 100 kB.
        write("201/status", "Name:\tended\nState:\tZ (zombie)\nThreads:\t1\n");
        // Empty plain files are enough, since only the number of entries is measured.
        for (const char* fd : {"0", "1", "2", "7"}) write(std::string("self/fd/") + fd, "");
    }

    // Creates missing parent directories and replaces an existing file, so it serves both to build
    // the tree and to alter it for a case.
    void write(const std::string& relative, const std::string& text) const {
        const fs::path path = fs::path(root_.path()) / relative;
        fs::create_directories(path.parent_path());
        testing::writeFile(path.string(), text);
    }
    // Removes a single file or a whole directory such as `self/task`.
    void remove(const std::string& relative) const { fs::remove_all(fs::path(root_.path()) / relative); }
    Sample read() const { return ProcRuntimeResourceReader(root_.path()).read(); }

private:
    testing::TemporaryDirectory root_{"norvalis-proc"};
};

// In field order: 2048 kB is 2,097,152 bytes, the children's 100 kB is 102,400 bytes, then 2
// children, 5 threads and 4 descriptors.
Sample fullTreeSample() { return Sample{2048 * 1024, 100 * 1024, 2, 5, 4}; }

TEST(ProcRuntimeResourceReader, ReadsEveryMeasurementAndLeavesOutOnlyWhatFailed) {
    struct Case {
        const char* name;
        std::function<void(const ProcTree&)> change;
        Sample expected;
    };
    // Starts from the full sample, so a case names only the fields its damage may change and every
    // other reading must survive.
    const auto with = [](std::function<void(Sample&)> edit) {
        auto sample = fullTreeSample();
        edit(sample);
        return sample;
    };
    // The malformed sizes keep their Threads line, to show that a bad size does not spoil the
    // count read from the same file. In the saturating case 18014398509481984 kB is 2^54 times
    // 1024, which is 2^64 bytes, one more than 64 bits can hold.
    const Case cases[] = {
        {"the whole tree", [](const ProcTree&) {}, fullTreeSample()},
        {"no status of its own", [](const ProcTree& tree) { tree.remove("self/status"); },
         with([](Sample& s) { s.residentBytes.reset(), s.threadCount.reset(); })},
        {"a resident size that is not a number",
         [](const ProcTree& tree) { tree.write("self/status", "VmRSS:\t  12x kB\nThreads:\t5\n"); },
         with([](Sample& s) { s.residentBytes.reset(); })},
        {"a resident size in another unit",
         [](const ProcTree& tree) { tree.write("self/status", "VmRSS:\t  12 MB\nThreads:\t5\n"); },
         with([](Sample& s) { s.residentBytes.reset(); })},
        {"a resident size beyond 64 bits in bytes saturates",
         [](const ProcTree& tree) { tree.write("self/status", "VmRSS:\t18014398509481984 kB\nThreads:\t5\n"); },
         with([](Sample& s) { s.residentBytes = maximum; })},
        {"children whose sizes sum beyond 64 bits saturate",
         [](const ProcTree& tree) {
             // One kB less than in the case before: 2^64 - 1024 bytes still fits, so each child's
             // size is valid alone and only the sum of the two overflows.
             tree.write("200/status", "VmRSS:\t18014398509481983 kB\n");
             tree.write("201/status", "VmRSS:\t18014398509481983 kB\n");
         },
         with([](Sample& s) { s.childResidentBytes = maximum; })},
        {"no children",
         [](const ProcTree& tree) {
             // Lists that are readable but empty mean a known zero, unlike the unreadable ones
             // below, which leave both readings out.
             tree.write("self/task/100/children", "");
             tree.write("self/task/101/children", "");
         },
         with([](Sample& s) { s.childResidentBytes = 0, s.childProcessCount = 0; })},
        {"a thread that ended between listing and reading",
         [](const ProcTree& tree) { tree.remove("self/task/101/children"); },
         with([](Sample& s) { s.childResidentBytes = 100 * 1024, s.childProcessCount = 2; })},
        {"no thread's list readable",
         [](const ProcTree& tree) {
             // One missing list is tolerated, as the case above shows: thread 100 still lists 200
             // and 201. Only when no list can be read is the number of children unknown.
             tree.remove("self/task/100/children");
             tree.remove("self/task/101/children");
         },
         with([](Sample& s) { s.childResidentBytes.reset(), s.childProcessCount.reset(); })},
        {"no task directory", [](const ProcTree& tree) { tree.remove("self/task"); },
         with([](Sample& s) { s.childResidentBytes.reset(), s.childProcessCount.reset(); })},
        {"no descriptor directory", [](const ProcTree& tree) { tree.remove("self/fd"); },
         with([](Sample& s) { s.openFileDescriptorCount.reset(); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case, so that one case's damage does not reach the next.
        ProcTree tree;
        c.change(tree);
        EXPECT_EQ(tree.read(), c.expected);
    }
}

// The threads and the open descriptors of this process as the kernel lists
// them.
struct KernelCounts {
    std::int64_t threads = 0;
    std::int64_t descriptors = 0;
    bool operator==(const KernelCounts&) const = default;
};
KernelCounts countsOfThisProcess() {
    const auto entries = [](const char* directory) {
        // Listing `/proc/self/fd` needs an open descriptor, which appears in the listing too.
        // Descriptor totals are therefore compared as differences between two listings, where this
        // extra one cancels out.
        return std::distance(fs::directory_iterator(directory), fs::directory_iterator());
    };
    return {entries("/proc/self/task"), entries("/proc/self/fd")};
}

// A reading, and the kernel's counts at that moment: the cases of the test
// process share it, and a thread of an earlier case may still be ending or
// opening and closing a descriptor of its own, so a reading counts when the
// kernel listed as many threads and descriptors just before it as just after.
std::pair<Sample, KernelCounts> readingWithItsCounts(const ProcRuntimeResourceReader& reader) {
    for (int attempt = 0;; ++attempt) {
        const KernelCounts counts = countsOfThisProcess();
        Sample sample = reader.read();
        // The 101st attempt is returned whether or not the counts agree, so a process that never
        // settles ends in a possible failed comparison and not in an endless loop.
        if (countsOfThisProcess() == counts || attempt == 100) return {std::move(sample), counts};
    }
}

// The process's own readings follow what it does: a child it starts, a
// thread it runs, descriptors it opens.
TEST(ProcRuntimeResourceReader, ReadsThisProcessOnLinux) {
    const ProcRuntimeResourceReader reader;
    const auto [before, countsBefore] = readingWithItsCounts(reader);
    ASSERT_TRUE(before.residentBytes && before.childResidentBytes && before.childProcessCount && before.threadCount &&
                before.openFileDescriptorCount);
    EXPECT_GT(*before.residentBytes, 0u);
    // Exact, so no earlier case may leave a child behind. Even an ended one counts until it is
    // reaped.
    EXPECT_EQ(*before.childProcessCount, 0);
    EXPECT_EQ(*before.childResidentBytes, 0u);

    pid_t child = 0;
    // The argument list takes pointers to non-const characters, which string literals do not
    // convert to, hence the two arrays.
    char sleepProgram[] = "sleep";
    // Long enough to be alive during the reading; the test kills it and does not wait out the 30
    // seconds.
    char duration[] = "30";
    char* argv[] = {sleepProgram, duration, nullptr};
    // `posix_spawnp` returns the error number itself, so 0 is success. Stopping here is harmless
    // because the extra thread does not exist yet; destroying a std::thread that was not joined
    // ends the program.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::thread extra([&] {
        std::unique_lock lock(mutex);
        // The predicate covers both a spurious wake-up and a release that comes before the thread
        // starts to wait.
        released.wait(lock, [&] { return release; });
    });

    int fds[3];
    for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Taken while the child, the thread and the three descriptors all exist. The results are
    // checked only after the cleanup, so a failed assertion cannot leave the thread unjoined or
    // the child running.
    const auto [during, countsDuring] = readingWithItsCounts(reader);

    for (int fd : fds) ::close(fd);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    // The thread is joined before the mutex and condition variable it uses are destroyed. The
    // child is then killed and reaped, as a kill alone would leave an ended child for a later case
    // to count.
    extra.join();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    ASSERT_TRUE(during.childProcessCount && during.childResidentBytes && during.threadCount &&
                during.openFileDescriptorCount);
    EXPECT_EQ(*during.childProcessCount, 1);
    EXPECT_GT(*during.childResidentBytes, 0u);
    // Thread counts are compared directly, since listing the tasks adds no thread.
    EXPECT_EQ(*before.threadCount, countsBefore.threads);
    EXPECT_EQ(*during.threadCount, countsDuring.threads);
    // The three descriptors opened here, and whatever another thread opened
    // or closed meanwhile, as the kernel listed them.
    EXPECT_EQ(*during.openFileDescriptorCount - *before.openFileDescriptorCount,
              countsDuring.descriptors - countsBefore.descriptors);
}

TEST(RuntimeMemoryFootprint, AddsChildrenSaturatingAndReachesTheThresholdAt1200MiB) {
    struct Case {
        std::optional<std::uint64_t> resident;
        std::optional<std::uint64_t> children;
        std::optional<std::uint64_t> footprint;
        bool high;
    };
    // 1,258,291,200 bytes, written out here and not taken from `runtimeMemoryHighThresholdBytes`,
    // so a change of that constant shows up as a failure.
    const std::uint64_t threshold = 1200ull * 1024 * 1024;
    // A missing part adds nothing, but two missing parts give no footprint at all. Reaching the
    // threshold exactly is already high: two halves of 629,145,600 bytes count, one byte less does
    // not. In the last row a wrapped sum would be maximum - 1, still high, so only the footprint
    // column would notice it.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false},
        {threshold - 1, std::nullopt, threshold - 1, false},
        {threshold - 1, 0, threshold - 1, false},
        {threshold, std::nullopt, threshold, true},
        {std::nullopt, threshold, threshold, true},
        {threshold / 2, threshold / 2, threshold, true},
        {maximum, maximum, maximum, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.resident.value_or(0) << " + " << c.children.value_or(0));
        Sample sample;
        sample.residentBytes = c.resident;
        sample.childResidentBytes = c.children;
        const auto footprint = runtimeMemoryFootprint(sample);
        EXPECT_EQ(footprint, c.footprint);
        // The first operand guards the dereference and makes a missing footprint count as not
        // high.
        EXPECT_EQ(footprint && *footprint >= runtimeMemoryHighThresholdBytes, c.high);
    }
}

// ---------------------------------------------------------------------------
// The sampling loop

runtime::Async<bool> answerRecordingActive(std::shared_ptr<bool> active) { co_return *active; }

// A recording-state question that takes a while to answer.
runtime::Async<bool> answerRecordingActiveAfter(ports::Clock* clock, std::chrono::seconds delay) {
    co_await clock->sleepFor(delay);
    co_return true;
}

class RuntimeResourceSamplingTest : public ::testing::Test {
protected:
    struct Recorded {
        Sample sample;
        bool recordingActive;
        std::chrono::nanoseconds at;
    };

    // These hooks refer to the fixture, so a sampler must not run one after the fixture is gone.
    RuntimeResourceSamplingHooks hooks() {
        RuntimeResourceSamplingHooks hooks;
        hooks.sample = [this] {
            // The copy is made before the count goes up, so rounds return 1, 2, 3 and so on, and a
            // test can tell a fresh sample from a repeated one. A test may also edit `next_`
            // between rounds.
            auto sample = next_;
            next_.threadCount = next_.threadCount.value_or(0) + 1;
            return sample;
        };
        hooks.recordingActive = [active = active_] { return answerRecordingActive(active); };
        hooks.record = [this](const Sample& sample, bool active) {
            recorded_.push_back({sample, active, clock_.uptime()});
        };
        hooks.reportMemoryHigh = [this](std::chrono::system_clock::time_point now) { memoryHigh_.push_back(now); };
        return hooks;
    }

    std::vector<std::chrono::nanoseconds> recordedTimes() const {
        std::vector<std::chrono::nanoseconds> out;
        // Relative to the fixture's start, so the tests do not depend on where the virtual clock
        // begins.
        for (const auto& r : recorded_) out.push_back(r.at - start_);
        return out;
    }

    testing::ManualExecutor main_;
    testing::VirtualClock clock_{&main_};
    // Declared after the clock because members are initialized in this order and it reads the
    // clock.
    const std::chrono::nanoseconds start_ = clock_.uptime();
    // The footprint of 1000 bytes is far below the threshold, so nothing is reported as high
    // unless a test raises it.
    Sample next_{1000, 0, 0, 1, 10};
    std::shared_ptr<bool> active_ = std::make_shared<bool>(false);
    std::vector<Recorded> recorded_;
    std::vector<std::chrono::system_clock::time_point> memoryHigh_;
};

TEST_F(RuntimeResourceSamplingTest, HandsOneSampleEvery300SecondsUntilStopped) {
    auto sampler = std::make_unique<RuntimeResourceSampler>(main_.executor(), clock_, hooks());
    // The first round comes at once and not after 300 s, but only when the executor runs.
    main_.runUntilIdle();
    EXPECT_EQ(recordedTimes(), (std::vector<std::chrono::nanoseconds>{0s}));

    clock_.advance(299s);
    EXPECT_EQ(recorded_.size(), 1u);
    *active_ = true;
    clock_.advance(1s);
    // One advance covers two rounds. The recorded times are 600 s and 900 s, so the clock stops at
    // each deadline on the way and does not jump to the end.
    clock_.advance(600s);
    EXPECT_EQ(recordedTimes(), (std::vector<std::chrono::nanoseconds>{0s, 300s, 600s, 900s}));
    // Each round takes a fresh sample and asks afresh whether a recording runs.
    ASSERT_EQ(recorded_.size(), 4u);
    EXPECT_EQ(recorded_[0].sample.threadCount, 1);
    EXPECT_EQ(recorded_[3].sample.threadCount, 4);
    EXPECT_FALSE(recorded_[0].recordingActive);
    // The flag was set between the first and second rounds, so it shows from the second sample on.
    EXPECT_TRUE(recorded_[1].recordingActive);
    EXPECT_TRUE(memoryHigh_.empty());

    sampler->stop();
    // Stopping only asks the loop to end. Its sleep leaves the clock once the executor has run.
    main_.runUntilIdle();
    EXPECT_EQ(clock_.sleeperCount(), 0u);
    clock_.advance(3000s);
    EXPECT_EQ(recorded_.size(), 4u);

    // The loop has ended: its task's value is there.
    bool ended = false;
    // Without captures, for the same reason as any coroutine lambda: its parameters live in the
    // coroutine's frame, the lambda itself does not last. The sampler stays alive until the wait
    // is over.
    runtime::spawnDetached(main_.executor(), [](RuntimeResourceSampler* s, bool* e) -> runtime::Async<void> {
        co_await s->finished();
        *e = true;
    }(sampler.get(), &ended));
    main_.runUntilIdle();
    EXPECT_TRUE(ended);
}

TEST_F(RuntimeResourceSamplingTest, DestroyingTheSamplerCancelsIt) {
    auto sampler = std::make_unique<RuntimeResourceSampler>(main_.executor(), clock_, hooks());
    main_.runUntilIdle();
    // No `stop` here: destruction alone has to end the sleeping loop, and the run after it lets
    // the loop unwind.
    sampler.reset();
    main_.runUntilIdle();
    clock_.advance(900s);
    EXPECT_EQ(recorded_.size(), 1u);
    EXPECT_EQ(clock_.sleeperCount(), 0u);
}

TEST_F(RuntimeResourceSamplingTest, AShutdownWhileTheRecordingStateIsAskedHandsNothing) {
    auto withSlowQuestion = hooks();
    // The question sleeps on the same virtual clock, which holds the round open between its start
    // and its record.
    withSlowQuestion.recordingActive = [this] { return answerRecordingActiveAfter(&clock_, 5s); };
    RuntimeResourceSampler sampler(main_.executor(), clock_, withSlowQuestion);
    main_.runUntilIdle();
    // This sleeper is the question, not the 300 s interval, as the first round starts without a
    // wait.
    EXPECT_EQ(clock_.sleeperCount(), 1u);
    sampler.stop();
    main_.runUntilIdle();
    // Passes the question's 5 s and several intervals, so neither a late answer nor a next round
    // could go unnoticed.
    clock_.advance(900s);
    EXPECT_TRUE(recorded_.empty());
    EXPECT_EQ(clock_.sleeperCount(), 0u);
}

TEST_F(RuntimeResourceSamplingTest, ReportsMemoryHighAtTheWallTimeOfEachSampleAtOrOverTheThreshold) {
    // The two parts add up to exactly the threshold, so the first round reports.
    next_.residentBytes = runtimeMemoryHighThresholdBytes - 4096;
    next_.childResidentBytes = 4096;
    RuntimeResourceSampler sampler(main_.executor(), clock_, hooks());
    main_.runUntilIdle();
    // Read before the clock moves, so it is the wall time of the first sample.
    const auto firstWall = clock_.wall();
    // One byte below the threshold: the sample at 300 s is recorded but not reported.
    next_.childResidentBytes = 4095;
    clock_.advance(300s);
    // At 600 s the children's size is missing and the process's own size alone is over the limit.
    // Two of the three samples are therefore reported, 600 s apart.
    next_.childResidentBytes.reset();
    next_.residentBytes = maximum;
    clock_.advance(300s);
    EXPECT_EQ(memoryHigh_, (std::vector<std::chrono::system_clock::time_point>{firstWall, firstWall + 600s}));
    EXPECT_EQ(recorded_.size(), 3u);
}

// Through a crash-report monitor of its own: every measurement of this
// process becomes a gauge, and a large footprint a memory-high event.
TEST(RuntimeResourceSamplingThroughMonitoring, EveryLinuxMeasurementBecomesAGauge) {
    testing::ManualExecutor main;
    testing::VirtualClock clock(&main);
    testing::TemporaryDirectory cache("norvalis-sampling");
    auto client = std::make_shared<fakes::FakeCrashReportClient>();
    auto folders = std::make_shared<fakes::FakeUserFolders>();
    folders->cache = cache.path();
    auto defaults = std::make_shared<fakes::FakeUserDefaults>();
    observability::CrashReportAuthenticatedUserState users;
    // The monitor gets a virtual clock of its own, so advancing the sampler's clock does not move
    // the monitor's time.
    observability::CrashReportMonitor monitor({client,
                                               {{"CFBundleIdentifier", "com.tavlin.velmora-norvalis"},
                                                {"CFBundleShortVersionString", "1.0.0"},
                                                {"CFBundleVersion", "1"}},
                                               std::make_shared<fakes::FakeProcessEnvironment>(),
                                               folders,
                                               defaults,
                                               std::make_shared<testing::VirtualClock>(),
                                               main.executor(),
                                               main.executor()},
                                              users);
    monitor.start("https://k@crash.test/1");
    ASSERT_TRUE(monitor.isStarted());

    auto active = std::make_shared<bool>(true);
    bool large = false;
    auto hooks = crashReportRuntimeResourceHooks(
        monitor,
        [&large] {
            auto sample = ProcRuntimeResourceReader{}.read();
            // The process's own size alone then reaches the threshold, whatever the children add.
            // The flag is captured by reference, so the test can switch it between two rounds.
            if (large) sample.residentBytes = runtimeMemoryHighThresholdBytes;
            return sample;
        },
        [active] { return answerRecordingActive(active); });
    RuntimeResourceSampler sampler(main.executor(), clock, std::move(hooks));
    main.runUntilIdle();

    std::vector<std::string> names;
    for (const auto& metric : client->metrics()) {
        names.push_back(metric.name);
        EXPECT_EQ(metric.attributes.at("recording_active"), ports::CrashReportAttribute(true));
    }
    // One gauge for each of the five readings. A reading that failed would be absent from the
    // list, and the printed names show which.
    EXPECT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
    // Holds as long as the test process and its children really stay below 1200 MiB.
    EXPECT_TRUE(client->events().empty());

    large = true;
    clock.advance(300s);
    main.runUntilIdle();
    ASSERT_EQ(client->events().size(), 1u);
    EXPECT_EQ(client->events().front().message->formatted, "velmora_norvalis.error.memory_high");
    // The second round adds its five gauges to the first five; the memory-high event comes beside
    // them, not in their place.
    EXPECT_EQ(client->metrics().size(), 10u);
    // Ends the loop and drains its work while the monitor, the clock and the flags its hooks use
    // still exist.
    sampler.stop();
    main.runUntilIdle();
}

}  // namespace
}  // namespace norvalis::app::lifecycle
