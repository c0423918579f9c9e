#pragma once

// The detector's reads of the frontmost application through the metadata
// coordinator: at most one pending read, dispatched when the coordinator
// grants a flight, its result fenced by a generation (bumped by every applied
// workspace notification and cancellation) and a revision (bumped by every
// refresh). A result deferred behind other flights is asked again after
// them. Waiters for a refresh are answered by the first result at or after
// their revision.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "norvalis/app/meeting_detection/meeting_detector.hpp"

namespace norvalis::app::meeting_detection {

class DetectionForegroundReads {
public:
    using Completion = std::function<void(bool)>;
    using RecordingContext = MeetingDetector::RecordingContext;
    struct Hooks {
        // The followed application's reader, read along with the target.
        std::function<MeetingApplicationReader()> followed;
        // The recording's context while it is current.
        std::function<std::optional<RecordingContext>()> context;
        // A read saw the followed application (`current`) or the context's
        // application end.
        std::function<void(std::uint8_t terminated, const MeetingApplicationReader& current,
                           std::optional<RecordingContext> context)>
            terminated;
        // A current result: the application in front and the reader it came from.
        std::function<void(std::optional<MeetingDetectionApplication> application, MeetingApplicationReader target,
                           bool force, MeetingDetectionUUID id, Completion completion)>
            resolved;
    };
    struct Options {
        runtime::asio::any_io_executor main;
        std::shared_ptr<MeetingApplicationMetadataCoordinator> coordinator;
        std::function<MeetingApplicationReader()> foregroundApplication;
    };

    // Registers the owner's identity with the coordinator.
    DetectionForegroundReads(Options options, Hooks hooks);
    DetectionForegroundReads(const DetectionForegroundReads&) = delete;
    DetectionForegroundReads& operator=(const DetectionForegroundReads&) = delete;

    // The detector that owns this part: its lifetime fences every callback.
    void attach(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
    // The last result published is of the current generation.
    bool current() const noexcept { return published_ && *published_ == generation_; }
    // No read is pending or in flight.
    bool idle() const noexcept { return flights_.empty() && !pending_; }
    // A workspace notification makes any result in flight stale.
    void advance() noexcept { ++generation_; }
    // A refresh starts: results in flight and the published one are stale.
    void beginRefresh();
    // Queues the refresh's read, with `completion` as a waiter under `id`.
    void queue(bool force, MeetingDetectionUUID id, Completion completion);
    // Drops the pending read; every waiter gets false.
    void cancel();
    void forget(MeetingDetectionUUID id) { completions_.erase(id); }

private:
    void dispatch();
    void apply(MeetingApplicationMetadataWorker::Result result,
               const MeetingApplicationMetadataCoordinator::Reservation& reservation, std::uint64_t generation,
               std::uint64_t revision, bool force, const MeetingApplicationReader& target);

    Options options_;
    Hooks hooks_;
    std::weak_ptr<void> owner_;
    MeetingDetectionUUID ownerId_ = MeetingDetectionUUID::random();
    std::set<MeetingDetectionUUID> flights_;
    std::set<MeetingDetectionUUID> deferredUntil_;
    bool pending_ = false;
    bool forceRefresh_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t revision_ = 0;
    std::optional<std::uint64_t> published_;
    std::map<MeetingDetectionUUID, std::pair<std::uint64_t, Completion>> completions_;
};

}  // namespace norvalis::app::meeting_detection
