#pragma once

// The answer to "home.getSnapshot": the account's calendar events and meeting
// notes as the application has them. Read and checked here; there is no
// writer (an accepted snapshot is passed on as the application wrote it).
//
// Reading (every record): a JSON object (an array is refused) with only its
// listed keys and every required key; an optional key may be absent or null;
// integers are JSON integers without fraction or exponent and not negative;
// enumeration words are exact. "…Millis" values are only compared with each
// other; "…At" texts are not interpreted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_document.hpp"
#include "norvalis/domain/companion_params.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_session {

inline constexpr std::size_t kMaxHomeCalendarEvents = 100;
inline constexpr std::size_t kMaxHomeNotes = 20;
inline constexpr std::size_t kMaxCalendarEventIdBytes = 4096;

enum class CompanionCalendarResponseStatus : std::uint8_t { Accepted, Tentative, Declined, Unknown };
enum class CompanionMeetingNoteStatus : std::uint8_t {
    Ready,
    Joining,
    Waiting,
    Recording,
    Uploading,
    Processing,
    Failed,
};
enum class CompanionDevicePlatform : std::uint8_t { Ios, Android };

std::string_view word(CompanionCalendarResponseStatus value) noexcept;
std::string_view word(CompanionMeetingNoteStatus value) noexcept;
std::string_view word(CompanionDevicePlatform value) noexcept;

struct CompanionCalendarEvent {
    std::string id;  // 1 to 4096 bytes in an acceptable snapshot
    std::string title;
    std::uint64_t start_at_millis = 0;
    std::uint64_t end_at_millis = 0;         // not before the start
    std::optional<std::string> meeting_url;  // begins with "https://"
    CompanionCalendarResponseStatus response_status = CompanionCalendarResponseStatus::Unknown;
    friend bool operator==(const CompanionCalendarEvent&, const CompanionCalendarEvent&) = default;
};

struct CompanionCalendarSnapshot {
    std::string fetched_at;
    std::string generated_at;
    bool truncated = false;
    bool stale = false;
    std::vector<CompanionCalendarEvent> events;  // at most 100
    friend bool operator==(const CompanionCalendarSnapshot&, const CompanionCalendarSnapshot&) = default;
};

struct CompanionMeetingNote {
    std::string id;
    std::string title;
    std::string started_at;
    std::optional<std::string> ended_at;
    CompanionMeetingNoteStatus status = CompanionMeetingNoteStatus::Ready;
    bool is_empty = false;
    std::uint64_t num_share_recipients = 0;
    std::optional<std::string> summary_page_id;
    std::optional<std::string> record_source;
    std::optional<CompanionDevicePlatform> device_platform;
    friend bool operator==(const CompanionMeetingNote&, const CompanionMeetingNote&) = default;
};

struct CompanionNotesSnapshot {
    std::optional<CompanionNotesSource> source;
    std::string fetched_at;
    std::vector<CompanionMeetingNote> items;  // at most 20
    friend bool operator==(const CompanionNotesSnapshot&, const CompanionNotesSnapshot&) = default;
};

struct CompanionHomeSnapshot {
    std::string account_scope_fingerprint;  // 64 lowercase hex digits
    std::optional<CompanionCalendarSnapshot> calendar;
    std::optional<CompanionNotesSnapshot> notes;
    friend bool operator==(const CompanionHomeSnapshot&, const CompanionHomeSnapshot&) = default;
};

const support::Decoder<CompanionCalendarResponseStatus>& json_decoder(
    std::type_identity<CompanionCalendarResponseStatus>);
const support::Decoder<CompanionMeetingNoteStatus>& json_decoder(std::type_identity<CompanionMeetingNoteStatus>);
const support::Decoder<CompanionDevicePlatform>& json_decoder(std::type_identity<CompanionDevicePlatform>);
const support::Decoder<CompanionCalendarEvent>& json_decoder(std::type_identity<CompanionCalendarEvent>);
const support::Decoder<CompanionCalendarSnapshot>& json_decoder(std::type_identity<CompanionCalendarSnapshot>);
const support::Decoder<CompanionMeetingNote>& json_decoder(std::type_identity<CompanionMeetingNote>);
const support::Decoder<CompanionNotesSnapshot>& json_decoder(std::type_identity<CompanionNotesSnapshot>);
const support::Decoder<CompanionHomeSnapshot>& json_decoder(std::type_identity<CompanionHomeSnapshot>);

// Whether the application's "result" answers a "home.getSnapshot" request:
// it reads as a CompanionHomeSnapshot; its fingerprint is 64 lowercase hex
// digits; a calendar part has at most 100 events, each with an id of 1 to
// 4096 bytes, an end not before its start and a "meetingUrl", when present,
// beginning with the exact bytes "https://"; a notes part has at most 20
// items. Nothing else is checked.
bool home_snapshot_acceptable(const nlohmann::json& result);

}  // namespace norvalis::domain::companion_control_v2_session
