/*
 * Turns the lid changes of a platform source into a stream of numbered observations for one
 * subscriber at a time. The source's callback stores a message and posts to a serial queue, where
 * the registration publishes changes into the locked state and the delivery hands them to the
 * reader. A close is normally held until a second queue has answered whether an external display
 * is awake, or until a deadline passes. A subscription's first drain starts the watch and admits
 * it with a snapshot; ending the subscription releases the watch. Readers are resumed after the
 * locks are released.
 */
#include "norvalis/app/recording_engine/recording_lid_observer.hpp"

#include <algorithm>
#include <cassert>
#include <deque>
#include <limits>
#include <set>
#include <utility>

#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "recording_lid_epoch.hpp"

namespace norvalis::app::recording_engine {

namespace {

using Wakes = std::vector<RecordingLidDelivery::Wake>;

// Callers collect wakes under the state lock and run them here after releasing it, so a resumed
// reader that subscribes or cancels at once does not meet a lock held by its waker.
void resumeAll(Wakes& wakes) {
    for (auto& wake : wakes) std::move(wake)();
    wakes.clear();
}

void collect(Wakes& wakes, std::optional<RecordingLidDelivery::Wake> wake) {
    if (wake) wakes.push_back(std::move(*wake));
}

std::mutex lidEpochCounterLock;
std::uint64_t lidEpochCounter = 0;

std::uint64_t takeLidRegistrationEpoch() {
    std::lock_guard lock(lidEpochCounterLock);
    // The counter stops at its maximum instead of wrapping, so it does not hand out an old epoch
    // again. Zero is the answer of an exhausted counter, and an observer with epoch zero accepts
    // nothing.
    if (lidEpochCounter == std::numeric_limits<std::uint64_t>::max()) return 0;
    return ++lidEpochCounter;
}

RecordingLidState stateOfReading(ports::LidReading reading) {
    switch (reading) {
        case ports::LidReading::open: return RecordingLidState::open;
        case ports::LidReading::closed: return RecordingLidState::closed;
        case ports::LidReading::unknown: break;
    }
    return RecordingLidState::unknown;
}

// The observer's own message queue: each lid change the source reports is one
// message (closed or open), read without waiting.
struct LidMessagePort {
    std::mutex lock;
    std::deque<bool> messages;

