/*
 * Checks how the companion control parameter documents are read from JSON and written back. A
 * table pairs an input text and a type-erased reader with the exact compact text expected after
 * the round trip, or with a mark for refusal. Texts are compared rather than values, so omitted
 * members and member order count too. Two smaller tests look at the error messages, one decoding
 * straight from text and the other from a parsed value.
 */
#include "norvalis/domain/companion_params.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/support/json.hpp"

namespace session = norvalis::domain::companion_control_v2_session;
using norvalis::support::DecodeResult;

namespace {

using RoundTrip = std::function<DecodeResult<nlohmann::json>(const nlohmann::json&)>;

// Reads a document of type T and writes it back.
template <class T>
DecodeResult<nlohmann::json> round_trip(const nlohmann::json& value) {
    // A refusal is passed on with its error unchanged. The document type differs from one
    // instantiation to the next, but the result type does not, which lets readers for different
    // documents sit behind the same RoundTrip signature in one table.
    auto document = session::read_document<T>(value);
    if (!document) return std::unexpected(document.error());
    return session::write_json(*document);
}

// A full-length fingerprint. The retry and settings-change rows use "a" and "s" instead and are
// still accepted, so reading those documents does not check the form of the account.
const std::string kFingerprint(64, 'a');

}  // namespace

