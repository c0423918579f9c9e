/*
 * Tests the upload metadata, its JSON bundle, and the policy functions for preview links, scopes
 * and identifiers. Most tests are tables of inputs with expected results, run in a loop that
 * prints the failing input. The JSON is compared byte by byte, so key order and spacing are fixed
 * here as well as content. The size limit is reached through the raw writer, since normalized
 * times are far too short for it.
 */
#include "norvalis/app/recording_contract/meeting_upload.hpp"

#include <string>

#include <gtest/gtest.h>

#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/web_url.hpp"
#include "replay_bundle.hpp"

namespace norvalis::app::recording_contract {

using support::rawValue;

namespace meeting_upload_tests {

using Source = meeting_upload_calendar_snapshot::RecordSource;
namespace policy = norvalis_recording_policy;

support::NorvalisError preconditionFailed(std::string_view message) {
    return support::NorvalisError{support::NorvalisError::preconditionFailed{std::string(message)}};
}

constexpr std::string_view kStartInvalid = "Meeting recording start time is invalid.";
constexpr std::string_view kEndInvalid = "Meeting recording end time is invalid.";
constexpr std::string_view kTooLarge = "Meeting recording metadata is too large to upload.";

TEST(MeetingUploadMetadata, TimesAreNormalizedToUTCWithMilliseconds) {
    // The rows cover trimming, offsets and the cut to milliseconds. An offset is subtracted, so
    // 10:00 at +02:00 becomes 08:00 and 10:00 at -00:30 becomes 10:30, and this may cross a day:
    // 23:59:59.9 on 29 February at -01:00 lands on 1 March. Further digits are cut, not rounded. A
    // time without an offset, an offset without its colon, and 29 February in 2023 are invalid.
    struct Case {
        const char* text;
        const char* normalized;  // null: invalid
    };
    const Case cases[] = {
        {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00.000Z"},
        {"2024-03-01T10:00:00z", "2024-03-01T10:00:00.000Z"},
        {"2024-03-01T10:00:00.250+02:00", "2024-03-01T08:00:00.250Z"},
        {" 2024-03-01T10:00:00+02:00\n", "2024-03-01T08:00:00.000Z"},
        {"\xe2\x80\xa8\t2024-03-01T10:00:00-00:30\xc2\x85", "2024-03-01T10:30:00.000Z"},  // U+2028, U+0085
        {"2024-03-01T10:00:00.123456Z", "2024-03-01T10:00:00.123Z"},
        {"2024-02-29T23:59:59.9-01:00", "2024-03-01T00:59:59.900Z"},
        {"2024-03-01T10:00:00", nullptr},
        {"2024-03-01", nullptr},
        {"", nullptr},
        {" \n", nullptr},
        {"2024-03-01T10:00:00+0200", nullptr},
        {"2023-02-29T10:00:00Z", nullptr},
        {"2024-03-01 10:00:00Z", nullptr},
        {"yesterday at noon", nullptr},
    };
    for (const auto& c : cases) {
        const auto metadata = MeetingUploadRecordingMetadata::make(c.text);
        // An invalid text must give the start error exactly, not merely some failure.
        if (c.normalized == nullptr) {
            EXPECT_EQ(metadata, std::unexpected(preconditionFailed(kStartInvalid))) << c.text;
        } else {
            ASSERT_TRUE(metadata.has_value()) << c.text;
            EXPECT_EQ(metadata->startedAt(), c.normalized) << c.text;
            EXPECT_EQ(metadata->endedAt(), std::nullopt);
        }
    }
}

TEST(MeetingUploadMetadata, TheEndMayNotPrecedeTheStart) {
    const auto start = "2024-03-01T10:00:00.250Z";
    // One millisecond before the start is already refused.
    EXPECT_EQ(MeetingUploadRecordingMetadata::make(start, "2024-03-01T10:00:00.249Z"),
              std::unexpected(preconditionFailed(kEndInvalid)));
    // Compared at millisecond precision: the cut digits do not count.
    const auto same = MeetingUploadRecordingMetadata::make(start, "2024-03-01T11:00:00.2509+01:00");
    // 11:00:00.2509 at +01:00 is 10:00:00.250 in UTC once the last digit is cut, equal to the
    // start, and an end equal to the start is accepted.
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->endedAt(), "2024-03-01T10:00:00.250Z");
    EXPECT_EQ(MeetingUploadRecordingMetadata::make(start, "2024-03-01T10:00:01"),
              std::unexpected(preconditionFailed(kEndInvalid)));
    // Both texts are invalid here, and the start is the one reported.
    EXPECT_EQ(MeetingUploadRecordingMetadata::make("2024-03-01", "garbage"),
              std::unexpected(preconditionFailed(kStartInvalid)));
}

// Keys come in alphabetical order at each level, with no blanks between tokens. The start of 10:00
// at +02:00 is written as 08:00 UTC, which is why an end of 09:30 UTC is accepted.
TEST(MeetingUploadMetadata, ReplayBundleBytes) {
    const auto metadata =
        MeetingUploadRecordingMetadata::make(" 2024-03-01T10:00:00+02:00\n", "2024-03-01T09:30:00.250Z");
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->replayBundleJSON(Source::norvalisApp).value(),
              R"({"meeting":{"captureMode":"uploaded","recordSource":"norvalisapp"},)"
              R"("recording":{"endedAt":"2024-03-01T09:30:00.250Z","startedAt":"2024-03-01T08:00:00.000Z"},)"
              R"("schema":"pomel.meeting_upload.v2","version":2})");

