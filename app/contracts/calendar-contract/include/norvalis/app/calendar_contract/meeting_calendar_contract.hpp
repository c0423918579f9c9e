#pragma once

// Canonical conference links, and the pairing of hosted and device
// occurrences of one meeting.
//
// normalizedConferenceURL accepts only an https join link of a supported
// meeting service (the hosts of norvalis::support::kConferenceServiceHosts) and returns
// its canonical text: scheme and host lower-cased, an explicit port 443
// dropped, the percent-encoded path as given, query items sorted in byte order
// (Google Meet's "authuser" and "hs" removed; a present but empty query kept as
// "?"), a present fragment kept (also an empty one, as "#"). Anything else,
// including a link with surrounding white space, a byte of 0x80 or above, a
// control character (a byte below 0x20, or 0x7F) raw or percent-escaped, a
// lone "%", a backslash, user information, another port or an empty one, an
// encoded "/", "\" or ".", a dot segment, a repeated single-use query key or a
// "%" in a query key, gives nothing. Passcodes ("pwd") stay in the canonical
// link: it is a secret of the meeting and never goes to a log. The canonical
// form is for comparison and as the validity test; firstConferenceURL returns
// the first candidate that has one, as it was given.
//
// match pairs hosted occurrences with device occurrences of the same meeting
// (same provider identifiers, or same canonical link, starts within 1000 ms)
// and lists the device occurrences without a hosted counterpart. A call
// outside its bounds (owner fingerprint of 64 lower-case hexadecimal digits,
// window [start, end) with 0 <= start < end <= 2^53 - 1 and at most ten days,
// maxEvents 1 to 250, at most 4096 hosted and 1024 device occurrences) answers
// an empty list; invalid occurrences are left out. A pairing is made only when
// it is the unique strongest in both its row and its column, so a tie pairs
// nothing. Rows come sorted by start, then by key (hosted reference, else
// local reference) in byte order; at most maxEvents device-only rows, the
// earliest ones. All functions are pure and may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::calendar_contract {

enum class MeetingCalendarSourceKind { hosted, device };

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::MeetingCalendarSourceKind> {
    using E = calendar_contract::MeetingCalendarSourceKind;
    static constexpr std::string_view typeName = "MeetingCalendarSourceKind";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::hosted, "hosted"},
        {E::device, "device"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

// Ordered by raw value: a stronger match has a greater one.
enum class MeetingCalendarMatchStrength : std::uint8_t { none = 0, conference = 1, identifier = 2 };

struct MeetingCalendarSource {
    std::string calendarId;
    std::string sourceInstanceId;
    std::string ownerFingerprint;
    MeetingCalendarSourceKind kind = MeetingCalendarSourceKind::hosted;
    bool authorized = false;
    bool selected = false;
    friend bool operator==(const MeetingCalendarSource&, const MeetingCalendarSource&) = default;
};

struct MeetingCalendarOccurrence {
    std::string referenceId;
    std::string calendarId;
    std::string sourceInstanceId;
    std::string provider;
    std::string providerEventId;
    std::optional<std::string> providerOccurrenceId;
    std::optional<std::string> recurringEventId;
    std::int64_t startTimeMillis = 0;
    std::optional<std::int64_t> endTimeMillis;
    std::optional<std::string> conferenceUrl;
    bool allDay = false;
    bool cancelled = false;
    bool declined = false;
    int detailScore = 0;
    friend bool operator==(const MeetingCalendarOccurrence&, const MeetingCalendarOccurrence&) = default;
};

struct MeetingCalendarPolicy {
    static constexpr int minimumMaxEvents = 1;
    static constexpr int maximumMaxEvents = 250;

    std::string ownerFingerprint;
    std::int64_t windowStartMillis = 0;
    std::int64_t windowEndMillis = 0;
    bool includeAllDay = false;
    int maxEvents = 0;
    friend bool operator==(const MeetingCalendarPolicy&, const MeetingCalendarPolicy&) = default;
};

struct MeetingCalendarMatch {
    std::optional<std::string> hostedReferenceId;
    std::optional<std::string> localReferenceId;
    std::int64_t startTimeMillis = 0;
    friend bool operator==(const MeetingCalendarMatch&, const MeetingCalendarMatch&) = default;
};

namespace meeting_calendar_contract {

std::optional<std::string> normalizedConferenceURL(const std::optional<std::string>& text);
std::optional<std::string> firstConferenceURL(const std::vector<std::string>& candidates);

MeetingCalendarMatchStrength matchStrength(const MeetingCalendarOccurrence& hosted,
                                           const MeetingCalendarOccurrence& device);

std::vector<MeetingCalendarMatch> match(const std::vector<MeetingCalendarOccurrence>& hosted,
                                        const std::vector<MeetingCalendarOccurrence>& device,
                                        const std::vector<MeetingCalendarSource>& sources,
                                        const MeetingCalendarPolicy& policy);

}  // namespace meeting_calendar_contract

}  // namespace norvalis::app::calendar_contract
