// The upload requests the capture service forwards to the core (a queue
// page, the retry of one upload, the wake-up of every delivery) and the
// upload-failure reports a projection hands to the diagnostics logger.
// The core is the real one on private storage; where a test needs an answer
// the fresh core cannot give (an accepted retry, a snapshot with failures),
// that one operation is answered by a script at the C boundary and every
// other request still reaches the real core.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_service_parts.hpp"
#include "capture_service_peers.hpp"
#include "norvalis/app/capture_service/capture_upload_requests.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service {
namespace {

using capture_service::peers::CaptureServiceCorePeers;
using core_bridge::velmora_norvalis_core_bridge::BridgeError;
using core_bridge::velmora_norvalis_core_bridge::Recording;

// Compares the upload answers of the capture service with those the same core gives when asked
// directly, and follows the failures in a projection through the log to the telemetry. Single core
// operations can be answered from a static table, which is replaced whenever another scripted
// runtime is opened. The account authority sits in a shared switch that the service reads through
// a callback, so a test can change it at a chosen moment. Whether a projection ran is told from a
// planted receipt, which has to be set after the core is attached because attaching projects too.
const core_bridge::VelmoraNorvalisCompositeAuthorityEpoch kUploadAuthority{7, 1, 2, 3};
// Differs from the first authority in its first number alone, 8 instead of 7, so a difference in
// that one part must be enough to count as another account authority.
const core_bridge::VelmoraNorvalisCompositeAuthorityEpoch kOtherUploadAuthority{8, 1, 2, 3};

// The account authority as the application would switch it, from any thread.
class UploadAuthoritySwitch {
public:
    explicit UploadAuthoritySwitch(std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> initial)
        : current_(initial) {}
    // Returns a copy made under the lock, so the caller can compare it later without holding
    // anything, even if the authority is switched in between.
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> current() const {
        std::lock_guard guard(lock_);
        return current_;
    }
    void set(std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> next) {
        std::lock_guard guard(lock_);
        current_ = next;
    }

private:
    // Mutable so that the const reader can still take the lock.
    mutable std::mutex lock_;
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> current_;
};

// Answers the named operations with fixed documents and passes every other
// request to the real core; buffers it filled are never handed to the core's
// release.
struct ScriptedRecordingOperations {
    // The state is static because the core's function table holds plain function pointers, which
    // cannot carry an object along. The lock covers both maps, as requests may arrive on threads
    // other than the test's.
    static inline std::mutex lock;
    static inline std::map<std::string, std::string> answers;
    // Owns the buffers handed out, keyed by the address of their text. Each string sits behind its
    // own pointer because a short string keeps its characters inside the object, and moving the
    // object would change the address the caller was given.
    static inline std::map<const std::uint8_t*, std::unique_ptr<std::string>> given;

    static core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions(
        std::map<std::string, std::string> scripted) {
        {
            // Replaces the whole table, so answers from an earlier runtime do not leak into the
            // next. Buffers already handed out stay in the other map and can still be released.
            std::lock_guard guard(lock);
            answers = std::move(scripted);
        }
        // Request and release are replaced as a pair. A buffer made by the script must come back
        // to the script, and one made by the core must go back to the core.
        core_bridge::velmora_norvalis_core_bridge::CoreFunctions f;
        f.recording_request = &request;
        f.recording_response_free = &release;
        return f;
    }

