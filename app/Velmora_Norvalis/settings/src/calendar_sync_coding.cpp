#include "norvalis/app/settings/calendar_sync_coding.hpp"

#include <utility>

namespace norvalis::app::settings {

std::optional<VelmoraNorvalisCalendarSyncPhase> calendarSyncPhase(std::string_view rawValue) {
    return enumFromRawValue<VelmoraNorvalisCalendarSyncPhase>(rawValue);
}

Decoded<VelmoraNorvalisCalendarSyncStatus> decodeJSON(std::type_identity<VelmoraNorvalisCalendarSyncStatus>,
                                                      const JSON& value, const CodingPath& path) {
    VelmoraNorvalisCalendarSyncStatus out;
    RecordReader in(value, path);
    in.required("phase", out.phase);
    in.required("refreshing", out.refreshing);
    in.required("connected", out.connected);
    in.required("eventCount", out.eventCount);
    in.required("skippedEventCount", out.skippedEventCount);
    in.required("lastAttemptAtMs", out.lastAttemptAtMs);
    in.required("lastSuccessfulSyncAtMs", out.lastSuccessfulSyncAtMs);
    in.required("retainedLastGood", out.retainedLastGood);
    in.required("scopeBound", out.scopeBound);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const VelmoraNorvalisCalendarSyncStatus& value) {
    ObjectEncoder out;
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

Decoded<VelmoraNorvalisCalendarSyncSnapshot> decodeJSON(std::type_identity<VelmoraNorvalisCalendarSyncSnapshot>,
                                                        const JSON& value, const CodingPath& path) {
    VelmoraNorvalisCalendarSyncSnapshot out;
    RecordReader in(value, path);
    in.required("status", out.status);
    in.required("events", out.events, [](const JSON& list, const CodingPath& at) {
        return decodeList<calendar_contract::CalendarEvent>(list, at, [](const JSON& event, const CodingPath& eventPath) {
            return decodeValue<calendar_contract::CalendarEvent>(event, eventPath);
        });
    });
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const VelmoraNorvalisCalendarSyncSnapshot& value) {
    OrderedJSON events = OrderedJSON::array();
    for (const auto& event : value.events) events.push_back(encodeJSON(event));
    ObjectEncoder out;
    out.encode("status", value.status);
    OrderedJSON object = std::move(out).finish();
    object["events"] = std::move(events);
    return object;
}

}  // namespace norvalis::app::settings
