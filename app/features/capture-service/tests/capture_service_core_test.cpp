// The capture service actor with the real core attached through the bridge
// on private storage: which runtimes it adopts, what it answers from the
// core, and the encryption-metric reports stepped per intake.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_service_parts.hpp"
#include "capture_service_peers.hpp"
#include "capture_service_test_access.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/capture_service/capture_upload_requests.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service {
namespace {

using core_bridge::velmora_norvalis_core_bridge::Recording;

using capture_service::peers::CaptureServiceCorePeers;
using capture_service::peers::closedWithin;

// Takes one service from having no core to having one. The expected upload values come from asking
// the same runtime directly, so the test does not fix the core's wording and stays valid if its
// texts change.
TEST(CaptureServiceCore, AttachedCoreAnswersSummaryAndUploadStatus) {
    CaptureServiceCorePeers peers;
    auto service = peers.service();
    // Without a core the summary is absent, not empty. That differs from the default-constructed
    // summary expected further down, which means a core that answered and had nothing to show.
    EXPECT_EQ(peers.on(service->isolated(&CaptureService::recordingSummary)), std::nullopt);
    EXPECT_FALSE(peers.on(service->isolated(&CaptureService::makeSnapshot)).uploadObservationAvailable);

    // The failure is planted before attaching so that the check afterwards has something to prove:
    // attaching must clear it. On a service that never had the failure the same check would say
    // nothing.
    peers.on(service->isolated([](CaptureService& s) { s.parts().recovery.recordSQLiteTerminalFailure(true); }));
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    EXPECT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    EXPECT_FALSE(
        peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.sqliteTerminalFailure(); })));

    const auto summary = peers.on(service->isolated(&CaptureService::recordingSummary));
    ASSERT_TRUE(summary);
    // Private storage starts without recordings, so the core's answer equals a default-constructed
    // summary.
    EXPECT_EQ(*summary, companion_contract::CompanionRecordingSummary{});

    const capture_state::CaptureSnapshot snapshot = peers.on(service->isolated(&CaptureService::snapshot));
    EXPECT_TRUE(snapshot.uploadObservationAvailable);
    // The raw request goes round the service. Its JSON is the reference for the phase, message,
    // pending count and volatile flag, which the service has to pass on unchanged.
    const auto direct = nlohmann::json::parse(*runtime->request(R"({"operation":"upload_snapshot"})"));
    EXPECT_EQ(wireText(snapshot.upload.phase), direct["phase"].get<std::string>());
    EXPECT_EQ(snapshot.upload.message, direct["message"].get<std::string>());
    EXPECT_EQ(snapshot.upload.pendingCount, direct["pendingCount"].get<std::int64_t>());
    EXPECT_EQ(
        peers.on(service->isolated([](CaptureService& s) { return s.parts().uploads.hasVolatilePendingRecordings(); })),
        direct["hasVolatilePendingRecordings"].get<bool>());
    // The wire payload must use the same phase text as the core, so the typed phase has to convert
    // back to the string it was read from.
    EXPECT_EQ(snapshot.liveStatePayload()["upload"]["phase"], direct["phase"]);

    // No account scope is current: the active meeting is not asked for.
    peers.on(
        service->isolated(&capture_service::TestAccess::setSharedActiveRecordingID, std::optional<std::string>("r-1")));
    // An active recording "r-1" is set by now, so the missing answer comes from the scope and not
    // from there being no recording.
    EXPECT_EQ(peers.on(service->isolated(&CaptureService::activeRecordingScope, std::string("scope"))), std::nullopt);
    // The test shares ownership of the runtime with the service and closes it explicitly while the
    // peers, with the executors, still exist.
    runtime->close();
}

