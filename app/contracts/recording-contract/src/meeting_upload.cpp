/*
 * Turns recording times and a record source into the compact JSON sent with a meeting upload, and
 * cleans the identifiers, titles and scopes that go with it. Times pass through
 * MeetingUploadRecordingMetadata::make, which parses and rewrites them; replayBundleJSON later
 * hands the stored texts to replay_bundle::encode, which trusts their form and checks only the
 * final size. The normalizing functions share one pattern: trim Unicode white space, test, then
 * return a copy or nothing. previewURL builds on normalizedMeetingID and relies on its narrow
 * alphabet. Nothing here keeps state that changes, apart from two texts built on first use.
 */
#include "norvalis/app/recording_contract/meeting_upload.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/rfc3339_millis.hpp"
#include "norvalis/support/unicode_text.hpp"
#include "norvalis/support/web_url.hpp"
#include "replay_bundle.hpp"

namespace norvalis::app::recording_contract {

using support::rawValue;

namespace {

using RecordSource = meeting_upload_calendar_snapshot::RecordSource;

constexpr std::string_view startInvalid = "Meeting recording start time is invalid.";
constexpr std::string_view endInvalid = "Meeting recording end time is invalid.";
constexpr std::string_view bundleTooLarge = "Meeting recording metadata is too large to upload.";
constexpr std::string_view calendarMeetingPrefix = "record-calendar-meeting_";
constexpr std::string_view hostedMeetingPrefix = "mtg_";

// The maker's web host, a build setting (NORVALIS_WEB_HOST).
constexpr std::string_view webHost = NORVALIS_WEB_HOST;

support::NorvalisError precondition(std::string_view message) {
    return support::NorvalisError{support::NorvalisError::preconditionFailed{std::string(message)}};
}

// Compact, keys in code-point order ("/" and non-ASCII written raw).
std::string sortedCompact(const support::JSON& document) {
    // The replace handler writes invalid UTF-8 as U+FFFD; the default handler would throw instead.
    return document.dump(-1, ' ', false, support::JSON::error_handler_t::replace);
}

// Shared by both document builders, so the v1 metadata and the v2 bundle describe the meeting
// identically.
support::JSON meetingMember(RecordSource source) {
    support::JSON meeting = support::JSON::object();
    meeting["captureMode"] = "uploaded";
    meeting["recordSource"] = std::string(rawValue(source));
    return meeting;
}

// The instant in Unix milliseconds; none unless the text names its zone.
std::optional<std::int64_t> readTime(std::string_view raw) {
    std::string text(norvalis::support::trim_unicode_white_space(raw));
    if (text.empty()) return std::nullopt;
    const auto t = text.find('T');
    if (t == std::string::npos) return std::nullopt;
    // The sign of an offset is looked for only after the "T", because the hyphens of the date
    // would otherwise pass for one: "2024-05-01T10:00:00" is refused, "2024-05-01T10:00:00-03:00"
    // goes on to the parser.
    const std::string_view fromT = std::string_view(text).substr(t);
    const bool zoneLetter = fromT.back() == 'Z' || fromT.back() == 'z';
    if (!zoneLetter && fromT.substr(1).find_first_of("+-") == std::string_view::npos) return std::nullopt;
    // A lower-case zone letter is accepted but raised before parsing. The text is an owned copy so
    // that this edit is possible.
    if (text.back() == 'z') text.back() = 'Z';
    return norvalis::support::parse_rfc3339_millis(text);
}

bool isAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool allBytes(std::string_view text, bool (*allowed)(char)) { return std::all_of(text.begin(), text.end(), allowed); }

// Bytes of 0x80 and above fail, so any non-ASCII identifier is refused, as are "/", "?", "&" and
// "%". previewURL inserts identifiers unescaped on the strength of this; widening the set means
// escaping there.
bool isIdentifierByte(char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; }

// True when some scalar is a control (Cc) or format (Cf) character, or the
// text is not well-formed UTF-8.
bool containsControlOrFormat(std::string_view text) {
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (at < length) {
        UChar32 c = 0;
        // U8_NEXT moves the index past one scalar and yields a negative value for an ill-formed
        // sequence. Line breaks count as controls, and the zero-width joiner U+200D as a format
        // character, so text with joined emoji is refused.
        U8_NEXT(text.data(), at, length, c);
        if (c < 0) return true;
        const auto category = u_charType(c);
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
    }
    return false;
}

}  // namespace

namespace replay_bundle {

std::expected<std::string, support::NorvalisError> encode(RecordSource source, std::string_view startedAt,
                                                          std::optional<std::string_view> endedAt) {
    support::JSON recording = support::JSON::object();
    recording["startedAt"] = std::string(startedAt);
    if (endedAt) recording["endedAt"] = std::string(*endedAt);
    support::JSON document = support::JSON::object();
    document["schema"] = "pomel.meeting_upload.v2";
    document["version"] = MeetingUploadRecordingMetadata::replayBundleVersion;
    document["meeting"] = meetingMember(source);
    document["recording"] = std::move(recording);
    std::string bytes = sortedCompact(document);
    // The limit applies to the serialized UTF-8 bytes, not to the inputs; a bundle of exactly the
    // maximum size passes.
    if (bytes.size() > MeetingUploadRecordingMetadata::maximumReplayBundleBytes) {
        return std::unexpected(precondition(bundleTooLarge));
    }
    return bytes;
}

}  // namespace replay_bundle

namespace meeting_upload_calendar_snapshot {

// Each text is built once, on the first call, and returned by reference that stays valid until
// program exit. Any source other than legacyClassic gets the norvalisApp text.
const std::string& uploadMetadata(RecordSource source) {
    static const auto build = [](RecordSource s) {
        support::JSON document = support::JSON::object();
        document["schema"] = "pomel.meeting_upload.v1";
        document["version"] = 1;
        document["meeting"] = meetingMember(s);
        return sortedCompact(document);
    };
    static const std::string legacyClassic = build(RecordSource::legacyClassic);
    static const std::string norvalisApp = build(RecordSource::norvalisApp);
    return source == RecordSource::legacyClassic ? legacyClassic : norvalisApp;
}

std::optional<std::string> previewURL(const std::optional<std::string>& meetingID) {
    auto id = norvalis_recording_policy::normalizedMeetingID(meetingID);
    if (!id) return std::nullopt;
    std::string identifier = *id;
    // The doubled prefix must be tested first, since it also starts with the calendar prefix and
    // the next branch would leave it alone. "record-calendar-meeting_mtg_9" becomes "mtg_9",
    // "mtg_9" and "record-calendar-meeting_9" stay as they are, and "9" becomes
    // "record-calendar-meeting_9".
    if (identifier.starts_with(std::string(calendarMeetingPrefix) + std::string(hostedMeetingPrefix))) {
        identifier.erase(0, calendarMeetingPrefix.size());
    } else if (!identifier.starts_with(calendarMeetingPrefix) && !identifier.starts_with(hostedMeetingPrefix)) {
        identifier.insert(0, calendarMeetingPrefix);
    }
    // The identifier holds only letters, digits, "_" and "-", and "/" is
    // allowed as it is in a query: nothing needs escaping.
    std::string link = "https://" + std::string(webHost) + "/preview?next=meetings/" + identifier;
    if (!norvalis::support::WebUrl::parse(link)) return std::nullopt;
    return link;
}

}  // namespace meeting_upload_calendar_snapshot

std::expected<MeetingUploadRecordingMetadata, support::NorvalisError> MeetingUploadRecordingMetadata::make(
    std::string_view startedAt, std::optional<std::string_view> endedAt) {
    const auto start = readTime(startedAt);
    if (!start) return std::unexpected(precondition(startInvalid));
    std::optional<std::string> end;
    if (endedAt) {
        const auto endMillis = readTime(*endedAt);
        // Instants are compared, not texts: a start of 10:00+02:00 is 08:00Z, so an end of 09:00Z
        // is accepted. An end equal to the start is allowed too.
        if (!endMillis || *endMillis < *start) return std::unexpected(precondition(endInvalid));
        end = norvalis::support::format_rfc3339_millis(*endMillis);
    }
    // Both times are stored rewritten from their milliseconds, so the caller's spacing and
    // spelling never reach the bundle.
    return MeetingUploadRecordingMetadata(norvalis::support::format_rfc3339_millis(*start), std::move(end));
}

std::expected<std::string, support::NorvalisError> MeetingUploadRecordingMetadata::replayBundleJSON(
    RecordSource source) const {
    // The view borrows from the member only for the call; encode copies it into the document.
    return replay_bundle::encode(source, startedAt_,
                                 endedAt_ ? std::optional<std::string_view>(*endedAt_) : std::nullopt);
}

namespace norvalis_recording_policy {

std::optional<account_contract::VelmoraAuthScopeFingerprint> normalizedAuthScopeFingerprint(Text text) {
    if (!text) return std::nullopt;
    return account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
        norvalis::support::trim_unicode_white_space(*text));
}

// The bound scope is judged first, so an upload with no valid bound scope is legacyUnbound even
// when the current scope is missing as well. Both sides are normalized, so surrounding white space
// cannot cause a mismatch.
PendingMeetingUploadScopeDisposition pendingUploadScopeDisposition(Text boundScope, Text currentScope) {
    using D = PendingMeetingUploadScopeDisposition;
    const auto bound = normalizedAuthScopeFingerprint(boundScope);
    if (!bound) return D::legacyUnbound;
    const auto current = normalizedAuthScopeFingerprint(currentScope);
    if (!current) return D::currentScopeUnavailable;
    return *bound == *current ? D::eligible : D::scopeMismatch;
}

// Unlike normalizedIdentifier, this sets no rule for the first character: "_a" passes here and
// fails there.
std::optional<std::string> normalizedMeetingID(Text text) {
    if (!text) return std::nullopt;
    const auto trimmed = norvalis::support::trim_unicode_white_space(*text);
    if (trimmed.empty() || trimmed.size() > 512 || !allBytes(trimmed, isIdentifierByte)) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> normalizedIdentifier(Text text, std::size_t maximumUTF8Bytes) {
    // An absent text is read as empty and refused by the next test, which also makes front() below
    // valid.
    const auto trimmed = norvalis::support::trim_unicode_white_space(text.value_or(std::string_view{}));
    if (trimmed.empty() || trimmed.size() > maximumUTF8Bytes) return std::nullopt;
    if (!isAsciiAlnum(trimmed.front()) || !allBytes(trimmed, isIdentifierByte)) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> normalizedIdentifier(Text text) { return normalizedIdentifier(text, 512); }

std::optional<std::string> normalizedLongIdentifier(Text text) { return normalizedIdentifier(text, 2048); }

std::optional<std::string> normalizedIdentifierOrMeetingID(Text text) {
    if (auto identifier = normalizedIdentifier(text, 512)) return identifier;
    // Reached with a usable value only for identifiers that begin with "-" or "_", as the alphabet
    // and the 512-byte limit are the same.
    return normalizedMeetingID(text);
}

std::optional<std::string> normalizedText(Text text) {
    if (!text) return std::nullopt;
    const auto trimmed = norvalis::support::trim_unicode_white_space(*text);
    // Length is tested before the scan, which keeps the scanner's 32-bit index in range. The limit
    // counts bytes, so 1025 two-byte letters are already too long.
    if (trimmed.empty() || trimmed.size() > 2048 || containsControlOrFormat(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> normalizedIdentifierOrText(Text text) {
    if (auto identifier = normalizedIdentifier(text, 2048)) return identifier;
    return normalizedText(text);
}

}  // namespace norvalis_recording_policy

}  // namespace norvalis::app::recording_contract