    void push(bool closed) {
        std::lock_guard guard(lock);
        messages.push_back(closed);
    }
    std::optional<bool> receive() {
        std::lock_guard guard(lock);
        if (messages.empty()) return std::nullopt;
        const bool closed = messages.front();
        messages.pop_front();
        return closed;
    }
};

}  // namespace

std::optional<bool> recordingLidIsClosed(RecordingLidState state) {
    switch (state) {
        case RecordingLidState::open: return false;
        case RecordingLidState::closed: return true;
        case RecordingLidState::unknown: break;
    }
    return std::nullopt;
}

// --- display rule -----------------------------------------------------------

RecordingExternalDisplayReader::RecordingExternalDisplayReader(std::shared_ptr<ports::DisplayConfiguration> displays)
    : displays_(std::move(displays)) {}

// No value means that the displays could not be read completely, while false means that the list
// was complete and had no match. An awake external display counts if it is active, or if it
// mirrors a display that is active and awake. For example, an inactive external display 2
// mirroring an active, awake built-in display 1 gives true; with display 1 asleep it gives false.
std::optional<bool> RecordingExternalDisplayReader::hasAwakeExternalDisplay() const {
    if (!displays_) return std::nullopt;
    const auto listed = displays_->onlineDisplays(maximumDisplays);
    // A full list may have left displays out.
    if (!listed || listed->size() >= maximumDisplays) return std::nullopt;
    for (const auto& display : *listed) {
        if (display.builtIn || display.asleep) continue;
        if (display.active) return true;
        if (display.mirrorsDisplay == 0) continue;
        const auto mirrored = std::find_if(listed->begin(), listed->end(), [&](const ports::OnlineDisplay& other) {
            return other.id == display.mirrorsDisplay;
        });
        if (mirrored != listed->end() && mirrored->active && !mirrored->asleep) return true;
    }
    return false;
}

// --- delivery ---------------------------------------------------------------

RecordingLidDelivery::Wake::Wake(runtime::OneShot<std::optional<RecordingLidObservation>> waiter,
                                 std::optional<RecordingLidObservation> value)
    : waiter_(std::move(waiter)), value_(std::move(value)) {}

void RecordingLidDelivery::Wake::operator()() && { waiter_.resume(std::move(value_)); }

std::optional<RecordingLidDelivery::Wake> RecordingLidDelivery::enqueue(Entry entry, bool held) {
    std::lock_guard guard(lock_);
    if (finished_) return std::nullopt;
    // The hold is set before deliverLocked runs; otherwise a reader already waiting would receive
    // the close without its display answer.
    if (held) awaitingDisplayRevision_ = entry.observation.revision;
    pending_.push_back(std::move(entry));
    auto wake = deliverLocked();
    // Compaction comes after the delivery attempt, so an entry that a reader takes at once is not
    // counted.
    if (pending_.size() > compactionThreshold) compactLocked();
    return wake;
}

std::optional<RecordingLidDelivery::Wake> RecordingLidDelivery::applyDisplayAnswer(std::uint64_t revision,
                                                                                   std::optional<bool> answer) {
    std::lock_guard guard(lock_);
    // An answer for a revision that is no longer held changes nothing. A matching answer without a
    // value still lifts the hold, which is how a passed deadline lets the close through.
    if (awaitingDisplayRevision_ != revision) return std::nullopt;
    for (auto& entry : pending_) {
        if (entry.observation.revision == revision) entry.observation.awakeExternalDisplay = answer;
    }
    awaitingDisplayRevision_.reset();
    return deliverLocked();
}

std::optional<RecordingLidDelivery::Wake> RecordingLidDelivery::finish() {
    std::lock_guard guard(lock_);
    // Finishing drops later entries but not the queued ones. With the hold lifted, the reader
    // still gets what is pending, a held close included, and then the empty value that ends the
    // stream. Repeated calls are harmless.
    finished_ = true;
    awaitingDisplayRevision_.reset();
    return deliverLocked();
}

// Needs the lock, and returns the wake instead of running it so that the caller can unlock first.
// The waiter is taken out of its slot, so it is resumed once, and the end of the stream is
// reported after the queue is empty.
std::optional<RecordingLidDelivery::Wake> RecordingLidDelivery::deliverLocked() {
    if (!waiter_) return std::nullopt;
    if (!pending_.empty()) {
        // A close waiting for its display answer holds back everything after it.
        if (awaitingDisplayRevision_ == pending_.front().observation.revision) return std::nullopt;
        Wake wake(std::move(*waiter_), std::move(pending_.front().observation));
        waiter_.reset();
        pending_.erase(pending_.begin());
        return wake;
    }
    if (!finished_) return std::nullopt;
    Wake wake(std::move(*waiter_), std::nullopt);
    waiter_.reset();
    return wake;
}

// Thins the queue while keeping its order; it must not be empty. Take revisions 1 open, 2 closed
// (true), 3 open, 4 closed (true), 5 open, 6 closed (false), 7 open. The ends 1 and 7 stay, 2 and
// 6 are the first closes of their answers, and 6 brings in 5. Revisions 3 and 4 go, since 4
// repeats the answer of 2.
void RecordingLidDelivery::compactLocked() {
    const std::size_t count = pending_.size();
    std::vector<bool> keep(count, false);
    keep.front() = true;
    keep.back() = true;
    auto isHeld = [&](std::size_t index) { return awaitingDisplayRevision_ == pending_[index].observation.revision; };
    for (std::size_t index = 0; index < count; ++index) {
        if (isHeld(index)) keep[index] = true;
    }
    // The first open-to-close of each display answer (true, false, none).
    std::set<std::optional<bool>> answersSeen;
    for (std::size_t index = 0; index < count; ++index) {
        const Entry& entry = pending_[index];
        // A held close is already kept, and its answer is still open, so it must not use up the
        // place of a close whose answer is truly none.
        if (isHeld(index) || !entry.previous) continue;
        if (entry.previous->state != RecordingLidState::open || entry.observation.state != RecordingLidState::closed)
            continue;
        if (answersSeen.insert(entry.observation.awakeExternalDisplay).second) keep[index] = true;
    }
    // And for each kept close, the observation it came from.
    std::vector<bool> keptSoFar = keep;
    for (std::size_t index = 0; index < count; ++index) {
        const Entry& entry = pending_[index];
        if (!keptSoFar[index] || entry.observation.state != RecordingLidState::closed || !entry.previous) continue;
        for (std::size_t other = 0; other < count; ++other) {
            if (pending_[other].observation.revision == entry.previous->revision) keep[other] = true;
        }
    }
    std::vector<Entry> kept;
    for (std::size_t index = 0; index < count; ++index) {
        if (keep[index]) kept.push_back(std::move(pending_[index]));
    }
    pending_ = std::move(kept);
}

runtime::Async<std::optional<RecordingLidObservation>> RecordingLidDelivery::next(
    std::shared_ptr<RecordingLidDelivery> delivery) {
    // A reader that is already cancelled ends the delivery first, so the wait below is answered
    // from the queue or with the end and does not hang.
    if (runtime::isCancelled()) {
        if (auto wake = delivery->finish()) std::move (*wake)();
    }
    runtime::OneShot<std::optional<RecordingLidObservation>> waiter;
    std::optional<Wake> wake;
    {
        std::lock_guard guard(delivery->lock_);
        assert(!delivery->waiter_ && "a lid delivery has one consumer");
        delivery->waiter_ = waiter;
        // Runs under the same lock that installs the waiter, so an entry queued before this read
        // is found here and one queued later finds the waiter.
        wake = delivery->deliverLocked();
    }
    if (wake) std::move (*wake)();
    // Cancelling one read ends the whole delivery: later reads drain what is queued and then get
    // the end. The captured pointer keeps the delivery alive for the handler.
    auto onCancel = [delivery] {
        if (auto ending = delivery->finish()) std::move (*ending)();
    };
    co_return co_await runtime::withCancellationHandler(waiter.value(), std::move(onCancel));
}

RecordingLidObservations::RecordingLidObservations(std::shared_ptr<RecordingLidDelivery> delivery)
    : delivery_(std::move(delivery)) {}

RecordingLidObservations& RecordingLidObservations::operator=(RecordingLidObservations&& other) noexcept {
    if (this != &other) {
        // The stream held so far is finished before it is replaced, so a reader still waiting on
        // it is resumed. Assigning an object to itself must not end its stream.
        release();
        delivery_ = std::move(other.delivery_);
    }
    return *this;
}

RecordingLidObservations::~RecordingLidObservations() { release(); }

void RecordingLidObservations::release() {
    if (!delivery_) return;
    if (auto wake = delivery_->finish()) std::move (*wake)();
    delivery_.reset();
}

runtime::Async<std::optional<RecordingLidObservation>> RecordingLidObservations::next() const {
    return RecordingLidDelivery::next(delivery_);
}

// --- observer state ---------------------------------------------------------

struct RecordingLidObserverState {
    std::mutex lock;
    RecordingLidObservation current;
    // False from the start for epoch zero and after a stop; nothing sets it back to true.
    bool accepting = false;
    // Until this is set, readings just overwrite the initial values below, and the first completed
    // drain publishes the latest one as revision 1.
    bool initialized = false;
    RecordingLidState initialState = RecordingLidState::unknown;
    std::optional<bool> initialAwakeExternalDisplay;
    std::optional<std::uint64_t> subscriptionID;
    bool subscriptionAdmitted = false;
    bool drainScheduled = false;
    std::shared_ptr<RecordingLidDelivery> delivery;
    std::uint64_t lastSubscriptionID = 0;

