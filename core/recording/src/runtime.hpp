#pragma once

// The recording runtime behind one engine handle.
//
// start_engine builds it over the core that the engine open assembled,
// restarts the capture of unfinished recordings and starts the processing
// thread "norvalis-record-processing". No thread of the runtime is ever
// joined: close sets `closed`, cancels the live record-stream sessions,
// wakes every thread and waits at most 250 ms in all for them.
//
// The processing thread runs the start-up pass, then loops: the daily pass
// once the daily deadline (every 86400 s) is reached; otherwise the retry
// whose remaining delay is smallest, but never sooner than 250 ms after the
// previous retry step: it waits for the larger of the time to its next step
// and that remaining delay. Retries are scheduled per recording: a shorter
// delay replaces a longer one, and a retry waits for a wake-up (a network or
// account change) only while every scheduling asked it to. wake_all makes
// those retries due at once, and an account identity that changed pulls the
// daily pass to now. A wake-up that arrives while the recording's retry step
// runs is kept: its next retry is then due at once.
//
// Every wait goes through the runtime's clock, so that a test advancing a
// manual clock wakes the waiters.
//
// Locks: these are the only nestings, outer first:
//   storage lock (only ever tried), then runtime mutex;
//   sessions mutex, then runtime mutex (only while a session is created);
//   sessions mutex, then a session's wake mutexes;
//   runtime mutex, then automation, recovery, identity or processing mutex;
//   identity mutex, then daily mutex; processing mutex, then daily mutex;
//   runtime mutex, then a session's ingress, activity or meeting-end mutex;
//   a session's activity mutex, then its ingress mutex.
// runtime mutex, then the failure log's mutex (never the other way round).
// Every other lock (delivered, observers, a session's thread state) is
// taken alone.
// Everything that reads or writes the store runs under the runtime mutex; no
// network call is made under a runtime lock. Change observers are held
// weakly and called outside their mutex.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture_session.hpp"
#include "norvalis/domain/automation_policy.hpp"
#include "norvalis/store/recording_stream.hpp"
#include "norvalis/support/clock.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"
#include "stream_failure_log.hpp"

