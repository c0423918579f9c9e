/*
 * Tests a telemetry emitter that queues requests and drains them to a set of callable sinks on one
 * executor, while flush callers are resumed on another. The emitter tests plug in recording sinks,
 * hold the drain at a gate to make queue contents predictable, then open it and pump the main
 * executor by hand until the flush callback runs. That callback marks the point at which the
 * recorded items can be compared. The remaining tests call the default sinks directly against a
 * fake client and fake user defaults, and check which events, breadcrumbs, stored days and metrics
 * come out.
 */
#include "norvalis/app/observability/telemetry_emitter.hpp"

#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_crash_report_client.hpp"
#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::observability {
namespace {

using namespace std::chrono_literals;
using EmitterClock = std::chrono::steady_clock;

// A gate the capture sink waits at, so that the drain stays busy.
class EmitterGate {
public:
    // Runs on the drain's thread. It publishes entered_ before blocking, so the test thread learns
    // that the request has left the queue and reached the sink. Two different conditions share one
    // condition variable, so every change uses notify_all and every wait has a predicate.
    void wait() {
        std::unique_lock guard(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return open_; });
    }
    // Returns at once when the sink is already inside, because entered_ is never reset. Without
    // this call the tests would race the drain and could not tell how many requests are still
    // queued.
    void waitUntilEntered() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return entered_; });
    }
    // Opens for good: open_ is never cleared, so a later blocking request would pass straight
    // through.
    void open() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// What reached the sinks, in order.
struct EmitterRecord {
    std::mutex lock;
    std::vector<std::string> items;
    // Seconds handed to the flush sink, one for each "flush" in items. The tests read this without
    // the lock, which relies on the drain having already resumed the flush caller.
    std::vector<double> flushes;
    void add(std::string item) {
        std::lock_guard guard(lock);
        items.push_back(std::move(item));
    }
    // Returns a copy, so the caller can compare it without holding the lock against sinks that may
    // still append.
    std::vector<std::string> snapshot() {
        std::lock_guard guard(lock);
        return items;
    }
};

// The sinks keep a reference to record and the raw gate pointer, so both must outlive the emitter
// and any drain still running. A null gate never blocks. With optionalSinks false, four sinks stay
// unset, which is how a test gets an emitter that lacks them.
CrashReportTelemetrySinks recordingSinks(EmitterRecord& record, EmitterGate* gate, bool optionalSinks = true) {
    CrashReportTelemetrySinks sinks;
    sinks.capture = [&record, gate](const CrashReportFailureRequest& request) {
        // Only this user ID stops at the gate, so ordinary captures never block. The wait comes
        // before the add, so the blocking capture shows up in the record only after the gate
        // opens.
        if (gate != nullptr && request.userID == "user-block") gate->wait();
        record.add("capture");
    };
    sinks.counter = [&record](const std::string& name, std::uint64_t, const CrashReportCounterAttributes&) {
        record.add("counter:" + name);
    };
    sinks.flush = [&record](double seconds) {
        // Takes the lock itself instead of calling add(), so that both vectors change under one
        // lock. Calling add() while holding it would lock a non-recursive mutex twice.
        std::lock_guard guard(record.lock);
        record.flushes.push_back(seconds);
        record.items.push_back("flush");
    };
    if (optionalSinks) {
        sinks.audioCleanup = [&record](const CrashReportAudioCleanupRequest&) { record.add("audio-cleanup"); };
        sinks.ownerReady = [&record](const CrashReportOwnerReadyRequest&) { record.add("owner-ready"); };
        sinks.breadcrumb = [&record](const CrashReportBreadcrumbRequest&) { record.add("breadcrumb"); };
        sinks.memoryHigh = [&record](const CrashReportMemoryHighRequest&) { record.add("memory-high"); };
    }
    return sinks;
}