// An object, or an array in member order, is accepted and written back as an object. An optional
// member may be absent or null and is then left out of the output: changes [true,null] come back
// as {"calendarRemindersEnabled":true}. "offset" follows another rule because it has a default:
// absence yields 0, which is written out, while null is refused.
TEST(CompanionParams, ReadsObjectAndArrayFormsAndWritesThemBack) {
    // An empty `written` can mark a refusal because no accepted document writes as empty text;
    // even one without members gives "{}".
    struct Case {
        const char* name;
        RoundTrip read_write;
        std::string input;
        std::string written;  // empty: the reader refuses the input
    };
    // Carries its own JSON quotes, so "[" + fp + "]" is a complete one-element array.
    const std::string fp = "\"" + kFingerprint + "\"";
    // The members stand in sorted order, the order in which nlohmann::json keeps object keys. This
    // lets one text serve both as input and as expected output.
    const std::string context =
        R"({"accountScopeFingerprint":)" + fp +
        R"(,"eventId":"e-1","occurrenceStart":"2024-06-15T10:30:00Z","source":"google_calendar","title":""})";
    // The numeric rows sit on the edges of their ranges. An offset of 18446744073709551615, the
    // largest unsigned 64-bit value, is kept exactly, and one more is refused. 1.0 and 1e3 are
    // refused although their values are whole, so the notation counts. Protocol version 4294967296
    // is one above the 32-bit maximum and is refused, not wrapped to 0. Expected texts use sorted
    // keys whatever the order of the input.
    const Case cases[] = {
        // Documents without members.
        {"empty params", round_trip<session::CompanionEmptyParams>, "{}", "{}"},
        {"empty params as an array", round_trip<session::CompanionEmptyParams>, "[]", "{}"},
        {"empty params with a member", round_trip<session::CompanionEmptyParams>, R"({"x":1})", ""},
        {"empty params with an element", round_trip<session::CompanionEmptyParams>, "[1]", ""},
        {"empty params as null", round_trip<session::CompanionEmptyParams>, "null", ""},

        // "offset": defaulted, never null, an unsigned integer.
        {"uploads without offset", round_trip<session::CompanionGetUploadsParams>,
         R"({"accountScopeFingerprint":)" + fp + "}", R"({"accountScopeFingerprint":)" + fp + R"(,"offset":0})"},
        {"uploads as an array without offset", round_trip<session::CompanionGetUploadsParams>, "[" + fp + "]",
         R"({"accountScopeFingerprint":)" + fp + R"(,"offset":0})"},
        {"uploads offset 24", round_trip<session::CompanionGetUploadsParams>,
         R"({"offset":24,"accountScopeFingerprint":)" + fp + "}",
         R"({"accountScopeFingerprint":)" + fp + R"(,"offset":24})"},
        {"uploads largest offset", round_trip<session::CompanionGetUploadsParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"offset":18446744073709551615})",
         R"({"accountScopeFingerprint":)" + fp + R"(,"offset":18446744073709551615})"},
        {"uploads offset null", round_trip<session::CompanionGetUploadsParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"offset":null})", ""},
        {"uploads offset -1", round_trip<session::CompanionGetUploadsParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"offset":-1})", ""},
        {"uploads offset 1.5", round_trip<session::CompanionGetUploadsParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"offset":1.5})", ""},
        {"uploads offset 1.0", round_trip<session::CompanionGetUploadsParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"offset":1.0})", ""},
        {"uploads offset 1e3", round_trip<session::CompanionGetUploadsParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"offset":1e3})", ""},
        {"uploads offset beyond 64 bits", round_trip<session::CompanionGetUploadsParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"offset":18446744073709551616})", ""},
        {"uploads without fingerprint", round_trip<session::CompanionGetUploadsParams>, R"({"offset":0})", ""},

        // Array form: elements in member order, no extra element.
        {"settings.get as an array", round_trip<session::CompanionAccountScopeParams>, "[" + fp + "]",
         R"({"accountScopeFingerprint":)" + fp + "}"},
        {"settings.get array with a second element", round_trip<session::CompanionAccountScopeParams>,
         "[" + fp + "," + fp + "]", ""},
        {"settings.get empty array", round_trip<session::CompanionAccountScopeParams>, "[]", ""},
        {"member in another case", round_trip<session::CompanionAccountScopeParams>,
         R"({"AccountScopeFingerprint":)" + fp + "}", ""},
        {"quit as an array without its reason", round_trip<session::CompanionQuitForUpdateParams>, R"(["epoch-0001"])",
         R"({"expectedOwnerEpoch":"epoch-0001"})"},
        {"quit as an array with a third element", round_trip<session::CompanionQuitForUpdateParams>,
         R"(["epoch-0001","bootstrap-recovery",1])", ""},

        // Enumerations: exact strings only.
        {"notes source private-notes", round_trip<session::CompanionGetHomeSnapshotParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"notesSource":"private-notes"})",
         R"({"accountScopeFingerprint":)" + fp + R"(,"notesSource":"private-notes"})"},
        {"notes source privateNotes", round_trip<session::CompanionGetHomeSnapshotParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"notesSource":"privateNotes"})", ""},
        {"notes source null, page bindings null", round_trip<session::CompanionGetHomeSnapshotParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"notesSource":null,"includePageBindings":null})",
         R"({"accountScopeFingerprint":)" + fp + "}"},
        {"page bindings false", round_trip<session::CompanionGetHomeSnapshotParams>,
         R"({"accountScopeFingerprint":)" + fp + R"(,"includePageBindings":false})",
         R"({"accountScopeFingerprint":)" + fp + R"(,"includePageBindings":false})"},
        {"quit reason bootstrap-recovery", round_trip<session::CompanionQuitForUpdateParams>,
         R"({"expectedOwnerEpoch":"epoch-0001","reason":"bootstrap-recovery"})",
         R"({"expectedOwnerEpoch":"epoch-0001","reason":"bootstrap-recovery"})"},
        {"quit reason bootstrapRecovery", round_trip<session::CompanionQuitForUpdateParams>,
         R"({"expectedOwnerEpoch":"epoch-0001","reason":"bootstrapRecovery"})", ""},
        {"permission systemAudio", round_trip<session::CompanionPermissionParams>, R"({"kind":"systemAudio"})",
         R"({"kind":"systemAudio"})"},
        {"permission as an object word", round_trip<session::CompanionPermissionParams>,
         R"({"kind":{"microphone":null}})", ""},
        {"permission as its index", round_trip<session::CompanionPermissionParams>, R"({"kind":0})", ""},

        // Start: the calendar context is optional and strict inside.
        {"start with a calendar context", round_trip<session::CompanionStartParams>,
         R"({"calendarContext":)" + context + "}", R"({"calendarContext":)" + context + "}"},
        {"start with calendar context null", round_trip<session::CompanionStartParams>, R"({"calendarContext":null})",
         "{}"},
        {"calendar context from another source", round_trip<session::CompanionStartParams>,
         R"({"calendarContext":{"accountScopeFingerprint":)" + fp +
             R"(,"eventId":"e","occurrenceStart":"x","source":"outlook","title":""}})",
         ""},
        {"calendar context without its title", round_trip<session::CompanionStartParams>,
         R"({"calendarContext":{"accountScopeFingerprint":)" + fp +
             R"(,"eventId":"e","occurrenceStart":"x","source":"google_calendar"}})",
         ""},
        {"calendar context with an extra member", round_trip<session::CompanionStartParams>,
         R"({"calendarContext":{"accountScopeFingerprint":)" + fp +
             R"(,"eventId":"e","occurrenceStart":"x","source":"google_calendar","title":"","x":1}})",
         ""},

        // Settings changes.
        {"no changes", round_trip<session::CompanionUpdateSettingsParams>,
         R"({"accountScopeFingerprint":"s","changes":{}})", R"({"accountScopeFingerprint":"s","changes":{}})"},
        {"one change", round_trip<session::CompanionUpdateSettingsParams>,
         R"({"accountScopeFingerprint":"s","changes":{"soundEffectsEnabled":false}})",
         R"({"accountScopeFingerprint":"s","changes":{"soundEffectsEnabled":false}})"},
        {"changes as an array", round_trip<session::CompanionUpdateSettingsParams>,
         R"({"accountScopeFingerprint":"s","changes":[true,null]})",
         R"({"accountScopeFingerprint":"s","changes":{"calendarRemindersEnabled":true}})"},
        {"change that is not a boolean", round_trip<session::CompanionUpdateSettingsParams>,
         R"({"accountScopeFingerprint":"s","changes":{"soundEffectsEnabled":1}})", ""},

        // Initialize: u32 protocol version, nested identity.
        {"initialize", round_trip<session::CompanionInitializeParams>,
         R"({"protocolVersion":3,"client":{"id":"client-01","kind":"norvalis-mcp","version":"1.2.3"},"requestedCapabilities":["recording.control.v2"]})",
         R"({"client":{"id":"client-01","kind":"norvalis-mcp","version":"1.2.3"},"protocolVersion":3,"requestedCapabilities":["recording.control.v2"]})"},
        {"initialize with its identity as an array", round_trip<session::CompanionInitializeParams>,
         R"([2,["client-01","norvalis-mcp","x"],[]])",
         R"({"client":{"id":"client-01","kind":"norvalis-mcp","version":"x"},"protocolVersion":2,"requestedCapabilities":[]})"},
        {"protocol version above 32 bits", round_trip<session::CompanionInitializeParams>,
         R"({"protocolVersion":4294967296,"client":{"id":"client-01","kind":"norvalis-mcp","version":"1"},"requestedCapabilities":[]})",
         ""},
        {"initialize with a capability that is not a string", round_trip<session::CompanionInitializeParams>,
         R"({"protocolVersion":2,"client":{"id":"client-01","kind":"norvalis-mcp","version":"1"},"requestedCapabilities":[1]})",
         ""},

        // Replay metadata.
        {"meta", round_trip<session::CompanionReplayMetadata>,
         R"({"clientId":"client-01","ownerEpoch":"epoch-0001","sequence":0,"issuedAtMillis":1})",
         R"({"clientId":"client-01","issuedAtMillis":1,"ownerEpoch":"epoch-0001","sequence":0})"},
        {"meta without issuedAtMillis", round_trip<session::CompanionReplayMetadata>,
         R"({"clientId":"client-01","ownerEpoch":"epoch-0001","sequence":1})", ""},
        {"meta with an extra member", round_trip<session::CompanionReplayMetadata>,
         R"({"clientId":"client-01","ownerEpoch":"epoch-0001","sequence":1,"issuedAtMillis":1,"x":0})", ""},

        {"stop", round_trip<session::CompanionStopParams>, R"({"expectedSessionId":"session-01"})",
         R"({"expectedSessionId":"session-01"})"},
        {"stop without its session", round_trip<session::CompanionStopParams>, "{}", ""},
        {"retry", round_trip<session::CompanionRetryUploadParams>,
         R"({"accountScopeFingerprint":"a","recordingId":"r"})",
         R"({"accountScopeFingerprint":"a","recordingId":"r"})"},
        {"context", round_trip<session::CompanionClientContextParams>, R"({"vexilAppVersion":"1.0.0"})",
         R"({"vexilAppVersion":"1.0.0"})"},
    };
    // The rows share one test body, so the name in the failure text tells them apart. A failed
    // ASSERT ends the test and skips the remaining rows; a failed EXPECT lets the loop go on.
    for (const auto& c : cases) {
        // Parsing has to succeed even for rows that expect a refusal. "[1]" and an offset of 1.5
        // are valid JSON, so their refusal is known to come from the round trip and not from the
        // parser.
        const auto input = norvalis::support::parse_json(c.input);
        ASSERT_TRUE(input) << c.name;
        const auto written = c.read_write(*input);
        if (c.written.empty()) {
            EXPECT_FALSE(written) << c.name << " was read";
        } else {
            // Must stop here on failure, because the next line dereferences the result.
            ASSERT_TRUE(written) << c.name << ": " << written.error().message;
            // Text comparison also shows that an integer stays an integer: offset 24 has to come
            // out as 24, not 24.0.
            EXPECT_EQ(*norvalis::support::dump_compact(*written), c.written) << c.name;
        }
    }
}

// A value with a single expectedSessionId is a valid stop document, as the "stop" row above shows,
// so the repetition has to be caught while the text is being read. That is why this test calls
// decode_json instead of going through parse_json and read_document.
TEST(CompanionParams, RefusesAMemberGivenTwiceInTheText) {
    // A JSON value cannot hold a key twice; the text reader of the same binding refuses it.
    const auto read = norvalis::support::decode_json<session::CompanionStopParams>(
        R"({"expectedSessionId":"a","expectedSessionId":"b"})");
    ASSERT_FALSE(read);
    // Matches a fragment, so the wording around "duplicate field" may change without breaking the
    // test.
    EXPECT_NE(read.error().message.find("duplicate field"), std::string::npos) << read.error().message;
}

// A refused enumeration word has to appear in the message itself, so that the sender can see which
// value was not understood. As above, a fragment is matched and the full message is printed on a
// mismatch.
TEST(CompanionParams, NamesTheOffendingWord) {
    const auto value = norvalis::support::parse_json(R"({"expectedOwnerEpoch":"e","reason":"restart"})");
    const auto read = session::read_document<session::CompanionQuitForUpdateParams>(*value);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("restart"), std::string::npos) << read.error().message;
}
