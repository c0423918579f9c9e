// The capture service's permission operations: admission, the microphone and
// system-audio requests (hooks, and the real helper probe as a child
// process), the remembered grant in the real defaults file, and the core's
// audio-source policy.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "capture_service_parts.hpp"
#include "capture_service_test_access.hpp"
#include "norvalis/app/capture_service/capture_permission_requests.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_defaults/linux_user_defaults.hpp"
#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service {
namespace {

namespace fs = std::filesystem;
namespace bridge = core_bridge::velmora_norvalis_core_bridge;
using Availability = bridge::AudioSourceObservation::Availability;
using State = capture_state::CapturePermissionState;

// Gives a test its own directory under the system temp path and removes it at scope end. Helper
// scripts, their run log and, in the probe test, the defaults file live here. The tests declare
// the folder before the service that uses it, so the service is destroyed first and does not lose
// its files while it is alive.
class PermissionFolder {
public:
    PermissionFolder() {
        std::string pattern = (fs::temp_directory_path() / "norvalis-permissions-XXXXXX").string();
        // mkdtemp rewrites the trailing X characters in the buffer it is given, so pattern has to
        // be a writable string and root_ is taken from it after the call. When this throws, the
        // destructor does not run, and there is no directory to remove.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~PermissionFolder() {
        // The error_code overload reports file system errors through its argument. Thrown from a
        // destructor, such an error would end the whole test process.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A helper that notes each run and answers with `body`.
    std::string helper(const std::string& name, const std::string& body) const {
        const std::string path = root_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the script before it is made executable; Linux can refuse to execute a file that is
        // still open for writing. The script logs its arguments before body runs, so a run is
        // recorded even when body exits with an error: started with --check, it appends the line
        // "--check".
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> " << root_ << "/runs\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // A log file that does not exist yields an empty string, which is how the tests see that no
    // helper of this folder was started. Two runs with --check would give "--check\n--check\n", so
    // a comparison with one line also checks the number of runs.
    std::string runs() const {
        std::ifstream in(root_ + "/runs");
        std::string text, line;
        while (std::getline(in, line)) text += line + "\n";
        return text;
    }
    const std::string& path() const { return root_; }

private:
    std::string root_;
};

// Collects what the service passes to its failure reporter. The mutex is needed because reports
// can arrive on a runtime thread while the test thread reads the vector.
struct ReportedFailures {
    std::mutex mutex;
    std::vector<observability::CrashReportVelmoraNorvalisFailure> failures;

    std::function<void(observability::CrashReportVelmoraNorvalisFailure,
                       const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>&)>
    reporter() {
        // The callback captures this, so the object has to outlive the services that hold the
        // callback. The diagnostic is dropped; the tests compare the kind of failure and the
        // order.
        return [this](observability::CrashReportVelmoraNorvalisFailure failure,
                      const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>&) {
            std::lock_guard lock(mutex);
            failures.push_back(failure);
        };
    }
    // Reports leave the actor on a task of their own: wait a while for them.
    std::vector<observability::CrashReportVelmoraNorvalisFailure> eventually(std::size_t count) {
        (void)norvalis::support::testing::eventually(
            [&] {
                // The lock is taken anew for each check and released in between, so a report can
                // be added while the test waits.
                std::lock_guard lock(mutex);
                return failures.size() >= count;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(5));
        // The result of the wait is ignored on purpose: if too few reports came in time, the
        // caller gets the short list and its comparison shows what was missing. The copy is made
        // under the lock, so later reports do not change it.
        std::lock_guard lock(mutex);
        return failures;
    }
};

// Owns the runtime and the doubles a service under test is wired to. collaborators() hands out a
// fresh value, so a test can change a field, such as the helper path or a requester hook, before
// service() builds from it. The callbacks inside point back to this object, so it has to outlive
// the services made from it.
class PermissionPeers {
public:
    CaptureService::Collaborators collaborators() {
        CaptureService::Collaborators c;
        c.executors.blockingPool = runtime.blocking();
        c.diagnostics.logger = log;
        c.diagnostics.failureReporter = failures.reporter();
        // The value is read through this at the time of the call, so a test can still set
        // microphone or devices after it has built the collaborators.
        c.permissions.microphoneStatusProvider = [this] { return microphone; };
        // A coroutine lambda reaches its captures through the closure object, so the stored
        // function has to stay alive until the coroutine it started has finished.
        c.permissions.audioDevicePresence = [this]() -> runtime::Async<CaptureAudioDevices> { co_return devices; };
        audio::SystemAudioCaptureEngine::Services s;
        s.actors = runtime.actors();
        s.io = runtime.io();
        s.blocking = runtime.blocking();
        // This is the real launcher, so a helper script runs as a child process and its exit
        // status and output take the normal path. The environment two lines below is a fake.
        s.processLauncher = std::make_shared<linux_proc::PosixProcessLauncher>(runtime.io());
        s.clock = std::make_shared<linux_clock::SystemClock>();
        s.environment = std::make_shared<fakes::FakeProcessEnvironment>();
        s.installedHelperPath = std::nullopt;
        c.audio.systemAudioEngineServices = s;
        return c;
    }

    // Taking the collaborators by value lets a test pass a copy and build a second service from
    // the same set, as the relaunch in the probe test does.
    std::shared_ptr<CaptureService> service(CaptureService::Collaborators c) {
        return std::make_shared<CaptureService>(runtime.actors(), std::move(c));
    }

    template <class T>
    T on(runtime::Async<T> body) {
        // Blocks the calling test thread until the body has run on the actors and its result is
        // there, so consecutive calls take effect in the order they are written.
        return testing::blockOn(runtime.actors(), std::move(body));
    }

    runtime::Runtime runtime;
    std::shared_ptr<observability::CollectingLogger> log = std::make_shared<observability::CollectingLogger>();
    ReportedFailures failures;
    // The defaults for microphone and devices put nothing in the way of a system-audio request; a
    // test that wants it held back overrides one of them.
    State microphone = State::granted;
    CaptureAudioDevices devices{CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present};
};

// Builds the expected text from the localized catalogue by key, with the app name filled in, so a
// change of wording there does not need a change in these tests.
std::string permissionMessage(std::string_view key) {
    return support::norvalis_l10n::format(key, {{"appName", "Velmora Norvalis"}});
}

// The blocking condition is planted directly instead of being reached through a real recording. A
// refused request then has to answer with the message, leave the in-flight count alone and start
// neither the microphone hook nor the helper.
TEST(CapturePermissions, RequestsAreRefusedWhileRecordingOrWhileAnotherRunsAndNoHelperRuns) {
    PermissionFolder folder;
    struct Case {
        std::string name;
        recording_contract::RecordingNativeStatus status;
        // A count above zero means that another request is still running. In the third case it is
        // 1 while the recording status is idle, so the count alone must cause the refusal.
        std::int64_t inFlight;
        bool microphoneRequest;
    };
    const Case cases[] = {
        {"system audio while recording", recording_contract::RecordingNativeStatus::recording, 0, false},
        {"microphone while recording", recording_contract::RecordingNativeStatus::recording, 0, true},
        {"system audio while another request runs", recording_contract::RecordingNativeStatus::idle, 1, false},
        {"microphone while stopping", recording_contract::RecordingNativeStatus::stopping, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionPeers peers;
        auto collaborators = peers.collaborators();
        // This helper would grant access, so a request that slipped past admission would show in
        // the run log as well as in the snapshot.
        collaborators.audio.helperPath = folder.helper("ostrel", "printf '{\"granted\":true}\\n'");
        bool microphoneAsked = false;
        collaborators.permissions.microphoneRequester = [&microphoneAsked]() -> runtime::Async<State> {
            microphoneAsked = true;
            co_return State::granted;
        };
        auto service = peers.service(std::move(collaborators));
        peers.on(service->isolated([&](CaptureService& s) {
            capture_service::TestAccess::setStatus(s, c.status);
            capture_service::TestAccess::setPermissionRequestsInFlight(s, c.inFlight);
        }));
        const capture_state::CaptureSnapshot snapshot =
            c.microphoneRequest
                ? peers.on(service->isolated(
                      onFace(&CaptureService::permissions, &CapturePermissionRequests::requestMicrophonePermission)))
                : peers.on(service->isolated(
                      onFace(&CaptureService::permissions, &CapturePermissionRequests::requestSystemAudioPermission),
                      true));
        EXPECT_EQ(snapshot.message, support::norvalis_l10n::string("capture.permissions.stop_before_changing"));
        // The third case must still read 1 here and the others 0. If a refusal lowered the count,
        // the request that is really running would no longer keep others out.
        EXPECT_EQ(
            peers.on(service->isolated([](CaptureService& s) { return s.parts().state.permissionRequestsInFlight; })),
            c.inFlight);
        EXPECT_FALSE(microphoneAsked);
        // A refused recheck answers the snapshot and leaves the message alone.
        EXPECT_EQ(peers
                      .on(service->isolated(
                          onFace(&CaptureService::permissions, &CapturePermissionRequests::recheckPermissions)))
                      .message,
                  snapshot.message);
    }
    // The cases share one folder, so a single look at the log after the loop covers them together.
    EXPECT_EQ(folder.runs(), "");
}

// Feeds a list of scripted answers through the requester hook, one request per answer, and checks
// what remains after the last one. The order matters: an undecided answer leaves an earlier denial
// standing but replaces an earlier grant.
TEST(CapturePermissions, TheHooksAnswersMoveTheSystemAudioStateAndWhatThePolicySees) {
    struct Case {
        std::string name;
        std::vector<State> answers;
        State state;
        // True in the two cases that end with an undecided answer, even where the visible state
        // stays denied. In this table the availability goes with it: acquisitionFailed where the
        // flag is true, devicePresent where it is false.
        bool probeFailed;
        recording_contract::RecordingPermissionPresentation observed;
        Availability availability;
    };
    const Case cases[] = {
        {"granted",
         {State::granted},
         State::granted,
         false,
         recording_contract::RecordingPermissionPresentation::granted,
         Availability::devicePresent},
        {"undecided after a denial stays denied",
         {State::denied, State::notDetermined},
         State::denied,
         true,
         recording_contract::RecordingPermissionPresentation::denied,
         Availability::acquisitionFailed},
        {"undecided after a grant",
         {State::granted, State::notDetermined},
         State::notDetermined,
         true,
         recording_contract::RecordingPermissionPresentation::notDetermined,
         Availability::acquisitionFailed},
        {"unsupported",
         {State::notDetermined, State::unsupported},
         State::unsupported,
         false,
         recording_contract::RecordingPermissionPresentation::unsupported,
         Availability::devicePresent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionFolder folder;
        PermissionPeers peers;
        auto collaborators = peers.collaborators();
        collaborators.audio.helperPath = folder.helper("ostrel", "exit 0");
        // The list sits behind a shared pointer so that copies of the hook consume the same
        // answers. The hook does not check for an empty list, so the loop below makes exactly as
        // many requests as there are answers.
        auto answers = std::make_shared<std::vector<State>>(c.answers);
        collaborators.permissions.systemAudioRequester = [answers](bool) -> runtime::Async<State> {
            const State next = answers->front();
            answers->erase(answers->begin());
            co_return next;
        };
        auto service = peers.service(std::move(collaborators));
        capture_state::CaptureSnapshot snapshot;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            snapshot = peers.on(service->isolated(
                onFace(&CaptureService::permissions, &CapturePermissionRequests::requestSystemAudioPermission), false));
        }
        EXPECT_EQ(snapshot.systemAudio, c.state);
        // An answer received during this run needs no later confirmation, in contrast to a grant
        // read back from the defaults file.
        EXPECT_FALSE(snapshot.systemAudioRequiresValidation);
        // States other than granted share one text here, unsupported included. A helper that is
        // missing from disk gets a text of its own, checked in a later test.
        EXPECT_EQ(snapshot.message,
                  c.state == State::granted
                      ? permissionMessage("capture.permissions.system_audio_ready")
                      : permissionMessage("capture.permissions.system_audio_required_enable_in_settings"));
        EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().audio.probeFailed(); })),
                  c.probeFailed);
        const auto observations =
            peers.on(service->isolated([](CaptureService& s) { return s.parts().audio.observations(); }));
        EXPECT_EQ(observations.systemAudio.permission, c.observed);
        EXPECT_EQ(observations.systemAudio.availability, c.availability);
        // The count has to return to zero after the requests; a leftover 1 would make the next
        // request be refused.
        EXPECT_EQ(
            peers.on(service->isolated([](CaptureService& s) { return s.parts().state.permissionRequestsInFlight; })),
            0);
        // A hook's answer is no evidence for the next launch.
        EXPECT_EQ(folder.runs(), "");
    }
}

// Follows one helper answer through three places: the live state of the service, the hint in the
// defaults file, and a second service built over that file as after a relaunch.
TEST(CapturePermissions, TheHelpersProbeDecidesAndItsGrantIsRememberedInTheDefaultsFile) {
    struct Case {
        std::string name;
        std::string body;
        State state;
        bool probeFailed;
        // The hint has three outcomes. A grant stores true, an answer without a grant stores
        // false, and a helper that exits without an answer leaves the key unwritten, so no earlier
        // knowledge is made up or overwritten in its name.
        std::optional<bool> hint;
        std::string messageKey;
    };
    // The second and third helper both answer granted false and exit with 1. The rest of the
    // answer tells them apart: the second ends as denied with a probe that worked, the third stays
    // undecided and counts as a failed probe.
    const Case cases[] = {
        {"granted", "printf '{\"granted\":true,\"requested\":true}\\n'", State::granted, false, true,
         "capture.permissions.system_audio_ready"},
        {"refused",
         "printf '%s\\n' '{\"failureKind\":\"authorization-or-device-access\",\"granted\":false,\"message\":\"System "
         "audio access is not allowed: 560492391\",\"requested\":true}'"
         "\nexit 1",
         State::denied, false, false, "capture.permissions.system_audio_required_enable_in_settings"},
        {"undecided", "printf '{\"granted\":false,\"failureKind\":\"capture-setup\"}\\n'\nexit 1", State::notDetermined,
         true, false, "capture.permissions.system_audio_required_enable_in_settings"},
        {"no answer", "exit 3", State::notDetermined, true, std::nullopt,
         "capture.permissions.system_audio_check_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionFolder folder;
        // Declared before the defaults and the services, so it outlives them, and after the
        // folder, so its thread is joined before the directory is removed.
        boost::asio::thread_pool savePool(1);
        PermissionPeers peers;
        auto defaults = std::make_shared<linux_defaults::LinuxUserDefaults>(folder.path(), savePool.get_executor());
        auto collaborators = peers.collaborators();
        collaborators.audio.helperPath = folder.helper("ostrel", c.body);
        collaborators.audio.userDefaults = defaults;
        // Copied, not moved, because the same set builds the relaunched service further down.
        auto service = peers.service(collaborators);
        const auto snapshot = peers.on(service->isolated(
            onFace(&CaptureService::permissions, &CapturePermissionRequests::requestSystemAudioPermission), true));
        // The true passed to the request arrives at the helper as --request; a request with false
        // uses --check. One line means that the helper ran once.
        EXPECT_EQ(folder.runs(), "--request\n");
        EXPECT_EQ(snapshot.systemAudio, c.state);
        EXPECT_EQ(snapshot.message, permissionMessage(c.messageKey));
        EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().audio.probeFailed(); })),
                  c.probeFailed);
        // Saves go through the pool's executor, so without this flush the file checks below could
        // run before the write.
        ASSERT_TRUE(defaults->flush());
        defaults.reset();

        // A new adapter over the same folder reads what the probe left.
        auto reopened = std::make_shared<linux_defaults::LinuxUserDefaults>(folder.path(), savePool.get_executor());
        struct stat status {};
        if (c.hint) {
            ASSERT_EQ(::stat(reopened->path().c_str(), &status), 0);
            // The mask removes the file type bits from st_mode. What is left has to be read and
            // write for the owner and nothing for group or others.
            EXPECT_EQ(status.st_mode & 0777, 0600u);
            EXPECT_EQ(reopened->value(CaptureService::systemAudioGrantHintKey), ports::UserDefaultsValue(*c.hint));
        } else {
            // Without an answer the file need not exist, so it is the missing key that is checked
            // and not the file.
            EXPECT_FALSE(reopened->value(CaptureService::systemAudioGrantHintKey).has_value());
        }
        collaborators.audio.userDefaults = reopened;
        auto relaunched = peers.service(collaborators);
        const auto fresh = peers.on(service->isolated(&CaptureService::makeSnapshot));
        (void)fresh;
        const auto relaunchedSnapshot = peers.on(relaunched->isolated(&CaptureService::makeSnapshot));
        // A stored false and a missing key look alike after a relaunch: undecided, with nothing to
        // validate. A stored true shows as granted but marked as requiring validation.
        const bool remembered = c.hint.value_or(false);
        EXPECT_EQ(relaunchedSnapshot.systemAudio, remembered ? State::granted : State::notDetermined);
        EXPECT_EQ(relaunchedSnapshot.systemAudioRequiresValidation, remembered);
        // Until a probe confirms it, a remembered grant is not evidence.
        peers.on(relaunched->isolated([](CaptureService& s) { return s.parts().permissions.refreshDevices(); }));
        EXPECT_EQ(peers.on(relaunched->isolated([](CaptureService& s) { return s.parts().audio.observations(); }))
                      .systemAudio.permission,
                  recording_contract::RecordingPermissionPresentation::notDetermined);

        const auto failed = peers.log->entries();
        const bool warned =
            std::any_of(failed.begin(), failed.end(), [](const observability::CollectingLogger::Entry& e) {
                return e.message == "permission:system-audio:failed" && e.level == observability::LogLevel::warn &&
                       e.metadata == observability::LogMetadata{{"kind", "system-audio-probe-failed"}};
            });
        // The warning belongs to the helper that gave no answer. The undecided answer also sets
        // probeFailed, yet it must not log this entry.
        EXPECT_EQ(warned, c.messageKey == "capture.permissions.system_audio_check_failed");
    }
}

