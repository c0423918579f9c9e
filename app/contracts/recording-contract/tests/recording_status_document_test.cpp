/*
 * Follows a whole status document through `decodeStatusResponse`: the text is parsed, selected
 * integers are checked on the raw tree, and then the typed read builds the response. The order
 * shows in the errors: the integer check reports an empty path and a key name, while the typed
 * read reports the path of the member it refuses. Calling `decodeValue` on a parsed tree skips the
 * integer check, and one test uses this to see the typed bounds alone. Small builders splice
 * members into a minimal valid document, so that a row shows just what it changes.
 */
#include "norvalis/app/recording_contract/recording_status_document.hpp"

#include <gtest/gtest.h>

#include "recording_status_test_support.hpp"

namespace norvalis::app::recording_contract {

using support::encodeJSON;

namespace {

using namespace testing;
using namespace norvalis::app::recording_contract::test_support;
using Kind = support::DecodingErrorKind;
namespace rsc = recording_status_contract;

// Also used as expected output, so the key order and the missing spaces matter, not just the
// content.
constexpr const char* kSmallest = R"({"ok":true,"state":{"status":"idle","canStart":true,"canStop":false}})";

// The smallest document with `stateMembers` added to its state and `topMembers` to the envelope.
std::string document(const std::string& stateMembers, const std::string& topMembers = "") {
    // Both fragments are pasted in unchanged and must bring their own leading comma. For example,
    // document("", R"(,"companionPid":42)") puts the pid between "ok" and "state". The fragments
    // may hold values of a wrong type, which is what many rows need.
    return R"({"ok":true)" + topMembers + R"(,"state":{"status":"idle","canStart":true,"canStop":false)" +
           stateMembers + "}}";
}

// The byte count is passed as JSON text, not as a number, so a caller can supply a value that the
// reader must refuse. With a count such as 3, the item reads.
std::string queueItem(const std::string& audioBytes) {
    return R"({"recordingId":"recording-)" + std::string(64, 'a') +
           R"(","phase":"queued","createdAt":"x","audioDurationMs":0,"audioBytes":)" + audioBytes + "}";
}

TEST(RecordingStatusDocument, SmallestDocumentReadsBareAndWritesBackTheSameKeys) {
    auto response = rsc::decodeStatusResponse(kSmallest);
    ASSERT_TRUE(response.has_value());
    // Members not set here keep their defaults, `canStop` among them, so the comparison also shows
    // that absent keys leave the defaults alone.
    RecordingStatusResponse expected;
    expected.ok = true;
    expected.state.status = RecordingNativeStatus::idle;
    expected.state.canStart = true;
    EXPECT_EQ(*response, expected);
    // Nothing is added for the members that were absent; defaults must not appear in the output.
    EXPECT_EQ(support::encodeToText(encodeJSON(*response)), kSmallest);

    // The version is passed in by hand, since the smallest document has no "schemaVersion".
    // Compatibility is a separate step that callers combine with the decoded status.
    const auto compatibility = rsc::schemaCompatibility(1, true);
    EXPECT_EQ(compatibility, RecordingSchemaCompatibility::v1);
    EXPECT_TRUE(rsc::canStart(compatibility, response->state.status));
}