    // Only a subscription waiting for admission needs a drain: with nobody
    // subscribed the lid is not watched at all.
    bool drainNeededLocked() const { return accepting && subscriptionID && (!initialized || !subscriptionAdmitted); }

    // Answers the new revision only when its entry is held for a display
    // answer, so no display query is made while nobody is admitted.
    std::optional<std::uint64_t> publishLocked(RecordingLidState state, std::optional<bool> answer, bool query,
                                               Wakes& wakes) {
        // At the highest revision publishing stops, so revisions do not wrap and an answer cannot
        // match an older entry.
        if (current.revision == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        // Repeated states are dropped, except at revision 0: a first reading of unknown equals the
        // placeholder but must still be published.
        if (current.revision != 0 && current.state == state) return std::nullopt;
        RecordingLidObservation previous = current;
        current = RecordingLidObservation{current.registrationEpoch, previous.revision + 1, state, answer};
        // The current observation has already advanced here, so a subscriber admitted later starts
        // from the latest state even if nobody was listening.
        if (!subscriptionAdmitted || !delivery) return std::nullopt;
        collect(wakes, delivery->enqueue(RecordingLidDelivery::Entry{current, previous}, query));
        if (query) return current.revision;
        return std::nullopt;
    }

    void initializeLocked(Wakes& wakes) {
        if (initialized) return;
        initialized = true;
        publishLocked(initialState, initialAwakeExternalDisplay, false, wakes);
    }

    void endSubscriptionLocked(Wakes& wakes) {
        if (delivery) collect(wakes, delivery->finish());
        delivery.reset();
        subscriptionID.reset();
    }
};

// --- registration -----------------------------------------------------------

struct RecordingLidObserver::Registration : std::enable_shared_from_this<RecordingLidObserver::Registration> {
    Registration(Options& options, std::shared_ptr<RecordingLidObserverState> sharedState)
        : queue("velmora-norvalis.lid-observation", runtime::SerialQueue::Kind::blocking, options.observationPool),
          state(std::move(sharedState)),
          displayReader(std::move(options.displays)),
          displayQueue("velmora-norvalis.lid-display", runtime::SerialQueue::Kind::blocking, options.displayPool),
          clock(std::move(options.clock)),
          timerPool(options.observationPool),
          drainBatchHook(std::move(options.drainBatchHook)),
          source(std::move(options.lidSource)) {}