// Checks the conditions that come before the helper. A denied microphone or an absent output ends
// the request without a child process; with both in order the helper runs once.
TEST(CapturePermissions, TheSystemAudioRequestWaitsForTheMicrophoneAndForAnOutput) {
    struct Case {
        std::string name;
        State microphone;
        CaptureAudioDevices devices;
        bool helperRuns;
        std::string messageKey;
    };
    using P = CaptureAudioDevicePresence;
    const Case cases[] = {
        {"microphone denied",
         State::denied,
         {P::present, P::present},
         false,
         "capture.permissions.microphone_required_enable_in_settings"},
        {"microphone granted",
         State::granted,
         {P::present, P::present},
         true,
         "capture.permissions.system_audio_ready"},
        {"no output", State::granted, {P::present, P::absent}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionFolder folder;
        PermissionPeers peers;
        peers.microphone = c.microphone;
        peers.devices = c.devices;
        auto collaborators = peers.collaborators();
        collaborators.audio.helperPath = folder.helper("ostrel", "printf '{\"granted\":true}\\n'");
        auto service = peers.service(std::move(collaborators));
        const auto snapshot = peers.on(service->isolated(
            onFace(&CaptureService::permissions, &CapturePermissionRequests::requestSystemAudioPermission), false));
        EXPECT_EQ(folder.runs(), c.helperRuns ? "--check\n" : "");
        EXPECT_EQ(snapshot.message, c.messageKey.empty() ? std::string() : permissionMessage(c.messageKey));
    }
}

// Makes two failing requests on one service. A helper that cannot be found ends as unsupported,
// not as denied, and sets probeFailed; the microphone's denial comes from the hook. Both have to
// reach the failure reporter.
TEST(CapturePermissions, AMissingHelperAndADeniedMicrophoneAreReported) {
    PermissionFolder folder;
    PermissionPeers peers;
    auto collaborators = peers.collaborators();
    collaborators.audio.helperPath = folder.path() + "/missing-ostrel";
    collaborators.permissions.microphoneRequester = []() -> runtime::Async<State> { co_return State::denied; };
    auto service = peers.service(std::move(collaborators));

    auto snapshot = peers.on(service->isolated(
        onFace(&CaptureService::permissions, &CapturePermissionRequests::requestSystemAudioPermission), true));
    EXPECT_EQ(snapshot.systemAudio, State::unsupported);
    EXPECT_EQ(snapshot.message, permissionMessage("capture.permissions.system_audio_helper_not_bundled"));
    EXPECT_TRUE(peers.on(service->isolated([](CaptureService& s) { return s.parts().audio.probeFailed(); })));

    snapshot = peers.on(service->isolated(
        onFace(&CaptureService::permissions, &CapturePermissionRequests::requestMicrophonePermission)));
    EXPECT_EQ(snapshot.microphone, State::denied);
    EXPECT_EQ(snapshot.message, "Microphone access is required. Enable Velmora Norvalis in System Settings.");
    // The comparison covers the order too: the system-audio failure was caused first and has to be
    // reported first.
    EXPECT_EQ(peers.failures.eventually(2),
              (std::vector{observability::CrashReportVelmoraNorvalisFailure::systemAudioPermission,
                           observability::CrashReportVelmoraNorvalisFailure::microphonePermission}));
    const auto entries = peers.log->entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(),
              (observability::CollectingLogger::Entry{observability::LogLevel::info, "permission:microphone",
                                                      observability::LogMetadata{{"status", "denied"}}}));
}

