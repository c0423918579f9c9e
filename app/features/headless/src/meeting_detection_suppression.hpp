#pragma once

// The user's meeting-detection opt-out as the runtime holds it: a settings
// change turning detection off sets it at once, whatever becomes of the
// write, and only an enabling write that no opt-out overtook lifts it. The
// settings changes move it; the published snapshot, the reminders and their
// availability read it. It calls nothing, so it sits below all of them.
//
// A plain value inside the runtime, read and moved on its actor.

namespace norvalis::app::headless {

class MeetingDetectionSuppression {
public:
    bool suppressed() const noexcept { return suppressed_; }
    void suppress() noexcept { suppressed_ = true; }
    void lift() noexcept { suppressed_ = false; }

private:
    bool suppressed_ = false;
};

}  // namespace norvalis::app::headless