    static std::uint32_t request(std::uint64_t handle, const std::uint8_t* bytes, std::uint64_t length,
                                 CoreResponse* out) noexcept {
        // Parsing with exceptions turned off matters in a noexcept function, where a throw would
        // end the program. Text that is not JSON gives a discarded value, fails the object check
        // and goes on to the real core.
        const auto document =
            nlohmann::json::parse(std::string(reinterpret_cast<const char*>(bytes), length), nullptr, false);
        // The key is tested before it is read, since indexing a const JSON object by a missing key
        // is undefined.
        if (document.is_object() && document.contains("operation") && document["operation"].is_string()) {
            std::lock_guard guard(lock);
            const auto scripted = answers.find(document["operation"].get<std::string>());
            if (scripted != answers.end()) {
                auto buffer = std::make_unique<std::string>(scripted->second);
                // The address is taken before the owning pointer moves into the map. Moving the
                // pointer leaves the string where it is, so the address in the response stays
                // valid until release.
                auto* data = reinterpret_cast<std::uint8_t*>(buffer->data());
                *out = CoreResponse{data, buffer->size(), buffer->size()};
                given.emplace(data, std::move(buffer));
                return 0;
            }
        }
        // Reached for an operation with no scripted answer. The lock has been given up by now, so
        // a slow core call does not hold up other requests or releases.
        return ::recording_request(handle, bytes, length, out);
    }

    static std::uint32_t release(CoreResponse* response) noexcept {
        {
            std::lock_guard guard(lock);
            // A successful erase means the buffer was the script's own and has just been freed.
            // The response is then emptied so that no dangling pointer is left in it. An address
            // the map does not know belongs to the core.
            if (given.erase(response->ptr) > 0) {
                *response = CoreResponse{};
                return 0;
            }
        }
        return ::recording_response_free(response);
    }
};

// Opens the core with the scripted table in place of the peers' usual opening. It returns null on
// failure, because a fatal assertion cannot be used in a function with a return value, so callers
// assert the pointer themselves.
std::shared_ptr<Recording> openScriptedRuntime(CaptureServiceCorePeers& peers,
                                               std::map<std::string, std::string> scripted) {
    EXPECT_TRUE(peers.fixture.selectExecutable().has_value());
    auto o = peers.fixture.recordingOptions();
    auto opened =
        Recording::open(o, *peers.fixture.provider, ScriptedRecordingOperations::functions(std::move(scripted)));
    EXPECT_TRUE(opened.has_value());
    return opened ? *opened : nullptr;
}

// One local recording in the core, stopped and waiting for an account.
void recordLocally(Recording& runtime) {
    // A fatal assertion here leaves this helper only, and the calling test carries on. What it
    // expects afterwards, such as one queued item, then fails in its turn.
    ASSERT_TRUE(runtime.request(R"({"operation":"start","recording_id":"rec-1","recording_epoch":"epoch-1",)"
                                R"("journal_name":"rec-1.mfrm","recording_started_at":"2026-01-01T00:00:00Z",)"
                                R"("device_platform":"macos","now_ms":1767225600000})"));
    // 960 zero bytes make 480 silent samples of 16 bits, enough for the recording to have some
    // audio before it is stopped.
    const std::vector<std::uint8_t> pcm(960, 0);
    ASSERT_TRUE(runtime.ingestPCM16LE("rec-1", false, pcm, 1, false));
    // The clock value is 1000 ms above the one at the start, in step with the one second between
    // the two written times.
    ASSERT_TRUE(runtime.request(R"({"operation":"stop","recording_id":"rec-1",)"
                                R"("recording_ended_at":"2026-01-01T00:00:01Z","now_ms":1767225601000})"));
}

// A last recording shown as streamed whose upload intent the core does not
// know: any projection shows it as saved locally again, which tells whether
// one ran.
capture_state::CaptureRecordingReceipt streamedReceiptOfAnUnknownIntent() {
    // The two flags are set to the opposite of what a projection leaves, so a single look at them
    // afterwards shows whether one ran.
    capture_state::CaptureRecordingReceipt receipt;
    receipt.uploadIntentID = "intent-unknown";
    receipt.stoppedAt = "2026-01-01T00:00:01Z";
    receipt.savedLocally = false;
    receipt.streamingCompleted = true;
    return receipt;
}

// Both flags must have flipped. A missing receipt counts as not projected, so a receipt that got
// lost cannot pass for a fresh projection.
bool wasProjectedAgain(const std::optional<capture_state::CaptureRecordingReceipt>& last) {
    return last && last->savedLocally && !last->streamingCompleted;
}

// Unwraps two nested variants and gives nothing for any other kind of error. A comparison with the
// expected text then fails with a readable difference instead of throwing.
std::optional<std::string> invalidStateMessage(const CaptureService::RequestError& error) {
    const auto* norvalis = std::get_if<support::NorvalisError>(&error);
    if (!norvalis) return std::nullopt;
    const auto* state = std::get_if<support::NorvalisError::invalidState>(&norvalis->value);
    if (!state) return std::nullopt;
    return state->message;
}

TEST(CaptureServiceUploads, RequestsNeedAnAttachedCore) {
    CaptureServiceCorePeers peers;
    auto service = peers.service();
    const auto page =
        peers.on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::uploadQueueSnapshot),
                                   std::string(64, 'a'), std::uint64_t{0}));
    ASSERT_FALSE(page);
    // Without a core the request fails with the service's own error and this exact text, not with
    // a bridge error, since no bridge was there to produce one.
    EXPECT_EQ(invalidStateMessage(page.error()), "Recording runtime unavailable");
    const auto retry = peers.on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::retryUpload),
                                                  std::string("recording-1"), std::string(64, 'a')));
    ASSERT_FALSE(retry);
    EXPECT_EQ(invalidStateMessage(retry.error()), "Recording runtime unavailable");
    // The wake-up returns nothing and must simply come back when there is no core. The snapshot
    // read after it has to say that no upload observation is available, so an empty queue is not
    // taken for the core's answer.
    peers.on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::wakeAllUploads)));
    EXPECT_FALSE(peers.on(service->isolated(&CaptureService::makeSnapshot)).uploadObservationAvailable);
}

