// The recording engine's frame: starting over a store, the processing
// thread and its retry schedule on a driven clock, the engine thread's wait,
// wake-ups, change observers and close.

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "runtime_harness.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace engine_cases {

using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;

RecordingStreamState delivered_row(const std::string& id, std::uint64_t updated_at_ms) {
    RecordingStreamState s;
    s.recording_id = id;
    s.recording_epoch = id + "-ep";
    s.journal_name = id + ".mstr";
    s.recording_started_at = "2026-03-01T10:00:00.000Z";
    s.recording_ended_at = "2026-03-01T11:00:00.000Z";
    s.create_idempotency_key = id + "-create";
    s.device_platform = "macos";
    s.capture_phase = CapturePhase::Stopped;
    s.delivery_phase = DeliveryPhase::Delivered;
    s.meeting_id = "m-1";
    s.stream_session_id = id + "-session";
    s.stream_created_at = "2026-03-01T10:00:01.000Z";
    s.stream_end_called_at = "2026-03-01T11:00:02.000Z";
    s.hosted_account_id = "acct-1";
    s.hosted_scope_fingerprint = "v1:" + std::string(64, 'a');
    s.hosted_account_generation = 1;
    s.terminal_receipt_json = R"({"schema_version":2,"session_id":")" + id + R"(-session"})";
    s.updated_at_ms = updated_at_ms;
    return s;
}

std::set<std::string> os_thread_names() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

std::optional<recording::RetrySchedule> schedule_of(RecordingRuntime& rt, const std::string& id) {
    std::lock_guard lock(rt.background.processing_mutex);
    auto found = rt.background.processing.retries.find(id);
    if (found == rt.background.processing.retries.end()) return std::nullopt;
    return found->second;
}

std::size_t retry_count(RecordingRuntime& rt) {
    std::lock_guard lock(rt.background.processing_mutex);
    return rt.background.processing.retries.size();
}

bool retry_step_running(RecordingRuntime& rt) {
    std::lock_guard lock(rt.background.processing_mutex);
    return rt.background.processing.active.has_value();
}

std::vector<std::string> report_triggers(RecordingRuntime& rt) {
    std::lock_guard lock(rt.runtime_mutex);
    std::vector<std::string> out;
    for (const auto& report : rt.core.audio_cleanup.reports) out.push_back(report.trigger);
    return out;
}

TEST(RuntimeEngine, StartKeepsTheNewestDeliveredAndNamesItsThread) {
    auto engine = open_test_engine([](TestEngineOptions& o) {
        o.seed = [](store::CoreStore& store) {
            for (int i = 0; i < 30; ++i) {
                auto saved = store::recording_stream::save_recording_stream(
                    store, delivered_row("rec-" + std::to_string(i), 1000 + static_cast<std::uint64_t>(i)));
                ASSERT_TRUE(saved) << saved.error();
            }
        };
    });
    ASSERT_TRUE(engine) << engine.error().to_string();
    {
        std::lock_guard lock((*engine)->delivery.delivered_mutex);
        EXPECT_EQ((*engine)->delivery.delivered.size(), 24u);
        for (int i = 6; i < 30; ++i) {
            EXPECT_TRUE((*engine)->delivery.delivered.contains("rec-" + std::to_string(i))) << i;
        }
    }
    EXPECT_TRUE(eventually([] { return os_thread_names().contains("record-processi"); }));
    EXPECT_TRUE(eventually([&] { return report_triggers(*engine->runtime) == std::vector<std::string>{"startup"}; }));
    EXPECT_FALSE(recording::requires_storage_reset(**engine));
}

TEST(RuntimeEngine, StorageResetEngines) {
    auto without_snapshot = open_test_engine([](TestEngineOptions& o) {
        o.requires_storage_reset = true;
        o.with_reset_snapshot = false;
    });
    ASSERT_FALSE(without_snapshot);
    EXPECT_TRUE(without_snapshot.error().is(RuntimeErrorKind::Unavailable));

    auto engine = open_test_engine([](TestEngineOptions& o) { o.requires_storage_reset = true; });
    ASSERT_TRUE(engine) << engine.error().to_string();
    EXPECT_TRUE(recording::requires_storage_reset(**engine));
    auto recovered = recording::handle_recover(**engine);
    ASSERT_FALSE(recovered);
    EXPECT_TRUE(recovered.error().is(RuntimeErrorKind::Unavailable));
    // No session is created while the storage must be reset.
    auto started = recording::start_capture_session(**engine, "rec-1", recording::AutomationPolicy(false));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().is(RuntimeErrorKind::Unavailable));
    // The start-up pass is skipped.
    EXPECT_TRUE(report_triggers(*engine->runtime).empty());
}

