/*
 * Reads and writes the request envelope and its parameter documents, checking what each one
 * accepts, refuses and leaves out. Each test starts from a valid document and passes it to
 * expectCompanionEdits with rows of a place, a replacement and an expected error kind;
 * std::nullopt removes the member in the second position and means "still reads" in the third.
 * Rows do not build on each other, so one that breaks the document can stand before one that must
 * read. Beside the tables, some documents are written back and compared as text, which fixes the
 * order of keys and the absence of unset members.
 */
#include "norvalis/app/companion_contract/companion_requests.hpp"

#include <gtest/gtest.h>

#include "companion_test_support.hpp"
#include "norvalis/app/companion_contract/companion_recording.hpp"

namespace norvalis::app::companion_contract::companion_requests_tests {

using support::encodeJSON;

namespace {

using namespace testing;
using namespace norvalis::app::companion_contract::test_support;
using Kind = support::DecodingErrorKind;

// Holds the optional meta with all four of its members. The time 1700000000000 is above
// 4294967295, the largest unsigned 32-bit number, so reading it back whole needs a wider integer.
const char* kStopRequest =
    R"({"jsonrpc":"2.0","id":"req-1","method":"recording.stop","params":{"expectedSessionId":"s-1"},)"
    R"("meta":{"clientId":"c-1","ownerEpoch":"E1","sequence":3,"issuedAtMillis":1700000000000}})";

TEST(CompanionRequestEnvelope, EditsOfAStopRequest) {
    using Envelope = CompanionRequestEnvelope<CompanionStopParameters>;
    // Missing and null are told apart for required params: no key gives keyNotFound, a null gives
    // valueNotFound. For meta, which is optional, both simply mean absent. Once meta is there it
    // must be whole, so losing clientId fails the request. The method is not checked against the
    // parameter type, and "recording.nope" reads.
    expectCompanionEdits<Envelope>(kStopRequest, {
                                                     {"/id", "7", Kind::typeMismatch},
                                                     {"/id", R"("7")", std::nullopt},
                                                     {"/jsonrpc", R"("1.0")", std::nullopt},
                                                     {"/method", R"("recording.nope")", std::nullopt},
                                                     {"/params", std::nullopt, Kind::keyNotFound},
                                                     {"/params", "null", Kind::valueNotFound},
                                                     {"/params/expectedSessionId", std::nullopt, Kind::keyNotFound},
                                                     {"/meta", std::nullopt, std::nullopt},
                                                     {"/meta", "null", std::nullopt},
                                                     {"/meta/sequence", "-1", Kind::typeMismatch},
                                                     {"/meta/issuedAtMillis", "1.5", Kind::typeMismatch},
                                                     {"/meta/clientId", std::nullopt, Kind::keyNotFound},
                                                     {"/meta/ownerEpoch", R"("anything")", std::nullopt},
                                                 });

    const auto request = companionRead<Envelope>(kStopRequest);
    EXPECT_EQ(request.params.expectedSessionId, "s-1");
    // The metadata is built by position: clientId, ownerEpoch, sequence, issuedAtMillis. The first
    // two are both texts and the last two both numbers, so a swap within either pair would compile
    // and show up only in this comparison.
    EXPECT_EQ(request.meta, (CompanionReplayMetadata{"c-1", "E1", 3, 1700000000000}));
    // Clearing meta must remove its key from the text altogether; a writer that gave "meta":null
    // would fail the comparison.
    auto withoutMeta = request;
    withoutMeta.meta.reset();
    EXPECT_EQ(support::encodeToText(encodeJSON(withoutMeta)),
              R"({"jsonrpc":"2.0","id":"req-1","method":"recording.stop","params":{"expectedSessionId":"s-1"}})");
}

// Empty parameters read nothing: any value but null stands in for them, and
// they are written as {}.
TEST(CompanionRequestEnvelope, EmptyParametersTakeAnyValueButNull) {
    using Envelope = CompanionRequestEnvelope<CompanionEmptyParameters>;
    // The parameter type looks at no members, but the envelope still demands the key. That is why
    // a missing params fails here although there is nothing in it to read.
    const std::string base = R"({"jsonrpc":"2.0","id":"req-2","method":"companion.getState","params":{}})";
    expectCompanionEdits<Envelope>(base, {
                                             {"/params", "[1]", std::nullopt},
                                             {"/params", "7", std::nullopt},
                                             {"/params", R"({"extra":true})", std::nullopt},
                                             {"/params", "null", Kind::valueNotFound},
                                             {"/params", std::nullopt, Kind::keyNotFound},
                                         });
    // What stood in params is not kept: [1] goes in and {} comes out. Writing such a request back
    // therefore does not reproduce the document it came from.
    auto request = companionRead<Envelope>(R"({"jsonrpc":"2.0","id":"r","method":"m","params":[1]})");
    EXPECT_EQ(support::encodeToText(encodeJSON(request)), R"({"jsonrpc":"2.0","id":"r","method":"m","params":{}})");
}

TEST(CompanionRequestParameters, EditsOfEachDocument) {
    // An offset is a whole number from zero up, and may be left out or null. 24 reads, -1 does
    // not, and 2.0 is refused for its decimal form although it equals 2.
    expectCompanionEdits<CompanionGetUploadsParameters>(R"({"accountScopeFingerprint":"v1:f","offset":24})",
                                                        {
                                                            {"/offset", "-1", Kind::typeMismatch},
                                                            {"/offset", "2.0", Kind::typeMismatch},
                                                            {"/offset", std::nullopt, std::nullopt},
                                                            {"/offset", "null", std::nullopt},
                                                            {"/accountScopeFingerprint", "null", Kind::valueNotFound},
                                                        });
    // These words are in camel case, unlike the hyphenated reasons elsewhere in the contract.
    // "system-audio" is therefore refused, and so is "SystemAudio".
    expectCompanionEdits<CompanionPermissionParameters>(R"({"kind":"systemAudio"})",
                                                        {
                                                            {"/kind", R"("microphone")", std::nullopt},
                                                            {"/kind", R"("system-audio")", Kind::dataCorrupted},
                                                            {"/kind", R"("SystemAudio")", Kind::dataCorrupted},
                                                            {"/kind", R"("camera")", Kind::dataCorrupted},
                                                        });
    // The reason may be missing, but a reason that is given has to be a known word. The expected
    // owner epoch has no such freedom and must be there.
    expectCompanionEdits<CompanionQuitForUpdateParameters>(
        R"({"expectedOwnerEpoch":"E1","reason":"bootstrap-recovery"})",
        {
            {"/reason", std::nullopt, std::nullopt},
            {"/reason", R"("bootstrapRecovery")", Kind::dataCorrupted},
            {"/reason", R"("user")", Kind::dataCorrupted},
            {"/expectedOwnerEpoch", std::nullopt, Kind::keyNotFound},
        });
    // The changes object itself is required, yet it may be empty, because each setting edited here
    // is optional. A null setting reads as not set. Numbers do not stand for booleans, so 1 is
    // refused.
    expectCompanionEdits<CompanionUpdateSettingsParameters>(
        R"({"accountScopeFingerprint":"v1:f","changes":{"soundEffectsEnabled":false}})",
        {
            {"/changes", "{}", std::nullopt},
            {"/changes", std::nullopt, Kind::keyNotFound},
            {"/changes/soundEffectsEnabled", "null", std::nullopt},
            {"/changes/meetingDetectionEnabled", "1", Kind::typeMismatch},
        });
    // Capabilities are plain texts, so the base document reads with "not.a.capability" in it; only
    // an element that is no text fails, here the one at index 1. The protocol version is a signed
    // number and -2 reads, unlike the offset above. Whether a version is supported is not decided
    // while reading.
    expectCompanionEdits<CompanionInitializeParameters>(
        R"({"protocolVersion":2,"client":{"id":"c-1","kind":"norvalis-mcp","version":"1.2.3"},)"
        R"("requestedCapabilities":["recording.control.v2","not.a.capability"]})",
        {
            {"/client/kind", std::nullopt, Kind::keyNotFound},
            {"/requestedCapabilities/1", "5", Kind::typeMismatch},
            {"/requestedCapabilities", "[]", std::nullopt},
            {"/protocolVersion", "-2", std::nullopt},
            {"/protocolVersion", R"("2")", Kind::typeMismatch},
        });
    expectCompanionEdits<CompanionRetryUploadParameters>(R"({"accountScopeFingerprint":"f","recordingId":"r"})",
                                                         {{"/recordingId", std::nullopt, Kind::keyNotFound}});
    expectCompanionEdits<CompanionClientContextParameters>(R"({"vexilAppVersion":"27.1.0"})",
                                                           {{"/vexilAppVersion", "27", Kind::typeMismatch}});
    // The fingerprint is not checked for form: "anything" reads just as "v1:f" does above. It only
    // has to be a text.
    expectCompanionEdits<CompanionAccountScopeParameters>(R"({"accountScopeFingerprint":"anything"})",
                                                          {{"/accountScopeFingerprint", "{}", Kind::typeMismatch}});

    // A present false is written back; an absent value is not.
    const auto changes = companionRead<CompanionSettingsValues>(R"({"soundEffectsEnabled":false})");
    EXPECT_EQ(support::encodeToText(encodeJSON(changes)), R"({"soundEffectsEnabled":false})");
    // A default-built value has nothing set and must write no keys. Writing false for unset
    // members would make them look like changes someone asked for.
    EXPECT_EQ(support::encodeToText(encodeJSON(CompanionSettingsValues{})), "{}");
}

TEST(CompanionStartParameters, CalendarContextIsOptionalButWholeWhenPresent) {
    const std::string context =
        R"({"calendarContext":{"accountScopeFingerprint":"f","source":"google_calendar","eventId":"ev-1",)"
        R"("occurrenceStart":"2026-12-14T09:00:00Z","title":"Standup"}})";
    // An empty object is not the same as no context: it fails at the first required member, so
    // that row names a path below the edited one. The texts inside are not examined, which is why
    // an empty eventId and an unknown source read. The added location has no member to go to and
    // is ignored.
    expectCompanionEdits<CompanionStartParams>(
        context, {
                     {"/calendarContext", "null", std::nullopt},
                     {"/calendarContext", "{}", Kind::keyNotFound, "/calendarContext/accountScopeFingerprint"},
                     {"/calendarContext/title", std::nullopt, Kind::keyNotFound},
                     {"/calendarContext/eventId", R"("")", std::nullopt},
                     {"/calendarContext/location", R"("Room 1")", std::nullopt},
                     {"/calendarContext/source", R"("anything")", std::nullopt},
                 });
    // A missing context and a null one end in the same value, the default-built parameters, and
    // that value writes as {}.
    EXPECT_EQ(support::encodeToText(encodeJSON(companionRead<CompanionStartParams>("{}"))), "{}");
    EXPECT_EQ(companionRead<CompanionStartParams>(R"({"calendarContext":null})"), CompanionStartParams{});
}

}  // namespace
}  // namespace norvalis::app::companion_contract::companion_requests_tests
