#include "norvalis/domain/companion_home.hpp"

#include "companion_json.hpp"

namespace norvalis::domain::companion_control_v2_session {

namespace {

using companion_json::object_only;
using companion_json::table_decoder;
using companion_json::words;
using support::RecordDecoder;

constexpr auto kResponseStatuses = words<CompanionCalendarResponseStatus>("CompanionCalendarResponseStatus", "accepted",
                                                                          "tentative", "declined", "unknown");
constexpr auto kNoteStatuses = words<CompanionMeetingNoteStatus>(
    "CompanionMeetingNoteStatus", "ready", "joining", "waiting", "recording", "uploading", "processing", "failed");
constexpr auto kDevicePlatforms = words<CompanionDevicePlatform>("CompanionDevicePlatform", "ios", "android");

bool event_acceptable(const CompanionCalendarEvent& event) {
    if (event.id.empty() || event.id.size() > kMaxCalendarEventIdBytes) return false;
    if (event.end_at_millis < event.start_at_millis) return false;
    // Byte for byte: "HTTPS://" is not the secure scheme this check asks for.
    return !event.meeting_url || event.meeting_url->starts_with("https://");
}

}  // namespace

std::string_view word(CompanionCalendarResponseStatus value) noexcept { return kResponseStatuses.word(value); }
std::string_view word(CompanionMeetingNoteStatus value) noexcept { return kNoteStatuses.word(value); }
std::string_view word(CompanionDevicePlatform value) noexcept { return kDevicePlatforms.word(value); }

const support::Decoder<CompanionCalendarResponseStatus>& json_decoder(
    std::type_identity<CompanionCalendarResponseStatus>) {
    return table_decoder<kResponseStatuses>();
}
const support::Decoder<CompanionMeetingNoteStatus>& json_decoder(std::type_identity<CompanionMeetingNoteStatus>) {
    return table_decoder<kNoteStatuses>();
}
const support::Decoder<CompanionDevicePlatform>& json_decoder(std::type_identity<CompanionDevicePlatform>) {
    return table_decoder<kDevicePlatforms>();
}

const support::Decoder<CompanionCalendarEvent>& json_decoder(std::type_identity<CompanionCalendarEvent>) {
    using T = CompanionCalendarEvent;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionCalendarEvent")
                                                .field("id", &T::id)
                                                .field("title", &T::title)
                                                .field("startAtMillis", &T::start_at_millis)
                                                .field("endAtMillis", &T::end_at_millis)
                                                .optional("meetingUrl", &T::meeting_url)
                                                .field("responseStatus", &T::response_status));
    return decoder;
}

const support::Decoder<CompanionCalendarSnapshot>& json_decoder(std::type_identity<CompanionCalendarSnapshot>) {
    using T = CompanionCalendarSnapshot;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionCalendarSnapshot")
                                                .field("fetchedAt", &T::fetched_at)
                                                .field("generatedAt", &T::generated_at)
                                                .field("truncated", &T::truncated)
                                                .field("stale", &T::stale)
                                                .field("events", &T::events));
    return decoder;
}

const support::Decoder<CompanionMeetingNote>& json_decoder(std::type_identity<CompanionMeetingNote>) {
    using T = CompanionMeetingNote;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionMeetingNote")
                                                .field("id", &T::id)
                                                .field("title", &T::title)
                                                .field("startedAt", &T::started_at)
                                                .optional("endedAt", &T::ended_at)
                                                .field("status", &T::status)
                                                .field("isEmpty", &T::is_empty)
                                                .field("numShareRecipients", &T::num_share_recipients)
                                                .optional("summaryPageId", &T::summary_page_id)
                                                .optional("recordSource", &T::record_source)
                                                .optional("devicePlatform", &T::device_platform));
    return decoder;
}

const support::Decoder<CompanionNotesSnapshot>& json_decoder(std::type_identity<CompanionNotesSnapshot>) {
    using T = CompanionNotesSnapshot;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionNotesSnapshot")
                                                .optional("source", &T::source)
                                                .field("fetchedAt", &T::fetched_at)
                                                .field("items", &T::items));
    return decoder;
}

const support::Decoder<CompanionHomeSnapshot>& json_decoder(std::type_identity<CompanionHomeSnapshot>) {
    using T = CompanionHomeSnapshot;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionHomeSnapshot")
                                                .field("accountScopeFingerprint", &T::account_scope_fingerprint)
                                                .optional("calendar", &T::calendar)
                                                .optional("notes", &T::notes));
    return decoder;
}

bool home_snapshot_acceptable(const nlohmann::json& result) {
    const auto snapshot = read_document<CompanionHomeSnapshot>(result);
    if (!snapshot) return false;
    if (!is_account_scope_fingerprint(snapshot->account_scope_fingerprint)) return false;
    if (snapshot->calendar) {
        if (snapshot->calendar->events.size() > kMaxHomeCalendarEvents) return false;
        for (const auto& event : snapshot->calendar->events) {
            if (!event_acceptable(event)) return false;
        }
    }
    return !snapshot->notes || snapshot->notes->items.size() <= kMaxHomeNotes;
}

}  // namespace norvalis::domain::companion_control_v2_session
