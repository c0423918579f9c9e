/*
 * Turns the text answers of a requester callback into calendar sync snapshots, and drives a
 * refresh that is followed by polling until the answer settles. A requested operation yields text,
 * coreCalendarSnapshot parses it into a status plus a list of events, and a failed request or
 * unusable text becomes an empty snapshot with phase unavailable, not an error. The public
 * coroutines go through isolated to reach the steps that do the work. The poll loop watches both
 * cancelled_ and the task's own cancellation, and a new sync clears cancelled_ before its first
 * request.
 */
#include "norvalis/app/settings/calendar_sync.hpp"

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::settings {

using support::rawValue;

namespace {

using Phase = VelmoraNorvalisCalendarSyncPhase;

// An absent key and a value of the wrong JSON type both give nullopt, so callers cannot tell them
// apart. A T that is neither std::string nor bool lands in the integer branch; there 5 is
// accepted, while 5.0 is a float to the parser and is refused, not truncated.
template <class T>
std::optional<T> member(const support::JSON& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) {
        if (found->is_string()) return found->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (found->is_boolean()) return found->template get<bool>();
    } else {
        // Unsigned values above INT64_MAX are refused, because converting them would give a wrong,
        // negative number: 9223372036854775808 yields nullopt.
        if (found->is_number_integer() &&
            (found->is_number_unsigned() ? found->template get<std::uint64_t>() <= INT64_MAX : true)) {
            return found->template get<std::int64_t>();
        }
    }
    return std::nullopt;
}

// Six fields are mandatory, and one missing or mistyped among them drops the whole event. The
// millisecond and text forms of each time are copied side by side without being compared.
std::optional<calendar_contract::CalendarEvent> coreEvent(const support::JSON& object) {
    auto id = member<std::string>(object, "eventId");
    auto title = member<std::string>(object, "title");
    auto startAt = member<std::string>(object, "startAt");
    auto endAt = member<std::string>(object, "endAt");
    auto startMillis = member<std::int64_t>(object, "startAtMillis");
    auto endMillis = member<std::int64_t>(object, "endAtMillis");
    if (!id || !title || !startAt || !endAt || !startMillis || !endMillis) return std::nullopt;
    calendar_contract::CalendarEvent event;
    event.id = *id;
    event.summary = *title;
    event.startTimeMs = *startMillis;
    event.startTimeISO = *startAt;
    event.endTimeMs = *endMillis;
    event.endTimeISO = *endAt;
    event.joinURL = member<std::string>(object, "meetingUrl").value_or("");
    event.attendeesJSON = "[]";
    event.conferenceJSON = "{}";
    event.source = "velmora_norvalis";
    // An empty optional compares unequal to the literal, so an event without a source is labelled
    // google, as is one with an unfamiliar source.
    event.provider = member<std::string>(object, "source") == "outlook_calendar" ? "outlook" : "google";
    event.responseStatus = member<std::string>(object, "responseStatus");
    event.numAttendees = member<std::int64_t>(object, "numAttendees");
    event.isAllDay = member<bool>(object, "isAllDay");
    event.planningDetailStatus = calendar_contract::CalendarPlanningDetailStatus::complete;
    return event;
}

}  // namespace

std::string_view rawValue(VelmoraNorvalisCalendarSyncPhase phase) noexcept {
    switch (phase) {
        case Phase::idle: return "idle";
        case Phase::refreshing: return "refreshing";
        case Phase::ready: return "ready";
        case Phase::retainedLastGood: return "retained-last-good";
        case Phase::authUnavailable: return "auth-unavailable";
        case Phase::unavailable: return "unavailable";
    }
    // Reached just for a value outside the enumerators above, such as one made by a cast.
    return "unavailable";
}

VelmoraNorvalisCalendarSyncSnapshot VelmoraNorvalisCalendarSyncSnapshot::empty(VelmoraNorvalisCalendarSyncPhase phase) {
    VelmoraNorvalisCalendarSyncSnapshot snapshot;
    snapshot.status.phase = phase;
    return snapshot;
}