CrashReportAudioCleanupRequest emitterCleanupRequest() {
    auto diagnostic = CrashReportVelmoraNorvalisAudioCleanupDiagnostic::create(
        1, "startup",
        {{"scannedRecordings", 1}, {"unconfirmedRecordings", 0}, {"cleanedRecordings", 0}, {"cleanupFailures", 0}});
    assert(diagnostic);
    return {*diagnostic, {}};
}

// Runs the main executor until `done` or the time limit; answers how long it took.
EmitterClock::duration runMainUntil(testing::ManualExecutor& main, const bool& done,
                                    EmitterClock::duration limit = 10s) {
    const auto start = EmitterClock::now();
    (void)norvalis::support::testing::eventually(
        [&] {
            // Testing done before each handler stops the pump right after the callback, leaving
            // later handlers queued.
            while (!done && main.runOne()) {
            }
            return done;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit), 1ms);
    return EmitterClock::now() - start;
}

TEST(TelemetryEmitterTest, BoundsPerKindWhileTheDrainIsBusy) {
    EmitterRecord record;
    EmitterGate gate;
    // A single worker: while the gate holds it, nothing else is delivered and accepted requests
    // stay queued. The pool is declared after record and gate, so its destructor joins the worker
    // before those two are destroyed.
    boost::asio::thread_pool utility(1);
    testing::ManualExecutor main;
    CrashReportTelemetryEmitter emitter(recordingSinks(record, &gate), utility.get_executor(), main.executor());

    CrashReportFailureRequest blocking{CrashReportVelmoraNorvalisFailure::memoryHigh};
    blocking.userID = "user-block";
    ASSERT_TRUE(emitter.enqueueCapture(blocking));
    // The counts below start from an empty queue. The blocking capture must have been taken off it
    // first, otherwise it could use up one of the 64 places.
    gate.waitUntilEntered();

    // 63 captures and one audio cleanup fill the failure class.
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(emitter.enqueueCapture({CrashReportVelmoraNorvalisFailure::memoryHigh}));
    EXPECT_TRUE(emitter.enqueueAudioCleanup(emitterCleanupRequest()));
    // Captures, audio cleanups and memory reports share one bound: 63 + 1 = 64 are waiting, so one
    // more of any of the three is refused.
    EXPECT_FALSE(emitter.enqueueCapture({CrashReportVelmoraNorvalisFailure::memoryHigh}));
    EXPECT_FALSE(emitter.enqueueAudioCleanup(emitterCleanupRequest()));
    EXPECT_FALSE(emitter.enqueueMemoryHigh({}));
    // Other kinds have their own bounds.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(emitter.enqueueCounter("c", 1, {}));
    EXPECT_FALSE(emitter.enqueueCounter("c", 1, {}));
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(emitter.enqueueBreadcrumb({}));
    EXPECT_FALSE(emitter.enqueueBreadcrumb({}));
    // Owner-ready has room for one waiting request, so the second is refused although it is a kind
    // of its own.
    EXPECT_TRUE(emitter.enqueueOwnerReady({}));
    EXPECT_FALSE(emitter.enqueueOwnerReady({}));

    gate.open();
    bool flushed = false;
    emitter.flush(30, [&] { flushed = true; });
    EXPECT_LT(runMainUntil(main, flushed), 5s);
    ASSERT_TRUE(flushed);
    auto items = record.snapshot();
    // The blocking capture, 63 captures, 1 cleanup, 64 counters, 64 breadcrumbs, 1 owner-ready and
    // 1 flush make 195. The refused requests must leave no trace.
    ASSERT_EQ(items.size(), 1u + 63 + 1 + 64 + 64 + 1 + 1);
    // Index 0 is the blocking capture and 1 to 63 are the queued ones, so the cleanup lands at 64
    // and the first counter at 65. The failure class is thus delivered before the counters.
    EXPECT_EQ(items[64], "audio-cleanup");
    EXPECT_EQ(items[65], "counter:c");
    EXPECT_EQ(items.back(), "flush");
    ASSERT_EQ(record.flushes.size(), 1u);
    // The sink gets what is left of the caller's 30 seconds, not a fresh 30, since time spent
    // draining counts against it.
    EXPECT_GT(record.flushes[0], 20.0);
    EXPECT_LE(record.flushes[0], 30.0);
}

