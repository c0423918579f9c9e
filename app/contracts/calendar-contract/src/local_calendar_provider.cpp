/*
 * Works out which device calendar events to show beside the hosted ones, and converts calendar
 * descriptors to and from JSON. mergedDisplayEvents turns both event lists into occurrences
 * through occurrenceOf, sorts the device events by start time and passes them in batches to
 * meeting_calendar_contract::match, each batch with the hosted events near it in time. The
 * reference IDs of device events that come back without a hosted partner make up the result.
 */
#include "norvalis/app/calendar_contract/local_calendar_provider.hpp"

#include <algorithm>
#include <cstdint>

#include "meeting_calendar_text.hpp"
#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/app/calendar_contract/meeting_calendar_contract.hpp"

namespace norvalis::app::calendar_contract {

using support::decodeJSON;
using support::encodeJSON;

namespace {

// This is 2^53 - 1; a double holds every whole number up to here exactly.
constexpr std::int64_t kLargestExactMillis = (std::int64_t{1} << 53) - 1;
// Ten days in milliseconds, the longest stretch of start times one batch can cover.
constexpr std::int64_t kBatchSpanMillis = 864'000'000;
// match's own limits on one call.
constexpr std::size_t kBatchMaximumDeviceEvents = 1024;
constexpr std::size_t kBatchMaximumHostedEvents = 4096;
constexpr std::int64_t kMatchToleranceMillis = 1000;
constexpr std::size_t kLongestOccurrenceKeyBytes = 512;

// An overlong key is dropped rather than cut, since cutting would make two keys with the same
// first 512 bytes equal.
std::optional<std::string> boundedKey(const std::optional<std::string>& value) {
    if (!value || value->size() > kLongestOccurrenceKeyBytes) return std::nullopt;
    return value;
}

// Either sign is enough, so isDeclined set to false doesn't override a response status of
// "declined", which is matched in any ASCII letter case.
bool isDeclined(const CalendarEvent& event) {
    if (event.isDeclined == true) return true;
    return event.responseStatus && meeting_calendar_text::asciiLowercased(*event.responseStatus) == "declined";
}

MeetingCalendarOccurrence occurrenceOf(const CalendarEvent& event, std::string referenceId, std::string calendarId,
                                       std::string sourceInstanceId, std::string_view defaultProvider) {
    MeetingCalendarOccurrence o;
    o.referenceId = std::move(referenceId);
    o.calendarId = std::move(calendarId);
    o.sourceInstanceId = std::move(sourceInstanceId);
    o.provider = event.provider.value_or(std::string(defaultProvider));
    o.providerEventId = event.id;
    o.providerOccurrenceId = boundedKey(event.occurrenceKey);
    o.recurringEventId = boundedKey(event.recurringEventID);
    o.startTimeMillis = event.startTimeMs;
    o.endTimeMillis = event.endTimeMs;
    if (!event.joinURL.empty()) o.conferenceUrl = event.joinURL;
    o.allDay = event.isAllDay == true;
    o.cancelled = event.isCancelled == true;
    o.declined = isDeclined(event);
    o.detailScore = 1;
    return o;
}

}  // namespace

support::Decoded<NorvalisLocalCalendarDescriptor> decodeJSON(std::type_identity<NorvalisLocalCalendarDescriptor>,
                                                             const support::JSON& value,
                                                             const support::CodingPath& path) {
    NorvalisLocalCalendarDescriptor out;
    support::RecordReader in(value, path);
    // These keys must stay the same as in encodeJSON below, or an encoded descriptor can't be read
    // back.
    in.required("id", out.id);
    in.required("title", out.title);
    in.required("isDefault", out.isDefault);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const NorvalisLocalCalendarDescriptor& value) {
    support::ObjectEncoder out;
    out.encode("id", value.id);
    out.encode("title", value.title);
    out.encode("isDefault", value.isDefault);
    return std::move(out).finish();
}

std::set<std::string> NorvalisLocalCalendarProvider::mergedDisplayEvents(
    const std::vector<CalendarEvent>& hostedEvents, const std::vector<NorvalisLocalCalendarDisplayEvent>& displayEvents,
    const std::vector<std::string>& selectedCalendarIDs, const std::string& ownerFingerprint) {
    std::set<std::string> shown;
    if (displayEvents.empty()) return shown;

    // Leaves out the first three characters. The length check matters because substr(3) throws on
    // a string shorter than that; with three characters or fewer, body is empty.
    const std::string body = ownerFingerprint.size() > 3 ? ownerFingerprint.substr(3) : std::string();
    const std::string fp16 = body.substr(0, 16);
    const std::string hostedCalendar = "norvalis-hosted-" + fp16;
    const std::string hostedInstance = "norvalis-hosted-source-" + fp16;
    const std::string deviceInstance = "norvalis-device-source-" + fp16;

    std::vector<MeetingCalendarSource> sources{{.calendarId = hostedCalendar,
                                                .sourceInstanceId = hostedInstance,
                                                .ownerFingerprint = body,
                                                .kind = MeetingCalendarSourceKind::hosted,
                                                .authorized = true,
                                                .selected = true}};
    std::set<std::string_view> seenCalendars;
    for (const std::string& id : selectedCalendarIDs) {
        // A calendar ID selected twice becomes one source. The set holds views into
        // selectedCalendarIDs, which outlives it.
        if (!seenCalendars.insert(id).second) continue;
        sources.push_back({.calendarId = id,
                           .sourceInstanceId = deviceInstance,
                           .ownerFingerprint = body,
                           .kind = MeetingCalendarSourceKind::device,
                           .authorized = true,
                           .selected = true});
    }

    std::vector<MeetingCalendarOccurrence> hosted;
    hosted.reserve(hostedEvents.size());
    for (const CalendarEvent& event : hostedEvents) {
        // The separator byte keeps the parts apart: without it, id "a1" with start 23 and id "a12"
        // with start 3 would hash the same text. Including the start time gives events that share
        // an id but start at different times their own references.
        const std::string reference =
            "hosted-" + account_contract::credential_token_digest::hexDigest(body + '\x1f' + event.id + '\x1f' +
                                                                             std::to_string(event.startTimeMs));
        hosted.push_back(occurrenceOf(event, reference, hostedCalendar, hostedInstance, "google"));
    }

    // Sorting pointers leaves the caller's events uncopied and in place. The batching below relies
    // on rising start times, and the reference ID breaks ties so that batch borders don't depend
    // on input order.
    std::vector<const NorvalisLocalCalendarDisplayEvent*> sorted;
    sorted.reserve(displayEvents.size());
    for (const auto& e : displayEvents) sorted.push_back(&e);
    std::ranges::sort(sorted, [](const auto* a, const auto* b) {
        if (a->event.startTimeMs != b->event.startTimeMs) return a->event.startTimeMs < b->event.startTimeMs;
        return a->referenceID < b->referenceID;
    });

    std::size_t i = 0;
    while (i < sorted.size()) {
        const std::int64_t first = sorted[i]->event.startTimeMs;
        // One comparison covers both ends: a negative time such as -1 turns into a huge unsigned
        // number and is skipped along with times at or above the limit.
        if (static_cast<std::uint64_t>(first) >= static_cast<std::uint64_t>(kLargestExactMillis)) {
            ++i;
            continue;
        }
        const std::int64_t end =
            first > kLargestExactMillis - kBatchSpanMillis ? kLargestExactMillis : first + kBatchSpanMillis;
        // The batch holds at least the event at i, so the outer loop moves forward. It closes at
        // 1024 events or before the first start time at or past end.
        std::size_t stop = i + 1;
        while (stop < sorted.size() && stop - i < kBatchMaximumDeviceEvents && sorted[stop]->event.startTimeMs < end)
            ++stop;

        std::vector<MeetingCalendarOccurrence> device;
        device.reserve(stop - i);
        for (std::size_t k = i; k < stop; ++k) {
            device.push_back(
                occurrenceOf(sorted[k]->event, sorted[k]->referenceID, sorted[k]->calendarID, deviceInstance, "apple"));
        }
        const std::int64_t last = sorted[stop - 1]->event.startTimeMs;
        std::vector<MeetingCalendarOccurrence> nearby;
        for (const MeetingCalendarOccurrence& h : hosted) {
            if (nearby.size() == kBatchMaximumHostedEvents) break;
            // The range reaches one second past the last device start, not up to end. Hosted
            // events are taken in their given order until 4096 are found.
            if (h.startTimeMillis >= first - kMatchToleranceMillis && h.startTimeMillis <= last + kMatchToleranceMillis)
                nearby.push_back(h);
        }
        const MeetingCalendarPolicy policy{body, first, end, true,
                                           static_cast<int>(std::min<std::size_t>(stop - i, 250))};
        for (const MeetingCalendarMatch& row : meeting_calendar_contract::match(nearby, device, sources, policy)) {
            // A row with both references is a device event paired with a hosted one, so it is left
            // out; a row without a local reference has no ID to add.
            if (!row.hostedReferenceId && row.localReferenceId) shown.insert(*row.localReferenceId);
        }
        i = stop;
    }
    return shown;
}

}  // namespace norvalis::app::calendar_contract