// Events that coreEvent rejects do not fail the snapshot; they are left out and counted. Five
// listed events with two unusable ones give eventCount 3 and skippedEventCount 2.
VelmoraNorvalisCalendarSyncSnapshot coreCalendarSnapshot(std::string_view answer) {
    const auto unavailable = VelmoraNorvalisCalendarSyncSnapshot::empty(Phase::unavailable);
    auto parsed = support::parseJSON(answer);
    if (!parsed || !parsed->is_object() || parsed->empty()) return unavailable;
    const auto phaseWord = member<std::string>(*parsed, "phase");
    if (!phaseWord) return unavailable;
    VelmoraNorvalisCalendarSyncSnapshot snapshot;
    auto& status = snapshot.status;
    // Words other than these three, "refreshing" and "retained-last-good" included, map to
    // unavailable. Retained data is reported through the separate stale flag further down.
    status.phase = *phaseWord == "ready"              ? Phase::ready
                   : *phaseWord == "auth-unavailable" ? Phase::authUnavailable
                   : *phaseWord == "idle"             ? Phase::idle
                                                      : Phase::unavailable;
    const auto refreshedAt = member<std::int64_t>(*parsed, "refreshedAtMs").value_or(0);
    std::size_t listed = 0;
    if (const auto events = parsed->find("events"); events != parsed->end() && events->is_array()) {
        const bool allObjects = std::all_of(events->begin(), events->end(),
                                            [](const support::JSON& element) { return element.is_object(); });
        // One element that is not an object discards the whole array. listed then stays 0, so the
        // skipped count is 0 as well.
        if (allObjects) {
            listed = events->size();
            for (const auto& element : *events) {
                if (auto event = coreEvent(element)) snapshot.events.push_back(std::move(*event));
            }
        }
    }
    status.refreshing = false;
    status.connected = status.phase == Phase::ready;
    status.eventCount = static_cast<std::int64_t>(snapshot.events.size());
    // The unsigned subtraction cannot wrap, since each listed element adds at most one event.
    status.skippedEventCount = static_cast<std::int64_t>(listed - snapshot.events.size());
    status.lastAttemptAtMs = refreshedAt;
    // The answer carries one timestamp. It counts as an attempt in any phase, but as a success in
    // the ready phase alone.
    status.lastSuccessfulSyncAtMs = status.phase == Phase::ready ? refreshedAt : 0;
    status.retainedLastGood = member<bool>(*parsed, "stale").value_or(false);
    status.scopeBound = member<std::string>(*parsed, "scopeFingerprint").has_value();
    return snapshot;
}

// An unset requester_ takes the same route as a failed request: a closed error is made in its
// place, and both end as the unavailable snapshot.
VelmoraNorvalisCalendarSyncSnapshot VelmoraNorvalisSharedCoreCalendarSync::requestSnapshot(std::string_view operation) {
    auto answer =
        requester_ ? requester_(operation)
                   : std::expected<std::string, account_contract::CoreBridgeError>(
                         std::unexpect, account_contract::CoreBridgeError{account_contract::CoreBridgeError::closed{}});
    if (!answer) return VelmoraNorvalisCalendarSyncSnapshot::empty(Phase::unavailable);
    return coreCalendarSnapshot(*answer);
}

runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> VelmoraNorvalisSharedCoreCalendarSync::syncOnActor() {
    // Clears the flag left by an earlier cancel; otherwise the loop below would be skipped.
    cancelled_ = false;
    auto refreshed = requestSnapshot("calendar_refresh");
    if (refreshed.status.phase == Phase::ready) co_return refreshed;
    int polls = 0;
    // Checked before each sleep, so a cancel that arrives during the sleep still lets one more
    // poll run.
    while (!cancelled_ && !runtime::isCancelled()) {
        co_await clock_->sleepFor(pollInterval);
        auto polled = requestSnapshot("calendar_snapshot");
        if (polled.status.phase == Phase::ready || polled.status.phase == Phase::authUnavailable) co_return polled;
        // With maximumPolls at 3 and no settled answer, a sync makes five requests: the refresh,
        // three polls and the final read after the loop.
        if (++polls >= maximumPolls) break;
    }
    // After a cancel or the last poll the caller still receives the current state, whatever its
    // phase.
    co_return requestSnapshot("calendar_snapshot");
}

runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> VelmoraNorvalisSharedCoreCalendarSync::sync() {
    co_return co_await isolated(&VelmoraNorvalisSharedCoreCalendarSync::syncOnActor);
}

runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> VelmoraNorvalisSharedCoreCalendarSync::snapshot() {
    // The view refers to a string literal, so it stays valid however long the call is suspended.
    co_return co_await isolated(&VelmoraNorvalisSharedCoreCalendarSync::requestSnapshot,
                                std::string_view("calendar_snapshot"));
}

runtime::Async<void> VelmoraNorvalisSharedCoreCalendarSync::cancel() {
    co_await isolated(&VelmoraNorvalisSharedCoreCalendarSync::cancelOnActor);
}

}  // namespace norvalis::app::settings