    runtime::SerialQueue queue;
    std::shared_ptr<RecordingLidObserverState> state;
    RecordingExternalDisplayReader displayReader;
    // Display reads have a queue of their own, so a slow one does not hold up lid messages or the
    // deadline on the main queue.
    runtime::SerialQueue displayQueue;
    std::shared_ptr<ports::Clock> clock;
    runtime::asio::any_io_executor timerPool;
    std::function<bool()> drainBatchHook;
    std::shared_ptr<ports::LidStateSource> source;

    // On the queue from here on. The lid is watched only while a
    // subscription lives: the platform's source may have to ask the system
    // on a timer, which an idle program must not do.
    std::shared_ptr<LidMessagePort> port;
    std::unique_ptr<ports::LidStateWatch> watch;
    std::optional<runtime::Task<void>> deadlineTimer;
    // The display read still running. It stays set past the deadline until the read returns, so
    // reads do not pile up; a close that comes meanwhile is published at once without an answer.
    std::optional<std::uint64_t> displayQueryRevision;
    struct PendingDisplay {
        std::uint64_t revision;
        std::chrono::nanoseconds deadline;
    };
    // The close whose answer is still wanted. The answer, the deadline or the release of the watch
    // clears it, whichever comes first.
    std::optional<PendingDisplay> pendingDisplay;

    // Any thread.
    void scheduleDrain() {
        {
            std::lock_guard guard(state->lock);
            // The flag keeps one drain in flight however many threads ask.
            if (!state->drainNeededLocked() || state->drainScheduled) return;
            state->drainScheduled = true;
        }
        submitDrain();
    }

    void submitDrain() {
        queue.post([self = shared_from_this()] { self->drainWork(); });
    }

