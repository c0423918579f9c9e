/*
 * Checks how encryption events are counted per context, reported as metrics and logged. A context
 * is a number from 0 to 7 made of three flags: 1 for audio, 2 for SQLCipher and 4 for fail-closed.
 * Taking a snapshot with metrics_entries also hands over the log lines that are due, and a
 * separate thread writes them, so tests call wait_until_logged before looking at the output. Most
 * tests use a private set of counters with a collecting callback; the last one uses the
 * process-wide set and standard error.
 */
#include "norvalis/audio_key/diagnostics.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/support/thread_name.hpp"

namespace norvalis::audio_key::diagnostics {

// Stores straight into a counter, so that a test can use values far too large to reach by
// counting.
struct EncryptionDiagnosticsAccess {
    static void set_counter(EncryptionDiagnostics& diagnostics, std::uint8_t context, EncryptionEvent event,
                            std::uint64_t value) {
        diagnostics.counters_[EncryptionDiagnostics::slot(context, event)].store(value);
    }
};

}  // namespace norvalis::audio_key::diagnostics

namespace {

namespace d = norvalis::audio_key::diagnostics;
using d::EncryptionEvent;

// A private set of counters whose lines are collected instead of written.
class Diagnostics : public ::testing::Test {
protected:
    // Returns the lines logged since the previous call, because the exchange empties the list. The
    // lock is taken after the wait: the callback needs the same mutex, so waiting while holding it
    // would deadlock.
    std::vector<std::string> snapshot_lines() {
        (void)diag_.metrics_entries();
        diag_.wait_until_logged();
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> thread_names_;
    // Declared last so that it is destroyed first, while the mutex and vectors used by its
    // callback still exist.
    d::EncryptionDiagnostics diag_{[this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        thread_names_.push_back(norvalis::support::current_thread_name());
    }};
};

// Builds the expected line from log_line itself and then swaps in the event name. The prefix
// "norvalis-encryption:" is 20 characters long, so the name of the zero event, "key-attempt",
// starts at offset 20.
std::string line(std::string_view event, int count, bool audio, bool sqlcipher, bool fail_closed) {
    return d::log_line({EncryptionEvent{}, audio, sqlcipher, fail_closed, static_cast<std::uint64_t>(count)})
        .replace(20, std::string_view("key-attempt").size(), event);
}

TEST(EncryptionEvents, NamesFollowTheCounterOrder) {
    EXPECT_EQ(d::event_name(EncryptionEvent::KeyAttempt), "key-attempt");
    EXPECT_EQ(d::event_name(EncryptionEvent::SqlcipherPolicyPersistFailed), "sqlcipher-policy-persist-failed");
    EXPECT_EQ(d::event_name(EncryptionEvent::SqlcipherWriteFailed), "sqlcipher-write-failed");
    EXPECT_EQ(d::event_name(EncryptionEvent::MemoryLimitReached), "memory-limit-reached");
    EXPECT_EQ(d::event_name(EncryptionEvent::StorageResetCleanupFailed), "storage-reset-cleanup-failed");
    // Pins the number of a late event, so inserting or removing one before it makes this fail even
    // if the names still match.
    EXPECT_EQ(static_cast<int>(EncryptionEvent::StorageResetCleanupFailed), 43);
}

TEST(EncryptionEvents, LogLineForm) {
    EXPECT_EQ(d::log_line({EncryptionEvent::KeyUnavailable, false, true, false, 1}),
              "norvalis-encryption:key-unavailable count=1 audio=false sqlcipher=true fail_closed=false\n");
    EXPECT_EQ(d::log_line({EncryptionEvent::StorageResetBusy, true, false, true, 64}),
              "norvalis-encryption:storage-reset-busy count=64 audio=true sqlcipher=false fail_closed=true\n");
}

TEST_F(Diagnostics, NothingCountedIsAnEmptyArrayAndNoLine) {
    EXPECT_TRUE(diag_.metrics_entries().empty());
    EXPECT_EQ(d::metrics_json(diag_.metrics_entries()), "[]");
    EXPECT_TRUE(snapshot_lines().empty());
}

// The counts are made out of order on purpose. Contexts 0, 0, 3, 5 and 7 must come out ascending,
// and within context 0 KeyLoaded precedes StorageResetBusy although it was counted later. Context
// 5 is 1 + 4, so its entry shows audio and fail-closed set and SQLCipher clear.
TEST_F(Diagnostics, SnapshotListsNonZeroCountersByContextThenEventAsCompactJson) {
    diag_.count(5, EncryptionEvent::KeyAttempt);
    diag_.count(0, EncryptionEvent::StorageResetBusy);
    diag_.count(0, EncryptionEvent::KeyLoaded);
    diag_.count(0, EncryptionEvent::KeyLoaded);
    diag_.count(7, EncryptionEvent::AudioAppendAttempt);
    // Ten above the cap, yet the report must show the cap itself. That is 9007199254740991, or
    // 2^53 - 1, up to which a JSON reader using doubles keeps integers exact.
    d::EncryptionDiagnosticsAccess::set_counter(diag_, 3, EncryptionEvent::UploadRetryAttempt,
                                                d::kMaxReportedCount + 10);

    const auto entries = diag_.metrics_entries();
    const std::vector<d::EncryptionMetric> expected{
        {EncryptionEvent::KeyLoaded, false, false, false, 2},
        {EncryptionEvent::StorageResetBusy, false, false, false, 1},
        {EncryptionEvent::UploadRetryAttempt, true, true, false, d::kMaxReportedCount},
        {EncryptionEvent::KeyAttempt, true, false, true, 1},
        {EncryptionEvent::AudioAppendAttempt, true, true, true, 1},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(
        d::metrics_json(entries),
        R"([{"event":"key-loaded","audioEncryptionEnabled":false,"sqlcipherEnabled":false,"encryptionFailClosed":false,"count":2},)"
        R"({"event":"storage-reset-busy","audioEncryptionEnabled":false,"sqlcipherEnabled":false,"encryptionFailClosed":false,"count":1},)"
        R"({"event":"upload-retry-attempt","audioEncryptionEnabled":true,"sqlcipherEnabled":true,"encryptionFailClosed":false,"count":9007199254740991},)"
        R"({"event":"key-attempt","audioEncryptionEnabled":true,"sqlcipherEnabled":false,"encryptionFailClosed":true,"count":1},)"
        R"({"event":"audio-append-attempt","audioEncryptionEnabled":true,"sqlcipherEnabled":true,"encryptionFailClosed":true,"count":1}])");
}

// An outcome can arrive after the flags have changed, so count_current returns the context it used
// and the caller passes that back. Here the attempt is filed under 1, and its outcome stays under
// 1 although the flags have since moved to 2 + 4 = 6, where record files its event.
TEST_F(Diagnostics, ContextFollowsTheFlagsAndStaysWithTheCaller) {
    diag_.set_context_flags(true, false, false);
    const auto context = diag_.count_current(EncryptionEvent::KeyAttempt);
    EXPECT_EQ(context, 1);
    diag_.set_context_flags(false, true, true);
    diag_.count(context, EncryptionEvent::KeyLoaded);  // outcome filed with its attempt
    diag_.record(EncryptionEvent::KeyUnavailable);
    diag_.set_context_flags(true, false, false);
    // The flags in force have audio alone set, and both results keep that bit: 1 + 2 + 4 = 7 with
    // the two arguments true, and 1 with both false.
    EXPECT_EQ(diag_.count_with_flags(EncryptionEvent::StorageResetAttempt, true, true), 7);
    EXPECT_EQ(diag_.count_with_flags(EncryptionEvent::StorageResetAttempt, false, false), 1);

    const std::vector<d::EncryptionMetric> expected{
        {EncryptionEvent::KeyAttempt, true, false, false, 1},
        {EncryptionEvent::KeyLoaded, true, false, false, 1},
        {EncryptionEvent::StorageResetAttempt, true, false, false, 1},
        {EncryptionEvent::KeyUnavailable, false, true, true, 1},
        {EncryptionEvent::StorageResetAttempt, true, true, true, 1},
    };
    EXPECT_EQ(diag_.metrics_entries(), expected);
}

// Counts (after each step) at which a snapshot logs, and the lines expected then.
struct LogStep {
    // The running total to reach before the snapshot, not an amount to add.
    int count_to;
    bool logs;
};

// In the second case the line at 1 makes 2 the next threshold. The snapshot at 3 is past it and
// logs the actual count, 3; the next power of two is then 4, and after that 8. In the third case a
// first look at 5 logs once, not once for each of 1, 2 and 4, and the next line is due at 8.
TEST_F(Diagnostics, LinesAppearOnlyAtTheNextPowerOfTwoAboveTheLastLoggedCount) {
    struct Case {
        const char* name;
        std::vector<LogStep> steps;
    };
    const Case cases[] = {
        {"snapshot after every count",
         {{1, true},
          {2, true},
          {3, false},
          {4, true},
          {5, false},
          {7, false},
          {8, true},
          {9, false},
          {15, false},
          {16, true},
          {17, false}}},
        {"logged at 1, next seen at 3", {{1, true}, {3, true}, {4, true}, {5, false}, {7, false}, {8, true}}},
        {"jump from 0 to 5", {{5, true}, {6, false}, {7, false}, {8, true}}},
    };
    std::uint8_t context = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases run in contexts 1, 2 and 3 of the same fixture, so earlier counts do not carry
        // over, and the flags expected in a line follow from the bits of the context.
        ++context;  // a fresh counter for each case
        int counted = 0;
        for (const auto& step : c.steps) {
            // No snapshot is taken inside this loop, so a step that skips numbers is seen as a
            // single jump.
            while (counted < step.count_to) {
                diag_.count(context, EncryptionEvent::KeyUnavailable);
                ++counted;
            }
            const auto lines = snapshot_lines();
            if (step.logs) {
                EXPECT_EQ(lines, std::vector<std::string>{line("key-unavailable", step.count_to, context & 1,
                                                               context & 2, context & 4)})
                    << "at " << step.count_to;
            } else {
                EXPECT_TRUE(lines.empty()) << "at " << step.count_to;
            }
        }
    }
}

// These events must still be counted and reported; it is just the log that leaves them out.
TEST_F(Diagnostics, FrequentEventsAndPlainWriteFailuresAreNeverLogged) {
    const EncryptionEvent frequent[] = {
        EncryptionEvent::AudioAppendAttempt,        EncryptionEvent::AudioAppendSucceeded,
        EncryptionEvent::SqlcipherOpenAttempt,      EncryptionEvent::SqlcipherOpenSucceeded,
        EncryptionEvent::SqlcipherMigrationAttempt, EncryptionEvent::SqlcipherMigrationSucceeded,
        EncryptionEvent::SqlcipherWriteAttempt,     EncryptionEvent::SqlcipherWriteSucceeded,
        EncryptionEvent::AudioDecryptAttempt,       EncryptionEvent::AudioDecryptSucceeded,
    };
    for (const auto event : frequent) {
        for (std::uint8_t context = 0; context < 8; ++context) diag_.count(context, event);
    }
    // With the one count from the loop above, context 3 reaches the 1000001 expected below. A
    // total that large passes many powers of two, so a logged event would have produced lines.
    for (int i = 0; i < 1000000; ++i) diag_.count(3, EncryptionEvent::AudioAppendAttempt);
    // Write failures with neither audio encryption nor SQLCipher on (fail-closed alone does not count).
    diag_.count(0, EncryptionEvent::SqlcipherWriteFailed);
    diag_.count(4, EncryptionEvent::SqlcipherWriteFailed);
    EXPECT_TRUE(snapshot_lines().empty());

    const auto entries = diag_.metrics_entries();
    const auto appends =
        std::find(entries.begin(), entries.end(),
                  d::EncryptionMetric{EncryptionEvent::AudioAppendAttempt, true, true, false, 1000001});
    EXPECT_NE(appends, entries.end());

    // Contexts 1 and 2 each have one kind of encryption on, so the first failure in each is
    // logged. Context 1 comes first, as in the snapshot.
    diag_.count(1, EncryptionEvent::SqlcipherWriteFailed);
    diag_.count(2, EncryptionEvent::SqlcipherWriteFailed);
    const auto lines = snapshot_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{line("sqlcipher-write-failed", 1, true, false, false),
                                               line("sqlcipher-write-failed", 1, false, true, false)}));
}

