#pragma once

// Watches the laptop lid and, when it closes, whether an external display is
// awake.
//
// `RecordingLidObserver` takes a registration epoch from a process-wide
// counter (1, 2, …; 0 once the counter is exhausted, and an observer with
// epoch 0 never accepts anything). It watches the lid source, on its
// observation queue "velmora-norvalis.lid-observation", only while a
// subscription lives: the first subscription starts the watch, and the
// cancel of the last one (`cancelObservation`) or `stop` releases it, so an
// idle program does not ask the system about its lid. A change made while
// nothing watches is seen as the next watch's first reading. Lid changes are
// posted into the observer's own message queue and read there in drains of
// at most 64 messages; the first completed drain publishes the first state
// (revision 1). Every change of state publishes the next revision; a repeated
// state publishes nothing. A close seen by an admitted subscriber asks the
// display reader, on the display queue "velmora-norvalis.lid-display",
// whether an external display is awake; that answer is written into the
// close when it comes within 250 ms, else the close goes on with none.
//
// `subscribe` replaces any earlier subscription (whose stream still hands out
// what was pending, then ends) and answers the baseline (epoch, 0, unknown,
// none) with the stream of observations: first the observer's current one
// once every change received so far has been handled, then each published
// change in order. A close waiting for its display answer holds back what
// follows it. A consumer that falls behind by more than 64 elements sees the
// backlog compacted (the first, the last, the one held, the first close of
// each display answer and the state each kept close came from).
//
// `stop` (also done by the destructor) ends acceptance and the current
// stream, and releases the lid watch on the observation queue; it is safe to
// call more than once and from any thread, as are `subscribe` and a
// subscription's `cancelObservation`. Nothing here reports an error: a lid
// source that cannot be watched gives `unknown` as the first state, and a
// display list that cannot be read, or has 32 or more displays, gives no
// display answer.
//
// Locks: the epoch counter's, the observer state's, each delivery's; the
// state's may be held while taking a delivery's, never the reverse, and no
// lock is held while a waiting consumer is resumed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/display_configuration.hpp"
#include "norvalis/app/ports/lid_state_source.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/one_shot.hpp"

namespace norvalis::app::recording_engine {

enum class RecordingLidState { unknown, open, closed };

// Absent for unknown, false for open, true for closed.
std::optional<bool> recordingLidIsClosed(RecordingLidState state);

struct RecordingLidObservation {
    std::uint64_t registrationEpoch = 0;
    std::uint64_t revision = 0;
    RecordingLidState state = RecordingLidState::unknown;
    // Absent when no display query was made for this observation, when it
    // failed, or when its answer came too late.
    std::optional<bool> awakeExternalDisplay;

    friend bool operator==(const RecordingLidObservation&, const RecordingLidObservation&) = default;
};

// The awake-external-display rule over the platform's display table: a list
// that cannot be read, or 32 or more displays, is unknown; otherwise the
// first display that is external and not asleep answers true when it is
// active, or when it mirrors a display that is active and not asleep; no such
// display answers false. No table at all is unknown.
class RecordingExternalDisplayReader {
public:
    static constexpr std::size_t maximumDisplays = 32;

    explicit RecordingExternalDisplayReader(std::shared_ptr<ports::DisplayConfiguration> displays);

    std::optional<bool> hasAwakeExternalDisplay() const;

private:
    std::shared_ptr<ports::DisplayConfiguration> displays_;
};

// The delivery queue of one subscription (shared by the observer and the
// consumer). Its methods return the consumer to resume, which the caller
// resumes once it holds no lock.
class RecordingLidDelivery {
public:
    struct Entry {
        RecordingLidObservation observation;
        std::optional<RecordingLidObservation> previous;
    };

    class Wake {
    public:
        void operator()() &&;

    private:
        friend class RecordingLidDelivery;
        Wake(runtime::OneShot<std::optional<RecordingLidObservation>> waiter,
             std::optional<RecordingLidObservation> value);
        runtime::OneShot<std::optional<RecordingLidObservation>> waiter_;
        std::optional<RecordingLidObservation> value_;
    };

    static constexpr std::size_t compactionThreshold = 64;

    // Ignored once finished. A held entry waits for `applyDisplayAnswer` (or
    // the finish) and blocks every entry behind it.
    [[nodiscard]] std::optional<Wake> enqueue(Entry entry, bool held);
    // Writes the answer into the held entry of `revision`, if it is held.
    [[nodiscard]] std::optional<Wake> applyDisplayAnswer(std::uint64_t revision, std::optional<bool> answer);
    // No further entries; those pending are still handed out, then the end.
    [[nodiscard]] std::optional<Wake> finish();

    // The next observation, or none once finished and drained. One consumer.
    // A cancel of the awaiting task finishes the delivery.
    static runtime::Async<std::optional<RecordingLidObservation>> next(std::shared_ptr<RecordingLidDelivery> delivery);

private:
    std::optional<Wake> deliverLocked();
    void compactLocked();

    std::mutex lock_;
    std::vector<Entry> pending_;
    std::optional<runtime::OneShot<std::optional<RecordingLidObservation>>> waiter_;
    bool finished_ = false;
    std::optional<std::uint64_t> awaitingDisplayRevision_;
};

// The stream of one subscription; dropping it finishes its delivery.
class RecordingLidObservations {
public:
    explicit RecordingLidObservations(std::shared_ptr<RecordingLidDelivery> delivery);
    RecordingLidObservations(RecordingLidObservations&&) noexcept = default;
    RecordingLidObservations& operator=(RecordingLidObservations&&) noexcept;
    RecordingLidObservations(const RecordingLidObservations&) = delete;
    RecordingLidObservations& operator=(const RecordingLidObservations&) = delete;
    ~RecordingLidObservations();

    runtime::Async<std::optional<RecordingLidObservation>> next() const;

private:
    void release();
    std::shared_ptr<RecordingLidDelivery> delivery_;
};

struct RecordingLidObserverState;

struct RecordingLidSubscription {
    RecordingLidObservation baseline;
    RecordingLidObservations observations;
    // Ends this subscription's stream if it is still the observer's current
    // one; harmless after the observer is gone.
    std::function<void()> cancelObservation;
};

class RecordingLidObserver {
public:
    struct Options {
        // The lid; none behaves as a source that cannot be watched.
        std::shared_ptr<ports::LidStateSource> lidSource;
        std::shared_ptr<ports::DisplayConfiguration> displays;
        std::shared_ptr<ports::Clock> clock;
        // Pools of the two serial queues. The observation queue may wait on
        // the lid source while it registers, so both are blocking pools in
        // the application.
        runtime::asio::any_io_executor observationPool;
        runtime::asio::any_io_executor displayPool;
        // When set, replaces the reading of pending messages in a drain and
        // answers whether everything was drained.
        std::function<bool()> drainBatchHook;
    };

    static constexpr std::size_t maximumMessagesPerDrain = 64;
    static constexpr std::chrono::milliseconds displayDeadline{250};

    explicit RecordingLidObserver(Options options);
    ~RecordingLidObserver();
    RecordingLidObserver(const RecordingLidObserver&) = delete;
    RecordingLidObserver& operator=(const RecordingLidObserver&) = delete;

    RecordingLidSubscription subscribe();
    void stop();

    std::uint64_t registrationEpoch() const noexcept { return epoch_; }

    struct Registration;

private:
    std::uint64_t epoch_;
    std::shared_ptr<RecordingLidObserverState> state_;
    std::shared_ptr<Registration> registration_;
};

}  // namespace norvalis::app::recording_engine