TEST(TelemetryEmitterTest, OneMemoryReportWaitsAndAbsentSinksRefuse) {
    EmitterRecord record;
    // Kept apart so that the counter accepted by the bare emitter cannot slip into the exact list
    // compared at the end.
    EmitterRecord bareRecord;
    EmitterGate gate;
    boost::asio::thread_pool utility(1);
    testing::ManualExecutor main;
    CrashReportTelemetryEmitter emitter(recordingSinks(record, &gate), utility.get_executor(), main.executor());
    CrashReportFailureRequest blocking{CrashReportVelmoraNorvalisFailure::memoryHigh};
    blocking.userID = "user-block";
    ASSERT_TRUE(emitter.enqueueCapture(blocking));
    gate.waitUntilEntered();
    EXPECT_TRUE(emitter.enqueueMemoryHigh({}));
    EXPECT_FALSE(emitter.enqueueMemoryHigh({}));
    // A capture still fits, which shows that the second memory report was refused by its own limit
    // of one and not by a full failure class.
    EXPECT_TRUE(emitter.enqueueCapture({CrashReportVelmoraNorvalisFailure::memoryHigh}));
    gate.open();

    CrashReportTelemetryEmitter bare(recordingSinks(bareRecord, nullptr, false), utility.get_executor(),
                                     main.executor());
    EXPECT_FALSE(bare.enqueueAudioCleanup(emitterCleanupRequest()));
    EXPECT_FALSE(bare.enqueueOwnerReady({}));
    EXPECT_FALSE(bare.enqueueBreadcrumb({}));
    EXPECT_FALSE(bare.enqueueMemoryHigh({}));
    // The counter sink is set even in the bare set, so this separates a missing sink from an
    // emitter that refuses everything.
    EXPECT_TRUE(bare.enqueueCounter("c", 1, {}));

    bool flushed = false;
    emitter.flush(30, [&] { flushed = true; });
    runMainUntil(main, flushed);
    // The memory report sits between the two captures, in the order of enqueueing: requests within
    // the failure class are not regrouped by kind.
    EXPECT_EQ(record.snapshot(), (std::vector<std::string>{"capture", "memory-high", "capture", "flush"}));
}

TEST(TelemetryEmitterTest, FlushTimeOutsAndMerging) {
    boost::asio::thread_pool utility(1);
    testing::ManualExecutor main;

    // Not a positive time-out: the caller is resumed at once and the client's
    // flush is skipped.
    for (double timeout : {0.0, -1.0, std::nan("")}) {
        SCOPED_TRACE(timeout);
        EmitterRecord record;
        CrashReportTelemetryEmitter emitter(recordingSinks(record, nullptr), utility.get_executor(), main.executor());
        bool flushed = false;
        emitter.flush(timeout, [&] { flushed = true; });
        EXPECT_LT(runMainUntil(main, flushed), 1s);
        EXPECT_TRUE(flushed);
        EXPECT_TRUE(record.snapshot().empty());
    }

    // Two flushes behind a busy drain merge; the second caller is resumed by
    // its own time-out, the first by the drain.
    EmitterRecord record;
    EmitterGate gate;
    CrashReportTelemetryEmitter emitter(recordingSinks(record, &gate), utility.get_executor(), main.executor());
    CrashReportFailureRequest blocking{CrashReportVelmoraNorvalisFailure::memoryHigh};
    blocking.userID = "user-block";
    ASSERT_TRUE(emitter.enqueueCapture(blocking));
    gate.waitUntilEntered();
    // Counters instead of flags, so that a caller resumed both by its time-out and by the drain
    // would show up as 2.
    int firstResumed = 0;
    int secondResumed = 0;
    emitter.flush(20, [&] { ++firstResumed; });
    emitter.flush(0.2, [&] { ++secondResumed; });
    bool secondDone = false;
    // Runs the main executor's ready handlers until `resumed` is counted.
    const auto resumedWithin = [&](const int& resumed, std::chrono::milliseconds bound) {
        return norvalis::support::testing::eventually(
            [&] {
                while (resumed == 0 && main.runOne()) {
                }
                return resumed != 0;
            },
            bound, 1ms);
    };
    (void)resumedWithin(secondResumed, 5s);
    secondDone = secondResumed == 1;
    EXPECT_TRUE(secondDone);
    // The gate is still closed here, so the drain cannot have finished, and the second caller's
    // time-out must not resume the first.
    EXPECT_EQ(firstResumed, 0);
    gate.open();
    (void)resumedWithin(firstResumed, 5s);
    EXPECT_EQ(firstResumed, 1);
    // Two flush calls yield one "flush", and it still follows the capture that was queued before
    // them.
    EXPECT_EQ(record.snapshot(), (std::vector<std::string>{"capture", "flush"}));
    // The merged flush keeps the longer budget: about 20 seconds less the short wait at the gate,
    // not the 0.2 of the second caller.
    EXPECT_GT(record.flushes.at(0), 15.0);
    // Neither caller is resumed twice.
    main.runUntilIdle();
    EXPECT_EQ(firstResumed, 1);
    EXPECT_EQ(secondResumed, 1);
}

