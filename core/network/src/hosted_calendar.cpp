/*
 * Writes calendar events and the calendar policy as JSON objects into a caller's string, one
 * member at a time through JsonObjectWriter; each function ends its object with close(), after the
 * last member.
 */
#include "norvalis/network/hosted_calendar.hpp"

#include "json_object_writer.hpp"

namespace norvalis::network::hosted_calendar {

void serialize(const HostedCalendarEvent& event, std::string& out) {
    detail::JsonObjectWriter object(out);
    object.text("eventId", event.event_id);
    object.text("source", event.source);
    object.text("title", event.title);
    object.text("startAt", event.start_at);
    object.text("endAt", event.end_at);
    object.signed_integer("startAtMillis", event.start_at_millis);
    object.signed_integer("endAtMillis", event.end_at_millis);
    object.boolean("isAllDay", event.is_all_day);
    // An absent link is written as an explicit null, not left out, so the object has the same
    // eleven members for each event. The attendee count below follows the same rule.
    if (event.meeting_url) {
        object.text("meetingUrl", *event.meeting_url);
    } else {
        object.null("meetingUrl");
    }
    if (event.num_attendees) {
        object.integer("numAttendees", *event.num_attendees);
    } else {
        object.null("numAttendees");
    }
    object.text("responseStatus", event.response_status);
    object.close();
}

void serialize(const HostedCalendarPolicy& policy, std::string& out) {
    detail::JsonObjectWriter object(out);
    object.boolean("featureEnabled", policy.feature_enabled);
    object.boolean("autoRecordPopupsAllowed", policy.auto_record_popups_allowed);
    object.boolean("meetingDetectionAllowed", policy.meeting_detection_allowed);
    object.close();
}

}  // namespace norvalis::network::hosted_calendar
