#pragma once

// A calendar sync in front of another one: callers share one sync in flight,
// a status that keeps refreshing is polled (every 100 ms, at most
// `maximumStatusPollCount` times, 600 in the application) before the flight
// gives up with the abandoned form of the last snapshot and has the wrapped
// sync cancelled exactly once; the last settled snapshot is kept, and
// `snapshot` prefers it while a cancellation runs or the fresh one is still
// refreshing. `cancel` ends a flight early, marks the last settled snapshot
// abandoned (unavailable, nothing connected, no events; counts of skipped
// events, times and scope binding kept) and waits for the wrapped sync's
// `cancel`. The flight and the cancellation run as tasks of their own, so the
// actor answers `snapshot` and `cancel` while a flight runs. Nothing fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/calendar_sync.hpp"

namespace norvalis::app::settings {

// The abandoned form of a snapshot (see above).
VelmoraNorvalisCalendarSyncSnapshot abandonedCalendarSnapshot(const VelmoraNorvalisCalendarSyncSnapshot& snapshot);

class VelmoraNorvalisSettledCalendarSync final : public runtime::Actor<VelmoraNorvalisSettledCalendarSync>,
                                                 public VelmoraNorvalisCalendarSyncing {
public:
    using SleepHook = std::function<runtime::Async<void>(std::chrono::nanoseconds)>;
    using JoinHook = std::function<void()>;

    static constexpr std::chrono::nanoseconds pollInterval{100'000'000};
    static constexpr int defaultMaximumStatusPollCount = 600;

    // A sleep on the clock whose cancellation just ends it.
    static SleepHook sleepingOn(ports::Clock& clock);

    VelmoraNorvalisSettledCalendarSync(runtime::asio::any_io_executor pool,
                                       std::shared_ptr<VelmoraNorvalisCalendarSyncing> calendarSync,
                                       SleepHook sleepHook, JoinHook flightJoinHook = {},
                                       int maximumStatusPollCount = defaultMaximumStatusPollCount);

    runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> sync() override;
    runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> snapshot() override;
    runtime::Async<void> cancel() override;

    // Run on the actor (`isolated`).
    runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> syncOnActor();
    runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> snapshotOnActor();
    runtime::Async<void> cancelOnActor();

    struct FlightResult {
        VelmoraNorvalisCalendarSyncSnapshot snapshot;
        bool cancelTransport = false;
    };

private:
    struct Flight {
        std::uint64_t id;
        runtime::Task<FlightResult> task;
    };
    struct Cancellation {
        std::uint64_t id;
        runtime::Task<void> task;
    };

    void startCancellation(std::optional<runtime::Task<FlightResult>> flightTask);
    runtime::Async<void> waitForCancellation();

    runtime::asio::any_io_executor pool_;
    std::shared_ptr<VelmoraNorvalisCalendarSyncing> calendarSync_;
    SleepHook sleepHook_;
    JoinHook flightJoinHook_;
    int maximumStatusPollCount_;
    std::uint64_t nextFlightID_ = 0;
    std::optional<Flight> flight_;
    std::uint64_t nextCancellationID_ = 0;
    std::optional<Cancellation> cancellation_;
    std::optional<VelmoraNorvalisCalendarSyncSnapshot> lastSettledSnapshot_;
};

}  // namespace norvalis::app::settings
