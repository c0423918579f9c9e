/*
 * Converts the data behind the companion home view, namely calendar events, meeting notes and the
 * snapshots that hold them, to and from JSON. The home snapshot is the outermost record, and its
 * calendar and notes parts are both optional. Lists inside the snapshots are read through
 * decodeCompanionList, which comes from companion_coding.hpp, while encoding passes the whole list
 * to the ordinary encode call. Each record keeps its keys in step between its decoder and its
 * encoder.
 */
#include "norvalis/app/companion_contract/companion_home.hpp"

#include "companion_coding.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

support::Decoded<CompanionCalendarEvent> decodeJSON(std::type_identity<CompanionCalendarEvent>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    CompanionCalendarEvent out;
    support::RecordReader in(value, path);
    in.required("id", out.id);
    in.required("title", out.title);
    in.required("startAtMillis", out.startAtMillis);
    // Start and end are read independently and their order is not checked, so code that computes a
    // duration must not assume that the end comes after the start.
    in.required("endAtMillis", out.endAtMillis);
    // An event need not have a meeting link, so test meetingUrl before offering to open it.
    in.lenientOptional("meetingUrl", out.meetingUrl);
    in.required("responseStatus", out.responseStatus);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionCalendarEvent& value) {
    support::ObjectEncoder out;
    out.encode("id", value.id);
    out.encode("title", value.title);
    out.encode("startAtMillis", value.startAtMillis);
    out.encode("endAtMillis", value.endAtMillis);
    out.encodeIfPresent("meetingUrl", value.meetingUrl);
    out.encode("responseStatus", value.responseStatus);
    return std::move(out).finish();
}

support::Decoded<CompanionCalendarSnapshot> decodeJSON(std::type_identity<CompanionCalendarSnapshot>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    CompanionCalendarSnapshot out;
    support::RecordReader in(value, path);
    in.required("fetchedAt", out.fetchedAt);
    in.required("generatedAt", out.generatedAt);
    // truncated and stale are required rather than defaulted, so a sender has to state both even
    // when they are false. Neither flag changes how the events are read.
    in.required("truncated", out.truncated);
    in.required("stale", out.stale);
    // The third argument replaces the default way of reading this field with the list decoder,
    // instantiated for the element type. Dropping it would still name the same key but leave the
    // choice of list handling to the reader.
    in.required("events", out.events, &decodeCompanionList<CompanionCalendarEvent>);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionCalendarSnapshot& value) {
    support::ObjectEncoder out;
    out.encode("fetchedAt", value.fetchedAt);
    out.encode("generatedAt", value.generatedAt);
    out.encode("truncated", value.truncated);
    out.encode("stale", value.stale);
    out.encode("events", value.events);
    return std::move(out).finish();
}

support::Decoded<CompanionMeetingNote> decodeJSON(std::type_identity<CompanionMeetingNote>, const support::JSON& value,
                                                  const support::CodingPath& path) {
    CompanionMeetingNote out;
    support::RecordReader in(value, path);
    in.required("id", out.id);
    in.required("title", out.title);
    in.required("startedAt", out.startedAt);
    // endedAt may be unset, unlike startedAt, so code must not work out a length from the two
    // without checking. It is also not compared with status here.
    in.lenientOptional("endedAt", out.endedAt);
    in.required("status", out.status);
    in.required("isEmpty", out.isEmpty);
    // The count is read as sent; no list of recipients exists in this record to check it against.
    in.required("numShareRecipients", out.numShareRecipients);
    in.lenientOptional("summaryPageId", out.summaryPageId);
    in.lenientOptional("recordSource", out.recordSource);
    in.lenientOptional("devicePlatform", out.devicePlatform);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionMeetingNote& value) {
    support::ObjectEncoder out;
    out.encode("id", value.id);
    out.encode("title", value.title);
    out.encode("startedAt", value.startedAt);
    out.encodeIfPresent("endedAt", value.endedAt);
    out.encode("status", value.status);
    out.encode("isEmpty", value.isEmpty);
    out.encode("numShareRecipients", value.numShareRecipients);
    out.encodeIfPresent("summaryPageId", value.summaryPageId);
    out.encodeIfPresent("recordSource", value.recordSource);
    out.encodeIfPresent("devicePlatform", value.devicePlatform);
    return std::move(out).finish();
}

support::Decoded<CompanionNotesSnapshot> decodeJSON(std::type_identity<CompanionNotesSnapshot>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    CompanionNotesSnapshot out;
    support::RecordReader in(value, path);
    in.lenientOptional("source", out.source);
    in.required("fetchedAt", out.fetchedAt);
    // Notes use the same list decoder as calendar events, so a change to decodeCompanionList
    // affects both snapshots.
    in.required("items", out.items, &decodeCompanionList<CompanionMeetingNote>);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionNotesSnapshot& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("source", value.source);
    out.encode("fetchedAt", value.fetchedAt);
    out.encode("items", value.items);
    return std::move(out).finish();
}

support::Decoded<CompanionHomeSnapshot> decodeJSON(std::type_identity<CompanionHomeSnapshot>,
                                                   const support::JSON& value, const support::CodingPath& path) {
    CompanionHomeSnapshot out;
    support::RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    // Either part can be missing without the other, so {"accountScopeFingerprint": ...} alone is a
    // shape that users of the snapshot must handle. The fingerprint is required, which ties even
    // such an empty snapshot to an account scope.
    in.lenientOptional("calendar", out.calendar);
    in.lenientOptional("notes", out.notes);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionHomeSnapshot& value) {
    support::ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encodeIfPresent("calendar", value.calendar);
    out.encodeIfPresent("notes", value.notes);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