// Returns a non-zero status and leaves the response unwritten, so the service has to work out its
// result from the failure alone.
std::uint32_t refusingPolicy(const std::uint8_t*, std::uint64_t, CoreResponse*) noexcept { return 7; }

// Asks for the plan in three situations: before devices were observed, after a granted request,
// and after a failed evaluation. The first and the last give the same error, although in the last
// a policy does exist.
TEST(CapturePermissions, TheCorePolicyGivesThePlanAndAFailedEvaluationBlocksEveryStart) {
    PermissionPeers peers;
    auto granting = peers.collaborators();
    granting.permissions.systemAudioRequester = [](bool) -> runtime::Async<State> { co_return State::granted; };
    PermissionFolder folder;
    granting.audio.helperPath = folder.helper("ostrel", "exit 0");
    auto service = peers.service(std::move(granting));
    // Before any device was seen there is no policy and so no plan.
    auto plan = peers.on(service->isolated([](CaptureService& s) { return s.parts().audio.requirePlan(); }));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "Recording audio sources are not ready");

    // The request itself observes the devices and has the policy evaluated, so no separate
    // refreshDevices() is needed before the plan can be asked for.
    peers.on(service->isolated(
        onFace(&CaptureService::permissions, &CapturePermissionRequests::requestSystemAudioPermission), false));
    plan = peers.on(service->isolated([](CaptureService& s) { return s.parts().audio.requirePlan(); }));
    ASSERT_TRUE(plan) << plan.error().message();
    // The microphone and system audio are granted and both devices are present, which gives a plan
    // with both flags set.
    EXPECT_EQ(*plan, (bridge::AudioCapturePlan{true, true}));

    auto collaborators = peers.collaborators();
    // Replaces this one core function and leaves the others as collaborators() set them, so the
    // failure can come from nowhere but the policy.
    collaborators.coreFunctions.companion_audio_source_policy_v1 = &refusingPolicy;
    auto refused = peers.service(std::move(collaborators));
    // This triggers the evaluation. Without it the policy would be absent, as in the first check,
    // and the refusal would not be exercised.
    peers.on(refused->isolated([](CaptureService& s) { return s.parts().permissions.refreshDevices(); }));
    const auto policy = peers.on(refused->isolated([](CaptureService& s) { return s.parts().audio.policy(); }));
    // A failed evaluation still leaves a policy behind. It marks both sources unavailable and
    // carries a start error, so a reader gets a reason for the block and not just a missing plan.
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->sources, (companion_contract::CompanionAudioSources{
                                   companion_contract::CompanionAudioSourceStatus::unavailable,
                                   companion_contract::CompanionAudioSourceStatus::unavailable, std::nullopt}));
    EXPECT_EQ(policy->startErrorKind, companion_contract::CompanionErrorKind::recordingUnavailable);
    EXPECT_FALSE(policy->capturePlan);
    plan = peers.on(refused->isolated([](CaptureService& s) { return s.parts().audio.requirePlan(); }));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "Recording audio sources are not ready");
}

}  // namespace
}  // namespace norvalis::app::capture_service