// Run under the thread sanitizer too: many threads enqueue at once while the
// drain runs; every accepted counter reaches the sink exactly once.
TEST(TelemetryEmitterTest, ConcurrentEnqueuesReachTheSinkOnce) {
    std::atomic<int> delivered{0};
    CrashReportTelemetrySinks sinks;
    sinks.capture = [](const CrashReportFailureRequest&) {};
    sinks.counter = [&](const std::string&, std::uint64_t value, const CrashReportCounterAttributes&) {
        delivered += static_cast<int>(value);
    };
    sinks.flush = [](double) {};
    boost::asio::thread_pool utility(2);
    testing::ManualExecutor main;
    CrashReportTelemetryEmitter emitter(std::move(sinks), utility.get_executor(), main.executor());
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // The queue is bounded, so some of the 8 × 500 = 4000 attempts may be refused. The
                // test therefore counts acceptances and compares with those, not with 4000.
                if (emitter.enqueueCounter("c", 1, {})) ++accepted;
                if (i % 50 == 0) std::this_thread::yield();
            }
        });
    }
    // Joining before the flush puts every accepted counter ahead of it, so delivered is complete
    // once the callback has run.
    for (auto& thread : threads) thread.join();
    bool flushed = false;
    emitter.flush(30, [&] { flushed = true; });
    runMainUntil(main, flushed);
    ASSERT_TRUE(flushed);
    EXPECT_GT(accepted.load(), 0);
    EXPECT_EQ(delivered.load(), accepted.load());
}

// ---------------------------------------------------------------------------
// Default sinks against the fake client

std::shared_ptr<fakes::FakeCrashReportClient> startedFakeClient() {
    auto client = std::make_shared<fakes::FakeCrashReportClient>();
    ports::CrashReportOptions options;
    options.dsn = "https://k@crash.test/1";
    client->start(std::move(options));
    return client;
}

const CrashReportTelemetryIdentity emitterIdentity{"1.4.0", "112", "1.4.0"};