namespace norvalis::recording {

using Nanos = std::chrono::nanoseconds;

inline constexpr Nanos kStepSpacing = std::chrono::milliseconds(250);
inline constexpr Nanos kCloseWait = std::chrono::milliseconds(250);
inline constexpr Nanos kDailyPeriod = std::chrono::seconds(86400);
inline constexpr std::uint64_t kDeliveredSeed = 24;

// Starts a detached thread running `body` under `name`; false when the
// thread could not be started.
using ThreadLauncher = std::function<bool(std::string name, std::function<void()> body)>;
ThreadLauncher system_thread_launcher();

// Builds a capture session's meeting-end polling from the session's policy
// copy (the live one adopts its two auto-stop switches); tests hand in a
// scripted one.
using MeetingEndFactory =
    std::function<std::unique_ptr<domain::meeting_end::MeetingEndPolling>(const AutomationPolicy& policy)>;
MeetingEndFactory live_meeting_end_factory();

// How the runtime meets time, threads and meeting-end polling.
struct RuntimeEnvironment {
    std::shared_ptr<const support::Clock> clock;
    ThreadLauncher launch_thread;
    MeetingEndFactory meeting_end = live_meeting_end_factory();
};
RuntimeEnvironment system_environment();

// What the engine open hands to start_engine.
struct EngineOpenContext {
    RuntimeCore core;
    std::optional<store::storage_generation::GenerationPaths> reset_snapshot;
    bool requires_storage_reset = false;
};

// The way the runtime wakes the C interface's engine thread.
struct EngineSignal {
    explicit EngineSignal(std::shared_ptr<const support::Clock> clock) : clock(std::move(clock)) {}
    const std::shared_ptr<const support::Clock> clock;
    std::mutex mutex;
    std::condition_variable cv;
    bool changed = false;
    std::atomic<bool> closed{false};
};

struct RetrySchedule {
    Nanos scheduled_at{0};
    Nanos delay{0};
    bool waits_for_wake = false;
};

struct ProcessingState {
    std::optional<std::string> active;
    bool wake_active = false;
    std::optional<Nanos> not_before;
    RecordingMap<RetrySchedule> retries = seeded_map<RecordingMap<RetrySchedule>>();
    // Recording id -> digest of the terminal receipt its follow-up ended with.
    std::map<std::string, std::optional<std::string>, std::less<>> finished;
    bool exited = true;  // until the processing thread starts
};

// The storage-recovery offer (storage_recovery.hpp): a random token never 0,
// its stage, the recovery class it was raised for, and whether the reset it
// offers deletes recordings (else it only resets caches).
enum class RecoveryStage : std::uint8_t { Busy = 0, Ready = 1, Dismissed = 2, Resetting = 3, Completed = 4 };

struct RecoveryPrompt {
    std::uint64_t token = 0;
    RecoveryStage stage = RecoveryStage::Busy;
    std::uint8_t recovery_class = 0;
    bool recordings_lost = true;
    friend bool operator==(const RecoveryPrompt&, const RecoveryPrompt&) = default;
};

// The storage-recovery state, under the recovery mutex.
struct StorageRecoveryState {
    std::optional<HostedIdentity> identity;  // at the last refresh
    std::optional<RecoveryPrompt> prompt;
    bool active = false;
    bool dismissed = false;
    bool reset_committed = false;
    // Raised by every start: a cleanup of retired app data running meanwhile
    // then reports recordings as lost.
    std::uint64_t cleanup_generation = 0;
    // Until a cleanup reported that nothing would be lost, a reset is taken
    // to delete recordings.
    bool recordings_lost = true;
    bool cleanup_attempted = false;
};

using ChangeObserver = std::function<void()>;

// The runtime's state, grouped by the feature that owns it. Each group names
// the mutex that guards each of its fields; a field set by start_engine
// before the runtime is shared and only read afterwards takes no lock.

// The live capture sessions and the automation policy they follow:
// `sessions` under `sessions_mutex`, `automation_policy` under
// `automation_mutex`; the meeting-end switch is an atomic.
struct CaptureControl {
    std::mutex sessions_mutex;
    RecordingMap<std::shared_ptr<CaptureSession>> sessions =
        seeded_map<RecordingMap<std::shared_ptr<CaptureSession>>>();
    std::mutex automation_mutex;
    AutomationPolicy automation_policy;
    std::atomic<bool> meeting_end_detection_enabled{false};
};

// What delivery keeps beside the store: the recently delivered recordings
// under `delivered_mutex`, and the stream-failure log under its own mutex.
struct DeliveryRecords {
    std::mutex delivered_mutex;
    RecordingMap<RecordingStreamState> delivered = seeded_map<RecordingMap<RecordingStreamState>>();
    StreamFailureLog stream_failures;
};

// The processing thread's work: its retry schedule under `processing_mutex`
// (which `processing_cv` waits on), the daily pass's deadline under
// `daily_mutex`.
struct BackgroundWork {
    std::mutex processing_mutex;
    std::condition_variable processing_cv;
    ProcessingState processing;
    std::mutex daily_mutex;
    Nanos daily_deadline{0};
};

// The storage generation and its reset and cleanup: `storage_lock` is only
// ever tried; `reset_snapshot`, `requires_storage_reset`, `store_retired`
// and the policy cell (its bits are atomic) are set by start_engine;
// `reset_in_progress` is an atomic (one storage reset at a time).
struct StorageControl {
    std::mutex storage_lock;
    std::optional<store::storage_generation::GenerationPaths> reset_snapshot;
    store::sqlcipher::PolicyFlagsCell sqlcipher_policy_slot;
    bool store_retired = true;
    bool requires_storage_reset = false;
    std::atomic<bool> reset_in_progress{false};
};

// The recovery offers: the storage-recovery state under `recovery_mutex`,
// and whether the audio key still needs a recovery run (atomics).
struct RecoveryControl {
    std::mutex recovery_mutex;
    StorageRecoveryState storage_recovery;
    std::atomic<bool> key_recovery_settled{false};
    std::atomic<bool> key_recovery_needed{false};
};

// The runtime mutex: handed to those waiting for it in the order they asked.
// The journal thread takes it for every pass over the ingress queue and asks
// again as soon as it let go; a plain mutex would let it win that race each
// time its queue is not empty, which a machine too busy for the echo
// canceller to keep up with real time makes forever, and every request on
// the runtime (an engine handle's stop among them) would wait for good.
class RuntimeMutex {
public:
    void lock() {
        std::unique_lock guard(state_);
        const std::uint64_t ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    // Taken only when nobody holds it and nobody waits for it.
    bool try_lock() {
        std::lock_guard guard(state_);
        if (serving_ != next_) return false;
        ++next_;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(state_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex state_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the ticket the next locker takes
    std::uint64_t serving_ = 0;  // the ticket that holds it (free when equal to next_)
};

struct RecordingRuntime : std::enable_shared_from_this<RecordingRuntime> {
    explicit RecordingRuntime(RuntimeEnvironment environment);

    const RuntimeEnvironment environment;

    RuntimeMutex runtime_mutex;
    RuntimeCore core;  // under runtime_mutex
    CaptureControl capture;
    DeliveryRecords delivery;
    BackgroundWork background;
    StorageControl storage;
    RecoveryControl recovery;
    std::mutex identity_mutex;
    std::optional<HostedIdentity> account_identity;  // under identity_mutex
    std::shared_ptr<EngineSignal> engine_signal;     // set once; its own mutex
    std::mutex observer_mutex;
    std::vector<std::weak_ptr<const ChangeObserver>> change_observers;  // under observer_mutex
    std::atomic<bool> closed{false};

    const support::Clock& clock() const { return *environment.clock; }
    Nanos now() const { return environment.clock->monotonic(); }
};

std::expected<std::shared_ptr<RecordingRuntime>, RuntimeError> start_engine(EngineOpenContext context,
                                                                            RuntimeEnvironment environment);
void close(RecordingRuntime& runtime);
bool requires_storage_reset(const RecordingRuntime& runtime);

// The runtime's wall clock in Unix milliseconds; a time before 1970 reads as 0.
inline std::uint64_t wall_now_ms(const RecordingRuntime& runtime) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(runtime.clock().wall_ms(), 0));
}

// --- The engine thread's hooks
void notify_state_changed(EngineSignal& signal);
// Without a deadline: ends on a change (true) or close (false). With one
// (a monotonic instant of the signal's clock): ends only at the deadline
// (true) or on close (false); a change before the deadline does not end it.
bool engine_thread_wait(EngineSignal& signal, std::optional<Nanos> deadline);
std::expected<std::optional<std::string>, RuntimeError> engine_thread_poll(RecordingRuntime& runtime);

// --- Requests
std::expected<void, RuntimeError> set_automation_timing(RecordingRuntime& runtime, const AutomationPolicy& policy);
std::expected<void, RuntimeError> handle_wake_all(RecordingRuntime& runtime);
std::expected<std::vector<RecordingStreamState>, RuntimeError> handle_recover(RecordingRuntime& runtime);

// --- Change observers
void register_change_observer(RecordingRuntime& runtime, const std::shared_ptr<const ChangeObserver>& observer);
void notify_change_observers(RecordingRuntime& runtime);

// --- The processing thread and its retry schedule
void processing_thread_main(std::shared_ptr<RecordingRuntime> runtime);
void schedule_retry(RecordingRuntime& runtime, std::string_view recording_id, Nanos delay, bool waits_for_wake);
// Takes a due retry unless one is already being worked on; ids in `handled`
// are skipped.
std::optional<std::string> take_due_retry(RecordingRuntime& runtime, const RecordingSet* handled = nullptr);
struct NextRetry {
    Nanos delay{0};
    bool waits_for_wake = false;
};
void finish_active_retry(RecordingRuntime& runtime, std::string_view recording_id, std::optional<NextRetry> next);
// Waits until a background step may begin (250 ms after the previous one);
// Stream Cancelled once the runtime closed.
std::expected<void, RuntimeError> acquire_pass_slot(RecordingRuntime& runtime);
// Runs the daily pass when its deadline has come (another thread may have
// moved it meanwhile).
void run_daily_step(RecordingRuntime& runtime);

// The storage lock without waiting: the guard, or none when it is held.
std::optional<std::unique_lock<std::mutex>> try_lock_storage(RecordingRuntime& runtime);

}  // namespace norvalis::recording