TEST(RuntimeEngine, RetrySchedulingKeepsTheEarliestAndAWakeOnlyWhenAllAsked) {
    struct Case {
        std::chrono::seconds first;
        bool first_waits;
        std::chrono::seconds second;
        bool second_waits;
        std::chrono::seconds delay;
        bool waits;
    };
    const Case cases[] = {
        {100s, true, 50s, true, 50s, true},      // a shorter delay replaces a longer one
        {50s, true, 100s, true, 50s, true},      // a longer one leaves it
        {100s, true, 200s, false, 100s, false},  // one scheduling without the wait clears it
        {100s, false, 50s, true, 50s, false},    // and it is not set again
    };
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    int index = 0;
    for (const auto& c : cases) {
        const std::string id = "rec-" + std::to_string(index++);
        recording::schedule_retry(**engine, id, c.first, c.first_waits);
        recording::schedule_retry(**engine, id, c.second, c.second_waits);
        auto schedule = schedule_of(**engine, id);
        ASSERT_TRUE(schedule) << id;
        EXPECT_EQ(schedule->delay, c.delay) << id;
        EXPECT_EQ(schedule->waits_for_wake, c.waits) << id;
    }
}

TEST(RuntimeEngine, DueRetriesRunAtLeastAQuarterSecondApart) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    auto& clock = *engine->clock;
    recording::schedule_retry(**engine, "rec-a", 0s, false);
    recording::schedule_retry(**engine, "rec-b", 0s, false);
    ASSERT_TRUE(eventually([&] { return retry_count(**engine) == 1; }));
    // The spacing counts from the end of a step: on a loaded machine the first
    // step can outlast the advances below unless the test waits for it.
    ASSERT_TRUE(eventually([&] { return !retry_step_running(**engine); }));
    const auto still_waiting = [&] { return retry_count(**engine) == 1u; };
    EXPECT_TRUE(norvalis::support::testing::holds_for(still_waiting, 20ms));
    clock.advance(249ms);
    EXPECT_TRUE(norvalis::support::testing::holds_for(still_waiting, 20ms));
    clock.advance(1ms);
    EXPECT_TRUE(eventually([&] { return retry_count(**engine) == 0; }));

    // A retry that is not yet due waits for the larger of its delay and the spacing.
    recording::schedule_retry(**engine, "rec-c", 10s, false);
    clock.advance(9s);
    EXPECT_TRUE(norvalis::support::testing::holds_for(still_waiting, 20ms));
    clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return retry_count(**engine) == 0; }));
}

TEST(RuntimeEngine, WakeAllMakesWaitingRetriesDueAndAnAccountChangeRunsTheDailyPass) {
    testing::VexilAccounts accounts;
    accounts.sign_in(1);
    ASSERT_TRUE(accounts.refresh());
    auto engine = open_test_engine([&](TestEngineOptions& o) {
        o.credentials = std::make_shared<recording::RuntimeCredentials>(accounts.source());
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    auto& clock = *engine->clock;
    ASSERT_TRUE(eventually([&] { return report_triggers(rt).size() == 1; }));
    const auto first_deadline = [&] {
        std::lock_guard lock(rt.background.daily_mutex);
        return rt.background.daily_deadline;
    }();

    // Unchanged identity: only the retry that waits for a wake-up becomes due.
    recording::schedule_retry(rt, "rec-wake", 600s, true);
    recording::schedule_retry(rt, "rec-time", 600s, false);
    ASSERT_TRUE(recording::handle_wake_all(rt));
    EXPECT_TRUE(eventually([&] { return !schedule_of(rt, "rec-wake"); }));
    EXPECT_TRUE(schedule_of(rt, "rec-time").has_value());
    {
        std::lock_guard lock(rt.background.daily_mutex);
        EXPECT_EQ(rt.background.daily_deadline, first_deadline);
    }

    // Another account signs in (the first one's cleanup done): the daily
    // pass runs at once, and the next one is a day after it.
    clock.advance(1s);
    accounts.sign_in(2);
    ASSERT_TRUE(accounts.refresh());
    accounts.complete_cleanups();
    ASSERT_TRUE(recording::handle_wake_all(rt));
    ASSERT_TRUE(eventually([&] { return report_triggers(rt).size() == 2; }));
    EXPECT_EQ(report_triggers(rt).back(), "daily");
    {
        std::lock_guard lock(rt.background.daily_mutex);
        EXPECT_EQ(rt.background.daily_deadline, clock.monotonic() + recording::kDailyPeriod);
    }

    // With no retry left the thread sleeps until the daily deadline.
    {
        std::lock_guard lock(rt.background.processing_mutex);
        rt.background.processing.retries.clear();
    }
    clock.advance(recording::kDailyPeriod - 1s);
    EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return report_triggers(rt).size() == 2u; }, 20ms));
    clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return report_triggers(rt).size() == 3; }));
}

