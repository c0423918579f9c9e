// The capture service as the application's start-up builds it: the defaults
// its initialiser fills in, the permission states it starts with (the
// system-audio helper, the remembered grant, the microphone's authorization)
// and the snapshot fields it publishes from its own state.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "capture_service_parts.hpp"
#include "capture_service_test_access.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/fakes/fake_audio_input.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::capture_service {
namespace {

namespace fs = std::filesystem;

// The test stores the remembered grant under this key, and the service has to look under exactly
// the same one. If the two differ, the "remembered grant" row falls back to not determined.
constexpr std::string_view kGrantHint = "velmoraNorvalis.permissionHint.systemAudioGranted.v1";

// A private folder with an executable helper and a plain file beside it.
class HelperFiles {
public:
    HelperFiles() {
        // `mkdtemp` replaces the six X characters in place, so the pattern must be a writable
        // string. After the call it holds the real path.
        std::string pattern = (fs::temp_directory_path() / "norvalis-capture-helper-XXXXXX").string();
        // Throwing here ends construction, so the destructor does not run; no folder exists yet
        // that it would have to remove.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        // The temporary stream closes at the end of its statement, so the content is written
        // before the mode changes. Setting the mode explicitly makes it independent of the
        // process's umask: 0700 can be executed by the owner, 0600 cannot.
        for (const auto& [name, mode] : {std::pair{"ostrel", 0700}, std::pair{"plain", 0600}}) {
            std::ofstream(root_ / name) << "#!/bin/sh\nexit 0\n";
            ::chmod((root_ / name).c_str(), mode);
        }
    }
    ~HelperFiles() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal through it, so clean-up does
        // not throw a filesystem error out of the destructor.
        fs::remove_all(root_, ignored);
    }
    std::string executable() const { return (root_ / "ostrel").string(); }
    std::string plain() const { return (root_ / "plain").string(); }
    // `mkdtemp` creates the folder with mode 0700, so it has the execute bit. Offered as a helper,
    // it shows that this bit alone is not enough.
    std::string folder() const { return root_.string(); }

private:
    fs::path root_;
};

class CaptureServiceFactoryPeers {
public:
    // The service built from this shares the peers' executors, log and microphone. The tests
    // declare the peers before the service, so the service is destroyed first.
    CaptureServicePlatform platform() {
        CaptureServicePlatform p;
        p.actors = runtime.actors();
        p.blocking = runtime.blocking();
        p.io = runtime.io();
        p.main = runtime.main();
        p.clock = std::make_shared<testing::VirtualClock>();
        p.logger = log;
        p.audioInputLayer = microphone;
        // Answers with unknown devices, so the results do not depend on the audio hardware of the
        // machine running the tests.
        p.audioDeviceReader = [] { return CaptureAudioDevices::unknown(); };
        return p;
    }

    template <class T>
    T on(runtime::Async<T> body) {
        // Blocks the calling test thread until the actor has finished the work, so it must not be
        // called from the actor's own executor.
        return testing::blockOn(runtime.actors(), std::move(body));
    }

    // Declared first and therefore destroyed last, after the log and the microphone have been
    // released here.
    runtime::Runtime runtime;
    std::shared_ptr<observability::CollectingLogger> log = std::make_shared<observability::CollectingLogger>();
    std::shared_ptr<fakes::FakeAudioInputLayer> microphone = std::make_shared<fakes::FakeAudioInputLayer>();
};