    // Any thread: once the last subscription has ended, the watch is
    // released on the queue (unless a new subscription came first).
    void scheduleUnwatch() {
        queue.post([self = shared_from_this()] { self->unwatchWhenUnsubscribed(); });
    }

    void drainWork() {
        bool needed;
        {
            std::lock_guard guard(state->lock);
            needed = state->drainNeededLocked();
        }
        if (!needed) {
            // Even a drain with nothing to do must pass through here, because this clears
            // drainScheduled; otherwise scheduleDrain would not post again. If a subscription has
            // arrived since the check, the drain is submitted anew.
            finishDrain(false, std::nullopt);
            return;
        }
        if (!watch && source) startWatch();
        runDrain();
    }

    void startWatch() {
        assert(!watch && source);
        auto messages = std::make_shared<LidMessagePort>();
        // The source's callback holds the registration weakly, so a watch owned by the
        // registration does not keep its owner alive.
        std::weak_ptr<Registration> weak = shared_from_this();
        runtime::SerialQueue target = queue;
        auto started = source->start([messages, weak, target](bool closed) {
            // The message is stored before the read is posted, so a posted read finds it unless a
            // drain took it first, in which case the read ends empty.
            messages->push(closed);
            // Delivered on the queue as it arrives; a drain may read it first.
            target.post([weak] {
                if (auto self = weak.lock()) self->receiveOne();
            });
        });
        if (started) {
            // This runs on the queue, so reads posted during the start wait until the port is in
            // place and the initial reading has been handled.
            port = std::move(messages);
            watch = std::move(started->watch);
            handleLidState(stateOfReading(started->initial));
            return;
        }
        // A source that cannot be watched is not asked again.
        Wakes wakes;
        {
            std::lock_guard guard(state->lock);
            // An observer that has published nothing starts at unknown; one that had a state
            // reports a change to unknown. Either way the waiting subscription can still be
            // admitted.
            if (state->accepting) {
                if (!state->initialized) {
                    state->initialState = RecordingLidState::unknown;
                    state->initialAwakeExternalDisplay.reset();
                } else {
                    state->publishLocked(RecordingLidState::unknown, std::nullopt, false, wakes);
                }
                state->initializeLocked(wakes);
            }
        }
        resumeAll(wakes);
        source.reset();
    }

    void unwatchWhenUnsubscribed() {
        {
            std::lock_guard guard(state->lock);
            if (state->subscriptionID) return;
        }
        releaseWatch();
    }

    void receiveOne() {
        // A read posted before the watch was released can arrive after the port is gone.
        if (!port) return;
        if (auto closed = port->receive())
            handleLidState(*closed ? RecordingLidState::closed : RecordingLidState::open);
    }

    void runDrain() {
        bool needed;
        std::optional<std::uint64_t> awaited;
        {
            std::lock_guard guard(state->lock);
            needed = state->drainNeededLocked();
            // Noted before the messages are read, so that a subscription arriving during this
            // drain is admitted by a later one.
            if (state->subscriptionID && !state->subscriptionAdmitted) awaited = state->subscriptionID;
        }
        bool drained = false;
        if (needed) {
            if (drainBatchHook) {
                drained = drainBatchHook();
            } else if (!port) {
                drained = true;
            } else {
                // The batch is limited. If messages may remain, drained stays false and
                // finishDrain posts another round, which lets other work on the queue run in
                // between.
                for (std::size_t received = 0; received < maximumMessagesPerDrain; ++received) {
                    auto closed = port->receive();
                    if (!closed) {
                        drained = true;
                        break;
                    }
                    handleLidState(*closed ? RecordingLidState::closed : RecordingLidState::open);
                }
            }
        }
        finishDrain(drained, awaited);
    }

