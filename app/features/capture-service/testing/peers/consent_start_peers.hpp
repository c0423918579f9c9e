#pragma once

// Peers of the consent and recording start: the real core through the bridge
// (with a tap that writes down every request document and every PCM chunk on
// their way to the core's C interface, and may refuse one operation), a
// service whose engines are the isolated deterministic capture on the real
// clock, and a presenter, countdown clock and pause scripted by the test.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture_service_peers.hpp"
#include "isolation_root_fixture.hpp"
#include "norvalis/app/capture_service/capture_consent_controls.hpp"
#include "norvalis/app/capture_service/capture_permission_requests.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "norvalis/app/capture_service/capture_recording_engine_factory.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/fakes/fake_audio_input.hpp"
#include "norvalis/app/fakes/fake_idle_sleep_inhibitor.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service::peers {

// What reached the core's C interface, process-wide (the C table takes plain
// functions). `refusedOperation` is answered with status 7 instead of being
// passed on.
struct CoreTap {
    struct Chunk {
        std::string recordingID;
        std::uint8_t lane = 0;
        std::uint64_t bytes = 0;
        std::uint64_t generation = 0;
        std::uint32_t status = 0;
    };

    static inline std::mutex lock;
    static inline std::vector<nlohmann::json> requests;
    // The core's status for each request, in the same order.
    static inline std::vector<std::uint32_t> statuses;
    static inline std::vector<Chunk> chunks;
    static inline std::string refusedOperation;

    static void reset(std::string refuse = {}) {
        std::lock_guard guard(lock);
        requests.clear();
        statuses.clear();
        chunks.clear();
        refusedOperation = std::move(refuse);
    }

    static core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions() {
        core_bridge::velmora_norvalis_core_bridge::CoreFunctions f;
        f.recording_request = &request;
        f.recording_ingest_pcm16le = &ingest;
        return f;
    }

    static std::vector<nlohmann::json> requestsOf(std::string_view operation) {
        std::lock_guard guard(lock);
        std::vector<nlohmann::json> found;
        for (const auto& r : requests) {
            if (r.value("operation", "") == operation) found.push_back(r);
        }
        return found;
    }
    static std::vector<std::uint32_t> statusesOf(std::string_view operation) {
        std::lock_guard guard(lock);
        std::vector<std::uint32_t> found;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].value("operation", "") == operation) found.push_back(statuses[i]);
        }
        return found;
    }
    // Waits (up to `bound`) until `ready` holds over what was recorded.
    static bool waitFor(const std::function<bool()>& ready, std::chrono::seconds bound = std::chrono::seconds(10)) {
        return norvalis::support::testing::eventually(ready, bound, std::chrono::milliseconds(5));
    }
    static std::vector<Chunk> recordedChunks() {
        std::lock_guard guard(lock);
        return chunks;
    }
    // The operations in order, with the consent request's kind after a ":".
    static std::vector<std::string> operations() {
        std::lock_guard guard(lock);
        std::vector<std::string> names;
        for (const auto& r : requests) {
            std::string name = r.value("operation", "");
            if (name == "consent_countdown" && r.contains("request") && r["request"].is_object())
                name += ":" + r["request"].value("kind", "");
            names.push_back(std::move(name));
        }
        return names;
    }

    static std::uint32_t request(std::uint64_t handle, const std::uint8_t* bytes, std::uint64_t length,
                                 CoreResponse* out) noexcept {
        auto document =
            nlohmann::json::parse(std::string(reinterpret_cast<const char*>(bytes), length), nullptr, false);
        if (!document.is_object()) return ::recording_request(handle, bytes, length, out);
        bool refuse = false;
        {
            std::lock_guard guard(lock);
            refuse = !refusedOperation.empty() && document.value("operation", "") == refusedOperation;
        }
        const std::uint32_t status = refuse ? 7 : ::recording_request(handle, bytes, length, out);
        std::lock_guard guard(lock);
        requests.push_back(std::move(document));
        statuses.push_back(status);
        return status;
    }

    static std::uint32_t ingest(std::uint64_t handle, const std::uint8_t* id, std::uint64_t idLength, std::uint8_t lane,
                                const std::uint8_t* pcm, std::uint64_t pcmLength, std::uint64_t generation,
                                std::uint8_t silence) noexcept {
        const std::uint32_t status =
            ::recording_ingest_pcm16le(handle, id, idLength, lane, pcm, pcmLength, generation, silence);
        std::lock_guard guard(lock);
        chunks.push_back(
            {std::string(reinterpret_cast<const char*>(id), idLength), lane, pcmLength, generation, status});
        return status;
    }
};