    // Without an end the endedAt key is left out altogether, not written as null.
    const auto open = MeetingUploadRecordingMetadata::make("2024-03-01T10:00:00Z");
    EXPECT_EQ(
        open->replayBundleJSON(Source::legacyClassic).value(),
        R"({"meeting":{"captureMode":"uploaded","recordSource":"pomel"},)"
        R"("recording":{"startedAt":"2024-03-01T10:00:00.000Z"},"schema":"pomel.meeting_upload.v2","version":2})");

    EXPECT_EQ(
        meeting_upload_calendar_snapshot::uploadMetadata(Source::legacyClassic),
        R"({"meeting":{"captureMode":"uploaded","recordSource":"pomel"},"schema":"pomel.meeting_upload.v1","version":1})");
    // The two sizes differ by 6, the difference in length between the two recordSource texts.
    EXPECT_EQ(meeting_upload_calendar_snapshot::uploadMetadata(Source::legacyClassic).size(), 108u);
    EXPECT_EQ(meeting_upload_calendar_snapshot::uploadMetadata(Source::norvalisApp).size(), 114u);
    // Built once and shared.
    EXPECT_EQ(&meeting_upload_calendar_snapshot::uploadMetadata(Source::norvalisApp),
              &meeting_upload_calendar_snapshot::uploadMetadata(Source::norvalisApp));
}

// The writer takes the start as plain text and does not parse it as a time, so a run of letters
// can fill the bundle up to its limit.
TEST(MeetingUploadMetadata, ReplayBundleSizeBound) {
    // The bundle around a start text of n bytes: its fixed part plus n.
    const std::size_t fixed = replay_bundle::encode(Source::norvalisApp, "", std::nullopt).value().size();
    // The letter s needs no escaping and adds one byte each, so the result should be exactly at
    // the limit.
    const std::string atBound(MeetingUploadRecordingMetadata::maximumReplayBundleBytes - fixed, 's');
    const auto largest = replay_bundle::encode(Source::norvalisApp, atBound, std::nullopt);
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->size(), 65536u);
    // One byte more is refused, so the limit of 65536 itself is still allowed.
    EXPECT_EQ(replay_bundle::encode(Source::norvalisApp, atBound + "s", std::nullopt),
              std::unexpected(preconditionFailed(kTooLarge)));
    // "/" stays unescaped, and counts as one byte.
    EXPECT_EQ(replay_bundle::encode(Source::norvalisApp, "a/b", std::nullopt)->size(), fixed + 3);
}

TEST(MeetingUploadPolicy, PreviewLinks) {
    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> next;  // the "next" query value; none: no link
    };
    // An id that starts with mtg_ is used bare, and the long prefix is taken off in front of it.
    // Other ids carry the prefix: abc gains it, and an id that already has it is not given a
    // second one. Outer blanks are trimmed, while a slash, an inner blank, an empty id or no id at
    // all gives no link.
    const Case cases[] = {
        {"record-calendar-meeting_mtg_123", "meetings/mtg_123"},
        {"mtg_123", "meetings/mtg_123"},
        {"abc", "meetings/record-calendar-meeting_abc"},
        {"record-calendar-meeting_abc", "meetings/record-calendar-meeting_abc"},
        {" -abc\n", "meetings/record-calendar-meeting_-abc"},
        {"mtg/123", std::nullopt},
        {"a b", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto link = meeting_upload_calendar_snapshot::previewURL(c.id);
        const std::string name = c.id.value_or("(none)");
        if (!c.next) {
            EXPECT_EQ(link, std::nullopt) << name;
            continue;
        }
        ASSERT_TRUE(link.has_value()) << name;
        // The link is parsed and its query compared in decoded form, so the test does not depend
        // on how the slash in next is escaped. Comparing the whole list also shows that no other
        // parameter is present.
        const auto url = norvalis::support::WebUrl::parse(*link);
        ASSERT_TRUE(url.has_value()) << *link;
        EXPECT_EQ(url->scheme(), "https");
        EXPECT_EQ(url->host(), "web.invalid");
        EXPECT_EQ(url->path(), "/preview");
        EXPECT_EQ(url->query_pairs(), (norvalis::support::FormPairs{{"next", *c.next}})) << *link;
    }
}