    void finishDrain(bool drained, std::optional<std::uint64_t> awaited) {
        Wakes wakes;
        bool again;
        {
            std::lock_guard guard(state->lock);
            if (drained && state->accepting) {
                // Publishing comes before admission, so the first state is not queued as a change
                // as well. With the lid open on a new observer, revision 1 is published and the
                // subscriber gets it once, as its snapshot.
                state->initializeLocked(wakes);
                if (awaited && state->subscriptionID == awaited && !state->subscriptionAdmitted) {
                    state->subscriptionAdmitted = true;
                    if (state->delivery) {
                        collect(wakes, state->delivery->enqueue(
                                           RecordingLidDelivery::Entry{state->current, std::nullopt}, false));
                    }
                }
            }
            again = state->drainNeededLocked();
            // The flag stays set when another round follows, so scheduleDrain does not post a
            // second one beside it.
            state->drainScheduled = again;
        }
        resumeAll(wakes);
        if (again) submitDrain();
    }

    void handleLidState(RecordingLidState lid) {
        Wakes wakes;
        std::optional<std::uint64_t> query;
        {
            std::lock_guard guard(state->lock);
            if (!state->accepting) return;
            if (!state->initialized) {
                state->initialState = lid;
                state->initialAwakeExternalDisplay.reset();
                return;
            }
            // A revision comes back only for a close that was queued and held, so no display is
            // read for an opening, a repeated state or an observer without an admitted subscriber.
            query = state->publishLocked(lid, std::nullopt, lid == RecordingLidState::closed && !displayQueryRevision,
                                         wakes);
        }
        resumeAll(wakes);
        if (!query) return;
        const std::uint64_t revision = *query;
        displayQueryRevision = revision;
        // The deadline is noted and its timer armed before the read is posted. If revision 2 is a
        // close and the read says true in time, the reader gets closed with true; otherwise it
        // gets closed without an answer.
        pendingDisplay = PendingDisplay{revision, clock->uptime() + displayDeadline};
        armDeadline();
        displayQueue.post([self = shared_from_this(), revision] {
            const std::optional<bool> answer = self->displayReader.hasAwakeExternalDisplay();
            // The answer returns to the main queue because the pending fields are used there
            // without a lock.
            self->queue.post([self, revision, answer] { self->displayAnswered(revision, answer); });
        });
    }

    static runtime::Async<void> sleepUntilDeadline(std::shared_ptr<ports::Clock> clock, std::chrono::nanoseconds delay,
                                                   std::weak_ptr<Registration> weak) {
        // A sleep that answers false posts nothing. The weak pointer lets the registration go
        // while the timer still sleeps.
        if (!co_await clock->sleepFor(delay)) co_return;
        if (auto self = weak.lock()) {
            self->queue.post([self] { self->deadlineFired(); });
        }
    }

    void armDeadline() {
        cancelDeadline();
        deadlineTimer = runtime::spawnDetached(timerPool, sleepUntilDeadline(clock, displayDeadline, weak_from_this()));
    }

    void cancelDeadline() {
        if (deadlineTimer) deadlineTimer->cancel();
        deadlineTimer.reset();
    }

    void displayAnswered(std::uint64_t revision, std::optional<bool> answer) {
        // Cleared even for a late answer, so that the next close can ask again.
        displayQueryRevision.reset();
        // An answer nobody waits for any more (its deadline passed) is dropped.
        if (!pendingDisplay || pendingDisplay->revision != revision) return;
        const auto deadline = pendingDisplay->deadline;
        pendingDisplay.reset();
        cancelDeadline();
        // The clock decides, not the timer: an answer at or after the deadline counts as none,
        // even if the timer's post has not run yet.
        applyDisplayAnswer(revision, clock->uptime() < deadline ? answer : std::nullopt);
    }

    void deadlineFired() {
        // A timer cancelled too late may still post. Its close is then settled, or a newer one is
        // pending whose deadline has not been reached, and both cases end here.
        if (!pendingDisplay || clock->uptime() < pendingDisplay->deadline) return;
        const std::uint64_t revision = pendingDisplay->revision;
        pendingDisplay.reset();
        applyDisplayAnswer(revision, std::nullopt);
    }

