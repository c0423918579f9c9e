// The capture service's control operations with the real core attached
// through the bridge on private storage: who waits for a transition and what
// releases the waiters, failure reports handed off the actor, the reset to
// idle, the requests to the core's activity policy and the activity meter's
// readings, and the idle update hand-off.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_documents.hpp"
#include "capture_service_parts.hpp"
#include "capture_service_test_access.hpp"
#include "core_bridge_fixture.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service {
namespace {

using core_bridge::velmora_norvalis_core_bridge::Recording;
using norvalis::app::support::rawValue;

// The fake Vexil's user is signed out, so an attached core uploads nothing.
class CaptureControlPeers {
public:
    CaptureControlPeers() : fixture({}, nlohmann::json::array({norvalis::ffi::testing::vexil_signed_out()})) {}

    // A failed step is recorded with EXPECT and the result is then null, because gtest's fatal
    // ASSERT cannot be used in a function that returns a value. Callers have to ASSERT_TRUE the
    // pointer before they use it.
    std::shared_ptr<Recording> openRuntime() {
        EXPECT_TRUE(fixture.selectExecutable().has_value());
        auto o = fixture.recordingOptions();
        auto opened = Recording::open(o, *fixture.provider);
        EXPECT_TRUE(opened.has_value());
        return opened ? *opened : nullptr;
    }

    // Only the blocking pool is replaced, whatever the caller put there. Reporters set in the
    // passed collaborators are kept, which is how the report and deferral tests plug theirs in.
    std::shared_ptr<CaptureService> service(CaptureService::Collaborators c = {}) {
        c.executors.blockingPool = fixture.runtime.blocking();
        return std::make_shared<CaptureService>(fixture.runtime.actors(), std::move(c));
    }

    // Blocks the calling thread until the body has finished on the fixture's actors. When it
    // returns, the effect of an isolated call is complete, so tests can check state right away
    // without polling.
    template <class T>
    T on(runtime::Async<T> body) {
        return testing::blockOn(fixture.runtime.actors(), std::move(body));
    }

    // A task waiting for the running transition, answered once it is parked.
    runtime::Task<bool> parkWaiter(const std::shared_ptr<CaptureService>& service) {
        // The count is compared with its earlier value, not with one, so the helper also works
        // when other waiters are already parked. The third waiter of the cancellation test, for
        // example, is seen when the count goes from 2 to 3.
        const std::size_t before =
            on(service->isolated([](CaptureService& s) { return s.parts().transitions.count(); }));
        // The wait is spawned instead of run through on(), which would block the test thread on an
        // answer that only a later step of the test can bring about.
        auto waiter = runtime::spawn(
            fixture.runtime.actors(),
            service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::waitForTransition)));
        // Spawning returns before the task has necessarily reached the actor. Without this wait, a
        // release issued next could run ahead of the waiter and miss it. The status must already
        // be transitional here, otherwise nothing parks and the wait runs into its time limit.
        EXPECT_TRUE(eventually([&] {
            return on(service->isolated([](CaptureService& s) { return s.parts().transitions.count(); })) > before;
        }));
        return waiter;
    }

    // The condition is polled every 5 ms for up to 30 seconds. The wait ends once the condition
    // holds, so the long bound is spent in full only by a failing run.
    static bool eventually(const std::function<bool()>& condition) {
        return norvalis::support::testing::eventually(condition, std::chrono::seconds(30),
                                                      std::chrono::milliseconds(5));
    }

    // The waiter's answer, once it finished (within a generous bound).
    std::optional<bool> answer(const runtime::Task<bool>& waiter) {
        // Checking for completion first keeps a waiter that was never released from blocking the
        // test forever. The result has three values: true or false from the waiter, and nullopt
        // for a timeout, which compares unequal to both.
        if (!eventually([&] { return waiter.isFinished(); })) return std::nullopt;
        return on(waiter.value());
    }

    // Tests declare their peers before the service, so the fixture and its runtime are destroyed
    // after the test's own service pointer. Keep that order in new tests, since the service is
    // built on this runtime's actors and pool.
    core_bridge::bridge_testing::CoreBridgeFixture fixture;
};

