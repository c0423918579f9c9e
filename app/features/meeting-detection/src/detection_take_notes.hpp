#pragma once

// The prompt's take-notes action: one at a time. It confirms that the
// detection is still current (a forced and then a plain re-read of the
// frontmost application, the core's "current", all within one second of
// continuous time), begins the coordinator's prompt action, records, and
// hands the outcome back to the detector. The detector is held only while
// the detection is confirmed; the recording runs without holding it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "norvalis/app/meeting_detection/detected_meeting_prompt.hpp"
#include "norvalis/app/meeting_detection/meeting_application_metadata_coordinator.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::meeting_detection {

class DetectionPromptSurface;

class DetectionTakeNotes {
public:
    using Completion = std::function<void(bool)>;
    struct Hooks {
        // Re-reads the frontmost application; the completion tells whether
        // the read became current.
        std::function<void(bool force, MeetingDetectionUUID id, Completion completion)> refresh;
        // The prompt still offers the token, on the overlay, over current
        // metadata, and the core answers "current".
        std::function<bool(std::uint64_t token)> stillCurrent;
        // Drops the completions the refreshes still hold for the action.
        std::function<void(MeetingDetectionUUID id)> forget;
        // After the recording: tells the core the outcome and moves on.
        std::function<void(std::uint64_t token, bool started)> settle;
    };
    struct Options {
        runtime::asio::any_io_executor main;
        std::shared_ptr<ports::Clock> clock;
        std::shared_ptr<NorvalisNotificationCoordinator> coordinator;
        RecordDetectedMeetingFunction record;
    };

    DetectionTakeNotes(Options options, DetectionPromptSurface& prompt, Hooks hooks);
    DetectionTakeNotes(const DetectionTakeNotes&) = delete;
    DetectionTakeNotes& operator=(const DetectionTakeNotes&) = delete;

    // The detector that owns this part: its lifetime fences every callback.
    void attach(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
    bool running() const noexcept { return running_; }
    void start(std::uint64_t token);
    runtime::Async<bool> confirm(std::uint64_t token);
    // Ends the pending confirmation (any, without `id`) with `result`.
    void finish(bool result, std::optional<MeetingDetectionUUID> id);

private:
    static runtime::Async<void> launch(std::weak_ptr<void> owner, DetectionTakeNotes* self, std::uint64_t token);
    static runtime::Async<void> timeout(std::weak_ptr<void> owner, DetectionTakeNotes* self,
                                        std::shared_ptr<ports::Clock> clock, MeetingDetectionUUID id);
    runtime::Async<void> run(std::shared_ptr<void> keep, std::uint64_t token);
    runtime::Async<bool> isCurrent(std::uint64_t token, MeetingDetectionUUID id);
    void firstStage(std::uint64_t token, MeetingDetectionUUID id, bool ok);
    void secondStage(std::uint64_t token, MeetingDetectionUUID id, bool ok);
    void ended();

    struct Pending {
        MeetingDetectionUUID id;
        std::function<void(bool)> resume;
    };
    Options options_;
    DetectionPromptSurface& prompt_;
    Hooks hooks_;
    std::weak_ptr<void> owner_;
    std::optional<runtime::Task<void>> task_;
    bool running_ = false;
    std::optional<Pending> pending_;
};

}  // namespace norvalis::app::meeting_detection
