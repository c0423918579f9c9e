/*
 * Ties the offered prompt to the overlay, the notification coordinator and the usage events told
 * about it. A prompt goes through take, then openEpisodeIfShown, and ends through clear, withdraw
 * or a direct endEpisode. hasUsageEpisode_ links these steps: a closing event is told only while
 * it is set, so overlapping ways of ending a prompt report it once.
 */
#include "detection_prompt_surface.hpp"

#include <utility>

namespace norvalis::app::meeting_detection {

// Token 7 gives "detected-meeting:7". The same key must be used to begin and to complete a prompt
// action.
std::string detectionPromptKey(std::uint64_t token) { return "detected-meeting:" + std::to_string(token); }

DetectionPromptSurface::DetectionPromptSurface(std::shared_ptr<MeetingSoonOverlayPresenting> overlay,
                                               std::shared_ptr<NorvalisNotificationCoordinator> coordinator,
                                               Usage usage)
    : overlay_(std::move(overlay)), coordinator_(std::move(coordinator)), usage_(std::move(usage)) {}

bool DetectionPromptSurface::overlayHeld() const {
    return overlay_ && overlay_->upcomingPresentationOwner() == MeetingReminderPresentationOwner::detectedMeeting;
}

bool DetectionPromptSurface::overlayShows() const { return overlayHeld() && overlay_->isShowingMeetingSoon(); }

// The old episode is closed before the presentation is replaced. No new one is opened here;
// openEpisodeIfShown does that once the overlay shows the prompt.
void DetectionPromptSurface::take(const Presentation& presentation) {
    endEpisode(ClosingEvent::superseded);
    presentation_ = presentation;
}

void DetectionPromptSurface::openEpisodeIfShown() {
    if (!overlayShows()) return;
    hasUsageEpisode_ = true;
    tell(observability::VelmoraNorvalisReminderEvent{ClosingEvent::shown});
}

bool DetectionPromptSurface::endEpisode(const observability::VelmoraNorvalisReminderEvent& event) {
    if (!hasUsageEpisode_) return false;
    // State is cleared before the event is told, so a usage callback that comes back here finds no
    // open episode.
    hasUsageEpisode_ = false;
    usageEpisodeDeadline_.reset();
    tell(event);
    return true;
}

bool DetectionPromptSurface::endEpisode(ClosingEvent event) {
    return endEpisode(observability::VelmoraNorvalisReminderEvent{event});
}

// An empty `next` removes the deadline, and episodeExpired then answers false.
void DetectionPromptSurface::boundEpisode(const std::optional<std::uint64_t>& next) {
    if (hasUsageEpisode_ && presentation_) usageEpisodeDeadline_ = next;
}

void DetectionPromptSurface::clear(ClosingEvent event) {
    endEpisode(event);
    presentation_.reset();
    // The overlay may be presenting for another owner, and then it is left alone.
    if (!overlayHeld()) return;
    if (overlay_->isShowingMeetingSoon()) {
        overlay_->endUpcomingPresentation(MeetingReminderPresentationOwner::detectedMeeting, false);
    } else {
        overlay_->dismissUpcomingIfPresented();
    }
}

void DetectionPromptSurface::withdraw(ClosingEvent event) {
    // Closing the episode first fixes `event` as its end before the coordinator is involved; the
    // endEpisode inside clear then finds nothing open and tells nothing.
    endEpisode(event);
    if (coordinator_) coordinator_->withdraw(NorvalisNotificationCoordinator::Source::detection);
    clear(event);
}

void DetectionPromptSurface::tell(const observability::VelmoraNorvalisReminderEvent& event) const {
    if (usage_) usage_(event);
}

// Only the edges of a streak are told: three failures followed by two successes give one
// Unavailable and one Recovered.
void DetectionPromptSurface::requestFailed() {
    if (!requestUnavailable_) {
        tell(observability::VelmoraNorvalisReminderEvent{
            observability::reminder_event::Unavailable{observability::VelmoraNorvalisReminderReason::requestFailed}});
    }
    requestUnavailable_ = true;
}

void DetectionPromptSurface::requestSucceeded() {
    if (!requestUnavailable_) return;
    tell(observability::VelmoraNorvalisReminderEvent{
        observability::reminder_event::Recovered{observability::VelmoraNorvalisReminderReason::requestFailed}});
    requestUnavailable_ = false;
}

}  // namespace norvalis::app::meeting_detection
