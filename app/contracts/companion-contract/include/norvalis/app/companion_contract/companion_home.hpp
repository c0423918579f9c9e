#pragma once

// The result of "home.getSnapshot": what a companion client shows on its
// home view for one account scope, namely the calendar events and a list of
// meeting notes (from "meetings" or "private-notes", as the client asks). The
// control transport's support code builds it from the core's home cache; the
// core's owner checks it before it is sent.
//
// Reading: an object; unknown keys ignored; a required key missing, null or
// of another JSON type fails the whole snapshot, list elements included; an
// optional key missing or null is absent, a present one must read; a word must
// be exactly one of its own list (a note status "complete" fails: hosted note
// states are mapped onto the seven words before the document is built; a
// device platform is "ios" or "android", never a desktop word); the
// millisecond times and the share count are integer tokens from 0 to
// 2^64 - 1. The time texts are carried as the producer formats them.
//
// Writing: every required key, an optional one only with a value, never null;
// lists keep their order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class CompanionCalendarResponseStatus { accepted, tentative, declined, unknown };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionCalendarResponseStatus> {
    using E = companion_contract::CompanionCalendarResponseStatus;
    static constexpr std::string_view typeName = "CompanionCalendarResponseStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::accepted, "accepted"},
        {E::tentative, "tentative"},
        {E::declined, "declined"},
        {E::unknown, "unknown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionMeetingNoteStatus { ready, joining, waiting, recording, uploading, processing, failed };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionMeetingNoteStatus> {
    using E = companion_contract::CompanionMeetingNoteStatus;
    static constexpr std::string_view typeName = "CompanionMeetingNoteStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 7> words{{
        {E::ready, "ready"},
        {E::joining, "joining"},
        {E::waiting, "waiting"},
        {E::recording, "recording"},
        {E::uploading, "uploading"},
        {E::processing, "processing"},
        {E::failed, "failed"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionDevicePlatform { ios, android };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionDevicePlatform> {
    using E = companion_contract::CompanionDevicePlatform;
    static constexpr std::string_view typeName = "CompanionDevicePlatform";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::ios, "ios"},
        {E::android, "android"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionNotesSource { meetings, privateNotes };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionNotesSource> {
    using E = companion_contract::CompanionNotesSource;
    static constexpr std::string_view typeName = "CompanionNotesSource";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::meetings, "meetings"},
        {E::privateNotes, "private-notes"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

struct CompanionCalendarEvent {
    std::string id;
    std::string title;
    std::uint64_t startAtMillis = 0;
    std::uint64_t endAtMillis = 0;
    std::optional<std::string> meetingUrl;
    CompanionCalendarResponseStatus responseStatus = CompanionCalendarResponseStatus::unknown;
    friend bool operator==(const CompanionCalendarEvent&, const CompanionCalendarEvent&) = default;
};

struct CompanionCalendarSnapshot {
    std::string fetchedAt;
    std::string generatedAt;
    bool truncated = false;
    bool stale = false;
    std::vector<CompanionCalendarEvent> events;  // may be empty
    friend bool operator==(const CompanionCalendarSnapshot&, const CompanionCalendarSnapshot&) = default;
};

struct CompanionMeetingNote {
    std::string id;
    std::string title;
    std::string startedAt;
    std::optional<std::string> endedAt;
    CompanionMeetingNoteStatus status = CompanionMeetingNoteStatus::ready;
    bool isEmpty = false;
    std::uint64_t numShareRecipients = 0;
    std::optional<std::string> summaryPageId;
    std::optional<std::string> recordSource;
    std::optional<CompanionDevicePlatform> devicePlatform;
    friend bool operator==(const CompanionMeetingNote&, const CompanionMeetingNote&) = default;
};

struct CompanionNotesSnapshot {
    std::optional<CompanionNotesSource> source;
    std::string fetchedAt;
    std::vector<CompanionMeetingNote> items;  // may be empty
    friend bool operator==(const CompanionNotesSnapshot&, const CompanionNotesSnapshot&) = default;
};

struct CompanionHomeSnapshot {
    std::string accountScopeFingerprint;
    std::optional<CompanionCalendarSnapshot> calendar;
    std::optional<CompanionNotesSnapshot> notes;
    friend bool operator==(const CompanionHomeSnapshot&, const CompanionHomeSnapshot&) = default;
};

support::Decoded<CompanionCalendarEvent> decodeJSON(std::type_identity<CompanionCalendarEvent>,
                                                    const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionCalendarEvent& value);
support::Decoded<CompanionCalendarSnapshot> decodeJSON(std::type_identity<CompanionCalendarSnapshot>,
                                                       const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionCalendarSnapshot& value);
support::Decoded<CompanionMeetingNote> decodeJSON(std::type_identity<CompanionMeetingNote>, const support::JSON& value,
                                                  const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionMeetingNote& value);
support::Decoded<CompanionNotesSnapshot> decodeJSON(std::type_identity<CompanionNotesSnapshot>,
                                                    const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionNotesSnapshot& value);
support::Decoded<CompanionHomeSnapshot> decodeJSON(std::type_identity<CompanionHomeSnapshot>,
                                                   const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionHomeSnapshot& value);

}  // namespace norvalis::app::companion_contract