TEST(CaptureServiceTransitions, OnlyATransitionalStatusParksTheWaiter) {
    struct Case {
        recording_contract::RecordingNativeStatus status;
        bool parks;
    };
    const Case cases[] = {
        {recording_contract::RecordingNativeStatus::idle, false},
        {recording_contract::RecordingNativeStatus::recording, false},
        {recording_contract::RecordingNativeStatus::paused, false},
        {recording_contract::RecordingNativeStatus::finalizationFailed, false},
        {recording_contract::RecordingNativeStatus::preparing, true},
        {recording_contract::RecordingNativeStatus::starting, true},
        {recording_contract::RecordingNativeStatus::pausing, true},
        {recording_contract::RecordingNativeStatus::resuming, true},
        {recording_contract::RecordingNativeStatus::stopping, true},
    };
    // One service runs through all the rows. Each parking row therefore has to end idle with no
    // waiter left, or the count of exactly one expected in the next parking row would be wrong.
    CaptureControlPeers peers;
    auto service = peers.service();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.status)));
        EXPECT_EQ(capture_service::isTransitionalStatus(c.status), c.parks);
        peers.on(service->isolated(&capture_service::TestAccess::setStatus, c.status));
        if (!c.parks) {
            // Waiting through on() is itself part of the check: nothing releases waiters in this
            // branch, so a status that wrongly parked would leave the test blocked here.
            EXPECT_TRUE(peers.on(
                service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::waitForTransition))));
            continue;
        }
        auto waiter = peers.parkWaiter(service);
        // A release while the transition still runs leaves it parked.
        peers.on(service->isolated([](CaptureService& s) { s.parts().transitions.release(); }));
        EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().transitions.count(); })), 1u);
        EXPECT_FALSE(waiter.isFinished());
        // The status has to change before the release. The step above shows that a release during
        // a transition frees nobody, so the reverse order would leave the waiter parked.
        peers.on(service->isolated(&capture_service::TestAccess::setStatus,
                                   recording_contract::RecordingNativeStatus::idle));
        peers.on(service->isolated([](CaptureService& s) { s.parts().transitions.release(); }));
        EXPECT_EQ(peers.answer(waiter), true);
        EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().transitions.count(); })), 0u);
    }
}

// The cancelled waiter sits between two others, so the test also shows that taking one out of the
// middle leaves its neighbours parked and still reachable by the later release.
TEST(CaptureServiceTransitions, EveryWaiterIsReleasedAndACancelledOneAnswersFalse) {
    CaptureControlPeers peers;
    auto service = peers.service();
    peers.on(service->isolated(&capture_service::TestAccess::setStatus,
                               recording_contract::RecordingNativeStatus::stopping));
    auto first = peers.parkWaiter(service);
    auto cancelled = peers.parkWaiter(service);
    auto third = peers.parkWaiter(service);
    // Cancelled while the status is still stopping and before any release, so the false answer can
    // come only from the cancellation. The first waiter must remain unfinished at that point.
    cancelled.cancel();
    EXPECT_EQ(peers.answer(cancelled), false);
    EXPECT_FALSE(first.isFinished());
    peers.on(
        service->isolated(&capture_service::TestAccess::setStatus, recording_contract::RecordingNativeStatus::idle));
    peers.on(service->isolated([](CaptureService& s) { s.parts().transitions.release(); }));
    EXPECT_EQ(peers.answer(first), true);
    EXPECT_EQ(peers.answer(third), true);
    // Zero covers the cancelled waiter too: its entry must be gone as well, not just the two that
    // the release answered.
    EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().transitions.count(); })), 0u);
}

