/*
 * Builds the process's object graph and runs it on the main loop until a signal, the delegate or
 * an unsuccessful start stops it. The launch options go into the environment first, and a snapshot
 * of that places the folders. The services are gathered into one struct that moves into the
 * delegate, whose start-up coroutine reports through a shared status that becomes the exit code.
 * Termination signals are blocked before the runtime exists and unblocked once a handler waits for
 * them.
 */
#include "application_launch.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <memory>
#include <optional>

#include "norvalis/app/app_configuration.hpp"
#include "norvalis/app/audio_device_probe.hpp"
#include "norvalis/app/capture_app_delegate.hpp"
#include "norvalis/app/companion_control_coordinator.hpp"
#include "norvalis/app/launch_context.hpp"
#include "norvalis/app/system_audio_capture_engine.hpp"
#include "norvalis/ffi/hosted_origin.hpp"
#include "norvalis/platform/linux_crash_report_client.hpp"
#include "norvalis/platform/linux_user_defaults.hpp"
#include "norvalis/platform/linux_workspace.hpp"
#include "norvalis/platform/posix_process_launcher.hpp"
#include "norvalis/platform/pulse_audio_input.hpp"
#include "norvalis/platform/pulse_server_defaults.hpp"
#include "norvalis/platform/rtnetlink_path_source.hpp"
#include "norvalis/platform/system_clock.hpp"
#include "norvalis/platform/xdg.hpp"
#include "norvalis/rt/runtime.hpp"
#include "norvalis/rt/task.hpp"
#include "norvalis/support/account_scope.hpp"

namespace norvalis::app {

namespace {

// One set serves both the blocking and the unblocking, so the two cannot drift apart. The
// signal_set in runVelmoraNorvalis must list the same signals: one unblocked without a handler
// would end the process by its default action.
sigset_t terminationSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    return set;
}

// An empty value counts as unset, so DISPLAY="" alone still means headless.
bool isSet(const ports::EnvironmentMap& environment, const char* name) {
    const auto found = environment.find(name);
    return found != environment.end() && !found->second.empty();
}

CaptureAudioDevices readPulseDevices() {
    const auto defaults = platform::readPulseServerDefaults(std::chrono::milliseconds(2000));
    if (!defaults) return captureAudioDevices(std::nullopt);
    return captureAudioDevices(CaptureDefaultDeviceNames{defaults->sourceName, defaults->sinkName});
}

// Runs detached, so it owns its arguments by value. A successful start leaves the loop running;
// the other outcomes write the exit code before calling stop(), because that code is read once the
// main loop returns. A second copy on the same data ends with 0, a failed start with 1.
rt::Async<void> startApplication(std::shared_ptr<CaptureAppDelegate> delegate, std::shared_ptr<int> status,
                                 std::function<void()> stop) {
    const CaptureAppStartupOutcome outcome = co_await delegate->runStartup();
    switch (outcome) {
        case CaptureAppStartupOutcome::started:
            co_return;
        case CaptureAppStartupOutcome::alreadyRunning:
            std::fputs("velmora-norvalis: another instance already owns this data; quitting\n", stderr);
            *status = 0;
            break;
        case CaptureAppStartupOutcome::failed:
        case CaptureAppStartupOutcome::ownerLost:
            std::fputs("velmora-norvalis: start-up failed\n", stderr);
            *status = 1;
            break;
    }
    stop();
}

}  // namespace

// Ignoring SIGPIPE turns a write to a closed pipe or socket into an EPIPE error instead of the end
// of the process. Both this and the blocked mask pass through exec, so a child inherits them
// unless its launcher resets them.
void prepareProcessSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t blocked = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

VelmoraNorvalisLaunchMode launchMode(const std::vector<std::string>& arguments,
                                     const ports::EnvironmentMap& environment) {
    // Starts at 1 because the first argument is the program's own name: {"--headless"} with
    // DISPLAY=:0 gives display, while {"velmora-norvalis", "--headless"} gives headless even with
    // that display.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--headless") return VelmoraNorvalisLaunchMode::headless;
    }
    if (!isSet(environment, "DISPLAY") && !isSet(environment, "WAYLAND_DISPLAY")) {
        return VelmoraNorvalisLaunchMode::headless;
    }
    return VelmoraNorvalisLaunchMode::display;
}

