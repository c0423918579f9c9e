#include "runtime.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"
#include "norvalis/support/thread_name.hpp"
#include "runtime_steps.hpp"
#include "session_support.hpp"

namespace norvalis::recording {

namespace {

Nanos remaining(const RetrySchedule& schedule, Nanos now) {
    const Nanos elapsed = now - schedule.scheduled_at;
    return elapsed >= schedule.delay ? Nanos{0} : schedule.delay - elapsed;
}

Nanos until(Nanos instant, Nanos now) { return instant > now ? instant - now : Nanos{0}; }

bool read_store_retired(const RuntimeCore& core) {
    if (core.store == nullptr || core.store->kind() != store::CoreStore::Kind::PlaintextFile) return true;
    auto retired = store::sqlcipher::is_retired(core.store->db());
    return !retired || *retired;
}

std::vector<std::shared_ptr<CaptureSession>> session_snapshot(RecordingRuntime& runtime) {
    std::lock_guard lock(runtime.capture.sessions_mutex);
    std::vector<std::shared_ptr<CaptureSession>> sessions;
    sessions.reserve(runtime.capture.sessions.size());
    for (const auto& [id, session] : runtime.capture.sessions) sessions.push_back(session);
    return sessions;
}

void schedule_locked(ProcessingState& processing, std::string_view recording_id, Nanos delay, bool waits_for_wake,
                     Nanos now) {
    auto found = processing.retries.find(recording_id);
    if (found == processing.retries.end()) {
        processing.retries.emplace(std::string(recording_id), RetrySchedule{now, delay, waits_for_wake});
        return;
    }
    auto& existing = found->second;
    if (delay < remaining(existing, now)) {
        existing.scheduled_at = now;
        existing.delay = delay;
    }
    if (!waits_for_wake) existing.waits_for_wake = false;
}

void run_startup_pass(RecordingRuntime& runtime) {
    if (!run_cleanup_gate(runtime) || runtime.storage.requires_storage_reset) return;
    run_cleanup_pass(runtime, "startup", runtime.clock().wall_ms());
}

void processing_exit(RecordingRuntime& runtime) {
    std::lock_guard lock(runtime.background.processing_mutex);
    runtime.background.processing.active.reset();
    runtime.background.processing.exited = true;
    runtime.background.processing_cv.notify_all();
}

}  // namespace

ThreadLauncher system_thread_launcher() {
    return [](std::string name, std::function<void()> body) {
        try {
            std::thread thread = support::spawn_named_thread(std::move(name), std::move(body));
            thread.detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };
}

MeetingEndFactory live_meeting_end_factory() {
    return [](const AutomationPolicy& policy) -> std::unique_ptr<domain::meeting_end::MeetingEndPolling> {
        auto live = std::make_unique<domain::meeting_end::MeetingEndPolicy>();
        live->adopt_auto_stop_flags(policy);
        return live;
    };
}

RuntimeEnvironment system_environment() {
    return {std::shared_ptr<const support::Clock>(&support::system_clock(), [](const support::Clock*) {}),
            system_thread_launcher(), live_meeting_end_factory()};
}

RecordingRuntime::RecordingRuntime(RuntimeEnvironment env)
    : environment(std::move(env)), engine_signal(std::make_shared<EngineSignal>(environment.clock)) {}

std::expected<std::shared_ptr<RecordingRuntime>, RuntimeError> start_engine(EngineOpenContext context,
                                                                            RuntimeEnvironment environment) {
    // 1. The unfinished recordings, or the checks of a reset engine.
    std::vector<RecordingStreamState> unfinished;
    if (!context.requires_storage_reset) {
        auto pending = list_pending_with_durable_audio(context.core);
        if (!pending) return std::unexpected(pending.error());
        unfinished = std::move(*pending);
        admit_audio_key_for_journals(context.core);
    } else if (!context.core.volatile_store || !context.reset_snapshot) {
        return std::unexpected(RuntimeError::unavailable());
    }

    auto runtime = std::make_shared<RecordingRuntime>(std::move(environment));
    // 2.-5. What the core tells about keys, accounts and storage recovery.
    runtime->recovery.key_recovery_needed = recovery_target(context.core, false).has_value();
    runtime->account_identity = current_hosted_identity(context.core);
    runtime->storage.reset_snapshot = std::move(context.reset_snapshot);
    runtime->recovery.storage_recovery.active =
        runtime->storage.reset_snapshot.has_value() && recovery_class(context.core).has_value();
    runtime->recovery.key_recovery_settled = !recovery_target(context.core, true).has_value();
    runtime->storage.store_retired = read_store_retired(context.core);
    // 6. Defaults, then the core moves in.
    runtime->capture.automation_policy = AutomationPolicy(context.core.encryption.audio_encryption_enabled);
    runtime->background.daily_deadline = runtime->now() + kDailyPeriod;
    runtime->storage.requires_storage_reset = context.requires_storage_reset;
    runtime->storage.sqlcipher_policy_slot = context.core.sqlcipher_policy;
    runtime->core = std::move(context.core);

    // 7. The recently delivered recordings.
    std::vector<RecordingStreamState> delivered;
    std::optional<RuntimeError> failure;
    {
        std::lock_guard lock(runtime->runtime_mutex);
        if (runtime->core.store != nullptr) {
            auto rows = store::recording_stream::list_delivered_recording_streams(*runtime->core.store, kDeliveredSeed);
            if (rows) {
                delivered = std::move(*rows);
            } else {
                failure = RuntimeError::store(std::move(rows.error()));
            }
        }
    }
    if (failure) {
        close(*runtime);
        return std::unexpected(std::move(*failure));
    }
    {
        std::lock_guard lock(runtime->delivery.delivered_mutex);
        for (auto& row : delivered) {
            std::string id = row.recording_id;
            runtime->delivery.delivered.insert_or_assign(std::move(id), std::move(row));
        }
    }

    // 8. Capture restarts for the unfinished recordings.
    for (const auto& state : unfinished) {
        auto resumed = resume_or_start_capture_session(*runtime, state);
        if (!resumed) {
            close(*runtime);
            return std::unexpected(resumed.error());
        }
    }

    // 9. The processing thread. Until it runs, close has no thread to wait for.
    {
        std::lock_guard lock(runtime->background.processing_mutex);
        runtime->background.processing.exited = false;
    }
    std::shared_ptr<RecordingRuntime> held = runtime;
    if (!runtime->environment.launch_thread("norvalis-record-processing", [held = std::move(held)]() mutable {
            processing_thread_main(std::move(held));
        })) {
        {
            std::lock_guard lock(runtime->background.processing_mutex);
            runtime->background.processing.exited = true;
        }
        close(*runtime);
        return std::unexpected(RuntimeError::unavailable());
    }
    return runtime;
}

void close(RecordingRuntime& runtime) {
    runtime.closed = true;
    {
        std::lock_guard lock(runtime.engine_signal->mutex);
        runtime.engine_signal->closed = true;
        runtime.engine_signal->cv.notify_all();
    }
    {
        std::lock_guard lock(runtime.runtime_mutex);
        for (auto& [id, delivery] : runtime.core.deliveries) {
            if (delivery.live_session) delivery.live_session->cancel_session();
        }
    }
    {
        std::lock_guard lock(runtime.background.processing_mutex);
        runtime.background.processing_cv.notify_all();
    }
    const auto sessions = session_snapshot(runtime);
    for (const auto& session : sessions) {
        session->retry_now = true;
        wake_stream(*session);
        wake_journal(*session);
    }

    // 250 ms in all from here; nothing is joined.
    const Nanos deadline = runtime.now() + kCloseWait;
    for (const auto& session : sessions) {
        std::unique_lock lock(session->threads.mutex);
        while (!(session->threads.journal_finished && session->threads.stream_finished)) {
            const Nanos left = until(deadline, runtime.now());
            if (left <= Nanos{0}) break;
            runtime.clock().wait_for(session->threads.cv, lock, left);
        }
    }
    std::unique_lock lock(runtime.background.processing_mutex);
    while (!runtime.background.processing.exited) {
        const Nanos left = until(deadline, runtime.now());
        if (left <= Nanos{0}) break;
        runtime.clock().wait_for(runtime.background.processing_cv, lock, left);
    }
}

bool requires_storage_reset(const RecordingRuntime& runtime) { return runtime.storage.requires_storage_reset; }

void notify_state_changed(EngineSignal& signal) {
    std::lock_guard lock(signal.mutex);
    signal.changed = true;
    signal.cv.notify_one();
}

bool engine_thread_wait(EngineSignal& signal, std::optional<Nanos> deadline) {
    std::unique_lock lock(signal.mutex);
    for (;;) {
        if (signal.closed) return false;
        if (!deadline) {
            if (signal.changed) {
                signal.changed = false;
                return true;
            }
            signal.cv.wait(lock);
            continue;
        }
        const Nanos now = signal.clock->monotonic();
        if (now >= *deadline) {
            signal.changed = false;
            return true;
        }
        signal.clock->wait_for(signal.cv, lock, *deadline - now);
    }
}

std::expected<std::optional<std::string>, RuntimeError> engine_thread_poll(RecordingRuntime& runtime) {
    bool encryption = false;
    {
        std::lock_guard lock(runtime.capture.automation_mutex);
        encryption = runtime.capture.automation_policy.audio_encryption_enabled;
    }
    if (runtime.storage.requires_storage_reset || runtime.recovery.key_recovery_settled ||
        !(encryption || runtime.recovery.key_recovery_needed)) {
        return std::optional<std::string>{};
    }
    std::lock_guard lock(runtime.runtime_mutex);
    {
        std::lock_guard automation(runtime.capture.automation_mutex);
        encryption = runtime.capture.automation_policy.audio_encryption_enabled;
    }
    return recovery_target(runtime.core, encryption || runtime.recovery.key_recovery_needed);
}

std::expected<void, RuntimeError> set_automation_timing(RecordingRuntime& runtime, const AutomationPolicy& policy) {
    bool meeting_end = false;
    {
        std::lock_guard lock(runtime.capture.automation_mutex);
        runtime.capture.automation_policy = policy;
        audio_key::diagnostics::set_context_flags(policy.audio_encryption_enabled, policy.sqlcipher_enabled,
                                                  policy.encryption_fail_closed);
        if (!runtime.storage.requires_storage_reset && runtime.storage.sqlcipher_policy_slot) {
            store::sqlcipher::store_policy_bits(runtime.storage.sqlcipher_policy_slot, policy.sqlcipher_enabled,
                                                policy.encryption_fail_closed);
        }
        meeting_end = policy.meeting_end_detection_enabled;
        runtime.capture.meeting_end_detection_enabled = meeting_end;
    }
    notify_state_changed(*runtime.engine_signal);
    for (const auto& session : session_snapshot(runtime)) {
        {
            std::lock_guard lock(session->meeting_end_mutex);
            set_meeting_end_enabled(session->meeting_end, meeting_end);
        }
        wake_stream(*session);
    }
    return {};
}

std::expected<void, RuntimeError> handle_wake_all(RecordingRuntime& runtime) {
    {
        std::lock_guard lock(runtime.capture.sessions_mutex);
        for (const auto& [id, session] : runtime.capture.sessions) {
            session->retry_now = true;
            wake_stream(*session);
        }
    }
    std::lock_guard lock(runtime.runtime_mutex);
    auto identity = current_hosted_identity(runtime.core);
    {
        std::lock_guard identity_lock(runtime.identity_mutex);
        const auto& stored = runtime.account_identity;
        if (identity && (!stored || stored->account_id != identity->account_id ||
                         stored->scope_fingerprint != identity->scope_fingerprint)) {
            std::lock_guard daily(runtime.background.daily_mutex);
            runtime.background.daily_deadline = runtime.now();
        }
        runtime.account_identity = std::move(identity);
    }
    std::lock_guard processing(runtime.background.processing_mutex);
    const Nanos now = runtime.now();
    if (runtime.background.processing.active) runtime.background.processing.wake_active = true;
    for (auto& [id, schedule] : runtime.background.processing.retries) {
        if (!schedule.waits_for_wake) continue;
        schedule.scheduled_at = now;
        schedule.delay = Nanos{0};
    }
    runtime.background.processing_cv.notify_all();
    return {};
}

std::expected<std::vector<RecordingStreamState>, RuntimeError> handle_recover(RecordingRuntime& runtime) {
    if (runtime.storage.requires_storage_reset) return std::unexpected(RuntimeError::unavailable());
    {
        std::lock_guard lock(runtime.background.processing_mutex);
        runtime.background.processing_cv.notify_all();
    }
    std::vector<RecordingStreamState> unfinished;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        auto pending = list_pending_with_durable_audio(runtime.core);
        if (!pending) return std::unexpected(pending.error());
        unfinished = std::move(*pending);
    }
    for (const auto& state : unfinished) {
        auto resumed = resume_or_start_capture_session(runtime, state);
        if (!resumed) return std::unexpected(resumed.error());
    }
    return unfinished;
}

void register_change_observer(RecordingRuntime& runtime, const std::shared_ptr<const ChangeObserver>& observer) {
    std::lock_guard lock(runtime.observer_mutex);
    std::erase_if(runtime.change_observers, [](const auto& weak) { return weak.expired(); });
    runtime.change_observers.emplace_back(observer);
}

void notify_change_observers(RecordingRuntime& runtime) {
    std::vector<std::shared_ptr<const ChangeObserver>> alive;
    {
        std::lock_guard lock(runtime.observer_mutex);
        std::erase_if(runtime.change_observers, [&alive](const auto& weak) {
            auto strong = weak.lock();
            if (!strong) return true;
            alive.push_back(std::move(strong));
            return false;
        });
    }
    for (const auto& observer : alive) (*observer)();
}

void schedule_retry(RecordingRuntime& runtime, std::string_view recording_id, Nanos delay, bool waits_for_wake) {
    std::lock_guard lock(runtime.background.processing_mutex);
    schedule_locked(runtime.background.processing, recording_id, delay, waits_for_wake, runtime.now());
    runtime.background.processing_cv.notify_one();
}

std::optional<std::string> take_due_retry(RecordingRuntime& runtime, const RecordingSet* handled) {
    std::lock_guard lock(runtime.background.processing_mutex);
    auto& processing = runtime.background.processing;
    if (processing.active) return std::nullopt;
    const Nanos now = runtime.now();
    for (auto it = processing.retries.begin(); it != processing.retries.end(); ++it) {
        if (remaining(it->second, now) > Nanos{0}) continue;
        if (handled != nullptr && handled->contains(it->first)) continue;
        std::string id = it->first;
        processing.retries.erase(it);
        processing.active = id;
        processing.wake_active = false;
        return id;
    }
    return std::nullopt;
}

void finish_active_retry(RecordingRuntime& runtime, std::string_view recording_id, std::optional<NextRetry> next) {
    std::lock_guard lock(runtime.background.processing_mutex);
    auto& processing = runtime.background.processing;
    const bool woken_during_step = processing.active == recording_id && processing.wake_active;
    processing.active.reset();
    processing.wake_active = false;
    if (next) {
        const Nanos delay = next->waits_for_wake && woken_during_step ? Nanos{0} : next->delay;
        schedule_locked(processing, recording_id, delay, next->waits_for_wake, runtime.now());
    }
    runtime.background.processing_cv.notify_one();
}

std::expected<void, RuntimeError> acquire_pass_slot(RecordingRuntime& runtime) {
    std::unique_lock lock(runtime.background.processing_mutex);
    for (;;) {
        if (runtime.closed) {
            return std::unexpected(RuntimeError::stream(network::record_stream::RecordStreamError::of(
                network::record_stream::RecordStreamErrorKind::Cancelled)));
        }
        const Nanos now = runtime.now();
        auto& not_before = runtime.background.processing.not_before;
        if (!not_before || now >= *not_before) {
            not_before = now + kStepSpacing;
            return {};
        }
        runtime.clock().wait_for(runtime.background.processing_cv, lock, *not_before - now);
    }
}

void run_daily_step(RecordingRuntime& runtime) {
    const std::int64_t now_ms = runtime.clock().wall_ms();
    {
        std::lock_guard lock(runtime.background.daily_mutex);
        const Nanos now = runtime.now();
        if (now < runtime.background.daily_deadline) return;  // another thread moved it meanwhile
        runtime.background.daily_deadline = now + kDailyPeriod;
    }
    if (!run_cleanup_gate(runtime) || runtime.storage.requires_storage_reset) return;
    run_cleanup_pass(runtime, "daily", now_ms);
}

void processing_thread_main(std::shared_ptr<RecordingRuntime> held) {
    RecordingRuntime& runtime = *held;
    run_startup_pass(runtime);
    Nanos next_step_at = runtime.now();

    std::unique_lock lock(runtime.background.processing_mutex);
    for (;;) {
        if (runtime.closed) break;
        Nanos daily_deadline{0};
        {
            std::lock_guard daily(runtime.background.daily_mutex);
            daily_deadline = runtime.background.daily_deadline;
        }
        Nanos now = runtime.now();
        if (now >= daily_deadline) {
            lock.unlock();
            run_daily_step(runtime);
            (void)finalization_step(runtime, std::nullopt, std::nullopt);
            lock.lock();
            continue;
        }
        auto& retries = runtime.background.processing.retries;
        if (retries.empty()) {
            runtime.clock().wait_for(runtime.background.processing_cv, lock, until(daily_deadline, now));
            continue;
        }
        auto smallest = retries.begin();
        Nanos smallest_left = remaining(smallest->second, now);
        for (auto it = std::next(retries.begin()); it != retries.end(); ++it) {
            const Nanos left = remaining(it->second, now);
            if (left < smallest_left) {
                smallest = it;
                smallest_left = left;
            }
        }
        const Nanos wait = std::max(until(next_step_at, now), smallest_left);
        if (wait <= Nanos{0}) {
            std::string id = smallest->first;
            retries.erase(smallest);
            runtime.background.processing.active = id;
            runtime.background.processing.wake_active = false;
            lock.unlock();
            auto step = verify_processing(runtime, id);
            next_step_at = runtime.now() + kStepSpacing;
            lock.lock();
            if (!step) break;
            continue;
        }
        runtime.clock().wait_for(runtime.background.processing_cv, lock,
                                 std::min({wait, kDailyPeriod, until(daily_deadline, now)}));
    }
    lock.unlock();
    processing_exit(runtime);
}

std::optional<std::unique_lock<std::mutex>> try_lock_storage(RecordingRuntime& runtime) {
    std::unique_lock lock(runtime.storage.storage_lock, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return lock;
}

}  // namespace norvalis::recording