// Each exit of the start-up recovery operations, from the state before it.
TEST(CaptureServiceTransitions, EveryStartupRecoveryExitReleasesTheWaiters) {
    using Service = CaptureService;
    // A row runs in two steps: `before` puts the recovery gate into its starting state on the
    // actor, and `exit` runs the operation whose way out is under test. `attachCore` decides
    // whether completion finds a core.
    struct Case {
        const char* name;
        bool attachCore;
        std::function<void(Service&)> before;
        std::function<runtime::Async<void>(std::shared_ptr<Service>)> exit;
    };
    // The service is passed as a parameter, which the coroutine frame keeps for its whole run. A
    // captured pointer would live in the lambda object instead, and that has to outlast every
    // suspension. The operation's result is dropped because only the release matters here.
    auto complete = [](std::shared_ptr<Service> s) -> runtime::Async<void> {
        co_await s->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery),
                             false);
    };
    auto bootstrapFailure = [](std::shared_ptr<Service> s) -> runtime::Async<void> {
        co_await s->isolated(
            onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::recordSQLiteBootstrapFailure),
            std::uint8_t{4}, false);
    };
    auto retry = [](std::shared_ptr<Service> s) -> runtime::Async<void> {
        co_await s->isolated([](Service& service) { return service.parts().storageRecovery.beginStartupRetry(); });
    };
    auto blocked = [](Service& s) {
        s.storageRecovery().setStartupRecovery({recording_contract::RecordingStartupRecovery::blocked, std::nullopt});
    };
    auto ready = [](Service& s) {
        s.storageRecovery().setStartupRecovery({recording_contract::RecordingStartupRecovery::ready, std::nullopt});
    };
    // Does nothing on purpose: the row starts from the recovery state a new service has.
    auto recovering = [](Service&) {};
    // Each operation appears both where it takes effect and where it leaves things as they were,
    // as the row names tell. The second kind matters because an early return is the easiest place
    // to forget the waiters.
    const Case cases[] = {
        {"completion: ready", true, recovering, complete},
        {"completion: blocked", false, recovering, complete},
        {"completion: unchanged", false, blocked, complete},
        {"bootstrap failure recorded", false, blocked, bootstrapFailure},
        {"bootstrap failure ignored", false, ready, bootstrapFailure},
        {"retry begun", false, blocked, retry},
        {"retry refused", false, ready, retry},
    };
    // Every row gets its own peers and service, so the recovery gate left by one exit cannot
    // decide which path the next row takes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureControlPeers peers;
        auto service = peers.service();
        peers.on(service->isolated(c.before));
        capture_service::TestAccess::setStatus(*service, recording_contract::RecordingNativeStatus::stopping);
        if (c.attachCore) {
            // Attachment needs an idle service: settle, attach, then transition.
            capture_service::TestAccess::setStatus(*service, recording_contract::RecordingNativeStatus::idle);
            auto runtime = peers.openRuntime();
            // A fatal failure here leaves the whole test, not just this row, so the remaining rows
            // are not run.
            ASSERT_TRUE(runtime);
            ASSERT_TRUE(peers.on(service->isolated(&Service::attachSharedRecordingRuntime, runtime)));
            peers.on(service->isolated(&capture_service::TestAccess::setStatus,
                                       recording_contract::RecordingNativeStatus::stopping));
        }
        auto waiter = peers.parkWaiter(service);
        // The status is made idle first because a release during a transition would leave the
        // waiter parked. The test calls no release of its own, so the waiter's answer depends on
        // the operation run next.
        peers.on(service->isolated(&capture_service::TestAccess::setStatus,
                                   recording_contract::RecordingNativeStatus::idle));
        peers.on(c.exit(service));
        EXPECT_EQ(peers.answer(waiter), true);
    }
}

// The telemetry's side of failure reports: holds every report until the test
// opens it, and remembers what it was handed and whether that was on the
// service's actor.
class HeldFailureReports {
public:
    using Report = std::pair<observability::CrashReportVelmoraNorvalisFailure,
                             std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>>;

    // Called on whatever thread the service uses for reporting, and blocks that thread until
    // open(). A report is stored only after the gate has opened, so an empty list means that none
    // has got through yet.
    void record(const std::shared_ptr<CaptureService>& service,
                observability::CrashReportVelmoraNorvalisFailure failure,
                const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic) {
        std::unique_lock lock(mutex_);
        // The wait gives up the mutex while it sleeps, which lets open() and reports() in. With
        // the predicate, a report arriving after open() passes straight through, and a spurious
        // wake-up goes back to sleep.
        opened_.wait(lock, [&] { return open_; });
        reports_.emplace_back(failure, diagnostic);
        // The question is asked on the reporting thread itself, the only place where it has a
        // meaningful answer. The flag is never cleared, so a single report made on the actor is
        // enough to fail the test.
        if (service && service->isCurrent()) onActor_ = true;
    }
    // Opening is permanent. All sleepers are woken because several reports may be blocked at once
    // on different threads.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    // Returns a copy taken under the lock, so the caller can compare it while other threads may
    // still be adding reports.
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    bool onActor() const {
        std::lock_guard lock(mutex_);
        return onActor_;
    }

private:
    // Guards the gate, the actor flag and the list together. It is mutable because the const
    // readers lock it too.
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    bool onActor_ = false;
    std::vector<Report> reports_;
};