TEST_F(Diagnostics, LinesAreWrittenByTheNamedLoggingThread) {
    diag_.count(0, EncryptionEvent::KeyAttempt);
    // Waits for the line to be written and stops the test if there is not exactly one. It empties
    // lines_ but leaves thread_names_, which is checked next.
    ASSERT_EQ(snapshot_lines().size(), 1U);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(thread_names_, std::vector<std::string>{"norvalis-encryption-log"});
}

// The threads take snapshots at different intervals, every 2, 3, 4 and 5 counts, so that several
// may find the same threshold due at once. A line holds the flags and the count, so logging it
// twice gives two equal strings and makes the set smaller than the list.
TEST_F(Diagnostics, ConcurrentSnapshotsLogEachThresholdOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 300; ++i) {
                diag_.count(static_cast<std::uint8_t>(i % 8), EncryptionEvent::StorageResetStale);
                if (i % (t + 2) == 0) (void)diag_.metrics_entries();
            }
        });
    }
    // All counting has to end before the last snapshot, and the writer has to finish before the
    // lines are compared.
    for (auto& t : threads) t.join();
    (void)diag_.metrics_entries();
    diag_.wait_until_logged();
    std::lock_guard lock(mutex_);
    const std::set<std::string> distinct(lines_.begin(), lines_.end());
    EXPECT_EQ(distinct.size(), lines_.size());
    EXPECT_FALSE(lines_.empty());
}

// Uses counters shared by the whole process. The expected count of 1 holds as long as nothing else
// in the process has counted this event in context 2, and the flags set here stay in force
// afterwards.
TEST(ProcessDiagnostics, CountsFromAnyCallerAndWritesToStandardError) {
    d::set_context_flags(false, true, false);
    ::testing::internal::CaptureStderr();
    d::record(EncryptionEvent::SqlcipherKeyUnavailable);
    const auto entries = d::metrics_entries();
    // The line comes from another thread, so the capture must not be closed until that thread has
    // written it.
    d::process_diagnostics().wait_until_logged();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        d::EncryptionMetric{EncryptionEvent::SqlcipherKeyUnavailable, false, true, false, 1}),
              entries.end());
    EXPECT_NE(err.find("norvalis-encryption:sqlcipher-key-unavailable count=1 audio=false sqlcipher=true "
                       "fail_closed=false\n"),
              std::string::npos);
}

}  // namespace