// The countdown's clock, its pauses and the presenter, all scripted.
struct ConsentScript {
    std::mutex mutex;
    std::uint64_t nowMs = 1000;
    std::vector<std::uint64_t> pauses;
    std::vector<capture_state::CaptureSnapshot> shown;
    // Whether the countdown is visible at the given presenter call (0-based).
    std::function<bool(std::size_t call)> visible = [](std::size_t) { return true; };
    // Run once per pause, after the clock moved; may act on the service.
    std::function<void(std::uint64_t nowMs)> afterPause;
    // How long each pause really lasts, so that other work can interleave.
    std::uint64_t realPauseNanoseconds = 200'000;

    std::uint64_t now() {
        std::lock_guard lock(mutex);
        return nowMs;
    }
    std::size_t presentations() {
        std::lock_guard lock(mutex);
        return shown.size();
    }
};

inline runtime::Async<bool> presentScripted(std::shared_ptr<ConsentScript> script,
                                            capture_state::CaptureSnapshot snapshot) {
    std::function<bool(std::size_t)> visible;
    std::size_t call = 0;
    {
        std::lock_guard lock(script->mutex);
        call = script->shown.size();
        script->shown.push_back(std::move(snapshot));
        visible = script->visible;
    }
    co_return visible(call);
}

// Moves the clock by the pause, then yields for a moment on a real timer so
// that other work on the actor (a cancel, a second start) can run; a
// cancelled task answers false like the production pause. The echo
// canceller's 4 s poll shares the pause: it leaves the countdown's clock
// alone and waits 20 ms for real.
inline runtime::Async<bool> pauseScripted(std::shared_ptr<ConsentScript> script, std::uint64_t nanoseconds) {
    if (nanoseconds > capture_service::CaptureService::longestConsentPollNanoseconds) {
        auto waited = capture_service::defaultConsentSleep(20'000'000);
        co_return co_await std::move(waited);
    }
    std::function<void(std::uint64_t)> after;
    std::uint64_t now = 0;
    std::uint64_t real = 0;
    {
        std::lock_guard lock(script->mutex);
        script->pauses.push_back(nanoseconds);
        script->nowMs += nanoseconds / 1'000'000;
        now = script->nowMs;
        after = script->afterPause;
        real = script->realPauseNanoseconds;
    }
    if (after) after(now);
    auto yielded = capture_service::defaultConsentSleep(real);
    co_return co_await std::move(yielded);
}

inline capture_service::CaptureService::ConsentPresenter scriptedPresenter(
    const std::shared_ptr<ConsentScript>& script) {
    return [script](capture_state::CaptureSnapshot snapshot) { return presentScripted(script, std::move(snapshot)); };
}

inline std::string describeConsentError(const capture_service::CaptureService::ConsentError& error) {
    if (const auto* failure = std::get_if<support::NorvalisError>(&error)) return failure->message();
    if (std::holds_alternative<capture_service::CaptureService::ConsentStartCancelled>(error))
        return "ConsentStartCancelled";
    return "core bridge error";
}

