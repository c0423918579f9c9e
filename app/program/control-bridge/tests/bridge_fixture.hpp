#pragma once

// The bridge under test: temporary control and endpoint roots, the real
// coordinator, socket server and health watcher with the core's real owner
// behind them, and a scripted capture service that notes what it is asked.
// Main, utility, queue and request work all run on the manual executor the
// test thread drives; descriptors are watched by a real io pool; sleeps are
// on a virtual clock driven by the same executor.

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_test_root.hpp"
#include "consent_start_rig.hpp"
#include "control_bridge_test_access.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/manual_pump.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/testing/tree_path.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {

using support::rawValue;

// The bridge's feature components, which the tests drive and read.
using control_bridge::TestAccess;

using Bridge = control_bridge::NorvalisCaptureControlBridge;
using Stage = observability::CrashReportVelmoraNorvalisStartupFailureStage;

// Notes every call; answers at once.
class ScriptedCaptureService final : public control_bridge::NorvalisCaptureServiceAccess {
public:
    runtime::Async<void> cancelPendingConsentStartIfUncommitted() override {
        note("cancelPendingConsentStartIfUncommitted");
        co_return;
    }
    runtime::Async<void> cancelPendingConsentStart() override {
        note("cancelPendingConsentStart");
        co_return;
    }
    runtime::Async<void> refreshMicrophonePermission() override {
        note("refreshMicrophonePermission");
        co_return;
    }
    runtime::Async<capture_state::CaptureSnapshot> makeSnapshot() override {
        note("makeSnapshot");
        if (duringSnapshot) {
            auto running = duringSnapshot();
            co_await std::move(running);
        }
        co_return nextSnapshot;
    }
    runtime::Async<std::optional<companion_contract::CompanionRecordingSummary>> recordingSummary() override {
        ++summaryReads;
        if (duringSummary) {
            auto running = duringSummary();
            co_await std::move(running);
        }
        co_return std::nullopt;
    }
    bool isAwaitingSQLiteBootstrap() override { return awaitingBootstrap; }
    runtime::Async<bool> isStartupBlockedBySQLiteFailure() override { co_return startupBlocked; }
    bool startupBlocked = false;
    runtime::Async<std::expected<void, support::NorvalisError>> beginStop(std::optional<std::string> session) override {
        note("beginStop " + session.value_or("-"));
        if (beginStopError) co_return std::unexpected(*beginStopError);
        co_return std::expected<void, support::NorvalisError>{};
    }
    runtime::Async<Outcome> stopClaimedRecording(std::optional<std::string> session) override {
        co_return answer("stopClaimedRecording", session);
    }
    runtime::Async<Outcome> stopRecording(std::optional<std::string> session) override {
        co_return answer("stopRecording", session);
    }
    runtime::Async<Outcome> pause(std::optional<std::string> session) override { co_return answer("pause", session); }
    runtime::Async<Outcome> resume(std::optional<std::string> session) override { co_return answer("resume", session); }
    runtime::Async<std::expected<void, support::NorvalisError>> validateSession(
        std::optional<std::string> session) override {
        note("validateSession " + session.value_or("-"));
        co_return std::expected<void, support::NorvalisError>{};
    }
    runtime::Async<capture_state::CaptureSnapshot> dismissActivityWarning() override {
        note("dismissActivityWarning");
        co_return nextSnapshot;
    }
    runtime::Async<Outcome> continueRecording(std::optional<std::string> session) override {
        co_return answer("continueRecording", session);
    }
    runtime::Async<void> setLidHandlers(capture_service::CaptureService::StopHandler stop,
                                        capture_service::CaptureService::ActivityUpdatePublisher publisher) override {
        note("setLidHandlers");
        lidStop = std::move(stop);
        lidPublisher = std::move(publisher);
        co_return;
    }
    runtime::Async<std::optional<capture_service::CaptureService::RecordingActivityUpdate>> runActivityTick(
        capture_service::CaptureService::StopHandler) override {
        note("runActivityTick");
        co_return tickUpdate;
    }
    runtime::Async<bool> isCaptureActive() override { co_return captureActive; }
    bool captureActive = false;
    // The permission calls answer the scripted snapshot of their name when
    // one is queued (used up one by one), else `nextSnapshot`; the request
    // of system audio is noted with its prompting flag.
    runtime::Async<capture_state::CaptureSnapshot> recheckPermissions() override {
        auto answering = permissionCall("recheckPermissions");
        co_return co_await std::move(answering);
    }
    runtime::Async<capture_state::CaptureSnapshot> requestMicrophonePermission() override {
        auto answering = permissionCall("requestMicrophonePermission");
        co_return co_await std::move(answering);
    }
    runtime::Async<capture_state::CaptureSnapshot> requestSystemAudioPermission(bool prompt) override {
        auto answering =
            permissionCall(prompt ? "requestSystemAudioPermission prompt" : "requestSystemAudioPermission check");
        co_return co_await std::move(answering);
    }
    // Work a permission call awaits (given its name) before it answers.
    std::function<runtime::Async<void>(std::string)> duringPermissionCall;
    runtime::Async<std::expected<void, support::NorvalisError>> requiredUpdateAllowsStart() override {
        note("requiredUpdateAllowsStart");
        if (requiredUpdateError) co_return std::unexpected(*requiredUpdateError);
        co_return std::expected<void, support::NorvalisError>{};
    }
    std::map<std::string, std::deque<capture_state::CaptureSnapshot>> permissionAnswers;
    std::optional<support::NorvalisError> requiredUpdateError;
    // The snapshot with the upload status read anew (companion requests,
    // the control facts and the state publication): `duringSnapshot` runs
    // first, as for `makeSnapshot`; it answers `snapshotAnswers` one by one,
    // then `nextSnapshot`. The companion's re-check answers as the
    // permission calls do; the upload calls answer `coreAnswers` one by one,
    // then fail.
    runtime::Async<capture_state::CaptureSnapshot> snapshot() override {
        note("snapshot");
        if (duringSnapshot) {
            auto running = duringSnapshot();
            co_await std::move(running);
        }
        if (snapshotAnswers.empty()) co_return nextSnapshot;
        capture_state::CaptureSnapshot next = std::move(snapshotAnswers.front());
        snapshotAnswers.pop_front();
        co_return next;
    }
    runtime::Async<capture_state::CaptureSnapshot> requestPermissions() override {
        auto answering = permissionCall("requestPermissions");
        co_return co_await std::move(answering);
    }
    runtime::Async<CoreAnswer> uploadQueueSnapshot(std::string fingerprint, std::uint64_t offset) override {
        note("uploadQueueSnapshot " + fingerprint + " " + std::to_string(offset));
        if (duringUploadCall) duringUploadCall();
        co_return nextCoreAnswer();
    }
    runtime::Async<CoreAnswer> retryUpload(std::string recordingID, std::string fingerprint) override {
        note("retryUpload " + recordingID + " " + fingerprint);
        if (duringUploadCall) duringUploadCall();
        co_return nextCoreAnswer();
    }
    std::deque<capture_state::CaptureSnapshot> snapshotAnswers;
    std::deque<CoreAnswer> coreAnswers;
    std::function<void()> duringUploadCall;
    // Answers of the recording controls, by operation name, used up one by
    // one; an operation with none left answers `nextSnapshot`.
    std::map<std::string, std::deque<Outcome>> answers;
    std::optional<support::NorvalisError> beginStopError;
    std::optional<capture_service::CaptureService::RecordingActivityUpdate> tickUpdate;
    capture_service::CaptureService::StopHandler lidStop;
    capture_service::CaptureService::ActivityUpdatePublisher lidPublisher;
    std::size_t count(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& call : calls()) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // What makeSnapshot answers, and work it awaits before answering.
    capture_state::CaptureSnapshot nextSnapshot;
    std::function<runtime::Async<void>()> duringSnapshot;
    // Work the facts gathering awaits while it reads the recording summary,
    // and how often it was read (one read per gathering).
    std::function<runtime::Async<void>()> duringSummary;
    int summaryReads = 0;
    bool awaitingBootstrap = false;
    std::vector<std::string> calls() {
        std::lock_guard hold(lock_);
        return calls_;
    }
    // Storage recovery: the snapshots answered one by one (then none), the
    // reset's status, whether the dismissal is taken and whether the core
    // still needs its reset. These calls go to `storageCall` (when set),
    // not to `calls`, so that every presented snapshot's observation leaves
    // the other notes alone.
    runtime::Async<StorageRecoveryAnswer> storageRecoverySnapshot(bool busy) override {
        noteStorage(std::string("storageRecoverySnapshot ") + (busy ? "busy" : "free"));
        if (storageRecoveryAnswers.empty()) co_return std::optional<control_bridge::NorvalisStorageRecoverySnapshot>{};
        StorageRecoveryAnswer next = std::move(storageRecoveryAnswers.front());
        storageRecoveryAnswers.pop_front();
        co_return next;
    }
    runtime::Async<bool> dismissStorageRecovery(std::uint64_t token) override {
        noteStorage("dismissStorageRecovery " + std::to_string(token));
        co_return dismissalTaken;
    }
    runtime::Async<std::optional<std::uint32_t>> resetStorage(std::uint64_t token, bool confirmed) override {
        noteStorage("resetStorage " + std::to_string(token) + (confirmed ? " true" : " false"));
        co_return resetStatus;
    }
    runtime::Async<std::optional<bool>> sharedRuntimeRequiresStorageReset() override {
        noteStorage("sharedRuntimeRequiresStorageReset");
        co_return runtimeRequiresStorageReset;
    }
    runtime::Async<void> reportEncryptionMetrics() override {
        noteStorage("reportEncryptionMetrics");
        co_return;
    }
    std::deque<StorageRecoveryAnswer> storageRecoveryAnswers;
    std::optional<std::uint32_t> resetStatus = 0;
    bool dismissalTaken = true;
    std::optional<bool> runtimeRequiresStorageReset = false;
    std::function<void(const std::string&)> storageCall;

private:
    void noteStorage(const std::string& call) {
        if (storageCall) storageCall(call);
    }
    void note(std::string call) {
        std::lock_guard hold(lock_);
        calls_.push_back(std::move(call));
    }
    runtime::Async<capture_state::CaptureSnapshot> permissionCall(std::string name) {
        note(name);
        if (duringPermissionCall) {
            auto running = duringPermissionCall(name);
            co_await std::move(running);
        }
        co_return permissionAnswer(name);
    }
    capture_state::CaptureSnapshot permissionAnswer(const std::string& name) {
        auto& queue = permissionAnswers[name];
        if (queue.empty()) return nextSnapshot;
        capture_state::CaptureSnapshot next = std::move(queue.front());
        queue.pop_front();
        return next;
    }
    CoreAnswer nextCoreAnswer() {
        if (coreAnswers.empty())
            return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{"no core answer"}});
        CoreAnswer next = std::move(coreAnswers.front());
        coreAnswers.pop_front();
        return next;
    }
    Outcome answer(const std::string& name, const std::optional<std::string>& session) {
        note(name + " " + session.value_or("-"));
        auto& queue = answers[name];
        if (queue.empty()) return nextSnapshot;
        Outcome next = std::move(queue.front());
        queue.pop_front();
        return next;
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

// A control-state payload with what every publication needs.
inline support::JSON statePayload(const char* status, support::JSON extra = support::JSON::object()) {
    support::JSON payload = {{"status", status},
                             {"permissions", {{"microphone", "granted"}, {"systemAudio", "granted"}}},
                             {"startup", {{"recovery", "ready"}}}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    return payload;
}

inline runtime::Async<settings::VelmoraNorvalisAuthReadiness> headlessReadinessUnavailable() {
    co_return settings::VelmoraNorvalisAuthReadiness::unavailable;
}
inline runtime::Async<void> headlessNoSleep(std::uint64_t) { co_return; }

template <class T>
runtime::Async<void> storeResult(runtime::Async<T> body, std::shared_ptr<std::optional<T>> out) {
    *out = co_await std::move(body);
}

class BridgeFixture : public ::testing::Test, protected testing::ManualPump {
protected:
    // The pump drives `manual`, a member made after it and used only later.
    BridgeFixture() : testing::ManualPump(manual) { ::mkdir(endpointRoot().c_str(), 0700); }
    ~BridgeFixture() override {
        for (auto& bridge : bridges) bridge->stop();
        pumpFor(std::chrono::milliseconds(20));
        bridges.clear();
        pumpFor(std::chrono::milliseconds(20));
        clock.reset();
        pumpFor(std::chrono::milliseconds(20));
        // The io pool goes before the manual executor its waits hold.
        runtime.stop();
        manual.runUntilIdle();
    }

    std::string controlRoot() const { return root / "control"; }
    std::string executableCopy() {
        const std::string copy = root / "velmora-norvalis";
        if (!exists(copy))
            std::filesystem::copy_file(norvalis::support::testing::tree_path(NORVALIS_CONTROL_CLIENT), copy);
        return copy;
    }
    std::string endpointRoot() const { return root / "endpoints"; }

    Bridge::Configuration configuration() {
        Bridge::Configuration c;
        c.service = service;
        c.controlRoot = controlRoot();
        c.endpointRoot = endpointRoot();
        c.startupFailureObserver = [this](Stage stage) { stages.push_back(stage); };
        return c;
    }

    Bridge::Environment environment() {
        Bridge::Environment e;
        e.main = manual.executor();
        e.coordinator = {manual.executor(), manual.executor(),
                         control_transport::DarwinCompanionControlV2Server::Environment{manual.executor(), runtime.io(),
                                                                                        manual.executor(), clock}};
        e.healthWatcher = {manual.executor(), runtime.io(), manual.executor()};
        e.verifierPool = manual.executor();
        e.clock = clock;
        e.companionVersion = "1.0.0";
        // This test binary is larger than an executable is measured up to in
        // sanitizer builds: the bridge measures a small real executable.
        e.executablePath = executableCopy();
        return e;
    }

    std::expected<std::shared_ptr<Bridge>, Bridge::InitError> make(Bridge::Configuration c, Bridge::Environment e) {
        auto made = drive(Bridge::make(std::move(c), std::move(e)));
        if (made) bridges.push_back(*made);
        return made;
    }
    std::shared_ptr<Bridge> make() {
        auto made = make(configuration(), environment());
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }

    // A real headless runtime with only what it cannot do without, on the
    // manual executor; with an account-scope cache when one is given.
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> headlessRuntime(
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache = nullptr) {
        headless::VelmoraNorvalisHeadlessRuntime::Collaborators c;
        c.settingsStore = std::make_shared<settings::VelmoraNorvalisSettingsStore>(root / "settings.json");
        c.auth.authStatusProbe = [] { return headlessReadinessUnavailable(); };
        c.reminders.reminderUsage = [](observability::VelmoraNorvalisReminderSource,
                                       observability::VelmoraNorvalisReminderEvent) {};
        c.statsigNotice.requiredUpdatePolicy = std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.0.0");
        c.statsigNotice.statsigNoticeNow = [] { return std::chrono::system_clock::time_point{}; };
        c.sync.sleepHook = headlessNoSleep;
        c.noteDetail.privateNoteDetailValidationNow = c.statsigNotice.statsigNoticeNow;
        c.noteDetail.privateNoteDetailLeaseSleepHook = headlessNoSleep;
        c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [] { return std::uint64_t{1}; };
        c.signinOutage.authRecoverySleep = headlessNoSleep;
        c.auth.prewarmedAuthScope = std::move(cache);
        headless::VelmoraNorvalisHeadlessRuntime::Placement placement{
            manual.executor(), manual.executor(),
            [](observability::CrashReportVelmoraNorvalisFailure,
               const headless::VelmoraNorvalisHeadlessRuntime::Diagnostic&) {},
            manual.executor()};
        return std::make_shared<headless::VelmoraNorvalisHeadlessRuntime>(std::move(placement), std::move(c));
    }

    // The real account-scope cache opened for the scope of 64 `digit`s, as
    // a confirmed sign-in opens it: fence bound, the hosted account signed
    // in, its scope revalidated and the managed gate made ready for it.
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> openedCache(char digit) {
        auto cache = core_bridge::VelmoraNorvalisPrewarmedAuthScope::create(
            authority, nullptr, [] { return std::uint64_t{1000}; },
            runtime.serialQueue("control-account-snapshot", runtime::SerialQueue::Kind::blocking));
        cache->bindWidgetPublicationFence(std::make_shared<settings::VelmoraNorvalisSettingsGenerationFence>());
        signInTo(*cache, digit);
        return cache;
    }
    // Another sign-in confirmed on the same cache; blocks this thread only
    // while the cache's own queue works.
    void signInTo(core_bridge::VelmoraNorvalisPrewarmedAuthScope& cache, char digit) {
        using Cache = core_bridge::VelmoraNorvalisPrewarmedAuthScope;
        const auto scope = *account_contract::VelmoraAuthScopeFingerprint::fromRawValue("v1:" + std::string(64, digit));
        authority->observeSignedIn(accounts::HostedAccountIdentity{"account", "subject", scope}, ++accountGeneration);
        EXPECT_TRUE(testing::blockOn(runtime.actors(), cache.synchronizeHostedAccount()).has_value());
        const auto g = cache.withLock([](Cache::Locked& locked) { return locked.beginRevalidation(false); });
        EXPECT_TRUE(cache.completeRevalidation(
            accounts::HostedAccountScopeProbeResult{accounts::HostedAccountScopeProbeResult::fingerprint{scope}}, g));
        EXPECT_TRUE(cache.applyManagedProjection(cache.currentEpoch(), scope, true));
    }

    // Stops the bridge, when it goes out of scope, and lets its work end
    // before the test's earlier locals (a capture service's peers) go.
    // With `untilReleased`, the guard is the last holder the test keeps: it
    // then also waits until work still running elsewhere (a maintenance pass
    // on the capture service's strand) has let the bridge go, so the bridge
    // never ends inside the teardown of the peers' executor.
    struct StopFirst {
        std::shared_ptr<Bridge> bridge;
        BridgeFixture* test;
        bool untilReleased = false;
        ~StopFirst() {
            // No bridge was made: nothing to stop.
            if (!bridge) return;
            bridge->stop();
            test->pumpFor(std::chrono::milliseconds(50));
            test->bridges.clear();
            const std::weak_ptr<Bridge> released = std::exchange(bridge, nullptr);
            test->pumpFor(std::chrono::milliseconds(50));
            if (untilReleased) {
                EXPECT_TRUE(test->pumpUntil([&] { return released.expired(); }, std::chrono::milliseconds(10000)))
                    << "work still holds the stopped bridge";
            }
        }
    };
    [[nodiscard]] StopFirst stopFirst(std::shared_ptr<Bridge> bridge) { return StopFirst{std::move(bridge), this}; }
    // As `stopFirst`, for a guard that outlives every other reference the
    // test holds to the bridge.
    [[nodiscard]] StopFirst stopFirstUntilReleased(std::shared_ptr<Bridge> bridge) {
        return StopFirst{std::move(bridge), this, true};
    }

    // A consent start without a meeting (partial audio allowed) driven until
    // the capture service answers: the snapshot of the recording it started
    // with a session, or why there is none.
    std::expected<capture_state::CaptureSnapshot, std::string> consentStartUntilRecording(
        const std::shared_ptr<Bridge>& bridge) {
        using Outcome = Bridge::ConsentStartOutcome;
        auto out = std::make_shared<std::optional<Outcome>>();
        runtime::spawnDetached(manual.executor(), storeResult<Outcome>(TestAccess::consent(*bridge).requestStart(
                                                                           capture_state::CaptureStartContext{},
                                                                           {.allowsPartialAudioSources = true}, {}),
                                                                       out));
        if (!pumpUntil([&] { return out->has_value(); }, std::chrono::milliseconds(30000))) {
            return std::unexpected(std::string("the consent start did not end"));
        }
        if (!out->value()) return std::unexpected(consent_start_test::describeConsentFailure(out->value().error()));
        const capture_state::CaptureSnapshot started = *out->value();
        if (started.status != recording_contract::RecordingNativeStatus::recording) {
            return std::unexpected("not recording: " + std::string(rawValue(started.status)));
        }
        if (!started.sessionID) return std::unexpected(std::string("recording without a session"));
        return started;
    }

public:
    TemporaryRoot root;
    testing::ManualExecutor manual;
    runtime::Runtime runtime{runtime::Runtime::Options{1, 1, 1}};
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>(&manual);
    std::shared_ptr<ScriptedCaptureService> service = std::make_shared<ScriptedCaptureService>();
    std::vector<Stage> stages;
    std::vector<std::shared_ptr<Bridge>> bridges;
    std::shared_ptr<accounts::HostedAccountAuthority> authority = std::make_shared<accounts::HostedAccountAuthority>();
    std::uint64_t accountGeneration = 0;
};

}  // namespace norvalis::app::control_bridge::control_bridge_test
