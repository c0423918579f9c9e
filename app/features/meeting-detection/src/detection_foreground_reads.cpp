/*
 * Carries a metadata read from request to result: queue marks a read as pending, dispatch reserves
 * a flight and posts the job to the worker's queue, and apply takes the result back on the main
 * executor. The generation and revision copied at dispatch decide in apply whether the result
 * still counts. The coordinator's reservation is handed back on every path of the main-executor
 * callback. The owner must be attached before the first queue, since callbacks touch this object
 * only while the owner can be locked.
 */
#include "detection_foreground_reads.hpp"

#include <vector>

#include <boost/asio/post.hpp>

namespace norvalis::app::meeting_detection {

DetectionForegroundReads::DetectionForegroundReads(Options options, Hooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {
    if (options_.coordinator) options_.coordinator->setOwner(ownerId_);
}

// Call this before queue, so that the new completion is filed under the new revision and an
// earlier read cannot answer it: when revision_ goes from 2 to 3, a result carrying 2 is dropped
// in apply.
void DetectionForegroundReads::beginRefresh() {
    ++revision_;
    published_.reset();
}

void DetectionForegroundReads::queue(bool force, MeetingDetectionUUID id, Completion completion) {
    // A new request does not wait for the flights that an earlier result was deferred behind.
    deferredUntil_.clear();
    if (completion) completions_[id] = {revision_, std::move(completion)};
    pending_ = true;
    // Requests made while a read is pending share that read, and one forced request among them
    // makes it forced.
    if (force) forceRefresh_ = true;
    dispatch();
}

// Reads in flight are not stopped: their ids stay in flights_, so idle() remains false until apply
// erases them, and the bumped generation makes their results stale.
void DetectionForegroundReads::cancel() {
    ++generation_;
    published_.reset();
    pending_ = false;
    deferredUntil_.clear();
    if (options_.coordinator) options_.coordinator->cancelWaiting(ownerId_);
    forceRefresh_ = false;
    // The map is emptied before the callbacks run, so a waiter that calls queue or forget changes
    // the member and not the map being iterated.
    auto completions = std::exchange(completions_, {});
    for (auto& [id, entry] : completions) entry.second(false);
}

void DetectionForegroundReads::dispatch() {
    if (!pending_ || !options_.coordinator) return;
    std::weak_ptr<void> owner = owner_;
    auto reservation = options_.coordinator->reserve(ownerId_, deferredUntil_, [owner, self = this] {
        if (owner.lock()) self->dispatch();
    });
    // pending_ is still true here, so the callback given to reserve finds the request when it
    // dispatches again.
    if (!reservation) return;
    flights_.insert(reservation->id);
    pending_ = false;
    // The flag is spent on this flight; apply restores it when the read has to be repeated.
    const bool force = std::exchange(forceRefresh_, false);
    const std::uint64_t revision = revision_;
    const std::uint64_t generation = generation_;

    MeetingApplicationReader target = options_.foregroundApplication ? options_.foregroundApplication() : nullptr;
    MeetingApplicationReader current = hooks_.followed();
    std::optional<RecordingContext> capturedContext = hooks_.context();
    MeetingApplicationReader context = capturedContext ? capturedContext->metadata : nullptr;
    std::vector<MeetingApplicationReader> readers;
    for (const auto& reader : {target, current, context}) {
        if (reader) readers.push_back(reader);
    }
    options_.coordinator->setApplications(std::move(readers), *reservation);

    auto main = options_.main;
    auto worker = reservation->worker;
    // The job holds its own copies of the executor, worker, reservation and coordinator, because
    // the owner may be gone before it runs; self is used only after the owner has been locked.
    worker->queue().post([owner, self = this, main, worker, reservation = *reservation, target, current, context,
                          capturedContext, generation, revision, force, coordinator = options_.coordinator] {
        auto result = worker->resolve(
            target, current, context, reservation.occupied,
            [owner, self, main, current, capturedContext](MeetingApplicationMetadataWorker::TerminatedTargets flags) {
                // Terminations are not fenced by generation or revision; the hook gets the reader
                // and context this read started with, so it can tell which ones are meant.
                boost::asio::post(main, [owner, self, flags, current, capturedContext] {
                    if (owner.lock()) self->hooks_.terminated(flags.rawValue, current, capturedContext);
                });
            });
        boost::asio::post(main, [owner, self, result = std::move(result), reservation, generation, revision, force,
                                 coordinator, target] {
            auto keep = owner.lock();
            if (!keep) {
                // Without the owner self must not be touched, but the reservation still has to be
                // given back.
                coordinator->finish(reservation);
                return;
            }
            self->apply(std::move(result), reservation, generation, revision, force, target);
        });
    });
}

void DetectionForegroundReads::apply(MeetingApplicationMetadataWorker::Result result,
                                     const MeetingApplicationMetadataCoordinator::Reservation& reservation,
                                     std::uint64_t generation, std::uint64_t revision, bool force,
                                     const MeetingApplicationReader& target) {
    auto coordinator = options_.coordinator;
    if (flights_.erase(reservation.id) == 0) {
        coordinator->finish(reservation);
        return;
    }
    // A stale result is dropped and its waiters stay queued. Its force passes on only if another
    // read is pending, which then has to do the forced work.
    if (generation != generation_ || revision != revision_) {
        if (pending_) forceRefresh_ = forceRefresh_ || force;
    } else if (auto* deferred = std::get_if<MeetingApplicationMetadataWorker::Deferred>(&result)) {
        published_.reset();
        pending_ = true;
        // The dispatch below passes these flights to reserve, so the repeated read waits for them.
        deferredUntil_ = deferred->flights;
        forceRefresh_ = forceRefresh_ || force;
    } else {
        published_ = generation;
        const auto& value = std::get<MeetingApplicationMetadataWorker::Value>(result);
        MeetingDetectionUUID waiterId = MeetingDetectionUUID::random();
        Completion waiter;
        for (auto it = completions_.begin(); it != completions_.end();) {
            if (it->second.first <= revision) {
                waiterId = it->first;
                waiter = std::move(it->second.second);
                it = completions_.erase(it);
            } else {
                ++it;
            }
        }
        hooks_.resolved(value.application, target, force, waiterId, std::move(waiter));
    }
    // The next read is requested while this reservation is still held; finish releases it last.
    dispatch();
    coordinator->finish(reservation);
}

}  // namespace norvalis::app::meeting_detection