// The control facts' single step answers what the separate questions answer
// in the same state: with the core attached, and with start-up held by a
// failed store bootstrap and no core.
TEST(CaptureServiceCore, TheControlFactsReadingAnswersAsTheSeparateQuestions) {
    // `attach` chooses the set-up and also predicts whether upload observation and the summary are
    // present. `blocked` predicts the start-up flag.
    struct Case {
        const char* name;
        bool attach;
        bool blocked;
    };
    const Case cases[] = {{"core attached", true, false}, {"failed bootstrap, no core", false, true}};
    // Peers and service are built anew inside the loop, so the first row's attached core cannot
    // leak into the second. A failed ASSERT returns from the whole test and leaves the remaining
    // rows unrun.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureServiceCorePeers peers;
        auto service = peers.service();
        std::shared_ptr<Recording> runtime;
        if (c.attach) {
            runtime = peers.openRuntime();
            ASSERT_TRUE(runtime);
            ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
        } else {
            // Completing recovery without a core leaves start-up blocked. The terminal failure is
            // then set directly on the recovery state, and with both in place the reading is
            // expected to name SQLite as what blocks start-up.
            peers.on(service->isolated(
                onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false));
            peers.on(
                service->isolated([](CaptureService& s) { s.parts().recovery.recordSQLiteTerminalFailure(false); }));
        }
        // The first argument asks for a fresh snapshot; the second is the scope for the meeting
        // question. No account scope is current here, so the meeting stays absent even though
        // "scope" is passed.
        const auto reading = peers.on(
            service->isolated(&CaptureService::controlFactsReading, true, std::optional<std::string>("scope")));
        ASSERT_TRUE(reading.snapshot.has_value());
        EXPECT_EQ(reading.snapshot->uploadObservationAvailable, c.attach);
        // Comparing the payloads covers whatever fields the payload carries in one step, so a
        // field added there is compared here without touching the test.
        EXPECT_EQ(reading.snapshot->liveStatePayload(),
                  peers.on(service->isolated(&CaptureService::makeSnapshot)).liveStatePayload());
        EXPECT_EQ(reading.summary, peers.on(service->isolated(&CaptureService::recordingSummary)));
        // With a core the summary has a value, even if an empty one; without a core it is nullopt.
        EXPECT_EQ(reading.summary.has_value(), c.attach);
        EXPECT_EQ(reading.meetingID, std::nullopt);
        EXPECT_EQ(reading.startupBlockedBySQLiteFailure, c.blocked);
        // Without a fresh snapshot asked for, none is read.
        const auto without = peers.on(service->isolated(&CaptureService::controlFactsReading, false, std::nullopt));
        EXPECT_FALSE(without.snapshot.has_value());
        EXPECT_EQ(without.startupBlockedBySQLiteFailure, c.blocked);
        // The row without a core leaves this pointer null, so there is nothing to close.
        if (runtime) runtime->close();
    }
}