TEST(MeetingUploadPolicy, ScopeDisposition) {
    using D = PendingMeetingUploadScopeDisposition;
    // A well-formed scope here is v1: followed by 64 lower-case hex digits.
    const std::string a = "v1:" + std::string(64, 'a');
    const std::string b = "v1:" + std::string(64, 'b');
    struct Case {
        std::optional<std::string> bound;
        std::optional<std::string> current;
        D expected;
    };
    // The bound scope is judged first: with both absent the answer is legacyUnbound, not
    // currentScopeUnavailable. Upper-case digits make a bound scope count as unbound, while blanks
    // around it are trimmed before the comparison. Mismatch is reported only when both scopes are
    // well formed.
    const Case cases[] = {
        {"  " + a + "\n", a, D::eligible},
        {std::nullopt, std::nullopt, D::legacyUnbound},
        {"v1:" + std::string(64, 'A'), a, D::legacyUnbound},
        {a, "not a scope", D::currentScopeUnavailable},
        {a, std::nullopt, D::currentScopeUnavailable},
        {a, b, D::scopeMismatch},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy::pendingUploadScopeDisposition(c.bound, c.current), c.expected)
            << c.bound.value_or("(none)") << " / " << c.current.value_or("(none)");
    }
    // Every disposition listed must survive the trip to its raw value and back, so no two of them
    // may share one.
    for (D d : {D::eligible, D::legacyUnbound, D::currentScopeUnavailable, D::scopeMismatch}) {
        EXPECT_EQ(support::enumFromRawValue<D>(rawValue(d)), d);
    }
}

TEST(MeetingUploadPolicy, Normalizers) {
    using Normalizer = std::optional<std::string> (*)(policy::Text);
    // Each row carries the function it tests, so one loop serves all the normalizers, and name
    // tells which row failed.
    struct Case {
        const char* name;
        Normalizer normalize;
        std::string input;
        std::optional<std::string> expected;
    };
    // Two characters that are hard to see in a text: the soft hyphen must refuse a text that
    // contains it, while the no-break space counts as white space and is trimmed from the ends.
    const std::string softHyphen = "\xc2\xad";  // Cf
    const std::string nbsp = "\xc2\xa0";        // White_Space
    // The limits are tested on both sides where a row pair exists: 512 characters pass and 513
    // fail for meeting ids and identifiers. A leading hyphen is allowed in a meeting id but not in
    // an identifier. Text may keep inner blanks and letters beyond ASCII, but a tab inside it is
    // refused, and text of blanks alone gives no result instead of an empty string.
    const Case cases[] = {
        {"meeting id may start with -", &policy::normalizedMeetingID, "-abc", "-abc"},
        {"meeting id trimmed", &policy::normalizedMeetingID, nbsp + "m_1\r\n", "m_1"},
        {"meeting id with a blank", &policy::normalizedMeetingID, "a b", std::nullopt},
        {"meeting id not ASCII", &policy::normalizedMeetingID, "caf\xc3\xa9", std::nullopt},
        {"meeting id of 512", &policy::normalizedMeetingID, std::string(512, 'm'), std::string(512, 'm')},
        {"meeting id of 513", &policy::normalizedMeetingID, std::string(513, 'm'), std::nullopt},
        {"identifier may not start with -", static_cast<Normalizer>(&policy::normalizedIdentifier), "-abc",
         std::nullopt},
        {"identifier of 512", static_cast<Normalizer>(&policy::normalizedIdentifier), std::string(512, 'x'),
         std::string(512, 'x')},
        {"identifier of 513", static_cast<Normalizer>(&policy::normalizedIdentifier), std::string(513, 'x'),
         std::nullopt},
        {"long identifier of 2048", &policy::normalizedLongIdentifier, std::string(2048, 'x'), std::string(2048, 'x')},
        {"identifier or meeting id", &policy::normalizedIdentifierOrMeetingID, "_m", "_m"},
        {"text with inner blanks", &policy::normalizedText, "  Caf\xc3\xa9 du matin ", "Caf\xc3\xa9 du matin"},
        {"text with a tab inside", &policy::normalizedText, "a\tb", std::nullopt},
        {"text with a soft hyphen", &policy::normalizedText, "ab" + softHyphen + "c", std::nullopt},
        {"text only blanks", &policy::normalizedText, " \n ", std::nullopt},
        {"text of 2049 bytes", &policy::normalizedText, std::string(2049, 't'), std::nullopt},
        {"identifier or text", &policy::normalizedIdentifierOrText, " Weekly sync ", "Weekly sync"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.normalize(c.input), c.expected) << c.name;
    // An absent input gives an absent result, so callers can pass an optional field on without
    // testing it first.
    EXPECT_EQ(policy::normalizedIdentifier(std::nullopt), std::nullopt);
    EXPECT_EQ(policy::normalizedText(std::nullopt), std::nullopt);
    // Blanks on both sides are trimmed, and the raw value is the bare scope.
    EXPECT_EQ(policy::normalizedAuthScopeFingerprint(" v1:" + std::string(64, 'c') + "\t")->rawValue(),
              "v1:" + std::string(64, 'c'));
}

}  // namespace meeting_upload_tests
}  // namespace norvalis::app::recording_contract