TEST(CaptureServiceFailureReports, EachReportIsHandedOnWhileTheServiceGoesOn) {
    using Diagnostic = observability::CrashReportVelmoraNorvalisFailureDiagnostic;
    // The rows cover a diagnostic with fields, no diagnostic at all, and a diagnostic without
    // fields, so the optional part has to arrive unchanged in each form.
    const std::vector<HeldFailureReports::Report> rows = {
        {observability::CrashReportVelmoraNorvalisFailure::startup,
         Diagnostic{observability::failure_diagnostic::Startup{
             observability::CrashReportVelmoraNorvalisStartupFailureStage::coreRuntimeOpen,
             observability::CrashReportVelmoraNorvalisStartupFailureCategory::sqliteBusy}}},
        {observability::CrashReportVelmoraNorvalisFailure::microphonePermission, std::nullopt},
        {observability::CrashReportVelmoraNorvalisFailure::uploadTransport,
         Diagnostic{observability::failure_diagnostic::UploadNeedsAttention{}}},
    };
    CaptureControlPeers peers;
    auto held = std::make_shared<HeldFailureReports>();
    // The reporter must exist before the service that it asks about, so it gets a slot that is
    // filled once the service is made. The slot is weak because the service is given the reporter,
    // and a strong pointer back would keep the service alive through its own collaborator.
    auto serviceSlot = std::make_shared<std::weak_ptr<CaptureService>>();
    CaptureService::Collaborators c;
    c.diagnostics.failureReporter = [held, serviceSlot](observability::CrashReportVelmoraNorvalisFailure failure,
                                                        const std::optional<Diagnostic>& diagnostic) {
        held->record(serviceSlot->lock(), failure, diagnostic);
    };
    auto service = peers.service(std::move(c));
    *serviceSlot = service;
    // The reporter is still closed, so a report() that waited for it on the actor would never
    // return and this loop would hang on its first row. The init-captures copy the row's values
    // into the work sent to the actor.
    for (const auto& [failure, diagnostic] : rows) {
        peers.on(
            service->isolated([f = failure, d = diagnostic](CaptureService& s) { s.parts().failures.report(f, d); }));
    }
    // Every report is still held, and the service answers.
    EXPECT_EQ(peers.on(service->isolated(&CaptureService::makeSnapshot)).status,
              recording_contract::RecordingNativeStatus::idle);
    // Proves that the snapshot above was answered while the reports were pending, not after they
    // had gone through.
    EXPECT_TRUE(held->reports().empty());

    held->open();
    // Waits for the number of reports first, so that the comparison below sees the full list.
    EXPECT_TRUE(CaptureControlPeers::eventually([&] { return held->reports().size() == rows.size(); }));
    // The reports may come in any order, so the lists are compared as a permutation, not element
    // by element.
    EXPECT_TRUE(std::ranges::is_permutation(held->reports(), rows));
    // The list entry and the flag are written under one lock. Once all three reports are visible,
    // the flag has its final value and needs no polling.
    EXPECT_FALSE(held->onActor());
}

// The default collaborators set no failure reporter, so report() has nothing to call. The snapshot
// afterwards shows that the actor still takes on work after such a report.
TEST(CaptureServiceFailureReports, WithoutAReporterNothingIsReported) {
    CaptureControlPeers peers;
    auto service = peers.service();
    peers.on(service->isolated([](CaptureService& s) {
        s.parts().failures.report(observability::CrashReportVelmoraNorvalisFailure::recordingRuntime,
                                  std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>());
    }));
    EXPECT_EQ(peers.on(service->isolated(&CaptureService::makeSnapshot)).status,
              recording_contract::RecordingNativeStatus::idle);
}

TEST(CaptureServiceReset, ResetToIdleSettlesTheStatusAndReleasesTheWaiters) {
    struct Case {
        recording_contract::RecordingNativeStatus from;
        std::optional<std::string> message;
        std::string expectedMessage;
    };
    // The texts are looked up by key instead of being written out, so the test holds whatever
    // wording the tables give.
    const std::string earlier = support::norvalis_l10n::string("capture.start.could_not_start");
    const std::string given = support::norvalis_l10n::string("capture.start.cancelled");
    const Case cases[] = {
        {recording_contract::RecordingNativeStatus::starting, given, given},
        {recording_contract::RecordingNativeStatus::stopping, std::nullopt, earlier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.from)));
        CaptureControlPeers peers;
        auto service = peers.service();
        // Plants an earlier message so that the row without a message can show it being kept:
        // passing nullopt must leave this text in the snapshot. It has to precede setting the
        // starting status, because a reset also makes the status idle.
        service->parts().transitions.resetToIdle(earlier);
        capture_service::TestAccess::setStatus(*service, c.from);
        auto waiter = peers.parkWaiter(service);
        // No separate release follows, so the reset itself must free the waiter. Capturing the row
        // by reference works because on() does not return before the body has run.
        peers.on(service->isolated([&c](CaptureService& s) { s.parts().transitions.resetToIdle(c.message); }));
        EXPECT_EQ(peers.answer(waiter), true);
        const capture_state::CaptureSnapshot snapshot = peers.on(service->isolated(&CaptureService::makeSnapshot));
        EXPECT_EQ(snapshot.status, recording_contract::RecordingNativeStatus::idle);
        EXPECT_EQ(snapshot.message, c.expectedMessage);
    }
}