TEST(TelemetryDefaultSinksTest, FailureSendsItsBreadcrumbThenItsEvent) {
    auto client = startedFakeClient();
    fakes::FakeUserDefaults defaults;
    const auto when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h;
    CrashReportFailureRequest request{
        CrashReportVelmoraNorvalisFailure::uploadOutbox, CrashReportVelmoraNorvalisPlatform::macOS,
        CrashReportVelmoraNorvalisFailureDiagnostic{failure_diagnostic::UploadOutboxRecovery{
            CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::transportBinding,
            CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory::sqliteBusy,
            CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome::retryScheduled}},
        when, "user-abc"};
    sendFailureEvent(*client, emitterIdentity, defaults, request);
    auto events = client->events();
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.level, ports::CrashReportLevel::error);
    EXPECT_EQ(event.message->formatted, "velmora_norvalis.error.upload_outbox");
    // Event and breadcrumb both carry the time of the request, not the time of sending, which
    // matters because a request can wait in the queue.
    EXPECT_EQ(event.timestamp, when);
    ASSERT_TRUE(event.tags);
    EXPECT_EQ(event.tags->size(), 12u);
    EXPECT_EQ(event.tags->at("native_version"), "1.4.0");
    EXPECT_EQ(event.user->userId, "user-abc");
    ASSERT_TRUE(event.breadcrumbs);
    // The breadcrumb is found inside the event, so it must be added to the client before the event
    // is captured.
    ASSERT_EQ(event.breadcrumbs->size(), 1u);
    const auto& breadcrumb = event.breadcrumbs->front();
    EXPECT_EQ(breadcrumb.category, "shared");
    EXPECT_EQ(breadcrumb.level, ports::CrashReportLevel::error);
    EXPECT_EQ(breadcrumb.origin, "velmora-norvalis.manual");
    EXPECT_EQ(breadcrumb.message, "velmora-norvalis-error:upload-outbox");
    EXPECT_EQ(breadcrumb.timestamp, when);
    ASSERT_TRUE(breadcrumb.data);
    EXPECT_EQ(breadcrumb.data->size(), 4u);

    // A notification failure is a warning, event and breadcrumb alike; a
    // malformed user leaves the event without one.
    client = startedFakeClient();
    CrashReportFailureRequest notification{
        CrashReportVelmoraNorvalisFailure::notification, CrashReportVelmoraNorvalisPlatform::macOS,
        CrashReportVelmoraNorvalisFailureDiagnostic{failure_diagnostic::Notification{
            CrashReportVelmoraNorvalisPresentation::dialog, CrashReportVelmoraNorvalisNotification::finalizationFailed,
            CrashReportVelmoraNorvalisPlatform::macOS}},
        when, "not a user"};
    sendFailureEvent(*client, emitterIdentity, defaults, notification);
    events = client->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, ports::CrashReportLevel::warning);
    EXPECT_EQ(events[0].user, std::nullopt);
    ASSERT_TRUE(events[0].breadcrumbs);
    EXPECT_EQ(events[0].breadcrumbs->front().level, ports::CrashReportLevel::warning);

    // An event that cannot be built sends nothing at all.
    client = startedFakeClient();
    // This notification failure comes without a diagnostic. The breadcrumb has to be held back
    // too, or it would stay in the scope and be attached to a later, unrelated event.
    sendFailureEvent(*client, emitterIdentity, defaults,
                     {CrashReportVelmoraNorvalisFailure::notification, CrashReportVelmoraNorvalisPlatform::macOS});
    EXPECT_TRUE(client->events().empty());
    EXPECT_TRUE(client->scope().breadcrumbs.empty());
}