// Puts the service into one state at a time that must refuse a runtime. A refusal returns false,
// keeps no reference as the current runtime and closes what was handed over, which is why the test
// does not call close itself.
TEST(CaptureServiceCore, RefusedRuntimeIsClosedWhileTheServiceKeepsAnswering) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas in the table capture nothing. It
        // has the shape `isolated` takes, so a row's preparation runs on the service's actor.
        void (*prepare)(CaptureService&);
    };
    const Case cases[] = {
        {"recovery ready",
         [](CaptureService& s) {
             s.storageRecovery().setStartupRecovery(
                 {recording_contract::RecordingStartupRecovery::ready, std::nullopt});
         }},
        {"recovery blocked",
         [](CaptureService& s) {
             // Ready and blocked both refuse: once recovery has finished, either way, a runtime is
             // no longer adopted. A retry has to put the gate back to recovering first, as the
             // recovery test below does.
             s.storageRecovery().setStartupRecovery(
                 {recording_contract::RecordingStartupRecovery::blocked, std::nullopt});
         }},
        {"recording",
         [](CaptureService& s) {
             capture_service::TestAccess::setStatus(s, recording_contract::RecordingNativeStatus::recording);
         }},
        {"active core recording",
         [](CaptureService& s) { capture_service::TestAccess::setSharedActiveRecordingID(s, "r-1"); }},
        {"shutting down", [](CaptureService& s) { s.updateHandoff().setShutdownRequested(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureServiceCorePeers peers;
        auto service = peers.service();
        // The state must be in place before the runtime is offered, since the decision is made
        // when attaching.
        peers.on(service->isolated(c.prepare));
        auto runtime = peers.openRuntime();
        ASSERT_TRUE(runtime);
        EXPECT_FALSE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
        // Besides the refusal itself, the service must still answer as one without a core: no
        // runtime held and no summary, but no hang or failure either.
        EXPECT_FALSE(peers.on(service->isolated(&CaptureService::hasSharedRecordingRuntime)));
        EXPECT_EQ(peers.on(service->isolated(&CaptureService::recordingSummary)), std::nullopt);
        // Closing may finish after the refusal has been returned, so the test waits for it with a
        // limit of 30 seconds instead of checking once.
        EXPECT_TRUE(closedWithin(*runtime, std::chrono::seconds(30)));
    }
}

// The telemetry's side of encryption reports: accepts or refuses as told.
struct EncryptionReports {
    // Holds one entry per offer, refused offers included, because the delta is stored before
    // `accept` is read.
    std::vector<std::uint64_t> deltas;
    bool accept = true;
};

// The shared pointer is taken by value, so the coroutine's frame owns a reference and the record
// stays alive for as long as the report runs, whatever happens to the lambda that started it.
runtime::Async<bool> recordEncryptionReport(std::shared_ptr<EncryptionReports> reports, std::uint64_t delta) {
    reports->deltas.push_back(delta);
    co_return reports->accept;
}

// The core's count is fixed at 3,500,000, so whatever changes between intakes comes from the
// service's memory of what it has reported. That memory may advance only by deltas the reporter
// accepted.
TEST(CaptureServiceCore, LargeEncryptionCountsAreReportedAMillionPerIntake) {
    CaptureServiceCorePeers peers;
    auto reports = std::make_shared<EncryptionReports>();
    auto possible = std::make_shared<bool>(false);
    CaptureService::Collaborators c;
    c.diagnostics.encryptionMetricReporter = [reports](const observability::CrashReportNorvalisEncryptionMetric&,
                                                       std::uint64_t delta) {
        return recordEncryptionReport(reports, delta);
    };
    // The answer is read through a shared pointer, so the test can switch reporting on after the
    // collaborators have been moved into the service.
    c.diagnostics.encryptionMetricReportsPossible = [possible] { return *possible; };
    c.diagnostics.encryptionMetrics = [] {
        return std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>(
            R"([{"event":"key-attempt","audioEncryptionEnabled":true,"sqlcipherEnabled":false,)"
            R"("encryptionFailClosed":false,"count":3500000}])");
    };
    auto service = peers.service(std::move(c));
    // The memory is keyed by the event name followed by the three flags, here true, false, false
    // as in the JSON above. Counts with different flags are therefore kept apart.
    const std::string key = "key-attempt:true:false:false";
    // The counts are returned by value from the actor, so they can be searched on the test's
    // thread. A key that is absent reads as 0, the same as nothing reported yet.
    auto reported = [&] {
        const auto counts = peers.on(
            service->isolated([](CaptureService& s) { return s.parts().encryptionMetrics->reportedCounts(); }));
        return counts.contains(key) ? counts.at(key) : 0;
    };

    // While no report could be taken, none is offered.
    peers.on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::reportEncryptionMetrics)));
    EXPECT_TRUE(reports->deltas.empty());
    EXPECT_EQ(reported(), 0u);

    *possible = true;
    // Now a report is possible but refused: one million is offered and the memory stays at 0. The
    // same million is therefore still owed at the next intake.
    reports->accept = false;
    peers.on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::reportEncryptionMetrics)));
    EXPECT_EQ(reports->deltas, std::vector<std::uint64_t>{1'000'000});
    EXPECT_EQ(reported(), 0u);

    reports->accept = true;
    // Accepted steps take the memory from 0 to 1,000,000, 2,000,000 and 3,000,000; the fourth has
    // only 500,000 left to add. The fifth intake finds nothing owed and leaves it at 3,500,000.
    const std::uint64_t expected[] = {1'000'000, 2'000'000, 3'000'000, 3'500'000, 3'500'000};
    for (std::uint64_t memory : expected) {
        peers.on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::reportEncryptionMetrics)));
        EXPECT_EQ(reported(), memory);
    }
    // Six intakes could report, yet there are five deltas: the refused million, three accepted
    // millions and the remaining 500,000. The last intake offered nothing, not even a delta of 0.
    EXPECT_EQ(reports->deltas, (std::vector<std::uint64_t>{1'000'000, 1'000'000, 1'000'000, 1'000'000, 500'000}));
}

// The metrics source is left uninjected here, so the counts come from the attached core and the
// test cannot know them in advance. It checks the relation between the core's counts and the
// memory instead of fixed numbers.
TEST(CaptureServiceCore, RealCoreEncryptionMetricsAreRead) {
    CaptureServiceCorePeers peers;
    auto reports = std::make_shared<EncryptionReports>();
    CaptureService::Collaborators c;
    c.diagnostics.encryptionMetricReporter = [reports](const observability::CrashReportNorvalisEncryptionMetric&,
                                                       std::uint64_t delta) {
        return recordEncryptionReport(reports, delta);
    };
    auto service = peers.service(std::move(c));
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    peers.on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::reportEncryptionMetrics)));
    // The core is read after the report, so its counts may have grown since the service looked.
    // That is why the memory is compared with less-or-equal below.
    const auto metrics = nlohmann::json::parse(*Recording::encryptionMetrics());
    // Whatever the core counted so far is in the memory after one report.
    for (const auto& entry : metrics) {
        auto metric = observability::CrashReportNorvalisEncryptionMetric::fromEntry(entry);
        // Entries that do not parse as a metric are skipped, and so are counts above one step,
        // since a single intake cannot bring the memory up to them.
        if (!metric || metric->count > capture_service::EncryptionMetricsReporting::maximumStep) continue;
        const auto counts = peers.on(
            service->isolated([](CaptureService& s) { return s.parts().encryptionMetrics->reportedCounts(); }));
        ASSERT_TRUE(counts.contains(metric->key())) << metric->key();
        EXPECT_LE(counts.at(metric->key()), metric->count);
    }
    runtime->close();
}