TEST(CaptureServiceUploads, QueuePagesAreTheCoresOwnAnswers) {
    CaptureServiceCorePeers peers;
    auto service = peers.service();
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    recordLocally(*runtime);
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));

    const std::string scope(64, 'a');
    struct Case {
        const char* name;
        std::string fingerprint;
        std::uint64_t offset;
        // Written out by hand so that it also pins the operation and field names the service has
        // to send. If the service built a different request, the two answers could part.
        std::string direct;  // the same request sent straight to the core
    };
    const Case cases[] = {
        {"first page", scope, 0,
         R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":")" + scope + R"(","offset":0})"},
        {"past the end", scope, 5,
         R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":")" + scope + R"(","offset":5})"},
        {"a fingerprint the core refuses", "x", 0,
         R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":"x","offset":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = peers.on(service->isolated(
            onFace(&CaptureService::uploads, &CaptureUploadRequests::uploadQueueSnapshot), c.fingerprint, c.offset));
        const auto direct = runtime->request(c.direct);
        // The core's direct answer decides which branch applies, so the table does not have to say
        // which requests succeed. Success must match in the full text and failure in the exact
        // error.
        if (direct) {
            ASSERT_TRUE(page);
            EXPECT_EQ(*page, *direct);
        } else {
            ASSERT_FALSE(page);
            EXPECT_EQ(page.error(), CaptureService::RequestError(direct.error()));
        }
    }
    // Guards against the comparison above passing on two equally empty pages: the one local
    // recording must really be in the first page. The item count is read from the core, whose text
    // the service was shown to repeat.
    const auto first = nlohmann::json::parse(*runtime->request(cases[0].direct));
    EXPECT_EQ(first["items"].size(), 1u);

    // Text that is not UTF-8 cannot be written as a request: nothing is sent.
    const auto unwritable =
        peers.on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::uploadQueueSnapshot),
                                   std::string("\xff\xfe"), std::uint64_t{0}));
    ASSERT_FALSE(unwritable);
    // The failure is reported as a rejected bridge call, so a caller handles text that cannot be
    // encoded in the same way as other bridge errors and sees no exception from the JSON writer.
    EXPECT_EQ(unwritable.error(), CaptureService::RequestError(BridgeError{BridgeError::ffiRejected{}}));
    runtime->close();
}