// Fields that are not set here stay empty and are left out of the encoded request, as the expected
// texts in the field order test show.
capture_service::ActivityRequestFields planFields(bool microphone, bool systemAudio) {
    capture_service::ActivityRequestFields fields;
    fields.audioCapturePlan = capture_state::CaptureAudioCapturePlan{microphone, systemAudio};
    return fields;
}

// Everything but the active time is optional. A call such as tickFields(1) builds a tick with no
// calendar or observation fields.
capture_service::ActivityRequestFields tickFields(std::uint64_t activeCaptureMs,
                                                  std::optional<std::uint64_t> calendarEndElapsedMs = std::nullopt,
                                                  std::optional<std::int64_t> calendarEndDeltaMs = std::nullopt,
                                                  std::optional<bool> observationsCurrent = std::nullopt) {
    capture_service::ActivityRequestFields fields;
    fields.activeCaptureMs = activeCaptureMs;
    fields.calendarEndElapsedMs = calendarEndElapsedMs;
    fields.calendarEndDeltaMs = calendarEndDeltaMs;
    fields.observationsCurrent = observationsCurrent;
    return fields;
}

TEST(CaptureServiceActivity, ActivityRequestsCarryTheirFieldsInOrder) {
    using Fields = capture_service::ActivityRequestFields;
    struct Case {
        const char* operation;
        Fields fields;
        const char* expected;
    };
    // The tick's 18446744073709551615 is the largest unsigned 64-bit value: a detour through a
    // signed integer or a double would change its digits. The calendar delta of -250 shows that
    // the sign is kept, and the last row shows that empty fields add no keys.
    const Case cases[] = {
        {"activity_reset", planFields(true, false),
         R"({"operation":"activity_reset","recording_id":"r-1","generation":7,)"
         R"("audio_capture_plan":{"microphone":true,"systemAudio":false}})"},
        {"activity_tick", tickFields(18446744073709551615ULL, 500, -250, false),
         R"({"operation":"activity_tick","recording_id":"r-1","generation":7,"active_capture_ms":18446744073709551615,)"
         R"("calendar_end_elapsed_ms":500,"calendar_end_delta_ms":-250,"observations_current":false})"},
        {"activity_capture_discontinuity", Fields{},
         R"({"operation":"activity_capture_discontinuity","recording_id":"r-1","generation":7})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // Compared as text, since comparing parsed JSON objects would not notice a change in the
        // order of the keys.
        EXPECT_EQ(support::encodeToText(capture_service::activityRequestDocument(c.operation, "r-1", 7, c.fields)),
                  c.expected);
    }
}

// The id also gives the journal its name, so "rec-activity" yields "rec-activity.mfrm". It is
// pasted in without JSON escaping and must not contain quotes or backslashes. `now_ms` is the same
// instant as the start time, in Unix milliseconds.
std::string activityStartDocument(std::string_view id) {
    return R"({"operation":"start","recording_id":")" + std::string(id) +
           R"(","recording_epoch":"1","journal_name":")" + std::string(id) +
           R"(.mfrm","recording_started_at":"2026-01-01T00:00:00Z","device_platform":"macos",)"
           R"("now_ms":1767225600000})";
}

TEST(CaptureServiceActivity, TheCoresPolicyAnswersTheActivityRequests) {
    CaptureControlPeers peers;
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    // The recording must be started first, because the core refuses activity requests for an id it
    // does not know, as the unknown id further down shows.
    ASSERT_TRUE(runtime->request(activityStartDocument("rec-activity")).has_value());

    const auto reset =
        capture_service::sendActivityRequest("activity_reset", *runtime, "rec-activity", 1, planFields(true, true));
    ASSERT_TRUE(reset.has_value());
    // Parsed before comparing, so the spacing of the core's reply does not matter.
    EXPECT_EQ(nlohmann::json::parse(*reset), nlohmann::json({{"ok", true}}));

    const auto tick = capture_service::sendActivityRequest("activity_tick", *runtime, "rec-activity", 1,
                                                           tickFields(1000, 500, -250, false));
    ASSERT_TRUE(tick.has_value());
    const auto decision = nlohmann::json::parse(*tick);
    ASSERT_TRUE(decision.contains("decision")) << *tick;
    // Only the shape of the answer is checked. Which decision comes back is up to the core's
    // policy, so a change of policy does not break this test.
    EXPECT_TRUE(decision["decision"].is_string());

    const auto discontinuity =
        capture_service::sendActivityRequest("activity_capture_discontinuity", *runtime, "rec-activity", 1);
    ASSERT_TRUE(discontinuity.has_value());
    EXPECT_EQ(nlohmann::json::parse(*discontinuity), nlohmann::json({{"ok", true}}));

    // The core's refusal comes back as the bridge's error.
    const auto unknown =
        capture_service::sendActivityRequest("activity_tick", *runtime, "rec-unknown", 1, tickFields(1));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().is<core_bridge::velmora_norvalis_core_bridge::BridgeError::recordingStatus>());
    runtime->close();
    const auto closed =
        capture_service::sendActivityRequest("activity_capture_discontinuity", *runtime, "rec-activity", 1);
    // Closing comes last because the requests before it need an open runtime. The same request
    // succeeded earlier, so the closed runtime is the only difference, and its error is distinct
    // from the refusal of an unknown recording.
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), core_bridge::velmora_norvalis_core_bridge::BridgeError{
                                  core_bridge::velmora_norvalis_core_bridge::BridgeError::closed{}});
}

