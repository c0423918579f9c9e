#include "application_launch.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "application_test_hooks.hpp"
#include "display_mode.hpp"
#include "norvalis/app/audio/system_audio_capture_engine.hpp"
#include "norvalis/app/calendar_contract/calendar_planning.hpp"
#include "norvalis/app/capture_service/audio_device_probe.hpp"
#include "norvalis/app/control_transport/companion_control_coordinator.hpp"
#include "norvalis/app/lifecycle/capture_app_delegate.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_crash_report/linux_crash_report_client.hpp"
#include "norvalis/app/linux_defaults/linux_user_defaults.hpp"
#include "norvalis/app/linux_drm/drm_display_configuration.hpp"
#include "norvalis/app/linux_logind/logind_idle_sleep_inhibitor.hpp"
#include "norvalis/app/linux_logind/logind_lid_state_source.hpp"
#include "norvalis/app/linux_logind/logind_manager_properties.hpp"
#include "norvalis/app/linux_netlink/rtnetlink_path_source.hpp"
#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/linux_proc/xdg_url_opener.hpp"
#include "norvalis/app/linux_pulse/pulse_audio_input.hpp"
#include "norvalis/app/linux_pulse/pulse_meeting_audio_source.hpp"
#include "norvalis/app/linux_pulse/pulse_server_defaults.hpp"
#include "norvalis/app/linux_pulse/pulse_sound_playback.hpp"
#include "norvalis/app/linux_workspace/linux_window_activation.hpp"
#include "norvalis/app/linux_workspace/linux_workspace.hpp"
#include "norvalis/app/linux_workspace/secret_service_probe.hpp"
#include "norvalis/app/linux_xdg/xdg.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/app_configuration.hpp"
#include "norvalis/app/support/launch_context.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/ffi/hosted_origin.hpp"
#include "norvalis/support/account_scope.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::app::main {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    return set;
}

bool isSet(const ports::EnvironmentMap& environment, const char* name) {
    const auto found = environment.find(name);
    return found != environment.end() && !found->second.empty();
}

// The devices the sound server names; each read also tells whether the
// server could be reached.
capture_service::CaptureAudioDevices readPulseDevices(lifecycle::UnavailableParts& parts) {
    const auto defaults = linux_pulse::readPulseServerDefaults(std::chrono::milliseconds(2000));
    if (!defaults) {
        parts.set(lifecycle::UnavailableParts::Part::soundServer, "the sound server (PulseAudio): " + defaults.error());
        return capture_service::captureAudioDevices(std::nullopt);
    }
    parts.set(lifecycle::UnavailableParts::Part::soundServer, std::nullopt);
    return capture_service::captureAudioDevices(
        capture_service::CaptureDefaultDeviceNames{defaults->sourceName, defaults->sinkName});
}

// Where the system bus is looked for.
std::string systemBusAddress(const ports::EnvironmentMap& environment) {
    const auto found = environment.find("DBUS_SYSTEM_BUS_ADDRESS");
    return found != environment.end() && !found->second.empty() ? found->second
                                                                : "unix:path=/run/dbus/system_bus_socket";
}

runtime::Async<void> startApplication(std::shared_ptr<lifecycle::CaptureAppDelegate> delegate,
                                      std::shared_ptr<int> status, std::function<void()> stop) {
    const lifecycle::CaptureAppStartupOutcome outcome = co_await delegate->runStartup();
    switch (outcome) {
        case lifecycle::CaptureAppStartupOutcome::started:
        case lifecycle::CaptureAppStartupOutcome::cancelled:
            // Running, or a termination ends the process once it finished.
            co_return;
        case lifecycle::CaptureAppStartupOutcome::alreadyRunning:
            std::fputs("velmora-norvalis: another instance already owns this data; quitting\n", stderr);
            *status = 0;
            break;
        case lifecycle::CaptureAppStartupOutcome::failed:
        case lifecycle::CaptureAppStartupOutcome::ownerLost: {
            const auto& reason = delegate->startupFailureReason();
            const std::string line = "velmora-norvalis: start-up failed" + (reason ? ": " + *reason : "") + "\n";
            std::fputs(line.c_str(), stderr);
            *status = 1;
            break;
        }
    }
    stop();
}