TEST(CaptureServiceUploads, ARetryIsAnsweredOnlyUnderTheAuthorityItBeganUnder) {
    const std::string accepted = R"({"accepted":true})";
    struct Case {
        const char* name;
        bool scripted;  // the core accepts the retry
        bool authorityChangesMeanwhile;
        // At most one of the two optionals is set. When both are empty, the expected result is the
        // core's own refusal, which is fetched at run time and not written into the table.
        std::optional<std::string> answer;
        std::optional<std::string> refusal;
        bool projectedAgain;
    };
    const Case cases[] = {
        {"accepted under the same authority", true, false, accepted, std::nullopt, true},
        {"accepted, but the account changed meanwhile", true, true, std::nullopt, "Recording retry authority changed",
         false},
        {"refused by the core", false, false, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureServiceCorePeers peers;
        auto authority = std::make_shared<UploadAuthoritySwitch>(kUploadAuthority);
        auto hookThreads = std::make_shared<std::vector<std::thread::id>>();
        CaptureService::Collaborators collaborators;
        collaborators.uploads.currentUploadAuthority = [authority] { return authority->current(); };
        // Runs after the retry has begun and before it is answered, which is the moment the second
        // case needs. Changing the authority before the call would make the retry begin and end
        // under the new one, and nothing would be refused.
        collaborators.uploads.beforeRetryUpload = [authority, hookThreads, change = c.authorityChangesMeanwhile] {
            hookThreads->push_back(std::this_thread::get_id());
            if (change) authority->set(kOtherUploadAuthority);
        };
        auto service = peers.service(std::move(collaborators));
        std::map<std::string, std::string> scripted;
        // Without an entry the operation reaches the real core, which refuses this retry. That is
        // how the third case gets a genuine refusal.
        if (c.scripted) scripted["retry_upload"] = accepted;
        auto runtime = openScriptedRuntime(peers, scripted);
        ASSERT_TRUE(runtime);
        recordLocally(*runtime);
        ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
        // Planted after attaching, since attaching projects as well and would already have flipped
        // the flags.
        peers.on(service->isolated(
            [](CaptureService& s) { s.parts().uploads.setLastRecording(streamedReceiptOfAnUnknownIntent()); }));

        const auto answer =
            peers.on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::retryUpload),
                                       std::string("rec-1"), std::string(64, 'a')));
        // The hook runs once in each case, also when the core goes on to refuse. It runs on a
        // thread other than the test's.
        ASSERT_EQ(hookThreads->size(), 1u);
        EXPECT_NE(hookThreads->front(), std::this_thread::get_id());
        if (c.answer) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer, *c.answer);
        } else if (c.refusal) {
            // In this case the core did accept the retry, but the caller must not be given that
            // answer: it belongs to the account that was current when the retry began.
            ASSERT_FALSE(answer);
            EXPECT_EQ(invalidStateMessage(answer.error()), c.refusal);
        } else {
            // The core's own refusal, unchanged.
            ASSERT_FALSE(answer);
            // The same retry sent straight to the core is refused again, so the two errors can be
            // compared without naming the refusal here.
            const auto direct = runtime->request(R"({"operation":"retry_upload","recording_id":"rec-1",)"
                                                 R"("account_scope_fingerprint":")" +
                                                 std::string(64, 'a') + R"("})");
            ASSERT_FALSE(direct);
            EXPECT_EQ(answer.error(), CaptureService::RequestError(direct.error()));
        }
        // Of the three cases only the accepted retry under an unchanged authority may project.
        // After a change of account, a projection could show the new account something caused by
        // the old one.
        EXPECT_EQ(wasProjectedAgain(peers.on(
                      service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::lastRecording)))),
                  c.projectedAgain);
        runtime->close();
    }
}