TEST(TelemetryDefaultSinksTest, MemoryReportOncePerUTCDay) {
    auto client = startedFakeClient();
    auto standard = std::make_shared<fakes::FakeUserDefaults>();
    auto store = std::make_shared<fakes::FakeUserDefaults>();
    const std::string key(CrashReportMemoryHighRequest::currentDefaultsKey);
    const std::string legacy(CrashReportMemoryHighRequest::legacyKey);
    // This day is later than every day in the table, yet the first case still sends: the stored
    // day is compared for equality, not for order.
    store->preset(legacy, std::string("2024-05-03"));
    using namespace std::chrono;
    struct Case {
        const char* name;
        system_clock::time_point now;
        bool sent;
    };
    // The cases share one store and client, so their order matters. The first stores 2024-05-01;
    // the second has an earlier clock time on that same day and is held back; the third is one
    // second after the first but falls on 2024-05-02 and is sent.
    const Case cases[] = {
        {"last second of a day", sys_days{year{2024} / 5 / 1} + 23h + 59min + 59s, true},
        {"same day again", sys_days{year{2024} / 5 / 1} + 1h, false},
        {"first second of the next day", sys_days{year{2024} / 5 / 2}, true},
    };
    std::size_t expectedEvents = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CrashReportMemoryHighRequest request;
        request.defaults = store;
        request.now = c.now;
        request.failure.timestamp = c.now;
        sendMemoryHighOncePerDay(*client, emitterIdentity, standard, request);
        if (c.sent) ++expectedEvents;
        auto events = client->events();
        ASSERT_EQ(events.size(), expectedEvents);
        // back() needs at least one event, which holds because the first case sends.
        EXPECT_EQ(events.back().message->formatted, "velmora_norvalis.error.memory_high");
        EXPECT_EQ(store->string(key), crash_report_monitoring::utcDayText(c.now));
    }

    // The legacy day counts only while the current key holds no text, and is
    // never written.
    auto legacyOnly = std::make_shared<fakes::FakeUserDefaults>();
    legacyOnly->preset(legacy, std::string("2024-05-03"));
    CrashReportMemoryHighRequest request;
    request.defaults = legacyOnly;
    request.now = sys_days{year{2024} / 5 / 3} + 10h;
    sendMemoryHighOncePerDay(*client, emitterIdentity, standard, request);
    EXPECT_EQ(client->events().size(), expectedEvents);
    // A suppressed report writes nothing, so the legacy day is not copied to the current key
    // either.
    EXPECT_TRUE(legacyOnly->writes().empty());
    request.now = sys_days{year{2024} / 5 / 4};
    sendMemoryHighOncePerDay(*client, emitterIdentity, standard, request);
    EXPECT_EQ(client->events().size(), expectedEvents + 1);
    for (const auto& write : legacyOnly->writes()) EXPECT_NE(write.key, legacy);
    EXPECT_EQ(legacyOnly->string(legacy), "2024-05-03");

    // Without its own store the request uses the standard one.
    CrashReportMemoryHighRequest standardRequest;
    standardRequest.now = request.now;
    sendMemoryHighOncePerDay(*client, emitterIdentity, standard, standardRequest);
    // Earlier requests named their own store, so this value can only come from the last call,
    // which left defaults unset.
    EXPECT_EQ(standard->string(key), "2024-05-04");
}

TEST(TelemetryDefaultSinksTest, CounterRequestsReachTheClientAsCounters) {
    ports::CrashReportAttributes attributes{{"surface", std::string("velmora_norvalis")},
                                            {"platform", std::string("macos")},
                                            {"app_version", std::string("1.4.0")},
                                            {"app_build", std::string("112")},
                                            {"os.name", std::string("Linux")}};
    auto request = CrashReportCounterRequest::make("velmora_norvalis.recording.silence_continued", attributes);
    ASSERT_TRUE(request);
    // Five attributes go in and four remain: make() filters them instead of refusing the request.
    EXPECT_EQ(request->attributes.size(), 4u);
    // The same name is accepted with the default value but refused with 2, and an unknown name is
    // refused whatever its attributes.
    EXPECT_FALSE(CrashReportCounterRequest::make("velmora_norvalis.recording.silence_continued", attributes, 2));
    EXPECT_FALSE(CrashReportCounterRequest::make("velmora_norvalis.other", attributes));

    auto client = startedFakeClient();
    auto sinks = makeDefaultTelemetrySinks(client, emitterIdentity, std::make_shared<fakes::FakeUserDefaults>());
    // The sink is called directly, without an emitter or executor, so the metric must have reached
    // the client by the time the call returns.
    sinks.counter(request->name, request->value, request->attributes);
    auto metrics = client->metrics();
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].name, "velmora_norvalis.recording.silence_continued");
    EXPECT_EQ(metrics[0].value, ports::CrashReportMetricValue(ports::CrashReportCounterValue{1}));
    EXPECT_EQ(metrics[0].unit, std::nullopt);
    EXPECT_EQ(metrics[0].attributes.at("app_build"), ports::CrashReportAttribute(std::string("112")));
}

}  // namespace
}  // namespace norvalis::app::observability