// Every termination signal asks the delegate to terminate: the first starts
// the graceful end, one during it forces the end at once. The handler runs
// on the main executor and stays armed until the process ends.
void awaitTerminationSignal(std::shared_ptr<boost::asio::signal_set> signals,
                            std::shared_ptr<std::weak_ptr<lifecycle::CaptureAppDelegate>> delegate) {
    signals->async_wait([signals, delegate](const boost::system::error_code& error, int) {
        if (error) return;
        if (auto target = delegate->lock()) target->handleTerminationSignal();
        awaitTerminationSignal(signals, delegate);
    });
}

}  // namespace

void prepareProcessSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    // Whatever the parent left blocked is taken back before the first thread
    // starts: every thread inherits this mask, and so does every process a
    // library starts from one of them.
    const sigset_t unblocked = terminationSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
}

VelmoraNorvalisLaunchMode launchMode(const std::vector<std::string>& arguments,
                                     const ports::EnvironmentMap& environment) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--headless") return VelmoraNorvalisLaunchMode::headless;
    }
    if (!isSet(environment, "DISPLAY") && !isSet(environment, "WAYLAND_DISPLAY")) {
        return VelmoraNorvalisLaunchMode::headless;
    }
    return VelmoraNorvalisLaunchMode::display;
}

namespace {

// The blocks the TLS library frees (the records of a request before
// encryption, handshake secrets) are wiped, so that the bearer token does not
// linger in freed memory. The library takes an allocator only before its first
// allocation, and static initialisers may make it allocate: this constructor
// runs before them all (101 is the first priority a program may use).
[[gnu::constructor(101)]] void wipeCryptoHeapFromTheStart() {
    [[maybe_unused]] const bool wiping = norvalis::support::wipe_crypto_heap_on_free();
    assert(wiping);
}

using Environment = lifecycle::CaptureAppDelegateEnvironment;
using DelegateSlot = std::shared_ptr<std::weak_ptr<lifecycle::CaptureAppDelegate>>;

// The process's environment, with the companion launch options exported to
// it for the children.
std::shared_ptr<linux_xdg::PosixProcessEnvironment> launchEnvironment(const std::vector<std::string>& arguments) {
    auto environment = std::make_shared<linux_xdg::PosixProcessEnvironment>();
    (void)support::NorvalisVexilLaunchContext::exportEnvironment(
        arguments, [&](const std::string& name, const std::string& value) { return environment->set(name, value); });
    return environment;
}

// The main executor and, with a display, what the delegate shows on it;
// the runtime's pools for the rest.
void placeExecutors(Environment& e, runtime::Runtime& runtime, VelmoraNorvalisDisplay* display) {
    e.executors.main = display ? display->main() : runtime.main();
    if (display) {
        e.userInterface.views = display->views();
        e.userInterface.shell = display->shell();
        e.userInterface.alerts = display->alerts();
        e.userInterface.systemReducesMotion = display->systemReducesMotion();
    }
    e.executors.actors = runtime.actors();
    e.executors.blocking = runtime.blocking();
    e.executors.io = runtime.io();
}

// The process's own services: children, links, sounds, the user's defaults
// and the crash reports. False without a configuration folder.
bool supplyProcessServices(Environment& e, runtime::Runtime& runtime, std::shared_ptr<linux_clock::SystemClock> clock,
                           std::shared_ptr<linux_xdg::PosixProcessEnvironment> environment,
                           std::shared_ptr<linux_xdg::XdgUserFolders> folders) {
    e.platform.clock = clock;
    e.platform.environment = environment;
    e.platform.folders = folders;
    e.platform.launcher = std::make_shared<linux_proc::PosixProcessLauncher>(runtime.io());
    e.userInterface.urlOpener =
        std::make_shared<linux_proc::XdgURLOpener>(*e.platform.launcher, [](const std::string& url) {
            return calendar_contract::calendar_planning_observation_links::isAcceptableJoinURL(url);
        });
    e.userInterface.sounds =
        std::make_shared<linux_pulse::PulseSoundPlayback>(support::norvalis_l10n::resourceBundle().path);
    try {
        e.platform.userDefaults = std::make_shared<linux_defaults::LinuxUserDefaults>(*folders, runtime.blocking());
    } catch (const std::exception&) {
        std::fputs("velmora-norvalis: no configuration folder\n", stderr);
        return false;
    }
    e.platform.crashReportClient = std::make_shared<linux_crash_report::LinuxCrashReportClient>(
        linux_crash_report::LinuxCrashReportClient::Executors{runtime.io(), runtime.blocking(), runtime.main()}, clock);
    return true;
}

// Who the program is: its information, where its companions find it, its
// helper and the key its account claims are checked with.
void supplyIdentity(Environment& e, const ports::EnvironmentMap& environmentMap) {
    e.identity.information = support::mainInformationDictionary();
    e.identity.bundleIdentifier = support::norvalis_app_configuration::bundleIdentifier(e.identity.information);
    e.identity.endpointRoot = control_transport::NorvalisCaptureCompanionControlV2Coordinator::defaultEndpointRoot();
    e.identity.helperPath = audio::installedSystemAudioHelperPath();
    e.identity.claimsKey = norvalis::support::auth_claims_key(ffi::hosted_origin());
    e.testHooks.recurringSyncInterval = applicationTestHooks(environmentMap).recurringSyncInterval;
}

// The desktop: logind's sleep, session and lock on the system bus (what
// wakes the uploads and ends a consent countdown) and, with a display, the
// frontmost application on the X server ($DISPLAY) and the screen saver on
// the session bus (what meeting detection prompts for), and the companions'
// windows. Headless, there is no X server and no session bus to watch.
void supplyDesktop(Environment& e, bool withDisplay, const ports::EnvironmentMap& environmentMap) {
    auto workspace = withDisplay ? linux_workspace::LinuxWorkspace::create({std::nullopt, true, true, std::nullopt})
                                 : linux_workspace::LinuxWorkspace::create({std::string(), true, false, std::nullopt});
    auto unavailable = std::make_shared<lifecycle::UnavailableParts>();
    if (!workspace->hasSystemBus()) {
        unavailable->set(lifecycle::UnavailableParts::Part::systemBus,
                         "the system bus at " + systemBusAddress(environmentMap) +
                             " did not answer: no sleep, wake or lid events, no keeping the machine awake");
    }
    e.platform.workspace = workspace;
    e.platform.unavailableParts = unavailable;
    e.userInterface.windows =
        linux_workspace::LinuxWindowActivation::create(withDisplay ? std::nullopt : std::optional<std::string>(""));
    e.platform.networkPath = std::make_shared<linux_netlink::RtnetlinkPathSource>();
}

// What a recording and meeting detection use of the machine: the sound
// server, the system audio helper, logind and the displays.
void supplyCapturePlatform(Environment& e, runtime::Runtime& runtime, std::shared_ptr<linux_clock::SystemClock> clock,
                           std::shared_ptr<linux_xdg::PosixProcessEnvironment> environment,
                           const ports::EnvironmentMap& environmentMap) {
    const auto unavailable = e.platform.unavailableParts;
    // Meeting detection watches the audio server's clients; a recording
    // follows its default devices through the same connection.
    auto pulseSource = std::make_shared<linux_pulse::PulseMeetingAudioSource>();
    e.platform.meetingAudioProcesses = pulseSource;
    e.platform.audioRoutes = pulseSource;

    auto microphone = std::make_shared<linux_pulse::PulseAudioInputLayer>();
    audio::SystemAudioCaptureEngine::Services systemAudio;
    systemAudio.actors = runtime.actors();
    systemAudio.io = runtime.io();
    systemAudio.blocking = runtime.blocking();
    systemAudio.processLauncher = e.platform.launcher;
    systemAudio.clock = clock;
    systemAudio.environment = environment;
    e.platform.capturePlatform.audioInputLayer = microphone;
    // A recording keeps the machine from idling to sleep (logind's idle
    // inhibitor), and watches the lid (logind's LidClosed, polled) and the
    // displays that stay awake (the DRM connectors, logind's Docked when
    // they cannot be read).
    auto idleSleep = std::make_shared<linux_logind::LogindIdleSleepInhibitor>(runtime.io());
    e.platform.capturePlatform.engineServices = recording_engine::DefaultRecordingEngine::Services{
        runtime.actors(), clock, microphone, systemAudio, idleSleep, {}};
    e.platform.capturePlatform.audioDeviceReader = [unavailable] { return readPulseDevices(*unavailable); };
    // Whether the sound server and the secret service answer is known from
    // the start, not only from the first device probe or recording.
    boost::asio::post(runtime.blocking(), [unavailable, environmentMap] {
        (void)readPulseDevices(*unavailable);
        unavailable->set(lifecycle::UnavailableParts::Part::secretService,
                         linux_workspace::secretServiceUnreachable(environmentMap, std::chrono::seconds(2)));
    });
    // The core's open waits on a secret service the bus has still to start;
    // start-up says so in its log.
    e.platform.secretServiceStartsWhenAsked = [environmentMap] {
        return linux_workspace::probeSecretService(environmentMap, std::chrono::seconds(2)).startsWhenAsked;
    };
    e.platform.capturePlatform.lidSource = std::make_shared<linux_logind::LogindLidStateSource>(runtime.io(), clock);
    e.platform.capturePlatform.displays = std::make_shared<linux_drm::DrmDisplayConfiguration>(
        "/sys/class/drm", linux_drm::DrmDisplayConfiguration::logindDocked(
                              std::make_shared<linux_logind::LogindManagerProperties>(runtime.io())));
}

// The termination signals start the delegate's termination once their
// handler is in place; before that they end the process at once, as their
// default action does. Only the termination, once it finished, ends the
// main loop (and the display's). `signals` holds the handler's signal set.
void supplyMainLoop(Environment& e, std::function<void()> stopMain, std::shared_ptr<boost::asio::signal_set>& signals,
                    DelegateSlot delegateSlot) {
    e.mainLoop.stop = std::move(stopMain);
    e.mainLoop.installTerminationSignal = [&signals, delegateSlot, main = e.executors.main] {
        signals = std::make_shared<boost::asio::signal_set>(main, SIGTERM, SIGINT);
        awaitTerminationSignal(signals, delegateSlot);
    };
}

// The main loop has ended: the process ends here. Its state is on disk (the
// core's store survives an abrupt end), and tearing the object graph down
// without a main loop could wait on work that no longer runs. A forced end
// (the deadline passed, or a second signal) is reported as status 1:
// capture did not end in order, and a recording it did not finalize is
// recovered by the next start.
[[noreturn]] void endProcess(const lifecycle::CaptureAppDelegate& delegate, int status) {
    if (const auto ended = delegate.terminationEnded()) {
        status = *ended == lifecycle::CaptureAppTerminationKind::forced ? 1 : 0;
    }
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

int runVelmoraNorvalis(int argc, char** argv) {
    // Before the first thread: every later thread inherits the mask.
    prepareProcessSignals();

    const std::vector<std::string> arguments(argv, argv + argc);
    auto environment = launchEnvironment(arguments);
    const auto environmentMap = environment->snapshot();
    // With a display the Qt application's event loop is the main executor;
    // a build without the display toolkit runs headless.
    std::unique_ptr<VelmoraNorvalisDisplay> display;
    if (launchMode(arguments, environmentMap) == VelmoraNorvalisLaunchMode::display) {
        display = VelmoraNorvalisDisplay::open(argc, argv);
    }

    // One io thread: with two, every readiness the thread in epoll_wait sees
    // also wakes the idle one, twice per captured system-audio fragment.
    runtime::Runtime runtime(runtime::Runtime::Options{.ioThreads = 1});
    auto clock = std::make_shared<linux_clock::SystemClock>();
    auto folders = std::make_shared<linux_xdg::XdgUserFolders>(environmentMap);

    Environment e;
    placeExecutors(e, runtime, display.get());
    if (!supplyProcessServices(e, runtime, clock, environment, folders)) return 1;
    supplyIdentity(e, environmentMap);
    supplyDesktop(e, display != nullptr, environmentMap);
    supplyCapturePlatform(e, runtime, clock, environment, environmentMap);

    runtime::Runtime* const runtimeLoop = &runtime;
    VelmoraNorvalisDisplay* const displayLoop = display.get();
    const std::function<void()> stopMain = [runtimeLoop, displayLoop] {
        if (displayLoop) displayLoop->quit();
        runtimeLoop->stop();
    };
    std::shared_ptr<boost::asio::signal_set> signals;
    auto delegateSlot = std::make_shared<std::weak_ptr<lifecycle::CaptureAppDelegate>>();
    supplyMainLoop(e, stopMain, signals, delegateSlot);

    auto delegate = std::make_shared<lifecycle::CaptureAppDelegate>(std::move(e));
    *delegateSlot = delegate;
    auto status = std::make_shared<int>(0);
    runtime::spawnDetached(display ? display->main() : runtime.main(), startApplication(delegate, status, stopMain));
    if (display) {
        display->run();
    } else {
        runtime.runMain();
    }
    endProcess(*delegate, *status);
}

}  // namespace norvalis::app::main