TEST(RuntimeEngine, AWakeDuringARetryStepMakesItsNextRetryDue) {
    for (const bool woken : {false, true}) {
        auto engine = open_test_engine();
        ASSERT_TRUE(engine);
        auto& rt = **engine;
        {
            std::lock_guard lock(rt.background.processing_mutex);
            rt.background.processing.active = "rec-1";  // its retry step is running
        }
        if (woken) {
            ASSERT_TRUE(recording::handle_wake_all(rt));
        }
        recording::finish_active_retry(rt, "rec-1", recording::NextRetry{300s, true});
        if (woken) {
            EXPECT_TRUE(eventually([&] { return !schedule_of(rt, "rec-1"); }));
        } else {
            auto schedule = schedule_of(rt, "rec-1");
            ASSERT_TRUE(schedule);
            EXPECT_EQ(schedule->delay, 300s);
        }
    }
}

TEST(RuntimeEngine, PassSlotsAreAQuarterSecondApartUntilClose) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::acquire_pass_slot(rt));
    auto second = std::async(std::launch::async, [&rt] { return recording::acquire_pass_slot(rt); });
    EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
    const auto before = engine->clock->monotonic();
    drive_clock_until(*engine->clock, [&] { return second.wait_for(0s) == std::future_status::ready; });
    EXPECT_TRUE(second.get());
    EXPECT_GE(engine->clock->monotonic() - before, recording::kStepSpacing);

    close_driving(rt, *engine->clock);
    auto after_close = recording::acquire_pass_slot(rt);
    ASSERT_FALSE(after_close);
    ASSERT_TRUE(after_close.error().stream_error());
    EXPECT_EQ(after_close.error().stream_error()->kind(), network::record_stream::RecordStreamErrorKind::Cancelled);
}

TEST(RuntimeEngine, TimedEngineThreadWaitEndsOnlyAtItsDeadlineOrOnClose) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    auto signal = (*engine)->engine_signal;
    auto& clock = *engine->clock;

    recording::notify_state_changed(*signal);
    EXPECT_TRUE(recording::engine_thread_wait(*signal, std::nullopt));  // a change ends the untimed wait

    auto timed =
        std::async(std::launch::async, [&] { return recording::engine_thread_wait(*signal, clock.monotonic() + 5s); });
    recording::notify_state_changed(*signal);
    EXPECT_EQ(timed.wait_for(30ms), std::future_status::timeout);
    clock.advance(5s);
    EXPECT_TRUE(timed.get());

    auto closing =
        std::async(std::launch::async, [&] { return recording::engine_thread_wait(*signal, clock.monotonic() + 5s); });
    EXPECT_EQ(closing.wait_for(30ms), std::future_status::timeout);
    close_driving(**engine, clock);
    EXPECT_FALSE(closing.get());
    EXPECT_FALSE(recording::engine_thread_wait(*signal, std::nullopt));
}

TEST(RuntimeEngine, CloseReturnsWithinItsQuarterSecondWhileSessionThreadsAreHeld) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto engine = open_test_engine([gate](TestEngineOptions& o) {
        o.launch_thread = [gate](std::string name, std::function<void()> body) {
            const bool session_thread = name != "norvalis-record-processing";
            return recording::system_thread_launcher()(std::move(name), [gate, session_thread, body = std::move(body)] {
                if (session_thread) gate.wait();
                body();
            });
        };
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::start_capture_session(rt, "rec-held", recording::AutomationPolicy(false)));

    const auto before = engine->clock->monotonic();
    close_driving(rt, *engine->clock);
    const auto waited = engine->clock->monotonic() - before;
    EXPECT_GE(waited, recording::kCloseWait);
    {
        // Close returned while the session's threads are still held.
        std::lock_guard lock(rt.capture.sessions_mutex);
        EXPECT_EQ(rt.capture.sessions.size(), 1u);
    }
    release.set_value();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(rt.capture.sessions_mutex);
        return rt.capture.sessions.empty();
    }));
}