    void applyDisplayAnswer(std::uint64_t revision, std::optional<bool> answer) {
        Wakes wakes;
        {
            std::lock_guard guard(state->lock);
            if (!state->accepting) return;
            // The stored state takes the answer if no newer change has replaced it, so a later
            // snapshot carries it too. The queued entry is matched separately by the delivery.
            if (state->current.revision == revision) state->current.awakeExternalDisplay = answer;
            if (state->delivery) collect(wakes, state->delivery->applyDisplayAnswer(revision, answer));
        }
        resumeAll(wakes);
    }

    // A change while nothing watches is seen as the reading of the next watch.
    void releaseWatch() {
        // A read still running finds no pending close when it returns, so its answer is dropped.
        pendingDisplay.reset();
        cancelDeadline();
        watch.reset();
        port.reset();
    }

    void teardown() {
        releaseWatch();
        // Without a source, a drain that runs later cannot start a new watch.
        source.reset();
    }
};

// --- observer ---------------------------------------------------------------

RecordingLidObserver::RecordingLidObserver(Options options)
    : epoch_(takeLidRegistrationEpoch()), state_(std::make_shared<RecordingLidObserverState>()) {
    assert(options.clock && "the lid observer needs a clock");
    state_->current = RecordingLidObservation{epoch_, 0, RecordingLidState::unknown, std::nullopt};
    state_->accepting = epoch_ != 0;
    registration_ = std::make_shared<Registration>(options, state_);
    registration_->scheduleDrain();
}

RecordingLidObserver::~RecordingLidObserver() { stop(); }

void setRecordingLidEpochCounter(std::uint64_t value) {
    std::lock_guard lock(lidEpochCounterLock);
    lidEpochCounter = value;
}

RecordingLidSubscription RecordingLidObserver::subscribe() {
    auto delivery = std::make_shared<RecordingLidDelivery>();
    std::uint64_t id;
    Wakes wakes;
    {
        std::lock_guard guard(state_->lock);
        // A new subscription replaces the previous one, whose reader gets what is queued and then
        // the end.
        state_->endSubscriptionLocked(wakes);
        id = ++state_->lastSubscriptionID;
        state_->subscriptionID = id;
        state_->subscriptionAdmitted = false;
        if (state_->accepting) {
            state_->delivery = delivery;
        } else {
            // An observer that accepts nothing hands out a finished stream, so the first read ends
            // at once instead of waiting.
            collect(wakes, delivery->finish());
        }
    }
    resumeAll(wakes);
    registration_->scheduleDrain();
    std::weak_ptr<RecordingLidObserverState> weak = state_;
    std::weak_ptr<Registration> weakRegistration = registration_;
    auto cancel = [weak, weakRegistration, id] {
        auto state = weak.lock();
        if (!state) return;
        Wakes ending;
        bool ended = false;
        {
            std::lock_guard guard(state->lock);
            // The id ties this function to its own subscription: cancelling an old one after a
            // newer subscribe, or cancelling twice, changes nothing.
            if (state->subscriptionID == id) {
                state->endSubscriptionLocked(ending);
                ended = state->accepting;
            }
        }
        resumeAll(ending);
        if (auto registration = weakRegistration.lock(); ended && registration) registration->scheduleUnwatch();
    };
    // The observation returned here is a placeholder with revision 0 and state unknown; the first
    // real state arrives through the stream.
    return RecordingLidSubscription{RecordingLidObservation{epoch_, 0, RecordingLidState::unknown, std::nullopt},
                                    RecordingLidObservations(std::move(delivery)), std::move(cancel)};
}

void RecordingLidObserver::stop() {
    Wakes wakes;
    bool wasAccepting;
    {
        std::lock_guard guard(state_->lock);
        wasAccepting = state_->accepting;
        if (wasAccepting) {
            // Cleared under the lock before the teardown is posted, so work already on the queue
            // publishes nothing more. Only the first stop gets this far.
            state_->accepting = false;
            state_->endSubscriptionLocked(wakes);
        }
    }
    resumeAll(wakes);
    if (wasAccepting) {
        // The posted work owns the registration, so the watch is released on its queue even if the
        // observer is destroyed meanwhile.
        registration_->queue.post([registration = registration_] { registration->teardown(); });
    }
}

}  // namespace norvalis::app::recording_engine
