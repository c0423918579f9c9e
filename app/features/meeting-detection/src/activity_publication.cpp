/*
 * Decides whether a microphone and output reading is worth sending: next drops one equal to the
 * last recorded unless forced, while taken records a reading without producing an Activity.
 */
#include "activity_publication.hpp"

namespace norvalis::app::meeting_detection {

auto ActivityPublication::next(std::optional<bool> microphone, std::optional<bool> output, bool force)
    -> std::optional<Activity> {
    // After reset hasPublished_ is false, so an unchanged reading, even two undetermined values,
    // goes out again.
    if (!force && hasPublished_ && microphone == lastActivity_ && output == lastOutput_) return std::nullopt;
    taken(microphone, output);
    return Activity{microphone, output, continuityRevision_, outputContinuityRevision_};
}

void ActivityPublication::taken(std::optional<bool> microphone, std::optional<bool> output) noexcept {
    hasPublished_ = true;
    lastActivity_ = microphone;
    lastOutput_ = output;
}

void ActivityPublication::reset() noexcept {
    hasPublished_ = false;
    lastActivity_.reset();
}

}  // namespace norvalis::app::meeting_detection
