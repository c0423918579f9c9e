#pragma once

// The overlay presenter as the detector sees it, recording what it is asked:
// every meeting-soon presentation (with the view, so a test can press its
// buttons), and each end. `otherOwner` makes another owner hold the overlay;
// `showsMeetingSoon` false makes the panel not show the phase even while the
// detected meeting holds it.

#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/meeting_detection/detected_meeting_prompt.hpp"

namespace norvalis::app::meeting_detection::recorded_overlay {

class RecordedOverlay final : public MeetingSoonOverlayPresenting {
public:
    struct Shown {
        std::string title;
        bool notchEligible = true;
        std::optional<double> notchContentWidth;
        DetectedMeetingReminderView view;
        double width = 0;
        double height = 0;
        MeetingReminderPresentationOwner owner = MeetingReminderPresentationOwner::none;
    };

    std::vector<Shown> shown;
    std::vector<std::string> ends;
    MeetingReminderPresentationOwner owner = MeetingReminderPresentationOwner::none;
    bool showsMeetingSoon = true;
    // Whose presentation `presentMeetingSoon` leaves in place (another owner
    // that keeps the panel).
    std::optional<MeetingReminderPresentationOwner> otherOwner;

    void presentMeetingSoon(const std::string& title, bool notchEligible, std::optional<double> notchContentWidth,
                            DetectedMeetingReminderView content, double floatingWidth, double floatingHeight,
                            MeetingReminderPresentationOwner presentedOwner) override {
        shown.push_back({title, notchEligible, notchContentWidth, std::move(content), floatingWidth, floatingHeight,
                         presentedOwner});
        owner = otherOwner.value_or(presentedOwner);
        if (onShown) onShown(shown.back());
        if (changed) changed();
    }
    MeetingReminderPresentationOwner upcomingPresentationOwner() const override { return owner; }
    bool isShowingMeetingSoon() const override {
        return owner != MeetingReminderPresentationOwner::none && showsMeetingSoon;
    }
    void endUpcomingPresentation(MeetingReminderPresentationOwner, bool animated) override {
        ends.push_back(animated ? "end animated" : "end");
        owner = MeetingReminderPresentationOwner::none;
    }
    void dismissUpcomingIfPresented() override {
        ends.push_back("dismiss");
        owner = MeetingReminderPresentationOwner::none;
    }
    void setMeetingPresentationChanged(std::function<void()> callback) override { changed = std::move(callback); }

    // The detector's callback, set when it is made.
    std::function<void()> changed;
    std::function<void(const Shown&)> onShown;
};

}  // namespace norvalis::app::meeting_detection::recorded_overlay