// The owner ends the service before the runtime goes, while its periodic
// diagnostics poll waits for its next turn and an encryption-metric report
// waits for the telemetry: both end (the report cancelled), nothing of the
// service is left on the runtime's executors, and the owner's reference is
// its last.
TEST(CaptureServiceCore, EndingTheServiceEndsItsQueuedTasksBeforeItsRuntimeGoes) {
    // Held by pointer so that the test can destroy the executors as an explicit last step, after
    // the service and the core's runtime are gone.
    auto peers = std::make_unique<CaptureServiceCorePeers>();
    // Tracks the report: 0 not started, 1 waiting, 2 slept to the end, 3 cancelled while sleeping.
    auto reporting = std::make_shared<std::atomic<int>>(0);
    CaptureService::Collaborators c;
    // This lambda is itself a coroutine and reaches `reporting` through the lambda object, not
    // through a copy in its frame. The stored reporter must therefore stay alive until the wait
    // has ended.
    c.diagnostics.encryptionMetricReporter = [reporting](const observability::CrashReportNorvalisEncryptionMetric&,
                                                         std::uint64_t) -> runtime::Async<bool> {
        reporting->store(1);
        // 3600 times 1,000,000,000 nanoseconds is one hour, so within the test only a cancellation
        // ends the wait. The 64-bit type is needed because the product, 3.6 trillion, does not fit
        // in 32 bits.
        const bool slept = co_await defaultConsentSleep(std::uint64_t{3600} * 1'000'000'000);
        reporting->store(slept ? 2 : 3);
        co_return slept;
    };
    c.diagnostics.encryptionMetrics = [] {
        return std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>(
            R"([{"event":"key-attempt","audioEncryptionEnabled":true,"sqlcipherEnabled":false,)"
            R"("encryptionFailClosed":false,"count":5}])");
    };
    auto polls = std::make_shared<std::atomic<int>>(0);
    c.consent.consentSleep = [polls](std::uint64_t nanoseconds) -> runtime::Async<bool> {
        // Counted before sleeping, so a value of 1 means that the poll has begun its first wait.
        // The real sleep follows, which keeps its normal reaction to cancellation.
        polls->fetch_add(1);
        co_return co_await defaultConsentSleep(nanoseconds);
    };
    auto service = peers->service(std::move(c));
    auto runtime = peers->openRuntime();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(peers->on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    // Watches the service without owning it, so it can show later whether a task still keeps a
    // reference.
    std::weak_ptr<CaptureService> watched = service;
    // Restarting the audio path starts the periodic poll, which then waits through the counting
    // sleep above.
    peers->on(service->isolated([](CaptureService& s) { s.parts().audioPath.restart("r-1"); }));
    // Started detached because this report waits for an hour; running it through `on` would hold
    // the test's thread for just as long.
    runtime::spawnDetached(
        peers->fixture.runtime.actors(),
        service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::reportEncryptionMetrics)));
    // Both tasks must really be waiting before they are ended. Otherwise the end could come before
    // they start, and the checks below would not show a cancellation.
    ASSERT_TRUE(norvalis::support::testing::eventually([&] { return polls->load() >= 1 && reporting->load() == 1; }));

    peers->on(service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::endTasks)));
    // Checked at once, without waiting: `endTasks` may not return before the cancelled report has
    // run to its end.
    EXPECT_EQ(reporting->load(), 3) << "the report was not cancelled";
    EXPECT_EQ(polls->load(), 1) << "the poll went on after the end";
    // A report asked for after the end starts none.
    peers->on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::reportEncryptionMetrics)));
    // A new report would have set the value back to 1.
    EXPECT_EQ(reporting->load(), 3);
    service.reset();
    // Waits for the count to reach zero, since a finished task may let go of its reference on
    // another thread a moment later.
    EXPECT_TRUE(norvalis::support::testing::eventually([&] { return watched.expired(); }))
        << "a task still holds the service";
    // The order matters from here: the service has gone, then the core's runtime closes and is
    // released, and the executors go last, so nothing is left that could still need them.
    runtime->close();
    EXPECT_TRUE(closedWithin(*runtime, std::chrono::seconds(30)));
    runtime.reset();
    peers.reset();
}

