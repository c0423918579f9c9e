#pragma once

// The detector's prompt on screen: the presentation the core offered, the
// overlay that shows it, and the usage episode it opens (one opening event,
// exactly one closing event, the deadline after which a withdrawal counts as
// expired). It also keeps the streak of failed requests, so that
// unavailability is reported once and recovery once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/meeting_detection/meeting_detector.hpp"

namespace norvalis::app::meeting_detection {

// The notification coordinator's key of a detected meeting's prompt.
std::string detectionPromptKey(std::uint64_t token);

class DetectionPromptSurface {
public:
    using Presentation = MeetingDetector::Presentation;
    using ClosingEvent = MeetingDetector::ClosingEvent;
    using Usage = std::function<void(const observability::VelmoraNorvalisReminderEvent&)>;

    DetectionPromptSurface(std::shared_ptr<MeetingSoonOverlayPresenting> overlay,
                           std::shared_ptr<NorvalisNotificationCoordinator> coordinator, Usage usage);

    const std::optional<Presentation>& presentation() const noexcept { return presentation_; }
    bool offers(std::uint64_t token) const noexcept { return presentation_ && presentation_->token == token; }
    bool hasUsageEpisode() const noexcept { return hasUsageEpisode_; }
    const std::optional<std::uint64_t>& usageEpisodeDeadline() const noexcept { return usageEpisodeDeadline_; }
    // The overlay's upcoming presentation is the detector's (shown or not).
    bool overlayHeld() const;
    bool overlayShows() const;

    // Takes `presentation` as the one on screen, closing an open episode as
    // superseded.
    void take(const Presentation& presentation);
    // Opens the usage episode when the overlay really shows the prompt.
    void openEpisodeIfShown();
    // Closes an open episode with `event`; false when none was open.
    bool endEpisode(const observability::VelmoraNorvalisReminderEvent& event);
    bool endEpisode(ClosingEvent event);
    // The next check's time bounds an open episode of a prompt on screen.
    void boundEpisode(const std::optional<std::uint64_t>& next);
    bool episodeExpired(std::uint64_t now) const noexcept {
        return usageEpisodeDeadline_ && now >= *usageEpisodeDeadline_;
    }
    // Drops the presentation and takes it off the overlay.
    void clear(ClosingEvent event);
    // Also withdraws it from the notification coordinator.
    void withdraw(ClosingEvent event);

    void tell(const observability::VelmoraNorvalisReminderEvent& event) const;
    void requestFailed();
    void requestSucceeded();

private:
    std::shared_ptr<MeetingSoonOverlayPresenting> overlay_;
    std::shared_ptr<NorvalisNotificationCoordinator> coordinator_;
    Usage usage_;
    std::optional<Presentation> presentation_;
    bool hasUsageEpisode_ = false;
    std::optional<std::uint64_t> usageEpisodeDeadline_;
    bool requestUnavailable_ = false;
};

}  // namespace norvalis::app::meeting_detection
