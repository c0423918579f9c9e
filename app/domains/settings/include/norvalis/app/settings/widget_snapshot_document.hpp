#pragma once

// The widget snapshot, "widget-snapshot-v1.json": what another process shows
// of the feed (its state, upcoming events, recent notes, the last recording).
//
// Text form, byte for byte: compact UTF-8 JSON without a trailing newline,
// the members of every object in ascending key order, "/" written "\/".
//   {["generatedAt":"<yyyy-MM-ddTHH:mm:ss.SSSZ>",]"notes":[note...],
//    ["recentRecording":{"hostedNoteId","id","sourceMeetingId":text|null,
//    "status"},]"schemaVersion":1,"sessionEpoch":text,"state":word,
//    "upcoming":[{"endTime","id","startTime","title"}...]}
//   note = {["endTime",]"id","startTime","status","title"}
// An absent optional member is left out, except "sourceMeetingId", which is
// written null. Reading accepts the same form; a null "sourceMeetingId" or
// "endTime" reads as absent. The store enforces the session epoch's form and
// the size limit (1 to 1048576 bytes).
//
// `makeRows` turns calendar events into upcoming rows: stably sorted by
// start, only the first 100 considered (a skipped event still counts), an
// event skipped unless both times are at most 64 bytes and parse, the id the
// "upcoming" digest of the event id (the calendar's id never appears), the
// title normalized or the localized untitled text.
//
// `widgetNormalizedTitle`: control characters become spaces, runs of
// White_Space collapse to one space and the ends are trimmed, then the first
// 256 user-perceived characters (grapheme clusters) are kept; empty gives none.
//
// `parseISO8601Timestamp` accepts "yyyy-MM-ddTHH:mm:ss" with an optional
// fraction of 1 to 9 digits (kept to the millisecond), followed by "Z" or a
// numeric offset "+hhmm" / "+hh:mm"; anything else gives none.

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/app/calendar_contract/calendar_event.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::settings {

enum class VelmoraNorvalisWidgetSnapshotState { loading, ready, empty, needsSignIn, error };

}  // namespace norvalis::app::settings

namespace norvalis::app::support {

template <>
struct EnumWords<settings::VelmoraNorvalisWidgetSnapshotState> {
    using E = settings::VelmoraNorvalisWidgetSnapshotState;
    static constexpr std::string_view typeName = "VelmoraNorvalisWidgetSnapshotState";
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::loading, "loading"},
        {E::ready, "ready"},
        {E::empty, "empty"},
        {E::needsSignIn, "needs-sign-in"},
        {E::error, "error"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::settings {

struct VelmoraNorvalisWidgetUpcomingRow {
    std::string id;
    std::string title;
    std::string startTime;
    std::string endTime;
    friend bool operator==(const VelmoraNorvalisWidgetUpcomingRow&, const VelmoraNorvalisWidgetUpcomingRow&) = default;
};

struct VelmoraNorvalisWidgetNoteRow {
    std::string id;
    std::string title;
    std::string startTime;
    std::optional<std::string> endTime;
    std::string status;
    friend bool operator==(const VelmoraNorvalisWidgetNoteRow&, const VelmoraNorvalisWidgetNoteRow&) = default;
};

struct VelmoraNorvalisWidgetRecentRecording {
    std::string id;
    std::optional<std::string> sourceMeetingId;
    std::string hostedNoteId;
    std::string status;
    friend bool operator==(const VelmoraNorvalisWidgetRecentRecording&,
                           const VelmoraNorvalisWidgetRecentRecording&) = default;
};

struct VelmoraNorvalisWidgetSnapshotDocument {
    static constexpr std::size_t maximumUpcomingRows = 100;
    static constexpr std::size_t maximumNoteRows = 200;

    std::int64_t schemaVersion = 1;
    std::string sessionEpoch;
    std::optional<std::string> generatedAt;
    VelmoraNorvalisWidgetSnapshotState state = VelmoraNorvalisWidgetSnapshotState::loading;
    std::vector<VelmoraNorvalisWidgetUpcomingRow> upcoming;
    std::vector<VelmoraNorvalisWidgetNoteRow> notes;
    std::optional<VelmoraNorvalisWidgetRecentRecording> recentRecording;

    static std::vector<VelmoraNorvalisWidgetUpcomingRow> makeRows(
        const std::vector<calendar_contract::CalendarEvent>& events);

    // The text form; none when a text is not valid UTF-8.
    std::optional<std::string> encoded() const;
    static support::Decoded<VelmoraNorvalisWidgetSnapshotDocument> decode(std::string_view bytes);

    friend bool operator==(const VelmoraNorvalisWidgetSnapshotDocument&,
                           const VelmoraNorvalisWidgetSnapshotDocument&) = default;
};

std::optional<std::string> widgetNormalizedTitle(const std::optional<std::string>& text);

using WidgetTimestamp = std::chrono::sys_time<std::chrono::milliseconds>;

std::optional<WidgetTimestamp> parseISO8601Timestamp(std::string_view text);
// The fractional form in UTC: "2026-05-04T09:30:15.250Z".
std::string formatISO8601FractionalTimestamp(WidgetTimestamp time);

}  // namespace norvalis::app::settings
