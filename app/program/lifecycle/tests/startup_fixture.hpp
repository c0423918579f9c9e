#pragma once

// The start-up tests' process: one data home with the fake Vexil tool, and
// application instances over it, each with a runtime whose main executor
// runs on a thread of its own, as the application's main thread runs it.
// The termination tests run their instances on a virtual clock.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_audio_hardware.hpp"
#include "norvalis/app/fakes/fake_audio_input.hpp"
#include "norvalis/app/fakes/fake_crash_report_client.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/fakes/fake_process_launcher.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/lifecycle/capture_app_delegate.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "vexil_place.hpp"

namespace norvalis::app::lifecycle::startup_fixture {

namespace fs = std::filesystem;
using Outcome = CaptureAppStartupOutcome;

inline std::string fileText(const fs::path& path) { return norvalis::app::testing::readFile(path).value_or(""); }

// A process's worth of platform: one data home, the fake Vexil tool, one
// runtime whose main executor runs on a thread of its own.
class StartupHome {
public:
    StartupHome() {
        vexil.play(nlohmann::json::array({norvalis::ffi::testing::vexil_signed_in(1)}));
        for (const char* dir : {"home", "data", "config", "cache"}) fs::create_directory(root / dir, ec);
        for (const char* dir : {"home", "data", "config", "cache"}) ::chmod((root / dir).c_str(), 0700);
        ::chmod(endpoints.path().c_str(), 0700);
        fs::copy_file("/bin/true", root / "velmora-norvalis", ec);
        folders->home = root / "home";
        folders->data = root / "data";
        folders->config = root / "config";
        folders->cache = root / "cache";
    }

    // One application instance over this home, on a clock of `ClockType`
    // (made with no arguments).
    template <class ClockType>
    class InstanceOn {
    public:
        // `adjust` changes the environment before the delegate is made.
        InstanceOn(StartupHome& home, core_bridge::velmora_norvalis_core_bridge::CoreFunctions core = {},
                   const std::function<void(CaptureAppDelegateEnvironment&)>& adjust = {})
            : home_(home) {
            mainThread_ = std::thread([this] { runtime.runMain(); });
            CaptureAppDelegateEnvironment e;
            e.executors.main = runtime.main();
            e.executors.actors = runtime.actors();
            e.executors.blocking = runtime.blocking();
            e.executors.io = runtime.io();
            e.platform.clock = clock;
            e.platform.environment = std::make_shared<fakes::FakeProcessEnvironment>(
                ports::EnvironmentMap{{"VEXIL_BIN", home.vexil.executable()}, {"VEXIL_HOME", home.vexil.home()}});
            e.platform.folders = home.folders;
            e.platform.launcher = std::make_shared<fakes::FakeProcessLauncher>(runtime.io());
            e.platform.userDefaults = defaults;
            e.platform.crashReportClient = std::make_shared<fakes::FakeCrashReportClient>();
            e.identity.information =
                support::InformationDictionary{{"CFBundleShortVersionString", "1.2.3"},
                                               {"VelmoraNorvalisApplicationSupportDirectoryName", "velmora-norvalis"}};
            e.identity.bundleIdentifier = "com.tavlin.velmora-norvalis";
            e.identity.coreFunctions = core;
            e.identity.endpointRoot = home.endpoints.path();
            e.identity.executablePath = (home.root / "velmora-norvalis").string();
            e.mainLoop.stop = [] {};
            e.platform.capturePlatform.audioInputLayer = std::make_shared<fakes::FakeAudioInputLayer>();
            e.platform.capturePlatform.audioDeviceReader = [] {
                return capture_service::CaptureAudioDevices::unknown();
            };
            e.platform.meetingAudioProcesses = std::make_shared<fakes::FakeAudioHardware>();
            if (adjust) adjust(e);
            delegate = std::make_shared<CaptureAppDelegate>(std::move(e));
        }
        ~InstanceOn() {
            if (started_) endAsTheProgramDoes();
            // The log lines still queued are written before the logger and
            // the clock it stamps with go: one more line waits for them on
            // the logger's queue.
            if (auto logger = delegate->logger()) testing::blockOn(runtime.main(), logger->info("test:teardown"));
            runtime.stop();
            mainThread_.join();
        }

        Outcome start() {
            started_ = true;
            return testing::blockOn(runtime.main(), delegate->runStartup());
        }
        // Reads the delegate on its own executor.
        template <class F>
        auto onMain(F read) {
            return testing::blockOn(runtime.main(), [](F f) -> runtime::Async<decltype(f())> { co_return f(); }(read));
        }
        bool coreOpenFinished() {
            return onMain([d = delegate] { return d->coreOpenFinished(); });
        }
        capture_state::CaptureSnapshot snapshot() {
            auto service = delegate->captureService();
            return testing::blockOn(runtime.actors(),
                                    service->isolated(&capture_service::CaptureService::makeSnapshot));
        }

        StartupHome& home() const { return home_; }

        // The instance ends through the termination the program's signals
        // use; one a test began already is awaited.
        void endAsTheProgramDoes() {
            const bool ending = onMain([d = delegate] {
                if (!d->terminationBegan()) (void)d->requestTermination();
                return d->terminationBegan();
            });
            if (!ending) return;
            (void)norvalis::support::testing::eventually(
                [&] { return onMain([d = delegate] { return d->terminationEnded().has_value(); }); },
                std::chrono::seconds(60));
        }

        std::shared_ptr<fakes::FakeUserDefaults> defaults = std::make_shared<fakes::FakeUserDefaults>();
        runtime::Runtime runtime;
        std::shared_ptr<ClockType> clock = std::make_shared<ClockType>();
        std::shared_ptr<CaptureAppDelegate> delegate;

    private:
        StartupHome& home_;
        std::thread mainThread_;
        bool started_ = false;
    };
    using Instance = InstanceOn<linux_clock::SystemClock>;

    fs::path support() const { return root / "data" / "velmora-norvalis"; }

    norvalis::app::testing::TemporaryDirectory directory{"norvalis-startup"};
    fs::path root{directory.path()};
    // The control socket's path must fit 103 bytes: a short root of its own.
    norvalis::app::testing::TemporaryDirectory endpoints{"nv"};
    norvalis::ffi::testing::VexilPlace vexil;
    std::shared_ptr<fakes::FakeUserFolders> folders = std::make_shared<fakes::FakeUserFolders>();
    std::error_code ec;
};

}  // namespace norvalis::app::lifecycle::startup_fixture