TEST(RuntimeEngine, ReleasedChangeObserversAreDroppedAndNeverCalled) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    std::vector<std::string> calls;
    auto first = std::make_shared<const recording::ChangeObserver>([&calls] { calls.push_back("first"); });
    auto second = std::make_shared<const recording::ChangeObserver>([&calls] { calls.push_back("second"); });
    auto third = std::make_shared<const recording::ChangeObserver>([&calls] { calls.push_back("third"); });
    recording::register_change_observer(rt, first);
    recording::register_change_observer(rt, second);
    recording::notify_change_observers(rt);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

    calls.clear();
    first.reset();
    recording::notify_change_observers(rt);
    EXPECT_EQ(calls, (std::vector<std::string>{"second"}));

    second.reset();
    recording::register_change_observer(rt, third);
    {
        std::lock_guard lock(rt.observer_mutex);
        EXPECT_EQ(rt.change_observers.size(), 1u);
    }
    calls.clear();
    recording::notify_change_observers(rt);
    EXPECT_EQ(calls, (std::vector<std::string>{"third"}));
}

TEST(RuntimeEngine, AutomationTimingAndTheEngineThreadsPoll) {
    struct Case {
        const char* name;
        bool requires_storage_reset;
        bool encryption;
        bool poll_gives_directory;
    };
    const Case cases[] = {
        // No key was admitted and the key is needed while audio is encrypted.
        {"encrypted audio", false, true, true},
        {"plain audio", false, false, false},
        {"storage reset", true, true, false},
    };
    for (const auto& c : cases) {
        auto engine = open_test_engine([&c](TestEngineOptions& o) {
            o.requires_storage_reset = c.requires_storage_reset;
            o.audio_encryption_enabled = c.encryption;
        });
        ASSERT_TRUE(engine) << c.name;
        auto& rt = **engine;
        std::shared_ptr<recording::CaptureSession> session;
        if (!c.requires_storage_reset) {
            // A recording still capturing keeps its session (and its threads) alive.
            {
                store::recording_stream::RecordingStreamState capturing;
                capturing.recording_id = "rec-1";
                std::lock_guard lock(rt.runtime_mutex);
                rt.core.parked.insert_or_assign("rec-1", capturing);
            }
            ASSERT_TRUE(recording::start_capture_session(rt, "rec-1", recording::AutomationPolicy(false)));
            session = *recording::lookup_session(rt, "rec-1");
        }
        auto polled = recording::engine_thread_poll(rt);
        ASSERT_TRUE(polled) << c.name;
        EXPECT_EQ(polled->has_value(), c.poll_gives_directory) << c.name;
        if (c.poll_gives_directory) {
            EXPECT_EQ(**polled, (engine->root / "Recordings").string());
        }

        recording::AutomationPolicy policy(c.encryption);
        policy.sqlcipher_enabled = true;
        policy.encryption_fail_closed = true;
        policy.meeting_end_detection_enabled = true;
        ASSERT_TRUE(recording::set_automation_timing(rt, policy)) << c.name;
        // The store's policy slot is left alone on an engine that must reset its storage.
        EXPECT_EQ(store::sqlcipher::policy_from_bits(rt.storage.sqlcipher_policy_slot),
                  (store::sqlcipher::SqlcipherPolicy{!c.requires_storage_reset, !c.requires_storage_reset}))
            << c.name;
        EXPECT_TRUE(rt.capture.meeting_end_detection_enabled);
        EXPECT_TRUE(recording::engine_thread_wait(*rt.engine_signal, std::nullopt)) << c.name;  // it was told
        if (session) {
            std::lock_guard lock(session->meeting_end_mutex);
            const auto* live =
                dynamic_cast<const domain::meeting_end::MeetingEndPolicy*>(session->meeting_end.policy.get());
            ASSERT_NE(live, nullptr);
            EXPECT_TRUE(live->enabled());
        }
    }
}

TEST(RuntimeEngine, RunsOnTheSystemClock) {
    auto engine = open_test_engine([](TestEngineOptions& o) { o.system_clock = true; });
    ASSERT_TRUE(engine);
    recording::schedule_retry(**engine, "rec-a", 0s, false);
    recording::schedule_retry(**engine, "rec-b", 0s, false);
    EXPECT_TRUE(eventually([&] { return retry_count(**engine) == 0; }));
}

}  // namespace engine_cases
}  // namespace norvalis::recording::runtime_test
