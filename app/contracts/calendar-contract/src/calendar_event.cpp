/*
 * Converts a CalendarEvent to and from its JSON object, one member at a time, with the same names
 * in the same order on both sides. The decoder passes every member through one RecordReader and
 * ends in its finish; the encoder gathers the members in an ObjectEncoder and finishes that. The
 * names are written out in both functions, so a field added or renamed in one needs the same
 * change in the other, or it is lost on a round trip.
 */
#include "norvalis/app/calendar_contract/calendar_event.hpp"

namespace norvalis::app::calendar_contract {

using support::decodeJSON;
using support::encodeJSON;

// The unnamed type_identity argument carries no data; it only picks this overload by the type to
// decode. No read is checked on its own here, so finish is the single place where the outcome of
// all of them is settled.
support::Decoded<CalendarEvent> decodeJSON(std::type_identity<CalendarEvent>, const support::JSON& value,
                                           const support::CodingPath& path) {
    CalendarEvent out;
    support::RecordReader in(value, path);
    in.required("id", out.id);
    in.required("summary", out.summary);
    in.required("description", out.description);
    in.required("location", out.location);
    in.required("startTimeMs", out.startTimeMs);
    in.required("startTimeISO", out.startTimeISO);
    // The end in milliseconds may be absent, yet "endTimeISO" is required next to it: an event
    // without a known end must still carry that member.
    in.lenientOptional("endTimeMs", out.endTimeMs);
    in.required("endTimeISO", out.endTimeISO);
    in.required("joinURL", out.joinURL);
    in.required("htmlLink", out.htmlLink);
    in.required("organizerName", out.organizerName);
    in.required("organizerEmail", out.organizerEmail);
    in.required("attendeesJSON", out.attendeesJSON);
    in.required("conferenceJSON", out.conferenceJSON);
    in.lenientOptional("occurrenceKey", out.occurrenceKey);
    in.lenientOptional("source", out.source);
    in.lenientOptional("provider", out.provider);
    in.lenientOptional("recurringEventID", out.recurringEventID);
    in.lenientOptional("responseStatus", out.responseStatus);
    in.lenientOptional("timeZone", out.timeZone);
    in.lenientOptional("eventType", out.eventType);
    in.lenientOptional("numAttendees", out.numAttendees);
    in.lenientOptional("planningDetailStatus", out.planningDetailStatus);
    in.lenientOptional("status", out.status);
    in.lenientOptional("isAllDay", out.isAllDay);
    in.lenientOptional("isCancelled", out.isCancelled);
    in.lenientOptional("isDeclined", out.isDeclined);
    return in.finish(std::move(out));
}

// encode stands where the decoder has required, encodeIfPresent where it has lenientOptional.
// Loosening only this side would produce objects that the decoder refuses.
support::OrderedJSON encodeJSON(const CalendarEvent& value) {
    support::ObjectEncoder out;
    out.encode("id", value.id);
    out.encode("summary", value.summary);
    out.encode("description", value.description);
    out.encode("location", value.location);
    out.encode("startTimeMs", value.startTimeMs);
    out.encode("startTimeISO", value.startTimeISO);
    out.encodeIfPresent("endTimeMs", value.endTimeMs);
    out.encode("endTimeISO", value.endTimeISO);
    out.encode("joinURL", value.joinURL);
    out.encode("htmlLink", value.htmlLink);
    out.encode("organizerName", value.organizerName);
    out.encode("organizerEmail", value.organizerEmail);
    out.encode("attendeesJSON", value.attendeesJSON);
    out.encode("conferenceJSON", value.conferenceJSON);
    out.encodeIfPresent("occurrenceKey", value.occurrenceKey);
    out.encodeIfPresent("source", value.source);
    out.encodeIfPresent("provider", value.provider);
    out.encodeIfPresent("recurringEventID", value.recurringEventID);
    out.encodeIfPresent("responseStatus", value.responseStatus);
    out.encodeIfPresent("timeZone", value.timeZone);
    out.encodeIfPresent("eventType", value.eventType);
    out.encodeIfPresent("numAttendees", value.numAttendees);
    out.encodeIfPresent("planningDetailStatus", value.planningDetailStatus);
    out.encodeIfPresent("status", value.status);
    out.encodeIfPresent("isAllDay", value.isAllDay);
    out.encodeIfPresent("isCancelled", value.isCancelled);
    out.encodeIfPresent("isDeclined", value.isDeclined);
    // finish is called on an rvalue: the encoder is given up here and must not be used afterwards.
    return std::move(out).finish();
}

}  // namespace norvalis::app::calendar_contract