TEST(CaptureServiceUploads, AWakeAsksTheCoreAndProjectsAgain) {
    CaptureServiceCorePeers peers;
    auto service = peers.service();
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    // The count starts at zero, so a later match with the core cannot come from a value that was
    // there from the beginning.
    EXPECT_EQ(peers.on(service->isolated(&CaptureService::makeSnapshot)).upload.pendingCount, 0);

    // Recorded straight on the runtime and not through the service, which therefore has to ask the
    // core to learn of it.
    recordLocally(*runtime);
    peers.on(service->isolated(
        [](CaptureService& s) { s.parts().uploads.setLastRecording(streamedReceiptOfAnUnknownIntent()); }));
    peers.on(service->isolated(onFace(&CaptureService::uploads, &CaptureUploadRequests::wakeAllUploads)));
    const capture_state::CaptureSnapshot woken = peers.on(service->isolated(&CaptureService::makeSnapshot));
    const auto direct = nlohmann::json::parse(*runtime->request(R"({"operation":"upload_snapshot"})"));
    // Compared with the core's own count and not with a fixed number, while the queue length below
    // is fixed at the one recording that was made.
    EXPECT_EQ(woken.upload.pendingCount, direct["pendingCount"].get<std::int64_t>());
    EXPECT_EQ(woken.upload.queueItems.size(), 1u);
    // The planted receipt must have changed too, which shows that the wake-up led to a projection
    // and not just to a fresh count.
    EXPECT_TRUE(wasProjectedAgain(woken.lastRecording));
    runtime->close();
}

// Every snapshot shows the core's upload answer as it is then, whether the
// answer moved since the last one or the last recording did: a recording the
// core took since, and a receipt the service set under an unchanged answer,
// are both in the next snapshot.
TEST(CaptureServiceUploads, EachSnapshotShowsWhatChangedSinceTheLast) {
    CaptureServiceCorePeers peers;
    auto service = peers.service();
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    const auto snapshot = [&] { return peers.on(service->isolated(&CaptureService::snapshot)); };

    // Asked twice with nothing in between, so the second round covers an answer that has not
    // changed since the last snapshot. It must look the same as the first.
    for (int again = 0; again < 2; ++again) {
        const capture_state::CaptureSnapshot unchanged = snapshot();
        EXPECT_TRUE(unchanged.uploadObservationAvailable);
        EXPECT_EQ(unchanged.upload.pendingCount, 0);
        EXPECT_TRUE(unchanged.upload.queueItems.empty());
    }

    recordLocally(*runtime);
    const capture_state::CaptureSnapshot recorded = snapshot();
    const auto direct = nlohmann::json::parse(*runtime->request(R"({"operation":"upload_snapshot"})"));
    EXPECT_EQ(recorded.upload.pendingCount, direct["pendingCount"].get<std::int64_t>());
    EXPECT_EQ(recorded.upload.queueItems.size(), 1u);

    // The core's answer is the same; the receipt is not what it was made for.
    capture_state::CaptureRecordingReceipt streamed = streamedReceiptOfAnUnknownIntent();
    // With the intent removed, nothing in the receipt points at an upload in the core. The
    // snapshot must still correct its flags, although the core's answer gives no cause for a new
    // projection.
    streamed.uploadIntentID.reset();
    peers.on(service->isolated([streamed](CaptureService& s) { s.parts().uploads.setLastRecording(streamed); }));
    const capture_state::CaptureSnapshot receipted = snapshot();
    EXPECT_TRUE(wasProjectedAgain(receipted.lastRecording));
    // The queue item from before must survive the new receipt: a projection for the receipt's sake
    // still uses the full upload answer.
    EXPECT_EQ(receipted.upload.queueItems.size(), 1u);
    runtime->close();
}