// Walks the start-up gate through a whole cycle on one service: recovering, blocked, recovering
// again by a retry, then ready. The log and the reported reasons are kept across the steps, so a
// repeated entry would show.
TEST(CaptureServiceRecovery, CompletionWithoutARuntimeBlocksAndLogsOnce) {
    CaptureServiceCorePeers peers;
    auto log = std::make_shared<observability::CollectingLogger>();
    auto reasons = std::make_shared<std::vector<int>>();
    CaptureService::Collaborators c;
    c.diagnostics.captureDiagnosticsLogger =
        capture_service::peers::quietDiagnosticsLogger(log, peers.fixture.runtime.main());
    c.diagnostics.startupFailureReporter = [reasons](std::uint8_t reason) { reasons->push_back(reason); };
    auto service = peers.service(std::move(c));

    // While recovering a bootstrap failure is not yet recorded.
    peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::recordSQLiteBootstrapFailure),
        std::uint8_t{4}, false));
    EXPECT_FALSE(
        peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.sqliteTerminalFailure(); })));

    using Completion = CaptureService::StartupRecoveryCompletion;
    EXPECT_EQ(peers.on(service->isolated(
                  onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false)),
              Completion::blocked);
    // Having no core counts as a failure of the "core-report" stage, and that stage appears both
    // in the payload and in the log entry.
    const auto blocked =
        peers.on(service->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::startupRecovery)));
    EXPECT_EQ(blocked.gate, recording_contract::RecordingStartupRecovery::blocked);
    EXPECT_EQ(blocked.diagnosticPayload()["attention"]["stage"], "core-report");
    EXPECT_EQ(peers.on(service->isolated(&CaptureService::message)),
              support::norvalis_l10n::string("recording.recovery.attention_needed_status"));
    EXPECT_EQ(peers.on(service->isolated(
                  onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false)),
              Completion::unchanged);
    // Two completions have run, but the second returned `unchanged` and must not log again.
    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, observability::LogLevel::error);
    EXPECT_EQ(entries[0].message, "velmora-norvalis-capture:startup-recovery-blocked");
    EXPECT_EQ(entries[0].metadata, (observability::LogMetadata{{"stage", "core-report"}, {"outcome", "threw"}}));

    // Blocked now: recorded, reported the first time only.
    peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::recordSQLiteBootstrapFailure),
        std::uint8_t{4}, true));
    peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::recordSQLiteBootstrapFailure),
        std::uint8_t{5}, true));
    EXPECT_TRUE(
        peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.sqliteTerminalFailure(); })));
    // Reason 5 adds no entry although it differs from 4: one report stands for the whole blocked
    // period, not one per reason.
    EXPECT_EQ(*reasons, std::vector<int>{4});
    // The `true` passed along with the bootstrap failure surfaces here as `databaseTooNew`; the
    // successful retry has to clear it again.
    EXPECT_TRUE(peers.on(service->isolated(&CaptureService::makeSnapshot)).databaseTooNew);
    EXPECT_TRUE(peers.on(
        service->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::canRetryStartupRecovery))));

    // The retry goes back to recovering; with the core attached the gate opens.
    const auto retry = [&] {
        // The first call leaves the blocked state and drops the terminal failure. The second finds
        // recovery already running and returns false, so two retries cannot overlap.
        return peers.on(
            service->isolated([](CaptureService& s) { return s.parts().storageRecovery.beginStartupRetry(); }));
    };
    EXPECT_TRUE(retry());
    EXPECT_FALSE(retry());
    EXPECT_FALSE(
        peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.sqliteTerminalFailure(); })));
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    // The same call with the same argument gave `blocked` earlier; the attached core is what makes
    // it `ready` now. The runtime therefore has to be attached between the retry and the
    // completion.
    EXPECT_EQ(peers.on(service->isolated(
                  onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false)),
              Completion::ready);
    const capture_state::CaptureSnapshot ready = peers.on(service->isolated(&CaptureService::makeSnapshot));
    EXPECT_TRUE(ready.startupRecovery.isReadyWithoutAttention());
    EXPECT_TRUE(ready.uploadObservationAvailable);
    EXPECT_FALSE(ready.databaseTooNew);
    EXPECT_EQ(ready.message, support::norvalis_l10n::string("capture.status.ready_to_set_up_recording"));
    // Still the one entry from the blocked completion: neither the retry nor the successful
    // completion adds to this log.
    EXPECT_EQ(log->entries().size(), 1u);
    runtime->close();
}