TEST(RecordingStatusDocument, ExactIntegerPreCheckComesFirstWithAnEmptyPath) {
    const std::string prefix = "Invalid exact recording integer: ";
    // The lower limit depends on the key: "pendingCount" accepts 0, while "schemaVersion",
    // "companionPid" and "protocolVersion" start at 1. Schema version 2 passes, because this check
    // looks at the form of the integer and not at whether the version is supported. In the
    // "audioDurationMs" row both numbers of the item are bad and the duration is reported; the
    // item also lacks required members, which shows that the raw check runs before the typed read.
    struct Case {
        std::string name;
        std::string document;
        std::optional<std::string> key;  // the failing key; nothing: the document reads
    } cases[] = {
        {"companionPid 1.0", document("", R"(,"companionPid":1.0)"), "companionPid"},
        {"companionPid true", document("", R"(,"companionPid":true)"), "companionPid"},
        {"companionPid string", document("", R"(,"companionPid":"42")"), "companionPid"},
        {"companionPid 42", document("", R"(,"companionPid":42)"), std::nullopt},
        {"top schemaVersion 0", document("", R"(,"schemaVersion":0)"), "schemaVersion"},
        {"top schemaVersion 2", document("", R"(,"schemaVersion":2)"), std::nullopt},
        {"state schemaVersion -1", document(R"(,"schemaVersion":-1)"), "schemaVersion"},
        {"pendingCount 0", document(R"(,"upload":{"pendingCount":0})"), std::nullopt},
        {"pendingCount -1", document(R"(,"upload":{"pendingCount":-1})"), "pendingCount"},
        {"queue audioBytes 2^53", document(R"(,"upload":{"queue":{"items":[)" + queueItem("9007199254740992") + "]}}"),
         "audioBytes"},
        {"queue audioDurationMs 5e0",
         document(R"(,"upload":{"queue":{"items":[{"audioDurationMs":5e0,"audioBytes":1.5}]}})"), "audioDurationMs"},
        {"bridge protocolVersion 0", document(R"(,"bridge":{"protocolVersion":0})"), "protocolVersion"},
        // The first failure in the listed order wins: the envelope before the state.
        {"two failures", document(R"(,"upload":{"pendingCount":-1})", R"(,"companionPid":0)"), "companionPid"},
        // Upload is checked before the bridge.
        {"upload before bridge", document(R"(,"bridge":{"protocolVersion":0},"upload":{"pendingCount":1.5})"),
         "pendingCount"},
    };
    for (const auto& c : cases) {
        auto response = rsc::decodeStatusResponse(c.document);
        // A row without a key expects a full successful read, not just a passed integer check, and
        // has no error to look at.
        if (!c.key) {
            EXPECT_TRUE(response.has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(response.has_value()) << c.name;
        // The path is empty even for values deep in the upload queue, so the key name in the text
        // is what tells the failures apart.
        EXPECT_EQ(response.error(), corrupted({}, prefix + *c.key)) << c.name;
    }
}

TEST(RecordingStatusDocument, PreCheckSkipsContainersOfAnotherTypeForTheTypedRead) {
    // The typed read judges what the pre-check passed over, at the member's path.
    struct Case {
        // An empty description in the expected error means that the text is not compared. The rows
        // with a type mismatch or a null fix only the kind and the path.
        std::string name;
        std::string document;
        support::DecodingError expected;
    } cases[] = {
        {"state a string", R"({"ok":true,"state":"idle"})", support::DecodingError::typeMismatch(path("state"), "")},
        {"upload an array", document(R"(,"upload":[{"pendingCount":-1}])"),
         support::DecodingError::typeMismatch(path("state", "upload"), "")},
        // One item that is not an object: no item is pre-checked, and the queue rule refuses it.
        {"an item not an object",
         document(R"(,"upload":{"queue":{"items":[)" + queueItem("9007199254740992") + ",7]}}"),
         corrupted(path("state", "upload", "queue"), "Invalid recording upload queue item")},
        {"items an object", document(R"(,"upload":{"queue":{"items":{"audioBytes":-1}}})"),
         corrupted(path("state", "upload", "queue"), "Invalid recording upload queue")},
        {"bridge null", document(R"(,"bridge":null)"),
         support::DecodingError{Kind::valueNotFound, path("state", "bridge"), ""}},
    };
    for (const auto& c : cases) {
        auto response = rsc::decodeStatusResponse(c.document);
        ASSERT_FALSE(response.has_value()) << c.name;
        // Compared part by part and not as whole errors, because the description is left open in
        // some rows.
        EXPECT_EQ(response.error().kind, c.expected.kind) << c.name;
        EXPECT_EQ(response.error().codingPath, c.expected.codingPath) << c.name;
        if (!c.expected.description.empty()) {
            EXPECT_EQ(response.error().description, c.expected.description) << c.name;
        }
    }
}

TEST(RecordingStatusDocument, ParseFailuresAndATopLevelArray) {
    // A bare number, string or null is valid JSON, yet it is refused as corrupted data, just like
    // the empty, truncated and duplicate-key texts.
    for (const char* text : {"", "42", R"("ok")", "null", R"({"ok":true,)", R"({"ok":true,"ok":true})"}) {
        auto response = rsc::decodeStatusResponse(text);
        ASSERT_FALSE(response.has_value()) << text;
        EXPECT_EQ(response.error().kind, Kind::dataCorrupted) << text;
        EXPECT_TRUE(response.error().codingPath.empty()) << text;
        // The integer check also reports corrupted data with an empty path, so only the
        // description can show that the failure did not come from there.
        EXPECT_FALSE(response.error().description.starts_with("Invalid exact")) << text;
    }
    // An array passes the parse and the pre-check, and is the typed read's type mismatch.
    auto array = rsc::decodeStatusResponse(R"([{"companionPid":1.5}])");
    // The 1.5 inside the array is not examined: the integer check looks for its keys in an object
    // and leaves the array to the typed read.
    EXPECT_EQ(failureOf(array), (Failure{Kind::typeMismatch, {}}));
}

TEST(RecordingStatusDocument, TypedReadRulesOfTheStateAndEnvelope) {
    // Null is accepted for "meetingId", "error" and "code", but not for "message" or "canPause".
    // Members are not checked against one another: "ok" may be false without an error, or true
    // with one, and a recording state may claim that it can start. A failure in a nested record
    // carries the full path from the root, such as state, headless, sync, message.
    struct Case {
        std::string name;
        std::string document;
        std::optional<Failure> failure;
    } cases[] = {
        {"unknown status word",
         R"({"ok":true,"state":{"status":"finalization_failed","canStart":false,"canStop":false}})", std::nullopt},
        {"no status", R"({"ok":true,"state":{"canStart":true,"canStop":false}})",
         Failure{Kind::keyNotFound, path("state", "status")}},
        {"no canStop", R"({"ok":true,"state":{"status":"idle","canStart":true}})",
         Failure{Kind::keyNotFound, path("state", "canStop")}},
        {"no ok", R"({"state":{"status":"idle","canStart":true,"canStop":false}})",
         Failure{Kind::keyNotFound, path("ok")}},
        {"no state", R"({"ok":true})", Failure{Kind::keyNotFound, path("state")}},
        {"null lenient members", document(R"(,"meetingId":null)", R"(,"error":null,"code":null)"), std::nullopt},
        {"message null", document(R"(,"message":null)"), Failure{Kind::valueNotFound, path("state", "message")}},
        {"canPause null", document(R"(,"canPause":null)"), Failure{Kind::valueNotFound, path("state", "canPause")}},
        {"ok false without error", R"({"ok":false,"state":{"status":"idle","canStart":true,"canStop":false}})",
         std::nullopt},
        {"ok with an error text", document("", R"(,"error":"boom")"), std::nullopt},
        {"recording with canStart", R"({"ok":true,"state":{"status":"recording","canStart":true,"canStop":true}})",
         std::nullopt},
        {"bridge empty", document(R"(,"bridge":{})"), std::nullopt},
        {"runtime free-form", document("", R"(,"runtime":{"a":[1,{"b":null}]},"companion":{})"), std::nullopt},
        {"runtime an array", document("", R"(,"runtime":[])"), Failure{Kind::typeMismatch, path("runtime")}},
        {"nested headless failure", document(R"(,"headless":{"sync":{"message":null}})"),
         Failure{Kind::valueNotFound, path("state", "headless", "sync", "message")}},
        {"capabilities", document(R"(,"capabilities":["a.v1","a.v1"])"),
         Failure{Kind::dataCorrupted, path("state", "capabilities")}},
    };
    for (const auto& c : cases) {
        auto response = rsc::decodeStatusResponse(c.document);
        EXPECT_EQ(failureOf(response), c.failure) << c.name;
    }
    // Picks the unknown status row by position, so that row must stay first in the table.
    auto unknown = rsc::decodeStatusResponse(cases[0].document);
    EXPECT_EQ(unknown->state.status, RecordingNativeStatus::unknown);
    // The unlisted word does not make the read fail, but the status it leaves behind allows no
    // stop.
    EXPECT_FALSE(rsc::canStop(RecordingSchemaCompatibility::v1, unknown->state.status));
}

TEST(RecordingStatusDocument, TypedReadAloneAppliesTheBoundsAtTheMemberPath) {
    // Without the pre-check, integers fail with the bound text where they stand.
    EXPECT_EQ(support::decodeValue<RecordingStatusResponse>(tree(document(R"(,"upload":{"pendingCount":-1})"))).error(),
              corrupted(path("state", "upload", "pendingCount"), kBounds));
    // Paths start at the type being decoded, so a state read on its own reports just
    // "schemaVersion", without a leading "state".
    EXPECT_EQ(support::decodeValue<RecordingState>(tree(R"({"status":"idle","canStart":true,"canStop":false,
        "schemaVersion":0})"))
                  .error(),
              corrupted(path("schemaVersion"), kBounds));
    EXPECT_EQ(support::decodeValue<RecordingUpload>(tree(R"({"pendingCount":-1})")).error(),
              corrupted(path("pendingCount"), kBounds));

    // A state written with schemaVersion 0 is written as is and does not read back.
    RecordingState state;
    // The field is a plain integer without a bound of its own; the limit belongs to reading.
    // Writing does not check it, so code that fills a state must keep the version at 1 or above
    // for the result to be readable.
    state.schemaVersion = 0;
    const auto text = support::encodeToText(encodeJSON(state));
    // The status and the two flags are written even at their defaults, while optional members that
    // are not set are left out.
    EXPECT_EQ(text, R"({"schemaVersion":0,"status":"unknown","canStart":false,"canStop":false})");
    EXPECT_EQ(support::decodeValue<RecordingState>(tree(text)).error(), corrupted(path("schemaVersion"), kBounds));
}

TEST(RecordingStatusDocument, FullDocumentRoundTrips) {
    // Fills the nested records and both free-form objects. "permissions" and
    // "permissionPresentation" hold different microphone words, so mixing up the two members would
    // show.
    const std::string text =
        R"({"schemaVersion":1,"ok":true,"state":{"schemaVersion":1,"status":"recording",)"
        R"("capabilities":["recording.recovery.v1"],"meetingId":"m","sessionId":"s","startedAt":"t",)"
        R"("message":"hi","lastCaptureFailed":false,"canStart":false,"canStop":true,"canPause":true,)"
        R"("canResume":false,"admissionFenced":false,"handoffQuiescent":true,)"
        R"("permissions":{"microphone":"granted","systemAudio":"notDetermined"},)"
        R"("permissionPresentation":{"microphone":"denied"},)"
        R"("recording":{"mixedBytes":10,"lastRecording":{"recordingId":"r","core":{"wavSha256":"ab"}},)"
        R"("lastSignalMs":5,"micHealthy":true},)"
        R"("upload":{"phase":"queued","pendingCount":1,"queue":{"items":[)" +
        queueItem("3") +
        R"(]}},"startup":{"recovery":"ready","attention":{"k":"v"}},)"
        R"("recovery":{"kind":"launch_required","canLaunch":true},)"
        R"("headless":{"status":"syncing","sync":{"status":"syncing","calendar":{"eventCount":2}},)"
        R"("_projectionRevision":"r9"},"bridge":{"protocolVersion":2}},)"
        R"("error":"e","code":"c","runtime":{"a":1},"companion":{"b":2.5},"companionPid":4242})";
    auto response = rsc::decodeStatusResponse(text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good response.
    ASSERT_TRUE(response.has_value()) << response.error().description << " at "
                                      << describe(response.error().codingPath);
    // Trees are compared, not texts, so the key order of the output is left open. This catches a
    // member that was dropped on reading, which the next line alone would miss: both of its values
    // would lack that member.
    EXPECT_EQ(tree(support::encodeToText(encodeJSON(*response))), tree(text));
    EXPECT_EQ(rsc::decodeStatusResponse(support::encodeToText(encodeJSON(*response))).value(), *response);
}

}  // namespace
}  // namespace norvalis::app::recording_contract