// What the crash reporting received through the diagnostics logger.
struct ReceivedUploadTelemetry {
    std::vector<std::pair<observability::CrashReportVelmoraNorvalisFailure,
                          std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>>>
        failures;
    // Holds the number of occurrences passed in each call, so one call for three failures reads as
    // a single 3 and not as three entries.
    std::vector<std::uint64_t> deliveryFailureCounts;
};

NorvalisCaptureTelemetry recordingTelemetry(std::shared_ptr<ReceivedUploadTelemetry> received) {
    NorvalisCaptureTelemetry t;
    t.addBreadcrumb = [](std::string_view, observability::LogLevel, std::string_view,
                         const observability::LogMetadata&) {};
    t.failureReporter = [received](
                            observability::CrashReportVelmoraNorvalisFailure failure,
                            const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic,
                            const NorvalisCaptureTelemetry::Predicate& shouldReport) {
        // An empty predicate means report without asking. Otherwise it is evaluated here, when the
        // report is delivered, so a condition that has lapsed since the report was queued still
        // drops it.
        if (shouldReport && !shouldReport()) return;
        received->failures.emplace_back(failure, diagnostic);
    };
    t.streamMetricReporter = [received](const observability::CrashReportVelmoraNorvalisStreamDiagnostic&,
                                        std::uint64_t occurrences) {
        received->deliveryFailureCounts.push_back(occurrences);
    };
    return t;
}

