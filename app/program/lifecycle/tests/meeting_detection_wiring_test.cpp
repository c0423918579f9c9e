// Meeting detection as start-up builds it: the real core behind the shared
// calendar handle, the real control bridge, snooze file and detector; the
// audio hardware is the port's scripted fake.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_app_meeting_detection.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/fakes/fake_audio_hardware.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/observability/file_logger.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/private_filesystem.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "startup_fixture.hpp"

namespace norvalis::app::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvalis::support::testing::eventually;
using startup_fixture::fileText;
using startup_fixture::Outcome;
using startup_fixture::StartupHome;
using Result = overlay::UpcomingAutoRecordNotificationActionResult;

constexpr std::uint64_t kSnoozeMilliseconds = 1'800'000;

std::string transitionLine(const std::string& phase) {
    return "[INFO] meeting-detection:transition {\"phase\":\"" + phase + "\"}\n";
}

// A snooze document as the core writes it, for Zoom, dismissed a minute ago.
std::string currentSnoozeDocument() {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::uint64_t dismissed = static_cast<std::uint64_t>(now) - 60'000;
    return "{\"snoozes\":[{\"dismissed_at_ms\":" + std::to_string(dismissed) +
           ",\"provider\":1,\"until_ms\":" + std::to_string(dismissed + kSnoozeMilliseconds) + "}],\"version\":1}";
}

void writeSnoozeFile(const fs::path& file, const std::string& text, mode_t mode) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(file.c_str(), mode);
}

// A core whose store is newer than this build: it never opens.
struct CoreNeverOpens {
    static std::uint32_t open(std::uint64_t, const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                              const std::uint8_t*, std::uint64_t, std::uint32_t, std::uint32_t,
                              std::uint64_t*) noexcept {
        return 7;
    }
    static std::uint32_t openWithKey(std::uint64_t, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                     std::uint64_t, const std::uint8_t*, std::uint64_t, std::uint32_t, std::uint32_t,
                                     const std::uint8_t*, std::uint64_t, std::uint64_t*) noexcept {
        return 7;
    }
    static core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions() {
        core_bridge::velmora_norvalis_core_bridge::CoreFunctions core;
        core.recording_open_with_policy = &open;
        core.recording_open_with_policy_and_audio_key = &openWithKey;
        return core;
    }
};