inline runtime::Async<capture_state::CapturePermissionState> answerSystemAudio(
    std::shared_ptr<std::atomic<bool>> granted, bool prompt) {
    if (prompt) granted->store(true);
    co_return granted->load() ? capture_state::CapturePermissionState::granted
                              : capture_state::CapturePermissionState::notDetermined;
}

struct ConsentPeersOptions {
    capture_state::CaptureActivityProfile activityProfile = capture_state::CaptureActivityProfile::production;
    std::shared_ptr<capture_service::CaptureAudioRouteMonitoring> routeMonitor;
    // The lid observer, made over the peers' runtime.
    std::function<std::shared_ptr<recording_engine::RecordingLidObserver>(runtime::Runtime&)> lidObserverFor;
    std::shared_ptr<observability::Logger> logger;
};

// A lid observer reading `lid` and `displays` on the system clock, its two
// queues on the peers' blocking pool: for `lidObserverFor`.
inline std::function<std::shared_ptr<recording_engine::RecordingLidObserver>(runtime::Runtime&)> lidObserverOn(
    std::shared_ptr<ports::LidStateSource> lid, std::shared_ptr<ports::DisplayConfiguration> displays) {
    return [lid = std::move(lid), displays = std::move(displays)](runtime::Runtime& runtime) {
        recording_engine::RecordingLidObserver::Options o;
        o.lidSource = lid;
        o.displays = displays;
        o.clock = std::make_shared<linux_clock::SystemClock>();
        o.observationPool = runtime.blocking();
        o.displayPool = runtime.blocking();
        return std::make_shared<recording_engine::RecordingLidObserver>(std::move(o));
    };
}

class ConsentPeers {
public:
    explicit ConsentPeers(
        capture_service::CaptureAudioDevices devices = {capture_service::CaptureAudioDevicePresence::present,
                                                        capture_service::CaptureAudioDevicePresence::present},
        bool systemAudioAskedBefore = true, ConsentPeersOptions options = {}) {
        CoreTap::reset();
        EXPECT_TRUE(peers.fixture.selectExecutable().has_value());
        auto o = peers.fixture.recordingOptions();
        auto opened = core_bridge::velmora_norvalis_core_bridge::Recording::open(o, *peers.fixture.provider,
                                                                                 CoreTap::functions());
        EXPECT_TRUE(opened.has_value());
        if (opened) runtime = *opened;

        capture_service::CaptureService::Collaborators c;
        c.permissions.microphoneStatusProvider = [] { return capture_state::CapturePermissionState::granted; };
        c.permissions.audioDevicePresence = [devices]() -> runtime::Async<capture_service::CaptureAudioDevices> {
            co_return devices;
        };
        // The system's answer: undecided until the user was asked once.
        auto granted = std::make_shared<std::atomic<bool>>(false);
        c.permissions.systemAudioRequester = [granted](bool prompt) { return answerSystemAudio(granted, prompt); };
        // Only its presence as an executable file is checked here.
        c.audio.helperPath = "/bin/true";
        c.policy.requiredUpdatePolicy = requiredUpdates;
        c.consent.consentMonotonicNow = [s = script] { return s->now(); };
        c.consent.consentSleep = [s = script](std::uint64_t nanoseconds) { return pauseScripted(s, nanoseconds); };
        // The service runs as in live use; each capture is the isolated
        // deterministic one on the real clock, so no hardware is needed.
        capture_state::CapturePaths live;
        live.appSupportRoot = scratch.path();
        live.nativeCaptureScratchRoot = scratch.path();
        live.runtimeMode = capture_state::CaptureRuntimeMode::live;
        live.activityProfile = options.activityProfile;
        c.paths = live;
        capture_state::CapturePaths isolated = live;
        isolated.runtimeMode = capture_state::CaptureRuntimeMode::isolatedDeterministicCore;
        isolated.isE2EIsolated = true;
        recording_engine::DefaultRecordingEngine::Services services{
            peers.fixture.runtime.actors(),
            std::make_shared<linux_clock::SystemClock>(),
            std::make_shared<fakes::FakeAudioInputLayer>(),
            audio::SystemAudioCaptureEngine::Services{
                peers.fixture.runtime.actors(), peers.fixture.runtime.io(), peers.fixture.runtime.blocking(), nullptr,
                std::make_shared<linux_clock::SystemClock>(), nullptr, std::nullopt},
            std::make_shared<fakes::FakeIdleSleepInhibitor>(),
            {}};
        c.audio.recordingEngineFactory =
            [services, isolated](const capture_state::CapturePaths&, std::shared_ptr<observability::Logger> logger,
                                 std::optional<std::string>, capture_service::CaptureSourceSelection sources) {
                return makeCaptureRecordingEngine(services, isolated, std::move(logger), std::nullopt, sources);
            };
        c.audio.audioRouteMonitor = options.routeMonitor;
        c.executors.main = peers.fixture.runtime.actors();
        if (options.lidObserverFor) c.audio.lidObserver = options.lidObserverFor(peers.fixture.runtime);
        c.diagnostics.logger = options.logger ? options.logger : std::shared_ptr<observability::Logger>(log);
        service = peers.service(std::move(c));
        EXPECT_TRUE(
            peers.on(service->isolated(&capture_service::CaptureService::attachSharedRecordingRuntime, runtime)));
        capture_state::CaptureStartupRecoveryState ready;
        ready.gate = recording_contract::RecordingStartupRecovery::ready;
        peers.on(service->isolated(
            [ready](capture_service::CaptureService& s) { s.storageRecovery().setStartupRecovery(ready); }));
        // Asked and granted before the start, so no system prompt follows
        // the countdown.
        if (systemAudioAskedBefore)
            peers.on(
                service->isolated(onFace(&capture_service::CaptureService::permissions,
                                         &capture_service::CapturePermissionRequests::requestSystemAudioPermission),
                                  true));
    }

