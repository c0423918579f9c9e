#pragma once

// Facts about running applications, resolved off the main thread.
//
// `MeetingApplicationMetadataWorker` resolves one request on its own serial
// queue ("com.tavlin.norvalis.application-metadata.0" or ".1"):
// `resolve(target, current, context, occupied, report)` (on the queue only)
//   1. defers, reading nothing, when the target is the same application as
//      one a flight in `occupied` resolves: `Deferred` naming that flight;
//   2. reports through `report` the termination flags of the caller's
//      current application (1) and of its recording context's (2), each
//      flag at most once per call, the two together when they are one
//      application;
//   3. answers no application when the target is one of those that ended,
//      else the target's snapshot: the running application, or none.
//
// `MeetingApplicationMetadataCoordinator` (main executor only) hands out
// reservations of its two worker slots to one owner:
//   - `reserve(owner, excluding, onAvailable)`: refused silently for another
//     owner (or before `setOwner`); waits when `excluding` names a flight in
//     progress, when a flight in progress is not yet overdue or when no slot
//     is free; otherwise takes the first free slot. `occupied` names every
//     other slot's flight at that moment. A waiting call is remembered (one
//     at a time, the latest) and its `onAvailable` is called once, when a
//     flight becomes overdue or finishes and the reservation could succeed.
//   - A flight becomes overdue 1 s after its reservation, on the continuous
//     clock (a suspend of the machine counts).
//   - `setApplications` and `finish` act only while the reservation's slot
//     still holds that flight; `finish` wakes the waiter.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/meeting_application.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::meeting_detection {

// A random 128-bit identifier (version 4 layout).
struct MeetingDetectionUUID {
    std::array<std::uint8_t, 16> bytes{};

    static MeetingDetectionUUID random();
    friend auto operator<=>(const MeetingDetectionUUID&, const MeetingDetectionUUID&) = default;
};

using MeetingApplicationReader = std::shared_ptr<ports::MeetingApplicationMetadataReading>;

class MeetingApplicationMetadataWorker {
public:
    struct OccupiedFlight {
        MeetingDetectionUUID id;
        std::vector<MeetingApplicationReader> applications;
    };
    struct Value {
        std::optional<ports::MeetingDetectionApplication> application;
        friend bool operator==(const Value&, const Value&) = default;
    };
    struct Deferred {
        std::set<MeetingDetectionUUID> flights;
        friend bool operator==(const Deferred&, const Deferred&) = default;
    };
    using Result = std::variant<Value, Deferred>;

    // Option set over an 8-bit raw value.
    struct TerminatedTargets {
        std::uint8_t rawValue = 0;
        static constexpr std::uint8_t current = 1;
        static constexpr std::uint8_t context = 2;
        friend bool operator==(const TerminatedTargets&, const TerminatedTargets&) = default;
    };
    using Report = std::function<void(TerminatedTargets)>;

    explicit MeetingApplicationMetadataWorker(runtime::SerialQueue queue) : queue_(std::move(queue)) {}

    const runtime::SerialQueue& queue() const noexcept { return queue_; }

    Result resolve(const MeetingApplicationReader& target, const MeetingApplicationReader& current,
                   const MeetingApplicationReader& context, const std::vector<OccupiedFlight>& occupied,
                   const Report& report) const;

private:
    runtime::SerialQueue queue_;
};

class MeetingApplicationMetadataCoordinator
    : public std::enable_shared_from_this<MeetingApplicationMetadataCoordinator> {
public:
    struct Reservation {
        MeetingDetectionUUID id;
        std::size_t slot = 0;
        std::shared_ptr<MeetingApplicationMetadataWorker> worker;
        std::vector<MeetingApplicationMetadataWorker::OccupiedFlight> occupied;
    };

    // `workerPool` is the pool the two workers' queues run on; `clock`
    // times the overdue mark.
    static std::shared_ptr<MeetingApplicationMetadataCoordinator> create(runtime::asio::any_io_executor main,
                                                                         runtime::asio::any_io_executor workerPool,
                                                                         std::shared_ptr<ports::Clock> clock);
    ~MeetingApplicationMetadataCoordinator();

    void setOwner(const MeetingDetectionUUID& owner);
    void cancelWaiting(const MeetingDetectionUUID& owner);
    std::optional<Reservation> reserve(const MeetingDetectionUUID& owner,
                                       const std::set<MeetingDetectionUUID>& excluding,
                                       std::function<void()> onAvailable);
    void setApplications(std::vector<MeetingApplicationReader> applications, const Reservation& reservation);
    void finish(const Reservation& reservation);

private:
    struct Flight {
        MeetingDetectionUUID id;
        std::vector<MeetingApplicationReader> applications;
        bool overdue = false;
        std::optional<runtime::Task<void>> timer;
    };
    struct Slot {
        std::shared_ptr<MeetingApplicationMetadataWorker> worker;
        std::optional<Flight> flight;
    };
    struct Waiting {
        MeetingDetectionUUID owner;
        std::set<MeetingDetectionUUID> blockers;
        std::function<void()> ready;
    };

    MeetingApplicationMetadataCoordinator(runtime::asio::any_io_executor main,
                                          runtime::asio::any_io_executor workerPool,
                                          std::shared_ptr<ports::Clock> clock);

    // Whether a reservation excluding `excluding` could succeed now.
    bool canReserve(const std::set<MeetingDetectionUUID>& excluding) const;
    void wakeWaiter();
    void markOverdue(std::size_t slot, const MeetingDetectionUUID& id);

    runtime::asio::any_io_executor main_;
    std::shared_ptr<ports::Clock> clock_;
    std::array<Slot, 2> slots_;
    std::optional<MeetingDetectionUUID> owner_;
    std::optional<Waiting> waiting_;
};

}  // namespace norvalis::app::meeting_detection