// The recording start's wiring of a meter: its consumer holds the service
// weakly and hands each reading onto the actor with the session and the
// generation the meter was made for.
runtime::Async<void> applyMeterReading(std::weak_ptr<CaptureService> weakService, std::string sessionID,
                                       std::uint64_t generation, CaptureService::ActivityReading reading) {
    // A reading that arrives after the service is gone is dropped without an error. Otherwise the
    // locked pointer stays in the coroutine frame and keeps the service alive until the reading
    // has been applied.
    auto service = weakService.lock();
    if (!service) co_return;
    auto applying = service->isolated([reading, sessionID, generation](CaptureService& s) {
        s.parts().activityPolicy.applyReading(reading, sessionID, generation);
    });
    co_await std::move(applying);
}

std::shared_ptr<CaptureActivityMeter> meterFor(CaptureControlPeers& peers,
                                               const std::shared_ptr<CaptureService>& service, std::string sessionID,
                                               std::uint64_t generation) {
    std::weak_ptr<CaptureService> weakService = service;
    return CaptureActivityMeter::make(
        peers.fixture.runtime.blocking(),
        [weakService, sessionID, generation](std::int64_t bytes, std::optional<double> level,
                                             std::optional<double> systemAudioLevel) {
            return applyMeterReading(weakService, sessionID, generation,
                                     CaptureService::ActivityReading{bytes, level, systemAudioLevel});
        });
}

// What the activity component measured so far.
const auto activityLevels = [](CaptureService& s) { return s.parts().activity.levels(); };
const auto mixedBytes = [](CaptureService& s) { return s.parts().activity.mixedBytes(); };

// Writes 16-bit samples with the low byte first, two bytes each. The sample 32767 (0x7fff) becomes
// ff 7f, and four of them make a chunk of 8 bytes.
std::vector<std::uint8_t> pcmChunk(std::int16_t sample, std::size_t samples) {
    std::vector<std::uint8_t> chunk;
    for (std::size_t i = 0; i < samples; ++i) {
        chunk.push_back(static_cast<std::uint8_t>(sample & 0xff));
        chunk.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xff));
    }
    return chunk;
}

