#pragma once

// What travels with an uploaded meeting recording, and the small text
// policies of uploads.
//
// MeetingUploadRecordingMetadata holds the recording's start and optional end
// as normalized times: the text trimmed of Unicode white space, then a full
// RFC 3339 date-time that must name its zone ("Z", "z" or an offset with a
// colon), with or without a fraction (digits past the third are cut),
// written back in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ". A start that does not
// normalize fails with preconditionFailed "Meeting recording start time is
// invalid."; an end that does not, or that lies before the start at
// millisecond precision, with "Meeting recording end time is invalid." An
// end equal to the start is accepted.
//
// The replay bundle is compact JSON with object keys sorted by code point at
// every level, "/" unescaped and no null:
//   {"meeting":{"captureMode":"uploaded","recordSource":<source>},
//    "recording":{"endedAt":<end, only when known>,"startedAt":<start>},
//    "schema":"pomel.meeting_upload.v2","version":2}
// A bundle longer than 65536 bytes fails with preconditionFailed "Meeting
// recording metadata is too large to upload."; exactly 65536 bytes pass.
// The version-1 documents of each record source are fixed bytes, built once.
//
// norvalis_recording_policy's normalizers never fail; they give nothing for a
// text they refuse. "Trimmed" is always by the Unicode White_Space property;
// control characters are the general categories Cc and Cf.
//   normalizedIdentifier     1..limit bytes, [A-Za-z0-9] then [A-Za-z0-9_-]
//   normalizedMeetingID      1..512 bytes of [A-Za-z0-9_-]
//   normalizedText           1..2048 bytes without a control character
//   normalizedAuthScopeFingerprint  a VelmoraAuthScopeFingerprint after trimming
// pendingUploadScopeDisposition: a bound scope that is not a fingerprint is
// legacyUnbound; then a current scope that is not one is
// currentScopeUnavailable; two equal fingerprints are eligible and two
// different ones scopeMismatch, so that a recording bound to one account
// never proceeds under another.
//
// meeting_upload_calendar_snapshot::previewURL links to a meeting's notes:
// "https://<web host>/preview?next=meetings/<id>", the id given the
// "record-calendar-meeting_" prefix unless it already has it or starts with
// "mtg_" ("record-calendar-meeting_mtg_..." loses the prefix). An id that is
// not a meeting id gives no link.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_contract {

namespace meeting_upload_calendar_snapshot {

inline constexpr std::string_view fileName = "meetings-calendar-context.json";

enum class RecordSource { legacyClassic, norvalisApp };

// The version-1 metadata document of the source (108 and 114 bytes).
const std::string& uploadMetadata(RecordSource source);

std::optional<std::string> previewURL(const std::optional<std::string>& meetingID);

}  // namespace meeting_upload_calendar_snapshot

}  // namespace norvalis::app::recording_contract

namespace norvalis::app::support {

template <>
struct EnumWords<recording_contract::meeting_upload_calendar_snapshot::RecordSource> {
    using S = recording_contract::meeting_upload_calendar_snapshot::RecordSource;
    static constexpr std::array<std::pair<S, std::string_view>, 2> words{{
        {S::legacyClassic, "pomel"},
        {S::norvalisApp, "norvalisapp"},
    }};
    static constexpr std::string_view typeName = "RecordSource";
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_contract {

class MeetingUploadRecordingMetadata {
public:
    static constexpr std::int64_t replayBundleVersion = 2;
    static constexpr std::size_t maximumReplayBundleBytes = 65536;

    static std::expected<MeetingUploadRecordingMetadata, support::NorvalisError> make(
        std::string_view startedAt, std::optional<std::string_view> endedAt = std::nullopt);

    const std::string& startedAt() const noexcept { return startedAt_; }
    const std::optional<std::string>& endedAt() const noexcept { return endedAt_; }

    std::expected<std::string, support::NorvalisError> replayBundleJSON(
        meeting_upload_calendar_snapshot::RecordSource source) const;

    friend bool operator==(const MeetingUploadRecordingMetadata&, const MeetingUploadRecordingMetadata&) = default;

private:
    MeetingUploadRecordingMetadata(std::string startedAt, std::optional<std::string> endedAt)
        : startedAt_(std::move(startedAt)), endedAt_(std::move(endedAt)) {}

    std::string startedAt_;
    std::optional<std::string> endedAt_;
};

enum class PendingMeetingUploadScopeDisposition { eligible, legacyUnbound, currentScopeUnavailable, scopeMismatch };

}  // namespace norvalis::app::recording_contract

namespace norvalis::app::support {

template <>
struct EnumWords<recording_contract::PendingMeetingUploadScopeDisposition> {
    using D = recording_contract::PendingMeetingUploadScopeDisposition;
    static constexpr std::array<std::pair<D, std::string_view>, 4> words{{
        {D::eligible, "eligible"},
        {D::legacyUnbound, "legacyUnbound"},
        {D::currentScopeUnavailable, "currentScopeUnavailable"},
        {D::scopeMismatch, "scopeMismatch"},
    }};
    static constexpr std::string_view typeName = "PendingMeetingUploadScopeDisposition";
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_contract {

namespace norvalis_recording_policy {

using Text = std::optional<std::string_view>;

std::optional<account_contract::VelmoraAuthScopeFingerprint> normalizedAuthScopeFingerprint(Text text);
PendingMeetingUploadScopeDisposition pendingUploadScopeDisposition(Text boundScope, Text currentScope);
std::optional<std::string> normalizedMeetingID(Text text);
std::optional<std::string> normalizedIdentifier(Text text, std::size_t maximumUTF8Bytes);
std::optional<std::string> normalizedIdentifier(Text text);      // at most 512 bytes
std::optional<std::string> normalizedLongIdentifier(Text text);  // at most 2048 bytes
std::optional<std::string> normalizedIdentifierOrMeetingID(Text text);
std::optional<std::string> normalizedText(Text text);
std::optional<std::string> normalizedIdentifierOrText(Text text);

}  // namespace norvalis_recording_policy

}  // namespace norvalis::app::recording_contract