// Recovery is completed first because a bootstrap failure arriving while it still runs is not
// recorded. Afterwards reason 21 sets the terminal failure like the others, but the reporter must
// not be called for it.
TEST(CaptureServiceRecovery, BootstrapReasonTwentyOneIsRecordedButNeverReported) {
    CaptureServiceCorePeers peers;
    auto reasons = std::make_shared<std::vector<int>>();
    CaptureService::Collaborators c;
    c.diagnostics.startupFailureReporter = [reasons](std::uint8_t reason) { reasons->push_back(reason); };
    auto service = peers.service(std::move(c));
    peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), true));
    peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::recordSQLiteBootstrapFailure),
        std::uint8_t{21}, false));
    EXPECT_TRUE(
        peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.sqliteTerminalFailure(); })));
    EXPECT_TRUE(reasons->empty());
}

// The rule is a static function of three values, so the table needs neither a service nor a core.
TEST(CaptureServiceRecovery, StorageResetAdmissionFollowsTheCoresOffer) {
    struct Case {
        const char* name;
        std::optional<::StorageRecoverySnapshot> snapshot;
        std::optional<std::uint64_t> admitted;
        bool resetInFlight;
        std::optional<std::uint64_t> expected;
    };
    // The first number is the token, the second the kind. Kinds 4 and 5 admit the offered token
    // outright, so 9 replaces an earlier 3. Kind 2 gives a token only while a reset runs and the
    // tokens match: 9 with 9 gives 9, 8 with 9 gives nothing. Kind 3 gives nothing even for a
    // matching token.
    const Case cases[] = {
        {"kind 5 admits", ::StorageRecoverySnapshot{9, 5, 0, 0}, std::nullopt, false, 9},
        {"kind 4 admits", ::StorageRecoverySnapshot{9, 4, 0, 0}, 3, true, 9},
        {"kind 2, no reset", ::StorageRecoverySnapshot{9, 2, 0, 0}, 9, false, std::nullopt},
        {"nothing offered, no reset", std::nullopt, 9, false, std::nullopt},
        {"reset keeps its token", ::StorageRecoverySnapshot{9, 2, 0, 0}, 9, true, 9},
        {"reset, kind 3", ::StorageRecoverySnapshot{9, 3, 0, 0}, 9, true, std::nullopt},
        {"reset, other token", ::StorageRecoverySnapshot{8, 2, 0, 0}, 9, true, std::nullopt},
        {"reset, nothing offered", std::nullopt, 9, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_service::RecoveryState::admittedStorageResetToken(c.snapshot, c.admitted, c.resetInFlight),
                  c.expected);
    }
}

}  // namespace
}  // namespace norvalis::app::capture_service