TEST(CaptureServiceActivity, MeterReadingsCountOnlyForTheCurrentRecording) {
    CaptureControlPeers peers;
    auto service = peers.service();
    capture_service::TestAccess::setSharedActiveRecordingID(*service, "rec-1");
    capture_service::TestAccess::setSessionID(*service, "session-a");
    capture_service::TestAccess::setRecordingLifecycleGeneration(*service, 3);

    auto current = meterFor(peers, service, "session-a", 3);
    // Four full-scale samples give the 8 bytes and the activity level of 1.0 expected below. The
    // meter delivers its readings asynchronously, so the test polls for both the byte count and
    // the system-audio level before going on.
    current->submitChunk(pcmChunk(32767, 4));
    current->submitSystemAudioLevel(0.25);
    EXPECT_TRUE(CaptureControlPeers::eventually([&] {
        const auto levels = peers.on(service->isolated(activityLevels));
        return peers.on(service->isolated(mixedBytes)) == 8 && levels.systemAudio == 0.25;
    }));
    EXPECT_EQ(peers.on(service->isolated(activityLevels)).activity, 1.0);

    // Readings of another session or generation change nothing.
    struct Stale {
        const char* session;
        std::uint64_t generation;
    };
    // Each row differs from the current recording in one value only. Generations 2 and 4 lie on
    // either side of 3, so a newer generation is refused just like an older one.
    for (const Stale& stale : {Stale{"session-b", 3}, Stale{"session-a", 2}, Stale{"session-a", 4}}) {
        SCOPED_TRACE(std::string(stale.session) + "/" + std::to_string(stale.generation));
        // Applied directly on the actor instead of through a meter, so the refusal is over when
        // on() returns. With a meter, an unchanged count could also mean that the reading had not
        // arrived yet. A counted reading would have raised the bytes from 8 to 408.
        peers.on(service->isolated([stale](CaptureService& s) {
            s.parts().activityPolicy.applyReading({400, 0.0, 0.75}, stale.session, stale.generation);
        }));
        EXPECT_EQ(peers.on(service->isolated(mixedBytes)), 8);
        EXPECT_EQ(peers.on(service->isolated(activityLevels)).systemAudio, 0.25);
    }
    // A reading without a system-audio level keeps the last one.
    current->submitChunk(pcmChunk(0, 2));
    // Two silent samples add 4 bytes to the 8 already counted. Silence brings the activity level
    // down to 0.0, while the system-audio level stays at 0.25.
    EXPECT_TRUE(CaptureControlPeers::eventually([&] { return peers.on(service->isolated(mixedBytes)) == 12; }));
    const auto levels = peers.on(service->isolated(activityLevels));
    EXPECT_EQ(levels.activity, 0.0);
    EXPECT_EQ(levels.systemAudio, 0.25);

    // Without an active recording the current meter counts no more.
    peers.on(service->isolated(&capture_service::TestAccess::setSharedActiveRecordingID, std::optional<std::string>()));
    // Session and generation still match, so only the missing recording id can turn this reading
    // away. If it counted, the total would be 76 instead of 12.
    peers.on(service->isolated([](CaptureService& s) {
        s.parts().activityPolicy.applyReading({64, 0.5, 0.5}, "session-a", 3);
    }));
    EXPECT_EQ(peers.on(service->isolated(mixedBytes)), 12);

    peers.on(service->isolated([](CaptureService& s) { s.parts().activity.resetLevels(); }));
    EXPECT_EQ(peers.on(service->isolated(activityLevels)), capture_service::ActivityLevels{});
}

// The telemetry's count of deferred updates.
struct DeferredUpdates {
    // Atomic because the count may be raised on another thread while the test reads it.
    std::atomic<int> count = 0;
};

CaptureService::Collaborators countingDeferredUpdates(const std::shared_ptr<DeferredUpdates>& deferred) {
    CaptureService::Collaborators c;
    // The reporter shares ownership of the counter, so a late report still has a live object to
    // count on even if the test has let go of its own pointer.
    c.diagnostics.updateDeferredReporter = [deferred] { ++deferred->count; };
    return c;
}

TEST(CaptureServiceUpdateHandoff, AnIdleServiceWithAReadyCoreIsClaimedOnce) {
    CaptureControlPeers peers;
    auto deferred = std::make_shared<DeferredUpdates>();
    auto service = peers.service(countingDeferredUpdates(deferred));
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    // The core is attached before recovery completes, because completing without one ends in the
    // blocked state instead of ready.
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    ASSERT_EQ(peers.on(service->isolated(
                  onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false)),
              CaptureService::StartupRecoveryCompletion::ready);

    // The core answers that it holds nothing only in memory; a core thread
    // holding the runtime's lock at that instant makes it answer otherwise,
    // which refuses this claim but not a later one.
    std::optional<capture_state::CaptureSnapshot> claimed;
    // Repeats the claim until one succeeds and stops there, so `claimed` holds the snapshot of the
    // successful attempt. A claim after that one would be refused.
    EXPECT_TRUE(CaptureControlPeers::eventually([&] {
        claimed = peers.on(
            service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::claimIdleUpdateHandoff)));
        return claimed.has_value();
    }));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->status, recording_contract::RecordingNativeStatus::idle);
    EXPECT_TRUE(claimed->startupRecovery.isReady());
    EXPECT_TRUE(claimed->uploadObservationAvailable);
    EXPECT_TRUE(peers.on(
        service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::isUpdateHandoffClaimed))));
    // A successful claim also marks the service as shutting down, a state in which further claims
    // are refused even when nobody has claimed before.
    EXPECT_TRUE(peers.on(
        service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::isShutdownRequested))));
    // Claimed once: the next claim answers nothing without asking the core.
    const int refusals = deferred->count.load();
    EXPECT_EQ(peers.on(service->isolated(
                  onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::claimIdleUpdateHandoff))),
              std::nullopt);
    // Compared with the count taken after the claim, not with zero, because refused attempts in
    // the polling loop may already have been reported.
    EXPECT_EQ(deferred->count.load(), refusals);
}