// Builds one service with nothing injected and checks what was filled in, then a second one with
// two collaborators given, to show that defaults do not overwrite them.
TEST(CaptureServiceFactory, EveryCollaboratorLeftOutTakesItsDefault) {
    CaptureServiceFactoryPeers peers;
    auto service = makeCaptureService(peers.platform(), {});
    const CaptureService::Collaborators& c = service->collaborators();
    EXPECT_TRUE(c.executors.blockingPool);
    EXPECT_TRUE(c.executors.main);
    EXPECT_EQ(c.diagnostics.logger, peers.log);
    EXPECT_TRUE(c.audio.recordingEngineFactory);
    ASSERT_TRUE(c.diagnostics.captureDiagnosticsLogger);
    ASSERT_TRUE(c.audio.audioDeviceProbe);
    // The expected timeout is asked from the core instead of being written down, so the probe and
    // the core cannot drift apart unnoticed.
    EXPECT_EQ(
        c.audio.audioDeviceProbe->timeoutMilliseconds(),
        core_bridge::velmora_norvalis_core_bridge::CoreFunctions{}.companion_audio_source_probe_timeout_millis_v1());
    ASSERT_TRUE(c.sqliteBootstrapControlPhase);
    EXPECT_TRUE(c.sqliteBootstrapControlPhase->isAwaitingBootstrap());
    EXPECT_TRUE(c.permissions.microphoneStatusProvider);
    EXPECT_TRUE(c.diagnostics.silenceMetricReporter);
    EXPECT_TRUE(c.diagnostics.audioCleanupReporter);
    EXPECT_TRUE(c.diagnostics.exitReminderMetricReporter);
    EXPECT_TRUE(c.diagnostics.encryptionMetricReporter);
    EXPECT_TRUE(c.diagnostics.failureReporter);
    EXPECT_TRUE(c.consent.consentMonotonicNow);
    EXPECT_TRUE(c.consent.consentSleep);
    EXPECT_TRUE(c.audio.lidObserver);
    EXPECT_TRUE(c.uploads.currentUploadAuthority);
    // The default is a callable that yields no authority, so callers can invoke it without first
    // checking that one was set.
    EXPECT_FALSE(c.uploads.currentUploadAuthority());
    const auto recovery =
        peers.on(service->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::startupRecovery)));
    // A new service is still recovering and has nothing to draw attention to; completing recovery
    // without a core below is what blocks it.
    EXPECT_TRUE(recovery.isRecovering());
    EXPECT_FALSE(recovery.attention);

    // The start-up recovery events go through the diagnostics logger to the
    // application's log.
    EXPECT_EQ(peers.on(service->isolated(
                  onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false)),
              CaptureService::StartupRecoveryCompletion::blocked);
    // The entry arrives in the log given through the platform, which shows that the default
    // diagnostics logger is connected to it.
    ASSERT_EQ(peers.log->entries().size(), 1u);
    EXPECT_EQ(peers.log->entries()[0].message, "velmora-norvalis-capture:startup-recovery-blocked");

    // What the application injects is kept.
    CaptureService::Collaborators injected;
    // Reuses the first service's logger as an instance that can be recognised: the checks compare
    // pointers, so an equal but newly built logger would fail.
    injected.diagnostics.captureDiagnosticsLogger = c.diagnostics.captureDiagnosticsLogger;
    injected.sqliteBootstrapControlPhase = std::make_shared<CaptureSQLiteBootstrapControlPhase>(false);
    // Passed as a copy, not moved, because `injected` is still needed for the comparisons below.
    auto second = makeCaptureService(peers.platform(), injected);
    EXPECT_EQ(second->collaborators().diagnostics.captureDiagnosticsLogger,
              injected.diagnostics.captureDiagnosticsLogger);
    EXPECT_EQ(second->collaborators().sqliteBootstrapControlPhase, injected.sqliteBootstrapControlPhase);
}

// The helper decides first: without an executable regular file the state is unsupported, even with
// a remembered grant. With one, a stored Boolean true gives granted, but still to be validated;
// false, no value or a value of another type gives not determined.
TEST(CaptureServiceFactory, SystemAudioStartsFromTheHelperAndTheRememberedGrant) {
    HelperFiles helpers;
    struct Case {
        const char* name;
        std::optional<std::string> helper;
        // An empty optional leaves the key unset, which is a different case from a stored false,
        // though both must end up as not determined.
        std::optional<ports::UserDefaultsValue> hint;
        bool available;
        capture_state::CapturePermissionState systemAudio;
        bool needsValidation;
    };
    const Case cases[] = {
        {"no helper", std::nullopt, true, false, capture_state::CapturePermissionState::unsupported, false},
        {"helper not executable", helpers.plain(), true, false, capture_state::CapturePermissionState::unsupported,
         false},
        {"helper is a folder", helpers.folder(), true, false, capture_state::CapturePermissionState::unsupported,
         false},
        {"remembered grant", helpers.executable(), true, true, capture_state::CapturePermissionState::granted, true},
        {"grant not remembered", helpers.executable(), false, true,
         capture_state::CapturePermissionState::notDetermined, false},
        {"nothing remembered", helpers.executable(), std::nullopt, true,
         capture_state::CapturePermissionState::notDetermined, false},
        {"a hint that is not a Boolean", helpers.executable(), std::string("true"), true,
         capture_state::CapturePermissionState::notDetermined, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureServiceFactoryPeers peers;
        auto defaults = std::make_shared<fakes::FakeUserDefaults>();
        // Stored before the service is built, since the state it starts with is what the test
        // looks at.
        if (c.hint) defaults->setValue(kGrantHint, *c.hint);
        CaptureService::Collaborators collaborators;
        collaborators.audio.helperPath = c.helper;
        collaborators.audio.userDefaults = defaults;
        auto service = makeCaptureService(peers.platform(), std::move(collaborators));
        EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().audio.helperAvailable(); })),
                  c.available);
        const capture_state::CaptureSnapshot snapshot = peers.on(service->isolated(&CaptureService::makeSnapshot));
        EXPECT_EQ(snapshot.systemAudio, c.systemAudio);
        // Validation is asked for only with the remembered grant: a hint from an earlier run does
        // not prove that the permission still holds.
        EXPECT_EQ(snapshot.systemAudioRequiresValidation, c.needsValidation);
    }
}

