/*
 * Plans reminders from calendar events by way of a planner that sees observations, not the events
 * themselves. `planUpcomingAutoRecordNotifications` checks the times, sorts and limits the events,
 * turns each usable one into an observation with a digest as its reference, and groups the
 * observations by source. The planner answers with selections that name references, and the map
 * from reference to event leads back to the data from which `fromSelection` builds a notification.
 * Reference IDs must therefore be computed once and used unchanged on both sides. Every way out
 * reports exactly one diagnostics record to the sink, if there is one.
 */
#include "norvalis/app/overlay_presenting/upcoming_reminder_planning.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <set>
#include <utility>

#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/app/calendar_contract/calendar_planning_rules.hpp"
#include "norvalis/app/settings/widget_snapshot_document.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::app::overlay_presenting {

namespace {

// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t kLongestPlanningText = 512;
// One below the largest 64-bit value, so that value itself is refused as a current time.
constexpr std::int64_t kLatestPlanningNowMs = std::numeric_limits<std::int64_t>::max() - 1;
constexpr std::string_view kConnectorSourcePrefix = "connector-headless-";
constexpr std::string_view kDeviceSourceID = "eventkit-headless";
// The two domain texts keep the digests apart: the same event text hashed as a reference and as an
// occurrence gives different IDs. Changing either text changes every ID made with it.
constexpr std::string_view kReferenceDomain = "calendar-headless-reference:";
constexpr std::string_view kOccurrenceDomain = "calendar-headless-occurrence:";

std::string_view planningTrimmed(std::string_view text) { return norvalis::support::trim_unicode_white_space(text); }

// Lowers ASCII letters only and leaves other bytes as they are, so the result does not depend on
// the locale. That is enough for the fixed English words it is compared with.
std::string planningLowercased(std::string_view text) {
    std::string out(planningTrimmed(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string joinedWords(std::string_view text) {
    std::string out;
    for (std::string_view word : norvalis::support::split_at_unicode_white_space(text)) {
        // Empty pieces come from leading, trailing or repeated white space; skipping them leaves
        // single spaces between words and none at the ends.
        if (word.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
    return out;
}

// The title the planner is given: the summary's words joined by single
// spaces, without the control and format characters a calendar title may
// carry (the joiner inside a compound emoji, a direction mark), cut on a code
// point to the longest text the planner takes. The planner refuses a title
// with either kind of character, and a refused title would cost the meeting
// its reminder; the reminder itself shows the event's own title.
struct PlanningTitle {
    std::string text;
    // Also true when the title was only cut for length, with no character removed.
    bool cleaned = false;
};

PlanningTitle planningTitle(std::string_view summary) {
    PlanningTitle title{joinedWords(summary), false};
    // Most of the work is skipped for an ordinary title; joining its words does not count as
    // cleaning.
    if (title.text.size() <= kLongestPlanningText &&
        !norvalis::support::contains_control_or_format_character(title.text)) {
        return title;
    }
    // Removing a character can leave two spaces side by side, and a cut can
    // end on a space: the words are joined again after each.
    title.text = joinedWords(norvalis::support::without_control_or_format_characters(title.text));
    // Cutting on a code point boundary keeps the UTF-8 valid. Joining again can only shorten the
    // text, so the limit still holds.
    title.text = joinedWords(norvalis::support::prefix_at_code_point_boundary(title.text, kLongestPlanningText));
    title.cleaned = true;
    return title;
}

// Both fields must match; an event with no provider is therefore treated as a connector event.
bool isDeviceEvent(const calendar_contract::CalendarEvent& event) {
    return event.source == "eventkit" && event.provider == "apple";
}

// An unknown event type returns nothing, and `observationOf` then leaves the event out of
// planning. A missing type counts as a meeting.
std::optional<calendar_contract::CalendarPlanningEventKind> planningEventKind(
    const calendar_contract::CalendarEvent& event) {
    using Kind = calendar_contract::CalendarPlanningEventKind;
    // Checked before the type, so an all-day birthday is reported as all-day. A start text without
    // a "T" has no time of day and is treated as all-day even when the flag is unset.
    if (event.isAllDay == true || event.startTimeISO.find('T') == std::string::npos) return Kind::allDay;
    const std::string type = event.eventType ? planningLowercased(*event.eventType) : std::string();
    if (type.empty() || type == "default" || type == "meeting") return Kind::meeting;
    if (type == "birthday") return Kind::birthday;
    if (type == "focustime" || type == "focus_time") return Kind::focusTime;
    if (type == "outofoffice" || type == "out_of_office") return Kind::outOfOffice;
    if (type == "workinglocation" || type == "working_location") return Kind::workingLocation;
    return std::nullopt;
}

std::optional<calendar_contract::CalendarPlanningResponseStatus> planningResponseStatus(
    const calendar_contract::CalendarEvent& event) {
    using Status = calendar_contract::CalendarPlanningResponseStatus;
    const std::string response = event.responseStatus ? planningLowercased(*event.responseStatus) : std::string();
    // The declined flag wins over the response text, so a flagged event stays declined even if the
    // text says "accepted".
    if (event.isDeclined == true || response == "declined") return Status::declined;
    // "approved" is grouped with a missing answer, not with "accepted".
    if (response.empty() || response == "approved") return Status::unknown;
    if (response == "accepted") return Status::accepted;
    if (response == "tentative") return Status::tentative;
    if (response == "needsaction" || response == "needs_action") return Status::needsAction;
    return std::nullopt;
}

std::optional<calendar_contract::CalendarPlanningEventStatus> planningEventStatus(
    const calendar_contract::CalendarEvent& event) {
    using Status = calendar_contract::CalendarPlanningEventStatus;
    const std::string status = event.status ? planningLowercased(*event.status) : std::string();
    // Either sign of cancellation is enough, and both spellings are read. The flag wins over a
    // status of "confirmed".
    if (event.isCancelled == true || status == "cancelled" || status == "canceled") return Status::cancelled;
    if (status.empty() || status == "confirmed") return Status::confirmed;
    if (status == "tentative") return Status::tentative;
    return std::nullopt;
}

std::int64_t saturatedMilliseconds(std::uint64_t seconds) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Tests before multiplying, because the product could exceed the signed range.
    // 9223372036854775 seconds still convert exactly; one more gives the largest value instead.
    if (seconds > largest / 1000) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(seconds * 1000);
}

CalendarReminderPlanningDiagnostics diagnosticsOf(CalendarReminderPlanningDiagnostics::Outcome outcome,
                                                  std::int64_t observationCount = 0) {
    // Counts not set here keep their defaults, so an early failure reports just its outcome.
    CalendarReminderPlanningDiagnostics diagnostics;
    diagnostics.outcome = outcome;
    diagnostics.observationCount = observationCount;
    return diagnostics;
}

// The event's observation; `titleCleaned` tells whether its title lost
// characters on the way.
std::optional<calendar_contract::CalendarPlanningObservation> observationOf(
    const calendar_contract::CalendarEvent& event, bool& titleCleaned) {
    // Trimmed for planning only; the event in the reference map keeps its ID as it came.
    const std::string_view id = planningTrimmed(event.id);
    if (id.empty() || id.size() > kLongestPlanningText) return std::nullopt;
    if (event.startTimeMs <= 0) return std::nullopt;
    // An end equal to the start is refused as well, while a missing end is accepted.
    if (event.endTimeMs && *event.endTimeMs <= event.startTimeMs) return std::nullopt;
    PlanningTitle title = planningTitle(event.summary);
    // Set before the later checks, so it may be true although no observation is returned. The
    // planning loop reads it only after an observation came back.
    titleCleaned = title.cleaned;
    // A title of nothing but such characters is no title to plan with.
    if (title.cleaned && title.text.empty()) return std::nullopt;
    assert(title.text.size() <= kLongestPlanningText &&
           !norvalis::support::contains_control_or_format_character(title.text));
    const std::string_view occurrenceKey = event.occurrenceKey ? planningTrimmed(*event.occurrenceKey) : "";
    const std::string_view recurring = event.recurringEventID ? planningTrimmed(*event.recurringEventID) : "";
    if (occurrenceKey.size() > kLongestPlanningText || recurring.size() > kLongestPlanningText) return std::nullopt;
    const auto kind = planningEventKind(event);
    const auto response = planningResponseStatus(event);
    const auto status = planningEventStatus(event);
    // One unrecognised word in type, response or status drops the whole event instead of being
    // sent on as a guess.
    if (!kind || !response || !status) return std::nullopt;

    const bool device = isDeviceEvent(event);
    std::string base(id);
    // For the ID "e1", no occurrence key and a start of 1000 this gives "e1::1000". The start time
    // separates occurrences that share an ID.
    base.append(":").append(occurrenceKey).append(":").append(std::to_string(event.startTimeMs));

    calendar_contract::CalendarPlanningObservation observation;
    // The extra "eventkit:" keeps a device event from sharing a reference with a connector event
    // that has the same ID, key and start.
    observation.referenceID = account_contract::credential_token_digest::hexDigest(std::string(kReferenceDomain) +
                                                                                   (device ? "eventkit:" : "") + base);
    // A device event with an occurrence key passes it on as it is; all others get a digest of the
    // same base text under the occurrence domain.
    observation.providerOccurrenceID =
        device && !occurrenceKey.empty()
            ? std::string(occurrenceKey)
            : account_contract::credential_token_digest::hexDigest(std::string(kOccurrenceDomain) + base);
    observation.providerEventID = std::string(id);
    if (!recurring.empty()) observation.recurringEventID = std::string(recurring);
    observation.title = std::move(title.text);
    observation.startTimeMs = event.startTimeMs;
    observation.endTimeMs = event.endTimeMs;
    observation.joinURLs = calendar_contract::calendar_planning_observation_links::joinURLs(event);
    observation.hasOtherAttendee = calendar_contract::calendar_planning_observation_links::eventHasOtherAttendee(event);
    observation.responseStatus = *response;
    observation.eventStatus = *status;
    observation.eventKind = *kind;
    // An event that says nothing about its details is taken to be complete.
    observation.detailStatus =
        event.planningDetailStatus.value_or(calendar_contract::CalendarPlanningDetailStatus::complete);
    return observation;
}

}  // namespace

std::optional<calendar_contract::CalendarPlanningObservation> reminderPlanningObservation(
    const calendar_contract::CalendarEvent& event) {
    bool titleCleaned = false;
    return observationOf(event, titleCleaned);
}

// Identifies the reminder itself and is separate from the planner's references. A key of "k1" and
// a start of 1000 are hashed as "k1:1000"; a key that is missing or only white space falls back to
// the event ID. A moved meeting gets a new ID because the start is part of the text.
std::string reminderOccurrenceID(const calendar_contract::CalendarEvent& event) {
    const std::string_view occurrenceKey = event.occurrenceKey ? planningTrimmed(*event.occurrenceKey) : "";
    std::string value(occurrenceKey.empty() ? std::string_view(event.id) : occurrenceKey);
    value.append(":").append(std::to_string(event.startTimeMs));
    return account_contract::credential_token_digest::prefixedDigest("occurrence", value);
}

std::optional<std::string> reminderLaunchURL(
    const calendar_contract::CalendarPlanningSelection& selection,
    const std::map<std::string, calendar_contract::CalendarEvent>& eventsByReference) {
    std::vector<std::string> links;
    // Gathers links from every member of the selection, not just the primary event, so a link
    // carried by a second copy of the meeting can be used. Members without a known event are
    // skipped.
    for (const auto& member : selection.memberReferenceIDs) {
        const auto found = eventsByReference.find(member);
        if (found == eventsByReference.end()) continue;
        for (auto& link : calendar_contract::calendar_planning_observation_links::joinURLs(found->second))
            links.push_back(std::move(link));
    }
    std::optional<std::string> chosen;
    if (!selection.joinURLDigest) {
        const std::set<std::string> distinct(links.begin(), links.end());
        // Without a digest a link is taken only if it is the sole distinct one. The same link in
        // two members still counts as one; two different links give none.
        if (distinct.size() == 1) chosen = *distinct.begin();
    } else {
        for (const auto& link : links) {
            // The selection names its link by digest, so each candidate is hashed and the first
            // match is taken. With no match the reminder has no link.
            if (calendar_contract::calendar_planning_rules::joinURLDigest(link) == *selection.joinURLDigest) {
                chosen = link;
                break;
            }
        }
    }
    // The chosen link is checked once more before it becomes something the reminder can open;
    // failing that costs the link, not the reminder.
    if (chosen && !calendar_contract::calendar_planning_observation_links::isAcceptableJoinURL(chosen))
        return std::nullopt;
    return chosen;
}

std::optional<UpcomingAutoRecordNotification> UpcomingAutoRecordNotification::fromSelection(
    const calendar_contract::CalendarPlanningSelection& selection,
    const std::map<std::string, calendar_contract::CalendarEvent>& eventsByReference,
    const std::optional<std::string>& automationTimingJSON) {
    const auto found = eventsByReference.find(selection.primaryReferenceID);
    if (found == eventsByReference.end()) return std::nullopt;
    const calendar_contract::CalendarEvent& event = found->second;
    // The row maker supplies the display title and times for this single event. If it returns no
    // row there is no notification.
    const auto rows = settings::VelmoraNorvalisWidgetSnapshotDocument::makeRows({event});
    if (rows.empty()) return std::nullopt;
    UpcomingAutoRecordNotification notification;
    notification.occurrenceID = reminderOccurrenceID(event);
    notification.meetingID = event.id;
    // Comes from the event's row, not from the cleaned title sent to the planner.
    notification.title = rows.front().title;
    notification.startTime = rows.front().startTime;
    notification.endTime = rows.front().endTime;
    notification.launchURL = reminderLaunchURL(selection, eventsByReference);
    // Device events are left without a calendar occurrence reference; the others get one from
    // their ID and original start text.
    if (!isDeviceEvent(event)) {
        notification.calendarOccurrence =
            capture_state::NorvalisCalendarOccurrenceReference::make(event.id, event.startTimeISO);
    }
    notification.automationTimingJSON = automationTimingJSON;
    return notification;
}

std::vector<UpcomingAutoRecordNotification> planUpcomingAutoRecordNotifications(
    const std::vector<calendar_contract::CalendarEvent>& events, UpcomingReminderDate now,
    calendar_contract::CalendarReminderPlanningRuntime* runtime, const CalendarReminderAutomationPolicy& policy,
    std::optional<std::int64_t> observedAtMs, const CalendarReminderPlanningDiagnosticsSink& diagnostics) {
    using Outcome = CalendarReminderPlanningDiagnostics::Outcome;
    // The sink is optional, and an empty one must not be called.
    const auto report = [&](const CalendarReminderPlanningDiagnostics& record) {
        if (diagnostics) diagnostics(record);
    };

    const auto nowMs = epochMilliseconds(now);
    if (!nowMs || *nowMs > kLatestPlanningNowMs) {
        report(diagnosticsOf(Outcome::invalidInput));
        return {};
    }
    if (!runtime) {
        report(diagnosticsOf(Outcome::plannerUnavailable));
        return {};
    }
    const std::int64_t observedAt = observedAtMs.value_or(*nowMs);
    // The observation time must be positive and not later than now. The last test makes sure that
    // adding the freshness span below cannot overflow.
    if (observedAt <= 0 || observedAt > *nowMs ||
        observedAt > std::numeric_limits<std::int64_t>::max() - upcomingReminderFreshnessSpanMs) {
        report(diagnosticsOf(Outcome::invalidInput));
        return {};
    }

    std::vector<const calendar_contract::CalendarEvent*> considered;
    considered.reserve(events.size());
    for (const auto& event : events) considered.push_back(&event);
    // Sorts pointers so the events are neither copied nor moved. Equal starts are ordered by ID,
    // and events equal in both keep their input order, which decides which duplicate counts as the
    // later one.
    std::ranges::stable_sort(considered,
                             [](const calendar_contract::CalendarEvent* a, const calendar_contract::CalendarEvent* b) {
                                 if (a->startTimeMs != b->startTimeMs) return a->startTimeMs < b->startTimeMs;
                                 return a->id < b->id;
                             });
    // Comes after the sort so that the earliest events are kept. Unusable events have not been
    // dropped yet and use up places too.
    if (considered.size() > upcomingReminderEventLimit) considered.resize(upcomingReminderEventLimit);

    std::map<std::string, calendar_contract::CalendarEvent> eventsByReference;
    std::map<std::string, std::vector<calendar_contract::CalendarPlanningObservation>> providerLists;
    std::vector<calendar_contract::CalendarPlanningObservation> deviceList;
    std::int64_t cleanedTitles = 0;
    for (const calendar_contract::CalendarEvent* event : considered) {
        bool titleCleaned = false;
        auto observation = observationOf(*event, titleCleaned);
        if (!observation) continue;
        // Counted before duplicates are set aside, so this can exceed the number of observations
        // sent.
        if (titleCleaned) ++cleanedTitles;
        // Uses the reference as key before the observation is moved into a list below; reading it
        // after the move would not be reliable.
        auto [slot, inserted] = eventsByReference.try_emplace(observation->referenceID, *event);
        if (!inserted) {
            // The later event stands for the reference; its observation is not sent twice.
            slot->second = *event;
            continue;
        }
        if (isDeviceEvent(*event)) {
            deviceList.push_back(std::move(*observation));
        } else {
            // Events without a provider are grouped under "google". The map keeps providers in
            // sorted order, so the sources are sent in a stable order.
            providerLists[event->provider.value_or("google")].push_back(std::move(*observation));
        }
    }
    // The index operator creates an empty entry, so the planner still receives one source with no
    // observations instead of a request without sources.
    if (providerLists.empty() && deviceList.empty()) providerLists["google"];

    const auto sourceOf = [&](std::string id, calendar_contract::CalendarPlanningSourceKind kind, std::string provider,
                              std::vector<calendar_contract::CalendarPlanningObservation> observations) {
        // All sources share one observation time and expire together after the freshness span. The
        // unsigned cast is exact because the time was checked to be positive.
        return calendar_contract::CalendarPlanningSourceSnapshot{std::move(id),
                                                                 kind,
                                                                 std::move(provider),
                                                                 static_cast<std::uint64_t>(observedAt),
                                                                 observedAt,
                                                                 observedAt + upcomingReminderFreshnessSpanMs,
                                                                 true,
                                                                 std::move(observations)};
    };
    calendar_contract::CalendarReminderPlanningRequest request;
    for (auto& [provider, observations] : providerLists) {
        request.sources.push_back(sourceOf(std::string(kConnectorSourcePrefix) + provider,
                                           calendar_contract::CalendarPlanningSourceKind::velmoraConnector, provider,
                                           std::move(observations)));
    }
    if (!deviceList.empty()) {
        request.sources.push_back(sourceOf(std::string(kDeviceSourceID),
                                           calendar_contract::CalendarPlanningSourceKind::localCalendar, "apple",
                                           std::move(deviceList)));
    }
    // The same timing document is used for the planner's lead and grace here and is copied into
    // each notification, whose window is later computed from it.
    const AutomationTimingV1 timing = upcomingReminderAutomationTiming(policy.automationTimingJSON);
    request.nowMs = *nowMs;
    // Saturates, so an extreme lead or grace becomes the longest possible span instead of wrapping
    // around to a negative one.
    request.leadTimeMs = saturatedMilliseconds(timing.calendar_reminder_lead);
    request.lateGraceMs = saturatedMilliseconds(timing.calendar_reminder_late);
    request.backgroundEnabled = true;
    request.calendarSyncEnabled = true;
    request.localSetupComplete = policy.localSetupComplete;
    request.hostedAutomationAllowed = policy.hostedAutomationAllowed;
    request.autoRecordPopupsAllowed = policy.autoRecordPopupsAllowed;

    // Counts distinct references: three usable events of which two share a reference give 2.
    const auto observationCount = static_cast<std::int64_t>(eventsByReference.size());
    const auto result = runtime->reminderPlanWithAuthority(request);
    // A planner failure gives an empty list, like a plan with nothing to show; only the
    // diagnostics outcome tells them apart.
    if (!result) {
        auto record = diagnosticsOf(Outcome::plannerFailed, observationCount);
        record.cleanedTitleCount = cleanedTitles;
        report(record);
        return {};
    }
    std::vector<UpcomingAutoRecordNotification> notifications;
    for (const auto& selection : result->scheduled) {
        // A selection whose primary event is unknown or has no row is skipped, so the candidate
        // count can be lower than the number of scheduled selections.
        if (auto notification = UpcomingAutoRecordNotification::fromSelection(selection, eventsByReference,
                                                                              policy.automationTimingJSON)) {
            notifications.push_back(std::move(*notification));
        }
    }
    CalendarReminderPlanningDiagnostics record = diagnosticsOf(Outcome::planned, observationCount);
    record.candidateCount = static_cast<std::int64_t>(notifications.size());
    record.joinCandidateCount = std::ranges::count_if(
        notifications, [](const UpcomingAutoRecordNotification& n) { return n.launchURL.has_value(); });
    record.blockedReasons = result->blockedReasons;
    record.cleanedTitleCount = cleanedTitles;
    report(record);
    return notifications;
}

}  // namespace norvalis::app::overlay_presenting