    ~ConsentPeers() {
        // A recording left running is stopped, so its engine ends before the
        // runtime it runs on.
        if (service && peers.on(service->isolated(&capture_service::CaptureService::activeRecordingID))) (void)stop();
    }

    capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot> start(
        capture_state::CaptureStartContext context = {}, bool requiresSettled = false, bool allowsPartial = true,
        std::uint64_t seconds = 5) {
        return peers.on(service->isolated(onFace(&capture_service::CaptureService::consent,
                                                 &capture_service::CaptureConsentControls::beginConsentStart),
                                          std::move(context), requiresSettled, allowsPartial,
                                          capture_service::CaptureService::TransitionPresenter{}, seconds,
                                          scriptedPresenter(script)));
    }

    std::expected<capture_state::CaptureSnapshot, support::NorvalisError> stop(
        std::optional<std::string> session = std::nullopt) {
        return peers.on(service->isolated(onFace(&capture_service::CaptureService::recording,
                                                 &capture_service::CaptureRecordingControls::stopRecording),
                                          std::move(session)));
    }

    capture_state::CaptureSnapshot snapshot() {
        return peers.on(service->isolated(&capture_service::CaptureService::makeSnapshot));
    }

    // The core's attempt was ended when the next "begin" is accepted.
    std::optional<std::uint64_t> nextCoreAttempt() {
        auto next = runtime->beginConsentCountdown(5);
        if (!next) return std::nullopt;
        (void)runtime->cancelConsentCountdown(next->attemptID);
        return next->attemptID;
    }

    CaptureServiceCorePeers peers;
    norvalis::app::capture_state::capture_test::TemporaryDirectory scratch;
    std::shared_ptr<observability::CollectingLogger> log = std::make_shared<observability::CollectingLogger>();
    std::shared_ptr<ConsentScript> script = std::make_shared<ConsentScript>();
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> requiredUpdates =
        std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.1.0");
    std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> runtime;
    std::shared_ptr<capture_service::CaptureService> service;
};

}  // namespace norvalis::app::capture_service::peers
