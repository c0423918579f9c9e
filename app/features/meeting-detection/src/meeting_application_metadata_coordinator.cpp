#include "norvalis/app/meeting_detection/meeting_application_metadata_coordinator.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::meeting_detection {

namespace {

using Worker = MeetingApplicationMetadataWorker;

// Sleeps one second of continuous time, then marks the flight overdue unless
// the timer was cancelled or the coordinator is gone.
runtime::Async<void> metadataOverdueTimer(std::weak_ptr<MeetingApplicationMetadataCoordinator> weak,
                                          std::shared_ptr<ports::Clock> clock, std::function<void()> fire) {
    const bool slept = co_await clock->sleepForContinuous(std::chrono::seconds(1));
    if (!slept || runtime::isCancelled()) co_return;
    if (weak.expired()) co_return;
    fire();
}

bool sameApplication(const MeetingApplicationReader& a, const MeetingApplicationReader& b) {
    return a && b && a->isSameApplication(b.get());
}

}  // namespace

MeetingDetectionUUID MeetingDetectionUUID::random() {
    const auto bytes = support::randomUUIDBytes();
    MeetingDetectionUUID uuid;
    std::copy(bytes.begin(), bytes.end(), uuid.bytes.begin());
    return uuid;
}

Worker::Result Worker::resolve(const MeetingApplicationReader& target, const MeetingApplicationReader& current,
                               const MeetingApplicationReader& context, const std::vector<OccupiedFlight>& occupied,
                               const Report& report) const {
    assert(queue_.isCurrent());
    for (const auto& flight : occupied) {
        for (const auto& reader : flight.applications) {
            if (sameApplication(target, reader)) return Deferred{{flight.id}};
        }
    }
    const bool currentIsContext = sameApplication(current, context);
    const bool targetIsCurrent = sameApplication(target, current);
    const bool targetIsContext = (currentIsContext && targetIsCurrent) || sameApplication(target, context);

    std::uint8_t reported = 0;
    auto send = [&](std::uint8_t flags) {
        const std::uint8_t fresh = static_cast<std::uint8_t>(flags & ~reported);
        if (fresh == 0) return;
        reported |= fresh;
        if (report) report(TerminatedTargets{fresh});
    };

    std::optional<bool> ended;
    if (current && current->isTerminated()) {
        send(static_cast<std::uint8_t>(TerminatedTargets::current |
                                       (currentIsContext ? TerminatedTargets::context : 0)));
        ended = targetIsCurrent;
    }
    if (!currentIsContext && context && context->isTerminated()) {
        send(TerminatedTargets::context);
        if (!ended) ended = targetIsContext;
    }
    if (ended.value_or(false)) return Value{};

    if (!target) return Value{};
    const auto snapshot = target->snapshot();
    if (const auto* running = std::get_if<ports::MeetingApplicationRunning>(&snapshot)) {
        return Value{running->application};
    }
    if (std::holds_alternative<ports::MeetingApplicationTerminated>(snapshot)) {
        send(static_cast<std::uint8_t>((targetIsCurrent ? TerminatedTargets::current : 0) |
                                       (targetIsContext ? TerminatedTargets::context : 0)));
    }
    return Value{};
}

std::shared_ptr<MeetingApplicationMetadataCoordinator> MeetingApplicationMetadataCoordinator::create(
    runtime::asio::any_io_executor main, runtime::asio::any_io_executor workerPool,
    std::shared_ptr<ports::Clock> clock) {
    return std::shared_ptr<MeetingApplicationMetadataCoordinator>(
        new MeetingApplicationMetadataCoordinator(std::move(main), std::move(workerPool), std::move(clock)));
}

MeetingApplicationMetadataCoordinator::MeetingApplicationMetadataCoordinator(runtime::asio::any_io_executor main,
                                                                             runtime::asio::any_io_executor workerPool,
                                                                             std::shared_ptr<ports::Clock> clock)
    : main_(std::move(main)), clock_(std::move(clock)) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        slots_[i].worker = std::make_shared<Worker>(
            runtime::SerialQueue("com.tavlin.norvalis.application-metadata." + std::to_string(i),
                                 runtime::SerialQueue::Kind::blocking, workerPool));
    }
}