TEST(ApplicationMeetingDetection, StoredSnoozesAreRestoredIntoTheCoreOnceItIsOpen) {
    struct Case {
        const char* name;
        std::optional<std::string> document;  // none: no file
        mode_t mode;
        bool armed;         // the detector's snoozes are ready
        bool fileKept;      // the file is there afterwards, unchanged
        const char* phase;  // a transition the detector reports, if any
        bool coreOpens = true;
    };
    const std::vector<Case> cases = {
        // Restored before the core was open, the snooze would be refused and
        // its file removed.
        {"a current snooze", currentSnoozeDocument(), 0600, true, true, nullptr},
        {"no stored snoozes", std::nullopt, 0600, true, false, nullptr},
        // The core refuses a snooze whose end is not its dismissal plus the
        // snooze time: a file that can never be restored goes.
        {"a document the core refuses",
         "{\"snoozes\":[{\"dismissed_at_ms\":1,\"provider\":1,\"until_ms\":2}],\"version\":1}", 0600, true, false,
         "request-failed"},
        // A file others may read is never trusted, nor touched.
        {"a file others may read", currentSnoozeDocument(), 0644, false, true, "request-failed"},
        // Without a core nothing can be restored: detection stays off and
        // the snoozes stay for the next start.
        {"a core that never opens", currentSnoozeDocument(), 0600, false, true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupHome home;
        const fs::path control = home.support() / "LocalNorvalisControl";
        const fs::path file = control / "detection-snoozes.json";
        {
            // A first run lays the storage out.
            StartupHome::Instance first(home);
            ASSERT_EQ(first.start(), Outcome::started);
            ASSERT_TRUE(eventually([&] { return first.coreOpenFinished(); }));
        }
        if (c.document) writeSnoozeFile(file, *c.document, c.mode);

        StartupHome::Instance app(home, c.coreOpens ? core_bridge::velmora_norvalis_core_bridge::CoreFunctions{}
                                                    : CoreNeverOpens::functions());
        ASSERT_EQ(app.start(), Outcome::started);
        const auto detector = app.delegate->meetingDetector();
        ASSERT_TRUE(detector);
        ASSERT_TRUE(eventually([&] { return app.coreOpenFinished(); }));
        const fs::path log = home.support() / "Logs" / "velmora-norvalis.log";
        if (c.armed) {
            EXPECT_TRUE(eventually([&] { return app.onMain([detector] { return detector->snoozesReady(); }); }));
        }
        if (c.phase) {
            EXPECT_TRUE(eventually([&] { return fileText(log).find(transitionLine(c.phase)) != std::string::npos; }))
                << fileText(log);
        }
        if (c.armed && !c.fileKept && c.document) {
            EXPECT_TRUE(eventually([&] { return !fs::exists(file); }));
        }
        // Whatever is still to happen on the main executor has happened.
        app.onMain([] { return true; });
        EXPECT_EQ(app.onMain([detector] { return detector->snoozesReady(); }), c.armed);
        EXPECT_EQ(fs::exists(file), c.fileKept);
        if (c.fileKept) {
            EXPECT_EQ(fileText(file), *c.document);
        }

        // The bridge holds the detector: attaching it took the detector's
        // scope, the first transition it reported.
        EXPECT_NE(fileText(log).find(transitionLine("scope-unavailable")), std::string::npos) << fileText(log);
    }
}

TEST(ApplicationMeetingDetection, ADetectedMeetingIsRecordedOnlyThroughALiveBridgeAndACurrentDetection) {
    StartupHome home;
    StartupHome::Instance app(home);
    ASSERT_EQ(app.start(), Outcome::started);
    ASSERT_TRUE(eventually([&] { return app.coreOpenFinished(); }));
    const auto record = [&](std::weak_ptr<control_bridge::NorvalisCaptureControlBridge> bridge, std::uint64_t token) {
        return testing::blockOn(app.runtime.main(), recordDetectedMeeting(std::move(bridge), token));
    };

    // The bridge is gone.
    EXPECT_EQ(record(std::weak_ptr<control_bridge::NorvalisCaptureControlBridge>{}, 7), Result::notReady);

    // The live bridge asks the detector, which has offered nothing: no
    // recording starts.
    EXPECT_EQ(record(app.delegate->controlBridge(), 7), Result::notReady);
    EXPECT_NE(app.snapshot().status, recording_contract::RecordingNativeStatus::recording);
}

TEST(ApplicationMeetingDetection, TheMicrophoneMonitorsDiagnosticsReachTheFileLog) {
    norvalis::app::testing::TemporaryDirectory directory{"nv-detection-wiring"};
    const std::string log = directory.path() + "/Logs/velmora-norvalis.log";
    runtime::Runtime runtime;
    std::thread mainThread([&] { runtime.runMain(); });
    auto clock = std::make_shared<linux_clock::SystemClock>();
    auto hardware = std::make_shared<fakes::FakeAudioHardware>();
    // The audio server's client list cannot be read.
    hardware->failProcessList(true);

    std::optional<CaptureAppMeetingDetection> detection;
    testing::blockOn(runtime.main(), [&]() -> runtime::Async<void> {
        CaptureAppMeetingDetectionInputs in;
        in.main = runtime.main();
        in.actors = runtime.actors();
        in.blocking = runtime.blocking();
        in.clock = clock;
        in.hardware = hardware;
        in.logger = std::make_shared<observability::FileLogger>(
            log, support::norvalis_private_filesystem::defaultFileManager(),
            observability::FileLogger::maximumRotateBytes, *clock, runtime.blocking());
        in.controlRoot = directory.path();
        in.requireOwner = [] { return std::expected<void, settings::VelmoraNorvalisOwnerLeaseError>{}; };
        detection.emplace(buildCaptureAppMeetingDetection(std::move(in)));
        detection->microphone->observe(
            ports::MeetingDetectionApplication{4242, "us.zoom.xos", std::nullopt, std::nullopt},
            [](std::optional<bool>) {});
        co_return;
    }());

    EXPECT_TRUE(eventually([&] {
        return fileText(log).find(transitionLine("catalog-unavailable")) != std::string::npos;
    })) << fileText(log);

    testing::blockOn(runtime.main(), [&]() -> runtime::Async<void> {
        detection.reset();
        co_return;
    }());
    runtime.stop();
    mainThread.join();
}

}  // namespace
}  // namespace norvalis::app::lifecycle