// Restricted and denied both become denied. In the isolated row the audio layer says denied while
// the snapshot says granted, so the mode must win over the layer's answer.
TEST(CaptureServiceFactory, TheMicrophoneIsReadFromTheAudioLayerExceptInTheIsolatedMode) {
    using Authorization = ports::AudioCaptureAuthorization;
    struct Case {
        const char* name;
        Authorization authorization;
        capture_state::CaptureRuntimeMode mode;
        capture_state::CapturePermissionState expected;
    };
    const Case cases[] = {
        {"authorized", Authorization::authorized, capture_state::CaptureRuntimeMode::live,
         capture_state::CapturePermissionState::granted},
        {"denied", Authorization::denied, capture_state::CaptureRuntimeMode::live,
         capture_state::CapturePermissionState::denied},
        {"restricted", Authorization::restricted, capture_state::CaptureRuntimeMode::live,
         capture_state::CapturePermissionState::denied},
        {"not determined", Authorization::notDetermined, capture_state::CaptureRuntimeMode::live,
         capture_state::CapturePermissionState::notDetermined},
        {"isolated mode", Authorization::denied, capture_state::CaptureRuntimeMode::isolatedDeterministicCore,
         capture_state::CapturePermissionState::granted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureServiceFactoryPeers peers;
        // The answer is scripted before the service exists, so it is ready whenever the service
        // first asks for it.
        peers.microphone->scriptAuthorization({c.authorization});
        CaptureService::Collaborators collaborators;
        capture_state::CapturePaths paths;
        paths.runtimeMode = c.mode;
        collaborators.paths = paths;
        auto service = makeCaptureService(peers.platform(), std::move(collaborators));
        EXPECT_EQ(peers.on(service->isolated(&CaptureService::snapshot)).microphone, c.expected);
    }
}

// Reads the snapshot twice from one service, before and after its state is changed, so the later
// values can be traced to the three changes made in between.
TEST(CaptureServiceFactory, TheSnapshotCarriesTheServicesOwnState) {
    CaptureServiceFactoryPeers peers;
    CaptureService::Collaborators collaborators;
    core_bridge::NorvalisRequiredUpdatePolicy::Projection blocking;
    blocking.blocksStart = true;
    // The closure keeps its own copy of the projection, so the policy does not depend on the local
    // variable.
    collaborators.policy.clientPolicy = [blocking] { return blocking; };
    auto service = makeCaptureService(peers.platform(), std::move(collaborators));

    // The baseline: nothing saved, no session and no fence. The policy already blocks starting,
    // which shows that this field and `admissionFenced` are independent.
    const capture_state::CaptureSnapshot fresh = peers.on(service->isolated(&CaptureService::makeSnapshot));
    EXPECT_FALSE(fresh.admissionFenced);
    EXPECT_FALSE(fresh.lastAudioSavedLocally);
    EXPECT_EQ(fresh.lastAudioBytes, 0);
    EXPECT_EQ(fresh.sessionID, std::nullopt);
    EXPECT_TRUE(fresh.clientPolicy.blocksStart);

    capture_state::CaptureRecordingReceipt receipt;
    receipt.stoppedAt = "2025-03-04T09:16:02.123Z";
    receipt.savedLocally = true;
    receipt.audioBytes = 4800;
    receipt.audioDurationMs = 100;
    // The receipt is captured by copy, so the work on the actor does not refer to the test's
    // local. Its size, duration and saved flag must come back as the snapshot's last-audio fields.
    peers.on(service->isolated([receipt](CaptureService& s) { s.parts().uploads.setLastRecording(receipt); }));
    peers.on(service->isolated(&capture_service::TestAccess::setSessionID,
                               std::optional<std::string>("session-0123abcd-0123-4567-89ab-0123456789ab")));
    // A requested shutdown is what raises `admissionFenced`; no recording has to be running for
    // that.
    peers.on(service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::setShutdownRequested)));
    const capture_state::CaptureSnapshot later = peers.on(service->isolated(&CaptureService::makeSnapshot));
    EXPECT_TRUE(later.lastAudioSavedLocally);
    EXPECT_EQ(later.lastAudioBytes, 4800);
    EXPECT_EQ(later.lastAudioDurationMs, 100);
    EXPECT_EQ(later.sessionID, "session-0123abcd-0123-4567-89ab-0123456789ab");
    EXPECT_TRUE(later.admissionFenced);
    // The fence must reach the wire payload as well, not just the typed snapshot.
    EXPECT_EQ(later.liveStatePayload()["admissionFenced"], true);
}

}  // namespace
}  // namespace norvalis::app::capture_service