MeetingApplicationMetadataCoordinator::~MeetingApplicationMetadataCoordinator() {
    for (auto& slot : slots_) {
        if (slot.flight && slot.flight->timer) slot.flight->timer->cancel();
    }
}

void MeetingApplicationMetadataCoordinator::setOwner(const MeetingDetectionUUID& owner) {
    owner_ = owner;
    waiting_.reset();
}

void MeetingApplicationMetadataCoordinator::cancelWaiting(const MeetingDetectionUUID& owner) {
    if (waiting_ && waiting_->owner == owner) waiting_.reset();
}

bool MeetingApplicationMetadataCoordinator::canReserve(const std::set<MeetingDetectionUUID>& excluding) const {
    bool free = false;
    for (const auto& slot : slots_) {
        if (!slot.flight) {
            free = true;
            continue;
        }
        if (excluding.contains(slot.flight->id)) return false;
        if (!slot.flight->overdue) return false;
    }
    return free;
}

std::optional<MeetingApplicationMetadataCoordinator::Reservation> MeetingApplicationMetadataCoordinator::reserve(
    const MeetingDetectionUUID& owner, const std::set<MeetingDetectionUUID>& excluding,
    std::function<void()> onAvailable) {
    if (!owner_ || *owner_ != owner) return std::nullopt;
    if (!canReserve(excluding)) {
        waiting_ = Waiting{owner, excluding, std::move(onAvailable)};
        return std::nullopt;
    }
    waiting_.reset();
    Reservation reservation;
    std::size_t freeSlot = slots_.size();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].flight) {
            reservation.occupied.push_back({slots_[i].flight->id, slots_[i].flight->applications});
        } else if (freeSlot == slots_.size()) {
            freeSlot = i;
        }
    }
    // The occupied list names only the other slots' flights.
    Flight flight;
    flight.id = MeetingDetectionUUID::random();
    const MeetingDetectionUUID id = flight.id;
    std::weak_ptr<MeetingApplicationMetadataCoordinator> weak = weak_from_this();
    auto fire = [weak, freeSlot, id, main = main_] {
        boost::asio::post(main, [weak, freeSlot, id] {
            if (auto self = weak.lock()) self->markOverdue(freeSlot, id);
        });
    };
    flight.timer = runtime::spawn(main_, metadataOverdueTimer(weak, clock_, std::move(fire)));
    slots_[freeSlot].flight = std::move(flight);

    reservation.id = id;
    reservation.slot = freeSlot;
    reservation.worker = slots_[freeSlot].worker;
    return reservation;
}

void MeetingApplicationMetadataCoordinator::markOverdue(std::size_t slot, const MeetingDetectionUUID& id) {
    auto& flight = slots_[slot].flight;
    if (!flight || flight->id != id) return;
    flight->overdue = true;
    wakeWaiter();
}

void MeetingApplicationMetadataCoordinator::setApplications(std::vector<MeetingApplicationReader> applications,
                                                            const Reservation& reservation) {
    auto& flight = slots_[reservation.slot].flight;
    if (!flight || flight->id != reservation.id) return;
    flight->applications = std::move(applications);
}

void MeetingApplicationMetadataCoordinator::finish(const Reservation& reservation) {
    auto& flight = slots_[reservation.slot].flight;
    if (!flight || flight->id != reservation.id) return;
    if (flight->timer) flight->timer->cancel();
    flight.reset();
    wakeWaiter();
}

void MeetingApplicationMetadataCoordinator::wakeWaiter() {
    if (!waiting_) return;
    if (!owner_ || *owner_ != waiting_->owner) return;
    if (!canReserve(waiting_->blockers)) return;
    auto ready = std::move(waiting_->ready);
    waiting_.reset();
    if (ready) ready();
}

}  // namespace norvalis::app::meeting_detection
