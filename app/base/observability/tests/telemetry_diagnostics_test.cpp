/*
 * Checks the types that turn loose JSON and enum values about failures into telemetry with a fixed
 * set of words and numbers. The stream diagnostic's cases start from one valid payload, change a
 * detail and compare the tags, measurements and context that come out, or expect a refusal. Later
 * tests cover the other failure kinds, then the encryption metric and the audio cleanup report,
 * where one bad field refuses the whole entry. The stream tests share a recording id and a fixed
 * present moment, so ages come out the same on each run.
 */
#include "norvalis/app/observability/telemetry_diagnostics.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/support/rfc3339_millis.hpp"
#include "norvalis/support/upload_failure_words.hpp"

namespace norvalis::app::observability {
namespace {

using StreamDiagnostic = CrashReportVelmoraNorvalisStreamDiagnostic;
using Clock = std::chrono::system_clock;

// Turns an RFC 3339 text into a time point by way of milliseconds since the epoch. The result of
// the parse is dereferenced unchecked, so the text has to be valid.
Clock::time_point streamTestInstant(const char* text) {
    return Clock::time_point(std::chrono::milliseconds(*norvalis::support::parse_rfc3339_millis(text)));
}

// 10 characters of prefix and 64 lower-case hexadecimal digits make 74. The context test varies
// the case and the length of exactly this form.
const std::string streamTestRecordingID = "recording-" + std::string(32, 'a') + std::string(32, '0');

// Returns a new valid payload for the caller to alter. attempt is in it twice, 3 in the transport
// and 5 at the top level, so the tests can see which source wins. httpStatus stands under failure,
// and the socket words other than the failure stage are left out to show their defaults.
support::JSON streamTestPayload() {
    support::JSON payload = support::JSON::parse(R"({
        "failure": {"stage": "audio-delivery", "category": "offline", "retryable": true, "httpStatus": 503},
        "transport": {"websocketFailureStage": "send", "attempt": 3},
        "origin": "observed", "fullAudioFallbackSelected": true, "attempt": 5,
        "recordingStartedAt": "2024-05-01T10:00:00Z"})");
    payload["recordingId"] = streamTestRecordingID;
    return payload;
}

// 100 seconds after recordingStartedAt, the age the tests expect unless a case moves the start.
const Clock::time_point streamTestNow = streamTestInstant("2024-05-01T10:01:40Z");

// retryable true gives retry-scheduled. The reason stream-recovery follows from a selected
// fallback with an observed origin and no ack wait. Words the payload does not carry become
// unknown, except recording_stopped, which is false when absent.
TEST(TelemetryStreamDiagnosticTest, BuildsTheFifteenTagsMeasurementsAndContext) {
    auto diagnostic = StreamDiagnostic::make(streamTestPayload(), streamTestNow);
    ASSERT_TRUE(diagnostic.has_value());
    EXPECT_EQ(diagnostic->tags(), (TelemetryTags{
                                      {"failure_stage", "audio-delivery"},
                                      {"failure_category", "offline"},
                                      {"http_status", "503"},
                                      {"recovery_outcome", "retry-scheduled"},
                                      {"failure_origin", "observed"},
                                      {"failure_detail", "unknown"},
                                      {"socket_failure_stage", "send"},
                                      {"socket_failure_category", "unknown"},
                                      {"socket_error_kind", "unknown"},
                                      {"socket_close_initiator", "unknown"},
                                      {"stream_http_fallback_used", "unknown"},
                                      {"websocket_durable_ack_observed", "unknown"},
                                      {"recording_stopped", "false"},
                                      {"full_audio_fallback_selected", "true"},
                                      {"fallback_selection_reason", "stream-recovery"},
                                  }));
    // The top-level 5 replaces the transport's 3, and httpStatus is measured as a number as well
    // as being the text of a tag.
    EXPECT_EQ(diagnostic->measurements(), (TelemetryMeasurements{{"attempt", 5}, {"httpStatus", 503}}));
    EXPECT_EQ(diagnostic->contextDictionary(),
              (TelemetryContext{{"recording_id", streamTestRecordingID}, {"recording_age_seconds", 100}}));
    EXPECT_EQ(diagnostic->recordingAgeSeconds(), 100u);
    EXPECT_EQ(diagnostic->currentDeliveryPhase(), std::nullopt);

    auto flattened = diagnostic->flattenedMetadata();
    // 15 tags and 2 measurements, the numbers as text. The context is left out, so the recording
    // id is not among them.
    EXPECT_EQ(flattened.size(), 17u);
    EXPECT_EQ(flattened.at("attempt"), "5");
    EXPECT_EQ(flattened.at("httpStatus"), "503");
    EXPECT_EQ(flattened.at("failure_category"), "offline");

    // Built again from its own parts, the diagnostic is the same value.
    EXPECT_EQ(StreamDiagnostic::create(diagnostic->tags(), diagnostic->measurements(), diagnostic->contextDictionary()),
              diagnostic);
}

// One change to the issue's payload and what it does to the result: none, or
// the tags (and measurements) it changes.
struct StreamPayloadCase {
    const char* name;
    std::function<void(support::JSON&)> change;
    bool refused = false;
    // Laid over the tags of the unchanged payload; an empty map therefore means the tags must stay
    // as they are.
    TelemetryTags changedTags = {};
    // nullopt means the measurements are not compared, not that they must be empty or unchanged.
    std::optional<TelemetryMeasurements> measurements = std::nullopt;
};

// The two fallback tags hang together. Unless the origin is observed, the flag is ignored and both
// are unknown. With it, false gives the reason none, true gives stream-recovery, and true with an
// ack wait gives no-durable-ack-progress. A wait of 0 or a Boolean counts as present for that
// reason, text does not. A flag that is not a Boolean makes both unknown.
TEST(TelemetryStreamDiagnosticTest, PayloadVariations) {
    // The failure object with stage, category and retryable is required, so a wrong type there
    // refuses the payload. For the optional origin the type and the word are treated differently:
    // the number 1 counts as absent and gives unknown, while the text "remote", which is outside
    // the known words, refuses the whole payload.
    const StreamPayloadCase cases[] = {
        {"no failure", [](support::JSON& p) { p.erase("failure"); }, true},
        {"failure not an object", [](support::JSON& p) { p["failure"] = "offline"; }, true},
        {"no retryable", [](support::JSON& p) { p["failure"].erase("retryable"); }, true},
        {"retryable as text", [](support::JSON& p) { p["failure"]["retryable"] = "true"; }, true},
        {"stage as number", [](support::JSON& p) { p["failure"]["stage"] = 3; }, true},
        {"unknown stage", [](support::JSON& p) { p["failure"]["stage"] = "audio-upload"; }, true},
        {"unknown category", [](support::JSON& p) { p["failure"]["category"] = "Offline"; }, true},
        {"unknown detail", [](support::JSON& p) { p["detail"] = "quota"; }, true},
        {"unknown origin", [](support::JSON& p) { p["origin"] = "remote"; }, true},
        {"unknown socket word", [](support::JSON& p) { p["transport"]["websocketErrorKind"] = "broken-pipe"; }, true},
        {"missing origin",
         [](support::JSON& p) { p.erase("origin"); },
         false,
         {{"failure_origin", "unknown"},
          {"full_audio_fallback_selected", "unknown"},
          {"fallback_selection_reason", "unknown"}}},
        {"origin not text",
         [](support::JSON& p) { p["origin"] = 1; },
         false,
         {{"failure_origin", "unknown"},
          {"full_audio_fallback_selected", "unknown"},
          {"fallback_selection_reason", "unknown"}}},
        {"restored origin ignores the fallback flag",
         [](support::JSON& p) { p["origin"] = "restored"; },
         false,
         {{"failure_origin", "restored"},
          {"full_audio_fallback_selected", "unknown"},
          {"fallback_selection_reason", "unknown"}}},
        {"ack wait observed",
         [](support::JSON& p) { p["stoppedAckWaitMs"] = 0; },
         false,
         {{"fallback_selection_reason", "no-durable-ack-progress"}},
         TelemetryMeasurements{{"attempt", 5}, {"httpStatus", 503}, {"stoppedAckWaitMs", 0}}},
        {"ack wait as a Boolean still counts",
         [](support::JSON& p) { p["stoppedAckWaitMs"] = false; },
         false,
         {{"fallback_selection_reason", "no-durable-ack-progress"}}},
        {"ack wait as text does not", [](support::JSON& p) { p["stoppedAckWaitMs"] = "10"; }, false, {}},
        {"fallback not selected",
         [](support::JSON& p) { p["fullAudioFallbackSelected"] = false; },
         false,
         {{"full_audio_fallback_selected", "false"}, {"fallback_selection_reason", "none"}}},
        {"fallback flag as number",
         [](support::JSON& p) { p["fullAudioFallbackSelected"] = 1; },
         false,
         {{"full_audio_fallback_selected", "unknown"}, {"fallback_selection_reason", "unknown"}}},
        {"not retryable",
         [](support::JSON& p) { p["failure"]["retryable"] = false; },
         false,
         {{"recovery_outcome", "automatic-retry-stopped"}}},
        {"status 599",
         [](support::JSON& p) { p["failure"]["httpStatus"] = 599; },
         false,
         {{"http_status", "599"}},
         TelemetryMeasurements{{"attempt", 5}, {"httpStatus", 599}}},
        {"status 600 is still measured",
         [](support::JSON& p) { p["failure"]["httpStatus"] = 600; },
         false,
         {{"http_status", "unknown"}},
         TelemetryMeasurements{{"attempt", 5}, {"httpStatus", 600}}},
        {"status 99 is still measured",
         [](support::JSON& p) { p["failure"]["httpStatus"] = 99; },
         false,
         {{"http_status", "unknown"}},
         TelemetryMeasurements{{"attempt", 5}, {"httpStatus", 99}}},
        {"status 503.0 is whole", [](support::JSON& p) { p["failure"]["httpStatus"] = 503.0; }, false, {}},
        {"status only at the top level is no tag",
         [](support::JSON& p) {
             // The tag looks at failure alone, the measurement also at the top level: 404 is
             // measured while the tag stays unknown. The two differ in range as well. The tag
             // takes 100 to 599, so 99 and 600 turn it to unknown but are still measured.
             p["failure"].erase("httpStatus");
             p["httpStatus"] = 404;
         },
         false,
         {{"http_status", "unknown"}},
         TelemetryMeasurements{{"attempt", 5}, {"httpStatus", 404}}},
        {"status as text",
         [](support::JSON& p) { p["failure"]["httpStatus"] = "503"; },
         false,
         {{"http_status", "unknown"}},
         TelemetryMeasurements{{"attempt", 5}}},
        {"transport not an object",
         [](support::JSON& p) { p["transport"] = support::JSON::array({1}); },
         false,
         {{"socket_failure_stage", "unknown"}}},
        {"transport words and Booleans",
         [](support::JSON& p) {
             // httpFallbackUsed and websocketDurableAckObserved are Booleans in the payload and
             // become the texts true and false in the tags. websocketFailureStage is untouched, so
             // its tag stays at send as in the base.
             p["transport"]["websocketFailureCategory"] = "tls";
             p["transport"]["websocketErrorKind"] = "eof";
             p["transport"]["closeInitiator"] = "remote-close-frame";
             p["transport"]["httpFallbackUsed"] = true;
             p["transport"]["websocketDurableAckObserved"] = false;
             p["recordingStopped"] = true;
             p["detail"] = "processing-partial";
         },
         false,
         {{"socket_failure_category", "tls"},
          {"socket_error_kind", "eof"},
          {"socket_close_initiator", "remote-close-frame"},
          {"stream_http_fallback_used", "true"},
          {"websocket_durable_ack_observed", "false"},
          {"recording_stopped", "true"},
          {"failure_detail", "processing-partial"}}},
        {"recordingStopped not a Boolean",
         [](support::JSON& p) { p["recordingStopped"] = "true"; },
         false,
         {{"recording_stopped", "false"}}},
    };
    // Taken from the unchanged payload, so a case names only what it changes. The values of the
    // base itself are pinned by the test before this one.
    const TelemetryTags base = StreamDiagnostic::make(streamTestPayload(), streamTestNow)->tags();
    for (const auto& c : cases) {
        support::JSON payload = streamTestPayload();
        c.change(payload);
        auto diagnostic = StreamDiagnostic::make(payload, streamTestNow);
        if (c.refused) {
            EXPECT_FALSE(diagnostic.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(diagnostic.has_value()) << c.name;
        TelemetryTags expected = base;
        for (const auto& [key, value] : c.changedTags) expected[key] = value;
        EXPECT_EQ(diagnostic->tags(), expected) << c.name;
        if (c.measurements) {
            EXPECT_EQ(diagnostic->measurements(), *c.measurements) << c.name;
        }
    }
    // Both lack a failure; the array also shows that a payload that is no object is refused and
    // not read by key.
    EXPECT_FALSE(StreamDiagnostic::make(support::JSON::object(), streamTestNow).has_value());
    EXPECT_FALSE(StreamDiagnostic::make(support::JSON::array(), streamTestNow).has_value());

    // The least payload: every other tag at its default.
    auto least = StreamDiagnostic::make(
        support::JSON::parse(R"({"failure":{"stage":"audio-delivery","category":"offline","retryable":false}})"),
        streamTestNow);
    ASSERT_TRUE(least.has_value());
    // No attempt, status, id or start time is made up when the payload has none: both maps stay
    // empty.
    EXPECT_TRUE(least->measurements().empty());
    EXPECT_TRUE(least->contextDictionary().empty());
    // An absent flag counts as not stopped. This tag has no unknown value, and create refuses one
    // further down.
    EXPECT_EQ(least->tags().at("recording_stopped"), "false");
    EXPECT_EQ(least->tags().at("fallback_selection_reason"), "unknown");
}

TEST(TelemetryStreamDiagnosticTest, MeasurementsTakeOnlySafeWholeNumbersLaterSourcesWinning) {
    struct Case {
        const char* name;
        support::JSON value;
        std::optional<std::uint64_t> kept;
    };
    // The limit is 2^53 - 1 = 9007199254740991, up to which a double holds every whole number
    // exactly. 2^53 is out even as an integer, because a double cannot tell it from 2^53 + 1. 7.0
    // counts as whole; a Boolean does not count as a number.
    const Case values[] = {
        {"whole", 7, 7u},
        {"whole float", 7.0, 7u},
        {"zero", 0, 0u},
        {"largest", 9007199254740991ULL, 9007199254740991ULL},
        {"2^53", 9007199254740992ULL, std::nullopt},
        {"2^53 as float", 9007199254740992.0, std::nullopt},
        {"fraction", 2.5, std::nullopt},
        {"negative", -1, std::nullopt},
        {"negative float", -1.0, std::nullopt},
        {"Boolean", true, std::nullopt},
        {"text", "3", std::nullopt},
        {"null", nullptr, std::nullopt},
    };
    for (const auto& c : values) {
        EXPECT_EQ(safeUnsignedInteger(c.value), c.kept) << c.name;
        // Only the top-level value is replaced: the transport's 3 stays when
        // the later source is dropped.
        support::JSON payload = streamTestPayload();
        payload["attempt"] = c.value;
        // connectionAttempts has no earlier source, so a rejected value leaves it out entirely,
        // where attempt falls back to 3.
        payload["connectionAttempts"] = c.value;
        payload["transport"]["noSuchMeasurement"] = 4;
        auto diagnostic = StreamDiagnostic::make(payload, streamTestNow);
        ASSERT_TRUE(diagnostic.has_value()) << c.name;
        // With 7 the later source wins and attempt is 7; with 2.5 it is rejected and value_or
        // gives the 3. httpStatus stays at 503 in each case, so one bad value does not cost the
        // others.
        TelemetryMeasurements expected{{"attempt", c.kept.value_or(3)}, {"httpStatus", 503}};
        if (c.kept) expected["connectionAttempts"] = *c.kept;
        EXPECT_EQ(diagnostic->measurements(), expected) << c.name;
    }
}

// A context entry that fails its check is left out on its own, while the rest and the diagnostic
// stay. This is milder than for tags, where an unknown word refuses the whole payload.
TEST(TelemetryStreamDiagnosticTest, ContextEntriesAreCheckedOneByOne) {
    struct Case {
        const char* name;
        std::function<void(support::JSON&)> change;
        TelemetryContext expected;
    };
    const std::string upper = "recording-" + std::string(63, 'a') + "A";
    // The age is in whole seconds, rounded down: from 10:00:00.500 to 10:01:40 are 99.5 s, which
    // gives 99. 12:00 at +02:00 is 10:00 UTC and gives 100 again. A start one second in the future
    // would make the age negative, so none is given. substr(1) drops the first letter, which
    // leaves 73 characters and a broken prefix.
    const Case cases[] = {
        {"milliseconds",
         [](support::JSON& p) { p["recordingStartedAt"] = "2024-05-01T10:00:00.500Z"; },
         {{"recording_id", streamTestRecordingID}, {"recording_age_seconds", 99}}},
        {"offset",
         [](support::JSON& p) { p["recordingStartedAt"] = "2024-05-01T12:00:00+02:00"; },
         {{"recording_id", streamTestRecordingID}, {"recording_age_seconds", 100}}},
        {"started in the future",
         [](support::JSON& p) { p["recordingStartedAt"] = "2024-05-01T10:01:41Z"; },
         {{"recording_id", streamTestRecordingID}}},
        {"41 characters",
         [](support::JSON& p) { p["recordingStartedAt"] = "2024-05-01T10:00:00.000000000+00:00000000"; },
         {{"recording_id", streamTestRecordingID}}},
        {"not a date",
         [](support::JSON& p) { p["recordingStartedAt"] = "yesterday"; },
         {{"recording_id", streamTestRecordingID}}},
        {"upper-case hexadecimal id",
         [&](support::JSON& p) { p["recordingId"] = upper; },
         {{"recording_age_seconds", 100}}},
        {"73-character id",
         [](support::JSON& p) { p["recordingId"] = streamTestRecordingID.substr(1); },
         {{"recording_age_seconds", 100}}},
        {"id as number", [](support::JSON& p) { p["recordingId"] = 5; }, {{"recording_age_seconds", 100}}},
        {"known phase",
         [](support::JSON& p) { p["currentDeliveryPhase"] = "finalizing"; },
         {{"recording_id", streamTestRecordingID},
          {"recording_age_seconds", 100},
          {"current_delivery_phase", "finalizing"}}},
        {"unknown phase",
         [](support::JSON& p) { p["currentDeliveryPhase"] = "Finalizing"; },
         {{"recording_id", streamTestRecordingID}, {"recording_age_seconds", 100}}},
    };
    for (const auto& c : cases) {
        support::JSON payload = streamTestPayload();
        c.change(payload);
        auto diagnostic = StreamDiagnostic::make(payload, streamTestNow);
        ASSERT_TRUE(diagnostic.has_value()) << c.name;
        EXPECT_EQ(diagnostic->contextDictionary(), c.expected) << c.name;
    }
}

// create takes finished parts and checks them against the tables, where make builds them from a
// payload. Tags must be the complete set with allowed values, measurements may be missing but not
// unknown or too large, and bad context is dropped without a refusal.
TEST(TelemetryStreamDiagnosticTest, ValidatingConstructorRefusesTagsOrMeasurementsOutsideTheTables) {
    const auto good = *StreamDiagnostic::make(streamTestPayload(), streamTestNow);
    auto withTag = [&](const std::string& key, const std::string& value) {
        TelemetryTags tags = good.tags();
        tags[key] = value;
        return tags;
    };
    TelemetryTags missing = good.tags();
    missing.erase("failure_detail");
    // Measurements and context are empty in these calls, so the tags decide. The accepted call
    // with status 100 proves that being empty is no reason to refuse.
    EXPECT_FALSE(StreamDiagnostic::create(missing, {}, {}).has_value());
    EXPECT_FALSE(StreamDiagnostic::create(withTag("extra", "unknown"), {}, {}).has_value());
    EXPECT_FALSE(StreamDiagnostic::create(withTag("http_status", "600"), {}, {}).has_value());
    EXPECT_FALSE(StreamDiagnostic::create(withTag("recording_stopped", "unknown"), {}, {}).has_value());
    EXPECT_TRUE(StreamDiagnostic::create(withTag("http_status", "100"), {}, {}).has_value());
    EXPECT_FALSE(StreamDiagnostic::create(good.tags(), {{"bytes", 1}}, {}).has_value());
    EXPECT_FALSE(StreamDiagnostic::create(good.tags(), {{"attempt", maximumSafeTelemetryInteger + 1}}, {}).has_value());
    // The largest number itself is allowed. The age of -1 disappears from the context while the
    // phase next to it is kept.
    auto kept = StreamDiagnostic::create(good.tags(), {{"attempt", maximumSafeTelemetryInteger}},
                                         {{"recording_age_seconds", -1}, {"current_delivery_phase", "blocked"}});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->contextDictionary(), (TelemetryContext{{"current_delivery_phase", "blocked"}}));
    EXPECT_EQ(StreamDiagnostic::allowedTagValues().size(), 15u);
    // The statuses from 100 to 599 are 500 values, and unknown makes 501.
    EXPECT_EQ(StreamDiagnostic::allowedTagValues().at("http_status").size(), 501u);
    EXPECT_EQ(StreamDiagnostic::measurementKeys().size(), 21u);
}

// The stream diagnostic's failure tags take the words of the core's upload
// failures: every stage, and every category but the three of local storage
// the diagnostic's table leaves out. The socket's categories are the
// connection's own (the first thirteen) with "none" and "unknown". A word
// renamed in the shared list would otherwise be dropped here unseen.
TEST(TelemetryStreamDiagnosticTest, FailureTagsTakeTheUploadFailureWords) {
    const auto& tags = StreamDiagnostic::allowedTagValues();
    const auto sorted = [](const auto& words) { return std::set<std::string>(words.begin(), words.end()); };
    EXPECT_EQ(sorted(tags.at("failure_stage")), sorted(norvalis::support::kUploadFailureStageWords));

    // Starts with the shared words and takes out each word of the table. erase returns 0 for a
    // word the shared list does not have, so a misspelled or renamed one fails by name. What is
    // left must be exactly the three storage words.
    std::set<std::string> left = sorted(norvalis::support::kUploadFailureCategoryWords);
    for (const auto& word : tags.at("failure_category")) EXPECT_EQ(left.erase(word), 1u) << word;
    EXPECT_EQ(left, (std::set<std::string>{"encryption-key-missing", "decryption-failed", "database-too-new"}));

    // Relies on the order of the shared list: the first 13 have to stay the connection's. A new
    // word inserted among them shifts the range and fails the comparison.
    std::set<std::string> socket(norvalis::support::kUploadFailureCategoryWords.begin(),
                                 norvalis::support::kUploadFailureCategoryWords.begin() + 13);
    socket.insert({"none", "unknown"});
    EXPECT_EQ(sorted(tags.at("socket_failure_category")), socket);
}

// For the kinds with a stage, category, kind or outcome, the breadcrumb metadata carries the
// values of the tags under shorter keys: failure_stage becomes stage, and recovery_outcome becomes
// outcome. The notification and the update handoff use the same keys in both. The stream and the
// needs-attention kinds have tags but no metadata.
TEST(TelemetryFailureDiagnosticTest, TagsAndBreadcrumbMetadataByKind) {
    using namespace failure_diagnostic;
    using D = CrashReportVelmoraNorvalisFailureDiagnostic;
    const auto stream = *StreamDiagnostic::make(streamTestPayload(), streamTestNow);
    struct Case {
        const char* name;
        D diagnostic;
        TelemetryTags tags;
        TelemetryTags metadata;
    };
    // The outbox recovery spells its stage twice, in failure_kind with hyphens and in
    // failure_stage with underscores, both from the same enum value. The notification's operation
    // is derived from the notification: finalizationFailed gives finalization. A startup failure
    // without a category leaves that key out and does not fill it with unknown.
    const Case cases[] = {
        {"auth",
         D{AuthAcquisition{CrashReportVelmoraNorvalisAuthStage::processLaunch,
                           CrashReportVelmoraNorvalisAuthCategory::timeout}},
         {{"failure_stage", "process-launch"}, {"failure_category", "timeout"}},
         {{"stage", "process-launch"}, {"category", "timeout"}}},
        {"startup without category",
         D{Startup{CrashReportVelmoraNorvalisStartupFailureStage::controlBind, {}}},
         {{"failure_stage", "control-bind"}},
         {{"stage", "control-bind"}}},
        {"startup with category",
         D{Startup{CrashReportVelmoraNorvalisStartupFailureStage::paths,
                   CrashReportVelmoraNorvalisStartupFailureCategory::filesystemACL}},
         {{"failure_stage", "paths"}, {"failure_category", "filesystem-acl"}},
         {{"stage", "paths"}, {"category", "filesystem-acl"}}},
        {"widget",
         D{WidgetSnapshot{CrashReportVelmoraNorvalisWidgetFailureStage::commitRename,
                          CrashReportVelmoraNorvalisWidgetFailureCategory::storageFull}},
         {{"failure_stage", "commit-rename"}, {"failure_category", "storage-full"}},
         {{"stage", "commit-rename"}, {"category", "storage-full"}}},
        {"bridge",
         D{BridgeRequest{CrashReportVelmoraNorvalisBridgeRequestFailureKind::responseWrite}},
         {{"failure_kind", "response-write"}},
         {{"kind", "response-write"}}},
        {"outbox",
         D{UploadOutbox{CrashReportVelmoraNorvalisUploadOutboxFailureKind::journalExhausted}},
         {{"failure_kind", "journal-exhausted"}},
         {{"kind", "journal-exhausted"}}},
        {"outbox recovery, transport binding",
         D{UploadOutboxRecovery{CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::transportBinding,
                                CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory::sqliteBusy,
                                CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome::retryScheduled}},
         {{"failure_kind", "transport-binding"},
          {"failure_stage", "transport_binding"},
          {"failure_category", "sqlite_busy"},
          {"recovery_outcome", "retry_scheduled"}},
         {{"kind", "transport-binding"},
          {"stage", "transport_binding"},
          {"category", "sqlite_busy"},
          {"outcome", "retry_scheduled"}}},
        {"outbox recovery, artifact",
         D{UploadOutboxRecovery{CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::artifactPrepare,
                                CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory::unknown,
                                CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome::permanent}},
         {{"failure_kind", "artifact-prepare"},
          {"failure_stage", "artifact_prepare"},
          {"failure_category", "unknown"},
          {"recovery_outcome", "permanent"}},
         {{"kind", "artifact-prepare"},
          {"stage", "artifact_prepare"},
          {"category", "unknown"},
          {"outcome", "permanent"}}},
        {"stream", D{failure_diagnostic::Stream{stream}}, stream.tags(), {}},
        {"notification",
         D{Notification{CrashReportVelmoraNorvalisPresentation::banner,
                        CrashReportVelmoraNorvalisNotification::finalizationFailed,
                        CrashReportVelmoraNorvalisPlatform::macOS}},
         {{"os", "macos"},
          {"presentation", "banner"},
          {"operation", "finalization"},
          {"notification", "finalization_failed"}},
         {{"os", "macos"},
          {"presentation", "banner"},
          {"operation", "finalization"},
          {"notification", "finalization_failed"}}},
        {"update handoff",
         D{UpdateHandoff{CrashReportVelmoraNorvalisPlatform::windows}},
         {{"os", "windows"}, {"operation", "update"}, {"update_outcome", "idle_pending_work"}},
         {{"os", "windows"}, {"operation", "update"}, {"update_outcome", "idle_pending_work"}}},
        {"needs attention", D{UploadNeedsAttention{}}, {{"upload_state", "needs_attention"}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.diagnostic.tags(), c.tags) << c.name;
        EXPECT_EQ(c.diagnostic.breadcrumbMetadata(), c.metadata) << c.name;
    }
    // An absent category is not the same as the category unknown. Equality has to keep them apart,
    // as the first gives no failure_category tag.
    EXPECT_NE((D{Startup{CrashReportVelmoraNorvalisStartupFailureStage::paths, {}}}),
              (D{Startup{CrashReportVelmoraNorvalisStartupFailureStage::paths,
                         CrashReportVelmoraNorvalisStartupFailureCategory::unknown}}));
}

TEST(TelemetryEncryptionMetricTest, AcceptsOnlyFullyValidEntries) {
    const support::JSON good = support::JSON::parse(
        R"({"event":"key-loaded","count":3,"audioEncryptionEnabled":true,"sqlcipherEnabled":true,"encryptionFailClosed":false})");
    auto metric = CrashReportNorvalisEncryptionMetric::fromEntry(good);
    ASSERT_TRUE(metric.has_value());
    // The key joins the event and the three flags in the order audio encryption, sqlcipher, fail
    // closed: here true, true, false. The count is not in it, so entries that differ in count
    // alone share a key.
    EXPECT_EQ(metric->key(), "key-loaded:true:true:false");
    EXPECT_EQ(metric->count, 3u);
    EXPECT_EQ(metric->attributes(), (ports::CrashReportAttributes{{"event", std::string("key-loaded")},
                                                                  {"audio_encryption_enabled", true},
                                                                  {"sqlcipher_enabled", true},
                                                                  {"encryption_fail_closed", false}}));

    // Each change but the last spoils one field of a valid entry. The count has to be a whole
    // number from 1 to 2^53 - 1, so 0 fails here although a measurement may be 0. A flag has to be
    // a real Boolean: the number 1 and the text "true" are refused, and a missing flag is not
    // taken as false.
    const std::pair<const char*, std::function<void(support::JSON&)>> refusals[] = {
        {"count 0", [](support::JSON& e) { e["count"] = 0; }},
        {"count 2.5", [](support::JSON& e) { e["count"] = 2.5; }},
        {"count as text", [](support::JSON& e) { e["count"] = "3"; }},
        {"count as Boolean", [](support::JSON& e) { e["count"] = true; }},
        {"count 2^53", [](support::JSON& e) { e["count"] = 9007199254740992ULL; }},
        {"no count", [](support::JSON& e) { e.erase("count"); }},
        {"sqlcipherEnabled 1", [](support::JSON& e) { e["sqlcipherEnabled"] = 1; }},
        {"no encryptionFailClosed", [](support::JSON& e) { e.erase("encryptionFailClosed"); }},
        {"audio flag as text", [](support::JSON& e) { e["audioEncryptionEnabled"] = "true"; }},
        {"unknown event", [](support::JSON& e) { e["event"] = "key-stolen"; }},
        {"event in upper case", [](support::JSON& e) { e["event"] = "KEY-LOADED"; }},
        {"empty entry", [](support::JSON& e) { e = support::JSON::object(); }},
    };
    for (const auto& [name, change] : refusals) {
        support::JSON entry = good;
        change(entry);
        EXPECT_FALSE(CrashReportNorvalisEncryptionMetric::fromEntry(entry).has_value()) << name;
    }
    EXPECT_EQ(CrashReportNorvalisEncryptionMetric::maximumEntries(), 352u);
}

TEST(TelemetryAudioCleanupTest, ExactlySixKeysAndKnownTriggers) {
    const support::JSON good = support::JSON::parse(
        R"({"sequence":7,"trigger":"daily","scannedRecordings":4,"unconfirmedRecordings":0,"cleanedRecordings":0,"cleanupFailures":0})");
    auto diagnostic = CrashReportVelmoraNorvalisAudioCleanupDiagnostic::fromMetadata(good);
    ASSERT_TRUE(diagnostic.has_value());
    EXPECT_EQ(diagnostic->sequence(), 7u);
    EXPECT_EQ(diagnostic->trigger(), "daily");
    EXPECT_EQ(
        diagnostic->counts(),
        (TelemetryMeasurements{
            {"scannedRecordings", 4}, {"unconfirmedRecordings", 0}, {"cleanedRecordings", 0}, {"cleanupFailures", 0}}));
    EXPECT_FALSE(diagnostic->hasCleanupFailures());
    support::JSON failing = good;
    failing["cleanupFailures"] = 2;
    EXPECT_TRUE(CrashReportVelmoraNorvalisAudioCleanupDiagnostic::fromMetadata(failing)->hasCleanupFailures());

    // The set of keys must match exactly. Swapping cleanedRecordings for cleanedRecording keeps
    // the number at six, so a check of the size alone would let it through. Counts may be 0 but
    // the sequence may not, and the trigger has to be a known word.
    const std::pair<const char*, std::function<void(support::JSON&)>> refusals[] = {
        {"seventh key", [](support::JSON& m) { m["note"] = "x"; }},
        {"missing count", [](support::JSON& m) { m.erase("cleanedRecordings"); }},
        {"count replaced by another key",
         [](support::JSON& m) {
             m.erase("cleanedRecordings");
             m["cleanedRecording"] = 0;
         }},
        {"sequence 0", [](support::JSON& m) { m["sequence"] = 0; }},
        {"sequence as text", [](support::JSON& m) { m["sequence"] = "7"; }},
        {"trigger manual", [](support::JSON& m) { m["trigger"] = "manual"; }},
        {"trigger not text", [](support::JSON& m) { m["trigger"] = 1; }},
        {"negative count", [](support::JSON& m) { m["scannedRecordings"] = -1; }},
        {"fractional count", [](support::JSON& m) { m["scannedRecordings"] = 0.5; }},
    };
    for (const auto& [name, change] : refusals) {
        support::JSON metadata = good;
        change(metadata);
        EXPECT_FALSE(CrashReportVelmoraNorvalisAudioCleanupDiagnostic::fromMetadata(metadata).has_value()) << name;
    }

    const TelemetryMeasurements counts = diagnostic->counts();
    // create takes sequence 0, which fromMetadata refuses, so it is the wider of the two on this
    // point. The counts are still checked: a value one over the largest number is refused, and so
    // is a map that lacks one of the four.
    EXPECT_TRUE(CrashReportVelmoraNorvalisAudioCleanupDiagnostic::create(0, "receipt", counts).has_value());
    TelemetryMeasurements tooBig = counts;
    tooBig["cleanupFailures"] = maximumSafeTelemetryInteger + 1;
    EXPECT_FALSE(CrashReportVelmoraNorvalisAudioCleanupDiagnostic::create(1, "daily", tooBig).has_value());
    TelemetryMeasurements three = counts;
    three.erase("cleanupFailures");
    EXPECT_FALSE(CrashReportVelmoraNorvalisAudioCleanupDiagnostic::create(1, "daily", three).has_value());
}

}  // namespace
}  // namespace norvalis::app::observability
