/*
 * Turns a calendar sync that may still be refreshing when it returns into a call that ends with a
 * settled snapshot. A sync starts a flight, or joins the running one, and the flight polls the
 * wrapped transport until it stops refreshing, is cancelled or runs out of polls. The last settled
 * snapshot, the current flight and the current cancellation are reached through isolated(). They
 * can change across a co_await, so flights and cancellations carry ids that are compared again
 * after resuming.
 */
#include "norvalis/app/settings/settled_calendar_sync.hpp"

namespace norvalis::app::settings {
namespace {

using Snapshot = VelmoraNorvalisCalendarSyncSnapshot;
using FlightResult = VelmoraNorvalisSettledCalendarSync::FlightResult;

runtime::Async<void> sleepOnClock(ports::Clock* clock, std::chrono::nanoseconds duration) {
    co_await clock->sleepFor(duration);
}

Snapshot placeholderSnapshot() {
    auto snapshot = Snapshot::empty(VelmoraNorvalisCalendarSyncPhase::refreshing);
    snapshot.status.refreshing = true;
    return snapshot;
}

// Parameters are copies held by the coroutine frame.
runtime::Async<FlightResult> runFlight(std::shared_ptr<VelmoraNorvalisCalendarSyncing> calendarSync, int maximumPolls,
                                       VelmoraNorvalisSettledCalendarSync::SleepHook sleepHook) {
    Snapshot latest = co_await calendarSync->sync();
    int polls = 0;
    while (latest.status.refreshing) {
        // With maximumPolls at 2, a sync that keeps refreshing gets two sleeps and two snapshot
        // reads before it is given up; with 0 it is given up without sleeping. The true flag asks
        // syncOnActor to cancel the transport.
        if (polls >= maximumPolls) co_return FlightResult{abandonedCalendarSnapshot(latest), true};
        if (runtime::isCancelled()) co_return FlightResult{abandonedCalendarSnapshot(latest), false};
        const auto interval = VelmoraNorvalisSettledCalendarSync::pollInterval;
        co_await sleepHook(interval);
        // Cancellation can arrive during the sleep, and this check avoids one more transport read.
        // The flag is false because cancelOnActor starts the transport cancellation itself.
        if (runtime::isCancelled()) co_return FlightResult{abandonedCalendarSnapshot(latest), false};
        latest = co_await calendarSync->snapshot();
        ++polls;
    }
    co_return FlightResult{std::move(latest), false};
}

runtime::Async<void> runCancellation(std::shared_ptr<VelmoraNorvalisCalendarSyncing> calendarSync,
                                     std::optional<runtime::Task<FlightResult>> flightTask) {
    co_await calendarSync->cancel();
    // The cancellation counts as finished only once the old flight has ended too, so a sync
    // waiting on it does not overlap that flight.
    if (flightTask) (void)co_await flightTask->value();
}

}  // namespace

Snapshot abandonedCalendarSnapshot(const Snapshot& snapshot) {
    Snapshot abandoned;
    // Only the status is carried over; the rest of the snapshot keeps its default values.
    abandoned.status = snapshot.status;
    abandoned.status.phase = VelmoraNorvalisCalendarSyncPhase::unavailable;
    abandoned.status.refreshing = false;
    abandoned.status.connected = false;
    abandoned.status.eventCount = 0;
    abandoned.status.retainedLastGood = false;
    return abandoned;
}

VelmoraNorvalisSettledCalendarSync::SleepHook VelmoraNorvalisSettledCalendarSync::sleepingOn(ports::Clock& clock) {
    // A free coroutine does the sleeping, so its frame holds the pointer and does not depend on
    // this lambda's lifetime. The clock is not owned and must outlive the hook.
    return [clock = &clock](std::chrono::nanoseconds duration) { return sleepOnClock(clock, duration); };
}

VelmoraNorvalisSettledCalendarSync::VelmoraNorvalisSettledCalendarSync(
    runtime::asio::any_io_executor pool, std::shared_ptr<VelmoraNorvalisCalendarSyncing> calendarSync,
    SleepHook sleepHook, JoinHook flightJoinHook, int maximumStatusPollCount)
    : Actor(pool),
      pool_(pool),
      calendarSync_(std::move(calendarSync)),
      sleepHook_(std::move(sleepHook)),
      flightJoinHook_(std::move(flightJoinHook)),
      maximumStatusPollCount_(maximumStatusPollCount) {}

runtime::Async<Snapshot> VelmoraNorvalisSettledCalendarSync::syncOnActor() {
    if (cancellation_) co_await waitForCancellation();
    std::uint64_t id = 0;
    std::optional<runtime::Task<FlightResult>> task;
    if (flight_) {
        if (flightJoinHook_) flightJoinHook_();
        id = flight_->id;
        task = flight_->task;
    } else {
        id = ++nextFlightID_;
        task = runtime::spawn(pool_, runFlight(calendarSync_, maximumStatusPollCount_, sleepHook_));
        flight_ = Flight{id, *task};
    }
    FlightResult result = co_await task->value();
    // Of several callers joined to one flight, the first to resume records the result. The others,
    // and callers of a flight dropped by cancelOnActor, find no flight or a newer id and leave the
    // state alone.
    if (flight_ && flight_->id == id) {
        lastSettledSnapshot_ = result.snapshot;
        flight_.reset();
        if (result.cancelTransport) startCancellation(std::nullopt);
    }
    if (result.cancelTransport) co_await waitForCancellation();
    co_return result.snapshot;
}

runtime::Async<Snapshot> VelmoraNorvalisSettledCalendarSync::snapshotOnActor() {
    Snapshot fresh = co_await calendarSync_->snapshot();
    // While a cancellation or refresh is under way, the last settled result hides the transport's
    // passing state. Before anything has settled, the fresh snapshot is returned even if it is
    // refreshing.
    if (lastSettledSnapshot_ && (cancellation_ || fresh.status.refreshing)) co_return *lastSettledSnapshot_;
    co_return fresh;
}

runtime::Async<void> VelmoraNorvalisSettledCalendarSync::cancelOnActor() {
    const Snapshot base = lastSettledSnapshot_.value_or(placeholderSnapshot());
    std::optional<runtime::Task<FlightResult>> kept;
    if (flight_) {
        flight_->task.cancel();
        kept = flight_->task;
        // Cleared before the first co_await, so the cancelled flight's callers cannot overwrite
        // the abandoned snapshot stored below.
        flight_.reset();
    }
    lastSettledSnapshot_ = abandonedCalendarSnapshot(base);
    startCancellation(kept);
    co_await waitForCancellation();
}

void VelmoraNorvalisSettledCalendarSync::startCancellation(std::optional<runtime::Task<FlightResult>> flightTask) {
    if (cancellation_) return;
    const auto id = ++nextCancellationID_;
    cancellation_ = Cancellation{id, runtime::spawn(pool_, runCancellation(calendarSync_, std::move(flightTask)))};
}

runtime::Async<void> VelmoraNorvalisSettledCalendarSync::waitForCancellation() {
    if (!cancellation_) co_return;
    const auto id = cancellation_->id;
    // Copied because another waiter may reset cancellation_ while this one is suspended; the id
    // check then spares a newer cancellation.
    const auto task = cancellation_->task;
    co_await task.value();
    if (cancellation_ && cancellation_->id == id) cancellation_.reset();
}

runtime::Async<Snapshot> VelmoraNorvalisSettledCalendarSync::sync() {
    co_return co_await isolated(&VelmoraNorvalisSettledCalendarSync::syncOnActor);
}

runtime::Async<Snapshot> VelmoraNorvalisSettledCalendarSync::snapshot() {
    co_return co_await isolated(&VelmoraNorvalisSettledCalendarSync::snapshotOnActor);
}

runtime::Async<void> VelmoraNorvalisSettledCalendarSync::cancel() {
    co_await isolated(&VelmoraNorvalisSettledCalendarSync::cancelOnActor);
}

}  // namespace norvalis::app::settings