TEST(CaptureServiceUploads, FailuresOfAProjectionReachTheDiagnosticsLogger) {
    // One answer with three things to report: the failed-uploads flag, a failure with an
    // occurrence count of 3, and a failure without a count. Each gives one log entry, so three are
    // expected below.
    const std::string snapshotWithFailures =
        R"({"phase":"failed","hasFailedUploads":true,"recentFailures":[)"
        R"({"recordingId":"rec-1","failure":{"stage":"audio-delivery","category":"http-rejected","httpStatus":502,)"
        R"("attempt":2,"retryable":true},"origin":"observed","detail":"unknown","recordingStopped":false,)"
        R"("fullAudioFallbackSelected":false,"occurrences":3},)"
        R"({"recordingId":"rec-2","failure":{"stage":"finalize","category":"timeout","attempt":1,)"
        R"("retryable":false,"httpStatus":503}}]})";
    struct Case {
        const char* name;
        bool authorityChangesBeforeSending;
    };
    for (const Case c : {Case{"the authority is still current", false},
                         Case{"the account changed before the reports were sent", true}}) {
        SCOPED_TRACE(c.name);
        testing::ManualExecutor main;
        CaptureServiceCorePeers peers;
        auto authority = std::make_shared<UploadAuthoritySwitch>(kUploadAuthority);
        auto log = std::make_shared<observability::CollectingLogger>();
        auto received = std::make_shared<ReceivedUploadTelemetry>();
        CaptureService::Collaborators collaborators;
        collaborators.uploads.currentUploadAuthority = [authority] { return authority->current(); };
        // The service and the diagnostics logger get the same hand-run executor. Work for the main
        // thread stays queued until the test runs it, which opens the gap in which the account can
        // change.
        collaborators.executors.main = main.executor();
        collaborators.diagnostics.captureDiagnosticsLogger = std::make_shared<NorvalisCaptureDiagnosticsLogger>(
            log, std::make_shared<NorvalisCaptureRuntimeFailureGate>(), main.executor(), recordingTelemetry(received));
        auto service = peers.service(std::move(collaborators));
        auto runtime = openScriptedRuntime(peers, {{"upload_snapshot", snapshotWithFailures}});
        ASSERT_TRUE(runtime);
        // Attaching is enough to project the scripted snapshot, so the test makes no further
        // request to set off the reports.
        ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));

        // Each report is logged off the actor, then handed to the telemetry
        // on the main executor: four hand-offs in all.
        (void)norvalis::support::testing::eventually([&] { return log->entries().size() >= 3; },
                                                     std::chrono::seconds(30), std::chrono::milliseconds(5));
        // The change comes after the three entries were logged and before the main executor has
        // run. The log must therefore be complete in both cases, and just the sending is affected.
        if (c.authorityChangesBeforeSending) authority->set(kOtherUploadAuthority);
        std::size_t handedOff = 0;
        (void)norvalis::support::testing::eventually(
            [&] {
                // Work may still be arriving while the test polls, so the number of tasks run is
                // summed over the rounds. The loop stops at four or more, and the exact comparison
                // after it catches a surplus from the last round.
                handedOff += main.runUntilIdle();
                return handedOff >= 4;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(5));
        EXPECT_EQ(handedOff, 4u);

        const auto entries = log->entries();
        ASSERT_EQ(entries.size(), 3u);
        std::vector<observability::LogMetadata> onceReported;
        std::vector<observability::LogMetadata> counted;
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.level, observability::LogLevel::error);
            EXPECT_EQ(entry.message, "velmora-norvalis-upload:stream-failure");
            // The key name tells the two kinds apart: a failure reported once writes "category", a
            // counted one writes "failure_category". The entry for the flag has neither and falls
            // into no list.
            if (entry.metadata.contains("category")) onceReported.push_back(entry.metadata);
            if (entry.metadata.contains("failure_category")) counted.push_back(entry.metadata);
        }
        // The needs-attention flag carries nothing; the counted failure says
        // what failed, how and the service's status; the failure reported
        // once keeps its words.
        ASSERT_EQ(counted.size(), 1u);
        EXPECT_EQ(counted[0].at("failure_stage"), "audio-delivery");
        EXPECT_EQ(counted[0].at("failure_category"), "http-rejected");
        // Numbers reach the log as text, so 502 in the snapshot is "502" here.
        EXPECT_EQ(counted[0].at("http_status"), "502");
        ASSERT_EQ(onceReported.size(), 1u);
        EXPECT_EQ(onceReported[0].at("category"), "timeout");
        EXPECT_EQ(onceReported[0].at("attempt"), "1");
        // The snapshot says retryable is false for this failure, and the log expresses that as
        // "permanent".
        EXPECT_EQ(onceReported[0].at("outcome"), "permanent");
        EXPECT_EQ(onceReported[0].at("httpStatus"), "503");

        if (c.authorityChangesBeforeSending) {
            // All four tasks still ran, but each found that the authority had changed and sent
            // nothing. The log entries stay, so the failures can still be found locally.
            EXPECT_TRUE(received->failures.empty());
            EXPECT_TRUE(received->deliveryFailureCounts.empty());
        } else {
            // One call carrying the count 3, taken from the occurrences field. Together with the
            // three failures checked below it accounts for the four hand-offs.
            EXPECT_EQ(received->deliveryFailureCounts, std::vector<std::uint64_t>{3});
            std::size_t needsAttention = 0;
            std::size_t stream = 0;
            for (const auto& [failure, diagnostic] : received->failures) {
                EXPECT_EQ(failure, observability::CrashReportVelmoraNorvalisFailure::uploadTransport);
                // A report without a diagnostic still counts in the total of three, but in neither
                // tally.
                if (!diagnostic) continue;
                if (std::holds_alternative<observability::failure_diagnostic::UploadNeedsAttention>(diagnostic->value))
                    ++needsAttention;
                if (std::holds_alternative<observability::failure_diagnostic::Stream>(diagnostic->value)) ++stream;
            }
            EXPECT_EQ(received->failures.size(), 3u);
            EXPECT_EQ(needsAttention, 1u);
            EXPECT_EQ(stream, 1u);
        }
        runtime->close();
        service.reset();
    }
}

}  // namespace
}  // namespace norvalis::app::capture_service
