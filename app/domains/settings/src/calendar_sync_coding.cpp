/*
 * Converts the calendar sync status and snapshot to and from JSON. Decoding fills a fresh record
 * field by field through a RecordReader and hands it over in finish, while encoding writes the
 * same keys back. The snapshot functions build on the coding of the status and of the single
 * calendar events. Both directions have to use identical key names, because decoding asks for each
 * key as required.
 */
#include "norvalis/app/settings/calendar_sync_coding.hpp"

#include <utility>

namespace norvalis::app::settings {

using support::decodeJSON;
using support::encodeJSON;

std::optional<VelmoraNorvalisCalendarSyncPhase> calendarSyncPhase(std::string_view rawValue) {
    return support::enumFromRawValue<VelmoraNorvalisCalendarSyncPhase>(rawValue);
}

// The type_identity argument carries no data; it selects the overload, since functions cannot be
// overloaded on return type alone. A field added to the status needs a line here and one in the
// encoder below.
support::Decoded<VelmoraNorvalisCalendarSyncStatus> decodeJSON(std::type_identity<VelmoraNorvalisCalendarSyncStatus>,
                                                               const support::JSON& value,
                                                               const support::CodingPath& path) {
    VelmoraNorvalisCalendarSyncStatus out;
    support::RecordReader in(value, path);
    in.required("phase", out.phase);
    in.required("refreshing", out.refreshing);
    in.required("connected", out.connected);
    in.required("eventCount", out.eventCount);
    in.required("skippedEventCount", out.skippedEventCount);
    in.required("lastAttemptAtMs", out.lastAttemptAtMs);
    in.required("lastSuccessfulSyncAtMs", out.lastSuccessfulSyncAtMs);
    in.required("retainedLastGood", out.retainedLastGood);
    in.required("scopeBound", out.scopeBound);
    // The outcomes of the calls above are not inspected one by one; the function's sole result
    // comes from finish, which also takes over the record.
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const VelmoraNorvalisCalendarSyncStatus& value) {
    support::ObjectEncoder out;
    out.encode("phase", value.phase);
    out.encode("refreshing", value.refreshing);
    out.encode("connected", value.connected);
    out.encode("eventCount", value.eventCount);
    out.encode("skippedEventCount", value.skippedEventCount);
    out.encode("lastAttemptAtMs", value.lastAttemptAtMs);
    out.encode("lastSuccessfulSyncAtMs", value.lastSuccessfulSyncAtMs);
    out.encode("retainedLastGood", value.retainedLastGood);
    out.encode("scopeBound", value.scopeBound);
    return std::move(out).finish();
}

support::Decoded<VelmoraNorvalisCalendarSyncSnapshot> decodeJSON(
    std::type_identity<VelmoraNorvalisCalendarSyncSnapshot>, const support::JSON& value,
    const support::CodingPath& path) {
    VelmoraNorvalisCalendarSyncSnapshot out;
    support::RecordReader in(value, path);
    in.required("status", out.status);
    // The path is handed down with each list and element, so the nested decoder works with the
    // location of the event it reads.
    in.required("events", out.events, [](const support::JSON& list, const support::CodingPath& at) {
        return support::decodeList<calendar_contract::CalendarEvent>(
            list, at, [](const support::JSON& event, const support::CodingPath& eventPath) {
                return support::decodeValue<calendar_contract::CalendarEvent>(event, eventPath);
            });
    });
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const VelmoraNorvalisCalendarSyncSnapshot& value) {
    // Starts as an explicit array, so a snapshot without events is written with [] and not null.
    support::OrderedJSON events = support::OrderedJSON::array();
    for (const auto& event : value.events) events.push_back(encodeJSON(event));
    support::ObjectEncoder out;
    out.encode("status", value.status);
    support::OrderedJSON object = std::move(out).finish();
    // Attached after the encoder has finished, which places the events behind the status.
    object["events"] = std::move(events);
    return object;
}

}  // namespace norvalis::app::settings