TEST(CaptureServiceUpdateHandoff, ABlockedStartWithoutACoreMayBeHandedOff) {
    CaptureControlPeers peers;
    auto service = peers.service();
    ASSERT_EQ(peers.on(service->isolated(
                  onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false)),
              CaptureService::StartupRecoveryCompletion::blocked);
    // One attempt has to be enough here: there is no core whose answer could vary from one moment
    // to the next, so nothing is polled.
    const auto claimed = peers.on(
        service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::claimIdleUpdateHandoff)));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->startupRecovery.gate, recording_contract::RecordingStartupRecovery::blocked);
    // Once the update is claimed, a retry of the start-up is no longer offered, although the gate
    // is still blocked.
    EXPECT_FALSE(peers.on(
        service->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::canRetryStartupRecovery))));
}

TEST(CaptureServiceUpdateHandoff, ABusyServiceOrACoreHoldingAudioIsNotHandedOff) {
    // `blocked` and `closed` both attach a working core. The first completes recovery as blocked,
    // the second completes it normally and closes the runtime afterwards.
    enum class Core { ready, blocked, closed };
    using Prepare = std::function<void(CaptureControlPeers&, const std::shared_ptr<CaptureService>&)>;
    struct Case {
        const char* name;
        Core core;
        Prepare prepare;  // after the core is attached and recovery completed
        bool reportsRefusal;
    };
    // Builds a preparation for one status. The inner lambda copies the value because it runs long
    // after this call has returned.
    auto status = [](recording_contract::RecordingNativeStatus value) -> Prepare {
        return [value](CaptureControlPeers& p, const std::shared_ptr<CaptureService>& s) {
            p.on(s->isolated(&capture_service::TestAccess::setStatus, value));
        };
    };
    const Prepare nothing = [](CaptureControlPeers&, const std::shared_ptr<CaptureService>&) {};
    const Prepare activeRecording = [](CaptureControlPeers& p, const std::shared_ptr<CaptureService>& s) {
        p.on(s->isolated(&capture_service::TestAccess::setSharedActiveRecordingID, std::optional<std::string>("r-1")));
    };
    const Prepare shuttingDown = [](CaptureControlPeers& p, const std::shared_ptr<CaptureService>& s) {
        p.on(s->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::setShutdownRequested)));
    };
    const Prepare permissionRequest = [](CaptureControlPeers& p, const std::shared_ptr<CaptureService>& s) {
        p.on(s->isolated(&capture_service::TestAccess::setPermissionRequestsInFlight, std::int64_t{1}));
    };
    // Each row departs in one respect from the state in which the idle service above was claimed.
    // The blocked row is the counterpart of the start without a core: the same gate with a core
    // attached is refused. Only the closed core causes a deferral report; the other refusals stay
    // silent.
    const Case cases[] = {
        {"permission request in flight", Core::ready, permissionRequest, false},
        {"recording", Core::ready, status(recording_contract::RecordingNativeStatus::recording), false},
        {"stopping", Core::ready, status(recording_contract::RecordingNativeStatus::stopping), false},
        {"active core recording", Core::ready, activeRecording, false},
        {"shutting down", Core::ready, shuttingDown, false},
        {"recovery blocked with a core", Core::blocked, nothing, false},
        {"core not answering", Core::closed, nothing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureControlPeers peers;
        auto deferred = std::make_shared<DeferredUpdates>();
        auto service = peers.service(countingDeferredUpdates(deferred));
        auto runtime = peers.openRuntime();
        ASSERT_TRUE(runtime);
        ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
        // The argument is true only for the blocked row, which ends recovery as blocked despite
        // the attached core.
        peers.on(service->isolated(
            onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery),
            c.core == Core::blocked));
        // Closed only after recovery has completed, so the claim is the first step to meet a core
        // that no longer answers.
        if (c.core == Core::closed) runtime->close();
        // Runs last because attaching needs an idle service, and several preparations make it
        // busy.
        c.prepare(peers, service);

        EXPECT_EQ(peers.on(service->isolated(
                      onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::claimIdleUpdateHandoff))),
                  std::nullopt);
        EXPECT_FALSE(peers.on(
            service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::isUpdateHandoffClaimed))));
        if (c.reportsRefusal) {
            // The report may arrive after the claim has returned, so the count is polled until it
            // is exactly one.
            EXPECT_TRUE(CaptureControlPeers::eventually([&] { return deferred->count.load() == 1; }));
        } else {
            EXPECT_EQ(deferred->count.load(), 0);
        }
    }
}

}  // namespace
}  // namespace norvalis::app::capture_service