int runVelmoraNorvalis(int argc, char** argv) {
    // Before the first thread: every later thread inherits the block.
    prepareProcessSignals();

    const std::vector<std::string> arguments(argv, argv + argc);
    auto environment = std::make_shared<platform::PosixProcessEnvironment>();
    (void)NorvalisVexilLaunchContext::exportEnvironment(
        arguments, [&](const std::string& name, const std::string& value) { return environment->set(name, value); });
    // Taken after the export above, so the folders see what the launch options set as well as what
    // was inherited.
    const auto environmentMap = environment->snapshot();
    // Without a display toolkit in this build every run is headless.
    (void)launchMode(arguments, environmentMap);

    // Declared ahead of the objects that use its executors, so the early return below destroys
    // those before the runtime.
    rt::Runtime runtime;
    auto clock = std::make_shared<platform::SystemClock>();
    auto folders = std::make_shared<platform::XdgUserFolders>(environmentMap);

    CaptureAppDelegateEnvironment e;
    e.main = runtime.main();
    e.actors = runtime.actors();
    e.blocking = runtime.blocking();
    e.io = runtime.io();
    e.clock = clock;
    e.environment = environment;
    e.folders = folders;
    e.launcher = std::make_shared<platform::PosixProcessLauncher>(runtime.io());
    try {
        e.userDefaults = std::make_shared<platform::LinuxUserDefaults>(*folders, runtime.blocking());
    } catch (const std::exception&) {
        std::fputs("velmora-norvalis: no configuration folder\n", stderr);
        return 1;
    }
    e.crashReportClient = std::make_shared<platform::LinuxCrashReportClient>(
        platform::LinuxCrashReportClient::Executors{runtime.io(), runtime.blocking(), runtime.main()});
    e.information = mainInformationDictionary();
    e.bundleIdentifier = NorvalisAppConfiguration::bundleIdentifier(e.information);
    e.endpointRoot = NorvalisCaptureCompanionControlV2Coordinator::defaultEndpointRoot();
    e.helperPath = installedSystemAudioHelperPath();
    e.claimsKey = support::auth_claims_key(ffi::hosted_origin());
    // What wakes the uploads: logind's resume on the system bus and a network
    // path that returns. This build has no display, so the workspace watches
    // no X11 server and no session bus.
    e.workspace = platform::LinuxWorkspace::create({std::string(), true, false, std::nullopt});
    e.networkPath = std::make_shared<platform::RtnetlinkPathSource>();

    auto microphone = std::make_shared<platform::PulseAudioInputLayer>();
    SystemAudioCaptureEngine::Services systemAudio;
    systemAudio.actors = runtime.actors();
    systemAudio.io = runtime.io();
    systemAudio.blocking = runtime.blocking();
    systemAudio.processLauncher = e.launcher;
    systemAudio.clock = clock;
    systemAudio.environment = environment;
    e.capturePlatform.audioInputLayer = microphone;
    e.capturePlatform.engineServices =
        DefaultRecordingEngine::Services{runtime.actors(), clock, microphone, systemAudio, nullptr, {}};
    e.capturePlatform.audioDeviceReader = readPulseDevices;

    // The termination signals end the main loop once their handler is in
    // place; the main thread then takes them back.
    rt::Runtime* const loop = &runtime;
    std::shared_ptr<boost::asio::signal_set> signals;
    e.stopMainLoop = [loop] { loop->stop(); };
    // The handler is registered before the mask is lifted: a SIGTERM that came during start-up
    // stayed pending and now reaches it, where the reverse order would let the default action kill
    // the process. Capturing signals by reference holds because this function does not return once
    // the loop has run. It has to be called on the main thread, since pthread_sigmask changes only
    // the calling thread.
    e.installTerminationSignal = [&signals, loop, main = runtime.main()] {
        signals = std::make_shared<boost::asio::signal_set>(main, SIGTERM, SIGINT);
        signals->async_wait([loop](const boost::system::error_code& error, int) {
            if (!error) loop->stop();
        });
        const sigset_t blocked = terminationSignals();
        ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    };

    auto delegate = std::make_shared<CaptureAppDelegate>(std::move(e));
    auto status = std::make_shared<int>(0);
    rt::spawnDetached(runtime.main(), startApplication(delegate, status, [loop] { loop->stop(); }));
    runtime.runMain();

    // The main loop has ended: the process ends here. Its state is on disk
    // (the core's store survives an abrupt end), and tearing the object graph
    // down without a main loop could wait on work that no longer runs.
    std::fflush(nullptr);
    ::_exit(*status);
}

}  // namespace norvalis::app
