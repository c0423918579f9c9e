#pragma once

// The upcoming-meeting reminder values the headless runtime hands to the
// reminder presenter: one candidate per planned reminder, and the
// presentation that carries them with its revision (the presenter applies
// only a revision newer than the one it holds), its mode, and the account
// authority fence it was made under. Values only; the planner and the
// presenter come with their own issues.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/capture_state.hpp"

namespace norvalis::app {

class VelmoraNorvalisPrewarmedAuthScope;

struct UpcomingAutoRecordNotification {
    std::string occurrenceID;
    std::string meetingID;
    std::string title;
    std::string startTime;
    std::string endTime;
    std::optional<std::string> launchURL;
    std::optional<NorvalisCalendarOccurrenceReference> calendarOccurrence;
    std::optional<std::string> automationTimingJSON;
    friend bool operator==(const UpcomingAutoRecordNotification&, const UpcomingAutoRecordNotification&) = default;
};

enum class UpcomingAutoRecordNotificationPresentationMode { candidates, revokeResidentSnapshot };

struct UpcomingAutoRecordNotificationAuthorityFence {
    std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> authority;
    std::optional<std::string> marker;
};

struct UpcomingAutoRecordNotificationPresentation {
    std::uint64_t revision = 0;
    std::vector<UpcomingAutoRecordNotification> candidates;
    UpcomingAutoRecordNotificationPresentationMode mode = UpcomingAutoRecordNotificationPresentationMode::candidates;
    bool reminderEnabled = false;
    std::optional<std::string> authorityMarker;
    std::optional<UpcomingAutoRecordNotificationAuthorityFence> authorityFence;
};

struct UpcomingAutoRecordNotificationActionAdmission {
    bool isAllowed = false;
    std::optional<NorvalisCalendarOccurrenceReference> calendarOccurrence;
};

struct CalendarReminderAutomationPolicy {
    bool localSetupComplete = false;
    bool hostedAutomationAllowed = false;
    bool autoRecordPopupsAllowed = false;
    std::optional<std::string> automationTimingJSON;
};

}  // namespace norvalis::app
