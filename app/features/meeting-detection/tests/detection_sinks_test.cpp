/*
 * Checks the two adapters that carry detection events out of the feature. Diagnostics go through a
 * real file logger into a temporary directory, and usage events go to a callback with the
 * detection source added. Logging is asynchronous on the runtime's threads, so the file is polled
 * before it is asserted on, while the usage callback has run by the time the call returns.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/meeting_detection/meeting_microphone_activity_monitor.hpp"
#include "norvalis/app/observability/file_logger.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/private_filesystem.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::meeting_detection::sinks_test {

using support::rawValue;

using namespace std::chrono_literals;

// A file that does not exist yet reads as an empty string, so polling can begin before the logger
// has created it.
std::string readLog(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MeetingDetectionSinks, DiagnosticsAreLoggedAsTransitionsAndUsageCarriesTheDetectionSource) {
    // mkdtemp() replaces the trailing X characters in place, which requires a writable array and
    // means `root` can only be copied afterwards.
    char pattern[] = "/tmp/nv-detection-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::string file = root + "/Logs/velmora-norvalis.log";
    // Declared outside the block below because the logger and the transition log use its executors
    // and must be gone before it is.
    runtime::Runtime runtime;
    linux_clock::SystemClock clock;
    {
        auto logger = std::make_shared<observability::FileLogger>(
            file, support::norvalis_private_filesystem::defaultFileManager(), 1 << 20, clock, runtime.blocking());
        auto diagnostic = meetingDetectionTransitionLog(logger, runtime.actors());
        diagnostic(observability::MeetingDetectionDiagnostic::halRestarted);
        diagnostic(observability::MeetingDetectionDiagnostic::processLimitExceeded);
        // The two logging tasks run on a pool here, in either order.
        const auto bothWritten = [&] {
            const std::string text = readLog(file);
            return text.find("process-limit-exceeded") != std::string::npos &&
                   text.find("hal-restarted") != std::string::npos;
        };
        (void)norvalis::support::testing::eventually(bothWritten, 5s);
        // The result of the wait is not asserted; reading the file once more lets a failure print
        // what was really written.
        const std::string text = readLog(file);
        EXPECT_NE(text.find("[INFO] meeting-detection:transition {\"phase\":\"hal-restarted\"}\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("[INFO] meeting-detection:transition {\"phase\":\"process-limit-exceeded\"}\n"),
                  std::string::npos)
            << text;
    }

    std::vector<std::pair<observability::VelmoraNorvalisReminderEvent, observability::VelmoraNorvalisReminderSource>>
        recorded;
    auto usage = meetingDetectionUsage(
        [&](const observability::VelmoraNorvalisReminderEvent& event,
            observability::VelmoraNorvalisReminderSource source) { recorded.emplace_back(event, source); });
    // The caller passes the event alone; the source recorded below is supplied by the adapter.
    usage(observability::VelmoraNorvalisReminderEvent{
        observability::reminder_event::Unavailable{observability::VelmoraNorvalisReminderReason::processLimit}});
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].first.outcomeAttributes().at("outcome"), "unavailable");
    EXPECT_EQ(rawValue(recorded[0].second), "meeting_detection");
    // With an error code the removal does not throw, so a failed cleanup leaves the test's result
    // alone.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace norvalis::app::meeting_detection::sinks_test
