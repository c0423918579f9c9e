#pragma once

// The small shared objects through which the recording engine coordinates
// work that outlives one step of its actor. Each guards its fields with its
// own lock and never calls out (resumes a waiter, cancels a task, starts an
// operation) while holding it; all may be used from any thread.
//
// - `DefaultRecordingEngineCompletionSignal`: one-shot. `finish()` wakes every
//   waiter; a second `finish()` does nothing. `wait()` answers true once
//   finished (at once when it already is), false when the waiting task is
//   cancelled first (its waiter then leaves the signal).
// - `waitForCompletionSignals(signals, timeoutNs, …)`: a bounded wait on all
//   of the signals. Only finished signals answer true at once, with no task
//   made. Otherwise a waiting task and a sleeping task race; `completed`
//   answers true, a time-out answers whether every signal has finished by
//   the time the caller resumes.
// - `DefaultRecordingEngineCallbackTracker`: admits the audio callbacks of
//   one capture and runs them one at a time in admission order (each after
//   the previous one ended). After `stopAccepting()` nothing is admitted and
//   neither the count nor the revision changes. The admission revision
//   counts admissions and saturates at the largest value.
// - `DefaultRecordingEngineGenerationToken`: startup → active (a start that
//   saw no system-audio exit) or → invalid; never back to startup.
// - `DefaultRecordingEngineSystemAudioInstanceToken`: valid until
//   invalidated; `invalidate()` answers whether this caller saw it valid.
//
// Beside them, the values the engine is handed for work that spans its steps:
// the shutdown operations a stop leaves pending, the capture host timebase and
// the sleep before a start's retry.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/audio/system_audio_values.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine {

class DefaultRecordingEngineCompletionSignal
    : public std::enable_shared_from_this<DefaultRecordingEngineCompletionSignal> {
public:
    void finish();
    runtime::Async<bool> wait();
    bool isFinished() const;
    // Tasks currently waiting (for tests of cancellation).
    std::size_t waiterCount() const;

private:
    mutable std::mutex lock_;
    bool finished_ = false;
    std::uint64_t nextWaiter_ = 0;
    std::map<std::uint64_t, runtime::OneShot<bool>> waiters_;
};

enum class DefaultRecordingEngineCompletionWaitOutcome { completed, timedOut };

// `where` runs the two racing tasks; `clock` times the sleeping one.
runtime::Async<bool> waitForCompletionSignals(
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> completionSignals, std::uint64_t timeoutNs,
    runtime::asio::any_io_executor where, std::shared_ptr<ports::Clock> clock);

class DefaultRecordingEngineCallbackTracker
    : public std::enable_shared_from_this<DefaultRecordingEngineCallbackTracker> {
public:
    using Operation = std::function<runtime::Async<void>()>;

    // Admitted operations run one after another in a task on `where` (the
    // engine passes its actor's executor, so that they run as the actor).
    explicit DefaultRecordingEngineCallbackTracker(runtime::asio::any_io_executor where);
    ~DefaultRecordingEngineCallbackTracker();

    void admit(Operation operation);
    void stopAccepting();
    void advanceRevision();
    bool isQuiescent(std::uint64_t atRevision) const;
    // Ends when no admitted operation is pending.
    runtime::Async<void> waitForCurrentOperations();

    struct Snapshot {
        bool accepting = true;
        std::int64_t pendingOperations = 0;
        std::uint64_t admissionRevision = 0;
    };
    Snapshot snapshot() const;

private:
    static runtime::Async<void> drain(std::weak_ptr<DefaultRecordingEngineCallbackTracker> weak);
    void leave();

    const runtime::asio::any_io_executor where_;
    mutable std::mutex lock_;
    bool accepting_ = true;
    std::int64_t pendingOperations_ = 0;
    std::uint64_t admissionRevision_ = 0;
    // Admitted and not yet started, in admission order; a task drains them
    // while `draining_`, and waits for the next admission on `waiter_`.
    std::deque<Operation> queued_;
    bool draining_ = false;
    std::optional<runtime::OneShot<bool>> waiter_;
    std::vector<runtime::OneShot<bool>> emptyWaiters_;
};

class DefaultRecordingEngineGenerationToken {
public:
    enum class State { startup, active, invalid };

    State recordStartupSystemAudioExit(audio::SystemAudioStreamExit exit);
    std::optional<audio::SystemAudioStreamExit> activate();
    bool isActive() const;
    void setState(State state);
    State state() const;

private:
    mutable std::mutex lock_;
    State state_ = State::startup;
    std::optional<audio::SystemAudioStreamExit> startupSystemAudioExit_;
};

class DefaultRecordingEngineSystemAudioInstanceToken {
public:
    bool isValid() const;
    bool invalidate();

private:
    mutable std::mutex lock_;
    bool valid_ = true;
};

struct DefaultRecordingEngineShutdownOperation {
    std::string kind;
    std::shared_ptr<DefaultRecordingEngineCompletionSignal> completion;
};

// The shutdown operations a stop still waits for; the next stop waits for
// them again.
struct DefaultRecordingEnginePendingFinalization {
    std::vector<DefaultRecordingEngineShutdownOperation> captureShutdownOperations;
};

// The ratio that turns a capture host-time difference into nanoseconds.
struct HostTimebase {
    std::uint32_t numerator = 1;
    std::uint32_t denominator = 1;
};
// Answers the timebase, or none when it cannot be read. Host times are
// CLOCK_MONOTONIC nanoseconds, so the platform's timebase is 1/1.
using HostTimebaseReader = std::function<std::optional<HostTimebase>()>;

using StartupRetrySleep =
    std::function<runtime::Async<std::expected<void, support::NorvalisError>>(std::uint64_t nanoseconds)>;

}  // namespace norvalis::app::recording_engine
